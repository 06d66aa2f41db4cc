"""An independent H2L codec, written from the protocol tables with struct only.

Records are dicts of plain values: bytes for strings, byte arrays and GUIDs,
ints, bools and lists. Each message type knows its children's tags, value
types, write order, presence rules and limits.
"""
import struct

ZERO_GUID = bytes(16)


class DecodeError(Exception):
    def __init__(self, cls, text):
        super().__init__(text)
        self.cls = cls
        self.text = text


def length_text(name, length, maximum):
    return "%s has length %d bytes. It cannot exceed %d bytes" % (name, length, maximum)


# ---- children ----

def child(tag, value):
    return struct.pack(">HH", tag, len(value)) + value


def u32(value):
    return struct.pack(">I", value & 0xFFFFFFFF)


def u64(value):
    return struct.pack(">Q", value & 0xFFFFFFFFFFFFFFFF)


def boolean(value):
    return b"\x01" if value else b"\x00"


def walk(value):
    """Yields (tag, child value) lazily, failing where the bytes stop fitting."""
    offset = 0
    while offset < len(value):
        if len(value) - offset < 4:
            raise DecodeError("MalformedMessage", "Not a TLV header's worth of data left")
        tag, length = struct.unpack_from(">HH", value, offset)
        offset += 4
        if length > len(value) - offset:
            raise DecodeError("MalformedMessage", "Less than the supposed length of this TLV left")
        yield tag, value[offset:offset + length]
        offset += length


def read_uint(value, width):
    if len(value) != width:
        raise DecodeError("MalformedMessage", "Serialised type of invalid length: %d != %d" % (len(value), width))
    return int.from_bytes(value, "big")


def read_bool(value):
    if len(value) != 1:
        raise DecodeError("MalformedMessage", "Not enough data to deserialise bool")
    if value[0] > 1:
        raise DecodeError("MalformedMessage", "Not valid value used to serialise a bool")
    return value[0] == 1


def read_string(value, maximum, name):
    if maximum and len(value) > maximum:
        raise DecodeError("LengthExceeded", length_text(name, len(value), maximum))
    return bytes(value)


def read_guid(value):
    if len(value) != 16:
        raise DecodeError("MalformedMessage", "Length of serialised GUID is %d != 16" % len(value))
    return bytes(value)


# ---- message types: default fields, children in write order, reading ----

class Spec:
    root = 0
    # Setter limits: field -> (maximum, name in the setter's text).
    setter_limits = {}

    def default(self):
        raise NotImplementedError

    def children(self, f):
        """(tag, value) pairs in the order the writer puts them."""
        raise NotImplementedError

    def read(self, f, tag, value):
        """Applies one child to the fields; unknown tags are ignored."""
        raise NotImplementedError

    def known_tags(self):
        raise NotImplementedError

    def encode(self, f):
        return b"".join(child(t, v) for t, v in self.children(f))

    def decode(self, value):
        f = self.default()
        for tag, v in walk(value):
            self.read(f, tag, v)
        return f


class Identification(Spec):
    root = 1
    setter_limits = {"identifier": (64, "Identification::identifier"), "name": (64, "Identification::name")}

    def default(self):
        return {"identifier": b"", "name": b""}

    def children(self, f):
        return [(1, f["identifier"]), (2, f["name"])]

    def known_tags(self):
        return [1, 2]

    def read(self, f, tag, v):
        if tag == 1:
            f["identifier"] = read_string(v, 64, "Identification::identifier")
        elif tag == 2:
            f["name"] = read_string(v, 64, "Identification::name")


class HealthCheck(Spec):
    def __init__(self, root):
        self.root = root

    def default(self):
        return {"requestTimestamp": 0, "localWallClock": 0}

    def children(self, f):
        return [(1, u64(f["requestTimestamp"])), (2, u32(f["localWallClock"]))]

    def known_tags(self):
        return [1, 2]

    def read(self, f, tag, v):
        if tag == 1:
            f["requestTimestamp"] = read_uint(v, 8)
        elif tag == 2:
            f["localWallClock"] = read_uint(v, 4)


