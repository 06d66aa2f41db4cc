// CABAC macroblock writers: descriptors become bins in the engine's buffer;
// the macroblock-end entry codes them, or drops them and ends the slice.
// Contexts are kept by the standard's ctxIdx (frame coding, 4:2:0).

#include <cmath>
#include <cstring>

#include "media/media_common/zq_media_util/zq_media_assert.h"
#include "media/video/h264/h264_cabac_init.h"
#include "media/video/h264/h264_encoder_cabac.h"
#include "media/video/h264/h264_encoder_context.h"
#include "media/video/h264/h264_encoder_slice.h"

namespace {

// Per-slice state behind entropy_environment, in memory sized by h264_cabac_start: the coder,
// every context byte by ctxIdx, the count of kept macroblocks and the QP last sent. It also holds
// the mb_qp_delta of the macroblock being written (last_dqp) and of the last kept one (prev_dqp),
// which picks the next delta's context.
struct h264_cabac_writer_state
{
    EncodingEnvironment coder;
    uint8_t contexts[H264_CABAC_CONTEXTS];
    int32_t kept;
    uint8_t prev_qp;
    int8_t last_dqp;
    int8_t prev_dqp;
};

// First ctxIdx of each syntax element; its bins add an increment to it.
enum
{
    CTX_MB_TYPE_I = 3,
    CTX_SKIP_P = 11,
    CTX_MB_TYPE_P = 14,
    CTX_MB_TYPE_P_SUFFIX = 17,
    CTX_SUB_MB_TYPE_P = 21,
    CTX_MVD_X = 40,
    CTX_MVD_Y = 47,
    CTX_REF_IDX = 54,
    CTX_DQP = 60,
    CTX_CHROMA_MODE = 64,
    CTX_PREV_INTRA_MODE = 68,
    CTX_REM_INTRA_MODE = 69,
    CTX_CBP_LUMA = 73,
    CTX_CBP_CHROMA = 77,
    CTX_CBF = 85,
    CTX_SIG = 105,
    CTX_LAST = 166,
    CTX_LEVEL = 227,
    CTX_TRANSFORM_8X8 = 399,
    CTX_SIG_8X8 = 402,
    CTX_LAST_8X8 = 417,
    CTX_LEVEL_8X8 = 426,
};

// By block type of the residual writers: 0 Intra16x16 DC, 1 Intra16x16 AC,
// 2 luma 8x8, 5 luma 4x4, 6 chroma DC, 7 chroma AC.
struct block_type
{
    int category; // ctxBlockCat
    int first;
    int count; // coefficients
    // Offsets added to each element's base ctxIdx; cbf_offset -1 marks a type with no
    // coded_block_flag.
    int cbf_offset, sig_offset, last_offset, level_offset;
    // Cap on the increment added to ctxIdx + 5 for the later level bins: 3 for chroma DC, 4
    // otherwise.
    int level_cap;
};

// Indexed by the writers' type number; entries 3 and 4 are not block types and have count 0.
constexpr block_type kTypes[8] = {
    {0, 0, 16, 0, 0, 0, 0, 4},     {1, 1, 15, 4, 15, 15, 10, 4}, {5, 0, 64, -1, 0, 0, 0, 4},
    {-1, 0, 0, 0, 0, 0, 0, 0},     {-1, 0, 0, 0, 0, 0, 0, 0},    {2, 0, 16, 8, 29, 29, 20, 4},
    {3, 0, 4, 12, 44, 44, 30, 3},  {4, 1, 15, 16, 47, 47, 39, 4},
};

// Frame-coded context increments of 8x8 blocks by scan position.
constexpr uint8_t kSig8x8[63] = {0,  1,  2,  3,  4,  5,  5,  4,  4,  3,  3,  4,  4,  4,  5,  5,  4,  4,  4,  4,  3,
                                 3,  6,  7,  7,  7,  8,  9,  10, 9,  8,  7,  7,  6,  11, 12, 13, 11, 6,  7,  8,  9,
                                 14, 10, 9,  8,  6,  11, 12, 13, 11, 6,  9,  14, 10, 9,  11, 12, 13, 11, 14, 10, 12};
// Both tables have 63 entries because position 63, the block's end, never gets significance or
// last bins.
constexpr uint8_t kLast8x8[63] = {0, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 2, 2, 2, 2, 2,
                                  2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 3, 3, 3, 3, 3, 3, 3, 3, 4, 4,
                                  4, 4, 4, 4, 4, 4, 5, 5, 5, 5, 6, 6, 6, 6, 7, 7, 7, 7, 8, 8, 8};

// Only valid after h264_cabac_start has attached the state to the slice.
h264_cabac_writer_state* st(h264_encoder_slice* s)
{
    return static_cast<h264_cabac_writer_state*>(s->entropy_environment);
}

// Queues a context bin; the context byte changes only when the buffer is flushed.
void bin(h264_encoder_slice* s, int ctx, int value)
{
    h264_encoder_cabac_put(&st(s)->coder, &st(s)->contexts[ctx], value);
}

void bypass(h264_encoder_slice* s, int value)
{
    h264_encoder_cabac_put(&st(s)->coder, nullptr, value);
}

void terminate(h264_encoder_slice* s, bool value)
{
    h264_encoder_cabac_put(&st(s)->coder, nullptr, value ? H264_CABAC_TERMINATE_1 : H264_CABAC_TERMINATE_0);
}

// Raster macroblock index, which also addresses the slice's cabac_mb records.
int index_of(const h264_encoder_slice* s, const h264_base_descriptor_t* d)
{
    return d->row * s->mb_width + d->column;
}

// The left (A) and above (B) macroblock records, null when not available.
struct neighbours
{
    const h264_cabac_mb* a;
    const h264_cabac_mb* b;
};

// Availability comes from the descriptor's H264_MB_LEFT and H264_MB_ABOVE flags; the records sit
// one and mb_width entries back.
neighbours neighbours_of(const h264_encoder_slice* s, const h264_base_descriptor_t* d)
{
    const int i = index_of(s, d);
    return {(d->flags & H264_MB_LEFT) ? &s->cabac_mb[i - 1] : nullptr,
            (d->flags & H264_MB_ABOVE) ? &s->cabac_mb[i - s->mb_width] : nullptr};
}

// Bit 0x40 of a record's flags, set by h264_cabac_write_skip.
bool is_skip(const h264_cabac_mb* m)
{
    return (m->flags & 0x40) != 0;
}

// Descriptor CBP bits 4 and 5 as 0, 1 or 2, bit 5 winning: 0x30 gives 2.
int chroma_pattern(uint16_t cbp)
{
    return (cbp & 0x20) ? 2 : ((cbp & 0x10) ? 1 : 0);
}

// mb_skip_flag is sent in P slices only; its increment counts available neighbours that are not
// skipped.
void skip_flag(h264_encoder_slice* s, const h264_base_descriptor_t* d, int value)
{
    if (s->intra)
        return;
    const neighbours n = neighbours_of(s, d);
    const int inc = (n.a && !is_skip(n.a) ? 1 : 0) + (n.b && !is_skip(n.b) ? 1 : 0);
    bin(s, CTX_SKIP_P + inc, value);
}

void i16_suffix(h264_encoder_slice* s, int luma, int chroma, int mode, int c_luma, int c_chroma, int c_chroma2,
                int c_mode_hi, int c_mode_lo)
{
    terminate(s, false);
    bin(s, c_luma, luma ? 1 : 0);
    bin(s, c_chroma, chroma ? 1 : 0);
    if (chroma)
        bin(s, c_chroma2, chroma == 2 ? 1 : 0);
    bin(s, c_mode_hi, (mode >> 1) & 1);
    bin(s, c_mode_lo, mode & 1);
}

void write_mb_type(h264_encoder_slice* s, const h264_base_descriptor_t* d, int kind, int i16_mode)
{
    // I_16x16 codes luma CBP as all or nothing: any of the four bits makes it 1.
    const int luma = (d->cbp & 15) ? 1 : 0;
    const int chroma = chroma_pattern(d->cbp);
    const bool nxn = kind == H264_DESC_I4x4 || kind == H264_DESC_I8x8;
    if (s->intra) {
        const neighbours n = neighbours_of(s, d);
        // Counts available neighbours whose record lacks bit 0x20, which the I4x4 and I8x8 writers
        // set.
        const int inc = (n.a && !(n.a->flags & 0x20) ? 1 : 0) + (n.b && !(n.b->flags & 0x20) ? 1 : 0);
        zq_media_assertf(nxn || kind == H264_DESC_I16x16, "intra slice mb_type %d", kind);
        if (nxn) {
            bin(s, CTX_MB_TYPE_I + inc, 0);
            return;
        }
        bin(s, CTX_MB_TYPE_I + inc, 1);
        i16_suffix(s, luma, chroma, i16_mode, CTX_MB_TYPE_I + 3, CTX_MB_TYPE_I + 4, CTX_MB_TYPE_I + 5,
                   CTX_MB_TYPE_I + 6, CTX_MB_TYPE_I + 7);
        return;
    }
    // P mb_type bins: 16x16 is 000, 16x8 011, 8x16 010, 8x8 001; the third bin uses ctxIdx 16
    // after a 0 and 17 after a 1.
    switch (kind) {
    case H264_DESC_P16x16:
        bin(s, CTX_MB_TYPE_P, 0), bin(s, CTX_MB_TYPE_P + 1, 0), bin(s, CTX_MB_TYPE_P + 2, 0);
        return;
    case H264_DESC_P16x8:
        bin(s, CTX_MB_TYPE_P, 0), bin(s, CTX_MB_TYPE_P + 1, 1), bin(s, CTX_MB_TYPE_P + 3, 1);
        return;
    case H264_DESC_P8x16:
        bin(s, CTX_MB_TYPE_P, 0), bin(s, CTX_MB_TYPE_P + 1, 1), bin(s, CTX_MB_TYPE_P + 3, 0);
        return;
    case H264_DESC_P8x8:
        bin(s, CTX_MB_TYPE_P, 0), bin(s, CTX_MB_TYPE_P + 1, 0), bin(s, CTX_MB_TYPE_P + 2, 1);
        // Each sub_mb_type bin is 1, so every 8x8 partition is sent as one 8x8 block.
        for (int i = 0; i < 4; i++)
            bin(s, CTX_SUB_MB_TYPE_P, 1);
        return;
    default:
        break;
    }
    // Intra macroblock in a P slice: prefix 1, then the intra code with the P suffix contexts.
    zq_media_assertf(nxn || kind == H264_DESC_I16x16, "mb_type of kind %d", kind);
    bin(s, CTX_MB_TYPE_P, 1);
    if (nxn) {
        bin(s, CTX_MB_TYPE_P_SUFFIX, 0);
        return;
    }
    bin(s, CTX_MB_TYPE_P_SUFFIX, 1);
    i16_suffix(s, luma, chroma, i16_mode, CTX_MB_TYPE_P_SUFFIX + 1, CTX_MB_TYPE_P_SUFFIX + 2,
               CTX_MB_TYPE_P_SUFFIX + 2, CTX_MB_TYPE_P_SUFFIX + 3, CTX_MB_TYPE_P_SUFFIX + 3);
}

void write_chroma_mode(h264_encoder_slice* s, const h264_base_descriptor_t* d, int mode)
{
    const neighbours n = neighbours_of(s, d);
    // Counts available neighbours whose record has bit 0x80, set by the intra writers when their
    // chroma mode is not 0.
    const int inc = (n.a && (n.a->flags & 0x80) ? 1 : 0) + (n.b && (n.b->flags & 0x80) ? 1 : 0);
    bin(s, CTX_CHROMA_MODE + inc, mode != 0);
    // Modes 1 to 3 continue as truncated unary of mode - 1, maximum 2, all in ctxIdx 67: mode 3 is
    // 1, 1, 1.
    if (mode != 0)
        h264_encoder_unary_bin_max_encode(&st(s)->coder, uint32_t(mode - 1), &st(s)->contexts[CTX_CHROMA_MODE + 3], 0,
                                          2);
}

void write_cbp(h264_encoder_slice* s, const h264_base_descriptor_t* d, h264_cabac_mb* me)
{
    const neighbours n = neighbours_of(s, d);
    const int luma = d->cbp & 15;
    // One bin per 8x8 quadrant in raster order; each of the left and upper quadrants adds 1 when
    // its bit is 0, read from this macroblock's bits or the neighbour's record, and nothing when
    // that neighbour is missing.
    for (int q = 0; q < 4; q++) {
        const int qx = q & 1, qy = q >> 1;
        int a, b;
        // Quadrant 2, for example, reads bit 3 of A's cbp for its left and bit 0 of this
        // macroblock's luma for its upper quadrant.
        if (qx == 1)
            a = (luma >> (q - 1)) & 1 ? 0 : 1;
        else
            a = n.a ? (((n.a->cbp >> (q + 1)) & 1) ? 0 : 1) : 0;
        if (qy == 1)
            b = (luma >> (q - 2)) & 1 ? 0 : 1;
        else
            b = n.b ? (((n.b->cbp >> (q + 2)) & 1) ? 0 : 1) : 0;
        bin(s, CTX_CBP_LUMA + a + 2 * b, (luma >> q) & 1);
    }
    const int chroma = chroma_pattern(d->cbp);
    // The first chroma bin adds 1 per available neighbour with any chroma; the second, sent only
    // with chroma, asks whether the pattern is 2, with neighbours counted when theirs is 2.
    const int ca = n.a && ((n.a->cbp >> 4) & 3) != 0 ? 1 : 0;
    const int cb = n.b && ((n.b->cbp >> 4) & 3) != 0 ? 1 : 0;
    bin(s, CTX_CBP_CHROMA + ca + 2 * cb, chroma != 0);
    if (chroma != 0) {
        const int ca2 = n.a && ((n.a->cbp >> 4) & 3) == 2 ? 1 : 0;
        const int cb2 = n.b && ((n.b->cbp >> 4) & 3) == 2 ? 1 : 0;
        bin(s, CTX_CBP_CHROMA + 4 + ca2 + 2 * cb2, chroma == 2);
    }
    // Kept in the record so later macroblocks read luma in bits 0-3 and the chroma pattern 0 to 2
    // in bits 4-5.
    me->cbp = uint16_t(luma | (chroma << 4));
}

void write_transform_flag(h264_encoder_slice* s, const h264_base_descriptor_t* d, int value)
{
    const neighbours n = neighbours_of(s, d);
    // Counts available neighbours coded with the 8x8 transform.
    const int inc = (n.a && n.a->transform_8x8 ? 1 : 0) + (n.b && n.b->transform_8x8 ? 1 : 0);
    bin(s, CTX_TRANSFORM_8X8 + inc, value);
}

void write_dqp(h264_encoder_slice* s, bool sends)
{
    h264_cabac_writer_state* w = st(s);
    // No delta sent: the next delta's context sees 0.
    if (!sends) {
        w->last_dqp = 0;
        return;
    }
    int d = int(s->qp) - int(w->prev_qp);
    // Wraps the difference into -26..25: QP 0 after 51 gives -51, sent as 1.
    if (d >= 26)
        d -= 52;
    else if (d < -26)
        d += 52;
    // prev_qp moves only when a delta is sent.
    w->prev_qp = s->qp;
    w->last_dqp = int8_t(d);
    bin(s, CTX_DQP + (w->prev_dqp != 0 ? 1 : 0), d != 0);
    if (d == 0)
        return;
    // Maps 1, -1, 2, -2 to k 1, 2, 3, 4; after the first bin come k - 1 ones, the second bin in
    // ctxIdx 62 and later ones in 63, then 0: d = -2 gives 1, 1, 1, 1, 0.
    const int k = d > 0 ? 2 * d - 1 : -2 * d;
    for (int i = 1; i < k; i++)
        bin(s, i == 1 ? CTX_DQP + 2 : CTX_DQP + 3, 1);
    bin(s, k == 1 ? CTX_DQP + 2 : CTX_DQP + 3, 0);
}

void write_intra_modes(h264_encoder_slice* s, const uint8_t* modes, int count)
{
    for (int i = 0; i < count; i++) {
        // A predicted mode is one bin 1; otherwise 0 and the three bits of the remaining mode,
        // lowest first, in one context.
        if (modes[i] == H264_INTRA_MODE_PREDICTED) {
            bin(s, CTX_PREV_INTRA_MODE, 1);
            continue;
        }
        bin(s, CTX_PREV_INTRA_MODE, 0);
        for (int b = 0; b < 3; b++)
            bin(s, CTX_REM_INTRA_MODE, (modes[i] >> b) & 1);
    }
}

// Luma 4x4 block (raster x, y in 0..3) of the partition covering it.
void partition_blocks(int kind, int p, int* x0, int* y0, int* w, int* h)
{
    switch (kind) {
    case H264_DESC_P16x16:
        *x0 = 0, *y0 = 0, *w = 4, *h = 4;
        break;
    case H264_DESC_P16x8:
        *x0 = 0, *y0 = 2 * p, *w = 4, *h = 2;
        break;
    case H264_DESC_P8x16:
        *x0 = 2 * p, *y0 = 0, *w = 2, *h = 4;
        break;
    // Any other kind is laid out as 8x8 partitions in raster order: p 3 gives x0 2, y0 2.
    default:
        *x0 = 2 * (p & 1), *y0 = 2 * (p >> 1), *w = 2, *h = 2;
        break;
    }
}

// The neighbouring luma 4x4 block's record and raster index, or null.
const h264_cabac_mb* luma_neighbour(const h264_cabac_mb* me, const neighbours& n, int x, int y, bool left, int* index)
{
    // Raster 4x4 indices: column 0 takes column 3 of A's same row, row 0 takes row 3 of B's same
    // column (12 + x).
    if (left) {
        if (x > 0) {
            *index = y * 4 + x - 1;
            return me;
        }
        *index = y * 4 + 3;
        return n.a;
    }
    if (y > 0) {
        *index = (y - 1) * 4 + x;
        return me;
    }
    *index = 12 + x;
    return n.b;
}

// Each of the left and upper blocks adds 1 and 2 when its ref_bits marks an index above 0; records
// of intra and skipped macroblocks keep ref_bits zero. Then unary: ref 2 gives 1 in that context,
// 1 in ctxIdx 58, 0 in 59.
void write_ref_idx(h264_encoder_slice* s, const neighbours& n, h264_cabac_mb* me, int x, int y, int ref)
{
    int ia, ib;
    const h264_cabac_mb* a = luma_neighbour(me, n, x, y, true, &ia);
    const h264_cabac_mb* b = luma_neighbour(me, n, x, y, false, &ib);
    const int ca = a && ((a->ref_bits >> ia) & 1) ? 1 : 0;
    const int cb = b && ((b->ref_bits >> ib) & 1) ? 1 : 0;
    bin(s, CTX_REF_IDX + ca + 2 * cb, ref > 0);
    if (ref == 0)
        return;
    for (int i = 1; i < ref; i++)
        bin(s, CTX_REF_IDX + (i == 1 ? 4 : 5), 1);
    bin(s, CTX_REF_IDX + (ref == 1 ? 4 : 5), 0);
}

// The increment sums the component's absolute mvd of the left and upper blocks: under 3 gives 0,
// up to 32 gives 1, above gives 2. -5 is sent as 1, four ones at base + 3 to + 6, 0 at base + 6,
// then bypass sign 1.
void write_mvd(h264_encoder_slice* s, const neighbours& n, const h264_cabac_mb* me, int x, int y, int value,
               int component)
{
    int ia, ib;
    const h264_cabac_mb* a = luma_neighbour(me, n, x, y, true, &ia);
    const h264_cabac_mb* b = luma_neighbour(me, n, x, y, false, &ib);
    const int sum = (a ? std::abs(a->mvd[ia][component]) : 0) + (b ? std::abs(b->mvd[ib][component]) : 0);
    const int inc = sum < 3 ? 0 : (sum <= 32 ? 1 : 2);
    const int base = component == 0 ? CTX_MVD_X : CTX_MVD_Y;
    bin(s, base + inc, value != 0);
    if (value == 0)
        return;
    const uint32_t magnitude = uint32_t(value < 0 ? -value : value);
    h264_encoder_unary_exp_golomb_mv_encode(&st(s)->coder, magnitude - 1, &st(s)->contexts[base + 3], 3);
    bypass(s, value < 0 ? 1 : 0);
}

// coded_block_flag condition of a neighbouring block bit.
int cbf_condition(const h264_cabac_mb* m, int bit, bool current_intra)
{
    // Missing neighbours count 1 for intra and 0 for inter. Record cbf bits: 0 Intra16x16 DC, 1 to
    // 16 luma 4x4 blocks by raster index, 17 and 18 chroma DC, 19 to 26 chroma AC.
    if (m == nullptr)
        return current_intra ? 1 : 0;
    return (m->cbf >> bit) & 1;
}

// Context increments by scan position of 4x4 blocks and of chroma DC.
constexpr uint8_t kIncScan[16] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};
// Chroma DC increments are min(position, 2).
constexpr uint8_t kIncChromaDc[4] = {0, 1, 2, 2};

} // namespace

