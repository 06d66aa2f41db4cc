/*
 * Defines the control vocabulary of the audio_encoder object and the record that one parsed
 * message fills. mf_process_audio_encoder_message reads a text against mf_audio_encoder_vocabulary
 * and fills the union member for the message it recognises. It returns that message's number, or
 * 0, in which case no member is meaningful. Optional keys carry a _present flag beside the value;
 * keys without one fall back to a default when absent. The const char* fields point into the
 * parsed text, so that text must outlive the record.
 */
#pragma once
// The "audio_encoder" object's control vocabulary and its message record.

#include <cstdint>

#include "media/media_framework/grammar/mf_grammar.h"

struct mf_global_context;

// Numbers follow the order of the message names in the vocabulary, with configure as 1 and
// rtp_tunnel as 18. A name that matches none gives 0, including a name that differs only in case,
// such as Configure.
typedef enum
{
    MF_AUDIO_ENCODER_UNKNOWN = 0,
    MF_AUDIO_ENCODER_CONFIGURE = 1,
    MF_AUDIO_ENCODER_RFC5285_HEADER_EXTENSION = 2,
    MF_AUDIO_ENCODER_TULN_EXTENSION = 3,
    MF_AUDIO_ENCODER_RFC6464 = 4,
    MF_AUDIO_ENCODER_RTP_CONFIGURE = 5,
    MF_AUDIO_ENCODER_SEND_FRAME_CSRC = 6,
    MF_AUDIO_ENCODER_SRTP_CONFIGURE = 7,
    MF_AUDIO_ENCODER_SRTP_RESET = 8,
    MF_AUDIO_ENCODER_RECORD_RTP = 9,
    MF_AUDIO_ENCODER_TURN_DATA = 10,
    MF_AUDIO_ENCODER_DTMF_STRING = 11,
    MF_AUDIO_ENCODER_ENCODER_HINT = 12,
    MF_AUDIO_ENCODER_BEHAVIOUR = 13,
    MF_AUDIO_ENCODER_TRACE = 14,
    MF_AUDIO_ENCODER_RUD_CONFIGURE = 15,
    MF_AUDIO_ENCODER_SET_TIMESTAMP = 16,
    MF_AUDIO_ENCODER_PACKET_PACING = 17,
    MF_AUDIO_ENCODER_RTP_TUNNEL = 18
} mf_audio_encoder_message_number_t;

// Yes/no keys listed "yes", "no": 0 not given, 1 yes, 2 no, 3 other.
#define MF_AUDIO_ENCODER_YES 1u

// "profile": 0 not given, 1 SRTP_NONE .. 9 SRTP_AEAD_AES_256_GCM, 10 other.
typedef uint32_t mf_audio_encoder_srtp_configure_profile_t;

// "method": 0 not given, 1 inband, 2 rfc2833, 3 both, 4 other.
#define MF_AUDIO_ENCODER_DTMF_RFC2833 2u
// Method value that turns on both the inband tones and the RFC 2833 events when a DTMF string is
// sent.
#define MF_AUDIO_ENCODER_DTMF_BOTH 3u

