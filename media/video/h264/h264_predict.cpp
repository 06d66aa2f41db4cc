/*
 * Computes H.264 prediction samples: quarter-sample luma and eighth-sample chroma motion
 * compensation from a list of reference surfaces, explicit weighting of predicted samples, and
 * intra prediction of 16x16, 4x4, 8x8 and chroma blocks written straight into the picture at p
 * with stride s. The intra kernels read their neighbours from the picture itself, left of and
 * above p, so neighbouring blocks must be reconstructed first. The 4x4 and 8x8 kernels return 1
 * when the chosen mode needed a missing neighbour, for which 128 or repeated samples stood in, and
 * 0 otherwise. A missing reference surface gives a flat 128 block.
 */
#include "media/video/h264/h264_predict.h"

#include <cstdlib>
#include <cstring>

#include "media/video/h264/h264_dispatch.h"
#include "media/video/videosurface/videosurface.h"

namespace {

inline uint8_t clip255(int v) { return uint8_t(v < 0 ? 0 : (v > 255 ? 255 : v)); }

// Six-tap filter (1, -5, 20, 20, -5, 1) over samples q[-2*step] .. q[3*step].
inline int tap6(const uint8_t* q, int step)
{
    // The gains sum to 32, so a flat run of value v gives 32v and (32v + 16) >> 5 returns v; it
    // reads two samples before q and three after it.
    return q[-2 * step] - 5 * q[-step] + 20 * q[0] + 20 * q[step] - 5 * q[2 * step] + q[3 * step];
}

// Half sample right of q (b), below q (h), and the centre (j) from the
// unrounded horizontal sums of the six rows around it.
inline int half_b(const uint8_t* q) { return clip255((tap6(q, 1) + 16) >> 5); }
inline int half_h(const uint8_t* q, int s) { return clip255((tap6(q, s) + 16) >> 5); }
// The vertical filter applied over six unrounded horizontal sums has gain 32 x 32 = 1024, hence +
// 512 and >> 10; a flat area of value v gives 1024v and returns v.
inline int centre_j(const uint8_t* q, int s)
{
    int sum = 0;
    static const int k[6] = {1, -5, 20, 20, -5, 1};
    for (int i = 0; i < 6; i++)
        sum += k[i] * tap6(q + (i - 2) * s, 1);
    return clip255((sum + 512) >> 10);
}

// One luma prediction sample at fraction (dx, dy) for integer sample q.
int luma_sample(const uint8_t* q, int s, int dx, int dy)
{
    // Rounds halves up: avg(3, 4) is 4.
    auto avg = [](int a, int b) { return (a + b + 1) >> 1; };
    // Index 4*dy + dx names one of the sixteen quarter positions; for example dx = 1, dy = 2 gives
    // 9, the average of the vertical half sample and the centre. Positions right of or below q
    // take their half samples from q + 1 or q + s.
    switch (4 * dy + dx) {
    case 0: return q[0];
    case 1: return avg(q[0], half_b(q));
    case 2: return half_b(q);
    case 3: return avg(q[1], half_b(q));
    case 4: return avg(q[0], half_h(q, s));
    case 5: return avg(half_b(q), half_h(q, s));
    case 6: return avg(half_b(q), centre_j(q, s));
    case 7: return avg(half_b(q), half_h(q + 1, s));
    case 8: return half_h(q, s);
    case 9: return avg(half_h(q, s), centre_j(q, s));
    case 10: return centre_j(q, s);
    case 11: return avg(half_h(q + 1, s), centre_j(q, s));
    case 12: return avg(q[s], half_h(q, s));
    case 13: return avg(half_b(q + s), half_h(q, s));
    case 14: return avg(half_b(q + s), centre_j(q, s));
    default: return avg(half_b(q + s), half_h(q + 1, s));
    }
}

// A null list gives null, which callers turn into a flat 128 block; otherwise this is the entry
// that h264_mv_ref picks out of mv.
videosurface* reference_of(videosurface* const* refs, uint32_t mv) { return refs ? refs[h264_mv_ref(mv)] : nullptr; }

// Reference samples of a 4x4 or 8x8 block with the 128 and above-right
// substitutions: t[0] above-left, t[1 .. 2n] the row above, l[0 .. n-1] left.
void gather(const uint8_t* p, int s, int n, bool left, bool top, bool top_left, bool top_right, uint8_t* t,
            uint8_t* l)
{
    // A missing above-right run repeats t[n], the last above sample, which is itself 128 when the
    // row above is missing; for n = 4, t[5..8] all equal t[4].
    t[0] = top_left ? p[-s - 1] : 128;
    for (int i = 0; i < n; i++)
        t[1 + i] = top ? p[-s + i] : 128;
    for (int i = 0; i < n; i++)
        t[1 + n + i] = top_right ? p[-s + n + i] : t[n];
    for (int i = 0; i < n; i++)
        l[i] = left ? p[i * s - 1] : 128;
}

// True when the mode's formulas read a missing neighbour: vertical, diagonal down-left and
// vertical-left need the row above; horizontal and horizontal-up need the left column; the three
// modes through the corner need all three; DC needs none; and out-of-range modes count as missing.
// A missing above-right run is not counted because gather substitutes it.
bool needs_missing(int mode, bool left, bool top, bool top_left)
{
    switch (mode) {
    case 0: case 3: case 7: return !top;
    case 1: case 8: return !left;
    case 4: case 5: case 6: return !(left && top && top_left);
    case 2: return false;
    default: return true;
    }
}

// Directional modes of 8.3.1.2 / 8.3.2.2 on an n x n block. P(x, y) is the
// reference sample p[x, y] with x or y equal to -1; t and l as gathered.
void predict_nxn(uint8_t* p, int s, int n, int mode, const uint8_t* t, const uint8_t* l, bool left, bool top)
{
    auto P = [&](int x, int y) -> int { return y < 0 ? t[1 + x] : l[y]; };  // x == -1 and y == -1 gives t[0]
    auto out = [&](int x, int y, int v) { p[y * s + x] = uint8_t(v); };
    for (int y = 0; y < n; y++) {
        for (int x = 0; x < n; x++) {
            // Only DC with neither neighbour keeps this value.
            int v = 128;
            switch (mode) {
            case 0: v = P(x, -1); break;
            case 1: v = P(-1, y); break;
            // Diagonal down-left reads the row above and the above-right run up to P(2n - 1, -1);
            // the last sample has no right neighbour, so it is weighted three: for n = 4, (P(6,-1)
            // + 3 P(7,-1) + 2) >> 2.
            case 3:
                if (x == n - 1 && y == n - 1)
                    v = (P(2 * n - 2, -1) + 3 * P(2 * n - 1, -1) + 2) >> 2;
                else
                    v = (P(x + y, -1) + 2 * P(x + y + 1, -1) + P(x + y + 2, -1) + 2) >> 2;
                break;
            // Diagonal down-right takes samples above the diagonal from the row above and samples
            // below it from the left column; when x - y or y - x is 1, index -1 reaches t[0], the
            // above-left sample.
            case 4:
                if (x > y)
                    v = (P(x - y - 2, -1) + 2 * P(x - y - 1, -1) + P(x - y, -1) + 2) >> 2;
                else if (x < y)
                    v = (P(-1, y - x - 2) + 2 * P(-1, y - x - 1) + P(-1, y - x) + 2) >> 2;
                else
                    v = (P(0, -1) + 2 * P(-1, -1) + P(-1, 0) + 2) >> 2;
                break;
            // Vertical-right with zVR = 2x - y: even values take two-tap averages of the row
            // above, odd ones take three-tap averages, -1 takes the corner three-tap and smaller
            // values use the left column; for n = 4, (0, 3) gives -3 and a left-column average.
            case 5: {
                int z = 2 * x - y;
                if (z >= 0 && (z & 1) == 0)
                    v = (P(x - (y >> 1) - 1, -1) + P(x - (y >> 1), -1) + 1) >> 1;
                else if (z >= 0)
                    v = (P(x - (y >> 1) - 2, -1) + 2 * P(x - (y >> 1) - 1, -1) + P(x - (y >> 1), -1) + 2) >> 2;
                else if (z == -1)
                    v = (P(-1, 0) + 2 * P(-1, -1) + P(0, -1) + 2) >> 2;
                else
                    v = (P(-1, y - 2 * x - 1) + 2 * P(-1, y - 2 * x - 2) + P(-1, y - 2 * x - 3) + 2) >> 2;
                break;
            }
            // Horizontal-down mirrors vertical-right with zHD = 2y - x, swapping the roles of the
            // row above and the left column.
            case 6: {
                int z = 2 * y - x;
                if (z >= 0 && (z & 1) == 0)
                    v = (P(-1, y - (x >> 1) - 1) + P(-1, y - (x >> 1)) + 1) >> 1;
                else if (z >= 0)
                    v = (P(-1, y - (x >> 1) - 2) + 2 * P(-1, y - (x >> 1) - 1) + P(-1, y - (x >> 1)) + 2) >> 2;
                else if (z == -1)
                    v = (P(-1, 0) + 2 * P(-1, -1) + P(0, -1) + 2) >> 2;
                else
                    v = (P(x - 2 * y - 1, -1) + 2 * P(x - 2 * y - 2, -1) + P(x - 2 * y - 3, -1) + 2) >> 2;
                break;
            }
            // Vertical-left uses two-tap averages on even rows and three-tap averages on odd rows,
            // shifting right by one sample every two rows; it reads into the above-right run.
            case 7:
                if ((y & 1) == 0)
                    v = (P(x + (y >> 1), -1) + P(x + (y >> 1) + 1, -1) + 1) >> 1;
                else
                    v = (P(x + (y >> 1), -1) + 2 * P(x + (y >> 1) + 1, -1) + P(x + (y >> 1) + 2, -1) + 2) >> 2;
                break;
            // Horizontal-up with zHU = x + 2y: past 2n - 3 the bottom left sample repeats; for n =
            // 4, a zHU of 6 or more gives l[3], and zHU 5 weights l[3] three.
            case 8: {
                int z = x + 2 * y;
                if (z < 2 * n - 3 && (z & 1) == 0)
                    v = (P(-1, y + (x >> 1)) + P(-1, y + (x >> 1) + 1) + 1) >> 1;
                else if (z < 2 * n - 3)
                    v = (P(-1, y + (x >> 1)) + 2 * P(-1, y + (x >> 1) + 1) + P(-1, y + (x >> 1) + 2) + 2) >> 2;
                else if (z == 2 * n - 3)
                    v = (P(-1, n - 2) + 3 * P(-1, n - 1) + 2) >> 2;
                else
                    v = P(-1, n - 1);
                break;
            }
            // shift is log2 n: for n = 4, both sides give (sum of 8 + 4) >> 3 and one side gives
            // (sum of 4 + 2) >> 2.
            default: {  // DC, also written for modes the caller cannot use
                int sum = 0;
                int shift = n == 4 ? 2 : 3;
                if (left && top) {
                    for (int i = 0; i < n; i++)
                        sum += P(i, -1) + P(-1, i);
                    v = (sum + n) >> (shift + 1);
                } else if (top || left) {
                    for (int i = 0; i < n; i++)
                        sum += top ? P(i, -1) : P(-1, i);
                    v = (sum + n / 2) >> shift;
                }
                break;
            }
            }
            out(x, y, v);
        }
    }
}

} // namespace

