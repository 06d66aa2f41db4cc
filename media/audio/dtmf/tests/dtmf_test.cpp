/*
 * Tests DTMF tone generation by running audioframe_accumulate_dtmf over silent frames one frame at
 * a time. The checks find where sound starts and stops, using sample counts derived from the tone,
 * gap and pause lengths, and find which tone frequencies are present, using a Goertzel filter.
 * Generated frames use peaks of 3000 and frequency modifiers of 1000, so a tone's first sample is
 * 3000. The digit filter and the rfc2833 decoder are tested through the filter function and the
 * decoder's function table.
 */
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "media/audio/dtmf/dtmf_generate.h"
#include "media/audio/dtmf/rfc2833.h"
#include "media/media_framework/audio_codec_find/mf_audio_codec_find.h"

namespace {

audioframe_t* silent(int n, uint32_t rate, audio_sample_type_t type = AS_S16)
{
    return audioframe_create_zero_frame(nullptr, type, n, rate, nullptr);
}

// Runs the sequence through frames of n samples; returns all samples and the
// index of the first frame that reported done (-1 if none).
std::vector<int16_t> generate(const char* digits, uint32_t rate, int n, int frames, int tone, int gap, int pause,
                              int* done_at)
{
    std::vector<int16_t> all;
    int position = 0;
    *done_at = -1;
    std::string d = digits;
    for (int i = 0; i < frames; i++) {
        audioframe_t* f = silent(n, rate);
        bool done = false;
        audioframe_accumulate_dtmf(&f, d.data(), int(d.size()), tone, gap, position, 3000, 3000, 1000, 1000,
                                   AUDIO_SUBCHANNEL_NORMAL, pause, &done);
        // The caller advances the position by each frame's length, because the generator keeps no
        // position of its own.
        position += f->num_samples;
        all.insert(all.end(), audioframe_s16(f), audioframe_s16(f) + f->num_samples);
        audioframe_destroy(f);
        if (done && *done_at < 0)
            *done_at = i;
    }
    return all;
}

bool any_nonzero(const std::vector<int16_t>& s, size_t from, size_t to)
{
    for (size_t i = from; i < to; i++)
        if (s[i] != 0)
            return true;
    return false;
}

// Goertzel power of one frequency.
double power(const std::vector<int16_t>& s, size_t from, size_t n, double hz, double rate)
{
    // Goertzel recurrence with k = 2·cos(2π·hz/rate). The return value is the squared magnitude at
    // hz.
    const double k = 2 * cos(2 * M_PI * hz / rate);
    double a = 0, b = 0;
    for (size_t i = 0; i < n; i++) {
        const double c = s[from + i] + k * a - b;
        b = a;
        a = c;
    }
    return a * a + b * b - k * a * b;
}

} // namespace

TEST(DtmfTones, OneDigitAtEightKilohertz)
{
    int done_at = 0;
    // At 8 kHz the 150 ms tone is 1200 samples and, with the 50 ms gap, the element is 1600. The 9
    // frames of 160 give 1440 samples.
    const auto s = generate("1", 8000, 160, 9, 150, 50, 1950, &done_at);
    EXPECT_EQ(done_at, 7);  // the eighth frame holds the last 80 tone samples and the gap begins
    EXPECT_TRUE(any_nonzero(s, 1100, 1200));
    EXPECT_FALSE(any_nonzero(s, 1200, s.size()));
    EXPECT_EQ(s[0], 3000);  // sine 0 plus cosine 1
}

TEST(DtmfTones, TwoDigitsAtSixteenKilohertzUseTheirPairs)
{
    int done_at = 0;
    // At 16 kHz each 100 ms tone is 1600 samples and each element is 2400, so the '2' tone runs
    // from 2400 to 4000. '1' is 697/1209 and '2' is 697/1336, and each must beat its neighbouring
    // frequency 100 times over.
    const auto s = generate("12", 16000, 320, 14, 100, 50, 1950, &done_at);
    EXPECT_TRUE(any_nonzero(s, 0, 1600));
    EXPECT_FALSE(any_nonzero(s, 1600, 2400));
    EXPECT_TRUE(any_nonzero(s, 2400, 4000));
    EXPECT_GT(power(s, 0, 1600, 1209, 16000), 100 * power(s, 0, 1600, 1336, 16000));
    EXPECT_GT(power(s, 2400, 1600, 1336, 16000), 100 * power(s, 2400, 1600, 1209, 16000));
    EXPECT_GT(power(s, 2400, 1600, 697, 16000), 100 * power(s, 2400, 1600, 770, 16000));
}

TEST(DtmfTones, PauseThenDigit)
{
    int done_at = 0;
    // The pause and its gap are 16000 silent samples at 8 kHz, so the tone for '5' starts exactly
    // at 16000.
    const auto s = generate(",5", 8000, 160, 120, 150, 50, 1950, &done_at);
    EXPECT_FALSE(any_nonzero(s, 0, 16000));
    EXPECT_EQ(s[16000], 3000);
}

TEST(DtmfTones, LengthsFollowTheFrameRate)
{
    int done_at = 0;
    // At 48 kHz the 150 ms tone is 7200 samples.
    const auto s = generate("9", 48000, 960, 10, 150, 50, 1950, &done_at);
    EXPECT_TRUE(any_nonzero(s, 7100, 7200));
    EXPECT_FALSE(any_nonzero(s, 7200, s.size()));
}

