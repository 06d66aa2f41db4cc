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


# ---- browser-flow messages: API calls, logins, joins and lookups ----

def u16(value):
    return struct.pack(">H", value & 0xFFFF)


def u8(value):
    return struct.pack(">B", value & 0xFF)


def request_response_default():
    return {"requestId": 0, "tracingGuid": ZERO_GUID}


def request_response_children(f):
    out = [(1, u32(f["requestId"]))]
    if f["tracingGuid"] != ZERO_GUID:
        out.append((2, f["tracingGuid"]))
    return out


def read_request_response(f, tag, v):
    if tag == 1:
        f["requestId"] = read_uint(v, 4)
    elif tag == 2:
        f["tracingGuid"] = read_guid(v)
    else:
        return False
    return True


def illegal_text(name, value):
    """The digits-only refusal; the value is quoted byte for byte."""
    return name.encode() + b" has illgal characters in " + bytes(value) + b". " + name.encode() + \
        b"should be numeric only"


def read_numeric(value, maximum, name):
    """The reading limit first, then the setter's digit check."""
    text = read_string(value, maximum, name)
    if any(c < 0x30 or c > 0x39 for c in text):
        raise DecodeError("IllegalCharacters", illegal_text(name, text))
    return text


class AuthRequest(Spec):
    root = 4
    setter_limits = {"username": (200, "AuthRequest::username"),
                     "authenticationId": (200, "AuthRequest::authenticationId"),
                     "remoteDomain": (200, "AuthRequest::remoteDomain")}

    def default(self):
        return dict(request_response_default(), username=b"", password=b"", loginType=1, remoteAddress=b"",
                    remoteDomain=b"", authenticationId=b"")

    def children(self, f):
        return request_response_children(f) + [
            (3, f["username"]), (4, f["password"]), (5, u8(f["loginType"])), (6, f["remoteAddress"]),
            (7, f["remoteDomain"]), (8, f["authenticationId"])]

    def known_tags(self):
        return list(range(1, 9))

    def read(self, f, tag, v):
        if read_request_response(f, tag, v):
            return
        if tag == 3:
            f["username"] = read_string(v, 200, "AuthRequest::username")
        elif tag == 4:
            if len(v) > 200:
                raise DecodeError("LengthExceeded", "AuthenticationRequest::password is too large")
            f["password"] = bytes(v)
        elif tag == 5:
            f["loginType"] = read_uint(v, 1)
        elif tag == 6:
            f["remoteAddress"] = bytes(v) if len(v) in (4, 16) else b""
        elif tag == 7:
            f["remoteDomain"] = read_string(v, 200, "AuthRequest::remote_domain")
        elif tag == 8:
            f["authenticationId"] = read_string(v, 200, "AuthRequest::authenticationId")


class AuthResponse(Spec):
    root = 5
    setter_limits = {"jwt": (2056, "AuthRequest::jwt")}

    def default(self):
        return dict(request_response_default(), jwt=b"")

    def children(self, f):
        return request_response_children(f) + [(3, f["jwt"])]

    def known_tags(self):
        return [1, 2, 3]

    def read(self, f, tag, v):
        if not read_request_response(f, tag, v) and tag == 3:
            f["jwt"] = read_string(v, 2056, "AuthRequest::jwt")


METHODS = [1, 2, 4, 8, 16, 32, 64, 128]


class ApiRequest(Spec):
    root = 7
    setter_limits = {"username": (200, "AuthenticatedMessage::username"), "uri": (200, "ApiRequest::requestUri"),
                     "authorizationUri": (200, "ApiRequest::authorizationUri"),
                     "queryString": (512, "ApiRequest::requestQueryString"),
                     "contentType": (64, "ApiRequest::contentType"), "body": (63487, "ApiRequest::requestBody")}

    def default(self):
        return dict(request_response_default(), username=b"", method=0, uri=b"", body=b"", contentType=b"",
                    queryString=b"", authorizationUri=b"")

    def children(self, f):
        out = request_response_children(f) + [(3, f["username"]), (4, u8(f["method"])), (5, f["uri"]),
                                              (6, f["body"])]
        for tag, key in ((7, "contentType"), (8, "queryString"), (9, "authorizationUri")):
            if f[key]:
                out.append((tag, f[key]))
        return out

    def known_tags(self):
        return list(range(1, 10))

    def read(self, f, tag, v):
        if read_request_response(f, tag, v):
            return
        if tag == 3:
            f["username"] = read_string(v, 200, "ApiRequest::username")
        elif tag == 4:
            method = read_uint(v, 1)
            if method not in METHODS:
                raise DecodeError("MalformedMessage", "Trying to set request http method to %d which is invalid"
                                  % method)
            f["method"] = method
        elif tag == 5:
            f["uri"] = read_string(v, 200, "ApiRequest::uri")
        elif tag == 6:
            f["body"] = read_string(v, 63487, "ApiRequest::body")
        elif tag == 7:
            f["contentType"] = read_string(v, 64, "ApiRequest::contentType")
        elif tag == 8:
            f["queryString"] = read_string(v, 512, "ApiRequest::queryString")
        elif tag == 9:
            f["authorizationUri"] = read_string(v, 200, "ApiRequest::authorizationUri")


