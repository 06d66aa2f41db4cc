// The packet writers: exact layouts at their edges, and every kind decoded by
// two independent readers (tshark and aiortc).
#include "protocols/rtcp/rtcp_bytes.h"
#include "protocols/rtcp/rtcp_session.h"
#include "rtcp_test_support.h"

#include <gtest/gtest.h>

#include <cstring>

using Rtcp::RtcpSession;
using namespace rtcp_test;

namespace
{

using Item = RtcpSession::SsrcState::SdesItem;

// Lync extension elements as the session wrapper encodes them: 1, 5, padding, 12.
Bytes lyncExtension()
{
    // Four elements back to back, each led by a 16-bit type and a 16-bit length that counts the
    // element together with its own 4-byte header: 12 + 20 + 12 + 20 = 64 bytes, zero except for
    // the fields put below.
    Bytes e(12 + 20 + 12 + 20, 0);
    uint8_t* p = e.data();
    // Type 1, length 12: two 32-bit values, 1000 and 2000, fill its 8-byte body.
    Rtcp::put16(p, 1), Rtcp::put16(p + 2, 12), Rtcp::put32(p + 4, 1000), Rtcp::put32(p + 8, 2000);
    p += 12;
    // Type 5, length 20: only the 16-bit values at body offsets 4 and 6 are set, and the other 12
    // body bytes stay zero.
    Rtcp::put16(p, 5), Rtcp::put16(p + 2, 20), Rtcp::put16(p + 8, 7), Rtcp::put16(p + 10, 9);
    p += 20;
    // Type 6, length 12, is the padding element: its 8-byte body stays zero.
    Rtcp::put16(p, 6), Rtcp::put16(p + 2, 12);
    p += 12;
    // Type 12, length 20: three 32-bit values with the last 4 body bytes zero. tshark must list
    // the types in this order, as 1,5,6,12.
    Rtcp::put16(p, 12), Rtcp::put16(p + 2, 20), Rtcp::put32(p + 4, 1), Rtcp::put32(p + 8, 2),
        Rtcp::put32(p + 12, 3);
    return e;
}

// Every field gets a different value so that a reader's echo shows each one landed in its place.
// aiortc must report fraction 191, lost 1193046 (0x123456, which fits the 24-bit field), highest
// 65541 (0x10005: one wrap plus sequence 5), lsr 2864434397 and dlsr 98304 (0x18000).
RtcpSession::ReceiverReportBlock block(uint32_t ssrc)
{
    RtcpSession::ReceiverReportBlock b;
    b.ssrc = ssrc;
    b.fractionLost = 191;
    b.cumulativeLost = 0x123456;
    b.extendedHighestSequence = 0x10005;
    b.jitter = 17;
    b.lsr = 0xAABBCCDD;
    b.dlsr = 0x00018000;
    return b;
}

}  // namespace

TEST(RtcpWriters, SdesPadsToWholeWordsAndAddsDefaultCname)
{
    uint8_t buffer[64];
    // No items: header, the default CNAME "Tallowmere" (2 + 10), then 1..4 nulls.
    ASSERT_EQ(RtcpSession::writeSdes(buffer, sizeof(buffer), 0x01020304, nullptr), 24u);
    // 0x81 is version 2 with a chunk count of 1, and 202 is SDES. The length word 5 is 24 / 4 - 1,
    // counted in 32-bit words minus one.
    EXPECT_EQ(buffer[0], 0x81);
    EXPECT_EQ(buffer[1], 202);
    EXPECT_EQ(Rtcp::get16(buffer + 2), 5);
    // The first item starts at byte 8, after the header and the SSRC: type 1, length 10, then the
    // text.
    EXPECT_EQ(buffer[8], 1);
    EXPECT_EQ(buffer[9], 10);
    EXPECT_EQ(std::memcmp(buffer + 10, "Tallowmere", 10), 0);
    // Header 8 plus item 12 makes 20, already a whole word, so the chunk still takes four nulls
    // and ends at 24. The first null sits at byte 20.
    EXPECT_EQ(buffer[20], 0);

    // A CNAME of 2 characters ends the chunk on a word boundary: four nulls follow.
    uint8_t cname[] = {'a', 'b'};
    Item item;
    item.type = 1;
    item.data = cname;
    item.length = 2;
    // Header 8 plus a 2 + 2 byte item makes 12, again on a word, so four nulls at bytes 12 to 15
    // bring it to 16.
    ASSERT_EQ(RtcpSession::writeSdes(buffer, sizeof(buffer), 1, &item), 16u);
    EXPECT_EQ(Rtcp::get32(buffer + 12), 0u);

    // Seven bytes cannot hold the 8-byte header and SSRC, and 15 is one short of the 16 needed. In
    // both cases the writer returns 0 rather than a cut packet.
    EXPECT_EQ(RtcpSession::writeSdes(buffer, 7, 1, nullptr), 0u);
    EXPECT_EQ(RtcpSession::writeSdes(buffer, 15, 1, &item), 0u);
}

