// Edges: padding around the planes for motion compensation, filling up to
// the 16-aligned size, and macroblock reads with the picture's edges extended.
#include <cstring>
#include <emmintrin.h>
#include <tmmintrin.h>

#include "media/media_common/misc/zq_cpu_info.h"
#include "media/video/videosurface/videosurface_internal.h"

namespace {

// Rounds up to a multiple of 16 by adding 15 and clearing the low four bits, so 100 becomes 112
// and 112 stays 112.
int up16(int v)
{
    return (v + 15) & ~15;
}

// Same rounding to a multiple of 8, so 101 becomes 104; it sets the end row of a pad range.
int up8(int v)
{
    return (v + 7) & ~7;
}

// Byte masks: lane i set when i < n.
alignas(16) uint8_t g_keep_masks[17][16];
// Shuffle tables: lane i takes lane min(i, n - 1).
alignas(16) uint8_t g_shuffles[17][16];
// Chroma rows hold two 8-byte halves, each extended on its own.
alignas(16) uint8_t g_keep_masks_uv[9][16];
alignas(16) uint8_t g_shuffles_uv[9][16];

// Fills the four tables that the right-extension routines read, so it must run before any of them;
// vs_choose_edge_routines calls it first. For n = 5 the luma mask has lanes 0 to 4 set and the
// shuffle reads 0,1,2,3,4,4,...,4; n = 0 gives an all-zero shuffle.
void build_tables()
{
    for (int n = 0; n <= 16; n++) {
        for (int i = 0; i < 16; i++) {
            g_keep_masks[n][i] = i < n ? 0xFF : 0;
            g_shuffles[n][i] = uint8_t(n == 0 ? 0 : (i < n ? i : n - 1));
        }
    }
    for (int n = 0; n <= 8; n++) {
        for (int i = 0; i < 16; i++) {
            const int half = i / 8 * 8, j = i % 8;
            g_keep_masks_uv[n][i] = j < n ? 0xFF : 0;
            // Each half keeps its own base, so for n = 3 lanes 0..7 read 0,1,2,2,2,2,2,2 and lanes
            // 8..15 read 8,9,10,10,...; no byte crosses from the U half into the V half.
            g_shuffles_uv[n][i] = uint8_t(half + (n == 0 ? 0 : (j < n ? j : n - 1)));
        }
    }
}

// Blends each 16-byte row: lanes below valid keep their bytes and the rest take row byte valid - 1
// broadcast. Rows sit 16 bytes apart and must be 16-byte aligned for the aligned load and store.
void extend_macroblock_right_y_sse2(uint8_t* rows, int count, int valid)
{
    const __m128i keep = _mm_load_si128(reinterpret_cast<const __m128i*>(g_keep_masks[valid]));
    for (int r = 0; r < count; r++) {
        uint8_t* p = rows + 16 * r;
        const __m128i row = _mm_load_si128(reinterpret_cast<const __m128i*>(p));
        const __m128i fill = _mm_set1_epi8(char(p[valid - 1]));
        _mm_store_si128(reinterpret_cast<__m128i*>(p),
                        _mm_or_si128(_mm_and_si128(keep, row), _mm_andnot_si128(keep, fill)));
    }
}

void extend_macroblock_right_uv_sse2(uint8_t* rows, int count, int valid)
{
    const __m128i keep = _mm_load_si128(reinterpret_cast<const __m128i*>(g_keep_masks_uv[valid]));
    for (int r = 0; r < count; r++) {
        uint8_t* p = rows + 16 * r;
        const __m128i row = _mm_load_si128(reinterpret_cast<const __m128i*>(p));
        // The low 8 lanes get the last valid U byte and the high 8 lanes the last valid V byte,
        // matching the two-half mask.
        const __m128i fill = _mm_unpacklo_epi64(_mm_set1_epi8(char(p[valid - 1])), _mm_set1_epi8(char(p[8 + valid - 1])));
        _mm_store_si128(reinterpret_cast<__m128i*>(p),
                        _mm_or_si128(_mm_and_si128(keep, row), _mm_andnot_si128(keep, fill)));
    }
}

// Does the same extension with one byte shuffle per row: the table maps each lane past valid - 1
// back to that lane, so no separate fill value is needed.
__attribute__((target("ssse3"))) void extend_macroblock_right_y_sse3(uint8_t* rows, int count, int valid)
{
    const __m128i shuffle = _mm_load_si128(reinterpret_cast<const __m128i*>(g_shuffles[valid]));
    for (int r = 0; r < count; r++) {
        auto* p = reinterpret_cast<__m128i*>(rows + 16 * r);
        _mm_store_si128(p, _mm_shuffle_epi8(_mm_load_si128(p), shuffle));
    }
}

__attribute__((target("ssse3"))) void extend_macroblock_right_uv_sse3(uint8_t* rows, int count, int valid)
{
    const __m128i shuffle = _mm_load_si128(reinterpret_cast<const __m128i*>(g_shuffles_uv[valid]));
    for (int r = 0; r < count; r++) {
        auto* p = reinterpret_cast<__m128i*>(rows + 16 * r);
        _mm_store_si128(p, _mm_shuffle_epi8(_mm_load_si128(p), shuffle));
    }
}

void check_planar(videosurface_t* s)
{
    // Only planar YUV420 and the NV12/NV21 interleaved layouts pass; any other format stops with a
    // fatal assertion.
    VS_ASSERT((s->fmt==VIDEOSURFACE_PIXEL_FORMAT_YUV420) ||(s->fmt==VIDEOSURFACE_PIXEL_FORMAT_YUV_NV12) ||(s->fmt==VIDEOSURFACE_PIXEL_FORMAT_YUV_NV21));
}

// Rows the macroblock row holds in the picture; an odd last row is copied too.
int picture_rows(videosurface_t* s, int mby)
{
    // For height 100 and macroblock row 6 this gives 4; any value of 16 or more is capped at 16.
    const int left = s->height - 16 * mby;
    return left < 16 ? left : 16;
}

void luma_block(videosurface_t* s, int mbx, int mby, uint8_t* buf)
{
    const int rows = picture_rows(s, mby);
    // Reads 16 columns even in a partial last macroblock, so the plane must hold data up to the
    // 16-aligned width; the extension below overwrites the columns beyond the picture.
    const uint8_t* src = s->y + 16 * mby * s->stride_y + 16 * mbx;
    for (int r = 0; r < rows; r++)
        memcpy(buf + 16 * r, src + r * s->stride_y, 16);
    // True only in the rightmost partial column; width 100 leaves 4 valid columns, so columns 4 to
    // 15 of each row take column 3.
    if (s->width < 16 * (mbx + 1))
        vs_extend_luma_right(buf, 16, s->width % 16);
    // Rows past the picture repeat the last copied row; h is nonzero here because a multiple-of-16
    // height never enters this branch.
    if (s->height < 16 * (mby + 1)) {
        const int h = s->height % 16;
        VS_ASSERT(h!=0);
        for (int r = h; r < 16; r++)
            memcpy(buf + 16 * r, buf + 16 * (h - 1), 16);
    }
}

// 8 rows of 8 U then 8 V bytes, from planar or interleaved chroma.
void chroma_block(videosurface_t* s, int mbx, int mby, uint8_t* buf)
{
    // Chroma rows round up, so 5 luma rows left give 3 chroma rows.
    const int rows = (picture_rows(s, mby) + 1) / 2;
    for (int r = 0; r < rows; r++) {
        uint8_t* out = buf + 16 * r;
        const int row = 8 * mby + r;
        if (s->fmt == VIDEOSURFACE_PIXEL_FORMAT_YUV420) {
            memcpy(out, s->u + row * s->stride_uv + 8 * mbx, 8);
            memcpy(out + 8, s->v + row * s->stride_uv + 8 * mbx, 8);
        } else {
            const uint8_t* p = s->uv + row * s->stride_uv + 16 * mbx;
            // NV21 stores V before U, so its first byte of each pair goes to the V half at offset
            // 8 and the output stays U then V for both formats.
            const int first = s->fmt == VIDEOSURFACE_PIXEL_FORMAT_YUV_NV12 ? 0 : 8;
            for (int i = 0; i < 8; i++) {
                out[first + i] = p[2 * i];
                out[(8 - first) + i] = p[2 * i + 1];
            }
        }
    }
    if (s->width < 16 * (mbx + 1))
        vs_extend_chroma_right(buf, 8, ((s->width % 16) + 1) / 2);
    if (s->height < 16 * (mby + 1)) {
        const int c = ((s->height % 16) + 1) / 2;
        for (int r = c; r < 8; r++)
            memcpy(buf + 16 * r, buf + 16 * (c - 1), 16);
    }
}

// Replicates the byte or byte pair at left_col into the n units before it and the one at right_col
// into the n units after it, so the row needs that much room on both sides. For step 2 with
// right_col = Wr - 2, copies land at Wr, Wr + 2 and so on.
void fill_left_right(uint8_t* row, int n, int left_col, int right_col, int step)
{
    // step 1: single bytes; step 2: byte pairs.
    if (step == 1) {
        memset(row + left_col - n, row[left_col], size_t(n));
        memset(row + right_col + 1, row[right_col], size_t(n));
        return;
    }
    for (int i = 1; i <= n; i++)
        memcpy(row + left_col - i * step, row + left_col, size_t(step));
    for (int i = 0; i < n; i++)
        memcpy(row + right_col + step + i * step, row + right_col, size_t(step));
}

} // namespace

