// What a streamed call holds before its stream is published: bodies in the
// order they came, the caller's buffer swapped for a fresh one, the bounds in
// time and memory, the process-wide budget shared by all holds, and pictures
// left out after a dropped one until a key picture.

#include <gtest/gtest.h>

#include <cstring>
#include <deque>
#include <memory>
#include <vector>

#include "apps/quenda/protocols/rtmp/streamer_hold.h"
#include "media/media_common/held_media_budget/held_media_budget.h"

using namespace Quenda::Cmgr;

namespace {

// An FLV body: AVC key picture (0x17 1), inter picture (0x27 1), sequence header (0x17 0), AAC (0xAF 1).
QuendaByteBuffer body(uint8_t b0, uint8_t b1, uint32_t length)
{
    QuendaByteBuffer b(length);
    memset(b.data(), 0x55, length);
    b.data()[0] = b0;
    b.data()[1] = b1;
    return b;
}

StreamerHold::Result put(StreamerHold& hold, uint8_t b0, uint8_t b1, uint32_t length, uint64_t time)
{
    QuendaByteBuffer b = body(b0, b1, length);
    const bool video = (b0 & 0x0F) == 7;
    return hold.take(&b, length, time, video);
}

}  // namespace

TEST(StreamerHold, TakesBodiesInArrivalOrderAndGivesTheCallerAFreshBlock)
{
    StreamerHold hold;
    QuendaByteBuffer b = body(0x17, 0, 40);
    const uint8_t* given = b.data();
    ASSERT_EQ(hold.take(&b, 40, 1000, true), StreamerHold::Result_Held);
    EXPECT_NE(b.data(), given);
    EXPECT_EQ(b.capacity(), 40u);
    EXPECT_EQ(put(hold, 0xAF, 0, 4, 990), StreamerHold::Result_Held);
    EXPECT_EQ(put(hold, 0x17, 1, 900, 1000), StreamerHold::Result_Held);
    EXPECT_EQ(put(hold, 0xAF, 1, 300, 1021), StreamerHold::Result_Held);
    EXPECT_EQ(hold.count(), 4u);
    EXPECT_EQ(hold.bytes(), 40u + 4 + 900 + 300);
    EXPECT_EQ(hold.spanMs(), 21u);
    std::deque<RtmpClient::RtmpBuff> out = hold.release();
    ASSERT_EQ(out.size(), 4u);
    EXPECT_EQ(out[0].buffer.data(), given);
    const uint64_t times[] = {1000, 990, 1000, 1021};
    const bool video[] = {true, false, true, false};
    for (size_t i = 0; i < 4; ++i) {
        EXPECT_EQ(out[i].absolute_time, times[i]) << i;
        EXPECT_EQ(out[i].video, video[i]) << i;
    }
    EXPECT_TRUE(hold.empty());
    EXPECT_EQ(hold.bytes(), 0u);
    EXPECT_FALSE(hold.overflowed());
}

