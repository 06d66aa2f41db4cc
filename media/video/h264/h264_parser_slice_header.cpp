// The parser's slice header reader, the frames that slices open and end,
// and the motion-hint record of each macroblock read.

#include <cstring>

#include "media/media_common/zq_media_util/zq_media_assert.h"
#include "media/video/h264/h264_mem.h"
#include "media/video/h264/h264_parser_internal.h"
#include "media/video/mhint/mhint.h"

namespace {

// Passes the failed condition's text to the media assert with a false condition.
void fatal(const char* what)
{
    do_zq_media_assertf_fileline(0, "h264_parser", 0, "%s", what);
}

// marker0 is set to open at frame start and to freed at free. The second marker sits right after
// the two record rows in the working block and is overwritten on free, so a mismatch means a freed
// frame or a write past the records.
void check_frame(const h264_parser_frame* f)
{
    if (f->marker0 != H264_PARSER_FRAME_OPEN)
        fatal("frame->marker0==0xdeadbeef");
    if (!f->frame_markerp || *f->frame_markerp != FRAME_DYNAMIC_MEM_MARKER)
        fatal("*frame->frame_markerp==FRAME_DYNAMIC_MEM_MARKER");
}

// The POC fields are read only to move past them. For type 0 the lsb takes
// log2_max_pic_order_cnt_lsb_minus4 + 4 bits. An unknown type is recorded and reading goes on.
void skip_pic_order_cnt(h264_parser_slice_t* s, bs_rd_t* r)
{
    switch (s->sps->pic_order_cnt_type) {
    case 0:
        bs_rd_read(r, s->sps->log2_max_pic_order_cnt_lsb_minus4 + 4);
        if (s->pps->bottom_field_pic_order_in_frame_present_flag)
            bs_rd_read_se(r);
        break;
    case 1:
        if (!s->sps->delta_pic_order_always_zero_flag) {
            bs_rd_read_se(r);
            if (s->pps->bottom_field_pic_order_in_frame_present_flag)
                bs_rd_read_se(r);
        }
        break;
    case 2:
        break;
    default:
        video_decoder_set_error(&s->error, VIDEO_DECODER_ERROR_UNSUPPORTED_POC);
        break;
    }
}

// Only the trivial list (one operation: idc 0, difference 1) is followed.
void skip_ref_pic_list_modification(h264_parser_slice_t* s, bs_rd_t* r)
{
    // Trace: ops (idc 0, value 0) then idc 3 leave count 1 with trivial still set, so there is no
    // error. Two ops, or any other idc or value, report the list as unsupported.
    if (!bs_rd_read(r, 1))
        return;
    int count = 0;
    bool trivial = true;
    for (;;) {
        // The cap of 100 operations bounds the loop on damaged data that never reaches idc 3.
        if (count >= 100) {
            video_decoder_set_error(&s->error, VIDEO_DECODER_ERROR_UNSUPPORTED_FEATURE_PIC_REORDERING);
            return;
        }
        const uint32_t idc = bs_rd_read_ue_raw(r);
        if (idc == 3) {
            if (!(trivial && count == 1))
                video_decoder_set_error(&s->error, VIDEO_DECODER_ERROR_UNSUPPORTED_FEATURE_PIC_REORDERING);
            return;
        }
        uint32_t value = 0;
        // idc 0-2 carry one ue value. Any other idc carries none and makes the list non-trivial.
        if (idc <= 2)
            value = bs_rd_read_ue_raw(r);
        if (idc != 0 || value != 0)
            trivial = false;
        count++;
    }
}

void skip_pred_weight_table(h264_parser_slice_t* s, bs_rd_t* r)
{
    // The luma and chroma log2 weight denominators are read, then at most 32 list-0 entries. Each
    // has a luma flag with a weight and offset, and a chroma flag with two weight/offset pairs.
    bs_rd_read_ue_raw(r);
    bs_rd_read_ue_raw(r);
    const int entries = s->num_ref_idx_active < 32 ? s->num_ref_idx_active : 32;
    for (int i = 0; i < entries; i++) {
        if (bs_rd_read(r, 1)) {
            bs_rd_read_se(r);
            bs_rd_read_se(r);
        }
        if (bs_rd_read(r, 1))
            for (int k = 0; k < 4; k++)
                bs_rd_read_se(r);
    }
}

void skip_dec_ref_pic_marking(h264_parser_slice_t* s, bs_rd_t* r)
{
    // An IDR slice carries only no_output_of_prior_pics_flag and long_term_reference_flag.
    if (s->nal_unit_type == 5) {
        bs_rd_read(r, 2);
        return;
    }
    if (!bs_rd_read(r, 1))
        return;
    // Operand reads by operation: 1 and 3 read a picture number difference, 2 a long-term picture
    // number, 3 and 6 a long-term frame index, and 4 the maximum index; 5 has none. The loop stops
    // after 101 operations.
    for (int count = 0;; count++) {
        if (count >= 101) {
            video_decoder_set_error(&s->error, VIDEO_DECODER_ERROR_TOO_MANY_MMCO);
            return;
        }
        const uint32_t op = bs_rd_read_ue_raw(r);
        if (op == 0)
            return;
        if (op == 1 || op == 3)
            bs_rd_read_ue_raw(r);
        if (op == 2)
            bs_rd_read_ue_raw(r);
        if (op == 3 || op == 6)
            bs_rd_read_ue_raw(r);
        if (op == 4)
            bs_rd_read_ue_raw(r);
    }
}

void frame_error(h264_parser_t* dec, video_decoder_error_t code)
{
    // While no frame is open, errors collect in the parser's own error.
    video_decoder_set_error(dec->frame ? &dec->frame->error : &dec->error, code);
}

// Moves the slice's error into the frame (or the parser while none is open).
void move_slice_error(h264_parser_slice_t* s)
{
    frame_error(s->dec, s->error);
    s->error = VIDEO_DECODER_ERROR_OK;
}

} // namespace

