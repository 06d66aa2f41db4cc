// The packet step, the pacing queue, the frame clock and the reports of the
// video encoder object, driven with packets made here and times given here.
#include <nlohmann/json.hpp>

#include "media/media_framework/video_encoder/tests/double/mf_video_encoder_double_fixture.h"

namespace mf_video_encoder_double_test {
namespace {

constexpr uint64_t kNtpMs = 4294967;  // NTP units in a millisecond, rounded down
constexpr uint64_t kT = 0x0000E00000000000ull;

// A packet of `length` bytes on the wire (12-byte header).
rtp_packet* make_packet(mf_global_context* ctx, uint16_t sequence, int length, bool marker, uint32_t ssrc = 0x5151)
{
    std::vector<uint8_t> payload(size_t(length - 12), 0x5A);
    return rtp_packet_create(mf_get_rtp_context(ctx), 96, marker ? 1 : 0, sequence, 9000u * sequence, ssrc,
                             payload.data(), int32_t(payload.size()), nullptr, 0);
}

// Hands packets to the object as its sender would, dropping the maker's reference.
void send_packets(encoder_object& e, uint16_t first, int count, int length, bool marker_on_last)
{
    for (int i = 0; i < count; i++) {
        rtp_packet* p = make_packet(e.ctx, uint16_t(first + i), length, marker_on_last && i == count - 1);
        mf_video_encoder_packet_sent(e.c(), p);
        rtp_packet_destroy(p);
    }
}

// Packets go only to the engine's RTP outputs, where the stand-in notes them.
void outputs_only(encoder_object& e)
{
    e.send("rtp_packet_output\nindex 0");
    video_encoder_double::take();
}

TEST(VideoEncoderPacing, WithoutARateAPacketLeavesAtOnce)
{
    encoder_object e(0x7F01);
    outputs_only(e);
    send_packets(e, 10, 1, 1250, true);
    EXPECT_EQ(video_encoder_double::take_output_packets(), std::vector<uint16_t>{10});
    EXPECT_TRUE(e.c()->pacing_queue.empty());
}

TEST(VideoEncoderPacing, ReleaseTimesFollowTheRate)
{
    encoder_object e(0x7F02);
    outputs_only(e);
    e.send("packet_pacing\ndispatch_bit_rate 1000000");
    mf_video_encoder_release_due(e.c(), kT);
    send_packets(e, 1, 3, 1250, false);
    ASSERT_EQ(e.c()->pacing_queue.size(), 3u);
    EXPECT_TRUE(video_encoder_double::take_output_packets().empty());
    EXPECT_EQ(e.c()->pacing_queue.front().release_time, kT);
    // The next free release time is 30 ms on: 10 ms for each 1250 bytes.
    EXPECT_NEAR(double(e.c()->next_release_time - kT), 30.0 * double(kNtpMs), 100.0);
    // 12 ms later the first two are due.
    mf_video_encoder_release_due(e.c(), kT + 12 * kNtpMs);
    EXPECT_EQ(video_encoder_double::take_output_packets(), (std::vector<uint16_t>{1, 2}));
    EXPECT_EQ(e.c()->pacing_queue.size(), 1u);
    mf_video_encoder_release_due(e.c(), kT + 19 * kNtpMs);
    EXPECT_TRUE(video_encoder_double::take_output_packets().empty());
    mf_video_encoder_release_due(e.c(), kT + 21 * kNtpMs);
    EXPECT_EQ(video_encoder_double::take_output_packets(), std::vector<uint16_t>{3});

    // Rate 0 again: what is queued leaves on the next periodic run.
    send_packets(e, 4, 2, 1250, false);
    e.send("packet_pacing\ndispatch_bit_rate 0");
    mf_video_encoder_release_due(e.c(), kT + 21 * kNtpMs);
    EXPECT_EQ(video_encoder_double::take_output_packets(), (std::vector<uint16_t>{4, 5}));
}

// Packets that were all due by the time they could leave (a long encode
// holds the object) still leave at the rate, a couple at a time at most.
TEST(VideoEncoderPacing, OverduePacketsLeaveAtTheRate)
{
    encoder_object e(0x7F09);
    outputs_only(e);
    e.send("packet_pacing\ndispatch_bit_rate 1000000");
    mf_video_encoder_release_due(e.c(), kT);
    send_packets(e, 0, 10, 1250, false);
    const uint64_t late = kT + 1000 * kNtpMs;
    mf_video_encoder_release_due(e.c(), late);
    EXPECT_EQ(video_encoder_double::take_output_packets().size(), 2u);
    size_t out = 2;
    for (uint64_t ms = 5; ms <= 50; ms += 5) {
        mf_video_encoder_release_due(e.c(), late + ms * kNtpMs);
        out += video_encoder_double::take_output_packets().size();
    }
    EXPECT_GE(out, 6u);
    EXPECT_LE(out, 8u);  // 2 + one each 10 ms
    for (uint64_t ms = 55; ms <= 120; ms += 5) {
        mf_video_encoder_release_due(e.c(), late + ms * kNtpMs);
        out += video_encoder_double::take_output_packets().size();
    }
    EXPECT_EQ(out, 10u);
}

TEST(VideoEncoderPacing, ABacklogAbove512LeavesRegardless)
{
    encoder_object e(0x7F03);
    outputs_only(e);
    e.send("packet_pacing\ndispatch_bit_rate 1000000");
    mf_video_encoder_release_due(e.c(), kT);
    send_packets(e, 0, 600, 1250, false);
    // Only the head is due at kT; the 87 behind it leave because of the backlog.
    mf_video_encoder_release_due(e.c(), kT);
    EXPECT_EQ(video_encoder_double::take_output_packets().size(), 88u);
    EXPECT_EQ(e.c()->pacing_queue.size(), 512u);
}

TEST(VideoEncoderPacing, AFullQueueDiscardsAndStillCounts)
{
    encoder_object e(0x7F04);
    outputs_only(e);
    e.send("packet_pacing\ndispatch_bit_rate 1000");
    uint32_t in_use_before = 0, max_in_use = 0;
    rtp_stats(mf_get_rtp_context(e.ctx), &in_use_before, &max_in_use);
    send_packets(e, 0, 1025, 100, false);
    EXPECT_EQ(e.c()->pacing_queue.size(), 1024u);
    EXPECT_EQ(e.errors(), std::vector<std::string>{"Pacing queue on video encoder full. Discarding packet"});
    EXPECT_EQ(e.c()->period_packets, 1025u);
    uint32_t in_use = 0;
    rtp_stats(mf_get_rtp_context(e.ctx), &in_use, &max_in_use);
    EXPECT_EQ(in_use, in_use_before + 1024);
    // Destroy releases what is queued without sending it.
    mf_video_encoder_destroy(e.ctx, e.o.get());
    rtp_stats(mf_get_rtp_context(e.ctx), &in_use, &max_in_use);
    EXPECT_EQ(in_use, in_use_before);
    EXPECT_TRUE(video_encoder_double::take_output_packets().empty());
    mf_video_encoder_create(e.ctx, e.o.get());  // for the fixture's own destroy
}

TEST(VideoEncoderPacing, PeriodicRunInterval)
{
    encoder_object e(0x7F05);
    mf_video_encoder_context_t* c = e.c();
    EXPECT_EQ(mf_video_encoder_release_due(c, kT), 600u);  // no run yet

    // The run's frame interval: 0.0333 s after a long gap, else the gap, at least 0.0167 s.
    const struct
    {
        uint64_t gap_ms;
        double interval;
    } runs[] = {{5000, 0.0333}, {20, 0.02}, {5, 0.0167}, {1500, 0.0333}};
    uint64_t now = kT;
    for (const auto& r : runs) {
        now += r.gap_ms * kNtpMs;
        mf_video_encoder_note_run(c, now);
        EXPECT_NEAR(c->frame_interval, r.interval, 1e-6) << r.gap_ms;
    }
    c->frame_interval = 0.0333;
    EXPECT_EQ(mf_video_encoder_release_due(c, now + 10 * kNtpMs), 2097u);
    EXPECT_EQ(mf_video_encoder_release_due(c, now + 30 * kNtpMs), 600u);  // under 6 ms left
    outputs_only(e);
    e.send("packet_pacing\ndispatch_bit_rate 1000");
    send_packets(e, 0, 2, 1250, false);
    EXPECT_EQ(mf_video_encoder_release_due(c, now), 600u);  // packets waiting
}

TEST(VideoEncoderPacing, TunnelledAndPlainDispatch)
{
    encoder_object e(0x7F06);
    e.send("rtp_tunnel\ndest_id 42");
    take_data(e.o->handle);
    rtp_packet* p = make_packet(e.ctx, 7, 200, true);
    const std::vector<uint8_t> wire(p->data, p->data + p->length);
    mf_video_encoder_packet_sent(e.c(), p);
    rtp_packet_destroy(p);
    const std::vector<data_item> data = take_data(e.o->handle);
    ASSERT_EQ(data.size(), 1u);
    EXPECT_EQ(data[0].tag, "RTP_TUNNEL 42");
    EXPECT_EQ(data[0].bytes, wire);

    // Both: up through the framework and to the outputs.
    e.send("rtp_packet_output\nindex 1\ndisable_output_callback no");
    send_packets(e, 8, 1, 200, true);
    EXPECT_EQ(take_data(e.o->handle).size(), 1u);
    EXPECT_EQ(video_encoder_double::take_output_packets(), std::vector<uint16_t>{8});
}

std::vector<std::string> reports(encoder_object& e)
{
    return take_statuses(e.o->handle, MF_STATUS_REPORT);
}

TEST(VideoEncoderReports, CountsFramesAndCadence)
{
    encoder_object e(0x7F07);
    outputs_only(e);
    take_statuses(e.o->handle, MF_STATUS_REPORT);
    EXPECT_EQ(mf_video_encoder_periodic_tasks(e.ctx, e.o.get(), 0), 9000u);
    EXPECT_TRUE(reports(e).empty());

    send_packets(e, 100, 5, 1000, true);
    send_packets(e, 105, 3, 500, true);
    // An upper-layer packet counts but leaves SSRC and sequence alone.
    rtp_packet* upper = make_packet(e.ctx, 900, 300, false, 0x7777);
    upper->flags |= RTP_PACKET_UPPER_LAYER;
    mf_video_encoder_packet_sent(e.c(), upper);
    rtp_packet_destroy(upper);

    EXPECT_EQ(mf_video_encoder_periodic_tasks(e.ctx, e.o.get(), 0), 90000u);
    std::vector<std::string> r = reports(e);
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0].rfind("EncoderReport\n", 0), 0u);
    EXPECT_EQ(report_value(r[0], "ReportCount"), 0);
    EXPECT_EQ(report_value(r[0], "PacketsSent"), 9);
    EXPECT_EQ(report_value(r[0], "FramesSent"), 2);
    EXPECT_EQ(report_value(r[0], "OctetsSent"), 5 * 988 + 3 * 488 + 288);
    EXPECT_EQ(report_value(r[0], "MaxFrameSizeInPackets"), 5);
    EXPECT_EQ(report_value(r[0], "MaxFrameSizeInOctets"), 5000);
    EXPECT_EQ(report_value(r[0], "LargestPacketSent"), 1000);
    EXPECT_EQ(report_value(r[0], "RtpSeq"), 107);
    EXPECT_NE(r[0].find("\nSsrc 5151\n"), std::string::npos);
    EXPECT_NE(r[0].find("\nRtpTimestamp " + std::string("7b98a0") + "\n"), std::string::npos);  // 9000 x 900, upper layer included
    EXPECT_EQ(report_value(r[0], "AvgLatency"), 10);
    EXPECT_EQ(report_value(r[0], "MaxInputLatency"), 3);
    EXPECT_EQ(report_value(r[0], "RtpTimestampFrequency"), 90000);
    EXPECT_NE(r[0].find("\nTxPacingDelay "), std::string::npos);
    EXPECT_NE(r[0].find("\nEngineLine 1\n"), std::string::npos);
    EXPECT_EQ(r[0].find("Overload"), std::string::npos);
    EXPECT_EQ(r[0].find("TxPacingTunedRate"), std::string::npos);

