/*
 * Writes H.264 CAVLC macroblock syntax for one slice. The public writers (skip, P, Intra16x16 and
 * Intra4x4) turn macroblock headers and residual into variable-length items in the slice's item
 * cache. That cache is flushed into the bit writer at the end of each coded macroblock, and
 * whenever it holds more than 64 items. Residual blocks go through write_block, whose codes come
 * from encode tables built once by inverting the decoder's lookup tables; nC is predicted from
 * per-4x4 non-zero counts kept for the whole picture. h264_cavlc_start must run first to attach
 * the working state and record a committed position. After each macroblock,
 * h264_cavlc_end_macroblock commits it, ends the slice after it, or rewinds to the last commit and
 * ends the slice there.
 */
#include "media/video/h264/h264_encoder_cavlc.h"

#include <cmath>
#include <cstring>

#include "media/media_common/zq_media_util/zq_media_assert.h"
#include "media/video/h264/h264_cavlc_tables.h"
#include "media/video/h264/h264_encoder_context.h"
#include "media/video/h264/h264_encoder_slice.h"

namespace {

// Working memory of the CAVLC writer in one slice.
struct h264_cavlc_writer_state
{
    // committed_len, committed_bits and committed_acc hold the writer's buf_used, mb_used and
    // cache at the last committed macroblock boundary; take_back restores all three to drop
    // whatever was written after it.
    int32_t committed_len;
    int32_t committed_bits;
    uint64_t committed_acc;
    // Skip run as of the last commit; take_back restores skip_count from it so skips counted after
    // the commit are not written.
    int32_t committed_skip;
    // Skipped macroblocks not yet written; head emits it as mb_skip_run before the next coded
    // macroblock of a non-intra slice, and end_slice emits any remainder.
    int32_t skip_count;
    // Bit position at the last commit; h264_cavlc_end_macroblock measures the current macroblock's
    // size as the distance from it.
    int32_t committed_pos;
    // Running estimate of bits per macroblock: it jumps straight up to any larger macroblock and
    // decays by 0.5% toward smaller ones, and is used to end the slice before the next macroblock
    // would likely overflow it.
    float mean_mb_bits;
    // QP last signalled, or the slice QP at start; mb_qp_delta is taken against it and skipped
    // macroblocks record it unchanged.
    uint8_t prev_qp;
};
// h264_cavlc_start reports this size to callers that allocate the state's memory.
static_assert(sizeof(h264_cavlc_writer_state) == 40, "CAVLC working memory");

// coded_block_pattern by codeNum (Table 9-4, chroma_format_idc 1): intra and inter columns.
const uint8_t kCbpIntra[48] = {47, 31, 15, 0,  23, 27, 29, 30, 7,  11, 13, 14, 39, 43, 45, 46,
                               16, 3,  5,  10, 12, 19, 21, 26, 28, 35, 37, 42, 44, 1,  2,  4,
                               8,  17, 18, 20, 24, 6,  9,  22, 25, 32, 33, 34, 36, 40, 38, 41};
// encode_tables inverts each table into cbp_code, so a writer looks up codeNum from a pattern
// whose low four bits are the luma 8x8 flags and whose bits 4-5 hold the chroma pattern 0-2,
// giving at most 47.
const uint8_t kCbpInter[48] = {0,  16, 1,  2,  4,  8,  32, 3,  5,  10, 12, 15, 47, 7,  11, 13,
                               14, 6,  9,  31, 35, 37, 42, 44, 33, 34, 36, 40, 39, 43, 45, 46,
                               17, 18, 20, 24, 19, 21, 26, 28, 23, 27, 29, 30, 22, 25, 38, 41};

// A variable-length code with its value right-aligned in bits; length 0 marks a symbol for which
// no lookup slot produced a code.
struct code
{
    uint16_t bits;
    uint8_t length;
};

// Encoding tables made from the decoder's lookup tables: a slot indexed by
// the next bits holds (length << 8) | symbol, so its index holds the code.
struct encode_tables
{
    // token[class][4 * TotalCoeff + TrailingOnes]; classes 0-2 follow nC ranges and class 3 is
    // chroma DC (nC -1), as write_block selects them, so 16 coefficients with 3 trailing ones use
    // index 67.
    code token[4][68];
    // total_zeros[TotalCoeff - 1][total_zeros] for 4x4 blocks; dc_total_zeros holds the same for
    // 2x2 chroma DC.
    code total_zeros[15][16];
    code dc_total_zeros[3][4];
    // run_before[min(zerosLeft, 7) - 1][run_before].
    code run_before[7][15];
    uint8_t cbp_code[2][48]; // [inter][cbp] -> codeNum

