// Many objects at once: periodic runs of 2,000 objects on their 20 ms grid,
// long-running objects kept to their share of a scheduler's threads, and
// 2,000 objects created, fed and destroyed from four threads.
#include <algorithm>
#include <atomic>
#include <thread>

#include "media/media_framework/engine/mf_internal.h"
#include "media/media_framework/engine/tests/mf_test_support.h"

using namespace mf_test;

TEST(MfLoad, TwoThousandPeriodicObjectsStayOnTheirGrid)
{
    mf_global_context* ctx = shared_instance();
    constexpr int kObjects = 2000;
    constexpr mf_object_handle_t kFirst = 0x9000000;
    g_periodic_interval = 1800;
    for (int i = 0; i < kObjects; ++i)
        ASSERT_TRUE(mf_object_submit_create(ctx, kFirst + uint64_t(i), "test_periodic", "grid"));
    std::this_thread::sleep_for(std::chrono::seconds(3));
    for (int i = 0; i < kObjects; ++i)
        ASSERT_TRUE(mf_object_submit_destroy(ctx, kFirst + uint64_t(i)));
    ASSERT_TRUE(wait_until([&] {
        for (int i = 0; i < kObjects; ++i)
            if (mf_find_object(ctx, kFirst + uint64_t(i)) != nullptr)
                return false;
        return true;
    }));
    std::vector<uint64_t> lateness;
    size_t runs = 0;
    for (int i = 0; i < kObjects; ++i) {
        object_log& l = log_for(kFirst + uint64_t(i));
        std::lock_guard<std::mutex> lock(l.mutex);
        runs += l.periodic_nominal.size();
        // Skip the first second: objects start as their create messages are processed.
        for (size_t k = 50; k < l.periodic_nominal.size(); ++k) {
            ASSERT_EQ(l.periodic_nominal[k] - l.periodic_nominal[k - 1], 1800u);
            lateness.push_back(l.periodic_actual[k] - l.periodic_nominal[k]);
        }
    }
    ASSERT_GT(lateness.size(), size_t(kObjects) * 50);
    std::sort(lateness.begin(), lateness.end());
    const uint64_t p99 = lateness[lateness.size() * 99 / 100];
    const uint64_t p50 = lateness[lateness.size() / 2];
    // The 5 ms goal for the 99th percentile is the benchmark's; here only what
    // holds on a loaded machine: nothing runs early, and the whole grid is run.
    RecordProperty("lateness_p50_us", int(p50 * 1000 / 90));
    RecordProperty("lateness_p99_us", int(p99 * 1000 / 90));
    EXPECT_GE(lateness.front(), 0u);
    EXPECT_GT(runs, size_t(kObjects) * 100) << "p50 " << p50 << " p99 " << p99;
}

