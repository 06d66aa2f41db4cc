// Objects and their three message queues: posting, processing by a worker,
// create and destroy, and the objects' small reports.
#include <algorithm>
#include <cstring>

#include "common/text_utils/zq_printf.h"
#include "common/text_utils/zq_string_utils.h"
#include "common/zq_environment/zq_environment.h"
#include "common/zq_environment/zq_environment_assert.h"
#include "media/media_common/media_clock/media_clock.h"
#include "media/media_common/rtp/rtp_packet.h"
#include "media/media_common/zq_media_util/zq_media_assert.h"
#include "media/media_common/zq_media_util/zq_media_util.h"
#include "media/media_framework/engine/mf_internal.h"
#include "media/video/videosurface/videosurface.h"

namespace {

// Handler for synchronize messages. While it is null, posting them is refused and any that reach a
// queue are reported. It is stored with release and loaded with acquire.
mf_synchronize_handler_t g_synchronize_handler = nullptr;

// Largest RTP packet the RTP context's allocator takes.
constexpr uint32_t kMaxRtpBytes = 0x30000u - uint32_t(sizeof(rtp_packet)) - RTP_PACKET_PREFIX_ROOM - RTP_PACKET_SPARE_BYTES;

int queue_for(uint32_t type, bool data)
{
    // This relies on MF_MESSAGE_RUN through MF_MESSAGE_PERIODIC_TASKS being contiguous values.
    // Those types use the internal queue; data goes to the data queue and all other types to the
    // command queue.
    if (type >= MF_MESSAGE_RUN && type <= MF_MESSAGE_PERIODIC_TASKS)
        return MF_QUEUE_INTERNAL;
    return data ? MF_QUEUE_DATA : MF_QUEUE_COMMAND;
}

// Only the three internal kinds have skip counters. Any other type gets null, so on a full queue
// try_post returns false and the poster keeps the message.
uint32_t* skip_counter(mf_object_t* o, uint32_t type)
{
    switch (type) {
    case MF_MESSAGE_RUN:
        return &o->skipped_runs;
    case MF_MESSAGE_PERIODIC_RUN:
        return &o->skipped_periodic_runs;
    case MF_MESSAGE_PERIODIC_TASKS:
        return &o->skipped_periodic_tasks;
    default:
        return nullptr;
    }
}

// Offers a message to its queue once: true when the queue took it (or it was
// released), false when the queue is full and the caller keeps the message.
bool try_post(mf_global_context* ctx, mf_object_t* o, mf_message_t* m, bool data, bool force)
{
    mf_message_queue_t* q = &o->queues[queue_for(m->type, data)];
    // The limit is looked up by the queue's position within o->queues.
    const uint16_t limit = o->queue_limit[q - o->queues];
    zq_lock(&q->lock);
    const mf_object_handle_t object_handle = __atomic_load_n(&o->handle, __ATOMIC_ACQUIRE);
    // A message matches only when it carries the object's current handle and the queue's handle,
    // and that handle is nonzero. A cleared slot has handle 0, so nothing matches it. CREATE is
    // queued without a match.
    const bool match = m->handle == object_handle && m->handle == q->handle && m->handle != 0;
    if (match || m->type == MF_MESSAGE_CREATE) {
        // A forced post appends whatever the queue length is.
        if (q->messages.getLength() < limit || force) {
            m->message_link.addToEnd(&q->messages);
            zq_unlock(&q->lock);
            return true;
        }
        uint32_t* counter = skip_counter(o, m->type);
        zq_unlock(&q->lock);
        // When the queue is full, a matching internal message is freed and counted in the skip
        // counters that mf_object_get_message_skip_report reads back.
        if (counter != nullptr && match) {
            __atomic_fetch_add(counter, 1u, __ATOMIC_RELAXED);
            mf_message_free(m);
            return true;
        }
        return false;
    }
    // A message with the wrong handle is freed and reported as taken, so the poster stops
    // retrying. Only control, synchronize and destroy mismatches are logged.
    const mf_object_handle_t queue_handle = q->handle;
    zq_unlock(&q->lock);
    if (m->type == MF_MESSAGE_CONTROL || m->type == MF_MESSAGE_SYNCHRONIZE || m->type == MF_MESSAGE_DESTROY)
        mf_errorf(ctx, object_handle, "mf_object_try_post_message: post type %d for wrong handle obj %L64x omq %L64x msg %L64x",
                  int(m->type), object_handle, queue_handle, m->handle);
    mf_message_free(m);
    return true;
}

void wait_a_moment(mf_global_context* ctx)
{
    // The asynchronous clock may not move while we wait; real time always does.
    if (media_clock_asynchronous_mode(ctx->clock))
        zq_sleep(1);
    else
        mf_sleep(ctx, 1);
}

// An object is live from the end of its create until destroy is submitted.
bool live(const mf_object_t* o)
{
    return o->status_in_use && o->status_created && !o->status_destroy_submitted;
}

bool live_locked(mf_object_t* o)
{
    zq_lock(&o->lock);
    const bool yes = live(o);
    zq_unlock(&o->lock);
    return yes;
}

void setbit(uint64_t* filter, int index, bool on)
{
    // The filter is an array of 64-bit words; index 70, for example, is word 1, bit 6. The update
    // is atomic so that concurrent changes to other bits in the same word are kept.
    const uint64_t bit = uint64_t(1) << (index % 64);
    if (on)
        __atomic_fetch_or(&filter[index / 64], bit, __ATOMIC_ACQ_REL);
    else
        __atomic_fetch_and(&filter[index / 64], ~bit, __ATOMIC_ACQ_REL);
}

void handle_create(mf_global_context* ctx, mf_object_t* o, const char* type_name)
{
    zq_lock(&o->lock);
    ZQ_FATAL_ASSERT(o->status_create_submitted && !o->status_created);
    zq_unlock(&o->lock);
    o->framework = ctx;
    // Run time, periodic times and notify time all start at now, so the first periodic check is
    // due at once (interval 0).
    const uint64_t t90 = mf_90khz_clock(ctx);
    o->last_run_time = t90;
    zq_lock(&o->lock);
    o->periodic_run_time = t90;
    o->periodic_tasks_time = t90;
    o->periodic_run_interval = 0;
    o->periodic_tasks_interval = 0;
    zq_unlock(&o->lock);
    __atomic_store_n(&o->last_notified_run, t90, __ATOMIC_RELAXED);
    __atomic_store_n(&o->busy_time, uint64_t(0), __ATOMIC_RELAXED);
    o->profile_start = mf_hr_now(ctx);
    o->passes_run = 0;
    __atomic_store_n(&o->schedule_count, 0u, __ATOMIC_RELAXED);
    __atomic_store_n(&o->activity, static_cast<const char*>("created"), __ATOMIC_RELAXED);
    o->notify_min_interval = 0;
    o->notify = nullptr;
    o->state = nullptr;
    const uint64_t frequency = mf_high_resolution_real_time_clock_frequency(ctx);
    // The time budget is 1/25 second of high-resolution ticks, or 1/100 for media_flags bit 2. At
    // 1,000,000 Hz that is 40000 or 10000 ticks.
    o->time_budget = frequency / 25;
    const mf_object_call_table_t* table = mf_find_object_type(type_name);
    zq_lock(&o->lock);
    if (table != nullptr) {
        o->call_table = *table;
        o->notify_min_interval = table->notify_min_interval;
        o->priority = table->priority;
        o->media_flags = uint8_t(table->media_type & 0xff);
    }
    zq_unlock(&o->lock);
    // The periodic-run filter bit is set only when the type has a periodic_run. An unknown type is
    // reported but still ends up marked created.
    if (table != nullptr)
        setbit(get_object_periodic_run_filter(ctx, o->list), o->index, table->periodic_run != nullptr);
    else
        mf_errorf(ctx, o->handle, "Unrecognised object type %s.", type_name);
    if (o->media_flags & 2)
        o->time_budget = frequency / 100;
    // The type's create runs before status_created is set, so live() is false during it and the
    // run and data paths skip the object.
    if (o->call_table.create != nullptr)
        o->call_table.create(ctx, o);
    zq_lock(&o->lock);
    ZQ_FATAL_ASSERT(!o->status_created);
    o->status_created = 1;
    zq_unlock(&o->lock);
}

void handle_destroy(mf_global_context* ctx, mf_object_t* o)
{
    zq_lock(&o->lock);
    ZQ_FATAL_ASSERT(o->status_created);
    ZQ_FATAL_ASSERT(o->status_in_use);
    ZQ_FATAL_ASSERT(o->status_destroy_submitted);
    ZQ_FATAL_ASSERT(!o->status_synchronizing);
    ZQ_FATAL_ASSERT(o->notify==0);
    setbit(get_object_periodic_run_filter(ctx, o->list), o->index, false);
    // destroy is saved before the table's pointers are cleared under the lock. Other threads then
    // see no callbacks for this object.
    void (*destroy)(mf_global_context*, mf_object_t*) = o->call_table.destroy;
    o->call_table.run = nullptr;
    o->call_table.process_message = nullptr;
    o->call_table.process_data = nullptr;
    o->call_table.create = nullptr;
    o->call_table.destroy = nullptr;
    zq_unlock(&o->lock);
    for (mf_message_queue_t& q : o->queues) {
        zq_lock(&q.lock);
        // Clearing frees the remaining messages with their attachments and zeroes each queue's
        // handle, so try_post frees any later post.
        mf_message_queue_clear(ctx, &q);
        zq_unlock(&q.lock);
    }
    o->tag[0] = '\0';
    zq_lock(&o->lock);
    o->priority = 0;
    zq_unlock(&o->lock);
    o->throttle_priority = 0;
    __atomic_store_n(&o->activity, static_cast<const char*>("destroyed"), __ATOMIC_RELAXED);
    // The type's destroy runs outside the object lock, after the queues are emptied.
    if (destroy != nullptr)
        destroy(ctx, o);
    o->state = nullptr;
    zq_lock(&o->lock);
    o->status_destroyed = 1;
    zq_unlock(&o->lock);
}

void periodic(mf_global_context* ctx, mf_object_t* o, bool tasks)
{
    if (!live_locked(o))
        return;
    auto fn = tasks ? o->call_table.periodic_tasks : o->call_table.periodic_run;
    if (fn == nullptr)
        return;
    // The housekeeping pass reads these under the object's lock.
    uint64_t& time = tasks ? o->periodic_tasks_time : o->periodic_run_time;
    uint64_t& interval = tasks ? o->periodic_tasks_interval : o->periodic_run_interval;
    zq_lock(&o->lock);
    const uint64_t nominal = time + interval;
    // An object is due once interval ticks have passed since the nominal time. time advances to
    // nominal, not to now, so the schedule does not drift. With time 9000, interval 900 and clock
    // 9950, the object is due, time becomes 9900, and fn gets 9900.
    const bool due = mf_90khz_clock(ctx) - time >= interval;
    if (due)
        time = nominal;
    zq_unlock(&o->lock);
    if (!due)
        return;
    // The callback returns the next interval, which is stored for the following check.
    const uint64_t next = fn(ctx, o, nominal);
    zq_lock(&o->lock);
    interval = next;
    zq_unlock(&o->lock);
    if (tasks) {
        // For tasks, the list's pass is brought forward to the next due time.
        mf_lower_periodic_tasks_due(ctx, &ctx->object_lists[o->list], nominal + next);
        return;
    }
    // 179999 ticks is just under two seconds at 90 kHz.
    zq_media_assertf(next <= 179999, "long object periodic run interval : tag=%s dt=%L64u\n", o->tag, next);
    if (o->call_table.notify_on_run)
        mf_object_notify(ctx, o);
}

void run(mf_global_context* ctx, mf_object_t* o, mf_worker_state_t* w)
{
    if (!live_locked(o) || o->call_table.run == nullptr)
        return;
    if (o->trace_scheduling)
        mf_detailed_tracef(ctx, o->handle, "Object %s:%s run at %d thread %d", o->call_table.name, o->tag,
                           int(mf_90khz_clock(ctx)), w != nullptr ? w->index : -1);
    o->last_run_time = mf_90khz_clock(ctx);
    const uint64_t start = mf_hr_now(ctx);
    o->call_table.run(ctx, o);
    const uint64_t d = mf_hr_now(ctx) - start;
    // run_time jumps straight up to any longer run and otherwise decays by about 1/512 of the gap,
    // rounded up. For example, run_time 10000 with d 0 loses (10000+512)>>9 = 20 and becomes 9980.
    if (d > o->run_time)
        o->run_time = d;
    else
        o->run_time = o->run_time - ((o->run_time - d + 512) >> 9);
    // long_run is read by mf_timeout's report.
    __atomic_store_n(&o->long_run, uint8_t(o->run_time > o->long_run_threshold ? 1 : 0), __ATOMIC_RELAXED);
    if (o->call_table.notify_on_run)
        mf_object_notify(ctx, o);
}

} // namespace

