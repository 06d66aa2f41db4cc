// Schedulers, run lists and the worker threads that run objects.
#include <cstring>

#include "common/text_utils/zq_printf.h"
#include "common/zq_environment/zq_environment.h"
#include "common/zq_environment/zq_environment_assert.h"
#include "common/zq_media_log/zq_media_log.h"
#include "media/audio/audioframe/audioframe.h"
#include "media/fonts/zq_font.h"
#include "media/media_common/display_debug/zq_display_debug.h"
#include "media/media_common/media_clock/media_clock.h"
#include "media/media_common/misc/zq_cpu_placement.h"
#include "media/media_common/rtp/rtp_packet.h"
#include "media/media_common/work_queue/work_queue.h"
#include "media/media_common/zq_media_util/media_thread_info.h"
#include "media/media_common/zq_media_util/zq_media_util.h"
#include "media/media_common/zq_media_util/zq_packed_parameters.h"
#include "media/media_framework/engine/mf_crc32c.h"
#include "media/media_framework/engine/mf_internal.h"
#include "media/video/videosurface/videosurface.h"

namespace {

// Runs media objects on worker threads. Each worker is bound to one scheduler, which owns three
// run lists of object handles and a shared wake-up semaphore. mf_schedule_object marks an object
// scheduled, hashes its handle to a scheduler, pushes the handle onto the list chosen by its
// priority and posts a wake-up; if that list is full, the object goes to a deferred filter that
// object_housekeeping re-schedules later. Each worker loop waits, does housekeeping, remote
// polling, pacing and work queues, then run_phase drains the lists against per-list time budgets,
// stealing from sibling schedulers when its own are empty. process_object claims an object under
// its lock, delivers its three message queues and frees the slot of a destroyed object.
constexpr int kMfLog = 3;
constexpr int kLogInfo = 1;
constexpr int kLogError = 4;
// The longest idle sleep, in milliseconds, for a worker whose instance holds no objects;
// until_upkeep only ever shortens it.
constexpr uint32_t kIdleWaitMs = 1000;

// The number of entries waiting in a ring list: the free-running write count minus the read count,
// modulo MF_PROCESS_LIST_SIZE. The unsigned subtraction stays correct across counter wrap; e.g.
// write 2 and read 0xFFFFFFFE give 4 for any list size above 4.
uint32_t fill_level(const mf_process_list_t* list)
{
    return (__atomic_load_n(&list->write_count, __ATOMIC_ACQUIRE) - __atomic_load_n(&list->read_count, __ATOMIC_ACQUIRE)) %
           MF_PROCESS_LIST_SIZE;
}

// batch_size caps how many handles one mf_process_list_take returns. mf_scheduler_init gives 4 to
// list 0 and 1 to lists 1 and 2.
void process_list_init(mf_process_list_t* list, int batch)
{
    zq_lock_init(&list->lock, "mf run list");
    list->write_count = 0;
    list->read_count = 0;
    list->add_failures = 0;
    list->batch_size = batch;
}

// pending_wakeups counts posts that no worker has taken yet. The worker loop takes one back after
// each wait, and mf_schedule_object stops posting once the count reaches threads_per_group.
// wakeups_posted is only a running total that mf_scheduler_debug prints.
void post_wakeup(mf_scheduler_state_t* s)
{
    __atomic_fetch_add(&s->pending_wakeups, 1, __ATOMIC_ACQ_REL);
    __atomic_fetch_add(&s->wakeups_posted, 1u, __ATOMIC_RELAXED);
    zq_native_semaphore_post(s->semaphore);
}

// The work-queue profile hook; the worker loop installs it with the worker as context. It charges
// time spent in work_queue_execute_all to the worker's MAIN / ASYNC profile entry.
void worker_profile_async(void* context, uint64_t elapsed_native_ticks)
{
    mf_worker_state_t* w = static_cast<mf_worker_state_t*>(context);
    w->media_profile.recordActiveTime(mf::MediaProfile::MAIN, mf::MediaProfileEntry::ASYNC, elapsed_native_ticks);
}

// Calls fn with the index of every set bit in the MF_OBJECTS_PER_LIST-bit filter, highest bit
// first within each 64-bit word. Each word is a snapshot, so bits set later wait for the next
// call. E.g. word 1 holding 0b101 gives index 66 and then 64.
template <typename Fn>
void for_each_set_bit(uint64_t* filter, Fn fn)
{
    for (int word = 0; word < MF_OBJECTS_PER_LIST / 64; ++word) {
        uint64_t bits = __atomic_load_n(&filter[word], __ATOMIC_ACQUIRE);
        while (bits != 0) {
            const int bit = 63 - __builtin_clzll(bits);
            bits &= ~(uint64_t(1) << bit);
            fn(word * 64 + bit);
        }
    }
}

// Runs three passes over one object list. Each pass runs only after its interval has elapsed,
// compared as a signed tick difference so clock wrap cannot stall it. Each pass is guarded by a
// trylock, so a worker that loses the race skips the pass instead of blocking its run loop.
void object_housekeeping(mf_global_context* ctx, int list_index)
{
    mf_object_list_t* list = &ctx->object_lists[list_index];
    const uint64_t now = mf_native_clock_value(ctx);

    if (int64_t(now - __atomic_load_n(&list->next_deferred_schedule_check, __ATOMIC_RELAXED)) >= int64_t(list->deferred_schedule_check_interval) &&
        pthread_mutex_trylock(&list->deferred_schedule_lock.mutex) == 0) {
        // The time is stamped before the walk, so once the lock drops, the next worker's pass
        // waits a full interval from now.
        __atomic_store_n(&list->next_deferred_schedule_check, now, __ATOMIC_RELAXED);
        for_each_set_bit(list->deferred_schedule_filter, [&](int index) {
            mf_object_t* o = &list->slots[index];
            // The bit and scheduled_deferred are cleared before scheduling. If the run list is
            // still full, mf_schedule_object sets both again and the object waits for the next
            // pass.
            __atomic_fetch_and(&list->deferred_schedule_filter[index / 64], ~(uint64_t(1) << (index % 64)),
                               __ATOMIC_ACQ_REL);
            zq_lock(&o->lock);
            o->scheduled_deferred = 0;
            zq_unlock(&o->lock);
            mf_schedule_object(ctx, o, 0);
        });
        zq_unlock(&list->deferred_schedule_lock);
    }

    if (int64_t(now - __atomic_load_n(&list->next_periodic_run_check, __ATOMIC_RELAXED)) >= int64_t(list->periodic_run_check_interval) &&
        pthread_mutex_trylock(&list->periodic_run_lock.mutex) == 0) {
        __atomic_store_n(&list->next_periodic_run_check, now, __ATOMIC_RELAXED);
        // Periodic-run times are in the 90 kHz clock. An object is due once periodic_run_interval
        // ticks have passed since periodic_run_time; e.g. time 9000 with interval 900 is due from
        // 9900 on.
        const uint64_t t90 = mf_90khz_clock(ctx);
        for_each_set_bit(list->periodic_run_filter, [&](int index) {
            mf_object_t* o = &list->slots[index];
            zq_lock(&o->lock);
            const bool due = o->status_in_use && o->call_table.periodic_run != nullptr &&
                             t90 - o->periodic_run_time >= o->periodic_run_interval;
            zq_unlock(&o->lock);
            // The due test is made under the object's lock, but posting and scheduling happen
            // after unlocking, because mf_schedule_object takes the same lock.
            if (due) {
                mf_object_post_periodic_run(ctx, o);
                mf_schedule_object(ctx, o, 0);
            }
        });
        zq_unlock(&list->periodic_run_lock);
    }

    // The pass runs once an interval, or sooner when an object's periodic
    // tasks asked for an earlier call (mf_lower_periodic_tasks_due).
    const bool tasks_pass =
        int64_t(now - __atomic_load_n(&list->next_periodic_tasks_check, __ATOMIC_RELAXED)) >=
            int64_t(list->periodic_tasks_interval) ||
        int64_t(now - __atomic_load_n(&list->periodic_tasks_due, __ATOMIC_ACQUIRE)) >= 0;
    if (tasks_pass && pthread_mutex_trylock(&list->periodic_tasks_lock.mutex) == 0) {
        __atomic_store_n(&list->next_periodic_tasks_check, now, __ATOMIC_RELAXED);
        // Objects called from this pass on lower it again for their next call.
        __atomic_store_n(&list->periodic_tasks_due, now + list->periodic_tasks_interval, __ATOMIC_RELEASE);
        const uint64_t t90 = mf_90khz_clock(ctx);
        int in_use = 0;
        bool waiting = false;
        uint64_t earliest90 = 0;
        // This pass walks every slot rather than a filter. The unlocked status_in_use load skips
        // free slots cheaply, and the flag is re-read under the object's lock before it is
        // trusted.
        for (mf_object_t& o : list->slots) {
            if (!__atomic_load_n(&o.status_in_use, __ATOMIC_ACQUIRE))
                continue;
            in_use++;
            zq_lock(&o.lock);
            const bool tasks = o.status_in_use && o.call_table.periodic_tasks != nullptr;
            // An object is due once periodic_tasks_interval 90 kHz ticks have passed since
            // periodic_tasks_time. Otherwise next90 is its next due time, which competes for the
            // earliest.
            const bool due = tasks && t90 - o.periodic_tasks_time >= o.periodic_tasks_interval;
            const uint64_t next90 = o.periodic_tasks_time + o.periodic_tasks_interval;
            zq_unlock(&o.lock);
            if (due) {
                mf_object_post_periodic_tasks(ctx, &o);
                mf_schedule_object(ctx, &o, 0);
            } else if (tasks && (!waiting || int64_t(next90 - earliest90) < 0)) {
                waiting = true;
                earliest90 = next90;
            }
        }
        // The objects not called now keep their times: a call that lowered
        // the pass's time just before the pass began is not lost.
        if (waiting)
            mf_lower_periodic_tasks_due(ctx, list, earliest90);
        // objects_in_use is refreshed only by this pass, so readers may see a value up to one
        // interval old.
        __atomic_store_n(&list->objects_in_use, in_use, __ATOMIC_RELAXED);
        zq_unlock(&list->periodic_tasks_lock);
    }
}

// The poll wait, cut short to end when the scheduler's next periodic-run
// check or periodic-tasks pass falls due: a wake-up for other work restarts the poll, and a full
// poll after it would leave the periodic runs up to two polls late.
uint32_t until_periodic_check(mf_global_context* ctx, const mf_scheduler_state_t* s, uint32_t wait_ms)
{
    const uint64_t now = mf_native_clock_value(ctx);
    // per_ms is native ticks per millisecond. A clock slower than 1 kHz gives 0, and the wait is
    // then returned unchanged.
    const uint64_t per_ms = mf_native_clock_frequency(ctx) / 1000;
    if (per_ms == 0)
        return wait_ms;
    // Only the lists this scheduler housekeeps count. Each contributes two due times: its next
    // periodic-run check and its periodic-tasks due time.
    for (int l = 0; l < s->housekeeping_list_count; ++l) {
        const mf_object_list_t* list = &ctx->object_lists[s->first_housekeeping_list + l];
        for (const uint64_t due : {__atomic_load_n(&list->next_periodic_run_check, __ATOMIC_RELAXED) +
                                       list->periodic_run_check_interval,
                                   __atomic_load_n(&list->periodic_tasks_due, __ATOMIC_ACQUIRE)}) {
            // E.g. with 1000 ticks per ms, a due time 2500 ticks ahead gives 3 ms, and a due time
            // already past gives 1 ms.
            const int64_t left = int64_t(due - now);
            // Rounded up, so the wait ends after the check time, never just before it.
            const uint64_t ms = left <= 0 ? 1 : (uint64_t(left) + per_ms - 1) / per_ms;
            if (ms < wait_ms)
                wait_ms = uint32_t(ms);
        }
    }
    return wait_ms;
}

// With no object in the instance the polling workers have nothing to poll
// for: they sleep until the once-a-second upkeep (housekeeping, keepalive)
// falls due, and a scheduled object or a report request wakes them sooner.
uint32_t until_upkeep(mf_global_context* ctx, const mf_worker_state_t* w)
{
    // Uses the same rounding as until_periodic_check. The general-housekeeping worker wakes once a
    // second of native ticks has passed since the last housekeeping, and the reporter wakes at the
    // next keepalive time.
    const uint64_t per_ms = mf_native_clock_frequency(ctx) / 1000;
    if (per_ms == 0)
        return kIdleWaitMs;
    const uint64_t now = mf_native_clock_value(ctx);
    uint32_t wait_ms = kIdleWaitMs;
    auto before = [&](uint64_t due) {
        const int64_t left = int64_t(due - now);
        const uint64_t ms = left <= 0 ? 1 : (uint64_t(left) + per_ms - 1) / per_ms;
        if (ms < wait_ms)
            wait_ms = uint32_t(ms);
    };
    if (w->general_housekeeping)
        before(__atomic_load_n(&ctx->last_housekeeping_time, __ATOMIC_RELAXED) + mf_native_clock_frequency(ctx));
    if (w->reporter)
        before(ctx->keepalive_reference_time + ctx->keepalive_interval);
    return wait_ms;
}

// The sleep of a worker with no object in the instance. The first worker of
// each scheduler polls for periodic runs, so the first object must wake it
// in particular: it sleeps on a semaphore of its own, since a post to the
// shared one may be taken by any worker. The others sleep on the shared one
// as usual; their work comes with a post of its own.
void idle_wait(mf_worker_state_t* w, uint32_t wait_ms)
{
    if (!w->object_housekeeping || !w->first_in_group) {
        zq_native_semaphore_timed_wait(w->scheduler->semaphore, wait_ms);
        return;
    }
    // The flag is cleared whether the wait ended by a post or by a timeout, so the next
    // mf_wake_idle_workers call can post again.
    zq_native_semaphore_timed_wait(w->idle_semaphore, wait_ms);
    __atomic_store_n(&w->idle_wake_posted, false, __ATOMIC_RELEASE);
}

// A pending report request is served on every call. The periodic tasks run at most once per second
// of native clock: the unlocked time test filters most calls, and the trylock lets one caller
// through.
void general_housekeeping(mf_global_context* ctx)
{
    if (__atomic_load_n(&ctx->report_requested, __ATOMIC_ACQUIRE))
        mf_send_general_report(ctx);
    const uint64_t now = mf_native_clock_value(ctx);
    if (now - __atomic_load_n(&ctx->last_housekeeping_time, __ATOMIC_RELAXED) < mf_native_clock_frequency(ctx))
        return;
    if (pthread_mutex_trylock(&ctx->housekeeping_lock.mutex) != 0)
        return;
    __atomic_store_n(&ctx->last_housekeeping_time, now, __ATOMIC_RELAXED);
    rtp_periodic_stuff(ctx->rtp);
    videosurface_periodic_stuff();
    audioframe_periodic_stuff(ctx->afc);
    zq_font_cache_periodic_tasks();
    zq_display_debug_periodic_tasks();
    zq_unlock(&ctx->housekeeping_lock);
}

// Undoes the long_run_objects_running increment that process_object took. counted is false when no
// increment was taken.
void drop_long_run(mf_scheduler_state_t* s, bool counted)
{
    if (counted)
        __atomic_fetch_sub(&s->long_run_objects_running, 1, __ATOMIC_ACQ_REL);
}

// Serves a rerun requested during a run. It hands the object to mf_object_post_run and then marks
// it for the next deferred-schedule pass in object_housekeeping, not a run list.
void deferred_rerun(mf_global_context* ctx, mf_object_t* o)
{
    mf_object_post_run(ctx, o, true);
    mf_schedule_object_deferred(ctx, o);
}

// E.g. level 7 with range 0..5 gives 5, and -2 gives 0. If min_level exceeds max_level, min_level
// wins because it is applied last.
int clamp_throttle(int level, int min_level, int max_level)
{
    if (level > max_level)
        level = max_level;
    if (level < min_level)
        level = min_level;
    return level;
}

// Marks the object running unless another worker has it; the object's lock is held.
bool claim_run(mf_object_t* o)
{
    if (!o->status_running && o->status_in_use && o->status_create_submitted) {
        o->status_running = 1;
        return true;
    }
    // Refusal because the object is running sets run_attempted_while_running, so the running
    // worker loops and runs it again. An object not in use or not yet create-submitted is refused
    // with no mark.
    if (o->status_running)
        o->run_attempted_while_running = 1;
    return false;
}

// Runs one object taken from a run list; returns the high-resolution time spent.
void process_object(mf_global_context* ctx, mf_worker_state_t* w, mf_scheduler_state_t* sched,
                    mf_object_handle_t handle, uint32_t throttle, uint32_t* messages)
{
    // Unknown handles are dropped here. A handle whose slot has since been reused is caught after
    // the claim, by comparing o->handle.
    mf_object_t* o = mf_find_object(ctx, handle);
    if (o == nullptr)
        return;
    // Repeats while someone tried to run or schedule the object during this run. The follow-up run
    // then happens on this worker without a trip through a run list.
    for (;;) {
        // An object that is not a long runner is claimed in the same locked
        // step that clears its scheduled mark: one lock round per run.
        const bool long_run = __atomic_load_n(&o->long_run, __ATOMIC_RELAXED) != 0;
        bool run_it = false;
        zq_lock(&o->lock);
        o->scheduled = 0;
        o->rl[0]++;
        if (!long_run)
            run_it = claim_run(o);
        zq_unlock(&o->lock);

        bool long_counted = false;
        if (long_run) {
            // A long runner counts itself against the scheduler before it claims the object. With
            // long_run_fairness set, if the others already running fill all but k of the group's
            // threads, the object is rescheduled and this worker moves on. k is 0 for one thread,
            // 1 for up to four, 2 above that. E.g. threads_per_group 4 gives k 1, so a fourth
            // concurrent long runner (p 3) is sent back.
            const int p = __atomic_fetch_add(&sched->long_run_objects_running, 1, __ATOMIC_ACQ_REL);
            long_counted = true;
            if (sched->long_run_fairness) {
                const int t = sched->threads_per_group;
                const int k = t <= 1 ? 0 : (t <= 4 ? 1 : 2);
                if (p >= t - k) {
                    __atomic_fetch_add(&sched->fairness_deferrals, 1u, __ATOMIC_RELAXED);
                    drop_long_run(sched, true);
                    mf_schedule_object(ctx, o, 0);
                    return;
                }
            }
        }

        // A long runner is claimed only after the fairness check, so an object sent back is never
        // marked running.
        if (long_run) {
            zq_lock(&o->lock);
            run_it = claim_run(o);
            zq_unlock(&o->lock);
        }

        bool work_left = false;
        bool again = false;
        bool rerun = false;
        bool parked = false;
        if (run_it) {
            o->rl[1]++;
            // The slot may have been freed, or reused under a new handle, since this handle was
            // queued. In either case the claim is released without a run and the refusal is
            // counted.
            if (!o->status_in_use || o->handle != handle) {
                if (!o->status_in_use)
                    o->passes_refused_free++;
                else
                    o->passes_refused_wrong_handle++;
                zq_lock(&o->lock);
                o->status_running = 0;
                zq_unlock(&o->lock);
            } else {
                o->rl[2]++;
                o->passes_run++;
                // throttle_level is the object's throttle_priority plus the worker's throttle,
                // clamped to the object's own min..max range.
                __atomic_store_n(&o->throttle_level,
                                 int8_t(clamp_throttle(o->throttle_priority + int(throttle), o->min_throttle_level,
                                                       o->max_throttle_level)),
                                 __ATOMIC_RELAXED);
                __atomic_store_n(&w->current_object, handle, __ATOMIC_RELAXED);
                __atomic_store_n(&w->current_type, o->call_table.name, __ATOMIC_RELAXED);
                mf_worker_set_activity(w, "process messages");
                __atomic_fetch_add(&w->object_runs, 1u, __ATOMIC_RELAXED);
                // All three queues are processed on every run. If any queue reports work left
                // over, the object is scheduled again after the run.
                for (int q = 0; q < 3; ++q)
                    if (!mf_object_process_messages(ctx, o, messages, q, w))
                        work_left = true;
                mf_object_check_profile(ctx, o);
                __atomic_store_n(&w->current_object, uint64_t(0), __ATOMIC_RELAXED);
                __atomic_store_n(&w->current_type, static_cast<const char*>(nullptr), __ATOMIC_RELAXED);
                mf_worker_set_activity(w, "run objects");

                zq_lock(&o->lock);
                o->status_running = 0;
                // A destroy completed during this run, so the slot is freed now, still under the
                // object's lock. The handle is zeroed first so that mf_schedule_object ignores the
                // object. The three queues are then emptied, and leftover command messages are
                // reported. work_left is dropped because there is nothing left to run.
                if (o->status_destroyed) {
                    const mf_object_handle_t old = o->handle;
                    __atomic_store_n(&o->handle, uint64_t(0), __ATOMIC_RELEASE);
                    int left[3] = {0, 0, 0};
                    for (int q = 0; q < 3; ++q) {
                        zq_lock(&o->queues[q].lock);
                        left[q] = mf_message_queue_clear(ctx, &o->queues[q]);
                        zq_unlock(&o->queues[q].lock);
                    }
                    if (left[MF_QUEUE_COMMAND] != 0)
                        mf_errorf(ctx, old, "object had left over messages post destroy");
                    o->status_destroyed = 0;
                    o->status_created = 0;
                    o->status_create_submitted = 0;
                    o->status_destroy_submitted = 0;
                    o->run_attempted_while_running = 0;
                    __atomic_store_n(&o->status_in_use, 0, __ATOMIC_RELEASE);
                    __atomic_fetch_sub(&ctx->objects_live, 1, __ATOMIC_ACQ_REL);
                    work_left = false;
                }
                // The cross-worker flags are read and reset under the lock that ends the run. A
                // request arriving after this point finds status_running clear and schedules the
                // object normally.
                again = o->run_attempted_while_running || o->scheduled_while_running;
                rerun = o->deferred_rerun_requested;
                parked = o->status_synchronizing != 0;
                o->run_attempted_while_running = 0;
                o->scheduled_while_running = 0;
                o->deferred_rerun_requested = 0;
                zq_unlock(&o->lock);
            }
        }

        // Leftover work goes back through a run list instead of looping here, so other queued
        // objects get their turn first.
        if (work_left) {
            drop_long_run(sched, long_counted);
            if (rerun)
                deferred_rerun(ctx, o);
            // An object standing at a synchronize record has nothing to do
            // until the last participant schedules it: running it again at
            // once would only spin a worker.
            if (!parked || again)
                mf_schedule_object(ctx, o, 0);
            return;
        }
        // Someone asked for the object during the run but it left no work: it is run again at once
        // on this worker.
        if (again) {
            drop_long_run(sched, long_counted);
            continue;
        }
        drop_long_run(sched, long_counted);
        if (rerun)
            deferred_rerun(ctx, o);
        return;
    }
}

int64_t sum_budgets(const int64_t* budgets)
{
    return budgets[0] + budgets[1] + budgets[2];
}

// One run phase; returns the number of objects run.
uint32_t run_phase(mf_global_context* ctx, mf_worker_state_t* w, int64_t* budgets, uint32_t throttle,
                   uint32_t* messages)
{
    // Each call adds one slice of budget per list, in high-resolution ticks: 1/80 s to list 0 and
    // 1/160 s to lists 1 and 2, i.e. 12.5 ms and 6.25 ms at any clock rate. Budgets carry between
    // calls within one wake-up of the worker loop.
    const uint64_t frequency = mf_high_resolution_real_time_clock_frequency(ctx);
    budgets[0] += int64_t(frequency / 80);
    budgets[1] += int64_t(frequency / 160);
    budgets[2] += int64_t(frequency / 160);
    mf_scheduler_state_t* sched = w->scheduler;
    const int own = int(sched - ctx->schedulers);
    int idle = 0;
    uint32_t runs = 0;
    for (;;) {
        bool processed = false;
        // Lists are tried in order 0, 1, 2. An empty list hands its whole budget to the next, so
        // time unused by higher-priority lists flows down, and list 2's budget wraps back to list
        // 0.
        for (int l = 0; l < 3; ++l) {
            if (budgets[l] <= 0)
                continue;
            mf_object_handle_t handles[4];
            // handles holds 4 entries, the largest batch_size that mf_scheduler_init gives any
            // list.
            const int n = mf_process_list_take(&sched->run_lists[l], handles);
            if (n == 0) {
                budgets[(l + 1) % 3] += budgets[l];
                budgets[l] = 0;
                continue;
            }
            processed = true;
            const uint64_t start = mf_hr_now(ctx);
            for (int k = 0; k < n; ++k) {
                process_object(ctx, w, sched, handles[k], throttle, messages);
                runs++;
            }
            // The whole batch is charged to its list, so a budget can go negative. The list is
            // then skipped until later slices cover the overspend.
            budgets[l] -= int64_t(mf_hr_now(ctx) - start);
        }
        // After useful work the phase continues while any total budget remains. The fourth
        // consecutive round that finds nothing ends it.
        if (processed) {
            idle = 0;
            if (sum_budgets(budgets) > 0)
                continue;
            break;
        }
        if (idle > 2)
            break;
        // With its current lists empty, the worker steals. It walks the other schedulers in index
        // order after its own and takes the first one on the same NUMA node that is flagged
        // saturated, or else the last one walked. E.g. with 4 schedulers and own index 1 it tries
        // 2, 3, 0 and settles on 0 if none qualifies.
        if (ctx->num_schedulers > 1) {
            mf_scheduler_state_t* chosen = nullptr;
            for (int k = 1; k < ctx->num_schedulers; ++k) {
                mf_scheduler_state_t* s = &ctx->schedulers[(own + k) % ctx->num_schedulers];
                chosen = s;
                if (s->numa_node == sched->numa_node && __atomic_load_n(&s->saturated, __ATOMIC_RELAXED))
                    break;
            }
            if (chosen != nullptr)
                sched = chosen;
        }
        idle++;
        if (sum_budgets(budgets) <= 0)
            break;
    }
    return runs;
}

// Returns true only when no scheduler has an untaken wake-up post.
bool all_schedulers_quiet(mf_global_context* ctx)
{
    for (int s = 0; s < ctx->num_schedulers; ++s)
        if (__atomic_load_n(&ctx->schedulers[s].pending_wakeups, __ATOMIC_ACQUIRE) != 0)
            return false;
    return true;
}

// In asynchronous clock mode, advances the clock only when the instance is quiet: no pending
// wake-ups anywhere and this worker the only one awake on its scheduler. Once registration has
// been sent, it reports the native time at most once per strictly later reading.
void asynchronous_step(mf_global_context* ctx, mf_worker_state_t* w)
{
    if (!all_schedulers_quiet(ctx) || __atomic_load_n(&w->scheduler->awake_threads, __ATOMIC_ACQUIRE) != 1)
        return;
    const uint64_t now = mf_native_clock_value(ctx);
    if (__atomic_load_n(&ctx->register_sent, __ATOMIC_ACQUIRE)) {
        zq_lock(&ctx->async_time_lock);
        if (ctx->last_reported_async_time == 0 || now > ctx->last_reported_async_time) {
            // Zero means nothing reported yet, so a reading of 0 is stored as 1.
            ctx->last_reported_async_time = now != 0 ? now : 1;
            if (ctx->trace_scheduling)
                mf_detailed_tracef(ctx, 0, "NRT report time %d incr %d", int(now), int(ctx->async_increment));
            char text[64];
            zq_sprintf(text, sizeof(text), "AsyncTime\nNow %L64u", now);
            mf_send_status(ctx, 0, MF_STATUS_ASYNC_TIME, text);
        }
        zq_unlock(&ctx->async_time_lock);
    }
    const uint64_t target = __atomic_load_n(&ctx->async_run_target, __ATOMIC_ACQUIRE);
    if (now <= target) {
        if (ctx->trace_scheduling)
            mf_detailed_tracef(ctx, 0, "NRT advance  %d->%d (th %d)", int(now), int(target), w->index);
        // async_increment is in native ticks and is converted to microseconds; e.g. 200000 ticks
        // at a 10 MHz clock is 20000 us. Every scheduler then gets one wake-up so work at the new
        // time runs.
        const uint64_t us = ctx->async_increment * 1000000 / mf_native_clock_frequency(ctx);
        media_clock_asynchronous_mode_advance(ctx->clock, us);
        for (int s = 0; s < ctx->num_schedulers; ++s)
            post_wakeup(&ctx->schedulers[s]);
    }
}

} // namespace

