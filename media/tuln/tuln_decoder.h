/*
 * Declares the decoder as an opaque handle made by tuln_decoder_create and released by
 * tuln_decoder_destroy, with free functions that take the handle first. Setters configure SRTP,
 * FEC, RTX, header extensions and output indices. Packets are handed in with
 * tuln_decoder_packet_rx, and tuln_decoder_process takes only the handle. Statistics come back in
 * four forms: text in a caller buffer, a TulnDecoderReport value, an SRTP record and JSON values,
 * all typed in tuln_records.h.
 */
#pragma once
// Resilience decoder operations: protected RTP in, recovered RTP and RTCP
// out through callbacks or RTP output connections. Every operation accepts
// a null instance.

#include <cstdint>

#include "media/media_common/encryption/srtp_context.h"
#include "media/tuln/tuln_records.h"

// These types are only declared: callers hold pointers to them and cannot see inside.
struct media_environment;
struct rtp_output;
struct tuln_decoder;

// The null library returns nullptr for every environment and name; since every operation accepts a
// null instance, that pointer can be passed on like any other.
tuln_decoder* tuln_decoder_create(media_environment* environment, const char* name);
void tuln_decoder_destroy(tuln_decoder* decoder);
void tuln_decoder_configure(tuln_decoder* decoder);
// The three callbacks share one context. The null library keeps none of them, so none is ever
// invoked.
void tuln_decoder_set_callbacks(tuln_decoder* decoder, void* context, tuln_decoder_rtp_callback_t rtp,
                                tuln_decoder_report_callback_t report, tuln_decoder_json_callback_t json);
void tuln_decoder_set_object_id(tuln_decoder* decoder, uint64_t object_id);
// The caller keeps its reference to the packet.
void tuln_decoder_packet_rx(tuln_decoder* decoder, rtp_packet* packet);
void tuln_decoder_process(tuln_decoder* decoder);
// The null library returns nullptr for every index, so callers must check the result before using
// it.
rtp_output* tuln_decoder_get_rtp_output(tuln_decoder* decoder, uint16_t index);
// virtual_id 256: none.
void tuln_decoder_configure_output_with_index(tuln_decoder* decoder, uint16_t index, int16_t virtual_id);
void tuln_decoder_set_srtp(tuln_decoder* decoder, zq_srtp_profile_t profile, const uint8_t* key, uint32_t key_length,
                           const uint32_t* ssrc);
void tuln_decoder_set_srtp_packet_index(tuln_decoder* decoder, uint32_t ssrc, uint64_t packet_index);
void tuln_decoder_clear_srtp(tuln_decoder* decoder);
void tuln_decoder_roc_retry_enable(tuln_decoder* decoder, uint32_t max_retries, uint32_t max_ssrcs,
                                   uint32_t grace_time_ms);
void tuln_decoder_fec_enable(tuln_decoder* decoder, uint8_t payload_type);
void tuln_decoder_fec_disable(tuln_decoder* decoder);
// associated_payload_type 255: not given.
void tuln_decoder_rtx_enable(tuln_decoder* decoder, uint8_t rtx_payload_type, uint8_t associated_payload_type);
void tuln_decoder_rtx_disable(tuln_decoder* decoder);
void tuln_decoder_rtx_set_min_feedback_interval(tuln_decoder* decoder, uint32_t ms);
void tuln_decoder_rtx_set_max_retry(tuln_decoder* decoder, uint16_t count);
void tuln_decoder_rtx_set_expiration(tuln_decoder* decoder, uint32_t ms);
void tuln_decoder_rtx_set_out_of_order_wait(tuln_decoder* decoder, uint32_t ms);
void tuln_decoder_rtx_set_max_nack_packets(tuln_decoder* decoder, uint16_t count);
void tuln_decoder_rtx_set_ssrc_association(tuln_decoder* decoder, uint32_t rtx_ssrc, uint32_t media_ssrc);
void tuln_decoder_virtual_id_enable(tuln_decoder* decoder, uint8_t extension_id);
void tuln_decoder_virtual_id_disable(tuln_decoder* decoder);
void tuln_decoder_timestamp_enable(tuln_decoder* decoder, uint8_t extension_id, uint8_t version);
void tuln_decoder_timestamp_disable(tuln_decoder* decoder);
void tuln_decoder_video_framemarking_enable(tuln_decoder* decoder, uint8_t extension_id);
void tuln_decoder_audio_level_enable(tuln_decoder* decoder, uint8_t extension_id);
void tuln_decoder_rud_demux_enable(tuln_decoder* decoder, bool enabled);
void tuln_decoder_initiate_keyframe_request(tuln_decoder* decoder, void* context, uint8_t virtual_id,
                                            tuln_keyframe_callback_fn callback);
void tuln_decoder_json_report_enable(tuln_decoder* decoder);
void tuln_decoder_produce_rsfec_feedback(tuln_decoder* decoder);
void tuln_decoder_finalise_incremental_report(tuln_decoder* decoder, uint64_t now_ms);
// The null library returns 0 and leaves the buffer as it was, whatever size is given.
int32_t tuln_decoder_get_report(tuln_decoder* decoder, char* buffer, uint32_t size);
// This one-argument overload returns the record by value, all zeroes in the null library.
TulnDecoderReport tuln_decoder_get_report(const tuln_decoder* decoder);
// report must be zeroed by the caller; true when SRTP statistics were written.
bool tuln_decoder_get_srtp_report(const tuln_decoder* decoder, TulnDecoderSrtpReport* report);
void tuln_decoder_get_session_json_report(tuln_decoder* decoder, nlohmann::json& value);
// Unlike the session report, this returns a flag; the null library returns true yet writes
// nothing, so value keeps what the caller put in.
bool tuln_decoder_get_stream_json_report(tuln_decoder* decoder, nlohmann::json& value);
bool tuln_decoder_is_video_session(tuln_decoder* decoder);
// Takes a const handle; the null library returns 0.
int32_t tuln_decoder_get_fifo_length(const tuln_decoder* decoder);
