// The "video_canvas" object: context, slides, outputs and the output procedure.
// Its control messages are in mf_video_canvas_apply.cpp.
#include "media/media_framework/video_canvas/mf_video_canvas.h"

#include <cstring>

#include "common/zq_environment/zq_environment_assert.h"
#include "media/media_common/media_clock/media_clock.h"
#include "media/media_common/media_environment/media_environment.h"
#include "media/media_framework/video_canvas/mf_video_canvas_message.h"
#include "media/video/colourspace/colourspace.h"
#include "media/video/jpeg/jpeg_coding.h"
#include "media/video/surface_draw/surface_draw.h"
#include "media/video/videosurface/videosurface.h"

namespace {

// Implements the "video_canvas" object. Create allocates the canvas and a zeroed slide table.
// Outputs are created on first request for an index and kept in a linked list. Slides are decoded
// once from JPEG or PNG data into YUV 4:2:0. Every period, the current slide, or a window cut from
// it, is copied, timestamped, and handed to each output. kPeriodTicks is 18000 ticks of the 90 kHz
// clock.
constexpr uint64_t kPeriodTicks = 18000;  // 200 ms

video_canvas_t* canvas_of(mf_object_t* object)
{
    return static_cast<video_canvas_t*>(object->state);
}

} // namespace

void mf_video_canvas_create(mf_global_context* ctx, mf_object_t* object)
{
    // If allocation fails, object->state stays null, and destroy, get_output and periodic_run all
    // return early.
    auto* c = static_cast<video_canvas_t*>(mf_malloc(ctx, sizeof(video_canvas_t), "mf_malloc unspecified"));
    if (c == nullptr) {
        mf_errorf(ctx, object->handle, "video_canvas: no memory for the object, create refused");
        return;
    }
    memset(static_cast<void*>(c), 0, sizeof(*c));
    c->slides = static_cast<slide_data_t*>(
        mf_malloc(ctx, sizeof(slide_data_t) * MF_VIDEO_CANVAS_INITIAL_SLIDES, "mf_malloc unspecified"));
    if (c->slides == nullptr) {
        mf_free(ctx, c);
        mf_errorf(ctx, object->handle, "video_canvas: no memory for the slides, create refused");
        return;
    }
    memset(static_cast<void*>(c->slides), 0, sizeof(slide_data_t) * MF_VIDEO_CANVAS_INITIAL_SLIDES);
    c->alloc_slides = MF_VIDEO_CANVAS_INITIAL_SLIDES;
    c->object_handle = object->handle;
    object->state = c;
}

void mf_video_canvas_destroy(mf_global_context* ctx, mf_object_t* object)
{
    video_canvas_t* c = canvas_of(object);
    if (c == nullptr)
        return;
    while (c->outputs != nullptr) {
        canvas_output_connection* o = c->outputs;
        c->outputs = o->next;
        // Each output must already be disconnected before it is destroyed and freed.
        ZQ_FATAL_ASSERT(o->output.connected_to == nullptr);
        video_output_destroy(&o->output);
        mf_free(ctx, o);
    }
    // Only the first num_slides entries are used. The rest of the table is zeroed and holds
    // nothing to free.
    for (uint32_t i = 0; i < c->num_slides; i++) {
        if (c->slides[i].surface != nullptr)
            videosurface_destroy(c->slides[i].surface);
        if (c->slides[i].data != nullptr)
            mf_data_block_destroy(ctx, c->slides[i].data);
    }
    mf_free(ctx, c->slides);
    mf_free(ctx, c);
    object->state = nullptr;
}

video_output_t* mf_video_canvas_get_output(mf_global_context* ctx, mf_object_t* object, uint16_t index)
{
    video_canvas_t* c = canvas_of(object);
    if (c == nullptr)
        return nullptr;
    // A repeated index returns the existing output. A new output is pushed onto the front of the
    // list.
    for (canvas_output_connection* o = c->outputs; o != nullptr; o = o->next)
        if (o->index == index)
            return &o->output;
    auto* o = static_cast<canvas_output_connection*>(
        mf_malloc(ctx, sizeof(canvas_output_connection), "canvas output connection"));
    if (o == nullptr) {
        mf_errorf(ctx, object->handle, "video_canvas: no memory for output %u", unsigned(index));
        return nullptr;
    }
    memset(static_cast<void*>(o), 0, sizeof(*o));
    o->index = index;
    video_output_init(&o->output, c, nullptr);
    o->next = c->outputs;
    c->outputs = o;
    return &o->output;
}

