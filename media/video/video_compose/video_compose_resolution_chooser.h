/*
 * All chooser state sits in the single struct below, made by create and returned by destroy.
 * Callers add choices (reset clears them), set hints as they learn them, then call choose on each
 * composition pass. The returned result lives inside the chooser and is overwritten by the next
 * choose.
 */
#pragma once
// Output resolution chooser: from a list of allowed resolutions (concrete
// sizes or limits from which sizes are derived), hints about the receiver
// and the facts of the current layout, picks the compositor's output size,
// pixel aspect ratio and frame period. Work is redone only when something
// changed. No lock: one owner, one thread at a time.

#include <cstdint>

#include "media/media_common/include/zq_trace_stuff.h"
#include "media/video/videoutils/aspect_ratio.h"

struct media_block_allocator;
struct video_backchannel_data_t;

// A choice with nonzero width and height is used as given; with either zero it only carries
// limits, from which sized entries are derived. Periods are in 90 kHz ticks, max_fs in 256-pixel
// macroblocks, and a frame_period of 0 marks a size the frame-size limit does not allow.
struct video_resolution_choice_t
{
    uint16_t width;
    uint16_t height;
    // Starting picture-interval multiple for the result when max_mbps is 0.
    uint8_t mpi;
    uint8_t standard;
    uint8_t match_1x1;
    uint8_t match_source;
    uint8_t match_display;
    // Fraction of the display target for a match_display entry; magic_den 0 means the whole target
    // reduced to suit the bit-rate hint.
    uint8_t magic_num, magic_den;
    uint16_t par_num, par_den;
    uint32_t frame_period;
    uint32_t max_fs;
    uint32_t max_mbps;
    uint32_t max_static_mbps;
    uint32_t max_br;
};

// Node of a singly linked list in insertion order; display size is the coded size stretched by the
// PAR.
struct choice_entry_t
{
    choice_entry_t* next;
    video_resolution_choice_t choice;
    int32_t display_width;
    int32_t display_height;
};

// Output picture spacing is picture_interval times frame_period.
struct resolution_choice_result_t
{
    uint8_t status;
    uint32_t width, height;
    uint16_t par_num, par_den;
    uint8_t picture_interval;
    uint32_t frame_period;
    uint32_t max_mbps, max_static_mbps, max_fs;
};

struct video_compose_resolution_chooser_t
{
    // Choices exactly as added, kept to rebuild candidates.
    choice_entry_t* choices;
    // Expansion of choices that choose scores.
    choice_entry_t* candidates;
    // Packed summary of the previous choose arguments; a different key forces a new choice.
    uint64_t input_key;
    bool quality;
    bool choices_changed;
    // Set by any input that can change the outcome; while clear, choose returns the cached result.
    bool dirty;
    bool usage_hint;
    bool dar_preference;
    bool dar_prefer_16_9;
    bool display_limit_active;
    bool match_source_override;
    // Counts choose calls; gates throttle adoption every 32 calls and a forced recompute every
    // 256.
    uint32_t call_count;
    int32_t throttle_level;
    int32_t display_hint_width, display_hint_height;
    int32_t dar_hint_num, dar_hint_den;
    uint32_t bit_rate_hint;
    int32_t backchannel_width, backchannel_height;
    // Smaller-area of display hint and back-channel size; 4096x4096 means no limit.
    int32_t limit_width, limit_height;
    media_block_allocator* allocator;
    resolution_choice_result_t current_best_result;
    zq_trace_stuff* trace;
    char name[32];
};

video_compose_resolution_chooser_t* video_compose_resolution_chooser_create(media_block_allocator* allocator,
                                                                            const char* name);
void video_compose_resolution_chooser_destroy(video_compose_resolution_chooser_t* c);
void video_compose_resolution_chooser_reset(video_compose_resolution_chooser_t* c);
void video_compose_resolution_chooser_add(video_compose_resolution_chooser_t* c,
                                          const video_resolution_choice_t* choice);
const resolution_choice_result_t* video_compose_resolution_chooser_choose(
    video_compose_resolution_chooser_t* c, int no_downscale_width, int no_downscale_height, int min_frame_period,
    int throttle_level, bool single_pane, bool client_encoder, bool contains_content, aspect_ratio_t main_pane_par,
    bool fixed_frame_rate);
void video_compose_resolution_chooser_set_quality(video_compose_resolution_chooser_t* c, bool quality);
void video_compose_resolution_chooser_match_source_size_override(video_compose_resolution_chooser_t* c, bool on);
void video_compose_resolution_chooser_display_size_hint(video_compose_resolution_chooser_t* c, int width, int height);
void video_compose_resolution_chooser_display_aspect_ratio_hint(video_compose_resolution_chooser_t* c, int num,
                                                                int den);
void video_compose_resolution_chooser_bit_rate_hint(video_compose_resolution_chooser_t* c, uint32_t bit_rate);
void video_compose_resolution_chooser_usage_hint(video_compose_resolution_chooser_t* c, bool client_encoder);
void video_compose_resolution_chooser_dar_preference(video_compose_resolution_chooser_t* c, bool prefer,
                                                     bool prefer_16_9);
void video_compose_resolution_chooser_set_backchannel_data(video_compose_resolution_chooser_t* c,
                                                           const video_backchannel_data_t* data);
void video_compose_resolution_chooser_set_trace(video_compose_resolution_chooser_t* c, zq_trace_stuff* trace);

// The two rounding rules of frame periods onto the standard periods.
uint32_t video_compose_round_period_nearest(int64_t f);
// Like the nearest rounding but skips standard periods more than 5 ticks shorter than f; inputs
// above 45000 give 45000.
uint32_t video_compose_round_period_not_faster(int64_t f);
