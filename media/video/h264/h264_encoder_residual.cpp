/*
 * Holds the residual coding kernels, namely transform, quantise, dequantise, reconstruct,
 * prediction and SAD, behind one global table of function pointers. Callers go through the table,
 * which starts with the portable versions; h264_encoder_residual_setup swaps in the SSSE3 set when
 * the CPU reports it. The portable quantisers read per-position multipliers and rounding offsets
 * that h264_encoder_quantiser_set and h264_encoder_quantiser_8x8_set precompute. The 16x16 and AC
 * paths chain the block transform and the 4x4 quantiser, and return a bit mask of the blocks that
 * have nonzero levels.
 */
#include "media/video/h264/h264_encoder_residual.h"

#include <cstdlib>

#include "media/media_common/misc/zq_cpu_info.h"
#include "media/video/h264/h264_encoder_intra.h"
#include "media/video/h264/h264_predict.h"
#include "media/video/h264/h264_transform.h"

// The table is initialised statically, so it works before setup runs; the order of the
// initialisers must follow the member order of h264_encoder_residual_kernels.
h264_encoder_residual_kernels h264_encoder_residual = {
    h264_encoder_transform_blocks_slow, h264_encoder_quantise_4x4_slow, h264_encoder_dequant_add_4x4_slow,
    h264_encoder_sad_16x16_slow, h264_encoder_sad_4x4_slow, h264_encoder_sad_8x8_slow, h264_predict_intra_chroma,
    h264_predict_intra_16x16, h264_encoder_transform_quantise_16x16_slow, h264_encoder_transform_quantise_ac_slow,
    h264_encoder_add_dc_slow, h264_block_scan_4x4_slow, h264_encoder_quantise_8x8_slow, h264_encoder_dequant_8x8_slow};

// Resets to the portable set first, so a later call without the SSSE3 bit drops any SSSE3 kernels.
void h264_encoder_residual_setup(unsigned caps)
{
    h264_encoder_residual = {h264_encoder_transform_blocks_slow, h264_encoder_quantise_4x4_slow,
                             h264_encoder_dequant_add_4x4_slow, h264_encoder_sad_16x16_slow, h264_encoder_sad_4x4_slow,
                             h264_encoder_sad_8x8_slow,          h264_predict_intra_chroma,   h264_predict_intra_16x16,
                             h264_encoder_transform_quantise_16x16_slow, h264_encoder_transform_quantise_ac_slow,
                             h264_encoder_add_dc_slow, h264_block_scan_4x4_slow, h264_encoder_quantise_8x8_slow,
                             h264_encoder_dequant_8x8_slow};
    if (caps & ZQ_CPU_CAP_SSSE3)
        h264_encoder_residual = {h264_encoder_transform_blocks_ssse3, h264_encoder_quantise_4x4_ssse3,
                                 h264_encoder_dequant_add_4x4_ssse3, h264_encoder_sad_16x16_ssse3,
                                 h264_encoder_sad_4x4_ssse3, h264_encoder_sad_8x8_ssse3, h264_encoder_predict_chroma_ssse3,
                                 h264_encoder_predict_16x16_ssse3, h264_encoder_transform_quantise_16x16_ssse3,
                                 h264_encoder_transform_quantise_ac_ssse3, h264_encoder_add_dc_ssse3,
                                 h264_block_scan_4x4_ssse3, h264_encoder_quantise_8x8_ssse3,
                                 h264_encoder_dequant_8x8_ssse3};
}

