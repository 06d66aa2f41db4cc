// The session's sending side: report rounds, SSRC changes with BYE,
// feedback messages and their SSRC slots.
#include "protocols/rtcp/rtcp_bytes.h"
#include "protocols/rtcp/rtcp_session.h"
#include "rtcp_test_support.h"

#include "common/zq_timer/zq_timer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

using Rtcp::RtcpSession;
using namespace rtcp_test;

namespace
{

// One RTCP packet cut out of a compound message: type is the second byte, count the low five bits
// of the first byte, ssrc the 32-bit word at offset 4, and bytes the whole packet.
struct Packet
{
    uint8_t type;
    uint8_t count;
    uint32_t ssrc;
    Bytes bytes;
};

// Walks a compound message packet by packet. The length field at offset 2 counts 32-bit words
// minus one, so a field of 2 gives (2 + 1) x 4 = 12 bytes. A packet that runs past the end fails
// the test and stops the walk. Bytes left over after a stop, or a tail shorter than 8, make the
// final check fail.
std::vector<Packet> packets(const Bytes& message)
{
    std::vector<Packet> out;
    size_t at = 0;
    // Eight bytes are needed to read the header and the SSRC below.
    while (at + 8 <= message.size())
    {
        const size_t length = (size_t(Rtcp::get16(&message[at + 2])) + 1) * 4;
        EXPECT_LE(at + length, message.size());
        if (at + length > message.size())
            break;
        out.push_back({message[at + 1], uint8_t(message[at] & 0x1f), Rtcp::get32(&message[at + 4]),
                       Bytes(message.begin() + long(at), message.begin() + long(at + length))});
        at += length;
    }
    EXPECT_EQ(at, message.size());
    return out;
}

// Turns a message into "type/count" pairs separated by spaces; for example, an RR with no blocks
// followed by an SDES with one chunk gives "201/0 202/1".
std::string shape(const Bytes& message)
{
    std::string out;
    for (const Packet& p : packets(message))
    {
        char text[32];
        snprintf(text, sizeof(text), "%s%u/%u", out.empty() ? "" : " ", p.type, p.count);
        out += text;
    }
    return out;
}

class RtcpSessionTest : public ::testing::Test
{
protected:
    CaptureSender sender;
    // The base handler, not RecordingHandler: these tests look only at what the session sends.
    Rtcp::EventHandler handler;
    // Declared after sender and handler, so both exist when the session is built with their
    // addresses.
    RtcpSession session{&sender, &handler};

    // Only packetCount varies; octetCount is 100 bytes per packet, so 5 packets give 500.
    Rtcp::SenderReport senderReport(uint32_t ssrc, uint32_t packets)
    {
        Rtcp::SenderReport sr;
        sr.ssrc = ssrc;
        sr.ntpSeconds = 3900000000u;
        sr.ntpFraction = 0x12345678;
        sr.rtpTimestamp = 1000;
        sr.packetCount = packets;
        sr.octetCount = packets * 100;
        return sr;
    }

    Rtcp::DecoderReport decoderReport(uint32_t ssrc, int32_t lost, int32_t received)
    {
        Rtcp::DecoderReport r;
        r.ssrc = ssrc;
        r.lost = lost;
        r.received = received;
        // One wrap above the received count; for example, received 10 gives 0x1000A.
        r.extendedHighestSequence = 0x10000 + uint32_t(received);
        r.jitter = 12;
        return r;
    }
};

}  // namespace

TEST_F(RtcpSessionTest, SenderReportWithoutPacketsChangesNothing)
{
    session.setSsrc(0, 0x1000);
    RtcpSession::EncoderState* encoder = session.addEncoder(1, 0);
    // A zero packet count: nothing is sent, and neither the pending time nor the stored report
    // changes.
    const Rtcp::SenderReport empty = senderReport(0xAAAA, 0);
    session.addSenderReport(encoder, &empty);
    EXPECT_TRUE(sender.messages.empty());
    EXPECT_EQ(encoder->srPendingTime, 0u);
    EXPECT_EQ(encoder->senderReport.ssrc, 0u);
}