bool mf_object_post_message(mf_global_context* ctx, mf_object_t* o, mf_object_handle_t handle, uint32_t type,
                            const char* text, uint32_t text_length, void* first, void* attachment,
                            bool respect_limit)
{
    ZQ_FATAL_ASSERT(o!=0);
    zq_lock(&o->lock);
    // Posting is refused once destroy is submitted, except for the DESTROY message itself, which
    // mf_object_submit_destroy posts after setting that flag.
    const bool allowed = o->status_in_use && (type == MF_MESSAGE_DESTROY || !o->status_destroy_submitted);
    zq_unlock(&o->lock);
    if (!allowed)
        return false;
    if (type == MF_MESSAGE_SYNCHRONIZE && __atomic_load_n(&g_synchronize_handler, __ATOMIC_ACQUIRE) == nullptr) {
        mf_errorf(ctx, handle, "mf_object_post_message: synchronize messages are not supported");
        return false;
    }
    if (text_length > mf_message_max_text_length()) {
        mf_count_oversize_refusal();
        mf_errorf(ctx, handle, "mf_object_post_message: text of %u bytes refused (limit %u)", text_length,
                  mf_message_max_text_length());
        return false;
    }
    mf_message_t* m = mf_allocate_message(ctx, text_length + 1, o->list);
    // The text is copied right after the header and null-terminated, which is why text_length + 1
    // bytes are allocated.
    m->text = reinterpret_cast<char*>(m + 1);
    if (text_length > 0)
        memcpy(m->text, text, text_length);
    m->text[text_length] = '\0';
    m->text_length = text_length;
    m->type = type;
    m->first = first;
    m->attachment = attachment;
    m->handle = handle;
    uint32_t attempts = 0;
    // The loop ends only when the queue takes the message. Every fourth retry schedules the object
    // so a worker can drain its queue. After 1002 attempts a timeout is logged and the count
    // starts again.
    while (!try_post(ctx, o, m, false, !respect_limit)) {
        attempts++;
        wait_a_moment(ctx);
        if (attempts % 4 == 0)
            mf_schedule_object(ctx, o, 0);
        if (attempts > 1001) {
            zq_printf("##### MF_TIMEOUT_ASSERT %s %s %d\n", "post message", "media/media_framework/mf_object", __LINE__);
            mf_timeout(ctx, o);
            wait_a_moment(ctx);
            mf_schedule_object(ctx, o, 0);
            attempts = 0;
        }
    }
    return true;
}

