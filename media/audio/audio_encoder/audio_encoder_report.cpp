// Reports of the audio encoder.

#include <nlohmann/json.hpp>

#include "media/audio/audio_encoder/audio_encoder.h"
#include "media/media_common/media_clock/media_clock.h"
#include "media/media_common/zq_media_util/zq_media_util.h"

namespace {

// Appends at buf + n with the room left; n grows by each call's return, so once it reaches size
// the room passed is zero and later calls write nothing.
#define APPEND(...) n += zq_text_append(buf + n, size > n ? size - n : 0, __VA_ARGS__)

// Milliseconds since a report call last saw max_energy above -44; a call that sees it above
// restamps and returns 0, and without a clock now is 0.
uint32_t last_noisy(audio_encoder_t* enc)
{
    const uint64_t now = enc->clock != nullptr ? media_clock_millisecond(enc->clock) : 0;
    if (enc->max_energy > -44)
        enc->last_noisy_ms = now;
    return uint32_t(now - enc->last_noisy_ms);
}

} // namespace

void audio_encoder_reset_report(audio_encoder_t* enc)
{
    if (enc == nullptr)
        return;
    enc->wrong_sample_rate = 0;
    enc->input_not_used = 0;
    // After a reset max_energy is -100, so last_noisy stops restamping until a louder energy is
    // recorded; clearing drops the kept power values but not the partial block.
    enc->min_energy = 0;
    enc->max_energy = -100;
    audio_power_array_clear(&enc->power);
}

uint32_t audio_encoder_get_report(audio_encoder_t* enc, char* buf, uint32_t size, bool reset)
{
    // Empties buf before the null checks so a failed call still leaves a valid string.
    if (buf != nullptr && size > 0)
        buf[0] = 0;
    uint32_t n = 0;
    if (enc == nullptr || buf == nullptr)
        return 0;
    if (enc->wrong_sample_rate)
        APPEND("FrameWrongSamplerate %d\n", enc->wrong_sample_rate);
    if (enc->input_not_used)
        APPEND("InputSamplesNotUsed %d\n", enc->input_not_used);
    if (enc->shared_success)
        APPEND("SharedEncodeSuccess %u\n", enc->shared_success);
    APPEND("RtpTimestampFrequency %u\n", enc->rtp_clock_rate);
    if (enc->uncompensated_delay)
        APPEND("LipSyncUncompensatedDelay %L64d\n", enc->uncompensated_delay);
    if (enc->render_ntp)
        APPEND("LipSyncRenderNtp %L64u\n", enc->render_ntp);
    APPEND("EncodedMinEnergy %3.1f\n", double(enc->min_energy));
    APPEND("EncodedMaxEnergy %3.1f\n", double(enc->max_energy));
    APPEND("LastNoisy %u\n", last_noisy(enc));
    for (int i = 0; i < enc->power.count; i++)
        APPEND("MeanSquarePow %.8f\n", double(enc->power.values[i]));
    if (reset)
        audio_encoder_reset_report(enc);
    // Clamped because n can pass size when the output was cut short.
    return n < size ? n : size;
}

void audio_encoder_get_json_report(audio_encoder_t* enc, nlohmann::json& object, bool reset)
{
    if (enc == nullptr)
        return;
    object["minEnergy"] = double(enc->min_energy);
    object["maxEnergy"] = double(enc->max_energy);
    object["lastNoisy"] = last_noisy(enc);
    if (reset)
        audio_encoder_reset_report(enc);
}
