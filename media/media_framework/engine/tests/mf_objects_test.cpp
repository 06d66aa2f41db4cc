// Objects on the shared instance: lifecycle, queues and their limits,
// skip reports, budgets, periodic runs, notification and data entry.
#include <algorithm>
#include <atomic>
#include <cstring>
#include <thread>

#include "media/media_common/rtp/rtp_packet.h"
#include "media/media_framework/engine/mf_internal.h"
#include "media/media_framework/engine/tests/mf_test_support.h"
#include "media/video/videosurface/videosurface.h"

using namespace mf_test;

namespace {

// Handles of each test are apart from every other test's.
constexpr mf_object_handle_t kBase = 0x1000000;

// Reads the length under the queue's own lock, so a count taken while a poster or worker is
// changing that queue is not a half-updated one; q is one of the MF_QUEUE_ indexes.
size_t queue_length(mf_object_t* o, int q)
{
    zq_lock(&o->queues[q].lock);
    const size_t n = o->queues[q].messages.getLength();
    zq_unlock(&o->queues[q].lock);
    return n;
}

} // namespace

// Controls are handled on a worker, so the test waits for the object's log rather than reading it
// straight after submitting.
TEST(MfObjects, CreateControlDestroyAndSlotReuse)
{
    mf_global_context* ctx = shared_instance();
    ASSERT_NE(ctx, nullptr);
    const mf_object_handle_t h = kBase + 1;
    mf_object_t* o = create_object(ctx, h, "test_log");
    ASSERT_NE(o, nullptr);
    EXPECT_STREQ(mf_get_object_type(ctx, h), "test_log");
    EXPECT_STREQ(mf_get_object_activity(ctx, h), "created");

    const char payload[] = {1, 2, 3};
    // Only the fifth control carries a payload, three bytes long; the others pass a null pointer
    // with length 0.
    for (int i = 0; i < 5; ++i) {
        const std::string text = "configure\nindex " + std::to_string(i);
        ASSERT_TRUE(mf_object_submit_control(ctx, h, text.data(), uint32_t(text.size()),
                                             i == 4 ? reinterpret_cast<const uint8_t*>(payload) : nullptr,
                                             i == 4 ? 3 : 0));
    }
    object_log& l = log_for(h);
    // All five must arrive, in the order they were submitted, before the texts are compared.
    ASSERT_TRUE(wait_until([&] {
        std::lock_guard<std::mutex> lock(l.mutex);
        return l.messages.size() == 5;
    }));
    {
        std::lock_guard<std::mutex> lock(l.mutex);
        for (int i = 0; i < 4; ++i)
            EXPECT_EQ(l.messages[size_t(i)], "configure\nindex " + std::to_string(i));
        // The expected text shows the logging type records the payload length after a '+' when a
        // control brings one: index 4 with 3 bytes gives "index 4+3".
        EXPECT_EQ(l.messages[4], "configure\nindex 4+3");
    }

    // Once destroyed, the handle is unknown: lookup gives null and a second destroy is refused.
    // The type's create and destroy hooks each ran exactly once.
    destroy_object(ctx, h);
    EXPECT_EQ(mf_find_object(ctx, h), nullptr);
    EXPECT_EQ(l.creates, 1);
    EXPECT_EQ(l.destroys, 1);
    EXPECT_FALSE(mf_object_submit_destroy(ctx, h));

    // The freed slot (handle 0) is the first free slot the same handle probes again.
    mf_object_t* again = create_object(ctx, h, "test_log");
    EXPECT_EQ(again, o);
    destroy_object(ctx, h);
}

