#pragma once
// Test support: a recorder of everything an instance says through its two
// callbacks, a shared instance for tests that take the default options, and
// small object types registered once per test program.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "media/media_framework/engine/media_framework.h"

namespace mf_test {

struct status_line
{
    mf_handle_t framework;
    mf_object_handle_t object;
    mf_status_t type;
    std::string text;
};

struct data_item
{
    mf_object_handle_t object;
    std::string tag;
    std::vector<uint8_t> bytes;
};

// Everything the callbacks delivered, in order, for every instance of the process.
struct recorder
{
    std::mutex mutex;
    std::vector<status_line> statuses;
    std::vector<data_item> data;
    std::function<void(mf_object_handle_t, const char*, const uint8_t*, uint32_t)> data_hook;
};
recorder& record();
void status_callback(mf_handle_t framework, mf_object_handle_t object, mf_status_t type, const char* text);
void data_callback(mf_handle_t framework, mf_object_handle_t object, const char* tag, const uint8_t* bytes,
                   uint32_t length);

std::vector<status_line> statuses_matching(const std::function<bool(const status_line&)>& pred);
size_t count_statuses(mf_status_t type, const std::string& prefix, mf_object_handle_t object = ~0ull);

// Polls pred until it holds or the (generous) deadline passes.
bool wait_until(const std::function<bool()>& pred, int timeout_ms = 20000);

// Built-in types plus the test types below, registered once.
void load_types();

// The process's instance with default options ("set_affinity=0"); created on first use.
constexpr mf_handle_t kSharedHandle = 0xBEEF0001;
mf_global_context* shared_instance();
// Starts an instance with the given options in this process (for child processes).
mf_global_context* start_instance(mf_handle_t handle, const char* options);
MemoryAllocator* test_allocator();

// A test object type's per-object state, kept by the test, indexed by handle.
struct object_log
{
    std::mutex mutex;
    std::vector<std::string> messages;
    std::vector<uint64_t> periodic_nominal;
    std::vector<uint64_t> periodic_actual;
    std::vector<uint32_t> passes;        // o->passes_run at each data message
    std::vector<uint64_t> data_start_hr; // high-resolution times around each data message
    std::vector<uint64_t> data_end_hr;
    int runs = 0;
    int creates = 0;
    int destroys = 0;
    int rtp = 0;
};
object_log& log_for(mf_object_handle_t handle);
void reset_logs();

// Test switches read by the test types.
extern std::atomic<uint32_t> g_data_work_us;      // busy time of each data message
extern std::atomic<uint64_t> g_periodic_interval; // returned by periodic_run
extern std::atomic<uint32_t> g_periodic_work_us;  // busy time of each periodic run
extern std::atomic<uint32_t> g_run_work_us;       // busy time of each run
extern std::atomic<uint32_t> g_long_work_us;      // busy time of each "test_long" run
extern std::atomic<int> g_running_long;           // runs in progress
extern std::atomic<int> g_running_long_max;
extern std::atomic<bool> g_stuck;                 // "test_stuck" objects block while set

// Creates an object and waits until its create message has been processed.
mf_object_t* create_object(mf_global_context* ctx, mf_object_handle_t handle, const char* type);
void destroy_object(mf_global_context* ctx, mf_object_handle_t handle);

// Child processes start afresh (exec), not as a fork of a process with threads.
inline void threadsafe_death_tests()
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
}

// Busy-waits on the calling thread for us microseconds of wall time.
void spin_us(uint32_t us);

} // namespace mf_test
