/*
 * Runs a monotonic millisecond clock, a timer service with its own thread, and wall-clock
 * conversions. Create sets up a mutex, an interruptible wait and NUM_LISTS locked lists, then
 * starts a thread in run(). createTimer hands timers to the lists in turn. Arming a timer inserts
 * it into its list in expiry order and calls wakeIfEarlier, which interrupts the thread when the
 * new expiry is earlier than its planned wake. Each pass fires the expired head of every list and
 * re-inserts periodic timers. After Destroy, the thread makes one last pass and then frees the
 * service itself.
 */
#include "common/zq_timer/zq_timer.h"

#include "common/memory_allocator/memory_allocator_interface.h"
#include "common/text_utils/zq_printf.h"
#include "common/zq_environment/zq_environment_assert.h"

#include <atomic>
#include <new>
#include <stdio.h>

namespace {

// Written once by zq_timer_init; the frequency is published last so that a reader that
// sees it also sees the zero.
std::atomic<uint64_t> g_clock_frequency{0};
// Native clock reading at the clock's zero. It is written before the release store of the
// frequency, so any reader whose acquire load sees a nonzero frequency also sees this value.
uint64_t g_clock_zero = 0;
// Lets exactly one caller perform the initialisation; every other caller polls at the wait loop
// until the frequency is published.
std::atomic<bool> g_clock_claimed{false};

// Caps each sleep at one minute, so a pass runs at least that often even when no timer is armed.
const uint64_t kMaxSleepMs = 60000;
// Next wake time while the service thread is running a pass: every arming must wake it.
const uint64_t kAwake = UINT64_MAX;

} // namespace

void zq_timer_init()
{
    if (g_clock_frequency.load(std::memory_order_acquire) != 0)
        return;
    bool expected = false;
    // The losers of this exchange must not return before the winner stores the frequency, or
    // zq_timer_now would divide by zero.
    if (g_clock_claimed.compare_exchange_strong(expected, true)) {
        g_clock_zero = zq_native_clock_value();
        // Loads the C library's time-zone data now rather than in the first log line.
        time_t now = time(NULL);
        struct tm local;
        localtime_r(&now, &local);
        g_clock_frequency.store(zq_native_clock_frequency(), std::memory_order_release);
        return;
    }
    while (g_clock_frequency.load(std::memory_order_acquire) == 0)
        zq_sleep(1);
}

uint64_t zq_timer_now()
{
    uint64_t f = g_clock_frequency.load(std::memory_order_acquire);
    if (f == 0) {
        // Used before start-up initialised it: a zero now beats a division by zero.
        zq_timer_init();
        f = g_clock_frequency.load(std::memory_order_acquire);
    }
    // Ticks since the zero; unsigned subtraction, so the result is never negative.
    const uint64_t d = zq_native_clock_value() - g_clock_zero;
    // The native clock counts nanoseconds here: a division by a constant is a
    // multiplication, where the general form costs two divisions on every call.
    if (f == 1000000000u)
        return d / 1000000u;
    // Splitting into whole units and a remainder keeps d * 1000 from overflowing. Example: f =
    // 10,000,000 and d = 25,000,001 give 2 * 1000 + (5,000,001 * 1000) / 10,000,000 = 2000 + 500 =
    // 2500 ms.
    return (d / f) * 1000 + ((d % f) * 1000) / f;
}

void zq_timer_format_time_duration(int64_t ms, int& days, int& hours, int& minutes, int& seconds,
                                   int& milliseconds)
{
    // Example: ms = 90,061,001 gives 1 day, 1 hour, 1 minute, 1 second and 1 ms. With a negative
    // ms, each field truncates toward zero and takes the sign of ms.
    days = int(ms / 86400000);
    hours = int((ms % 86400000) / 3600000);
    minutes = int((ms % 3600000) / 60000);
    seconds = int((ms % 60000) / 1000);
    milliseconds = int(ms % 1000);
}

// ---------------------------------------------------------------------------------------
// ZqTimer

ZqTimer::ZqTimer(ZqTimerSystem* service, ZqTimerList* list) : m_service(service), m_link(this), m_list(list) {}

void ZqTimer::set(uint64_t expiry_ms, void (*callback)(void*), void* argument)
{
    setGeneric(expiry_ms, 0, callback, argument);
}

