// Writers, finalising, readers, stream parsing, the integrity and fingerprint checks
// and the names, on messages built here.
#include "common/logging/tests/capture_logger.h"
#include "protocols/ice/ice_logger.h"
#include "protocols/ice/stun_digest.h"
#include "protocols/ice/tests/stun_test_support.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <list>
#include <set>
#include <string>
#include <thread>

namespace {

using namespace stun_test;

// A fixed id whose first four bytes are the magic cookie 0x2112A442. Layouts built from it give
// the same hex on every run and pass the cookie check.
const uint8_t kId[16] = {0x21, 0x12, 0xA4, 0x42, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};

// Bytes after the 20-byte header (after the ChannelData header too).
std::string attributesHex(const Stun::Message& m)
{
    uint32_t size = 0;
    // nonChannelData skips a ChannelData frame when there is one and reports the size of the STUN
    // message alone. The 20-byte header is then skipped, so callers need a message of at least 20
    // bytes.
    const uint8_t* p = m.nonChannelData(&size);
    return toHex(p + 20, size - 20);
}

// Parsed messages point into their bytes: literal test messages live to the end.
const Bytes& keep(Bytes bytes)
{
    // A std::list never moves its elements when one is appended, so each returned reference stays
    // valid for the whole run. A vector could reallocate and leave earlier parsed messages
    // pointing at freed bytes.
    static std::list<Bytes> kept;
    kept.push_back(std::move(bytes));
    return kept.back();
}

Stun::Message* parsed(Stun::Message& m, const Bytes& bytes)
{
    // Returns the message or null, so callers can use ASSERT_TRUE or compare with nullptr. The
    // bytes must outlive m.
    return m.parse(bytes.data(), static_cast<uint32_t>(bytes.size())) ? &m : nullptr;
}

// Installs the capture logger as the global ice_logger for its lifetime. Clearing it on exit means
// later code runs without a logger, which the silent-failure check in the warning test relies on.
class ScopedIceLogger
{
public:
    ScopedIceLogger() { ice_logger = &logger; }
    ~ScopedIceLogger() { ice_logger = nullptr; }
    CaptureLogger logger;
};

// The edge cases of the codec, one row each.
TEST(StunCodec, EdgeCases)
{
    Stun::Message::initialise();
    // Each row is a named check, run under SCOPED_TRACE so that a failure names its case.
    struct Row
    {
        const char* name;
        std::function<void()> check;
    } rows[] = {
        {"empty binding request",
         [] {
             Stun::Message m;
             uint8_t id[16];
             Stun::generateTransactionId(id);
             // An empty request is 20 bytes: type 0x0001, length 0, then the 16 id bytes as given.
             ASSERT_TRUE(m.initialise(Stun::ClassRequest, Stun::MethodBinding, id, 0));
             ASSERT_TRUE(m.finalise());
             ASSERT_EQ(20u, m.size());
             EXPECT_EQ("0001", toHex(m.data(), 2));
             EXPECT_EQ("0000", toHex(m.data() + 2, 2));
             EXPECT_EQ(0, memcmp(m.data() + 4, id, 16));
         }},
        {"fingerprint only",
         [] {
             Stun::Message m;
             ASSERT_TRUE(m.initialise(Stun::ClassRequest, Stun::MethodBinding, kId, 0));
             ASSERT_TRUE(m.addAttributeFingerprint());
             ASSERT_TRUE(m.finalise());
             // 20 header bytes, 4 for the attribute header and 4 for the CRC, so the length field
             // reads 0x0008.
             ASSERT_EQ(28u, m.size());
             EXPECT_EQ("0008", toHex(m.data() + 2, 2));
             // The CRC covers the 20 header bytes, final length included.
             const uint32_t crc = Stun::crc32(m.data(), 20) ^ Stun::kFingerprintXor;
             // The XORed CRC is stored big-endian right after the attribute header, at byte 24.
             uint8_t expected[4] = {uint8_t(crc >> 24), uint8_t(crc >> 16), uint8_t(crc >> 8), uint8_t(crc)};
             EXPECT_EQ(toHex(expected, 4), toHex(m.data() + 24, 4));
             EXPECT_EQ("fp=ok", pythonCheck(messageBytes(m), {}, false));
         }},
        {"u8 with and without padding",
         [] {
             Stun::Message m;
             m.initialise(Stun::ClassRequest, Stun::MethodBinding, kId, 0);
             ASSERT_TRUE(m.addAttributeU8(Stun::EvenPort, 0x80));
             // With padding on, the one-byte value 0x80 is followed by three zero bytes, while the
             // length field still says 1.
             EXPECT_EQ("0018000180000000", attributesHex(m));
             Stun::Message ms;
             ms.configureForMsTurn();
             ms.initialise(Stun::ClassRequest, Stun::MethodAllocate, kId, 0);
             ASSERT_TRUE(ms.addAttributeU8(Stun::EvenPort, 0x80));
             // In MS-TURN mode the same attribute ends right after its one value byte.
             EXPECT_EQ("0018000180", attributesHex(ms));
         }},
        {"string padded with NUL against plain string",
         [] {
             Stun::Message m;
             m.initialise(Stun::ClassRequest, Stun::MethodBinding, kId, 0);
             ASSERT_TRUE(m.addAttributeStringPaddedWithNull(Stun::CandidateIdentifier, "abcde"));
             ASSERT_TRUE(m.addAttributeString(Stun::Software, "abcde"));
             // The NUL-padded writer counts its padding in the length field (0x0008 for five
             // letters). The plain writer records 5 and pads outside the length.
             EXPECT_EQ("805400086162636465000000"
                       "802200056162636465000000",
                       attributesHex(m));
         }},
        {"cookie attribute first switches padding off when parsing",
         [] {
             // Type 0x0003 with length 0x15 = 21. An attribute of type 0x000f comes first (8
             // bytes), then a one-byte value with no padding (5 bytes), then LIFETIME (8 bytes): 8
             // + 5 + 8 = 21.
             const Bytes bytes = fromHex("00030015 2112a442 000000000000000000000000"
                                         "000f0004 72c64bc6 00060001 78 000d0004 00000009");
             Stun::Message m;
             ASSERT_TRUE(parsed(m, bytes));
             uint32_t lifetime = 0;
             EXPECT_TRUE(m.findAttributeU32(Stun::Lifetime, &lifetime));
             // LIFETIME reads as 9 only if the parser skipped no padding after the one-byte value,
             // which shows padding was switched off.
             EXPECT_EQ(9u, lifetime);
             EXPECT_TRUE(m.isMsTurnResponse());
         }},
        {"sixteen attributes parse, seventeen do not",
         [] {
             for (int n : {16, 17}) {
                 Stun::Message b;
                 b.initialise(Stun::ClassRequest, Stun::MethodBinding, kId, 0);
                 for (int i = 0; i < n; i++)
                     b.addAttributeU32(Stun::Priority, uint32_t(i));
                 b.finalise();
                 const Bytes bytes = messageBytes(b);
                 Stun::Message m;
                 // Sixteen is the most the parser indexes; a seventeenth attribute makes the whole
                 // parse fail.
                 EXPECT_EQ(n == 16, m.parse(bytes.data(), uint32_t(bytes.size()))) << n;
                 if (n == 16) {
                     EXPECT_EQ(16u, m.countAttribute(Stun::Priority));
                 }
             }
         }},
        {"trailing zero-length attribute is indexed",
         [] {
             Stun::Message b;
             b.initialise(Stun::ClassRequest, Stun::MethodBinding, kId, 0);
             b.addAttributeU32(Stun::Priority, 7);
             b.addAttributeFlag(Stun::UseCandidate);
             b.finalise();
             const Bytes bytes = messageBytes(b);
             Stun::Message m;
             ASSERT_TRUE(parsed(m, bytes));
             // USE-CANDIDATE has no value and ends exactly at the end of the message, the boundary
             // case for the attribute walk.
             EXPECT_TRUE(m.findAttributeFlag(Stun::UseCandidate));
         }},
        {"attribute order around integrity and fingerprint",
         [] {
             // The header length field is left at 0 in every case, and the valid case still
             // parses. The zeroed MESSAGE-INTEGRITY and FINGERPRINT values are never checked here.
             const std::string head = "00010000 2112a442 000000000000000000000000";
             const std::string mi = "00080014 0000000000000000000000000000000000000000";
             const std::string fp = "80280004 00000000";
             const std::string user = "00060004 75736572";
             struct
             {
                 std::string body;
                 bool valid;
             } cases[] = {{mi + fp, true}, {mi + user, false}, {fp + user, false}, {fp + fp, false}};
             for (auto& c : cases) {
                 Stun::Message m;
                 EXPECT_EQ(c.valid, parsed(m, keep(fromHex(head + c.body))) != nullptr) << c.body;
             }
         }},
        {"cookie required except in the MS-TURN Data indication",
         [] {
             Stun::Message a, b;
             // Type 0x0115 with 01020304 where the cookie belongs still parses, carrying one
             // 4-byte DATA attribute.
             EXPECT_TRUE(parsed(a, keep(fromHex("01150008 01020304 000000000000000000000000 00130004 01020304"))));
             // The same non-cookie bytes in a Binding request are refused.
             EXPECT_FALSE(parsed(b, keep(fromHex("00010000 01020304 000000000000000000000000"))));
         }},
        {"stream parsing: short, raw and framed",
         [] {
             Stun::Message b;
             b.initialise(Stun::ClassRequest, Stun::MethodBinding, kId, 0);
             b.addAttributeU32(Stun::Priority, 1);
             b.finalise();
             const Bytes raw = messageBytes(b);
             uint32_t consumed = 99;
             Stun::Message m1;
             // 19 bytes are short of the 20-byte header, so the parser asks for more and consumes
             // nothing.
             EXPECT_EQ(Stun::NeedMoreData, m1.parseStreamData(raw.data(), 19, &consumed));
             EXPECT_EQ(0u, consumed);
             // A two-byte big-endian length prefix, the 28-byte message and one extra byte. The
             // message is under 256 bytes, so only the low length byte is set.
             Bytes framed(2 + raw.size() + 1, 0);
             framed[1] = uint8_t(raw.size());
             std::copy(raw.begin(), raw.end(), framed.begin() + 2);
             framed.back() = 0xEE;  // start of the next frame stays
             Stun::Message m2;
             EXPECT_EQ(Stun::ValidFramedStun, m2.parseStreamData(framed.data(), uint32_t(framed.size()), &consumed));
             // 2 prefix bytes, the 20-byte header and the 8-byte PRIORITY attribute make 30 bytes,
             // leaving the trailing 0xEE unread.
             EXPECT_EQ(8u + 22u, consumed);
             uint32_t priority = 0;
             EXPECT_TRUE(m2.findAttributeU32(Stun::Priority, &priority));
             Stun::Message m3;
             EXPECT_EQ(Stun::ValidRawStun, m3.parseStreamData(raw.data(), uint32_t(raw.size()), &consumed));
             EXPECT_EQ(raw.size(), consumed);
             Stun::Message m4;
             // 29 bytes hold the prefix and 27 of the 28 message bytes, one short, so nothing is
             // consumed.
             EXPECT_EQ(Stun::NeedMoreData, m4.parseStreamData(framed.data(), 29, &consumed));
             EXPECT_EQ(0u, consumed);
             Bytes junk(40, 0x55);
             Stun::Message m5;
             EXPECT_EQ(Stun::NotValidStun, m5.parseStreamData(junk.data(), uint32_t(junk.size()), &consumed));
             // Junk that is neither framed nor raw STUN is consumed whole, all 40 bytes, so a
             // stream reader can move past it.
             EXPECT_EQ(40u, consumed);
             // Framed and cookie in place, but the attributes overrun the frame.
             Bytes broken = framed;
             // Byte 25 is the low byte of the PRIORITY length (2 prefix bytes, 20 header bytes,
             // then type and length). A length of 40 runs past the 28-byte message, and the parser
             // consumes the whole 31-byte buffer, trailing byte included.
             broken[2 + 20 + 3] = 40;
             Stun::Message m6;
             EXPECT_EQ(Stun::NotValidStun, m6.parseStreamData(broken.data(), uint32_t(broken.size()), &consumed));
             EXPECT_EQ(broken.size(), consumed);
         }},
        {"error code reads and writes",
         [] {
             Stun::Message m;
             // ERROR-CODE keeps the class in the third value byte and the number in the fourth:
             // 0x04 and 0x26 = 38 give 438. A null reason buffer of size 0 is accepted.
             ASSERT_TRUE(parsed(m, keep(fromHex("01130008 2112a442 000000000000000000000000 00090004 00000426"))));
             uint16_t code = 0;
             ASSERT_TRUE(m.findAttributeError(&code, nullptr, 0));
             EXPECT_EQ(438, code);
             Stun::Message b;
             b.initialise(Stun::ClassError, Stun::MethodBinding, kId, 0);
             ASSERT_TRUE(b.addAttributeError(487));
             // 487 is written as class 4 and number 87, which is 0x57.
             EXPECT_EQ("0009000400000457", attributesHex(b));
         }},
        {"classic integrity over 52 and 64 byte prefixes",
         [] {
             const Bytes key = textBytes("classic-key");
             for (uint32_t prefix : {52u, 64u}) {
                 Stun::Message m;
                 m.initialise(Stun::ClassRequest, Stun::MethodBinding, kId, 0);
                 // prefix - 20 bytes of attributes: one USERNAME of prefix - 24 bytes.
                 const std::string user(prefix - 24, 'u');
                 ASSERT_TRUE(m.addAttributeString(Stun::Username, user.c_str()));
                 ASSERT_TRUE(m.addAttributeMessageIntegrity(key.data(), uint32_t(key.size()), true));
                 ASSERT_TRUE(m.addAttributeFingerprint());
                 ASSERT_TRUE(m.finalise());
                 const Bytes bytes = messageBytes(m);
                 // prefix bytes, then 24 for MESSAGE-INTEGRITY and 8 for FINGERPRINT.
                 ASSERT_EQ(prefix + 32, bytes.size());
                 // The hashed text: the prefix, zero-padded to 64, header length covering FINGERPRINT.
                 Bytes hashed(bytes.begin(), bytes.begin() + prefix);
                 // The 52-byte case gets 12 zero bytes and the 64-byte case needs none. The hashed
                 // bytes come from the finished message, so the header length already counts
                 // FINGERPRINT.
                 hashed.resize(64, 0);
                 uint8_t digest[20];
                 Stun::hmacSha1(key.data(), uint32_t(key.size()), hashed.data(), 64, nullptr, 0, 0, digest);
                 // The digest sits after the 4-byte MESSAGE-INTEGRITY attribute header, at prefix
                 // + 4.
                 EXPECT_EQ(toHex(digest, 20), toHex(bytes.data() + prefix + 4, 20)) << prefix;
                 EXPECT_EQ("mi=ok fp=ok", pythonCheck(bytes, key, true)) << prefix;
                 Stun::Message r;
                 ASSERT_TRUE(parsed(r, bytes));
                 EXPECT_TRUE(r.checkMessageIntegrity(key.data(), uint32_t(key.size()), true));
                 // The classic digest fails the non-classic check, so the two forms differ for the
                 // same key.
                 EXPECT_FALSE(r.checkMessageIntegrity(key.data(), uint32_t(key.size()), false));
             }
         }},
    };
    for (auto& row : rows) {
        SCOPED_TRACE(row.name);
        row.check();
    }
}

TEST(StunCodec, WritersLayOutEachAttribute)
{
    const uint8_t connection[20] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20};
    const uint8_t bytes3[3] = {0xAA, 0xBB, 0xCC};
    struct Row
    {
        const char* name;
        // write runs once on a message with padding and once on an MS-TURN one; padded and
        // unpadded hold the expected attribute bytes for each.
        std::function<bool(Stun::Message&)> write;
        // For u16 0x4001 the padded form adds two zero bytes. u32 and u64 need none, and 3 bytes
        // get one. A flag and empty bytes are a 4-byte header only.
        const char* padded;
        // The percentage is the u32 42, a u16 name length of 3 and 'cpu', 9 bytes in all, padded
        // to 12 only in the padded form. The address-family value is 0x01 for IPv4 or 0x02 for
        // IPv6, then three zero bytes.
        const char* unpadded;
    } rows[] = {
        {"u16", [](Stun::Message& m) { return m.addAttributeU16(Stun::ChannelNumber, 0x4001); }, "000c000240010000",
         "000c00024001"},
        {"u32", [](Stun::Message& m) { return m.addAttributeU32(Stun::Lifetime, 600); }, "000d000400000258",
         "000d000400000258"},
        {"u64", [](Stun::Message& m) { return m.addAttributeU64(Stun::IceControlling, 0x0102030405060708ull); },
         "802a00080102030405060708", "802a00080102030405060708"},
        {"bytes", [&](Stun::Message& m) { return m.addAttributeBytes(Stun::Data, bytes3, 3); }, "00130003aabbcc00",
         "00130003aabbcc"},
        {"empty bytes", [&](Stun::Message& m) { return m.addAttributeBytes(Stun::Data, bytes3, 0); }, "00130000",
         "00130000"},
        {"flag", [](Stun::Message& m) { return m.addAttributeFlag(Stun::OrvelRemoteTrust); }, "90100000",
         "90100000"},
        {"requested family v4", [](Stun::Message& m) { return m.addAttributeRequestedAddressFamily(true); },
         "0017000401000000", "0017000401000000"},
        {"requested family v6", [](Stun::Message& m) { return m.addAttributeRequestedAddressFamily(false); },
         "0017000402000000", "0017000402000000"},
        {"sequence number",
         [&](Stun::Message& m) { return m.addAttributeMsSequenceNumber(connection, 5); },
         "80500018" "0102030405060708090a0b0c0d0e0f1011121314" "00000005",
         "80500018" "0102030405060708090a0b0c0d0e0f1011121314" "00000005"},
        {"percentage", [](Stun::Message& m) { return m.addAttributeOrvelPercentage(42, "cpu"); },
         "90010009" "0000002a" "0003" "637075" "000000", "90010009" "0000002a" "0003" "637075"},
        {"plain address v4",
         [](Stun::Message& m) {
             IpAddress a = ipv4("192.0.2.1");
             return m.addAttributeAddress(Stun::MappedAddress, &a, 32853);
         },
         "000100080001" "8055" "c0000201", "000100080001" "8055" "c0000201"},
        {"xor address v4",
         [](Stun::Message& m) {
             IpAddress a = ipv4("192.0.2.1");
             // Port 0x8055 XOR 0x2112 gives 0xa147, and c0000201 XOR 2112a442 gives e112a643.
             return m.addAttributeXorAddress(Stun::XorPeerAddress, &a, 32853);
         },
         "001200080001a147e112a643", "001200080001a147e112a643"},
        {"padTo4Bytes after odd bytes",
         [&](Stun::Message& m) {
             m.disablePaddingChecks();
             m.addAttributeBytes(Stun::Data, bytes3, 3);
             // With padding checks off, neither the writer nor padTo4Bytes adds padding, so both
             // forms end at the three value bytes.
             return m.padTo4Bytes();
         },
         "00130003aabbcc", "00130003aabbcc"},
    };
    for (auto& row : rows) {
        SCOPED_TRACE(row.name);
        Stun::Message padded, unpadded;
        padded.initialise(Stun::ClassRequest, Stun::MethodAllocate, kId, 0);
        unpadded.configureForMsTurn();
        unpadded.initialise(Stun::ClassRequest, Stun::MethodAllocate, kId, 0);
        EXPECT_TRUE(row.write(padded));
        EXPECT_TRUE(row.write(unpadded));
        EXPECT_EQ(row.padded, attributesHex(padded));
        EXPECT_EQ(row.unpadded, attributesHex(unpadded));
    }
    // padTo4Bytes pads with padding on.
    Stun::Message m;
    m.initialise(Stun::ClassRequest, Stun::MethodAllocate, kId, 0);
    m.disablePaddingChecks();
    m.addAttributeU8(Stun::EvenPort, 1);
    Stun::Message p;
    p.initialise(Stun::ClassRequest, Stun::MethodAllocate, kId, 0);
    // 20 header bytes, 4 attribute header bytes and the one value byte, with nothing padded.
    EXPECT_EQ(25u, m.size());
    EXPECT_TRUE(p.addAttributeU8(Stun::EvenPort, 1));
    EXPECT_TRUE(p.padTo4Bytes());
    // With padding on, the writer already pads to 28, and padTo4Bytes adds nothing more.
    EXPECT_EQ(28u, p.size());
}