// An object of an unknown type still gets a slot, but a single error names the type and anything
// sent to it is taken off its queues without reaching a handler.
TEST(MfObjects, UnknownTypeIsReportedAndDropsEverything)
{
    mf_global_context* ctx = shared_instance();
    const mf_object_handle_t h = kBase + 2;
    mf_object_t* o = create_object(ctx, h, "no_such_type");
    ASSERT_NE(o, nullptr);
    EXPECT_TRUE(wait_until([&] { return count_statuses(MF_STATUS_ERROR, "Unrecognised object type no_such_type.", h) == 1; }));
    const uint8_t bytes[12] = {0x80, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0, 1};
    mf_data(kSharedHandle, h, bytes, sizeof(bytes), true);
    mf_object_submit_control(ctx, h, "x", 1, nullptr, 0);
    // Both queues emptying shows the data and the control were consumed and dropped, not left
    // waiting; the log then proves no handler saw them.
    EXPECT_TRUE(wait_until([&] { return queue_length(o, MF_QUEUE_DATA) == 0 && queue_length(o, MF_QUEUE_COMMAND) == 0; }));
    EXPECT_TRUE(log_for(h).messages.empty());
    destroy_object(ctx, h);
}

TEST(MfObjects, CreateRefusals)
{
    mf_global_context* ctx = shared_instance();
    const mf_object_handle_t h = kBase + 3;
    // Handle 0 is refused outright, and a handle already in use is refused with an error that
    // names the handle.
    EXPECT_FALSE(mf_object_submit_create(ctx, 0, "test_log", "zero"));
    ASSERT_NE(create_object(ctx, h, "test_log"), nullptr);
    EXPECT_FALSE(mf_object_submit_create(ctx, h, "test_log", "again"));
    EXPECT_GE(count_statuses(MF_STATUS_ERROR, "create: object handle", h), 1u);
    destroy_object(ctx, h);
}

TEST(MfObjects, RunRequestsOverTheInternalLimitAreCountedOnce)
{
    mf_global_context* ctx = shared_instance();
    const mf_object_handle_t h = kBase + 4;
    mf_object_t* o = create_object(ctx, h, "test_log");
    ASSERT_NE(o, nullptr);
    // Not scheduled, so nothing drains the queue meanwhile.
    for (int i = 0; i < 8; ++i)
        mf_object_post_run(ctx, o, true);
    EXPECT_EQ(queue_length(o, MF_QUEUE_INTERNAL), 8u);
    // The ninth is not queued but counted as a skipped run. The next, with the flag false, goes
    // past the limit, making 9 queued.
    mf_object_post_run(ctx, o, true);
    EXPECT_EQ(queue_length(o, MF_QUEUE_INTERNAL), 8u);
    mf_object_post_run(ctx, o, false);  // beyond the limit when asked
    EXPECT_EQ(queue_length(o, MF_QUEUE_INTERNAL), 9u);

    char report[256];
    // The report gives the one skipped run; reading it resets the count, so an immediate second
    // read returns 0 bytes.
    uint32_t n = mf_object_get_message_skip_report(o, report, sizeof(report));
    EXPECT_EQ(std::string(report, n), "ObjectSkippedRun 1\n");
    n = mf_object_get_message_skip_report(o, report, sizeof(report));
    EXPECT_EQ(n, 0u);

    mf_schedule_object(ctx, o, 0);
    // Once scheduled, the worker drains every queued request: 8 + 1 = 9 runs.
    EXPECT_TRUE(wait_until([&] { return log_for(h).runs == 9; }));
    destroy_object(ctx, h);
}

TEST(MfObjects, DataQueueDropsBeyondItsLimit)
{
    mf_global_context* ctx = shared_instance();
    const mf_object_handle_t h = kBase + 5;
    mf_object_t* o = create_object(ctx, h, "test_log");
    ASSERT_NE(o, nullptr);
    const uint8_t bytes[4] = {1, 2, 3, 4};
    // Of 300 posts only 256 stay queued; the other 44 are dropped, and each kept message is later
    // handled once.
    for (int i = 0; i < 300; ++i)
        mf_object_post_data(ctx, o, h, bytes, sizeof(bytes), false);
    EXPECT_EQ(queue_length(o, MF_QUEUE_DATA), 256u);
    mf_schedule_object(ctx, o, 0);
    object_log& l = log_for(h);
    EXPECT_TRUE(wait_until([&] {
        std::lock_guard<std::mutex> lock(l.mutex);
        return l.passes.size() == 256;
    }));
    destroy_object(ctx, h);
}

