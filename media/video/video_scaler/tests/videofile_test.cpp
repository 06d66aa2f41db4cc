// Raw video files against ffmpeg's raw yuv420p output: frames read back plane
// for plane, a written file byte-equal, names, time stamps and looping.
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

#include <gtest/gtest.h>

#include "media/media_common/zq_media_util/zq_media_configfile.h"
#include "media/video/mhint/mhint.h"
#include "media/video/video_scaler/videofile.h"
#include "media/video/videosurface/tests/surface_test_util.h"

namespace {

// Asks ffmpeg for a raw yuv420p clip of the given size, rate and frame count and returns its path,
// or an empty string when ffmpeg fails, which each caller asserts against. The name carries
// "_<w>x<h>_<rate>" so videofile_open takes geometry and rate from it: 352, 288 and 25 give
// clip_352x288_25.yuv.
std::string clip(const TempDir& t, int w, int h, int rate, int frames)
{
    const std::string name = "clip_" + std::to_string(w) + "x" + std::to_string(h) + "_" + std::to_string(rate) + ".yuv";
    const std::string path = t.path(name);
    // The pattern source rounds a 4:2:0 size down to even: odd sizes are cut
    // from a larger 4:4:4 pattern and subsampled by ffmpeg's yuv420p writer.
    const int pw = w + (w & 1), ph = h + (h & 1);
    // The crop keeps the top-left w x h, so for 353 x 289 a 354 x 290 pattern loses one column and
    // one row.
    const std::string source = "testsrc2=size=" + std::to_string(pw) + "x" + std::to_string(ph) +
                               ":rate=" + std::to_string(rate) + ",format=yuv444p,crop=" + std::to_string(w) + ":" +
                               std::to_string(h) + ":0:0";
    if (!run_ffmpeg("-f lavfi -i " + source + " -frames:v " + std::to_string(frames) +
                    " -pix_fmt yuv420p -f rawvideo " + path))
        return "";
    return path;
}

// The planes of a picture as one raw yuv420p frame with (w+1)/2 x (h+1)/2 chroma.
Bytes frame_bytes(videosurface_t* s)
{
    // Copies only width bytes of each row, dropping any stride padding, so the result lines up
    // with ffmpeg's packed frame; for 353 x 289 that is 289 luma rows of 353 bytes, then 145 rows
    // of 177 bytes for each of U and V.
    Bytes out;
    const int cw = (s->width + 1) / 2, ch = (s->height + 1) / 2;
    for (int r = 0; r < s->height; r++)
        out.insert(out.end(), s->y + r * s->stride_y, s->y + r * s->stride_y + s->width);
    for (uint8_t* plane : {s->u, s->v})
        for (int r = 0; r < ch; r++)
            out.insert(out.end(), plane + r * s->stride_uv, plane + r * s->stride_uv + cw);
    return out;
}

// One parameter set: the clip's size and the bytes one packed frame takes, checked against both
// the file length and videofile's own frame_size.
struct Geometry
{
    int w, h;
    size_t frame;
};

// Empty fixture; it only gives the parameterised test its Geometry.
class VideoFileClip : public testing::TestWithParam<Geometry>
{
};

// Even and odd sizes: every frame equals ffmpeg's bytes, and the file written
// back from the pictures is byte-equal to ffmpeg's.
TEST_P(VideoFileClip, ReadsPlanesAndWritesTheSameFile)
{
    const Geometry g = GetParam();
    TempDir t;
    // Ten frames at 25 per second, so the file must be exactly ten packed frames long.
    const std::string path = clip(t, g.w, g.h, 25, 10);
    ASSERT_FALSE(path.empty());
    const Bytes raw = read_file(path);
    ASSERT_EQ(raw.size(), g.frame * 10);

    // Flags 0 opens for reading and rate 0 keeps the rate from the name, so 25 is expected back.
    videofile_t* in = videofile_open(nullptr, path.c_str(), 0, 0);
    ASSERT_NE(in, nullptr);
    EXPECT_EQ(videofile_width(in), uint32_t(g.w));
    EXPECT_EQ(videofile_height(in), uint32_t(g.h));
    EXPECT_EQ(videofile_num_frames(in), 10);
    EXPECT_EQ(in->frame_size, int64_t(g.frame));
    EXPECT_FLOAT_EQ(videofile_framerate(in), 25.0f);

    const std::string out_path = t.path("copy_" + std::to_string(g.w) + "x" + std::to_string(g.h) + "_25.yuv");
    // A writer reports no frames, whatever it has written.
    videofile_t* out = videofile_open(nullptr, out_path.c_str(), VIDEOFILE_FLAG_WRITE, 0);
    ASSERT_NE(out, nullptr);
    EXPECT_EQ(videofile_num_frames(out), 0);
    for (int i = 0; i < 10; i++) {
        videosurface_t* s = videofile_get_frame(in);
        ASSERT_NE(s, nullptr);
        // Time stamps run on a 90 kHz clock: 90000 / 25 = 3600 ticks per frame, starting at 0.
        EXPECT_EQ(s->metadata.timestamp, uint64_t(3600 * i));
        EXPECT_EQ(s->metadata.frame_duration, 3600u);
        const Bytes got = frame_bytes(s);
        // Frame i must match the bytes from i * frame up to (i + 1) * frame of ffmpeg's output.
        EXPECT_TRUE(std::equal(got.begin(), got.end(), raw.begin() + long(g.frame * size_t(i)))) << "frame " << i;
        // Each picture read is written straight back, so after ten writes the copy should equal
        // the source.
        EXPECT_TRUE(videofile_write_frame(out, s));
        videosurface_destroy(s);
    }
    videofile_close(out);
    videofile_close(in);
    EXPECT_EQ(read_file(out_path), raw);
    // A second comparison through cmp on the two paths, apart from read_file.
    EXPECT_EQ(system(("cmp -s " + path + " " + out_path).c_str()), 0);
}

// 352 x 288 gives 101376 + 2 * 176 * 144 = 152064 bytes; 353 x 289 has odd sides, so its chroma
// rounds up to 177 x 145 and a frame is 102017 + 51330 = 153347 bytes.
INSTANTIATE_TEST_SUITE_P(Sizes, VideoFileClip,
                         testing::Values(Geometry{352, 288, 152064}, Geometry{353, 289, 353 * 289 + 2 * 177 * 145}));

TEST(VideoFile, PartialFrameLoopingAndRate)
{
    TempDir t;
    const std::string path = clip(t, 352, 288, 25, 10);
    ASSERT_FALSE(path.empty());
    Bytes raw = read_file(path);
    ASSERT_EQ(raw.size(), 1520640u);
    // One stray byte makes a trailing partial frame; the reader still counts 1520641 / 152064 = 10
    // whole frames.
    raw.push_back(7);
    write_file(path, raw);

    videofile_t* vf = videofile_open(nullptr, path.c_str(), 0, 0);
    ASSERT_NE(vf, nullptr);
    EXPECT_EQ(videofile_num_frames(vf), 10);
    // An index past the end wraps: 12 % 10 reads frame 2, and the next plain read continues at
    // frame 3.
    videosurface_t* s = videofile_get_frame(vf, 12);
    ASSERT_NE(s, nullptr);
    EXPECT_TRUE(std::equal(s->y, s->y + 352, raw.begin() + 2 * 152064));
    videosurface_destroy(s);
    s = videofile_get_frame(vf);
    EXPECT_TRUE(std::equal(s->y, s->y + 352, raw.begin() + 3 * 152064));
    videosurface_destroy(s);
    // A negative index counts from the end: -1 becomes frame 9.
    s = videofile_get_frame(vf, -1);
    EXPECT_TRUE(std::equal(s->y, s->y + 352, raw.begin() + 9 * 152064));
    videosurface_destroy(s);
    // Frame 9 is the last: the next read loops to frame 0.
    s = videofile_get_frame(vf);
    EXPECT_TRUE(std::equal(s->y, s->y + 352, raw.begin()));
    // Time stamps count reads, not frame positions: this is the fourth read, after stamps 0, 3600
    // and 7200, so it is 10800 although frame 0 was read.
    EXPECT_EQ(s->metadata.timestamp, 3u * 3600);
    videosurface_destroy(s);
    videofile_close(vf);

    // A rate argument replaces the name's: 30 in the name, 25 given.
    const std::string p30 = t.path("clip_352x288_30.yuv");
    write_file(p30, Bytes(raw.begin(), raw.begin() + 3 * 152064));
    // With rate 0 the name's 30 per second gives 90000 / 30 = 3000 ticks a step; with 25 given
    // each step is 3600. Four reads of a three-frame file loop back to frame 0 while the stamps
    // keep rising.
    for (auto [rate, step] : {std::pair{0.0f, 3000u}, std::pair{25.0f, 3600u}}) {
        vf = videofile_open(nullptr, p30.c_str(), 0, rate);
        ASSERT_NE(vf, nullptr);
        for (uint32_t i = 0; i < 4; i++) {
            s = videofile_get_frame(vf);
            EXPECT_EQ(s->metadata.timestamp, uint64_t(step * i));
            EXPECT_EQ(s->metadata.frame_duration, step);
            videosurface_destroy(s);
        }
        videofile_close(vf);
    }
}

TEST(VideoFile, LumaOnlyAndContentFlag)
{
    TempDir t;
    // Odd size, so the chroma planes are 177 x 145, the bounds of the loops below.
    const std::string path = clip(t, 353, 289, 25, 2);
    ASSERT_FALSE(path.empty());
    videofile_t* vf = videofile_open(nullptr, path.c_str(), 0, 0);
    ASSERT_NE(vf, nullptr);
    videofile_set_luma_only(vf, true);
    // A null handle is accepted and ignored.
    videofile_set_luma_only(nullptr, true);
    videofile_set_content_flag(vf, true);
    videosurface_t* s = videofile_get_frame(vf);
    ASSERT_NE(s, nullptr);
    const Bytes raw = read_file(path);
    // Luma is still read from the file; only chroma is replaced.
    EXPECT_TRUE(std::equal(s->y, s->y + 353, raw.begin()));
    // Every chroma sample is 128 whatever the file holds.
    for (uint8_t* plane : {s->u, s->v})
        for (int r = 0; r < 145; r++)
            for (int x = 0; x < 177; x++)
                ASSERT_EQ(plane[r * s->stride_uv + x], 128) << r << "," << x;
    // The content flag set above shows in the picture's metadata flags.
    EXPECT_NE(s->metadata.flags & 0x80u, 0u);
    videosurface_destroy(s);
    videofile_close(vf);
}

// videofile_scan_name tries each underscore in turn: found means a "<w>x<h>_<rate>" run of digits
// follows one, valid means both sizes are within bounds and the rate is not 0, and hint means the
// text after that underscore ends in yuvh.
TEST(VideoFile, NamesGiveGeometryRateAndHintMode)
{
    struct Case
    {
        const char* name;
        bool found, valid;
        uint32_t w, h, rate;
        bool hint;
    };
    // The cases pin the edges: 16384 is accepted while 16385, 1 and rate 0 are found but invalid;
    // a number too big for 32 bits, a sign or a space makes the geometry not found at all.
    // "talk_1280x720.yuv" has no rate, and "a_b/..." shows an underscore without digits being
    // skipped.
    const Case cases[] = {
        {"talk_1280x720_30.yuv", true, true, 1280, 720, 30, false},
        {"a_b/talk_1280x720_30.yuvh", true, true, 1280, 720, 30, true},
        {"talk_1280x720.yuv", false, false, 0, 0, 0, false},
        {"x_2x2_1yuvh", true, true, 2, 2, 1, true},
        {"x_2x2_1.yuv_yuvh", true, true, 2, 2, 1, true},
        {"x_16384x16384_60", true, true, 16384, 16384, 60, false},
        {"x_16385x2_25.yuv", true, false, 16385, 2, 25, false},
        {"x_1x64_25.yuv", true, false, 1, 64, 25, false},
        {"x_64x64_0.yuv", true, false, 64, 64, 0, false},
        {"x_99999999999x64_25.yuv", false, false, 0, 0, 0, false},
        {"x_-2x64_25.yuv", false, false, 0, 0, 0, false},
        {"x_ 64x64_25.yuv", false, false, 0, 0, 0, false},
        {"plain.yuv", false, false, 0, 0, 0, false},
        {"", false, false, 0, 0, 0, false},
    };
    for (const Case& c : cases) {
        const videofile_name_info info = videofile_scan_name(c.name);
        EXPECT_EQ(info.found, c.found) << c.name;
        EXPECT_EQ(info.valid, c.valid) << c.name;
        // Sizes and rate are compared only for found names; for the rest only found and valid are
        // checked.
        if (c.found) {
            EXPECT_EQ(info.width, c.w) << c.name;
            EXPECT_EQ(info.height, c.h) << c.name;
            EXPECT_EQ(info.rate, c.rate) << c.name;
            EXPECT_EQ(info.hint_mode, c.hint) << c.name;
        }
    }
    EXPECT_FALSE(videofile_scan_name(nullptr).found);
}

TEST(VideoFile, RefusedOpens)
{
    TempDir t;
    // One 6 x 4 frame: 24 luma bytes plus 2 * 3 * 2 chroma bytes = 36.
    const Bytes frame(6 * 4 * 3 / 2, 1);
    // Too small a width, rate 0, no rate and too large a width: each name is refused both for
    // reading and for writing.
    for (const char* name : {"bad_1x4_25.yuv", "bad_6x4_0.yuv", "bad_6x4.yuv", "bad_20000x4_25.yuv"}) {
        write_file(t.path(name), frame);
        EXPECT_EQ(videofile_open(nullptr, t.path(name).c_str(), 0, 0), nullptr) << name;
        EXPECT_EQ(videofile_open(nullptr, t.path(std::string("w") + name).c_str(), VIDEOFILE_FLAG_WRITE, 0), nullptr);
        // The name is checked before any file is created, so a refused writer leaves nothing
        // behind.
        EXPECT_NE(access(t.path(std::string("w") + name).c_str(), F_OK), 0) << "no file made for " << name;
    }
    // A good name for a file that does not exist is refused too.
    EXPECT_EQ(videofile_open(nullptr, t.path("missing_6x4_25.yuv").c_str(), 0, 0), nullptr);

    // An empty file opens with no frames and reads no picture.
    write_file(t.path("empty_6x4_25.yuv"), {});
    videofile_t* vf = videofile_open(nullptr, t.path("empty_6x4_25.yuv").c_str(), 0, 0);
    ASSERT_NE(vf, nullptr);
    EXPECT_EQ(videofile_num_frames(vf), 0);
    // With no frames, both kinds of read return null before any seek, and prefetch has nothing to
    // read.
    EXPECT_EQ(videofile_get_frame(vf), nullptr);
    EXPECT_EQ(videofile_get_frame(vf, 3), nullptr);
    videofile_prefetch_frames(vf, 5);
    videofile_close(vf);
}

// A writer never truncates an existing file nor follows a link.
TEST(VideoFile, WriterCreatesOnlyNewFiles)
{
    TempDir t;
    const std::string existing = t.path("old_6x4_25.yuv");
    write_file(existing, Bytes(36, 9));
    // The existing file is refused and left byte for byte as it was.
    EXPECT_EQ(videofile_open(nullptr, existing.c_str(), VIDEOFILE_FLAG_WRITE, 0), nullptr);
    EXPECT_EQ(read_file(existing), Bytes(36, 9));

    const std::string target = t.path("target");
    write_file(target, Bytes(5, 3));
    const std::string link = t.path("link_6x4_25.yuv");
    // A new-looking name that is a symlink to a file is refused, and the target keeps its five
    // bytes.
    ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0);
    EXPECT_EQ(videofile_open(nullptr, link.c_str(), VIDEOFILE_FLAG_WRITE, 0), nullptr);
    EXPECT_EQ(read_file(target), Bytes(5, 3));