TEST(RtcpWriters, SizesAtTheEdges)
{
    uint8_t buffer[2048];
    const uint32_t ssrc = 0xCAFEBABE;
    // One SSRC takes the 4-byte header plus 4. The source count 1 is in the low bits of byte 0,
    // and the length word is 1.
    ASSERT_EQ(RtcpSession::writeBye(buffer, sizeof(buffer), &ssrc, 1), 8u);
    const uint8_t bye[] = {0x81, 203, 0x00, 0x01, 0xCA, 0xFE, 0xBA, 0xBE};
    EXPECT_EQ(std::memcmp(buffer, bye, 8), 0);
    EXPECT_EQ(RtcpSession::writeBye(buffer, 7, &ssrc, 1), 0u);

    Rtcp::SenderReport sr;
    // Without a sender report the writer emits an 8-byte receiver report with no blocks. A sender
    // report adds its 20 bytes to make 28, and a buffer one byte short is refused.
    EXPECT_EQ(RtcpSession::writeReport(buffer, sizeof(buffer), ssrc, nullptr, nullptr, 0, nullptr, 0), 8u);
    EXPECT_EQ(RtcpSession::writeReport(buffer, sizeof(buffer), ssrc, &sr, nullptr, 0, nullptr, 0), 28u);
    EXPECT_EQ(RtcpSession::writeReport(buffer, 27, ssrc, &sr, nullptr, 0, nullptr, 0), 0u);

    const uint8_t data[5] = {1, 2, 3, 4, 5};
    // A 12-byte header and 5 bytes of data padded to 8 make 20 bytes, with length word 20 / 4 - 1
    // = 4. A 19-byte buffer is one short.
    EXPECT_EQ(RtcpSession::writeAppFeedback(buffer, sizeof(buffer), 1, 2, data, 5), 20u);
    EXPECT_EQ(Rtcp::get16(buffer + 2), 4);
    EXPECT_EQ(RtcpSession::writeAppFeedback(buffer, 19, 1, 2, data, 5), 0u);

    Rtcp::LyncVsrData vsr;
    vsr.numEntries = 15;
    // The VSR takes 32 bytes plus 68 per entry. 14 entries need 984 bytes and fit in 1006; 15 need
    // 1052 and are refused.
    EXPECT_EQ(RtcpSession::writeLyncVSR(buffer, 1006, 1, &vsr), 0u);
    vsr.numEntries = 14;
    EXPECT_EQ(RtcpSession::writeLyncVSR(buffer, 1006, 1, &vsr), 32u + 68 * 14);

    uint8_t feedback[1100] = {};
    // 1100 bytes of FCI plus the 12-byte header make 1112, so the length word is 1112 / 4 - 1 =
    // 277. Byte 0, 0x8f, is version 2 with format 15 in its low five bits.
    ASSERT_EQ(RtcpSession::writeRtpFeedback(buffer, sizeof(buffer), 1, 2, 15, feedback, 1100), 1112u);
    EXPECT_EQ(Rtcp::get16(buffer + 2), 277);
    EXPECT_EQ(buffer[0], 0x8f);
}

