// The control plane's record of joins: one entry per pair of ends that a
// connect or disconnect named, kept while the pair is joined, notified or
// has an operation on its way. One lock for every framework: entries change
// once per connect or disconnect, and a destroy walks them once.
#include "media/media_framework/control/mf_joins.h"

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "common/include/zq_lock/zq_lock.h"
#include "media/audio/include/audio_connection.h"
#include "media/media_common/include/rtp_connection.h"
#include "media/media_framework/control/mf_control.h"
#include "media/video/include/video_connection.h"

// One record entry for a producer output and a consumer input of one framework. An entry matches
// an object only when both the object's pointer and its handle agree.
struct mf_join_t
{
    mf_join_t* next;
    mf_global_context* framework;
    mf_object_t* producer;
    mf_object_t* consumer;
    mf_object_handle_t producer_handle;
    mf_object_handle_t consumer_handle;
    uint16_t producer_index;
    uint16_t consumer_index;
    uint32_t pending;  // operations registered and not yet over
    uint32_t state;    // joined end kinds and the notify entry (bits below)
};

namespace {

// Bits of mf_join_t::state: one per joined end kind, plus kNotify when the consumer is on the
// producer's notify list; kEnds masks only the end kinds.
enum
{
    kAudio = 1,
    kVideo = 2,
    kRtp = 4,
    kNotify = 8,
    kEnds = kAudio | kVideo | kRtp
};

// The lock guards the entries list; begin and submit_destroy take it before any object's own lock.
struct join_table
{
    zq_lock_t lock;
    mf_join_t* entries;
};

join_table& table()
{
    static join_table* t = [] {
        join_table* n = new join_table;
        zq_lock_init(&n->lock, "mf joins");
        n->entries = nullptr;
        return n;
    }();
    return *t;
}

// True when the object is in use, its create was submitted, its destroy was not, and it still
// carries handle; read under the object's own lock.
bool live(mf_object_t* o, mf_object_handle_t handle)
{
    zq_lock(&o->lock);
    const bool yes = o->status_in_use && o->status_create_submitted && !o->status_destroy_submitted &&
                     o->handle == handle;
    zq_unlock(&o->lock);
    return yes;
}

// Compares framework, objects and handles but not the indices, so it matches every entry between
// the same two objects.
bool same_pair(const mf_join_t* j, const mf_synchronize_t* s)
{
    return j->framework == s->framework && j->producer == s->producer && j->consumer == s->consumer &&
           j->producer_handle == s->producer_handle && j->consumer_handle == s->consumer_handle;
}

bool involves(const mf_join_t* j, mf_global_context* ctx, const mf_object_t* o, mf_object_handle_t handle)
{
    return j->framework == ctx && ((j->producer == o && j->producer_handle == handle) ||
                                   (j->consumer == o && j->consumer_handle == handle));
}

// How the named ends stand now; called only while both objects stand still.
uint32_t ends_state(mf_global_context* ctx, const mf_synchronize_t* s)
{
    mf_object_t* p = s->producer;
    mf_object_t* c = s->consumer;
    uint32_t state = 0;
    // An end kind counts as joined only when both objects expose it and the producer's output at
    // producer_index is connected to the consumer's input at consumer_index; audio joined with the
    // consumer notified gives kAudio | kNotify, which is 9.
    if (p->call_table.get_audio_output != nullptr && c->call_table.get_audio_input != nullptr) {
        audio_output_t* out = p->call_table.get_audio_output(ctx, p, s->producer_index);
        audio_input_t* in = c->call_table.get_audio_input(ctx, c, s->consumer_index);
        if (out != nullptr && in != nullptr && out->connected_to == in)
            state |= kAudio;
    }
    if (p->call_table.get_video_output != nullptr && c->call_table.get_video_input != nullptr) {
        video_output_t* out = p->call_table.get_video_output(ctx, p, s->producer_index);
        video_input_t* in = c->call_table.get_video_input(ctx, c, s->consumer_index);
        if (out != nullptr && in != nullptr && out->connected_to == in)
            state |= kVideo;
    }
    if (p->call_table.get_rtp_output != nullptr && c->call_table.get_rtp_input != nullptr) {
        rtp_output* out = p->call_table.get_rtp_output(ctx, p, s->producer_index);
        rtp_input* in = c->call_table.get_rtp_input(ctx, c, s->consumer_index);
        if (out != nullptr && in != nullptr && out->connected_to == in)
            state |= kRtp;
    }
    // The notify check ignores the indices: any entry for the consumer on the producer's list sets
    // kNotify.
    for (mf_notify_node_t* n = p->notify; n != nullptr; n = n->next)
        if (n->object == c)
            return state | kNotify;
    return state;
}

// A counter that only grows, with a condition variable that wakes waiters on each increment.
struct change_signal
{
    std::mutex lock;
    std::condition_variable changed;
    uint64_t count = 0;
};

change_signal& changes()
{
    static change_signal* c = new change_signal;
    return *c;
}

} // namespace

uint64_t mf_join_change_count()
{
    change_signal& c = changes();
    std::lock_guard<std::mutex> hold(c.lock);
    return c.count;
}

