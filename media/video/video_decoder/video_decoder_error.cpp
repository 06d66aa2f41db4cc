/*
 * Turns numeric video decoder error codes into short texts, records the first error into a
 * caller's slot, and offers a debug command that switches printing of each set error on or off.
 * The texts sit in three tables covering codes 0 to 50, 61 to 71 and 97 to 100, and every other
 * code reads "unknown". video_decoder_set_error reads the show_decoder_errors flag that
 * error_command writes, so printing follows the latest enable or disable.
 */
#include "media/video/video_decoder/video_decoder_error.h"

#include <cstdio>
#include <cstring>

#include "common/text_utils/zq_printf.h"
#include "media/media_common/zq_media_util/media_debug_command.h"

// Read by video_decoder_set_error to decide whether to print; starts off and is changed by the
// show_decoder_errors debug command.
bool show_decoder_errors = false;

namespace {

// Indexed directly by code, so entry n is the text for code n; the 51 entries cover codes 0 to 50
// and must match the bound checked in video_decoder_error_to_string.
const char* const kTexts[] = {
    "ok", "bad pps", "bad sps", "unsupported poc", "unsupported feature", "coefficient error", "missing macroblocks",
    "wrong frame", "dropped packet", "bad mba start", "bad reference frame", "parameter set mid-frame",
    "bad fu-a start", "fu-a buffer overflow", "unknown type", "unterminated fu-a", "stap-a overrun", "out of sync",
    "bad payload header", "frame num gap", "bad packet", "bad resolution", "fu-a dropped packet",
    "unsupported slice type", "bad b8mode", "gpu decode error", "reset", "zq rpb bad history hash",
    "zq rpb bad ltr timestamp", "missing macroblocks at end", "bitbuffer overflow", "bad sequence header",
    "bad entry point header", "bad frame header", "unhandled start code", "zq rpb bad operation",
    "passthrough encoder out of sync", "unsupported feature b8", "unsupported feature multi ref",
    "unsupported feature cabac", "unsupported feature pic reordering", "unsupported feature tr8x8", "bad cbp",
    "bad chroma ipredmode", "fu-a error", "bad temporal layer", "missing pacsi", "missing nalu",
    "unsupported feature weighted prediction", "unsupported feature quant matrices", "bad i8 mode"};

// Covers codes 61 to 71, entry n holding code 61 + n; a new entry needs the upper bound below
// raised to match.
const char* const kDpbTexts[] = {"bad DPB reordering operation",     "trying to init empty DPB L0 list",
                                 "bad MMCO operation",               "duplicate frame number in DPB",
                                 "invalid value for cabac_init_idc", "invalid value for slice_qp_delta",
                                 "invalid value of max_num_ref_frames", "bad slice header",
                                 "too many mmco operations",         "bad intra prediction mode",
                                 "internal error missing ref frame"};

// Covers codes 97 to 100, entry n holding code 97 + n.
const char* const kHeaderTexts[] = {"can't start sequence", "bad picture header", "no start code",
                                    "unspecified error"};

// argv[1] of "enable" or "disable" sets the switch; any other word, or no argument, leaves it
// unchanged, and the current state is printed in every case.
bool error_command(unsigned long context, media_debug_command_print_fn print, int argc, const char** argv, void*)
{
    if (argc >= 2 && strcmp(argv[1], "enable") == 0)
        __atomic_store_n(&show_decoder_errors, true, __ATOMIC_RELAXED);
    else if (argc >= 2 && strcmp(argv[1], "disable") == 0)
        __atomic_store_n(&show_decoder_errors, false, __ATOMIC_RELAXED);
    print(context, "show_decoder_errors %s\n", show_decoder_errors ? "enabled" : "disabled");
    // Reports the command as handled even when the argument was not recognised.
    return true;
}

} // namespace

// Returns a static text, never null: code 63 gives kDpbTexts[2], "bad MMCO operation", while codes
// 51 to 60, 72 to 96 and above 100 give "unknown".
const char* video_decoder_error_to_string(uint32_t code)
{
    if (code <= 50)
        return kTexts[code];
    if (code >= 61 && code <= 71)
        return kDpbTexts[code - 61];
    if (code >= 97 && code <= 100)
        return kHeaderTexts[code - 97];
    return "unknown";
}

void video_decoder_set_error(video_decoder_error_t* slot, uint32_t code)
{
    // Code 0 and a null slot do nothing, not even the debug print.
    if (code == 0 || !slot)
        return;
    if (__atomic_load_n(&show_decoder_errors, __ATOMIC_RELAXED))
        zq_printf("video decoder es %p: error %d (%s)\n", static_cast<void*>(slot), int(code),
                  video_decoder_error_to_string(code));
    // Only the first error since the slot was last OK is kept: setting 6 and then 17 on an OK slot
    // leaves 6, and 17 is only printed.
    if (*slot == VIDEO_DECODER_ERROR_OK)
        *slot = video_decoder_error_t(code);
}

void video_decoder_register_error_command()
{
    media_debug_command_register_command("show_decoder_errors", error_command, "enable/disable show decoder errors",
                                         nullptr, nullptr);
}
