#pragma once
// Vector versions of the dispatch table's quadrant SAD kernels (the
// four-position SAD and the SAD at each quarter-sample phase); the plain
// ones are in h264_transform.cpp and give identical results.

#include "media/video/h264/h264_dispatch.h"

h264_sad_quad h264_sad_16x16_x4_ssse3(const uint8_t* const* p, int s, const uint8_t* src, int ignored,
                                      h264_sad_quad* out);
extern const h264_sad_qpel_fn h264_sad_16x16_qpel_ssse3[16];