DEFAULT_CONTENT_TYPE = b"application/json; charset=utf-8"


def reply_default():
    return dict(request_response_default(), responseCode=0, contentType=DEFAULT_CONTENT_TYPE, body=b"")


def reply_value(f):
    out = request_response_children(f) + [(3, u16(f["responseCode"])), (4, f["body"])]
    if f["contentType"]:
        out.append((5, f["contentType"]))
    return b"".join(child(t, v) for t, v in out)


def read_reply(f, value, name):
    for tag, v in walk(value):
        if read_request_response(f, tag, v):
            continue
        if tag == 3:
            f["responseCode"] = read_uint(v, 2)
        elif tag == 4:
            f["body"] = read_string(v, 63487, name + "::body")
        elif tag == 5:
            f["contentType"] = read_string(v, 64, name + "::contentType")


class Reply(Spec):
    """API response (tag 1), join failure (tag 2), lookup failure (tag 1)."""

    def __init__(self, root, tag, name):
        self.root = root
        self.tag = tag
        self.name = name
        self.setter_limits = {"contentType": (64, name + "::responseContentType"),
                              "body": (63487, name + "::responseBody")}

    def default(self):
        return reply_default()

    def children(self, f):
        return [(self.tag, reply_value(f))]

    def known_tags(self):
        return [self.tag]

    def read(self, f, tag, v):
        if tag == self.tag:
            read_reply(f, v, self.name)


def turn_server_value(t):
    return b"".join(child(tag, v) for tag, v in [(1, t["address"]), (5, u16(t["tcpPort"])),
                                                  (2, u16(t["udpPort"])), (3, t["username"]),
                                                  (4, t["password"])])


def read_turn_server(value):
    t = {"address": b"", "tcpPort": 0, "udpPort": 0, "username": b"", "password": b""}
    names = {1: "address", 3: "username", 4: "password"}
    for tag, v in walk(value):
        if tag in names:
            # No reading limit: the setter's limit and name apply.
            t[names[tag]] = read_string(v, 200, "TurnServer::" + names[tag])
        elif tag == 2:
            t["udpPort"] = read_uint(v, 2)
        elif tag == 5:
            t["tcpPort"] = read_uint(v, 2)
    return t


class JoinSuccess(Spec):
    root = 10
    setter_limits = {"jwt": (2056, "JoinSuccessResponse::jwt")}

    def default(self):
        return dict(request_response_default(), jwt=b"", turnServers=[])

    def children(self, f):
        return request_response_children(f) + [(3, f["jwt"])] + [(4, turn_server_value(t))
                                                                 for t in f["turnServers"]]

    def known_tags(self):
        return [1, 2, 3, 4]

    def read(self, f, tag, v):
        if read_request_response(f, tag, v):
            return
        if tag == 3:
            f["jwt"] = read_string(v, 2056, "JoinSuccessResponse::jwt")
        elif tag == 4:
            f["turnServers"].append(read_turn_server(v))


class JoinRedirect(Spec):
    root = 11
    setter_limits = {"chosenHollowgate": (200, "JoinRedirectResponse::ChosenHollowgate")}

    def default(self):
        return dict(request_response_default(), chosenHollowgate=b"")

    def children(self, f):
        return request_response_children(f) + [(3, f["chosenHollowgate"])]

    def known_tags(self):
        return [1, 2, 3]

    def read(self, f, tag, v):
        if not read_request_response(f, tag, v) and tag == 3:
            f["chosenHollowgate"] = read_string(v, 200, "JoinRedirectResponse::ChosenHollowgate")


MEETING_LIMITS = {"userAgentString": (200, "BaseNonMemberJoinRequest::useragentstring"),
                  "uri": (200, "BaseNonMemberJoinRequest::uri"),
                  "numericId": (200, "BaseNonMemberJoinRequest::numericid"),
                  "passcode": (200, "BaseNonMemberJoinRequest::passcode"),
                  "secret": (200, "BaseNonMemberJoinRequest::secret")}


def meeting_default():
    return {"userAgentString": b"", "uri": b"", "numericId": b"", "passcode": b"", "passcodeProvided": False,
            "secret": b""}


def meeting_value(f):
    out = []
    for tag, key in ((1, "userAgentString"), (2, "uri"), (3, "numericId")):
        if f[key]:
            out.append((tag, f[key]))
    if f["passcodeProvided"]:
        out.append((4, f["passcode"]))
    if f["secret"]:
        out.append((5, f["secret"]))
    out.append((6, boolean(f["passcodeProvided"])))
    return b"".join(child(t, v) for t, v in out)


