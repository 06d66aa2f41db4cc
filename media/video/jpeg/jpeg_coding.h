#pragma once
// JPEG and PNG coding of video surfaces held in memory buffers.

#include <cstdint>

#include "media/video/videosurface/videosurface.h"

struct media_environment;

// A YUV420 surface (one reference) from a baseline or progressive 4:2:0 JPEG,
// or null for data that is not such a JPEG or is corrupt.
videosurface_t* jpeg_decode(media_environment* env, const uint8_t* data, int length);
// Writes a JPEG of the surface into out; the byte count, or 0 when the
// surface cannot be coded or the JPEG does not fit out_size.
int jpeg_encode(videosurface_t* surf, uint8_t* out, int out_size, int quality);
// PNG is not coded: null and 0.
videosurface_t* png_decode(media_environment* env, const uint8_t* data, int length);
int png_encode(media_environment* env, videosurface_t* surf, uint8_t* out, int out_size);
