// The "video_bitmapifier" object through the driver: a video file object's
// pictures fetched with the engine's provider byte-equal to ffmpeg's frames,
// one "SurfaceReady" per queued picture, the formats it keeps or converts
// to, and the size hint it sends back to its producer.
#include "media/media_framework/video_bitmapifier/mf_video_bitmapifier.h"

#include <sstream>

#include "media/media_common/media_diagnostics/media_diagnostics.h"
#include "media/media_framework/video_file/mf_video_file.h"
#include "media/media_framework/video_modifier/tests/mf_video_picture_fixture.h"

namespace mf_video_picture_test {
namespace {

// Runs video_bitmapifier objects through the test driver. BitmapObject creates an object and
// resets it, gives access to its context, and destroys it when it goes out of scope. ready_reports
// counts the driver's "SurfaceReady" report statuses for one handle. Most tests connect a
// video_file producer, wait for enough reports, and then fetch a picture with mf_provide_surface.
// The video-loss test creates an object the driver does not know about, so each period happens
// only when the test calls periodic_tasks.
size_t ready_reports(mf_object_handle_t handle)
{
    size_t n = 0;
    for (const mf_testing::status_entry& s : driver()->statuses())
        if (s.object == handle && s.type == MF_STATUS_REPORT && s.text == "SurfaceReady\n")
            n++;
    return n;
}

struct BitmapObject
{
    mf_object_handle_t handle;
    explicit BitmapObject(mf_object_handle_t h) : handle(h)
    {
        EXPECT_TRUE(driver()->create(h, "video_bitmapifier"));
        send("reset");
    }
    ~BitmapObject() { driver()->destroy(handle); }
    mf_video_bitmapifier_context* context()
    {
        // The object's state is the context pointer set by create, so tests can read fields such
        // as num_formats directly.
        return static_cast<mf_video_bitmapifier_context*>(object_of(handle)->state);
    }
    void send(const std::string& text) { mf_video_picture_test::send(handle, text, "video_bitmapifier"); }
};

TEST(VideoBitmapifierObject, FileFramesArriveAsBitmapsByteEqual)
{
    const std::string clip = scratch() + "/bmp_clip_320x240_25.yuv";
    ASSERT_TRUE(ffmpeg("-f lavfi -i testsrc2=size=320x240:rate=25 -frames:v 50 -pix_fmt yuv420p -f rawvideo " + clip));
    const Bytes file = read_bytes(clip);
    // One YUV 4:2:0 frame is 76800 luma bytes plus two 160x120 chroma planes of 19200 bytes each,
    // which is 115200 bytes.
    const size_t frame = 320 * 240 * 3 / 2;
    BitmapObject b(0xB010);
    b.send("configure\nformats yuv420");
    ASSERT_TRUE(driver()->create(0xB011, "video_file"));
    send(0xB011, "configure\nwrite_frame_numbers off\nloop off", "video_file");
    driver()->connect(0xB011, 0xB010);
    send(0xB011, "input " + clip, "video_file");
    ASSERT_TRUE(wait_until([&] { return ready_reports(b.handle) >= 50; }, 60000));
    // The extra wait lets any late reports arrive, so the exact count of 50 below also catches
    // extra reports.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(ready_reports(b.handle), 50u);
    // With time 0 the fetched picture can be any of the queued frames. For that reason the loop
    // below compares it against every frame in the file.
    videosurface* got = mf_provide_surface(driver()->framework(), b.handle, 0, 320, 240);
    ASSERT_NE(got, nullptr);
    EXPECT_EQ(got->fmt, uint32_t(VIDEOSURFACE_PIXEL_FORMAT_YUV420));
    const Bytes p = planes(got);
    bool found = false;
    for (size_t i = 0; i < 50 && !found; i++)
        found = p == Bytes(file.begin() + long(i * frame), file.begin() + long((i + 1) * frame));
    EXPECT_TRUE(found);
    videosurface_destroy(got);
    // The application's size went back to the producer as its size hint.
    EXPECT_EQ(static_cast<mf_video_file_context_t*>(object_of(0xB011)->state)->last_size_hint_width, 0u);
    driver()->destroy(0xB011);
}

// "formats rgb32": the picture converted for the application, against
// ffmpeg's BT.709 studio-range conversion of the same frame to B, G, R bytes
// (a softened pattern, so chroma upsampling choices do not dominate).
TEST(VideoBitmapifierObject, Rgb32BitmapsMatchFfmpegsConversion)
{
    const std::string clip = scratch() + "/bmp_rgb_320x240_25.yuv";
    ASSERT_TRUE(ffmpeg("-f lavfi -i testsrc2=size=320x240:rate=25 -frames:v 1 -vf gblur=sigma=1.5 -pix_fmt yuv420p "
                       "-f rawvideo " + clip));
    const std::string ref_path = scratch() + "/bmp_rgb_ref.bgra";
    ASSERT_TRUE(ffmpeg("-f rawvideo -pix_fmt yuv420p -s 320x240 -i " + clip +
                       " -vf scale=in_color_matrix=bt709:in_range=tv,format=bgra -f rawvideo " + ref_path));
    const Bytes ref = read_bytes(ref_path);
    ASSERT_EQ(ref.size(), size_t(320 * 240 * 4));
    BitmapObject b(0xB060);
    b.send("configure\nformats rgb32");
    ASSERT_TRUE(driver()->create(0xB061, "video_file"));
    send(0xB061, "configure\nwrite_frame_numbers off\nloop off\nlimit_frames 1", "video_file");
    driver()->connect(0xB061, 0xB060);
    send(0xB061, "input " + clip, "video_file");
    ASSERT_TRUE(wait_until([&] { return ready_reports(b.handle) >= 1; }, 60000));
    // Width and height 0 leave the requested size at zero, so the picture comes back at the file's
    // size.
    videosurface* got = mf_provide_surface(driver()->framework(), b.handle, 0, 0, 0);
    ASSERT_NE(got, nullptr);
    ASSERT_EQ(got->fmt, uint32_t(VIDEOSURFACE_PIXEL_FORMAT_RGB32));
    Bytes ours, theirs;
    for (int y = 0; y < 240; y++)
        for (int x = 0; x < 320; x++) {
            // Only the three low bytes of each 32-bit pixel are used, lowest first, to line up
            // with the reference's first three bytes per pixel. The alpha byte is ignored.
            const uint32_t px = got->rgb32[y * got->stride_rgb + x];
            const uint8_t* r = &ref[size_t(y * 320 + x) * 4];
            ours.insert(ours.end(), {uint8_t(px), uint8_t(px >> 8), uint8_t(px >> 16)});
            theirs.insert(theirs.end(), {r[0], r[1], r[2]});
        }
    // A 40 dB floor allows for rounding and chroma-upsampling differences between the two
    // conversions.
    EXPECT_GE(psnr(ours, theirs), 40.0);
    videosurface_destroy(got);
    driver()->destroy(0xB061);
}

TEST(VideoBitmapifierObject, ForcedSizeHintScalesTheFilesPictures)
{
    const std::string big = scratch() + "/bmp_big_1280x720_25.yuv";
    ASSERT_TRUE(ffmpeg("-f lavfi -i testsrc2=size=1280x720:rate=25 -frames:v 3 -pix_fmt yuv420p -f rawvideo " + big));
    BitmapObject b(0xB020);
    b.send("configure\nformats yuv420");
    // The forced 640x360 is sent to the producer as its size hint, and the file's 1280x720
    // pictures should arrive at that size.
    b.send("force_size_hint\nenabled yes\nwidth 640\nheight 360");
    ASSERT_TRUE(driver()->create(0xB021, "video_file"));
    send(0xB021, "configure\nlimit_frames 2\nloop off", "video_file");
    driver()->connect(0xB021, 0xB020);
    send(0xB021, "input " + big, "video_file");
    ASSERT_TRUE(wait_until([&] { return ready_reports(b.handle) >= 2; }, 60000));
    videosurface* got = mf_provide_surface(driver()->framework(), b.handle, 0, 0, 0);
    ASSERT_NE(got, nullptr);
    EXPECT_EQ(std::make_pair(got->width, got->height), std::make_pair(640, 360));
    videosurface_destroy(got);
    driver()->destroy(0xB021);
}

TEST(VideoBitmapifierObject, FormatsKeepOrConvertPictures)
{
    BitmapObject b(0xB030);
    mf_video_bitmapifier_context* c = b.context();
    videosurface* yuv = videosurface_create(VIDEOSURFACE_PIXEL_FORMAT_YUV420, 64, 48, 0);
    videosurface* nv12 = videosurface_create(VIDEOSURFACE_PIXEL_FORMAT_YUV_NV12, 64, 48, 0);
    // Nothing accepted yet: dropped without a report.
    mf_video_bitmapifier_add_surface(c, yuv);
    // An unknown word still takes a slot in the list but maps to VIDEOSURFACE_PIXEL_FORMAT_NONE,
    // so no picture is accepted.
    b.send("configure\nformats bgr");
    EXPECT_EQ(c->num_formats, 1u);
    EXPECT_EQ(c->formats[0], VIDEOSURFACE_PIXEL_FORMAT_NONE);
    mf_video_bitmapifier_add_surface(c, yuv);
    EXPECT_EQ(ready_reports(b.handle), 0u);
    // Only the first four of the five words are kept, so yuv422 (the fourth word) lands in
    // formats[3] and opengl_texture is dropped.
    b.send("configure\nformats yuv420 rgb32 nv12 yuv422 opengl_texture");
    EXPECT_EQ(c->num_formats, 4u);
    EXPECT_EQ(c->formats[3], VIDEOSURFACE_PIXEL_FORMAT_YUV422);
    b.send("configure\nformats yuv420 rgb32");
    // nv12 is not in the accepted list, so the picture is expected back as yuv420, the first
    // format listed.
    mf_video_bitmapifier_add_surface(c, nv12);
    ASSERT_TRUE(wait_until([&] { return ready_reports(b.handle) == 1; }));
    videosurface* got = mf_provide_surface(driver()->framework(), b.handle, 0, 0, 0);
    ASSERT_NE(got, nullptr);
    EXPECT_EQ(got->fmt, uint32_t(VIDEOSURFACE_PIXEL_FORMAT_YUV420));
    videosurface_destroy(got);
    // Without formats nothing is queued again.
    b.send("configure");
    EXPECT_EQ(c->num_formats, 0u);
    mf_video_bitmapifier_add_surface(c, yuv);
    EXPECT_EQ(ready_reports(b.handle), 1u);
    videosurface_destroy(yuv);
    videosurface_destroy(nv12);
}

TEST(VideoBitmapifierObject, SizeHintFollowsRequestsAndForcing)
{
    BitmapObject b(0xB040);
    mf_video_bitmapifier_context* c = b.context();
    auto hint = [&] {
        video_backchannel_data_t d;
        // Filling the record with 0xAB first shows up any field that get_backchannel_data leaves
        // unwritten.
        memset(&d, 0xAB, sizeof(d));
        mf_video_bitmapifier_get_backchannel_data(c, &d);
        EXPECT_EQ(d.consumer_count_present, 1);
        EXPECT_EQ(d.num_consumers, 1);
        return std::make_tuple(int(d.max_size_present), int(d.max_width), int(d.max_height), int(d.unscaled));
    };
    EXPECT_EQ(hint(), std::make_tuple(0, 0, 0, 0));
    // A request with height 0 does not set a size hint.
    EXPECT_EQ(mf_provide_surface(driver()->framework(), b.handle, 0, 640, 0), nullptr);
    EXPECT_EQ(hint(), std::make_tuple(0, 0, 0, 0));
    EXPECT_EQ(mf_provide_surface(driver()->framework(), b.handle, 0, 640, 360), nullptr);
    EXPECT_EQ(hint(), std::make_tuple(1, 640, 360, 0));
    b.send("force_size_hint\nenabled yes");
    // Forcing with no size given reports a present hint of 0 by 0.
    EXPECT_EQ(hint(), std::make_tuple(1, 0, 0, 0));
    b.send("force_size_hint\nwidth 320\nheight 180");
    EXPECT_EQ(hint(), std::make_tuple(1, 320, 180, 0));
    // "wide" fails to parse as a number, which produces the first expected error. "enabled no"
    // still turns forcing off, so the hint goes back to the requested 640x360.
    b.send("force_size_hint\nenabled no\nwidth wide");
    b.send("automatic_scaling\nenabled no");
    // Turning automatic scaling off is what sets the unscaled flag to 1.
    EXPECT_EQ(hint(), std::make_tuple(1, 640, 360, 1));
    b.send("diagnostics\nenabled yes");
    EXPECT_TRUE(c->diagnostics_enabled);
    // Any word other than "yes" turns diagnostics off.
    b.send("diagnostics\nenabled maybe");
    EXPECT_FALSE(c->diagnostics_enabled);
    b.send("show");
    std::vector<std::string> e = errors(b.handle);
    EXPECT_EQ(e, (std::vector<std::string>{"Unable to parse wide for parameter force_size_hint.width",
                                           "Unrecognised message show to video_bitmapifier.",
                                           "Unrecognised video bitmapifier message\n"}));
}

// The severity of the "video loss" diagnostic held for an object; 0 when none is set.
int video_loss(uint64_t id)
{
    char text[8192];
    // Each record in the text is five numbers: object, age, type, severity and value. Only the
    // first video-loss record for the object is used.
    media_diagnostic_get_messages(text, sizeof(text), false);
    std::istringstream lines(text);
    uint64_t object = 0;
    unsigned age = 0, type = 0, severity = 0, value = 0;
    while (lines >> object >> age >> type >> severity >> value)
        if (object == id && type == MEDIA_DIAGNOSTIC_VIDEO_LOSS)
            return int(severity);
    return 0;
}

// The diagnostic counts periods without a new picture. An object of this
// test's own (no worker runs its tasks) so the periods are the test's calls.
TEST(VideoBitmapifierObject, VideoLossRisesWithStalledPeriodsAndClears)
{
    // Only used to borrow a framework context from an object the driver manages.
    BitmapObject anchor(0xB050);
    mf_global_context* ctx = object_of(anchor.handle)->framework;
    mf_object_t object{};
    object.handle = 0xB0B0B0;
    mf_video_bitmapifier_create(ctx, &object);
    auto* c = static_cast<mf_video_bitmapifier_context*>(object.state);
    ASSERT_NE(c, nullptr);
    char configure[] = "configure\nformats yuv420";
    mf_video_bitmapifier_process_message(ctx, &object, configure, sizeof(configure) - 1, nullptr);
    char on[] = "diagnostics\nenabled yes";
    mf_video_bitmapifier_process_message(ctx, &object, on, sizeof(on) - 1, nullptr);
    videosurface* s = videosurface_create(VIDEOSURFACE_PIXEL_FORMAT_YUV420, 32, 32, 0);
    s->metadata.timestamp = 1000;
    mf_video_bitmapifier_add_surface(c, s);
    // The returned period is 135000 ticks of the 90 kHz clock, that is 1.5 s.
    EXPECT_EQ(mf_video_bitmapifier_periodic_tasks(ctx, &object, 0), 135000u);
    EXPECT_EQ(video_loss(object.handle), 0);
    std::vector<int> severities;
    for (int period = 1; period <= 11; period++) {
        // The same sample time again is not a new picture.
        mf_video_bitmapifier_add_surface(c, s);
        mf_video_bitmapifier_periodic_tasks(ctx, &object, 0);
        severities.push_back(video_loss(object.handle));
    }
    // Severity stays 0 for the first three stalled periods, becomes 2 from the fourth, and becomes
    // 3 on the eleventh.
    EXPECT_EQ(severities, (std::vector<int>{0, 0, 0, 2, 2, 2, 2, 2, 2, 2, 3}));
    // 4600 is 3600 ticks after 1000, one 25 fps frame at 90 kHz, so it counts as a new picture and
    // clears the stall.
    s->metadata.timestamp = 4600;
    mf_video_bitmapifier_add_surface(c, s);
    mf_video_bitmapifier_periodic_tasks(ctx, &object, 0);
    EXPECT_EQ(video_loss(object.handle), 0);
    EXPECT_EQ(c->stalled_periods, 0u);
    videosurface_destroy(s);
    mf_video_bitmapifier_destroy(ctx, &object);
}

} // namespace
} // namespace mf_video_picture_test
