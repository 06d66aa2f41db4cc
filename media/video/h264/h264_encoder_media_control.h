#pragma once
// Media-control exchange of the encoder with the far-end decoder: incoming
// hello, client back-channel, usage and pane-usage messages; outgoing hello
// acknowledgements, application data and pane data, queued in mc_out for the
// media-control SEI written before the next slice.

#include <cstdint>

#include "media/video/include/video_encoder_codec.h"

struct h264_encoder;
struct videosurface;

// Largest client back-channel message, header included.
#define H264_ENCODER_CLIENT_BACKCHANNEL_SIZE 64
#define H264_ENCODER_MC_OUT_CAPACITY 2048
// Ticks of the 90 kHz clock between unforced hello acknowledgements.
#define H264_ENCODER_HELLO_ACK_INTERVAL 9000
#define H264_ENCODER_PANE_MOVE_INTERVAL_US 2000000

void h264_encoder_zq_media_control(video_encoder_context_t context, const uint8_t* bytes, uint32_t length);
void h264_encoder_application_data(video_encoder_context_t context, const uint8_t* bytes, uint32_t length);
bool h264_encoder_get_client_backchannel_data(video_encoder_context_t context, uint8_t* buffer, uint32_t size);

void h264_encoder_send_hello_ack(h264_encoder* enc, bool force);
// Appends complete messages to mc_out (created on first use); false when
// they do not fit. The description is for diagnostics only.
bool h264_encoder_enqueue_media_control(h264_encoder* enc, const uint8_t* message, int length,
                                        const char* description);
void h264_encoder_enqueue_media_control_from_surface_pane_data(h264_encoder* enc, videosurface* surf);
void h264_encoder_enqueue_media_control_from_passthrough_surface_pane_data(h264_encoder* enc, videosurface* surf);
void h264_encoder_move_pane_data(h264_encoder* enc);
