// The "analysis" control vocabulary as grammar tables.
#include "media/media_framework/analysis/mf_analysis_message.h"

#include <cstddef>

namespace {

using M = mf_analysis_message_t;

// The optional delay is a u32 stored in start.delay, and start.delay_present records whether it
// was given.
const mf_key_t kStart[] = {
    MF_KEY_P(M, "delay", MF_KEY_U32, start.delay, start.delay_present),
};

// The entries are listed in the order of the message numbers 1 to 3. audio_analysis_exe takes one
// text argument, stored at the offset of audio_analysis_exe.path.
const mf_message_vocabulary_t kMessages[] = {
    {"audio_analysis_exe", nullptr, 0, MF_ARGUMENT_TEXT, int32_t(offsetof(M, audio_analysis_exe.path)), nullptr},
    {"start", kStart, 1, MF_ARGUMENT_NONE, MF_NO_FIELD, nullptr},
    {"stop", nullptr, 0, MF_ARGUMENT_NONE, MF_NO_FIELD, nullptr},
};

} // namespace

// 3 is the number of entries in kMessages; sizeof(M) sizes the message the parser fills.
const mf_vocabulary_t mf_analysis_vocabulary = {"analysis", kMessages, 3, sizeof(M)};

uint32_t mf_process_analysis_message(mf_global_context* ctx, uint64_t handle, mf_analysis_message_t* message,
                                     char* text, uint32_t length)
{
    return mf_grammar_parse_for_object(&mf_analysis_vocabulary, message, ctx, handle, text, length);
}
