// Thread-safety proof program, built with ThreadSanitizer: eight threads
// share sources that a producer writes asynchronously; they ask for scaled
// versions of many sizes (half, two-thirds, fast, chains, bilinear), wait for
// them, check their pixels, help run the work queue and replace sources while
// others still scale them.

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "media/media_common/work_queue/work_queue.h"
#include "media/video/scale/scale.h"
#include "media/video/videosurface/videosurface.h"

namespace {

// Workers pick slots by (id + i) % kSlots, so several threads scale the same source while worker 0
// replaces it.
constexpr int kSlots = 4;
constexpr int kThreads = 8;

// Guards g_slots and g_values together, so a reader always pairs a surface with the value it was
// filled with.
std::mutex g_slots_lock;
videosurface_t* g_slots[kSlots];
uint8_t g_values[kSlots];
// Atomic because every worker thread may record a failure at the same time.
std::atomic<int> g_failures{0};

void check(bool ok, const char* what)
{
    if (!ok) {
        fprintf(stderr, "FAILED: %s\n", what);
        g_failures++;
    }
}

// A flat source whose rows are written after it is published.
videosurface_t* publish(int slot, uint8_t value)
{
    videosurface_t* s = videosurface_create(VIDEOSURFACE_PIXEL_FORMAT_YUV420, 320, 180, 0);
    videosurface_set_asynchronous(s);
    videosurface_t* old;
    {
        // The slot takes its own reference under the lock; the previous slot surface is destroyed
        // only after the lock is released.
        std::lock_guard<std::mutex> guard(g_slots_lock);
        old = g_slots[slot];
        g_slots[slot] = videosurface_reference(s);
        g_values[slot] = value;
    }
    if (old != nullptr)
        videosurface_destroy(old);
    // Rows are filled after the surface is already visible in the slot. Luma is marked finished
    // before chroma is written, then all planes.
    for (int r = 0; r < 180; r++)
        memset(s->y + r * s->stride_y, value, 320);
    videosurface_set_finished(s, VIDEOSURFACE_PLANE_LUMA);
    for (int r = 0; r < 90; r++) {
        memset(s->u + r * s->stride_uv, value, 160);
        memset(s->v + r * s->stride_uv, value, 160);
    }
    videosurface_set_finished(s, VIDEOSURFACE_PLANE_ALL);
    return s;
}

void worker(int id, int rounds)
{
    static const int sizes[][2] = {{160, 90}, {213, 120}, {250, 140}, {80, 44}, {400, 226}, {120, 68}};
    for (int i = 0; i < rounds; i++) {
        // Consecutive rounds rotate through the slots, and different ids start at different slots.
        const int slot = (id + i) % kSlots;
        // Worker 0 spends every fourth round replacing a slot with the new value 16 + i % 200. It
        // drops its own returned surface at once, so only the slot holds it.
        if (id == 0 && i % 4 == 0) {
            videosurface_destroy(publish(slot, uint8_t(16 + (i % 200))));
            continue;
        }
        videosurface_t* s;
        uint8_t value;
        {
            std::lock_guard<std::mutex> guard(g_slots_lock);
            // Surface and value are read in one critical section, so value matches this surface
            // even if worker 0 replaces the slot right after.
            s = videosurface_reference(g_slots[slot]);
            value = g_values[slot];
        }
        // (i * 7 + id) % 6 spreads the six sizes over threads and rounds, mixing reductions with
        // the enlargement to 400x226.
        const int* wh = sizes[(i * 7 + id) % 6];
        videosurface_t* d = videosurface_scale(s, wh[0], wh[1], nullptr);
        // Waits for the scaled surface before its pixels are read.
        videosurface_sync(d, VIDEOSURFACE_PLANE_ALL);
        const int y = d->y[(wh[1] / 2) * d->stride_y + wh[0] / 2];
        // The other accepted result is the value times 127/128, rounded: 200 gives (25400 + 64) >>
        // 7 = 198, while 40 stays 40.
        const int two_thirds = (127 * value + 64) >> 7;
        check(y == value || y == two_thirds, "scaled pixel");
        check(d->u[0] == value || d->u[0] == two_thirds, "scaled chroma");
        videosurface_destroy(d);
        videosurface_destroy(s);
        // Every worker also runs pending queued work, so queued jobs are executed by several
        // threads at once.
        work_queue_execute_all(nullptr);
    }
}

} // namespace

int main(int argc, char** argv)
{
    // The round count comes from the first argument, 200 by default; a non-numeric argument gives
    // 0 rounds.
    const int rounds = argc > 1 ? atoi(argv[1]) : 200;
    work_queue_init(nullptr);
    // The slots start with 40, 70, 100 and 130 before any worker runs.
    for (int i = 0; i < kSlots; i++)
        videosurface_destroy(publish(i, uint8_t(40 + 30 * i)));
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; t++)
        threads.emplace_back(worker, t, rounds);
    for (auto& t : threads)
        t.join();
    // Queued work left by the workers is drained before the slot references are released.
    work_queue_execute_all(nullptr);
    for (videosurface_t*& s : g_slots)
        videosurface_destroy(s);
    printf("scale threads: %s\n", g_failures.load() == 0 ? "ok" : "FAILED");
    // The exit status is 0 only when no check failed.
    return g_failures.load() == 0 ? 0 : 1;
}
