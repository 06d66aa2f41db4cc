// ThreadSanitizer proof for the bitmapifier: a producer thread feeding the
// input and asking for the size hint, an application thread fetching
// bitmaps, and the worker applying messages and running the diagnostic, all
// at once. The framework and picture services are small stand-ins so only
// this object's code is instrumented.
#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>

#include "media/media_common/media_diagnostics/media_diagnostics.h"
#include "media/media_common/zq_media_util/zq_media_debug.h"
#include "media/media_framework/video_bitmapifier/mf_video_bitmapifier.h"
#include "media/media_framework/video_bitmapifier/mf_video_bitmapifier_message.h"
#include "media/video/colourspace/colourspace.h"
#include "media/video/video_compose/surface_retiming_fifo.h"
#include "media/video/videosurface/videosurface.h"

namespace {
// Runs the bitmapifier's entry points from three threads at once so ThreadSanitizer can check its
// locking. The framework, FIFO and surface functions are defined here with minimal behaviour.
// Counters record reports and fetched pictures. The FIFO keeps only the latest picture under its
// own mutex. g_next_message chooses which message the worker's parse call returns.
std::atomic<int> g_reports{0};
std::atomic<int> g_fetched{0};
std::mutex g_fifo_lock;
videosurface* g_fifo_latest = nullptr;  // pictures here live for the whole run
int g_next_message = MF_VIDEO_BITMAPIFIER_CONFIGURE;
} // namespace

// ---- stand-ins ----
void* mf_malloc(mf_global_context*, uint64_t size, const char*)
{
    // calloc gives zeroed memory, as create expects from mf_malloc.
    return calloc(1, size_t(size));
}
void mf_free(mf_global_context*, void* block)
{
    free(block);
}
void mf_errorf(mf_global_context*, mf_object_handle_t, const char*, ...) {}
void mf_send_reportf(mf_global_context*, mf_object_handle_t, const char*, ...)
{
    g_reports++;
}
media_environment* mf_get_media_environment(mf_global_context*)
{
    return nullptr;
}
uint64_t mf_90khz_clock(mf_global_context*)
{
    // A fixed clock value keeps the object's time-based logic independent of real time.
    return 1;
}
// The worker's messages: the record is filled here as the parser would.
uint32_t mf_process_video_bitmapifier_message(mf_global_context*, uint64_t, mf_video_bitmapifier_message_t* m, char*,
                                              uint32_t)
{
    // Clearing the record makes every field not set below read as 0, meaning "not given".
    memset(static_cast<void*>(m), 0, sizeof(*m));
    const int n = g_next_message;
    if (n == MF_VIDEO_BITMAPIFIER_CONFIGURE) {
        m->configure.num_formats = 1;
        m->configure.formats[0] = 2;  // yuv420
    } else if (n == MF_VIDEO_BITMAPIFIER_FORCE_SIZE_HINT) {
        m->force_size_hint.enabled = 1;
        m->force_size_hint.enabled_present = true;
        m->force_size_hint.width = 640;
        m->force_size_hint.width_present = true;
    } else {
        // "diagnostics" and "automatic_scaling" (and "reset", which ignores it) get enabled = 1,
        // meaning "yes".
        m->switch_.enabled = 1;
    }
    return uint32_t(n);
}
surface_retiming_fifo_t* surface_retiming_fifo_create(media_environment*, const char*)
{
    // The address of g_fifo_latest serves only as an opaque, non-null handle.
    return reinterpret_cast<surface_retiming_fifo_t*>(&g_fifo_latest);
}
void surface_retiming_fifo_destroy(surface_retiming_fifo_t*) {}
void surface_retiming_fifo_add_surface(surface_retiming_fifo_t*, videosurface_t* surf)
{
    std::lock_guard<std::mutex> g(g_fifo_lock);
    // Only the latest picture is kept. Each add replaces the previous one.
    g_fifo_latest = surf;
}
videosurface_t* surface_retiming_fifo_get_surface(surface_retiming_fifo_t*, uint64_t, bool*, bool, bool)
{
    std::lock_guard<std::mutex> g(g_fifo_lock);
    return g_fifo_latest;
}
void surface_retiming_fifo_flush(surface_retiming_fifo_t*)
{
    std::lock_guard<std::mutex> g(g_fifo_lock);
    g_fifo_latest = nullptr;
}
uint32_t surface_retiming_fifo_get_debug_string(surface_retiming_fifo_t*, char* text, uint32_t size)
{
    return uint32_t(snprintf(text, size, "fifo"));
}
videosurface_t* videosurface_convert(videosurface_t* surf, videosurface_pixel_format_t)
{
    return surf;
}
// Returning the same pointer, with a destroy that does nothing, keeps the static pictures valid
// for the whole run.
videosurface_t* videosurface_reference(videosurface_t* s)
{
    return s;
}
void videosurface_destroy(videosurface_t*) {}
void videosurface_sync(videosurface_t*, uint32_t) {}
void media_diagnostic(uint64_t, media_diagnostic_message_type, media_diagnostic_message_severity, uint32_t, uint32_t) {}
void zq_media_debug(int, const char*) {}
void do_zq_media_assertf_fileline(int, const char* file, int line, const char* format, ...)
{
    fprintf(stderr, "assert %s:%d %s\n", file, line, format);
    abort();
}

