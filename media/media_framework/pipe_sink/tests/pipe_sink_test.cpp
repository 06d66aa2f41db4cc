// Pictures between two frameworks of one process: a pipe_source in one and a
// pipe_sink in the other, joined by the in-process pipe transport; and the
// sink's demultiplexer fed directly with good and bad descriptions and planes.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <thread>
#include <string>
#include <vector>

#include "media/media_framework/pipe_sink/mf_pipe_sink.h"
#include "media/media_framework/pipe_sink/tests/pipe_fixture.h"
#include "media/media_framework/pipe_source/mf_pipe_picture_record.h"
#include "media/media_framework/pipe_source/mf_pipe_source.h"
#include "media/video/surface_draw/surface_draw.h"

using namespace pipe_test;

namespace {

struct sink_stats
{
    uint64_t bytes = 0;
    uint32_t received = 0;
    uint32_t errors = 0;
};

// What a producer's notification does: a run of the source.
void run_now(object& source)
{
    mf_object_post_run(source.ctx, source.o, false);
    mf_schedule_object(source.ctx, source.o, 0);
}

// Joins a sink output to a consumer for the length of a test.
struct link
{
    link(video_output_t* out, video_input_t* in) : out(out) { video_connect(out, in); }
    ~link() { video_disconnect(out); }
    video_output_t* out;
};

sink_stats read_sink_stats()
{
    sink_stats s;
    uint64_t elapsed = 0;
    mf_pipe_sink_get_stats(&s.bytes, &s.received, &s.errors, &elapsed);
    return s;
}

std::vector<uint8_t> record_of(videosurface* picture)
{
    mf_pipe_picture_record_t r;
    mf_pipe_record_fill(&r, picture, false, 0);
    return std::vector<uint8_t>(r.bytes, r.bytes + MF_PIPE_RECORD_SIZE);
}

// The packed Y, U, V bytes of a 4:2:0 picture as the source sends them.
std::vector<uint8_t> packed_planes(videosurface* s)
{
    std::vector<uint8_t> out;
    for (int r = 0; r < s->height; r++)
        out.insert(out.end(), s->y + r * s->stride_y, s->y + r * s->stride_y + s->width);
    for (uint8_t* plane : {s->u, s->v})
        for (int r = 0; r < s->height / 2; r++)
            out.insert(out.end(), plane + r * s->stride_uv, plane + r * s->stride_uv + s->width / 2);
    return out;
}

// Pictures of ffmpeg's test source, planar 4:2:0, read from its raw output.
std::vector<videosurface*> ffmpeg_pictures(int w, int h, int count)
{
    std::vector<videosurface*> out;
    const std::string command = "ffmpeg -nostdin -loglevel error -f lavfi -i testsrc2=size=" + std::to_string(w) +
                                "x" + std::to_string(h) + ":rate=30 -frames:v " + std::to_string(count) +
                                " -f rawvideo -pix_fmt yuv420p -";
    FILE* f = popen(command.c_str(), "r");
    if (f == nullptr)
        return out;
    std::vector<uint8_t> frame(size_t(w) * size_t(h) * 3 / 2);
    for (int n = 0; n < count && fread(frame.data(), 1, frame.size(), f) == frame.size(); n++) {
        videosurface* s = videosurface_create(VIDEOSURFACE_PIXEL_FORMAT_YUV420, w, h, 0);
        const uint8_t* p = frame.data();
        for (int r = 0; r < h; r++, p += w)
            memcpy(s->y + r * s->stride_y, p, size_t(w));
        for (uint8_t* plane : {s->u, s->v})
            for (int r = 0; r < h / 2; r++, p += w / 2)
                memcpy(plane + r * s->stride_uv, p, size_t(w / 2));
        s->metadata.timestamp = 90000u + 3000u * uint32_t(n);
        s->metadata.ssrc = 0x1234000u + uint32_t(n);
        s->metadata.frame_duration = 3000;
        out.push_back(s);
    }
    pclose(f);
    return out;
}

TEST(PipeEndToEnd, PicturesArriveIdenticalAndEachConsumerGetsItsSizeWhichTheProducerSees)
{
    constexpr mf_object_handle_t kHandle = 0x7100;
    object source(kProducer, kHandle, "pipe_source");
    object sink(kConsumer, kHandle, "pipe_sink");
    source.control("add_dest\nmf_handle " + std::to_string(kConsumer));

    consumer whole(true, 0, 0);         // width 0: the picture unscaled
    consumer small(true, 320, 180);     // two halvings of 1280x720
    link l0(mf_pipe_sink_get_output(sink.ctx, sink.o, 0), &whole.input);
    link l1(mf_pipe_sink_get_output(sink.ctx, sink.o, 1), &small.input);

    mf_pipe_enable_checksumming(true);
    auto* src = source.state<mf_pipe_source_context_t>();
    std::vector<videosurface*> sent = ffmpeg_pictures(1280, 720, 3);
    ASSERT_EQ(sent.size(), 3u);
    for (uint32_t i = 0; i < 3; i++) {
        pipe_source_add_surface(src, sent[i]);
        run_now(source);
        ASSERT_TRUE(wait_until([&] { return whole.count() == i + 1 && small.count() == i + 1; }));
    }
    for (uint32_t i = 0; i < 3; i++) {
        videosurface* got = whole.at(i);
        EXPECT_TRUE(same_planes(got, sent[i])) << i;
        EXPECT_EQ(got->metadata.timestamp, sent[i]->metadata.timestamp);
        EXPECT_EQ(got->metadata.ssrc, sent[i]->metadata.ssrc);
        EXPECT_EQ(got->metadata.frame_duration, 3000u);
        EXPECT_EQ(videosurface_checksum_full(got, true), videosurface_checksum_full(sent[i], true));
        EXPECT_EQ(small.at(i)->width, 320);
        EXPECT_EQ(small.at(i)->height, 180);
    }
    // The sink keeps nothing of a delivered picture once its run is over:
    // the consumer's reference is the only one.
    for (uint32_t i = 0; i < 3; i++)
        EXPECT_TRUE(wait_until([&] { return __atomic_load_n(&whole.at(i)->strong_reference_count, __ATOMIC_RELAXED) == 1; },
                               5000))
            << i;
    // The sink's record reaches the producer as one combined wish.
    video_backchannel_data_t wish{};
    ASSERT_TRUE(wait_until([&] {
        pipe_source_get_backchannel_data(src, &wish);
        return wish.max_width == 320;
    }));
    EXPECT_EQ(wish.max_height, 180);
    EXPECT_TRUE(wish.max_size_present);
    EXPECT_TRUE(wish.consumer_count_present);
    EXPECT_EQ(wish.num_consumers, 2);
    EXPECT_FALSE(wish.max_bit_rate_present);  // neither consumer gave a limit

    mf_pipe_enable_checksumming(false);
    for (videosurface* s : sent)
        videosurface_destroy(s);
}

TEST(PipeEndToEnd, PictureInAnotherFormatIsConvertedBeforeSending)
{
    constexpr mf_object_handle_t kHandle = 0x7101;
    object source(kProducer, kHandle, "pipe_source");
    object sink(kConsumer, kHandle, "pipe_sink");
    source.control("add_dest\nmf_handle " + std::to_string(kConsumer));
    consumer whole(true, 0, 0);
    link l0(mf_pipe_sink_get_output(sink.ctx, sink.o, 0), &whole.input);

    videosurface* nv12 = videosurface_random(320, 240);
    ASSERT_EQ(nv12->fmt, VIDEOSURFACE_PIXEL_FORMAT_YUV_NV12);
    pipe_source_add_surface(source.state<mf_pipe_source_context_t>(), nv12);
    run_now(source);
    ASSERT_TRUE(wait_until([&] { return whole.count() == 1; }));
    EXPECT_EQ(whole.at(0)->fmt, VIDEOSURFACE_PIXEL_FORMAT_YUV420);
    EXPECT_EQ(whole.at(0)->width, 320);
    EXPECT_EQ(whole.at(0)->height, 240);
    videosurface_destroy(nv12);
}

TEST(PipeEndToEnd, PictureFromAnotherFrameworkThanTheLearntSourceIsRefused)
{
    constexpr mf_object_handle_t kHandle = 0x7102;
    object source(kProducer, kHandle, "pipe_source");
    object sink(kConsumer, kHandle, "pipe_sink");
    source.control("add_dest\nmf_handle " + std::to_string(kConsumer));
    consumer whole(true, 0, 0);
    link l0(mf_pipe_sink_get_output(sink.ctx, sink.o, 0), &whole.input);
    videosurface* p = pattern_picture(64, 32, 9);
    pipe_source_add_surface(source.state<mf_pipe_source_context_t>(), p);
    run_now(source);
    ASSERT_TRUE(wait_until([&] { return whole.count() == 1; }));
    read_sink_stats();

    // The same object handle from a third framework.
    const std::vector<uint8_t> record = record_of(p);
    const std::vector<uint8_t> planes = packed_planes(p);
    mf_pipe_sink_meta_rx(kConsumer, 0xBEEF0029, kHandle, record.data(), uint32_t(record.size()));
    mf_pipe_sink_surface_rx(kConsumer, 0xBEEF0029, kHandle, planes.data(), uint32_t(planes.size()));
    // The refusal is read from the sink's error status: the framework's
    // periodic status report also takes (and clears) the sink's error count.
    auto refusals = [&] {
        size_t n = 0;
        for (const std::string& e : errors_for(kHandle))
            n += e.find("refused, source is") != std::string::npos;
        return n;
    };
    ASSERT_TRUE(wait_until([&] { return refusals() >= 1; }));
    EXPECT_EQ(refusals(), 1u);
    EXPECT_EQ(sink.state<mf_pipe_sink_context_t>()->source_framework, kProducer);
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    EXPECT_EQ(whole.count(), 1u);
    videosurface_destroy(p);
}

TEST(PipeSinkDemux, RefusesBadDescriptionsAndCountsEachAsAnError)
{
    start_frameworks();
    videosurface* p = pattern_picture(64, 32, 1);
    const std::vector<uint8_t> good = record_of(p);
    struct bad_case
    {
        const char* what;
        std::vector<uint8_t> bytes;
    };
    std::vector<bad_case> cases;
    cases.push_back({"431 bytes", std::vector<uint8_t>(good.begin(), good.end() - 1)});
    std::vector<uint8_t> b = good;
    b[0] ^= 1;
    cases.push_back({"marker", b});
    b = good;
    b[100] ^= 1;
    cases.push_back({"hash", b});
    // Format 5 with a correct hash, and a zero width with a correct hash.
    for (int which = 0; which < 2; which++) {
        mf_pipe_picture_record_t r;
        memcpy(r.bytes, good.data(), MF_PIPE_RECORD_SIZE);
        if (which == 0)
            r.bytes[424] = 5;
        else
            r.bytes[8] = r.bytes[9] = 0;
        const uint32_t h = mf_pipe_record_computed_hash(r.bytes);
        for (int i = 0; i < 4; i++)
            r.bytes[4 + i] = uint8_t(h >> (8 * i));
        cases.push_back({which == 0 ? "format 5" : "width 0", std::vector<uint8_t>(r.bytes, r.bytes + 432)});
    }
    for (const bad_case& c : cases) {
        // A framework's general report also takes (and clears) the sink's
        // counts, and both frameworks send theirs at start-up: a count taken
        // away in between is tried once more.
        sink_stats s;
        for (int attempt = 0; attempt < 3; attempt++) {
            read_sink_stats();
            mf_pipe_sink_meta_rx(kConsumer, kProducer, 0x7200, c.bytes.data(), uint32_t(c.bytes.size()));
            // Planes that follow find no slot: nothing was started.
            const std::vector<uint8_t> planes = packed_planes(p);
            mf_pipe_sink_surface_rx(kConsumer, kProducer, 0x7200, planes.data(), uint32_t(planes.size()));
            s = read_sink_stats();
            if (s.errors != 0 || s.received != 0)
                break;
        }
        EXPECT_EQ(s.errors, 1u) << c.what;
        EXPECT_EQ(s.received, 0u) << c.what;
    }
    videosurface_destroy(p);
}

TEST(PipeSinkDemux, PictureCompletesAtExactlyItsSizeAndOneByteMoreOverflows)
{
    start_frameworks();
    videosurface* p = pattern_picture(64, 32, 2);
    const std::vector<uint8_t> record = record_of(p);
    const std::vector<uint8_t> planes = packed_planes(p);
    ASSERT_EQ(planes.size(), 64u * 32u * 3u / 2u);

    read_sink_stats();
    // Blocks split across plane boundaries and rows.
    mf_pipe_sink_meta_rx(kConsumer, kProducer, 0x7201, record.data(), uint32_t(record.size()));
    mf_pipe_sink_surface_rx(kConsumer, kProducer, 0x7201, planes.data(), 100);
    mf_pipe_sink_surface_rx(kConsumer, kProducer, 0x7201, planes.data() + 100, uint32_t(planes.size() - 101));
    EXPECT_EQ(read_sink_stats().received, 0u);
    mf_pipe_sink_surface_rx(kConsumer, kProducer, 0x7201, planes.data() + planes.size() - 1, 1);
    sink_stats s = read_sink_stats();
    EXPECT_EQ(s.received, 1u);
    EXPECT_EQ(s.errors, 0u);
    EXPECT_EQ(s.bytes, 1u);  // counted since the read above

    // The same picture with one byte too many: overflow, the slot is emptied.
    std::vector<uint8_t> longer = planes;
    longer.push_back(0);
    mf_pipe_sink_meta_rx(kConsumer, kProducer, 0x7201, record.data(), uint32_t(record.size()));
    mf_pipe_sink_surface_rx(kConsumer, kProducer, 0x7201, longer.data(), uint32_t(longer.size()));
    s = read_sink_stats();
    EXPECT_EQ(s.received, 0u);
    EXPECT_EQ(s.errors, 1u);
    mf_pipe_sink_surface_rx(kConsumer, kProducer, 0x7201, planes.data(), uint32_t(planes.size()));
    EXPECT_EQ(read_sink_stats().received, 0u);  // no slot left for it
    videosurface_destroy(p);
}

TEST(PipeSinkDemux, SecondDescriptionOfOneKeyRestartsThePicture)
{
    start_frameworks();
    videosurface* p = pattern_picture(64, 32, 3);
    const std::vector<uint8_t> record = record_of(p);
    const std::vector<uint8_t> planes = packed_planes(p);
    read_sink_stats();
    mf_pipe_sink_meta_rx(kConsumer, kProducer, 0x7202, record.data(), uint32_t(record.size()));
    mf_pipe_sink_surface_rx(kConsumer, kProducer, 0x7202, planes.data(), 500);
    mf_pipe_sink_meta_rx(kConsumer, kProducer, 0x7202, record.data(), uint32_t(record.size()));
    mf_pipe_sink_surface_rx(kConsumer, kProducer, 0x7202, planes.data(), uint32_t(planes.size()));
    const sink_stats s = read_sink_stats();
    EXPECT_EQ(s.errors, 1u);
    EXPECT_EQ(s.received, 1u);  // the restarted picture, whole
    videosurface_destroy(p);
}

TEST(PipeSinkDemux, SixtyFifthPictureInFlightFindsNoSlotUntilOneIsStale)
{
    start_frameworks();
    videosurface* p = pattern_picture(16, 16, 4);
    const std::vector<uint8_t> record = record_of(p);
    read_sink_stats();
    for (uint64_t i = 0; i < MF_PIPE_SINK_SLOTS; i++)
        mf_pipe_sink_meta_rx(kConsumer, kProducer, 0x7300 + i, record.data(), uint32_t(record.size()));
    EXPECT_EQ(read_sink_stats().errors, 0u);
    mf_pipe_sink_meta_rx(kConsumer, kProducer, 0x7400, record.data(), uint32_t(record.size()));
    EXPECT_EQ(read_sink_stats().errors, 1u);  // no free slot
    std::this_thread::sleep_for(std::chrono::milliseconds(MF_PIPE_SINK_STALE_MS + 50));
    mf_pipe_sink_meta_rx(kConsumer, kProducer, 0x7400, record.data(), uint32_t(record.size()));
    EXPECT_EQ(read_sink_stats().errors, 1u);  // a stale slot reclaimed
    const std::vector<uint8_t> planes = packed_planes(p);
    mf_pipe_sink_surface_rx(kConsumer, kProducer, 0x7400, planes.data(), uint32_t(planes.size()));
    EXPECT_EQ(read_sink_stats().received, 1u);
    // Empty the rest so that later tests start with free slots.
    for (uint64_t i = 0; i < MF_PIPE_SINK_SLOTS; i++)
        mf_pipe_sink_surface_rx(kConsumer, kProducer, 0x7300 + i, planes.data(), uint32_t(planes.size()));
    read_sink_stats();
    videosurface_destroy(p);
}

// A consumer whose first picture holds the sink's run until released.
struct holding_consumer
{
    holding_consumer() { video_input_init(&input, this, add, nullptr, nullptr); }
    static void add(void* context, videosurface*)
    {
        auto* c = static_cast<holding_consumer*>(context);
        if (c->got.fetch_add(1) == 0)
            while (!c->release.load())
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    video_input_t input;
    std::atomic<int> got{0};
    std::atomic<bool> release{false};
};

// A picture that arrives while the sink runs: its run request is taken in
// the same pass, before the picture itself is queued. It is still delivered.
TEST(PipeSink, PictureArrivingDuringARunIsDeliveredWithoutAnotherPicture)
{
    constexpr mf_object_handle_t kHandle = 0x7600;
    object sink(kConsumer, kHandle, "pipe_sink");
    holding_consumer held;
    link l0(mf_pipe_sink_get_output(sink.ctx, sink.o, 0), &held.input);
    videosurface* p = pattern_picture(64, 32, 5);
    const std::vector<uint8_t> record = record_of(p);
    const std::vector<uint8_t> planes = packed_planes(p);
    auto send = [&] {
        mf_pipe_sink_meta_rx(kConsumer, kProducer, kHandle, record.data(), uint32_t(record.size()));
        mf_pipe_sink_surface_rx(kConsumer, kProducer, kHandle, planes.data(), uint32_t(planes.size()));
    };
    send();
    ASSERT_TRUE(wait_until([&] { return held.got.load() == 1; }));
    send();  // the sink is inside its run, in the consumer
    held.release = true;
    EXPECT_TRUE(wait_until([&] { return held.got.load() == 2; }, 5000));
    videosurface_destroy(p);
}

TEST(PipeSink, DeliverySizeHalvesTowardsTheWish)
{
    struct size_case
    {
        int want_w, want_h, w, h;
    };
    const size_case cases[] = {
        {320, 180, 320, 180}, {400, 200, 640, 360}, {4096, 4096, 1280, 720}, {1280, 720, 1280, 720},
        {1, 1, 4, 2},  // halves rounded down to even sizes; stops before one reaches 0
    };
    for (const size_case& c : cases) {
        int w = 0, h = 0;
        mf_pipe_sink_delivery_size(1280, 720, 2, c.want_w, c.want_h, &w, &h);
        EXPECT_EQ(w, c.w) << c.want_w;
        EXPECT_EQ(h, c.h) << c.want_h;
    }
}

TEST(PipeSink, UnchangedRecordIsSentThreeTimesThenOnlyAfterHalfASecond)
{
    mf_pipe_sink_context_t c{};
    mf_pipe_backchannel_data_t record{};
    record.bytes[8] = 1;
    std::vector<uint64_t> sends;
    for (uint64_t t = 1000; t <= 1600; t += 33)
        if (mf_pipe_sink_should_send(&c, &record, t)) {
            mf_pipe_sink_note_sent(&c, &record, t);
            sends.push_back(t);
        }
    EXPECT_EQ(sends, (std::vector<uint64_t>{1000, 1033, 1066, 1594}));
    // A changed record goes out at once.
    record.bytes[12] = 64;
    EXPECT_TRUE(mf_pipe_sink_should_send(&c, &record, 1600));
}

TEST(PipeSink, EveryMessageIsRefused)
{
    object sink(kConsumer, 0x7500, "pipe_sink");
    sink.control("add_dest\nmf_handle 1");
    EXPECT_TRUE(wait_until([&] { return errors_for(0x7500).size() >= 2; }));
    const std::vector<std::string> e = errors_for(0x7500);
    ASSERT_GE(e.size(), 2u);
    EXPECT_NE(e[0].find("Unrecognised message add_dest to pipe_sink."), std::string::npos);
}

} // namespace
