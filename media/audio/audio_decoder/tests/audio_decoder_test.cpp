/*
 * Unit tests that drive the decoder with RTP packets built in process from Speex and AAC encoder
 * output, then check what reaches a connected consumer. The DecoderRun fixture creates a decoder,
 * connects its output 0 to a Sink, and prepares 60 Speex wideband payloads; the Sink keeps a
 * reference to each frame it accepts and every notification it gets. Each fixture test configures
 * payload types, sends packets through send (sequence numbers run on from 1000), runs
 * audio_decoder_process, then reads frames, notifications and report text. Other tests replay
 * telephone-event captures from disk, check recording in a child process, exercise lip-sync
 * publication and log SRTP authentication failures.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>
#include <gtest/gtest.h>

#include "media/audio/audio_decoder/audio_decoder.h"
#include "media/audio/aac/aac_interface.h"
#include "media/audio/speex_stuff/speex_interface.h"
#include "media/media_common/encryption/srtp_context.h"
#include "media/media_common/media_clock/media_clock.h"
#include "media/media_common/media_environment/media_environment.h"
#include "media/media_common/rtp/rtp_rx.h"
#include "media/media_common/zq_media_util/zq_media_configfile.h"
#include "media/media_framework/audio_codec_find/mf_audio_codec_find.h"

namespace {

// A consumer that keeps what it is given.
struct Sink
{
    audio_input_t input;
    std::vector<audioframe_t*> frames;
    std::vector<audio_connection_notification> notes;
    // When set, add_frame refuses frames, which the decoder reports as OutputBufferOverflow (320
    // for one refused Speex frame).
    bool refuse = false;

    Sink()
    {
        audio_input_init(&input);
        input.user_data = this;
        input.add_frame = [](void* u, audioframe_t* f) {
            Sink* s = static_cast<Sink*>(u);
            if (s->refuse)
                return false;
            // The frame is kept by reference, which clear() releases in the destructor.
            s->frames.push_back(audioframe_reference(f));
            return true;
        };
        input.notify = [](void* u, audio_connection_notification n) { static_cast<Sink*>(u)->notes.push_back(n); };
    }
    ~Sink() { clear(); }
    void clear()
    {
        for (audioframe_t* f : frames)
            audioframe_destroy(f);
        frames.clear();
    }
};

// Speex wideband payloads of a tone, one per 20 ms.
std::vector<std::vector<uint8_t>> speex_payloads(const char* codec, int count)
{
    const audio_codec_info_t& info = *mf_find_audio_codec(codec);
    void* enc = speex_audio_encoder_fns.create(&info);
    // n is 20 ms of samples: 16000/50 = 320 for wideband. The index k*n+i carries the phase across
    // frames so the tone has no jump at frame edges, and the encoder takes n*2 bytes of 16-bit
    // samples.
    const int n = int(info.sample_rate / 50);
    std::vector<std::vector<uint8_t>> out;
    std::vector<int16_t> pcm(static_cast<size_t>(n));
    for (int k = 0; k < count; k++) {
        for (int i = 0; i < n; i++)
            pcm[size_t(i)] = int16_t(6000 * sin(2 * M_PI * 500 * (k * n + i) / double(info.sample_rate)));
        uint8_t buf[256];
        int used = 0, bytes = 0;
        speex_audio_encoder_fns.process(enc, pcm.data(), n * 2, &used, buf, sizeof(buf), &bytes);
        out.emplace_back(buf, buf + bytes);
    }
    speex_audio_encoder_fns.destroy(enc);
    return out;
}

struct DecoderRun : ::testing::Test
{
    audio_decoder_t* dec = nullptr;
    Sink sink;
    std::vector<std::vector<uint8_t>> payloads;
    uint16_t seq = 1000;

    void SetUp() override
    {
        dec = audio_decoder_create(nullptr, "test decoder");
        ASSERT_NE(dec, nullptr);
        audio_connect(audio_decoder_get_output(dec, 0), &sink.input);
        payloads = speex_payloads("speex_wb", 60);
    }
    void TearDown() override
    {
        audio_disconnect(audio_decoder_get_output(dec, 0));
        audio_decoder_destroy(dec);
    }
    void configure(uint8_t pt, const char* codec, uint32_t clock = 0)
    {
        // The codec info is copied, so a clock override changes only this decoder's entry and not
        // the shared table; 0 keeps the codec's own rate.
        audio_codec_info_t info = *mf_find_audio_codec(codec);
        if (clock != 0)
            info.rtp_clock_rate = clock;
        ASSERT_TRUE(audio_decoder_configure(dec, pt, &info));
    }
    void send(uint8_t pt, uint32_t ts, const std::vector<uint8_t>& payload, const std::vector<uint8_t>& ext = {},
              bool marker = false)
    {
        // Every packet uses SSRC 0x1234 and the next sequence number; a test that wants no gap
        // decrements seq.
        rtp_packet_t* p = rtp_packet_create(nullptr, pt, marker ? 1 : 0, seq++, ts, 0x1234, payload.data(),
                                            int32_t(payload.size()), ext.empty() ? nullptr : ext.data(),
                                            int32_t(ext.size()));
        audio_decoder_packet_rx(dec, p);
        rtp_packet_destroy(p);
    }
    std::string report(bool reset = false)
    {
        char buf[4096];
        audio_decoder_get_report(dec, buf, sizeof(buf), reset);
        return buf;
    }
};

std::vector<uint8_t> level_extension(uint8_t id, uint8_t level)
{
    // The id occupies the upper four bits of the byte before the level, and two zero bytes pad the
    // end; the muted-levels test sends it with id 3 to match audio_decoder_set_rfc6464_id(dec, 3).
    return {0xBE, 0xDE, 0x00, 0x01, uint8_t(id << 4), level, 0, 0};
}

} // namespace

TEST_F(DecoderRun, FreshReportShowsNoPayloadTypeAndNoCodecChange)
{
    const std::string r = report();
    // rfind(s, 0) == 0 tests that the report begins with s; 255 stands for no payload type seen
    // yet, and a single codec never shows a change count.
    EXPECT_EQ(r.rfind("PayloadType 255\n", 0), 0u) << r;
    EXPECT_EQ(r.find("CodecChangeCount"), std::string::npos);
    configure(100, "speex_wb");
    send(100, 0, payloads[0]);
    audio_decoder_process(dec, 0);
    const std::string after = report();
    EXPECT_EQ(after.rfind("PayloadType 100\n", 0), 0u) << after;
    EXPECT_EQ(after.find("CodecChangeCount"), std::string::npos);
}

TEST_F(DecoderRun, DecodesInOrderWithRtpTiming)
{
    configure(100, "speex_wb");
    for (int i = 0; i < 5; i++) {
        // Timestamps step by 320, which is 20 ms at the 16 kHz wideband clock, and start at 5000
        // to show that each frame takes its packet's own timestamp.
        send(100, 5000 + uint32_t(i) * 320, payloads[size_t(i)]);
        audio_decoder_process(dec, 0);
    }
    ASSERT_EQ(sink.frames.size(), 5u);
    for (int i = 0; i < 5; i++) {
        audioframe_t* f = sink.frames[size_t(i)];
        EXPECT_EQ(f->num_samples, 320);
        EXPECT_EQ(f->metadata.sample_rate, 16000u);
        EXPECT_EQ(f->metadata.rtp_timestamp, 5000u + uint32_t(i) * 320);
        EXPECT_EQ(f->metadata.frame_type, AF_TYPE_REAL);
        EXPECT_TRUE(f->metadata.flags & AF_RTP_TIMESTAMP_SET);
        EXPECT_TRUE(f->metadata.flags & AF_ENERGY_SET);
    }
    EXPECT_GT(sink.frames[4]->metadata.energy, -30.0f);
    EXPECT_EQ(audio_decoder_get_frames_decoded(dec), 5);
}

TEST_F(DecoderRun, TwoLostPacketsAreConcealedBeforeTheNext)
{
    configure(100, "speex_wb");
    send(100, 0, payloads[0]);
    audio_decoder_process(dec, 0);
    send(100, 320, payloads[1]);
    audio_decoder_process(dec, 0);
    send(100, 320 * 4, payloads[4]);  // 40 ms ahead of the expected timestamp
    audio_decoder_process(dec, 0);
    // 640 was expected but 1280 came: the 640-tick gap is two 320-sample frames, concealed at 640
    // and 960 before the real frame at 1280.
    ASSERT_EQ(sink.frames.size(), 5u);
    EXPECT_EQ(sink.frames[2]->metadata.frame_type, AF_TYPE_CONCEALED);
    EXPECT_EQ(sink.frames[3]->metadata.frame_type, AF_TYPE_CONCEALED);
    EXPECT_EQ(sink.frames[2]->metadata.rtp_timestamp, 640u);
    EXPECT_EQ(sink.frames[3]->metadata.rtp_timestamp, 960u);
    EXPECT_EQ(sink.frames[4]->metadata.frame_type, AF_TYPE_REAL);
    EXPECT_EQ(sink.frames[4]->metadata.rtp_timestamp, 1280u);
    EXPECT_NE(report().find("ConcealedAudioGap 2\n"), std::string::npos) << report();
}

TEST_F(DecoderRun, LatePacketIsSkippedAndNotified)
{
    // 48 kHz RTP clock: one packet is 960 ticks, 5 ms is 240.
    configure(100, "speex_wb", 48000);
    send(100, 0, payloads[0]);
    audio_decoder_process(dec, 0);
    send(100, 960, payloads[1]);
    audio_decoder_process(dec, 0);
    send(100, 960 * 2 - 240, payloads[2]);  // sequence in order, timestamp 5 ms late
    audio_decoder_process(dec, 0);
    // 1920 was expected but 1680 came: 240 ticks at 48 kHz is 5 ms late, so the packet is skipped
    // and one notification of kind 2 reports 5 ms late on a 20 ms packet.
    EXPECT_EQ(sink.frames.size(), 2u);
    ASSERT_EQ(sink.notes.size(), 1u);
    EXPECT_EQ(sink.notes[0].kind, 2u);
    EXPECT_EQ(sink.notes[0].u.late.late_ms, 5u);
    EXPECT_EQ(sink.notes[0].u.late.duration_ms, 20u);
    // Within a millisecond early or late decodes in place.
    send(100, 960 * 2 + 40, payloads[3]);
    audio_decoder_process(dec, 0);
    EXPECT_EQ(sink.frames.size(), 3u);
    EXPECT_NE(report().find("PacketsSkippedLate 1\n"), std::string::npos);
}

TEST_F(DecoderRun, BigJumpResetsWithoutConcealment)
{
    configure(100, "speex_wb");
    send(100, 0, payloads[0]);
    audio_decoder_process(dec, 0);
    send(100, 320 + 16000, payloads[1]);  // a second ahead
    audio_decoder_process(dec, 0);
    send(100, 320 + 16000 - 8000, payloads[2]);  // half a second back
    audio_decoder_process(dec, 0);
    // Jumping 16000 ticks ahead and then 8000 back are both treated as resets: there are no
    // concealed frames, the third frame keeps its own timestamp 8320, and ExpectedTSReset counts
    // 2.
    ASSERT_EQ(sink.frames.size(), 3u);
    for (audioframe_t* f : sink.frames)
        EXPECT_EQ(f->metadata.frame_type, AF_TYPE_REAL);
    EXPECT_EQ(sink.frames[2]->metadata.rtp_timestamp, 320u + 8000u);
    EXPECT_NE(report().find("ExpectedTSReset 2\n"), std::string::npos) << report();
}

TEST_F(DecoderRun, MutedLevelsTurnIntoSilenceAfterTen)
{
    configure(100, "speex_wb");
    audio_decoder_set_rfc6464_id(dec, 3);
    for (int i = 0; i < 13; i++) {
        send(100, uint32_t(i) * 320, payloads[size_t(i)], level_extension(3, 127));
        audio_decoder_process(dec, 0);
    }
    send(100, 13 * 320, payloads[13], level_extension(3, 30));
    audio_decoder_process(dec, 0);
    ASSERT_EQ(sink.frames.size(), 14u);
    auto silent = [](audioframe_t* f) {
        for (int k = 0; k < f->num_samples; k++)
            if (audioframe_s16(f)[k] != 0)
                return false;
        return true;
    };
    // The first ten muted frames keep their decoded samples and are only flagged silent, with
    // energy -44; after that, frames 10 to 12 are replaced by 320 zero samples each.
    for (int i = 0; i < 10; i++) {
        audioframe_t* f = sink.frames[size_t(i)];
        EXPECT_FALSE(silent(f)) << i;  // decoded, flagged silent by the sender's level
        EXPECT_TRUE(f->metadata.flags & AF_LEVEL_SILENT) << i;
        EXPECT_FLOAT_EQ(f->metadata.energy, -44.0f);
    }
    for (int i = 10; i < 13; i++) {
        audioframe_t* f = sink.frames[size_t(i)];
        EXPECT_EQ(f->metadata.flags & 0x10cf, 0x10cfu) << i;
        EXPECT_EQ(f->num_samples, 320);
        EXPECT_TRUE(silent(f)) << i;
    }
    EXPECT_FALSE(silent(sink.frames[13]));
    EXPECT_FALSE(sink.frames[13]->metadata.flags & AF_LEVEL_SILENT);
    // Once a louder level returns, the silent flag is gone and the energy is 0.5 * (-0.05 - 30) =
    // -15.025.
    EXPECT_FLOAT_EQ(sink.frames[13]->metadata.energy, 0.5f * (-0.05f - 30));
}

TEST_F(DecoderRun, ComfortNoiseForAnUnbuiltCodecIsDropped)
{
    configure(100, "speex_wb");
    configure(13, "cn");
    send(100, 0, payloads[0]);
    send(13, 320, {0x40});
    // stdout is captured because the decoder prints the error there.
    testing::internal::CaptureStdout();
    audio_decoder_process(dec, 0);
    const std::string out = testing::internal::GetCapturedStdout();
    // The comfort-noise packet is refused, so only the Speex frame comes out.
    EXPECT_NE(out.find("audio_decoder_cn_packet: error 1"), std::string::npos) << out;
    EXPECT_EQ(sink.frames.size(), 1u);
}

TEST_F(DecoderRun, TelephoneEventsReachTheCallback)
{
    configure(100, "speex_wb");
    configure(101, "rfc2833");
    static std::vector<rfc2833_event_t> events;
    events.clear();
    audio_decoder_rfc2833_event(dec, [](void*, rfc2833_event_t* e) { events.push_back(*e); }, nullptr);
    send(100, 0, payloads[0]);
    audio_decoder_process(dec, 0);
    // Four packets of one event share timestamp 320, with durations 160, 320, 480 and 640; only
    // the last sets the end bit (0x8A against 0x0A). The callback may fire more than once, so only
    // the first event is checked.
    for (uint16_t d = 160; d <= 640; d += 160)
        send(101, 320, {0x05, uint8_t(d == 640 ? 0x8A : 0x0A), uint8_t(d >> 8), uint8_t(d)});
    audio_decoder_process(dec, 0);
    ASSERT_GE(events.size(), 1u);
    EXPECT_EQ(events[0].event, 5);
    EXPECT_EQ(events[0].timestamp, 320u);
    // All four packets are counted, although they describe one key press.
    EXPECT_NE(report().find("DtmfPackets 4\n"), std::string::npos) << report();
}

TEST_F(DecoderRun, ConcealmentOnRequestOnlyWithoutAPacket)
{
    configure(100, "speex_wb");
    send(100, 0, payloads[0]);
    // process(dec, 2) conceals only in a run that takes no packet. The first run decodes the
    // packet, the second gives a concealed-on-request frame at 320, and process(dec, 0) adds
    // nothing.
    audio_decoder_process(dec, 2);
    EXPECT_EQ(sink.frames.size(), 1u);  // a packet was taken in this run
    audio_decoder_process(dec, 2);
    ASSERT_EQ(sink.frames.size(), 2u);
    EXPECT_EQ(sink.frames[1]->metadata.frame_type, AF_TYPE_CONCEALED_ON_REQUEST);
    EXPECT_EQ(sink.frames[1]->metadata.rtp_timestamp, 320u);
    audio_decoder_process(dec, 0);
    EXPECT_EQ(sink.frames.size(), 2u);
    // The next packet continues after the concealed time.
    send(100, 640, payloads[1]);
    audio_decoder_process(dec, 0);
    ASSERT_EQ(sink.frames.size(), 3u);
    EXPECT_EQ(sink.frames[2]->metadata.frame_type, AF_TYPE_REAL);
    EXPECT_NE(report().find("ConcealedAudioRequest 1\n"), std::string::npos);
}

TEST_F(DecoderRun, ConcealWithSilenceGivesSilentFrames)
{
    audio_codec_info_t info = *mf_find_audio_codec("speex_wb");
    info.conceal_with_silence = true;
    audio_decoder_configure(dec, 100, &info);
    send(100, 0, payloads[0]);
    audio_decoder_process(dec, 0);
    audio_decoder_process(dec, 2);
    ASSERT_EQ(sink.frames.size(), 2u);
    EXPECT_EQ(sink.frames[1]->metadata.flags & 0x10cf, 0x10cfu);
    EXPECT_EQ(sink.frames[1]->num_samples, 320);
}

TEST_F(DecoderRun, UnknownAndUnbuiltPayloadTypesAreDropped)
{
    configure(100, "speex_wb");
    // The opus type gives no frames, like the unconfigured type 99; the printed output from those
    // drops is captured and thrown away.
    configure(102, "opus");
    send(102, 0, {1, 2, 3});
    send(99, 0, {1, 2, 3});
    seq--;  // not this stream's: leave no hole in its sequence
    testing::internal::CaptureStdout();
    audio_decoder_process(dec, 0);
    testing::internal::GetCapturedStdout();
    EXPECT_TRUE(sink.frames.empty());
    send(100, 320, payloads[1]);
    audio_decoder_process(dec, 0);
    EXPECT_EQ(sink.frames.size(), 1u);
}

TEST_F(DecoderRun, ThirtyThirdPayloadTypeIsRefused)
{
    const audio_codec_info_t& info = *mf_find_audio_codec("speex_wb");
    // Payload types 0 to 31 fill 32 places. A 33rd new type is refused with a printed message,
    // while re-configuring type 5 still succeeds.
    for (int pt = 0; pt < 32; pt++)
        EXPECT_TRUE(audio_decoder_configure(dec, uint8_t(pt), &info));
    testing::internal::CaptureStdout();
    EXPECT_FALSE(audio_decoder_configure(dec, 40, &info));
    EXPECT_NE(testing::internal::GetCapturedStdout().find("too many PTs?"), std::string::npos);
    EXPECT_TRUE(audio_decoder_configure(dec, 5, &info));  // re-configuring an existing one still works
}

TEST_F(DecoderRun, RefusingOutputCountsOverflow)
{
    configure(100, "speex_wb");
    sink.refuse = true;
    send(100, 0, payloads[0]);
    audio_decoder_process(dec, 0);
    EXPECT_NE(report().find("OutputBufferOverflow 320\n"), std::string::npos);
}

TEST_F(DecoderRun, ResetReportClearsIntervalButKeepsCounters)
{
    configure(100, "speex_wb");
    configure(101, "speex_nb");
    // The stream switches wideband, narrowband, wideband; CodecChangeCount reads 3 both in the
    // resetting report and after it.
    send(100, 0, payloads[0]);
    audio_decoder_process(dec, 0);
    const auto nb = speex_payloads("speex_nb", 2);
    send(101, 320, nb[0]);
    audio_decoder_process(dec, 0);
    send(100, 480, payloads[1]);
    audio_decoder_process(dec, 0);
    const std::string first = report(true);
    EXPECT_NE(first.find("CodecChangeCount 3\n"), std::string::npos) << first;
    // The report taken with reset still carries the interval's octet count. The next one shows
    // zero octets, frames and decoded time, but the codec change count survives.
    EXPECT_EQ(first.find("DecoderOctetsReceived 0\n"), std::string::npos);
    const std::string second = report();
    EXPECT_NE(second.find("DecoderOctetsReceived 0\n"), std::string::npos) << second;
    EXPECT_NE(second.find("FramesDecoded 0\n"), std::string::npos);
    EXPECT_NE(second.find("DecodedTime90khz 0\n"), std::string::npos);
    EXPECT_NE(second.find("CodecChangeCount 3\n"), std::string::npos);
}

TEST_F(DecoderRun, JsonReportKeys)
{
    configure(100, "speex_wb");
    send(100, 0, payloads[0]);
    audio_decoder_process(dec, 0);
    nlohmann::json j;
    // The first call resets, so the second reports reportCount 1 and, with no frames since the
    // reset, a minEnergy of -44.
    audio_decoder_get_json_report(dec, j, true);
    EXPECT_EQ(j["event"], "AudioStreamIngressReport");
    const auto& r = j["report"];
    for (const char* key : {"reportCount", "payloadType", "csi", "framesReceived", "numConnections", "minEnergy",
                            "maxEnergy", "maxPacketSizeInOctets"})
        EXPECT_TRUE(r.contains(key)) << key;
    EXPECT_EQ(r["payloadType"], 100);
    EXPECT_EQ(r["framesReceived"], 1);
    EXPECT_EQ(r["numConnections"], 1);
    nlohmann::json k;
    audio_decoder_get_json_report(dec, k, false);
    EXPECT_EQ(k["report"]["reportCount"], 1);
    EXPECT_EQ(k["report"]["minEnergy"], -44.0);
}

TEST_F(DecoderRun, EnergyReportListsCsrcs)
{
    configure(100, "speex_wb");
    // A hand-built packet whose header lists two contributing sources, aabbccdd then 7, after SSRC
    // 0x1234; the frame takes the first, and the energy report lists both in order.
    std::vector<uint8_t> pkt = {0x82, 100, 0, 1, 0, 0, 0, 0, 0, 0, 0x12, 0x34, 0xaa, 0xbb, 0xcc, 0xdd,
                                0x00, 0x00, 0x00, 0x07};
    pkt.insert(pkt.end(), payloads[0].begin(), payloads[0].end());
    rtp_packet_t* p = rtp_packet_create_copy(nullptr, pkt.data(), int32_t(pkt.size()), "csrc", false);
    audio_decoder_packet_rx(dec, p);
    rtp_packet_destroy(p);
    audio_decoder_process(dec, 0);
    ASSERT_EQ(sink.frames.size(), 1u);
    EXPECT_EQ(sink.frames[0]->metadata.csrc, 0xaabbccddu);
    char buf[256];
    audio_decoder_get_energy_report(dec, buf, sizeof(buf));
    EXPECT_NE(std::string(buf).find("Csrc aabbccdd\nCsrc 7\n"), std::string::npos) << buf;
    // The override replaces the CSRC of frames from later packets with 99.
    audio_decoder_set_csrc_override(dec, 99);
    send(100, 320, payloads[1]);
    audio_decoder_process(dec, 0);
    EXPECT_EQ(sink.frames[1]->metadata.csrc, 99u);
}

TEST_F(DecoderRun, RecordingTapGetsDecodedSamples)
{
    configure(100, "speex_wb");
    // These are statics because the callback is a captureless lambda turned into a function
    // pointer; total is reset for each run.
    static int total = 0;
    static int rate = 0;
    total = 0;
    audio_decoder_set_recording_callback(dec, nullptr, [](void*, int16_t*, int n, int sr) {
        total += n;
        rate = sr;
    });
    for (int i = 0; i < 3; i++) {
        send(100, uint32_t(i) * 320, payloads[size_t(i)]);
        audio_decoder_process(dec, 0);
    }
    // Three 320-sample frames reach the tap, so 960 samples at 16000 Hz.
    EXPECT_EQ(total, 960);
    EXPECT_EQ(rate, 16000);
}

TEST_F(DecoderRun, RecordingsNeedTheConfigurationSwitch)
{
    // No media configuration here: both stay off.
    EXPECT_FALSE(audio_decoder_record_output_audio(dec, "out.wav"));
    // recording_allowed already fails here, before the name check would refuse the "../" prefix.
    EXPECT_FALSE(audio_decoder_record_rtp(dec, "../escape.rtp", false));
    EXPECT_EQ(dec->wav, nullptr);
    EXPECT_EQ(dec->capture, nullptr);
}

TEST_F(DecoderRun, SupportedCodecListEndsWithCn)
{
    char buf[256];
    audio_decoder_get_supported_codecs(buf, sizeof(buf));
    const std::string s = buf;
    // The list is space-separated with a trailing space, so its last three characters are "cn ".
    EXPECT_EQ(s.substr(s.size() - 3), "cn ");
}

// The telephone-event captures that the SIP load tester ships: each press
// gives exactly one event, with its code.
TEST(DecoderTelephoneEvents, SipTesterCapturesGiveOneEventEach)
{
    struct Case
    {
        const char* file;
        int event;
    };
    // Captures named 0 to 9, star and pound give event codes 0 to 11.
    const Case cases[] = {{"0", 0}, {"1", 1}, {"2", 2},  {"3", 3},  {"4", 4},        {"5", 5},
                          {"6", 6}, {"7", 7}, {"8", 8},  {"9", 9},  {"star", 10},    {"pound", 11}};
    int seen_files = 0;
    for (const Case& c : cases) {
        const std::string path = std::string("/usr/share/sip-tester/dtmf_2833_") + c.file + ".pcap";
        FILE* f = fopen(path.c_str(), "rb");
        // A missing capture is passed over; if none is found, the whole test is skipped at the
        // end.
        if (f == nullptr)
            continue;
        seen_files++;
        SCOPED_TRACE(path);
        std::vector<uint8_t> d;
        uint8_t buf[4096];
        size_t n;
        while ((n = fread(buf, 1, sizeof(buf), f)) > 0)
            d.insert(d.end(), buf, buf + n);
        fclose(f);
        audio_decoder_t* dec = audio_decoder_create(nullptr, "pcap");
        // Static for the captureless callback, and cleared for each capture.
        static std::vector<rfc2833_event_t> events;
        events.clear();
        audio_decoder_rfc2833_event(dec, [](void*, rfc2833_event_t* e) { events.push_back(*e); }, nullptr);
        ASSERT_TRUE(audio_decoder_configure(dec, 101, mf_find_audio_codec("rfc2833")));
        // Classic pcap, Ethernet, IPv4 without options, UDP.
        for (size_t off = 24; off + 16 <= d.size();) {
            const uint32_t incl = uint32_t(d[off + 8] | d[off + 9] << 8 | d[off + 10] << 16 | d[off + 11] << 24);
            const uint8_t* frame = d.data() + off + 16;
            off += 16 + incl;
            if (incl <= 42)
                continue;
            rtp_packet_t* p = rtp_packet_create_copy(nullptr, frame + 42, int32_t(incl - 42), "pcap", false);
            audio_decoder_packet_rx(dec, p);
            rtp_packet_destroy(p);
            audio_decoder_process(dec, 0);
        }
        // Each press must give exactly one event, however many packets it spans.
        ASSERT_EQ(events.size(), 1u);
        EXPECT_EQ(events[0].event, c.event);
        audio_decoder_destroy(dec);
    }
    if (seen_files == 0)
        GTEST_SKIP() << "no telephone-event captures installed";
}

namespace {

// Runs in a fresh process (the media configuration is read once per process).
[[noreturn]] void recording_checks()
{
    // A fresh temporary directory serves as the debug directory, and a configuration file with
    // recording=1 is written there for the media configuration to read.
    char t[] = "/tmp/zq_dec_rec_XXXXXX";
    const std::string dir = mkdtemp(t);
    media_set_debug_file_path((dir + "/").c_str());
    media_set_company_name("T");
    FILE* cfg = fopen((dir + "/Tconfig.txt").c_str(), "w");
    fputs("recording=1\n", cfg);
    fclose(cfg);
    // Each failed check prints its description and bumps failures; the exit code tells the parent
    // test whether any check failed.
    int failures = 0;
    auto check = [&](bool ok, const char* what) {
        if (!ok) {
            fprintf(stderr, "failed: %s\n", what);
            failures++;
        }
    };
    audio_decoder_t* a = audio_decoder_create(nullptr, "a");
    audio_decoder_t* b = audio_decoder_create(nullptr, "b");
    check(audio_decoder_record_output_audio(a, "out.wav"), "recording starts");
    struct stat st = {};
    check(stat((dir + "/out.wav").c_str(), &st) == 0 && (st.st_mode & 0777) == 0600, "owner-only file");
    // b asks for the name a already created, and the exclusive create refuses it; it also refuses
    // a planted symlink, and the link's target must not appear.
    check(!audio_decoder_record_output_audio(b, "out.wav"), "an existing file is never replaced");
    check(!audio_decoder_record_output_audio(b, "../out.wav"), "no parent directory");
    check(!audio_decoder_record_output_audio(b, "sub/out.wav"), "base names only");
    check(symlink((dir + "/target.wav").c_str(), (dir + "/link.wav").c_str()) == 0, "link planted");
    check(!audio_decoder_record_output_audio(b, "link.wav"), "a link is not followed");
    check(access((dir + "/target.wav").c_str(), F_OK) != 0, "nothing made through the link");
    // The capture file must exist and hold bytes once b, which received one packet, is destroyed.
    check(audio_decoder_record_rtp(b, "cap.rtp", false), "capture starts");
    check(!audio_decoder_record_rtp(a, "../cap.rtp", false), "capture needs a base name");
    const uint8_t payload[4] = {1, 2, 3, 4};
    rtp_packet_t* p = rtp_packet_create(nullptr, 96, 0, 1, 0, 5, payload, 4, nullptr, 0);
    audio_decoder_packet_rx(b, p);
    rtp_packet_destroy(p);
    audio_decoder_destroy(a);
    audio_decoder_destroy(b);
    check(stat((dir + "/cap.rtp").c_str(), &st) == 0 && st.st_size > 0, "packet captured");
    (void)!system(("rm -rf " + dir).c_str());
    exit(failures == 0 ? 0 : 1);
}

} // namespace

TEST(DecoderRecordingDeathTest, DebugDirectoryBaseNamesCreatedAnew)
{
    // The threadsafe style re-runs the test binary for the child, so recording_checks starts in a
    // process where the media configuration has not yet been read.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(recording_checks(), ::testing::ExitedWithCode(0), "");
}

TEST_F(DecoderRun, StartUpTrimmingEndsAfterTenRuns)
{
    configure(100, "speex_wb");
    // Ten packets sent in a burst before any run leave at most six queued. After eleven runs, ten
    // more sent together all remain, so the start-up trimming is over.
    for (int i = 0; i < 10; i++)
        send(100, uint32_t(i) * 320, payloads[size_t(i)]);
    EXPECT_LE(audio_decoder_num_packets(dec), 6u);  // a burst at start is cut back
    audio_decoder_process(dec, 0);
    for (int i = 0; i < 10; i++)
        audio_decoder_process(dec, 0);
    for (int i = 10; i < 20; i++)
        send(100, uint32_t(i) * 320, payloads[size_t(i)]);
    EXPECT_EQ(audio_decoder_num_packets(dec), 10u);
}

TEST_F(DecoderRun, AacFramesReachTheRecordingTapAsMono)
{
    // The decoder is told the stream may be stereo, while the encoder gets the unmodified info;
    // the tap must receive exactly as many samples as the frames carry. Timestamps step by 1800
    // per 20 ms packet.
    const audio_codec_info_t& info = *mf_find_audio_codec("aac_ld");
    audio_codec_info_t stereo = info;
    stereo.max_channels = 2;
    ASSERT_TRUE(audio_decoder_configure(dec, 96, &stereo));
    void* enc = aac_audio_encoder_fns.create(&info);
    static int total = 0;
    total = 0;
    audio_decoder_set_recording_callback(dec, nullptr, [](void*, int16_t*, int n, int) { total += n; });
    std::vector<int16_t> pcm(960, 1000);
    int sent_packets = 0;
    for (int k = 0; k < 20; k++) {
        uint8_t out[1024];
        int used = 0, n = 0;
        aac_audio_encoder_fns.process(enc, pcm.data(), 1920, &used, out, sizeof(out), &n);
        // Calls that produce no payload send nothing, so timestamps stay contiguous.
        if (n <= 0)
            continue;
        send(96, uint32_t(sent_packets++) * 1800, std::vector<uint8_t>(out, out + n));
        audio_decoder_process(dec, 0);
    }
    aac_audio_encoder_fns.destroy(enc);
    ASSERT_GT(sent_packets, 10);
    size_t frame_samples = 0;
    for (audioframe_t* f : sink.frames)
        frame_samples += size_t(f->num_samples);
    EXPECT_EQ(size_t(total), frame_samples);
    EXPECT_GT(total, 0);
}

TEST(DecoderLipSync, RenderTimeFromTheLowestIndexedOutputEveryTwoSeconds)
{
    media_environment env = *zq_media_get_default_media_environment();
    // The static clock is shared by every run in the process. The advance of 1000000 starts it at
    // one second, in microseconds, as the later 2001000 crossing the 2000 ms throttle shows.
    static media_clock* clock = media_clock_create(env.block_allocator, 0, -1);
    env.clock = clock;
    media_clock_asynchronous_mode_advance(clock, 1000000);
    audio_decoder_t* dec = audio_decoder_create(&env, "ls");
    struct Input
    {
        audio_input_t in;
        int asked = 0;
    };
    Input inputs[2];
    for (Input& i : inputs) {
        audio_input_init(&i.in);
        i.in.user_data = &i;
        // Each input answers the lip-sync query with fixed values and counts how often it was
        // asked.
        i.in.lipsync = [](void* u, audio_connection_lipsync_data* d) {
            static_cast<Input*>(u)->asked++;
            d->ntp_time = 1ull << 40;
            d->rtp_timestamp = 1234;
            d->rtp_clock_rate = 16000;
            return true;
        };
    }
    // Output 7 is connected before output 3, so it is the lowest index, not connection order, that
    // picks 3.
    audio_connect(audio_decoder_get_output(dec, 7), &inputs[0].in);
    audio_connect(audio_decoder_get_output(dec, 3), &inputs[1].in);
    static std::vector<int> published;
    static std::vector<int> lengths;
    published.clear();
    lengths.clear();
    // The video decoder takes only 40-byte records from the audio side.
    audio_decoder_set_lipsync_link_data_callback(dec, nullptr, [](void*, int index, uint8_t*, int length) {
        published.push_back(index);
        lengths.push_back(length);
    });
    audio_decoder_lipsync(dec);  // within 2000 ms of creation
    EXPECT_TRUE(published.empty());
    // The clock is now past 3000 ms: one run publishes a 40-byte record for output 3 and asks only
    // that input, and an immediate third call is throttled.
    media_clock_asynchronous_mode_advance(clock, 2001000);
    audio_decoder_lipsync(dec);
    ASSERT_EQ(published.size(), 1u);
    EXPECT_EQ(published[0], 3);
    EXPECT_EQ(lengths[0], 40);
    EXPECT_EQ(inputs[1].asked, 1);
    EXPECT_EQ(inputs[0].asked, 0);
    audio_decoder_lipsync(dec);
    EXPECT_EQ(published.size(), 1u);
    audio_disconnect(audio_decoder_get_output(dec, 7));
    audio_disconnect(audio_decoder_get_output(dec, 3));
    audio_decoder_destroy(dec);
}

// A call's receive contexts all fail when its sender's keys are not the ones
// configured: every one of them, the comfort-noise and telephone-event
// receivers' too, says so naming the decoder (the call) it belongs to.
TEST(DecoderSrtp, EveryReceiverFailingNamesTheDecodersCall)
{
    audio_decoder_t* dec = audio_decoder_create(nullptr, "call 97");
    ASSERT_NE(dec, nullptr);
    audio_codec_info_t info = *mf_find_audio_codec("speex_wb");
    ASSERT_TRUE(audio_decoder_configure(dec, 100, &info));
    std::vector<uint8_t> key(30), sender_key(30);
    for (size_t i = 0; i < key.size(); i++)
        key[i] = sender_key[i] = uint8_t(17 * i + 5);
    // One flipped bit in the sender's key makes every packet fail authentication at the receivers.
    sender_key[11] ^= 0x40;
    audio_decoder_set_srtp(dec, 0, true, SRTP_AES_128_CM_SHA1_80, key.data(), uint32_t(key.size()));
    srtp_context_t* sender = srtp_context_create(nullptr, true, "sender");
    srtp_context_configure(sender, 0, true, SRTP_AES_128_CM_SHA1_80, sender_key.data(), uint32_t(sender_key.size()));
    const std::vector<std::vector<uint8_t>> payloads = speex_payloads("speex_wb", 10);

    testing::internal::CaptureStdout();
    const auto start = std::chrono::steady_clock::now();
    // Packets go out every 10 ms for 1.3 s of wall time, with sequence numbers from 1 and
    // timestamps 320 apart; each is protected by the sender, then copied as bare bytes.
    for (uint16_t seq = 1; std::chrono::steady_clock::now() - start < std::chrono::milliseconds(1300); seq++) {
        const std::vector<uint8_t>& payload = payloads[seq % payloads.size()];
        rtp_packet_t* p = rtp_packet_create(nullptr, 100, 0, seq, seq * 320u, 0x1234ABCD, payload.data(),
                                            int32_t(payload.size()), nullptr, 0);
        rtp_packet_t* protected_copy = srtp_process(sender, p, nullptr);
        ASSERT_NE(protected_copy, nullptr);
        // As the network hands it over: the bytes alone.
        rtp_packet_t* received = rtp_packet_create_copy(nullptr, protected_copy->data, protected_copy->length,
                                                        "received", false);
        audio_decoder_packet_rx(dec, received);
        audio_decoder_process(dec, 0);
        rtp_packet_destroy(received);
        rtp_packet_destroy(protected_copy);
        rtp_packet_destroy(p);
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    const std::string text = testing::internal::GetCapturedStdout();
    // The main receiver and the ones suffixed cn and dtmf must each log the failure under the
    // decoder's name.
    for (const char* name : {"call 97", "call 97 cn", "call 97 dtmf"})
        EXPECT_NE(text.find(std::string("srtp ") + name + " failed authentication on every packet"), std::string::npos)
            << name << "\n" << text;
    srtp_context_destroy(sender);
    audio_decoder_destroy(dec);
}
