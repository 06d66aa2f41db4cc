/*
 * Reads H.264 sequence and picture parameter set payloads from a bit reader into heap records,
 * checks fields against the ranges this decoder accepts, and keeps accepted records in fixed
 * tables of id-addressed slots. A decode call allocates a record holding one reference and, only
 * on acceptance, copies the raw NAL bytes into the same allocation right after the struct. Storing
 * a record hands that reference to a table. The table replaces a record with the same id, else
 * fills an empty slot, else evicts the least recently stored or looked-up slot. Lookups refresh a
 * slot's time and return the record without adding a reference, while reset and destroy drop every
 * reference the table holds. Markers switch from alive to dead on release and are asserted on each
 * reference, drop and lookup.
 */
#include "media/video/h264/h264_param_sets.h"

#include <cstring>

#include "common/text_utils/zq_printf.h"
#include "media/media_common/media_clock/media_clock.h"
#include "media/media_common/zq_media_util/zq_media_assert.h"
#include "media/video/h264/h264_mem.h"
#include "media/video/h264/h264_transform.h"
#include "media/video/videoutils/aspect_ratio.h"

namespace {

// Passed by ue() as the limit to bs_rd_read_ue; fields with a tighter range call bs_rd_read_ue
// with their own limit.
const uint32_t kNoBound = 0x40000000u;

// Shorthands: ue reads one Exp-Golomb code, u reads n plain bits.
uint32_t ue(bs_rd_t* r) { return bs_rd_read_ue(r, kNoBound); }
uint32_t u(bs_rd_t* r, int n) { return bs_rd_read(r, n); }

// Reads one scaling list into raster order; returns the use-default flag.
uint8_t read_scaling_list(bs_rd_t* r, uint8_t* list, int size)
{
    // A size of 16 selects the 4x4 zigzag order and anything else the 8x8 one; scan[j] maps the
    // j-th coded value to its raster position in list.
    const uint8_t* scan = size == 16 ? h264_zigzag_4x4 : h264_zigzag_8x8;
    // Both start at 8, so the first delta is applied to 8. Once next becomes 0 no more deltas are
    // read and every remaining entry repeats last. Example: deltas 2 then -10 give next 10 then 0,
    // so the entries are 10, 10, 10 and so on.
    int last = 8, next = 8;
    uint8_t use_default = 0;
    for (int j = 0; j < size; j++) {
        if (next != 0) {
            const int delta = bs_rd_read_se(r);
            // Only the low 8 bits of the sum count, whatever the delta read.
            next = int((int64_t(last) + delta + 256) & 255);
            // Set only when the very first delta brings next to 0, e.g. delta -8 from 8; the whole
            // list is then filled with 8s and the returned flag is 1.
            use_default = j == 0 && next == 0;
        }
        const int value = next == 0 ? last : next;
        list[scan[j]] = uint8_t(value);
        last = value;
    }
    return use_default;
}

void read_scaling_lists(bs_rd_t* r, int count, uint8_t* present, uint8_t* use_default, uint8_t (*l4)[16],
                        uint8_t (*l8)[64])
{
    // Entries 0 to 5 are 4x4 lists in l4 and entries 6 and up go to l8[i-6]. For an absent list
    // present[i] is 0, and the list and its use_default entry are left as they were.
    for (int i = 0; i < count; i++) {
        present[i] = uint8_t(u(r, 1));
        if (!present[i])
            continue;
        // The use-default flag is stored only for lists that are present.
        use_default[i] = i < 6 ? read_scaling_list(r, l4[i], 16) : read_scaling_list(r, l8[i - 6], 64);
    }
}

// Annex E hrd_parameters(): read to keep the fields after it in place.
void skip_hrd(bs_rd_t* r)
{
    // Reads the HRD block and discards it: the CPB count, two 4-bit scales, then two Exp-Golomb
    // values and a CBR flag for each CPB. The CPB count read is given 31 as its limit.
    const uint32_t cpb_cnt = bs_rd_read_ue(r, 31) + 1;
    u(r, 4);
    u(r, 4);
    for (uint32_t i = 0; i < cpb_cnt; i++) {
        ue(r);
        ue(r);
        u(r, 1);
    }
    u(r, 20);  // four 5-bit lengths
}

// Fills the VUI fields of s in bitstream order. HRD blocks are skipped, and a field behind a
// present flag of 0 is not written.
void read_vui(bs_rd_t* r, h264_sps_t* s)
{
    s->aspect_ratio_info_present_flag = uint8_t(u(r, 1));
    if (s->aspect_ratio_info_present_flag) {
        const int idc = int(u(r, 8));
        // aspect_ratio_idc 255 means the SAR follows as two explicit 16-bit values; any other code
        // goes through h264_code_to_aspect_ratio.
        if (idc == 255) {
            s->sar_width = u(r, 16);
            s->sar_height = u(r, 16);
        } else {
            const aspect_ratio ar = h264_code_to_aspect_ratio(idc);
            s->sar_width = ar.num;
            s->sar_height = ar.den;
        }
        // A zero width or height from either path clears the present flag, so a flag of 1 always
        // comes with two nonzero sides.
        if (s->sar_width == 0 || s->sar_height == 0)
            s->aspect_ratio_info_present_flag = 0;
    }
    s->overscan_info_present_flag = uint8_t(u(r, 1));
    if (s->overscan_info_present_flag)
        s->overscan_appropriate_flag = uint8_t(u(r, 1));
    s->video_signal_type_present_flag = uint8_t(u(r, 1));
    if (s->video_signal_type_present_flag) {
        s->video_format = uint8_t(u(r, 3));
        s->video_full_range_flag = uint8_t(u(r, 1));
        s->colour_description_present_flag = uint8_t(u(r, 1));
        if (s->colour_description_present_flag) {
            s->colour_primaries = uint8_t(u(r, 8));
            s->transfer_characteristics = uint8_t(u(r, 8));
            s->matrix_coefficients = uint8_t(u(r, 8));
        }
    }
    s->chroma_loc_info_present_flag = uint8_t(u(r, 1));
    if (s->chroma_loc_info_present_flag) {
        s->chroma_sample_loc_type_top_field = uint8_t(bs_rd_read_ue(r, 255));
        s->chroma_sample_loc_type_bottom_field = uint8_t(bs_rd_read_ue(r, 255));
    }
    s->timing_info_present_flag = uint8_t(u(r, 1));
    if (s->timing_info_present_flag) {
        s->num_units_in_tick = u(r, 32);
        s->time_scale = u(r, 32);
        s->fixed_frame_rate_flag = uint8_t(u(r, 1));
    }
    // The NAL and VCL HRD blocks are read only to reach the fields after them; low_delay_hrd_flag
    // is present only when at least one of them was.
    s->nal_hrd_parameters_present_flag = uint8_t(u(r, 1));
    if (s->nal_hrd_parameters_present_flag)
        skip_hrd(r);
    s->vcl_hrd_parameters_present_flag = uint8_t(u(r, 1));
    if (s->vcl_hrd_parameters_present_flag)
        skip_hrd(r);
    if (s->nal_hrd_parameters_present_flag || s->vcl_hrd_parameters_present_flag)
        u(r, 1);  // low_delay_hrd_flag
    s->pic_struct_present_flag = uint8_t(u(r, 1));
    s->bitstream_restriction_flag = uint8_t(u(r, 1));
    // Bitstream restriction fields are kept, including the reorder depth and the decoded frame
    // buffering.
    if (s->bitstream_restriction_flag) {
        s->motion_vectors_over_pic_boundaries_flag = uint8_t(u(r, 1));
        s->max_bytes_per_pic_denom = ue(r);
        s->max_bits_per_mb_denom = ue(r);
        s->log2_max_mv_length_horizontal = uint8_t(bs_rd_read_ue(r, 255));
        s->log2_max_mv_length_vertical = uint8_t(bs_rd_read_ue(r, 255));
        s->max_num_reorder_frames = uint8_t(bs_rd_read_ue(r, 255));
        s->max_dec_frame_buffering = ue(r);
    }
}

// Lists the profiles whose SPS carries chroma_format_idc, the bit depths, the bypass flag and
// optional scaling matrices right after the id.
bool is_high_profile_syntax(int profile)
{
    switch (profile) {
    case 100: case 110: case 122: case 244: case 44: case 83: case 86: case 118: case 128: case 138: case 139:
    case 134: case 135:
        return true;
    default:
        return false;
    }
}

// True when the rest is the RBSP trailing bits (a 1 and zeros, at most 16 bits) or nothing.
bool only_trailing_bits(const bs_rd_t* r)
{
    // Example: with 5 bits left they must read exactly 10000 (16). Zero or fewer bits also count
    // as trailing, and more than 16 are taken as real syntax.
    const int left = bs_rd_bits_left(r);
    if (left <= 0)
        return true;
    if (left > 16)
        return false;
    // Reads from a copy so the caller's reader position does not move.
    bs_rd_t copy = *r;
    return bs_rd_read(&copy, left) == (1u << (left - 1));
}

// Allocates sizeof(T) plus raw_length bytes so the raw NAL fits right after the struct, and gives
// the caller the single reference. A null raw buffer is allowed only with length 0.
template <typename T> T* allocate_record(const uint8_t* raw, int raw_length)
{
    zq_media_assertf(raw || raw_length == 0, "h264 parameter set: null raw buffer with length %d", raw_length);
    const int extra = raw ? raw_length : 0;
    auto* rec = static_cast<T*>(h264_dec_mem_calloc(int(sizeof(T)) + extra));
    zq_media_assertf(rec != nullptr, "h264 parameter set: out of memory");
    rec->reference_count = 1;
    return rec;
}

// Copies raw behind rec and sets raw_length only for a non-null buffer with a positive length;
// otherwise raw_length is not written.
template <typename T> void keep_raw(T* rec, const uint8_t* raw, int raw_length)
{
    if (raw && raw_length > 0) {
        memcpy(rec + 1, raw, size_t(raw_length));
        rec->raw_length = raw_length;
    }
}

// Adds one reference atomically. It asserts when the record is not marked alive or when its count
// was already 0.
template <typename T> void take_reference(T* rec, uint32_t alive, const char* what)
{
    zq_media_assertf(rec->marker == alive, "%s reference: bad marker %x", what, rec->marker);
    const int32_t before = __atomic_fetch_add(&rec->reference_count, 1, __ATOMIC_ACQ_REL);
    zq_media_assertf(before > 0, "%s reference: count was %d", what, before);
}

// Removes one reference atomically. The caller that takes the count from 1 to 0 marks the record
// dead and frees it, together with the raw bytes in the same allocation.
template <typename T> void drop_reference(T* rec, uint32_t alive, uint32_t dead, const char* what)
{
    zq_media_assertf(rec != nullptr, "%s destroy: null record", what);
    zq_media_assertf(rec->marker == alive, "%s destroy: bad marker %x", what, rec->marker);
    const int32_t before = __atomic_fetch_sub(&rec->reference_count, 1, __ATOMIC_ACQ_REL);
    zq_media_assertf(before > 0, "%s destroy: count was %d", what, before);
    if (before == 1) {
        rec->marker = dead;
        h264_dec_mem_free(rec);
    }
}

// Without a clock every time is 0, so all ages in store are 0 and eviction picks slot 0.
uint64_t now_ms(const h264_parameter_sets_t* t) { return t->clock ? media_clock_millisecond(t->clock) : 0; }

// Same id in place, else the first empty slot, else the least recently used
// one (the oldest time; the lowest index among equals). Rec is reached
// through the slot's record member.
template <typename Slot, typename Rec, typename IdOf, typename Release>
void store(Slot* slots, int count, Rec* Slot::*member, Rec* rec, uint64_t now, IdOf id_of, Release release,
           const char* assertion)
{
    // A record with the same id is released, dropping the table's reference, and replaced even
    // when its contents are identical.
    for (int i = 0; i < count; i++)
        if (slots[i].*member && id_of(slots[i].*member) == id_of(rec)) {
            release(slots[i].*member);
            slots[i].*member = rec;
            slots[i].time = now;
            return;
        }
    for (int i = 0; i < count; i++)
        if (!(slots[i].*member)) {
            slots[i].*member = rec;
            slots[i].time = now;
            return;
        }
    // Ages come from unsigned subtraction, and only a strictly larger age moves the choice, so
    // ties go to the lowest index. Example: now 1000 with times 400, 900 and 400 gives ages 600,
    // 100 and 600, and slot 0 is evicted.
    int oldest = -1;
    uint64_t oldest_age = 0;
    for (int i = 0; i < count; i++) {
        const uint64_t age = now - slots[i].time;
        if (oldest < 0 || age > oldest_age) {
            oldest = i;
            oldest_age = age;
        }
    }
    zq_media_assertf(oldest >= 0 && oldest < count, "%s", assertion);
    // The evicted record loses the table's reference and stays alive only if a reference was taken
    // with h264_reference_*.
    release(slots[oldest].*member);
    slots[oldest].*member = rec;
    slots[oldest].time = now;
}

} // namespace

