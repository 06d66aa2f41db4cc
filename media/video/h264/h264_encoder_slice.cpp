/*
 * Allocates and frees a slice's per-macroblock neighbour memory, writes H.264 NAL header bytes and
 * slice headers, emits a whole all-skip P picture in CAVLC or CABAC form, and passes buffered
 * macroblock descriptors to the slice's entropy writer. h264_encoder_slice_prepare must run first,
 * since it allocates the arrays and points the CAVLC cache into the slice.
 * h264_encode_slice_header then starts the writer through its start entry.
 * h264_encoder_flush_descriptors calls one write entry per descriptor, then the macroblock-end
 * entry, whose result sets how many macroblocks stay in the slice.
 */
#include "media/video/h264/h264_encoder_slice.h"

#include <cstring>
#include <vector>

#include "media/media_common/zq_media_util/zq_media_assert.h"
#include "media/video/h264/h264_cabac_init.h"
#include "media/video/h264/h264_encoder_cabac.h"
#include "media/video/h264/h264_encoder_context.h"
#include "media/video/h264/h264_encoder_output.h"
#include "media/video/h264/h264_encoder_search.h"
#include "media/video/h264/h264_mem.h"

// Each macroblock gets 16 zeroed bytes of luma counts (one per 4x4 block), 4 per chroma plane and
// one record for each writer, so a 120 x 68 macroblock picture takes 130560 luma bytes. If any
// allocation fails, the whole set is released and false is returned.
bool h264_encoder_slice_prepare(h264_encoder_slice* s, h264_encoder* enc, int mb_width, int mb_height)
{
    s->encoder = enc;
    s->mb_width = mb_width;
    s->mb_height = mb_height;
    const int blocks = mb_width * mb_height;
    s->nz_luma = static_cast<uint8_t*>(h264_enc_mem_calloc(16 * blocks));
    s->nz_chroma[0] = static_cast<uint8_t*>(h264_enc_mem_calloc(4 * blocks));
    s->nz_chroma[1] = static_cast<uint8_t*>(h264_enc_mem_calloc(4 * blocks));
    s->cavlc_mb = static_cast<h264_cavlc_mb*>(h264_enc_mem_calloc(int(sizeof(h264_cavlc_mb)) * blocks));
    s->cabac_mb = static_cast<h264_cabac_mb*>(h264_enc_mem_calloc(int(sizeof(h264_cabac_mb)) * blocks));
    if (s->nz_luma == nullptr || s->nz_chroma[0] == nullptr || s->nz_chroma[1] == nullptr || s->cavlc_mb == nullptr ||
        s->cabac_mb == nullptr) {
        h264_encoder_slice_release(s);
        return false;
    }
    // A new picture: the motion search's vector planes move on (without
    // memory the search goes without temporal candidates).
    if (enc != nullptr)
        h264_encoder_hint_vec_next_picture(enc, mb_width, mb_height);
    // The cache points into this slice's own scratch array, so the slice must not move while the
    // cache is in use; 256 is the element count of scratch.
    s->cache.cval = s->scratch;
    s->cache.cval_max = 256;
    s->cache.n = 0;
    return true;
}

void h264_encoder_slice_release(h264_encoder_slice* s)
{
    h264_enc_mem_free(s->nz_luma);
    h264_enc_mem_free(s->nz_chroma[0]);
    h264_enc_mem_free(s->nz_chroma[1]);
    h264_enc_mem_free(s->cavlc_mb);
    h264_enc_mem_free(s->cabac_mb);
    // The pointers are nulled after freeing so the slice keeps no reference to released memory;
    // prepare's failure path also comes through here.
    s->cabac_mb = nullptr;
    s->nz_luma = nullptr;
    s->nz_chroma[0] = s->nz_chroma[1] = nullptr;
    s->cavlc_mb = nullptr;
}

// The byte holds nal_ref_idc in bits 5-6 and nal_unit_type in the low five bits (5 IDR, 1
// non-IDR). Under enc->uc an intra slice is always 0x65, and a reference P slice takes nal_ref_idc
// 2 (0x41) instead of 3 (0x61).
uint8_t h264_encoder_slice_nal_header(const h264_encoder* enc, bool intra, bool non_reference)
{
    if (enc->uc)
        return intra ? 0x65 : (non_reference ? 0x01 : 0x41);
    if (intra)
        return non_reference ? 0x05 : 0x65;
    return non_reference ? 0x01 : 0x61;
}

