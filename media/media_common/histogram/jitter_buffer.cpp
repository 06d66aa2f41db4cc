/*
 * Folds one delay sample per call into a window holding running min, max, sum and elapsed time.
 * When the window closes, jitter_buffer_poll compares its minimum with a candidate delay, sets
 * state and run, and starts the next window from the last sample. The report keeps counters and
 * the last window's figures. jitter_buffer_get_report and the string builders read these figures
 * but do not recompute them. The min and max delay setters change the candidate's bounds for
 * windows that close later.
 */
#include "media/media_common/histogram/jitter_buffer.h"

#include <cstring>

#include "media/media_common/media_clock/media_clock.h"
#include "media/media_common/media_environment/media_environment.h"
#include "media/media_common/zq_media_util/zq_media_util.h"

void jitter_buffer_init(jitter_buffer_t* jb, media_environment* environment, float underrun_threshold,
                        float minimum_target)
{
    memset(jb, 0, sizeof(*jb));
    // Takes the pointer's address and so may replace it before its clock is read below.
    ensure_media_environment(&environment);
    jb->environment = environment;
    jb->clock = environment->clock;
    jb->underrun_threshold = underrun_threshold;
    jb->minimum_target = minimum_target;
    // Defaults to a 1000 ms ceiling and a window minimum high enough that the first sample
    // replaces it; the window maximum starts at 0 from the memset.
    jb->max_delay = 1000;
    jb->window_min = 1000;
    jb->last_window_end = media_clock_microsecond(jb->clock);
}

void jitter_buffer_destroy(jitter_buffer_t*)
{
}

void jitter_buffer_set_min_delay(jitter_buffer_t* jb, float ms)
{
    jb->min_delay = ms;
}

void jitter_buffer_set_max_delay(jitter_buffer_t* jb, float ms)
{
    jb->max_delay = ms;
}

void jitter_buffer_poll(jitter_buffer_t* jb, float delay, float elapsed, float extra, bool follow)
{
    jb->window_elapsed += elapsed;
    jb->report.total_elapsed += elapsed;
    jb->window_samples++;
    if (delay < jb->underrun_threshold)
        jb->report.underruns++;
    jb->window_sum += delay;
    if (delay < jb->window_min)
        jb->window_min = delay;
    if (delay > jb->window_max)
        jb->window_max = delay;

    // Windows last 375 ms; once 20 samples are in, they last 750 ms while delay is at most 250. An
    // extra beyond ±50 forces 250 ms. At 20 ms per sample that is 19 samples for 375 ms (380 ms)
    // and 13 for 250 ms (260 ms).
    float window_length = 375;
    if (jb->window_samples >= 20)
        window_length = delay <= 250 ? 750 : 375;
    if (extra > 50 || extra < -50)
        window_length = 250;
    // A delay at or above max_delay closes the window at once, whatever its length.
    if (jb->window_elapsed < window_length && delay < jb->max_delay)
        return;

    jb->last_window_end = media_clock_microsecond(jb->clock);
    jb->windows++;
    // The candidate is min_delay, raised to extra + delay when following, then clamped to
    // minimum_target and max_delay. The ceiling is applied last and so wins if the two conflict.
    float f = jb->min_delay;
    if (follow && extra + delay > f)
        f = extra + delay;
    if (f < jb->minimum_target)
        f = jb->minimum_target;
    if (f > jb->max_delay)
        f = jb->max_delay;
    const float m = jb->window_min;
    const float big_m = jb->window_max;

    bool reset_test = false;
    // A window whose values go outside -400..max_delay counts as a big adjustment. The first two
    // windows may also reset when their minimum is above 110. Neither case updates the keep,
    // reduce or increase state.
    if (m < -400 || big_m > jb->max_delay) {
        jb->big_adjustments++;
        reset_test = true;
    } else if (jb->windows <= 2 && m > 110) {
        reset_test = true;
    } else {
        // The window minimum is compared with the candidate plus or minus 0.8 of the underrun
        // threshold. Threshold 15 and candidate 20 give a margin of 12, so a minimum above 32 asks
        // to reduce and one below 8 asks to increase.
        const float margin = 0.8f * jb->underrun_threshold;
        int state = JITTER_BUFFER_KEEP;
        if (m > f + margin) {
            state = JITTER_BUFFER_REDUCE;
            jb->report.reductions++;
        } else if (m < f - margin) {
            state = JITTER_BUFFER_INCREASE;
            jb->report.increases++;
        }
        if (state == JITTER_BUFFER_KEEP) {
            jb->state = JITTER_BUFFER_KEEP;
            jb->run = 0;
        } else {
            // run counts consecutive windows with the same request and restarts at 1 when the
            // request changes, including after a reset; a keep window sets it to 0.
            jb->run = jb->state == state ? jb->run + 1 : 1;
            jb->state = state;
        }
    }
    // A reset needs the minimum above twice minimum_target or below zero; otherwise state and run
    // stay as they were. A first window at 300 ms with minimum target 20 resets to target 20 with
    // run 100.
    if (reset_test && (m > 2 * jb->minimum_target || m < 0)) {
        jb->target = f;
        jb->state = JITTER_BUFFER_RESET;
        jb->run = 100;
    }

    jb->report.last_window_average = jb->window_samples > 0 ? jb->window_sum / float(jb->window_samples) : 0;
    jb->report.last_window_min = m;
    jb->report.last_window_max = big_m;
    jb->report.min_delay_at_end = jb->min_delay;
    jb->window_elapsed = 0;
    jb->window_samples = 0;
    jb->window_sum = 0;
    // The next window starts from this sample, so a change of level shows fully only one window
    // later.
    jb->window_min = delay;
    jb->window_max = delay;
}

void jitter_buffer_get_report(jitter_buffer_t* jb, jitter_buffer_report_t* report, bool reset)
{
    if (report != nullptr)
        *report = jb->report;
    if (reset)
        memset(&jb->report, 0, sizeof(jb->report));
}

uint32_t jitter_buffer_get_debug_string(jitter_buffer_t* jb, char* buffer, uint32_t size)
{
    return zq_text_append(buffer, size, "VJB: %d->%d->%d BA %d\n", int(jb->report.last_window_min),
                          int(jb->report.last_window_average), int(jb->report.last_window_max),
                          jb->big_adjustments);
}

uint32_t jitter_buffer_get_report_string(jitter_buffer_t* jb, char* buffer, uint32_t size, bool reset)
{
    const jitter_buffer_report_t& r = jb->report;
    uint32_t n = zq_text_append(buffer, size, "AvgDelay %d\n", int(r.last_window_average));
    // Min and max are printed only when the minimum is below 20 or the maximum above 100;
    // adjustments are printed only when more than four were counted.
    if (r.last_window_min < 20 || r.last_window_max > 100)
        n += zq_text_append(buffer + n, size - n, "MinDelay %d\nMaxDelay %d\n", int(r.last_window_min),
                            int(r.last_window_max));
    if (r.underruns > 0)
        n += zq_text_append(buffer + n, size - n, "Underruns %d\n", int(r.underruns));
    if (r.increases + r.reductions > 4)
        n += zq_text_append(buffer + n, size - n, "DelayAdjust up %d down %d\n", int(r.increases),
                            int(r.reductions));
    // Only the three counters are cleared; the last window's figures and total_elapsed remain.
    if (reset) {
        jb->report.increases = 0;
        jb->report.reductions = 0;
        jb->report.underruns = 0;
    }
    return n;
}
