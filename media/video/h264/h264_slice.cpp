// Slice header, the effective scaling matrices, the reference list of a
// P slice with its modification, and reference picture marking.

#include <cstring>

#include "media/video/h264/h264_decoder_internal.h"
#include "media/video/h264/h264_picture_info.h"
#include "media/video/h264/h264_transform.h"
#include "media/video/videosurface/videosurface.h"

namespace {

// Row 0 serves lists 0 to 2 and row 1 serves lists 3 to 5, as chosen in default_list. The values
// are in zigzag scan order.
const uint8_t kDefault4x4[2][16] = {
    {6, 13, 13, 20, 20, 20, 28, 28, 28, 28, 32, 32, 32, 37, 37, 42},
    {10, 14, 14, 20, 20, 20, 24, 24, 24, 24, 27, 27, 27, 30, 30, 34},
};
// Row 0 is used for list 6 and row 1 for list 7, both in 8x8 zigzag scan order.
const uint8_t kDefault8x8[2][64] = {
    {6,  10, 10, 13, 11, 13, 16, 16, 16, 16, 18, 18, 18, 18, 18, 23, 23, 23, 23, 23, 23, 25,
     25, 25, 25, 25, 25, 25, 27, 27, 27, 27, 27, 27, 27, 27, 29, 29, 29, 29, 29, 29, 29, 31,
     31, 31, 31, 31, 31, 33, 33, 33, 33, 33, 36, 36, 36, 36, 38, 38, 38, 40, 40, 42},
    {9,  13, 13, 15, 13, 15, 17, 17, 17, 17, 19, 19, 19, 19, 19, 21, 21, 21, 21, 21, 21, 22,
     22, 22, 22, 22, 22, 22, 24, 24, 24, 24, 24, 24, 24, 24, 25, 25, 25, 25, 25, 25, 25, 27,
     27, 27, 27, 27, 27, 28, 28, 28, 28, 28, 30, 30, 30, 30, 32, 32, 32, 33, 33, 35},
};

// There is one row for each m from 0 to 5. norm4 picks the column from the parity of the
// coefficient's row and column.
const int kNorm4[6][3] = {{10, 16, 13}, {11, 18, 14}, {13, 20, 16}, {14, 23, 18}, {16, 25, 20}, {18, 29, 23}};
const int kNorm8[6][6] = {{20, 18, 32, 19, 25, 24}, {22, 19, 35, 21, 28, 26}, {26, 23, 42, 24, 33, 31},
                          {28, 25, 45, 26, 35, 33}, {32, 28, 51, 30, 40, 38}, {36, 32, 58, 34, 46, 43}};

// Gives column 0 when row and column are both even, 1 when both are odd, and 2 otherwise. For
// example, position (1,2) with m = 0 gives 13.
int norm4(int m, int i, int j)
{
    if ((i & 1) == 0 && (j & 1) == 0)
        return kNorm4[m][0];
    if ((i & 1) == 1 && (j & 1) == 1)
        return kNorm4[m][1];
    return kNorm4[m][2];
}

// Tests six position classes in order and returns the first match: (0,0) gives column 0, (1,3)
// column 1, (2,2) column 2, (0,3) column 3, (0,2) column 4, and (1,2) falls through to column 5.
int norm8(int m, int i, int j)
{
    if (i % 4 == 0 && j % 4 == 0)
        return kNorm8[m][0];
    if (i % 2 == 1 && j % 2 == 1)
        return kNorm8[m][1];
    if (i % 4 == 2 && j % 4 == 2)
        return kNorm8[m][2];
    if ((i % 4 == 0 && j % 2 == 1) || (i % 2 == 1 && j % 4 == 0))
        return kNorm8[m][3];
    if ((i % 4 == 0 && j % 4 == 2) || (i % 4 == 2 && j % 4 == 0))
        return kNorm8[m][4];
    return kNorm8[m][5];
}

// Default lists in raster order.
void default_list(int i, uint8_t* out)
{
    // Indices 0 to 5 are 4x4 lists and 6 to 7 are 8x8. Entry k of the scan-order table is written
    // to raster position zigzag[k], which turns scan order into raster order.
    if (i < 6) {
        for (int k = 0; k < 16; k++)
            out[h264_zigzag_4x4[k]] = kDefault4x4[i < 3 ? 0 : 1][k];
    } else {
        for (int k = 0; k < 64; k++)
            out[h264_zigzag_8x8[k]] = kDefault8x8[i == 6 ? 0 : 1][k];
    }
}

// The effective lists (raster order) with the fall-back rules of the sequence
// (rule A) and the picture (rule B) level.
void effective_lists(const h264_sps_t* sps, const h264_pps_t* pps, uint8_t l4[6][16], uint8_t l8[2][64])
{
    uint8_t s4[6][16], s8[2][64];
    // 16 is the flat weight. Every list keeps it when no sequence matrix is present.
    memset(s4, 16, sizeof s4);
    memset(s8, 16, sizeof s8);
    if (sps->seq_scaling_matrix_present_flag) {
        for (int i = 0; i < 8; i++) {
            uint8_t* dst = i < 6 ? s4[i] : s8[i - 6];
            const int n = i < 6 ? 16 : 64;
            if (!sps->scaling_list_present_flag[i]) {
                // Rule A: a missing list 0, 3, 6 or 7 takes its default, and a missing list 1, 2,
                // 4 or 5 copies the list before it. That earlier list was filled in this same
                // loop, so the ascending order is required.
                if (i == 0 || i == 3 || i >= 6)
                    default_list(i, dst);
                else
                    memcpy(dst, s4[i - 1], 16);
            } else if (sps->use_default_scaling_matrix_flag[i]) {
                default_list(i, dst);
            } else {
                // Lists taken from the bitstream are copied as stored, with no zigzag remapping,
                // so they are expected to be in raster order already.
                memcpy(dst, i < 6 ? sps->scaling_list_4x4[i] : sps->scaling_list_8x8[i - 6], size_t(n));
            }
        }
    }
    // Without a picture-level matrix, the sequence-level result is the final one.
    if (!pps->pic_scaling_matrix_present_flag) {
        memcpy(l4, s4, sizeof s4);
        memcpy(l8, s8, sizeof s8);
        return;
    }
    for (int i = 0; i < 8; i++) {
        uint8_t* dst = i < 6 ? l4[i] : l8[i - 6];
        const int n = i < 6 ? 16 : 64;
        // The 8x8 lists 6 and 7 count as present only when transform_8x8_mode_flag is set;
        // otherwise they fall back like missing lists.
        const bool present = (i < 6 || pps->transform_8x8_mode_flag) && pps->scaling_list_present_flag[i];
        if (!present) {
            // Rule A without a sequence matrix, rule B with one.
            if ((i == 0 || i == 3 || i >= 6) && !sps->seq_scaling_matrix_present_flag)
                default_list(i, dst);
            else if (i == 0 || i == 3)
                memcpy(dst, s4[i], 16);
            else if (i >= 6)
                memcpy(dst, s8[i - 6], 64);
            else
                memcpy(dst, l4[i - 1], 16);
        } else if (pps->use_default_scaling_matrix_flag[i]) {
            default_list(i, dst);
        } else {
            memcpy(dst, i < 6 ? pps->scaling_list_4x4[i] : pps->scaling_list_8x8[i - 6], size_t(n));
        }
    }
}

void compute_level_scale(h264_slice* s)
{
    uint8_t l4[6][16], l8[2][64];
    effective_lists(s->sps, s->pps, l4, l8);
    // Each entry is the list weight times its normalisation factor. k>>2 and k&3 split a raster
    // index into row and column for 4x4, and k>>3 and k&7 do so for 8x8. For example, a flat 16 at
    // k = 0 with m = 0 gives 16 * 10 = 160 for 4x4 and 16 * 20 = 320 for 8x8.
    for (int m = 0; m < 6; m++) {
        for (int i = 0; i < 6; i++)
            for (int k = 0; k < 16; k++)
                s->level_scale4[i][m][k] = l4[i][k] * norm4(m, k >> 2, k & 3);
        for (int i = 0; i < 2; i++)
            for (int k = 0; k < 64; k++)
                s->level_scale8[i][m][k] = l8[i][k] * norm8(m, k >> 3, k & 7);
    }
}

uint32_t ue(bs_rd_t* r) { return bs_rd_read_ue_raw(r); }

void read_pred_weight_table(h264_slice* s)
{
    bs_rd_t* r = &s->reader;
    h264_pred_weight& w = s->weights;
    // The mask keeps the denominators between 0 and 7, so the neutral weights below stay between 1
    // and 128; a denominator of 5 gives 32.
    w.luma_log2_denom = uint8_t(ue(r) & 7);
    w.chroma_log2_denom = uint8_t(ue(r) & 7);
    bool differs = false;
    // All 32 entries start at the neutral weight (1 << denominator) with offset 0. Entries past
    // num_ref_idx_active, and those whose flag is 0, keep these values.
    for (int i = 0; i < 32; i++) {
        w.luma_weight[i] = int16_t(1 << w.luma_log2_denom);
        w.luma_offset[i] = 0;
        w.luma_flag[i] = 0;
        w.chroma_flag[i] = 0;
        for (int c = 0; c < 2; c++) {
            w.chroma_weight[i][c] = int16_t(1 << w.chroma_log2_denom);
            w.chroma_offset[i][c] = 0;
        }
    }
    // Reading is capped at the 32 entries that the reset loop above prepared.
    const int n = s->num_ref_idx_active < 32 ? s->num_ref_idx_active : 32;
    for (int i = 0; i < n; i++) {
        if (bs_rd_read(r, 1)) {
            w.luma_flag[i] = 1;
            w.luma_weight[i] = int16_t(bs_rd_read_se(r));
            w.luma_offset[i] = int16_t(bs_rd_read_se(r));
            // differs becomes true only when a sent value departs from neutral. A table that only
            // repeats neutral values leaves enabled at 0; for example, denominator 5 with weight
            // 32 and offset 0 changes nothing.
            differs |= w.luma_weight[i] != (1 << w.luma_log2_denom) || w.luma_offset[i] != 0;
        }
        if (bs_rd_read(r, 1)) {
            w.chroma_flag[i] = 1;
            for (int c = 0; c < 2; c++) {
                w.chroma_weight[i][c] = int16_t(bs_rd_read_se(r));
                w.chroma_offset[i][c] = int16_t(bs_rd_read_se(r));
                differs |= w.chroma_weight[i][c] != (1 << w.chroma_log2_denom) || w.chroma_offset[i][c] != 0;
            }
        }
    }
    w.enabled = differs;
}

// Fills s->marking in a zeroed state. It returns false only when a 67th operation or an op code
// above 6 arrives, and sets TOO_MANY_MMCO when it does.
bool read_marking(h264_slice* s)
{
    bs_rd_t* r = &s->reader;
    h264_ref_pic_marking& m = s->marking;
    memset(&m, 0, sizeof m);
    // An IDR slice carries only the two flags and no operation list.
    if (s->idr) {
        m.no_output_of_prior_pics_flag = uint8_t(bs_rd_read(r, 1));
        m.long_term_reference_flag = uint8_t(bs_rd_read(r, 1));
        return true;
    }
    m.adaptive = uint8_t(bs_rd_read(r, 1));
    if (!m.adaptive)
        return true;
    for (;;) {
        const uint32_t op = ue(r);
        if (op == 0)
            return true;
        if (m.count >= 66 || op > 6) {
            video_decoder_set_error(&s->error, VIDEO_DECODER_ERROR_TOO_MANY_MMCO);
            return false;
        }
        h264_mmco& o = m.ops[m.count++];
        o.op = uint8_t(op);
        // Ops 1 and 3 store the coded difference plus 1, so a coded 0 names the previous frame
        // number. Fields are read in bitstream order, so op 3 reads its difference before its
        // long-term index.
        if (op == 1 || op == 3)
            o.difference = ue(r) + 1;
        if (op == 2)
            o.long_term_pic_num = ue(r);
        if (op == 3 || op == 6)
            o.long_term_frame_idx = ue(r);
        if (op == 4)
            o.max_long_term_frame_idx_plus1 = ue(r);
    }
}

// Clears the pointer after destroying it, so releasing the same slot again does nothing.
void release(videosurface*& p)
{
    if (p)
        videosurface_destroy(p);
    p = nullptr;
}

// Shifts the later entries down and zeroes the freed last slot. This keeps the array packed and
// keeps newest-first order, so the last index is always the oldest.
void remove_short(h264_dpb& dpb, int i)
{
    release(dpb.short_term[i].picture);
    for (int k = i; k + 1 < dpb.short_count; k++)
        dpb.short_term[k] = dpb.short_term[k + 1];
    dpb.short_count--;
    dpb.short_term[dpb.short_count] = h264_dpb_entry{};
}

// Uses the same packing as remove_short, which keeps the ascending long_term_frame_idx order
// intact.
void remove_long(h264_dpb& dpb, int i)
{
    release(dpb.long_term[i].picture);
    for (int k = i; k + 1 < dpb.long_count; k++)
        dpb.long_term[k] = dpb.long_term[k + 1];
    dpb.long_count--;
    dpb.long_term[dpb.long_count] = h264_dpb_entry{};
}

// Takes over e.picture. An entry with the same index is replaced first. The new entry is placed by
// an insertion shift, so indices {0,2} plus 1 become {0,1,2}. If long_count already exceeds
// H264_MAX_REFS, the new picture is released instead of stored.
void insert_long(h264_dpb& dpb, h264_dpb_entry e)
{
    for (int i = 0; i < dpb.long_count; i++)
        if (dpb.long_term[i].long_term_frame_idx == e.long_term_frame_idx) {
            remove_long(dpb, i);
            break;
        }
    if (dpb.long_count > H264_MAX_REFS) {
        release(e.picture);
        return;
    }
    int at = dpb.long_count;
    while (at > 0 && dpb.long_term[at - 1].long_term_frame_idx > e.long_term_frame_idx) {
        dpb.long_term[at] = dpb.long_term[at - 1];
        at--;
    }
    e.long_term = 1;
    dpb.long_term[at] = e;
    dpb.long_count++;
}

// A linear scan that returns the first index with this frame_num, or -1.
int find_short(const h264_dpb& dpb, uint32_t frame_num)
{
    for (int i = 0; i < dpb.short_count; i++)
        if (uint32_t(dpb.short_term[i].frame_num) == frame_num)
            return i;
    return -1;
}

} // namespace

