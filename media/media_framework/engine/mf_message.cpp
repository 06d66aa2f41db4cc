// Framework messages, data blocks, the data entry and the debugging aids.
#include <cstdarg>
#include <cstring>
#include <new>

#include "common/text_utils/zq_printf.h"
#include "common/zq_environment/zq_environment_assert.h"
#include "common/zq_media_log/zq_media_log.h"
#include "media/media_common/media_environment/media_block_allocator.h"
#include "media/media_common/misc/simple_network_emulator.h"
#include "media/media_common/rtp/rtp_packet.h"
#include "media/media_common/zq_media_util/media_debug_command.h"
#include "media/media_common/zq_media_util/zq_media_assert.h"
#include "media/media_common/zq_media_util/zq_media_configfile.h"
#include "media/media_common/zq_media_util/zq_media_util.h"
#include "media/media_framework/engine/mf_internal.h"
#include "media/video/videosurface/videosurface.h"

namespace {

// kMfLog and kLogError are the channel and level arguments that mf_timeout passes to
// zq_media_logf.
constexpr int kMfLog = 3;
constexpr int kLogError = 4;

// Count of requests refused for size, shared by every caller of mf_count_oversize_refusal. It is
// only ever incremented and read with relaxed atomics, because it is a statistic that orders
// nothing else.
uint32_t g_oversize_refusals = 0;

// Sends text as one trace status per line; at most 100 line-feed-ended pieces.
void send_lines(mf_global_context* ctx, char* text)
{
    char* line = text;
    int pieces = 0;
    for (;;) {
        // Each line feed is overwritten with a terminator so the piece before it goes out as its
        // own status. The text is therefore changed in place, and it must be writable and
        // null-terminated.
        char* end = strchr(line, '\n');
        // The remainder after the last line feed is always sent, even when it is empty. For
        // example, "a\nb\n" sends "a", then "b", then "".
        if (end == nullptr) {
            mf_send_status(ctx, 0, MF_STATUS_TRACE, line);
            return;
        }
        // Once 100 line-feed-ended pieces have gone out, the rest of the text is dropped,
        // including the final remainder.
        if (pieces == 100)
            return;
        *end = '\0';
        mf_send_status(ctx, 0, MF_STATUS_TRACE, line);
        pieces++;
        line = end + 1;
    }
}

void debug_output(mf_global_context* ctx, const char* fmt, ...);
void debug_output(mf_global_context* ctx, const char* fmt, ...)
{
    // The 8192-byte stack buffer is the size given to zq_vsprintf, so it bounds the formatted text
    // before that text is split into lines.
    char text[8192];
    va_list arguments;
    va_start(arguments, fmt);
    zq_vsprintf(text, sizeof(text), fmt, arguments);
    va_end(arguments);
    send_lines(ctx, text);
}

// Builds the kind bits handed to the receive emulator. Any known object gives 1, then media_flags
// bits 2, 1 and 4 add 2, 4 and 8. For example, media_flags 3 gives 1|2|4 = 7. An unknown object
// gives 0.
uint32_t emulator_kind(const mf_object_t* o)
{
    if (o == nullptr)
        return 0;
    uint32_t kind = 1;
    if (o->media_flags & 2)
        kind |= 2;
    if (o->media_flags & 1)
        kind |= 4;
    if (o->media_flags & 4)
        kind |= 8;
    return kind;
}

} // namespace

uint32_t mf_message_max_text_length()
{
    // mf_object_post_message allocates text_length + 1 bytes after the header, so the limit here
    // takes off the header and one byte for the terminator. That keeps header plus text plus
    // terminator within MF_MESSAGE_ALLOC_MAX.
    return MF_MESSAGE_ALLOC_MAX - uint32_t(sizeof(mf_message_t)) - 1;
}

void mf_count_oversize_refusal()
{
    __atomic_fetch_add(&g_oversize_refusals, 1u, __ATOMIC_RELAXED);
}

uint32_t mf_get_oversize_refusals()
{
    return __atomic_load_n(&g_oversize_refusals, __ATOMIC_RELAXED);
}

mf_message_t* mf_allocate_message(mf_global_context* ctx, uint32_t size, uint32_t list)
{
    const uint32_t bytes = uint32_t(sizeof(mf_message_t)) + size;
    // Header plus payload over the ceiling returns nullptr. The posting paths check text length
    // against mf_message_max_text_length first, so they stay below this limit.
    if (bytes > MF_MESSAGE_ALLOC_MAX)
        return nullptr;
    // The list's message cache is tried first; only when it yields nothing is the message
    // allocator used.
    void* block = media_memory_cache_alloc(ctx->object_lists[list].message_cache, bytes);
    if (block == nullptr)
        block = media_block_alloc(ctx->message_allocator, bytes, ctx->object_lists[list].message_cache);
    // Placement new constructs the header, including its list link, in the raw block. references
    // starts at 1 for the creator, who later releases it through mf_message_free or
    // mf_message_dereference.
    mf_message_t* m = new (block) mf_message_t();
    m->text_length = 0;
    m->size = size;
    m->references = 1;
    m->type = 0;
    m->instance = ctx;
    m->first = nullptr;
    m->attachment = nullptr;
    m->handle = 0;
    m->text = nullptr;
    return m;
}

