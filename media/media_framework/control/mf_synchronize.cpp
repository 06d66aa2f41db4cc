// Object synchronisation: connect, disconnect and font destruction are
// carried out by the last participant to reach a shared record while the
// others stand at it, so no connection end changes under a running object.
#include <chrono>
#include <cstring>

#include "common/text_utils/zq_printf.h"
#include "common/zq_media_log/zq_media_log.h"
#include "media/audio/include/audio_connection.h"
#include "media/fonts/zq_font.h"
#include "media/media_common/include/rtp_connection.h"
#include "media/media_common/media_environment/media_block_allocator.h"
#include "media/media_common/zq_media_util/zq_media_util.h"
#include "media/media_framework/control/mf_control.h"
#include "media/media_framework/control/mf_joins.h"
#include "media/video/include/video_connection.h"

namespace {

// First argument given to zq_media_logf by every log call in this file.
constexpr int kFrameworkLog = 3;
constexpr uint64_t kLongSyncReportMs = 3000;
// Total time mf_object_message_queue_blocking_acquire waits for both marks before giving up.
constexpr uint32_t kAcquireWaitMs = 10000;
// An object that goes away meanwhile changes no mark: look again now and then.
constexpr int64_t kAcquireRecheckMs = 50;
// Size of the single heap buffer the long-sync report is built in; each append is bounded by the
// space left in it.
constexpr uint32_t kLongSyncReportSize = 4096;

// True only when this call put the consumer on the list.
bool add_notify(mf_global_context* ctx, mf_object_t* producer, mf_object_t* consumer)
{
    mf_notify_node_t** tail = &producer->notify;
    for (mf_notify_node_t* n = producer->notify; n != nullptr; n = n->next) {
        if (n->object == consumer)
            return false;
        tail = &n->next;
    }
    mf_notify_node_t* node = static_cast<mf_notify_node_t*>(mf_malloc(ctx, sizeof(mf_notify_node_t), "mf notify"));
    if (node == nullptr)
        return false;
    node->object = consumer;
    node->next = nullptr;
    __atomic_store_n(tail, node, __ATOMIC_RELEASE);
    return true;
}

// Unlinks and frees the first entry for the consumer; an absent consumer leaves the list
// unchanged. The link is replaced with release order before the node is freed.
void remove_notify(mf_global_context* ctx, mf_object_t* producer, mf_object_t* consumer)
{
    for (mf_notify_node_t** link = &producer->notify; *link != nullptr; link = &(*link)->next) {
        mf_notify_node_t* n = *link;
        if (n->object == consumer) {
            __atomic_store_n(link, n->next, __ATOMIC_RELEASE);
            mf_free(ctx, n);
            return;
        }
    }
}

// One media kind's two ends, reached through the call tables' getters.

// A refused join (an end already connected) changes nothing, the notify list included.
// Nor does a join refused for a missing input: a disconnect only separates an
// output from the input it feeds, so a notify entry left by it could never be
// taken off again and the producer could never be destroyed.
void do_connect(mf_global_context* ctx, mf_object_t* o, mf_synchronize_t* s)
{
    mf_object_t* p = s->producer;
    mf_object_t* c = s->consumer;
    const uint16_t pi = s->producer_index;
    const uint16_t ci = s->consumer_index;
    // A media kind is tried only when the producer has an output getter and the consumer an input
    // getter for it, so one record can join several kinds at the same indices.
    if (p->call_table.get_audio_output != nullptr && c->call_table.get_audio_input != nullptr) {
        audio_output_t* out = p->call_table.get_audio_output(ctx, p, pi);
        audio_input_t* in = c->call_table.get_audio_input(ctx, c, ci);
        // add_notify is skipped only when both ends exist and one is already joined; with a
        // missing end it still runs. The entry is taken back below only when the output exists,
        // the input is missing and this call added the entry. A missing output keeps its entry,
        // which do_disconnect removes on its no-output path.
        const bool added = !(out != nullptr && in != nullptr &&
                             (out->connected_to != nullptr || in->connected_to != nullptr)) &&
                           add_notify(ctx, p, c);
        if (out == nullptr)
            mf_errorf(ctx, o->handle, "No audio output (index %u).", unsigned(pi));
        if (in == nullptr)
            mf_errorf(ctx, o->handle, "No audio input (index %u).", unsigned(ci));
        // added is false when an earlier kind already listed the consumer, so that kind's entry is
        // kept.
        if (out != nullptr && in == nullptr && added)
            remove_notify(ctx, p, c);
        // Worked case: both ends are found and neither is joined, so the consumer goes on the
        // producer's notify list and the two are connected. If either end is already joined, an
        // error is logged and nothing changes.
        if (out != nullptr && in != nullptr) {
            if (out->connected_to != nullptr || in->connected_to != nullptr)
                mf_errorf(ctx, o->handle, "Audio output (index %u) or input (index %u) already connected.",
                          unsigned(pi), unsigned(ci));
            else
                audio_connect(out, in);
        }
    }
    if (p->call_table.get_video_output != nullptr && c->call_table.get_video_input != nullptr) {
        video_output_t* out = p->call_table.get_video_output(ctx, p, pi);
        video_input_t* in = c->call_table.get_video_input(ctx, c, ci);
        const bool added = !(out != nullptr && in != nullptr &&
                             (out->connected_to != nullptr || in->connected_to != nullptr)) &&
                           add_notify(ctx, p, c);
        if (out == nullptr)
            mf_errorf(ctx, o->handle, "No video output.");
        if (in == nullptr)
            mf_errorf(ctx, o->handle, "No video input.");
        if (out != nullptr && in == nullptr && added)
            remove_notify(ctx, p, c);
        if (out != nullptr && in != nullptr) {
            if (out->connected_to != nullptr || in->connected_to != nullptr)
                mf_errorf(ctx, o->handle, "Video output or input already connected.");
            else
                video_connect(out, in);
        }
        if (o->synchronize_debug)
            zq_media_logf(kFrameworkLog, 4, "ds video connect %L64u %p %p\n", s->producer_handle,
                          static_cast<void*>(out), static_cast<void*>(in));
    }
    if (p->call_table.get_rtp_output != nullptr && c->call_table.get_rtp_input != nullptr) {
        rtp_output* out = p->call_table.get_rtp_output(ctx, p, pi);
        rtp_input* in = c->call_table.get_rtp_input(ctx, c, ci);
        const bool added = !(out != nullptr && in != nullptr &&
                             (out->connected_to != nullptr || in->connected_to != nullptr)) &&
                           add_notify(ctx, p, c);
        if (out == nullptr)
            mf_errorf(ctx, o->handle, "No rtp output.");
        if (in == nullptr)
            mf_errorf(ctx, o->handle, "No rtp input.");
        if (out != nullptr && in == nullptr && added)
            remove_notify(ctx, p, c);
        if (out != nullptr && in != nullptr) {
            if (out->connected_to != nullptr || in->connected_to != nullptr)
                mf_errorf(ctx, o->handle, "RTP output or input already connected.");
            else
                rtp_connect(out, in);
        }
        if (o->synchronize_debug)
            zq_media_logf(kFrameworkLog, 4, "ds rtp connect %L64u %p %p\n", s->producer_handle,
                          static_cast<void*>(out), static_cast<void*>(in));
    }
}

// Separates only an output that feeds the named consumer's input.
void do_disconnect(mf_global_context* ctx, mf_object_t* o, mf_synchronize_t* s)
{
    mf_object_t* p = s->producer;
    mf_object_t* c = s->consumer;
    const uint16_t pi = s->producer_index;
    const uint16_t ci = s->consumer_index;
    // Speculative records make the same removals but log nothing.
    const bool quiet = s->speculative != 0;
    if (p->call_table.get_audio_output != nullptr && c->call_table.get_audio_input != nullptr) {
        audio_output_t* out = p->call_table.get_audio_output(ctx, p, pi);
        audio_input_t* in = c->call_table.get_audio_input(ctx, c, ci);
        // A missing output still drops the notify entry, matching do_connect, which keeps the
        // entry when only the output was missing.
        if (out == nullptr) {
            remove_notify(ctx, p, c);
            if (!quiet)
                mf_errorf(ctx, o->handle, "Disconnect sync: no audio output.");
        } else if (in == nullptr || out->connected_to != in) {
            if (!quiet)
                mf_errorf(ctx, o->handle, "Disconnect sync: audio output (index %u) does not feed input (index %u).",
                          unsigned(pi), unsigned(ci));
        } else {
            // The notify entry is removed before the output is separated.
            remove_notify(ctx, p, c);
            audio_disconnect(out);
        }
    }
    if (p->call_table.get_video_output != nullptr && c->call_table.get_video_input != nullptr) {
        video_output_t* out = p->call_table.get_video_output(ctx, p, pi);
        video_input_t* in = c->call_table.get_video_input(ctx, c, ci);
        if (out == nullptr) {
            remove_notify(ctx, p, c);
            if (!quiet)
                mf_errorf(ctx, o->handle, "No video output.");
        } else if (in == nullptr || out->connected_to != in) {
            if (!quiet)
                mf_errorf(ctx, o->handle, "Disconnect sync: video output does not feed the consumer's input.");
        } else {
            remove_notify(ctx, p, c);
            video_disconnect(out);
        }
    }
    if (p->call_table.get_rtp_output != nullptr && c->call_table.get_rtp_input != nullptr) {
        rtp_output* out = p->call_table.get_rtp_output(ctx, p, pi);
        rtp_input* in = c->call_table.get_rtp_input(ctx, c, ci);
        if (out == nullptr) {
            remove_notify(ctx, p, c);
            if (!quiet)
                mf_errorf(ctx, o->handle, "No RTP output.");
        } else if (in == nullptr || out->connected_to != in) {
            if (!quiet)
                mf_errorf(ctx, o->handle, "Disconnect sync: RTP output does not feed the consumer's input.");
        } else {
            remove_notify(ctx, p, c);
            rtp_disconnect(out);
        }
    }
}

// Builds a log text with the time elapsed since the record was created, its kind and its handles.
// It then adds the debug dumps of producer and consumer, looked up again by handle, and the
// scheduler's state. If the buffer cannot be allocated, no report is made, and each step is
// skipped once the buffer is full.
void long_sync_report(mf_global_context* ctx, mf_object_t* o, mf_synchronize_t* s, uint64_t now)
{
    char* text = static_cast<char*>(mf_malloc(ctx, kLongSyncReportSize, "mf long sync"));
    if (text == nullptr)
        return;
    uint32_t n = zq_text_append(text, kLongSyncReportSize, "mf object long sync %dms type %d h %L64x %L64x->%L64x\n",
                                int(now - s->created), int(s->kind), o->handle, s->producer_handle,
                                s->consumer_handle);
    // The ends are found by handle rather than through s->producer and s->consumer. A zero handle
    // or a failed lookup prints no producer or no consumer.
    mf_object_t* p = s->producer_handle != 0 ? mf_find_object(ctx, s->producer_handle) : nullptr;
    if (n < kLongSyncReportSize)
        n += p != nullptr ? mf_object_debug(ctx, p, text + n, kLongSyncReportSize - n)
                          : zq_text_append(text + n, kLongSyncReportSize - n, "no producer\n");
    mf_object_t* c = s->consumer_handle != 0 ? mf_find_object(ctx, s->consumer_handle) : nullptr;
    if (n < kLongSyncReportSize)
        n += c != nullptr ? mf_object_debug(ctx, c, text + n, kLongSyncReportSize - n)
                          : zq_text_append(text + n, kLongSyncReportSize - n, "no consumer\n");
    if (n < kLongSyncReportSize)
        mf_scheduler_debug(ctx, o, text + n, int(kLongSyncReportSize - n));
    zq_media_logf(kFrameworkLog, 4, "%s", text);
    mf_free(ctx, text);
}

// At most one report per three seconds of one record's wait.
void report_if_long(mf_global_context* ctx, mf_object_t* o, mf_synchronize_t* s)
{
    const uint64_t now = mf_millisecond_clock(ctx);
    uint64_t last = __atomic_load_n(&s->last_progress_report, __ATOMIC_ACQUIRE);
    // The elapsed time is an unsigned subtraction from the last report time. The compare-and-swap
    // lets only one of several concurrent callers claim the slot and report.
    if (now - last > kLongSyncReportMs &&
        __atomic_compare_exchange_n(&s->last_progress_report, &last, now, false, __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE))
        long_sync_report(ctx, o, s, now);
}

// Records one more wait for this object and always returns false, so the record is not done for it
// yet. Only non-join kinds are queued again deferred; a waiting join end is scheduled again by the
// last arrival once the work is done.
bool wait_at(mf_global_context* ctx, mf_object_t* o, mf_synchronize_t* s)
{
    if (s->kind != MF_SYNCHRONIZE_CONNECT && s->kind != MF_SYNCHRONIZE_DISCONNECT)
        mf_schedule_object_deferred(ctx, o);
    o->sync_wait_count++;
    report_if_long(ctx, o, s);
    o->rl[4]++;
    return false;
}

// Changed under the object's lock; mf_synchronize_process reads it to tell a returning waiter from
// a first arrival.
void set_synchronizing(mf_object_t* o, bool on)
{
    zq_lock(&o->lock);
    o->status_synchronizing = on ? 1 : 0;
    zq_unlock(&o->lock);
}

// The handle comparison catches an mf_object_t that now carries a different handle from the one
// the record named. All four conditions are read together under the lock.
bool created_as(mf_object_t* o, mf_object_handle_t handle)
{
    zq_lock(&o->lock);
    const bool yes = o->status_in_use && o->status_created && !o->status_destroyed && o->handle == handle;
    zq_unlock(&o->lock);
    return yes;
}

// A join whose end is not (or no longer) the object it named has no state to
// reach: it is refused rather than carried out.
bool ends_present(mf_global_context* ctx, mf_object_t* o, const mf_synchronize_t* s)
{
    if (created_as(s->producer, s->producer_handle) && created_as(s->consumer, s->consumer_handle))
        return true;
    mf_errorf(ctx, o->handle, "mf %s refused: producer %L64u or consumer %L64u does not exist",
              s->kind == MF_SYNCHRONIZE_CONNECT ? "connect" : "disconnect", s->producer_handle, s->consumer_handle);
    return false;
}

// Clears this object's wait count and drops one participant. The participant that takes the count
// from 1 to 0 frees the record, so s must not be touched after this call. Returns true because the
// record is finished for this object.
bool finish(mf_global_context* ctx, mf_object_t* o, mf_synchronize_t* s)
{
    o->sync_wait_count = 0;
    if (__atomic_fetch_add(&s->participants, -1, __ATOMIC_SEQ_CST) == 1)
        mf_synchronize_free(ctx, s);
    return true;
}

// Sets both marks or neither: if a is already marked it returns false at once, and if b is already
// marked it undoes a's mark. The two locks are never held together. Example: a free and b held
// leaves both as they were and returns false.
bool set_marks(mf_object_t* a, mf_object_t* b)
{
    zq_lock(&a->lock);
    const bool a_was = a->queues_acquired != 0;
    a->queues_acquired = 1;
    zq_unlock(&a->lock);
    if (a_was)
        return false;
    zq_lock(&b->lock);
    const bool b_was = b->queues_acquired != 0;
    b->queues_acquired = 1;
    zq_unlock(&b->lock);
    if (!b_was)
        return true;
    zq_lock(&a->lock);
    a->queues_acquired = 0;
    zq_unlock(&a->lock);
    return false;
}

// Returns whether the mark was set, so a release of an unmarked object can be reported.
bool clear_mark(mf_object_t* o)
{
    zq_lock(&o->lock);
    const bool was = o->queues_acquired != 0;
    o->queues_acquired = 0;
    zq_unlock(&o->lock);
    return was;
}

} // namespace