// Reads the header fields in bitstream order. Any error sets s->error and returns false, except a
// bad cabac_init_idc, which is recorded while parsing continues with 0. The final result is true
// only if the reader did not run past its end.
bool h264_decode_slice_header(h264_slice* s)
{
    h264_decoder_t* d = s->decoder;
    bs_rd_t* r = &s->reader;
    const uint32_t first_mb = ue(r);
    // The clamp keeps a huge coded value within int32_t.
    s->first_mb = first_mb > 0x100000u ? 0x100000 : int32_t(first_mb);
    uint32_t type = ue(r);
    if (type >= 5)
        type -= 5;
    if (type > 4) {
        video_decoder_set_error(&s->error, VIDEO_DECODER_ERROR_BAD_SLICE_HEADER);
        return false;
    }
    s->slice_type = int32_t(type);
    s->idr = s->nal_unit_type == 5;
    if (s->idr && type != 2 && type != 4) {
        video_decoder_set_error(&s->error, VIDEO_DECODER_ERROR_BAD_SLICE_HEADER);
        return false;
    }
    if (type == 1 || type == 3 || type == 4) {
        video_decoder_set_error(&s->error, VIDEO_DECODER_ERROR_UNSUPPORTED_SLICE_TYPE);
        return false;
    }
    const uint32_t pps_id = ue(r);
    // pps_id is range-checked before the lookup, and a null result from either lookup fails the
    // slice.
    s->pps = pps_id < MAX_PPS ? h264_lookup_pps(&d->parameter_sets, int(pps_id)) : nullptr;
    if (!s->pps) {
        video_decoder_set_error(&s->error, VIDEO_DECODER_ERROR_BAD_PPS);
        return false;
    }
    s->sps = h264_lookup_sps(&d->parameter_sets, s->pps->seq_parameter_set_id);
    if (!s->sps) {
        video_decoder_set_error(&s->error, VIDEO_DECODER_ERROR_BAD_SPS);
        return false;
    }
    const h264_sps_t* sps = s->sps;
    const h264_pps_t* pps = s->pps;
    // The width of frame_num comes from the SPS; for example, log2_max_frame_num_minus4 = 0 reads
    // 4 bits.
    s->frame_num = bs_rd_read(r, sps->log2_max_frame_num_minus4 + 4);
    if (s->idr)
        s->idr_pic_id = int32_t(ue(r));
    // The picture order count fields are read only to advance the reader. Types 0, 1 and 2 are
    // accepted.
    if (sps->pic_order_cnt_type == 0) {
        bs_rd_read(r, sps->log2_max_pic_order_cnt_lsb_minus4 + 4);
        if (pps->bottom_field_pic_order_in_frame_present_flag)
            bs_rd_read_se(r);
    } else if (sps->pic_order_cnt_type == 1) {
        if (!sps->delta_pic_order_always_zero_flag) {
            bs_rd_read_se(r);
            if (pps->bottom_field_pic_order_in_frame_present_flag)
                bs_rd_read_se(r);
        }
    } else if (sps->pic_order_cnt_type != 2) {
        video_decoder_set_error(&s->error, VIDEO_DECODER_ERROR_UNSUPPORTED_POC);
        return false;
    }
    // This is the PPS default. The override below accepts 0 to 31, so num_ref_idx_active ends up
    // between 1 and 32.
    s->num_ref_idx_active = pps->num_ref_idx_l0_default_active_minus1 + 1;
    s->modification.count = 0;
    s->weights.enabled = 0;
    // The override, the list modification and the weight table appear only in P slices.
    if (s->slice_type == 0) {
        if (bs_rd_read(r, 1)) {
            const uint32_t n = ue(r);
            if (n > 31) {
                video_decoder_set_error(&s->error, VIDEO_DECODER_ERROR_BAD_SLICE_HEADER);
                return false;
            }
            s->num_ref_idx_active = int32_t(n + 1);
        }
        if (bs_rd_read(r, 1)) {
            // The list ends at idc 3. At most 32 (idc, value) pairs are stored, and
            // h264_build_ref_list applies them.
            for (;;) {
                const uint32_t idc = ue(r);
                if (idc == 3)
                    break;
                if (idc > 3 || s->modification.count >= 32) {
                    video_decoder_set_error(&s->error, VIDEO_DECODER_ERROR_BAD_DPB_REORDERING);
                    return false;
                }
                s->modification.idc[s->modification.count] = uint8_t(idc);
                s->modification.value[s->modification.count] = ue(r);
                s->modification.count++;
            }
        }
        if (pps->weighted_pred_flag)
            read_pred_weight_table(s);
    }
    // Marking appears only in reference slices, those with a nonzero nal_ref_idc.
    if (s->nal_ref_idc && !read_marking(s))
        return false;
    s->cabac_init_idc = 0;
    // cabac_init_idc is sent only for non-I slices that use CABAC.
    if (pps->entropy_coding_mode_flag && s->slice_type != 2) {
        const uint32_t idc = ue(r);
        if (idc > 2)
            video_decoder_set_error(&s->error, VIDEO_DECODER_ERROR_BAD_CABAC_INIT_IDC);
        else
            s->cabac_init_idc = int32_t(idc);
    }
    // The slice QP is 26 + pic_init_qp_minus26 + slice_qp_delta and must fall in 0 to 51; for
    // example, -2 and 4 give 28.
    const int32_t qp = 26 + pps->pic_init_qp_minus26 + bs_rd_read_se(r);
    if (qp < 0 || qp > 51) {
        video_decoder_set_error(&s->error, VIDEO_DECODER_ERROR_BAD_SLICE_QP_DELTA);
        return false;
    }
    s->qp = qp;
    s->slice_qp = qp;
    s->params.disable_deblocking_filter_idc = 0;
    s->params.alpha_offset = 0;
    s->params.beta_offset = 0;
    if (pps->deblocking_filter_control_present_flag) {
        const uint32_t idc = ue(r);
        // Values above 2 are treated as 1. For any idc other than 1, the coded offsets are
        // doubled, and inputs beyond ±6 clamp to ±12; a coded 3 gives 6 and a coded -9 gives -12.
        s->params.disable_deblocking_filter_idc = uint8_t(idc > 2 ? 1 : idc);
        if (idc != 1) {
            const int a = bs_rd_read_se(r), b = bs_rd_read_se(r);
            s->params.alpha_offset = int8_t(a < -6 ? -12 : (a > 6 ? 12 : 2 * a));
            s->params.beta_offset = int8_t(b < -6 ? -12 : (b > 6 ? 12 : 2 * b));
        }
    }
    s->params.chroma_qp_offset[0] = uint8_t(pps->chroma_qp_index_offset);
    s->params.chroma_qp_offset[1] = uint8_t(pps->second_chroma_qp_index_offset);
    // The scaling tables depend on the SPS and PPS just looked up, so they are recomputed for
    // every slice header.
    compute_level_scale(s);
    return bs_rd_bits_left(r) >= 0;
}

