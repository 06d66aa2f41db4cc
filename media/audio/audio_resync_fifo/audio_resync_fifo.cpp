/*
 * Keeps a playout delay for audio whose arrival and reading run on independent clocks. Producer
 * audio enters the resampler input and flows into an internal audio FIFO. Each read goes through
 * read_step, which learns the delay spread in a histogram, periodically picks a 10 ms stretch or
 * shrink, asks the producer for more audio when low, and fades in after each restart. Timing
 * metadata on taken frames refreshes a playout record that the FIFO's lipsync callback reads under
 * the lock, and measured sender skew can force a stretch. A connection notification only flags a
 * restart, and the next read performs it on the reading thread.
 */
#include "media/audio/audio_resync_fifo/audio_resync_fifo.h"

#include <cmath>
#include <cstdio>
#include <cstring>

#include "common/text_utils/zq_string_utils.h"
#include "media/audio/audio_util/audio_util.h"
#include "media/media_common/histogram/histogram.h"
#include "media/media_common/media_clock/media_clock.h"
#include "media/media_common/media_environment/media_block_allocator.h"
#include "media/media_common/media_environment/media_environment.h"
#include "media/media_common/zq_media_util/zq_media_util.h"

namespace {

uint64_t now_us(audio_resync_fifo_t* f)
{
    return media_clock_microsecond(f->clock);
}

void reset_extremes(audio_resync_fifo_t* f)
{
    // These start inverted, so the first skew seen sets both extremes.
    f->stats.min_skew_ms = 2000.0f;
    f->stats.max_skew_ms = -2000.0f;
}

// Returns everything learnt to start-up state: an empty queue and histogram, zeroed stats, no
// pending step, and frames_taken 0, so the next read waits for start_fullness and fades in again.
void full_restart(audio_resync_fifo_t* f)
{
    audiofifo_reset(f->fifo);
    histogram_reset(f->histogram);
    memset(&f->stats, 0, sizeof(f->stats));
    audiofifo_stats_reset(f->fifo);
    reset_extremes(f);
    f->stats.window_min = 2000.0f;
    f->last_read_us = f->last_stats_us = now_us(f);
    f->quiet_margin = 4.0f;
    f->underruns_in_row = 0;
    f->reset_count++;
    f->low_threshold = 20.0f;
    f->energy = -44.0f;
    f->lipsync_count = 0;
    f->reads_since_adjust = 0;
    f->samples_requested = 0;
    f->frames_taken = 0;
    f->total_ms = 0.0f;
    f->last_evaluation_ms = 0.0f;
    f->adjust = 0;
    f->quiet = true;
}

void on_connection(void* user, bool connected, bool after)
{
    auto* f = static_cast<audio_resync_fifo_t*>(user);
    // Only the notification after a connect is made flags a restart. The read that swaps the flag
    // back performs it, so the restart happens once.
    if (connected && after)
        __atomic_store_n(&f->reset_pending, true, __ATOMIC_RELEASE);
}

// Hands out the last playout record. It returns false until a frame carrying a clock rate has been
// read.
bool playout_callback(void* user, audio_connection_lipsync_data* data)
{
    auto* f = static_cast<audio_resync_fifo_t*>(user);
    zq_lock(&f->lock);
    *data = f->playout;
    const bool set = f->playout.rtp_clock_rate != 0;
    zq_unlock(&f->lock);
    return set;
}

// The producer's request entry, copied into the resampler's input at connection.
bool send_event(audio_resync_fifo_t* f, int code, float fullness)
{
    audio_input_t* in = resampler_get_input(f->r);
    audio_output_t* out = resampler_get_output(f->r);
    (void)out;
    // The entry and its user data are loaded atomically, since the producer's connection may
    // change them on another thread. With no entry the event is not sent, and callers then skip
    // their counters.
    audio_request_fn fn = __atomic_load_n(&in->request, __ATOMIC_ACQUIRE);
    if (fn == nullptr)
        return false;
    fn(__atomic_load_n(&in->request_user_data, __ATOMIC_ACQUIRE), code, fullness);
    return true;
}

// Bumps both the per-report and the running total of the named counter.
void count(audio_resync_fifo_t* f, uint32_t audio_resync_fifo_report_counters::*field)
{
    f->stats.report.*field += 1;
    f->stats.total.*field += 1;
}

audioframe_t* silence(audio_resync_fifo_t* f, uint32_t n)
{
    return audioframe_create_zero_frame(f->afc, AS_S16, int(n), f->sample_rate, f->cache);
}

// A lighter restart than full_restart. It keeps the histogram and stats, empties the queue, and
// resets the taken counters so the start wait and fade-in apply again.
void restart_with(audio_resync_fifo_t* f, const char* reason)
{
    audiofifo_reset(f->fifo);
    f->reset_count++;
    f->reset_reason = reason;
    f->frames_taken = 0;
    f->total_ms = 0.0f;
    f->last_evaluation_ms = 0.0f;
}

void window_step(audio_resync_fifo_t* f)
{
    audio_resync_fifo_stats& s = f->stats;
    // Once more than 50 reads have gone in, the window's average, minimum and maximum are
    // published and the window starts again.
    if (s.window_count > 50) {
        s.average_fullness = s.window_sum / float(s.window_count);
        s.last_window_min = s.window_min;
        s.last_window_max = s.window_max;
        s.window_count = 0;
        s.window_sum = 0.0f;
        s.window_min = 2000.0f;
        s.window_max = 0.0f;
    }
    s.fifo = audiofifo_get_stats(f->fifo);
}

// Makes the wanted 10 ms step on the queued audio; false when it cannot be
// made yet, and it stays wanted.
bool make_step(audio_resync_fifo_t* f)
{
    // adjust 1 and 2 stretch; any other non-zero value shrinks. The histogram is shifted by the
    // same step so the learnt distribution matches the new delay.
    const bool up = f->adjust == 1 || f->adjust == 2;
    const bool done = up ? audiofifo_stretch(f->fifo, f->adjust_step_ms, true)
                         : audiofifo_shrink(f->fifo, f->adjust_step_ms, true);
    if (!done)
        return false;
    if (up) {
        count(f, &audio_resync_fifo_report_counters::up);
        if (f->adjust == 2)
            count(f, &audio_resync_fifo_report_counters::up_for_lipsync);
        histogram_shift_right(f->histogram, f->adjust_step_ms);
        f->test_up = false;
    } else {
        count(f, &audio_resync_fifo_report_counters::down);
        histogram_shift_left(f->histogram, f->adjust_step_ms);
        f->test_down = false;
    }
    // A step made clears the wanted value and restarts the count of reads since the last step.
    f->reads_since_adjust = 0;
    f->adjust = 0;
    return true;
}

// How far the delay targets rise for reads longer than 10 ms (see read_step).
float longer_read_ms(const audio_resync_fifo_t* f)
{
    // For example, 20 ms reads give 20 and 10 ms reads give 0.
    return f->frame_ms > 10.0f ? 2.0f * (f->frame_ms - 10.0f) : 0.0f;
}

// What the first read waits for: with a margin, the middle of the delay band
// the reads then keep (see the targets below), so that the start needs no
// stretching to reach it.
float start_fullness(const audio_resync_fifo_t* f)
{
    // Without a margin the start waits for 80 ms. With a 20 ms margin and 20 ms reads it waits for
    // 20 + 32 + 20 = 72 ms.
    if (f->margin_ms <= 0.0f)
        return 80.0f;
    return f->margin_ms + 32.0f + longer_read_ms(f);
}

// One read: it takes n samples of the requested type, or silence while starting or when the source
// is gone, and updates delay learning and step decisions on the way. A null result means no frame
// this time.
audioframe_t* read_step(audio_resync_fifo_t* f, audio_sample_type_t type, uint32_t n, bool passthrough)
{
    f->samples_requested += n;
    // The exchange clears the flag and tests it in one step, so a restart flagged between reads
    // runs exactly once.
    if (__atomic_exchange_n(&f->reset_pending, false, __ATOMIC_ACQ_REL)) {
        full_restart(f);
        f->reset_reason = "Con";
    }
    // Leaving passthrough restarts the start wait and the fade-in, but keeps the histogram.
    if (passthrough != f->passthrough && !passthrough) {
        f->frames_taken = 0;
        f->total_ms = 0.0f;
        f->last_evaluation_ms = 0.0f;
    }
    f->passthrough = passthrough;
    f->input_rate = resampler_get_input_rate(f->r);
    if (f->sample_rate == 0)
        return nullptr;
    float fullness = audiofifo_fullness_ms(f->fifo);
    // Measures time since real samples arrived, as opposed to fill, so a source sending only
    // concealment still counts as gone after 4 s.
    const uint32_t since_real = audio_fifo_milliseconds_since_real_samples_last_added(f->fifo);
    if (n != f->frame_samples) {
        f->frame_samples = n;
        f->frame_ms = float(n) * f->ms_per_sample;
    }
    bool quiet_out = false;
    if (since_real > 4000) {
        if (f->frames_taken != 0)
            restart_with(f, "Samp");
        quiet_out = true;
    } else if (!audio_resync_fifo_input_connected(f)) {
        if (f->frames_taken != 0)
            restart_with(f, "NCon");
        quiet_out = true;
    } else if (f->frames_taken == 0 && fullness < start_fullness(f)) {
        quiet_out = true;
    }
    if (quiet_out) {
        if (passthrough)
            send_event(f, 5, fullness);
        return silence(f, n);
    }

    // Drain a queue that grew far beyond the learnt delay.
    const float drain_limit = (f->total_ms < 200.0f ? 100.0f : 1000.0f) + f->margin_ms;
    for (int i = 0; i < 50 && fullness > drain_limit; i++) {
        audioframe_t* d = audiofifo_get_frame(f->fifo, AS_S16, f->sample_rate, f->sample_rate / 100);
        audioframe_destroy(d);
        f->stats.dropped_samples += f->sample_rate / 100;
        fullness = audiofifo_fullness_ms(f->fifo);
    }

    audio_resync_fifo_stats& s = f->stats;
    s.window_count++;
    s.window_sum += fullness;
    s.window_min = fullness < s.window_min ? fullness : s.window_min;
    s.window_max = fullness > s.window_max ? fullness : s.window_max;

    const uint64_t now = now_us(f);
    // The time between reads is in ms. The reading-clock stats are only seeded during the first
    // second and smoothed after it.
    const float dt = float(double(now - f->last_read_us) / 1000.0);
    if (f->total_ms < 1000.0f) {
        s.average_fullness = 80.0f;
        s.read_interval_ms = dt;
        s.read_jitter_ms = 0.0f;
        s.longest_read_interval_ms = 10.0f;
    } else {
        s.read_jitter_ms = 0.99f * s.read_jitter_ms + 0.01f * fabsf(s.read_interval_ms - dt);
        s.read_interval_ms = 0.995f * s.read_interval_ms + 0.005f * dt;
        s.longest_read_interval_ms =
            dt > s.longest_read_interval_ms ? dt : 0.998f * s.longest_read_interval_ms + 0.002f * dt;
    }
    f->last_read_us = now;
    f->frames_taken++;
    f->total_ms += f->frame_ms;

    // The weight of new histogram samples falls as reading time grows, so early estimates settle
    // quickly and later ones change slowly. With 20 ms reads, w is 0.05 in the first second and
    // 0.001 after 10 s.
    float m;
    if (f->total_ms < 1000.0f)
        m = 0.05f;
    else if (f->total_ms < 2000.0f)
        m = 0.01f;
    else if (f->total_ms < 4000.0f)
        m = 0.005f;
    else if (f->total_ms < 10000.0f)
        m = 0.002f;
    else
        m = 0.001f;
    // After 10 s, with a queue under 200 ms, steps are judged once a second rather than every 500
    // ms.
    float period = (f->total_ms >= 10000.0f && fullness < 200.0f) ? 1000.0f : 500.0f;
    const float w = f->frame_ms * m * 0.05f;

    audiofifo_late_sample_notification_t late[AUDIOFIFO_MAX_LATE_NOTIFICATIONS];
    // Each late notice adds one sample per 10 ms of its duration, at k*10 - late_ms. For example,
    // 30 ms late for 20 ms adds -30 and -20.
    const uint32_t num_late = audiofifo_get_late_sample_notifications(f->fifo, late, AUDIOFIFO_MAX_LATE_NOTIFICATIONS);
    for (uint32_t i = 0; i < num_late; i++)
        for (uint32_t k = 0; k * 10 < late[i].duration_ms; k++)
            histogram_add(f->histogram, float(k * 10) - float(late[i].late_ms), w);

    // The margin below is fullness plus up to one read of time since the last
    // arrival, so a read that finds less than its own length and waits for a
    // late frame still scores almost twice the read. The targets keep 25 and
    // 40 for reads up to 10 ms, which clear that by 5 ms, and rise with longer
    // reads so that starving reads stay below the low target.
    const float longer_read = longer_read_ms(f);
    // With 20 ms reads and no margin, the low target is 45 and the high target 60.
    f->low_target = 25.0f + longer_read + f->margin_ms;
    f->high_target = 40.0f + longer_read + f->margin_ms;
    const bool alarm = f->fullness_alarm;
    // A fullness alarm raises the low target to 50 plus the extras and sets the period to 0, so
    // this read judges a step at once. The alarm covers one read only.
    if (alarm) {
        f->low_target = 50.0f + longer_read + f->margin_ms;
        period = 0.0f;
    }
    f->fullness_alarm = false;

    // After ensure_fullness has been called, a fixed 10 ms threshold replaces the read length.
    // Reads at or under the threshold raise the low target by a further 10.
    const float threshold = f->fullness_ensured ? 10.0f : f->frame_ms;
    f->low_threshold = threshold;
    const bool low = threshold >= fullness;
    if (low)
        f->low_target += 10.0f;

    // The arrival margin counts at most one read of time since the last add. It is recorded only
    // when the tail is real audio, not concealment.
    const float since_added = float(audio_fifo_milliseconds_since_samples_last_added(f->fifo));
    const float a = f->frame_ms < since_added ? f->frame_ms : since_added;
    if (audiofifo_peek_tail_is_real(f->fifo))
        histogram_add(f->histogram, a + fullness, w);

    // Energy is smoothed across reads to compare against the noise floor in the quiet test.
    f->energy = 0.7f * f->energy + 0.3f * audiofifo_get_energy(f->fifo);
    const float nf = audiofifo_get_noise_floor(f->fifo);

    if (f->total_ms - f->last_evaluation_ms > period) {
        f->last_evaluation_ms = f->total_ms;
        histogram_normalize(f->histogram);
        // The 1.5th centile of the learnt delay is the floor: how much of the queue is nearly
        // always spare. The playout record subtracts it from the current time.
        const float c1 = histogram_get_centile(f->histogram, 0.015f);
        s.centile_10 = histogram_get_centile(f->histogram, 0.1f);
        s.centile_90 = histogram_get_centile(f->histogram, 0.9f);
        f->floor_delay_ms = c1;
        s.energy = f->energy;
        s.noise_floor = nf;
        f->adjust = 0;
        // At or over max_delay, only the hard limit forces a shrink (4), and no stretch is chosen
        // there. Otherwise a floor below the low target or an average under min_delay asks for a
        // stretch (1). A floor at or over the high target asks for a shrink (3) unless the queue
        // is already below the low target.
        if (fullness >= f->max_delay) {
            if (fullness >= f->max_delay_hard)
                f->adjust = 4;
        } else if (c1 < f->low_target || f->min_delay > s.average_fullness) {
            f->adjust = 1;
        } else if (c1 >= f->high_target) {
            f->adjust = fullness < f->low_target ? 0 : 3;
        }
        if (passthrough)
            f->adjust = 0;
    } else if (f->adjust == 3 && fullness < f->low_target) {
        f->adjust = 0;
    }

    // Event 3 is counted as a fill request at or under the threshold. Event 1 is counted as a low
    // request within one read above it. For example, with 20 ms reads, fullness 15 sends event 3
    // and 35 sends event 1.
    if (!passthrough) {
        if (threshold >= fullness) {
            if (send_event(f, 3, fullness))
                count(f, &audio_resync_fifo_report_counters::fill_requests);
        } else if (f->frame_ms + threshold > fullness) {
            if (send_event(f, 1, fullness))
                count(f, &audio_resync_fifo_report_counters::low_requests);
        }
    } else if (fullness <= 20.0f) {
        // In passthrough at 20 ms or less, the read gives no frame at all.
        send_event(f, 5, fullness);
        return nullptr;
    }

    // The source is quiet when its energy is within quiet_margin of the noise floor. Steps are
    // allowed after 5 reads when this read and the one before were both quiet, and otherwise after
    // 50 reads, or when an alarm or a low queue demands it.
    const bool quiet_now = nf + f->quiet_margin > f->energy;
    bool allowed;
    if (quiet_now && f->quiet && f->reads_since_adjust > 5)
        allowed = true;
    else
        allowed = f->reads_since_adjust > 50 || alarm || low;
    f->quiet = quiet_now;
    // A pending deferred adjust in the FIFO blocks a new step.
    if (audiofifo_is_pending_deferred_adjust(f->fifo))
        allowed = false;
    // In the first 50 reads, every 8th read (8, 16 … 48) may step, even while a deferred adjust is
    // pending, so the start delay converges quickly.
    if (f->frames_taken <= 49 && f->frames_taken % 8 == 0)
        allowed = true;

    // A stretch is made on audio still queued. Made after a read that leaves
    // less than one step, it would lengthen a scrap of audio or, on an empty
    // queue, put silence before the audio that arrives next: a gap with a
    // click at each end. Such a read is stretched before it takes its frame.
    const bool up_wanted = f->adjust == 1 || f->adjust == 2;
    bool stepped = false;
    // For example, with 20 ms reads and 10 ms steps, a queue of 10 to under 30 ms is stretched
    // here before the frame is taken.
    if (!passthrough && allowed && up_wanted && fullness >= f->adjust_step_ms &&
        fullness < f->frame_ms + f->adjust_step_ms) {
        stepped = make_step(f);
        fullness = audiofifo_fullness_ms(f->fifo);
    }

    // A read longer than what is queued counts as an underflow.
    if (f->frame_ms > fullness) {
        count(f, &audio_resync_fifo_report_counters::underflows);
        f->underruns_in_row++;
    } else {
        f->underruns_in_row = 0;
    }

    audioframe_t* frame = audiofifo_get_frame(f->fifo, type, f->sample_rate, n);
    // With nothing to take, a zero frame is returned, skipping the lipsync and step code below.
    if (frame == nullptr) {
        frame = audioframe_create_zero_frame(f->afc, type, int(n), f->sample_rate, f->cache);
        audioframe_ensure_metadata_set(frame, AF_DURATION_SET);
        return frame;
    }

    const uint32_t timing = AF_RTP_TIMESTAMP_SET | AF_RTP_CLOCK_RATE_SET;
    if ((frame->metadata.flags & timing) == timing) {
        f->lipsync_count++;
        // The playout record is refreshed when the clock rate changes and then after every 51
        // timed frames. The lock guards it against the FIFO's callback.
        if (frame->metadata.rtp_clock_rate != f->playout.rtp_clock_rate || f->lipsync_count > 50) {
            zq_lock(&f->lock);
            // A negative floor is treated as 0, so the recorded playout time is never later than
            // now.
            const double floor_ms = f->floor_delay_ms > 0.0f ? f->floor_delay_ms : 0.0;
            f->playout.ntp_time = media_clock_ntp(f->clock) - uint64_t(media_clock_ms_to_ntp(f->clock, floor_ms));
            f->playout.reserved = 0;
            f->playout.rtp_timestamp = frame->metadata.rtp_timestamp;
            f->playout.rtp_clock_rate = frame->metadata.rtp_clock_rate;
            f->playout.source_id = 0;
            zq_unlock(&f->lock);
            f->lipsync_count = 0;
        }
    }
    if (frame->metadata.flags & AF_TRACE)
        printf("af %s: %d %x %x %x %x\n", f->name, int(s.lipsync_frames), frame->metadata.rtp_timestamp,
               unsigned(frame->metadata.ntp_time), frame->metadata.ntp_rtp_timestamp, frame->metadata.rtp_clock_rate);
    if ((frame->metadata.flags & AF_RTP_CLOCK_RATE_SET) && (frame->metadata.flags & AF_NTP_TIME_SET) &&
        frame->metadata.rtp_clock_rate != 0) {
        s.lipsync_frames++;
        // Both terms are signed differences, so wrap-around of NTP or RTP counters gives small
        // values. The NTP difference is 32.32 fixed point and divided into seconds.
        const double sender_s = double(int64_t(frame->metadata.ntp_time - media_clock_ntp(f->clock))) / 4294967296.0;
        const double rtp_s = double(int32_t(frame->metadata.ntp_rtp_timestamp - frame->metadata.rtp_timestamp)) /
                             double(frame->metadata.rtp_clock_rate);
        // A positive skew means the sender's wall time is ahead of what the RTP timestamps imply.
        const float skew = float((sender_s - rtp_s) * 1000.0);
        f->lipsync_skew_ms = skew;
        if (passthrough) {
            // In passthrough the skew is not corrected here but passed downstream as an
            // uncompensated delay.
            f->lipsync_delay_ntp = uint64_t(media_clock_ms_to_ntp(f->clock, skew));
        } else {
            // A skew over 15 ms forces a stretch for lipsync. Within ±15 ms, a wanted shrink is
            // dropped.
            if (skew > 15.0f)
                f->adjust = 2;
            else if (skew > -15.0f && f->adjust == 3)
                f->adjust = 0;
            f->lipsync_delay_ntp = 0;
            s.min_skew_ms = skew < s.min_skew_ms ? skew : s.min_skew_ms;
            s.max_skew_ms = skew > s.max_skew_ms ? skew : s.max_skew_ms;
        }
    } else {
        s.lipsync_frames = 0;
    }
    frame->metadata.flags |= AF_LIPSYNC_DELAY_SET;
    frame->metadata.lipsync_uncompensated_delay = int64_t(f->lipsync_delay_ntp);

    // Test mode alternates between a forced stretch and a forced shrink every test_period frames,
    // stretching on even multiples of the period.
    if (f->test_period != 0 && f->frames_taken % f->test_period == 0) {
        f->test_up = f->frames_taken % (2 * f->test_period) == 0;
        f->test_down = !f->test_up;
        printf("updown test: adjust %s\n", f->test_up ? "up" : "down");
    }
    if (f->test_up)
        f->adjust = 1;
    if (f->test_down)
        f->adjust = 3;

    s.adjust_allowed += allowed ? 1 : 0;
    // A step made before taking this read keeps the counter where make_step set it.
    if (!stepped)
        f->reads_since_adjust++;
    s.reads++;
    // Counts reads that stretched or still want to, which shows in the stats string as wu.
    s.wanted_up += (stepped || f->adjust == 1 || f->adjust == 2) ? 1 : 0;
    s.wanted_down += (f->adjust == 3 || f->adjust == 4) ? 1 : 0;

    if (f->adjust == 0) {
        f->quiet_margin = 3.0f;
    } else {
        // While a step is wanted, the quiet margin widens by 0.2% of each read's length, 0.04 per
        // 20 ms read. This makes quiet readings, and so steps, easier to reach.
        f->quiet_margin += f->frame_ms * 0.002f;
        // With less than one step left queued, a stretch waits for the next
        // read, which makes it before taking its frame.
        const bool up = f->adjust == 1 || f->adjust == 2;
        // A stretch is left for the next read when less than one step would remain queued. Shrinks
        // and larger queues step here.
        if (!passthrough && allowed && !stepped && !(up && audiofifo_fullness_ms(f->fifo) < f->adjust_step_ms))
            make_step(f);
    }

    // A fade-in over the first 19 reads after each start: the first read has gain 0.05, the 19th
    // 0.95, and later reads 1.
    const float gain = f->frames_taken <= 19 ? float(f->frames_taken) * 0.05f : 1.0f;
    audioframe_t* out = audio_util_scale_frame(frame, gain, f->cache);
    audioframe_destroy(frame);
    return out;
}

// Reads sample_rate / divisor samples and recomputes the duration metadata when it does not equal
// ms.
audioframe_t* fixed_read(audio_resync_fifo_t* f, audio_sample_type_t type, bool passthrough, uint32_t divisor,
                         float ms)
{
    audioframe_t* frame = read_step(f, type, f->sample_rate / divisor, passthrough);
    if (frame != nullptr) {
        audioframe_ensure_metadata_set(frame, AF_DURATION_SET);
        if (frame->metadata.duration_ms != ms)
            audioframe_recalculate_metadata(frame, AF_DURATION_SET);
    }
    return frame;
}

} // namespace

