#!/usr/bin/python3
"""Byte-stream peer for the tests. usage: byte_peer.py PORT MODE

trickle: sends b"abcdefghij" one byte at a time (less when the server closes
         first), then prints everything it receives until the server closes,
         as "got:<text>".
partial: sends b"xyz" and closes.
"""
import socket
import sys
import time

port, mode = int(sys.argv[1]), sys.argv[2]
s = socket.create_connection(("127.0.0.1", port))
s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
if mode == "trickle":
    try:
        for b in b"abcdefghij":
            s.sendall(bytes([b]))
            time.sleep(0.03)
    except OSError:
        pass  # the server closed early
    got = b""
    while True:
        try:
            chunk = s.recv(4096)
        except OSError:
            break
        if not chunk:
            break
        got += chunk
    print("got:" + got.decode(), flush=True)
elif mode == "partial":
    s.sendall(b"xyz")
    time.sleep(0.2)
s.close()