// Removes from the end, so no entry is shifted. -1 is the value this code uses for "no long-term
// index allowed".
void h264_reset_dpb(h264_dpb& dpb)
{
    while (dpb.short_count > 0)
        remove_short(dpb, dpb.short_count - 1);
    while (dpb.long_count > 0)
        remove_long(dpb, dpb.long_count - 1);
    dpb.max_long_term_frame_idx = -1;
}

// Initial list (short-term newest first, then long-term by index) and its
// modification as the standard gives them; the list may hold a picture twice.
int h264_build_ref_list(h264_slice* s)
{
    // Returns 0 or a video decoder error code as an int.
    h264_decoder_t* d = s->decoder;
    const int n = s->num_ref_idx_active;
    // Index n acts as a terminator, and n can be 32, so all 33 slots are cleared.
    for (int i = 0; i < 33; i++)
        s->refs[i] = nullptr;
    s->ref_count = n;
    // Any reference_mode other than 1 ignores the DPB and uses the per-layer lists in
    // d->layer_refs. Mode 1 builds the list from d->dpb.
    if (d->params.reference_mode != 1) {
        if (d->layer == 0) {
            for (int i = 0; i < n && i < H264_MAX_REFS; i++)
                s->refs[i] = d->layer_refs[0][i];
            // A repair picture predicts from the stored picture the far encoder named for it.
            if (d->repair_reference && d->picture && d->repair_timestamp == h264_picture_timestamp(d->picture))
                s->refs[0] = d->repair_reference;
        } else {
            // A higher layer predicts from the newest picture of its own or a lower layer.
            for (int l = 0; l <= d->layer; l++) {
                videosurface* p = d->layer_refs[l][0];
                // The newest extended timestamp wins. On a tie the lower layer keeps the slot,
                // because only a strictly greater timestamp replaces it.
                if (p && (!s->refs[0] || h264_picture_extended_timestamp(p) > h264_picture_extended_timestamp(s->refs[0])))
                    s->refs[0] = p;
            }
        }
        // Layered streams reorder to pick a picture of their own layer, which
        // the per-layer lists already put first: their modifications are skipped.
        if (!d->multi_layer &&
            (s->modification.count > 1 ||
             (s->modification.count == 1 && (s->modification.idc[0] != 0 || s->modification.value[0] != 0))))
            return VIDEO_DECODER_ERROR_UNSUPPORTED_FEATURE_PIC_REORDERING;
        // In this mode, the only other failure is an empty first slot.
        return s->refs[0] ? 0 : int(VIDEO_DECODER_ERROR_EMPTY_DPB_L0_LIST);
    }
    const h264_dpb& dpb = d->dpb;
    if (dpb.short_count + dpb.long_count == 0)
        return VIDEO_DECODER_ERROR_EMPTY_DPB_L0_LIST;
    int k = 0;
    // h264_mark_as_ref inserts short-term entries at index 0, so copying them in order puts the
    // newest first, followed by the long-term entries in ascending index.
    for (int i = 0; i < dpb.short_count && k < 32; i++)
        s->refs[k++] = dpb.short_term[i].picture;
    for (int i = 0; i < dpb.long_count && k < 32; i++)
        s->refs[k++] = dpb.long_term[i].picture;
    for (; k < 33; k++)
        s->refs[k] = nullptr;
    if (s->modification.count == 0)
        return 0;
    // pred starts at the current frame_num. Each idc 0 or 1 subtracts or adds value + 1 modulo
    // max_frame_num. For example, with max 16, frame_num 2, idc 0 and value 3, pred is (2 - 4 +
    // 16) % 16 = 14.
    const int32_t max_frame_num = 1 << (s->sps->log2_max_frame_num_minus4 + 4);
    int32_t pred = int32_t(s->frame_num);
    for (int m = 0, idx = 0; m < s->modification.count; m++, idx++) {
        if (idx >= n)
            return VIDEO_DECODER_ERROR_BAD_DPB_REORDERING;
        videosurface* pic = nullptr;
        const uint32_t idc = s->modification.idc[m];
        const uint32_t v = s->modification.value[m];
        if (idc < 2) {
            const int32_t diff = int32_t((v + 1) % uint32_t(max_frame_num));
            pred = idc == 0 ? (pred - diff + max_frame_num) % max_frame_num : (pred + diff) % max_frame_num;
            const int f = find_short(dpb, uint32_t(pred));
            if (f < 0)
                return VIDEO_DECODER_ERROR_BAD_DPB_REORDERING;
            pic = dpb.short_term[f].picture;
        } else {
            // For frames, the long-term picture number equals long_term_frame_idx, so the value is
            // matched directly against the index.
            for (int i = 0; i < dpb.long_count; i++)
                if (uint32_t(dpb.long_term[i].long_term_frame_idx) == v)
                    pic = dpb.long_term[i].picture;
            if (!pic)
                return VIDEO_DECODER_ERROR_BAD_DPB_REORDERING;
        }
        // The list has n + 1 slots. The tail shifts right to open idx for pic, then everything
        // after idx is compacted without other copies of pic, and the freed slots are cleared.
        for (int c = n; c > idx; c--)
            s->refs[c] = s->refs[c - 1];
        s->refs[idx] = pic;
        int next = idx + 1;
        for (int c = idx + 1; c <= n; c++)
            if (s->refs[c] != pic)
                s->refs[next++] = s->refs[c];
        for (; next <= n; next++)
            s->refs[next] = nullptr;
        // A picture that is both short- and long-term never occurs, so the
        // pointer identifies the entry the standard compares by number.
    }
    // Truncates the list back to n entries after the shifts.
    s->refs[n] = nullptr;
    return 0;
}