    // A base name for the debug directory must not name a path.
    EXPECT_EQ(videofile_open(nullptr, "../x_6x4_25.yuv", VIDEOFILE_FLAG_WRITE | VIDEOFILE_FLAG_DEBUG_DIRECTORY, 0),
              nullptr);

    // A 640 x 480 picture appends 460,800 bytes.
    const std::string path = t.path("new_640x480_30.yuv");
    videofile_t* vf = videofile_open(nullptr, path.c_str(), VIDEOFILE_FLAG_WRITE, 0);
    ASSERT_NE(vf, nullptr);
    videosurface_t* s = videosurface_create(VIDEOSURFACE_PIXEL_FORMAT_YUV420, 640, 480, 0);
    EXPECT_TRUE(videofile_write_frame(vf, s));
    videosurface_destroy(s);
    videofile_close(vf);
    struct stat st{};
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    // 640 * 480 = 307200 luma bytes and 2 * 320 * 240 = 153600 chroma bytes.
    EXPECT_EQ(st.st_size, 460800);
    // The created file is readable and writable by its owner only.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// A recording named by a base name lands in the media debug directory, new.
TEST(VideoFile, RecordingInTheDebugDirectory)
{
    TempDir t;
    // The directory is given with a trailing slash, and base names are placed inside it.
    media_set_debug_file_path((t.dir + "/").c_str());
    const uint32_t flags = VIDEOFILE_FLAG_WRITE | VIDEOFILE_FLAG_DEBUG_DIRECTORY;
    videofile_t* vf = videofile_open(nullptr, "rec_32x16_30.yuv", flags, 0);
    ASSERT_NE(vf, nullptr);
    videosurface_t* s = videosurface_create(VIDEOSURFACE_PIXEL_FORMAT_YUV420, 32, 16, 0);
    EXPECT_TRUE(videofile_write_frame(vf, s));
    videosurface_destroy(s);
    videofile_close(vf);
    // 32 * 16 * 3 / 2 = 768 bytes for the one picture.
    EXPECT_EQ(read_file(t.path("rec_32x16_30.yuv")).size(), 32u * 16 * 3 / 2);
    // The same base name again is refused because the file now exists, and a name with a directory
    // part is refused.
    EXPECT_EQ(videofile_open(nullptr, "rec_32x16_30.yuv", flags, 0), nullptr);
    EXPECT_EQ(videofile_open(nullptr, "sub/rec_32x16_30.yuv", flags, 0), nullptr);
    // Clears the debug path so later tests don't write into this temporary directory.
    media_set_debug_file_path("");
}

// Hint mode: each frame carries its motion hint record; time stamps follow
// the hints' sample times, never going back.
TEST(VideoFile, HintModeRoundTrip)
{
    TempDir t;
    // The yuvh ending turns on hint mode, where each frame is followed by its serialized motion
    // hint.
    const std::string path = t.path("h_32x32_30.yuvh");
    videofile_t* out = videofile_open(nullptr, path.c_str(), VIDEOFILE_FLAG_WRITE, 0);
    ASSERT_NE(out, nullptr);
    ASSERT_TRUE(out->hint_mode);
    videosurface_t* bare = videosurface_create(VIDEOSURFACE_PIXEL_FORMAT_YUV420, 32, 32, 0);
    EXPECT_FALSE(videofile_write_frame(out, bare));   // no hint: refused, nothing written
    // Written out of order, 6000 after 9000, to see the reader keep time from going back.
    const uint64_t times[] = {9000, 6000, 12000};
    for (uint64_t time : times) {
        bare->mh = mhint_create(32, 32, true);
        bare->mh->surface_sample_time = time;
        // Each reference time trails its surface time by 3000 ticks.
        bare->mh->reference_sample_time = time - 3000;
        EXPECT_TRUE(videofile_write_frame(out, bare));
        mhint_safe_destroy(&bare->mh);
    }
    videosurface_destroy(bare);
    videofile_close(out);

    videofile_t* in = videofile_open(nullptr, path.c_str(), 0, 0);
    ASSERT_NE(in, nullptr);
    EXPECT_EQ(videofile_num_frames(in), 3);
    // Each frame is the 1536 picture bytes plus one serialized hint.
    EXPECT_EQ(in->frame_size, int64_t(32 * 32 * 3 / 2 + mhint_serialized_size(32, 32)));
    // Traced through the reader: 9000 sets the running time and keeps 6000; 6000 is behind, so
    // both times move up by 3000 to 9000 and 6000; 12000 moves the running time on and keeps 9000.
    const uint64_t want[][2] = {{9000, 6000}, {9000, 6000}, {12000, 9000}};
    for (const auto& w : want) {
        videosurface_t* s = videofile_get_frame(in);
        ASSERT_NE(s, nullptr);
        ASSERT_NE(s->mh, nullptr);
        EXPECT_EQ(s->mh->surface_sample_time, w[0]);
        EXPECT_EQ(s->mh->reference_sample_time, w[1]);
        videosurface_destroy(s);
    }
    videofile_close(in);
}

TEST(VideoFile, PrefetchLeavesReadsUnchanged)
{
    TempDir t;
    const std::string path = clip(t, 352, 288, 25, 3);
    ASSERT_FALSE(path.empty());
    const Bytes raw = read_file(path);
    videofile_t* vf = videofile_open(nullptr, path.c_str(), 0, 0);
    // Asks for 100 frames of a three-frame file; the count is capped at 3 and the data is thrown
    // away.
    videofile_prefetch_frames(vf, 100);
    videofile_prefetch_frames(nullptr, 1);
    // The read seeks to its own frame, so the prefetch's file position doesn't matter and frame 0
    // comes back.
    videosurface_t* s = videofile_get_frame(vf);
    EXPECT_TRUE(std::equal(s->y, s->y + 352, raw.begin()));
    videosurface_destroy(s);
    videofile_close(vf);
}

// A file that shrank after opening gives no picture, and no crash.
TEST(VideoFile, ShortReadGivesNoPicture)
{
    TempDir t;
    const std::string path = clip(t, 352, 288, 25, 2);
    ASSERT_FALSE(path.empty());
    videofile_t* vf = videofile_open(nullptr, path.c_str(), 0, 0);
    ASSERT_EQ(videofile_num_frames(vf), 2);
    // The frame count was fixed at open; the file now holds frame 0 and only 1000 bytes of frame
    // 1.
    ASSERT_EQ(truncate(path.c_str(), 152064 + 1000), 0);
    // Frame 1's rows come up short, so the read fails and gives null.
    EXPECT_EQ(videofile_get_frame(vf, 1), nullptr);
    // Frame 0 is still whole and reads normally.
    videosurface_t* s = videofile_get_frame(vf, 0);
    EXPECT_NE(s, nullptr);
    videosurface_destroy(s);
    videofile_close(vf);
}

} // namespace