TEST_F(RtcpSessionTest, SenderReportCarriesItsSlotsBlocksAndSdes)
{
    session.setSsrc(0, 0x1000);
    session.setCname(0, "rec@quenda");
    RtcpSession::EncoderState* encoder = session.addEncoder(1, 0);
    RtcpSession::DecoderState* decoder = session.addDecoder(2, 0);
    const Rtcp::DecoderReport received = decoderReport(0xBBBB, 3, 1);
    session.addDecoderReport(decoder, &received);
    ASSERT_TRUE(sender.messages.empty()) << "a decoder report alone runs no round";

    // The same report is added twice, so the second SR shows whether the packet counts add up.
    Rtcp::SenderReport sr = senderReport(0xAAAA, 5);
    session.addSenderReport(encoder, &sr);
    session.addSenderReport(encoder, &sr);
    // A full round may add reports of idle SSRCs: only the SR messages count here.
    std::vector<Bytes> srMessages;
    for (const Bytes& m : sender.messages)
        if (m[1] == 200)
            srMessages.push_back(m);
    ASSERT_EQ(srMessages.size(), 2u);
    const std::vector<Packet> first = packets(srMessages[0]);
    ASSERT_EQ(shape(srMessages[0]), "200/1 202/1");
    EXPECT_EQ(first[0].ssrc, 0x1000u);
    // Offsets in the SR: SSRC at 4, NTP time at 8, RTP time at 16, packet count at 20, octet count
    // at 24. The first report block follows, with its SSRC at 28, fraction lost at 32 and the
    // 24-bit cumulative loss in the next three bytes.
    EXPECT_EQ(Rtcp::get32(&first[0].bytes[20]), 5u);  // packet count
    EXPECT_EQ(Rtcp::get32(&first[0].bytes[28]), 0xBBBBu);
    EXPECT_EQ(first[0].bytes[32], 191);  // 3 lost of 4: 3 x 255 / 4
    EXPECT_EQ(Rtcp::get32(&first[0].bytes[32]) & 0xffffff, 3u);
    EXPECT_NE(std::string(first[1].bytes.begin(), first[1].bytes.end()).find("rec@quenda"), std::string::npos);

    // The block was sent: the decoder's interval counters start again, the
    // cumulative count does not; the second SR adds its counts.
    EXPECT_EQ(decoder->received, 0);
    EXPECT_EQ(decoder->cumulativeLost, 3);
    // No block this time: the decoder got no report after its counters were reset by the first
    // send.
    EXPECT_EQ(shape(srMessages[1]), "200/0 202/1");
    // 5 + 5 = 10 packets.
    EXPECT_EQ(Rtcp::get32(&packets(srMessages[1])[0].bytes[20]), 10u);
}

TEST_F(RtcpSessionTest, AtMostFifteenBlocksSortedBySlot)
{
    session.setSsrc(0, 0x1000);
    session.setSsrc(1, 0x2000);
    std::vector<RtcpSession::DecoderState*> decoders;
    for (uint32_t i = 0; i < 17; ++i)
    {
        // The 17 decoders alternate between slot 0 and slot 1. Each reportee SSRC 0xD000 + i has
        // the parity of its slot, which the loop below checks.
        decoders.push_back(session.addDecoder(100 + i, uint8_t(i % 2)));
        const Rtcp::DecoderReport r = decoderReport(0xD000 + i, 0, 10);
        session.addDecoderReport(decoders.back(), &r);
    }
    session.sendReports(true);
    uint32_t blocks = 0;
    std::vector<uint32_t> reportees;
    for (const Bytes& m : sender.messages)
        for (const Packet& p : packets(m))
            if (p.type == 201)
            {
                blocks += p.count;
                for (uint32_t i = 0; i < p.count; ++i)
                {
                    // Report blocks are 24 bytes each and start after the 8-byte RR header.
                    const uint32_t reportee = Rtcp::get32(&p.bytes[8 + 24 * i]);
                    EXPECT_EQ(reportee % 2, p.ssrc == 0x1000 ? 0u : 1u) << "block sent from the wrong slot";
                    reportees.push_back(reportee);
                }
            }
    // Seventeen decoders against a limit of fifteen, so exactly two are left out.
    EXPECT_EQ(blocks, 15u);
    // Decoders are walked newest first: the two oldest wait for a later round.
    EXPECT_EQ(std::count(reportees.begin(), reportees.end(), 0xD000u), 0);
    EXPECT_EQ(std::count(reportees.begin(), reportees.end(), 0xD001u), 0);
    // The oldest keeps its interval count of 10; the newest had its counters reset by the send.
    EXPECT_EQ(decoders[0]->received, 10);
    EXPECT_EQ(decoders[16]->received, 0);
}