// Defaults used until vs_choose_edge_routines replaces them.
vs_extend_row16_fn vs_extend_luma_right = extend_macroblock_right_y_sse2;
vs_extend_row16_fn vs_extend_chroma_right = extend_macroblock_right_uv_sse2;

void vs_choose_edge_routines(uint32_t caps)
{
    build_tables();
    // Either capability bit selects the shuffle variants; otherwise the mask-based ones are kept.
    if (caps & (ZQ_CPU_CAP_SSSE3 | ZQ_CPU_CAP_NEON)) {
        vs_extend_luma_right = extend_macroblock_right_y_sse3;
        vs_extend_chroma_right = extend_macroblock_right_uv_sse3;
    } else {
        vs_extend_luma_right = extend_macroblock_right_y_sse2;
        vs_extend_chroma_right = extend_macroblock_right_uv_sse2;
    }
}

// Pads rows start to start + rows, with the end rounded up to a multiple of 8, by replicating edge
// samples P bytes out for luma and P / 2 for chroma. The top border is only written for a range
// starting at row 0 and the bottom only once the range reaches the 16-aligned height. Works on the
// 16-aligned size, so the area beyond the picture should already be filled, as
// videosurface_extend_right_bottom_16 does.
void videosurface_pad(videosurface_t* s, int start, int rows)
{
    VS_ASSERT(s!=0);
    check_planar(s);
    const int P = s->pad;
    if (P == 0)
        return;
    const int end = up8(start + rows);
    const int Wr = up16(s->width);
    const int Hr = up16(s->height);
    // Chroma has half the resolution, so its pad is half: with P = 32 each chroma plane gets 16
    // samples per side.
    const int n = P / 2;
    const bool planar = s->fmt == VIDEOSURFACE_PIXEL_FORMAT_YUV420;
    for (int r = start; r < end; r++)
        fill_left_right(s->y + r * s->stride_y, P, 0, Wr - 1, 1);
    // Luma row r pairs with chroma row r / 2, so an 8-aligned end keeps both ranges whole.
    for (int r = start / 2; r < end / 2; r++) {
        if (planar) {
            fill_left_right(s->u + r * s->stride_uv, n, 0, Wr / 2 - 1, 1);
            fill_left_right(s->v + r * s->stride_uv, n, 0, Wr / 2 - 1, 1);
        } else {
            // Interleaved chroma moves in U,V byte pairs, and the last pair starts at Wr - 2.
            fill_left_right(s->uv + r * s->stride_uv, n, 0, Wr - 2, 2);
        }
    }
    const size_t luma_span = size_t(Wr + 2 * P);
    // Row widths including both borders: planar chroma has Wr / 2 samples plus n per side,
    // interleaved has Wr bytes plus 2n bytes per side.
    const size_t chroma_span = planar ? size_t(Wr / 2 + 2 * n) : size_t(Wr + 4 * n);
    const int chroma_left = planar ? n : 2 * n;
    auto copy_chroma_row = [&](int to, int from) {
        if (planar) {
            memcpy(s->u + to * s->stride_uv - chroma_left, s->u + from * s->stride_uv - chroma_left, chroma_span);
            memcpy(s->v + to * s->stride_uv - chroma_left, s->v + from * s->stride_uv - chroma_left, chroma_span);
        } else {
            memcpy(s->uv + to * s->stride_uv - chroma_left, s->uv + from * s->stride_uv - chroma_left, chroma_span);
        }
    };
    // Row 0 got its side padding in the loop above because start is 0, so the copied top rows
    // include their corners.
    if (start == 0) {
        for (int r = 1; r <= P; r++)
            memcpy(s->y - r * s->stride_y - P, s->y - P, luma_span);
        for (int r = 1; r <= n; r++)
            copy_chroma_row(-r, 0);
    }
    // For height 100 and P = 32, Hr is 112 and rows 112 to 143 copy row 111, which lies in the
    // already filled 16-aligned area.
    if (end >= Hr) {
        for (int r = Hr; r < Hr + P; r++)
            memcpy(s->y + r * s->stride_y - P, s->y + (Hr - 1) * s->stride_y - P, luma_span);
        for (int r = Hr / 2; r < Hr / 2 + n; r++)
            copy_chroma_row(r, Hr / 2 - 1);
    }
}