namespace {

// Stores the multipliers as 16 bits and folds the 16-bit scaling into add. For example, shift 20
// with rounding 3 gives add 48, and shift 10 with rounding 1000 gives 15.
void set_quantiser(int n, int16_t* mul, uint32_t* add, const int* multiplier, int shift, const int32_t* rounding)
{
    for (int i = 0; i < n; i++)
        mul[i] = int16_t(multiplier[i]);
    // (rounding << shift) >> 16 in 32 bits, one shift for all (the low 32
    // bits of a left shift do not depend on the bits shifted out).
    if (shift >= 16 && shift < 48) {
        for (int i = 0; i < n; i++)
            add[i] = uint32_t(rounding[i]) << (shift - 16);
    } else if (shift >= 0 && shift < 16) {
        for (int i = 0; i < n; i++)
            add[i] = uint32_t(rounding[i] >> (16 - shift));
    } else {
        for (int i = 0; i < n; i++)
            add[i] = uint32_t((int64_t(rounding[i]) << shift) >> 16);
    }
}

// level = (|c| * mul + add) >> shift, capped at H264_ENCODER_MAX_LEVEL, with the sign of c
// restored. For example, c = -100, mul 13107, add 0 and shift 15 gives -39. Returns whether any
// level is nonzero.
template <typename Q>
bool quantise(int n, const int16_t* c, const Q* q, int16_t* levels)
{
    bool any = false;
    for (int i = 0; i < n; i++) {
        const int a = c[i] < 0 ? -c[i] : c[i];
        int l = int((int64_t(a) * q->mul[i] + q->add[i]) >> q->shift);
        if (l > H264_ENCODER_MAX_LEVEL)
            l = H264_ENCODER_MAX_LEVEL;
        levels[i] = int16_t(c[i] < 0 ? -l : l);
        any |= l != 0;
    }
    return any;
}

} // namespace

// 4x4 form: 16 positions in raster order.
void h264_encoder_quantiser_set(h264_encoder_quantiser* q, const int* multiplier, int shift, const int32_t* rounding)
{
    q->shift = shift;
    set_quantiser(16, q->mul, q->add, multiplier, shift, rounding);
}

// 8x8 form: 64 positions in raster order.
void h264_encoder_quantiser_8x8_set(h264_encoder_quantiser_8x8* q, const int* multiplier, int shift,
                                    const int32_t* rounding)
{
    q->shift = shift;
    set_quantiser(64, q->mul, q->add, multiplier, shift, rounding);
}

bool h264_encoder_quantise_8x8_slow(const int16_t* c, const h264_encoder_quantiser_8x8* q, int16_t* levels)
{
    return quantise(64, c, q, levels);
}

// Multiplies by the scale, then shifts left by qp_div6 - 6 or rounds and shifts right by 6 -
// qp_div6. For example, qp_div6 4 turns 100 into (100 + 2) >> 2 = 25, and qp_div6 7 doubles it.
void h264_encoder_dequant_8x8_slow(const int16_t* levels, const int16_t* scale, int qp_div6, int16_t* out)
{
    for (int i = 0; i < 64; i++) {
        const int v = levels[i] * scale[i];
        out[i] = int16_t(qp_div6 >= 6 ? v * (1 << (qp_div6 - 6)) : (v + (1 << (5 - qp_div6))) >> (6 - qp_div6));
    }
}

// Writes the (size/4)^2 residual blocks in raster order of blocks; for example, size 8 gives 4
// blocks with block 3 at the bottom right.
void h264_encoder_transform_blocks_slow(const uint8_t* src, int ss, const uint8_t* pred, int ps, int size,
                                        int16_t (*blocks)[16])
{
    const int per_row = size / 4;
    for (int by = 0; by < per_row; by++)
        for (int bx = 0; bx < per_row; bx++) {
            int16_t* c = blocks[by * per_row + bx];
            for (int y = 0; y < 4; y++)
                for (int x = 0; x < 4; x++)
                    c[4 * y + x] = int16_t(src[(4 * by + y) * ss + 4 * bx + x] - pred[(4 * by + y) * ps + 4 * bx + x]);
            h264_forward_transform_4x4(c, 1);
        }
}

