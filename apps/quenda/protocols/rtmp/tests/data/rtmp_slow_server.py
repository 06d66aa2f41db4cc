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

from rtmp_publisher import accept_publisher
from rtmp_server_common import note, serve_forever

PORT, RATE, RESULT = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3]
WINDOW = 65536
STEP = 0.05


def serve(conn):
    # The peer's send window goes down to WINDOW before its publishing starts.
    accept_publisher(conn, RESULT, lambda: conn.send(2, 6, 0, struct.pack(">IB", WINDOW, 0)))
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
