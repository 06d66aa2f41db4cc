#include "media/video/h264/h264_encoder_intra.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "media/video/h264/h264_encoder_context.h"
#include "media/video/h264/h264_encoder_intra_trial.h"
#include "media/video/h264/h264_encoder_residual.h"
#include "media/video/h264/h264_encoder_slice.h"
#include "media/video/h264/h264_encoder_tuning.h"
#include "media/video/h264/h264_predict.h"
#include "media/video/h264/h264_transform.h"

namespace {

// Forward multipliers and dequantisation scales by QP modulo 6 and position
// class (both coordinates even, one odd, both odd).
constexpr int kQuantMul[6][3] = {{13107, 8066, 5243}, {11916, 7490, 4660}, {10082, 6554, 4194},
                                 {9362, 5825, 3647},  {8192, 5243, 3355},  {7282, 4559, 2893}};
constexpr int kDequant[6][3] = {{10, 13, 16}, {11, 14, 18}, {13, 16, 20}, {14, 18, 23}, {16, 20, 25}, {18, 23, 29}};
// QPc for qPi 30..51; below 30 QPc equals qPi.
constexpr uint8_t kChromaQp[22] = {29, 30, 31, 32, 32, 33, 34, 34, 35, 35, 36,
                                   36, 37, 37, 37, 38, 38, 38, 39, 39, 39, 39};
// Luma Intra16x16 mode to the chroma mode of the same direction.
constexpr uint8_t kChromaModeOf16x16[4] = {2, 1, 0, 3};

// luma4x4BlkIdx of the block holding sample (x, y) of the macroblock.
int block_at(int x, int y) { return 8 * (y / 8) + 4 * (x / 8) + 2 * ((y % 8) / 4) + ((x % 8) / 4); }

int position_class(int i)
{
    const int odd = (i & 1) + ((i >> 2) & 1);
    return odd;
}

void transform_blocks(const uint8_t* src, int ss, const uint8_t* pred, int ps, int size, int16_t (*blocks)[16])
{
    h264_encoder_residual.transform_blocks(src, ss, pred, ps, size, blocks);
}

// Per-position tables of a 4x4 block by QP modulo 6, and the fixed dead
// zone's rounding, laid out once instead of for every block.
struct position_tables
{
    int mul[6][16];
    int16_t dequant[6][16];
    int32_t fixed_rounding[2][16]; // inter, intra
};

constexpr position_tables make_position_tables()
{
    position_tables t{};
    for (int m = 0; m < 6; m++)
        for (int i = 0; i < 16; i++) {
            const int odd = (i & 1) + ((i >> 2) & 1);
            t.mul[m][i] = kQuantMul[m][odd];
            t.dequant[m][i] = int16_t(kDequant[m][odd]);
        }
    for (int i = 0; i < 16; i++) {
        t.fixed_rounding[0][i] = 65536 / 6;
        t.fixed_rounding[1][i] = 65536 / 3;
    }
    return t;
}

constexpr position_tables kPositionTables = make_position_tables();
static_assert(kPositionTables.fixed_rounding[0][0] == h264_encoder_fixed_rounding(false) &&
              kPositionTables.fixed_rounding[1][0] == h264_encoder_fixed_rounding(true));

// Rounding offsets of a 4x4 block in raster order: the frame's table, or
// the fixed dead zone.
const int32_t* rounding_4x4(const int32_t* table, bool intra)
{
    return table != nullptr ? table : kPositionTables.fixed_rounding[intra ? 1 : 0];
}

// The quantiser of a 4x4 block's coefficients at (qp_div6, qp_mod6).
void set_quantiser(h264_encoder_quantiser* out, int qp_div6, int qp_mod6, const int32_t* rounding)
{
    h264_encoder_quantiser_set(out, kPositionTables.mul[qp_mod6], 15 + qp_div6, rounding);
}

// Whether every level of a 4x4 block of at most the given SAD is 0 with q.
// A coefficient is at most 1, 2 or 4 times the SAD by its position class
// (the largest transform weights are 1 and 2 in each direction), so a
// level is 0 wherever that bound times the multiplier, plus the offset,
// stays below one step.
bool levels_provably_zero(const h264_encoder_quantiser& q, uint32_t sad)
{
    // Most blocks that reach the test fail at once, at the first position.
    const uint64_t step = uint64_t(1) << q.shift;
    for (int i = 0; i < 16; i++)
        if ((uint64_t(sad) << position_class(i)) * uint64_t(q.mul[i]) + q.add[i] >= step)
            return false;
    return true;
}

// Whether to run the zero test of kind (0 luma, 1 chroma) now, and its
// bookkeeping: a success turns the test on for good, a run of failures
// leaves it to every 16th call.
bool zero_test_due(const h264_encoder_quant* q, int kind)
{
    return q->zero_test_credit[kind] >= 0 || (q->zero_test_probe++ & 15) == 0;
}

void zero_test_note(const h264_encoder_quant* q, int kind, bool zero)
{
    int8_t& credit = q->zero_test_credit[kind];
    credit = int8_t(zero ? std::min(std::max<int>(credit, 0) + 1, 8) : std::max(credit - 1, -1));
}

// Dequantisation scales by position; with_dc false leaves position 0 at 1
// so that it carries a DC value already scaled.
void set_dequant(int16_t* scale, int qp_div6, int qp_mod6, bool with_dc)
{
    for (int i = 0; i < 16; i++)
        scale[i] = int16_t(kPositionTables.dequant[qp_mod6][i] << qp_div6);
    if (!with_dc)
        scale[0] = 1;
}

const int32_t* luma_table(const h264_encoder_quant* q, bool intra)
{
    if (q->rounding == nullptr)
        return nullptr;
    return intra ? q->rounding->luma_4x4_intra : q->rounding->luma_4x4_inter;
}

const int32_t* chroma_table(const h264_encoder_quant* q, bool intra)
{
    if (q->rounding == nullptr)
        return nullptr;
    return intra ? q->rounding->chroma_4x4_intra : q->rounding->chroma_4x4_inter;
}

// The quantiser of DC values: one multiplier and offset for every position.
// The vector quantisers work in 32 bits, which holds every sum here: DC
// values lie within 16 bits (a chroma plane's 2x2 transform within
// 4 * 4080, the luma Hadamard halved within 32640), the multipliers below
// 2^14, and the offsets below 2^23 for every QP up to 51.
void set_dc_quantiser(h264_encoder_quantiser* out, int multiplier, int shift, uint32_t add)
{
    out->shift = shift;
    for (int i = 0; i < 16; i++) {
        out->mul[i] = int16_t(multiplier);
        out->add[i] = add;
    }
}

// Dequantised block of AC levels with the DC value dc, inverse transformed
// and added to the prediction at p; scale from set_dequant without the DC.
void reconstruct_block(uint8_t* p, int s, const int16_t* q, int dc, const int16_t* scale)
{
    alignas(16) int16_t l[16];
    memcpy(l, q, sizeof l);
    l[0] = int16_t(dc);
    h264_encoder_residual.dequant_add_4x4(p, s, l, scale);
}

// The 4x4 Hadamard of H.264 (the matrix is symmetric).
constexpr int kH4[4][4] = {{1, 1, 1, 1}, {1, 1, -1, -1}, {1, -1, -1, 1}, {1, -1, 1, -1}};

void hadamard_4x4(const int* in, int* out)
{
    int t[16];
    for (int r = 0; r < 4; r++)
        for (int c = 0; c < 4; c++) {
            int v = 0;
            for (int k = 0; k < 4; k++)
                v += kH4[r][k] * in[4 * k + c];
            t[4 * r + c] = v;
        }
    for (int r = 0; r < 4; r++)
        for (int c = 0; c < 4; c++) {
            int v = 0;
            for (int k = 0; k < 4; k++)
                v += t[4 * r + k] * kH4[k][c];
            out[4 * r + c] = v;
        }
}

// Chroma of one plane: DC levels (2x2 transform, raster order) and the AC
// levels of its four blocks with their level words.
struct chroma_plane_levels
{
    int dc[4];
    alignas(16) int16_t ac[4][16];
    uint16_t words[4][16];
    uint8_t counts[4];
    uint32_t ac_mask; // blocks with AC levels
    int ac_score;     // decimation estimate of the AC levels
};

// Transform and AC quantisation of one plane; f gets the 2x2 transform of
// its four DC coefficients (within 16 bits: each DC within 16 * 255).
// With zero_test, a plane whose SAD keeps every level at 0 skips the
// transform (its levels and f are 0; returns true). Its 2x2 DC values are
// at most its SAD too, and position 0's bound covers their levels: the
// same multiplier against a step twice as large, with an offset below
// half of it.
bool quantise_chroma_plane(const h264_encoder_quantiser& quantiser, bool zero_test, const uint8_t* src, int ss,
                           const uint8_t* pred, int ps, chroma_plane_levels* out, int16_t* f)
{
    if (zero_test && levels_provably_zero(quantiser, h264_encoder_residual.sad_8x8(src, ss, pred, ps))) {
        out->ac_mask = 0;
        out->ac_score = 0;
        for (int b = 0; b < 4; b++) {
            out->counts[b] = 0;
            f[b] = 0;
        }
        return true;
    }
    int16_t dc[4];
    out->ac_mask = h264_encoder_residual.transform_quantise_ac(src, ss, pred, ps, 8, &quantiser, dc, out->ac);
    const int c0 = dc[0], c1 = dc[1], c2 = dc[2], c3 = dc[3];
    f[0] = int16_t(c0 + c1 + c2 + c3);
    f[1] = int16_t(c0 - c1 + c2 - c3);
    f[2] = int16_t(c0 + c1 - c2 - c3);
    f[3] = int16_t(c0 - c1 - c2 + c3);
    out->ac_score = 0;
    for (int b = 0; b < 4; b++) {
        out->counts[b] = 0;
        if (!(out->ac_mask & (1u << b)))
            continue;
        int score = 0;
        out->counts[b] = uint8_t(h264_encoder_residual.scan_4x4(out->ac[b], 1, out->words[b], &score));
        out->ac_score += score;
    }
    return false;
}

// The DC values a decoder adds to the four blocks of a plane.
void chroma_dc_values(const int* l, int qd, int qm, int out[4])
{
    const int g[4] = {l[0] + l[1] + l[2] + l[3], l[0] - l[1] + l[2] - l[3], l[0] + l[1] - l[2] - l[3],
                      l[0] - l[1] - l[2] + l[3]};
    for (int b = 0; b < 4; b++)
        out[b] = ((g[b] * kDequant[qm][0]) << qd) >> 1;
}

} // namespace

