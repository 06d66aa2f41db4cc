#pragma once
// Process-wide switches set by debug commands whose reading subsystems keep
// no variable of their own yet. Written without locks; readers tolerate a
// change at any moment.

#include <cstdint>

extern bool debug_tx_fec_enabled;              // true at start
extern int64_t debug_additional_ntp_skew;      // extra outgoing lip-sync skew, NTP units
extern bool global_lipsync_enable;             // true at start
extern float video_delay_skew_ms;              // 20.0 at start
extern bool encoded_video_passthrough_enable;  // true at start
extern bool show_passthrough_enable;
extern bool global_overlay_mvs;
extern bool magic_flying_white_cross;
extern bool draw_reframing_roi_enabled;
extern bool packet_packing_auto_tune_enabled;  // true at start
extern bool enable_mixer_bypass;               // true at start
