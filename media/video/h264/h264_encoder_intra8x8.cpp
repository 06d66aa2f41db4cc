// Intra8x8 macroblocks of the encoder: per 8x8 block the cheapest mode
// among those whose neighbours exist, predicted from the filtered
// reference samples, coded with the 8x8 transform and reconstructed as a
// decoder reconstructs it.
#include <algorithm>
#include <cstring>

#include "media/video/h264/h264_dispatch.h"
#include "media/video/h264/h264_encoder_intra.h"
#include "media/video/h264/h264_encoder_intra8x8.h"
#include "media/video/h264/h264_encoder_intra8x8_quant.h"
#include "media/video/h264/h264_encoder_intra8x8_trial.h"
#include "media/video/h264/h264_encoder_intra_trial.h"
#include "media/video/h264/h264_encoder_residual.h"
#include "media/video/h264/h264_encoder_slice.h"
#include "media/video/h264/h264_encoder_tuning.h"
#include "media/video/h264/h264_predict.h"
#include "media/video/h264/h264_transform.h"

namespace {

uint32_t sad_8x8(const uint8_t* a, int sa, const uint8_t* b, int sb)
{
    return h264_encoder_residual.sad_8x8(a, sa, b, sb);
}

// Neighbour availability of 8x8 block b (1 left, 2 above-left, 4 above, 8
// above-right) inside a macroblock with the given neighbours.
int block_neighbours(int b, bool mb_left, bool mb_top, bool mb_top_left, bool mb_top_right)
{
    const int x = (b & 1) * 8, y = (b >> 1) * 8;
    const bool left = x > 0 || mb_left;
    const bool top = y > 0 || mb_top;
    const bool top_left = b == 3 || (b == 1 && mb_top) || (b == 2 && mb_left) || (b == 0 && mb_top_left);
    // Above-right of the second block lies in the next macroblock above;
    // the third block's is the second block; the last block's is coded later.
    const bool top_right = b == 0 ? mb_top : (b == 1 ? mb_top_right : b == 2);
    return (left ? 1 : 0) | (top_left ? 2 : 0) | (top ? 4 : 0) | (top_right ? 8 : 0);
}

// Most probable mode of block b from the 4x4 blocks left of and above its
// first one: the macroblock's own blocks from modes, the neighbours' from
// the picture's mode rows (DC where not kept or unavailable). ml and mu get
// the neighbours' modes, -1 when unavailable.
int most_probable(const h264_encoder_mb_pixels* px, const int8_t* modes, int b, int have, int* ml, int* mu)
{
    const int x = (b & 1) * 8, y = (b >> 1) * 8;
    auto neighbour_mode = [&](int nx, int ny, bool available) {
        if (!available)
            return -1;
        if (nx >= 0 && ny >= 0)
            return int(modes[(ny / 8) * 2 + nx / 8]);
        if (px->modes == nullptr)
            return 2;
        const int bx = (nx < 0 ? -1 : nx / 4), by = (ny < 0 ? -1 : ny / 4);
        return int(px->modes[by * px->mode_stride + bx]);
    };
    *ml = neighbour_mode(x - 4, y, (have & 1) != 0);
    *mu = neighbour_mode(x, y - 4, (have & 4) != 0);
    return (*ml < 0 || *mu < 0) ? 2 : std::min(*ml, *mu);
}

// Stride of the first pass's copy of the macroblock and its neighbours.
constexpr int kPreStride = 32;

// The first pass of the Intra8x8 pre-filter: the four blocks' modes chosen
// on a copy of the macroblock's neighbours (the source standing in for the
// blocks not yet coded), laid out for the 8x8 prediction kernel. Gives up
// (false) when a block's best cost exceeds max_quadrant_sad or the running
// cost scaled by the escape curve reaches give_up.
bool pre_filter_modes(const h264_encoder_mb_pixels* px, const h264_intra_trial_values& tv, uint32_t escape,
                      uint32_t give_up, uint32_t max_quadrant_sad, bool mb_left, bool mb_top, bool mb_top_left,
                      bool mb_top_right, int8_t* modes)
{
    // Row 0 the row above, column 0 the column left of the macroblock; the
    // row above reaches 8 samples beyond it for the above-right block.
    alignas(16) uint8_t copy[kPreStride * 18] = {};
    uint8_t* mb = copy + kPreStride + 1;
    const int rs = px->rec_stride_y;
    if (mb_top)
        memcpy(mb - kPreStride, px->rec_y - rs, 16);
    if (mb_top_left)
        mb[-kPreStride - 1] = px->rec_y[-rs - 1];
    if (mb_top_right)
        memcpy(mb - kPreStride + 16, px->rec_y - rs + 16, 8);
    for (int y = 0; y < 16; y++) {
        if (mb_left)
            mb[y * kPreStride - 1] = px->rec_y[y * rs - 1];
        memcpy(mb + y * kPreStride, px->src_y + y * px->src_stride_y, 16);
    }
    int64_t cost = tv.i8_bias;
    for (int b = 0; b < 4; b++) {
        const int x = (b & 1) * 8, y = (b >> 1) * 8;
        const int have = block_neighbours(b, mb_left, mb_top, mb_top_left, mb_top_right);
        int ml = -1, mu = -1;
        const int mpm = most_probable(px, modes, b, have, &ml, &mu);
        uint8_t* p = mb + y * kPreStride + x;
        const uint8_t* s = px->src_y + y * px->src_stride_y + x;
        const h264_intra_block_trial best =
            h264_intra_try_modes(have, mpm, ml, mu, tv.lambda, escape, [&](int m) {
                h264_dispatch_table.predict_intra_8x8(p, kPreStride, m, have & 1, have & 4, have & 2, have & 8);
                return sad_8x8(s, px->src_stride_y, p, kPreStride);
            });
        // The later blocks see the source, not this block's trials.
        for (int r = 0; r < 8; r++)
            memcpy(p + r * kPreStride, s + r * px->src_stride_y, 8);
        cost += best.cost;
        if (best.cost > max_quadrant_sad || h264_intra_trial_gives_up(tv.escape_curve[4 * b], cost, give_up))
            return false;
        modes[b] = int8_t(best.mode);
    }
    return true;
}

} // namespace

