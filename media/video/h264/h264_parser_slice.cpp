// The parser's slice data loops: macroblocks are read by the decoder's
// macroblock layer (syntax, neighbour contexts, motion vector prediction)
// into two rolling rows of records; coefficients are decoded and dropped,
// nothing is reconstructed. Every macroblock gets its motion-hint record.

#include <cstddef>
#include <cstring>

#include "media/media_common/zq_media_util/zq_media_assert.h"
#include "media/video/h264/h264_cabac_init.h"
#include "media/video/h264/h264_parser_internal.h"

namespace {

void fatal(const char* what)
{
    do_zq_media_assertf_fileline(0, "h264_parser", 0, "%s", what);
}

struct rows
{
    h264_parser_frame* f;
    int slice;
    h264_mb_info* at(int x, int y) const { return &f->records[(y & 1) * f->record_row_length + x]; }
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

void check_start(const h264_parser_frame* f, int mb_x, int mb_y)
{
    if (!(mb_x >= 0 && mb_x < f->width_in_mbs))
        fatal("(mb_x>=0)&&(mb_x<frame->width_in_mbs)");
    if (!(mb_y >= 0 && mb_y < f->height_in_mbs))
        fatal("(mb_y>=0)&&(mb_y<frame->height_in_mbs)");
}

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
    if (skip_run > 0)
        return true;
    bs_rd_t* r = &s->mb.reader;
    const int left = bs_rd_bits_left(r);
    const int needed = row_completed ? (s->dec->after_sps ? 17 : 9) : 9;
    if (left >= needed)
        return true;
    if (left <= 0)
        return false;
    // Exactly the stop bit and its zero padding end the slice.
    bs_rd_t peek = *r;
    return bs_rd_read(&peek, left) != (1u << (left - 1));
}

} // namespace

int h264_parse_slice_cavlc(h264_parser_slice_t* s, int mb_x, int mb_y)
{
    h264_parser_frame* f = s->dec->frame;
    check_start(f, mb_x, mb_y);
    const rows rw{f, s->mb.slice_num};
    bs_rd_t* r = &s->mb.reader;
    int addr = s->first_mb_in_slice;
    int skip_run = -1;
    if (mb_x != 0)
        s->dec->after_sps = 0;
    else
        rw.clear(mb_y);
    for (;;) {
        if (bs_rd_bits_left(r) < 1)
            break;
        if (!(mb_y < f->height_in_mbs))
            fatal("mb_y<frame->height_in_mbs");
        h264_neighbours n;
        rw.neighbours(s, mb_x, mb_y, &n);
        bool skipped = false;
        if (!s->islice) {
            if (skip_run == -1) {
                const uint32_t run = bs_rd_read_ue_raw(r);
                skip_run = run > uint32_t(f->width_in_mbs * f->height_in_mbs) ? f->width_in_mbs * f->height_in_mbs
                                                                                : int(run);
                skip_run--;
            } else {
                skip_run--;
            }
            skipped = skip_run != -1;
        }
        int i16_mode = 0;
        if (skipped) {
            set_skip(s, n);
        } else {
            h264_mb_residual res;
            memset(&res, 0, offsetof(h264_mb_residual, pcm));
            if (!h264_cavlc_read_mb(&s->mb, n, res, &i16_mode)) {
                // The rest of the slice cannot be found again.
                n.cur->slice = -1;
                video_decoder_set_error(&s->error, VIDEO_DECODER_ERROR_COEFFICIENT);
                break;
            }
        }
        h264_parser_set_macroblock_info(f, s, mb_x, mb_y, n.cur, i16_mode);
        addr++;
        mb_x++;
        bool row_completed = false;
        if (mb_x == f->width_in_mbs) {
            mb_x = 0;
            mb_y++;
            if (mb_y >= f->height_in_mbs)
                break;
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

int h264_parse_slice_cabac(h264_parser_slice_t* s, int mb_x, int mb_y)
{
    h264_parser_frame* f = s->dec->frame;
    check_start(f, mb_x, mb_y);
    const rows rw{f, s->mb.slice_num};
    h264_slice* m = &s->mb;
    bs_rd_align(&m->reader, 8);
    const int first_byte = 1 + bs_rd_bits_used(&m->reader) / 8;
    h264_encoder_init_cabac_contexts(nullptr, m->texture_ctx, s->islice, m->qp, s->cabac_init_idc);
    arideco_start_decoding(&m->cabac, m->rbsp_bytes, m->rbsp, first_byte, &m->cabac_position);
    m->last_qp_delta_nonzero = 0;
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
            skipped = h264_cabac_decision(&m->cabac, m->texture_ctx + 11 + int(coded(n.a)) + int(coded(n.b))) != 0;
        }
        int i16_mode = 0;
        if (skipped) {
            set_skip(s, n);
            m->last_qp_delta_nonzero = 0;
        } else {
            h264_mb_residual res;
            memset(&res, 0, offsetof(h264_mb_residual, pcm));
            if (!h264_cabac_read_mb(m, n, res, &i16_mode)) {
                n.cur->slice = -1;
                video_decoder_set_error(&s->error, VIDEO_DECODER_ERROR_COEFFICIENT);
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
        if (biari_decode_final(&m->cabac))
            break;
    }
    return addr;
}
