#include "media/video/h264/h264_encoder_intra8x8_quant.h"

#include <cstring>

#include "media/video/h264/h264_encoder_intra.h"

namespace {

// Forward multipliers and normative dequantisation factors by QP modulo 6
// and position class.
constexpr int kQuantMul8[6][6] = {{13107, 11428, 20972, 12222, 16777, 15481}, {11916, 10826, 19174, 11058, 14980, 14290},
                                  {10082, 8943, 15978, 9675, 12710, 11985},   {9362, 8228, 14913, 8931, 11984, 11259},
                                  {8192, 7346, 13159, 7740, 10486, 9777},     {7282, 6428, 11570, 6830, 9118, 8640}};
constexpr int kDequant8[6][6] = {{20, 18, 32, 19, 25, 24}, {22, 19, 35, 21, 28, 26}, {26, 23, 42, 24, 33, 31},
                                 {28, 25, 45, 26, 35, 33}, {32, 28, 51, 30, 40, 38}, {36, 32, 58, 34, 46, 43}};

// Position class of raster index i of an 8x8 block.
constexpr int class_of(int i)
{
    const int y = i >> 3, x = i & 7;
    if ((y & 3) == 0 && (x & 3) == 0)
        return 0;
    if ((y & 1) && (x & 1))
        return 1;
    if ((y & 3) == 2 && (x & 3) == 2)
        return 2;
    if (((y & 3) == 0 && (x & 1)) || ((y & 1) && (x & 3) == 0))
        return 3;
    if (((y & 3) == 0 && (x & 3) == 2) || ((y & 3) == 2 && (x & 3) == 0))
        return 4;
    return 5;
}

// The multipliers and scales of the 64 positions by QP modulo 6, laid out
// for the kernels.
struct position_tables
{
    alignas(16) int16_t mul[6][64];
    alignas(16) int16_t scale[6][64];
};
constexpr position_tables make_position_tables()
{
    position_tables t{};
    for (int m = 0; m < 6; m++)
        for (int i = 0; i < 64; i++) {
            t.mul[m][i] = int16_t(kQuantMul8[m][class_of(i)]);
            t.scale[m][i] = int16_t(16 * kDequant8[m][class_of(i)]);
        }
    return t;
}
constexpr position_tables kPositions = make_position_tables();

int32_t rounding_at(const int32_t* rounding, int i)
{
    return rounding != nullptr ? rounding[i] : h264_encoder_fixed_rounding(true);
}

} // namespace

void h264_encoder_i8_quantiser_set(h264_encoder_i8_quantiser* iq, int qp_div6, int qp_mod6, const int32_t* rounding)
{
    iq->rounding = rounding;
    iq->qp_div6 = qp_div6;
    iq->qp_mod6 = qp_mod6;
    memcpy(iq->q.mul, kPositions.mul[qp_mod6], sizeof(iq->q.mul));
    iq->q.shift = 16 + qp_div6;
    // The kernels add the offset to a product below 2^30 in 32 unsigned
    // bits: offsets in [0, 2^31) are exact, others take the plain code.
    const int64_t limit = int64_t(1) << (31 - qp_div6);
    bool fits = true;
    for (int i = 0; i < 64; i++) {
        const int32_t r = rounding_at(rounding, i);
        fits &= r >= 0 && r < limit;
        iq->q.add[i] = uint32_t(r) << qp_div6;
    }
    iq->vector = fits;
}

bool h264_encoder_i8_quantise(const h264_encoder_i8_quantiser* iq, const int16_t* c, int16_t* levels)
{
    if (iq->vector)
        return h264_encoder_residual.quantise_8x8(c, &iq->q, levels);
    return h264_encoder_i8_quantise_plain(iq->qp_div6, iq->qp_mod6, iq->rounding, c, levels);
}

bool h264_encoder_i8_quantise_plain(int qp_div6, int qp_mod6, const int32_t* rounding, const int16_t* c,
                                    int16_t* levels)
{
    bool any = false;
    for (int i = 0; i < 64; i++) {
        levels[i] = int16_t(
            h264_encoder_quantise_with(c[i], kQuantMul8[qp_mod6][class_of(i)], 16 + qp_div6, rounding_at(rounding, i)));
        any |= levels[i] != 0;
    }
    return any;
}

void h264_encoder_i8_dequant(int qp_div6, int qp_mod6, const int16_t* levels, int16_t* out)
{
    h264_encoder_residual.dequant_8x8(levels, kPositions.scale[qp_mod6], qp_div6, out);
}

void h264_encoder_i8_dequant_plain(int qp_div6, int qp_mod6, const int16_t* levels, int16_t* out)
{
    for (int i = 0; i < 64; i++) {
        const int v = levels[i] * 16 * kDequant8[qp_mod6][class_of(i)];
        out[i] = int16_t(qp_div6 >= 6 ? v * (1 << (qp_div6 - 6)) : (v + (1 << (5 - qp_div6))) >> (6 - qp_div6));
    }
}
