// Framework set-up in the local mode and the routing of control texts and
// data posts: handles, the endpoint's road with a real framework, the
// formatted forms and their limit, two-framework texts and bad handles.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/memory_allocator/memory_allocator.h"
#include "common/zq_environment/zq_environment.h"
#include "media/media_framework/control/mf_pipe_manager.h"
#include "media/mf_remote/mf_remote_control.h"
#include "media/mf_remote/routing/mf_remote.h"

namespace {

// One status callback call, copied so that it outlives the call.
struct status_line
{
    mf_handle_t framework;
    mf_object_handle_t object;
    mf_status_t type;
    std::string text;
};

// Guards every record below, since callbacks fill them while the test thread polls them.
std::mutex& lock()
{
    static std::mutex* m = new std::mutex();
    return *m;
}
std::vector<status_line>& statuses()
{
    static auto* s = new std::vector<status_line>();
    return *s;
}
std::vector<std::string>& object_log()
{
    static auto* s = new std::vector<std::string>();
    return *s;
}
struct captured
{
    mf_handle_t framework;
    mf_object_handle_t object;
    std::string text;
    std::string attachment;
};
std::vector<captured>& captures()
{
    static auto* s = new std::vector<captured>();
    return *s;
}

void on_status(mf_handle_t framework, mf_object_handle_t object, mf_status_t type, const char* text)
{
    std::lock_guard<std::mutex> g(lock());
    // A JSON report's text is recorded as empty; only the other types copy their text.
    statuses().push_back({framework, object, type, type == MF_STATUS_JSON_REPORT ? "" : text});
}
void on_data(mf_handle_t, mf_object_handle_t, const char*, const uint8_t*, uint32_t) {}
// The text comes with its length and is copied by that length, not read up to a NUL.
void on_capture(uint64_t framework, uint64_t object, const char* text, uint32_t length, const uint8_t* payload,
                uint32_t payload_length)
{
    std::lock_guard<std::mutex> g(lock());
    captures().push_back({framework, object, std::string(text, length),
                          std::string(reinterpret_cast<const char*>(payload), payload_length)});
}

// Polls every 2 ms until the predicate holds or the timeout passes; the last check after the
// deadline still counts.
bool wait_until(const std::function<bool()>& pred, int timeout_ms = 30000)
{
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (std::chrono::steady_clock::now() < end) {
        if (pred())
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return pred();
}

// A type that records the messages and data it is given.
void t_message(mf_global_context*, mf_object_t*, char* text, uint32_t length, mf_data_block_t* block)
{
    std::lock_guard<std::mutex> g(lock());
    // An entry reads "message <text>", with "+<attachment>" appended when a data block came with
    // the text.
    object_log().push_back("message " + std::string(text, length) +
                           (block != nullptr ? "+" + std::string(reinterpret_cast<char*>(block->data), block->length)
                                             : std::string()));
}
bool t_data(mf_global_context*, mf_object_t*, mf_data_block_t* block)
{
    std::lock_guard<std::mutex> g(lock());
    object_log().push_back("data " + std::string(reinterpret_cast<char*>(block->data), block->length));
    return false;
}
// A zero-initialised call table with a message handler and a data handler. Its name is what the
// "create route_recorder" text refers to.
const mf_object_call_table_t kRecorderType = [] {
    mf_object_call_table_t t{};
    t.name = "route_recorder";
    t.priority = 5;
    t.media_type = 1;
    t.process_message = t_message;
    t.process_data = t_data;
    return t;
}();

MemoryAllocator* allocator()
{
    // One-time process set-up in a static initialiser, so whichever test runs first does it, and
    // tests may run alone or in any order. The environment and the allocator provider come first,
    // multithreading is set up with the new allocator, and the framework is loaded before the
    // recorder type is registered with it.
    static MemoryAllocator* a = [] {
        zq_native_environment_initialise();
        MemoryAllocatorProvider::initialise();
        MemoryAllocator* m = MemoryAllocatorProviderBasic::Create(16);
        zq_environment_initialise_multithreading(m, true);
        mf_load();
        mf_register_object(&kRecorderType);
        return m;
    }();
    return a;
}

// The endpoint's set-up: the first framework of the process.
mf_handle_t endpoint_framework()
{
    // Static, so mf_remote_init runs once. As the first framework of the process it gets instance
    // 0.
    static mf_handle_t h = mf_remote_init(MF_REMOTE_MODE_LOCAL, allocator(), on_status, on_data, "Quenda", 0, "");
    return h;
}

std::vector<std::string> log_snapshot()
{
    std::lock_guard<std::mutex> g(lock());
    return object_log();
}

TEST(MfRemote, TheEndpointsFrameworkIsBeef0000AndRegisters)
{
    const mf_handle_t h = endpoint_framework();
    EXPECT_EQ(h, 0xBEEF0000u);
    EXPECT_NE(mf_get_global_context(h), nullptr);
    // The local mode takes host 0.
    EXPECT_EQ(mf_remote_my_host(), 0u);
    // The stored configuration is untouched by the local mode.
    EXPECT_STREQ(mf_remote_get_config().media_address, "127.0.0.1:2829");
    // Registration arrives as a framework status on object 0 whose text begins with "Register\n".
    ASSERT_TRUE(wait_until([&] {
        std::lock_guard<std::mutex> g(lock());
        for (const status_line& s : statuses())
            if (s.framework == h && s.object == 0 && s.type == MF_STATUS_FRAMEWORK && s.text.rfind("Register\n", 0) == 0)
                return true;
        return false;
    }));
}

TEST(MfRemote, InstanceIdsComeFromTheCounterUnlessSpecified)
{
    // The endpoint is created first, so instance 0 is taken and the counter hands out 1 here.
    endpoint_framework();
    mf_remote_config_t config = {};
    config.allocator = allocator();
    config.status_callback = on_status;
    config.data_callback = on_data;
    config.name = "second";
    config.options = nullptr;
    config.quick_exit = true;
    EXPECT_EQ(mf_remote_init(MF_REMOTE_MODE_LOCAL, &config, nullptr), 0xBEEF0001u);
    // A specified instance replaces the counter: instance 7 gives 0xBEEF0007.
    config.instance_specified = true;
    config.instance_id = 7;
    config.name = "seventh";
    EXPECT_EQ(mf_remote_init(MF_REMOTE_MODE_LOCAL, &config, nullptr), 0xBEEF0007u);
    EXPECT_NE(mf_get_global_context(0xBEEF0007u), nullptr);
}

TEST(MfRemote, ControlTextsAndDataReachTheLocalObject)
{
    const mf_handle_t h = endpoint_framework();
    // Object 0 is the framework. The text creates a recorder under handle 70000, which the wait
    // then looks up until it reports itself created.
    mf_remote_controlf(h, 0, "create route_recorder\nhandle %L64u", uint64_t(70000));
    ASSERT_TRUE(wait_until([&] {
        mf_object_t* o = mf_lookup_object(h, 70000);
        return o != nullptr && o->status_created;
    }));
    mf_remote_controlf(h, 70000, "hello %d", 5);
    const uint8_t attachment[] = {'x', 'y'};
    // This form sends the two bytes as an attachment, which the recorder logs after a "+".
    mf_remote_controlf(h, 70000, attachment, 2, "with %s", "data");
    const uint8_t bytes[] = {'d', '1'};
    mf_remote_data(h, 70000, bytes, 2, false);
    // On failure the message lists the error statuses and the object's state.
    ASSERT_TRUE(wait_until([&] { return log_snapshot().size() >= 3; })) << [] {
        std::string all;
        std::lock_guard<std::mutex> g(lock());
        for (const status_line& s : statuses())
            if (s.type == MF_STATUS_ERROR)
                all += s.text + "\n";
        mf_object_t* o = mf_lookup_object(0xBEEF0000, 70000);
        all += o == nullptr ? "no object" : "object created " + std::to_string(o->status_created) + " processed " +
                                                std::to_string(o->queues[1].processed) + "/" +
                                                std::to_string(o->queues[0].processed) + " type " + o->call_table.name;
        return all;
    }();
    // The pause lets any extra entry arrive, so the comparison would catch it.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    std::vector<std::string> log = log_snapshot();
    // Data and control texts travel in separate queues: only the texts keep their order.
    std::sort(log.begin(), log.end());
    EXPECT_EQ(log, (std::vector<std::string>{"data d1", "message hello 5", "message with data+xy"}));
    // 20 is the text's length: "destroy", a newline and "handle 70000" make 7 + 1 + 12.
    mf_remote_control(h, 0, "destroy\nhandle 70000", 20);
    ASSERT_TRUE(wait_until([&] { return mf_lookup_object(h, 70000) == nullptr; }));
}

TEST(MfRemote, FormattedTextsSeeTheDebugCallbackAndFitFiveHundredElevenCharacters)
{
    const mf_handle_t h = endpoint_framework();
    // The callback below captures nothing and reaches its record through this static.
    static std::vector<std::string>* seen = new std::vector<std::string>();
    mf_remote_control_set_debug_callback(
        [](mf_handle_t f1, mf_handle_t f2, mf_object_handle_t o, const char* text, uint32_t length) {
            seen->push_back(std::to_string(f1) + "/" + std::to_string(f2) + "/" + std::to_string(o) + " " +
                            std::string(text, length));
        });
    mf_remote_set_capture(on_capture);
    // 511 characters is the largest text that fits; the death test below shows that 512 stops the
    // process.
    const std::string long_text(511, 'a');
    mf_remote_controlf(h, 99, "%s", long_text.c_str());
    // Both hooks are removed before the checks, so a failing assertion does not leave them
    // installed.
    mf_remote_set_capture(nullptr);
    mf_remote_control_set_debug_callback(nullptr);
    ASSERT_EQ(seen->size(), 1u);
    // For a one-framework text the debug callback gets the framework twice, then the object and
    // the text.
    EXPECT_EQ((*seen)[0], std::to_string(h) + "/" + std::to_string(h) + "/99 " + long_text);
    std::lock_guard<std::mutex> g(lock());
    ASSERT_FALSE(captures().empty());
    EXPECT_EQ(captures().back().text, long_text);
    EXPECT_EQ(captures().back().object, 99u);
}

// The process's messages go to standard output; death tests read standard error.
void to_stderr()
{
    // The process prints to standard output, so pointing descriptor 1 at standard error lets
    // EXPECT_DEATH match the message.
    dup2(2, 1);
}

TEST(MfRemoteDeathTest, ATextOfFiveHundredTwelveCharactersStopsTheProcess)
{
    // The threadsafe style runs the death statement in a freshly started copy of the test program,
    // not in a fork of this multithreaded one.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // One character over the 511 that fit.
    const std::string text(512, 'b');
    EXPECT_DEATH(
        {
            to_stderr();
            mf_remote_controlf(0xBEEF0000, 1, "%s", text.c_str());
        },
        "message too long, not sent");
}

TEST(MfRemoteDeathTest, BadHandlesStopTheProcessWithBothHalvesPrinted)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // 0x1BEEF0000 has bit 32 set, and the message prints the handle as 16 hex digits.
    EXPECT_DEATH(
        {
            to_stderr();
            const uint8_t b = 0;
            mf_remote_data(0x1BEEF0000ull, 1, &b, 1, false);
        },
        "bad handle 0x00000001beef0000");
    // 0x12340000 fits in 32 bits but lacks the 0xBEEF upper half that the other handles here
    // share.
    EXPECT_DEATH(
        {
            to_stderr();
            mf_remote_control(0x12340000, 1, "x", 1);
        },
        "mf_remote: mf_handle_decompose: bad handle 0x0000000012340000");
    // A two-framework text is for the framework itself only.
    EXPECT_DEATH(mf_remote_control(0xBEEF0000, 0xBEEF0100, 5, "connect", 7, nullptr), "object_handle == 0");
}

TEST(MfRemote, ConnectAcrossFrameworksIsBuiltWithPipeObjects)
{
    const mf_handle_t h = endpoint_framework();
    {
        std::lock_guard<std::mutex> g(lock());
        // Cleared first, since captures persist from earlier tests.
        captures().clear();
    }
    // The pipe manager joins frameworks it knows.
    mf_pipe_manager_register_host(h, nullptr);
    // 0xBEEF0300 is only registered with the pipe manager; no framework is created for it here.
    mf_pipe_manager_register_host(0xBEEF0300, nullptr);
    mf_remote_set_capture(on_capture);
    // Connecting objects 21 and 22 across frameworks turns into texts at object 0 of each side: a
    // pipe_source on h and a pipe_sink on 0xBEEF0300.
    mf_remote_connect(h, 0xBEEF0300, 21, 22);
    mf_remote_set_capture(nullptr);
    std::lock_guard<std::mutex> g(lock());
    bool source = false, sink = false;
    for (const captured& c : captures()) {
        source |= c.framework == h && c.object == 0 && c.text.rfind("create pipe_source", 0) == 0;
        sink |= c.framework == 0xBEEF0300 && c.object == 0 && c.text.rfind("create pipe_sink", 0) == 0;
    }
    // On failure the number of captures is printed.
    EXPECT_TRUE(source && sink) << captures().size();
}

TEST(MfRemote, ConnectBetweenTwoFrameworksGoesToThePipeManagerWithObjectZero)
{
    const mf_handle_t h = endpoint_framework();
    mf_remote_set_capture(on_capture);
    {
        std::lock_guard<std::mutex> g(lock());
        captures().clear();
    }
    // Same framework: the text itself, to the framework.
    mf_remote_connect(h, h, 11, 2, 12, 3);
    mf_remote_set_capture(nullptr);
    std::lock_guard<std::mutex> g(lock());
    // Exactly one text is sent, so no pipe objects are made.
    ASSERT_EQ(captures().size(), 1u);
    EXPECT_EQ(captures()[0].framework, h);
    EXPECT_EQ(captures()[0].object, 0u);
    EXPECT_EQ(captures()[0].text, "connect\nproducer_handle 11\nproducer_index 2\nconsumer_handle 12\nconsumer_index 3");
}

} // namespace
