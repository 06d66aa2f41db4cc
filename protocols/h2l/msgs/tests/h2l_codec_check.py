"""Compares the H2L codec (through its test driver) with the independent
Python codec in h2l_codec.py, both ways, on random records up to the limits,
on mutated messages and on broken ones.

usage: h2l_codec_check.py DRIVER [SEED]
"""
import json
import os
import random
import struct
import subprocess
import sys
import time

sys.dont_write_bytecode = True  # keep the source tree clean
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import h2l_codec as codec  # noqa: E402

MAX_VALUE = 0xFFFF
UNKNOWN_ROOTS = [0, 38, 39, 0x100, 0xFFFF]
WRITABLE = [t for t in sorted(codec.SPECS) if t != 6]


def hexed(value):
    if isinstance(value, (bytes, bytearray)):
        return bytes(value).hex()
    if isinstance(value, list):
        return [hexed(v) for v in value]
    if isinstance(value, dict):
        return {k: hexed(v) for k, v in value.items()}
    return value


def error_text(text):
    """Error texts travel as JSON text; one that is not UTF-8 as "hex:" and its bytes."""
    if isinstance(text, bytes):
        text = text.split(b"\x00")[0]  # what() is a C string
        try:
            return text.decode("utf-8")
        except UnicodeDecodeError:
            return "hex:" + text.hex()
    return text


def as_json(type_, fields):
    return {"type": type_, "fields": {k: hexed(v) for k, v in fields.items()}}


class Generator:
    def __init__(self, rng):
        self.r = rng

    def length(self, maximum):
        choice = self.r.random()
        if choice < 0.15:
            return 0
        if choice < 0.3:
            return maximum
        if choice < 0.7:
            return self.r.randint(0, min(maximum, 64))
        return self.r.randint(0, maximum)

    def text(self, maximum):
        return self.r.randbytes(self.length(maximum))

    def guid(self):
        return codec.ZERO_GUID if self.r.random() < 0.1 else self.r.randbytes(16)

    def flag(self):
        return self.r.random() < 0.5

    def digits(self, maximum):
        return bytes(self.r.choice(b"0123456789") for _ in range(self.length(maximum)))

    def tracing(self):
        return codec.ZERO_GUID if self.flag() else self.r.randbytes(16)

    def request_response(self):
        return {"requestId": self.r.getrandbits(32), "tracingGuid": self.tracing()}

    def meeting(self):
        return {"userAgentString": self.text(200), "uri": self.text(200), "numericId": self.digits(200),
                "passcode": self.text(200), "passcodeProvided": self.flag(), "secret": self.text(200)}

    def reply(self):
        body = self.text(63487)
        return dict(self.request_response(), responseCode=self.r.getrandbits(16),
                    contentType=self.text(64) if self.r.random() < 0.8 else codec.DEFAULT_CONTENT_TYPE, body=body)

    def browser_record(self, type_):
        r = self.r
        if type_ == 4:
            address = r.choice([b"", r.randbytes(4), r.randbytes(16)])
            return dict(self.request_response(), username=self.text(200), password=self.text(200),
                        loginType=r.choice([1, 2, r.getrandbits(8)]), remoteAddress=address,
                        remoteDomain=self.text(200), authenticationId=self.text(200))
        if type_ == 5:
            return dict(self.request_response(), jwt=self.text(2056))
        if type_ == 7:
            return dict(self.request_response(), username=self.text(200), method=r.choice(codec.METHODS),
                        uri=self.text(200), body=self.text(63487), contentType=self.text(64),
                        queryString=self.text(512), authorizationUri=self.text(200))
        if type_ in (8, 9, 21):
            return self.reply()
        if type_ == 10:
            servers = [{"address": self.text(200), "tcpPort": r.getrandbits(16), "udpPort": r.getrandbits(16),
                        "username": self.text(200), "password": self.text(200)} for _ in range(r.randint(0, 8))]
            return dict(self.request_response(), jwt=self.text(2056), turnServers=servers)
        if type_ == 11:
            return dict(self.request_response(), chosenHollowgate=self.text(200))
        if type_ == 12:
            return dict(self.request_response(), displayName=self.text(200), **self.meeting())
        if type_ in (13, 19):
            return dict(self.request_response(), username=self.text(200), **self.meeting())
        if type_ == 14:
            return dict(self.request_response(), username=self.text(200), guid=self.guid(),
                        userAgentString=self.text(200))
        if type_ == 20:
            return dict(self.request_response(), name=self.text(200), uri=self.text(200), numericId=self.digits(200),
                        passcode=self.text(200), passcodeOptional=self.flag())
        return None

    def record(self, type_):
        r = self.r
        browser = self.browser_record(type_)
        if browser is not None:
            return browser
        if type_ == 1:
            return {"identifier": self.text(64), "name": self.text(64)}
        if type_ in (2, 3):
            return {"requestTimestamp": r.getrandbits(64), "localWallClock": r.getrandbits(64) - (1 << 63)}
        if type_ == 6:
            return {"certificate": b"\x01" + self.text(200)}
        if type_ == 15:
            return {"participantGuid": self.guid(), "data": self.text(64511)}
        if type_ in (16, 17):
            return {"participantGuid": self.guid()}
        if type_ == 18:
            return {"participantGuid": self.guid(), "callGuid": self.guid(), "requestId": r.getrandbits(32),
                    "tracingGuid": codec.ZERO_GUID if self.flag() else r.randbytes(16)}
        if type_ in (22, 23):
            return {"callGuid": self.guid()}
        node = {"callGuid": self.guid(), "path": self.text(128)}
        if type_ == 24:
            return dict(node, cacheMessages=self.flag())
        if type_ == 25:
            return dict(node, itemId=self.text(48), itemInfo=self.text(10240))
        if type_ == 26:
            return dict(node, itemId=self.text(48))
        if type_ == 27:
            left = 65523
            texts = []
            for _ in range(3):
                texts.append(self.text(left))
                left -= len(texts[-1])
            r.shuffle(texts)
            return {"private": texts[0], "public": texts[1], "protected": texts[2]}
        if type_ == 28:
            return {"participantGuid": self.guid(), "activated": self.flag()}
        if type_ == 29:
            left = MAX_VALUE
            files = []
            for _ in range(r.randint(0, 6)):
                if left < 4:
                    break
                files.append(self.text(min(left - 4, 3000)))
                left -= 4 + len(files[-1])
            if files and self.flag():
                files.append(files[0])  # a repeated name is kept twice
            return {"files": files[:] if sum(4 + len(f) for f in files) <= MAX_VALUE else files[:-1]}
        if type_ == 30:
            data = self.text(32768)
            name = self.text(65506 - len(data))
            return {"fileName": name, "fileSize": r.getrandbits(33), "position": r.getrandbits(33), "data": data,
                    "lastChunk": self.flag()}
        if type_ == 31:
            services = [self.text(64) for _ in range(r.randint(0, 6))]
            if services and self.flag():
                services.append(services[-1])
            return {"authentication": self.flag(), "conferencing": self.flag(), "services": services}
        if type_ in (32, 33):
            return {"requestId": r.getrandbits(32), "jwtId": self.guid()}
        if type_ == 34:
            return {"requestId": r.getrandbits(32), "username": self.text(65523)}
        if type_ in (35, 36):
            key = "jwtValid" if type_ == 35 else "jwtInvalidated"
            return {"requestId": r.getrandbits(32), key: self.flag()}
        if type_ == 37:
            count = 3276 if r.random() < 0.05 else r.randint(0, 8)
            ids = [self.guid() for _ in range(count)]
            if ids and self.flag():
                ids.append(ids[0])
            return {"invalidatedJwtIds": ids[:3276]}
        raise ValueError(type_)


