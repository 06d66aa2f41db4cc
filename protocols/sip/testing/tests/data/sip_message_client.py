#!/usr/bin/python3
# Sends each message file over its own TCP or TLS connection and prints, per
# file, the start line and header lines of the first answer ("NONE" when none
# comes within the wait), with "|" between lines.
#   sip_message_client.py tcp|tls PORT WAIT_SECONDS FILE...
# With "call" before the files: each file is an INVITE placed as a whole call
# (final answer, ACK, BYE); prints the final statuses of the INVITE and BYE.
# With "final" before the files: as the default, but the first final answer
# (status 200 or more) is printed, provisional ones are passed over.
import socket
import ssl
import sys
import time


def connect(kind, port):
    sock = socket.create_connection(("127.0.0.1", port), timeout=10)
    if kind == "tls":
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
        context.check_hostname = False
        context.verify_mode = ssl.CERT_NONE
        sock = context.wrap_socket(sock)
    return sock


def first_answer(sock, wait):
    data = b""
    end = time.monotonic() + wait
    while b"\r\n\r\n" not in data:
        left = end - time.monotonic()
        if left <= 0:
            return None
        sock.settimeout(left)
        try:
            chunk = sock.recv(65536)
        except (socket.timeout, ssl.SSLError, OSError):
            return None
        if not chunk:
            return None
        data += chunk
    head = data.split(b"\r\n\r\n", 1)[0]
    return head.decode("utf-8", "replace").replace("\r\n", "|")


def first_final_answer(sock, wait):
    data = b""
    end = time.monotonic() + wait
    while True:
        while b"\r\n\r\n" in data:
            head, data = data.split(b"\r\n\r\n", 1)
            text = head.decode("utf-8", "replace")
            lines = text.split("\r\n")
            length = 0
            for line in lines:
                name, _, value = line.partition(":")
                if name.strip().lower() in ("content-length", "l"):
                    length = int(value.strip())
            parts = lines[0].split(" ")
            if len(parts) > 1 and parts[1].isdigit() and int(parts[1]) >= 200:
                return text.replace("\r\n", "|")
            # A provisional answer carries no body.
            data = data[length:]
        left = end - time.monotonic()
        if left <= 0:
            return None
        sock.settimeout(left)
        try:
            chunk = sock.recv(65536)
        except (socket.timeout, ssl.SSLError, OSError):
            return None
        if not chunk:
            return None
        data += chunk


def answers(sock, wait):
    # Yields each answer's head as a list of lines.
    data = b""
    end = time.monotonic() + wait
    while True:
        while b"\r\n\r\n" in data:
            head, data = data.split(b"\r\n\r\n", 1)
            lines = head.decode("utf-8", "replace").split("\r\n")
            length = 0
            for line in lines:
                name, _, value = line.partition(":")
                if name.strip().lower() in ("content-length", "l"):
                    length = int(value.strip())
            while len(data) < length:
                data += sock.recv(65536)
            data = data[length:]
            yield lines
        left = end - time.monotonic()
        if left <= 0:
            return
        sock.settimeout(left)
        chunk = sock.recv(65536)
        if not chunk:
            return
        data += chunk


def final_answer(stream):
    for lines in stream:
        code = int(lines[0].split(" ")[1])
        if code >= 200:
            return code, lines
    return 0, []


def header(lines, name):
    for line in lines:
        key, _, value = line.partition(":")
        if key.strip().lower() == name:
            return value.strip()
    return ""


def call(kind, port, wait, path):
    with open(path, "rb") as f:
        invite = f.read().decode()
    sock = connect(kind, port)
    sock.sendall(invite.encode())
    stream = answers(sock, wait)
    code, lines = final_answer(stream)
    if code != 200:
        return "%d -" % code
    head = invite.split("\r\n\r\n", 1)[0].split("\r\n")
    keep = [l for l in head[1:] if l.split(":")[0].lower() in ("via", "from", "call-id", "max-forwards")]
    uri = head[0].split(" ")[1]
    to = "To: " + header(lines, "to")
    cseq = int(header(head, "cseq").split(" ")[0])
    ack = "\r\n".join(["ACK %s SIP/2.0" % uri] + keep + [to, "CSeq: %d ACK" % cseq, "Content-Length: 0", "", ""])
    sock.sendall(ack.encode())
    keep = [l.replace("branch=", "branch=bye") if l.lower().startswith("via") else l for l in keep]
    bye = "\r\n".join(["BYE %s SIP/2.0" % uri] + keep + [to, "CSeq: %d BYE" % (cseq + 1), "Content-Length: 0", "", ""])
    sock.sendall(bye.encode())
    bye_code, _ = final_answer(stream)
    sock.close()
    return "%d %d" % (code, bye_code)


def main():
    kind, port, wait = sys.argv[1], int(sys.argv[2]), float(sys.argv[3])
    if sys.argv[4] == "call":
        for path in sys.argv[5:]:
            print(path.rsplit("/", 1)[-1] + "\t" + call(kind, port, wait, path), flush=True)
        return
    final = sys.argv[4] == "final"
    for path in sys.argv[5 if final else 4:]:
        with open(path, "rb") as f:
            message = f.read()
        sock = connect(kind, port)
        sock.sendall(message)
        answer = first_final_answer(sock, wait) if final else first_answer(sock, wait)
        print(path.rsplit("/", 1)[-1] + "\t" + (answer if answer is not None else "NONE"), flush=True)
        sock.close()


main()
