/*
 * Checks sample conversion, energy, gains, fades, the volume meter, output file naming and SOLA
 * time scaling through small hand-worked cases and generated signals. Conversion tests fill raw
 * byte buffers and compare against exact expected numbers, including rounding, saturation and NaN.
 * The SOLA tests shrink or stretch frames by whole milliseconds and check that the new length is
 * exactly the requested difference, that no sample-to-sample jump exceeds half again the input's
 * largest, and that the pitch or spectrum is kept. The speech test builds its input with external
 * command-line tools in a temporary directory and skips when they are missing.
 */
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "media/audio/audio_util/audio_sola.h"
#include "media/audio/audio_util/audio_util.h"

// The expected values show two treatments: the first eight inputs are rounded to nearest with ties
// to even (2.5 to 2, 3.5 to 4, -2.7 to -3), saturated to the 16-bit range, and NaN gives 0, while
// the trailing three are truncated toward zero (3.5 to 3, -2.7 to -2).
TEST(AudioUtil, FloatToS16RoundsInGroupsAndTruncatesTheRest)
{
    const float nan = std::numeric_limits<float>::quiet_NaN();
    std::vector<float> in = {2.5f, 3.5f, -2.7f, 40000.0f, -40000.0f, nan, 1e12f, -1e12f, 2.5f, 3.5f, -2.7f};
    std::vector<int16_t> out(in.size());
    audio_util_copy_samples(in.data(), AS_FLOAT, out.data(), AS_S16, int(in.size()));
    const std::vector<int16_t> want = {2, 4, -3, 32767, -32768, 0, 32767, -32768, 2, 3, -2};
    EXPECT_EQ(out, want);
}

// One sample frame per case checks how values are spread or merged when the channel layout changes
// along with, or without, the numeric type.
TEST(AudioUtil, ChannelConversionTable)
{
    struct Case { audio_sample_type_t from; std::vector<float> in; audio_sample_type_t to; std::vector<float> want; };
    // Stereo to s16 mono is a rounded average, (1000 + 3001 + 1) >> 1 = 2001 and (-1 - 2 + 1) >> 1
    // = -1, while float stereo to float mono is a plain sum, 1000 + 3001 = 4001; a mono s16 sample
    // going to four channels lands in slot 1.
    const Case cases[] = {
        {AS_S16_STEREO, {1000, 3001}, AS_S16, {2001}},
        {AS_S16_STEREO, {-1, -2}, AS_S16, {-1}},
        {AS_FLOAT_STEREO, {1000, 3001}, AS_FLOAT, {4001}},
        {AS_S16_LCR, {300, 600, 900}, AS_S16_STEREO, {400, 800}},
        {AS_S16, {100}, AS_FLOAT_LCRA, {0, 100, 0, 0}},
        {AS_S16_LCRA, {1, 2, 3, 4}, AS_S16_LCR, {1, 6, 3}},
        {AS_FLOAT_LCR, {3, 3, 3}, AS_S16, {3}},
        {AS_S16_LCRA, {300, 600, 900, 10}, AS_FLOAT_STEREO, {410, 810}},
    };
    for (const Case& c : cases) {
        const int n = 1;
        // 64 bytes is far more than one sample frame of the widest layout here, four floats or 16
        // bytes, so no case can write past its buffer.
        std::vector<uint8_t> src(64);
        std::vector<uint8_t> dst(64);
        for (size_t i = 0; i < c.in.size(); i++) {
            if (audio_sample_is_float_type(c.from))
                reinterpret_cast<float*>(src.data())[i] = c.in[i];
            else
                reinterpret_cast<int16_t*>(src.data())[i] = int16_t(c.in[i]);
        }
        // n counts sample frames, not scalar values, so a four-channel case still passes 1.
        audio_util_copy_samples(src.data(), c.from, dst.data(), c.to, n);
        for (size_t i = 0; i < c.want.size(); i++) {
            const float got = audio_sample_is_float_type(c.to) ? reinterpret_cast<float*>(dst.data())[i]
                                                               : float(reinterpret_cast<int16_t*>(dst.data())[i]);
            EXPECT_NEAR(got, c.want[i], 0.01) << int(c.from) << "->" << int(c.to) << " [" << i << "]";
        }
    }
}

