#pragma once
// A small key-point animator: one integer value moved through up to six key
// points as time passes (linear, cosine-eased or quadratic-curve segments),
// with a ring of descriptions played one after another. No clock, thread or
// lock of its own: the owner feeds descriptions and asks for the value.

#include <cstdint>

#define MAX_ANIM_FUTURE_DESC 10
#define ANIMATION_DIRECTION_STOPPED 0
#define ANIMATION_DIRECTION_FORWARD 1
#define ANIMATION_DIRECTION_BACKWARD 2

namespace animation {

// 20 bytes in host order: the layout of the composition's animate payload.
struct key_point
{
    int32_t value;
    uint32_t duration;       // from the neighbour to this key point
    int32_t control_value;   // curve only
    uint32_t control_time;   // curve only, from the start of the segment
    int32_t interpolation;   // 0 linear, 1 cosine ease, 2 quadratic curve
};
static_assert(sizeof(key_point) == 20, "key point layout");

enum end_behaviour
{
    END_STOP = 0,
    END_LOOP = 1,
    END_REVERSE = 2,
};

struct description_t
{
    key_point key_points[6];
    int32_t num_key_points;
    int32_t end_behaviour;
};

struct control_t;
bool control_run(control_t* c, uint64_t time);

struct control_t
{
    int32_t value;
    bool restart;
    uint64_t segment_start;
    int32_t current_key_point;
    int32_t direction;
    const description_t* description;
    description_t ring[MAX_ANIM_FUTURE_DESC];
    int32_t next_start;
    int32_t next_end;

    explicit control_t(int32_t initial_value);
    // Plays d from its first key point, or queues it behind the playing one
    // (append on a stopped controller starts afresh). Refuses, keeping the
    // state, a description it could not play: key points outside 1..6, an
    // unknown end behaviour or interpolation, or a tenth waiting one.
    bool update(const description_t& d, bool append);
    // Stops and holds v.
    void update(int32_t v);
    // Advances to time; true when the value changed.
    bool run(uint64_t time) { return control_run(this, time); }
};

} // namespace animation
