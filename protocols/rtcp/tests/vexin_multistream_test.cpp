// The multistream feedback parser: valid messages of each kind and every
// refusal, with the output record untouched on failure.
#include "protocols/rtcp/rtcp_bytes.h"
#include "protocols/rtcp/vexin_multistream.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

using namespace VexinMultistream;
using Bytes = std::vector<uint8_t>;

namespace
{
// Appends b to a (resize and copy: GCC 12 misreads vector::insert of a
// possibly empty range at -O3 as out of bounds).
inline void appendBytes(std::vector<uint8_t>& a, const std::vector<uint8_t>& b)
{
    const size_t at = a.size();
    a.resize(at + b.size());
    if (!b.empty())
        std::memcpy(a.data() + at, b.data(), b.size());
}

// Eight bytes: the 4-character tag, then a big-endian word with the type in its top 12 bits and
// the version in its low 4, then the sequence number. header(3, 1, 77) gives the word 0x0031 and
// sequence 77.
Bytes header(uint32_t type, uint8_t version = 1, uint16_t sequence = 0x0102)
{
    Bytes b = {'M', 'S', 'T', 'R', 0, 0, 0, 0};
    Rtcp::put16(&b[4], (type << 4) | version);
    Rtcp::put16(&b[6], sequence);
    return b;
}

// Big-endian appends, matching what get16 and get32 read.
void add16(Bytes& b, uint16_t v) { b.push_back(uint8_t(v >> 8)), b.push_back(uint8_t(v)); }
void add32(Bytes& b, uint32_t v) { add16(b, uint16_t(v >> 16)), add16(b, uint16_t(v)); }

// One request entry: channel word, value, protocol id and data, then sub-elements.
Bytes entry(uint16_t protocolId, const Bytes& protocolData, const std::vector<Bytes>& subElements)
{
    // The entry length counts its 12-byte header, the protocol data and every sub-element, each
    // with its 4-byte header.
    size_t length = 12 + protocolData.size();
    for (const Bytes& s : subElements)
        length += s.size();
    Bytes b;
    // Fixed channel word and value, so tests can check channelValue 0x01020304.
    add16(b, 0xA1B2);
    add16(b, uint16_t(length));
    add32(b, 0x01020304);
    add16(b, protocolId);
    add16(b, uint16_t(protocolData.size()));
    appendBytes(b, protocolData);
    for (const Bytes& s : subElements)
        appendBytes(b, s);
    return b;
}

// The length field counts only the body, which holds 1, 2, 3 and so on. subElement(2, 12)
// therefore parses to value 0x01020304, 0x0506, 0x0708 and byte 9.
Bytes subElement(uint8_t type, uint16_t length)
{
    Bytes b = {type, 0};
    add16(b, length);
    for (uint16_t i = 0; i < length; ++i)
        b.push_back(uint8_t(i + 1));
    return b;
}

Bytes join(Bytes a, const Bytes& b)
{
    appendBytes(a, b);
    return a;
}

bool parses(const Bytes& b, const MessageParseConfiguration* configuration = nullptr)
{
    Message m;
    // A sentinel type that parse must leave as it is whenever it refuses.
    m.messageType = 0xEEEE;
    const bool ok = parse(&m, b.data(), uint32_t(b.size()), configuration);
    if (!ok)
    {
        EXPECT_EQ(m.messageType, 0xEEEEu) << "a refused parse changed the record";
    }
    return ok;
}
}  // namespace

TEST(VexinMultistream, HeaderTest)
{
    const Bytes ack = header(3);
    // Eight bytes is the minimum. One byte short is refused, as is a wrong fourth tag byte.
    EXPECT_TRUE(isMultistreamHeader(ack.data(), 8));
    EXPECT_FALSE(isMultistreamHeader(ack.data(), 7));
    const Bytes other = {'M', 'S', 'T', 'X', 0, 0x31, 0, 0};
    EXPECT_FALSE(isMultistreamHeader(other.data(), 8));
}