// The DPB entry holds the pointer returned by videosurface_reference, and the DPB later drops it
// through videosurface_destroy. Errors in the operations are returned, but marking still
// completes.
int h264_mark_as_ref(h264_dpb& dpb, const h264_ref_pic_marking& m, videosurface* picture, uint32_t frame_num,
                     bool idr, int max_num_ref_frames, uint32_t max_frame_num)
{
    // More than 16 is rejected, and 0 or less is treated as 1.
    if (max_num_ref_frames > 16)
        return VIDEO_DECODER_ERROR_BAD_MAX_NUM_REF_FRAMES;
    if (max_num_ref_frames < 1)
        max_num_ref_frames = 1;
    h264_dpb_entry e{};
    e.picture = videosurface_reference(picture);
    e.frame_num = int32_t(frame_num);
    e.long_term_frame_idx = -1;
    // An IDR empties the DPB. With long_term_reference_flag set, the picture becomes long-term
    // index 0 and the maximum index becomes 0.
    if (idr) {
        h264_reset_dpb(dpb);
        if (m.long_term_reference_flag) {
            dpb.max_long_term_frame_idx = 0;
            e.long_term_frame_idx = 0;
            insert_long(dpb, e);
        } else {
            dpb.max_long_term_frame_idx = -1;
            dpb.short_term[dpb.short_count++] = e;
        }
        return 0;
    }
    int result = 0;
    bool current_long = false;
    if (m.adaptive) {
        for (int i = 0; i < m.count; i++) {
            const h264_mmco& o = m.ops[i];
            // pic_num is frame_num minus difference, wrapped modulo max_frame_num; frame_num 1
            // with difference 3 and max 16 gives (1 + 16 - 3) % 16 = 14. The other ops compute it
            // but ignore it.
            const uint32_t pic_num = (frame_num + max_frame_num - (o.difference % max_frame_num)) % max_frame_num;
            switch (o.op) {
            case 1: {
                const int f = find_short(dpb, pic_num);
                if (f >= 0)
                    remove_short(dpb, f);
                break;
            }
            case 2:
                for (int k = 0; k < dpb.long_count; k++)
                    if (uint32_t(dpb.long_term[k].long_term_frame_idx) == o.long_term_pic_num) {
                        remove_long(dpb, k);
                        break;
                    }
                break;
            case 3: {
                const int f = find_short(dpb, pic_num);
                if (f < 0) {
                    result = VIDEO_DECODER_ERROR_BAD_MMCO;
                    break;
                }
                // The pointer is cleared before remove_short, so the surface survives the removal
                // and passes to insert_long.
                h264_dpb_entry moved = dpb.short_term[f];
                dpb.short_term[f].picture = nullptr;
                remove_short(dpb, f);
                moved.long_term_frame_idx = int32_t(o.long_term_frame_idx);
                insert_long(dpb, moved);
                break;
            }
            // A plus1 value of 0 gives -1, which removes every long-term entry.
            case 4:
                dpb.max_long_term_frame_idx = int32_t(o.max_long_term_frame_idx_plus1) - 1;
                for (int k = dpb.long_count - 1; k >= 0; k--)
                    if (dpb.long_term[k].long_term_frame_idx > dpb.max_long_term_frame_idx)
                        remove_long(dpb, k);
                break;
            // Besides emptying the DPB, the current picture is then stored with frame_num 0.
            case 5:
                h264_reset_dpb(dpb);
                dpb.max_long_term_frame_idx = -1;
                e.frame_num = 0;
                break;
            // The current picture becomes long-term, but it is inserted only after every operation
            // has run.
            case 6:
                e.long_term_frame_idx = int32_t(o.long_term_frame_idx);
                current_long = true;
                break;
            default:
                result = VIDEO_DECODER_ERROR_BAD_MMCO;
                break;
            }
        }
    } else if (dpb.short_count + dpb.long_count >= max_num_ref_frames && dpb.short_count > 0) {
        // Sliding window: the oldest short-term reference goes.
        remove_short(dpb, dpb.short_count - 1);
    }
    // A long-term current picture skips the short-term duplicate check and the window trimming
    // below.
    if (current_long) {
        insert_long(dpb, e);
        return result;
    }
    // An entry with the same frame_num is replaced. DUPLICATE_FRAME_NUM is reported only if no
    // earlier error is already set.
    if (find_short(dpb, uint32_t(e.frame_num)) >= 0) {
        remove_short(dpb, find_short(dpb, uint32_t(e.frame_num)));
        result = result ? result : int(VIDEO_DECODER_ERROR_DUPLICATE_FRAME_NUM);
    }
    // Oldest short-term entries are dropped until there is room under H264_MAX_REFS; long-term
    // entries are never dropped here.
    while (dpb.short_count + dpb.long_count >= H264_MAX_REFS && dpb.short_count > 0)
        remove_short(dpb, dpb.short_count - 1);
    // The new entry goes to index 0, which keeps the newest-first order that list building relies
    // on.
    for (int k = dpb.short_count; k > 0; k--)
        dpb.short_term[k] = dpb.short_term[k - 1];
    dpb.short_term[0] = e;
    dpb.short_count++;
    return result;
}
