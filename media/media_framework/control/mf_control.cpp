// The control-message entry and the execution of global messages. Every
// refusal is an error status: client input never stops the process.
#include <chrono>
#include <cstdarg>
#include <cstdlib>
#include <new>
#include <cstring>
#include <memory>

#include "common/text_utils/zq_printf.h"
#include "common/zq_environment/zq_environment.h"
#include "common/zq_media_log/zq_media_log.h"
#include "media/fonts/zq_font.h"
#include "media/media_common/media_environment/media_block_allocator.h"
#include "media/media_common/media_environment/media_environment.h"
#include "media/media_common/media_clock/media_clock.h"
#include "media/media_common/rtp/rtp_file.h"
#include "media/media_common/zq_media_util/zq_media_debug.h"
#include "media/media_common/zq_media_util/zq_media_debug_file.h"
#include "media/media_framework/control/mf_control.h"
#include "media/media_framework/control/mf_debug.h"
#include "media/media_framework/control/mf_joins.h"
#include "media/media_framework/control/mf_pipe_manager.h"
#include "media/media_framework/engine/mf_blob.h"
#include "media/media_framework/engine/mf_internal.h"
#include "media/mf_remote/mf_remote_control.h"
#include "media/mf_remote/mf_tx_packet_pacing.h"
#include "media/video/jpeg/jpeg_coding.h"
#include "media/video/videosurface/videosurface.h"