// List 0 takes batches of 4 handles, lists 1 and 2 one at a time. Object lists are split for
// housekeeping into contiguous ranges of ceil(lists / schedulers) each; the last range is shorter
// or empty. E.g. 10 lists over 4 schedulers gives 0-2, 3-5, 6-8 and 9.
void mf_scheduler_init(mf_global_context* ctx, int index, mf_scheduler_state_t* s)
{
    process_list_init(&s->run_lists[0], 4);
    process_list_init(&s->run_lists[1], 1);
    process_list_init(&s->run_lists[2], 1);
    s->semaphore = zq_native_semaphore_create(0);
    ZQ_FATAL_ASSERT(s->semaphore!=0);
    s->threads_per_group = ctx->thread_config.threads_per_group > 0 ? ctx->thread_config.threads_per_group : 1;
    const int groups_per_node = ctx->thread_config.groups_per_socket > 0 ? ctx->thread_config.groups_per_socket : 1;
    s->numa_node = index / groups_per_node;
    const int per = (ctx->num_object_lists + ctx->num_schedulers - 1) / ctx->num_schedulers;
    s->first_housekeeping_list = index * per;
    int count = ctx->num_object_lists - s->first_housekeeping_list;
    if (count > per)
        count = per;
    if (count < 0)
        count = 0;
    s->housekeeping_list_count = count;
    zq_media_logf(kMfLog, kLogInfo, "MF scheduler %d : NUMA %d HK object lists %u-%u", index, s->numa_node,
                  unsigned(s->first_housekeeping_list), unsigned(s->first_housekeeping_list + count - 1));
}

