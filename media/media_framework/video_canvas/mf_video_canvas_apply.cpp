// The "video_canvas" control messages: slides made, drawn on, chosen and
// sent. Every refusal is an error text and changes nothing further.
#include <cstddef>

#include "media/media_framework/engine/mf_blob.h"
#include "media/media_framework/video_canvas/mf_video_canvas.h"
#include "media/media_framework/video_canvas/mf_video_canvas_message.h"
#include "media/video/colourspace/colourspace.h"
#include "media/video/jpeg/jpeg_coding.h"
#include "media/video/scale/scale.h"
#include "media/video/surface_draw/surface_draw.h"
#include "media/video/videosurface/videosurface.h"

namespace {

// Accepts 1 through MF_VIDEO_CANVAS_MAX_DIMENSION, so zero and negative sizes fail as well as
// oversized ones: 4096 passes and 5000 fails.
bool within_limit(int64_t v)
{
    return v >= 1 && v <= MF_VIDEO_CANVAS_MAX_DIMENSION;
}

// Rounds v up to the next multiple of a, which must be positive: with a of 2, 15 gives 16 and 11
// gives 12.
int32_t round_up(int32_t v, int32_t a)
{
    return (v + a - 1) / a * a;
}

void apply_configure(mf_global_context* ctx, video_canvas_t* c, const mf_video_canvas_message_t& m)
{
    // Only format 0 (no word) and 1 ("yuv420") pass. An unlisted word such as "rgb" arrives as 2
    // and is refused.
    if (m.format > 1) {
        mf_errorf(ctx, c->object_handle, "Bad surface format %u in configure message to video canvas.", m.format);
        return;
    }
    if (!within_limit(m.width) || !within_limit(m.height)) {
        mf_errorf(ctx, c->object_handle, "Bad surface dimensions %d x %d in configure message to video canvas.",
                  int(m.width), int(m.height));
        return;
    }
    // The checks come before this call so that a refused configure does not append a slide.
    // get_slide appends one when index is the next free slot.
    slide_data_t* slide = mf_video_canvas_get_slide(ctx, c, m.index);
    if (slide == nullptr)
        return;
    // The old picture is freed before the new one is made. If creation fails, the slide is left
    // with no surface and no error text is sent.
    if (slide->surface != nullptr) {
        videosurface_destroy(slide->surface);
        slide->surface = nullptr;
    }
    videosurface* s = videosurface_create(VIDEOSURFACE_PIXEL_FORMAT_YUV420, m.width, m.height, 0);
    if (s == nullptr)
        return;
    videosurface_disallow_derived_surfaces(s);
    videosurface_clear(s);
    slide->surface = s;
}

void apply_bitmap(mf_global_context* ctx, video_canvas_t* c, const mf_video_canvas_message_t& m,
                  mf_data_block_t* block)
{
    slide_data_t* slide = mf_video_canvas_get_slide(ctx, c, m.index);
    if (slide == nullptr)
        return;
    if (slide->surface == nullptr) {
        mf_errorf(ctx, c->object_handle, "Bitmap message to video canvas with no surface.");
        return;
    }
    if (block == nullptr) {
        mf_errorf(ctx, c->object_handle, "Bitmap message to video canvas with no data.");
        return;
    }
    if (m.width < 1 || m.height < 1) {
        mf_errorf(ctx, c->object_handle, "Bitmap %d x %d in bitmap message to video canvas.", int(m.width),
                  int(m.height));
        return;
    }
    // A stride below 1 means packed rows, so the stride equals the width.
    const int32_t stride = m.stride < 1 ? m.width : m.stride;
    // Sizes in size_t, and no picture beyond the surface limit: the length
    // check cannot wrap and the staging picture can always be made.
    const size_t expected = size_t(m.height) * size_t(stride) * 4;
    // Four bytes per pixel, in rows of stride pixels. Width 16, height 8 and stride 20 need
    // exactly 8 x 20 x 4 = 640 bytes, and 60 bytes for a 4 x 4 bitmap (64 expected) is refused.
    // The format word is not checked: the data is always read as 32-bit RGB.
    if (block->data == nullptr || !within_limit(m.width) || !within_limit(stride) || !within_limit(m.height) ||
        m.width > stride || size_t(block->length) != expected) {
        mf_errorf(ctx, c->object_handle,
                  "Bad bitmap data %p/%u for %d(%d) x %d bitmap in bitmap message to video canvas.",
                  static_cast<void*>(block->data), unsigned(block->length), int(stride), int(m.width), int(m.height));
        return;
    }
    // The block is made into an RGB picture and copied onto the slide at (m.x, m.y). The staging
    // picture is freed right after.
    videosurface* staging = videosurface_create_from_raw_rgb(m.width, m.height,
                                                             reinterpret_cast<const uint32_t*>(block->data), stride,
                                                             false, nullptr, nullptr);
    if (staging == nullptr)
        return;
    videosurface_clipped_copy(slide->surface, m.x, m.y, staging, 0, 0, m.width, m.height);
    videosurface_destroy(staging);
}

void apply_image(mf_global_context* ctx, video_canvas_t* c, const mf_video_canvas_message_t& m,
                 mf_data_block_t* block)
{
    slide_data_t* slide = mf_video_canvas_get_slide(ctx, c, m.index);
    if (slide == nullptr)
        return;
    if (block == nullptr) {
        mf_errorf(ctx, c->object_handle, "Image message to video canvas with no data.");
        return;
    }
    // Replace keeps the compressed block itself, taking a reference so that it outlives this
    // message, and drops the slide's picture and old block. Decoding waits until the slide is
    // shown, unless it already is the current slide.
    if (m.replace) {
        if (slide->surface != nullptr)
            videosurface_destroy(slide->surface);
        slide->surface = nullptr;
        if (slide->data != nullptr)
            mf_data_block_destroy(ctx, slide->data);
        mf_data_block_reference(ctx, block);
        slide->data = block;
        slide->kind = m.format;
        if (uint32_t(m.index) == c->current_slide)
            mf_video_canvas_decode_slide(ctx, slide);
        return;
    }
    // Without replace, the image is decoded now and drawn onto the existing picture, at 0 for an
    // absent x or y. A format other than JPEG or PNG, a failed decode or a slide with no surface
    // leaves the slide unchanged, with no error text.
    media_environment* env = mf_get_media_environment(ctx);
    videosurface* decoded = nullptr;
    if (m.format == MF_VIDEO_CANVAS_KIND_JPEG)
        decoded = jpeg_decode(env, block->data, int(block->length));
    else if (m.format == MF_VIDEO_CANVAS_KIND_PNG)
        decoded = png_decode(env, block->data, int(block->length));
    if (decoded == nullptr)
        return;
    if (slide->surface != nullptr)
        videosurface_clipped_copy(slide->surface, m.x_present ? m.x : 0, m.y_present ? m.y : 0, decoded, 0, 0,
                                  decoded->width, decoded->height);
    videosurface_destroy(decoded);
}

void apply_blob_render(mf_global_context* ctx, video_canvas_t* c, const mf_video_canvas_message_t& m)
{
    // get_slide runs before the size and handle checks, so a refused blob_render naming the next
    // index still appends an empty slide. A null adds this text after get_slide's own: for index 9
    // the test sees "Missing slides from 1 to 8." and then this one.
    slide_data_t* slide = mf_video_canvas_get_slide(ctx, c, m.index);
    if (slide == nullptr) {
        mf_errorf(ctx, c->object_handle, "video_canvas: blob_render: bad slide index: %d\n", int(m.index));
        return;
    }
    if (!within_limit(m.width) || !within_limit(m.height)) {
        mf_errorf(ctx, c->object_handle, "video_canvas: blob_render: bad surface dimensions: %dx%d\n", int(m.width),
                  int(m.height));
        return;
    }
    videosurface* blob = mf_blob_get_videosurface(m.handle);
    if (blob == nullptr) {
        mf_errorf(ctx, c->object_handle, "video_canvas: blob_render: bad blob handle: %L64u\n",
                  m.handle);
        return;
    }
    // Sizes and positions are rounded up to the blob's alignment factor. With a factor of 2, width
    // 15 scales to 16 and x 11 draws from 12.
    const int32_t a = videosurface_get_position_alignment_factor(blob);
    videosurface* scaled = videosurface_scale(blob, round_up(m.width, a), round_up(m.height, a),
                                              static_cast<const char*>(nullptr));
    if (scaled == nullptr) {
        mf_errorf(ctx, c->object_handle, "video_canvas: blob_render: bad surface dimensions: %dx%d\n", int(m.width),
                  int(m.height));
    } else if (m.replace) {
        if (slide->surface != nullptr)
            videosurface_destroy(slide->surface);
        slide->surface = scaled;
    } else {
        if (slide->surface == nullptr)
            mf_errorf(ctx, c->object_handle, "video_canvas: blob_render: missing slide surface\n");
        else
            videosurface_clipped_copy(slide->surface, round_up(m.x, a), round_up(m.y, a), scaled, 0, 0,
                                      scaled->width, scaled->height);
        videosurface_destroy(scaled);
    }
    // The blob's surface is freed on every path past the handle check, a failed scale included.
    videosurface_destroy(blob);
}

void apply_change_slide(mf_global_context* ctx, mf_object_t* object, video_canvas_t* c,
                        const mf_video_canvas_message_t& m)
{
    slide_data_t* slide = mf_video_canvas_get_slide(ctx, c, m.index);
    if (slide == nullptr) {
        mf_errorf(ctx, c->object_handle, "Invalid slide %d", int(m.index));
        return;
    }
    // The slide becomes current only once it has a picture, so a failed change_slide leaves the
    // previous slide showing. Index 0 on an empty canvas appends slide 0, finds nothing to decode
    // and answers "Failed to decode slide 0".
    mf_video_canvas_decode_slide(ctx, slide);
    if (slide->surface == nullptr) {
        mf_errorf(ctx, c->object_handle, "Failed to decode slide %d", int(m.index));
        return;
    }
    c->current_slide = uint32_t(m.index);
    // Sent at once rather than at the next periodic run.
    mf_video_canvas_output_slide(ctx, object, c);
}

} // namespace

