// Thread-safety proof program, built twice: with ThreadSanitizer, and without
// any sanitizer for valgrind's memcheck. Eight threads share one set of
// originals: they take references, cache derived versions on them and look
// them up, crop and copy views, write asynchronous surfaces on the work
// queue and wait for them, and replace originals while others use them.

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "media/media_common/work_queue/work_queue.h"
#include "media/video/mhint/mhint.h"
#include "media/video/videosurface/videosurface.h"

namespace {

// Few slots shared by several threads force threads onto the same surfaces at the same time.
constexpr int kSlots = 6;
constexpr int kThreads = 8;

// Guards only reads and swaps of g_slots; a surface is used outside the lock once a reference to
// it is taken.
std::mutex g_slots_lock;
videosurface_t* g_slots[kSlots];
// Failures are counted rather than aborting, so one run reports every failed check.
std::atomic<int> g_failures{0};

void check(bool ok, const char* what)
{
    if (!ok) {
        fprintf(stderr, "FAILED: %s\n", what);
        g_failures++;
    }
}

videosurface_t* make_original(uint32_t seed)
{
    // Width 64, 80 or 96 by seed, height 48; the first 16 luma bytes hold the seed's low byte,
    // which the crop and writer checks read back.
    videosurface_t* s = videosurface_create(VIDEOSURFACE_PIXEL_FORMAT_YUV420, 64 + 16 * int(seed % 3), 48, 0);
    memset(s->y, int(seed & 0xff), 16);
    s->mh = mhint_create(s->width, s->height, true);
    return s;
}

videosurface_t* take(int slot)
{
    std::lock_guard<std::mutex> guard(g_slots_lock);
    // The reference is taken under the lock so that a concurrent replace cannot destroy the
    // surface between reading the slot and referencing it.
    return videosurface_reference(g_slots[slot]);
}

void replace(int slot, uint32_t seed)
{
    videosurface_t* fresh = make_original(seed);
    videosurface_t* old;
    {
        std::lock_guard<std::mutex> guard(g_slots_lock);
        old = g_slots[slot];
        g_slots[slot] = fresh;
    }
    // The slot's reference to the old surface is dropped outside the lock; threads that already
    // took it keep it alive.
    videosurface_destroy(old);
}

// Copied by value into the work queue; the writer owns one reference to each surface and drops
// both when done.
struct Job
{
    videosurface_t* src;
    videosurface_t* dest;
};

// A scaler-like writer: waits for its source, then fills the destination.
work_function_return_t writer(uint8_t* data, int)
{
    Job job;
    memcpy(&job, data, sizeof(job));
    // While the source is still being written the job reports not ready instead of blocking the
    // queue thread.
    if (!videosurface_check_sync(job.src, VIDEOSURFACE_PLANE_LUMA))
        return WORK_FUNCTION_NOT_READY;
    videosurface_sync(job.src, VIDEOSURFACE_PLANE_LUMA);
    videosurface_check_unwritten(job.dest);
    for (int r = 0; r < job.dest->height; r++)
        memset(job.dest->y + r * job.dest->stride_y, job.src->y[0], size_t(job.dest->width));
    // Luma is marked finished before chroma is filled, so a waiter on luma alone can go ahead
    // early.
    videosurface_set_finished(job.dest, VIDEOSURFACE_PLANE_LUMA);
    for (int r = 0; r < (job.dest->height + 1) / 2; r++) {
        memset(job.dest->u + r * job.dest->stride_uv, 128, size_t(job.dest->width + 1) / 2);
        memset(job.dest->v + r * job.dest->stride_uv, 128, size_t(job.dest->width + 1) / 2);
    }
    videosurface_set_finished(job.dest, VIDEOSURFACE_PLANE_ALL);
    videosurface_destroy(job.src);
    videosurface_destroy(job.dest);
    return WORK_FUNCTION_FINISHED;
}

void worker(int id, int iterations)
{
    // Xorshift generator seeded per thread, so threads take different paths through the cases.
    uint32_t state = 0x9e3779b9u * uint32_t(id + 1);
    auto rnd = [&state] {
        state ^= state << 13;
        state ^= state >> 17;
        state ^= state << 5;
        return state;
    };
    for (int i = 0; i < iterations; i++) {
        const int slot = int(rnd() % kSlots);
        videosurface_t* s = take(slot);
        switch (rnd() % 6) {
        case 0: {   // a derived version, cached and looked up again
            const int w = 16 + 2 * int(rnd() % 4);
            videosurface_t* d = videosurface_create(VIDEOSURFACE_PIXEL_FORMAT_YUV420, w, 16, 0);
            // Cleared so that build_rubbish_list may drop this version; d is released at once, so
            // the lookup below may find nothing.
            d->metadata.view_type_valid = 0;
            videosurface_propagate_metadata(s, d);
            videosurface_set_as_derivation(d, s);
            videosurface_destroy(d);
            videosurface_t* f = videosurface_find_version(s, w, 16, VIDEOSURFACE_PIXEL_FORMAT_YUV420, 0);
            if (f != nullptr) {
                check(f->width == w, "found version has the asked size");
                videosurface_destroy(f);
            }
            break;
        }
        case 1: {   // views of views
            videosurface_t* c = videosurface_crop(s, 2, 2, 32, 32);
            videosurface_t* c2 = videosurface_safe_crop(c, 1, 1, 16, 16);
            videosurface_t* copy = videosurface_derived_copy(c2);
            // Steps back from the copy's origin by c2's crop offsets, 2 + 1 each way, and expects
            // the owner's top-left byte set from the seed.
            check(copy->y[-c2->crop_x - c2->crop_y * copy->stride_y] == s->y[0], "a view reads its owner's pixels");
            videosurface_destroy(c);
            videosurface_destroy(copy);
            videosurface_destroy(c2);
            break;
        }
        case 2: {   // an asynchronous version written on the work queue
            videosurface_t* d = videosurface_create(VIDEOSURFACE_PIXEL_FORMAT_YUV420, 32, 24, 0);
            videosurface_set_asynchronous(d);
            videosurface_set_as_derivation(d, s);
            // The job's own references keep s and d alive if this thread destroys d first.
            Job job{videosurface_reference(s), videosurface_reference(d)};
            work_queue_submit(writer, reinterpret_cast<const uint8_t*>(&job), int(sizeof(job)), false);
            if (rnd() & 1) {
                videosurface_sync(d, VIDEOSURFACE_PLANE_ALL);
                check(d->y[0] == s->y[0], "synced rows are written");
            }
            videosurface_destroy(d);   // possibly while the job still writes
            break;
        }
        case 3:
            replace(slot, rnd());
            break;
        case 4: {
            // make_metadata_mutable takes over the reference passed to it, so m is the only
            // reference left to drop.
            videosurface_t* m = videosurface_make_metadata_mutable(videosurface_reference(s));
            m->metadata.timestamp = uint64_t(i);
            videosurface_destroy(m);
            break;
        }
        default: {
            videosurface_t* f = videosurface_find_version_by_view_type(s, 0, VIDEOSURFACE_PIXEL_FORMAT_YUV420);
            if (f != nullptr)
                videosurface_destroy(f);
            videosurface_set_passthrough_id(s, 7, 1, true, 0);
            uint64_t ts = 0;
            check(videosurface_get_passthrough_id(s, &ts, nullptr, nullptr) == 7, "passthrough id read back");
            break;
        }
        }
        videosurface_destroy(s);
        // Every sixteenth iteration the thread runs queued jobs itself, which keeps the queue
        // short.
        if ((i & 15) == 0)
            work_queue_execute_all(nullptr);
    }
}

} // namespace

