/*
 * Resamples interleaved s16 or float audio with one SpeexDSP state held in a block-allocated
 * resampler. Each conversion entry point first calls audioframe_resampler_set_sample_rates, which
 * creates, retunes or drops that state, so rates and channel count follow the input.
 * audioframe_resample feeds Speex the carried input before the new frame and keeps what Speex
 * leaves. The 10 ms functions convert fixed blocks without the carry, and the mix-out variant adds
 * its result into a caller buffer. drop_state is the one reset point: zero rates and channels make
 * the next call rebuild the state.
 */
#include "media/audio/resampler/audioframe_resampler.h"

#include <cstring>

#include <speex/speex_resampler.h>

#include "media/audio/audio_util/audio_util.h"
#include "media/media_common/media_environment/media_block_allocator.h"
#include "media/media_common/media_environment/media_environment.h"
#include "media/media_common/zq_media_util/zq_media_assert.h"

namespace {

// Also discards any carried input, so switching to equal rates or a failed retune loses those
// frames.
void drop_state(audioframe_resampler_t* r)
{
    if (r->speex_resampler_state != nullptr)
        speex_resampler_destroy(r->speex_resampler_state);
    r->speex_resampler_state = nullptr;
    r->input_rate = r->output_rate = r->channels = 0;
    r->carry_frames = 0;
}

// One Speex call on interleaved samples; returns consumed and produced frames.
void process(audioframe_resampler_t* r, bool is_float, const void* in, uint32_t* in_len, void* out, uint32_t* out_len)
{
    // Both lengths count sample frames, not single values; the same state serves either sample
    // class.
    int err;
    if (is_float)
        err = speex_resampler_process_interleaved_float(r->speex_resampler_state, static_cast<const float*>(in), in_len,
                                                        static_cast<float*>(out), out_len);
    else
        err = speex_resampler_process_interleaved_int(r->speex_resampler_state, static_cast<const spx_int16_t*>(in),
                                                      in_len, static_cast<spx_int16_t*>(out), out_len);
    zq_media_assertf(err == 0, "err==0");
}

} // namespace

audioframe_resampler_t* audioframe_resampler_create(media_environment* env, const char* name)
{
    (void)name;
    ensure_media_environment(&env);
    auto* r = static_cast<audioframe_resampler_t*>(
        media_block_alloc(env->block_allocator, sizeof(audioframe_resampler_t), nullptr));
    if (r == nullptr)
        return nullptr;
    memset(static_cast<void*>(r), 0, sizeof(*r));
    r->environment = env;
    r->allocator = env->block_allocator;
    r->afc = env->afc != nullptr ? env->afc : audioframe_default_context();
    return r;
}

void audioframe_resampler_destroy(audioframe_resampler_t* r)
{
    if (r == nullptr)
        return;
    drop_state(r);
    media_block_free(r->allocator, r);
}

void audioframe_resampler_set_sample_rates(audioframe_resampler_t* r, uint32_t in_rate, uint32_t out_rate,
                                           uint32_t channels)
{
    // Equal rates need no conversion, so the state is dropped even if one exists.
    if (in_rate == out_rate) {
        drop_state(r);
        return;
    }
    zq_media_assertf(in_rate != 0, "in_rate!=0");
    zq_media_assertf(out_rate != 0, "out_rate!=0");
    // A channel change cannot be retuned, so the state is dropped and rebuilt by the init path
    // below.
    if (channels != r->channels && r->speex_resampler_state != nullptr)
        drop_state(r);
    // Same rates keep the state untouched; a rate change retunes it in place and keeps the carry,
    // and a failed retune leaves no state.
    if (r->speex_resampler_state != nullptr) {
        if (in_rate == r->input_rate && out_rate == r->output_rate)
            return;
        if (speex_resampler_set_rate(r->speex_resampler_state, in_rate, out_rate) == RESAMPLER_ERR_SUCCESS) {
            r->input_rate = in_rate;
            r->output_rate = out_rate;
        } else {
            drop_state(r);
        }
        return;
    }
    int err = 0;
    // Quality 3; on failure speex_resampler_state ends up null, which every conversion function
    // treats as unable to resample.
    r->speex_resampler_state = speex_resampler_init(channels, in_rate, out_rate, 3, &err);
    if (r->speex_resampler_state != nullptr && err == RESAMPLER_ERR_SUCCESS) {
        r->input_rate = in_rate;
        r->output_rate = out_rate;
        r->channels = channels;
        r->carry_frames = 0;
    } else {
        drop_state(r);
    }
}

