// Thread-safety proof program, built with ThreadSanitizer: a producer adds
// pictures to a scaler from its own thread while a worker runs its passes
// and another changes its size, fitting and frame period.

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "media/media_common/media_environment/media_environment.h"
#include "media/media_common/work_queue/work_queue.h"
#include "media/video/video_scaler/video_scaler.h"
#include "media/video/videosurface/videosurface.h"

namespace {

std::atomic<int> g_failures{0};
std::atomic<uint64_t> g_pictures{0};

void take(void*, videosurface* s)
{
    if (s->fmt != VIDEOSURFACE_PIXEL_FORMAT_YUV420 || s->width <= 0 || s->height <= 0) {
        fprintf(stderr, "FAILED: picture\n");
        g_failures++;
    }
    g_pictures++;
}

} // namespace

int main(int argc, char** argv)
{
    const int pictures = argc > 1 ? atoi(argv[1]) : 500;
    work_queue_init(nullptr);
    video_scaler_t* scaler = video_scaler_create(zq_media_get_default_block_allocator());
    video_input_t sink;
    video_input_init(&sink, nullptr, take, nullptr, nullptr);
    video_connect(video_scaler_get_output(scaler), &sink);
    std::atomic<bool> done{false};
    std::thread producer([&] {
        for (int i = 0; i < pictures; i++) {
            videosurface_t* s = videosurface_create(VIDEOSURFACE_PIXEL_FORMAT_YUV420, 96, 54, 0);
            s->metadata.timestamp = uint64_t(i) * 1500;
            // A full queue: give the worker time, as a paced producer would.
            if (video_scaler_callback(scaler, s) == 8)
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            videosurface_destroy(s);
        }
        done = true;
    });
    // The framework sets the scaler from its messages on its own workers.
    std::thread settings([&] {
        for (int round = 0; !done; round++) {
            video_scaler_set_size(scaler, 32 + 16 * (round % 3), 18 + 18 * (round % 2));
            video_scaler_set_behaviour(scaler, round % 2 == 0, round % 3 == 0);
            video_scaler_set_min_frame_period(scaler, round % 2 == 0 ? 0 : 3000);
        }
    });
    while (!done)
        video_scaler_process(scaler);
    producer.join();
    settings.join();
    video_scaler_process(scaler);
    video_disconnect(video_scaler_get_output(scaler));
    video_input_destroy(&sink);
    video_scaler_destroy(scaler);
    if (g_failures != 0 || g_pictures == 0)
        return 1;
    printf("video scaler threads: %llu pictures delivered\n", static_cast<unsigned long long>(g_pictures.load()));
    return 0;
}
