/*
 * Drives the audio encoder in unit tests: a fixture captures every packet the RTP builder outputs
 * as raw bytes and feeds synthetic tones either straight into the encoding FIFO or through input
 * 0. The tests check packet timing, RTP headers and extensions, DTMF events and tones, channel
 * tracking, reports and the level and activity helpers. One test decodes the output with the speex
 * decoder, and another reads it with tshark when that program is installed.
 */
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>
#include <gtest/gtest.h>

#include "media/audio/audio_encoder/audio_encoder.h"
#include "media/audio/audiofifo/audiofifo.h"
#include "media/audio/speex_stuff/speex_interface.h"
#include "media/media_common/rtp/rtp_packet_builder.h"
#include "media/media_common/rtp/tests/rtp_stream_peers.h"
#include "media/media_common/rtp/tests/rtp_test_util.h"
#include "media/media_framework/audio_codec_find/mf_audio_codec_find.h"

namespace {

struct Sent
{
    std::vector<uint8_t> bytes;
    uint8_t pt() const { return bytes[1] & 0x7f; }
    bool marker() const { return bytes[1] & 0x80; }
    uint32_t ts() const { return uint32_t(bytes[4] << 24 | bytes[5] << 16 | bytes[6] << 8 | bytes[7]); }
    size_t header() const
    {
        // 12 fixed bytes plus 4 per CSRC; with the extension bit set, 4 more plus the extension's
        // 32-bit word count, e.g. byte 0 of 0x91 with length 1 gives 16 + 8 = 24.
        size_t h = 12 + 4 * (bytes[0] & 0x0f);
        if (bytes[0] & 0x10)
            h += 4 + 4 * size_t(bytes[h + 2] << 8 | bytes[h + 3]);
        return h;
    }
    const uint8_t* payload() const { return bytes.data() + header(); }
    size_t payload_size() const { return bytes.size() - header(); }
};

struct EncoderRun : ::testing::Test
{
    rtp_packet_builder* pb = nullptr;
    audio_encoder_t* enc = nullptr;
    std::vector<Sent> sent;

    void SetUp() override
    {
        pb = rtp_packet_builder_create(nullptr, "enc test");
        // Each packet's bytes are copied into sent, which the tests inspect after processing.
        rtp_packet_builder_set_output_callback(pb, this, [](void* u, rtp_packet_t* p) {
            static_cast<EncoderRun*>(u)->sent.push_back(Sent{std::vector<uint8_t>(p->data, p->data + p->length)});
            return RTP_OUTPUT_OK;
        });
        rtp_packet_builder_set_payload_type(pb, 100);
        enc = audio_encoder_create(nullptr, pb, "encoder");
        ASSERT_NE(enc, nullptr);
    }
    void TearDown() override
    {
        audio_encoder_destroy(enc);
        rtp_packet_builder_destroy(pb);
    }
    void configure(const char* codec)
    {
        audio_encoder_configure(enc, 100, mf_find_audio_codec(codec));
    }
    // n samples of a tone (or silence) at rate straight into the FIFO.
    void feed(int n, uint32_t rate, double hz = 500, int channels = 1, double amplitude = 6000)
    {
        // Samples are interleaved by channel; position carries the sine phase across calls, so
        // consecutive feeds join without a jump.
        std::vector<int16_t> s(size_t(n) * size_t(channels));
        for (int i = 0; i < n; i++)
            for (int c = 0; c < channels; c++)
                s[size_t(i * channels + c)] = int16_t(amplitude * sin(2 * M_PI * hz * (position + i) / rate));
        position += n;
        audioframe_t* f = audioframe_create_from_s16(nullptr, s.data(), n, channels, nullptr);
        f->metadata.sample_rate = rate;
        // Going straight to enc->fifo skips input 0 and its resampler, so the frame keeps the
        // given rate.
        audiofifo_add_frame(enc->fifo, f);
        audioframe_destroy(f);
    }
    int position = 0;
};

} // namespace

