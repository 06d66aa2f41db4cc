// Rules the slice loop lays on a macroblock's decision besides its motion
// hint: the skip-block debug switch (rows of the input picture's ready band
// coded like skips) and the source picture's coding region.
#include "media/video/h264/h264_encoder_context.h"
#include "media/video/h264/h264_encoder_inter.h"
#include "media/video/h264/h264_encoder_slice.h"

uint8_t skip_block_enabled = 0;

void h264_encoder_set_skip_block_enabled(bool enabled) { skip_block_enabled = enabled ? 1 : 0; }

void h264_encoder_apply_skip_block(h264_encoder_hint_rule* rule, const h264_encoder_slice* slice, int row,
                                   bool intra_slice)
{
    if (skip_block_enabled && row >= slice->skip_block_first && row < slice->skip_block_end) {
        rule->force_skip = true;
        rule->trials = false;
        rule->search = H264_HINT_CANDIDATES_ONLY;
        rule->intra16_allowed = intra_slice;
    }
    // Outside the coding region: the hint's vector alone (vector 0 without
    // hints), no intra coding in P pictures, no Intra4x4/Intra8x8 trial.
    if (slice->mb_flags & H264_MB_OUTSIDE_REGION) {
        rule->search = H264_HINT_VECTOR_ONLY;
        rule->trials = false;
        rule->intra16_allowed = rule->intra16_allowed && intra_slice;
    }
    if (slice->mb_flags & H264_MB_FORCE_SKIP)
        rule->force_skip = true;
}