void mf_message_check(mf_global_context* ctx, mf_message_t* message)
{
    media_block_check(ctx->message_allocator, message);
}

void mf_message_dereference(mf_message_t* m)
{
    // Every holder's use of the message comes before the last one frees it.
    ZQ_HAPPENS_BEFORE(&m->references);
    // The acquire-release decrement lets only the holder that reaches zero tear the message down,
    // and that holder sees all earlier holders' writes.
    if (__atomic_sub_fetch(&m->references, 1, __ATOMIC_ACQ_REL) != 0)
        return;
    ZQ_HAPPENS_AFTER(&m->references);
    // The message must be off every queue by the time it is freed.
    ZQ_FATAL_ASSERT(!m->message_link.getList());
    // ctx is read before the free because the allocator lives in it. The link's destructor runs to
    // match the placement new. Attachments are not released here.
    mf_global_context* ctx = m->instance;
    m->message_link.~LinkedListLink<mf_message_t>();
    media_block_free(ctx->message_allocator, m);
}

void mf_message_free(mf_message_t* m)
{
    m->size = 0;
    void* attachment = m->attachment;
    // The attachment is detached first, then released according to the message type. CONTROL and
    // DATA both carry data blocks; any other type with an attachment trips the assert.
    if (attachment != nullptr) {
        m->attachment = nullptr;
        switch (m->type) {
        case MF_MESSAGE_RTP:
            rtp_packet_destroy(static_cast<rtp_packet*>(attachment));
            break;
        case MF_MESSAGE_CONTROL:
        case MF_MESSAGE_DATA:
            mf_data_block_destroy(m->instance, static_cast<mf_data_block_t*>(attachment));
            break;
        case MF_MESSAGE_SURFACE:
            // A picture never handed to its object: give its surface back.
            videosurface_destroy(static_cast<videosurface*>(attachment));
            break;
        default:
            do_zq_media_assertf(0, "mf_message_free: attachment on message type %d", int(m->type));
        }
    }
    mf_message_dereference(m);
}

mf_data_block_t* mf_data_block_create(mf_global_context* ctx, const uint8_t* bytes, uint32_t length,
                                      const char* name)
{
    (void)name;
    // The sum is taken in 64 bits so a length near 2^32 cannot wrap past the check. A refusal is
    // counted and returns nullptr.
    if (uint64_t(length) + sizeof(mf_data_block_t) > MF_DATA_BLOCK_ALLOC_MAX) {
        mf_count_oversize_refusal();
        return nullptr;
    }
    void* block = media_block_alloc(ctx->data_block_allocator, uint32_t(sizeof(mf_data_block_t)) + length, nullptr);
    mf_data_block_t* b = static_cast<mf_data_block_t*>(block);
    // The payload sits right after the header in the same block, so a single free releases both.
    b->data = reinterpret_cast<uint8_t*>(b + 1);
    b->length = length;
    b->references_held = 1;
    // A zero length skips the copy, so bytes may be null in that case.
    if (length > 0)
        memcpy(b->data, bytes, length);
    return b;
}

void mf_data_block_reference(mf_global_context* ctx, mf_data_block_t* block)
{
    (void)ctx;
    const int32_t old = __atomic_fetch_add(&block->references_held, 1, __ATOMIC_ACQ_REL);
    // Taking a reference on a block whose count already reached zero is fatal, because that block
    // may already be freed.
    ZQ_FATAL_ASSERT(old > 0);
}

void mf_data_block_destroy(mf_global_context* ctx, mf_data_block_t* block)
{
    ZQ_HAPPENS_BEFORE(&block->references_held);
    const int32_t old_references_held = __atomic_fetch_sub(&block->references_held, 1, __ATOMIC_ACQ_REL);
    // Releasing a block whose count is already zero or below is fatal. Only the transition from 1
    // to 0 frees the block.
    ZQ_FATAL_ASSERT(old_references_held > 0);
    if (old_references_held == 1) {
        ZQ_HAPPENS_AFTER(&block->references_held);
        media_block_free(ctx->data_block_allocator, block);
    }
}

