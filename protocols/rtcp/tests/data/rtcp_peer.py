#!/usr/bin/python3
"""Independent RTCP peer for the tests: parses and builds RTCP with aiortc and
protects or unprotects SRTCP with pylibsrtp. Messages travel as hex text."""
import base64
import json
import sys

from aiortc.rtp import (RtcpByePacket, RtcpPacket, RtcpPsfbPacket, RtcpReceiverInfo, RtcpRrPacket,
                        RtcpRtpfbPacket, RtcpSdesPacket, RtcpSenderInfo, RtcpSourceInfo, RtcpSrPacket,
                        pack_remb_fci, unpack_remb_fci)
from pylibsrtp import Policy, Session

PROFILES = {
    "AES_CM_128_HMAC_SHA1_80": Policy.SRTP_PROFILE_AES128_CM_SHA1_80,
    "AES_CM_128_HMAC_SHA1_32": Policy.SRTP_PROFILE_AES128_CM_SHA1_32,
    "AEAD_AES_128_GCM": Policy.SRTP_PROFILE_AEAD_AES_128_GCM,
    "AEAD_AES_256_GCM": Policy.SRTP_PROFILE_AEAD_AES_256_GCM,
}


def describe(packet):
    d = {"type": type(packet).__name__}
    if isinstance(packet, RtcpSrPacket):
        d.update(ssrc=packet.ssrc, ntp=packet.sender_info.ntp_timestamp, rtp=packet.sender_info.rtp_timestamp,
                 packets=packet.sender_info.packet_count, octets=packet.sender_info.octet_count)
    if isinstance(packet, (RtcpSrPacket, RtcpRrPacket)):
        d["ssrc"] = packet.ssrc
        d["reports"] = [dict(ssrc=r.ssrc, fraction=r.fraction_lost, lost=r.packets_lost,
                             highest=r.highest_sequence, jitter=r.jitter, lsr=r.lsr, dlsr=r.dlsr)
                        for r in packet.reports]
    if isinstance(packet, RtcpSdesPacket):
        d["chunks"] = [dict(ssrc=c.ssrc, items=[[t, v.decode("latin-1")] for t, v in c.items])
                       for c in packet.chunks]
    if isinstance(packet, RtcpByePacket):
        d["sources"] = packet.sources
    if isinstance(packet, (RtcpRtpfbPacket, RtcpPsfbPacket)):
        d.update(fmt=packet.fmt, ssrc=packet.ssrc, media_ssrc=packet.media_ssrc)
    if isinstance(packet, RtcpRtpfbPacket):
        d["lost"] = packet.lost
    if isinstance(packet, RtcpPsfbPacket):
        d["fci"] = packet.fci.hex()
        if packet.fmt == 15 and packet.fci[:4] == b"REMB":
            bitrate, ssrcs = unpack_remb_fci(packet.fci)
            d.update(remb_bitrate=bitrate, remb_ssrcs=ssrcs)
    return d


def build(kind):
    if kind == "sr":
        return bytes(RtcpSrPacket(ssrc=0x11111111, sender_info=RtcpSenderInfo(
            ntp_timestamp=(3900000000 << 32) | 0x80000000, rtp_timestamp=90000, packet_count=100,
            octet_count=12000), reports=[RtcpReceiverInfo(ssrc=0x22222222, fraction_lost=64, packets_lost=7,
                                                          highest_sequence=70000, jitter=33, lsr=0x12345678,
                                                          dlsr=0x00028000)]))
    if kind == "rr":
        return bytes(RtcpRrPacket(ssrc=0x33333333, reports=[
            RtcpReceiverInfo(ssrc=0x44444444, fraction_lost=0, packets_lost=0, highest_sequence=5, jitter=1,
                             lsr=0xABCD0001, dlsr=0x00010001)]))
    if kind.startswith("rr:"):
        # rr:<reportee>:<lsr>:<dlsr>, numbers in hex
        reportee, lsr, dlsr = (int(v, 16) for v in kind.split(":")[1:])
        return bytes(RtcpRrPacket(ssrc=0x33333333, reports=[
            RtcpReceiverInfo(ssrc=reportee, fraction_lost=1, packets_lost=2, highest_sequence=3, jitter=4,
                             lsr=lsr, dlsr=dlsr)]))
    if kind == "sdes":
        return bytes(RtcpSdesPacket(chunks=[RtcpSourceInfo(ssrc=0x55555555, items=[(1, b"peer@example")])]))
    if kind == "bye":
        return bytes(RtcpByePacket(sources=[0x66666666]))
    if kind == "nack":
        return bytes(RtcpRtpfbPacket(fmt=1, ssrc=0x77777777, media_ssrc=0x88888888, lost=[100, 102, 116]))
    if kind == "pli":
        return bytes(RtcpPsfbPacket(fmt=1, ssrc=0x77777777, media_ssrc=0x88888888))
    if kind == "remb":
        return bytes(RtcpPsfbPacket(fmt=15, ssrc=0x77777777, media_ssrc=0,
                                    fci=pack_remb_fci(1500000, [0x88888888])))
    raise SystemExit("unknown kind " + kind)


def policy(suite, key_b64, outbound):
    return Policy(key=base64.b64decode(key_b64), srtp_profile=PROFILES[suite],
                  ssrc_type=Policy.SSRC_ANY_OUTBOUND if outbound else Policy.SSRC_ANY_INBOUND)


def main():
    command = sys.argv[1]
    if command == "parse":
        out = []
        for message in sys.argv[2:]:
            out.append([describe(p) for p in RtcpPacket.parse(bytes.fromhex(message))])
        print(json.dumps(out))
    elif command == "build":
        print(" ".join(build(kind).hex() for kind in sys.argv[2:]))
    elif command == "protect":
        session = Session(policy(sys.argv[2], sys.argv[3], True))
        print(" ".join(session.protect_rtcp(bytes.fromhex(m)).hex() for m in sys.argv[4:]))
    elif command == "unprotect":
        session = Session(policy(sys.argv[2], sys.argv[3], False))
        print(" ".join(session.unprotect_rtcp(bytes.fromhex(m)).hex() for m in sys.argv[4:]))


if __name__ == "__main__":
    main()
