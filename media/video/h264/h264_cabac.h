#pragma once
// CABAC arithmetic decoding engine and the bin-string decoders of the
// binarisations the macroblock layer needs. The offset register keeps a
// look-ahead of up to 48 bits below the 9-bit offset, so data is fetched 48
// bits at a time and renormalisation is a table-driven shift. Each fetch is a
// branch that follows no pattern the predictor can learn: the wider it is,
// the fewer of them mispredict.

#include <cstdint>

#define MARKER_ACTIVE 0xfeedbeefu
#define MARKER_PAUSED 0xefaccafeu
#define H264_CABAC_FILLER 0x77777777u
// Longest run that unary_bin_decode follows: above every legal value of the
// elements binarised that way (ref_idx below 32, mapped mb_qp_delta up to 52).
#define H264_CABAC_UNARY_MAX_RUN 64u

struct DecodingEnvironment
{
    uint64_t value;
    uint32_t range;
    uint32_t marker;
    int32_t bits_left;
    int32_t length;
    const uint8_t* data;
    int32_t* position;
};
typedef DecodingEnvironment* DecodingEnvironmentPtr;

inline constexpr uint8_t h264_cabac_range_lps[64][4] = {
    {128, 176, 208, 240}, {128, 167, 197, 227}, {128, 158, 187, 216}, {123, 150, 178, 205}, {116, 142, 169, 195},
    {111, 135, 160, 185}, {105, 128, 152, 175}, {100, 122, 144, 166}, {95, 116, 137, 158},  {90, 110, 130, 150},
    {85, 104, 123, 142},  {81, 99, 117, 135},   {77, 94, 111, 128},   {73, 89, 105, 122},   {69, 85, 100, 116},
    {66, 80, 95, 110},    {62, 76, 90, 104},    {59, 72, 86, 99},     {56, 69, 81, 94},     {53, 65, 77, 89},
    {51, 62, 73, 85},     {48, 59, 69, 80},     {46, 56, 66, 76},     {43, 53, 63, 72},     {41, 50, 59, 69},
    {39, 48, 56, 65},     {37, 45, 54, 62},     {35, 43, 51, 59},     {33, 41, 48, 56},     {32, 39, 46, 53},
    {30, 37, 43, 50},     {29, 35, 41, 48},     {27, 33, 39, 45},     {26, 31, 37, 43},     {24, 30, 35, 41},
    {23, 28, 33, 39},     {22, 27, 32, 37},     {21, 26, 30, 35},     {20, 24, 29, 33},     {19, 23, 27, 31},
    {18, 22, 26, 30},     {17, 21, 25, 28},     {16, 20, 23, 27},     {15, 19, 22, 25},     {14, 18, 21, 24},
    {14, 17, 20, 23},     {13, 16, 19, 22},     {12, 15, 18, 21},     {12, 14, 17, 20},     {11, 14, 16, 19},
    {11, 13, 15, 18},     {10, 12, 15, 17},     {10, 12, 14, 16},     {9, 11, 13, 15},      {9, 11, 12, 14},
    {8, 10, 12, 14},      {8, 9, 11, 13},       {7, 9, 11, 12},       {7, 9, 10, 12},       {7, 8, 10, 11},
    {6, 8, 9, 11},        {6, 7, 9, 10},        {6, 7, 8, 9},         {2, 2, 2, 2},
};
extern const uint8_t h264_cabac_trans_lps[64];
extern const uint8_t h264_cabac_trans_mps[64];
// Context byte (pStateIdx << 1 | valMPS) after an MPS bin [0] or an LPS bin [1].
inline constexpr uint8_t h264_cabac_next_state[2][128] = {
    {
       2,   3,   4,   5,   6,   7,   8,   9,  10,  11,  12,  13,  14,  15,  16,  17,
      18,  19,  20,  21,  22,  23,  24,  25,  26,  27,  28,  29,  30,  31,  32,  33,
      34,  35,  36,  37,  38,  39,  40,  41,  42,  43,  44,  45,  46,  47,  48,  49,
      50,  51,  52,  53,  54,  55,  56,  57,  58,  59,  60,  61,  62,  63,  64,  65,
      66,  67,  68,  69,  70,  71,  72,  73,  74,  75,  76,  77,  78,  79,  80,  81,
      82,  83,  84,  85,  86,  87,  88,  89,  90,  91,  92,  93,  94,  95,  96,  97,
      98,  99, 100, 101, 102, 103, 104, 105, 106, 107, 108, 109, 110, 111, 112, 113,
     114, 115, 116, 117, 118, 119, 120, 121, 122, 123, 124, 125, 124, 125, 126, 127},
    {
       1,   0,   0,   1,   2,   3,   4,   5,   4,   5,   8,   9,   8,   9,  10,  11,
      12,  13,  14,  15,  16,  17,  18,  19,  18,  19,  22,  23,  22,  23,  24,  25,
      26,  27,  26,  27,  30,  31,  30,  31,  32,  33,  32,  33,  36,  37,  36,  37,
      38,  39,  38,  39,  42,  43,  42,  43,  44,  45,  44,  45,  46,  47,  48,  49,
      48,  49,  50,  51,  52,  53,  52,  53,  54,  55,  54,  55,  56,  57,  58,  59,
      58,  59,  60,  61,  60,  61,  60,  61,  62,  63,  64,  65,  64,  65,  66,  67,
      66,  67,  66,  67,  68,  69,  68,  69,  70,  71,  70,  71,  70,  71,  72,  73,
      72,  73,  72,  73,  74,  75,  74,  75,  74,  75,  76,  77,  76,  77, 126, 127},
};

