// Slice data and macroblock layer of CAVLC slices.

#include <cstddef>
#include <cstring>

#include "media/video/h264/h264_cavlc_tables.h"
#include "media/video/h264/h264_decoder_internal.h"
#include "media/video/h264/h264_transform.h"

namespace {

const uint8_t kCbpIntra[48] = {47, 31, 15, 0,  23, 27, 29, 30, 7,  11, 13, 14, 39, 43, 45, 46,
                               16, 3,  5,  10, 12, 19, 21, 26, 28, 35, 37, 42, 44, 1,  2,  4,
                               8,  17, 18, 20, 24, 6,  9,  22, 25, 32, 33, 34, 36, 40, 38, 41};
const uint8_t kCbpInter[48] = {0,  16, 1,  2,  4,  8,  32, 3,  5,  10, 12, 15, 47, 7,  11, 13,
                               14, 6,  9,  31, 35, 37, 42, 44, 33, 34, 36, 40, 39, 43, 45, 46,
                               17, 18, 20, 24, 19, 21, 26, 28, 23, 27, 29, 30, 22, 25, 38, 41};

inline uint32_t peek(const bs_rd_t* r, int n)
{
    const uint32_t w = uint32_t(r->cache >> (r->cache_bits - 32));
    return n == 32 ? w : w >> (32 - n);
}

// Consumes the code of lookup slot e and returns its symbol.
inline int take(bs_rd_t* r, uint16_t e, bool* error)
{
    if (e == 0) {
        *error = true;
        return 0;
    }
    bs_rd_read(r, e >> 8);
    return e & 0xff;
}

// The rare long codes out of line, so that the short path below inlines
// (with the long one inside, the compiler kept both as calls).
__attribute__((noinline)) uint32_t read_ue_long(bs_rd_t* r) { return bs_rd_read_ue_raw(r); }
__attribute__((noinline)) int32_t read_se_long(bs_rd_t* r) { return bs_rd_read_se(r); }

// ue(v) and se(v) in one read for codes of up to 31 bits (all but absurd
// values); the rest as the generic reader has them.
__attribute__((always_inline)) inline uint32_t read_ue(bs_rd_t* r)
{
    const int z = __builtin_clz(peek(r, 32) | 1);
    if (__builtin_expect(z < 16, 1))
        return bs_rd_read(r, 2 * z + 1) - 1;
    return read_ue_long(r);
}

__attribute__((always_inline)) inline int32_t read_se(bs_rd_t* r)
{
    const int z = __builtin_clz(peek(r, 32) | 1);
    if (__builtin_expect(z < 16, 1)) {
        const uint32_t k = bs_rd_read(r, 2 * z + 1) - 1;
        return (k & 1) ? int32_t((k + 1) >> 1) : -int32_t(k >> 1);
    }
    return read_se_long(r);
}

inline int lookup(bs_rd_t* r, const uint16_t* table, int bits, bool* error)
{
    return take(r, table[peek(r, bits)], error);
}

// Where the level at scan position p of a block lands: out[order[p * step + offset]].
struct level_places
{
    int16_t* out;
    const uint8_t* order;
    int step;
    int offset;
};

const uint8_t kIdentity4[4] = {0, 1, 2, 3};

// One residual block: levels by scan position (maxNumCoeff of them from
// position start) written to their places, the others left as they are;
// returns TotalCoeff, -1 on a code error (some levels may then be written).
__attribute__((always_inline)) inline int read_block_on(bs_rd_t* r, const h264_cavlc_tables& t, int nc,
                                                        const level_places& to, int start, int max_coeff)
{
    bool error = false;
    const uint32_t window = peek(r, 32);
    uint32_t e;
    if (nc >= 8) {
        const uint32_t v = window >> 26;
        if (v != 3 && (v & 3) > ((v >> 2) + 1)) {
            bs_rd_read(r, 6);
            return -1;
        }
        e = (6u << 8) | (v == 3 ? 0u : ((v >> 2) + 1) * 4 + (v & 3));
    } else {
        const int cls = nc < 0 ? 3 : (nc < 2 ? 0 : (nc < 4 ? 1 : 2));
        const uint32_t bits = window >> 16;
        e = t.coeff_token_first[cls][bits >> 8];
        if (e & 0x8000)
            e = t.coeff_token_second[cls][e & 7][bits & 0xff];
        if (e == 0)
            return -1;
    }
    const int total = int(e & 0xff) >> 2, ones = int(e & 3);
    const int token_len = int(e >> 8);
    if (total == 0) {
        bs_rd_read(r, token_len);
        return 0;
    }
    if (total > max_coeff) {
        bs_rd_read(r, token_len);
        return -1;
    }
    int level[16];
    int suffix_length = total > 10 && ones < 3 ? 1 : 0;
    // The three bits after the token: the trailing ones' signs, first sign
    // highest. All three slots are set without a loop; those past 'ones' are
    // overwritten below. Token and signs go in one read.
    const uint32_t signs3 = (window << token_len) >> 29;
    bs_rd_read(r, token_len + ones);
    level[0] = 1 - int((signs3 >> 2) & 1) * 2;
    level[1] = 1 - int((signs3 >> 1) & 1) * 2;
    level[2] = 1 - int(signs3 & 1) * 2;
    int i = ones;
    // The first level after fewer than three trailing ones is never +-1: its code comes lowered by 2.
    int bump = ones < 3 ? 2 : 0;
    for (; i < total; i++) {
        // level_prefix: the zeros before the next one bit (at most 31 here).
        const uint32_t bits = peek(r, 32);
        const int prefix = __builtin_clz(bits | 1);
        int code;
        if (prefix < 14) {
            // The one bit ending the prefix and the suffix, from the window:
            // (1 << suffix_length) + suffix, less that leading one.
            code = (prefix << suffix_length) + int((bits << prefix) >> (31 - suffix_length)) - (1 << suffix_length);
            bs_rd_read(r, prefix + 1 + suffix_length);
        } else {
            if (bits == 0)
                return -1;
            code = (prefix < 15 ? prefix : 15) << suffix_length;
            int suffix_size = suffix_length;
            if (prefix == 14 && suffix_length == 0)
                suffix_size = 4;
            if (prefix >= 15)
                suffix_size = prefix - 3;
            if (prefix + 1 + suffix_size <= 32) {
                code += int(bs_rd_read(r, prefix + 1 + suffix_size) & ((1u << suffix_size) - 1u));
            } else {
                bs_rd_read(r, prefix + 1);
                code += int(bs_rd_read(r, suffix_size));
            }
            if (prefix >= 15 && suffix_length == 0)
                code += 15;
            if (prefix >= 16)
                code += (1 << (prefix - 3)) - 4096;
        }
        code += bump;
        bump = 0;
        // |level| from the code: (code + 2) >> 1, negative for odd codes.
        const int magnitude = (code + 2) >> 1, sign = -(code & 1);
        level[i] = (magnitude ^ sign) - sign;
        // The suffix grows past these magnitudes, up to six bits; no branches.
        static constexpr int kGrow[7] = {0, 3, 6, 12, 24, 48, 1 << 30};
        suffix_length += suffix_length == 0;
        suffix_length += magnitude > kGrow[suffix_length];
    }
    int zeros = 0;
    if (total < max_coeff) {
        zeros = max_coeff == 4 ? lookup(r, t.dc_total_zeros[total - 1], 3, &error)
                               : take(r, h264_cavlc_total_zeros_entry(t, peek(r, 9), total), &error);
        if (error || zeros > max_coeff - total)
            return -1;
    }
    int16_t* const out = to.out;
    const uint8_t* const order = to.order + start * to.step + to.offset;
    const int step = to.step;
    int pos = total - 1 + zeros;
    i = 0;
    for (; zeros > 0 && i < total - 1; i++) {
        out[order[pos * step]] = int16_t(level[i]);
        int run;
        if (zeros < 7) {
            // Up to six zeros left every 3-bit window holds a code, of a run no longer than the zeros.
            const uint16_t e = t.run_before_short[zeros - 1][peek(r, 3)];
            bs_rd_read(r, e >> 8);
            run = e & 0xff;
        } else {
            run = take(r, h264_cavlc_run_before_entry(t, peek(r, 11), zeros), &error);
            if (error || run > zeros)
                return -1;
        }
        zeros -= run;
        pos -= run + 1;
    }
    // No zeros left: the rest sit at consecutive positions.
    for (; i < total; i++, pos--)
        out[order[pos * step]] = int16_t(level[i]);
    return total;
}

// nC of a luma (plane -1) or chroma 4x4 block from its left and upper neighbours.
int predict_nc(const h264_neighbours& n, int plane, int bx, int by)
{
    int total = 0, count = 0;
    const int w = plane < 0 ? 4 : 2;
    auto value = [&](const h264_mb_info* m, int x, int y) {
        return plane < 0 ? m->nz[y * 4 + x] : m->nzc[plane][y * 2 + x];
    };
    const h264_mb_info* left = bx > 0 ? n.cur : n.a;
    const h264_mb_info* up = by > 0 ? n.cur : n.b;
    if (left) {
        total += value(left, (bx + w - 1) % w, by);
        count++;
    }
    if (up) {
        total += value(up, bx, (by + w - 1) % w);
        count++;
    }
    return count == 2 ? (total + 1) >> 1 : total;
}

int read_ref(bs_rd_t* r, int active)
{
    if (active <= 1)
        return 0;
    if (active == 2)
        return 1 - int(bs_rd_read(r, 1));
    const uint32_t v = read_ue(r);
    return v < uint32_t(active) ? int(v) : -1;
}

int intra_pred_mode_predictor(h264_slice* s, const h264_neighbours& n, int bx, int by)
{
    // The left and upper 4x4 blocks lie in this macroblock (decoded before this block)
    // or at the neighbour's far column or row, so their positions wrap within 0..3.
    const h264_mb_info* a = bx > 0 ? n.cur : n.a;
    const h264_mb_info* b = by > 0 ? n.cur : n.b;
    const int ax = (bx - 1) & 3, ay = by;
    const int bx2 = bx, by2 = (by - 1) & 3;
    const bool constrained = s->pps->constrained_intra_pred_flag;
    if (!a || !b || (constrained && !h264_mb_is_intra(a->kind)) || (constrained && !h264_mb_is_intra(b->kind)))
        return 2;
    const int ma = (a->kind == H264_MB_I4x4 || a->kind == H264_MB_I8x8) ? a->ipred[ay * 4 + ax] : 2;
    const int mb = (b->kind == H264_MB_I4x4 || b->kind == H264_MB_I8x8) ? b->ipred[by2 * 4 + bx2] : 2;
    return ma < mb ? ma : mb;
}

} // namespace

