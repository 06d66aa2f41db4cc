/*
 * Plain report records with no behaviour: mixer delay and underrun figures with a fixed rfifo
 * text, per-input mixer flags, composition output figures with a per-cell array, and the location
 * and text layout of a cell.
 */
#pragma once
// Report records of mixers and composition objects, kept in the manager's
// lent-out states (compose states, mixer slot states) and the proxies'
// mixer arrays.

#include <cstdint>

struct MediaFrameworkManagerMixerReport
{
    uint32_t average_delay;
    uint32_t minimum_delay;
    uint32_t maximum_delay;
    uint32_t underruns;
    int32_t delay_adjustments_up;
    int32_t delay_adjustments_down;
    // A fixed 512-byte field; used as a C string, it holds at most 511 characters plus the
    // terminator.
    char rfifo[512];
};

struct MediaFrameworkManagerMixerInputStatus
{
    bool muted;
    bool speaking;
    bool mixed;
    bool bad_audio;
};

struct MediaFrameworkManagerComposeCellReport
{
    int32_t average_delay;
    int32_t minimum_delay;
    int32_t maximum_delay;
    int32_t underruns;
    int32_t delay_adjustments_up;
    int32_t delay_adjustments_down;
};

struct MediaFrameworkManagerComposeReport
{
    uint32_t width;
    uint32_t height;
    uint32_t resolution_changes;
    uint32_t par_numerator;
    uint32_t par_denominator;
    bool par_flag;
    uint32_t frame_period;
    uint32_t frames_output;
    int32_t average_latency;
    int32_t maximum_latency;
    uint32_t throttle;
    uint32_t lateness;
    uint32_t zero_delay;
    uint32_t optimized_bandwidth;
    uint32_t report_period;
    // cells is only a pointer, and cell_count gives how many entries it points to; the report has
    // no cell storage of its own.
    MediaFrameworkManagerComposeCellReport* cells;
    uint32_t cell_count;
};

struct MediaFrameworkManagerComposeCellLocation
{
    bool valid;
    int32_t window_x;
    int32_t window_y;
    int32_t window_width;
    int32_t window_height;
    int32_t surface_x;
    int32_t surface_y;
    int32_t surface_width;
    int32_t surface_height;
    int32_t source_width;
    int32_t source_height;
    bool blanked;
};

// Bounds the three per-line arrays below, so any line index taken from number_of_lines must stay
// under 8.
#define MFM_COMPOSE_TEXT_LINES 8

struct MediaFrameworkManagerComposeCellText
{
    bool valid;
    uint32_t text_length;
    uint32_t number_of_lines;
    uint32_t line_first[MFM_COMPOSE_TEXT_LINES];
    uint32_t line_second[MFM_COMPOSE_TEXT_LINES];
    uint32_t line_flag[MFM_COMPOSE_TEXT_LINES];
    uint32_t text_width;
    uint32_t text_height;
    uint32_t pane_width;
    uint32_t pane_height;
};