// Straight from the level words in scan order: a zero has its significance
// bin, a level its significance and last bins, except at the block's last
// position where both are implied; then the levels from the last back.
int h264_encoder_cabac_residual_block(EncodingEnvironmentPtr coder, uint8_t* contexts, int type,
                                      const uint16_t* levels, int count, int cbf_inc)
{
    const block_type& t = kTypes[type];
    // Of the types in kTypes, only luma 8x8 sends no coded_block_flag.
    if (t.cbf_offset >= 0)
        h264_encoder_cabac_put(coder, &contexts[CTX_CBF + t.cbf_offset + cbf_inc], count > 0 ? 1 : 0);
    // A block with no levels is only its flag and reads no words.
    if (count == 0)
        return 0;
    const bool is8x8 = type == 2;
    const uint8_t* sig_inc = is8x8 ? kSig8x8 : (type == 6 ? kIncChromaDc : kIncScan);
    const uint8_t* last_inc = is8x8 ? kLast8x8 : (type == 6 ? kIncChromaDc : kIncScan);
    uint8_t* sig_ctx = &contexts[is8x8 ? CTX_SIG_8X8 : CTX_SIG + t.sig_offset];
    uint8_t* last_ctx = &contexts[is8x8 ? CTX_LAST_8X8 : CTX_LAST + t.last_offset];
    // AC blocks count positions 0 to 14, so contexts go by position, not coefficient number.
    const int end = t.count - 1;
    uint16_t kept[64];
    int words = 0, position = 0;
    for (int j = 0; j < count; j++) {
        const uint16_t l = levels[words++];
        int run = l & 15;
        // Only 8x8 blocks take a run of 15 as a pointer to the next word; elsewhere 15 is the run
        // itself.
        if (run == 15 && t.count == 64)
            run = levels[words++];
        zq_media_assertf(position + run < t.count, "level beyond the block");
        for (; run > 0; run--, position++)
            h264_encoder_cabac_put(coder, sig_ctx + sig_inc[position], 0);
        // Words are kept so the level pass can run backwards without parsing runs again.
        kept[j] = l;
        if (position < end) {
            h264_encoder_cabac_put(coder, sig_ctx + sig_inc[position], 1);
            // Levels at positions 0 and 3 of a 4x4 block give sig 1 last 0, sig 0, sig 0, then sig
            // 1 last 1.
            h264_encoder_cabac_put(coder, last_ctx + last_inc[position], j == count - 1 ? 1 : 0);
        }
        position++;
    }
    uint8_t* level_ctx = &contexts[is8x8 ? CTX_LEVEL_8X8 : CTX_LEVEL + t.level_offset];
    int greater = 0, equal = 0;
    for (int j = count - 1; j >= 0; j--) {
        const int magnitude = (kept[j] >> 4) & 0x7ff;
        // 1 plus the magnitude-1 levels so far, capped at 4, until a level above 1 appears, then
        // 0; scan levels 2, 3, 1, 1 are coded 1, 1, 3, 2 with increments 1, 2, 3, 0.
        const int first_inc = greater != 0 ? 0 : (1 + equal < 4 ? 1 + equal : 4);
        h264_encoder_cabac_put(coder, level_ctx + first_inc, magnitude > 1 ? 1 : 0);
        if (magnitude > 1) {
            h264_encoder_unary_exp_golomb_level_encode(coder, uint32_t(magnitude - 2),
                                                       level_ctx + 5 + (greater < t.level_cap ? greater : t.level_cap));
            greater++;
        } else {
            equal++;
        }
        // Bit 15 of the word, sent as a bypass bin.
        h264_encoder_cabac_put(coder, nullptr, kept[j] >> 15);
    }
    // Counts extra run words too, so callers advance their level pointer by it.
    return words;
}

