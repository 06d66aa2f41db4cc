// Another STUN implementation as the peer: Python's aioice parses and checks what we
// build, and what it builds passes our checks.
#include "protocols/ice/tests/stun_test_support.h"

#include <gtest/gtest.h>

#include <functional>
#include <sstream>
#include <string>

namespace {

using namespace stun_test;

// Both directions use this key: it goes to the scripts as their first argument, and our side uses
// it for MESSAGE-INTEGRITY. sizeof counts the terminating NUL, so the key length is sizeof(kKey) -
// 1.
const char kKey[] = "aioice-peer-password-0123";

// argv: key, then messages in hex. Prints one line per message: its method, class
// and attributes as aioice decoded them, or the error it raised.
const char kParseScript[] = R"PY(
import sys
from aioice import stun
key = sys.argv[1].encode()
for text in sys.argv[2:]:
    try:
        m = stun.parse_message(bytes.fromhex(text), integrity_key=key)
        attrs = ' '.join('%s=%r' % (k, v) for k, v in m.attributes.items()
                         if k not in ('MESSAGE-INTEGRITY', 'FINGERPRINT'))
        print('ok %s %s %s' % (m.message_method.name, m.message_class.name, attrs))
    except Exception as e:
        print('error %s' % e)
)PY";

// argv: key. Prints aioice-built messages in hex, one a line.
const char kBuildScript[] = R"PY(
import sys
from collections import OrderedDict
from aioice import stun
key = sys.argv[1].encode()
def emit(method, cls, attrs):
    m = stun.Message(message_method=method, message_class=cls, attributes=OrderedDict(attrs))
    m.add_message_integrity(key)
    print(bytes(m).hex())
emit(stun.Method.BINDING, stun.Class.REQUEST,
     [('USERNAME', 'remote:local'), ('PRIORITY', 1853824767), ('ICE-CONTROLLING', 0x0102030405060708),
      ('USE-CANDIDATE', None), ('SOFTWARE', 'aioice')])
emit(stun.Method.BINDING, stun.Class.RESPONSE, [('XOR-MAPPED-ADDRESS', ('192.0.2.33', 40000))])
emit(stun.Method.BINDING, stun.Class.RESPONSE, [('XOR-MAPPED-ADDRESS', ('2001:db8::7', 5))])
emit(stun.Method.ALLOCATE, stun.Class.ERROR, [('ERROR-CODE', (438, 'Stale Nonce')), ('NONCE', b'abcdef')])
)PY";

// Splits script output at newlines. std::getline yields no empty entry after the final newline, so
// each printed line gives exactly one element and the count can be compared with the number of
// messages.
std::vector<std::string> lines(const std::string& text)
{
    std::vector<std::string> out;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line))
        out.push_back(line);
    return out;
}

// One message for the parse script: name labels a failing comparison, hex goes on the command
// line, and expected is the exact line the script must print for it.
struct Built
{
    const char* name;
    std::string hex;
    const char* expected;
};

// Builds one message with a fresh random transaction id and lets fill add the body. It then
// appends MESSAGE-INTEGRITY and FINGERPRINT in that order, so they stay the last two attributes,
// and returns the finalised bytes as hex.
std::string build(const std::function<void(Stun::Message&)>& fill, Stun::Class message_class, Stun::Method method)
{
    uint8_t id[16];
    Stun::generateTransactionId(id);
    Stun::Message m;
    m.initialise(message_class, method, id, 0);
    fill(m);
    // The non-classic integrity form is used here, and the parse script checks it with the same
    // key through integrity_key.
    m.addAttributeMessageIntegrity(reinterpret_cast<const uint8_t*>(kKey), sizeof(kKey) - 1, false);
    m.addAttributeFingerprint();
    m.finalise();
    return toHex(m.data(), m.size());
}