namespace {

// Font paths must have 1 to 255 characters; a strlen of 256 or more is refused.
constexpr uint32_t kFontPathLimit = 256;
// Slot allocation never gives up; every 2001st failed attempt logs a timeout line, and the loop
// keeps sleeping and retrying.
constexpr uint32_t kCreateReportEvery = 2001;
constexpr uint32_t kDestroyWaitMs = 10000;  // as long as the two-object queue mark
// Debug console output is formatted into 8192 bytes and sent as at most 100 trace statuses, one
// per line.
constexpr int kDebugOutputSize = 8192;
constexpr int kDebugMaxLines = 100;
// The video packet pacing message clears these two bits together and sets them together; other
// bypass bits are kept.
constexpr uint32_t kPacingBypassBits = 0x100u | 0x40000u;
constexpr int kFrameworkLog = 3;

// The handle's bits under the mask must equal the configured bits: with mask 0xF000 and bits
// 0x7000, handle 0x7101 passes and 0x8101 is refused.
bool handle_passes(mf_global_context* ctx, mf_object_handle_t handle)
{
    return (handle & ctx->object_handle_check_mask) == ctx->object_handle_check_bits;
}

// Read under the object's lock. A slot counts as live only between its create being queued and its
// destroy being queued, and only for the handle it holds now, so a slot reused under another
// handle does not match.
bool object_live(mf_object_t* o, mf_object_handle_t handle)
{
    zq_lock(&o->lock);
    const bool yes = o->status_in_use && o->status_create_submitted && !o->status_destroy_submitted &&
                     o->handle == handle;
    zq_unlock(&o->lock);
    return yes;
}

// The pending count is raised before the semaphore is posted, so a scheduler that wakes sees the
// request; wakeups_posted is only a relaxed count.
void wake_scheduler(mf_scheduler_state_t* s)
{
    __atomic_fetch_add(&s->pending_wakeups, 1, __ATOMIC_ACQ_REL);
    __atomic_fetch_add(&s->wakeups_posted, 1u, __ATOMIC_RELAXED);
    zq_native_semaphore_post(s->semaphore);
}

// Refusals come in this order: no type, handle 0, a failed handle check, a live object under the
// handle, a type name too long for a message. Each sends an error and creates nothing.
void global_create(mf_global_context* ctx, const mf_global_create_t& m)
{
    if (m.type_name == nullptr || m.type_name[0] == '\0') {
        mf_errorf(ctx, m.handle, "mf create without a type refused");
        return;
    }
    if (m.handle == 0) {
        mf_errorf(ctx, 0, "mf create of handle 0 refused");
        return;
    }
    if (!handle_passes(ctx, m.handle)) {
        mf_errorf(ctx, m.handle, "mf create handle check failed %L64u %L64u %L64u", m.handle,
                  ctx->object_handle_check_mask, ctx->object_handle_check_bits);
        return;
    }
    // A second create of a live handle would orphan the first object.
    if (mf_find_object(ctx, m.handle) != nullptr) {
        mf_errorf(ctx, m.handle, "mf create of live handle %L64u refused", m.handle);
        return;
    }
    const uint32_t name_length = uint32_t(strlen(m.type_name));
    // The terminator is posted with the name, so "audio_token_reader" (18 bytes) needs 19 bytes of
    // message text.
    if (name_length + 1 > mf_message_max_text_length()) {
        mf_errorf(ctx, m.handle, "mf create type name of %u bytes refused", name_length);
        return;
    }
    mf_object_t* o = nullptr;
    // Blocks until a slot is free, sleeping between tries; there is no give-up path.
    for (uint32_t attempts = 1; (o = mf_object_slot_allocate(ctx, m.handle)) == nullptr; ++attempts) {
        mf_sleep(ctx, 1);
        if (attempts % kCreateReportEvery == 0) {
            zq_printf("##### MF_TIMEOUT_ASSERT %s %s %d\n", "global create", __FILE__, __LINE__);
            zq_media_logf(kFrameworkLog, 4, "mf_timeout no object");
        }
    }
    // The reused slot is cleared, and each of its queues is stamped with the new handle under that
    // queue's lock.
    mf_object_clear(o);
    for (mf_message_queue_t& q : o->queues) {
        zq_lock(&q.lock);
        q.handle = m.handle;
        zq_unlock(&q.lock);
    }
    // Absent fields default to priority 0 and throttle levels 0 to 6.
    o->throttle_priority = int8_t(m.priority_present ? m.priority : 0);
    o->min_throttle_level = int8_t(m.min_throttle_level_present ? m.min_throttle_level : 0);
    o->max_throttle_level = int8_t(m.max_throttle_level_present ? m.max_throttle_level : 6);
    // Only profile_type 1 selects content profile 1; any other value gives 0.
    o->content_profile = m.profile_type == 1 ? 1 : 0;
    o->synchronize_debug = ctx->extra_debug ? 1 : 0;
    // Without an object name the tag joins type and handle, e.g. audio_token_reader and 0x7102
    // give audio_token_reader_7102.
    if (m.object_name != nullptr)
        zq_sprintf(o->tag, sizeof(o->tag), "%s", m.object_name);
    else
        zq_sprintf(o->tag, sizeof(o->tag), "%s_%L64x", m.type_name, m.handle);
    zq_lock(&o->lock);
    // Set under the lock before anything is posted, so object_live's handle comparison holds once
    // the create is marked submitted.
    __atomic_store_n(&o->handle, m.handle, __ATOMIC_RELEASE);
    zq_unlock(&o->lock);
    // The create message goes first and only then may a connect see the
    // object live: a synchronize record queued ahead of it would meet no state.
    mf_object_post_message(ctx, o, m.handle, MF_MESSAGE_CREATE, m.type_name, name_length + 1, nullptr, nullptr,
                           true);
    // Marked only after the create message is queued. object_live needs this flag, so a connect
    // that comes before this point is refused as unknown.
    zq_lock(&o->lock);
    o->status_create_submitted = 1;
    zq_unlock(&o->lock);
    // Scheduling lets a worker run the queued create.
    mf_schedule_object(ctx, o, 0);
}

void global_destroy(mf_global_context* ctx, mf_object_handle_t handle)
{
    if (!handle_passes(ctx, handle)) {
        mf_errorf(ctx, handle, "mf destroy handle check failed %L64u %L64u %L64u", handle,
                  ctx->object_handle_check_mask, ctx->object_handle_check_bits);
        return;
    }
    // Handle 0 is never looked up and is reported as a null object.
    mf_object_t* o = handle != 0 ? mf_find_object(ctx, handle) : nullptr;
    if (o == nullptr) {
        mf_errorf(ctx, handle, "mf destroy null object %L64u", handle);
        return;
    }
    // An object that still feeds or is fed would meet its type's check on
    // connected ends (and its producers' notify lists would outlive it). A
    // connect or disconnect on its way decides which: wait for it, as the
    // controller sent it first ("disconnect" then "destroy" is the usual order).
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kDestroyWaitMs);
    // The change count is read before each attempt, so a connect or disconnect that ends between
    // the attempt and the wait is not slept through.
    uint64_t seen = mf_join_change_count();
    mf_join_destroy_t state = mf_join_submit_destroy(ctx, o, handle);
    while (state == MF_JOIN_DESTROY_BUSY) {
        const auto now = std::chrono::steady_clock::now();
        if (now >= deadline)
            break;
        // Woken when an operation on its way ends, not by polling.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count() + 1;
        // One millisecond is added because the cast rounds down: with 0.4 ms left the wait is 1
        // ms, not 0.
        mf_join_wait_change(seen, uint32_t(left));
        seen = mf_join_change_count();
        state = mf_join_submit_destroy(ctx, o, handle);
    }
    // Only a submitted destroy goes on. A still-joined object, a join still busy at the deadline
    // and any other result each end in an error and leave the object alone.
    switch (state) {
    case MF_JOIN_DESTROY_SUBMITTED:
        break;
    case MF_JOIN_DESTROY_CONNECTED:
        mf_errorf(ctx, handle, "mf destroy of connected object %L64u refused", handle);
        return;
    case MF_JOIN_DESTROY_BUSY:
        mf_errorf(ctx, handle, "mf destroy of object %L64u refused: a connect or disconnect did not complete", handle);
        return;
    default:
        mf_errorf(ctx, handle, "mf destroy null object %L64u", handle);
        return;
    }
    // The destroy message is posted only once mf_join_submit_destroy reported it submitted, and
    // the object is then scheduled to run it.
    mf_object_post_message(ctx, o, handle, MF_MESSAGE_DESTROY, nullptr, 0, nullptr, nullptr, false);
    mf_schedule_object(ctx, o, 0);
}

