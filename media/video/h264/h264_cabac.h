#pragma once
// CABAC arithmetic decoding engine and the bin-string decoders of the
// binarisations the macroblock layer needs. The offset register keeps a
// look-ahead of up to 16 bits below the 9-bit offset, so data is fetched 16
// bits at a time and renormalisation is a table-driven shift.

#include <cstdint>

#define MARKER_ACTIVE 0xfeedbeefu
#define MARKER_PAUSED 0xefaccafeu
#define H264_CABAC_FILLER 0x77777777u
// Longest run that unary_bin_decode follows: above every legal value of the
// elements binarised that way (ref_idx below 32, mapped mb_qp_delta up to 52).
#define H264_CABAC_UNARY_MAX_RUN 64u

struct DecodingEnvironment
{
    uint32_t value;
    uint32_t range;
    uint32_t marker;
    int32_t bits_left;
    int32_t length;
    const uint8_t* data;
    int32_t* position;
};
typedef DecodingEnvironment* DecodingEnvironmentPtr;

extern const uint8_t h264_cabac_range_lps[64][4];
extern const uint8_t h264_cabac_trans_lps[64];
extern const uint8_t h264_cabac_trans_mps[64];
// Context byte (state << 1 | MPS) after an MPS bin [0] or an LPS bin [1].
extern const uint8_t h264_cabac_next_state[2][128];

void arideco_start_decoding(DecodingEnvironmentPtr dep, int length, const uint8_t* data, int first_byte,
                            int32_t* position);
uint32_t biari_decode_symbol(DecodingEnvironmentPtr dep, uint8_t* ctx);
uint32_t biari_decode_symbol_eq_prob(DecodingEnvironmentPtr dep);
uint32_t biari_decode_final(DecodingEnvironmentPtr dep);
void arideco_pause_decoding(DecodingEnvironmentPtr dep);
void arideco_get_bytes_direct(DecodingEnvironmentPtr dep, uint8_t* destination, int count);
void arideco_resume_decoding(DecodingEnvironmentPtr dep);

// The next 16 bits of the slice data (zero past its end), for the inline decision below.
uint32_t h264_cabac_next_word(DecodingEnvironmentPtr dep);

// h264_cabac_next_word with the common case (two bytes left, engine active) inline.
__attribute__((always_inline)) inline uint32_t h264_cabac_refill(DecodingEnvironmentPtr dep)
{
    const int32_t p = *dep->position;
    if (__builtin_expect(p + 2 <= dep->length && dep->marker == MARKER_ACTIVE, 1)) {
        *dep->position = p + 2;
        return (uint32_t(dep->data[p]) << 8) | dep->data[p + 1];
    }
    return h264_cabac_next_word(dep);
}

// Renormalising shift of an LPS range (2 .. 240) back to 9 bits.
struct h264_cabac_lps_shift_table
{
    uint8_t shift[256];
    constexpr h264_cabac_lps_shift_table() : shift{}
    {
        for (int r = 1; r < 256; r++) {
            int n = 0;
            while ((r << n) < 256)
                n++;
            shift[r] = uint8_t(n);
        }
    }
};
inline constexpr h264_cabac_lps_shift_table h264_cabac_lps_shift{};

// One context-coded bin on the engine's registers, without the refill and
// without a branch on the decision itself (the caller's branch on the bin is
// the one that follows the data). The renormalising shift is known from the
// LPS range before the decision (the MPS range, 128 .. 509, needs at most
// one), so it is selected rather than counted from the result.
__attribute__((always_inline)) inline uint32_t h264_cabac_bin_core(uint32_t& value, uint32_t& range, int32_t& bits_left,
                                                                  uint8_t* ctx)
{
    const uint32_t s = *ctx;
    const uint32_t lps = h264_cabac_range_lps[s >> 1][(range >> 6) & 3];
    const uint32_t lps_shift = h264_cabac_lps_shift.shift[lps];
    const uint32_t mps_range = range - lps;
    const uint32_t mps_shift = (mps_range >> 8) ^ 1u;
    const uint32_t scaled = mps_range << bits_left;
    // All ones on an LPS: both operands stay below 2^31. Arithmetic, not a
    // comparison, so that the compiler does not turn it back into a branch.
    const uint32_t mask = uint32_t((int32_t(scaled) - int32_t(value) - 1) >> 31);
    const uint32_t is_lps = mask & 1u;
    value -= scaled & mask;
    const uint32_t n = (lps_shift & mask) | (mps_shift & ~mask);
    range = ((lps & mask) | (mps_range & ~mask)) << n;
    bits_left -= int32_t(n);
    *ctx = h264_cabac_next_state[is_lps][s];
    return (s & 1u) ^ is_lps;
}

// biari_decode_symbol for the macroblock layer's inner loops.
__attribute__((always_inline)) inline uint32_t h264_cabac_decision(DecodingEnvironmentPtr dep, uint8_t* ctx)
{
    uint32_t range = dep->range;
    uint32_t value = dep->value;
    int32_t bits_left = dep->bits_left;
    const uint32_t bin = h264_cabac_bin_core(value, range, bits_left, ctx);
    dep->range = range;
    if (bits_left <= 0) {
        value = (value << 16) | h264_cabac_refill(dep);
        bits_left += 16;
    }
    dep->value = value;
    dep->bits_left = bits_left;
    return bin;
}

uint32_t unary_bin_decode(DecodingEnvironmentPtr dep, uint8_t* ctx, int ctx_offset);
uint32_t unary_bin_max_decode(DecodingEnvironmentPtr dep, uint8_t* ctx, int ctx_offset, uint32_t max);
uint32_t unary_exp_golomb_level_decode(DecodingEnvironmentPtr dep, uint8_t* ctx);
uint32_t unary_exp_golomb_mv_decode(DecodingEnvironmentPtr dep, uint8_t* ctx, uint32_t max_bin);
uint32_t exp_golomb_eq_prob_decode(DecodingEnvironmentPtr dep, int k);
