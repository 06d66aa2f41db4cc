#pragma once
// The tuning record of an H.264 encoder: thresholds, biases and switches of
// mode decision, quantisation, motion search, deblocking, slicing and frame
// policy. It is filled from tune strings (name=value items separated by ';'
// or white space): a preset chosen by the quality level, the process-wide
// default tune string, strings from the control entry and a compatibility
// mode named inside a string.

#include <cstdint>

struct rtp_packet_builder;

// Signed 16-bit keys, in record order.
#define H264_ENCODER_TUNING_S16_KEYS(X) \
    X(global_thr_scale) \
    X(thr_4x4_luma_hq) \
    X(thr_4x4_luma_mq) \
    X(thr_4x4_luma_lq) \
    X(thr_4x4_chroma_hq) \
    X(thr_4x4_chroma_mq) \
    X(thr_4x4_chroma_lq) \
    X(thr_8x8_scale) \
    X(thr_very_fast_skip_hq) \
    X(thr_very_fast_skip_mq) \
    X(thr_very_fast_skip_lq) \
    X(thr_very_fast_skip_min) \
    X(thr_fast_skip_hq) \
    X(thr_fast_skip_mq) \
    X(thr_fast_skip_lq) \
    X(thr_fast_skip_min) \
    X(thr_intra_search_hq) \
    X(thr_intra_search_lq) \
    X(medium_search_distance) \
    X(wide_search_distance) \
    X(sub_pel_search_scale) \
    X(multi_ref_search_scale) \
    X(chroma_qp_index_offset) \
    X(check_i4_sad_thr_p_mb_hq) \
    X(check_i4_sad_thr_i_mb_hq) \
    X(check_i4_sad_thr_p_mb_lq) \
    X(check_i4_sad_thr_i_mb_lq) \
    X(check_i8_sad_thr_p_mb_hq) \
    X(check_i8_sad_thr_i_mb_hq) \
    X(check_i8_sad_thr_p_mb_lq) \
    X(check_i8_sad_thr_i_mb_lq) \
    X(superblock_size) \
    X(high_motion_lq) \
    X(high_motion_hq) \
    X(very_high_motion_lq) \
    X(very_high_motion_hq) \
    X(p8_filter_bias_hq) \
    X(p8_filter_bias_lq) \
    X(ph_filter_bias_hq) \
    X(ph_filter_bias_lq) \
    X(p8_select_bias_hq) \
    X(p8_select_bias_lq) \
    X(ph_select_bias_hq) \
    X(ph_select_bias_lq) \
    X(lambda_lq) \
    X(lambda_mq) \
    X(lambda_hq) \
    X(skip_bias_lq) \
    X(skip_bias_hq) \
    X(quality) \
    X(alpha_c0_offset_div2_lq) \
    X(beta_offset_div2_lq) \
    X(alpha_c0_offset_div2_hq) \
    X(beta_offset_div2_hq) \
    X(i16_bias_multiplier_hq) \
    X(i16_bias_multiplier_lq) \
    X(i16_bias_offset_hq) \
    X(i16_bias_offset_lq) \
    X(i8_bias_multiplier_hq) \
    X(i8_bias_multiplier_lq) \
    X(i8_bias_offset_hq) \
    X(i8_bias_offset_lq) \
    X(i4_escape_0) \
    X(i4_escape_1) \
    X(i4_escape_2) \
    X(i4_thr_mult) \
    X(i8_thr_mult) \
    X(plane16_check_bias_offset) \
    X(plane16_check_bias_multiplier) \
    X(early_terminate_max_sad_hq) \
    X(early_terminate_max_sad_lq) \
    X(hint_vec_adjacent_window_thr) \
    X(mv_linear_bias) \
    X(wide_hq_strip_activity) \
    X(narrow_hq_strip_activity) \
    X(cabac_model_number) \
    X(accurate_me) \
    X(max_unequal_frame_delay_ms) \
    X(full_search) \
    X(max_ref) \
    X(mv_h_range) \
    X(mv_v_range) \
    X(hq_frame_interval) \
    X(round_4x4_luma_inter_max) \
    X(round_4x4_luma_intra_max) \
    X(round_4x4_luma_inter_decay) \
    X(round_4x4_luma_intra_decay) \
    X(round_8x8_luma_inter_max) \
    X(round_8x8_luma_intra_max) \
    X(round_8x8_luma_inter_decay) \
    X(round_8x8_luma_intra_decay) \
    X(round_4x4_chroma_inter_max) \
    X(round_4x4_chroma_intra_max) \
    X(round_4x4_chroma_inter_decay) \
    X(round_4x4_chroma_intra_decay) \
    X(skip_i4_thr_multiplier) \
    X(skip_i8_thr_multiplier) \
    X(extended_candidates)

