#pragma once
// Lookup tables of the CAVLC residual codes: each slot, indexed by the next
// bits of the stream, holds (code length << 8) | symbol, or 0 for no code.

#include <cstdint>

struct h264_cavlc_tables
{
    uint16_t coeff_token[4][1 << 16];   // symbol 4 * TotalCoeff + TrailingOnes
    // The same in two small levels: by the first 8 bits, then for codes longer
    // than 8 bits (flag 0x8000, low bits the first byte) by the next 8 bits.
    uint16_t coeff_token_first[4][256];
    uint16_t coeff_token_second[4][8][256];
    uint16_t total_zeros[15][1 << 9];   // by TotalCoeff - 1
    uint16_t dc_total_zeros[3][1 << 3]; // chroma DC, by TotalCoeff - 1
    uint16_t run_before[7][1 << 11];    // by min(zerosLeft, 7) - 1
    // Compact forms of the same codes for the residual reader, whose slots are
    // indexed by only as many bits as the longest code (fewer cache lines):
    // total_zeros for TotalCoeff 2..15 (codes of at most 6 bits), and
    // run_before by 3 bits (all codes of zerosLeft 1..6; the 3-bit codes above 6).
    uint16_t total_zeros_short[14][1 << 6];
    uint16_t run_before_short[7][1 << 3];
};

// The run_before slot for the next 11 bits of the stream (in the low bits of
// window), as run_before[min(zeros_left, 7) - 1][window].
inline uint16_t h264_cavlc_run_before_entry(const h264_cavlc_tables& t, uint32_t window, int zeros_left)
{
    if (zeros_left < 7 || window >= 0x100)
        return t.run_before_short[(zeros_left < 7 ? zeros_left : 7) - 1][window >> 8];
    if (window == 0)
        return 0;
    // Above six zeros left, z > 2 zeros and a one code run z + 4.
    const int z = __builtin_clz(window) - 21;
    return uint16_t(((z + 1) << 8) | (z + 4));
}

// The total_zeros slot for the next 9 bits of the stream, as total_zeros[total - 1][window].
inline uint16_t h264_cavlc_total_zeros_entry(const h264_cavlc_tables& t, uint32_t window, int total)
{
    return total == 1 ? t.total_zeros[0][window] : t.total_zeros_short[total - 2][window >> 3];
}

const h264_cavlc_tables& h264_get_cavlc_tables();

// The codes of one table (0 coeff_token class, 1 total_zeros, 2 chroma DC
// total_zeros, 3 run_before; index as in the lookup tables) for checking.
int h264_cavlc_code_count(int table, int index, uint8_t* lengths, uint16_t* codes);
