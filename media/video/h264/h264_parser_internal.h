#pragma once
// Parser state shared by its frame flow, slice header reader and slice data
// reader. Macroblocks are read with the decoder's macroblock layer into its
// neighbour records, but only two macroblock rows of them are kept.

#include <cstdint>

#include "media/media_common/bitstream/bitstream.h"
#include "media/video/h264/h264_decoder_internal.h"
#include "media/video/h264/h264_fu.h"
#include "media/video/h264/h264_param_sets.h"
#include "media/video/h264/h264_parser.h"
#include "media/video/video_decoder/video_decoder_error.h"

struct mhint;

#define H264_PARSER_FRAME_OPEN 0xdeadbeefu
#define H264_PARSER_FRAME_FREED 0xdead9999u
#define FRAME_DYNAMIC_MEM_MARKER 0x76abfaceu
#define H264_PARSER_WORKING_SPARE 2048
#define H264_MAX_WIDTH 4096
#define H264_MAX_HEIGHT 4096

struct h264_parser_frame
{
    int16_t width, height;
    int16_t width_in_mbs, height_in_mbs;
    // Owned by the table, not referenced: a set that is not identical to the
    // stored one ends the open frame before it is stored.
    h264_pps_t* pps;
    h264_sps_t* sps;
    // Two rows of macroblock records (row y in row y & 1), in the working block.
    h264_mb_info* records;
    int16_t record_row_length;
    struct mhint* mhint;
    uint32_t marker0;
    uint8_t* working;
    int32_t next_mb;
    uint32_t frame_num;
    uint8_t all_intra;
    int32_t slice_count;
    uint8_t reference;
    video_decoder_error_t error;
    uint32_t* frame_markerp;
};

struct h264_parser_t
{
    uint32_t marker;
    media_environment* environment;
    uint8_t after_sps;
    uint32_t frames_ended;
    uint32_t ssrc;
    uint64_t x_timestamp;
    uint64_t arrival_time;
    uint64_t reference_sample_time;
    int16_t recovery_frame_cnt;
    uint8_t recovery_point_seen;
    video_decoder_error_t error;
    uint8_t destroying;
    uint8_t decoding;
    uint8_t parameter_set_missing;
    struct mhint* mhint;
    h264_parameter_sets_t parameter_sets;
    h264_parser_frame* frame;
    h264_decode_fu_state_t fu;
    h264_parser_frame frame_record;
    h264_parser_output_fn output;
    void* output_context;
    h264_bitstream_info bitstream_info;
    uint32_t sharpness;
    uint8_t camera_metadata_status;
    h264_metadata_list camera_metadata;
    h264_sei_callbacks sei;
    // RBSP of the NAL unit being read, from the codec memory.
    uint8_t* rbsp;
    int rbsp_capacity;
};

// One slice NAL unit. The decoder's slice record carries the reader and the
// state its macroblock layer reads (slice type, reference count, PPS, QP,
// CABAC engine and contexts).
struct h264_parser_slice_t
{
    h264_slice mb;
    uint8_t nal_unit_type;
    uint8_t nal_ref_idc;
    h264_parser_t* dec;
    video_decoder_error_t error;
    uint16_t frame_num;
    uint16_t idr_pic_id;
    uint8_t num_ref_idx_active;
    uint8_t disable_deblocking_filter_idc;
    uint8_t cabac_init_idc;
    int16_t slice_alpha_c0_offset_div2;
    int16_t slice_beta_offset_div2;
    uint8_t islice;
    int16_t width_in_mbs;
    uint16_t first_mb_in_slice;
    int16_t slice_type;
    h264_pps_t* pps;
    h264_sps_t* sps;
};

// Slice header and the frame it belongs to (h264_parser_slice_header.cpp).
void h264_parser_decode_slice_header(h264_parser_slice_t* s);
void h264_parser_start_of_frame(h264_parser_t* dec, h264_sps_t* sps, h264_pps_t* pps, uint8_t nal_ref_idc,
                                uint32_t frame_num);
void h264_parser_end_of_frame(h264_parser_t* dec);
void h264_parser_free_frame(h264_parser_t* dec);

// Slice data from (column, row); both return the next macroblock address.
int h264_parse_slice_cavlc(h264_parser_slice_t* s, int mb_x, int mb_y);
int h264_parse_slice_cabac(h264_parser_slice_t* s, int mb_x, int mb_y);

void h264_parser_delta_qp(h264_parser_slice_t* s, int32_t delta);
void h264_parser_set_macroblock_info(h264_parser_frame* frame, const h264_parser_slice_t* s, int mb_x, int mb_y,
                                     const h264_mb_info* m, int i16_mode);