// Periodic tasks next due (90 kHz time) before the list's regular pass bring
// the pass forward to that time, turned into native ticks from now; the pass
// is never made later. A time already past waits one periodic-run check
// interval, so that an object asking for 0 every time cannot keep a worker busy.
void mf_lower_periodic_tasks_due(mf_global_context* ctx, mf_object_list_t* list, uint64_t due90)
{
    const uint64_t t90 = mf_90khz_clock(ctx);
    // A due time already past counts as 0 ahead. For example, 4500 ticks at 90 kHz with a native
    // frequency of 1,000,000 gives 50000 native ticks, unless periodic_run_check_interval is
    // larger.
    const uint64_t ahead90 = int64_t(due90 - t90) > 0 ? due90 - t90 : 0;
    const uint64_t ahead = std::max(ahead90 * mf_native_clock_frequency(ctx) / 90000, list->periodic_run_check_interval);
    const uint64_t due = mf_native_clock_value(ctx) + ahead;
    uint64_t current = __atomic_load_n(&list->periodic_tasks_due, __ATOMIC_ACQUIRE);
    // The compare-exchange loop only ever moves periodic_tasks_due earlier. A failed exchange
    // reloads current, and the loop stops once current is no later than due.
    while (int64_t(due - current) < 0 &&
           !__atomic_compare_exchange_n(&list->periodic_tasks_due, &current, due, false, __ATOMIC_ACQ_REL,
                                        __ATOMIC_ACQUIRE)) {
    }
}

