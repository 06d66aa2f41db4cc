// The "video_compose" control messages applied to the object's compositor
// and context. Messages that name a missing pane, and settings the
// compositor cannot take, are refused with an error and change nothing.
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "common/text_utils/zq_string_utils.h"
#include "media/media_framework/video_compose/mf_video_compose.h"
#include "media/media_framework/video_compose/mf_video_compose_message.h"
#include "media/video/surface_draw/surface_draw.h"

namespace {

using M = mf_video_compose_message_t;

// Texts longer than this are refused rather than converted (code points on the heap).
constexpr uint32_t kLongestText = 65536;
// Each animation key point takes 20 bytes of the data block and at most six are taken, so a valid
// block is 20 to 120 bytes; three points need exactly 60.
constexpr uint32_t kKeyPointBytes = 20;
constexpr int32_t kMostKeyPoints = 6;

// Trace callback handed to the compositor. It formats into 512 bytes, so longer text is cut, and
// forwards with "%s" so percent signs in the result are not read as a format again; handle carries
// the object handle stored by trace() below.
void trace_entry(void* framework, void* handle, const char* format, ...)
{
    char text[512];
    va_list args;
    va_start(args, format);
    vsnprintf(text, sizeof(text), format, args);
    va_end(args);
    mf_trace(framework, uint64_t(uintptr_t(handle)), "%s", text);
}

// Checks a pane index before a pane message is applied, logging the message name and index when
// the pane is missing.
bool pane_exists(mf_video_compose_context* c, const char* message, int32_t index)
{
    if (compose_find_pane(c->compose, index) != nullptr)
        return true;
    mf_errorf(c->framework, c->handle, "%s: no pane %d in video compose.", message, index);
    return false;
}

// Command 2 clears the chooser's choices and command 3 is refused; any other command adds one
// choice built from the message.
void resolution(mf_video_compose_context* c, const M& m)
{
    const auto& k = m.resolution;
    video_compose_resolution_chooser_t* chooser = video_compose_get_resolution_chooser(c->compose);
    if (k.command == 2) {
        video_compose_resolution_chooser_reset(chooser);
        return;
    }
    if (k.command == 3) {
        mf_errorf(c->framework, c->handle, "Unrecognised video compose resolution command message.\n");
        return;
    }
    video_resolution_choice_t choice{};
    choice.width = k.width;
    choice.height = k.height;
    // An mpi of 0 is taken as 1.
    choice.mpi = k.mpi == 0 ? 1 : k.mpi;
    choice.standard = k.standard != MF_VC_NO;
    choice.match_1x1 = 0;
    choice.match_source = k.magic_match_source_size;
    choice.match_display = k.magic_match_display_hint_size;
    choice.par_num = k.pixel_aspect_ratio[0];
    choice.par_den = k.pixel_aspect_ratio[1];
    // frame_period = frequency[1] * 90000 / frequency[0], each half defaulting on its own. {30000,
    // 1001} gives 3003, {60, 1} gives 1500, both zero give 90090000 / 30000 = 3003, and {0, 1}
    // gives 90000 / 30000 = 3.
    const int64_t numerator =
        k.picture_clock_frequency[1] != 0 ? int64_t(k.picture_clock_frequency[1]) * 90000 : int64_t(90090000);
    const int64_t denominator = k.picture_clock_frequency[0] != 0 ? int64_t(k.picture_clock_frequency[0]) : 30000;
    choice.frame_period = uint32_t(numerator / denominator);
    choice.max_fs = k.max_framesize_in_macroblocks;
    choice.max_mbps = k.max_macroblocks_per_second;
    // max_static_mbps is 0 unless its presence flag is set.
    choice.max_static_mbps = k.max_static_macroblocks_per_second_present ? k.max_static_macroblocks_per_second : 0;
    choice.max_br = k.max_bitrate;
    video_compose_resolution_chooser_add(chooser, &choice);
}

// Applies only the hints that are present; display size and bit rate go to both the chooser and
// the compositor.
void selection_hint(mf_video_compose_context* c, const M& m)
{
    const auto& k = m.resolution_selection_hint;
    video_compose_resolution_chooser_t* chooser = video_compose_get_resolution_chooser(c->compose);
    if (k.display_width_present && k.display_height_present) {
        video_compose_resolution_chooser_display_size_hint(chooser, int(k.display_width), int(k.display_height));
        // A region of interest is passed only with exactly four values; any other count sends
        // zeros.
        if (k.roi_count == 4)
            video_compose_display_size_hint(c->compose, int(k.display_width), int(k.display_height), k.roi[0],
                                            k.roi[1], k.roi[2], k.roi[3]);
        else
            video_compose_display_size_hint(c->compose, int(k.display_width), int(k.display_height), 0, 0, 0, 0);
    }
    if (k.display_aspect_ratio_count == 2)
        video_compose_resolution_chooser_display_aspect_ratio_hint(chooser, k.display_aspect_ratio[0],
                                                                   k.display_aspect_ratio[1]);
    if (k.bit_rate_present) {
        video_compose_resolution_chooser_bit_rate_hint(chooser, k.bit_rate);
        video_compose_bit_rate_hint(c->compose, k.bit_rate);
    }
    if (k.stable_bit_rate_present)
        video_compose_stable_bit_rate_hint(c->compose, k.stable_bit_rate);
    if (k.flags_present)
        video_compose_set_remote_flags(c->compose, k.flags);
    // dar_preference 1 gives (false, false), 2 gives (true, true), and any other value gives
    // (true, false).
    if (k.dar_preference_present)
        video_compose_resolution_chooser_dar_preference(chooser, k.dar_preference != 1, k.dar_preference == 2);
    if (k.max_fps_present)
        video_compose_set_max_fps(c->compose, int32_t(k.max_fps));
    // Only the presence of this key counts: the compositor always gets 1, whatever threshold value
    // came with it.
    if (k.bitrate_threshold_60fps_present)
        video_compose_set_60fps_threshold(c->compose, 1);
}

void preferred_input(mf_video_compose_context* c, const M& m)
{
    const auto& k = m.preferred_input;
    // The index is applied even when no mode comes with it.
    if (k.index_present)
        c->preferred_input = k.index;
    if (!k.mode_present)
        return;
    // Mode 1 turns tracking on. Mode 2 turns it on and sets the index to -1, overriding an index
    // in the same message. Mode 3 turns tracking off; any other mode leaves it unchanged.
    if (k.mode == 1) {
        c->preferred_input_tracking = true;
    } else if (k.mode == 2) {
        c->preferred_input_tracking = true;
        c->preferred_input = -1;
    } else if (k.mode == 3) {
        c->preferred_input_tracking = false;
    }
    // aggressive_delay is rewritten whenever a mode is present, so a mode without the flag turns
    // it off.
    c->aggressive_delay = k.aggressive_delay == MF_VC_YES;
}

void snapshot(mf_video_compose_context* c, const M& m)
{
    const auto& k = m.snapshot;
    snapshot_data request;
    memset(&request, 0, sizeof(request));
    request.framework = c->framework;
    request.handle = c->handle;
    request.width = k.width;
    request.height = k.height;
    // Quality keeps only its low 8 bits: 300 becomes 44.
    request.quality = uint8_t(k.quality & 0xff);
    // preserve_aspect_ratio 1 keeps the aspect ratio, 2 keeps it and crops, and any other value
    // does neither.
    request.preserve_aspect_ratio = k.preserve_aspect_ratio == 1 || k.preserve_aspect_ratio == 2;
    request.crop = k.preserve_aspect_ratio == 2;
    request.pending = true;
    request.completion = mf_do_snapshot;
    video_compose_snaphot(c->compose, &request);
}

uint32_t colour_code(uint32_t word)
{
    switch (word) {
    case 2:
        return 2;  // white
    case 3:
    case 4:
        return 4;  // grey, gray
    case 5:
        return 3;  // red
    default:
        return 1;  // black and any other word
    }
}

void default_colours(mf_video_compose_context* c, const M& m)
{
    const auto& k = m.default_colours;
    const struct
    {
        const mf_video_compose_colour_key& key;
        void (*set)(video_compose_t*, uint32_t);
    } colours[] = {
        {k.border, video_compose_set_border_colour},
        {k.highlight_border, video_compose_set_highlight_border_colour},
        {k.background, video_compose_set_background_colour},
        {k.dock, video_compose_set_dock_colour},
    };
    // Each colour applies its ARGB value first and then its word, so with both present the word
    // wins.
    for (const auto& colour : colours) {
        if (colour.key.argb_present)
            colour.set(c->compose, uint32_t(videoutil_colour_argb(colour.key.argb)));
        if (colour.key.word_present)
            colour.set(c->compose, colour_code(colour.key.word));
    }
}

void usage_hint(mf_video_compose_context* c, const M& m)
{
    const auto& k = m.usage_hint;
    // Starts from the compositor's current hint, so fields this message does not name keep their
    // values; present keys only ever set a flag, never clear one.
    video_compose_usage_hint hint{};
    video_compose_get_usage_hint(c->compose, &hint);
    if (k.client_encoder_present)
        hint.client_encoder = 1;
    if (k.server_encoder_present)
        hint.server_encoder = 1;
    if (k.single_pane_present)
        hint.single_pane = 1;
    if (k.no_overlay_present)
        hint.no_overlay = 1;
    if (k.auto_crop_present)
        hint.auto_crop = 1;
    // wait_on_first_frame also turns on fixed_framerate.
    if (k.fixed_framerate_present || k.wait_on_first_frame_present)
        hint.fixed_framerate = 1;
    if (k.wait_on_first_frame_present)
        hint.wait_on_first_frame = 1;
    if (k.freeform_layout_present)
        hint.freeform_layout = 1;
    if (k.ntp_passthrough_present)
        hint.ntp_passthrough = 1;
    // switch_up_delay is the message value times 90: 500 becomes 45000.
    if (k.resolution_switchup_delay_present)
        hint.switch_up_delay = k.resolution_switchup_delay * 90;
    if (k.forward_csrc_present)
        hint.forward_csrc = 1;
    video_compose_set_usage_hint(c->compose, hint);
}

void bandwidth_optimization(mf_video_compose_context* c, const M& m)
{
    const auto& k = m.bandwidth_optimization;
    // automatic_limit 1 switches the automatic limit off. Values 2, 3 and 4 switch it on with
    // factors 80, 128 and 256, which in 1/128 units are 62.5%, 100% and 200% of the desired
    // bandwidth. Other values change nothing.
    if (k.automatic_limit_present) {
        static const uint32_t kFactors[] = {0, 0, 80, 128, 256};
        if (k.automatic_limit == 1) {
            c->automatic_limit = false;
            c->automatic_limit_factor = 0;
        } else if (k.automatic_limit >= 2 && k.automatic_limit <= 4) {
            c->automatic_limit = true;
            c->automatic_limit_factor = kFactors[k.automatic_limit];
        }
    }
    if (k.manual_limit_present) {
        // manual_limit 1 keeps the stored bit rate; 2 turns manual limiting off and zeroes the
        // rate.
        if (k.manual_limit == 1) {
            c->manual_limit = true;
        } else if (k.manual_limit == 2) {
            c->manual_limit = false;
            c->manual_limit_bit_rate = 0;
        }
    }
    // The bit rate is stored after the switch, so a message with manual_limit 2 and a bit rate
    // still keeps that rate for a later switch-on.
    if (k.bit_rate_present)
        c->manual_limit_bit_rate = k.bit_rate;
}

void border(mf_video_compose_context* c, const M& m)
{
    const auto& k = m.border;
    if (k.thickness_present)
        video_compose_set_border_thickness(c->compose, k.thickness);
    if (k.ignore_alignment_present)
        video_compose_set_border_ignore_alignment(c->compose, k.ignore_alignment == MF_VC_YES);
    if (k.style_present) {
        // Styles 1 to 3 map to compositor styles 0 to 2; any other style is reported and the
        // centred style is set.
        if (k.style >= 1 && k.style <= 3) {
            video_compose_set_border_style(c->compose, int32_t(k.style - 1));
        } else {
            mf_errorf(c->framework, c->handle, "Unrecognised video compose border style: %d\n", int(k.style));
            video_compose_set_border_style(c->compose, VIDEO_COMPOSE_BORDER_CENTRED);
        }
    }
}

void trace(mf_video_compose_context* c, const M& m)
{
    // Disabled tracing passes a zero-initialised structure, which replaces any earlier callback.
    // Enabled tracing passes the framework, the handle as a pointer and the mask in spare.
    zq_trace_stuff t{};
    if (m.trace.enabled == MF_VC_YES) {
        t.context1 = c->framework;
        t.context2 = reinterpret_cast<void*>(uintptr_t(c->handle));
        t.spare = reinterpret_cast<void*>(uintptr_t(m.trace.mask));
        t.fn = trace_entry;
    }
    video_compose_set_trace(c->compose, t);
}

void set_throttle_level(mf_object_t* object, const M& m)
{
    const auto& k = m.set_throttle_level;
    // Throttle bounds keep their low 8 bits, read as signed: 200 becomes -56.
    if (k.min_throttle_level_present)
        object->min_throttle_level = int8_t(uint8_t(k.min_throttle_level & 0xff));
    if (k.max_throttle_level_present)
        object->max_throttle_level = int8_t(uint8_t(k.max_throttle_level & 0xff));
}

// ---- panes ----

void configure_pane(mf_video_compose_context* c, const M& m)
{
    // Applies the pane settings present in the message, both right after a create and for
    // configure commands.
    const auto& k = m.pane;
    video_compose_t* v = c->compose;
    const int index = k.index;
    // Position changes only when both denominators and the size are at least 1; otherwise it is
    // left as it was.
    if (k.x_denominator >= 1 && k.y_denominator >= 1 && k.width >= 1 && k.height >= 1)
        compose_set_pane_position(v, index, k.x_denominator, k.y_denominator, k.x, k.y, k.width, k.height);
    // Mismatch behaviour 1 pads 100 percent, 2 pads 0 and 3 pads 50; any other nonzero value is
    // reported and 50 is still set.
    if (k.input_mismatch_behaviour != 0) {
        int32_t percent = 50;
        if (k.input_mismatch_behaviour == 1)
            percent = 100;
        else if (k.input_mismatch_behaviour == 2)
            percent = 0;
        else if (k.input_mismatch_behaviour != 3)
            mf_errorf(c->framework, c->handle, "Unrecognised video compose pane mismatch behaviour.\n");
        compose_set_pane_pad_factor(v, index, percent);
    }
    // Transparency is for panes without a producer only.
    const bool transparent = k.type == 4;
    compose_pane_t* p = compose_find_pane(v, index);
    // Transparency is refused for a pane with a connected input. Every other case sets it, so any
    // type other than 4 clears it.
    if (transparent && p != nullptr && p->input.connected_to != nullptr)
        mf_errorf(c->framework, c->handle, "pane: pane %d has a connected input and cannot be transparent.", index);
    else
        compose_set_pane_transparent(v, index, transparent);
    // Type 1 passes (true, true), type 2 (true, false), and type 3 or above 4 (false, false); type
    // 0 leaves significance alone.
    if (k.type != 0 && !transparent)
        compose_set_pane_set_significance(v, index, k.type == 1 || k.type == 2, k.type == 1);
    // Each stream call names one of centre, left or right by its set flag, leaving the other two
    // untouched.
    if (k.centre_stream_present)
        compose_set_pane_stream_flags(v, index, true, k.centre_stream == MF_VC_YES, false, false, false, false);
    if (k.left_stream_present)
        compose_set_pane_stream_flags(v, index, false, false, true, k.left_stream == MF_VC_YES, false, false);
    if (k.right_stream_present)
        compose_set_pane_stream_flags(v, index, false, false, false, false, true, k.right_stream == MF_VC_YES);
    if (k.blanking_timeout_present)
        video_compose_set_pane_blanking_timeout_ms(v, index, int32_t(k.blanking_timeout));
    if (k.border_present) {
        if (k.border == 1 || k.border == 2)
            video_compose_set_pane_border(v, index, k.border == 1);
        else
            mf_errorf(c->framework, c->handle, "pane: border takes on or off; pane %d border unchanged.", index);
    }
    // Edge n sets bit n-1, taken from the first four listed edges, so edges {1, 3} give 5. The
    // mask is always applied, so a message with no edges clears the exclusions.
    uint8_t mask = 0;
    for (uint32_t i = 0; i < k.border_exclude_count && i < 4; i++) {
        const uint32_t edge = k.border_exclude[i];
        if (edge >= 1 && edge <= 4)
            mask |= uint8_t(1u << (edge - 1));
        else
            mf_errorf(c->framework, c->handle, "Unrecognised edge in border exclude message: %d\n", int(edge));
    }
    video_compose_set_pane_border_exclude(v, index, mask);
    if (k.highlight_border_present) {
        if (k.highlight_border == 1 || k.highlight_border == 2)
            video_compose_set_pane_highlight_border(v, index, k.highlight_border == 1);
        else
            mf_errorf(c->framework, c->handle,
                      "pane: highlight_border takes on or off; pane %d highlight border unchanged.", index);
    }
    if (k.background_argb_present)
        video_compose_set_pane_background_colour(v, index, uint32_t(videoutil_colour_argb(k.background_argb)));
    if (k.uid_present)
        compose_set_pane_uid(v, index, true, k.uid);
    if (k.clear_uid_present)
        compose_set_pane_uid(v, index, false, 0);
    if (k.layer_present)
        compose_set_layer(v, index, k.layer);
    if (k.alpha_present)
        compose_set_alpha(v, index, k.alpha);
    // Focus and loudest-speaker flags change only on an explicit yes or no.
    if (k.focus_flag == MF_VC_YES || k.focus_flag == MF_VC_NO)
        compose_set_focus_flag(v, index, k.focus_flag == MF_VC_YES);
    if (k.loudest_speaker_flag == MF_VC_YES || k.loudest_speaker_flag == MF_VC_NO)
        compose_set_loudest_speaker_flag(v, index, k.loudest_speaker_flag == MF_VC_YES);
    if (k.spacing_crop_x_present)
        compose_set_spacing_crop_x(v, index, k.spacing_crop_x);
    if (k.spacing_crop_y_present)
        compose_set_spacing_crop_y(v, index, k.spacing_crop_y);
}

void pane(mf_video_compose_context* c, const M& m)
{
    const auto& k = m.pane;
    // Command 1 creates and then configures, 2 destroys, 4 flushes without an existence check, 0
    // and 3 configure an existing pane, and others are refused.
    switch (k.command) {
    case 1:  // create
        if (compose_find_pane(c->compose, k.index) != nullptr) {
            mf_errorf(c->framework, c->handle, "pane create: pane %d exists already in video compose.", k.index);
            return;
        }
        // Creation needs a free slot below VIDEO_COMPOSE_MAX_PANES and a successful allocation;
        // either failure is reported and no configuration is applied.
        if (c->compose->pane_count >= VIDEO_COMPOSE_MAX_PANES || !compose_allocate_pane(c->compose, k.index)) {
            mf_errorf(c->framework, c->handle, "pane create: no room for pane %d, %d panes in video compose.", k.index,
                      VIDEO_COMPOSE_MAX_PANES);
            return;
        }
        configure_pane(c, m);
        return;
    case 2:  // destroy
        if (pane_exists(c, "pane destroy", k.index))
            compose_destroy_pane(c->compose, k.index);
        return;
    case 4:  // flush
        compose_flush_pane(c->compose, k.index);
        return;
    case 0:
    case 3:
        if (pane_exists(c, "pane configure", k.index))
            configure_pane(c, m);
        return;
    default:
        mf_errorf(c->framework, c->handle, "Unrecognised video compose pane command message.\n");
        return;
    }
}

void insert_text(mf_video_compose_context* c, const M& m, mf_data_block_t* block)
{
    const auto& k = m.insert_text;
    // A missing block or data removes the pane's text; a block over kLongestText is refused and
    // the text kept.
    if (!pane_exists(c, "insert_text", k.index))
        return;
    if (block == nullptr || block->data == nullptr) {
        compose_remove_pane_text(c->compose, k.index);
        return;
    }
    if (block->length > kLongestText) {
        mf_errorf(c->framework, c->handle, "insert_text: %u bytes of text, at most %u taken; text unchanged.",
                  block->length, kLongestText);
        return;
    }
    int8_t vertical = 0;
    // Vertical 1 gives -1, 3 gives 1, and 0 and 2 give 0; horizontal 1 gives 1, 2 gives -1 and 0
    // gives 0. An unrecognised value is reported and 0 is kept.
    switch (k.position[0]) {
    case 0:
    case 2:
        break;
    case 1:
        vertical = -1;
        break;
    case 3:
        vertical = 1;
        break;
    default:
        mf_errorf(c->framework, c->handle, "Unrecognised video compose vertical text position.\n");
        break;
    }
    int8_t horizontal = 0;
    switch (k.position[1]) {
    case 0:
        break;
    case 1:
        horizontal = 1;
        break;
    case 2:
        horizontal = -1;
        break;
    default:
        mf_errorf(c->framework, c->handle, "Unrecognised video compose horizontal text position.\n");
        break;
    }
    // One code point per input byte is enough for each encoding handled; the minimum of 1 avoids a
    // zero-size request for an empty block.
    const uint32_t capacity = block->length > 0 ? block->length : 1;
    auto* code_points =
        static_cast<uint32_t*>(mf_malloc(c->framework, uint64_t(capacity) * sizeof(uint32_t), "mf compose text"));
    if (code_points == nullptr) {
        mf_errorf(c->framework, c->handle, "insert_text: no memory for the text; text unchanged.");
        return;
    }
    uint32_t count = 0;
    switch (k.text_encoding) {
    case 0:
        count = zq_ascii_to_utf32(code_points, capacity, reinterpret_cast<const char*>(block->data), block->length,
                                  nullptr);
        break;
    case 1:
        count = zq_utf8_to_utf32(code_points, capacity, block->data, block->length, nullptr);
        break;
    // UTF-32 takes whole 4-byte units only: a 10-byte block gives 2 code points and drops the last
    // 2 bytes.
    case 2:
        count = block->length / 4;
        memcpy(code_points, block->data, size_t(count) * 4);
        break;
    // An unknown encoding is reported; count stays 0 and an empty text is still added below.
    default:
        mf_errorf(c->framework, c->handle, "Unrecognised video compose text encoding.\n");
        break;
    }
    // Backgrounds 1 to 3 pass through and 0 stays 0; any other value is reported and 0 is used.
    uint8_t background = 0;
    if (k.background >= 1 && k.background <= 3)
        background = uint8_t(k.background);
    else if (k.background != 0)
        mf_errorf(c->framework, c->handle, "Unrecognised video compose text background type.\n");
    // 255 goes in as the second font when none is given.
    const uint8_t second_font = k.font_index2_present ? k.font_index2 : 255;
    compose_add_pane_text(c->compose, k.index, code_points, count, vertical, horizontal, k.text_group, k.text_scale,
                          k.font_index, second_font, background, k.wrap);
    // The code-point buffer is freed as soon as the add returns.
    mf_free(c->framework, code_points);
}

void blob_render(mf_video_compose_context* c, const M& m)
{
    const auto& k = m.blob_render;
    // The slot defaults to the blob handle.
    const uint64_t slot = k.slot_present ? k.slot : k.handle;
    // Modes 1 and 2 address a pane and need it to exist; mode 3 skips the pane check, and any
    // other mode does nothing.
    if ((k.mode == 1 || k.mode == 2) && !pane_exists(c, "blob_render", k.pane_index))
        return;
    if (k.mode == 1)
        compose_set_pane_input_overlay_blob(c->compose, k.pane_index, slot, k.x, k.y, k.z, k.width, k.height,
                                            k.handle, k.blink_period);
    else if (k.mode == 2)
        compose_set_pane_overlay_blob(c->compose, k.pane_index, slot, k.x, k.y, k.z, k.width, k.height, k.handle,
                                      k.blink_period);
    else if (k.mode == 3)
        compose_set_overlay_blob(c->compose, k.pane_index, slot, k.x, k.y, k.z, k.width, k.height, k.handle,
                                 k.blink_period);
}

void blob_animate(mf_video_compose_context* c, const M& m, mf_data_block_t* block)
{
    const auto& k = m.blob_animate;
    const char* fault = nullptr;
    // Checks run in order and only the first fault is reported. Valid types are 1, 2 and 5, giving
    // variables 0, 1 and 4, and the block must be exactly num_key_points * 20 bytes. Modes here
    // run 0 to 2, one lower than in blob_render, and mode 2 skips the pane check.
    if (k.type == 0 || k.type > 5 || k.type == 3 || k.type == 4)
        fault = "an animated variable of x, y or alpha is needed";
    else if (block == nullptr || block->data == nullptr)
        fault = "no key points";
    else if (k.num_key_points == 0 || k.num_key_points > uint32_t(kMostKeyPoints))
        fault = "one to six key points are needed";
    else if (block->length != k.num_key_points * kKeyPointBytes)
        fault = "the key points do not fill the data";
    else if (k.mode > 2)
        fault = "no such mode";
    else if (k.mode < 2 && compose_find_pane(c->compose, k.pane_index) == nullptr)
        fault = "no such pane";
    if (fault != nullptr) {
        mf_errorf(c->framework, c->handle, "blob_animate: %s; animation unchanged.", fault);
        return;
    }
    animation::description_t d{};
    memcpy(d.key_points, block->data, block->length);
    d.num_key_points = int32_t(k.num_key_points);
    // Behaviour 2 gives end behaviour 1, 3 gives 2, and anything else gives 0.
    d.end_behaviour = k.behaviour == 2 ? 1 : k.behaviour == 3 ? 2 : 0;
    const int variable = int(k.type - 1);
    // Appending holds unless the message says no.
    const bool append = k.append != MF_VC_NO;
    bool taken = false;
    if (k.mode == 0)
        taken = compose_set_pane_input_overlay_blob_animation(c->compose, k.pane_index, k.slot, variable, append, d);
    else if (k.mode == 1)
        taken = compose_set_pane_overlay_blob_animation(c->compose, k.pane_index, k.slot, variable, append, d);
    else
        taken = compose_set_overlay_blob_animation(c->compose, k.pane_index, k.slot, variable, append, d);
    // A refusal from the compositor is reported, and the description is dropped.
    if (!taken)
        mf_errorf(c->framework, c->handle, "blob_animate: the overlay cannot take the animation; animation unchanged.");
}

void blob_remove(mf_video_compose_context* c, const M& m)
{
    const auto& k = m.blob_remove;
    // Same mode numbering and pane check as blob_render.
    if ((k.mode == 1 || k.mode == 2) && !pane_exists(c, "blob_remove", k.pane_index))
        return;
    if (k.mode == 1)
        compose_remove_pane_input_overlay_blob(c->compose, k.pane_index, k.slot);
    else if (k.mode == 2)
        compose_remove_pane_overlay_blob(c->compose, k.pane_index, k.slot);
    else if (k.mode == 3)
        compose_remove_overlay_blob(c->compose, k.pane_index, k.slot);
}

// Dispatches a parsed message by number; numbers not listed are ignored without an error.
void apply(mf_video_compose_context* c, mf_object_t* object, int32_t number, const M& m, mf_data_block_t* block)
{
    video_compose_t* v = c->compose;
    switch (number) {
    case MF_VIDEO_COMPOSE_RESOLUTION:
        resolution(c, m);
        break;
    case MF_VIDEO_COMPOSE_RESOLUTION_SELECTION_HINT:
        selection_hint(c, m);
        break;
    case MF_VIDEO_COMPOSE_QUALITY:
        // Quality word 2 turns the chooser's quality setting on; any other word turns it off.
        video_compose_resolution_chooser_set_quality(video_compose_get_resolution_chooser(v), m.quality.word == 2);
        break;
    case MF_VIDEO_COMPOSE_PANE:
        pane(c, m);
        break;
    case MF_VIDEO_COMPOSE_INSERT_TEXT:
        insert_text(c, m, block);
        break;
    case MF_VIDEO_COMPOSE_REMOVE_TEXT:
        if (pane_exists(c, "remove_text", m.remove_text.index))
            compose_remove_pane_text(v, m.remove_text.index);
        break;
    case MF_VIDEO_COMPOSE_INPUT_BUFFERING_CONTROL: {
        const auto& k = m.input_buffering_control;
        // Delays apply only to an existing pane, each one only when present.
        if (!pane_exists(c, "input_buffering_control", k.index))
            break;
        if (k.min_delay_ms_present)
            video_compose_set_min_delay(v, k.index, int32_t(k.min_delay_ms));
        if (k.max_delay_ms_present)
            video_compose_set_max_delay(v, k.index, int32_t(k.max_delay_ms));
        break;
    }
    case MF_VIDEO_COMPOSE_PANE_LOCATION_REPORT:
        if (pane_exists(c, "pane_location_report", m.pane_report.index))
            video_compose_set_pane_location_report(v, m.pane_report.index, m.pane_report.enabled == MF_VC_YES);
        break;
    case MF_VIDEO_COMPOSE_PANE_TEXT_REPORT:
        if (pane_exists(c, "pane_text_report", m.pane_report.index))
            video_compose_set_pane_text_report(v, m.pane_report.index, m.pane_report.enabled == MF_VC_YES);
        break;
    case MF_VIDEO_COMPOSE_THROTTLING:
        video_compose_throttle_enable(v, m.switch_key.enabled == MF_VC_YES);
        break;
    case MF_VIDEO_COMPOSE_PREFERRED_INPUT:
        preferred_input(c, m);
        break;
    case MF_VIDEO_COMPOSE_SNAPSHOT:
        snapshot(c, m);
        break;
    case MF_VIDEO_COMPOSE_BLOB_RENDER:
        blob_render(c, m);
        break;
    case MF_VIDEO_COMPOSE_BLOB_ANIMATE:
        blob_animate(c, m, block);
        break;
    case MF_VIDEO_COMPOSE_BLOB_REMOVE:
        blob_remove(c, m);
        break;
    case MF_VIDEO_COMPOSE_DEFAULT_COLOURS:
        default_colours(c, m);
        break;
    case MF_VIDEO_COMPOSE_RENDER_CONTROL: {
        const auto& k = m.render_control;
        if (k.resume_delay_present)
            compose_set_resume_delay(v, k.resume_delay);
        if (k.suspended_present)
            compose_set_suspended(v, k.suspended == MF_VC_YES);
        if (k.force_software_renderer_present)
            compose_set_force_software_renderer(v, k.force_software_renderer == MF_VC_YES);
        break;
    }
    case MF_VIDEO_COMPOSE_USAGE_HINT:
        usage_hint(c, m);
        break;
    case MF_VIDEO_COMPOSE_DOCK:
        // Passes each dock setting together with its presence flag.
        video_compose_set_dock(v, m.dock.enabled_present, m.dock.enabled == MF_VC_YES, m.dock.y_denominator_present,
                               uint32_t(m.dock.y_denominator), m.dock.y_present, uint32_t(m.dock.y));
        break;
    case MF_VIDEO_COMPOSE_BANDWIDTH_OPTIMIZATION:
        bandwidth_optimization(c, m);
        break;
    case MF_VIDEO_COMPOSE_CLIENT_BACKCHANNEL_MESSAGE:
        // The backchannel message needs a non-empty block.
        if (block == nullptr || block->data == nullptr || block->length == 0)
            mf_errorf(c->framework, c->handle, "client_backchannel_message: no message block.");
        else
            video_compose_client_backchannel_message_rx(v, block->data, int(block->length));
        break;
    case MF_VIDEO_COMPOSE_TRACE:
        trace(c, m);
        break;
    case MF_VIDEO_COMPOSE_SET_TIMESTAMP:
        video_compose_set_sample_time(v, m.set_timestamp.time_90khz);
        break;
    case MF_VIDEO_COMPOSE_USAGE_REPORTS:
        c->usage_reports = m.switch_key.enabled == MF_VC_YES;
        break;
    case MF_VIDEO_COMPOSE_BORDER:
        border(c, m);
        break;
    case MF_VIDEO_COMPOSE_HIGHLIGHT_BORDER:
        // Highlight style 1 or 2 maps to 0 or 1 with the thickness; other styles are ignored
        // without an error.
        if (m.highlight_border.style == 1 || m.highlight_border.style == 2)
            video_compose_set_highlight_border_style(v, m.highlight_border.style - 1,
                                                     uint16_t(m.highlight_border.thickness));
        break;
    case MF_VIDEO_COMPOSE_SET_THROTTLE_LEVEL:
        set_throttle_level(object, m);
        break;
    case MF_VIDEO_COMPOSE_PANE_SERVER_NAME:
        // The server name comes from the block; without one the message does nothing.
        if (block != nullptr && block->data != nullptr)
            video_compose_set_pane_data(v, 35, m.pane_server_name.uid, block->data, int32_t(block->length));
        break;
    case MF_VIDEO_COMPOSE_SUPERSCALE:
        video_compose_enable_superscale(v, m.switch_key.enabled == MF_VC_YES);
        break;
    default:
        break;
    }
}

} // namespace

// Parses first, then applies. A parse result of 0 is reported; a parsed message is dropped without
// an error when the object has no context or compositor.
void mf_video_compose_process_message(mf_global_context* ctx, mf_object_t* object, char* text, uint32_t length,
                                      mf_data_block_t* block)
{
    // The activity labels bracket the whole message, so another thread can see that it is in
    // progress.
    __atomic_store_n(&object->activity, static_cast<const char*>("compose message"), __ATOMIC_RELAXED);
    mf_video_compose_context* c = static_cast<mf_video_compose_context*>(object->state);
    M m;
    const int32_t number = mf_process_video_compose_message(ctx, object->handle, &m, text, length);
    if (number == 0)
        mf_errorf(ctx, object->handle, "Unrecognised video compose message.\n");
    else if (c != nullptr && c->compose != nullptr)
        apply(c, object, number, m, block);
    __atomic_store_n(&object->activity, static_cast<const char*>("compose message done"), __ATOMIC_RELAXED);
}