// Returns a zeroed record from the framework's synchronize block allocator with its framework
// pointer set, or null when the allocator gives no block.
mf_synchronize_t* mf_synchronize_alloc(mf_global_context* ctx)
{
    void* block = media_block_alloc(ctx->synchronize_allocator, sizeof(mf_synchronize_t), nullptr);
    if (block == nullptr)
        return nullptr;
    mf_synchronize_t* s = static_cast<mf_synchronize_t*>(block);
    memset(static_cast<void*>(s), 0, sizeof(*s));
    s->framework = ctx;
    return s;
}

void mf_synchronize_free(mf_global_context* ctx, mf_synchronize_t* record)
{
    if (record != nullptr)
        media_block_free(ctx->synchronize_allocator, record);
}

// Takes the marks on two distinct live objects. It gives up with false when either is null, both
// are the same object, either stops being in use, or kAcquireWaitMs passes.
bool mf_object_message_queue_blocking_acquire(mf_global_context* ctx, const char* label, mf_object_t* a,
                                              mf_object_t* b)
{
    (void)ctx;
    (void)label;
    if (a == nullptr || b == nullptr || a == b)
        return false;
    // A mark is held only while a connect or disconnect posts its two
    // messages: wait for its release rather than poll for it.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kAcquireWaitMs);
    for (;;) {
        if (!__atomic_load_n(&a->status_in_use, __ATOMIC_ACQUIRE) || !__atomic_load_n(&b->status_in_use, __ATOMIC_ACQUIRE))
            return false;
        // The change count is read before the attempt, so the wait is measured against the state
        // that attempt saw.
        const uint64_t seen = mf_join_change_count();
        if (set_marks(a, b))
            return true;
        const auto now = std::chrono::steady_clock::now();
        if (now >= deadline)
            return false;
        // Each wait lasts the remaining time plus 1 ms, capped at 50 ms: with 30 ms left it waits
        // 31, with 2000 ms left it waits 50, then the marks are tried again.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count() + 1;
        mf_join_wait_change(seen, uint32_t(left < kAcquireRecheckMs ? left : kAcquireRecheckMs));
    }
}