TEST(VexinMultistream, AcknowledgementIsExactlyEightBytes)
{
    Message m;
    const Bytes ack = header(3, 1, 77);
    ASSERT_TRUE(parse(&m, ack.data(), 8, nullptr));
    EXPECT_EQ(m.messageType, 3u);
    EXPECT_EQ(m.version, 1);
    EXPECT_EQ(m.sequenceNumber, 77);
    // An acknowledgement must be exactly 8 bytes. Version 2 and the unknown type 4 are refused,
    // and a null output still validates.
    EXPECT_FALSE(parses(join(ack, {0})));
    EXPECT_FALSE(parses(header(3, 2)));
    EXPECT_FALSE(parses(header(4)));
    EXPECT_TRUE(parse(nullptr, ack.data(), 8, nullptr));
}

TEST(VexinMultistream, RequestWithProtocolKinds)
{
    MessageParseConfiguration configuration;
    configuration.count = 3;
    configuration.entries[0] = {7, 1};
    configuration.entries[1] = {9, 3};
    configuration.entries[2] = {7, 2};  // the last entry for an id counts
    // Two entries. Protocol 7 (kind 2) has 4 data bytes and a 12-byte sub-element. Protocol 9
    // (kind 3) has no data and sub-elements of 0 and 4 bytes.
    const Bytes request = join(join(header(1), entry(7, {0x12, 0x34, 0x85, 0x66}, {subElement(2, 12)})),
                               entry(9, {}, {subElement(1, 0), subElement(3, 4)}));
    Message m;
    ASSERT_TRUE(parse(&m, request.data(), uint32_t(request.size()), &configuration));
    ASSERT_EQ(m.numChannels, 2u);
    const Channel& c = m.channels[0];
    EXPECT_EQ(c.protocolKind, 2u);
    uint16_t word;
    // protocolWord is the raw two bytes in memory order, so the expectation is built the same way
    // rather than as a number.
    std::memcpy(&word, "\x12\x34", 2);
    EXPECT_EQ(c.protocolWord, word);
    // 0x85 gives the top bit set and low nibble 5, and 0x66 is the fourth data byte.
    EXPECT_TRUE(c.protocolBit);
    EXPECT_EQ(c.protocolNibble, 5);
    EXPECT_EQ(c.protocolByte, 0x66);
    EXPECT_EQ(c.channelValue, 0x01020304u);
    ASSERT_EQ(c.numSubElements, 1u);
    EXPECT_TRUE(c.subElements[0].hasData);
    EXPECT_EQ(c.subElements[0].value, 0x01020304u);
    EXPECT_EQ(c.subElements[0].value16a, 0x0506);
    EXPECT_EQ(c.subElements[0].value16b, 0x0708);
    EXPECT_EQ(c.subElements[0].value8, 9);
    // Kind 3 with no data sets the flag. The 4-byte sub-element is under 12 bytes, so it carries
    // no data.
    EXPECT_TRUE(m.channels[1].protocolFlag);
    EXPECT_EQ(m.channels[1].numSubElements, 2u);
    EXPECT_FALSE(m.channels[1].subElements[1].hasData);

    // A rest of up to 11 bytes after the entries is ignored.
    EXPECT_TRUE(parses(join(request, Bytes(11, 0)), &configuration));
}