audio_resync_fifo_t* audio_resync_fifo_create(media_environment* env, uint32_t sample_rate, const char* name,
                                              audioframe_allocator_cache_t* cache)
{
    // May replace env with the default environment before its fields are read.
    ensure_media_environment(&env);
    auto* f = static_cast<audio_resync_fifo_t*>(
        media_block_alloc(env->block_allocator, sizeof(audio_resync_fifo_t), nullptr));
    zq_media_assertf(f != 0, "f!=0");
    memset(static_cast<void*>(f), 0, sizeof(*f));
    f->environment = env;
    f->allocator = env->block_allocator;
    f->cache = cache;
    f->afc = env->afc != nullptr ? env->afc : audioframe_default_context();
    f->clock = env->clock;
    zq_string_copy(f->name, sizeof(f->name), name != nullptr ? name : "");
    f->sample_rate = sample_rate;
    // Reads start at 20 ms until a read of another size sets frame_samples.
    f->frame_samples = sample_rate / 50;
    f->frame_ms = 20.0f;
    f->quiet = true;
    f->quiet_margin = 4.0f;
    f->ms_per_sample = sample_rate != 0 ? 1000.0f / float(sample_rate) : 0.0f;
    f->min_delay = 0.0f;
    f->max_delay = 500.0f;
    f->max_delay_hard = 550.0f;
    f->low_threshold = 20.0f;
    f->adjust_step_ms = 10.0f;
    f->energy = -44.0f;
    f->reset_reason = "";
    f->last_read_us = f->last_stats_us = now_us(f);
    reset_extremes(f);
    f->stats.window_min = 2000.0f;
    f->r = resampler_create(env, sample_rate, "resync");
    zq_media_assertf(f->r != 0, "f->r!=0");
    // Automatic fade and the underflow allowance are set here, and the step logic in read_step
    // relies on those settings.
    f->fifo = audiofifo_create(env, 1100.0f, AS_S16, cache);
    audiofifo_set_autofade(f->fifo, false);
    audiofifo_set_allowed_underflow(f->fifo, -600.0f);
    audiofifo_set_desired_sample_rate(f->fifo, sample_rate);
    f->histogram = histogram_create(env->block_allocator, -300.0f, 1000.0f, 5.0f);
    zq_media_assertf(f->histogram != 0, "f->histogram!=0");
    zq_lock_init(&f->lock, "resync fifo");
    audiofifo_set_lipsync_callback(f->fifo, playout_callback, f);
    histogram_reset(f->histogram);
    // The resampler feeds the FIFO. Producers connect to the resampler input, whose connection
    // notifications reach on_connection.
    audio_connect(resampler_get_output(f->r), audiofifo_get_input(f->fifo));
    audio_input_t* in = resampler_get_input(f->r);
    in->connection_user_data = f;
    in->connection_notify = on_connection;
    return f;
}

