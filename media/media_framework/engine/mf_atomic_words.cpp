// Tells valgrind's race detector which words of an instance are only ever
// touched atomically (counters, flags, lock-free lookups), so it checks the
// data around them instead of flagging the atomics themselves.
#include "media/media_framework/engine/mf_internal.h"

namespace {

// Marks one object's words, along with the processed count of every queue the object holds.
void mark_object(mf_object_t* o)
{
    ZQ_ATOMIC_WORD(o->handle);
    ZQ_ATOMIC_WORD(o->status_in_use);
    ZQ_ATOMIC_WORD(o->long_run);
    ZQ_ATOMIC_WORD(o->throttle_level);
    ZQ_ATOMIC_WORD(o->activity);
    ZQ_ATOMIC_WORD(o->call_table.name);
    ZQ_ATOMIC_WORD(o->busy_time);
    ZQ_ATOMIC_WORD(o->last_notified_run);
    ZQ_ATOMIC_WORD(o->schedule_count);
    ZQ_ATOMIC_WORD(o->skipped_runs);
    ZQ_ATOMIC_WORD(o->skipped_periodic_runs);
    ZQ_ATOMIC_WORD(o->skipped_periodic_tasks);
    for (mf_message_queue_t& q : o->queues)
        ZQ_ATOMIC_WORD(q.processed);
}

// Walks every slot of the list, whether in use or not, so an object that takes a slot later
// already has its words marked.
void mark_list(mf_object_list_t* list)
{
    for (mf_object_t& o : list->slots)
        mark_object(&o);
    ZQ_ATOMIC_WORD(list->periodic_run_filter);
    ZQ_ATOMIC_WORD(list->deferred_schedule_filter);
    ZQ_ATOMIC_WORD(list->next_periodic_run_check);
    ZQ_ATOMIC_WORD(list->next_deferred_schedule_check);
    ZQ_ATOMIC_WORD(list->next_periodic_tasks_check);
    ZQ_ATOMIC_WORD(list->periodic_tasks_due);
    ZQ_ATOMIC_WORD(list->objects_in_use);
}

// The write, read and add-failure counts are marked for each run list, then the scheduler-wide
// counters.
void mark_scheduler(mf_scheduler_state_t* s)
{
    for (mf_process_list_t& l : s->run_lists) {
        ZQ_ATOMIC_WORD(l.write_count);
        ZQ_ATOMIC_WORD(l.read_count);
        ZQ_ATOMIC_WORD(l.add_failures);
    }
    ZQ_ATOMIC_WORD(s->long_run_objects_running);
    ZQ_ATOMIC_WORD(s->pending_wakeups);
    ZQ_ATOMIC_WORD(s->wakeups_posted);
    ZQ_ATOMIC_WORD(s->awake_threads);
    ZQ_ATOMIC_WORD(s->fairness_deferrals);
    ZQ_ATOMIC_WORD(s->saturated);
}

void mark_worker(mf_worker_state_t* w)
{
    ZQ_ATOMIC_WORD(w->busy_time);
    ZQ_ATOMIC_WORD(w->messages_processed);
    ZQ_ATOMIC_WORD(w->object_runs);
    ZQ_ATOMIC_WORD(w->keepalive_failures);
    ZQ_ATOMIC_WORD(w->current_object);
    ZQ_ATOMIC_WORD(w->current_type);
    ZQ_ATOMIC_WORD(w->activity);
    ZQ_ATOMIC_WORD(w->loop_count);
    ZQ_ATOMIC_WORD(w->keepalive.parked);
    ZQ_ATOMIC_WORD(w->idle_wake_posted);
}

} // namespace

// The loops are bounded by num_object_lists, num_schedulers and num_worker_threads, so those
// counts and their arrays must be filled in before this is called. Instance words come first, then
// each list, scheduler and worker.
void mf_mark_atomic_words(mf_global_context* ctx)
{
    ZQ_ATOMIC_WORD(ctx->register_sent);
    ZQ_ATOMIC_WORD(ctx->rx_emulator_on);
    ZQ_ATOMIC_WORD(ctx->last_housekeeping_time);
    ZQ_ATOMIC_WORD(ctx->async_run_target);
    ZQ_ATOMIC_WORD(ctx->down);
    ZQ_ATOMIC_WORD(ctx->report_requested);
    ZQ_ATOMIC_WORD(ctx->activity_state);
    ZQ_ATOMIC_WORD(ctx->pipe_stats);
    for (int i = 0; i < ctx->num_object_lists; ++i)
        mark_list(&ctx->object_lists[i]);
    for (int s = 0; s < ctx->num_schedulers; ++s)
        mark_scheduler(&ctx->schedulers[s]);
    for (int i = 0; i < ctx->num_worker_threads; ++i)
        mark_worker(&ctx->workers[i]);
}
