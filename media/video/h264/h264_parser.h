#pragma once
// Parse-only H.264 reader: follows a received stream the way the decoder
// does (RTP payloads, parameter sets, slices) but reconstructs nothing. Each
// frame that ends clean leaves per-macroblock motion hints (kind, QP, vector,
// intra mode) for the RTP-format picture that carried it.

#include <cstdint>

struct media_environment;
struct rtp_packet;
struct videosurface;
struct h264_parser_t;

// Handed to the output callback: one ended frame (frame 1) or an error found
// outside a frame (frame 0). Valid during the call only.
struct h264_parser_output_t
{
    uint8_t frame;
    uint8_t spare[3];
    uint32_t error;  // video_decoder_error_t, 0 for none
};

typedef void (*h264_parser_output_fn)(void* context, h264_parser_output_t* output);

// Never null; a failed allocation is fatal.
h264_parser_t* h264_parser_create(media_environment* environment, h264_parser_output_fn output, void* context);
void h264_parser_destroy(h264_parser_t* parser);

// One RTP packet of the stream.
void h264_parse(h264_parser_t* parser, rtp_packet* packet);
// Every packet of an RTP-format picture, in order. Afterwards the picture
// carries the hints of the last frame that ended clean during the call, if
// any; *keyframe_needed is set (never cleared) when a slice named a
// parameter set the parser does not hold.
void h264_parse(h264_parser_t* parser, videosurface* picture, bool* keyframe_needed);
// An Annex B byte stream (start codes); no timestamps and no reset test.
void h264_parse_annexb(h264_parser_t* parser, const uint8_t* bytes, int length);
