#pragma once
// Plane routines of the exact-ratio box scalers, plain and SSSE3; each SSSE3
// routine gives exactly the plain routine's bytes.

#include <cstdint>

// Destination (i, j) = avg(avg(s[2i][2j], s[2i+1][2j]), avg(s[2i][2j+1], s[2i+1][2j+1])), avg rounding up.
void scale_plane_half_plain(const uint8_t* s, int ss, uint8_t* d, int dw, int dh, int ds);
void scale_plane_half_ssse3(const uint8_t* s, int ss, uint8_t* d, int dw, int dh, int ds);
// 3x3 source blocks to 2x2 destination blocks with weights 57, 28, 28, 14 in 1/128.
// sw, sh bound the reads: missing samples repeat the last row or column.
void scale_plane_two_thirds_plain(const uint8_t* s, int sw, int sh, int ss, uint8_t* d, int dw, int dh, int ds);
void scale_plane_two_thirds_ssse3(const uint8_t* s, int sw, int sh, int ss, uint8_t* d, int dw, int dh, int ds);