// Clears both marks even if one was already clear, then signals waiters in
// mf_object_message_queue_blocking_acquire. A mark found already clear is logged under label with
// handle 0.
void mf_object_message_queue_release(mf_global_context* ctx, const char* label, mf_object_t* a, mf_object_t* b)
{
    const bool a_was = clear_mark(a);
    const bool b_was = clear_mark(b);
    mf_join_changed();
    if (!a_was || !b_was)
        mf_errorf(ctx, 0, "mf %s: queue mark released twice", label);
}

// Called on each participant's pass over a shared record. It returns true when the record is
// finished for this object and false when the object must come back. Each first arrival decrements
// in_count, and the one that finds it at 2 is last: it does the work, then drops in_count to 0.
// That lets every waiter clear its synchronizing flag and finish on its next pass.
bool mf_synchronize_process(mf_global_context* ctx, mf_object_t* o, void* record)
{
    mf_synchronize_t* s = static_cast<mf_synchronize_t*>(record);
    // A null record counts as finished.
    if (s == nullptr)
        return true;
    if (o->synchronize_debug)
        zq_media_logf(kFrameworkLog, 4, "synchronizing object %L64u (%d %d)\n", o->handle,
                      int(__atomic_load_n(&s->in_count, __ATOMIC_ACQUIRE)),
                      int(__atomic_load_n(&s->participants, __ATOMIC_ACQUIRE)));
    if (o->status_synchronizing) {
        // A waiter that returns before the work is done waits again without touching in_count.
        if (__atomic_load_n(&s->in_count, __ATOMIC_ACQUIRE) != 0)
            return wait_at(ctx, o, s);
        set_synchronizing(o, false);
        return finish(ctx, o, s);
    }
    if (__atomic_fetch_add(&s->in_count, -1, __ATOMIC_SEQ_CST) != 2) {
        set_synchronizing(o, true);
        return wait_at(ctx, o, s);
    }
    bool cancelled = __atomic_load_n(&s->cancelled, __ATOMIC_SEQ_CST) != 0;
    // A join whose ends no longer match their handles is treated as cancelled, so it does no work
    // but still ends and releases the waiters.
    if (!cancelled && (s->kind == MF_SYNCHRONIZE_CONNECT || s->kind == MF_SYNCHRONIZE_DISCONNECT) &&
        !ends_present(ctx, o, s))
        cancelled = true;
    if (o->synchronize_debug && s->kind != MF_SYNCHRONIZE_DESTROY_FONT)
        zq_media_logf(kFrameworkLog, 4, "connecting %L64u %L64u->%L64u\n", o->handle, s->producer_handle,
                      s->consumer_handle);
    if (!cancelled) {
        switch (s->kind) {
        case MF_SYNCHRONIZE_CONNECT:
            do_connect(ctx, o, s);
            break;
        case MF_SYNCHRONIZE_DISCONNECT:
            do_disconnect(ctx, o, s);
            break;
        case MF_SYNCHRONIZE_DESTROY_FONT:
            if (!zq_font_destroy(mf_get_font_job_queue(ctx), s->font_index)) {
                // Refused: give the arrival back and try again on a later pass.
                __atomic_fetch_add(&s->in_count, 1, __ATOMIC_SEQ_CST);
                mf_schedule_object_deferred(ctx, o);
                o->rl[4]++;
                return false;
            }
            break;
        default:
            break;
        }
    }
    // The waiting participants are not run while they wait: a long wait is
    // told by the last to arrive.
    report_if_long(ctx, o, s);
    // mf_join_end is told whether the join was carried out.
    if (s->kind == MF_SYNCHRONIZE_CONNECT || s->kind == MF_SYNCHRONIZE_DISCONNECT)
        mf_join_end(ctx, s, !cancelled);
    // This decrement to 0 is what the waiters check for.
    __atomic_fetch_add(&s->in_count, -1, __ATOMIC_SEQ_CST);
    if (s->kind == MF_SYNCHRONIZE_CONNECT || s->kind == MF_SYNCHRONIZE_DISCONNECT) {
        // Join ends other than this object are scheduled at once, because wait_at did not queue
        // waiting join ends again.
        if (s->producer != o)
            mf_schedule_object(ctx, s->producer, 0);
        if (s->consumer != o)
            mf_schedule_object(ctx, s->consumer, 0);
    }
    // finish runs last because it may free the record.
    return finish(ctx, o, s);
}