TEST(MfObjects, FullCommandQueueBlocksThePosterUntilTheWorkerTakesOne)
{
    mf_global_context* ctx = shared_instance();
    const mf_object_handle_t h = kBase + 6;
    mf_object_t* o = create_object(ctx, h, "test_log");
    ASSERT_NE(o, nullptr);
    // Thirty-two posts fill the command queue; the last argument asks a full queue to block rather
    // than refuse.
    for (int i = 0; i < 32; ++i) {
        const std::string text = std::to_string(i);
        ASSERT_TRUE(mf_object_post_message(ctx, o, h, MF_MESSAGE_CONTROL, text.data(), uint32_t(text.size()), nullptr,
                                           nullptr, true));
    }
    EXPECT_EQ(queue_length(o, MF_QUEUE_COMMAND), 32u);
    // The 33rd post waits; it schedules the object itself so the worker makes room.
    ASSERT_TRUE(mf_object_post_message(ctx, o, h, MF_MESSAGE_CONTROL, "32", 2, nullptr, nullptr, true));
    // The worker has taken at least one off the queue (its handler may still be running).
    EXPECT_LE(queue_length(o, MF_QUEUE_COMMAND), 32u);
    mf_schedule_object(ctx, o, 0);
    object_log& l = log_for(h);
    EXPECT_TRUE(wait_until([&] {
        std::lock_guard<std::mutex> lock(l.mutex);
        return l.messages.size() == 33;
    }));
    {
        std::lock_guard<std::mutex> lock(l.mutex);
        // The blocked post still arrives after the first 32, so all 33 texts come back as 0 to 32
        // in order.
        for (size_t i = 0; i < l.messages.size(); ++i)
            EXPECT_EQ(l.messages[i], std::to_string(i));
    }
    destroy_object(ctx, h);
}

// One pass over a queue stops once the object's budget is spent: 10 ms for
// audio types, 40 ms for the others.
TEST(MfObjects, PassBudgetsByMediaType)
{
    mf_global_context* ctx = shared_instance();
    // Budgets are in high-resolution ticks: frequency / 100 is 10 ms and frequency / 25 is 40 ms.
    const uint64_t hr = mf_high_resolution_real_time_clock_frequency(ctx);
    struct budget_case
    {
        const char* type;
        mf_object_handle_t handle;
        uint64_t budget;
    } cases[] = {{"test_audio", kBase + 7, hr / 100}, {"test_log", kBase + 8, hr / 25}};
    // Each data message takes 2 ms of work. An audio pass then holds about 5 of the 60 messages,
    // about 12 passes in all; a logging pass holds about 20, about 3 passes.
    g_data_work_us = 2000;
    for (const budget_case& c : cases) {
        SCOPED_TRACE(c.type);
        mf_object_t* o = create_object(ctx, c.handle, c.type);
        ASSERT_NE(o, nullptr);
        const uint8_t bytes[4] = {0};
        for (int i = 0; i < 60; ++i)
            mf_object_post_data(ctx, o, c.handle, bytes, sizeof(bytes), false);
        mf_schedule_object(ctx, o, 0);
        object_log& l = log_for(c.handle);
        ASSERT_TRUE(wait_until([&] {
            std::lock_guard<std::mutex> lock(l.mutex);
            return l.passes.size() == 60;
        }));
        std::vector<uint32_t> passes;
        std::vector<uint64_t> starts;
        std::vector<uint64_t> ends;
        {
            std::lock_guard<std::mutex> lock(l.mutex);
            passes = l.passes;
            starts = l.data_start_hr;
            ends = l.data_end_hr;
        }
        // Group the messages by pass; every pass but the last ended on its
        // budget. The pass's clock starts before its first message, and a
        // worker preempted in between on a loaded machine shortens what the
        // messages show of that pass, so the typical pass is the median.
        size_t first = 0;
        std::vector<uint64_t> spent;
        // passes holds the pass number of each handled message in order, so a run of equal numbers
        // is one pass, from its first message to its last.
        while (first < passes.size()) {
            size_t last = first;
            while (last + 1 < passes.size() && passes[last + 1] == passes[first])
                last++;
            // The final pass is left out, as it ended by emptying the queue rather than on its
            // budget.
            if (last + 1 < passes.size()) {
                spent.push_back(ends[last] - starts[first]);
                // The last message of a pass may start just inside the budget and end past it, so
                // only the message before it must end within the budget, plus frequency / 500 (2
                // ms) of slack.
                if (last > first)
                    EXPECT_LE(ends[last - 1] - starts[first], c.budget + hr / 500);
            }
            first = last + 1;
        }
        ASSERT_GE(spent.size(), 2u);
        std::sort(spent.begin(), spent.end());
        // For audio the median pass must exceed 9 ms of its 10 ms; for logging, 36 ms of its 40
        // ms.
        EXPECT_GT(spent[spent.size() / 2], c.budget * 9 / 10);
        destroy_object(ctx, c.handle);
    }
    // The shared instance outlives this test, so the 2 ms of work per message is switched off for
    // the tests after it.
    g_data_work_us = 0;
}