void h264_parser_decode_slice_header(h264_parser_slice_t* s)
{
    h264_parser_t* dec = s->dec;
    bs_rd_t* r = &s->mb.reader;
    const uint32_t first_mb = bs_rd_read_ue_raw(r);
    uint32_t slice_type = bs_rd_read_ue_raw(r);
    // Slice types 5-9 mean the same kinds as 0-4 and are folded down.
    if (slice_type >= 5 && slice_type <= 9)
        slice_type -= 5;
    const uint32_t pps_id = bs_rd_read_ue_raw(r);

    // Ids out of range or not held record BAD_PPS and set parameter_set_missing, which h264_parse
    // reports as keyframe_needed. No frame is opened or ended.
    h264_pps_t* pps = pps_id < MAX_PPS ? h264_lookup_pps(&dec->parameter_sets, int(pps_id)) : nullptr;
    if (!pps) {
        video_decoder_set_error(&s->error, VIDEO_DECODER_ERROR_BAD_PPS);
        dec->parameter_set_missing = 1;
        return;
    }
    if (pps->marker != H264_PPS_MARKER_ALIVE)
        fatal("pps->marker==H264_PPS_MARKER_ALIVE");
    h264_sps_t* sps = h264_lookup_sps(&dec->parameter_sets, pps->seq_parameter_set_id);
    if (!sps) {
        video_decoder_set_error(&s->error, VIDEO_DECODER_ERROR_BAD_SPS);
        dec->parameter_set_missing = 1;
        return;
    }
    if (sps->marker != H264_SPS_MARKER_ALIVE)
        fatal("sps->marker==H264_SPS_MARKER_ALIVE");
    s->pps = pps;
    s->sps = sps;
    s->slice_type = int16_t(slice_type > 0x7fff ? 0x7fff : slice_type);
    s->islice = slice_type == 2;

    // frame_num takes log2_max_frame_num_minus4 + 4 bits.
    s->frame_num = uint16_t(bs_rd_read(r, sps->log2_max_frame_num_minus4 + 4));
    if (s->nal_unit_type == 5)
        s->idr_pic_id = uint16_t(bs_rd_read_ue_raw(r));
    skip_pic_order_cnt(s, r);

    s->num_ref_idx_active = uint8_t(pps->num_ref_idx_l0_default_active_minus1 + 1);
    // Only slice type 0 may override the PPS default, with the count read under a limit of 31.
    if (slice_type == 0 && bs_rd_read(r, 1))
        s->num_ref_idx_active = uint8_t(bs_rd_read_ue(r, 31) + 1);
    if (!s->islice)
        skip_ref_pic_list_modification(s, r);
    // Weight tables are present only for P and SP slices with weighted prediction on.
    if (pps->weighted_pred_flag && (slice_type == 0 || slice_type == 3))
        skip_pred_weight_table(s, r);
    if (s->nal_ref_idc)
        skip_dec_ref_pic_marking(s, r);
    if (!s->islice && pps->entropy_coding_mode_flag) {
        const uint32_t idc = bs_rd_read_ue_raw(r);
        if (idc >= 3)
            video_decoder_set_error(&s->error, VIDEO_DECODER_ERROR_BAD_CABAC_INIT_IDC);
        s->cabac_init_idc = uint8_t(idc >= 3 ? 0 : idc);
    }
    // The sum is formed in 64 bits. Outside 0..51 it is recorded and wrapped modulo 52: -3 becomes
    // 49 and 53 becomes 1.
    const int64_t qp = 26 + int64_t(pps->pic_init_qp_minus26) + int64_t(bs_rd_read_se(r));
    if (qp < 0 || qp > 51)
        video_decoder_set_error(&s->error, VIDEO_DECODER_ERROR_BAD_SLICE_QP_DELTA);
    s->mb.qp = int32_t(((qp % 52) + 52) % 52);
    s->mb.slice_qp = s->mb.qp;
    if (pps->deblocking_filter_control_present_flag) {
        s->disable_deblocking_filter_idc = uint8_t(bs_rd_read_ue(r, 255));
        // idc 1 turns the filter off and carries no offsets.
        if (s->disable_deblocking_filter_idc != 1) {
            s->slice_alpha_c0_offset_div2 = int16_t(bs_rd_read_se(r));
            s->slice_beta_offset_div2 = int16_t(bs_rd_read_se(r));
        }
    }

    const int width_in_mbs = sps->pic_width_in_mbs_minus1 + 1;
    const int height_in_mbs = sps->pic_height_in_map_units_minus1 + 1;
    if (dec->frame) {
        h264_parser_frame* f = dec->frame;
        // The open frame continues only if the low 16 bits of frame_num, the size, whether it is a
        // reference and the PPS id all match. Otherwise it is ended with WRONG_FRAME, and this
        // slice opens a new frame below.
        if (s->frame_num != (f->frame_num & 0xffff) || 16 * width_in_mbs != f->width || 16 * height_in_mbs != f->height ||
            (s->nal_ref_idc != 0) != (f->reference != 0) || pps->pic_parameter_set_id != f->pps->pic_parameter_set_id) {
            video_decoder_set_error(&f->error, VIDEO_DECODER_ERROR_WRONG_FRAME);
            h264_parser_end_of_frame(dec);
        }
    }
    // Sizes the frame records cannot take are stream damage, not a fault.
    if (16 * width_in_mbs > H264_MAX_WIDTH || 16 * height_in_mbs > H264_MAX_HEIGHT) {
        video_decoder_set_error(&s->error, VIDEO_DECODER_ERROR_BAD_RESOLUTION);
        return;
    }
    if (first_mb >= uint32_t(width_in_mbs * height_in_mbs)) {
        video_decoder_set_error(&s->error, VIDEO_DECODER_ERROR_BAD_MBA_START);
        return;
    }
    // A slice that overlaps macroblocks already read is dropped without being parsed.
    if (dec->frame && int32_t(first_mb) < dec->frame->next_mb) {
        video_decoder_set_error(&s->error, VIDEO_DECODER_ERROR_BAD_MBA_START);
        return;
    }
    if (!dec->frame) {
        // With no frame open, a slice that does not start at 0 still opens one, and the
        // macroblocks before it stay missing.
        if (first_mb != 0)
            video_decoder_set_error(&s->error, VIDEO_DECODER_ERROR_BAD_MBA_START);
        h264_parser_start_of_frame(dec, sps, pps, s->nal_ref_idc, s->frame_num);
    }
    h264_parser_frame* f = dec->frame;
    // A gap after the previous slice is recorded, but the slice is still read.
    if (int32_t(first_mb) > f->next_mb)
        video_decoder_set_error(&s->error, VIDEO_DECODER_ERROR_MISSING_MACROBLOCKS);

    s->width_in_mbs = f->width_in_mbs;
    s->first_mb_in_slice = uint16_t(first_mb);
    if (!s->islice)
        f->all_intra = 0;
    s->mb.decoder = nullptr;
    // The slice number is masked to 14 bits. It tags every record, so neighbours match only within
    // a slice.
    s->mb.slice_num = int32_t(f->slice_count & 0x3fff);
    f->slice_count++;
    s->mb.first_mb = int32_t(first_mb);
    s->mb.slice_type = s->islice ? 2 : 0;
    s->mb.num_ref_idx_active = s->num_ref_idx_active;
    s->mb.cabac_init_idc = s->cabac_init_idc;
    s->mb.pps = pps;
    s->mb.sps = sps;
    // Header errors go into the frame before the macroblocks are read, so they stay with this
    // frame if it ends below.
    move_slice_error(s);

    const int mb_x = int(first_mb) % f->width_in_mbs, mb_y = int(first_mb) / f->width_in_mbs;
    if (mb_x >= f->width_in_mbs)
        fatal("mb_x<width_in_mbs");
    if (mb_y >= f->height_in_mbs)
        fatal("mb_y<height_in_mbs");
    check_frame(f);
    const int next = pps->entropy_coding_mode_flag ? h264_parse_slice_cabac(s, mb_x, mb_y)
                                                   : h264_parse_slice_cavlc(s, mb_x, mb_y);
    check_frame(f);
    f->next_mb = next;
    // The frame ends once its last macroblock is read. Before that, the slice's own errors are
    // moved into it; a frame not yet complete stays open for the next slice.
    if (next >= f->width_in_mbs * f->height_in_mbs) {
        move_slice_error(s);
        h264_parser_end_of_frame(dec);
    }
}

