// The "video_file" control vocabulary as grammar tables.
#include "media/media_framework/video_file/mf_video_file_message.h"

#include <cstddef>

namespace {

using M = mf_video_file_message_t;

// Null-ended word list for the on/off keys; by the header, "on" reads as 1, "off" as 2 and any
// other word as 3.
const char* const kOnOff[] = {"on", "off", nullptr};

// Each _present flag is set only when its key appears, so "input" alone leaves the rate to the
// file.
const mf_key_t kInput[] = {
    MF_KEY_P(M, "framerate_override", MF_KEY_S32, input.framerate_override, input.framerate_override_present),
};

const mf_key_t kTrace[] = {MF_KEY_W(M, "enabled", trace.enabled, mf_yes_no_words)};

const mf_key_t kConfigure[] = {
    MF_KEY_P(M, "prefetch_frames", MF_KEY_U32, configure.prefetch_frames, configure.prefetch_frames_present),
    MF_KEY_P(M, "limit_frames", MF_KEY_U32, configure.limit_frames, configure.limit_frames_present),
    MF_KEY_WP(M, "reflection", configure.reflection, configure.reflection_present, kOnOff),
    MF_KEY_WP(M, "write_frame_numbers", configure.write_frame_numbers, configure.write_frame_numbers_present, kOnOff),
    MF_KEY_WP(M, "loop", configure.loop, configure.loop_present, kOnOff),
    MF_KEY_WP(M, "burst_output", configure.burst_output, configure.burst_output_present, kOnOff),
};

// The key counts 1, 1 and 6 must equal the lengths of kInput, kTrace and kConfigure. "input" also
// takes a text argument, the path, which is stored into input.path by its offset.
const mf_message_vocabulary_t kMessages[] = {
    {"input", kInput, 1, MF_ARGUMENT_TEXT, int32_t(offsetof(M, input.path)), nullptr},
    {"trace", kTrace, 1, MF_ARGUMENT_NONE, MF_NO_FIELD, nullptr},
    {"configure", kConfigure, 6, MF_ARGUMENT_NONE, MF_NO_FIELD, nullptr},
};

} // namespace

// The three messages are listed in the same order as the header's message numbers 1 to 3.
const mf_vocabulary_t mf_video_file_vocabulary = {"video_file", kMessages, 3, sizeof(M)};

uint32_t mf_process_video_file_message(mf_global_context* ctx, uint64_t handle, mf_video_file_message_t* message,
                                       char* text, uint32_t length)
{
    return mf_grammar_parse_for_object(&mf_video_file_vocabulary, message, ctx, handle, text, length);
}