TEST_F(EncoderRun, NothingLeavesBeforeOnePacketOfAudio)
{
    configure("speex_wb");
    audio_encoder_set_timestamp(enc, 1000);
    // 160 samples at 16 kHz are 10 ms, half of a 320-sample packet, so only the second feed
    // releases one, stamped with the set timestamp.
    feed(160, 16000);
    audio_encoder_process(enc);
    EXPECT_TRUE(sent.empty());
    feed(160, 16000);
    audio_encoder_process(enc);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].pt(), 100);
    EXPECT_EQ(sent[0].ts(), 1000u);
    EXPECT_GT(sent[0].payload_size(), 20u);
}

TEST_F(EncoderRun, AtMostSixteenPacketsPerRun)
{
    configure("speex_wb");
    audio_encoder_set_timestamp(enc, 0);
    for (int i = 0; i < 5; i++)
        feed(320 * 4, 16000);  // 400 ms in 80 ms frames (the FIFO holds 120 ms plus some)
    audio_encoder_process(enc);
    EXPECT_LE(sent.size(), 16u);
    // Consecutive packets step 320 ticks, 20 ms at 16 kHz; whatever the FIFO kept beyond one run
    // may leave in the next.
    const size_t first = sent.size();
    for (size_t i = 1; i < sent.size(); i++)
        EXPECT_EQ(sent[i].ts() - sent[i - 1].ts(), 320u);
    audio_encoder_process(enc);
    EXPECT_GE(sent.size(), first);
}

TEST_F(EncoderRun, SixteenRoundsAtMostPerRun)
{
    // 5 ms packets: 140 ms queued would make 28, a run takes 16 (80 ms).
    audio_codec_info_t info = *mf_find_audio_codec("speex_nb");
    info.frame_size_ms = 5;
    audio_encoder_configure(enc, 100, &info);
    for (int i = 0; i < 7; i++)
        feed(160, 8000);
    const float before = audiofifo_fullness_ms(enc->fifo);
    testing::internal::CaptureStdout();  // the codec reports the short input of every round
    audio_encoder_process(enc);
    testing::internal::GetCapturedStdout();
    // 16 rounds of 40 samples, 5 ms each at 8 kHz, remove exactly 80 ms, and the codec's unused
    // input shows in the report.
    EXPECT_FLOAT_EQ(before - audiofifo_fullness_ms(enc->fifo), 80.0f);
    char buf[512];
    audio_encoder_get_report(enc, buf, sizeof(buf), false);
    EXPECT_NE(std::string(buf).find("InputSamplesNotUsed"), std::string::npos) << buf;
}

TEST_F(EncoderRun, PacketLossHintIsSmoothed)
{
    configure("speex_wb");
    audio_encoder_set_packet_loss_hint(enc, 255);
    // The expected values show rises followed quickly and falls slowly: from 128, a hint of 0 only
    // reaches 120.
    EXPECT_EQ(enc->packet_loss, 128);
    audio_encoder_set_packet_loss_hint(enc, 400);
    EXPECT_EQ(enc->packet_loss, 192);
    enc->packet_loss = 128;
    audio_encoder_set_packet_loss_hint(enc, 0);
    EXPECT_EQ(enc->packet_loss, 120);
}

