// Thread-safety proof, built with ThreadSanitizer: a producer thread offers
// frames at 44.1 kHz through its own output into a resampler stage (48 kHz)
// that feeds an audio FIFO, while a consumer thread reads 10 ms blocks and a
// third thread keeps disconnecting and reconnecting the producer's output and
// the stage's output.

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "media/audio/audiofifo/audiofifo.h"
#include "media/audio/include/audio_connection.h"
#include "media/audio/resampler/zq_resampler.h"
#include "media/media_common/media_environment/media_environment.h"

int main(int argc, char** argv)
{
    // The round count comes from the first argument and defaults to 200; each round disconnects
    // and reconnects the producer once.
    const int rounds = argc > 1 ? atoi(argv[1]) : 200;
    zq_media_get_default_media_environment();
    resampler_t* r = resampler_create(nullptr, 48000, "threads");
    audiofifo_t* q = audiofifo_create(nullptr, 500, AS_S16, nullptr);
    audio_output_t producer;
    audio_output_init(&producer);
    audio_connect(&producer, resampler_get_input(r));
    audio_connect(resampler_get_output(r), audiofifo_get_input(q));
    audiofifo_set_deferred_adjust(q, true);

    std::atomic<bool> stop{false};
    std::atomic<long> offered{0};
    std::atomic<long> read{0};
    std::thread produce([&] {
        // 441 frames of two interleaved channels make 10 ms at 44100 Hz, and the pattern (i * 97)
        // % 2000 - 1000 stays within -1000..999.
        int16_t samples[441 * 2] = {};
        for (int i = 0; i < 441 * 2; i++)
            samples[i] = int16_t((i * 97) % 2000 - 1000);
        while (!stop.load()) {
            audioframe_t* f = audioframe_create_from_s16(nullptr, samples, 441, 2, nullptr);
            f->metadata.sample_rate = 44100;
            // Only frames accepted while the producer is connected are counted, and the test
            // destroys every frame itself afterwards.
            if (audio_output_add_frame_locked(&producer, f))
                offered++;
            audioframe_destroy(f);
            // Querying fullness under the producer's lock, while the main thread keeps
            // reconnecting, drives the resampler's fullness path at the same time as the
            // reconnection.
            zq_lock(&producer.lock);
            if (producer.connected_to != nullptr && producer.get_fullness_ms != nullptr)
                producer.get_fullness_ms(producer.user_data);
            zq_unlock(&producer.lock);
            std::this_thread::yield();
        }
    });
    std::thread consume([&] {
        int n = 0;
        while (!stop.load()) {
            // 480 samples at 48000 Hz make one 10 ms block.
            if (audioframe_t* f = audiofifo_get_frame(q, AS_S16, 48000, 480)) {
                read++;
                audioframe_destroy(f);
            }
            // Every 50th and every 70th pass also stretches or shrinks the FIFO while frames are
            // still arriving.
            if (++n % 50 == 0)
                audiofifo_stretch(q, 10, true);
            if (n % 70 == 0)
                audiofifo_shrink(q, 10, true);
            std::this_thread::yield();
        }
    });
    for (int i = 0; i < rounds; i++) {
        audio_disconnect(&producer);
        std::this_thread::yield();
        audio_connect(&producer, resampler_get_input(r));
        // Every fifth round, for example rounds 0, 5 and 10, also breaks and restores the link
        // from the stage to the FIFO.
        if (i % 5 == 0) {
            audio_disconnect(resampler_get_output(r));
            audio_connect(resampler_get_output(r), audiofifo_get_input(q));
        }
        std::this_thread::sleep_for(std::chrono::microseconds(500));
    }
    // Both workers are joined before anything is disconnected or destroyed, so teardown runs on a
    // single thread.
    stop = true;
    produce.join();
    consume.join();
    audio_disconnect(&producer);
    audio_disconnect(resampler_get_output(r));
    audio_output_destroy(&producer);
    audiofifo_destroy(q);
    resampler_destroy(r);
    // The run passes only if at least one frame went in and at least one block came out.
    const bool ok = offered.load() > 0 && read.load() > 0;
    printf("audio chain threads %s (offered %ld, read %ld)\n", ok ? "ok" : "FAILED", offered.load(), read.load());
    return ok ? 0 : 1;
}