void videosurface_pad(videosurface_t* s)
{
    VS_ASSERT(s!=0);
    // Pads the whole surface in one pass, from row 0 to the 16-aligned height.
    videosurface_pad(s, 0, up16(s->height));
}

// Fills the area between the picture size and the 16-aligned size by repeating the last column,
// then the last row; width 100 and height 90 fill columns 100 to 111 of rows 0 to 89, then rows 90
// to 95 from row 89. It waits for all planes first.
void videosurface_extend_right_bottom_16(videosurface_t* s)
{
    if (s == nullptr)
        return;
    const int w = s->width, h = s->height;
    const int Wr = up16(w), Hr = up16(h);
    if (s->fmt == VIDEOSURFACE_PIXEL_FORMAT_RGB32) {
        videosurface_sync(s, VIDEOSURFACE_PLANE_ALL);
        for (int r = 0; r < h; r++) {
            uint32_t* row = s->rgb32 + r * s->stride_rgb;
            for (int c = w; c < Wr; c++)
                row[c] = row[w - 1];
        }
        for (int r = h; r < Hr; r++)
            memcpy(s->rgb32 + r * s->stride_rgb, s->rgb32 + (h - 1) * s->stride_rgb, size_t(Wr) * 4);
        return;
    }
    check_planar(s);
    VS_ASSERT(!videosurface_has_alpha(s));
    videosurface_sync(s, VIDEOSURFACE_PLANE_ALL);
    const bool planar = s->fmt == VIDEOSURFACE_PIXEL_FORMAT_YUV420;
    const int ch = (h + 1) / 2;
    if (w % 16 != 0) {
        for (int r = 0; r < h; r++)
            memset(s->y + r * s->stride_y + w, s->y[r * s->stride_y + w - 1], size_t(Wr - w));
        // For width 100 this is column 49, so planar columns 50 to 55 take its value.
        const int last = (w + 1) / 2 - 1;   // last picture chroma column
        for (int r = 0; r < ch; r++) {
            if (planar) {
                uint8_t* u = s->u + r * s->stride_uv;
                uint8_t* v = s->v + r * s->stride_uv;
                memset(u + last + 1, u[last], size_t(Wr / 2 - last - 1));
                memset(v + last + 1, v[last], size_t(Wr / 2 - last - 1));
            } else {
                uint8_t* uv = s->uv + r * s->stride_uv;
                // Interleaved rows copy the last U,V pair into each later pair up to byte Wr.
                for (int c = last + 1; c < Wr / 2; c++)
                    memcpy(uv + 2 * c, uv + 2 * last, 2);
            }
        }
    }
    // Luma rows are copied at the full 16-aligned width after the column fill, so the corner also
    // takes the last pixel.
    for (int r = h; r < Hr; r++)
        memcpy(s->y + r * s->stride_y, s->y + (h - 1) * s->stride_y, size_t(Wr));
    // The last chroma row holding picture data (also for odd heights).
    for (int r = ch; r < Hr / 2; r++) {
        if (planar) {
            memcpy(s->u + r * s->stride_uv, s->u + (ch - 1) * s->stride_uv, size_t(Wr / 2));
            memcpy(s->v + r * s->stride_uv, s->v + (ch - 1) * s->stride_uv, size_t(Wr / 2));
        } else {
            memcpy(s->uv + r * s->stride_uv, s->uv + (ch - 1) * s->stride_uv, size_t(Wr));
        }
    }
}