void h264_set_block_2d(uint8_t* p, int s, int width, int height, uint8_t value)
{
    for (int y = 0; y < height; y++)
        memset(p + y * s, value, size_t(width));
}

// The integer part of each component comes from an arithmetic shift, which floors negatives, and
// the quarter fraction from & 3: mvx = -3 gives one sample left plus fraction 1, i.e. -3/4.
// Interpolation reads up to two samples before and three after each block sample, so the reference
// must be padded around its edges.
void h264_luma_prediction_slow(videosurface* const* refs, int, int x, int y, uint32_t mv, uint8_t* dst, int ds,
                               int width, int height)
{
    videosurface* ref = reference_of(refs, mv);
    if (!ref) {
        h264_set_block_2d(dst, ds, width, height, 128);
        return;
    }
    const int mvx = h264_mv_x(mv), mvy = h264_mv_y(mv);
    const int s = ref->stride_y;
    const uint8_t* src = ref->y + (y + (mvy >> 2)) * s + x + (mvx >> 2);
    for (int r = 0; r < height; r++)
        for (int c = 0; c < width; c++)
            dst[r * ds + c] = uint8_t(luma_sample(src + r * s + c, s, mvx & 3, mvy & 3));
}

void h264_mc_chroma(const uint8_t* u, const uint8_t* v, int s, uint8_t* cb, uint8_t* cr, int ds, int width, int height,
                    int dx, int dy)
{
    // The bilinear weights always sum to 64, hence + 32 and >> 6; dx = 2, dy = 0 gives 48 and 16,
    // a quarter of the way to the right neighbour. Each sample reads one column to the right and
    // one row below.
    const int wa = (8 - dx) * (8 - dy), wb = dx * (8 - dy), wc = (8 - dx) * dy, wd = dx * dy;
    const uint8_t* planes[2] = {u, v};
    uint8_t* outs[2] = {cb, cr};
    for (int k = 0; k < 2; k++)
        for (int r = 0; r < height; r++)
            for (int c = 0; c < width; c++) {
                const uint8_t* a = planes[k] + r * s + c;
                outs[k][r * ds + c] = uint8_t((wa * a[0] + wb * a[1] + wc * a[s] + wd * a[s + 1] + 32) >> 6);
            }
}