TEST(StunCodec, AddressesRoundTrip)
{
    // Two IPv4 and two IPv6 texts, each written through three writers with port 65535 or 1 and
    // read back.
    const char* texts[] = {"192.0.2.1", "10.255.0.7", "2001:db8:1234:5678:11:2233:4455:6677", "::1"};
    for (const char* text : texts) {
        SCOPED_TRACE(text);
        IpAddress address;
        ASSERT_TRUE(ipAddressFromString(&address, text, strlen(text)));
        sockaddr_storage storage = {};
        // The sockaddr overload of the plain writer takes its port from the storage, here 65535,
        // the top of the range.
        ipPortToSockaddrStorage(&storage, &address, 65535);
        Stun::Message b;
        uint8_t id[16];
        Stun::generateTransactionId(id);
        b.initialise(Stun::ClassResponse, Stun::MethodAllocate, id, 0);
        ASSERT_TRUE(b.addAttributeAddress(Stun::MappedAddress, &storage));
        ASSERT_TRUE(b.addAttributeXorAddress(Stun::XorRelayedAddress, &address, 65535));
        ASSERT_TRUE(b.addAttributeXorAddress(Stun::XorMappedAddress, &address, 1));
        b.finalise();
        const Bytes bytes = messageBytes(b);
        Stun::Message m;
        ASSERT_TRUE(parsed(m, bytes));
        IpAddress out;
        uint16_t port = 0;
        ASSERT_TRUE(m.findAttributeAddress(Stun::MappedAddress, &out, &port));
        EXPECT_TRUE(ipAddressesEqual(&address, &out));
        EXPECT_EQ(65535, port);
        sockaddr_storage out_storage;
        ASSERT_TRUE(m.findAttributeAddress(Stun::MappedAddress, &out_storage));
        IpAddress via;
        ipPortFromSockaddrStorage(&via, &port, &out_storage);
        EXPECT_TRUE(ipAddressesEqual(&address, &via));
        ASSERT_TRUE(m.findAttributeXorAddress(Stun::XorRelayedAddress, &out, &port));
        EXPECT_TRUE(ipAddressesEqual(&address, &out));
        EXPECT_EQ(65535, port);
        // The XORed value read plainly is not the address, and XORing it back gives it.
        ASSERT_TRUE(m.findAttributeAddress(Stun::XorMappedAddress, &out_storage));
        ipPortFromSockaddrStorage(&via, &port, &out_storage);
        EXPECT_FALSE(ipAddressesEqual(&address, &via));
        m.performXorAddress(&out_storage, Stun::kMagicCookie);
        ipPortFromSockaddrStorage(&via, &port, &out_storage);
        EXPECT_TRUE(ipAddressesEqual(&address, &via));
        EXPECT_EQ(1, port);
    }
}

