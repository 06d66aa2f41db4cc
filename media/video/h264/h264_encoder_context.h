#pragma once
// The H.264 encoder context and its codec function table. The video encoder
// object reaches the encoder only through software_h264_encoder_fns (copied
// into h264_encoder_fns before any lookup) for the codec names "h264",
// "h264hp", "h264uc" and "h264_rud".

#include <cstdint>

#include "common/include/zq_lock/zq_lock.h"
#include "media/video/h264/h264_encoder_ratecontrol.h"
#include "media/video/h264/h264_feedback_encoder.h"
#include "media/video/h264/h264_passthrough_try.h"
#include "media/video/h264/h264_picture_info.h"
#include "media/video/h264/h264_encoder_tuning.h"
#include "media/video/include/video_connection.h"
#include "media/video/include/video_encoder_codec.h"

struct zq_media_control_container;
struct media_clock;
struct h264_encoder_frame;
struct h264_zq_rpb;

#define H264_ENCODER_MARKER_ALIVE 0x264e3495u
#define H264_ENCODER_MARKER_DEAD 0x4350264eu
#define H264_ENCODER_LOCAL_FEATURES 0xf000fef7u
// Advertised while a received stream is forwarded (no feedback, no own layout).
#define H264_ENCODER_PASSTHROUGH_FEATURES 0xf000f603u
#define H264_UC_STREAM_LAYOUT_ENTRIES 16
#define H264_UC_PRID_FREE 0xFFFFu
// Priority ids are 6-bit.
#define H264_UC_PRID_LIMIT 64

enum h264_internal_error_t
{
    H264_ERR_PT_FUA_IN_STAP = 0,
    H264_ERR_PT_TOO_LONG_STAP = 1,
    H264_ERR_AGGREGATION_STATE = 2,
    H264_ERR_PACKETIZATION = 3,
    H264_ERR_LAYOUT_SERIALIZATION = 4,
    H264_ERR_ENQUEUE_MEDIA_CONTROL = 5,
    H264_ERR_PACKET_SIZE = 6,
    H264_ERR_PACKETIZATION_LOOP = 7,
    H264_ERR_PBUF_NOT_FLUSHED = 8,
    H264_ERR_EMULATION_BYTES = 9,
    H264_ERR_FRAME_FIT = 10,
};

const char* h264_internal_error_text(int code);

// Multi-layer stream-layout state.
struct h264uc_encoder_stuff
{
    uint16_t this_stream_prid; // priority id of this stream's lowest temporal layer
    uint16_t table_mode;       // 0 none, 2 built from the encoder's layers, else the stored table
    h264uc_stream_layout_entry entries[H264_UC_STREAM_LAYOUT_ENTRIES];
};

// Layer hints of a picture of a temporal-layer stream: below marks the
// layers under the second-highest, with value (1 << (layers - 2 - id)) - 1;
// four_layer marks, with four layers, the pictures whose count since the
// IDR picture has (count & 5) == 4.
struct h264_encoder_layer_hints
{
    bool below;
    uint8_t value;
    bool four_layer;
};

struct h264_encoder
{
    uint32_t marker;
    video_encoder_parameters_t param;
    int16_t width, height, padded_width, padded_height;
    uint8_t hp, uc, rud, rud_restricted, trailing_byte;
    const char* name;

    // Rate control and quality.
    h264_encoder_ratecontrol_t* ratecontrol;
    float qp_floor;
    uint8_t min_qp_override, max_qp_override;
    float autoq_level;
    float activity;
    uint64_t min_frame_interval;
    // Tuning record, custom_tune, compatibility name (its own name and
    // packet builder point at the context's).
    h264_encoder_tune_state tuning;
    uint8_t sharpness, sharpness_enabled;
    uint64_t last_sharpness_time;

    // Frame decisions and timing.
    uint32_t rtp_timestamp;
    uint64_t capture_time;
    uint32_t idr_causes[5]; // SSRC change, no reference, resolution change, request, period
    uint8_t recovery_point_written;
    uint8_t idr_requested;
    uint8_t idr_request_ts_valid;
    uint32_t idr_request_ts;
    int32_t last_idr_request_id;
    uint8_t idr_hq_aligned;
    uint32_t idr_interval_ms;
    uint32_t refresh_period_ms;
    uint16_t refresh_width, refresh_column;
    uint64_t refresh_start_time;
    uint64_t last_frame_ts;
    // Time from the last coded picture to its nearest reference (90 kHz
    // ticks, 0 none): the span of the previous picture's vectors.
    uint64_t prev_ref_distance;