TEST(RtcpWriters, FieldLayouts)
{
    uint8_t b[256];
    Rtcp::FciData entry;
    entry.ssrc = 0x01020304;
    entry.exponent = 3;
    entry.mantissa = 1000;
    entry.overhead = 40;
    // The 12-byte header plus one 8-byte FCI entry make 20. 0x83 carries format 3, and the media
    // source word at byte 8 is zero. The second FCI word packs the exponent into its top 6 bits,
    // the mantissa into the next 17 and the overhead into the low 9.
    ASSERT_EQ(RtcpSession::writeTmmbr(b, sizeof(b), 9, &entry, 1), 20u);
    EXPECT_EQ(b[0], 0x83);
    EXPECT_EQ(Rtcp::get32(b + 8), 0u);
    EXPECT_EQ(Rtcp::get32(b + 16), (3u << 26) | (1000u << 9) | 40u);

    const uint32_t ssrcs[2] = {7, 8};
    const uint8_t seqs[2] = {1, 2};
    // Two 8-byte FIR entries after the 12-byte header make 28 bytes, length word 6, with format 4
    // in 0x84. The second entry starts at byte 20 with its SSRC and has its sequence byte at 24.
    ASSERT_EQ(RtcpSession::writeFir(b, sizeof(b), 9, ssrcs, seqs, 2), 28u);
    EXPECT_EQ(b[0], 0x84);
    EXPECT_EQ(Rtcp::get16(b + 2), 6);
    EXPECT_EQ(Rtcp::get32(b + 20), 8u);
    EXPECT_EQ(b[24], 2);

    // 24 bytes: the 4-character name at byte 12, then byte 16 holds 5. The true flag sets the top
    // bit of byte 17, and the 32-bit value fills bytes 20 to 23.
    ASSERT_EQ(RtcpSession::writeMsync(b, sizeof(b), 1, 2, 0xABCDEF01, true), 24u);
    EXPECT_EQ(std::memcmp(b + 12, "TULN", 4), 0);
    EXPECT_EQ(b[16], 5);
    EXPECT_EQ(b[17], 0x80);
    EXPECT_EQ(Rtcp::get32(b + 20), 0xABCDEF01u);

    const uint8_t name[4] = {'v', 'i', 'm', 'b'};
    const uint8_t data[4] = {1, 2, 3, 4};
    // The 12-byte APP header plus 4 data bytes make 16. Subtype 3 goes in the low bits of byte 0
    // (0x83), 204 is APP, and the name follows the SSRC at byte 8.
    ASSERT_EQ(RtcpSession::writeAppDefined(b, sizeof(b), 5, Rtcp::get32(name), 3, data, 4), 16u);
    EXPECT_EQ(b[0], 0x83);
    EXPECT_EQ(b[1], 204);
    EXPECT_EQ(std::memcmp(b + 8, "vimb", 4), 0);

    Rtcp::LyncPliFci fci;
    fci.requestId = 0x1234;
    std::memset(fci.data, 0xEE, 8);
    // 12 bytes: the request id in the high half of the first word, two zero bytes, then the 8 data
    // bytes ending at byte 11.
    ASSERT_EQ(RtcpSession::writeLyncPliFci(b, sizeof(b), &fci), 12u);
    EXPECT_EQ(Rtcp::get32(b), 0x12340000u);
    EXPECT_EQ(b[11], 0xEE);
}