TEST(StunCodec, ReadersStayInsideTheirAttribute)
{
    // Values shorter than their family or format needs are refused.
    struct Row
    {
        const char* name;
        const char* attribute;
    } rows[] = {
        {"ipv4 in 7 bytes", "00010007 00010001 c00002 00"},
        {"ipv6 in 19 bytes", "00010013 00020001 20010db8000000000000000000000000"},
        {"ipv6 in ipv4 size", "00010008 00020001 c0000201"},
        {"empty", "00010000"},
    };
    for (auto& row : rows) {
        SCOPED_TRACE(row.name);
        Bytes bytes = fromHex(std::string("01010000 2112a442 000000000000000000000000") + row.attribute);
        // The header length is rewritten to the attribute bytes actually present, so the message
        // parses and only the readers see the short value. For example, the 7-byte row is 12 bytes
        // with its padding.
        bytes[3] = uint8_t(bytes.size() - 20);
        Stun::Message m;
        ASSERT_TRUE(parsed(m, bytes));
        IpAddress address;
        uint16_t port;
        sockaddr_storage storage;
        EXPECT_FALSE(m.findAttributeAddress(Stun::MappedAddress, &address, &port));
        EXPECT_FALSE(m.findAttributeAddress(Stun::MappedAddress, &storage));
        const uint8_t* value = nullptr;
        uint16_t length = 0;
        // The raw attribute stays reachable; only the address readers refuse it.
        ASSERT_TRUE(m.findAttribute(Stun::MappedAddress, &value, &length));
        EXPECT_FALSE(Stun::Message::attributeAddressFromData(value, length, &storage));
    }
    // Any family but 2 is IPv4.
    Stun::Message f;
    // Family 0x07, port 0x0050 = 80, address 7f000001.
    ASSERT_TRUE(parsed(f, keep(fromHex("01010008 2112a442 000000000000000000000000 00010008 00070050 7f000001"))));
    IpAddress address;
    uint16_t port = 0;
    ASSERT_TRUE(f.findAttributeAddress(Stun::MappedAddress, &address, &port));
    EXPECT_EQ("127.0.0.1", ipAddressToStdString(&address));
    EXPECT_EQ(80, port);

    Stun::Message e;
    // ERROR-CODE with 3 value bytes, one short of class and number.
    ASSERT_TRUE(parsed(e, keep(fromHex("01130008 2112a442 000000000000000000000000 00090003 000004 00"))));
    uint16_t code = 0;
    EXPECT_FALSE(e.findAttributeError(&code, nullptr, 0));

    // Fixed-size readers want their exact size; the 16-bit one at least 2 bytes.
    Stun::Message s;
    // Header length 0x1c = 28: LIFETIME with 3 value bytes (8 with padding), ICE-CONTROLLED with 7
    // (12) and CHANNEL-NUMBER with 3 (8).
    ASSERT_TRUE(parsed(s, keep(fromHex("0101001c 2112a442 000000000000000000000000"
                                  "000d0003 00025800 80290007 01020304050607 00 000c0003 40010000"))));
    uint32_t u32;
    uint64_t u64;
    uint16_t u16 = 0;
    uint8_t u8;
    EXPECT_FALSE(s.findAttributeU32(Stun::Lifetime, &u32));
    EXPECT_FALSE(s.findAttributeU64(Stun::IceControlled, &u64));
    // Reading the 3-byte LIFETIME as one byte fails too, so the size must match exactly.
    EXPECT_FALSE(s.findAttributeU8(Stun::Lifetime, &u8));
    // The 16-bit reader takes the first two of the three bytes, 0x4001.
    EXPECT_TRUE(s.findAttributeU16(Stun::ChannelNumber, &u16));
    EXPECT_EQ(0x4001, u16);
}

