/*
 * Decodes CABAC bins from one byte buffer and builds the bin-string decoders on them.
 * arideco_start_decoding binds the engine to the data and to a position counter the caller owns.
 * The symbol, bypass and terminate routines narrow the range, renormalise, and append 48 bits when
 * the look-ahead runs out, reading zero past the end of the data. Raw bytes are taken by pausing,
 * calling arideco_get_bytes_direct and resuming, an order the marker field checks.
 */
#include "media/video/h264/h264_cabac.h"

#include <cstring>

#include "media/media_common/zq_media_util/zq_media_assert.h"

// State index after an LPS bin, indexed by the current state; the next table serves the MPS path
// the same way.
const uint8_t h264_cabac_trans_lps[64] = {0,  0,  1,  2,  2,  4,  4,  5,  6,  7,  8,  9,  9,  11, 11, 12,
                                          13, 13, 15, 15, 16, 16, 18, 18, 19, 19, 21, 21, 22, 22, 23, 24,
                                          24, 25, 26, 26, 27, 27, 28, 29, 29, 30, 30, 30, 31, 32, 32, 33,
                                          33, 33, 34, 34, 35, 35, 35, 36, 36, 36, 37, 37, 37, 38, 38, 63};

const uint8_t h264_cabac_trans_mps[64] = {1,  2,  3,  4,  5,  6,  7,  8,  9,  10, 11, 12, 13, 14, 15, 16,
                                          17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31, 32,
                                          33, 34, 35, 36, 37, 38, 39, 40, 41, 42, 43, 44, 45, 46, 47, 48,
                                          49, 50, 51, 52, 53, 54, 55, 56, 57, 58, 59, 60, 61, 62, 62, 63};

namespace {

// Doublings that bring an LPS range (indexed by rLPS >> 3) to at least 256.
const uint8_t kRenormShift[32] = {6, 5, 4, 4, 3, 3, 3, 3, 2, 2, 2, 2, 2, 2, 2, 2,
                                  1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1};

// getword and pause need the active state, while get_bytes_direct and resume need the paused one;
// a call in the wrong state is reported through the media assert.
void check_active(DecodingEnvironmentPtr dep, const char* function)
{
    if (dep->marker != MARKER_ACTIVE)
        do_zq_media_assertf_fileline(0, "h264_cabac", 0, "%s: dep->marker == MARKER_ACTIVE", function);
}

void check_paused(DecodingEnvironmentPtr dep, const char* function)
{
    if (dep->marker != MARKER_PAUSED)
        do_zq_media_assertf_fileline(0, "h264_cabac", 0, "%s: dep->marker == MARKER_PAUSED", function);
}

// With length 5 and position 4 it returns data[4] << 8 and moves the position to 5; with nothing
// left it returns 0.
inline uint32_t getword(DecodingEnvironmentPtr dep)
{
    check_active(dep, "getword");
    // Bytes past the end of the data read as zero and leave the position.
    const int32_t p = *dep->position;
    if (p + 2 <= dep->length) {
        *dep->position = p + 2;
        return (uint32_t(dep->data[p]) << 8) | dep->data[p + 1];
    }
    if (p + 1 == dep->length) {
        *dep->position = p + 1;
        return uint32_t(dep->data[p]) << 8;
    }
    return 0;
}

// Loads 24 bits (a 9-bit offset above 15 bits of look-ahead) and resets the range, so it serves
// both start and resume.
void init_at_position(DecodingEnvironmentPtr dep)
{
    uint32_t first;
    if (*dep->position < dep->length) {
        first = dep->data[*dep->position];
        *dep->position += 1;
    } else {
        first = 0;
    }
    dep->value = uint64_t((first << 16) | getword(dep));
    dep->bits_left = 15;
    dep->range = 510;
}

} // namespace

// Named locals keep the three word reads in stream order; within one expression their order would
// be unspecified.
uint64_t h264_cabac_next_bits(DecodingEnvironmentPtr dep)
{
    const uint64_t high = getword(dep);
    const uint64_t middle = getword(dep);
    return (high << 32) | (middle << 16) | getword(dep);
}

