// The recorder's compositor settings over a whole x264 stream: pictures of a
// 640x480 baseline stream (decoded by ffmpeg here, where the recorder has its
// decoder object) arrive with jitter, every periodic pass composes one
// 1280x720 picture, and the pictures go through a lossless x264 encode as
// the recorder's child writes them. One picture per 3000 ticks, each input
// shown once in order, letterboxed as ffmpeg's scale and pad, bars exact.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <random>

#include "media/video/surface_draw/surface_draw.h"
#include "media/video/video_compose/tests/compose_harness.h"

namespace {

TEST(ComposeRecorder, StreamThroughLosslessEncode)
{
    TempDir t;
    const int frames = 60;
    ASSERT_TRUE(run_ffmpeg("-f lavfi -i testsrc2=size=640x480:rate=30 -frames:v " + std::to_string(frames) +
                           " -pix_fmt yuv420p -f rawvideo " + t.path("src.yuv")));
    ASSERT_EQ(system(("x264 --quiet --profile baseline --keyint 30 --input-res 640x480 --fps 30 -o " +
                      t.path("s.264") + " " + t.path("src.yuv") + " 2>/dev/null")
                         .c_str()),
              0);
    ASSERT_TRUE(run_ffmpeg("-i " + t.path("s.264") + " -f rawvideo -pix_fmt yuv420p " + t.path("dec.yuv")));
    ASSERT_TRUE(run_ffmpeg("-i " + t.path("s.264") +
                           " -vf scale=960:720,pad=1280:720:160:0:black -f rawvideo -pix_fmt yuv420p " +
                           t.path("ref.yuv")));
    const Bytes dec = read_file(t.path("dec.yuv")), ref_all = read_file(t.path("ref.yuv"));
    const size_t in_size = 640 * 480 * 3 / 2, out_size = 1280 * 720 * 3 / 2;
    ASSERT_EQ(dec.size(), in_size * frames);
    ASSERT_EQ(ref_all.size(), out_size * frames);

    TraceLog log;
    ComposeHarness h;
    video_compose_set_trace(h.c, log.stuff);
    h.recorder_settings(1280, 720);
    h.pane(0, 1, 1, 0, 0, 1, 1, 100);
    compose_set_pane_set_significance(h.c, 0, true, false);
    std::mt19937 rng(3);
    std::uniform_int_distribution<int> jitter(0, 1500);
    std::vector<int> arrival(frames);
    for (int i = 0; i < frames; i++)
        arrival[i] = i * 3000 + jitter(rng);
    const int passes = frames + 4;
    int next = 0;
    for (int tick = 0; tick < passes * 3000; tick += 250) {
        while (next < frames && arrival[next] <= tick) {
            videosurface_t* s = picture(frame_of(dec, in_size, size_t(next)), 640, 480, 90000 + uint64_t(next) * 3000,
                                        0x1234);
            h.feed(0, s);
            videosurface_destroy(s);
            next++;
        }
        if (tick % 3000 == 0) {
            h.t += 3000;
            ASSERT_TRUE(video_compose_run(h.c, 0, true, nullptr, h.t));
        }
        h.env.advance(250);
    }
    ASSERT_EQ(h.consumer.pictures.size(), size_t(passes));
    Bytes out;
    for (size_t i = 1; i < h.consumer.pictures.size(); i++)
        ASSERT_EQ(h.consumer.pictures[i]->metadata.timestamp - h.consumer.pictures[i - 1]->metadata.timestamp, 3000u);
    for (videosurface_t* s : h.consumer.pictures) {
        const Bytes b = store_planes(s);
        out.insert(out.end(), b.begin(), b.end());
    }
    write_file(t.path("out.yuv"), out);
    ASSERT_TRUE(run_ffmpeg("-f rawvideo -pix_fmt yuv420p -s 1280x720 -r 30 -i " + t.path("out.yuv") +
                           " -c:v libx264 -qp 0 " + t.path("out.mp4")));
    const std::string counted = command_output("ffprobe -v error -count_frames -select_streams v:0 -show_entries "
                                           "stream=nb_read_frames,width,height -of csv=p=0 " +
                                           t.path("out.mp4"));
    EXPECT_EQ(counted, "1280,720," + std::to_string(passes) + "\n");
    ASSERT_TRUE(run_ffmpeg("-i " + t.path("out.mp4") + " -f rawvideo -pix_fmt yuv420p " + t.path("back.yuv")));
    const Bytes back = read_file(t.path("back.yuv"));
    ASSERT_EQ(back.size(), out.size());
    EXPECT_TRUE(back == out);   // lossless

    // Which input each output shows: the reference frame it is closest to.
    uint8_t cy = uint8_t(videosurface_get_colour(VIDEOSURFACE_PIXEL_FORMAT_YUV420, 1));
    int previous = -1, repeats = 0, skips = 0;
    for (int k = 0; k < passes; k++) {
        const Bytes got = frame_of(back, out_size, size_t(k));
        for (int r = 0; r < 720; r += 37)
            for (int x : {0, 80, 159, 1120, 1279})
                ASSERT_EQ(got[size_t(r) * 1280 + size_t(x)], cy) << "bar at " << x << "," << r << " frame " << k;
        // Passes before the first picture arrived compose the background alone.
        bool blank = true;
        for (int r = 0; r < 720 && blank; r += 16)
            for (int x = 160; x < 1120 && blank; x += 16)
                blank = got[size_t(r) * 1280 + size_t(x)] == cy;
        if (blank) {
            EXPECT_EQ(previous, -1) << "blank frame " << k << " after pictures";
            EXPECT_LT(k, 2);
            continue;
        }
        int best = -1;
        double best_psnr = 0;
        for (int j = std::max(0, previous); j < std::min(frames, previous + 4); j++) {
            // ffmpeg pads with its own black; the bars were checked exactly above.
            const double p = psnr_in_columns(got.data(), ref_all.data() + size_t(j) * out_size, 1280, 720, 160, 1120);
            if (p > best_psnr) {
                best_psnr = p;
                best = j;
            }
        }
        ASSERT_GE(best_psnr, 35.0) << "frame " << k;
        if (best == previous)
            repeats++;
        else if (previous >= 0 && best != previous + 1)
            skips += best - previous - 1;
        previous = best;
    }
    // Inputs are shown in order, once each, except where the FIFO's jitter
    // buffer shortens the playout delay by a 15 ms step (one input skipped)
    // or lengthens it; the start-up delay and the end repeat a few.
    int reduces = 0, increases = 0;
    for (const std::string& l : log.lines) {
        reduces += l.find("JB reduce") != std::string::npos;
        increases += l.find("JB increase") != std::string::npos;
    }
    EXPECT_LE(skips, reduces);
    EXPECT_LE(repeats, increases + 7);
    EXPECT_GE(previous, frames - 3);
}

} // namespace
