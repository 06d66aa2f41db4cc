// Serialised forms of layout information. Version 3 writes every field in
// full; versions 4 and 5 predict most fields from the header and the panes
// before them, size every field to the largest value written in full, and end
// in a 16-bit check value derived from the layout hash. The reader also takes
// version 6, read exactly as version 5.

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "common/zq_environment/zq_environment_assert.h"
#include "common/zq_media_log/zq_media_log.h"
#include "media/media_common/bitstream/bitstream.h"
#include "media/media_common/include/media_marker.h"
#include "media/media_common/zq_media_util/zq_media_assert.h"
#include "media/media_common/zq_media_util/zq_packed_parameters.h"
#include "media/video/layout/layout.h"

namespace {

// Returns how many bits v needs: 0 for 0, otherwise the index of the highest set bit plus one. For
// example, 1280 gives 11 and 720 gives 10. Zero is handled separately because __builtin_clz is
// undefined for 0.
int bit_length(uint32_t v)
{
    return v == 0 ? 0 : 32 - __builtin_clz(v);
}

// Grid predictor of pane positions: the next pane to the right, the next
// pane of the previous row, or the start of the next row.
struct position_predictor
{
    // The guess for the next pane. It is zero-initialised through {}, so the first pane of a
    // layout is predicted at 0,0 with size 0x0.
    uint16_t pred_x, pred_y, pred_w, pred_h;
    // Spacing between neighbouring panes. The first pane sets it to min(x, y), and each later pane
    // on the same row sets it to its distance from the previous pane's right edge. It is added
    // both when predicting the next column and when predicting the next row.
    uint16_t gap;
    uint16_t prev_x, prev_y, prev_w, prev_h;
    int count, prev_count;
    // x and width of each column of the current row, for at most 16 columns. The slots at and
    // beyond the current index still hold the previous row's values, so a new row is compared
    // against them. prev_count is the number of columns the previous row had.
    uint16_t row_x[16], row_w[16];

    // Worked example for a 2x2 grid of 640x360 panes. Pane 0 at 0,0 predicts 640,0 at 640x360.
    // That guess matches pane 1 exactly. Pane 2 at 0,360 starts a row, matches column 0 of the
    // previous row, and so predicts column 1 at 640,360. That guess matches pane 3 exactly. Reader
    // and writer must call this in the same order with the same values.
    void update(uint16_t x, uint16_t y, uint16_t w, uint16_t h)
    {
        if (prev_w == 0)
            gap = std::min(x, y);
        else if (y == prev_y)
            gap = uint16_t(x - (prev_x + prev_w));
        // A pane at or left of the previous pane's x starts a new row. The finished row's column
        // count is kept in prev_count.
        if (x <= prev_x) {
            prev_count = count;
            count = 0;
        }
        const int i = count;
        // The pane lines up with the same column of the previous row. If that row had a further
        // column, the prediction is that column at the same y. Otherwise it is the row's first
        // column one row lower, at y + h + gap.
        if (i < 16 && row_x[i] == x && row_w[i] == w) {
            if (i + 1 < prev_count) {
                pred_x = row_x[i + 1];
                pred_y = y;
                pred_w = row_w[i + 1];
                pred_h = h;
            } else {
                pred_x = row_x[0];
                pred_y = uint16_t(y + h + gap);
                pred_w = row_w[0];
                pred_h = h;
            }
        } else {
            // Without a column match, the guess is a same-sized neighbour directly to the right,
            // one gap away.
            pred_x = uint16_t(x + w + gap);
            pred_y = y;
            pred_w = w;
            pred_h = h;
        }
        // Only the first 16 columns are recorded. After that, count stays at 16, so every later
        // pane on the row takes the right-neighbour guess.
        if (i <= 15) {
            row_x[i] = x;
            row_w[i] = w;
            count = i + 1;
        }
        prev_x = x;
        prev_y = y;
        prev_w = w;
        prev_h = h;
    }
};

// Each class gets its own bit width: horizontal values, vertical values and pane flags.
enum field_class { CLASS_X, CLASS_Y, CLASS_F };

// Writes nothing. It only asserts that bits fits in num_bits.
void write_pred(bs_wr_t*, uint32_t bits, int num_bits, uint32_t)
{
    ZQ_FATAL_ASSERT(!(bits&~((1u<<num_bits)-1)));
}

// Range guard that the sink runs before every raw write narrower than 32 bits.
void write_check(uint32_t value, int n)
{
    write_pred(nullptr, value, n, 0);
}

// Version 4 and 5 writer in two passes over the same field sequence: the
// first measures (which values go in full, and their largest per class), the
// second writes.
struct v45_sink
{
    // False in the measuring pass, which only counts bits and leaves bw unused.
    bool writing;
    bs_wr_t* bw;
    // Bit width per field class. The measuring pass sets all three to 1. The writing pass uses the
    // widths derived from largest.
    int nb[3];
    // Largest value per class that missed its prediction and goes in full. Only the measuring pass
    // fills it.
    uint32_t largest[3];
    int bits;

