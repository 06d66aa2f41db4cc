// Object proxies: handles from slots and generations, the control texts of
// every operation, stale handles for statuses and data, and the pool limit.
#include <gtest/gtest.h>

#include <functional>

#include "common/media_framework_manager/media_framework_object.h"
#include "common/media_framework_manager/tests/manager_fixture.h"

using namespace mfm_test;

namespace {

constexpr uint64_t kA = 0xBEEF0400;  // two frameworks known to the manager
constexpr uint64_t kB = 0xBEEF0401;

// Registers both frameworks with a limit of six objects each and accepts them through the shared
// recorder; the destructor releases both so the manager's entity slots are free for the next test.
struct frameworks
{
    frameworks()
    {
        ensure_manager();
        status(kA, 0, MF_STATUS_FRAMEWORK, "Register\nMaxObjects 6\n");
        status(kB, 0, MF_STATUS_FRAMEWORK, "Register\nMaxObjects 6\n");
        user().accept = true;
        media_framework_manager_act_on_changes(&user());
        user().take();
        a = entity_of(kA);
        b = entity_of(kB);
        // Drops any text produced while registering so each test starts with an empty capture.
        take_sent();
    }
    ~frameworks()
    {
        release_framework(kA);
        release_framework(kB);
        take_sent();
    }
    MediaFrameworkManagerEntity* a;
    MediaFrameworkManagerEntity* b;
};

// Handles appear in the control texts in decimal.
std::string s(uint64_t v)
{
    return std::to_string(v);
}

// A create text has the form "create <type>[ <params>]\nhandle <decimal handle>" and is sent at
// framework level with object 0.
TEST(Proxy, OperationsWriteTheirControlTexts)
{
    frameworks f;
    MediaFrameworkObject* p = f.a->createObject("video_decoder", nullptr, nullptr);
    MediaFrameworkObject* c = f.a->createObject("sync_pipe", nullptr, "fast");
    MediaFrameworkObject* x = f.b->createObject("audio_mixer", nullptr, nullptr);
    ASSERT_TRUE(p && c && x);
    const uint64_t ph = p->getHandle(), ch = c->getHandle(), xh = x->getHandle();
    EXPECT_EQ(take_sent(), (std::vector<sent>{{kA, 0, "create video_decoder\nhandle " + s(ph)},
                                              {kA, 0, "create sync_pipe fast\nhandle " + s(ch)},
                                              {kB, 0, "create audio_mixer\nhandle " + s(xh)}}));
    // Each row runs one call and must produce exactly its texts: connect, disconnect and load_font
    // go to the framework with object 0, while control messages go to the object's own handle.
    struct row
    {
        const char* name;
        std::function<void()> call;
        std::vector<sent> texts;
    };
    const std::string ps = s(ph), cs = s(ch);
    const row rows[] = {
        {"connect", [&] { p->connect(c); }, {{kA, 0, "connect\nproducer_handle " + ps + "\nconsumer_handle " + cs}}},
        {"connect ci", [&] { p->connect(c, 2); },
         {{kA, 0, "connect\nproducer_handle " + ps + "\nconsumer_handle " + cs + "\nconsumer_index 2"}}},
        {"connect pi", [&] { p->connect(1, c); },
         {{kA, 0, "connect\nproducer_handle " + ps + "\nproducer_index 1\nconsumer_handle " + cs}}},
        {"disconnect pi ci", [&] { p->disconnect(1, c, 3); },
         {{kA, 0, "disconnect\nproducer_handle " + ps + "\nproducer_index 1\nconsumer_handle " + cs + "\nconsumer_index 3"}}},
        {"control", [&] { c->sendControlMessage("control\nenabled %s\nwidth %d", "yes", 1280); },
         {{kA, ch, "control\nenabled yes\nwidth 1280"}}},
        {"control with data", [&] { c->sendControlMessageWithData(reinterpret_cast<const uint8_t*>("ab"), 2, "blob %u", 7u); },
         {{kA, ch, "blob 7"}}},
        {"trace twice", [&] {
             // Enabling tracing a second time sends nothing, so the row expects a single trace
             // text.
             media_framework_manager_set_mf_tracing(ch, true);
             media_framework_manager_set_mf_tracing(ch, true);
         },
         {{kA, ch, "trace\nenabled yes"}}},
        {"font", [&] { f.a->loadFont("sans.ttf", 3); }, {{kA, 0, "load_font sans.ttf\nfont_index 3"}}},
    };
    // take_sent after each call keeps the rows independent of one another.
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        r.call();
        EXPECT_EQ(take_sent(), r.texts);
    }
    // Three connects, one disconnect.
    EXPECT_EQ(p->getNumConnectedOutputs(), 2u);
    EXPECT_EQ(c->getNumConnectedInputs(), 2u);

