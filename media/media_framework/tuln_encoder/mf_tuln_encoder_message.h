/*
 * Lays out the tuln_encoder control messages in parsed form. An enum numbers each message, and a
 * few defines give the numeric value of the yes/no and mode words. mf_tuln_encoder_message_t holds
 * one union member per message, and optional words are paired with a _present flag so that an
 * absent word can be told from one given as zero. mf_process_tuln_encoder_message fills a message
 * from text of the given length using mf_tuln_encoder_vocabulary and returns a uint32_t, and the
 * union member for the parsed message is the one to read.
 */
#pragma once
// The "tuln_encoder" control vocabulary.

#include <cstdint>

#include "media/media_framework/grammar/mf_grammar.h"

// Numbering begins at 1, so no message has the value 0; every later value is implicit, so
// inserting or reordering a line renumbers all messages below it.
enum : uint32_t
{
    MF_TULN_ENCODER_PACKET_PACING = 1,
    MF_TULN_ENCODER_RTP_DESTROY,
    MF_TULN_ENCODER_SRTP_CONFIGURE,
    MF_TULN_ENCODER_SRTP_RESET,
    MF_TULN_ENCODER_FEC_ENABLE,
    MF_TULN_ENCODER_FEC_TOGGLE_MULTISSRC,
    MF_TULN_ENCODER_FEC_CONFIGURE,
    MF_TULN_ENCODER_FEC_DISABLE,
    MF_TULN_ENCODER_GENERIC_NACK,
    MF_TULN_ENCODER_RTX_ENABLE,
    MF_TULN_ENCODER_RTX_DISABLE,
    MF_TULN_ENCODER_JSON_REPORT_ENABLE,
    MF_TULN_ENCODER_TULN_EXTENSION,
    MF_TULN_ENCODER_VIRTUAL_ID_EXTENSION,
    MF_TULN_ENCODER_VIDEO_FRAMEMARKING_EXTENSION,
    MF_TULN_ENCODER_AUDIO_LEVEL_EXTENSION,
    MF_TULN_ENCODER_PAYLOAD_TYPE_CONFIGURE,
    MF_TULN_ENCODER_RTP_PACKET_INPUT,
    MF_TULN_ENCODER_TURN_DATA
};

// Yes/no words: 0 not given, 1 yes, 2 no, 3 other. "control_type": 1 static, 2 dynamic, 3 other.
#define MF_TULN_YES 1u
// In the double test "control_type dynamic" reaches the library as a dynamic flag of 1, while
// "static" and an unknown word such as "adaptive" both reach it as 0.
#define MF_TULN_CONTROL_TYPE_DYNAMIC 2u
// Words numbered from 0.
#define MF_TULN_RTX_MODE_RFC4588 0u
#define MF_TULN_RTX_MODE_NAKED 1u
#define MF_TULN_DUPLICATE_YES 0u
// In the double test "ssrc_mode static" and "incrementing" arrive as modes 1 and 2, and an unknown
// word arrives as 0 together with an error text.
#define MF_TULN_SSRC_MODE_STATIC 1u
#define MF_TULN_SSRC_MODE_INCREMENTING 2u
#define MF_TULN_SSRC_MODE_OTHER 3u

// The "profile" word's message value (see mf_srtp_profile.h).
typedef uint32_t mf_tuln_encoder_srtp_configure_profile_t;

struct mf_tuln_encoder_message_t
{
    // The members share storage, so the fields of any member other than the one for the parsed
    // message hold no meaning.
    union {
        struct
        {
            // In the double test, with "auto_tune yes" a bit_rate below the current pacing rate
            // makes no library call.
            uint32_t auto_tune;
            bool auto_tune_present;
            uint32_t bit_rate;
            bool bit_rate_present;
            uint32_t max_bit_rate;
            bool max_bit_rate_present;
            uint64_t flow_id;
            bool flow_id_present;
            bool clear_flow_id;
            bool clear_flow_id_present;
            uint32_t dispatch_bit_rate;
            bool dispatch_bit_rate_present;
        } packet_pacing;
        struct
        {
            uint8_t virtual_id;
            bool virtual_id_present;
        } rtp_destroy;
        struct
        {
            uint32_t ssrc;
            bool ssrc_present;
            // The profile has no present flag; in the double test an unknown profile name leaves
            // the keys unchanged and produces an error text.
            mf_tuln_encoder_srtp_configure_profile_t profile;
            uint64_t packet_index;
            bool packet_index_present;
        } srtp_configure;
        struct
        {
            uint8_t fec_payload_type;
            uint32_t fec_ssrc;
            bool fec_ssrc_present;
        } fec_enable;
        struct
        {
            uint32_t enable;
        } fec_toggle_multissrc;
        struct
        {
            uint8_t max_k;
            int32_t target_r;
            uint32_t fec_budget_bps;
            uint32_t media_budget_bps;
            uint32_t probe_rate_bps;
            bool probe_rate_bps_present;
            // In the double test an absent delay_budget_ms reaches the library as 70.
            uint32_t delay_budget_ms;
            bool delay_budget_ms_present;
            uint32_t control_type;
            uint32_t optimised_mode;
            bool optimised_mode_present;
        } fec_configure;
        struct
        {
            uint32_t ssrc;
            uint16_t pid;
            uint16_t blp;
        } generic_nack;
        struct
        {
            uint32_t mode;
            uint8_t rtx_payload_type;
            bool rtx_payload_type_present;
            uint8_t associated_payload_type;
            bool associated_payload_type_present;
            uint32_t rtx_ssrc;
            bool rtx_ssrc_present;
        } rtx_enable;
        struct
        {
            // In the double test id_new replaces id as the value passed on, and an id_new of 0
            // turns the timestamp extension off.
            uint8_t id;
            bool id_present;
            uint8_t id_new;
            bool id_new_present;
            uint8_t version;
            bool version_present;
        } extension;  // the four header-extension messages
        struct
        {
            uint8_t pt_in;
            uint8_t pt_out;
        } payload_type_configure;
        struct
        {
            uint32_t input_index;
            // Only one virtual_id is held; in the double test a repeated virtual_id word keeps
            // only the last value.
            uint8_t virtual_id;
            bool virtual_id_present;
            uint32_t duplicate;
            bool duplicate_present;
            uint32_t ssrc_mode;
            bool ssrc_mode_present;
            uint32_t ssrc_initial;
            bool ssrc_initial_present;
        } rtp_packet_input;
        struct
        {
            uint16_t channel_number;
        } turn_data;
    };
};

extern const mf_vocabulary_t mf_tuln_encoder_vocabulary;

uint32_t mf_process_tuln_encoder_message(mf_global_context* ctx, uint64_t handle, mf_tuln_encoder_message_t* message,
                                         char* text, uint32_t length);
