#pragma once
// Media-control messages of the decoder (SEI handler) and its announced
// feature flags.

#include <cstdint>

#include "media/media_common/bitstream/bitstream.h"

// SEI handler: length bytes of messages follow in r; context is the decoder.
void h264_decoder_media_control(void* context, bs_rd_t* r, int length);
// Local feature flags for a peer mode (2: slave announces fewer) and feature mask.
uint32_t h264_decoder_local_flags(uint32_t peer_mode, bool mask_set, uint32_t mask);

struct h264_decoder_t;
struct videosurface;
// The feedback buffer's part of a picture end, and its check of the expected picture.
void h264_decoder_feedback_end_of_frame(h264_decoder_t* d, videosurface* picture);
bool h264_decoder_feedback_reports_error(h264_decoder_t* d, videosurface* picture);
