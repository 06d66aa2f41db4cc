#!/usr/bin/python3
"""A WebSocket client that upgrades by hand and never answers pings.
usage: ws_silent.py PORT SECONDS

Reads nothing for SECONDS, then reads until the server closes the stream and
prints "pings:<n> close:<code>"."""
import base64
import os
import socket
import struct
import sys
import time

port, wait = int(sys.argv[1]), float(sys.argv[2])
s = socket.create_connection(("127.0.0.1", port))
key = base64.b64encode(os.urandom(16)).decode()
s.sendall(("GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
           "Sec-WebSocket-Key: %s\r\nSec-WebSocket-Version: 13\r\n\r\n" % key).encode())
data = b""
while b"\r\n\r\n" not in data:
    data += s.recv(4096)
rest = data.split(b"\r\n\r\n", 1)[1]
time.sleep(wait)
s.settimeout(20)
while True:
    chunk = s.recv(65536)
    if not chunk:
        break
    rest += chunk
pings, close_code, i = 0, None, 0
while i + 2 <= len(rest):
    opcode, length = rest[i] & 0x0F, rest[i + 1] & 0x7F
    payload = rest[i + 2:i + 2 + length]
    if opcode == 0x9:
        pings += 1
    elif opcode == 0x8:
        close_code = struct.unpack("!H", payload[:2])[0] if len(payload) >= 2 else 0
    i += 2 + length
print("pings:%d close:%s" % (pings, close_code), flush=True)
s.close()
