// The decoder against live senders on loopback (ffmpeg, plain and SRTP), with
// the test losing and reordering packets, and the clock-rate fix-up of a
// sender that stamps 48 kHz on a 90 kHz payload type.
#include <cmath>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/text_utils/zq_text_encoders.h"
#include "media/audio/aac/aac_interface.h"
#include "media/audio/audio_decoder/audio_decoder.h"
#include "media/media_common/media_clock/media_clock.h"
#include "media/media_common/media_environment/media_environment.h"
#include "media/media_common/rtp/rtp_rx.h"
#include "media/media_common/rtp/tests/rtp_stream_peers.h"
#include "media/media_framework/audio_codec_find/mf_audio_codec_find.h"

namespace {

// Keeps a count of every frame and of the concealed ones, plus the samples of 16-bit frames in
// arrival order, so tone_share can examine the middle of the stream.
struct Collect
{
    audio_input_t input;
    std::vector<int16_t> pcm;
    int frames = 0;
    int concealed = 0;
    Collect()
    {
        audio_input_init(&input);
        input.user_data = this;
        // The callback accepts every frame; samples are copied out, and the frame itself is not
        // kept.
        input.add_frame = [](void* u, audioframe_t* f) {
            Collect* c = static_cast<Collect*>(u);
            c->frames++;
            if (f->metadata.frame_type == AF_TYPE_CONCEALED)
                c->concealed++;
            if (f->sample_type == AS_S16)
                c->pcm.insert(c->pcm.end(), audioframe_s16(f), audioframe_s16(f) + f->num_samples);
            return true;
        };
    }
};

// Power at one frequency relative to the total (Goertzel).
double tone_share(const std::vector<int16_t>& s, size_t from, size_t n, double hz, double rate)
{
    // Goertzel recurrence with k = 2cos(2πf/rate); after n samples, a*a + b*b - k*a*b is the power
    // at f. For a pure sine of amplitude A on an exact bin that power is A²n²/4, while total·n/2
    // is A²n/2·n/2, so the ratio is 1. 3200 samples at 16 kHz hold exactly 100 cycles of 500 Hz,
    // and the 1e-9 keeps silence from dividing by zero.
    const double k = 2 * cos(2 * M_PI * hz / rate);
    double a = 0, b = 0, total = 0;
    for (size_t i = 0; i < n; i++) {
        const double c = s[from + i] + k * a - b;
        b = a;
        a = c;
        total += double(s[from + i]) * s[from + i];
    }
    return (a * a + b * b - k * a * b) / (total * n / 2 + 1e-9);
}

} // namespace