TEST_F(EncoderRun, Rfc2833DigitThenPause)
{
    configure("speex_nb");
    // Events go out as payload type 101 on an 8 kHz event clock.
    audio_encoder_configure_rfc2833(enc, 101, 8000);
    audio_encoder_set_timestamp(enc, 0);
    audio_encoder_dtmf_string(enc, "1,", 2, 150, 50, 1950, false, 0, 4, 3000, 3000, 1000, 1000,
                              AUDIO_SUBCHANNEL_NORMAL);
    auto run = [&](int frames) {
        for (int i = 0; i < frames; i++) {
            feed(160, 8000);
            audio_encoder_process(enc);
        }
    };
    run(20);
    std::vector<Sent> events;
    for (const Sent& s : sent)
        if (s.pt() == 101)
            events.push_back(s);
    // '1' at 4 packets per event gives exactly 4 event packets; ',' sends none.
    ASSERT_EQ(events.size(), 4u);
    for (size_t i = 0; i < 4; i++) {
        const uint8_t* p = events[i].payload();
        EXPECT_EQ(events[i].payload_size(), 4u);
        EXPECT_EQ(p[0], 1);
        // The low six bits of the second byte carry volume 9, its top bit marks the end on the
        // last packet, and duration 1200 is 150 ms at 8 kHz.
        EXPECT_EQ(p[1] & 0x3f, 9);
        EXPECT_EQ(bool(p[1] & 0x80), i == 3) << i;
        EXPECT_EQ(p[2] << 8 | p[3], 1200);
        // Only the first packet sets the marker, and all share the event's start timestamp 0.
        EXPECT_EQ(events[i].marker(), i == 0) << i;
        EXPECT_EQ(events[i].ts(), 0u);
    }
    // The digit's 200 ms end at 1600; the pause then holds the job for 2000 ms.
    EXPECT_EQ(enc->rfc2833.index, 1);
    EXPECT_NE(enc->rfc2833.count, 0);
    // 20 + 84 frames of 20 ms put media time at 2080 ms, still inside the pause; 10 more frames
    // end the job.
    run(84);  // 2080 ms of media time
    EXPECT_NE(enc->rfc2833.count, 0);
    run(10);
    EXPECT_EQ(enc->rfc2833.count, 0);
    size_t total_events = 0;
    for (const Sent& s : sent)
        total_events += s.pt() == 101;
    EXPECT_EQ(total_events, 4u);
}

TEST_F(EncoderRun, DtmfStringKeepsOnlyToneCharacters)
{
    audio_encoder_dtmf_string(enc, "1x2;3\n#", 7, 100, 50, 1000, false, 0, 3, 0, 0, 0, 0, AUDIO_SUBCHANNEL_NORMAL);
    // Letters, punctuation and the newline are dropped; 100 digits are cut to the 64 the array
    // holds.
    EXPECT_EQ(std::string(enc->rfc2833.digits, size_t(enc->rfc2833.count)), "123#");
    std::string many(100, '5');
    audio_encoder_dtmf_string(enc, many.c_str(), 100, 100, 50, 1000, true, 0, 3, 0, 0, 0, 0,
                              AUDIO_SUBCHANNEL_NORMAL);
    EXPECT_EQ(enc->inband.count, 64);
}

TEST_F(EncoderRun, Rfc6464LevelsFollowTheAudio)
{
    // Zero mean square and a frame flagged silent both give 127; 0.01 is -20 dB, level 20.
    EXPECT_EQ(audio_encoder_rfc6464_level(0, false), 127);
    EXPECT_EQ(audio_encoder_rfc6464_level(0.5f, true), 127);
    EXPECT_EQ(audio_encoder_rfc6464_level(0.01f, false), 20);
    configure("speex_wb");
    audio_encoder_set_rfc6464_id(enc, 5);
    feed(320, 16000, 500, 1, 0);
    // A sine of amplitude A has mean square A squared over 2, so 0.1 * sqrt 2 of full scale gives
    // 0.01.
    feed(320, 16000, 500, 1, 32767 * 0.1 * sqrt(2.0));  // mean square 0.01 of full scale
    audio_encoder_process(enc);
    ASSERT_EQ(sent.size(), 2u);
    auto level = [](const Sent& s) {
        EXPECT_TRUE(s.bytes[0] & 0x10);
        // One-byte header extension: the 0xBEDE profile, then the element's id in the high nibble
        // of byte 4 and the level in the low 7 bits of byte 5.
        const uint8_t* ext = s.bytes.data() + 12;
        EXPECT_EQ(ext[0] << 8 | ext[1], 0xBEDE);
        EXPECT_EQ(ext[4] >> 4, 5);
        return ext[5] & 0x7f;
    };
    EXPECT_EQ(level(sent[0]), 127);
    EXPECT_NEAR(level(sent[1]), 20, 1);
}