void audio_resync_fifo_destroy(audio_resync_fifo_t* f)
{
    if (f == nullptr)
        return;
    // The link is broken before the resampler and FIFO are destroyed.
    audio_disconnect(resampler_get_output(f->r));
    resampler_destroy(f->r);
    audiofifo_destroy(f->fifo);
    histogram_destroy(f->histogram);
    zq_lock_destroy(&f->lock);
    media_block_free(f->allocator, f);
}

audio_input_t* audio_resync_fifo_get_input(audio_resync_fifo_t* f)
{
    return resampler_get_input(f->r);
}

bool audio_resync_fifo_input_connected(audio_resync_fifo_t* f)
{
    return __atomic_load_n(&resampler_get_input(f->r)->connected_to, __ATOMIC_ACQUIRE) != nullptr;
}

void audio_resync_fifo_set_sample_rate(audio_resync_fifo_t* f, uint32_t rate)
{
    if (rate == f->sample_rate)
        return;
    f->sample_rate = rate;
    f->ms_per_sample = rate != 0 ? 1000.0f / float(rate) : 0.0f;
    // The read length in samples is kept, so its duration in ms changes with the rate.
    f->frame_ms = float(f->frame_samples) * f->ms_per_sample;
    resampler_set_output_sample_rate(f->r, rate);
    audiofifo_set_desired_sample_rate(f->fifo, rate);
}

