// The "audio_file" control vocabulary as grammar tables.
#include "media/media_framework/audio_file/mf_audio_file_message.h"

#include <cstddef>

namespace {

using M = mf_audio_file_message_t;

// Both keys are optional; each sets its present flag, which apply_output_adjust checks, so mute
// acts whatever value follows it.
const mf_key_t kOutputAdjust[] = {
    MF_KEY_P(M, "volume_db", MF_KEY_S32, output_adjust.volume_db, output_adjust.volume_db_present),
    MF_KEY_P(M, "mute", MF_KEY_FLAG, output_adjust.mute, output_adjust.mute_present),
};

const mf_key_t kInput[] = {MF_KEY_WP(M, "loop", input.loop, input.loop_present, mf_yes_no_words)};

// The entries are in the order of MF_AUDIO_FILE_OUTPUT, _OUTPUT_ADJUST and _INPUT; output and
// input store their text argument in a path field of the shared union.
const mf_message_vocabulary_t kMessages[] = {
    {"output", nullptr, 0, MF_ARGUMENT_TEXT, int32_t(offsetof(M, output.path)), nullptr},
    {"output_adjust", kOutputAdjust, 2, MF_ARGUMENT_NONE, MF_NO_FIELD, nullptr},
    {"input", kInput, 1, MF_ARGUMENT_TEXT, int32_t(offsetof(M, input.path)), nullptr},
};

} // namespace

// The count 3 and sizeof(M) have to follow kMessages and the message struct.
const mf_vocabulary_t mf_audio_file_vocabulary = {"audio_file", kMessages, 3, sizeof(M)};

uint32_t mf_process_audio_file_message(mf_global_context* ctx, uint64_t handle, mf_audio_file_message_t* message,
                                       char* text, uint32_t length)
{
    return mf_grammar_parse_for_object(&mf_audio_file_vocabulary, message, ctx, handle, text, length);
}