// Compares the bytes of every field from seq_parameter_set_id to the end. reference_count,
// raw_length, marker and the kept NAL bytes take no part.
bool h264_sps_same(const h264_sps_t* a, const h264_sps_t* b)
{
    const size_t start = offsetof(h264_sps_t, seq_parameter_set_id);
    return memcmp(reinterpret_cast<const uint8_t*>(a) + start, reinterpret_cast<const uint8_t*>(b) + start,
                  sizeof(h264_sps_t) - start) == 0;
}

// The same byte comparison for PPS records, starting at pic_parameter_set_id.
bool h264_pps_same(const h264_pps_t* a, const h264_pps_t* b)
{
    const size_t start = offsetof(h264_pps_t, pic_parameter_set_id);
    return memcmp(reinterpret_cast<const uint8_t*>(a) + start, reinterpret_cast<const uint8_t*>(b) + start,
                  sizeof(h264_pps_t) - start) == 0;
}

// Returns a record holding one reference, or null if any check failed. Checks only set reject, so
// reading continues through the VUI either way. A rejected record is marked dead and freed before
// returning. raw may be null with length 0, and then no NAL bytes are kept.
h264_sps_t* h264_decode_sps(bs_rd_t* r, const uint8_t* raw, int raw_length)
{
    h264_sps_t* s = allocate_record<h264_sps_t>(raw, raw_length);
    bool reject = false;
    s->profile_idc = uint8_t(u(r, 8));
    // Six constraint flags are kept; the two reserved bits after them must be zero.
    s->constraint_flags = uint8_t(u(r, 6));
    reject |= u(r, 2) != 0;
    s->level_idc = uint8_t(u(r, 8));
    s->seq_parameter_set_id = int32_t(ue(r));
    const int profile = s->profile_idc;
    // Only profile_idc 66, 77, 88 and 100 are accepted, but the extended branch below still reads
    // its syntax for every profile listed in is_high_profile_syntax.
    reject |= profile != 66 && profile != 77 && profile != 88 && profile != 100;
    if (is_high_profile_syntax(profile)) {
        const uint32_t chroma_format_idc = ue(r);
        if (chroma_format_idc == 3)
            u(r, 1);  // separate_colour_plane_flag
        // Accepted streams must be 4:2:0 with 8-bit luma and chroma and no transform bypass.
        reject |= chroma_format_idc != 1;
        reject |= ue(r) != 0;     // bit_depth_luma_minus8
        reject |= ue(r) != 0;     // bit_depth_chroma_minus8
        reject |= u(r, 1) != 0;   // qpprime_y_zero_transform_bypass_flag
        s->seq_scaling_matrix_present_flag = uint8_t(u(r, 1));
        if (s->seq_scaling_matrix_present_flag)
            read_scaling_lists(r, chroma_format_idc == 3 ? 8 : 8, s->scaling_list_present_flag,
                               s->use_default_scaling_matrix_flag, s->scaling_list_4x4, s->scaling_list_8x8);
    }
    const uint32_t log2_frame = ue(r);
    reject |= log2_frame > 12;
    // An out-of-range value sets reject and is stored as 0.
    s->log2_max_frame_num_minus4 = uint8_t(log2_frame > 12 ? 0 : log2_frame);
    const uint32_t poc_type = ue(r);
    reject |= poc_type > 2;
    s->pic_order_cnt_type = uint8_t(poc_type > 2 ? 0 : poc_type);
    if (poc_type == 0) {
        const uint32_t lsb = ue(r);
        reject |= lsb > 12;
        s->log2_max_pic_order_cnt_lsb_minus4 = uint8_t(lsb > 12 ? 0 : lsb);
    } else if (poc_type == 1) {
        s->delta_pic_order_always_zero_flag = uint8_t(u(r, 1));
        s->offset_for_non_ref_pic = int8_t(bs_rd_read_se(r));
        s->offset_for_top_to_bottom_field = int8_t(bs_rd_read_se(r));
        const uint32_t cycle = ue(r);
        reject |= cycle > 16;
        s->num_ref_frames_in_pic_order_cnt_cycle = uint8_t(cycle > 16 ? 16 : cycle);
        for (int i = 0; i < s->num_ref_frames_in_pic_order_cnt_cycle; i++)
            bs_rd_read_se(r);
    }
    const uint32_t refs = ue(r);
    reject |= refs > 16;
    s->max_num_ref_frames = uint8_t(refs > 16 ? 16 : refs);
    s->gaps_in_frame_num_value_allowed_flag = uint8_t(u(r, 1));
    const uint32_t w = ue(r), h = ue(r);
    // Width and height in macroblocks minus 1 must lie in 3..255, which is 64 to 4096 luma
    // samples. For example w=119 and h=67 give 1920x1088.
    reject |= w < 3 || w > 255 || h < 3 || h > 255;
    s->pic_width_in_mbs_minus1 = uint16_t(w > 0xffff ? 0xffff : w);
    s->pic_height_in_map_units_minus1 = uint16_t(h > 0xffff ? 0xffff : h);
    s->frame_mbs_only_flag = uint8_t(u(r, 1));
    // Field coding is rejected, so map units here are macroblock rows.
    reject |= !s->frame_mbs_only_flag;
    s->direct_8x8_inference_flag = uint8_t(u(r, 1));
    s->frame_cropping_flag = uint8_t(u(r, 1));
    if (s->frame_cropping_flag) {
        // Crop offsets are kept doubled, in luma samples, and each read is given 0x7fff as its
        // limit.
        const uint32_t cl = bs_rd_read_ue(r, 0x7fff), cr = bs_rd_read_ue(r, 0x7fff);
        const uint32_t ct = bs_rd_read_ue(r, 0x7fff), cb = bs_rd_read_ue(r, 0x7fff);
        s->crop_left = uint16_t(2 * cl);
        s->crop_right = uint16_t(2 * cr);
        s->crop_top = uint16_t(2 * ct);
        s->crop_bottom = uint16_t(2 * cb);
        const uint32_t width = 16 * (w + 1), height = 16 * (h + 1);
        // At least 17 luma samples must remain in each direction. Example: 1920x1088 with
        // crop_bottom 4 gives 8+16=24 < 1088, which passes and leaves 1080 rows.
        reject |= 2 * (cl + cr) + 16 >= width || 2 * (ct + cb) + 16 >= height;
    }
    s->vui_parameters_present_flag = uint8_t(u(r, 1));
    if (s->vui_parameters_present_flag)
        read_vui(r, s);
    if (reject) {
        s->marker = H264_SPS_MARKER_DEAD;
        h264_dec_mem_free(s);
        return nullptr;
    }
    s->marker = H264_SPS_MARKER_ALIVE;
    // Raw bytes are copied only into accepted records.
    keep_raw(s, raw, raw_length);
    return s;
}