static void post_internal(mf_global_context* ctx, mf_object_t* o, uint32_t type, bool respect_limit)
{
    zq_lock(&o->lock);
    const bool allowed = o->status_in_use && !o->status_destroy_submitted;
    const mf_object_handle_t handle = o->handle;
    zq_unlock(&o->lock);
    // Handle 0 means the slot has no object, so nothing is posted.
    if (!allowed || handle == 0)
        return;
    mf_message_t* m = mf_allocate_message(ctx, 1, o->list);
    m->text = nullptr;
    m->type = type;
    m->handle = handle;
    // On a full queue an internal message is dropped and counted as a skip.
    if (!try_post(ctx, o, m, false, !respect_limit))
        mf_message_free(m);
}

void mf_object_post_run(mf_global_context* ctx, mf_object_t* o, bool respect_limit)
{
    post_internal(ctx, o, MF_MESSAGE_RUN, respect_limit);
}

void mf_object_post_periodic_run(mf_global_context* ctx, mf_object_t* o)
{
    post_internal(ctx, o, MF_MESSAGE_PERIODIC_RUN, true);
}

void mf_object_post_periodic_tasks(mf_global_context* ctx, mf_object_t* o)
{
    post_internal(ctx, o, MF_MESSAGE_PERIODIC_TASKS, true);
}

void mf_object_post_data(mf_global_context* ctx, mf_object_t* o, mf_object_handle_t handle, const uint8_t* bytes,
                         uint32_t length, bool rtp)
{
    void* attachment = nullptr;
    if (rtp) {
        // The RTP length is checked before the copy, because the RTP allocator takes nothing
        // larger than kMaxRtpBytes.
        if (length > kMaxRtpBytes) {
            mf_count_oversize_refusal();
            mf_errorf(ctx, handle, "mf_data: RTP packet of %u bytes refused (limit %u)", length, kMaxRtpBytes);
            return;
        }
        attachment = rtp_packet_create_copy(ctx->rtp, bytes, int32_t(length), "MF RTP packet", false);
    } else {
        attachment = mf_data_block_create(ctx, bytes, length, "media data");
        if (attachment == nullptr) {
            mf_errorf(ctx, handle, "mf_data: data of %u bytes refused (limit %u)", length,
                      MF_DATA_BLOCK_ALLOC_MAX - uint32_t(sizeof(mf_data_block_t)));
            return;
        }
    }
    mf_message_t* m = mf_allocate_message(ctx, 0, o->list);
    m->type = rtp ? MF_MESSAGE_RTP : MF_MESSAGE_DATA;
    m->attachment = attachment;
    m->handle = handle;
    // Data never forces its way in: on a full data queue, freeing the message also releases the
    // copied payload, so the data is dropped.
    if (!try_post(ctx, o, m, true, false))
        mf_message_free(m);
}

