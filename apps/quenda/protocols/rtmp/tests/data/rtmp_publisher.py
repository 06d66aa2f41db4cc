"""Taking one publisher, for the scripted RTMP servers that then misbehave
in their own way: the handshake, then connect, createStream and publish
answered."""

import struct

from rtmp_server_common import amf_number, amf_status, amf_string, note


def command_name_and_id(data):
    # Commands start with their name (string) and transaction id (number).
    n = int.from_bytes(data[1:3], "big")
    name = data[3:3 + n].decode(errors="replace")
    tid = struct.unpack(">d", data[4 + n:12 + n])[0] if len(data) >= 12 + n and data[3 + n] == 0 else 0
    return name, tid


def accept_publisher(conn, result, before_start=None):
    """Answers the commands up to publish, whose NetStream.Publish.Start goes
    after before_start() (when given); then notes PUBLISHING in result.
    conn.received counts from the end of the handshake, as acknowledgements do."""
    conn.handshake()
    conn.received = len(conn.buf)
    while True:
        _, mtype, _, data = conn.message()
        if mtype != 20 or not data or data[0] != 2:
            continue
        name, tid = command_name_and_id(data)
        if name == "connect":
            conn.send(3, 20, 0, amf_string("_result") + amf_number(tid) + b"\x05" +
                      amf_status("NetConnection.Connect.Success"))
        elif name == "createStream":
            conn.send(3, 20, 0, amf_string("_result") + amf_number(tid) + b"\x05" + amf_number(1))
        elif name == "publish":
            if before_start is not None:
                before_start()
            conn.send(5, 20, 1, amf_string("onStatus") + amf_number(0) + b"\x05" +
                      amf_status("NetStream.Publish.Start"))
            note(result, "PUBLISHING")
            return
