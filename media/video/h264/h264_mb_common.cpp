// Neighbour macroblocks and motion vector prediction, shared by both entropy
// modes.

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "media/video/h264/h264_decoder_internal.h"

namespace {

int median(int a, int b, int c) { return a + b + c - std::min(a, std::min(b, c)) - std::max(a, std::max(b, c)); }

} // namespace

void h264_get_neighbours(h264_slice* s, int addr, h264_neighbours* n)
{
    const int w = s->decoder->width_in_mbs;
    h264_get_neighbours_at(s, addr % w, addr / w, n);
}

namespace {

struct neighbour_motion
{
    bool available;
    int ref;
    int mv[2];
};

__attribute__((always_inline)) inline neighbour_motion motion_at(const h264_neighbours& n, int x, int y, int cur_x,
                                                                 int cur_y)
{
    neighbour_motion r{false, -1, {0, 0}};
    int bx, by;
    const h264_mb_info* m = h264_block_at(n, x, y, cur_x, cur_y, &bx, &by);
    if (!m)
        return r;
    r.available = true;
    if (h264_mb_is_intra(m->kind))
        return r;
    r.ref = m->ref[(by >> 1) * 2 + (bx >> 1)];
    r.mv[0] = m->mv[by * 4 + bx][0];
    r.mv[1] = m->mv[by * 4 + bx][1];
    return r;
}

// Both halves in one store: callers read the vector back as one word, which
// two 16-bit stores could not forward.
inline void put_mv(int16_t* mvp, int x, int y)
{
    const uint32_t pair = uint32_t(uint16_t(x)) | uint32_t(uint16_t(y)) << 16;
    memcpy(mvp, &pair, 4);
}

// Inline so that the whole-macroblock calls (P_Skip, P_16x16) fold to fixed
// neighbour blocks.
__attribute__((always_inline)) inline void predict_mv(const h264_neighbours& n, int bx, int by, int bw, int shape,
                                                      int ref, int16_t* mvp)
{
    neighbour_motion a = motion_at(n, bx - 1, by, bx, by);
    neighbour_motion b = motion_at(n, bx, by - 1, bx, by);
    neighbour_motion c = motion_at(n, bx + bw, by - 1, bx, by);
    if (!c.available)
        c = motion_at(n, bx - 1, by - 1, bx, by);
    if (shape == 1) {  // 16x8
        if (by == 0 && b.ref == ref) {
            put_mv(mvp, b.mv[0], b.mv[1]);
            return;
        }
        if (by != 0 && a.ref == ref) {
            put_mv(mvp, a.mv[0], a.mv[1]);
            return;
        }
    } else if (shape == 2) {  // 8x16
        if (bx == 0 && a.ref == ref) {
            put_mv(mvp, a.mv[0], a.mv[1]);
            return;
        }
        if (bx != 0 && c.ref == ref) {
            put_mv(mvp, c.mv[0], c.mv[1]);
            return;
        }
    }
    if (!b.available && !c.available && a.available) {
        b = a;
        c = a;
    }
    const int matches = (a.ref == ref) + (b.ref == ref) + (c.ref == ref);
    if (matches == 1) {
        const neighbour_motion& m = a.ref == ref ? a : (b.ref == ref ? b : c);
        put_mv(mvp, m.mv[0], m.mv[1]);
        return;
    }
    put_mv(mvp, median(a.mv[0], b.mv[0], c.mv[0]), median(a.mv[1], b.mv[1], c.mv[1]));
}

} // namespace

void h264_predict_mv(const h264_neighbours& n, int bx, int by, int bw, int shape, int ref, int16_t* mvp)
{
    if (bx == 0 && by == 0 && bw == 4 && shape == 0)
        predict_mv(n, 0, 0, 4, 0, ref, mvp);
    else
        predict_mv(n, bx, by, bw, shape, ref, mvp);
}

void h264_predict_skip_mv(const h264_neighbours& n, int16_t* mv)
{
    put_mv(mv, 0, 0);
    if (!n.a || !n.b)
        return;
    neighbour_motion a = motion_at(n, -1, 0, 0, 0);
    neighbour_motion b = motion_at(n, 0, -1, 0, 0);
    if ((a.ref == 0 && a.mv[0] == 0 && a.mv[1] == 0) || (b.ref == 0 && b.mv[0] == 0 && b.mv[1] == 0))
        return;
    predict_mv(n, 0, 0, 4, 0, 0, mv);
}

void h264_fill_motion(h264_mb_info* m, int bx, int by, int bw, int bh, int ref, const int16_t* mv)
{
    // Each (x, y) pair as one 32-bit word, a row of the partition at a time.
    // The two halves are loaded on their own: callers have just stored them
    // one by one, and a 32-bit load of the two would wait for both stores.
    const __m128i one = _mm_insert_epi16(_mm_cvtsi32_si128(uint16_t(mv[0])), mv[1], 1);
    const __m128i four = _mm_shuffle_epi32(one, 0);
    const uint32_t pair = uint32_t(_mm_cvtsi128_si32(one));
    if (bw == 4 && bh == 4) {
        for (int i = 0; i < 4; i++)
            _mm_storeu_si128(reinterpret_cast<__m128i*>(m->mv[4 * i]), four);
        memset(m->ref, ref, sizeof m->ref);
        return;
    }
    for (int y = by; y < by + bh; y++) {
        int16_t* row = m->mv[y * 4 + bx];
        if (bw == 4)
            _mm_storeu_si128(reinterpret_cast<__m128i*>(row), four);
        else if (bw == 2)
            _mm_storel_epi64(reinterpret_cast<__m128i*>(row), four);
        else
            for (int x = 0; x < bw; x++)
                memcpy(row + 2 * x, &pair, 4);
    }
    for (int y = by >> 1; y < (by + bh + 1) >> 1; y++)
        for (int x = bx >> 1; x < (bx + bw + 1) >> 1; x++)
            m->ref[y * 2 + x] = int8_t(ref);
}
