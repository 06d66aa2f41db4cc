/*
 * Keeps one process-wide queue of work items in a single state record that work_queue_init creates
 * once and every other call reaches through state(). Submit allocates a block from the queue's own
 * block allocator, copies the argument bytes into it, appends it to the run list and wakes any
 * waiters. Each step unlinks the first eligible block under the lock, runs its function with the
 * lock released, then frees the block, appends it again or parks it on the waiting list, according
 * to the result. Parked blocks return to the run list through requeue_parked, which runs when
 * waiters are woken, after 1000 not-ready results in a row, or when an idle step finds a second
 * has passed since the last requeue.
 */
#include "media/media_common/work_queue/work_queue.h"

#include <atomic>
#include <cstring>
#include <new>

#include "common/include/zq_lock/zq_lock.h"
#include "common/memory_allocator/memory_allocator_interface.h"
#include "common/zq_environment/zq_environment.h"
#include "common/zq_environment/zq_environment_assert.h"
#include "media/media_common/include/media_marker.h"
#include "media/media_common/include/race_annotations.h"
#include "media/media_common/media_clock/media_clock.h"
#include "media/media_common/media_environment/media_block_allocator.h"
#include "media/media_common/media_environment/media_environment.h"

namespace {

struct work_block
{
    uint8_t data[MAX_DATA_LENGTH];
    work_block* next;
    work_function fn;
    uint32_t marker;
    // True while the block is on the run list or the waiting list; the asserts on it catch a block
    // being linked twice.
    bool queued;
    uint8_t length;
    // Steps taken by waiting helpers (non-worker mode) pass over blocks with this set.
    bool worker_only;
};

struct work_queue_state
{
    media_clock* clock;
    media_block_allocator* allocator;
    // Microsecond time of the last requeue of parked blocks; it is written under the lock but read
    // without it by idle steps.
    uint64_t last_wake;
    zq_lock_t lock;
    // Length of the waiting list, kept under the lock.
    int32_t blocks_queued_for_retry;
    // Threads about to sleep on the semaphore; a wake swaps it to zero and posts once for each.
    std::atomic<int32_t> waiters;
    ZqNativeSemaphore* semaphore;
    work_block* head;
    work_block* tail;
    work_block* waiting_head;
    work_block* waiting_tail;
    // Not-ready results in a row from any thread; any other result resets it.
    int32_t consecutive_retries;
};

work_queue_state* global_state = nullptr;
uint32_t global_state_marker = 0;
std::atomic<int> g_started{0};
std::atomic<int> g_initialised{0};

work_queue_state* state()
{
    ZQ_FATAL_ASSERT(global_state!=0);
    media_marker_check(&global_state_marker, "wq gs");
    return global_state;
}

// Takes the lock itself, so callers must not hold it; the block must not already be on a list.
void append_run_queue(work_queue_state* wqs, work_block* wb)
{
    ZQ_FATAL_ASSERT(wb->queued==false);
    zq_lock(&wqs->lock);
    wb->next = nullptr;
    if (wqs->head == nullptr) {
        wqs->head = wb;
    } else {
        ZQ_FATAL_ASSERT(wqs->tail!=0);
        wqs->tail->next = wb;
    }
    wqs->tail = wb;
    wb->queued = true;
    zq_unlock(&wqs->lock);
}

// Moves parked blocks one at a time, dropping the lock between blocks because append_run_queue
// takes it again.
void requeue_parked(work_queue_state* wqs)
{
    zq_lock(&wqs->lock);
    __atomic_store_n(&wqs->last_wake, media_clock_microsecond(wqs->clock), __ATOMIC_RELAXED);
    zq_unlock(&wqs->lock);
    while (true) {
        zq_lock(&wqs->lock);
        work_block* wb = wqs->waiting_head;
        if (wb == nullptr) {
            zq_unlock(&wqs->lock);
            return;
        }
        wqs->waiting_head = wb->next;
        if (wqs->waiting_head == nullptr)
            wqs->waiting_tail = nullptr;
        wqs->blocks_queued_for_retry--;
        // Cleared first because append_run_queue asserts that the block is not queued.
        wb->queued = false;
        zq_unlock(&wqs->lock);
        append_run_queue(wqs, wb);
    }
}

void wake_waiters(work_queue_state* wqs)
{
    zq_lock(&wqs->lock);
    const int parked = wqs->blocks_queued_for_retry;
    zq_unlock(&wqs->lock);
    // Fires when anyone is waiting or at least 8 blocks are parked; for example, 8 parked blocks
    // with no waiters are requeued and the semaphore is posted zero times.
    if (wqs->waiters.load() > 0 || parked > 7) {
        requeue_parked(wqs);
        int n = wqs->waiters.exchange(0);
        for (; n > 0; n--)
            zq_native_semaphore_post(wqs->semaphore);
    }
}

bool run_queue_empty(work_queue_state* wqs)
{
    zq_lock(&wqs->lock);
    const bool empty = wqs->head == nullptr;
    zq_unlock(&wqs->lock);
    return empty;
}

// One step: runs the first eligible block; false when there was none.
bool step(work_queue_state* wqs, bool worker_mode, const work_queue_profile_callback_t* profile)
{
    zq_lock(&wqs->lock);
    const bool empty = wqs->head == nullptr;
    zq_unlock(&wqs->lock);
    if (empty) {
        const uint64_t now = media_clock_microsecond(wqs->clock);
        // If more than 1,000,000 microseconds have passed since the last requeue, parked blocks go
        // back to the run list even with no waiter.
        if (now - __atomic_load_n(&wqs->last_wake, __ATOMIC_RELAXED) > 1000000u)
            requeue_parked(wqs);
        return false;
    }

    zq_lock(&wqs->lock);
    work_block* previous = nullptr;
    work_block* wb = wqs->head;
    // A helper walks past worker-only blocks and remembers the previous block, so it can unlink
    // one from the middle of the list.
    while (wb != nullptr && !worker_mode && wb->worker_only) {
        previous = wb;
        wb = wb->next;
    }
    // Returning false here lets a helper register as a waiter even though worker-only blocks
    // remain.
    if (wb == nullptr) {
        zq_unlock(&wqs->lock);
        return false;
    }
    media_marker_check(&wb->marker, "work block check 1");
    ZQ_FATAL_ASSERT(wb->queued==true);
    wb->queued = false;
    if (previous == nullptr)
        wqs->head = wb->next;
    else
        previous->next = wb->next;
    if (wqs->tail == wb)
        wqs->tail = previous;
    wb->next = nullptr;
    zq_unlock(&wqs->lock);

    // The function runs outside the lock, so it may itself submit work, which takes the lock.
    const uint64_t t0 = media_clock_high_resolution_real_time_clock(wqs->clock);
    const work_function_return_t result = wb->fn(wb->data, wb->length);
    const uint64_t t1 = media_clock_high_resolution_real_time_clock(wqs->clock);
    if (profile != nullptr && profile->fn != nullptr)
        profile->fn(profile->context, t1 - t0);

    if (result == WORK_FUNCTION_NOT_READY) {
        zq_lock(&wqs->lock);
        // The 1001st not-ready result in a row resets the count and requeues every parked block
        // ahead of this one.
        const bool too_many = ++wqs->consecutive_retries > 1000;
        if (too_many)
            wqs->consecutive_retries = 0;
        zq_unlock(&wqs->lock);
        if (too_many)
            requeue_parked(wqs);
        append_run_queue(wqs, wb);
        return true;
    }
    // Any result other than not ready wakes waiters, since the item may have moved a counter they
    // watch.
    wake_waiters(wqs);
    zq_lock(&wqs->lock);
    wqs->consecutive_retries = 0;
    zq_unlock(&wqs->lock);
    if (result == WORK_FUNCTION_FINISHED || result == WORK_FUNCTION_FINISHED_ALT) {
        media_marker_destroy(&wb->marker, "none");
        media_block_free(wqs->allocator, wb);
        // After a finished item, the loop in execute_all goes on only while the run list still
        // holds blocks.
        return !run_queue_empty(wqs);
    }
    if (result == WORK_FUNCTION_WAIT) {
        ZQ_FATAL_ASSERT(wb->queued==false);
        zq_lock(&wqs->lock);
        wqs->blocks_queued_for_retry++;
        // Fewer than 1000 blocks may be parked at once.
        ZQ_FATAL_ASSERT(wqs->blocks_queued_for_retry<1000);
        if (wqs->waiting_head == nullptr) {
            wqs->waiting_head = wb;
        } else {
            ZQ_FATAL_ASSERT(wqs->waiting_tail!=0);
            wqs->waiting_tail->next = wb;
        }
        wqs->waiting_tail = wb;
        wb->queued = true;
        zq_unlock(&wqs->lock);
        return true;
    }
    // A result outside the four defined values is treated like not ready, without counting toward
    // the retry limit.
    append_run_queue(wqs, wb);
    return true;
}

} // namespace

