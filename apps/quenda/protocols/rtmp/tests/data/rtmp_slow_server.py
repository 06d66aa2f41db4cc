#!/usr/bin/python3
"""An RTMP server that takes one publisher and then reads it slowly.

Usage: rtmp_slow_server.py PORT BYTES_PER_SECOND RESULT_FILE
connect, createStream and publish are answered; once publishing, the peer's
send window is set to 64 KiB (Set Peer Bandwidth) and its bytes are read at
BYTES_PER_SECOND, each read acknowledged, so the publisher can neither stop
for want of acknowledgements nor send faster than the rate. Progress lines
go to RESULT_FILE.
"""

import struct
import sys
import time

from rtmp_server_common import amf_number, amf_status, amf_string, note, serve_forever

PORT, RATE, RESULT = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3]
WINDOW = 65536
STEP = 0.05


def command_name_and_id(data):
    # Commands start with their name (string) and transaction id (number).
    n = int.from_bytes(data[1:3], "big")
    name = data[3:3 + n].decode(errors="replace")
    tid = struct.unpack(">d", data[4 + n:12 + n])[0] if len(data) >= 12 + n and data[3 + n] == 0 else 0
    return name, tid


def serve(conn):
    conn.handshake()
    # Acknowledgements count what came after the handshake.
    conn.received = len(conn.buf)
    while True:
        _, mtype, _, data = conn.message()
        if mtype != 20 or not data or data[0] != 2:
            continue
        name, tid = command_name_and_id(data)
        if name == "connect":
            conn.send(3, 20, 0, amf_string("_result") + amf_number(tid) + b"\x05" +
                      amf_status("NetConnection.Connect.Success"))
        elif name == "createStream":
            conn.send(3, 20, 0, amf_string("_result") + amf_number(tid) + b"\x05" + amf_number(1))
        elif name == "publish":
            conn.send(2, 6, 0, struct.pack(">IB", WINDOW, 0))
            conn.send(5, 20, 1, amf_string("onStatus") + amf_number(0) + b"\x05" +
                      amf_status("NetStream.Publish.Start"))
            note(RESULT, "PUBLISHING")
            break
    # From here on the bytes are only counted, at the given rate.
    step = max(1, int(RATE * STEP))
    reported = time.time()
    while True:
        data = conn.sock.recv(step)
        if not data:
            note(RESULT, "CLOSED %d" % conn.received)
            return
        conn.received += len(data)
        conn.send(2, 3, 0, struct.pack(">I", conn.received & 0xFFFFFFFF))
        if time.time() - reported >= 1:
            reported = time.time()
            note(RESULT, "READ %d" % conn.received)
        time.sleep(STEP * len(data) / step)


serve_forever(PORT, serve, lambda: note(RESULT, "ENDED"))
