// The area reduction: its SSE2 row kernels against the plain ones, and whole
// planes against the exact (double precision) area means.
#include <algorithm>
#include <cmath>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "media/video/scale/scale_reduce.h"
#include "media/video/scale/scale_reduce_rows.h"

namespace {

// n non-negative weights summing to one, of random shares.
template <typename T>
std::vector<T> random_weights(std::mt19937& rng, int n, int one)
{
    std::vector<int> cuts{0, one};
    for (int k = 1; k < n; k++)
        cuts.push_back(int(rng() % uint32_t(one + 1)));
    std::sort(cuts.begin(), cuts.end());
    std::vector<T> w;
    for (int k = 0; k < n; k++)
        w.push_back(T(cuts[size_t(k) + 1] - cuts[size_t(k)]));
    return w;
}

#if defined(__SSE2__)
TEST(ScaleReduce, RowKernelsSse2MatchPlain)
{
    std::mt19937 rng(77);
    // Vertical: every tap count, widths around the 8- and 32-sample steps,
    // random and saturated samples.
    for (int count = 1; count <= kReduceMaxTaps; count++)
        for (int width : {1, 7, 8, 9, 31, 32, 33, 71, 1278})
            for (bool bright : {false, true}) {
                const int ss = width + 3;
                std::vector<uint8_t> src(size_t(count - 1) * size_t(ss) + size_t(width));
                for (uint8_t& b : src)
                    b = bright ? 255 : uint8_t(rng());
                const std::vector<uint16_t> w = random_weights<uint16_t>(rng, count, kReduceColumnOne);
                std::vector<uint16_t> plain(static_cast<size_t>(width)), sse2(static_cast<size_t>(width));
                scale_reduce_column_plain(src.data(), ss, w.data(), count, width, plain.data());
                scale_reduce_column_sse2(src.data(), ss, w.data(), count, width, sse2.data());
                EXPECT_EQ(plain, sse2) << "column taps " << count << " width " << width;
            }
    // Horizontal: both spans, sample counts around the four-sample step, any
    // start, largest inputs.
    for (int span : {8, 16})
        for (int dw : {1, 3, 4, 5, 8, 13, 320})
            for (bool bright : {false, true}) {
                const int n = 200;
                std::vector<uint16_t> in(size_t(n + span));
                for (uint16_t& v : in)
                    v = bright ? uint16_t(255 << kReduceSumBits) + 8 : uint16_t(rng() % (256u << kReduceSumBits));
                std::vector<int32_t> first;
                std::vector<int16_t> w;
                for (int j = 0; j < dw; j++) {
                    first.push_back(int32_t(rng() % uint32_t(n)));
                    const int taps = 1 + int(rng() % uint32_t(span));
                    std::vector<int16_t> wj = random_weights<int16_t>(rng, taps, kReduceRowOne);
                    wj.resize(size_t(span), 0);
                    w.insert(w.end(), wj.begin(), wj.end());
                }
                std::vector<uint8_t> plain(static_cast<size_t>(dw)), sse2(static_cast<size_t>(dw));
                scale_reduce_row_plain(in.data(), first.data(), w.data(), span, dw, plain.data());
                scale_reduce_row_sse2(in.data(), first.data(), w.data(), span, dw, sse2.data());
                EXPECT_EQ(plain, sse2) << "row span " << span << " samples " << dw;
            }
}
#endif

// Weight of source sample k in destination sample j (sn to dn samples): the
// share of the covered area [j r, (j + 1) r) for r >= 1, linear interpolation
// between centres otherwise.
double weight(int sn, int dn, int j, int k)
{
    const double r = double(sn) / dn;
    if (r >= 1)
        return std::max(0.0, std::min((j + 1) * r, k + 1.0) - std::max(j * r, double(k))) / r;
    const double p = std::clamp((j + 0.5) * r - 0.5, 0.0, double(sn - 1));
    const int k0 = sn > 1 ? std::min(int(p), sn - 2) : 0;
    const double f = p - k0;
    return k == k0 ? 1 - f : k == k0 + 1 ? f : 0;
}

struct Plane
{
    int w, h, stride;
    std::vector<uint8_t> px;
    Plane(int w_, int h_, int pad) : w(w_), h(h_), stride(w_ + pad), px(size_t(h_ - 1) * size_t(w_ + pad) + size_t(w_)) {}
    uint8_t& at(int x, int y) { return px[size_t(y) * size_t(stride) + size_t(x)]; }
};

// The non-zero weights of each destination sample, as (source sample, weight).
std::vector<std::vector<std::pair<int, double>>> taps(int sn, int dn)
{
    std::vector<std::vector<std::pair<int, double>>> t(static_cast<size_t>(dn));
    for (int j = 0; j < dn; j++)
        for (int k = 0; k < sn; k++)
            if (const double w = weight(sn, dn, j, k); w != 0)
                t[size_t(j)].emplace_back(k, w);
    return t;
}

std::vector<double> exact_means(Plane& s, int dw, int dh)
{
    const auto h = taps(s.w, dw), v = taps(s.h, dh);
    std::vector<double> out, rows(static_cast<size_t>(s.w));
    for (int i = 0; i < dh; i++) {
        std::fill(rows.begin(), rows.end(), 0.0);
        for (const auto& [y, wy] : v[size_t(i)])
            for (int x = 0; x < s.w; x++)
                rows[size_t(x)] += wy * s.at(x, y);
        for (int j = 0; j < dw; j++) {
            double sum = 0;
            for (const auto& [x, wx] : h[size_t(j)])
                sum += wx * rows[size_t(x)];
            out.push_back(sum);
        }
    }
    return out;
}

// Pane ratios of camera pictures, odd sizes, 1-sample edges, one direction
// not reduced or enlarged, and ratios beyond the fixed-point tap count. Each
// size is done twice, after the others, so cached taps are reused.
TEST(ScaleReduce, PlanesWithinOneOfTheExactAreaMeans)
{
    struct Case
    {
        int sw, sh, dw, dh;
    };
    const Case cases[] = {{1278, 718, 320, 180}, {639, 359, 160, 90}, {1280, 720, 426, 240}, {640, 360, 213, 120},
                          {1280, 720, 256, 144}, {1278, 718, 213, 118}, {1277, 717, 319, 179}, {1920, 1080, 240, 136},
                          {17, 17, 8, 8},       {13, 11, 3, 5},         {37, 1000, 36, 60},   {100, 9, 30, 27},
                          {1, 718, 1, 100},     {1278, 1, 100, 1},      {1278, 718, 1, 180},  {1278, 718, 320, 1},
                          {1278, 718, 1, 1},    {1920, 1080, 16, 9}};
    std::mt19937 rng(2718);
    for (int pass = 0; pass < 2; pass++)
        for (const Case& c : cases) {
            const std::string name = std::to_string(c.sw) + "x" + std::to_string(c.sh) + " -> " +
                                     std::to_string(c.dw) + "x" + std::to_string(c.dh);
            Plane s(c.sw, c.sh, 5);
            for (uint8_t& b : s.px)
                b = uint8_t(rng());
            const std::vector<double> ref = exact_means(s, c.dw, c.dh);
            Plane d(c.dw, c.dh, 7);
            std::fill(d.px.begin(), d.px.end(), 0xA5);
            scale_plane_reduce(s.px.data(), s.w, s.h, s.stride, d.px.data(), d.w, d.h, d.stride);
            int worst = 0, exact = 0;
            for (int i = 0; i < c.dh; i++)
                for (int j = 0; j < c.dw; j++) {
                    const int want = int(std::lround(ref[size_t(i) * size_t(c.dw) + size_t(j)]));
                    worst = std::max(worst, std::abs(int(d.at(j, i)) - want));
                    exact += d.at(j, i) == want;
                }
            EXPECT_LE(worst, 1) << name;
            // Rounding, not truncation: nearly every sample is the rounded mean.
            EXPECT_GE(exact, c.dw * c.dh * 9 / 10) << name;
            for (int i = 0; i < c.dh; i++)
                for (int x = c.dw; x < (i + 1 < c.dh ? d.stride : c.dw); x++)
                    ASSERT_EQ(d.at(x, i), 0xA5) << name << ": written past the row at " << x << "," << i;
            if (pass == 1)
                continue;
            for (const uint8_t v : {uint8_t(0), uint8_t(77), uint8_t(255)}) {
                std::fill(s.px.begin(), s.px.end(), v);
                scale_plane_reduce(s.px.data(), s.w, s.h, s.stride, d.px.data(), d.w, d.h, d.stride);
                for (int i = 0; i < c.dh; i++)
                    for (int j = 0; j < c.dw; j++)
                        ASSERT_EQ(d.at(j, i), v) << name << ": flat " << int(v) << " at " << j << "," << i;
            }
        }
}

} // namespace