slide_data_t* mf_video_canvas_get_slide(mf_global_context* ctx, video_canvas_t* c, int32_t index)
{
    // Index may equal num_slides, which appends a slide, but nothing further. With num_slides 2
    // and index 4, this reports "Missing slides from 2 to 3".
    if (index < 0 || uint32_t(index) > c->num_slides) {
        mf_errorf(ctx, c->object_handle, "Missing slides from %d to %d.", int(c->num_slides), int(index) - 1);
        return nullptr;
    }
    // The table doubles when the append would pass capacity, for example from 4 to 8. If
    // allocation fails, null is returned and the old table stays.
    if (uint32_t(index) == c->alloc_slides) {
        const uint32_t room = c->alloc_slides * 2;
        auto* table = static_cast<slide_data_t*>(mf_malloc(ctx, sizeof(slide_data_t) * room, "mf_malloc unspecified"));
        if (table == nullptr)
            return nullptr;
        memset(static_cast<void*>(table), 0, sizeof(slide_data_t) * room);
        // Only used entries are copied. New entries come from the zeroed block.
        memcpy(static_cast<void*>(table), c->slides, sizeof(slide_data_t) * c->num_slides);
        mf_free(ctx, c->slides);
        c->slides = table;
        c->alloc_slides = room;
    }
    // An appended slide starts empty and raises the count by one.
    if (uint32_t(index) == c->num_slides) {
        c->slides[index] = slide_data_t{};
        c->num_slides++;
    }
    return &c->slides[index];
}

void mf_video_canvas_decode_slide(mf_global_context* ctx, slide_data_t* slide)
{
    // A slide with a picture already is not decoded again, and one without data has nothing to
    // decode.
    if (slide->surface != nullptr || slide->data == nullptr)
        return;
    media_environment* env = mf_get_media_environment(ctx);
    videosurface* decoded = nullptr;
    if (slide->kind == MF_VIDEO_CANVAS_KIND_JPEG)
        decoded = jpeg_decode(env, slide->data->data, int(slide->data->length));
    else if (slide->kind == MF_VIDEO_CANVAS_KIND_PNG)
        decoded = png_decode(env, slide->data->data, int(slide->data->length));
    // An unknown kind or failed decode leaves surface null, so the next call tries again.
    if (decoded == nullptr)
        return;
    // If conversion fails, the decoded picture is kept in its own format.
    videosurface* converted = videosurface_convert(decoded, VIDEOSURFACE_PIXEL_FORMAT_YUV420);
    if (converted != nullptr) {
        videosurface_destroy(decoded);
        decoded = converted;
    }
    const uint64_t now = mf_90khz_clock(ctx);
    decoded->metadata.timestamp = now;
    videosurface_set_source_creation_time(decoded, now);
    videosurface_disallow_derived_surfaces(decoded);
    slide->surface = decoded;
}

void mf_video_canvas_output_slide(mf_global_context* ctx, mf_object_t* object, video_canvas_t* c)
{
    // Nothing is sent and nothing is notified when the slide is out of range, not yet decoded, or
    // there are no outputs.
    slide_data_t* slide = mf_video_canvas_get_slide(ctx, c, int32_t(c->current_slide));
    if (slide == nullptr || slide->surface == nullptr || c->outputs == nullptr)
        return;
    videosurface* picture = nullptr;
    // The window is a window_width by window_height picture cut from the slide at window_x,
    // window_y. Areas the copy does not cover keep the cleared content.
    if (c->window_enabled) {
        // A window that cannot be made is not sent.
        if (c->window_width >= 1 && c->window_height >= 1 && c->window_width <= MF_VIDEO_CANVAS_MAX_DIMENSION &&
            c->window_height <= MF_VIDEO_CANVAS_MAX_DIMENSION)
            picture = videosurface_create(VIDEOSURFACE_PIXEL_FORMAT_YUV420, c->window_width, c->window_height, 0);
        if (picture != nullptr) {
            videosurface_clear(picture);
            videosurface_clipped_copy(picture, 0, 0, slide->surface, c->window_x, c->window_y, c->window_width,
                                      c->window_height);
        }
    } else {
        // Without a window the whole slide is copied, so the stored slide is not changed by what
        // the outputs do.
        picture = videosurface_copy(slide->surface);
    }
    if (picture != nullptr) {
        // A fresh timestamp each period lets every resend count as a new picture.
        picture->metadata.timestamp = mf_90khz_clock(ctx);
        for (canvas_output_connection* o = c->outputs; o != nullptr; o = o->next)
            video_output_add_surface(&o->output, picture);
        // The canvas's own picture is released once every output has been handed it.
        videosurface_destroy(picture);
    }
    mf_object_notify(ctx, object);
}

uint64_t mf_video_canvas_periodic_run(mf_global_context* ctx, mf_object_t* object, uint64_t)
{
    video_canvas_t* c = canvas_of(object);
    if (c != nullptr)
        mf_video_canvas_output_slide(ctx, object, c);
    // The same period is returned even when the object has no state.
    return kPeriodTicks;
}

namespace {

// Built in a constexpr function so the table below can be constinit, filled at compile time.
constexpr mf_object_call_table_t video_canvas_table()
{
    mf_object_call_table_t t{};
    t.name = "video_canvas";
    t.priority = 2;
    t.notify_on_run = 1;
    t.notify_min_interval = 3000;
    t.process_message = mf_video_canvas_process_message;
    t.periodic_run = mf_video_canvas_periodic_run;
    t.create = mf_video_canvas_create;
    t.destroy = mf_video_canvas_destroy;
    t.get_video_output = mf_video_canvas_get_output;
    t.media_type = 1;
    return t;
}

} // namespace

// constinit makes this table initialised at compile time, before any dynamic initialisation.
constinit const mf_object_call_table_t mf_video_canvas_call_table = video_canvas_table();

// Named by the library's link option so that every program linking the
// library keeps this table in place of the stand-in.
extern "C" void mf_video_canvas_link_anchor() {}
