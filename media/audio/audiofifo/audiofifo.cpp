/*
 * Buffers audio frames between a writer and a reader under one lock. The frames are held as
 * references in a doubly linked list between two sentinels: tail.next is the oldest frame and
 * head.prev the newest. Writers add at the newest end through audiofifo_add_frame or the
 * audio_input_t entries set up in audiofifo_create. The reader takes from the oldest end with
 * audiofifo_get_frame, which splits or joins frames to the exact count asked, pads an underflow
 * with silence, and converts the sample type. fullness_ms follows every store and take, owed_ms
 * counts padding that later audio repays by being dropped, and stretch and shrink change latency
 * through SOLA.
 */
#include "media/audio/audiofifo/audiofifo.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "media/audio/audio_util/audio_sola.h"
#include "media/audio/audio_util/audio_util.h"
#include "media/media_common/include/media_marker.h"
#include "media/media_common/media_clock/media_clock.h"
#include "media/media_common/media_environment/media_block_allocator.h"
#include "media/media_common/media_environment/media_environment.h"

namespace {

uint64_t now_ms(audiofifo_t* f)
{
    return media_clock_millisecond(f->clock);
}

void check(audiofifo_t* f)
{
    media_marker_check(&f->marker, "audiofifo");
    media_marker_check(&f->marker2, "audiofifo end");
}

float duration_of(audioframe_t* frame)
{
    audioframe_ensure_metadata_set(frame, AF_DURATION_SET);
    return frame->metadata.duration_ms;
}

audiofifo_link_t* link_new(audiofifo_t* f, audioframe_t* frame)
{
    zq_media_assertf(f->afc != 0, "f->afc!=0");
    auto* l = static_cast<audiofifo_link_t*>(media_memory_cache_alloc(f->link_cache, sizeof(audiofifo_link_t)));
    zq_media_assertf(l != nullptr, "audiofifo link");
    l->marker = AUDIOFIFO_FRAME_MARKER_OK;
    // The link holds its own reference, which passes to whoever takes the frame back with
    // link_take.
    l->frame = audioframe_reference(frame);
    l->next = l->prev = nullptr;
    return l;
}

// Unlinks and frees a link, returning the reference it held.
audioframe_t* link_take(audiofifo_t* f, audiofifo_link_t* l)
{
    zq_media_assertf(l->marker == AUDIOFIFO_FRAME_MARKER_OK, "audiofifo link marker");
    l->prev->next = l->next;
    l->next->prev = l->prev;
    audioframe_t* frame = l->frame;
    l->marker = AUDIOFIFO_FRAME_MARKER_DEAD;
    // Uses the duration stored on the frame, which store_at made sure was set, so fullness drops
    // by as much as it rose.
    f->fullness_ms -= frame->metadata.duration_ms;
    f->num_frames--;
    if (f->num_frames == 0)
        f->fullness_ms = 0.0f;  // no rounding drift on an empty queue
    media_block_free(f->afc->links, l);
    return frame;
}

// Inserts after tail (the oldest end) when at_tail is true, otherwise before head (the newest
// end), and adds the frame's duration to fullness_ms. The queue takes a new reference, and the
// caller must still release its own.
void store_at(audiofifo_t* f, audioframe_t* frame, bool at_tail)
{
    audiofifo_link_t* l = link_new(f, frame);
    if (at_tail) {
        l->prev = &f->tail;
        l->next = f->tail.next;
    } else {
        l->next = &f->head;
        l->prev = f->head.prev;
    }
    l->prev->next = l;
    l->next->prev = l;
    f->fullness_ms += duration_of(frame);
    f->num_frames++;
}

audiofifo_link_t* oldest(audiofifo_t* f)
{
    return f->tail.next == &f->head ? nullptr : f->tail.next;
}

audiofifo_link_t* newest(audiofifo_t* f)
{
    return f->head.prev == &f->tail ? nullptr : f->head.prev;
}

// Releases every queued frame and also clears the owed padding; the assert stops the loop at 2000
// frames.
void empty_queue(audiofifo_t* f)
{
    int cnt = 0;
    while (audiofifo_link_t* l = oldest(f)) {
        zq_media_assertf(cnt++ < 2000, "cnt++<2000");
        audioframe_t* frame = link_take(f, l);
        audioframe_destroy(frame);
    }
    f->fullness_ms = 0.0f;
    f->owed_ms = 0.0f;
    f->num_frames = 0;
}

bool add_locked(audiofifo_t* f, audioframe_t* frame);


// The longest audio one frame of the queue's type and rate can hold.
float max_frame_ms(audiofifo_t* f)
{
    if (f->sample_rate == 0)
        return 0.0f;
    // Example: with 2-byte samples at 16000 Hz, every 32 bytes of room is one millisecond.
    const uint32_t room = 0x20000u - uint32_t(sizeof(audioframe_t)) - 64u;
    const uint32_t samples = room / uint32_t(audio_sample_size_bytes(f->sample_type));
    return float(samples) * 1000.0f / float(f->sample_rate);
}

// Cuts a block taken from one end down to ms, putting what lies past it back
// at that end. Whole frames can be far longer than was asked for (the queue
// also holds blocks joined earlier), and the caller sizes what it makes from
// the block, such as a stretch that must still fit one frame, on ms.
audioframe_t* trim_to(audiofifo_t* f, audioframe_t* block, float ms, bool at_tail)
{
    // Rounds the number of samples to keep to nearest. Example: 30 ms at 48000 Hz keeps 1440 of a
    // 2400-sample block and puts 960 back. A keep of 0, or of the whole block or more, splits
    // nothing.
    const int keep = int(double(ms) * block->metadata.sample_rate / 1000.0 + 0.5);
    if (keep <= 0 || keep >= block->num_samples)
        return block;
    const int rest_len = block->num_samples - keep;
    // From the oldest end the block is the earlier audio; from the newest, the later.
    audioframe_t* kept = audioframe_subframe(block, at_tail ? 0 : rest_len, keep, f->cache);
    audioframe_t* rest = audioframe_subframe(block, at_tail ? keep : 0, rest_len, f->cache);
    audioframe_destroy(block);
    audioframe_ensure_metadata_set(kept, AF_DURATION_SET);
    audioframe_ensure_metadata_set(rest, AF_DURATION_SET);
    // The remainder goes back at the same end, so when taken from the oldest end it is again the
    // oldest audio.
    store_at(f, rest, at_tail);
    audioframe_destroy(rest);
    f->stats.frames_split++;
    return kept;
}

// Takes frames from one end until they last ms, joined in time order.
audioframe_t* extract(audiofifo_t* f, float ms, bool at_tail)
{
    audioframe_t* acc = nullptr;
    int cnt = 0;
    for (;;) {
        // Taken from the oldest end, each new frame is later than what has been gathered, so it is
        // joined after it; taken from the newest end, it is joined before it.
        audiofifo_link_t* l = at_tail ? oldest(f) : newest(f);
        if (l == nullptr) {
            if (acc != nullptr) {
                // There is not enough audio, so what was gathered goes back as one joined frame at
                // the end it came from, and the queue's duration is unchanged.
                store_at(f, acc, at_tail);
                audioframe_destroy(acc);
            }
            return nullptr;
        }
        zq_media_assertf(cnt < 1000, "cnt<1000");
        cnt++;
        if (acc != nullptr && acc->metadata.duration_ms + duration_of(l->frame) > max_frame_ms(f)) {
            // Joined, they would not fit one frame: leave the queue as it was.
            store_at(f, acc, at_tail);
            audioframe_destroy(acc);
            return nullptr;
        }
        audioframe_t* frame = link_take(f, l);
        audioframe_t* joined = acc == nullptr ? audioframe_reference(frame)
                                              : (at_tail ? audioframe_join(acc, frame, f->cache)
                                                         : audioframe_join(frame, acc, f->cache));
        audioframe_destroy(frame);
        audioframe_destroy(acc);
        acc = joined;
        audioframe_ensure_metadata_set(acc, AF_DURATION_SET);
        // Stops as soon as the gathered audio reaches ms; a block that passes ms is cut back by
        // trim_to.
        if (acc->metadata.duration_ms >= ms)
            return trim_to(f, acc, ms, at_tail);
    }
}

// Runs SOLA on a block already taken out of the queue. With deferred adjustment the lock is
// dropped around SOLA, so the queue may change meanwhile, and adjusting stays set so that
// audiofifo_add_frame does not start a second adjustment.
audioframe_t* run_sola(audiofifo_t* f, audioframe_t* frame, int ms, bool shrink)
{
    if (f->deferred_adjust) {
        // The reader is not held up while the writer runs SOLA.
        f->adjusting = true;
        zq_unlock(&f->lock);
    }
    audioframe_t* r = shrink ? audio_sola_shrink_frame(frame, ms) : audio_sola_stretch_frame(frame, ms);
    if (f->deferred_adjust) {
        zq_lock(&f->lock);
        f->adjusting = false;
    }
    return r;
}

bool fill_silence(audiofifo_t* f, float ms)
{
    if (f->sample_rate == 0 || ms > max_frame_ms(f))
        return false;
    // The sample count is truncated: 10 ms at 48000 Hz gives 480.
    const int n = int(float(f->sample_rate) * ms / 1000.0f);
    audioframe_t* s = audioframe_create_zero_frame(f->afc, f->sample_type, n, f->sample_rate, f->cache);
    // Marking the frame as fifo silence keeps add_locked from dropping it against owed_ms or
    // counting it as real audio.
    s->metadata.frame_type = AF_TYPE_FIFO_SILENCE;
    const bool taken = add_locked(f, s);
    audioframe_destroy(s);
    return taken;
}

// SOLA lengthens a block by at most half its length with both ends kept, so
// the result still joins the audio before and after it. A longer stretch of a
// short block is made in such steps; a block too short for one gives null.
audioframe_t* stretch_joined(audiofifo_t* f, audioframe_t* x, int ms)
{
    audioframe_t* current = audioframe_reference(x);
    while (ms > 0) {
        // Each step is at most half the current length, so a 40 ms block asked to grow by 30 ms
        // grows by 20 to 60 ms and then by 10 to 70 ms. Below 2 ms the step is 0 and the result is
        // null.
        const int step = std::min(ms, int(current->metadata.duration_ms) / 2);
        audioframe_t* r = step > 0 ? run_sola(f, current, step, false) : nullptr;
        audioframe_destroy(current);
        // On failure the partly stretched block is released, and the caller still holds x.
        if (r == nullptr)
            return nullptr;
        current = r;
        ms -= step;
    }
    return current;
}

// Lengthens the queue by m ms at the given end. Example: m = 20 with 100 ms queued extracts 40 ms,
// stretches it to 60 ms and stores it back. With nothing queued, m ms of silence is added instead.
// With audio queued but no stretch possible, nothing changes and false is returned.
bool stretch_now(audiofifo_t* f, float m, bool at_tail)
{
    // All that is queued when that is less than twice the amount: silence in
    // a stream that still has audio would be heard as a gap with a click.
    const float want = f->fullness_ms >= 2 * m ? 2 * m : f->fullness_ms;
    // Extracted audio and its stretched result must each fit one frame.
    if (want > 0.0f && want + m <= max_frame_ms(f) - 20.0f) {
        audioframe_t* x = extract(f, want, at_tail);
        if (x != nullptr) {
            audioframe_t* r = stretch_joined(f, x, int(m));
            if (r != nullptr) {
                audioframe_destroy(x);
                store_at(f, r, at_tail);
                // The added block counts toward the concealment window as audio that is not real.
                f->window_total_ms += r->metadata.duration_ms;
                f->stats.nonreal_frames_offered++;
                f->stats.stretches++;
                audioframe_destroy(r);
                return true;
            }
            // SOLA failed, so the extracted audio goes back unchanged.
            store_at(f, x, at_tail);
            audioframe_destroy(x);
            return false;
        }
    }
    if (f->fullness_ms > 0.0f)
        return false;
    return fill_silence(f, m);
}

// Removes m ms by extracting 2m ms and letting SOLA cut it to m ms: with 50 ms queued, m = 10
// takes 20 ms and stores back 10 ms. At least 2m ms must be queued, and 2m ms must fit one frame
// less 20 ms.
bool shrink_now(audiofifo_t* f, float m, bool at_tail)
{
    if (2 * m > f->fullness_ms || 2 * m > max_frame_ms(f) - 20.0f)
        return false;
    audioframe_t* x = extract(f, 2 * m, at_tail);
    if (x == nullptr)
        return false;
    audioframe_t* r = run_sola(f, x, int(m), true);
    audioframe_destroy(x);
    if (r == nullptr)
        return false;
    store_at(f, r, at_tail);
    f->window_total_ms += r->metadata.duration_ms;
    f->stats.nonreal_frames_offered++;
    f->stats.shrinks++;
    audioframe_destroy(r);
    return true;
}

// Energies at or below -42 are ignored. The first four measured frames, and any frame quieter than
// the floor, set the floor directly. Louder frames pull it up slowly, by 0.2, then 0.01, then
// 0.001 of the gap, as the update count passes 10 and 100. Example: floor -30, frame -20 and 50
// updates give -29.9.
void update_noise_floor(audiofifo_t* f, float energy)
{
    zq_media_assertf(std::isfinite(energy), "isfinite(energy)");
    zq_media_assertf(std::isfinite(f->noise_floor), "isfinite(f->noise_floor)");
    if (energy <= -42.0f)
        return;
    const int u = f->noise_floor_updates;
    if (energy < f->noise_floor || u < 4) {
        f->noise_floor = energy;
    } else {
        const float k = u < 10 ? 0.2f : (u < 100 ? 0.01f : 0.001f);
        f->noise_floor += k * (energy - f->noise_floor);
    }
    f->noise_floor_updates++;
}

bool add_locked(audiofifo_t* f, audioframe_t* frame)
{
    zq_media_assertf(frame != 0, "frame!=0");
    zq_media_assertf(frame->metadata.sample_rate != 0, "frame->metadata.sample_rate!=0");
    audioframe_validate(frame, "audiofifo add");
    // A new sample type or rate becomes the queue's format and empties the queue, which also drops
    // any owed padding.
    if (frame->sample_type != f->sample_type || frame->metadata.sample_rate != f->sample_rate) {
        f->sample_type = frame->sample_type;
        f->sample_rate = frame->metadata.sample_rate;
        empty_queue(f);
    }
    audioframe_ensure_metadata_set(frame, AF_ENERGY_BITS | AF_DURATION_SET);
    const float duration = frame->metadata.duration_ms;
    const bool real = frame->metadata.frame_type == AF_TYPE_REAL;
    // Repays padding added on underflow by dropping a whole frame, which is reported as taken. A
    // frame longer than the debt is stored, and the debt waits. Silence from fill_silence is never
    // dropped here.
    if (f->owed_ms >= duration && frame->metadata.frame_type != AF_TYPE_FIFO_SILENCE) {
        f->owed_ms -= duration;
        return true;
    }
    f->stats.samples_offered += uint32_t(frame->num_samples);
    update_noise_floor(f, frame->metadata.energy);
    if (real)
        f->last_csrc = (frame->metadata.flags & AF_CSRC_SET) ? frame->metadata.csrc : 0;
    f->stats.frames_offered++;
    if (!real)
        f->stats.nonreal_frames_offered++;
    f->window_total_ms += duration;
    f->offered_since_reset_ms += duration;
    if (real)
        f->window_real_ms += duration;
    // Every 2.5 s of offered audio closes a window. Its non-real share, taken as 0 during the
    // first 3 s after a reset, is averaged with the previous window's share. Example: 20% then 40%
    // non-real gives 0.3.
    if (f->window_total_ms >= 2500.0f) {
        const float fraction = f->offered_since_reset_ms < 3000.0f
                                   ? 0.0f
                                   : (f->window_total_ms - f->window_real_ms) / f->window_total_ms;
        f->concealed_fraction = 0.5f * (fraction + f->previous_window_fraction);
        f->previous_window_fraction = fraction;
        f->window_total_ms = 0.0f;
        f->window_real_ms = 0.0f;
    }
    const uint64_t now = now_ms(f);
    f->last_offered_ms = now;
    if (real) {
        f->last_real_ms = now;
    } else {
        // Non-real frames are counted by the time since the last real frame, in buckets above 50,
        // 100, 200 and 500 ms.
        const uint32_t age = uint32_t(now - f->last_real_ms);
        if (age > 500)
            f->stats.gap_over_500++;
        else if (age > 200)
            f->stats.gap_201_500++;
        else if (age > 100)
            f->stats.gap_101_200++;
        else if (age > 50)
            f->stats.gap_51_100++;
    }

    audioframe_t* stored = audioframe_reference(frame);
    // autofade_state rises by 2 per real frame up to 3 and falls by 1 per other frame down to 0.
    // At 3 the gain rises 2 dB per frame, at 0 it falls 2 dB per frame, and otherwise it holds,
    // always within -30..0 dB. From the initial -30 dB, the first real frame only sets state 2,
    // the second starts the rise, and 0 dB is reached on the 16th real frame.
    if (f->autofade) {
        if (real)
            f->autofade_state = int8_t(f->autofade_state + 2 > 3 ? 3 : f->autofade_state + 2);
        else
            f->autofade_state = int8_t(f->autofade_state > 0 ? f->autofade_state - 1 : 0);
        // Real frames already at full gain are stored as given; any other frame is copied and
        // faded from the old gain to the target, even when the gain holds.
        if (!(real && f->autofade_gain_db == 0.0f)) {
            float target = f->autofade_gain_db;
            if (f->autofade_state == 3)
                target += 2.0f;
            else if (f->autofade_state == 0)
                target -= 2.0f;
            target = target < -30.0f ? -30.0f : (target > 0.0f ? 0.0f : target);
            audioframe_t* faded = audioframe_copy(frame, f->cache);
            audio_util_linear_fade(faded->samples, faded->sample_type, faded->num_samples,
                                   dB_to_linear_gain_amplitude(f->autofade_gain_db),
                                   dB_to_linear_gain_amplitude(target));
            f->autofade_gain_db = target;
            // Frames faded below 0 dB get their energy recalculated and the AF_FADED flag; frames
            // back at 0 dB keep the copied metadata.
            if (target < 0.0f) {
                audioframe_recalculate_metadata(faded, AF_ENERGY_BITS);
                faded->metadata.flags |= AF_FADED;
                f->stats.frames_faded_down++;
            }
            audioframe_destroy(stored);
            stored = faded;
        }
    }
    // An empty queue records this frame's energy for audiofifo_get_energy.
    if (f->num_frames == 0)
        f->last_energy = stored->metadata.energy;
    bool taken = false;
    // A frame is accepted while the queue stays within its size plus 20 ms. A refused frame has
    // already been counted in the statistics above.
    if (f->fullness_ms + duration <= f->fifo_size_ms + 20.0f) {
        store_at(f, stored, false);
        taken = true;
    }
    audioframe_destroy(stored);
    return taken;
}

// Converts float to 16 bits with a gain that ramps from the current clip_gain to the next one
// across the frame. A peak that the current gain would push above clip_level sets the next gain to
// 0.8 * clip_level / peak. Peaks above 0.85 of the level reset the quiet count, and after more
// than 100 quieter frames the gain creeps back toward 1 by 0.02% per frame. Example: level
// 27852.8, gain 1 and peak 40000 give about 0.557.
audioframe_t* clip_convert(audiofifo_t* f, audioframe_t* frame, audio_sample_type_t type)
{
    const float peak = audio_util_max_level(frame->samples, frame->sample_type, frame->num_samples);
    const float g = f->clip_gain;
    float next = g;
    if (peak * g > f->clip_level)
        next = 0.8f * f->clip_level / peak;
    else if (peak * g > 0.85f * f->clip_level)
        f->quiet_frames = 0;
    else
        f->quiet_frames++;
    audioframe_t* out = audioframe_convert_and_scale(frame, type, g, next, f->cache);
    f->clip_gain = next;
    if (f->quiet_frames > 100)
        f->clip_gain = f->clip_gain * 1.0002f < 1.0f ? f->clip_gain * 1.0002f : 1.0f;
    return out;
}

audioframe_t* get_locked(audiofifo_t* f, audio_sample_type_t type, uint32_t r, uint32_t n)
{
    if (r == 0)
        return nullptr;
    // Pads with silence until the queue holds n samples at rate r. Each pad is no longer than the
    // request or the unused allowance, whichever is smaller. Example: r = 48000 and n = 480 need
    // 10 ms; with 4 ms queued and 60 ms allowed, 10 ms of silence is added and owed_ms becomes 10.
    // Once the allowance is used up, the request fails.
    while (double(f->fullness_ms) * r < double(n) * 1000.0) {
        f->stats.samples_requested_short += n;
        const float margin = f->allowed_underflow - f->owed_ms;
        if (margin <= 0.0f || f->sample_rate == 0)
            return nullptr;
        const float want = float(n) * 1000.0f / float(r);
        const float padding = margin < want ? margin : want;
        if (!fill_silence(f, padding))
            return nullptr;
        f->owed_ms += padding;
    }
    audioframe_t* taken = nullptr;
    int cnt = 0;
    while (taken == nullptr) {
        zq_media_assertf(cnt++ < 2000, "cnt++<2000");
        audiofifo_link_t* l = oldest(f);
        if (l == nullptr) {
            f->stats.samples_requested_short += n;
            return nullptr;
        }
        audioframe_t* frame = l->frame;
        // A frame at a different rate from the one asked for is dropped, and the call fails.
        if (frame->metadata.sample_rate != r) {
            audioframe_destroy(link_take(f, l));
            return nullptr;
        }
        // An exact fit is returned as it is. A longer frame is split and its rest put back as the
        // oldest. A shorter frame is joined to the next one, and the loop runs again.
        if (uint32_t(frame->num_samples) == n) {
            taken = link_take(f, l);
        } else if (uint32_t(frame->num_samples) > n) {
            audioframe_t* whole = link_take(f, l);
            audioframe_ensure_metadata_set(whole, AF_DURATION_SET);
            taken = audioframe_subframe(whole, 0, int(n), f->cache);
            audioframe_t* rest = audioframe_subframe(whole, int(n), whole->num_samples - int(n), f->cache);
            store_at(f, rest, true);
            audioframe_destroy(rest);
            audioframe_destroy(whole);
            f->stats.frames_split++;
        } else {
            if (l->next == &f->head)
                return nullptr;
            audioframe_t* a = link_take(f, l);
            audioframe_t* b = link_take(f, oldest(f));
            audioframe_t* j = audioframe_join(a, b, f->cache);
            store_at(f, j, true);
            audioframe_destroy(j);
            audioframe_destroy(a);
            audioframe_destroy(b);
            f->stats.frames_joined++;
        }
    }
    audioframe_t* converted;
    // Clip limiting applies only when float audio is turned into a 16-bit type.
    if (f->clip_limiting && audio_sample_is_s16_type(type) && audio_sample_is_float_type(taken->sample_type)) {
        converted = clip_convert(f, taken, type);
    } else {
        audioframe_validate(taken, "audiofifo get");
        converted = audioframe_convert(taken, type, f->cache);
    }
    audioframe_destroy(taken);
    audioframe_ensure_metadata_set(converted, AF_ENERGY_BITS | AF_DURATION_SET);
    zq_media_assertf(converted->num_samples == (int)n, "converted->num_samples==(int)num_samples");
    return converted;
}

// Requests that cannot be met yet pile up; no more than the queue can hold.
float clamp_pending(audiofifo_t* f, float v)
{
    // Example: with a 200 ms queue, pending stretches adding up to 250 ms are held at 200 ms.
    return v > f->fifo_size_ms ? f->fifo_size_ms : (v < -f->fifo_size_ms ? -f->fifo_size_ms : v);
}

// ---- input entries ----
float input_space_left(void* user)
{
    // The input_ functions are the audio_input_t callbacks, and user_data is the fifo, set in
    // audiofifo_create.
    return audiofifo_space_left_ms(static_cast<audiofifo_t*>(user));
}
float input_fullness(void* user)
{
    return audiofifo_fullness_ms(static_cast<audiofifo_t*>(user));
}
bool input_add_frame(void* user, audioframe_t* frame)
{
    return audiofifo_add_frame(static_cast<audiofifo_t*>(user), frame);
}
bool input_lipsync(void* user, audio_connection_lipsync_data* data)
{
    auto* f = static_cast<audiofifo_t*>(user);
    return f->lipsync_callback != nullptr && f->lipsync_callback(f->lipsync_user, data);
}
void input_notify(void* user, audio_connection_notification n)
{
    auto* f = static_cast<audiofifo_t*>(user);
    zq_lock(&f->lock);
    // Late-sample reports are kept until audiofifo_get_late_sample_notifications reads them. Once
    // AUDIOFIFO_MAX_LATE_NOTIFICATIONS are stored, further ones are dropped, and the stored values
    // are cut to 16 bits.
    if (n.kind == AUDIO_NOTIFICATION_LATE_SAMPLES && f->num_late_sample_notifications < AUDIOFIFO_MAX_LATE_NOTIFICATIONS) {
        audiofifo_late_sample_notification_t& r = f->late[f->num_late_sample_notifications++];
        r.late_ms = uint16_t(n.u.late.late_ms);
        r.duration_ms = uint16_t(n.u.late.duration_ms);
    }
    zq_unlock(&f->lock);
}
void input_desired_format(void* user, audio_connection_format* format)
{
    auto* f = static_cast<audiofifo_t*>(user);
    zq_lock(&f->lock);
    format->valid = true;
    // The sample type counts as given unless it is AS_UNKNOWN; the rate is passed as stored and is
    // 0 until set.
    format->sample_type_valid = f->desired_sample_type != AS_UNKNOWN;
    format->sample_rate = f->desired_sample_rate;
    format->sample_type = f->desired_sample_type;
    zq_unlock(&f->lock);
}
void input_spare(void*) {}

} // namespace

