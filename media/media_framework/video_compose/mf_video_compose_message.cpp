// The "video_compose" control vocabulary as grammar tables.
#include "media/media_framework/video_compose/mf_video_compose_message.h"

#include <cstddef>

namespace {

using M = mf_video_compose_message_t;

// First-line word lists, one after the other and ended by an empty list.
const char* const kResolutionWords[] = {"add_choice", "reset", nullptr, nullptr};
// Each first-line list in this group holds a single set of words, so the first nullptr ends the
// words and the second is the empty list that ends the whole set. quality takes one word into
// quality.word, which the record numbers as motion 1, sharpness 2 and any other word 3.
const char* const kQualityWords[] = {"motion", "sharpness", nullptr, nullptr};
// The first word after "pane" lands in pane.command. Four words are listed here, so an unlisted
// word takes the next number, 5, and 0 means no word was given.
const char* const kPaneWords[] = {"create", "destroy", "configure", "flush", nullptr, nullptr};
// Two groups share this array: the first nullptr closes the vertical words and the second closes
// the horizontal ones, filling insert_text.position[0] and position[1]. By the record's numbering,
// "bottom left" gives position = {3, 2}. The final nullptr is the empty list, so a third group
// would go in before it.
const char* const kTextPlaceWords[] = {"top", "centre", "bottom", nullptr, "right", "left", nullptr, nullptr};

// Value lists for word-valued keys are a single group ended by one nullptr. The record numbers
// their words from 1 in listed order and gives an unknown word the next number, so dar_preference
// "4_3" stores 3 and "square" stores 4. Reordering a list silently changes the stored numbers.
const char* const kDarWords[] = {"none", "16_9", "4_3", nullptr};
const char* const kPreferredModes[] = {"fixed", "automatic", "off", nullptr};
const char* const kAspectWords[] = {"pad", "crop", nullptr};
// The words here feed pane.input_mismatch_behaviour. "pad" also appears in kAspectWords, but each
// list numbers it separately.
const char* const kMismatchWords[] = {"pad", "clip", "compromise", nullptr};
const char* const kPaneTypes[] = {"content", "normal", "unimportant", "transparency", nullptr};
const char* const kOnOff[] = {"on", "off", nullptr};
// kEdges is applied to each element of the border_exclude list, so every edge named gets its own
// number in pane.border_exclude.
const char* const kEdges[] = {"left", "right", "top", "bottom", nullptr};
const char* const kEncodings[] = {"ascii", "utf8", "utf32", nullptr};
const char* const kTextBackgrounds[] = {"cartouche", "strip", "light_strip", nullptr};
// kBlobModes is shared by blob_render, blob_animate and blob_remove, so editing it changes the
// mode numbers of all three messages at once.
const char* const kBlobModes[] = {"input", "pane", "compose", nullptr};
const char* const kAnimatedVariables[] = {"x", "y", "width", "height", "alpha", nullptr};
const char* const kRepeatModes[] = {"oneshot", "loop", "pingpong", nullptr};
// "grey" and "gray" are separate entries and so store different numbers (3 and 4 in the record's
// list). Code that tests for grey has to accept both values.
const char* const kColours[] = {"black", "white", "grey", "gray", "red", nullptr};
const char* const kAutomaticLimits[] = {"off", "aggressive", "normal", "conservative", nullptr};
const char* const kBorderStyles[] = {"internal", "external", "centered", nullptr};
const char* const kHighlightStyles[] = {"full_border", "bottom", nullptr};

// FLAG spells out an MF_KEY_FLAG entry by hand, storing the offset of the bool field and of its
// companion. The f##_present paste means the record must declare that companion as exactly
// field_present, or the table fails to compile.
#define FLAG(key, f) {key, MF_KEY_FLAG, 0, int32_t(offsetof(M, f)), int32_t(offsetof(M, f##_present)), nullptr, 0}
// KP is the optional-key form. It uses the same name pasting as FLAG, so every KP target needs a
// matching _present member in the record.
#define KP(key, kind, f) MF_KEY_P(M, key, kind, f, f##_present)
// WP is the optional word-valued form: the matched word's number goes into a uint32_t field, and
// the pasted _present member records that the key appeared.
#define WP(key, f, words) MF_KEY_WP(M, key, f, f##_present, words)

// Key tables list the name=value keys a message accepts and where each value lands in M. The list
// keys pass a capacity of 2 that matches the two-element arrays in the record, with the companion
// _count field receiving how many values were given.
const mf_key_t kResolution[] = {
    MF_KEY(M, "width", MF_KEY_U16, resolution.width),
    MF_KEY(M, "height", MF_KEY_U16, resolution.height),
    MF_KEY(M, "mpi", MF_KEY_U8, resolution.mpi),
    MF_KEY_LIST_OF(M, "pixel_aspect_ratio", MF_KEY_U16_LIST, resolution.pixel_aspect_ratio,
                   resolution.pixel_aspect_ratio_count, 2, nullptr),
    MF_KEY_LIST_OF(M, "picture_clock_frequency", MF_KEY_U16_LIST, resolution.picture_clock_frequency,
                   resolution.picture_clock_frequency_count, 2, nullptr),
    MF_KEY(M, "max_framesize_in_macroblocks", MF_KEY_U32, resolution.max_framesize_in_macroblocks),
    MF_KEY(M, "max_macroblocks_per_second", MF_KEY_U32, resolution.max_macroblocks_per_second),
    KP("max_static_macroblocks_per_second", MF_KEY_U32, resolution.max_static_macroblocks_per_second),
    MF_KEY(M, "max_bitrate", MF_KEY_U32, resolution.max_bitrate),
    MF_KEY_W(M, "standard", resolution.standard, mf_yes_no_words),
    FLAG("magic_match_display_hint_size", resolution.magic_match_display_hint_size),
    FLAG("magic_match_source_size", resolution.magic_match_source_size),
};

// Every scalar key in this hint is optional with a presence flag, so readers must check the
// _present members rather than trust a zero. roi takes up to four signed 32-bit values, matching
// the size of resolution_selection_hint.roi.
const mf_key_t kSelectionHint[] = {
    MF_KEY_LIST_OF(M, "display_aspect_ratio", MF_KEY_U16_LIST, resolution_selection_hint.display_aspect_ratio,
                   resolution_selection_hint.display_aspect_ratio_count, 2, nullptr),
    KP("display_width", MF_KEY_U32, resolution_selection_hint.display_width),
    KP("display_height", MF_KEY_U32, resolution_selection_hint.display_height),
    MF_KEY_LIST_OF(M, "roi", MF_KEY_S32_LIST, resolution_selection_hint.roi, resolution_selection_hint.roi_count, 4,
                   nullptr),
    KP("bit_rate", MF_KEY_U32, resolution_selection_hint.bit_rate),
    KP("stable_bit_rate", MF_KEY_U32, resolution_selection_hint.stable_bit_rate),
    KP("flags", MF_KEY_U32, resolution_selection_hint.flags),
    WP("dar_preference", resolution_selection_hint.dar_preference, kDarWords),
    KP("max_fps", MF_KEY_U32, resolution_selection_hint.max_fps),
    FLAG("bitrate_threshold_60fps", resolution_selection_hint.bitrate_threshold_60fps),
};

// The alpha entry follows FLAG's layout but sets the trailing field to 255 instead of 0, and is
// written out because KP has no argument for that field. border_exclude accepts up to four kEdges
// words, matching pane.border_exclude[4].
const mf_key_t kPane[] = {
    MF_KEY(M, "index", MF_KEY_S32, pane.index),
    MF_KEY(M, "x_denominator", MF_KEY_S16, pane.x_denominator),
    MF_KEY(M, "y_denominator", MF_KEY_S16, pane.y_denominator),
    MF_KEY(M, "width", MF_KEY_S16, pane.width),
    MF_KEY(M, "height", MF_KEY_S16, pane.height),
    MF_KEY(M, "x", MF_KEY_S16, pane.x),
    MF_KEY(M, "y", MF_KEY_S16, pane.y),
    MF_KEY_W(M, "input_mismatch_behaviour", pane.input_mismatch_behaviour, kMismatchWords),
    MF_KEY_W(M, "type", pane.type, kPaneTypes),
    KP("layer", MF_KEY_S16, pane.layer),
    {"alpha", MF_KEY_U8, 0, int32_t(offsetof(M, pane.alpha)), int32_t(offsetof(M, pane.alpha_present)), nullptr, 255},
    KP("blanking_timeout", MF_KEY_U32, pane.blanking_timeout),
    KP("uid", MF_KEY_U32, pane.uid),
    FLAG("clear_uid", pane.clear_uid),
    WP("border", pane.border, kOnOff),
    MF_KEY_LIST_OF(M, "border_exclude", MF_KEY_WORD_LIST, pane.border_exclude, pane.border_exclude_count, 4, kEdges),
    WP("highlight_border", pane.highlight_border, kOnOff),
    KP("background_argb", MF_KEY_U32_HEX, pane.background_argb),
    WP("focus_flag", pane.focus_flag, mf_yes_no_words),
    WP("loudest_speaker_flag", pane.loudest_speaker_flag, mf_yes_no_words),
    KP("spacing_crop_x", MF_KEY_U32, pane.spacing_crop_x),
    KP("spacing_crop_y", MF_KEY_U32, pane.spacing_crop_y),
    WP("centre_stream", pane.centre_stream, mf_yes_no_words),
    WP("left_stream", pane.left_stream, mf_yes_no_words),
    WP("right_stream", pane.right_stream, mf_yes_no_words),
};

// text_encoding and text_scale use the _WD and _D forms, which add a trailing number (0 and 100)
// that plain MF_KEY entries lack. font_index2 is the only font key with a presence flag.
const mf_key_t kInsertText[] = {
    MF_KEY(M, "index", MF_KEY_S32, insert_text.index),
    MF_KEY_WD(M, "text_encoding", insert_text.text_encoding, kEncodings, 0),
    MF_KEY(M, "text_group", MF_KEY_U32, insert_text.text_group),
    MF_KEY_D(M, "text_scale", MF_KEY_U16, insert_text.text_scale, 100),
    MF_KEY(M, "font_index", MF_KEY_U8, insert_text.font_index),
    KP("font_index2", MF_KEY_U8, insert_text.font_index2),
    MF_KEY_W(M, "background", insert_text.background, kTextBackgrounds),
    FLAG("wrap", insert_text.wrap),
};

// remove_text identifies the text element by its index alone.
const mf_key_t kRemoveText[] = {MF_KEY(M, "index", MF_KEY_S32, remove_text.index)};

// The two delay bounds are independent optional keys, so either may arrive without the other and
// each has its own _present member.
const mf_key_t kBuffering[] = {
    MF_KEY(M, "index", MF_KEY_S32, input_buffering_control.index),
    KP("min_delay_ms", MF_KEY_U32, input_buffering_control.min_delay_ms),
    KP("max_delay_ms", MF_KEY_U32, input_buffering_control.max_delay_ms),
};

// One table serves both pane_location_report and pane_text_report. Both write pane_report in the
// union, so only the returned message number tells the two apart.
const mf_key_t kPaneReport[] = {
    MF_KEY(M, "index", MF_KEY_S32, pane_report.index),
    MF_KEY_W(M, "enabled", pane_report.enabled, mf_yes_no_words),
};

// throttling, usage_reports and superscale all use this table. Each fills switch_key.enabled with
// a yes/no word, which readers compare against MF_VC_YES and MF_VC_NO.
const mf_key_t kSwitch[] = {MF_KEY_W(M, "enabled", switch_key.enabled, mf_yes_no_words)};

// Here index is optional, unlike the index keys of the other messages.
const mf_key_t kPreferredInput[] = {
    KP("index", MF_KEY_S32, preferred_input.index),
    WP("mode", preferred_input.mode, kPreferredModes),
    MF_KEY_W(M, "aggressive_delay", preferred_input.aggressive_delay, mf_yes_no_words),
};

// Only quality lacks a presence flag. It goes through MF_KEY_D with the trailing number 75.
const mf_key_t kSnapshot[] = {
    KP("width", MF_KEY_U32, snapshot.width),
    KP("height", MF_KEY_U32, snapshot.height),
    WP("preserve_aspect_ratio", snapshot.preserve_aspect_ratio, kAspectWords),
    MF_KEY_D(M, "quality", MF_KEY_U32, snapshot.quality, 75),
};

// handle and slot are read as 64-bit values. slot, mode, pane_index and blink_period are optional,
// while the geometry keys have no presence flag.
const mf_key_t kBlobRender[] = {
    MF_KEY(M, "handle", MF_KEY_U64, blob_render.handle),
    KP("slot", MF_KEY_U64, blob_render.slot),
    WP("mode", blob_render.mode, kBlobModes),
    KP("pane_index", MF_KEY_S32, blob_render.pane_index),
    MF_KEY(M, "x", MF_KEY_S16, blob_render.x),
    MF_KEY(M, "y", MF_KEY_S16, blob_render.y),
    MF_KEY(M, "z", MF_KEY_S16, blob_render.z),
    MF_KEY(M, "width", MF_KEY_S16, blob_render.width),
    MF_KEY(M, "height", MF_KEY_S16, blob_render.height),
    KP("blink_period", MF_KEY_U32, blob_render.blink_period),
};

// mode here uses MF_KEY_WD with the trailing number 2 and has no presence flag. blob_render and
// blob_remove instead take mode optionally through WP.
const mf_key_t kBlobAnimate[] = {
    KP("pane_index", MF_KEY_S32, blob_animate.pane_index),
    MF_KEY(M, "slot", MF_KEY_U64, blob_animate.slot),
    MF_KEY_WD(M, "mode", blob_animate.mode, kBlobModes, 2),
    MF_KEY_W(M, "type", blob_animate.type, kAnimatedVariables),
    WP("append", blob_animate.append, mf_yes_no_words),
    MF_KEY_W(M, "behaviour", blob_animate.behaviour, kRepeatModes),
    MF_KEY(M, "num_key_points", MF_KEY_U32, blob_animate.num_key_points),
};

// slot is the only key here without a presence flag.
const mf_key_t kBlobRemove[] = {
    MF_KEY(M, "slot", MF_KEY_U64, blob_remove.slot),
    WP("mode", blob_remove.mode, kBlobModes),
    KP("pane_index", MF_KEY_S32, blob_remove.pane_index),
};

// COLOUR expands to two entries: a word key under the colour's name, and a hex key whose name gets
// "_argb" appended by literal concatenation (for example "dock" and "dock_argb"). Each writes its
// own half of mf_video_compose_colour_key with its own presence flag, so one message may carry
// both.
#define COLOUR(name, f)                                                                   \
    MF_KEY_WP(M, name, default_colours.f.word, default_colours.f.word_present, kColours), \
        MF_KEY_P(M, name "_argb", MF_KEY_U32_HEX, default_colours.f.argb, default_colours.f.argb_present)
// Four COLOUR uses yield eight keys, covering the four colour members of default_colours.
const mf_key_t kDefaultColours[] = {
    COLOUR("border", border),
    COLOUR("highlight_border", highlight_border),
    COLOUR("background", background),
    COLOUR("dock", dock),
};
#undef COLOUR

const mf_key_t kRenderControl[] = {
    WP("suspended", render_control.suspended, mf_yes_no_words),
    KP("resume_delay", MF_KEY_U32, render_control.resume_delay),
    WP("force_software_renderer", render_control.force_software_renderer, mf_yes_no_words),
};

// Every key except resolution_switchup_delay is a valueless flag with a presence member. The delay
// is an optional unsigned value.
const mf_key_t kUsageHint[] = {
    FLAG("client_encoder", usage_hint.client_encoder),
    FLAG("server_encoder", usage_hint.server_encoder),
    FLAG("single_pane", usage_hint.single_pane),
    FLAG("no_overlay", usage_hint.no_overlay),
    FLAG("auto_crop", usage_hint.auto_crop),
    FLAG("fixed_framerate", usage_hint.fixed_framerate),
    FLAG("wait_on_first_frame", usage_hint.wait_on_first_frame),
    FLAG("freeform_layout", usage_hint.freeform_layout),
    FLAG("ntp_passthrough", usage_hint.ntp_passthrough),
    KP("resolution_switchup_delay", MF_KEY_U32, usage_hint.resolution_switchup_delay),
    FLAG("forward_csrc", usage_hint.forward_csrc),
};

const mf_key_t kDock[] = {
    WP("enabled", dock.enabled, mf_yes_no_words),
    KP("y_denominator", MF_KEY_S16, dock.y_denominator),
    KP("y", MF_KEY_S16, dock.y),
};

// automatic_limit and manual_limit draw on different word lists, so "off" stores 1 in the first
// and 2 in the second.
const mf_key_t kBandwidth[] = {
    WP("automatic_limit", bandwidth_optimization.automatic_limit, kAutomaticLimits),
    WP("manual_limit", bandwidth_optimization.manual_limit, kOnOff),
    KP("bit_rate", MF_KEY_U32, bandwidth_optimization.bit_rate),
};

const mf_key_t kTrace[] = {
    MF_KEY_W(M, "enabled", trace.enabled, mf_yes_no_words),
    KP("mask", MF_KEY_U32_HEX, trace.mask),
};

// time_90khz is read with the hex kind, like the ARGB and trace mask keys.
const mf_key_t kSetTimestamp[] = {KP("time_90khz", MF_KEY_U32_HEX, set_timestamp.time_90khz)};

// For border every key is optional, while highlight_border below requires its style and takes
// thickness through MF_KEY_D with 6.
const mf_key_t kBorder[] = {
    WP("style", border.style, kBorderStyles),
    KP("thickness", MF_KEY_U8, border.thickness),
    WP("ignore_alignment", border.ignore_alignment, mf_yes_no_words),
};

const mf_key_t kHighlightBorder[] = {
    MF_KEY_W(M, "style", highlight_border.style, kHighlightStyles),
    MF_KEY_D(M, "thickness", MF_KEY_U32, highlight_border.thickness, 6),
};

const mf_key_t kThrottle[] = {
    KP("min_throttle_level", MF_KEY_S32, set_throttle_level.min_throttle_level),
    KP("max_throttle_level", MF_KEY_S32, set_throttle_level.max_throttle_level),
};

const mf_key_t kPaneServerName[] = {MF_KEY(M, "uid", MF_KEY_U32, pane_server_name.uid)};

// KEYS expands to two initialisers: the table and its element count via sizeof. It therefore works
// only on a real array, not on a pointer to one.
#define KEYS(k) k, uint32_t(sizeof(k) / sizeof(k[0]))
// NO_ARGUMENT fills the first-line argument fields with no kind, offset 0 and no word list, for
// messages that take no word after their name.
#define NO_ARGUMENT MF_ARGUMENT_NONE, 0, nullptr
// WORDS records the offset in M of the field that receives the first-line words, together with the
// word-list set that supplies them.
#define WORDS(f, words) MF_ARGUMENT_WORDS, int32_t(offsetof(M, f)), words

// The entries follow mf_video_compose_message_number_t in order, from resolution as 1 to
// superscale as 29, and the parser is given only this table. A new message therefore belongs in
// step with a new enumerator. quality takes only its first-line word, and
// client_backchannel_message takes neither keys nor a word.
const mf_message_vocabulary_t kMessages[] = {
    {"resolution", KEYS(kResolution), WORDS(resolution.command, kResolutionWords)},
    {"resolution_selection_hint", KEYS(kSelectionHint), NO_ARGUMENT},
    {"quality", nullptr, 0, WORDS(quality.word, kQualityWords)},
    {"pane", KEYS(kPane), WORDS(pane.command, kPaneWords)},
    {"insert_text", KEYS(kInsertText), WORDS(insert_text.position, kTextPlaceWords)},
    {"remove_text", KEYS(kRemoveText), NO_ARGUMENT},
    {"input_buffering_control", KEYS(kBuffering), NO_ARGUMENT},
    {"pane_location_report", KEYS(kPaneReport), NO_ARGUMENT},
    {"pane_text_report", KEYS(kPaneReport), NO_ARGUMENT},
    {"throttling", KEYS(kSwitch), NO_ARGUMENT},
    {"preferred_input", KEYS(kPreferredInput), NO_ARGUMENT},
    {"snapshot", KEYS(kSnapshot), NO_ARGUMENT},
    {"blob_render", KEYS(kBlobRender), NO_ARGUMENT},
    {"blob_animate", KEYS(kBlobAnimate), NO_ARGUMENT},
    {"blob_remove", KEYS(kBlobRemove), NO_ARGUMENT},
    {"default_colours", KEYS(kDefaultColours), NO_ARGUMENT},
    {"render_control", KEYS(kRenderControl), NO_ARGUMENT},
    {"usage_hint", KEYS(kUsageHint), NO_ARGUMENT},
    {"dock", KEYS(kDock), NO_ARGUMENT},
    {"bandwidth_optimization", KEYS(kBandwidth), NO_ARGUMENT},
    {"client_backchannel_message", nullptr, 0, NO_ARGUMENT},
    {"trace", KEYS(kTrace), NO_ARGUMENT},
    {"set_timestamp", KEYS(kSetTimestamp), NO_ARGUMENT},
    {"usage_reports", KEYS(kSwitch), NO_ARGUMENT},
    {"border", KEYS(kBorder), NO_ARGUMENT},
    {"highlight_border", KEYS(kHighlightBorder), NO_ARGUMENT},
    {"set_throttle_level", KEYS(kThrottle), NO_ARGUMENT},
    {"pane_server_name", KEYS(kPaneServerName), NO_ARGUMENT},
    {"superscale", KEYS(kSwitch), NO_ARGUMENT},
};

} // namespace

// The vocabulary bundles the object name, the message table, its count and sizeof(M), so the
// generic parser knows the size of the record it writes into.
const mf_vocabulary_t mf_video_compose_vocabulary = {"video_compose", kMessages,
                                                     uint32_t(sizeof(kMessages) / sizeof(kMessages[0])), sizeof(M)};

// Forwards one control text to the generic grammar parser with this vocabulary. ctx and handle are
// passed through unchanged, and the parser's result is narrowed to int32_t.
int32_t mf_process_video_compose_message(mf_global_context* ctx, uint64_t handle, mf_video_compose_message_t* m,
                                         char* text, uint32_t length)
{
    return int32_t(mf_grammar_parse_for_object(&mf_video_compose_vocabulary, m, ctx, handle, text, length));
}
