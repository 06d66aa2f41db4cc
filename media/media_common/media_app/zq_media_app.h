#pragma once
// Stand-alone media tools: one set-up call, and a keepalive watchdog that
// ends the process when no checkpoint is reached within the timeout.

#include <cstdint>

void zq_media_app_init(int clock_mode, const char* configuration, bool enable_crash_handler);
bool zq_is_media_app();

// Records the current time and the checkpoint's name.
void zq_media_util_keepalive_poke(const char* checkpoint_name);
// From now on a checkpoint older than timeout_ms stops the process.
void zq_media_app_keepalive_enable(uint32_t timeout_ms);
void zq_media_app_keepalive_disable();

void lock_debug_show();