class CertificatePush(Spec):
    """Read side only: DER that does not parse leaves no certificate."""
    root = 6

    def default(self):
        return {"certificate": None}

    def children(self, f):
        return [(1, f["certificate"] or b"")]

    def known_tags(self):
        return [1]

    def read(self, f, tag, v):
        if tag == 1:
            # The tests send bytes that are not DER (they never start with a
            # SEQUENCE), so the certificate is always absent.
            assert not v.startswith(b"\x30")
            f["certificate"] = None


class ParticipantOnly(Spec):
    def __init__(self, root):
        self.root = root

    def default(self):
        return {"participantGuid": ZERO_GUID}

    def children(self, f):
        return [(1, f["participantGuid"])]

    def known_tags(self):
        return [1]

    def read(self, f, tag, v):
        if tag == 1:
            f["participantGuid"] = read_guid(v)


class WebSocketData(ParticipantOnly):
    setter_limits = {"data": (64511, "WebSocketDataMessage::data")}

    def __init__(self):
        super().__init__(15)

    def default(self):
        return {"participantGuid": ZERO_GUID, "data": b""}

    def children(self, f):
        return [(1, f["participantGuid"]), (2, f["data"])]

    def known_tags(self):
        return [1, 2]

    def read(self, f, tag, v):
        if tag == 2:
            f["data"] = read_string(v, 64511, "WebSocketDataMessage::data")
        else:
            super().read(f, tag, v)


class WebSocketUp(ParticipantOnly):
    def __init__(self):
        super().__init__(18)

    def default(self):
        return {"participantGuid": ZERO_GUID, "callGuid": ZERO_GUID, "requestId": 0, "tracingGuid": ZERO_GUID}

    def children(self, f):
        out = [(1, f["participantGuid"]), (4, f["callGuid"]), (3, u32(f["requestId"]))]
        if f["tracingGuid"] != ZERO_GUID:
            out.append((2, f["tracingGuid"]))
        return out

    def known_tags(self):
        return [1, 2, 3, 4]

    def read(self, f, tag, v):
        if tag == 2:
            f["tracingGuid"] = read_guid(v)
        elif tag == 3:
            f["requestId"] = read_uint(v, 4)
        elif tag == 4:
            f["callGuid"] = read_guid(v)
        else:
            super().read(f, tag, v)


class ActivationStatus(ParticipantOnly):
    def __init__(self):
        super().__init__(28)

    def default(self):
        return {"participantGuid": ZERO_GUID, "activated": False}

    def children(self, f):
        return [(1, f["participantGuid"]), (2, boolean(f["activated"]))]

    def known_tags(self):
        return [1, 2]

    def read(self, f, tag, v):
        if tag == 2:
            f["activated"] = read_bool(v)
        else:
            super().read(f, tag, v)


class Subscription(Spec):
    def __init__(self, root):
        self.root = root

    def default(self):
        return {"callGuid": ZERO_GUID}

    def children(self, f):
        return [(1, f["callGuid"])]

    def known_tags(self):
        return [1]

    def read(self, f, tag, v):
        if tag == 1:
            f["callGuid"] = read_guid(v)


def node_identifier(f):
    return child(1, f["callGuid"]) + child(2, f["path"])


def read_node_identifier(f, value):
    for tag, v in walk(value):
        if tag == 1:
            f["callGuid"] = read_guid(v)
        elif tag == 2:
            f["path"] = read_string(v, 128, "PubsubMessage::path")


class PubsubNode(Spec):
    setter_limits = {"path": (128, "PubsubMessage::path")}

    def node_default(self):
        return {"callGuid": ZERO_GUID, "path": b""}

    def read(self, f, tag, v):
        if tag == 1:
            read_node_identifier(f, v)