int h264_encoder_chroma_qp(int qp, int offset)
{
    int i = qp + offset;
    if (i < 0)
        i = 0;
    if (i > 51)
        i = 51;
    return i < 30 ? i : kChromaQp[i - 30];
}

void h264_encoder_quant_set(h264_encoder_quant* q, int qp, int offset)
{
    q->qp = qp;
    q->qp_div6 = qp / 6;
    q->qp_mod6 = qp % 6;
    q->chroma_qp = h264_encoder_chroma_qp(qp, offset);
    q->chroma_qp_div6 = q->chroma_qp / 6;
    q->chroma_qp_mod6 = q->chroma_qp % 6;
    // About 0.85 * 2^((QP - 12) / 6), the usual SAD-domain multiplier.
    q->lambda = std::max(1, int(std::lround(0.85 * std::exp2((qp - 12) / 6.0))));
}

namespace {

// The macroblock being coded lies outside the source picture's coding region.
bool outside_region(const h264_encoder_quant* q)
{
    return q->slice != nullptr && (q->slice->mb_flags & H264_MB_OUTSIDE_REGION) != 0;
}

void set_modes(const h264_encoder_mb_pixels* px, int mode)
{
    if (px->modes == nullptr)
        return;
    for (int y = 0; y < 4; y++)
        for (int x = 0; x < 4; x++)
            px->modes[y * px->mode_stride + x] = int8_t(mode);
}

// Both chroma planes predicted with chroma_mode, coded into the descriptor's
// chroma pattern and counts and into chroma_levels, and reconstructed.
} // namespace