    // A period with no frame end: largest frame 0, largest packet kept.
    send_packets(e, 108, 2, 400, false);
    video_encoder_double::set_overload(7);
    e.send("packet_pacing\nauto_tune yes");
    EXPECT_EQ(mf_video_encoder_periodic_tasks(e.ctx, e.o.get(), 0), 90000u);
    video_encoder_double::set_overload(0);
    r = reports(e);
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(report_value(r[0], "ReportCount"), 1);
    EXPECT_EQ(report_value(r[0], "PacketsSent"), 2);
    EXPECT_EQ(report_value(r[0], "MaxFrameSizeInPackets"), 0);
    EXPECT_EQ(report_value(r[0], "LargestPacketSent"), 1000);
    EXPECT_EQ(report_value(r[0], "Overload"), 7);
    EXPECT_EQ(report_value(r[0], "TxPacingTunedRate"), 0);

    // Five reports one second apart, then every two and a half seconds.
    EXPECT_EQ(mf_video_encoder_periodic_tasks(e.ctx, e.o.get(), 0), 90000u);
    EXPECT_EQ(mf_video_encoder_periodic_tasks(e.ctx, e.o.get(), 0), 90000u);
    EXPECT_EQ(mf_video_encoder_periodic_tasks(e.ctx, e.o.get(), 0), 225000u);
    EXPECT_EQ(mf_video_encoder_periodic_tasks(e.ctx, e.o.get(), 0), 225000u);
    EXPECT_EQ(reports(e).size(), 4u);
}

