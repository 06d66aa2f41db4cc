#pragma once
// Comparison of two pictures in planar 4:2:0 (other formats are converted):
// the PSNR of each plane and whether chosen planes are bit-identical.

#include "media/video/videosurface/videosurface.h"

// Writes the PSNR in dB of each plane whose pointer is not null (1000 for
// identical planes). Surfaces of different sizes print an error and leave the
// results untouched. verbose prints every mismatching tile.
void videosurface_psnr(videosurface_t* a, videosurface_t* b, float* y, float* u, float* v, bool verbose);
// True when every selected plane is identical (true when none is selected).
bool videosurface_compare_eq(videosurface_t* a, videosurface_t* b, bool y, bool u, bool v);
