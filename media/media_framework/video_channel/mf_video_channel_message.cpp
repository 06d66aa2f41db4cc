// The "video_channel" control vocabulary as grammar tables.
#include "media/media_framework/video_channel/mf_video_channel_message.h"

#include <cstddef>

namespace {

using M = mf_video_channel_message_t;

// Numbered from 0: "active" 0, "pending" 1, any other word 2.
const char* const kStateWords[] = {"active", "pending", nullptr};

// Keys for "input_configuration": index is read as a 16-bit number, and initial_state as a word
// from kStateWords, which gives MF_VIDEO_CHANNEL_STATE_PENDING when the key is absent.
const mf_key_t kInput[] = {
    MF_KEY(M, "index", MF_KEY_U16, input_configuration.index),
    MF_KEY_WD(M, "initial_state", input_configuration.initial_state, kStateWords, MF_VIDEO_CHANNEL_STATE_PENDING),
};

// The output keys also record whether initial_state was given, in initial_state_present. They take
// up to MF_VIDEO_CHANNEL_MAX_CSI csi values and store the count in num_csi.
const mf_key_t kOutput[] = {
    MF_KEY(M, "index", MF_KEY_U16, output_configuration.index),
    MF_KEY(M, "dst_object_id", MF_KEY_U64, output_configuration.dst_object_id),
    MF_KEY(M, "dst_vid", MF_KEY_U8, output_configuration.dst_vid),
    MF_KEY_WDP(M, "initial_state", output_configuration.initial_state, output_configuration.initial_state_present,
               kStateWords, MF_VIDEO_CHANNEL_STATE_PENDING),
    MF_KEY_LIST(M, "csi", output_configuration.csi, output_configuration.num_csi, MF_VIDEO_CHANNEL_MAX_CSI),
};

// Expands to a key table and its entry count; for example, KEYS(kInput) is kInput, 2.
#define KEYS(k) k, uint32_t(sizeof(k) / sizeof(k[0]))

// Listed in the same order as the message numbers 1 and 2 in mf_video_channel_message_number_t.
const mf_message_vocabulary_t kMessages[] = {
    {"input_configuration", KEYS(kInput), MF_ARGUMENT_NONE, 0, nullptr},
    {"output_configuration", KEYS(kOutput), MF_ARGUMENT_NONE, 0, nullptr},
};

} // namespace

// The record size tells the grammar how large a mf_video_channel_message_t it fills.
const mf_vocabulary_t mf_video_channel_vocabulary = {"video_channel", kMessages,
                                                     uint32_t(sizeof(kMessages) / sizeof(kMessages[0])), sizeof(M)};

int32_t mf_process_video_channel_message(mf_global_context* ctx, uint64_t handle, mf_video_channel_message_t* m,
                                         char* text, uint32_t length)
{
    return int32_t(mf_grammar_parse_for_object(&mf_video_channel_vocabulary, m, ctx, handle, text, length));
}