void audio_resync_fifo_match_input_sample_rate(audio_resync_fifo_t* f)
{
    const uint32_t before = f->sample_rate;
    audio_resync_fifo_set_sample_rate(f, f->input_rate);
    // Only a real rate change restarts, labelled "SR".
    if (f->sample_rate != before) {
        full_restart(f);
        f->reset_reason = "SR";
    }
}

uint32_t audio_resync_fifo_get_sample_rate(audio_resync_fifo_t* f)
{
    return f->sample_rate;
}

audio_sample_type_t audio_resync_fifo_sample_type(audio_resync_fifo_t* f)
{
    return f == nullptr ? AS_UNKNOWN : audiofifo_sample_type(f->fifo);
}

float audio_resync_fifo_get_energy(audio_resync_fifo_t* f)
{
    return audiofifo_get_energy(f->fifo);
}

float audio_resync_fifo_get_noise_floor(audio_resync_fifo_t* f)
{
    return audiofifo_get_noise_floor(f->fifo);
}

uint32_t audio_resync_fifo_get_last_csrc(audio_resync_fifo_t* f)
{
    return audiofifo_get_last_csrc(f->fifo);
}

float audio_resync_fifo_fullness_ms(audio_resync_fifo_t* f)
{
    return audiofifo_fullness_ms(f->fifo);
}