namespace {

int write_block(h264_encoder_slice* s, int type, const uint16_t* levels, int count, int cbf_inc)
{
    return h264_encoder_cabac_residual_block(&st(s)->coder, st(s)->contexts, type, levels, count, cbf_inc);
}

// Luma 4x4 blocks of a quadrant (type 1 or 5).
int luma_quadrant(h264_encoder_slice* s, const neighbours& n, h264_cabac_mb* me, int type, int q,
                  const uint16_t* levels, const uint8_t* counts, bool intra)
{
    int used = 0;
    for (int b = 0; b < 4; b++) {
        // Raster order within the quadrant, and quadrants in raster order, give each block's inner
        // left and upper neighbours their cbf bit before it is read.
        const int x = (q & 1) * 2 + (b & 1), y = (q >> 1) * 2 + (b >> 1);
        int ia, ib;
        const h264_cabac_mb* a = luma_neighbour(me, n, x, y, true, &ia);
        const h264_cabac_mb* bb = luma_neighbour(me, n, x, y, false, &ib);
        const int inc = cbf_condition(a, 1 + ia, intra) + 2 * cbf_condition(bb, 1 + ib, intra);
        used += write_block(s, type, levels + used, counts[b], inc);
        if (counts[b] > 0)
            me->cbf |= 1u << (1 + y * 4 + x);
    }
    return used;
}

void chroma_blocks(h264_encoder_slice* s, const h264_base_descriptor_t* d, const neighbours& n, h264_cabac_mb* me,
                   const uint16_t* chroma, bool intra)
{
    const int pattern = chroma_pattern(d->cbp);
    if (pattern == 0)
        return;
    // Chroma words run Cb DC, Cr DC, then four Cb AC and four Cr AC blocks.
    int used = 0;
    for (int c = 0; c < 2; c++) {
        const int bit = 17 + c;
        const int inc = cbf_condition(n.a, bit, intra) + 2 * cbf_condition(n.b, bit, intra);
        used += write_block(s, 6, chroma + used, d->chroma_dc_counts[c], inc);
        if (d->chroma_dc_counts[c] > 0)
            me->cbf |= 1u << bit;
    }
    if (pattern != 2)
        return;
    for (int c = 0; c < 2; c++)
        for (int b = 0; b < 4; b++) {
            const int x = b & 1, y = b >> 1;
            // Column 0's left is A's column 1 and row 0's upper is B's row 1; Cr block 2 (x 0, y
            // 1) reads A's bit 26 and this macroblock's bit 23.
            const int a_bit = 19 + 4 * c + 2 * y + (x > 0 ? 0 : 1);
            const int b_bit = 19 + 4 * c + (y > 0 ? 0 : 2) + x;
            const h264_cabac_mb* a = x > 0 ? me : n.a;
            const h264_cabac_mb* bb = y > 0 ? me : n.b;
            const int inc = cbf_condition(a, a_bit, intra) + 2 * cbf_condition(bb, b_bit, intra);
            const int count = d->chroma_ac_counts[4 * c + b];
            used += write_block(s, 7, chroma + used, count, inc);
            if (count > 0)
                me->cbf |= 1u << (19 + 4 * c + 2 * y + x);
        }
}

h264_cabac_mb* start_record(h264_encoder_slice* s, const h264_base_descriptor_t* d)
{
    // The record is cleared before any bin reads it, so this macroblock's own cbf, ref_bits and
    // mvd start at zero.
    h264_cabac_mb* me = &s->cabac_mb[index_of(s, d)];
    memset(me, 0, sizeof(*me));
    me->coded_block_word = d->coded_block_word;
    return me;
}

void finish_record(h264_encoder_slice* s, const h264_base_descriptor_t* d, h264_cabac_mb* me, uint16_t kind_bits)
{
    // The descriptor's low 10 bits, the writer's kind bits and, in bits 10 to 15, the QP after
    // this macroblock's delta.
    me->flags = uint16_t((d->flags & 0x3ff) | kind_bits | (uint16_t(st(s)->prev_qp & 63) << 10));
}

// Luma residual of the quadrants set in the pattern: 4x4 blocks or 8x8 blocks.
int luma_residual(h264_encoder_slice* s, const h264_base_descriptor_t* d, const neighbours& n, h264_cabac_mb* me,
                  const uint16_t* levels, bool tr8x8, bool intra)
{
    int used = 0;
    for (int q = 0; q < 4; q++) {
        // Quadrants without a CBP bit send nothing and read no words.
        if (!((d->cbp >> q) & 1))
            continue;
        if (tr8x8) {
            used += write_block(s, 2, levels + used, d->luma_counts[q], 0);
            // An 8x8 block with levels marks all four of its 4x4 cbf bits for later 4x4
            // neighbours: quadrant 3 sets bits 11, 12, 15 and 16.
            if (d->luma_counts[q] > 0)
                for (int b = 0; b < 4; b++)
                    me->cbf |= 1u << (1 + ((q >> 1) * 2 + (b >> 1)) * 4 + (q & 1) * 2 + (b & 1));
        } else {
            used += luma_quadrant(s, n, me, 5, q, levels + used, &d->luma_counts[4 * q], intra);
        }
    }
    return used;
}

} // namespace

