/*
 * Builds a 48 kHz token detection chain in block-allocator memory. Audio written to the
 * resampler's input flows through the connection made at creation into a float FIFO. Each process
 * call drains whole blocks from the FIFO, rescales them and passes the same samples to both
 * detectors. Reports from the two detectors are joined into one buffer, while tokens come from the
 * pairing detector alone. Destroy disconnects the resampler output before the resampler and FIFO
 * are freed.
 */
#include "media/audio/audio_token_reader/audio_token_reader.h"

#include <cstring>

#include "common/text_utils/zq_string_utils.h"
#include "media/media_common/media_environment/media_block_allocator.h"
#include "media/media_common/media_environment/media_environment.h"
#include "media/media_common/zq_media_util/zq_media_assert.h"

namespace {

// Float samples here are on the 16-bit scale; the detectors expect +-1.0.
constexpr float kToUnitScale = 3.0518509e-05f;
// The FIFO is asked for this rate, and process accepts frames only at this rate.
constexpr uint32_t kRate = 48000;

} // namespace

audio_token_reader_t* audio_token_reader_create(media_environment_t* env, const char* name)
{
    // The address of env is passed so the call may replace env, which is why the allocator is read
    // only afterwards.
    ensure_media_environment(&env);
    zq_media_assertf(env->block_allocator != 0, "media_environment->block_allocator!=0");
    auto* reader = static_cast<audio_token_reader_t*>(
        media_block_alloc(env->block_allocator, sizeof(audio_token_reader_t), nullptr));
    if (reader == nullptr)
        return nullptr;
    // Zeroing first leaves the name empty when no name is given.
    memset(static_cast<void*>(reader), 0, sizeof(*reader));
    reader->environment = env;
    reader->allocator = env->block_allocator;
    reader->sample_rate = kRate;
    if (name != nullptr)
        zq_string_copy(reader->name, sizeof(reader->name), name);
    reader->fifo = audiofifo_create(env, 80.0f, AS_FLOAT, nullptr);
    zq_media_assertf(reader->fifo != 0, "token_reader->fifo!=0");
    audiofifo_set_desired_sample_rate(reader->fifo, kRate);
    reader->resampler = resampler_create(env, kRate, "token_reader");
    zq_media_assertf(reader->resampler != 0, "token_reader->resampler!=0");
    // The stub creators return null, and these handles are passed unchecked to every later
    // detector call.
    reader->pairing = pairing_reader_create(env, reader->sample_rate);
    reader->rzss = rzss_reader_create(env);
    // This link is what moves audio from the reader's input, which is the resampler's input, into
    // the FIFO.
    audio_connect(resampler_get_output(reader->resampler), audiofifo_get_input(reader->fifo));
    return reader;
}

audio_input_t* audio_token_reader_get_input(audio_token_reader_t* reader)
{
    return resampler_get_input(reader->resampler);
}

// Runs at most 16 rounds, each taking one 920-sample block (19.17 ms) while at least 20 ms is
// queued. For example, 100 ms drains through 80.83, 61.67, 42.5 and 23.33 to 4.17 ms, which is
// five blocks, and then the loop stops.
void audio_token_reader_process(audio_token_reader_t* reader)
{
    for (int round = 0; round < AUDIO_TOKEN_READER_MAX_ROUNDS; round++) {
        if (audiofifo_fullness_ms(reader->fifo) < 20.0f)
            break;
        // At 48 kHz, 20 ms is 960 samples, so a full block is always queued when this request
        // runs.
        audioframe_t* frame = audiofifo_get_frame(reader->fifo, AS_FLOAT, kRate, AUDIO_TOKEN_READER_BLOCK_SAMPLES);
        if (frame == nullptr)
            break;
        audioframe_validate(frame, "token_reader");
        // A frame at any other rate is dropped and ends the call, leaving the rest of the FIFO for
        // a later call.
        if (frame->metadata.sample_rate != kRate) {
            audioframe_destroy(frame);
            break;
        }
        // If scaling fails, the block is still used up from the FIFO but neither detector sees it.
        if (audioframe_t* scaled = audioframe_scale(frame, kToUnitScale)) {
            pairing_reader_process(reader->pairing, audioframe_float(scaled), uint64_t(scaled->num_samples));
            rzss_reader_process(reader->rzss, audioframe_float(scaled), uint64_t(scaled->num_samples));
            audioframe_destroy(scaled);
        }
        audioframe_destroy(frame);
    }
}

// The pairing report is written first, and rzss fills only the space left after it. For example,
// with size 16, if pairing writes 10 bytes then rzss gets buf+10 and 6 bytes.
uint32_t audio_token_reader_get_report(audio_token_reader_t* reader, char* buf, uint32_t size, uint64_t arg)
{
    uint32_t n = pairing_reader_get_report(reader->pairing, buf, size, arg);
    if (n < size)
        n += rzss_reader_get_report(reader->rzss, buf + n, size - n, arg);
    return n;
}

pairing_token audio_token_reader_get_token(audio_token_reader_t* reader)
{
    return pairing_reader_get_token(reader->pairing);
}

void audio_token_reader_destroy(audio_token_reader_t* reader)
{
    // A null reader is accepted and ignored.
    if (reader == nullptr)
        return;
    audio_disconnect(resampler_get_output(reader->resampler));
    resampler_destroy(reader->resampler);
    audiofifo_destroy(reader->fifo);
    pairing_reader_destroy(reader->pairing);
    rzss_reader_destroy(reader->rzss);
    media_block_free(reader->allocator, reader);
}