// Follows the SPS pattern: checks only set reject, a rejected record is freed and null is
// returned, and an accepted one keeps the raw bytes and holds one reference.
h264_pps_t* h264_decode_pps(bs_rd_t* r, const uint8_t* raw, int raw_length)
{
    h264_pps_t* p = allocate_record<h264_pps_t>(raw, raw_length);
    bool reject = false;
    p->pic_parameter_set_id = int32_t(ue(r));
    p->seq_parameter_set_id = int32_t(ue(r));
    p->entropy_coding_mode_flag = uint8_t(u(r, 1));
    p->bottom_field_pic_order_in_frame_present_flag = uint8_t(u(r, 1));
    const uint32_t groups = ue(r);
    p->num_slice_groups_minus1 = uint8_t(groups > 255 ? 255 : groups);
    reject |= groups != 0;  // slice groups are not decoded
    const uint32_t l0 = ue(r), l1 = ue(r);
    // Default active reference counts minus 1 must be at most 31.
    reject |= l0 > 31 || l1 > 31;
    p->num_ref_idx_l0_default_active_minus1 = uint8_t(l0 > 31 ? 31 : l0);
    p->num_ref_idx_l1_default_active_minus1 = uint8_t(l1 > 31 ? 31 : l1);
    p->weighted_pred_flag = uint8_t(u(r, 1));
    p->weighted_bipred_idc = uint8_t(u(r, 2));
    const int32_t qp = bs_rd_read_se(r), qs = bs_rd_read_se(r), cqp = bs_rd_read_se(r);
    // Accepts pic_init_qp/qs_minus26 in -26..25 and chroma_qp_index_offset in -12..12. A value
    // outside its range sets reject and is stored as 0.
    reject |= qp < -26 || qp > 25 || qs < -26 || qs > 25 || cqp < -12 || cqp > 12;
    p->pic_init_qp_minus26 = int8_t(qp < -26 || qp > 25 ? 0 : qp);
    p->pic_init_qs_minus26 = int8_t(qs < -26 || qs > 25 ? 0 : qs);
    p->chroma_qp_index_offset = int8_t(cqp < -12 || cqp > 12 ? 0 : cqp);
    p->deblocking_filter_control_present_flag = uint8_t(u(r, 1));
    p->constrained_intra_pred_flag = uint8_t(u(r, 1));
    u(r, 1);  // redundant_pic_cnt_present_flag
    // When only trailing bits follow, the optional extension is absent: the 8x8 flag and scaling
    // matrix are not read, and the second chroma offset copies the first.
    if (only_trailing_bits(r)) {
        p->second_chroma_qp_index_offset = p->chroma_qp_index_offset;
    } else {
        p->transform_8x8_mode_flag = uint8_t(u(r, 1));
        p->pic_scaling_matrix_present_flag = uint8_t(u(r, 1));
        if (p->pic_scaling_matrix_present_flag)
            read_scaling_lists(r, 6 + 2 * p->transform_8x8_mode_flag, p->scaling_list_present_flag,
                               p->use_default_scaling_matrix_flag, p->scaling_list_4x4, p->scaling_list_8x8);
        const int32_t second = bs_rd_read_se(r);
        reject |= second < -12 || second > 12;
        p->second_chroma_qp_index_offset = int8_t(second < -12 || second > 12 ? 0 : second);
        // Anything left after the extension other than trailing bits rejects the PPS.
        reject |= !only_trailing_bits(r);
    }
    if (reject) {
        p->marker = H264_PPS_MARKER_DEAD;
        h264_dec_mem_free(p);
        return nullptr;
    }
    p->marker = H264_PPS_MARKER_ALIVE;
    keep_raw(p, raw, raw_length);
    return p;
}