// Past either bound the newest are dropped; the pictures after a dropped one
// are left out, held or live, until a key picture comes.
TEST(StreamerHold, BoundsDropTheNewestAndVideoResumesAtAKeyPicture)
{
    struct Case
    {
        const char* description;
        uint32_t length;  // of each body
        uint64_t step;    // ms between bodies
    } cases[] = {
        {"time bound", 1000, 40},
        {"memory bound", 1024 * 1024, 1},
    };
    for (const Case& c : cases) {
        StreamerHold hold;
        uint64_t t = 5000;
        size_t held = 0;
        // Inter pictures after a key picture until one is refused.
        StreamerHold::Result r = put(hold, 0x17, 1, c.length, t);
        while (r == StreamerHold::Result_Held && held < 100000) {
            ++held;
            t += c.step;
            r = put(hold, 0x27, 1, c.length, t);
        }
        ASSERT_EQ(r, StreamerHold::Result_Dropped) << c.description;
        EXPECT_TRUE(hold.overflowed()) << c.description;
        EXPECT_LE(hold.spanMs(), StreamerHold::kMaxSpanMs) << c.description;
        EXPECT_LE(hold.bytes(), StreamerHold::kMaxBytes) << c.description;
        const size_t count = hold.count();
        // Everything after the bound stays out, audio too.
        EXPECT_EQ(put(hold, 0xAF, 1, 10, t + 1), StreamerHold::Result_Dropped) << c.description;
        // Once released (the stream is up), inter pictures still wait for a key picture.
        hold.release();
        QuendaByteBuffer inter = body(0x27, 1, 10);
        QuendaByteBuffer header = body(0x17, 0, 10);
        QuendaByteBuffer key = body(0x17, 1, 10);
        EXPECT_FALSE(hold.videoUsable(inter, 10)) << c.description;
        EXPECT_TRUE(hold.videoUsable(header, 10)) << c.description;
        EXPECT_FALSE(hold.videoUsable(inter, 10)) << c.description;
        EXPECT_TRUE(hold.videoUsable(key, 10)) << c.description;
        EXPECT_TRUE(hold.videoUsable(inter, 10)) << c.description;
        EXPECT_GT(count, 1u) << c.description;
    }
}

TEST(StreamerHold, TheTimeBoundIsTenSecondsFromTheFirstBody)
{
    StreamerHold hold;
    EXPECT_EQ(put(hold, 0xAF, 1, 10, 20000), StreamerHold::Result_Held);
    EXPECT_EQ(put(hold, 0xAF, 1, 10, 20000 + StreamerHold::kMaxSpanMs), StreamerHold::Result_Held);
    EXPECT_EQ(put(hold, 0xAF, 1, 10, 20001 + StreamerHold::kMaxSpanMs), StreamerHold::Result_Dropped);
    EXPECT_EQ(StreamerHold::kMaxSpanMs, 10000u);
}

namespace {

constexpr uint8_t kKey = 0x17, kInter = 0x27, kAudio = 0xAF;

// The process-wide budget set small for a test, with bytes of another holder
// already in it, so that a hold that gave back more than it took shows as
// in_use falling below its start.
class StreamerHoldBudget : public ::testing::Test
{
protected:
    static constexpr uint64_t kOther = 64 * 1024;

    void SetUp() override
    {
        held_media_budget_set_limit(kLimit);
        ASSERT_TRUE(held_media_budget_take(kOther));
        m_start = held_media_budget_in_use();
        held_media_budget_reset_peak();
    }
    void TearDown() override
    {
        held_media_budget_give(kOther);
        held_media_budget_set_limit(0);
    }
    // What the holds may take beside the other holder.
    uint64_t room() const { return kLimit - m_start; }

    static constexpr uint64_t kLimit = 8u * 1024 * 1024;
    uint64_t m_start = 0;
};

// Other holders' bytes that leave only `left` of the budget free until given back.
struct Filler
{
    explicit Filler(uint64_t left) : bytes(held_media_budget_limit() - held_media_budget_in_use() - left)
    {
        EXPECT_TRUE(held_media_budget_take(bytes));
    }
    ~Filler() { give(); }
    void give()
    {
        held_media_budget_give(bytes);
        bytes = 0;
    }
    uint64_t bytes;
};

std::vector<uint8_t> kinds(const std::deque<RtmpClient::RtmpBuff>& bodies)
{
    std::vector<uint8_t> out;
    for (const RtmpClient::RtmpBuff& b : bodies)
        out.push_back(b.buffer.data()[0]);
    return out;
}

// One 720p call's body at time t (ms, a step of 10): 30 pictures a second
// with a key picture every 2 s, and audio every 20 ms; length 0 when none.
struct CallBody
{
    uint8_t b0 = 0;
    uint32_t length = 0;
    bool video = false;
};

std::vector<CallBody> callBodies(uint64_t t)
{
    std::vector<CallBody> out;
    if (t % 20 == 0)
        out.push_back({kAudio, 300, false});
    if (t % 30 == 0)
        out.push_back(t % 2000 == 0 ? CallBody{kKey, 60000, true} : CallBody{kInter, 6000, true});
    return out;
}

}  // namespace