void h264_encoder_code_chroma(const h264_encoder_quant* q, const h264_encoder_mb_pixels* px, int chroma_mode,
                              h264_base_descriptor_t* base, uint16_t* chroma_levels, bool skippable)
{
    const bool left = (px->avail & H264_MB_LEFT) != 0;
    const bool top = (px->avail & H264_MB_ABOVE) != 0;
    const bool intra = chroma_mode >= 0;
    if (intra)
        q->horizontal_chroma_run = int16_t(chroma_mode == 1 && top ? q->horizontal_chroma_run + 1 : 0);
    chroma_plane_levels planes[2];
    uint8_t* crec[2] = {px->rec_u, px->rec_v};
    const uint8_t* csrc[2] = {px->src_u, px->src_v};
    const int qd = q->chroma_qp_div6, qm = q->chroma_qp_mod6;
    h264_encoder_quantiser quantiser;
    set_quantiser(&quantiser, qd, qm, rounding_4x4(chroma_table(q, intra), intra));
    // The DC transforms of both planes (Cb 0-3, Cr 4-7) quantised in one call.
    h264_encoder_quantiser dc_quantiser;
    const int dc_shift = 16 + qd;
    const uint32_t dc_add = uint32_t((int64_t(h264_encoder_fixed_rounding(intra)) << dc_shift) >> 16);
    set_dc_quantiser(&dc_quantiser, kQuantMul[qm][0], dc_shift, dc_add);
    alignas(16) int16_t dc_in[16] = {};
    const bool zero_test = zero_test_due(q, 1);
    bool zero_plane = false;
    for (int c = 0; c < 2; c++) {
        if (intra)
            h264_encoder_residual.predict_chroma(crec[c], px->rec_stride_uv, crec[c] - px->rec_stride_uv,
                                                 chroma_mode, left, top);
        zero_plane |= quantise_chroma_plane(quantiser, zero_test, csrc[c], px->src_stride_uv, crec[c],
                                            px->rec_stride_uv, &planes[c], dc_in + 4 * c);
    }
    if (zero_test)
        zero_test_note(q, 1, zero_plane);
    alignas(16) int16_t dc_levels[16];
    h264_encoder_residual.quantise_4x4(dc_in, &dc_quantiser, dc_levels);
    for (int c = 0; c < 2; c++)
        for (int i = 0; i < 4; i++)
            planes[c].dc[i] = dc_levels[4 * c + i];
    // Decimation: a plane's AC of a few isolated ones is dropped, and all AC
    // when what is left of both is still that cheap (more so for a
    // macroblock that would otherwise be skipped).
    int kept = 0;
    for (int c = 0; c < 2; c++) {
        if (planes[c].ac_score <= 4)
            planes[c].ac_score = 0;
        kept += planes[c].ac_score;
    }
    // A macroblock outside the picture's coding region keeps no chroma AC.
    const bool cac = !outside_region(q) && kept > (skippable ? 7 : 5);
    // DC levels whose values a decoder rounds away add nothing.
    int dc_values[2][4];
    bool dc_visible = false, dc_any = false;
    for (int c = 0; c < 2; c++) {
        chroma_dc_values(planes[c].dc, qd, qm, dc_values[c]);
        for (int b = 0; b < 4; b++) {
            dc_visible |= ((dc_values[c][b] + 32) >> 6) != 0;
            dc_any |= planes[c].dc[b] != 0;
        }
    }
    const bool cdc = cac || (dc_any && dc_visible);
    int16_t scale[16];
    if (cdc)
        set_dequant(scale, qd, qm, false);
    for (int c = 0; c < 2 && cdc; c++) {
        // Blocks with AC levels go through the inverse transform; the others
        // only add their DC value (an inverse transform of a lone DC is flat).
        const uint32_t with_ac = cac && planes[c].ac_score != 0 ? planes[c].ac_mask : 0;
        alignas(8) int16_t dc_only[4];
        bool any_dc_only = false;
        for (int b = 0; b < 4; b++) {
            dc_only[b] = 0;
            if (with_ac & (1u << b))
                reconstruct_block(crec[c] + (b >> 1) * 4 * px->rec_stride_uv + (b & 1) * 4, px->rec_stride_uv,
                                  planes[c].ac[b], dc_values[c][b], scale);
            else
                dc_only[b] = int16_t(dc_values[c][b]);
            any_dc_only |= dc_only[b] != 0;
        }
        if (any_dc_only)
            h264_encoder_residual.add_dc(crec[c], px->rec_stride_uv, 8, dc_only);
    }
    int cn = 0;
    if (cdc) {
        for (int c = 0; c < 2; c++) {
            // The 2x2 DC list is in raster order.
            int count = 0, zeros = 0;
            for (int i = 0; i < 4; i++) {
                const int v = planes[c].dc[i];
                if (v == 0) {
                    zeros++;
                    continue;
                }
                chroma_levels[cn + count++] = h264_level(v, zeros);
                zeros = 0;
            }
            base->chroma_dc_counts[c] = uint8_t(count);
            cn += count;
        }
        base->cbp |= 0x10;
    }
    if (cac) {
        for (int c = 0; c < 2; c++)
            for (int b = 0; b < 4; b++) {
                const int count = planes[c].ac_score != 0 ? planes[c].counts[b] : 0;
                memcpy(chroma_levels + cn, planes[c].words[b], sizeof(uint16_t) * size_t(count));
                base->chroma_ac_counts[4 * c + b] = uint8_t(count);
                cn += count;
            }
        base->cbp |= 0x20;
    }
    base->chroma_level_count = uint16_t(cn);
}

