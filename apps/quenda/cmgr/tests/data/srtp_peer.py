#!/usr/bin/python3
"""The far end of quenda's RTP sessions in tests: SRTCP through libsrtp (pylibsrtp).

  srtp_peer.py sr PORT SUITE KEYHEX SSRC COUNT
      sends COUNT protected sender reports to 127.0.0.1:PORT.
  srtp_peer.py conference
      binds an RTCP port on 127.0.0.1 and prints "port N"; then reads one line
      "keys SUITE THEIR_KEYHEX OUR_KEYHEX REPLY MAX SECONDS [PATH [URL]]" and,
      for each "vimb" status packet that it decrypts with THEIR key, prints
      "vimb MS HEX" (MS: the monotonic clock at its arrival, in milliseconds). With REPLY 1 it answers the first
      one with a configuration packet protected with OUR key (PATH and URL,
      "-" for empty). Ends after MAX status packets or SECONDS.
"""
import os
import socket
import struct
import sys
import time

import pylibsrtp

SUITES = {
    "AES_CM_128_HMAC_SHA1_80": pylibsrtp.Policy.SRTP_PROFILE_AES128_CM_SHA1_80,
    "AES_CM_128_HMAC_SHA1_32": pylibsrtp.Policy.SRTP_PROFILE_AES128_CM_SHA1_32,
    "AEAD_AES_128_GCM": pylibsrtp.Policy.SRTP_PROFILE_AEAD_AES_128_GCM,
    "AEAD_AES_256_GCM": pylibsrtp.Policy.SRTP_PROFILE_AEAD_AES_256_GCM,
}


def session(suite, key, direction):
    return pylibsrtp.Session(pylibsrtp.Policy(key=key, ssrc_type=direction, srtp_profile=SUITES[suite]))


def sender_report(ssrc, count):
    now = time.time() + 2208988800
    seconds = int(now)
    fraction = int((now - seconds) * (1 << 32)) & 0xFFFFFFFF
    return struct.pack("!BBHIIIIII", 0x80, 200, 6, ssrc, seconds, fraction, 1000 * count, count, 100 * count)


def configuration(path, url):
    def field(text):
        data = b"" if text == "-" else text.encode()
        return data[:512].ljust(512, b"\0")
    return struct.pack("<I", 0xABCDEF12) + field(path) + field(url) + struct.pack("<I", 0x12345678)


def app_packets(compound):
    at = 0
    while at + 4 <= len(compound):
        pt = compound[at + 1]
        words = struct.unpack("!H", compound[at + 2:at + 4])[0] + 1
        end = at + 4 * words
        if pt == 204 and end <= len(compound) and compound[at + 8:at + 12] == b"vimb":
            yield compound[at + 12:end]
        at = end


def send_reports(port, suite, keyhex, ssrc, count):
    tx = session(suite, bytes.fromhex(keyhex), pylibsrtp.Policy.SSRC_ANY_OUTBOUND)
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as sock:
        for n in range(1, count + 1):
            sock.sendto(tx.protect_rtcp(sender_report(ssrc, n)), ("127.0.0.1", port))
            time.sleep(0.02)


def conference():
    sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    sock.bind(("127.0.0.1", 0))
    print("port %d" % sock.getsockname()[1], flush=True)
    words = sys.stdin.readline().split()
    suite, theirs, ours, reply, most, seconds = words[1:7]
    path = words[7] if len(words) > 7 else "-"
    url = words[8] if len(words) > 8 else "-"
    rx = session(suite, bytes.fromhex(theirs), pylibsrtp.Policy.SSRC_ANY_INBOUND)
    tx = session(suite, bytes.fromhex(ours), pylibsrtp.Policy.SSRC_ANY_OUTBOUND)
    start = time.monotonic()
    deadline = start + float(seconds)
    seen = 0
    replied = False
    while seen < int(most) and time.monotonic() < deadline:
        sock.settimeout(max(0.01, deadline - time.monotonic()))
        try:
            data, source = sock.recvfrom(4096)
        except socket.timeout:
            break
        arrival = time.monotonic()
        try:
            plain = rx.unprotect_rtcp(data)
        except Exception:
            print("undecryptable %d" % len(data), flush=True)
            continue
        for payload in app_packets(plain):
            seen += 1
            print("vimb %d %s" % (int(arrival * 1000), payload.hex()), flush=True)
            if reply == "1" and not replied:
                replied = True
                rr = struct.pack("!BBHI", 0x80, 201, 1, 0x0C0FFEE0)
                body = configuration(path, url)
                app = struct.pack("!BBHI", 0x80, 204, (12 + len(body)) // 4 - 1, 0x0C0FFEE0) + b"vimb" + body
                sock.sendto(tx.protect_rtcp(rr + app), source)
                print("replied", flush=True)
    print("done", flush=True)


if __name__ == "__main__":
    if sys.argv[1] == "sr":
        send_reports(int(sys.argv[2]), sys.argv[3], sys.argv[4], int(sys.argv[5], 0), int(sys.argv[6]))
    else:
        conference()
    sys.stdout.flush()
    os._exit(0)