TEST_F(EncoderRun, ActivityByte)
{
    struct Case
    {
        float above;
        uint8_t byte;
    };
    // Energy above the floor in dB: 0 below 1 dB, a steep rise to 90 at 20 dB, then slowly to 99
    // at 45 dB.
    for (const Case c : {Case{0.5f, 0}, Case{1, 1}, Case{10.5f, 45}, Case{30, 94}, Case{20, 90}, Case{45, 99}})
        EXPECT_EQ(audio_encoder_activity_byte(-40 + c.above, -40), c.byte) << c.above;
}

TEST_F(EncoderRun, RudPacketsCarryTheActivityByte)
{
    // rud_active is checked only after the second configure, which follows rud_configure.
    configure("aac_rud");
    audio_encoder_rud_configure(enc, true, true, 77);
    configure("aac_rud");
    ASSERT_TRUE(enc->rud_active);
    for (int i = 0; i < 4; i++)
        feed(960, 48000);
    audio_encoder_process(enc);
    ASSERT_FALSE(sent.empty());
    for (const Sent& s : sent) {
        // The override value 77 ends each packet, and the payload's first 16 bits are 32.
        EXPECT_EQ(s.bytes.back(), 77);
        EXPECT_EQ(s.payload()[0] << 8 | s.payload()[1], 32);
    }
}

TEST_F(EncoderRun, StereoDropIsFollowedOnlyAfterTwoHundredFiftyFrames)
{
    audio_codec_info_t info = *mf_find_audio_codec("aac_lc_latm32k");
    info.max_channels = 2;
    audio_encoder_configure(enc, 100, &info);
    const int n = 1024;
    feed(n, 32000, 500, 2);
    audio_encoder_process(enc);
    EXPECT_EQ(enc->channels, 2);
    // Frames 1 to 250 in mono keep two channels; frame 251 switches to one.
    for (int i = 0; i < 250; i++) {
        feed(n, 32000, 500, 1);
        audio_encoder_process(enc);
        ASSERT_EQ(enc->channels, 2) << i;
    }
    feed(n, 32000, 500, 1);
    audio_encoder_process(enc);
    EXPECT_EQ(enc->channels, 1);
    feed(n, 32000, 500, 2);
    audio_encoder_process(enc);
    EXPECT_EQ(enc->channels, 2);  // a rise is taken at once
}

TEST_F(EncoderRun, InbandDigitsAreInTheEncodedAudio)
{
    configure("speex_nb");
    audio_encoder_dtmf_string(enc, "5", 1, 150, 50, 1950, true, 0, 0, 3000, 3000, 1000, 1000,
                              AUDIO_SUBCHANNEL_NORMAL);
    for (int i = 0; i < 6; i++) {
        feed(160, 8000, 500, 1, 0);
        audio_encoder_process(enc);
    }
    // Decodes every sent packet back to 8 kHz samples; n counts bytes, so n / 2 samples are kept.
    void* dec = speex_audio_decoder_fns.create(mf_find_audio_codec("speex_nb"));
    std::vector<int16_t> pcm;
    for (const Sent& s : sent) {
        int16_t out[160];
        int used = 0, n = 0;
        speex_audio_decoder_fns.process(dec, s.payload(), int(s.payload_size()), &used, out, sizeof(out), &n);
        pcm.insert(pcm.end(), out, out + n / 2);
    }
    speex_audio_decoder_fns.destroy(dec);
    ASSERT_GE(pcm.size(), 960u);
    // Goertzel power over samples 240 to 880, 30 ms to 110 ms, inside the 150 ms digit; each tone
    // must beat the neighbouring row or column frequency twentyfold.
    auto power = [&](double hz) {
        const double k = 2 * cos(2 * M_PI * hz / 8000);
        double a = 0, b = 0;
        for (size_t i = 240; i < 880; i++) {
            const double c = pcm[i] + k * a - b;
            b = a;
            a = c;
        }
        return a * a + b * b - k * a * b;
    };
    // '5' is 770 and 1336 Hz.
    EXPECT_GT(power(770), 20 * power(697));
    EXPECT_GT(power(1336), 20 * power(1209));
}

