"""What the scripted RTMP servers of these tests share: the result file,
chunk stream reading and writing, AMF0 values, the handshake, and the
listening loop on loopback."""

import socket
import struct


def note(path, text):
    with open(path, "a") as f:
        f.write(text + "\n")


class Conn:
    """One connection: whole messages in (control messages for the chunk
    size taken here), single-chunk-header messages out."""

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
        """The next message but Set Chunk Size: (csid, type, stream id, payload)."""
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
                return csid, st["type"], st["sid"], data

    def send(self, csid, mtype, sid, payload):
        out = bytes([csid]) + (0).to_bytes(3, "big") + len(payload).to_bytes(3, "big") + bytes([mtype])
        out += struct.pack("<I", sid) + payload[:128]
        for i in range(128, len(payload), 128):
            out += bytes([0xC0 | csid]) + payload[i:i + 128]
        self.sock.sendall(out)

    def handshake(self):
        c0c1 = self.read(1537)
        self.sock.sendall(b"\x03" + bytes(8) + bytes(1528) + c0c1[1:])
        self.read(1536)


def amf_string(s):
    b = s.encode()
    return b"\x02" + len(b).to_bytes(2, "big") + b


def amf_number(x):
    return b"\x00" + struct.pack(">d", x)


def amf_object(props):
    out = b"\x03"
    for k, v in props:
        kb = k.encode()
        out += len(kb).to_bytes(2, "big") + kb + amf_string(v)
    return out + b"\x00\x00\x09"


def amf_status(code):
    return amf_object([("level", "status"), ("code", code)])


def serve_forever(port, serve, on_ended=None):
    """Listens on loopback, says LISTENING, and serves one connection at a
    time; on_ended() when a peer goes or sends what cannot be read."""
    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind(("127.0.0.1", port))
    listener.listen(8)
    print("LISTENING", flush=True)
    while True:
        sock, _ = listener.accept()
        try:
            serve(Conn(sock))
        except (EOFError, ConnectionError, ValueError, IndexError):
            if on_ended is not None:
                on_ended()
        finally:
            sock.close()