float audio_reync_fifo_get_concealed_fraction(audio_resync_fifo_t* f)
{
    return audiofifo_get_concealed_fraction(f->fifo);
}

float audio_resync_fifo_get_lipsync_skew_ms(audio_resync_fifo_t* f)
{
    return f->lipsync_skew_ms;
}

void audio_resync_fifo_set_min_delay(audio_resync_fifo_t* f, uint32_t ms)
{
    if (f != nullptr)
        f->min_delay = float(ms);
}

void audio_resync_fifo_set_margin(audio_resync_fifo_t* f, uint32_t ms)
{
    if (f != nullptr)
        f->margin_ms = float(ms);
}

void audio_resync_fifo_set_max_delay(audio_resync_fifo_t* f, uint32_t max, uint32_t hard_max)
{
    f->max_delay = float(max);
    f->max_delay_hard = float(hard_max);
}

void audio_resync_fifo_config_reset(audio_resync_fifo_t* f)
{
    if (f == nullptr)
        return;
    f->min_delay = 0.0f;
    f->max_delay = 500.0f;
    f->max_delay_hard = 550.0f;
}

void audio_resync_fifo_set_test_parameters(audio_resync_fifo_t* f, uint32_t period)
{
    f->test_period = period;
}

void audio_resync_fifo_set_clip_limiting(audio_resync_fifo_t* f, bool on, float level)
{
    audiofifo_set_clip_limiting(f->fifo, on, level);
}

