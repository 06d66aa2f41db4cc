// The analysis over stamped pictures: the matching rules on small fixtures,
// and a real coded path with dropped frames through ffmpeg.
#include "media/video/video_analysis/video_analysis.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "media/media_common/media_clock/media_clock.h"
#include "media/media_common/media_environment/media_environment.h"
#include "media/video/surface_draw/surface_draw.h"
#include "media/video/videosurface/tests/surface_test_util.h"

namespace {

media_clock_t* test_clock()
{
    // One clock is created on first use and shared by every test for the life of the process.
    static media_clock_t* clock = media_clock_create(zq_media_get_default_block_allocator(), 1000, -1);
    return clock;
}

videosurface_t* stamped(int number, uint8_t grey = 100)
{
    videosurface_t* s = videosurface_create(VIDEOSURFACE_PIXEL_FORMAT_YUV420, 192, 96, 0);
    // The clear colour gives Y = grey and U = V = 0x80.
    videosurface_clear(s, 0xFF808000u | grey);
    videosurface_write_number(s, number);
    // The timestamp and creation time both come from the number, 3000 ticks apart per frame, so
    // tests can rebuild them from a read stamp.
    s->metadata.timestamp = uint64_t(number) * 3000 + 1;
    videosurface_set_source_creation_time(s, uint64_t(number) * 3000);
    return s;
}

// Offers a picture and drops the caller's reference.
int offer(video_analysis_t* va, int index, videosurface_t* s)
{
    const int r = video_analysis_add_surface(va, index, s);
    videosurface_destroy(s);
    return r;
}

TEST(VideoAnalysis, MatchConsumesOlderReferences)
{
    video_analysis_t* va = video_analysis_create(test_clock(), 100);
    for (int n : {1, 2, 3})
        EXPECT_EQ(offer(va, 0, stamped(n)), 128 - n);
    // Number 0 is older than every reference: nothing is consumed.
    EXPECT_EQ(offer(va, 1, stamped(0)), 128);
    EXPECT_EQ(va->fifo[0].count, 3);
    videosurface_t* out = stamped(2, 90);
    // 900 ticks is 10 ms, the latency the results report below.
    out->metadata.source_creation_time += 900;  // 10 ms later
    out->metadata.flags |= VIDEOSURFACE_METADATA_INTRA | VIDEOSURFACE_METADATA_SP_2;
    videosurface_set_encoded_bits(out, 4000);
    offer(va, 1, out);
    // Matching number 2 consumes references 1 and 2 and leaves 3. Reference 1 counts as one skip
    // before the match, so skip_count[1] is 1.
    EXPECT_EQ(va->fifo[0].count, 1);
    EXPECT_EQ(videosurface_get_frame_number(va->fifo[0].surfaces[0]), 3);
    EXPECT_EQ(va->num_all, 2);
    EXPECT_EQ(va->num_matched, 1);
    EXPECT_EQ(va->skip_count[1], 1u);
    video_analysis_results_t r;
    video_analysis_end_analysis(va, &r);
    EXPECT_EQ(r.all, 2);
    EXPECT_EQ(r.matched, 1);
    EXPECT_EQ(r.skipped, 1);
    EXPECT_EQ(r.intra, 1);
    EXPECT_EQ(r.sp, 1);
    EXPECT_EQ(r.discardable, 0);
    // Latency is 6900 - 6000 = 900 ticks, 10 ms, measured against reference 2, the matched one.
    EXPECT_FLOAT_EQ(r.data[7].mean, 10.0f);  // latency against reference 2, not 1, in ms
    EXPECT_FLOAT_EQ(r.data[6].sum, 4000.0f);
    EXPECT_FLOAT_EQ(r.skip_percentage[1], 100.0f);
    EXPECT_LT(r.data[3].mean, 1000.0f);
    video_analysis_destroy(va);
}

TEST(VideoAnalysis, OverflowRepeatsAndUnreadableNumbers)
{
    video_analysis_t* va = video_analysis_create(test_clock(), 4);
    videosurface_t* same = stamped(5);
    EXPECT_EQ(video_analysis_add_surface(va, 0, same), 127);
    // Offering the same pointer again is not queued again and still returns 127.
    EXPECT_EQ(video_analysis_add_surface(va, 0, same), 127);  // the same picture again
    videosurface_destroy(same);
    for (int n = 6; n < 133; n++)
        offer(va, 0, stamped(n));
    // 127 more numbers, 6..132, fill the fifo to 128.
    EXPECT_EQ(va->fifo[0].count, 128);
    testing::internal::CaptureStdout();
    // When full, the offer returns 0 and prints the index and number.
    EXPECT_EQ(offer(va, 0, stamped(200)), 0);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "video_analysis: fifo overflow, index 0 id 200\n");
    // A null surface returns 0.
    EXPECT_EQ(video_analysis_add_surface(va, 0, nullptr), 0);