    // In both passes, bits advances by n, so the two passes can be compared at the end.
    void raw(uint32_t value, int n)
    {
        if (writing) {
            if (n < 32)
                write_check(value, n);
            bs_wr_write(bw, value, n);
        }
        bits += n;
    }

    // A correct prediction costs one 1 bit. A miss costs a 0 bit followed by the value in its
    // class width.
    void pred(uint32_t value, uint32_t prediction, field_class c)
    {
        if (value == prediction) {
            raw(1, 1);
            return;
        }
        // The width is not known yet, so the pass counts only the flag bit here and tallies the
        // miss in full. The serialiser later adds full[c] * width.
        if (!writing) {
            largest[c] = std::max(largest[c], value);
            bits += 1 + 0;   // the value's width is added once widths are known
            full[c]++;
            return;
        }
        raw(0, 1);
        raw(value, nb[c]);
    }

    // Number of values per class sent in full, counted by the measuring pass.
    int full[3];
};

// Emits the header, then per-pane fields, then the supplement and the check value. Fields are
// predicted from earlier ones. read_v456 must read them in exactly this order, with the same
// predictions.
void write_v45(const layout_info_t* li, v45_sink& s, int version, const uint8_t* supplement, int supplement_length,
               uint32_t check)
{
    s.raw(uint32_t(version), 4);
    s.raw(li->flags, 8);
    s.raw(li->num_panes, 8);
    // Each width is stored minus one in 4 bits, so widths of 1 to 16 fit. The reader's width()
    // adds the one back.
    s.raw(uint32_t(s.nb[CLASS_X] - 1), 4);
    s.raw(uint32_t(s.nb[CLASS_Y] - 1), 4);
    s.raw(uint32_t(s.nb[CLASS_F] - 1), 4);
    s.raw(li->size_hint_w, s.nb[CLASS_X]);
    s.raw(li->size_hint_h, s.nb[CLASS_Y]);
    if (li->flags & LAYOUT_FLAG_HAS_LOGICAL_INFO) {
        s.pred(li->lgl_w, li->size_hint_w, CLASS_X);
        s.pred(li->lgl_h, li->size_hint_h, CLASS_Y);
    }
    if (li->flags & LAYOUT_FLAG_HAS_DOCK) {
        // The dock bounds are predicted as half the size hint width and half the size hint height.
        s.pred(li->dock_min_y, uint16_t(li->size_hint_w >> 1), CLASS_X);
        s.pred(li->dock_max_y, uint16_t(li->size_hint_h >> 1), CLASS_Y);
    }
    position_predictor pp{}, lp{};
    int32_t dx = 0, dy = 0;
    // Starting from 7 lets a first pane with flags 7 cost a single bit.
    uint32_t prev_flags = 7;
    for (int i = 0; i < li->num_panes; i++) {
        const layout_pane_t& p = li->panes[i];
        // Physical rectangle in the order x, w, y, h. The predictor is updated only after all four
        // fields, as the reader does.
        s.pred(p.x, pp.pred_x, CLASS_X);
        s.pred(p.w, pp.pred_w, CLASS_X);
        s.pred(p.y, pp.pred_y, CLASS_Y);
        s.pred(p.h, pp.pred_h, CLASS_Y);
        pp.update(p.x, p.y, p.w, p.h);
        // Pane flags are predicted to repeat those of the previous pane.
        s.pred(p.flags, prev_flags, CLASS_F);
        prev_flags = p.flags;
        // The uid is always sent in full 32 bits, outside the width classes.
        if (p.flags & LAYOUT_PANE_FLAG_UID_VALID)
            s.raw(p.uid, 32);
        if (p.flags & LAYOUT_PANE_FLAG_SOURCE_GEOMETRY) {
            s.pred(p.orig_w, p.w, CLASS_X);
            s.pred(p.scale_w, p.w, CLASS_X);
            s.pred(p.crop_l, 0, CLASS_X);
            s.pred(p.orig_h, p.h, CLASS_Y);
            s.pred(p.scale_h, p.h, CLASS_Y);
            s.pred(p.crop_t, 0, CLASS_Y);
        }
        if (p.flags & LAYOUT_PANE_FLAG_LOGICAL) {
            // Version 4 predicts the logical size from the physical size, and the logical position
            // from the physical position plus the previous logical pane's offset. Version 5 runs a
            // separate grid predictor over the logical rectangles.
            if (version == 4) {
                s.pred(p.lgl_w, p.w, CLASS_X);
                // Compared as 32-bit integers: a sum outside 0..65535 never matches.
                const int32_t px = int32_t(p.x) + dx, py = int32_t(p.y) + dy;
                s.pred(p.lgl_x, (px >= 0 && px <= 65535) ? uint32_t(px) : 0x10000u, CLASS_X);
                s.pred(p.lgl_h, p.h, CLASS_Y);
                s.pred(p.lgl_y, (py >= 0 && py <= 65535) ? uint32_t(py) : 0x10000u, CLASS_Y);
                dx = int32_t(p.lgl_x) - int32_t(p.x);
                dy = int32_t(p.lgl_y) - int32_t(p.y);
            } else {
                s.pred(p.lgl_x, lp.pred_x, CLASS_X);
                s.pred(p.lgl_w, lp.pred_w, CLASS_X);
                s.pred(p.lgl_y, lp.pred_y, CLASS_Y);
                s.pred(p.lgl_h, lp.pred_h, CLASS_Y);
                lp.update(p.lgl_x, p.lgl_y, p.lgl_w, p.lgl_h);
            }
        }
    }
    // Supplement: a presence bit, then the length minus one in 8 bits, so lengths 1 to 256 fit.
    if (supplement_length > 0) {
        s.raw(1, 1);
        s.raw(uint32_t(supplement_length - 1), 8);
        for (int i = 0; i < supplement_length; i++)
            s.raw(supplement[i], 8);
    } else {
        s.raw(0, 1);
    }
    // The 16-bit check value always ends the bit sequence.
    s.raw(check, 16);
}

// Fatal checks before writing. Fields that the form carries only under a flag must be zero when
// the flag is clear. The hash covers those fields, so a nonzero value could not reach the far end
// and the check would fail there.
void check_invariants(const layout_info_t* li)
{
    if (!(li->flags & LAYOUT_FLAG_HAS_LOGICAL_INFO)) {
        ZQ_FATAL_ASSERT(0==li->lgl_w);
        ZQ_FATAL_ASSERT(0==li->lgl_h);
    }
    if (!(li->flags & LAYOUT_FLAG_HAS_DOCK)) {
        ZQ_FATAL_ASSERT(0==li->dock_min_y);
        ZQ_FATAL_ASSERT(0==li->dock_max_y);
    }
    for (int i = 0; i < li->num_panes; i++) {
        const layout_pane_t* pane = &li->panes[i];
        ZQ_FATAL_ASSERT(!(pane->flags&~all_pane_flags));
        if (!(pane->flags & LAYOUT_PANE_FLAG_SOURCE_GEOMETRY)) {
            ZQ_FATAL_ASSERT(0==pane->orig_w);
            ZQ_FATAL_ASSERT(0==pane->orig_h);
            ZQ_FATAL_ASSERT(0==pane->scale_w);
            ZQ_FATAL_ASSERT(0==pane->scale_h);
            ZQ_FATAL_ASSERT(0==pane->crop_l);
            ZQ_FATAL_ASSERT(0==pane->crop_t);
        }
        if (pane->flags & LAYOUT_PANE_FLAG_LOGICAL) {
            ZQ_FATAL_ASSERT(li->flags&LAYOUT_FLAG_HAS_LOGICAL_INFO);
        } else {
            ZQ_FATAL_ASSERT(0==pane->lgl_w);
            ZQ_FATAL_ASSERT(0==pane->lgl_h);
            ZQ_FATAL_ASSERT(0==pane->lgl_x);
            ZQ_FATAL_ASSERT(0==pane->lgl_y);
        }
    }
}

// The invariants the writers assert, checked softly on received layouts so
// that a layout from outside can never stop the process when it is sent on.
bool invariants_hold(const layout_info_t* li)
{
    // A false result makes read_v456 discard the layout before it reads the supplement or the
    // check value.
    const bool logical = (li->flags & LAYOUT_FLAG_HAS_LOGICAL_INFO) != 0;
    if (!logical && (li->lgl_w | li->lgl_h))
        return false;
    if (!(li->flags & LAYOUT_FLAG_HAS_DOCK) && (li->dock_min_y | li->dock_max_y))
        return false;
    for (int i = 0; i < li->num_panes; i++) {
        const layout_pane_t& p = li->panes[i];
        if (p.flags & ~all_pane_flags)
            return false;
        if ((p.flags & LAYOUT_PANE_FLAG_LOGICAL) && !logical)
            return false;
    }
    return true;
}

// Example without a supplement: the supplement hash is 0, so hash 0x12345678 folds to 0x1234 ^
// 0x5678 = 0x444C.
uint32_t check_value(uint32_t layout_hash, const uint8_t* supplement, int supplement_length)
{
    const uint32_t s = supplement_length > 0 ? zq_media_util_block_hash(supplement, uint32_t(supplement_length)) : 0;
    const uint32_t h = s ^ layout_hash;
    return (h ^ (h >> 16)) & 0xFFFF;
}

// Returns the number of bytes written, or 0 when size is too small. The first pass runs with all
// widths at 1 to find which values miss their predictions. The second pass writes at the widths
// those misses need.
int layout_info_serialize_v45(layout_info_t* li, u8* buf, int size, uint8_t* supplement, int supplement_length,
                              int version)
{
    media_marker_check(&li->marker, "none");
    check_invariants(li);
    ZQ_FATAL_ASSERT(supplement_length<=256);
    if (supplement_length > 0)
        ZQ_FATAL_ASSERT(supplement);
    // The check value derives from the hash, so a missing hash is computed first.
    if (li->hash == 0)
        layout_info_set_hash(li, false);
    const uint32_t check = check_value(li->hash, supplement, supplement_length);

    v45_sink measure{};
    measure.nb[0] = measure.nb[1] = measure.nb[2] = 1;
    write_v45(li, measure, version, supplement, supplement_length, check);
    // The x width must hold the size hint and every full x value, and the y width likewise. Each
    // width is at least 1 bit. For a 2x2 grid of 640x360 panes in 1280x720, this gives 11, 10 and
    // 1 bits.
    const uint32_t xs = std::max({1u, uint32_t(li->size_hint_w), measure.largest[CLASS_X]});
    const uint32_t ys = std::max({1u, uint32_t(li->size_hint_h), measure.largest[CLASS_Y]});
    const uint32_t fs = std::max(1u, measure.largest[CLASS_F]);
    const int nb_x = bit_length(xs), nb_y = bit_length(ys), nb_f = bit_length(fs);
    ZQ_FATAL_ASSERT(nb_x<=16);
    ZQ_FATAL_ASSERT(nb_y<=16);
    ZQ_FATAL_ASSERT(nb_f<=16);
    // The measuring pass counted the header widths and size hint at 1 bit.
    const int bitsreq = measure.bits - 2 + nb_x + nb_y + measure.full[CLASS_X] * nb_x + measure.full[CLASS_Y] * nb_y +
                        measure.full[CLASS_F] * nb_f;
    // A buffer that is too small returns 0 before anything is written.
    if (size < (bitsreq + 7) / 8)
        return 0;
    bs_wr_t bw;
    // The writer is given size + 3 bytes, so callers must provide that much room, as the tests do.
    bs_wr_init(&bw, buf, size + 3);
    v45_sink out{};
    out.writing = true;
    out.bw = &bw;
    out.nb[CLASS_X] = nb_x;
    out.nb[CLASS_Y] = nb_y;
    out.nb[CLASS_F] = nb_f;
    write_v45(li, out, version, supplement, supplement_length, check);
    // The measured count must match the written count exactly, or the size test above would be
    // wrong.
    zq_media_assertf(bs_wr_num_bits(&bw) == bitsreq, "layout wrote wrong number of bits %d %d\n", bitsreq,
                     bs_wr_num_bits(&bw));
    bs_wr_byte_align(&bw, 0);
    bs_wr_flush(&bw);
    // Bytes after zero padding to a byte boundary. For example, 260 bits give 33 bytes.
    return bs_wr_num_bits(&bw) / 8;
}

int layout_info_serialize_v4(layout_info_t* li, u8* buf, int size, uint8_t* supplement, int supplement_length)
{
    return layout_info_serialize_v45(li, buf, size, supplement, supplement_length, 4);
}

// Writes version 5. Version 6 is only ever read.
int layout_info_serialize_v5_v6(layout_info_t* li, u8* buf, int size, uint8_t* supplement, int supplement_length)
{
    return layout_info_serialize_v45(li, buf, size, supplement, supplement_length, 5);
}

// Version 3 carries coordinates and sizes up to 32766 only (4-bit widths);
// a larger value is not written (result 0).
int layout_info_serialize_v3(layout_info_t* li, u8* buf, int size, uint8_t*, int)
{
    media_marker_check(&li->marker, "none");
    // mf starts at 1, so the flag width is never 0.
    uint32_t mx = li->size_hint_w, my = li->size_hint_h, mf = 1;
    int uids = 0;
    for (int i = 0; i < li->num_panes; i++) {
        const layout_pane_t& p = li->panes[i];
        mx = std::max({mx, uint32_t(p.x), uint32_t(p.w)});
        my = std::max({my, uint32_t(p.y), uint32_t(p.h)});
        // Only the low three pane flag bits exist in this form.
        mf = std::max(mf, p.flags & 7);
        if (p.flags & LAYOUT_PANE_FLAG_UID_VALID)
            uids++;
    }
    if (mx > 32766 || my > 32766)
        return 0;
    // Widths come from the largest value plus one. The limit of 32766 gives bit_length(32767) =
    // 15, which fits the 4-bit width fields. A 2x2 grid in 1280x720 gives 11, 10 and 3 bits.
    const int bw = bit_length(mx + 1), bh = bit_length(my + 1), bf = bit_length(mf);
    // The header takes 4+8+8+4+4+2 = 30 bits. For the 2x2 grid: 30 + 21 + 4 * 45 + 4 * 32 = 359.
    const int bitsreq = 30 + bw + bh + li->num_panes * (2 * bw + 2 * bh + bf) + 32 * uids;
    if (size < (bitsreq + 7) / 8)
        return 0;
    bs_wr_t w;
    bs_wr_init(&w, buf, size + 3);
    bs_wr_write(&w, 3, 4);
    bs_wr_write(&w, li->flags, 8);
    bs_wr_write(&w, li->num_panes, 8);
    bs_wr_write(&w, uint32_t(bw), 4);
    bs_wr_write(&w, uint32_t(bh), 4);
    // The flag width is at most 3, so it fits in 2 bits.
    bs_wr_write(&w, uint32_t(bf), 2);
    bs_wr_write(&w, li->size_hint_w, bw);
    bs_wr_write(&w, li->size_hint_h, bh);
    for (int i = 0; i < li->num_panes; i++) {
        const layout_pane_t& p = li->panes[i];
        bs_wr_write(&w, p.x, bw);
        bs_wr_write(&w, p.y, bh);
        bs_wr_write(&w, p.w, bw);
        bs_wr_write(&w, p.h, bh);
        bs_wr_write(&w, p.flags & 7, bf);
        if (p.flags & LAYOUT_PANE_FLAG_UID_VALID)
            bs_wr_write(&w, p.uid, 32);
    }
    ZQ_FATAL_ASSERT(bs_wr_num_bits(&w)==bitsreq);
    bs_wr_byte_align(&w, 0);
    bs_wr_flush(&w);
    return bs_wr_num_bits(&w) / 8;
}

// Versions 3 and below write version 3, 4 writes version 4, and any higher value writes version 5.
int write_version(layout_info_t* li, u8* buf, int size, uint8_t* supplement, int supplement_length)
{
    if (li->preferred_tx_version <= 3)
        return layout_info_serialize_v3(li, buf, size, supplement, supplement_length);
    if (li->preferred_tx_version == 4)
        return layout_info_serialize_v4(li, buf, size, supplement, supplement_length);
    return layout_info_serialize_v5_v6(li, buf, size, supplement, supplement_length);
}

// Reader of outside bytes: every field is checked against the bits left; a
// missing field reads as 0 and sets the error flag.
struct checked_reader
{
    bs_rd_t r;
    bool error;