void h264_parser_start_of_frame(h264_parser_t* dec, h264_sps_t* sps, h264_pps_t* pps, uint8_t nal_ref_idc,
                                uint32_t frame_num)
{
    // Only one frame is ever open. Its record is the parser's frame_record, zeroed and reused each
    // time.
    if (dec->frame)
        fatal("dec->frame==0");
    h264_parser_frame* f = &dec->frame_record;
    memset(f, 0, sizeof *f);
    if (sps->marker != H264_SPS_MARKER_ALIVE)
        fatal("sps->marker==H264_SPS_MARKER_ALIVE");
    if (pps->marker != H264_PPS_MARKER_ALIVE)
        fatal("pps->marker==H264_PPS_MARKER_ALIVE");
    f->pps = pps;
    f->sps = sps;
    f->width_in_mbs = int16_t(sps->pic_width_in_mbs_minus1 + 1);
    f->height_in_mbs = int16_t(sps->pic_height_in_map_units_minus1 + 1);
    f->width = int16_t(16 * f->width_in_mbs);
    f->height = int16_t(16 * f->height_in_mbs);
    if (f->width < 1 || f->width > H264_MAX_WIDTH || f->height < 1 || f->height > H264_MAX_HEIGHT)
        fatal("picture size within 1..4096");
    f->all_intra = 1;
    f->frame_num = frame_num;
    f->reference = nal_ref_idc != 0;
    f->next_mb = 0;
    f->slice_count = 0;
    f->marker0 = H264_PARSER_FRAME_OPEN;
    f->mhint = mhint_create(f->width, f->height, true);
    // The hint map carries the parser's current and reference sample times.
    f->mhint->surface_sample_time = dec->x_timestamp;
    f->mhint->reference_sample_time = dec->reference_sample_time;
    dec->frame = f;

    // Two rows of macroblock records, then the end marker and spare bytes.
    f->record_row_length = f->width_in_mbs;
    // Example: width 1280 gives 80 macroblocks per row, so there are 160 records, then the 4-byte
    // marker and the spare bytes.
    const int record_bytes = 2 * f->record_row_length * int(sizeof(h264_mb_info));
    f->working = static_cast<uint8_t*>(h264_dec_mem_calloc(record_bytes + 4 + H264_PARSER_WORKING_SPARE));
    if (!f->working)
        fatal("frame working block");
    f->records = reinterpret_cast<h264_mb_info*>(f->working);
    // Every slot starts at -1, so nothing matches as a neighbour until it is written.
    for (int i = 0; i < 2 * f->record_row_length; i++)
        f->records[i].slice = -1;
    f->frame_markerp = reinterpret_cast<uint32_t*>(f->working + record_bytes);
    *f->frame_markerp = FRAME_DYNAMIC_MEM_MARKER;
}

