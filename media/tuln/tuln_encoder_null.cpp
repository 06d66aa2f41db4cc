// The null resilience encoder: no instance is ever made, every operation
// accepts its arguments and does nothing, and no callback is ever called.
#include "media/tuln/tuln_encoder.h"

#include <nlohmann/json.hpp>

// No instance is made, so every later call receives nullptr and tuln_encoder_destroy has nothing
// to free.
tuln_encoder* tuln_encoder_create(media_environment*, const char*)
{
    return nullptr;
}

void tuln_encoder_destroy(tuln_encoder*) {}

// The callback and context are not kept, so no packet ever reaches an output.
void tuln_encoder_set_output_callback(tuln_encoder*, void*, tuln_encoder_output_callback_t) {}

void tuln_encoder_set_json_report_callback(tuln_encoder*, void*, tuln_encoder_json_callback_t) {}

// The packet is neither stored nor passed on.
void tuln_encoder_packet_rx(tuln_encoder*, rtp_packet*) {}

void tuln_encoder_process(tuln_encoder*) {}

rtp_input* tuln_encoder_get_rtp_input(tuln_encoder*, int32_t)
{
    return nullptr;
}

// config is neither read nor written through.
void tuln_encoder_configure_rtp_input(tuln_encoder*, uint32_t, TulnEncoderRtpInputConfig&) {}

void tuln_encoder_configure_pt(tuln_encoder*, uint8_t, uint8_t) {}

void tuln_encoder_set_srtp(tuln_encoder*, zq_srtp_profile_t, const uint8_t*, uint32_t, const uint32_t*) {}

void tuln_encoder_set_srtp_packet_index(tuln_encoder*, uint32_t, uint64_t) {}

void tuln_encoder_clear_srtp(tuln_encoder*) {}

void tuln_encoder_fec_enable(tuln_encoder*, uint8_t, const uint32_t*) {}

void tuln_encoder_fec_disable(tuln_encoder*) {}

void tuln_encoder_fec_multissrc(tuln_encoder*, bool) {}

void tuln_encoder_fec_configure(tuln_encoder*, const FecConfigParams&) {}

void tuln_encoder_rtx_enable(tuln_encoder*, uint8_t, uint32_t) {}

void tuln_encoder_rtx_disable(tuln_encoder*) {}

void tuln_encoder_generic_nack(tuln_encoder*, uint32_t, uint16_t, uint16_t) {}

void tuln_encoder_timestamp_enable(tuln_encoder*, uint8_t, uint8_t) {}

void tuln_encoder_timestamp_disable(tuln_encoder*) {}

void tuln_encoder_config_vid_extension(tuln_encoder*, uint8_t) {}

void tuln_encoder_config_framemarking_extension(tuln_encoder*, uint8_t) {}

void tuln_encoder_config_audio_level_extension(tuln_encoder*, uint8_t) {}

void tuln_encoder_set_packet_pacing(tuln_encoder*, uint32_t) {}

void tuln_encoder_set_dispatch_bit_rate(tuln_encoder*, uint32_t) {}

void tuln_encoder_set_turn_channel_number(tuln_encoder*, uint16_t) {}

void tuln_encoder_json_report_enable(tuln_encoder*) {}

void tuln_encoder_reset_incremental_counts(tuln_encoder*, uint64_t) {}

// now_ms is ignored; the braces value-initialise every counter to 0.
TulnEncoderReport tuln_encoder_get_report(const tuln_encoder*, uint64_t)
{
    return {};
}

bool tuln_encoder_fec_stats_ready(tuln_encoder*)
{
    return false;
}

// Returns 0 with the buffer untouched, whatever size is given.
int32_t tuln_encoder_fec_stats_report(tuln_encoder*, char*, uint32_t)
{
    return 0;
}

// value stays as passed.
void tuln_encoder_fec_stats_report(tuln_encoder*, nlohmann::json&) {}

// Returns true while value and now_ms go unused.
bool tuln_encoder_get_stream_json_report(tuln_encoder*, nlohmann::json&, uint64_t)
{
    return true;
}

bool tuln_encoder_is_video_session(tuln_encoder*)
{
    return false;
}