// Worker i is in group u = i / threads_per_group at position v = i % threads_per_group, and uses
// scheduler u modulo the scheduler count. Groups at or beyond the scheduler count are high
// priority and report scheduler number 0. E.g. 2 schedulers of 2 threads and 6 workers: 0-1 use
// scheduler 0, 2-3 use scheduler 1, and 4-5 are high priority on scheduler 0.
void mf_worker_state_init(mf_global_context* ctx, mf_worker_state_t* w, int i)
{
    const int t = ctx->thread_config.threads_per_group > 0 ? ctx->thread_config.threads_per_group : 1;
    const int s_count = ctx->num_schedulers;
    const int u = i / t;
    const int v = i % t;
    const int num_workers = ctx->num_worker_threads;
    // Affinity defaults to on only on hardware that is not virtualised; the set_affinity
    // configuration entry overrides the default.
    bool set_affinity = ctx->environment.cpu_info.virtualised == 0;
    parse_packed_parameter_string_bool(ctx->environment.configuration, "set_affinity", &set_affinity);
    w->index = i;
    w->num_workers = num_workers;
    w->high_priority = u >= s_count;
    w->scheduler_number = w->high_priority ? 0 : u;
    // With fewer cores than hardware threads, workers are interleaved across the two halves: even
    // i goes to i/2, odd i to num_workers/2 + i/2. E.g. with 8 workers, worker 1 gets CPU 4 and
    // worker 2 gets CPU 1. High-priority workers never apply affinity.
    if (w->high_priority)
        w->affinity_cpu = 2;
    else if (ctx->environment.cpu_info.cores < ctx->environment.cpu_info.threads)
        w->affinity_cpu = (i % 2) * (num_workers / 2) + i / 2;
    else
        w->affinity_cpu = i;
    const int groups_per_node = ctx->thread_config.groups_per_socket > 0 ? ctx->thread_config.groups_per_socket : 1;
    w->set_numa = ctx->thread_config.numa;
    w->numa_node = w->set_numa ? u / groups_per_node : -1;
    w->set_affinity = set_affinity && !w->high_priority;
    w->first_in_group = v == 0;
    w->not_first_in_group = v != 0;
    // Only worker 0 reports and does general housekeeping. Every worker that is not high priority
    // does object housekeeping.
    w->reporter = i == 0;
    w->general_housekeeping = i == 0;
    w->object_housekeeping = !w->high_priority;
    w->scheduler = &ctx->schedulers[u % s_count];
    w->activity = "just created";
    w->instance = ctx;
    // Converts the keepalive failure time from ms to native ticks; e.g. 2000 ms at a 1 MHz clock
    // is 2000000 ticks.
    w->keepalive.failure_threshold =
        uint64_t(__atomic_load_n(&mf_keepalive_failure_time_ms, __ATOMIC_RELAXED)) * (zq_native_clock_frequency() / 1000);
    zq_lock_init(&w->keepalive.lock, "mf keepalive");
    w->keepalive.last_poke = zq_native_clock_value();
    w->keepalive.last_failure_report = w->keepalive.last_poke;
    w->activity_semaphore = zq_native_semaphore_create(0);
    ZQ_FATAL_ASSERT(w->activity_semaphore!=0);
    w->idle_semaphore = zq_native_semaphore_create(0);
    ZQ_FATAL_ASSERT(w->idle_semaphore != nullptr);
    w->idle_wake_posted = false;
    bool show_threads = false;
    parse_packed_parameter_string_bool(ctx->environment.configuration, "show_threads", &show_threads);
    if (show_threads)
        zq_media_logf(kMfLog, kLogInfo,
                      "MF thread %2d/%2d : Sched %d (numa %d) group %2d/%2d n/affinity %d/%2d : FP %d HP %d OHK %d "
                      "GHK %d\n",
                      i, num_workers, w->scheduler_number, w->scheduler->numa_node, u, s_count, w->numa_node,
                      w->set_affinity ? w->affinity_cpu : -1, w->first_in_group ? 1 : 0, w->high_priority ? 1 : 0,
                      w->object_housekeeping ? 1 : 0, w->general_housekeeping ? 1 : 0);
}