// A skip is the one skip bin; the record is zero but flags 0x340 and QP, and the next delta
// context sees 0.
void h264_cabac_write_skip(h264_encoder_slice* s, const h264_base_descriptor_t* d)
{
    h264_cabac_mb* me = start_record(s, d);
    skip_flag(s, d, 1);
    st(s)->last_dqp = 0;
    me->flags = uint16_t(0x340 | (uint16_t(st(s)->prev_qp & 63) << 10));
}

void h264_write_p_macroblock_cabac(h264_encoder_slice* s, const h264_base_descriptor_t* d, const uint16_t* chroma)
{
    const auto* p = reinterpret_cast<const h264_inter_descriptor_t*>(d);
    const bool no_chroma = d->chroma_level_count == 0;
    if (p->forced_skip && no_chroma)
        s->forced_skips++;
    // A skippable macroblock with chroma levels is coded instead.
    if (p->skippable && no_chroma) {
        h264_cabac_write_skip(s, d);
        return;
    }
    h264_cabac_mb* me = start_record(s, d);
    const neighbours n = neighbours_of(s, d);
    skip_flag(s, d, 0);
    write_mb_type(s, d, d->kind, 0);
    // P8x8_8x8 uses the 8x8 partition layout.
    const int kind = d->kind == H264_DESC_P8x8_8x8 ? int(H264_DESC_P8x8) : int(d->kind);
    const int parts = kind == H264_DESC_P16x16 ? 1 : (kind == H264_DESC_P8x8 ? 4 : 2);
    // All ref_idx precede all mvd; each partition's ref_bits are set right after its bins so later
    // partitions see them.
    if (s->num_ref_idx_active > 1) {
        for (int i = 0; i < parts; i++) {
            int x0, y0, w, h;
            partition_blocks(kind, i, &x0, &y0, &w, &h);
            // Reference index in the top 4 bits of the motion word.
            const int ref = int(p->motion[i] >> 28);
            write_ref_idx(s, n, me, x0, y0, ref);
            if (ref > 0)
                for (int y = y0; y < y0 + h; y++)
                    for (int x = x0; x < x0 + w; x++)
                        me->ref_bits = uint16_t(me->ref_bits | (1u << (y * 4 + x)));
        }
    }
    for (int i = 0; i < parts; i++) {
        int x0, y0, w, h;
        partition_blocks(kind, i, &x0, &y0, &w, &h);
        write_mvd(s, n, me, x0, y0, p->mvd_x[i], 0);
        write_mvd(s, n, me, x0, y0, p->mvd_y[i], 1);
        // Stored over the partition's 4x4 blocks only after both components are sent.
        for (int y = y0; y < y0 + h; y++)
            for (int x = x0; x < x0 + w; x++) {
                me->mvd[y * 4 + x][0] = p->mvd_x[i];
                me->mvd[y * 4 + x][1] = p->mvd_y[i];
            }
    }
    write_cbp(s, d, me);
    // transform_size_8x8_flag needs luma CBP and enabled 8x8 transforms; otherwise the record
    // holds 0.
    const bool tr8x8 = (d->cbp & 15) && s->encoder->using_8x8_transforms && p->tr8x8;
    if ((d->cbp & 15) && s->encoder->using_8x8_transforms)
        write_transform_flag(s, d, tr8x8 ? 1 : 0);
    me->transform_8x8 = tr8x8 ? 1 : 0;
    const bool coded = me->cbp != 0;
    // mb_qp_delta and residual follow only when some CBP bit is set.
    write_dqp(s, coded);
    if (coded) {
        luma_residual(s, d, n, me, h264_descriptor_levels(d), tr8x8, false);
        chroma_blocks(s, d, n, me, chroma, false);
    }
    // Kind bits 0x300 for 16x16, 0x200 for other partitions.
    finish_record(s, d, me, kind == H264_DESC_P16x16 ? 0x300 : 0x200);
}

