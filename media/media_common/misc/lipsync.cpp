/*
 * Estimates audio and video capture-to-render delay from the sender and render timestamp pairs
 * that callers store on a lipsync_t, and turns their difference into a skew and a pair of target
 * render times. Each stored pair carries an age that resets when fresh data arrives and grows on
 * every run, so a run with any stale pair produces no target. A jitter tracker fits a linear
 * tick-to-NTP mapping to arrival times. A process-wide table, created lazily and guarded by one
 * lock, stores target timestamps under a nonzero 64-bit key together with the time they were set.
 * Global settings for enabling and for a fixed video delay offset apply to every instance.
 */
#include "media/media_common/misc/lipsync.h"

#include <atomic>
#include <cstdlib>
#include <cstring>

#include "common/include/zq_lock/zq_lock.h"
#include "common/zq_environment/zq_environment.h"
#include "common/zq_environment/zq_environment_assert.h"
#include "media/media_common/media_clock/media_clock.h"
#include "media/media_common/media_environment/media_environment.h"
#include "media/media_common/zq_media_util/zq_media_configfile.h"
#include "media/media_common/zq_media_util/zq_media_util.h"

namespace {

// Process-wide settings read by every lipsync_run; the skew is in milliseconds and defaults to 20.
std::atomic<bool> g_enabled{true};
std::atomic<float> g_video_delay_skew{20.0f};

struct table_entry
{
    uint64_t key;   // 0 = free
    uint64_t time_ms;
    ls_ts_t target;
};

// Open-addressed table whose size stays a power of two, so slots can be picked by masking the key.
struct sync_table
{
    zq_lock_t lock;
    table_entry* entries;
    uint32_t size;
};

// The claim flag lets exactly one thread build the table, while g_table publishes it with
// release/acquire ordering.
std::atomic<int> g_table_claimed{0};
std::atomic<sync_table*> g_table{nullptr};

// Returns the shared table, building it on first use. The table is never freed.
sync_table* table()
{
    sync_table* t = g_table.load(std::memory_order_acquire);
    if (t != nullptr)
        return t;
    int expected = 0;
    if (g_table_claimed.compare_exchange_strong(expected, 1)) {
        t = static_cast<sync_table*>(calloc(1, sizeof(sync_table)));
        ZQ_FATAL_ASSERT(t);
        zq_lock_init(&t->lock, "lipsync table");
        t->size = 32;
        t->entries = static_cast<table_entry*>(calloc(t->size, sizeof(table_entry)));
        ZQ_FATAL_ASSERT(t->entries);
        g_table.store(t, std::memory_order_release);
        return t;
    }
    // Threads that lose the claim sleep in 1 ms steps until the builder publishes the table.
    while ((t = g_table.load(std::memory_order_acquire)) == nullptr)
        zq_sleep(1);
    return t;
}

// Under the lock: the key's slot, created when asked for; -1 when absent.
int find_slot(sync_table* t, uint64_t key, bool create)
{
    // Probes linearly from key & (size − 1) across the whole table, so a key is found wherever it
    // was placed, including after growth.
    const uint32_t start = uint32_t(key & (t->size - 1));
    for (uint32_t i = 0; i < t->size; i++) {
        const uint32_t slot = (start + i) & (t->size - 1);
        if (t->entries[slot].key == key)
            return int(slot);
    }
    if (!create)
        return -1;
    // An empty slot is one whose key is 0, which is why the public calls reject key 0.
    for (uint32_t i = 0; i < t->size; i++) {
        const uint32_t slot = (start + i) & (t->size - 1);
        if (t->entries[slot].key == 0)
            return int(slot);
    }
    // Full: twice the size, old entries in their old slots.
    const uint32_t old_size = t->size;
    table_entry* grown = static_cast<table_entry*>(calloc(old_size * 2, sizeof(table_entry)));
    ZQ_FATAL_ASSERT(grown);
    // Entries keep their indices in the doubled array, which is valid because lookups scan the
    // whole table rather than stopping at a gap.
    memcpy(grown, t->entries, old_size * sizeof(table_entry));
    free(t->entries);
    t->entries = grown;
    t->size = old_size * 2;
    // The upper half of the new array is empty, so this scan always finds a slot.
    for (uint32_t i = 0; i < t->size; i++) {
        const uint32_t slot = (start + i) & (t->size - 1);
        if (t->entries[slot].key == 0)
            return int(slot);
    }
    return -1;
}

// Clears the run statistics and the in-sync history, so after a source change the next
// out-of-range run clears the targets.
void reset_run_state(lipsync_t* ls)
{
    ls->skew_ms = 0;
    ls->last_run_ms = 0;
    ls->runs = 0;
    ls->out_of_range = 0;
    ls->in_sync = 0;
}

void set_pair(lipsync_t* ls, ls_ts_t* stored, int age, const ls_ts_t& ts)
{
    // The age resets only when both NTP and RTP differ from the stored pair, so a repeat of either
    // one still counts as no new data.
    if (ts.ntp != stored->ntp && ts.rtp != stored->rtp)
        ls->ages[age] = 0;
    *stored = ts;
}

// Capture-to-render delay of one stream in seconds.
double stream_delay(const ls_ts_t& sender, const ls_ts_t& render)
{
    // NTP values are 32.32 fixed point, so the difference is divided by 2^32 in two shifts: a
    // difference of 0x80000000 is 0.5 s.
    double d = double(int64_t(render.ntp - sender.ntp) >> 16) * (1.0 / 65536.0);
    if (sender.clock_rate != 0) {
        const double rtp = double(int32_t(render.rtp - sender.rtp)) / double(sender.clock_rate);
        // The RTP span over the same pair is the media time that passed. For example, a render 3 s
        // after the sender in NTP with RTP advanced by 261000 at 90000 Hz (2.9 s) gives a delay of
        // 0.1 s; spans beyond 30 s are ignored.
        if (rtp >= -30 && rtp <= 30)
            d -= rtp;
    }
    return d;
}

} // namespace

