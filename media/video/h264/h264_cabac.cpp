#include "media/video/h264/h264_cabac.h"

#include <cstring>

#include "media/media_common/zq_media_util/zq_media_assert.h"

const uint8_t h264_cabac_range_lps[64][4] = {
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

const uint8_t h264_cabac_trans_lps[64] = {0,  0,  1,  2,  2,  4,  4,  5,  6,  7,  8,  9,  9,  11, 11, 12,
                                          13, 13, 15, 15, 16, 16, 18, 18, 19, 19, 21, 21, 22, 22, 23, 24,
                                          24, 25, 26, 26, 27, 27, 28, 29, 29, 30, 30, 30, 31, 32, 32, 33,
                                          33, 33, 34, 34, 35, 35, 35, 36, 36, 36, 37, 37, 37, 38, 38, 63};

const uint8_t h264_cabac_trans_mps[64] = {1,  2,  3,  4,  5,  6,  7,  8,  9,  10, 11, 12, 13, 14, 15, 16,
                                          17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31, 32,
                                          33, 34, 35, 36, 37, 38, 39, 40, 41, 42, 43, 44, 45, 46, 47, 48,
                                          49, 50, 51, 52, 53, 54, 55, 56, 57, 58, 59, 60, 61, 62, 62, 63};

// Context byte (pStateIdx << 1 | valMPS) after an MPS bin [0] or an LPS bin [1].
const uint8_t h264_cabac_next_state[2][128] = {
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

namespace {

// Doublings that bring an LPS range (indexed by rLPS >> 3) to at least 256.
const uint8_t kRenormShift[32] = {6, 5, 4, 4, 3, 3, 3, 3, 2, 2, 2, 2, 2, 2, 2, 2,
                                  1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1};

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

void init_at_position(DecodingEnvironmentPtr dep)
{
    uint32_t first;
    if (*dep->position < dep->length) {
        first = dep->data[*dep->position];
        *dep->position += 1;
    } else {
        first = 0;
    }
    dep->value = (first << 16) | getword(dep);
    dep->bits_left = 15;
    dep->range = 510;
}

} // namespace

uint32_t h264_cabac_next_word(DecodingEnvironmentPtr dep) { return getword(dep); }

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

uint32_t biari_decode_symbol(DecodingEnvironmentPtr dep, uint8_t* ctx)
{
    const uint32_t state = uint32_t(*ctx >> 1);
    uint32_t bin = *ctx & 1u;
    const uint32_t lps = h264_cabac_range_lps[state][(dep->range >> 6) & 3];
    dep->range -= lps;
    if (dep->value < (dep->range << dep->bits_left)) {
        *ctx = uint8_t((h264_cabac_trans_mps[state] << 1) | bin);
        if (dep->range < 256) {
            dep->range <<= 1;
            dep->bits_left -= 1;
        }
    } else {
        dep->value -= dep->range << dep->bits_left;
        const uint32_t mps = state == 0 ? bin ^ 1u : bin;
        bin ^= 1u;
        *ctx = uint8_t((h264_cabac_trans_lps[state] << 1) | mps);
        const int n = kRenormShift[lps >> 3];
        dep->range = lps << n;
        dep->bits_left -= n;
    }
    if (dep->bits_left <= 0) {
        dep->value = (dep->value << 16) | getword(dep);
        dep->bits_left += 16;
    }
    return bin;
}

uint32_t biari_decode_symbol_eq_prob(DecodingEnvironmentPtr dep)
{
    if (--dep->bits_left == 0) {
        dep->value = (dep->value << 16) | getword(dep);
        dep->bits_left = 16;
    }
    const int64_t t = int64_t(dep->value) - (int64_t(dep->range) << dep->bits_left);
    if (t >= 0) {
        dep->value = uint32_t(t);
        return 1;
    }
    return 0;
}

uint32_t biari_decode_final(DecodingEnvironmentPtr dep)
{
    const uint32_t r = dep->range - 2;
    if (dep->value >= (r << dep->bits_left))
        return 1;
    dep->range = r;
    if (r < 256) {
        dep->range = r << 1;
        if (--dep->bits_left == 0) {
            dep->value = (dep->value << 16) | getword(dep);
            dep->bits_left = 16;
        }
    }
    return 0;
}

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