    videosurface_t* blank = videosurface_create(VIDEOSURFACE_PIXEL_FORMAT_YUV420, 192, 96, 0);
    videosurface_clear(blank);
    blank->metadata.timestamp = 77;
    // An all-black picture reads as 0 in both copies; damage one copy instead.
    videosurface_write_number(blank, 1);
    memset(blank->y + 16 * blank->stride_y + 16, 240, 8);
    blank->y[16 * blank->stride_y + 16] = 0;
    for (int r = 0; r < 8; r++)
        memset(blank->y + (96 - 32 + r) * blank->stride_y + 192 - 96, 16, 8);
    testing::internal::CaptureStdout();
    // An unreadable number is counted as an error, and nothing is consumed.
    EXPECT_EQ(offer(va, 1, blank), 128);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "video_analysis: surface frame number read error index 1\n");
    video_analysis_results_t r;
    video_analysis_end_analysis(va, &r);
    EXPECT_EQ(r.frame_number_errors, 1);
    // No match yet: shares and rates are 0, not a division by zero.
    for (float p : r.skip_percentage)
        EXPECT_EQ(p, 0.0f);
    char text[4096];
    const uint32_t n = video_analysis_results_to_string(text, sizeof text, &r);
    // The returned length matches the text written.
    EXPECT_EQ(n, strlen(text));
    EXPECT_NE(std::string(text).find("   FrameNum errors 1\n"), std::string::npos) << text;
    EXPECT_NE(std::string(text).find("              Skip 0 0.000000%\n"), std::string::npos) << text;
    EXPECT_NE(std::string(text).find("            PSNR_Y   0.000->  0.000 M   0.000 SD"), std::string::npos) << text;
    video_analysis_destroy(va);
}

TEST(VideoAnalysis, CapacityBoundsDataPointsNotCounts)
{
    video_analysis_t* va = video_analysis_create(test_clock(), 2);
    // Capacity 2 limits what num_all and num_matched record, but skip_count and discardable go on
    // counting all 3.
    for (int n = 1; n <= 3; n++) {
        offer(va, 0, stamped(n));
        videosurface_t* out = stamped(n);
        out->metadata.flags |= VIDEOSURFACE_METADATA_DISCARDABLE;
        offer(va, 1, out);
    }
    EXPECT_EQ(va->num_all, 2);
    EXPECT_EQ(va->num_matched, 2);
    EXPECT_EQ(va->skip_count[0], 3u);
    EXPECT_EQ(va->discardable, 3u);
    // A reset clears the counters.
    video_analysis_reset_analysis(va);
    EXPECT_EQ(va->num_all, 0);
    EXPECT_EQ(va->skip_count[0], 0u);
    video_analysis_destroy(va);
}

TEST(VideoAnalysisDeathTest, BadIndex)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    video_analysis_t* va = video_analysis_create(test_clock(), 2);
    // Index 2 is out of range, while 0 and 1 are accepted.
    EXPECT_DEATH(video_analysis_add_surface(va, 2, nullptr), "\\(index>=0\\)&&\\(index<NUM_FIFO\\)");
    EXPECT_DEATH(video_analysis_add_surface(nullptr, 0, nullptr), "va!=0");
    video_analysis_destroy(va);
}