void h264_write_i16_macroblock_cabac(h264_encoder_slice* s, const h264_base_descriptor_t* d, const uint16_t* chroma)
{
    const auto* m = reinterpret_cast<const h264_i16_descriptor_t*>(d);
    h264_cabac_mb* me = start_record(s, d);
    const neighbours n = neighbours_of(s, d);
    skip_flag(s, d, 0);
    write_mb_type(s, d, H264_DESC_I16x16, m->mode);
    write_chroma_mode(s, d, m->chroma_mode);
    // Intra16x16 always sends mb_qp_delta, even with zero CBP.
    write_dqp(s, true);
    const uint16_t* levels = h264_descriptor_levels(d);
    // Of the shown writers only Intra16x16 with DC levels sets bit 0; a missing neighbour counts
    // 1.
    const int inc = cbf_condition(n.a, 0, true) + 2 * cbf_condition(n.b, 0, true);
    int used = write_block(s, 0, levels, m->dc_count, inc);
    if (m->dc_count > 0)
        me->cbf |= 1u;
    // AC blocks of all four quadrants, read after the DC words.
    if (d->cbp & 15)
        for (int q = 0; q < 4; q++)
            used += luma_quadrant(s, n, me, 1, q, levels + used, &d->luma_counts[4 * q], true);
    chroma_blocks(s, d, n, me, chroma, true);
    me->cbp = uint16_t(((d->cbp & 15) ? 15 : 0) | (chroma_pattern(d->cbp) << 4));
    // 0x10 without 0x20 keeps Intra16x16 from lowering the I-slice mb_type increment.
    finish_record(s, d, me, uint16_t(0x310 | (m->chroma_mode != 0 ? 0x80 : 0)));
}

