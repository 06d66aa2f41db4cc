#pragma once
// Reduction of one byte plane by more than 2:1: each destination sample is the
// mean of the source area it covers (a direction that is not reduced is
// interpolated linearly), so fine detail averages out instead of aliasing.
// Up to 16 taps per direction the weights are 16-bit fixed point (within one
// step of the exact mean), beyond that double precision.

#include <cstdint>

// True when the sizes reduce by more than 2:1 in either direction.
bool scale_reduce_wanted(int sw, int sh, int dw, int dh);
void scale_plane_reduce(const uint8_t* s, int sw, int sh, int ss, uint8_t* d, int dw, int dh, int ds);