void h264_parser_free_frame(h264_parser_t* dec)
{
    h264_parser_frame* f = dec->frame;
    // Does nothing when no frame is open, so it may be called more than once.
    if (!f)
        return;
    check_frame(f);
    *f->frame_markerp = 0xdeaddeadu;
    mhint_safe_destroy(&f->mhint);
    h264_dec_mem_free(f->working);
    f->working = nullptr;
    f->records = nullptr;
    f->marker0 = H264_PARSER_FRAME_FREED;
    dec->frame = nullptr;
}

void h264_parser_end_of_frame(h264_parser_t* dec)
{
    h264_parser_frame* f = dec->frame;
    if (!f)
        return;
    check_frame(f);
    // While destroying, the frame is freed without output or counting.
    if (dec->destroying) {
        h264_parser_free_frame(dec);
        return;
    }
    if (f->next_mb < f->width_in_mbs * f->height_in_mbs)
        video_decoder_set_error(&f->error, VIDEO_DECODER_ERROR_MISSING_MACROBLOCKS_AT_END);
    // The frame is clean only if neither the frame nor the parser has recorded an error.
    const bool clean = f->error == VIDEO_DECODER_ERROR_OK && dec->error == VIDEO_DECODER_ERROR_OK;
    // The reference time moves on for any reference frame, clean or not.
    if (f->reference)
        dec->reference_sample_time = dec->x_timestamp;
    // The previous hints are dropped first, so a frame that ends unclean leaves the parser holding
    // none.
    mhint_safe_destroy(&dec->mhint);
    if (f->mhint) {
        f->mhint->is_reference = f->reference != 0;
        if (clean) {
            f->mhint->intra_frame = f->all_intra != 0;
            if (f->all_intra)
                f->mhint->reference_sample_time = 0;
            if (dec->mhint)
                fatal("dec->mhint==0");
            dec->mhint = mhint_reference(f->mhint);
        }
    }
    if (dec->output) {
        h264_parser_output_t out;
        memset(&out, 0, sizeof out);
        out.frame = 1;
        // A parser-level error takes priority over the frame's own.
        out.error = dec->error != VIDEO_DECODER_ERROR_OK ? dec->error : f->error;
        dec->output(dec->output_context, &out);
    }
    h264_parser_free_frame(dec);
    dec->frames_ended++;
}

