#include "media/media_common/media_clock/media_clock.h"

#include <cstring>
#include <pthread.h>

#include "common/zq_environment/zq_environment.h"
#include "common/zq_environment/zq_environment_assert.h"
#include "common/zq_ntp/zq_ntp.h"
#include "media/media_common/include/race_annotations.h"
#include "media/media_common/media_environment/media_block_allocator.h"
#include "media/media_common/zq_media_util/media_thread_info.h"

namespace {

inline uint64_t load(const uint64_t* p)
{
    return __atomic_load_n(p, __ATOMIC_RELAXED);
}

inline void store(uint64_t* p, uint64_t v)
{
    __atomic_store_n(p, v, __ATOMIC_RELAXED);
}

inline bool lock_try(zq_lock_t* lock)
{
    ZQ_FATAL_ASSERT(lock->marker==LOCK_MARKER_GOOD);
    return pthread_mutex_trylock(&lock->mutex) == 0;
}

// Moves native from old to value and recomputes the views; the try-lock
// serialises refreshes, a busy lock only delays the update to the next reader.
void update(media_clock_t* c, uint64_t old, uint64_t value, bool must_apply = false)
{
    if (must_apply)
        zq_lock(&c->list_lock);
    else if (!lock_try(&c->list_lock))
        return;
    if (__atomic_compare_exchange_n(&c->native, &old, value, false, __ATOMIC_RELAXED, __ATOMIC_RELAXED)) {
        __atomic_fetch_add(&c->refreshes, 1, __ATOMIC_RELAXED);
        store(&c->microseconds, uint64_t(double(value) * c->us_per_unit));
        store(&c->milliseconds, uint64_t(double(value) * c->ms_per_unit));
        store(&c->khz90, uint64_t(double(value) * c->khz90_per_unit));
    }
    zq_unlock(&c->list_lock);
}

// Real time in native units since the base, with the speed factor applied.
inline uint64_t native_now(const media_clock_t* c)
{
    uint64_t value = zq_native_clock_value() - c->base;
    if (c->mode > 0)
        value *= uint64_t(c->mode);
    return value;
}

inline void refresh(media_clock_t* c)
{
    if (c->asynchronous)
        return;
    const media_thread_info_t* info = media_thread_info_get();
    if (info != nullptr && info->no_clock_refresh)
        return;
    const uint64_t value = native_now(c);
    const uint64_t old = load(&c->native);
    if (value >= old + c->refresh_threshold)
        update(c, old, value);
}

// Without callbacks the thread still refreshes the views now and then for
// threads that never refresh them themselves.
constexpr uint64_t kIdleRefreshUs = 1000000;

// Real-time microseconds until the first callback is due (rounded up to
// whole milliseconds by the caller), or the idle refresh period.
uint64_t until_first_due(media_clock_t* c)
{
    zq_lock(&c->list_lock);
    const bool any = c->callbacks != nullptr;
    const uint64_t due = any ? c->callbacks->due_us : 0;
    zq_unlock(&c->list_lock);
    if (!any)
        return kIdleRefreshUs;
    const uint64_t now = uint64_t(double(native_now(c)) * c->us_per_unit);
    // Callbacks run once due < now: wait until just past it.
    uint64_t left = due >= now ? due - now + 1 : 0;
    if (c->mode > 0)
        left /= uint64_t(c->mode);
    return left < kIdleRefreshUs ? left : kIdleRefreshUs;
}

// Brings the views to now whatever the refresh threshold: the thread wakes
// for a due callback and must see it due.
void refresh_now(media_clock_t* c)
{
    const uint64_t value = native_now(c);
    const uint64_t old = load(&c->native);
    if (value > old)
        update(c, old, value, true);
}

// Sleeps until the first callback is due or an earlier one is registered,
// rather than waking every few milliseconds to look.
void clock_thread(void* arg)
{
    media_clock_t* c = static_cast<media_clock_t*>(arg);
    while (true) {
        refresh_now(c);
        while (media_clock_process_callbacks(c)) {
        }
        const uint64_t us = until_first_due(c);
        if (us > 0)
            zq_native_semaphore_timed_wait(c->wake, uint32_t((us + 999) / 1000));
    }
}

} // namespace

media_clock_t* media_clock_create(media_block_allocator* allocator, int cpu_clock_rate_mhz, int mode)
{
    media_clock_t* c = static_cast<media_clock_t*>(media_block_alloc(allocator, sizeof(media_clock_t), nullptr));
    memset(static_cast<void*>(c), 0, sizeof(*c));
    // The time and its views are read without the lock.
    ZQ_ATOMIC_WORD(c->native);
    ZQ_ATOMIC_WORD(c->microseconds);
    ZQ_ATOMIC_WORD(c->milliseconds);
    ZQ_ATOMIC_WORD(c->khz90);
    ZQ_ATOMIC_WORD(c->refreshes);
    c->allocator = allocator;
    zq_lock_init(&c->list_lock, "media clock list");
    zq_lock_init(&c->run_lock, "media clock run");
    c->mode = mode;
    c->real_time = mode == 0;
    c->asynchronous = mode < 0;
    c->cpu_clock_rate_mhz = cpu_clock_rate_mhz;
    if (c->asynchronous) {
        c->native_frequency = 1000000;
        c->frequency = 1000000;
        c->base = 1000000;
        c->refresh_threshold = 500;
        c->us_per_unit = 1.0;
        c->ms_per_unit = 0.001;
        c->khz90_per_unit = 0.09;
        return c;
    }
    c->native_frequency = zq_native_clock_frequency();
    c->frequency = c->native_frequency;
    c->refresh_threshold = c->frequency / 2000 / uint64_t(mode > 0 ? mode : 1);
    c->base = zq_native_clock_value() - c->native_frequency;
    c->us_per_unit = 1e6 / double(c->frequency);
    c->ms_per_unit = 1e3 / double(c->frequency);
    c->khz90_per_unit = 90000.0 / double(c->frequency);
    // Views are valid from the start, also for threads that never refresh.
    update(c, 0, native_now(c));
    c->wake = zq_native_semaphore_create(0);
    ZQ_FATAL_ASSERT(c->wake != nullptr);
    const bool thread_started = zq_thread_start_impl(clock_thread, c, "Media Clock", __FILE__, __LINE__, "media_clock");
    ZQ_FATAL_ASSERT(thread_started);
    return c;
}