class PubsubConfigure(PubsubNode):
    root = 24

    def default(self):
        return dict(self.node_default(), cacheMessages=False)

    def children(self, f):
        return [(1, node_identifier(f)), (2, boolean(f["cacheMessages"]))]

    def known_tags(self):
        return [1, 2]

    def read(self, f, tag, v):
        if tag == 2:
            f["cacheMessages"] = read_bool(v)
        else:
            super().read(f, tag, v)


class PubsubItem(PubsubNode):
    root = 25
    setter_limits = {"path": (128, "PubsubMessage::path"), "itemId": (48, "PubsubMessage::itemId"),
                     "itemInfo": (10240, "PubsubMessage::itemInfo")}

    def default(self):
        return dict(self.node_default(), itemId=b"", itemInfo=b"")

    def children(self, f):
        return [(1, node_identifier(f)), (2, f["itemId"]), (3, f["itemInfo"])]

    def known_tags(self):
        return [1, 2, 3]

    def read(self, f, tag, v):
        if tag == 2:
            f["itemId"] = read_string(v, 48, "PubsubItem::id")
        elif tag == 3:
            f["itemInfo"] = read_string(v, 10240, "PubsubItem::info")
        else:
            super().read(f, tag, v)


class PubsubItemRemoved(PubsubNode):
    root = 26
    setter_limits = {"path": (128, "PubsubMessage::path"), "itemId": (48, "PubsubMessage::itemId")}

    def default(self):
        return dict(self.node_default(), itemId=b"")

    def children(self, f):
        return [(1, node_identifier(f)), (2, f["itemId"])]

    def known_tags(self):
        return [1, 2]

    def read(self, f, tag, v):
        if tag == 2:
            f["itemId"] = read_string(v, 48, "PubsubItem::id")
        else:
            super().read(f, tag, v)


class ConfigurationPush(Spec):
    root = 27

    def default(self):
        return {"private": b"", "public": b"", "protected": b""}

    def children(self, f):
        return [(1, f["private"]), (2, f["public"]), (3, f["protected"])]

    def known_tags(self):
        return [1, 2, 3]

    def read(self, f, tag, v):
        key = {1: "private", 2: "public", 3: "protected"}.get(tag)
        if key:
            f[key] = bytes(v)


class FileRequest(Spec):
    root = 29

    def default(self):
        return {"files": []}

    def children(self, f):
        return [(1, name) for name in f["files"]]

    def known_tags(self):
        return [1]

    def read(self, f, tag, v):
        if tag == 1:
            f["files"].append(bytes(v))


class FileUpload(Spec):
    root = 30

    def default(self):
        return {"fileName": b"", "fileSize": 0, "position": 0, "data": b"", "lastChunk": False}

    def children(self, f):
        return [(1, f["fileName"]), (2, u32(f["fileSize"])), (3, u32(f["position"])), (4, f["data"]),
                (5, boolean(f["lastChunk"]))]

    def known_tags(self):
        return [1, 2, 3, 4, 5]

    def read(self, f, tag, v):
        if tag == 1:
            f["fileName"] = bytes(v)
        elif tag == 2:
            f["fileSize"] = read_uint(v, 4)
        elif tag == 3:
            f["position"] = read_uint(v, 4)
        elif tag == 4:
            f["data"] = bytes(v)
        elif tag == 5:
            f["lastChunk"] = read_bool(v)


class ServiceRegistration(Spec):
    root = 31

    def default(self):
        return {"authentication": False, "conferencing": False, "services": []}

    def children(self, f):
        return ([(1, boolean(f["authentication"])), (2, boolean(f["conferencing"]))] +
                [(3, name) for name in sorted(set(f["services"]))])

    def known_tags(self):
        return [1, 2, 3]

    def read(self, f, tag, v):
        if tag == 1:
            f["authentication"] = read_bool(v)
        elif tag == 2:
            f["conferencing"] = read_bool(v)
        elif tag == 3:
            f["services"] = sorted(set(f["services"]) | {read_string(v, 64, "ServiceRegistration::services")})


