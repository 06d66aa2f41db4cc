/*
 * update checks a description, turns a repeating one whose segments all take no time into a
 * stopping one, and either restarts play from ring slot 0 or queues it behind the playing one.
 * run, through control_run, anchors the first segment at its first call. It then walks every
 * segment whose duration has passed, applying end behaviours and handing over to waiting
 * descriptions, and interpolates inside the current segment. The two share segment_start,
 * current_key_point, direction, description and the next_start/next_end ring counters.
 */
#include "media/video/animation/animation_control.h"

#include <cstring>

#include "common/zq_environment/zq_environment_assert.h"
#include "media/ipp/fixed_sine.h"

// On a false expr, passes its text, a fixed path tag, the line and the function signature to
// zq_fatal_assert_fail.
#define ANIM_ASSERT(expr) \
    ((expr) ? (void)0 : zq_fatal_assert_fail(#expr, "media/video/animation/animation_control", __LINE__, __PRETTY_FUNCTION__))

namespace animation {

namespace {

bool valid(const description_t& d)
{
    // These checks bound every loop over key_points[6], and interpolate's default case is never
    // reached through update.
    if (d.num_key_points < 1 || d.num_key_points > 6)
        return false;
    if (d.end_behaviour < END_STOP || d.end_behaviour > END_REVERSE)
        return false;
    for (int i = 0; i < d.num_key_points; i++)
        if (d.key_points[i].interpolation < 0 || d.key_points[i].interpolation > 2)
            return false;
    return true;
}

// A repeating description whose every segment takes no time would never let
// the walk end; it stops at its last key point instead.
description_t bounded(const description_t& d)
{
    description_t r = d;
    if (d.end_behaviour == END_STOP)
        return r;
    const int n = d.num_key_points;
    // Only durations that can recur count: a loop of several key points restarts at key point 0
    // and never uses its duration, while reversing uses key point 0's on the way back.
    const int first = (n == 1 || d.end_behaviour == END_REVERSE) ? 0 : 1;
    bool all_zero = true;
    for (int i = first; i < n; i++)
        all_zero = all_zero && d.key_points[i].duration == 0;
    if (all_zero)
        r.end_behaviour = END_STOP;
    return r;
}

int target_of(const control_t* c)
{
    if (c->description->num_key_points == 1)
        return c->current_key_point;
    return c->direction == ANIMATION_DIRECTION_FORWARD ? c->current_key_point + 1 : c->current_key_point - 1;
}

bool at_end(const control_t* c)
{
    const int last = c->description->num_key_points - 1;
    return c->direction == ANIMATION_DIRECTION_FORWARD ? c->current_key_point >= last : c->current_key_point <= 0;
}

int64_t curve(int64_t start, const key_point& t, uint64_t e)
{
    const int64_t d = t.duration, ct = t.control_time, cv = t.control_value, end = t.value;
    int64_t prev_time = 0, prev_value = start, value = start;
    // Samples a quadratic Bezier in Q16 at 512 steps of q from 0: time goes 0, control_time,
    // duration and value goes start, control_value, end. The first interval holding e gives the
    // mean of its two values; with control (500, 500) on a 1000/1000 segment, both are 1000q.
    for (int64_t p = 65536; p >= 128; p -= 128) {
        const int64_t q = 65536 - p;
        const int64_t p2 = (p * p) >> 16, q2 = (q * q) >> 16, pq = (p * q) >> 16;
        const int64_t time = (q2 * d + 2 * pq * ct) >> 16;
        value = (p2 * start + 2 * pq * cv + q2 * end) >> 16;
        if (int64_t(e) >= prev_time && int64_t(e) <= time)
            return (prev_value + value) / 2;
        prev_time = time;
        prev_value = value;
    }
    // The last sample stops just short of the segment's end; the time left
    // belongs to the curve's end rather than to 0.
    return (prev_value + end) / 2;
}

int64_t interpolate(int64_t start, const key_point& t, uint64_t e)
{
    // e is always below duration here, so duration is non-zero and f stays under 65536; e=500 of
    // 1000 gives 32768.
    const uint64_t f = e * 65536 / t.duration;
    const int64_t span = int64_t(t.value) - start;
    switch (t.interpolation) {
    case 0:
        return start + ((int64_t(f) * span) >> 16);
    case 1: {
        const int64_t s = sin_q15(int((f >> 1) + 0xC000));
        return start + (((s + 32768) * span) >> 16);
    }
    case 2:
        return curve(start, t, e);
    default:
        return 0;
    }
}

} // namespace

control_t::control_t(int32_t initial_value)
    : value(initial_value),
      restart(true),
      segment_start(0),
      current_key_point(0),
      direction(ANIMATION_DIRECTION_STOPPED),
      description(nullptr),
      ring{},
      next_start(0),
      next_end(0)
{
}

bool control_t::update(const description_t& d, bool append)
{
    if (!valid(d))
        return false;
    if (append && direction != ANIMATION_DIRECTION_STOPPED) {
        // The playing description keeps its slot: at most nine wait.
        if (next_end - next_start >= MAX_ANIM_FUTURE_DESC - 1)
            return false;
        ring[next_end % MAX_ANIM_FUTURE_DESC] = bounded(d);
        next_end++;
        return true;
    }
    // A fresh start discards waiting descriptions and reuses slot 0; restart makes the next run
    // take its time as the segment start.
    ring[0] = bounded(d);
    description = &ring[0];
    current_key_point = 0;
    direction = ANIMATION_DIRECTION_FORWARD;
    next_start = next_end = 1;
    restart = true;
    return true;
}

void control_t::update(int32_t v)
{
    description = nullptr;
    next_start = next_end = 0;
    value = v;
    direction = ANIMATION_DIRECTION_STOPPED;
    restart = true;
}

bool control_run(control_t* c, uint64_t time)
{
    if (c->description == nullptr || c->direction == ANIMATION_DIRECTION_STOPPED)
        return false;
    // The first run after update anchors the segment at that time; later, an earlier time is
    // ignored, which also keeps time - segment_start from wrapping.
    if (c->restart) {
        c->restart = false;
        c->segment_start = time;
    } else if (c->segment_start > time) {
        return false;
    }
    const description_t* d = c->description;
    ANIM_ASSERT(d->num_key_points > 0);
    ANIM_ASSERT(c->current_key_point < d->num_key_points);
    ANIM_ASSERT(c->current_key_point != 0 || c->direction == ANIMATION_DIRECTION_FORWARD);
    ANIM_ASSERT(c->current_key_point != d->num_key_points - 1 || c->direction == ANIMATION_DIRECTION_BACKWARD ||
                d->num_key_points == 1);
    uint64_t elapsed = time - c->segment_start;
    int target = target_of(c);
    // segment_start advances by exact durations so no time is lost; zero-duration segments pass at
    // once, and bounded keeps a repeating description from cycling through only those.
    while (c->description->key_points[target].duration <= elapsed) {
        c->segment_start += c->description->key_points[target].duration;
        if (c->description->num_key_points > 1)
            c->current_key_point += c->direction == ANIMATION_DIRECTION_FORWARD ? 1 : -1;
        if (at_end(c)) {
            // A waiting description wins over the end behaviour and starts where the last segment
            // ended: 0→100 then 100→300, each over 1000, give 200 at time 1500.
            if (c->next_start < c->next_end) {
                c->description = &c->ring[c->next_start % MAX_ANIM_FUTURE_DESC];
                c->next_start++;
                c->current_key_point = 0;
                c->direction = ANIMATION_DIRECTION_FORWARD;
            } else if (c->description->end_behaviour == END_LOOP ||
                       (c->description->end_behaviour == END_REVERSE && c->description->num_key_points == 1)) {
                // A single key point has no way back: it repeats.
                c->current_key_point = 0;
            } else if (c->description->end_behaviour == END_REVERSE) {
                c->direction = c->direction == ANIMATION_DIRECTION_FORWARD ? ANIMATION_DIRECTION_BACKWARD
                                                                            : ANIMATION_DIRECTION_FORWARD;
            } else {
                ANIM_ASSERT(c->description->end_behaviour == END_STOP);
                const int32_t v = c->description->key_points[c->current_key_point].value;
                c->direction = ANIMATION_DIRECTION_STOPPED;
                c->description = nullptr;
                const bool changed = v != c->value;
                c->value = v;
                return changed;
            }
        }
        elapsed = time - c->segment_start;
        target = target_of(c);
    }
    // Each segment starts from its key point's value, not from value, so a new description jumps
    // to its first key point.
    const int32_t v = int32_t(
        interpolate(c->description->key_points[c->current_key_point].value, c->description->key_points[target], elapsed));
    const bool changed = v != c->value;
    c->value = v;
    return changed;
}

} // namespace animation