TEST(VexinMultistream, RefusedMessages)
{
    MessageParseConfiguration kind5;
    kind5.count = 1;
    kind5.entries[0] = {7, 5};
    MessageParseConfiguration kind1;
    kind1.count = 1;
    kind1.entries[0] = {7, 1};
    // Makes the byte after the sub-element type non-zero.
    Bytes badSecondByte = subElement(1, 4);
    badSecondByte[1] = 1;
    Bytes tooLong = entry(7, {}, {subElement(1, 4)});
    // Adds 4 to the low byte of the entry's length field, so the entry runs 4 bytes past the
    // message.
    tooLong[3] += 4;
    struct Case
    {
        const char* what;
        Bytes message;
        const MessageParseConfiguration* configuration;
    } cases[] = {
        {"protocol id 0 with protocol data", join(header(1), entry(0, {1, 2, 3, 4}, {subElement(1, 0)})), nullptr},
        {"protocol data length not a multiple of 4", join(header(1), entry(7, {1, 2}, {subElement(1, 0)})), nullptr},
        {"protocol kind 5", join(header(1), entry(7, {}, {subElement(1, 0)})), &kind5},
        {"kind 1 without protocol data", join(header(1), entry(7, {}, {subElement(1, 0)})), &kind1},
        {"entry without sub-elements", join(header(1), entry(7, {}, {})), nullptr},
        {"sub-element with a non-zero second byte", join(header(1), entry(7, {}, {badSecondByte})), nullptr},
        {"sub-element length not a multiple of 4", join(header(1), entry(7, {}, {subElement(1, 2)})), nullptr},
        {"entry longer than the message", join(header(1), tooLong), nullptr},
        {"announce without its 4 bytes", join(header(2), {0, 1, 2}), nullptr},
        {"announce with bits 1-3 of byte 11 set", join(header(2), {0, 1, 2, 0x02}), nullptr},
        {"announce item byte 2 above 1", join(header(2), {0, 1, 2, 0x11, 5, 0, 2, 0}), nullptr},
        {"announce item value cut short", join(header(2), {0, 1, 2, 0x11, 5, 0, 0, 0, 6, 0, 1, 0, 9, 9}), nullptr},
        {"announce item cut short", join(header(2), {0, 1, 2, 0x11, 5, 0}), nullptr},
        {"version 2", join(header(2, 2), {0, 1, 2, 0x11}), nullptr},
    };
    // Each case must be refused and leave the sentinel in place.
    for (const Case& c : cases)
        EXPECT_FALSE(parses(c.message, c.configuration)) << c.what;
}

TEST(VexinMultistream, AnnounceItems)
{
    // Bytes 8 to 11 give value 0xABCD, byte 0x42, and 0x51: nibble 5 and flag bit 1. Item 5,0,0,6
    // has byte 2 zero and takes 4 bytes. Item 7,0,1,8 has byte 2 one and takes 8, with its value 9
    // in the last word.
    const Bytes announce = join(header(2), {0xAB, 0xCD, 0x42, 0x51, 5, 0, 0, 6, 7, 0, 1, 8, 0, 0, 0, 9});
    Message m;
    ASSERT_TRUE(parse(&m, announce.data(), uint32_t(announce.size()), nullptr));
    EXPECT_EQ(m.announceValue16, 0xABCD);
    EXPECT_EQ(m.announceByte, 0x42);
    EXPECT_EQ(m.announceNibble, 5);
    EXPECT_TRUE(m.announceFlag);
    ASSERT_EQ(m.numItems, 2u);
    EXPECT_FALSE(m.items[0].hasValue);
    EXPECT_EQ(m.items[0].first, 5);
    EXPECT_EQ(m.items[0].last, 6);
    EXPECT_TRUE(m.items[1].hasValue);
    EXPECT_EQ(m.items[1].value, 9u);
}

TEST(VexinMultistream, Names)
{
    // Unknown types and unlisted codes both map to the same fallback text.
    EXPECT_STREQ(messageTypeToString(MESSAGE_TYPE_SUBSESSION_CHANNEL_ANNOUNCE_ACK), "Sub-session channel announce ack");
    EXPECT_STREQ(messageTypeToString(MESSAGE_TYPE(9)), "Unknown");
    EXPECT_STREQ(errorCodeToString(52), "No bandwidth");
    EXPECT_STREQ(errorCodeToString(64), "Is avatar");
    EXPECT_STREQ(errorCodeToString(1), "Unknown");
}
