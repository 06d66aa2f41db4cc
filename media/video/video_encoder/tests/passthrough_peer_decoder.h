#pragma once
// The decoder object of the passthrough road test, behind plain functions:
// its header and the encoder object's both name a codec record
// video_codec_info, so the two never meet in one translation unit.

#include <cstddef>
#include <cstdint>

struct video_output_t;

// An "h264" decoder object (payload type 96) whose pictures may be passed through.
void* passthrough_peer_decoder_create();
void passthrough_peer_decoder_destroy(void* decoder);
void passthrough_peer_decoder_rx(void* decoder, const uint8_t* datagram, size_t length);
void passthrough_peer_decoder_process(void* decoder);
video_output_t* passthrough_peer_decoder_output(void* decoder);