    // Zeroes everything first, so unfilled codes have length 0, which is what the first-seen test
    // in take relies on.
    encode_tables()
    {
        memset(this, 0, sizeof(*this));
        const h264_cavlc_tables& t = h264_get_cavlc_tables();
        // A code of length L fills 2^(window - L) consecutive slots whose top L bits are the code,
        // so the first slot seen for a symbol gives the code as i >> (window - length), and later
        // slots of that symbol are skipped by the length test. Example: window 3, a length-1 entry
        // first seen at slot 4 gives code 4 >> 2 = 1, one bit.
        auto take = [](const uint16_t* lookup, int window, code* out, int symbols) {
            for (int i = 0; i < (1 << window); i++) {
                const int v = lookup[i];
                // A slot value of 0 means no code begins with these bits.
                if (v == 0)
                    continue;
                const int length = v >> 8;
                const int symbol = v & 0xff;
                // symbols bounds the output array; symbols beyond it are ignored.
                if (symbol < symbols && out[symbol].length == 0)
                    out[symbol] = {uint16_t(i >> (window - length)), uint8_t(length)};
            }
        };
        // Each window is the bit width of that decoder table's index: 16 for coeff_token, 9 for
        // total_zeros, 3 for chroma DC total_zeros and 11 for run_before.
        for (int c = 0; c < 4; c++)
            take(t.coeff_token[c], 16, token[c], 68);
        for (int tc = 0; tc < 15; tc++)
            take(t.total_zeros[tc], 9, total_zeros[tc], 16);
        for (int tc = 0; tc < 3; tc++)
            take(t.dc_total_zeros[tc], 3, dc_total_zeros[tc], 4);
        for (int z = 0; z < 7; z++)
            take(t.run_before[z], 11, run_before[z], 15);
        // cbp_code[0] inverts the intra column and cbp_code[1] the inter column.
        for (int n = 0; n < 48; n++) {
            cbp_code[0][kCbpIntra[n]] = uint8_t(n);
            cbp_code[1][kCbpInter[n]] = uint8_t(n);
        }
    }
};

// Built once on first use as a function-local static, whose initialisation C++11 runs exactly once
// even with concurrent callers.
const encode_tables& tables()
{
    static const encode_tables t;
    return t;
}

// entropy_environment points at the state attached by h264_cavlc_start, so this is only valid
// after that call.
h264_cavlc_writer_state* state_of(h264_encoder_slice* s)
{
    return static_cast<h264_cavlc_writer_state*>(s->entropy_environment);
}

// Appends one code to the item cache as (value << 5) | length, so an item carries at most 27 value
// bits. A longer code is split into its high part and then a 16-bit low part, keeping bit order.
// Zero-length codes are dropped.
void item(h264_encoder_slice* s, uint32_t value, int length)
{
    if (length == 0)
        return;
    if (length > 27) {
        item(s, value >> 16, length - 16);
        item(s, value & 0xffff, 16);
        return;
    }
    // Fails when no spare slot would remain; write_blocks flushes past 64 items, well below the
    // 256 slots set by h264_cavlc_start.
    zq_media_assertf(s->cache.n + 1 < s->cache.cval_max, "cavlc item cache full");
    s->cache.cval[s->cache.n++] = (value << 5) | uint32_t(length);
}

// ue(v): v + 1 written in 2 * floor(log2(v + 1)) + 1 bits gives floor(log2(v + 1)) leading zeros
// followed by v + 1. Example: v = 3 gives c = 4, log2 = 2, so the 5 bits 00100. v must be below
// 2^32 - 1 so that c is non-zero for __builtin_clz.
void item_ue(h264_encoder_slice* s, uint32_t v)
{
    const uint32_t c = v + 1;
    const int log2 = 31 - __builtin_clz(c);
    item(s, c, 2 * log2 + 1);
}

// se(v) maps positive v to 2v - 1 and the rest to -2v: 1 to 1, -1 to 2, 2 to 3, 0 to 0.
void item_se(h264_encoder_slice* s, int32_t v)
{
    item_ue(s, v > 0 ? uint32_t(2 * v - 1) : uint32_t(-2 * v));
}

// Hands the cached items to bs_wr_cache_flush for the slice's bit writer.
void flush_items(h264_encoder_slice* s)
{
    bs_wr_cache_flush(&s->cache, &s->wr);
}

// Raster macroblock address of the descriptor.
int mb_index(const h264_encoder_slice* s, const h264_base_descriptor_t* d)
{
    return d->row * s->mb_width + d->column;
}

// Picture-wide grid of luma 4x4 coefficient counts, mb_width * 4 blocks wide; (bx, by) is the
// block inside macroblock (mbx, mby), each 0-3.
uint8_t& luma_count(h264_encoder_slice* s, int mbx, int mby, int bx, int by)
{
    return s->nz_luma[(mby * 4 + by) * (s->mb_width * 4) + mbx * 4 + bx];
}

// Same for each chroma component c, with 2x2 blocks per macroblock.
uint8_t& chroma_count(h264_encoder_slice* s, int c, int mbx, int mby, int bx, int by)
{
    return s->nz_chroma[c][(mby * 2 + by) * (s->mb_width * 2) + mbx * 2 + bx];
}

// A macroblock's counts start at 0: blocks that are not coded keep 0. Each
// row of a macroblock's counts is cleared with one store.
void clear_counts(h264_encoder_slice* s, const h264_base_descriptor_t* d)
{
    // Quadrants without a cbp bit are never passed to write_blocks, so the zeros stored here are
    // what later blocks and neighbouring macroblocks read as their counts.
    uint8_t* luma = &luma_count(s, d->column, d->row, 0, 0);
    const int luma_stride = s->mb_width * 4;
    for (int by = 0; by < 4; by++)
        memset(luma + by * luma_stride, 0, 4);
    const int chroma_stride = s->mb_width * 2;
    for (int c = 0; c < 2; c++) {
        uint8_t* chroma = &chroma_count(s, c, d->column, d->row, 0, 0);
        memset(chroma, 0, 2);
        memset(chroma + chroma_stride, 0, 2);
    }
}

// Chroma pattern from cbp bits 4-5: 2 when bit 5 is set (chroma_residual then writes DC and AC),
// else 1 when bit 4 is set (DC only), else 0.
int chroma_pattern(uint16_t cbp)
{
    return (cbp & 0x20) ? 2 : ((cbp & 0x10) ? 1 : 0);
}

// Stores the macroblock's coded_block_word and a flags word that ORs the descriptor's low 10 flag
// bits, the caller's kind bits and the QP shifted to bits 10-15.
void write_record(h264_encoder_slice* s, const h264_base_descriptor_t* d, uint16_t kind_bits, uint16_t word,
                  uint8_t qp)
{
    h264_cavlc_mb& m = s->cavlc_mb[mb_index(s, d)];
    m.coded_block_word = word;
    m.flags = uint16_t((d->flags & 0x3ff) | kind_bits | (uint16_t(qp & 63) << 10));
}

// The codes of one residual block gathered into items of up to 27 bits:
// a block's many short codes make a few items to store and to flush.
struct code_packer
{
    h264_encoder_slice* s;
    // Pending code bits, right-aligned; length counts them and never exceeds 27, so they always
    // fit one item.
    uint32_t bits = 0;
    int length = 0;