TEST(VideoEncoderReports, JsonReportCarriesTotals)
{
    encoder_object e(0x7F08);
    outputs_only(e);
    const uint32_t csrcs[1] = {0xC51};
    std::vector<uint8_t> block(4);
    memcpy(block.data(), csrcs, 4);
    e.send("behaviour\njson_reports yes");
    // A CSRC list on the packets: "csi" is the first.
    rtp_packet* p = make_packet(e.ctx, 1, 300, true);
    p->data[0] |= 1;  // one CSRC word follows the fixed header
    memcpy(p->data + 12, "\x00\x00\x0c\x51", 4);
    p->flags = 0;  // parse the header again
    rtp_packet_process_header(p, false);
    mf_video_encoder_packet_sent(e.c(), p);
    rtp_packet_destroy(p);
    mf_video_encoder_periodic_tasks(e.ctx, e.o.get(), 0);
    send_packets(e, 2, 2, 300, true);
    mf_video_encoder_periodic_tasks(e.ctx, e.o.get(), 0);
    EXPECT_TRUE(reports(e).empty());
    const std::vector<std::string> j = take_statuses(e.o->handle, MF_STATUS_JSON_REPORT);
    ASSERT_EQ(j.size(), 2u);
    const nlohmann::json first = nlohmann::json::parse(j[0]);
    SCOPED_TRACE(j[0]);
    EXPECT_EQ(first["event"], "VideoStreamEgressReport");
    EXPECT_EQ(first["report"].value("csi", 0), 0xC51);
    EXPECT_EQ(first["report"]["packetsSent"], 1);
    const nlohmann::json second = nlohmann::json::parse(j[1]);
    const nlohmann::json& r = second["report"];
    EXPECT_EQ(r["reportCount"], 1);
    EXPECT_EQ(r["packetsSent"], 3);
    EXPECT_EQ(r["framesSent"], 2);
    EXPECT_EQ(r["rtpSeq"], 3);
    EXPECT_EQ(r["ssrc"], 0x5151);
    EXPECT_EQ(r["maxFrameSizeInPackets"], 2);
    EXPECT_EQ(r["engineMember"], 1);
    EXPECT_FALSE(r.contains("csi"));
    EXPECT_FALSE(r.contains("vid"));
    EXPECT_FALSE(r.contains("overload"));
}

} // namespace
} // namespace mf_video_encoder_double_test
