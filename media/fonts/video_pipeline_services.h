#pragma once
// Process-wide services of the video pipeline objects that the framework
// reads: the codec lists of "Register", the debug switches and the
// passthrough limits. The lists are empty until the video codec objects land;
// the switches and limits are stored as set.

#include <cstdint>

uint32_t video_decoder_get_supported_codecs(char* buffer, unsigned size);
uint32_t video_encoder_get_supported_codecs(char* buffer, unsigned size);

void video_compose_enable_hud(bool on);
void video_decode_enable_surface_trace(bool on);
void video_compose_enable_auto_cropping(bool on);
void video_decoder_enable_output_scaling(bool on);
void video_encoder_enable_frame_skipping(bool on);

struct video_pipeline_switches
{
    bool compose_hud;
    bool decode_surface_trace;
    bool compose_auto_cropping;
    bool decoder_output_scaling;
    bool encoder_frame_skipping;
};
video_pipeline_switches video_pipeline_get_switches();

int video_passthrough_get_iframe_req_limit();
int video_passthrough_get_iframe_req_limit_interval();
bool video_passthrough_set_iframe_req_limit(int limit, int interval_s);


extern uint32_t rx_passthrough_loss_ratio_threshold;
extern uint32_t rx_passthrough_loss_history_passthrough_limit;
extern uint32_t tx_passthrough_loss_history_passthrough_limit;
