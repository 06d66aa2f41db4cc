#include "media/video/scale/scale_reduce.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <vector>

namespace {

constexpr int kWeightBits = 14;
constexpr int32_t kWeightOne = 1 << kWeightBits;

// Source samples and weights (summing to kWeightOne) of each destination sample.
struct Taps
{
    std::vector<int32_t> first;   // per destination sample
    std::vector<int32_t> count;   // per destination sample
    std::vector<int32_t> weights; // count[j] weights for sample j, in order
    std::vector<int32_t> offset;  // start of sample j's weights
};

Taps make_taps(int sn, int dn)
{
    Taps t;
    t.first.resize(size_t(dn));
    t.count.resize(size_t(dn));
    t.offset.resize(size_t(dn));
    const double r = double(sn) / double(dn);
    std::vector<double> w;
    for (int j = 0; j < dn; j++) {
        w.clear();
        int first;
        if (r >= 1.0) {
            // The area [j r, (j + 1) r) of the source.
            const double lo = j * r, hi = (j + 1) * r;
            first = int(std::floor(lo));
            const int last = std::min(sn - 1, int(std::ceil(hi)) - 1);
            for (int k = first; k <= last; k++)
                w.push_back(std::max(0.0, std::min(hi, double(k + 1)) - std::max(lo, double(k))) / r);
        } else {
            // Linear between the two nearest samples, centres aligned.
            const double p = std::min(std::max((j + 0.5) * r - 0.5, 0.0), double(sn - 1));
            first = std::min(int(p), std::max(sn - 2, 0));
            const double f = p - first;
            w.push_back(1.0 - f);
            if (first + 1 < sn)
                w.push_back(f);
        }
        t.first[size_t(j)] = first;
        t.count[size_t(j)] = int32_t(w.size());
        t.offset[size_t(j)] = int32_t(t.weights.size());
        int32_t sum = 0;
        size_t largest = 0;
        for (size_t k = 0; k < w.size(); k++) {
            const int32_t q = int32_t(std::lround(w[k] * kWeightOne));
            t.weights.push_back(q);
            sum += q;
            if (q > t.weights[size_t(t.offset[size_t(j)]) + largest])
                largest = k;
        }
        // Exact unit gain: a flat plane stays flat.
        t.weights[size_t(t.offset[size_t(j)]) + largest] += kWeightOne - sum;
    }
    return t;
}

} // namespace

bool scale_reduce_wanted(int sw, int sh, int dw, int dh)
{
    return sw > 2 * dw || sh > 2 * dh;
}

void scale_plane_reduce(const uint8_t* s, int sw, int sh, int ss, uint8_t* d, int dw, int dh, int ds)
{
    if (sw <= 0 || sh <= 0 || dw <= 0 || dh <= 0)
        return;
    const Taps h = make_taps(sw, dw);
    const Taps v = make_taps(sh, dh);
    // Vertical first, along whole rows (vectorises), then the few output
    // samples of each row horizontally; 6 fraction bits kept in between.
    // Horizontal taps in a fixed count per sample (zero weights past a
    // sample's own), starting early enough to stay inside the row.
    int hk = 0;
    for (int j = 0; j < dw; j++)
        hk = std::max(hk, int(h.count[size_t(j)]));
    std::vector<int32_t> hfirst(static_cast<size_t>(dw));
    std::vector<uint32_t> hw(static_cast<size_t>(dw) * static_cast<size_t>(hk), 0u);
    for (int j = 0; j < dw; j++) {
        const int first = std::min(int(h.first[size_t(j)]), sw - hk);
        const int shift = int(h.first[size_t(j)]) - first;
        hfirst[size_t(j)] = first;
        for (int k = 0; k < h.count[size_t(j)]; k++)
            hw[size_t(j) * size_t(hk) + size_t(shift + k)] = uint32_t(h.weights[size_t(h.offset[size_t(j)] + k)]);
    }
    std::vector<uint32_t> acc(static_cast<size_t>(sw));
    std::vector<uint16_t> row(static_cast<size_t>(sw));
    for (int i = 0; i < dh; i++) {
        std::fill(acc.begin(), acc.end(), 0u);
        const int32_t* w = v.weights.data() + v.offset[size_t(i)];
        for (int k = 0; k < v.count[size_t(i)]; k++) {
            const uint8_t* __restrict in = s + ptrdiff_t(v.first[size_t(i)] + k) * ss;
            const uint32_t wk = uint32_t(w[k]);
            uint32_t* __restrict a = acc.data();
            for (int x = 0; x < sw; x++)
                a[x] += wk * in[x];
        }
        {
            const uint32_t* __restrict a = acc.data();
            uint16_t* __restrict r = row.data();
            for (int x = 0; x < sw; x++)
                r[x] = uint16_t((a[x] + (1u << 7)) >> 8);
        }
        uint8_t* o = d + ptrdiff_t(i) * ds;
        if (hk == 5) {
            for (int j = 0; j < dw; j++) {
                const uint16_t* p = row.data() + hfirst[size_t(j)];
                const uint32_t* wh = hw.data() + size_t(j) * 5;
                const uint32_t sum = wh[0] * p[0] + wh[1] * p[1] + wh[2] * p[2] + wh[3] * p[3] + wh[4] * p[4];
                o[j] = uint8_t((sum + (1u << 19)) >> 20);
            }
            continue;
        }
        for (int j = 0; j < dw; j++) {
            const uint16_t* p = row.data() + hfirst[size_t(j)];
            const uint32_t* wh = hw.data() + size_t(j) * size_t(hk);
            uint32_t sum = 0;
            for (int k = 0; k < hk; k++)
                sum += wh[k] * p[k];
            o[j] = uint8_t((sum + (1u << 19)) >> 20);
        }
    }
}
