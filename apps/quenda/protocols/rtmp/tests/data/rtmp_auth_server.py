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
import struct
import sys
import urllib.parse

from rtmp_server_common import amf_number, amf_object, amf_status, amf_string, note, serve_forever

PORT, MODE, USER, PASSWORD, RESULT = int(sys.argv[1]), sys.argv[2], sys.argv[3], sys.argv[4], sys.argv[5]
SALT, CHALLENGE, OPAQUE, NONCE = "s4lt", "ch4llenge", "0paque", "n0nce"


def md5b64(text):
    return base64.b64encode(hashlib.md5(text.encode()).digest()).decode()


def md5hex(text):
    return hashlib.md5(text.encode()).hexdigest()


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
    conn.handshake()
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
                note(RESULT, "REJECT " + outcome)
                reject(conn, description)
                return
            note(RESULT, "PASS")
            conn.send(3, 20, 0, amf_string("_result") + amf_number(1) + b"\x05" + amf_status(
                "NetConnection.Connect.Success"))
        elif name == "createStream":
            conn.send(3, 20, 0, amf_string("_result") + amf_number(values[1]) + b"\x05" + amf_number(1))
        elif name == "publish":
            conn.send(5, 20, 1, amf_string("onStatus") + amf_number(0) + b"\x05" + amf_status(
                "NetStream.Publish.Start"))
            note(RESULT, "PUBLISHING")
        elif name == "FCUnpublish" or name == "FCunpublish":
            conn.send(5, 20, 1, amf_string("onStatus") + amf_number(0) + b"\x05" + amf_status(
                "NetStream.Unpublish.Success"))
        elif name == "deleteStream":
            return


serve_forever(PORT, serve)