void h264_encode_slice_header(h264_encoder_slice* s)
{
    const h264_encoder* enc = s->encoder;
    bs_wr_t* w = &s->wr;
    bs_wr_write_ue(w, s->first_mb);
    bs_wr_write_ue(w, s->intra ? 7 : 5);
    bs_wr_write_ue(w, enc->pps_id);
    bs_wr_write(w, s->frame_num & ((1u << enc->log2_max_frame_num) - 1), enc->log2_max_frame_num);
    const int poc_bits = enc->log2_max_poc_lsb_minus4 + 4;
    if (s->intra) {
        bs_wr_write_ue(w, enc->uc ? uint32_t(enc->uc_idr_count) : s->idr_pic_id);
        if (enc->poc_type == 0)
            bs_wr_write(w, s->poc_lsb & ((1u << poc_bits) - 1), poc_bits);
        if (!s->non_reference) {
            bs_wr_write(w, 0, 1); // no_output_of_prior_pics_flag
            bs_wr_write(w, 0, 1); // long_term_reference_flag
        }
    } else {
        if (enc->poc_type == 0)
            bs_wr_write(w, s->poc_lsb & ((1u << poc_bits) - 1), poc_bits);
        // The override is written only for a nonzero count below the PPS default. With 1 active
        // against a default of 2, this writes flag 1 and then ue(0).
        if (s->num_ref_idx_active != 0 && s->num_ref_idx_active < s->default_ref_idx_active) {
            bs_wr_write(w, 1, 1);
            bs_wr_write_ue(w, uint32_t(s->num_ref_idx_active - 1));
        } else {
            bs_wr_write(w, 0, 1);
        }
        bs_wr_write(w, s->reorder ? 1 : 0, 1);
        // One list-0 modification (idc 0, subtracting abs_diff_pic_num_minus1 + 1), then idc 3
        // ends the list.
        if (s->reorder) {
            bs_wr_write_ue(w, 0);
            bs_wr_write_ue(w, s->abs_diff_pic_num_minus1);
            bs_wr_write_ue(w, 3);
        }
        if (!s->non_reference) {
            bs_wr_write(w, s->adaptive_marking ? 1 : 0, 1);
            // Memory management operation 1 marks one short-term picture as unused, and operation
            // 0 ends the list.
            if (s->adaptive_marking) {
                bs_wr_write_ue(w, 1);
                bs_wr_write_ue(w, s->difference_of_pic_nums_minus1);
                bs_wr_write_ue(w, 0);
            }
        }
        if (enc->pps_cabac)
            bs_wr_write_ue(w, s->cabac_init_idc);
    }
    // The QP is coded relative to 26, so QP 30 writes se(4). disable_deblocking_filter_idc
    // follows: 0 filters with the two offsets, 1 turns filtering off.
    bs_wr_write_se(w, int(s->qp) - 26);
    bs_wr_write_ue(w, s->deblocking_enabled ? 0 : 1);
    if (s->deblocking_enabled) {
        bs_wr_write_se(w, s->alpha_offset_div2);
        bs_wr_write_se(w, s->beta_offset_div2);
    }
    s->entropy_functions.start(s, w, s->entropy_environment);
}

void h264_encoder_skip_frame_cabac(h264_encoder* enc, bs_wr_t* w)
{
    // cabac_alignment_one_bit, then every macroblock's mb_skip_flag 1 and
    // end_of_slice_flag. Every neighbour is skipped, so the skip flag always
    // takes its first context.
    bs_wr_byte_align(w, 1);
    // The environment is static per thread and reused by every call on that thread. The contexts
    // are set up with QP 26 and the tuned model number, which matches the slice_qp_delta 0 and
    // cabac_init_idc written by h264_encode_skip_frame.
    static thread_local EncodingEnvironment env;
    uint8_t contexts[H264_CABAC_CONTEXTS];
    h264_encoder_init_cabac_contexts(nullptr, contexts, false, 26, enc->tuning.tune.cabac_model_number);
    arienco_start_encoding(&env, w);
    const int mbs = ((enc->width + 15) / 16) * ((enc->height + 15) / 16);
    for (int i = 0; i < mbs; i++) {
        h264_encoder_cabac_put(&env, &contexts[11], 1);
        const bool last = i + 1 == mbs;
        // end_of_slice_flag is 1 only on the final macroblock, which arienco_done_encoding then
        // closes.
        h264_encoder_cabac_put(&env, nullptr, last ? H264_CABAC_TERMINATE_1 : H264_CABAC_TERMINATE_0);
        if (!last)
            h264_encoder_biari_flush(&env);
    }
    arienco_done_encoding(&env);
}

