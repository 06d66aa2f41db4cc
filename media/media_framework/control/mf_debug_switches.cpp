/*
 * Defines both debug switches with their starting values: no extra skew, tuning on.
 */
#include "media/media_framework/control/mf_debug_switches.h"

int64_t debug_additional_ntp_skew = 0;
bool packet_packing_auto_tune_enabled = true;