TEST(StunCodec, ErrorReasonAndStringsAreBounded)
{
    Stun::Message m;
    // An ERROR-CODE of 12 bytes (4 for class and number, then an 8-byte reason) followed by a
    // 4-byte USERNAME.
    ASSERT_TRUE(parsed(m, keep(fromHex("01130018 2112a442 000000000000000000000000"
                                  "0009000c 00000401 556e617574686f72"  // 401 "Unauthor"
                                  "00060004 75736572"))));
    uint16_t code = 0;
    char reason[5];
    ASSERT_TRUE(m.findAttributeError(&code, reason, sizeof(reason)));
    EXPECT_EQ(401, code);
    // A 5-byte buffer holds 4 reason characters and the NUL.
    EXPECT_STREQ("Unau", reason);
    char text[3] = {'x', 'x', 'x'};
    // The return is the attribute's full length, 4, while only 2 characters and a NUL fit in the
    // 3-byte buffer.
    EXPECT_EQ(4u, m.findAttributeString(Stun::Username, text, sizeof(text)));
    EXPECT_STREQ("us", text);
    EXPECT_EQ(0u, m.findAttributeString(Stun::Realm, text, sizeof(text)));
    // A missing attribute gives 0 and still writes an empty string over the 'x' bytes.
    EXPECT_STREQ("", text);
}

