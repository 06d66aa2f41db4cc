/*
 * Turns the bins buffered by h264_encoder_cabac_put into CABAC arithmetic code, while the
 * binarisation helpers at the end only append bins. h264_encoder_biari_flush runs every buffered
 * context, bypass and terminate bin through a register copy of the environment, then stores the
 * registers back. When low reaches kLowTop, the carry goes into the latest output word and turns
 * the held 0xFFFF chunks into zeros. Finished 16-bit chunks collect in out_word and go to the bit
 * writer four bytes at a time. arienco_start_encoding comes first, on a byte-aligned writer, and
 * arienco_done_encoding comes last, after the end_of_slice terminate bin.
 */
#include "media/video/h264/h264_encoder_cabac.h"

#include "media/media_common/zq_media_util/zq_media_assert.h"
#include "media/video/h264/h264_cabac.h"

namespace {

// Carry bit of low: bits 10 to 25 of low form the next chunk, so anything reaching bit 26 must be
// carried out before more is added.
constexpr uint32_t kLowTop = 1u << 26;

// The coder's tables indexed by a context byte (state << 1 | MPS), built
// once from the decoder's. By range >> 6 (4 to 7, the lower slots unused):
// the LPS range, and its renormalising shift (bits 0-7) with the
// renormalised LPS range (bits 8-16); and the next context byte by
// (byte << 1 | bin). Internal, so addressed without the shared tables'
// relocations.
struct coder_tables
{
    uint32_t lps_range[128][8];
    uint32_t lps_renorm[128][8];
    uint8_t next[256];

    coder_tables()
    {
        for (int c = 0; c < 128; c++) {
            const int s = c >> 1, m = c & 1;
            for (int q = 0; q < 8; q++) {
                const uint32_t range = h264_cabac_range_lps[s][q & 3];
                // Shift that lifts the LPS range's top bit to bit 8, back to at least 256: an LPS
                // range of 6 has clz 29, so shift 6 and a renormalised range of 384.
                const uint32_t shift = uint32_t(__builtin_clz(range) - 23);
                lps_range[c][q] = range;
                lps_renorm[c][q] = shift | (range << shift) << 8;
            }
            next[c << 1 | m] = uint8_t(h264_cabac_trans_mps[s] << 1 | m);
            // Only an LPS from state 0 swaps the MPS; every other transition keeps m.
            next[c << 1 | (m ^ 1)] = uint8_t(h264_cabac_trans_lps[s] << 1 | (s == 0 ? m ^ 1 : m));
        }
    }
};

const coder_tables kTables;

// Working copy of the coder fields, loaded before and stored after each batch; out_top is the
// index of the top byte held in out_word, -1 when it holds none.
struct registers
{
    uint32_t low;
    int32_t range;
    uint32_t out_word;
    int32_t bits_left;
    int32_t held;
    int32_t out_top;
};

// When out_word already holds two words it is written out first, so out_word stays within 32 bits
// and the word just appended remains there for a carry to reach.
void put_word(EncodingEnvironmentPtr env, registers& r, uint32_t w)
{
    if (r.out_top >= 3) {
        bs_wr_write(env->wr, r.out_word, (r.out_top + 1) * 8);
        r.out_word = 0;
        r.out_top = -1;
    }
    r.out_word = (r.out_word << 16) | w;
    r.out_top += 2;
}

// Each held chunk was all ones, so the carry turns it into 0x0000, and it can only now be written.
void carry(EncodingEnvironmentPtr env, registers& r)
{
    r.low -= kLowTop;
    r.out_word += 1;
    for (; r.held > 0; r.held--)
        put_word(env, r, 0x0000);
}

void load(const EncodingEnvironment* env, registers& r)
{
    r = {env->low, env->range, uint32_t(env->out_word), env->bits_left, env->held_chunks, env->out_top};
}

void store(EncodingEnvironmentPtr env, const registers& r)
{
    env->low = r.low;
    env->range = r.range;
    env->out_word = int32_t(r.out_word);
    env->bits_left = r.bits_left;
    env->held_chunks = r.held;
    env->out_top = r.out_top;
}

} // namespace

void arienco_start_encoding(EncodingEnvironmentPtr env, bs_wr_t* writer)
{
    zq_media_assertf((bs_wr_num_bits(writer) & 7) == 0, "cabac start not byte aligned");
    env->wr = writer;
    env->low = 0;
    // A range of 510 with bits_left 17 puts the range's top bit at bit 25, just under kLowTop.
    env->range = 510;
    env->out_word = 0;
    env->bits_left = 17;
    env->held_chunks = 0;
    env->out_top = -1;
    env->bin_count = 0;
}

