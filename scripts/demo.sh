#!/usr/bin/env bash
# Shows quenda working with one command: a ten-second call placed by SIPp the way a
# conference server places it (SIP over TCP, SDES SRTP, an AAC-LD tone and H.264
# bars from the project's own senders), then the result.
#
#   scripts/demo.sh          record the call; prints the recording's path and ffprobe's summary
#   scripts/demo.sh stream   stream the call into a local nginx-rtmp; prints what the stream held
#
# It uses the quenda already listening on the SIP port (5060, QUENDA_SIP_PORT) if there
# is one (started by scripts/run.sh: recordings in run/recordings), or starts its own
# for the call and stops it after. For streaming it always starts its own streamer
# (quenda -streamer on QUENDA_STREAM_SIP_PORT, 5070) and its own nginx-rtmp on
# 127.0.0.1 (DEMO_RTMP_PORT, 1935), and stops both after the call.
# Everything is on 127.0.0.1. QUENDA_BIN names the quenda program (default: the release
# build, built as scripts/run.sh does when missing); DEMO_RUN the working folder
# (default run/).
#
# Through a SIP load balancer (apps/quenda/config/kamailio): DEMO_SIP_ADDRESS and
# QUENDA_SIP_PORT name the balancer, DEMO_RECORDINGS the recording folder its quenda
# share; the call follows the balancer's Record-Route and sends its media to the quenda
# that answered.
set -euo pipefail
ROOT=$(cd "$(dirname "$0")/.." && pwd)
MODE=${1:-record}
case "$MODE" in record | stream) ;; *) echo "usage: $0 [record|stream]" >&2; exit 2 ;; esac

RUN=${DEMO_RUN:-$ROOT/run}
WORK="$RUN/demo/$MODE"
mkdir -p "$RUN/recordings" "$RUN/quenda_config" "$WORK"
rm -f "$WORK"/*.txt "$WORK"/*.csv "$WORK"/*.log "$WORK"/*.flv
AAC_SENDER="$ROOT/apps/quenda/cmgr/tests/data/recorder_aac_sender.py"
SIP_ADDRESS=${DEMO_SIP_ADDRESS:-127.0.0.1}
RECORDINGS=${DEMO_RECORDINGS:-$RUN/recordings}
SCENARIO="$ROOT/scripts/demo/call.xml"
# How long the scenario's senders send.
CALL_SECONDS=10

say() { echo "demo: $*"; }
fail() { echo "demo: $*" >&2; exit 1; }
listening() { ss -ltnH "sport = :$1" 2>/dev/null | grep -q LISTEN; }
# A free port on 127.0.0.1, from the kernel.
free_port() { /usr/bin/python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'; }
wait_for() { # seconds command...
  local until=$((SECONDS + $1)); shift
  until "$@"; do
    [ $SECONDS -lt $until ] || return 1
    sleep 0.2
  done
}

for tool in sipp ffmpeg ffprobe ss /usr/bin/python3; do
  command -v "$tool" >/dev/null || fail "$tool is missing: run scripts/install-deps.sh"
done
/usr/bin/python3 -c 'import pylibsrtp' 2>/dev/null || fail "python3-pylibsrtp is missing: run scripts/install-deps.sh"

QUENDA_BIN=${QUENDA_BIN:-$ROOT/build/release/apps/quenda/build/quenda}
if [ ! -x "$QUENDA_BIN" ]; then
  say "building quenda (release) as scripts/run.sh does"
  (cd "$ROOT" && source scripts/ccache-env.sh &&
    cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DZQ_TESTS=OFF >/dev/null &&
    cmake --build build/release -j "$(nproc)" --target quenda >/dev/null)
fi

# What this script starts, it stops: by the process ids it holds, nothing else.
started=()
cleanup() {
  for pid in "${started[@]}"; do
    kill -TERM "$pid" 2>/dev/null || true
  done
  for pid in "${started[@]}"; do
    for _ in $(seq 100); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
    kill -KILL "$pid" 2>/dev/null || true
  done
}
trap cleanup EXIT

# quenda as scripts/run.sh starts it, with its log in the work folder.
start_quenda() { # role sip-port
  [ -f "$RUN/quenda_config/live.json" ] || cp "$ROOT/apps/quenda/config/live.json" "$RUN/quenda_config/live.json"
  say "starting quenda -$1 on 127.0.0.1:$2 (log $WORK/quenda.log)"
  (cd "$RUN" && exec "$QUENDA_BIN" "-$1" -recording-dir "$RUN/recordings" -local-address 127.0.0.1 \
    -sip-port "$2" -sips-port 0) >"$WORK/quenda.log" 2>&1 &
  started+=($!)
  QUENDA_LOG="$WORK/quenda.log"
  wait_for 60 grep -q "TCP async SIP server for 127.0.0.1:$2 now present" "$QUENDA_LOG" ||
    fail "quenda did not start listening on port $2: see $QUENDA_LOG"
}

# SIPp places the call: one TCP connection, ten seconds of media, BYE.
place_call() { # sip-port contact-parameter
  printf 'SEQUENTIAL\n%s;\n' "$2" >"$WORK/call.csv"
  # A recorder takes AAC-LD; a streamer forwards AAC-LC at 32 kHz, as its answer says.
  local aac=(-set aacmode ld -set audiomap MP4A-LATM/90000 -set audiofmtp "bitrate=64000;profile-level-id=24;object=23")
  # The stream is judged against the senders' ten seconds: the hang-up leaves
  # room for senders that start late on a busy machine.
  local hangup=11000
  [ "$MODE" = stream ] &&
    aac=(-set aacmode lc32 -set audiomap MP4A-LATM/32000 -set audiofmtp "bitrate=64000;profile-level-id=30;object=2") &&
    hangup=13000
  say "calling sip:quenda@$SIP_ADDRESS:$1 with Contact parameter $2"
  (cd "$WORK" && timeout 120 sipp -sf "$SCENARIO" -inf "$WORK/call.csv" -set aacsender "$AAC_SENDER" "${aac[@]}" \
    -set size 1280x720 -d "$hangup" -m 1 -t tn -max_socket 400 "$SIP_ADDRESS:$1" -i 127.0.0.1 -p "$(free_port)" -nostdin \
    -recv_timeout 20000 -trace_err -error_file "$WORK/sipp_errors.log" \
    -trace_msg -message_file "$WORK/sipp_messages.log" >"$WORK/sipp.txt" 2>&1) ||
    fail "the call failed: see $WORK/sipp_errors.log and $WORK/sipp_messages.log"
  say "call ended"
}

# ffprobe's summary of the file (streams, duration); fails unless it holds both an
# audio and a video stream and some seconds of them.
summary() { # file
  local probe
  probe=$(ffprobe -v error -show_entries stream=codec_type,codec_name,profile,width,height,sample_rate,channels:format=duration,size \
    -of default=noprint_wrappers=1 "$1" 2>&1) || true
  echo "$probe" | sed 's/^/  /'
  grep -q '^codec_type=video' <<<"$probe" || fail "$1 holds no video stream"
  grep -q '^codec_type=audio' <<<"$probe" || fail "$1 holds no audio stream"
  local seconds
  seconds=$(sed -n 's/^duration=\([0-9]*\).*/\1/p' <<<"$probe" | tail -1)
  [ "${seconds:-0}" -ge 3 ] || fail "$1 holds only ${seconds:-0} s"
}