    // length at most 27
    void put(uint32_t code, int n)
    {
        // When the new code would pass 27 bits, the pending bits go out as one item first.
        // Example: 20 pending bits and a 9-bit code emit the 20 bits, then hold only the 9.
        if (length + n > 27) {
            item(s, bits, length);
            bits = 0;
            length = 0;
        }
        bits = (bits << n) | code;
        length += n;
    }
    // Emits the remainder; item drops it when nothing is pending.
    void finish() { item(s, bits, length); }
};

// One residual block: levels in scan order from the lowest frequency.
void write_block(h264_encoder_slice* s, const uint16_t* levels, int count, int max_coeff, int nc)
{
    const encode_tables& t = tables();
    // Each level packs its magnitude in bits 4-14, its sign in bit 15, and in bits 0-3 the zeros
    // before it in scan order. Trailing ones are counted from the highest-frequency end and stop
    // at the first magnitude other than 1, or at three.
    int trailing_ones = 0;
    for (int i = count - 1; i >= 0 && trailing_ones < 3; i--) {
        if (((levels[i] >> 4) & 0x7ff) != 1)
            break;
        trailing_ones++;
    }
    // total_zeros is the sum of every level's zeros-before field.
    int total_zeros = 0;
    for (int i = 0; i < count; i++)
        total_zeros += levels[i] & 15;

    // coeff_token and the trailing ones' signs in one code.
    uint32_t token;
    int token_length;
    // For nC 8 and up coeff_token is a fixed 6-bit code: TotalCoeff - 1 in the high four bits and
    // TrailingOnes in the low two, or 3 for an empty block. Example: 5 coefficients with 2
    // trailing ones give (4 << 2) | 2 = 18.
    if (nc >= 8) {
        token = count == 0 ? 3u : uint32_t(((count - 1) << 2) | trailing_ones);
        token_length = 6;
    } else {
        // Table class from nC: 0-1 class 0, 2-3 class 1, 4-7 class 2, and -1 class 3.
        const code& c = t.token[nc == -1 ? 3 : (nc < 2 ? 0 : (nc < 4 ? 1 : 2))][4 * count + trailing_ones];
        token = c.bits;
        token_length = c.length;
    }
    // Each trailing one's sign bit (1 for negative) is appended after the token, highest frequency
    // first, so token and signs go out as one code of at most 19 bits.
    for (int i = 0; i < trailing_ones; i++)
        token = (token << 1) | (levels[count - 1 - i] >> 15);
    // With no coefficients the token is the whole block.
    if (count == 0) {
        item(s, token, token_length);
        return;
    }
    code_packer out{s};
    out.put(token, token_length + trailing_ones);
    // suffixLength starts at 1 only with more than 10 coefficients and fewer than 3 trailing ones.
    int suffix_length = (count > 10 && trailing_ones < 3) ? 1 : 0;
    // A magnitude above kThreshold[n] raises suffixLength from n; the last entry holds it at 6.
    static const int kThreshold[7] = {0, 3, 6, 12, 24, 48, 1 << 30};
    for (int i = count - 1 - trailing_ones; i >= 0; i--) {
        const int magnitude = (levels[i] >> 4) & 0x7ff;
        const bool negative = (levels[i] & 0x8000) != 0;
        // level_code maps +m to 2m - 2 and -m to 2m - 1.
        int level_code = negative ? 2 * magnitude - 1 : 2 * magnitude - 2;
        // After fewer than three trailing ones, the first remaining level cannot have magnitude 1,
        // so its code is lowered by 2. Example: +2 gives 2, which becomes 0.
        if (i == count - 1 - trailing_ones && trailing_ones < 3)
            level_code -= 2;
        // With suffixLength n > 0 and level_code below 15 << n, the prefix is level_code >> n
        // zeros and a 1, followed by the low n bits. Example: n = 1, level_code 5 writes 0011.
        if (suffix_length == 0) {
            // With suffixLength 0, codes below 14 are level_code zeros and a 1. Codes 14-29 are 14
            // zeros, a 1 and a 4-bit suffix, written as one 19-bit code.
            if (level_code < 14) {
                out.put(1, level_code + 1);
            } else if (level_code < 30) {
                out.put((1u << 4) | uint32_t(level_code - 14), 15 + 4);
            } else {
                // The 28-bit escape: prefix 16 bits, suffix 12 bits.
                out.put(1, 16);
                out.put(uint32_t(level_code - 30), 12);
            }
        } else if (level_code < (15 << suffix_length)) {
            // Prefix and suffix in one code.
            out.put((1u << suffix_length) | uint32_t(level_code & ((1 << suffix_length) - 1)),
                    (level_code >> suffix_length) + 1 + suffix_length);
        } else {
            // Escape: 15 zeros and a 1, then 12 bits holding the excess over 15 << suffixLength.
            out.put(1, 16);
            out.put(uint32_t(level_code - (15 << suffix_length)), 12);
        }
        // After the first level suffixLength is at least 1. It then grows by at most one per
        // level, when the magnitude passes the current threshold.
        if (suffix_length == 0)
            suffix_length = 1;
        if (magnitude > kThreshold[suffix_length] && suffix_length < 6)
            suffix_length++;
    }
    // A full block writes no total_zeros. max_coeff 4 marks chroma DC, which uses the 2x2 tables.
    if (count < max_coeff) {
        const code& c =
            max_coeff == 4 ? t.dc_total_zeros[count - 1][total_zeros] : t.total_zeros[count - 1][total_zeros];
        out.put(c.bits, c.length);
    }
    // run_before is written from the highest-frequency coefficient down. It stops once no zeros
    // are left, or when only the lowest coefficient remains, whose run is implied. Example:
    // total_zeros 3 with runs 2 then 1 on the top two coefficients uses the zerosLeft 3 table,
    // then the zerosLeft 1 table.
    int zeros_left = total_zeros;
    for (int i = count - 1; i > 0 && zeros_left > 0; i--) {
        const int run = levels[i] & 15;
        const code& c = t.run_before[(zeros_left < 7 ? zeros_left : 7) - 1][run];
        out.put(c.bits, c.length);
        zeros_left -= run;
    }
    out.finish();
}

// nA comes from the block to the left and nB from the one above, inside the macroblock or from the
// neighbour's stored counts when the flags mark that neighbour available. The result is their
// average rounded up when both exist, else the one present, else 0. Example: nA 3 and nB 4 give 4.
int luma_nc(h264_encoder_slice* s, int mbx, int mby, int flags, int bx, int by)
{
    const bool has_left = bx > 0 || (flags & H264_MB_LEFT);
    const bool has_above = by > 0 || (flags & H264_MB_ABOVE);
    const int na = has_left ? (bx > 0 ? luma_count(s, mbx, mby, bx - 1, by) : luma_count(s, mbx - 1, mby, 3, by)) : 0;
    const int nb = has_above ? (by > 0 ? luma_count(s, mbx, mby, bx, by - 1) : luma_count(s, mbx, mby - 1, bx, 3)) : 0;
    if (has_left && has_above)
        return (na + nb + 1) >> 1;
    return has_left ? na : (has_above ? nb : 0);
}

// The delta is wrapped into -26..25 so it stays in range across the 0/51 edge. Example: previous
// 50 and current 2 give -48, written as 4.
void qp_delta(h264_encoder_slice* s)
{
    h264_cavlc_writer_state* st = state_of(s);
    int delta = int(s->qp) - int(st->prev_qp);
    if (delta >= 26)
        delta -= 52;
    else if (delta < -26)
        delta += 52;
    item_se(s, delta);
    st->prev_qp = s->qp;
}

int write_blocks(h264_encoder_slice* s, int mbx, int mby, int flags, int type, int part, const uint16_t* levels,
                 const uint8_t* counts);

// Chroma DC is written for both components when the pattern is 1 or 2, then chroma AC for both
// only at 2; chroma levels are consumed in that order, each call advancing p by what it used.
void chroma_residual(h264_encoder_slice* s, const h264_base_descriptor_t* d, const uint16_t* chroma)
{
    const int pattern = chroma_pattern(d->cbp);
    if (pattern == 0)
        return;
    const uint16_t* p = chroma;
    for (int c = 0; c < 2; c++)
        p += write_blocks(s, d->column, d->row, d->flags, 6, c, p, &d->chroma_dc_counts[c]);
    if (pattern == 2)
        for (int c = 0; c < 2; c++)
            p += write_blocks(s, d->column, d->row, d->flags, 7, c, p, &d->chroma_ac_counts[4 * c]);
}

// In non-intra slices every coded macroblock is preceded by the pending mb_skip_run, even 0; intra
// slices write none.
void head(h264_encoder_slice* s, uint32_t mb_type)
{
    h264_cavlc_writer_state* st = state_of(s);
    if (!s->intra) {
        item_ue(s, uint32_t(st->skip_count));
        st->skip_count = 0;
    }
    item_ue(s, mb_type);
}

} // namespace

