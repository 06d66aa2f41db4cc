// Decision values of a QP: everything the mode decision and the intra trials
// scale with the quantiser, recomputed only when the QP changes.

#include "media/video/h264/h264_encoder_set_qp.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "media/video/h264/h264_encoder_intra.h"
#include "media/video/h264/h264_encoder_slice.h"
#include "media/video/h264/h264_encoder_tuning.h"

namespace {

// Quantiser step scale per QP (about 2^(QP/6)), 16 fractional bits of the thresholds.
constexpr int32_t kQpScale[52] = {
    42,   47,   53,   59,   67,   75,   85,   95,   106,  119,  135,  151,  170,  190,  214,   240,   270,   303,
    340,  382,  429,  481,  541,  606,  681,  765,  858,  964,  1082, 1214, 1364, 1531, 1718,  1929,  2165,  2430,
    2728, 3062, 3437, 3859, 4331, 4861, 5457, 6125, 6875, 7718, 8663, 9724, 10915, 12251, 13752, 15436};

// Tuning values that would make a trial threshold negative stop the encoder:
// a silently wrong threshold would hide the bad tuning.
void require(bool ok, const char* what)
{
    // A failed check prints its own condition text, then aborts the process rather than returning,
    // so no caller ever sees a negative intra-trial threshold.
    if (!ok) {
        std::fprintf(stderr, "%s\n", what);
        std::abort();
    }
}

// Maps a luma QP plus the tuning's chroma offset to the chroma QP: sums below 0 give 0, sums above
// 51 give 39, and the rest go through h264_encoder_chroma_qp with a zero offset.
int chroma_qp_of(int qp, int offset)
{
    const int i = std::clamp(qp + offset, -16, 67);
    if (i < 0)
        return 0;
    if (i > 51)
        return 39;
    return h264_encoder_chroma_qp(i, 0);
}

// Key scaled by the global threshold scale and the quantiser step.
int32_t scaled(int32_t key, int32_t g, int32_t s) { return ((key * g) >> 8) * s >> 16; }

// Bits of the signed Exp-Golomb code of a vector difference of magnitude v.
int32_t mvd_bits(int v)
{
    // Length of the signed Exp-Golomb code: v = 1 gives 3 bits, 2 and 3 give 5, and 4 to 7 give 7,
    // so that 2 * floor(log2 v) + 3 holds.
    if (v == 0)
        return 1;
    int log2 = 0;
    while ((v >> (log2 + 1)) != 0)
        log2++;
    return 2 * log2 + 3;
}

} // namespace