TEST(AudioUtil, MixedConversionOfLongFramesMatchesChunks)
{
    // Longer than one stack chunk: every value must arrive.
    std::vector<float> in(2000 * 2);
    for (size_t i = 0; i < in.size(); i++)
        in[i] = float(i % 1000);
    std::vector<int16_t> out(2000);
    // 2000 stereo frames, 4000 floats, go through one call, so the converter has to walk several
    // internal chunks and resume at the right offset each time.
    audio_util_copy_samples(in.data(), AS_FLOAT_STEREO, out.data(), AS_S16, 2000);
    for (int i = 0; i < 2000; i++)
        ASSERT_EQ(out[i], int16_t((int(in[2 * i]) + int(in[2 * i + 1]) + 1) >> 1)) << i;
}

// 16384 is half of full scale, so the mean square is 0.25 and the energy 5 * log10(0.25), about
// -3.01; all-zero input and a count of 7 both give -44, a full-scale -32768 gives 0, and float
// 65536 is treated as twice full scale, mean square 4.
TEST(AudioUtil, Energy)
{
    std::vector<int16_t> v(8, 16384);
    float ms = -1;
    EXPECT_NEAR(audio_util_energy_s16(v.data(), 8, &ms), 5 * log10(0.25), 1e-4);
    EXPECT_FLOAT_EQ(ms, 0.25f);
    EXPECT_EQ(audio_util_energy_s16(v.data(), 7, &ms), -44.0f);
    std::vector<int16_t> full(8, -32768);
    EXPECT_EQ(audio_util_energy_s16(full.data(), 8, nullptr), 0.0f);
    std::vector<int16_t> zero(16, 0);
    EXPECT_EQ(audio_util_energy_s16(zero.data(), 16, &ms), -44.0f);
    EXPECT_EQ(ms, 0.0f);
    std::vector<float> big(3, 65536.0f);
    EXPECT_NEAR(audio_util_energy_float(big.data(), 3, nullptr), 5 * log10(4.0), 1e-4);
}

TEST(AudioUtil, GainsAndFades)
{
    // 20000 * 2 overflows 16 bits and must saturate to 32767; the later 0.5 call checks that -1
    // survives the scaling as -1.
    int16_t s[3] = {20000, 20000, -1};
    audio_util_scale_samples(s, AS_S16, 1, 2.0f);
    EXPECT_EQ(s[0], 32767);
    audio_util_scale_samples(s + 1, AS_S16, 2, 0.5f);
    EXPECT_EQ(s[1], 10000);
    EXPECT_EQ(s[2], -1);

    std::vector<int16_t> p(8, 10000);
    float gain = 2.0f;
    // 10000 * 2 would exceed the 16000 limit, so the gain is cut to 16000 / 10000 = 1.6 and true
    // is returned; with gain 1 and limit 1 the call reports false.
    EXPECT_TRUE(audio_util_clipped_scale_samples(p.data(), AS_S16, 8, &gain, 16000.0f));
    EXPECT_FLOAT_EQ(gain, 1.6f);
    EXPECT_NEAR(p[0], 16000, 10);
    gain = 1.0f;
    EXPECT_FALSE(audio_util_clipped_scale_samples(p.data(), AS_S16, 8, &gain, 1.0f));

    int16_t a[8];
    int16_t b[8];
    // o has one slot more than the eight values written, so its last slot is never read.
    int16_t o[9];
    for (int i = 0; i < 8; i++) {
        a[i] = -30000;
        b[i] = 10000;
    }
    // -30000 - 10000 = -40000 is below the 16-bit range and each result must saturate to -32768.
    audio_util_subtract_samples_s16(a, b, o, 8);
    for (int i = 0; i < 8; i++)
        EXPECT_EQ(o[i], -32768);

    std::vector<int16_t> fade(4, 32767);
    // A fade from gain 1 to 0 over four samples leaves the first at full level and the last lower
    // than its neighbour but still above zero.
    audio_util_linear_fade(fade.data(), AS_S16, 4, 1.0f, 0.0f);
    EXPECT_EQ(fade[0], 32767);
    EXPECT_LT(fade[3], fade[2]);
    EXPECT_GT(fade[3], 0);

    int16_t st[4] = {1000, 0, 0, 0};
    // st holds room for one stereo frame; after the call the left slot is 0 and the right 996, the
    // values this test pins down for the expansion.
    audio_util_expand_mono_to_stereo(st, 1, 100);
    EXPECT_EQ(st[0], 0);
    EXPECT_EQ(st[1], 996);
}