namespace {

// The residual blocks of one call at macroblock (mbx, mby); the writers pass
// the position they hold, which spares two divisions per call.
int write_blocks(h264_encoder_slice* s, int mbx, int mby, int flags, int type, int part, const uint16_t* levels,
                 const uint8_t* counts)
{
    int used = 0;
    // Each type reads counts as per-block coefficient counts and returns their sum, the number of
    // levels consumed.
    switch (type) {
    case 0: // Intra16x16 DC: nC of block 0; its count is not a 4x4 block's count
        write_block(s, levels, counts[0], 16, luma_nc(s, mbx, mby, flags, 0, 0));
        used = counts[0];
        break;
    // Types 1 and 5 write one 8x8 quadrant (part 0-3 in raster order) as four 4x4 blocks; type 1
    // is Intra16x16 AC with 15 coefficients. Each block's count is stored right after it is
    // written, so later blocks see it as a neighbour.
    case 1:
    case 5:
        for (int b = 0; b < 4; b++) {
            // Example: part 3, b 2 gives bx 2, by 3.
            const int bx = (part & 1) * 2 + (b & 1);
            const int by = (part >> 1) * 2 + (b >> 1);
            const int n = counts[b];
            write_block(s, levels + used, n, type == 1 ? 15 : 16, luma_nc(s, mbx, mby, flags, bx, by));
            luma_count(s, mbx, mby, bx, by) = uint8_t(n);
            used += n;
        }
        break;
    // Chroma DC of component part: one 2x2 block with nC -1.
    case 6:
        write_block(s, levels, counts[0], 4, -1);
        used = counts[0];
        break;
    case 7: {
        // nC from the left and upper blocks: inside the macroblock this
        // call's counts, across its edges the neighbours' stored ones.
        const bool left = (flags & H264_MB_LEFT) != 0, above = (flags & H264_MB_ABOVE) != 0;
        // Left neighbours are the right column (x 1) of the macroblock to the left; upper ones are
        // the bottom row (y 1) of the macroblock above.
        const int left0 = left ? chroma_count(s, part, mbx - 1, mby, 1, 0) : 0;
        const int left1 = left ? chroma_count(s, part, mbx - 1, mby, 1, 1) : 0;
        const int above0 = above ? chroma_count(s, part, mbx, mby - 1, 0, 1) : 0;
        const int above1 = above ? chroma_count(s, part, mbx, mby - 1, 1, 1) : 0;
        auto nc = [](bool has_a, int na, bool has_b, int nb) {
            return has_a && has_b ? (na + nb + 1) >> 1 : (has_a ? na : (has_b ? nb : 0));
        };
        // Blocks are raster-ordered in the 2x2 grid: block 1's left is block 0, block 2's upper is
        // block 0, and block 3 uses blocks 2 and 1.
        const int nc_of[4] = {nc(left, left0, above, above0), nc(true, counts[0], above, above1),
                              nc(left, left1, true, counts[0]), nc(true, counts[2], true, counts[1])};
        for (int b = 0; b < 4; b++) {
            const int n = counts[b];
            write_block(s, levels + used, n, 15, nc_of[b]);
            chroma_count(s, part, mbx, mby, b & 1, b >> 1) = uint8_t(n);
            used += n;
        }
        break;
    }
    default:
        zq_media_assertf(0, "cavlc block type %d", type);
    }
    // Flushing once past 64 items keeps the cache well below its 256 slots across the calls of one
    // macroblock.
    if (s->cache.n > 64)
        flush_items(s);
    return used;
}

} // namespace