void h264_write_i4_macroblock_cabac(h264_encoder_slice* s, const h264_base_descriptor_t* d, const uint16_t* chroma)
{
    const auto* m = reinterpret_cast<const h264_i4_descriptor_t*>(d);
    h264_cabac_mb* me = start_record(s, d);
    const neighbours n = neighbours_of(s, d);
    skip_flag(s, d, 0);
    write_mb_type(s, d, H264_DESC_I4x4, 0);
    // With 8x8 transforms enabled, I4x4 sends transform_size_8x8_flag 0.
    if (s->encoder->using_8x8_transforms)
        write_transform_flag(s, d, 0);
    write_intra_modes(s, m->modes, 16);
    write_chroma_mode(s, d, m->chroma_mode);
    write_cbp(s, d, me);
    write_dqp(s, me->cbp != 0);
    if (me->cbp != 0) {
        luma_residual(s, d, n, me, h264_descriptor_levels(d), false, true);
        chroma_blocks(s, d, n, me, chroma, true);
    }
    finish_record(s, d, me, uint16_t(0x330 | (m->chroma_mode != 0 ? 0x80 : 0)));
}

void h264_write_i8_macroblock_cabac(h264_encoder_slice* s, const h264_base_descriptor_t* d, const uint16_t* chroma)
{
    zq_media_assertf(s->encoder->using_8x8_transforms, "slice->enc->using_8x8_transforms");
    const auto* m = reinterpret_cast<const h264_i8_descriptor_t*>(d);
    h264_cabac_mb* me = start_record(s, d);
    const neighbours n = neighbours_of(s, d);
    skip_flag(s, d, 0);
    write_mb_type(s, d, H264_DESC_I8x8, 0);
    // The flag is 1, and the record is marked for later macroblocks' flag context.
    write_transform_flag(s, d, 1);
    me->transform_8x8 = 1;
    write_intra_modes(s, m->modes, 4);
    write_chroma_mode(s, d, m->chroma_mode);
    write_cbp(s, d, me);
    write_dqp(s, me->cbp != 0);
    if (me->cbp != 0) {
        luma_residual(s, d, n, me, h264_descriptor_levels(d), true, true);
        chroma_blocks(s, d, n, me, chroma, true);
    }
    finish_record(s, d, me, uint16_t(0x330 | (m->chroma_mode != 0 ? 0x80 : 0)));
}