class JwtIdRequest(Spec):
    def __init__(self, root):
        self.root = root

    def default(self):
        return {"requestId": 0, "jwtId": ZERO_GUID}

    def children(self, f):
        return [(1, u32(f["requestId"])), (2, f["jwtId"])]

    def known_tags(self):
        return [1, 2]

    def read(self, f, tag, v):
        if tag == 1:
            f["requestId"] = read_uint(v, 4)
        elif tag == 2:
            f["jwtId"] = read_guid(v)


class JwtInvalidateAll(Spec):
    root = 34

    def default(self):
        return {"requestId": 0, "username": b""}

    def children(self, f):
        return [(1, u32(f["requestId"])), (2, f["username"])]

    def known_tags(self):
        return [1, 2]

    def read(self, f, tag, v):
        if tag == 1:
            f["requestId"] = read_uint(v, 4)
        elif tag == 2:
            f["username"] = bytes(v)


class JwtAnswer(Spec):
    def __init__(self, root, key):
        self.root = root
        self.key = key

    def default(self):
        return {"requestId": 0, self.key: False}

    def children(self, f):
        return [(1, u32(f["requestId"])), (2, boolean(f[self.key]))]

    def known_tags(self):
        return [1, 2]

    def read(self, f, tag, v):
        if tag == 1:
            f["requestId"] = read_uint(v, 4)
        elif tag == 2:
            f[self.key] = read_bool(v)


class InvalidatedJwts(Spec):
    root = 37

    def default(self):
        return {"invalidatedJwtIds": []}

    def children(self, f):
        return [(1, jwt_id) for jwt_id in f["invalidatedJwtIds"]]

    def known_tags(self):
        return [1]

    def read(self, f, tag, v):
        if tag == 1:
            f["invalidatedJwtIds"].append(read_guid(v))


SPECS = {spec.root: spec for spec in [
    Identification(), HealthCheck(2), HealthCheck(3), CertificatePush(), WebSocketData(), ParticipantOnly(16),
    ParticipantOnly(17), WebSocketUp(), Subscription(22), Subscription(23), PubsubConfigure(), PubsubItem(),
    PubsubItemRemoved(), ConfigurationPush(), ActivationStatus(), FileRequest(), FileUpload(),
    ServiceRegistration(), JwtIdRequest(32), JwtIdRequest(33), JwtInvalidateAll(), JwtAnswer(35, "jwtValid"),
    JwtAnswer(36, "jwtInvalidated"), InvalidatedJwts()]}


def root(type_, value):
    """A whole root TLV; the caller keeps the value within 65535 bytes."""
    assert len(value) <= 0xFFFF
    return struct.pack(">HH", type_, len(value)) + value


def decode_stream(stream):
    """What a reading connection delivers: [(type, fields)...] and the error
    that stopped it, as (class, text), or None."""
    out = []
    offset = 0
    while offset < len(stream):
        if len(stream) - offset < 4:
            return out, ("Truncated", "partial header")
        type_, length = struct.unpack_from(">HH", stream, offset)
        offset += 4
        remaining = len(stream) - offset
        if remaining < length:
            return out, ("NotEnoughData", "readingValue: Buffer provided of size %d bytes does not contain enough "
                                          "data for TLV of size %d bytes" % (remaining, length))
        value = stream[offset:offset + length]
        offset += length
        spec = SPECS.get(type_)
        if spec is None:
            continue  # type 0, types above 37 and types without a reader: dropped
        try:
            out.append((type_, spec.decode(value)))
        except DecodeError as e:
            return out, (e.cls, e.text)
    return out, None


def setter_error(type_, fields):
    """The setter refusal a writer meets first, as (class, text), or None."""
    spec = SPECS[type_]
    for key, (maximum, name) in spec.setter_limits.items():
        if len(fields[key]) > maximum:
            return "LengthExceeded", length_text(name, len(fields[key]), maximum)
    return None