// Splits the macroblock address into column and row for write_blocks.
int h264_cavlc_write_blocks(h264_encoder_slice* s, int mb, int flags, int type, int part, const uint16_t* levels,
                            const uint8_t* counts)
{
    return write_blocks(s, mb % s->mb_width, mb / s->mb_width, flags, type, part, levels, counts);
}

// Called with null memory, this only returns the size of state to allocate. Called with that
// memory, it attaches the state and points the item cache at the slice's scratch with 256 slots.
// It also records the writer's current position as the first commit, so a rewind before any
// macroblock is committed lands at the slice start.
int h264_cavlc_start(h264_encoder_slice* s, bs_wr_t* writer, void* memory)
{
    if (memory == nullptr)
        return int(sizeof(h264_cavlc_writer_state));
    auto* st = static_cast<h264_cavlc_writer_state*>(memory);
    s->entropy_environment = st;
    s->cache.cval = s->scratch;
    s->cache.cval_max = 256;
    s->cache.n = 0;
    st->committed_len = writer->buf_used;
    st->committed_bits = writer->mb_used;
    st->committed_acc = writer->cache;
    st->committed_pos = bs_wr_num_bits(writer);
    st->committed_skip = 0;
    st->skip_count = 0;
    // Initial guess, raised or decayed by h264_cavlc_end_macroblock.
    st->mean_mb_bits = 100.0f;
    st->prev_qp = s->qp;
    return 0;
}