int main()
{
    mf_object_t object{};
    object.handle = 0xB17;
    // A null framework context works here because none of the functions defined above use it.
    mf_video_bitmapifier_create(nullptr, &object);
    auto* c = static_cast<mf_video_bitmapifier_context*>(object.state);
    if (c == nullptr)
        return 1;
    char text[] = "configure";
    // With g_next_message starting at CONFIGURE, this accepts yuv420 before the threads start, so
    // the producer's pictures are queued.
    mf_video_bitmapifier_process_message(nullptr, &object, text, sizeof(text) - 1, nullptr);

    static videosurface_t pictures[64];
    for (int i = 0; i < 64; i++) {
        pictures[i].fmt = VIDEOSURFACE_PIXEL_FORMAT_YUV420;
        // Timestamps 3600 ticks apart make each picture a new sample for the diagnostic.
        pictures[i].metadata.timestamp = uint64_t(1000 + i * 3600);
    }
    std::atomic<bool> stop{false};
    std::thread producer([&] {
        for (int round = 0; round < 2000; round++) {
            mf_video_bitmapifier_add_surface(c, &pictures[round % 64]);
            video_backchannel_data_t hint;
            mf_video_bitmapifier_get_backchannel_data(c, &hint);
        }
    });
    std::thread application([&] {
        while (!stop.load()) {
            if (mf_video_bitmapifier_provide_surface(nullptr, &object, 0, 320, 240) != nullptr)
                g_fetched++;
        }
    });
    // The worker: messages (applied under the lock) and the diagnostic.
    const int messages[] = {MF_VIDEO_BITMAPIFIER_DIAGNOSTICS, MF_VIDEO_BITMAPIFIER_FORCE_SIZE_HINT,
                            MF_VIDEO_BITMAPIFIER_AUTOMATIC_SCALING, MF_VIDEO_BITMAPIFIER_CONFIGURE,
                            MF_VIDEO_BITMAPIFIER_RESET};
    for (int round = 0; round < 2000; round++) {
        // Cycles through all five messages, so the format list, forcing and switches change while
        // the other threads read them.
        g_next_message = messages[round % 5];
        mf_video_bitmapifier_process_message(nullptr, &object, text, sizeof(text) - 1, nullptr);
        mf_video_bitmapifier_periodic_tasks(nullptr, &object, 0);
    }
    // The producer is joined first. The application thread keeps fetching until then and only
    // stops afterwards.
    producer.join();
    stop.store(true);
    application.join();
    mf_video_bitmapifier_destroy(nullptr, &object);
    printf("reports %d fetched %d\n", g_reports.load(), g_fetched.load());
    // A nonzero exit means no report was ever sent, so the queueing path never ran.
    return g_reports.load() > 0 ? 0 : 1;
}