void ZqTimer::setGeneric(uint64_t expiry_ms, uint64_t period_ms, void (*callback)(void*), void* argument)
{
    LinkedList<ZqTimer>* list = &m_list->m_timers;
    zq_lock(&m_list->m_lock);
    // An armed timer keeps its place when the new expiry still lies between its neighbours, which
    // saves a walk of the list. Otherwise it is unlinked and inserted again below.
    if (m_link.m_list != nullptr) {
        ZQ_FATAL_ASSERT(m_link.m_list == list);
        const LinkedListLink<ZqTimer>* prev = m_link.m_prev;
        const LinkedListLink<ZqTimer>* next = m_link.m_next;
        const bool prev_ok = prev == nullptr || prev->m_owner->m_expiry <= expiry_ms;
        const bool next_ok = next == nullptr || next->m_owner->m_expiry >= expiry_ms;
        if (!(prev_ok && next_ok))
            m_link.remove();
    }
    // Sorted insert. Because getTimerToAddBefore compares with a strict >, equal expiries keep the
    // order in which they were armed. The fields are written under the same lock, so the service
    // thread never sees a half-set timer.
    if (m_link.m_list == nullptr) {
        ZqTimer* before = ZqTimerSystem::getTimerToAddBefore(list, expiry_ms);
        if (before)
            m_link.addBefore(&before->m_link);
        else
            m_link.addToEnd(list);
    }
    m_expiry = expiry_ms;
    m_period = period_ms;
    m_callback = callback;
    m_argument = argument;
    zq_unlock(&m_list->m_lock);
    // The service mutex is taken only after the list lock is released, so this path never holds
    // both at once.
    m_service->wakeIfEarlier(expiry_ms);
}

void ZqTimer::setPeriodic(uint64_t period_ms, void (*callback)(void*), void* argument)
{
    // The first firing comes one period from now; later firings are re-armed by run().
    setGeneric(zq_timer_now() + period_ms, period_ms, callback, argument);
}

void ZqTimer::clear()
{
    zq_lock(&m_list->m_lock);
    m_link.remove();
    zq_unlock(&m_list->m_lock);
}

bool ZqTimer::getExpiryTime(uint64_t* expiry)
{
    zq_lock(&m_list->m_lock);
    // Armed means linked into a list. run() unlinks a timer before calling its callback, so a
    // one-shot timer that has fired reports false.
    const bool armed = m_link.m_list != nullptr;
    if (armed && expiry)
        *expiry = m_expiry;
    zq_unlock(&m_list->m_lock);
    return armed;
}

void ZqTimer::Destroy()
{
    ZqTimerSystem* service = m_service;
    ZqTimerList* list = m_list;
    // Taking the list lock also waits for a callback of this list that is running now.
    zq_lock(&list->m_lock);
    m_link.remove();
    this->~ZqTimer();
    service->m_allocator->releaseDynamic(this);
    zq_unlock(&list->m_lock);
    service->releaseTimer(nullptr);
}

// ---------------------------------------------------------------------------------------
// ZqTimerSystem

ZqTimerSystem::ZqTimerSystem(MemoryAllocator* allocator) : m_allocator(allocator) {}

ZqTimerSystem::~ZqTimerSystem()
{
    // Guards a service whose Create failed before the locks were initialised.
    if (m_lists_initialised)
        for (uint32_t i = 0; i < NUM_LISTS; ++i)
            zq_lock_destroy(&m_lists[i].m_lock);
    if (m_wait)
        zq_native_interruptible_wait_destroy(m_wait);
    if (m_mutex)
        zq_native_mutex_destroy(m_mutex);
}

ZqTimerSystem* ZqTimerSystem::Create(MemoryAllocator* allocator)
{
    if (!allocator)
        return nullptr;
    void* memory = allocator->allocateDynamic(sizeof(ZqTimerSystem), "ZqTimerSystem");
    if (!memory)
        return nullptr;
    ZqTimerSystem* service = new (memory) ZqTimerSystem(allocator);
    service->m_mutex = zq_native_mutex_create(false);
    service->m_wait = zq_native_interruptible_wait_create();
    if (service->m_mutex && service->m_wait) {
        for (uint32_t i = 0; i < NUM_LISTS; ++i)
            zq_lock_init(&service->m_lists[i].m_lock, "ZqTimerSystem list");
        service->m_lists_initialised = true;
        if (zq_thread_start_impl(threadMain, service, "ZQ Timer", __FILE__, __LINE__, __func__))
            return service;
    }
    // This failure path runs only when the thread never started, so no one else can free the
    // service.
    service->DeallocateAndDestruct();
    return nullptr;
}

