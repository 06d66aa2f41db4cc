/*
 * Declares the compositor's state, the per-pane and overlay-blob records it keeps, and the plain
 * C-style entry points, grouped by role. A compositor is made by video_compose_create and its
 * panes are allocated by index, then configured through setters that name the compositor and a
 * pane index. Producers reach a pane through compose_add_surface, which takes the pane only as an
 * untyped pointer, and video_compose_run carries out a composition pass. The process-wide switches
 * take no compositor argument, so they are not tied to any one instance.
 */
#pragma once
// The compositor: up to 64 panes, each with a video input and a retiming
// FIFO, composed every output frame into one picture of the size its chooser
// picks, with backgrounds, borders, dock, overlay blobs and pane text, the
// layout information attached, handed to the consumer on its single output.
// Setters and the composition pass run on one framework worker at a time;
// producers add pictures from their own threads.

#include <cstdint>

#include "common/include/zq_lock/zq_lock.h"
#include "media/media_common/include/zq_trace_stuff.h"
#include "media/media_framework/snapshot/mf_snapshot.h"
#include "media/video/animation/animation_control.h"
#include "media/video/camera-metadata-encdec/camera_metadata_combiner.h"
#include "media/video/include/video_connection.h"
#include "media/video/layout/layout_pane_usage.h"
#include "media/video/video_compose/surface_retiming_fifo.h"
#include "media/video/video_compose/video_compose_resolution_chooser.h"
#include "media/video/video_compose/video_compose_text_hook.h"
#include "media/video/videosurface/videosurface.h"

// These are only incomplete type declarations: this header keeps pointers to them and never
// reaches into their members, so code that uses them must include their own headers.
struct media_environment;
struct media_block_allocator;
struct media_clock;
struct compose_queue_t;
struct zq_media_control_container;
struct zq_font_job_queue_t;
struct layout_info;

// Tag values for the marker fields of video_compose_t and compose_pane_t; each tag has a separate
// _DEAD value that differs from the live one.
#define VIDEO_COMPOSE_MARKER 0xBA1DEEu
#define VIDEO_COMPOSE_MARKER_DEAD 0xDEADu
#define COMPOSE_PANE_MARKER 0xBA1DBA1Du
#define COMPOSE_PANE_MARKER_DEAD 0xDEADBA1Du
// Fixes the length of the panes array in video_compose_t at 64 entries, numbered 0 to 63.
#define VIDEO_COMPOSE_MAX_PANES 64

// Output picture flags written by the composition.
#define VIDEO_COMPOSE_FLAG_PAR_GUESSED 0x40u
// Each flag is a single distinct bit, so several can share one word; for example COMPOSED with
// CONTENT gives 0x880.
#define VIDEO_COMPOSE_FLAG_CONTENT 0x80u
#define VIDEO_COMPOSE_FLAG_COMPOSED 0x800u
#define VIDEO_COMPOSE_FLAG_RECEIVER_CONTENT 0x1000u
#define VIDEO_COMPOSE_FLAG_RECEIVER_CONTENT_FIGURES 0x2000u
#define VIDEO_COMPOSE_FLAG_SIGNIFICANT_CONTENT 0x10000000u

// Trace flags, carried in the trace record's spare word: 1 a pane got no new
// picture, 2 a pane got one, 4 a picture of an invisible pane was dropped.
#define VIDEO_COMPOSE_TRACE_NO_SURFACE 1u
// The three bits are distinct, so one spare word can carry several at once; for example
// GOT_SURFACE with INVISIBLE reads as 6.
#define VIDEO_COMPOSE_TRACE_GOT_SURFACE 2u
#define VIDEO_COMPOSE_TRACE_INVISIBLE 4u

// The output picture's frame period: a base period (90 kHz ticks) and a
// multiplier, whose product is the interval to the next picture.
inline uint32_t video_compose_output_base_period(const videosurface_t* s) { return s->metadata.frame_duration; }
// Worked example: a base period of 3000 ticks with multiplier 2 gives 6000 ticks, which at 90 kHz
// is one fifteenth of a second. The multiplier is stored in the producer_h8 metadata byte, so
// anything else that writes that byte also changes the period read here.
inline uint8_t video_compose_output_period_multiplier(const videosurface_t* s) { return s->metadata.producer_h8; }
// The bit-rate hint (bits per second, 0 when none) and the receiver's display
// size (0 x 0 when none) that the output picture carries.
inline uint32_t video_compose_output_bit_rate_hint(const videosurface_t* s) { return s->metadata.producer_k32; }
// Element 0 of producer_m16 is read as the width and element 1 as the height; the bit-rate hint
// above shares producer_k32 in the same way.
inline uint16_t video_compose_output_display_width(const videosurface_t* s) { return s->metadata.producer_m16[0]; }
inline uint16_t video_compose_output_display_height(const videosurface_t* s) { return s->metadata.producer_m16[1]; }

