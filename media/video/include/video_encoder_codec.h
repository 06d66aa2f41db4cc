#pragma once
// Codec-neutral records that cross a video encoder's function table: the
// creation parameters, the per-picture input, the control and rate-control
// records, the output record and the ten-entry function table itself.

#include <cstdint>

struct videosurface;
struct rtp_packet_builder;
struct media_environment;
typedef media_environment media_environment_t;

typedef void* video_encoder_context_t;

// Short or long transmit buffer of the rate control.
enum video_encoder_rc_buffer_mode_t : uint8_t
{
    VIDEO_ENCODER_RC_BUFFER_SHORT = 0,
    VIDEO_ENCODER_RC_BUFFER_LONG = 1,
};

// Why a picture was not encoded (first byte of a skip event).
enum video_encoder_skip_reason_t : uint8_t
{
    VIDEO_ENCODER_SKIP_BUFFER_LOW_P = 0,
    VIDEO_ENCODER_SKIP_BUFFER_LOW_I = 1,
    VIDEO_ENCODER_SKIP_BAD_SIZE = 2,
    VIDEO_ENCODER_SKIP_INTERVAL = 3,
    VIDEO_ENCODER_SKIP_MB_RATE = 4,
    VIDEO_ENCODER_SKIP_SOURCE_CHANGE = 5,
};

struct video_encoder_output_t
{
    const uint8_t* data; // Annex B bytes; null with a packet builder
    uint32_t length;
    videosurface* surf;  // reconstructed picture at the end of a frame
    uint32_t local_features;
    uint32_t remote_features;
    uint32_t reflected_features;
    int32_t quality;
    uint8_t passthrough_active;
    uint32_t passthrough_flags;
    uint32_t passthrough_stats[3];
    uint32_t passthrough_state;
    uint32_t idr_causes[5]; // SSRC change, no reference, resolution change, request, period
    uint8_t idr;
    uint8_t recovery_point;
    uint32_t passthrough_frames; // frames forwarded since the encoder first joined a source
    uint32_t passthrough_joins;  // joins of a source's stream at a key picture
};

typedef void (*video_encoder_output_fn)(void* user_data, video_encoder_output_t* output);
// The event bytes: reason, seven zero bytes, the 64-bit timestamp of the dropped picture.
typedef void (*video_encoder_event_fn)(void* user_data, const uint8_t* event, uint32_t length);

struct video_encoder_parameters_t
{
    video_encoder_output_fn output_callback;
    void* output_user_data;
    video_encoder_event_fn event_callback;
    void* event_user_data;
    uint8_t force_cabac;
    uint8_t allow_discardable;
    uint8_t frame_skipping;
    uint8_t fill_skipped_frames;
    uint8_t rud_restricted_slices;
    uint8_t trailing_byte;
    uint8_t mark_discardable_as_reference;
    uint8_t packetization_mode;
    rtp_packet_builder* packet_builder; // null: Annex B through the output callback
    media_environment_t* media_environment;
    uint32_t call_number;
    const char* codec_name;
    const char* name;
    uint32_t codec_flags;
    uint8_t roi_enable;
    // Passthrough of a received stream of the same codec.
    uint8_t allow_passthrough;
    uint8_t allow_passthrough_packetization_mode1; // FU-A fragments forwarded as they are
    uint8_t allow_passthrough_sei;
    uint8_t software_codec;
};

struct video_encoder_input_t
{
    videosurface* surf;
    uint32_t throttle_level; // 0: none
    uint32_t queued_frames;
};

typedef void (*video_encoder_trace_fn)(void* word0, void* word1, const char* format, ...);

struct video_encoder_trace_t
{
    void* word0;
    void* word1;
    void* reserved;
    video_encoder_trace_fn log;
};

struct h264uc_stream_layout_entry
{
    uint16_t prid; // 0xFFFF: free
    uint16_t coded_width;
    uint16_t coded_height;
    uint16_t display_width;
    uint16_t display_height;
    uint8_t fpsidx;
    uint8_t layer_type;
    uint32_t bitrate;
};

// Each setting applies only when its presence byte is non-zero.
struct video_encoder_control_parameters_t
{
    uint8_t idr_request;
    uint8_t idr_request_id_present;
    uint32_t idr_request_id;
    uint8_t prid_mask_present;
    uint64_t prid_mask;
    uint8_t idr_request_ts_present;
    uint32_t idr_request_ts;
    uint8_t intra_refresh_request;
    uint8_t intra_refresh_period_present;
    uint32_t intra_refresh_period_ms;
    uint8_t temporal_layers_present;
    uint8_t temporal_layers;
    uint8_t idr_interval_present;
    uint32_t idr_interval_ms;
    uint8_t ack_history_present;
    uint16_t ack_received;
    uint8_t trace_present;
    video_encoder_trace_t trace;
    uint8_t idr_hq_aligned_present;
    uint8_t idr_hq_aligned;
    const char* tune; // null when absent
    uint8_t stream_layout_entry_present;
    h264uc_stream_layout_entry stream_layout_entry;
    uint8_t stream_layout_reset;
    uint8_t this_stream_prid_present;
    uint16_t this_stream_prid;
    uint8_t stream_layout_table_mode_present;
    uint8_t table_mode;
    uint8_t uc_patch_layer_present;
    uint8_t uc_patch_layer;
    uint8_t sharpness_present;
    uint8_t sharpness;
    uint8_t forward_csrc_present;
    uint8_t forward_csrc;
    uint8_t increment_ssrc_present;
    uint8_t increment_ssrc;
    uint32_t ssrc_base;
    uint8_t block_on_source_change_present;
    uint8_t block_on_source_change;
};

struct video_encoder_ratecontrol_parameters_t
{
    uint32_t fixed_qp;       // 0: rate control chooses the QP
    uint32_t target_bitrate; // bit/s; 0 keeps the current one
    uint32_t min_qp;         // 0: no override
    uint32_t max_qp;         // 0: no override
    uint8_t idr_quality;     // 0 to 2: budget offset of IDR pictures
    uint8_t buffer_mode;     // video_encoder_rc_buffer_mode_t
    uint8_t idr_multiplier_override;
    uint32_t idr_multiplier_percent;
};

struct video_encoder_size_report_t
{
    uint32_t width;
    uint32_t height;
    uint32_t average_encode_time;
};

// The ten entries of an encoder's function table, in slot order.
struct video_encoder_functions_t
{
    video_encoder_context_t (*create)(video_encoder_parameters_t* parameters);
    void (*destroy)(video_encoder_context_t context);
    void (*encode)(video_encoder_context_t context, video_encoder_input_t* input);
    void (*ratecontrol)(video_encoder_context_t context, video_encoder_ratecontrol_parameters_t* parameters);
    void (*control)(video_encoder_context_t context, video_encoder_control_parameters_t* parameters);
    void (*media_control)(video_encoder_context_t context, const uint8_t* message, uint32_t length);
    void (*application_data)(video_encoder_context_t context, const uint8_t* data, uint32_t length);
    bool (*get_client_backchannel_data)(video_encoder_context_t context, uint8_t* buffer, uint32_t size);
    void (*ready)(video_encoder_context_t context);
    void (*size_report)(video_encoder_context_t context, const video_encoder_size_report_t* report);
};
