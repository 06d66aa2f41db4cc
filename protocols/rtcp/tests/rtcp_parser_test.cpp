// The receive side: messages built by aiortc and by hand, round-trip times,
// the probe pair, the vendor feedback kinds and malformed input.
#include "protocols/rtcp/rtcp_bytes.h"
#include "protocols/rtcp/rtcp_session.h"
#include "rtcp_recording_handler.h"
#include "rtcp_test_support.h"

#include "common/zq_timer/zq_timer.h"

#include <gtest/gtest.h>

#include <thread>

using Rtcp::RtcpSession;
using namespace rtcp_test;

namespace
{

using Events = std::vector<std::string>;

// There are three encoders, in slots 1, 3 and 5, and one decoder in slot 2 covering 0x11111100 to
// 0x111111ff. Events name the slot first, as in "rr 1 22222222" for the slot-1 encoder.
class RtcpParserTest : public ::testing::Test
{
protected:
    CaptureSender sender;
    RecordingHandler handler;
    RtcpSession session{&sender, &handler};

    void SetUp() override
    {
        session.setSsrc(1, 0x22222222);
        session.setSsrc(3, 0x44444444);
        session.setSsrc(5, 0x88888888);
        session.addEncoder(1, 1);
        session.addEncoder(3, 3);
        session.addEncoder(5, 5);
        RtcpSession::DecoderState* decoder = session.addDecoder(2, 1);
        session.setDecoderRange(decoder, 0x11111100, 0x111111ff);
    }

    Events receive(const Bytes& message, uint64_t time = 0)
    {
        // Only the event list is cleared. senderReports and receiverReports keep growing across
        // calls, which the round-trip test counts on.
        handler.events.clear();
        session.handleRtcpMessage(message.data(), message.size(), time);
        return handler.events;
    }
};

// Builds payload-specific feedback (206) from sender 0x99999999, with the length taken from the
// FCI. For example, an empty FCI gives 12 bytes and a length field of 2.
Bytes psfb(uint8_t fmt, uint32_t mediaSsrc, const Bytes& fci)
{
    Bytes b(12, 0);
    b[0] = uint8_t(0x80 | fmt);
    b[1] = 206;
    Rtcp::put16(&b[2], uint32_t((12 + fci.size()) / 4 - 1));
    Rtcp::put32(&b[4], 0x99999999);
    Rtcp::put32(&b[8], mediaSsrc);
    appendBytes(b, fci);
    return b;
}

Bytes rtpfb(uint8_t fmt, uint32_t mediaSsrc, const Bytes& fci)
{
    Bytes b = psfb(fmt, mediaSsrc, fci);
    b[1] = 205;
    return b;
}

// The header count can differ from the number of blocks actually built, for malformed cases. Each
// block sets only the reportee SSRC, LSR at offset 16 and DLSR at offset 20; every other field
// stays zero.
Bytes rr(uint32_t ssrc, uint32_t reportee, uint32_t lsr, uint32_t dlsr, uint8_t count = 1, size_t blocks = 1)
{
    Bytes b(8 + 24 * blocks, 0);
    b[0] = uint8_t(0x80 | count);
    b[1] = 201;
    Rtcp::put16(&b[2], uint32_t(b.size() / 4 - 1));
    Rtcp::put32(&b[4], ssrc);
    for (size_t i = 0; i < blocks; ++i)
    {
        Rtcp::put32(&b[8 + 24 * i], reportee);
        Rtcp::put32(&b[24 + 24 * i], lsr);
        Rtcp::put32(&b[28 + 24 * i], dlsr);
    }
    return b;
}

Bytes word(uint32_t v)
{
    Bytes b(4);
    Rtcp::put32(b.data(), v);
    return b;
}

Bytes join(Bytes a, const Bytes& b)
{
    appendBytes(a, b);
    return a;
}

// Builds a one-entry VSR: request ID 7, key frame 1, payload type 122, width 1920 and 1920 × 1080
// pixels. The entry length byte is the caller's choice, so a wrong one can be tested.
Bytes vsr(uint8_t entryLength)
{
    Bytes fci(20 + 68, 0);
    Rtcp::put16(&fci[0], 1);
    Rtcp::put16(&fci[2], 20 + 68);
    Rtcp::put32(&fci[4], 0x44444444);
    Rtcp::put16(&fci[8], 7);
    fci[13] = 1;
    fci[14] = 1;
    fci[15] = entryLength;
    fci[20] = 122;
    Rtcp::put16(&fci[24], 1920);
    Rtcp::put32(&fci[20 + 64], 1920 * 1080);
    return psfb(15, 0x44444444, fci);
}

}  // namespace

