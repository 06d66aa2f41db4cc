/*
 * Declares the encoder as an opaque handle made by tuln_encoder_create and released by
 * tuln_encoder_destroy, with free functions that take the handle first. Callers set the output and
 * JSON callbacks and configure RTP inputs, payload types, SRTP, FEC, RTX, header extensions,
 * pacing and the TURN channel. Packets are handed in with tuln_encoder_packet_rx. Statistics come
 * back as a TulnEncoderReport for a given now_ms, as FEC statistics in text or JSON, and as a
 * stream JSON report.
 */
#pragma once
// Resilience encoder operations: RTP in, protected packets out through the
// output callback. Every operation accepts a null instance.

#include <cstdint>

#include "media/media_common/encryption/srtp_context.h"
#include "media/tuln/tuln_records.h"

struct media_environment;
struct rtp_input;
struct tuln_encoder;

tuln_encoder* tuln_encoder_create(media_environment* environment, const char* name);
void tuln_encoder_destroy(tuln_encoder* encoder);
void tuln_encoder_set_output_callback(tuln_encoder* encoder, void* context, tuln_encoder_output_callback_t callback);
void tuln_encoder_set_json_report_callback(tuln_encoder* encoder, void* context, tuln_encoder_json_callback_t callback);
// The caller keeps its reference to the packet.
void tuln_encoder_packet_rx(tuln_encoder* encoder, rtp_packet* packet);
void tuln_encoder_process(tuln_encoder* encoder);
// The index here is signed while tuln_encoder_configure_rtp_input takes an unsigned one; the null
// library returns nullptr for any index.
rtp_input* tuln_encoder_get_rtp_input(tuln_encoder* encoder, int32_t index);
// config is a non-const reference, so a temporary cannot be passed; callers need a named object.
void tuln_encoder_configure_rtp_input(tuln_encoder* encoder, uint32_t index, TulnEncoderRtpInputConfig& config);
void tuln_encoder_configure_pt(tuln_encoder* encoder, uint8_t pt_in, uint8_t pt_out);
void tuln_encoder_set_srtp(tuln_encoder* encoder, zq_srtp_profile_t profile, const uint8_t* key, uint32_t key_length,
                           const uint32_t* ssrc);
void tuln_encoder_set_srtp_packet_index(tuln_encoder* encoder, uint32_t ssrc, uint64_t packet_index);
void tuln_encoder_clear_srtp(tuln_encoder* encoder);
void tuln_encoder_fec_enable(tuln_encoder* encoder, uint8_t payload_type, const uint32_t* fec_ssrc);
void tuln_encoder_fec_disable(tuln_encoder* encoder);
void tuln_encoder_fec_multissrc(tuln_encoder* encoder, bool enabled);
void tuln_encoder_fec_configure(tuln_encoder* encoder, const FecConfigParams& params);
// Payload type 255 with SSRC 0: the "naked" mode.
void tuln_encoder_rtx_enable(tuln_encoder* encoder, uint8_t rtx_payload_type, uint32_t rtx_ssrc);
void tuln_encoder_rtx_disable(tuln_encoder* encoder);
// pid and blp follow the RTCP generic NACK feedback item: the first lost sequence number and a
// bitmask of the 16 after it.
void tuln_encoder_generic_nack(tuln_encoder* encoder, uint32_t ssrc, uint16_t pid, uint16_t blp);
void tuln_encoder_timestamp_enable(tuln_encoder* encoder, uint8_t extension_id, uint8_t version);
void tuln_encoder_timestamp_disable(tuln_encoder* encoder);
void tuln_encoder_config_vid_extension(tuln_encoder* encoder, uint8_t extension_id);
void tuln_encoder_config_framemarking_extension(tuln_encoder* encoder, uint8_t extension_id);
void tuln_encoder_config_audio_level_extension(tuln_encoder* encoder, uint8_t extension_id);
void tuln_encoder_set_packet_pacing(tuln_encoder* encoder, uint32_t bit_rate);
void tuln_encoder_set_dispatch_bit_rate(tuln_encoder* encoder, uint32_t bit_rate);
void tuln_encoder_set_turn_channel_number(tuln_encoder* encoder, uint16_t channel_number);
void tuln_encoder_json_report_enable(tuln_encoder* encoder);
void tuln_encoder_reset_incremental_counts(tuln_encoder* encoder, uint64_t now_ms);
// Takes a const handle and the caller's time in ms; the null library ignores both and returns an
// all-zero record.
TulnEncoderReport tuln_encoder_get_report(const tuln_encoder* encoder, uint64_t now_ms);
bool tuln_encoder_fec_stats_ready(tuln_encoder* encoder);
// The null library returns 0 and writes nothing.
int32_t tuln_encoder_fec_stats_report(tuln_encoder* encoder, char* buffer, uint32_t size);
void tuln_encoder_fec_stats_report(tuln_encoder* encoder, nlohmann::json& value);
// The null library returns true without writing value.
bool tuln_encoder_get_stream_json_report(tuln_encoder* encoder, nlohmann::json& value, uint64_t now_ms);
bool tuln_encoder_is_video_session(tuln_encoder* encoder);