TEST(AudioDecoderLive, FfmpegSpeexWithLossAndReordering)
{
    if (!have_program("ffmpeg"))
        GTEST_SKIP() << "ffmpeg missing";
    // 30 bytes is what this SRTP profile takes (16-byte master key plus 14-byte salt); ffmpeg gets
    // the same bytes in base64.
    std::vector<uint8_t> key(30);
    for (size_t i = 0; i < key.size(); ++i)
        key[i] = uint8_t(0x21 + 3 * i);
    for (const bool srtp : {false, true}) {
        SCOPED_TRACE(srtp ? "srtp" : "plain");
        audio_decoder_t* dec = audio_decoder_create(nullptr, "live");
        ASSERT_TRUE(audio_decoder_configure(dec, 100, mf_find_audio_codec("speex_wb")));
        if (srtp)
            audio_decoder_set_srtp(dec, 0, true, SRTP_AES_128_CM_SHA1_80, key.data(), 30);
        Collect sink;
        audio_connect(audio_decoder_get_output(dec, 0), &sink.input);
        Udp in;
        const std::string url = srtp ? "-srtp_out_suite AES_CM_128_HMAC_SHA1_80 -srtp_out_params " + writeBase64ByteArray(key.data(), key.size(), false) +
                                           " srtp://127.0.0.1:"
                                     : std::string("rtp://127.0.0.1:");
        // -re paces the 2 s tone in real time, so about 100 packets of 20 ms arrive; the test
        // expects more than 90.
        Child ffmpeg("exec ffmpeg -nostdin -loglevel error -re -f lavfi -i sine=frequency=500:duration=2 -ac 1 "
                     "-ar 16000 -c:a libspeex -payload_type 100 -f rtp " + url + std::to_string(in.port) +
                     " >/dev/null 2>&1");
        int arrived = 0, dropped = 0;
        std::vector<uint8_t> held;
        bool ended = false;
        for (;;) {
            // While ffmpeg runs, each wait is 100 ms. Once a wait comes back empty after the child
            // has exited, one more wait of up to 1000 ms picks up stragglers, and the next empty
            // wait ends the loop.
            std::vector<uint8_t> d = in.receive(ended ? 1000 : 100);
            if (d.empty()) {
                if (ended)
                    break;
                ended = !ffmpeg.running();
                continue;
            }
            // RTCP packet types 200 to 204 leave 72 to 76 in the low seven bits of the second
            // byte, where RTP carries its payload type.
            if (d.size() >= 2 && (d[1] & 0x7F) >= 72 && (d[1] & 0x7F) <= 76)
                continue;  // RTCP
            ++arrived;
            // The first 20 packets pass untouched; after that every 9th is dropped. This check
            // comes before the hold, so packet 63 is dropped rather than held.
            if (arrived > 20 && arrived % 9 == 0) {
                ++dropped;
                continue;
            }
            // Every 7th packet is held back and delivered after the next one.
            if (held.empty() && arrived > 20 && arrived % 7 == 0) {
                held = d;
                continue;
            }
            // The new packet goes in first and the held one after it: packet 28 is held and
            // arrives after 29. If the packet after a hold is dropped, the hold waits for the next
            // one, so 35 is delivered after 37.
            for (const auto* bytes : {&d, &held}) {
                if (bytes->empty())
                    continue;
                rtp_packet_t* p = rtp_packet_create_copy(nullptr, bytes->data(), int32_t(bytes->size()), "in", false);
                audio_decoder_packet_rx(dec, p);
                rtp_packet_destroy(p);
            }
            held.clear();
            audio_decoder_process(dec, 0);
        }
        audio_decoder_process(dec, 0);
        EXPECT_GT(arrived, 90);
        char report[4096];
        audio_decoder_get_report(dec, report, sizeof(report), false);
        // Every packet's time is there, lost ones concealed.
        EXPECT_NEAR(double(sink.pcm.size()), double(arrived) * 320, 320 * 3) << report;
        // The last loss may have no packet after it to show the gap.
        EXPECT_GE(sink.concealed, dropped - 1) << report;
        // The middle 200 ms of output must still be mostly the 500 Hz tone after the losses and
        // reordering.
        EXPECT_GT(tone_share(sink.pcm, sink.pcm.size() / 2, 3200, 500, 16000), 0.8);
        EXPECT_EQ(std::string(report).find("PacketsSkippedLate"), std::string::npos) << report;
        audio_disconnect(audio_decoder_get_output(dec, 0));
        audio_decoder_destroy(dec);
    }
}

