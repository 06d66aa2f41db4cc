/*
 * Exercises the classifiers of PacketAnalyser on hand-built byte buffers: first-byte tests that
 * split STUN, DTLS, TPKT, RTP, RTCP and FEC traffic, the TURN ChannelData header parser, RTP
 * header length, header-extension element lookup and the FEC multiplex id. Two small builders make
 * a minimal version-2 RTP header with a chosen second byte, or one that carries an extension
 * block. Each test checks accepted values and then the edges where a range or length check
 * refuses. Length arguments are often given shorter than the buffer, so the truncation checks are
 * probed without building new data.
 */
#include "common/zq_network_data_layer/packet_analyser.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

uint32_t len(const Bytes& b)
{
    return static_cast<uint32_t>(b.size());
}

// Returns zero bytes with version 2 in the first byte (0x80) and the given value as the second
// byte, which holds the marker bit and payload type. A size above 12 just adds trailing zeros.
Bytes rtpWithPayloadType(uint8_t pt, size_t size = 12)
{
    Bytes b(size, 0);
    b[0] = 0x80;
    b[1] = pt;
    return b;
}

TEST(PacketAnalyserClass, RtpPayloadTypeRangeSeparatesRtcp)
{
    struct Case
    {
        uint8_t byte1;
        bool rtp;
    } cases[] = {{0, true}, {63, true}, {64, false}, {72, false}, {95, false}, {96, true}, {127, true},
                 // marker bit set: payload type is the low 7 bits
                 {0x80 | 72, false}, {0x80 | 96, true}};
    // Payload types 64 to 95 are 192 to 223 with the top bit dropped, which is the second-byte
    // range isRtcp accepts below, so they are refused as RTP. For example, 0x80|72 is 200, and
    // masking gives back 72.
    for (const auto& c : cases)
        EXPECT_EQ(c.rtp, PacketAnalyser::isRtp(rtpWithPayloadType(c.byte1).data(), 12)) << int(c.byte1);
    // Eleven bytes is one short of the fixed header, and a first byte of 0x40 is version 1. Both
    // are refused even with a valid payload type.
    EXPECT_FALSE(PacketAnalyser::isRtp(rtpWithPayloadType(96).data(), 11));
    Bytes v1 = rtpWithPayloadType(96);
    v1[0] = 0x40;
    EXPECT_FALSE(PacketAnalyser::isRtp(v1.data(), 12));
}

TEST(PacketAnalyserClass, FirstByteTests)
{
    const Bytes rtcp = {0x80, 200};
    EXPECT_TRUE(PacketAnalyser::isRtcp(rtcp.data(), 2));
    EXPECT_FALSE(PacketAnalyser::isRtcp(rtcp.data(), 1));
    // isRtcp accepts second bytes from 192 to 223 inclusive, tested just inside and just outside
    // each edge, and it needs at least two bytes.
    const Bytes rtcp_edge[] = {{0x81, 191}, {0x81, 192}, {0x81, 223}, {0x81, 224}};
    EXPECT_FALSE(PacketAnalyser::isRtcp(rtcp_edge[0].data(), 2));
    EXPECT_TRUE(PacketAnalyser::isRtcp(rtcp_edge[1].data(), 2));
    EXPECT_TRUE(PacketAnalyser::isRtcp(rtcp_edge[2].data(), 2));
    EXPECT_FALSE(PacketAnalyser::isRtcp(rtcp_edge[3].data(), 2));

    struct Case
    {
        uint8_t b0;
        bool stun, dtls, tpkt;
    } cases[] = {{0, true, false, false},  {1, true, false, false},  {2, false, false, false},
                 {3, false, false, true},  {19, false, false, false}, {20, false, true, false},
                 {63, false, true, false}, {64, false, false, false}};
    // The first byte alone picks the class: 0 and 1 are STUN, 3 is TPKT, and 20 to 63 are DTLS,
    // while 2, 19 and 64 belong to none.
    for (const auto& c : cases) {
        const Bytes b = {c.b0, 0, 0, 0};
        EXPECT_EQ(c.stun, PacketAnalyser::isStun(b.data(), 4)) << int(c.b0);
        EXPECT_EQ(c.dtls, PacketAnalyser::isDtls(b.data(), 4)) << int(c.b0);
        EXPECT_EQ(c.tpkt, PacketAnalyser::isTpkt(b.data(), 4)) << int(c.b0);
    }
    const Bytes stun = {0, 1, 0, 0};
    // Four bytes are the minimum for STUN, and a zero length fails DTLS whatever the first byte.
    EXPECT_FALSE(PacketAnalyser::isStun(stun.data(), 3));
    EXPECT_FALSE(PacketAnalyser::isDtls(stun.data(), 0));

    const Bytes fec = {0xC0, 0, 0, 1, 2};
    // FEC is accepted with a first byte of 0xC0 and five bytes. It is refused with only four
    // bytes, or with a first byte of 0xBF.
    EXPECT_TRUE(PacketAnalyser::isFec(fec.data(), 5));
    EXPECT_FALSE(PacketAnalyser::isFec(fec.data(), 4));
    const Bytes not_fec = {0xBF, 0, 0, 1, 2};
    EXPECT_FALSE(PacketAnalyser::isFec(not_fec.data(), 5));

    const Bytes tpkt = {3, 0, 0x01, 0x2C};
    // The TPKT length is the big-endian value of bytes 2 and 3, so 0x01 0x2C gives 256 + 44 = 300.
    EXPECT_EQ(300, PacketAnalyser::tpktHeaderLength(tpkt.data(), 4));
}