// A participant that could not be reached arrives in name only: the record is
// cancelled, so the other participant does nothing and both let go.
void absent_arrival(mf_global_context* ctx, mf_synchronize_t* s, mf_object_t* other)
{
    // in_count starts at participants plus one. The arrival that drops it from 2 to 1 is the last:
    // it ends the join as failed, takes the final step to 0 and schedules the other side. For a
    // connect it starts at 3; after the producer arrives it is 2, and this call drops it to 1 and
    // finishes.
    __atomic_store_n(&s->cancelled, uint8_t(1), __ATOMIC_SEQ_CST);
    if (__atomic_fetch_add(&s->in_count, -1, __ATOMIC_SEQ_CST) == 2) {
        mf_join_end(ctx, s, false);
        __atomic_fetch_add(&s->in_count, -1, __ATOMIC_SEQ_CST);
        if (other != nullptr)
            mf_schedule_object(ctx, other, 0);
    }
    // Whoever drops participants from 1 to 0 frees the record, whether that is this call or the
    // other side.
    if (__atomic_fetch_add(&s->participants, -1, __ATOMIC_SEQ_CST) == 1)
        mf_synchronize_free(ctx, s);
}

// Handle checks apply to connect only; disconnect skips them. The two ends must differ and both be
// live before a synchronize record is taken.
void global_connect(mf_global_context* ctx, const mf_global_connect_t& m, bool connect)
{
    const char* label = connect ? "connect" : "disconnect";
    if (connect) {
        if (!handle_passes(ctx, m.producer_handle)) {
            mf_errorf(ctx, m.producer_handle, "mf connect producer handle check failed %L64u %L64u %L64u",
                      m.producer_handle, ctx->object_handle_check_mask, ctx->object_handle_check_bits);
            return;
        }
        if (!handle_passes(ctx, m.consumer_handle)) {
            mf_errorf(ctx, m.consumer_handle, "mf connect consumer handle check failed %L64u %L64u %L64u",
                      m.consumer_handle, ctx->object_handle_check_mask, ctx->object_handle_check_bits);
            return;
        }
    }
    if (m.producer_handle == m.consumer_handle) {
        mf_errorf(ctx, m.producer_handle, "mf %s unsupported producer==consumer", label);
        return;
    }
    mf_object_t* producer = m.producer_handle != 0 ? mf_find_object(ctx, m.producer_handle) : nullptr;
    mf_object_t* consumer = m.consumer_handle != 0 ? mf_find_object(ctx, m.consumer_handle) : nullptr;
    if (producer == nullptr || !object_live(producer, m.producer_handle)) {
        mf_errorf(ctx, m.producer_handle, "mf %s unknown producer %L64u", label, m.producer_handle);
        return;
    }
    if (consumer == nullptr || !object_live(consumer, m.consumer_handle)) {
        mf_errorf(ctx, m.consumer_handle, "mf %s unknown consumer %L64u", label, m.consumer_handle);
        return;
    }
    mf_synchronize_t* s = mf_synchronize_alloc(ctx);
    if (s == nullptr) {
        mf_errorf(ctx, m.producer_handle, "mf %s refused: synchronize!=0", label);
        return;
    }
    // Three counts the two arrivals plus one for the finishing step; each of the two participants
    // holds the record until it lets go.
    s->in_count = 3;
    s->participants = 2;
    s->kind = connect ? MF_SYNCHRONIZE_CONNECT : MF_SYNCHRONIZE_DISCONNECT;
    s->speculative = m.speculative;
    s->producer = producer;
    s->consumer = consumer;
    s->producer_handle = m.producer_handle;
    s->consumer_handle = m.consumer_handle;
    s->producer_index = m.producer_index;
    s->consumer_index = m.consumer_index;
    s->created = mf_millisecond_clock(ctx);
    s->last_progress_report = s->created;
    // Both message queues stay held from here until both synchronize messages are posted, and they
    // are released on every exit path.
    if (!mf_object_message_queue_blocking_acquire(ctx, label, producer, consumer)) {
        mf_errorf(ctx, m.producer_handle, "mf %s refused: MF object message queue acquire timeout", label);
        mf_synchronize_free(ctx, s);
        return;
    }
    // Recorded before anything is posted, so a destroy can never pass between.
    if (!mf_join_begin(ctx, s)) {
        mf_object_message_queue_release(ctx, label, producer, consumer);
        mf_errorf(ctx, m.producer_handle, "mf %s refused: %L64u or %L64u is going away", label, m.producer_handle,
                  m.consumer_handle);
        mf_synchronize_free(ctx, s);
        return;
    }
    const bool to_producer = mf_object_post_message(ctx, producer, m.producer_handle, MF_MESSAGE_SYNCHRONIZE, nullptr,
                                                    0, s, nullptr, false);
    // The producer refused the message, so neither side holds the record: the join is ended and
    // the record freed here.
    if (!to_producer) {
        mf_join_end(ctx, s, false);
        mf_object_message_queue_release(ctx, label, producer, consumer);
        mf_errorf(ctx, m.producer_handle, "mf %s: producer %L64u is going away", label, m.producer_handle);
        mf_synchronize_free(ctx, s);
        return;
    }
    const bool to_consumer = mf_object_post_message(ctx, consumer, m.consumer_handle, MF_MESSAGE_SYNCHRONIZE, nullptr,
                                                    0, s, nullptr, false);
    // The producer is scheduled whatever the consumer's result, since it already holds the record
    // and must arrive to release it.
    mf_schedule_object(ctx, producer, 0);
    if (to_consumer)
        mf_schedule_object(ctx, consumer, 0);
    mf_object_message_queue_release(ctx, label, producer, consumer);
    // The consumer could not take its message, so its arrival is made in name only, after the
    // queues are released.
    if (!to_consumer) {
        mf_errorf(ctx, m.consumer_handle, "mf %s: consumer %L64u is going away", label, m.consumer_handle);
        absent_arrival(ctx, s, producer);
    }
}