void videosurface_get_extended_mb_luma(videosurface_t* s, int mbx, int mby, uint8_t* buf)
{
    // Accepts only planar YUV420; videosurface_get_extended_mb also takes NV12 and NV21.
    VS_ASSERT_TEXT(s->fmt == VIDEOSURFACE_PIXEL_FORMAT_YUV420, "0");
    // buf receives 16 rows of 16 bytes, with right and bottom edges extended for a partial
    // macroblock.
    luma_block(s, mbx, mby, buf);
}

void videosurface_get_extended_mb_chroma(videosurface_t* s, int mbx, int mby, uint8_t* buf)
{
    VS_ASSERT_TEXT(s->fmt == VIDEOSURFACE_PIXEL_FORMAT_YUV420, "0");
    // buf receives 8 rows of 16 bytes, 8 U then 8 V per row.
    chroma_block(s, mbx, mby, buf);
}

void videosurface_get_extended_mb(videosurface_t* s, int mbx, int mby, uint8_t* luma, uint8_t* chroma)
{
    VS_ASSERT_TEXT(s->fmt == VIDEOSURFACE_PIXEL_FORMAT_YUV420 || s->fmt == VIDEOSURFACE_PIXEL_FORMAT_YUV_NV12 ||
                       s->fmt == VIDEOSURFACE_PIXEL_FORMAT_YUV_NV21,
                   "0");
    luma_block(s, mbx, mby, luma);
    chroma_block(s, mbx, mby, chroma);
}
