// The "video_bitmapifier" control vocabulary as grammar tables.
#include "media/media_framework/video_bitmapifier/mf_video_bitmapifier_message.h"

#include <cstddef>

namespace {

using M = mf_video_bitmapifier_message_t;

// Declares the grammar tables that turn "video_bitmapifier" message text into an
// mf_video_bitmapifier_message_t, and routes parsing through the generic grammar parser. Each
// message entry names its key table and key count. The parser fills the matching union member of
// the record. kFormats is the null-terminated word list for "formats", and a word's position picks
// its number.
const char* const kFormats[] = {"rgb32", "yuv420", "yuv422", "nv12", "opengl_texture", nullptr};

// Words past the fourth are not taken: the context keeps four formats.
const mf_key_t kConfigure[] = {MF_KEY_LIST_OF(M, "formats", MF_KEY_WORD_LIST, configure.formats,
                                              configure.num_formats, MF_VIDEO_BITMAPIFIER_MAX_FORMATS, kFormats)};

// Shared by "diagnostics" and "automatic_scaling", which both fill switch_.enabled.
const mf_key_t kSwitch[] = {MF_KEY_W(M, "enabled", switch_.enabled, mf_yes_no_words)};

// Each key has its own present flag, so one message can change only the width or height without
// touching "enabled".
const mf_key_t kForce[] = {
    MF_KEY_WP(M, "enabled", force_size_hint.enabled, force_size_hint.enabled_present, mf_yes_no_words),
    MF_KEY_P(M, "width", MF_KEY_U32, force_size_hint.width, force_size_hint.width_present),
    MF_KEY_P(M, "height", MF_KEY_U32, force_size_hint.height, force_size_hint.height_present),
};

// The key counts 1, 0, 1, 1, 3 must match the lengths of the tables named. The entries are in the
// same order as message numbers 1 to 5 in the header.
const mf_message_vocabulary_t kMessages[] = {
    {"configure", kConfigure, 1, MF_ARGUMENT_NONE, MF_NO_FIELD, nullptr},
    {"reset", nullptr, 0, MF_ARGUMENT_NONE, MF_NO_FIELD, nullptr},
    {"diagnostics", kSwitch, 1, MF_ARGUMENT_NONE, MF_NO_FIELD, nullptr},
    {"automatic_scaling", kSwitch, 1, MF_ARGUMENT_NONE, MF_NO_FIELD, nullptr},
    {"force_size_hint", kForce, 3, MF_ARGUMENT_NONE, MF_NO_FIELD, nullptr},
};

} // namespace

// The 5 is the number of kMessages entries, and sizeof(M) gives the parser the record's size.
const mf_vocabulary_t mf_video_bitmapifier_vocabulary = {"video_bitmapifier", kMessages, 5, sizeof(M)};

uint32_t mf_process_video_bitmapifier_message(mf_global_context* ctx, uint64_t handle,
                                              mf_video_bitmapifier_message_t* message, char* text, uint32_t length)
{
    // Returns whatever the generic parser returns, so unknown messages and their errors are
    // handled there.
    return mf_grammar_parse_for_object(&mf_video_bitmapifier_vocabulary, message, ctx, handle, text, length);
}