void mf_object_post_data(mf_handle_t framework, mf_object_handle_t handle, const uint8_t* bytes, uint32_t length)
{
    mf_global_context* ctx = mf_get_global_context(framework);
    mf_object_t* o = mf_find_object(ctx, handle);
    if (o == nullptr)
        return;
    mf_object_post_data(ctx, o, handle, bytes, length, false);
    // The public entry also queues a run and schedules the object so the data gets processed.
    mf_object_post_run(ctx, o, false);
    mf_schedule_object(ctx, o, 0);
}

void mf_object_post_surface(mf_handle_t framework, mf_object_handle_t handle, videosurface* surface)
{
    mf_global_context* ctx = mf_get_global_context(framework);
    mf_object_t* o = mf_find_object(ctx, handle);
    if (o == nullptr || surface == nullptr)
        return;
    mf_message_t* m = mf_allocate_message(ctx, 0, o->list);
    m->type = MF_MESSAGE_SURFACE;
    // The message owns an extra surface reference that is released whether the surface is
    // processed or freed unprocessed. The caller keeps its own reference.
    m->attachment = videosurface_reference(surface);
    m->handle = handle;
    if (!try_post(ctx, o, m, true, false))
        mf_message_free(m);
    mf_object_post_run(ctx, o, false);
    mf_schedule_object(ctx, o, 0);
}

namespace {

mf_message_t* take_message(mf_message_queue_t* q)
{
    zq_lock(&q->lock);
    mf_message_t* m = q->messages.removeStart();
    zq_unlock(&q->lock);
    return m;
}

} // namespace

bool mf_object_process_messages(mf_global_context* ctx, mf_object_t* o, uint32_t* counter, int queue, void* profile)
{
    mf_message_queue_t* q = &o->queues[queue];
    mf_message_t* m = take_message(q);
    // Most passes find two of the three queues empty: no clock reads for them.
    if (m == nullptr)
        return true;
    // The loop runs until the queue is empty, a message must wait, or the time budget is spent. It
    // returns true only when the queue ran empty.
    const uint64_t start = mf_hr_now(ctx);
    bool want_run = false;
    bool result = true;
    // The budget check's clock reading, still current when the queue then runs dry.
    uint64_t now = 0;
    bool now_current = false;
    for (bool first = true;; first = false) {
        if (!first && (m = take_message(q)) == nullptr)
            break;
        now_current = false;
        bool waiting = false;
        // A message for another handle is logged and freed, and it still counts as processed.
        if (m->handle != o->handle) {
            mf_errorf(ctx, m->handle, "mf_object_process_message: unexpected message handle %L64x %L64x type=%d",
                      o->handle, m->handle, int(m->type));
        } else if ((o->status_synchronizing && m->type != MF_MESSAGE_SYNCHRONIZE) || m->type < 1 || m->type > 10) {
            ZQ_FATAL_ASSERT(o->status_in_use);
            zq_lock(&q->lock);
            q->failed++;
            m->message_link.addToStart(&q->messages);
            zq_unlock(&q->lock);
            result = false;
            break;
        } else {
            switch (m->type) {
            case MF_MESSAGE_CONTROL:
                if (o->call_table.process_message != nullptr) {
                    // Each attachment is detached before its callback so that mf_message_free
                    // cannot release it a second time.
                    mf_data_block_t* block = static_cast<mf_data_block_t*>(m->attachment);
                    m->attachment = nullptr;
                    o->call_table.process_message(ctx, o, m->text, m->text_length, block);
                    if (block != nullptr)
                        mf_data_block_destroy(ctx, block);
                }
                break;
            case MF_MESSAGE_SYNCHRONIZE: {
                mf_synchronize_handler_t handler = __atomic_load_n(&g_synchronize_handler, __ATOMIC_ACQUIRE);
                if (handler == nullptr)
                    mf_errorf(ctx, o->handle, "mf_object_process_message: synchronize messages are not supported");
                else
                    waiting = !handler(ctx, o, m->first);
                break;
            }
            case MF_MESSAGE_CREATE:
                handle_create(ctx, o, m->text != nullptr ? m->text : "");
                break;
            case MF_MESSAGE_DESTROY:
                handle_destroy(ctx, o);
                break;
            case MF_MESSAGE_RUN:
                // The profile pointer is passed as the worker state; run uses it only for the
                // thread index in its trace.
                run(ctx, o, static_cast<mf_worker_state_t*>(profile));
                break;
            case MF_MESSAGE_PERIODIC_RUN:
                periodic(ctx, o, false);
                break;
            case MF_MESSAGE_PERIODIC_TASKS:
                periodic(ctx, o, true);
                break;
            case MF_MESSAGE_RTP: {
                rtp_packet* packet = static_cast<rtp_packet*>(m->attachment);
                m->attachment = nullptr;
                // A true result from process_rtp or process_data asks for one run after the pass.
                if (live_locked(o) && o->call_table.process_rtp != nullptr && packet != nullptr &&
                    o->call_table.process_rtp(ctx, o, packet))
                    want_run = true;
                if (packet != nullptr)
                    rtp_packet_destroy(packet);
                break;
            }
            case MF_MESSAGE_DATA: {
                mf_data_block_t* block = static_cast<mf_data_block_t*>(m->attachment);
                m->attachment = nullptr;
                if (live_locked(o) && o->call_table.process_data != nullptr && block != nullptr &&
                    o->call_table.process_data(ctx, o, block))
                    want_run = true;
                if (block != nullptr)
                    mf_data_block_destroy(ctx, block);
                break;
            }
            case MF_MESSAGE_SURFACE: {
                videosurface* surface = static_cast<videosurface*>(m->attachment);
                m->attachment = nullptr;
                if (live_locked(o) && o->call_table.process_surface != nullptr && surface != nullptr)
                    o->call_table.process_surface(ctx, o, surface);
                if (surface != nullptr)
                    videosurface_destroy(surface);
                break;
            }
            default:
                break;
            }
        }
        if (waiting) {
            // Waiting at a synchronize record: it stays at the head and this pass ends.
            zq_lock(&q->lock);
            m->message_link.addToStart(&q->messages);
            zq_unlock(&q->lock);
            result = false;
            break;
        }
        mf_message_free(m);
        (*counter)++;
        // Counted once handled, so a sender that waits on the count sees
        // what its message did (an empty pass counts nothing).
        __atomic_fetch_add(&q->processed, 1u, __ATOMIC_RELEASE);
        now = mf_hr_now(ctx);
        now_current = true;
        // The budget is checked only after a message is handled, so each pass handles at least
        // one. With a 40000-tick budget, the pass stops after the message that crosses 40000
        // ticks.
        if (now - start > o->time_budget) {
            result = false;
            break;
        }
    }
    if (want_run) {
        mf_object_post_run(ctx, o, false);
        mf_schedule_object(ctx, o, 0);
        now_current = false;
    }
    // The last budget reading is reused when no work has happened since it was taken.
    const uint64_t spent = (now_current ? now : mf_hr_now(ctx)) - start;
    __atomic_fetch_add(&o->busy_time, spent, __ATOMIC_RELAXED);
    // The whole pass is charged to the object's busy time and to the worker's profile.
    mf_thread_media_profile_object_process_callback(profile, *o, spent);
    return result;
}