// The underlying type is a signed 32-bit int, so -1 can mark an unset style. COUNT is one past the
// last real style, which puts the drawable styles at 0 to 2. The compositor's border_style field
// is also int32_t, and video_compose_set_border_style takes an int32_t and returns a bool.
enum video_compose_border_style_t : int32_t
{
    VIDEO_COMPOSE_BORDER_UNDEFINED = -1,
    VIDEO_COMPOSE_BORDER_INTERNAL = 0,
    VIDEO_COMPOSE_BORDER_EXTERNAL = 1,
    VIDEO_COMPOSE_BORDER_CENTRED = 2,
    VIDEO_COMPOSE_BORDER_COUNT = 3,
};

// Sides of a pane's border that are not drawn.
enum video_compose_border_mask_t : uint8_t
{
    // The bits combine: LEFT|TOP is 5 and leaves out the left and top sides, and all four together
    // make 15. Each pane keeps its mask in border_exclude, set through
    // video_compose_set_pane_border_exclude.
    VIDEO_COMPOSE_BORDER_LEFT = 1,
    VIDEO_COMPOSE_BORDER_RIGHT = 2,
    VIDEO_COMPOSE_BORDER_TOP = 4,
    VIDEO_COMPOSE_BORDER_BOTTOM = 8,
};

// Fixed-size hint that video_compose_set_usage_hint takes by reference and
// video_compose_get_usage_hint writes out. The flags are single bytes, and switch_up_delay is the
// only wider field.
struct video_compose_usage_hint
{
    uint8_t client_encoder;
    uint8_t server_encoder;
    uint8_t single_pane;
    uint8_t no_overlay;
    uint8_t auto_crop;
    uint8_t fixed_framerate;
    uint8_t wait_on_first_frame;
    uint8_t freeform_layout;
    uint32_t switch_up_delay;
    uint8_t ntp_passthrough;
    uint8_t forward_csrc;
    uint8_t zero[2];
};
// Layout: the eight one-byte flags take bytes 0 to 7, switch_up_delay takes 8 to 11 with no
// padding because offset 8 is already 4-aligned, and the two flags plus zero[2] fill 12 to 15.
// Adding, widening or reordering a field changes this layout and stops the build here.
static_assert(sizeof(video_compose_usage_hint) == 16, "usage hint is 16 bytes");

struct video_compose_usage_info
{
    uint8_t valid;
    uint8_t pass_on;
    float rate;
    uint32_t consumer_count;
};

// The record type that video_compose_get_pane_location_data hands out through a pointer, and which
// each pane holds in its location field. The compose and source sizes are unsigned 16-bit values.
// The window, logical and surface rectangles are signed 16-bit, so their origins can lie left of
// or above zero.
struct video_compose_pane_location_data
{
    uint32_t index;
    uint16_t compose_width, compose_height;
    int16_t window_x, window_y, window_width, window_height;
    int16_t logical_x, logical_y, logical_width, logical_height;
    int16_t surface_x, surface_y, surface_width, surface_height;
    uint16_t source_width, source_height;
};


// Maps a blob handle to a surface. It is registered, together with its context pointer, through
// compose_set_get_blob_videosurface_function, and the compositor keeps both in get_blob_surface
// and blob_context.
typedef videosurface_t* (*video_compose_get_blob_fn)(void* context, uint64_t handle);

// Blob records are chained singly through next. The compositor holds one chain in blobs, and each
// pane holds two, input_blobs and pane_blobs. slot is the key that the set, animation and remove
// calls name. Position and alpha are animation controls rather than plain numbers, while z and the
// reference size are fixed integers.
struct blob_overlay_data_t
{
    blob_overlay_data_t* next;
    uint64_t slot;
    uint64_t handle;
    int16_t miss_count;
    animation::control_t x_control;
    animation::control_t y_control;
    int16_t z;
    int16_t reference_width, reference_height;
    uint32_t blink_period;
    animation::control_t alpha_control;
    uint32_t marker;
};

