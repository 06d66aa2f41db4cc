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
};

const h264_cavlc_tables& h264_get_cavlc_tables();

// The codes of one table (0 coeff_token class, 1 total_zeros, 2 chroma DC
// total_zeros, 3 run_before; index as in the lookup tables) for checking.
int h264_cavlc_code_count(int table, int index, uint8_t* lengths, uint16_t* codes);
