#!/usr/bin/python3
"""Sends a LOAS file as SRTP MP4A-LATM (payload type 107, 32 kHz clock), each
frame without its 3-byte sync header, in real time, with an SRTCP sender
report every second.

usage: latm_srtp_sender.py FILE HOST RTP_PORT RTCP_PORT KEY_BASE64 SSRC
"""
import base64
import socket
import struct
import sys
import time

import pylibsrtp

RATE = 32000
SAMPLES = 1024
NTP_EPOCH_OFFSET = 2208988800


def loas_payloads(data):
    i = 0
    while i + 3 <= len(data):
        if data[i] != 0x56 or (data[i + 1] & 0xE0) != 0xE0:
            raise SystemExit("not a LOAS stream at byte %d" % i)
        n = (data[i + 1] & 0x1F) << 8 | data[i + 2]
        yield data[i + 3:i + 3 + n]
        i += 3 + n


def main():
    path, host, rtp_port, rtcp_port, key, ssrc = sys.argv[1:7]
    rtp_port, rtcp_port, ssrc = int(rtp_port), int(rtcp_port), int(ssrc)
    policy = pylibsrtp.Policy(key=base64.b64decode(key), ssrc_type=pylibsrtp.Policy.SSRC_ANY_OUTBOUND)
    session = pylibsrtp.Session(policy=policy)
    rtp = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    rtcp = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    with open(path, "rb") as f:
        frames = list(loas_payloads(f.read()))
    base_ts = 0x10000000
    seq = 4000
    packets = octets = 0
    start = time.time()
    next_report = start

    def report(now):
        elapsed = now - start
        ntp = now + NTP_EPOCH_OFFSET
        seconds = int(ntp)
        fraction = int((ntp - seconds) * (1 << 32)) & 0xFFFFFFFF
        ts = (base_ts + int(elapsed * RATE)) & 0xFFFFFFFF
        sr = struct.pack("!BBHIIIIII", 0x80, 200, 6, ssrc, seconds, fraction, ts, packets, octets)
        rtcp.sendto(session.protect_rtcp(sr), (host, rtcp_port))

    for index, payload in enumerate(frames):
        due = start + index * SAMPLES / RATE
        while True:
            now = time.time()
            if now >= next_report:
                report(now)
                next_report += 1.0
            if now >= due:
                break
            time.sleep(min(due - now, 0.005))
        ts = (base_ts + index * SAMPLES) & 0xFFFFFFFF
        header = struct.pack("!BBHII", 0x80, 0x80 | 107, seq & 0xFFFF, ts, ssrc)
        rtp.sendto(session.protect(header + payload), (host, rtp_port))
        seq += 1
        packets += 1
        octets += len(payload)
    report(time.time())
    print("sent %d frames" % len(frames))


if __name__ == "__main__":
    main()