// The load retries until the font job queue accepts it, sleeping between tries.
void global_load_font(mf_global_context* ctx, const mf_global_load_font_t& m)
{
    if (m.path == nullptr || m.path[0] == '\0' || strlen(m.path) >= kFontPathLimit) {
        mf_errorf(ctx, 0, "mf load_font refused: a font path of 1 to %u characters is needed", kFontPathLimit - 1);
        return;
    }
    while (!zq_font_load(mf_get_font_job_queue(ctx), m.font_index, m.path))
        mf_sleep(ctx, 1);
}

void global_destroy_font(mf_global_context* ctx, const mf_global_destroy_font_t& m)
{
    mf_object_t* objects[MF_DESTROY_FONT_MAX_HANDLES];
    mf_object_handle_t handles[MF_DESTROY_FONT_MAX_HANDLES];
    uint32_t n = 0;
    // Reading stops at num_handles or at the first zero handle; dead and repeated objects are
    // skipped, so each object arrives once.
    for (uint32_t i = 0; i < m.num_handles && m.handles[i] != 0; ++i) {
        mf_object_t* o = mf_find_object(ctx, m.handles[i]);
        if (o == nullptr || !object_live(o, m.handles[i]))
            continue;
        bool seen = false;
        for (uint32_t k = 0; k < n; ++k)
            seen = seen || objects[k] == o;
        if (seen)
            continue;  // one arrival per object
        objects[n] = o;
        handles[n++] = m.handles[i];
    }
    // With no live object holding the font, it is destroyed straight away, again retrying until
    // the queue accepts.
    if (n == 0) {
        while (!zq_font_destroy(mf_get_font_job_queue(ctx), m.font_index))
            mf_sleep(ctx, 1);
        return;
    }
    mf_synchronize_t* s = mf_synchronize_alloc(ctx);
    if (s == nullptr) {
        mf_errorf(ctx, 0, "mf destroy_font refused: synchronize!=0");
        return;
    }
    // Counted the same way as a connect: with two objects in_count starts at 3 and participants at
    // 2.
    s->in_count = int32_t(n) + 1;
    s->participants = int32_t(n);
    s->kind = MF_SYNCHRONIZE_DESTROY_FONT;
    s->font_index = m.font_index;
    s->created = mf_millisecond_clock(ctx);
    s->last_progress_report = s->created;
    // Posting all first keeps a fast participant from finishing before the
    // record knows how many could not be reached.
    for (uint32_t i = 0; i < n; ++i) {
        if (mf_object_post_message(ctx, objects[i], handles[i], MF_MESSAGE_SYNCHRONIZE, nullptr, 0, s, nullptr,
                                   false)) {
            mf_schedule_object(ctx, objects[i], 0);
        } else {
            // Gone meanwhile: it counts as arrived and released; the font still goes.
            if (__atomic_fetch_add(&s->in_count, -1, __ATOMIC_SEQ_CST) == 2) {
                while (!zq_font_destroy(mf_get_font_job_queue(ctx), m.font_index))
                    mf_sleep(ctx, 1);
                __atomic_fetch_add(&s->in_count, -1, __ATOMIC_SEQ_CST);
                for (uint32_t k = 0; k < n; ++k)
                    mf_schedule_object(ctx, objects[k], 0);
            }
            // Like a participant, it also gives up its hold; the one that drops participants to 0
            // frees the record.
            if (__atomic_fetch_add(&s->participants, -1, __ATOMIC_SEQ_CST) == 1)
                mf_synchronize_free(ctx, s);
        }
    }
}

