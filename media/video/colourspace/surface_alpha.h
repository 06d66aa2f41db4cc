#pragma once
// Alpha-plane helpers of YUV420 surfaces.

#include "media/video/videosurface/videosurface.h"

// Row `row` of the chroma alpha plane from two rows of the luma alpha plane.
void videosurface_halved_alpha_row(uint8_t* dst, videosurface_t* s, int row);
// Builds the chroma alpha plane and flags it present.
void videosurface_set_uv_alpha(videosurface_t* s);
// Multiplies Y, U and V by their alpha and flags the surface premultiplied.
void videosurface_premultiply_alpha(videosurface_t* s);
