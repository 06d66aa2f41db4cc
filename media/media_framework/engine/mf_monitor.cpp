// The monitor thread: the workers' keepalive watchdog and the slow upkeep
// that must not wait for a worker.
#include <cstdlib>

#include "common/text_utils/zq_printf.h"
#include "common/zq_environment/zq_environment.h"
#include "common/zq_media_log/zq_media_log.h"
#include "media/media_common/media_clock/media_clock.h"
#include "media/media_common/media_environment/media_block_allocator.h"
#include "media/media_framework/engine/mf_internal.h"

namespace {

constexpr int kGeneralLog = 0;
constexpr int kMfLog = 3;
constexpr int kLogWarning = 2;
constexpr int kLogError = 4;

// Consecutive keepalive failures on one worker before the process aborts; check_worker treats 0 as
// never abort.
int g_failures_before_exit = 2;

void check_worker(mf_global_context* ctx, int index)
{
    mf_worker_state_t* w = &ctx->workers[index];
    // A check result of 0 means healthy, 2 means a failure already reported within the threshold,
    // and 1 means a new failure to report.
    const int state = media_keepalive_check(&w->keepalive);
    if (state == 0) {
        // A healthy check resets the count, so keepalive_failures counts consecutive failures
        // only. A recovery is logged if any failures came before it.
        const uint32_t count = __atomic_exchange_n(&w->keepalive_failures, 0u, __ATOMIC_ACQ_REL);
        if (count != 0)
            zq_media_logf(kMfLog, kLogError, "MediaFramework saw %d keepalive failures but now ok (thread %d)",
                          int(count), index);
        return;
    }
    // A repeat within the threshold is neither counted nor logged again.
    if (state == 2)
        return;
    const uint32_t count = __atomic_add_fetch(&w->keepalive_failures, 1u, __ATOMIC_ACQ_REL);
    char description[1024];
    uint32_t pos = zq_sprintf(description, sizeof(description), "MF Thread %d", index);
    const mf_object_handle_t handle = __atomic_load_n(&w->current_object, __ATOMIC_RELAXED);
    const char* type = __atomic_load_n(&w->current_type, __ATOMIC_RELAXED);
    const char* activity = __atomic_load_n(&w->activity, __ATOMIC_RELAXED);
    // Each append is guarded by pos < sizeof(description), since pos grows by what zq_sprintf
    // returns.
    if (handle != 0 && type != nullptr && pos < sizeof(description))
        pos += zq_sprintf(description + pos, sizeof(description) - pos, " in %s %L64u", type, handle);
    if (activity != nullptr && pos < sizeof(description))
        pos += zq_sprintf(description + pos, sizeof(description) - pos, " '%s'", activity);
    const char* object_activity = nullptr;
    const char* object_type = nullptr;
    if (handle != 0) {
        // The object is looked up by handle again for its own activity and type. Both are relaxed
        // reads, because the worker may change them meanwhile.
        mf_object_t* o = mf_find_object(ctx, handle);
        if (o != nullptr) {
            object_activity = __atomic_load_n(&o->activity, __ATOMIC_RELAXED);
            object_type = __atomic_load_n(&o->call_table.name, __ATOMIC_RELAXED);
        }
    }
    if (pos < sizeof(description))
        zq_sprintf(description + pos, sizeof(description) - pos, " 'obj act: %s typ: %s' ",
                   object_activity != nullptr ? object_activity : "null", object_type != nullptr ? object_type : "null");
    zq_media_logf(kMfLog, kLogError, "MediaFramework keepalive failed (thread %d)", index);
    zq_media_logf(kMfLog, kLogError, "%s", description);
    const int limit = mf_get_sequential_keepalive_failures_before_exit();
    // With the default limit of 2, the first failure is logged and the second consecutive one
    // aborts.
    if (limit != 0 && count >= uint32_t(limit)) {
        zq_media_logf(kMfLog, kLogError,
                      "MediaFramework exiting due to %d sequential keepalive check failures in thread %d", int(count),
                      index);
        // stdout is flushed so output already printed survives the abort.
        fflush(stdout);
        abort();
    }
}

} // namespace

void media_keepalive_poke(media_keepalive* k)
{
    const uint64_t now = zq_native_clock_value();
    zq_lock(&k->lock);
    k->last_poke = now;
    // Both times are reset, so a new stall is reported only after a full threshold passes.
    k->last_failure_report = now;
    zq_unlock(&k->lock);
}

int media_keepalive_check(media_keepalive* k)
{
    // A parked keepalive always counts as healthy.
    if (__atomic_load_n(&k->parked, __ATOMIC_ACQUIRE))
        return 0;
    zq_lock(&k->lock);
    const uint64_t now = zq_native_clock_value();
    // Signed differences keep the comparison right across clock wraparound. For a threshold T and
    // a poke at 0: a check at T returns 1, one at 1.5T returns 2, and one at 2T returns 1 again.
    if (int64_t(now - k->last_poke) < int64_t(k->failure_threshold)) {
        zq_unlock(&k->lock);
        return 0;
    }
    if (int64_t(now - k->last_failure_report) < int64_t(k->failure_threshold)) {
        zq_unlock(&k->lock);
        return 2;
    }
    zq_media_logf(kMfLog, kLogWarning, "Media keepalive check failed (%L64d %L64d %L64d %L64d %L64d)\n", int64_t(now),
                  int64_t(k->last_poke), int64_t(now - k->last_poke), int64_t(k->last_failure_report),
                  int64_t(now - k->last_failure_report));
    k->last_failure_report = now;
    zq_unlock(&k->lock);
    return 1;
}

int mf_get_sequential_keepalive_failures_before_exit()
{
    return __atomic_load_n(&g_failures_before_exit, __ATOMIC_RELAXED);
}

void mf_set_sequential_keepalive_failures_before_exit(int value)
{
    zq_printf("mf: setting sequential_keepalive_failures_before_exit to %d\n", value);
    __atomic_store_n(&g_failures_before_exit, value, __ATOMIC_RELAXED);
}

void mf_monitor_thread_entry(void* argument)
{
    mf_monitor_thread(static_cast<mf_global_context*>(argument));
}

void mf_monitor_thread(mf_global_context* ctx)
{
    // The loop never returns. Each pass checks the clock, polls CPU usage, checks each worker,
    // runs allocator and environment upkeep and polls comms, then sleeps.
    uint64_t previous = mf_native_clock_value(ctx);
    for (;;) {
        const uint64_t now = mf_native_clock_value(ctx);
        // A backwards step is only logged; previous still follows the new value.
        if (now < previous)
            zq_media_logf(kGeneralLog, kLogError, "Time has gone backwards %L64u->%L64u", previous, now);
        previous = now;
        mf_cpu_usage_poll(&ctx->cpu_usage);
        for (int i = 0; i < ctx->num_worker_threads; ++i)
            check_worker(ctx, i);
        media_block_allocator_periodic_stuff(ctx->message_allocator, false);
        media_block_allocator_periodic_stuff(ctx->data_block_allocator, false);
        media_block_allocator_periodic_stuff(ctx->general_allocator, false);
        media_block_allocator_periodic_stuff(ctx->synchronize_allocator, false);
        media_block_allocator_periodic_stuff(ctx->small_allocator, false);
        media_environment_periodic_stuff(zq_media_get_default_media_environment(), false);
        if (ctx->comms_poll != nullptr)
            ctx->comms_poll(ctx->comms_user_data);
        media_clock_sleep(ctx->clock, 2000);
    }
}