// Returns the name of the first absent field the format needs: image width, height and stride for
// format 1, sample rate and channels for format 3. Other formats need none.
const char* missing_blob_field(const mf_global_blob_upload_t& m)
{
    if (m.format == 1) {
        if (!m.image_width_present)
            return "message.blob_upload.image_width_present";
        if (!m.image_height_present)
            return "message.blob_upload.image_height_present";
        if (!m.image_stride_present)
            return "message.blob_upload.image_stride_present";
    } else if (m.format == 3) {
        if (!m.audio_sample_rate_present)
            return "message.blob_upload.audio_sample_rate_present";
        if (!m.audio_num_channels_present)
            return "message.blob_upload.audio_num_channels_present";
    }
    return nullptr;
}

void global_blob_upload(mf_global_context* ctx, const mf_global_blob_upload_t& m, const uint8_t* payload,
                        uint32_t payload_length)
{
    if (payload == nullptr || payload_length == 0) {
        mf_errorf(ctx, m.handle, "Mf blob upload with no data");
        return;
    }
    if (const char* missing = missing_blob_field(m)) {
        mf_errorf(ctx, m.handle, "Mf blob upload refused: %s", missing);
        return;
    }
    // Handle 0 and a handle already in use are refused, so an upload never replaces a blob.
    if (m.handle == 0 || mf_blob_lookup(m.handle) != nullptr) {
        mf_errorf(ctx, m.handle, "Mf blob upload refused: handle %L64u is 0 or in use", m.handle);
        return;
    }
    bool ok = false;
    switch (m.format) {
    case 1:
        ok = mf_blob_create(m.handle, payload, payload_length, BLOB_FORMAT_IMAGE_ARGB);
        // A blob whose layout is refused is destroyed again, so the handle stays free.
        if (ok && !mf_blob_set_argb_data(m.handle, int(m.image_width), int(m.image_height), int(m.image_stride))) {
            mf_blob_destroy(m.handle);
            ok = false;
        }
        break;
    case 2: {
        // Format 2 is decoded from PNG. Only an RGB32 surface with pixels becomes a blob; any
        // other surface leaves ok false and gives the refusal error.
        videosurface* surface = png_decode(mf_get_media_environment(ctx), payload, int(payload_length));
        if (surface == nullptr) {
            mf_errorf(ctx, m.handle, "Mf blob PNG decode [%d bytes] failed", int(payload_length));
            return;
        }
        if (surface->fmt == VIDEOSURFACE_PIXEL_FORMAT_RGB32 && surface->rgb32 != nullptr) {
            const uint32_t step = uint32_t(surface->stride_rgb);
            // Computed in 64 bits and refused above UINT32_MAX: stride 1920 and height 1080 give
            // 1920 × 1080 × 4 = 8294400 bytes.
            const uint64_t bytes = uint64_t(step) * uint64_t(surface->height) * 4u;
            ok = bytes <= UINT32_MAX &&
                 mf_blob_create(m.handle, reinterpret_cast<const uint8_t*>(surface->rgb32), uint32_t(bytes),
                                BLOB_FORMAT_IMAGE_ARGB);
            if (ok && !mf_blob_set_argb_data(m.handle, surface->width, surface->height, int(step))) {
                mf_blob_destroy(m.handle);
                ok = false;
            }
        }
        // The decoded surface is freed on every path once decoding succeeded.
        videosurface_destroy(surface);
        break;
    }
    case 3:
        ok = mf_blob_create(m.handle, payload, payload_length, BLOB_FORMAT_AUDIO_PCM16);
        if (ok && !mf_blob_set_pcm16_data(m.handle, int(m.audio_sample_rate), int(m.audio_num_channels))) {
            mf_blob_destroy(m.handle);
            ok = false;
        }
        break;
    case 4:
        ok = mf_blob_create(m.handle, payload, payload_length, BLOB_FORMAT_AUDIO_WAV);
        if (ok && !mf_blob_set_wav_data(m.handle)) {
            mf_blob_destroy(m.handle);
            ok = false;
        }
        break;
    default:
        ok = mf_blob_create(m.handle, payload, payload_length, BLOB_FORMAT_BYTES);
        break;
    }
    if (!ok)
        mf_errorf(ctx, m.handle, "Mf blob upload of %L64u refused", m.handle);
}