// The unlocked pre-check rejects a nearly full list without taking the lock. The locked check caps
// the fill at SIZE-1, so a full ring can never read as empty under the modulo. The write count is
// published with release after the handle is stored, which the unlocked fill_level readers rely
// on.
bool mf_process_list_add(mf_process_list_t* list, mf_object_handle_t handle)
{
    if (fill_level(list) > MF_PROCESS_LIST_SIZE - 4)
        return false;
    zq_lock(&list->lock);
    if (fill_level(list) >= MF_PROCESS_LIST_SIZE - 1) {
        zq_unlock(&list->lock);
        return false;
    }
    const uint32_t w = list->write_count;
    list->handles[w % MF_PROCESS_LIST_SIZE] = handle;
    __atomic_store_n(&list->write_count, w + 1, __ATOMIC_RELEASE);
    zq_unlock(&list->lock);
    return true;
}

// Takes up to batch_size handles in FIFO order, so out must hold at least batch_size entries. It
// returns 0 without locking when the list looks empty.
int mf_process_list_take(mf_process_list_t* list, mf_object_handle_t* out)
{
    if (fill_level(list) == 0)
        return 0;
    zq_lock(&list->lock);
    int n = 0;
    while (n < list->batch_size && fill_level(list) != 0) {
        const uint32_t r = list->read_count;
        out[n++] = list->handles[r % MF_PROCESS_LIST_SIZE];
        __atomic_store_n(&list->read_count, r + 1, __ATOMIC_RELEASE);
    }
    zq_unlock(&list->lock);
    return n;
}