void mf_data(mf_handle_t framework, mf_object_handle_t handle, const uint8_t* bytes, uint32_t length, bool rtp)
{
    mf_global_context* ctx = mf_get_global_context(framework);
    if (ctx == nullptr)
        return;
    mf_object_t* o = mf_find_object(ctx, handle);
    // While the receive emulator is on, every packet goes through it, even one for an unknown
    // handle. It comes back through mf_rx_ne_callback, which looks the object up again.
    if (__atomic_load_n(&ctx->rx_emulator_on, __ATOMIC_ACQUIRE) && ctx->rx_emulator != nullptr) {
        uint8_t meta[8];
        // The handle travels as metadata; mf_rx_ne_callback checks that the length equals
        // sizeof(mf_object_handle_t) and copies it back.
        memcpy(meta, &handle, sizeof(meta));
        simple_network_emulator_receive(ctx->rx_emulator, bytes, length, meta, sizeof(meta), emulator_kind(o), handle);
        return;
    }
    // With the emulator off, data for an unknown handle is dropped without any report.
    if (o == nullptr)
        return;
    mf_object_post_data(ctx, o, handle, bytes, length, rtp);
    mf_schedule_object(ctx, o, 0);
}

void mf_enable_rx_network_emulator(mf_handle_t framework, bool on)
{
    mf_global_context* ctx = mf_get_global_context(framework);
    if (ctx == nullptr)
        return;
    // The emulator is created on the first enable and kept when disabled. The release store
    // publishes the pointer before mf_data's acquire load can see the flag set.
    if (on && ctx->rx_emulator == nullptr)
        ctx->rx_emulator = simple_network_emulator_create(&ctx->environment, ctx, mf_rx_ne_callback);
    __atomic_store_n(&ctx->rx_emulator_on, on, __ATOMIC_RELEASE);
}

simple_network_emulator* mf_get_rx_ne(mf_handle_t framework)
{
    mf_global_context* ctx = mf_get_global_context(framework);
    return ctx != nullptr ? ctx->rx_emulator : nullptr;
}

void mf_enable_tx_network_emulator(mf_handle_t framework, bool on)
{
    mf_global_context* ctx = mf_get_global_context(framework);
    if (ctx != nullptr)
        mf_tx_packet_pacing_enable_network_emulator(&ctx->tx_pacing, on);
}

simple_network_emulator* mf_get_tx_ne(mf_handle_t framework)
{
    mf_global_context* ctx = mf_get_global_context(framework);
    return ctx != nullptr ? mf_tx_packet_pacing_get_network_emulator(&ctx->tx_pacing) : nullptr;
}

void mf_rx_ne_callback(void* instance, const uint8_t* bytes, uint32_t length, const uint8_t* meta,
                       uint32_t meta_length, const char* kind)
{
    (void)kind;
    mf_global_context* ctx = static_cast<mf_global_context*>(instance);
    ZQ_FATAL_ASSERT(meta_length==sizeof(mf_object_handle_t));
    mf_object_handle_t handle;
    memcpy(&handle, meta, sizeof(handle));
    mf_object_t* o = mf_find_object(ctx, handle);
    // The object may have been destroyed while its packet was held in the emulator, so the handle
    // is looked up again here.
    if (o == nullptr) {
        mf_tracef(ctx, 0, "Unknown Object handle %L64x was sent data.\n", handle);
        return;
    }
    // Emulated packets are always posted with rtp set, so they reach the object's process_rtp
    // path.
    mf_object_post_data(ctx, o, handle, bytes, length, true);
    mf_schedule_object(ctx, o, 0);
}

void mf_dump_debug(mf_global_context* ctx)
{
    if (ctx == nullptr) {
        zq_printf("mf_dump_debug: mf_context is null\n");
        return;
    }
    for (int i = 0; i < ctx->num_object_lists; ++i) {
        for (int j = 0; j < MF_OBJECTS_PER_LIST; ++j) {
            mf_object_t* o = &ctx->object_lists[i].slots[j];
            mf_message_queue_t* q = &o->queues[MF_QUEUE_COMMAND];
            // The queue lock and the object lock are taken one after the other, never together.
            // Each line is therefore a loose snapshot, not an atomic one.
            zq_lock(&q->lock);
            const int count = int(q->messages.getLength());
            zq_unlock(&q->lock);
            zq_lock(&o->lock);
            const bool in_use = o->status_in_use != 0;
            // The ten status bytes are printed in this order after "status".
            const uint8_t s[10] = {o->status_in_use,          o->status_create_submitted, o->status_created,
                                   o->status_running,         o->status_destroy_submitted, o->status_destroyed,
                                   o->scheduled,              o->scheduled_deferred,      o->run_attempted_while_running,
                                   o->status_synchronizing};
            const char* type = o->call_table.name;
            const mf_object_handle_t handle = o->handle;
            zq_unlock(&o->lock);
            if (in_use)
                debug_output(ctx,
                             "mf_dump_debug: MF object %d/%d, type %s handle %L64u MSGQ %d status "
                             "%d,%d,%d,%d,%d,%d,%d,%d,%d,%d\n",
                             i, j, type != nullptr ? type : "", handle, count, s[0], s[1], s[2], s[3], s[4], s[5], s[6],
                             s[7], s[8], s[9]);
            else if (count != 0)
                debug_output(ctx, "mf_dump_debug: MF object %d/%d not in use but has messages", i, j);
        }
    }
}