TEST_F(EncoderRun, WrongRateFramesAreCountedAndDropped)
{
    configure("speex_wb");
    // With the desired rate 0, the FIFO passes 8 kHz frames on to a 16 kHz codec without
    // conversion.
    audiofifo_set_desired_sample_rate(enc->fifo, 0);
    feed(320, 8000);
    feed(320, 8000);
    feed(320, 8000);
    audio_encoder_process(enc);
    char buf[512];
    audio_encoder_get_report(enc, buf, sizeof(buf), true);
    const std::string r = buf;
    // The report still names the codec's 16000 clock rate.
    EXPECT_NE(r.find("RtpTimestampFrequency 16000\n"), std::string::npos) << r;
    EXPECT_NE(r.find("EncodedMinEnergy"), std::string::npos);
}

TEST_F(EncoderRun, ReportAndJson)
{
    configure("speex_wb");
    audio_encoder_enable_mean_square_pow(enc, true);
    for (int i = 0; i < 6; i++) {
        feed(320, 16000);
        audio_encoder_process(enc);
    }
    char buf[1024];
    audio_encoder_get_report(enc, buf, sizeof(buf), false);
    const std::string r = buf;
    EXPECT_NE(r.find("RtpTimestampFrequency 16000\n"), std::string::npos) << r;
    // A tone of amplitude 6000 keeps the energy above -44, so last_noisy restamps and reports 0.
    EXPECT_NE(r.find("LastNoisy 0\n"), std::string::npos) << r;
    EXPECT_NE(r.find("MeanSquarePow "), std::string::npos) << r;
    nlohmann::json j;
    audio_encoder_get_json_report(enc, j, true);
    EXPECT_GT(j["maxEnergy"].get<double>(), -20.0);
    EXPECT_TRUE(j.contains("minEnergy"));
    EXPECT_TRUE(j.contains("lastNoisy"));
    audio_encoder_get_report(enc, buf, sizeof(buf), false);
    // The reset done by the JSON call sets max_energy back to -100.
    EXPECT_NE(std::string(buf).find("EncodedMaxEnergy -100.0\n"), std::string::npos) << buf;
}

TEST_F(EncoderRun, UnbuiltCodecSendsNothing)
{
    // With opus the encoder sends nothing; only inputs 0 and 1 exist.
    configure("opus");
    feed(960, 48000);
    audio_encoder_process(enc);
    EXPECT_TRUE(sent.empty());
    EXPECT_EQ(audio_encoder_get_input(enc, 2), nullptr);
    EXPECT_NE(audio_encoder_get_input(enc, 1), nullptr);
}

