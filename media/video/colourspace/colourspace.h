#pragma once
// Conversion of video surfaces between pixel formats. Conversion never changes
// a surface in place: the caller owns one reference to the result, which may
// be the source itself or a cached version of it.

#include <cstdint>

#include "media/video/include/videosurface_pixel_format.h"
#include "media/video/videosurface/videosurface.h"

typedef videosurface_t* (*videosurface_convert_hook_t)(videosurface_t* surf, videosurface_pixel_format_t target);

// A surface of format target showing the same picture, or null when the pair
// is not supported.
videosurface_t* videosurface_convert(videosurface_t* surf, videosurface_pixel_format_t target);
// Installs (or with null removes) a converter that is asked before the built-in ones.
void videosurface_convert_set_external(videosurface_convert_hook_t fn);

// YUV420 surface copied from caller planes; the metadata pointers, when set,
// give the surface's first producer-defined 64- and 32-bit words.
videosurface_t* videosurface_create_from_raw(int width, int height, uint8_t* y, uint8_t* u, uint8_t* v, int stride_y,
                                             int stride_u, int stride_v, uint64_t* meta64, uint32_t* meta32,
                                             bool unused);
// RGB32 surface copied from caller pixels (row step counted in pixels).
videosurface_t* videosurface_create_from_raw_rgb(int width, int height, const uint32_t* pixels, int stride,
                                                 bool alpha, uint64_t* meta64, uint32_t* meta32);

// One-pixel conversions in double precision, rounded to nearest.
void convert_rgb_to_yuv_one(uint8_t r, uint8_t g, uint8_t b, uint8_t* y, uint8_t* u, uint8_t* v);
void convert_yuv_to_rgb_one(uint8_t y, uint8_t u, uint8_t v, uint8_t* r, uint8_t* g, uint8_t* b);

// The accelerated-library converter: declines every request here.
videosurface_t* ipp_videosurface_convert(videosurface_t* surf, videosurface_pixel_format_t target);