// A null pointer passes through unchanged; otherwise the count rises and the same pointer is
// returned so calls can be chained.
h264_sps_t* h264_reference_sps(h264_sps_t* sps)
{
    if (sps)
        take_reference(sps, H264_SPS_MARKER_ALIVE, "sps");
    return sps;
}

h264_pps_t* h264_reference_pps(h264_pps_t* pps)
{
    if (pps)
        take_reference(pps, H264_PPS_MARKER_ALIVE, "pps");
    return pps;
}

// A null record trips the assert in drop_reference.
void h264_destroy_sps(h264_sps_t* sps) { drop_reference(sps, H264_SPS_MARKER_ALIVE, H264_SPS_MARKER_DEAD, "sps"); }
void h264_destroy_pps(h264_pps_t* pps) { drop_reference(pps, H264_PPS_MARKER_ALIVE, H264_PPS_MARKER_DEAD, "pps"); }

// Zeroes every slot, leaving a null record and time 0. clock may be null; see now_ms.
void h264_init_parameter_sets(h264_parameter_sets_t* t, media_clock* clock)
{
    memset(t, 0, sizeof *t);
    t->clock = clock;
}

// The table takes over the caller's reference to sps. To keep using the record after a later store
// or reset, the caller needs its own reference from h264_reference_sps.
void h264_store_sps(h264_parameter_sets_t* t, h264_sps_t* sps)
{
    store(t->sps, MAX_SPS, &h264_parameter_set_slot_sps::sps, sps, now_ms(t),
          [](const h264_sps_t* s) { return s->seq_parameter_set_id; }, [](h264_sps_t* s) { h264_destroy_sps(s); },
          "oldest>=0 && oldest<MAX_SPS");
}

