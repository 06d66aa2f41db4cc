// The "video_scaler" control vocabulary as grammar tables.
#include "media/media_framework/video_scaler/mf_video_scaler_message.h"

#include <cstddef>

namespace {

using M = mf_video_scaler_message_t;

// "pad" parses to 1 and "crop" to 2; absence is 0 and any other word is 3.
const char* const kAspect[] = {"pad", "crop", nullptr};

// A non-numeric width or height stays 0 with a parse error. min_frame_period is a flag, so its
// presence sets it even with a value such as 40 after it.
const mf_key_t kConfigure[] = {
    MF_KEY(M, "width", MF_KEY_U32, width),
    MF_KEY(M, "height", MF_KEY_U32, height),
    MF_KEY_W(M, "preserve_aspect_ratio", preserve_aspect_ratio, kAspect),
    MF_KEY(M, "min_frame_period", MF_KEY_FLAG, min_frame_period),
};

// "configure" takes no word after it, so no operation field is written.
const mf_message_vocabulary_t kMessages[] = {
    {"configure", kConfigure, 4, MF_ARGUMENT_NONE, MF_NO_FIELD, nullptr},
};

} // namespace

const mf_vocabulary_t mf_video_scaler_vocabulary = {"video_scaler", kMessages, 1, sizeof(M)};

uint32_t mf_process_video_scaler_message(mf_global_context* ctx, uint64_t handle, mf_video_scaler_message_t* message,
                                         char* text, uint32_t length)
{
    return mf_grammar_parse_for_object(&mf_video_scaler_vocabulary, message, ctx, handle, text, length);
}
