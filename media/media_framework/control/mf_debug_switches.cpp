#include "media/media_framework/control/mf_debug_switches.h"

bool debug_tx_fec_enabled = true;
int64_t debug_additional_ntp_skew = 0;
bool global_lipsync_enable = true;
float video_delay_skew_ms = 20.0f;
bool encoded_video_passthrough_enable = true;
bool show_passthrough_enable = false;
bool global_overlay_mvs = false;
bool magic_flying_white_cross = false;
bool draw_reframing_roi_enabled = false;
bool packet_packing_auto_tune_enabled = true;
bool enable_mixer_bypass = true;
