// Thread-safety proof of the engine, built apart with ThreadSanitizer (and
// without sanitizers for helgrind): objects created, fed RTP packets, data
// blocks and control texts, and destroyed from four threads at once while
// the workers run them and the reporter sends its texts.
//
//   mf_threads [objects per thread] [extra instance options]
//
// Under valgrind the extra options give the watchdog a longer keepalive time:
// the tool runs one thread at a time, many times slower.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "common/memory_allocator/memory_allocator.h"
#include "common/zq_environment/zq_environment.h"
#include "media/media_framework/engine/media_framework.h"

namespace {

// Four submitting threads, each with a handle range of its own.
constexpr int kThreads = 4;
constexpr mf_handle_t kHandle = 0xBEEF0001;

// Totals across all objects, kept atomic because workers run the callbacks concurrently. main
// compares them with the expected totals at the end.
struct counts
{
    std::atomic<int> creates{0};
    std::atomic<int> destroys{0};
    std::atomic<int> messages{0};
    std::atomic<int> rtp{0};
    std::atomic<int> data{0};
    std::atomic<int> runs{0};
};
counts g_counts;
std::atomic<int> g_statuses{0};

// Plain, non-atomic counters reached only through o->state, so two workers touching one object at
// once would appear as a data race under ThreadSanitizer.
struct proof_state
{
    int messages;
    int rtp;
    int data;
};

void p_create(mf_global_context* ctx, mf_object_t* o)
{
    // Allocated from the instance and freed in p_destroy. main waits on the destroys counter to
    // know that every object is gone.
    o->state = mf_malloc(ctx, sizeof(proof_state), "proof state");
    *static_cast<proof_state*>(o->state) = proof_state{0, 0, 0};
    g_counts.creates++;
}

void p_destroy(mf_global_context* ctx, mf_object_t* o)
{
    mf_free(ctx, o->state);
    g_counts.destroys++;
}

void p_message(mf_global_context*, mf_object_t* o, char*, uint32_t, mf_data_block_t*)
{
    static_cast<proof_state*>(o->state)->messages++;
    g_counts.messages++;
}

bool p_rtp(mf_global_context*, mf_object_t* o, rtp_packet*)
{
    static_cast<proof_state*>(o->state)->rtp++;
    g_counts.rtp++;
    return true;
}

bool p_data(mf_global_context*, mf_object_t* o, mf_data_block_t*)
{
    static_cast<proof_state*>(o->state)->data++;
    g_counts.data++;
    return false;
}

void p_run(mf_global_context*, mf_object_t*)
{
    g_counts.runs++;
}

uint64_t p_periodic(mf_global_context*, mf_object_t*, uint64_t)
{
    // Always returns 900 as the next interval; only the audio type is given this hook.
    return 900;
}

mf_object_call_table_t make(const char* name, uint64_t media_type, bool periodic)
{
    mf_object_call_table_t t{};
    t.name = name;
    // Media type 2 gets priority 9 and all others 5, so audio runs at 9 and video at 5.
    t.priority = media_type == 2 ? 9 : 5;
    t.media_type = media_type;
    t.process_message = p_message;
    t.process_rtp = p_rtp;
    t.process_data = p_data;
    t.run = p_run;
    t.create = p_create;
    t.destroy = p_destroy;
    if (periodic)
        t.periodic_run = p_periodic;
    return t;
}

// Both tables are filled during static initialisation, before main registers them.
const mf_object_call_table_t g_audio = make("proof_audio", 2, true);
const mf_object_call_table_t g_video = make("proof_video", 1, false);

void status(mf_handle_t, mf_object_handle_t, mf_status_t type, const char* text)
{
    // Only errors and fatals are printed, but every status is counted.
    if (type == MF_STATUS_ERROR || type == MF_STATUS_FATAL)
        fprintf(stderr, "status %d: %s\n", int(type), text);
    g_statuses++;
}

void data(mf_handle_t, mf_object_handle_t, const char*, const uint8_t*, uint32_t) {}

bool wait_for(const std::function<bool()>& pred)
{
    // A 240 s deadline polled every 5 ms, which leaves room for slow tools such as valgrind.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(240);
    while (!pred()) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

} // namespace

int main(int argc, char** argv)
{
    // Objects per thread, 500 by default, giving 4 × 500 = 2000 objects in all.
    const int per_thread = argc > 1 ? atoi(argv[1]) : 500;
    std::string options = "set_affinity=0;num_threads=4;threads_per_group=2";
    if (argc > 2)
        options += std::string(";") + argv[2];
    // Environment, allocator and multithreading are set up first, then the types are loaded and
    // registered before mf_init. mf_get_global_context returns null if the instance did not start.
    zq_native_environment_initialise();
    MemoryAllocatorProvider::initialise();
    MemoryAllocator* allocator = MemoryAllocatorProviderBasic::Create(16);
    zq_environment_initialise_multithreading(allocator, true);
    mf_load();
    if (!mf_register_object(&g_audio) || !mf_register_object(&g_video))
        return 2;
    mf_init(allocator, status, data, "proof", kHandle, options.c_str(), nullptr);
    mf_global_context* ctx = mf_get_global_context(kHandle);
    if (ctx == nullptr)
        return 3;

    std::atomic<int> failures{0};
    auto worker = [&](int t) {
        // Thread t owns handles from 0x100000 × (t + 1) upward, so ranges never overlap while
        // per_thread stays below 0x100000.
        const mf_object_handle_t first = 0x100000 * uint64_t(t + 1);
        const uint8_t rtp[20] = {0x80, 0x08, 0, 1, 0, 0, 0, 1, 0, 0, 0, 7, 1, 2, 3, 4, 5, 6, 7, 8};
        // Odd indices become audio objects and even indices video objects.
        for (int i = 0; i < per_thread; ++i)
            if (!mf_object_submit_create(ctx, first + uint64_t(i), i % 2 ? "proof_audio" : "proof_video", "proof"))
                failures++;
        for (int i = 0; i < per_thread; ++i) {
            mf_object_t* o = mf_find_object(ctx, first + uint64_t(i));
            // Reads status_created under the object's lock, so later data is sent only to objects
            // whose create has been processed.
            if (o == nullptr || !wait_for([&] {
                    zq_lock(&o->lock);
                    const bool created = o->status_created != 0;
                    zq_unlock(&o->lock);
                    return created;
                }))
                failures++;
        }
        // Three rounds per object, each of an RTP block, a data block and a control text with 4
        // bytes attached. Success later requires exactly 3 × total messages.
        for (int round = 0; round < 3; ++round)
            for (int i = 0; i < per_thread; ++i) {
                mf_data(kHandle, first + uint64_t(i), rtp, sizeof(rtp), true);
                mf_data(kHandle, first + uint64_t(i), rtp, sizeof(rtp), false);
                const std::string text = "configure\nround " + std::to_string(round);
                if (!mf_object_submit_control(ctx, first + uint64_t(i), text.data(), uint32_t(text.size()), rtp, 4))
                    failures++;
            }
        // Destroys are only submitted here; main checks completion through the destroy counter.
        for (int i = 0; i < per_thread; ++i)
            if (!mf_object_submit_destroy(ctx, first + uint64_t(i)))
                failures++;
    };
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back(worker, t);
    for (std::thread& t : threads)
        t.join();
    const int total = kThreads * per_thread;
    // Waits for every destroy callback, then for each handle to vanish from lookup.
    const bool finished = wait_for([&] { return g_counts.destroys.load() == total; });
    bool all_free = true;
    for (int t = 0; t < kThreads; ++t)
        for (int i = 0; i < per_thread; ++i)
            if (!wait_for([&] { return mf_find_object(ctx, 0x100000 * uint64_t(t + 1) + uint64_t(i)) == nullptr; }))
                all_free = false;
    printf("objects %d created %d destroyed %d messages %d rtp %d data %d runs %d statuses %d failures %d\n", total,
           g_counts.creates.load(), g_counts.destroys.load(), g_counts.messages.load(), g_counts.rtp.load(),
           g_counts.data.load(), g_counts.runs.load(), g_statuses.load(), failures.load());
    // Park the workers before leaving, so none is inside a lock when the
    // process ends (helgrind reports threads that end holding one).
    mf_set_power_state(ctx, 0);
    // Only workers that are not high_priority are waited on to park.
    for (int i = 0; i < ctx->num_worker_threads; ++i) {
        const mf_worker_state_t* w = &ctx->workers[i];
        if (!w->high_priority && !wait_for([&] { return __atomic_load_n(&w->keepalive.parked, __ATOMIC_ACQUIRE); }))
            fprintf(stderr, "worker %d did not park\n", i);
    }
    fflush(stdout);
    // rtp, data, runs and statuses are only printed; success depends on creates, messages,
    // failures and all objects being gone.
    const bool ok = finished && all_free && failures.load() == 0 && g_counts.creates.load() == total &&
                    g_counts.messages.load() == 3 * total;
    // The instance lives until the process ends: leave without tearing it down.
    _exit(ok ? 0 : 1);
}