void mf_wake_idle_workers(mf_global_context* ctx)
{
    // The workers polling for periodic runs sleep on semaphores of their own
    // (see idle_wait); the others share their scheduler's.
    for (int i = 0; i < ctx->num_worker_threads; ++i) {
        mf_worker_state_t* w = &ctx->workers[i];
        // The exchange posts each idle semaphore at most once until idle_wait clears the flag, so
        // repeated calls do not pile up posts.
        if (w->object_housekeeping && w->first_in_group && !__atomic_exchange_n(&w->idle_wake_posted, true, __ATOMIC_ACQ_REL))
            zq_native_semaphore_post(w->idle_semaphore);
    }
    // Each scheduler's semaphore gets one post per worker in the instance.
    for (int s = 0; s < ctx->num_schedulers; ++s)
        for (int i = 0; i < ctx->num_worker_threads; ++i)
            post_wakeup(&ctx->schedulers[s]);
}

// Does nothing for an object that is already queued, running or without a handle. A running object
// is flagged instead, so its worker loops in process_object and runs it again.
void mf_schedule_object(mf_global_context* ctx, mf_object_t* o, uint32_t unused)
{
    (void)unused;
    zq_lock(&o->lock);
    if (o->scheduled || o->status_running || o->handle == 0) {
        if (o->status_running)
            o->scheduled_while_running = 1;
        zq_unlock(&o->lock);
        return;
    }
    o->scheduled = 1;
    const mf_object_handle_t handle = o->handle;
    const int priority = o->priority;
    zq_unlock(&o->lock);

    // The scheduler comes from a CRC32C hash of the handle, so a given handle maps to one
    // scheduler. The list is 2 - priority/4, clamped to 0..2; e.g. priority 9 gives list 0, 4
    // gives 1, and 0 to 3 give 2.
    mf_scheduler_state_t* s = &ctx->schedulers[mf_crc32c_u64(handle) % uint32_t(ctx->num_schedulers)];
    int list = 2 - priority / 4;
    if (list < 0)
        list = 0;
    if (list > 2)
        list = 2;
    if (mf_process_list_add(&s->run_lists[list], handle)) {
        __atomic_fetch_add(&o->schedule_count, 1u, __ATOMIC_RELAXED);
        // The flag is only written when it changes: every poster writing it
        // would bounce the scheduler's cache line between the cores.
        const bool saturated = __atomic_load_n(&s->pending_wakeups, __ATOMIC_ACQUIRE) >= s->threads_per_group;
        if (__atomic_load_n(&s->saturated, __ATOMIC_RELAXED) != saturated)
            __atomic_store_n(&s->saturated, saturated, __ATOMIC_RELAXED);
        // No post is made once pending wake-ups reach the group's thread count, because enough
        // posts are already waiting.
        if (saturated)
            return;
        post_wakeup(s);
        return;
    }
    // The list is full. The scheduled mark is undone, the failure counted, and the object waits
    // for the next deferred-schedule pass in object_housekeeping.
    zq_lock(&o->lock);
    o->scheduled = 0;
    zq_unlock(&o->lock);
    __atomic_fetch_add(&s->run_lists[list].add_failures, 1u, __ATOMIC_RELAXED);
    mf_schedule_object_deferred(ctx, o);
}

