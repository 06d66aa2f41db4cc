// Slice data and macroblock layer of CABAC slices: the syntax elements with
// their context index derivations, over the engine of h264_cabac.cpp.

#include <cstddef>
#include <cstring>

#include "media/video/h264/h264_cabac_init.h"
#include "media/video/h264/h264_decoder_internal.h"
#include "media/video/h264/h264_transform.h"

namespace {

const uint8_t kSig8x8[63] = {0,  1,  2,  3,  4,  5,  5,  4,  4,  3,  3,  4,  4,  4,  5,  5,  4,  4,  4,  4,  3,
                             3,  6,  7,  7,  7,  8,  9,  10, 9,  8,  7,  7,  6,  11, 12, 13, 11, 6,  7,  8,  9,
                             14, 10, 9,  8,  6,  11, 12, 13, 11, 6,  9,  14, 10, 9,  11, 12, 13, 11, 14, 10, 12};
const uint8_t kLast8x8[63] = {0, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 2, 2, 2, 2, 2,
                              2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 3, 3, 3, 3, 3, 3, 3, 3, 4, 4,
                              4, 4, 4, 4, 4, 4, 5, 5, 5, 5, 6, 6, 6, 6, 7, 7, 7, 7, 8, 8, 8};
const int kCbfOffset[5] = {0, 4, 8, 12, 16};
const int kSigOffset[5] = {0, 15, 29, 44, 47};
const int kAbsOffset[5] = {0, 10, 20, 30, 39};

struct cabac
{
    h264_slice* s;
    DecodingEnvironment* de;
    uint8_t* ctx;
    __attribute__((always_inline)) uint32_t bin(int c) { return h264_cabac_decision(de, ctx + c); }
    uint32_t bypass() { return biari_decode_symbol_eq_prob(de); }
    uint32_t terminate() { return biari_decode_final(de); }
};

const uint32_t kCbfAll = 0x7ffffffu;

// coded_block_flag bit of a neighbour macroblock (null: unavailable).
uint32_t neighbour_cbf(const h264_mb_info* m, int bit, bool cur_intra)
{
    if (!m)
        return cur_intra ? 1 : 0;
    if (m->kind == H264_MB_IPCM)
        return 1;
    return (m->cbf >> bit) & 1;
}

// The arithmetic decoder's registers held in locals for a macroblock's
// residual or one motion vector difference: the context stores (bytes, which
// may alias anything) then no longer force the state through memory between
// bins. Same arithmetic as h264_cabac_decision and biari_decode_symbol_eq_prob.
struct local_engine
{
    DecodingEnvironment* de;
    uint64_t value;
    uint32_t range;
    int32_t bits_left;