// Only counts the skip; nothing is written until head or end_slice. The counts are cleared so
// neighbours read 0, and the record keeps the unchanged QP.
void h264_cavlc_write_skip(h264_encoder_slice* s, const h264_base_descriptor_t* d)
{
    state_of(s)->skip_count++;
    clear_counts(s, d);
    write_record(s, d, 0x340, 0, state_of(s)->prev_qp);
}

// A macroblock the descriptor marks skippable is written as a skip only when it has no chroma
// levels; forced_skip under the same condition is counted.
void h264_write_p_macroblock_cavlc(h264_encoder_slice* s, const h264_base_descriptor_t* d, const uint16_t* chroma)
{
    const auto* p = reinterpret_cast<const h264_inter_descriptor_t*>(d);
    const bool no_chroma = d->chroma_level_count == 0;
    if (p->forced_skip && no_chroma)
        s->forced_skips++;
    if (p->skippable && no_chroma) {
        h264_cavlc_write_skip(s, d);
        return;
    }
    h264_cavlc_writer_state* st = state_of(s);
    clear_counts(s, d);
    // Partition count: one for 16x16, two for 16x8 and 8x16, otherwise four 8x8.
    const int parts = d->kind == H264_DESC_P16x16 ? 1 : (d->kind == H264_DESC_P16x8 || d->kind == H264_DESC_P8x16 ? 2 : 4);
    bool all_ref0 = true;
    // The reference index sits in the top 4 bits of each motion word.
    for (int i = 0; i < parts; i++)
        all_ref0 = all_ref0 && (p->motion[i] >> 28) == 0;
    const bool p8x8 = parts == 4;
    // mb_type 4 (8x8 with every reference 0) is chosen only with more than one active reference;
    // it then writes no ref_idx.
    const bool ref0_type = p8x8 && s->num_ref_idx_active > 1 && all_ref0;
    // For 16x16, 16x8 and 8x16, mb_type is taken as kind - 1.
    head(s, p8x8 ? (ref0_type ? 4u : 3u) : uint32_t(d->kind - 1));
    if (p8x8)
        item(s, 0xf, 4); // four sub_mb_type 0 (8x8)
    // With two active references ref_idx is one inverted bit; with more it is ue(v).
    if (s->num_ref_idx_active > 1 && !ref0_type) {
        for (int i = 0; i < parts; i++) {
            const uint32_t ref = p->motion[i] >> 28;
            if (s->num_ref_idx_active == 2)
                item(s, ref == 0 ? 1u : 0u, 1);
            else
                item_ue(s, ref);
        }
    }
    // Motion vector differences, x then y, for each partition.
    for (int i = 0; i < parts; i++) {
        item_se(s, p->mvd_x[i]);
        item_se(s, p->mvd_y[i]);
    }
    // The chroma pattern is repacked into bits 4-5 for the codeNum lookup.
    const int cbp = (d->cbp & 15) | (chroma_pattern(d->cbp) << 4);
    item_ue(s, tables().cbp_code[1][cbp]);
    // transform_size_8x8_flag, written as 0, only when 8x8 transforms are enabled and luma has
    // coded bits.
    if ((cbp & 15) && s->encoder->using_8x8_transforms)
        item(s, 0, 1);
    // mb_qp_delta and residual follow only a non-zero pattern; with pattern 0 prev_qp is left
    // unchanged.
    if (cbp != 0) {
        qp_delta(s);
        const uint16_t* levels = h264_descriptor_levels(d);
        int used = 0;
        // Only quadrants with their cbp bit set are written, and levels advance by what each call
        // consumed.
        for (int q = 0; q < 4; q++)
            if (cbp & (1 << q))
                used += write_blocks(s, d->column, d->row, d->flags, 5, q, levels + used,
                                                &d->luma_counts[4 * q]);
        chroma_residual(s, d, chroma);
    }
    // prev_qp has just been updated by qp_delta when residual was written, so the record holds the
    // QP in effect.
    flush_items(s);
    write_record(s, d, d->kind == H264_DESC_P16x16 ? 0x300 : 0x200, d->coded_block_word, st->prev_qp);
}

