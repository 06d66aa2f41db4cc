// Code tables of the CAVLC residual syntax (coeff_token, total_zeros,
// run_before) as code lengths and values, and the lookup tables built from
// them once per process.

#include "media/video/h264/h264_cavlc_tables.h"

#include <cstring>

namespace {

// coeff_token per nC class (0 <= nC < 2, 2 <= nC < 4, 4 <= nC < 8, chroma DC),
// indexed by 4 * TotalCoeff + TrailingOnes.
const uint8_t kTokenLen[4][68] = {
    {1,  0,  0,  0,  6,  2,  0,  0,  8,  6,  3,  0,  9,  8,  7,  5,  10, 9,  8,  6,  11, 10, 9,
     7,  13, 11, 10, 8,  13, 13, 11, 9,  13, 13, 13, 10, 14, 14, 13, 11, 14, 14, 14, 13, 15, 15,
     14, 14, 15, 15, 15, 14, 16, 15, 15, 15, 16, 16, 16, 15, 16, 16, 16, 16, 16, 16, 16, 16},
    {2,  0,  0,  0,  6,  2,  0,  0,  6,  5,  3,  0,  7,  6,  6,  4,  8,  6,  6,  4,  8,  7,  7,
     5,  9,  8,  8,  6,  11, 9,  9,  6,  11, 11, 11, 7,  12, 11, 11, 9,  12, 12, 12, 11, 12, 12,
     12, 11, 13, 13, 13, 12, 13, 13, 13, 13, 13, 14, 13, 13, 14, 14, 14, 13, 14, 14, 14, 14},
    {4, 0, 0, 0, 6, 4, 0, 0, 6, 5, 4, 0, 6, 5, 5, 4, 7,  5,  5,  4,  7,  5,  5,  4,  7,  6,  6,  4,
     7, 6, 6, 4, 8, 7, 7, 5, 8, 8, 7, 6, 9, 8, 8, 7, 9,  9,  8,  8,  9,  9,  9,  8,  10, 9,  9,  9,
     10, 10, 10, 10, 10, 10, 10, 10, 10, 10, 10, 10},
    {2, 0, 0, 0, 6, 1, 0, 0, 6, 6, 3, 0, 6, 7, 7, 6, 6, 8, 8, 7},
};
// Code values, paired slot by slot with kTokenLen; a length of 0 marks a TotalCoeff and
// TrailingOnes pair that has no code. The chroma DC class has 20 entries, TotalCoeff 0 to 4.
const uint8_t kTokenBits[4][68] = {
    {1,  0,  0, 0,  5,  1,  0, 0,  7,  4,  1, 0,  7,  6,  5,  3, 7, 6, 5, 3,  7,  6, 5,
     4,  15, 6, 5,  4,  11, 14, 5, 4,  8,  10, 13, 4, 15, 14, 9, 4, 11, 10, 13, 12, 15, 14,
     9,  12, 11, 10, 13, 8,  15, 1, 9, 12, 11, 14, 13, 8, 7, 10, 9, 12, 4, 6, 5, 8},
    {3,  0,  0, 0,  11, 2,  0, 0,  7,  7,  3, 0,  7,  10, 9,  5, 7, 6, 5, 4,  4,  6, 5,
     6,  7,  6, 5,  8,  15, 6, 5, 4,  11, 14, 13, 4, 15, 10, 9, 4, 11, 14, 13, 12, 8,  10,
     9,  8,  15, 14, 13, 12, 11, 10, 9, 12, 7, 11, 6, 8, 9, 8, 10, 1, 7, 6, 5, 4},
    {15, 0,  0,  0,  15, 14, 0,  0,  11, 15, 13, 0,  8,  12, 14, 12, 15, 10, 11, 11, 11, 8,  9,
     10, 9,  14, 13, 9,  8,  10, 9,  8,  15, 14, 13, 13, 11, 14, 10, 12, 15, 10, 13, 12, 11, 14,
     9,  12, 8,  10, 13, 8,  13, 7,  9,  12, 9,  12, 11, 10, 5,  8,  7,  6,  1,  4,  3,  2},
    {1, 0, 0, 0, 7, 1, 0, 0, 4, 6, 1, 0, 3, 3, 2, 5, 2, 3, 2, 0},
};

// total_zeros of 4x4 blocks by TotalCoeff 1..15, and of chroma DC by TotalCoeff 1..3.
const uint8_t kZerosLen[15][16] = {
    {1, 3, 3, 4, 4, 5, 5, 6, 6, 7, 7, 8, 8, 9, 9, 9}, {3, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 6, 6, 6, 6},
    {4, 3, 3, 3, 4, 4, 3, 3, 4, 5, 5, 6, 5, 6},       {5, 3, 4, 4, 3, 3, 3, 4, 3, 4, 5, 5, 5},
    {4, 4, 4, 3, 3, 3, 3, 3, 4, 5, 4, 5},             {6, 5, 3, 3, 3, 3, 3, 3, 4, 3, 6},
    {6, 5, 3, 3, 3, 2, 3, 4, 3, 6},                   {6, 4, 5, 3, 2, 2, 3, 3, 6},
    {6, 6, 4, 2, 2, 3, 2, 5},                         {5, 5, 3, 2, 2, 2, 4},
    {4, 4, 3, 3, 1, 3},                               {4, 4, 2, 1, 3},
    {3, 3, 1, 2},                                     {2, 2, 1},
    {1, 1},
};
// Row tc is for TotalCoeff tc + 1 and holds 16 - tc codes, one per total_zeros value, matching the
// loop bound in build.
const uint8_t kZerosBits[15][16] = {
    {1, 3, 2, 3, 2, 3, 2, 3, 2, 3, 2, 3, 2, 3, 2, 1}, {7, 6, 5, 4, 3, 5, 4, 3, 2, 3, 2, 3, 2, 1, 0},
    {5, 7, 6, 5, 4, 3, 4, 3, 2, 3, 2, 1, 1, 0},       {3, 7, 5, 4, 6, 5, 4, 3, 3, 2, 2, 1, 0},
    {5, 4, 3, 7, 6, 5, 4, 3, 2, 1, 1, 0},             {1, 1, 7, 6, 5, 4, 3, 2, 1, 1, 0},
    {1, 1, 5, 4, 3, 3, 2, 1, 1, 0},                   {1, 1, 1, 3, 3, 2, 2, 1, 0},
    {1, 0, 1, 3, 2, 1, 1, 1},                         {1, 0, 1, 3, 2, 1, 1},
    {0, 1, 1, 2, 1, 3},                               {0, 1, 1, 1, 1},
    {0, 1, 1, 1},                                     {0, 1, 1},
    {0, 1},
};
// Row tc holds 4 - tc codes, for TotalCoeff tc + 1.
const uint8_t kDcZerosLen[3][4] = {{1, 2, 3, 3}, {1, 2, 2}, {1, 1}};
const uint8_t kDcZerosBits[3][4] = {{1, 1, 1, 0}, {1, 1, 0}, {1, 0}};

// run_before by zerosLeft 1..6 and above 6.
const uint8_t kRunLen[7][16] = {{1, 1},          {1, 2, 2},          {2, 2, 2, 2},
                                {2, 2, 2, 3, 3}, {2, 2, 3, 3, 3, 3}, {2, 3, 3, 3, 3, 3, 3},
                                {3, 3, 3, 3, 3, 3, 3, 4, 5, 6, 7, 8, 9, 10, 11}};
// Row zl holds zl + 2 codes (run 0 to zerosLeft) for zerosLeft zl + 1; the last row holds 15
// codes.
const uint8_t kRunBits[7][16] = {{1, 0},          {1, 1, 0},          {3, 2, 1, 0},
                                 {3, 2, 1, 1, 0}, {3, 2, 3, 2, 1, 0}, {3, 0, 1, 3, 2, 5, 4},
                                 {7, 6, 5, 4, 3, 2, 1, 1, 1, 1, 1, 1, 1, 1, 1}};

// Filled once by build through h264_get_cavlc_tables. coeff_token alone is 4 * 65536 two-byte
// slots, so the tables live in static storage rather than on a stack.
h264_cavlc_tables g_tables;

// Fills every lookup slot whose leading bits are the code with (length << 8) | symbol.
void put(uint16_t* table, int max_bits, int len, int bits, int symbol)
{
    // A zero length means the symbol has no code, so its slots stay 0.
    if (len == 0)
        return;
    // The code fills every slot whose top len bits equal it, whatever bits follow. For example,
    // len 3, bits 5 and max_bits 9 give shift 6, so slots 320 to 383 receive (3 << 8) | symbol.
    const int shift = max_bits - len;
    for (int i = 0; i < (1 << shift); i++)
        table[(bits << shift) | i] = uint16_t((len << 8) | symbol);
}

// The full tables are filled first, because the two-level and short forms below are copied out of
// them.
void build()
{
    h264_cavlc_tables& t = g_tables;
    // Zeroing makes every slot that no code reaches read as 0.
    memset(&t, 0, sizeof t);
    for (int c = 0; c < 4; c++) {
        const int n = c == 3 ? 20 : 68;
        for (int i = 0; i < n; i++)
            put(t.coeff_token[c], 16, kTokenLen[c][i], kTokenBits[c][i], i);
    }
    for (int c = 0; c < 4; c++)
        for (int v = 0; v < 65536; v++) {
            // Slot v of the full table splits into its top byte (first) and its low byte. For
            // example, v = 0x0312 gives first 3 and low byte 0x12.
            const uint16_t e = t.coeff_token[c][v];
            const int first = v >> 8;
            // A code of at most 8 bits is fixed by the first byte, so every v sharing that byte
            // holds the same entry and one first-level slot serves them all.
            if (e != 0 && (e >> 8) <= 8) {
                t.coeff_token_first[c][first] = e;
            } else if (e != 0 && first < 8) {
                // Longer codes leave a flagged pointer in the first level and their entry in a
                // second-level row indexed by the low byte. There are second-level rows only for
                // first bytes 0 to 7.
                t.coeff_token_first[c][first] = uint16_t(0x8000 | first);
                t.coeff_token_second[c][first][v & 0xff] = e;
            }
        }
    // The index is 9 bits wide, the length of the longest total_zeros code.
    for (int tc = 0; tc < 15; tc++)
        for (int z = 0; z < 16 - tc; z++)
            put(t.total_zeros[tc], 9, kZerosLen[tc][z], kZerosBits[tc][z], z);
    // Chroma DC total_zeros codes are at most 3 bits long.
    for (int tc = 0; tc < 3; tc++)
        for (int z = 0; z < 4 - tc; z++)
            put(t.dc_total_zeros[tc], 3, kDcZerosLen[tc][z], kDcZerosBits[tc][z], z);
    // The index is 11 bits wide, the length of the longest code in the last row.
    for (int zl = 0; zl < 7; zl++)
        for (int r = 0; r < (zl == 6 ? 15 : zl + 2); r++)
            put(t.run_before[zl], 11, kRunLen[zl][r], kRunBits[zl][r], r);
    // Short slot v stands for the 9-bit windows v << 3 to (v << 3) + 7. Since these codes are at
    // most 6 bits, the first of those windows carries the entry for all eight; for example, v = 5
    // copies slot 40.
    for (int tc = 1; tc < 15; tc++)
        for (int v = 0; v < 64; v++)
            t.total_zeros_short[tc - 1][v] = t.total_zeros[tc][v << 3];
    // Short slot v copies the 11-bit window whose top 3 bits are v.
    for (int zl = 0; zl < 7; zl++)
        for (int v = 0; v < 8; v++)
            t.run_before_short[zl][v] = t.run_before[zl][v << 8];
}

} // namespace

