#pragma once
// The Intra8x8 mode trial of the encoder with the block's reference
// samples filtered once: each mode's SAD against the source comes from the
// filtered edge in registers, nothing stored. Built with SSSE3; use only
// where the dispatch table chose h264_predict_intra_8x8_ssse3.

#include <cstdint>

struct alignas(16) h264_i8_trial_edge
{
    uint8_t lanes[48];
};

// The filtered reference samples of the 8x8 block at p (stride s) with the
// given neighbours, as h264_intra_8x8_filter_refs filters them.
void h264_encoder_i8_trial_edge_ssse3(const uint8_t* p, int s, bool left, bool top, bool top_left, bool top_right,
                                      h264_i8_trial_edge* edge);
// SAD between src and the prediction of mode (0-8) from the edge; equals
// predicting with h264_predict_intra_8x8_slow and taking the SAD.
uint32_t h264_encoder_i8_trial_sad_ssse3(const h264_i8_trial_edge* edge, int mode, bool left, bool top,
                                         const uint8_t* src, int ss);