    explicit local_engine(DecodingEnvironment* d) : de(d), value(d->value), range(d->range), bits_left(d->bits_left) {}
    void store() const
    {
        de->value = value;
        de->range = range;
        de->bits_left = bits_left;
    }
    template <bool Select = true>
    __attribute__((always_inline)) uint32_t bin(uint8_t* ctx)
    {
        const uint32_t b = h264_cabac_bin_core<Select>(value, range, bits_left, ctx);
        if (bits_left <= 0) {
            value = (value << H264_CABAC_REFILL_BITS) | h264_cabac_refill(de);
            bits_left += H264_CABAC_REFILL_BITS;
        }
        return b;
    }
    __attribute__((always_inline)) uint32_t bypass()
    {
        if (--bits_left == 0) {
            value = (value << H264_CABAC_REFILL_BITS) | h264_cabac_refill(de);
            bits_left = H264_CABAC_REFILL_BITS;
        }
        const uint64_t scaled = uint64_t(range) << bits_left;
        if (value >= scaled) {
            value -= scaled;
            return 1;
        }
        return 0;
    }
    // A bypass bin as the sign of v (1: negative), without a branch: signs
    // are as good as random, so a branch on them mispredicts half the time.
    __attribute__((always_inline)) int bypass_sign(int v)
    {
        if (--bits_left == 0) {
            value = (value << H264_CABAC_REFILL_BITS) | h264_cabac_refill(de);
            bits_left = H264_CABAC_REFILL_BITS;
        }
        const uint64_t scaled = uint64_t(range) << bits_left;
        const uint64_t negative = uint64_t(0) - uint64_t(value >= scaled);  // all ones for a one bin
        value -= scaled & negative;
        return (v ^ int(negative)) - int(negative);
    }
};

const uint8_t kIdentity4[4] = {0, 1, 2, 3};

// Decodes one residual block of category 'Cat'; the level at scan position
// p (maxNumCoeff of them from position 'start') lands in out[order[p]], the
// rest of 'out' is left as it is. Returns the number of levels.
// The engine stays in the caller's registers across all blocks of a macroblock.
template <int Cat>
__attribute__((always_inline)) inline int read_block(local_engine& e, uint8_t* ctx, int cbf_inc, int16_t* out,
                                                     const uint8_t* order, int start, int max_coeff)
{
    if (Cat != 5) {
        if (!e.bin(ctx + 85 + kCbfOffset[Cat] + cbf_inc))
            return 0;
    }
    uint8_t* const sig = ctx + (Cat == 5 ? 402 : 105 + kSigOffset[Cat]);
    uint8_t* const last = ctx + (Cat == 5 ? 417 : 166 + kSigOffset[Cat]);
    uint8_t* const abs = ctx + (Cat == 5 ? 426 : 227 + kAbsOffset[Cat]);
    // Raster places of the levels in scan order: the zigzag is looked up
    // while the significance bins wait on the engine, not in the level loop.
    uint8_t positions[64];
    int count = 0;
    int i = 0;
    for (; i < max_coeff - 1; i++) {
        const int inc = Cat == 5 ? kSig8x8[i] : (Cat == 3 ? (i < 2 ? i : 2) : i);
        if (e.bin(sig + inc)) {
            positions[count++] = order[start + i];
            const int linc = Cat == 5 ? kLast8x8[i] : (Cat == 3 ? (i < 2 ? i : 2) : i);
            // The 8x8 blocks' last flags are rarely set: a branch on them pays.
            if (e.bin<Cat != 5>(last + linc))
                break;
        }
    }
    if (i == max_coeff - 1)
        positions[count++] = order[start + i];
    // The counts of levels of one and above one so far, as one state
    // (0-3: ones only, capped at three; 4-7: one to four or more above one):
    // one register where two counters spilled.
    static constexpr uint8_t kInc0[8] = {1, 2, 3, 4, 0, 0, 0, 0};
    static constexpr uint8_t kIncGt[8] = {5, 5, 5, 5, 6, 7, 8, uint8_t(Cat == 3 ? 8 : 9)};
    static constexpr uint8_t kAfterOne[8] = {1, 2, 3, 3, 4, 5, 6, 7};
    static constexpr uint8_t kAfterGt[8] = {4, 4, 4, 4, 5, 6, 7, 7};
    int node = 0;
    for (int k = count - 1; k >= 0; k--) {
        int value;
        if (!e.bin<false>(abs + kInc0[node])) {  // mostly a level of one: a skewed bin
            value = 1;
            node = kAfterOne[node];
        } else {
            const int inc = kIncGt[node];
            node = kAfterGt[node];
            // One context for the whole run of bins: its state stays in a
            // register instead of going through memory from bin to bin.
            uint8_t state = abs[inc];
            int prefix = 1;
            while (prefix < 14 && e.bin<false>(&state))
                prefix++;
            abs[inc] = state;
            value = prefix + 1;
            if (prefix == 14) {
                int k2 = 0;
                uint32_t sum = 0;
                while (k2 < 16 && e.bypass()) {
                    sum += 1u << k2;
                    k2++;
                }
                uint32_t suffix = 0;
                while (k2-- > 0)
                    suffix = (suffix << 1) | e.bypass();
                value += int(sum + suffix);
            }
        }
        const int level = e.bypass_sign(value);
        // Only an escaped level can leave the 16 bits.
        out[positions[k]] = int16_t(
            __builtin_expect(value > 32767, 0) ? (level < -32768 ? -32768 : (level > 32767 ? 32767 : level)) : level);
    }
    return count;
}

// The 4x4 luma coded_block_flags of a neighbour macroblock, as neighbour_cbf
// sees them.
uint32_t luma_cbf_bits(const h264_mb_info* m, bool cur_intra)
{
    if (!m)
        return cur_intra ? 0xffffu : 0;
    if (m->kind == H264_MB_IPCM)
        return 0xffffu;
    return m->cbf & 0xffffu;
}

// The chroma AC coded_block_flags of a neighbour macroblock (Cb in bits
// 0-3, Cr in 4-7), as neighbour_cbf sees them.
uint32_t chroma_ac_cbf_bits(const h264_mb_info* m, bool cur_intra)
{
    if (!m)
        return cur_intra ? 0xffu : 0;
    if (m->kind == H264_MB_IPCM)
        return 0xffu;
    return (m->cbf >> H264_CBF_CHROMA_AC) & 0xffu;
}

// Levels go straight to their raster places in 'res', which the caller
// clears (or drops unread).
__attribute__((always_inline)) inline bool read_residual_body(cabac& c, const h264_neighbours& n,
                                                              h264_mb_residual& res)
{
    h264_mb_info* m = n.cur;
    const bool intra = h264_mb_is_intra(m->kind);
    local_engine e(c.de);
    if (m->kind == H264_MB_I16x16) {
        const int inc = int(neighbour_cbf(n.a, H264_CBF_LUMA_DC, intra) + 2 * neighbour_cbf(n.b, H264_CBF_LUMA_DC, intra));
        if (read_block<0>(e, c.ctx, inc, res.luma_dc, h264_zigzag_4x4, 0, 16))
            m->cbf |= 1u << H264_CBF_LUMA_DC;
    }
    // The 4x4 luma coded_block_flags as a 5x5 grid, bit (y + 1) * 5 + x + 1
    // for block (x, y), row and column -1 from the neighbours: the context
    // of each block is then two bits of it, without a branch.
    const uint32_t left = luma_cbf_bits(n.a, intra), up = luma_cbf_bits(n.b, intra);
    uint32_t grid = 0;
    for (int k = 0; k < 4; k++)
        grid |= ((left >> (k * 4 + 3)) & 1) << ((k + 1) * 5) | ((up >> (12 + k)) & 1) << (k + 1);
    for (int b8 = 0; b8 < 4; b8++) {
        if (!(m->cbp & (1 << b8)))
            continue;
        if (m->transform8x8) {
            read_block<5>(e, c.ctx, 0, res.luma8[b8], h264_zigzag_8x8, 0, 64);
            const int bx = (b8 & 1) * 2, by = (b8 >> 1) * 2;
            m->cbf |= 0x33u << (by * 4 + bx);
            res.luma_coded |= uint16_t(1u << b8);
            continue;
        }
        for (int i = 0; i < 4; i++) {
            const int blk = b8 * 4 + i;
            const int bx = (b8 & 1) * 2 + (i & 1), by = (b8 >> 1) * 2 + (i >> 1);
            const int at = (by + 1) * 5 + bx + 1;
            const int inc = int(((grid >> (at - 1)) & 1) + 2 * ((grid >> (at - 5)) & 1));
            const int got = m->kind == H264_MB_I16x16 ? read_block<1>(e, c.ctx, inc, res.luma[blk], h264_zigzag_4x4, 1, 15)
                                                      : read_block<2>(e, c.ctx, inc, res.luma[blk], h264_zigzag_4x4, 0, 16);
            if (got) {
                m->cbf |= 1u << (by * 4 + bx);
                grid |= 1u << at;
                // Reconstruction then passes over the blocks without levels.
                res.luma_coded |= uint16_t(1u << blk);
            }
        }
    }
    if (m->cbp & 0x30) {
        for (int p = 0; p < 2; p++) {
            const int bit = H264_CBF_CHROMA_DC + p;
            const int inc = int(neighbour_cbf(n.a, bit, intra) + 2 * neighbour_cbf(n.b, bit, intra));
            if (read_block<3>(e, c.ctx, inc, res.chroma_dc[p], kIdentity4, 0, 4))
                m->cbf |= 1u << bit;
        }
    }
    if (m->cbp & 0x20) {
        const uint32_t left = chroma_ac_cbf_bits(n.a, intra), up = chroma_ac_cbf_bits(n.b, intra);
        for (int p = 0; p < 2; p++) {
            // As the luma grid, 3x3: bit (y + 1) * 3 + x + 1 for block (x, y).
            const uint32_t l = left >> (4 * p), u = up >> (4 * p);
            uint32_t grid = ((l >> 1) & 1) << 3 | ((l >> 3) & 1) << 6 | ((u >> 2) & 1) << 1 | ((u >> 3) & 1) << 2;
            for (int b = 0; b < 4; b++) {
                const int at = ((b >> 1) + 1) * 3 + (b & 1) + 1;
                const int inc = int(((grid >> (at - 1)) & 1) + 2 * ((grid >> (at - 3)) & 1));
                if (read_block<4>(e, c.ctx, inc, res.chroma_ac[p][b], h264_zigzag_4x4, 1, 15)) {
                    m->cbf |= 1u << (H264_CBF_CHROMA_AC + 4 * p + b);
                    grid |= 1u << at;
                }
            }
        }
    }
    e.store();
    return true;
}

__attribute__((noinline)) bool read_residual_plain(cabac& c, const h264_neighbours& n, h264_mb_residual& res)
{
    return read_residual_body(c, n, res);
}

#if defined(__x86_64__)
// The bins shift by the engine's bit count twice each: BMI2's shifts take
// fewer micro-operations than the legacy ones by a count register.
__attribute__((target("bmi2"), noinline)) bool read_residual_bmi2(cabac& c, const h264_neighbours& n,
                                                                  h264_mb_residual& res)
{
    return read_residual_body(c, n, res);
}
#endif

template <bool Bmi2>
__attribute__((always_inline)) inline bool read_residual(cabac& c, const h264_neighbours& n, h264_mb_residual& res)
{
#if defined(__x86_64__)
    if (Bmi2)
        return read_residual_bmi2(c, n, res);
#endif
    return read_residual_plain(c, n, res);
}

// A unary value of at most `most` bins: the first bin's context, the second's,
// and one shared by all later bins.
__attribute__((always_inline)) inline int unary_bins(local_engine& e, uint8_t* ctx, int first, int second, int rest,
                                                      int most)
{
    if (!e.bin<false>(ctx + first))
        return 0;
    int v = 1;
    int next = second;
    while (v < most && e.bin<false>(ctx + next)) {
        v++;
        next = rest;
    }
    return v;
}

int read_mb_qp_delta(cabac& c)
{
    local_engine e(c.de);
    const int k = unary_bins(e, c.ctx, 60 + (c.s->last_qp_delta_nonzero ? 1 : 0), 62, 63, 53);
    e.store();
    return (k & 1) ? (k + 1) / 2 : -(k / 2);
}

int ref_inc(const h264_neighbours& n, int bx, int by)
{
    int ax, ay, ux, uy;
    const h264_mb_info* a = h264_block_at(n, bx - 1, by, bx, by, &ax, &ay);
    const h264_mb_info* b = h264_block_at(n, bx, by - 1, bx, by, &ux, &uy);
    auto cond = [](const h264_mb_info* m, int x, int y) {
        return m && m->kind != H264_MB_PSKIP && !h264_mb_is_intra(m->kind) && m->ref[(y >> 1) * 2 + (x >> 1)] > 0;
    };
    return int(cond(a, ax, ay)) + 2 * int(cond(b, ux, uy));
}

int read_ref(cabac& c, const h264_neighbours& n, int bx, int by)
{
    if (c.s->num_ref_idx_active <= 1)
        return 0;
    local_engine e(c.de);
    const int v = unary_bins(e, c.ctx, 54 + ref_inc(n, bx, by), 58, 59, 32);
    e.store();
    return v;
}

// One mvd component with the engine in registers; sum is the neighbours'
// absolute differences of that component.
int read_mvd_component(local_engine& e, uint8_t* ctx, int sum, int comp)
{
    const int base = comp == 0 ? 40 : 47;
    if (!e.bin(ctx + base + (sum < 3 ? 0 : (sum <= 32 ? 1 : 2))))
        return 0;
    static const uint8_t kInc[8] = {3, 4, 5, 6, 6, 6, 6, 6};
    int prefix = 1;
    while (prefix < 9 && e.bin<false>(ctx + base + kInc[prefix - 1]))
        prefix++;
    int value = prefix;
    if (prefix == 9) {
        int k = 3;
        uint32_t add = 0;
        while (k < 30 && e.bypass()) {
            add += 1u << k;
            k++;
        }
        uint32_t suffix = 0;
        while (k-- > 0)
            suffix = (suffix << 1) | e.bypass();
        // Legal values stay far below this; a damaged slice must not overflow.
        const uint64_t big = uint64_t(value) + add + suffix;
        value = big > 32767 ? 32767 : int(big);
    }
    return e.bypass_sign(value);
}

// Both components of the motion vector difference of the block at (bx, by).
void read_mvd(cabac& c, const h264_neighbours& n, int bx, int by, int* dx, int* dy)
{
    int ax, ay, ux, uy;
    const h264_mb_info* a = h264_block_at(n, bx - 1, by, bx, by, &ax, &ay);
    const h264_mb_info* b = h264_block_at(n, bx, by - 1, bx, by, &ux, &uy);
    int sum[2];
    for (int comp = 0; comp < 2; comp++)
        sum[comp] = (a ? a->mvd[ay * 4 + ax][comp] : 0) + (b ? b->mvd[uy * 4 + ux][comp] : 0);
    local_engine e(c.de);
    *dx = read_mvd_component(e, c.ctx, sum[0], 0);
    *dy = read_mvd_component(e, c.ctx, sum[1], 1);
    e.store();
}

void store_mvd(h264_mb_info* m, int bx, int by, int bw, int bh, int dx, int dy)
{
    const uint32_t ax = uint32_t(dx < 0 ? (-dx > 127 ? 127 : -dx) : (dx > 127 ? 127 : dx));
    const uint32_t ay = uint32_t(dy < 0 ? (-dy > 127 ? 127 : -dy) : (dy > 127 ? 127 : dy));
    // Each (x, y) pair as one 16-bit word, a row of the partition at a time.
    const uint64_t row = uint64_t(ax | ay << 8) * 0x0001000100010001ull;
    for (int y = by; y < by + bh; y++)
        memcpy(m->mvd[y * 4 + bx], &row, size_t(bw) * 2);
}

// P_L0_16x16, the most common coded kind, without the partition tables.
bool read_inter_16x16(cabac& c, const h264_neighbours& n)
{
    h264_mb_info* m = n.cur;
    const int ref = read_ref(c, n, 0, 0);
    if (ref >= c.s->num_ref_idx_active)
        return false;
    int dx, dy;
    read_mvd(c, n, 0, 0, &dx, &dy);
    store_mvd(m, 0, 0, 4, 4, dx, dy);
    int16_t mv[2];
    h264_predict_mv(n, 0, 0, 4, 0, ref, mv);
    mv[0] = int16_t(mv[0] + dx);
    mv[1] = int16_t(mv[1] + dy);
    h264_fill_motion(m, 0, 0, 4, 4, ref, mv);
    m->transform8x8 = 1;  // allowed, read later
    return true;
}

bool read_inter(cabac& c, const h264_neighbours& n)
{
    h264_mb_info* m = n.cur;
    if (m->kind == H264_MB_P16x16)
        return read_inter_16x16(c, n);
    int sub[4] = {0, 0, 0, 0}, ref[4] = {0, 0, 0, 0};
    int16_t mvd[4][4][2];
    memset(mvd, 0, sizeof mvd);
    struct part
    {
        int x, y, w, h;
    };
    part parts[4];
    int count;
    if (m->kind == H264_MB_P16x16) {
        parts[0] = {0, 0, 4, 4};
        count = 1;
    } else if (m->kind == H264_MB_P16x8) {
        parts[0] = {0, 0, 4, 2};
        parts[1] = {0, 2, 4, 2};
        count = 2;
    } else if (m->kind == H264_MB_P8x16) {
        parts[0] = {0, 0, 2, 4};
        parts[1] = {2, 0, 2, 4};
        count = 2;
    } else {
        local_engine e(c.de);
        for (int i = 0; i < 4; i++) {
            if (e.bin<false>(c.ctx + 21))
                sub[i] = 0;
            else if (!e.bin<false>(c.ctx + 22))
                sub[i] = 1;
            else
                sub[i] = e.bin<false>(c.ctx + 23) ? 2 : 3;
            parts[i] = {(i & 1) * 2, (i >> 1) * 2, 2, 2};
        }
        e.store();
        count = 4;
    }
    for (int i = 0; i < count; i++) {
        ref[i] = read_ref(c, n, parts[i].x, parts[i].y);
        if (ref[i] >= c.s->num_ref_idx_active)
            return false;
        // The 8x8 quarters the partition covers, each written on its own: as
        // a loop over rows the compiler calls memset for one or two bytes.
        const int x0 = parts[i].x >> 1, y0 = parts[i].y >> 1, x1 = (parts[i].x + parts[i].w) >> 1,
                  y1 = (parts[i].y + parts[i].h) >> 1;
        for (int q = 0; q < 4; q++) {
            const int x = q & 1, y = q >> 1;
            if (x >= x0 && x < x1 && y >= y0 && y < y1)
                m->ref[q] = int8_t(ref[i]);
        }
    }
    for (int i = 0; i < count; i++) {
        if (m->kind != H264_MB_P8x8) {
            int dx, dy;
            read_mvd(c, n, parts[i].x, parts[i].y, &dx, &dy);
            mvd[i][0][0] = int16_t(dx);
            mvd[i][0][1] = int16_t(dy);
            store_mvd(m, parts[i].x, parts[i].y, parts[i].w, parts[i].h, dx, dy);
            continue;
        }
        const int x0 = parts[i].x, y0 = parts[i].y;
        const int sw = sub[i] == 0 || sub[i] == 1 ? 2 : 1, sh = sub[i] == 0 || sub[i] == 2 ? 2 : 1;
        const int subs = sub[i] == 0 ? 1 : (sub[i] == 3 ? 4 : 2);
        for (int k = 0; k < subs; k++) {
            const int x = x0 + (sub[i] == 2 || sub[i] == 3 ? (k & 1) : 0);
            const int y = y0 + (sub[i] == 1 ? k : (sub[i] == 3 ? (k >> 1) : 0));
            int dx, dy;
            read_mvd(c, n, x, y, &dx, &dy);
            mvd[i][k][0] = int16_t(dx);
            mvd[i][k][1] = int16_t(dy);
            store_mvd(m, x, y, sw, sh, dx, dy);
        }
    }
    if (count == 2)
        ref[2] = ref[3] = ref[1];
    if (count == 1)
        ref[1] = ref[2] = ref[3] = ref[0];
    h264_set_inter_motion(n, m->kind, sub, ref, mvd);
    m->transform8x8 = uint8_t(sub[0] == 0 && sub[1] == 0 && sub[2] == 0 && sub[3] == 0);  // allowed, read later
    return true;
}

int read_intra_type(cabac& c, int first_ctx, bool prefix_ctx_from_neighbours, const h264_neighbours& n, int* i16_mode,
                    uint8_t* cbp)
{
    // Returns 0 for I_NxN, 1 for I_16x16 (mode and cbp filled), 2 for I_PCM.
    int bin0_ctx = first_ctx;
    if (prefix_ctx_from_neighbours) {
        auto cond = [](const h264_mb_info* m) { return m && m->kind != H264_MB_I4x4 && m->kind != H264_MB_I8x8; };
        bin0_ctx += int(cond(n.a)) + int(cond(n.b));
    }
    if (!c.bin(bin0_ctx))
        return 0;
    if (c.terminate())
        return 2;
    // Bins after the terminating one: luma, chroma (two bins), then the
    // prediction mode; their contexts per slice kind.
    const bool islice = prefix_ctx_from_neighbours;
    const int luma = int(c.bin(islice ? first_ctx + 3 : first_ctx + 1));
    int chroma = 0;
    if (c.bin(islice ? first_ctx + 4 : first_ctx + 2))
        chroma = c.bin(islice ? first_ctx + 5 : first_ctx + 2) ? 2 : 1;
    int mode = int(c.bin(islice ? first_ctx + 6 : first_ctx + 3)) << 1;
    mode |= int(c.bin(islice ? first_ctx + 7 : first_ctx + 3));
    *i16_mode = mode;
    *cbp = uint8_t((chroma << 4) | (luma ? 15 : 0));
    return 1;
}

template <bool Bmi2>
__attribute__((always_inline)) inline bool decode_mb_body(cabac& c, const h264_neighbours& n, h264_mb_residual& res,
                                                          int* i16_mode)
{
    h264_slice* s = c.s;
    h264_mb_info* m = n.cur;
    int intra_type = -1;
    uint8_t i16_cbp = 0;
    if (s->slice_type == 0) {
        local_engine e(c.de);
        const bool inter = !e.bin<false>(c.ctx + 14);
        if (inter) {
            if (!e.bin<false>(c.ctx + 15))
                m->kind = e.bin<false>(c.ctx + 16) ? H264_MB_P8x8 : H264_MB_P16x16;
            else
                m->kind = e.bin<false>(c.ctx + 17) ? H264_MB_P16x8 : H264_MB_P8x16;
        }
        e.store();
        if (!inter) {
            intra_type = read_intra_type(c, 17, false, n, i16_mode, &i16_cbp);
        }
    } else {
        intra_type = read_intra_type(c, 3, true, n, i16_mode, &i16_cbp);
    }
    bool transform_allowed = true;
    if (intra_type < 0) {
        if (!read_inter(c, n))
            return false;
        transform_allowed = m->transform8x8 != 0;
        m->transform8x8 = 0;
    } else if (intra_type == 2) {
        m->kind = H264_MB_IPCM;
        for (int i = 0; i < 4; i++)
            m->ref[i] = -1;
        arideco_pause_decoding(&s->cabac);
        uint8_t* pcm = res.pcm;
        arideco_get_bytes_direct(&s->cabac, pcm, 384);
        arideco_resume_decoding(&s->cabac);
        memset(m->nz, 16, sizeof m->nz);
        memset(m->nzc, 16, sizeof m->nzc);
        m->cbf = kCbfAll;
        m->cbp = 0x2f;
        m->qp = 0;
        s->last_qp_delta_nonzero = 0;
        return true;
    } else {
        for (int i = 0; i < 4; i++)
            m->ref[i] = -1;
        if (intra_type == 0) {
            if (s->pps->transform_8x8_mode_flag) {
                auto cond = [](const h264_mb_info* x) { return x && x->transform8x8; };
                m->transform8x8 = uint8_t(c.bin(399 + int(cond(n.a)) + int(cond(n.b))));
            }
            m->kind = m->transform8x8 ? H264_MB_I8x8 : H264_MB_I4x4;
            const int step = m->transform8x8 ? 4 : 1;
            local_engine e(c.de);
            for (int blk = 0; blk < 16; blk += step) {
                const int bx = h264_blk4x4_x(blk) >> 2, by = h264_blk4x4_y(blk) >> 2;
                const int pred = h264_intra_pred_mode_predictor(s, n, bx, by);
                int mode = pred;
                if (!e.bin<false>(c.ctx + 68)) {
                    int rem = int(e.bin<false>(c.ctx + 69));
                    rem |= int(e.bin<false>(c.ctx + 69)) << 1;
                    rem |= int(e.bin<false>(c.ctx + 69)) << 2;
                    mode = rem < pred ? rem : rem + 1;
                }
                for (int y = by; y < by + (step == 4 ? 2 : 1); y++)
                    for (int x = bx; x < bx + (step == 4 ? 2 : 1); x++)
                        m->ipred[y * 4 + x] = int8_t(mode);
            }
            e.store();
        } else {
            m->kind = H264_MB_I16x16;
            m->cbp = i16_cbp;
            memset(m->ipred, 2, sizeof m->ipred);
        }
        auto cond = [](const h264_mb_info* x) {
            return x && h264_mb_is_intra(x->kind) && x->kind != H264_MB_IPCM && x->chroma_pred_mode != 0;
        };
        int mode = 0;
        if (c.bin(64 + int(cond(n.a)) + int(cond(n.b)))) {
            mode = 1;
            if (c.bin(67)) {
                mode = 2;
                if (c.bin(67))
                    mode = 3;
            }
        }
        m->chroma_pred_mode = uint8_t(mode);
    }
    if (m->kind != H264_MB_I16x16) {
        // coded_block_pattern: four luma bits, then the chroma value.
        uint8_t cbp = 0;
        local_engine e(c.de);
        // Per neighbour, its 8x8 quarters that count as uncoded for the
        // contexts (none for an unavailable or PCM macroblock, all for a
        // skipped one), so that each bin's context is two bit tests.
        auto uncoded = [](const h264_mb_info* x) {
            if (!x || x->kind == H264_MB_IPCM)
                return 0u;
            return x->kind == H264_MB_PSKIP ? 15u : ~uint32_t(x->cbp) & 15u;
        };
        const uint32_t left = uncoded(n.a), up = uncoded(n.b);
        if (e.bin<false>(c.ctx + 73 + int((left >> 1) & 1) + 2 * int((up >> 2) & 1)))
            cbp |= 1;
        if (e.bin<false>(c.ctx + 73 + int(~cbp & 1) + 2 * int((up >> 3) & 1)))
            cbp |= 2;
        if (e.bin<false>(c.ctx + 73 + int((left >> 3) & 1) + 2 * int(~cbp & 1)))
            cbp |= 4;
        if (e.bin<false>(c.ctx + 73 + int((~cbp >> 2) & 1) + 2 * int((~cbp >> 1) & 1)))
            cbp |= 8;
        // Per neighbour, bit 0: its chroma is coded, bit 1: with AC.
        auto chroma = [](const h264_mb_info* x) {
            if (!x || x->kind == H264_MB_PSKIP)
                return 0;
            if (x->kind == H264_MB_IPCM)
                return 3;
            const int ch = x->cbp >> 4;
            return (ch != 0 ? 1 : 0) | (ch == 2 ? 2 : 0);
        };
        const int ca = chroma(n.a), cb = chroma(n.b);
        if (e.bin<false>(c.ctx + 77 + (ca & 1) + 2 * (cb & 1)))
            cbp |= uint8_t(e.bin<false>(c.ctx + 81 + (ca >> 1) + 2 * (cb >> 1)) ? 0x20 : 0x10);
        m->cbp = cbp;
        if (intra_type < 0 && (cbp & 15) && s->pps->transform_8x8_mode_flag && transform_allowed) {
            auto cond = [](const h264_mb_info* x) { return x && x->transform8x8; };
            m->transform8x8 = uint8_t(e.bin<false>(c.ctx + 399 + int(cond(n.a)) + int(cond(n.b))));
        }
        e.store();
    }
    if (m->cbp || m->kind == H264_MB_I16x16) {
        const int delta = read_mb_qp_delta(c);
        if (delta < -26 || delta > 25)
            return false;
        s->qp = (s->qp + delta + 52) % 52;
        s->last_qp_delta_nonzero = delta != 0;
        m->qp = int8_t(s->qp);
        return read_residual<Bmi2>(c, n, res);
    }
    s->last_qp_delta_nonzero = 0;
    m->qp = int8_t(s->qp);
    return true;
}

// 'flatten' takes the header's element decoders into each copy, so that with
// BMI2 their bins shift as the residual's do.
__attribute__((flatten)) bool decode_mb_plain(cabac& c, const h264_neighbours& n, h264_mb_residual& res, int* i16_mode)
{
    return decode_mb_body<false>(c, n, res, i16_mode);
}

#if defined(__x86_64__)
__attribute__((target("bmi2"), flatten)) bool decode_mb_bmi2(cabac& c, const h264_neighbours& n, h264_mb_residual& res,
                                                            int* i16_mode)
{
    return decode_mb_body<true>(c, n, res, i16_mode);
}
#endif

bool decode_mb(cabac& c, const h264_neighbours& n, h264_mb_residual& res, int* i16_mode)
{
#if defined(__x86_64__)
    static const bool bmi2 = __builtin_cpu_supports("bmi2");
    if (bmi2)
        return decode_mb_bmi2(c, n, res, i16_mode);
#endif
    return decode_mb_plain(c, n, res, i16_mode);
}

} // namespace