void audio_resync_fifo_set_deferred_adjust(audio_resync_fifo_t* f, bool on)
{
    audiofifo_set_deferred_adjust(f->fifo, on);
}

audioframe_t* audio_resync_fifo_get_frame(audio_resync_fifo_t* f, audio_sample_type_t type, uint32_t n,
                                          bool passthrough)
{
    audioframe_t* frame = read_step(f, type, n, passthrough);
    audioframe_ensure_metadata_set(frame, 3);
    return frame;
}

audioframe_t* audio_resync_fifo_get_10ms_frame(audio_resync_fifo_t* f, audio_sample_type_t type, bool passthrough)
{
    audioframe_t* frame = fixed_read(f, type, passthrough, 100, 10.0f);
    zq_media_assertf((frame == 0) || (frame->metadata.duration_ms == 10.0f),
                     "(frame==0) || (frame->metadata.duration_ms==10.0f)");
    return frame;
}

// Takes queued audio directly, bypassing read_step, so no stats, steps, requests or fade apply. It
// gives null below 20 ms queued.
audioframe_t* audio_resync_fifo_take_queued_20ms(audio_resync_fifo_t* f, audio_sample_type_t type)
{
    if (f == nullptr || f->sample_rate == 0 || audiofifo_fullness_ms(f->fifo) < 20.0f)
        return nullptr;
    return audiofifo_get_frame(f->fifo, type, f->sample_rate, f->sample_rate / 50);
}