TEST(RtcpWritersDeathTest, ContractViolationsStop)
{
    uint8_t b[2048];
    uint32_t ssrcs[32] = {};
    // The count and subtype fields have five bits, so 32 cannot fit. FCI and APP data must already
    // be whole words. 32 report blocks make the written length differ from the required one. Each
    // call must stop with its assertion text.
    EXPECT_DEATH(RtcpSession::writeBye(b, sizeof(b), ssrcs, 32), "numSsrcs <= 0x1f");
    EXPECT_DEATH(RtcpSession::writeRtpFeedback(b, sizeof(b), 1, 2, 32, nullptr, 0), "feedbackType <= 0x1f");
    EXPECT_DEATH(RtcpSession::writeRtpFeedback(b, sizeof(b), 1, 2, 1, b, 3), "\\(feedbackLength & 0x3\\) == 0");
    EXPECT_DEATH(RtcpSession::writeAppDefined(b, sizeof(b), 1, 2, 32, nullptr, 0), "\\(subtype&0xE0\\)==0");
    EXPECT_DEATH(RtcpSession::writeAppDefined(b, sizeof(b), 1, 2, 1, b, 2), "\\(dataLength&0x3\\)==0");
    RtcpSession::ReceiverReportBlock blocks[32];
    EXPECT_DEATH(RtcpSession::writeReport(b, sizeof(b), 1, nullptr, blocks, 32, nullptr, 0),
                 "bytesWritten == requiredLength");
    // A packet that does not fit is refused before the check.
    EXPECT_EQ(RtcpSession::writeBye(b, 8, ssrcs, 32), 0u);
}