void mf_schedule_object(mf_handle_t framework, mf_object_handle_t handle, uint32_t unused)
{
    mf_global_context* ctx = mf_get_global_context(framework);
    mf_object_t* o = mf_find_object(ctx, handle);
    if (o != nullptr)
        mf_schedule_object(ctx, o, unused);
}

// Sets the object's bit in its list's deferred filter, which object_housekeeping walks once per
// deferred-schedule interval.
void mf_schedule_object_deferred(mf_global_context* ctx, mf_object_t* o)
{
    zq_lock(&o->lock);
    o->scheduled_deferred = 1;
    zq_unlock(&o->lock);
    mf_object_deferred_schedule_filter_setbit(ctx, o, true);
}

// May be called only while the object runs, as the fatal assert enforces. process_object reads and
// clears the request when the run ends and then calls deferred_rerun.
void mf_object_schedule_deferred_rerun(mf_global_context* ctx, mf_object_t* o)
{
    (void)ctx;
    zq_lock(&o->lock);
    ZQ_FATAL_ASSERT(o->status_running);
    o->deferred_rerun_requested = 1;
    zq_unlock(&o->lock);
}

void mf_thread_media_profile_object_process_callback(void* worker, const mf_object_t& object, uint64_t time)
{
    if (worker == nullptr)
        return;
    mf_worker_state_t* w = static_cast<mf_worker_state_t*>(worker);
    uint32_t kind = 0;
    // Flag value 4 takes precedence over 1, and 1 over 2. With none set, the time goes to kind 0.
    // content_profile selects profile index 1 instead of 0.
    if (object.media_flags & 4)
        kind = mf::MediaProfileEntry::TULN;
    else if (object.media_flags & 1)
        kind = mf::MediaProfileEntry::VIDEO;
    else if (object.media_flags & 2)
        kind = mf::MediaProfileEntry::AUDIO;
    w->media_profile.recordActiveTime(object.content_profile ? 1 : 0, kind, time);
}

