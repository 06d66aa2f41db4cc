#pragma once
// Rate control of the H.264 encoder: a transmit credit that grows with time
// at the target bitrate and shrinks by the bits sent, a bit budget per frame
// from the credit, the temporal layer and the IDR choice, and per superblock
// (a run of macroblocks of one row) an exponential model of its cost,
// bits = model * 1.12^-QP. The frame's start QP comes from the models and
// the budget; each superblock corrects it from the running error, its
// region-of-interest level and a per-slice bit limit. A fixed QP bypasses
// the model and only applies per-frame offsets.

#include <cstdint>

#include "media/video/include/video_encoder_codec.h"

struct rtp_packet_builder;

#define H264_RC_SLOTS 5

struct rc_superblock_data
{
    double weight;                // share of the frame budget
    double qp[H264_RC_SLOTS];     // per slot, the QP it was last coded with
    double model[H264_RC_SLOTS];  // per slot, estimated bits at QP 0
};

struct rc_layer_stats
{
    uint32_t frames;
    double bits;
    double qp;
    double spread;
    double error;
};

struct h264_encoder_ratecontrol_t
{
    rtp_packet_builder* packet_builder; // not owned; transmit pacing bandwidth
    double average_frame_interval;      // seconds
    double base_qp;
    double current_qp;
    double configured_target_bitrate;
    double current_target_bitrate;
    double target_buffer_level;
    double max_buffer_level;
    double buffer_fullness;             // transmit credit, may be negative
    double bits_per_frame;
    double frame_target_bits;
    double fixed_qp;                    // 0: rate control active
    double recorded_frame_bits;
    double max_bits_per_slice;          // 0: none
    int32_t layer_slot;                 // 0 IDR, layer figure + 1 otherwise
    uint32_t layer_count;
    double min_qp, max_qp;
    double unequal_frame_delay;         // ms
    int32_t slice_start_bits;
    int32_t frame_bits;
    uint32_t width, height, mb_width, mb_height;
    int32_t superblock_count, superblock_width, superblocks_per_row;
    uint32_t frame_mb_width;
    uint8_t idr_quality;
    uint8_t buffer_mode;
    bool idr_multiplier_override;
    uint32_t idr_multiplier_percent;
    rc_superblock_data* mb_data;
    double error_bits, predicted_bits, spent_bits;
    double model_rate;
    double error_scale;
    double layer_model_sum[H264_RC_SLOTS];
    uint32_t layer_frame_count[H264_RC_SLOTS];
    double qp_scale[56];
    rc_layer_stats layer_stats[H264_RC_SLOTS];
    const char* name;
    bool layer_table_variant;
};

h264_encoder_ratecontrol_t* h264_encoder_ratecontrol_create(rtp_packet_builder* packet_builder, const char* name);
void h264_encoder_ratecontrol_destroy(h264_encoder_ratecontrol_t* rc);

void h264_encoder_ratecontrol_configure(h264_encoder_ratecontrol_t* rc,
                                        const video_encoder_ratecontrol_parameters_t* parameters);
void h264_encoder_ratecontrol_set_bitrate(h264_encoder_ratecontrol_t* rc, uint32_t bitrate, uint32_t fixed_qp);
void h264_encoder_ratecontrol_configure_layers(h264_encoder_ratecontrol_t* rc, uint32_t layer_count, bool variant);
void h264_encoder_ratecontrol_set_max_bits_per_slice(h264_encoder_ratecontrol_t* rc, double bits);

void h264_encoder_ratecontrol_add_bits(h264_encoder_ratecontrol_t* rc, double interval_seconds, int throttle_level,
                                       bool cap_active, uint32_t cap_bitrate);
void h264_encoder_ratecontrol_start_frame(h264_encoder_ratecontrol_t* rc, uint32_t width, uint32_t height, bool idr,
                                          bool repair, bool latency_tolerant, bool high_quality, int layer,
                                          bool previous_low_quality, int superblock_width,
                                          uint32_t frame_period_ticks);
void h264_encoder_ratecontrol_start_slice(h264_encoder_ratecontrol_t* rc, int slice_byte_limit,
                                          int32_t bits_at_slice_start, double min_qp, double max_qp);
double h264_encoder_ratecontrol_slice(h264_encoder_ratecontrol_t* rc);
bool h264_encoder_ratecontrol_superblock_start(h264_encoder_ratecontrol_t* rc, int x, int y, double* qp_out,
                                               int roi_level);
void h264_encoder_ratecontrol_superblock_end(h264_encoder_ratecontrol_t* rc, int x_end, int y, int qp,
                                             int32_t frame_bits_so_far);
// A slice that is coded again must first undo what its superblocks booked:
// save copies the state and the superblock records of row y (records holds
// superblocks_per_row entries; untouched without a superblock table), and
// restore puts both back.
void h264_encoder_ratecontrol_save_row(const h264_encoder_ratecontrol_t* rc, int y, h264_encoder_ratecontrol_t* state,
                                       rc_superblock_data* records);
void h264_encoder_ratecontrol_restore_row(h264_encoder_ratecontrol_t* rc, int y,
                                          const h264_encoder_ratecontrol_t* state, const rc_superblock_data* records);
void h264_encoder_ratecontrol_record_frame_bits(h264_encoder_ratecontrol_t* rc, double bits);
void h264_encoder_ratecontrol_remove_bits(h264_encoder_ratecontrol_t* rc, double bits);
void h264_encoder_ratecontrol_end_frame(h264_encoder_ratecontrol_t* rc);

// IDR budget offset added to the IDR slot's multiplier.
double h264_encoder_ratecontrol_idr_multiplier_offset(const h264_encoder_ratecontrol_t* rc);
// Layer multiplier table entry (variant, frame-rate class 0-2, layer count 1-4, slot 0-4).
double h264_encoder_ratecontrol_layer_multiplier(bool variant, int frame_rate_class, uint32_t layer_count, int slot);
int h264_encoder_ratecontrol_frame_rate_class(uint32_t frame_period_ticks);

double h264_encoder_ratecontrol_configured_target_bitrate(const h264_encoder_ratecontrol_t* rc);
double h264_encoder_ratecontrol_current_target_bitrate(const h264_encoder_ratecontrol_t* rc);
double h264_encoder_ratecontrol_bit_buffer_fullness(const h264_encoder_ratecontrol_t* rc);
double h264_encoder_ratecontrol_current_target_buffer_level(const h264_encoder_ratecontrol_t* rc);
double h264_encoder_ratecontrol_average_frame_interval(const h264_encoder_ratecontrol_t* rc);
double h264_encoder_ratecontrol_unequal_frame_delay(const h264_encoder_ratecontrol_t* rc);
bool h264_encoder_ratecontrol_fixed_qp_mode(const h264_encoder_ratecontrol_t* rc);

void h264_ratecontrol_show_stats(const h264_encoder_ratecontrol_t* rc);