    // Parameter sets and layers.
    uint32_t frame_num; // of the picture being coded
    uint32_t poc;       // grows by 2 per frame, 0 at IDR
    int32_t uc_idr_count;
    uint32_t idr_pic_id; // of the next IDR picture: consecutive IDR pictures differ
    uint8_t discardable_enabled;
    uint8_t sps_id, pps_id;
    uint8_t pps_cabac, pps_chroma_qp_offset, using_8x8_transforms;
    uint8_t num_ref_frames;
    int32_t nal_count;    // NAL units output
    int32_t pacsi_counter;
    uint8_t picture_temporal_id; // temporal layer of the picture being coded
    // Layer hints of that picture for the slice loop (nothing reads them yet).
    h264_encoder_layer_hints picture_layer_hints;
    uint8_t sps_in_frame; // an SPS is in the frame's current packet
    uint64_t last_sps_time;
    uint32_t sent_layout_hash;
    uint8_t max_num_ref_frames;
    uint8_t log2_max_frame_num;
    uint16_t poc_type, log2_max_poc_lsb_minus4;
    uint8_t temporal_layers;
    uint8_t uc_patch_layer;
    h264uc_encoder_stuff uc_stuff;

    // Media control and features.
    zq_media_control_container* mc_out; // outgoing messages, created on first use
    zq_media_control_container* pane_data;
    zq_media_control_container* passthrough_pane_data;
    uint64_t hello_id;
    int32_t hello_count;
    uint32_t local_features, remote_features, reflected_features;
    uint64_t last_hello_ack_time;
    uint8_t client_backchannel[64];
    uint8_t client_backchannel_pending; // with client_backchannel, under lock
    // Only the leading part, up to and including pane_usage, is filled.
    video_backchannel_data_t far_end_usage;
    uint64_t last_pane_move_time;
    video_encoder_trace_t trace;
    uint32_t ack_history;

    // Output.
    h264_encoder_frame* frame; // the frame being coded; null between frames
    uint8_t* p_buf;            // pending NAL units of the frame, each behind a 4-byte length
    int32_t p_buf_through;
    int32_t p_buf_size;
    uint8_t* annexb_buf;
    int32_t annexb_size;
    uint16_t emulation_bytes;
    uint8_t fec_mode;
    int32_t fec_count;   // packets counted towards the next protection
    int32_t fec_largest; // largest of them, bytes
    uint8_t forward_csrc, increment_ssrc, block_on_source_change;
    uint32_t ssrc_counter;
    uint8_t source_seen, blocked; // source tracking of the contributing sources
    uint32_t source_id;           // first contributing source of the last input

    h264_zq_rpb* zq_rpb; // reference-picture feedback buffer, null until first use
    h264_feedback_encoder_state feedback;
    h264_passthrough_context passthrough; // the received stream this encoder forwards, if any
    // The passthrough state's time stamp (the input picture's, like
    // rtp_timestamp) and the source time the passthrough step read from the
    // last picture that was not discardable, kept for the output record
    // (which has no field for it).
    uint64_t passthrough_timestamp;
    uint64_t passthrough_value;
    struct h264_encoder_roi_handler* roi; // with regions of interest enabled, null until first use
    struct h264_encoder_hint_vec* hint_vec; // the motion search's vector planes, null until first use
    // Pictures of the frame loop at the padded size: the source and five
    // reconstructions, up to four of them reference pictures. Codec memory.
    uint8_t* picture_memory;
    int16_t picture_width, picture_height;
    uint8_t current_rec;    // the reconstruction written next (0..4)
    uint8_t ref_slots[4];   // reconstructions of the reference pictures, the newest first
    uint32_t ref_hashes[4]; // history hashes of those reference pictures, as the far decoder computes them
    uint8_t ref_slot_count;
    uint8_t ref_layers[4];  // temporal layer of each of those reference pictures
    uint8_t hq_slots;       // bit per reconstruction holding a high-quality picture
    uint8_t hq_cycle_count; // pictures of the high-quality cycle since its last high-quality picture
    uint16_t hq_strip_pos;  // macroblock column where the next high-quality strip starts
    uint16_t hq_strip_column, hq_strip_width; // the strip of the picture being coded (width 0: none)
    uint8_t have_reference;
    uint8_t last_was_reference;
    uint8_t prev_was_reference; // last_was_reference as it was before the last coded picture
    uint32_t frames_since_idr; // of the picture being coded, 0 for an IDR picture
    uint8_t last_reconstruction; // picture index of the last coded picture
    // What each reconstruction carries as a picture (flags, time stamp,
    // history hash, camera pan and crop), and the reference pictures coded
    // since the last discardable one.
    h264_encoder_reconstruction_info rec_info[5];
    int32_t frames_since_discardable;
    uint64_t last_input_ts;
    uint64_t last_idr_ts;
    // Motion class of the last coded frame (both set after a skipped one),
    // and whether it was a low-quality frame.
    uint8_t high_motion, very_high_motion;
    uint8_t last_was_lq;
    uint32_t ssrc; // of the last input picture
    uint16_t cross_position; // of the debug cross, in steps of 16 samples
    uint32_t idr_rtp_timestamp; // of the last IDR picture
    uint64_t last_idr_time;     // 90 kHz media clock when the last IDR picture was coded
    uint32_t internal_errors;
    uint64_t last_error_report_time;
    // Slice calls of the slice loop that output a slice, and those that
    // output none; when a slice of a fixed macroblock count was last sent
    // short (media clock, ms; logged at most once a minute).
    int32_t slices_written, empty_slice_calls;
    uint64_t last_fixed_mbs_log_ms;
    zq_lock_t lock; // guards the client back-channel buffer only
};

