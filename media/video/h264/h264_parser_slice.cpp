// The parser's slice data loops: macroblocks are read by the decoder's
// macroblock layer (syntax, neighbour contexts, motion vector prediction)
// into two rolling rows of records; coefficients are decoded and dropped,
// nothing is reconstructed. Every macroblock gets its motion-hint record.

#include <cstddef>
#include <cstring>

#include "media/media_common/zq_media_util/zq_media_assert.h"
#include "media/video/h264/h264_cabac_init.h"
#include "media/video/h264/h264_parser_internal.h"
#include "media/video/h264/h264_transform.h"

namespace {

// Passes the failed condition's text to the media assert with a false condition; the slice loops
// call it only where going on would index outside the frame's records.
void fatal(const char* what)
{
    do_zq_media_assertf_fileline(0, "h264_parser", 0, "%s", what);
}

// Gives one slice a view of the frame's two record rows. Row y is stored in slot y & 1, so rows y
// and y - 2 share storage, and a slot must be cleared before a new row is written into it. Records
// are matched by slice number, so macroblocks of other slices are never neighbours.
struct rows
{
    h264_parser_frame* f;
    int slice;
    h264_mb_info* at(int x, int y) const { return &f->records[(y & 1) * f->record_row_length + x]; }
    // Returns null left of column 0, above row 0, right of the last column, or when the record
    // belongs to another slice or was cleared to -1. Only the current row and the one above are
    // ever asked for, so two slots are enough.
    h264_mb_info* get(int x, int y) const
    {
        if (x < 0 || y < 0 || x >= f->width_in_mbs)
            return nullptr;
        h264_mb_info* m = at(x, y);
        return m->slice == slice ? m : nullptr;
    }
    // The row slot takes a new row: nothing in it is a neighbour any more.
    void clear(int y) const
    {
        for (int x = 0; x < f->width_in_mbs; x++)
            at(x, y)->slice = -1;
    }
    // Sets up the records the macroblock layer reads: A to the left, B above, C above-right and D
    // above-left. The current record is first handed to h264_begin_mb for this slice, before any
    // syntax is read into it.
    void neighbours(h264_parser_slice_t* s, int x, int y, h264_neighbours* n) const
    {
        n->mbx = x;
        n->mby = y;
        n->cur = at(x, y);
        h264_begin_mb(&s->mb, n->cur);
        n->a = get(x - 1, y);
        n->b = get(x, y - 1);
        n->c = get(x + 1, y - 1);
        n->d = get(x - 1, y - 1);
    }
};

// The start comes from first_mb_in_slice, which the header reader has already range-checked
// against the picture size.
void check_start(const h264_parser_frame* f, int mb_x, int mb_y)
{
    if (!(mb_x >= 0 && mb_x < f->width_in_mbs))
        fatal("(mb_x>=0)&&(mb_x<frame->width_in_mbs)");
    if (!(mb_y >= 0 && mb_y < f->height_in_mbs))
        fatal("(mb_y>=0)&&(mb_y<frame->height_in_mbs)");
}

// A skipped P macroblock gets the predicted skip vector over the whole 4x4 block grid with
// reference 0. It keeps the running slice QP because no delta is coded for it.
void set_skip(h264_parser_slice_t* s, const h264_neighbours& n)
{
    h264_mb_info* m = n.cur;
    m->kind = H264_MB_PSKIP;
    int16_t mv[2];
    h264_predict_skip_mv(n, mv);
    h264_fill_motion(m, 0, 0, 4, 4, 0, mv);
    m->qp = int8_t(s->mb.qp);
}

// CAVLC: whether the slice goes on after a macroblock, from the bits left.
bool cavlc_more_data(h264_parser_slice_t* s, int skip_run, bool row_completed)
{
    // Inside a skip run, more macroblocks follow without any bits being read.
    if (skip_run > 0)
        return true;
    bs_rd_t* r = &s->mb.reader;
    const int left = bs_rd_bits_left(r);
    // The slice goes on while at least needed bits remain. needed is 17 only when a row has just
    // been completed while after_sps is still set; otherwise it is 9.
    const int needed = row_completed ? (s->dec->after_sps ? 17 : 9) : 9;
    if (left >= needed)
        return true;
    if (left <= 0)
        return false;
    // Exactly the stop bit and its zero padding end the slice.
    bs_rd_t peek = *r;
    // The peek reads from a copy, so the real reader does not move. With 3 bits left, 100 reads as
    // 4 == 1 << 2, which ends the slice; 110 reads as 6, so more follows.
    return bs_rd_read(&peek, left) != (1u << (left - 1));
}

// te(v) of ref_idx_l0: any index up to 15 is kept, whatever the active count.
int read_ref(h264_parser_slice_t* s, int active)
{
    bs_rd_t* r = &s->mb.reader;
    // With one active reference the index is not coded at all. With two it is a single inverted
    // bit (1 gives 0, 0 gives 1). Above two it is ue(v).
    if (active <= 1)
        return 0;
    if (active == 2)
        return 1 - int(bs_rd_read(r, 1));
    const uint32_t v = bs_rd_read_ue_raw(r);
    // An index above 15 is recorded as damage and replaced by 0, so later code never sees an index
    // above 15.
    if (v > 15) {
        video_decoder_set_error(&s->error, VIDEO_DECODER_ERROR_BAD_REFERENCE_FRAME);
        return 0;
    }
    return int(v);
}

uint32_t read_cbp_code(h264_parser_slice_t* s)
{
    const uint32_t code = bs_rd_read_ue_raw(&s->mb.reader);
    // Code numbers above 47 fall outside the CAVLC cbp mapping. The error is recorded and 47 is
    // substituted, so the lookup stays in range.
    if (code > 47) {
        video_decoder_set_error(&s->error, VIDEO_DECODER_ERROR_BAD_CBP);
        return 47;
    }
    return code;
}

// One coded CAVLC macroblock. Damage is recorded and replaced by the
// substitute values, so the macroblock always completes.
void cavlc_mb(h264_parser_slice_t* s, const h264_neighbours& n, int* i16_mode)
{
    h264_slice* sl = &s->mb;
    bs_rd_t* r = &sl->reader;
    h264_mb_info* m = n.cur;
    uint32_t type = bs_rd_read_ue_raw(r);
    bool inter = false;
    // In P slices, mb_type 0-4 are inter types. Higher values are intra types shifted down by 5
    // into I-slice numbering: P-slice type 5 becomes 0 (I4x4 or I8x8), and 30 becomes 25 (I_PCM).
    if (!s->islice) {
        if (type < 5) {
            inter = true;
            static const uint8_t kinds[5] = {H264_MB_P16x16, H264_MB_P16x8, H264_MB_P8x16, H264_MB_P8x8, H264_MB_P8x8};
            m->kind = kinds[type];
            int sub[4] = {0, 0, 0, 0}, ref[4] = {0, 0, 0, 0};
            int16_t mvd[4][4][2];
            memset(mvd, 0, sizeof mvd);
            // The partition count is 1 for 16x16, 2 for 16x8 and 8x16, and 4 for both 8x8 types (3
            // and 4).
            const int parts = m->kind == H264_MB_P16x16 ? 1 : (m->kind == H264_MB_P8x8 ? 4 : 2);
            if (m->kind == H264_MB_P8x8)
                for (int i = 0; i < 4; i++) {
                    const uint32_t v = bs_rd_read_ue_raw(r);
                    if (v > 3)
                        video_decoder_set_error(&s->error, VIDEO_DECODER_ERROR_BAD_B8MODE);
                    // A sub-macroblock type above 3 is recorded as damage and clamped to 3.
                    sub[i] = v > 3 ? 3 : int(v);
                }
            // Type 4 (P_8x8ref0) codes no reference indices. An active count of 1 makes read_ref
            // return 0 without reading.
            const int active = type == 4 ? 1 : sl->num_ref_idx_active;
            for (int i = 0; i < parts; i++)
                ref[i] = read_ref(s, active);
            for (int i = 0; i < parts; i++) {
                // Each partition has one vector difference, except in P8x8, where sub type 0 has
                // 1, sub type 3 has 4, and sub types 1 and 2 have 2.
                const int count = m->kind != H264_MB_P8x8 ? 1 : (sub[i] == 0 ? 1 : (sub[i] == 3 ? 4 : 2));
                for (int k = 0; k < count; k++) {
                    mvd[i][k][0] = int16_t(bs_rd_read_se(r));
                    mvd[i][k][1] = int16_t(bs_rd_read_se(r));
                }
            }
            // For 16x8 and 8x16, slots 2 and 3 take the second partition's index, so all four
            // entries h264_set_inter_motion reads are set.
            if (parts == 2)
                ref[2] = ref[3] = ref[1];
            h264_set_inter_motion(n, m->kind, sub, ref, mvd);
            m->cbp = h264_cavlc_cbp(false, read_cbp_code(s));
            // transform_size_8x8_flag is present only with luma cbp bits and a PPS allowing 8x8.
            // In P8x8 it also needs every sub-partition to be 8x8 (sub type 0).
            if ((m->cbp & 15) && sl->pps->transform_8x8_mode_flag &&
                (m->kind != H264_MB_P8x8 || (sub[0] == 0 && sub[1] == 0 && sub[2] == 0 && sub[3] == 0)))
                m->transform8x8 = uint8_t(bs_rd_read(r, 1));
        } else {
            type -= 5;
        }
    }
    if (!inter) {
        // Intra macroblocks use no reference, so every quadrant's reference is -1.
        for (int i = 0; i < 4; i++)
            m->ref[i] = -1;
        // Type 25 is I_PCM. After byte alignment, 384 sample bytes (256 luma and 128 chroma in
        // 4:2:0) are read and discarded.
        if (type >= 25) {
            // I_PCM: samples skipped, records as the decoder keeps them.
            m->kind = H264_MB_IPCM;
            bs_rd_align(r, 8);
            for (int i = 0; i < 384; i++)
                bs_rd_read(r, 8);
            memset(m->nz, 16, sizeof m->nz);
            memset(m->nzc, 16, sizeof m->nzc);
            m->qp = 0;
            m->cbp = 0x2f;
            return;
        }
        if (type == 0) {
            if (sl->pps->transform_8x8_mode_flag)
                m->transform8x8 = uint8_t(bs_rd_read(r, 1));
            m->kind = m->transform8x8 ? H264_MB_I8x8 : H264_MB_I4x4;
            const int step = m->transform8x8 ? 4 : 1;
            for (int blk = 0; blk < 16; blk += step) {
                const int bx = h264_blk4x4_x(blk) >> 2, by = h264_blk4x4_y(blk) >> 2;
                const int pred = h264_intra_pred_mode_predictor(sl, n, bx, by);
                int mode = pred;
                if (!bs_rd_read(r, 1)) {
                    const int rem = int(bs_rd_read(r, 3));
                    // rem_intra_pred_mode skips over the predicted mode. With pred 2, rem 1 gives
                    // 1 and rem 2 gives 3.
                    mode = rem < pred ? rem : rem + 1;
                }
                // In I8x8 (step 4), each mode is written to the 2x2 of 4x4 entries that its 8x8
                // block covers, so neighbour prediction finds it at 4x4 positions.
                for (int y = by; y < by + (step == 4 ? 2 : 1); y++)
                    for (int x = bx; x < bx + (step == 4 ? 2 : 1); x++)
                        m->ipred[y * 4 + x] = int8_t(mode);
            }
        } else {
            m->kind = H264_MB_I16x16;
            *i16_mode = int((type - 1) % 4);
            m->cbp = uint8_t((((type - 1) / 4) % 3) << 4 | (type >= 13 ? 15 : 0));
            // Mode 2 is what 4x4 neighbours predict from when a neighbour is not coded in 4x4 or
            // 8x8.
            memset(m->ipred, 2, sizeof m->ipred);
        }
        const uint32_t chroma = bs_rd_read_ue_raw(r);
        if (chroma > 3)
            video_decoder_set_error(&s->error, VIDEO_DECODER_ERROR_BAD_CHROMA_IPREDMODE);
        // A chroma mode above 3 is recorded as damage and clamped to 3.
        m->chroma_pred_mode = uint8_t(chroma > 3 ? 3 : chroma);
        if (m->kind != H264_MB_I16x16)
            m->cbp = h264_cavlc_cbp(true, read_cbp_code(s));
    }
    // mb_qp_delta is present whenever cbp is nonzero, and always for I16x16, which carries a luma
    // DC block.
    if (m->cbp || m->kind == H264_MB_I16x16) {
        h264_parser_delta_qp(s, bs_rd_read_se(r));
        m->qp = int8_t(sl->qp);
        // Once the slice is damaged its residual is not read any more: the
        // position no longer matches the syntax anyway.
        if (s->error == VIDEO_DECODER_ERROR_OK) {
            h264_mb_residual res;
            // The levels land here and are dropped unread: only the coded
            // masks, which the reader updates in place, start cleared.
            memset(&res.luma_coded, 0, offsetof(h264_mb_residual, pcm) - offsetof(h264_mb_residual, luma_coded));
            // When the residual cannot be read, the nonzero counts are zeroed, so later neighbours
            // take their coefficient contexts from zero.
            if (!h264_cavlc_read_residual(sl, n, res)) {
                video_decoder_set_error(&s->error, VIDEO_DECODER_ERROR_COEFFICIENT);
                memset(m->nz, 0, sizeof m->nz);
                memset(m->nzc, 0, sizeof m->nzc);
            }
        }
        return;
    }
    // Without a residual the QP is unchanged and is recorded as it stands.
    m->qp = int8_t(sl->qp);
}

} // namespace