void h264_write_i16_macroblock_cavlc(h264_encoder_slice* s, const h264_base_descriptor_t* d, const uint16_t* chroma)
{
    const auto* m = reinterpret_cast<const h264_i16_descriptor_t*>(d);
    clear_counts(s, d);
    const int luma = (d->cbp & 15) ? 1 : 0;
    const int cp = chroma_pattern(d->cbp);
    head(s, uint32_t(1 + m->mode + 4 * cp + (luma ? 12 : 0) + (s->intra ? 0 : 5)));
    item_ue(s, m->chroma_mode);
    qp_delta(s);
    const uint16_t* levels = h264_descriptor_levels(d);
    // Luma DC comes first; AC for all four quadrants follows only when any luma cbp bit is set.
    int used = write_blocks(s, d->column, d->row, d->flags, 0, 0, levels, &m->dc_count);
    if (luma)
        for (int q = 0; q < 4; q++)
            used += write_blocks(s, d->column, d->row, d->flags, 1, q, levels + used, &d->luma_counts[4 * q]);
    chroma_residual(s, d, chroma);
    flush_items(s);
    write_record(s, d, 0x310, d->coded_block_word, state_of(s)->prev_qp);
}

void h264_write_i4_macroblock_cavlc(h264_encoder_slice* s, const h264_base_descriptor_t* d, const uint16_t* chroma)
{
    const auto* m = reinterpret_cast<const h264_i4_descriptor_t*>(d);
    clear_counts(s, d);
    head(s, s->intra ? 0u : 5u);
    // transform_size_8x8_flag 0 when 8x8 transforms are enabled.
    if (s->encoder->using_8x8_transforms)
        item(s, 0, 1);
    // A predicted mode is one bit 1; otherwise a 0 bit and the 3-bit remaining mode, written
    // together as four bits with the top bit clear.
    for (int b = 0; b < 16; b++) {
        if (m->modes[b] == H264_INTRA_MODE_PREDICTED)
            item(s, 1, 1);
        else
            item(s, m->modes[b] & 7u, 4);
    }
    item_ue(s, m->chroma_mode);
    const int cbp = (d->cbp & 15) | (chroma_pattern(d->cbp) << 4);
    // Intra blocks use the intra codeNum column.
    item_ue(s, tables().cbp_code[0][cbp]);
    if (cbp != 0) {
        qp_delta(s);
        const uint16_t* levels = h264_descriptor_levels(d);
        int used = 0;
        for (int q = 0; q < 4; q++)
            if (cbp & (1 << q))
                used += write_blocks(s, d->column, d->row, d->flags, 5, q, levels + used,
                                                &d->luma_counts[4 * q]);
        chroma_residual(s, d, chroma);
    }
    flush_items(s);
    write_record(s, d, 0x310, d->coded_block_word, state_of(s)->prev_qp);
}