audiofifo_t* audiofifo_create(media_environment* env, float fifo_size_ms, audio_sample_type_t type,
                              audioframe_allocator_cache_t* cache)
{
    zq_media_assertf(audio_sample_type_valid(type), "audio_sample_type_valid(sample_type)");
    zq_media_assertf(fifo_size_ms <= 2000, "fifo_size_ms<=2000");
    ensure_media_environment(&env);
    auto* f = static_cast<audiofifo_t*>(media_block_alloc(env->block_allocator, sizeof(audiofifo_t), nullptr));
    zq_media_assertf(f != 0, "f!=0");
    memset(static_cast<void*>(f), 0, sizeof(*f));
    f->environment = env;
    f->allocator = env->block_allocator;
    f->cache = cache;
    // Without a context in the environment, the default audioframe context is used.
    f->afc = env->afc != nullptr ? env->afc : audioframe_default_context();
    f->clock = env->clock;
    f->link_cache = media_memory_cache_create(f->afc->cache_allocator, f->afc->links, 8, "audiofifo link cache");
    media_marker_init(&f->marker);
    media_marker_init(&f->marker2);
    zq_lock_init(&f->lock, "audiofifo");
    f->sample_type = type;
    f->desired_sample_type = AS_S16;
    f->fifo_size_ms = fifo_size_ms;
    // The two sentinels point at each other, which is the empty list that oldest and newest test
    // for.
    f->head.prev = &f->tail;
    f->tail.next = &f->head;
    f->noise_floor = -44.0f;
    // Autofade starts at -30 dB, so once it is enabled the first frames ramp up from a low level.
    f->autofade_gain_db = -30.0f;
    f->clip_gain = 1.0f;
    f->clip_level = 27852.8f;
    f->last_energy = -44.0f;
    f->last_offered_ms = f->last_real_ms = now_ms(f);
    audio_input_init(&f->input);
    f->input.user_data = f;
    f->input.get_space_left_ms = input_space_left;
    f->input.get_fullness_ms = input_fullness;
    f->input.add_frame = input_add_frame;
    f->input.lipsync = input_lipsync;
    f->input.notify = input_notify;
    f->input.get_desired_format = input_desired_format;
    f->input.spare_entry = input_spare;
    return f;
}