audioframe_t* audioframe_resample(audioframe_resampler_t* r, audioframe_t* frame, uint32_t out_rate,
                                  audioframe_allocator_cache_t* cache)
{
    if (frame == nullptr)
        return nullptr;
    const uint32_t in_rate = frame->metadata.sample_rate;
    zq_media_assertf(in_rate != 0, "in_sample_rate!=0");
    const uint32_t channels = uint32_t(audio_sample_num_channels(frame->sample_type));
    audioframe_resampler_set_sample_rates(r, in_rate, out_rate, channels);
    // Equal rates return a new reference to the input frame itself.
    if (in_rate == out_rate)
        return audioframe_reference(frame);
    if (r->speex_resampler_state == nullptr)
        return nullptr;
    const bool is_float = audio_sample_is_float_type(frame->sample_type);
    // The carry is a union, so values stored in the other sample class cannot be reused and are
    // dropped.
    if (r->carry_frames != 0 && r->carry_float != is_float)
        r->carry_frames = 0;
    const uint32_t num = uint32_t(frame->num_samples);
    // Room for the frame and for the carried input, two more as the filter may give.
    const uint32_t n_out = uint32_t(uint64_t(out_rate) * (num + r->carry_frames) / in_rate);
    const uint32_t room = n_out + 2;
    // Frames whose sample buffer would pass 0x20000 - 256 bytes are refused with nullptr.
    if (uint64_t(room) * uint64_t(audio_sample_size_bytes(frame->sample_type)) > 0x20000 - 256)
        return nullptr;
    audioframe_t* out = audioframe_create(r->afc, frame->sample_type, int32_t(room), cache);
    if (out == nullptr)
        return nullptr;
    // Metadata is taken over from the input; only the rate changes.
    out->metadata = frame->metadata;
    out->metadata.sample_rate = out_rate;
    // All byte offsets below are frames * channels * value_bytes.
    const size_t value_bytes = is_float ? 4 : 2;
    uint8_t* dst = static_cast<uint8_t*>(out->samples);
    uint32_t produced = 0;
    // Carried frames go first so the output keeps input order; memmove shifts what Speex did not
    // take to the front, where the ranges may overlap.
    if (r->carry_frames != 0) {
        uint32_t in_len = r->carry_frames;
        uint32_t out_len = room;
        process(r, is_float, is_float ? static_cast<const void*>(r->carry.f) : r->carry.s16, &in_len, dst, &out_len);
        produced += out_len;
        const uint32_t left = r->carry_frames - in_len;
        memmove(r->carry.s16, reinterpret_cast<uint8_t*>(r->carry.s16) + in_len * channels * value_bytes,
                left * channels * value_bytes);
        r->carry_frames = left;
    }
    uint32_t in_len = num;
    uint32_t out_len = room - produced;
    // A carry still not empty means the output room ran out, so the new frame is not processed and
    // in_len = 0 sends all of it towards the carry.
    if (r->carry_frames == 0) {
        process(r, is_float, frame->samples, &in_len, dst + produced * channels * value_bytes, &out_len);
        produced += out_len;
    } else {
        in_len = 0;
    }
    // Whatever Speex left waits for the next frame.
    uint32_t left = num - in_len;
    // Only as many frames as the 64-frame buffer still has room for are kept; for example, with 60
    // carried and 10 left over, 4 are stored.
    const uint32_t space = AUDIOFRAME_RESAMPLER_CARRY_FRAMES - r->carry_frames;
    if (left > space)
        left = space;
    memcpy(reinterpret_cast<uint8_t*>(r->carry.s16) + r->carry_frames * channels * value_bytes,
           static_cast<const uint8_t*>(frame->samples) + in_len * channels * value_bytes, left * channels * value_bytes);
    r->carry_frames += left;
    r->carry_float = is_float;
    // produced never exceeds room, the output frame's capacity.
    out->num_samples = int32_t(produced);
    return out;
}

int audioframe_resample_10ms(audioframe_resampler_t* r, int16_t* src, int in_rate, int16_t* dst, int out_rate,
                             int channels)
{
    if (src == nullptr)
        return 0;
    zq_media_assertf(in_rate != 0, "in_sample_rate!=0");
    const uint32_t in_len = uint32_t(in_rate / 100);
    const uint32_t out_len = uint32_t(out_rate / 100);
    audioframe_resampler_set_sample_rates(r, uint32_t(in_rate), uint32_t(out_rate), uint32_t(channels));
    // Converts exactly rate/100 frames per channel, such as 480 in and 160 out for 48000 to 16000,
    // without using the carry. For a non-null src it always returns out_rate/100, whatever Speex
    // produced, and leaves dst unwritten when no state exists.
    if (in_rate == out_rate || r->speex_resampler_state == nullptr) {
        if (in_rate == out_rate)
            audio_copy_samples_s16_to_s16(src, dst, uint32_t(channels) * in_len);
        return out_rate / 100;
    }
    uint32_t il = in_len;
    uint32_t ol = out_len;
    process(r, false, src, &il, dst, &ol);
    return out_rate / 100;
}

int audioframe_resample_10ms(audioframe_resampler_t* r, float* src, int in_rate, float* dst, int out_rate,
                             int channels)
{
    if (src == nullptr)
        return 0;
    zq_media_assertf(in_rate != 0, "in_sample_rate!=0");
    const uint32_t in_len = uint32_t(in_rate / 100);
    const uint32_t out_len = uint32_t(out_rate / 100);
    audioframe_resampler_set_sample_rates(r, uint32_t(in_rate), uint32_t(out_rate), uint32_t(channels));
    if (in_rate == out_rate) {
        audio_copy_samples_float_to_float(src, dst, uint32_t(channels) * in_len);
        return out_rate / 100;
    }
    // Unlike the s16 version, this returns the frames Speex produced, and 0 when no state exists.
    if (r->speex_resampler_state == nullptr)
        return 0;
    uint32_t il = in_len;
    uint32_t ol = out_len;
    process(r, true, src, &il, dst, &ol);
    return int(ol);
}

void audioframe_resample_mix_out_10ms(audioframe_resampler_t* r, float* src, int in_rate, float* dst, int* count,
                                      int out_rate, int channels)
{
    if (src == nullptr) {
        *count = 0;
        return;
    }
    // 10 ms at up to 192 kHz in four channels, on the stack.
    float scratch[1920 * 4];
    zq_media_assertf(out_rate / 100 * channels <= 1920 * 4, "10 ms block fits the scratch buffer");
    // Resampling into scratch first lets the result be added into dst rather than overwrite it;
    // count receives the produced frames, and produced*channels values are added.
    const int produced = audioframe_resample_10ms(r, src, in_rate, scratch, out_rate, channels);
    *count = produced;
    audio_util_add_samples_float(dst, scratch, uint32_t(produced * channels));
}
