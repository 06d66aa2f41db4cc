/*
 * Declares the video_compose vocabulary and the record it fills. The grammar tables in the
 * matching source map each message's keys and first-line words onto members of
 * mf_video_compose_message_t, and mf_process_video_compose_message runs the generic grammar parser
 * over one text with those tables. The returned number from mf_video_compose_message_number_t
 * tells which union member holds the result, since all members share storage. Optional keys pair
 * their value with a bool _present member, and word-valued fields hold small numbers for listed
 * words, with the next number for an unlisted one.
 */
#pragma once
// The "video_compose" object's control vocabulary and its message record.

#include <cstdint>

#include "media/media_framework/grammar/mf_grammar.h"

// The context is used only through a pointer in the function declaration below, so a forward
// declaration suffices.
struct mf_global_context;

// These numbers line up with the order of kMessages in the source. 0 is what the parser returns
// when no message was taken from the text.
typedef enum
{
    MF_VIDEO_COMPOSE_UNKNOWN = 0,
    MF_VIDEO_COMPOSE_RESOLUTION = 1,
    MF_VIDEO_COMPOSE_RESOLUTION_SELECTION_HINT = 2,
    MF_VIDEO_COMPOSE_QUALITY = 3,
    MF_VIDEO_COMPOSE_PANE = 4,
    MF_VIDEO_COMPOSE_INSERT_TEXT = 5,
    MF_VIDEO_COMPOSE_REMOVE_TEXT = 6,
    MF_VIDEO_COMPOSE_INPUT_BUFFERING_CONTROL = 7,
    MF_VIDEO_COMPOSE_PANE_LOCATION_REPORT = 8,
    MF_VIDEO_COMPOSE_PANE_TEXT_REPORT = 9,
    MF_VIDEO_COMPOSE_THROTTLING = 10,
    MF_VIDEO_COMPOSE_PREFERRED_INPUT = 11,
    MF_VIDEO_COMPOSE_SNAPSHOT = 12,
    MF_VIDEO_COMPOSE_BLOB_RENDER = 13,
    MF_VIDEO_COMPOSE_BLOB_ANIMATE = 14,
    MF_VIDEO_COMPOSE_BLOB_REMOVE = 15,
    MF_VIDEO_COMPOSE_DEFAULT_COLOURS = 16,
    MF_VIDEO_COMPOSE_RENDER_CONTROL = 17,
    MF_VIDEO_COMPOSE_USAGE_HINT = 18,
    MF_VIDEO_COMPOSE_DOCK = 19,
    MF_VIDEO_COMPOSE_BANDWIDTH_OPTIMIZATION = 20,
    MF_VIDEO_COMPOSE_CLIENT_BACKCHANNEL_MESSAGE = 21,
    MF_VIDEO_COMPOSE_TRACE = 22,
    MF_VIDEO_COMPOSE_SET_TIMESTAMP = 23,
    MF_VIDEO_COMPOSE_USAGE_REPORTS = 24,
    MF_VIDEO_COMPOSE_BORDER = 25,
    MF_VIDEO_COMPOSE_HIGHLIGHT_BORDER = 26,
    MF_VIDEO_COMPOSE_SET_THROTTLE_LEVEL = 27,
    MF_VIDEO_COMPOSE_PANE_SERVER_NAME = 28,
    MF_VIDEO_COMPOSE_SUPERSCALE = 29
} mf_video_compose_message_number_t;

// Yes/no: 0 not given, 1 yes, 2 no, 3 other.
#define MF_VC_YES 1u
// Fields filled from mf_yes_no_words are compared against these two values; 0 there means the key
// was absent, where the field has no _present member.
#define MF_VC_NO 2u

// A colour can be given by word, by ARGB value, or both. Each half has its own presence flag, so a
// reader must decide which wins when both are set.
struct mf_video_compose_colour_key
{
    uint32_t word;  // 1 black, 2 white, 3 grey, 4 gray, 5 red, 6 other
    bool word_present;
    uint32_t argb;
    bool argb_present;
};

