/*
 * Declares the encoder object's state and the C-style calls that create, configure, feed, control
 * and report on it. A configure whose codec name finds no filled function table leaves the encoder
 * with no codec. The per-period counters in the struct are read, and partly cleared, by the
 * report, latency and overload calls, so most figures cover the time since the previous reset.
 */
#pragma once
// The video encoder object: pictures arriving on its video input are queued
// (at most three), encoded through the active codec's function table into
// RTP packets made by the packet builder it was created over, and the
// finished packets can be handed to up to two RTP outputs.

#include <cstdint>

#include <nlohmann/json_fwd.hpp>

#include "common/include/zq_lock/zq_lock.h"
#include "media/media_common/include/rtp_connection.h"
#include "media/media_common/include/zq_trace_stuff.h"
#include "media/video/include/video_connection.h"
#include "media/video/include/video_encoder_codec.h"

struct media_environment;
struct media_block_allocator;
struct media_clock;
struct rtp_packet;
struct rtp_packet_builder;
struct videofile_t;

#define ENCODER_MARKER 0xbeef123au
#define ENCODER_MARKER_DEAD 0xdeaddeadu
#define VIDEO_ENCODER_QUEUE_SIZE 3
#define VIDEO_ENCODER_RTP_OUTPUTS 2
// Must equal the number of VideoEncoderSkipReason values. It sizes the skips counters and the name
// table in video_encoder_skip_reason_to_string, and the report loops over exactly this many
// reasons.
#define VIDEO_ENCODER_SKIP_REASONS 6

// Each value indexes both skips[] and the skip-reason name table, so the order here must match the
// order of the names there.
enum VideoEncoderSkipReason : uint8_t
{
    VideoEncoderSkipReasonRcBufferLow = 0,
    VideoEncoderSkipReasonRcBufferLowIdr = 1,
    VideoEncoderSkipReasonBadFrameSize = 2,
    VideoEncoderSkipReasonBadFrameDelta = 3,
    VideoEncoderSkipReasonStaticMbps = 4,
    VideoEncoderSkipReasonPelkBlockOnSourceChange = 5,
};

// The framework's description of the codec to configure.
struct video_codec_info
{
    char name[32];
    uint32_t bit_rate; // 0: none
    uint8_t use_discardable_frames;
    uint8_t allow_frame_skipping;
    uint8_t rud_restricted_media;
    uint8_t rud_video_refresh_byte;
    uint8_t packetization_mode;
    uint8_t hint_a;
    uint8_t hint_b;
    uint8_t flags; // 0x80: software codec table
    uint8_t allow_passthrough;
    uint8_t allow_passthrough_packetization_mode1;
    uint8_t allow_passthrough_sei;
    uint8_t software_codec;
    uint8_t allow_roi_coding;
    uint32_t format_mask; // bit n: pixel format n accepted
};

#define VIDEO_CODEC_INFO_SOFTWARE 0x80u

// Holds one encoder's codec handles, queue, locks and the counters behind its reports. Report
// calls read these fields in place and zero some of them as they go.
struct video_encoder_t
{
    media_environment* environment;
    media_block_allocator* allocator;
    media_clock* clock;
    // The report asks for encoded size and average encode time only when this table, its
    // size_report entry and codec are all non-null.
    const video_encoder_functions_t* codec_fns;
    video_input_t input;
    video_encoder_context_t codec;
    videosurface* queue[VIDEO_ENCODER_QUEUE_SIZE];
    int32_t queued;
    videosurface* current_surf;
    uint8_t payload_type;
    zq_lock_t input_lock;
    zq_lock_t codec_lock;
    uint64_t current_time;
    uint32_t format_mask;
    uint8_t codec_hint_a, codec_hint_b;
    uint8_t passthrough_active;
    uint32_t passthrough_failure_flags;
    uint16_t passthrough_width, passthrough_height;
    uint32_t passthrough_period, passthrough_frame_count, passthrough_join_count, passthrough_state;
    uint8_t receiver_has_known_good_lipsync;
    // The text report prints sum/count as the average quality, or 100 when count is 0, and zeroes
    // both on every call, even when reset is false.
    uint32_t quality_sum, quality_count;
    // The latency call returns these as averages and maxima and then clears all six fields.
    int32_t in_latency_max;
    uint32_t in_latency_sum, in_latency_count;
    uint32_t out_latency_max, out_latency_sum, out_latency_count;
    uint32_t marker;
    // When bit 15 of remote_feature_flags is set, the report prints its top four bits as the
    // layout version. For example, 0x30008000 gives version 3.
    uint32_t local_feature_flags, remote_feature_flags;
    video_backchannel_data_t remote_backchannel;
    rtp_packet_builder* builder;
    videofile_t* recording;
    // Overload is dropped*100/in, computed only once frames_in exceeds 5. For example, 3 dropped
    // of 20 in gives 15.
    uint32_t frames_dropped, frames_in;
    uint16_t num_consumers, consumer_max_width, consumer_max_height;
    uint32_t consumer_max_bit_rate;
    int64_t lipsync_uncompensated_delay;
    // Indexed by VideoEncoderSkipReason. The report adds these up in 16 bits, so a large total
    // wraps.
    uint16_t skips[VIDEO_ENCODER_SKIP_REASONS];
    uint16_t iframes;
    // Cumulative count that resets never clear. The JSON report adds iframes minus
    // iframes_in_total to it. For example, iframes 5 with 3 already counted adds 2.
    uint32_t idr_frames_total;
    uint16_t iframes_in_total; // of iframes, the part already in idr_frames_total
    uint32_t iframe_reason_ssrc_change, iframe_reason_startup, iframe_reason_new_size, iframe_reason_fur,
        iframe_reason_periodic;
    uint16_t recovery_sequence_starts;
    // A percentage that only the text and JSON reports recompute, so it keeps its old value
    // between reports.
    uint32_t overload;
    uint16_t high_latency_tolerant_frames;
    zq_trace_stuff trace;
    uint16_t send_time_extension_id;
    uint32_t call_number;
    char name[64];
    uint8_t source_info[24];
    rtp_output* rtp_outputs[VIDEO_ENCODER_RTP_OUTPUTS];
};