int main(int argc, char** argv)
{
    // Iterations per thread: the first argument, else 2000.
    const int iterations = argc > 1 ? atoi(argv[1]) : 2000;
    work_queue_init(nullptr);
    videosurface_stats before;
    // Baseline taken before the originals exist, so every surface made afterwards must be released
    // for the final check to pass.
    videosurface_get_stats(&before);
    for (int i = 0; i < kSlots; i++)
        g_slots[i] = make_original(uint32_t(i));
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; t++)
        threads.emplace_back(worker, t, iterations);
    for (std::thread& t : threads)
        t.join();
    for (int i = 0; i < kSlots; i++)
        videosurface_safe_destroy(&g_slots[i], false);
    // Runs leftover jobs until the in-use count is back at the baseline, giving up after 1000
    // rounds.
    for (int round = 0; round < 1000; round++) {
        work_queue_execute_all(nullptr);
        videosurface_stats now;
        videosurface_get_stats(&now);
        if (now.in_use == before.in_use)
            break;
    }
    videosurface_stats after;
    videosurface_get_stats(&after);
    check(after.in_use == before.in_use, "every surface is released");
    printf("videosurface threads: %d iterations x %d threads, peak %u surfaces, %d failures\n", iterations, kThreads,
           after.peak_in_use, g_failures.load());
    // Exit status is 1 if any check failed.
    return g_failures.load() == 0 ? 0 : 1;
}
