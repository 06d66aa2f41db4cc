// The audio encoder object with its real encoder and sender: audio fed to
// its input comes out as RTP (or tunnelled data), counted by the sending
// reports on their cadence, in text and JSON; no report before the first
// packet; the output callback's counting of RTP and non-RTP packets.
#include <arpa/inet.h>

#include <cmath>
#include <cstring>

#include <nlohmann/json.hpp>

#include "media/audio/include/audio_connection.h"
#include "media/media_common/rtp/rtp_packet.h"
#include "media/media_framework/audio_encoder/tests/mf_audio_encoder_fixture.h"

namespace mf_audio_encoder_test {
namespace {

mf_global_context* framework_context()
{
    return mf_get_global_context(driver()->framework());
}

// A producer joined straight to input 0 of an encoder object, feeding a
// 48 kHz tone in 10 ms frames at about the real rate.
struct tone_feeder
{
    explicit tone_feeder(mf_object_handle_t h) : handle(h)
    {
        audio_output_init(&out);
        audio_connect(&out, mf_audio_encoder_get_input(framework_context(), object_of(handle), 0));
    }
    ~tone_feeder()
    {
        audio_disconnect(&out);
        audio_output_destroy(&out);
    }
    void feed(int ms, double hz = 1000)
    {
        std::vector<int16_t> s(480);
        const auto start = std::chrono::steady_clock::now();
        for (int k = 0; k < ms / 10; k++) {
            for (size_t i = 0; i < s.size(); i++)
                s[i] = int16_t(8000 * sin(2 * M_PI * hz * double(at + i) / 48000.0));
            at += s.size();
            audioframe_t* f = audioframe_create_from_s16(nullptr, s.data(), int(s.size()), 1, nullptr);
            f->metadata.sample_rate = 48000;
            audio_output_add_frame_locked(&out, f);
            audioframe_destroy(f);
            mf_object_t* o = object_of(handle);
            mf_object_post_run(framework_context(), o, true);
            mf_schedule_object(framework_context(), o, 2);
            std::this_thread::sleep_until(start + std::chrono::milliseconds(10 * (k + 1)));
        }
    }
    mf_object_handle_t handle;
    audio_output_t out;
    size_t at = 0;
};

std::vector<mf_testing::data_entry> rtp_of(mf_object_handle_t handle)
{
    std::vector<mf_testing::data_entry> out;
    for (const mf_testing::data_entry& d : data_of(handle, "RTP"))
        if (d.tag == "RTP")
            out.push_back(d);
    return out;
}

uint32_t be32(const uint8_t* p)
{
    return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
}

long long sum_of(const std::vector<std::string>& reports, const std::string& key)
{
    long long sum = 0;
    for (const std::string& r : reports)
        sum += std::max(0ll, report_value(r, key));
    return sum;
}

TEST(AudioEncoderObject, InputsAndNoReportBeforeTheFirstPacket)
{
    scoped_object enc(0xAE20, "audio_encoder");
    mf_object_t* o = object_of(enc.handle);
    EXPECT_NE(mf_audio_encoder_get_input(framework_context(), o, 0), nullptr);
    EXPECT_NE(mf_audio_encoder_get_input(framework_context(), o, 1), nullptr);
    EXPECT_EQ(mf_audio_encoder_get_input(framework_context(), o, 2), nullptr);
    send(enc.handle, "configure speex_wb\npayload_type 97");
    // Without audio no packet is made and the object stays quiet.
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
    EXPECT_TRUE(reports(enc.handle, "EncoderReport").empty());
    EXPECT_TRUE(texts(enc.handle, MF_STATUS_JSON_REPORT).empty());
    EXPECT_EQ(mf_audio_encoder_periodic_tasks(framework_context(), o, 0), 9000u);
}

// Text reports once packets flow, the first covering the time since
// create; the interval counts add up to the packets handed up, with the
// configured header fields.
TEST(AudioEncoderObject, TextReportsCountEveryPacket)
{
    scoped_object enc(0xAE21, "audio_encoder");
    send(enc.handle, "configure speex_wb\npayload_type 97");
    send(enc.handle, "rtp_configure\nssrc 1234abcd\nnum_csrc 1\nsequence_number 1000", {0x44, 0x33, 0x22, 0x11});
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    {
        tone_feeder feeder(enc.handle);
        feeder.feed(1000);
    }
    // A report after the last packet closes the count.
    const size_t at_end = reports(enc.handle, "EncoderReport").size();
    ASSERT_TRUE(wait_until([&] { return reports(enc.handle, "EncoderReport").size() > at_end; }, 20000));
    const std::vector<std::string> r = reports(enc.handle, "EncoderReport");
    const std::vector<mf_testing::data_entry> packets = rtp_of(enc.handle);
    ASSERT_GE(packets.size(), 45u);
    EXPECT_GE(report_value(r[0], "ReportPeriod"), 300);

    EXPECT_EQ(sum_of(r, "PacketsSent"), (long long)packets.size());
    long long payload = 0;
    for (const mf_testing::data_entry& p : packets) {
        ASSERT_GE(p.bytes.size(), 16u);
        EXPECT_EQ(p.bytes[1] & 0x7f, 97);
        EXPECT_EQ(p.bytes[0] & 0x0f, 1) << "one CSRC";
        EXPECT_EQ(be32(p.bytes.data() + 8), 0x1234abcdu);
        EXPECT_EQ(be32(p.bytes.data() + 12), 0x11223344u);
        payload += long(p.bytes.size()) - 16;
    }
    EXPECT_EQ(sum_of(r, "OctetsSent"), payload);
    const std::vector<uint8_t>& last = packets.back().bytes;
    EXPECT_EQ(report_value(r.back(), "Ssrc", 16), 0x1234abcd);
    EXPECT_EQ(report_value(r.back(), "FirstCsrc", 16), 0x11223344);
    EXPECT_EQ(report_value(r.back(), "RtpSeq"), (last[2] << 8) | last[3]);
    EXPECT_EQ(report_value(r.back(), "RtpTimestamp", 16), (long long)be32(last.data() + 4));
    EXPECT_EQ((packets.front().bytes[2] << 8) | packets.front().bytes[3], 1000);
    EXPECT_NE(r[0].find("\nLipSyncRTP "), std::string::npos) << r[0];
    EXPECT_NE(r[0].find("\nEncodedMaxEnergy "), std::string::npos) << r[0];
    EXPECT_TRUE(errors(enc.handle).empty());
}

TEST(AudioEncoderObject, JsonReportsAndTunnelledPackets)
{
    scoped_object enc(0xAE22, "audio_encoder");
    send(enc.handle, "configure speex_wb\npayload_type 97");
    send(enc.handle, "rfc5285_header_extension\nID 3", {0xa1, 0xb2});
    send(enc.handle, "behaviour\njson_reports yes");
    tone_feeder feeder(enc.handle);
    feeder.feed(300);
    ASSERT_TRUE(wait_until([&] { return texts(enc.handle, MF_STATUS_JSON_REPORT).size() >= 2; }, 10000));
    const size_t plain = rtp_of(enc.handle).size();
    ASSERT_GT(plain, 5u);

    // Tunnelled: the same packets go up as data under the tunnel's tag.
    send(enc.handle, "rtp_tunnel\ndest_id 5");
    feeder.feed(300);
    send(enc.handle, "rtp_tunnel\ndest_id 0");
    const std::vector<mf_testing::data_entry> tunnelled = data_of(enc.handle, "RTP_TUNNEL");
    ASSERT_GT(tunnelled.size(), 5u);
    for (const mf_testing::data_entry& d : tunnelled) {
        EXPECT_EQ(d.tag, "RTP_TUNNEL 5");
        ASSERT_GE(d.bytes.size(), 12u);
        EXPECT_EQ(d.bytes[0] >> 6, 2);
        EXPECT_EQ(d.bytes[1] & 0x7f, 97);
    }
    const size_t plain_before = rtp_of(enc.handle).size();
    feeder.feed(200);
    ASSERT_TRUE(wait_until([&] { return rtp_of(enc.handle).size() > plain_before + 5; }, 10000));

    ASSERT_TRUE(wait_until([&] { return texts(enc.handle, MF_STATUS_JSON_REPORT).size() >= 4; }, 15000));
    const std::vector<std::string> json = texts(enc.handle, MF_STATUS_JSON_REPORT);
    EXPECT_TRUE(reports(enc.handle, "EncoderReport").empty());
    uint64_t previous_total = 0;
    for (size_t i = 0; i < json.size(); i++) {
        const nlohmann::json j = nlohmann::json::parse(json[i]);
        ASSERT_EQ(j["event"], "AudioStreamEgressReport");
        const nlohmann::json& r = j["report"];
        EXPECT_EQ(r["reportCount"], i);
        EXPECT_EQ(r["payloadType"], 97);
        EXPECT_FALSE(r.contains("csi"));
        EXPECT_EQ(r["vid"], nlohmann::json::array({0xa1, 0xb2}));
        EXPECT_GE(r["packetsSent"].get<uint64_t>(), previous_total) << "totals only grow";
        previous_total = r["packetsSent"].get<uint64_t>();
        EXPECT_TRUE(r.contains("minEnergy") && r.contains("timeSinceLastTimestampMs"));
    }
    // Wait for a report after the last packet: the totals hold every packet.
    const size_t seen = json.size();
    ASSERT_TRUE(wait_until([&] { return texts(enc.handle, MF_STATUS_JSON_REPORT).size() > seen; }, 10000));
    const nlohmann::json last = nlohmann::json::parse(texts(enc.handle, MF_STATUS_JSON_REPORT).back())["report"];
    EXPECT_EQ(last["packetsSent"].get<uint64_t>(), rtp_of(enc.handle).size() + tunnelled.size());
    const std::vector<uint8_t> newest = rtp_of(enc.handle).back().bytes;
    EXPECT_EQ(last["ssrc"].get<uint32_t>(), be32(newest.data() + 8));
    EXPECT_EQ(last["rtpSeq"].get<uint32_t>(), uint32_t((newest[2] << 8) | newest[3]));
}

// The report cadence as the object asks the engine for it: 100 ms until the
// first RTP packet, then a report per call, one second apart for the first
// five and 2.5 seconds after; JSON totals count from the first JSON report.
TEST(AudioEncoderObject, ReportCadenceAndTotals)
{
    mf_global_context* ctx = framework_context();
    media_environment* env = mf_get_media_environment(ctx);
    mf_audio_encoder_context_t c{};
    c.framework = ctx;
    c.handle = 0xAE2E;
    c.rtp_tx = rtp_tx_create(env, "cadence");
    c.encoder = audio_encoder_create(env, rtp_tx_get_packet_builder(c.rtp_tx), "cadence");
    c.calls = &mf_audio_encoder_engine_calls;
    c.last_report_ms = mf_millisecond_clock(ctx) - 5000;
    auto* o = new mf_object_t();
    o->handle = c.handle;
    o->state = &c;

    EXPECT_EQ(mf_audio_encoder_periodic_tasks(ctx, o, 0), 9000u);
    EXPECT_EQ(mf_audio_encoder_periodic_tasks(ctx, o, 0), 9000u);
    c.packets_sent = 7;  // packets without an RTP header start nothing
    EXPECT_EQ(mf_audio_encoder_periodic_tasks(ctx, o, 0), 9000u);
    EXPECT_TRUE(reports(c.handle, "EncoderReport").empty());

    c.flags = MF_AUDIO_ENCODER_SENT_RTP;
    std::vector<uint64_t> intervals;
    for (int i = 0; i < 7; i++) {
        intervals.push_back(mf_audio_encoder_periodic_tasks(ctx, o, 0));
        c.packets_sent = uint32_t(i + 1);
        c.octets_sent = uint32_t(10 * (i + 1));
    }
    EXPECT_EQ(intervals, (std::vector<uint64_t>{90000, 90000, 90000, 90000, 225000, 225000, 225000}));
    const std::vector<std::string> r = reports(c.handle, "EncoderReport");
    ASSERT_EQ(r.size(), 7u);
    EXPECT_GE(report_value(r[0], "ReportPeriod"), 5000);
    EXPECT_LT(report_value(r[1], "ReportPeriod"), 1000);
    EXPECT_EQ(report_value(r[0], "PacketsSent"), 7);
    EXPECT_EQ(report_value(r[3], "PacketsSent"), 3);
    EXPECT_EQ(report_value(r[3], "OctetsSent"), 30);
    EXPECT_EQ(r[0].find("FirstCsrc"), std::string::npos);

    // JSON from here: the totals start with the first JSON report.
    c.json_reports = true;
    c.num_csrc = 1;
    c.csrc[0] = 77;
    c.packets_sent = 4;
    c.octets_sent = 40;
    mf_audio_encoder_periodic_tasks(ctx, o, 0);
    c.packets_sent = 5;
    c.octets_sent = 50;
    mf_audio_encoder_periodic_tasks(ctx, o, 0);
    const std::vector<std::string> json = texts(c.handle, MF_STATUS_JSON_REPORT);
    ASSERT_EQ(json.size(), 2u);
    const nlohmann::json a = nlohmann::json::parse(json[0])["report"];
    const nlohmann::json b = nlohmann::json::parse(json[1])["report"];
    EXPECT_EQ(a["packetsSent"], 4);
    EXPECT_EQ(a["octetsSent"], 40);
    EXPECT_EQ(a["reportCount"], 7);
    EXPECT_EQ(a["csi"], 77);
    EXPECT_FALSE(a.contains("vid"));
    EXPECT_EQ(b["packetsSent"], 9);
    EXPECT_EQ(b["octetsSent"], 90);
    EXPECT_EQ(reports(c.handle, "EncoderReport").size(), 7u);

    delete o;
    audio_encoder_destroy(c.encoder);
    rtp_tx_destroy(c.rtp_tx);
}

// The output callback by itself: a packet without an RTP header counts all
// its bytes and starts nothing; an RTP packet leaves its header fields.
TEST(AudioEncoderObject, OutputCallbackCounting)
{
    mf_audio_encoder_context_t c{};
    c.framework = framework_context();
    c.handle = 0xAE2F;  // no such object: the data just goes up
    c.tunnel_dest_id = 9;

    rtp_packet_t* fec = rtp_packet_create_empty_packet(nullptr, 200);
    const uint8_t marker[5] = {0xc0, 1, 2, 3, 4};
    memcpy(fec->data, marker, sizeof(marker));
    fec->length = 60;
    rtp_packet_process_header(fec, false);
    ASSERT_NE(fec->flags & RTP_PACKET_IS_FEC, 0u);
    ASSERT_EQ(fec->length, 55);  // the marker now stands in the prefix
    fec->header_length = 12;     // whatever it says, a packet without an RTP header counts whole
    EXPECT_EQ(mf_audio_encoder_output_callback(&c, fec), RTP_OUTPUT_OK);
    EXPECT_EQ(c.packets_sent, 1u);
    EXPECT_EQ(c.octets_sent, 55u);
    EXPECT_EQ(c.flags, 0u);
    rtp_packet_destroy(fec);

    const uint8_t payload[10] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
    rtp_packet_t* p = rtp_packet_create(nullptr, 97, 0, 4321, 0xdeadbeef, 0x01020304, payload, 10, nullptr, 0);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(mf_audio_encoder_output_callback(&c, p), RTP_OUTPUT_OK);
    EXPECT_EQ(c.packets_sent, 2u);
    EXPECT_EQ(c.octets_sent, 65u);
    EXPECT_EQ(c.flags, MF_AUDIO_ENCODER_SENT_RTP);
    EXPECT_EQ(c.last_sequence_number, 4321u);
    EXPECT_EQ(c.last_rtp_timestamp, 0xdeadbeefu);
    EXPECT_EQ(c.last_ssrc, 0x01020304u);
    EXPECT_EQ(c.num_csrc, 0u);
    rtp_packet_destroy(p);

    const std::vector<mf_testing::data_entry> up = data_of(0xAE2F, "RTP_TUNNEL 9");
    ASSERT_EQ(up.size(), 2u);
    EXPECT_EQ(up[0].bytes.size(), 60u);
    EXPECT_EQ(up[1].bytes.size(), 22u);
}

} // namespace
} // namespace mf_audio_encoder_test
