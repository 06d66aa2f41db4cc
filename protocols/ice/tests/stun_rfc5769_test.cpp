// The RFC 5769 sample messages: parsed and checked, and rebuilt with the writers.
#include "common/data_structures/zq_md5.h"
#include "protocols/ice/tests/stun_test_support.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

using namespace stun_test;

// The short-term key is the password's bytes as they are, with no terminator and no hashing.
Bytes shortTermKey()
{
    return textBytes(kShortTermPassword);
}

// MD5(user ":" realm ":" password); the password is given after SASLprep.
Bytes longTermKey()
{
    // The realm and password are fixed text joined to the user bytes with colons; zq_MD5_Final
    // writes the 16-byte digest straight into key, which is why key is sized 16 before the call.
    const std::string input = std::string(kLongTermUser) + ":example.org:TheMatrIX";
    zq_md5_ctx_t context;
    zq_MD5_Init(&context);
    zq_MD5_Update(&context, input.data(), input.size());
    Bytes key(16);
    zq_MD5_Final(key.data(), &context);
    return key;
}

// One sample message with what checking it needs: the key, whether it ends with FINGERPRINT, and
// the class its header should decode to.
struct Vector
{
    const char* name;
    Bytes bytes;
    Bytes key;
    // False only for the long-term request, whose last attribute is MESSAGE-INTEGRITY.
    bool fingerprint;
    Stun::Class message_class;
};

// Built afresh on each call, so each test loop works on its own copies of the bytes.
std::vector<Vector> vectors()
{
    return {
        {"request", rfcRequest(), shortTermKey(), true, Stun::ClassRequest},
        {"ipv4 response", rfcResponseV4(), shortTermKey(), true, Stun::ClassResponse},
        {"ipv6 response", rfcResponseV6(), shortTermKey(), true, Stun::ClassResponse},
        {"long-term request", rfcLongTermRequest(), longTermKey(), false, Stun::ClassRequest},
    };
}

TEST(StunRfc5769, VectorsParseAndCheck)
{
    for (const auto& v : vectors()) {
        SCOPED_TRACE(v.name);
        Stun::Message m;
        ASSERT_TRUE(m.parse(v.bytes.data(), static_cast<uint32_t>(v.bytes.size())));
        EXPECT_EQ(v.message_class, m.getClass());
        EXPECT_EQ(Stun::MethodBinding, m.getMethod());
        // With the false flag, the non-classic reading, every vector must pass with its own key;
        // the short-term vectors share one key, and the long-term one uses the MD5 key.
        EXPECT_TRUE(m.checkMessageIntegrity(v.key.data(), static_cast<uint32_t>(v.key.size()), false));
        EXPECT_EQ(v.fingerprint, m.checkFingerprint());
        // Wrong key, and the classic reading of an RFC 5389 integrity, both fail.
        const Bytes wrong = textBytes("VOkJxbRl1RmTxUk/WvJxBu");
        // For the short-term vectors the wrong key differs from the password only in its last
        // character, so the HMAC must react to a single changed key byte.
        EXPECT_FALSE(m.checkMessageIntegrity(wrong.data(), static_cast<uint32_t>(wrong.size()), false));
        // The true flag selects the classic reading, which these vectors must not satisfy even
        // with the right key.
        EXPECT_FALSE(m.checkMessageIntegrity(v.key.data(), static_cast<uint32_t>(v.key.size()), true));
    }
}

TEST(StunRfc5769, AnyFlippedByteFailsTheChecks)
{
    for (const auto& v : vectors()) {
        SCOPED_TRACE(v.name);
        Stun::Message intact;
        ASSERT_TRUE(intact.parse(v.bytes.data(), static_cast<uint32_t>(v.bytes.size())));
        // Every byte the checks cover, the check values themselves included.
        for (size_t i = 0; i < v.bytes.size(); i++) {
            // Each round starts from a fresh copy, so exactly one bit differs from the vector.
            Bytes flipped = v.bytes;
            flipped[i] ^= 0x01;
            Stun::Message m;
            if (!m.parse(flipped.data(), static_cast<uint32_t>(flipped.size())))
                continue;  // header or attribute layout broken: nothing left to check
            const bool integrity = m.checkMessageIntegrity(v.key.data(), static_cast<uint32_t>(v.key.size()), false);
            const bool fingerprint = m.checkFingerprint();
            // FINGERPRINT is the last 8 bytes, 4 of attribute header and 4 of CRC, and
            // MESSAGE-INTEGRITY does not cover them; for the 108-byte request, flipping bytes 100
            // to 107 may leave integrity valid, so only the fingerprint is required to fail there.
            const size_t fingerprint_start = v.bytes.size() - 8;
            if (!v.fingerprint || i < fingerprint_start) {
                EXPECT_FALSE(integrity) << "byte " << i;
            }
            // The fingerprint covers every byte before it as well as its own value, so any flip
            // that still parses must break it.
            if (v.fingerprint) {
                EXPECT_FALSE(fingerprint) << "byte " << i;
            }
        }
    }
}