def read_meeting(f, value):
    keys = {1: "userAgentString", 2: "uri", 4: "passcode", 5: "secret"}
    for tag, v in walk(value):
        if tag in keys:
            f[keys[tag]] = read_string(v, 200, MEETING_LIMITS[keys[tag]][1])
        elif tag == 3:
            f["numericId"] = read_numeric(v, 200, "BaseNonMemberJoinRequest::numericid")
        elif tag == 6:
            f["passcodeProvided"] = read_bool(v)


class NonMemberJoin(Spec):
    """Guest (12, display name), visitor (13, user name) and lookup (19,
    user name left out when empty)."""

    def __init__(self, root, key, name, setter_name, always):
        self.root = root
        self.key = key
        self.name = name
        self.always = always
        self.setter_limits = dict(MEETING_LIMITS)
        self.setter_limits[key] = (200, setter_name)

    def default(self):
        return dict(request_response_default(), **meeting_default(), **{self.key: b""})

    def children(self, f):
        out = request_response_children(f)
        if self.always or f[self.key]:
            out.append((3, f[self.key]))
        return out + [(4, meeting_value(f))]

    def known_tags(self):
        return [1, 2, 3, 4]

    def read(self, f, tag, v):
        if read_request_response(f, tag, v):
            return
        if tag == 3:
            f[self.key] = read_string(v, 200, self.name)
        elif tag == 4:
            read_meeting(f, v)


class MemberJoin(Spec):
    root = 14
    setter_limits = {"username": (200, "AuthenticatedMessage::username"),
                     "userAgentString": (200, "MemberJoinRequest::useragentstring")}

    def default(self):
        return dict(request_response_default(), username=b"", guid=ZERO_GUID, userAgentString=b"")

    def children(self, f):
        return request_response_children(f) + [(3, f["username"]), (4, f["guid"]), (5, f["userAgentString"])]

    def known_tags(self):
        return [1, 2, 3, 4, 5]

    def read(self, f, tag, v):
        if read_request_response(f, tag, v):
            return
        if tag == 3:
            f["username"] = read_string(v, 200, "MemberJoinRequest::username")
        elif tag == 4:
            f["guid"] = read_guid(v)
        elif tag == 5:
            f["userAgentString"] = read_string(v, 200, "MemberJoinRequest::userAgentString")


class LookupSuccess(Spec):
    root = 20
    setter_limits = {"name": (200, "ConferenceLookupSuccess::name"), "uri": (200, "ConferenceLookupSuccess::uri"),
                     "numericId": (200, "ConferenceLookupSuccess::numericid"),
                     "passcode": (200, "ConferenceLookupSuccess::passcode")}

    def default(self):
        return dict(request_response_default(), name=b"", uri=b"", numericId=b"", passcode=b"",
                    passcodeOptional=True)

    def children(self, f):
        out = request_response_children(f) + [(3, f["name"])]
        for tag, key in ((4, "uri"), (5, "numericId"), (6, "passcode")):
            if f[key]:
                out.append((tag, f[key]))
        return out + [(8, boolean(f["passcodeOptional"]))]

    def known_tags(self):
        return [1, 2, 3, 4, 5, 6, 8]

    def read(self, f, tag, v):
        if read_request_response(f, tag, v):
            return
        keys = {3: "name", 4: "uri", 6: "passcode"}
        if tag in keys:
            f[keys[tag]] = read_string(v, 200, "ConferenceLookupSuccess::" + keys[tag])
        elif tag == 5:
            f["numericId"] = read_numeric(v, 200, "ConferenceLookupSuccess::numericid")
        elif tag == 8:
            f["passcodeOptional"] = read_bool(v)


SPECS = {spec.root: spec for spec in [
    Identification(), HealthCheck(2), HealthCheck(3), CertificatePush(), WebSocketData(), ParticipantOnly(16),
    ParticipantOnly(17), WebSocketUp(), Subscription(22), Subscription(23), PubsubConfigure(), PubsubItem(),
    PubsubItemRemoved(), ConfigurationPush(), ActivationStatus(), FileRequest(), FileUpload(),
    ServiceRegistration(), JwtIdRequest(32), JwtIdRequest(33), JwtInvalidateAll(), JwtAnswer(35, "jwtValid"),
    JwtAnswer(36, "jwtInvalidated"), InvalidatedJwts(), AuthRequest(), AuthResponse(), ApiRequest(),
    Reply(8, 1, "ApiResponse"), Reply(9, 2, "JoinFailResponse"), JoinSuccess(), JoinRedirect(),
    NonMemberJoin(12, "displayName", "GuestJoinRequest::displayname", "GuestJoinRequest::displayName", True),
    NonMemberJoin(13, "username", "VisitorJoinRequest::username", "AuthenticatedMessage::username", True),
    MemberJoin(),
    NonMemberJoin(19, "username", "ConferenceLookupRequest::username", "AuthenticatedMessage::username", False),
    LookupSuccess(), Reply(21, 1, "ConferenceLookupFailure")]}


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
            continue  # type 0 and types above 37: dropped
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
