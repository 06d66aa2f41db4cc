// The "video_modifier" control vocabulary as grammar tables.
#include "media/media_framework/video_modifier/mf_video_modifier_message.h"

#include <cstddef>

namespace {

using M = mf_video_modifier_message_t;

// Word lists end with nullptr, and a word's number is its position plus one. So "create" parses to
// 1, "configure" to 3, and any unlisted word to 4, one past the last.
const char* const kOperations[] = {"create", "destroy", "configure", nullptr};
// Ten words numbered 1 to 10, so an unlisted word such as "sepia" parses to 11.
const char* const kTypes[] = {"none",   "invert", "negative", "mono",     "edge",
                              "object", "head",   "green",    "artifact", "superres", nullptr};

// When force_software is absent it takes MF_VIDEO_MODIFIER_FORCE_NO (1); the yes/no words give
// "yes" 0.
const mf_key_t kTransform[] = {
    MF_KEY(M, "index", MF_KEY_S32, index),
    MF_KEY_W(M, "type", type, kTypes),
    MF_KEY_WD(M, "force_software", force_software, mf_yes_no_words, MF_VIDEO_MODIFIER_FORCE_NO),
};

// The word after "transform" is stored in the operation field at its offset; the message has three
// keys.
const mf_message_vocabulary_t kMessages[] = {
    {"transform", kTransform, 3, MF_ARGUMENT_WORD, int32_t(offsetof(M, operation)), kOperations},
};

} // namespace

// One message, parsed into a structure the size of M.
const mf_vocabulary_t mf_video_modifier_vocabulary = {"video_modifier", kMessages, 1, sizeof(M)};

uint32_t mf_process_video_modifier_message(mf_global_context* ctx, uint64_t handle,
                                           mf_video_modifier_message_t* message, char* text, uint32_t length)
{
    return mf_grammar_parse_for_object(&mf_video_modifier_vocabulary, message, ctx, handle, text, length);
}
