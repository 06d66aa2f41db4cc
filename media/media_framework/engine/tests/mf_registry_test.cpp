// The object-type registry: the 24 built-in types in their order with their
// constants, the limit of 32, first match by name, a concurrent mf_load, and
// objects of every built-in type accepting and dropping their messages.
#include <thread>

#include "media/media_framework/engine/mf_internal.h"
#include "media/media_framework/engine/tests/mf_test_support.h"

using namespace mf_test;

namespace {

// Expected call-table constants for one built-in type, checked field by field against the
// registry.
struct builtin
{
    const char* name;
    int priority;
    int notify_on_run;
    uint32_t notify_min_interval;
    uint64_t media_type;
};

// Entry i must be the i-th registered type, because both tests below index the registry and create
// objects by position.
const builtin kBuiltins[24] = {
    {"audio_file", 8, 1, 900, 2},         {"audio_streamer", 8, 1, 900, 2},   {"audio_decoder", 9, 1, 900, 2},
    {"audio_encoder", 8, 1, 450, 2},      {"audio_mixer", 8, 1, 450, 2},      {"audio_token_reader", 1, 1, 450, 2},
    {"audio_grab", 5, 1, 450, 2},         {"video_canvas", 2, 1, 3000, 1},    {"video_memstreamer", 2, 0, 3000, 1},
    {"video_compose", 2, 0, 1500, 1},     {"video_scaler", 2, 1, 1500, 1},    {"video_decoder", 5, 0, 3000, 1},
    {"video_encoder", 2, 1, 0, 1},        {"video_channel", 8, 0, 0, 1},      {"video_file", 2, 1, 1000, 1},
    {"video_bitmapifier", 2, 1, 1000, 1}, {"video_modifier", 2, 0, 1500, 1},  {"analysis", 8, 1, 900, 2},
    {"sync_pipe", 8, 1, 900, 2},          {"tuln_encoder", 7, 1, 450, 4},     {"tuln_decoder", 9, 1, 900, 4},
    {"pipe_source", 2, 1, 1000, 1},       {"pipe_sink", 2, 1, 1000, 1},       {"rtp_muxer", 2, 0, 3000, 1},
};

// A death-test child cannot report through gtest assertions, so a failed check prints the
// condition and exits with code 1, which fails the parent's EXPECT_EXIT; _exit skips atexit
// handlers and static destructors.
#define CHILD_CHECK(condition)                                                               \
    do {                                                                                     \
        if (!(condition)) {                                                                  \
            fprintf(stderr, "child check failed: %s (line %d)\n", #condition, __LINE__);     \
            fflush(stderr);                                                                  \
            _exit(1);                                                                        \
        }                                                                                    \
    } while (0)

// Runs only in the child process, and its checks expect exactly 24 types, so no test types may be
// registered in it.
void concurrent_load_child()
{
    std::vector<std::thread> threads;
    std::atomic<int> short_returns{0};
    // Four threads enter mf_load at once; a count other than 24 after any call returns shows a
    // load that returned before registration finished or that registered twice.
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&] {
            mf_load();
            if (mf_get_num_object_types() != 24)
                short_returns++;
        });
    for (std::thread& t : threads)
        t.join();
    // A fifth call after every thread has joined must still leave exactly 24.
    mf_load();
    CHILD_CHECK(short_returns.load() == 0);
    CHILD_CHECK(mf_get_num_object_types() == 24);
    // A later table of the same name never wins.
    mf_object_call_table_t twin{};
    twin.name = "audio_file";
    twin.priority = 1;
    // The duplicate is accepted, yet lookup by name still returns the built-in, whose priority is
    // 8 rather than 1.
    CHILD_CHECK(mf_register_object(&twin));
    CHILD_CHECK(mf_find_object_type("audio_file")->priority == 8);
    _exit(0);
}

} // namespace

