// The streamer's RTP header reading, sequence checks, time stamps and bit-rate requests.

#include <gtest/gtest.h>

#include <iterator>

#include "apps/quenda/protocols/rtmp/streamer_intake.h"
#include "common/logging/tests/capture_logger.h"

using namespace Quenda::Cmgr;

namespace {

using Bytes = std::vector<uint8_t>;

Bytes rtp(uint16_t seq, uint32_t ts, uint32_t ssrc, bool marker = false, uint8_t pt = 96)
{
    return {0x80, uint8_t((marker ? 0x80 : 0) | pt), uint8_t(seq >> 8), uint8_t(seq), uint8_t(ts >> 24),
            uint8_t(ts >> 16), uint8_t(ts >> 8), uint8_t(ts), uint8_t(ssrc >> 24), uint8_t(ssrc >> 16),
            uint8_t(ssrc >> 8), uint8_t(ssrc), 0xAA};
}

}  // namespace

TEST(RtpHeader, OnlyWholeHeadersAreRead)
{
    struct Case
    {
        const char* what;
        Bytes packet;
        bool ok;
        uint32_t offset;
    } cases[] = {
        {"plain", rtp(1, 2, 3), true, 12},
        {"two CSRCs", {0x82, 96, 0, 1, 0, 0, 0, 2, 0, 0, 0, 3, 1, 1, 1, 1, 2, 2, 2, 2, 0xAA}, true, 20},
        {"CSRCs past the end", {0x82, 96, 0, 1, 0, 0, 0, 2, 0, 0, 0, 3, 1, 1, 1, 1}, false, 0},
        {"extension of one word", {0x90, 96, 0, 1, 0, 0, 0, 2, 0, 0, 0, 3, 0xBE, 0xDE, 0, 1, 9, 9, 9, 9, 0xAA}, true, 20},
        {"extension header cut", {0x90, 96, 0, 1, 0, 0, 0, 2, 0, 0, 0, 3, 0xBE, 0xDE}, false, 0},
        {"extension longer than the packet", {0x90, 96, 0, 1, 0, 0, 0, 2, 0, 0, 0, 3, 0xBE, 0xDE, 0, 9, 1}, false, 0},
        {"padding inside", {0xA0, 96, 0, 1, 0, 0, 0, 2, 0, 0, 0, 3, 0xAA, 0, 2}, true, 12},
        {"padding past the header", {0xA0, 96, 0, 1, 0, 0, 0, 2, 0, 0, 0, 3, 0xAA, 0, 9}, false, 0},
        {"shorter than 12", {0x80, 96, 0, 1, 0, 0, 0, 2, 0, 0, 0}, false, 0},
    };
    for (const Case& c : cases) {
        RtpHeaderInfo h;
        EXPECT_EQ(parseRtpHeader(c.packet.data(), uint32_t(c.packet.size()), &h), c.ok) << c.what;
        if (c.ok)
            EXPECT_EQ(h.payload_offset, c.offset) << c.what;
    }
    RtpHeaderInfo h;
    Bytes p = rtp(0x1234, 0xA1B2C3D4, 0x01020304, true, 107);
    ASSERT_TRUE(parseRtpHeader(p.data(), uint32_t(p.size()), &h));
    EXPECT_TRUE(h.marker);
    EXPECT_EQ(h.payload_type, 107);
    EXPECT_EQ(h.sequence, 0x1234);
    EXPECT_EQ(h.time_stamp, 0xA1B2C3D4u);
    EXPECT_EQ(h.ssrc, 0x01020304u);
}

namespace {

struct Intake
{
    CaptureLogger logger;
    RtpStreamIntake intake{&logger, "call 9:", true};
    Intake() { intake.setPayloadType(96); }
    // Evaluates and, as after a good SRTP check, commits.
    RtpStreamIntake::Kind feed(uint16_t seq, uint32_t ts = 1000, uint32_t ssrc = 7, bool marker = false,
                               uint8_t pt = 96)
    {
        Bytes p = rtp(seq, ts, ssrc, marker, pt);
        RtpHeaderInfo h;
        parseRtpHeader(p.data(), uint32_t(p.size()), &h);
        auto d = intake.evaluate(h);
        intake.commit(h, d);
        return d.kind;
    }
};

}  // namespace

TEST(RtpStreamIntake, SequenceCases)
{
    using K = RtpStreamIntake::Kind;
    struct Case
    {
        const char* what;
        std::vector<uint16_t> before;
        uint16_t seq;
        K kind;
        uint32_t lost;
    } cases[] = {
        {"first packet", {}, 500, K::Kind_Accept, 0},
        {"next", {100}, 101, K::Kind_Accept, 0},
        {"repeat", {100}, 100, K::Kind_Discard, 0},
        {"older", {100}, 99, K::Kind_Discard, 0},
        {"gap of three", {100}, 103, K::Kind_Gap, 3},
        {"wrap to 0", {65535}, 0, K::Kind_Accept, 0},
        {"wrap to 15", {65535}, 15, K::Kind_Accept, 0},
        {"not a wrap at 16", {65535}, 16, K::Kind_Discard, 0},
    };
    for (const Case& c : cases) {
        Intake in;
        for (uint16_t s : c.before)
            in.feed(s);
        EXPECT_EQ(in.feed(c.seq), c.kind) << c.what;
        EXPECT_EQ(in.intake.lost(), c.lost) << c.what;
    }
}