void audiofifo_destroy(audiofifo_t* f)
{
    if (f == nullptr)
        return;
    zq_lock(&f->lock);
    check(f);
    // The input must be disconnected first, because its callbacks point into this object.
    zq_media_assertf(f->input.connected_to == nullptr, "destroy of audiofifo with connected input");
    empty_queue(f);
    zq_unlock(&f->lock);
    audio_input_destroy(&f->input);
    zq_lock_destroy(&f->lock);
    media_marker_destroy(&f->marker, "audiofifo");
    media_memory_cache_destroy(f->link_cache);
    media_block_free(f->allocator, f);
}

audio_input_t* audiofifo_get_input(audiofifo_t* f)
{
    return &f->input;
}

bool audiofifo_input_connected(audiofifo_t* f)
{
    // Read without the lock, using acquire ordering.
    return __atomic_load_n(&f->input.connected_to, __ATOMIC_ACQUIRE) != nullptr;
}

bool audiofifo_add_frame(audiofifo_t* f, audioframe_t* frame)
{
    zq_lock(&f->lock);
    check(f);
    // A stretch pending while the reader has emptied the queue lengthens the
    // frame being added: made before it, it would be silence ahead of audio.
    const bool first = f->pending_adjust_ms > 0.0f && f->fullness_ms <= 0.0f;
    bool taken = first && add_locked(f, frame);
    const float pending = f->pending_adjust_ms;
    // An adjustment runs only when none is running on another thread, and never a stretch while
    // the queue is still empty, as when the first frame was refused. It works at the oldest end.
    // Subtracting the amount that was read, rather than zeroing it, keeps requests added while
    // SOLA ran unlocked. A failed adjustment stays pending and is retried on the next add.
    if (pending != 0.0f && !f->adjusting && !(pending > 0.0f && f->fullness_ms <= 0.0f)) {
        const bool done = pending > 0 ? stretch_now(f, pending, true) : shrink_now(f, -pending, true);
        if (done)
            f->pending_adjust_ms -= pending;
    }
    if (!first)
        taken = add_locked(f, frame);
    zq_unlock(&f->lock);
    return taken;
}