int h264_encoder_code_luma_4x4(const h264_encoder_quant* q, const h264_encoder_mb_pixels* px,
                               h264_base_descriptor_t* base, uint16_t* levels)
{
    const int qd = q->qp_div6, qm = q->qp_mod6;
    alignas(16) int16_t quantised[16][16];
    h264_encoder_quantiser quantiser;
    set_quantiser(&quantiser, qd, qm, rounding_4x4(luma_table(q, false), false));
    // The sixteen blocks in one kernel call; a quadrant is coded when one of
    // its four blocks (raster bits 0x33 shifted by the quadrant) has levels.
    // A macroblock whose SAD (which bounds each block's) keeps every level
    // at 0 has none, without the transform.
    if (zero_test_due(q, 0)) {
        const uint32_t sad =
            h264_encoder_residual.sad_16x16(px->src_y, px->src_stride_y, px->rec_y, px->rec_stride_y);
        const bool zero = levels_provably_zero(quantiser, sad);
        zero_test_note(q, 0, zero);
        if (zero) {
            base->cbp &= uint16_t(~15);
            base->luma_level_count = 0;
            return 0;
        }
    }
    const uint32_t coded = h264_encoder_residual.transform_quantise_16x16(px->src_y, px->src_stride_y, px->rec_y,
                                                                          px->rec_stride_y, &quantiser, quantised);
    for (int quad = 0; quad < 4; quad++)
        if (coded & (0x33u << ((quad & 1) * 2 + (quad >> 1) * 8)))
            base->cbp |= uint16_t(1 << quad);
    // Decimation: a quadrant of a few isolated ones costs more bits than it
    // buys back; so does a macroblock of only a few of them. The level words
    // of the blocks with levels come with their scores.
    uint16_t words[16][16];
    uint8_t counts[16] = {};
    int kept = 0;
    for (int quad = 0; quad < 4; quad++) {
        if (!(base->cbp & (1 << quad)))
            continue;
        int score = 0;
        for (int j = 0; j < 4; j++) {
            const int k = 4 * quad + j;
            const int raster = (h264_blk4x4_y(k) / 4) * 4 + h264_blk4x4_x(k) / 4;
            if (!(coded & (1u << raster)))
                continue;
            int block_score = 0;
            counts[raster] = uint8_t(h264_encoder_residual.scan_4x4(quantised[raster], 0, words[raster], &block_score));
            score += block_score;
        }
        if (score <= 4)
            base->cbp &= uint16_t(~(1 << quad));
        else
            kept += score;
    }
    if (kept <= 5)
        base->cbp &= uint16_t(~15);
    int n = 0;
    int16_t scale[16];
    if (base->cbp & 15)
        set_dequant(scale, qd, qm, true);
    for (int k = 0; k < 16; k++) {
        const int raster = (h264_blk4x4_y(k) / 4) * 4 + h264_blk4x4_x(k) / 4;
        if (!(base->cbp & (1 << (k / 4))))
            continue;
        const int count = counts[raster];
        memcpy(levels + n, words[raster], sizeof(uint16_t) * size_t(count));
        base->luma_counts[k] = uint8_t(count);
        n += count;
        if (count == 0)
            continue;
        h264_encoder_residual.dequant_add_4x4(px->rec_y + h264_blk4x4_y(k) * px->rec_stride_y + h264_blk4x4_x(k),
                                              px->rec_stride_y, quantised[raster], scale);
    }
    base->luma_level_count = uint16_t(n);
    return n;
}


