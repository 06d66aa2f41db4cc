#pragma once
// The H.264 decoder as the video decoder object sees it: four functions in a
// table, the creation parameters, the input and control records and the
// output record handed to the output callback for every picture.

#include <cstdint>

#include "media/media_common/include/zq_trace_stuff.h"
#include "media/video/video_decoder/video_decoder_error.h"

struct videosurface;
struct media_environment;
struct rtp_packet;
struct video_decoder_output_t;

typedef void (*video_decoder_output_fn)(void* context, video_decoder_output_t* output);

// Process-wide debug switch (off at start): every output picture shows its
// motion hints, as the per-decoder overlay switch does.
extern bool global_overlay_mvs;

struct video_decoder_parameters_t
{
    video_decoder_output_fn output_callback;
    video_decoder_output_fn async_output_callback;
    void* callback_context;
    uint8_t marker_byte;
    uint8_t drop_trailing_byte;
    void (*media_control_send)(void* context, const uint8_t* message, int length, uint32_t ssrc, bool acknowledged);
    void* media_control_send_context;
    void (*media_control_sink)(void* context, int type, const uint8_t* message, int length, int length2);
    void* media_control_sink_context;
    media_environment* environment;
    const char* codec_name;
    const char* decoder_name;
    int32_t reference_mode;
    uint8_t passthrough_allowed;
    uint8_t follow_contributing_source;
    uint8_t spare;
};

struct video_decoder_input_t
{
    const uint8_t* data;
    int32_t length;
    rtp_packet* packet;
};

struct video_decoder_control
{
    uint8_t set_concealment;
    int32_t concealment;
    uint8_t set_discard;
    uint8_t discard;
    const char* parameters;
    uint8_t set_overlay;
    uint8_t overlay;
    // The trace hook (the first record; the second is kept for the owner),
    // also handed to the layer state and the passthrough source.
    uint8_t set_trace;
    zq_trace_stuff trace[2];
    uint8_t set_throttle;
    int16_t throttle;
    uint8_t set_feature_mask;
    uint32_t feature_mask;
    uint8_t set_arrival_limit;
    int32_t arrival_limit_ms;
    uint8_t set_peer_mode;
    int32_t peer_mode;
    uint8_t reset_sharpness;
    uint8_t reset_stream;
};

struct video_decoder_output_t
{
    uint32_t no_picture;
    videosurface* picture;
    video_decoder_error_t error;
    uint8_t resynchronised;
    uint8_t intra;
    uint8_t clean_idr;
    uint8_t damaged_idr;
    uint32_t feature_flags[4];
    uint8_t passthrough_usage[8];
    uint8_t multi_layer;
    uint32_t layer_priority_id;
    uint32_t coded_bits;
    uint32_t rtp_timestamp;
    uint8_t bitstream_info_present;
    uint32_t bitstream_info_product;
    uint32_t profile_and_level;
    uint8_t sequence_changed;
    // Figures the video decoder object counts; zero from a codec that does
    // not measure them.
    uint16_t fec_packets;
    uint8_t checksum_present;
    uint8_t checksum_failed;
    uint32_t checksum_pixels_d256;
};

struct h264_decoder_t;

struct video_decoder_fns
{
    void* (*create)(video_decoder_parameters_t* parameters);
    void (*destroy)(void* context);
    void (*decode)(void* context, video_decoder_input_t* input);
    void (*control)(void* context, video_decoder_control* control);
};

extern const video_decoder_fns software_h264_decoder_fns;
extern video_decoder_fns h264_decoder_fns;

void* h264_decoder_create(video_decoder_parameters_t* parameters);
void h264_decoder_destroy(void* context);
void h264_decode(void* context, video_decoder_input_t* input);
void h264_decoder_control(void* context, video_decoder_control* control);

#define H264_DECODER_MARKER_ALIVE 0xc0ffeeu
#define H264_DECODER_MARKER_DEAD 0xdeaddeadu
// Largest NAL unit the decoder takes; larger ones are dropped with error 30.
#define H264_MAX_NAL_BYTES (1 << 20)
