#pragma once
// Microlog: a ring of the last 16 lines one media object logged, with their
// media-clock times in milliseconds, for debug dumps; optionally echoed to the
// console and the media trace.

#include <cstdint>

#include "common/include/zq_lock/zq_lock.h"

struct media_environment;
struct media_clock;

#define ZQ_MEDIA_MICROLOG_LINES 16
#define ZQ_MEDIA_MICROLOG_LINE_SIZE 192

struct zq_media_microlog
{
    const char* name;
    media_environment* environment;
    media_clock* clock;
    zq_lock_t lock;
    uint32_t count;
    bool print_to_console;
    uint32_t times[ZQ_MEDIA_MICROLOG_LINES];  // media-clock milliseconds, 32 bits
    char lines[ZQ_MEDIA_MICROLOG_LINES][ZQ_MEDIA_MICROLOG_LINE_SIZE];
};

typedef struct zq_media_microlog zq_media_microlog_t;

// Console echo happens only when this and the microlog's own flag are set.
extern volatile uint8_t zq_microlog_global_print_enable;

zq_media_microlog_t* zq_media_microlog_create(const char* name, media_environment* environment);
void zq_media_microlog_destroy(zq_media_microlog_t* microlog);
void zq_media_microlog_print_to_console(zq_media_microlog_t* microlog, bool on);
void zq_media_microlog(zq_media_microlog_t* microlog, const char* format, ...);
void zq_clear_media_microlog(zq_media_microlog_t* microlog);
uint32_t zq_get_zq_media_microlog(char* text, uint32_t size, zq_media_microlog_t* microlog);
