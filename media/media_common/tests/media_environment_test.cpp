// Media environment: the process default (built or adopted), registries,
// thread layout, statistics text and the report arithmetic of the upkeep.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "common/memory_allocator/memory_allocator.h"
#include "media/audio/audioframe/audioframe.h"
#include "media/media_common/media_clock/media_clock.h"
#include "media/media_common/media_environment/media_block_allocator.h"
#include "media/media_common/media_environment/media_environment.h"
#include "media/media_common/tests/test_support.h"
#include "media/media_common/zq_media_util/zq_media_util.h"

// Tests the process-wide media environment: the default built on first use, its registered block
// allocators, the re-initialisation rules, thread layout from hardware counts and config text, the
// memory-report schedule, the statistics text and memory filling. Tests that need a process with
// no default yet are Fresh.* bodies, which run only inside a child started by run_fresh; the
// matching MediaEnvironment test checks the child's exit status and output. The
// media_environment_detail functions are called directly with made-up hardware counts and times,
// so their arithmetic doesn't depend on the real machine.
TEST(MediaEnvironment, DefaultIsComplete)
{
    media_environment_t* env = zq_media_get_default_media_environment();
    EXPECT_TRUE(zq_media_environment_is_initialised());
    EXPECT_NE(env->allocator, nullptr);
    EXPECT_NE(env->block_allocator, nullptr);
    EXPECT_NE(env->clock, nullptr);
    EXPECT_NE(env->afc, nullptr);
    // Each default accessor returns the matching part of the default environment.
    EXPECT_EQ(zq_media_get_default_allocator(), env->allocator);
    EXPECT_EQ(zq_media_get_default_block_allocator(), env->block_allocator);
    EXPECT_EQ(get_default_media_clock(), env->clock);
    EXPECT_EQ(zq_media_get_default_afc(), env->afc);
    EXPECT_EQ(zq_media_get_default_rtp_context(), env->rtp);
    media_environment_t* p = nullptr;
    // Given a null pointer, ensure_media_environment fills in the default.
    ensure_media_environment(&p);
    EXPECT_EQ(p, env);
    EXPECT_STREQ(media_block_allocator_name(env->block_allocator), "ME default alloc");
    // The default allocator and the audio-frame allocators registered themselves.
    std::vector<std::string> names;
    // Listed in registration order: the default allocator first, then the two audio-frame
    // allocators.
    for (int i = 0; i < env->num_registered_block_allocators; i++)
        names.push_back(media_block_allocator_name(env->registered_block_allocators[i]));
    ASSERT_GE(names.size(), 3u);
    EXPECT_EQ(names[0], "ME default alloc");
    EXPECT_EQ(names[1], "audio frames");
    EXPECT_EQ(names[2], "af cache");
    EXPECT_EQ(env->block_allocator->environment, env);
    // The same configuration again is accepted.
    zq_media_environment_init(0, nullptr);
    zq_media_environment_init(0, "");
}

TEST(MediaEnvironmentDeathTest, ReinitialisationWithAnotherTextStops)
{
    // The text differs from the stored empty one, so the assertion prints both configurations in
    // brackets and the process stops.
    EXPECT_DEATH(
        {
            dup2(2, 1);
            zq_media_environment_init(0, "num_threads=3");
        },
        "zq_media_assert Media environment attempted re-initialized with different config \\[\\] \\[num_threads=3\\]");
}