void ZqTimerSystem::DeallocateAndDestruct()
{
    MemoryAllocator* allocator = m_allocator;
    this->~ZqTimerSystem();
    allocator->releaseDynamic(this);
}

ZqTimer* ZqTimerSystem::createTimer()
{
    void* memory = m_allocator->allocateDynamic(sizeof(ZqTimer), "ZqTimer");
    if (!memory)
        return nullptr;
    zq_native_mutex_lock(m_mutex);
    if (m_destroyed) {
        zq_native_mutex_unlock(m_mutex);
        fprintf(stderr, "warning: ZqTimerSystem::createTimer(%p) when destroyed\n", (void*)this);
        m_allocator->releaseDynamic(memory);
        return nullptr;
    }
    // Round-robin assignment spreads timers over the lists, and so spreads lock contention. With
    // 16 lists, the 17th timer shares list 0 with the first.
    ZqTimerList* list = &m_lists[m_next_list_index];
    m_num_associated_timers++;
    m_next_list_index = (m_next_list_index + 1) % NUM_LISTS;
    zq_native_mutex_unlock(m_mutex);
    return new (memory) ZqTimer(this, list);
}

void ZqTimerSystem::releaseTimer(ZqTimer*)
{
    zq_native_mutex_lock(m_mutex);
    m_num_associated_timers--;
    zq_native_mutex_unlock(m_mutex);
}

void ZqTimerSystem::Destroy()
{
    zq_native_mutex_lock(m_mutex);
    // Only a warning: destruction still goes ahead while timers remain.
    if (m_num_associated_timers != 0)
        fprintf(stderr, "warning: ZqTimerSystem::Destroy() with m_num_associated_timers=%u\n",
                m_num_associated_timers);
    m_destroyed = true;
    // Set as well as interrupting, so the thread also ends if it has not yet begun waiting.
    m_wake_requested = true;
    zq_native_interruptible_wait_interrupt(m_wait);
    // The service thread may free the service as soon as the mutex is released.
    zq_native_mutex_unlock(m_mutex);
}

ZqTimer* ZqTimerSystem::getTimerToAddBefore(LinkedList<ZqTimer>* list, uint64_t expiry)
{
    // Linear scan from the head, which is the earliest expiry.
    for (ZqTimer* timer : *list)
        if (timer->m_expiry > expiry)
            return timer;
    return nullptr;
}

void ZqTimerSystem::wakeIfEarlier(uint64_t expiry_ms)
{
    zq_native_mutex_lock(m_mutex);
    // During a pass m_next_wake_time is kAwake, so any arming sets the request. A timer armed on a
    // list the pass has already walked is then picked up by the next pass instead of waiting up to
    // a minute.
    const bool earlier = expiry_ms < m_next_wake_time;
    if (earlier)
        m_wake_requested = true;
    zq_native_mutex_unlock(m_mutex);
    if (earlier)
        zq_native_interruptible_wait_interrupt(m_wait);
}

void ZqTimerSystem::threadMain(void* argument)
{
    static_cast<ZqTimerSystem*>(argument)->run();
}

void ZqTimerSystem::run()
{
    uint64_t wake = zq_timer_now();
    bool destroyed = false;
    for (;;) {
        zq_native_mutex_lock(m_mutex);
        m_next_wake_time = wake;
        // A request made while the last pass ran (or before this sleep) is not lost.
        if (!m_wake_requested) {
            const uint64_t current = zq_timer_now();
            // wake is at most now + kMaxSleepMs, so the difference fits in uint32_t. On the first
            // loop wake equals the start time, so the first pass runs without sleeping.
            if (wake > current)
                zq_native_interruptible_wait_wait(m_wait, uint32_t(wake - current), m_mutex);
        }
        m_wake_requested = false;
        m_next_wake_time = kAwake;
        // Snapshot taken before the pass, so one full pass still runs after Destroy.
        destroyed = m_destroyed;
        zq_native_mutex_unlock(m_mutex);

        const uint64_t now = zq_timer_now();
        wake = now + kMaxSleepMs;
        for (uint32_t i = 0; i < NUM_LISTS; ++i) {
            ZqTimerList* list = &m_lists[i];
            zq_lock(&list->m_lock);
            LinkedListLink<ZqTimer>* link = list->m_timers.m_link_start;
            while (link) {
                ZqTimer* timer = link->m_owner;
                LinkedListLink<ZqTimer>* successor = link->m_next;
                // Lists are sorted by expiry, so the first unexpired timer ends the walk and gives
                // this list's earliest wake.
                if (now < timer->m_expiry) {
                    if (timer->m_expiry < wake)
                        wake = timer->m_expiry;
                    break;
                }
                // The timer is unlinked before its callback runs, so a one-shot timer stays
                // disarmed afterwards.
                timer->m_link.remove();
                timer->m_callback(timer->m_argument);
                if (timer->m_period != 0) {
                    // Measured from this pass, not from the old expiry.
                    timer->m_expiry = now + timer->m_period;
                    ZqTimer* before = getTimerToAddBefore(&list->m_timers, timer->m_expiry);
                    if (before)
                        timer->m_link.addBefore(&before->m_link);
                    else
                        timer->m_link.addToEnd(&list->m_timers);
                    // It may now sit before the successor at which the walk stops.
                    if (timer->m_expiry < wake)
                        wake = timer->m_expiry;
                }
                // successor was captured before the timer was re-inserted. If the re-inserted
                // timer lands later in the list, the walk reaches it again, but its expiry is now
                // + period > now, so the walk stops there.
                link = successor;
            }
            zq_unlock(&list->m_lock);
        }
        if (destroyed)
            break;
    }
    // The thread frees the service, so no caller may use it once Destroy has been called.
    DeallocateAndDestruct();
}