TEST(MfRegistry, BuiltInTypesInOrderWithTheirConstants)
{
    // Registers the built-ins first and then the eight test types, so indices 0 to 23 hold the
    // built-ins.
    load_types();
    for (int i = 0; i < 24; ++i) {
        const mf_object_call_table_t* t = mf_get_registered_object_type(i);
        ASSERT_NE(t, nullptr);
        EXPECT_STREQ(t->name, kBuiltins[i].name);
        EXPECT_EQ(t->priority, kBuiltins[i].priority) << t->name;
        EXPECT_EQ(t->notify_on_run, kBuiltins[i].notify_on_run) << t->name;
        EXPECT_EQ(t->notify_min_interval, kBuiltins[i].notify_min_interval) << t->name;
        EXPECT_EQ(t->media_type, kBuiltins[i].media_type) << t->name;
        EXPECT_EQ(mf_find_object_type(kBuiltins[i].name), t);
    }
    // Lookup is case sensitive, and a null name yields null.
    EXPECT_EQ(mf_find_object_type("Audio_file"), nullptr);
    EXPECT_EQ(mf_find_object_type(nullptr), nullptr);
    // 24 built-in and 8 test types fill the registry: the 33rd is refused and changes nothing.
    ASSERT_EQ(mf_get_num_object_types(), 32);
    // Static, so the table passed by pointer outlives the test, as the test tables do.
    static const mf_object_call_table_t extra = [] {
        mf_object_call_table_t t{};
        t.name = "one_too_many";
        return t;
    }();
    EXPECT_FALSE(mf_register_object(&extra));
    EXPECT_EQ(mf_get_num_object_types(), 32);
    EXPECT_EQ(mf_find_object_type("one_too_many"), nullptr);
}

TEST(MfRegistry, ConcurrentLoadsRegisterOnceAndTheFirstNameWins)
{
    threadsafe_death_tests();
    // Passes only when the child reaches _exit(0); any failed CHILD_CHECK exits with 1.
    EXPECT_EXIT(concurrent_load_child(), ::testing::ExitedWithCode(0), "");
}

TEST(MfRegistry, EveryBuiltInTypeTakesAndDropsItsMessages)
{
    mf_global_context* ctx = shared_instance();
    const uint64_t hr = mf_high_resolution_real_time_clock_frequency(ctx);
    // A baseline taken before the loop, so statuses from earlier tests do not count; an unchanged
    // total at the end shows no built-in name was reported as unrecognised.
    const size_t errors = count_statuses(MF_STATUS_ERROR, "Unrecognised object type");
    const uint8_t rtp[12] = {0x80, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0, 1};
    for (int i = 0; i < 24; ++i) {
        // One distinct handle per type; each object is destroyed before the next is created.
        const mf_object_handle_t h = 0xD000000 + uint64_t(i);
        mf_object_t* o = create_object(ctx, h, kBuiltins[i].name);
        ASSERT_NE(o, nullptr) << kBuiltins[i].name;
        EXPECT_STREQ(mf_get_object_type(ctx, h), kBuiltins[i].name);
        EXPECT_EQ(o->priority, kBuiltins[i].priority);
        EXPECT_EQ(o->media_flags, kBuiltins[i].media_type);
        // The budget depends only on media type: with a clock frequency of 1,000,000, media type 2
        // gets 10,000 and every other type gets 40,000.
        EXPECT_EQ(o->time_budget, kBuiltins[i].media_type == 2 ? hr / 100 : hr / 25) << kBuiltins[i].name;
        // Nine is the length of "configure"; only the absence of an error status is checked, not
        // what each type does with the message.
        mf_object_submit_control(ctx, h, "configure", 9, nullptr, 0);
        // The same buffer is sent once with each value of the final flag.
        mf_data(kSharedHandle, h, rtp, sizeof(rtp), true);
        mf_data(kSharedHandle, h, rtp, sizeof(rtp), false);
        destroy_object(ctx, h);
    }
    EXPECT_EQ(count_statuses(MF_STATUS_ERROR, "Unrecognised object type"), errors);
}