void mf_join_changed()
{
    change_signal& c = changes();
    {
        std::lock_guard<std::mutex> hold(c.lock);
        c.count++;
    }
    c.changed.notify_all();
}

void mf_join_wait_change(uint64_t seen, uint32_t timeout_ms)
{
    change_signal& c = changes();
    std::unique_lock<std::mutex> hold(c.lock);
    // The predicate returns at once if the count moved after seen was read, so a change between
    // the failed check and this call is not missed; the call also returns on timeout, without
    // telling which happened.
    c.changed.wait_for(hold, std::chrono::milliseconds(timeout_ms), [&] { return c.count != seen; });
}

bool mf_join_begin(mf_global_context* ctx, mf_synchronize_t* s)
{
    join_table& t = table();
    zq_lock(&t.lock);
    // The liveness check and the pending increment happen under the table lock, the same lock
    // under which submit_destroy marks an object, so a destroy either makes this call fail or sees
    // the pending operation.
    if (!live(s->producer, s->producer_handle) || !live(s->consumer, s->consumer_handle)) {
        zq_unlock(&t.lock);
        return false;
    }
    mf_join_t* j = t.entries;
    // An entry must match objects, handles and both indices; a new entry starts with nothing
    // pending and no state, and goes at the head of the list.
    while (j != nullptr && !(same_pair(j, s) && j->producer_index == s->producer_index &&
                             j->consumer_index == s->consumer_index))
        j = j->next;
    if (j == nullptr) {
        j = static_cast<mf_join_t*>(mf_malloc(ctx, sizeof(mf_join_t), "mf join"));
        if (j == nullptr) {
            zq_unlock(&t.lock);
            return false;
        }
        *j = mf_join_t{t.entries, ctx, s->producer, s->consumer, s->producer_handle, s->consumer_handle,
                       s->producer_index, s->consumer_index, 0, 0};
        t.entries = j;
    }
    j->pending++;
    s->join = j;
    zq_unlock(&t.lock);
    return true;
}

void mf_join_end(mf_global_context* ctx, mf_synchronize_t* s, bool carried_out)
{
    mf_join_t* j = s->join;
    // A null join means begin failed or end already ran, since the pointer is cleared here; a
    // second call does nothing.
    if (j == nullptr)
        return;
    s->join = nullptr;
    // The ends are read before the table lock is taken; an operation that was not carried out
    // leaves the recorded state untouched.
    const uint32_t now = carried_out ? ends_state(ctx, s) : 0;
    join_table& t = table();
    zq_lock(&t.lock);
    // Example: the pair has entries for indices 0/0 holding kAudio and 1/1; a connect on 1/1 that
    // leaves the consumer notified gives 1/1 its ends plus kNotify and turns 0/0 into kAudio |
    // kNotify.
    if (carried_out) {
        j->state = now;
        // The notify entry is one per producer and consumer, whatever the indices.
        for (mf_join_t* k = t.entries; k != nullptr; k = k->next)
            if (same_pair(k, s))
                k->state = (k->state & kEnds) | (now & kNotify);
    }
    j->pending--;
    // Entries of this pair with nothing pending and no joined end or notify bit are unlinked and
    // freed with the framework that allocated them.
    for (mf_join_t** link = &t.entries; *link != nullptr;) {
        mf_join_t* k = *link;
        if (k->pending == 0 && k->state == 0 && same_pair(k, s)) {
            *link = k->next;
            mf_free(k->framework, k);
        } else {
            link = &k->next;
        }
    }
    zq_unlock(&t.lock);
    mf_join_changed();
}

mf_join_destroy_t mf_join_submit_destroy(mf_global_context* ctx, mf_object_t* o, mf_object_handle_t handle)
{
    join_table& t = table();
    zq_lock(&t.lock);
    mf_join_destroy_t result = MF_JOIN_DESTROY_SUBMITTED;
    // A pending operation on any entry of the object ends the scan with BUSY; a joined entry gives
    // CONNECTED, but the scan goes on, so a later pending entry still wins.
    for (mf_join_t* j = t.entries; j != nullptr; j = j->next) {
        if (!involves(j, ctx, o, handle))
            continue;
        if (j->pending != 0) {
            result = MF_JOIN_DESTROY_BUSY;
            break;
        }
        if (j->state != 0)
            result = MF_JOIN_DESTROY_CONNECTED;
    }
    // The object check and the mark happen with the table lock still held. GONE is checked only
    // when the record shows nothing. A non-empty notify list counts as connected, whatever
    // consumer it names.
    if (result == MF_JOIN_DESTROY_SUBMITTED) {
        zq_lock(&o->lock);
        if (!(o->status_in_use && o->status_create_submitted && !o->status_destroy_submitted && o->handle == handle))
            result = MF_JOIN_DESTROY_GONE;
        else if (__atomic_load_n(&o->notify, __ATOMIC_ACQUIRE) != nullptr)
            result = MF_JOIN_DESTROY_CONNECTED;  // a notify entry made outside this record
        else
            o->status_destroy_submitted = 1;
        zq_unlock(&o->lock);
    }
    zq_unlock(&t.lock);
    return result;
}