const h264_cavlc_tables& h264_get_cavlc_tables()
{
    // A function-local static runs build exactly once, on the first call, and concurrent first
    // callers wait for it to finish. The comma expression runs build and then yields true.
    static const bool built = (build(), true);
    (void)built;
    return g_tables;
}

// Copies the codes with a non-zero length of one table, in symbol order, into lengths and codes
// and returns their count. The arrays need room for 68 entries. Index must be 0 to 3, 0 to 14, 0
// to 2 or 0 to 6 for tables 0 to 3; any table value other than 0 to 2 reads run_before.
int h264_cavlc_code_count(int table, int index, uint8_t* lengths, uint16_t* codes)
{
    int n = 0;
    // Skips the same zero-length slots that put skips, so the list matches the entries of the
    // lookup tables.
    auto add = [&](int len, int bits) {
        if (len) {
            lengths[n] = uint8_t(len);
            codes[n] = uint16_t(bits);
            n++;
        }
    };
    if (table == 0) {
        for (int i = 0; i < (index == 3 ? 20 : 68); i++)
            add(kTokenLen[index][i], kTokenBits[index][i]);
    } else if (table == 1) {
        for (int z = 0; z < 16 - index; z++)
            add(kZerosLen[index][z], kZerosBits[index][z]);
    } else if (table == 2) {
        for (int z = 0; z < 4 - index; z++)
            add(kDcZerosLen[index][z], kDcZerosBits[index][z]);
    } else {
        for (int r = 0; r < (index == 6 ? 15 : index + 2); r++)
            add(kRunLen[index][r], kRunBits[index][r]);
    }
    return n;
}
