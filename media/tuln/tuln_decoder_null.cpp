// The null resilience decoder: no instance is ever made, every operation
// accepts its arguments and does nothing, and no callback is ever called.
#include "media/tuln/tuln_decoder.h"

#include <nlohmann/json.hpp>

// No instance is ever allocated, so tuln_decoder_destroy has nothing to release.
tuln_decoder* tuln_decoder_create(media_environment*, const char*)
{
    return nullptr;
}

void tuln_decoder_destroy(tuln_decoder*) {}

void tuln_decoder_configure(tuln_decoder*) {}

// The callbacks and their context are dropped at once, which is why no packet, report or JSON
// callback can ever fire.
void tuln_decoder_set_callbacks(tuln_decoder*, void*, tuln_decoder_rtp_callback_t, tuln_decoder_report_callback_t,
                                tuln_decoder_json_callback_t)
{
}

void tuln_decoder_set_object_id(tuln_decoder*, uint64_t) {}

// The packet is neither stored nor released.
void tuln_decoder_packet_rx(tuln_decoder*, rtp_packet*) {}

void tuln_decoder_process(tuln_decoder*) {}

// nullptr for any index, matching the absent instance.
rtp_output* tuln_decoder_get_rtp_output(tuln_decoder*, uint16_t)
{
    return nullptr;
}

void tuln_decoder_configure_output_with_index(tuln_decoder*, uint16_t, int16_t) {}

void tuln_decoder_set_srtp(tuln_decoder*, zq_srtp_profile_t, const uint8_t*, uint32_t, const uint32_t*) {}

void tuln_decoder_set_srtp_packet_index(tuln_decoder*, uint32_t, uint64_t) {}

void tuln_decoder_clear_srtp(tuln_decoder*) {}

void tuln_decoder_roc_retry_enable(tuln_decoder*, uint32_t, uint32_t, uint32_t) {}

void tuln_decoder_fec_enable(tuln_decoder*, uint8_t) {}

void tuln_decoder_fec_disable(tuln_decoder*) {}

void tuln_decoder_rtx_enable(tuln_decoder*, uint8_t, uint8_t) {}

void tuln_decoder_rtx_disable(tuln_decoder*) {}

void tuln_decoder_rtx_set_min_feedback_interval(tuln_decoder*, uint32_t) {}

void tuln_decoder_rtx_set_max_retry(tuln_decoder*, uint16_t) {}

void tuln_decoder_rtx_set_expiration(tuln_decoder*, uint32_t) {}

void tuln_decoder_rtx_set_out_of_order_wait(tuln_decoder*, uint32_t) {}

void tuln_decoder_rtx_set_max_nack_packets(tuln_decoder*, uint16_t) {}

void tuln_decoder_rtx_set_ssrc_association(tuln_decoder*, uint32_t, uint32_t) {}

void tuln_decoder_virtual_id_enable(tuln_decoder*, uint8_t) {}

void tuln_decoder_virtual_id_disable(tuln_decoder*) {}

void tuln_decoder_timestamp_enable(tuln_decoder*, uint8_t, uint8_t) {}

void tuln_decoder_timestamp_disable(tuln_decoder*) {}

void tuln_decoder_video_framemarking_enable(tuln_decoder*, uint8_t) {}

void tuln_decoder_audio_level_enable(tuln_decoder*, uint8_t) {}

void tuln_decoder_rud_demux_enable(tuln_decoder*, bool) {}

void tuln_decoder_initiate_keyframe_request(tuln_decoder*, void*, uint8_t, tuln_keyframe_callback_fn) {}

void tuln_decoder_json_report_enable(tuln_decoder*) {}

void tuln_decoder_produce_rsfec_feedback(tuln_decoder*) {}

void tuln_decoder_finalise_incremental_report(tuln_decoder*, uint64_t) {}

// Returns 0 with the buffer untouched, even when size is 0 or buffer is null.
int32_t tuln_decoder_get_report(tuln_decoder*, char*, uint32_t)
{
    return 0;
}

// The empty braces value-initialise the record, so every counter, the nested RTX ones included, is
// 0.
TulnDecoderReport tuln_decoder_get_report(const tuln_decoder*)
{
    return {};
}

// Returns false and writes nothing, so the record keeps the zeroes the caller put there.
bool tuln_decoder_get_srtp_report(const tuln_decoder*, TulnDecoderSrtpReport*)
{
    return false;
}

// value is left as passed, so a default json stays null.
void tuln_decoder_get_session_json_report(tuln_decoder*, nlohmann::json&) {}

// Reports success while writing nothing, so value keeps its prior contents.
bool tuln_decoder_get_stream_json_report(tuln_decoder*, nlohmann::json&)
{
    return true;
}

bool tuln_decoder_is_video_session(tuln_decoder*)
{
    return false;
}

// 0 for every handle, including the null one that create returns.
int32_t tuln_decoder_get_fifo_length(const tuln_decoder*)
{
    return 0;
}