// One-byte boolean keys, in record order (they follow the two 32-bit keys).
#define H264_ENCODER_TUNING_BOOL_KEYS(X) \
    X(chroma_correction) \
    X(autoq) \
    X(discardable_frames) \
    X(cabac) \
    X(lq_frames) \
    X(partition_search) \
    X(i4) \
    X(i8) \
    X(i8_pre_filter) \
    X(dbf) \
    X(dbf_lq_disable) \
    X(chroma_i_pred_search) \
    X(p_frames) \
    X(frame_skipping) \
    X(encode_skip_frames) \
    X(hq_strip) \
    X(tr8x8) \
    X(p_tr8) \
    X(limit_ref)

struct h264_encoder_tuning
{
#define H264_ENCODER_TUNING_FIELD(name) int16_t name;
    H264_ENCODER_TUNING_S16_KEYS(H264_ENCODER_TUNING_FIELD)
#undef H264_ENCODER_TUNING_FIELD
    int32_t max_bits_per_macroblock;
    int32_t max_slice_size_bytes;
#define H264_ENCODER_TUNING_FIELD(name) bool name;
    H264_ENCODER_TUNING_BOOL_KEYS(H264_ENCODER_TUNING_FIELD)
#undef H264_ENCODER_TUNING_FIELD
    // Read by the slice loop; no key sets them.
    int16_t slice_loop_parameter;   // 80
    int16_t large_motion_threshold; // 256: squared vector length (quarter samples) of a large motion
    bool passthrough_allowed;
    bool chp_basic;
};

// The parts of an encoder context that a tune string may change.
struct h264_encoder_tune_state
{
    h264_encoder_tuning tune;
    bool custom_tune;
    bool hp;                       // "h264hp" context
    char compatibility[64];        // last compatibility mode name
    const char* name;              // object name for log lines
    rtp_packet_builder* packet_builder; // transmit pacing permission; may be null
};

// Quantisation rounding tables of one frame, derived from its tuning copy.
struct h264_encoder_rounding_tables
{
    int32_t luma_4x4_inter[16];
    int32_t luma_4x4_intra[16];
    int32_t chroma_4x4_inter[16];
    int32_t chroma_4x4_intra[16];
    int32_t luma_8x8_inter[64];
    int32_t luma_8x8_intra[64];
};

// Values of a new context: creation values, the preset of quality 200 for
// the high-profile choice, then the intra-check thresholds. The default tune
// string is not applied here (see h264_encoder_apply_tune_string).
void h264_encoder_tuning_init(h264_encoder_tuning* tune, bool high_profile_choice);

// Reads every tuning key present in text; absent keys leave their fields.
// Range-checked keys refuse a bad value with a log line (name may be null).
void h264_encoder_read_tune(h264_encoder_tuning* tune, const char* text, const char* name = nullptr);

// The preset chosen by tune->quality (1 to 10), or 0 when none applies.
int h264_encoder_preset_for_quality(int quality, bool high_profile_choice);
// The preset's tune string (preset 1 to 10), or null.
const char* h264_encoder_preset_string(int preset);
void h264_encoder_apply_preset(h264_encoder_tuning* tune, bool high_profile_choice);

// The full reader of creation and of the control entry: keys, "pacing",
// "compatibility" with its modes, and "quality" with its preset.
void h264_encoder_apply_tune_string(h264_encoder_tune_state* state, const char* text);

void h264_encoder_rounding_tables_compute(const h264_encoder_tuning* tune, h264_encoder_rounding_tables* out);

// Process-wide default tune string applied to every encoder created after it
// is set (at most 2047 characters are kept).
void h264_encoder_set_default_tune_string(const char* text);
// Copies the current default into buffer (always terminated); returns its length.
unsigned h264_encoder_get_default_tune_string(char* buffer, unsigned size);