uint64_t media_clock_microsecond(media_clock_t* clock)
{
    refresh(clock);
    return load(&clock->microseconds);
}

uint64_t media_clock_millisecond(media_clock_t* clock)
{
    refresh(clock);
    return load(&clock->milliseconds);
}

uint64_t media_clock_90khz(media_clock_t* clock)
{
    refresh(clock);
    return load(&clock->khz90);
}

uint64_t media_clock_native_clock_value(media_clock_t* clock)
{
    refresh(clock);
    return load(&clock->native);
}

uint64_t media_clock_native_clock_frequency(media_clock_t* clock)
{
    return clock->frequency;
}

uint64_t media_clock_high_resolution_real_time_clock(media_clock_t* clock)
{
    (void)clock;
    return zq_native_clock_value();
}

uint64_t media_clock_high_resolution_real_time_clock_frequency(media_clock_t* clock)
{
    (void)clock;
    return zq_native_clock_frequency();
}

uint64_t media_clock_ntp(media_clock_t* clock)
{
    if (clock->real_time)
        return zq_ntp_time_now();
    return uint64_t(zq_ms_to_ntp(double(media_clock_millisecond(clock))));
}

int64_t media_clock_ms_to_ntp(media_clock_t* clock, double ms)
{
    (void)clock;
    return zq_ms_to_ntp(ms);
}

double media_clock_ntp_to_ms(media_clock_t* clock, int64_t ntp)
{
    (void)clock;
    return zq_ntp_to_ms(ntp);
}

bool media_clock_asynchronous_mode(media_clock_t* clock)
{
    return clock->mode < 0;
}

void media_clock_sleep(media_clock_t* clock, uint32_t ms)
{
    if (clock->real_time) {
        zq_sleep(ms);
        return;
    }
    const uint64_t start = media_clock_microsecond(clock);
    while (media_clock_microsecond(clock) - start < uint64_t(ms) * 1000u)
        zq_sleep(1);
}

void media_clock_register_callback(media_clock_t* clock, uint64_t due_us, void* context,
                                   media_clock_callback_fn_t fn, const char* name)
{
    media_clock_callback_node* node = static_cast<media_clock_callback_node*>(
        media_block_alloc(clock->allocator, sizeof(media_clock_callback_node), nullptr));
    node->next = nullptr;
    node->fn = fn;
    node->due_us = due_us;
    node->name = name;
    node->context = context;
    node->cancelled = false;
    zq_lock(&clock->list_lock);
    media_clock_callback_node** link = &clock->callbacks;
    int c = 0;
    while (*link != nullptr && (*link)->due_us <= due_us) {
        ZQ_FATAL_ASSERT((c++)<1000);
        link = &(*link)->next;
    }
    node->next = *link;
    *link = node;
    const bool first = clock->callbacks == node;
    zq_unlock(&clock->list_lock);
    // A new first callback may be due before the thread's wake-up.
    if (first && clock->wake != nullptr)
        zq_native_semaphore_post(clock->wake);
}

bool media_clock_process_callbacks(media_clock_t* clock)
{
    refresh(clock);
    const uint64_t now = load(&clock->microseconds);
    zq_lock(&clock->run_lock);
    zq_lock(&clock->list_lock);
    media_clock_callback_node* node = clock->callbacks;
    if (node != nullptr && node->due_us < now)
        clock->callbacks = node->next;
    else
        node = nullptr;
    zq_unlock(&clock->list_lock);
    if (node != nullptr && !node->cancelled) {
        node->fn(node->context, node->due_us);
        ZQ_FATAL_ASSERT(node->cancelled==false);
    }
    zq_unlock(&clock->run_lock);
    if (node == nullptr)
        return false;
    media_block_free(clock->allocator, node);
    return true;
}

void media_clock_asynchronous_mode_advance(media_clock_t* clock, uint64_t us)
{
    // An advance must never be lost, so it waits for the lock where a reader's
    // refresh would give up; the owner is the only thread that moves the clock.
    const uint64_t old = load(&clock->native);
    update(clock, old, old + us, true);
    while (media_clock_process_callbacks(clock)) {
    }
}

void media_clock_callback_cancel(media_clock_t* clock, void* context)
{
    zq_lock(&clock->run_lock);
    zq_lock(&clock->list_lock);
    for (media_clock_callback_node* node = clock->callbacks; node != nullptr; node = node->next) {
        if (node->context == context)
            node->cancelled = true;
    }
    zq_unlock(&clock->list_lock);
    clock->cancels++;
    zq_unlock(&clock->run_lock);
}