audioframe_t* audiofifo_get_frame(audiofifo_t* f, audio_sample_type_t type, uint32_t sample_rate,
                                  uint32_t num_samples)
{
    zq_lock(&f->lock);
    check(f);
    audioframe_t* r = get_locked(f, type, sample_rate, num_samples);
    zq_unlock(&f->lock);
    return r;
}

float audiofifo_fullness_ms(audiofifo_t* f)
{
    zq_lock(&f->lock);
    // Padding still owed is subtracted, so the reported level excludes the audio that later frames
    // will repay.
    const float v = f->fullness_ms - f->owed_ms;
    zq_unlock(&f->lock);
    return v;
}

float audiofifo_space_left_ms(audiofifo_t* f)
{
    // Locked as well: the producer asks while the reader changes the queue.
    zq_lock(&f->lock);
    const float v = f->fifo_size_ms - f->fullness_ms + f->owed_ms;
    zq_unlock(&f->lock);
    return v;
}

// With deferred adjustment the amount is only added to the pending total, to be applied on a later
// add, and true is returned; otherwise it is applied now.
bool audiofifo_stretch(audiofifo_t* f, float ms, bool at_tail)
{
    zq_lock(&f->lock);
    bool r = true;
    if (f->deferred_adjust)
        f->pending_adjust_ms = clamp_pending(f, f->pending_adjust_ms + ms);
    else
        r = stretch_now(f, ms, at_tail);
    zq_unlock(&f->lock);
    return r;
}

