/*
 * Tests the mixer's audio path and bookkeeping on the simulated clock. They cover which inputs
 * each output hears, sample rates and rate classes, how many talkers are mixed, when the loudest
 * speaker changes and which CSRC is stamped, skipped ticks, and the text status reports. Most
 * tests build a Mixer, attach fixture producers and consumers to numbered entries and call
 * run_ticks. Mixer is declared first, so its destructor runs after every participant has
 * disconnected. Some tests start ffmpeg or python3 as child processes and check their exit status.
 */
#include <cmath>
#include <cstdarg>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include <unistd.h>

#include <gtest/gtest.h>

#include "media/audio/mixer/tests/mixer_fixture.h"
#include "zq_test_paths.h"

using namespace mixer_test;

namespace {

class AsynchronousEnvironment : public ::testing::Environment
{
public:
    // Runs once before any test and sets up the default media environment whose clock advance_ms
    // drives.
    void SetUp() override { zq_media_environment_init(-1, nullptr); }
};
// Registering during static initialisation hands the environment to googletest, which owns it and
// calls SetUp.
const auto* g_env = ::testing::AddGlobalTestEnvironment(new AsynchronousEnvironment);

struct Mixer
{
    // The name "conf" prefixes FIFO names and trace lines.
    mixer_t* m = mixer_create(nullptr, "conf");
    ~Mixer() { mixer_destroy(m); }
};

// Runs ticks: every producer sends one frame period, the clock moves, the mixer runs.
void run_ticks(mixer_t* m, const std::vector<Producer*>& producers, int ticks, uint32_t ms = 10)
{
    for (int i = 0; i < ticks; i++) {
        for (Producer* p : producers)
            p->send_ms(ms);
        advance_ms(ms);
        // A failed ASSERT here returns only from run_ticks. The calling test keeps running with
        // the failure recorded.
        ASSERT_TRUE(mixer_run(m, false));
    }
}

std::string run_command(const std::string& command, int* status)
{
    std::string out;
    FILE* p = popen(command.c_str(), "r");
    // If popen fails the output is empty and *status keeps whatever the caller set.
    if (p == nullptr)
        return out;
    char buffer[4096];
    size_t n;
    while ((n = fread(buffer, 1, sizeof(buffer), p)) > 0)
        out.append(buffer, n);
    *status = pclose(p);
    return out;
}

// A sine from ffmpeg's lavfi source as 16-bit samples.
std::vector<int16_t> ffmpeg_sine(int frequency, int rate, int seconds)
{
    // The process id keeps parallel test processes off each other's files.
    const std::string path = std::string(testing::TempDir()) + "/sine_" + std::to_string(getpid()) + "_" +
                             std::to_string(frequency) + ".raw";
    // Writes raw mono signed 16-bit little-endian samples. 2>&1 brings ffmpeg's messages into the
    // text shown if the status check fails.
    const std::string cmd = "ffmpeg -nostdin -loglevel error -y -f lavfi -i sine=frequency=" + std::to_string(frequency) +
                            ":sample_rate=" + std::to_string(rate) + ":duration=" + std::to_string(seconds) +
                            " -f s16le -ac 1 " + path + " 2>&1";
    int status = 0;
    const std::string out = run_command(cmd, &status);
    EXPECT_EQ(status, 0) << out;
    std::vector<int16_t> samples;
    std::ifstream f(path, std::ios::binary);
    int16_t s;
    // Reads two bytes at a time until the file ends, so a trailing odd byte is dropped.
    while (f.read(reinterpret_cast<char*>(&s), 2))
        samples.push_back(s);
    std::remove(path.c_str());
    return samples;
}

TEST(Mixer, EntriesAppearOnFirstUseAndSettersNeedThem)
{
    Mixer mx;
    audio_output_t* o = mixer_get_output(mx.m, 7);
    // Asking again for the same index returns the same output.
    EXPECT_EQ(o, mixer_get_output(mx.m, 7));
    mixer_entry_t* e = mixer_find_entry(mx.m, 7);
    ASSERT_NE(e, nullptr);
    // The FIFO name is the mixer name, then "_input_", then the index.
    EXPECT_STREQ(e->fifo->name, "conf_input_7");
    mixer_set_input_muted(mx.m, 9, true);
    // A setter on an unknown index does not create the entry.
    EXPECT_EQ(mixer_find_entry(mx.m, 9), nullptr);
    mixer_set_max_channels(mx.m, 5);
    // 5 is not taken and the value stays 1, while 3 is accepted.
    EXPECT_EQ(mx.m->max_channels, 1u);
    mixer_set_max_channels(mx.m, 3);
    EXPECT_EQ(mx.m->max_channels, 3u);
    mixer_set_switching(mx.m, 200, 7, 50, true);
    // The third argument, 50, becomes a decay of 0.05. The fast tracker takes 200 as its switch
    // time while the normal one keeps 500.
    EXPECT_FLOAT_EQ(mx.m->fast.decay, 0.05f);
    EXPECT_EQ(mx.m->fast.min_switch_time, 200u);
    EXPECT_EQ(mx.m->normal.min_switch_time, 500u);
    EXPECT_EQ(mixer_get_bypass_mode(mx.m), 0);
    mixer_set_max_channels(nullptr, 2);   // ignored
}

// Three participants at three rates; each output holds the other two tones at
// their input level and its own tone far below them.
class MixMinus : public ::testing::TestWithParam<uint32_t>
{
};

TEST_P(MixMinus, EveryOutputHearsTheOthersOnly)
{
    const uint32_t frame_ms = GetParam();
    struct Party
    {
        int frequency;
        uint32_t rate;
    };
    const Party parties[3] = {{500, 16000}, {700, 8000}, {900, 48000}};
    const int seconds = 10;
    std::vector<int16_t> recorded[3];
    for (int i = 0; i < 3; i++)
        recorded[i] = ffmpeg_sine(parties[i].frequency, int(parties[i].rate), seconds + 1);
    Mixer mx;
    mixer_set_frame_size_ms(mx.m, frame_ms);
    {
        std::vector<std::unique_ptr<Producer>> producers;
        std::vector<std::unique_ptr<Consumer>> consumers;
        std::vector<Producer*> all;
        for (int i = 0; i < 3; i++) {
            ASSERT_GT(recorded[i].size(), size_t(parties[i].rate) * seconds);
            producers.push_back(std::make_unique<Producer>(mx.m, i + 1, parties[i].rate, 0, 0));
            producers.back()->recorded = &recorded[i];
            consumers.push_back(std::make_unique<Consumer>(mx.m, i + 1, parties[i].rate, AS_FLOAT));
            all.push_back(producers.back().get());
        }
        // 10 s of 10 ms frames is 1000 ticks, and of 20 ms frames 500 ticks.
        run_ticks(mx.m, all, int(seconds * 1000 / frame_ms), frame_ms);
        const std::string dir = testing::TempDir();
        std::string args;
        for (int i = 0; i < 3; i++) {
            const Consumer& c = *consumers[i];
            ASSERT_FALSE(c.samples.empty());
            for (uint32_t r : c.rates)
                ASSERT_EQ(r, parties[i].rate);
            for (audio_sample_type_t t : c.types)
                ASSERT_EQ(t, AS_FLOAT);
            // With three parties, each output mixes the other two.
            EXPECT_EQ(mixer_find_entry(mx.m, i + 1)->heard_inputs, 2);
            const std::string path = dir + "/mix_out_" + std::to_string(getpid()) + "_" + std::to_string(i) + ".f32";
            std::ofstream(path, std::ios::binary)
                .write(reinterpret_cast<const char*>(c.samples.data()), std::streamsize(c.samples.size() * 4));
            // Each file goes to the script as path:rate, since the three outputs run at different
            // rates.
            args += " " + path + ":" + std::to_string(parties[i].rate);
        }
        // Input amplitude of the lavfi sine (1/8 of full scale).
        double peak = 0;
        for (int16_t s : recorded[0])
            peak = std::max(peak, std::fabs(double(s)));
        int status = 0;
        // The script gets the input peak as its reference and one path:rate pair per output. A
        // nonzero exit fails the test.
        const std::string out = run_command("/usr/bin/python3 " + std::string(ZQ_TEST_DATA_DIR) +
                                                "/check_mix_minus.py " + std::to_string(peak) + args + " 2>&1",
                                            &status);
        EXPECT_EQ(status, 0) << out;
        printf("%s", out.c_str());
        for (int i = 0; i < 3; i++)
            std::remove((dir + "/mix_out_" + std::to_string(getpid()) + "_" + std::to_string(i) + ".f32").c_str());
    }
}

INSTANTIATE_TEST_SUITE_P(FrameSizes, MixMinus, ::testing::Values(10u, 20u));

TEST(Mixer, TwoTalkersHearEachOthersFrameItself)
{
    Mixer mx;
    mixer_set_output_lipsync(mx.m, false);
    Producer a(mx.m, 1, 16000, 400, 6000);
    Producer b(mx.m, 2, 16000, 650, 5000);
    Consumer ca(mx.m, 1, 16000, AS_S16);
    Consumer cb(mx.m, 2, 16000, AS_S16);
    ca.keep_frames = cb.keep_frames = true;
    for (int tick = 0; tick < 50; tick++) {
        a.send_ms(10);
        b.send_ms(10);
        advance_ms(10);
        ASSERT_TRUE(mixer_run(mx.m, false));
        mixer_entry_t* ea = mixer_find_entry(mx.m, 1);
        mixer_entry_t* eb = mixer_find_entry(mx.m, 2);
        // Skips the first ten ticks and any tick in which either entry is out of the mix, so the
        // checks run only once both are mixed.
        if (tick < 10 || !ea->mixed || !eb->mixed)
            continue;
        ASSERT_EQ(ea->heard_inputs, 1);
        ASSERT_EQ(eb->heard_inputs, 1);
        ASSERT_NE(ea->frame, nullptr);
        audioframe_t* fa = audioframe_convert(ea->frame, AS_FLOAT, nullptr);
        audioframe_t* fb = audioframe_convert(eb->frame, AS_FLOAT, nullptr);
        // With one heard input, each consumer receives the other entry's frame sample for sample,
        // in the S16 type it asked for.
        EXPECT_EQ(cb.frames.back(), std::vector<float>(audioframe_float(fa), audioframe_float(fa) + fa->num_samples));
        EXPECT_EQ(ca.frames.back(), std::vector<float>(audioframe_float(fb), audioframe_float(fb) + fb->num_samples));
        EXPECT_EQ(ca.types.back(), AS_S16);
        audioframe_destroy(fa);
        audioframe_destroy(fb);
    }
    EXPECT_TRUE(mixer_find_entry(mx.m, 1)->mixed);
}

// Two parties at 8000 and 48000 Hz: the shortcut does not apply, each hears
// the other converted to its own output rate.
TEST(Mixer, TwoPartiesAtDifferentRatesAreConverted)
{
    Mixer mx;
    Producer a(mx.m, 1, 8000, 440, 6000);
    Producer b(mx.m, 2, 48000, 1000, 6000);
    Consumer ca(mx.m, 1, 8000, AS_FLOAT);
    Consumer cb(mx.m, 2, 48000, AS_FLOAT);
    run_ticks(mx.m, {&a, &b}, 100);
    for (uint32_t r : ca.rates)
        ASSERT_EQ(r, 8000u);
    for (uint32_t r : cb.rates)
        ASSERT_EQ(r, 48000u);
    // 100 ticks of 10 ms give 80 samples per tick at 8000 Hz and 480 at 48000 Hz.
    EXPECT_EQ(ca.samples.size(), 100u * 80u);
    EXPECT_EQ(cb.samples.size(), 100u * 480u);
    double energy_a = 0, energy_b = 0;
    for (size_t i = ca.samples.size() / 2; i < ca.samples.size(); i++)
        energy_a += double(ca.samples[i]) * ca.samples[i];
    for (size_t i = cb.samples.size() / 2; i < cb.samples.size(); i++)
        energy_b += double(cb.samples[i]) * cb.samples[i];
    // Mean square over the second half. A sine of amplitude 6000 gives about 1.8e7, far above 1e6,
    // while silence stays near 0.
    EXPECT_GT(energy_a / double(ca.samples.size() / 2), 1e6);   // hears b
    EXPECT_GT(energy_b / double(cb.samples.size() / 2), 1e6);   // hears a
}

// Inputs at rates outside the fixed classes share class 3; one whose rate the
// class mix does not have is left out of that tick instead of stopping the process.
TEST(Mixer, OddRatesShareAClassWithoutStoppingTheProcess)
{
    Mixer mx;
    Producer a(mx.m, 1, 22050, 440, 6000);
    Producer b(mx.m, 2, 44100, 660, 6000);
    Producer c(mx.m, 3, 16000, 880, 6000);
    Consumer ca(mx.m, 1, 22050, AS_FLOAT);
    Consumer cc(mx.m, 3, 0, AS_FLOAT);   // no rate asked: its input rate
    run_ticks(mx.m, {&a, &b, &c}, 50);
    // 22050 and 44100 Hz both land in class 3.
    EXPECT_EQ(mixer_find_entry(mx.m, 1)->input_class, 3);
    EXPECT_EQ(mixer_find_entry(mx.m, 2)->input_class, 3);
    for (uint32_t r : ca.rates)
        ASSERT_EQ(r, 32000u);   // 22050 is served at the next class rate up
    for (uint32_t r : cc.rates)
        ASSERT_EQ(r, 16000u);
    // Input c runs at 16000 Hz, which is the rate its consumer receives.
    EXPECT_FALSE(cc.samples.empty());
}

// Amplitude of one tone in the second half of a signal.
double tone(const std::vector<float>& x, double frequency, uint32_t rate)
{
    const size_t start = x.size() / 2;
    double re = 0, im = 0;
    for (size_t i = start; i < x.size(); i++) {
        // Correlates with a cosine and a sine at the probed frequency, using the absolute sample
        // index as the time.
        const double w = 2 * M_PI * frequency * double(i) / rate;
        re += x[i] * cos(w);
        im += x[i] * sin(w);
    }
    // For a sine of amplitude A over N samples the correlation magnitude is about A·N/2, so
    // doubling and dividing by N gives back A: 6000 in, about 6000 out.
    return 2 * std::sqrt(re * re + im * im) / double(x.size() - start);
}

// Peers hear the other participants but not one another.
TEST(Mixer, PeersHearOnlyTheOthers)
{
    Mixer mx;
    Producer p1(mx.m, 1, 16000, 500, 6000);
    Producer p2(mx.m, 2, 16000, 700, 6000);
    Producer n3(mx.m, 3, 16000, 900, 6000);
    Consumer c1(mx.m, 1, 16000, AS_FLOAT);
    Consumer c3(mx.m, 3, 16000, AS_FLOAT);
    for (int peer : {1, 2}) {
        // Entries 1 and 2 get the fifth flag on both their input (first argument true) and output
        // hints. After the run they sit in class 6.
        mixer_set_usage_hint(mx.m, true, peer, false, true, false, false, nullptr);
        mixer_set_usage_hint(mx.m, false, peer, false, true, false, false, nullptr);
    }
    run_ticks(mx.m, {&p1, &p2, &n3}, 200);
    EXPECT_EQ(mixer_find_entry(mx.m, 1)->input_class, 6);
    EXPECT_EQ(mixer_find_entry(mx.m, 1)->output_class, 6);
    EXPECT_NEAR(tone(c1.samples, 900, 16000), 6000, 300);
    // A tone below 60, 1% of the input amplitude, counts as not heard.
    EXPECT_LT(tone(c1.samples, 700, 16000), 60);
    EXPECT_LT(tone(c1.samples, 500, 16000), 60);
    EXPECT_NEAR(tone(c3.samples, 500, 16000), 6000, 300);
    EXPECT_NEAR(tone(c3.samples, 700, 16000), 6000, 300);
    EXPECT_LT(tone(c3.samples, 900, 16000), 60);
}

TEST(Mixer, NineTalkersMixEight)
{
    Mixer mx;
    std::vector<std::unique_ptr<Producer>> producers;
    std::vector<std::unique_ptr<Consumer>> consumers;
    std::vector<Producer*> all;
    for (int i = 0; i < 9; i++) {
        // Frequencies run from 300 to 700 Hz and amplitudes fall from 8000 to 4000 in steps of
        // 500, so entry 9 is the quietest.
        producers.push_back(std::make_unique<Producer>(mx.m, i + 1, 16000, 300 + 50 * i, 8000 - 500 * i));
        consumers.push_back(std::make_unique<Consumer>(mx.m, i + 1, 16000, AS_FLOAT));
        all.push_back(producers.back().get());
    }
    run_ticks(mx.m, all, 50);
    int mixed = 0;
    for (int i = 0; i < 9; i++) {
        mixer_entry_t* e = mixer_find_entry(mx.m, i + 1);
        mixed += e->mixed;
        // A mixed entry hears the other seven mixed ones, and the one left out hears all eight.
        EXPECT_EQ(e->heard_inputs, e->mixed ? 7 : 8) << i;
    }
    EXPECT_EQ(mixed, 8);
    EXPECT_FALSE(mixer_find_entry(mx.m, 9)->selected);   // the quietest
}

// A quiet entry leaves the mix after 25 quiet ticks only when four louder are ahead.
TEST(Mixer, QuietEntryLeavesOnlyBehindFourLouder)
{
    struct Case
    {
        int louder;
        bool leaves;
    };
    // Each case gives how many louder entries run beside the quiet one and whether the quiet one
    // should leave the mix.
    for (const Case c : {Case{4, true}, Case{3, false}, Case{7, true}}) {
        Mixer mx;
        std::vector<std::unique_ptr<Producer>> producers;
        std::vector<std::unique_ptr<Consumer>> consumers;
        std::vector<Producer*> all;
        for (int i = 0; i < c.louder; i++) {
            producers.push_back(std::make_unique<Producer>(mx.m, i + 1, 16000, 300 + 50 * i, 8000));
            all.push_back(producers.back().get());
        }
        producers.push_back(std::make_unique<Producer>(mx.m, 20, 16000, 1700, 300));   // ~14 dB below
        all.push_back(producers.back().get());
        consumers.push_back(std::make_unique<Consumer>(mx.m, 20, 16000, AS_FLOAT));
        run_ticks(mx.m, all, 20);
        mixer_entry_t* quiet = mixer_find_entry(mx.m, 20);
        EXPECT_TRUE(quiet->mixed) << c.louder;
        // On louder()'s scale, 10·log10(8000/300) is about 14.3, above the 12 required.
        EXPECT_GT(mixer_find_entry(mx.m, 1)->level - quiet->level, 12.0f);
        // 20 more ticks, 40 in total.
        run_ticks(mx.m, all, 20);
        EXPECT_EQ(quiet->mixed, !c.leaves) << c.louder;
        // It stays selected whether or not it leaves the mix.
        EXPECT_TRUE(quiet->selected);
    }
}

struct LoudestLog
{
    struct Call
    {
        uint64_t ms;
        int index1;
        float level1;
        uint32_t csrc1;
        int index2;
        float level2;
        uint32_t csrc2;
    };
    std::vector<Call> calls;
    static void callback(void* context, int i1, float l1, uint32_t c1, int i2, float l2, uint32_t c2)
    {
        // Records the clock time of each report so tests can check when a switch happened.
        static_cast<LoudestLog*>(context)->calls.push_back(
            {media_clock_millisecond(zq_media_get_default_media_environment()->clock), i1, l1, c1, i2, l2, c2});
    }
};

// Amplitude of a sine whose level sits `units` above one of amplitude base.
double louder(double base, double units)
{
    // Scales the amplitude by 10^(units/10). With a base of 3000, 3 units give about 5986 and 2
    // units about 4755.
    return base * std::pow(10.0, units / 10.0);
}

std::vector<std::string> g_trace;
void trace_line(void* a, void* b, const char* format, ...)
{
    char line[256];
    va_list args;
    va_start(args, format);
    vsnprintf(line, sizeof(line), format, args);
    va_end(args);
    // The suffix marks any call whose contexts are not &g_trace and null, the first two fields of
    // the trace struct below. Lines longer than 255 characters are cut.
    g_trace.push_back(std::string(line) + (a == &g_trace && b == nullptr ? "" : " (bad context)"));
}

TEST(Mixer, NewLoudestIsTraced)
{
    Mixer mx;
    LoudestLog log;
    mixer_set_new_loudest_callback(mx.m, &log, LoudestLog::callback);
    zq_trace_stuff trace{&g_trace, nullptr, nullptr, trace_line};
    mixer_set_trace(mx.m, &trace);
    Producer a(mx.m, 4, 16000, 500, 3000);
    Consumer ca(mx.m, 4, 16000, AS_FLOAT);
    // Cleared after setup so only lines produced by the ticks count.
    g_trace.clear();
    run_ticks(mx.m, {&a}, 5);
    ASSERT_EQ(g_trace.size(), 1u);
    // rfind at position 0 is a prefix test: the line must start with this text.
    EXPECT_EQ(g_trace[0].rfind("conf new loudest index 4 vol ", 0), 0u) << g_trace[0];
}

TEST(Mixer, LoudestSpeakerHoldsForHalfASecond)
{
    for (const double step : {3.0, 2.0}) {
        Mixer mx;
        LoudestLog log;
        mixer_set_new_loudest_callback(mx.m, &log, LoudestLog::callback);
        Producer a(mx.m, 1, 16000, 500, 3000);
        a.csrc = 0xa;
        Consumer ca(mx.m, 1, 16000, AS_FLOAT);
        Producer b(mx.m, 2, 16000, 800, louder(3000, step));
        b.csrc = 0xb;
        // Taken before the 100 ms in which a talks alone, so 500 to 530 ms after start is 400 to
        // 430 ms after b joins.
        const uint64_t start = media_clock_millisecond(zq_media_get_default_media_environment()->clock);
        run_ticks(mx.m, {&a}, 10);
        ASSERT_EQ(log.calls.size(), 1u);
        EXPECT_EQ(log.calls[0].index1, 1);
        // With a single talker, both reported indices name it.
        EXPECT_EQ(log.calls[0].index2, 1);
        EXPECT_EQ(log.calls[0].csrc1, 0xau);
        for (int tick = 0; tick < 500; tick++) {
            run_ticks(mx.m, {&a, &b}, 1);
            if (tick == 100) {
                const float diff = mixer_find_entry(mx.m, 2)->level - mixer_find_entry(mx.m, 1)->level;
                // At tick 100 the measured gap between b and a should match the step chosen for b.
                EXPECT_NEAR(diff, step, 0.3);
            }
        }
        if (step == 3.0) {
            ASSERT_EQ(log.calls.size(), 2u);
            const LoudestLog::Call& c = log.calls[1];
            EXPECT_GT(c.ms - start, 500u);
            EXPECT_LE(c.ms - start, 530u);
            EXPECT_EQ(c.index1, 2);
            EXPECT_EQ(c.csrc1, 0xbu);
            EXPECT_EQ(c.index2, 2);
            EXPECT_NEAR(c.level1, mixer_find_entry(mx.m, 2)->level, 0.5);
        } else {
            EXPECT_EQ(log.calls.size(), 1u);   // 2 units never beat the held level
        }
    }
}

// The fast tracker stamps a new talker's CSRC at once; the normal one waits.
TEST(Mixer, FastSwitchingOutputStampsTheNewTalkerAtOnce)
{
    Mixer mx;
    Producer a(mx.m, 1, 16000, 500, 3000);
    a.csrc = 0xa;
    Producer b(mx.m, 2, 16000, 800, 12000);
    b.csrc = 0xb;
    // A silent producer gives entry 3 an input. Output 4 has none and only listens.
    Producer listener(mx.m, 3, 16000, 0, 0);
    Consumer slow(mx.m, 3, 16000, AS_FLOAT);
    Consumer fast(mx.m, 4, 16000, AS_FLOAT);
    bool on = true;
    // The last hint argument points at true. The test then expects output 4 to switch CSRC at
    // once.
    mixer_set_usage_hint(mx.m, false, 4, false, false, false, false, &on);
    run_ticks(mx.m, {&a, &listener}, 20);
    EXPECT_EQ(slow.csrcs.back(), 0xau);
    EXPECT_EQ(fast.csrcs.back(), 0xau);
    run_ticks(mx.m, {&a, &b, &listener}, 5);
    // After 5 ticks with the louder b, only output 4 has switched.
    EXPECT_EQ(fast.csrcs.back(), 0xbu);
    EXPECT_EQ(slow.csrcs.back(), 0xau);
    run_ticks(mx.m, {&a, &b, &listener}, 60);
    EXPECT_EQ(slow.csrcs.back(), 0xbu);
    // The current speaker hears the previous one's CSRC, not its own.
    Consumer self(mx.m, 2, 16000, AS_FLOAT);
    run_ticks(mx.m, {&a, &b, &listener}, 2);
    EXPECT_EQ(self.csrcs.back(), 0xau);
}

TEST(Mixer, ExcludedInputIsNeverReportedButStillStamped)
{
    Mixer mx;
    LoudestLog log;
    mixer_set_new_loudest_callback(mx.m, &log, LoudestLog::callback);
    Producer a(mx.m, 1, 16000, 500, 2000);
    a.csrc = 0xa;
    Producer x(mx.m, 2, 16000, 800, 12000);
    x.csrc = 0xe;
    Consumer listener(mx.m, 3, 16000, AS_FLOAT);
    // Input 2 gets the sixth flag with the first argument true. After that no loudest report names
    // it.
    mixer_set_usage_hint(mx.m, true, 2, false, false, true, false, nullptr);
    run_ticks(mx.m, {&a, &x}, 200);
    ASSERT_FALSE(log.calls.empty());
    for (const auto& c : log.calls) {
        EXPECT_NE(c.index1, 2);
        EXPECT_NE(c.index2, 2);
    }
    // x, at 12000, is still the CSRC stamped on the listener's frames.
    EXPECT_EQ(listener.csrcs.back(), 0xeu);
}

TEST(Mixer, WaitForInputSkipsTheTickWhenAMixedInputIsShort)
{
    Mixer mx;
    Producer a(mx.m, 1, 16000, 500, 6000);
    Producer b(mx.m, 2, 16000, 700, 6000);
    Consumer ca(mx.m, 1, 16000, AS_FLOAT);
    run_ticks(mx.m, {&a, &b}, 20);
    ASSERT_TRUE(mixer_find_entry(mx.m, 1)->mixed);
    const uint32_t runs = mx.m->run_count;
    const size_t received = ca.samples.size();
    // The clock moves but no producer sends.
    advance_ms(10);
    // Nothing new arrived: the FIFOs may still cover a frame from their margin,
    // so drain them with ticks that do not wait, then ask one that does.
    bool skipped = false;
    for (int i = 0; i < 40 && !skipped; i++)
        skipped = !mixer_run(mx.m, true);
    ASSERT_TRUE(skipped);
    const uint32_t runs_after = mx.m->run_count;
    const size_t received_after = ca.samples.size();
    EXPECT_FALSE(mixer_run(mx.m, true));
    // A skipped tick neither counts in run_count nor delivers samples.
    EXPECT_EQ(mx.m->run_count, runs_after);
    EXPECT_EQ(ca.samples.size(), received_after);
    EXPECT_GE(runs_after, runs);
    (void)received;
}

TEST(Mixer, ReportsFollowTheEntryStates)
{
    Mixer mx;
    auto p1 = std::make_unique<Producer>(mx.m, 1, 16000, 500, 6000);
    auto p2 = std::make_unique<Producer>(mx.m, 2, 16000, 700, 6000);
    auto c3 = std::make_unique<Consumer>(mx.m, 3, 16000, AS_FLOAT);
    mixer_get_output(mx.m, 4);   // nothing connected
    run_ticks(mx.m, {p1.get(), p2.get()}, 30);
    // An output with nothing connected loses its entry.
    EXPECT_EQ(mixer_find_entry(mx.m, 4), nullptr);   // gone in the next tick
    mixer_set_input_muted(mx.m, 2, true);
    run_ticks(mx.m, {p1.get(), p2.get()}, 1);

    // Newest first: 3 (no input: nothing), 2 (muted), 1.
    void* cursor = nullptr;
    char buf[2048];
    // Entry 3 has no input, so its call returns 0 but still moves the cursor on.
    EXPECT_EQ(mixer_get_input_status_report_string(mx.m, &cursor, buf, sizeof(buf)), 0);
    int n = mixer_get_input_status_report_string(mx.m, &cursor, buf, sizeof(buf));
    EXPECT_EQ(std::string(buf, size_t(n)), "Index 2\nIsMuted IsMixed \n");
    mixer_get_input_status_report_string(mx.m, &cursor, buf, sizeof(buf));
    // After the last entry the cursor is null.
    EXPECT_EQ(cursor, nullptr);

    struct State
    {
        bool suppressed, selected, mixed;
        int16_t speaking;
        bool bad_audio;
        const char* text;
    };
    // IsSpeaking appears only for a positive count on an entry that is not suppressed. Suppression
    // shows as IsMuted, and bad_audio as BadAudio.
    const State states[] = {
        {false, false, false, 0, false, ""},
        {false, false, true, 0, false, ""},   // mixed alone is not reported
        {false, true, false, 0, false, "Index 1\n\n"},
        {false, true, true, 0, false, "Index 1\nIsMixed \n"},
        {true, false, false, 3, false, "Index 1\nIsMuted \n"},
        {false, false, false, 3, false, "Index 1\nIsSpeaking \n"},
        {false, false, false, -2, true, "Index 1\nBadAudio \n"},
        {true, true, true, 1, true, "Index 1\nIsMuted IsMixed BadAudio \n"},
        {false, true, true, 5, false, "Index 1\nIsMixed IsSpeaking \n"},
    };
    mixer_entry_t* e1 = mixer_find_entry(mx.m, 1);
    for (const State& st : states) {
        e1->suppressed = st.suppressed;
        e1->selected = st.selected;
        e1->mixed = st.mixed;
        e1->speaking = st.speaking;
        e1->bad_audio = st.bad_audio;
        // Pointing the cursor at an entry reports that entry.
        cursor = e1;
        n = mixer_get_input_status_report_string(mx.m, &cursor, buf, sizeof(buf));
        EXPECT_EQ(std::string(buf, size_t(n)), st.text);
        if (n > 0) {
            // A nonempty report clears the speaking count.
            EXPECT_EQ(e1->speaking, 0);   // reset by the report
        }
    }

    cursor = nullptr;
    int visited = 0;
    // Only the shape of each line is checked. The numbers may be anything that fits the groups.
    const std::regex mix_line(" Mix (\\d+)/0/(\\d+) (-?\\d+) OR=(\\d+) sw (\\d+)/(\\d+) NF 0\n$");
    do {
        const int len = mixer_get_input_report_string(mx.m, &cursor, buf, sizeof(buf));
        visited++;
        const std::string text(buf, size_t(len));
        if (len == 0)
            continue;   // entry 3 has no input
        std::smatch m;
        EXPECT_TRUE(std::regex_search(text, m, mix_line)) << text;
        EXPECT_EQ(text.rfind("Index ", 0), 0u) << text;
    } while (cursor != nullptr);
    // Entries 1, 2 and 3. Entry 4 is already gone.
    EXPECT_EQ(visited, 3);
    c3.reset();
    p2.reset();
    run_ticks(mx.m, {p1.get()}, 1);
    // Destroying a participant removes its entry on the next tick, while entry 1 keeps its
    // producer.
    EXPECT_EQ(mixer_find_entry(mx.m, 2), nullptr);
    EXPECT_EQ(mixer_find_entry(mx.m, 3), nullptr);
    EXPECT_NE(mixer_find_entry(mx.m, 1), nullptr);
    p1.reset();
}

} // namespace
