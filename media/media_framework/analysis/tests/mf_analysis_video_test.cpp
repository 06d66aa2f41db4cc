// The video analysis through the driver: one video file plays stamped
// pictures into input 0, a second plays an ffmpeg-coded copy of them into
// input 1 a little later; the report counts the frames sent and matches
// ffmpeg's own PSNR over the same picture pairs.
#include <fstream>

#include "media/media_framework/analysis/tests/mf_analysis_fixture.h"
#include "media/media_framework/video_file/mf_video_file.h"

namespace mf_analysis_test {
namespace {

constexpr int kWidth = 320, kHeight = 240, kFrames = 50;
constexpr size_t kFrameBytes = size_t(kWidth) * kHeight * 3 / 2;

Bytes frame_of(const Bytes& file, size_t index)
{
    return Bytes(file.begin() + long(index * kFrameBytes), file.begin() + long((index + 1) * kFrameBytes));
}

// The mean of ffmpeg's per-frame luma PSNR of b against a.
double ffmpeg_mean_psnr_y(const std::string& a, const std::string& b)
{
    const std::string log = scratch() + "/psnr.log";
    const std::string raw = "-f rawvideo -pix_fmt yuv420p -s 320x240 -r 25 -i ";
    if (!ffmpeg(raw + b + " " + raw + a + " -lavfi psnr=stats_file=" + log + " -f null -"))
        return -1.0;
    std::ifstream in(log);
    std::string line;
    double sum = 0.0;
    int count = 0;
    while (std::getline(in, line)) {
        const size_t at = line.find("psnr_y:");
        if (at == std::string::npos)
            continue;
        sum += atof(line.c_str() + at + 7);
        count++;
    }
    return count == kFrames ? sum / count : -1.0;
}

uint32_t frames_played(mf_object_handle_t file)
{
    auto* c = static_cast<mf_video_file_context_t*>(object_of(file)->state);
    return __atomic_load_n(&c->frame_count, __ATOMIC_RELAXED);
}

TEST(AnalysisVideo, PsnrAndFramesAgainstFfmpeg)
{
    // Reference pictures stamped with their numbers, and a coded copy.
    const std::string clip = scratch() + "/an_clip_320x240_25.yuv";
    ASSERT_TRUE(ffmpeg("-f lavfi -i testsrc2=size=320x240:rate=25 -frames:v 50 -pix_fmt yuv420p -f rawvideo " + clip));
    const Bytes source = read_bytes(clip);
    ASSERT_EQ(source.size(), kFrames * kFrameBytes);
    const std::string stamped = scratch() + "/an_stamped_320x240_25.yuv";
    {
        std::ofstream out(stamped, std::ios::binary);
        for (int i = 0; i < kFrames; i++) {
            videosurface_t* s = picture_of(frame_of(source, size_t(i)), kWidth, kHeight);
            videosurface_write_number(s, i);
            const Bytes p = planes(s);
            out.write(reinterpret_cast<const char*>(p.data()), long(p.size()));
            videosurface_destroy(s);
        }
    }
    const std::string coded = scratch() + "/an_coded.avi";
    const std::string copy = scratch() + "/an_copy_320x240_25.yuv";
    ASSERT_TRUE(ffmpeg("-f rawvideo -pix_fmt yuv420p -s 320x240 -r 25 -i " + stamped + " -c:v mpeg4 -q:v 6 " + coded));
    ASSERT_TRUE(ffmpeg("-i " + coded + " -pix_fmt yuv420p -f rawvideo " + copy));
    const Bytes copied = read_bytes(copy);
    ASSERT_EQ(copied.size(), kFrames * kFrameBytes);
    // The stamps survive the coding, as they must through any coded path.
    for (int i = 0; i < kFrames; i++) {
        videosurface_t* s = picture_of(frame_of(copied, size_t(i)), kWidth, kHeight);
        ASSERT_EQ(videosurface_read_number(s), i);
        videosurface_destroy(s);
    }
    const double expected_psnr = ffmpeg_mean_psnr_y(stamped, copy);
    ASSERT_GT(expected_psnr, 20.0);
    ASSERT_LT(expected_psnr, 60.0);

    Analysis a(0xB100);
    ASSERT_TRUE(driver()->create(0xB101, "video_file"));
    ASSERT_TRUE(driver()->create(0xB102, "video_file"));
    a.connect(0xB101, 0, 0);
    a.connect(0xB102, 0, 1);
    a.send("audio_analysis_exe ");
    a.start();
    for (mf_object_handle_t f : {mf_object_handle_t(0xB101), mf_object_handle_t(0xB102)})
        send(f, "configure\nwrite_frame_numbers off\nloop off", "video_file");
    // The reference runs ahead, as it does before any real path.
    send(0xB101, "input " + stamped, "video_file");
    ASSERT_TRUE(wait_until([&] { return frames_played(0xB101) >= 10; }));
    send(0xB102, "input " + copy, "video_file");
    ASSERT_TRUE(wait_until([&] { return frames_played(0xB102) >= kFrames; }, 120000));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    const std::string report = a.stop();
    ASSERT_FALSE(report.empty());
    std::map<std::string, std::string> r = lines_of(report);
    EXPECT_EQ(r["VideoFrames"], "50");
    EXPECT_EQ(r["VideoNonSkippedFrames"], "50");
    EXPECT_EQ(r["VideoSkippedFrames"], "0");
    EXPECT_EQ(r["VideoReadErrors"], "0");
    EXPECT_NEAR(atof(r["VideoPsnrY"].c_str()), expected_psnr, 0.1) << report;
    EXPECT_NEAR(atof(r["VideoPsnrYNonSkipped"].c_str()), expected_psnr, 0.1);
    EXPECT_GT(atof(r["VideoPsnrU"].c_str()), 20.0);
    // The copy started ten frames (400 ms) behind; the files read a few frames ahead.
    EXPECT_GE(atof(r["VideoLatency"].c_str()), 200.0) << report;
    EXPECT_LT(atof(r["VideoLatency"].c_str()), 60000.0) << report;
    const double time_ms = atof(r["VideoTimeMs"].c_str());
    ASSERT_GT(time_ms, 0.0);
    EXPECT_NEAR(atof(r["VideoEncodedFrameRate"].c_str()), 50 * 1000.0 / time_ms, 0.01);
    EXPECT_TRUE(analysis_errors(a.handle).empty());
    for (mf_object_handle_t f : {mf_object_handle_t(0xB101), mf_object_handle_t(0xB102)})
        send(f, "input", "video_file");
}

} // namespace
} // namespace mf_analysis_test
