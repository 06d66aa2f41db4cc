#!/usr/bin/python3
# Sends a 1 kHz tone as AAC-LD 48 kHz mono over SRTP the way a conference
# server does: the encoder writes LOAS, each frame goes out without its 3-byte
# sync header as an MP4A-LATM payload with the StreamMuxConfig in band, with
# sender reports every second. With "lc32" it sends AAC-LC at 32 kHz with a
# 32 kHz RTP clock instead, what a streamer's answer asks for. A machine too
# busy to run it on time shows as stalls: at the end it prints one line
# "stall AT SECONDS" per stretch sent late (from the tone's time AT, the most
# it fell behind), so a test tells its own sender's gaps from the recorder's,
# and one line "start SECONDS": how long after its process began (right after
# the ACK) it sent its first packet.
# usage: recorder_aac_sender.py HOST PORT INLINE_KEY SECONDS [ld|lc32]
import base64
import ctypes
import math
import os
import socket
import struct
import sys
import time

import pylibsrtp

PT = 107
# object type, sample rate, samples per frame, RTP clock
MODES = {"ld": (23, 48000, 480, 90000), "lc32": (2, 32000, 1024, 32000)}
AOT, RATE, FRAME, CLOCK = MODES[sys.argv[5] if len(sys.argv) > 5 else "ld"]
# Sent later than this behind its time, a packet is part of a stall.
STALL_LATE = 0.04


class BufDesc(ctypes.Structure):
    _fields_ = [("numBufs", ctypes.c_int), ("bufs", ctypes.POINTER(ctypes.c_void_p)),
                ("bufferIdentifiers", ctypes.POINTER(ctypes.c_int)), ("bufSizes", ctypes.POINTER(ctypes.c_int)),
                ("bufElSizes", ctypes.POINTER(ctypes.c_int))]


class InArgs(ctypes.Structure):
    _fields_ = [("numInSamples", ctypes.c_int), ("numAncBytes", ctypes.c_int)]


class OutArgs(ctypes.Structure):
    _fields_ = [("numOutBytes", ctypes.c_int), ("numInSamples", ctypes.c_int), ("numAncBytes", ctypes.c_int),
                ("bitResState", ctypes.c_int)]


def encoder():
    fdk = ctypes.CDLL("libfdk-aac.so.2")
    handle = ctypes.c_void_p()
    if fdk.aacEncOpen(ctypes.byref(handle), 0, 1) != 0:
        sys.exit("aacEncOpen failed")
    # The mode's object type and rate, mono, 64 kbit/s, LOAS with the configuration in every frame.
    for param, value in ((0x0100, AOT), (0x0103, RATE), (0x0105, FRAME), (0x0106, 1), (0x0101, 64000), (0x0300, 10),
                         (0x0301, 1)):
        if fdk.aacEncoder_SetParam(handle, param, value) != 0:
            sys.exit("aacEncoder_SetParam 0x%x failed" % param)
    if fdk.aacEncEncode(handle, None, None, None, None) != 0:
        sys.exit("aacEncEncode init failed")
    return fdk, handle


def encode(fdk, handle, pcm, out):
    inBuf, outBuf = ctypes.c_void_p(ctypes.addressof(pcm)), ctypes.c_void_p(ctypes.addressof(out))
    inId, inSize, inEl = ctypes.c_int(0), ctypes.c_int(ctypes.sizeof(pcm)), ctypes.c_int(2)
    outId, outSize, outEl = ctypes.c_int(3), ctypes.c_int(ctypes.sizeof(out)), ctypes.c_int(1)
    inDesc = BufDesc(1, ctypes.pointer(inBuf), ctypes.pointer(inId), ctypes.pointer(inSize), ctypes.pointer(inEl))
    outDesc = BufDesc(1, ctypes.pointer(outBuf), ctypes.pointer(outId), ctypes.pointer(outSize),
                      ctypes.pointer(outEl))
    inArgs, outArgs = InArgs(len(pcm), 0), OutArgs()
    if fdk.aacEncEncode(handle, ctypes.byref(inDesc), ctypes.byref(outDesc), ctypes.byref(inArgs),
                        ctypes.byref(outArgs)) != 0:
        sys.exit("aacEncEncode failed")
    return bytes(out[:outArgs.numOutBytes])


def since_process_start():
    """Seconds since this process began, from the kernel's record of it."""
    with open("/proc/self/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return time.clock_gettime(time.CLOCK_BOOTTIME) - int(fields[19]) / os.sysconf("SC_CLK_TCK")


def main():
    host, port, inline, seconds = sys.argv[1], int(sys.argv[2]), sys.argv[3], float(sys.argv[4])
    session = pylibsrtp.Session(pylibsrtp.Policy(key=base64.b64decode(inline),
                                                 ssrc_type=pylibsrtp.Policy.SSRC_ANY_OUTBOUND))
    sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    fdk, handle = encoder()
    ssrc, seq, ts, sent, octets = 0x1234ABCD, 1, 0, 0, 0
    pcm, out = (ctypes.c_int16 * FRAME)(), (ctypes.c_uint8 * 8192)()
    start, nextReport, n = time.monotonic(), 0.0, 0
    started = since_process_start()
    stalls, stall = [], None
    while time.monotonic() - start < seconds:
        due = n * FRAME / RATE
        late = time.monotonic() - start - due
        if late > STALL_LATE:
            stall = [due, late] if stall is None else [stall[0], max(stall[1], late)]
        elif stall is not None and late < STALL_LATE / 2:
            stalls.append(stall)
            stall = None
        for i in range(FRAME):
            pcm[i] = int(12000 * math.sin(2 * math.pi * 1000 * (n * FRAME + i) / RATE))
        n += 1
        loas = encode(fdk, handle, pcm, out)
        if len(loas) > 3:
            payload = loas[3:]
            rtp = struct.pack("!BBHII", 0x80, 0x80 | PT, seq & 0xFFFF, ts & 0xFFFFFFFF, ssrc) + payload
            sock.sendto(session.protect(rtp), (host, port))
            seq, sent, octets = seq + 1, sent + 1, octets + len(payload)
        now = time.monotonic() - start
        if now >= nextReport:
            wall = time.time() + 2208988800
            sr = struct.pack("!BBHIIIIII", 0x80, 200, 6, ssrc, int(wall), int((wall % 1) * (1 << 32)),
                             ts & 0xFFFFFFFF, sent, octets)
            sock.sendto(session.protect_rtcp(sr), (host, port + 1))
            nextReport += 1.0
        ts += FRAME * CLOCK // RATE
        delay = start + n * FRAME / RATE - time.monotonic()
        if delay > 0:
            time.sleep(delay)
    if stall is not None:
        stalls.append(stall)
    print("start %.3f" % started, flush=True)
    for at, most in stalls:
        print("stall %.3f %.3f" % (at, most), flush=True)


main()