TEST(StunCodec, AllXorAddressesCountsWhatDidNotFit)
{
    Stun::Message b;
    b.initialise(Stun::ClassIndication, Stun::MethodConnectionAttempt, kId, 0);
    const char* peers[] = {"10.0.0.1", "10.0.0.2", "10.0.0.3"};
    for (int i = 0; i < 3; i++) {
        IpAddress a = ipv4(peers[i]);
        b.addAttributeXorAddress(Stun::XorPeerAddress, &a, uint16_t(1000 + i));
    }
    b.finalise();
    const Bytes bytes = messageBytes(b);
    Stun::Message m;
    ASSERT_TRUE(parsed(m, bytes));
    Stun::Message::XorTransport out[3];
    uint32_t count = 0;
    // The return counts the addresses written into out; count reports every matching attribute in
    // the message.
    EXPECT_EQ(3u, m.findAllXorAddresses(Stun::XorPeerAddress, out, 3, &count));
    EXPECT_EQ(3u, count);
    EXPECT_EQ("10.0.0.3", ipAddressToStdString(&out[2].address));
    EXPECT_EQ(1002, out[2].port);
    // With room for 2 of 3, two are written and count still says 3, so the caller can tell the
    // list was cut.
    EXPECT_EQ(2u, m.findAllXorAddresses(Stun::XorPeerAddress, out, 2, &count));
    EXPECT_EQ(3u, count);
    // An absent type gives 0 for both.
    EXPECT_EQ(0u, m.findAllXorAddresses(Stun::XorMappedAddress, out, 2, &count));
    EXPECT_EQ(0u, count);
}

TEST(StunCodec, PercentageNeedsTheExactName)
{
    Stun::Message b;
    b.initialise(Stun::ClassResponse, Stun::MethodAllocate, kId, 0);
    b.addAttributeOrvelPercentage(10, "cpu");
    b.addAttributeOrvelPercentage(20, "cpu2");
    b.finalise();
    const Bytes bytes = messageBytes(b);
    Stun::Message m;
    ASSERT_TRUE(parsed(m, bytes));
    uint32_t value = 0;
    EXPECT_TRUE(m.findAttributePercentage("cpu2", &value));
    EXPECT_EQ(20u, value);
    // 'cpu' matches the first attribute rather than 'cpu2', and the prefix 'cp' matches neither,
    // so names compare in full.
    EXPECT_TRUE(m.findAttributePercentage("cpu", &value));
    EXPECT_EQ(10u, value);
    EXPECT_FALSE(m.findAttributePercentage("cp", &value));
    // A name length past the value is refused.
    Stun::Message bad;
    // Value length 10: the 4-byte number, a 2-byte name length of 9, and only 4 bytes left for the
    // name.
    ASSERT_TRUE(parsed(bad, keep(fromHex("01030010 2112a442 000000000000000000000000 9001000a 0000000a 0009 63707500 0000"))));
    EXPECT_FALSE(bad.findAttributePercentage("cpu", &value));
}

