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
        char buffer[256] = "junk";
        EXPECT_EQ(video_passthrough_write_failure_flags(c.flags, buffer, sizeof(buffer)), strlen(c.text));
        EXPECT_STREQ(buffer, c.text) << std::hex << c.flags;
    }
    std::string all(1024, 'x');
    const uint32_t n = video_passthrough_write_failure_flags(0x3fffffffu, all.data(), uint32_t(all.size()));
    all.resize(n);
    EXPECT_EQ(std::count(all.begin(), all.end(), ','), 30);
    EXPECT_EQ(all.rfind("Disabled,NoLarge,NotShareD,Not1Pane,Caps,", 0), 0u);

    char small[8];
    EXPECT_EQ(video_passthrough_write_failure_flags(0x5, small, sizeof(small)), 7u);
    EXPECT_STREQ(small, "Disable");
    EXPECT_EQ(video_passthrough_write_failure_flags(0x5, nullptr, 0), 0u);
}