// The marker is set before init_at_position because getword checks it.
void arideco_start_decoding(DecodingEnvironmentPtr dep, int length, const uint8_t* data, int first_byte,
                            int32_t* position)
{
    dep->data = data;
    dep->length = length;
    dep->position = position;
    *position = first_byte;
    dep->marker = MARKER_ACTIVE;
    init_at_position(dep);
}

// Bits 6-7 of the range pick the LPS column: range 510 gives 3, so state 0 takes 240 and leaves an
// MPS range of 270.
uint32_t biari_decode_symbol(DecodingEnvironmentPtr dep, uint8_t* ctx)
{
    const uint32_t state = uint32_t(*ctx >> 1);
    uint32_t bin = *ctx & 1u;
    const uint32_t lps = h264_cabac_range_lps[state][(dep->range >> 6) & 3];
    dep->range -= lps;
    if (dep->value < (uint64_t(dep->range) << dep->bits_left)) {
        *ctx = uint8_t((h264_cabac_trans_mps[state] << 1) | bin);
        // The MPS range is at least 128, so one doubling brings it back to 256 or more.
        if (dep->range < 256) {
            dep->range <<= 1;
            dep->bits_left -= 1;
        }
    } else {
        dep->value -= uint64_t(dep->range) << dep->bits_left;
        const uint32_t mps = state == 0 ? bin ^ 1u : bin;
        bin ^= 1u;
        *ctx = uint8_t((h264_cabac_trans_lps[state] << 1) | mps);
        // The shift depends only on the LPS range: 240 indexes entry 30, which gives one doubling
        // and a range of 480.
        const int n = kRenormShift[lps >> 3];
        dep->range = lps << n;
        dep->bits_left -= n;
    }
    // A large shift can take bits_left to zero or below; 48 new bits bring it back above zero.
    if (dep->bits_left <= 0) {
        dep->value = (dep->value << H264_CABAC_REFILL_BITS) | h264_cabac_refill(dep);
        dep->bits_left += H264_CABAC_REFILL_BITS;
    }
    return bin;
}

// Each decoding routine here leaves bits_left above zero, so the decrement reaches zero exactly
// when the look-ahead is spent.
uint32_t biari_decode_symbol_eq_prob(DecodingEnvironmentPtr dep)
{
    if (--dep->bits_left == 0) {
        dep->value = (dep->value << H264_CABAC_REFILL_BITS) | h264_cabac_refill(dep);
        dep->bits_left = H264_CABAC_REFILL_BITS;
    }
    const uint64_t scaled = uint64_t(dep->range) << dep->bits_left;
    if (dep->value >= scaled) {
        dep->value -= scaled;
        return 1;
    }
    return 0;
}

// An offset at or above range - 2 returns 1 and leaves the state unchanged; otherwise the range,
// at least 254, needs at most one doubling.
uint32_t biari_decode_final(DecodingEnvironmentPtr dep)
{
    const uint32_t r = dep->range - 2;
    if (dep->value >= (uint64_t(r) << dep->bits_left))
        return 1;
    dep->range = r;
    if (r < 256) {
        dep->range = r << 1;
        if (--dep->bits_left == 0) {
            dep->value = (dep->value << H264_CABAC_REFILL_BITS) | h264_cabac_refill(dep);
            dep->bits_left = H264_CABAC_REFILL_BITS;
        }
    }
    return 0;
}

// Hands whole unread look-ahead bytes back to the position, leaving fewer than 8 bits in the
// value.
void arideco_pause_decoding(DecodingEnvironmentPtr dep)
{
    check_active(dep, "arideco_pause_decoding");
    dep->marker = MARKER_PAUSED;
    while (dep->bits_left > 7) {
        dep->value >>= 8;
        dep->bits_left -= 8;
        // Filler stands in for bytes past the end without moving the
        // position, so handing bytes back may not walk before the data.
        if (*dep->position > 0)
            *dep->position -= 1;
    }
}