bool audiofifo_shrink(audiofifo_t* f, float ms, bool at_tail)
{
    zq_lock(&f->lock);
    bool r = true;
    // Shrinks are stored as negative pending amounts, so a stretch and a shrink of the same size
    // cancel out.
    if (f->deferred_adjust)
        f->pending_adjust_ms = clamp_pending(f, f->pending_adjust_ms - ms);
    else
        r = shrink_now(f, ms, at_tail);
    zq_unlock(&f->lock);
    return r;
}

void audiofifo_set_deferred_adjust(audiofifo_t* f, bool on)
{
    zq_lock(&f->lock);
    f->deferred_adjust = on;
    zq_unlock(&f->lock);
}

bool audiofifo_is_pending_deferred_adjust(audiofifo_t* f)
{
    zq_lock(&f->lock);
    const bool pending = f->pending_adjust_ms != 0.0f;
    zq_unlock(&f->lock);
    return pending;
}

void audiofifo_set_autofade(audiofifo_t* f, bool on)
{
    zq_lock(&f->lock);
    f->autofade = on;
    zq_unlock(&f->lock);
}

void audiofifo_set_clip_limiting(audiofifo_t* f, bool on, float level)
{
    zq_lock(&f->lock);
    f->clip_limiting = on;
    f->clip_level = level;
    zq_unlock(&f->lock);
}

