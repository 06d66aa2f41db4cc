#pragma once
// The four-by-four tap cubic scaler's pieces, exposed for tests.

#include <cstdint>

#define FOUR_TAP_FIXED_COEFF_SHIFT 6

// Four weights quantised to signed bytes summing to 64, tap -1 in the low byte.
uint32_t make_coeffs_s8(float c0, float c1, float c2, float c3);
void scale_plane_cubic(const uint8_t* s, int sw, int sh, int ss, uint8_t* d, int dw, int dh, int ds);