class Driver:
    def __init__(self, path):
        self.path = path

    def run(self, mode, data):
        done = subprocess.run([self.path, mode], input=data, capture_output=True, timeout=600)
        if done.returncode != 0:
            raise RuntimeError("driver %s failed (%d): %s" % (mode, done.returncode, done.stderr.decode()[-2000:]))
        return [json.loads(line) for line in done.stdout.decode().splitlines() if line]

    def streams(self, streams):
        data = b"".join(struct.pack(">I", len(s)) + s for s in streams)
        results, current = [], []
        for line in self.run("streams", data):
            if line.get("end"):
                results.append(current)
                current = []
            else:
                current.append(line)
        return results

    def write(self, records):
        data = "".join(json.dumps(as_json(t, f)) + "\n" for t, f in records).encode()
        return self.run("write", data)


def expected_lines(stream):
    records, error = codec.decode_stream(stream)
    lines = [as_json(t, f) for t, f in records]
    if error:
        lines.append({"error": error[0], "text": error_text(error[1])})
    return lines


class Checker:
    def __init__(self, driver, seed):
        self.driver = driver
        self.r = random.Random(seed)
        self.gen = Generator(self.r)
        self.failures = []
        self.compared = 0

    def fail(self, what, detail):
        self.failures.append("%s: %s" % (what, detail))

    def compare_streams(self, what, streams):
        got = self.driver.streams(streams)
        if len(got) != len(streams):
            self.fail(what, "driver answered %d streams of %d" % (len(got), len(streams)))
            return
        for index, (stream, lines) in enumerate(zip(streams, got)):
            self.compared += 1
            want = expected_lines(stream)
            if lines != want:
                self.fail("%s #%d" % (what, index),
                          "stream %s...\n  driver: %s\n  python: %s" % (stream[:48].hex(), str(lines)[:600],
                                                                        str(want)[:600]))

    # Our bytes equal the Python bytes; the Python bytes read back as Python reads them.
    def round_trips(self, per_type):
        records = [(t, self.gen.record(t)) for t in WRITABLE for _ in range(per_type)]
        written = self.driver.write(records)
        for (type_, fields), line in zip(records, written):
            want = codec.root(type_, codec.SPECS[type_].encode(fields)).hex()
            self.compared += 1
            if line.get("hex") != want:
                self.fail("write type %d" % type_, "driver %s\n  python %s..." % (str(line)[:300], want[:300]))
        streams = []
        for type_, fields in records:
            stream = codec.root(type_, codec.SPECS[type_].encode(fields))
            if self.r.random() < 0.3:
                unknown = self.r.choice(UNKNOWN_ROOTS)
                stream = codec.root(unknown, self.r.randbytes(self.r.randint(0, 40))) + stream
            streams.append(stream)
        # Certificate pushes whose bytes are not DER arrive without a certificate.
        for _ in range(per_type):
            streams.append(codec.root(6, codec.SPECS[6].encode(self.gen.record(6))))
        self.compare_streams("read", streams)
        # Several messages back to back on one stream.
        self.compare_streams("stream", [b"".join(streams[i:i + 7]) for i in range(0, min(len(streams), 140), 7)])

    def mutated_children(self, type_, fields):
        spec = codec.SPECS[type_]
        children = list(spec.children(fields))
        known = spec.known_tags()
        if type_ in (24, 25, 26) and self.r.random() < 0.5:
            node = [(1, fields["callGuid"]), (2, fields["path"]), (self.r.choice([3, 9, 200]), b"zz")]
            self.r.shuffle(node)
            children[0] = (1, b"".join(codec.child(t, v) for t, v in node))
        for _ in range(self.r.randint(0, 3)):
            tag = self.r.choice([0, 6, 7, 9, 15, 99, 0xFFFF])
            if tag not in known:
                children.append((tag, self.r.randbytes(self.r.randint(0, 12))))
        if children and self.r.random() < 0.5:
            other = dict(spec.children(self.gen.record(type_)))
            tag = self.r.choice([t for t, _ in children if t in other] or [None])
            if tag is not None:
                children.append((tag, other[tag]))
        for _ in range(self.r.randint(0, 2)):
            if children:
                children.pop(self.r.randrange(len(children)))
        self.r.shuffle(children)
        return children

    # Shuffled children, unknown tags, repeated and missing tags decode as the tables say.
    def mutations(self, per_type):
        streams = []
        for type_ in sorted(codec.SPECS):
            for _ in range(per_type):
                fields = self.gen.record(type_)
                value = b"".join(codec.child(t, v) for t, v in self.mutated_children(type_, fields))
                if len(value) <= MAX_VALUE:
                    streams.append(codec.root(type_, value))
        self.compare_streams("mutation", streams)

    def broken_value(self, type_):
        spec = codec.SPECS[type_]
        fields = self.gen.record(type_)
        children = list(spec.children(fields))
        kind = self.r.randrange(4)
        if kind == 0 and children:
            # A known child with a value of the wrong size or content.
            index = self.r.randrange(len(children))
            children[index] = (children[index][0], self.r.choice([b"", b"\x02", b"\x01\x00", self.r.randbytes(
                self.r.randint(0, 20))]))
        elif kind == 1:
            # A string one byte over its reading limit.
            limits = {1: [(1, 64), (2, 64)], 15: [(2, 64511)], 25: [(2, 48), (3, 10240)], 26: [(2, 48)],
                      31: [(3, 64)], 4: [(3, 200), (4, 200), (7, 200), (8, 200)], 5: [(3, 2056)],
                      7: [(3, 200), (5, 200), (6, 63487), (7, 64), (8, 512), (9, 200)], 10: [(3, 2056)],
                      11: [(3, 200)], 12: [(3, 200)], 13: [(3, 200)], 14: [(3, 200), (5, 200)], 19: [(3, 200)],
                      20: [(3, 200), (4, 200), (5, 200), (6, 200)]}
            nested = {8: 1, 9: 2, 21: 1}
            if type_ in nested:
                inner = codec.reply_value(fields) + codec.child(self.r.choice([4, 5]), b"b" * 63488)
                children = [(nested[type_], inner[:MAX_VALUE - 4])]
            elif type_ in (12, 13, 19) and self.r.random() < 0.5:
                bad = self.r.choice([(1, b"u" * 201), (3, b"12a"), (3, b"1" * 201), (4, b"p" * 201), (6, b"\x02")])
                children.append((4, codec.child(*bad)))
            elif type_ == 10 and self.r.random() < 0.5:
                server = {"address": b"a", "tcpPort": 1, "udpPort": 2, "username": b"u", "password": b"p"}
                server[self.r.choice(["address", "username", "password"])] = b"t" * 201
                children.append((4, codec.turn_server_value(server)))
            elif type_ == 20 and self.r.random() < 0.3:
                children.append((5, b"12 34"))
            if type_ in (24, 25, 26) and self.r.random() < 0.5:
                children[0] = (1, codec.child(1, fields["callGuid"]) + codec.child(2, b"p" * 129))
            if type_ in limits and type_ not in nested:
                tag, limit = self.r.choice(limits[type_])
                children.append((tag, b"x" * (limit + 1)))
        value = b"".join(codec.child(t, v) for t, v in children)
        if kind == 2:
            value += self.r.randbytes(self.r.randint(1, 3))  # not a header's worth
        elif kind == 3 and value:
            value = value[:-1] if self.r.random() < 0.5 else value + codec.child(5, b"")[:3] + b"\x09"
        return value[:MAX_VALUE]

    # Broken messages fail with the same class and text, after the same records.
    def broken(self, count):
        streams = []
        for _ in range(count):
            # Certificate pushes stay out: Python cannot tell which bytes parse as DER.
            type_ = self.r.choice(WRITABLE)
            good = codec.root(1, codec.SPECS[1].encode(self.gen.record(1)))
            stream = good + codec.root(type_, self.broken_value(type_)) + good
            if self.r.random() < 0.2:
                stream = stream[:self.r.randrange(len(stream) + 1)]  # cut anywhere
            streams.append(stream)
        self.compare_streams("broken", streams)

    # Setters refuse the same fields with the same texts; frames too long are refused.
    def writer_refusals(self):
        records, wants = [], []
        browser = [(t, k) for t in (4, 5, 7, 8, 9, 10, 11, 12, 13, 14, 19, 20, 21)
                   for k in codec.SPECS[t].setter_limits]
        for type_, key in [(1, "identifier"), (1, "name"), (15, "data"), (24, "path"), (25, "itemId"),
                           (25, "itemInfo"), (26, "itemId"), (26, "path")] + browser:
            limit = codec.SPECS[type_].setter_limits[key][0]
            for size in (limit, limit + 1):
                fields = self.gen.record(type_)
                for other, (maximum, _) in codec.SPECS[type_].setter_limits.items():
                    fields[other] = fields[other][:maximum]
                fields[key] = (b"7" if key == "numericId" else b"s") * size
                records.append((type_, fields))
                error = codec.setter_error(type_, fields)
                wants.append({"error": error[0], "text": error[1]} if error else None)
        too_long = [(27, {"private": b"a" * 65524, "public": b"", "protected": b""}),
                    (30, {"fileName": b"n" * 10, "fileSize": 1, "position": 0, "data": b"d" * 65497,
                          "lastChunk": True}),
                    (29, {"files": [b"f" * 40000, b"g" * 25532]}),
                    (34, {"requestId": 1, "username": b"u" * 65524}),
                    (37, {"invalidatedJwtIds": [b"\x01" * 16] * 3277})]
        for type_, fields in too_long:
            records.append((type_, fields))
            wants.append({"error": "LengthExceeded"})
        for (type_, fields), line, want in zip(records, self.driver.write(records), wants):
            self.compared += 1
            if want is None:
                ok = line.get("hex") == codec.root(type_, codec.SPECS[type_].encode(fields)).hex()
            else:
                ok = all(line.get(k) == v for k, v in want.items())
            if not ok:
                self.fail("refusal type %d" % type_, "driver %s, python %s" % (str(line)[:300], want))


def main():
    driver = Driver(sys.argv[1])
    seed = int(sys.argv[2]) if len(sys.argv) > 2 else int(time.time())
    checker = Checker(driver, seed)
    checker.round_trips(12)
    checker.mutations(12)
    checker.broken(300)
    checker.writer_refusals()
    print("seed %d: %d comparisons, %d mismatches" % (seed, checker.compared, len(checker.failures)))
    for failure in checker.failures[:10]:
        print(failure)
    return 1 if checker.failures else 0


if __name__ == "__main__":
    sys.exit(main())
