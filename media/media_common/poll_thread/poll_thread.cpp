/*
 * Runs a small pool of background threads that each sweep a fixed table of periodic callbacks,
 * then sleep about 5 ms. Setup is lazy and runs once: the first caller allocates the per-thread
 * records and starts the threads, while concurrent callers spin until g_ready is set. Registration
 * picks a thread round-robin, claims a free slot under that slot's lock stripe, and returns a
 * handle made from the thread index and slot index. Deregistration only marks the slot; the owning
 * thread clears it on its next sweep, after which the slot can be reused. The busy flag pauses a
 * thread's sweep while a registration or deregistration on it is in progress.
 */
#include "media/media_common/poll_thread/poll_thread.h"

#include <atomic>
#include <cstdlib>
#include <new>

#include "common/include/zq_lock/zq_lock.h"
#include "common/zq_environment/zq_environment.h"
#include "common/zq_environment/zq_environment_assert.h"
#include "media/media_common/media_clock/media_clock.h"
#include "media/media_common/media_environment/media_environment.h"
#include "media/media_common/misc/zq_cpu_info.h"
#include "media/media_common/zq_media_util/media_thread_info.h"
#include "media/media_common/zq_media_util/zq_media_util.h"

namespace {

// Slot 0 is never handed out, so each thread has 4095 usable slots, and every slot index fits the
// 16-bit handle field.
constexpr int MAX_ENTRIES = 4096;
// Entry i shares lock i % 8 with the other entries of the same stripe.
constexpr int kLocks = 8;

struct poll_entry
{
    void* context;
    poll_thread_callback_t callback;  // written last on registration; null = free
    // Advanced by exactly one period per run rather than set to now, so the cadence stays fixed;
    // after a stall the entry runs once per sweep until it catches up.
    uint64_t last_run;
    // Microseconds.
    uint32_t period;
    // Set by deregistration; while set, the slot still counts as taken and registration skips it.
    bool remove;
};

struct poll_thread_record
{
    media_environment* environment;
    zq_lock_t locks[kLocks];
    std::atomic<bool> busy;
    // Start point of the next registration's search, bumped atomically so successive registrations
    // probe different slots first.
    int32_t next_slot;
    poll_entry entries[MAX_ENTRIES];
};

poll_thread_record** g_threads = nullptr;
int num_poll_threads = 0;
std::atomic<int> g_started{0};
std::atomic<int> g_ready{0};
// Round-robin counter that spreads registrations over the threads.
std::atomic<uint32_t> g_registrations{0};

poll_thread_callback_t load_callback(poll_entry* e)
{
    // The acquire load pairs with the release store in registration, so context, period and
    // last_run are visible once the callback is seen.
    return __atomic_load_n(&e->callback, __ATOMIC_ACQUIRE);
}

void poll_loop(void* arg)
{
    poll_thread_record* s = static_cast<poll_thread_record*>(arg);
    media_thread_info_t* info = media_thread_info_create();
    media_clock* clock = s->environment->clock;
    while (true) {
        const uint64_t now = media_clock_microsecond(clock);
        for (int i = 0; i < MAX_ENTRIES; i++) {
            poll_entry* e = &s->entries[i];
            // Cheap unlocked skip of free slots; the check is repeated under the lock below.
            if (load_callback(e) == nullptr)
                continue;
            // Waits while a registration or deregistration on this thread is running.
            while (s->busy.load())
                zq_sleep(1);
            info->lock_stripe = i;
            zq_lock(&s->locks[i % kLocks]);
            if (e->callback != nullptr) {
                if (e->remove) {
                    __atomic_store_n(&e->callback, nullptr, __ATOMIC_RELEASE);
                    e->remove = false;
                } else if (int64_t(now - e->last_run) > int64_t(e->period)) {
                    e->callback(e->context);
                    e->last_run += e->period;
                }
            }
            zq_unlock(&s->locks[i % kLocks]);
        }
        zq_sleep(5);
        media_clock_microsecond(clock);
    }
}

} // namespace

int poll_thread_count_for(int hardware_threads)
{
    // For example, 12 hardware threads give 3, 2 give 1, and 64 give 8.
    int n = hardware_threads / 4;
    if (n > 8)
        n = 8;
    if (n < 1)
        n = 1;
    return n;
}