void mf_object_clear(mf_object_t* o)
{
    zq_lock(&o->lock);
    int count = 0;
    // The wait lasts until no worker is running the object; 10000 waits without that happening is
    // fatal.
    while (o->status_running) {
        zq_unlock(&o->lock);
        ZQ_FATAL_ASSERT(count++ < 10000);
        if (o->framework != nullptr)
            wait_a_moment(o->framework);
        else
            zq_sleep(1);
        zq_lock(&o->lock);
    }
    o->status_create_submitted = 0;
    // The handle is zeroed with release, so try_post's acquire load sees 0 and treats the slot as
    // empty.
    __atomic_store_n(&o->handle, uint64_t(0), __ATOMIC_RELEASE);
    o->status_created = 0;
    o->status_running = 0;
    o->status_destroy_submitted = 0;
    o->status_destroyed = 0;
    o->scheduled = 0;
    o->scheduled_deferred = 0;
    o->run_attempted_while_running = 0;
    o->status_synchronizing = 0;
    o->deferred_rerun_requested = 0;
    o->periodic_run_time = 0;
    o->periodic_tasks_time = 0;
    o->priority = 0;
    zq_unlock(&o->lock);
    o->last_run_time = 0;
    o->throttle_priority = 0;
    o->media_flags = 0;
    o->content_profile = 0;
    __atomic_store_n(&o->skipped_runs, 0u, __ATOMIC_RELAXED);
    __atomic_store_n(&o->skipped_periodic_runs, 0u, __ATOMIC_RELAXED);
    __atomic_store_n(&o->skipped_periodic_tasks, 0u, __ATOMIC_RELAXED);
    o->time_budget = 0;
    o->run_time = 0;
    __atomic_store_n(&o->long_run, uint8_t(0), __ATOMIC_RELAXED);
    o->tag[0] = '\0';
    o->notify = nullptr;
    o->state = nullptr;
}

// The caller holds the queue's lock. Each message is freed along with its attachment; the queue's
// handle is zeroed, and the number released is returned.
int mf_message_queue_clear(mf_global_context* ctx, mf_message_queue_t* q)
{
    (void)ctx;
    int released = 0;
    while (mf_message_t* m = q->messages.removeStart()) {
        mf_message_free(m);
        released++;
    }
    q->handle = 0;
    return released;
}

void mf_object_deferred_schedule_filter_setbit(mf_global_context* ctx, mf_object_t* o, bool flag)
{
    setbit(get_object_deferred_schedule_filter(ctx, o->list), o->index, flag);
}

