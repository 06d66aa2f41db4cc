// The "video_bitmapifier" object: the input's callbacks, the provider the
// application fetches bitmaps through, and the picture-flow diagnostic.
#include "media/media_framework/video_bitmapifier/mf_video_bitmapifier.h"

#include <cstdio>
#include <cstring>

#include "common/zq_environment/zq_environment_assert.h"
#include "media/media_common/media_diagnostics/media_diagnostics.h"
#include "media/media_common/zq_media_util/zq_media_debug.h"
#include "media/media_framework/video_bitmapifier/mf_video_bitmapifier_message.h"
#include "media/video/colourspace/colourspace.h"
#include "media/video/video_compose/surface_retiming_fifo.h"
#include "media/video/videosurface/videosurface.h"

namespace {

// Interval returned to the framework from every periodic_tasks call, whether or not diagnostics
// run.
constexpr uint64_t kPeriodicTasksTicks = 135000;
// Slot passed to zq_media_debug for the queue's debug string.
constexpr int kDebugSlot = 10;

// Null when create refused the object, so each entry point checks the result before use.
mf_video_bitmapifier_context* context_of(mf_object_t* object)
{
    return static_cast<mf_video_bitmapifier_context*>(object->state);
}

// Maps the configure message's format words 1 to 5 onto surface formats; any other word gives
// NONE, which apply reports and skips.
videosurface_pixel_format_t format_of_word(uint32_t word)
{
    switch (word) {
    case 1:
        return VIDEOSURFACE_PIXEL_FORMAT_RGB32;
    case 2:
        return VIDEOSURFACE_PIXEL_FORMAT_YUV420;
    case 3:
        return VIDEOSURFACE_PIXEL_FORMAT_YUV422;
    case 4:
        return VIDEOSURFACE_PIXEL_FORMAT_YUV_NV12;
    case 5:
        return VIDEOSURFACE_PIXEL_FORMAT_OPENGL_TEXTURE;
    default:
        return VIDEOSURFACE_PIXEL_FORMAT_NONE;
    }
}

// Called only from process_message with c->lock held, so add_surface and the back-channel never
// see a half-applied change.
void apply(mf_video_bitmapifier_context* c, uint32_t number, const mf_video_bitmapifier_message_t& m)
{
    switch (number) {
    case MF_VIDEO_BITMAPIFIER_CONFIGURE:
        // num_formats is kept as sent even beyond the array size; the loop here and the one in
        // add_surface both stop at MF_VIDEO_BITMAPIFIER_FORMATS. An unrecognised word leaves the
        // slot at that index as it was.
        c->num_formats = m.configure.num_formats;
        for (uint32_t i = 0; i < m.configure.num_formats && i < MF_VIDEO_BITMAPIFIER_FORMATS; i++) {
            const videosurface_pixel_format_t f = format_of_word(m.configure.formats[i]);
            if (f == VIDEOSURFACE_PIXEL_FORMAT_NONE)
                printf("Unspecified surface format in bitmapifier configure message\n");
            else
                c->formats[i] = f;
        }
        break;
    case MF_VIDEO_BITMAPIFIER_RESET:
        // Reset empties the picture queue and releases any surface held for the application.
        surface_retiming_fifo_flush(c->fifo);
        if (c->current_surface != nullptr) {
            videosurface_destroy(c->current_surface);
            c->current_surface = nullptr;
        }
        break;
    case MF_VIDEO_BITMAPIFIER_DIAGNOSTICS:
        // Diagnostics and automatic scaling share the switch_ layout; any value other than yes
        // switches them off.
        c->diagnostics_enabled = m.switch_.enabled == MF_VIDEO_BITMAPIFIER_YES;
        break;
    case MF_VIDEO_BITMAPIFIER_AUTOMATIC_SCALING:
        c->automatic_scaling = m.switch_.enabled == MF_VIDEO_BITMAPIFIER_YES;
        break;
    case MF_VIDEO_BITMAPIFIER_FORCE_SIZE_HINT:
        // Each word of force_size_hint is optional, and an absent one keeps the value from an
        // earlier message.
        if (m.force_size_hint.enabled_present)
            c->force_size_hint = m.force_size_hint.enabled == MF_VIDEO_BITMAPIFIER_YES;
        if (m.force_size_hint.width_present)
            c->forced_width = m.force_size_hint.width;
        if (m.force_size_hint.height_present)
            c->forced_height = m.force_size_hint.height;
        break;
    default:
        break;
    }
}

} // namespace

