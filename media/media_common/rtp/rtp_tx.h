#pragma once
// RTP sender of one media object: owns the packet builder whose output it
// is, and for every closed packet writes the optional capture, protects it
// with SRTP, groups it for forward error correction (emitting FEC packets
// behind their 5-byte marker), adds the optional TURN ChannelData header
// and hands it to its owner's output.
#include <cstdint>

#include "media/media_common/encryption/srtp_context.h"
#include "media/media_common/rtp/rtp_file.h"
#include "media/media_common/rtp/rtp_packet_builder.h"

#define NUM_ZQ_EXTRA_FEC_BYTES 5
#define RTP_TX_FEC_HISTORY 16

struct rtp_tx
{
    media_environment* environment;
    media_block_allocator* allocator;
    rtp_context_t* context;
    rtp_packet_builder_t* builder;
    uint16_t turn_channel;
    uint16_t encryption_failures;
    srtp_context_t* srtp;
    uint32_t ssrc;
    bool fec_active;
    bool is_audio;
    bool is_video;
    uint16_t fec_group_size;
    uint16_t fec_counter;
    uint16_t history_count;
    rtp_packet_t* history[RTP_TX_FEC_HISTORY];
    void* output_user;
    rtp_output_callback_t output;
    rtp_file_writer_t* capture;
    const char* name;
    uint8_t fec_marker[NUM_ZQ_EXTRA_FEC_BYTES];
    uint16_t tuln_extension_id;
};
typedef rtp_tx rtp_tx_t;

rtp_tx_t* rtp_tx_create(media_environment* environment, const char* name);
void rtp_tx_destroy(rtp_tx_t* tx);
void rtp_tx_set_output_callback(rtp_tx_t* tx, void* user, rtp_output_callback_t callback);
rtp_packet_builder_t* rtp_tx_get_packet_builder(rtp_tx_t* tx);
rtp_context_t* rtp_tx_get_context(rtp_tx_t* tx);
void rtp_tx_set_ssrc(rtp_tx_t* tx, uint32_t ssrc);
void rtp_tx_set_inter_frame_spacing(rtp_tx_t* tx, int ms);
void rtp_tx_configure_rfc5285_header_extension(rtp_tx_t* tx, uint16_t ID, const uint8_t* data, uint32_t data_length);
void rtp_tx_configure_tuln_extension(rtp_tx_t* tx, uint16_t ID, uint16_t version);
void rtp_tx_set_srtp(rtp_tx_t* tx, uint32_t ssrc, bool any_ssrc, zq_srtp_profile_t profile, const uint8_t* key,
                     uint32_t key_length);
bool rtp_tx_set_srtp_roc(rtp_tx_t* tx, uint32_t ssrc, uint32_t value);
bool rtp_tx_get_srtp_roc(rtp_tx_t* tx, uint32_t ssrc, uint32_t* out);
void rtp_tx_clear_srtp(rtp_tx_t* tx);
void rtp_tx_set_turn_channel_number(rtp_tx_t* tx, uint16_t channel);
void rtp_tx_record_rtp(rtp_tx_t* tx, const char* path);
void rtp_tx_fec_enable(rtp_tx_t* tx, int group_size);
void rtp_tx_set_is_video(rtp_tx_t* tx, bool on);
void rtp_tx_set_is_audio(rtp_tx_t* tx, bool on);
uint32_t rtp_tx_get_pacing_delay(rtp_tx_t* tx);
uint32_t rtp_tx_get_stats(rtp_tx_t* tx, char* buffer, uint32_t size, bool reset);
rtp_packet_t* rtp_tx_encrypt(rtp_tx_t* tx, rtp_packet_t* packet);
rtp_output_errorcode_t rtp_tx_process(void* tx, rtp_packet_t* packet);

// Process-wide additional lip-sync skew (the "ls_skew" debug command).
void rtp_tx_set_additional_lipsync_skew_ms(double ms);
int64_t rtp_tx_get_additional_lipsync_skew();
