#pragma once
// Vector versions of dispatch table kernels: the quadrant SADs (the
// four-position SAD and the SAD at each quarter-sample phase; the plain ones
// are in h264_transform.cpp) and the luma prediction (plain one in
// h264_predict.cpp), giving identical results.

#include "media/video/h264/h264_dispatch.h"

h264_sad_quad h264_sad_16x16_x4_ssse3(const uint8_t* const* p, int s, const uint8_t* src, int ignored,
                                      h264_sad_quad* out);
extern const h264_sad_qpel_fn h264_sad_16x16_qpel_ssse3[16];
// Blocks up to 16x16; larger ones and a missing reference go to the plain version.
void h264_luma_prediction_ssse3(videosurface* const* refs, int ignored, int x, int y, uint32_t mv, uint8_t* dst,
                                int ds, int width, int height);
