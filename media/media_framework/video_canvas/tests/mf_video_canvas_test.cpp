// The "video_canvas" object through the driver: a JPEG slide sent five
// times a second close to ffmpeg's decoding, a bitmap landing where asked,
// a window cut out of the slide, and the refusals of its vocabulary.
#include "media/media_framework/video_canvas/mf_video_canvas.h"

#include "media/media_framework/engine/mf_blob.h"

#include "media/media_framework/video_modifier/tests/mf_video_picture_fixture.h"

namespace mf_video_picture_test {
namespace {

// A canvas with the sink on output 0, asked for before any slide has a
// picture, so the periodic run does not walk the outputs meanwhile.
struct CanvasObject
{
    mf_object_handle_t handle;
    Sink sink;
    video_output_t* out = nullptr;
    explicit CanvasObject(mf_object_handle_t h) : handle(h)
    {
        EXPECT_TRUE(driver()->create(h, "video_canvas"));
        send("trace");
        out = mf_video_canvas_get_output(object_of(h)->framework, object_of(h), 0);
        video_connect(out, &sink.input);
    }
    ~CanvasObject()
    {
        // Back to a slide without a picture: the run stops sending.
        send("configure\nwidth 0\nheight 0");
        send("change_slide\nindex 1");
        video_disconnect(out);
        driver()->destroy(handle);
    }
    void send(const std::string& text) { mf_video_picture_test::send(handle, text, "video_canvas"); }
    void send_with(const std::string& text, const Bytes& data)
    {
        driver()->control(handle, text, data);
        send("trace");
    }
};

TEST(VideoCanvasObject, JpegSlideIsSentFiveTimesASecond)
{
    const std::string jpg = scratch() + "/slide.jpg";
    ASSERT_TRUE(ffmpeg("-f lavfi -i testsrc2=size=320x240:rate=25 -frames:v 1 -q:v 2 " + jpg));
    const std::string ref_path = scratch() + "/slide_ref.yuv";
    ASSERT_TRUE(ffmpeg("-i " + jpg + " -pix_fmt yuvj420p -f rawvideo " + ref_path));
    const Bytes ref = read_bytes(ref_path);
    CanvasObject o(0xCA10);
    o.send_with("image jpeg\nreplace", read_bytes(jpg));
    o.send("change_slide\nindex 0");
    ASSERT_TRUE(wait_until([&] { return o.sink.count() >= 12; }, 60000));
    std::lock_guard<std::mutex> g(o.sink.lock);
    EXPECT_EQ(o.sink.sizes[0], std::make_pair(320, 240));
    EXPECT_GE(psnr(o.sink.got[0], ref), 40.0);
    // The periodic pictures: 200 ms apart on the framework's clock. A run a
    // busy machine held up is made up at once (the runs keep to their grid),
    // so single gaps vary under load while the rate over two seconds holds.
    for (size_t i = 2; i < 12; i++)
        EXPECT_GT(o.sink.stamps[i], o.sink.stamps[i - 1]) << i;
    EXPECT_NEAR(double(o.sink.stamps[11] - o.sink.stamps[1]) / 10, 18000.0, 3600.0);
    EXPECT_TRUE(errors(o.handle).empty());
}

TEST(VideoCanvasObject, BitmapLandsAtItsPlaceAndWindowCutsItsRegion)
{
    CanvasObject o(0xCA20);
    o.send("configure yuv420\nwidth 64\nheight 48\nindex 0");
    // 16 x 8 white pixels in rows of 20, at (8, 4).
    Bytes pixels(size_t(20 * 8 * 4), 0);
    for (size_t p = 0; p < size_t(20 * 8); p++)
        if (p % 20 < 16)
            pixels[p * 4] = pixels[p * 4 + 1] = pixels[p * 4 + 2] = 255;
    o.send_with("bitmap rgb32\nwidth 16\nheight 8\nstride 20\nx 8\ny 4\nindex 0", pixels);
    o.send("change_slide\nindex 0");
    ASSERT_TRUE(wait_until([&] { return o.sink.count() >= 1; }));
    {
        std::lock_guard<std::mutex> g(o.sink.lock);
        ASSERT_EQ(o.sink.sizes.back(), std::make_pair(64, 48));
        const Bytes& p = o.sink.got.back();
        for (int y = 0; y < 48; y++)
            for (int x = 0; x < 64; x++) {
                const bool inside = x >= 8 && x < 24 && y >= 4 && y < 12;
                EXPECT_EQ(p[size_t(y * 64 + x)] > 128, inside) << x << "," << y;
            }
    }
    // A window reaching past the slide's edge: only its part on the slide is copied.
    o.send("window\nx 16\ny 8\nwidth 64\nheight 16");
    const size_t before = o.sink.count();
    o.send("output");
    ASSERT_TRUE(wait_until([&] { return o.sink.count() > before; }));
    std::lock_guard<std::mutex> g(o.sink.lock);
    ASSERT_EQ(o.sink.sizes[before], std::make_pair(64, 16));
    const Bytes& w = o.sink.got[before];
    EXPECT_GT(w[0], 128);                  // slide (16, 8): inside the bitmap
    EXPECT_LT(w[size_t(3 * 64 + 8)], 128);  // slide (24, 11): right of it
    EXPECT_LT(w[size_t(5 * 64)], 128);      // slide (16, 13): below it
    EXPECT_TRUE(errors(o.handle).empty());
}

// An image blob (a 4:2:0 picture: positions and sizes in steps of 2) scaled
// to the asked size and drawn onto the slide at its place: x 11 and width 15
// draw 16 pixels from x 12.
TEST(VideoCanvasObject, BlobRenderDrawsTheScaledBlob)
{
    CanvasObject o(0xCA40);  // the framework, and its blob store, first
    const uint64_t blob = 0x5EC0;
    std::vector<uint32_t> argb(8 * 8, 0xFFFFFFFFu);
    ASSERT_TRUE(mf_blob_create(blob, reinterpret_cast<const uint8_t*>(argb.data()), uint32_t(argb.size() * 4),
                               BLOB_FORMAT_IMAGE_ARGB));
    ASSERT_TRUE(mf_blob_set_argb_data(blob, 8, 8, 8));
    o.send("configure yuv420\nwidth 64\nheight 48");
    o.send("blob_render\nhandle " + std::to_string(blob) + "\nx 11\ny 6\nwidth 15\nheight 8");
    o.send("change_slide\nindex 0");
    ASSERT_TRUE(wait_until([&] { return o.sink.count() >= 1; }));
    std::lock_guard<std::mutex> g(o.sink.lock);
    const Bytes& p = o.sink.got.back();
    int lit = 0, misplaced = 0;
    for (int y = 0; y < 48; y++)
        for (int x = 0; x < 64; x++) {
            const bool inside = x >= 12 && x < 28 && y >= 6 && y < 14;
            const bool white = p[size_t(y * 64 + x)] > 128;
            lit += white && inside ? 1 : 0;
            misplaced += white != inside ? 1 : 0;
        }
    EXPECT_EQ(lit, 16 * 8);
    EXPECT_EQ(misplaced, 0);
    EXPECT_TRUE(errors(o.handle).empty());
    mf_blob_destroy(blob);
}

TEST(VideoCanvasObject, RefusalsAreAnswered)
{
    CanvasObject o(0xCA30);
    o.send("change_slide\nindex 0");
    o.send("configure yuv420\nwidth 32\nheight 32\nindex 2");
    o.send("configure rgb\nwidth 32\nheight 32");
    o.send("configure\nwidth 5000\nheight 32");
    o.send("configure\nwidth 32\nheight 32");
    o.send("bitmap rgb32\nwidth 4\nheight 4");
    o.send_with("bitmap rgb32\nwidth 4\nheight 4", Bytes(60, 0));
    o.send_with("bitmap rgb32\nwidth 8\nheight 4\nstride 4", Bytes(128, 0));
    o.send_with("bitmap rgb32\nwidth 5000\nheight 1", Bytes(20000, 0));
    o.send("image jpeg");
    o.send("blob_render\nhandle 77\nwidth 10\nheight 10");
    o.send("blob_render\nhandle 77\nwidth 0\nheight 10");
    o.send("blob_render\nindex 9\nwidth 10\nheight 10");
    o.send("spin");
    const std::vector<std::string> e = errors(o.handle);
    const std::vector<std::string> expected = {
        "Failed to decode slide 0",
        "Missing slides from 1 to 1.",
        "Bad surface format 2 in configure message to video canvas.",
        "Bad surface dimensions 5000 x 32 in configure message to video canvas.",
        "Bitmap message to video canvas with no data.",
        "Image message to video canvas with no data.",
        "video_canvas: blob_render: bad blob handle: 77\n",
        "video_canvas: blob_render: bad surface dimensions: 0x10\n",
        "Missing slides from 1 to 8.",
        "video_canvas: blob_render: bad slide index: 9\n",
        "Unrecognised message spin to video_canvas.",
        "Unrecognised video canvas message.",
    };
    std::vector<std::string> without_data_texts;
    size_t bad_data = 0;
    for (const std::string& t : e) {
        if (t.find("Bad bitmap data ") == 0 && t.find(" bitmap in bitmap message to video canvas.") != std::string::npos)
            bad_data++;
        else
            without_data_texts.push_back(t);
    }
    EXPECT_EQ(without_data_texts, expected);
    EXPECT_EQ(bad_data, 3u);
}

} // namespace
} // namespace mf_video_picture_test
