// Every kind of message the writers make, read by the network analyser's STUN
// dissector from a capture file made with text2pcap; the padding-free MS-TURN layout,
// which that dissector calls malformed, byte by byte instead.
#include "protocols/ice/tests/stun_test_support.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>

namespace {

using namespace stun_test;

// A 10-byte key, used as is for every message that carries MESSAGE-INTEGRITY.
const uint8_t kKey[] = {'s', 'e', 'c', 'r', 'e', 't', '-', 'k', 'e', 'y'};

// One message to build: class and method for the header, a callback adding its attributes, which
// check attributes to append, and an optional channel.
struct Kind
{
    const char* name;
    Stun::Class message_class;
    Stun::Method method;
    // The fills ignore the writers' results, so a rejected attribute shows only in what the
    // dissector reports.
    std::function<void(Stun::Message&)> fill;
    bool integrity;
    bool fingerprint;
    // Nonzero wraps the message in a ChannelData frame with this channel number, whose 4 bytes
    // precede the STUN header in the built bytes; 0 gives a bare message.
    uint16_t channel = 0;
};

Bytes buildKind(const Kind& kind)
{
    uint8_t id[16];
    // A fresh transaction id per message; nothing later depends on its value.
    Stun::generateTransactionId(id);
    Stun::Message m;
    EXPECT_TRUE(m.initialise(kind.message_class, kind.method, id, kind.channel));
    kind.fill(m);
    // MESSAGE-INTEGRITY is added before FINGERPRINT, so the fingerprint also covers the integrity
    // attribute.
    if (kind.integrity) {
        EXPECT_TRUE(m.addAttributeMessageIntegrity(kKey, sizeof(kKey), false));
    }
    if (kind.fingerprint) {
        EXPECT_TRUE(m.addAttributeFingerprint());
    }
    EXPECT_TRUE(m.finalise());
    return messageBytes(m);
}

std::vector<Kind> kinds()
{
    // Static so the captureless lambdas below can use them; variables of static storage duration
    // need no capture.
    static const IpAddress v4 = ipv4("198.51.100.20");
    static IpAddress v6;
    // Parsed again on each call; 12 is the length of the text.
    ipAddressFromString(&v6, "2001:db8::20", 12);
    // Static for the same reason as the addresses; the send indication copies it as its DATA
    // value.
    static const uint8_t payload[5] = {0x80, 0x60, 1, 2, 3};
    return {
        {"connectivity check", Stun::ClassRequest, Stun::MethodBinding,
         [](Stun::Message& m) {
             m.addAttributeString(Stun::Username, "rfrag:lfrag");
             m.addAttributeU32(Stun::Priority, 1853824767);
             m.addAttributeU64(Stun::IceControlling, 0x0102030405060708ull);
             m.addAttributeFlag(Stun::UseCandidate);
             m.addAttributeString(Stun::Software, "zq ice 1");
         },
         true, true},
        {"check in the MS-ICE2 format", Stun::ClassRequest, Stun::MethodBinding,
         [](Stun::Message& m) {
             m.addAttributeString(Stun::Username, "a:b");
             m.addAttributeU32(Stun::Priority, 7);
             m.addAttributeU64(Stun::IceControlled, 9);
             // The only null-padded string among the kinds.
             m.addAttributeStringPaddedWithNull(Stun::CandidateIdentifier, "cand1");
             m.addAttributeU32(Stun::ImplementationVersion, 2);
         },
         true, true},
        {"check response", Stun::ClassResponse, Stun::MethodBinding,
         [](Stun::Message& m) {
             m.addAttributeXorAddress(Stun::XorMappedAddress, &v4, 40000);
             m.addAttributeAddress(Stun::MappedAddress, &v6, 40001);
             m.addAttributeU32(Stun::ImplementationVersion, 2);
         },
         true, true},
        {"role conflict", Stun::ClassError, Stun::MethodBinding, [](Stun::Message& m) { m.addAttributeError(487); },
         true, true},
        {"keepalive indication", Stun::ClassIndication, Stun::MethodBinding, [](Stun::Message&) {}, false, true},
        {"unauthenticated allocate", Stun::ClassRequest, Stun::MethodAllocate,
         [](Stun::Message& m) {
             m.addAttributeU32(Stun::RequestedTransport, 0x11000000);
             m.addAttributeRequestedAddressFamily(true);
             m.addAttributeString(Stun::Software, "zq");
         },
         false, true},
        {"authenticated allocate", Stun::ClassRequest, Stun::MethodAllocate,
         [](Stun::Message& m) {
             m.addAttributeU32(Stun::RequestedTransport, 0x06000000);
             m.addAttributeRequestedAddressFamily(false);
             m.addAttributeU8(Stun::EvenPort, 0x80);
             m.addAttributeU32(Stun::Lifetime, 600);
             m.addAttributeString(Stun::Username, "user");
             m.addAttributeString(Stun::Realm, "zq.test");
             m.addAttributeString(Stun::Nonce, "abc123");
             m.addAttributeFlag(Stun::OrvelRemoteTrust);
         },
         true, true},
        {"allocate redeeming a token", Stun::ClassRequest, Stun::MethodAllocate,
         [](Stun::Message& m) {
             m.addAttributeU32(Stun::RequestedTransport, 0x11000000);
             m.addAttributeU64(Stun::ReservationToken, 0x1122334455667788ull);
             m.addAttributeString(Stun::Username, "user");
             m.addAttributeString(Stun::Realm, "zq.test");
             m.addAttributeString(Stun::Nonce, "abc123");
         },
         true, true},
        {"refresh", Stun::ClassRequest, Stun::MethodRefresh,
         [](Stun::Message& m) {
             m.addAttributeU32(Stun::Lifetime, 0);
             m.addAttributeString(Stun::Username, "user");
             m.addAttributeString(Stun::Realm, "zq.test");
             m.addAttributeString(Stun::Nonce, "abc123");
         },
         true, true},
        {"create permission", Stun::ClassRequest, Stun::MethodCreatePermission,
         [](Stun::Message& m) {
             // Two XOR-PEER-ADDRESS attributes, one per family, in a single request.
             m.addAttributeXorAddress(Stun::XorPeerAddress, &v4, 0);
             m.addAttributeXorAddress(Stun::XorPeerAddress, &v6, 0);
             m.addAttributeString(Stun::Username, "user");
             m.addAttributeString(Stun::Realm, "zq.test");
             m.addAttributeString(Stun::Nonce, "abc123");
         },
         true, true},
        {"channel bind", Stun::ClassRequest, Stun::MethodChannelBind,
         [](Stun::Message& m) {
             m.addAttributeU32(Stun::ChannelNumber, 0x40000000);
             m.addAttributeXorAddress(Stun::XorPeerAddress, &v4, 5004);
             m.addAttributeString(Stun::Username, "user");
             m.addAttributeString(Stun::Realm, "zq.test");
             m.addAttributeString(Stun::Nonce, "abc123");
         },
         true, true},
        {"connection bind", Stun::ClassRequest, Stun::MethodConnectionBind,
         [](Stun::Message& m) {
             m.addAttributeU32(Stun::ConnectionId, 0xABCDEF01);
             m.addAttributeString(Stun::Username, "user");
             m.addAttributeString(Stun::Realm, "zq.test");
             m.addAttributeString(Stun::Nonce, "abc123");
         },
         true, true},
        {"send indication", Stun::ClassIndication, Stun::MethodIndicationSend,
         [](Stun::Message& m) {
             m.addAttributeXorAddress(Stun::XorPeerAddress, &v4, 5004);
             m.addAttributeBytes(Stun::Data, payload, sizeof(payload));
         },
         false, true},
        {"vendor attributes", Stun::ClassResponse, Stun::MethodAllocate,
         [](Stun::Message& m) {
             m.addAttributeOrvelPercentage(55, "load");
             // Only the first of the 20 bytes is 9; the rest are zero-initialised.
             const uint8_t connection[20] = {9};
             m.addAttributeMsSequenceNumber(connection, 3);
             m.addAttributeU32(Stun::MsVersion, 1);
         },
         true, true},
        {"check in a ChannelData frame", Stun::ClassRequest, Stun::MethodBinding,
         [](Stun::Message& m) {
             // This kind is built with channel 0x4001, so its bytes leave buildKind inside a
             // ChannelData frame.
             m.addAttributeString(Stun::Username, "rfrag:lfrag");
             m.addAttributeU32(Stun::Priority, 1);
         },
         true, true, 0x4001},
    };
}

// Writes the offset-and-bytes lines text2pcap reads: a 6-digit hex offset, then up to 16 bytes.
// Each dump restarts at offset 0, which text2pcap takes as a new packet, so concatenated dumps
// give one packet each; 20 bytes produce line "000000" with 16 bytes and "000010" with 4.
std::string hexDump(const Bytes& bytes)
{
    std::string out;
    char line[32];
    for (size_t i = 0; i < bytes.size(); i += 16) {
        snprintf(line, sizeof(line), "%06zx", i);
        out += line;
        for (size_t j = i; j < i + 16 && j < bytes.size(); j++) {
            snprintf(line, sizeof(line), " %02x", bytes[j]);
            out += line;
        }
        out += "\n";
    }
    return out;
}

// Returns standard output only; the exit status is discarded, so the test judges the tools by
// their output.
std::string run(const std::string& command)
{
    std::string out;
    FILE* pipe = popen(command.c_str(), "r");
    if (!pipe)
        return out;
    char buffer[4096];
    size_t n;
    while ((n = fread(buffer, 1, sizeof(buffer), pipe)) > 0)
        out.append(buffer, n);
    pclose(pipe);
    return out;
}

// std::getline drops an empty last field, so a trailing separator adds it back: "a\t\t" gives
// {"a", "", ""}, keeping column positions for rows whose last fields are empty; empty text gives
// no parts.
std::vector<std::string> split(const std::string& text, char separator)
{
    std::vector<std::string> out;
    std::string part;
    std::istringstream in(text);
    while (std::getline(in, part, separator))
        out.push_back(part);
    if (!text.empty() && text.back() == separator)
        out.push_back("");
    return out;
}

TEST(StunTshark, DissectorAcceptsEveryKindWeBuild)
{
    // Skipped rather than failed when either tool is absent.
    if (access("/usr/bin/tshark", X_OK) != 0 || access("/usr/bin/text2pcap", X_OK) != 0)
        GTEST_SKIP() << "tshark is not installed";
    char pattern[] = "/tmp/zq_stun_tshark_XXXXXX";
    // mkdtemp fills in the X's and creates a private directory for the text and capture files.
    ASSERT_NE(nullptr, mkdtemp(pattern));
    const std::string dir = pattern;

    // One packet per message; a framed message also goes alone, without its frame.
    struct Packet
    {
        std::string name;
        bool fingerprint;
        bool framed;
    };
    std::vector<Packet> packets;
    std::string dump;
    for (const auto& kind : kinds()) {
        const Bytes bytes = buildKind(kind);
        dump += hexDump(bytes);
        // framed marks packets that start with the ChannelData frame, which get a different set of
        // checks below.
        packets.push_back({kind.name, kind.fingerprint, kind.channel != 0});
        if (kind.channel != 0) {
            // Dropping the 4 frame bytes leaves the STUN message itself, sent as a separate packet
            // so its fields are checked in full.
            dump += hexDump(Bytes(bytes.begin() + 4, bytes.end()));
            packets.push_back({std::string(kind.name) + " without its frame", kind.fingerprint, false});
        }
    }
    {
        // The scope closes the file so text2pcap reads the whole dump.
        std::ofstream out(dir + "/messages.txt");
        out << dump;
    }
    // A port from the process id, 40000 to 59999, so parallel runs differ; nothing binds it, it
    // only labels the UDP headers text2pcap writes.
    const uint16_t port = 40000 + uint16_t(getpid() % 20000);
    const std::string ports = std::to_string(port) + "," + std::to_string(port);
    // -u gives each packet UDP headers with these source and destination ports; a failed
    // conversion shows up later as a row-count mismatch.
    run("/usr/bin/text2pcap -q -u " + ports + " " + dir + "/messages.txt " + dir + "/messages.pcap 2>&1");
    // -d decodes that port as STUN; -T fields prints one tab-separated row per packet with the
    // seven listed fields, and occurrence=a with aggregator , joins repeated values such as
    // several expert severities.
    const std::string fields = run("/usr/bin/tshark -n -r " + dir + "/messages.pcap -d udp.port==" +
                                   std::to_string(port) +
                                   ",stun -T fields -E separator=/t -E occurrence=a -E aggregator=, "
                                   "-e frame.protocols -e stun.type -e stun.channel -e _ws.malformed "
                                   "-e _ws.expert.severity -e stun.att.crc32.status -e _ws.expert.message "
                                   "2>/dev/null");
    // Files are removed before the assertions, so a failing check leaves nothing behind.
    unlink((dir + "/messages.txt").c_str());
    unlink((dir + "/messages.pcap").c_str());
    rmdir(dir.c_str());

    std::string text = fields;
    // Trailing newlines are stripped so split gives no extra empty row.
    while (!text.empty() && text.back() == '\n')
        text.pop_back();
    const auto rows = split(text, '\n');
    // One row per packet, so a lost or extra packet fails here with the whole output shown.
    ASSERT_EQ(packets.size(), rows.size()) << fields;
    for (size_t i = 0; i < packets.size(); i++) {
        SCOPED_TRACE(packets[i].name + ": " + rows[i]);
        const auto columns = split(rows[i], '\t');
        // Columns up to the fingerprint status must exist; the expert messages in the last one
        // only appear in the trace.
        ASSERT_GE(columns.size(), 6u);
        const std::string& protocols = columns[0];
        // udp:stun in the protocol chain shows the port mapping took and the payload was read as
        // STUN.
        EXPECT_NE(std::string::npos, protocols.find("udp:stun"));
        EXPECT_EQ("", columns[3]);  // no _ws.malformed
        // Expert severity "error" is 0x00800000.
        EXPECT_EQ(std::string::npos, columns[4].find("8388608"));
        // For a framed packet only the channel number is checked; the STUN fields inside are
        // checked on the unframed copy.
        if (packets[i].framed) {
            EXPECT_EQ("0x4001", columns[2]);
            continue;
        }
        // A non-empty type shows the header was read as a STUN message.
        EXPECT_NE("", columns[1]);
        if (packets[i].fingerprint) {
            // Every message built with FINGERPRINT must show 1 as its CRC status.
            EXPECT_EQ("1", columns[5]);
        }
    }
}

TEST(StunTshark, MsTurnLayoutByteByByte)
{
    // MS-TURN Allocate after the first: no padding anywhere, classic integrity.
    const uint8_t id[16] = {0x21, 0x12, 0xA4, 0x42, 0xA0, 0xA1, 0xA2, 0xA3, 0xA4, 0xA5, 0xA6, 0xA7, 0xA8, 0xA9, 0xAA, 0xAB};
    // The bytes run 0xC0 to 0xD3, so the connection value is easy to spot in expected_head.
    uint8_t connection[20];
    for (int i = 0; i < 20; i++)
        connection[i] = uint8_t(0xC0 + i);
    Stun::Message m;
    // Called before initialise, so the whole build uses the unpadded layout.
    m.configureForMsTurn();
    ASSERT_TRUE(m.initialise(Stun::ClassRequest, Stun::MethodAllocate, id, 0));
    ASSERT_TRUE(m.addAttributeU32(Stun::MagicCookie, Stun::kMsTurnMagicCookie));
    ASSERT_TRUE(m.addAttributeU32(Stun::MsVersion, 1));
    // Raw bytes with their plain lengths, 3 and 5, so no terminator or padding is involved.
    ASSERT_TRUE(m.addAttributeBytes(Stun::Username, reinterpret_cast<const uint8_t*>("usr"), 3));
    ASSERT_TRUE(m.addAttributeBytes(Stun::Realm, reinterpret_cast<const uint8_t*>("realm"), 5));
    ASSERT_TRUE(m.addAttributeMsSequenceNumber(connection, 2));
    ASSERT_TRUE(m.addAttributeU8(Stun::EvenPort, 0x80));
    // true asks for classic integrity, which the Python check below recomputes with classic set.
    ASSERT_TRUE(m.addAttributeMessageIntegrity(kKey, sizeof(kKey), true));
    ASSERT_TRUE(m.finalise());
    EXPECT_STREQ("Allocate", m.getMethodString());
    const Bytes bytes = messageBytes(m);
    // Length 89 = MAGIC-COOKIE 8 + MS-VERSION 8 + USERNAME 7 + REALM 9 + the 28-byte
    // sequence-number attribute + EVEN-PORT 5 + MESSAGE-INTEGRITY 24.
    const std::string expected_head = "00030059"                          // Allocate request, length 89
                                      "2112a442a0a1a2a3a4a5a6a7a8a9aaab"  // id
                                      "000f000472c64bc6"                  // MAGIC-COOKIE
                                      "8008000400000001"                  // MS-VERSION 1
                                      "00060003757372"                    // USERNAME, unpadded
                                      "001400057265616c6d"                // REALM, unpadded
                                      "80500018c0c1c2c3c4c5c6c7c8c9cacbcccdcecfd0d1d2d300000002"
                                      "0018000180"                        // EVEN-PORT, unpadded
                                      "00080014";                         // MESSAGE-INTEGRITY header
    // All but the 20-byte HMAC is compared exactly: 20 + 89 = 109 bytes in all, of which the head
    // hex covers 89.
    ASSERT_EQ(expected_head.size() / 2 + 20, bytes.size());
    EXPECT_EQ(expected_head, toHex(bytes.data(), bytes.size() - 20));
    // classic and unpadded: the checker walks lengths without rounding and hashes the zero-padded
    // prefix, confirming the HMAC independently.
    EXPECT_EQ("mi=ok", pythonCheck(bytes, Bytes(kKey, kKey + sizeof(kKey)), true, false));

    // Parsed back: the cookie attribute first turns padding off for the walk.
    Stun::Message r;
    ASSERT_TRUE(r.parse(bytes.data(), uint32_t(bytes.size())));
    EXPECT_TRUE(r.isMsTurnResponse());
    // Seven attributes means the walk landed on each header; rounding USERNAME's 3 bytes up to 4
    // would have thrown it off by one.
    EXPECT_EQ(7u, r.getAttributeCount());
    uint8_t even = 0;
    EXPECT_TRUE(r.findAttributeU8(Stun::EvenPort, &even));
    EXPECT_EQ(0x80, even);
    // The reader accepts the classic HMAC with the same key.
    EXPECT_TRUE(r.checkMessageIntegrity(kKey, sizeof(kKey), true));
}

} // namespace
