#pragma once
// Prediction kernels: motion compensation, weighted prediction and intra
// prediction, each a transcription of its clause of the standard; the vector
// versions are in h264_predict_ssse3.cpp.

#include <cstdint>

struct videosurface;

void h264_set_block_2d(uint8_t* p, int s, int width, int height, uint8_t value);

void h264_luma_prediction_slow(videosurface* const* refs, int ignored, int x, int y, uint32_t mv, uint8_t* dst,
                               int ds, int width, int height);
// Chroma motion compensation of a width x height block of both planes from
// u and v (stride s) at eighth-sample fraction (dx, dy); the vector versions
// take widths 8 and 4 and leave the others to the plain one.
void h264_mc_chroma(const uint8_t* u, const uint8_t* v, int s, uint8_t* cb, uint8_t* cr, int ds, int width, int height,
                    int dx, int dy);
void h264_mc_chroma_ssse3(const uint8_t* u, const uint8_t* v, int s, uint8_t* cb, uint8_t* cr, int ds, int width,
                          int height, int dx, int dy);
bool h264_chroma_prediction_slow(videosurface* const* refs, int ignored, int x, int y, uint32_t mv, uint8_t* cb,
                                 uint8_t* cr, int ds, int width, int height);
bool h264_chroma_prediction_sse3_w4(videosurface* const* refs, int ignored, int x, int y, uint32_t mv, uint8_t* cb,
                                    uint8_t* cr, int ds, int width, int height);
bool h264_chroma_prediction_ssse3(videosurface* const* refs, int ignored, int x, int y, uint32_t mv, uint8_t* cb,
                                  uint8_t* cr, int ds, int width, int height);
bool h264_chroma_prediction_8_rows(videosurface* const* refs, int ignored, int x, int y, uint32_t mv, uint8_t* cb,
                                   uint8_t* cr, int ds, int width);

void h264_weighted_prediction(uint8_t* p, int s, int width, int height, int log_wd, int weight, int offset);

void h264_predict_intra_16x16(uint8_t* p, int s, int mode, bool left, bool top, bool top_left);
// 4x4 intra prediction through the dispatch table's version (the tables
// one before the table is filled). _tables picks each sample from per-mode
// tables of edge averages, _ssse3 does so with byte shuffles, and _slow
// evaluates the clause's formulas sample by sample; all give identical results.
int h264_predict_intra_4x4(uint8_t* p, int s, int mode, bool left, bool top, bool top_left, bool top_right);
int h264_predict_intra_4x4_tables(uint8_t* p, int s, int mode, bool left, bool top, bool top_left, bool top_right);
int h264_predict_intra_4x4_ssse3(uint8_t* p, int s, int mode, bool left, bool top, bool top_left, bool top_right);
int h264_predict_intra_4x4_slow(uint8_t* p, int s, int mode, bool left, bool top, bool top_left, bool top_right);
int h264_predict_intra_8x8_slow(uint8_t* p, int s, int mode, bool left, bool top, bool top_left, bool top_right);
int h264_predict_intra_8x8_ssse3(uint8_t* p, int s, int mode, bool left, bool top, bool top_left, bool top_right);

void h264_predict_intra_chroma(uint8_t* p, int s, const uint8_t* top_row, int mode, bool left, bool top);
uint32_t h264_intra_chroma_sad(uint8_t* p, int s, const uint8_t* top_row, int mode, bool left, bool top,
                               bool top_left, const uint8_t* src, int src_s);

int h264_detect_edges(const uint8_t* p, int s, int height);

// A new padded reference picture scaled to width x height (the caller owns it);
// the input is not changed.
videosurface* h264_reference_picture_resize(videosurface* picture, int width, int height);
// Releases (resize false) or replaces by a resized copy a held picture of another size.
void h264_enforce_picture_size(videosurface** holder, int width, int height, bool resize, const char* name);

// Reference samples of an 8x8 intra block after the filtering of 8.3.2.2.1:
// [0] above-left, [1..16] the row above (with above-right), [17..24] the left column.
void h264_intra_8x8_filter_refs(const uint8_t* p, int s, bool left, bool top, bool top_left, bool top_right,
                                uint8_t out[25]);
