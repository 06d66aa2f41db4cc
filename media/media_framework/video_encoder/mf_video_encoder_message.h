/*
 * Declares the message numbers of the video encoder's control texts, the record a parsed text
 * fills, the name table the parser matches against, and the parser entry point. A caller passes a
 * text to mf_process_video_encoder_message, which fills the record and returns one of the numbers.
 * That number says which union member of the record holds the fields. Several numbers share one
 * member: the five header extension messages use extension, and the two record messages use
 * record. Most optional fields carry a _present flag, because a zero value alone cannot show
 * whether the line appeared.
 */
#pragma once
// The "video_encoder" object's control vocabulary and its message record.

#include <cstdint>

#include "media/media_framework/grammar/mf_grammar.h"

// Declared only, so the parser's signature can take the context pointer without its definition.
struct mf_global_context;

// Each value picks the union member of mf_video_encoder_message_t that the parser filled for that
// text.
typedef enum
{
    // When this comes back, no union member holds meaningful fields.
    MF_VIDEO_ENCODER_UNKNOWN = 0,
    MF_VIDEO_ENCODER_CONFIGURE = 1,
    MF_VIDEO_ENCODER_RATECONTROL = 2,
    MF_VIDEO_ENCODER_CONTROL = 3,
    MF_VIDEO_ENCODER_TUNE = 4,
    MF_VIDEO_ENCODER_RTP_LOSS_MASK = 5,
    MF_VIDEO_ENCODER_RTP_CONFIGURE = 6,
    MF_VIDEO_ENCODER_FORWARD_FRAME_CSRC = 7,
    MF_VIDEO_ENCODER_FEC_CONFIGURE = 8,
    MF_VIDEO_ENCODER_PACKET_PACING = 9,
    MF_VIDEO_ENCODER_DISPATCH_PREFIX = 10,
    // This value through CASCADE_FRAMEMARKING_EXTENSION are parsed into the one extension member,
    // so the number is the only thing that tells them apart.
    MF_VIDEO_ENCODER_RFC5285_HEADER_EXTENSION = 11,
    MF_VIDEO_ENCODER_ABSOLUTE_SENDER_TIME_HEADER_EXTENSION = 12,
    MF_VIDEO_ENCODER_TULN_EXTENSION = 13,
    MF_VIDEO_ENCODER_FRAMEMARKING_EXTENSION = 14,
    MF_VIDEO_ENCODER_CASCADE_FRAMEMARKING_EXTENSION = 15,
    MF_VIDEO_ENCODER_SRTP_CONFIGURE = 16,
    MF_VIDEO_ENCODER_SRTP_RESET = 17,
    MF_VIDEO_ENCODER_ZQ_MEDIA_CONTROL = 18,
    // Both record messages carry only a path, so they share the record member.
    MF_VIDEO_ENCODER_RECORD_RTP = 19,
    MF_VIDEO_ENCODER_RECORD_INPUT_VIDEO = 20,
    MF_VIDEO_ENCODER_TURN_DATA = 21,
    MF_VIDEO_ENCODER_SNAPSHOT = 22,
    MF_VIDEO_ENCODER_ENCODER_HINT = 23,
    MF_VIDEO_ENCODER_APPLICATION_DATA = 24,
    MF_VIDEO_ENCODER_BEHAVIOUR = 25,
    MF_VIDEO_ENCODER_TRACE = 26,
    MF_VIDEO_ENCODER_SET_THROTTLE_LEVEL = 27,
    MF_VIDEO_ENCODER_H264UC_STREAM_LAYOUT_CONTROL = 28,
    MF_VIDEO_ENCODER_H264UC_STREAM_LAYOUT_TABLE_ADD = 29,
    MF_VIDEO_ENCODER_CONFIGURE_CONSTRAINTS = 30,
    MF_VIDEO_ENCODER_RTP_TUNNEL = 31,
    MF_VIDEO_ENCODER_RTP_PACKET_OUTPUT = 32
} mf_video_encoder_message_number_t;

// Yes/no without a default: 0 not given, 1 yes, 2 no, 3 other.
#define MF_VE_YES 1u
// Yes/no with a default: 0 yes, 1 no, 2 other.
#define MF_VE_DEFAULT_YES 0u
// In this encoding an absent field reads as 0, that is yes; the tests show rtp_packet_output
// without disable_output_callback disabling framework dispatch, and with "no" leaving it on.
#define MF_VE_DEFAULT_NO 1u

