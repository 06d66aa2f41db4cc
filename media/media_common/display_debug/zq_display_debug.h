#pragma once
// Rendering statistics of up to eight local displays: stage timings, texture
// use and error bits turned into frame rates, average stage times and a
// rendering throttle, with a readable report in the "display" debug slot.

#include <cstdint>

#define MAX_DISPLAYS 8

enum zq_display_event_t
{
    ZQ_DISPLAY_EVENT_NONE = 0,
    ZQ_DISPLAY_EVENT_MAIN_SOURCE = 1,
    ZQ_DISPLAY_EVENT_MAIN_UPLOAD = 2,
    ZQ_DISPLAY_EVENT_RENDER = 3,
    ZQ_DISPLAY_EVENT_PRESENT = 4,
    ZQ_DISPLAY_EVENT_TEXTURE_ALLOCATED = 5,
    ZQ_DISPLAY_EVENT_TEXTURE_FREED = 6,
    ZQ_DISPLAY_EVENT_RUNNING = 7,
    ZQ_DISPLAY_EVENT_STOPPED = 8,
    ZQ_DISPLAY_EVENT_SELF_SOURCE = 9,
    ZQ_DISPLAY_EVENT_SELF_UPLOAD = 16,
};

// Index 0..7 of the first free record, or -1 when all are in use.
int zq_display_debug_register_display(const char* name);
void zq_display_debug_deregister_display(int* display);
// a is the width (or the texture size for texture events), b the height.
void zq_display_debug_update_display_stats(int display, int kind, uint64_t a, uint32_t b, uint64_t duration_us);
void zq_display_debug_report_errors(int display, uint32_t bits);
// Rendering throttle in percent (10..100); 100 for display -1.
int zq_display_debug_get_throttle(int display);
void zq_display_debug_update_description(int display, const char* text);
void zq_display_debug_update_csc_debug(int display, const char* text);
void zq_display_debug_periodic_tasks();