bool h264_chroma_prediction_slow(videosurface* const* refs, int, int x, int y, uint32_t mv, uint8_t* cb, uint8_t* cr,
                                 int ds, int width, int height)
{
    videosurface* ref = reference_of(refs, mv);
    if (!ref) {
        h264_set_block_2d(cb, ds, width, height, 128);
        h264_set_block_2d(cr, ds, width, height, 128);
        return false;
    }
    const int mvx = h264_mv_x(mv), mvy = h264_mv_y(mv);
    const int s = ref->stride_uv;
    // Chroma has half the luma resolution, so x and y are halved, and the vector, in eighth chroma
    // samples, splits by >> 3 and & 7: mvx = 10 gives one sample right and fraction 2.
    const int offset = ((y >> 1) + (mvy >> 3)) * s + (x >> 1) + (mvx >> 3);
    h264_mc_chroma(ref->u + offset, ref->v + offset, s, cb, cr, ds, width, height, mvx & 7, mvy & 7);
    return true;
}

bool h264_chroma_prediction_8_rows(videosurface* const* refs, int ignored, int x, int y, uint32_t mv, uint8_t* cb,
                                   uint8_t* cr, int ds, int width)
{
    bool ok = true;
    // x stays a luma coordinate, so each 8-sample chroma column moves it by 16; width 16 calls at
    // x and x + 16. The result is true only if every call succeeded, and each call writes a full
    // 8x8 block.
    for (int o = 0; o < width; o += 8)
        ok &= h264_dispatch_table.chroma_prediction(refs, ignored, x + 2 * o, y, mv, cb + o, cr + o, ds, 8, 8);
    return ok;
}