audioframe_t* audio_resync_fifo_get_20ms_frame(audio_resync_fifo_t* f, audio_sample_type_t type, bool passthrough)
{
    audioframe_t* frame = fixed_read(f, type, passthrough, 50, 20.0f);
    zq_media_assertf((frame == 0) || (frame->metadata.duration_ms == 20.0f),
                     "(frame==0) || (frame->metadata.duration_ms==20.0f)");
    return frame;
}

void audio_resync_fifo_get_samples_s16(audio_resync_fifo_t* f, int16_t* dst, uint32_t n, bool passthrough)
{
    audioframe_t* frame = read_step(f, AS_S16, n, passthrough);
    if (frame == nullptr)
        return;
    audio_copy_samples_s16_to_s16(audioframe_s16(frame), dst, uint32_t(frame->num_samples));
    audioframe_destroy(frame);
}

void audio_resync_fifo_get_samples_float(audio_resync_fifo_t* f, float* dst, uint32_t n, bool passthrough)
{
    audioframe_t* frame = read_step(f, AS_FLOAT, n, passthrough);
    if (frame == nullptr)
        return;
    audio_copy_samples_float_to_float(audioframe_float(frame), dst, uint32_t(frame->num_samples));
    audioframe_destroy(frame);
}

void audio_resync_fifo_get_10ms_s16(audio_resync_fifo_t* f, int16_t* dst, uint32_t dest_len, bool passthrough)
{
    // Requires a buffer of at least 10 ms of samples at the current rate.
    const uint32_t frame_size = f->sample_rate / 100;
    zq_media_assertf(dest_len >= frame_size, "dest_len>=frame_size");
    audio_resync_fifo_get_samples_s16(f, dst, frame_size, passthrough);
}

bool audio_resync_fifo_ensure_fullness(audio_resync_fifo_t* f, float ms)
{
    if (f == nullptr)
        return false;
    // This switches read_step to the fixed 10 ms threshold for good.
    f->fullness_ensured = true;
    // Reports success while unconnected or during the first 100 ms of reading, so no request is
    // sent then.
    if (!audio_resync_fifo_input_connected(f) || f->total_ms < 100.0f)
        return true;
    const float fullness = audiofifo_fullness_ms(f->fifo);
    if (fullness >= ms)
        return true;
    // A short queue sends event 3 and raises the alarm, which makes the next read judge a step at
    // once with a higher low target.
    if (send_event(f, 3, fullness)) {
        count(f, &audio_resync_fifo_report_counters::ensure_requests);
        f->fullness_alarm = true;
    }
    return false;
}

void audio_resync_fifo_missed_gets(audio_resync_fifo_t* f, int ms)
{
    f->stats.missed_ms += uint32_t(ms);
    // Drops one 10 ms frame per whole 10 ms missed. For example, 35 ms drops 3 frames.
    for (int left = ms; left >= 10; left -= 10)
        audioframe_destroy(audiofifo_get_frame(f->fifo, AS_S16, f->sample_rate, f->sample_rate / 100));
}