extern const video_encoder_functions_t software_h264_encoder_fns;
extern video_encoder_functions_t h264_encoder_fns;

video_encoder_context_t h264_encoder_create(video_encoder_parameters_t* parameters);
void h264_encoder_destroy(video_encoder_context_t context);
void h264_encoder_ratecontrol(video_encoder_context_t context, video_encoder_ratecontrol_parameters_t* parameters);
void h264_encoder_control(video_encoder_context_t context, video_encoder_control_parameters_t* parameters);
void h264_encoder_internal_error(h264_encoder* enc, int code);
// The checked context behind a handle (fatal on a null handle or a wrong marker).
h264_encoder* h264_encoder_from_handle(video_encoder_context_t context);
// The media clock of the context's environment (the default clock without one).
media_clock* h264_encoder_clock(const h264_encoder* enc);

// Stream-layout table of multi-layer streams.
void h264_encoder_uc_stuff_init(h264uc_encoder_stuff* uc);
void h264_encoder_reset_stream_layout_table(h264_encoder* enc);
void h264_encoder_add_stream_layout_entry(h264_encoder* enc, const h264uc_stream_layout_entry* entry);
void h264_encoder_set_this_stream_prid(h264_encoder* enc, uint16_t prid);
void h264_encoder_set_stream_layout_table_mode(h264_encoder* enc, uint8_t mode);
// Lowest temporal layer whose priority id is set in the mask; -1 for none.
int h264_encoder_prid_mask_to_lowest_temporal_layer(const h264_encoder* enc, uint64_t mask);

// Transmit FEC allowed (a process switch, on at start).
extern uint8_t debug_tx_fec_enabled;
// Debug switches of frame encoding (off at start): a moving white cross drawn
// on every input picture, and the passthrough state printed over the picture.
extern uint8_t magic_flying_white_cross;
extern uint8_t show_passthrough_enable;
// Debug switch of the mode decision (off at start): the macroblock rows of
// the input picture's ready band are coded like skips, their search limited
// to the candidates, without intra coding in P pictures and without the
// Intra4x4/Intra8x8 trials.
extern uint8_t skip_block_enabled;
void h264_encoder_set_skip_block_enabled(bool enabled);
struct h264_encoder_hint_rule;
struct h264_encoder_slice;
// Applies the skip-block switch to the rule of a macroblock in the given row,
// and the coding region by the slice's flags of the macroblock.
void h264_encoder_apply_skip_block(h264_encoder_hint_rule* rule, const h264_encoder_slice* slice, int row,
                                   bool intra_slice);

// Offsets added to the minimum QP of intra and predicted frames ("min_qp").
extern int32_t h264_intra_min_qp_offset;
extern int32_t h264_inter_min_qp_offset;
// Handler of the "min_qp" debug command, registered by the first creation.
bool h264_encoder_min_qp_command(unsigned long context, void (*print)(unsigned long, const char*, ...), int argc,
                                 const char** argv, void* user_data);

// Releases the encoder's source and reconstructed pictures (taken from the media heap).
void h264_encoder_free_picture_memory(h264_encoder* enc);
