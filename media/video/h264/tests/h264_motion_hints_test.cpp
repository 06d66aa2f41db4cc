// The motion-hint record of one decoded macroblock, kind by kind: mode byte,
// the intra modes in extra1, the motion of inter kinds and the own-box flag
// of inter macroblocks predicted from another reference than the first.

#include <gtest/gtest.h>

#include <memory>

#include "media/video/h264/h264_decoder_internal.h"
#include "media/video/mhint/mhint.h"

namespace {

// One macroblock kind's inputs and its expected hint record. ref0 fills ref[0] and ref[1], ref3
// fills ref[2] and ref[3], and mv_x/mv_y go into the first motion vector only.
struct HintCase
{
    const char* name;
    uint8_t kind;
    int8_t ref0, ref3;
    int16_t mv_x, mv_y;
    int i16_mode;
    uint8_t chroma_pred_mode;
    // Expected record.
    uint8_t flags, mode, extra1;
    int16_t hint_x, hint_y;
};

const uint8_t kDescribed = MHINT_MB_FLAG_DESCRIBED;
const uint8_t kOwnBox = MHINT_MB_FLAG_DESCRIBED | MHINT_MB_FLAG_OWN_BOX;

// Intra rows use reference -1 and expect only the described flag. Each inter row with a reference
// above 0 in either half (2/2, 0/1, 1/0) also expects the own-box flag. Expected motion always
// equals mv[0], never mv[15].
const HintCase kCases[] = {
    {"I4x4", H264_MB_I4x4, -1, -1, 0, 0, 0, 2, kDescribed, 4, 2, 0, 0},
    {"I8x8", H264_MB_I8x8, -1, -1, 0, 0, 0, 1, kDescribed, 10, 1, 0, 0},
    {"I16x16 mode in the high nibble", H264_MB_I16x16, -1, -1, 0, 0, 3, 2, kDescribed, 5, 50, 0, 0},
    {"I_PCM", H264_MB_IPCM, -1, -1, 0, 0, 0, 3, kDescribed, 0, 0, 0, 0},
    {"P_Skip still", H264_MB_PSKIP, 0, 0, 0, 0, 0, 0, kDescribed, 1, 0, 0, 0},
    {"P_Skip moving", H264_MB_PSKIP, 0, 0, 0, -5, 0, 0, kDescribed, 2, 0, 0, -5},
    {"P16x16 first reference", H264_MB_P16x16, 0, 0, 7, -3, 0, 0, kDescribed, 3, 0, 7, -3},
    {"P16x16 other reference", H264_MB_P16x16, 2, 2, 7, -3, 0, 0, kOwnBox, 3, 0, 7, -3},
    {"P16x8 lower on another reference", H264_MB_P16x8, 0, 1, -9, 4, 0, 0, kOwnBox, 7, 0, -9, 4},
    {"P8x16 first reference", H264_MB_P8x16, 0, 0, 1, 1, 0, 0, kDescribed, 6, 0, 1, 1},
    {"P8x8 upper left on another reference", H264_MB_P8x8, 1, 0, 0, 2, 0, 0, kOwnBox, 8, 0, 0, 2},
};

TEST(H264MotionHints, RecordOfEachMacroblockKind)
{
    // Only the fields the call reads are set. A 32x32 hint map is 2x2 macroblocks, so position
    // (1,1) is record 1*2+1 = 3.
    auto d = std::make_unique<h264_decoder_t>();
    d->width_in_mbs = 2;
    d->height_in_mbs = 2;
    d->band_run_start = -1;
    d->hints = mhint_create(32, 32, true);
    ASSERT_NE(d->hints, nullptr);
    auto s = std::make_unique<h264_slice>();
    // The slice QP must appear as extra0 in every record, whatever the kind.
    s->slice_qp = 31;
    for (const HintCase& c : kCases) {
        SCOPED_TRACE(c.name);
        h264_mb_info m{};
        m.kind = c.kind;
        m.chroma_pred_mode = c.chroma_pred_mode;
        m.ref[0] = m.ref[1] = c.ref0;
        m.ref[2] = m.ref[3] = c.ref3;
        m.mv[0][0] = c.mv_x;
        m.mv[0][1] = c.mv_y;
        // Motion elsewhere in the macroblock is not what the record shows.
        m.mv[15][0] = 99;
        // Each call must raise the count for its own kind by exactly one.
        const uint32_t counted = d->mb_kind_counts[c.kind];
        h264_decoder_set_macroblock_info(d.get(), s.get(), 1, 1, &m, c.i16_mode);
        const mhint_mb_t& r = d->hints->macroblocks[1 * d->hints->mb_width + 1];
        EXPECT_EQ(r.flags, c.flags);
        EXPECT_EQ(r.mode, c.mode);
        EXPECT_EQ(r.extra0, 31);
        EXPECT_EQ(r.extra1, c.extra1);
        EXPECT_EQ(r.mv_x, c.hint_x);
        EXPECT_EQ(r.mv_y, c.hint_y);
        EXPECT_EQ(d->mb_kind_counts[c.kind], counted + 1);
    }
    mhint_destroy(d->hints);
}

} // namespace