void mf_video_canvas_process_message(mf_global_context* ctx, mf_object_t* object, char* text, uint32_t length,
                                     mf_data_block_t* block)
{
    auto* c = static_cast<video_canvas_t*>(object->state);
    // A canvas whose create left no state ignores every message.
    if (c == nullptr)
        return;
    mf_video_canvas_message_t m;
    // An unknown message comes back as 0 and reaches the default case, so it gets a second error
    // text after the parser's own.
    switch (mf_process_video_canvas_message(ctx, object->handle, &m, text, length)) {
    case MF_VIDEO_CANVAS_CONFIGURE:
        apply_configure(ctx, c, m);
        break;
    case MF_VIDEO_CANVAS_BITMAP:
        apply_bitmap(ctx, c, m, block);
        break;
    case MF_VIDEO_CANVAS_WINDOW:
        // The values are stored unchecked. A zero width or height turns the window off.
        c->window_x = m.x;
        c->window_y = m.y;
        c->window_width = m.width;
        c->window_height = m.height;
        c->window_enabled = m.width != 0 && m.height != 0;
        break;
    case MF_VIDEO_CANVAS_IMAGE:
        apply_image(ctx, c, m, block);
        break;
    case MF_VIDEO_CANVAS_BLOB_RENDER:
        apply_blob_render(ctx, c, m);
        break;
    case MF_VIDEO_CANVAS_OUTPUT:
        mf_video_canvas_output_slide(ctx, object, c);
        break;
    case MF_VIDEO_CANVAS_TRACE:
        break;  // accepted, no effect
    case MF_VIDEO_CANVAS_CHANGE_SLIDE:
        apply_change_slide(ctx, object, c, m);
        break;
    default:
        mf_errorf(ctx, object->handle, "Unrecognised video canvas message.");
        break;
    }
}
