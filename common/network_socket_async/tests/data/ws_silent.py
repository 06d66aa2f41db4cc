#!/usr/bin/python3
"""A WebSocket client that never answers pings. usage: ws_silent.py PORT SECONDS

Upgrades by hand and then only reads, never answering a ping, until the server's
close frame arrives or SECONDS have passed. Prints the number of pings, the close
code and the milliseconds from the upgrade to the close, and answers the close."""
import base64
import os
import socket
import struct
import sys
import time

port, limit = int(sys.argv[1]), float(sys.argv[2])
s = socket.create_connection(("127.0.0.1", port))
key = base64.b64encode(os.urandom(16)).decode()
s.sendall(("GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
           "Sec-WebSocket-Key: %s\r\nSec-WebSocket-Version: 13\r\n\r\n" % key).encode())
data = b""
while b"\r\n\r\n" not in data:
    data += s.recv(4096)
upgraded = time.monotonic()
head, rest = data.split(b"\r\n\r\n", 1)
print("status:%s" % head.split(b" ")[1].decode(), flush=True)

pings, close_code, close_ms, i = 0, None, None, 0
deadline = upgraded + limit
while close_code is None:
    # Take every whole frame received so far (the server's frames are short and unmasked).
    while i + 2 <= len(rest):
        opcode, length = rest[i] & 0x0F, rest[i + 1] & 0x7F
        if i + 2 + length > len(rest):
            break
        payload = rest[i + 2:i + 2 + length]
        if opcode == 0x9:
            pings += 1
        elif opcode == 0x8:
            close_code = struct.unpack("!H", payload[:2])[0] if len(payload) >= 2 else 0
            close_ms = int((time.monotonic() - upgraded) * 1000)
        i += 2 + length
    if close_code is not None:
        break
    left = deadline - time.monotonic()
    if left <= 0:
        break
    s.settimeout(left)
    try:
        chunk = s.recv(65536)
    except socket.timeout:
        break
    if not chunk:
        break
    rest += chunk
print("pings:%d close:%s after:%s" % (pings, close_code, close_ms), flush=True)
if close_code is not None:
    mask = os.urandom(4)
    body = struct.pack("!H", 1000)
    s.sendall(bytes([0x88, 0x80 | len(body)]) + mask + bytes(b ^ mask[j % 4] for j, b in enumerate(body)))
    time.sleep(0.2)
s.close()