int h264_choose_i16_mode(const h264_encoder_mb_pixels* px, uint32_t* sad_out)
{
    const bool left = (px->avail & H264_MB_LEFT) != 0;
    const bool top = (px->avail & H264_MB_ABOVE) != 0;
    const bool top_left = (px->avail & H264_MB_ABOVE_LEFT) != 0;
    // The least SAD among the predictions whose neighbours exist, DC first.
    static constexpr int kOrder[4] = {2, 0, 1, 3};
    int mode = 2;
    uint32_t best = UINT32_MAX;
    for (int m : kOrder) {
        if ((m == 0 && !top) || (m == 1 && !left) || (m == 3 && !(top && left && top_left)))
            continue;
        h264_encoder_residual.predict_16x16(px->rec_y, px->rec_stride_y, m, left, top, top_left);
        const uint32_t sad = h264_encoder_residual.sad_16x16(px->src_y, px->src_stride_y, px->rec_y, px->rec_stride_y);
        if (sad < best) {
            best = sad;
            mode = m;
        }
    }
    if (sad_out != nullptr)
        *sad_out = best;
    return mode;
}

int h264_encode_i16_macroblock(const h264_encoder_quant* q, const h264_encoder_mb_pixels* px, int mode, int column,
                               int row, uint8_t* out, uint16_t* chroma_levels, int chroma_mode)
{
    const bool left = (px->avail & H264_MB_LEFT) != 0;
    const bool top = (px->avail & H264_MB_ABOVE) != 0;
    const bool top_left = (px->avail & H264_MB_ABOVE_LEFT) != 0;
    uint8_t* rec = px->rec_y;
    const int rs = px->rec_stride_y;
    h264_encoder_residual.predict_16x16(rec, rs, mode, left, top, top_left);

    auto* d = reinterpret_cast<h264_i16_descriptor_t*>(out);
    memset(d, 0, sizeof(*d));
    d->base.kind = H264_DESC_I16x16;
    d->base.column = uint16_t(column);
    d->base.row = uint16_t(row);
    d->base.flags = uint16_t(px->avail);
    d->mode = uint8_t(mode);
    uint16_t* levels = reinterpret_cast<uint16_t*>(out + sizeof(h264_i16_descriptor_t));

    // Luma: 16 blocks in raster order of blocks, AC levels and DC
    // coefficients in one call; DCs through the Hadamard.
    const int qd = q->qp_div6, qm = q->qp_mod6;
    alignas(16) int16_t ac[16][16];
    int16_t dc_coeff[16];
    h264_encoder_quantiser quantiser;
    set_quantiser(&quantiser, qd, qm, rounding_4x4(luma_table(q, true), true));
    const uint32_t ac_mask =
        h264_encoder_residual.transform_quantise_ac(px->src_y, px->src_stride_y, rec, rs, 16, &quantiser, dc_coeff, ac);
    int dc_in[16], dc_t[16], dc_level[16];
    for (int i = 0; i < 16; i++)
        dc_in[i] = dc_coeff[i];
    hadamard_4x4(dc_in, dc_t);
    alignas(16) int16_t dc_half[16], dc_level16[16];
    for (int i = 0; i < 16; i++)
        dc_half[i] = int16_t(dc_t[i] >> 1);
    h264_encoder_quantiser dc_quantiser;
    set_dc_quantiser(&dc_quantiser, kQuantMul[qm][0], 16 + qd, uint32_t(2 * ((int64_t(1) << (qd + 15)) / 3)));
    h264_encoder_residual.quantise_4x4(dc_half, &dc_quantiser, dc_level16);
    for (int i = 0; i < 16; i++)
        dc_level[i] = dc_level16[i];
    // Decimation of the AC levels: per 8x8 quadrant, then the macroblock.
    // A kept quadrant scores above 4, so it holds levels: the macroblock
    // has AC levels exactly when what is kept scores above 5.
    uint16_t words[16][16];
    uint8_t counts[16] = {};
    int kept = 0;
    bool quadrant_kept[4] = {false, false, false, false};
    for (int quad = 0; quad < 4; quad++) {
        int score = 0;
        for (int j = 0; j < 4; j++) {
            const int k = 4 * quad + j;
            const int raster = (h264_blk4x4_y(k) / 4) * 4 + h264_blk4x4_x(k) / 4;
            if (!(ac_mask & (1u << raster)))
                continue;
            int block_score = 0;
            counts[raster] = uint8_t(h264_encoder_residual.scan_4x4(ac[raster], 1, words[raster], &block_score));
            score += block_score;
        }
        if (score > 4) {
            quadrant_kept[quad] = true;
            kept += score;
        }
    }
    // Outside the picture's coding region only the DC levels may stand.
    const bool ac_any = !outside_region(q) && kept > 5;

    int dc_score = 0;
    int n = h264_encoder_residual.scan_4x4(dc_level16, 0, levels, &dc_score);
    d->dc_count = uint8_t(n);
    if (ac_any) {
        // Blocks in the writer's order: 8x8 quadrants, then 4x4 blocks inside each.
        for (int k = 0; k < 16; k++) {
            const int raster = (h264_blk4x4_y(k) / 4) * 4 + h264_blk4x4_x(k) / 4;
            const int count = quadrant_kept[k / 4] ? counts[raster] : 0;
            memcpy(levels + n, words[raster], sizeof(uint16_t) * size_t(count));
            d->base.luma_counts[k] = uint8_t(count);
            n += count;
        }
        d->base.cbp = 15;
    }
    d->base.luma_level_count = uint16_t(n);

    // Reconstruction as a decoder sees the levels: blocks with AC levels
    // through the inverse transform, the others adding their DC value alone.
    int dc_rec[16];
    hadamard_4x4(dc_level, dc_rec);
    int16_t scale[16];
    set_dequant(scale, qd, qm, false);
    alignas(16) int16_t dc_only[16];
    bool any_dc_only = false;
    for (int b = 0; b < 16; b++) {
        const int dc = ((dc_rec[b] * kDequant[qm][0] << qd) + 2) >> 2;
        const int quad = ((b >> 3) << 1) | ((b & 3) >> 1);
        dc_only[b] = 0;
        if (ac_any && quadrant_kept[quad] && (ac_mask & (1u << b)))
            reconstruct_block(rec + (b >> 2) * 4 * rs + (b & 3) * 4, rs, ac[b], dc, scale);
        else
            dc_only[b] = int16_t(dc);
        any_dc_only |= dc_only[b] != 0;
    }
    if (any_dc_only)
        h264_encoder_residual.add_dc(rec, rs, 16, dc_only);

    // Chroma with the given mode, or the prediction of the luma direction.
    d->chroma_mode = uint8_t(chroma_mode >= 0 ? chroma_mode : kChromaModeOf16x16[mode]);
    h264_encoder_code_chroma(q, px, d->chroma_mode, &d->base, chroma_levels);
    set_modes(px, 2);
    d->base.size = uint16_t(sizeof(h264_i16_descriptor_t) + 2 * n);
    return d->base.size;
}