GUID=$(/usr/bin/python3 -c 'import uuid; print(uuid.uuid4())')
STAMP=$(date -u +%Y%m%d%H%M%S)

if [ "$MODE" = record ]; then
  PORT=${QUENDA_SIP_PORT:-5060}
  QUENDA_LOG=""
  if listening "$PORT"; then
    say "using the quenda (or balancer) already listening on $SIP_ADDRESS:$PORT (recordings in $RECORDINGS)"
  else
    start_quenda recorder "$PORT"
  fi
  place_call "$PORT" "x-vexin-rec=\"spaces_${GUID}_${STAMP}+0000\""
  FILE="$RECORDINGS/spaces/$GUID/$STAMP+0000.mp4"
  # ffmpeg finishes the file once the call has ended; then it is renamed into place.
  wait_for 120 test -s "$FILE" || fail "no recording at $FILE${QUENDA_LOG:+: see $QUENDA_LOG}"
  [ -z "$QUENDA_LOG" ] || wait_for 60 grep -q "recording available at $FILE" "$QUENDA_LOG" ||
    fail "quenda did not finish $FILE: see $QUENDA_LOG"
  say "recording: $FILE"
  summary "$FILE"
  exit 0
fi

# Streaming: a private nginx-rtmp that records what it receives, and a streamer.
RTMP_PORT=${DEMO_RTMP_PORT:-1935}
PORT=${QUENDA_STREAM_SIP_PORT:-5070}
listening "$RTMP_PORT" && fail "port $RTMP_PORT is taken: set DEMO_RTMP_PORT to a free one"
listening "$PORT" && fail "port $PORT is taken: set QUENDA_STREAM_SIP_PORT to a free one"
[ -f /usr/lib/nginx/modules/ngx_rtmp_module.so ] || fail "libnginx-mod-rtmp is missing: run scripts/install-deps.sh"
cat >"$WORK/nginx.conf" <<NGINX
load_module /usr/lib/nginx/modules/ngx_rtmp_module.so;
daemon off;
master_process off;
pid $WORK/nginx.pid;
error_log $WORK/nginx_error.log info;
events {}
rtmp {
  server {
    listen 127.0.0.1:$RTMP_PORT;
    chunk_size 4096;
    application live { live on; record all; record_unique off; record_path $WORK; }
  }
}
NGINX
say "starting nginx-rtmp on 127.0.0.1:$RTMP_PORT (log $WORK/nginx_error.log)"
/usr/sbin/nginx -p "$WORK" -c "$WORK/nginx.conf" -e "$WORK/nginx_error.log" >"$WORK/nginx.txt" 2>&1 &
started+=($!)
wait_for 30 listening "$RTMP_PORT" || fail "nginx did not listen on $RTMP_PORT: see $WORK/nginx_error.log"
start_quenda streamer "$PORT"
URL="rtmp://127.0.0.1:$RTMP_PORT/live/demo"
place_call "$PORT" "x-vexin-stream=\"$URL\""
wait_for 60 grep -q "RTMP disconnect successful" "$QUENDA_LOG" || say "quenda did not log the stream's end: see $QUENDA_LOG"
FILE="$WORK/demo.flv"
# nginx closes its record of the stream at the unpublish.
wait_for 30 test -s "$FILE" || fail "nginx recorded nothing at $FILE: see $QUENDA_LOG and $WORK/nginx_error.log"
say "stream $URL held (as nginx recorded it in $FILE):"
summary "$FILE"
# The stream must hold the whole call: from its first second (an IDR picture
# first, the tone from the start, audio beside video) to its end.
say "checking the stream against the call's ${CALL_SECONDS} s:"
check_status=0
/usr/bin/python3 "$ROOT/scripts/demo/stream_check.py" "$FILE" "$CALL_SECONDS" 0.5 >"$WORK/stream_check.txt" 2>&1 ||
  check_status=$?
sed 's/^/  /' "$WORK/stream_check.txt"
[ "$check_status" -eq 0 ] || fail "the stream in $FILE does not hold the call from its start: see $QUENDA_LOG"