void h264_parser_delta_qp(h264_parser_slice_t* s, int32_t delta)
{
    // Requires an open frame whose PPS is still alive.
    if (!s->dec->frame || s->dec->frame->pps->marker != H264_PPS_MARKER_ALIVE)
        fatal("H264_PPS_MARKER_ALIVE==slice->dec->frame->pps->marker");
    // Wraps modulo 52: QP 50 with delta 5 gives 3, and QP 2 with delta -5 gives 49.
    s->mb.qp = int32_t(((int64_t(s->mb.qp) + delta) % 52 + 52) % 52);
}

void h264_parser_set_macroblock_info(h264_parser_frame* frame, const h264_parser_slice_t* s, int mb_x, int mb_y,
                                     const h264_mb_info* m, int i16_mode)
{
    mhint* mh = frame->mhint;
    // The index uses the hint map's width, and the check keeps it inside the map.
    const int n = mb_x + mb_y * mh->mb_width;
    if (!(n >= 0 && n < mh->num_mbs))
        fatal("(n>=0)&&(n<mh->num_mbs)");
    mhint_mb_t& r = mh->macroblocks[n];
    // extra0 is the slice's running QP after this macroblock, even for I_PCM, whose record holds
    // QP 0.
    r.extra0 = uint8_t(s->mb.qp);
    r.flags = MHINT_MB_FLAG_DESCRIBED;
    r.mode = 0;
    r.extra1 = 0;
    r.mv_x = 0;
    r.mv_y = 0;
    auto motion = [&]() {
        r.mv_x = m->mv[0][0];
        r.mv_y = m->mv[0][1];
    };
    switch (m->kind) {
    case H264_MB_PSKIP:
        // A skipped macroblock is mode 2 when its vector is nonzero and mode 1 otherwise.
        r.mode = (m->mv[0][0] || m->mv[0][1]) ? 2 : 1;
        motion();
        break;
    case H264_MB_P16x16:
        r.mode = 3;
        motion();
        break;
    case H264_MB_P16x8:
        r.mode = 7;
        motion();
        break;
    case H264_MB_P8x16:
        r.mode = 6;
        motion();
        break;
    case H264_MB_P8x8:
        r.mode = 8;
        motion();
        break;
    case H264_MB_I4x4:
        r.mode = 4;
        r.extra1 = m->chroma_pred_mode;
        break;
    case H264_MB_I16x16:
        r.mode = 5;
        // The I16x16 prediction mode and chroma mode are packed together: mode 2 with chroma 1
        // gives 33.
        r.extra1 = uint8_t(16 * i16_mode + m->chroma_pred_mode);
        break;
    case H264_MB_I8x8:
        r.mode = 10;
        r.extra1 = m->chroma_pred_mode;
        break;
    // I_PCM keeps mode 0, zero motion and extra1 0, but is still flagged as described.
    default:  // I_PCM
        break;
    }
}
