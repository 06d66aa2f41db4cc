#!/usr/bin/python3
"""A FastCGI client built from struct, for records web servers do not send.

Usage: fcgi_struct_client.py PORT SCENARIO. Prints one JSON object: every
record received as [type, id, content length], and the STDOUT bytes of each
request id in hexadecimal.
"""
import json
import socket
import struct
import sys


def record(rtype, rid, content=b"", padding=0):
    return struct.pack(">BBHHBB", 1, rtype, rid, len(content), padding, 0) + content + b"\xee" * padding


def length(n):
    return bytes([n]) if n < 128 else struct.pack(">I", n | 0x80000000)


def pairs(items):
    return b"".join(length(len(k)) + length(len(v)) + k + v for k, v in items)


def begin(rid, role=1, flags=1):
    return record(1, rid, struct.pack(">HB5x", role, flags))


def params(rid, uri, method=b"POST", extra=()):
    return record(4, rid, pairs([(b"REQUEST_METHOD", method), (b"REQUEST_URI", uri)] + list(extra)))


def read_exact(sock, n):
    data = b""
    while len(data) < n:
        chunk = sock.recv(n - len(data))
        if not chunk:
            raise EOFError("closed after %d of %d bytes" % (len(data), n))
        data += chunk
    return data


def collect(sock, ids):
    """Reads records until every id in ids has its END_REQUEST."""
    records, out, open_ids = [], {}, set(ids)
    while open_ids:
        rtype, rid, clen, plen = struct.unpack(">xBHHBx", read_exact(sock, 8))
        content = read_exact(sock, clen + plen)[:clen]
        records.append([rtype, rid, clen])
        if rtype == 6:
            out.setdefault(str(rid), b"")
            out[str(rid)] += content
        elif rtype == 3:
            open_ids.discard(rid)
    return records, out


def interleaved():
    return (begin(1) + begin(2)
            + params(2, b"/api/echo/two", b"PUT") + params(1, b"/api/echo/one")
            + record(5, 1, b"first-") + record(5, 2, b"second") + record(5, 1, b"body")
            + record(4, 1) + record(4, 2) + record(5, 2) + record(5, 1)), [1, 2]


def ignored():
    cut = pairs([(b"HTTP_B", b"kept")]) + bytes([5, 100]) + b"HTTP_Cxyz"
    return (begin(3, role=2) + params(3, b"/api/echo/role2") + record(5, 3)
            + record(9, 0, pairs([(b"FCGI_MAX_CONNS", b""), (b"FCGI_MPXS_CONNS", b"")]))
            + record(2, 9) + record(42, 1, b"unknown", 3)
            + begin(1)
            + params(1, b"/api/echo/x", extra=[(b"HTTP_X_LONG", b"L" * 256)])
            + record(4, 1, cut, 5) + record(4, 1)
            + record(5, 1, b"padded", 7) + record(5, 1)), [1]


def queued():
    return begin(1) + params(1, b"/api/park", b"GET") + record(4, 1) + record(5, 1) + \
        begin(2) + params(2, b"/api/release/3000000", b"GET") + record(4, 2) + record(5, 2), [1, 2]


def main():
    port, scenario = int(sys.argv[1]), sys.argv[2]
    data, ids = {"interleaved": interleaved, "ignored": ignored, "queued": queued}[scenario]()
    sock = socket.create_connection(("127.0.0.1", port))
    sock.settimeout(20)
    sock.sendall(data)
    records, out = collect(sock, ids)
    print(json.dumps({"records": records, "stdout": {k: v.hex() for k, v in out.items()}}))


main()
