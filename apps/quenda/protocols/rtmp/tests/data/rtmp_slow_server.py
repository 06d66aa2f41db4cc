#!/usr/bin/python3
"""An RTMP server that takes one publisher and then reads it slowly.

Usage: rtmp_slow_server.py PORT BYTES_PER_SECOND RESULT_FILE
connect, createStream and publish are answered; once publishing, the peer's
send window is set to 64 KiB (Set Peer Bandwidth) and its bytes are read at
BYTES_PER_SECOND, each read acknowledged, so the publisher can neither stop
for want of acknowledgements nor send faster than the rate. Progress lines
go to RESULT_FILE.
"""

import socket
import struct
import sys
import time

PORT, RATE, RESULT = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3]
WINDOW = 65536
STEP = 0.05


def note(text):
    with open(RESULT, "a") as f:
        f.write(text + "\n")


class Conn:
    def __init__(self, sock):
        self.sock = sock
        self.buf = b""
        self.in_chunk = 128
        self.streams = {}
        self.received = 0

    def read(self, n):
        while len(self.buf) < n:
            data = self.sock.recv(65536)
            if not data:
                raise EOFError()
            self.received += len(data)
            self.buf += data
        out, self.buf = self.buf[:n], self.buf[n:]
        return out

    def message(self):
        while True:
            b0 = self.read(1)[0]
            fmt, csid = b0 >> 6, b0 & 0x3F
            if csid == 0:
                csid = self.read(1)[0] + 64
            elif csid == 1:
                b = self.read(2)
                csid = b[0] + b[1] * 256 + 64
            st = self.streams.setdefault(csid, {"len": 0, "type": 0, "sid": 0, "data": b"", "ext": False})
            if fmt <= 2:
                ts = int.from_bytes(self.read(3), "big")
                st["ext"] = ts == 0xFFFFFF
            if fmt <= 1:
                st["len"] = int.from_bytes(self.read(3), "big")
                st["type"] = self.read(1)[0]
            if fmt == 0:
                st["sid"] = struct.unpack("<I", self.read(4))[0]
            if st["ext"]:
                self.read(4)
            take = min(self.in_chunk, st["len"] - len(st["data"]))
            st["data"] += self.read(take)
            if len(st["data"]) >= st["len"]:
                data, st["data"] = st["data"], b""
                if st["type"] == 1:
                    self.in_chunk = struct.unpack(">I", data[:4])[0] & 0x7FFFFFFF
                    continue
                return st["type"], data

    def send(self, csid, mtype, sid, payload):
        out = bytes([csid]) + (0).to_bytes(3, "big") + len(payload).to_bytes(3, "big") + bytes([mtype])
        out += struct.pack("<I", sid) + payload[:128]
        for i in range(128, len(payload), 128):
            out += bytes([0xC0 | csid]) + payload[i:i + 128]
        self.sock.sendall(out)


def amf_string(s):
    b = s.encode()
    return b"\x02" + len(b).to_bytes(2, "big") + b


def amf_number(x):
    return b"\x00" + struct.pack(">d", x)


def amf_status(code):
    out = b"\x03"
    for k, v in (("level", "status"), ("code", code)):
        out += len(k).to_bytes(2, "big") + k.encode() + amf_string(v)
    return out + b"\x00\x00\x09"


def command_name_and_id(data):
    # Commands start with their name (string) and transaction id (number).
    n = int.from_bytes(data[1:3], "big")
    name = data[3:3 + n].decode(errors="replace")
    tid = struct.unpack(">d", data[4 + n:12 + n])[0] if len(data) >= 12 + n and data[3 + n] == 0 else 0
    return name, tid


def serve(conn):
    c0c1 = conn.read(1537)
    conn.sock.sendall(b"\x03" + bytes(8) + bytes(1528) + c0c1[1:])
    conn.read(1536)
    # Acknowledgements count what came after the handshake.
    conn.received = len(conn.buf)
    while True:
        mtype, data = conn.message()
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
            note("PUBLISHING")
            break
    # From here on the bytes are only counted, at the given rate.
    step = max(1, int(RATE * STEP))
    reported = time.time()
    while True:
        data = conn.sock.recv(step)
        if not data:
            note("CLOSED %d" % conn.received)
            return
        conn.received += len(data)
        conn.send(2, 3, 0, struct.pack(">I", conn.received & 0xFFFFFFFF))
        if time.time() - reported >= 1:
            reported = time.time()
            note("READ %d" % conn.received)
        time.sleep(STEP * len(data) / step)


def main():
    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind(("127.0.0.1", PORT))
    listener.listen(8)
    print("LISTENING", flush=True)
    while True:
        sock, _ = listener.accept()
        try:
            serve(Conn(sock))
        except (EOFError, ConnectionError, ValueError, IndexError):
            note("ENDED")
        finally:
            sock.close()


main()