TEST_F(RtcpSessionTest, FailedSendKeepsBlocksAccumulating)
{
    session.setSsrc(0, 0x1000);
    RtcpSession::DecoderState* decoder = session.addDecoder(2, 0);
    const Rtcp::DecoderReport r = decoderReport(0xBBBB, 1, 9);
    session.addDecoderReport(decoder, &r);
    // The sender refuses the message, so the counters must stay and the next report adds to them.
    sender.answer = false;
    session.sendReports(true);
    EXPECT_EQ(decoder->received, 9);
    session.addDecoderReport(decoder, &r);
    sender.answer = true;
    sender.messages.clear();
    session.sendReports(true);
    ASSERT_FALSE(sender.messages.empty());
    const Packet rr = packets(sender.messages[0])[0];
    ASSERT_EQ(rr.count, 1);
    // The two reports merge into 2 lost of 2 + 18 = 20, giving 2 x 255 / 20 = 25. The
    // fraction-lost byte sits at offset 12, after the 8-byte header and the block's 4-byte SSRC.
    EXPECT_EQ(rr.bytes[12], 2 * 255 / 20);
}

TEST_F(RtcpSessionTest, SsrcChangeEndsTheOldSsrcWithBye)
{
    session.setSsrc(0, 0x1000);
    session.setSsrc(0, 0x1000);
    session.requestPli(0x5555, 0);  // the SSRC has now sent RTCP
    sender.messages.clear();
    session.setSsrc(0, 0x1000);
    EXPECT_TRUE(sender.messages.empty()) << "same SSRC and range: no BYE";

    // Closing the slot sends one message ending in a BYE from the old SSRC, then moves the slot to
    // the SSRC one above, 0x1001.
    session.closeSsrc(0);
    ASSERT_EQ(sender.messages.size(), 1u);
    EXPECT_EQ(shape(sender.messages[0]), "201/0 202/1 203/1");
    EXPECT_EQ(packets(sender.messages[0])[2].ssrc, 0x1000u);
    EXPECT_EQ(session.findSsrcStateByIndex(0)->ssrc, 0x1001u);

    // The new SSRC has not sent anything yet: replacing it sends no BYE.
    sender.messages.clear();
    session.setSsrc(0, 0x3000);
    EXPECT_TRUE(sender.messages.empty());

    session.requestPli(0x5555, 0);
    // With BYE generation off, replacing an SSRC that has already sent RTCP sends nothing.
    session.setByeGeneration(false);
    sender.messages.clear();
    session.setSsrc(0, 0x4000);
    EXPECT_TRUE(sender.messages.empty());
}