    // A zero width reads nothing and returns 0, so a zero-width version 3 field consumes no bits.
    uint32_t bits(int n)
    {
        if (n == 0)
            return 0;
        if (bs_rd_bits_left(&r) < n) {
            error = true;
            return 0;
        }
        return bs_rd_read(&r, n);
    }

    // A missing width yields 1 rather than 0, so the fields that follow still have a usable width.
    int width()
    {
        if (bs_rd_bits_left(&r) < 4) {
            error = true;
            return 1;
        }
        return int(bs_rd_read(&r, 4)) + 1;
    }

    // A missing flag bit sets the error flag and falls through to a full read, which also fails
    // and returns 0.
    uint16_t pred(uint16_t prediction, int n)
    {
        if (bs_rd_bits_left(&r) >= 1) {
            if (bs_rd_read(&r, 1))
                return prediction;
        } else {
            error = true;
        }
        return uint16_t(bits(n));
    }
};

// Returns an empty layout marked as incompatible, with its hash set. Unknown versions and inputs
// shorter than 4 bits get this rather than null.
layout_info_t* unreadable()
{
    layout_info_t* li = layout_info_create(0);
    if (li == nullptr)
        return nullptr;
    li->incompatible_version = 1;
    layout_info_set_hash(li, true);
    return li;
}

layout_info_t* read_v3(checked_reader& in)
{
    const uint8_t flags = uint8_t(in.bits(8));
    const int n = int(in.bits(8));
    layout_info_t* li = layout_info_create(n);
    if (li == nullptr)
        return nullptr;
    li->flags = flags;
    const int bw = int(in.bits(4)), bh = int(in.bits(4)), bf = int(in.bits(2));
    li->size_hint_w = uint16_t(in.bits(bw));
    li->size_hint_h = uint16_t(in.bits(bh));
    for (int i = 0; i < n; i++) {
        layout_pane_t& p = li->panes[i];
        p.x = uint16_t(in.bits(bw));
        p.y = uint16_t(in.bits(bh));
        p.w = uint16_t(in.bits(bw));
        p.h = uint16_t(in.bits(bh));
        p.flags = in.bits(bf);
        if (p.flags & LAYOUT_PANE_FLAG_UID_VALID)
            p.uid = in.bits(32);
        // num_panes counts the panes filled so far and reaches n when the loop ends.
        li->num_panes = uint8_t(i + 1);
    }
    if (in.error) {
        // A shortened form has no check value to catch it: refuse it here.
        layout_info_destroy(li);
        return nullptr;
    }
    layout_info_set_hash(li, true);
    return li;
}

// The mirror of write_v45, field for field. skip_check returns the layout without reading or
// comparing the check value.
layout_info_t* read_v456(checked_reader& in, int version, bool skip_check)
{
    const uint8_t flags = uint8_t(in.bits(8));
    const int n = int(in.bits(8));
    layout_info_t* li = layout_info_create(n);
    if (li == nullptr)
        return nullptr;
    li->flags = flags;
    // Widths are decoded from their stored minus-one form.
    const int nb_x = in.width(), nb_y = in.width(), nb_f = in.width();
    li->size_hint_w = uint16_t(in.bits(nb_x));
    li->size_hint_h = uint16_t(in.bits(nb_y));
    if (flags & LAYOUT_FLAG_HAS_LOGICAL_INFO) {
        li->lgl_w = in.pred(li->size_hint_w, nb_x);
        li->lgl_h = in.pred(li->size_hint_h, nb_y);
    }
    if (flags & LAYOUT_FLAG_HAS_DOCK) {
        li->dock_min_y = in.pred(uint16_t(li->size_hint_w >> 1), nb_x);
        li->dock_max_y = in.pred(uint16_t(li->size_hint_h >> 1), nb_y);
    }
    position_predictor pp{}, lp{};
    int32_t dx = 0, dy = 0;
    uint32_t prev_flags = 7;
    for (int i = 0; i < n; i++) {
        layout_pane_t& p = li->panes[i];
        p.x = in.pred(pp.pred_x, nb_x);
        p.w = in.pred(pp.pred_w, nb_x);
        p.y = in.pred(pp.pred_y, nb_y);
        p.h = in.pred(pp.pred_h, nb_y);
        pp.update(p.x, p.y, p.w, p.h);
        p.flags = in.pred(uint16_t(prev_flags), nb_f);
        prev_flags = p.flags;
        if (p.flags & LAYOUT_PANE_FLAG_UID_VALID)
            p.uid = in.bits(32);
        if (p.flags & LAYOUT_PANE_FLAG_SOURCE_GEOMETRY) {
            p.orig_w = in.pred(p.w, nb_x);
            p.scale_w = in.pred(p.w, nb_x);
            p.crop_l = in.pred(0, nb_x);
            p.orig_h = in.pred(p.h, nb_y);
            p.scale_h = in.pred(p.h, nb_y);
            p.crop_t = in.pred(0, nb_y);
        }
        if (p.flags & LAYOUT_PANE_FLAG_LOGICAL) {
            if (version == 4) {
                p.lgl_w = in.pred(p.w, nb_x);
                // Here the sum wraps to 16 bits. The writer never signals a hit when the sum falls
                // outside 0 to 65535, so a wrapped prediction is never taken.
                p.lgl_x = in.pred(uint16_t(p.x + dx), nb_x);
                p.lgl_h = in.pred(p.h, nb_y);
                p.lgl_y = in.pred(uint16_t(p.y + dy), nb_y);
                dx = int32_t(p.lgl_x) - int32_t(p.x);
                dy = int32_t(p.lgl_y) - int32_t(p.y);
            } else {
                p.lgl_x = in.pred(lp.pred_x, nb_x);
                p.lgl_w = in.pred(lp.pred_w, nb_x);
                p.lgl_y = in.pred(lp.pred_y, nb_y);
                p.lgl_h = in.pred(lp.pred_h, nb_y);
                lp.update(p.lgl_x, p.lgl_y, p.lgl_w, p.lgl_h);
            }
        }
        li->num_panes = uint8_t(i + 1);
    }
    // Invariants are checked before hashing, so a layout that fails them cannot be sent on.
    if (!invariants_hold(li)) {
        printf("layout deserialize error: invalid layout\n");
        layout_info_destroy(li);
        return nullptr;
    }
    // The hash must exist before check_value runs. A set error flag does not stop this.
    layout_info_set_hash(li, true);
    alignas(4) uint8_t supplement[256];
    int supplement_length = 0;
    // The supplement is read only to feed the check value. It is not kept.
    if (in.bits(1)) {
        supplement_length = int(in.bits(8)) + 1;
        for (int i = 0; i < supplement_length; i++)
            supplement[i] = uint8_t(in.bits(8));
    }
    const uint32_t expected = check_value(li->hash, supplement, supplement_length);
    // Returns early even after read errors, yielding a partial layout whose missing fields are 0.
    if (skip_check)
        return li;
    uint32_t carried = 0;
    if (bs_rd_bits_left(&in.r) < 16)
        in.error = true;
    else
        carried = bs_rd_read(&in.r, 16);
    // A wrong check value and a read error are both rejected in the same way.
    if (carried != expected || in.error) {
        printf("layout deserialize error: hash 0x%04x expected 0x%04x bs error %d\n", expected, carried,
               in.error ? 1 : 0);
        layout_info_destroy(li);
        return nullptr;
    }
    return li;
}

} // namespace