// "aac_ld" is configured at 90 kHz; a sender that stamps 48 kHz is measured
// by the receiver and the payload type's clock rate substituted, then put
// back once the sender runs at 90 kHz again.
TEST(AudioDecoderFixup, AacLdStampedAtFortyEightKilohertz)
{
    // The clock and RTP context are static, built once per process and never destroyed. The clock
    // is advanced in microseconds as used here: 1000000 to start at one second, then 20000 per 20
    // ms packet.
    media_environment env = *zq_media_get_default_media_environment();
    static media_clock* clock = media_clock_create(env.block_allocator, 0, -1);
    static rtp_context* rtp = rtp_init(nullptr, clock, "fixup", 0);
    env.clock = clock;
    env.rtp = rtp;
    media_clock_asynchronous_mode_advance(clock, 1000000);
    audio_decoder_t* dec = audio_decoder_create(&env, "fixup");
    const audio_codec_info_t& info = *mf_find_audio_codec("aac_ld");
    ASSERT_TRUE(audio_decoder_configure(dec, 96, &info));
    Collect sink;
    audio_connect(audio_decoder_get_output(dec, 0), &sink.input);

    // One 20 ms LATM payload per packet.
    void* enc = aac_audio_encoder_fns.create(&info);
    std::vector<std::vector<uint8_t>> payloads;
    std::vector<int16_t> pcm(960);
    // Some encoder calls give no output, so 20 ms blocks of 960 samples (1920 bytes) are fed until
    // 120 payloads exist; the tone phase runs on across blocks.
    for (int k = 0; payloads.size() < 120; k++) {
        for (int i = 0; i < 960; i++)
            pcm[size_t(i)] = int16_t(8000 * sin(2 * M_PI * 1000 * (k * 960 + i) / 48000.0));
        uint8_t out[1024];
        int used = 0, n = 0;
        aac_audio_encoder_fns.process(enc, pcm.data(), 1920, &used, out, sizeof(out), &n);
        if (n > 0)
            payloads.emplace_back(out, out + n);
    }
    aac_audio_encoder_fns.destroy(enc);

    uint16_t seq = 1;
    uint32_t ts = 0;
    // Each packet is decoded at once and then the clock moves 20 ms. step is the timestamp
    // increment: 960 for 48 kHz stamping, or 1800 for the 90 kHz the payload type is configured
    // with.
    auto send = [&](size_t i, uint32_t step) {
        rtp_packet_t* p = rtp_packet_create(nullptr, 96, 0, seq++, ts, 0x77, payloads[i].data(),
                                            int32_t(payloads[i].size()), nullptr, 0);
        audio_decoder_packet_rx(dec, p);
        rtp_packet_destroy(p);
        audio_decoder_process(dec, 0);
        ts += step;
        media_clock_asynchronous_mode_advance(clock, 20000);
    };
    char report[4096];
    // The receiver measures between two reports.
    for (size_t i = 0; i < 20; i++)
        send(i, 960);
    audio_decoder_get_report(dec, report, sizeof(report), false);
    EXPECT_EQ(std::string(report).find("RtpTimestampFixup"), std::string::npos) << report;
    for (size_t i = 20; i < 40; i++)
        send(i, 960);
    audio_decoder_get_report(dec, report, sizeof(report), false);
    // After forty packets, the second report shows the substitution: payload type 96 measured and
    // replaced at 48000.
    EXPECT_NE(std::string(report).find("RtpTimestampFixup 96 48000 48000\n"), std::string::npos) << report;
    const int frames_before = sink.frames;
    send(40, 960);
    EXPECT_EQ(dec->main_rtp_clock_rate, 48000u);
    EXPECT_EQ(sink.frames, frames_before + 1);
    audio_decoder_get_report(dec, report, sizeof(report), false);
    EXPECT_NE(std::string(report).find("CodecChangeCount 2\n"), std::string::npos) << report;

    // The sender moves to 90 kHz: the substitution is undone.
    for (size_t i = 41; i < 61; i++)
        send(i, 1800);
    audio_decoder_get_report(dec, report, sizeof(report), false);
    // After twenty 1800-tick packets the report no longer shows the substitution, and the next
    // packet brings the rate back to 90000.
    EXPECT_EQ(std::string(report).find("RtpTimestampFixup"), std::string::npos) << report;
    send(61, 1800);
    EXPECT_EQ(dec->main_rtp_clock_rate, 90000u);
    audio_disconnect(audio_decoder_get_output(dec, 0));
    audio_decoder_destroy(dec);
}