void lipsync_set_global_enable(bool enabled)
{
    g_enabled.store(enabled);
}

bool lipsync_get_global_enable()
{
    return g_enabled.load();
}

void lipsync_set_video_delay_skew(float ms)
{
    g_video_delay_skew.store(ms);
}

float lipsync_get_video_delay_skew()
{
    return g_video_delay_skew.load();
}

// Starts with every pair marked invalid and a skew limit of 1000 ms, and builds the shared table
// now so later calls find it ready.
void lipsync_init(lipsync_t* ls, media_environment* environment, const char* name)
{
    memset(ls, 0, sizeof(*ls));
    ensure_media_environment(&environment);
    ls->environment = environment;
    ls->clock = environment->clock;
    ls->name = name;
    for (uint32_t& age : ls->ages)
        age = LIPSYNC_AGE_INVALID;
    ls->skew_limit_ms = 1000.0f;
    table();
}

void lipsync_set_audio_sender_time(lipsync_t* ls, ls_ts_t ts)
{
    set_pair(ls, &ls->audio_sender, LIPSYNC_AGE_AUDIO_SENDER, ts);
}

void lipsync_set_audio_render_time(lipsync_t* ls, ls_ts_t ts)
{
    set_pair(ls, &ls->audio_render, LIPSYNC_AGE_AUDIO_RENDER, ts);
}

void lipsync_set_video_sender_time(lipsync_t* ls, ls_ts_t ts)
{
    set_pair(ls, &ls->video_sender, LIPSYNC_AGE_VIDEO_SENDER, ts);
}

void lipsync_set_video_render_time(lipsync_t* ls, ls_ts_t ts)
{
    set_pair(ls, &ls->video_render, LIPSYNC_AGE_VIDEO_RENDER, ts);
}

void lipsync_enable(lipsync_t* ls, bool enabled)
{
    ls->enabled = enabled;
}

