/*
 * Retimes video surfaces between a producer that adds them by sample time and a consumer that asks
 * for one at its output time. Adds take a reference into a fixed slot array and learn the frame
 * interval, its regularity and the arrival jitter. Gets map the output time to a target sample
 * time through time_offset and choose how many queued surfaces to take. The last one taken becomes
 * current, and latency is measured from sender timing. A jitter buffer is polled and moves
 * time_offset in fixed steps. Everything is guarded by f->lock except frame_period, which is
 * stored and loaded atomically. A reset drops the queue and the learned figures, and timing_reset
 * makes the next get anchor again.
 */
#include "media/video/video_compose/surface_retiming_fifo.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "media/media_common/media_clock/media_clock.h"
#include "media/media_common/media_environment/media_block_allocator.h"
#include "media/media_common/media_environment/media_environment.h"
#include "media/media_common/zq_media_util/zq_media_assert.h"
#include "media/media_common/zq_media_util/zq_media_util.h"

namespace {

constexpr uint64_t kDiscontinuity = 360000;   // 4 s of sample time
constexpr int32_t kBadFifoSize = 180000;       // 2 s either way
// Adds are refused while the slots are full. Once more than 128 refusals have been counted, the
// FIFO resets, and each take clears the counter.
constexpr uint32_t kOverflowReset = 128;
constexpr int64_t kJbStep = 1350;              // 15 ms

// Destroy sets the marker to RETIMING_FIFO_MARKER_DEAD before freeing, so any call on a destroyed
// or foreign object fails this assertion.
void check(const surface_retiming_fifo_t* f)
{
    zq_media_assertf(f != nullptr && f->marker == RETIMING_FIFO_MARKER_VALUE, "surf_retiming_fifo marker %x",
                     f != nullptr ? f->marker : 0u);
}

// f->name is always passed as the first format argument, so every fmt starts with %s for the name,
// e.g. reset's "%s ... [%s]" gets the name and then the reason.
#define FIFO_TRACE(f, fmt, ...)                                                                   \
    do {                                                                                          \
        if ((f)->trace != nullptr && (f)->trace->fn != nullptr)                                   \
            (f)->trace->fn((f)->trace->context1, (f)->trace->context2, fmt, (f)->name, ##__VA_ARGS__); \
    } while (0)

// Drops the FIFO's reference to every queued surface and clears its slot. current is left
// untouched.
void release_slots(surface_retiming_fifo_t* f)
{
    for (videosurface_t*& s : f->surf)
        if (s != nullptr) {
            videosurface_destroy(s);
            s = nullptr;
        }
    f->num_surf = 0;
}

// current survives a reset. The published frame_period and early_tolerance keep their values until
// learn_interval recomputes them. Overflow and flush resets pass false, so they do not force the
// next get to anchor again.
void reset(surface_retiming_fifo_t* f, const char* reason, bool timing_reset)
{
    FIFO_TRACE(f, "%s surf_retiming_fifo reset [%s]", reason);
    release_slots(f);
    f->reset_count++;
    f->adds_since_reset = 0;
    f->gets_since_reset = 0;
    f->avg_interval = 3000;
    f->smallest_interval = 90000;
    f->window_min_interval = 90000;
    f->added_since_reset = false;
    f->irregular = false;
    f->irregular_pending = false;
    memset(f->take_hist, 0, sizeof(f->take_hist));
    f->timing_reset = timing_reset;
}

// Smoothing of the jitter figures: quick upward, slow downward.
void smooth(float* v, float x)
{
    *v += (x - *v) * (*v < x ? 0.2f : 0.01f);
}

// Moves a toward diff by 1/2^shift with rounding, e.g. a = 3000, diff = 3600, shift 3 gives (3600
// + 7*3000 + 4) >> 3 = 3075.
int32_t rounded_step(int32_t a, int32_t diff, int shift)
{
    const int64_t w = (int64_t(1) << shift) - 1;
    return int32_t((int64_t(diff) + w * a + (int64_t(1) << (shift - 1))) >> shift);
}

// n is the number of earlier adds since the reset, so it is 1 for the second surface. The smallest
// interval is tracked over windows of 32 adds.
void learn_interval(surface_retiming_fifo_t* f, videosurface_t* surf, uint32_t n, int32_t diff)
{
    f->smallest_interval = std::min(f->smallest_interval, diff);
    f->window_min_interval = std::min(f->window_min_interval, diff);
    const bool old_irregular = f->irregular;
    // At each 32nd add, the minimum of the closing window becomes smallest_interval, and irregular
    // takes the flag gathered during that window.
    if (n % 32 == 0) {
        f->smallest_interval = f->window_min_interval;
        f->window_min_interval = 90000;
        f->irregular = f->irregular_pending;
        f->irregular_pending = false;
    }
    // From the 31st interval on, an interval more than 10 ticks past a multiple of the smallest
    // marks the stream irregular. With smallest 3000, a diff of 4500 leaves 1500 and is irregular,
    // while 6005 leaves 5 and is not.
    if (n >= 31 && f->smallest_interval != 0 && diff % f->smallest_interval > 10) {
        f->irregular = true;
        f->irregular_pending = true;
    }
    const bool replaced = (surf->metadata.flags & VIDEOSURFACE_METADATA_TIMESTAMPS_REPLACED) != 0;
    int32_t& a = f->avg_interval;
    // The first interval is taken as it is, and the average settles more slowly as n grows. Except
    // for replaced timestamps, it moves faster toward a smaller interval than toward a larger one.
    if (n == 1)
        a = diff;
    else if (replaced)
        a = rounded_step(a, diff, n <= 7 ? 3 : n <= 63 ? 5 : 8);
    else if (n <= 7)
        a = rounded_step(a, diff, 3);
    else if (n <= 63)
        a = rounded_step(a, diff, diff < a ? 3 : 5);
    else
        a = rounded_step(a, diff, diff < a ? 7 : 8);
    if (f->irregular != old_irregular)
        FIFO_TRACE(f,
                   "%s surf_retiming_fifo irregular switch %d->%d avg/smallest/cur diff %d/%d/%d add count %d "
                   "timestamps replaced %d",
                   int(old_irregular), int(f->irregular), f->avg_interval, f->smallest_interval, diff, int(n),
                   int(replaced));
    // Every 32nd add publishes a period and an early tolerance. Irregular streams use the average
    // and 2/3 of it, regular ones the smallest interval and a quarter of the average, e.g. an
    // average of 3000 gives 2000 or 750.
    if (n % 32 == 0) {
        // The period is read without the lock by the FIFO's owner.
        if (f->irregular) {
            __atomic_store_n(&f->frame_period, uint32_t(f->avg_interval), __ATOMIC_RELAXED);
            f->early_tolerance = uint32_t(2 * f->avg_interval / 3);
        } else {
            __atomic_store_n(&f->frame_period, uint32_t(f->smallest_interval), __ATOMIC_RELAXED);
            f->early_tolerance = uint32_t(f->avg_interval / 4);
        }
    }
}

} // namespace

// Returns null if the block allocator fails. The period starts at 3000 ticks, which is 30 fps at
// 90 kHz, and timing_reset makes the first get anchor. The latency extremes start inverted so the
// first measurement replaces both.
surface_retiming_fifo_t* surface_retiming_fifo_create(media_environment* environment, const char* name)
{
    zq_media_assertf(environment != nullptr && environment->block_allocator != nullptr,
                     "environment->block_allocator!=0");
    auto* f = static_cast<surface_retiming_fifo_t*>(
        media_block_alloc(environment->block_allocator, sizeof(surface_retiming_fifo_t), nullptr));
    if (f == nullptr)
        return nullptr;
    memset(static_cast<void*>(f), 0, sizeof(*f));
    f->environment = environment;
    f->allocator = environment->block_allocator;
    f->clock = environment->clock;
    f->marker = RETIMING_FIFO_MARKER_VALUE;
    f->frame_period = 3000;
    f->avg_interval = 3000;
    f->smallest_interval = 90000;
    f->window_min_interval = 90000;
    f->timing_reset = true;
    f->latency_min_ms = 2000;
    f->latency_max_ms = -2000;
    if (name != nullptr) {
        // Long names are cut to fit, and the terminator is always written.
        strncpy(f->name, name, sizeof(f->name) - 1);
        f->name[sizeof(f->name) - 1] = '\0';
    }
    zq_lock_init(&f->lock, "surf_retiming_fifo");
    jitter_buffer_init(&f->jb, environment, 15, 20);
    return f;
}

// Releases the queued surfaces and current, and marks the object dead before its memory goes back
// to the allocator.
void surface_retiming_fifo_destroy(surface_retiming_fifo_t* f)
{
    check(f);
    release_slots(f);
    videosurface_safe_destroy(&f->current, false);
    zq_lock_destroy(&f->lock);
    jitter_buffer_destroy(&f->jb);
    f->marker = RETIMING_FIFO_MARKER_DEAD;
    media_block_free(f->allocator, f);
}

void surface_retiming_fifo_add_surface(surface_retiming_fifo_t* f, videosurface_t* surf)
{
    check(f);
    if (surf == nullptr)
        return;
    // The clock is read before taking the lock, so time spent waiting for the lock shows up as
    // arrival jitter.
    const uint64_t now = media_clock_90khz(f->clock);
    zq_lock(&f->lock);
    const uint64_t sample_time = videosurface_sample_time(surf);
    // After a jitter-buffer reset, the next add sets time_offset again from its own sample time.
    // E.g. sample 200000, last get 150000 and a delay of 9000 give an offset of 41000.
    if (f->pending_jb_delay != 0 && f->last_get_time != 0) {
        f->time_offset = int64_t(sample_time - f->last_get_time) - f->pending_jb_delay;
        f->pending_jb_delay = 0;
    }
    f->added_since_reset = true;
    // The first surface also becomes current, so a get can return it before anything has been
    // taken.
    if (f->current == nullptr)
        f->current = videosurface_reference(surf);

    // Because the subtraction is unsigned, a step back in sample time also counts as a
    // discontinuity and causes a reset.
    if (surf->metadata.ssrc != f->ssrc)
        reset(f, "SSRC change", true);
    else if (f->adds_since_reset != 0 && sample_time - f->last_add_sample_time > kDiscontinuity)
        reset(f, "added sample time discontinuity", true);

    // When full, the surface is not queued. The overflow counter grows and the lock is released
    // before returning.
    if (f->num_surf == RETIMING_FIFO_MAX_SURF) {
        f->overflow_count++;
        if (f->overflow_count > kOverflowReset)
            reset(f, "overflow count", false);
        zq_unlock(&f->lock);
        return;
    }
    f->surf[f->num_surf++] = videosurface_reference(surf);
    const uint32_t n = f->adds_since_reset;
    if (n != 0) {
        // Only gaps of 1 to 17999 ticks (under 0.2 s) feed interval learning. The jitter uses
        // every gap.
        const int32_t diff = int32_t(uint32_t(sample_time - f->last_add_sample_time));
        if (diff >= 1 && diff <= 17999)
            learn_interval(f, surf, n, diff);
        // Arrival spacing is compared with sample spacing, e.g. samples 3000 apart arriving 3900
        // apart give 10 ms.
        const double x = std::fabs(double(int64_t(now - f->last_add_clock_time)) - double(diff)) / 90.0;
        smooth(&f->add_jitter_ms, float(x));
    }
    f->last_add_sample_time = sample_time;
    f->add_count++;
    f->ssrc = surf->metadata.ssrc;
    f->last_add_clock_time = now;
    f->added_since_get = true;
    f->adds_since_reset++;
    zq_unlock(&f->lock);
}

namespace {

// How many queued surfaces one get takes.
int choose_count(surface_retiming_fifo_t* f, int64_t target, bool paced)
{
    // Time mode takes every surface up to the last one due by target, and only the first slot may
    // be early_tolerance late. E.g. target 10000, tolerance 750 and samples at 10500 and 13500
    // give 1.
    if (!paced) {
        int d = 0;
        for (int i = 0; i < f->num_surf; i++) {
            const int64_t allowance = i == 0 ? int64_t(f->early_tolerance) : 0;
            // The difference is compared as signed, so wraparound of sample time does not make a
            // late surface look early.
            if (int64_t(videosurface_sample_time(f->surf[i]) - uint64_t(target)) <= allowance)
                d = i + 1;
        }
        return d;
    }
    // Paced mode takes everything when 0 or 1 surface is queued, and all but one when 4 or more
    // are. With 2 or 3 it takes one, but two on every fifth call, when the counter wraps from 4
    // back to 0.
    const int n = f->num_surf;
    if (n == 0 || n == 1) {
        f->paced_count = 0;
        return n;
    }
    f->paced_count++;
    if (f->paced_count > 4)
        f->paced_count = 0;
    if (n >= 4)
        return n - 1;
    return f->paced_count == 0 ? 2 : 1;
}

// Requires 1 <= d <= num_surf. The chosen surface is referenced before the queued references are
// dropped, so it stays alive as current, and the rest move to the front.
void take(surface_retiming_fifo_t* f, int d)
{
    videosurface_t* chosen = videosurface_reference(f->surf[d - 1]);
    videosurface_safe_destroy(&f->current, false);
    f->current = chosen;
    f->overflow_count = 0;
    for (int i = 0; i < d; i++)
        videosurface_destroy(f->surf[i]);
    for (int i = d; i < f->num_surf; i++)
        f->surf[i - d] = f->surf[i];
    for (int i = f->num_surf - d; i < f->num_surf; i++)
        f->surf[i] = nullptr;
    f->num_surf -= d;
}

} // namespace

videosurface_t* surface_retiming_fifo_get_surface(surface_retiming_fifo_t* f, uint64_t output_time, bool* is_new,
                                                  bool paced, bool include_get_period)
{
    check(f);
    const uint64_t now = media_clock_90khz(f->clock);
    zq_lock(&f->lock);
    const uint64_t T = output_time;
    f->last_get_time = T;
    const int32_t extra = include_get_period ? f->get_period : 0;

    if (f->current != nullptr) {
        videosurface_validate(f->current);
        // A current surface is dropped if nothing has been added since the last reset and its
        // creation time is more than 45000 ticks (0.5 s) old. The 32-bit subtraction survives
        // clock wrap.
        if (!f->added_since_reset && (f->current->metadata.flags & VIDEOSURFACE_SOURCE_CREATION_TIME_SET) != 0 &&
            uint32_t(uint32_t(now) - uint32_t(f->current->metadata.source_creation_time)) > 45000)
            videosurface_safe_destroy(&f->current, false);
    }
    f->gets_since_reset++;

    int64_t target;
    bool anchored = false;
    // With an empty queue, current (possibly null) is returned and the anchoring waits. Otherwise
    // target starts 6006 ticks before the first queued surface, and time_offset keeps that
    // relation for later gets.
    if (f->timing_reset) {
        FIFO_TRACE(f, "%s surf_retiming_fifo timing reset");
        if (f->num_surf == 0) {
            videosurface_t* r = f->current != nullptr ? videosurface_reference(f->current) : nullptr;
            if (is_new != nullptr)
                *is_new = false;
            zq_unlock(&f->lock);
            return r;
        }
        f->last_poll_time = T - 3003;
        target = int64_t(videosurface_sample_time(f->surf[0])) - 6006;
        f->time_offset = target - int64_t(T);
        f->timing_reset = false;
        anchored = true;
    } else {
        target = int64_t(T) + f->time_offset;
    }

    const int d = choose_count(f, target, paced);
    // Buckets 0 to 3 count exact take sizes, and bucket 4 counts four or more.
    f->take_hist[d < 4 ? d : 4]++;
    if (d > 0)
        take(f, d);

    videosurface_t* result = nullptr;
    bool shown_new = false, timing_valid = false;
    if (f->current == nullptr) {
        if (is_new != nullptr)
            *is_new = false;
    } else {
        result = videosurface_reference(f->current);
        if (is_new != nullptr)
            *is_new = d > 0 || anchored;
        const bool has_timing = (result->metadata.flags & VIDEOSURFACE_METADATA_SENDER_TIMING) != 0;
        const uint64_t shown = videosurface_sample_time(result);
        // Latency is measured only when the sample time shown changes. NTP values are 32.32 fixed
        // point, so dividing by 2^32 gives seconds, e.g. an NTP gap of -2^31 with an RTP gap of 0
        // gives -500 ms. Paced mode reports 0 and keeps the value as uncompensated_delay in NTP
        // units.
        if (shown == f->last_shown_sample_time) {
            timing_valid = has_timing;
        } else {
            f->last_shown_sample_time = shown;
            shown_new = true;
            if (has_timing) {
                const int64_t ntp_diff = int64_t(videosurface_sender_ntp(result) - media_clock_ntp(f->clock));
                const int32_t rtp_diff =
                    int32_t(videosurface_sender_rtp(result) - uint32_t(shown));
                const float w =
                    float((double(ntp_diff) / 4294967296.0 - double(rtp_diff) / 90000.0) * 1000.0);
                f->latency_min_ms = std::min(f->latency_min_ms, w);
                f->latency_max_ms = std::max(f->latency_max_ms, w);
                if (!paced) {
                    f->latency_ms = w;
                    f->uncompensated_delay = 0;
                } else {
                    f->latency_ms = 0;
                    f->uncompensated_delay = uint64_t(media_clock_ms_to_ntp(f->clock, double(w)));
                }
                timing_valid = true;
            }
        }
    }

    const uint32_t clock_low = uint32_t(media_clock_90khz(f->clock));
    // fifo_delay is the newest sample time minus target plus the time since that add. E.g. 12000 -
    // 6000 + 1000 = 7000 ticks, about 78 ms. It is recomputed only after a fresh add.
    const uint32_t elapsed = f->last_add_clock_time == 0 ? 0 : clock_low - uint32_t(f->last_add_clock_time);
    bool check_size = true;
    if (f->added_since_get) {
        if (f->current == nullptr) {
            f->fifo_delay = 0;
            check_size = false;
        } else {
            f->fifo_delay = int32_t(uint32_t(f->last_add_sample_time) - uint32_t(target) + elapsed);
        }
        f->added_since_get = false;
    }
    // A queue depth beyond 2 s either way resets the FIFO and anchors again.
    if (check_size && (f->fifo_delay < -kBadFifoSize || f->fifo_delay > kBadFifoSize))
        reset(f, "bad fifo size", true);

    if (!paced) {
        // The jitter buffer is polled when a new sample is shown or after 1.5 s, with the gap
        // capped at 2000 ms. Its input delay includes the get period when requested.
        float dt = float(int64_t(T - f->last_poll_time)) / 90.0f;
        bool poll = shown_new || dt > 1500;
        if (dt > 2000) {
            dt = 2000;
            poll = true;
        }
        if (poll) {
            jitter_buffer_poll(&f->jb, float(extra + f->fifo_delay) / 90.0f, dt, f->latency_ms, timing_valid);
            f->last_poll_time = T;
        }
        // A decision is acted on only when jb.run is above 1. RESET leaves its target delay in
        // ticks for the next add to turn into time_offset. REDUCE moves target later by 15 ms so
        // less stays queued, and the other state does the opposite.
        if (f->jb.state != JITTER_BUFFER_KEEP && f->jb.run > 1) {
            if (f->jb.state == JITTER_BUFFER_RESET) {
                f->pending_jb_delay = int64_t(90.0f * f->jb.target);
                FIFO_TRACE(f, "%s surf_retiming_fifo reset JB; size %f", double(f->jb.target));
            } else if (f->jb.state == JITTER_BUFFER_REDUCE) {
                FIFO_TRACE(f, "%s surf_retiming_fifo JB reduce; %4.1f->%4.1f", f->fifo_delay / 90.0,
                           (f->fifo_delay - kJbStep) / 90.0);
                f->time_offset += kJbStep;
            } else {
                FIFO_TRACE(f, "%s surf_retiming_fifo JB increase; %4.1f->%4.1f", f->fifo_delay / 90.0,
                           (f->fifo_delay + kJbStep) / 90.0);
                f->time_offset -= kJbStep;
            }
            f->jb.state = JITTER_BUFFER_KEEP;
            f->jb.run = 0;
        }
    }

    // Get jitter is tracked only once a period is set and both counts exceed 2. In paced mode x
    // stays 0, so the figure decays.
    if (f->get_period > 0 && f->gets_since_reset > 2 && f->adds_since_reset > 2) {
        float x = 0;
        // Time mode: how far the consumer's call spacing strays from its period.
        if (!paced && f->last_get_clock != 0)
            x = float(std::fabs(double(int64_t(now - f->last_get_clock)) - double(f->get_period)) / 90.0);
        smooth(&f->get_jitter_ms, x);
    }
    f->last_get_clock = now;
    zq_unlock(&f->lock);
    return result;
}

// Reads without the lock, pairing with the atomic stores in learn_interval. f must not be null,
// since there is no check here.
uint32_t surface_retiming_fifo_get_frame_period(surface_retiming_fifo_t* f)
{
    return __atomic_load_n(&f->frame_period, __ATOMIC_RELAXED);
}

uint64_t surface_retiming_fifo_get_uncompensated_delay(surface_retiming_fifo_t* f)
{
    if (f == nullptr)
        return 0;
    zq_lock(&f->lock);
    const uint64_t d = f->uncompensated_delay;
    zq_unlock(&f->lock);
    return d;
}

// Ticks become milliseconds, e.g. 4500 ticks give 50 ms.
void surface_retiming_fifo_set_min_delay(surface_retiming_fifo_t* f, uint32_t ticks)
{
    check(f);
    jitter_buffer_set_min_delay(&f->jb, float(ticks) / 90.0f);
}

void surface_retiming_fifo_set_max_delay(surface_retiming_fifo_t* f, uint32_t ticks)
{
    check(f);
    jitter_buffer_set_max_delay(&f->jb, float(ticks) / 90.0f);
}

void surface_retiming_fifo_set_get_period(surface_retiming_fifo_t* f, uint32_t ticks)
{
    if (f == nullptr)
        return;
    zq_lock(&f->lock);
    f->get_period = int32_t(ticks);
    zq_unlock(&f->lock);
}

void surface_retiming_fifo_set_trace(surface_retiming_fifo_t* f, zq_trace_stuff* trace)
{
    if (f == nullptr)
        return;
    zq_lock(&f->lock);
    f->trace = trace;
    zq_unlock(&f->lock);
}

void surface_retiming_fifo_set_debug(surface_retiming_fifo_t* f, bool on)
{
    if (f != nullptr)
        f->debug = on;
}

void surface_retiming_fifo_flush(surface_retiming_fifo_t* f)
{
    check(f);
    zq_lock(&f->lock);
    reset(f, "Flush", false);
    zq_unlock(&f->lock);
}

// The jitter-buffer report is written first, and the two jitter lines are appended after its
// length n.
uint32_t surface_retiming_fifo_get_report_string(surface_retiming_fifo_t* f, char* text, uint32_t size)
{
    check(f);
    uint32_t n = jitter_buffer_get_report_string(&f->jb, text, size, true);
    // The figures are written under the lock by the producer's adds.
    zq_lock(&f->lock);
    const int add_jitter = int(f->add_jitter_ms), get_jitter = int(f->get_jitter_ms);
    zq_unlock(&f->lock);
    n += zq_text_append(text + n, size - n, "AddJitter %d\n", add_jitter);
    n += zq_text_append(text + n, size - n, "GetJitter %d\n", get_jitter);
    return n;
}

// Returns 0 before the first add. After reporting, the latency extremes go back to their inverted
// start values, so each string covers the time since the previous call.
uint32_t surface_retiming_fifo_get_debug_string(surface_retiming_fifo_t* f, char* text, uint32_t size)
{
    check(f);
    if (f->add_count == 0)
        return 0;
    zq_lock(&f->lock);
    uint32_t n = zq_text_append(text, size, "BMF: CNT %u LS %d (ERR %d->%d) UNCOMP %d\n", f->add_count,
                                int(f->latency_ms), int(f->latency_min_ms), int(f->latency_max_ms),
                                int(media_clock_ntp_to_ms(f->clock, int64_t(f->uncompensated_delay))));
    n += zq_text_append(text + n, size - n, "BMF: ir %u per %u ff %u rem %u|%u|%u|%u|%u oflo %u rst %u\n",
                        unsigned(f->irregular), f->frame_period, f->early_tolerance, f->take_hist[0],
                        f->take_hist[1], f->take_hist[2], f->take_hist[3], f->take_hist[4], f->overflow_count,
                        f->reset_count);
    n += zq_text_append(text + n, size - n, "BMF: GJ %3.1f AJ %3.1f\n", double(f->get_jitter_ms),
                        double(f->add_jitter_ms));
    n += jitter_buffer_get_debug_string(&f->jb, text + n, size - n);
    f->latency_min_ms = 2000;
    f->latency_max_ms = -2000;
    zq_unlock(&f->lock);
    return n;
}
