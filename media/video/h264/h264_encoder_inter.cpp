#include "media/video/h264/h264_encoder_inter.h"

#include <emmintrin.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "media/media_common/misc/zq_media_control.h"
#include "media/video/h264/h264_dispatch.h"
#include "media/video/h264/h264_encoder_context.h"
#include "media/video/h264/h264_encoder_inter_tr8.h"
#include "media/video/h264/h264_encoder_intra8x8.h"
#include "media/video/h264/h264_encoder_mc.h"
#include "media/video/h264/h264_encoder_output.h"
#include "media/video/h264/h264_encoder_residual.h"
#include "media/video/h264/h264_encoder_search.h"
#include "media/video/h264/h264_encoder_slice.h"
#include "media/video/h264/h264_encoder_tuning.h"
#include "media/video/mhint/mhint.h"

namespace {

// Cost of one bit of a vector or reference index in SAD units without the
// slice's decision values: 0.6 of the quantiser's lambda.
int vector_lambda(const h264_encoder_quant* q) { return std::max(1, q->lambda * 10 / 16); }

struct neighbour
{
    bool available;
    int ref;
    int x, y;
};

// The macroblock being decided: its quadrants whose partition is chosen.
struct current_mb
{
    h264_encoder_mb_motion motion;
    int decided; // bit per quadrant
};

int quadrant_of(int bx, int by) { return (by >> 1) * 2 + (bx >> 1); }

// The 4x4 block (bx, by), in blocks relative to the macroblock at (column,
// row), as a neighbour for vector prediction: blocks of the macroblock itself
// count once their partition is chosen, blocks right of it never.
neighbour block_at(const h264_encoder_inter_picture* pic, int column, int row, const current_mb* cur, int bx, int by)
{
    neighbour n{false, -1, 0, 0};
    const h264_encoder_mb_motion* m = nullptr;
    if (by >= 0 && bx >= 0) {
        if (bx >= 4 || cur == nullptr || !((cur->decided >> quadrant_of(bx, by)) & 1))
            return n;
        m = &cur->motion;
    } else {
        int c = column, r = row;
        if (by < 0) {
            r--;
            by += 4;
        }
        if (bx < 0) {
            c--;
            bx += 4;
        } else if (bx >= 4) {
            c++;
            bx -= 4;
        }
        if (c < 0 || r < 0 || c >= pic->mb_width)
            return n;
        const int idx = r * pic->mb_width + c;
        if (idx < pic->first_mb)
            return n;
        m = &pic->motion[idx];
    }
    const int qd = quadrant_of(bx, by);
    n.available = true;
    n.ref = m->ref[qd];
    if (n.ref >= 0) {
        n.x = m->mv[qd][0];
        n.y = m->mv[qd][1];
    }
    return n;
}

int median(int a, int b, int c) { return std::max(std::min(a, b), std::min(std::max(a, b), c)); }

// Bits of a reference index among refs: none for one, one for two, else ue(v).
int ref_bits(int refs, int r)
{
    if (refs <= 1)
        return 0;
    if (refs == 2)
        return 1;
    return 2 * (31 - __builtin_clz(uint32_t(r) + 1)) + 1;
}

// Vector predictor for reference ref from the left (a), above (b) and
// above-right or above-left (c) neighbours of a partition, after the
// directional neighbour of a 16x8 or 8x16 one (null for other shapes).
void predict_from(const neighbour& a, const neighbour& b, const neighbour& c, const neighbour* directional, int ref,
                  int* px, int* py)
{
    if (directional != nullptr && directional->ref == ref) {
        *px = directional->x;
        *py = directional->y;
        return;
    }
    if (!b.available && !c.available && a.available) {
        *px = a.x;
        *py = a.y;
        return;
    }
    const int matches = (a.ref == ref) + (b.ref == ref) + (c.ref == ref);
    if (matches == 1) {
        const neighbour& m = a.ref == ref ? a : (b.ref == ref ? b : c);
        *px = m.x;
        *py = m.y;
    } else {
        *px = median(a.x, b.x, c.x);
        *py = median(a.y, b.y, c.y);
    }
}

// Vector predictor of the partition of w4 x h4 blocks at block (x4, y4) for
// reference ref: the directional rules of 16x8 and 8x16 partitions, else
// the median of the left, above and above-right (or above-left) neighbours.
void predict_partition(const h264_encoder_inter_picture* pic, int column, int row, const current_mb* cur, int x4,
                       int y4, int w4, int h4, int ref, int* px, int* py)
{
    const neighbour a = block_at(pic, column, row, cur, x4 - 1, y4);
    const neighbour b = block_at(pic, column, row, cur, x4, y4 - 1);
    neighbour c = block_at(pic, column, row, cur, x4 + w4, y4 - 1);
    if (!c.available)
        c = block_at(pic, column, row, cur, x4 - 1, y4 - 1);
    const neighbour* directional = nullptr;
    if (w4 == 4 && h4 == 2)
        directional = y4 == 0 ? &b : &a;
    else if (w4 == 2 && h4 == 4)
        directional = x4 == 0 ? &a : &c;
    predict_from(a, b, c, directional, ref, px, py);
}

// The neighbours of a whole macroblock: the left macroblock's upper-right
// quadrant, the upper one's lower-left, the upper-right one's lower-left or
// else the upper-left one's lower-right (block_at's blocks (-1, 0), (0, -1),
// (4, -1) and (-1, -1), looked up directly).
struct mb_neighbours
{
    neighbour a, b, c;
};

mb_neighbours neighbours_of(const h264_encoder_inter_picture* pic, int column, int row)
{
    auto at = [pic](int c, int r, int qd) {
        neighbour n{false, -1, 0, 0};
        if (c < 0 || r < 0 || c >= pic->mb_width)
            return n;
        const int idx = r * pic->mb_width + c;
        if (idx < pic->first_mb)
            return n;
        const h264_encoder_mb_motion& m = pic->motion[idx];
        n.available = true;
        n.ref = m.ref[qd];
        if (n.ref >= 0) {
            n.x = m.mv[qd][0];
            n.y = m.mv[qd][1];
        }
        return n;
    };
    mb_neighbours n{at(column - 1, row, 1), at(column, row - 1, 2), at(column + 1, row - 1, 2)};
    if (!n.c.available)
        n.c = at(column - 1, row - 1, 3);
    return n;
}

// The P_Skip vector from the whole macroblock's neighbours and its predictor.
void skip_vector_of(const mb_neighbours& n, int mvp_x, int mvp_y, int* skip_x, int* skip_y)
{
    const neighbour& a = n.a;
    const neighbour& b = n.b;
    if (!a.available || !b.available || (a.ref == 0 && a.x == 0 && a.y == 0) ||
        (b.ref == 0 && b.x == 0 && b.y == 0)) {
        *skip_x = *skip_y = 0;
    } else {
        *skip_x = mvp_x;
        *skip_y = mvp_y;
    }
}

// Bits of a signed Exp-Golomb code.
int se_bits(int v)
{
    const uint32_t k = v <= 0 ? uint32_t(-2 * v) : uint32_t(2 * v - 1);
    return 2 * (31 - __builtin_clz(k + 1)) + 1;
}

// Rate of coding vector (x, y) against predictor (px, py) with reference r
// of refs: the slice's per-QP tables (one entry per component difference,
// clamped to their last entry, plus the reference index's cost), or the
// quantiser's lambda per bit without a slice.
uint32_t vector_rate(const h264_encoder_quant* q, const h264_encoder_slice* sl, int refs, int r, int x, int y,
                     int px, int py)
{
    if (sl != nullptr) {
        const int dx = std::min(abs(x - px), 255), dy = std::min(abs(y - py), 255);
        const int c = sl->mv_cost[dx] + sl->mv_cost[dy] + sl->ref_idx_cost[r & 3];
        return uint32_t(std::max(c, 0));
    }
    return uint32_t(vector_lambda(q)) * uint32_t(se_bits(x - px) + se_bits(y - py) + ref_bits(refs, r));
}

// The camera's motion at the macroblock (column, row) in whole samples, from
// the frame's camera metadata against its reference: with a zoom, the
// model x' = x * 256 / zoom + translation at the macroblock's centre (crop
// positions in picture samples); else the pan delta. False without camera
// motion or when the vector is out of reach (beyond 255 samples).
bool camera_vector(const h264_encoder_slice* sl, int column, int row, int* gx, int* gy)
{
    const h264_encoder_frame* f = sl != nullptr && sl->encoder != nullptr ? sl->encoder->frame : nullptr;
    if (f == nullptr)
        return false;
    int dx, dy;
    if (f->camera_zoom && f->zoom_x256 > 0 && f->zoom_y256 > 0) {
        const float x = float(16 * column + 8), y = float(16 * row + 8);
        dx = int(x * 256.0f / float(f->zoom_x256) - float(f->zoom_dx) - x);
        dy = int(y * 256.0f / float(f->zoom_y256) - float(f->zoom_dy) - y);
    } else if (f->camera_pan) {
        dx = f->pan_dx;
        dy = f->pan_dy;
    } else {
        return false;
    }
    if (dx < -255 || dx > 255 || dy < -255 || dy > 255)
        return false;
    *gx = dx;
    *gy = dy;
    return true;
}

// The reference planes of index r as the prediction kernels read them.
h264_encoder_luma_plane luma_plane(const h264_encoder_inter_picture* pic, int r)
{
    return {pic->ref[r][0], pic->ref_stride[0], pic->mb_width * 16, pic->mb_height * 16};
}

h264_encoder_luma_plane chroma_plane(const h264_encoder_inter_picture* pic, int r, int p)
{
    return {pic->ref[r][p], pic->ref_stride[p], pic->mb_width * 8, pic->mb_height * 8};
}

// Luma prediction of the macroblock with a quarter-sample vector: the
// six-tap half samples and averaged quarter samples of the standard, with
// sample positions outside the picture clamped to its edge.
void luma_prediction(const h264_encoder_inter_picture* pic, int refidx, int column, int row, int mvx, int mvy,
                     uint8_t* dst, int ds)
{
    const h264_encoder_luma_plane plane = luma_plane(pic, refidx);
    h264_encoder_luma_16x16(&plane, column * 16, row * 16, mvx, mvy, dst, ds);
}

// Chroma prediction of the macroblock's two 8x8 blocks.
void chroma_prediction(const h264_encoder_inter_picture* pic, int refidx, int column, int row, int mvx, int mvy,
                       uint8_t* cb, uint8_t* cr, int ds)
{
    const h264_encoder_luma_plane u = chroma_plane(pic, refidx, 1), v = chroma_plane(pic, refidx, 2);
    h264_encoder_chroma_8x8(&u, column * 8, row * 8, mvx, mvy, cb, ds);
    h264_encoder_chroma_8x8(&v, column * 8, row * 8, mvx, mvy, cr, ds);
}

// SAD of the macroblock's two 8x8 chroma blocks (stride 8) against the source.
uint32_t chroma_sad(const h264_encoder_mb_pixels* px, const uint8_t* cb, const uint8_t* cr)
{
    return h264_encoder_residual.sad_8x8(px->src_u, px->src_stride_uv, cb, 8) +
           h264_encoder_residual.sad_8x8(px->src_v, px->src_stride_uv, cr, 8);
}

// The source macroblock in the row order of the SAD kernels (0, 8, 1, 9, ...).
struct interleaved_source
{
    alignas(16) uint8_t rows[256];
};

void interleave(const uint8_t* src, int stride, interleaved_source* out)
{
    for (int r = 0; r < 16; r++)
        memcpy(out->rows + (r & 7) * 32 + (r >> 3) * 16, src + r * stride, 16);
}

// Motion-compensated prediction of the macroblock into the reconstruction.
void predict(const h264_encoder_inter_picture* pic, const h264_encoder_mb_pixels* px, int column, int row, int mvx,
             int mvy, int refidx = 0, const uint8_t* luma = nullptr)
{
    if (luma != nullptr) {
        for (int j = 0; j < 16; j++)
            memcpy(px->rec_y + j * px->rec_stride_y, luma + j * 16, 16);
    } else {
        luma_prediction(pic, refidx, column, row, mvx, mvy, px->rec_y, px->rec_stride_y);
    }
    chroma_prediction(pic, refidx, column, row, mvx, mvy, px->rec_u, px->rec_v, px->rec_stride_uv);
}

using candidate_store = h264_encoder_candidate_store;

// One partition of a shape: first block, size in blocks and its quadrants.
struct partition_shape
{
    int x4, y4, w4, h4;
    uint8_t mask; // bit per quadrant
};

int partition_count(int kind) { return kind == H264_DESC_P16x16 ? 1 : (kind == H264_DESC_P8x8 ? 4 : 2); }

partition_shape partition_of(int kind, int i)
{
    switch (kind) {
    case H264_DESC_P16x8:
        return {0, 2 * i, 4, 2, uint8_t(i == 0 ? 0x3 : 0xc)};
    case H264_DESC_P8x16:
        return {2 * i, 0, 2, 4, uint8_t(i == 0 ? 0x5 : 0xa)};
    case H264_DESC_P8x8:
        return {2 * (i & 1), 2 * (i >> 1), 2, 2, uint8_t(1 << i)};
    default:
        return {0, 0, 4, 4, 0xf};
    }
}

uint32_t masked_sad(const uint32_t sad[4], uint8_t mask)
{
    // Without branches: each quadrant's SAD and-ed with all ones or zero.
    uint32_t s = 0;
    for (int k = 0; k < 4; k++)
        s += sad[k] & (0u - ((uint32_t(mask) >> k) & 1u));
    return s;
}

// The SADs of every stored position over each partition: its quadrants
// 0 .. 3, then its top, bottom, left and right halves. A quadrant's SAD is
// at most 64 * 255 and a half's twice that, so all eight fit 16-bit lanes.
struct partition_sads
{
    alignas(16) uint16_t lane[128][8];
};

// The lane of a partition's quadrant mask.
int lane_of(uint8_t mask)
{
    switch (mask) {
    case 0x3: return 4;
    case 0xc: return 5;
    case 0x5: return 6;
    case 0xa: return 7;
    default: return __builtin_ctz(mask);
    }
}

// The least SAD of each quadrant and half over the stored positions (one
// vector minimum takes all eight), and each position's eight SADs into sads.
void store_minima(const candidate_store& store, uint32_t min_q[4], uint32_t* min_top, uint32_t* min_bottom,
                  uint32_t* min_left, uint32_t* min_right, partition_sads* sads)
{
    // Lanes: quadrants 0 .. 3, then top, bottom, left, right.
    __m128i least = _mm_set1_epi16(INT16_MAX);
    const int n = store.size();
    for (int i = 0; i < n; i++) {
        const __m128i q = _mm_loadu_si128(reinterpret_cast<const __m128i*>(store.entries[i].sad));
        const __m128i w = _mm_packs_epi32(q, q); // s0 s1 s2 s3 s0 s1 s2 s3
        // s0 s2 | s0 s1 and s1 s3 | s2 s3 in the upper four lanes.
        const __m128i first = _mm_shufflehi_epi16(w, _MM_SHUFFLE(1, 0, 2, 0));
        const __m128i second = _mm_shufflehi_epi16(w, _MM_SHUFFLE(3, 2, 3, 1));
        const __m128i halves = _mm_add_epi16(first, second);
        const __m128i all = _mm_unpackhi_epi64(w, halves);
        _mm_store_si128(reinterpret_cast<__m128i*>(sads->lane[i]), all);
        least = _mm_min_epi16(least, all);
    }
    alignas(16) int16_t lanes[8];
    _mm_store_si128(reinterpret_cast<__m128i*>(lanes), least);
    // Without any stored position every minimum stays at its largest.
    auto get = [&](int k) { return n == 0 ? UINT32_MAX : uint32_t(lanes[k]); };
    for (int k = 0; k < 4; k++)
        min_q[k] = get(k);
    *min_top = get(4);
    *min_bottom = get(5);
    *min_left = get(6);
    *min_right = get(7);
}

struct partition_result
{
    int kind;
    current_mb mb;
    int mvp[4][2]; // predictor of each partition
    uint32_t cost;
    uint32_t max_sad; // the largest SAD of a quadrant at its partition's position
};

// Chooses a partition shape from the stored positions: estimates from the
// best SAD of each half and quadrant decide which shape is worth trying;
// each of its partitions then takes the stored position of least SAD and
// vector cost among those no worse than the whole macroblock's winner there.
// The shape replaces P16x16 when its cost with the select bias is not above
// the 16x16 cost.
bool decide_partitions(const h264_encoder_quant* q, const h264_encoder_inter_picture* pic, int column, int row,
                       const candidate_store& store, int refs,
                       const uint32_t best_sad[4], uint32_t cost16, partition_result* out)
{
    const int n = store.size();
    uint32_t min_q[4], min_top, min_bottom, min_left, min_right;
    partition_sads sads; // (only the first n rows are written and read)
    store_minima(store, min_q, &min_top, &min_bottom, &min_left, &min_right, &sads);
    const h264_encoder_partition_bias& b = pic->partitions;
    // The biases are tuned in units of the tuning's lambda / 256, which is
    // 0.6 of the quantiser's lambda at every QP.
    // The slice's biases come scaled with its own lambda.
    const h264_encoder_slice* sl = pic->slice;
    const int64_t h = sl != nullptr ? sl->partition_bias[1] : int64_t(b.filter_half) * q->lambda * 10 / 16;
    const int64_t filter_8x8 = sl != nullptr ? sl->partition_bias[0] : int64_t(b.filter_8x8) * q->lambda * 10 / 16;
    const int64_t e16x8 = int64_t(min_top) + min_bottom, e8x16 = int64_t(min_left) + min_right;
    const int64_t e8x8 = int64_t(min_q[0]) + min_q[1] + min_q[2] + min_q[3] + filter_8x8;
    const int64_t c = cost16;
    int kind = H264_DESC_P16x16;
    if (e16x8 + h < c) {
        if (e16x8 > e8x16)
            kind = e8x8 < e8x16 + h ? H264_DESC_P8x8 : H264_DESC_P8x16;
        else
            kind = e8x8 < e16x8 + h ? H264_DESC_P8x8 : H264_DESC_P16x8;
    } else if (e8x16 + h < c) {
        kind = e8x8 < e8x16 + h ? H264_DESC_P8x8 : H264_DESC_P8x16;
    } else if (e8x8 < c) {
        kind = H264_DESC_P8x8;
    }
    if (kind == H264_DESC_P16x16)
        return false;

    out->kind = kind;
    out->mb.decided = 0;
    out->max_sad = 0;
    uint64_t total = 0;
    for (int p = 0; p < partition_count(kind); p++) {
        const partition_shape ps = partition_of(kind, p);
        int pv[H264_ENCODER_MAX_REFS][2];
        for (int r = 0; r < refs; r++)
            predict_partition(pic, column, row, &out->mb, ps.x4, ps.y4, ps.w4, ps.h4, r, &pv[r][0], &pv[r][1]);
        auto rate = [&](int r, int x, int y) {
            return uint64_t(vector_rate(q, sl, refs, r, x, y, pv[r][0], pv[r][1]));
        };
        // Stored positions whose SAD over the partition is below the whole
        // macroblock winner's there (plus a little with the slice's lambda)
        // compete by SAD and vector cost; the first of equal cost wins.
        // Without any, the first stored position at a cost that no shape
        // can afford.
        const uint32_t threshold =
            masked_sad(best_sad, ps.mask) + uint32_t(sl != nullptr ? std::max(sl->lambda >> 7, 0) : 1);
        const candidate_store::entry& first = store.entries[0];
        int bx = first.x, by = first.y, br = first.ref, bi = 0;
        uint64_t best = 0x0fffffff;
        bool found = false;
        const int lane = lane_of(ps.mask);
        for (int i = 0; i < n; i++) {
            const uint32_t m = sads.lane[i][lane];
            // (A SAD not below the best cost cannot win whatever its rate.)
            if (m >= threshold || (found && m >= best))
                continue;
            const candidate_store::entry& e = store.entries[i];
            const uint64_t cost = uint64_t(m) + rate(e.ref, e.x, e.y);
            if (!found || cost < best) {
                found = true;
                best = cost;
                bx = e.x;
                by = e.y;
                br = e.ref;
                bi = i;
            }
        }
        total += best;
        out->mvp[p][0] = pv[br][0];
        out->mvp[p][1] = pv[br][1];
        for (int k = 0; k < 4; k++)
            if (ps.mask & (1 << k)) {
                out->mb.motion.ref[k] = int8_t(br);
                out->mb.motion.mv[k][0] = int16_t(bx);
                out->mb.motion.mv[k][1] = int16_t(by);
                out->max_sad = std::max(out->max_sad, store.entries[bi].sad[k]);
            }
        out->mb.decided |= ps.mask;
    }
    // The shape's own syntax beyond P16x16's one-bit mb_type: a 3-bit
    // mb_type, or a 5-bit one and four sub_mb_types of one bit.
    // (The slice's select biases stand for that syntax on their own.)
    if (sl != nullptr) {
        total += uint64_t(std::max<int64_t>(kind == H264_DESC_P8x8 ? sl->partition_bias[2] : sl->partition_bias[3], 0));
    } else {
        const int select = kind == H264_DESC_P8x8 ? b.select_8x8 : b.select_half;
        const int extra_bits = kind == H264_DESC_P8x8 ? 8 : 2;
        total += uint64_t(int64_t(select) * q->lambda * 10 / 16 + int64_t(extra_bits) * q->lambda);
    }
    // A shape dearer than the 16x16 result is not taken: the macroblock
    // stays P16x16.
    if (int64_t(total) > c) {
        out->kind = H264_DESC_P16x16;
        return false;
    }
    out->cost = uint32_t(total);
    return true;
}

// Motion-compensated prediction of a partitioned macroblock, quadrant by quadrant.
void predict_quadrants(const h264_encoder_inter_picture* pic, const h264_encoder_mb_pixels* px, int column, int row,
                       const h264_encoder_mb_motion& m)
{
    // Quadrants of one partition share their prediction.
    uint8_t luma_of[4][256], cb_of[4][64], cr_of[4][64];
    for (int k = 0; k < 4; k++) {
        const int mvx = m.mv[k][0], mvy = m.mv[k][1];
        const int r = m.ref[k];
        int slot = 0;
        while (slot < k && (m.ref[slot] != r || m.mv[slot][0] != mvx || m.mv[slot][1] != mvy))
            slot++;
        const uint8_t* luma = luma_of[slot];
        const uint8_t* cb = cb_of[slot];
        const uint8_t* cr = cr_of[slot];
        if (slot == k) {
            luma_prediction(pic, r, column, row, mvx, mvy, luma_of[k], 16);
            chroma_prediction(pic, r, column, row, mvx, mvy, cb_of[k], cr_of[k], 8);
        }
        const int x = (k & 1) * 8, y = (k >> 1) * 8;
        for (int j = 0; j < 8; j++)
            memcpy(px->rec_y + (y + j) * px->rec_stride_y + x, luma + (y + j) * 16 + x, 8);
        for (int j = 0; j < 4; j++) {
            memcpy(px->rec_u + (y / 2 + j) * px->rec_stride_uv + x / 2, cb + (y / 2 + j) * 8 + x / 2, 4);
            memcpy(px->rec_v + (y / 2 + j) * px->rec_stride_uv + x / 2, cr + (y / 2 + j) * 8 + x / 2, 4);
        }
    }
}

// Intra16x16 against the chosen cost of a predicted macroblock: DC, then
// horizontal and vertical where their neighbours exist, each at its SAD and
// the slice's bias; plane only in reference pictures with every upper and
// left neighbour, and only when one of the others came within the slice's
// plane margin of the inter cost. A cheaper prediction becomes the chosen
// one (mode and cost); true when any did.
bool intra16_decision(const h264_encoder_slice* sl, const h264_encoder_mb_pixels* px, int64_t* chosen, int* mode)
{
    const bool left = (px->avail & H264_MB_LEFT) != 0;
    const bool top = (px->avail & H264_MB_ABOVE) != 0;
    const bool top_left = (px->avail & H264_MB_ABOVE_LEFT) != 0;
    const int64_t bias = std::max<int>(sl->i16_bias, 0), inter_cost = *chosen;
    int64_t smallest = INT64_MAX;
    bool taken = false;
    auto weigh = [&](int m) {
        h264_encoder_residual.predict_16x16(px->rec_y, px->rec_stride_y, m, left, top, top_left);
        const int64_t cost =
            h264_encoder_residual.sad_16x16(px->src_y, px->src_stride_y, px->rec_y, px->rec_stride_y) + bias;
        smallest = std::min(smallest, cost);
        if (cost < *chosen) {
            *chosen = cost;
            *mode = m;
            taken = true;
        }
    };
    weigh(2);
    if (left)
        weigh(1);
    if (top)
        weigh(0);
    if (!sl->non_reference && left && top && top_left && smallest < inter_cost + sl->plane_check_margin)
        weigh(3);
    return taken;
}

// Intra4x4 permission of the slice: the tuning's, never in rud-restricted streams.
bool i4_allowed(const h264_encoder_slice* sl)
{
    return sl->tune->i4 && (sl->encoder == nullptr || !sl->encoder->rud_restricted);
}

// Codes a macroblock whose decision chose Intra16x16 (mode, at cost chosen):
// Intra8x8 and then Intra4x4 are tried first when the intra trial
// thresholds of the slice's quality (lambda-scaled) are below that cost.
int code_intra16_choice(const h264_encoder_quant* q, const h264_encoder_slice* sl, const h264_encoder_mb_pixels* px,
                        bool intra8x8, bool intra4x4, int column, int row, int mode, int64_t chosen, uint8_t* out,
                        uint16_t* chroma_levels)
{
    const h264_encoder_tuning& t = *sl->tune;
    const int64_t thr_i4 = (int64_t(sl->lambda) * (sl->low_quality ? t.check_i4_sad_thr_i_mb_lq
                                                                    : t.check_i4_sad_thr_i_mb_hq)) >> 6;
    const int64_t thr_i8 = (int64_t(sl->lambda) * (sl->low_quality ? t.check_i8_sad_thr_i_mb_lq
                                                                    : t.check_i8_sad_thr_i_mb_hq)) >> 6;
    const int chroma_mode = q->chroma_mode_search ? h264_choose_chroma_mode(q, px, h264_chroma_mode_of_i16(mode))
                                                  : h264_chroma_mode_of_i16(mode);
    const uint32_t give_up = uint32_t(std::clamp<int64_t>(chosen, 0, UINT32_MAX));
    uint32_t cost = 0;
    int size = 0;
    if (intra8x8 && thr_i8 < chosen)
        size = h264_encode_i8_macroblock(q, px, chroma_mode, column, row, give_up, &cost, out, chroma_levels);
    if (size == 0 && intra4x4 && thr_i4 < chosen)
        size = h264_encode_i4_macroblock(q, px, chroma_mode, column, row, give_up, &cost, out, chroma_levels);
    if (size == 0)
        size = h264_encode_i16_macroblock(q, px, mode, column, row, out, chroma_levels, chroma_mode);
    return size;
}

uint32_t packed_motion(int ref, int mvx, int mvy)
{
    return (uint32_t(ref) << 28) | ((uint32_t(mvy) & 0xfffu) << 16) | (uint32_t(mvx) & 0xffffu);
}

// Zeroes an inter descriptor, which is only 2-byte aligned, with wide
// stores (a plain memset of it becomes a slow string instruction).
void clear_descriptor(h264_inter_descriptor_t* d)
{
    static_assert(sizeof(h264_inter_descriptor_t) == 84, "five 16-byte stores and one of 4");
    uint8_t* p = reinterpret_cast<uint8_t*>(d);
    const __m128i zero = _mm_setzero_si128();
    for (int i = 0; i < 5; i++)
        _mm_storeu_si128(reinterpret_cast<__m128i*>(p + 16 * i), zero);
    const uint32_t tail = 0;
    memcpy(p + 80, &tail, sizeof tail);
}

// The same motion in all four quadrants written in place: whole words, so
// that a later copy of the record does not wait on narrow stores.
void set_uniform_motion(h264_encoder_mb_motion* m, int ref, int mvx, int mvy)
{
    const uint32_t refs = uint32_t(uint8_t(int8_t(ref))) * 0x01010101u;
    const uint32_t pair = uint32_t(uint16_t(int16_t(mvx))) | (uint32_t(uint16_t(int16_t(mvy))) << 16);
    const uint32_t pairs[4] = {pair, pair, pair, pair};
    memcpy(m->ref, &refs, sizeof refs);
    memcpy(m->mv, pairs, sizeof pairs);
}

} // namespace