// object->state is set only at the end, so when the memory or the queue cannot be made the object
// is left without state and the call-table entry points return early.
void mf_video_bitmapifier_create(mf_global_context* ctx, mf_object_t* object)
{
    object->activity = "bitmapifier created 1";
    auto* c = static_cast<mf_video_bitmapifier_context*>(
        mf_malloc(ctx, sizeof(mf_video_bitmapifier_context), "mf_malloc unspecified"));
    if (c == nullptr) {
        mf_errorf(ctx, object->handle, "video_bitmapifier: no memory for the object, create refused");
        return;
    }
    memset(static_cast<void*>(c), 0, sizeof(*c));
    c->fifo = surface_retiming_fifo_create(mf_get_media_environment(ctx), "bmf");
    if (c->fifo == nullptr) {
        mf_free(ctx, c);
        mf_errorf(ctx, object->handle, "video_bitmapifier: the picture queue could not be made, create refused");
        return;
    }
    // The input calls add_surface with each picture and get_backchannel_data for back-channel
    // requests, both with c as context.
    video_input_init(&c->input, c, mf_video_bitmapifier_add_surface, mf_video_bitmapifier_get_backchannel_data,
                     nullptr);
    c->automatic_scaling = true;
    c->framework = ctx;
    c->object_handle = object->handle;
    object->activity = "bitmapifier created 2";
    // The lock is made before the state is published, since the input callbacks and message
    // handling all take it.
    zq_lock_init(&c->lock, "mf video bitmapifier");
    object->state = c;
}

void mf_video_bitmapifier_destroy(mf_global_context* ctx, mf_object_t* object)
{
    mf_video_bitmapifier_context* c = context_of(object);
    if (c == nullptr)
        return;
    // The engine disconnects the producer first.
    ZQ_FATAL_ASSERT(c->input.connected_to == nullptr);
    // The input goes first, then the held surface and the queue, and the lock last, just before
    // the memory is freed.
    video_input_destroy(&c->input);
    if (c->current_surface != nullptr)
        videosurface_destroy(c->current_surface);
    surface_retiming_fifo_destroy(c->fifo);
    zq_lock_destroy(&c->lock);
    mf_free(ctx, c);
    object->state = nullptr;
}

// The input index is ignored, since the context holds a single input.
video_input_t* mf_video_bitmapifier_get_input(mf_global_context*, mf_object_t* object, uint16_t)
{
    mf_video_bitmapifier_context* c = context_of(object);
    return c != nullptr ? &c->input : nullptr;
}

void mf_video_bitmapifier_process_message(mf_global_context* ctx, mf_object_t* object, char* text, uint32_t length,
                                          mf_data_block_t*)
{
    mf_video_bitmapifier_context* c = context_of(object);
    if (c == nullptr)
        return;
    mf_video_bitmapifier_message_t m;
    // Parsing runs outside the lock; only applying the result takes it.
    const uint32_t number = mf_process_video_bitmapifier_message(ctx, object->handle, &m, text, length);
    // Zero means the text was not a recognised message.
    if (number == 0) {
        mf_errorf(ctx, object->handle, "Unrecognised video bitmapifier message\n");
        return;
    }
    zq_lock(&c->lock);
    apply(c, number, m);
    zq_unlock(&c->lock);
}

void mf_video_bitmapifier_add_surface(void* context, videosurface* surface)
{
    auto* c = static_cast<mf_video_bitmapifier_context*>(context);
    if (surface == nullptr)
        return;
    // Stays NONE when no formats are configured, and in that case the picture is dropped.
    videosurface_pixel_format_t target = VIDEOSURFACE_PIXEL_FORMAT_NONE;
    zq_lock(&c->lock);
    const uint64_t sample_time = videosurface_sample_time(surface);
    // A picture counts as new only when its sample time differs from the last one, so a repeated
    // surface does not reset the stall count in periodic_tasks.
    if (sample_time != c->last_sample_time)
        __atomic_add_fetch(&c->new_pictures, 1, __ATOMIC_RELAXED);
    c->last_sample_time = sample_time;
    const uint32_t n = c->num_formats < MF_VIDEO_BITMAPIFIER_FORMATS ? c->num_formats : MF_VIDEO_BITMAPIFIER_FORMATS;
    if (n > 0) {
        // The first configured format is the fallback, and a configured format equal to the
        // picture's own wins; for example, with RGB32 and NV12 configured, an NV12 picture stays
        // NV12 and a YUV420 one becomes RGB32.
        target = c->formats[0];
        for (uint32_t i = 0; i < n; i++)
            if (c->formats[i] == videosurface_pixel_format_t(surface->fmt))
                target = c->formats[i];
    }
    // The lock is released before conversion, so conversion does not block messages or the
    // application's fetches.
    zq_unlock(&c->lock);
    if (target == VIDEOSURFACE_PIXEL_FORMAT_NONE)
        return;
    videosurface* converted = videosurface_convert(surface, target);
    if (converted == nullptr)
        return;
    surface_retiming_fifo_add_surface(c->fifo, converted);
    // One SurfaceReady report is sent for each picture queued.
    mf_send_reportf(c->framework, c->object_handle, "SurfaceReady\n");
    videosurface_destroy(converted);
}

