#!/usr/bin/env bash
# Starts lanthorne3 behind nginx on 127.0.0.1:8080, logging to the console.
# Usage: run_lanthorne3.sh <lanthorne3 binary>. Ctrl-C stops both.
# The CA and the H2L key and certificate are made once under run/lanthorne3/pki;
# conference servers need a client certificate signed by that CA.
set -euo pipefail
BIN=$(realpath "$1")
HERE=$(cd "$(dirname "$0")" && pwd)
ROOT=$(cd "$HERE/../.." && pwd)
RUN="$ROOT/run/lanthorne3"
PKI="$RUN/pki"
mkdir -p "$PKI" "$RUN/www" "$RUN/nginx"

# A port already taken (another lanthorne3, nginx or anything else) stops the start
# here, by its number, before anything runs.
for port in 8080 9000 9001 9002; do
  if ss -ltnH "sport = :$port" 2>/dev/null | grep -q LISTEN; then
    echo "lanthorne3: port $port is already taken (is another lanthorne3 or nginx running?); not starting" >&2
    exit 1
  fi
done

if [ ! -f "$PKI/h2l.crt" ]; then
  openssl req -x509 -newkey rsa:2048 -nodes -keyout "$PKI/ca.key" -out "$PKI/ca.crt" -days 3650 \
    -subj "/CN=lanthorne3 test CA" 2>/dev/null
  openssl req -newkey rsa:2048 -nodes -keyout "$PKI/h2l.key" -out "$PKI/h2l.csr" -subj "/CN=lanthorne3" 2>/dev/null
  openssl x509 -req -in "$PKI/h2l.csr" -CA "$PKI/ca.crt" -CAkey "$PKI/ca.key" -CAcreateserial \
    -out "$PKI/h2l.crt" -days 3650 2>/dev/null
  chmod 600 "$PKI/ca.key" "$PKI/h2l.key"
fi

cat > "$RUN/backend.json" <<JSON
{"useSyslog": false, "fastCgiPort": 9000, "websocketPort": 9001, "hollowgatePort": 9002,
 "uploadPath": "$RUN/www", "brandingFile": "$RUN/web_branding.zip"}
JSON
cat > "$RUN/qrvconfig.json" <<JSON
{"backend": {"h2l_key": "$PKI/h2l.key", "h2l_crt": "$PKI/h2l.crt", "h2l_trust_bundle": "$PKI/ca.crt"}}
JSON

# The shipped branding configuration (valid and empty), where lanthorne3 looks for it
# relative to its working folder.
mkdir -p "$RUN/clients/configuration/backend"
cp "$HERE/backend/branding_configuration.json" "$RUN/clients/configuration/backend/branding_configuration.json"

sed -e "s#@PREFIX@#$RUN/nginx#g" -e "s#@HTTP_PORT@#8080#g" -e "s#@FASTCGI_PORT@#9000#g" \
    -e "s#@WEBSOCKET_PORT@#9001#g" -e "s#@UPLOAD_DIR@#$RUN/www#g" \
    "$HERE/nginx/lanthorne3.conf.template" > "$RUN/nginx/nginx.conf"

pids=()
stop() {
  for pid in "${pids[@]}"; do
    kill -TERM "$pid" 2>/dev/null || true
  done
  wait 2>/dev/null || true
}
trap stop INT TERM EXIT

/usr/sbin/nginx -p "$RUN/nginx" -c "$RUN/nginx/nginx.conf" -e "$RUN/nginx/error.log" &
pids+=($!)
cd "$RUN"
"$BIN" &
pids+=($!)
# Started only once nginx and all three of lanthorne3's ports listen.
for _ in $(seq 300); do
  up=1
  for port in 8080 9000 9001 9002; do
    ss -ltnH "sport = :$port" 2>/dev/null | grep -q LISTEN || up=0
  done
  [ $up = 1 ] && break
  for pid in "${pids[@]}"; do
    kill -0 "$pid" 2>/dev/null || { echo "lanthorne3: a process ended during start-up; not started" >&2; exit 1; }
  done
  sleep 0.1
done
if [ $up = 1 ]; then
  echo "lanthorne3: started: http://127.0.0.1:8080/api/bridge/info (Ctrl-C stops);" \
    "scripts/conference-peer.sh connects a conference server"
else
  echo "lanthorne3: not all of ports 8080, 9000, 9001, 9002 listen after 30 s" >&2
fi
wait -n "${pids[@]}" || true