int h264_intra_pred_mode_predictor(h264_slice* s, const h264_neighbours& n, int bx, int by)
{
    return intra_pred_mode_predictor(s, n, bx, by);
}

namespace {

// Motion of the inter macroblock kinds from the reference indices and
// differences read, partition by partition.
void set_motion(const h264_neighbours& n, int kind, const int* sub, const int* ref, const int16_t (*mvd)[4][2])
{
    h264_mb_info* m = n.cur;
    int16_t mvp[2], mv[2];
    auto apply = [&](int bx, int by, int bw, int bh, int shape, int r, const int16_t* d) {
        h264_predict_mv(n, bx, by, bw, shape, r, mvp);
        mv[0] = int16_t(mvp[0] + d[0]);
        mv[1] = int16_t(mvp[1] + d[1]);
        h264_fill_motion(m, bx, by, bw, bh, r, mv);
    };
    switch (kind) {
    case H264_MB_P16x16:
        apply(0, 0, 4, 4, 0, ref[0], mvd[0][0]);
        break;
    case H264_MB_P16x8:
        apply(0, 0, 4, 2, 1, ref[0], mvd[0][0]);
        apply(0, 2, 4, 2, 1, ref[1], mvd[1][0]);
        break;
    case H264_MB_P8x16:
        apply(0, 0, 2, 4, 2, ref[0], mvd[0][0]);
        apply(2, 0, 2, 4, 2, ref[1], mvd[1][0]);
        break;
    default:
        for (int i = 0; i < 4; i++) {
            const int x0 = (i & 1) * 2, y0 = (i >> 1) * 2;
            switch (sub[i]) {
            case 0: apply(x0, y0, 2, 2, 0, ref[i], mvd[i][0]); break;
            case 1:
                apply(x0, y0, 2, 1, 0, ref[i], mvd[i][0]);
                apply(x0, y0 + 1, 2, 1, 0, ref[i], mvd[i][1]);
                break;
            case 2:
                apply(x0, y0, 1, 2, 0, ref[i], mvd[i][0]);
                apply(x0 + 1, y0, 1, 2, 0, ref[i], mvd[i][1]);
                break;
            default:
                for (int k = 0; k < 4; k++)
                    apply(x0 + (k & 1), y0 + (k >> 1), 1, 1, 0, ref[i], mvd[i][k]);
                break;
            }
        }
        break;
    }
}

} // namespace