void mf_object_check_profile(mf_global_context* ctx, mf_object_t* o)
{
    const uint64_t now = mf_hr_now(ctx);
    const uint64_t elapsed = now - o->profile_start;
    // Utilization is reported at most every 5 seconds.
    if (elapsed < 5 * mf_high_resolution_real_time_clock_frequency(ctx))
        return;
    const uint64_t busy = __atomic_load_n(&o->busy_time, __ATOMIC_RELAXED);
    // busy is subtracted rather than set to 0, so time added meanwhile is kept.
    __atomic_fetch_sub(&o->busy_time, busy, __ATOMIC_RELAXED);
    // Utilization is in hundredths of a percent. For example, a busy time of 1500000 over an
    // elapsed time of 5000000 gives 3000, printed as "30.00".
    const uint32_t u = uint32_t(busy * 10000 / elapsed);
    mf_infof(ctx, o->handle, "Profile\nUtilization %u.%02u\n", u / 100, u % 100);
    o->profile_start = now;
}

uint32_t mf_object_get_message_skip_report(mf_object_t* o, char* buffer, uint32_t size)
{
    uint32_t n = 0;
    // Each counter is read and reset in one exchange. A line is written only for a nonzero count.
    const uint32_t runs = __atomic_exchange_n(&o->skipped_runs, 0u, __ATOMIC_ACQ_REL);
    const uint32_t periodic_runs = __atomic_exchange_n(&o->skipped_periodic_runs, 0u, __ATOMIC_ACQ_REL);
    const uint32_t periodic_tasks = __atomic_exchange_n(&o->skipped_periodic_tasks, 0u, __ATOMIC_ACQ_REL);
    if (runs != 0 && n < size)
        n += zq_text_append(buffer + n, size - n, "ObjectSkippedRun %u\n", runs);
    if (periodic_runs != 0 && n < size)
        n += zq_text_append(buffer + n, size - n, "ObjectSkippedPeriodicRun %u\n", periodic_runs);
    if (periodic_tasks != 0 && n < size)
        n += zq_text_append(buffer + n, size - n, "ObjectSkippedPeriodicTasks %u\n", periodic_tasks);
    return n;
}

uint32_t mf_object_debug(mf_global_context* ctx, mf_object_t* o, char* buffer, uint32_t size)
{
    (void)ctx;
    uint32_t n = 0;
    if (n < size)
        n += zq_text_append(buffer + n, size - n, "Object Handle=%x Tag=%s Run=%d\n", uint32_t(o->handle), o->tag,
                            int(o->run_counter));
    if (n < size)
        n += zq_text_append(buffer + n, size - n, " SCount %u SSched %d SRun %d SSchedRun %d SSchedDef %d\n",
                            o->schedule_count, int(o->scheduled), int(o->status_running),
                            int(o->scheduled_while_running), int(o->scheduled_deferred));
    if (n < size)
        n += zq_text_append(buffer + n, size - n, "Object RL1 %x RL2 %x RL3 %x RL4 %x SYNCF %x\n", o->rl[0], o->rl[1],
                            o->rl[2], o->rl[3], o->rl[4]);
    // Only the command queue is described, and under its lock.
    mf_message_queue_t* q = &o->queues[MF_QUEUE_COMMAND];
    zq_lock(&q->lock);
    const mf_message_t* head = q->messages.getStart();
    const mf_message_t* tail = q->messages.getEnd();
    if (n < size)
        n += zq_text_append(buffer + n, size - n, "OMQ QLen=0x%x process=%d fail=%d h,t_type=%d, %d\n",
                            q->messages.getLength(), int(__atomic_load_n(&q->processed, __ATOMIC_ACQUIRE)), int(q->failed),
                            head != nullptr ? int(head->type) : 65535, tail != nullptr ? int(tail->type) : 65535);
    zq_unlock(&q->lock);
    return n;
}

void mf_object_error_dump(mf_object_t* o)
{
    if (o == nullptr)
        return;
    const uint64_t now = o->framework != nullptr ? mf_90khz_clock(o->framework) : 0;
    zq_printf("Obj type %s handle %d synchronizing %d tdelta %d\n",
              o->call_table.name != nullptr ? o->call_table.name : "", int(uint32_t(o->handle)),
              int(o->status_synchronizing), int(now - o->last_run_time));
}

void mf_set_synchronize_handler(mf_synchronize_handler_t handler)
{
    __atomic_store_n(&g_synchronize_handler, handler, __ATOMIC_RELEASE);
}

void mf_object_notify(mf_global_context* ctx, mf_object_t* o)
{
    const uint64_t now = mf_90khz_clock(ctx);
    for (mf_notify_node_t* node = o->notify; node != nullptr; node = node->next) {
        mf_object_t* c = node->object;
        const uint64_t last = __atomic_load_n(&c->last_notified_run, __ATOMIC_RELAXED);
        // Each listener is rate-limited by its own notify_min_interval in 90 kHz ticks, and it is
        // posted a run that respects its queue limit.
        if (now - last < c->notify_min_interval)
            continue;
        __atomic_store_n(&c->last_notified_run, now, __ATOMIC_RELAXED);
        mf_object_post_run(ctx, c, true);
        mf_schedule_object(ctx, c, 0);
    }
}

