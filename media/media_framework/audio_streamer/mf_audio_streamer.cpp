// The "audio_streamer" object: every 10 ms one mono frame of comfort noise
// from a process-wide buffer, with the playing blob resampled and mixed in.
#include "media/media_framework/audio_streamer/mf_audio_streamer.h"

#include <climits>
#include <cstdio>
#include <cstring>

#include "common/zq_environment/zq_environment.h"
#include "common/zq_media_log/zq_media_log.h"
#include "media/audio/audio_util/audio_util.h"
#include "media/media_common/zq_media_util/zq_media_util.h"
#include "media/media_framework/engine/mf_blob.h"
#include "media/media_framework/grammar/mf_report.h"

namespace {

// Every exit of the periodic run returns this, asking for the next run 10 ms on; 900 ticks per 10
// ms is 90,000 ticks per second.
constexpr uint64_t kPeriodTicks = 900;  // 10 ms
// start_blob only ever raises output_sample_rate, so it stays 16000 until a blob needs more.
constexpr int32_t kInitialRate = 16000;
// Blob rates played; 10 ms at the highest sizes the buffers on the stack.
constexpr int32_t kMinBlobRate = 8000;
// 192000 / 100 = 1920 floats: mix_blob's input block at the highest accepted rate.
constexpr int32_t kMaxBlobRate = 192000;
// rounded_rate returns at most this, so 480 floats always hold one output block.
constexpr int32_t kMaxOutputRate = 48000;

// The shared noise: claimed by one worker with a compare-and-swap, filled,
// then published by the ready flag after a barrier.
float* g_noise = nullptr;
// Becomes 1 once a worker claims the fill; it is reset to 0 only when the allocation fails.
uint32_t g_noise_claim = 0;
// Set only after g_noise is stored, so an acquire read of 1 also sees the filled buffer.
uint32_t g_noise_ready = 0;

// Null when creation failed or after destroy; every entry point checks for that.
audio_streamer_t* context_of(mf_object_t* object)
{
    return static_cast<audio_streamer_t*>(object->state);
}

float noise_unit()
{
    // The masked value 0..65535 maps to (v - 32767) / 32768, which runs from about -0.99997 up to
    // exactly 1.0.
    return float((double(zq_rand() & 0xffff) - 32767.0) / 32768.0);
}

// The output rate a blob's rate needs.
int32_t rounded_rate(int32_t rate)
{
    // For example, 22050 gives 32000, 44100 stays 44100, and 96000 gives 48000.
    if (rate <= 8000)
        return 8000;
    if (rate <= 16000)
        return 16000;
    if (rate <= 32000)
        return 32000;
    if (rate <= 44100)
        return 44100;
    return 48000;
}

bool output_connected(audio_output_t* o)
{
    zq_lock(&o->lock);
    const bool connected = o->connected_to != nullptr;
    zq_unlock(&o->lock);
    return connected;
}

// A blob's audio is played only when it is audio PCM16 or WAV and its
// rate, sample count and channel count lie in the ranges the buffers hold.
bool playable(const mf_blob_t* source)
{
    if (source->fmt != BLOB_FORMAT_AUDIO_PCM16 && source->fmt != BLOB_FORMAT_AUDIO_WAV)
        return false;
    // The INT32_MAX limit makes start_blob's cast to sample_count exact.
    if (source->audio.samples == nullptr || source->audio.num_samples == 0 || source->audio.num_samples > INT32_MAX)
        return false;
    if (source->audio.channels > uint32_t(INT16_MAX))
        return false;
    // These bounds keep rate / 100 within mix_blob's 1920-float block.
    return source->audio.sample_rate >= uint32_t(kMinBlobRate) && source->audio.sample_rate <= uint32_t(kMaxBlobRate);
}

void start_blob(audio_streamer_t* s)
{
    // A handle that names no blob empties the queue, with no report.
    const uint64_t handle = s->queued_blob;
    if (!mf_blob_try_reference(handle)) {
        printf("audio_streamer: blob %d does not exist\n", int(uint32_t(handle)));
        s->queued_blob = 0;
        s->queued_loop = false;
        return;
    }
    // Set before any later failure, so finish_blob reports and destroys this handle.
    s->blob = handle;
    s->loop = s->queued_loop;
    mf_blob_t* record = mf_blob_lookup(handle);
    mf_blob_t* source = mf_blob_lookup_original(handle);
    // Emptied before the checks, so a refused blob is not tried again.
    s->queued_blob = 0;
    s->queued_loop = false;
    if (record == nullptr || source == nullptr || !playable(source)) {
        zq_media_logf(6, 2, "mf audio streamer cannot play blob\n");
        mf_audio_streamer_finish_blob(s);
        return;
    }
    s->samples = source->audio.samples;
    s->sample_count = int32_t(source->audio.num_samples);
    s->channels = int32_t(source->audio.channels);
    s->current_sample_rate = int32_t(source->audio.sample_rate);
    s->position = 0;
    s->blob_reference_count = &record->reference_count;
    const int32_t needed = rounded_rate(s->current_sample_rate);
    // Raise only: an 8000 Hz blob after a 44100 Hz one keeps 44100, while a 22050 Hz blob at 16000
    // raises the rate to 32000.
    if (s->output_sample_rate < needed) {
        s->output_sample_rate = needed;
        printf("mf_audio_streamer: change output sample rate to %dHz\n", needed);
    }
    // If no resampler can be made, the blob ends with its report.
    s->resampler = audioframe_resampler_create(mf_get_media_environment(s->framework), "audio streamer resampler");
    if (s->resampler == nullptr)
        mf_audio_streamer_finish_blob(s);
}

// The next 10 ms of the blob mixed into out (n samples at the output rate);
// the number of output samples produced.
int mix_blob(audio_streamer_t* s, float* out, int n)
{
    float in[kMaxBlobRate / 100];
    // For example, 441 frames at 44100. position counts int16 values, two per stereo frame, so
    // left is halved for stereo.
    const int m = s->current_sample_rate / 100;
    const bool mono = s->channels == 1;
    int left = mono ? s->sample_count - s->position : (s->sample_count - s->position) / 2;
    if (left < 0)
        left = 0;
    const int take = left < m ? left : m;
    if (take > 0) {
        if (mono)
            audio_copy_samples_s16_to_float(s->samples + s->position, in, uint32_t(take));
        else
            audio_copy_samples_stereo_s16_to_mono_float(s->samples + s->position, in, uint32_t(take));
    }
    // Zeros pad the block past the end, so the resampler always gets a full 10 ms.
    for (int i = take; i < m; i++)
        in[i] = 0.0f;
    // Blobs hold at most 64 Mi values, so the position cannot overflow
    // in the few runs past the end.
    s->position += mono ? m : 2 * m;
    int count = n;
    // count goes in as n and comes back as the number of samples produced, which becomes the
    // frame's length.
    audioframe_resample_mix_out_10ms(s->resampler, in, s->current_sample_rate, out, &count, s->output_sample_rate, 1);
    // A record count of 1 or less ends the blob at once; otherwise it ends once position passes
    // the data by more than two output blocks. For 2 s mono at 44100 there are 88200 values and
    // count is 441: run 200 uses the last data, runs 201 to 203 feed zeros, and 89523 > 89082 ends
    // it.
    if (__atomic_load_n(s->blob_reference_count, __ATOMIC_ACQUIRE) <= 1) {
        mf_audio_streamer_finish_blob(s);
    } else if (int64_t(s->position) > int64_t(s->sample_count) + 2 * int64_t(count)) {
        // A queued blob cancels the loop; the next run starts it.
        if (s->loop && s->queued_blob == 0)
            s->position = 0;
        else
            mf_audio_streamer_finish_blob(s);
    }
    return count;
}

} // namespace