void h264_weighted_prediction(uint8_t* p, int s, int width, int height, int log_wd, int weight, int offset)
{
    // With log_wd 0 there is neither shift nor rounding; otherwise half the divisor rounds: log_wd
    // 5, weight 32, offset 0 leaves each sample unchanged, since (32v + 16) >> 5 = v. Results are
    // clipped to 0..255.
    const int round = log_wd >= 1 ? 1 << (log_wd - 1) : 0;
    for (int r = 0; r < height; r++)
        for (int c = 0; c < width; c++) {
            uint8_t* v = p + r * s + c;
            int w = log_wd >= 1 ? ((*v * weight + round) >> log_wd) + offset : *v * weight + offset;
            *v = clip255(w);
        }
}

void h264_predict_intra_16x16(uint8_t* p, int s, int mode, bool left, bool top, bool top_left)
{
    const uint8_t* t = p - s;
    auto L = [&](int i) { return int(p[i * s - 1]); };
    // Mode 0 copies the row above, 1 spreads each left sample across its row, 3 fits a plane, and
    // any other mode is DC; missing sides stand in as 128.
    switch (mode) {
    case 0:
        for (int y = 0; y < 16; y++)
            if (top)
                memcpy(p + y * s, t, 16);
            else
                memset(p + y * s, 128, 16);
        return;
    case 1:
        for (int y = 0; y < 16; y++)
            memset(p + y * s, left ? L(y) : 128, 16);
        return;
    case 3: {
        const int tl = top_left ? p[-s - 1] : 128;
        auto T = [&](int x) { return x < 0 ? tl : int(t[x]); };
        auto Lf = [&](int y) { return y < 0 ? tl : L(y); };
        int h = 0, v = 0;
        for (int i = 0; i < 8; i++) {
            // At i = 7 the indices 6 - i reach -1, the above-left sample, which is 128 when it is
            // missing.
            h += (i + 1) * (T(8 + i) - T(6 - i));
            v += (i + 1) * (Lf(8 + i) - Lf(6 - i));
        }
        const int a = 16 * (L(15) + t[15]);
        // b and c are the horizontal and vertical slopes scaled by 5/64; a is 16 times the sum of
        // the far ends, so the centre sample (7, 7) is about their mean: with L(15) = t[15] = 100
        // and no slope, (3200 + 16) >> 5 = 100.
        const int b = (5 * h + 32) >> 6, c = (5 * v + 32) >> 6;
        for (int y = 0; y < 16; y++)
            for (int x = 0; x < 16; x++)
                p[y * s + x] = clip255((a + b * (x - 7) + c * (y - 7) + 16) >> 5);
        return;
    }
    default: {
        // Both sides give (sum of 32 + 16) >> 5, one side gives (sum of 16 + 8) >> 4, and neither
        // gives 128.
        int sum = 0, value = 128;
        if (top)
            for (int i = 0; i < 16; i++)
                sum += t[i];
        if (left)
            for (int i = 0; i < 16; i++)
                sum += L(i);
        if (top && left)
            value = (sum + 16) >> 5;
        else if (top || left)
            value = (sum + 8) >> 4;
        h264_set_block_2d(p, s, 16, 16, uint8_t(value));
        return;
    }
    }
}