void poll_thread_init()
{
    // Fast path once setup has been published.
    if (g_ready.load(std::memory_order_acquire))
        return;
    int expected = 0;
    // Exactly one caller wins the exchange and does the setup; the others wait for g_ready.
    if (!g_started.compare_exchange_strong(expected, 1)) {
        while (!g_ready.load(std::memory_order_acquire))
            zq_sleep(1);
        return;
    }
    zq_cpu_info_t info;
    zq_cpu_info(&info);
    const int n = poll_thread_count_for(info.threads);
    media_environment* environment = zq_media_get_default_media_environment();
    g_threads = static_cast<poll_thread_record**>(zq_calloc(uint32_t(sizeof(poll_thread_record*) * size_t(n)), "zq_calloc"));
    for (int t = 0; t < n; t++) {
        poll_thread_record* s = static_cast<poll_thread_record*>(zq_calloc(sizeof(poll_thread_record), "zq_calloc"));
        // Constructs the atomic in the raw allocated memory before anything uses it.
        new (&s->busy) std::atomic<bool>(false);
        for (int k = 0; k < kLocks; k++)
            zq_lock_init(&s->locks[k], "poll thread");
        s->environment = environment;
        g_threads[t] = s;
    }
    // Set before the threads start, so the count is already in place when they run.
    num_poll_threads = n;
    for (int t = 0; t < n; t++) {
        const bool thread_started = zq_thread_start_impl(poll_loop, g_threads[t], nullptr, __FILE__, __LINE__, "poll_thread");
        ZQ_FATAL_ASSERT(thread_started);
    }
    zq_barrier();
    // The release store publishes g_threads and num_poll_threads to every caller that later sees
    // g_ready.
    g_ready.store(1, std::memory_order_release);
}

int poll_thread_count()
{
    poll_thread_init();
    return num_poll_threads;
}

uint32_t poll_thread_register_periodic(void* context, poll_thread_callback_t callback, int period_ms)
{
    poll_thread_init();
    // The counter is cut to 16 bits before the modulo; with 3 threads, registrations 0, 1, 2, 3 go
    // to threads 0, 1, 2, 0.
    const uint32_t poll_thread_index = uint32_t(uint16_t(g_registrations.fetch_add(1))) % uint32_t(num_poll_threads);
    ZQ_FATAL_ASSERT(poll_thread_index < (uint32_t)num_poll_threads);
    poll_thread_record* s = g_threads[poll_thread_index];
    const int start = __atomic_fetch_add(&s->next_slot, 1, __ATOMIC_RELAXED);
    s->busy.store(true);
    for (int i = start; i < start + MAX_ENTRIES; i++) {
        const int c = i % MAX_ENTRIES;
        poll_entry* e = &s->entries[c];
        // Unlocked pre-check that skips slot 0, live slots and slots still pending removal; it is
        // repeated under the lock.
        if (c == 0 || load_callback(e) != nullptr || __atomic_load_n(&e->remove, __ATOMIC_RELAXED))
            continue;
        bool taken = false;
        zq_lock(&s->locks[c % kLocks]);
        if (e->callback == nullptr && !e->remove) {
            e->context = context;
            // Milliseconds to microseconds, for example 20 gives 20000.
            e->period = uint32_t(period_ms) * 1000u;
            // The first run comes one period after registration.
            e->last_run = media_clock_microsecond(s->environment->clock);
            e->remove = false;
            // Stored last with release semantics, so the poll thread never sees a callback with
            // stale fields.
            __atomic_store_n(&e->callback, callback, __ATOMIC_RELEASE);
            taken = true;
        }
        zq_unlock(&s->locks[c % kLocks]);
        if (taken) {
            s->busy.store(false);
            // For thread 2 and slot 5 the handle is 0x20005.
            return (poll_thread_index << 16) | uint32_t(c);
        }
    }
    // Reached only when no slot was free; the assertion then fails, because j equals MAX_ENTRIES.
    s->busy.store(false);
    const int j = MAX_ENTRIES;
    ZQ_FATAL_ASSERT(j<MAX_ENTRIES);
    return 0;
}

void poll_thread_deregister(uint32_t handle)
{
    poll_thread_init();
    const uint32_t poll_thread_index = handle >> 16;
    ZQ_FATAL_ASSERT(poll_thread_index < (uint32_t)num_poll_threads);
    const uint32_t index = handle & 0xFFFFu;
    ZQ_FATAL_ASSERT((index!=0)&&(index<MAX_ENTRIES));
    poll_thread_record* s = g_threads[poll_thread_index];
    ZQ_FATAL_ASSERT(s->entries[index].callback!=0);
    s->busy.store(true);
    // The thread index sits above bit 16, and 65536 is a multiple of 8, so handle % 8 equals index
    // % 8; this is the same stripe the poll loop and registration use.
    zq_lock(&s->locks[handle % kLocks]);
    // Only marks the slot; the owning thread clears the callback on its next sweep, and until then
    // the slot cannot be reused.
    s->entries[index].remove = true;
    zq_unlock(&s->locks[handle % kLocks]);
    s->busy.store(false);
}