// A zero clock_rate in a target means there is no target. Targets are written in full only when
// all four pairs are fresh and the skew is within the limit.
void lipsync_run(lipsync_t* ls, ls_ts_t* video_target, ls_ts_t* audio_target)
{
    bool disabled_by_key = false;
    // The config key is read on every run; if the key is missing, the run counts as not disabled
    // by it.
    if (!zq_configfile_get_bool_parameter("lipsync_disable", &disabled_by_key))
        disabled_by_key = false;
    // A new render source invalidates both pairs of that stream and resets the run state, so data
    // from the old source is not mixed with the new.
    if (ls->audio_render.source != ls->audio_source) {
        ls->ages[LIPSYNC_AGE_AUDIO_SENDER] = ls->ages[LIPSYNC_AGE_AUDIO_RENDER] = LIPSYNC_AGE_INVALID;
        reset_run_state(ls);
        ls->audio_source = ls->audio_render.source;
    }
    if (ls->video_render.source != ls->video_source) {
        ls->ages[LIPSYNC_AGE_VIDEO_SENDER] = ls->ages[LIPSYNC_AGE_VIDEO_RENDER] = LIPSYNC_AGE_INVALID;
        reset_run_state(ls);
        ls->video_source = ls->video_render.source;
    }
    if (!g_enabled.load() || disabled_by_key) {
        for (uint32_t& age : ls->ages)
            age = LIPSYNC_AGE_INVALID;
        video_target->clock_rate = 0;
        audio_target->clock_rate = 0;
        reset_run_state(ls);
        return;
    }
    // Any pair not refreshed within the last four runs, or still invalid, blocks the run before
    // the ages advance.
    for (uint32_t age : ls->ages) {
        if (age > 4) {
            video_target->clock_rate = 0;
            audio_target->clock_rate = 0;
            return;
        }
    }
    ls->last_run_ms = media_clock_millisecond(ls->clock);
    for (uint32_t& age : ls->ages)
        age++;
    ls->runs++;

    // Skew is audio delay minus video delay in ms; audio at 0.12 s and video at 0.08 s give +40
    // ms.
    const double a = stream_delay(ls->audio_sender, ls->audio_render);
    const double v = stream_delay(ls->video_sender, ls->video_render);
    const float skew = float(a - v) * 1000.0f;
    ls->skew_ms = skew;
    if (skew < -ls->skew_limit_ms || skew > ls->skew_limit_ms) {
        ls->out_of_range++;
        // More than 8 consecutive out-of-range runs, or none in sync since the last reset, clears
        // both targets.
        if (ls->out_of_range > 8 || ls->in_sync == 0) {
            video_target->clock_rate = 0;
            audio_target->clock_rate = 0;
        } else {
            // For a brief excursion only the clock rates are set; the RTP, NTP and delay of the
            // targets are not written, so they keep their previous values.
            video_target->clock_rate = ls->video_render.clock_rate;
            audio_target->clock_rate = ls->audio_render.clock_rate;
        }
        return;
    }
    ls->in_sync++;
    ls->out_of_range = 0;
    // Both streams are aligned to the larger delay. The global video offset then adds to the video
    // delay when positive and to the audio delay when negative: d = 120 ms with an offset of 20
    // gives video 140 ms and audio 120 ms.
    const double d = (a > v ? a : v) * 1000.0;
    const float video_skew = g_video_delay_skew.load();
    const int64_t video_delay = media_clock_ms_to_ntp(ls->clock, video_skew > 0 ? d + video_skew : d);
    const int64_t audio_delay = media_clock_ms_to_ntp(ls->clock, video_skew < 0 ? d - video_skew : d);
    // Each target is its sender pair shifted later by the delay in NTP units, and the delay itself
    // is reported alongside.
    video_target->rtp = ls->video_sender.rtp;
    video_target->clock_rate = ls->video_sender.clock_rate;
    video_target->delay = uint64_t(video_delay);
    video_target->ntp = ls->video_sender.ntp + uint64_t(video_delay);
    audio_target->rtp = ls->audio_sender.rtp;
    audio_target->clock_rate = ls->audio_sender.clock_rate;
    audio_target->delay = uint64_t(audio_delay);
    audio_target->ntp = ls->audio_sender.ntp + uint64_t(audio_delay);
}

// Reports nothing before the first run. Otherwise it gives the last skew and the milliseconds
// since that run.
uint32_t lipsync_get_report(lipsync_t* ls, char* buffer, uint32_t size)
{
    if (ls->runs == 0)
        return 0;
    const uint64_t since = media_clock_millisecond(ls->clock) - ls->last_run_ms;
    uint32_t n = zq_text_append(buffer, size, "LipSyncSkewMS %d\n", int(ls->skew_ms));
    n += zq_text_append(buffer + n, size - n, "LipSyncLastMS %d\n", int(since));
    return n;
}

uint32_t lipsync_get_debug(lipsync_t* ls, char* buffer, uint32_t size)
{
    if (ls->runs == 0)
        return 0;
    const uint64_t since = media_clock_millisecond(ls->clock) - ls->last_run_ms;
    return zq_text_append(buffer, size, "LS: Skew %d ms (%d,%u)\n", int(ls->skew_ms), int(since), ls->out_of_range);
}

void lipsync_jitter_tracker_init(lipsync_jitter_tracker_t* t, media_environment* environment)
{
    memset(t, 0, sizeof(*t));
    ensure_media_environment(&environment);
    t->environment = environment;
    t->clock = environment->clock;
    // A deviation beyond 500 ms, in NTP units, counts as an outlier.
    t->outlier_threshold = media_clock_ms_to_ntp(t->clock, 500);
}