// A hundred 720p calls held at once: together they stay within the budget,
// which counts exactly what they hold; each keeps the start of its call with
// its video decodable (after a dropped picture the next held one is a key
// picture); and every byte goes back, once, whether a hold is released or
// destroyed.
TEST_F(StreamerHoldBudget, ManyHoldsStayWithinTheBudgetAndGiveItAllBack)
{
    constexpr size_t kCalls = 100;
    auto holds = std::make_unique<std::vector<StreamerHold>>(kCalls);
    std::vector<bool> awaits_key(kCalls, false);
    std::vector<uint64_t> held_bytes(kCalls, 0);
    for (uint64_t t = 0; t < 3000; t += 10) {
        for (size_t i = 0; i < kCalls; ++i) {
            for (const CallBody& c : callBodies(t)) {
                QuendaByteBuffer b = body(c.b0, 1, c.length);
                if ((*holds)[i].take(&b, c.length, 1000 + t, c.video) == StreamerHold::Result_Held) {
                    held_bytes[i] += c.length;
                    if (c.video && awaits_key[i])
                        EXPECT_EQ(c.b0, kKey) << "call " << i << " at " << t;
                    if (c.video && c.b0 == kKey)
                        awaits_key[i] = false;
                } else if (c.video) {
                    awaits_key[i] = true;
                }
            }
        }
    }
    uint64_t total = 0;
    size_t over_budget = 0;
    for (size_t i = 0; i < kCalls; ++i) {
        const StreamerHold& hold = (*holds)[i];
        EXPECT_EQ(hold.bytes(), held_bytes[i]) << i;
        // Each call's first key picture came before the budget ran out.
        EXPECT_GE(hold.bytes(), 60000u) << i;
        total += hold.bytes();
        over_budget += hold.overBudget() ? 1 : 0;
    }
    EXPECT_LE(total, room());
    // Refused bodies do not stop a call from taking smaller ones that fit:
    // the room left is less than an audio body.
    EXPECT_GT(total + 300, room());
    EXPECT_EQ(held_media_budget_in_use(), m_start + total);
    EXPECT_EQ(held_media_budget_peak(), m_start + total);
    EXPECT_EQ(over_budget, kCalls);

    // Half are published; then each of them holds a key picture again, as
    // after a stream that went down, before the calls end.
    uint64_t released = 0;
    for (size_t i = 0; i < kCalls; i += 2) {
        const uint64_t bytes = (*holds)[i].bytes();
        EXPECT_FALSE((*holds)[i].release().empty()) << i;
        EXPECT_TRUE((*holds)[i].release().empty()) << i;
        released += bytes;
    }
    EXPECT_EQ(held_media_budget_in_use(), m_start + total - released);
    for (size_t i = 0; i < kCalls; i += 2) {
        QuendaByteBuffer b = body(kKey, 1, 60000);
        EXPECT_EQ((*holds)[i].take(&b, 60000, 5000, true), StreamerHold::Result_Held) << i;
    }
    EXPECT_EQ(held_media_budget_in_use(), m_start + total - released + kCalls / 2 * 60000);
    holds.reset();
    EXPECT_EQ(held_media_budget_in_use(), m_start);
    EXPECT_LE(held_media_budget_peak(), kLimit);
}