int h264_chroma_mode_of_i16(int mode) { return kChromaModeOf16x16[mode & 3]; }

int h264_choose_chroma_mode(const h264_encoder_quant* q, const h264_encoder_mb_pixels* px, int default_mode)
{
    const bool left = (px->avail & H264_MB_LEFT) != 0;
    const bool top = (px->avail & H264_MB_ABOVE) != 0;
    const bool top_left = (px->avail & H264_MB_ABOVE_LEFT) != 0;
    // Each mode pays for its code (DC 1 bit, horizontal and vertical 3,
    // plane 5): the slice's biases, or without a slice 0.6 of the
    // quantiser's lambda a bit. Horizontal costs more once several
    // macroblocks in a row below coded rows chose it.
    int bias[4];
    if (q->slice != nullptr) {
        for (int m = 0; m < 4; m++)
            bias[m] = q->slice->chroma_mode_bias[m];
    } else {
        const int side = q->lambda * 154;
        bias[0] = (side + 128) >> 8;
        bias[1] = bias[2] = (3 * side + 128) >> 8;
        bias[3] = (5 * side + 128) >> 8;
    }
    bias[1] += 16 * std::max(q->horizontal_chroma_run - 2, 0);
    int best_mode = default_mode;
    uint32_t best = UINT32_MAX;
    uint8_t* crec[2] = {px->rec_u, px->rec_v};
    const uint8_t* csrc[2] = {px->src_u, px->src_v};
    for (int m = 0; m < 4; m++) {
        if ((m == 1 && !left) || (m == 2 && !top) || (m == 3 && !(left && top && top_left)))
            continue;
        // Cr is not looked at once Cb alone costs as much as the best.
        uint32_t cost = 0;
        for (int c = 0; c < 2 && cost < best; c++) {
            h264_encoder_residual.predict_chroma(crec[c], px->rec_stride_uv, crec[c] - px->rec_stride_uv, m, left,
                                                 top);
            cost += h264_encoder_residual.sad_8x8(csrc[c], px->src_stride_uv, crec[c], px->rec_stride_uv);
        }
        cost += uint32_t(std::max(bias[m], 0));
        if (cost < best) {
            best = cost;
            best_mode = m;
        }
    }
    return best_mode;
}

