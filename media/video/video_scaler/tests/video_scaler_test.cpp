// The scaler object: queue, frame-period thinning and the three fittings
// against ffmpeg's scale filter.
#include <cmath>
#include <vector>

#include <gtest/gtest.h>

#include "media/media_common/media_environment/media_environment.h"
#include "media/video/video_scaler/video_scaler.h"
#include "media/video/videosurface/tests/surface_test_util.h"

namespace {

// A consumer that keeps what it is given.
struct Sink
{
    // Registered with add as its callback and this as the context, so every delivered picture
    // lands in got.
    video_input_t input;
    std::vector<videosurface_t*> got;
    Sink() { video_input_init(&input, this, add, nullptr, nullptr); }
    ~Sink()
    {
        for (videosurface_t* s : got)
            videosurface_destroy(s);
        video_input_destroy(&input);
    }
    static void add(void* context, videosurface* s)
    {
        // Takes its own reference because the feeder destroys its picture right after the scaler
        // callback; the destructor drops these references.
        static_cast<Sink*>(context)->got.push_back(videosurface_reference(s));
    }
};

struct ScalerFixture : testing::Test
{
    video_scaler_t* scaler = video_scaler_create(zq_media_get_default_block_allocator());
    Sink sink;
    void connect() { video_connect(video_scaler_get_output(scaler), &sink.input); }
    // Pictures default to 64 x 48; the fixture releases its reference once the scaler has been
    // called, so any picture left in the queue is held by the scaler alone.
    void feed(uint64_t timestamp, int w = 64, int h = 48)
    {
        videosurface_t* s = videosurface_create(VIDEOSURFACE_PIXEL_FORMAT_YUV420, w, h, 0);
        s->metadata.timestamp = timestamp;
        video_scaler_callback(scaler, s);
        videosurface_destroy(s);
    }
    void TearDown() override
    {
        video_disconnect(video_scaler_get_output(scaler));
        video_scaler_destroy(scaler);
    }
};

// With no size set, a 1280 x 720 input comes out at 352 x 288, and one process call empties the
// queue.
TEST_F(ScalerFixture, DefaultSizeIsCif)
{
    connect();
    feed(0, 1280, 720);
    video_scaler_process(scaler);
    ASSERT_EQ(sink.got.size(), 1u);
    EXPECT_EQ(sink.got[0]->width, 352);
    EXPECT_EQ(sink.got[0]->height, 288);
    EXPECT_EQ(scaler->count, 0);
}

// With no consumer connected, ten fed pictures leave eight queued, and processing keeps them; once
// connected, one process call delivers all eight.
TEST_F(ScalerFixture, DisconnectedOutputKeepsEightPictures)
{
    for (int i = 0; i < 10; i++)
        feed(uint64_t(i) * 3000);
    EXPECT_EQ(scaler->count, 8);
    video_scaler_process(scaler);
    EXPECT_EQ(scaler->count, 8);
    connect();
    video_scaler_process(scaler);
    EXPECT_EQ(scaler->count, 0);
    EXPECT_EQ(sink.got.size(), 8u);
}

// Which time stamps pass a minimum frame period of 3000 ticks.
TEST_F(ScalerFixture, MinimumFramePeriodThinsTheStream)
{
    struct Case
    {
        std::vector<uint64_t> in;
        std::vector<uint64_t> out;
    };
    // The first case passes 3000, then 6000 and 9000, because 4000, 5000, 7000 and 8000 come less
    // than 3000 ticks after the last output. Spacings of 2960 still pass, while 1000 after the
    // starting 0 is dropped.
    const Case cases[] = {
        {{3000, 4000, 5000, 6000, 7000, 8000, 9000}, {3000, 6000, 9000}},
        {{2960, 5920, 8880}, {2960, 5920, 8880}},
        {{1000, 4000}, {4000}},          // last_output_time starts at 0
        {{3000, 3000, 2000}, {3000, 3000, 2000}},   // not later than the last: passed on
    };
    connect();
    video_scaler_set_size(scaler, 64, 48);
    video_scaler_set_min_frame_period(scaler, 3000);
    for (const Case& c : cases) {
        // Each case starts from an output time of 0, which the third case depends on.
        scaler->last_output_time = 0;
        for (uint64_t t : c.in) {
            feed(t);
            video_scaler_process(scaler);
        }
        std::vector<uint64_t> out;
        for (videosurface_t* s : sink.got) {
            out.push_back(s->metadata.timestamp);
            // Every passed picture carries the minimum period as its duration, whatever its actual
            // spacing.
            EXPECT_EQ(s->metadata.frame_duration, 3000u);
            // The sink's references are dropped here and the vector is cleared, so the sink's
            // destructor does not destroy them again.
            videosurface_destroy(s);
        }
        sink.got.clear();
        EXPECT_EQ(out, c.out);
    }
}

// The frame period is set on the scaler's own record, never on a picture
// another holder shares (the unscaled source here).
TEST_F(ScalerFixture, FramePeriodLeavesTheSourceAlone)
{
    connect();
    video_scaler_set_size(scaler, 64, 48);
    video_scaler_set_min_frame_period(scaler, 6000);
    videosurface_t* s = videosurface_create(VIDEOSURFACE_PIXEL_FORMAT_YUV420, 64, 48, 0);
    s->metadata.timestamp = 9000;
    s->metadata.frame_duration = 3000;
    video_scaler_callback(scaler, s);
    video_scaler_process(scaler);
    ASSERT_EQ(sink.got.size(), 1u);
    EXPECT_EQ(sink.got[0]->metadata.frame_duration, 6000u);
    EXPECT_EQ(s->metadata.frame_duration, 3000u);
    videosurface_destroy(s);
}

// Expects b to be at least as long as a. The ratio is 255 squared over the mean squared error, so
// an error of 1 on every byte gives about 48.1 dB and the tests' 35 dB allows a mean squared error
// of about 20.6. Identical inputs return 99 rather than dividing by zero.
double psnr(const Bytes& a, const Bytes& b)
{
    double se = 0;
    for (size_t i = 0; i < a.size(); i++) {
        const double d = double(a[i]) - double(b[i]);
        se += d * d;
    }
    return se == 0 ? 99 : 10 * std::log10(255.0 * 255.0 * double(a.size()) / se);
}

// Copies width bytes per row and skips the stride padding, so rows line up with the tightly packed
// ffmpeg frame.
Bytes luma(videosurface_t* s)
{
    Bytes out;
    for (int r = 0; r < s->height; r++)
        out.insert(out.end(), s->y + r * s->stride_y, s->y + r * s->stride_y + s->width);
    return out;
}

// Stretch, pad and crop against ffmpeg's scale (and pad or crop) filters.
TEST(ScalerFfmpeg, FittingsMatchScaleFilter)
{
    struct Case
    {
        const char* behaviour;
        bool keep, crop;
        const char* filter;
    };
    const Case cases[] = {
        {"stretch", false, false, "scale=320:240"},
        {"pad", true, false, "scale=320:240:force_original_aspect_ratio=decrease,pad=320:240:(ow-iw)/2:(oh-ih)/2"},
        // Our cover size is rounded down to the 4:2:0 alignment (426, not
        // ffmpeg's 427) and the cut starts on an even column (52).
        {"crop", true, true, "scale=426:240,crop=320:240:52:0"},
    };
    TempDir t;
    const Bytes raw = ffmpeg_pattern(t, 640, 360, "yuv420p");
    ASSERT_FALSE(raw.empty());
    write_file(t.path("in.yuv"), raw);
    for (const Case& c : cases) {
        ASSERT_TRUE(run_ffmpeg("-f rawvideo -pix_fmt yuv420p -s 640x360 -i " + t.path("in.yuv") + " -vf '" + c.filter + "'" +
                               " -pix_fmt yuv420p -f rawvideo " + t.path("ref.yuv")));
        const Bytes ref = read_file(t.path("ref.yuv"));
        // 320 x 240 in yuv420p is 115200 bytes: a luma plane of 76800 plus two quarter-size chroma
        // planes.
        ASSERT_EQ(ref.size(), 320u * 240 * 3 / 2) << c.behaviour;

        // Each case builds its own scaler and sink, so one fitting's settings and queue cannot
        // reach the next.
        video_scaler_t* scaler = video_scaler_create(zq_media_get_default_block_allocator());
        Sink sink;
        video_connect(video_scaler_get_output(scaler), &sink.input);
        video_scaler_set_size(scaler, 320, 240);
        video_scaler_set_behaviour(scaler, c.keep, c.crop);
        videosurface_t* s = videosurface_create(VIDEOSURFACE_PIXEL_FORMAT_YUV420, 640, 360, 0);
        load_planes(s, raw);
        video_scaler_callback(scaler, s);
        video_scaler_process(scaler);
        ASSERT_EQ(sink.got.size(), 1u);
        videosurface_t* d = sink.got[0];
        videosurface_sync(d, VIDEOSURFACE_PLANE_ALL);
        ASSERT_EQ(d->width, 320);
        ASSERT_EQ(d->height, 240);
        const Bytes ours = luma(d);
        if (c.keep && !c.crop) {
            // 640 x 360 fits as 320 x 180 between bars of 30 rows. The bars
            // are the surface library's cleared black, not ffmpeg's limited-range
            // black, so they are checked for being plain and the picture alone
            // is compared.
            const size_t top = 30 * 320, bottom = 210 * 320;
            for (size_t i = 0; i < top; i++)
                ASSERT_TRUE(ours[i] == ours[0] && ours[bottom + i] == ours[0]) << i;
            // The bottom bar starts at row 210, which is 30 + 180, so bottom + i for i below top
            // covers rows 210 to 239 exactly.
            EXPECT_GE(psnr(Bytes(ours.begin() + long(top), ours.begin() + long(bottom)),
                           Bytes(ref.begin() + long(top), ref.begin() + long(bottom))),
                      35.0);
        } else {
            // Only the first 320 * 240 bytes of the reference, its luma plane, are compared;
            // chroma is not checked.
            EXPECT_GE(psnr(ours, Bytes(ref.begin(), ref.begin() + 320 * 240)), 35.0) << c.behaviour;
        }
        videosurface_destroy(s);
        video_disconnect(video_scaler_get_output(scaler));
        video_scaler_destroy(scaler);
    }
}

} // namespace
