/*
 * Shared fixtures for the media framework tests: eight test object types whose callbacks write
 * into per-handle logs, one process-wide recorder for the framework's status and data callbacks,
 * and helpers that start an instance, create and destroy objects and poll for conditions.
 * load_types registers the built-ins and then the test types, once per process, and start_instance
 * calls it before mf_init. Tests steer the callbacks through the atomics below, which are read on
 * every call. Creating and destroying an object submits the request, then polls until the object
 * reports itself created or can no longer be found.
 */
#include "media/media_framework/engine/tests/mf_test_support.h"

#include <atomic>
#include <map>
#include <memory>

#include "common/memory_allocator/memory_allocator.h"
#include "common/zq_environment/zq_environment.h"
#include "media/media_common/media_clock/media_clock.h"
#include "media/media_framework/engine/mf_internal.h"

namespace mf_test {

// Busy-work durations in microseconds and the interval t_periodic returns; read on every call, so
// a test may change them between runs without re-registering.
std::atomic<uint32_t> g_data_work_us{0};
std::atomic<uint64_t> g_periodic_interval{1800};
std::atomic<uint32_t> g_periodic_work_us{0};
std::atomic<uint32_t> g_run_work_us{0};
std::atomic<uint32_t> g_long_work_us{0};
// Current and highest count of t_long_run calls inside their busy-wait at once.
std::atomic<int> g_running_long{0};
std::atomic<int> g_running_long_max{0};
std::atomic<bool> g_stuck{false};

namespace {

std::mutex g_logs_mutex;
// Entries are created on first lookup and live until reset_logs, which invalidates every reference
// log_for has returned.
std::map<mf_object_handle_t, std::unique_ptr<object_log>> g_logs;

void t_message(mf_global_context*, mf_object_t* o, char* text, uint32_t length, mf_data_block_t* block)
{
    // A block adds "+" and its length: "configure" with a 12-byte block is stored as
    // "configure+12".
    object_log& l = log_for(o->handle);
    std::lock_guard<std::mutex> lock(l.mutex);
    std::string s(text, length);
    if (block != nullptr)
        s += "+" + std::to_string(block->length);
    l.messages.push_back(s);
}

bool t_data(mf_global_context* ctx, mf_object_t* o, mf_data_block_t*)
{
    object_log& l = log_for(o->handle);
    // The lock is taken only after the busy-wait, so the spin never blocks other writers of this
    // log.
    const uint64_t start = mf_high_resolution_real_time_clock(ctx);
    spin_us(g_data_work_us.load());
    const uint64_t end = mf_high_resolution_real_time_clock(ctx);
    std::lock_guard<std::mutex> lock(l.mutex);
    l.passes.push_back(o->passes_run);
    l.data_start_hr.push_back(start);
    l.data_end_hr.push_back(end);
    return false;
}

bool t_rtp(mf_global_context*, mf_object_t* o, rtp_packet*)
{
    object_log& l = log_for(o->handle);
    std::lock_guard<std::mutex> lock(l.mutex);
    l.rtp++;
    return false;
}

void t_run(mf_global_context*, mf_object_t* o)
{
    spin_us(g_run_work_us.load());
    object_log& l = log_for(o->handle);
    std::lock_guard<std::mutex> lock(l.mutex);
    l.runs++;
}

void t_create(mf_global_context*, mf_object_t* o)
{
    object_log& l = log_for(o->handle);
    std::lock_guard<std::mutex> lock(l.mutex);
    l.creates++;
}

void t_destroy(mf_global_context*, mf_object_t* o)
{
    object_log& l = log_for(o->handle);
    std::lock_guard<std::mutex> lock(l.mutex);
    l.destroys++;
}

uint64_t t_periodic(mf_global_context* ctx, mf_object_t* o, uint64_t nominal)
{
    object_log& l = log_for(o->handle);
    const uint64_t now = mf_90khz_clock(ctx);
    spin_us(g_periodic_work_us.load());
    std::lock_guard<std::mutex> lock(l.mutex);
    l.periodic_nominal.push_back(nominal);
    l.periodic_actual.push_back(now);
    return g_periodic_interval.load();
}

void t_long_run(mf_global_context* ctx, mf_object_t* o)
{
    // The compare-exchange loop raises the maximum only while now exceeds it, reloading seen
    // whenever another thread changed it first.
    const int now = g_running_long.fetch_add(1) + 1;
    int seen = g_running_long_max.load();
    while (now > seen && !g_running_long_max.compare_exchange_weak(seen, now)) {
    }
    spin_us(g_long_work_us.load());
    g_running_long.fetch_sub(1);
    {
        object_log& l = log_for(o->handle);
        std::lock_guard<std::mutex> lock(l.mutex);
        l.runs++;
    }
    // Replaces t_run, so after its work it calls mf_object_post_run and then mf_schedule_object
    // itself.
    mf_object_post_run(ctx, o, true);
    mf_schedule_object(ctx, o, 0);
}

bool t_echo(mf_global_context* ctx, mf_object_t* o, rtp_packet* packet)
{
    // Dispatches the packet under the object's own handle; the RTP peer test expects each one at
    // data_callback tagged "RTP".
    mf_dispatch_rtp(ctx, o->handle, packet);
    return false;
}

void t_stuck_run(mf_global_context*, mf_object_t*)
{
    while (g_stuck.load())
        zq_sleep(10);
}

uint64_t t_notify_source(mf_global_context*, mf_object_t*, uint64_t)
{
    return 450;
}

// Base table: every callback writes to the object's log; each variant below replaces one callback
// or sets notify fields.
mf_object_call_table_t make(const char* name, uint8_t priority, uint64_t media_type)
{
    mf_object_call_table_t t{};
    t.name = name;
    t.priority = priority;
    t.media_type = media_type;
    t.process_message = t_message;
    t.process_data = t_data;
    t.process_rtp = t_rtp;
    t.run = t_run;
    t.create = t_create;
    t.destroy = t_destroy;
    return t;
}

mf_object_call_table_t g_log_type = make("test_log", 5, 1);
mf_object_call_table_t g_audio_type = make("test_audio", 9, 2);
mf_object_call_table_t g_periodic_type = [] {
    mf_object_call_table_t t = make("test_periodic", 9, 2);
    t.periodic_run = t_periodic;
    return t;
}();
mf_object_call_table_t g_long_type = [] {
    mf_object_call_table_t t = make("test_long", 5, 1);
    t.run = t_long_run;
    return t;
}();
mf_object_call_table_t g_echo_type = [] {
    mf_object_call_table_t t = make("test_rtp_echo", 9, 2);
    t.process_rtp = t_echo;
    return t;
}();
mf_object_call_table_t g_stuck_type = [] {
    mf_object_call_table_t t = make("test_stuck", 5, 1);
    t.run = t_stuck_run;
    return t;
}();
mf_object_call_table_t g_notify_source_type = [] {
    mf_object_call_table_t t = make("test_notify_src", 9, 2);
    t.periodic_run = t_notify_source;
    t.notify_on_run = 1;
    return t;
}();
mf_object_call_table_t g_notify_sink_type = [] {
    mf_object_call_table_t t = make("test_notify_dst", 9, 2);
    t.notify_min_interval = 4500;
    return t;
}();

} // namespace

recorder& record()
{
    // Allocated once and never freed, so it has no destructor to run at exit.
    static recorder* r = new recorder();
    return *r;
}

void status_callback(mf_handle_t framework, mf_object_handle_t object, mf_status_t type, const char* text)
{
    recorder& r = record();
    std::lock_guard<std::mutex> lock(r.mutex);
    // JSON reports keep an empty text; every other status keeps a copy of its text.
    r.statuses.push_back({framework, object, type, type == MF_STATUS_JSON_REPORT ? std::string() : std::string(text)});
}

void data_callback(mf_handle_t, mf_object_handle_t object, const char* tag, const uint8_t* bytes, uint32_t length)
{
    recorder& r = record();
    // The hook is copied under the lock and called outside it, so it may block or take the
    // recorder's lock; data is stored only when no hook is set.
    std::function<void(mf_object_handle_t, const char*, const uint8_t*, uint32_t)> hook;
    {
        std::lock_guard<std::mutex> lock(r.mutex);
        hook = r.data_hook;
        if (!hook)
            r.data.push_back({object, tag, std::vector<uint8_t>(bytes, bytes + length)});
    }
    if (hook)
        hook(object, tag, bytes, length);
}

std::vector<status_line> statuses_matching(const std::function<bool(const status_line&)>& pred)
{
    recorder& r = record();
    std::lock_guard<std::mutex> lock(r.mutex);
    std::vector<status_line> out;
    for (const status_line& s : r.statuses)
        if (pred(s))
            out.push_back(s);
    return out;
}

size_t count_statuses(mf_status_t type, const std::string& prefix, mf_object_handle_t object)
{
    return statuses_matching([&](const status_line& s) {
               // Prefix match on the text; an object of ~0 matches statuses from any object.
               return s.type == type && s.text.compare(0, prefix.size(), prefix) == 0 &&
                      (object == ~0ull || s.object == object);
           }).size();
}

bool wait_until(const std::function<bool()>& pred, int timeout_ms)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    // Polls every 2 ms; the predicate gets one more check after the deadline passes before false
    // is returned.
    while (!pred()) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

void load_types()
{
    static std::once_flag once;
    // Built-ins first, so the test types take indices 24 to 31; a failed ASSERT returns from the
    // lambda, leaving later types unregistered.
    std::call_once(once, [] {
        mf_load();
        for (const mf_object_call_table_t* t : {&g_log_type, &g_audio_type, &g_periodic_type, &g_long_type,
                                                &g_echo_type, &g_stuck_type, &g_notify_source_type,
                                                &g_notify_sink_type})
            ASSERT_TRUE(mf_register_object(t));
    });
}

MemoryAllocator* test_allocator()
{
    // Environment, allocator provider and multithreading are set up once, in that order; every
    // instance shares this allocator.
    static MemoryAllocator* allocator = [] {
        zq_native_environment_initialise();
        MemoryAllocatorProvider::initialise();
        MemoryAllocator* a = MemoryAllocatorProviderBasic::Create(16);
        zq_environment_initialise_multithreading(a, true);
        return a;
    }();
    return allocator;
}

mf_global_context* start_instance(mf_handle_t handle, const char* options)
{
    load_types();
    MemoryAllocator* allocator = test_allocator();
    mf_init(allocator, status_callback, data_callback, "test framework", handle, options, nullptr);
    return mf_get_global_context(handle);
}

mf_global_context* shared_instance()
{
    static mf_global_context* ctx = start_instance(kSharedHandle, "set_affinity=0");
    return ctx;
}

object_log& log_for(mf_object_handle_t handle)
{
    std::lock_guard<std::mutex> lock(g_logs_mutex);
    std::unique_ptr<object_log>& l = g_logs[handle];
    if (!l)
        l = std::make_unique<object_log>();
    return *l;
}

void reset_logs()
{
    std::lock_guard<std::mutex> lock(g_logs_mutex);
    g_logs.clear();
}

mf_object_t* create_object(mf_global_context* ctx, mf_object_handle_t handle, const char* type)
{
    // Waits until the object, found by handle, sets status_created, read under its lock.
    if (!mf_object_submit_create(ctx, handle, type, "test"))
        return nullptr;
    mf_object_t* o = mf_find_object(ctx, handle);
    if (o == nullptr)
        return nullptr;
    wait_until([&] {
        zq_lock(&o->lock);
        const bool created = o->status_created != 0;
        zq_unlock(&o->lock);
        return created;
    });
    return o;
}

void destroy_object(mf_global_context* ctx, mf_object_handle_t handle)
{
    mf_object_submit_destroy(ctx, handle);
    wait_until([&] { return mf_find_object(ctx, handle) == nullptr; });
}

void spin_us(uint32_t us)
{
    // Busy-waits rather than sleeping, so the time is spent as work on the calling thread; zero
    // returns at once.
    if (us == 0)
        return;
    const auto end = std::chrono::steady_clock::now() + std::chrono::microseconds(us);
    while (std::chrono::steady_clock::now() < end) {
    }
}

} // namespace mf_test
