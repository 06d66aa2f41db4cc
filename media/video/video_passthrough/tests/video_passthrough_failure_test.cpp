// Failure flag names: listed in report order, each ending in a comma, cut
// short (and terminated) when the buffer is small.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>

#include "media/video/video_passthrough/video_passthrough.h"

TEST(VideoPassthroughFailureFlags, NamesInReportOrder)
{
    struct Case
    {
        uint32_t flags;
        const char* text;
    };
    // Each name is followed by a comma. A bit with no name adds nothing, so 0x40000000 alone gives
    // an empty string.
    const Case cases[] = {
        {0, ""},
        {0x5, "Disabled,Ifr,"},
        {0x20000 | 0x1 | 0x2, "Disabled,Not1Pane,Caps,"},
        {0x2000000 | 0x80 | 0x100, "Bitrate,BBuf,MBPS,"},
        {0x2000 | 0x4000 | 0x40000, "TCode,Decor,Thint,"},
        {0x20000000 | 0x10000000 | 0x8000000, "Frag,Prof,IFrLim,"},
        {0x40000000, ""}, // no name for an unknown bit
    };
    for (const Case& c : cases) {
        // Prefilled, so an empty result shows the function still writes the terminator.
        char buffer[256] = "junk";
        // The return value is the length written, without the terminator.
        EXPECT_EQ(video_passthrough_write_failure_flags(c.flags, buffer, sizeof(buffer)), strlen(c.text));
        EXPECT_STREQ(buffer, c.text) << std::hex << c.flags;
    }
    std::string all(1024, 'x');
    // 0x3fffffff sets bits 0 to 29. 30 commas therefore mean each of those 30 bits has a name.
    const uint32_t n = video_passthrough_write_failure_flags(0x3fffffffu, all.data(), uint32_t(all.size()));
    all.resize(n);
    EXPECT_EQ(std::count(all.begin(), all.end(), ','), 30);
    EXPECT_EQ(all.rfind("Disabled,NoLarge,NotShareD,Not1Pane,Caps,", 0), 0u);

    char small[8];
    // An 8-byte buffer holds 7 characters and the terminator. The count returned is the 7 written,
    // not the full length.
    EXPECT_EQ(video_passthrough_write_failure_flags(0x5, small, sizeof(small)), 7u);
    EXPECT_STREQ(small, "Disable");
    // A null buffer of size 0 writes nothing and returns 0.
    EXPECT_EQ(video_passthrough_write_failure_flags(0x5, nullptr, 0), 0u);
}

TEST(VideoPassthroughSettings, IFrameRequestLimitAndInterval)
{
    EXPECT_EQ(video_passthrough_get_iframe_req_limit(), 4);
    EXPECT_EQ(video_passthrough_get_iframe_req_limit_interval(), 0);
    // {limit, interval, accepted}
    struct Case
    {
        int limit;
        int interval;
        bool accepted;
    };
    // Limits run from 2 to 16 and intervals from 0 to 16. The last accepted pair, 3 and 10, is
    // what the getters report afterwards.
    const Case cases[] = {{16, 16, true}, {2, 0, true}, {17, 5, false}, {1, 5, false},
                          {4, 17, false}, {4, -1, false}, {3, 10, true}};
    // Captures the refusal messages, which the code prints to stdout.
    testing::internal::CaptureStdout();
    for (const Case& c : cases) {
        EXPECT_EQ(video_passthrough_set_iframe_req_limit(c.limit, c.interval), c.accepted) << c.limit << " " << c.interval;
        if (!c.accepted)
            EXPECT_NE(video_passthrough_get_iframe_req_limit_interval(), c.interval) << "a refused value changes nothing";
    }
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("passthrough keyframe limit must be between [2,16] inclusive\n"), std::string::npos);
    EXPECT_EQ(video_passthrough_get_iframe_req_limit(), 3);
    EXPECT_EQ(video_passthrough_get_iframe_req_limit_interval(), 10);
    EXPECT_EQ(tx_passthrough_loss_history_passthrough_limit, 0x3u);
    EXPECT_EQ(rx_passthrough_loss_history_passthrough_limit, 0x1fu);
    EXPECT_EQ(rx_passthrough_loss_ratio_threshold, 100u);
}