// Handle 0 and a blob that cannot be referenced are dropped without a status.
void global_blob_download(mf_global_context* ctx, uint64_t handle)
{
    // The reference keeps the bytes alive while the callback reads them.
    if (handle == 0 || !mf_blob_try_reference(handle))
        return;
    mf_blob_t* b = mf_blob_lookup(handle);
    if (b != nullptr) {
        char tag[64];
        zq_sprintf(tag, sizeof(tag), "Blob %L64x", handle);
        // A blob with no data is dispatched with size 0.
        mf_dispatch_data(ctx, 0, tag, b->data, b->data != nullptr ? b->data_size : 0);
    }
    // Reached only after the reference was taken, and paired with it.
    mf_blob_destroy(handle);
}

// The debug console's print function: one formatted output, one trace status per line.
void debug_print(unsigned long framework, const char* format, ...)
{
    // The framework handle is looked up on each call; an unknown one prints nothing.
    mf_global_context* ctx = mf_get_global_context(framework);
    if (ctx == nullptr)
        return;
    std::unique_ptr<char[]> text(new char[kDebugOutputSize]);
    va_list arguments;
    va_start(arguments, format);
    zq_vsprintf(text.get(), kDebugOutputSize, format, arguments);
    va_end(arguments);
    char* p = text.get();
    // Newlines are cut in place so each line goes out as its own trace status. Text ending in a
    // newline gives no empty status, so "a\nb\n" gives two. Lines past 100 are dropped.
    for (int lines = 0; *p != '\0' && lines < kDebugMaxLines; ++lines) {
        char* feed = strchr(p, '\n');
        if (feed != nullptr)
            *feed = '\0';
        mf_send_status(ctx, 0, MF_STATUS_TRACE, p);
        if (feed == nullptr)
            break;
        p = feed + 1;
    }
}

void global_ping(mf_global_context* ctx, const mf_global_ping_t& m)
{
    // The previous ping's time goes out before this one is stored, so TimestampLast is the time of
    // the ping before this one.
    const uint64_t now = mf_millisecond_clock(ctx);
    std::unique_ptr<char[]> text(new char[MF_REPORT_TEXT_SIZE]);
    zq_sprintf(text.get(), MF_REPORT_TEXT_SIZE,
                "PingResponse\nSequenceNumber %u\nTimestampLast %L64u\nTimestampNow %L64u\n", m.sequence_number,
                ctx->last_ping_time, now);
    mf_send_status(ctx, 0, MF_STATUS_INFO, text.get());
    ctx->last_ping_time = now;
    ctx->last_ping_sequence = m.sequence_number;
}

