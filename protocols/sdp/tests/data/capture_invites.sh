#!/bin/bash
# Records the SDP offers of two real SIP user agents, as the fixtures
# baresip_invite.sdp and linphone_invite.sdp beside this script.
#
# A SIPp UAS on loopback answers one call and traces the messages; each
# agent dials it with SDES-SRTP required, and the body of the INVITE it sent
# is cut out of the trace by its Content-Length. Everything stays on
# 127.0.0.1; the agents write only inside a temporary directory.
#
# Needs: sipp, baresip (baresip-core), linphonecsh (linphone-cli), python3.
set -euo pipefail

out="$(cd "$(dirname "$0")" && pwd)"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

# The body of the first INVITE in a SIPp message trace.
extract_body() {
    /usr/bin/python3 - "$1" <<'EOF'
import re, sys
trace = open(sys.argv[1], "rb").read()
start = trace.index(b"INVITE sip:")
head_end = trace.index(b"\r\n\r\n", start)
length = int(re.search(rb"\r\nContent-Length: *(\d+)", trace[start:head_end]).group(1))
sys.stdout.buffer.write(trace[head_end + 4:head_end + 4 + length])
EOF
}

# Starts a one-call UAS in the work directory; prints its pid.
start_uas() {
    (cd "$work" && exec timeout 60 sipp -sn uas -i 127.0.0.1 -p "$1" $2 -trace_msg -m 1 >/dev/null 2>&1) &
    echo $!
}

wait_trace() {
    for _ in $(seq 1 100); do
        if grep -qs "INVITE sip:" "$work"/uas_*_messages.log; then return 0; fi
        sleep 0.1
    done
    echo "no INVITE reached the UAS" >&2
    return 1
}

# baresip: G.711 with the sine source, SDES required on the account.
mkdir -p "$work/baresip"
cat >"$work/baresip/config" <<'EOF'
poll_method		epoll
sip_listen		127.0.0.1:5071
sip_transports		udp
audio_player		aufile,/dev/null
audio_source		ausine,440
audio_alert		aufile,/dev/null
module_path		/usr/lib/baresip/modules
module			g711.so
module			ausine.so
module			aufile.so
module			srtp.so
module_app		account.so
module_app		menu.so
EOF
echo '<sip:alice@127.0.0.1>;regint=0;mediaenc=srtp-mand' >"$work/baresip/accounts"
touch "$work/baresip/contacts"
uas=$(start_uas 5099 "")
sleep 1
timeout 15 baresip -f "$work/baresip" -e "/dial sip:x@127.0.0.1:5099" -t 4 </dev/null >/dev/null 2>&1 || true
wait_trace
extract_body "$(ls "$work"/uas_*_messages.log)" >"$out/baresip_invite.sdp"
kill "$uas" 2>/dev/null || true
wait "$uas" 2>/dev/null || true
rm -f "$work"/uas_*

# linphone: its daemon over TCP only, SRTP asked for, its state under a private HOME.
mkdir -p "$work/home/.local/share/linphone"
cat >"$work/linphonerc" <<'EOF'
[sip]
sip_port=-1
sip_tcp_port=5074
sip_tls_port=-1
use_ipv6=0
media_encryption=srtp
default_proxy=-1

[video]
enabled=0
capture=0
display=0
EOF
uas=$(start_uas 5098 "-t t1")
sleep 1
export HOME="$work/home"
timeout 15 linphonecsh init -c "$work/linphonerc" >/dev/null 2>&1
sleep 2
timeout 15 linphonecsh dial "sip:x@127.0.0.1:5098;transport=tcp" >/dev/null 2>&1 || true
wait_trace
timeout 15 linphonecsh generic terminate >/dev/null 2>&1 || true
timeout 15 linphonecsh exit >/dev/null 2>&1 || true
extract_body "$(ls "$work"/uas_*_messages.log)" >"$out/linphone_invite.sdp"
kill "$uas" 2>/dev/null || true
wait "$uas" 2>/dev/null || true
echo "wrote $out/baresip_invite.sdp and $out/linphone_invite.sdp"