void h264_intra_trial_values_get(const h264_encoder_quant* q, h264_intra_trial_values* v)
{
    // Without decision values: the mode codes at about 4 and 2 lambda, no
    // early exits, and the running cost taken as it is.
    static constexpr int16_t kFlat[16] = {256, 256, 256, 256, 256, 256, 256, 256,
                                          256, 256, 256, 256, 256, 256, 256, 256};
    const h264_encoder_slice* sl = q->slice;
    if (sl == nullptr) {
        *v = {q->lambda * 171, 0, 0, 0, 0, kFlat};
        return;
    }
    const h264_encoder_tuning* t = sl->tune;
    v->lambda = sl->lambda;
    v->escape_4x4 = t != nullptr ? t->i4_thr_mult * sl->luma_threshold / 64 : 0;
    v->escape_8x8 = t != nullptr ? t->i8_thr_mult * sl->luma8x8_threshold / 64 : 0;
    v->luma8x8_threshold = sl->luma8x8_threshold;
    v->i8_bias = sl->i8_bias;
    v->escape_curve = sl->escape_curve;
}

int h264_encode_i4_macroblock(const h264_encoder_quant* q, const h264_encoder_mb_pixels* px, int chroma_mode,
                              int column, int row, uint32_t give_up, uint32_t* cost_out, uint8_t* out,
                              uint16_t* chroma_levels)
{
    const bool mb_left = (px->avail & H264_MB_LEFT) != 0;
    const bool mb_top = (px->avail & H264_MB_ABOVE) != 0;
    const bool mb_top_left = (px->avail & H264_MB_ABOVE_LEFT) != 0;
    const bool mb_top_right = (px->avail & H264_MB_ABOVE_RIGHT) != 0;
    auto* d = reinterpret_cast<h264_i4_descriptor_t*>(out);
    memset(d, 0, sizeof(*d));
    d->base.kind = H264_DESC_I4x4;
    d->base.column = uint16_t(column);
    d->base.row = uint16_t(row);
    d->base.flags = uint16_t(px->avail);
    d->chroma_mode = uint8_t(chroma_mode);

    h264_intra_trial_values tv;
    h264_intra_trial_values_get(q, &tv);
    const uint32_t escape = uint32_t(std::max(tv.escape_4x4, 0));
    int8_t modes[16];
    alignas(16) int16_t levels_of[16][16];
    int64_t cost = 0;
    const int qd = q->qp_div6, qm = q->qp_mod6;
    h264_encoder_quantiser quantiser;
    set_quantiser(&quantiser, qd, qm, rounding_4x4(luma_table(q, true), true));
    int16_t scale[16];
    set_dequant(scale, qd, qm, true);
    uint16_t coded = 0; // blocks with levels
    for (int k = 0; k < 16; k++) {
        const int x = h264_blk4x4_x(k), y = h264_blk4x4_y(k);
        const bool left = x > 0 || mb_left;
        const bool top = y > 0 || mb_top;
        const bool top_left = (x > 0 && y > 0) || (x == 0 && y > 0 && mb_left) || (y == 0 && x > 0 && mb_top) ||
                              (x == 0 && y == 0 && mb_top_left);
        bool top_right;
        if (y == 0)
            top_right = x < 12 ? mb_top : mb_top_right;
        else
            top_right = x + 4 < 16 && block_at(x + 4, y - 1) < k;
        const int have = (left ? 1 : 0) | (top_left ? 2 : 0) | (top ? 4 : 0) | (top_right ? 8 : 0);

        // Most probable mode from the left and upper blocks.
        auto neighbour_mode = [&](int nx, int ny, bool available) {
            if (!available)
                return -1;
            if (nx >= 0 && ny >= 0)
                return int(modes[block_at(nx, ny)]);
            if (px->modes == nullptr)
                return 2;
            const int bx = (nx < 0 ? -1 : nx / 4), by = (ny < 0 ? -1 : ny / 4);
            return int(px->modes[by * px->mode_stride + bx]);
        };
        const int ml = neighbour_mode(x - 4, y, left);
        const int mu = neighbour_mode(x, y - 4, top);
        const int mpm = (ml < 0 || mu < 0) ? 2 : std::min(ml, mu);

        uint8_t* p = px->rec_y + y * px->rec_stride_y + x;
        const uint8_t* s = px->src_y + y * px->src_stride_y + x;
        const h264_intra_block_trial best =
            h264_intra_try_modes(have, mpm, ml, mu, tv.lambda, escape, [&](int m) {
                h264_predict_intra_4x4(p, px->rec_stride_y, m, left, top, top_left, top_right);
                return h264_encoder_residual.sad_4x4(s, px->src_stride_y, p, px->rec_stride_y);
            });
        cost += best.cost;
        if (h264_intra_trial_gives_up(tv.escape_curve[k], cost, give_up))
            return 0;
        const int best_mode = best.mode;
        modes[k] = int8_t(best_mode);
        d->modes[k] = uint8_t(best_mode == mpm ? H264_INTRA_MODE_PREDICTED : (best_mode < mpm ? best_mode
                                                                                                : best_mode - 1));
        h264_predict_intra_4x4(p, px->rec_stride_y, best_mode, left, top, top_left, top_right);
        // A block predicted that well carries no residual.
        if (best.sad < escape)
            continue;
        alignas(16) int16_t c[1][16];
        transform_blocks(s, px->src_stride_y, p, px->rec_stride_y, 4, c);
        if (h264_encoder_residual.quantise_4x4(c[0], &quantiser, levels_of[k])) {
            coded |= uint16_t(1 << k);
            d->base.cbp |= uint16_t(1 << (k / 4));
            h264_encoder_residual.dequant_add_4x4(p, px->rec_stride_y, levels_of[k], scale);
        }
    }

    uint16_t* levels = reinterpret_cast<uint16_t*>(out + sizeof(h264_i4_descriptor_t));
    int n = 0;
    for (int k = 0; k < 16; k++)
        if (coded & (1 << k)) {
            int score = 0;
            const int count = h264_encoder_residual.scan_4x4(levels_of[k], 0, levels + n, &score);
            d->base.luma_counts[k] = uint8_t(count);
            n += count;
        }
    d->base.luma_level_count = uint16_t(n);
    h264_encoder_code_chroma(q, px, chroma_mode, &d->base, chroma_levels);
    if (px->modes != nullptr)
        for (int k = 0; k < 16; k++)
            px->modes[(h264_blk4x4_y(k) / 4) * px->mode_stride + h264_blk4x4_x(k) / 4] = modes[k];
    d->base.size = uint16_t(sizeof(h264_i4_descriptor_t) + 2 * n);
    *cost_out = uint32_t(std::min<int64_t>(cost, UINT32_MAX));
    return d->base.size;
}

