#pragma once
// Records and callback kinds of the resilience library: the encoder's FEC
// and RTP input settings, and the report records with their text and JSON
// writers.

#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

struct rtp_packet;

// Virtual stream ids: 0..255, and the generic stream.
#define NUM_VIDS 256
#define VID_GENERIC_STREAM (-1)
// Flag byte and length of the prefix some output RTP packets carry.
#define RTP_PREFIX_FLAGS 0xE0u
#define RTP_PREFIX_FLAGS_LENGTH 5

struct FecConfigParams
{
    uint32_t max_k;
    int32_t target_r;
    uint32_t fec_budget_bps;
    uint32_t media_budget_bps;
    uint32_t probe_rate_bps;
    uint32_t delay_budget_ms;
    bool control_type_dynamic;
    bool optimised_mode;
};

struct TulnEncoderRtpInputConfig
{
    bool duplicate;
    std::vector<uint8_t> virtual_ids;  // ascending
    uint32_t ssrc_mode;                // 0 unaltered, 1 static, 2 incrementing
    bool ssrc_initial_present;
    uint32_t ssrc_initial;
};

struct TulnDecoderReport
{
    struct RtxReport
    {
        uint64_t requests_sent;
        uint64_t packets_recovered;
        int32_t to_string(char* buffer, uint64_t size) const;
        void to_json(nlohmann::json& value) const;
    };
    uint64_t packets_received;
    uint64_t packets_recovered;
    uint64_t packets_lost;
    uint64_t packets_output;
    RtxReport rtx;
    int32_t to_string(char* buffer, uint64_t size) const;
    void to_json(nlohmann::json& value) const;
};

struct TulnDecoderSrtpStreamReport
{
    uint32_t ssrc;
    uint64_t packets_authenticated;
    uint64_t authentication_failures;
    int32_t to_string(char* buffer, uint64_t size) const;
    void to_json(nlohmann::json& value) const;
};

struct TulnDecoderSrtpReport
{
    uint32_t stream_count;
    TulnDecoderSrtpStreamReport streams[4];
    int32_t to_string(char* buffer, uint64_t size) const;
    void to_json(nlohmann::json& value) const;
};

struct TulnDecoderLostPacketsReport
{
    uint64_t lost;
    int32_t to_string(char* buffer, uint64_t size) const;
    void to_json(nlohmann::json& value) const;
};

struct TulnEncoderReport
{
    uint64_t packets_in;
    uint64_t packets_out;
    uint64_t fec_packets;
    uint64_t retransmissions;
    int32_t to_string(char* buffer, uint64_t size) const;
    void to_json(nlohmann::json& value) const;
};

// Decoder callbacks; context is what was given with them.
typedef void (*tuln_decoder_rtp_callback_t)(void* context, const uint8_t* bytes, int32_t length, bool is_rtp,
                                            int32_t virtual_id);
typedef void (*tuln_decoder_report_callback_t)(void* context, const char* name, const char* text, int32_t length);
typedef void (*tuln_decoder_json_callback_t)(void* context, const std::string& event, const nlohmann::json& value);
typedef void (*tuln_keyframe_callback_fn)(void* context, const nlohmann::json& value);

// Encoder callbacks.
typedef void (*tuln_encoder_output_callback_t)(void* context, rtp_packet* packet);
typedef void (*tuln_encoder_json_callback_t)(void* context, const std::string& event, const nlohmann::json& value);