TEST_F(RtcpSessionTest, FeedbackWithoutSlotUsesThePlaceholder)
{
    session.requestPli(0x5555, 7);
    ASSERT_EQ(sender.messages.size(), 1u);
    const std::vector<Packet> p = packets(sender.messages[0]);
    ASSERT_EQ(shape(sender.messages[0]), "201/0 202/1 206/1");
    // The RR and the PLI both carry the same fixed sender SSRC, and slot 7 gets no state.
    EXPECT_EQ(p[0].ssrc, 0xdeadbeefu);
    // Offset 10 lies past the 4-byte SDES header, the 4-byte chunk SSRC and the item's type and
    // length bytes, where the default CNAME text begins.
    EXPECT_EQ(std::string(p[1].bytes.begin() + 10, p[1].bytes.begin() + 20), "Tallowmere");
    EXPECT_EQ(p[2].ssrc, 0xdeadbeefu);
    // The PLI's media SSRC follows the sender SSRC, at offset 8.
    EXPECT_EQ(Rtcp::get32(&p[2].bytes[8]), 0x5555u);
    EXPECT_EQ(session.findSsrcStateByIndex(7), nullptr);
}

TEST_F(RtcpSessionTest, FeedbackKinds)
{
    session.setSsrc(0, 0x1000);
    RtcpSession::DecoderState* decoder = session.addDecoder(2, 3);
    const Rtcp::DecoderReport r = decoderReport(0xBBBB, 0, 1);
    session.addDecoderReport(decoder, &r);
    // {3} names slot 3, where the decoder with SSRC 0xBBBB was added; that SSRC is the one the
    // REMB lists.
    session.sendBandwidthEstimate(1000, 0, {3});
    ASSERT_EQ(sender.messages.size(), 1u);
    // Index 2: the REMB comes after the RR and the SDES.
    Packet remb = packets(sender.messages[0])[2];
    EXPECT_EQ(std::string(remb.bytes.begin() + 12, remb.bytes.begin() + 16), "REMB");
    // Byte 16 is the SSRC count, the exponent is the top six bits of byte 17, and the mantissa is
    // the low 18 bits of bytes 17 to 19. A rate of 1000 gives exponent 5 and mantissa 31, since 31
    // << 5 = 992 is 1000 with its low five bits dropped.
    EXPECT_EQ(remb.bytes[16], 1);
    EXPECT_EQ(remb.bytes[17] >> 2, 5);
    EXPECT_EQ(Rtcp::get32(&remb.bytes[16]) & 0x3ffff, 31u);
    EXPECT_EQ(Rtcp::get32(&remb.bytes[20]), 0xBBBBu);
    EXPECT_EQ(Rtcp::get32(&remb.bytes[8]), 0u);

    sender.messages.clear();
    session.sendBandwidthEstimate(100000000, 0, {});
    remb = packets(sender.messages[0])[2];
    const uint32_t exponent = remb.bytes[17] >> 2;
    const uint32_t mantissa = Rtcp::get32(&remb.bytes[16]) & 0x3ffff;
    EXPECT_LE(mantissa, 0x3ffffu);
    // Only the bits below the exponent may be lost; for 100000000, exponent 9 with mantissa 195312
    // passes this check.
    EXPECT_EQ(uint64_t(mantissa) << exponent, (100000000ull >> exponent) << exponent);

    sender.messages.clear();
    Rtcp::FciData entry;
    entry.ssrc = 0xBBBB;
    entry.mantissa = 1000;
    session.requestTmmbr(0x7777, &entry, 1);
    // FMT 3 of type 205 is a TMMBR. The first argument to requestTmmbr becomes the RR's SSRC
    // instead of slot 0's 0x1000.
    ASSERT_EQ(shape(sender.messages[0]), "201/0 202/1 205/3");
    EXPECT_EQ(packets(sender.messages[0])[0].ssrc, 0x7777u);

    sender.messages.clear();
    Rtcp::LyncVsrData vsr;
    vsr.numEntries = 1;
    session.sendLyncVSR(0, &vsr);
    // With a slot index, too, the VSR goes out on its own.
    EXPECT_EQ(shape(sender.messages[0]), "206/15");

    sender.messages.clear();
    Rtcp::LyncPliFci fci;
    fci.requestId = 9;
    session.requestLyncPli(0x5555, 0, &fci);
    const Packet pli = packets(sender.messages[0])[2];
    // 12 bytes of common header and the two SSRCs, plus 12 bytes of FCI; the request id is the
    // first 16-bit word of the FCI.
    EXPECT_EQ(pli.bytes.size(), 24u);
    EXPECT_EQ(Rtcp::get16(&pli.bytes[12]), 9);

    sender.messages.clear();
    const uint8_t data[8] = {'v', 'i', 'm', 'b', 0, 0, 0, 1};
    session.sendApplicationDefined(uint8_t(0), Rtcp::get32(data), 2, data, 8);
    // The subtype 2 travels in the count field of the APP packet.
    EXPECT_EQ(shape(sender.messages[0]), "201/0 202/1 204/2");

    session.setReducedSizeRtcp(true);
    sender.messages.clear();
    session.requestFir(0x5555, 3, 0);
    // With reduced-size RTCP there is no RR or SDES, so the FIR (FMT 4) goes alone.
    EXPECT_EQ(shape(sender.messages[0]), "206/4");
}