TEST(MediaEnvironment, ThreadConfigTable)
{
    struct Case
    {
        int hardware;
        int cores;
        int nodes;
        const char* text;
        int threads;
        int per_group;
        int groups;
        int sockets;
        bool numa;
    };
    // Worked rows: 16 threads on 8 cores give 2 groups of 8. 24 on 12 cores give 3 groups of 8.
    // threads_per_group=3 on 16 threads gives 6 groups. force_socket=0 leaves 8 threads.
    // set_numa=1 gives 2 NUMA sockets only when there are 2 nodes.
    const Case cases[] = {
        {16, 8, 1, "", 16, 8, 2, 1, false},
        {12, 6, 1, "", 12, 6, 2, 1, false},
        {7, 7, 1, "", 7, 7, 1, 1, false},
        {8, 8, 1, "", 8, 8, 1, 1, false},
        {1, 1, 1, "", 1, 1, 1, 1, false},
        {16, 8, 1, "num_threads=10", 10, 10, 1, 1, false},
        {16, 8, 1, "num_threads=9", 9, 9, 1, 1, false},
        {24, 12, 1, "", 24, 8, 3, 1, false},
        {16, 8, 1, "threads_per_group=3", 16, 3, 6, 1, false},
        {16, 8, 1, "force_socket=0", 8, 8, 1, 1, false},
        {16, 8, 2, "set_numa=1", 16, 8, 2, 2, true},
        {16, 8, 1, "set_numa=1", 16, 8, 2, 1, false},
        {10, 10, 2, "set_numa=1", 10, 5, 2, 2, true},
    };
    for (const Case& c : cases) {
        media_environment_thread_config_t tc;
        media_environment_detail::determine_thread_config(&tc, c.text, c.hardware, c.cores, c.nodes);
        EXPECT_EQ(tc.num_threads, c.threads) << c.hardware << " " << c.text;
        EXPECT_EQ(tc.threads_per_group, c.per_group) << c.hardware << " " << c.text;
        EXPECT_EQ(tc.num_groups, c.groups) << c.hardware << " " << c.text;
        EXPECT_EQ(tc.num_sockets, c.sockets) << c.hardware << " " << c.text;
        EXPECT_EQ(tc.numa, c.numa) << c.hardware << " " << c.text;
        // The per-socket fields are derived from the group, thread and socket counts.
        EXPECT_EQ(tc.groups_per_socket, c.groups / c.sockets);
        EXPECT_EQ(tc.threads_per_socket, c.threads / c.sockets);
    }
}

TEST(MediaEnvironment, ReportArithmetic)
{
    media_environment_t env = {};
    const uint64_t GiB = 1073741824ull;
    const uint64_t MiB = 1048576ull;
    const uint64_t hour = 3600000ull;
    struct Step
    {
        uint64_t now_ms;
        uint64_t memory;
        bool report;
        uint64_t threshold_after;
        uint64_t next_after;
    };
    const uint64_t t0 = 5000;
    // 2.1 GiB, just over the first 2 GiB threshold.
    const uint64_t m1 = 2 * GiB + GiB / 10;
    // A report comes when memory rises past the threshold, which then becomes memory plus the
    // step, or when next_report_time arrives, four hours on. In the last row both are due, yet
    // there is one report, and the next time is counted from that upkeep: t0 + 9 h + 4 h.
    const Step steps[] = {
        {t0, GiB, false, 2 * GiB, t0 + 4 * hour},                       // first upkeep sets the schedule
        {t0 + 1000, m1, true, m1 + 512 * MiB, t0 + 4 * hour},            // growth past 2 GiB reports at once
        {t0 + 2000, m1, false, m1 + 512 * MiB, t0 + 4 * hour},           // no further growth: quiet
        {t0 + 4 * hour, m1, true, m1 + 512 * MiB, t0 + 8 * hour},        // four hours after the first upkeep
        {t0 + 9 * hour, m1 + 600 * MiB, true, m1 + 1112 * MiB, t0 + 13 * hour},  // both due: one report
    };
    for (const Step& s : steps) {
        // With 16 as the final argument the step is 512 MiB. With 0, as in the call below, it is
        // 256 MiB.
        EXPECT_EQ(media_environment_detail::report_due(&env, s.now_ms, s.memory, 16), s.report) << s.now_ms;
        EXPECT_EQ(env.report_step, 512 * MiB);
        EXPECT_EQ(env.report_threshold, s.threshold_after) << s.now_ms;
        EXPECT_EQ(env.next_report_time, s.next_after) << s.now_ms;
    }
    media_environment_t other = {};
    media_environment_detail::report_due(&other, 1, 0, 0);
    EXPECT_EQ(other.report_step, 268435456ull);
}

