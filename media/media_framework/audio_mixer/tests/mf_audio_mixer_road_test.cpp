// The mixer in a running framework, built through the driver's control
// texts: ffmpeg's Speex tones of 700 and 1100 Hz into two audio decoders,
// their outputs on mixer entries 0 and 1, the entries' outputs recorded by
// audio file objects (or encoded by audio encoder objects as Speex RTP for
// GStreamer). Each output carries the other entry's tone alone; the
// loudest-speaker report follows the louder input; the mixer keeps 50 frames
// a second on its own clock while one input has stopped.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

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

// Decoders A and B on mixer entries 0 and 1, listening for Speex RTP.
void join_decoders(objects& o, mf_object_handle_t a, mf_object_handle_t b, mf_object_handle_t mixer, uint16_t* ports)
{
    ASSERT_TRUE(o.create(a, "audio_decoder"));
    ASSERT_TRUE(o.create(b, "audio_decoder"));
    send(a, "configure speex_wb\npayload_type 97", "audio_decoder");
    send(b, "configure speex_wb\npayload_type 97", "audio_decoder");
    o.join(a, 0, mixer, 0);
    o.join(b, 0, mixer, 1);
    ASSERT_TRUE(wait_until([&] { return inputs_joined(mixer, 2); }));
    ports[0] = driver()->listen(a);
    ports[1] = driver()->listen(b);
    ASSERT_NE(ports[0], 0);
    ASSERT_NE(ports[1], 0);
}

// ffmpeg's Speex tones of 700 Hz to ports[0] and 1100 Hz to ports[1], in real time.
void play_tones(const uint16_t* ports, int seconds)
{
    auto speex = [&](int hz, uint16_t port) {
        return spawn_shell("exec ffmpeg -nostdin -loglevel error -re -f lavfi -i sine=frequency=" + std::to_string(hz) +
                           ":sample_rate=16000 -t " + std::to_string(seconds) +
                           " -c:a libspeex -payload_type 97 -f rtp rtp://127.0.0.1:" + std::to_string(port) +
                           " >/dev/null 2>&1");
    };
    const pid_t a = speex(700, ports[0]);
    const pid_t b = speex(1100, ports[1]);
    EXPECT_EQ(wait_child(a), 0);
    EXPECT_EQ(wait_child(b), 0);
}

