"""A scripted conference server for the gateway's H2L tests.

Reads one JSON command per line on standard input and answers each with one
JSON line. Connections use ssl with a client certificate; messages are built
and read with the independent H2L codec. One thread: every wait keeps
reading all connections, so health checks are answered while the test waits.

argv[1]: the directory of h2l_codec.py.
"""
import json
import select
import socket
import ssl
import struct
import sys
import time

sys.path.insert(0, sys.argv[1])
import h2l_codec  # noqa: E402


class Conn:
    def __init__(self, sock):
        self.sock = sock
        self.raw = bytearray()      # every byte received, for the first-bytes check
        self.buf = bytearray()      # bytes not yet cut into messages
        self.inbox = []             # (type, value bytes)
        self.eof = False
        self.reading = True
        self.autopong = False
        self.skew = 0
        self.pong_delay = 0.0


conns = {}


def to_bytes(value):
    if isinstance(value, str):
        return value.encode()
    if isinstance(value, dict) and "hex" in value:
        return bytes.fromhex(value["hex"])
    if isinstance(value, dict) and "pem_file" in value:
        with open(value["pem_file"]) as f:
            return ssl.PEM_cert_to_DER_cert(f.read())
    if isinstance(value, dict):
        return {k: to_bytes(v) for k, v in value.items()}
    if isinstance(value, list):
        return [to_bytes(v) for v in value]
    return value


def to_json(value):
    if isinstance(value, (bytes, bytearray)):
        return bytes(value).decode("latin-1")
    if isinstance(value, dict):
        return {k: to_json(v) for k, v in value.items()}
    if isinstance(value, list):
        return [to_json(v) for v in value]
    return value


def send_all(conn, data):
    conn.sock.settimeout(20)
    try:
        conn.sock.sendall(data)
    finally:
        conn.sock.setblocking(False)


def answer_ping(conn, value):
    fields = h2l_codec.SPECS[2].decode(value)
    if conn.pong_delay:
        time.sleep(conn.pong_delay)
    if conn.skew:
        # Far from a second boundary, so the gateway reads the same second.
        frac = time.time() % 1
        if frac > 0.5:
            time.sleep(1.02 - frac)
    fields["localWallClock"] = int(time.time()) + conn.skew
    send_all(conn, h2l_codec.root(3, h2l_codec.SPECS[3].encode(fields)))


def drain(conn):
    while True:
        try:
            chunk = conn.sock.recv(65536)
        except (ssl.SSLWantReadError, BlockingIOError):
            return
        except (ssl.SSLError, OSError):
            conn.eof = True
            return
        if not chunk:
            conn.eof = True
            return
        conn.raw += chunk
        conn.buf += chunk
        while len(conn.buf) >= 4:
            type_, length = struct.unpack_from(">HH", conn.buf, 0)
            if len(conn.buf) < 4 + length:
                break
            value = bytes(conn.buf[4:4 + length])
            del conn.buf[:4 + length]
            if type_ == 2 and conn.autopong:
                answer_ping(conn, value)
            conn.inbox.append((type_, value))


def pump(timeout):
    live = [c for c in conns.values() if c.reading and not c.eof]
    # Decrypted bytes may already wait inside the TLS layer.
    pending = [c for c in live if c.sock.pending()]
    if not pending:
        ready, _, _ = select.select([c.sock for c in live] or [], [], [], timeout) if live else ([], [], [])
        if not live:
            time.sleep(timeout)
        pending = [c for c in live if c.sock in ready]
    for c in pending:
        drain(c)


def wait_until(predicate, timeout):
    end = time.time() + timeout
    while not predicate():
        if time.time() > end:
            return False
        pump(0.02)
    return True


def command(cmd):
    name = cmd["cmd"]
    if name == "connect":
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
        context.check_hostname = False
        context.load_verify_locations(cmd["ca"])
        context.minimum_version = ssl.TLSVersion.TLSv1_2
        context.maximum_version = ssl.TLSVersion.TLSv1_2
        if cmd.get("cert"):
            context.load_cert_chain(cmd["cert"], cmd["key"])
        plain = socket.create_connection(("127.0.0.1", cmd["port"]), timeout=20)
        try:
            sock = context.wrap_socket(plain)
            sock.setblocking(False)
        except (ssl.SSLError, OSError) as e:
            plain.close()
            return {"ok": False, "error": str(e)}
        conn = Conn(sock)
        conn.reading = cmd.get("read", True)
        conns[cmd["id"]] = conn
        # A TLS 1.2 server that refuses the client certificate says so at once.
        wait_until(lambda: conn.eof or conn.raw, 0.2)
        return {"ok": not conn.eof}
    conn = conns[cmd["id"]]
    if name == "send":
        type_ = cmd["type"]
        fields = h2l_codec.SPECS[type_].default()
        fields.update(to_bytes(cmd.get("fields", {})))
        try:
            send_all(conn, h2l_codec.root(type_, h2l_codec.SPECS[type_].encode(fields)))
        except OSError as e:
            return {"ok": False, "error": str(e)}
        return {"ok": True}
    if name == "raw":
        send_all(conn, bytes.fromhex(cmd["hex"]))
        return {"ok": True}
    if name == "bytes":
        n = cmd["n"]
        got = wait_until(lambda: len(conn.raw) >= n, cmd.get("timeout", 20))
        return {"ok": got, "hex": bytes(conn.raw[:n]).hex()}
    if name == "expect":
        skip = set(cmd.get("skip", [2]))

        def ready():
            conn.inbox[:] = [m for m in conn.inbox if m[0] not in skip]
            return bool(conn.inbox) or conn.eof
        if not wait_until(ready, cmd.get("timeout", 20)) or not conn.inbox:
            return {"ok": False, "eof": conn.eof}
        type_, value = conn.inbox.pop(0)
        spec = h2l_codec.SPECS.get(type_)
        return {"ok": True, "type": type_, "fields": to_json(spec.decode(value)) if spec else {}}
    if name == "count":
        # Messages of a type received so far, after reading for a while.
        wait_until(lambda: False, cmd.get("wait", 0))
        return {"ok": True, "count": sum(1 for m in conn.inbox if m[0] == cmd["type"])}
    if name == "eof":
        return {"ok": wait_until(lambda: conn.eof, cmd.get("timeout", 20))}
    if name == "autopong":
        conn.autopong = True
        conn.skew = cmd.get("skew", 0)
        conn.pong_delay = cmd.get("delay", 0.0)
        return {"ok": True}
    if name == "read":
        conn.reading = cmd.get("on", True)
        return {"ok": True}
    if name == "close":
        conn.sock.close()
        del conns[cmd["id"]]
        return {"ok": True}
    return {"ok": False, "error": "unknown command " + name}


def main():
    stdin = sys.stdin.buffer
    line = b""
    while True:
        ready, _, _ = select.select([stdin], [], [], 0.02)
        if not ready:
            pump(0.02)
            continue
        line = stdin.readline()
        if not line:
            return
        reply = command(json.loads(line))
        sys.stdout.write(json.dumps(reply) + "\n")
        sys.stdout.flush()


if __name__ == "__main__":
    main()
