#!/usr/bin/env bash
# Connects the project's scripted conference server (the H2L tests' peer) to a
# lanthorne3 started by `scripts/run.sh lanthorne3`, so that the gateway answers:
# it identifies itself, sends its certificate, the configuration and its services,
# answers the gateway's health checks, and stays connected until Ctrl-C.
# Its client certificate (CN=conference-peer) is made once, signed by the gateway's
# CA under run/lanthorne3/pki, as a real conference server's must be.
# Usage: scripts/conference-peer.sh [H2L_PORT]   (default 9002)
set -euo pipefail
ROOT=$(cd "$(dirname "$0")/.." && pwd)
PORT=${1:-9002}
PKI=${LANTHORNE_PKI:-$ROOT/run/lanthorne3/pki}
if [ ! -f "$PKI/ca.key" ]; then
  echo "conference-peer: no CA under $PKI: start scripts/run.sh lanthorne3 first" >&2
  exit 1
fi
if [ ! -f "$PKI/conference-peer.crt" ]; then
  (cd "$PKI" && openssl req -newkey rsa:2048 -nodes -keyout conference-peer.key -out conference-peer.csr \
    -subj /CN=conference-peer >/dev/null 2>&1 &&
    openssl x509 -req -in conference-peer.csr -CA ca.crt -CAkey ca.key -CAcreateserial \
      -out conference-peer.crt -days 3650 >/dev/null 2>&1 && chmod 600 conference-peer.key)
fi
ID=0c4b8a5e-6f3d-4e21-9a7b-2d5c8e1f3a60
# One JSON command a line (the peer's own protocol): connect over TLS with the client
# certificate, answer pings, then the H2L messages a conference server sends first:
# identity (1), certificate (6), configuration (27) and services (31).
commands=(
  "{\"cmd\":\"connect\",\"id\":\"cs\",\"port\":$PORT,\"ca\":\"$PKI/ca.crt\",\"cert\":\"$PKI/conference-peer.crt\",\"key\":\"$PKI/conference-peer.key\"}"
  '{"cmd":"autopong","id":"cs"}'
  "{\"cmd\":\"send\",\"id\":\"cs\",\"type\":1,\"fields\":{\"identifier\":\"$ID\",\"name\":\"conference-peer\"}}"
  "{\"cmd\":\"send\",\"id\":\"cs\",\"type\":6,\"fields\":{\"certificate\":{\"pem_file\":\"$PKI/conference-peer.crt\"}}}"
  '{"cmd":"send","id":"cs","type":27,"fields":{"public":"{}","protected":"{\"ivrNumbers\": []}","private":"{}"}}'
  '{"cmd":"send","id":"cs","type":31,"fields":{"authentication":true,"conferencing":true,"services":["demo"]}}'
)
names=(connect "answer pings" identity certificate configuration services)
echo "conference-peer: connecting to 127.0.0.1:$PORT as $ID (Ctrl-C ends it)"
# The peer reads a command once the previous one is answered: one at a time.
coproc PEER { exec /usr/bin/python3 -B "$ROOT/protocols/h2l/h2l_lanthorne/tests/h2l_peer.py" "$ROOT/protocols/h2l/msgs/tests"; }
for i in "${!commands[@]}"; do
  echo "${commands[$i]}" >&"${PEER[1]}"
  if ! read -r reply <&"${PEER[0]}"; then
    echo "conference-peer: the peer ended" >&2
    exit 1
  fi
  echo "conference-peer: ${names[$i]}: $reply"
  case "$reply" in *'"ok": false'*) echo "conference-peer: failed" >&2; kill "$PEER_PID"; exit 1 ;; esac
done
echo "conference-peer: connected; try curl http://127.0.0.1:8080/api/configuration"
# Connected for as long as the peer runs (it answers the gateway's health checks).
wait "$PEER_PID"