// Each union member holds the keys of one message, or of a group of messages sharing a key table.
// Only the member matching the returned message number is meaningful, because writing one member
// overwrites the bytes of the others.
struct mf_video_compose_message_t
{
    union {
        struct
        {
            uint32_t command;  // first-line word: 0 none, 1 add_choice, 2 reset, 3 other
            uint16_t width;
            uint16_t height;
            uint8_t mpi;
            // Holds up to two values, with pixel_aspect_ratio_count saying how many were given;
            // entries beyond that count are not filled by this text.
            uint16_t pixel_aspect_ratio[2];
            uint32_t pixel_aspect_ratio_count;
            uint16_t picture_clock_frequency[2];
            uint32_t picture_clock_frequency_count;
            uint32_t max_framesize_in_macroblocks;
            uint32_t max_macroblocks_per_second;
            uint32_t max_static_macroblocks_per_second;
            // Set when max_static_macroblocks_per_second appeared, which separates an explicit 0
            // from an absent key.
            bool max_static_macroblocks_per_second_present;
            uint32_t max_bitrate;
            uint32_t standard;
            // Each flag key fills a value and presence pair. Only the _present member shows the
            // flag appeared in the text.
            bool magic_match_display_hint_size;
            bool magic_match_display_hint_size_present;
            bool magic_match_source_size;
            bool magic_match_source_size_present;
        } resolution;
        struct
        {
            uint16_t display_aspect_ratio[2];
            uint32_t display_aspect_ratio_count;
            uint32_t display_width;
            bool display_width_present;
            uint32_t display_height;
            bool display_height_present;
            // Up to four signed values, with roi_count giving how many arrived.
            int32_t roi[4];
            uint32_t roi_count;
            uint32_t bit_rate;
            bool bit_rate_present;
            uint32_t stable_bit_rate;
            bool stable_bit_rate_present;
            uint32_t flags;
            bool flags_present;
            uint32_t dar_preference;  // 1 none, 2 16_9, 3 4_3, 4 other
            bool dar_preference_present;
            uint32_t max_fps;
            bool max_fps_present;
            bool bitrate_threshold_60fps;
            bool bitrate_threshold_60fps_present;
        } resolution_selection_hint;
        struct
        {
            uint32_t word;  // 0 none, 1 motion, 2 sharpness, 3 other
        } quality;
        struct
        {
            uint32_t command;  // 0 none, 1 create, 2 destroy, 3 configure, 4 flush, 5 other
            int32_t index;
            int16_t x_denominator;
            int16_t y_denominator;
            int16_t width;
            int16_t height;
            int16_t x;
            int16_t y;
            uint32_t input_mismatch_behaviour;  // 1 pad, 2 clip, 3 compromise, 4 other
            uint32_t type;                      // 1 content, 2 normal, 3 unimportant, 4 transparency, 5 other
            int16_t layer;
            bool layer_present;
            // The alpha table entry carries 255 in its trailing field, unlike the other optional
            // keys.
            uint8_t alpha;
            bool alpha_present;
            uint32_t blanking_timeout;
            bool blanking_timeout_present;
            uint32_t uid;
            bool uid_present;
            bool clear_uid;
            bool clear_uid_present;
            uint32_t border;  // 1 on, 2 off, 3 other
            bool border_present;
            // Each element holds one edge word's number; border_exclude_count limits how many are
            // valid.
            uint32_t border_exclude[4];  // 1 left, 2 right, 3 top, 4 bottom, 5 other
            uint32_t border_exclude_count;
            // Filled from the on/off list, so 1 on, 2 off, 3 other, with highlight_border_present
            // marking whether it was given.
            uint32_t highlight_border;
            bool highlight_border_present;
            uint32_t background_argb;
            bool background_argb_present;
            // This and the other _flag and _stream members hold yes/no words, compared against
            // MF_VC_YES and MF_VC_NO.
            uint32_t focus_flag;
            bool focus_flag_present;
            uint32_t loudest_speaker_flag;
            bool loudest_speaker_flag_present;
            uint32_t spacing_crop_x;
            bool spacing_crop_x_present;
            uint32_t spacing_crop_y;
            bool spacing_crop_y_present;
            uint32_t centre_stream;
            bool centre_stream_present;
            uint32_t left_stream;
            bool left_stream_present;
            uint32_t right_stream;
            bool right_stream_present;
        } pane;
        struct
        {
            // Filled from two word groups on the first line, vertical then horizontal. Either
            // element is 0 when its word was not given.
            uint32_t position[2];  // vertical: 1 top, 2 centre, 3 bottom, 4 other; horizontal: 1 right, 2 left, 3 other
            int32_t index;
            uint32_t text_encoding;  // 0 ascii, 1 utf8, 2 utf32, 3 other
            uint32_t text_group;
            uint16_t text_scale;
            uint8_t font_index;
            uint8_t font_index2;
            bool font_index2_present;
            uint32_t background;  // 1 cartouche, 2 strip, 3 light_strip, 4 other
            bool wrap;
            bool wrap_present;
        } insert_text;
        struct
        {
            int32_t index;
        } remove_text;
        struct
        {
            int32_t index;
            uint32_t min_delay_ms;
            bool min_delay_ms_present;
            uint32_t max_delay_ms;
            bool max_delay_ms_present;
        } input_buffering_control;
        struct
        {
            int32_t index;
            uint32_t enabled;
        } pane_report;  // pane_location_report and pane_text_report
        struct
        {
            // Shared by throttling, usage_reports and superscale.
            uint32_t enabled;
        } switch_key;  // throttling, usage_reports, superscale
        struct
        {
            int32_t index;
            bool index_present;
            uint32_t mode;  // 1 fixed, 2 automatic, 3 off, 4 other
            bool mode_present;
            // A yes/no word with no presence flag, so 0 means the key was absent.
            uint32_t aggressive_delay;
        } preferred_input;
        struct
        {
            uint32_t width;
            bool width_present;
            uint32_t height;
            bool height_present;
            uint32_t preserve_aspect_ratio;  // 1 pad, 2 crop, 3 other
            bool preserve_aspect_ratio_present;
            uint32_t quality;
        } snapshot;
        struct
        {
            // Read from the message text as a 64-bit key; it is separate from the handle argument
            // of mf_process_video_compose_message.
            uint64_t handle;
            uint64_t slot;
            bool slot_present;
            uint32_t mode;  // 1 input, 2 pane, 3 compose, 4 other
            bool mode_present;
            int32_t pane_index;
            bool pane_index_present;
            int16_t x;
            int16_t y;
            int16_t z;
            int16_t width;
            int16_t height;
            uint32_t blink_period;
            bool blink_period_present;
        } blob_render;
        struct
        {
            int32_t pane_index;
            bool pane_index_present;
            uint64_t slot;
            // This member's numbering starts at 0, unlike mode in blob_render and blob_remove,
            // though all three are filled from the same word list.
            uint32_t mode;  // 0 input, 1 pane, 2 compose, 3 other
            uint32_t type;  // 1 x, 2 y, 3 width, 4 height, 5 alpha, 6 other
            uint32_t append;
            bool append_present;
            uint32_t behaviour;  // 1 oneshot, 2 loop, 3 pingpong, 4 other
            uint32_t num_key_points;
        } blob_animate;
        struct
        {
            uint64_t slot;
            uint32_t mode;  // 1 input, 2 pane, 3 compose, 4 other
            bool mode_present;
            int32_t pane_index;
            bool pane_index_present;
        } blob_remove;
        struct
        {
            // Each colour is filled by a pair of keys, the name and the name with _argb appended.
            mf_video_compose_colour_key border;
            mf_video_compose_colour_key highlight_border;
            mf_video_compose_colour_key background;
            mf_video_compose_colour_key dock;
        } default_colours;
        struct
        {
            uint32_t suspended;
            bool suspended_present;
            uint32_t resume_delay;
            bool resume_delay_present;
            uint32_t force_software_renderer;
            bool force_software_renderer_present;
        } render_control;
        struct
        {
            // Value and presence flags share one declaration, and each pair must keep the field
            // and field_present names that FLAG pastes together.
            bool client_encoder, client_encoder_present;
            bool server_encoder, server_encoder_present;
            bool single_pane, single_pane_present;
            bool no_overlay, no_overlay_present;
            bool auto_crop, auto_crop_present;
            bool fixed_framerate, fixed_framerate_present;
            bool wait_on_first_frame, wait_on_first_frame_present;
            bool freeform_layout, freeform_layout_present;
            bool ntp_passthrough, ntp_passthrough_present;
            uint32_t resolution_switchup_delay;
            bool resolution_switchup_delay_present;
            bool forward_csrc, forward_csrc_present;
        } usage_hint;
        struct
        {
            uint32_t enabled;
            bool enabled_present;
            int16_t y_denominator;
            bool y_denominator_present;
            int16_t y;
            bool y_present;
        } dock;
        struct
        {
            uint32_t automatic_limit;  // 1 off, 2 aggressive, 3 normal, 4 conservative, 5 other
            bool automatic_limit_present;
            uint32_t manual_limit;  // 1 on, 2 off, 3 other
            bool manual_limit_present;
            uint32_t bit_rate;
            bool bit_rate_present;
        } bandwidth_optimization;
        struct
        {
            // A yes/no word with no presence flag, while mask alone is optional.
            uint32_t enabled;
            uint32_t mask;
            bool mask_present;
        } trace;
        struct
        {
            uint32_t time_90khz;
            bool time_90khz_present;
        } set_timestamp;
        struct
        {
            uint32_t style;  // 1 internal, 2 external, 3 centered, 4 other
            bool style_present;
            // Stored in eight bits here, while highlight_border.thickness below is 32 bits wide.
            uint8_t thickness;
            bool thickness_present;
            uint32_t ignore_alignment;
            bool ignore_alignment_present;
        } border;
        struct
        {
            uint32_t style;  // 1 full_border, 2 bottom, 3 other
            uint32_t thickness;
        } highlight_border;
        struct
        {
            int32_t min_throttle_level;
            bool min_throttle_level_present;
            int32_t max_throttle_level;
            bool max_throttle_level_present;
        } set_throttle_level;
        struct
        {
            uint32_t uid;
        } pane_server_name;
    };
};

// Defined in the source with 29 message entries and the size of mf_video_compose_message_t.
extern const mf_vocabulary_t mf_video_compose_vocabulary;

// Parses one control text in place into the record; the message number or
// 0, with the errors sent as the object's error statuses.
int32_t mf_process_video_compose_message(mf_global_context* ctx, uint64_t handle, mf_video_compose_message_t* m,
                                         char* text, uint32_t length);