TEST(RtpStreamIntake, PacketsOfTheGapFrameAreDiscardedUntilAMarker)
{
    Intake in;
    in.feed(100, 1000);
    EXPECT_EQ(in.feed(103, 2000), RtpStreamIntake::Kind_Gap);
    EXPECT_TRUE(in.logger.contains("call 9: detected dropped packets in the video rtp stream"));
    // Same time stamp: discarded, yet the sequence moves on.
    EXPECT_EQ(in.feed(104, 2000), RtpStreamIntake::Kind_Discard);
    EXPECT_EQ(in.feed(105, 2000, 7, true), RtpStreamIntake::Kind_Discard);
    // The next frame is taken again, with no new gap.
    EXPECT_EQ(in.feed(106, 3000), RtpStreamIntake::Kind_Accept);
    EXPECT_EQ(in.intake.lost(), 3u);
}

TEST(RtpStreamIntake, OtherPayloadTypesAndSsrcChanges)
{
    Intake in;
    EXPECT_EQ(in.feed(1, 1000, 7, false, 97), RtpStreamIntake::Kind_Discard);
    EXPECT_TRUE(in.logger.contains("call 9: Discarding video packet with seq num 1, payload type 97 and ssrc 00000007"));
    in.feed(10);
    EXPECT_EQ(in.feed(5000, 1000, 8), RtpStreamIntake::Kind_Accept);
    EXPECT_TRUE(in.logger.contains("call 9: saw a ssrc change, was 00000007 now 00000008"));
    auto report = in.intake.takeReport();
    EXPECT_EQ(report.ssrc, 8u);
    EXPECT_EQ(report.received, 2u);
    EXPECT_EQ(report.last_sequence, 5000u);
    EXPECT_EQ(in.intake.takeReport().received, 0u);
    EXPECT_EQ(in.intake.packetsReceived(), 2u);
}

TEST(RtpStreamIntake, NothingChangesBeforeTheCommit)
{
    // A packet that fails SRTP is evaluated but never committed.
    Intake in;
    in.feed(100);
    Bytes forged = rtp(40000, 5, 0xBAD);
    RtpHeaderInfo h;
    parseRtpHeader(forged.data(), uint32_t(forged.size()), &h);
    in.intake.evaluate(h);
    EXPECT_EQ(in.feed(101), RtpStreamIntake::Kind_Accept);
    EXPECT_EQ(in.intake.lost(), 0u);
}

TEST(StreamTimeBase, FirstReportOfEitherStreamFixesTheMapping)
{
    CaptureLogger logger;
    StreamTimeBase base(&logger, "call 9:");
    base.setClockRate(true, 90000);
    base.setClockRate(false, 48000);
    // Before any report: the local clock.
    EXPECT_EQ(base.time(true, 12345, 777), 777u);
    const uint32_t ntp = uint32_t(2208988800u + 1000);  // Unix second 1000
    base.senderReport(false, ntp, 0x80000000u, 48000, 50000);
    // Audio: 1 s of RTP time after the report.
    EXPECT_EQ(base.time(false, 96000, 0), 50000u + 1000);
    // A later video report 2 s on: mapped onto the same local clock.
    base.senderReport(true, ntp + 2, 0x80000000u, 900000, 99999);
    EXPECT_EQ(base.time(true, 900000 + 9000, 0), 50000u + 2000 + 100);
    // Before the report's RTP time: signed difference, truncated towards zero.
    EXPECT_EQ(base.time(true, 900000 - 95, 0), 50000u + 2000 - 1);
    EXPECT_TRUE(logger.contains("call 9:: calc TS as"));
}

TEST(StreamTimeBase, LocalClockTimesKeepRisingAfterAStall)
{
    // Frames held up and then taken in the same millisecond, or a local clock
    // that reads earlier, still get times after the frame before.
    CaptureLogger logger;
    StreamTimeBase base(&logger, "call 9:");
    base.setClockRate(false, 32000);
    base.setClockRate(true, 90000);
    const uint64_t nows[] = {350, 382, 467, 467, 467, 466, 478, 515};
    const uint64_t want[] = {350, 382, 467, 468, 469, 470, 478, 515};
    for (size_t i = 0; i < std::size(nows); ++i)
        EXPECT_EQ(base.time(false, 0x10000000u + uint32_t(i) * 1024, nows[i]), want[i]) << i;
    // Each stream keeps its own order: video at the same instant is untouched.
    EXPECT_EQ(base.time(true, 12345, 515), 515u);
    // Once a report maps the stream, its times follow the RTP time stamps, so
    // the sequence header and the frame of one time stamp share a time.
    base.senderReport(false, uint32_t(2208988800u + 1000), 0, 0x10000000u, 600);
    EXPECT_EQ(base.time(false, 0x10000000u, 600), 600u);
    EXPECT_EQ(base.time(false, 0x10000000u, 700), 600u);
}

TEST(StreamerBitrate, LevelsToRequests)
{
    struct Case
    {
        BufferLevel from, to;
        uint32_t rate, bandwidth, current, request;
    } cases[] = {
        {BufferLevel_Normal, BufferLevel_Critical, 1000000, 2000000, 2000000, 800000},
        {BufferLevel_Critical, BufferLevel_Normal, 800000, 2000000, 800000, 1777777},
        {BufferLevel_Warning, BufferLevel_Warning, 1000000, 2000000, 2000000, 1400000},
        {BufferLevel_Normal, BufferLevel_Normal, 500000, 2000000, 2000000, 2000000},
        {BufferLevel_Normal, BufferLevel_Normal, 1500000, 2000000, 1600000, 1650000},
        {BufferLevel_Normal, BufferLevel_Fire, 3000000, 2000000, 2000000, 200000},
    };
    for (const Case& c : cases)
        EXPECT_EQ(streamerBitrateRequest(c.from, c.to, c.rate, c.bandwidth, c.current), c.request)
            << c.from << "->" << c.to;
}