TEST(StunRfc5769, ReadersGiveTheVectorValues)
{
    Bytes request = rfcRequest();
    Stun::Message m;
    ASSERT_TRUE(m.parse(request.data(), static_cast<uint32_t>(request.size())));
    char text[64];
    // The count returned is the value length, 9 here, without the three padding bytes after it;
    // the text lands in the buffer as a C string.
    EXPECT_EQ(9u, m.findAttributeString(Stun::Username, text, sizeof(text)));
    EXPECT_STREQ("evtj:h6vY", text);
    EXPECT_EQ(16u, m.findAttributeString(Stun::Software, text, sizeof(text)));
    EXPECT_STREQ("STUN test client", text);
    uint32_t priority = 0;
    ASSERT_TRUE(m.findAttributeU32(Stun::Priority, &priority));
    EXPECT_EQ(0x6e0001ffu, priority);
    uint64_t tie_breaker = 0;
    ASSERT_TRUE(m.findAttributeU64(Stun::IceControlled, &tie_breaker));
    EXPECT_EQ(0x932ff9b151263b36ull, tie_breaker);

    struct Case
    {
        Bytes bytes;
        const char* address;
    } cases[] = {
        {rfcResponseV4(), "192.0.2.1"},
        {rfcResponseV6(), "2001:db8:1234:5678:11:2233:4455:6677"},
    };
    // Both responses carry the same port and SOFTWARE value; only the address family differs.
    for (auto& c : cases) {
        Stun::Message r;
        ASSERT_TRUE(r.parse(c.bytes.data(), static_cast<uint32_t>(c.bytes.size())));
        IpAddress address;
        uint16_t port = 0;
        // The address is stored XORed in the message, so matching the plain text shows the reader
        // undoes the XOR for both families.
        ASSERT_TRUE(r.findAttributeXorAddress(Stun::XorMappedAddress, &address, &port));
        EXPECT_EQ(c.address, ipAddressToStdString(&address));
        EXPECT_EQ(32853, port);
        // 11 is the length of "test vector"; its one padding byte is not counted.
        EXPECT_EQ(11u, r.findAttributeString(Stun::Software, text, sizeof(text)));
        EXPECT_STREQ("test vector", text);
    }
}

// Rebuilds a vector with the writers; `build` adds the attributes before integrity.
template <typename Build>
Bytes rebuild(const Bytes& vector, Stun::Class message_class, const Bytes& key, bool fingerprint, Build build)
{
    Stun::Message m;
    Stun::Message::initialise();
    // vector.data() + 4 skips type and length, so the 16 bytes passed are the vector's magic
    // cookie and transaction id, which the rebuilt bytes must reuse to match; the trailing 0 asks
    // for no ChannelData frame.
    EXPECT_TRUE(m.initialise(message_class, Stun::MethodBinding, vector.data() + 4, 0));
    // The callback must add attributes in the vector's order, since the layout is later compared
    // byte by byte.
    build(m);
    // MESSAGE-INTEGRITY goes before FINGERPRINT, as in the vectors, so the fingerprint also covers
    // the integrity attribute.
    EXPECT_TRUE(m.addAttributeMessageIntegrity(key.data(), static_cast<uint32_t>(key.size()), false));
    if (fingerprint) {
        EXPECT_TRUE(m.addAttributeFingerprint());
    }
    EXPECT_TRUE(m.finalise());
    return messageBytes(m);
}

// Equal except the check values and the padding bytes (spaces in the vectors).
void expectSameLayout(const Bytes& vector, const Bytes& built, const std::vector<size_t>& padding, bool fingerprint)
{
    ASSERT_EQ(vector.size(), built.size());
    // The last 32 bytes (24 of MESSAGE-INTEGRITY, 8 of FINGERPRINT), or 24 without a fingerprint,
    // hold check values that change once padding differs, so only the bytes before them are
    // compared exactly.
    const size_t checks = vector.size() - (fingerprint ? 32 : 24);
    for (size_t i = 0; i < checks; i++) {
        bool is_padding = false;
        for (size_t p : padding)
            is_padding |= p == i;
        // The vectors pad with spaces while the writers pad with zeros, so padding positions are
        // checked for those two values instead of equality.
        if (is_padding) {
            EXPECT_EQ(0x20, vector[i]) << i;
            EXPECT_EQ(0, built[i]) << i;
        } else {
            EXPECT_EQ(vector[i], built[i]) << i;
        }
    }
    // Attribute headers of MESSAGE-INTEGRITY and FINGERPRINT.
    EXPECT_EQ(0, memcmp(vector.data() + checks, built.data() + checks, 4));
    if (fingerprint) {
        // The FINGERPRINT header starts 24 bytes after the MESSAGE-INTEGRITY header.
        EXPECT_EQ(0, memcmp(vector.data() + checks + 24, built.data() + checks + 24, 4));
    }
}