    // Across frameworks: one two-framework text, counted on both entities.
    p->connect(x);
    // getStats skips any out pointer passed as nullptr; the producer's entity counts the
    // connection as sourced and the consumer's entity counts it as sunk.
    uint32_t sourced = 0, sunk = 0;
    f.a->getStats(nullptr, &sourced, nullptr);
    f.b->getStats(nullptr, nullptr, &sunk);
    EXPECT_EQ(sourced, 1u);
    EXPECT_EQ(sunk, 1u);
    // Disconnecting brings the producer's sourced count back to 0.
    p->disconnect(x);
    f.a->getStats(nullptr, &sourced, nullptr);
    EXPECT_EQ(sourced, 0u);
    take_sent();

    // Older log lines are cleared so has() looks only at what Destroy logs.
    logger().take();
    p->Destroy();
    // Destroying an object that still has connections is allowed but logged with its counts, here
    // 2 outputs and 0 inputs; the destroy text is still sent.
    EXPECT_TRUE(logger().has("framework object " + ps + " (video_decoder) Destroy() with connections (2 / 0)"));
    EXPECT_EQ(take_sent(), (std::vector<sent>{{kA, 0, "destroy\nhandle " + ps}}));
    c->Destroy();
    x->Destroy();
}

// A handle is (generation << 16) | slot. This test expects the first object of an empty pool in
// slot 0, so its low 16 bits are 0.
TEST(Proxy, HandlesComeFromSlotsAndGenerations)
{
    frameworks f;
    MediaFrameworkObject* o = f.a->createObject("t", nullptr, nullptr);
    const uint64_t first = o->getHandle();
    EXPECT_EQ(first & 0xFFFF, 0u);
    o->Destroy();
    MediaFrameworkObject* again = f.a->createObject("t", nullptr, nullptr);
    // Same slot, next generation.
    EXPECT_EQ(again->getHandle(), first + 65536);
    again->Destroy();

    // A generation that wraps skips 0: slot 0 never gets handle 0.
    media_framework_manager_object_generation_array[0] = 65535;
    // With the generation forced to 65535 the handle is 65535 << 16, that is 4294901760.
    MediaFrameworkObject* last = f.a->createObject("t", nullptr, nullptr);
    EXPECT_EQ(last->getHandle(), 65535ull << 16);
    last->Destroy();
    MediaFrameworkObject* wrapped = f.a->createObject("t", nullptr, nullptr);
    // The next generation, 65535 + 1, does not fit in 16 bits and would become 0; it becomes 1
    // instead, giving 1 << 16 = 65536.
    EXPECT_EQ(wrapped->getHandle(), 65536u);
    wrapped->Destroy();
}

TEST(Proxy, StaleHandlesAreCountedNeverDelivered)
{
    frameworks f;
    MediaFrameworkObject* o = f.a->createObject("t", nullptr, nullptr);
    const uint64_t h = o->getHandle();
    std::vector<std::string> received;
    // setSendFn takes the function, a user pointer and a value; the value (42 here) comes back as
    // the function's second argument together with the tag and data.
    o->setSendFn([](void* user, uint64_t value, const uint8_t* data, uint32_t length, const char* tag) {
        static_cast<std::vector<std::string>*>(user)->push_back(std::to_string(value) + " " + tag + " " +
                                                                std::string(reinterpret_cast<const char*>(data), length));
    }, &received, 42);
    media_framework_manager_get_data_callback()(kA, h, "DATA", reinterpret_cast<const uint8_t*>("xy"), 2);
    EXPECT_EQ(received, std::vector<std::string>{"42 DATA xy"});
    // From here on h is stale: its slot is free and its generation will move on.
    o->Destroy();

    MediaFrameworkManagerDiagnostics before, after;
    media_framework_manager_get_diagnostics(&before);
    // A report status and a data post for the stale handle together raise invalid_object_statuses
    // by exactly one and record h as the last invalid handle; neither reaches the old send
    // function.
    status(kA, h, MF_STATUS_REPORT, "SyncPipeReport\nReportCount 1\n");
    media_framework_manager_get_data_callback()(kA, h, "DATA", reinterpret_cast<const uint8_t*>("zz"), 2);
    media_framework_manager_get_diagnostics(&after);
    EXPECT_EQ(after.invalid_object_statuses, before.invalid_object_statuses + 1);
    EXPECT_EQ(after.last_invalid_object_handle, h);
    EXPECT_EQ(received.size(), 1u);

    // The slot's next proxy does not get the old handle's data either.
    MediaFrameworkObject* next = f.a->createObject("t", nullptr, nullptr);
    next->setSendFn([](void* user, uint64_t, const uint8_t*, uint32_t, const char*) {
        static_cast<std::vector<std::string>*>(user)->push_back("next");
    }, &received, 0);
    media_framework_manager_get_data_callback()(kA, h, "DATA", reinterpret_cast<const uint8_t*>("zz"), 2);
    EXPECT_EQ(received.size(), 1u);
    next->Destroy();
}