void arideco_start_decoding(DecodingEnvironmentPtr dep, int length, const uint8_t* data, int first_byte,
                            int32_t* position);
uint32_t biari_decode_symbol(DecodingEnvironmentPtr dep, uint8_t* ctx);
uint32_t biari_decode_symbol_eq_prob(DecodingEnvironmentPtr dep);
uint32_t biari_decode_final(DecodingEnvironmentPtr dep);
void arideco_pause_decoding(DecodingEnvironmentPtr dep);
void arideco_get_bytes_direct(DecodingEnvironmentPtr dep, uint8_t* destination, int count);
void arideco_resume_decoding(DecodingEnvironmentPtr dep);

// Bits that one refill appends below the offset register.
#define H264_CABAC_REFILL_BITS 48

// The next 48 bits of the slice data (zero past its end), for the inline decision below.
uint64_t h264_cabac_next_bits(DecodingEnvironmentPtr dep);

// h264_cabac_next_bits with the common case (eight bytes left, engine
// active) inline: one unaligned load, of which six bytes are taken.
__attribute__((always_inline)) inline uint64_t h264_cabac_refill(DecodingEnvironmentPtr dep)
{
    const int32_t p = *dep->position;
    if (__builtin_expect(p + 8 <= dep->length && dep->marker == MARKER_ACTIVE, 1)) {
        *dep->position = p + 6;
        uint64_t w;
        __builtin_memcpy(&w, dep->data + p, sizeof w);
        return __builtin_bswap64(w) >> 16;
    }
    return h264_cabac_next_bits(dep);
}