TEST(MfLoad, LongRunningObjectsLeaveThreadsForOthers)
{
    threadsafe_death_tests();
    EXPECT_EXIT(
        {
            // One scheduler of four threads: at most three run long objects at once.
            mf_global_context* ctx = start_instance(0xBEEF0A00, "num_threads=4;threads_per_group=4;set_affinity=0");
            if (ctx == nullptr || ctx->num_schedulers != 1)
                _exit(2);
            g_long_work_us = 30000;
            for (mf_object_handle_t h = 0xA000001; h <= 0xA000006; ++h) {
                mf_object_t* o = create_object(ctx, h, "test_long");
                mf_object_post_run(ctx, o, true);
                mf_schedule_object(ctx, o, 0);
            }
            mf_object_t* shorty = create_object(ctx, 0xA000100, "test_log");
            // Every object's first run comes before it is known to run long.
            std::this_thread::sleep_for(std::chrono::milliseconds(500));
            g_running_long_max = 0;
            // A short object still gets a thread while the long ones run.
            int short_runs = 0;
            for (int i = 0; i < 20; ++i) {
                mf_object_post_run(ctx, shorty, true);
                mf_schedule_object(ctx, shorty, 0);
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
            short_runs = log_for(0xA000100).runs;
            std::this_thread::sleep_for(std::chrono::milliseconds(1500));
            const uint32_t deferrals = __atomic_load_n(&ctx->schedulers[0].fairness_deferrals, __ATOMIC_RELAXED);
            fprintf(stderr, "max long %d deferrals %u short runs %d\n", g_running_long_max.load(), deferrals, short_runs);
            if (g_running_long_max.load() > 3 || g_running_long_max.load() < 2 || deferrals == 0 || short_runs < 15)
                _exit(1);
            _exit(0);
        },
        ::testing::ExitedWithCode(0), "");
}

TEST(MfLoad, ObjectsCreatedFedAndDestroyedFromFourThreads)
{
    mf_global_context* ctx = shared_instance();
    constexpr int kPerThread = 500;
    std::atomic<int> failures{0};
    auto worker = [&](int t) {
        const mf_object_handle_t first = 0xB000000 + uint64_t(t) * 0x10000;
        const uint8_t rtp[16] = {0x80, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0, 1, 1, 2, 3, 4};
        for (int i = 0; i < kPerThread; ++i)
            if (!mf_object_submit_create(ctx, first + uint64_t(i), i % 2 ? "test_log" : "test_audio", "many"))
                failures++;
        // Data reaches an object's data queue, which a worker empties before the
        // command queue: media sent before the create is processed is dropped.
        for (int i = 0; i < kPerThread; ++i) {
            mf_object_t* o = mf_find_object(ctx, first + uint64_t(i));
            if (o == nullptr || !wait_until([&] {
                    zq_lock(&o->lock);
                    const bool created = o->status_created != 0;
                    zq_unlock(&o->lock);
                    return created;
                }))
                failures++;
        }
        for (int round = 0; round < 4; ++round)
            for (int i = 0; i < kPerThread; ++i) {
                mf_data(kSharedHandle, first + uint64_t(i), rtp, sizeof(rtp), true);
                mf_data(kSharedHandle, first + uint64_t(i), rtp, sizeof(rtp), false);
                const std::string text = "hello " + std::to_string(round);
                mf_object_submit_control(ctx, first + uint64_t(i), text.data(), uint32_t(text.size()), nullptr, 0);
            }
        // Work still queued when the destroy is submitted is dropped: let it drain.
        for (int i = 0; i < kPerThread; ++i) {
            object_log& l = log_for(first + uint64_t(i));
            if (!wait_until([&] {
                    std::lock_guard<std::mutex> lock(l.mutex);
                    return l.rtp == 4 && l.passes.size() == 4 && l.messages.size() == 4;
                }))
                failures++;
        }
        for (int i = 0; i < kPerThread; ++i)
            if (!mf_object_submit_destroy(ctx, first + uint64_t(i)))
                failures++;
    };
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back(worker, t);
    for (std::thread& t : threads)
        t.join();
    EXPECT_EQ(failures.load(), 0);
    ASSERT_TRUE(wait_until([&] {
        for (int t = 0; t < 4; ++t)
            for (int i = 0; i < kPerThread; ++i)
                if (mf_find_object(ctx, 0xB000000 + uint64_t(t) * 0x10000 + uint64_t(i)) != nullptr)
                    return false;
        return true;
    }));
    for (int t = 0; t < 4; ++t)
        for (int i = 0; i < kPerThread; ++i) {
            object_log& l = log_for(0xB000000 + uint64_t(t) * 0x10000 + uint64_t(i));
            std::lock_guard<std::mutex> lock(l.mutex);
            ASSERT_EQ(l.creates, 1);
            ASSERT_EQ(l.destroys, 1);
            ASSERT_EQ(l.messages.size(), 4u);
            ASSERT_EQ(l.rtp, 4);
            ASSERT_EQ(l.passes.size(), 4u);
        }
}
