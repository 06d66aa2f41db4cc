#!/usr/bin/env bash
# Captures a TURN exchange on loopback (turnserver, turnutils_peer, turnutils_uclient)
# with tshark and keeps one datagram of each kind as a small file beside this script:
#   turn_binding_or_allocate_response.bin  a STUN message from the server
#   turn_data_indication.bin               a Data indication carrying the peer's echo
#   turn_channel_data.bin                  a ChannelData frame (channel 0x4000..0x4FFF) with the echo
#   turn_channel_data_high.bin             a ChannelData frame on a channel above 0x5000
# Run once by hand (root, loopback only); the tests read the files it leaves.
set -euo pipefail
out="$(cd "$(dirname "$0")" && pwd)"
work="$(mktemp -d)"
trap 'kill $(jobs -p) 2>/dev/null || true; rm -rf "$work"' EXIT
turn_port=34780
peer_port=34800

turnserver -n --listening-ip=127.0.0.1 --relay-ip=127.0.0.1 --listening-port=$turn_port \
  --min-port=49152 --max-port=49200 --lt-cred-mech --user=zq:zqpass --realm=zq.test \
  --no-tls --no-dtls --no-cli --allow-loopback-peers --no-stdout-log --log-file="$work/turn.log" &
turnutils_peer -L 127.0.0.1 -p $peer_port >/dev/null 2>&1 &
tshark -i lo -f "udp port $turn_port" -a duration:14 -w "$work/turn.pcap" -q 2>/dev/null &
capture=$!
sleep 2
# Send/Data indications, then channels.
turnutils_uclient -s -c -n 3 -l 60 -e 127.0.0.1 -r $peer_port -p $turn_port -u zq -w zqpass 127.0.0.1 >/dev/null 2>&1 || true
# The client picks random channels up to 0x7FFF: several clients make one in 0x4000..0x4FFF likely.
turnutils_uclient -m 6 -n 2 -l 60 -e 127.0.0.1 -r $peer_port -p $turn_port -u zq -w zqpass 127.0.0.1 >/dev/null 2>&1 || true
wait $capture || true

# server -> client datagrams: source port is the TURN port.
tshark -r "$work/turn.pcap" -Y "udp.srcport == $turn_port" -T fields -e udp.payload 2>/dev/null > "$work/payloads.txt"
pick() { # first payload whose hex matches the pattern
  grep -m1 -E "$1" "$work/payloads.txt" | tr -d ':\n' | xxd -r -p > "$out/$2"
  test -s "$out/$2"
}
pick '^0017' turn_data_indication.bin
pick '^4[0-9a-f]{3}' turn_channel_data.bin
pick '^[5-7][0-9a-f]{3}' turn_channel_data_high.bin
pick '^0103' turn_binding_or_allocate_response.bin
ls -l "$out"/turn_*.bin
