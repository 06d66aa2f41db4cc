// The "video_scaler" object through the driver: "configure" sets size,
// aspect behaviour and minimum frame period as a whole, and pictures through
// it stay close to ffmpeg's scale and crop chains.
#include "media/media_framework/video_scaler/mf_video_scaler.h"

#include "media/media_framework/video_modifier/tests/mf_video_picture_fixture.h"

namespace mf_video_picture_test {
namespace {

struct ScalerObject
{
    mf_object_handle_t handle;
    explicit ScalerObject(mf_object_handle_t h) : handle(h) { EXPECT_TRUE(driver()->create(h, "video_scaler")); }
    ~ScalerObject() { driver()->destroy(handle); }
    // Unlike the modifier, the state here is the engine itself.
    video_scaler_t* engine() { return static_cast<video_scaler_t*>(object_of(handle)->state); }
    void send(const std::string& text) { mf_video_picture_test::send(handle, text, "video_scaler"); }
};

TEST(VideoScalerObject, ConfigureSetsEverySettingAndResetsWhatItOmits)
{
    ScalerObject o(0xE010);
    // Crop sets both preserve_aspect_ratio and crop to 1; the bare flag gives a period of 1.
    o.send("configure\nwidth 640\nheight 360\npreserve_aspect_ratio crop\nmin_frame_period");
    video_scaler_t* s = o.engine();
    EXPECT_EQ(std::make_pair(s->width, s->height), std::make_pair(640, 360));
    EXPECT_EQ(std::make_pair(s->preserve_aspect_ratio, s->crop), std::make_pair(uint8_t(1), uint8_t(1)));
    EXPECT_EQ(s->min_frame_period, 1);
    // Width and height alone: back to stretching, no minimum period.
    o.send("configure\nwidth 320\nheight 180");
    EXPECT_EQ(std::make_pair(s->width, s->height), std::make_pair(320, 180));
    EXPECT_EQ(std::make_pair(s->preserve_aspect_ratio, s->crop), std::make_pair(uint8_t(0), uint8_t(0)));
    EXPECT_EQ(s->min_frame_period, 0);
    // "40" after the flag is ignored: the engine still stores 1, and pad sets crop 0.
    o.send("configure\nwidth 320\nheight 180\npreserve_aspect_ratio pad\nmin_frame_period 40");
    EXPECT_EQ(std::make_pair(s->preserve_aspect_ratio, s->crop), std::make_pair(uint8_t(1), uint8_t(0)));
    EXPECT_EQ(s->min_frame_period, 1);
    // Another word leaves the behaviour as it was.
    o.send("configure\nwidth 320\nheight 180\npreserve_aspect_ratio zoom");
    EXPECT_EQ(std::make_pair(s->preserve_aspect_ratio, s->crop), std::make_pair(uint8_t(1), uint8_t(0)));
    // An unknown aspect word is not reported as an error.
    EXPECT_TRUE(errors(o.handle).empty());
}

TEST(VideoScalerObject, MissingSizeIsReportedAndTheRestStillApplies)
{
    ScalerObject o(0xE020);
    o.send("configure\nwidth 200\nheight 100");
    // Width is missing, so the size stays 200x100 and an error is sent, yet crop and the period
    // flag still apply.
    o.send("configure\nheight 360\npreserve_aspect_ratio crop\nmin_frame_period");
    video_scaler_t* s = o.engine();
    EXPECT_EQ(std::make_pair(s->width, s->height), std::make_pair(200, 100));
    EXPECT_EQ(s->crop, 1);
    EXPECT_EQ(s->min_frame_period, 1);
    // "abc" fails to parse, leaving width 0, so the size again stays; "scale" is an unknown key.
    o.send("configure\nwidth abc\nheight 90\nscale 2");
    EXPECT_EQ(std::make_pair(s->width, s->height), std::make_pair(200, 100));
    o.send("resize");
    // The generic answer to "resize" is kept because it follows the parser's error rather than a
    // send() marker, which errors() only skips after.
    EXPECT_EQ(errors(o.handle), (std::vector<std::string>{
                                    "Width and height not set in scaler configure",
                                    "Unable to parse abc for parameter configure.width",
                                    "Unrecognised parameter scale in configure to video_scaler.",
                                    "Width and height not set in scaler configure",
                                    "Unrecognised message resize to video_scaler.",
                                    "Unrecognised video I/O message\n",
                                }));
}

// The scaled picture out of the object against ffmpeg's chain on the same frame.
TEST(VideoScalerObject, PicturesMatchFfmpegScaling)
{
    const std::string in = scratch() + "/scale_in.yuv";
    ASSERT_TRUE(ffmpeg("-f lavfi -i testsrc2=size=320x240:rate=25 -frames:v 1 -pix_fmt yuv420p -f rawvideo " + in));
    const Bytes raw = read_bytes(in);
    struct Case
    {
        const char* configure;
        const char* vf;
        int w, h;
        double min_db;
    };
    // Crop scales 320x240 to fill width 320, then takes 120 rows from the middle. Pad fits height
    // 120 as 160x120 and centres it with bars 80 columns wide on each side.
    const Case cases[] = {
        {"configure\nwidth 160\nheight 120", "scale=160:120", 160, 120, 35.0},
        {"configure\nwidth 320\nheight 120\npreserve_aspect_ratio crop", "scale=320:240,crop=320:120", 320, 120, 30.0},
        {"configure\nwidth 320\nheight 120\npreserve_aspect_ratio pad", "scale=160:120,pad=320:120:80:0:black", 320, 120,
         30.0},
    };
    uint16_t serial = 0;
    for (const Case& c : cases) {
        const std::string ref_path = scratch() + "/scale_ref.yuv";
        ASSERT_TRUE(ffmpeg("-f rawvideo -pix_fmt yuv420p -s 320x240 -i " + in + " -vf " + c.vf +
                           " -pix_fmt yuv420p -f rawvideo " + ref_path));
        const Bytes ref = read_bytes(ref_path);
        ScalerObject o(mf_object_handle_t(0xE030 + serial++));
        o.send(c.configure);
        mf_object_t* object = object_of(o.handle);
        Sink sink;
        // Output index 3 and input index 5 are passed; the scaler's getters ignore the index.
        video_connect(mf_video_scaler_get_output(nullptr, object, 3), &sink.input);
        feed(object, mf_video_scaler_get_input(nullptr, object, 5), raw, 320, 240);
        ASSERT_TRUE(wait_until([&] { return sink.count() >= 1; })) << c.vf;
        // The lock is held for the rest of the iteration, including the continue below.
        std::lock_guard<std::mutex> g(sink.lock);
        EXPECT_EQ(sink.sizes[0], std::make_pair(c.w, c.h)) << c.vf;
        if (std::string(c.vf).find("pad") == std::string::npos) {
            // Unpadded cases compare every plane of the frame.
            EXPECT_GE(psnr(sink.got[0], ref), c.min_db) << c.vf;
            continue;
        }
        // Padded: the picture between the bars against ffmpeg's (luma), and
        // bars of one dark level (the engine's bars are luma 0, ffmpeg's 16).
        Bytes ours, theirs;
        std::vector<uint8_t> bars;
        for (int y = 0; y < 120; y++)
            for (int x = 0; x < 320; x++) {
                // i = y*320 + x indexes only the luma plane, which is the first 320*120 bytes of
                // both buffers.
                const size_t i = size_t(y * 320 + x);
                if (x >= 80 && x < 240) {
                    ours.push_back(sink.got[0][i]);
                    theirs.push_back(ref[i]);
                } else if (x < 78 || x >= 242) {
                    bars.push_back(sink.got[0][i]);
                }
            }
        EXPECT_GE(psnr(ours, theirs), c.min_db) << c.vf;
        // Every bar byte holds one level, so the maximum equals the minimum.
        EXPECT_EQ(*std::max_element(bars.begin(), bars.end()), *std::min_element(bars.begin(), bars.end()));
        EXPECT_LE(bars[0], 16);
    }
}

} // namespace
} // namespace mf_video_picture_test
