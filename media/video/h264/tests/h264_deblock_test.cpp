// The loop filter's row kernels (several sample lines per vector, vertical
// edges through transposes) against the macroblock filter that takes one
// sample line at a time: random macroblock records and picture content
// near the filter thresholds, flat, blocky and extreme, every strength and
// slice-edge rule.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <random>
#include <vector>

#include "media/video/h264/h264_deblock.h"
#include "media/video/h264/h264_decoder_internal.h"
#include "media/video/videosurface/videosurface.h"

namespace {

enum class Content
{
    Smooth,  // gentle gradient with small noise: most lines pass the thresholds
    Blocky,  // flat 4x4 blocks a few steps apart: block edges to smooth
    Extreme, // blocks of 0 and 255 with small noise: clipping at both ends
    Random,  // uniform noise: few lines pass
};

struct Picture
{
    static constexpr int kBorder = 16;
    int mbw, mbh;
    std::vector<uint8_t> planes[3];
    int stride[3];
    std::vector<h264_mb_info> mbs;
    std::vector<uint8_t> strengths;
    std::unique_ptr<h264_decoder_t> d{new h264_decoder_t{}};
    videosurface surface{};

    Picture(int w, int h) : mbw(w), mbh(h), mbs(size_t(w * h)), strengths(size_t(w * h) * 32)
    {
        for (int c = 0; c < 3; c++) {
            const int size = c == 0 ? 16 : 8;
            stride[c] = w * size + 2 * kBorder;
            planes[c].assign(size_t(stride[c] * (h * size + 2 * kBorder)), 0);
        }
    }
    uint8_t* origin(int c) { return planes[c].data() + kBorder * stride[c] + kBorder; }