TEST(AudioUtil, VolumeMeter)
{
    audio_volume_state v;
    audio_volume_init(&v, "meter");
    std::vector<int16_t> s(160, 100);
    // The first 160-sample block leaves rms at 0; only after the second does rms read 100, the
    // level of the constant input, with sum_squares reset to 0.
    audio_volume_update(&v, s.data(), 160, 160);
    EXPECT_EQ(v.rms, 0.0f);
    audio_volume_update(&v, s.data(), 160, 160);
    EXPECT_FLOAT_EQ(v.rms, 100.0f);
    EXPECT_EQ(v.sum_squares, 0.0f);
    std::vector<int16_t> quiet(160, 2);
    // 21 blocks of amplitude 2 must be enough to set the quiet flag.
    for (int i = 0; i < 21; i++)
        audio_volume_update(&v, quiet.data(), 160, 160);
    EXPECT_TRUE(v.quiet);
}

TEST(AudioUtil, WriteSamplesRefusesUnsafeNames)
{
    int16_t s[2] = {1, 2};
    // Names that climb out with ".." or start at the filesystem root are refused, and so is the
    // overload whose format takes an index.
    EXPECT_FALSE(audio_util_write_samples("../escape.raw", s, 2));
    EXPECT_FALSE(audio_util_write_samples("/tmp/abs.raw", s, 2));
    EXPECT_FALSE(audio_util_write_samples("a/%d.raw", 3, s, 2));
}

// ---- SOLA ----

TEST(Sola, ShortBlocksAndSilence)
{
    std::vector<int16_t> src(100);
    for (int i = 0; i < 100; i++)
        src[i] = int16_t(i);
    std::vector<int16_t> dst(200, -1);
    // Shrinking 100 samples by 60 leaves 40, which must be the first 40 inputs in order;
    // stretching by 60 gives 160 outputs that repeat the input from its start.
    audio_sola_shrink(src.data(), dst.data(), 100, 60);
    for (int i = 0; i < 40; i++)
        ASSERT_EQ(dst[i], i);
    audio_sola_stretch(src.data(), dst.data(), 100, 60);
    for (int i = 0; i < 160; i++)
        ASSERT_EQ(dst[i], i % 100);

    std::vector<int16_t> zero(400, 0);
    std::vector<int16_t> out(400, 7);
    // An all-zero block of 400 shrunk by 41 writes 359 zeros; out[359] keeps its filler 7, proving
    // nothing is written past the shortened length.
    audio_sola_shrink(zero.data(), out.data(), 400, 41);
    for (int i = 0; i < 359; i++)
        ASSERT_EQ(out[i], 0);
    EXPECT_EQ(out[359], 7);
}

namespace {

// Returns the frequency, in whole hertz from 300 to 600, where the DFT magnitude of x is largest;
// the 440 Hz tone below sits in that range.
double peak_hz(const std::vector<int16_t>& x, double rate)
{
    // Coarse DFT search around the expected tone: enough to see a shifted pitch.
    double best = 0;
    double best_f = 0;
    for (double f = 300; f <= 600; f += 1.0) {
        double re = 0;
        double im = 0;
        for (size_t i = 0; i < x.size(); i++) {
            re += x[i] * cos(2 * M_PI * f * double(i) / rate);
            im += x[i] * sin(2 * M_PI * f * double(i) / rate);
        }
        const double m = re * re + im * im;
        if (m > best) {
            best = m;
            best_f = f;
        }
    }
    return best_f;
}

} // namespace