void execute_global(mf_global_context* ctx, char* text, uint32_t length, const uint8_t* payload,
                    uint32_t payload_length)
{
    mf_global_message_t m;
    // The parser works on the private copy made in mf_control_internal, and its string fields
    // point into that copy.
    const int kind = mf_process_global_message(ctx, 0, &m, text, length);
    switch (kind) {
    case MF_GLOBAL_CREATE:
        global_create(ctx, m.create);
        break;
    case MF_GLOBAL_DESTROY:
        global_destroy(ctx, m.destroy.handle);
        break;
    case MF_GLOBAL_OBJECT_HANDLE_CHECKING:
        // New values apply only to checks made afterwards; existing objects are not re-checked.
        ctx->object_handle_check_mask = m.object_handle_checking.mask;
        ctx->object_handle_check_bits = m.object_handle_checking.bits;
        break;
    case MF_GLOBAL_CONNECT:
    case MF_GLOBAL_DISCONNECT:
        global_connect(ctx, m.connect, kind == MF_GLOBAL_CONNECT);
        break;
    case MF_GLOBAL_LOAD_FONT:
        global_load_font(ctx, m.load_font);
        break;
    case MF_GLOBAL_DESTROY_FONT:
        global_destroy_font(ctx, m.destroy_font);
        break;
    case MF_GLOBAL_BLOB_UPLOAD:
        global_blob_upload(ctx, m.blob_upload, payload, payload_length);
        break;
    case MF_GLOBAL_BLOB_COPY:
        if (!mf_blob_copy(m.blob_copy.source_handle, m.blob_copy.dest_handle))
            mf_errorf(ctx, m.blob_copy.dest_handle, "Mf blob copy %L64u to %L64u refused", m.blob_copy.source_handle,
                      m.blob_copy.dest_handle);
        break;
    case MF_GLOBAL_BLOB_DESTROY:
        mf_blob_destroy(m.blob_handle.handle);
        break;
    case MF_GLOBAL_BLOB_DOWNLOAD:
        global_blob_download(ctx, m.blob_handle.handle);
        break;
    case MF_GLOBAL_DEBUG:
        mf_debug(ctx->handle, m.text.text != nullptr ? m.text.text : "", debug_print);
        break;
    case MF_GLOBAL_SET_ACTIVITY:
        // Values 1 to 3 become power states 0 to 2; anything else is refused.
        if (m.word.value < 1 || m.word.value > 3) {
            mf_errorf(ctx, 0, "mf set_activity refused: state sleep, idle or running is needed");
            break;
        }
        mf_set_power_state(ctx, m.word.value - 1);
        break;
    case MF_GLOBAL_RECORDING:
        // Only value 1 turns capture on; any other value turns it off.
        debug_new_rtp_write_pcap = m.word.value == 1;
        break;
    case MF_GLOBAL_RECORDING_FILENAME:
        // Only a name that passes the debug file name check is accepted.
        if (m.text.text == nullptr || !zq_media_debug_file_name_is_safe(m.text.text)) {
            mf_errorf(ctx, 0, "mf recording_filename refused: a base name is needed");
            break;
        }
        rtp_to_pcap_set_filename(m.text.text);
        break;
    case MF_GLOBAL_ASYNCHRONOUS_RUN: {
        const uint64_t target = m.asynchronous_run.target_time;
        // A target older than the current one is ignored; an equal or later one is applied, and
        // every scheduler is woken.
        if (target < __atomic_load_n(&ctx->async_run_target, __ATOMIC_ACQUIRE))
            break;
        if (ctx->trace_scheduling)
            mf_detailed_tracef(ctx, 0, "NRT set target  %d", int(target));
        mf_asynchronous_run(ctx, target);
        for (int s = 0; s < ctx->num_schedulers; ++s)
            wake_scheduler(&ctx->schedulers[s]);
        break;
    }
    case MF_GLOBAL_EXTRA_DEBUG:
        if (m.extra_debug.synchronize_debug_present)
            ctx->extra_debug = m.extra_debug.synchronize_debug == 1;
        break;
    case MF_GLOBAL_REQUEST_STATUS_REPORT:
        // Only the first scheduler is woken to pick up the request flag.
        __atomic_store_n(&ctx->report_requested, true, __ATOMIC_RELEASE);
        if (ctx->num_schedulers > 0)
            wake_scheduler(&ctx->schedulers[0]);
        break;
    case MF_GLOBAL_FLUSH_CACHED_MEMORY:
        // Flushes each object list's message cache, then the media environment and the font cache.
        for (int i = 0; i < ctx->num_object_lists; ++i)
            if (ctx->object_lists[i].message_cache != nullptr)
                media_memory_cache_flush(ctx->object_lists[i].message_cache);
        media_environment_periodic_stuff(mf_get_media_environment(ctx), true);
        zq_font_cache_flush();
        break;
    case MF_GLOBAL_RTP_VIDEO_PACKET_PACING: {
        // Both bypass bits are cleared, then set again unless the value is 1. So value 1 turns the
        // bypass off and any other value turns it on; other flag bits are kept.
        uint32_t flags = mf_tx_packet_pacing_get_bypass_flags(&ctx->tx_pacing) & ~kPacingBypassBits;
        if (m.word.value != 1)
            flags |= kPacingBypassBits;
        mf_tx_packet_pacing_set_bypass_flags(&ctx->tx_pacing, flags);
        break;
    }
    case MF_GLOBAL_PING:
        global_ping(ctx, m.ping);
        break;
    default:  // unrecognised, key_value_restore
        mf_send_status(ctx, 0, MF_STATUS_ERROR, "Unknown global message.");
        break;
    }
}