// The first caller claims g_started and builds the state; later callers wait in 1-unit sleeps
// until g_initialised is published with release.
void work_queue_init(media_environment* environment)
{
    if (g_initialised.load(std::memory_order_acquire))
        return;
    int expected = 0;
    if (!g_started.compare_exchange_strong(expected, 1)) {
        while (!g_initialised.load(std::memory_order_acquire))
            zq_sleep(1);
        return;
    }
    ensure_media_environment(&environment);
    void* mem = environment->allocator->allocateDynamic(sizeof(work_queue_state), "work queue");
    work_queue_state* state = static_cast<work_queue_state*>(mem);
    ZQ_FATAL_ASSERT(state!=0);
    memset(mem, 0, sizeof(work_queue_state));
    // The memory is zeroed raw, so the atomic is constructed in place before use.
    new (&state->waiters) std::atomic<int32_t>(0);
    state->clock = environment->clock;
    state->allocator = media_block_allocator_create(environment->allocator, "work block allocator", 8, 56, 0, false);
    zq_lock_init(&state->lock, "work queue");
    state->semaphore = zq_native_semaphore_create(0);
    // Starting at the current time puts the first idle requeue one second after init.
    state->last_wake = media_clock_microsecond(state->clock);
    ZQ_ATOMIC_WORD(state->last_wake);  // read without the lock by idle steps
    global_state = state;
    media_marker_init(&global_state_marker);
    media_environment_register_block_allocator(nullptr, state->allocator);
    zq_barrier();
    // Stored last, so a thread that sees the flag also sees the complete state.
    g_initialised.store(1, std::memory_order_release);
}

