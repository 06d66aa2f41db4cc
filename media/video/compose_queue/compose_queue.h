#pragma once
// Deferred drawing of one composed picture. The owner opens a frame, posts
// fills and copies back to front, and closes the frame; only then is anything
// drawn, tile by tile, starting in each tile at the last request that covers
// it opaquely. A frame made of one untouched source is returned without
// drawing (passthrough). One owner, one thread at a time; no locks.

#include <cstdint>

#include "media/video/surface_draw/surface_geometry.h"
#include "media/video/videosurface/videosurface.h"

#define COMPOSE_QUEUE_FLAG_ALLOW_PASSTHROUGH 1u
#define COMPOSE_QUEUE_FLAG_AUTO_CROP 2u
#define COMPOSE_QUEUE_FLAG_MASK 8u

#define COMPOSE_QUEUE_MARKER 0x3637FA5Fu
#define COMPOSE_QUEUE_MARKER_DEAD 0xB245217Du

// Posting flag: the request does not widen the extent (automatic crop).
#define COMPOSE_QUEUE_POST_NO_EXTENT 1u

struct compose_queue_op_solid_colour_t
{
    int16_t x, y, w, h;
    uint32_t colour;
};

struct compose_queue_op_surface_copy_t
{
    int16_t src_x, src_y, w, h;
    int16_t dst_x, dst_y;
    int16_t src_index;
    uint8_t alpha;
    int16_t mask_x, mask_y, mask_w, mask_h;
};

struct compose_queue_t
{
    struct
    {
        videosurface_t* videosurface;
    } dst;
    videosurface_t** src;
    int32_t num_src;
    int32_t max_src;
    uint8_t* buf;
    int32_t buf_size;
    int32_t buf_used;
    int32_t start;
    videosurface_rectangle_t clip;
    struct
    {
        int16_t x, y, w, h;
    } extent;
    videosurface_pixel_format_t fmt;
    int32_t width;
    int32_t height;
    uint32_t marker;
    bool started_frame;
    videosurface_t* passthrough_parent;
    int32_t passthrough_x;
    int32_t passthrough_y;
    uint32_t flags;
};

compose_queue_t* compose_queue_create();
void compose_queue_destroy(compose_queue_t* q);
void compose_queue_start_frame(compose_queue_t* q, videosurface_pixel_format_t fmt, int width, int height,
                               uint32_t flags);
void compose_queue_start_frame(compose_queue_t* q, videosurface_t* dst, uint32_t flags);
void compose_queue_post_op_solid_colour(compose_queue_t* q, int x, int y, int w, int h, uint32_t colour,
                                        uint32_t flags);
void compose_queue_post_op_surface_copy(compose_queue_t* q, int src_x, int src_y, int dst_x, int dst_y, int w, int h,
                                        videosurface_t* src, uint8_t alpha, uint32_t flags);
void compose_queue_post_op_surface_copy_subpixel(compose_queue_t* q, int src_x, int src_y, int dst_x_q8,
                                                 int dst_y_q8, int w, int h, videosurface_t* src, uint8_t alpha,
                                                 uint32_t flags);
void compose_queue_set_clip_window(compose_queue_t* q, videosurface_rectangle_t clip);
void compose_queue_reset_clip_window(compose_queue_t* q);
// Draws the frame; the caller owns the returned picture. out_x and out_y (may
// be null) receive its position within the frame.
videosurface_t* compose_queue_end_frame(compose_queue_t* q, int* out_x, int* out_y);