void audiofifo_set_allowed_underflow(audiofifo_t* f, float ms)
{
    zq_lock(&f->lock);
    f->allowed_underflow = ms;
    zq_unlock(&f->lock);
}

void audiofifo_set_desired_sample_rate(audiofifo_t* f, uint32_t rate)
{
    zq_lock(&f->lock);
    f->desired_sample_rate = rate;
    zq_unlock(&f->lock);
}

void audiofifo_set_desired_sample_type(audiofifo_t* f, audio_sample_type_t type)
{
    zq_lock(&f->lock);
    f->desired_sample_type = type;
    zq_unlock(&f->lock);
}

void audiofifo_set_lipsync_callback(audiofifo_t* f, audiofifo_lipsync_callback_t callback, void* user)
{
    zq_lock(&f->lock);
    f->lipsync_callback = callback;
    f->lipsync_user = user;
    zq_unlock(&f->lock);
}

float audiofifo_get_energy(audiofifo_t* f)
{
    zq_lock(&f->lock);
    float e;
    if (audiofifo_link_t* l = oldest(f)) {
        audioframe_ensure_metadata_set(l->frame, AF_ENERGY_BITS);
        e = l->frame->metadata.energy;
    } else {
        // With an empty queue, the last energy is kept for 150 ms after the last add and then
        // reported as the -44 floor.
        e = (now_ms(f) - f->last_offered_ms) <= 150 ? f->last_energy : -44.0f;
    }
    f->last_energy = e;
    zq_unlock(&f->lock);
    return e;
}

