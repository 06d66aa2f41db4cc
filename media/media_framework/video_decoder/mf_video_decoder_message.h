/*
 * Declares the video decoder's control messages: a number for each of the 30 message words, the
 * codes that word-valued keys are stored as, and the record the grammar fills. The record is an
 * anonymous union of one struct per message, and all the structs share storage. So after a parse
 * only the struct of that message holds what was read. Many optional keys pair their value with a
 * bool that is set when the key appeared. mf_process_video_decoder_message runs one text through
 * mf_video_decoder_vocabulary into such a record.
 */
#pragma once
// The "video_decoder" object's control vocabulary and its message record.

#include <cstdint>

#include "media/media_framework/grammar/mf_grammar.h"

// Used only through a pointer, so a forward declaration is enough.
struct mf_global_context;

// The numbers follow the order of the message table in the .cpp: configure is 1 as its first
// entry, and superscale is 30 as its last. 0 is the number the parse function returns when it
// recognises no message.
typedef enum
{
    MF_VIDEO_DECODER_UNKNOWN = 0,
    MF_VIDEO_DECODER_CONFIGURE = 1,
    MF_VIDEO_DECODER_SSRC_FILTER = 2,
    MF_VIDEO_DECODER_SRTP_CONFIGURE = 3,
    MF_VIDEO_DECODER_SRTP_RESET = 4,
    MF_VIDEO_DECODER_ROC_RETRY_ENABLE = 5,
    MF_VIDEO_DECODER_TUNE = 6,
    MF_VIDEO_DECODER_FEC_CONFIGURE = 7,
    MF_VIDEO_DECODER_ERROR_BEHAVIOUR = 8,
    MF_VIDEO_DECODER_REPORT_RTP_LOSS_MASK = 9,
    MF_VIDEO_DECODER_REPORT_USAGE_INFO = 10,
    MF_VIDEO_DECODER_BEHAVIOUR = 11,
    MF_VIDEO_DECODER_USAGE_HINT = 12,
    MF_VIDEO_DECODER_SNAPSHOT = 13,
    MF_VIDEO_DECODER_OUTPUT_PANE = 14,
    MF_VIDEO_DECODER_RTCP_LIPSYNC = 15,
    MF_VIDEO_DECODER_LIPSYNC_LINK = 16,
    MF_VIDEO_DECODER_TRACE = 17,
    MF_VIDEO_DECODER_DIAGNOSTICS = 18,
    MF_VIDEO_DECODER_FORCE_CODEC = 19,
    MF_VIDEO_DECODER_WEBRTC_BANDWIDTH_ESTIMATION = 20,
    MF_VIDEO_DECODER_SET_THROTTLE_LEVEL = 21,
    MF_VIDEO_DECODER_VIRTUAL_ID_EXTENSION = 22,
    MF_VIDEO_DECODER_DATA_CALLBACK = 23,
    MF_VIDEO_DECODER_CONCEALMENT_DURATION_INTERVALS = 24,
    MF_VIDEO_DECODER_PEER_CONFIG = 25,
    // Both of these fill the same slave_peer struct.
    MF_VIDEO_DECODER_ADD_SLAVE_PEER = 26,
    MF_VIDEO_DECODER_REMOVE_SLAVE_PEER = 27,
    MF_VIDEO_DECODER_SCENE_ANALYSIS = 28,
    MF_VIDEO_DECODER_RTP_RX_CONFIG = 29,
    MF_VIDEO_DECODER_SUPERSCALE = 30
} mf_video_decoder_message_number_t;

// Yes/no without a default: 0 not given, 1 yes, 2 no, 3 other.
#define MF_VD_YES 1u
// Yes/no with a default: 0 yes, 1 no, 2 other.
#define MF_VD_DEFAULT_YES 0u
#define MF_VD_DEFAULT_NO 1u

// Named codes for peer_config.mode, following the no-default numbering of its word table.
#define MF_VIDEO_DECODER_PEER_CONFIG_MODE_STANDALONE 1u
#define MF_VIDEO_DECODER_PEER_CONFIG_MODE_MASTER 2u
#define MF_VIDEO_DECODER_PEER_CONFIG_MODE_SLAVE 3u

