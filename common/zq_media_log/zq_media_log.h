// The media log: ten small in-memory histories (32 lines each) for post-mortem dumps,
// with every enabled line also printed while printing is on.
#pragma once

#include <stdint.h>
#include <stdio.h>

#define ZQ_MEDIA_NUM_LOGS 10
#define ZQ_MEDIA_LOG_MARKER 0x12562345u

// log: 0 GENERAL, 1 PIPE, 2 H264, 3 MF, 4 VIDEO, 5 GPU, 6 AUDIO, 7 RTP, 8 CAMERA, 9 RDP.
// level: 0 DEBUG, 1 INFO, 2 WARNING, 3 NOTICE, 4 ERROR (clamped to 0..4).
// The format is the printf engine's (sizes in bits, %L64u).
void zq_media_logf(int log, int level, const char* format, ...);
// Turns on levels 0..level of one log (-1: every log); never turns a level off.
void zq_media_log_enable(int log, int level);
// Printing on or off; a null stream prints to standard output through the printf engine.
void zq_media_log_set_printf(bool on, FILE* stream);
// Freezes the log for good and prints its history through print (flag always true).
void zq_media_log_dump(void (*print)(void* context, bool flag, const char* format, ...), void* context);
const char* zq_media_log_level_to_string(int level, bool letter);
const char* zq_media_log_log_to_string(int log);
