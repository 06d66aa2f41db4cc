#!/usr/bin/python3
"""An RTMP server that takes one publisher normally and then stops
acknowledging.

Usage: rtmp_stall_server.py PORT NORMAL_SECONDS WINDOW HOLD_SECONDS RESULT_FILE
connect, createStream and publish are answered; for NORMAL_SECONDS of
publishing every 64 KiB received is acknowledged. Then the peer's send window
is set to WINDOW bytes (Set Peer Bandwidth, hard) and nothing is acknowledged
any more, while everything is still read at once (the socket never fills).
After HOLD_SECONDS more the server closes the connection. Progress lines go
to RESULT_FILE: PUBLISHING, LIMITED <bytes read>, then PEER_CLOSED <seconds
after LIMITED> <bytes read> when the publisher goes first, or SERVER_CLOSED.
"""

import select
import struct
import sys
import time

from rtmp_publisher import accept_publisher
from rtmp_server_common import note, serve_forever

PORT, NORMAL, WINDOW, HOLD, RESULT = (int(sys.argv[1]), float(sys.argv[2]), int(sys.argv[3]),
                                      float(sys.argv[4]), sys.argv[5])
ACK_EVERY = 65536


def serve(conn):
    accept_publisher(conn, RESULT)
    # Raw bytes from here on: counted and acknowledged, not parsed.
    conn.received += len(conn.buf)
    conn.buf = b""
    start = time.time()
    acked = conn.received
    limited_at = None
    while True:
        now = time.time()
        if limited_at is None and now - start >= NORMAL:
            conn.send(2, 6, 0, struct.pack(">IB", WINDOW, 0))
            limited_at = now
            note(RESULT, "LIMITED %d" % conn.received)
        if limited_at is not None and now - limited_at >= HOLD:
            note(RESULT, "SERVER_CLOSED %d" % conn.received)
            return
        ready, _, _ = select.select([conn.sock], [], [], 0.05)
        if not ready:
            continue
        data = conn.sock.recv(65536)
        if not data:
            after = time.time() - limited_at if limited_at is not None else -1.0
            note(RESULT, "PEER_CLOSED %.3f %d" % (after, conn.received))
            return
        conn.received += len(data)
        if limited_at is None and conn.received - acked >= ACK_EVERY:
            conn.send(2, 3, 0, struct.pack(">I", conn.received & 0xFFFFFFFF))
            acked = conn.received


serve_forever(PORT, serve, lambda: note(RESULT, "ENDED"))