// With sort false, the caller's layout is written as it is. With sort true, a copy is written in
// reading order. If it does not fit, trailing panes are dropped until it does. The caller's layout
// is never reordered.
int layout_info_serialize(layout_info_t* li, u8* buf, int size, uint8_t* supplement, int supplement_length, bool sort,
                          const char* name)
{
    if (!sort)
        return write_version(li, buf, size, supplement, supplement_length);
    if (li == nullptr)
        return 0;
    layout_info_t* copy = layout_info_copy(li);
    if (copy == nullptr)
        return 0;
    const bool logical = (copy->flags & LAYOUT_FLAG_HAS_LOGICAL_INFO) != 0;
    // Sorts top to bottom, then left to right. It uses logical coordinates when the header has
    // logical info, otherwise physical ones.
    std::sort(copy->panes, copy->panes + copy->num_panes, [logical](const layout_pane_t& a, const layout_pane_t& b) {
        if (logical)
            return a.lgl_y != b.lgl_y ? a.lgl_y < b.lgl_y : a.lgl_x < b.lgl_x;
        return a.y != b.y ? a.y < b.y : a.x < b.x;
    });
    // Reordering changes the hash, and the check value is derived from it.
    layout_info_set_hash(copy, true);
    int result = write_version(copy, buf, size, supplement, supplement_length);
    const int all = copy->num_panes;
    // Drops one trailing pane at a time, down to a single pane. The hash is recomputed each time.
    // If even one pane does not fit, the result stays 0.
    if (result == 0 && all > 1) {
        for (int n = all - 1; n >= 1; n--) {
            copy->num_panes = uint8_t(n);
            layout_info_set_hash(copy, true);
            result = write_version(copy, buf, size, supplement, supplement_length);
            if (result > 0) {
                zq_media_logf(4, 4, "%s layout serialize dropping %d panes (%d->%d) version %d buffer size %d\n",
                              name != nullptr ? name : "(unknown)", all - n, all, n, copy->preferred_tx_version, size);
                break;
            }
        }
    }
    layout_info_destroy(copy);
    return result;
}