TEST(MfObjects, PeriodicRunsKeepTheirNominalGrid)
{
    mf_global_context* ctx = shared_instance();
    const mf_object_handle_t h = kBase + 9;
    // The interval is in 90 kHz ticks: 1800 ticks is 20 ms, so 40 runs take about 0.8 s.
    g_periodic_interval = 1800;
    ASSERT_NE(create_object(ctx, h, "test_periodic"), nullptr);
    object_log& l = log_for(h);
    ASSERT_TRUE(wait_until([&] {
        std::lock_guard<std::mutex> lock(l.mutex);
        return l.periodic_nominal.size() >= 40;
    }));
    destroy_object(ctx, h);
    std::lock_guard<std::mutex> lock(l.mutex);
    // Nominal times step by exactly one interval with none skipped or shifted, and no run starts
    // before its nominal time.
    for (size_t i = 1; i < l.periodic_nominal.size(); ++i) {
        EXPECT_EQ(l.periodic_nominal[i] - l.periodic_nominal[i - 1], 1800u) << i;
        EXPECT_GE(l.periodic_actual[i], l.periodic_nominal[i]);
    }
}

TEST(MfObjects, NotificationsRespectTheConsumersMinimumInterval)
{
    mf_global_context* ctx = shared_instance();
    const mf_object_handle_t source = kBase + 10;
    const mf_object_handle_t sink = kBase + 11;
    mf_object_t* sink_object = create_object(ctx, sink, "test_notify_dst");
    mf_object_t* source_object = create_object(ctx, source, "test_notify_src");
    ASSERT_NE(sink_object, nullptr);
    ASSERT_NE(source_object, nullptr);
    // The node links the sink into the source's notification list; it is filled in before the
    // release store publishes it.
    auto* node = static_cast<mf_notify_node_t*>(mf_malloc(ctx, sizeof(mf_notify_node_t), "test notify"));
    node->object = sink_object;
    node->next = nullptr;
    // The source runs every 5 ms; the sink may be woken every 50 ms at most.
    __atomic_store_n(&source_object->notify, node, __ATOMIC_RELEASE);
    const uint64_t start = mf_90khz_clock(ctx);
    std::this_thread::sleep_for(std::chrono::milliseconds(1000));
    // Notification is switched off before the node is freed, so the source no longer reaches it.
    zq_lock(&source_object->lock);
    source_object->notify = nullptr;
    zq_unlock(&source_object->lock);
    const uint64_t elapsed = mf_90khz_clock(ctx) - start;
    mf_free(ctx, node);
    const int runs = log_for(sink).runs;
    EXPECT_GE(runs, 3);
    // 4500 ticks of 90 kHz is 50 ms: over about 90000 ticks (1 s) the sink may run at most 20 + 2
    // = 22 times, against about 200 if every 5 ms source run woke it.
    EXPECT_LE(uint64_t(runs), elapsed / 4500 + 2);
    destroy_object(ctx, source);
    destroy_object(ctx, sink);
}