// Lets the remote layer hand messages addressed to this process straight to mf_control_internal.
void local_delivery(uint64_t framework, uint64_t object, const char* text, uint32_t length, const uint8_t* payload,
                    uint32_t payload_length)
{
    mf_control_internal(framework, object, text, length, payload, payload_length);
}

} // namespace

// The flag is set only after all three registrations, so a caller that sees it set finds them
// done.
void mf_control_init()
{
    static bool done = false;  // atomic
    if (__atomic_load_n(&done, __ATOMIC_ACQUIRE))
        return;
    mf_set_synchronize_handler(mf_synchronize_process);
    mf_remote_set_local_delivery(local_delivery);
    mf_debug_register_framework_commands();
    __atomic_store_n(&done, true, __ATOMIC_RELEASE);
}

void mf_control_internal(mf_handle_t framework, mf_object_handle_t object, const char* text, uint32_t length,
                         const uint8_t* payload, uint32_t payload_length)
{
    // Every entry calls init, so a caller needs no separate setup.
    mf_control_init();
    mf_global_context* ctx = mf_get_global_context(framework);
    // Null text is accepted only with length 0, and is then parsed as an empty message.
    if (ctx == nullptr || (text == nullptr && length != 0))
        return;
    if (object != 0) {
        if (!handle_passes(ctx, object)) {
            mf_errorf(ctx, object, "mf control handle check failed %L64u %L64u %L64u", object,
                      ctx->object_handle_check_mask, ctx->object_handle_check_bits);
            return;
        }
        if (mf_find_object(ctx, object) == nullptr) {
            // The parameter lines may carry keys: the first line only.
            const char* t = text != nullptr ? text : "";
            uint32_t first = 0;
            while (first < length && t[first] != '\n' && t[first] != '\0')
                ++first;
            char line[MF_STATUS_TEXT_SIZE];
            // The echoed first line is cut to fit the status buffer together with its terminator.
            const uint32_t n = first < sizeof(line) - 1 ? first : uint32_t(sizeof(line) - 1);
            memcpy(line, t, n);
            line[n] = '\0';
            mf_errorf(ctx, 0, "Unknown Object handle %L64x was sent a control message:\n%s\n", object, line);
            return;
        }
        // Object messages are queued on the object and are not parsed here.
        mf_object_submit_control(ctx, object, text, length, payload, payload_length);
        return;
    }
    // The caller's text is never changed: parse a private copy.
    std::unique_ptr<char[]> copy(new (std::nothrow) char[size_t(length) + 1]);
    // The nothrow allocation turns a failure into an error status rather than an exception.
    if (!copy) {
        mf_errorf(ctx, 0, "mf control: global message of %u bytes refused", length);
        return;
    }
    if (length > 0)
        memcpy(copy.get(), text, length);
    // The copy is always terminated, so the parser sees a C string even when the caller's text has
    // no terminator.
    copy[length] = '\0';
    execute_global(ctx, copy.get(), length, payload, payload_length);
}

// All three public entries hand the message to mf_pipe_manager_control; this one passes the
// payload and the manager through.
void mf_control(mf_handle_t framework, mf_object_handle_t object, const char* text, uint32_t length,
                const uint8_t* payload, uint32_t payload_length, mf_pipe_manager_t* manager)
{
    mf_pipe_manager_control(framework, object, text, length, payload, payload_length, manager);
}

// The manager argument is dropped: null is passed, with no payload.
void mf_control(mf_handle_t framework, mf_object_handle_t object, const char* text, uint32_t length,
                mf_pipe_manager_t* manager)
{
    (void)manager;
    mf_pipe_manager_control(framework, object, text, length, nullptr, 0, nullptr);
}

// Only one framework and object 0 are accepted; a refusal is reported on framework1 when that
// framework exists.
void mf_control(mf_handle_t framework1, mf_handle_t framework2, mf_object_handle_t object, const char* text,
                uint32_t length, mf_pipe_manager_t* manager)
{
    (void)manager;
    if (framework1 != framework2 || object != 0) {
        mf_global_context* ctx = mf_get_global_context(framework1);
        if (ctx != nullptr)
            mf_errorf(ctx, object, "mf control refused: (mf_handle1 == mf_handle2) && (object_handle == 0)");
        return;
    }
    mf_pipe_manager_control(framework1, 0, text, length, nullptr, 0, nullptr);
}