void h264_set_inter_motion(const h264_neighbours& n, int kind, const int* sub, const int* ref,
                           const int16_t (*mvd)[4][2])
{
    set_motion(n, kind, sub, ref, mvd);
}

namespace {

// Levels go straight to their raster places in 'res', which the caller
// clears (or drops unread).
bool read_residual(bs_rd_t* r, const h264_cavlc_tables& t, const h264_neighbours& n, h264_mb_residual& res)
{
    h264_mb_info* m = n.cur;
    const bool i16 = m->kind == H264_MB_I16x16;
    // The reader stays in a local (registers) for the whole macroblock, and
    // one loop over the blocks keeps a single copy of the block reader:
    // k 0 luma DC, 1..16 luma 4x4, 17..18 chroma DC, 19..26 chroma AC.
    bs_rd_t rd = *r;
    bool ok = true;
    for (int k = i16 ? 0 : 1; k < 27; k++) {
        int nc, start = 0, max_coeff = 16;
        level_places to;
        if (k == 0) {
            nc = predict_nc(n, -1, 0, 0);
            to = {res.luma_dc, h264_zigzag_4x4, 1, 0};
        } else if (k <= 16) {
            const int blk = k - 1, b8 = blk >> 2, i = blk & 3;
            if (!(m->cbp & (1 << b8))) {
                k += 3;
                continue;
            }
            const int bx = h264_blk4x4_x(blk) >> 2, by = h264_blk4x4_y(blk) >> 2;
            nc = predict_nc(n, -1, bx, by);
            // With the 8x8 transform the four 4x4 blocks interleave in the 8x8 scan.
            to = m->transform8x8 ? level_places{res.luma8[b8], h264_zigzag_8x8, 4, i}
                                 : level_places{res.luma[blk], h264_zigzag_4x4, 1, 0};
            if (i16)
                start = 1, max_coeff = 15;
        } else if (k <= 18) {
            if (!(m->cbp & 0x30))
                break;
            nc = -1;
            to = {res.chroma_dc[k - 17], kIdentity4, 1, 0};
            max_coeff = 4;
        } else {
            if (!(m->cbp & 0x20))
                break;
            const int c = (k - 19) >> 2, b = (k - 19) & 3;
            nc = predict_nc(n, c, b & 1, b >> 1);
            to = {res.chroma_ac[c][b], h264_zigzag_4x4, 1, 0};
            start = 1, max_coeff = 15;
        }
        int tc = -1;
        if (nc < 8) {
            // Empty blocks, the most common kind: their coeff_token has at most 8 bits for nC below 8.
            const uint16_t e = t.coeff_token_first[nc < 0 ? 3 : (nc < 2 ? 0 : (nc < 4 ? 1 : 2))][peek(&rd, 8)];
            if (e != 0 && (e & 0x80ff) == 0) {
                bs_rd_read(&rd, e >> 8);
                tc = 0;
            }
        }
        if (tc < 0) {
            tc = read_block_on(&rd, t, nc, to, start, max_coeff);
            if (tc < 0) {
                ok = false;
                break;
            }
        }
        if (k == 0)
            continue;
        if (k <= 16) {
            const int blk = k - 1;
            m->nz[(h264_blk4x4_y(blk) >> 2) * 4 + (h264_blk4x4_x(blk) >> 2)] = uint8_t(tc);
            if ((blk & 3) == 3)
                res.luma_coded |= uint16_t(m->transform8x8 ? (1u << (blk >> 2)) : (0xfu << (blk & ~3)));
        } else if (k >= 19) {
            const int c = (k - 19) >> 2, b = (k - 19) & 3;
            m->nzc[c][b] = uint8_t(tc);
            if (tc)
                res.chroma_ac_coded[c] |= uint8_t(1 << b);
        }
    }
    *r = rd;
    return ok;
}

void set_skip(h264_slice* s, const h264_neighbours& n)
{
    h264_mb_info* m = n.cur;
    m->kind = H264_MB_PSKIP;
    int16_t mv[2];
    h264_predict_skip_mv(n, mv);
    h264_fill_motion(m, 0, 0, 4, 4, 0, mv);
    m->qp = int8_t(s->qp);
}

// Returns false on a syntax error (the slice ends there).
bool decode_mb_on(h264_slice* s, bs_rd_t* r, const h264_cavlc_tables& t, const h264_neighbours& n,
                  h264_mb_residual& res, int* i16_mode)
{
    h264_mb_info* m = n.cur;
    uint32_t type = read_ue(r);
    if (s->slice_type == 0) {
        if (type == 0) {
            // P_L0_16x16, the most common coded kind, without the partition tables.
            m->kind = H264_MB_P16x16;
            const int ref = read_ref(r, s->num_ref_idx_active);
            if (ref < 0)
                return false;
            const int16_t dx = int16_t(read_se(r));
            const int16_t dy = int16_t(read_se(r));
            int16_t mv[2];
            h264_predict_mv(n, 0, 0, 4, 0, ref, mv);
            mv[0] = int16_t(mv[0] + dx);
            mv[1] = int16_t(mv[1] + dy);
            h264_fill_motion(m, 0, 0, 4, 4, ref, mv);
            const uint32_t code = read_ue(r);
            if (code > 47)
                return false;
            m->cbp = kCbpInter[code];
            if ((m->cbp & 15) && s->pps->transform_8x8_mode_flag)
                m->transform8x8 = uint8_t(bs_rd_read(r, 1));
            goto residual;
        }
        if (type < 5) {
            static const uint8_t kinds[5] = {H264_MB_P16x16, H264_MB_P16x8, H264_MB_P8x16, H264_MB_P8x8, H264_MB_P8x8};
            m->kind = kinds[type];
            int sub[4] = {0, 0, 0, 0}, ref[4] = {0, 0, 0, 0};
            int16_t mvd[4][4][2];
            memset(mvd, 0, sizeof mvd);
            const int parts = m->kind == H264_MB_P16x16 ? 1 : (m->kind == H264_MB_P8x8 ? 4 : 2);
            if (m->kind == H264_MB_P8x8)
                for (int i = 0; i < 4; i++) {
                    const uint32_t v = read_ue(r);
                    if (v > 3)
                        return false;
                    sub[i] = int(v);
                }
            if (type != 4)
                for (int i = 0; i < parts; i++) {
                    ref[i] = read_ref(r, s->num_ref_idx_active);
                    if (ref[i] < 0)
                        return false;
                }
            for (int i = 0; i < parts; i++) {
                const int count = m->kind != H264_MB_P8x8 ? 1 : (sub[i] == 0 ? 1 : (sub[i] == 3 ? 4 : 2));
                for (int k = 0; k < count; k++) {
                    mvd[i][k][0] = int16_t(read_se(r));
                    mvd[i][k][1] = int16_t(read_se(r));
                }
            }
            if (parts == 2)
                ref[2] = ref[3] = ref[1];
            set_motion(n, m->kind, sub, ref, mvd);
            const uint32_t code = read_ue(r);
            if (code > 47)
                return false;
            m->cbp = kCbpInter[code];
            if ((m->cbp & 15) && s->pps->transform_8x8_mode_flag &&
                (m->kind != H264_MB_P8x8 || (sub[0] == 0 && sub[1] == 0 && sub[2] == 0 && sub[3] == 0)))
                m->transform8x8 = uint8_t(bs_rd_read(r, 1));
            goto residual;
        }
        type -= 5;
    }
    if (type > 25)
        return false;
    for (int i = 0; i < 4; i++)
        m->ref[i] = -1;
    if (type == 25) {
        m->kind = H264_MB_IPCM;
        bs_rd_align(r, 8);
        for (int i = 0; i < 384; i++)
            res.pcm[i] = uint8_t(bs_rd_read(r, 8));
        memset(m->nz, 16, sizeof m->nz);
        memset(m->nzc, 16, sizeof m->nzc);
        m->qp = 0;
        m->cbp = 0x2f;
        return bs_rd_bits_left(r) >= 0;
    }
    if (type == 0) {
        if (s->pps->transform_8x8_mode_flag)
            m->transform8x8 = uint8_t(bs_rd_read(r, 1));
        m->kind = m->transform8x8 ? H264_MB_I8x8 : H264_MB_I4x4;
        const int step = m->transform8x8 ? 4 : 1;
        for (int blk = 0; blk < 16; blk += step) {
            const int bx = h264_blk4x4_x(blk) >> 2, by = h264_blk4x4_y(blk) >> 2;
            const int pred = intra_pred_mode_predictor(s, n, bx, by);
            int mode = pred;
            if (!bs_rd_read(r, 1)) {
                const int rem = int(bs_rd_read(r, 3));
                mode = rem < pred ? rem : rem + 1;
            }
            for (int y = by; y < by + (step == 4 ? 2 : 1); y++)
                for (int x = bx; x < bx + (step == 4 ? 2 : 1); x++)
                    m->ipred[y * 4 + x] = int8_t(mode);
        }
    } else {
        m->kind = H264_MB_I16x16;
        *i16_mode = int((type - 1) % 4);
        m->cbp = uint8_t((((type - 1) / 4) % 3) << 4 | (type >= 13 ? 15 : 0));
        memset(m->ipred, 2, sizeof m->ipred);
    }
    {
        const uint32_t chroma = read_ue(r);
        if (chroma > 3)
            return false;
        m->chroma_pred_mode = uint8_t(chroma);
    }
    if (m->kind != H264_MB_I16x16) {
        const uint32_t code = read_ue(r);
        if (code > 47)
            return false;
        m->cbp = kCbpIntra[code];
    }
residual:
    if (m->cbp || m->kind == H264_MB_I16x16) {
        const int32_t delta = read_se(r);
        if (delta < -26 || delta > 25)
            return false;
        s->qp = (s->qp + delta + 52) % 52;
    }
    m->qp = int8_t(s->qp);
    if (m->cbp || m->kind == H264_MB_I16x16)
        if (!read_residual(r, t, n, res))
            return false;
    return bs_rd_bits_left(r) >= 0;
}

int stop_bit_position(const uint8_t* rbsp, int bytes)
{
    while (bytes > 0 && rbsp[bytes - 1] == 0)
        bytes--;
    if (bytes == 0)
        return 0;
    return bytes * 8 - 1 - __builtin_ctz(rbsp[bytes - 1]);
}

} // namespace

