#pragma once
// Rectangles and points of drawing requests, and the clip steps that shrink a
// request to the part of the surfaces (and of an optional clip window) that
// may be touched. Pure functions of their arguments.

#include <cstdint>

struct videosurface;
typedef videosurface videosurface_t;

struct videosurface_coordinates_t
{
    int16_t x, y;
};

struct videosurface_rectangle_t
{
    int16_t x, y, w, h;
};

// Sub-pixel point in 1/256 pixel.
struct videosurface_q8_coordinates_t
{
    int32_t x, y;
};

// Shrinks rect in place to its part inside the surface and inside clip (may be null).
void videosurface_clip_set_window(int surf_width, int surf_height, videosurface_rectangle_t* rect,
                                  videosurface_rectangle_t* clip);
// Fatal unless rect lies inside the surface and inside clip.
void videosurface_validate_set_window(int surf_width, int surf_height, videosurface_rectangle_t* rect,
                                      videosurface_rectangle_t* clip);
// Shrinks a copy of src_rect of src to dst_coords of a dst_width x dst_height
// destination, so each source pixel keeps its destination; then validates it.
void videosurface_clip_copy_window(int dst_width, int dst_height, videosurface_coordinates_t* dst_coords,
                                   videosurface_t* src, videosurface_rectangle_t* src_rect,
                                   videosurface_rectangle_t* dst_clip);
void videosurface_validate_copy_window(int dst_width, int dst_height, videosurface_coordinates_t* dst_coords,
                                       videosurface_t* src, videosurface_rectangle_t* src_rect,
                                       videosurface_rectangle_t* dst_clip);
// Fatal unless every field is a multiple of alignment.
void videosurface_check_rectangle_alignment(videosurface_rectangle_t rect, int alignment);
void videosurface_check_coordinate_alignment(videosurface_coordinates_t coords, int alignment);
// Clip step of the masked two-surface blend: source and mask against the window.
void clip_copy_rects(videosurface_rectangle_t& window, videosurface_rectangle_t& src_rect,
                     videosurface_rectangle_t& mask_rect, videosurface_coordinates_t& offset);