int h264_encode_i8_macroblock(const h264_encoder_quant* q, const h264_encoder_mb_pixels* px, int chroma_mode,
                              int column, int row, uint32_t give_up, uint32_t* cost_out, uint8_t* out,
                              uint16_t* chroma_levels)
{
    // The cost to beat of an Intra16x16 choice is also its largest quadrant's.
    return h264_encode_i8_macroblock_bounded(q, px, chroma_mode, column, row, give_up, give_up, cost_out, out,
                                             chroma_levels);
}

int h264_encode_i8_macroblock_bounded(const h264_encoder_quant* q, const h264_encoder_mb_pixels* px, int chroma_mode,
                                      int column, int row, uint32_t give_up, uint32_t max_quadrant_sad,
                                      uint32_t* cost_out, uint8_t* out, uint16_t* chroma_levels)
{
    const bool mb_left = (px->avail & H264_MB_LEFT) != 0;
    const bool mb_top = (px->avail & H264_MB_ABOVE) != 0;
    const bool mb_top_left = (px->avail & H264_MB_ABOVE_LEFT) != 0;
    const bool mb_top_right = (px->avail & H264_MB_ABOVE_RIGHT) != 0;
    auto* d = reinterpret_cast<h264_i8_descriptor_t*>(out);
    memset(d, 0, sizeof(*d));
    d->base.kind = H264_DESC_I8x8;
    d->base.column = uint16_t(column);
    d->base.row = uint16_t(row);
    d->base.flags = uint16_t(px->avail);
    d->chroma_mode = uint8_t(chroma_mode);

    h264_intra_trial_values tv;
    h264_intra_trial_values_get(q, &tv);
    const uint32_t escape = uint32_t(std::max(tv.escape_8x8, 0));
    const int qd = q->qp_div6, qm = q->qp_mod6;
    int8_t modes[4] = {2, 2, 2, 2};
    // With the tuning's pre-filter the modes are chosen first, on a copy,
    // and the coding pass below only codes them.
    const bool pre_filter = q->slice != nullptr && q->slice->tune != nullptr && q->slice->tune->i8_pre_filter;
    if (pre_filter && !pre_filter_modes(px, tv, escape, give_up, max_quadrant_sad, mb_left, mb_top, mb_top_left,
                                        mb_top_right, modes))
        return 0;
    alignas(16) int16_t levels_of[4][64];
    h264_encoder_i8_quantiser quantiser;
    bool quantiser_ready = false;
    int64_t cost = tv.i8_bias;
    const int rs = px->rec_stride_y;
    // With the vector predictor each block's trial filters its reference
    // samples once and takes every mode's SAD from them in registers.
    const bool filter_once = h264_dispatch_table.predict_intra_8x8 == &h264_predict_intra_8x8_ssse3;
    for (int b = 0; b < 4; b++) {
        const int x = (b & 1) * 8, y = (b >> 1) * 8;
        const int have = block_neighbours(b, mb_left, mb_top, mb_top_left, mb_top_right);
        const bool left = have & 1, top = have & 4, top_left = have & 2, top_right = have & 8;
        int ml = -1, mu = -1;
        const int mpm = most_probable(px, modes, b, have, &ml, &mu);

        uint8_t* p = px->rec_y + y * rs + x;
        const uint8_t* s = px->src_y + y * px->src_stride_y + x;
        h264_intra_block_trial best;
        // The mode whose prediction the block holds: the chosen one needs no
        // second prediction when it was the last tried.
        int predicted = -1;
        if (pre_filter) {
            best.mode = modes[b];
            h264_dispatch_table.predict_intra_8x8(p, rs, best.mode, left, top, top_left, top_right);
            predicted = best.mode;
            best.sad = sad_8x8(s, px->src_stride_y, p, rs);
            best.cost = best.sad + uint32_t((int64_t(std::max(tv.lambda, 0)) * (best.mode == mpm ? 3 : 6) + 128) >> 8);
            cost += best.cost;
        } else if (filter_once) {
            h264_i8_trial_edge edge;
            h264_encoder_i8_trial_edge_ssse3(p, rs, left, top, top_left, top_right, &edge);
            best = h264_intra_try_modes(have, mpm, ml, mu, tv.lambda, escape, [&](int m) {
                return h264_encoder_i8_trial_sad_ssse3(&edge, m, left, top, s, px->src_stride_y);
            });
            cost += best.cost;
            if (h264_intra_trial_gives_up(tv.escape_curve[4 * b], cost, give_up))
                return 0;
        } else {
            best = h264_intra_try_modes(have, mpm, ml, mu, tv.lambda, escape, [&](int m) {
                h264_dispatch_table.predict_intra_8x8(p, rs, m, left, top, top_left, top_right);
                predicted = m;
                return sad_8x8(s, px->src_stride_y, p, rs);
            });
            cost += best.cost;
            if (h264_intra_trial_gives_up(tv.escape_curve[4 * b], cost, give_up))
                return 0;
        }
        const int best_mode = best.mode;
        modes[b] = int8_t(best_mode);
        d->modes[b] = uint8_t(best_mode == mpm ? H264_INTRA_MODE_PREDICTED
                                               : (best_mode < mpm ? best_mode : best_mode - 1));
        if (predicted != best_mode)
            h264_dispatch_table.predict_intra_8x8(p, rs, best_mode, left, top, top_left, top_right);
        if (best.sad < escape)
            continue;

        alignas(16) int16_t c[64];
        if (h264_difference_8x8_tr8x8(s, px->src_stride_y, p, rs, c) < uint32_t(std::max(tv.luma8x8_threshold, 0)))
            continue;
        h264_forward_transform_8x8(c, 1);
        int16_t* l = levels_of[b];
        // The quantiser of this QP, set at the first block that needs it.
        if (!quantiser_ready) {
            h264_encoder_i8_quantiser_set(&quantiser, qd, qm,
                                          q->rounding != nullptr ? q->rounding->luma_8x8_intra : nullptr);
            quantiser_ready = true;
        }
        if (!h264_encoder_i8_quantise(&quantiser, c, l))
            continue;
        d->base.cbp |= uint16_t(1 << b);
        // The decoder's scaling: levels times 16 times the factor, shifted by QP / 6 - 6.
        alignas(16) int16_t r[64];
        h264_encoder_i8_dequant(qd, qm, l, r);
        h264_dispatch_table.inverse_transform_8x8(r, 1);
        h264_reconstruct_8x8_tr8x8(p, rs, r);
    }

    uint16_t* levels = reinterpret_cast<uint16_t*>(out + sizeof(h264_i8_descriptor_t));
    int n = 0;
    for (int b = 0; b < 4; b++) {
        if (!(d->base.cbp & (1 << b)))
            continue;
        int count = 0;
        n += h264_encoder_i8_level_words(levels_of[b], levels + n, &count);
        d->base.luma_counts[b] = uint8_t(count);
    }
    d->base.luma_level_count = uint16_t(n);
    h264_encoder_code_chroma(q, px, chroma_mode, &d->base, chroma_levels);
    if (px->modes != nullptr)
        for (int b = 0; b < 4; b++)
            for (int k = 0; k < 4; k++)
                px->modes[((b >> 1) * 2 + (k >> 1)) * px->mode_stride + (b & 1) * 2 + (k & 1)] = modes[b];
    d->base.size = uint16_t(sizeof(h264_i8_descriptor_t) + 2 * n);
    *cost_out = uint32_t(std::clamp<int64_t>(cost, 0, UINT32_MAX));
    return d->base.size;
}