struct video_compose_t;

// Per-pane state. comp points back to the owning compositor, so a call that gets only the pane,
// such as compose_add_surface with its void* argument, can still reach compositor-wide settings.
struct compose_pane_t
{
    int32_t index;
    // The position and size are given relative to the two denominators, and
    // compose_set_pane_position sets all six values in one call.
    int16_t x_denominator, y_denominator;
    int16_t x, y, width, height;
    int16_t layer;
    int16_t spacing_crop_x, spacing_crop_y;
    // Stored as a float, while compose_set_pane_pad_factor receives it as an integer percent.
    float pad_factor;
    uint8_t alpha;
    // Each pane owns its own input by value; video_compose_get_input returns the address of this
    // field for a pane index.
    video_input_t input;
    video_compose_t* comp;
    surface_retiming_fifo_t* fifo;
    videosurface_t* surf;
    int16_t text_x, text_y;
    videosurface_t* text_bitmap;
    video_compose_text_element* text;
    bool location_report, location_changed;
    bool text_report, text_changed;
    bool significant;
    bool content;
    bool centre_stream, left_stream, right_stream;
    bool blanked;
    bool border, highlight_border;
    bool transparent;
    bool uid_set;
    bool focus, loudest_speaker;
    bool large;
    bool new_picture;
    bool render;
    bool has_usage;
    // Holds video_compose_border_mask_t bits naming the sides that are left undrawn.
    uint8_t border_exclude;
    uint16_t passes_since_report;
    uint32_t location_signature;
    uint32_t blanking_timeout;
    uint32_t background_colour;
    uint32_t uid;
    uint64_t last_picture_time;
    blob_overlay_data_t* input_blobs;
    blob_overlay_data_t* pane_blobs;
    video_backchannel_data_t backchannel;
    video_compose_pane_location_data location;
    uint32_t marker;
    float scaled_width, scaled_height;
    uint16_t usage_width, usage_height;
    uint8_t invisible_count;
    uint8_t usage_count;
};

struct video_compose_extent
{
    int16_t x, y, width, height;
};

// What the receiver told through client-information records, and the
// receiver content layout derived from it.
struct video_compose_receiver_state
{
    uint32_t protocol_level;
    bool type1_held;
    uint8_t receiver_flags;
    bool level_override_present;
    uint32_t level_override;
    bool content_layout;
    uint32_t content_uid;
    int32_t content_width, content_height;
    int32_t display_width, display_height;
    float x0, y0, x1, y1;
    int32_t layout_content_width, layout_content_height;
    int32_t layout_content_x, layout_content_y;
    int32_t canvas_width, canvas_height;
    int32_t frame_width, frame_height;
    // Decisions of the pass.
    bool grey_background;
    bool source_info;
    bool display_logical;
    bool display_variant;
    bool no_upscale;
    int32_t dock_dx, dock_dy;
    int32_t strip_width, strip_height;
};

