/*
 * Declares the SPS and PPS records. Each starts with a reference count, a raw length and a marker
 * used for bookkeeping, followed by the decoded syntax, and the raw NAL bytes sit directly after
 * the struct in the same allocation. The table pairs each record pointer with a last-use time from
 * an optional clock, so eviction can find the least recently used slot. SEI parsing reaches its
 * caller through a struct of function pointers, each taking a context as its first argument.
 */
#pragma once
// H.264 sequence and picture parameter sets read into reference-counted
// records, the per-stream table of 32 SPS and 32 PPS slots kept least
// recently used, their dumps, and the SEI reader with its handlers.

#include <cstddef>
#include <cstdint>

#include "media/media_common/bitstream/bitstream.h"
#include "media/video/camera-metadata-encdec/camera_metadata.h"

struct media_clock;

// Values held in marker: ALIVE once a record is accepted, and DEAD when it is rejected or its last
// reference is dropped.
#define H264_SPS_MARKER_ALIVE 0x28258239u
#define H264_SPS_MARKER_DEAD 0x78893582u
#define H264_PPS_MARKER_ALIVE 0x48295839u
#define H264_PPS_MARKER_DEAD 0x35647839u
// Slot counts for each table; store evicts only when every slot is filled.
#define MAX_SPS 32
#define MAX_PPS 32

struct h264_sps_t
{
    // Starts at 1 when allocated and changes only atomically through h264_reference_* and
    // h264_destroy_*.
    int32_t reference_count;
    // Number of raw NAL bytes stored right after the struct.
    int32_t raw_length;
    uint32_t marker;
    // Compared field by field from here to the end.
    int32_t seq_parameter_set_id;
    uint8_t profile_idc;
    uint8_t constraint_flags;
    uint8_t level_idc;
    uint8_t seq_scaling_matrix_present_flag;
    uint8_t scaling_list_present_flag[8];
    uint8_t use_default_scaling_matrix_flag[8];
    // Lists in raster order, indexed like the flag arrays; flag entries 6 and 7 map to
    // scaling_list_8x8[0] and [1].
    uint8_t scaling_list_4x4[6][16];
    uint8_t scaling_list_8x8[2][64];
    uint8_t log2_max_frame_num_minus4;
    uint8_t pic_order_cnt_type;
    uint8_t log2_max_pic_order_cnt_lsb_minus4;
    uint8_t delta_pic_order_always_zero_flag;
    int8_t offset_for_non_ref_pic;
    int8_t offset_for_top_to_bottom_field;
    uint8_t num_ref_frames_in_pic_order_cnt_cycle;
    uint8_t max_num_ref_frames;
    uint8_t gaps_in_frame_num_value_allowed_flag;
    uint8_t frame_mbs_only_flag;
    uint8_t direct_8x8_inference_flag;
    // Accepted values are 3..255.
    uint16_t pic_width_in_mbs_minus1;
    uint16_t pic_height_in_map_units_minus1;
    uint8_t frame_cropping_flag;
    uint8_t vui_parameters_present_flag;
    uint16_t crop_left, crop_right, crop_top, crop_bottom;  // luma samples
    uint8_t aspect_ratio_info_present_flag;
    // Both are nonzero whenever aspect_ratio_info_present_flag is 1.
    uint32_t sar_width, sar_height;
    uint8_t overscan_info_present_flag, overscan_appropriate_flag;
    uint8_t video_signal_type_present_flag, video_format, video_full_range_flag, colour_description_present_flag,
        colour_primaries, transfer_characteristics, matrix_coefficients;
    uint8_t chroma_loc_info_present_flag, chroma_sample_loc_type_top_field, chroma_sample_loc_type_bottom_field;
    uint8_t timing_info_present_flag;
    uint32_t num_units_in_tick, time_scale;
    uint8_t fixed_frame_rate_flag;
    uint8_t nal_hrd_parameters_present_flag, vcl_hrd_parameters_present_flag, pic_struct_present_flag,
        bitstream_restriction_flag;
    uint8_t motion_vectors_over_pic_boundaries_flag;
    uint32_t max_bytes_per_pic_denom, max_bits_per_mb_denom;
    uint8_t log2_max_mv_length_horizontal, log2_max_mv_length_vertical, max_num_reorder_frames;
    uint32_t max_dec_frame_buffering;
};