// Prints and resets each worker's loop count, then publishes the state. Outside state 2, ordinary
// workers park on their activity semaphore each loop. Each call with a nonzero state pokes every
// keepalive and releases one pass of every parked worker; state 0 leaves them parked.
void mf_set_power_state(mf_global_context* ctx, int state)
{
    zq_printf("****** MF set powerstate %d\n", state);
    for (int i = 0; i < ctx->num_worker_threads; ++i) {
        zq_printf("thread %d runs %d\n", i, int(__atomic_exchange_n(&ctx->workers[i].loop_count, 0u, __ATOMIC_RELAXED)));
    }
    __atomic_store_n(&ctx->activity_state, state, __ATOMIC_RELEASE);
    if (state == 0)
        return;
    for (int i = 0; i < ctx->num_worker_threads; ++i) {
        mf_worker_state_t* w = &ctx->workers[i];
        media_keepalive_poke(&w->keepalive);
        zq_native_semaphore_post(w->activity_semaphore);
    }
}

// Appends one scheduler's wake-up counters and, for each of its three run lists, the write count,
// read count, fill and add failures. It returns the characters written, or 0 for a bad index or
// size.
int mf_scheduler_debug(mf_global_context* ctx, int index, char* buffer, int size)
{
    if (ctx == nullptr || index < 0 || index >= ctx->num_schedulers || size <= 0)
        return 0;
    mf_scheduler_state_t* s = &ctx->schedulers[index];
    uint32_t n = zq_text_append(buffer, uint32_t(size), "sched index=%d sem_posts=%u mc=%d at=%d\n", index,
                                __atomic_load_n(&s->wakeups_posted, __ATOMIC_RELAXED),
                                __atomic_load_n(&s->pending_wakeups, __ATOMIC_RELAXED),
                                __atomic_load_n(&s->awake_threads, __ATOMIC_RELAXED));
    static const char* const labels[3] = {" HPS:", " MPS:", " LPS:"};
    for (int l = 0; l < 3; ++l) {
        mf_process_list_t* list = &s->run_lists[l];
        n += zq_text_append(buffer + n, uint32_t(size) - n, "%s", labels[l]);
        n += zq_text_append(buffer + n, uint32_t(size) - n, "PL w=%u r=%u full=%d af=%u\n",
                            __atomic_load_n(&list->write_count, __ATOMIC_RELAXED),
                            __atomic_load_n(&list->read_count, __ATOMIC_RELAXED), int(fill_level(list)),
                            __atomic_load_n(&list->add_failures, __ATOMIC_RELAXED));
    }
    return int(n);
}

// Reports on the scheduler the object's handle hashes to, the same choice mf_schedule_object
// makes.
int mf_scheduler_debug(mf_global_context* ctx, mf_object_t* object, char* buffer, int size)
{
    if (object == nullptr || object->handle == 0)
        return 0;
    return mf_scheduler_debug(ctx, int(mf_crc32c_u64(object->handle) % uint32_t(ctx->num_schedulers)), buffer, size);
}

// Stops beginning new schedulers once the appended count reaches size.
int mf_scheduler_debug(mf_global_context* ctx, char* buffer, int size)
{
    uint32_t n = 0;
    for (int s = 0; s < ctx->num_schedulers && int(n) < size; ++s) {
        n += zq_text_append(buffer + n, uint32_t(size) - n, "==Sched %d==\n", s);
        n += uint32_t(mf_scheduler_debug(ctx, s, buffer + n, size - int(n)));
    }
    return int(n);
}

void mf_worker_thread_entry(void* argument)
{
    mf_worker_thread(static_cast<mf_worker_state_t*>(argument));
}