// Called first with null memory to learn the size, then with that memory to start the slice.
int h264_cabac_start(h264_encoder_slice* s, bs_wr_t* writer, void* memory)
{
    if (memory == nullptr)
        return int(sizeof(h264_cabac_writer_state));
    auto* w = static_cast<h264_cabac_writer_state*>(memory);
    s->entropy_environment = w;
    // Aligning and flushing here satisfies arienco_start_encoding's byte-alignment check.
    bs_wr_byte_align(writer, 1);
    bs_wr_flush(writer);
    w->prev_dqp = 0;
    w->last_dqp = 0;
    w->kept = 0;
    // The slice QP is the base of the first mb_qp_delta.
    w->prev_qp = s->qp;
    // Intra slices use initialisation table 0 whatever cabac_init_idc holds.
    h264_encoder_init_cabac_contexts(nullptr, w->contexts, s->intra, s->qp, s->intra ? 0 : s->cabac_init_idc);
    arienco_start_encoding(&w->coder, writer);
    return 0;
}

namespace {

void end_slice(h264_encoder_slice* s)
{
    // end_of_slice_flag 1 is the buffer's last bin, as arienco_done_encoding needs.
    terminate(s, true);
    arienco_done_encoding(&st(s)->coder);
    zq_media_assertf((bs_wr_num_bits(&s->wr) & 7) == 0, "(bs_wr_num_bits(&slice->bs)&7)==0");
    bs_wr_flush(&s->wr);
}

void overflow_rule(h264_encoder_slice* s, int n)
{
    // 5000 bins give qp + 2, 7000 give qp + 4, 9000 give qp + 6.
    s->encoder->qp_floor = float(s->qp + (n <= 6144 ? 2 : (n <= 8192 ? 4 : 6)));
}

void ratio_rule(h264_encoder_slice* s, int n)
{
    // n / max_mb_size is integer division: twice the limit gives qp + ln 2 / 0.11332869, about qp
    // + 6.1, while 1.5 times truncates to 1 and falls to qp + 2.
    const double q = s->qp + std::log(double(n / s->max_mb_size)) / 0.11332869;
    s->encoder->qp_floor = float(q > s->qp + 2 ? q : s->qp + 2);
}

int drop(h264_encoder_slice* s)
{
    if (s->encoder->qp_floor > 50)
        s->encoder->qp_floor = 50;
    // Dropping the bins leaves contexts and registers as after the last kept macroblock, and
    // discards the queued end_of_slice 0 bin too.
    st(s)->coder.bin_count = 0;
    end_slice(s);
    return 2;
}

} // namespace

