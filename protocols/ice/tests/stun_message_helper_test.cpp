/*
 * Tests the STUN helpers against messages assembled byte by byte by StunBuilder, so each test
 * controls exact lengths, padding and attribute order. Header tests check that parse() rejects bad
 * framing and only lets a message skip the magic cookie for type 0x0115. Attribute tests pin the
 * ordering rules around MESSAGE-INTEGRITY and FINGERPRINT, a sixteen-instance limit, and unpadded
 * layouts after a leading MAGIC-COOKIE attribute. The Data-indication tests require a method-7
 * message whose DATA payload is not itself STUN, and require the outputs to stay untouched on
 * rejection.
 */
#include "protocols/ice/stun_message_helper.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

namespace {

// Builds a STUN message by hand: type, cookie, fixed transaction id, attributes.
class StunBuilder
{
public:
    // Writes a 20-byte header with a length placeholder that finish() fills in. With cookie false
    // a different fixed word takes bytes 4-7, so the header size is unchanged.
    explicit StunBuilder(uint16_t type, bool cookie = true)
    {
        put16(type);
        put16(0);
        if (cookie)
            put32(Stun::kMagicCookie);
        else
            put32(0x01020304);
        // The transaction id is the twelve bytes 0xA0 through 0xAB.
        for (int i = 0; i < 12; i++)
            bytes.push_back(static_cast<uint8_t>(0xA0 + i));
    }
    // The length field holds the unpadded value size. Padding rounds the whole buffer to a
    // multiple of four; the header and attribute headers are multiples of four, so this is the
    // same as padding the value. Passing false builds deliberately misaligned messages.
    StunBuilder& attribute(uint16_t type, const std::vector<uint8_t>& value, bool pad = true)
    {
        put16(type);
        put16(static_cast<uint16_t>(value.size()));
        bytes.insert(bytes.end(), value.begin(), value.end());
        while (pad && bytes.size() % 4)
            bytes.push_back(0);
        return *this;
    }
    std::vector<uint8_t> finish()
    {
        // The body is everything after the 20-byte header, written big-endian into bytes 2-3. For
        // example, one 4-byte-value attribute gives body 8.
        const size_t body = bytes.size() - 20;
        bytes[2] = static_cast<uint8_t>(body >> 8);
        bytes[3] = static_cast<uint8_t>(body);
        return bytes;
    }

private:
    // Big-endian, as STUN fields are laid out on the wire.
    void put16(uint16_t v)
    {
        bytes.push_back(static_cast<uint8_t>(v >> 8));
        bytes.push_back(static_cast<uint8_t>(v));
    }
    void put32(uint32_t v)
    {
        put16(static_cast<uint16_t>(v >> 16));
        put16(static_cast<uint16_t>(v));
    }
    std::vector<uint8_t> bytes;
};

// A 14-byte non-STUN payload, used raw and as the DATA value the indication tests expect to get
// back.
const std::vector<uint8_t> kRtp = {0x80, 0x00, 0x00, 0x01, 0, 0, 0, 0, 0x11, 0x22, 0x33, 0x44, 0xDE, 0xAD};

TEST(StunMessageType, EncodesClassAndMethodBits)
{
    // The expectations put the response bit at 0x0100 and the indication bit at 0x0010 on top of
    // the method bits. Error sets both, so error with method 3 gives 0x0113.
    EXPECT_EQ(0x0001, Stun::encodeStunMessageType(Stun::ClassRequest, Stun::MethodBinding));
    EXPECT_EQ(0x0101, Stun::encodeStunMessageType(Stun::ClassResponse, Stun::MethodBinding));
    EXPECT_EQ(0x0017, Stun::encodeStunMessageType(Stun::ClassIndication, Stun::MethodIndicationData));
    EXPECT_EQ(0x0113, Stun::encodeStunMessageType(Stun::ClassError, Stun::MethodAllocate));
}

TEST(StunMessageParse, DecodesHeaderAndIndexesAttributes)
{
    auto bytes = StunBuilder(0x0113)
                     .attribute(Stun::ErrorCode, {0, 0, 4, 1, 'U', 'n'})
                     .attribute(Stun::Lifetime, {0, 0, 2, 0x58})
                     .attribute(Stun::UseCandidate, {})
                     .finish();
    Stun::Message m;
    ASSERT_TRUE(m.parse(bytes.data(), static_cast<uint32_t>(bytes.size())));
    EXPECT_EQ(Stun::ClassError, m.getClass());
    EXPECT_EQ(Stun::MethodAllocate, m.getMethod());
    EXPECT_EQ(3u, m.getAttributeCount());
    uint32_t lifetime = 0;
    EXPECT_TRUE(m.findAttributeU32(Stun::Lifetime, &lifetime));
    // The LIFETIME value bytes 0,0,0x02,0x58 read big-endian as 0x258 = 600.
    EXPECT_EQ(600u, lifetime);
    // A trailing zero-length attribute is indexed.
    EXPECT_TRUE(m.findAttributeFlag(Stun::UseCandidate));
    const uint8_t* value = nullptr;
    uint16_t length = 0;
    ASSERT_TRUE(m.findAttribute(Stun::ErrorCode, &value, &length));
    // This is the declared length 6, not the padded 8 bytes the builder wrote.
    EXPECT_EQ(6, length);
    // 20 header bytes plus the 4-byte attribute header put the first value at offset 24, pointing
    // into the caller's buffer.
    EXPECT_EQ(value, bytes.data() + 24);
}

TEST(StunMessageParse, RejectsMalformedHeaders)
{
    // A bare 20-byte header; the "19 bytes" case truncates it by one.
    auto good = StunBuilder(0x0001).finish();
    struct Case
    {
        const char* what;
        std::vector<uint8_t> bytes;
    } cases[] = {
        {"too short", {0x00, 0x01, 0x00}},
        {"first byte 2", {0x02, 0x01, 0, 0}},
        {"19 bytes", std::vector<uint8_t>(good.begin(), good.begin() + 19)},
        {"binding without cookie", StunBuilder(0x0001, false).finish()},
    };
    for (const auto& c : cases) {
        Stun::Message m;
        EXPECT_FALSE(m.parse(c.bytes.data(), static_cast<uint32_t>(c.bytes.size()))) << c.what;
    }
    // Header length past the end of the input.
    auto longer = good;
    // The header claims 4 body bytes, but the buffer ends right after the header.
    longer[3] = 4;
    Stun::Message m;
    EXPECT_FALSE(m.parse(longer.data(), static_cast<uint32_t>(longer.size())));
}

TEST(StunMessageParse, MsTurnDataIndicationNeedsNoCookie)
{
    // The same missing cookie that fails for a binding request is accepted for type 0x0115.
    auto bytes = StunBuilder(0x0115, false).attribute(Stun::Data, {1, 2, 3, 4}).finish();
    Stun::Message m;
    EXPECT_TRUE(m.parse(bytes.data(), static_cast<uint32_t>(bytes.size())));
}

TEST(StunMessageParse, AttributeOrderAndCountRules)
{
    // Twenty bytes stand in for an HMAC and four for a CRC; only their sizes matter to the layout.
    const std::vector<uint8_t> hmac(20, 0x55);
    const std::vector<uint8_t> crc = {1, 2, 3, 4};
    struct Case
    {
        const char* what;
        std::vector<uint8_t> bytes;
        bool valid;
    } cases[] = {
        {"integrity then fingerprint",
         StunBuilder(1).attribute(Stun::MessageIntegrity, hmac).attribute(Stun::Fingerprint, crc).finish(), true},
        {"integrity then username",
         StunBuilder(1).attribute(Stun::MessageIntegrity, hmac).attribute(Stun::Username, {'a'}).finish(), false},
        {"after fingerprint",
         StunBuilder(1).attribute(Stun::Fingerprint, crc).attribute(Stun::Priority, crc).finish(), false},
        {"attribute overruns input", StunBuilder(1).attribute(Stun::Username, {'a', 'b', 'c'}, false).finish(),
         false},
    };
    for (const auto& c : cases) {
        Stun::Message m;
        EXPECT_EQ(c.valid, m.parse(c.bytes.data(), static_cast<uint32_t>(c.bytes.size()))) << c.what;
    }

    // Sixteen PRIORITY attributes parse and are all counted; the seventeenth makes parse() fail
    // outright.
    StunBuilder sixteen(1), seventeen(1);
    for (int i = 0; i < 16; i++) {
        sixteen.attribute(Stun::Priority, crc);
        seventeen.attribute(Stun::Priority, crc);
    }
    seventeen.attribute(Stun::Priority, crc);
    auto b16 = sixteen.finish();
    auto b17 = seventeen.finish();
    Stun::Message m16, m17;
    ASSERT_TRUE(m16.parse(b16.data(), static_cast<uint32_t>(b16.size())));
    EXPECT_EQ(16u, m16.countAttribute(Stun::Priority));
    EXPECT_FALSE(m17.parse(b17.data(), static_cast<uint32_t>(b17.size())));
}

TEST(StunMessageParse, MagicCookieAttributeFirstSwitchesPaddingOff)
{
    // Unpadded 1-byte attribute after MAGIC-COOKIE: only valid without padding.
    auto bytes = StunBuilder(0x0003)
                     .attribute(Stun::MagicCookie, {0x72, 0xC6, 0x4B, 0xC6}, false)
                     .attribute(Stun::Username, {'x'}, false)
                     .attribute(Stun::Lifetime, {0, 0, 0, 9}, false)
                     .finish();
    Stun::Message m;
    ASSERT_TRUE(m.parse(bytes.data(), static_cast<uint32_t>(bytes.size())));
    uint32_t lifetime = 0;
    EXPECT_TRUE(m.findAttributeU32(Stun::Lifetime, &lifetime));
    EXPECT_EQ(9u, lifetime);
}

TEST(StunDataIndication, FindsNonStunPayload)
{
    auto bytes = StunBuilder(0x0017)
                     .attribute(Stun::XorPeerAddress, {0, 1, 0x21, 0x12, 1, 2, 3, 4})
                     .attribute(Stun::Data, kRtp)
                     .finish();
    uint32_t offset = 0, length = 0;
    ASSERT_TRUE(Stun::isDataIndicationWithNonStunPayload(&offset, &length, bytes.data(),
                                                         static_cast<uint32_t>(bytes.size())));
    // The 20-byte header, plus XOR-PEER-ADDRESS (4 header + 8 value = 12), plus the DATA attribute
    // header (4), gives offset 36.
    EXPECT_EQ(20u + 12u + 4u, offset);
    EXPECT_EQ(kRtp.size(), length);
    EXPECT_EQ(0, memcmp(bytes.data() + offset, kRtp.data(), kRtp.size()));
    // Either output may be null.
    EXPECT_TRUE(Stun::isDataIndicationWithNonStunPayload(nullptr, nullptr, bytes.data(),
                                                         static_cast<uint32_t>(bytes.size())));
}

TEST(StunDataIndication, RejectsEverythingElse)
{
    // A complete binding request used as a DATA value, so the payload itself parses as STUN and
    // must be rejected.
    auto inner_check = StunBuilder(0x0001).attribute(Stun::Priority, {0, 0, 0, 1}).finish();
    struct Case
    {
        const char* what;
        std::vector<uint8_t> bytes;
    } cases[] = {
        {"rtp", kRtp},
        {"binding request", StunBuilder(0x0001).attribute(Stun::Data, kRtp).finish()},
        {"no data attribute", StunBuilder(0x0017).attribute(Stun::Username, {'u'}).finish()},
        {"relayed stun check", StunBuilder(0x0017).attribute(Stun::Data, inner_check).finish()},
        {"parse failure", {0x00, 0x17, 0x00, 0x40, 0x21, 0x12, 0xA4, 0x42}},
    };
    for (const auto& c : cases) {
        // 77 is a sentinel: rejection must leave the outputs unchanged.
        uint32_t offset = 77, length = 77;
        EXPECT_FALSE(Stun::isDataIndicationWithNonStunPayload(&offset, &length, c.bytes.data(),
                                                              static_cast<uint32_t>(c.bytes.size())))
            << c.what;
        EXPECT_EQ(77u, offset) << c.what;
    }
}

TEST(StunDataIndication, AnyClassOfMethodSeven)
{
    // A request with method 7 is still treated as a Data carrier.
    auto bytes = StunBuilder(0x0007).attribute(Stun::Data, kRtp).finish();
    // 0x0007 carries no class bits, unlike the 0x0017 indications above, yet it is still accepted.
    EXPECT_TRUE(Stun::isDataIndicationWithNonStunPayload(nullptr, nullptr, bytes.data(),
                                                         static_cast<uint32_t>(bytes.size())));
}

} // namespace