// The two trailing int parameters are unused; the result depends only on the rounded, adjusted QP,
// cached in decision_qp.
void h264_encoder_set_qp(h264_encoder_slice* slice, float qp, bool hq, bool lq, bool static_limited, int column,
                         bool priority, int, int)
{
    const h264_encoder_tuning& t = *slice->tune;
    int q = int(qp + 0.5f);
    // Inside the high-quality strip the QP drops by one; every other column gets two more, before
    // the clamp to 4..50.
    if (slice->hq_strip_width != 0)
        q += column >= slice->hq_strip_column && column < slice->hq_strip_column + slice->hq_strip_width ? -1 : 2;
    q = std::clamp(q, 4, 50);
    if (slice->desperation == 1)
        q = std::max(q, 36);
    else if (slice->desperation >= 2)
        q = 50;
    // Only a change of the final QP recomputes anything, so a call that changes hq, lq, priority
    // or static_limited but keeps the same QP leaves the earlier values in place.
    if (q == slice->decision_qp)
        return;
    slice->decision_qp = int16_t(q);
    slice->qp_div6 = int16_t(q / 6);
    slice->qp_mod6 = int16_t(q % 6);
    const int cq = chroma_qp_of(q, t.chroma_qp_index_offset);
    slice->chroma_qp_div6 = int16_t(cq / 6);
    slice->chroma_qp_mod6 = int16_t(cq % 6);

    // lq takes precedence over hq when both are set.
    enum { kMedium, kHigh, kLow } level = lq ? kLow : hq ? kHigh : kMedium;
    auto pick = [level](int hq_key, int mq_key, int lq_key) {
        return level == kLow ? lq_key : level == kHigh ? hq_key : mq_key;
    };
    // Luma keys scale with the luma QP's step, chroma keys with the chroma QP's step; for example,
    // key 256 with g 256 at QP 24 gives (256 * 681) >> 16 = 2.
    const int32_t g = t.global_thr_scale, s = kQpScale[q], sc = kQpScale[cq];
    const int32_t luma_key = pick(t.thr_4x4_luma_hq, t.thr_4x4_luma_mq, t.thr_4x4_luma_lq);
    // The fast-skip floors are applied before the priority shrink, so a priority region can end
    // below them.
    int32_t v[5] = {
        scaled(luma_key, g, s),
        scaled(pick(t.thr_4x4_chroma_hq, t.thr_4x4_chroma_mq, t.thr_4x4_chroma_lq), g, sc),
        scaled((t.thr_8x8_scale * luma_key) >> 8, g, s),
        std::max<int32_t>(scaled(pick(t.thr_fast_skip_hq, t.thr_fast_skip_mq, t.thr_fast_skip_lq), g, s),
                          t.thr_fast_skip_min),
        std::max<int32_t>(
            scaled(pick(t.thr_very_fast_skip_hq, t.thr_very_fast_skip_mq, t.thr_very_fast_skip_lq), g, s),
            t.thr_very_fast_skip_min),
    };
    // A priority region is coded finer: its thresholds shrink to two thirds.
    if (priority)
        for (int32_t& x : v)
            x = 2 * x / 3;
    // The values are narrowed to 16 bits without a range check.
    slice->luma_threshold = int16_t(v[0]);
    slice->chroma_threshold = int16_t(v[1]);
    slice->luma8x8_threshold = int16_t(v[2]);
    slice->fast_skip_threshold = int16_t(v[3]);
    slice->very_fast_skip_threshold = int16_t(v[4]);

    // Escape curve: 256 at -1 and 15, the three tuned points at 3, 7 and 11,
    // linear in quarter steps between them.
    const int32_t points[5] = {256, t.i4_escape_0, t.i4_escape_1, t.i4_escape_2, 256};
    // Entry i lies at curve position i + 1: i = 3 is exactly the first tuned point, i = 5 is the
    // rounded midpoint of the first two, and i = 15 is 256.
    for (int i = 0; i < 16; i++) {
        const int k = (i + 1) / 4, w = (i + 1) % 4;
        const int32_t hi = k < 4 ? points[k + 1] : points[4];
        slice->escape_curve[i] = int16_t(((4 - w) * points[k] + w * hi + 2) / 4);
    }
    // This raises the fast-skip threshold by half after the priority shrink, so 40 becomes 60.
    if (static_limited)
        slice->fast_skip_threshold = int16_t((3 * slice->fast_skip_threshold) >> 1);

    // lambda carries 8 fractional bits per bit, as the rounding of (n * lambda + 128) >> 8 below
    // shows: lambda 512 gives bits1 = 2, bits3 = 6 and bits5 = 10.
    const int32_t lambda = (pick(t.lambda_hq, t.lambda_mq, t.lambda_lq) * s) >> 7;
    slice->lambda = int16_t(lambda);
    std::fill(slice->lambda8, slice->lambda8 + 8, int16_t(lambda));

    const bool low = level == kLow;
    const int32_t b = low ? t.skip_bias_lq : t.skip_bias_hq;
    // 33 entries that fall linearly with i, with the division by 6 done before the lambda
    // multiply.
    for (int i = 0; i <= 32; i++)
        slice->skip_bias[i] = int16_t((lambda * (b * (37 - i) / 6)) >> 12);
    const int16_t bits1 = int16_t((lambda + 128) >> 8), bits3 = int16_t((3 * lambda + 128) >> 8),
                  bits5 = int16_t((5 * lambda + 128) >> 8);
    slice->chroma_mode_bias[0] = bits1;
    slice->chroma_mode_bias[1] = bits3;
    slice->chroma_mode_bias[2] = bits3;
    slice->chroma_mode_bias[3] = bits5;

    slice->thr_i4[0] = ((low ? t.check_i4_sad_thr_p_mb_lq : t.check_i4_sad_thr_p_mb_hq) * lambda) >> 6;
    slice->thr_i8[0] = ((low ? t.check_i8_sad_thr_p_mb_lq : t.check_i8_sad_thr_p_mb_hq) * lambda) >> 6;
    // The second thresholds derive from the first ones, so they have to follow them.
    slice->thr_i4[1] = (slice->thr_i4[0] * t.skip_i4_thr_multiplier) >> 6;
    slice->thr_i8[1] = (slice->thr_i8[0] * t.skip_i8_thr_multiplier) >> 6;
    require(slice->thr_i8[1] >= 0, "slice->thr_i8[1]>=0");
    require(slice->thr_i8[0] >= 0, "slice->thr_i8[0]>=0");

    // Reference-index costs are the lengths of their codes.
    std::fill(slice->ref_idx_cost, slice->ref_idx_cost + 4, int16_t(0));
    // With one active reference every cost stays 0; with two, each index costs one bit; with more,
    // the indices cost 1, 3, 3 and 5 bits.
    if (slice->num_ref_idx_active == 2) {
        slice->ref_idx_cost[0] = bits1;
        slice->ref_idx_cost[1] = bits1;
    } else if (slice->num_ref_idx_active > 2) {
        slice->ref_idx_cost[0] = bits1;
        slice->ref_idx_cost[1] = bits3;
        slice->ref_idx_cost[2] = bits3;
        if (slice->num_ref_idx_active > 3)
            slice->ref_idx_cost[3] = bits5;
    }
    // Per-magnitude vector cost: the code length times lambda, plus a linear bias in sixteenths; m
    // = 4 costs (7 * lambda + 128) >> 8 + bias * 4 / 16.
    for (int m = 0; m < 256; m++)
        slice->mv_cost[m] = int16_t(((mvd_bits(m) * lambda + 128) >> 8) + ((t.mv_linear_bias * m) >> 4));
    slice->plane_check_margin =
        int16_t(((t.plane16_check_bias_multiplier * lambda) >> 8) + t.plane16_check_bias_offset);

    slice->partition_bias[0] = int16_t(((low ? t.p8_filter_bias_lq : t.p8_filter_bias_hq) * lambda) >> 8);
    slice->partition_bias[1] = int16_t(((low ? t.ph_filter_bias_lq : t.ph_filter_bias_hq) * lambda) >> 8);
    slice->partition_bias[2] = int16_t(((low ? t.p8_select_bias_lq : t.p8_select_bias_hq) * lambda) >> 8);
    slice->partition_bias[3] = int16_t(((low ? t.ph_select_bias_lq : t.ph_select_bias_hq) * lambda) >> 8);

    // Division by 4096 rather than a shift, so negative products round toward zero.
    slice->i16_bias = int16_t((low ? t.i16_bias_multiplier_lq : t.i16_bias_multiplier_hq) * lambda / 4096 +
                              (low ? t.i16_bias_offset_lq : t.i16_bias_offset_hq));
    slice->i8_bias = int16_t((low ? t.i8_bias_multiplier_lq : t.i8_bias_multiplier_hq) * lambda / 4096 +
                             (low ? t.i8_bias_offset_lq : t.i8_bias_offset_hq));
    const int32_t et = low ? t.early_terminate_max_sad_lq : t.early_terminate_max_sad_hq;
    // Priority regions allow early termination at a maximum SAD 1.5 times higher.
    slice->early_terminate_sad = int16_t(priority ? 3 * et / 2 : et);
}