// The length must be 0 to 32; the data is copied, so the caller's buffer may be reused at once,
// and with length 0 it is not read.
void work_queue_submit(work_function fn, const uint8_t* data, int length, bool worker_only)
{
    work_queue_state* wqs = state();
    const int data_length = length;
    ZQ_FATAL_ASSERT(data_length<=MAX_DATA_LENGTH);
    ZQ_FATAL_ASSERT(data_length>=0);
    work_block* wb = static_cast<work_block*>(media_block_alloc(wqs->allocator, sizeof(work_block), nullptr));
    ZQ_FATAL_ASSERT(wb!=0);
    wb->fn = fn;
    media_marker_init(&wb->marker);
    wb->next = nullptr;
    wb->queued = false;
    wb->length = uint8_t(length);
    wb->worker_only = worker_only;
    if (length > 0)
        memcpy(wb->data, data, size_t(length));
    append_run_queue(wqs, wb);
    wake_waiters(wqs);
}

void work_queue_execute_all(const work_queue_profile_callback_t* profile)
{
    work_queue_state* wqs = state();
    // Runs worker-only blocks too; it stops when a step finds nothing runnable, or when a finished
    // block leaves the run list empty.
    while (step(wqs, true, profile)) {
    }
}

// Returns once the counter is at least value. Meanwhile the thread runs non-worker blocks, and
// when none is runnable it registers as a waiter and sleeps on the semaphore.
void work_queue_wait_until_greater_than(volatile int* counter, int value)
{
    if (__atomic_load_n(counter, __ATOMIC_ACQUIRE) >= value)
        return;
    work_queue_state* wqs = state();
    while (true) {
        if (__atomic_load_n(counter, __ATOMIC_ACQUIRE) >= value)
            return;
        if (step(wqs, false, nullptr))
            continue;
        wqs->waiters.fetch_add(1);
        // Checking again after registering catches a submit or counter change whose wake ran
        // before the increment.
        if (__atomic_load_n(counter, __ATOMIC_ACQUIRE) >= value || !run_queue_empty(wqs)) {
            // Undo only our own count; a concurrent wake may already have cleared it.
            int seen = wqs->waiters.load();
            // Removes one count only while it is positive; the compare-exchange retries with the
            // freshly read value.
            while (seen > 0 && !wqs->waiters.compare_exchange_weak(seen, seen - 1)) {
            }
            continue;
        }
        zq_native_semaphore_timed_wait(wqs->semaphore, 10);
        // A thread that wakes by timeout also runs the wake, so parked blocks and other waiters
        // move on without a submit.
        wake_waiters(wqs);
    }
}

void work_queue_wake_waiters()
{
    wake_waiters(state());
}

int work_queue_parked_count()
{
    work_queue_state* wqs = state();
    zq_lock(&wqs->lock);
    const int n = wqs->blocks_queued_for_retry;
    zq_unlock(&wqs->lock);
    return n;
}