void h264_store_pps(h264_parameter_sets_t* t, h264_pps_t* pps)
{
    store(t->pps, MAX_PPS, &h264_parameter_set_slot_pps::pps, pps, now_ms(t),
          [](const h264_pps_t* p) { return p->pic_parameter_set_id; }, [](h264_pps_t* p) { h264_destroy_pps(p); },
          "oldest>=0 && oldest<MAX_PPS");
}

// Refreshing the slot's time makes it the most recently used. The record is returned without
// adding a reference, so the pointer is valid only while the table holds it.
h264_sps_t* h264_lookup_sps(h264_parameter_sets_t* t, int id)
{
    for (auto& slot : t->sps)
        if (slot.sps && slot.sps->seq_parameter_set_id == id) {
            zq_media_assertf(slot.sps->marker == H264_SPS_MARKER_ALIVE, "sps lookup: bad marker %x", slot.sps->marker);
            slot.time = now_ms(t);
            return slot.sps;
        }
    return nullptr;
}

h264_pps_t* h264_lookup_pps(h264_parameter_sets_t* t, int id)
{
    for (auto& slot : t->pps)
        if (slot.pps && slot.pps->pic_parameter_set_id == id) {
            zq_media_assertf(slot.pps->marker == H264_PPS_MARKER_ALIVE, "pps lookup: bad marker %x", slot.pps->marker);
            slot.time = now_ms(t);
            return slot.pps;
        }
    return nullptr;
}

