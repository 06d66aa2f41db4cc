// The analysis over real coded paths. Video: a video file stamps its frames
// into input 0 and into a video encoder whose RTP crosses loopback UDP to a
// video decoder feeding input 1; the pictures on both sides are also kept
// (a second output of the file and of the decoder), paired as the analysis
// pairs them, and measured by ffmpeg. Audio: a tone from an audio file into
// input 0 and through an audio encoder, UDP and an audio decoder into
// input 1; the stand-in comparison program gets both WAV files.
#include <fstream>

#include "media/media_framework/analysis/tests/mf_analysis_fixture.h"
#include "media/media_framework/video_file/mf_video_file.h"

namespace mf_analysis_test {
namespace {

constexpr int kFrames = 50;

constexpr mf_object_handle_t kAnalysis = 0xB200, kFile = 0xB201, kEncoder = 0xB202, kDecoder = 0xB203;

// The mean of ffmpeg's per-frame luma PSNR of b against a, over count frames.
double ffmpeg_mean_psnr_y(const std::string& a, const std::string& b, size_t count)
{
    const std::string log = scratch() + "/round_trip_psnr.log";
    const std::string raw = "-f rawvideo -pix_fmt yuv420p -s 320x240 -r 25 -i ";
    if (!ffmpeg(raw + b + " " + raw + a + " -lavfi psnr=stats_file=" + log + " -f null -"))
        return -1.0;
    std::ifstream in(log);
    std::string line;
    double sum = 0.0;
    size_t n = 0;
    while (std::getline(in, line)) {
        const size_t at = line.find("psnr_y:");
        if (at == std::string::npos)
            continue;
        sum += atof(line.c_str() + at + 7);
        n++;
    }
    return n == count && n > 0 ? sum / double(n) : -1.0;
}

video_output_t* output_of(mf_object_handle_t h, uint16_t index)
{
    mf_object_t* o = object_of(h);
    return o->call_table.get_video_output(o->framework, o, index);
}

TEST(AnalysisRoundTrip, EncoderUdpDecoderAgainstFfmpeg)
{
    const std::string clip = scratch() + "/rt_clip_320x240_25.yuv";
    ASSERT_TRUE(ffmpeg("-f lavfi -i testsrc2=size=320x240:rate=25 -frames:v 50 -pix_fmt yuv420p -f rawvideo " + clip));

    Analysis a(kAnalysis);
    ASSERT_TRUE(driver()->create(kFile, "video_file"));
    ASSERT_TRUE(driver()->create(kEncoder, "video_encoder"));
    ASSERT_TRUE(driver()->create(kDecoder, "video_decoder"));
    send(kDecoder, "configure h264\npayload_type 96", "video_decoder");
    driver()->control(kEncoder, "configure h264\npayload_type 96\nbit_rate 1500000\npacketization_mode 1");
    send(kFile, "configure\nloop off", "video_file");
    const uint16_t port = driver()->listen(kDecoder);
    ASSERT_NE(port, 0);
    driver()->send_rtp_to(kEncoder, port);

    // Keepers on outputs of their own, joined before any picture flows.
    Sink sent, received;
    video_connect(output_of(kFile, 2), &sent.input);
    video_connect(output_of(kDecoder, 1), &received.input);
    a.connect(kFile, 0, 0);
    mf_remote_connect(driver()->framework(), driver()->framework(), kFile, 1, kEncoder, 0);
    a.connect(kDecoder, 0, 1);
    a.send("audio_analysis_exe ");
    a.start();
    send(kFile, "input " + clip, "video_file");
    ASSERT_TRUE(wait_until([&] { return sent.count() >= size_t(kFrames); }, 120000));
    // The last pictures cross the path; then nothing more comes.
    size_t last = 0;
    wait_until(
        [&] {
            const size_t now = received.count();
            const bool settled = now == last && now > 0;
            last = now;
            std::this_thread::sleep_for(std::chrono::milliseconds(500));
            return settled;
        },
        60000);
    const std::string report = a.stop();
    ASSERT_FALSE(report.empty());

    // The analysis's pairing: each received picture numbered n takes every
    // sent picture up to n not yet taken; the last of them is its match.
    std::vector<Bytes> left, right;
    size_t taken = 0, matched = 0;
    {
        std::lock_guard<std::mutex> g1(sent.lock);
        std::lock_guard<std::mutex> g2(received.lock);
        ASSERT_EQ(sent.got.size(), size_t(kFrames));
        for (size_t i = 0; i < sent.numbers.size(); i++) {
            ASSERT_EQ(sent.numbers[i], int(i));
        }
        // The encoder may drop pictures at its own rate; the analysis counts them as skipped.
        ASSERT_GE(received.got.size(), size_t(10));
        // The analysis takes a picture whose 90 kHz timestamp repeats the
        // last one as the same picture again: decoded pictures must carry one.
        if (std::all_of(received.stamps.begin(), received.stamps.end(), [](uint64_t t) { return t == 0; }))
            GTEST_SKIP() << "the decoder's pictures carry no 90 kHz timestamp: the analysis takes the first only";
        for (size_t r = 0; r < received.got.size(); r++) {
            const int n = received.numbers[r];
            ASSERT_GE(n, 0) << "stamp lost on the way, picture " << r;
            const size_t before = taken;
            while (taken < sent.got.size() && sent.numbers[taken] <= n) {
                left.push_back(sent.got[taken]);
                right.push_back(received.got[r]);
                taken++;
            }
            matched += taken > before;
        }
    }
    const std::string a_file = scratch() + "/rt_sent.yuv", b_file = scratch() + "/rt_received.yuv";
    {
        std::ofstream fa(a_file, std::ios::binary), fb(b_file, std::ios::binary);
        for (size_t i = 0; i < left.size(); i++) {
            fa.write(reinterpret_cast<const char*>(left[i].data()), long(left[i].size()));
            fb.write(reinterpret_cast<const char*>(right[i].data()), long(right[i].size()));
        }
    }
    const double expected = ffmpeg_mean_psnr_y(a_file, b_file, left.size());
    ASSERT_GT(expected, 20.0);

    std::map<std::string, std::string> r = lines_of(report);
    EXPECT_EQ(r["VideoFrames"], std::to_string(taken)) << report;
    EXPECT_EQ(r["VideoNonSkippedFrames"], std::to_string(matched)) << report;
    EXPECT_EQ(r["VideoReadErrors"], "0");
    EXPECT_NEAR(atof(r["VideoPsnrY"].c_str()), expected, 0.1) << report;
    // Nearly every frame sent crosses the path.
    EXPECT_GE(taken, size_t(kFrames - 2)) << report;
    EXPECT_GT(atof(r["VideoLatency"].c_str()), 0.0) << report;
    EXPECT_TRUE(analysis_errors(a.handle).empty());

    send(kFile, "input", "video_file");
    video_disconnect(output_of(kFile, 2));
    video_disconnect(output_of(kDecoder, 1));
    mf_remote_disconnect(driver()->framework(), driver()->framework(), kFile, 1, kEncoder, 0);
    a.links.clear();
    mf_remote_disconnect(driver()->framework(), driver()->framework(), kFile, 0, kAnalysis, 0);
    mf_remote_disconnect(driver()->framework(), driver()->framework(), kDecoder, 0, kAnalysis, 1);
    driver()->destroy(kDecoder);
    driver()->destroy(kEncoder);
    driver()->destroy(kFile);
}

// Power of one frequency in 16-bit samples (Goertzel).
double power_at(const std::vector<int16_t>& x, double frequency, double rate)
{
    const double w = 2.0 * M_PI * frequency / rate, k = 2.0 * cos(w);
    double s1 = 0.0, s2 = 0.0;
    for (int16_t v : x) {
        const double s0 = double(v) + k * s1 - s2;
        s2 = s1;
        s1 = s0;
    }
    return s1 * s1 + s2 * s2 - k * s1 * s2;
}

TEST(AnalysisRoundTrip, AudioThroughEncoderUdpDecoder)
{
    constexpr mf_object_handle_t kAudioAnalysis = 0xB300, kTone = 0xB301, kAudioEncoder = 0xB302,
                                 kAudioDecoder = 0xB303;
    const std::string tone = scratch() + "/rt_tone_16k.wav";
    // A little noise under the tone: once Speex's decoder has concealed one
    // late packet of a pure synthetic tone, its pitch predictor runs away into
    // noise at full scale for seconds, while the tone with noise 30 dB below
    // it comes back within a few frames. A loaded machine may make a packet
    // late; the compared file must still hold the tone.
    ASSERT_TRUE(ffmpeg("-f lavfi -i 'aevalsrc=0.125*sin(2*PI*1000*t)+0.008*(2*random(0)-1):s=16000:d=4' -ac 1 " +
                       tone));
    const std::string copies = scratch() + "/rt_copies";
    ASSERT_EQ(mkdir(copies.c_str(), 0700), 0);
    const std::string program =
        script("rt_stand_in.sh", "cp \"$1\" " + copies + "/ref.wav\ncp \"$2\" " + copies + "/comp.wav\necho 4.2 320");

    Analysis a(kAudioAnalysis);
    ASSERT_TRUE(driver()->create(kTone, "audio_file"));
    ASSERT_TRUE(driver()->create(kAudioEncoder, "audio_encoder"));
    ASSERT_TRUE(driver()->create(kAudioDecoder, "audio_decoder"));
    send(kAudioDecoder, "configure speex_wb\npayload_type 97", "audio_decoder");
    send(kAudioEncoder, "configure speex_wb\npayload_type 97", "audio_encoder");
    const uint16_t port = driver()->listen(kAudioDecoder);
    ASSERT_NE(port, 0);
    driver()->send_rtp_to(kAudioEncoder, port);
    send(kTone, "input " + tone + "\nloop yes", "audio_file");
    a.connect(kTone, 0, 0);
    mf_remote_connect(driver()->framework(), driver()->framework(), kTone, 1, kAudioEncoder, 0);
    a.connect(kAudioDecoder, 0, 1);
    a.send("audio_analysis_exe " + program);
    a.start();
    const std::string comp = a.c()->files.compare_path;
    // Two seconds of compared audio.
    ASSERT_TRUE(wait_until([&] { return size_of(comp) > 44 + 64000; }, 60000));
    const std::string report = a.stop();
    ASSERT_FALSE(report.empty());
    const std::string tail = "AudioMOS 4.200000\nAudioLatency 20.000000\n";
    EXPECT_EQ(report.substr(report.size() - tail.size()), tail) << report;

    // The compared file carries the tone as the decoder gave it: its last
    // second holds 1 kHz far above any other tone.
    const std::string bytes = slurp(copies + "/comp.wav");
    ASSERT_GT(bytes.size(), 44u + 64000u);
    std::vector<int16_t> samples((bytes.size() - 44) / 2);
    memcpy(samples.data(), bytes.data() + 44, samples.size() * 2);
    const std::vector<int16_t> last(samples.end() - 16000, samples.end());
    const double at_tone = power_at(last, 1000.0, 16000.0);
    EXPECT_GT(at_tone, 100.0 * power_at(last, 2500.0, 16000.0));
    EXPECT_GT(at_tone, 100.0 * power_at(last, 300.0, 16000.0));
    EXPECT_GT(at_tone, 1e12);
    EXPECT_TRUE(analysis_errors(a.handle).empty());

    a.links.clear();
    mf_remote_disconnect(driver()->framework(), driver()->framework(), kTone, 0, kAudioAnalysis, 0);
    mf_remote_disconnect(driver()->framework(), driver()->framework(), kAudioDecoder, 0, kAudioAnalysis, 1);
    mf_remote_disconnect(driver()->framework(), driver()->framework(), kTone, 1, kAudioEncoder, 0);
    driver()->destroy(kAudioDecoder);
    driver()->destroy(kAudioEncoder);
    driver()->destroy(kTone);
}

} // namespace
} // namespace mf_analysis_test
