// Thread-safety proof program, built with ThreadSanitizer: two producers add
// pictures to one modifier from their own threads while a worker runs its
// passes and another changes its slots; two consumers, one asking for a
// smaller size, check every picture they get.

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

#include "media/media_common/work_queue/work_queue.h"
#include "media/video/video_modifier/video_modifier.h"
#include "media/video/videosurface/videosurface.h"

namespace {

std::atomic<int> g_failures{0};

void check(bool ok, const char* what)
{
    if (!ok) {
        fprintf(stderr, "FAILED: %s\n", what);
        g_failures++;
    }
}

struct Consumer
{
    video_input_t input;
    uint16_t want_w, want_h;
    std::atomic<uint64_t> pictures{0};
};

void take(void* context, videosurface* s)
{
    auto* c = static_cast<Consumer*>(context);
    // Every picture must arrive as planar 4:2:0. A consumer with want_w 0 accepts any size; the
    // other needs exactly the size it asked for.
    check(s->fmt == VIDEOSURFACE_PIXEL_FORMAT_YUV420, "planar 4:2:0");
    check(c->want_w == 0 || (s->width == c->want_w && s->height == c->want_h), "size asked for");
    c->pictures++;
}

void ask(void* context, video_backchannel_data_t* d)
{
    auto* c = static_cast<Consumer*>(context);
    // A size is reported only when want_w is nonzero. 32x18 differs from 64x36 in both dimensions,
    // so deliver scales for that consumer.
    d->max_size_present = c->want_w != 0;
    d->max_width = c->want_w;
    d->max_height = c->want_h;
}

} // namespace

int main(int argc, char** argv)
{
    // The number of pictures per producer comes from the first argument, or is 300 without one.
    const int per_producer = argc > 1 ? atoi(argv[1]) : 300;
    work_queue_init(nullptr);
    video_modifier_t* m = video_modifier_create(nullptr, "threads");
    Consumer consumers[2];
    consumers[0].want_w = 0;
    consumers[1].want_w = 32;
    consumers[1].want_h = 18;
    for (uint16_t i = 0; i < 2; i++) {
        video_input_init(&consumers[i].input, &consumers[i], take, ask, nullptr);
        video_connect(video_modifier_get_output(m, i), &consumers[i].input);
    }
    std::atomic<int> running{2};
    std::vector<std::thread> threads;
    for (int t = 0; t < 2; t++)
        threads.emplace_back([&, t] {
            for (int i = 0; i < per_producer; i++) {
                videosurface_t* s = videosurface_create(VIDEOSURFACE_PIXEL_FORMAT_YUV420, 64, 36, 0);
                // Only luma is filled, with a value that depends on the thread and the index.
                memset(s->y, uint8_t(t * 100 + i), size_t(s->stride_y) * 36);
                // A full queue: give the worker time, as a paced producer would.
                if (video_modifier_callback(m, s) == 0)
                    std::this_thread::sleep_for(std::chrono::milliseconds(1));
                // A queued picture holds the modifier's own reference, so the producer releases
                // its own reference at once.
                videosurface_destroy(s);
            }
            running--;
        });
    threads.emplace_back([&] {
        for (uint32_t round = 0; running > 0; round++)
            video_modifier_transform_configure(m, round % 4, video_modifier_type_t(round % 6), false);
    });
    while (running > 0)
        video_modifier_process(m);
    for (std::thread& t : threads)
        t.join();
    video_modifier_process(m);
    // deliver hands each picture to both outputs in one loop, so the two counts must match.
    check(consumers[0].pictures == consumers[1].pictures, "both consumers get every picture");
    check(consumers[0].pictures > 0 && consumers[0].pictures <= uint64_t(2 * per_producer), "pictures delivered");

    for (uint16_t i = 0; i < 2; i++) {
        video_disconnect(video_modifier_get_output(m, i));
        video_input_destroy(&consumers[i].input);
    }
    video_modifier_destroy(m);
    if (g_failures != 0)
        return 1;
    printf("video modifier threads: %llu pictures delivered\n",
           static_cast<unsigned long long>(consumers[0].pictures.load()));
    return 0;
}
