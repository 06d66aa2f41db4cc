#include "media/video/h264/h264_encoder_inter_tr8.h"

#include <algorithm>
#include <cstring>

#include "media/video/h264/h264_dispatch.h"
#include "media/video/h264/h264_encoder_context.h"
#include "media/video/h264/h264_encoder_intra.h"
#include "media/video/h264/h264_encoder_quant8x8_tables.h"
#include "media/video/h264/h264_encoder_residual.h"
#include "media/video/h264/h264_encoder_slice.h"
#include "media/video/h264/h264_encoder_tuning.h"
#include "media/video/h264/h264_transform.h"

namespace {

using h264_quant8x8::class_of;
using h264_quant8x8::kDequant;
using h264_quant8x8::kQuantMul;

// The multipliers and the decoder's scales (16 times the factor) of every
// position by QP modulo 6, worked out once: the per-position class costs
// more than the rest of a macroblock's set-up.
struct position_rows
{
    int mul[6][64];
    int16_t scale[6][64];
};

constexpr position_rows make_rows()
{
    position_rows r{};
    for (int m = 0; m < 6; m++)
        for (int i = 0; i < 64; i++) {
            r.mul[m][i] = kQuantMul[m][class_of(i)];
            r.scale[m][i] = int16_t(16 * kDequant[m][class_of(i)]);
        }
    return r;
}

constexpr position_rows kRows = make_rows();

// The fixed inter dead zone (h264_encoder_fixed_rounding) at every
// position, for quantisers without the frame's table.
struct fixed_rounding
{
    int32_t r[64];
};

constexpr fixed_rounding make_fixed()
{
    fixed_rounding f{};
    for (int32_t& v : f.r)
        v = 65536 / 6;
    return f;
}

constexpr fixed_rounding kFixedInter = make_fixed();

// Level words one 8x8 block may take: 64 levels, and a second word for each
// run of 15 zeros or more (at most four of them beside the levels).
constexpr int kMaxWords8x8 = 72;

} // namespace

bool h264_encoder_inter_uses_tr8x8(const h264_encoder_slice* slice, int mb_width)
{
    return slice != nullptr && slice->encoder != nullptr && slice->encoder->using_8x8_transforms &&
           slice->tune != nullptr && slice->tune->p_tr8 && mb_width > 79;
}

int h264_encode_p16x16_tr8x8(const h264_encoder_quant* q, const h264_encoder_mb_pixels* px,
                             h264_base_descriptor_t* base, uint16_t* levels)
{
    const int qd = q->qp_div6, qm = q->qp_mod6;
    const uint32_t threshold = q->slice != nullptr ? uint32_t(std::max<int>(q->slice->luma8x8_threshold, 0)) : 0;
    // The quantiser is set up once a block needs it: most blocks of most
    // macroblocks stay below the threshold.
    h264_encoder_quantiser_8x8 quantiser;
    bool quantiser_set = false;
    alignas(16) int16_t quantised[4][64];
    uint16_t words[4][kMaxWords8x8];
    int word_count[4] = {}, level_count[4] = {};
    int coded = 0, total = 0;
    const int rs = px->rec_stride_y, ss = px->src_stride_y;
    for (int b = 0; b < 4; b++) {
        const int x = (b & 1) * 8, y = (b >> 1) * 8;
        alignas(16) int16_t c[64];
        if (h264_difference_8x8_tr8x8(px->src_y + y * ss + x, ss, px->rec_y + y * rs + x, rs, c) < threshold)
            continue;
        h264_forward_transform_8x8(c, 1);
        if (!quantiser_set) {
            h264_encoder_quantiser_8x8_set(&quantiser, kRows.mul[qm], 16 + qd,
                                           q->rounding != nullptr ? q->rounding->luma_8x8_inter : kFixedInter.r);
            quantiser_set = true;
        }
        if (!h264_encoder_residual.quantise_8x8(c, &quantiser, quantised[b]))
            continue;
        int score = 0;
        level_count[b] = h264_dispatch_table.block_scan_8x8(quantised[b], 0, words[b], &score, &word_count[b]);
        if (level_count[b] == 0)
            continue;
        coded |= 1 << b;
        total += score;
    }
    // A few isolated levels cost more bits than they buy back.
    if (coded != 0 && total <= 5)
        coded = 0;

    int n = 0;
    for (int b = 0; b < 4; b++) {
        if (!(coded & (1 << b)))
            continue;
        base->cbp |= uint16_t(1 << b);
        memcpy(levels + n, words[b], sizeof(uint16_t) * size_t(word_count[b]));
        n += word_count[b];
        base->luma_counts[b] = uint8_t(level_count[b]);
        alignas(16) int16_t r[64];
        h264_encoder_residual.dequant_8x8(quantised[b], kRows.scale[qm], qd, r);
        h264_dispatch_table.inverse_transform_8x8(r, 1);
        h264_reconstruct_8x8_tr8x8(px->rec_y + (b >> 1) * 8 * rs + (b & 1) * 8, rs, r);
    }
    base->luma_level_count = uint16_t(n);
    return n;
}