// Has the same leading bookkeeping as h264_sps_t; h264_pps_same compares from pic_parameter_set_id
// on.
struct h264_pps_t
{
    int32_t reference_count;
    int32_t raw_length;
    uint32_t marker;
    int32_t pic_parameter_set_id;
    // The id of the SPS this PPS names; decoding does not check it against stored SPS records.
    int32_t seq_parameter_set_id;
    uint8_t entropy_coding_mode_flag;
    uint8_t bottom_field_pic_order_in_frame_present_flag;
    uint8_t num_slice_groups_minus1;
    uint8_t num_ref_idx_l0_default_active_minus1, num_ref_idx_l1_default_active_minus1;
    uint8_t weighted_pred_flag;
    uint8_t weighted_bipred_idc;
    int8_t pic_init_qp_minus26, pic_init_qs_minus26;
    int8_t chroma_qp_index_offset;
    uint8_t deblocking_filter_control_present_flag, constrained_intra_pred_flag;
    uint8_t transform_8x8_mode_flag;
    uint8_t pic_scaling_matrix_present_flag;
    uint8_t scaling_list_present_flag[8];
    uint8_t use_default_scaling_matrix_flag[8];
    uint8_t scaling_list_4x4[6][16];
    uint8_t scaling_list_8x8[2][64];
    // Equals chroma_qp_index_offset when the PPS has no extension.
    int8_t second_chroma_qp_index_offset;
};

// The raw NAL bytes kept behind a record (raw_length of them).
inline const uint8_t* h264_sps_raw(const h264_sps_t* s) { return reinterpret_cast<const uint8_t*>(s + 1); }
inline const uint8_t* h264_pps_raw(const h264_pps_t* p) { return reinterpret_cast<const uint8_t*>(p + 1); }

bool h264_sps_same(const h264_sps_t* a, const h264_sps_t* b);
bool h264_pps_same(const h264_pps_t* a, const h264_pps_t* b);

// time holds milliseconds from the table's clock at the last store or lookup, or 0 without a
// clock.
struct h264_parameter_set_slot_sps
{
    h264_sps_t* sps;
    uint64_t time;
};
struct h264_parameter_set_slot_pps
{
    h264_pps_t* pps;
    uint64_t time;
};

// Initialize with h264_init_parameter_sets before use. Stored records belong to the table until
// replaced, evicted or reset.
struct h264_parameter_sets_t
{
    media_clock* clock;
    h264_parameter_set_slot_pps pps[MAX_PPS];
    h264_parameter_set_slot_sps sps[MAX_SPS];
};

// Return null on rejection; raw may be null when raw_length is 0.
h264_sps_t* h264_decode_sps(bs_rd_t* r, const uint8_t* raw, int raw_length);
h264_pps_t* h264_decode_pps(bs_rd_t* r, const uint8_t* raw, int raw_length);
h264_sps_t* h264_reference_sps(h264_sps_t* sps);
h264_pps_t* h264_reference_pps(h264_pps_t* pps);
void h264_destroy_sps(h264_sps_t* sps);
void h264_destroy_pps(h264_pps_t* pps);
void h264_dump_sps(const h264_sps_t* sps);
void h264_dump_pps(const h264_pps_t* pps);

void h264_init_parameter_sets(h264_parameter_sets_t* t, media_clock* clock);
void h264_store_sps(h264_parameter_sets_t* t, h264_sps_t* sps);
void h264_store_pps(h264_parameter_sets_t* t, h264_pps_t* pps);
// Return a borrowed pointer, or null when no slot holds that id.
h264_sps_t* h264_lookup_sps(h264_parameter_sets_t* t, int id);
h264_pps_t* h264_lookup_pps(h264_parameter_sets_t* t, int id);
void h264_reset_parameter_sets(h264_parameter_sets_t* t);
void h264_destroy_parameter_sets(h264_parameter_sets_t* t);

// ---- SEI ----

struct h264_bitstream_info
{
    uint32_t kind;
    uint32_t value32[3];
    uint32_t value16;
    uint32_t golomb[4];
    uint32_t flag;
    uint32_t extra;
};

// Capacity of the list passed to the camera_metadata handler.
#define H264_SEI_MAX_METADATA_PACKETS 20
struct h264_metadata_list
{
    size_t count;
    metadata_packet packets[H264_SEI_MAX_METADATA_PACKETS];
};

// Each handler receives context as its first argument. The parser fills context, recovery_point,
// bitstream_info, sharpness and camera_metadata.
struct h264_sei_callbacks
{
    void* context;
    void (*recovery_point)(void* context, int16_t recovery_frame_cnt);
    void (*bitstream_info)(void* context, const h264_bitstream_info* info);
    void (*sharpness)(void* context, int value);
    void (*camera_metadata)(void* context, int status, const h264_metadata_list* list);
    void (*media_control)(void* context, bs_rd_t* r, int length);
    void (*usage_hint)(void* context, int first_inverted, int second);
};

extern const uint8_t h264_sei_uuid_media_control[16];
extern const uint8_t h264_sei_uuid_bitstream_info[16];
extern const uint8_t h264_sei_uuid_bitstream_info2[16];
extern const uint8_t h264_sei_uuid_skipped[16];
extern const uint8_t h264_sei_uuid_sharpness[16];
extern const uint8_t h264_sei_uuid_camera_metadata[16];
extern const uint8_t h264_sei_uuid_usage_hint[16];

void h264_decode_sei(h264_sei_callbacks& callbacks, bs_rd_t* r);
bool is_media_control_sei(const uint8_t* bytes, int length, bool& well_formed);
