/*
 * Converts each frame offered at its input to the stage's output rate and forwards it through its
 * output, while queries arriving at the input are answered by whatever is connected behind that
 * output. resampler_create wires the input's callbacks to the file-local functions below, with the
 * stage itself as user data, and each callback checks the marker before using it. The output's
 * lock guards the connection, and the rate fields are read with relaxed atomics so that query
 * callbacks can use them. add_frame holds the lock only for bookkeeping and for the downstream
 * call, not during the conversion. While nothing is connected downstream, queries answer zero,
 * format requests get a zeroed format and frames are refused.
 */
#include "media/audio/resampler/zq_resampler.h"

#include <cstring>

#include "media/media_common/include/media_marker.h"
#include "media/media_common/media_environment/media_block_allocator.h"
#include "media/media_common/media_environment/media_environment.h"

namespace {

// Recovers the stage from callback user data and checks its marker, so a wrong pointer trips the
// check before any field is used.
resampler_t* self(void* user)
{
    auto* r = static_cast<resampler_t*>(user);
    media_marker_check(&r->marker, "resampler");
    return r;
}

// Converts a downstream duration into input time as downstream * input_rate / output_rate. For
// example, 10 ms behind a 48000 Hz output fed at 44100 Hz is 10 * 44100 / 48000 = 9.1875 ms. In
// follow mode the rates match, so the value passes through unchanged, and a zero output rate is
// treated as 48000 to avoid dividing by zero.
float scaled(resampler_t* r, float downstream)
{
    if (__atomic_load_n(&r->output_follows_input, __ATOMIC_RELAXED))
        return downstream;
    const uint32_t out = __atomic_load_n(&r->output_rate, __ATOMIC_RELAXED);
    return downstream * float(__atomic_load_n(&r->input_rate, __ATOMIC_RELAXED)) / float(out != 0 ? out : 48000);
}

float space_left(void* user)
{
    resampler_t* r = self(user);
    zq_lock(&r->ao.lock);
    float v = 0.0f;
    if (r->ao.connected_to != nullptr) {
        zq_media_assertf(r->ao.get_space_left_ms != 0, "r->ao.get_space_left_ms!=0");
        v = scaled(r, r->ao.get_space_left_ms(r->ao.user_data));
    }
    zq_unlock(&r->ao.lock);
    return v;
}

float fullness(void* user)
{
    resampler_t* r = self(user);
    zq_lock(&r->ao.lock);
    float v = 0.0f;
    if (r->ao.connected_to != nullptr) {
        zq_media_assertf(r->ao.get_fullness_ms != 0, "r->ao.get_fullness_ms!=0");
        v = scaled(r, r->ao.get_fullness_ms(r->ao.user_data));
    }
    zq_unlock(&r->ao.lock);
    return v;
}

bool add_frame(void* user, audioframe_t* frame)
{
    resampler_t* r = self(user);
    zq_media_assertf(frame != 0, "frame!=0");
    zq_lock(&r->ao.lock);
    if (r->ao.connected_to == nullptr) {
        zq_unlock(&r->ao.lock);
        return false;
    }
    zq_media_assertf(frame->metadata.sample_rate != 0, "frame->metadata.sample_rate!=0");
    // The latest frame's rate becomes the input rate for later queries; in follow mode the output
    // rate is set to match it, so the frame leaves at its own rate.
    __atomic_store_n(&r->input_rate, frame->metadata.sample_rate, __ATOMIC_RELAXED);
    if (r->output_follows_input)
        __atomic_store_n(&r->output_rate, frame->metadata.sample_rate, __ATOMIC_RELAXED);
    // The output rate is captured under the lock, so a concurrent resampler_set_output_sample_rate
    // cannot change it in the middle of a frame.
    const uint32_t out_rate = r->output_rate;
    zq_unlock(&r->ao.lock);
    // Zero means there is no usable output rate yet, so the frame is refused.
    if (out_rate == 0)
        return false;
    // One producer at a time: the filter state is the producer's.
    audioframe_t* converted = audioframe_resample(r->afr, frame, out_rate, nullptr);
    if (converted == nullptr)
        return false;
    // The connection is checked again after the unlocked conversion, because the output may have
    // been disconnected in the meantime, and in that case the frame is refused.
    zq_lock(&r->ao.lock);
    const bool taken = r->ao.connected_to != nullptr && r->ao.add_frame != nullptr &&
                       r->ao.add_frame(r->ao.user_data, converted);
    zq_unlock(&r->ao.lock);
    // The converted frame is destroyed here whether or not downstream took it.
    audioframe_safe_destroy(&converted);
    return taken;
}

void notify(void* user, audio_connection_notification n)
{
    resampler_t* r = self(user);
    zq_lock(&r->ao.lock);
    if (r->ao.connected_to != nullptr && r->ao.notify != nullptr)
        r->ao.notify(r->ao.user_data, n);
    zq_unlock(&r->ao.lock);
}

void desired_format(void* user, audio_connection_format* format)
{
    resampler_t* r = self(user);
    zq_lock(&r->ao.lock);
    if (r->ao.connected_to != nullptr && r->ao.get_desired_format != nullptr)
        r->ao.get_desired_format(r->ao.user_data, format);
    else
        memset(format, 0, sizeof(*format));
    zq_unlock(&r->ao.lock);
}

} // namespace

