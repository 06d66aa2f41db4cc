/*
 * Exercises the Speex adapters only through their function tables. Each mode must round-trip a 700
 * Hz tone and keep its level, and decoding with no input must yield a concealment frame. A bit
 * rate must be applied only inside the accepted range, loss hints must map to the expected
 * percentages, and only descriptors named speex_ may be accepted.
 */
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "media/audio/speex_stuff/speex_interface.h"
#include "media/media_framework/audio_codec_find/mf_audio_codec_find.h"

namespace {

// Holds a codec context from the given table and destroys it on scope exit when create succeeded.
struct Codec
{
    const audio_codec_fns_t* fns;
    void* ctx;
    Codec(const audio_codec_fns_t* t, const audio_codec_info_t& info) : fns(t), ctx(t->create(&info)) {}
    ~Codec()
    {
        if (ctx != nullptr)
            fns->destroy(ctx);
    }
};

// A sine of amplitude 8000, whose RMS is 8000 / sqrt(2), about 5657.
std::vector<int16_t> tone(int n, int rate, double hz)
{
    std::vector<int16_t> s(static_cast<size_t>(n));
    for (int i = 0; i < n; i++)
        s[size_t(i)] = int16_t(8000 * sin(2 * M_PI * hz * i / rate));
    return s;
}

double rms(const int16_t* s, int n)
{
    double sum = 0;
    for (int i = 0; i < n; i++)
        sum += double(s[i]) * s[i];
    return sqrt(sum / n);
}

} // namespace

TEST(Speex, RoundTripPerModeKeepsTheTone)
{
    struct Case
    {
        const char* name;
        int frame;
    };
    // These are the frame sizes in samples for each mode, and each decoded payload must come back
    // as exactly one such frame.
    for (const Case c : {Case{"speex_nb", 160}, Case{"speex_wb", 320}, Case{"speex_uwb", 640}}) {
        SCOPED_TRACE(c.name);
        const audio_codec_info_t& info = *mf_find_audio_codec(c.name);
        Codec enc(&speex_audio_encoder_fns, info);
        Codec dec(&speex_audio_decoder_fns, info);
        ASSERT_NE(enc.ctx, nullptr);
        ASSERT_NE(dec.ctx, nullptr);
        const std::vector<int16_t> in = tone(c.frame * 50, int(info.sample_rate), 700);
        double out_rms = 0;
        for (int f = 0; f < 50; f++) {
            uint8_t payload[512];
            int in_used = 0, n = 0;
            // Encoding must consume exactly one frame of 16-bit samples, in bytes.
            enc.fns->process(enc.ctx, in.data() + f * c.frame, c.frame * 2, &in_used, payload, sizeof(payload), &n);
            EXPECT_EQ(in_used, c.frame * 2);
            ASSERT_GT(n, 0);
            int16_t out[640];
            int used = 0, out_used = 0;
            dec.fns->process(dec.ctx, payload, n, &used, out, sizeof(out), &out_used);
            ASSERT_EQ(out_used, c.frame * 2);
            EXPECT_EQ(used, c.frame);
            // Frames 11 to 49 are averaged, 39 in all, so the codec's start-up frames are left
            // out.
            if (f > 10)
                out_rms += rms(out, c.frame) / 39;
        }
        // The decoded level may differ from the input's RMS by up to 30 percent, about 1697.
        EXPECT_NEAR(out_rms, 8000 / sqrt(2.0), 8000 / sqrt(2.0) * 0.3);
    }
}

TEST(Speex, WidebandConcealmentGivesOneFrame)
{
    Codec dec(&speex_audio_decoder_fns, *mf_find_audio_codec("speex_wb"));
    int16_t out[1024];
    int used = -1, out_used = 0;
    dec.fns->process(dec.ctx, nullptr, 0, &used, out, sizeof(out), &out_used);
    // A wideband concealment frame is 320 samples, which is 640 bytes.
    EXPECT_EQ(out_used, 640);
}

TEST(Speex, BitRateSetOnlyWithinRange)
{
    audio_codec_info_t info = *mf_find_audio_codec("speex_nb");
    int default_rate = 0;
    {
        // 6000 is below 8000, so the encoder keeps the rate given by quality 8, which the next
        // block reads from a fresh encoder for comparison.
        info.bit_rate = 6000;
        Codec enc(&speex_audio_encoder_fns, info);
        speex_encoder_ctl(static_cast<speex_codec_t*>(enc.ctx)->state, SPEEX_GET_BITRATE, &default_rate);
    }
    int quality8 = 0;
    {
        void* st = speex_encoder_init(speex_lib_get_mode(SPEEX_MODEID_NB));
        int q = 8;
        speex_encoder_ctl(st, SPEEX_SET_QUALITY, &q);
        speex_encoder_ctl(st, SPEEX_GET_BITRATE, &quality8);
        speex_encoder_destroy(st);
    }
    EXPECT_EQ(default_rate, quality8);
    // 11000 is within range, so it must take effect and lower the rate below the quality-8 rate.
    info.bit_rate = 11000;
    Codec enc(&speex_audio_encoder_fns, info);
    int rate = 0;
    speex_encoder_ctl(static_cast<speex_codec_t*>(enc.ctx)->state, SPEEX_GET_BITRATE, &rate);
    EXPECT_LT(rate, quality8);
    EXPECT_LE(rate, 11000);
}

TEST(Speex, LossHintToPercent)
{
    const unsigned hints[] = {0, 128, 255, 300};
    const int percent[] = {0, 50, 100, 100};
    for (int i = 0; i < 4; i++)
        EXPECT_EQ(zq_speex_loss_percent(hints[i]), percent[i]) << hints[i];
}

TEST(Speex, AcceptsOnlyItsNames)
{
    for (const audio_codec_info_t& info : mf_audio_codec_descriptors) {
        // rfind at position 0 acts as a prefix test on the name.
        const bool mine = std::string(info.name).rfind("speex_", 0) == 0;
        for (const audio_codec_fns_t* t : {&speex_audio_decoder_fns, &speex_audio_encoder_fns}) {
            void* ctx = t->create(&info);
            EXPECT_EQ(ctx != nullptr, mine) << info.name;
            if (ctx != nullptr)
                t->destroy(ctx);
        }
    }
}