video_encoder_t* video_encoder_create(media_environment* environment, rtp_packet_builder* builder, const char* name);
void video_encoder_destroy(video_encoder_t* encoder);
video_input_t* video_encoder_get_input(video_encoder_t* encoder);
// False when the codec name has no filled table (the encoder then keeps no codec).
bool video_encoder_configure(video_encoder_t* encoder, uint8_t payload_type, const video_codec_info* codec_info);
// True when no picture is left queued.
bool video_encoder_process(video_encoder_t* encoder, uint32_t arg);

void video_encoder_configure_rtp_output(video_encoder_t* encoder, uint16_t index);
rtp_output* video_encoder_get_rtp_output(video_encoder_t* encoder, uint16_t index);
void video_encoder_dispatch_packet_via_rtp_output(video_encoder_t* encoder, const rtp_packet* packet);

void video_encoder_ratecontrol(video_encoder_t* encoder, video_encoder_ratecontrol_parameters_t* parameters);
void video_encoder_control(video_encoder_t* encoder, video_encoder_control_parameters_t* parameters);
void video_encoder_ready(video_encoder_t* encoder);
void video_encoder_zq_media_control(video_encoder_t* encoder, const uint8_t* message, uint32_t length);
void video_encoder_application_data(video_encoder_t* encoder, const uint8_t* data, uint32_t length);
void video_encoder_set_trace(video_encoder_t* encoder, const zq_trace_stuff* trace);
void video_encoder_set_forward_csrc(video_encoder_t* encoder, bool flag);
void video_encoder_set_increment_ssrc_with_source(video_encoder_t* encoder, bool flag, uint32_t base);

// A non-empty base name starts a new recording in the media debug directory.
bool video_encoder_record_input_video(video_encoder_t* encoder, const char* path);
void video_encoder_set_receiver_has_known_good_lipsync(video_encoder_t* encoder, bool flag);
// Ids above 14 are refused (false) with a log line.
bool video_encoder_set_send_time_header_extension_id(video_encoder_t* encoder, uint16_t id);

void video_encoder_add_surface(void* encoder, videosurface* picture);
void video_encoder_get_backchannel_data(void* encoder, video_backchannel_data_t* record);

void video_encoder_get_media_control_feature_flags(video_encoder_t* encoder, uint32_t* local, uint32_t* remote);
void video_encoder_get_latency(video_encoder_t* encoder, uint32_t* out_avg, uint32_t* out_max, uint32_t* in_avg,
                               int32_t* in_max);
uint32_t video_encoder_get_overload(video_encoder_t* encoder);
// Returns the number of characters written, never more than size-1. When reset is true, the period
// counters are cleared after the text is built.
uint32_t video_encoder_get_report(video_encoder_t* encoder, char* buffer, uint32_t size, bool reset);
void video_encoder_get_json_report(video_encoder_t* encoder, nlohmann::json& json, bool reset);
void video_encoder_reset_report(video_encoder_t* encoder);

// Returns the length of the space-separated list written into buffer.
uint32_t video_encoder_get_supported_codecs(char* buffer, unsigned size);
const video_encoder_functions_t* video_codec_lookup_encoder_fns(const char* name, uint8_t flags);
const char* video_encoder_skip_reason_to_string(uint8_t reason);
void video_encoder_enable_frame_skipping(bool on);
bool video_encoder_frame_skipping_enabled();