bool mf_object_submit_create(mf_global_context* ctx, mf_object_handle_t handle, const char* type_name,
                             const char* tag)
{
    // Handle 0 marks an empty slot, so it can never name an object.
    if (handle == 0) {
        mf_errorf(ctx, 0, "create: object handle 0 refused");
        return false;
    }
    if (mf_find_object(ctx, handle) != nullptr) {
        mf_errorf(ctx, handle, "create: object handle %L64x already in use", handle);
        return false;
    }
    const uint32_t name_length = type_name != nullptr ? uint32_t(strlen(type_name)) : 0;
    if (name_length > mf_message_max_text_length()) {
        mf_count_oversize_refusal();
        mf_errorf(ctx, handle, "create: type name of %u bytes refused", name_length);
        return false;
    }
    mf_object_t* o = mf_object_slot_allocate(ctx, handle);
    if (o == nullptr) {
        mf_errorf(ctx, handle, "create: no free object slot for %L64x", handle);
        return false;
    }
    // The slot is cleared before the handle is stored, so no stale state shows under the new
    // handle.
    mf_object_clear(o);
    // Queue handles are set before the object's handle, so any post that sees the new object
    // handle also matches its queues.
    for (mf_message_queue_t& q : o->queues) {
        zq_lock(&q.lock);
        q.handle = handle;
        zq_unlock(&q.lock);
    }
    o->throttle_priority = 0;
    o->min_throttle_level = 0;
    o->max_throttle_level = 6;
    o->content_profile = 0;
    o->synchronize_debug = ctx->extra_debug ? 1 : 0;
    zq_string_copy(o->tag, sizeof(o->tag), tag != nullptr ? tag : "");
    zq_lock(&o->lock);
    __atomic_store_n(&o->handle, handle, __ATOMIC_RELEASE);
    zq_unlock(&o->lock);
    // Queued before the object counts as submitted, so nothing posted to it
    // once it does can be processed ahead of its create.
    mf_object_post_message(ctx, o, handle, MF_MESSAGE_CREATE, type_name != nullptr ? type_name : "", name_length,
                           nullptr, nullptr, true);
    zq_lock(&o->lock);
    o->status_create_submitted = 1;
    zq_unlock(&o->lock);
    mf_schedule_object(ctx, o, 0);
    return true;
}

bool mf_object_submit_destroy(mf_global_context* ctx, mf_object_handle_t handle)
{
    mf_object_t* o = mf_find_object(ctx, handle);
    if (o == nullptr) {
        mf_errorf(ctx, handle, "destroy: unknown object handle %L64x", handle);
        return false;
    }
    zq_lock(&o->lock);
    // Only a submitted, not-yet-destroying object with this handle gets the flag. The flag is set
    // under the lock, so a second destroy is refused.
    const bool ok = o->status_create_submitted && !o->status_destroy_submitted && o->handle == handle;
    if (ok)
        o->status_destroy_submitted = 1;
    zq_unlock(&o->lock);
    if (!ok) {
        mf_errorf(ctx, handle, "destroy: object %L64x is already being destroyed", handle);
        return false;
    }
    // DESTROY is forced past the queue limit.
    mf_object_post_message(ctx, o, handle, MF_MESSAGE_DESTROY, nullptr, 0, nullptr, nullptr, false);
    mf_schedule_object(ctx, o, 0);
    return true;
}

bool mf_object_submit_control(mf_global_context* ctx, mf_object_handle_t handle, const char* text,
                              uint32_t length, const uint8_t* payload, uint32_t payload_length)
{
    mf_object_t* o = mf_find_object(ctx, handle);
    if (o == nullptr) {
        mf_errorf(ctx, handle, "control: unknown object handle %L64x", handle);
        return false;
    }
    if (length > mf_message_max_text_length()) {
        mf_count_oversize_refusal();
        mf_errorf(ctx, handle, "mf_object_post_message: text of %u bytes refused (limit %u)", length,
                  mf_message_max_text_length());
        return false;
    }
    mf_data_block_t* block = nullptr;
    // The payload is copied into a data block that the message owns until process_message has run.
    if (payload != nullptr && payload_length > 0) {
        block = mf_data_block_create(ctx, payload, payload_length, "control payload");
        if (block == nullptr) {
            mf_errorf(ctx, handle, "control: payload of %u bytes refused (limit %u)", payload_length,
                      MF_DATA_BLOCK_ALLOC_MAX - uint32_t(sizeof(mf_data_block_t)));
            return false;
        }
    }
    const bool posted =
        mf_object_post_message(ctx, o, handle, MF_MESSAGE_CONTROL, text, length, nullptr, block, true);
    if (!posted) {
        // If posting is refused, the block never reached a message, so it is released here.
        if (block != nullptr)
            mf_data_block_destroy(ctx, block);
        return false;
    }
    mf_schedule_object(ctx, o, 0);
    return true;
}
