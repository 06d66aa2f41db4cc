// The pipe source alone: its control texts and destinations, the combined
// wish of its sinks, and what it hands the pipe transport per run (caught
// here by receivers of the test's own).
#include <gtest/gtest.h>

#include <functional>
#include <mutex>
#include <vector>

#include "media/media_framework/pipe_sink/tests/pipe_fixture.h"
#include "media/media_framework/pipe_source/mf_pipe_picture_record.h"
#include "media/media_framework/pipe_source/mf_pipe_source.h"
#include "media/video/surface_draw/surface_draw.h"
#include "media/video/videosurface/surface_fifo_basic.h"

using namespace pipe_test;

namespace {

// One captured delivery: the destination it was addressed to, whether it came through the
// description receiver (true) or the plane receiver, and a copy of its bytes, since the
// transport's plane buffer lives only for the call.
struct delivery
{
    mf_handle_t destination;
    bool description;
    std::vector<uint8_t> bytes;
};

// Guards g_deliveries, which the receivers fill on whichever thread is sending (a worker in the
// rerun test) while the test thread drains it.
std::mutex g_deliveries_mutex;
std::vector<delivery> g_deliveries;

// Runs once inside the next description delivery, while that send holds the pipe.
std::function<void()> g_inside_send;

// Records the delivery under the mutex, then lets go of the mutex before running the hook, so a
// hook that waits on other threads does not hold up their receivers. Swapping the hook out first
// makes it run once and leaves g_inside_send empty even if the hook causes another description
// delivery.
void on_description(mf_handle_t d, mf_handle_t, mf_object_handle_t, const uint8_t* b, uint32_t n)
{
    {
        std::lock_guard<std::mutex> lock(g_deliveries_mutex);
        g_deliveries.push_back({d, true, std::vector<uint8_t>(b, b + n)});
    }
    std::function<void()> hook;
    hook.swap(g_inside_send);
    if (hook)
        hook();
}
void on_plane(mf_handle_t d, mf_handle_t, mf_object_handle_t, const uint8_t* b, uint32_t n)
{
    std::lock_guard<std::mutex> lock(g_deliveries_mutex);
    g_deliveries.push_back({d, false, std::vector<uint8_t>(b, b + n)});
}

// Hands back everything captured so far and leaves the list empty, so each check sees only
// deliveries since the previous take.
std::vector<delivery> take_deliveries()
{
    std::lock_guard<std::mutex> lock(g_deliveries_mutex);
    std::vector<delivery> out;
    out.swap(g_deliveries);
    return out;
}

// The static's initialiser runs once per process, so the frameworks are started and this file's
// receivers installed once, however many tests call start.
void start()
{
    static bool started = [] {
        start_frameworks();
        mf_pipe_lowlevel_init(on_description, on_plane);
        return true;
    }();
    (void)started;
}

// Builds a sink's back-channel record through the codec; the arguments come in pairs (size with w
// and h, value with v, count with n), while mf_pipe_feedback_t takes the three flags before the
// numbers.
mf_pipe_backchannel_data_t wish_record(mf_handle_t sink, bool size, uint16_t w, uint16_t h, bool value,
                                       uint32_t v, bool count, uint16_t n)
{
    mf_pipe_feedback_t f{sink, size, value, count, w, h, v, n};
    mf_pipe_backchannel_data_t r;
    mf_pipe_feedback_encode(&f, &r);
    return r;
}

// Reads the source's current combination of all its sinks' wishes into a zeroed record.
video_backchannel_data_t combined_of(mf_pipe_source_context_t* c)
{
    video_backchannel_data_t d{};
    pipe_source_get_backchannel_data(c, &d);
    return d;
}

// Each control text is sent in turn and its error statuses and destination count checked; with 12
// added first and removed last and the failing texts between, 13 is left in slot 0.
TEST(PipeSourceMessages, EachProblemIsAnErrorStatusAndTheParseGoesOn)
{
    start();
    struct message_case
    {
        const char* text;
        std::vector<std::string> errors;
        int dests_after;
    };
    // The third text shows the parse going on past an unknown parameter: 13 is still added,
    // raising the count to 2, while the duplicate 12 after it leaves the count alone.
    const message_case cases[] = {
        {"add_dest\nmf_handle 12", {}, 1},
        {"add_dest\nmf_handle x1", {"Unable to parse x1 for parameter add_dest.mf_handle"}, 1},
        {"add_dest\nbogus 1\nmf_handle 13", {"Unrecognised parameter bogus in add_dest to pipe_source."}, 2},
        {"add_dest\nmf_handle 12", {"add_dest to pipe_source: destination 12 already present"}, 2},
        {"remove_dest\nmf_handle 99", {"remove_dest to pipe_source: unknown destination 99"}, 2},
        {"remove_dest\nmf_handle -1", {"Unable to parse -1 for parameter remove_dest.mf_handle"}, 2},
        {"frobnicate\nmf_handle 12",
         {"Unrecognised message frobnicate to pipe_source.", "mf_pipe_source: unrecognised message"}, 2},
        {"remove_dest\nmf_handle 12", {}, 1},
    };
    object source(kProducer, 0x8100, "pipe_source");
    auto* c = source.state<mf_pipe_source_context_t>();
    // Count of error statuses already checked, so each case compares only the ones its own text
    // produced.
    size_t seen = 0;
    for (const message_case& m : cases) {
        source.control(m.text);
        // An error status may still be on its way when the command counts as processed.
        wait_until([&] { return errors_for(0x8100).size() >= seen + m.errors.size() && c->dest_count == m.dests_after; },
                   10000);
        const std::vector<std::string> all = errors_for(0x8100);
        const std::vector<std::string> fresh(all.begin() + long(seen), all.end());
        seen = all.size();
        EXPECT_EQ(fresh, m.errors) << m.text;
        EXPECT_EQ(c->dest_count, m.dests_after) << m.text;
    }
    EXPECT_EQ(c->dests[0], 13u);
}

// With i running to MAX + 1 the last add is refused; the expected text names 65, so the test holds
// for a limit of 64.
TEST(PipeSourceMessages, SixtyFifthDestinationIsRefusedAndNothingChanges)
{
    start();
    object source(kProducer, 0x8101, "pipe_source");
    for (int i = 1; i <= MF_PIPE_SOURCE_MAX_DESTS + 1; i++)
        source.control("add_dest\nmf_handle " + std::to_string(i));
    auto* c = source.state<mf_pipe_source_context_t>();
    EXPECT_EQ(c->dest_count, MF_PIPE_SOURCE_MAX_DESTS);
    // The last kept slot still holds handle MAX, the one added just before the refusal, so the
    // refused add changed nothing.
    EXPECT_EQ(c->dests[MF_PIPE_SOURCE_MAX_DESTS - 1], uint64_t(MF_PIPE_SOURCE_MAX_DESTS));
    // The count is checked at once, but the error status may come later, so it is waited for.
    wait_until([&] { return !errors_for(0x8101).empty(); }, 10000);
    EXPECT_EQ(errors_for(0x8101), std::vector<std::string>{"add_dest to pipe_source: no room for destination 65"});
}

// Two sinks' wishes combine per field: width and height each take the largest (640 from one, 360
// from the other), the bit rate the largest, and consumer counts add up, 2 + 1 = 3.
TEST(PipeSourceFeedback, SinksWishesCombineAndARemovedSinkLeavesTheOthers)
{
    start();
    constexpr mf_object_handle_t kHandle = 0x8102;
    object source(kProducer, kHandle, "pipe_source");
    auto* c = source.state<mf_pipe_source_context_t>();

    video_backchannel_data_t d = combined_of(c);  // no destination: the start values
    EXPECT_TRUE(d.max_size_present && d.max_bit_rate_present && d.consumer_count_present);
    EXPECT_EQ(d.max_width, 0);
    EXPECT_EQ(d.max_height, 0);
    EXPECT_EQ(d.max_bit_rate, 64000u);
    EXPECT_EQ(d.num_consumers, 0);

    source.control("add_dest\nmf_handle 1001");
    source.control("add_dest\nmf_handle 1002");
    // Sink 1001 wants 640x180, 100000 and 2 consumers; sink 1002 wants 320x360, 50000 and 1.
    mf_pipe_backchannel_data_t a = wish_record(1001, true, 640, 180, true, 100000, true, 2);
    mf_pipe_backchannel_data_t b = wish_record(1002, true, 320, 360, true, 50000, true, 1);
    mf_pipe_source_backchannel_rx(kProducer, kHandle, 1001, &a);
    mf_pipe_source_backchannel_rx(kProducer, kHandle, 1002, &b);
    // Received records are combined later, so the summed count is waited for before the other
    // fields are read.
    ASSERT_TRUE(wait_until([&] { return combined_of(c).num_consumers == 3; }));
    d = combined_of(c);
    EXPECT_EQ(d.max_width, 640);
    EXPECT_EQ(d.max_height, 360);
    EXPECT_EQ(d.max_bit_rate, 100000u);
    EXPECT_TRUE(d.max_size_present && d.max_bit_rate_present);

    source.control("remove_dest\nmf_handle 1001");
    // Read without waiting: by the time control returns from remove_dest the combination no longer
    // includes 1001.
    d = combined_of(c);
    EXPECT_EQ(d.max_width, 320);
    EXPECT_EQ(d.max_height, 360);
    EXPECT_EQ(d.max_bit_rate, 64000u);  // the largest, starting from 64000
    EXPECT_EQ(d.num_consumers, 1);

    // A sink that gives no size or count takes those flags away.
    mf_pipe_backchannel_data_t bare = wish_record(1002, false, 0, 0, true, 70000, false, 0);
    mf_pipe_source_backchannel_rx(kProducer, kHandle, 1002, &bare);
    ASSERT_TRUE(wait_until([&] { return !combined_of(c).max_size_present; }));
    d = combined_of(c);
    EXPECT_FALSE(d.consumer_count_present);
    EXPECT_EQ(d.num_consumers, 0);
    // The bit rate still starts from 64000 and takes the largest: 70000.
    EXPECT_EQ(d.max_bit_rate, 70000u);
}

// One run sends two of the three queued pictures; each goes out as a description record then three
// planes, and each piece goes to 2001 and then 2002 before the next piece, so a picture is 8
// deliveries and the run 2 × 4 × 2 = 16.
TEST(PipeSourceSend, TwoPicturesPerRunEachAsDescriptionAndThreePackedPlanesToEveryDestination)
{
    start();
    constexpr mf_object_handle_t kHandle = 0x8103;
    object source(kProducer, kHandle, "pipe_source");
    auto* c = source.state<mf_pipe_source_context_t>();
    source.control("add_dest\nmf_handle 2001");
    source.control("add_dest\nmf_handle 2002");
    take_deliveries();

    // With checksumming on, each description carries the checksum flag and the picture's full
    // checksum, both checked below.
    mf_pipe_enable_checksumming(true);
    std::vector<videosurface*> pictures;
    for (uint32_t i = 0; i < 3; i++) {
        pictures.push_back(pattern_picture(64, 48, i));
        pipe_source_add_surface(c, pictures.back());
    }
    // The test is the only caller of the run: nothing here makes the engine run it.
    mf_pipe_source_run(source.ctx, source.o);
    std::vector<delivery> got = take_deliveries();
    ASSERT_EQ(got.size(), 2u * 4u * 2u);
    for (size_t p = 0; p < 2; p++) {
        // The 8 deliveries of picture p: even indexes to 2001, odd to 2002; index 0 is the
        // description and 2, 4 and 6 are the three planes.
        const delivery* d = &got[p * 8];
        for (int k = 0; k < 8; k++)
            EXPECT_EQ(d[k].destination, k % 2 == 0 ? 2001u : 2002u);
        ASSERT_TRUE(d[0].description);
        const uint8_t* r = d[0].bytes.data();
        ASSERT_EQ(d[0].bytes.size(), MF_PIPE_RECORD_SIZE);
        EXPECT_EQ(mf_pipe_record_marker(r), MF_PIPE_RECORD_MARKER);
        EXPECT_EQ(mf_pipe_record_stored_hash(r), mf_pipe_record_computed_hash(r));
        EXPECT_EQ(mf_pipe_record_width(r), 64);
        EXPECT_EQ(mf_pipe_record_height(r), 48);
        EXPECT_EQ(mf_pipe_record_format(r), 1u);
        EXPECT_EQ(mf_pipe_record_flags(r), MF_PIPE_RECORD_FLAG_CHECKSUM);
        EXPECT_EQ(mf_pipe_record_checksum(r), videosurface_checksum_full(pictures[p], true));
        // The first plane is 64 × 48 = 3072 bytes; the other two are half size in each direction,
        // 32 × 24 = 768.
        EXPECT_EQ(d[2].bytes.size(), 64u * 48u);
        EXPECT_EQ(d[4].bytes.size(), 32u * 24u);
        EXPECT_EQ(d[6].bytes.size(), 32u * 24u);
        EXPECT_EQ(d[2].bytes[1], pictures[p]->y[1]);
        EXPECT_EQ(d[2].bytes[64], pictures[p]->y[pictures[p]->stride_y]);  // rows packed without stride
    }
    // The second run finds only the third picture left: 4 pieces × 2 destinations.
    mf_pipe_source_run(source.ctx, source.o);
    EXPECT_EQ(take_deliveries().size(), 8u);  // the third picture
    mf_pipe_enable_checksumming(false);

    uint64_t bytes = 0, elapsed = 0;
    uint32_t sent = 0, dropped = 0;
    mf_pipe_source_get_stats(&bytes, &sent, &dropped, &elapsed);
    EXPECT_EQ(sent, 6u);  // pictures times destinations
    // Each send is a description record plus 3072 + 768 + 768 = 4608 plane bytes (64 × 48 × 3 /
    // 2), counted once per destination, for 3 pictures × 2 destinations.
    EXPECT_EQ(bytes, 3u * 2u * (MF_PIPE_RECORD_SIZE + 64u * 48u * 3u / 2u));
    // Sent pictures are given back whole: the producer's reference is the only one left.
    for (videosurface* s : pictures)
        EXPECT_EQ(__atomic_load_n(&s->strong_reference_count, __ATOMIC_RELAXED), 1);
    for (videosurface* s : pictures)
        videosurface_destroy(s);
}

// The hook runs inside the first source's first description delivery, with the transport lock
// held: it schedules the second source on a worker and waits up to 10 s for that run to end. A run
// blocked on the lock would never end and second_ran would stay false; the one that returns is run
// again later, so its picture arrives after the first source's four deliveries.
TEST(PipeSourceSend, ASecondSourceRunningWhileOneSendsIsRerunAfterwardsInsteadOfWaiting)
{
    start();
    object first(kProducer, 0x8105, "pipe_source");
    object second(kProducer, 0x8106, "pipe_source");
    first.control("add_dest\nmf_handle 4001");
    second.control("add_dest\nmf_handle 4002");
    take_deliveries();
    videosurface* p = pattern_picture(32, 16, 5);
    pipe_source_add_surface(first.state<mf_pipe_source_context_t>(), p);
    // Both sources queue the same picture, so one destroy at the end suffices.
    pipe_source_add_surface(second.state<mf_pipe_source_context_t>(), p);

    bool second_ran = false;
    g_inside_send = [&] {
        // The second source's run on a worker while this send holds the pipe:
        // it must return at once (a worker never waits for another transfer).
        const uint32_t before = __atomic_load_n(&second.o->passes_run, __ATOMIC_RELAXED);
        mf_object_post_run(second.ctx, second.o, false);
        mf_schedule_object(second.ctx, second.o, 0);
        second_ran = wait_until([&] {
            return __atomic_load_n(&second.o->passes_run, __ATOMIC_RELAXED) > before &&
                   __atomic_load_n(&second.o->status_running, __ATOMIC_RELAXED) == 0;
        }, 10000);
    };
    mf_pipe_source_run(first.ctx, first.o);
    EXPECT_TRUE(second_ran);
    // Nothing of the second source came between the first one's deliveries...
    std::vector<delivery> got = take_deliveries();
    // The first source's description and three planes, all to 4001, come first.
    ASSERT_GE(got.size(), 4u);
    for (size_t i = 0; i < 4; i++)
        EXPECT_EQ(got[i].destination, 4001u) << i;
    // ...and its deferred run sends its picture afterwards.
    ASSERT_TRUE(wait_until([&] {
        std::vector<delivery> more = take_deliveries();
        got.insert(got.end(), more.begin(), more.end());
        return got.size() >= 8;
    }));
    // Then the deferred run's description and three planes, all to 4002.
    for (size_t i = 4; i < 8; i++)
        EXPECT_EQ(got[i].destination, 4002u) << i;
    videosurface_destroy(p);
}

// With no destinations a run still takes two pictures off the queue and releases them unsent,
// leaving the queue at QUEUE − 2 with nothing delivered.
TEST(PipeSourceSend, WithoutDestinationsPicturesAreReleasedUnsentAndAFullQueueCountsDrops)
{
    start();
    object source(kProducer, 0x8104, "pipe_source");
    auto* c = source.state<mf_pipe_source_context_t>();
    videosurface* p = pattern_picture(32, 32, 7);
    for (int i = 0; i < MF_PIPE_SOURCE_QUEUE; i++)
        pipe_source_add_surface(c, p);
    mf_pipe_source_run(source.ctx, source.o);
    EXPECT_TRUE(take_deliveries().empty());
    EXPECT_EQ(surface_fifo_basic_get_fullness(c->queue), MF_PIPE_SOURCE_QUEUE - 2);

    source.control("add_dest\nmf_handle 3001");
    uint64_t bytes = 0, elapsed = 0;
    uint32_t sent = 0, dropped = 0;
    // Read once before the adds, so the counts at the next read cover only those adds.
    mf_pipe_source_get_stats(&bytes, &sent, &dropped, &elapsed);
    for (int i = 0; i < 3; i++)
        pipe_source_add_surface(c, p);  // 6 + 3 in a queue of 8: the oldest goes
    mf_pipe_source_get_stats(&bytes, &sent, &dropped, &elapsed);
    // One drop for the oldest picture pushed out; nothing is sent because no run follows.
    EXPECT_EQ(dropped, 1u);
    EXPECT_EQ(sent, 0u);
    videosurface_destroy(p);
}

} // namespace