// The single compositor object. Its fields hold the compositor-wide settings from the setters, the
// per-pass bookkeeping such as pass_count, output_time and frames_output, and the receiver state.
// The compositor also owns the panes array and the one output.
struct video_compose_t
{
    media_environment* environment;
    media_block_allocator* allocator;
    media_clock* clock;
    zq_lock_t lock;
    uint32_t marker;
    uint32_t pass_count;
    video_compose_resolution_chooser_t* chooser;
    // Indexed by pane index, with pane_count kept as a separate signed counter beside it.
    compose_pane_t* panes[VIDEO_COMPOSE_MAX_PANES];
    video_output_t output;
    int32_t pane_count;
    uint32_t allowed_formats;
    uint64_t output_time;
    uint64_t last_output_time;
    uint64_t sample_time;
    uint32_t stream_id;
    uint32_t last_stream_id;
    uint16_t report_width, report_height;
    uint16_t report_par_x, report_par_y;
    uint16_t resolution_changes;
    uint32_t frame_period;
    uint32_t frames_output;
    video_compose_text_decider* text_decider;
    const video_compose_text_ops* text_ops;
    uint64_t switch_up_start;
    uint32_t switch_up_ssrc;
    uint32_t remote_flags;
    uint32_t max_latency, latency_sum, latency_count;
    uint32_t throttle;
    uint32_t lateness;
    uint32_t period;
    uint32_t border_colour;
    uint32_t highlight_border_colour;
    uint32_t threshold_60fps;
    int32_t min_period;
    uint32_t background_colour;
    uint32_t hold_count;
    uint32_t usage_pixels;
    int32_t zero_delay_pane;
    uint64_t zero_delay_last_output;
    bool throttle_disabled;
    bool par_guessed;
    bool zero_delay;
    bool suspended;
    bool receiver_layout_flag, follow_source, downstream_count_present, downstream_zero_delay;
    bool hold_for_switch_up;
    bool receiver_layout;
    bool usage_info_valid;
    bool optimized_bandwidth;
    bool superscale;
    uint16_t downstream_throttle;
    uint32_t optimized_bit_rate;
    uint64_t suspend_until;
    uint32_t resume_delay;
    bool sample_time_set;
    CameraMetadataCombiner* camera_metadata;
    bool preferred_updated;
    bool preferred_seen;
    bool preferred_aggressive;
    int32_t preferred_streak;
    int32_t preferred_pane;
    int32_t main_pane;
    int32_t preferred_input;
    video_compose_usage_hint usage_hint;
    bool first_frame_output;
    snapshot_data snapshot;
    snapshot_completion_fn snapshot_done;
    uint64_t last_report_ms;
    blob_overlay_data_t* blobs;
    void* blob_context;
    bool bit_rate_hint_set, stable_bit_rate_hint_set;
    uint32_t bit_rate_hint, stable_bit_rate_hint;
    video_compose_get_blob_fn get_blob_surface;
    compose_queue_t* compose_queue;
    video_compose_extent extent;
    // Two signed integers, the horizontal and vertical parts of the aspect ratio associated with
    // the chooser.
    int32_t chooser_aspect[2];
    video_compose_receiver_state receiver;
    bool dock;
    uint32_t dock_denominator, dock_size;
    uint32_t dock_colour;
    uint32_t highlight_border_style;
    uint16_t highlight_border_thickness;
    uint16_t highlight_border_scaled;
    int32_t border_style;
    uint8_t border_thickness;
    bool border_ignore_alignment;
    bool force_software_renderer;
    bool display_in_use;
    bool display_hint_set;
    bool downstream_display_set;
    bool display_region_set;
    bool display_hint_changed;
    uint16_t display_size[2];
    uint16_t downstream_display[2];
    uint16_t display_hint[2];
    int16_t display_region_x, display_region_y;
    uint16_t display_region_w, display_region_h;
    // The requested region of interest; display_roi below is the copy used for the pass in
    // progress.
    region_of_interest_t region_of_interest;
    region_of_interest_t display_roi;   // the display region of the pass being composed
    uint16_t consumer_count;
    int32_t hud_count;
    videosurface_t* last_output;
    layout_pane_usage pane_usage;
    zq_media_control_container* pane_data;
    zq_trace_stuff trace;
    // Fixed 64-byte buffer, so it holds a name of at most 63 characters plus its terminator.
    char name[64];
};

// ---- creation, destruction, connections ----
video_compose_t* video_compose_create(media_environment* environment, uint32_t allowed_formats, const char* name);
void video_compose_destroy(video_compose_t* c);
video_output_t* video_compose_get_output(video_compose_t* c, int index);
video_input_t* video_compose_get_input(video_compose_t* c, int pane_index);
// The pane is passed as void* so the function fits a callback signature, with the pane as its
// context; it is called from producer threads.
void compose_add_surface(void* pane, videosurface_t* surface);
void compose_get_backchannel_data(void* pane, video_backchannel_data_t* data);
video_compose_resolution_chooser_t* video_compose_get_resolution_chooser(video_compose_t* c);
void video_compose_set_font_job_queue(video_compose_t* c, zq_font_job_queue_t* queue);
void compose_set_get_blob_videosurface_function(video_compose_t* c, void* context, video_compose_get_blob_fn fn);

// ---- panes; every call naming a missing pane is refused with a log line and changes nothing ----
bool compose_allocate_pane(video_compose_t* c, int index);
void compose_flush_pane(video_compose_t* c, int index);
void compose_destroy_pane(video_compose_t* c, int index);
compose_pane_t* compose_find_pane(video_compose_t* c, int index);

// Denominators come first, then the position and size expressed against them.
bool compose_set_pane_position(video_compose_t* c, int index, int16_t x_denominator, int16_t y_denominator, int16_t x,
                               int16_t y, int16_t width, int16_t height);