// The header is a fixed P slice with first_mb 0, the PPS reference count, no list modification,
// slice_qp_delta 0 and deblocking off. For 1920 x 1080 there are 120 x 68 = 8160 macroblocks, so
// the buffer is 1024 + 2040 = 3064 bytes.
void h264_encode_skip_frame(h264_encoder* enc)
{
    // CAVLC needs a few bytes whatever the size; CABAC well under a bit per
    // macroblock once its context has adapted, so a quarter byte each is ample.
    const int mb_count = ((enc->width + 15) / 16) * ((enc->height + 15) / 16);
    // Every macroblock keeps vector 0: the next picture's temporal candidates.
    h264_encoder_hint_vec_next_picture(enc, enc->padded_width / 16, enc->padded_height / 16);
    std::vector<uint8_t> buffer(size_t(1024 + mb_count / 4));
    h264_encoder_initialize_memory(enc, buffer.data(), int(buffer.size()));
    bs_wr_t w;
    bs_wr_init(&w, buffer.data(), int(buffer.size()));
    bs_wr_write_ue(&w, 0);
    bs_wr_write_ue(&w, 5);
    bs_wr_write_ue(&w, enc->pps_id);
    bs_wr_write(&w, enc->frame_num & ((1u << enc->log2_max_frame_num) - 1), enc->log2_max_frame_num);
    const int poc_bits = enc->log2_max_poc_lsb_minus4 + 4;
    if (enc->poc_type == 0)
        bs_wr_write(&w, enc->poc & ((1u << poc_bits) - 1), poc_bits);
    bs_wr_write(&w, 0, 1); // num_ref_idx_active_override_flag
    bs_wr_write(&w, 0, 1); // ref_pic_list_modification_flag_l0
    // With discardable pictures the NAL byte is 0x01 (nal_ref_idc 0), so no marking syntax is
    // written; otherwise 0x21 makes the picture a reference.
    if (!enc->discardable_enabled)
        bs_wr_write(&w, 0, 1); // adaptive_ref_pic_marking_mode_flag
    if (enc->pps_cabac)
        bs_wr_write_ue(&w, uint32_t(enc->tuning.tune.cabac_model_number));
    bs_wr_write_se(&w, 0);
    bs_wr_write_ue(&w, 1);
    const uint32_t mbs = uint32_t((enc->width + 15) / 16) * uint32_t((enc->height + 15) / 16);
    if (enc->pps_cabac) {
        // The CABAC form needs the CABAC writer's skipped-picture entry.
        h264_encoder_skip_frame_cabac(enc, &w);
    } else {
        // One mb_skip_run covers every macroblock, followed by the stop bit and zero alignment.
        bs_wr_write_ue(&w, mbs);
        bs_wr_write(&w, 1, 1);
        bs_wr_byte_align(&w, 0);
    }
    h264_encoder_output_slice(enc, enc->discardable_enabled ? 0x01 : 0x21, &w, true, true);
}

// Descriptors lie back to back, each d->size bytes, and chroma_levels has one entry per
// descriptor. Take five descriptors where the third returns 1: the call returns 3, keeping that
// macroblock and ending the slice there. If the third returns 2 or 3 instead, the call returns 2
// and sets stop_requested.
int h264_encoder_flush_descriptors(h264_encoder_slice* s, const uint8_t* descriptors, int count,
                                   const uint16_t* const* chroma_levels, bool last_in_picture)
{
    const uint8_t* p = descriptors;
    int kept = 0;
    for (int i = 0; i < count; i++) {
        const auto* d = reinterpret_cast<const h264_base_descriptor_t*>(p);
        const uint16_t* chroma = chroma_levels != nullptr ? chroma_levels[i] : nullptr;
        switch (d->kind) {
        case H264_DESC_I16x16:
            s->entropy_functions.write_i16(s, d, chroma);
            break;
        case H264_DESC_I4x4:
            s->entropy_functions.write_i4(s, d, chroma);
            break;
        case H264_DESC_I8x8:
            s->entropy_functions.write_i8(s, d, chroma);
            break;
        case H264_DESC_P16x16:
        case H264_DESC_P16x8:
        case H264_DESC_P8x16:
        case H264_DESC_P8x8:
        case H264_DESC_P8x8_8x8:
            s->entropy_functions.write_inter(s, d, chroma);
            break;
        default:
            zq_media_assertf(0, "descriptor kind %d", int(d->kind));
        }
        const int r = s->entropy_functions.end_macroblock(s, last_in_picture && i + 1 == count);
        if (r == 0) {
            kept++;
        } else if (r == 1) {
            return kept + 1;
        } else {
            s->stop_requested = true;
            return kept;
        }
        p += d->size;
    }
    return kept;
}