TEST(MediaEnvironment, StatisticsText)
{
    media_environment_t* env = zq_media_get_default_media_environment();
    static int calls = 0;
    // A null environment means the default one.
    zq_media_environment_register_stats_callback(
        nullptr,
        [](void* context, char* buffer, uint32_t size) -> uint32_t {
            calls++;
            return zq_text_append(buffer, size, "callback %s\n", static_cast<const char*>(context));
        },
        const_cast<char*>("one"));
    media_block_allocator_t* mine = media_block_allocator_create(env->allocator, "stats test allocator", 4, 4096, 0, false);
    media_environment_register_block_allocator(nullptr, mine);
    void* p = media_block_alloc(mine, 1000, nullptr);

    std::string text(8192, '\0');
    const uint32_t n = media_environment_get_stats(nullptr, text.data(), uint32_t(text.size()));
    text.resize(n);
    EXPECT_EQ(text.rfind("Stats period ", 0), 0u) << text;
    EXPECT_NE(text.find(" seconds\nMA DYN CUR="), std::string::npos);
    EXPECT_NE(text.find("\nMA STA "), std::string::npos);
    // The allocator's name is right-aligned in 32 characters inside the brackets.
    EXPECT_NE(text.find("[            stats test allocator]    0.00MB |    0.00MB |    0.00MB | E="),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("A=1 TA=1 IN C=1 TA=1 \n"), std::string::npos) << text;
    EXPECT_NE(text.find("Videosurfaces 0 (max 0)\nVideosurface mem 0.00MB (max 0.00MB)\nGPU videosurfaces 0 (max "
                        "0)\nGPU videosurface mem 0.00MB (max 0.00MB)\nRTP packets 0 (max 0)\nAudioframes 0 (max 0)\n"),
              std::string::npos)
        << text;
    // Registered stats callbacks add their text at the very end.
    EXPECT_EQ(text.substr(text.size() - 13), "callback one\n");
    // A zero size writes nothing and returns 0.
    EXPECT_EQ(media_environment_get_stats(nullptr, text.data(), 0), 0u);
    char small[40];
    // When the text doesn't fit, the return value is the buffer size and the string is cut to size
    // - 1 characters.
    EXPECT_EQ(media_environment_get_stats(nullptr, small, sizeof(small)), uint32_t(sizeof(small)));
    EXPECT_EQ(strlen(small), sizeof(small) - 1);

    const uint64_t total = media_environment_get_total_allocated(nullptr, false);
    media_block_allocator_stats s;
    media_block_allocator_get_stats(mine, &s);
    EXPECT_GE(total, s.bytes_held);
    media_block_free(mine, p);
    // Periodic upkeep accepts null for the default as well as an explicit environment.
    media_environment_periodic_stuff(nullptr, true);
    media_environment_periodic_stuff(env, true);
}

TEST(MediaEnvironment, InitialiseMemoryOption)
{
    media_environment_t env = {};
    uint8_t buffer[11];
    memset(buffer, 0x11, sizeof(buffer));
    // With initialise_memory off, the buffer is left as it was.
    zq_media_environment_initialize_memory(&env, buffer, sizeof(buffer));
    for (uint8_t b : buffer)
        EXPECT_EQ(b, 0x11);
    env.initialise_memory = true;
    zq_media_environment_initialize_memory(&env, buffer, sizeof(buffer));
    for (uint8_t b : buffer)
        EXPECT_EQ(b, 0xAA);
    zq_media_environment_set_initialize_memory_random(&env, true);
    memset(buffer, 0x11, sizeof(buffer));
    zq_media_environment_initialize_memory(&env, buffer, sizeof(buffer));
    // Whole words are random; the trailing 3 bytes stay.
    EXPECT_EQ(buffer[8], 0x11);
    EXPECT_EQ(buffer[10], 0x11);
    // A null environment is accepted here as well.
    zq_media_environment_set_initialize_memory_random(nullptr, true);
}

TEST(Fresh, RaceForTheDefault)
{
    if (!in_fresh("RaceForTheDefault"))
        GTEST_SKIP();
    // Registering before any default exists does nothing and builds nothing.
    media_environment_register_block_allocator(nullptr, nullptr);
    zq_media_environment_register_stats_callback(nullptr, nullptr, nullptr);
    EXPECT_FALSE(zq_media_environment_is_initialised());
    std::atomic<bool> go{false};
    MemoryAllocator* seen[2] = {};
    // Both threads spin on go, so their first calls to the default accessor overlap.
    std::thread a([&] {
        while (!go) {
        }
        seen[0] = zq_media_get_default_allocator();
    });
    std::thread b([&] {
        while (!go) {
        }
        seen[1] = zq_media_get_default_allocator();
    });
    go = true;
    a.join();
    b.join();
    ASSERT_NE(seen[0], nullptr);
    // Both threads see the same allocator, so only one default was built.
    EXPECT_EQ(seen[0], seen[1]);
    EXPECT_TRUE(zq_media_environment_is_initialised());
    media_clock* clock = get_default_media_clock();
    // The default built on demand has a real-time clock.
    EXPECT_FALSE(media_clock_asynchronous_mode(clock));
}