// "profile": 0 not given, 1 SRTP_NONE .. 9 SRTP_AEAD_AES_256_GCM, 10 other.
typedef uint32_t mf_video_decoder_srtp_configure_profile_t;

// Sizes boundaries and bounds the list key. In the test, ten values leave eight stored.
#define MF_VIDEO_DECODER_MAX_BOUNDARIES 8

// Single record reused for every message. The grammar writes fields by offset, so these field
// paths must stay the ones named in the .cpp tables.
struct mf_video_decoder_message_t
{
    // Anonymous union, so fields are reached as m->configure.payload_type. Reading a struct other
    // than the parsed message's gives leftover bytes.
    union {
        struct
        {
            // The text after the message word, such as "h264" in "configure h264".
            const char* codec;
            // Falls back to 255 when not given.
            uint8_t payload_type;
            // Also 255 when absent; fec_payload_type_present tells whether it was written.
            uint8_t fec_payload_type;
            bool fec_payload_type_present;
            uint32_t bit_rate;
            // No-default yes/no: 1 yes, 2 no, 3 other word.
            uint32_t rud_video_refresh_byte;
            bool rud_video_refresh_byte_present;
            uint32_t disable_frame_skipping;
            bool disable_frame_skipping_present;
            uint32_t dpb_mode;  // 0 compliant, 1 custom, 2 other
            bool dpb_mode_present;
            uint32_t start_in_sync;
            bool start_in_sync_present;
            uint32_t allow_passthrough;
            bool allow_passthrough_present;
            uint32_t force_freeze_on_csi_change;
            bool force_freeze_on_csi_change_present;
            // Has no presence flag, so an absent key reads 1, the same as "no".
            uint32_t force_software_codec;
        } configure;
        struct
        {
            uint32_t mode;  // 1 automatic, 2 manual, 3 other
            // Read as hex.
            uint32_t ssrc;
            bool ssrc_present;
            uint32_t num_ssrc;
            bool num_ssrc_present;
        } ssrc_filter;
        struct
        {
            uint32_t ssrc;
            bool ssrc_present;
            // Code from mf_srtp_profile_words, numbered as the typedef's comment above gives.
            mf_video_decoder_srtp_configure_profile_t profile;
            bool profile_present;
            uint32_t roc;
            bool roc_present;
            uint64_t packet_index;
            bool packet_index_present;
        } srtp_configure;
        struct
        {
            // No default, unlike max_ssrcs (16) and grace_time_ms (5000).
            uint32_t max_retries;
            uint32_t max_ssrcs;
            uint32_t grace_time_ms;
        } roc_retry_enable;
        struct
        {
            // Everything after "tune" on the line, so "tune fast please" gives "fast please". In
            // the test, a bare "tune" leaves it null.
            const char* text;
        } tune;
        struct
        {
            uint32_t enabled;
        } fec_configure;
        struct
        {
            uint32_t concealment;  // 1 conceal, 2 blend, 3 freeze, 4 other
            uint32_t output_timeout_ms;
            bool output_timeout_ms_present;
            uint32_t max_packet_arrival_delta_ms;
            bool max_packet_arrival_delta_ms_present;
        } error_behaviour;
        struct
        {
            // Both are 0 when absent, 1 for yes and 2 for no.
            uint32_t enabled;
            uint32_t per_frame_report;
        } report_rtp_loss_mask;
        struct
        {
            uint32_t enabled;
        } report_usage_info;
        struct
        {
            uint32_t decode;  // 1 yes, 2 no, 3 freeze, 4 onlyifconnectedoutputs, 5 other
            uint32_t send_reports;
            bool send_reports_present;
            // json_reports and extended_fir_plea default to 1, that is no.
            uint32_t json_reports;
            bool json_reports_present;
            uint32_t extended_fir_plea;
            bool extended_fir_plea_present;
        } behaviour;
        struct
        {
            // Set by the bare key "is_content", which takes no value.
            bool is_content;
            bool is_content_present;
            uint8_t i_frame_suppression;
            bool i_frame_suppression_present;
        } usage_hint;
        struct
        {
            uint32_t width;
            bool width_present;
            uint32_t height;
            bool height_present;
            uint32_t preserve_aspect_ratio;  // 1 pad, 2 crop, 3 other
            bool preserve_aspect_ratio_present;
            // Defaults to 75. In the test, 300 reaches the engine as 44.
            uint32_t quality;
        } snapshot;
        struct
        {
            // The only 16-bit field filled by a key.
            uint16_t producer_index;
            uint32_t uid;
            bool uid_present;
            // Each of these four defaults to 1, that is no.
            uint32_t centre;
            uint32_t left;
            uint32_t right;
            uint32_t content;
        } output_pane;
        struct
        {
            // 64-bit hex; rtp_time is 32-bit hex.
            uint64_t ntp_time;
            uint32_t rtp_time;
            uint64_t uid;
        } rtcp_lipsync;
        struct
        {
            uint32_t ssrc;
            bool ssrc_present;
        } lipsync_link;
        struct
        {
            uint32_t enabled;
            bool enabled_present;
            // Hex, with no presence flag.
            uint32_t mask;
            uint32_t overlay_mvs;
            bool overlay_mvs_present;
        } trace;
        struct
        {
            uint32_t enabled;
        } diagnostics;
        struct
        {
            uint8_t payload_type;
            bool payload_type_present;
        } force_codec;
        struct
        {
            uint32_t enabled;
            uint8_t absolute_sender_time_id;
            bool absolute_sender_time_id_present;
        } webrtc_bandwidth_estimation;
        struct
        {
            // The only signed fields of the record.
            int32_t min_throttle_level;
            bool min_throttle_level_present;
            int32_t max_throttle_level;
            bool max_throttle_level_present;
        } set_throttle_level;
        struct
        {
            // Filled from the key spelled "ID".
            uint32_t id;
        } virtual_id_extension;
        struct
        {
            uint32_t force_furs;
            bool force_furs_present;
        } data_callback;
        struct
        {
            // Only the first count entries are written, and at most 8 of them.
            uint32_t boundaries[MF_VIDEO_DECODER_MAX_BOUNDARIES];
            uint32_t count;
        } concealment_duration_intervals;
        struct
        {
            uint32_t mode;  // 1 standalone, 2 master, 3 slave, 4 other
            // Both master handles are parsed as hex.
            uint64_t master_mf_handle;
            bool master_mf_handle_present;
            uint64_t master_handle;
            bool master_handle_present;
        } peer_config;
        struct
        {
            uint64_t mf_handle;
            uint64_t handle;
        } slave_peer;  // add_slave_peer and remove_slave_peer
        struct
        {
            // Has no presence flag, unlike the other scene_analysis keys.
            uint32_t enabled;
            uint32_t reframing_enabled;
            bool reframing_enabled_present;
            uint32_t inhibit_multiple_participant_reframing;
            bool inhibit_multiple_participant_reframing_present;
            uint32_t detector_type;  // 1 haar, 2 dnn, 3 other
            bool detector_type_present;
            uint32_t run_interval_ms;
            bool run_interval_ms_present;
            uint32_t detection_resolution_height;
            bool detection_resolution_height_present;
            uint32_t heatmap_detection_increment;
            bool heatmap_detection_increment_present;
            uint32_t heatmap_detection_cap;
            bool heatmap_detection_cap_present;
            uint32_t opencv_min_neighbours;
            bool opencv_min_neighbours_present;
            uint32_t animation_type;  // 1 smooth, 2 snap, 3 other
            bool animation_type_present;
        } scene_analysis;
        struct
        {
            uint32_t enable_high_misorder;
            bool enable_high_misorder_present;
            uint32_t high_latency_threshold_ms;
            bool high_latency_threshold_ms_present;
        } rtp_rx_config;
        struct
        {
            uint32_t enabled;
        } superscale;
    };
};

// Defined in the .cpp with the 30 message entries and sizeof(mf_video_decoder_message_t) as its
// record size.
extern const mf_vocabulary_t mf_video_decoder_vocabulary;

// Parses one control text in place into the record; the message number or
// 0, with the errors sent as the object's error statuses.
int32_t mf_process_video_decoder_message(mf_global_context* ctx, uint64_t handle, mf_video_decoder_message_t* m,
                                         char* text, uint32_t length);