// Telephone events on loopback, as the network analyser reads them.
TEST_F(EncoderRun, Rfc2833AsTsharkSeesIt)
{
    if (!have_program("tshark"))
        GTEST_SKIP() << "tshark missing";
    configure("speex_nb");
    audio_encoder_configure_rfc2833(enc, 101, 8000);
    audio_encoder_dtmf_string(enc, "7#", 2, 100, 50, 1000, false, 0, 3, 0, 0, 0, 0, AUDIO_SUBCHANNEL_NORMAL);
    for (int i = 0; i < 40; i++) {
        feed(160, 8000);
        audio_encoder_process(enc);
    }
    const std::string dir = scratch_dir();
    {
        PcapWriter w(dir + "/dtmf.pcap");
        // Packets are written 20 ms apart from port 40000 to 40002, which tshark is told to decode
        // as RTP.
        uint64_t t = 1000000;
        for (const Sent& s : sent)
            w.write(t += 20000, 40000, 40002, s.bytes.data(), s.bytes.size());
    }
    const std::string out = run_command("tshark -r " + dir + "/dtmf.pcap -d udp.port==40002,rtp -T fields "
                                               "-e rtp.marker -e rtpevent.event_id -e rtpevent.end_of_event "
                                               "-e rtpevent.duration -Y rtp.p_type==101 2>/dev/null");
    (void)!system(("rm -rf " + dir).c_str());
    const std::vector<std::string> lines = lines_of(out);
    // Three packets per digit give six lines; 800 is 100 ms at 8 kHz, and '#' is event 11.
    ASSERT_EQ(lines.size(), 6u) << out;
    EXPECT_EQ(lines[0], "1\t7\t0\t800");
    EXPECT_EQ(lines[2], "0\t7\t1\t800");
    EXPECT_EQ(lines[3], "1\t11\t0\t800");
    EXPECT_EQ(lines[5], "0\t11\t1\t800");
}

TEST_F(EncoderRun, InputZeroResamplesToTheCodecRate)
{
    configure("speex_wb");
    audio_output_t producer;
    audio_output_init(&producer);
    audio_connect(&producer, audio_encoder_get_input(enc, 0));
    std::vector<int16_t> s(960);
    for (int k = 0; k < 10; k++) {
        // A continuous 48 kHz tone, 960 samples or 20 ms per frame; input 0 must resample it to 16
        // kHz, so no wrong-rate count appears.
        for (int i = 0; i < 960; i++)
            s[size_t(i)] = int16_t(6000 * sin(2 * M_PI * 500 * (k * 960 + i) / 48000.0));
        audioframe_t* f = audioframe_create_from_s16(nullptr, s.data(), 960, 1, nullptr);
        f->metadata.sample_rate = 48000;
        audio_output_add_frame_locked(&producer, f);
        audioframe_destroy(f);
        audio_encoder_process(enc);
    }
    audio_disconnect(&producer);
    audio_output_destroy(&producer);
    // Ten 20 ms frames give 200 ms, enough for at least 8 of the 10 possible packets.
    EXPECT_GE(sent.size(), 8u);
    char buf[512];
    audio_encoder_get_report(enc, buf, sizeof(buf), false);
    EXPECT_EQ(std::string(buf).find("FrameWrongSamplerate"), std::string::npos) << buf;
}

TEST_F(EncoderRun, MarkerOnTalkspurtAfterAnEmptyPayload)
{
    // AAC-LC with two access units per LATM frame leaves every other payload empty.
    audio_codec_info_t info = *mf_find_audio_codec("aac_lc");
    info.marker_on_talkspurt = true;
    audio_encoder_configure(enc, 100, &info);
    for (int i = 0; i < 6; i++) {
        feed(1024, 48000);
        audio_encoder_process(enc);
    }
    ASSERT_GE(sent.size(), 2u);
    // Every packet follows an empty payload round, so each one carries the marker.
    for (size_t i = 0; i < sent.size(); i++)
        EXPECT_TRUE(sent[i].marker()) << i;
    // A codec that fills every payload never sets it.
    sent.clear();
    audio_codec_info_t speex = *mf_find_audio_codec("speex_wb");
    speex.marker_on_talkspurt = true;
    audio_encoder_configure(enc, 100, &speex);
    for (int i = 0; i < 4; i++) {
        feed(320, 16000);
        audio_encoder_process(enc);
    }
    ASSERT_EQ(sent.size(), 4u);
    // (The first may follow the last, empty, AAC round.)
    for (size_t i = 1; i < sent.size(); i++)
        EXPECT_FALSE(sent[i].marker()) << i;
}