namespace
{
// One message per packet kind, plus compound report messages carrying Lync
// extension elements.
std::vector<Bytes> everyKind()
{
    std::vector<Bytes> out;
    // One buffer is reused: each message is copied out by its returned length before the next
    // write overwrites it.
    uint8_t b[1500];
    uint8_t cnameText[] = "rec@quenda";
    Item cname;
    cname.type = 1;
    cname.data = cnameText;
    cname.length = 10;
    const Bytes ext = lyncExtension();
    RtcpSession::ReceiverReportBlock blocks[2] = {block(0x22222222), block(0x33333333)};

    Rtcp::SenderReport sr;
    sr.ntpSeconds = 3900000000u;
    sr.ntpFraction = 0x80000000u;
    sr.rtpTimestamp = 90000;
    sr.packetCount = 10;
    sr.octetCount = 1000;
    // Frame 1 is a sender report with two blocks and the 64-byte extension, followed in the same
    // message by an SDES carrying the given CNAME.
    size_t n = RtcpSession::writeReport(b, sizeof(b), 0x11111111, &sr, blocks, 2, ext.data(), ext.size());
    n += RtcpSession::writeSdes(b + n, sizeof(b) - n, 0x11111111, &cname);
    out.emplace_back(b, b + n);

    // Frame 2 is a receiver report with one block and the extension, then an SDES with the default
    // CNAME.
    n = RtcpSession::writeReport(b, sizeof(b), 0x11111111, nullptr, blocks, 1, ext.data(), ext.size());
    n += RtcpSession::writeSdes(b + n, sizeof(b) - n, 0x11111111, nullptr);
    out.emplace_back(b, b + n);

    const uint32_t byeSsrc = 0x11111111;
    // Frame 3 puts an empty receiver report, an SDES and a BYE in one compound message. aiortc
    // reads it as messages[2].
    n = RtcpSession::writeReport(b, sizeof(b), byeSsrc, nullptr, nullptr, 0, nullptr, 0);
    n += RtcpSession::writeSdes(b + n, sizeof(b) - n, byeSsrc, &cname);
    n += RtcpSession::writeBye(b + n, sizeof(b) - n, &byeSsrc, 1);
    out.emplace_back(b, b + n);

    const uint8_t app[8] = {'p', 'a', 't', 'h', 0, 0, 0, 0};
    const uint8_t vimb[4] = {'v', 'i', 'm', 'b'};
    // Frame 4 is an APP packet with subtype 1 and 8 bytes of data.
    out.emplace_back(b, b + RtcpSession::writeAppDefined(b, sizeof(b), 0x11111111, Rtcp::get32(vimb), 1, app, 8));

    // The first NACK has packet id 100 and bitmask 0x0003, which also marks 101 and 102. The
    // second marks only 200. Together they give aiortc's lost list 100, 101, 102, 200.
    RtcpSession::GenericNack nacks[2] = {{100, 0x0003}, {200, 0}};
    out.emplace_back(b, b + RtcpSession::writeGenericNack(b, sizeof(b), 0x11111111, 0x44444444, nacks, 2));

    Rtcp::FciData tmmbr;
    tmmbr.ssrc = 0x44444444;
    // The bit rate is mantissa << exponent: 62500 × 16 = 1 000 000. Frame 6 must show exponent 4
    // and mantissa 62500.
    tmmbr.exponent = 4;
    tmmbr.mantissa = 62500;  // 1 000 000 bit/s
    tmmbr.overhead = 40;
    out.emplace_back(b, b + RtcpSession::writeTmmbr(b, sizeof(b), 0x11111111, &tmmbr, 1));

    // Frame 7 is a PLI for media source 0x44444444.
    out.emplace_back(b, b + RtcpSession::writePli(b, sizeof(b), 0x11111111, 0x44444444));

    const uint32_t firSsrc = 0x44444444;
    const uint8_t seq = 9;
    // Frame 8 is one FIR entry with sequence 9, which tshark shows as FCI SSRC 0x44444444.
    out.emplace_back(b, b + RtcpSession::writeFir(b, sizeof(b), 0x11111111, &firSsrc, &seq, 1));

    // FCI body: the 4 name bytes, a source count of 1, three bytes of exponent and mantissa, then
    // the one SSRC.
    uint8_t remb[12] = {'R', 'E', 'M', 'B', 1, 0, 0, 0, 0x44, 0x44, 0x44, 0x44};
    // 1 500 000 bit/s = 46875 << 5
    remb[5] = uint8_t((5 << 2) | (46875 >> 16));
    // Byte 5 holds the 6-bit exponent 5 above the top two mantissa bits (46875 >> 16 is 0). Bytes
    // 6 and 7 take the low 16 mantissa bits. 46875 × 32 gives the 1500000 that aiortc must report.
    Rtcp::put16(remb + 6, 46875 & 0xffff);
    out.emplace_back(b, b + RtcpSession::writeAppFeedback(b, sizeof(b), 0x11111111, 0, remb, 12));

    Rtcp::LyncVsrData vsr;
    vsr.requestedMediaSourceId = 0x44444444;
    vsr.requestId = 3;
    vsr.keyFrame = 1;
    // All entries of the array are filled, but numEntries 2 limits the write to 32 + 68 × 2 bytes.
    vsr.numEntries = 2;
    for (auto& e : vsr.entries)
    {
        e.payloadType = 122;
        e.maxWidth = 1280;
        e.maxHeight = 720;
        e.minBitRate = 100000;
        e.frameRateMask = 0x1f;
        e.maxPixels = 1280 * 720;
    }
    out.emplace_back(b, b + RtcpSession::writeLyncVSR(b, sizeof(b), 0x11111111, &vsr));

    const uint8_t transport[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    // Frame 11 is transport-layer feedback of format 2 with one 8-byte FCI. tshark must show type
    // 205 and rtpfb format 2.
    out.emplace_back(b, b + RtcpSession::writeRtpFeedback(b, sizeof(b), 0x11111111, 0x44444444, 2, transport, 8));

    // Frame 12 is the sync request, which tshark sees as payload-specific format 15.
    out.emplace_back(b, b + RtcpSession::writeMsync(b, sizeof(b), 0x11111111, 0x44444444, 1234, true));

    Rtcp::LyncPliFci fci;
    fci.requestId = 77;
    // Frame 13 is a PLI followed by the 12-byte FCI. The PLI's length word is rewritten from 2 to
    // 5 (24 / 4 - 1) so that the FCI counts as part of it.
    n = RtcpSession::writePli(b, sizeof(b), 0x11111111, 0x44444444);
    n += RtcpSession::writeLyncPliFci(b + n, sizeof(b) - n, &fci);
    Rtcp::put16(b + 2, 5);
    out.emplace_back(b, b + n);
    return out;
}
}  // namespace

TEST(RtcpWritersPeer, TsharkDecodesEveryKindWithoutWarnings)
{
    const std::vector<Bytes> messages = everyKind();
    // A zero return from any writer would leave an empty message, so every message must be
    // non-empty before the capture is written.
    for (const Bytes& m : messages)
        ASSERT_FALSE(m.empty());
    // The process id keeps parallel runs from sharing one capture file.
    const std::string pcap = "/tmp/rtcp_writers_" + std::to_string(getpid()) + ".pcap";
    ASSERT_TRUE(writePcap(pcap, messages, 5004));
    const std::string tshark = "tshark -n -r " + pcap + " -d udp.port==5004,rtcp 2>/dev/null ";
    int status = -1;
    // This gives one line per frame, with tab-separated columns in the order of the -e options.
    // occurrence=a joins repeated values with commas, as in 200,202 for the compound frame 1.
    const std::string fields = run(tshark +
                                       "-T fields -E occurrence=a -E separator=/t -e rtcp.pt -e rtcp.senderssrc "
                                       "-e rtcp.sdes.text -e rtcp.app.name -e rtcp.psfb.fmt -e rtcp.rtpfb.fmt "
                                       "-e rtcp.psfb.remb.fci.bitrate -e rtcp.rtpfb.tmmbr.fci.bitrate "
                                       "-e rtcp.psfb.fir.fci.ssrc -e rtcp.psfb.ms.vsr.num_entries "
                                       "-e rtcp.profile-specific-extension.type "
                                       // The bit-rate fields are texts that this tshark leaves out of
                                       // field output: their parts are checked as well.
                                       "-e rtcp.rtpfb.tmmbr.fci.exp -e rtcp.rtpfb.tmmbr.fci.mantissa "
                                       "-e rtcp.psfb.remb.fci.br_exp -e rtcp.psfb.remb.fci.br_mantissa",
                                   &status);
    ASSERT_EQ(status, 0);
    std::vector<std::string> lines;
    // Splits the output into one string per frame, matched to messages by index.
    for (size_t at = 0, end; at < fields.size(); at = end + 1)
    {
        end = fields.find('\n', at);
        if (end == std::string::npos)
            end = fields.size();
        lines.push_back(fields.substr(at, end - at));
    }
    // The output is streamed into the failure message so the whole output can be seen.
    ASSERT_GE(lines.size(), messages.size()) << fields;
    // Checks are substring matches. Column positions matter only where the expected text includes
    // tabs.
    auto has = [&](size_t i, const char* text) {
        EXPECT_NE(lines[i].find(text), std::string::npos) << "frame " << i + 1 << ": " << lines[i];
    };
    has(0, "200,202");
    has(0, "0x11111111");
    has(0, "rec@quenda");
    has(0, "1,5,6,12");
    has(1, "201,202");
    has(1, "Tallowmere");
    has(1, "1,5,6,12");
    has(2, "201,202,203");
    has(3, "204");
    has(3, "vimb");
    has(4, "205");
    has(5, "205");
    // For frame 6 the exponent and mantissa columns sit side by side, so a tab leads each.
    has(5, "\t4\t62500");
    has(6, "206");
    has(7, "0x44444444");
    has(8, "\t5\t46875");
    has(9, "2");
    // Empty SDES, APP and payload-specific columns separate the sender SSRC from rtpfb format 2.
    has(10, "205\t0x11111111\t\t\t\t2");
    // Here the payload-specific column holds 15 and the rtpfb column is empty.
    has(11, "206\t0x11111111\t\t\t15");
    has(12, "206\t0x11111111\t\t\t1");

    // Frame 12, the sync request, is a vendor feedback type tshark names unknown; nothing may be malformed.
    const std::string malformed =
        run(tshark + "-Y '_ws.malformed || (_ws.expert.severity >= warning && frame.number != 12)'");
    EXPECT_EQ(malformed, "") << malformed;
    // The capture is kept when a check failed, so it can be opened again.
    if (!HasFailure())
        unlink(pcap.c_str());
}

TEST(RtcpWritersPeer, AiortcReadsReportsSdesByeNackPliRemb)
{
    std::vector<Bytes> messages = everyKind();
    // aiortc knows no profile-specific extensions, APP, TMMBR, FIR or VSR.
    uint8_t b[512];
    // A one-block SR and an RR without extension elements are built afresh, because the frame 1
    // and 2 messages carry them.
    RtcpSession::ReceiverReportBlock blocks[1] = {block(0x22222222)};
    Rtcp::SenderReport sr;
    // ntpFraction is not set. The expected ntp 16750372454400000000 is 3900000000 × 2^32, with a
    // zero low word.
    sr.ntpSeconds = 3900000000u;
    sr.rtpTimestamp = 90000;
    sr.packetCount = 10;
    sr.octetCount = 1000;
    uint8_t text[] = "rec@quenda";
    Item cname;
    cname.type = 1;
    cname.data = text;
    cname.length = 10;
    size_t n = RtcpSession::writeReport(b, sizeof(b), 0x11111111, &sr, blocks, 1, nullptr, 0);
    n += RtcpSession::writeSdes(b + n, sizeof(b) - n, 0x11111111, &cname);
    Bytes srMessage(b, b + n);
    n = RtcpSession::writeReport(b, sizeof(b), 0x11111111, nullptr, blocks, 1, nullptr, 0);
    Bytes rrMessage(b, b + n);
    // Six hex messages are passed: SR with SDES, RR, then the BYE compound, NACK, PLI and REMB
    // from everyKind.
    const std::string out = run("/usr/bin/python3 " + peerScript() + " parse " + hex(srMessage) + " " +
                                hex(rrMessage) + " " + hex(messages[2]) + " " + hex(messages[4]) + " " +
                                hex(messages[6]) + " " + hex(messages[8]));
    // 286331153 is 0x11111111 and 572662306 is 0x22222222. The block fields match the values set
    // in block().
    EXPECT_NE(out.find("\"type\": \"RtcpSrPacket\", \"ssrc\": 286331153, \"ntp\": 16750372454400000000, "
                       "\"rtp\": 90000, \"packets\": 10, \"octets\": 1000, \"reports\": [{\"ssrc\": 572662306, "
                       "\"fraction\": 191, \"lost\": 1193046, \"highest\": 65541, \"jitter\": 17, "
                       "\"lsr\": 2864434397, \"dlsr\": 98304}]"),
              std::string::npos)
        << out;
    EXPECT_NE(out.find("[1, \"rec@quenda\"]"), std::string::npos) << out;
    EXPECT_NE(out.find("{\"type\": \"RtcpRrPacket\", \"ssrc\": 286331153"), std::string::npos) << out;
    EXPECT_NE(out.find("\"sources\": [286331153]"), std::string::npos) << out;
    // 1145324612 is 0x44444444. fmt 1 here is the generic NACK.
    EXPECT_NE(out.find("\"fmt\": 1, \"ssrc\": 286331153, \"media_ssrc\": 1145324612, \"lost\": [100, 101, 102, 200]"),
              std::string::npos)
        << out;
    EXPECT_NE(out.find("\"type\": \"RtcpPsfbPacket\", \"fmt\": 1, \"ssrc\": 286331153, \"media_ssrc\": 1145324612"),
              std::string::npos)
        << out;
    EXPECT_NE(out.find("\"remb_bitrate\": 1500000, \"remb_ssrcs\": [1145324612]"), std::string::npos) << out;
}