TEST(StunCodec, ChannelDataFrameWrapsTheMessage)
{
    Stun::Message m;
    // A nonzero channel makes the builder put a 4-byte ChannelData header in front of the STUN
    // message.
    ASSERT_TRUE(m.initialise(Stun::ClassRequest, Stun::MethodRefresh, kId, 0x4001));
    ASSERT_TRUE(m.addAttributeU32(Stun::Lifetime, 600));
    ASSERT_TRUE(m.addAttributeFingerprint());
    ASSERT_TRUE(m.finalise());
    // 4 frame bytes, 20 header bytes, 8 for LIFETIME and 8 for FINGERPRINT.
    ASSERT_EQ(4u + 20u + 8u + 8u, m.size());
    // Channel 0x4001 and a frame length of 0x0024 = 36, the size of the STUN message without the
    // frame.
    EXPECT_EQ("40010024", toHex(m.data(), 4));
    EXPECT_EQ(0x4001, m.getChannel());
    uint32_t size = 0;
    const uint8_t* stun = m.nonChannelData(&size);
    EXPECT_EQ(m.data() + 4, stun);
    EXPECT_EQ(36u, size);
    EXPECT_EQ("0004", toHex(stun, 2));
    // The STUN length field counts only the attributes: 16.
    EXPECT_EQ("0010", toHex(stun + 2, 2));
    const Bytes inner(stun, stun + size);
    EXPECT_EQ("fp=ok", pythonCheck(inner, {}, false));
    // The CRC over the STUN message, frame excluded, before the XOR.
    const uint32_t fingerprint =
        (uint32_t(stun[32]) << 24) | (uint32_t(stun[33]) << 16) | (uint32_t(stun[34]) << 8) | stun[35];
    EXPECT_EQ(fingerprint ^ Stun::kFingerprintXor, m.compute32bitCRC());
    // finaliseSize writes both lengths for a given message size.
    m.finaliseSize(28);
    // 28 goes into the frame length as 0x001c and, less the 20-byte header, into the STUN length
    // as 0x0008.
    EXPECT_EQ("001c", toHex(m.data() + 2, 2));
    EXPECT_EQ("0008", toHex(stun + 2, 2));
    Stun::Message r;
    ASSERT_TRUE(parsed(r, inner));
    // inner was copied before finaliseSize, so its fingerprint still checks.
    EXPECT_TRUE(r.checkFingerprint());
    // reset keeps nothing of the frame; reset(channel) records one for the next build.
    m.reset();
    EXPECT_EQ(0, m.getChannel());
    EXPECT_EQ(0u, m.size());
}

TEST(StunCodec, FullBufferRefusesAttributes)
{
    Stun::Message m;
    m.initialise(Stun::ClassRequest, Stun::MethodBinding, kId, 0);
    // Each 1000-character SOFTWARE takes 1004 bytes. Four make 20 + 4016 = 4036, and a fifth would
    // pass the 4096-byte buffer.
    const std::string big(1000, 'x');
    int written = 0;
    while (m.addAttributeString(Stun::Software, big.c_str()))
        written++;
    EXPECT_EQ(4, written);
    const uint32_t before = m.size();
    // Refused before writing: nothing of them lands.
    EXPECT_FALSE(m.addAttributeStringPaddedWithNull(Stun::CandidateIdentifier, big.c_str()));
    EXPECT_FALSE(m.addAttributeOrvelPercentage(1, big.c_str()));
    // Neither refused writer changes the size.
    EXPECT_EQ(before, m.size());
    const uint8_t key[300] = {};
    Stun::Message k;
    k.initialise(Stun::ClassRequest, Stun::MethodBinding, kId, 0);
    // Integrity keys of 1 to 256 bytes are accepted; 0 and 257 are refused.
    EXPECT_FALSE(k.addAttributeMessageIntegrity(key, 257, false));
    EXPECT_FALSE(k.addAttributeMessageIntegrity(key, 0, false));
    EXPECT_TRUE(k.addAttributeMessageIntegrity(key, 256, false));
    // Too little room for MESSAGE-INTEGRITY.
    const std::string fill(4096 - 20 - 4 - 24, 'y');
    Stun::Message f;
    f.initialise(Stun::ClassRequest, Stun::MethodBinding, kId, 0);
    ASSERT_TRUE(f.addAttributeString(Stun::Software, fill.c_str()));
    // The fill leaves 4096 - 20 - (4 + fill) = 24 bytes, exactly one MESSAGE-INTEGRITY attribute
    // (4 + 20).
    EXPECT_EQ(24u, 4096u - f.size());
    EXPECT_TRUE(f.addAttributeMessageIntegrity(key, 16, false));
    Stun::Message g;
    g.initialise(Stun::ClassRequest, Stun::MethodBinding, kId, 0);
    const std::string fill2(4096 - 20 - 4 - 20, 'y');
    ASSERT_TRUE(g.addAttributeString(Stun::Software, fill2.c_str()));
    // With 20 bytes left, the 24-byte MESSAGE-INTEGRITY does not fit.
    EXPECT_FALSE(g.addAttributeMessageIntegrity(key, 16, false));
    // The remaining 20 bytes take FINGERPRINT and one 64-bit attribute, then nothing.
    EXPECT_TRUE(g.addAttributeFingerprint());
    EXPECT_TRUE(g.addAttributeU64(Stun::IceControlling, 1));
    EXPECT_FALSE(g.addAttributeU64(Stun::IceControlling, 1));
    EXPECT_FALSE(g.addAttributeFlag(Stun::UseCandidate));
}

TEST(StunCodec, IntegrityKeysOfEverySizeMatchPython)
{
    // Remote ICE passwords may exceed a SHA-1 block: such keys are hashed first.
    for (size_t key_length : {1u, 22u, 64u, 65u, 200u, 256u}) {
        SCOPED_TRACE(key_length);
        // Key lengths around the 64-byte SHA-1 block: below it, exactly at it, just past it and
        // well past it, up to the 256-byte maximum.
        Bytes key(key_length);
        for (size_t i = 0; i < key_length; i++)
            key[i] = uint8_t(i * 7 + 1);
        for (bool classic : {false, true}) {
            Stun::Message m;
            m.initialise(Stun::ClassRequest, Stun::MethodBinding, kId, 0);
            m.addAttributeString(Stun::Username, "a:b");
            m.addAttributeU32(Stun::Priority, 12345);
            m.addAttributeMessageIntegrity(key.data(), uint32_t(key.size()), classic);
            m.addAttributeFingerprint();
            m.finalise();
            const Bytes bytes = messageBytes(m);
            EXPECT_EQ("mi=ok fp=ok", pythonCheck(bytes, key, classic)) << classic;
            Stun::Message r;
            ASSERT_TRUE(parsed(r, bytes));
            EXPECT_TRUE(r.checkMessageIntegrity(key.data(), uint32_t(key.size()), classic));
            // Flipping one bit must fail the check; the key is then restored for the next mode.
            key[0] ^= 1;
            EXPECT_FALSE(r.checkMessageIntegrity(key.data(), uint32_t(key.size()), classic));
            key[0] ^= 1;
        }
    }
}