TEST_F(RtcpSessionTest, MsEvtItemIsASwitch)
{
    session.setSsrc(0, 0x1000);
    session.setSsrc(1, 0x2000);
    // Counts the slot's SDES items whose 25 bytes equal MS_EVT_TEXT.
    auto countItems = [&](uint8_t index) {
        int n = 0;
        for (auto* item = session.findSsrcStateByIndex(index)->items; item != nullptr; item = item->next)
            n += item->length == 25 && std::memcmp(item->data, RtcpSession::MS_EVT_TEXT, 25) == 0;
        return n;
    };
    session.setMsEvtInSdes(true);
    session.setMsEvtInSdes(true);
    // Two calls still leave a single item in each slot.
    EXPECT_EQ(countItems(0), 1);
    EXPECT_EQ(countItems(1), 1);
    // Many more calls must not grow the SDES past what still fits with a PLI.
    for (int i = 0; i < 100; ++i)
        session.setMsEvtInSdes(true);
    session.requestPli(1, 0);
    EXPECT_NE(sender.messages.back().size(), 0u);
    EXPECT_NE(shape(sender.messages.back()).find("202/1 206/1"), std::string::npos) << "SDES still fits";
    session.setMsEvtInSdes(false);
    EXPECT_EQ(countItems(0), 0);
    EXPECT_EQ(countItems(1), 0);
}

TEST_F(RtcpSessionTest, ChannelDataPrefix)
{
    session.enablePrependChannelData(0x4001);
    session.requestPli(1, 0);
    ASSERT_EQ(sender.messages.size(), 1u);
    const Bytes& m = sender.messages[0];
    // A 4-byte prefix holds the channel number and then the length of the RTCP that follows.
    EXPECT_EQ(Rtcp::get16(&m[0]), 0x4001);
    EXPECT_EQ(Rtcp::get16(&m[2]), m.size() - 4);
    session.disablePrependChannelData();
    session.requestPli(1, 0);
    // Without the prefix, the message again starts with the RR, whose type is byte 1.
    EXPECT_EQ(sender.messages[1][1], 201);
}

TEST(RtcpSessionDeathTest, ContractViolationsStop)
{
    CaptureSender sender;
    RtcpSession session(&sender, nullptr);
    const uint8_t data[6] = {};
    // Six bytes are not a whole number of 32-bit words.
    EXPECT_DEATH(session.setProfileSpecificExtensionData(0, data, 6), "\\(dataLength & 0x3\\) == 0");
    // Slot 4 has no SSRC, so a non-empty sender report from this encoder trips the ssrcState
    // assertion.
    RtcpSession::EncoderState* encoder = session.addEncoder(1, 4);
    Rtcp::SenderReport sr;
    sr.packetCount = 1;
    EXPECT_DEATH(session.addSenderReport(encoder, &sr), "ssrcState");
}