// The decision's tables in one object, so that the inner loops address all
// of them from one base register.
struct h264_cabac_decision_tables
{
    // By context byte: the four LPS ranges of its state (byte q for range
    // quarter q) and above them their renormalising shifts back to 9 bits.
    // The word is loaded before the range is known, so each bin's chain of
    // dependent steps has register shifts where it had an address
    // computation and a load.
    uint64_t lps[128];
    // Context byte after an MPS bin [c] or an LPS bin [128 + (c ^ 1)].
    uint8_t next[256];
    constexpr h264_cabac_decision_tables() : lps{}, next{}
    {
        for (int c = 0; c < 128; c++)
            for (int q = 0; q < 4; q++) {
                const int r = h264_cabac_range_lps[c >> 1][q];
                int n = 0;
                while ((r << n) < 256)
                    n++;
                lps[c] |= uint64_t(r) << (8 * q) | uint64_t(n) << (32 + 8 * q);
            }
        for (int b = 0; b < 2; b++)
            for (int c = 0; c < 128; c++)
                next[b * 128 + (c ^ b)] = h264_cabac_next_state[b][c];
    }
};
inline constexpr h264_cabac_decision_tables h264_cabac_tables{};

// One context-coded bin on the engine's registers, without the refill. The
// renormalising shift is known from the LPS range before the decision (the
// MPS range, 128 .. 509, needs at most one), so it is selected rather than
// counted from the result. With 'Select' the decision is conditional moves,
// the caller's branch on the bin being the one that follows the data (for
// bins near even odds, e.g. the significance map); without, the compiler
// branches on it, which speculation makes cheaper where the bins are skewed.
template <bool Select = true>
__attribute__((always_inline)) inline uint32_t h264_cabac_bin_core(uint64_t& value, uint32_t& range, int32_t& bits_left,
                                                                  uint8_t* ctx)
{
    const h264_cabac_decision_tables& t = h264_cabac_tables;
    const uint32_t s = *ctx;
    const uint64_t w = t.lps[s];
    const uint32_t quarter = (range >> 3) & 0x18u;  // 8 * bits 6-7 of the range
    const uint32_t lps = uint32_t(w >> quarter) & 0xffu;
    const uint32_t mps_range = range - lps;
    // Below 2^57, as is the value of a well-formed slice (a damaged one only wraps).
    const uint64_t scaled = uint64_t(mps_range) << bits_left;
    const uint32_t lps_n = uint32_t(w >> (32 + quarter)) & 0xffu;
    uint32_t r = mps_range, n = (mps_range >> 8) ^ 1u, i = s;
    uint64_t v = value;
#if defined(__x86_64__)
    if (Select) {
        asm("cmpq %[scaled], %[value]\n\t"
            "cmovael %[lps], %[r]\n\t"
            "cmovael %[lps_n], %[n]\n\t"
            "cmovaeq %[lps_v], %[v]\n\t"
            "cmovael %[lps_i], %[i]"
            : [r] "+&r"(r), [n] "+&r"(n), [v] "+&r"(v), [i] "+&r"(i)
            : [scaled] "r"(scaled), [value] "r"(value), [lps] "r"(lps), [lps_n] "r"(lps_n),
              [lps_v] "r"(value - scaled), [lps_i] "r"(s ^ 0x81u)
            : "cc");
    } else
#endif
    {
        const bool is_lps = value >= scaled;
        r = is_lps ? lps : r;
        n = is_lps ? lps_n : n;
        v = is_lps ? value - scaled : v;
        i = is_lps ? s ^ 0x81u : i;
    }
    range = r << n;
    bits_left -= int32_t(n);
    value = v;
    // The LPS half of 'next' is indexed by the context byte with its MPS bit
    // flipped, so that the index's low bit is the decoded bin.
    *ctx = t.next[i];
    return i & 1u;
}

// biari_decode_symbol for the macroblock layer's header bins (Select as above).
template <bool Select = false>
__attribute__((always_inline)) inline uint32_t h264_cabac_decision(DecodingEnvironmentPtr dep, uint8_t* ctx)
{
    uint32_t range = dep->range;
    uint64_t value = dep->value;
    int32_t bits_left = dep->bits_left;
    const uint32_t bin = h264_cabac_bin_core<Select>(value, range, bits_left, ctx);
    dep->range = range;
    if (bits_left <= 0) {
        value = (value << H264_CABAC_REFILL_BITS) | h264_cabac_refill(dep);
        bits_left += H264_CABAC_REFILL_BITS;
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
