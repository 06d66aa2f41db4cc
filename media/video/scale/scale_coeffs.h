#pragma once
// Base coefficients of the four-tap scalers: 32 sub-pixel phases of four
// weights (taps -1, 0, +1, +2), chosen by the 16.16 scaling step (source
// samples per destination sample).

#include <cstdint>

typedef float scale_coeff_table_t[32][4];

extern const float scale_tuned_coefficients[10][32][4];

// The table for a step: Catmull-Rom for strong enlargement, tuned tables
// between one half and two, smoothing kernels for strong reduction.
const scale_coeff_table_t* get_all_base_coefficients(uint32_t step);
// The weights of phase ((int)(fraction x 32)) & 31 of that table.
const float* get_one_base_coefficient(float fraction, uint32_t step);