h264_encoder_hint_rule h264_encoder_hint_rule_of(const mhint_mb_t* hint, bool intra_slice, int qp, bool skip_zero)
{
    h264_encoder_hint_rule r{H264_HINT_FULL_SEARCH, true, true, false, 0, 0};
    if (hint == nullptr)
        return r;
    const bool skip_asked = (hint->flags & 0x01) != 0 && skip_zero;
    if ((hint->flags & MHINT_MB_FLAG_DESCRIBED) == 0) {
        // A record without a described macroblock only says whether to
        // leave it alone (0x01) or at least not to code it intra (0x40).
        if (!intra_slice && (hint->flags & 0x41) != 0) {
            r.trials = false;
            r.intra16_allowed = false;
            if (skip_asked) {
                r.search = H264_HINT_CANDIDATES_ONLY;
                r.force_skip = true;
            }
        }
        return r;
    }
    r.force_skip = skip_asked;
    r.hint_x = hint->mv_x;
    r.hint_y = hint->mv_y;
    // Where the source was coded at least as finely as this slice codes,
    // its choice is trusted: intra stays intra without a search, and a
    // predicted macroblock keeps the source's vector.
    const bool finer_source = qp <= int(hint->extra0);
    switch (hint->mode) {
    case 4:  // Intra4x4
    case 10: // Intra8x8
        r.search = finer_source || intra_slice ? H264_HINT_NO_SEARCH : H264_HINT_CANDIDATES_ONLY;
        break;
    case 5: // Intra16x16
        r.search = finer_source || intra_slice ? H264_HINT_NO_SEARCH : H264_HINT_CANDIDATES_ONLY;
        r.trials = !finer_source;
        break;
    default: // skip or predicted
        if (intra_slice) {
            r.search = H264_HINT_NO_SEARCH;
        } else if (finer_source) {
            r.search = H264_HINT_VECTOR_ONLY;
            r.trials = false;
            r.intra16_allowed = false;
        } else {
            r.search = H264_HINT_CANDIDATES_ONLY;
            r.trials = false;
        }
        break;
    }
    return r;
}

