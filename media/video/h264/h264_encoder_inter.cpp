#include "media/video/h264/h264_encoder_inter.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "media/video/h264/h264_encoder_slice.h"

namespace {

struct neighbour
{
    bool available;
    int ref;
    int x, y;
};

neighbour neighbour_at(const h264_encoder_inter_picture* pic, int column, int row)
{
    neighbour n{false, -1, 0, 0};
    if (column < 0 || row < 0 || column >= pic->mb_width)
        return n;
    const int idx = row * pic->mb_width + column;
    if (idx < pic->first_mb)
        return n;
    const h264_encoder_mb_motion& m = pic->motion[idx];
    n.available = true;
    n.ref = m.ref;
    if (m.ref >= 0) {
        n.x = m.mvx;
        n.y = m.mvy;
    }
    return n;
}

int median(int a, int b, int c) { return std::max(std::min(a, b), std::min(std::max(a, b), c)); }

// Bits of a signed Exp-Golomb code.
int se_bits(int v)
{
    const uint32_t k = v <= 0 ? uint32_t(-2 * v) : uint32_t(2 * v - 1);
    int n = 0;
    while ((k + 1) >> (n + 1))
        n++;
    return 2 * n + 1;
}

uint32_t sad_16x16(const uint8_t* a, int sa, const uint8_t* b, int sb, uint32_t stop)
{
    uint32_t sad = 0;
    for (int y = 0; y < 16 && sad < stop; y++)
        for (int x = 0; x < 16; x++)
            sad += uint32_t(abs(a[y * sa + x] - b[y * sb + x]));
    return sad;
}

// Chroma prediction of an 8x8 block at (x, y) in chroma samples with the
// vector in eighth samples; sample positions outside the plane are clamped.
void chroma_prediction(const uint8_t* ref, int stride, int width, int height, int x, int y, int mvx, int mvy,
                       uint8_t* dst, int ds)
{
    const int fx = mvx & 7, fy = mvy & 7;
    const int bx = x + (mvx >> 3), by = y + (mvy >> 3);
    auto at = [&](int xx, int yy) {
        xx = std::clamp(xx, 0, width - 1);
        yy = std::clamp(yy, 0, height - 1);
        return int(ref[yy * stride + xx]);
    };
    for (int j = 0; j < 8; j++)
        for (int i = 0; i < 8; i++) {
            const int a = at(bx + i, by + j), b = at(bx + i + 1, by + j);
            const int c = at(bx + i, by + j + 1), d = at(bx + i + 1, by + j + 1);
            dst[j * ds + i] =
                uint8_t(((8 - fx) * (8 - fy) * a + fx * (8 - fy) * b + (8 - fx) * fy * c + fx * fy * d + 32) >> 6);
        }
}

// Luma prediction of the macroblock with a quarter-sample vector: the
// six-tap half samples and averaged quarter samples of the standard, with
// sample positions outside the picture clamped to its edge.
void luma_prediction(const h264_encoder_inter_picture* pic, int column, int row, int mvx, int mvy, uint8_t* dst,
                     int ds)
{
    const uint8_t* ref = pic->ref[0];
    const int rs = pic->ref_stride[0];
    const int width = pic->mb_width * 16, height = pic->mb_height * 16;
    const int x0 = column * 16 + (mvx >> 2), y0 = row * 16 + (mvy >> 2);
    const int fx = mvx & 3, fy = mvy & 3;
    if (fx == 0 && fy == 0 && x0 >= 0 && y0 >= 0 && x0 + 16 <= width && y0 + 16 <= height) {
        for (int j = 0; j < 16; j++)
            memcpy(dst + j * ds, ref + (y0 + j) * rs + x0, 16);
        return;
    }
    // The block's neighbourhood (2 samples before, 3 after) with clamped
    // positions, then the unrounded horizontal half samples of every row
    // and the vertical ones of the block rows; each sample is then a table read.
    uint8_t w[21][22];
    for (int yy = 0; yy < 21; yy++) {
        const uint8_t* r = ref + std::clamp(y0 + yy - 2, 0, height - 1) * rs;
        for (int xx = 0; xx < 22; xx++)
            w[yy][xx] = r[std::clamp(x0 + xx - 2, 0, width - 1)];
    }
    auto tap = [](int a, int b, int c, int d, int e, int f) { return a - 5 * b + 20 * c + 20 * d - 5 * e + f; };
    auto clip = [](int v) { return uint8_t(v < 0 ? 0 : (v > 255 ? 255 : v)); };
    // G(x, y) of block coordinates: w[y + 2][x + 2].
    int b1[21][17]; // half sample right of (x, y), rows -2..18
    for (int yy = 0; yy < 21; yy++)
        for (int xx = 0; xx < 17; xx++)
            b1[yy][xx] = tap(w[yy][xx], w[yy][xx + 1], w[yy][xx + 2], w[yy][xx + 3], w[yy][xx + 4], w[yy][xx + 5]);
    uint8_t hb[16][17]; // rounded half sample below (x, y), x 0..16
    uint8_t bb[17][16]; // rounded half sample right of (x, y), y 0..16
    uint8_t jj[16][16];
    for (int yy = 0; yy < 16; yy++)
        for (int xx = 0; xx < 17; xx++) {
            const int c = xx + 2;
            hb[yy][xx] =
                clip((tap(w[yy][c], w[yy + 1][c], w[yy + 2][c], w[yy + 3][c], w[yy + 4][c], w[yy + 5][c]) + 16) >> 5);
        }
    for (int yy = 0; yy < 17; yy++)
        for (int xx = 0; xx < 16; xx++)
            bb[yy][xx] = clip((b1[yy + 2][xx] + 16) >> 5);
    for (int yy = 0; yy < 16; yy++)
        for (int xx = 0; xx < 16; xx++)
            jj[yy][xx] = clip((tap(b1[yy][xx], b1[yy + 1][xx], b1[yy + 2][xx], b1[yy + 3][xx], b1[yy + 4][xx],
                                   b1[yy + 5][xx]) +
                               512) >>
                              10);
    for (int yy = 0; yy < 16; yy++)
        for (int xx = 0; xx < 16; xx++) {
            const int G = w[yy + 2][xx + 2];
            const int b = bb[yy][xx], h = hb[yy][xx], j = jj[yy][xx];
            int v;
            switch (fy * 4 + fx) {
            case 0: v = G; break;
            case 1: v = (G + b + 1) >> 1; break;
            case 2: v = b; break;
            case 3: v = (w[yy + 2][xx + 3] + b + 1) >> 1; break;
            case 4: v = (G + h + 1) >> 1; break;
            case 5: v = (b + h + 1) >> 1; break;
            case 6: v = (b + j + 1) >> 1; break;
            case 7: v = (b + hb[yy][xx + 1] + 1) >> 1; break;
            case 8: v = h; break;
            case 9: v = (h + j + 1) >> 1; break;
            case 10: v = j; break;
            case 11: v = (j + hb[yy][xx + 1] + 1) >> 1; break;
            case 12: v = (w[yy + 3][xx + 2] + h + 1) >> 1; break;
            case 13: v = (h + bb[yy + 1][xx] + 1) >> 1; break;
            case 14: v = (j + bb[yy + 1][xx] + 1) >> 1; break;
            default: v = (hb[yy][xx + 1] + bb[yy + 1][xx] + 1) >> 1; break;
            }
            dst[yy * ds + xx] = uint8_t(v);
        }
}

// Motion-compensated prediction of the macroblock into the reconstruction.
void predict(const h264_encoder_inter_picture* pic, const h264_encoder_mb_pixels* px, int column, int row, int mvx,
             int mvy)
{
    luma_prediction(pic, column, row, mvx, mvy, px->rec_y, px->rec_stride_y);
    const int cw = pic->mb_width * 8, ch = pic->mb_height * 8;
    chroma_prediction(pic->ref[1], pic->ref_stride[1], cw, ch, column * 8, row * 8, mvx, mvy, px->rec_u,
                      px->rec_stride_uv);
    chroma_prediction(pic->ref[2], pic->ref_stride[2], cw, ch, column * 8, row * 8, mvx, mvy, px->rec_v,
                      px->rec_stride_uv);
}

// A skipped macroblock: the prediction of the skip vector stands.
int code_skip(h264_encoder_inter_picture* pic, const h264_encoder_mb_pixels* px, int column, int row, int mvx,
              int mvy, uint8_t* out)
{
    if (px->modes != nullptr)
        for (int y = 0; y < 4; y++)
            memset(px->modes + y * px->mode_stride, 2, 4);
    auto* d = reinterpret_cast<h264_inter_descriptor_t*>(out);
    memset(d, 0, sizeof(*d));
    d->base.kind = H264_DESC_P16x16;
    d->base.column = uint16_t(column);
    d->base.row = uint16_t(row);
    d->base.flags = uint16_t(px->avail);
    d->p16x16 = 1;
    d->skippable = 1;
    d->zero_vector = mvx == 0 && mvy == 0;
    d->base.size = uint16_t(sizeof(h264_inter_descriptor_t));
    predict(pic, px, column, row, mvx, mvy);
    pic->motion[row * pic->mb_width + column] = {0, int16_t(mvx), int16_t(mvy)};
    return d->base.size;
}

} // namespace