TEST(MediaEnvironment, TwoThreadsRaceForTheDefault)
{
    const ChildResult r = run_fresh("RaceForTheDefault");
    EXPECT_TRUE(r.exited);
    EXPECT_EQ(r.code, 0) << r.output;
}

TEST(Fresh, BuiltFromConfiguration)
{
    if (!in_fresh("BuiltFromConfiguration"))
        GTEST_SKIP();
    // 8 threads in groups of 2 give 4 groups. Block allocator concurrency and the default
    // allocator's stripes follow that count.
    zq_media_environment_init(0, "asynchronous=1;threads_per_group=2;num_threads=8");
    media_environment_t* env = zq_media_get_default_media_environment();
    EXPECT_STREQ(env->configuration, "asynchronous=1;threads_per_group=2;num_threads=8");
    EXPECT_TRUE(media_clock_asynchronous_mode(env->clock));
    EXPECT_EQ(env->thread_config.num_groups, 4);
    EXPECT_EQ(media_block_allocator_get_concurrency(), 4);
    EXPECT_EQ(env->block_allocator->stripes, 4u);
    EXPECT_GT(env->cpu_info.threads, 0);
    // Initialising again with the same text is accepted.
    zq_media_environment_init(0, "asynchronous=1;threads_per_group=2;num_threads=8");
}

TEST(MediaEnvironment, BuiltFromConfigurationText)
{
    const ChildResult r = run_fresh("BuiltFromConfiguration");
    EXPECT_EQ(r.code, 0) << r.output;
}

TEST(Fresh, AdoptOffered)
{
    if (!in_fresh("AdoptOffered"))
        GTEST_SKIP();
    // The framework's part: its own allocator, block allocator, clock and audio frames.
    MemoryAllocatorProvider::initialise();
    MemoryAllocator* root = MemoryAllocatorProviderBasic::Create(16);
    media_environment_t* offered = new media_environment_t();
    offered->allocator = root;
    offered->block_allocator = media_block_allocator_create(root, "framework alloc", 4, 65536, 0, false);
    offered->clock = media_clock_create(offered->block_allocator, 1000, -1);
    offered->afc = audioframe_init(root, "framework afc", 0);
    offered->thread_config.num_groups = 3;
    // Offered before initialisation, so init adopts its parts.
    zq_media_set_default_media_environment(offered);
    zq_media_environment_init(0, nullptr);
    media_environment_t* env = zq_media_get_default_media_environment();
    // The adopted environment is a separate record, but it shares the offered parts and
    // num_groups. Its configuration is empty and nothing is registered yet.
    EXPECT_NE(env, offered);
    EXPECT_EQ(env->allocator, root);
    EXPECT_EQ(env->block_allocator, offered->block_allocator);
    EXPECT_EQ(env->clock, offered->clock);
    EXPECT_EQ(env->afc, offered->afc);
    EXPECT_EQ(env->thread_config.num_groups, 3);
    EXPECT_STREQ(env->configuration, "");
    EXPECT_EQ(env->num_registered_block_allocators, 0);
    // Offered after initialisation: ignored.
    media_environment_t late = {};
    // Offered after initialisation: ignored.
    zq_media_set_default_media_environment(&late);
    EXPECT_EQ(zq_media_get_default_media_environment()->allocator, root);
    // The framework registers its allocators afterwards.
    media_environment_register_block_allocator(nullptr, offered->block_allocator);
    EXPECT_EQ(env->num_registered_block_allocators, 1);
    fflush(stdout);
    // Any non-empty configuration now stops the process.
    zq_media_environment_init(0, "x=1");
}

TEST(MediaEnvironment, AdoptsAnOfferedEnvironment)
{
    const ChildResult r = run_fresh("AdoptOffered");
    // The child stops on the assertion, so it doesn't exit normally.
    EXPECT_FALSE(r.exited);
    EXPECT_NE(r.output.find("zq_media_assert Media environment attempted re-initialized with different config [] [x=1]"),
              std::string::npos)
        << r.output;
    // No gtest "Failure" text appears, so every check before the assertion passed.
    EXPECT_EQ(r.output.find("Failure"), std::string::npos) << r.output;
}