TEST(DtmfTones, PositionPastTheEndIsSilentAndDone)
{
    audioframe_t* f = silent(160, 8000);
    audioframe_s16(f)[3] = 77;
    char d[] = "1";
    bool done = false;
    // Position 5000 is past the single 1600-sample element, so only silence is added. The 77
    // already in the frame stays, and done is true.
    audioframe_accumulate_dtmf(&f, d, 1, 150, 50, 5000, 3000, 3000, 1000, 1000, AUDIO_SUBCHANNEL_NORMAL, 1950, &done);
    EXPECT_TRUE(done);
    EXPECT_EQ(audioframe_s16(f)[3], 77);
    EXPECT_EQ(audioframe_s16(f)[4], 0);
    audioframe_destroy(f);
}

TEST(DtmfTones, NullFrameIsNotDone)
{
    audioframe_t* f = nullptr;
    char d[] = "1";
    bool done = true;
    audioframe_accumulate_dtmf(&f, d, 1, 150, 50, 0, 3000, 3000, 1000, 1000, AUDIO_SUBCHANNEL_NORMAL, 1950, &done);
    EXPECT_FALSE(done);
}

TEST(DtmfTones, CentreSubchannelTurnsMonoIntoFourChannels)
{
    audioframe_t* f = silent(160, 8000);
    for (int i = 0; i < 160; i++)
        audioframe_s16(f)[i] = 100;
    char d[] = "1";
    bool done = false;
    audioframe_accumulate_dtmf(&f, d, 1, 150, 50, 0, 3000, 3000, 1000, 1000, AUDIO_SUBCHANNEL_CENTRE, 1950, &done);
    ASSERT_EQ(f->sample_type, AS_FLOAT_LCRA);
    const float* x = audioframe_float(f);
    // The centre channel's index comes from rud_subchannel_offset_array. Its first sample is 100 +
    // 3000 = 3100, and the other three channels hold 0.
    const int c = rud_subchannel_offset_array[AUDIO_SUBCHANNEL_CENTRE];
    EXPECT_FLOAT_EQ(x[c], 3100.0f);
    for (int ch = 0; ch < 4; ch++)
        if (ch != c)
            EXPECT_FLOAT_EQ(x[ch], 0.0f) << ch;
    audioframe_destroy(f);
}

TEST(DtmfTones, PeaksBeyondSixteenBitsAreClamped)
{
    audioframe_t* f = silent(8, 8000);
    char d[] = "1";
    bool done = false;
    audioframe_accumulate_dtmf(&f, d, 1, 150, 50, 0, 30000, 30000, 1000, 1000, AUDIO_SUBCHANNEL_NORMAL, 1950, &done);
    // Sample 1 sums to about 33200, which would wrap to a negative value.
    EXPECT_EQ(audioframe_s16(f)[1], 32767);
    audioframe_destroy(f);
}

TEST(DtmfDigits, FilterKeepsOnlyToneCharactersAndPauses)
{
    char out[64];
    const char* in = "1a*#x,9D\n;0";
    const int n = dtmf_filter_digits(in, int(strlen(in)), out, 64);
    // 'x', '\n' and ';' are dropped, and max_length 4 caps the second call.
    EXPECT_EQ(std::string(out, size_t(n)), "1a*#,9D0");
    EXPECT_EQ(dtmf_filter_digits("123456", 6, out, 4), 4);
}

TEST(Rfc2833Decoder, ParsesEventFields)
{
    const audio_codec_info_t& info = *mf_find_audio_codec("rfc2833");
    void* ctx = rfc2833_audio_decoder_fns.create(&info);
    ASSERT_NE(ctx, nullptr);
    // 0x8A has the end bit set and 10 in its low six bits, and 0x0320 is a duration of 800.
    const uint8_t payload[4] = {0x05, 0x8A, 0x03, 0x20};
    rfc2833_event_t e;
    int used = 0, out_used = 0;
    rfc2833_audio_decoder_fns.process(ctx, payload, 4, &used, &e, sizeof(e), &out_used);
    EXPECT_EQ(out_used, 24);
    EXPECT_EQ(e.valid, 1);
    EXPECT_EQ(e.event, 5);
    EXPECT_EQ(e.end, 1);
    EXPECT_EQ(e.volume, 10);
    EXPECT_EQ(e.duration, 800);
    // Three bytes: an invalid, all-zero event.
    rfc2833_audio_decoder_fns.process(ctx, payload, 3, &used, &e, sizeof(e), &out_used);
    EXPECT_EQ(e.valid, 0);
    EXPECT_EQ(e.event, 0);
    // Too little room: nothing written.
    out_used = 0;
    // 23 bytes cannot hold the 24-byte record.
    rfc2833_audio_decoder_fns.process(ctx, payload, 4, &used, &e, 23, &out_used);
    EXPECT_EQ(out_used, 0);
    rfc2833_audio_decoder_fns.destroy(ctx);
}

TEST(Rfc2833Decoder, AcceptsOnlyTelephoneEvents)
{
    // Any codec info not named "rfc2833" is refused.
    EXPECT_EQ(rfc2833_audio_decoder_fns.create(mf_find_audio_codec("cn")), nullptr);
    EXPECT_STREQ(rfc2833_audio_decoder_fns.names, "cn");
}