TEST(PacketAnalyserChannelData, ChannelRangeAndTruncation)
{
    PacketAnalyser::StunChannelData r;
    Bytes b(50, 0);
    b[0] = 0x3F;
    b[1] = 0xFF;
    // Channel 0x3FFF lies just below the accepted range and 0x5001 just above it, while 0x4000 and
    // 0x5000 are accepted; the range is 0x4000 to 0x5000 inclusive.
    EXPECT_FALSE(PacketAnalyser::isStunChannelData(b.data(), len(b), &r));
    EXPECT_EQ(4u, r.header_length);  // written even on false
    b[0] = 0x50;
    b[1] = 0x01;
    EXPECT_FALSE(PacketAnalyser::isStunChannelData(b.data(), len(b), &r));
    b[1] = 0x00;
    b[3] = 46;
    ASSERT_TRUE(PacketAnalyser::isStunChannelData(b.data(), len(b), &r));
    EXPECT_EQ(0x5000, r.channel);
    EXPECT_FALSE(r.truncated);
    EXPECT_EQ(46u, r.payload_length);

    b[0] = 0x40;
    b[1] = 0x00;
    b[3] = 100;
    // A declared length of 100, with only 46 bytes after the four-byte header, sets truncated and
    // reports a payload length of 0. A declared length of 10 fits and is reported as given.
    ASSERT_TRUE(PacketAnalyser::isStunChannelData(b.data(), len(b), &r));
    EXPECT_TRUE(r.truncated);
    EXPECT_EQ(0u, r.payload_length);
    // Padding after the payload is not looked at.
    b[3] = 10;
    ASSERT_TRUE(PacketAnalyser::isStunChannelData(b.data(), len(b), &r));
    EXPECT_EQ(10u, r.payload_length);

    PacketAnalyser::StunChannelData untouched;
    // With fewer than four bytes the call returns before touching the result, so header_length
    // stays 0.
    EXPECT_FALSE(PacketAnalyser::isStunChannelData(b.data(), 3, &untouched));
    EXPECT_EQ(0u, untouched.header_length);
}

TEST(PacketAnalyserRtp, HeaderLength)
{
    Bytes b(24, 0);
    b[0] = 0x82;  // two CSRCs
    // A first byte of 0x82 means two CSRCs, so the header is 12 + 2 × 4 = 20 bytes. The result is
    // 0 whenever the datagram is shorter than the header it declares, as with 12 and 11 bytes.
    EXPECT_EQ(0u, PacketAnalyser::rtpHeaderLength(b.data(), 12));
    EXPECT_EQ(20u, PacketAnalyser::rtpHeaderLength(b.data(), 24));
    EXPECT_EQ(0u, PacketAnalyser::rtpHeaderLength(b.data(), 11));

    Bytes ext(40, 0);
    ext[0] = 0x90;  // extension, no CSRC
    ext[12] = 0xBE;
    ext[13] = 0xDE;
    ext[15] = 2;  // 8 bytes of elements
    // With the extension bit set, the header is 12 fixed bytes, a 4-byte extension header and 2
    // words of elements: 12 + 4 + 8 = 24. So 24 bytes are enough and 23 are not.
    EXPECT_EQ(24u, PacketAnalyser::rtpHeaderLength(ext.data(), 40));
    EXPECT_EQ(24u, PacketAnalyser::rtpHeaderLength(ext.data(), 24));
    EXPECT_EQ(0u, PacketAnalyser::rtpHeaderLength(ext.data(), 23));
    EXPECT_EQ(0u, PacketAnalyser::rtpHeaderLength(ext.data(), 15));  // extension header cut
}

// RTP header with an extension block of the given profile and element bytes (padded to 4).
Bytes rtpWithExtension(uint16_t profile, Bytes elements)
{
    // Elements are zero-padded to whole 32-bit words, and the extension length field counts those
    // words.
    while (elements.size() % 4)
        elements.push_back(0);
    Bytes b(12, 0);
    b[0] = 0x90;
    b[1] = 96;
    b.push_back(static_cast<uint8_t>(profile >> 8));
    b.push_back(static_cast<uint8_t>(profile));
    b.push_back(0);
    b.push_back(static_cast<uint8_t>(elements.size() / 4));
    b.insert(b.end(), elements.begin(), elements.end());
    b.push_back(0xAA);  // payload
    return b;
}