bool compose_set_pane_pad_factor(video_compose_t* c, int index, int32_t percent);
bool compose_set_pane_set_significance(video_compose_t* c, int index, bool significant, bool content);
// Arguments come in pairs: each set_ flag comes before the value it goes with, for the centre,
// left and right streams in turn.
bool compose_set_pane_stream_flags(video_compose_t* c, int index, bool set_centre, bool centre, bool set_left,
                                   bool left, bool set_right, bool right);
bool compose_set_pane_transparent(video_compose_t* c, int index, bool transparent);
bool compose_set_focus_flag(video_compose_t* c, int index, bool on);
bool compose_set_loudest_speaker_flag(video_compose_t* c, int index, bool on);
bool video_compose_set_min_delay(video_compose_t* c, int index, int32_t ms);
bool video_compose_set_max_delay(video_compose_t* c, int index, int32_t ms);
// The text is an array of 32-bit units with its length passed separately; the other arguments
// choose placement, grouping, scale, primary and fallback fonts, background and wrapping.
bool compose_add_pane_text(video_compose_t* c, int index, const uint32_t* text, uint32_t length, int8_t vertical,
                           int8_t horizontal, uint32_t group, uint16_t scale_factor, uint8_t font,
                           uint8_t fallback_font, uint8_t background, bool wrap);
bool compose_remove_pane_text(video_compose_t* c, int index);
bool video_compose_set_pane_border(video_compose_t* c, int index, bool on);
bool video_compose_set_pane_highlight_border(video_compose_t* c, int index, bool on);
// The mask is a single byte passed by const reference and holds video_compose_border_mask_t bits.
bool video_compose_set_pane_border_exclude(video_compose_t* c, int index, const uint8_t& mask);
bool video_compose_set_pane_background_colour(video_compose_t* c, int index, uint32_t colour);
bool video_compose_set_pane_location_report(video_compose_t* c, int index, bool on);
bool video_compose_set_pane_text_report(video_compose_t* c, int index, bool on);
bool video_compose_set_pane_blanking_timeout_ms(video_compose_t* c, int index, int32_t ms);
bool compose_set_spacing_crop_x(video_compose_t* c, int index, uint32_t value);
bool compose_set_spacing_crop_y(video_compose_t* c, int index, uint32_t value);
bool compose_set_pane_uid(video_compose_t* c, int index, bool set, uint32_t uid);
bool compose_set_layer(video_compose_t* c, int index, int16_t layer);
bool compose_set_alpha(video_compose_t* c, int index, uint8_t alpha);

// ---- overlay blobs ----
bool compose_set_pane_input_overlay_blob(video_compose_t* c, int index, uint64_t slot, int x, int y, int z,
                                         int reference_width, int reference_height, uint64_t handle,
                                         uint32_t blink_ms);
// Each of the three blob families has the same argument shape: slot, x, y, z, reference size,
// handle and blink period in milliseconds. Only the function name differs between them.
bool compose_set_pane_overlay_blob(video_compose_t* c, int index, uint64_t slot, int x, int y, int z,
                                   int reference_width, int reference_height, uint64_t handle, uint32_t blink_ms);
bool compose_set_overlay_blob(video_compose_t* c, int index, uint64_t slot, int x, int y, int z, int reference_width,
                              int reference_height, uint64_t handle, uint32_t blink_ms);
// Animation calls name the blob by slot and a variable by number; append chooses between adding
// the description and starting afresh.
bool compose_set_pane_input_overlay_blob_animation(video_compose_t* c, int index, uint64_t slot, int variable,
                                                   bool append, const animation::description_t& d);
bool compose_set_pane_overlay_blob_animation(video_compose_t* c, int index, uint64_t slot, int variable, bool append,
                                             const animation::description_t& d);
bool compose_set_overlay_blob_animation(video_compose_t* c, int index, uint64_t slot, int variable, bool append,
                                        const animation::description_t& d);
bool compose_remove_pane_input_overlay_blob(video_compose_t* c, int index, uint64_t slot);
bool compose_remove_pane_overlay_blob(video_compose_t* c, int index, uint64_t slot);
bool compose_remove_overlay_blob(video_compose_t* c, int index, uint64_t slot);