// Returns first_mb_in_slice plus the number of macroblocks completed. The header reader stores
// this as the frame's next_mb.
int h264_parse_slice_cavlc(h264_parser_slice_t* s, int mb_x, int mb_y)
{
    h264_parser_frame* f = s->dec->frame;
    check_start(f, mb_x, mb_y);
    const rows rw{f, s->mb.slice_num};
    bs_rd_t* r = &s->mb.reader;
    int addr = s->first_mb_in_slice;
    int skip_run = -1;
    // A slice starting mid-row keeps the row slot, whose earlier records carry other slice numbers
    // and never match. A slice starting at column 0 clears the slot.
    if (mb_x != 0)
        s->dec->after_sps = 0;
    else
        rw.clear(mb_y);
    for (;;) {
        // The loop stops when the reader is exhausted before a macroblock begins.
        if (bs_rd_bits_left(r) < 1)
            break;
        if (!(mb_y < f->height_in_mbs))
            fatal("mb_y<frame->height_in_mbs");
        h264_neighbours n;
        rw.neighbours(s, mb_x, mb_y, &n);
        bool skipped = false;
        if (!s->islice) {
            // A new mb_skip_run is read only after a coded macroblock. Run 2 traces as: skip_run 1
            // (skipped), then 0 (skipped), then -1, which is coded. Run 0 codes the macroblock at
            // once.
            if (skip_run == -1) {
                const uint32_t run = bs_rd_read_ue_raw(r);
                // The run is clamped to the picture's macroblock count, so a damaged value cannot
                // leave skip_run huge.
                skip_run = run > uint32_t(f->width_in_mbs * f->height_in_mbs) ? f->width_in_mbs * f->height_in_mbs
                                                                                : int(run);
                skip_run--;
            } else {
                skip_run--;
            }
            skipped = skip_run != -1;
        }
        int i16_mode = 0;
        if (skipped)
            set_skip(s, n);
        else
            cavlc_mb(s, n, &i16_mode);
        // Every macroblock read, skipped or coded and damaged or not, gets its hint record.
        h264_parser_set_macroblock_info(f, s, mb_x, mb_y, n.cur, i16_mode);
        addr++;
        mb_x++;
        bool row_completed = false;
        if (mb_x == f->width_in_mbs) {
            mb_x = 0;
            mb_y++;
            // After the last row the loop ends with addr equal to the macroblock total, which
            // makes the header reader end the frame.
            if (mb_y >= f->height_in_mbs)
                break;
            // The new row's slot held row mb_y - 2, which is no longer a neighbour.
            rw.clear(mb_y);
            row_completed = true;
        }
        if (!(mb_x < f->width_in_mbs))
            fatal("mb_x<frame->width_in_mbs");
        const bool more = cavlc_more_data(s, skip_run, row_completed);
        if (row_completed)
            s->dec->after_sps = 0;
        if (!more)
            break;
    }
    return addr;
}

