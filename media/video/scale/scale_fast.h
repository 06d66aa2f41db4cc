#pragma once
// The fast four-tap scaler's pieces: scale sets (shuffle patterns and signed
// 8-bit weight quads per phase and vertical level), their cache, and the
// plane routine in plain and SSSE3 forms that give identical bytes.

#include <cstdint>

struct scale_set_t
{
    uint8_t shuffle[32][16];
    int8_t weights[32][32][16];  // [level][phase][4 outputs x 4 taps]
    uint32_t ratio;
    int32_t reference_count;
    uint32_t marker;
};

struct scale_data_t
{
    int16_t xo;
    int16_t yo;
};

#define XX_FACT_MAX 0x30000

scale_set_t* get_scale_set(int ratio);
scale_set_t* create_scale_set(int ratio);
void release_scale_set(scale_set_t* set);
void create_shuffle(uint8_t* pattern, float phase, float ratio);
void scale_fast_flush();

typedef void (*scale_fast_rows_fn)(const scale_set_t* set, const uint8_t* top, const uint8_t* bottom, int sw,
                                   int level, int32_t x0, int32_t xs, uint8_t* out, int dw);
// One destination row from its two source rows.
void scale_fast_row_plain(const scale_set_t* set, const uint8_t* top, const uint8_t* bottom, int sw, int level,
                          int32_t x0, int32_t xs, uint8_t* out, int dw);
void scale_fast_row_ssse3(const scale_set_t* set, const uint8_t* top, const uint8_t* bottom, int sw, int level,
                          int32_t x0, int32_t xs, uint8_t* out, int dw);

void scale_plane_fast(scale_data_t* data, const uint8_t* s, int sw, int sh, int ss, uint8_t* d, int dw, int dh, int ds);
// The row routine the plane routine uses (tests force the plain one).
void scale_fast_set_row_routine(scale_fast_rows_fn fn);
