/*
 * Defines the record one parsed control text fills, and the message numbers that say which member
 * of its union holds data. mf_process_audio_decoder_message parses the text against
 * mf_audio_decoder_vocabulary, fills the matching struct and returns its number, or 0 after
 * reporting errors. A caller reads only the union member named by that number. A *_present flag
 * tells a key that was given from one left at its default.
 */
#pragma once
// The "audio_decoder" object's control vocabulary and its message record.

#include <cstdint>

#include "media/media_framework/grammar/mf_grammar.h"

struct mf_global_context;

// Each value is the number the parser returns for one message word. The word must match exactly,
// so an empty text or "Configure" gives MF_AUDIO_DECODER_UNKNOWN.
typedef enum
{
    MF_AUDIO_DECODER_UNKNOWN = 0,
    MF_AUDIO_DECODER_CONFIGURE = 1,
    MF_AUDIO_DECODER_SRTP_CONFIGURE = 2,
    MF_AUDIO_DECODER_RFC6464 = 3,
    MF_AUDIO_DECODER_SRTP_RESET = 4,
    MF_AUDIO_DECODER_ROC_RETRY_ENABLE = 5,
    MF_AUDIO_DECODER_REPORT_RTP_LOSS_MASK = 6,
    MF_AUDIO_DECODER_DTMF_DETECTION = 7,
    MF_AUDIO_DECODER_AUDIO_PROCESSING = 8,
    MF_AUDIO_DECODER_RECORD_TO_WAV_BLOB_START = 9,
    MF_AUDIO_DECODER_RECORD_TO_WAV_BLOB_STOP = 10,
    MF_AUDIO_DECODER_RECORD_RTP = 11,
    MF_AUDIO_DECODER_RECORD_OUTPUT_AUDIO = 12,
    MF_AUDIO_DECODER_RTCP_LIPSYNC = 13,
    MF_AUDIO_DECODER_LIPSYNC_LINK = 14,
    MF_AUDIO_DECODER_DIAGNOSTICS = 15,
    MF_AUDIO_DECODER_QOEM_REPORT = 16,
    MF_AUDIO_DECODER_BEHAVIOUR = 17,
    MF_AUDIO_DECODER_TRACE = 18,
    MF_AUDIO_DECODER_DECODER_LINK = 19,
    MF_AUDIO_DECODER_DECODER_FILTER = 20,
    MF_AUDIO_DECODER_REPORT_ENERGY = 21,
    MF_AUDIO_DECODER_CSRC_OVERRIDE = 22,
    MF_AUDIO_DECODER_CONCEALMENT_DURATION_INTERVALS = 23,
    MF_AUDIO_DECODER_DATA_CALLBACK = 24,
    MF_AUDIO_DECODER_RTP_RX_CONFIG = 25,
    MF_AUDIO_DECODER_RTP_TIMESTAMP_CONFIG = 26
} mf_audio_decoder_message_number_t;

// Yes/no keys listed "yes", "no": 0 not given, 1 yes, 2 no, 3 other.
#define MF_YES 1u
#define MF_NO 2u

// "profile": 0 not given, 1 SRTP_NONE .. 9 SRTP_AEAD_AES_256_GCM, 10 other.
typedef uint32_t mf_audio_decoder_srtp_configure_profile_t;

// The grammar keeps at most this many boundaries: "boundaries 1 2 3 4 5 6 7 8 9" leaves count 8,
// drops the ninth and reports no error.
#define MF_AUDIO_DECODER_MAX_BOUNDARIES 8