void h264_encoder_predict_vectors(const h264_encoder_inter_picture* pic, int column, int row, int* mvp_x,
                                  int* mvp_y, int* skip_x, int* skip_y)
{
    const neighbour a = neighbour_at(pic, column - 1, row);
    const neighbour b = neighbour_at(pic, column, row - 1);
    neighbour c = neighbour_at(pic, column + 1, row - 1);
    if (!c.available)
        c = neighbour_at(pic, column - 1, row - 1);
    if (!b.available && !c.available && a.available) {
        *mvp_x = a.x;
        *mvp_y = a.y;
    } else {
        const int matches = (a.ref == 0) + (b.ref == 0) + (c.ref == 0);
        if (matches == 1) {
            const neighbour& m = a.ref == 0 ? a : (b.ref == 0 ? b : c);
            *mvp_x = m.x;
            *mvp_y = m.y;
        } else {
            *mvp_x = median(a.x, b.x, c.x);
            *mvp_y = median(a.y, b.y, c.y);
        }
    }
    if (!a.available || !b.available || (a.ref == 0 && a.x == 0 && a.y == 0) ||
        (b.ref == 0 && b.x == 0 && b.y == 0)) {
        *skip_x = *skip_y = 0;
    } else {
        *skip_x = *mvp_x;
        *skip_y = *mvp_y;
    }
}