// Returns 0 when kept and the slice goes on, 1 when kept and the slice ended, 2 when dropped and
// the slice ended before it.
int h264_cabac_end_macroblock(h264_encoder_slice* s, bool last)
{
    h264_cabac_writer_state* w = st(s);
    const int n = w->coder.bin_count;
    const int pos = bs_wr_num_bits(&s->wr);
    const bool over_limit = s->max_mb_size > 0 && n > s->max_mb_size;
    // Assumes at most 1.5 bits per bin plus 71 bits; a macroblock that may not fit ends the slice
    // without it, raising the floor only if it also overflowed the buffer or max_mb_size.
    if (pos + n * 3 / 2 + 71 >= s->max_slice_bits) {
        if (n > H264_ENCODER_CABAC_MAX_BUFFERED_SYMBOLS)
            overflow_rule(s, n);
        else if (over_limit)
            ratio_rule(s, n);
        return drop(s);
    }
    // Beyond the buffer, h264_encoder_cabac_put has wrapped over earlier bins, so the macroblock
    // cannot be coded.
    if (n > H264_ENCODER_CABAC_MAX_BUFFERED_SYMBOLS) {
        overflow_rule(s, n);
        return drop(s);
    }
    // An oversized macroblock is only dropped while its QP is 49 or less.
    if (over_limit && s->qp <= 49) {
        ratio_rule(s, n);
        return drop(s);
    }
    // The kept macroblock's delta picks the next delta's context.
    w->prev_dqp = w->last_dqp;
    w->kept++;
    h264_encoder_biari_flush(&w->coder);
    // Fewer than 383 bits left ends the slice after this macroblock.
    if (bs_wr_num_bits(&s->wr) + 383 >= s->max_slice_bits || last) {
        end_slice(s);
        return 1;
    }
    // This end_of_slice_flag 0 opens the next macroblock's buffer, so dropping that macroblock
    // also removes it.
    terminate(s, false);
    return 0;
}

// Every macroblock is a skip bin in ctxIdx 11 plus end_of_slice_flag, 1 only after the last. Each
// row is flushed, so the buffer holds at most two bins per column, and no cabac_mb records are
// written.
void h264_cabac_write_skip_picture(h264_encoder_slice* s, int columns, int rows)
{
    for (int y = 0; y < rows; y++) {
        for (int x = 0; x < columns; x++) {
            bin(s, CTX_SKIP_P, 1);
            terminate(s, y + 1 == rows && x + 1 == columns);
        }
        h264_encoder_biari_flush(&st(s)->coder);
    }
    arienco_done_encoding(&st(s)->coder);
}

// Entry points in the member order of h264_entropy_functions.
const h264_entropy_functions cabac_encode_functions = {
    h264_cabac_write_skip,          h264_write_p_macroblock_cabac, h264_write_i16_macroblock_cabac,
    h264_write_i8_macroblock_cabac, h264_write_i4_macroblock_cabac, h264_cabac_start,
    h264_cabac_end_macroblock,      h264_cabac_write_skip_picture,
};
