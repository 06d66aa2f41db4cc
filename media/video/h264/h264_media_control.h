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

// Layout messages: a header flag saying the layout describes a picture of its
// size hint, so a picture of another size gets a resized copy.
#define H264_LAYOUT_FLAG_SIZED 0x20
// A layout message's payload replaces the far end's layout; a payload that
// does not read as a layout is dropped and the previous layout stays.
void h264_decoder_receive_layout(h264_decoder_t* d, const uint8_t* payload, int length);
// Gives an output picture without a layout a reference to the far end's.
void h264_decoder_attach_layout(h264_decoder_t* d, videosurface* picture);
