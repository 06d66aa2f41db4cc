#pragma once
// Process-wide switches set by debug commands whose readers have not landed
// yet: the extra outgoing lip-sync skew and the RTP muxer's pacing-rate
// tuning. Written without locks; readers tolerate a change at any moment.

#include <cstdint>

extern int64_t debug_additional_ntp_skew;      // extra outgoing lip-sync skew, NTP units
extern bool packet_packing_auto_tune_enabled;  // true at start