TEST(StunCodec, ChecksRefuseMisplacedOrMissingValues)
{
    const Bytes key = textBytes("key");
    Stun::Message b;
    b.initialise(Stun::ClassRequest, Stun::MethodBinding, kId, 0);
    b.addAttributeU32(Stun::Priority, 1);
    b.finalise();
    Bytes plain = messageBytes(b);
    Stun::Message none;
    ASSERT_TRUE(parsed(none, plain));
    // A message without MESSAGE-INTEGRITY or FINGERPRINT fails both checks rather than passing
    // them.
    EXPECT_FALSE(none.checkMessageIntegrity(key.data(), 3, false));
    EXPECT_FALSE(none.checkFingerprint());

    Stun::Message f;
    f.initialise(Stun::ClassRequest, Stun::MethodBinding, kId, 0);
    f.addAttributeFingerprint();
    f.finalise();
    Bytes good = messageBytes(f);
    // Bytes past the header length: FINGERPRINT no longer ends the message.
    Bytes trailing = good;
    // Header length 4 against an 8-byte FINGERPRINT; parsing still succeeds.
    trailing[3] = 4;
    Stun::Message shorter_header;
    ASSERT_TRUE(parsed(shorter_header, trailing));
    EXPECT_FALSE(shorter_header.checkFingerprint());
    // A FINGERPRINT of the wrong size.
    Stun::Message wrong;
    // A 3-byte FINGERPRINT, one byte short.
    ASSERT_TRUE(parsed(wrong, keep(fromHex("00010008 2112a442 000000000000000000000000 80280003 000000 00"))));
    EXPECT_FALSE(wrong.checkFingerprint());
    Stun::Message mi;
    // A 16-byte MESSAGE-INTEGRITY instead of the 20 bytes of an HMAC-SHA1 digest.
    ASSERT_TRUE(parsed(mi, keep(fromHex("00010014 2112a442 000000000000000000000000 00080010 "
                                   "00000000000000000000000000000000"))));
    EXPECT_FALSE(mi.checkMessageIntegrity(key.data(), 3, false));
}

TEST(StunCodec, BindingResponseAnswersWithTheSource)
{
    struct Sent
    {
        Bytes bytes;
        IpAddress address;
        uint16_t port = 0;
        int calls = 0;
    } sent;
    // The callback receives the context pointer passed as the first argument, so the test captures
    // the reply and counts calls.
    auto send = [](void* context, const uint8_t* data, uint32_t size, const IpAddress* address, uint16_t port) {
        auto* s = static_cast<Sent*>(context);
        s->bytes.assign(data, data + size);
        s->address = *address;
        s->port = port;
        s->calls++;
    };
    const Bytes request = rfcRequest();
    const IpAddress source = ipv4("198.51.100.9");
    ASSERT_TRUE(Stun::transmitStunBindingResponse(&sent, request.data(), uint32_t(request.size()), &source, 4444,
                                                  send));
    ASSERT_EQ(1, sent.calls);
    EXPECT_EQ(4444, sent.port);
    EXPECT_TRUE(ipAddressesEqual(&source, &sent.address));
    Stun::Message r;
    ASSERT_TRUE(parsed(r, sent.bytes));
    EXPECT_EQ(Stun::ClassResponse, r.getClass());
    EXPECT_EQ(Stun::MethodBinding, r.getMethod());
    EXPECT_TRUE(r.matchesId(request.data() + 4));
    // The reply reuses the request's transaction id and carries only XOR-MAPPED-ADDRESS, holding
    // the request's source.
    EXPECT_EQ(1u, r.getAttributeCount());
    IpAddress mapped;
    uint16_t port = 0;
    ASSERT_TRUE(r.findAttributeXorAddress(Stun::XorMappedAddress, &mapped, &port));
    EXPECT_TRUE(ipAddressesEqual(&source, &mapped));
    EXPECT_EQ(4444, port);
    // A 4-byte buffer starting 0x80 is not a STUN request: nothing is sent, and the call count
    // stays at 1.
    const Bytes junk = {0x80, 0, 0, 0};
    EXPECT_FALSE(Stun::transmitStunBindingResponse(&sent, junk.data(), uint32_t(junk.size()), &source, 1, send));
    EXPECT_EQ(1, sent.calls);
}

TEST(StunCodec, IdsAndMessageTypes)
{
    uint8_t a[16], b[16];
    Stun::generateTransactionId(a);
    Stun::generateTransactionId(b);
    // Generated ids begin with the magic cookie; the 12 bytes after it are the random part
    // compared below.
    EXPECT_EQ("2112a442", toHex(a, 4));
    EXPECT_NE(toHex(a + 4, 12), toHex(b + 4, 12));
    // Ids come from a per-thread pool: none repeats across its refills or
    // between threads, and a forked child does not draw its parent's next one.
    std::set<std::string> seen;
    auto draw = [&](int n) {
        std::vector<std::string> ids;
        for (int i = 0; i < n; i++) {
            uint8_t id[16];
            Stun::generateTransactionId(id);
            ids.push_back(toHex(id + 4, 12));
        }
        return ids;
    };
    for (const std::string& id : draw(1000))
        EXPECT_TRUE(seen.insert(id).second) << id;
    std::vector<std::string> other;
    // A second thread draws its own ids, and none may repeat any of the first 1000.
    std::thread([&] { other = draw(100); }).join();
    for (const std::string& id : other)
        EXPECT_TRUE(seen.insert(id).second) << id;
    int pipe_ends[2];
    ASSERT_EQ(0, pipe(pipe_ends));
    const pid_t child = fork();
    if (child == 0) {
        uint8_t id[16];
        Stun::generateTransactionId(id);
        // The child sends its first id through the pipe and leaves with _exit, which skips the
        // parent's exit handlers and test teardown.
        _exit(write(pipe_ends[1], id + 4, 12) == 12 ? 0 : 1);
    }
    ASSERT_GT(child, 0);
    uint8_t from_child[12] = {};
    EXPECT_EQ(12, read(pipe_ends[0], from_child, 12));
    waitpid(child, nullptr, 0);
    close(pipe_ends[0]);
    close(pipe_ends[1]);
    EXPECT_NE(toHex(from_child, 12), draw(1)[0]);
    // Every class and method survives encoding and parsing.
    for (uint32_t c = 0; c < 4; c++) {
        // Classes 0 to 3 and methods 1 to 12 round-trip together with the id, including numbers
        // with no name such as 2.
        for (uint32_t method = 1; method <= 12; method++) {
            Stun::Message m;
            m.initialise(Stun::Class(c), Stun::Method(method), a, 0);
            m.finalise();
            const Bytes bytes = messageBytes(m);
            Stun::Message r;
            ASSERT_TRUE(parsed(r, bytes));
            EXPECT_EQ(c, uint32_t(r.getClass()));
            EXPECT_EQ(method, uint32_t(r.getMethod()));
            uint8_t id[16];
            r.getId(&id);
            EXPECT_EQ(toHex(a, 16), toHex(id, 16));
            EXPECT_TRUE(r.matchesId(a));
            EXPECT_FALSE(r.matchesId(b));
        }
    }
}

