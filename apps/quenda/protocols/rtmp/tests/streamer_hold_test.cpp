// What a streamed call holds before its stream is published: bodies in the
// order they came, the caller's buffer swapped for a fresh one, the bounds in
// time and memory, and pictures left out after a dropped one until a key
// picture.

#include <gtest/gtest.h>

#include <cstring>

#include "apps/quenda/protocols/rtmp/streamer_hold.h"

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
