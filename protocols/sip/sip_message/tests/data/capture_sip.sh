#!/bin/bash
# Records the SIP fixtures beside this script with `tshark -i lo`, every peer
# on 127.0.0.1 and the capture filtered to the SIP ports below:
#   sipp_udp.pcap, sipp_tcp.pcap   SIPp's built-in uac calling its uas
#   baresip.pcap                   baresip (SDES-SRTP required) calling a SIPp uas over TCP
#   linphone.pcap                  linphone (SRTP) calling a SIPp uas over TCP
#   multipart.pcap                 multipart_uac.xml: a multipart/mixed INVITE
#                                  (resource list, then SDP) and a
#                                  multipart/alternative INVITE (two SDPs)
# Needs: sipp, tshark, baresip (baresip-core), linphonecsh (linphone-cli).
set -euo pipefail

out="$(cd "$(dirname "$0")" && pwd)"
work="$(mktemp -d)"
pids=()
cleanup() {
    for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
    rm -rf "$work"
}
trap cleanup EXIT

# capture <file> <ports...>: starts tshark, sets $cap.
capture() {
    local file="$1"; shift
    local filter=""
    for p in "$@"; do filter="${filter:+$filter or }port $p"; done
    tshark -i lo -F pcap -f "$filter" -w "$work/$file" -q >/dev/null 2>&1 &
    cap=$!
    sleep 2
}

finish() {
    sleep 1
    kill -INT "$cap" 2>/dev/null || true
    wait "$cap" 2>/dev/null || true
    cp "$work/$1" "$out/$1"
    chmod 644 "$out/$1"
}

# uas <port> [sipp options]: a one-call SIPp UAS; sets $uas.
uas() {
    local port="$1"; shift
    (cd "$work" && exec timeout 60 sipp -sn uas -i 127.0.0.1 -p "$port" "$@" -m 1 >/dev/null 2>&1) &
    uas=$!
    pids+=("$uas")
    sleep 1
}

# SIPp against SIPp, over UDP and over TCP.
capture sipp_udp.pcap 15160
uas 15160
timeout 30 sipp -sn uac -i 127.0.0.1 -p 15170 127.0.0.1:15160 -m 1 >/dev/null 2>&1
wait "$uas" || true
finish sipp_udp.pcap

capture sipp_tcp.pcap 15161
uas 15161 -t t1
timeout 30 sipp -sn uac -t t1 -i 127.0.0.1 -p 15171 127.0.0.1:15161 -m 1 >/dev/null 2>&1
wait "$uas" || true
finish sipp_tcp.pcap

# baresip: G.711 from the sine source, SDES required on the account.
mkdir -p "$work/baresip"
cat >"$work/baresip/config" <<'CONF'
poll_method		epoll
sip_listen		127.0.0.1:15163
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
CONF
echo '<sip:alice@127.0.0.1;transport=tcp>;regint=0;mediaenc=srtp-mand' >"$work/baresip/accounts"
touch "$work/baresip/contacts"
capture baresip.pcap 15162 15163
uas 15162 -t t1
timeout 20 baresip -f "$work/baresip" -e "/dial sip:x@127.0.0.1:15162;transport=tcp" -t 6 </dev/null >/dev/null 2>&1 || true
wait "$uas" || true
finish baresip.pcap

# linphone: its daemon over TCP only, SRTP asked for, state under a private HOME.
mkdir -p "$work/home/.local/share/linphone"
cat >"$work/linphonerc" <<'CONF'
[sip]
sip_port=-1
sip_tcp_port=15165
sip_tls_port=-1
use_ipv6=0
media_encryption=srtp
default_proxy=-1

[video]
enabled=0
capture=0
display=0
CONF
capture linphone.pcap 15164 15165
uas 15164 -t t1
(
    export HOME="$work/home"
    timeout 15 linphonecsh init -c "$work/linphonerc" >/dev/null 2>&1
    sleep 2
    timeout 15 linphonecsh dial "sip:x@127.0.0.1:15164;transport=tcp" >/dev/null 2>&1 || true
    sleep 6
    timeout 15 linphonecsh generic terminate >/dev/null 2>&1 || true
    timeout 15 linphonecsh exit >/dev/null 2>&1 || true
)
kill "$uas" 2>/dev/null || true
finish linphone.pcap

# Multipart offers: one mixed, one alternative, each to its own SIPp uas.
sdp_first=$'      v=0\n      o=user1 1 1 IN IP4 127.0.0.1\n      s=first\n      c=IN IP4 127.0.0.1\n      t=0 0\n      m=audio 6000 RTP/AVP 0\n      a=rtpmap:0 PCMU/8000'
list=$'      <?xml version="1.0"?>\n      <resource-lists xmlns="urn:ietf:params:xml:ns:resource-lists"><list><entry uri="sip:a@127.0.0.1"/></list></resource-lists>'
make_scenario() {
    /usr/bin/python3 - "$out/multipart_uac.xml" "$1" "$2" "$3" "$4" >"$work/$1.xml" <<'PY'
import sys
text = open(sys.argv[1]).read()
for key, value in zip(("@TYPE@", "@BOUNDARY@", "@FIRSTTYPE@", "@FIRSTPART@"), sys.argv[2:]):
    text = text.replace(key, value)
print(text, end="")
PY
}
# The mixed boundary is bare, the alternative one quoted.
make_scenario mixed zq-boundary-1 "application/resource-lists+xml" "$list"
make_scenario alternative '"zq-boundary-1"' "application/sdp" "$sdp_first"
capture multipart.pcap 15166 15167
for kind in mixed alternative; do
    port=15166; [ "$kind" = alternative ] && port=15167
    uas "$port" -t t1
    timeout 30 sipp -sf "$work/$kind.xml" -t t1 -i 127.0.0.1 -p 15172 127.0.0.1:"$port" -m 1 >/dev/null 2>&1 || true
    wait "$uas" || true
done
finish multipart.pcap

ls -l "$out"/*.pcap
