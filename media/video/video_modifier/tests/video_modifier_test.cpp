// The modifier: its transforms byte-equal to ffmpeg's filters, the slot
// operations, the queue and delivery with back-channel sizes.
#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "media/media_common/media_environment/media_environment.h"
#include "media/media_common/zq_media_util/zq_media_util.h"
#include "media/video/colourspace/colourspace.h"
#include "media/video/video_modifier/video_modifier.h"
#include "media/video/videosurface/tests/surface_test_util.h"

namespace {

Bytes planes(videosurface_t* s)
{
    videosurface_sync(s, VIDEOSURFACE_PLANE_ALL);
    Bytes out;
    // Packs the frame the way ffmpeg's rawvideo yuv420p file lays it out: all Y rows, then all U
    // rows, then all V rows, with stride padding dropped and chroma sizes rounded up. For 5x3 that
    // gives cw = 3 and ch = 2, so 15 + 6 + 6 = 27 bytes, and the result can be compared byte for
    // byte with a reference file.
    const int cw = (s->width + 1) / 2, ch = (s->height + 1) / 2;
    for (int r = 0; r < s->height; r++)
        out.insert(out.end(), s->y + r * s->stride_y, s->y + r * s->stride_y + s->width);
    for (uint8_t* plane : {s->u, s->v})
        for (int r = 0; r < ch; r++)
            out.insert(out.end(), plane + r * s->stride_uv, plane + r * s->stride_uv + cw);
    return out;
}

// Does the reverse of planes: copies a packed frame into the surface row by row, respecting its
// strides. raw must hold at least w*h + 2*cw*ch bytes, because o simply advances through it.
void fill(videosurface_t* s, const Bytes& raw)
{
    const int cw = (s->width + 1) / 2, ch = (s->height + 1) / 2;
    size_t o = 0;
    for (int r = 0; r < s->height; r++, o += size_t(s->width))
        memcpy(s->y + r * s->stride_y, raw.data() + o, size_t(s->width));
    for (uint8_t* plane : {s->u, s->v})
        for (int r = 0; r < ch; r++, o += size_t(cw))
            memcpy(plane + r * s->stride_uv, raw.data() + o, size_t(cw));
}

// A consumer that keeps what it is given and answers the back-channel query.
struct Sink
{
    video_input_t input;
    // Each delivered surface, with a reference taken in add; clear releases them all.
    std::vector<videosurface_t*> got;
    // query returns this value unchanged. It starts zeroed, so no size is present until a test
    // sets one.
    video_backchannel_data_t answer{};
    // With answers false no back-channel callback is registered, so deliver never scales for this
    // sink.
    explicit Sink(bool answers) { video_input_init(&input, this, add, answers ? query : nullptr, nullptr); }
    ~Sink()
    {
        // The held surfaces are released first; the input is disconnected only if it is still
        // connected, and only then destroyed.
        clear();
        if (input.connected_to != nullptr)
            video_disconnect(input.connected_to);
        video_input_destroy(&input);
    }
    void clear()
    {
        for (videosurface_t* s : got)
            videosurface_destroy(s);
        got.clear();
    }
    // The sink takes its own reference, because deliver releases a scaled copy as soon as add
    // returns and the tests destroy their inputs afterwards.
    static void add(void* c, videosurface* s) { static_cast<Sink*>(c)->got.push_back(videosurface_reference(s)); }
    static void query(void* c, video_backchannel_data_t* d) { *d = static_cast<Sink*>(c)->answer; }
};

struct Modifier
{
    video_modifier_t* m = video_modifier_create(nullptr, "mod");
    // Records every connected index, so the destructor can disconnect each one before the modifier
    // is destroyed.
    std::vector<uint16_t> connected;
    void connect(uint16_t index, Sink& sink)
    {
        // get_output creates the output the first time an index is asked for, so any index can be
        // used here.
        video_connect(video_modifier_get_output(m, index), &sink.input);
        connected.push_back(index);
    }
    ~Modifier()
    {
        for (uint16_t i : connected)
            video_disconnect(video_modifier_get_output(m, i));
        video_modifier_destroy(m);
    }
};

struct Filter
{
    // Pairs a modifier type with the ffmpeg -vf filter that should match it, and with the pixel
    // format used to read and write the reference.
    video_modifier_type_t type;
    const char* vf;
    // negval negates within the range: full range makes it 255 - v, as ours.
    const char* pix_fmt;
};

class ModifierFfmpeg : public testing::TestWithParam<std::pair<int, int>>
{
};

// Each transform through the object's chain equals ffmpeg's filter on the
// same frame, for even and odd sizes.
TEST_P(ModifierFfmpeg, TransformsAreByteEqual)
{
    const auto [w, h] = GetParam();
    TempDir t;
    const std::string size = std::to_string(w) + "x" + std::to_string(h);
    const std::string in = t.path("in.yuv");
    // The source is drawn at the size rounded up to even (353x289 becomes 354x290), cropped to w x
    // h while still 4:4:4, and only then subsampled. The raw frame therefore has exactly w x h
    // luma and rounded-up chroma.
    ASSERT_TRUE(run_ffmpeg("-f lavfi -i testsrc2=size=" + std::to_string(w + (w & 1)) + "x" +
                           std::to_string(h + (h & 1)) + ":rate=25,format=yuv444p,crop=" + std::to_string(w) + ":" +
                           std::to_string(h) + ":0:0 -frames:v 1 -pix_fmt yuv420p -f rawvideo " + in));
    const Bytes raw = read_file(in);
    for (const Filter& f : {Filter{VIDEO_MODIFIER_TYPE_INVERT, "vflip", "yuv420p"},
                            Filter{VIDEO_MODIFIER_TYPE_NEGATIVE, "lutyuv=y=negval", "yuvj420p"},
                            Filter{VIDEO_MODIFIER_TYPE_MONO, "lutyuv=u=128:v=128", "yuv420p"}}) {
        const std::string fmt = f.pix_fmt;
        ASSERT_TRUE(run_ffmpeg("-f rawvideo -pix_fmt " + fmt + " -s " + size + " -i " + in + " -vf " + f.vf +
                               " -pix_fmt " + fmt + " -f rawvideo " + t.path("ref.yuv")));
        const Bytes ref = read_file(t.path("ref.yuv"));
        Modifier mod;
        Sink sink(false);
        mod.connect(0, sink);
        // The modifier is fresh, so slots 0, 1 and 3 stay NULL and only this slot acts.
        ASSERT_TRUE(video_modifier_transform_create(mod.m, 2, f.type, false));
        videosurface_t* s = videosurface_create(VIDEOSURFACE_PIXEL_FORMAT_YUV420, w, h, 0);
        fill(s, raw);
        s->metadata.timestamp = 1234;
        // The callback queues the picture because an output exists; process runs the chain and
        // delivers it.
        video_modifier_callback(mod.m, s);
        video_modifier_process(mod.m);
        ASSERT_EQ(sink.got.size(), 1u);
        EXPECT_NE(sink.got[0], s);
        EXPECT_EQ(sink.got[0]->metadata.timestamp, 1234u);
        EXPECT_TRUE(planes(sink.got[0]) == ref) << f.vf << " " << size;
        // The transform must work on its own copy, so the queued input keeps its original bytes.
        EXPECT_TRUE(planes(s) == raw) << "input untouched";
        videosurface_destroy(s);
    }
}

INSTANTIATE_TEST_SUITE_P(Sizes, ModifierFfmpeg, testing::Values(std::pair{352, 288}, std::pair{353, 289},
                                                                std::pair{5, 3}));

TEST(Modifier, SlotOperations)
{
    Modifier mod;
    video_modifier_t* m = mod.m;
    // Slot 4 equals VIDEO_MODIFIER_SLOTS, so create, destroy and configure all reject it.
    EXPECT_FALSE(video_modifier_transform_create(m, 4, VIDEO_MODIFIER_TYPE_MONO, false));
    EXPECT_FALSE(video_modifier_transform_destroy(m, 4));
    EXPECT_FALSE(video_modifier_transform_configure(m, 4, VIDEO_MODIFIER_TYPE_MONO, false));
    EXPECT_TRUE(video_modifier_transform_create(m, 1, VIDEO_MODIFIER_TYPE_MONO, true));
    // create refuses a slot that is already set, while configure below overwrites it.
    EXPECT_FALSE(video_modifier_transform_create(m, 1, VIDEO_MODIFIER_TYPE_INVERT, false));
    EXPECT_EQ(m->transforms[1].type, VIDEO_MODIFIER_TYPE_MONO);
    EXPECT_TRUE(video_modifier_transform_configure(m, 1, VIDEO_MODIFIER_TYPE_INVERT, false));
    EXPECT_EQ(m->transforms[1].type, VIDEO_MODIFIER_TYPE_INVERT);
    EXPECT_TRUE(video_modifier_transform_create(m, 2, VIDEO_MODIFIER_TYPE_MONO, false));
    // destroy resets the slot to NULL, which lets create succeed on it again.
    EXPECT_TRUE(video_modifier_transform_destroy(m, 2));
    EXPECT_TRUE(video_modifier_transform_create(m, 2, VIDEO_MODIFIER_TYPE_NEGATIVE, false));
    EXPECT_FALSE(video_modifier_transform_create(nullptr, 0, VIDEO_MODIFIER_TYPE_MONO, false));
    EXPECT_EQ(video_modifier_get_input(nullptr), nullptr);
    EXPECT_EQ(video_modifier_get_output(nullptr, 0), nullptr);
    video_modifier_process(nullptr);
    video_modifier_destroy(nullptr);
}

videosurface_t* pattern(int w, int h)
{
    videosurface_t* s = videosurface_create(VIDEOSURFACE_PIXEL_FORMAT_YUV420, w, h, 0);
    Bytes raw(size_t(w * h + 2 * ((w + 1) / 2) * ((h + 1) / 2)));
    for (size_t i = 0; i < raw.size(); i++)
        raw[i] = uint8_t(i * 7 + i / 13);
    fill(s, raw);
    return s;
}

TEST(Modifier, ChainsOfSlots)
{
    struct Case
    {
        std::vector<video_modifier_type_t> slots;
        bool same_picture;   // delivered as the input itself
        bool same_content;
    };
    const Case cases[] = {
        {{}, true, true},
        {{VIDEO_MODIFIER_TYPE_INVERT, VIDEO_MODIFIER_TYPE_INVERT}, false, true},
        {{VIDEO_MODIFIER_TYPE_EDGE}, true, true},
        {{VIDEO_MODIFIER_TYPE_NEGATIVE, VIDEO_MODIFIER_TYPE_NEGATIVE}, false, true},
        {{VIDEO_MODIFIER_TYPE_MONO}, false, false},
    };
    for (const Case& c : cases) {
        Modifier mod;
        Sink sink(false);
        mod.connect(3, sink);
        for (size_t i = 0; i < c.slots.size(); i++)
            video_modifier_transform_configure(mod.m, uint32_t(i), c.slots[i], false);
        videosurface_t* s = pattern(64, 48);
        video_modifier_callback(mod.m, s);
        video_modifier_process(mod.m);
        ASSERT_EQ(sink.got.size(), 1u);
        EXPECT_EQ(sink.got[0] == s, c.same_picture);
        EXPECT_EQ(planes(sink.got[0]) == planes(s), c.same_content);
        videosurface_destroy(s);
    }
}

TEST(Modifier, OtherFormatsLeaveAsPlanar420)
{
    Modifier mod;
    Sink sink(false);
    mod.connect(0, sink);
    videosurface_t* s = videosurface_create(VIDEOSURFACE_PIXEL_FORMAT_RGB32, 32, 16, 0);
    video_modifier_callback(mod.m, s);
    video_modifier_process(mod.m);
    ASSERT_EQ(sink.got.size(), 1u);
    // The test requires that an input that is not 4:2:0 reaches the consumer as planar 4:2:0, even
    // though no slot is set.
    EXPECT_EQ(sink.got[0]->fmt, uint32_t(VIDEOSURFACE_PIXEL_FORMAT_YUV420));
    videosurface_destroy(s);
}

TEST(Modifier, QueueNeedsAnOutputAndHoldsEight)
{
    Modifier mod;
    videosurface_t* s = pattern(16, 16);
    // No output exists yet, so nothing is queued and the full room of 8 comes back.
    EXPECT_EQ(video_modifier_callback(mod.m, s), 8u);
    EXPECT_EQ(mod.m->count, 0);
    // The callback only checks that some output node exists, not that it is connected, so this
    // node is enough to let pictures be queued.
    video_modifier_get_output(mod.m, 7);   // exists, not connected
    for (uint32_t i = 1; i <= 8; i++)
        EXPECT_EQ(video_modifier_callback(mod.m, s), 8 - i);
    // A ninth picture is dropped when the queue is full. Each of the eight queued entries holds
    // its own reference to s.
    EXPECT_EQ(video_modifier_callback(mod.m, s), 0u);
    EXPECT_EQ(mod.m->count, 8);
    // A pass with no connected consumer delivers nothing and empties the queue.
    video_modifier_process(mod.m);
    EXPECT_EQ(mod.m->count, 0);
    videosurface_destroy(s);
}

TEST(Modifier, OutputsSizedByTheirConsumers)
{
    struct Case
    {
        bool answers, size_present, unscaled;
        int w, h, want_w, want_h;
    };
    const Case cases[] = {
        {true, true, false, 640, 360, 640, 360},
        {true, true, false, 1280, 360, 1280, 720},   // one dimension matches: unscaled
        {true, true, true, 640, 360, 1280, 720},
        {true, false, false, 0, 0, 1280, 720},
        {false, false, false, 0, 0, 1280, 720},
    };
    Modifier mod;
    // The Sinks are held by pointer because each registers its own address as the callback
    // context, so it must not move when the vector grows.
    std::vector<std::unique_ptr<Sink>> sinks;
    for (size_t i = 0; i < std::size(cases); i++) {
        sinks.push_back(std::make_unique<Sink>(cases[i].answers));
        sinks.back()->answer.max_size_present = cases[i].size_present;
        sinks.back()->answer.unscaled = cases[i].unscaled;
        sinks.back()->answer.max_width = uint16_t(cases[i].w);
        sinks.back()->answer.max_height = uint16_t(cases[i].h);
        mod.connect(uint16_t(i), *sinks.back());
    }
    videosurface_t* s = pattern(1280, 720);
    video_modifier_callback(mod.m, s);
    video_modifier_process(mod.m);
    for (size_t i = 0; i < std::size(cases); i++) {
        ASSERT_EQ(sinks[i]->got.size(), 1u) << i;
        EXPECT_EQ(sinks[i]->got[0]->width, cases[i].want_w) << i;
        EXPECT_EQ(sinks[i]->got[0]->height, cases[i].want_h) << i;
        // Every unscaled consumer gets the chain's result, which for an empty chain is the input
        // itself.
        EXPECT_EQ(sinks[i]->got[0] == s, cases[i].want_w == 1280) << i;
    }
    videosurface_destroy(s);
    // The outputs are disconnected here and connected is cleared, so the Modifier destructor has
    // nothing left to disconnect.
    for (size_t i = 0; i < std::size(cases); i++)
        video_disconnect(video_modifier_get_output(mod.m, uint16_t(i)));
    mod.connected.clear();
}

uint64_t g_fake_us = 0;
uint64_t slow_clock()
{
    // The clock readings the test expects: the pass starts at T, the first take sees T + 1.1 s,
    // which is under the limit, so one picture goes out; the next sees T + 2.2 s, which is over
    // 2000 ms, so the other three are dropped.
    return g_fake_us += 1100000;   // every reading 1.1 s later
}

// A pass that runs past 2000 ms stops taking pictures and drops the rest.
TEST(Modifier, SlowPassDropsTheRest)
{
    Modifier mod;
    Sink sink(false);
    mod.connect(0, sink);
    videosurface_t* s = pattern(16, 16);
    for (int i = 0; i < 4; i++)
        video_modifier_callback(mod.m, s);
    zq_set_microsecond_clock_fn(slow_clock);
    video_modifier_process(mod.m);
    // Passing null puts back the clock that the other tests use.
    zq_set_microsecond_clock_fn(nullptr);
    EXPECT_EQ(sink.got.size(), 1u);
    EXPECT_EQ(mod.m->count, 0);
    videosurface_destroy(s);
}

// A producer on its own thread while passes and slot changes run: the queue
// ends empty, no more pictures come out than went in, and all are planar 4:2:0.
TEST(Modifier, ProducerOnAnotherThread)
{
    Modifier mod;
    Sink sink(false);
    mod.connect(0, sink);
    std::atomic<bool> done{false};
    std::thread producer([&] {
        videosurface_t* s = pattern(32, 16);
        for (int i = 0; i < 400; i++) {
            video_modifier_callback(mod.m, s);
            if (i % 8 == 7)
                std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
        videosurface_destroy(s);
        done = true;
    });
    int round = 0;
    while (!done) {
        // Types 0 to 3 (NULL, INVERT, NEGATIVE, MONO) rotate through slots 0 to 3 while passes
        // run.
        video_modifier_transform_configure(mod.m, uint32_t(round % 4), video_modifier_type_t(round % 4), false);
        video_modifier_process(mod.m);
        round++;
    }
    producer.join();
    // After the join this last pass drains whatever the producer left. Pictures dropped while the
    // queue was full explain why the bound below is 400 and not an exact count.
    video_modifier_process(mod.m);
    EXPECT_GT(sink.got.size(), 0u);
    EXPECT_LE(sink.got.size(), 400u);
    EXPECT_EQ(mod.m->count, 0);
    for (videosurface_t* s : sink.got)
        EXPECT_EQ(s->fmt, uint32_t(VIDEOSURFACE_PIXEL_FORMAT_YUV420));
}

TEST(Modifier, ApplyTransformOutsideTheChain)
{
    videosurface_t* s = pattern(5, 3);
    // The extra reference balances the release that apply_transform makes of its picture, so s
    // stays valid for the checks below.
    videosurface_reference(s);
    EXPECT_EQ(video_modifier_apply_transform(nullptr, s, VIDEO_MODIFIER_TYPE_EDGE, false), nullptr);
    videosurface_t* up = video_modifier_apply_transform(nullptr, s, VIDEO_MODIFIER_TYPE_X2_UPSCALE, false);
    ASSERT_NE(up, nullptr);
    // An x2 upscale doubles both dimensions: 5x3 becomes 10x6.
    EXPECT_EQ(up->width, 10);
    EXPECT_EQ(up->height, 6);
    videosurface_destroy(up);

    // 5 x 3: the two chroma rows of 3 bytes swap.
    videosurface_t* flipped = video_modifier_invert_host(nullptr, s);
    for (int x = 0; x < 3; x++) {
        EXPECT_EQ(flipped->u[x], s->u[s->stride_uv + x]);
        EXPECT_EQ(flipped->v[s->stride_uv + x], s->v[x]);
    }
    videosurface_destroy(flipped);
    // A null picture gives a null result.
    EXPECT_EQ(video_modifier_invert_host(nullptr, nullptr), nullptr);
    videosurface_destroy(s);
}

} // namespace