TEST(StunRfc5769, RebuiltRequestMatchesAndPythonConfirmsItsChecks)
{
    const Bytes vector = rfcRequest();
    const Bytes key = shortTermKey();
    // Same order as the vector: SOFTWARE, PRIORITY, ICE-CONTROLLED, USERNAME.
    const Bytes built = rebuild(vector, Stun::ClassRequest, key, true, [](Stun::Message& m) {
        EXPECT_TRUE(m.addAttributeString(Stun::Software, "STUN test client"));
        EXPECT_TRUE(m.addAttributeU32(Stun::Priority, 0x6e0001ff));
        EXPECT_TRUE(m.addAttributeU64(Stun::IceControlled, 0x932ff9b151263b36ull));
        EXPECT_TRUE(m.addAttributeString(Stun::Username, "evtj:h6vY"));
    });
    // 20 bytes of header, 20 of SOFTWARE, 8 of PRIORITY and 12 of ICE-CONTROLLED put USERNAME's
    // header at 60, its 9-byte value at 64 to 72 and its padding at 73, 74 and 75.
    expectSameLayout(vector, built, {73, 74, 75}, true);
    // With different padding the check values differ from the vector's, so an HMAC-SHA1 and CRC-32
    // computed in Python confirm them, and parsing back shows the reader agrees.
    EXPECT_EQ("mi=ok fp=ok", pythonCheck(built, key, false));
    Stun::Message parsed;
    ASSERT_TRUE(parsed.parse(built.data(), static_cast<uint32_t>(built.size())));
    EXPECT_TRUE(parsed.checkMessageIntegrity(key.data(), static_cast<uint32_t>(key.size()), false));
    EXPECT_TRUE(parsed.checkFingerprint());
}

TEST(StunRfc5769, RebuiltResponsesMatchAndPythonConfirmsTheirChecks)
{
    struct Case
    {
        Bytes vector;
        const char* address;
    } cases[] = {
        {rfcResponseV4(), "192.0.2.1"},
        {rfcResponseV6(), "2001:db8:1234:5678:11:2233:4455:6677"},
    };
    const Bytes key = shortTermKey();
    for (auto& c : cases) {
        SCOPED_TRACE(c.address);
        IpAddress address;
        ASSERT_TRUE(ipAddressFromString(&address, c.address, strlen(c.address)));
        const Bytes built = rebuild(c.vector, Stun::ClassResponse, key, true, [&](Stun::Message& m) {
            EXPECT_TRUE(m.addAttributeString(Stun::Software, "test vector"));
            EXPECT_TRUE(m.addAttributeXorAddress(Stun::XorMappedAddress, &address, 32853));
        });
        // SOFTWARE's 11-byte value starts at 24, after the 20-byte header and 4-byte attribute
        // header, so its single padding byte is 35.
        expectSameLayout(c.vector, built, {35}, true);
        EXPECT_EQ("mi=ok fp=ok", pythonCheck(built, key, false));
    }
}

TEST(StunRfc5769, RebuiltLongTermRequestIsTheVector)
{
    // Its padding is zero already, so the writers give the vector byte for byte.
    const Bytes vector = rfcLongTermRequest();
    const Bytes key = longTermKey();
    // USERNAME, NONCE, REALM in the vector's order, and no fingerprint, since the long-term vector
    // carries none.
    const Bytes built = rebuild(vector, Stun::ClassRequest, key, false, [](Stun::Message& m) {
        EXPECT_TRUE(m.addAttributeString(Stun::Username, kLongTermUser));
        EXPECT_TRUE(m.addAttributeString(Stun::Nonce, "f//499k954d6OL34oL9FSTvy64sA"));
        EXPECT_TRUE(m.addAttributeString(Stun::Realm, "example.org"));
    });
    // Compared as hex so a mismatch prints both messages readably.
    EXPECT_EQ(toHex(vector), toHex(built));
    // Only mi is printed because the message has no FINGERPRINT.
    EXPECT_EQ("mi=ok", pythonCheck(built, key, false));
}

} // namespace
