// Area reduction: taps per size pair, then per destination row the vertical
// sums of its source rows and its samples from them (fixed-point row kernels),
// or double precision beyond the kernels' tap count.
#include "media/video/scale/scale_reduce.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <memory>
#include <vector>

#include "media/video/scale/scale_reduce_rows.h"

namespace {

// The taps of one direction (sn source samples to dn destination samples),
// built once per size pair: exact weights, and their fixed-point forms for
// the row kernels.
struct Axis
{
    int sn = 0, dn = 0;
    int most = 0;                 // largest tap count
    std::vector<int32_t> first;   // per destination sample
    std::vector<int32_t> count;   // per destination sample
    std::vector<int32_t> offset;  // start of sample j's weights
    std::vector<double> exact;    // count[j] weights from offset[j]
    std::vector<uint16_t> column; // the same in kReduceColumnOne units
    int span = 0;                 // horizontal taps per sample, zero padded
    std::vector<int16_t> row;     // span weights per sample, kReduceRowOne units
};

// Weights summing to exactly one: each is the rounded running total less the
// previous one, so the error of every partial sum stays within half a unit.
template <typename T>
void quantise(const double* w, int n, int one, T* out)
{
    double total = 0;
    for (int k = 0; k < n; k++)
        total += w[k];
    double running = 0;
    long before = 0;
    for (int k = 0; k < n; k++) {
        running += w[k];
        const long now = std::lround(running / total * one);
        out[k] = T(now - before);
        before = now;
    }
}

std::shared_ptr<const Axis> make_axis(int sn, int dn)
{
    auto a = std::make_shared<Axis>();
    a->sn = sn;
    a->dn = dn;
    a->first.resize(size_t(dn));
    a->count.resize(size_t(dn));
    a->offset.resize(size_t(dn));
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
        // Slivers that rounding leaves at either end cost a tap and add nothing.
        size_t b = 0, e = w.size();
        while (e - b > 1 && w[b] < 1e-9) {
            b++;
            first++;
        }
        while (e - b > 1 && w[e - 1] < 1e-9)
            e--;
        a->first[size_t(j)] = first;
        a->count[size_t(j)] = int32_t(e - b);
        a->offset[size_t(j)] = int32_t(a->exact.size());
        a->most = std::max(a->most, int(e - b));
        for (size_t k = b; k < e; k++)
            a->exact.push_back(w[k]);
        a->column.resize(a->exact.size());
        quantise(w.data() + b, int(e - b), kReduceColumnOne, a->column.data() + a->offset[size_t(j)]);
    }
    if (a->most <= kReduceMaxTaps) {
        a->span = a->most <= 8 ? 8 : 16;
        a->row.assign(size_t(dn) * size_t(a->span), 0);
        for (int j = 0; j < dn; j++)
            quantise(a->exact.data() + a->offset[size_t(j)], a->count[size_t(j)], kReduceRowOne,
                     a->row.data() + size_t(j) * size_t(a->span));
    }
    return a;
}

// The axes last used on this thread: a picture's planes and the next
// pictures of a stream ask for the same few size pairs.
std::shared_ptr<const Axis> axis(int sn, int dn)
{
    constexpr size_t kKept = 8;
    thread_local std::vector<std::shared_ptr<const Axis>> kept;
    for (size_t i = 0; i < kept.size(); i++)
        if (kept[i]->sn == sn && kept[i]->dn == dn) {
            std::shared_ptr<const Axis> a = kept[i];
            kept.erase(kept.begin() + ptrdiff_t(i));
            kept.insert(kept.begin(), a);
            return a;
        }
    std::shared_ptr<const Axis> a = make_axis(sn, dn);
    if (kept.size() == kKept)
        kept.pop_back();
    kept.insert(kept.begin(), a);
    return a;
}

// Ratios beyond the fixed-point kernels' tap count, in double precision.
void reduce_float(const uint8_t* s, int sw, int ss, uint8_t* d, int dw, int dh, int ds, const Axis& h,
                  const Axis& v)
{
    std::vector<double> acc(static_cast<size_t>(sw));
    for (int i = 0; i < dh; i++) {
        std::fill(acc.begin(), acc.end(), 0.0);
        const double* wv = v.exact.data() + v.offset[size_t(i)];
        for (int k = 0; k < v.count[size_t(i)]; k++) {
            const uint8_t* in = s + ptrdiff_t(v.first[size_t(i)] + k) * ss;
            for (int x = 0; x < sw; x++)
                acc[size_t(x)] += wv[k] * in[x];
        }
        uint8_t* o = d + ptrdiff_t(i) * ds;
        for (int j = 0; j < dw; j++) {
            const double* wh = h.exact.data() + h.offset[size_t(j)];
            const double* p = acc.data() + h.first[size_t(j)];
            double sum = 0.5;
            for (int k = 0; k < h.count[size_t(j)]; k++)
                sum += wh[k] * p[k];
            o[j] = uint8_t(std::min(255.0, std::max(0.0, sum)));
        }
    }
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
    const std::shared_ptr<const Axis> h = axis(sw, dw);
    const std::shared_ptr<const Axis> v = axis(sh, dh);
    if (h->most > kReduceMaxTaps || v->most > kReduceMaxTaps) {
        reduce_float(s, sw, ss, d, dw, dh, ds, *h, *v);
        return;
    }
#if defined(__SSE2__)
    const auto column = scale_reduce_column_sse2;
    const auto row = scale_reduce_row_sse2;
#else
    const auto column = scale_reduce_column_plain;
    const auto row = scale_reduce_row_plain;
#endif
    // Vertical sums of the rows of one destination row, then its samples;
    // the row kernel reads up to a span past the last sum: zeros there.
    thread_local std::vector<uint16_t> sums;
    sums.resize(size_t(sw) + size_t(h->span));
    std::fill(sums.begin() + sw, sums.end(), uint16_t(0));
    for (int i = 0; i < dh; i++) {
        const size_t at = size_t(v->offset[size_t(i)]);
        column(s + ptrdiff_t(v->first[size_t(i)]) * ss, ss, v->column.data() + at, v->count[size_t(i)], sw,
               sums.data());
        row(sums.data(), h->first.data(), h->row.data(), h->span, dw, d + ptrdiff_t(i) * ds);
    }
}