TEST(MfObjects, DataForUnknownHandlesChangesNothing)
{
    mf_global_context* ctx = shared_instance();
    const uint8_t bytes[12] = {0x80, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0, 1};
    // Baselines of every error and trace status, whatever the text, so any status at all from the
    // two sends shows up.
    const size_t errors = count_statuses(MF_STATUS_ERROR, "");
    const size_t traces = count_statuses(MF_STATUS_TRACE, "");
    mf_data(kSharedHandle, kBase + 99, bytes, sizeof(bytes), true);
    // The second send names an instance handle other than the shared one; neither send creates the
    // object or reports anything.
    mf_data(0x12345, kBase + 99, bytes, sizeof(bytes), true);
    EXPECT_EQ(mf_find_object(ctx, kBase + 99), nullptr);
    // Dropped without a word.
    EXPECT_EQ(count_statuses(MF_STATUS_ERROR, ""), errors);
    EXPECT_EQ(count_statuses(MF_STATUS_TRACE, ""), traces);
    EXPECT_TRUE(statuses_matching([](const status_line& s) { return s.object == kBase + 99; }).empty());
}

TEST(MfObjects, OversizedTextsAndBlocksAreRefusedWithAnError)
{
    mf_global_context* ctx = shared_instance();
    const mf_object_handle_t h = kBase + 12;
    mf_object_t* o = create_object(ctx, h, "test_log");
    ASSERT_NE(o, nullptr);
    const uint32_t before = mf_get_oversize_refusals();
    // A 5000-byte text is over the limit, while a text exactly at mf_message_max_text_length() is
    // accepted.
    std::string text(5000, 'x');
    EXPECT_FALSE(mf_object_submit_control(ctx, h, text.data(), uint32_t(text.size()), nullptr, 0));
    std::string fits(mf_message_max_text_length(), 'y');
    EXPECT_TRUE(mf_object_submit_control(ctx, h, fits.data(), uint32_t(fits.size()), nullptr, 0));
    std::vector<uint8_t> big(5u * 1024 * 1024, 1);
    EXPECT_FALSE(mf_object_submit_control(ctx, h, "p", 1, big.data(), uint32_t(big.size())));
    mf_data(kSharedHandle, h, big.data(), uint32_t(big.size()), false);
    mf_data(kSharedHandle, h, big.data(), 300000, true);
    // Four refusals: the long text, the 5 MiB payload, the 5 MiB data block and the 300000-byte
    // RTP packet. Only the fitting control reaches the handler.
    EXPECT_EQ(mf_get_oversize_refusals() - before, 4u);
    EXPECT_GE(count_statuses(MF_STATUS_ERROR, "mf_object_post_message: text of 5000 bytes refused", h), 1u);
    EXPECT_GE(count_statuses(MF_STATUS_ERROR, "mf_data: data of", h), 1u);
    EXPECT_GE(count_statuses(MF_STATUS_ERROR, "mf_data: RTP packet of 300000 bytes refused", h), 1u);
    object_log& l = log_for(h);
    EXPECT_TRUE(wait_until([&] {
        std::lock_guard<std::mutex> lock(l.mutex);
        return l.messages.size() == 1;
    }));
    destroy_object(ctx, h);
}