TEST(PacketAnalyserRtp, HeaderExtensionElements)
{
    uint8_t buf[16] = {};
    // One-byte form: id 1 (2 bytes), id 3 (1 byte).
    Bytes one = rtpWithExtension(0xBEDE, {0x11, 0xAB, 0xCD, 0x30, 0x7F});
    // In the one-byte form each element begins with the id in the high nibble and length minus one
    // in the low nibble. So 0x11 is id 1 with 2 bytes (0xAB 0xCD), and 0x30 is id 3 with 1 byte.
    // The result is the value length, and -1 means not found.
    EXPECT_EQ(2, PacketAnalyser::rtpHeaderExtensionPresent(one.data(), len(one), 1, buf, sizeof(buf)));
    EXPECT_EQ(0xAB, buf[0]);
    EXPECT_EQ(0xCD, buf[1]);
    EXPECT_EQ(1, PacketAnalyser::rtpHeaderExtensionPresent(one.data(), len(one), 3, buf, sizeof(buf)));
    EXPECT_EQ(0x7F, buf[0]);
    EXPECT_EQ(-1, PacketAnalyser::rtpHeaderExtensionPresent(one.data(), len(one), 5, buf, sizeof(buf)));
    // Copy bounded by the caller's buffer, result still the whole value length.
    buf[1] = 0;
    EXPECT_EQ(2, PacketAnalyser::rtpHeaderExtensionPresent(one.data(), len(one), 1, buf, 1));
    EXPECT_EQ(0, buf[1]);

    // A leading padding byte ends the search even when the element follows.
    Bytes padded = rtpWithExtension(0xBEDE, {0x00, 0x10, 0x55});
    EXPECT_EQ(-1, PacketAnalyser::rtpHeaderExtensionPresent(padded.data(), len(padded), 1, buf, sizeof(buf)));
    // Reserved id 15.
    Bytes reserved = rtpWithExtension(0xBEDE, {0xF0, 0x10, 0x55});
    EXPECT_EQ(-1, PacketAnalyser::rtpHeaderExtensionPresent(reserved.data(), len(reserved), 1, buf, sizeof(buf)));
    // Element length past the block.
    Bytes overrun = rtpWithExtension(0xBEDE, {0x1F, 0, 0, 0});
    // 0x1F is id 1 claiming 16 bytes inside a block of only 4.
    EXPECT_EQ(-1, PacketAnalyser::rtpHeaderExtensionPresent(overrun.data(), len(overrun), 1, buf, sizeof(buf)));

    // Two-byte form with application bits in the profile; a zero-length element.
    Bytes two = rtpWithExtension(0x100F, {7, 0, 9, 3, 1, 2, 3});
    buf[0] = 0xEE;
    EXPECT_EQ(0, PacketAnalyser::rtpHeaderExtensionPresent(two.data(), len(two), 7, buf, sizeof(buf)));
    // A zero-length element copies nothing, so the 0xEE marker survives.
    EXPECT_EQ(0xEE, buf[0]);
    EXPECT_EQ(3, PacketAnalyser::rtpHeaderExtensionPresent(two.data(), len(two), 9, buf, sizeof(buf)));
    EXPECT_EQ(3, buf[2]);
    EXPECT_EQ(-1, PacketAnalyser::rtpHeaderExtensionPresent(two.data(), len(two), 8, buf, sizeof(buf)));

    Bytes other = rtpWithExtension(0x2000, {7, 0});
    // Profile 0x2000 matches neither form, and a header without the extension bit is never
    // searched.
    EXPECT_EQ(-1, PacketAnalyser::rtpHeaderExtensionPresent(other.data(), len(other), 7, buf, sizeof(buf)));
    Bytes no_ext = rtpWithPayloadType(96, 20);
    EXPECT_EQ(-1, PacketAnalyser::rtpHeaderExtensionPresent(no_ext.data(), 20, 1, buf, sizeof(buf)));
    // Block length beyond the datagram.
    EXPECT_EQ(-1, PacketAnalyser::rtpHeaderExtensionPresent(one.data(), 18, 1, buf, sizeof(buf)));
}

TEST(PacketAnalyserFec, MultiplexId)
{
    const Bytes b = {0xC0, 0x00, 0x00, 0x01, 0x02};
    uint32_t id = 0;
    // The id needs all five bytes, so four are refused. Five bytes give 0x102 from the trailing
    // 0x01 0x02.
    EXPECT_FALSE(PacketAnalyser::getFecMultiplexId(&id, b.data(), 4));
    ASSERT_TRUE(PacketAnalyser::getFecMultiplexId(&id, b.data(), 5));
    EXPECT_EQ(0x00000102u, id);
}

} // namespace