bool resampler_lipsync(void* user_data, audio_connection_lipsync_data* data)
{
    resampler_t* r = self(user_data);
    zq_lock(&r->ao.lock);
    const bool filled = r->ao.connected_to != nullptr && r->ao.lipsync != nullptr && r->ao.lipsync(r->ao.user_data, data);
    zq_unlock(&r->ao.lock);
    return filled;
}

resampler_t* resampler_create(media_environment* env, uint32_t output_rate, const char* name)
{
    ensure_media_environment(&env);
    auto* r = static_cast<resampler_t*>(media_block_alloc(env->block_allocator, sizeof(resampler_t), nullptr));
    if (r == nullptr)
        return nullptr;
    memset(static_cast<void*>(r), 0, sizeof(*r));
    r->environment = env;
    r->allocator = env->block_allocator;
    r->afc = env->afc;
    media_marker_init(&r->marker);
    r->name = name;
    r->output_rate = output_rate;
    // An output rate of 0 selects follow mode, where each frame leaves at the rate it arrived
    // with.
    r->output_follows_input = output_rate == 0;
    audio_input_init(&r->ai);
    audio_output_init(&r->ao);
    r->afr = audioframe_resampler_create(env, name);
    // If the frame resampler cannot be created, the output is torn down, the block goes back to
    // the allocator and creation yields null.
    if (r->afr == nullptr) {
        audio_output_destroy(&r->ao);
        media_block_free(r->allocator, r);
        return nullptr;
    }
    r->ai.user_data = r;
    r->ai.get_space_left_ms = space_left;
    r->ai.get_fullness_ms = fullness;
    r->ai.add_frame = add_frame;
    r->ai.lipsync = resampler_lipsync;
    r->ai.notify = notify;
    r->ai.get_desired_format = desired_format;
    // Until the first frame arrives, queries are scaled using 8000 as the input rate.
    r->input_rate = 8000;
    return r;
}

void resampler_destroy(resampler_t* r)
{
    if (r == nullptr)
        return;
    media_marker_check(&r->marker, "resampler");
    audio_input_destroy(&r->ai);
    audio_output_destroy(&r->ao);
    audioframe_resampler_destroy(r->afr);
    media_marker_destroy(&r->marker, "resampler");
    media_block_free(r->allocator, r);
}

audio_input_t* resampler_get_input(resampler_t* r)
{
    zq_media_assertf(r != 0, "r!=0");
    return &r->ai;
}

audio_output_t* resampler_get_output(resampler_t* r)
{
    zq_media_assertf(r != 0, "r!=0");
    return &r->ao;
}

uint32_t resampler_get_input_rate(resampler_t* r)
{
    return r == nullptr ? 0 : __atomic_load_n(&r->input_rate, __ATOMIC_RELAXED);
}

void resampler_set_output_sample_rate(resampler_t* r, uint32_t rate)
{
    // The rate and the follow flag change together under the output's lock, which add_frame also
    // holds while it reads them.
    zq_lock(&r->ao.lock);
    __atomic_store_n(&r->output_rate, rate, __ATOMIC_RELAXED);
    __atomic_store_n(&r->output_follows_input, rate == 0, __ATOMIC_RELAXED);
    zq_unlock(&r->ao.lock);
}