const float* mf_audio_streamer_noise(mf_global_context* ctx)
{
    // Workers that lose the claim sleep 1 ms and recheck ready; after a failed allocation, a
    // waiting worker can claim and try again.
    while (__atomic_load_n(&g_noise_ready, __ATOMIC_ACQUIRE) == 0) {
        uint32_t expected = 0;
        if (!__atomic_compare_exchange_n(&g_noise_claim, &expected, 1u, false, __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE)) {
            zq_sleep(1);
            continue;
        }
        auto* noise = static_cast<float*>(
            mf_malloc(ctx, MF_AUDIO_STREAMER_NOISE_SAMPLES * sizeof(float), "comfort noise buffer"));
        if (noise == nullptr) {
            // Another run may try again; this one plays without noise.
            __atomic_store_n(&g_noise_claim, 0u, __ATOMIC_RELEASE);
            return nullptr;
        }
        for (int i = 0; i < MF_AUDIO_STREAMER_NOISE_SAMPLES; i++) {
            const float u1 = noise_unit();
            const float u2 = noise_unit();
            const float u3 = noise_unit();
            // Three values, each within [-1, 1], so every sample lies within ±1.8.
            noise[i] = 0.6f * ((u1 + u2) + u3);
        }
        __atomic_store_n(&g_noise, noise, __ATOMIC_RELAXED);
        // The fence and the release store order the buffer and the pointer before ready, pairing
        // with the acquire load at the loop head.
        __atomic_thread_fence(__ATOMIC_SEQ_CST);
        __atomic_store_n(&g_noise_ready, 1u, __ATOMIC_RELEASE);
    }
    return __atomic_load_n(&g_noise, __ATOMIC_RELAXED);
}