namespace {

// Every sample of a directional 4x4 mode is a reference sample, a two-tap
// or a three-tap average along the edge. The edge E runs up the left
// column, through the above-left sample and along the row above:
// E[1..4] = left 3..0, E[5] above-left, E[6..13] above 0..7, with E[0] a
// second left 3 and E[14] a second above 7, so that the two end formulas
// (one sample weighted three) are three-tap averages too. Sample sources
// index [E | A | F]: A[k] = (E[k] + E[k + 1] + 1) >> 1 at 16 + k and
// F[k] = (E[k - 1] + 2 E[k] + E[k + 1] + 2) >> 2 at 32 + k, in raster order.
const uint8_t kIntra4x4Sources[9][16] = {
    {6, 7, 8, 9, 6, 7, 8, 9, 6, 7, 8, 9, 6, 7, 8, 9},
    {4, 4, 4, 4, 3, 3, 3, 3, 2, 2, 2, 2, 1, 1, 1, 1},
    {0}, // DC, computed
    {39, 40, 41, 42, 40, 41, 42, 43, 41, 42, 43, 44, 42, 43, 44, 45},
    {37, 38, 39, 40, 36, 37, 38, 39, 35, 36, 37, 38, 34, 35, 36, 37},
    {21, 22, 23, 24, 37, 38, 39, 40, 36, 21, 22, 23, 35, 37, 38, 39},
    {20, 37, 38, 39, 19, 36, 20, 37, 18, 35, 19, 36, 17, 34, 18, 35},
    {22, 23, 24, 25, 39, 40, 41, 42, 23, 24, 25, 26, 40, 41, 42, 43},
    {19, 35, 18, 34, 18, 34, 17, 33, 17, 33, 1, 1, 1, 1, 1, 1},
};

} // namespace