// The union keeps only one message's fields at a time, so reading a member other than the one the
// returned number names gives overlapping, meaningless values.
struct mf_video_encoder_message_t
{
    union {
        struct
        {
            // The tests refuse a configure with no codec name, or with a name the table does not
            // know.
            const char* codec;
            // The tests refuse a configure without this line; as a uint8_t it cannot hold values
            // above 255.
            uint8_t payload_type;
            // When absent, the engine's per-codec default applies: the tests show 1000000 for h264
            // and 384000 for h263.
            uint32_t bit_rate;
            bool bit_rate_present;
            uint32_t use_discardable_frames;
            bool use_discardable_frames_present;
            uint32_t packetization_mode;
            bool packetization_mode_present;
            uint32_t rud_video_refresh_byte;
            bool rud_video_refresh_byte_present;
            uint32_t rud_restricted_media;
            bool rud_restricted_media_present;
            uint32_t allow_frame_skipping;
            bool allow_frame_skipping_present;
            // Set by a bare line with no value, as in the tests' "disable_hardware_acceleration".
            bool disable_hardware_acceleration;
            bool disable_hardware_acceleration_present;
            uint32_t allow_passthrough;
            bool allow_passthrough_present;
            uint32_t allow_passthrough_packetization_mode1;
            bool allow_passthrough_packetization_mode1_present;
            uint32_t allow_passthrough_sei;
            bool allow_passthrough_sei_present;
            // Has no _present flag, so an absent line and a zero value look the same.
            uint32_t force_software_codec;
            uint32_t allow_roi_coding;
            bool allow_roi_coding_present;
        } configure;
        struct
        {
            uint32_t bit_rate;
            uint32_t fixed_qp;
            uint32_t min_qp;
            uint32_t max_qp;
            uint32_t idr_quality;  // 0 normal, 1 high, 2 low, 3 other
            uint32_t buffer_mode;  // 0 normal, 1 relaxed, 2 other
            uint32_t idr_quality_offset;
            bool idr_quality_offset_present;
        } ratecontrol;
        struct
        {
            // Set by a bare "iframe" line with no value.
            bool iframe;
            bool iframe_present;
            uint32_t timestamp;
            bool timestamp_present;
            uint32_t iframe_request_id;
            bool iframe_request_id_present;
            // Written in hexadecimal in the text: the tests send "1A2b" and expect sfr=1a2b.
            uint64_t iframe_sfr;
            bool iframe_sfr_present;
            bool gdr;
            bool gdr_present;
            uint32_t periodic_gdr;
            bool periodic_gdr_present;
            uint32_t temporal_layers;
            bool temporal_layers_present;
            uint32_t write_relative_nalu_count;
            bool write_relative_nalu_count_present;
            uint32_t periodic_iframe;
            bool periodic_iframe_present;
            uint32_t optimise_keyframe_size;
            bool optimise_keyframe_size_present;
            uint8_t sharpness_hint;
            bool sharpness_hint_present;
            uint32_t block_on_source_change;
            bool block_on_source_change_present;
        } control;
        struct
        {
            // Takes the rest of the line after the message name, spaces included: "tune fast
            // please" gives "fast please".
            const char* text;
        } tune;
        struct
        {
            uint32_t ubase_seq;
            uint32_t mask;
        } rtp_loss_mask;
        struct
        {
            // Written in hexadecimal: the tests send "abc" and expect 0xABC.
            uint32_t ssrc;
            bool ssrc_present;
            // The applier refuses values below 400, and refuses the whole message with them.
            uint32_t max_packet_size;
            bool max_packet_size_present;
            // The CSRC values themselves come in the message's data block, four bytes each; the
            // tests refuse a block that is too short and refuse 9.
            uint32_t num_csrc;
            bool num_csrc_present;
            uint32_t sequence_number;
            bool sequence_number_present;
            // In the tests, incrementing with an ssrc gives set_increment_ssrc 1 abc, and without
            // one it gives 0 0.
            uint32_t ssrc_mode;  // 0 static, 1 incrementing, 2 other
            bool ssrc_mode_present;
        } rtp_configure;
        struct
        {
            uint32_t forward_csrc;
        } forward_frame_csrc;
        struct
        {
            uint32_t level;
        } fec_configure;
        struct
        {
            uint32_t bit_rate;
            bool bit_rate_present;
            uint32_t auto_tune;
            bool auto_tune_present;
            uint32_t max_bit_rate;
            bool max_bit_rate_present;
            // Written in hexadecimal in the text, like ssrc.
            uint64_t flow_id;
            bool flow_id_present;
            // Set by a bare "clear_flow_id" line.
            bool clear_flow_id;
            bool clear_flow_id_present;
            uint32_t dispatch_bit_rate;
            bool dispatch_bit_rate_present;
        } packet_pacing;
        struct
        {
            // Takes the rest of the first line: "dispatch_prefix PFX one" gives "PFX one"; when
            // absent, the tests show the prefix cleared.
            const char* prefix;
            uint32_t enabled;
        } dispatch_prefix;
        struct
        {
            // The tests accept IDs 1 to 14 for these messages and refuse 0, 15 and 99.
            uint16_t id;
            uint16_t version;
            bool version_present;
        } extension;  // "rfc5285_header_extension" to "cascade_framemarking_extension"
        struct
        {
            uint32_t ssrc;
            bool ssrc_present;
            // Written in the text as a profile name such as SRTP_AES_128_CM_SHA1_80; the key
            // material comes in the data block.
            uint32_t profile;
            bool profile_present;
            uint32_t roc;
            bool roc_present;
            uint64_t packet_index;
            bool packet_index_present;
        } srtp_configure;
        struct
        {
            const char* path;
        } record;  // "record_rtp" and "record_input_video"
        struct
        {
            // In the tests, 16384 sets a TURN channel with 4 prefix bytes, while 100 clears both.
            uint16_t channel_number;
        } turn_data;
        struct
        {
            uint32_t width;
            uint32_t height;
            uint32_t preserve_aspect_ratio;  // 1 pad, 2 crop, 3 other
            uint32_t quality;
        } snapshot;
        struct
        {
            // Each value steps the pacing auto-tune when auto_tune is on.
            uint32_t packet_loss;
            bool packet_loss_present;
            uint32_t far_end_has_good_lipsync;
            bool far_end_has_good_lipsync_present;
            uint32_t extra_inter_frame_spacing;
            bool extra_inter_frame_spacing_present;
        } encoder_hint;
        struct
        {
            uint32_t json_reports;
            bool json_reports_present;
        } behaviour;
        struct
        {
            uint32_t enabled;
            uint32_t mask;
            bool mask_present;
        } trace;
        struct
        {
            // Signed, so negative levels such as -1 are kept; the tests show a max of 300 stored
            // as 44.
            int32_t min_throttle_level;
            bool min_throttle_level_present;
            int32_t max_throttle_level;
            bool max_throttle_level_present;
        } set_throttle_level;
        struct
        {
            uint32_t mode;  // 1 manual, 2 automatic, 3 none, 4 other
            bool mode_present;
            bool table_reset;
            bool table_reset_present;
            uint32_t this_stream_prid;
            bool this_stream_prid_present;
        } layout_control;
        struct
        {
            uint32_t prid;
            uint32_t coded_width;
            uint32_t coded_height;
            uint32_t display_width;
            bool display_width_present;
            // When the display size is absent, the tests show the coded size used in its place.
            uint32_t display_height;
            bool display_height_present;
            uint32_t layer_type;
            uint32_t bitrate;
            uint32_t fpsidx;
        } layout_table_add;
        struct
        {
            uint32_t max_mbps;
            uint32_t max_fs;
            uint32_t max_fps;
            uint32_t preference;  // 1 fs, 2 fps, 3 other
        } configure_constraints;
        struct
        {
            uint64_t dest_id;
        } rtp_tunnel;
        struct
        {
            uint16_t index;
            bool index_present;
            uint32_t disable_output_callback;  // 0 yes, 1 no, 2 other
            bool disable_output_callback_present;
        } rtp_packet_output;
    };
};

// The table of message and field names that mf_process_video_encoder_message matches the text
// against.
extern const mf_vocabulary_t mf_video_encoder_vocabulary;

// Parses one control text in place; the message number, 0 for an unknown name.
int32_t mf_process_video_encoder_message(mf_global_context* ctx, uint64_t handle, mf_video_encoder_message_t* m,
                                         char* text, uint32_t length);
