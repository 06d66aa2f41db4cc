#pragma once
// The loop filter of one macroblock sample line by line, each boundary
// strength worked out from its two blocks: the reference of the row filters
// (h264_deblock_luma_row, h264_deblock_chroma_row), which take shortcuts,
// filter several lines at once and give identical pictures.

struct h264_decoder_t;

// Filters the edges of macroblock (mbx, mby) in the luma plane, storing its
// boundary strengths, or (chroma true, after the luma pass) in both chroma
// planes with the stored strengths.
void h264_deblock_mb_plain(h264_decoder_t* d, int mbx, int mby, bool chroma);
