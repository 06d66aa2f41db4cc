// The mixer in a running framework, built through the driver's control
// texts: ffmpeg's Speex tones of 700 and 1100 Hz into two audio decoders,
// their outputs on mixer entries 0 and 1, the entries' outputs recorded by
// audio file objects. Each output carries the other entry's tone alone; the
// loudest-speaker report follows the louder input; the mixer keeps 50 frames
// a second on its own clock while one input has stopped.
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <algorithm>
#include <string>
#include <vector>

#include "media/mf_remote/routing/mf_remote.h"
#include "media/media_framework/audio_mixer/tests/mf_audio_mixer_fixture.h"

extern char** environ;

namespace mf_audio_mixer_test {
namespace {

pid_t spawn_shell(const std::string& command)
{
    pid_t pid = -1;
    const char* argv[] = {"/bin/sh", "-c", command.c_str(), nullptr};
    if (posix_spawn(&pid, "/bin/sh", nullptr, nullptr, const_cast<char**>(argv), environ) != 0)
        return -1;
    return pid;
}

int wait_child(pid_t pid)
{
    int status = 0;
    if (pid <= 0 || waitpid(pid, &status, 0) != pid)
        return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Producer output to consumer input by index, undone by the destructor
// before the objects go.
struct link
{
    link(mf_object_handle_t p, uint8_t po, mf_object_handle_t c, uint8_t ci) : producer(p), out(po), consumer(c), in(ci)
    {
        const mf_handle_t fw = driver()->framework();
        mf_remote_connect(fw, fw, producer, out, consumer, in);
    }
    ~link()
    {
        const mf_handle_t fw = driver()->framework();
        mf_remote_disconnect(fw, fw, producer, out, consumer, in);
    }
    mf_object_handle_t producer;
    uint8_t out;
    mf_object_handle_t consumer;
    uint8_t in;
};

// Objects created through the driver and destroyed at the end, after the links.
struct objects
{
    ~objects()
    {
        links.clear();
        for (auto it = handles.rbegin(); it != handles.rend(); ++it)
            driver()->destroy(*it);
    }
    bool create(mf_object_handle_t h, const char* type)
    {
        if (!driver()->create(h, type))
            return false;
        handles.push_back(h);
        return true;
    }
    void join(mf_object_handle_t p, uint8_t po, mf_object_handle_t c, uint8_t ci)
    {
        links.push_back(std::make_unique<link>(p, po, c, ci));
    }
    std::vector<mf_object_handle_t> handles;
    std::vector<std::unique_ptr<link>> links;
};

mixer_t* mixer_of(mf_object_handle_t handle)
{
    mf_object_t* o = mf_lookup_object(driver()->framework(), handle);
    auto* c = o != nullptr ? static_cast<mf_audio_mixer_context_t*>(o->state) : nullptr;
    return c != nullptr ? c->mixer : nullptr;
}

// Both mixer entries exist with their inputs joined.
bool inputs_joined(mf_object_handle_t mixer, int count)
{
    mixer_t* m = mixer_of(mixer);
    if (m == nullptr)
        return false;
    for (int i = 0; i < count; i++) {
        mixer_entry_t* e = mixer_find_entry(m, i);
        if (e == nullptr || !audio_resync_fifo_input_connected(e->fifo))
            return false;
    }
    return true;
}

// The overall loudest index of a MixerLoudestSpeaker text; -2 when it names none.
int loudest_index(const std::string& report)
{
    long long v = report_value(report, "Index");
    if (v == -1 && report.find("\nIndex -1\n") == std::string::npos)
        v = report_value(report, "AllIndex");
    return v == -1 && report.find("Index -1\n") == std::string::npos ? -2 : int(v);
}

// A mono 16 kHz WAV whose level is hi for its first `switch_s` seconds and lo after.
bool make_tone(const std::string& path, int hz, double first, double then, double switch_s, double seconds)
{
    return run("ffmpeg -nostdin -loglevel error -y -f lavfi -i \"aevalsrc=if(lt(t\\," + std::to_string(switch_s) +
               ")\\," + std::to_string(first) + "\\," + std::to_string(then) + ")*sin(2*PI*" + std::to_string(hz) +
               "*t):s=16000:d=" + std::to_string(seconds) + "\" -c:a pcm_s16le " + path);
}

TEST(AudioMixerRoad, SpeexTonesMixedMinusEachOutputsOwn)
{
    if (!run("command -v ffmpeg >/dev/null"))
        GTEST_SKIP() << "ffmpeg missing";
    constexpr mf_object_handle_t kDecoderA = 0x62000, kDecoderB = 0x62001, kMixer = 0x62002, kOut0 = 0x62003,
                                 kOut1 = 0x62004;
    const std::string wav0 = scratch() + "/road_out0.wav", wav1 = scratch() + "/road_out1.wav";
    {
        objects o;
        ASSERT_TRUE(o.create(kDecoderA, "audio_decoder"));
        ASSERT_TRUE(o.create(kDecoderB, "audio_decoder"));
        ASSERT_TRUE(o.create(kMixer, "audio_mixer"));
        ASSERT_TRUE(o.create(kOut0, "audio_file"));
        ASSERT_TRUE(o.create(kOut1, "audio_file"));
        send(kDecoderA, "configure speex_wb\npayload_type 97", "audio_decoder");
        send(kDecoderB, "configure speex_wb\npayload_type 97", "audio_decoder");
        send(kOut0, "output " + wav0, "audio_file");
        send(kOut1, "output " + wav1, "audio_file");
        o.join(kDecoderA, 0, kMixer, 0);
        o.join(kDecoderB, 0, kMixer, 1);
        o.join(kMixer, 0, kOut0, 0);
        o.join(kMixer, 1, kOut1, 0);
        ASSERT_TRUE(wait_until([&] { return inputs_joined(kMixer, 2); }));
        const uint16_t port_a = driver()->listen(kDecoderA);
        const uint16_t port_b = driver()->listen(kDecoderB);
        ASSERT_NE(port_a, 0);
        ASSERT_NE(port_b, 0);

        auto speex = [](int hz, uint16_t port) {
            return spawn_shell("exec ffmpeg -nostdin -loglevel error -re -f lavfi -i sine=frequency=" +
                               std::to_string(hz) + ":sample_rate=16000 -t 7 -c:a libspeex -payload_type 97 -f rtp "
                               "rtp://127.0.0.1:" + std::to_string(port) + " >/dev/null 2>&1");
        };
        const pid_t a = speex(700, port_a);
        const pid_t b = speex(1100, port_b);
        EXPECT_EQ(wait_child(a), 0);
        EXPECT_EQ(wait_child(b), 0);
        // The statistics come more than 4.5 s after create, each second's status always.
        ASSERT_TRUE(wait_until([&] { return !reports(kMixer, "MixerReport").empty(); }, 10000));
        send(kOut0, "output", "audio_file");  // closes the recordings
        send(kOut1, "output", "audio_file");

        const std::string stats = reports(kMixer, "MixerReport")[0];
        EXPECT_GT(report_value(stats, "ReportPeriod"), 4500);
        EXPECT_NE(stats.find("\nIndex 0\n"), std::string::npos) << stats;
        EXPECT_NE(stats.find("\nIndex 1\n"), std::string::npos) << stats;
        EXPECT_EQ(stats.substr(stats.size() - 15), "MixerReportEnd\n");
        const std::vector<std::string> status = reports(kMixer, "MixerInputStatusReport");
        EXPECT_GE(status.size(), 5u);
        bool both_mixed = false;
        for (const std::string& s : status)
            both_mixed = both_mixed || (s.find("Index 0\nIsMixed") != std::string::npos &&
                                        s.find("Index 1\nIsMixed") != std::string::npos);
        EXPECT_TRUE(both_mixed);
        EXPECT_FALSE(reports(kMixer, "MixerLoudestSpeaker").empty());
        EXPECT_EQ(texts(kMixer, MF_STATUS_ERROR), std::vector<std::string>{});
    }

    struct expectation
    {
        const std::string* path;
        double heard;
        double other;
    };
    for (const expectation& e : {expectation{&wav0, 1100, 700}, expectation{&wav1, 700, 1100}}) {
        SCOPED_TRACE(*e.path);
        uint32_t rate = 0;
        const std::vector<double> s = wav_samples(*e.path, &rate);
        ASSERT_GE(rate, 8000u);
        ASSERT_GT(s.size(), size_t(rate) * 5);
        // Two seconds from the middle of the tones.
        const size_t from = size_t(rate) * 2, n = size_t(rate) * 2;
        const double heard = tone_power(s, from, n, e.heard, rate);
        const double other = tone_power(s, from, n, e.other, rate);
        double sum = 0;
        for (size_t i = from; i < from + n; i++)
            sum += s[i] * s[i];
        EXPECT_GT(std::sqrt(sum / double(n)), 500.0) << "the other entry's tone is heard, at the 16-bit scale";
        EXPECT_GT(10 * std::log10(heard / std::max(other, 1e-9)), 40.0);
    }
}

TEST(AudioMixerRoad, LoudestSpeakerFollowsTheLouderInput)
{
    if (!run("command -v ffmpeg >/dev/null"))
        GTEST_SKIP() << "ffmpeg missing";
    constexpr mf_object_handle_t kPlayerA = 0x62100, kPlayerB = 0x62101, kMixer = 0x62102;
    const std::string a = scratch() + "/loud_first.wav", b = scratch() + "/loud_later.wav";
    ASSERT_TRUE(make_tone(a, 700, 0.5, 0.02, 3, 6));
    ASSERT_TRUE(make_tone(b, 1100, 0.02, 0.5, 3, 6));
    objects o;
    ASSERT_TRUE(o.create(kMixer, "audio_mixer"));
    send(kMixer, "behaviour\njson_reports no");
    ASSERT_TRUE(o.create(kPlayerA, "audio_file"));
    ASSERT_TRUE(o.create(kPlayerB, "audio_file"));
    send(kPlayerA, "input " + a + "\nloop no", "audio_file");
    send(kPlayerB, "input " + b + "\nloop no", "audio_file");
    o.join(kPlayerA, 0, kMixer, 0);
    o.join(kPlayerB, 0, kMixer, 1);
    ASSERT_TRUE(wait_until([&] { return !reports(kPlayerB, "AudioFileFinishedReport").empty(); }, 20000));

    std::vector<int> order;
    for (const std::string& r : reports(kMixer, "MixerLoudestSpeaker")) {
        const int index = loudest_index(r);
        if (index >= 0 && (order.empty() || order.back() != index))
            order.push_back(index);
    }
    ASSERT_FALSE(order.empty());
    EXPECT_EQ(order.front(), 0);
    EXPECT_EQ(order.back(), 1);
    EXPECT_LE(order.size(), 3u) << "the speaker changed back and forth";
}

// The mixer's frames counted against its own clock while one input has
// stopped delivering: the quarter-period wait must not stretch the period.
TEST(AudioMixerRoad, FiftyFramesASecondWithAStalledInput)
{
    if (!run("command -v ffmpeg >/dev/null"))
        GTEST_SKIP() << "ffmpeg missing";
    constexpr mf_object_handle_t kLive = 0x62200, kStalled = 0x62201, kMixer = 0x62202, kOut = 0x62203;
    const std::string live = scratch() + "/live.wav", brief = scratch() + "/brief.wav";
    ASSERT_TRUE(make_tone(live, 700, 0.3, 0.3, 1, 2));
    ASSERT_TRUE(make_tone(brief, 1100, 0.3, 0.3, 1, 1));
    objects o;
    ASSERT_TRUE(o.create(kMixer, "audio_mixer"));
    ASSERT_TRUE(o.create(kLive, "audio_file"));
    ASSERT_TRUE(o.create(kStalled, "audio_file"));
    ASSERT_TRUE(o.create(kOut, "audio_file"));
    send(kLive, "input " + live + "\nloop yes", "audio_file");
    send(kStalled, "input " + brief + "\nloop no", "audio_file");
    o.join(kLive, 0, kMixer, 0);
    o.join(kStalled, 0, kMixer, 1);
    o.join(kMixer, 0, kOut, 0);
    ASSERT_TRUE(wait_until([&] { return !reports(kStalled, "AudioFileFinishedReport").empty(); }, 20000));

    mf_global_context* ctx = framework();
    mixer_t* m = mixer_of(kMixer);
    ASSERT_NE(m, nullptr);
    // Frame count against the framework's millisecond clock, sampled every
    // 100 ms for 6 s; the slope of the least-squares line is the rate.
    std::vector<double> t, n;
    const uint64_t start = mf_millisecond_clock(ctx);
    while (mf_millisecond_clock(ctx) - start < 6000) {
        t.push_back(double(mf_millisecond_clock(ctx) - start) / 1000.0);
        n.push_back(double(__atomic_load_n(&m->run_count, __ATOMIC_RELAXED)));
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    double mt = 0, mn = 0;
    for (size_t i = 0; i < t.size(); i++) {
        mt += t[i];
        mn += n[i];
    }
    mt /= double(t.size());
    mn /= double(n.size());
    double num = 0, den = 0;
    for (size_t i = 0; i < t.size(); i++) {
        num += (t[i] - mt) * (n[i] - mn);
        den += (t[i] - mt) * (t[i] - mt);
    }
    const double rate = num / den;
    EXPECT_NEAR(rate, 50.0, 0.5);
    // The stalled entry is still joined, so every frame waited for it.
    mixer_entry_t* e = mixer_find_entry(m, 1);
    ASSERT_NE(e, nullptr);
    EXPECT_TRUE(audio_resync_fifo_input_connected(e->fifo));
}

} // namespace
} // namespace mf_audio_mixer_test