int h264_encode_intra_macroblock(const h264_encoder_quant* q, const h264_encoder_mb_pixels* px, int column, int row,
                                 uint8_t* out, uint16_t* chroma_levels, bool intra8x8)
{
    uint32_t sad16 = 0;
    const int mode16 = h264_choose_i16_mode(px, &sad16);
    const int chroma_mode = q->chroma_mode_search ? h264_choose_chroma_mode(q, px, h264_chroma_mode_of_i16(mode16))
                                                  : h264_chroma_mode_of_i16(mode16);
    // The cost to beat is the Intra16x16 one: its SAD and the slice's bias
    // (without a slice a few bits of its longer type). Intra8x8 is tried
    // first, then Intra4x4 where the tuning allows it (never in a
    // rud-restricted stream), each only when that cost lies above its trial
    // threshold (lambda-scaled, of the slice's quality); the first that
    // holds out codes the macroblock.
    const h264_encoder_slice* sl = q->slice;
    uint32_t chosen = sad16 + uint32_t(q->lambda * 6);
    bool i4_allowed = true;
    int64_t thr4 = -1, thr8 = -1;
    if (sl != nullptr) {
        chosen = sad16 + uint32_t(std::max<int>(sl->i16_bias, 0));
        if (const h264_encoder_tuning* t = sl->tune; t != nullptr) {
            const bool lq = sl->low_quality;
            thr4 = (int64_t(lq ? t->check_i4_sad_thr_i_mb_lq : t->check_i4_sad_thr_i_mb_hq) * sl->lambda) >> 6;
            thr8 = (int64_t(lq ? t->check_i8_sad_thr_i_mb_lq : t->check_i8_sad_thr_i_mb_hq) * sl->lambda) >> 6;
        }
        if (sl->tune != nullptr && !sl->tune->i4)
            i4_allowed = false;
        if (sl->encoder != nullptr && sl->encoder->rud_restricted)
            i4_allowed = false;
    }
    uint32_t cost = 0;
    if (intra8x8 && thr8 < int64_t(chosen)) {
        const int n = h264_encode_i8_macroblock(q, px, chroma_mode, column, row, chosen, &cost, out, chroma_levels);
        if (n > 0)
            return n;
    }
    if (i4_allowed && thr4 < int64_t(chosen)) {
        const int n = h264_encode_i4_macroblock(q, px, chroma_mode, column, row, chosen, &cost, out, chroma_levels);
        if (n > 0)
            return n;
    }
    return h264_encode_i16_macroblock(q, px, mode16, column, row, out, chroma_levels, chroma_mode);
}