// Output 0 carries entry 1's 1100 Hz with 700 Hz at least 40 dB down, output 1 the reverse.
void expect_mix_minus(const std::string& out0, const std::string& out1)
{
    struct expectation
    {
        const std::string* path;
        double heard;
        double other;
    };
    for (const expectation& e : {expectation{&out0, 1100, 700}, expectation{&out1, 700, 1100}}) {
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

TEST(AudioMixerRoad, SpeexTonesMixedMinusEachOutputsOwn)
{
    if (!run("command -v ffmpeg >/dev/null"))
        GTEST_SKIP() << "ffmpeg missing";
    constexpr mf_object_handle_t kDecoderA = 0x62000, kDecoderB = 0x62001, kMixer = 0x62002, kOut0 = 0x62003,
                                 kOut1 = 0x62004;
    const std::string wav0 = scratch() + "/road_out0.wav", wav1 = scratch() + "/road_out1.wav";
    {
        objects o;
        ASSERT_TRUE(o.create(kMixer, "audio_mixer"));
        ASSERT_TRUE(o.create(kOut0, "audio_file"));
        ASSERT_TRUE(o.create(kOut1, "audio_file"));
        send(kOut0, "output " + wav0, "audio_file");
        send(kOut1, "output " + wav1, "audio_file");
        o.join(kMixer, 0, kOut0, 0);
        o.join(kMixer, 1, kOut1, 0);
        uint16_t ports[2] = {0, 0};
        ASSERT_NO_FATAL_FAILURE(join_decoders(o, kDecoderA, kDecoderB, kMixer, ports));
        play_tones(ports, 7);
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
    expect_mix_minus(wav0, wav1);
}

// A free loopback UDP port, bound by the returned process once it listens.
uint16_t free_udp_port()
{
    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t n = sizeof(a);
    uint16_t port = 0;
    if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0 &&
        getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n) == 0)
        port = ntohs(a.sin_port);
    close(fd);
    return port;
}

bool udp_port_taken(uint16_t port)
{
    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    const bool taken = bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0;
    close(fd);
    return taken;
}

// GStreamer's Speex depayloader and decoder writing a WAV file from a loopback port.
pid_t gst_speex_to_wav(uint16_t port, const std::string& wav)
{
    return spawn_shell("exec gst-launch-1.0 -q -e udpsrc address=127.0.0.1 port=" + std::to_string(port) +
                       " caps=\"application/x-rtp,media=audio,clock-rate=16000,encoding-name=SPEEX,payload=97\" ! "
                       "rtpjitterbuffer ! rtpspeexdepay ! speexdec ! audioconvert ! audio/x-raw,format=S16LE ! "
                       "wavenc ! filesink location=" + wav + " >/dev/null 2>&1");
}

// The same mix through two audio encoder objects as Speex RTP to GStreamer.
TEST(AudioMixerRoad, SpeexTonesThroughEncodersToGStreamer)
{
    if (!run("command -v ffmpeg >/dev/null && command -v gst-launch-1.0 >/dev/null"))
        GTEST_SKIP() << "ffmpeg or gst-launch-1.0 missing";
    constexpr mf_object_handle_t kDecoderA = 0x62300, kDecoderB = 0x62301, kMixer = 0x62302, kEnc0 = 0x62303,
                                 kEnc1 = 0x62304;
    const std::string wav0 = scratch() + "/gst_out0.wav", wav1 = scratch() + "/gst_out1.wav";
    const uint16_t gst_ports[2] = {free_udp_port(), free_udp_port()};
    ASSERT_NE(gst_ports[0], 0);
    ASSERT_NE(gst_ports[1], 0);
    const pid_t gst0 = gst_speex_to_wav(gst_ports[0], wav0);
    const pid_t gst1 = gst_speex_to_wav(gst_ports[1], wav1);
    ASSERT_GT(gst0, 0);
    ASSERT_GT(gst1, 0);
    ASSERT_TRUE(wait_until([&] { return udp_port_taken(gst_ports[0]) && udp_port_taken(gst_ports[1]); }));
    {
        objects o;
        ASSERT_TRUE(o.create(kMixer, "audio_mixer"));
        ASSERT_TRUE(o.create(kEnc0, "audio_encoder"));
        ASSERT_TRUE(o.create(kEnc1, "audio_encoder"));
        send(kEnc0, "configure speex_wb\npayload_type 97", "audio_encoder");
        send(kEnc1, "configure speex_wb\npayload_type 97", "audio_encoder");
        driver()->send_rtp_to(kEnc0, gst_ports[0]);
        driver()->send_rtp_to(kEnc1, gst_ports[1]);
        o.join(kMixer, 0, kEnc0, 0);
        o.join(kMixer, 1, kEnc1, 0);
        uint16_t ports[2] = {0, 0};
        ASSERT_NO_FATAL_FAILURE(join_decoders(o, kDecoderA, kDecoderB, kMixer, ports));
        play_tones(ports, 7);
        std::this_thread::sleep_for(std::chrono::milliseconds(300));  // the last packets on their way
    }
    kill(gst0, SIGINT);  // end of stream: wavenc completes its header
    kill(gst1, SIGINT);
    EXPECT_EQ(wait_child(gst0), 0);
    EXPECT_EQ(wait_child(gst1), 0);
    expect_mix_minus(wav0, wav1);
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
    // Whether a run was seen waiting for the stopped input shows that the
    // quarter-period wait was taken.
    auto* c = static_cast<mf_audio_mixer_context_t*>(mf_lookup_object(driver()->framework(), kMixer)->state);
    std::vector<double> t, n;
    int32_t longest_wait = 0;
    const uint64_t start = mf_millisecond_clock(ctx);
    while (mf_millisecond_clock(ctx) - start < 6000) {
        t.push_back(double(mf_millisecond_clock(ctx) - start) / 1000.0);
        n.push_back(double(__atomic_load_n(&m->run_count, __ATOMIC_RELAXED)));
        for (int i = 0; i < 50; i++) {
            longest_wait = std::max(longest_wait, __atomic_load_n(&c->ticks_without_mix, __ATOMIC_RELAXED));
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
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
    EXPECT_GE(longest_wait, 180);
    // The stalled entry is still joined, so every frame waited for it.
    mixer_entry_t* e = mixer_find_entry(m, 1);
    ASSERT_NE(e, nullptr);
    EXPECT_TRUE(audio_resync_fifo_input_connected(e->fifo));
}

} // namespace
} // namespace mf_audio_mixer_test