struct mf_audio_decoder_message_t
{
    union {
        struct
        {
            // Holds the rest of the first line after "configure", spaces kept, so "configure
            // speex_wb two more" gives "speex_wb two more". It is null when nothing follows the
            // word.
            const char* codec;
            // Holds 255 when the key is absent or bare, and 0 for the key followed by one space. A
            // value above 255, such as 300, gives an error and 255.
            uint8_t payload_type;
            uint32_t bit_rate;
            // Set whenever the key appears, even when its value fails: "bit_rate -5" leaves it
            // true with bit_rate 0 and one error.
            bool bit_rate_present;
            uint16_t frame_size_ms;
            bool frame_size_ms_present;
            uint16_t frames_per_rtp_packet;
            bool frames_per_rtp_packet_present;
            uint32_t rtp_clock_rate;
            bool rtp_clock_rate_present;
            uint32_t rud_audio_activity_byte;
            bool rud_audio_activity_byte_present;
            uint32_t max_channels;
            bool max_channels_present;
            uint32_t mean_square_pow_enabled;  // "no", "yes": 1 no, 2 yes
            bool mean_square_pow_enabled_present;
            uint32_t conceal_with_silence;  // "no", "yes": 1 no, 2 yes
            bool conceal_with_silence_present;
        } configure;
        struct
        {
            // Read as bare hex digits, so "1A2b" gives 0x1A2B, while a "0x" prefix is an error.
            uint32_t ssrc;
            bool ssrc_present;
            mf_audio_decoder_srtp_configure_profile_t profile;
            bool profile_present;
            uint32_t roc;
            bool roc_present;
            // This 64-bit field keeps the digits before a bad character, so "12x4" reads 12. The
            // 32-bit roc falls back to 0 instead.
            uint64_t packet_index;
            bool packet_index_present;
        } srtp_configure;
        struct
        {
            uint16_t id;
        } rfc6464;
        struct
        {
            uint32_t max_retries;
            uint32_t grace_time_ms;
            uint32_t max_ssrcs;
        } roc_retry_enable;
        struct
        {
            // Only after a message with MF_YES here does the object send DecoderLossMask reports.
            uint32_t enabled;
        } report_rtp_loss_mask;
        struct
        {
            uint32_t detection_enabled;
            uint32_t suppression_enabled;
            uint32_t suppression_delay;
        } dtmf_detection;
        struct
        {
            uint32_t agc_enabled;
            bool agc_enabled_present;
        } audio_processing;
        struct
        {
            // When these keys are absent, sample_rate defaults to 16000 and
            // max_length_milliseconds to 5000.
            uint64_t blob_handle;
            uint32_t sample_rate;
            uint32_t max_length_milliseconds;
            uint32_t remove_start_silence;  // with a default: 0 yes, 1 no, 2 other
        } record_to_wav_blob_start;
        struct
        {
            const char* path;
            uint32_t post_decrypt;
        } record_rtp;
        struct
        {
            const char* path;
        } record_output_audio;
        struct
        {
            // ntp_time, rtp_time and uid are read as hex. An rtp_time wider than 32 bits, such as
            // 100000000, is an error and leaves 0.
            uint64_t ntp_time;
            uint32_t rtp_time;
            uint64_t uid;
            uint32_t lipsync_enabled;
        } rtcp_lipsync;
        struct
        {
            uint32_t ssrc;
            bool ssrc_present;
        } lipsync_link;
        struct
        {
            uint32_t enabled;
        } diagnostics;
        struct
        {
            uint32_t enabled;
        } qoem_report;
        struct
        {
            uint32_t json_reports;  // with a default: 0 yes, 1 no, 2 other
            bool json_reports_present;
        } behaviour;
        struct
        {
            uint32_t enabled;
            bool enabled_present;
            uint32_t mask;
            bool mask_present;
            uint32_t audioframe_trace;
            bool audioframe_trace_present;
        } trace;
        struct
        {
            uint32_t type;  // 1 sync_master, 2 sync_slave, 3 other
            uint64_t uid;
        } decoder_link;
        struct
        {
            uint32_t subchannel;  // 1 none, 2 left, 3 centre, 4 right, 5 aux, 6 other
        } decoder_filter;
        struct
        {
            // Defaults to 200, and a value that fails to parse keeps 200.
            uint32_t interval_milliseconds;
        } report_energy;
        struct
        {
            uint32_t csrc;
        } csrc_override;
        struct
        {
            uint32_t boundaries[MF_AUDIO_DECODER_MAX_BOUNDARIES];
            // Counts how many boundaries were filled. A word that fails to parse still counts, so
            // "1 x 3" gives 3 with one error.
            uint32_t count;
        } concealment_duration_intervals;
        struct
        {
            uint32_t enable_high_misorder;
            bool enable_high_misorder_present;
            uint32_t high_latency_threshold_ms;
            bool high_latency_threshold_ms_present;
            uint32_t jitter_tolerance_ms;
            bool jitter_tolerance_ms_present;
        } rtp_rx_config;
        struct
        {
            uint32_t reset_lateness_threshold_ms;
            bool reset_lateness_threshold_ms_present;
        } rtp_timestamp_config;
    };
};

extern const mf_vocabulary_t mf_audio_decoder_vocabulary;

// Parses one control text into the record; the message number or 0, with
// the errors sent as the object's error statuses.
uint32_t mf_process_audio_decoder_message(mf_global_context* ctx, uint64_t handle, mf_audio_decoder_message_t* m,
                                          char* text, uint32_t length);