int h264_predict_intra_4x4(uint8_t* p, int s, int mode, bool left, bool top, bool top_left, bool top_right)
{
    // Falls back to the tables version while the dispatch table has no entry.
    const h264_intra_nxn_fn chosen = h264_dispatch_table.predict_intra_4x4;
    return (chosen != nullptr ? chosen : h264_predict_intra_4x4_tables)(p, s, mode, left, top, top_left, top_right);
}

int h264_predict_intra_4x4_tables(uint8_t* p, int s, int mode, bool left, bool top, bool top_left, bool top_right)
{
    // Short path: the three common modes with both neighbours, four 32-bit stores.
    if (left && top && (mode == 0 || mode == 1 || mode == 2)) {
        // memcpy moves the four bytes whatever the alignment of p; multiplying a byte by
        // 0x01010101 copies it into all four lanes, so 0x40 becomes 0x40404040.
        uint32_t rows[4];
        if (mode == 0) {
            uint32_t t;
            memcpy(&t, p - s, 4);
            rows[0] = rows[1] = rows[2] = rows[3] = t;
        } else if (mode == 1) {
            for (int y = 0; y < 4; y++)
                rows[y] = 0x01010101u * p[y * s - 1];
        } else {
            int sum = 4;
            for (int i = 0; i < 4; i++)
                sum += p[-s + i] + p[i * s - 1];
            rows[0] = rows[1] = rows[2] = rows[3] = 0x01010101u * uint32_t(sum >> 3);
        }
        for (int y = 0; y < 4; y++)
            memcpy(p + y * s, &rows[y], 4);
        return 0;
    }
    // Out-of-range modes also get DC here, and needs_missing then counts them as missing, so the
    // function returns 1.
    if (mode < 0 || mode > 8 || mode == 2) {
        // DC, also for modes the caller cannot use.
        int sum = 0, v = 128;
        if (top)
            for (int i = 0; i < 4; i++)
                sum += p[-s + i];
        if (left)
            for (int i = 0; i < 4; i++)
                sum += p[i * s - 1];
        if (top && left)
            v = (sum + 4) >> 3;
        else if (top || left)
            v = (sum + 2) >> 2;
        for (int y = 0; y < 4; y++)
            memset(p + y * s, v, 4);
        return needs_missing(mode, left, top, top_left) ? 1 : 0;
    }
    // c holds E at 0..15, A at 16..31 and F at 32..47. E[0] and E[1] both take left 3, so F[1] =
    // (3 left3 + left2 + 2) >> 2; E[14] repeats above 7, so F[13] = (above6 + 3 above7 + 2) >> 2,
    // which is the bottom-right sample that mode 3's last index, 45, picks.
    uint8_t t[9], l[4];
    gather(p, s, 4, left, top, top_left, top_right, t, l);
    uint8_t c[48];
    uint8_t* e = c;
    e[0] = e[1] = l[3];
    e[2] = l[2];
    e[3] = l[1];
    e[4] = l[0];
    memcpy(e + 5, t, 9);
    e[14] = e[15] = t[8];
    for (int k = 0; k < 15; k++)
        c[16 + k] = uint8_t((e[k] + e[k + 1] + 1) >> 1);
    // Entries 31, 32 and 47 are named by no row of kIntra4x4Sources; they are zeroed so c holds no
    // undefined bytes.
    c[31] = c[32] = 0;
    for (int k = 1; k < 15; k++)
        c[32 + k] = uint8_t((e[k - 1] + 2 * e[k] + e[k + 1] + 2) >> 2);
    c[47] = 0;
    // Mode 1's first row picks 4, 4, 4, 4, i.e. E[4], the left sample of row 0; mode 0 picks 6..9,
    // the row above.
    const uint8_t* src = kIntra4x4Sources[mode];
    for (int y = 0; y < 4; y++)
        for (int x = 0; x < 4; x++)
            p[y * s + x] = c[src[4 * y + x]];
    return needs_missing(mode, left, top, top_left) ? 1 : 0;
}