    void attach()
    {
        surface.y = origin(0);
        surface.u = origin(1);
        surface.v = origin(2);
        surface.stride_y = int16_t(stride[0]);
        surface.stride_uv = int16_t(stride[1]);
        d->picture = &surface;
        d->width_in_mbs = mbw;
        d->height_in_mbs = mbh;
        d->mbs = mbs.data();
        d->strengths = strengths.data();
    }
};

void fill(Picture& pic, Content content, std::mt19937& rng)
{
    for (int c = 0; c < 3; c++) {
        const int size = c == 0 ? 16 : 8;
        const int w = pic.mbw * size, h = pic.mbh * size;
        std::vector<int> block_level(size_t((w / 4 + 1) * (h / 4 + 1)));
        for (int& v : block_level)
            v = content == Content::Extreme ? ((rng() & 1) ? 252 : 3) : 100 + int(rng() % 24);
        for (int y = 0; y < h; y++)
            for (int x = 0; x < w; x++) {
                const int noise = int(rng() % 7) - 3;
                int v = 0;
                switch (content) {
                case Content::Smooth: v = 60 + x + y / 2 + noise; break;
                case Content::Blocky: v = block_level[size_t((y / 4) * (w / 4 + 1) + x / 4)] + noise / 2; break;
                case Content::Extreme: v = block_level[size_t((y / 4) * (w / 4 + 1) + x / 4)] + noise; break;
                case Content::Random: v = int(rng() & 255); break;
                }
                pic.origin(c)[y * pic.stride[c] + x] = uint8_t(v < 0 ? 0 : (v > 255 ? 255 : v));
            }
    }
}

// Random macroblock records: every kind, residual pattern, reference and
// vectors around the one-sample motion threshold, two slices.
void randomise_mbs(Picture& pic, int qp_low, int qp_high, std::mt19937& rng)
{
    static const videosurface kRefs[2] = {};
    static const uint8_t kKinds[] = {H264_MB_I4x4,   H264_MB_I8x8,   H264_MB_I16x16, H264_MB_P16x16, H264_MB_P16x16,
                                     H264_MB_P16x8,  H264_MB_P8x16,  H264_MB_P8x8,   H264_MB_PSKIP,  H264_MB_PSKIP};
    for (h264_mb_info& m : pic.mbs) {
        m = h264_mb_info{};
        m.slice = int16_t(rng() % 8 == 0 ? 1 : 0);
        m.kind = kKinds[rng() % sizeof(kKinds)];
        m.transform8x8 = uint8_t(m.kind == H264_MB_I8x8 || (m.kind != H264_MB_PSKIP && rng() % 4 == 0));
        m.qp = int8_t(qp_low + int(rng() % unsigned(qp_high - qp_low + 1)));
        for (int c = 0; c < 2; c++)
            m.qpc[c] = int8_t(qp_low + int(rng() % unsigned(qp_high - qp_low + 1)));
        // Half the macroblocks with one chroma QP for both planes, as an
        // encoder without a second chroma offset codes them: the planes then
        // share their edges' lane strengths.
        if (rng() % 2 == 0)
            m.qpc[1] = m.qpc[0];
        m.nonzero = m.kind == H264_MB_PSKIP ? 0 : uint16_t(rng() % 3 == 0 ? 0 : rng() & rng() & 0xffff);
        const bool one_motion = m.kind == H264_MB_PSKIP || m.kind == H264_MB_P16x16;
        const int r0 = int(rng() % 2), mx = int(rng() % 9) - 4, my = int(rng() % 9) - 4;
        for (int b = 0; b < 16; b++) {
            m.mv[b][0] = int16_t(one_motion ? mx : int(rng() % 9) - 4);
            m.mv[b][1] = int16_t(one_motion ? my : int(rng() % 9) - 4);
            // Now and then the extremes, whose difference overflows 16 bits.
            if (!one_motion && rng() % 16 == 0)
                m.mv[b][rng() % 2] = int16_t(rng() % 2 ? 32767 : -32768);
        }
        for (int r = 0; r < 4; r++) {
            m.ref[r] = int8_t(h264_mb_is_intra(m.kind) ? -1 : (one_motion ? r0 : int(rng() % 2)));
            m.refpic[r] = m.ref[r] < 0 ? nullptr : &kRefs[m.ref[r]];
        }
    }
}

TEST(H264Deblock, RowFiltersEqualTheLineByLineFilter)
{
    struct Case
    {
        Content content;
        int qp_low, qp_high;
        int alpha_offset, beta_offset; // doubled, as in the slice parameters
        int second_slice_idc;          // 0 filters across slices, 2 not, 1 leaves the slice alone
    };
    const Case cases[] = {
        {Content::Smooth, 20, 40, 0, 0, 0},   {Content::Smooth, 36, 51, 12, 12, 2}, {Content::Blocky, 24, 44, 0, 0, 0},
        {Content::Blocky, 40, 51, 12, 12, 0}, {Content::Blocky, 10, 30, -12, -12, 2}, {Content::Extreme, 40, 51, 12, 12, 0},
        {Content::Extreme, 0, 51, 6, -6, 1},  {Content::Random, 30, 51, 12, 12, 0}, {Content::Smooth, 0, 20, 0, 0, 0},
    };
    std::mt19937 rng(31);
    for (const Case& c : cases)
        for (int round = 0; round < 12; round++) {
            // a: the separate luma and chroma row filters, one: both in one
            // pass, b: line by line.
            Picture a(5, 4), one(5, 4), b(5, 4);
            fill(a, c.content, rng);
            randomise_mbs(a, c.qp_low, c.qp_high, rng);
            for (int i = 0; i < 3; i++)
                b.planes[i] = one.planes[i] = a.planes[i];
            b.mbs = one.mbs = a.mbs;
            for (Picture* pic : {&a, &one, &b}) {
                pic->attach();
                pic->d->slice_params[0] = {0, int8_t(c.alpha_offset), int8_t(c.beta_offset), {0, 0}};
                pic->d->slice_params[1] = {uint8_t(c.second_slice_idc), int8_t(-c.alpha_offset), int8_t(c.beta_offset),
                                           {0, 0}};
            }
            const std::vector<uint8_t> before = a.planes[0];
            for (int row = 0; row < a.mbh; row++) {
                h264_deblock_row_job job{a.d.get(), row};
                h264_deblock_luma_row(&job);
                h264_deblock_chroma_row(&job);
                h264_deblock_row_job both{one.d.get(), row};
                h264_deblock_row(&both);
                for (int mbx = 0; mbx < b.mbw; mbx++)
                    h264_deblock_mb_plain(b.d.get(), mbx, row, false);
                for (int mbx = 0; mbx < b.mbw; mbx++)
                    h264_deblock_mb_plain(b.d.get(), mbx, row, true);
            }
            const int content = int(c.content);
            for (int i = 0; i < 3; i++) {
                ASSERT_EQ(a.planes[i], b.planes[i]) << "plane " << i << " content " << content << " qp " << c.qp_low
                                                    << " round " << round;
                ASSERT_EQ(one.planes[i], b.planes[i]) << "one pass, plane " << i << " content " << content << " qp "
                                                      << c.qp_low << " round " << round;
            }
            ASSERT_EQ(a.strengths, b.strengths) << "content " << content << " round " << round;
            ASSERT_EQ(one.strengths, b.strengths) << "one pass, content " << content << " round " << round;
            if (c.content != Content::Random && c.qp_high >= 36)
                EXPECT_NE(a.planes[0], before) << "the case filters something, content " << content;
        }
}

// Rows filtered while the picture is decoded (each once the row below is
// complete, none past a lost run) against the whole picture filtered after
// its last slice and the concealment of the lost macroblocks. Each decoded
// macroblock depends on the bottom line above it as it is at that moment,
// as intra prediction does: a row filtered too early shows in the result.
TEST(H264Deblock, RowsFilteredDuringDecodingEqualTheWholePictureAfterwards)
{
    struct Case
    {
        int lost_first, lost_end; // macroblocks never decoded (concealed at the end)
    };
    const Case cases[] = {{0, 0}, {7, 9}, {12, 21}, {0, 3}, {27, 30}, {5, 10}};
    std::mt19937 rng(7);
    for (const Case& c : cases)
        for (int round = 0; round < 4; round++) {
            Picture source(5, 6);
            fill(source, Content::Blocky, rng);
            randomise_mbs(source, 30, 51, rng);
            Picture a(5, 6), b(5, 6);
            for (Picture* pic : {&a, &b}) {
                pic->attach();
                pic->d->slice_params[0] = {0, 0, 0, {0, 0}};
                pic->d->slice_params[1] = {2, 0, 0, {0, 0}};
                for (h264_mb_info& m : pic->mbs)
                    m.slice = -1;
            }
            const int total = a.mbw * a.mbh;
            auto lost = [&](int i) { return i >= c.lost_first && i < c.lost_end; };
            auto decode = [&](Picture& pic, int i) {
                const int mbx = i % pic.mbw, mby = i / pic.mbw;
                for (int p = 0; p < 3; p++) {
                    const int size = p == 0 ? 16 : 8, st = pic.stride[p];
                    uint8_t* out = pic.origin(p) + mby * size * st + mbx * size;
                    const uint8_t* in = source.origin(p) + mby * size * st + mbx * size;
                    for (int y = 0; y < size; y++)
                        for (int x = 0; x < size; x++)
                            out[y * st + x] = uint8_t(in[y * st + x] ^ (mby > 0 ? (out[x - st] & 3) : 0));
                }
                pic.mbs[size_t(i)] = source.mbs[size_t(i)];
            };
            auto conceal = [&](Picture& pic) {
                for (int i = c.lost_first; i < c.lost_end; i++) {
                    const int mbx = i % pic.mbw, mby = i / pic.mbw;
                    for (int p = 0; p < 3; p++) {
                        const int size = p == 0 ? 16 : 8, st = pic.stride[p];
                        for (int y = 0; y < size; y++)
                            memset(pic.origin(p) + (mby * size + y) * st + mbx * size, 128, size_t(size));
                    }
                    pic.mbs[size_t(i)] = h264_mb_info{};
                    pic.mbs[size_t(i)].slice = -2;
                }
            };
            for (int i = 0; i < total; i++)
                if (!lost(i)) {
                    decode(a, i);
                    h264_mb_done(a.d.get(), i);
                    decode(b, i);
                }
            if (c.lost_end > c.lost_first)
                EXPECT_LE(a.d->deblocked_rows, c.lost_first / a.mbw) << "no row filtered past the lost run";
            else
                EXPECT_EQ(a.d->deblocked_rows, a.mbh - 1) << "every row but the last filtered while decoding";
            conceal(a);
            h264_deblock_rows(a.d.get(), a.d->deblocked_rows, a.mbh);
            conceal(b);
            h264_deblock_picture(b.d.get());
            for (int i = 0; i < 3; i++)
                ASSERT_EQ(a.planes[i], b.planes[i]) << "plane " << i << " lost " << c.lost_first << ".." << c.lost_end
                                                    << " round " << round;
        }
}

} // namespace