void mf_dump_debug(mf_handle_t framework)
{
    mf_dump_debug(mf_get_global_context(framework));
}

bool mf_status_debug_command(unsigned long context, void (*print)(unsigned long, const char*, ...), int argc,
                             const char** argv, void* user_data)
{
    (void)argc;
    (void)argv;
    // user_data is the context registered in mf_register_debug_commands. The scheduler summary
    // goes through print, and the object table goes out as trace statuses.
    mf_global_context* ctx = static_cast<mf_global_context*>(user_data);
    char text[2048];
    text[0] = '\0';
    mf_scheduler_debug(ctx, text, sizeof(text));
    print(context, "mf_status: %s", text);
    mf_dump_debug(ctx);
    return true;
}

void mf_debug_output(mf_handle_t framework, const char* fmt, ...)
{
    // Unlike debug_output, this resolves the framework handle first and returns silently when it
    // is unknown.
    mf_global_context* ctx = mf_get_global_context(framework);
    if (ctx == nullptr)
        return;
    char text[8192];
    va_list arguments;
    va_start(arguments, fmt);
    zq_vsprintf(text, sizeof(text), fmt, arguments);
    va_end(arguments);
    send_lines(ctx, text);
}

void mf_timeout(mf_global_context* ctx, mf_object_t* object)
{
    if (object == nullptr) {
        zq_media_logf(kMfLog, kLogError, "mf_timeout no object");
        return;
    }
    char debug[1024];
    debug[0] = '\0';
    mf_object_debug(ctx, object, debug, sizeof(debug));
    // The report gives the 90 kHz ticks since the object's last run, its long_run flag, and the
    // mf_object_debug text.
    zq_media_logf(kMfLog, kLogError, "mf_timeout obj %s handle %L64u since run %d seen long run time %d %s",
                  object->call_table.name != nullptr ? object->call_table.name : "", object->handle,
                  int(mf_90khz_clock(ctx) - object->last_run_time), int(object->long_run), debug);
}

// Served by the bitmap object type's library when it is linked.
[[gnu::weak]] videosurface* mf_video_bitmapifier_provide_surface(mf_global_context* ctx, mf_object_t* object,
                                                                 uint64_t time, int32_t width, int32_t height);

videosurface* mf_provide_surface(mf_handle_t framework, mf_object_handle_t handle, uint64_t time, int a, int b)
{
    mf_global_context* ctx = mf_get_global_context(framework);
    if (ctx == nullptr)
        return nullptr;
    mf_object_t* o = mf_find_object(ctx, handle);
    if (o == nullptr) {
        mf_errorf(ctx, 0, "Unknown Object handle %L64x was sent data.\n", handle);
        return nullptr;
    }
    zq_lock(&o->lock);
    // Only an object that is created and not being destroyed may get a surface.
    const bool live = o->status_in_use && o->status_created && !o->status_destroy_submitted;
    const char* type = o->call_table.name;
    zq_unlock(&o->lock);
    if (!live) {
        mf_errorf(ctx, handle, "Provided pointer to object which is creating or destroying.\n");
        return nullptr;
    }
    if (type == nullptr || strcmp(type, "video_bitmapifier") != 0) {
        mf_errorf(ctx, handle, "mf_provide_surface: object %L64x is not a video_bitmapifier", handle);
        return nullptr;
    }
    // The address of an undefined weak function is null, so without the bitmap library this
    // returns nullptr.
    if (mf_video_bitmapifier_provide_surface == nullptr)
        return nullptr;
    return mf_video_bitmapifier_provide_surface(ctx, o, time, a, b);
}

bool mf_media_profile_atomic_fetch(mf_handle_t framework, mf::MediaProfile& profile)
{
    mf_global_context* ctx = mf_get_global_context(framework);
    if (ctx == nullptr)
        return false;
    // The totals are summed in a local and assigned once, so the caller's profile is untouched on
    // failure. The sum is not one snapshot across all workers.
    mf::MediaProfile total;
    for (int i = 0; i < ctx->num_worker_threads; ++i)
        total += ctx->workers[i].media_profile;
    profile = total;
    return true;
}

void mf_set_debug_file_path(const char* path, const char* company_name)
{
    media_set_debug_file_path(path);
    media_set_company_name(company_name);
}

void mf_register_debug_commands(mf_global_context* ctx)
{
    media_debug_command_register_command("mf_status", mf_status_debug_command, "mf_status - scheduler and object table",
                                         "mf_status\n  Prints every scheduler's run lists and the object table.\n",
                                         ctx);
}