int h264_predict_intra_4x4_slow(uint8_t* p, int s, int mode, bool left, bool top, bool top_left, bool top_right)
{
    uint8_t t[9], l[4];
    gather(p, s, 4, left, top, top_left, top_right, t, l);
    // Gives the same results as the tables version by evaluating predict_nxn's formulas for each
    // sample.
    predict_nxn(p, s, 4, mode, t, l, left, top);
    return needs_missing(mode, left, top, top_left) ? 1 : 0;
}

void h264_intra_8x8_filter_refs(const uint8_t* p, int s, bool left, bool top, bool top_left, bool top_right,
                                uint8_t out[25])
{
    uint8_t t[17], l[8];
    gather(p, s, 8, left, top, top_left, top_right, t, l);
    // Unavailable rows and columns hold 128 and are filtered like the others;
    // only a missing above-left sample changes the formulas next to it.
    uint8_t* ft = out + 1;
    uint8_t* fl = out + 17;
    // Each reference becomes a [1, 2, 1] average with its neighbours, and at the far ends the end
    // sample weighs three. Without the above-left sample, the first above and left entries use 3 x
    // own + next: t[1] = 100, t[2] = 104 gives (300 + 104 + 2) >> 2 = 101.
    ft[0] = uint8_t(top_left ? (t[0] + 2 * t[1] + t[2] + 2) >> 2 : (3 * t[1] + t[2] + 2) >> 2);
    for (int x = 1; x < 15; x++)
        ft[x] = uint8_t((t[x] + 2 * t[x + 1] + t[x + 2] + 2) >> 2);
    ft[15] = uint8_t((t[15] + 3 * t[16] + 2) >> 2);
    out[0] = uint8_t((t[1] + 2 * t[0] + l[0] + 2) >> 2);
    fl[0] = uint8_t(top_left ? (t[0] + 2 * l[0] + l[1] + 2) >> 2 : (3 * l[0] + l[1] + 2) >> 2);
    for (int y = 1; y < 7; y++)
        fl[y] = uint8_t((l[y - 1] + 2 * l[y] + l[y + 1] + 2) >> 2);
    fl[7] = uint8_t((l[6] + 3 * l[7] + 2) >> 2);
}

int h264_predict_intra_8x8_slow(uint8_t* p, int s, int mode, bool left, bool top, bool top_left, bool top_right)
{
    uint8_t f[25];
    h264_intra_8x8_filter_refs(p, s, left, top, top_left, top_right, f);
    // f keeps gather's layout, with f[0] above-left and f[1..16] above, so P in predict_nxn reads
    // the filtered samples unchanged, with f + 17 as the left column.
    predict_nxn(p, s, 8, mode, f, f + 17, left, top);
    return needs_missing(mode, left, top, top_left) ? 1 : 0;
}