// Works like the CAVLC loop, but a macroblock that fails to read stops the slice and is not
// counted in the returned address.
int h264_parse_slice_cabac(h264_parser_slice_t* s, int mb_x, int mb_y)
{
    h264_parser_frame* f = s->dec->frame;
    check_start(f, mb_x, mb_y);
    const rows rw{f, s->mb.slice_num};
    h264_slice* m = &s->mb;
    // The slice data starts byte-aligned after cabac_alignment_one_bits; first_byte is derived
    // from the aligned position.
    bs_rd_align(&m->reader, 8);
    const int first_byte = 1 + bs_rd_bits_used(&m->reader) / 8;
    h264_encoder_init_cabac_contexts(nullptr, m->texture_ctx, s->islice, m->qp, s->cabac_init_idc);
    arideco_start_decoding(&m->cabac, m->rbsp_bytes, m->rbsp, first_byte, &m->cabac_position);
    // The previous-delta state feeds the mb_qp_delta context. It restarts at 0 for each slice and
    // after each skipped macroblock.
    m->last_qp_delta_nonzero = 0;
    // The unary reference index reads alike for any count above 1; every
    // index up to 15 is kept.
    m->num_ref_idx_active = s->num_ref_idx_active > 1 ? 16 : 1;
    int addr = s->first_mb_in_slice;
    if (mb_x == 0)
        rw.clear(mb_y);
    for (;;) {
        if (!(mb_y < f->height_in_mbs))
            fatal("mb_y<frame->height_in_mbs");
        h264_neighbours n;
        rw.neighbours(s, mb_x, mb_y, &n);
        bool skipped = false;
        if (!s->islice) {
            auto coded = [](const h264_mb_info* x) { return x && x->kind != H264_MB_PSKIP; };
            // The mb_skip_flag context is 11 plus the number of neighbours A and B that exist in
            // this slice and are not skipped. A coded left neighbour and a skipped upper one give
            // 12.
            skipped = h264_cabac_decision(&m->cabac, m->texture_ctx + 11 + int(coded(n.a)) + int(coded(n.b))) != 0;
        }
        int i16_mode = 0;
        if (skipped) {
            set_skip(s, n);
            m->last_qp_delta_nonzero = 0;
        } else {
            h264_mb_residual res;
            // The levels land here and are dropped unread: only the coded
            // masks, which the reader updates in place, start cleared.
            memset(&res.luma_coded, 0, offsetof(h264_mb_residual, pcm) - offsetof(h264_mb_residual, luma_coded));
            if (!h264_cabac_read_mb(m, n, res, &i16_mode)) {
                // The arithmetic code cannot be followed past a bad element.
                n.cur->slice = -1;
                // Failures in intra macroblocks are reported as coefficient damage and failures in
                // inter macroblocks as a bad reference.
                video_decoder_set_error(&s->error, h264_mb_is_intra(n.cur->kind)
                                                       ? VIDEO_DECODER_ERROR_COEFFICIENT
                                                       : VIDEO_DECODER_ERROR_BAD_REFERENCE_FRAME);
                break;
            }
        }
        h264_parser_set_macroblock_info(f, s, mb_x, mb_y, n.cur, i16_mode);
        addr++;
        mb_x++;
        if (mb_x == f->width_in_mbs) {
            mb_x = 0;
            mb_y++;
            if (mb_y >= f->height_in_mbs)
                break;
            rw.clear(mb_y);
        }
        if (!(mb_x < f->width_in_mbs))
            fatal("mb_x<frame->width_in_mbs");
        // Reading past the data (its filler) means the slice ran out.
        if (m->cabac_position > m->rbsp_bytes + 8) {
            video_decoder_set_error(&s->error, VIDEO_DECODER_ERROR_COEFFICIENT);
            break;
        }
        // end_of_slice_flag ends the slice.
        if (biari_decode_final(&m->cabac))
            break;
    }
    return addr;
}