bool h264_cabac_read_mb(h264_slice* s, const h264_neighbours& n, h264_mb_residual& res, int* i16_mode)
{
    cabac c{s, &s->cabac, s->texture_ctx};
    return decode_mb(c, n, res, i16_mode);
}

bool h264_decode_slice_data_cabac(h264_slice* s)
{
    h264_decoder_t* d = s->decoder;
    bs_rd_t* r = &s->reader;
    bs_rd_align(r, 8);
    const int first_byte = 1 + bs_rd_bits_used(r) / 8;
    h264_encoder_init_cabac_contexts(nullptr, s->texture_ctx, s->slice_type == 2, s->qp, s->cabac_init_idc);
    arideco_start_decoding(&s->cabac, s->rbsp_bytes, s->rbsp, first_byte, &s->cabac_position);
    cabac c{s, &s->cabac, s->texture_ctx};
    const int total = d->width_in_mbs * d->height_in_mbs;
    int addr = s->first_mb;
    // The position walks with addr: no division per macroblock.
    const int w = d->width_in_mbs;
    int mbx = addr % w, mby = addr / w;
    s->last_qp_delta_nonzero = 0;
    bool ok = true;
    h264_mb_residual res;
    memset(&res, 0, offsetof(h264_mb_residual, pcm));
    while (addr < total) {
        h264_neighbours n;
        h264_begin_mb(s, &d->mbs[addr]);
        h264_get_neighbours_at(s, mbx, mby, &n);
        h264_mb_info* m = n.cur;
        int i16_mode = 0;
        bool skip = false;
        if (s->slice_type == 0) {
            auto cond = [](const h264_mb_info* x) { return x && x->kind != H264_MB_PSKIP; };
            skip = h264_cabac_decision<true>(c.de, c.ctx + 11 + int(cond(n.a)) + int(cond(n.b)));
        }
        static const h264_mb_residual empty{};
        if (skip) {
            m->kind = H264_MB_PSKIP;
            int16_t mv[2];
            h264_predict_skip_mv(n, mv);
            h264_fill_motion(m, 0, 0, 4, 4, 0, mv);
            m->qp = int8_t(s->qp);
            s->last_qp_delta_nonzero = 0;
        } else if (!decode_mb(c, n, res, &i16_mode)) {
            m->slice = -1;
            ok = false;
            break;
        }
        h264_reconstruct_mb(s, n, skip ? empty : res, i16_mode);
        if (!skip)
            h264_clear_used_residual(res, m);
        h264_mb_done_at(d, mbx);
        addr++;
        if (++mbx == w) {
            mbx = 0;
            mby++;
        }
        if (c.terminate())
            break;
        if (s->cabac_position > s->rbsp_bytes + 8) {
            ok = false;
            break;
        }
    }
    s->mb_addr = addr;
    return ok;
}
