#include "media/video/h264/h264_encoder_picture.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

#include "common/text_utils/zq_printf.h"
#include "common/zq_media_log/zq_media_log.h"
#include "media/media_common/media_clock/media_clock.h"
#include "media/video/h264/h264_encoder_context.h"
#include "media/video/h264/h264_encoder_deblock.h"
#include "media/video/h264/h264_encoder_headers.h"
#include "media/video/h264/h264_encoder_inter.h"
#include "media/video/h264/h264_encoder_intra.h"
#include "media/video/h264/h264_encoder_output.h"
#include "media/video/h264/h264_encoder_roi.h"
#include "media/video/h264/h264_encoder_set_qp.h"
#include "media/video/h264/h264_encoder_slice.h"
#include "media/video/h264/h264_transform.h"
#include "media/video/mhint/mhint.h"
#include "media/video/videoutils/roi.h"

namespace {

constexpr int kLogVideo = 4, kLogError = 4;

int availability(int column, int row, int mb_width, int first_mb)
{
    const int idx = row * mb_width + column;
    int f = 0;
    if (column > 0 && idx - 1 >= first_mb)
        f |= H264_MB_LEFT;
    if (row > 0 && idx - mb_width >= first_mb)
        f |= H264_MB_ABOVE;
    if (row > 0 && column > 0 && idx - mb_width - 1 >= first_mb)
        f |= H264_MB_ABOVE_LEFT;
    if (row > 0 && column + 1 < mb_width && idx - mb_width + 1 >= first_mb)
        f |= H264_MB_ABOVE_RIGHT;
    return f;
}

// A macroblock of an intra picture. Its motion hint may take away the
// Intra4x4 and Intra8x8 trials (a source macroblock coded as Intra16x16 at
// least as finely), and so may the skip-block debug rows and the coding
// region; it is then Intra16x16 in the mode of least SAD.
void encode_intra_macroblock(const h264_encoder_quant* q, const h264_encoder_slice* s,
                             const h264_encoder_mb_pixels* px, const mhint_mb_t* hint, int column, int row,
                             uint8_t* out, uint16_t* chroma, bool intra8x8)
{
    h264_encoder_hint_rule rule = h264_encoder_hint_rule_of(hint, true, q->qp, true);
    h264_encoder_apply_skip_block(&rule, s, row, true);
    if (rule.trials) {
        h264_encode_intra_macroblock(q, px, column, row, out, chroma, intra8x8);
        return;
    }
    uint32_t sad16 = 0;
    const int mode16 = h264_choose_i16_mode(px, &sad16);
    const int chroma_mode = q->chroma_mode_search ? h264_choose_chroma_mode(q, px, h264_chroma_mode_of_i16(mode16))
                                                  : h264_chroma_mode_of_i16(mode16);
    h264_encode_i16_macroblock(q, px, mode16, column, row, out, chroma, chroma_mode);
}

} // namespace

void h264_encoder_pad_picture(const h264_encoder* enc, const uint8_t* const src[3], const int src_stride[3],
                              const h264_encoder_planes* dst)
{
    for (int p = 0; p < 3; p++) {
        const int shift = p == 0 ? 0 : 1;
        const int w = (enc->width + shift) >> shift, h = (enc->height + shift) >> shift;
        const int pw = enc->padded_width >> shift, ph = enc->padded_height >> shift;
        for (int y = 0; y < ph; y++) {
            const uint8_t* s = src[p] + std::min(y, h - 1) * src_stride[p];
            uint8_t* d = dst->plane[p] + y * dst->stride[p];
            memcpy(d, s, size_t(w));
            memset(d + w, s[w - 1], size_t(pw - w));
        }
    }
}