layout_info_t* layout_info_deserialize(u8* buf, int length, bool skip_check)
{
    layout_init(nullptr);
    if (length < 0)
        length = 0;
    checked_reader in{};
    // Fewer than 4 bits, or no buffer, leaves no version to read.
    if (int64_t(length) * 8 <= 3 || buf == nullptr)
        return unreadable();
    bs_rd_init(&in.r, buf, length * 8);
    const int version = int(in.bits(4));
    layout_info_t* li = nullptr;
    if (version == 3)
        li = read_v3(in);
    else if (version >= 4 && version <= 6)
        li = read_v456(in, version, skip_check);
    else
        return unreadable();
    if (li != nullptr) {
        // Every successfully read layout is marked with preferred version 4, whatever version it
        // arrived in.
        li->preferred_tx_version = 4;
        li->incompatible_version = 0;
    }
    return li;
}

// Reads the bytes back without the check value and compares layout hashes. On a mismatch it prints
// both layouts and the bytes, and returns false.
bool layout_info_serialize_verify(layout_info_t* li, u8* buf, int length)
{
    if (li == nullptr || buf == nullptr)
        return false;
    layout_info_t* back = layout_info_deserialize(buf, length, true);
    // Computes the hash only when it is missing. A stale nonzero hash is left as it is.
    layout_info_set_hash(li, false);
    if (back != nullptr) {
        layout_info_set_hash(back, false);
        if (back->hash == li->hash) {
            layout_info_destroy(back);
            return true;
        }
    }
    printf("-----------------------------------------------\n");
    printf("layout_info_serialize_verify mismatch:\n");
    printf("original layout info:\n");
    layout_info_dump_print(li);
    printf("serialized len %d:\n", length);
    // Hex dump, eight bytes per line.
    for (int i = 0; i < length; i++)
        printf((i % 8 == 7 || i == length - 1) ? "%02x \n" : "%02x ", buf[i]);
    printf("reconstructed layout info:\n");
    layout_info_dump_print(back);
    printf("-----------------------------------------------\n");
    if (back != nullptr)
        layout_info_destroy(back);
    return false;
}
