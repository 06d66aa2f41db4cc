#!/usr/bin/python3
"""A scripted RTMP server that asks publishers to log in.

Usage: rtmp_auth_server.py PORT MODE USER PASSWORD RESULT_FILE
MODE is adobe, adobe-opaque or llnw. The first connect is rejected with the
scheme, the second with the challenge; the third must carry a response that
one hashlib formula confirms. Each rejection closes the connection. Every
outcome is appended to RESULT_FILE as one line ("PASS", "FAIL ...").
"""

import base64
import hashlib
import socket
import struct
import sys
import urllib.parse

PORT, MODE, USER, PASSWORD, RESULT = int(sys.argv[1]), sys.argv[2], sys.argv[3], sys.argv[4], sys.argv[5]
SALT, CHALLENGE, OPAQUE, NONCE = "s4lt", "ch4llenge", "0paque", "n0nce"


def note(text):
    with open(RESULT, "a") as f:
        f.write(text + "\n")


def md5b64(text):
    return base64.b64encode(hashlib.md5(text.encode()).digest()).decode()


def md5hex(text):
    return hashlib.md5(text.encode()).hexdigest()


class Conn:
    def __init__(self, sock):
        self.sock = sock
        self.buf = b""
        self.in_chunk = 128
        self.streams = {}

    def read(self, n):
        while len(self.buf) < n:
            data = self.sock.recv(65536)
            if not data:
                raise EOFError()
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
                return csid, st["type"], st["sid"], data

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


def amf_object(props):
    out = b"\x03"
    for k, v in props:
        kb = k.encode()
        out += len(kb).to_bytes(2, "big") + kb + amf_string(v)
    return out + b"\x00\x00\x09"


def amf_decode(data):
    values, pos = [], 0

    def value(pos):
        m = data[pos]
        if m == 0:
            return struct.unpack(">d", data[pos + 1:pos + 9])[0], pos + 9
        if m == 1:
            return data[pos + 1] != 0, pos + 2
        if m == 2:
            n = int.from_bytes(data[pos + 1:pos + 3], "big")
            return data[pos + 3:pos + 3 + n].decode(errors="replace"), pos + 3 + n
        if m in (3, 8):
            pos += 1 if m == 3 else 5
            obj = {}
            while data[pos:pos + 3] != b"\x00\x00\x09":
                n = int.from_bytes(data[pos:pos + 2], "big")
                key = data[pos + 2:pos + 2 + n].decode()
                obj[key], pos = value(pos + 2 + n)
            return obj, pos + 3
        if m in (5, 6):
            return None, pos + 1
        raise ValueError("marker %d" % m)

    while pos < len(data):
        v, pos = value(pos)
        values.append(v)
    return values


def reject(conn, description):
    payload = amf_string("_error") + amf_number(1) + b"\x05" + amf_object(
        [("level", "error"), ("code", "NetConnection.Connect.Rejected"), ("description", description)])
    conn.send(3, 20, 0, payload)


def check(query, app):
    # Base64 responses travel unescaped: a '+' stays a '+'.
    q = {}
    for part in query.split("&"):
        key, _, value = part.partition("=")
        q.setdefault(urllib.parse.unquote(key), urllib.parse.unquote(value))
    scheme = "llnw" if MODE == "llnw" else "adobe"
    if q.get("authmod") != scheme:
        return "scheme", "[ code=403 need auth; authmod=%s ]" % scheme
    if q.get("user") != USER:
        return "nosuchuser", "[ AccessManager.Reject ] : [ authmod=%s ] : ?reason=nosuchuser" % scheme
    if "response" not in q:
        if scheme == "llnw":
            extra = "&nonce=" + NONCE
        else:
            extra = "&salt=" + SALT + "&challenge=" + CHALLENGE + ("&opaque=" + OPAQUE if MODE == "adobe-opaque" else "")
        return "challenge", "[ AccessManager.Reject ] : [ authmod=%s ] : ?reason=needauth&user=%s%s" % (
            scheme, USER, extra)
    if scheme == "llnw":
        ha1 = md5hex(USER + ":live:" + PASSWORD)
        ha2 = md5hex("publish:/" + app + "/_definst_")
        want = md5hex(":".join([ha1, NONCE, q.get("nc", ""), q.get("cnonce", ""), "auth", ha2]))
    else:
        hash1 = md5b64(USER + SALT + PASSWORD)
        mix = OPAQUE if MODE == "adobe-opaque" else CHALLENGE
        if MODE == "adobe-opaque" and q.get("opaque") != OPAQUE:
            return "bad", "[ AccessManager.Reject ] : [ authmod=adobe ] : ?reason=authfailed"
        want = md5b64(hash1 + mix + q.get("challenge", ""))
    if q["response"] != want:
        return "bad", "[ AccessManager.Reject ] : [ authmod=%s ] : ?reason=authfailed" % scheme
    return "ok", None


def serve(conn):
    c0c1 = conn.read(1537)
    conn.sock.sendall(b"\x03" + bytes(8) + bytes(1528) + c0c1[1:])
    conn.read(1536)
    while True:
        csid, mtype, sid, data = conn.message()
        if mtype != 20:
            continue
        values = amf_decode(data)
        name = values[0]
        if name == "connect":
            app_field = values[2].get("app", "")
            app, _, query = app_field.partition("?")
            outcome, description = check(query, app)
            if outcome != "ok":
                note("REJECT " + outcome)
                reject(conn, description)
                return
            note("PASS")
            conn.send(3, 20, 0, amf_string("_result") + amf_number(1) + b"\x05" + amf_object(
                [("level", "status"), ("code", "NetConnection.Connect.Success")]))
        elif name == "createStream":
            conn.send(3, 20, 0, amf_string("_result") + amf_number(values[1]) + b"\x05" + amf_number(1))
        elif name == "publish":
            conn.send(5, 20, 1, amf_string("onStatus") + amf_number(0) + b"\x05" + amf_object(
                [("level", "status"), ("code", "NetStream.Publish.Start")]))
            note("PUBLISHING")
        elif name == "FCUnpublish" or name == "FCunpublish":
            conn.send(5, 20, 1, amf_string("onStatus") + amf_number(0) + b"\x05" + amf_object(
                [("level", "status"), ("code", "NetStream.Unpublish.Success")]))
        elif name == "deleteStream":
            return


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
            pass
        finally:
            sock.close()


main()