TEST(MfObjects, DroppedPicturesGiveTheirSurfacesBack)
{
    mf_global_context* ctx = shared_instance();
    const mf_object_handle_t h = kBase + 13;
    mf_object_t* o = create_object(ctx, h, "no_picture_type");
    ASSERT_NE(o, nullptr);
    videosurface_stats before;
    videosurface_get_stats(&before);
    videosurface* s = videosurface_create(VIDEOSURFACE_PIXEL_FORMAT_YUV420, 64, 64, 0);
    ASSERT_NE(s, nullptr);
    // Each post holds a reference until the message is processed, dropped or cleared.
    for (int i = 0; i < 300; ++i)
        mf_object_post_surface(kSharedHandle, h, s);
    destroy_object(ctx, h);
    videosurface_destroy(s);
    videosurface_stats after;
    videosurface_get_stats(&after);
    // The surface count in use matching the baseline shows every reference taken by the 300 posts
    // was released before or during the destroy.
    EXPECT_EQ(after.in_use, before.in_use);
}

TEST(MfObjects, DataBlockReferences)
{
    threadsafe_death_tests();
    mf_global_context* ctx = shared_instance();
    const uint8_t bytes[3] = {7, 8, 9};
    mf_data_block_t* b = mf_data_block_create(ctx, bytes, 3, "test");
    ASSERT_NE(b, nullptr);
    // A new block holds one reference and its own copy of the three bytes.
    EXPECT_EQ(b->references_held, 1);
    EXPECT_EQ(memcmp(b->data, bytes, 3), 0);
    mf_data_block_reference(ctx, b);
    mf_data_block_destroy(ctx, b);
    EXPECT_EQ(b->references_held, 1);  // still allocated after the first destroy
    mf_data_block_destroy(ctx, b);
    // The third destroy, on a freed block, must end the process; EXPECT_DEATH runs it in a child
    // so the shared instance lives on.
    EXPECT_DEATH(mf_data_block_destroy(ctx, b), "");
}

TEST(MfObjects, DeferredSchedulingRunsTheObjectFromHousekeeping)
{
    mf_global_context* ctx = shared_instance();
    const mf_object_handle_t h = kBase + 14;
    mf_object_t* o = create_object(ctx, h, "test_log");
    ASSERT_NE(o, nullptr);
    mf_object_post_run(ctx, o, true);
    // Not on any run list: only the deferred-schedule pass can start it.
    mf_schedule_object_deferred(ctx, o);
    EXPECT_TRUE(wait_until([&] { return log_for(h).runs == 1; }));
    const uint64_t* filter = get_object_deferred_schedule_filter(ctx, o->list);
    // After the run the object's bit in the filter is clear: word index / 64, bit index % 64, so
    // index 70 is bit 6 of word 1.
    EXPECT_EQ(__atomic_load_n(&filter[o->index / 64], __ATOMIC_RELAXED) & (uint64_t(1) << (o->index % 64)), 0u);
    destroy_object(ctx, h);
}

TEST(MfObjects, SynchronizeMessagesAreRefusedForNow)
{
    mf_global_context* ctx = shared_instance();
    const mf_object_handle_t h = kBase + 15;
    mf_object_t* o = create_object(ctx, h, "test_log");
    ASSERT_NE(o, nullptr);
    // A synchronize message is refused with exactly one error, and nothing reaches the command
    // queue.
    EXPECT_FALSE(mf_object_post_message(ctx, o, h, MF_MESSAGE_SYNCHRONIZE, nullptr, 0, nullptr, nullptr, false));
    EXPECT_EQ(count_statuses(MF_STATUS_ERROR, "mf_object_post_message: synchronize messages are not supported", h), 1u);
    EXPECT_EQ(queue_length(o, MF_QUEUE_COMMAND), 0u);
    destroy_object(ctx, h);
}