int h264_encode_p_macroblock(const h264_encoder_quant* q, const h264_encoder_mb_pixels* px,
                             h264_encoder_inter_picture* pic, int column, int row, uint8_t* out,
                             uint16_t* chroma_levels)
{
    int mvp_x, mvp_y, skip_x, skip_y;
    h264_encoder_predict_vectors(pic, column, row, &mvp_x, &mvp_y, &skip_x, &skip_y);

    // Whole-sample search around the predicted vector and the zero vector,
    // every candidate keeping the block inside the picture.
    const int max_x = (pic->mb_width - 1 - column) * 16, min_x = -column * 16;
    const int max_y = (pic->mb_height - 1 - row) * 16, min_y = -row * 16;
    const uint8_t* ref0 = pic->ref[0] + row * 16 * pic->ref_stride[0] + column * 16;
    int best_x = 0, best_y = 0;
    uint32_t best = UINT32_MAX;
    auto try_vector = [&](int dx, int dy) {
        if (dx < min_x || dx > max_x || dy < min_y || dy > max_y)
            return;
        const uint32_t bits = uint32_t(se_bits(4 * dx - mvp_x) + se_bits(4 * dy - mvp_y));
        const uint32_t rate = uint32_t(q->lambda) * bits;
        if (rate >= best)
            return;
        const uint32_t sad = sad_16x16(px->src_y, px->src_stride_y, ref0 + dy * pic->ref_stride[0] + dx,
                                       pic->ref_stride[0], best - rate);
        if (sad + rate < best) {
            best = sad + rate;
            best_x = dx;
            best_y = dy;
        }
    };
    // A skip whose prediction is already this close costs no search.
    uint8_t trial[256];
    {
        luma_prediction(pic, column, row, skip_x, skip_y, trial, 16);
        const uint32_t limit = uint32_t(q->lambda) * 16;
        if (sad_16x16(px->src_y, px->src_stride_y, trial, 16, limit + 1) <= limit)
            return code_skip(pic, px, column, row, skip_x, skip_y, out);
    }
    // Diamond steps of 4, 2 and 1 samples from the best of the predicted,
    // skip and zero vectors, each repeated while it improves, staying within
    // the search range of the predicted vector.
    const int r = pic->search_range;
    const int cx = (mvp_x + 2) >> 2, cy = (mvp_y + 2) >> 2;
    try_vector(cx, cy);
    try_vector(skip_x >> 2, skip_y >> 2);
    try_vector(0, 0);
    for (int step = 4; step >= 1; step >>= 1) {
        for (int round = 0; round < 8; round++) {
            const int ox = best_x, oy = best_y;
            static constexpr int kDiamond[4][2] = {{1, 0}, {-1, 0}, {0, 1}, {0, -1}};
            for (const auto& d : kDiamond) {
                const int x = ox + d[0] * step, y = oy + d[1] * step;
                if (abs(x - cx) <= r && abs(y - cy) <= r)
                    try_vector(x, y);
            }
            if (best_x == ox && best_y == oy)
                break;
        }
    }

    // Half- then quarter-sample refinement around the best whole vector.
    int best_qx = 4 * best_x, best_qy = 4 * best_y;
    for (int step = 2; step >= 1; step--) {
        const int ox = best_qx, oy = best_qy;
        for (int dy = -step; dy <= step; dy += step)
            for (int dx = -step; dx <= step; dx += step) {
                if (dx == 0 && dy == 0)
                    continue;
                const int vx = ox + dx, vy = oy + dy;
                const uint32_t rate = uint32_t(q->lambda) * uint32_t(se_bits(vx - mvp_x) + se_bits(vy - mvp_y));
                if (rate >= best)
                    continue;
                luma_prediction(pic, column, row, vx, vy, trial, 16);
                const uint32_t sad = sad_16x16(px->src_y, px->src_stride_y, trial, 16, best - rate);
                if (sad + rate < best) {
                    best = sad + rate;
                    best_qx = vx;
                    best_qy = vy;
                }
            }
    }

    // An intra macroblock when its prediction is clearly better.
    uint32_t intra_sad = 0;
    h264_choose_i16_mode(px, &intra_sad);
    if (intra_sad + uint32_t(q->lambda * 12) < best) {
        pic->motion[row * pic->mb_width + column] = {-1, 0, 0};
        return h264_encode_intra_macroblock(q, px, column, row, out, chroma_levels);
    }

    // Intra4x4 neighbours see an inter macroblock as DC.
    if (px->modes != nullptr)
        for (int y = 0; y < 4; y++)
            memset(px->modes + y * px->mode_stride, 2, 4);
    auto* d = reinterpret_cast<h264_inter_descriptor_t*>(out);
    memset(d, 0, sizeof(*d));
    d->base.kind = H264_DESC_P16x16;
    d->base.column = uint16_t(column);
    d->base.row = uint16_t(row);
    d->base.flags = uint16_t(px->avail);
    d->p16x16 = 1;
    const int mvx = best_qx, mvy = best_qy;
    predict(pic, px, column, row, mvx, mvy);
    uint16_t* levels = reinterpret_cast<uint16_t*>(out + sizeof(h264_inter_descriptor_t));
    const int n = h264_encoder_code_luma_4x4(q, px, &d->base, levels);
    h264_encoder_code_chroma(q, px, -1, &d->base, chroma_levels);
    const bool skip = mvx == skip_x && mvy == skip_y && d->base.cbp == 0;
    d->skippable = skip ? 1 : 0;
    d->zero_vector = mvx == 0 && mvy == 0;
    d->mvd_x[0] = int16_t(mvx - mvp_x);
    d->mvd_y[0] = int16_t(mvy - mvp_y);
    d->motion[0] = 0; // reference 0
    d->base.size = uint16_t(sizeof(h264_inter_descriptor_t) + 2 * n);
    pic->motion[row * pic->mb_width + column] = {0, int16_t(mvx), int16_t(mvy)};
    return d->base.size;
}