// With length 10, position 8 and count 5, two bytes are copied, three 0x77 filler bytes follow,
// and the position ends at 10.
void arideco_get_bytes_direct(DecodingEnvironmentPtr dep, uint8_t* destination, int count)
{
    check_paused(dep, "arideco_get_bytes_direct");
    int available = dep->length - *dep->position;
    if (available < 0)
        available = 0;
    int n = count < available ? count : available;
    if (n < 0)
        n = 0;
    if (n > 0)
        memcpy(destination, dep->data + *dep->position, size_t(n));
    if (count > n)
        memset(destination + n, 0x77, size_t(count - n));
    *dep->position += n;
}

void arideco_resume_decoding(DecodingEnvironmentPtr dep)
{
    check_paused(dep, "arideco_resume_decoding");
    dep->marker = MARKER_ACTIVE;
    init_at_position(dep);
}

// Bins 1,1,1,0 give 3. The first bin uses ctx and the rest use ctx + ctx_offset, with the run
// capped at H264_CABAC_UNARY_MAX_RUN.
uint32_t unary_bin_decode(DecodingEnvironmentPtr dep, uint8_t* ctx, int ctx_offset)
{
    if (biari_decode_symbol(dep, ctx) == 0)
        return 0;
    uint8_t* next = ctx + ctx_offset;
    uint32_t count = 0;
    uint32_t bin;
    do {
        bin = biari_decode_symbol(dep, next);
        count++;
    } while (bin && count < H264_CABAC_UNARY_MAX_RUN);
    return count;
}

// With max 2, bins 1,0 give 1 and bins 1,1,0 give 2; bins 1,1,1 give 3, and no terminating bin is
// read.
uint32_t unary_bin_max_decode(DecodingEnvironmentPtr dep, uint8_t* ctx, int ctx_offset, uint32_t max)
{
    const uint32_t first = biari_decode_symbol(dep, ctx);
    if (first == 0 || max == 0)
        return first;
    uint8_t* next = ctx + ctx_offset;
    uint32_t count = 0, bin;
    do {
        bin = biari_decode_symbol(dep, next);
        count++;
    } while (bin && count < max);
    if (bin && count == max)
        count++;
    return count;
}

// Each leading bypass 1 adds 2^k and raises k, then k suffix bits follow: with k 0, bins 1,1,0
// then 1,0 give 1 + 2 + 2 = 5.
uint32_t exp_golomb_eq_prob_decode(DecodingEnvironmentPtr dep, int k)
{
    uint32_t sum = 0;
    while (k < 32 && biari_decode_symbol_eq_prob(dep)) {
        sum += 1u << k;
        k++;
    }
    uint32_t suffix = 0;
    while (k-- > 0)
        suffix = (suffix << 1) | biari_decode_symbol_eq_prob(dep);
    return sum + suffix;
}

// Reads up to 13 ones on ctx, then adds an order-0 Exp-Golomb remainder to 13; bins 1,1,0 give 2.
uint32_t unary_exp_golomb_level_decode(DecodingEnvironmentPtr dep, uint8_t* ctx)
{
    if (biari_decode_symbol(dep, ctx) == 0)
        return 0;
    uint32_t ones = 1;
    while (ones < 13) {
        if (biari_decode_symbol(dep, ctx) == 0)
            return ones;
        ones++;
    }
    return 13 + exp_golomb_eq_prob_decode(dep, 0);
}

// The context steps after bin 2 and after bin max_bin. With max_bin 3, bins 1,1,1,0 use ctx
// through ctx + 3 and give 3; eight ones continue as 8 plus an order-3 Exp-Golomb value.
uint32_t unary_exp_golomb_mv_decode(DecodingEnvironmentPtr dep, uint8_t* ctx, uint32_t max_bin)
{
    if (biari_decode_symbol(dep, ctx) == 0)
        return 0;
    uint8_t* c = ctx + 1;
    uint32_t ones = 1;
    uint32_t bin_number = 2;
    while (ones < 8) {
        const uint32_t bin = biari_decode_symbol(dep, c);
        if (bin_number == 2 || bin_number == max_bin)
            c++;
        bin_number++;
        if (bin == 0)
            return ones;
        ones++;
    }
    return 8 + exp_golomb_eq_prob_decode(dep, 3);
}