void h264_write_i8_macroblock_cavlc(h264_encoder_slice*, const h264_base_descriptor_t*, const uint16_t*)
{
    zq_media_assertf(0, "Intra8x8 macroblock in a CAVLC slice");
}

namespace {

// Writes any pending skip run, then the stop bit 1 and zero bits up to a byte boundary, then
// flushes the writer.
void end_slice(h264_encoder_slice* s)
{
    h264_cavlc_writer_state* st = state_of(s);
    if (st->skip_count != 0) {
        bs_wr_write_ue(&s->wr, uint32_t(st->skip_count));
        st->skip_count = 0;
    }
    bs_wr_write(&s->wr, 1, 1);
    bs_wr_byte_align(&s->wr, 0);
    bs_wr_flush(&s->wr);
}

// Raises the encoder's qp_floor above the current QP by a log of d over max_mb_size, clamped to at
// least 2 above the current QP and at most 50. Example: QP 30 with d twice max_mb_size gives 30 +
// 0.693 / 0.1133, about 36.1.
void raise_qp_floor(h264_encoder_slice* s, int d)
{
    double q = s->qp + std::log(double(d) / s->max_mb_size) / 0.11332869;
    if (q < s->qp + 2)
        q = s->qp + 2;
    if (q > 50)
        q = 50;
    s->encoder->qp_floor = float(q);
}

// Restores the writer and skip run to the last commit, dropping every macroblock written since,
// and ends the slice there. Returns 3 when an oversized macroblock caused the rewind, else 2.
int take_back(h264_encoder_slice* s, bool too_large)
{
    h264_cavlc_writer_state* st = state_of(s);
    s->wr.buf_used = st->committed_len;
    s->wr.mb_used = st->committed_bits;
    s->wr.cache = st->committed_acc;
    st->skip_count = st->committed_skip;
    st->committed_pos = bs_wr_num_bits(&s->wr);
    end_slice(s);
    return too_large ? 3 : 2;
}

} // namespace

// Called after each macroblock. Returns 0 when the macroblock is committed, 1 when the slice ended
// after it, or take_back's 2 or 3 when it was dropped.
int h264_cavlc_end_macroblock(h264_encoder_slice* s, bool last)
{
    h264_cavlc_writer_state* st = state_of(s);
    const int pos = bs_wr_num_bits(&s->wr);
    const int d = pos - st->committed_pos;
    // Example: a mean of 100 and a 300-bit macroblock set the mean to 300; a 50-bit one then gives
    // 0.995 * 300 + 0.005 * 50 = 298.75.
    if (float(d) > st->mean_mb_bits)
        st->mean_mb_bits = float(d);
    else
        st->mean_mb_bits = float(0.995 * st->mean_mb_bits + 0.005 * d);
    // A max_mb_size of 0 or below disables the per-macroblock limit.
    const bool too_large = s->max_mb_size > 0 && d > s->max_mb_size;
    // The macroblock can only be kept while pos + 11 stays below max_slice_bits; otherwise the
    // slice is cut back to the last commit.
    if (pos + 11 < s->max_slice_bits) {
        // An oversized macroblock is dropped while QP can still rise; at QP 50 or above it is
        // kept.
        if (too_large && s->qp <= 49) {
            raise_qp_floor(s, d);
            return take_back(s, true);
        }
        // The slice ends after this macroblock when one more of mean size would pass the limit, or
        // when this is the last one.
        if (pos + int(st->mean_mb_bits) > s->max_slice_bits || last) {
            end_slice(s);
            return 1;
        }
        // New commit point; a later take_back returns here.
        st->committed_len = s->wr.buf_used;
        st->committed_bits = s->wr.mb_used;
        st->committed_acc = s->wr.cache;
        st->committed_pos = pos;
        st->committed_skip = st->skip_count;
        return 0;
    }
    if (too_large)
        raise_qp_floor(s, d);
    return take_back(s, too_large);
}

void h264_cavlc_write_skipped_picture(h264_encoder_slice*, int, int) {}

const h264_entropy_functions cavlc_encode_functions = {
    h264_cavlc_write_skip,          h264_write_p_macroblock_cavlc, h264_write_i16_macroblock_cavlc,
    h264_write_i8_macroblock_cavlc, h264_write_i4_macroblock_cavlc, h264_cavlc_start,
    h264_cavlc_end_macroblock,      h264_cavlc_write_skipped_picture,
};