// Applies affinity, NUMA and real-time priority as configured; failures are only logged. It then
// loops until ctx->down is set. awake_threads counts this worker as awake except while it waits on
// its wake-up semaphore; asynchronous_step reads that count.
void mf_worker_thread(mf_worker_state_t* w)
{
    mf_global_context* ctx = w->instance;
    media_thread_info_t* info = media_thread_info_create();
    info->thread_index = w->index;
    info->socket_index = w->numa_node;
    info->thread_in_group = w->not_first_in_group ? 1 : 0;
    info->lock_stripe = w->scheduler_number;
    if (w->set_affinity && !zq_cpu_set_current_thread_affinity(w->affinity_cpu))
        zq_media_logf(kMfLog, kLogError, "media_framework: setting thread affinity failed thread=%d affinity=%d\n",
                      w->index, w->affinity_cpu);
    if (w->set_numa && !zq_cpu_set_numa())
        zq_media_logf(kMfLog, kLogError, "media_framework: setting thread numa thread=%d node=%d\n", w->index,
                      w->numa_node);
    if (w->high_priority && !zq_cpu_set_current_thread_real_time())
        zq_media_logf(kMfLog, kLogError, "media_framework: setting thread priority failed thread=%d\n", w->index);
    if (w->reporter)
        mf_send_register_message(ctx);
    mf_worker_set_activity(w, "init");
    __atomic_fetch_add(&w->scheduler->awake_threads, 1, __ATOMIC_ACQ_REL);
    const bool asynchronous = media_clock_asynchronous_mode(ctx->clock);
    work_queue_profile_callback_t profile = {worker_profile_async, w};

    while (!__atomic_load_n(&ctx->down, __ATOMIC_ACQUIRE)) {
        media_keepalive_poke(&w->keepalive);
        mf_worker_set_activity(w, "sem wait");
        const int state = __atomic_load_n(&ctx->activity_state, __ATOMIC_ACQUIRE);
        // The parked flag is set in the keepalive state for exactly the time the worker blocks on
        // its activity semaphore.
        if (state != 2 && !w->high_priority) {
            __atomic_store_n(&w->keepalive.parked, true, __ATOMIC_RELEASE);
            zq_native_semaphore_wait(w->activity_semaphore);
            media_keepalive_poke(&w->keepalive);
            __atomic_store_n(&w->keepalive.parked, false, __ATOMIC_RELEASE);
        }
        const int now_state = __atomic_load_n(&ctx->activity_state, __ATOMIC_ACQUIRE);
        // The wait is hp_timeout_ms in state 2, 50 ms in state 1 and 500 ms otherwise. Workers
        // that are neither first in group nor high priority wait 1000 ms. The others shorten the
        // wait when idle or when a periodic check falls due.
        uint32_t wait_ms = now_state == 2 ? uint32_t(ctx->hp_timeout_ms) : (now_state == 1 ? 50u : 500u);
        bool idle = false;
        if (asynchronous)
            asynchronous_step(ctx, w);
        __atomic_fetch_sub(&w->scheduler->awake_threads, 1, __ATOMIC_ACQ_REL);
        if (!w->first_in_group && !w->high_priority)
            wait_ms = 1000;
        else if (now_state == 2 && !asynchronous && __atomic_load_n(&ctx->objects_live, __ATOMIC_ACQUIRE) == 0)
            idle = true, wait_ms = until_upkeep(ctx, w);
        else if (now_state == 2 && w->object_housekeeping && !asynchronous)
            wait_ms = until_periodic_check(ctx, w->scheduler, wait_ms);
        if (idle)
            idle_wait(w, wait_ms);
        else
            zq_native_semaphore_timed_wait(w->scheduler->semaphore, wait_ms);
        __atomic_fetch_add(&w->scheduler->awake_threads, 1, __ATOMIC_ACQ_REL);

        __atomic_fetch_add(&w->loop_count, 1u, __ATOMIC_RELAXED);
        mf_worker_set_activity(w, "message check");
        // Takes back one pending wake-up. If none was pending, as after a timeout, the decrement
        // is undone so the count stays at zero or above.
        if (__atomic_fetch_sub(&w->scheduler->pending_wakeups, 1, __ATOMIC_ACQ_REL) <= 0)
            __atomic_fetch_add(&w->scheduler->pending_wakeups, 1, __ATOMIC_ACQ_REL);
        mf_worker_set_activity(w, "main loop");
        // Budgets start at zero each wake-up. The inner loop repeats while run_phase used them up;
        // a phase that ended with budget left found nothing to run, so the worker returns to
        // waiting.
        int64_t budgets[3] = {0, 0, 0};
        for (;;) {
            const uint32_t throttle = mf_load_management_get_throttle(&ctx->load_management, w->index == 0);
            media_keepalive_poke(&w->keepalive);
            if (w->object_housekeeping) {
                mf_worker_set_activity(w, "object housekeeping");
                mf_scheduler_state_t* s = w->scheduler;
                for (int l = 0; l < s->housekeeping_list_count; ++l)
                    object_housekeeping(ctx, s->first_housekeeping_list + l);
            }
            if (w->general_housekeeping) {
                mf_worker_set_activity(w, "general housekeeping");
                general_housekeeping(ctx);
            }
            // High-priority workers skip remote polling, packet pacing and the work queue.
            if (!w->high_priority) {
                if (ctx->comms_poll != nullptr) {
                    mf_worker_set_activity(w, "remote poll");
                    ctx->comms_poll(ctx->comms_user_data);
                }
                mf_worker_set_activity(w, "packet pacing");
                mf_tx_packet_pacing_run(&ctx->tx_pacing);
                mf_worker_set_activity(w, "work queue execute");
                work_queue_execute_all(&profile);
            }
            if (w->reporter) {
                mf_worker_set_activity(w, "keepalive stuff");
                mf_send_keepalive(ctx);
            }
            mf_worker_set_activity(w, "run objects");
            uint32_t messages = 0;
            const uint64_t start = mf_hr_now(ctx);
            const uint32_t runs = run_phase(ctx, w, budgets, throttle, &messages);
            __atomic_fetch_add(&w->messages_processed, messages, __ATOMIC_RELAXED);
            __atomic_fetch_add(&w->busy_time, mf_hr_now(ctx) - start, __ATOMIC_RELAXED);
            (void)runs;
            if (sum_budgets(budgets) <= 0 && !__atomic_load_n(&ctx->down, __ATOMIC_ACQUIRE))
                continue;
            mf_worker_set_activity(w, "end stuff");
            break;
        }
    }
    // Every worker that leaves the loop sends a fatal status as it exits.
    mf_worker_set_activity(w, "down!!");
    mf_send_status(ctx, 0, MF_STATUS_FATAL, ":-(");
}