void mf_audio_streamer_create(mf_global_context* ctx, mf_object_t* object)
{
    auto* s = static_cast<audio_streamer_t*>(mf_malloc(ctx, sizeof(audio_streamer_t), "mf_audio_streamer"));
    if (s == nullptr) {
        mf_errorf(ctx, object->handle, "audio_streamer: no memory for the object, create refused");
        return;
    }
    // Zeroing leaves blob and queued_blob at 0, so nothing plays until blob_play.
    memset(static_cast<void*>(s), 0, sizeof(*s));
    s->object = object;
    s->framework = ctx;
    s->comfort_noise_enabled = true;
    s->output_sample_rate = kInitialRate;
    // The gain is volume / 64000, so 128 gives 0.002.
    s->comfort_noise_volume = 128;
    audio_output_init(&s->output);
    object->state = s;
}

void mf_audio_streamer_destroy(mf_global_context* ctx, mf_object_t* object)
{
    audio_streamer_t* s = context_of(object);
    if (s == nullptr)
        return;
    // Finishing first sends the report and frees the resampler while s is still valid.
    if (s->blob != 0)
        mf_audio_streamer_finish_blob(s);
    // The engine has disconnected the consumer; this checks the marker too.
    audio_output_destroy(&s->output);
    mf_free(ctx, s);
    object->state = nullptr;
}

audio_output_t* mf_audio_streamer_get_output(mf_global_context*, mf_object_t* object, uint16_t)
{
    audio_streamer_t* s = context_of(object);
    return s != nullptr ? &s->output : nullptr;
}

// The report goes out first, while s->blob still names the handle; the queued blob is left alone
// so the next run can start it.
void mf_audio_streamer_finish_blob(audio_streamer_t* s)
{
    mf_report_t report;
    mf_report_begin(&report, "AudioStreamerFinishedReport");
    mf_report_appendf(&report, "BlobHandle %llu", static_cast<unsigned long long>(s->blob));
    mf_report_send(s->framework, s->object->handle, &report);
    audioframe_resampler_destroy(s->resampler);
    s->resampler = nullptr;
    mf_blob_destroy(s->blob);
    s->loop = false;
    s->samples = nullptr;
    s->blob = 0;
    s->sample_count = 0;
    s->position = 0;
    s->channels = 0;
    s->current_sample_rate = 0;
    s->blob_reference_count = nullptr;
}

uint64_t mf_audio_streamer_periodic_run(mf_global_context* ctx, mf_object_t* object, uint64_t)
{
    audio_streamer_t* s = context_of(object);
    if (s == nullptr || !output_connected(&s->output))
        return kPeriodTicks;
    const float* noise = mf_audio_streamer_noise(ctx);
    // Blobs start only when idle, so a new blob_play waits for the current blob to end or reach
    // its loop point.
    if (s->queued_blob != 0 && s->blob == 0)
        start_blob(s);

    float out[kMaxOutputRate / 100];
    const int n = s->output_sample_rate / 100;
    const float gain = s->comfort_noise_enabled ? float(s->comfort_noise_volume) / 64000.0f : 0.0f;
    // Wraps a whole block: at 441 samples, position 15876 would run to 16317, so it restarts at 0
    // and the last 124 values go unused.
    if (s->comfort_noise_position + n > MF_AUDIO_STREAMER_NOISE_SAMPLES)
        s->comfort_noise_position = 0;
    for (int i = 0; i < n; i++)
        out[i] = noise != nullptr ? noise[s->comfort_noise_position + i] * gain : 0.0f;
    s->comfort_noise_position += n;

    int length = n;
    // With no blob and onlyifblob set, the run returns without a frame, though the noise position
    // has still moved on.
    if (s->blob != 0)
        length = mix_blob(s, out, n);
    else if (s->only_if_blob)
        return kPeriodTicks;

    audioframe_t* frame = audioframe_create_from_float(mf_get_audioframe_context(ctx), out, length, 1, nullptr);
    if (frame == nullptr)
        return kPeriodTicks;
    frame->metadata.sample_rate = uint32_t(s->output_sample_rate);
    audioframe_ensure_metadata_set(frame, 3);
    audio_output_add_frame_locked(&s->output, frame);
    audioframe_destroy(frame);
    return kPeriodTicks;
}

namespace {

constexpr mf_object_call_table_t audio_streamer_table()
{
    mf_object_call_table_t t{};
    t.name = "audio_streamer";
    t.priority = 8;
    t.notify_on_run = 1;
    t.notify_min_interval = 900;
    t.process_message = mf_audio_streamer_process_message;
    t.periodic_run = mf_audio_streamer_periodic_run;
    t.create = mf_audio_streamer_create;
    t.destroy = mf_audio_streamer_destroy;
    t.get_audio_output = mf_audio_streamer_get_output;
    t.media_type = 2;
    return t;
}

} // namespace

// constinit makes the table constant-initialised, in place before any dynamic initialisation runs.
constinit const mf_object_call_table_t mf_audio_streamer_call_table = audio_streamer_table();

// Named by the library's link option so that every program linking the
// library keeps this table in place of the stand-in.
extern "C" void mf_audio_streamer_link_anchor() {}