// An empty body: calling it changes no state.
void arienco_reset_EC(EncodingEnvironmentPtr) {}

// Applies one carry without checking low, so it subtracts kLowTop whatever low holds.
void h264_cabac_encoder_propagate_carry(EncodingEnvironmentPtr env)
{
    registers r;
    load(env, r);
    carry(env, r);
    store(env, r);
}

void h264_encoder_biari_flush(EncodingEnvironmentPtr env)
{
    const int n = env->bin_count;
    // An empty buffer leaves registers, contexts and output untouched.
    if (n == 0)
        return;
    zq_media_assertf(n <= H264_ENCODER_CABAC_MAX_BUFFERED_SYMBOLS, "n<=H264_ENCODER_CABAC_MAX_BUFFERED_SYMBOLS");
    registers r;
    load(env, r);
    for (int i = 0; i < n; i++) {
        uint8_t* ctx = env->bin_context[i];
        const int32_t value = env->bin_value[i];
        if (ctx != nullptr) {
            // Both outcomes worked out and picked by mask, without a branch:
            // the bins of a macroblock are too mixed for one to be learnt.
            // The range is the chain from bin to bin, so its path is kept
            // short: the LPS range read by range >> 6 directly, as a whole word.
            // An MPS leaves at least 128 of the range, so it doubles once at most.
            const uint32_t c = *ctx;
            const uint32_t q = uint32_t(r.range) >> 6;
            const uint32_t rest = uint32_t(r.range) - kTables.lps_range[c][q];
            const uint32_t lps = kTables.lps_renorm[c][q];
            // All ones when the bin differs from the context's MPS bit, zero when it matches.
            const uint32_t lps_mask = 0u - ((c ^ uint32_t(value)) & 1u);
            *ctx = kTables.next[c << 1 | uint32_t(value)];
            // 1 when rest is 128 to 255 and needs one doubling, 0 when it is already at least 256.
            const uint32_t twice = (rest >> 8) ^ 1u;
            const uint32_t mps_range = rest << twice;
            r.low += (rest << r.bits_left) & lps_mask;
            r.range = int32_t((mps_range & ~lps_mask) | ((lps >> 8) & lps_mask));
            // The shift is 0 or 1 for an MPS, and the low byte of lps_renorm for an LPS.
            r.bits_left -= int32_t((twice & ~lps_mask) | (lps & 0xff & lps_mask));
        } else if (value < H264_CABAC_TERMINATE_0) {
            // Bypass bin: low = 2*low, plus range for a 1, expressed by lowering the range's
            // position one bit.
            r.bits_left -= 1;
            if (value == 1)
                r.low += uint32_t(r.range) << r.bits_left;
        } else {
            // Terminate bin: the range loses 2; a 0 needs at most one doubling since the range was
            // at least 256.
            r.range -= 2;
            if (value == H264_CABAC_TERMINATE_0) {
                if (r.range < 256) {
                    r.range <<= 1;
                    r.bits_left -= 1;
                }
            } else {
                // A 1 moves low past range - 2 and continues with a range of 2 shifted by 7, which
                // is 256.
                r.low += uint32_t(r.range) << r.bits_left;
                r.range = 256;
                r.bits_left -= 7;
            }
        }
        if (r.low >= kLowTop)
            carry(env, r);
        // At least 16 bits have been shifted, so bits 10 to 25 can only change by a later carry;
        // bits_left may have gone below zero, hence += 16 rather than a reset.
        if (r.bits_left <= 0) {
            const uint32_t chunk = (r.low >> 10) & 0xFFFF;
            r.low = (r.low << 16) & (kLowTop - 1);
            r.bits_left += 16;
            // An all-ones chunk could still become zeros by a carry, so it is only counted; any
            // other chunk releases the held ones first to keep their order.
            if (chunk == 0xFFFF) {
                r.held++;
            } else {
                for (; r.held > 0; r.held--)
                    put_word(env, r, 0xFFFF);
                put_word(env, r, chunk);
            }
        }
    }
    store(env, r);
    env->bin_count = 0;
}