TEST_F(RtcpParserTest, MessagesBuiltByAiortc)
{
    // aiortc builds the seven messages and prints each as one hex word, in the order asked for.
    const std::vector<std::string> built = words(run("/usr/bin/python3 " + peerScript() +
                                                     " build sr rr sdes bye nack pli remb"));
    ASSERT_EQ(built.size(), 7u);
    // The SR's sender is 0x11111111, inside the decoder's range; its block
    // is about 0x22222222, the encoder of slot 1.
    EXPECT_EQ(receive(unhex(built[0])), (Events{"sr 2 11111111", "rr 1 22222222", "sr-ext 11111111 0"}));
    ASSERT_EQ(handler.senderReports.size(), 1u);
    EXPECT_EQ(handler.senderReports[0].ntpSeconds, 3900000000u);
    EXPECT_EQ(handler.senderReports[0].ntpFraction, 0x80000000u);
    EXPECT_EQ(handler.senderReports[0].packetCount, 100u);
    EXPECT_EQ(handler.senderReports[0].octetCount, 12000u);
    const Rtcp::ReceiverReport& block = handler.receiverReports[0];
    EXPECT_EQ(block.fractionLost, 64);
    EXPECT_EQ(block.cumulativeLost, 7u);
    EXPECT_EQ(block.extendedHighestSequence, 70000u);
    EXPECT_EQ(block.jitter, 33u);
    EXPECT_EQ(block.lsr, 0x12345678u);
    EXPECT_EQ(block.dlsr, 0x00028000u);
    EXPECT_EQ(block.roundTripTime, 0) << "no SR of ours had that time";

    // The sender 0x33333333 is outside the decoder's range, yet its extension event still comes
    // out.
    EXPECT_EQ(receive(unhex(built[1])), (Events{"rr 3 44444444", "rr-ext 33333333 0"}));
    // SDES and BYE produce no handler events.
    EXPECT_EQ(receive(unhex(built[2])), Events{});
    EXPECT_EQ(receive(unhex(built[3])), Events{});
    EXPECT_EQ(receive(unhex(built[4])), Events{"nack 5 1"});
    EXPECT_EQ(receive(unhex(built[5])), Events{"pli 5"});
    EXPECT_EQ(receive(unhex(built[6])), Events{"remb 5 1500000"});

    // The decoder now has the SR's middle 32 bits for its next report block.
    EXPECT_EQ(session.findDecoderStateBySsrc(0x11111122)->lastSr, (3900000000u << 16) | 0x8000u);
}

