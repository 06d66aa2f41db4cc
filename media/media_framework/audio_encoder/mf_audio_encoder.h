#pragma once
// The "audio_encoder" object type: one audio encoder engine writing RTP
// through one RTP sender, bound to the framework (context, operations,
// packet output and the sending reports).

#include <cstdint>

#include "media/audio/audio_encoder/audio_encoder.h"
#include "media/media_common/rtp/rtp_tx.h"
#include "media/media_framework/engine/media_framework.h"

// The engine and sender calls that control messages make. The object uses
// mf_audio_encoder_engine_calls; tests put a recording table in its place.
struct mf_audio_encoder_calls_t
{
    void (*configure)(audio_encoder_t* encoder, uint8_t payload_type, const audio_codec_info_t* info);
    // True when some codec adapter takes the description.
    bool (*has_codec)(audio_encoder_t* encoder, const audio_codec_info_t* info);
    void (*configure_rfc2833)(audio_encoder_t* encoder, uint8_t payload_type, uint32_t rtp_clock_rate);
    void (*rud_configure)(audio_encoder_t* encoder, bool on, bool override, uint8_t value);
    void (*enable_mean_square_pow)(audio_encoder_t* encoder, bool on);
    void (*set_rfc6464_id)(audio_encoder_t* encoder, uint16_t id);
    void (*set_send_csrc)(audio_encoder_t* encoder, bool on);
    void (*dtmf_string)(audio_encoder_t* encoder, const char* digits, int length, int duration_ms, int gap_ms,
                        int pause_ms, bool inband, int rfc2833, int repeats, int peak_a, int peak_b,
                        int frequency_a, int frequency_b, audio_subchannel_t channel);
    void (*set_packet_loss_hint)(audio_encoder_t* encoder, unsigned loss);
    void (*set_timestamp)(audio_encoder_t* encoder, uint32_t timestamp);
    void (*set_payload_type)(rtp_packet_builder_t* builder, int payload_type);
    void (*set_csrc)(rtp_packet_builder_t* builder, uint32_t count, const uint32_t* list);
    void (*set_sequence_number)(rtp_packet_builder_t* builder, uint32_t sequence);
    void (*set_pacing_bandwidth)(rtp_packet_builder_t* builder, uint32_t bits_per_second);
    void (*set_flow_id)(rtp_packet_builder_t* builder, bool on, uint64_t id);
    void (*configure_rfc5285)(rtp_tx_t* sender, uint16_t id, const uint8_t* data, uint32_t length);
    void (*configure_tuln)(rtp_tx_t* sender, uint16_t id, uint16_t version);
    void (*set_ssrc)(rtp_tx_t* sender, uint32_t ssrc);
    void (*set_srtp)(rtp_tx_t* sender, uint32_t ssrc, bool any_ssrc, zq_srtp_profile_t profile, const uint8_t* key,
                     uint32_t key_length);
    bool (*set_srtp_roc)(rtp_tx_t* sender, uint32_t ssrc, uint32_t roc);
    void (*clear_srtp)(rtp_tx_t* sender);
    // False when a capture was asked for and its file could not be made.
    bool (*record_rtp)(rtp_tx_t* sender, const char* path);
    void (*set_turn_channel_number)(rtp_tx_t* sender, uint16_t channel);
};

extern const mf_audio_encoder_calls_t mf_audio_encoder_engine_calls;

struct mf_audio_encoder_context_t
{
    mf_global_context* framework;
    uint64_t handle;
    audio_encoder_t* encoder;
    mf_object_t* object;
    rtp_tx_t* rtp_tx;
    uint32_t last_rtp_timestamp;
    uint32_t packets_sent;
    uint32_t octets_sent;
    uint16_t header_extension_id;
    uint32_t total_packets_sent;
    uint32_t total_octets_sent;
    uint32_t last_ssrc;
    uint32_t last_sequence_number;
    uint64_t last_report_ms;
    uint64_t last_packet_ms;
    uint32_t num_csrc;
    uint32_t csrc[16];
    uint32_t flags;  // bit 0: an RTP packet has been sent
    uint32_t report_count;
    bool json_reports;
    uint64_t tunnel_dest_id;
    mf_global_context* trace_framework;
    uint64_t trace_handle;
    uint32_t trace_mask;
    void (*trace_function)(void* instance, mf_object_handle_t object, const char* fmt, ...);
    const mf_audio_encoder_calls_t* calls;
};

#define MF_AUDIO_ENCODER_SENT_RTP 0x1u

extern const mf_object_call_table_t mf_audio_encoder_call_table;

void mf_audio_encoder_create(mf_global_context* ctx, mf_object_t* object);
void mf_audio_encoder_destroy(mf_global_context* ctx, mf_object_t* object);
void mf_audio_encoder_process_message(mf_global_context* ctx, mf_object_t* object, char* text, uint32_t length,
                                      mf_data_block_t* block);
void mf_audio_encoder_run(mf_global_context* ctx, mf_object_t* object);
uint64_t mf_audio_encoder_periodic_tasks(mf_global_context* ctx, mf_object_t* object, uint64_t due);
audio_input_t* mf_audio_encoder_get_input(mf_global_context* ctx, mf_object_t* object, uint16_t index);

// The sender's output: counts each finished packet and hands it up.
rtp_output_errorcode_t mf_audio_encoder_output_callback(void* user, rtp_packet_t* packet);
void mf_audio_encoder_send_report(mf_global_context* ctx, mf_object_t* object);
void mf_audio_encoder_send_json_report(mf_global_context* ctx, mf_object_t* object);