// Keeps the NTP-per-tick slope fixed and adjusts only the offset, so that now ≈ ts × slope +
// offset. A repeated timestamp is ignored.
void lipsync_jitter_tracker_add_sample(lipsync_jitter_tracker_t* t, uint64_t ts, uint32_t clock_rate, uint32_t source)
{
    if (ts == t->last_ts)
        return;
    const uint64_t distance = ts > t->last_ts ? ts - t->last_ts : t->last_ts - ts;
    const int64_t now = int64_t(media_clock_ntp(t->clock));
    // Restarts the fit on a new source or rate, after more than 16 consecutive outliers, or on a
    // jump of more than 2 s of ticks. Environment, clock and threshold survive the restart.
    if (source != t->source || clock_rate != t->clock_rate || t->outliers > 16 || distance > 2 * uint64_t(clock_rate)) {
        media_environment* environment = t->environment;
        media_clock* clock = t->clock;
        const int64_t threshold = t->outlier_threshold;
        memset(t, 0, sizeof(*t));
        t->environment = environment;
        t->clock = clock;
        t->outlier_threshold = threshold;
        // Rates below 1000 leave the tracker zeroed, so get_result returns false until a usable
        // rate arrives.
        if (clock_rate >= 1000) {
            t->clock_rate = clock_rate;
            t->source = source;
            t->last_ts = ts;
            // Rounded 2^32 / rate: 90000 Hz gives (4294967296 + 45000) / 90000 = 47722 NTP units
            // per tick.
            t->slope = ((uint64_t(1) << 32) + clock_rate / 2) / clock_rate;
            // The offset is set so that this sample fits exactly.
            t->offset = now - int64_t(ts * t->slope);
        }
        return;
    }
    t->last_ts = ts;
    // A positive error means the sample arrived later than the fit predicts.
    const int64_t e = now - int64_t(ts * t->slope) - t->offset;
    int64_t step;
    bool outlier;
    // Early samples move the offset by 1/128 of the error and late ones by 1/16, so the fit shifts
    // faster when samples arrive late than when they arrive early.
    if (e <= 0) {
        step = e >> 7;
        outlier = e < -t->outlier_threshold;
    } else {
        step = e >> 4;
        outlier = e > t->outlier_threshold;
    }
    t->outliers = outlier ? t->outliers + 1 : 0;
    t->fitted++;
    t->offset += step;
}

// Maps the current NTP time back to a tick count through the fit. It fails until at least one
// sample has been fitted after a restart, and the delay field is not written.
bool lipsync_jitter_tracker_get_result(lipsync_jitter_tracker_t* t, ls_ts_t* out)
{
    if (t->fitted == 0 || t->slope == 0)
        return false;
    const uint64_t now = media_clock_ntp(t->clock);
    out->ntp = now;
    // The tick is truncated to 32 bits to match an RTP timestamp.
    out->rtp = uint32_t(uint64_t(int64_t(now) - t->offset) / t->slope);
    out->clock_rate = t->clock_rate;
    out->source = t->source;
    return true;
}

// Stores or overwrites the target for a key along with the current time, which get uses to judge
// freshness. Key 0 is ignored because it marks a free slot.
int lipsync_sync_set_target_render(media_clock* clock, uint64_t key, const ls_ts_t* target)
{
    if (key == 0)
        return 0;
    sync_table* t = table();
    const uint64_t now = media_clock_millisecond(clock);
    zq_lock(&t->lock);
    const int slot = find_slot(t, key, true);
    t->entries[slot].key = key;
    t->entries[slot].time_ms = now;
    t->entries[slot].target = *target;
    zq_unlock(&t->lock);
    return 0;
}

// Returns 1 when the key is 0 or absent, 2 when the entry was set more than 10000 ms ago, and 0
// with out filled otherwise; out is written only on 0.
uint8_t lipsync_sync_get_target_render(media_clock* clock, uint64_t key, ls_ts_t* out)
{
    if (key == 0)
        return 1;
    sync_table* t = table();
    const uint64_t now = media_clock_millisecond(clock);
    zq_lock(&t->lock);
    const int slot = find_slot(t, key, false);
    uint8_t result = 1;
    if (slot >= 0) {
        if (now - t->entries[slot].time_ms > 10000) {
            result = 2;
        } else {
            *out = t->entries[slot].target;
            result = 0;
        }
    }
    zq_unlock(&t->lock);
    return result;
}

// Zeroing the whole entry sets its key to 0, which frees the slot for reuse by later set calls.
void lipsync_sync_clear_state(uint64_t key)
{
    if (key == 0)
        return;
    sync_table* t = table();
    zq_lock(&t->lock);
    const int slot = find_slot(t, key, false);
    if (slot >= 0)
        memset(&t->entries[slot], 0, sizeof(table_entry));
    zq_unlock(&t->lock);
}
