// ThreadSanitizer proof for the streamer's shared comfort-noise buffer:
// several workers ask for it at once; one claims and fills it, the others
// wait, and every one then reads the same filled buffer. The services the
// object calls are small stand-ins so only its code is instrumented.
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

#include "media/audio/audio_util/audio_util.h"
#include "media/media_framework/audio_streamer/mf_audio_streamer.h"
#include "media/media_framework/engine/mf_blob.h"
#include "media/media_framework/grammar/mf_report.h"

namespace {
// Counts every allocation; main requires exactly one.
std::atomic<int> g_allocations{0};
} // namespace

// ---- stand-ins ----
void* mf_malloc(mf_global_context*, uint64_t size, const char*)
{
    g_allocations++;
    return calloc(1, size_t(size));
}
void mf_free(mf_global_context*, void* block)
{
    free(block);
}
void mf_errorf(mf_global_context*, mf_object_handle_t, const char*, ...) {}
// No environment or frame context is given; the noise path needs neither.
media_environment* mf_get_media_environment(mf_global_context*)
{
    return nullptr;
}
audioframe_context_t* mf_get_audioframe_context(mf_global_context*)
{
    return nullptr;
}
uint32_t zq_rand()
{
    // Per-thread state, so the generator shares nothing between workers; only the filling worker
    // draws from it.
    thread_local uint32_t state = 12345;
    state = state * 1103515245u + 12345u;
    return state >> 8;
}
void zq_sleep(uint32_t ms)
{
    // A real sleep, so waiting workers yield between checks of the ready flag.
    usleep(ms * 1000);
}
void zq_media_logf(int, int, const char*, ...) {}
void mf_report_begin(mf_report_t*, const char*) {}
void mf_report_appendf(mf_report_t*, const char*, ...) {}
void mf_report_send(mf_global_context*, mf_object_handle_t, mf_report_t*) {}
bool mf_blob_try_reference(uint64_t)
{
    // No blob is ever referenced, so any queued blob would be dropped without playing.
    return false;
}
void mf_blob_destroy(uint64_t) {}
mf_blob_t* mf_blob_lookup(uint64_t)
{
    return nullptr;
}
mf_blob_t* mf_blob_lookup_original(uint64_t)
{
    return nullptr;
}
audioframe_resampler_t* audioframe_resampler_create(media_environment*, const char*)
{
    return nullptr;
}
void audioframe_resampler_destroy(audioframe_resampler_t*) {}
void audioframe_resample_mix_out_10ms(audioframe_resampler_t*, float*, int, float*, int* count, int, int)
{
    *count = 0;
}
void audio_copy_samples_s16_to_float(const int16_t*, float*, uint32_t) {}
void audio_copy_samples_stereo_s16_to_mono_float(const int16_t*, float*, uint32_t) {}
audioframe_t* audioframe_create_from_float(audioframe_context_t*, const float*, int, int, audioframe_allocator_cache_t*)
{
    return nullptr;
}
void audioframe_ensure_metadata_set(audioframe_t*, uint32_t) {}
void audioframe_destroy(audioframe_t*) {}
void mf_audio_streamer_process_message(mf_global_context*, mf_object_t*, char*, uint32_t, mf_data_block_t*) {}
void do_zq_media_assertf_fileline(int, const char* file, int line, const char* format, ...)
{
    fprintf(stderr, "assert %s:%d %s\n", file, line, format);
    abort();
}

// Eight threads, released together, ask for the noise buffer at once.
int main()
{
    constexpr int kWorkers = 8;
    // Counts down as the workers start; each spins until it reaches 0, so the noise calls overlap.
    std::atomic<int> waiting{kWorkers};
    std::vector<const float*> seen(kWorkers, nullptr);
    std::vector<double> sums(kWorkers, 0.0);
    std::vector<std::thread> workers;
    for (int w = 0; w < kWorkers; w++) {
        workers.emplace_back([&, w] {
            waiting--;
            while (waiting.load() > 0) {
            }
            // A null context, which the allocation above ignores.
            const float* noise = mf_audio_streamer_noise(nullptr);
            seen[size_t(w)] = noise;
            double sum = 0;
            // A sum of squares, computed only when a buffer came back.
            for (int i = 0; noise != nullptr && i < MF_AUDIO_STREAMER_NOISE_SAMPLES; i++)
                sum += double(noise[i]) * double(noise[i]);
            sums[size_t(w)] = sum;
        });
    }
    for (std::thread& t : workers)
        t.join();
    for (int w = 0; w < kWorkers; w++) {
        // Every worker must get the same non-null pointer and the same positive sum; the calloc'd
        // buffer read before filling would sum to 0.
        if (seen[size_t(w)] == nullptr || seen[size_t(w)] != seen[0] || sums[size_t(w)] != sums[0] || sums[0] <= 0.0) {
            printf("worker %d saw another buffer\n", w);
            return 2;
        }
    }
    printf("allocations %d\n", g_allocations.load());
    // Returns 3 when there was not exactly one allocation, and 0 otherwise.
    return g_allocations.load() == 1 ? 0 : 3;
}
