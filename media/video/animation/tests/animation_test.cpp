// The key-point animator: segments, end behaviours, the waiting ring and the
// descriptions it refuses.
#include "media/video/animation/animation_control.h"

#include <gtest/gtest.h>

#include <initializer_list>

namespace {

using animation::control_t;
using animation::description_t;
using animation::key_point;

description_t make(std::initializer_list<key_point> points, int end)
{
    description_t d{};
    int n = 0;
    for (const key_point& k : points)
        d.key_points[n++] = k;
    d.num_key_points = n;
    d.end_behaviour = end;
    return d;
}

struct Step
{
    uint64_t at;
    int value;
    bool changed;
};

void play(control_t& c, uint64_t base, std::initializer_list<Step> steps)
{
    for (const Step& s : steps) {
        EXPECT_EQ(c.run(base + s.at), s.changed) << "at +" << s.at;
        EXPECT_EQ(c.value, s.value) << "at +" << s.at;
    }
}

TEST(Animation, LinearStopsAtTheLastKeyPoint)
{
    control_t c(0);
    ASSERT_TRUE(c.update(make({{0, 0, 0, 0, 0}, {100, 1000, 0, 0, 0}}, 0), false));
    play(c, 5000, {{0, 0, false}, {500, 50, true}, {999, 99, true}});
    // A time before the segment's start changes nothing.
    EXPECT_FALSE(c.run(4000));
    EXPECT_EQ(c.value, 99);
    play(c, 5000, {{1000, 100, true}, {5000, 100, false}});
    EXPECT_EQ(c.direction, ANIMATION_DIRECTION_STOPPED);
    EXPECT_EQ(c.description, nullptr);
}

TEST(Animation, EndBehaviours)
{
    struct Case
    {
        int end;
        uint64_t at;
        int value;
    };
    const Case cases[] = {
        {2, 1500, 50},   // on its way back, with key point 0's duration
        {2, 2250, 25},   // forward again
        {2, 3250, 75},   // and back once more
        {1, 1250, 25},   // looped to the start
        {1, 3999, 99},
        {0, 1500, 100},
    };
    for (const Case& k : cases) {
        control_t c(0);
        ASSERT_TRUE(c.update(make({{0, 1000, 0, 0, 0}, {100, 1000, 0, 0, 0}}, k.end), false));
        c.run(0);
        c.run(k.at);
        EXPECT_EQ(c.value, k.value) << "end " << k.end << " at " << k.at;
    }
}

TEST(Animation, EasedAndCurvedSegments)
{
    control_t ease(0);
    ease.update(make({{0, 0, 0, 0, 0}, {100, 1000, 0, 0, 1}}, 0), false);
    play(ease, 0, {{0, 0, false}, {250, 14, true}, {500, 50, true}, {750, 85, true}});

    // A control point on the straight line gives nearly the linear values.
    control_t straight(0);
    straight.update(make({{0, 0, 0, 0, 0}, {1000, 1000, 500, 500, 2}}, 0), false);
    straight.run(0);
    for (uint64_t t = 1; t < 1000; t += 37) {
        straight.run(t);
        EXPECT_NEAR(straight.value, int(t), 3) << t;
    }
    // The last moments of a curve stay at its end, never 0.
    control_t end(0);
    end.update(make({{0, 0, 0, 0, 0}, {1000, 1000, 500, 500, 2}}, 0), false);
    end.run(0);
    end.run(999);
    EXPECT_GT(end.value, 990);
}

TEST(Animation, WaitingDescriptionsPlayInOrder)
{
    control_t c(0);
    const description_t first = make({{0, 0, 0, 0, 0}, {100, 1000, 0, 0, 0}}, 0);
    const description_t second = make({{100, 0, 0, 0, 0}, {300, 1000, 0, 0, 0}}, 0);
    // Append on a stopped controller starts afresh.
    ASSERT_TRUE(c.update(first, true));
    EXPECT_EQ(c.next_end, 1);
    for (int i = 0; i < 9; i++)
        EXPECT_TRUE(c.update(second, true)) << i;
    const control_t before = c;
    EXPECT_FALSE(c.update(second, true));  // a tenth would take the playing slot
    EXPECT_EQ(c.next_end, before.next_end);
    c.run(0);
    c.run(1500);  // through the first and half way through the second
    EXPECT_EQ(c.value, 200);
    EXPECT_EQ(c.next_start, 2);
    c.update(42);
    EXPECT_EQ(c.value, 42);
    EXPECT_FALSE(c.run(5000));
}

TEST(Animation, RefusedDescriptionsKeepTheState)
{
    control_t c(7);
    description_t bad = make({{0, 0, 0, 0, 0}}, 0);
    bad.num_key_points = 0;
    EXPECT_FALSE(c.update(bad, false));
    bad.num_key_points = 7;
    EXPECT_FALSE(c.update(bad, false));
    EXPECT_FALSE(c.update(make({{0, 0, 0, 0, 0}}, 3), false));
    EXPECT_FALSE(c.update(make({{0, 0, 0, 0, 0}, {1, 10, 0, 0, 5}}, 0), false));
    EXPECT_EQ(c.value, 7);
    EXPECT_EQ(c.direction, ANIMATION_DIRECTION_STOPPED);
}

TEST(Animation, RepeatingWithoutDurationStops)
{
    for (int end : {1, 2}) {
        control_t c(0);
        ASSERT_TRUE(c.update(make({{10, 0, 0, 0, 0}, {20, 0, 0, 0, 0}, {30, 0, 0, 0, 0}}, end), false));
        EXPECT_TRUE(c.run(100));
        EXPECT_EQ(c.value, 30);
        EXPECT_EQ(c.direction, ANIMATION_DIRECTION_STOPPED);
    }
    // One key point going back and forth just repeats.
    control_t one(0);
    one.update(make({{5, 100, 0, 0, 0}}, 2), false);
    one.run(0);
    one.run(250);
    one.run(420);
    EXPECT_EQ(one.value, 5);
}

} // namespace

namespace {

TEST(AnimationDeathTest, CorruptStateIsFatal)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    control_t c(0);
    c.update(make({{0, 0, 0, 0, 0}, {100, 1000, 0, 0, 0}}, 0), false);
    c.current_key_point = 2;
    EXPECT_DEATH(c.run(10), "current_key_point < d->num_key_points");
    c.current_key_point = 0;
    c.direction = ANIMATION_DIRECTION_BACKWARD;
    EXPECT_DEATH(c.run(10), "");
}

} // namespace
