/*
 * Checks three behaviours of the decoder's error helpers. The first is the code-to-text table,
 * including codes that fall in its gaps or past its end and map to "unknown". The second is the
 * setter that keeps only the first non-zero code in a slot. The third is the global switch that
 * makes the setter print one line per error to stdout.
 */
#include <gtest/gtest.h>

#include <string>

#include "media/video/video_decoder/video_decoder_error.h"

TEST(VideoDecoderError, TextsOfTheCodes)
{
    const struct
    {
        uint32_t code;
        const char* text;
    } cases[] = {{0, "ok"},
                 {1, "bad pps"},
                 {12, "bad fu-a start"},
                 {22, "fu-a dropped packet"},
                 {44, "fu-a error"},
                 {50, "bad i8 mode"},
                 {51, "unknown"},
                 {55, "unknown"},
                 {60, "unknown"},
                 {61, "bad DPB reordering operation"},
                 {71, "internal error missing ref frame"},
                 {72, "unknown"},
                 {96, "unknown"},
                 {97, "can't start sequence"},
                 {100, "unspecified error"},
                 {101, "unknown"},
                 {0xffffffffu, "unknown"}};
    // Each failure streams the code, so the failing case is named in the output.
    for (const auto& c : cases)
        EXPECT_STREQ(video_decoder_error_to_string(c.code), c.text) << c.code;
}

TEST(VideoDecoderError, FirstErrorWinsAndZeroChangesNothing)
{
    video_decoder_error_t slot = VIDEO_DECODER_ERROR_OK;
    video_decoder_set_error(&slot, 0);
    EXPECT_EQ(slot, VIDEO_DECODER_ERROR_OK);
    video_decoder_set_error(&slot, 22);
    // The slot already holds 22, so the later 12 leaves it alone: the first error wins.
    video_decoder_set_error(&slot, 12);
    EXPECT_EQ(slot, VIDEO_DECODER_ERROR_FU_A_DROPPED_PACKET);
}

TEST(VideoDecoderError, SwitchPrintsEachError)
{
    video_decoder_error_t slot = VIDEO_DECODER_ERROR_OK;
    show_decoder_errors = true;
    testing::internal::CaptureStdout();
    video_decoder_set_error(&slot, 15);
    // A zero code prints nothing; the single-newline check below relies on this.
    video_decoder_set_error(&slot, 0);
    const std::string out = testing::internal::GetCapturedStdout();
    show_decoder_errors = false;
    // The pointer is printed in the printf engine's own style.
    EXPECT_EQ(out.rfind("video decoder es ", 0), 0u);
    const std::string tail = ": error 15 (unterminated fu-a)\n";
    ASSERT_GT(out.size(), tail.size());
    EXPECT_EQ(out.substr(out.size() - tail.size()), tail);
    // The only newline is the last character, so the output is exactly one line, the one for code
    // 15.
    EXPECT_EQ(out.find('\n'), out.size() - 1);
}
