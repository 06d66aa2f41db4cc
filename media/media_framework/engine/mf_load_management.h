#pragma once
// Load management: turns the video encoders' overload reports into one
// framework throttle level (0 to 6), decided over windows of a little more
// than five seconds of media-clock time.

#include <cstdint>

#include "common/include/zq_lock/zq_lock.h"

struct media_environment;

struct mf_load_management
{
    zq_lock_t lock;
    media_environment* environment;
    uint32_t reports;
    uint32_t busy_reports;
    uint64_t window_start;
    uint32_t throttle_level;  // read without the lock by workers that do not update
    uint32_t quiet_windows;
    uint32_t busy_windows;
    uint8_t changed;
};

// Process-wide throttle mode, set by the "throttle" debug command.
extern bool mf_auto_throttle;
extern uint32_t mf_fixed_throttle;

void mf_load_management_init(mf_load_management* lm, media_environment* environment);
void mf_load_management_video_encoder_report_load(mf_load_management* lm, uint32_t overload);
uint32_t mf_load_management_get_throttle(mf_load_management* lm, bool update);
uint32_t mf_load_management_get_report(mf_load_management* lm, char* buffer, uint32_t size);
