#pragma once
// Control texts of the "rtp_muxer" object type, parsed into one record per
// text. Every optional value has a present flag; a value that does not parse
// becomes an error status and the parse goes on.

#include <cstdint>

#include "media/media_framework/engine/media_framework.h"

#define MF_RTP_MUXER_MESSAGE_UNKNOWN 0
#define MF_RTP_MUXER_MESSAGE_ADD_SUBSTREAM 1
#define MF_RTP_MUXER_MESSAGE_REMOVE_SUBSTREAM 2
#define MF_RTP_MUXER_MESSAGE_PACKET_REORDERING 3
#define MF_RTP_MUXER_MESSAGE_PACKET_PACING 4
#define MF_RTP_MUXER_MESSAGE_RECORD_OUTPUT_RTP 5
#define MF_RTP_MUXER_MESSAGE_ENCODER_HINT 6
#define MF_RTP_MUXER_MESSAGE_TRACE 7
#define MF_RTP_MUXER_MESSAGE_SRTP_CONFIGURE 8
#define MF_RTP_MUXER_MESSAGE_SRTP_RESET 9
#define MF_RTP_MUXER_MESSAGE_TURN_DATA 10

// SRTP profile words of "srtp_configure": 0 no value, 10 any other word.
enum mf_rtp_muxer_srtp_configure_profile_t : uint8_t
{
    MF_RTP_MUXER_SRTP_NO_VALUE = 0,
    MF_RTP_MUXER_SRTP_NONE = 1,
    MF_RTP_MUXER_SRTP_AES_128_CM_SHA1_80 = 2,
    MF_RTP_MUXER_SRTP_AES_128_CM_SHA1_32 = 3,
    MF_RTP_MUXER_SRTP_AES_256_CM_SHA1_80 = 4,
    MF_RTP_MUXER_SRTP_AES_256_CM_SHA1_32 = 5,
    MF_RTP_MUXER_SRTP_AES_NULL_SHA1_80 = 6,
    MF_RTP_MUXER_SRTP_AES_NULL_SHA1_32 = 7,
    MF_RTP_MUXER_SRTP_AEAD_AES_128_GCM = 8,
    MF_RTP_MUXER_SRTP_AEAD_AES_256_GCM = 9,
    MF_RTP_MUXER_SRTP_OTHER = 10,
};

// Tri-state of "yes"/"no" keys: 0 no value, 1 yes, 2 no, 3 anything else.
struct mf_rtp_muxer_message_t
{
    // add_substream, remove_substream, srtp_configure
    uint32_t ssrc;
    uint8_t ssrc_present;
    // packet_reordering
    uint8_t enabled;  // also trace
    int32_t max_delay_ms;
    uint8_t max_delay_ms_present;
    int32_t stream_timeout_ms;
    uint8_t stream_timeout_ms_present;
    // packet_pacing
    uint32_t bit_rate;
    uint8_t bit_rate_present;
    uint8_t auto_tune;
    uint32_t max_bit_rate;
    uint8_t max_bit_rate_present;
    uint64_t flow_id;
    uint8_t flow_id_present;
    uint8_t clear_flow_id;
    // record_output_rtp: the rest of the first line, a counted text into the message
    const char* path;
    uint32_t path_length;
    // encoder_hint
    uint32_t packet_loss;
    uint8_t packet_loss_present;
    uint32_t extra_inter_frame_spacing;
    uint8_t extra_inter_frame_spacing_present;
    // trace
    uint32_t mask;
    uint8_t mask_present;
    // srtp_configure
    mf_rtp_muxer_srtp_configure_profile_t profile;
    uint32_t roc;
    uint8_t roc_present;
    uint64_t packet_index;
    uint8_t packet_index_present;
    // turn_data
    uint16_t channel_number;
    uint8_t channel_number_present;
};

int mf_process_rtp_muxer_message(mf_global_context* framework, mf_object_handle_t handle,
                                 mf_rtp_muxer_message_t* message, const char* text, uint32_t length);
