// The "video_canvas" control vocabulary as grammar tables.
#include "media/media_framework/video_canvas/mf_video_canvas_message.h"

#include <cstddef>

namespace {

using M = mf_video_canvas_message_t;

// Null-terminated word lists for the first argument word. A listed word gives its place counted
// from 1, so "png" in image is 2.
const char* const kConfigureFormats[] = {"yuv420", nullptr};
const char* const kBitmapFormats[] = {"yuv420", "rgb32", nullptr};
const char* const kImageFormats[] = {"jpeg", "png", nullptr};

// Each key names a word and the field of M that it fills. MF_KEY_P also sets the named presence
// flag, which apply_image reads to put an absent x or y at 0.
const mf_key_t kConfigure[] = {
    MF_KEY(M, "width", MF_KEY_S32, width),
    MF_KEY(M, "height", MF_KEY_S32, height),
    MF_KEY(M, "index", MF_KEY_S32, index),
};
const mf_key_t kBitmap[] = {
    MF_KEY(M, "width", MF_KEY_S32, width), MF_KEY(M, "height", MF_KEY_S32, height),
    MF_KEY(M, "stride", MF_KEY_S32, stride), MF_KEY(M, "x", MF_KEY_S32, x),
    MF_KEY(M, "y", MF_KEY_S32, y),         MF_KEY(M, "index", MF_KEY_S32, index),
};
const mf_key_t kWindow[] = {
    MF_KEY(M, "x", MF_KEY_S32, x),
    MF_KEY(M, "y", MF_KEY_S32, y),
    MF_KEY(M, "width", MF_KEY_S32, width),
    MF_KEY(M, "height", MF_KEY_S32, height),
};
const mf_key_t kImage[] = {
    MF_KEY(M, "replace", MF_KEY_FLAG, replace),
    MF_KEY_P(M, "x", MF_KEY_S32, x, x_present),
    MF_KEY_P(M, "y", MF_KEY_S32, y, y_present),
    MF_KEY(M, "index", MF_KEY_S32, index),
};
const mf_key_t kBlobRender[] = {
    MF_KEY(M, "replace", MF_KEY_FLAG, replace),       MF_KEY(M, "handle", MF_KEY_U64, handle),
    MF_KEY_P(M, "x", MF_KEY_S32, x, x_present),      MF_KEY_P(M, "y", MF_KEY_S32, y, y_present),
    MF_KEY(M, "width", MF_KEY_S32, width),            MF_KEY(M, "height", MF_KEY_S32, height),
    MF_KEY(M, "index", MF_KEY_S32, index),
};
// "enabled" takes one of the yes/no words, and the trace handler ignores it.
const mf_key_t kTrace[] = {MF_KEY_W(M, "enabled", enabled, mf_yes_no_words)};
const mf_key_t kChangeSlide[] = {MF_KEY(M, "index", MF_KEY_S32, index)};

// The key counts must match their arrays (3, 6, 4, 4, 7, 0, 1, 1). The order must stay in step
// with the MF_VIDEO_CANVAS_* numbers, which list the same messages from 1 to 8.
const mf_message_vocabulary_t kMessages[] = {
    {"configure", kConfigure, 3, MF_ARGUMENT_WORD, int32_t(offsetof(M, format)), kConfigureFormats},
    {"bitmap", kBitmap, 6, MF_ARGUMENT_WORD, int32_t(offsetof(M, format)), kBitmapFormats},
    {"window", kWindow, 4, MF_ARGUMENT_NONE, MF_NO_FIELD, nullptr},
    {"image", kImage, 4, MF_ARGUMENT_WORD, int32_t(offsetof(M, format)), kImageFormats},
    {"blob_render", kBlobRender, 7, MF_ARGUMENT_NONE, MF_NO_FIELD, nullptr},
    {"output", nullptr, 0, MF_ARGUMENT_NONE, MF_NO_FIELD, nullptr},
    {"trace", kTrace, 1, MF_ARGUMENT_NONE, MF_NO_FIELD, nullptr},
    {"change_slide", kChangeSlide, 1, MF_ARGUMENT_NONE, MF_NO_FIELD, nullptr},
};

} // namespace

// 8 is the number of entries in kMessages, and sizeof(M) is the size of the record that the parser
// fills.
const mf_vocabulary_t mf_video_canvas_vocabulary = {"video_canvas", kMessages, 8, sizeof(M)};

uint32_t mf_process_video_canvas_message(mf_global_context* ctx, uint64_t handle, mf_video_canvas_message_t* message,
                                         char* text, uint32_t length)
{
    // Parse errors are reported under handle, so they land in that object's error list.
    return mf_grammar_parse_for_object(&mf_video_canvas_vocabulary, message, ctx, handle, text, length);
}
