// The "video_file" object through the driver: an ffmpeg clip played to a
// consumer byte-equal and 3600 ticks apart, the frame order with a limit and
// reflection, running-number stamps, scaling to a consumer's size hint, and
// the refusals of its vocabulary.
#include "media/media_framework/video_file/mf_video_file.h"

#include "media/media_framework/video_modifier/tests/mf_video_picture_fixture.h"

namespace mf_video_picture_test {
namespace {

// One planar 4:2:0 frame at 320x240 holds 76800 luma bytes plus two 19200-byte chroma planes,
// 115200 bytes in all.
constexpr size_t kFrameBytes = 320 * 240 * 3 / 2;

const std::string& clip()
{
    // Made once per test process by the static's initialiser: 50 frames at 25 frames a second,
    // which every clip test reads back.
    static const std::string path = [] {
        const std::string p = scratch() + "/clip_320x240_25.yuv";
        EXPECT_TRUE(ffmpeg("-f lavfi -i testsrc2=size=320x240:rate=25 -frames:v 50 -pix_fmt yuv420p -f rawvideo " + p));
        return p;
    }();
    return path;
}

Bytes frame_of(const Bytes& file, size_t index)
{
    // Frame index is the byte slice from index*115200 up to (index+1)*115200 of the raw file.
    return Bytes(file.begin() + long(index * kFrameBytes), file.begin() + long((index + 1) * kFrameBytes));
}

// A video file object with the sink on output 0, connected before any file
// is open, so the run never walks the outputs while the test changes them.
struct FileObject
{
    mf_object_handle_t handle;
    Sink sink;
    video_output_t* out = nullptr;
    FileObject(mf_object_handle_t h, bool answers = false) : handle(h), sink(answers)
    {
        EXPECT_TRUE(driver()->create(h, "video_file"));
        send("configure");
        out = mf_video_file_get_output(nullptr, object_of(h), 0);
        video_connect(out, &sink.input);
    }
    ~FileObject()
    {
        send("input");  // closes the file: the run idles and leaves the outputs alone
        video_disconnect(out);
        driver()->destroy(handle);
    }
    // Gives the tests direct access to the object's settings so they can check defaults and
    // clamping.
    mf_video_file_context_t* context() { return static_cast<mf_video_file_context_t*>(object_of(handle)->state); }
    void send(const std::string& text) { mf_video_picture_test::send(handle, text, "video_file"); }
};

// At 90 kHz, 25 frames a second gives 90000/25 = 3600 ticks between stamps.
TEST(VideoFileObject, PlaysTheClipByteEqualAndPaced)
{
    const Bytes file = read_bytes(clip());
    ASSERT_EQ(file.size(), 50 * kFrameBytes);
    FileObject o(0xC010);
    // Frame numbers are off so the pictures can equal the file's bytes, and loop is off so exactly
    // 50 frames arrive.
    o.send("configure\nwrite_frame_numbers off\nloop off");
    o.send("input " + clip());
    ASSERT_TRUE(wait_until([&] { return o.sink.count() >= 50; }, 60000));
    // Loop off: no more than the file's frames.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    std::lock_guard<std::mutex> g(o.sink.lock);
    // The 200 ms wait above gives any extra frame time to arrive before the count is checked.
    ASSERT_EQ(o.sink.got.size(), 50u);
    for (size_t i = 0; i < 50; i++) {
        EXPECT_TRUE(o.sink.got[i] == frame_of(file, i)) << i;
        EXPECT_EQ(o.sink.sizes[i], std::make_pair(320, 240));
        if (i > 0) {
            EXPECT_EQ(o.sink.stamps[i] - o.sink.stamps[i - 1], 3600u) << i;
        }
    }
    EXPECT_TRUE(errors(o.handle).empty());
}

TEST(VideoFileObject, LimitWithReflectionRunsBackAndForth)
{
    const Bytes file = read_bytes(clip());
    FileObject o(0xC020);
    // With limit 3 and reflection on, the expected order is 0,1,2,1,0 repeated, a period of 2*3-1
    // = 5 frames, so frame 0 shows twice in a row at each turn.
    o.send("configure\nwrite_frame_numbers off\nlimit_frames 3\nreflection on");
    o.send("input " + clip());
    ASSERT_TRUE(wait_until([&] { return o.sink.count() >= 11; }, 60000));
    std::lock_guard<std::mutex> g(o.sink.lock);
    const size_t expected[] = {0, 1, 2, 1, 0, 0, 1, 2, 1, 0, 0};
    for (size_t i = 0; i < 11; i++) {
        EXPECT_TRUE(o.sink.got[i] == frame_of(file, expected[i])) << i;
    }
}

TEST(VideoFileObject, StampsReadBackInOrderAndStopAtTheLimit)
{
    FileObject o(0xC030);
    // Frame numbers keep their default of on and are read back from the pictures; with loop off
    // and limit 10, numbers 0 to 9 arrive and nothing after them.
    o.send("configure\nlimit_frames 10\nloop off");
    o.send("input " + clip());
    ASSERT_TRUE(wait_until([&] { return o.sink.count() >= 10; }, 60000));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    std::lock_guard<std::mutex> g(o.sink.lock);
    EXPECT_EQ(o.sink.numbers, (std::vector<int>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9}));
}

TEST(VideoFileObject, ScalesToTheConsumersSizeHint)
{
    const std::string big = scratch() + "/big_1280x720_25.yuv";
    ASSERT_TRUE(ffmpeg("-f lavfi -i testsrc2=size=1280x720:rate=25 -frames:v 3 -pix_fmt yuv420p -f rawvideo " + big));
    struct Case
    {
        uint16_t width, height, consumers;
        bool consumers_present;
        std::pair<int, int> expected;
    };
    // A 1280x720 source is checked against each consumer hint. With one consumer it becomes
    // 640x360. With two consumers or no count, only halvings that stay at or above the hint are
    // made, so 720 goes to 360 but not to 180. A width of 0 leaves the picture full size.
    const Case cases[] = {
        {640, 360, 1, true, {640, 360}},
        {320, 240, 2, true, {640, 360}},   // one more halving would fall below 240
        {320, 240, 0, false, {640, 360}},  // no count: many consumers
        {0, 240, 1, true, {1280, 720}},
    };
    uint16_t serial = 0;
    for (const Case& c : cases) {
        // Each case gets a fresh object and handle, with a sink that answers with that case's
        // hint.
        FileObject o(mf_object_handle_t(0xC040 + serial++), true);
        o.sink.answer.max_size_present = 1;
        o.sink.answer.max_width = c.width;
        o.sink.answer.max_height = c.height;
        o.sink.answer.consumer_count_present = c.consumers_present ? 1 : 0;
        o.sink.answer.num_consumers = c.consumers;
        o.send("configure\nlimit_frames 1\nloop off");
        o.send("input " + big);
        ASSERT_TRUE(wait_until([&] { return o.sink.count() >= 1; }, 60000));
        std::lock_guard<std::mutex> g(o.sink.lock);
        EXPECT_EQ(o.sink.sizes[0], c.expected) << c.width << "x" << c.height << " " << c.consumers;
    }
}

// One consumer and a 320x240 hint on a 1280x720 source give about 320x180, keeping the 16:9 shape
// inside the hint; the 8 pixels of slack allow for rounding.
TEST(VideoFileObject, ApproximateSizeKeepsTheAspectRatio)
{
    const std::string big = scratch() + "/big_1280x720_25.yuv";
    ASSERT_TRUE(ffmpeg("-f lavfi -i testsrc2=size=1280x720:rate=25 -frames:v 3 -pix_fmt yuv420p -f rawvideo " + big));
    FileObject o(0xC050, true);
    o.sink.answer.max_size_present = 1;
    o.sink.answer.max_width = 320;
    o.sink.answer.max_height = 240;
    o.sink.answer.consumer_count_present = 1;
    o.sink.answer.num_consumers = 1;
    o.send("configure\nlimit_frames 1\nloop off");
    o.send("input " + big);
    ASSERT_TRUE(wait_until([&] { return o.sink.count() >= 1; }, 60000));
    std::lock_guard<std::mutex> g(o.sink.lock);
    EXPECT_NEAR(o.sink.sizes[0].first, 320, 8);
    EXPECT_NEAR(o.sink.sizes[0].second, 180, 8);
}

// In the final check the reflected period, 2*0x90000000-1, does not fit in 32 bits. Count
// 0xFFFFFFFF falls in the backward half and maps to 2*0x90000000-2-0xFFFFFFFF = 0x1FFFFFFF.
TEST(VideoFileObject, FrameOrderTable)
{
    struct Case
    {
        uint32_t limit;
        bool reflection;
        std::vector<int32_t> order;
    };
    // Without reflection the order cycles with a period equal to the limit; a limit of 0 gives -1
    // at every count, meaning there is nothing to play.
    const Case cases[] = {
        {3, true, {0, 1, 2, 1, 0, 0, 1, 2, 1, 0, 0}},
        {3, false, {0, 1, 2, 0, 1, 2, 0, 1, 2, 0, 1}},
        {1, true, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
        {0, true, {-1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1}},
        {0, false, {-1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1}},
    };
    for (const Case& c : cases) {
        std::vector<int32_t> got;
        for (uint32_t n = 0; n < 11; n++)
            got.push_back(mf_video_file_frame_index(n, c.limit, c.reflection));
        EXPECT_EQ(got, c.order) << c.limit << " " << c.reflection;
    }
    // Limits beyond half the counter's range reflect without overflow.
    EXPECT_EQ(mf_video_file_frame_index(0xFFFFFFFFu, 0x90000000u, true), 0x1FFFFFFF);
}

TEST(VideoFileObject, SettingsAndRefusals)
{
    FileObject o(0xC060);
    mf_video_file_context_t* c = o.context();
    // These are the defaults right after create: limit 100000, with loop and frame numbers on.
    EXPECT_EQ(c->limit_frames, 100000u);
    EXPECT_TRUE(c->loop);
    EXPECT_TRUE(c->write_frame_numbers);
    // Override 0 is refused with an error and the file's own rate of 25 is kept; the limit drops
    // from 100000 to the clip's 50.
    o.send("input " + clip() + "\nframerate_override 0");
    ASSERT_NE(c->file, nullptr);
    EXPECT_FLOAT_EQ(videofile_framerate(c->file), 25.0f);
    EXPECT_EQ(c->limit_frames, 50u);
    // 1250 hundredths is 12.5 frames a second, and the limit stays at 50.
    o.send("input " + clip() + "\nframerate_override 1250");
    ASSERT_NE(c->file, nullptr);
    EXPECT_FLOAT_EQ(videofile_framerate(c->file), 12.5f);
    // Valid keys still apply around the bad ones: "sometimes" is not "on", so loop turns off, and
    // burst_output turns on. The bad prefetch count and the unknown "speed" key only add errors.
    o.send("configure\nloop sometimes\nburst_output on\nprefetch_frames x\nspeed 2");
    EXPECT_FALSE(c->loop);
    EXPECT_TRUE(c->burst_output);
    EXPECT_EQ(c->limit_frames, 50u);
    o.send("trace\nenabled yes");
    EXPECT_NE(c->trace.fn, nullptr);
    o.send("trace");
    EXPECT_EQ(c->trace.fn, nullptr);
    // A file that does not open leaves no file and, as the check below shows, no error from this
    // object.
    o.send("input " + scratch() + "/missing_320x240_25.yuv");
    EXPECT_EQ(c->file, nullptr);
    o.send("play");
    // "play" yields two errors: first the parser's unknown-message text, then the object's own.
    EXPECT_EQ(errors(o.handle), (std::vector<std::string>{
                                    "Bad framerate_override 0 for video_file input, the file's rate is kept",
                                    "Unable to parse x for parameter configure.prefetch_frames",
                                    "Unrecognised parameter speed in configure to video_file.",
                                    "Unrecognised message play to video_file.",
                                    "Unrecognised video file message\n",
                                }));
}

} // namespace
} // namespace mf_video_picture_test