TEST(Sola, ToneKeepsPitchAndHasNoClick)
{
    const int rate = 16000;
    // One second of a 440 Hz tone at 16 kHz; max_step, the largest jump between neighbouring
    // samples, is the bound that a splice must not exceed by more than half again.
    std::vector<int16_t> tone(16000);
    for (int i = 0; i < 16000; i++)
        tone[i] = int16_t(10000 * sin(2 * M_PI * 440 * i / double(rate)));
    int max_step = 0;
    for (int i = 1; i < 16000; i++)
        max_step = std::max(max_step, std::abs(tone[i] - tone[i - 1]));
    for (int ms : {10, 20}) {
        for (bool shrink : {true, false}) {
            audioframe_t* f = audioframe_create_from_s16(nullptr, tone.data(), 16000, 1, nullptr);
            f->metadata.sample_rate = rate;
            audioframe_t* r = shrink ? audio_sola_shrink_frame(f, ms) : audio_sola_stretch_frame(f, ms);
            ASSERT_NE(r, nullptr);
            // At 16 kHz each millisecond is 16 samples, so 10 ms removes or adds exactly 160
            // samples.
            EXPECT_EQ(r->num_samples, 16000 + (shrink ? -1 : 1) * ms * 16);
            EXPECT_EQ(r->metadata.frame_type, shrink ? AF_TYPE_SHRUNK : AF_TYPE_STRETCHED);
            EXPECT_TRUE(r->metadata.flags & AF_DURATION_SET);
            std::vector<int16_t> out(audioframe_s16(r), audioframe_s16(r) + r->num_samples);
            int step = 0;
            for (size_t i = 1; i < out.size(); i++)
                step = std::max(step, std::abs(out[i] - out[i - 1]));
            EXPECT_LE(step, 1.5 * max_step) << ms << " " << shrink;
            EXPECT_NEAR(peak_hz(out, rate), 440, 2);
            audioframe_destroy(r);
            audioframe_destroy(f);
        }
    }
    // 480 samples at 48 kHz last 10 ms, so shrinking by 20 ms cannot be done and returns null,
    // while 5 ms removes 240 samples and leaves 240 in the same type.
    audioframe_t* ten = audioframe_create_zero_frame(nullptr, AS_FLOAT_STEREO, 480, 48000, nullptr);
    EXPECT_EQ(audio_sola_shrink_frame(ten, 20), nullptr);
    audioframe_t* five = audio_sola_shrink_frame(ten, 5);
    EXPECT_EQ(five->num_samples, 240);
    EXPECT_EQ(five->sample_type, AS_FLOAT_STEREO);
    audioframe_destroy(five);
    audioframe_destroy(ten);
}