void audio_resync_fifo_reset(audio_resync_fifo_t* f)
{
    if (f != nullptr)
        full_restart(f);
}

void audio_resync_fifo_stats_reset(audio_resync_fifo_t* f, bool all)
{
    if (all) {
        memset(&f->stats, 0, sizeof(f->stats));
        audiofifo_stats_reset(f->fifo);
        reset_extremes(f);
        f->stats.window_min = 2000.0f;
    }
    // The per-report counters are zeroed even when all is false, while the totals stay.
    memset(&f->stats.report, 0, sizeof(f->stats.report));
}

audio_resync_fifo_stats audio_resync_fifo_get_stats(audio_resync_fifo_t* f)
{
    // Publishes a completed window first, so the returned stats include it.
    window_step(f);
    return f->stats;
}

uint32_t audio_resync_fifo_get_stats_string(audio_resync_fifo_t* f, char* buffer, int length)
{
    if (f == nullptr || buffer == nullptr || length <= 0)
        return 0;
    const uint64_t now = now_us(f);
    // dt is the number of microseconds since the last stats string. It is used for the rates at
    // the end.
    const uint64_t dt = now - f->last_stats_us;
    f->last_stats_us = now;
    window_step(f);
    const audio_resync_fifo_stats& s = f->stats;
    const audiofifo_stats& q = s.fifo;
    uint32_t used = 0;
    const uint32_t size = uint32_t(length);
    auto room = [&]() { return used < size ? size - used : 0u; };
// Appends at used, clamped to the last byte once the buffer is full, with room 0 so further text
// is cut.
#define APPEND(...) used += zq_text_append(buffer + (used < size ? used : size - 1), room(), __VA_ARGS__)
    APPEND("RFifo B=%d v %.1f f %.1f SR %u->%u tsa %d %d c %u rst %u %s ", int(f->passthrough), double(-s.energy),
           double(-s.noise_floor), f->input_rate / 1000, f->sample_rate / 1000,
           int(audio_fifo_milliseconds_since_samples_last_added(f->fifo)),
           int(audio_fifo_milliseconds_since_real_samples_last_added(f->fifo)), f->frames_taken, f->reset_count,
           f->reset_reason);
    APPEND("H %d->%d->%d m/a/m %d->%d->%d th %d->%d->%d C %.3f (%u %u %u %u %u %u/%u/%u/%u) ", int(f->floor_delay_ms),
           int(s.centile_10), int(s.centile_90), int(s.last_window_min), int(s.average_fullness),
           int(s.last_window_max), int(f->low_threshold), int(f->low_target), int(f->high_target),
           double(audiofifo_get_concealed_fraction(f->fifo)), q.frames_offered, q.nonreal_frames_offered, q.shrinks,
           q.stretches, q.frames_faded_down, q.gap_51_100, q.gap_101_200, q.gap_201_500, q.gap_over_500);
    APPEND("Gd %.1f jt %.1f lng %.1f ", double(s.read_interval_ms), double(s.read_jitter_ms),
           double(s.longest_read_interval_ms));
    APPEND("up %u/%u dn %d/%u fl %u/%u efl %u/%u uf %u/%u uls %u/%u lw %u/%u aj %d ", s.report.up, s.total.up,
           int(s.report.down), s.total.down, s.report.fill_requests, s.total.fill_requests, s.report.ensure_requests,
           s.total.ensure_requests, s.report.underflows, s.total.underflows, s.report.up_for_lipsync,
           s.total.up_for_lipsync, s.report.low_requests, s.total.low_requests, int(s.adjust_allowed));
    if (s.wanted_up != 0)
        APPEND("wu %d ", int(s.wanted_up));
    if (s.wanted_down != 0)
        APPEND("wd %d ", int(s.wanted_down));
    if (q.samples_overflow != 0)
        APPEND("SOV %u ", q.samples_overflow);
    if (q.samples_requested_short != 0)
        APPEND("SUN %u ", q.samples_requested_short);
    if (s.dropped_samples != 0)
        APPEND("SMD %u ", s.dropped_samples);
    if (s.missed_ms != 0)
        APPEND("MG %u ", s.missed_ms);
    APPEND("LS %3d %u ", int(f->lipsync_skew_ms), s.lipsync_frames);
    APPEND("E %d->%d ", int(s.min_skew_ms), int(s.max_skew_ms));
    // Setting the low bit keeps the divisor non-zero.
    const uint64_t period = dt | 1u;
    // Unsigned subtraction gives samples offered since the last call, even across counter wrap.
    const uint32_t offered = q.samples_offered - f->stats_samples_base;
    f->stats_samples_base = q.samples_offered;
    // Samples per second. For example, 48000 samples over 1,000,000 µs gives 48000.
    APPEND("r %d or %d ", int(uint64_t(offered) * 1000000u / period),
           int(uint64_t(f->samples_requested) * 1000000u / period));
#undef APPEND
    // These counters cover one stats period and start again after each string.
    f->stats.reads = 0;
    f->stats.adjust_allowed = 0;
    f->stats.wanted_up = 0;
    f->stats.wanted_down = 0;
    f->samples_requested = 0;
    reset_extremes(f);
    // The length is capped at one less than the buffer size, leaving room for the terminator.
    return used < size ? used : size - 1;
}