namespace {

// The slice loop of one picture: IDR without references, else a P picture
// predicted from refs (the newest first).
int encode_picture(h264_encoder* enc, const h264_encoder_planes* src, const h264_encoder_planes* rec,
                   const h264_encoder_planes* refs, int ref_count, int qp, int max_slice_bytes,
                   h264_encoder_ratecontrol_t* rc, int32_t* bits_out = nullptr,
                   h264_encoder_picture_options* options = nullptr)
{
    h264_encoder_picture_options defaults;
    h264_encoder_picture_options& opt = options != nullptr ? *options : defaults;
    const h264_encoder_tuning& tune = opt.tune != nullptr ? *opt.tune : enc->tuning.tune;
    const bool non_reference = opt.non_reference;
    const bool* ref_hq = opt.ref_hq;
    opt.coded_mbs = opt.intra_mbs = opt.large_motion_mbs = 0;
    const bool intra = refs == nullptr || ref_count <= 0;
    ref_count = intra ? 0 : std::min(ref_count, H264_ENCODER_MAX_REFS);
    const int mb_width = enc->padded_width / 16, mb_height = enc->padded_height / 16;
    const int mbs = mb_width * mb_height;
    h264_encoder_slice s{};
    if (!h264_encoder_slice_prepare(&s, enc, mb_width, mb_height))
        return -1;
    s.skip_block_first = opt.skip_block_first;
    s.skip_block_end = opt.skip_block_end;
    s.entropy_functions = enc->pps_cabac ? cabac_encode_functions : cavlc_encode_functions;
    std::vector<uint64_t> environment(size_t(s.entropy_functions.start(&s, nullptr, nullptr)) / 8 + 1);
    s.entropy_environment = environment.data();
    // The writer checks the budget after a macroblock, so the buffer holds the
    // budget and one macroblock of the worst size beyond it.
    const int worst_mb_bytes = 8192;
    const int buffer_bytes = (max_slice_bytes > 0 ? max_slice_bytes : mbs * 800) + 1024 + worst_mb_bytes;
    // Not cleared: the writers store whole words and output reads only the
    // bits written, so only the pages a slice reaches are ever touched.
    std::unique_ptr<uint8_t[]> buffer(new (std::nothrow) uint8_t[size_t(buffer_bytes)]);
    if (buffer == nullptr) {
        h264_encoder_slice_release(&s);
        return -1;
    }
    alignas(8) uint8_t descriptor[H264_ENCODER_MAX_DESCRIPTOR_BYTES];
    uint16_t chroma[H264_ENCODER_MAX_CHROMA_LEVELS];
    const int mode_stride = mb_width * 4;
    std::vector<int8_t> modes(size_t(mode_stride * mb_height * 4), 2);

    uint32_t idr_pic_id = 0;
    if (enc->uc) {
        // Multi-layer streams open every picture with a PACSI unit (at most
        // three layers), then the parameter sets: both for an IDR picture,
        // the picture parameter set alone otherwise.
        const int layers = std::clamp<int>(enc->temporal_layers, 1, 3);
        const int layer = std::min<int>(enc->picture_temporal_id, layers - 1);
        h264_encoder_write_PACSI(enc, enc->width, enc->height,
                                 float(h264_encoder_ratecontrol_current_target_bitrate(enc->ratecontrol)), intra,
                                 uint32_t(enc->pacsi_counter), false, layer, layers, layers > 1 && layer == layers - 1,
                                 opt.frame_period);
        enc->pacsi_counter += 4;
        if (!intra)
            h264_encoder_write_pps(enc);
    }
    if (intra) {
        h264_encoder_write_sps(enc, {1, 1}, false);
        h264_encoder_write_pps(enc);
        idr_pic_id = enc->uc ? uint32_t(enc->uc_idr_count) : enc->idr_pic_id;
        enc->frame_num = 0;
        enc->poc = 0;
    }
    if (opt.before_slices != nullptr)
        opt.before_slices(enc, opt.before_slices_user);
    // Intra8x8 needs the 8x8 transform, which comes only with CABAC.
    const bool intra8x8 = enc->using_8x8_transforms && enc->pps_cabac && tune.i8;
    std::vector<h264_encoder_mb_motion> motion(size_t(mbs), h264_encoder_uniform_motion(-1, 0, 0));
    // The source picture's motion hints steer the decisions, when they
    // describe a picture of this size in macroblocks.
    const mhint_mb_t* hints = nullptr;
    int hint_stride = 0;
    if (const mhint* mh = opt.hints; mh != nullptr && mh->macroblocks != nullptr && mh->mb_width == mb_width &&
                                     mh->mb_height == mb_height && mh->stride >= mb_width &&
                                     mh->num_mbs >= mh->stride * (mb_height - 1) + mb_width) {
        hints = mh->macroblocks;
        hint_stride = mh->stride;
    }
    h264_encoder_inter_picture pic{};
    if (!intra) {
        for (int p = 0; p < 3; p++) {
            for (int r = 0; r < ref_count; r++) {
                pic.ref[r][p] = refs[r].plane[p];
                pic.ref_hq[r] = ref_hq != nullptr && ref_hq[r];
                pic.ref_distance[r] = opt.ref_distance != nullptr ? opt.ref_distance[r] : 3000;
                pic.ref_scale[r] = opt.ref_scale != nullptr ? opt.ref_scale[r] : 256;
            }
            pic.ref_stride[p] = refs[0].stride[p];
        }
        pic.ref_count = ref_count;
        pic.mb_width = mb_width;
        pic.mb_height = mb_height;
        pic.motion = motion.data();
        pic.search_range = 8;
        // A running intra refresh sweeps the reference pictures only.
        if (!opt.discardable) {
            pic.refresh_column = enc->refresh_column;
            pic.refresh_width = enc->refresh_width;
        }
        pic.intra8x8 = intra8x8;
        pic.slice = &s;
        pic.hints = hints;
        pic.hint_stride = hint_stride;
        // Low-quality pictures take the partition biases of their quality.
        const h264_encoder_tuning& t = tune;
        const bool lq = opt.low_quality;
        pic.partitions = {t.partition_search != 0, int(lq ? t.ph_filter_bias_lq : t.ph_filter_bias_hq),
                          int(lq ? t.p8_filter_bias_lq : t.p8_filter_bias_hq),
                          int(lq ? t.ph_select_bias_lq : t.ph_select_bias_hq),
                          int(lq ? t.p8_select_bias_lq : t.p8_select_bias_hq)};
    }
    // Each macroblock's QP: its superblock's QP (from rate control when
    // given) and never below the floor that oversized macroblocks and slices
    // raise. The frame's QP bounds (a minimum above the maximum is lowered to it).
    // Frames under rate control, a fixed QP included, are coded at QP 50 at
    // most, whatever the boost and the strip add; a picture at a given QP
    // may take 51.
    const int top_qp = rc != nullptr ? 50 : 51;
    const int max_qp = std::clamp(opt.max_qp, 1, top_qp);
    const int min_qp = std::min(std::max(opt.min_qp, 0), max_qp);
    const int boost = std::max(opt.recovery_boost, 0);
    int sb_qp = std::clamp(std::max(qp, min_qp) + boost, 4, top_qp);
    bool priority = false; // the superblock lies in a region of interest above level 7
    // Rate control decides a QP at the start of every superblock (a run of
    // macroblocks on its table's column grid) and books the bits at its end;
    // in fixed-QP mode the start may still raise the QP of a slice that
    // fills too fast, and regions of interest still give their levels.
    const int sb_width = rc != nullptr && rc->superblock_width > 0 ? std::min<int>(rc->superblock_width, mb_width) : mb_width;
    const h264_encoder_roi_handler* roi = rc != nullptr ? enc->roi : nullptr;
    int floor_qp = 4;
    int32_t completed_bits = 0;
    std::vector<h264_encoder_mb_deblock> deblock(static_cast<size_t>(mbs));
    const bool deblocking = tune.dbf;
    int decoder_qp = 0; // the QP a decoder holds after the last kept macroblock
    int first = 0, slices = 0, desperation = 0;
    int no_progress = 0; // calls that placed nothing while the QP floor stood still
    // Restricted streams carry exactly one macroblock row per slice: a slice
    // that holds fewer is coded again coarser, and only sent short once the
    // QP can rise no more.
    const bool restricted = enc->rud_restricted != 0;
    const int fixed_mb_count = restricted ? mb_width : 0;
    h264_encoder_ratecontrol_t rc_saved{};
    std::vector<rc_superblock_data> rc_row(rc != nullptr && fixed_mb_count != 0
                                               ? size_t(std::max(rc->superblocks_per_row, 0))
                                               : 0);
    auto start_superblock = [&](int column, int row) {
        const int level = roi != nullptr ? roi->roi_level(column, row) : -1;
        s.roi_level = int8_t(level);
        double q = 0;
        if (h264_encoder_ratecontrol_superblock_start(rc, column, row, &q, level)) {
            sb_qp = std::clamp(int(q + 0.5) + boost, 4, top_qp);
            priority = level > 7;
        }
    };
    while (first < mbs) {
        // Queued media-control messages (feedback, hello acknowledgements)
        // travel in an SEI ahead of the slice.
        h264_encoder_write_zq_media_control_sei(enc);
        s.first_mb = uint16_t(first);
        if (restricted && first % mb_width != 0)
            zq_printf("h264 encoder %s: rud restricted media slice bad start (%d,%d)\n", enc->name, first % mb_width,
                      first / mb_width);
        // What an abandoned slice must leave as it was.
        if (fixed_mb_count != 0 && rc != nullptr)
            h264_encoder_ratecontrol_save_row(rc, first / mb_width, &rc_saved, rc_row.data());
        const int saved_counts[3] = {opt.coded_mbs, opt.intra_mbs, opt.large_motion_mbs};
        const int32_t saved_forced_skips = s.forced_skips;
        s.intra = intra;
        s.non_reference = non_reference && !intra;
        s.num_ref_idx_active = int16_t(intra ? 1 : ref_count);
        // An older reference picture is named by its distance in picture
        // numbers (one per reference picture) from this picture.
        s.reorder = !intra && opt.first_reference > 0;
        s.abs_diff_pic_num_minus1 = uint8_t(s.reorder ? opt.first_reference : 0);
        s.default_ref_idx_active =
            int16_t(enc->temporal_layers > 1 ? 1 : (enc->num_ref_frames > 0 ? enc->num_ref_frames : 1));
        s.cabac_init_idc = uint8_t(tune.cabac_model_number);
        pic.first_mb = first;
        s.deblocking_enabled = deblocking;
        s.alpha_offset_div2 = int16_t(opt.alpha_offset_div2);
        s.beta_offset_div2 = int16_t(opt.beta_offset_div2);
        if (rc != nullptr) {
            // A slice starts at the QP rate control last chose.
            h264_encoder_ratecontrol_start_slice(rc, max_slice_bytes, completed_bits, min_qp, max_qp);
            sb_qp = std::clamp(int(h264_encoder_ratecontrol_slice(rc) + 0.5) + boost, 4, top_qp);
        }
        s.qp = uint8_t(std::max(sb_qp, floor_qp));
        s.idr_pic_id = idr_pic_id;
        s.frame_num = enc->frame_num;
        s.poc_lsb = enc->poc;
        // A budgeted slice leaves room for the NAL and payload headers.
        s.max_slice_bits = desperation >= 3 || max_slice_bytes <= 0 ? (buffer_bytes - worst_mb_bytes) * 8
                                                                    : std::max(max_slice_bytes, 64) * 8 - 160;
        // A slice that fits the open aggregation packet joins it instead of
        // leaving most of that packet empty.
        const int open_room = h264_encoder_open_aggregation_room(enc);
        if (desperation < 3 && max_slice_bytes > 0 && open_room > 400)
            s.max_slice_bits = std::min(s.max_slice_bits, 8 * open_room - 112);
        s.stop_requested = false;
        bs_wr_init(&s.wr, buffer.get(), buffer_bytes);
        h264_encode_slice_header(&s);
        decoder_qp = s.qp;
        h264_encoder_quant q;
        q.chroma_mode_search = tune.chroma_i_pred_search;
        q.slice = &s; // the intra trials read the decision values of each macroblock's QP
        h264_encoder_quant_set(&q, s.qp, int8_t(enc->pps_chroma_qp_offset));
        s.tune = &tune;
        s.low_quality = opt.low_quality;
        s.decision_qp = 0; // the reference count may differ from the last slice's
        const float floor_before = enc->qp_floor;
        int kept = 0, next = first, taken_back = 0;
        for (int mb = first; mb < mbs; mb++) {
            const int column = mb % mb_width, row = mb / mb_width;
            s.roi_level = -1;
            if (rc != nullptr && column % sb_width == 0)
                start_superblock(column, row);
            // Inside the high-quality strip one QP finer, outside two coarser.
            int strip_qp = sb_qp;
            if (enc->hq_strip_width != 0)
                strip_qp = std::clamp(sb_qp + (column >= enc->hq_strip_column &&
                                                           column < enc->hq_strip_column + enc->hq_strip_width
                                                       ? -1
                                                       : 2),
                                      4, top_qp);
            const int mb_qp = std::max({strip_qp, floor_qp, min_qp});
            if (mb_qp != q.qp) {
                s.qp = uint8_t(mb_qp);
                h264_encoder_quant_set(&q, mb_qp, int8_t(enc->pps_chroma_qp_offset));
            }
            // The strip and QP floors are already in mb_qp.
            h264_encoder_set_qp(&s, float(mb_qp), opt.high_quality, opt.low_quality, opt.static_limited, column,
                                priority);
            h264_encoder_mb_pixels px;
            px.src_y = src->plane[0] + row * 16 * src->stride[0] + column * 16;
            px.src_u = src->plane[1] + row * 8 * src->stride[1] + column * 8;
            px.src_v = src->plane[2] + row * 8 * src->stride[2] + column * 8;
            px.src_stride_y = src->stride[0];
            px.src_stride_uv = src->stride[1];
            px.rec_y = rec->plane[0] + row * 16 * rec->stride[0] + column * 16;
            px.rec_u = rec->plane[1] + row * 8 * rec->stride[1] + column * 8;
            px.rec_v = rec->plane[2] + row * 8 * rec->stride[2] + column * 8;
            px.rec_stride_y = rec->stride[0];
            px.rec_stride_uv = rec->stride[1];
            px.avail = availability(column, row, mb_width, first);
            px.modes = modes.data() + row * 4 * mode_stride + column * 4;
            px.mode_stride = mode_stride;
            s.mb_flags = opt.region != nullptr && !roi_macroblock_in_region(opt.region, column * 16, row * 16)
                             ? uint16_t(H264_MB_OUTSIDE_REGION | H264_MB_FORCE_SKIP)
                             : uint16_t(0);
            if (intra) {
                encode_intra_macroblock(&q, &s, &px, hints != nullptr ? &hints[row * hint_stride + column] : nullptr,
                                        column, row, descriptor, chroma, intra8x8);
                motion[size_t(mb)] = h264_encoder_uniform_motion(-1, 0, 0);
            } else {
                h264_encode_p_macroblock(&q, &px, &pic, column, row, descriptor, chroma);
            }
            const auto* d = reinterpret_cast<const h264_base_descriptor_t*>(descriptor);
            if (d->kind == H264_DESC_I4x4)
                s.entropy_functions.write_i4(&s, d, chroma);
            else if (d->kind == H264_DESC_I8x8)
                s.entropy_functions.write_i8(&s, d, chroma);
            else if (d->kind == H264_DESC_I16x16)
                s.entropy_functions.write_i16(&s, d, chroma);
            else
                s.entropy_functions.write_inter(&s, d, chroma);
            // The slice ends here at the end of the picture, after its fixed
            // count, and at every row end of a restricted stream.
            const bool slice_end = mb + 1 == mbs || (fixed_mb_count != 0 && mb - first + 1 >= fixed_mb_count) ||
                                   (restricted && column + 1 == mb_width);
            const int r = s.entropy_functions.end_macroblock(&s, slice_end);
            if (r <= 1) {
                // The decoder's QP changes only with an mb_qp_delta: Intra16x16
                // always, other coded kinds with a coded block pattern.
                const bool skipped = d->kind == H264_DESC_P16x16 &&
                                     reinterpret_cast<const h264_inter_descriptor_t*>(d)->skippable &&
                                     d->chroma_level_count == 0;
                if (d->kind == H264_DESC_I16x16 || (!skipped && (d->cbp & 0x3f) != 0))
                    decoder_qp = s.qp;
                h264_encoder_mb_deblock& f = deblock[size_t(mb)];
                f.kind = d->kind;
                f.skipped = skipped;
                f.qp = int8_t(decoder_qp);
                f.nonzero = 0;
                // An inter macroblock with the 8x8 transform counts per 8x8
                // block (luma_counts[0..3]), as its four 4x4 blocks.
                f.transform_8x8 = d->kind < H264_DESC_I4x4 && (d->cbp & 15) != 0 &&
                                  reinterpret_cast<const h264_inter_descriptor_t*>(d)->tr8x8 != 0;
                if (f.transform_8x8) {
                    for (int b = 0; b < 4; b++)
                        if ((d->cbp & (1 << b)) && d->luma_counts[b] != 0)
                            f.nonzero |= uint16_t(0x33u << ((b >> 1) * 8 + (b & 1) * 2));
                } else {
                    for (int k = 0; k < 16; k++)
                        if ((d->cbp & (1 << (k / 4))) && d->luma_counts[k] != 0)
                            f.nonzero |= uint16_t(1 << ((h264_blk4x4_y(k) / 4) * 4 + h264_blk4x4_x(k) / 4));
                }
                const h264_encoder_mb_motion& m = motion[size_t(mb)];
                // The frame's motion statistics: intra macroblocks and
                // P16x16 ones that moved far.
                opt.coded_mbs++;
                if (d->kind == H264_DESC_I4x4 || d->kind == H264_DESC_I8x8 || d->kind == H264_DESC_I16x16)
                    opt.intra_mbs++;
                else if (d->kind == H264_DESC_P16x16 &&
                         int(m.mv[0][0]) * m.mv[0][0] + int(m.mv[0][1]) * m.mv[0][1] > tune.large_motion_threshold)
                    opt.large_motion_mbs++;
                for (int k = 0; k < 4; k++) {
                    f.ref[k] = intra ? int8_t(-1) : m.ref[k];
                    f.mv[k][0] = intra ? int16_t(0) : m.mv[k][0];
                    f.mv[k][1] = intra ? int16_t(0) : m.mv[k][1];
                }
            }
            // A superblock is booked once its last macroblock is kept; one
            // that a full slice cut is booked by the next slice on the grid.
            if (r <= 1 && rc != nullptr && ((column + 1) % sb_width == 0 || column + 1 == mb_width))
                h264_encoder_ratecontrol_superblock_end(rc, column + 1, row, q.qp,
                                                        completed_bits + bs_wr_num_bits(&s.wr));
            if (r == 0) {
                kept++;
                continue;
            }
            if (r == 1) {
                kept++;
                next = mb + 1;
            } else {
                next = mb;
                taken_back = r;
            }
            break;
        }
        // The writers keep a slice within its budget but for its closing
        // bits (a pending skip run, the stop bit); one beyond it is reported
        // and sent all the same.
        if (kept > 0 && bs_wr_num_bits(&s.wr) > s.max_slice_bits)
            zq_media_logf(kLogVideo, kLogError, "H.264 encoder slice bits overflow %d / %d\n", bs_wr_num_bits(&s.wr),
                          int(s.max_slice_bits));
        // A slice of a fixed count that holds another count before the end
        // of the picture is coded again at the next desperation level; from
        // level 2 on it is sent as it is and the far decoder is resynchronised
        // with a later IDR picture.
        bool abandoned = false;
        if (fixed_mb_count != 0 && kept > 0 && kept != fixed_mb_count && next < mbs) {
            if (desperation < 2) {
                abandoned = true;
                if (rc != nullptr)
                    h264_encoder_ratecontrol_restore_row(rc, first / mb_width, &rc_saved, rc_row.data());
                opt.coded_mbs = saved_counts[0];
                opt.intra_mbs = saved_counts[1];
                opt.large_motion_mbs = saved_counts[2];
                s.forced_skips = saved_forced_skips;
                // Its row is coded again from scratch (a taken-back macroblock
                // left its vectors too).
                std::fill(motion.begin() + first, motion.begin() + (first / mb_width + 1) * mb_width,
                          h264_encoder_uniform_motion(-1, 0, 0));
                kept = 0;
                next = first;
            } else {
                const uint64_t now_ms = media_clock_microsecond(h264_encoder_clock(enc)) / 1000;
                // Kept as the time plus 1, so that 0 means never.
                if (enc->last_fixed_mbs_log_ms == 0 || now_ms + 1 - enc->last_fixed_mbs_log_ms >= 60000) {
                    enc->last_fixed_mbs_log_ms = now_ms + 1;
                    zq_media_logf(kLogVideo, kLogError,
                                  "%s fixed mbs rewind desp=%d (s=%dx%d br=%d r=%d/%d mb=%d,%d b=%d max b=%d)\n",
                                  enc->name, desperation, int(enc->width), int(enc->height),
                                  int(h264_encoder_ratecontrol_configured_target_bitrate(enc->ratecontrol)),
                                  int(enc->empty_slice_calls), int(enc->slices_written), next % mb_width,
                                  next / mb_width, bs_wr_num_bits(&s.wr), int(s.max_slice_bits));
                }
                enc->feedback.decoder_out_of_sync = 1;
            }
        }
        if (kept > 0) {
            const bool last = next >= mbs;
            completed_bits += bs_wr_num_bits(&s.wr);
            h264_encoder_output_slice(enc, h264_encoder_slice_nal_header(enc, intra, s.non_reference), &s.wr, last,
                                      true);
            slices++;
            enc->slices_written++;
            desperation = 0;
            no_progress = 0;
        }
        // A macroblock too large for the writer raised the encoder's QP floor
        // (the CAVLC writer says so with 3, the CABAC writer only through the
        // floor itself); the slice is then re-coded above it, which is
        // progress, not desperation.
        const bool floor_moved = taken_back == 3 || enc->qp_floor != floor_before;
        if (kept == 0 || abandoned) {
            // Six calls in a row that placed nothing with the floor standing
            // still: the picture cannot be made to fit and ends here.
            if (!floor_moved && ++no_progress > 5) {
                h264_encoder_internal_error(enc, H264_ERR_FRAME_FIT);
                break;
            }
            enc->empty_slice_calls++;
        }
        const int now = std::max(sb_qp, floor_qp);
        const int raised = floor_moved ? std::max(now, std::min(top_qp, int(std::ceil(enc->qp_floor)))) : now;
        if ((kept == 0 || abandoned) && raised == now) {
            // Not even one macroblock fitted: a coarser QP, then no budget at all.
            desperation++;
            floor_qp = desperation == 1 ? std::max(now, 36) : top_qp;
        }
        floor_qp = std::max(floor_qp, raised);
        first = next;
    }
    h264_encoder_slice_release(&s);
    if (deblocking)
        h264_encoder_deblock_picture(rec, mb_width, mb_height, deblock.data(), int8_t(enc->pps_chroma_qp_offset),
                                     opt.alpha_offset_div2, opt.beta_offset_div2);
    if (bits_out != nullptr)
        *bits_out = completed_bits;
    if (intra) {
        enc->idr_pic_id ^= 1;
        if (enc->uc)
            enc->uc_idr_count = (enc->uc_idr_count + 1) & 0xffff;
    }
    // frame_num advances after reference pictures only.
    if (!(non_reference && !intra))
        enc->frame_num = (enc->frame_num + 1) & ((1u << enc->log2_max_frame_num) - 1);
    enc->poc += 2;
    return slices;
}

} // namespace

int h264_encode_intra_picture(h264_encoder* enc, const h264_encoder_planes* src, const h264_encoder_planes* rec,
                              int qp, int max_slice_bytes)
{
    return encode_picture(enc, src, rec, nullptr, 0, qp, max_slice_bytes, nullptr);
}

int h264_encode_p_picture(h264_encoder* enc, const h264_encoder_planes* src, const h264_encoder_planes* rec,
                          const h264_encoder_planes* ref, int qp, int max_slice_bytes)
{
    return encode_picture(enc, src, rec, ref, 1, qp, max_slice_bytes, nullptr);
}

int h264_encode_picture_rc(h264_encoder* enc, const h264_encoder_planes* src, const h264_encoder_planes* rec,
                           const h264_encoder_planes* refs, int ref_count, int max_slice_bytes, int32_t* bits,
                           h264_encoder_picture_options* options)
{
    h264_encoder_ratecontrol_t* rc = enc->ratecontrol;
    return encode_picture(enc, src, rec, refs, ref_count, int(rc->base_qp + 0.5), max_slice_bytes, rc, bits,
                          options);
}
