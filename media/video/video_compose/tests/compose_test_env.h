#pragma once
// A media environment whose clock moves only when the test advances it, and
// small pictures stamped with sample time and SSRC.

#include <cstdint>
#include <string>
#include <vector>

#include "media/media_common/include/zq_trace_stuff.h"
#include "media/media_common/media_clock/media_clock.h"
#include "media/media_common/media_environment/media_environment.h"
#include "media/media_common/work_queue/work_queue.h"
#include "media/video/videosurface/videosurface.h"

struct AsyncEnv
{
    AsyncEnv()
    {
        env = *zq_media_get_default_media_environment();
        // One asynchronous clock for the program (clocks are never destroyed).
        static media_clock* shared = [this] {
            work_queue_init(zq_media_get_default_media_environment());   // the scalers' jobs, as the framework does
            return media_clock_create(env.block_allocator, 0, -1);
        }();
        env.clock = shared;
    }
    uint64_t now() { return media_clock_90khz(env.clock); }
    // Moves the clock on by ticks of 90 kHz.
    void advance(uint64_t ticks) { media_clock_asynchronous_mode_advance(env.clock, ticks * 1000 / 90); }
    media_environment env;
};

inline videosurface_t* stamped(uint64_t sample_time, uint32_t ssrc, int w = 16, int h = 16)
{
    videosurface_t* s = videosurface_create(VIDEOSURFACE_PIXEL_FORMAT_YUV420, w, h, 0);
    s->metadata.timestamp = sample_time;
    s->metadata.ssrc = ssrc;
    return s;
}

// Collects trace lines.
struct TraceLog
{
    TraceLog();
    zq_trace_stuff stuff;
    std::vector<std::string> lines;
    bool has(const std::string& part) const;
};