// 300 stamped frames coded by x264; every seventh dropped on the way.
TEST(VideoAnalysis, CodedPathWithDroppedFrames)
{
    TempDir t;
    const int w = 640, h = 360, frames = 300;
    const size_t frame_bytes = size_t(w * h * 3 / 2);
    // ffmpeg writes 300 raw yuv420p test-pattern frames.
    ASSERT_TRUE(run_ffmpeg("-f lavfi -i testsrc2=size=640x360:rate=30 -frames:v 300 -pix_fmt yuv420p -f rawvideo " +
                           t.path("src.yuv")));
    Bytes raw = read_file(t.path("src.yuv"));
    ASSERT_EQ(raw.size(), frame_bytes * frames);
    std::vector<videosurface_t*> refs;
    for (int i = 0; i < frames; i++) {
        videosurface_t* s = videosurface_create(VIDEOSURFACE_PIXEL_FORMAT_YUV420, w, h, 0);
        load_planes(s, Bytes(raw.begin() + i * frame_bytes, raw.begin() + (i + 1) * frame_bytes));
        videosurface_write_number(s, i);
        s->metadata.timestamp = uint64_t(i) * 3000 + 1;
        videosurface_set_source_creation_time(s, uint64_t(i) * 3000);
        const Bytes stamped_raw = store_planes(s);
        // The stamped planes are written back over the raw frame, so the coded file carries the
        // numbers; refs keep the same pictures for analysis.
        memcpy(raw.data() + i * frame_bytes, stamped_raw.data(), frame_bytes);
        refs.push_back(s);
    }
    write_file(t.path("stamped.yuv"), raw);

    struct Run
    {
        int crf;
        bool drop;
    };
    for (const Run& run : {Run{28, true}, Run{35, false}}) {
        const std::string coded = t.path("c" + std::to_string(run.crf) + ".mp4");
        const std::string decoded = t.path("d" + std::to_string(run.crf) + ".yuv");
        // select drops each frame with n mod 7 == 6, which is 6, 13, … 293, 42 of 300. passthrough
        // keeps timing so gaps are not refilled.
        const std::string select = run.drop ? " -vf \"select='not(eq(mod(n\\,7)\\,6))'\" -fps_mode passthrough" : "";
        ASSERT_TRUE(run_ffmpeg("-f rawvideo -pix_fmt yuv420p -s 640x360 -r 30 -i " + t.path("stamped.yuv") + select +
                               " -c:v libx264 -crf " + std::to_string(run.crf) + " " + coded));
        ASSERT_TRUE(run_ffmpeg("-i " + coded + " -fps_mode passthrough -pix_fmt yuv420p -f rawvideo " + decoded));
        const Bytes dec = read_file(decoded);
        const int out_frames = int(dec.size() / frame_bytes);
        ASSERT_EQ(out_frames, run.drop ? frames - 42 : frames);

        video_analysis_t* va = video_analysis_create(test_clock(), frames);
        int next_ref = 0;
        for (int i = 0; i < out_frames; i++) {
            videosurface_t* s = videosurface_create(VIDEOSURFACE_PIXEL_FORMAT_YUV420, w, h, 0);
            load_planes(s, Bytes(dec.begin() + i * frame_bytes, dec.begin() + (i + 1) * frame_bytes));
            const int n = videosurface_read_number(s);
            // Six of every seven frames survive, so output i carries i + i/6: output 6 is frame 7,
            // and the last, 257, is 299.
            const int expect = run.drop ? i + i / 6 : i;
            ASSERT_EQ(n, expect) << "crf " << run.crf << " frame " << i;
            // The references enter the path ahead of what comes out of it.
            for (; next_ref <= n; next_ref++)
                video_analysis_add_surface(va, 0, refs[size_t(next_ref)]);
            s->metadata.timestamp = uint64_t(n) * 3000 + 1;
            // The output is 9000 ticks after its reference, which at the rate seen above is 100
            // ms.
            videosurface_set_source_creation_time(s, uint64_t(n) * 3000 + 9000);
            video_analysis_add_surface(va, 1, s);
            videosurface_destroy(s);
        }
        video_analysis_results_t r;
        video_analysis_end_analysis(va, &r);
        EXPECT_EQ(r.frame_number_errors, 0);
        // Every one of the 300 references is fed in and consumed, so skipped equals the 42 dropped
        // frames or 0.
        EXPECT_EQ(r.all, frames);
        EXPECT_EQ(r.matched, out_frames);
        EXPECT_EQ(r.skipped, frames - out_frames);
        EXPECT_FLOAT_EQ(r.data[7].mean, 100.0f);
        EXPECT_GT(r.data[3].mean, 25.0f);
        EXPECT_LT(r.data[3].mean, 60.0f);
        if (run.drop) {
            // Of 258 matches, 216 had no skip and 42 had one, so skip_percentage[1] is 42/258*100.
            EXPECT_EQ(va->skip_count[0], uint32_t(out_frames - 42));
            EXPECT_EQ(va->skip_count[1], 42u);
            EXPECT_NEAR(r.skip_percentage[1], 42.0 * 100 / out_frames, 0.001);
            // A skipped reference compares worse than the matched one did.
            EXPECT_LT(r.data[0].mean, r.data[3].mean);
        }
        video_analysis_destroy(va);
    }
    for (videosurface_t* s : refs)
        videosurface_destroy(s);
}

} // namespace