TEST(StunAioice, ParsesAndChecksWhatWeBuild)
{
    const IpAddress v4 = ipv4("203.0.113.5");
    IpAddress v6;
    ipAddressFromString(&v6, "2001:db8::42", 12);
    std::vector<Built> built = {
        {"check",
         build(
             [](Stun::Message& m) {
                 m.addAttributeString(Stun::Username, "abcd:efgh");
                 m.addAttributeU32(Stun::Priority, 1853824767);
                 // aioice prints this 64-bit tie-breaker in decimal: 0x1122334455667788 is
                 // 1234605616436508552.
                 m.addAttributeU64(Stun::IceControlling, 0x1122334455667788ull);
                 m.addAttributeFlag(Stun::UseCandidate);
                 m.addAttributeString(Stun::Software, "zq ice");
             },
             Stun::ClassRequest, Stun::MethodBinding),
         "ok BINDING REQUEST USERNAME='abcd:efgh' PRIORITY=1853824767 ICE-CONTROLLING=1234605616436508552 "
         "USE-CANDIDATE=None SOFTWARE='zq ice'"},
        {"response v4",
         build([&](Stun::Message& m) { m.addAttributeXorAddress(Stun::XorMappedAddress, &v4, 50000); },
               Stun::ClassResponse, Stun::MethodBinding),
         "ok BINDING RESPONSE XOR-MAPPED-ADDRESS=('203.0.113.5', 50000)"},
        {"response v6",
         build([&](Stun::Message& m) { m.addAttributeXorAddress(Stun::XorMappedAddress, &v6, 1); },
               Stun::ClassResponse, Stun::MethodBinding),
         "ok BINDING RESPONSE XOR-MAPPED-ADDRESS=('2001:db8::42', 1)"},
        {"allocate",
         build(
             [](Stun::Message& m) {
                 // The transport protocol sits in the top byte with three zero bytes after it.
                 // aioice shows the whole 32-bit value, so 0x11000000 appears as 285212672.
                 m.addAttributeU32(Stun::RequestedTransport, 0x11000000);
                 m.addAttributeU32(Stun::Lifetime, 600);
                 m.addAttributeString(Stun::Username, "user");
                 m.addAttributeString(Stun::Realm, "zq.test");
                 // aioice reports NONCE as bytes and REALM as a string, hence b'n0nce' against
                 // 'zq.test' in the expected line.
                 m.addAttributeString(Stun::Nonce, "n0nce");
             },
             Stun::ClassRequest, Stun::MethodAllocate),
         "ok ALLOCATE REQUEST REQUESTED-TRANSPORT=285212672 LIFETIME=600 USERNAME='user' REALM='zq.test' "
         "NONCE=b'n0nce'"},
        {"channel bind",
         build(
             [&](Stun::Message& m) {
                 // The channel number fills the top 16 bits and the low 16 bits are zero. aioice
                 // shows only the top bits, so 0x40010000 appears as 16385, which is 0x4001.
                 m.addAttributeU32(Stun::ChannelNumber, 0x40010000);
                 m.addAttributeXorAddress(Stun::XorPeerAddress, &v4, 7000);
             },
             Stun::ClassRequest, Stun::MethodChannelBind),
         "ok CHANNEL_BIND REQUEST CHANNEL-NUMBER=16385 XOR-PEER-ADDRESS=('203.0.113.5', 7000)"},
        {"error",
         build([](Stun::Message& m) { m.addAttributeError(487); }, Stun::ClassError, Stun::MethodBinding),
         "ok BINDING ERROR ERROR-CODE=(487, '')"},
    };
    // The key comes first, then one hex argument per message, matching sys.argv in the parse
    // script.
    std::vector<std::string> args = {kKey};
    for (auto& b : built)
        args.push_back(b.hex);
    bool ok = false;
    const auto out = lines(runPython(kParseScript, args, &ok));
    ASSERT_TRUE(ok);
    // An extra or missing line would shift every later comparison, so the count is asserted before
    // the lines are compared.
    ASSERT_EQ(built.size(), out.size());
    for (size_t i = 0; i < built.size(); i++)
        EXPECT_EQ(built[i].expected, out[i]) << built[i].name;

    // Our integrity under another key fails there too.
    std::vector<std::string> wrong = {"another-key", built[0].hex};
    // The first message, checked under a different key, must make aioice raise; the script prints
    // the exception text after 'error'.
    const auto refused = lines(runPython(kParseScript, wrong, &ok));
    ASSERT_EQ(1u, refused.size());
    EXPECT_EQ("error STUN message integrity does not match", refused[0]);
}

