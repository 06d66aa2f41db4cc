#!/usr/bin/python3
"""The conference server's video side of a call: sends an H.264 Annex B file
as SRTP (payload type 96, FU-A above 1200 bytes) at 30 frames per second from
its own RTP and RTCP ports, again and again until SECONDS have passed, with a
sender report every second; decrypts the SRTCP the far end sends back to its
RTCP port and writes every bit-rate request (TMMBR) and picture-loss
indication to OUT_FILE as it comes.

usage: h264_srtp_peer.py FILE HOST RTP_PORT RTCP_PORT LOCAL_RTP_PORT
                         SEND_KEY_B64 RECEIVE_KEY_B64 SSRC SECONDS OUT_FILE
Lines: "TMMBR <media ssrc hex> <bit/s> <overhead>", "PLI <media ssrc hex>".
"""
import base64
import select
import socket
import struct
import sys
import time

import pylibsrtp

CLOCK = 90000
FPS = 30
MTU = 1200
NTP_EPOCH_OFFSET = 2208988800


def nal_units(data):
    units, i, start = [], 0, None
    while i + 3 <= len(data):
        if data[i] == 0 and data[i + 1] == 0 and data[i + 2] == 1:
            if start is not None:
                units.append(data[start:i].rstrip(b"\x00"))
            i += 3
            start = i
        else:
            i += 1
    if start is not None:
        units.append(data[start:])
    return [u for u in units if u]


def access_units(units):
    # One slice per picture: an access unit ends at its slice.
    out, current = [], []
    for u in units:
        t = u[0] & 0x1F
        if t == 9:
            continue
        current.append(u)
        if t in (1, 5):
            out.append(current)
            current = []
    return out


def packets(unit):
    if len(unit) <= MTU:
        return [unit]
    header, body, out = unit[0], unit[1:], []
    for at in range(0, len(body), MTU - 2):
        part = body[at:at + MTU - 2]
        fu = header & 0x1F
        if at == 0:
            fu |= 0x80
        if at + MTU - 2 >= len(body):
            fu |= 0x40
        out.append(bytes([(header & 0xE0) | 28, fu]) + part)
    return out


def feedback(packet, out):
    # Walks a compound RTCP packet for TMMBR (205/3) and PLI (206/1).
    at = 0
    while at + 4 <= len(packet):
        first, pt, words = struct.unpack("!BBH", packet[at:at + 4])
        end = at + 4 * (words + 1)
        fmt = first & 0x1F
        if end > len(packet):
            return
        if pt == 205 and fmt == 3:
            for fci in range(at + 12, end - 7, 8):
                ssrc, value = struct.unpack("!II", packet[fci:fci + 8])
                exponent, mantissa, overhead = value >> 26, (value >> 9) & 0x1FFFF, value & 0x1FF
                out.write("TMMBR %08X %d %d\n" % (ssrc, mantissa << exponent, overhead))
        elif pt == 206 and fmt == 1 and end - at >= 12:
            out.write("PLI %08X\n" % struct.unpack("!I", packet[at + 8:at + 12]))
        at = end
    out.flush()


def main():
    path, host, rtp_port, rtcp_port, local_port, send_key, receive_key, ssrc, seconds, out_path = sys.argv[1:11]
    rtp_port, rtcp_port, local_port, ssrc = int(rtp_port), int(rtcp_port), int(local_port), int(ssrc)
    seconds = float(seconds)
    sender = pylibsrtp.Session(policy=pylibsrtp.Policy(key=base64.b64decode(send_key),
                                                       ssrc_type=pylibsrtp.Policy.SSRC_ANY_OUTBOUND))
    receiver = pylibsrtp.Session(policy=pylibsrtp.Policy(key=base64.b64decode(receive_key),
                                                         ssrc_type=pylibsrtp.Policy.SSRC_ANY_INBOUND))
    rtp = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    rtp.bind(("127.0.0.1", local_port))
    rtcp = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    rtcp.bind(("127.0.0.1", local_port + 1))
    with open(path, "rb") as f:
        pictures = access_units(nal_units(f.read()))
    out = open(out_path, "a")
    base_ts, seq, sent, octets = 0x20000000, 1000, 0, 0
    start = time.time()
    next_report = start

    def report(now):
        ntp = now + NTP_EPOCH_OFFSET
        whole = int(ntp)
        fraction = int((ntp - whole) * (1 << 32)) & 0xFFFFFFFF
        ts = (base_ts + int((now - start) * CLOCK)) & 0xFFFFFFFF
        sr = struct.pack("!BBHIIIIII", 0x80, 200, 6, ssrc, whole, fraction, ts, sent, octets)
        rtcp.sendto(sender.protect_rtcp(sr), (host, rtcp_port))

    index = 0
    while time.time() - start < seconds:
        due = start + index / FPS
        while True:
            now = time.time()
            if now >= next_report:
                report(now)
                next_report += 1.0
            wait = due - now
            ready, _, _ = select.select([rtcp], [], [], max(0.0, min(wait, 0.01)))
            if ready:
                data = rtcp.recv(2048)
                try:
                    feedback(receiver.unprotect_rtcp(data), out)
                except pylibsrtp.Error as error:
                    out.write("UNPROTECT FAILED %s\n" % error)
                    out.flush()
            if wait <= 0:
                break
        ts = (base_ts + index * CLOCK // FPS) & 0xFFFFFFFF
        units = pictures[index % len(pictures)]
        for u_index, unit in enumerate(units):
            parts = packets(unit)
            for p_index, payload in enumerate(parts):
                last = u_index == len(units) - 1 and p_index == len(parts) - 1
                header = struct.pack("!BBHII", 0x80, (0x80 if last else 0) | 96, seq & 0xFFFF, ts, ssrc)
                rtp.sendto(sender.protect(header + payload), (host, rtp_port))
                seq += 1
                sent += 1
                octets += len(payload)
        index += 1
    print("sent %d pictures" % index)


if __name__ == "__main__":
    main()
