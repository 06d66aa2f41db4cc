// The skip-block debug switch of the mode decision: rows of the input
// picture's ready band coded like skips.
#include "media/video/h264/h264_encoder_context.h"
#include "media/video/h264/h264_encoder_inter.h"
#include "media/video/h264/h264_encoder_slice.h"

uint8_t skip_block_enabled = 0;

void h264_encoder_set_skip_block_enabled(bool enabled) { skip_block_enabled = enabled ? 1 : 0; }

void h264_encoder_apply_skip_block(h264_encoder_hint_rule* rule, const h264_encoder_slice* slice, int row,
                                   bool intra_slice)
{
    if (!skip_block_enabled || row < slice->skip_block_first || row >= slice->skip_block_end)
        return;
    rule->force_skip = true;
    rule->trials = false;
    rule->search = H264_HINT_CANDIDATES_ONLY;
    rule->intra16_allowed = intra_slice;
}