TEST(StunAioice, WhatItBuildsPassesOurChecks)
{
    bool ok = false;
    // The build script prints four messages: binding request, IPv4 response, IPv6 response,
    // Allocate error. m[0] to m[3] follow that order.
    const auto out = lines(runPython(kBuildScript, {kKey}, &ok));
    ASSERT_TRUE(ok);
    ASSERT_EQ(4u, out.size());
    const uint8_t* key = reinterpret_cast<const uint8_t*>(kKey);
    std::vector<Bytes> messages;
    for (auto& line : out)
        messages.push_back(fromHex(line));
    Stun::Message m[4];
    for (int i = 0; i < 4; i++) {
        SCOPED_TRACE(i);
        ASSERT_TRUE(m[i].parse(messages[i].data(), uint32_t(messages[i].size())));
        EXPECT_TRUE(m[i].checkMessageIntegrity(key, sizeof(kKey) - 1, false));
        EXPECT_TRUE(m[i].checkFingerprint());
        // A key one byte short, a prefix of the real one, must fail, which shows the check uses
        // the whole key length.
        EXPECT_FALSE(m[i].checkMessageIntegrity(key, sizeof(kKey) - 2, false));
    }
    char text[64];
    // The return value is the attribute's length, 12 for 'remote:local'.
    EXPECT_EQ(12u, m[0].findAttributeString(Stun::Username, text, sizeof(text)));
    EXPECT_STREQ("remote:local", text);
    uint32_t priority = 0;
    EXPECT_TRUE(m[0].findAttributeU32(Stun::Priority, &priority));
    EXPECT_EQ(1853824767u, priority);
    uint64_t tie = 0;
    EXPECT_TRUE(m[0].findAttributeU64(Stun::IceControlling, &tie));
    EXPECT_EQ(0x0102030405060708ull, tie);
    EXPECT_TRUE(m[0].findAttributeFlag(Stun::UseCandidate));

    IpAddress address;
    uint16_t port = 0;
    ASSERT_TRUE(m[1].findAttributeXorAddress(Stun::XorMappedAddress, &address, &port));
    EXPECT_EQ("192.0.2.33", ipAddressToStdString(&address));
    EXPECT_EQ(40000, port);
    ASSERT_TRUE(m[2].findAttributeXorAddress(Stun::XorMappedAddress, &address, &port));
    EXPECT_EQ("2001:db8::7", ipAddressToStdString(&address));
    EXPECT_EQ(5, port);

    EXPECT_EQ(Stun::ClassError, m[3].getClass());
    EXPECT_EQ(Stun::MethodAllocate, m[3].getMethod());
    uint16_t code = 0;
    char reason[32];
    ASSERT_TRUE(m[3].findAttributeError(&code, reason, sizeof(reason)));
    EXPECT_EQ(438, code);
    EXPECT_STREQ("Stale Nonce", reason);

    // A flipped byte anywhere before MESSAGE-INTEGRITY fails both checks.
    Bytes flipped = messages[0];
    // Byte 30 lies in the USERNAME value, which starts at byte 24 after the 20-byte header and the
    // 4-byte attribute header. The layout stays well formed, so parsing succeeds while both
    // checks, which cover that byte, fail.
    flipped[30] ^= 0x10;
    Stun::Message f;
    ASSERT_TRUE(f.parse(flipped.data(), uint32_t(flipped.size())));
    EXPECT_FALSE(f.checkMessageIntegrity(key, sizeof(kKey) - 1, false));
    EXPECT_FALSE(f.checkFingerprint());
}

} // namespace