float audiofifo_get_noise_floor(audiofifo_t* f)
{
    zq_lock(&f->lock);
    const float v = f->noise_floor;
    zq_unlock(&f->lock);
    return v;
}

uint32_t audiofifo_get_last_csrc(audiofifo_t* f)
{
    zq_lock(&f->lock);
    const uint32_t v = f->last_csrc;
    zq_unlock(&f->lock);
    return v;
}

uint32_t audiofifo_get_sample_rate(audiofifo_t* f)
{
    zq_lock(&f->lock);
    const uint32_t v = f->sample_rate;
    zq_unlock(&f->lock);
    return v;
}

audio_sample_type_t audiofifo_sample_type(audiofifo_t* f)
{
    zq_lock(&f->lock);
    const audio_sample_type_t v = f->sample_type;
    zq_unlock(&f->lock);
    return v;
}

float audiofifo_get_concealed_fraction(audiofifo_t* f)
{
    zq_lock(&f->lock);
    const float v = f->concealed_fraction;
    zq_unlock(&f->lock);
    return v;
}

bool audiofifo_peek_tail_is_real(audiofifo_t* f)
{
    zq_lock(&f->lock);
    audiofifo_link_t* l = oldest(f);
    // True only when the oldest queued frame is real.
    const bool real = f->fullness_ms > 0 && l != nullptr && l->frame->metadata.frame_type == AF_TYPE_REAL;
    zq_unlock(&f->lock);
    return real;
}