// Drops the table's reference to every stored record and clears all slots; records referenced
// elsewhere stay alive.
void h264_reset_parameter_sets(h264_parameter_sets_t* t)
{
    for (auto& slot : t->pps) {
        if (slot.pps)
            h264_destroy_pps(slot.pps);
        slot.pps = nullptr;
        slot.time = 0;
    }
    for (auto& slot : t->sps) {
        if (slot.sps)
            h264_destroy_sps(slot.sps);
        slot.sps = nullptr;
        slot.time = 0;
    }
}

// The table struct itself is not freed; it only gives up its records.
void h264_destroy_parameter_sets(h264_parameter_sets_t* t) { h264_reset_parameter_sets(t); }

// Prints through zq_printf. All eight scaling flags are printed when a matrix is present, and VUI
// fields only when vui_parameters_present_flag is set.
void h264_dump_sps(const h264_sps_t* s)
{
    if (!s) {
        zq_printf("null SPS\n");
        return;
    }
    zq_printf("---- sps %p\n", static_cast<const void*>(s));
    zq_printf("sps->sps_id=%d\n", s->seq_parameter_set_id);
    zq_printf("sps->profile=%d\n", s->profile_idc);
    zq_printf("sps->level=%d\n", s->level_idc);
    zq_printf("sps->constraint flags %d\n", s->constraint_flags);
    zq_printf("sps->scaling_matrix_present_flag=%d\n", s->seq_scaling_matrix_present_flag);
    if (s->seq_scaling_matrix_present_flag)
        for (int i = 0; i < 8; i++)
            zq_printf("sps->scaling_list_present_flag[i]=%d\n", s->scaling_list_present_flag[i]);
    zq_printf("sps->log2_max_frame_num_minus_4 %d\n", s->log2_max_frame_num_minus4);
    zq_printf("sps->picture_order_cnt_type %d\n", s->pic_order_cnt_type);
    zq_printf("sps->num_ref_frames %d\n", s->max_num_ref_frames);
    zq_printf("sps->gaps_in_frame_num_value_allowed_flag %d\n", s->gaps_in_frame_num_value_allowed_flag);
    zq_printf("sps: size %d x %d\n", 16 * (s->pic_width_in_mbs_minus1 + 1), 16 * (s->pic_height_in_map_units_minus1 + 1));
    zq_printf("sps->frame_cropping_flag %d\n", s->frame_cropping_flag);
    if (s->frame_cropping_flag)
        zq_printf("sps: crop %d %d %d %d\n", s->crop_left, s->crop_right, s->crop_top, s->crop_bottom);
    zq_printf("sps->vui_present_flag %d\n", s->vui_parameters_present_flag);
    if (!s->vui_parameters_present_flag)
        return;
    zq_printf("sps->sar_present %d\n", s->aspect_ratio_info_present_flag);
    zq_printf("sps->sar.num %d sps->sar.denom %d\n", int(s->sar_width), int(s->sar_height));
    zq_printf("sps->overscan_info_present %u\n", s->overscan_info_present_flag);
    zq_printf("sps->overscan_appropriate_flag %u\n", s->overscan_appropriate_flag);
    zq_printf("sps->video_signal_type_present %u\n", s->video_signal_type_present_flag);
    zq_printf("sps->video_format %u\n", s->video_format);
    zq_printf("sps->video_full_range_flag %u\n", s->video_full_range_flag);
    zq_printf("sps->colour_description_present %u\n", s->colour_description_present_flag);
    zq_printf("sps->colour_primaries %u\n", s->colour_primaries);
    zq_printf("sps->transfer_characteristics %u\n", s->transfer_characteristics);
    zq_printf("sps->matrix_coefficients %u\n", s->matrix_coefficients);
    zq_printf("sps->chroma_loc_info_present_flag %u\n", s->chroma_loc_info_present_flag);
    zq_printf("sps->chroma_loc_sample_loc_type_top_field %u\n", s->chroma_sample_loc_type_top_field);
    zq_printf("sps->chroma_loc_sample_loc_type_bottom_field %u\n", s->chroma_sample_loc_type_bottom_field);
    zq_printf("sps->timing_info_present_flag %u\n", s->timing_info_present_flag);
    zq_printf("sps->num_units_in_tick %u\n", s->num_units_in_tick);
    zq_printf("sps->time_scale %u\n", s->time_scale);
    zq_printf("sps->fixed_frame_rate_flag %u\n", s->fixed_frame_rate_flag);
    zq_printf("sps->nal_hrd_present %u\n", s->nal_hrd_parameters_present_flag);
    zq_printf("sps->vcl_hrd_present %u\n", s->vcl_hrd_parameters_present_flag);
    zq_printf("sps->pic_struct_present_flag %u\n", s->pic_struct_present_flag);
    zq_printf("sps->bitstream_restriction_flag %u\n", s->bitstream_restriction_flag);
    zq_printf("sps->motion_vectors_over_pic_boundaries_flag %u\n", s->motion_vectors_over_pic_boundaries_flag);
    zq_printf("sps->max_bytes_per_pix_denom %u\n", s->max_bytes_per_pic_denom);
    zq_printf("sps->max_bits_per_mb_denom %u\n", s->max_bits_per_mb_denom);
    zq_printf("sps->log2_max_mv_length_horizontal %u\n", s->log2_max_mv_length_horizontal);
    zq_printf("sps->log2_max_mv_length_vertical %u\n", s->log2_max_mv_length_vertical);
    zq_printf("sps->num_reorder_frames %u\n", s->max_num_reorder_frames);
    zq_printf("sps->max_dec_frame_buffering %u\n", s->max_dec_frame_buffering);
}

