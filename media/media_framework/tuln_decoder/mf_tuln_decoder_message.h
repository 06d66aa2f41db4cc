/*
 * Names the tuln_decoder control messages by number and holds the parsed keys of one message. The
 * grammar fills the union member chosen by the message and returns its number. apply then reads
 * only that member, using the _present flags to skip keys that were not given.
 */
#pragma once
// The "tuln_decoder" control vocabulary.

#include <cstdint>

#include "media/media_framework/grammar/mf_grammar.h"

// Numbering starts at 1 and follows the row order of kMessages, so 0 matches no message.
enum : uint32_t
{
    MF_TULN_DECODER_RTP_TUNNEL = 1,
    MF_TULN_DECODER_SRTP_CONFIGURE,
    MF_TULN_DECODER_SRTP_RESET,
    MF_TULN_DECODER_ROC_RETRY_ENABLE,
    MF_TULN_DECODER_FEC_ENABLE,
    MF_TULN_DECODER_FEC_DISABLE,
    MF_TULN_DECODER_RTX_ENABLE,
    MF_TULN_DECODER_RTX_CONFIGURE,
    MF_TULN_DECODER_RTX_DISABLE,
    MF_TULN_DECODER_VIRTUAL_ID_EXTENSION,
    MF_TULN_DECODER_RUD_DEMUX,
    MF_TULN_DECODER_TULN_EXTENSION,
    MF_TULN_DECODER_JSON_REPORT_ENABLE,
    MF_TULN_DECODER_VIDEO_FRAMEMARKING_EXTENSION,
    MF_TULN_DECODER_AUDIO_LEVEL_EXTENSION,
    MF_TULN_DECODER_INITIATE_KEYFRAME_REQUEST,
    MF_TULN_DECODER_RTP_OUTPUT_CONFIGURE
};

// The "profile" word's message value (see mf_srtp_profile.h).
typedef uint32_t mf_tuln_decoder_srtp_configure_profile_t;

struct mf_tuln_decoder_message_t
{
    // Members overlap, so a field from another message's member holds unrelated bytes.
    union {
        struct
        {
            uint8_t virtual_id;
            bool virtual_id_present;
            uint64_t dest_id;
            bool dest_id_present;
        } rtp_tunnel;
        struct
        {
            // Holds the profile word's table value. MF_SRTP_PROFILE_OTHER marks a word outside the
            // table and makes srtp_configure refuse the whole message.
            mf_tuln_decoder_srtp_configure_profile_t profile;
            bool profile_present;
            uint32_t ssrc;
            bool ssrc_present;
            uint64_t packet_index;
            bool packet_index_present;
        } srtp_configure;
        struct
        {
            uint32_t max_retries;
            uint32_t max_ssrcs;
            uint32_t grace_time_ms;
        } roc_retry_enable;
        struct
        {
            uint8_t fec_payload_type;
        } fec_enable;
        struct
        {
            uint8_t rtx_payload_type;
            uint8_t associated_payload_type;
            bool associated_payload_type_present;
        } rtx_enable;
        struct
        {
            uint32_t feedback_interval_ms;
            bool feedback_interval_ms_present;
            uint16_t max_retry;
            bool max_retry_present;
            uint32_t expiration_ms;
            bool expiration_ms_present;
            uint32_t out_of_order_wait_ms;
            bool out_of_order_wait_ms_present;
            uint16_t max_nack_packets;
            bool max_nack_packets_present;
            // Used only as a pair with orig_ssrc.
            uint32_t rtx_ssrc;
            bool rtx_ssrc_present;
            uint32_t orig_ssrc;
            bool orig_ssrc_present;
        } rtx_configure;
        struct
        {
            // 0 disables the virtual id extension and is ignored by the other two.
            uint8_t id;
        } extension;  // virtual_id, video_framemarking and audio_level extensions
        struct
        {
            uint32_t enabled;  // 0 not given, 1 yes, 2 no, 3 other
        } rud_demux;
        struct
        {
            uint8_t id;
            // apply uses 1 instead when version_present is false.
            uint8_t version;
            bool version_present;
        } tuln_extension;
        struct
        {
            uint8_t vid;
        } initiate_keyframe_request;
        struct
        {
            // Wider than the uint16_t the library takes; apply truncates it.
            uint32_t output_index;
            uint8_t virtual_id;
            bool virtual_id_present;
        } rtp_output_configure;
    };
};

extern const mf_vocabulary_t mf_tuln_decoder_vocabulary;

uint32_t mf_process_tuln_decoder_message(mf_global_context* ctx, uint64_t handle, mf_tuln_decoder_message_t* message,
                                         char* text, uint32_t length);