// ---------------------------------------------------------------------------------------
// ZqRealTime

void ZqRealTime::generate(ZqRealTime& out)
{
    struct timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    // Integer arithmetic: a double cannot hold today's nanosecond count exactly, and the
    // rounding could make the sub-second part jump back to 0 within a second.
    out.m_seconds = int64_t(ts.tv_sec);
    out.m_nanoseconds = uint32_t(ts.tv_nsec);
    // The millisecond field is derived from the same reading as the nanoseconds, so the two fields
    // never disagree.
    out.m_milliseconds = uint32_t(ts.tv_nsec / 1000000);
}

void ZqRealTime::generateWithSecondsSinceEpoch(int64_t seconds, ZqRealTime& out)
{
    out.m_seconds = seconds;
    out.m_milliseconds = 0;
    out.m_nanoseconds = 0;
}

void ZqRealTime::generateWithMillisecondsSinceEpoch(uint64_t ms, ZqRealTime& out)
{
    out.m_seconds = int64_t(ms / 1000);
    out.m_milliseconds = uint32_t(ms % 1000);
    out.m_nanoseconds = 0;
}

bool ZqRealTime::getTimestampUTC(tm& out) const
{
    const time_t seconds = time_t(m_seconds);
    struct tm result;
    if (gmtime_r(&seconds, &result) == NULL)
        return false;
    out = result;
    return true;
}

bool ZqRealTime::getTimestampLocal(tm& out) const
{
    const time_t seconds = time_t(m_seconds);
    struct tm result;
    if (localtime_r(&seconds, &result) == NULL)
        return false;
    out = result;
    return true;
}

void ZqRealTime::getTimestampNTP(uint32_t& seconds, uint32_t& fraction) const
{
    // The offset is the 2208988800 seconds between the NTP epoch (1900) and the Unix epoch (1970).
    const uint64_t t = uint64_t(m_seconds) * 1000000000ull + m_nanoseconds + 2208988800ull * 1000000000ull;
    seconds = uint32_t(t / 1000000000ull);
    // Scales nanoseconds to units of 2^-32 s. Example: 500,000,000 ns becomes 2^31. The shifted
    // value stays below 2^62, so it cannot overflow.
    fraction = uint32_t(((t % 1000000000ull) << 32) / 1000000000ull);
}

void zq_print_plain_console_line(const char* text)
{
    ZqRealTime now;
    ZqRealTime::generate(now);
    char stamp[64];
    now.printConsoleLogTimestamp(stamp, sizeof(stamp));
    zq_printf("%s : %s\n", stamp, text);
}

void ZqRealTime::printConsoleLogTimestamp(char* buffer, uint32_t length) const
{
    const uint32_t time_buffer_len = length;
    // Asserts the 64-byte minimum that the header documents for the buffer.
    ZQ_FATAL_ASSERT(time_buffer_len >= 64);
    struct tm local;
    const bool timestampSuccess = getTimestampLocal(local);
    ZQ_FATAL_ASSERT(timestampSuccess);
    // Example: a local time of 09:05:07 with m_milliseconds = 42 prints "090507.042".
    zq_sprintf(buffer, length, "%02u%02u%02u.%03u", unsigned(local.tm_hour), unsigned(local.tm_min),
               unsigned(local.tm_sec), m_milliseconds);
}