uint32_t audio_fifo_milliseconds_since_samples_last_added(audiofifo_t* f)
{
    zq_lock(&f->lock);
    const uint32_t v = uint32_t(now_ms(f) - f->last_offered_ms);
    zq_unlock(&f->lock);
    return v;
}

uint32_t audio_fifo_milliseconds_since_real_samples_last_added(audiofifo_t* f)
{
    zq_lock(&f->lock);
    const uint32_t v = uint32_t(now_ms(f) - f->last_real_ms);
    zq_unlock(&f->lock);
    return v;
}

uint32_t audiofifo_get_late_sample_notifications(audiofifo_t* f, audiofifo_late_sample_notification_t* dest,
                                                 int dest_size)
{
    zq_lock(&f->lock);
    check(f);
    // Copies the stored reports and clears them; dest must be able to hold every stored report.
    zq_media_assertf(dest_size >= int(f->num_late_sample_notifications), "dest_size>=f->num_late_sample_notifications");
    const uint32_t n = f->num_late_sample_notifications;
    memcpy(dest, f->late, n * sizeof(f->late[0]));
    f->num_late_sample_notifications = 0;
    zq_unlock(&f->lock);
    return n;
}

audiofifo_stats audiofifo_get_stats(audiofifo_t* f)
{
    zq_lock(&f->lock);
    const audiofifo_stats s = f->stats;
    zq_unlock(&f->lock);
    return s;
}

void audiofifo_stats_reset(audiofifo_t* f)
{
    zq_lock(&f->lock);
    memset(&f->stats, 0, sizeof(f->stats));
    zq_unlock(&f->lock);
}

void audiofifo_reset(audiofifo_t* f)
{
    if (f == nullptr)
        return;
    zq_lock(&f->lock);
    check(f);
    // Unlike create, reset sets the floor to -34 and restarts its fast initial updates; the sample
    // format and the settings are kept.
    f->noise_floor = -34.0f;
    f->noise_floor_updates = 0;
    f->offered_since_reset_ms = 0.0f;
    f->last_offered_ms = f->last_real_ms = now_ms(f);
    empty_queue(f);
    memset(&f->stats, 0, sizeof(f->stats));
    zq_unlock(&f->lock);
}