bool h264_cavlc_read_residual(h264_slice* s, const h264_neighbours& n, h264_mb_residual& res)
{
    return read_residual(&s->reader, h264_get_cavlc_tables(), n, res);
}

uint8_t h264_cavlc_cbp(bool intra, uint32_t code) { return code > 47 ? 0 : (intra ? kCbpIntra : kCbpInter)[code]; }

void h264_begin_mb(h264_slice* s, h264_mb_info* m)
{
    // Vector stores: a memset of this size becomes a string store with a
    // long start-up. The empty asm hides the zero so that the loop is not
    // turned back into one.
    static_assert(sizeof(h264_mb_info) % 16 == 0, "whole vectors");
    __m128i zero = _mm_setzero_si128();
    __asm__("" : "+x"(zero));
    for (size_t i = 0; i < sizeof *m; i += 16)
        _mm_storeu_si128(reinterpret_cast<__m128i*>(reinterpret_cast<uint8_t*>(m) + i), zero);
    m->slice = int16_t(s->slice_num);
    memset(m->ref, -1, sizeof m->ref);
}

bool h264_decode_slice_data_cavlc(h264_slice* s)
{
    h264_decoder_t* d = s->decoder;
    // One local reader for the whole slice: copied in and out per macroblock,
    // its vector loads stalled on the field stores just before.
    bs_rd_t rd = s->reader;
    bs_rd_t* r = &rd;
    const h264_cavlc_tables& t = h264_get_cavlc_tables();
    const int total = d->width_in_mbs * d->height_in_mbs;
    const int end = stop_bit_position(s->rbsp, s->rbsp_bytes);
    int addr = s->first_mb;
    // The position walks with addr: no division per macroblock.
    const int w = d->width_in_mbs;
    int mbx = addr % w, mby = addr / w;
    auto advance = [&]() {
        addr++;
        if (++mbx == w) {
            mbx = 0;
            mby++;
        }
    };
    bool ok = true;
    h264_mb_residual mb;
    memset(&mb, 0, offsetof(h264_mb_residual, pcm));
    while (addr < total) {
        if (s->slice_type == 0) {
            uint32_t run = read_ue(r);
            if (run > uint32_t(total - addr)) {
                ok = false;
                break;
            }
            for (; run > 0; run--, advance()) {
                h264_neighbours n;
                h264_begin_mb(s, &d->mbs[addr]);
                h264_get_neighbours_at(s, mbx, mby, &n);
                set_skip(s, n);
                static const h264_mb_residual empty{};
                h264_reconstruct_mb(s, n, empty, 0);
                h264_mb_done_at(d, mbx);
            }
            if (addr >= total || bs_rd_bits_used(r) >= end)
                break;
        }
        h264_neighbours n;
        h264_begin_mb(s, &d->mbs[addr]);
        h264_get_neighbours_at(s, mbx, mby, &n);
        int i16_mode = 0;
        if (!decode_mb_on(s, r, t, n, mb, &i16_mode)) {
            d->mbs[addr].slice = -1;
            ok = false;
            break;
        }
        h264_reconstruct_mb(s, n, mb, i16_mode);
        h264_clear_used_residual(mb, n.cur);
        h264_mb_done_at(d, mbx);
        advance();
        if (bs_rd_bits_used(r) >= end)
            break;
    }
    s->reader = rd;
    s->mb_addr = addr;
    return ok;
}