void mf_video_bitmapifier_get_backchannel_data(void* context, video_backchannel_data_t* data)
{
    auto* c = static_cast<mf_video_bitmapifier_context*>(context);
    // Zeroed first, so every field not set below reads as absent or zero.
    memset(static_cast<void*>(data), 0, sizeof(*data));
    zq_lock(&c->lock);
    if (c->requested_width != 0 && c->requested_height != 0) {
        data->max_size_present = 1;
        data->max_width = uint16_t(c->requested_width);
        data->max_height = uint16_t(c->requested_height);
    }
    // The forced size is written after the requested one and so overrides it; for example, a
    // request for 640x360 with the hint on at 1280x720 reports 1280x720. Both sizes are truncated
    // to 16 bits.
    if (c->force_size_hint) {
        data->max_size_present = 1;
        data->max_width = uint16_t(c->forced_width);
        data->max_height = uint16_t(c->forced_height);
    }
    data->consumer_count_present = 1;
    data->num_consumers = 1;
    // unscaled is the inverse of automatic_scaling, which create starts as true.
    data->unscaled = c->automatic_scaling ? 0 : 1;
    zq_unlock(&c->lock);
}

videosurface* mf_video_bitmapifier_provide_surface(mf_global_context* ctx, mf_object_t* object, uint64_t time,
                                                   int32_t width, int32_t height)
{
    mf_video_bitmapifier_context* c = context_of(object);
    if (c == nullptr)
        return nullptr;
    zq_lock(&c->lock);
    // The size the application asks for is kept for the next back-channel request, where 0 in
    // either dimension means no size limit is sent.
    c->requested_width = width;
    c->requested_height = height;
    if (c->current_surface == nullptr) {
        // A time of 0 means now, on the framework's 90 kHz clock.
        const uint64_t at = time != 0 ? time : mf_90khz_clock(ctx);
        bool is_new = false;
        c->current_surface = surface_retiming_fifo_get_surface(c->fifo, at, &is_new, false, false);
    }
    videosurface* result = nullptr;
    if (c->current_surface != nullptr) {
        // The returned surface carries the reference taken here and the held one is released, so
        // current_surface is null again on return.
        result = videosurface_reference(c->current_surface);
        videosurface_destroy(c->current_surface);
        c->current_surface = nullptr;
    }
    zq_unlock(&c->lock);
    if (result != nullptr)
        videosurface_sync(result, VIDEOSURFACE_PLANE_ALL);
    return result;
}

uint64_t mf_video_bitmapifier_periodic_tasks(mf_global_context*, mf_object_t* object, uint64_t)
{
    mf_video_bitmapifier_context* c = context_of(object);
    if (c == nullptr)
        return kPeriodicTasksTicks;
    zq_lock(&c->lock);
    // Watching starts only once diagnostics are on and at least one picture with a nonzero sample
    // time has arrived.
    const bool watching = c->diagnostics_enabled && c->last_sample_time != 0;
    zq_unlock(&c->lock);
    if (!watching)
        return kPeriodicTasksTicks;
    char debug[3840];
    debug[0] = '\0';
    if (surface_retiming_fifo_get_debug_string(c->fifo, debug, sizeof(debug)) > 0)
        zq_media_debug(kDebugSlot, debug);
    // The exchange reads and resets the counter in one step, so a picture counted by add_surface
    // between a read and a reset is not lost.
    if (__atomic_exchange_n(&c->new_pictures, 0, __ATOMIC_ACQ_REL) != 0) {
        c->stalled_periods = 0;
        media_diagnostic(c->object_handle, MEDIA_DIAGNOSTIC_VIDEO_LOSS, 0, 0, 100);
    } else {
        // Levels follow the count of consecutive periods without a new picture: 1 to 3 report
        // level 0, 4 to 10 report level 2, and 11 onwards report level 3; any new picture resets
        // the count.
        c->stalled_periods++;
        if (c->stalled_periods > 10)
            media_diagnostic(c->object_handle, MEDIA_DIAGNOSTIC_VIDEO_LOSS, 3, 0, 5000);
        else if (c->stalled_periods > 3)
            media_diagnostic(c->object_handle, MEDIA_DIAGNOSTIC_VIDEO_LOSS, 2, 0, 5000);
        else
            media_diagnostic(c->object_handle, MEDIA_DIAGNOSTIC_VIDEO_LOSS, 0, 0, 100);
    }
    return kPeriodicTasksTicks;
}

namespace {

// Built by a constexpr function so that the table below can be constinit, fixed before any dynamic
// initialisation runs.
constexpr mf_object_call_table_t video_bitmapifier_table()
{
    mf_object_call_table_t t{};
    t.name = "video_bitmapifier";
    t.priority = 2;
    t.notify_on_run = 1;
    t.notify_min_interval = 1000;
    t.process_message = mf_video_bitmapifier_process_message;
    t.periodic_tasks = mf_video_bitmapifier_periodic_tasks;
    t.create = mf_video_bitmapifier_create;
    t.destroy = mf_video_bitmapifier_destroy;
    t.get_video_input = mf_video_bitmapifier_get_input;
    t.media_type = 1;
    return t;
}

} // namespace

constinit const mf_object_call_table_t mf_video_bitmapifier_call_table = video_bitmapifier_table();

// Named by the library's link option so that every program linking the
// library keeps this table in place of the stand-in.
extern "C" void mf_video_bitmapifier_link_anchor() {}