// ---- global settings ----
void video_compose_set_size(video_compose_t* c, int width, int height);
void video_compose_throttle_enable(video_compose_t* c, bool on);
void video_compose_bit_rate_hint(video_compose_t* c, uint32_t bit_rate);
void video_compose_stable_bit_rate_hint(video_compose_t* c, uint32_t bit_rate);
void video_compose_set_optimized_bandwidth(video_compose_t* c, bool on, uint32_t bit_rate);
void video_compose_set_usage_hint(video_compose_t* c, const video_compose_usage_hint& hint);
void video_compose_get_usage_hint(video_compose_t* c, video_compose_usage_hint* hint);
// Takes the whole display size plus a region inside it, all as plain ints.
void video_compose_display_size_hint(video_compose_t* c, int width, int height, int region_x, int region_y,
                                     int region_width, int region_height);
void video_compose_set_remote_flags(video_compose_t* c, uint32_t flags);
void video_compose_set_border_colour(video_compose_t* c, uint32_t colour);
void video_compose_set_highlight_border_colour(video_compose_t* c, uint32_t colour);
void video_compose_set_background_colour(video_compose_t* c, uint32_t colour);
void video_compose_set_dock_colour(video_compose_t* c, uint32_t colour);
void video_compose_set_border_thickness(video_compose_t* c, uint8_t thickness);
void video_compose_set_border_ignore_alignment(video_compose_t* c, bool on);
bool video_compose_set_border_style(video_compose_t* c, int32_t style);
void video_compose_set_highlight_border_style(video_compose_t* c, uint32_t style, uint16_t thickness);
// Follows the same pattern as the pane stream flags: a set_ flag before each of enable,
// denominator and size.
void video_compose_set_dock(video_compose_t* c, bool set_enable, bool enable, bool set_denominator,
                            uint32_t denominator, bool set_size, uint32_t size);
// Takes frames per second as a signed int, while the compositor stores periods and a signed
// min_period.
void video_compose_set_max_fps(video_compose_t* c, int32_t fps);
void video_compose_set_60fps_threshold(video_compose_t* c, int32_t threshold);
void compose_set_resume_delay(video_compose_t* c, uint32_t ms);
void compose_set_suspended(video_compose_t* c, bool suspended);
void compose_set_force_software_renderer(video_compose_t* c, bool on);
void video_compose_enable_superscale(video_compose_t* c, bool on);
void video_compose_set_sample_time(video_compose_t* c, uint32_t sample_time);
void video_compose_set_trace(video_compose_t* c, const zq_trace_stuff& trace);
bool video_compose_set_pane_data(video_compose_t* c, uint32_t type, uint32_t id, const uint8_t* bytes,
                                 int32_t length);
bool video_compose_preferred_input_has_updated(video_compose_t* c, int32_t preferred_input, bool aggressive);

// ---- process-wide switches ----
void video_compose_enable_hud(bool on);
// Process-wide: neither switch takes a compositor, and each getter below reports the matching
// switch.
void video_compose_enable_auto_cropping(bool on);
bool video_compose_hud_enabled();
bool video_compose_auto_cropping_enabled();

// ---- debug helpers ----
const char* pixel_format_name(uint32_t fmt);
// Debug helpers. pixel_format_name turns a format code into text, and this function takes a queue
// of the type held in compose_queue.
void compose_queue_dump(compose_queue_t* q);

// ---- the composition pass ----
bool video_compose_run(video_compose_t* c, uint32_t throttle_level, bool periodic, uint32_t* next_period,
                       uint64_t scheduled_time);

// ---- reports, usage, snapshot ----
uint32_t video_compose_get_main_report_string(video_compose_t* c, char* text, uint32_t size);
// The slot argument is separate from the pane index, and the pane the report belongs to is
// returned through pane_index.
int32_t video_compose_get_pane_report_string(video_compose_t* c, int32_t slot, char* text, uint32_t size,
                                             int32_t* pane_index);
int32_t video_compose_get_pane_text_report_string(video_compose_t* c, int32_t slot, char* text, uint32_t size,
                                                  int32_t* pane_index);
// Writes a pointer to a location record into out, rather than copying the record into caller
// memory.
int32_t video_compose_get_pane_location_data(video_compose_t* c, int32_t slot,
                                             video_compose_pane_location_data** out);
void video_compose_get_usage_info(video_compose_t* c, video_compose_usage_info* ui);
// The name is spelled "snaphot"; it takes the request as a snapshot_data pointer, and the
// compositor keeps a snapshot record and a snapshot_done completion function.
void video_compose_snaphot(video_compose_t* c, const snapshot_data* request);
// Raw backchannel message bytes from the client, with their length given as a signed int.
void video_compose_client_backchannel_message_rx(video_compose_t* c, const uint8_t* bytes, int length);