TEST_F(RtcpParserTest, MalformedAndEdgeCases)
{
    Bytes secondBadVersion = join(psfb(1, 0x88888888, {}), psfb(1, 0x44444444, {}));
    // 0x41 gives the second packet version 1. Parsing stops there, but the first PLI is still
    // delivered.
    secondBadVersion[12] = 0x41;
    Bytes pastTheEnd = join(psfb(1, 0x88888888, {}), psfb(1, 0x44444444, {}));
    // A length field of 3 claims 16 bytes where only 12 remain, so only the first packet is
    // handled.
    Rtcp::put16(&pastTheEnd[14], 3);
    // The header claims two blocks but only one plus 8 bytes follows. The single block is reported
    // and the 8 leftover bytes show up as the extension length.
    Bytes srCountTwoOneBlock = join(rr(0x11111111, 0x22222222, 0, 0), Bytes{1, 2, 3, 4, 5, 6, 7, 8});
    {
        // turn the RR into an SR with 20 bytes of sender information before the block
        srCountTwoOneBlock.insert(srCountTwoOneBlock.begin() + 8, 20, 0);
        srCountTwoOneBlock[0] = 0x82;
        srCountTwoOneBlock[1] = 200;
        Rtcp::put16(&srCountTwoOneBlock[2], uint32_t(srCountTwoOneBlock.size() / 4 - 1));
    }
    Bytes shortSr(24, 0);
    shortSr[0] = 0x80;
    shortSr[1] = 200;
    // A length field of 5 means 24 bytes, fewer than the 28 an SR needs, so no event follows.
    Rtcp::put16(&shortSr[2], 5);
    // The second word holds one SSRC in its top byte, exponent 3 at bit 18 and mantissa 1000,
    // which gives 1000 << 3 = 8000 bits per second.
    Bytes remb3x1000 = join(join(word(0x52454d42), word(0x01000000 | (3u << 18) | 1000u)), word(0x44444444));
    // Without the trailing SSRC word the REMB is too short and gives no event.
    Bytes rembShort = join(word(0x52454d42), word(0x01000000 | (3u << 18) | 1000u));
    // Each entry is decoded back into exponent, mantissa and overhead, in the layout writeTmmbr
    // uses.
    Bytes tmmbr2 = rtpfb(3, 0, join(join(word(0x44444444), word((2u << 26) | (500u << 9) | 40u)),
                                    join(word(0x44444444), word((1u << 26) | (7u << 9) | 3u))));
    Bytes app(12 + 8, 0);
    app[0] = 0x81;
    app[1] = 204;
    // A length field of 4 covers 20 bytes: the header word, the SSRC, the name and 8 data bytes.
    // The event shows the name as hex, subtype 1 and data length 8.
    Rtcp::put16(&app[2], 4);
    Rtcp::put32(&app[4], 0x12345678);
    std::memcpy(&app[8], "vimb", 4);
    // This has the layout writeMsync produces: the identifier, then byte 5 with flag 0x80 set,
    // then value 77. It becomes "msync 3 77 1".
    Bytes tuln = psfb(15, 0x44444444, join(join(word(0x54554c4e), word(0x05800000)), word(77)));
    // While Lync processing is off, this is only 16 bytes of application feedback. With it on, the
    // first word of 1 and 2 become the two sources read back below.
    Bytes dsh = psfb(15, 0x22222222, join(join(word(0x00030010), word(0xAAAA)), join(word(1), word(2))));

    struct Case
    {
        const char* what;
        Bytes message;
        Events expected;
    } cases[] = {
        {"second packet of version 1", secondBadVersion, {"pli 5"}},
        {"length past the end", pastTheEnd, {"pli 5"}},
        {"SR with count 2 and one block", srCountTwoOneBlock,
         {"sr 2 11111111", "rr 1 22222222", "sr-ext 11111111 8"}},
        {"SR of 24 bytes", shortSr, {}},
        {"PLI for media SSRC 0 goes to the first encoder", psfb(1, 0, {}), {"pli 5"}},
        {"PLI with extended FCI not taken", psfb(1, 0x44444444, Bytes(12, 1)), {"xpli 3 257 44444444", "pli 3"}},
        {"PLI for an unknown SSRC", psfb(1, 0x5555, {}), {"pli 0"}},
        {"FIR known and unknown", psfb(4, 0, join(join(word(0x44444444), word(0)), join(word(0x5555), word(0)))),
         {"fir 3", "fir 0"}},
        {"FIR of 16 bytes", psfb(4, 0, word(0x44444444)), {}},
        {"SLI unknown", psfb(2, 0x5555, word(0)), {"unknown-psfb 2 5555"}},
        {"SLI known", psfb(2, 0x22222222, word(0)), {"sli 1"}},
        {"REMB exponent 3 mantissa 1000", psfb(15, 0, remb3x1000), {"remb 3 8000"}},
        {"REMB of 20 bytes", psfb(15, 0, rembShort), {}},
        {"REMB for an unknown SSRC", psfb(15, 0, join(rembShort, word(0x5555))), {"unknown-psfb 15 5555"}},
        {"TMMBR with two entries", tmmbr2, {"tmmbr 3 1 44444444 2 500 40", "tmmbr 3 1 44444444 1 7 3"}},
        {"TMMBR for an unknown SSRC", rtpfb(3, 0, join(word(0x5555), word(0))), {"unknown-rtpfb 3 5555"}},
        {"transport feedback of another format", rtpfb(15, 0x88888888, word(1)), {"rtpfb 5 15 4"}},
        {"transport feedback for an unknown SSRC", rtpfb(1, 0x5555, word(1)), {"unknown-rtpfb 1 5555"}},
        {"transport feedback of 8 bytes", Bytes{0x81, 205, 0, 1, 0, 0, 0, 0}, {}},
        {"APP vimb", app, {"app 12345678 76696d62 1 8"}},
        {"TULN sync request", tuln, {"msync 3 77 1"}},
        {"application feedback, short", psfb(15, 0x44444444, word(1)), {"afb 3 4"}},
        {"VSR while Lync processing is off", vsr(68), {"afb 3 88"}},
        {"DSH while Lync processing is off", dsh, {"afb 1 16"}},
        {"type 199", Bytes{0x80, 199, 0, 0}, {}},
        {"three bytes", Bytes{0x80, 201, 0}, {}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(receive(c.message), c.expected) << c.what;

    session.setProcessLyncRtcp(true);
    // With Lync processing on, the VSR reaches every encoder, even though its media SSRC names
    // only slot 3.
    EXPECT_EQ(receive(vsr(68)), (Events{"vsr 5 1", "vsr 3 1", "vsr 1 1"}));
    EXPECT_EQ(handler.lastVsr.requestId, 7);
    EXPECT_EQ(handler.lastVsr.keyFrame, 1);
    EXPECT_EQ(handler.lastVsr.entries[0].payloadType, 122);
    EXPECT_EQ(handler.lastVsr.entries[0].maxWidth, 1920);
    EXPECT_EQ(handler.lastVsr.entries[0].maxPixels, 1920u * 1080);
    // Any entry length other than 68 makes the parser drop the whole VSR.
    EXPECT_EQ(receive(vsr(64)), Events{}) << "entry length 64";
    EXPECT_EQ(receive(dsh), Events{"dsh 5 2"});
    EXPECT_EQ(handler.lastDsh.mediaSourceId, 0xAAAAu);
    EXPECT_EQ(handler.lastDsh.sources[1], 2u);
}

TEST_F(RtcpParserTest, RoundTripTimeFromOurSenderReport)
{
    RtcpSession::EncoderState* encoder = session.findEncoderStateBySsrc(0x44444444);
    Rtcp::SenderReport sr;
    sr.ssrc = 0x44444444;
    // Our SR's compact time is the low 16 bits of the seconds joined to the high 16 bits of the
    // fraction, which gives 0xABCD1234 as used below.
    sr.ntpSeconds = 0x0001ABCD;
    sr.ntpFraction = 0x12345678;
    sr.packetCount = 1;
    session.addSenderReport(encoder, &sr);
    ASSERT_FALSE(sender.messages.empty());
    const uint64_t sent = zq_timer_now();
    const uint32_t compact = 0xABCD1234;
    const uint32_t alternative = 0xABCD5678;

    // LSR 0, or DLSR with zero low 16 bits: no time.
    receive(rr(0x11111111, 0x44444444, 0, 0x8001));
    // DLSR 0x00010000 has zero low bits, so like the LSR of 0 above, it yields no time.
    receive(rr(0x11111111, 0x44444444, compact, 0x00010000));
    ASSERT_EQ(handler.receiverReports.size(), 2u);
    EXPECT_EQ(handler.receiverReports[0].roundTripTime, 0);
    EXPECT_EQ(handler.receiverReports[1].roundTripTime, 0);

    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    // The far end (here aiortc's report) held our SR 100 ms: the round trip is the rest.
    char kinds[128];
    // The second report claims a hold of 17 s, longer than any loaded run takes.
    snprintf(kinds, sizeof(kinds), "rr:44444444:%x:%x rr:44444444:%x:10ffff", compact, 100 * 65536 / 1000 + 1,
             alternative);
    const std::vector<std::string> built = words(run("/usr/bin/python3 " + peerScript() + " build " + kinds));
    ASSERT_EQ(built.size(), 2u);
    receive(unhex(built[0]));
    receive(unhex(built[1]));
    const uint64_t elapsed = zq_timer_now() - sent;
    ASSERT_EQ(handler.receiverReports.size(), 4u);
    EXPECT_GE(handler.receiverReports[2].roundTripTime, 199);
    EXPECT_LE(uint64_t(handler.receiverReports[2].roundTripTime), elapsed);
    EXPECT_EQ(handler.receiverReports[3].roundTripTime, 1) << "never below 1 ms";
    EXPECT_NE(encoder->lastRrTime, 0u);
}

TEST_F(RtcpParserTest, ProbePairGivesAnEstimate)
{
    // The probe pair is only examined while Lync processing is on.
    session.setProcessLyncRtcp(true);
    Bytes bareSr(28, 0);
    bareSr[0] = 0x80;
    bareSr[1] = 200;
    Rtcp::put16(&bareSr[2], 6);
    Rtcp::put32(&bareSr[4], 0x7777);
    // A bare SR from 0x7777 at time 1000 and an RR of 32 bytes from the same sender at 1040 form
    // the pair. The estimate below carries the 40 between their arrivals.
    receive(bareSr, 1000);
    const Bytes second = rr(0x7777, 0x5555, 0, 0);
    EXPECT_EQ(receive(second, 1040), Events{"rr-ext 7777 0"});
    // Delivered with the first known source met in a later report.
    EXPECT_EQ(receive(rr(0x7777, 0x44444444, 0, 0), 2000),
              (Events{"rr 3 44444444", "estimate 3 40 32", "rr-ext 7777 0"}));
    // The estimate is delivered only once; a later report from the same sender carries none.
    EXPECT_EQ(receive(rr(0x7777, 0x44444444, 0, 0), 3000), (Events{"rr 3 44444444", "rr-ext 7777 0"}));
}
