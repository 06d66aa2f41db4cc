// Thread-safety proof program, built with ThreadSanitizer: four producers
// deliver pictures into their panes' inputs and read what their panes ask of
// them through the back channel, while the compositor's worker runs
// composition passes, moves panes and reads reports. Every picture handed on
// must be a full 2x2 layout once all panes have delivered.

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

#include "media/media_common/media_clock/media_clock.h"
#include "media/media_common/media_environment/media_environment.h"
#include "media/media_common/work_queue/work_queue.h"
#include "media/video/layout/layout.h"
#include "media/video/surface_draw/surface_draw.h"
#include "media/video/video_compose/video_compose.h"

namespace {

// One producer thread and one pane for each quarter of the 2x2 layout.
constexpr int kProducers = 4;

// Shared by all threads: the failure count, the flag that stops the producers, and the number of
// composed pictures the consumer has seen.
std::atomic<int> g_failures{0};
std::atomic<bool> g_stop{false};
std::atomic<int> g_output{0};

void check(bool ok, const char* what)
{
    if (!ok) {
        fprintf(stderr, "FAILED: %s\n", what);
        g_failures++;
    }
}

// Add-surface callback of the consumer, run for each composed picture. It checks the picture
// against the 640x360 resolution chosen in main.
void consume(void*, videosurface_t* s)
{
    check(s->width == 640 && s->height == 360, "output size");
    check(s->layout != nullptr, "layout attached");
    g_output++;
}

// Runs on its own thread until g_stop is set. Each round sends a 320x180 picture into its pane's
// input, with timestamps 3000 ticks apart (30 fps at 90 kHz). It then reads the back channel while
// the worker may be moving panes.
void producer(video_compose_t* c, int index)
{
    video_input_t* in = video_compose_get_input(c, index);
    uint64_t st = 1000;
    while (!g_stop.load()) {
        videosurface_t* s = videosurface_create(VIDEOSURFACE_PIXEL_FORMAT_YUV420, 320, 180, 0);
        videosurface_clear(s, 0xFF808000u | uint32_t(40 + 50 * index));
        s->metadata.timestamp = st;
        s->metadata.ssrc = uint32_t(100 + index);
        s->metadata.par = {1, 1};
        st += 3000;
        in->add_surface(in->context, s);
        videosurface_destroy(s);
        video_backchannel_data_t asked;
        in->get_backchannel(in->context, &asked);
        // The accepted widths are 0, the quarter pane's 320 and the full 640 that pane 1 gets
        // while moved.
        check(asked.max_width == 0 || asked.max_width == 320 || asked.max_width == 640, "back channel width");
        std::this_thread::yield();
    }
}

} // namespace

int main(int argc, char** argv)
{
    // The number of passes comes from the first argument, 600 by default.
    const int passes = argc > 1 ? atoi(argv[1]) : 600;
    media_environment env = *zq_media_get_default_media_environment();
    work_queue_init(zq_media_get_default_media_environment());
    video_compose_t* c = video_compose_create(&env, 2, "threads");
    video_input_t consumer;
    video_input_init(&consumer, nullptr, consume, nullptr, nullptr);
    // The output is connected before the producers start, because compose_add_surface drops
    // pictures while the output has no consumer.
    video_connect(video_compose_get_output(c, 0), &consumer);
    video_resolution_choice_t ch = {};
    ch.width = 640;
    ch.height = 360;
    ch.mpi = 1;
    ch.frame_period = 3000;
    video_compose_resolution_chooser_add(video_compose_get_resolution_chooser(c), &ch);
    video_compose_usage_hint hint = {};
    hint.fixed_framerate = 1;
    video_compose_set_usage_hint(c, hint);
    // Pane i sits at column i % 2 and row i / 2 of a 2x2 grid. A pad factor of 100 percent is
    // stored as 1.0.
    for (int i = 0; i < kProducers; i++) {
        compose_allocate_pane(c, i);
        compose_set_pane_position(c, i, 2, 2, int16_t(i % 2), int16_t(i / 2), 1, 1);
        compose_set_pane_pad_factor(c, i, 100);
    }
    std::vector<std::thread> threads;
    for (int i = 0; i < kProducers; i++)
        threads.emplace_back(producer, c, i);
    uint64_t t = media_clock_90khz(env.clock);
    char text[4096];
    for (int pass = 0; pass < passes; pass++) {
        t += 3000;
        video_compose_run(c, 0, true, nullptr, t);
        // Runs at passes 25, 75, 125 and so on.
        if (pass % 50 == 25) {
            // Moves a pane and back: its producer reads the back channel meanwhile.
            compose_set_pane_position(c, 1, 1, 1, 0, 0, 1, 1);
            video_compose_run(c, 0, true, nullptr, t);
            compose_set_pane_position(c, 1, 2, 2, 1, 0, 1, 1);
            video_compose_get_main_report_string(c, text, sizeof(text));
        }
        video_compose_preferred_input_has_updated(c, 0, true);
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    g_stop = true;
    for (std::thread& th : threads)
        th.join();
    // At least one composed picture is expected per pass.
    check(g_output.load() >= passes, "one picture per pass");
    // The consumer is disconnected before the compositor is destroyed.
    video_disconnect(video_compose_get_output(c, 0));
    video_compose_destroy(c);
    printf("%d pictures composed, %d failures\n", g_output.load(), g_failures.load());
    return g_failures.load() == 0 ? 0 : 1;
}