TEST(Proxy, LocalDataTagsGoToTheirObjectAndBadOnesAreDropped)
{
    frameworks f;
    // The counter is read with acquire loads to match its atomic updates on other threads.
    const uint32_t before = __atomic_load_n(&media_framework_mf_ldata_handled, __ATOMIC_ACQUIRE);
    // No framework of that handle lives here: the post is routed and goes nowhere.
    media_framework_manager_get_data_callback()(kA, 1, "LDATA 00000000beef0042 0000000000000005",
                                                reinterpret_cast<const uint8_t*>("d"), 1);
    EXPECT_EQ(__atomic_load_n(&media_framework_mf_ldata_handled, __ATOMIC_ACQUIRE), before + 1);
    // Rejected forms: a non-hex digit, a first field with different high digits, and two fields
    // run together without a space. None raises the counter.
    for (const char* bad : {"LDATA 00000000beef004g 0000000000000005", "LDATA 0000000012340042 0000000000000005",
                            "LDATA 00000000beef0042000000000000000005"}) {
        SCOPED_TRACE(bad);
        media_framework_manager_get_data_callback()(kA, 1, bad, reinterpret_cast<const uint8_t*>("d"), 1);
        EXPECT_EQ(__atomic_load_n(&media_framework_mf_ldata_handled, __ATOMIC_ACQUIRE), before + 1);
    }
}

// The limit of six comes from the "MaxObjects 6" registration in the frameworks fixture.
TEST(Proxy, TheObjectLimitRefusesAndIsLoggedOncePerEpisode)
{
    frameworks f;
    std::vector<MediaFrameworkObject*> objects;
    for (int i = 0; i < 6; i++)
        objects.push_back(f.a->createObject("t", nullptr, nullptr));
    logger().take();
    // Two refusals in a row log a single line, with the entity handle in upper-case hex and the
    // limit in brackets.
    EXPECT_EQ(f.a->createObject("t", nullptr, nullptr), nullptr);
    EXPECT_EQ(f.a->createObject("t", nullptr, nullptr), nullptr);
    EXPECT_EQ(logger().take(), std::vector<std::string>{"media entity BEEF0400 object limit reached (6)"});
    // Freeing one object and filling the slot again ends the episode, so the next refusal logs
    // once more.
    objects.back()->Destroy();
    objects.pop_back();
    objects.push_back(f.a->createObject("t", nullptr, nullptr));
    EXPECT_EQ(f.a->createObject("t", nullptr, nullptr), nullptr);
    EXPECT_EQ(logger().take().size(), 1u);
    // The pool (8 slots) ends first for the other framework.
    MediaFrameworkObject* b1 = f.b->createObject("t", nullptr, nullptr);
    // Framework a holds six of the eight pool slots, so b1 and b2 take the last two and b's third
    // create fails although b is still under its own limit of six.
    MediaFrameworkObject* b2 = f.b->createObject("t", nullptr, nullptr);
    EXPECT_NE(b2, nullptr);
    EXPECT_EQ(f.b->createObject("t", nullptr, nullptr), nullptr);
    b1->Destroy();
    b2->Destroy();
    for (MediaFrameworkObject* o : objects)
        o->Destroy();
}

} // namespace