// A body the budget refuses is dropped, like one past the hold's own bound:
// after a refused picture the inter pictures that follow are dropped too until
// a key picture, even once the budget has room again; a refused audio body
// leaves the video alone.
TEST_F(StreamerHoldBudget, ARefusedBodyIsDroppedAndVideoResumesAtAKeyPicture)
{
    struct Case
    {
        const char* description;
        uint8_t refused;  // the kind of the body the budget refuses
        bool inter_after_held;
    } cases[] = {
        {"refused picture", kInter, false},
        {"refused audio", kAudio, true},
    };
    for (const Case& c : cases) {
        {
            StreamerHold hold;
            Filler filler(100000);
            ASSERT_EQ(put(hold, kKey, 1, 60000, 1000), StreamerHold::Result_Held) << c.description;
            ASSERT_EQ(put(hold, kInter, 1, 30000, 1033), StreamerHold::Result_Held) << c.description;
            // 10000 bytes left: this one does not fit, though the hold's own bound has room.
            EXPECT_EQ(put(hold, c.refused, 1, 30000, 1066), StreamerHold::Result_Dropped) << c.description;
            EXPECT_TRUE(hold.overBudget()) << c.description;
            EXPECT_TRUE(hold.overflowed()) << c.description;
            EXPECT_EQ(hold.bytes(), 90000u) << c.description;
            EXPECT_EQ(held_media_budget_in_use(), m_start + filler.bytes + 90000) << c.description;

            filler.give();
            EXPECT_EQ(put(hold, kInter, 1, 10, 1100),
                      c.inter_after_held ? StreamerHold::Result_Held : StreamerHold::Result_Dropped)
                << c.description;
            EXPECT_EQ(put(hold, kAudio, 1, 300, 1110), StreamerHold::Result_Held) << c.description;
            EXPECT_EQ(put(hold, kKey, 0, 40, 1120), StreamerHold::Result_Held) << c.description;
            EXPECT_EQ(put(hold, kKey, 1, 60000, 1133), StreamerHold::Result_Held) << c.description;
            EXPECT_EQ(put(hold, kInter, 1, 6000, 1166), StreamerHold::Result_Held) << c.description;
            std::vector<uint8_t> want = {kKey, kInter, kAudio, kKey, kKey, kInter};
            if (c.inter_after_held)
                want.insert(want.begin() + 2, kInter);
            EXPECT_EQ(kinds(hold.release()), want) << c.description;
            EXPECT_EQ(held_media_budget_in_use(), m_start) << c.description;
        }
        EXPECT_EQ(held_media_budget_in_use(), m_start) << c.description;
    }
}

// Bodies that fill the budget exactly are all kept, in order, and counted;
// a small body more is refused.
TEST_F(StreamerHoldBudget, AHoldWithinTheBudgetKeepsEverything)
{
    std::vector<CallBody> sent;
    uint64_t sum = 0;
    for (uint64_t t = 0; t < 2000; t += 10)
        for (const CallBody& c : callBodies(t)) {
            sent.push_back(c);
            sum += c.length;
        }
    StreamerHold hold;
    Filler filler(sum);
    uint64_t t = 0;
    for (const CallBody& c : sent) {
        QuendaByteBuffer b = body(c.b0, 1, c.length);
        ASSERT_EQ(hold.take(&b, c.length, t++, c.video), StreamerHold::Result_Held) << t;
    }
    EXPECT_FALSE(hold.overflowed());
    EXPECT_FALSE(hold.overBudget());
    EXPECT_EQ(hold.bytes(), sum);
    EXPECT_EQ(held_media_budget_in_use(), kLimit);
    EXPECT_EQ(put(hold, kAudio, 1, 2, t), StreamerHold::Result_Dropped);
    EXPECT_TRUE(hold.overBudget());
    std::deque<RtmpClient::RtmpBuff> out = hold.release();
    ASSERT_EQ(out.size(), sent.size());
    for (size_t i = 0; i < sent.size(); ++i) {
        EXPECT_EQ(out[i].buffer.data()[0], sent[i].b0) << i;
        EXPECT_EQ(out[i].length, sent[i].length) << i;
    }
    EXPECT_EQ(held_media_budget_in_use(), m_start + filler.bytes);
}