void h264_encoder_predict_vectors(const h264_encoder_inter_picture* pic, int column, int row, int* mvp_x,
                                  int* mvp_y, int* skip_x, int* skip_y)
{
    const mb_neighbours n = neighbours_of(pic, column, row);
    predict_from(n.a, n.b, n.c, nullptr, 0, mvp_x, mvp_y);
    skip_vector_of(n, *mvp_x, *mvp_y, skip_x, skip_y);
}

int h264_encode_p_macroblock(const h264_encoder_quant* q, const h264_encoder_mb_pixels* px,
                             h264_encoder_inter_picture* pic, int column, int row, uint8_t* out,
                             uint16_t* chroma_levels)
{
    // The neighbours are looked up once for every reference's predictor.
    const mb_neighbours nb = neighbours_of(pic, column, row);
    const int refs = std::clamp(pic->ref_count, 1, H264_ENCODER_MAX_REFS);
    int mvps[H264_ENCODER_MAX_REFS][2] = {};
    // (Reference 0 on its own: a loop over all of them is made into vector
    // code that costs more than the one reference of most pictures.)
    predict_from(nb.a, nb.b, nb.c, nullptr, 0, &mvps[0][0], &mvps[0][1]);
    for (int r = 1; r < refs; r++)
        predict_from(nb.a, nb.b, nb.c, nullptr, r, &mvps[r][0], &mvps[r][1]);
    const int mvp_x = mvps[0][0], mvp_y = mvps[0][1];
    int skip_x, skip_y;
    skip_vector_of(nb, mvp_x, mvp_y, &skip_x, &skip_y);

    const h264_encoder_slice* sl = pic->slice; // set by picture coding with the decision values
    const h264_encoder_tuning& tune = *sl->tune;
    // The picture's motion hint for this macroblock steers the search.
    const mhint_mb_t* hint = pic->hints != nullptr ? &pic->hints[row * pic->hint_stride + column] : nullptr;
    h264_encoder_hint_rule rule = h264_encoder_hint_rule_of(hint, false, sl->qp, skip_x == 0 && skip_y == 0);
    h264_encoder_apply_skip_block(&rule, sl, row, false); // the debug switch's rows
    const bool partitions = pic->partitions.enabled;
    // (Always in a priority region of interest.)
    const bool chroma_correction = tune.chroma_correction != 0 || sl->roi_level > 7;
    candidate_store store;
    const int stride = pic->ref_stride[0];
    interleaved_source source;
    interleave(px->src_y, px->src_stride_y, &source);
    // The run of skip-like macroblocks before this one.
    const int mb = row * pic->mb_width + column;
    if (mb == pic->first_mb || mb != pic->last_mb + 1)
        pic->skip_run = 0;
    pic->last_mb = mb;
    auto skipped = [&](int size) {
        const auto* sd = reinterpret_cast<const h264_inter_descriptor_t*>(out);
        pic->skip_run = sd->base.kind == H264_DESC_P16x16 && sd->skippable ? pic->skip_run + 1 : 0;
        return size;
    };

    h264_encoder_luma_plane planes[H264_ENCODER_MAX_REFS];
    for (int r = 0; r < refs; r++)
        planes[r] = luma_plane(pic, r);
    // (Every field is set below or by set_reference and the reset of the
    // best: zero-initialising the whole struct costs a string store.)
    h264_encoder_search s;
    s.sad_calls = 0;
    s.source = source.rows;
    s.mv_cost = sl->mv_cost;
    s.ref_idx_cost = sl->ref_idx_cost;
    s.pic_min_x = -64 * column;
    s.pic_max_x = 64 * (pic->mb_width - 1 - column);
    s.pic_min_y = -64 * row;
    s.pic_max_y = 64 * (pic->mb_height - 1 - row);
    // (A negative range from the tuning string counts as none.) A panning
    // camera may move the picture further than the tuning's range: with a
    // pan to the reference and a far end that said hello, the range is wide.
    const h264_encoder_frame* frame = sl->encoder != nullptr ? sl->encoder->frame : nullptr;
    const bool wide_range = frame != nullptr && frame->camera_pan &&
                            (sl->encoder->remote_features & MEDIA_CONTROL_FEATURE_HLLO) != 0;
    s.win_max_x = wide_range ? 1024 : 4 * std::max<int>(tune.mv_h_range, 0);
    s.win_max_y = wide_range ? 1024 : 4 * std::max<int>(tune.mv_v_range, 0);
    s.win_min_x = -s.win_max_x;
    s.win_min_y = -s.win_max_y;
    s.accurate = tune.accurate_me != 0;
    s.store = &store;
    s.mb_x = 16 * column;
    s.mb_y = 16 * row;
    auto set_reference = [&](int r) {
        s.ref_idx = r;
        s.ref = pic->ref[r][0] + row * 16 * stride + column * 16;
        s.stride = stride;
        s.pred_x = mvps[r][0];
        s.pred_y = mvps[r][1];
        s.plane = &planes[r];
    };
    set_reference(0);
    const uint32_t et = uint32_t(std::max<int>(sl->early_terminate_sad, 0));
    h264_encoder_hint_vec* hints = sl->encoder != nullptr ? sl->encoder->hint_vec : nullptr;
    h264_encoder_candidate_context cc;
    cc.full = false;
    cc.full_x = cc.full_y = 0;
    cc.camera_x = cc.camera_y = 0;
    cc.motion = pic->motion;
    cc.mb_width = pic->mb_width;
    cc.column = column;
    cc.row = row;
    cc.hints = hints;
    cc.hint_x = rule.hint_x;
    cc.hint_y = rule.hint_y;
    cc.camera = camera_vector(sl, column, row, &cc.camera_x, &cc.camera_y);
    cc.camera_x *= 4;
    cc.camera_y *= 4;
    cc.skip_x = skip_x;
    cc.skip_y = skip_y;
    cc.pred_x = mvp_x;
    cc.pred_y = mvp_y;
    cc.adjacent_thr = tune.hint_vec_adjacent_window_thr;
    cc.extended = tune.extended_candidates > 0;
    // Without distances in time (0) nothing is stretched.
    const bool timed = pic->ref_distance[0] != 0;
    cc.distances = timed ? pic->ref_distance : nullptr;
    cc.temporal_scale = timed ? pic->ref_scale[0] : 256;

    // The band of a running intra refresh is not searched: vector 0 at the
    // highest cost, which Intra16x16 beats unless a further reference finds
    // something cheaper.
    const bool refresh_band = pic->refresh_width > 0 && column >= pic->refresh_column &&
                              column < pic->refresh_column + pic->refresh_width;
    // So is a macroblock whose hint leaves no search; one whose hint asks
    // for its own vector is evaluated there alone.
    const bool unsearched = refresh_band || rule.search == H264_HINT_NO_SEARCH;
    const bool vector_only = !unsearched && rule.search == H264_HINT_VECTOR_ONLY;
    constexpr uint32_t kUnsearched = 65280;
    // The skip vector is scored otherwise; its cost is its SAD less a bias
    // that grows with the run of skips before it (it costs no bits).
    uint32_t skip_sads[4] = {kUnsearched, kUnsearched, kUnsearched, kUnsearched};
    uint32_t skip_max = kUnsearched;
    int64_t skip_cost = kUnsearched;
    if (!unsearched && !vector_only) {
        h264_encoder_search_reset_best(&s, 0x0fffffff, 0x0fffffff);
        h264_encoder_search_evaluate(&s, skip_x, skip_y, false, skip_sads);
        skip_max = std::max({skip_sads[0], skip_sads[1], skip_sads[2], skip_sads[3]});
        skip_cost = int64_t(std::min<uint32_t>(skip_sads[0] + skip_sads[1] + skip_sads[2] + skip_sads[3], 0xffff)) -
                    sl->skip_bias[pic->skip_run == 0 ? 32 : __builtin_clz(uint32_t(pic->skip_run))];
    }
    h264_encoder_search_reset_best(&s, 0x0fffffff, 0x0fffffff);
    bool skip_taken = false;
    auto take_skip = [&] {
        skip_taken = true;
        s.best_ref = 0;
        s.best_x = skip_x;
        s.best_y = skip_y;
        s.best_cost = int32_t(skip_cost);
        s.best_max_sad = skip_max;
        memcpy(s.best_sad, skip_sads, sizeof skip_sads);
    };
    // A refinement that finds anything cheaper replaces a skip taken.
    auto refine = [&](int scale) {
        const int32_t before = s.best_cost;
        h264_encoder_sub_sample_refine(&s, scale);
        if (s.best_cost < before)
            skip_taken = false;
    };
    // Very-fast skip: no search; the skip vector is coded like any P16x16
    // result (skipped when no level is left), and Intra16x16 is still
    // weighed against it except in low-quality pictures.
    const bool very_fast_skip = !unsearched && !vector_only &&
                                skip_max < uint32_t(std::max<int>(sl->very_fast_skip_threshold, 0));
    if (unsearched) {
        h264_encoder_search_reset_best(&s, int32_t(kUnsearched), kUnsearched);
    } else if (vector_only) {
        uint32_t sad[4];
        h264_encoder_search_evaluate(&s, rule.hint_x, rule.hint_y, false, sad);
    } else if (very_fast_skip) {
        take_skip();
    } else {
        if (tune.full_search != 0) {
            cc.full = true;
            h264_encoder_full_search(&s, tune.full_search, &cc.full_x, &cc.full_y);
        }
        int list[20][2];
        const int n = h264_encoder_candidate_list(&cc, list);
        h264_encoder_candidates cands;
        h264_encoder_unique_candidates(list, n, skip_x, skip_y, &cands);

        if (cands.count == 0 && skip_max < uint32_t(std::max<int>(sl->fast_skip_threshold, 0))) {
            take_skip(); // fast skip: nothing new to try and the skip is close
        } else {
            // The first four together (with fewer, the full-sample cross
            // around vector 0 behind them), the fifth and sixth alone.
            static constexpr int kCross[4][2] = {{-4, 0}, {4, 0}, {0, -4}, {0, 4}};
            int four[4][2];
            for (int i = 0; i < 4; i++) {
                four[i][0] = i < cands.count ? cands.rounded[i][0] : kCross[i - cands.count][0];
                four[i][1] = i < cands.count ? cands.rounded[i][1] : kCross[i - cands.count][1];
            }
            const int w = h264_encoder_try_four_positions(&s, four);
            uint32_t sad[4];
            for (int i = 4; i < cands.count; i++)
                h264_encoder_search_evaluate(&s, cands.rounded[i][0], cands.rounded[i][1], false, sad);
            // The winner as given, when it was a sub-sample vector.
            const bool unrounded = w >= 0 && w < cands.count &&
                                   (cands.given[w][0] != skip_x || cands.given[w][1] != skip_y);
            const int ux = unrounded ? cands.given[w][0] : 0, uy = unrounded ? cands.given[w][1] : 0;

            const int dx = s.best_x - mvp_x, dy = s.best_y - mvp_y;
            const int64_t d = int64_t(dx) * dx + int64_t(dy) * dy;
            // Candidates only: neither pattern search nor refinement.
            if (s.best_max_sad < et || rule.search == H264_HINT_CANDIDATES_ONLY) {
                if (skip_cost < s.best_cost)
                    take_skip();
            } else {
                bool skip_then_refine = false;
                int moves = 0;
                if (d < tune.medium_search_distance && w == -1 && cands.count < 5)
                    skip_then_refine = true;
                else
                    moves = h264_encoder_cross_search(
                        &s, d < tune.medium_search_distance ? 2 : (d < tune.wide_search_distance ? 3 : 4));
                bool done = false;
                if (!skip_then_refine && unrounded && ((ux | uy) & 3) != 0 && moves == 0 &&
                    h264_encoder_search_evaluate(&s, ux, uy, false, sad)) {
                    if (s.best_max_sad < et)
                        done = true;
                    else
                        skip_then_refine = true;
                }
                if (skip_then_refine) {
                    if (skip_cost < s.best_cost)
                        take_skip();
                    if (!skip_taken || skip_max >= et)
                        refine(tune.sub_pel_search_scale);
                } else if (!done) {
                    if (skip_cost < s.best_cost)
                        take_skip();
                    if (s.best_max_sad >= et)
                        refine(tune.sub_pel_search_scale);
                }
            }
        }
    }
    // The next picture's temporal candidates.
    h264_encoder_hint_vec_record(hints, column, row, s.best_x, s.best_y);

    // Further references, when the newest one left some quadrant poorly
    // predicted: a few candidates each, then a refinement around the best
    // when another reference won.
    if (s.best_max_sad >= et) {
        const int32_t before = s.best_cost;
        const int n_refs = std::min<int>(sl->num_ref_idx_active, refs);
        for (int r = 1; r < n_refs; r++) {
            if (pic->ref[r][0] == nullptr || (r >= 2 && s.best_ref == 0 && !pic->ref_hq[r]))
                continue;
            set_reference(r);
            cc.pred_x = mvps[r][0];
            cc.pred_y = mvps[r][1];
            cc.temporal_scale = timed ? pic->ref_scale[r] : 256;
            int list[8][2];
            const int n = h264_encoder_reference_candidates(&cc, r, s.best_ref, s.best_x, s.best_y, list);
            h264_encoder_position_set seen;
            uint32_t sad[4];
            for (int i = 0; i < n; i++)
                if (seen.insert(list[i][0], list[i][1]))
                    h264_encoder_search_evaluate(&s, list[i][0], list[i][1], false, sad);
        }
        if (s.best_ref != 0) {
            set_reference(s.best_ref);
            h264_encoder_sub_sample_refine(&s, tune.multi_ref_search_scale);
        }
        set_reference(s.best_ref);
        if (s.best_cost < before)
            skip_taken = false;
    }

    int best_ref = s.best_ref, best_qx = s.best_x, best_qy = s.best_y;
    uint32_t best = uint32_t(std::max<int32_t>(s.best_cost, 0));
    uint32_t best_sad[4];
    memcpy(best_sad, s.best_sad, sizeof best_sad);
    auto rate_of_ref = [&](int r, int qx, int qy) {
        return vector_rate(q, sl, refs, r, qx, qy, mvps[r][0], mvps[r][1]);
    };
    // Partitions from the stored positions, when enough were evaluated.
    partition_result parts{};
    parts.kind = H264_DESC_P16x16;
    if (partitions && store.count > 5 && best != UINT32_MAX &&
        decide_partitions(q, pic, column, row, store, refs, best_sad, best, &parts))
        best = parts.cost;

    // Chroma correction: a P16x16 result other than the plain skip gives way
    // to the stored position whose luma and chroma together predict best
    // (a vector that fits the luma but smears a colour edge loses).
    bool corrected = false;
    if (chroma_correction && parts.kind == H264_DESC_P16x16 && best != UINT32_MAX &&
        (best_ref != 0 || best_qx != skip_x || best_qy != skip_y)) {
        alignas(16) uint8_t cb[64], cr[64];
        chroma_prediction(pic, best_ref, column, row, best_qx, best_qy, cb, cr, 8);
        const uint32_t best_chroma = chroma_sad(px, cb, cr);
        const uint64_t to_beat = uint64_t(best) + best_chroma;
        uint64_t lowest = 0x0fffffff;
        int chosen = -1;
        uint32_t chosen_luma = 0;
        for (int i = 0; i < store.size(); i++) {
            const candidate_store::entry& e = store.entries[i];
            const uint32_t sad16 = e.sad[0] + e.sad[1] + e.sad[2] + e.sad[3];
            const uint32_t luma = rate_of_ref(e.ref, e.x, e.y) + ((sad16 * 160) >> 8);
            if (luma >= lowest)
                continue;
            // A position stored before cannot win now: it was either scored
            // already or passed over at a higher lowest total.
            bool repeated = false;
            for (int j = 0; j < i && !repeated; j++) {
                const candidate_store::entry& o = store.entries[j];
                repeated = o.x == e.x && o.y == e.y && o.ref == e.ref;
            }
            if (repeated)
                continue;
            uint32_t chroma = best_chroma;
            if (e.ref != best_ref || e.x != best_qx || e.y != best_qy) {
                chroma_prediction(pic, e.ref, column, row, e.x, e.y, cb, cr, 8);
                chroma = chroma_sad(px, cb, cr);
            }
            const uint64_t total = luma + ((chroma * 160) >> 8);
            if (total < lowest) {
                lowest = total;
                chosen = i;
                chosen_luma = luma;
            }
        }
        if (chosen >= 0 && lowest < to_beat) {
            const candidate_store::entry& e = store.entries[chosen];
            corrected = e.ref != best_ref || e.x != best_qx || e.y != best_qy;
            best_ref = e.ref;
            best_qx = e.x;
            best_qy = e.y;
            best = chosen_luma;
            for (uint32_t& s : best_sad)
                s = chosen_luma;
            skip_taken = skip_taken && !corrected;
            // The next picture's temporal candidate is the vector taken.
            h264_encoder_hint_vec_record(hints, column, row, best_qx, best_qy);
        }
    }

    // The cost an intra macroblock has to beat: the inter result's, which
    // for a skip taken is its SAD less the skip bias.
    int64_t chosen = parts.kind == H264_DESC_P16x16 && skip_taken && !corrected ? skip_cost : int64_t(best);

    // An intra macroblock when its prediction is clearly better.
    // (Never when the inter cost is already below the intra margin alone.)
    uint32_t intra_sad = 0;
    bool take_intra = false;
    if (const h264_encoder_slice* sl = pic->slice; sl != nullptr) {
        // Intra16x16 is weighed only when some quadrant of the inter result
        // is poorly predicted.
        const uint32_t max_quadrant = std::max({best_sad[0], best_sad[1], best_sad[2], best_sad[3]});
        const int thr = sl->low_quality ? sl->tune->thr_intra_search_lq : sl->tune->thr_intra_search_hq;
        // A very-fast skip leaves Intra16x16 to the picture's quality alone,
        // whatever the hint or the skip-block rows said.
        const bool intra16_allowed = very_fast_skip ? !sl->low_quality : rule.intra16_allowed;
        int mode16 = 2;
        if (intra16_allowed && max_quadrant >= uint32_t(std::max(thr, 0)) &&
            intra16_decision(sl, px, &chosen, &mode16)) {
            pic->motion[row * pic->mb_width + column] = h264_encoder_uniform_motion(-1, 0, 0);
            pic->skip_run = 0;
            return code_intra16_choice(q, sl, px, pic->intra8x8 && rule.trials, i4_allowed(sl) && rule.trials, column,
                                       row, mode16, chosen, out, chroma_levels);
        }
    } else {
        const uint32_t intra_margin = uint32_t(q->lambda * 12);
        if (best > intra_margin)
            h264_choose_i16_mode(px, &intra_sad);
        take_intra = best > intra_margin && intra_sad + intra_margin < best;
    }
    if (take_intra) {
        pic->motion[row * pic->mb_width + column] = h264_encoder_uniform_motion(-1, 0, 0);
        pic->skip_run = 0;
        return h264_encode_intra_macroblock(q, px, column, row, out, chroma_levels, pic->intra8x8);
    }

    // Intra8x8, then Intra4x4, against the inter result when its cost is
    // above the slice's trial threshold (a higher one for a result the skip
    // vector already predicts); a trial gives up once it cannot win.
    if (const h264_encoder_slice* sl = pic->slice; sl != nullptr) {
        const bool skip_like = parts.kind == H264_DESC_P16x16 && best_ref == 0 && best_qx == skip_x && best_qy == skip_y;
        const int s = skip_like ? 1 : 0;
        const bool try_i8 = rule.trials && pic->intra8x8 && sl->thr_i8[s] < chosen;
        const bool try_i4 = rule.trials && i4_allowed(sl) && sl->thr_i4[s] < chosen;
        if (try_i8 || try_i4) {
            const int chroma_mode = q->chroma_mode_search ? h264_choose_chroma_mode(q, px, 0) : 0;
            const uint32_t give_up = uint32_t(std::clamp<int64_t>(chosen, 0, UINT32_MAX));
            uint32_t cost = 0;
            int size = 0;
            // (The pre-filter of Intra8x8 gives up on a block costlier than
            // the result's worst quadrant.)
            const uint32_t max_quadrant = parts.kind == H264_DESC_P16x16
                                              ? std::max({best_sad[0], best_sad[1], best_sad[2], best_sad[3]})
                                              : parts.max_sad;
            if (try_i8)
                size = h264_encode_i8_macroblock_bounded(q, px, chroma_mode, column, row, give_up, max_quadrant, &cost,
                                                         out, chroma_levels);
            if (size == 0 && try_i4)
                size = h264_encode_i4_macroblock(q, px, chroma_mode, column, row, give_up, &cost, out, chroma_levels);
            if (size > 0) {
                pic->motion[row * pic->mb_width + column] = h264_encoder_uniform_motion(-1, 0, 0);
                pic->skip_run = 0;
                return size;
            }
        }
    }

    // Intra4x4 neighbours see an inter macroblock as DC.
    if (px->modes != nullptr)
        for (int y = 0; y < 4; y++)
            memset(px->modes + y * px->mode_stride, 2, 4);
    auto* d = reinterpret_cast<h264_inter_descriptor_t*>(out);
    clear_descriptor(d);
    d->base.kind = uint8_t(parts.kind);
    d->base.column = uint16_t(column);
    d->base.row = uint16_t(row);
    d->base.flags = uint16_t(px->avail);
    if (parts.kind == H264_DESC_P16x16) {
        d->p16x16 = 1;
        predict(pic, px, column, row, best_qx, best_qy, best_ref);
        d->mvd_x[0] = int16_t(best_qx - mvps[best_ref][0]);
        d->mvd_y[0] = int16_t(best_qy - mvps[best_ref][1]);
        d->motion[0] = packed_motion(best_ref, best_qx, best_qy);
    } else {
        const h264_encoder_mb_motion& motion = parts.mb.motion;
        predict_quadrants(pic, px, column, row, motion);
        for (int p = 0; p < partition_count(parts.kind); p++) {
            const int k = __builtin_ctz(partition_of(parts.kind, p).mask);
            d->mvd_x[p] = int16_t(motion.mv[k][0] - parts.mvp[p][0]);
            d->mvd_y[p] = int16_t(motion.mv[k][1] - parts.mvp[p][1]);
            d->motion[p] = packed_motion(motion.ref[k], motion.mv[k][0], motion.mv[k][1]);
        }
    }
    uint16_t* levels = reinterpret_cast<uint16_t*>(out + sizeof(h264_inter_descriptor_t));
    // A macroblock to be coded as skip carries no luma residual. Wide
    // pictures code it with the 8x8 transform when the stream allows that.
    const bool tr8x8 = h264_encoder_inter_uses_tr8x8(sl, pic->mb_width);
    d->tr8x8 = tr8x8 ? 1 : 0;
    const int n = rule.force_skip ? 0
                  : tr8x8         ? h264_encode_p16x16_tr8x8(q, px, &d->base, levels)
                                  : h264_encoder_code_luma_4x4(q, px, &d->base, levels);
    d->forced_skip = rule.force_skip ? 1 : 0;
    const bool skip_vector =
        parts.kind == H264_DESC_P16x16 && best_ref == 0 && best_qx == skip_x && best_qy == skip_y;
    // Nor does a P16x16 one any chroma residual.
    if (!rule.force_skip || parts.kind != H264_DESC_P16x16)
        h264_encoder_code_chroma(q, px, -1, &d->base, chroma_levels, skip_vector && (d->base.cbp & 15) == 0);
    const bool skip = parts.kind == H264_DESC_P16x16 && best_ref == 0 && best_qx == skip_x && best_qy == skip_y &&
                      d->base.cbp == 0;
    d->skippable = skip ? 1 : 0;
    d->zero_vector = parts.kind == H264_DESC_P16x16 && best_ref == 0 && best_qx == 0 && best_qy == 0;
    d->base.size = uint16_t(sizeof(h264_inter_descriptor_t) + 2 * n);
    if (parts.kind == H264_DESC_P16x16)
        set_uniform_motion(&pic->motion[row * pic->mb_width + column], best_ref, best_qx, best_qy);
    else
        pic->motion[row * pic->mb_width + column] = parts.mb.motion;
    return skipped(d->base.size);
}