// Only the union member named after the returned message number holds parsed values; the others
// share its storage.
struct mf_audio_encoder_message_t
{
    union {
        struct
        {
            // Holds the rest of the configure line, spaces included ("aac lc"), and points into
            // the text. It is null when the line names no codec.
            const char* codec;
            // Has no present flag: 255 stands for not given. An unparsable or too large value such
            // as 256 also leaves 255, along with an error.
            uint8_t payload_type;
            uint32_t bit_rate;
            // Set whenever the key is listed, even when it is bare or unparsable; the value is
            // then 0. The other _present flags shown in the tests behave this way.
            bool bit_rate_present;
            uint16_t frame_size_ms;
            bool frame_size_ms_present;
            uint16_t frames_per_rtp_packet;
            bool frames_per_rtp_packet_present;
            uint32_t vad_enabled;
            bool vad_enabled_present;
            uint8_t rfc2833_payload_type;
            bool rfc2833_payload_type_present;
            // Defaults to 8000 when not given.
            uint32_t rfc2833_rtp_clock_rate;
            bool rfc2833_rtp_clock_rate_present;
            uint32_t rud_audio_activity_byte;
            bool rud_audio_activity_byte_present;
            uint32_t max_channels;
            bool max_channels_present;
            uint32_t mean_square_pow_enabled;  // "no", "yes": 1 no, 2 yes, 3 other
            bool mean_square_pow_enabled_present;
        } configure;
        struct
        {
            uint16_t ID;
        } rfc5285_header_extension;
        struct
        {
            uint16_t ID;
            uint16_t version;
            bool version_present;
        } tuln_extension;
        struct
        {
            uint16_t ID;
        } rfc6464;
        struct
        {
            // Read as hex without a 0x prefix: 1A2b gives 0x1A2B, while 0x1A is an error that
            // leaves 0.
            uint32_t ssrc;
            bool ssrc_present;
            // Count of CSRC words expected in the block attached to the message.
            uint32_t num_csrc;
            bool num_csrc_present;
            uint32_t sequence_number;
            bool sequence_number_present;
        } rtp_configure;
        struct
        {
            uint32_t send_csrc;
        } send_frame_csrc;
        struct
        {
            uint32_t ssrc;
            bool ssrc_present;
            // Profile names outside the known list give 10.
            mf_audio_encoder_srtp_configure_profile_t profile;
            bool profile_present;
            uint32_t roc;
            bool roc_present;
            // Read in decimal. Trailing junk is reported but the leading digits are kept: 12a
            // raises an error yet leaves 12.
            uint64_t packet_index;
            bool packet_index_present;
        } srtp_configure;
        struct
        {
            // Holds the rest of the message's first line; a later path key does not replace it.
            const char* path;
        } record_rtp;
        struct
        {
            uint16_t channel_number;
        } turn_data;
        struct
        {
            uint32_t character_duration;
            bool character_duration_present;
            uint32_t character_gap;
            bool character_gap_present;
            uint32_t volume;
            bool volume_present;
            uint32_t repeats;
            bool repeats_present;
            uint32_t method;
            bool method_present;
            uint32_t peak_a;
            bool peak_a_present;
            uint32_t peak_b;
            bool peak_b_present;
            uint32_t frequency_modifier_a;
            bool frequency_modifier_a_present;
            uint32_t frequency_modifier_b;
            bool frequency_modifier_b_present;
            uint32_t channel;  // 1 left, 2 centre, 3 right, 4 aux, 5 other
            bool channel_present;
        } dtmf_string;
        struct
        {
            uint32_t packet_loss;
            bool packet_loss_present;
            uint32_t far_end_has_good_lipsync;
            bool far_end_has_good_lipsync_present;
        } encoder_hint;
        struct
        {
            // A bare key gives 1, so only an explicit yes yields 0.
            uint32_t json_reports;  // with a default: 0 yes, 1 no, 2 other
            bool json_reports_present;
        } behaviour;
        struct
        {
            uint32_t enabled;
            bool enabled_present;
            // Read in hex, with no present flag.
            uint32_t mask;
        } trace;
        struct
        {
            uint32_t audio_activity_byte_value_override;
            bool audio_activity_byte_value_override_present;
        } rud_configure;
        struct
        {
            uint32_t time;
            bool time_present;
        } set_timestamp;
        struct
        {
            uint32_t bit_rate;
            bool bit_rate_present;
            uint64_t flow_id;
            bool flow_id_present;
            // Listing the key sets this whatever value follows: clear_flow_id no still leaves it
            // true.
            bool clear_flow_id;
            bool clear_flow_id_present;
        } packet_pacing;
        struct
        {
            // Decimal, up to UINT64_MAX; a repeated key keeps the last value.
            uint64_t dest_id;
        } rtp_tunnel;
    };
};

// Table of message and key names, key kinds and defaults that the shared grammar reads.
extern const mf_vocabulary_t mf_audio_encoder_vocabulary;

// Parses one control text into the record; the message number or 0, with
// the errors sent as the object's error statuses.
uint32_t mf_process_audio_encoder_message(mf_global_context* ctx, uint64_t handle, mf_audio_encoder_message_t* m,
                                          char* text, uint32_t length);
