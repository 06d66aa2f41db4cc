// The video codec descriptions row by row, and their lookup.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstring>

#include "media/media_framework/video_codec_find/mf_video_codec_find.h"

namespace {

// Compares two descriptions on every byte except the name pointer: both copies get a null name, so
// rows that differ only in name compare equal.
bool same_but_name(const video_codec_info_t& a, const video_codec_info_t& b)
{
    video_codec_info_t x = a;
    video_codec_info_t y = b;
    x.name = y.name = nullptr;
    return memcmp(&x, &y, sizeof(x)) == 0;  // built by value-initialisation: padding is zero
}

// Expected values for each row in table order; every field not listed here is checked to be zero.
TEST(VideoCodecFind, EveryRowAsDescribed)
{
    const struct
    {
        const char* name;
        uint32_t bit_rate;
        uint8_t discardable, skipping, vp, rud, wa, ha, passthrough;
        uint32_t formats;
    } rows[] = {
        {"h264", 1000000, 1, 1, 0, 0, 2, 2, 1, 0x30132},  {"h264hp", 1000000, 1, 1, 0, 0, 2, 2, 1, 0x132},
        {"h264_rud", 1000000, 0, 1, 0, 1, 2, 2, 0, 0x132}, {"h263", 384000, 0, 1, 0, 0, 16, 16, 0, 0x2},
        {"h261", 384000, 0, 1, 0, 0, 16, 16, 0, 0x22},     {"webm", 384000, 0, 1, 1, 0, 4, 4, 0, 0x2},
        {"rtv", 384000, 0, 1, 0, 0, 16, 8, 0, 0x132},      {"vc1", 384000, 0, 1, 0, 0, 16, 8, 0, 0x132},
        {"h264uc", 1000000, 0, 1, 0, 0, 2, 2, 1, 0x132},   {"vp8", 384000, 0, 1, 1, 0, 4, 4, 0, 0x2},
        {"vp9", 384000, 0, 1, 1, 0, 4, 4, 0, 0x2},         {"h265", 1000000, 0, 1, 0, 0, 2, 2, 0, 0x2},
        {"o264", 1000000, 1, 1, 0, 0, 2, 2, 0, 0x2},       {"o264hp", 1000000, 1, 1, 0, 0, 2, 2, 0, 0x2},
        {"x264", 1000000, 1, 1, 0, 0, 2, 2, 0, 0x2},       {"x264hp", 1000000, 1, 1, 0, 0, 2, 2, 0, 0x2},
    };
    // A row count other than MF_NUM_VIDEO_CODECS stops the test before the loop can index past
    // either table.
    ASSERT_EQ(sizeof(rows) / sizeof(rows[0]), size_t(MF_NUM_VIDEO_CODECS));
    for (size_t i = 0; i < MF_NUM_VIDEO_CODECS; i++) {
        const auto& r = rows[i];
        SCOPED_TRACE(r.name);
        // Lookup returns a pointer into the table itself, so row i must be found at index i, and
        // reordering the table fails here.
        const video_codec_info_t* v = mf_find_video_codec(r.name);
        ASSERT_EQ(v, &mf_video_codec_descriptors[i]);  // table order
        EXPECT_EQ(v->bit_rate, r.bit_rate);
        EXPECT_EQ(v->use_discardable_frames, r.discardable);
        EXPECT_EQ(v->allow_frame_skipping, r.skipping);
        EXPECT_EQ(v->vp_family, r.vp);
        EXPECT_EQ(v->rud_restricted_media, r.rud);
        EXPECT_EQ(v->width_alignment, r.wa);
        EXPECT_EQ(v->height_alignment, r.ha);
        EXPECT_EQ(v->allow_passthrough, r.passthrough);
        // input_formats uses bit n for pixel format n: 0x132 sets bits 1, 4, 5 and 8, and h264's
        // 0x30132 adds bits 16 and 17.
        EXPECT_EQ(v->input_formats, r.formats);
        // Every other field is 0.
        EXPECT_EQ(v->rud_video_refresh_byte | v->packetization_mode | v->codec_flags | v->allow_passthrough_sei |
                      v->allow_passthrough_packetization_mode1 | v->force_software_codec | v->allow_roi_coding |
                      v->freeze_on_csi_change,
                  0);
        EXPECT_EQ(v->compliant_dpb, 0u);
    }
}

// Only the exact, case-sensitive name matches: another case, a trailing space, a prefix and the
// empty string all give null.
TEST(VideoCodecFind, LookupIsExact)
{
    EXPECT_EQ(mf_find_video_codec(nullptr), nullptr);
    EXPECT_EQ(mf_find_video_codec("H264"), nullptr);
    EXPECT_EQ(mf_find_video_codec("h264 "), nullptr);
    EXPECT_EQ(mf_find_video_codec("h26"), nullptr);
    EXPECT_EQ(mf_find_video_codec(""), nullptr);
    // x264hp equals x264 byte for byte apart from its name, while h264hp differs from h264 in
    // input_formats (0x132 against 0x30132).
    EXPECT_TRUE(same_but_name(*mf_find_video_codec("x264hp"), *mf_find_video_codec("x264")));
    EXPECT_FALSE(same_but_name(*mf_find_video_codec("h264hp"), *mf_find_video_codec("h264")));
    // The objects copy the first 40 bytes.
    EXPECT_EQ(sizeof(video_codec_info_t), 40u);
    // With 8-byte pointers the layout is name 0-7, bit_rate 8-11, nine bytes 12-20, padding to
    // compliant_dpb at 24, six bytes 28-33, then padding to input_formats at 36, ending at 40.
    EXPECT_EQ(offsetof(video_codec_info_t, input_formats), 36u);
}

} // namespace