// Bit b of the returned mask is set when block b has any nonzero level.
uint32_t h264_encoder_transform_quantise_16x16_slow(const uint8_t* src, int ss, const uint8_t* pred, int ps,
                                                    const h264_encoder_quantiser* q, int16_t (*levels)[16])
{
    int16_t blocks[16][16];
    h264_encoder_transform_blocks_slow(src, ss, pred, ps, 16, blocks);
    uint32_t mask = 0;
    for (int b = 0; b < 16; b++)
        if (h264_encoder_quantise_4x4_slow(blocks[b], q, levels[b]))
            mask |= 1u << b;
    return mask;
}

// Keeps each block's transform DC unquantised in dc, zeroes the quantised DC, and builds the mask
// from AC levels only. The local array limits size to 16.
uint32_t h264_encoder_transform_quantise_ac_slow(const uint8_t* src, int ss, const uint8_t* pred, int ps, int size,
                                                 const h264_encoder_quantiser* q, int16_t* dc, int16_t (*levels)[16])
{
    int16_t blocks[16][16];
    h264_encoder_transform_blocks_slow(src, ss, pred, ps, size, blocks);
    uint32_t mask = 0;
    for (int b = 0; b < (size / 4) * (size / 4); b++) {
        dc[b] = blocks[b][0];
        h264_encoder_quantise_4x4_slow(blocks[b], q, levels[b]);
        levels[b][0] = 0;
        for (int i = 1; i < 16; i++)
            if (levels[b][i] != 0)
                mask |= 1u << b;
    }
    return mask;
}

// Adds each 4x4 block's rounded DC, (dc + 32) >> 6, to all its pixels and clamps the result to
// 0..255. For example, dc 100 adds 2 and dc -40 subtracts 1.
void h264_encoder_add_dc_slow(uint8_t* p, int s, int size, const int16_t* dc)
{
    const int per_row = size / 4;
    for (int y = 0; y < size; y++)
        for (int x = 0; x < size; x++) {
            const int v = p[y * s + x] + ((dc[(y / 4) * per_row + x / 4] + 32) >> 6);
            p[y * s + x] = uint8_t(v < 0 ? 0 : (v > 255 ? 255 : v));
        }
}

bool h264_encoder_quantise_4x4_slow(const int16_t* c, const h264_encoder_quantiser* q, int16_t* levels)
{
    return quantise(16, c, q, levels);
}

// Scales the levels, inverse transforms them and adds the result into the prediction at p.
void h264_encoder_dequant_add_4x4_slow(uint8_t* p, int s, const int16_t* levels, const int16_t* scale)
{
    int16_t d[16];
    for (int i = 0; i < 16; i++)
        d[i] = int16_t(levels[i] * scale[i]);
    h264_inverse_transform_4x4(d, 1);
    h264_reconstruct_4x4(p, s, d);
}

// Sum of absolute differences; the 4x4 and 8x8 versions below work the same way over smaller
// blocks.
uint32_t h264_encoder_sad_16x16_slow(const uint8_t* a, int sa, const uint8_t* b, int sb)
{
    uint32_t sad = 0;
    for (int y = 0; y < 16; y++)
        for (int x = 0; x < 16; x++)
            sad += uint32_t(abs(a[y * sa + x] - b[y * sb + x]));
    return sad;
}

uint32_t h264_encoder_sad_4x4_slow(const uint8_t* a, int sa, const uint8_t* b, int sb)
{
    uint32_t sad = 0;
    for (int y = 0; y < 4; y++)
        for (int x = 0; x < 4; x++)
            sad += uint32_t(abs(a[y * sa + x] - b[y * sb + x]));
    return sad;
}

uint32_t h264_encoder_sad_8x8_slow(const uint8_t* a, int sa, const uint8_t* b, int sb)
{
    uint32_t sad = 0;
    for (int y = 0; y < 8; y++)
        for (int x = 0; x < 8; x++)
            sad += uint32_t(abs(a[y * sa + x] - b[y * sb + x]));
    return sad;
}