namespace
{
// Sleeps in 20 ms steps until ms milliseconds have passed since start, then returns the real
// elapsed time, which can be a little more.
uint64_t waitUntil(uint64_t start, uint64_t ms)
{
    while (zq_timer_now() - start < ms)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    return zq_timer_now() - start;
}

// True if any message begins with an RR sent from ssrc.
bool idleReportSent(const std::vector<Bytes>& messages, uint32_t ssrc)
{
    for (const Bytes& m : messages)
    {
        const std::vector<Packet> p = packets(m);
        if (!p.empty() && p[0].type == 201 && p[0].ssrc == ssrc)
            return true;
    }
    return false;
}
}  // namespace

// A full round, with a report from every SSRC, comes 2.5 s after the last
// round while sender reports arrive and 5 s after it otherwise.
TEST_F(RtcpSessionTest, ReportIntervals)
{
    session.setSsrc(0, 0x1000);
    session.setSsrc(1, 0x2000);  // an idle slot
    RtcpSession::EncoderState* encoder = session.addEncoder(1, 0);
    session.sendReports(true);
    // Timing starts after the forced round, so the checks below measure from it.
    uint64_t start = zq_timer_now();
    sender.messages.clear();
    session.sendReports(false);
    // The check runs only if the machine was fast enough that 5 s have not yet passed.
    if (zq_timer_now() - start < 5000)
    {
        EXPECT_TRUE(sender.messages.empty());
    }

    // Past the 2.5 s sender interval, the SR triggers a full round that also reaches the idle
    // slot.
    waitUntil(start, 2600);
    Rtcp::SenderReport sr = senderReport(0xAAAA, 1);
    session.addSenderReport(encoder, &sr);
    EXPECT_TRUE(idleReportSent(sender.messages, 0x2000)) << "sender interval of 2.5 s";

    start = zq_timer_now();
    sender.messages.clear();
    waitUntil(start, 2600);
    session.sendReports(false);
    if (zq_timer_now() - start < 5000)
    {
        EXPECT_TRUE(sender.messages.empty()) << "receiver interval of 5 s";
    }
    waitUntil(start, 5000);
    session.sendReports(false);
    EXPECT_TRUE(idleReportSent(sender.messages, 0x2000));
    EXPECT_TRUE(idleReportSent(sender.messages, 0x1000));

    // Fast sending runs a round on every trigger.
    session.setFastSending(true);
    // Four bytes, one 32-bit word, for slot 1.
    session.setProfileSpecificExtensionData(1, reinterpret_cast<const uint8_t*>("\0\x06\0\x04"), 4);
    sender.messages.clear();
    session.sendReports(false);
    ASSERT_EQ(sender.messages.size(), 1u);
    // An RR with no blocks plus the extension: length field 2 means 12 bytes, 8 of header and 4 of
    // extension.
    EXPECT_EQ(Rtcp::get16(&sender.messages[0][2]), 2) << "the extension travels once, in the RR";
    sender.messages.clear();
    session.sendReports(false);
    EXPECT_TRUE(sender.messages.empty());
}

TEST_F(RtcpSessionTest, LyncProbesPrecedeReports)
{
    session.setSsrc(0, 0x1000);
    session.sendLyncProbes(0, true);
    RtcpSession::EncoderState* encoder = session.addEncoder(1, 0);
    Rtcp::SenderReport sr = senderReport(0xAAAA, 3);
    session.addSenderReport(encoder, &sr);
    ASSERT_GE(sender.messages.size(), 2u);
    EXPECT_EQ(shape(sender.messages[0]), "200/0");
    // An SR without blocks: 8 bytes of header and SSRC plus 20 bytes of sender information.
    EXPECT_EQ(sender.messages[0].size(), 28u);
    EXPECT_EQ(Rtcp::get32(&sender.messages[0][20]), 3u) << "the probe carries the sender information";
    EXPECT_EQ(shape(sender.messages[1]), "200/0 202/1");
    // With probes no send slot is recorded: no round-trip bookkeeping.
    EXPECT_EQ(encoder->slots[0].compactNtp, 0u);
    EXPECT_EQ(encoder->slots[1].compactNtp, 0u);
}