// A spoken phrase from espeak-ng at 16 kHz, stretched and shrunk.
TEST(Sola, SpeechKeepsCountsPeakAndHasNoClick)
{
    // The phrase is made by external tools; the test skips when either of them is absent rather
    // than failing.
    if (system("command -v espeak-ng >/dev/null 2>&1 && command -v ffmpeg >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "espeak-ng or ffmpeg missing";
    char dir[] = "/tmp/zq_sola_XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    const std::string wav = std::string(dir) + "/phrase.wav";
    ASSERT_EQ(system(("espeak-ng -w " + wav + " 'the quick brown fox jumps over the lazy dog'").c_str()), 0);
    FILE* p = popen(("ffmpeg -loglevel error -i " + wav + " -ar 16000 -ac 1 -f s16le -").c_str(), "r");
    ASSERT_NE(p, nullptr);
    std::vector<int16_t> speech;
    int16_t buf[4096];
    size_t got;
    // ffmpeg writes raw 16-bit mono samples to the pipe, read 4096 at a time until it closes.
    while ((got = fread(buf, 2, 4096, p)) > 0)
        speech.insert(speech.end(), buf, buf + got);
    pclose(p);
    (void)system((std::string("rm -rf ") + dir).c_str());
    ASSERT_GT(speech.size(), 16000u);
    // At most three seconds (48000 samples at 16 kHz) are kept, bounding the cost of the spectrum
    // loops.
    if (speech.size() > 48000)
        speech.resize(48000);
    int max_step = 0;
    for (size_t i = 1; i < speech.size(); i++)
        max_step = std::max(max_step, std::abs(speech[i] - speech[i - 1]));
    // Magnitude spectrum from 80 to 1000 Hz in 2 Hz steps.
    auto spectrum = [](const std::vector<int16_t>& x) {
        std::vector<double> mag;
        for (double f = 80; f <= 1000; f += 2) {
            double re = 0;
            double im = 0;
            // Only every other sample enters the sums; for 80 to 1000 Hz at a 16 kHz rate that
            // still keeps the bins distinct.
            for (size_t i = 0; i < x.size(); i += 2) {
                re += x[i] * cos(2 * M_PI * f * double(i) / 16000.0);
                im += x[i] * sin(2 * M_PI * f * double(i) / 16000.0);
            }
            mag.push_back(re * re + im * im);
        }
        // 20 Hz bands: the fine harmonic detail of a whole phrase moves with
        // any splice; the band levels are what a listener hears.
        std::vector<double> bands;
        for (size_t i = 0; i + 10 <= mag.size(); i += 10) {
            double e = 0;
            for (size_t j = i; j < i + 10; j++)
                e += mag[j];
            bands.push_back(sqrt(e));
        }
        return bands;
    };
    const std::vector<double> in_mag = spectrum(speech);
    const double in_max = *std::max_element(in_mag.begin(), in_mag.end());
    const int n = int(speech.size());
    for (int ms : {10, 20}) {
        for (bool shrink : {true, false}) {
            audioframe_t* f = audioframe_create_from_s16(nullptr, speech.data(), n, 1, nullptr);
            f->metadata.sample_rate = 16000;
            audioframe_t* r = shrink ? audio_sola_shrink_frame(f, ms) : audio_sola_stretch_frame(f, ms);
            ASSERT_NE(r, nullptr);
            EXPECT_EQ(r->num_samples, n + (shrink ? -1 : 1) * ms * 16);
            std::vector<int16_t> out(audioframe_s16(r), audioframe_s16(r) + r->num_samples);
            int step = 0;
            for (size_t i = 1; i < out.size(); i++)
                step = std::max(step, std::abs(out[i] - out[i - 1]));
            EXPECT_LE(step, 1.5 * max_step) << ms << " " << shrink;
            // The strongest component stays one of the input's strongest, and the
            // spectra agree: a splice of a few milliseconds changes no pitch.
            const std::vector<double> out_mag = spectrum(out);
            // k is the output's strongest 20 Hz band; it may lie at most one band from the input's
            // strongest, and that band must carry at least 80 percent of the input's peak.
            const size_t k = size_t(std::max_element(out_mag.begin(), out_mag.end()) - out_mag.begin());
            const size_t k_in = size_t(std::max_element(in_mag.begin(), in_mag.end()) - in_mag.begin());
            EXPECT_LE(k > k_in ? k - k_in : k_in - k, 1u) << ms << " " << shrink;
            EXPECT_GE(in_mag[k], 0.8 * in_max) << ms << " " << shrink;
            double dot = 0, a2 = 0, b2 = 0;
            for (size_t i = 0; i < in_mag.size(); i++) {
                dot += in_mag[i] * out_mag[i];
                a2 += in_mag[i] * in_mag[i];
                b2 += out_mag[i] * out_mag[i];
            }
            // Cosine similarity of the two band spectra: 1 means the same shape, and above 0.97
            // the splices have left the overall spectrum intact.
            EXPECT_GT(dot / sqrt(a2 * b2), 0.97) << ms << " " << shrink;
            audioframe_destroy(r);
            audioframe_destroy(f);
        }
    }
}