TEST(StunCodec, IceValuesOutliveAReset)
{
    // The checks layer records these before it builds the message.
    Stun::Message m;
    // These are set before initialise. They and MS-TURN mode must survive reset, while the channel
    // 0x4002 and the integrity key do not.
    m.setTcpConnectionId(77);
    m.setPriority(1234);
    m.setControlling(true);
    m.configureForMsTurn();
    ASSERT_TRUE(m.initialise(Stun::ClassRequest, Stun::MethodBinding, kId, 0x4002));
    m.addAttributeMessageIntegrity(kId, 16, true);
    m.reset();
    EXPECT_EQ(77u, m.getTcpConnectionId());
    EXPECT_EQ(1234u, m.getPriority());
    EXPECT_TRUE(m.isControlling());
    EXPECT_FALSE(m.paddingEnabled());
    EXPECT_EQ(0, m.getChannel());
    // The key went with the reset: finalising computes no integrity over the new message.
    ASSERT_TRUE(m.initialise(Stun::ClassRequest, Stun::MethodBinding, kId, 0));
    const Bytes value(20, 0xAB);
    m.addAttributeBytes(Stun::MessageIntegrity, value.data(), 20);
    m.finalise();
    // The raw 20 bytes stay at byte 24, after the header and the attribute header, untouched by
    // finalise.
    EXPECT_EQ(toHex(value), toHex(m.data() + 24, 20));
}

TEST(StunCodec, Names)
{
    EXPECT_STREQ("Request", Stun::classToString(0));
    EXPECT_STREQ("Error", Stun::classToString(3));
    // Out-of-range numbers give 'unknown', while outcomeToString gives '<unknown>' instead.
    EXPECT_STREQ("unknown", Stun::classToString(4));
    EXPECT_STREQ("Binding", Stun::methodToString(1));
    EXPECT_STREQ("ConnectionAttempt", Stun::methodToString(12));
    EXPECT_STREQ("unknown", Stun::methodToString(2));
    EXPECT_STREQ("RelayedAddress", Stun::attributeToString(Stun::XorRelayedAddress));
    EXPECT_STREQ("OrvelRemoteTrust", Stun::attributeToString(0x9010));
    EXPECT_STREQ("unknown", Stun::attributeToString(0x0002));
    EXPECT_STREQ("NeedMoreData", Stun::outcomeToString(3));
    EXPECT_STREQ("<unknown>", Stun::outcomeToString(4));
    Stun::Message m;
    m.initialise(Stun::ClassRequest, Stun::MethodRefresh, kId, 0);
    EXPECT_STREQ("Refresh", m.getMethodString());
    Stun::Message ms;
    ms.configureForMsTurn();
    ms.initialise(Stun::ClassRequest, Stun::MethodRefresh, kId, 0);
    // In MS-TURN mode the same method numbers have other names: Refresh shows as SendData, and
    // IndicationSend as SetActiveDest.
    EXPECT_STREQ("SendData", ms.getMethodString());
    ms.initialise(Stun::ClassRequest, Stun::MethodIndicationSend, kId, 0);
    EXPECT_STREQ("SetActiveDest", ms.getMethodString());
}

TEST(StunCodec, ParseWarningsGoToTheIceLogger)
{
    struct Row
    {
        const char* bytes;
        const char* warning;
    } rows[] = {
        {"00010010 2112a442 000000000000000000000000 80280004 00000000 00240004 00000001",
         "STUN: attribute 0x24 after fingerprint"},
        {"00010020 2112a442 000000000000000000000000 00080014 0000000000000000000000000000000000000000 "
         "00060004 75736572",
         "STUN: non-fingerprint attribute 0x6 after message integrity"},
    };
    for (auto& row : rows) {
        ScopedIceLogger scoped;
        Stun::Message m;
        EXPECT_FALSE(parsed(m, keep(fromHex(row.bytes))));
        // Each misplaced attribute fails the parse with exactly one warning line.
        EXPECT_EQ(1u, scoped.logger.size());
        EXPECT_TRUE(scoped.logger.contains(row.warning)) << (scoped.logger.size() ? scoped.logger.lines()[0] : "");
    }
    Stun::Message b;
    b.initialise(Stun::ClassResponse, Stun::MethodAllocate, kId, 0);
    // 18 flags, two past the 16 the parser indexes.
    for (int i = 0; i < 18; i++)
        b.addAttributeFlag(Stun::UseCandidate);
    b.finalise();
    const Bytes many = messageBytes(b);
    {
        ScopedIceLogger scoped;
        Stun::Message m;
        EXPECT_FALSE(parsed(m, many));
        EXPECT_TRUE(scoped.logger.contains("large number of STUN attributes received 18 (2,3)"));
        // The count reports all 18 even though the parse failed.
        EXPECT_EQ(18u, m.getAttributeCount());
    }
    // Without a logger the same failure is silent.
    Stun::Message quiet;
    // No logger is installed here, because each scoped one cleared it on exit.
    EXPECT_FALSE(parsed(quiet, many));
}

class CountingVisitor : public Stun::MessageAttributeVisitor
{
public:
    // Records each attribute as its decimal type and length, in the order visited.
    void visitAttribute(uint16_t type, const uint8_t*, uint16_t length) override
    {
        seen += std::to_string(type) + ":" + std::to_string(length) + " ";
    }
    std::string seen;
};

TEST(StunCodec, EnumerateAndDump)
{
    const Bytes request = rfcRequest();
    Stun::Message m;
    ASSERT_TRUE(parsed(m, request));
    CountingVisitor visitor;
    m.enumerateAttributes(&visitor);
    // Types in decimal are 0x8022, 0x0024, 0x8029, 0x0006, 0x0008 and 0x8028. The 9-byte USERNAME
    // length is reported without its padding.
    EXPECT_EQ("32802:16 36:4 32809:8 6:9 8:20 32808:4 ", visitor.seen);
    EXPECT_FALSE(m.isMsTurnResponse());
    testing::internal::CaptureStdout();
    m.dumpInfo();
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(std::string::npos, out.find("STUN Packet dump\n  Method: Binding\n  Class:  0\n"));
    // 88 is the attribute bytes after the header: 20 + 8 + 12 + 16 (USERNAME padded from 9 to 12)
    // + 24 + 8.
    EXPECT_NE(std::string::npos, out.find("Parsed length 88\n"));
    EXPECT_NE(std::string::npos, out.find("3. type:0x0006 (Username)\tlen:9\n"));
    EXPECT_NE(std::string::npos, out.find("\n--------------------------------\n"));
}

} // namespace