TEST_F(RtcpSessionTest, PrivateItemAndOtherSenders)
{
    const uint8_t value[3] = {'x', 'y', 'z'};
    // Added before the slot has an SSRC, yet it appears once the SSRC is set.
    session.addSdesPrivateItem(0, "pre", value, 3);
    session.setSsrc(0, 0x1000);
    session.requestMsync(0x5555, 9, false, 0);
    ASSERT_EQ(sender.messages.size(), 1u);
    const std::vector<Packet> p = packets(sender.messages[0]);
    ASSERT_EQ(p.size(), 3u);
    const Bytes& sdes = p[1].bytes;
    EXPECT_EQ(sdes[8], RtcpSession::SDES_PRIV);
    // Length 7 is one prefix-length byte, the 3-byte prefix and the 3-byte value.
    EXPECT_EQ(sdes[9], 7);
    EXPECT_EQ(sdes[10], 3);
    EXPECT_EQ(std::string(sdes.begin() + 11, sdes.begin() + 17), "prexyz");
    EXPECT_EQ(sdes[17], RtcpSession::SDES_CNAME) << "the default CNAME follows";
    EXPECT_EQ(shape(sender.messages[0]), "201/0 202/1 206/15");

    // A TULN message names its decoder's slot; a VSR by SSRC carries no RR or SDES.
    RtcpSession::DecoderState* decoder = session.addDecoder(4, 0);
    const Rtcp::DecoderReport r = decoderReport(0xBBBB, 0, 1);
    session.addDecoderReport(decoder, &r);
    // Bytes 8 to 11 hold 0xBBBB, the decoder's reportee, which leads the session to the decoder's
    // slot 0 and its SSRC 0x1000.
    uint8_t tuln[16] = {'T', 'U', 'L', 'N', 0, 0, 0, 0, 0, 0, 0xBB, 0xBB, 0, 0, 0, 1};
    sender.messages.clear();
    session.sendTulnFeedback(tuln, sizeof(tuln));
    ASSERT_EQ(sender.messages.size(), 1u);
    const std::vector<Packet> t = packets(sender.messages[0]);
    EXPECT_EQ(t[0].ssrc, 0x1000u);
    // The feedback packet's own sender field is zero, and the named SSRC follows it at offset 8.
    EXPECT_EQ(t[2].ssrc, 0u);
    EXPECT_EQ(Rtcp::get32(&t[2].bytes[8]), 0xBBBBu);

    Rtcp::LyncVsrData vsr;
    vsr.numEntries = 1;
    sender.messages.clear();
    session.sendLyncVSRbySsrc(0x7777, &vsr);
    ASSERT_EQ(sender.messages.size(), 1u);
    EXPECT_EQ(shape(sender.messages[0]), "206/15");
    EXPECT_EQ(packets(sender.messages[0])[0].ssrc, 0x7777u);

    const uint8_t fci[4] = {1, 2, 3, 4};
    sender.messages.clear();
    // FMT 15 passes straight into the count field of the RTPFB packet.
    session.sendRtpFeedback(0x5555, 0, 15, fci, 4);
    EXPECT_EQ(shape(sender.messages[0]), "201/0 202/1 205/15");
}

namespace
{
// Sets the first byte to version 2 with count 1 and the type to 206. Messages under 12 bytes are
// refused, and then the mirror sends nothing.
bool flipToPli(uint8_t* data, size_t length)
{
    if (length < 12)
        return false;
    data[0] = 0x81;
    data[1] = 206;
    return true;
}
}  // namespace

TEST_F(RtcpSessionTest, MirrorSendsTheRewrittenMessageBack)
{
    Bytes rr = {0x81, 205, 0, 2, 0, 0, 0, 1, 0, 0, 0, 2};
    session.mirrorRtcpMessage(rr.data(), rr.size(), &flipToPli);
    ASSERT_EQ(sender.messages.size(), 1u);
    EXPECT_EQ(sender.messages[0][1], 206);
    // Only 8 bytes, so the callback refuses.
    session.mirrorRtcpMessage(rr.data(), 8, &flipToPli);
    EXPECT_EQ(sender.messages.size(), 1u);
}