void h264_predict_intra_chroma(uint8_t* p, int s, const uint8_t* top_row, int mode, bool left, bool top)
{
    auto L = [&](int i) { return int(p[i * s - 1]); };
    // Chroma modes are numbered differently: 0 and out-of-range modes are DC, 1 is horizontal, 2
    // is vertical from top_row, and 3 is plane.
    switch (mode) {
    case 1:
        for (int y = 0; y < 8; y++)
            memset(p + y * s, L(y), 8);
        return;
    case 2:
        for (int y = 0; y < 8; y++)
            if (top)
                memcpy(p + y * s, top_row, 8);
            else
                memset(p + y * s, 128, 8);
        return;
    case 3: {
        auto T = [&](int x) { return int(top_row[x]); };  // top_row[-1] is the above-left sample
        auto Lf = [&](int y) { return y < 0 ? int(top_row[-1]) : L(y); };
        int h = 0, v = 0;
        for (int i = 0; i < 4; i++) {
            h += (i + 1) * (T(4 + i) - T(2 - i));
            v += (i + 1) * (Lf(4 + i) - Lf(2 - i));
        }
        const int a = 16 * (L(7) + T(7));
        // With eight samples per side the slope scale is 34/64 and the centre offset is 3: with
        // L(7) = T(7) = 80 and flat edges, every sample is (2560 + 16) >> 5 = 80.
        const int b = (34 * h + 32) >> 6, c = (34 * v + 32) >> 6;
        for (int y = 0; y < 8; y++)
            for (int x = 0; x < 8; x++)
                p[y * s + x] = clip255((a + b * (x - 3) + c * (y - 3) + 16) >> 5);
        return;
    }
    default:
        // DC is computed per 4x4 quadrant: the two diagonal quadrants average both sides when both
        // exist; the top-right quadrant prefers its four above samples and the bottom-left its
        // four left samples, each falling back to the other side, and neither side gives 128.
        for (int qy = 0; qy < 2; qy++)
            for (int qx = 0; qx < 2; qx++) {
                int st = 0, sl = 0;
                for (int i = 0; i < 4; i++) {
                    st += top ? top_row[4 * qx + i] : 0;
                    sl += left ? L(4 * qy + i) : 0;
                }
                int v = 128;
                const bool diagonal = qx == qy;
                if (diagonal && top && left)
                    v = (st + sl + 4) >> 3;
                else if (diagonal ? top : (qx == 1 ? top : !left && top))
                    v = (st + 2) >> 2;
                else if (left)
                    v = (sl + 2) >> 2;
                else if (top)
                    v = (st + 2) >> 2;
                h264_set_block_2d(p + 4 * qy * s + 4 * qx, s, 4, 4, uint8_t(v));
            }
        return;
    }
}

uint32_t h264_intra_chroma_sad(uint8_t* p, int s, const uint8_t* top_row, int mode, bool left, bool top,
                               bool top_left, const uint8_t* src, int src_s)
{
    // Modes whose neighbours are missing return 0xffffff, above any real SAD of 64 samples (at
    // most 64 x 255 = 16320), so they lose every comparison.
    if (((mode == 1 || mode == 3) && !left) || ((mode == 2 || mode == 3) && !top) || (mode == 3 && !top_left))
        return 0xffffff;
    // The prediction is written into p, so afterwards p holds the last mode tried.
    h264_predict_intra_chroma(p, s, top_row, mode, left, top);
    uint32_t sad = 0;
    for (int y = 0; y < 8; y++)
        for (int x = 0; x < 8; x++)
            sad += uint32_t(abs(p[y * s + x] - src[y * src_s + x]));
    return sad;
}

// Returns 0 without reading its arguments.
int h264_detect_edges(const uint8_t*, int, int) { return 0; }