void arienco_done_encoding(EncodingEnvironmentPtr env)
{
    h264_encoder_biari_flush(env);
    registers r;
    load(env, r);
    // Bits shifted up into low since the last chunk left, 0 to 15 after the terminate bin.
    const int settled = 16 - r.bits_left;
    for (; r.held > 0; r.held--)
        put_word(env, r, 0xFFFF);
    if (r.out_top >= 0)
        bs_wr_write(env->wr, r.out_word, (r.out_top + 1) * 8);
    // The top settled + 2 bits of low, the stop bit and zero bits to a byte.
    const int bits = settled + 2;
    uint32_t tail = ((r.low >> (24 - settled)) & ((1u << bits) - 1)) << 1 | 1u;
    // Bytes to hold settled + 3 bits: bits_left 10 gives settled 6, 9 bits, so 2 bytes with the
    // tail shifted up by 7.
    const int bytes = settled <= 5 ? 1 : (settled <= 13 ? 2 : 3);
    tail <<= bytes * 8 - (bits + 1);
    bs_wr_write(env->wr, tail, bytes * 8);
    r.out_word = 0;
    r.out_top = -1;
    r.bits_left = 8;
    store(env, r);
}

// Unary: the first bin in ctx, later ones in ctx + step; value 3 gives 1 at ctx, then 1, 1, 0 at
// ctx + step.
void h264_encoder_unary_bin_encode(EncodingEnvironmentPtr env, uint32_t value, uint8_t* ctx, int step)
{
    if (value == 0) {
        h264_encoder_cabac_put(env, ctx, 0);
        return;
    }
    h264_encoder_cabac_put(env, ctx, 1);
    for (uint32_t i = 1; i < value; i++)
        h264_encoder_cabac_put(env, ctx + step, 1);
    h264_encoder_cabac_put(env, ctx + step, 0);
}

// Truncated unary: value == max ends without the zero, and value 0 with max 0 writes nothing.
void h264_encoder_unary_bin_max_encode(EncodingEnvironmentPtr env, uint32_t value, uint8_t* ctx, int step,
                                       uint32_t max)
{
    if (value == 0) {
        if (max > 0)
            h264_encoder_cabac_put(env, ctx, 0);
        return;
    }
    h264_encoder_cabac_put(env, ctx, 1);
    for (uint32_t i = 1; i < value; i++)
        h264_encoder_cabac_put(env, ctx + step, 1);
    if (value < max)
        h264_encoder_cabac_put(env, ctx + step, 0);
}

// Each 1 adds 2^k to the offset and widens the suffix by one bit; value 5 with k 0 gives 1, 1,
// then 0 and the two bits of the remaining 2: 1 1 0 1 0.
void h264_encoder_exp_golomb_encode_eq_prob(EncodingEnvironmentPtr env, uint32_t value, int k)
{
    while (value >= (1u << k)) {
        h264_encoder_cabac_put(env, nullptr, 1);
        value -= 1u << k;
        k++;
    }
    h264_encoder_cabac_put(env, nullptr, 0);
    while (k-- > 0)
        h264_encoder_cabac_put(env, nullptr, int32_t((value >> k) & 1));
}

// Up to 13 unary ones in ctx; 13 or more sends all 13, no zero, and the excess as 0th-order
// Exp-Golomb bypass bins.
void h264_encoder_unary_exp_golomb_level_encode(EncodingEnvironmentPtr env, uint32_t value, uint8_t* ctx)
{
    const uint32_t ones = value < 13 ? value : 13;
    for (uint32_t i = 0; i < ones; i++)
        h264_encoder_cabac_put(env, ctx, 1);
    if (value < 13)
        h264_encoder_cabac_put(env, ctx, 0);
    else
        h264_encoder_exp_golomb_encode_eq_prob(env, value - 13, 0);
}

// Bin j uses ctx + min(j, kind); value 4 with kind 3 gives ones at ctx + 0 to + 3 and the 0 at ctx
// + 3, and 8 or more sends eight ones and the excess as third-order Exp-Golomb.
void h264_encoder_unary_exp_golomb_mv_encode(EncodingEnvironmentPtr env, uint32_t value, uint8_t* ctx, int kind)
{
    const uint32_t ones = value < 8 ? value : 8;
    for (uint32_t j = 0; j < ones; j++)
        h264_encoder_cabac_put(env, ctx + (j < uint32_t(kind) ? j : uint32_t(kind)), 1);
    if (value < 8)
        h264_encoder_cabac_put(env, ctx + (ones < uint32_t(kind) ? ones : uint32_t(kind)), 0);
    else
        h264_encoder_exp_golomb_encode_eq_prob(env, value - 8, 3);
}
