// The sync pipe feeding a real ffmpeg started as the recorder starts it:
// 300 numbered pictures and a 1 kHz tone go in, and the file that comes out
// has every picture in order, audio as long as the video, and a 4:3 picture
// pillar-boxed at 1280x720.
#include <gtest/gtest.h>

#include <spawn.h>
#include <sys/wait.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "media/audio/audioframe/audioframe.h"
#include "media/audio/include/audio_connection.h"
#include "media/media_framework/sync_pipe/tests/sync_pipe_fixture.h"

extern char** environ;

using namespace sync_pipe_test;

namespace {

constexpr int kPictures = 300;
constexpr int kBits = 10;
constexpr int kSrcW = 640, kSrcH = 480;  // 4:3, scaled into 1280x720
constexpr int kOutW = 1280, kOutH = 720;

// The picture's number as ten vertical stripes, most significant first.
videosurface* numbered_picture(int n, uint64_t time)
{
    videosurface* s = picture(kSrcW, kSrcH, 16, 128, time, 0x5151);
    const int stripe = kSrcW / kBits;
    for (int b = 0; b < kBits; b++) {
        const uint8_t value = (n >> (kBits - 1 - b)) & 1 ? 235 : 16;
        for (int r = 0; r < kSrcH; r++)
            memset(s->y + r * s->stride_y + b * stripe, value, size_t(stripe));
    }
    return s;
}

std::string run_capture(const std::string& command)
{
    std::string out;
    FILE* f = popen(command.c_str(), "r");
    if (f == nullptr)
        return out;
    char buf[65536];
    size_t n;
    while ((n = fread(buf, 1, sizeof(buf), f)) > 0)
        out.append(buf, n);
    pclose(f);
    return out;
}

// The numeric value following "key": in the JSON stream entry of one codec type.
double stream_field(const std::string& json, const std::string& type, const std::string& key)
{
    const size_t at = json.find("\"codec_type\": \"" + type + "\"");
    if (at == std::string::npos)
        return -1;
    const size_t start = json.rfind('{', at);
    const size_t end = json.find('}', at);
    const std::string entry = json.substr(start, end - start);
    const size_t k = entry.find("\"" + key + "\": ");
    if (k == std::string::npos)
        return -1;
    size_t v = k + key.size() + 4;
    if (entry[v] == '"')
        v++;
    return atof(entry.c_str() + v);
}

struct temp_dir
{
    temp_dir()
    {
        char t[] = "/tmp/sync_pipe_ffmpegXXXXXX";
        path = mkdtemp(t);
    }
    ~temp_dir() { (void)system(("rm -rf " + path).c_str()); }
    std::string path;
};

TEST(SyncPipeFfmpeg, RecordsEveryPictureInOrderWithAudioAsLongAsTheVideo)
{
    temp_dir dir;
    const std::string out = dir.path + "/out.mp4";
    pipe_pair audio_pipe, video_pipe;

    // The child reads audio on descriptor 3 and video on 4.
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, audio_pipe.read_fd, 3);
    posix_spawn_file_actions_adddup2(&actions, video_pipe.read_fd, 4);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    const std::string log = dir.path + "/ffmpeg.log";
    posix_spawn_file_actions_addopen(&actions, 2, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    std::vector<std::string> args = {"ffmpeg", "-nostdin", "-f", "s16le", "-ar", "48000", "-ac", "1", "-i",
                                     "pipe:3", "-f", "rawvideo", "-pix_fmt", "yuv420p", "-s", "1280x720", "-r",
                                     "30", "-i", "pipe:4", "-c:v", "libx264", "-preset", "ultrafast", "-c:a",
                                     "aac", "-y", out};
    std::vector<char*> argv;
    for (std::string& a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t child = 0;
    ASSERT_EQ(posix_spawnp(&child, "ffmpeg", &actions, nullptr, argv.data(), environ), 0);
    posix_spawn_file_actions_destroy(&actions);
    close(audio_pipe.read_fd);
    close(video_pipe.read_fd);
    audio_pipe.read_fd = video_pipe.read_fd = -1;

    {
        object sp(0x900);
        sp.control("pipe_fd\naudio " + std::to_string(audio_pipe.write_fd) + "\nvideo " +
                   std::to_string(video_pipe.write_fd) + "\ntake_ownership yes");
        audio_pipe.handed_over = video_pipe.handed_over = true;
        sp.control("control\nenabled yes\nwidth 1280\nheight 720\naudio_only no");

        audio_output_t tone_out;
        audio_output_init(&tone_out);
        audio_connect(&tone_out, mf_sync_pipe_get_audio_input(sp.ctx, sp.o, 0));
        audioframe_context_t* afc = mf_get_audioframe_context(sp.ctx);
        int16_t samples[MF_SYNC_PIPE_STEP_SAMPLES];
        uint64_t fed = 0;  // samples given to the audio input
        auto feed_audio = [&](uint64_t until) {
            while (fed < until) {
                for (uint32_t i = 0; i < MF_SYNC_PIPE_STEP_SAMPLES; i++)
                    samples[i] = int16_t(8000.0 * sin(2.0 * M_PI * 1000.0 * double(fed + i) / 48000.0));
                audioframe_t* f = audioframe_create_from_s16(afc, samples, MF_SYNC_PIPE_STEP_SAMPLES, 1, nullptr);
                ASSERT_NE(f, nullptr);
                f->metadata.sample_rate = 48000;
                audio_output_add_frame_locked(&tone_out, f);
                audioframe_destroy(f);
                fed += MF_SYNC_PIPE_STEP_SAMPLES;
            }
        };

        for (int n = 0; n < kPictures; n++) {
            // Keep the ring from overflowing while ffmpeg reads.
            ASSERT_TRUE(wait_until([&] { return __atomic_load_n(&sp.state->video_count, __ATOMIC_ACQUIRE) < 32; }));
            videosurface* s = numbered_picture(n, 90000 + uint64_t(n) * 3000);
            ASSERT_EQ(sp.add(s), 1) << n;
            videosurface_destroy(s);
            // Audio kept 60 ms ahead of the pictures, as a live call delivers it.
            feed_audio((uint64_t(n) * 3000 / 90 + 60) * 48);
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        // Let the audio steps catch up with the last picture before the end.
        ASSERT_TRUE(wait_until([&] { return sp.state->audio_time > uint64_t(kPictures - 1) * 3000; }));
        ASSERT_TRUE(wait_until([&] { return sp.state->surfaces_sent == uint32_t(kPictures); }));
        ASSERT_TRUE(wait_until([&] { return __atomic_load_n(&sp.state->audio_count, __ATOMIC_ACQUIRE) == 0; }));
        EXPECT_EQ(sp.state->surfaces_dropped, 0u);
        EXPECT_EQ(sp.state->pipe_write_error, 0);
        audio_disconnect(&tone_out);
        audio_output_destroy(&tone_out);
    }
    // The final release closed both pipes: ffmpeg sees the end and finishes the file.
    int status = -1;
    ASSERT_TRUE(wait_until([&] { return waitpid(child, &status, WNOHANG) == child; }, 120000));
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << run_capture("tail -20 " + log);

    const std::string probe =
        run_capture("ffprobe -v error -show_entries stream=codec_type,nb_frames,duration -of json " + out);
    EXPECT_EQ(stream_field(probe, "video", "nb_frames"), double(kPictures)) << probe;
    const double video_duration = stream_field(probe, "video", "duration");
    const double audio_duration = stream_field(probe, "audio", "duration");
    EXPECT_NEAR(video_duration, 10.0, 0.001) << probe;
    EXPECT_NEAR(audio_duration, video_duration, 0.05) << probe;

    // Decoded back: the numbers in order, inside black pillars.
    const std::string luma = run_capture("ffmpeg -v error -i " + out + " -f rawvideo -pix_fmt gray -");
    const size_t frame_bytes = size_t(kOutW) * kOutH;
    ASSERT_EQ(luma.size(), frame_bytes * kPictures);
    const int scaled_stripe = kOutH * kSrcW / kSrcH / kBits;  // 96
    const int left = (kOutW - kOutH * kSrcW / kSrcH) / 2;     // 160
    for (int n = 0; n < kPictures; n++) {
        const uint8_t* f = reinterpret_cast<const uint8_t*>(luma.data()) + frame_bytes * size_t(n);
        int value = 0;
        for (int b = 0; b < kBits; b++)
            value = value * 2 + (f[size_t(kOutH / 2) * kOutW + size_t(left + b * scaled_stripe + scaled_stripe / 2)] > 128);
        ASSERT_EQ(value, n) << "frame " << n;
        for (int x : {8, left - 8, kOutW - left + 8, kOutW - 8})
            ASSERT_LT(f[size_t(kOutH / 2) * kOutW + size_t(x)], 40) << "frame " << n << " column " << x;
    }

    // The tone came through: about 2000 zero crossings in a second from the middle.
    const std::string pcm = run_capture("ffmpeg -v error -i " + out + " -f s16le -ac 1 -ar 48000 -");
    ASSERT_GE(pcm.size(), size_t(48000 * 2 * 5));
    const int16_t* s = reinterpret_cast<const int16_t*>(pcm.data()) + 48000 * 4;
    int crossings = 0;
    for (int i = 1; i < 48000; i++)
        crossings += (s[i - 1] < 0) != (s[i] < 0);
    EXPECT_NEAR(crossings, 2000, 100);
}

} // namespace