// The number of scaling flags printed follows the reading rule: 6, or 8 when 8x8 transforms are
// enabled.
void h264_dump_pps(const h264_pps_t* p)
{
    if (!p) {
        zq_printf("null PPS\n");
        return;
    }
    zq_printf("---- pps %p\n", static_cast<const void*>(p));
    zq_printf("pps->pps_id=%d\n", p->pic_parameter_set_id);
    zq_printf("pps->sps_id=%d\n", p->seq_parameter_set_id);
    zq_printf("pps->entropy_coding_mode_flag=%d\n", p->entropy_coding_mode_flag);
    zq_printf("pps->pic_order_present_flag=%d\n", p->bottom_field_pic_order_in_frame_present_flag);
    zq_printf("pps->num_slice_groups_minus_1=%d\n", p->num_slice_groups_minus1);
    zq_printf("pps->num_ref_idx_l0_active_minus1=%d\n", p->num_ref_idx_l0_default_active_minus1);
    zq_printf("pps->num_ref_idx_l1_active_minus=%d\n", p->num_ref_idx_l1_default_active_minus1);
    zq_printf("pps->weighted_pred_flag=%d\n", p->weighted_pred_flag);
    zq_printf("pps->weighted_bipred_idc=%d\n", p->weighted_bipred_idc);
    zq_printf("pps->pic_init_qp_minus26=%d\n", p->pic_init_qp_minus26);
    zq_printf("pps->pic_init_qs_minus26=%d\n", p->pic_init_qs_minus26);
    zq_printf("pps->chroma_qp_index_offset=%d\n", p->chroma_qp_index_offset);
    zq_printf("pps->deblocking_filter_control_present_flag=%d\n", p->deblocking_filter_control_present_flag);
    zq_printf("pps->constrained_intra_pred_flag=%d\n", p->constrained_intra_pred_flag);
    zq_printf("pps->transform_8x8_mode_flag=%d\n", p->transform_8x8_mode_flag);
    zq_printf("pps->scaling_matrix_present_flag=%d\n", p->pic_scaling_matrix_present_flag);
    if (p->pic_scaling_matrix_present_flag)
        for (int i = 0; i < (p->transform_8x8_mode_flag ? 8 : 6); i++)
            zq_printf("pps->scaling_list_present_flag[i]=%d\n", p->scaling_list_present_flag[i]);
    zq_printf("pps->second_chroma_qp_index_offset=%d\n", p->second_chroma_qp_index_offset);
}
