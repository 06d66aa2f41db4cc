// The "audio_streamer" control vocabulary as grammar tables, and its applier.
#include "media/media_framework/audio_streamer/mf_audio_streamer_message.h"

#include <cstddef>

#include "media/media_framework/audio_streamer/mf_audio_streamer.h"

namespace {

using M = mf_audio_streamer_message_t;

// A word's place in the list is its value: always is 1, onlyifblob is 2.
const char* const kOutputWords[] = {"always", "onlyifblob", nullptr};

// An absent enabled word is not YES, so the applier turns the noise off.
const mf_key_t kComfortNoise[] = {
    MF_KEY_W(M, "enabled", comfort_noise.enabled, mf_yes_no_words),
    MF_KEY(M, "volume", MF_KEY_U32, comfort_noise.volume),
};
// The WP form also sets loop_present, so a play without loop does not loop.
const mf_key_t kBlobPlay[] = {
    MF_KEY(M, "handle", MF_KEY_U64, blob_play.handle),
    MF_KEY_WP(M, "loop", blob_play.loop, blob_play.loop_present, mf_yes_no_words),
};
const mf_key_t kTrace[] = {MF_KEY_W(M, "enabled", trace.enabled, mf_yes_no_words)};
const mf_key_t kBehaviour[] = {MF_KEY_W(M, "output", behaviour.output, kOutputWords)};

// Entry order gives the message numbers 1 to 5 in the header; each count equals the length of its
// key array.
const mf_message_vocabulary_t kMessages[] = {
    {"comfort_noise", kComfortNoise, 2, MF_ARGUMENT_NONE, MF_NO_FIELD, nullptr},
    {"blob_play", kBlobPlay, 2, MF_ARGUMENT_NONE, MF_NO_FIELD, nullptr},
    {"blob_stop", nullptr, 0, MF_ARGUMENT_NONE, MF_NO_FIELD, nullptr},
    {"trace", kTrace, 1, MF_ARGUMENT_NONE, MF_NO_FIELD, nullptr},
    {"behaviour", kBehaviour, 1, MF_ARGUMENT_NONE, MF_NO_FIELD, nullptr},
};

} // namespace

// sizeof(M) sizes the record the parser fills.
const mf_vocabulary_t mf_audio_streamer_vocabulary = {"audio_streamer", kMessages, 5, sizeof(M)};

uint32_t mf_process_audio_streamer_message(mf_global_context* ctx, uint64_t handle,
                                           mf_audio_streamer_message_t* message, char* text, uint32_t length)
{
    return mf_grammar_parse_for_object(&mf_audio_streamer_vocabulary, message, ctx, handle, text, length);
}

void mf_audio_streamer_process_message(mf_global_context* ctx, mf_object_t* object, char* text, uint32_t length,
                                       mf_data_block_t*)
{
    auto* s = static_cast<audio_streamer_t*>(object->state);
    if (s == nullptr)
        return;
    M m;
    // The returned number picks the one union member to read.
    switch (mf_process_audio_streamer_message(ctx, object->handle, &m, text, length)) {
    case MF_AUDIO_STREAMER_COMFORT_NOISE:
        s->comfort_noise_enabled = m.comfort_noise.enabled == MF_AUDIO_STREAMER_YES;
        s->comfort_noise_volume = m.comfort_noise.volume;
        break;
    case MF_AUDIO_STREAMER_BLOB_PLAY:
        // A newer play replaces any queued handle; the periodic run starts it once nothing is
        // playing.
        s->queued_blob = m.blob_play.handle;
        s->queued_loop = m.blob_play.loop_present && m.blob_play.loop == MF_AUDIO_STREAMER_YES;
        break;
    case MF_AUDIO_STREAMER_BLOB_STOP:
        // Only a playing blob is ended; a queued one stays queued.
        if (s->blob != 0)
            mf_audio_streamer_finish_blob(s);
        break;
    case MF_AUDIO_STREAMER_TRACE:
        // Accepted, with nothing stored.
        break;
    case MF_AUDIO_STREAMER_BEHAVIOUR:
        // Any other output word, including the other value, means always.
        s->only_if_blob = m.behaviour.output == MF_AUDIO_STREAMER_ONLY_IF_BLOB;
        break;
    default:
        mf_errorf(ctx, object->handle, "Unrecognised audio streamer message.");
        break;
    }
}
