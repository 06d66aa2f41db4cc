#pragma once
// Slice state, macroblock descriptors and the entropy-writer tables of the
// encoder. The slice loop buffers every coded macroblock as a descriptor
// until the end of its superblock; the CAVLC or CABAC writer then turns the
// descriptors into macroblock_layer syntax, and its macroblock-end entry
// keeps the macroblock, ends the slice after it or takes it back.

#include <cstdint>

#include "media/media_common/bitstream/bitstream.h"

struct h264_encoder;
struct h264_encoder_tuning;

// Descriptor kinds.
enum
{
    H264_DESC_P16x16 = 1,
    H264_DESC_P16x8 = 2,
    H264_DESC_P8x16 = 3,
    H264_DESC_P8x8 = 4,
    H264_DESC_P8x8_8x8 = 8,
    H264_DESC_I4x4 = 9,
    H264_DESC_I16x16 = 10,
    H264_DESC_I8x8 = 13,
};

// Neighbour flags of a macroblock.
#define H264_MB_LEFT 0x1
#define H264_MB_ABOVE_LEFT 0x2
#define H264_MB_ABOVE 0x4
#define H264_MB_ABOVE_RIGHT 0x8
#define H264_MB_OUTSIDE_REGION 0x400
#define H264_MB_FORCE_SKIP 0x800

// Prediction mode code of an Intra4x4 or Intra8x8 block that uses the predicted mode.
#define H264_INTRA_MODE_PREDICTED 255

// A level: bit 15 the sign, bits 4-14 the magnitude, bits 0-3 the zeros before it in scan order.
inline uint16_t h264_level(int value, int zeros_before)
{
    const int magnitude = value < 0 ? -value : value;
    return uint16_t((value < 0 ? 0x8000 : 0) | (magnitude << 4) | zeros_before);
}

struct h264_base_descriptor_t
{
    uint8_t kind;
    uint16_t column;
    uint16_t row;
    uint16_t flags;
    uint16_t cbp; // bits 0-3 luma 8x8 blocks, 0x10 chroma DC, 0x20 chroma AC
    uint16_t luma_level_count;
    uint16_t chroma_level_count;
    uint8_t luma_counts[16]; // per 4x4 block in quadrant order (per 8x8 block with the 8x8 transform)
    uint8_t chroma_dc_counts[2];
    uint8_t chroma_ac_counts[8];
    uint16_t coded_block_word;
    uint16_t size; // header and levels, bytes
};
static_assert(sizeof(h264_base_descriptor_t) == 44, "descriptor header");

struct h264_i16_descriptor_t
{
    h264_base_descriptor_t base;
    uint8_t dc_count;
    uint8_t mode;
    uint8_t chroma_mode;
};
static_assert(sizeof(h264_i16_descriptor_t) == 48, "Intra16x16 header");

struct h264_i4_descriptor_t
{
    h264_base_descriptor_t base;
    uint8_t chroma_mode;
    uint8_t modes[16];
};
static_assert(sizeof(h264_i4_descriptor_t) == 62, "Intra4x4 header");

struct h264_i8_descriptor_t
{
    h264_base_descriptor_t base;
    uint8_t chroma_mode;
    uint8_t modes[4];
};
static_assert(sizeof(h264_i8_descriptor_t) == 50, "Intra8x8 header");

// Descriptors follow each other at 2-byte steps (levels are 2 bytes), so
// the motion words are laid out explicitly and read without 4-byte alignment.
struct __attribute__((packed, aligned(2))) h264_inter_descriptor_t
{
    h264_base_descriptor_t base;
    uint8_t p16x16;
    uint8_t skippable;
    uint8_t forced_skip;
    uint8_t zero_vector;
    uint8_t tr8x8;
    uint8_t reserved0;
    int16_t mvd_x[4];
    int16_t mvd_y[4];
    uint8_t reserved1[2];
    uint32_t motion[4]; // packed motion words; reference index in the top 4 bits
};
static_assert(sizeof(h264_inter_descriptor_t) == 84, "inter header");

// The levels behind a descriptor header.
inline const uint16_t* h264_descriptor_levels(const h264_base_descriptor_t* d)
{
    switch (d->kind) {
    case H264_DESC_I16x16:
        return reinterpret_cast<const uint16_t*>(reinterpret_cast<const uint8_t*>(d) + sizeof(h264_i16_descriptor_t));
    case H264_DESC_I4x4:
        return reinterpret_cast<const uint16_t*>(reinterpret_cast<const uint8_t*>(d) + sizeof(h264_i4_descriptor_t));
    case H264_DESC_I8x8:
        return reinterpret_cast<const uint16_t*>(reinterpret_cast<const uint8_t*>(d) + sizeof(h264_i8_descriptor_t));
    default:
        return reinterpret_cast<const uint16_t*>(reinterpret_cast<const uint8_t*>(d) +
                                                 sizeof(h264_inter_descriptor_t));
    }
}

// Per-macroblock records of the writers, also read by the deblocking filter.
struct h264_cavlc_mb
{
    uint16_t coded_block_word;
    uint16_t flags; // neighbour flags, 0x10 intra, 0x40 skipped, QP in bits 10-15
};

struct h264_cabac_mb
{
    uint16_t coded_block_word;
    uint16_t flags; // 0x10 intra, 0x20 Intra4x4/8x8, 0x40 skipped, 0x80 chroma mode not DC, QP in bits 10-15
    uint8_t transform_8x8;
    uint16_t cbp;       // bits 0-3 luma quadrants, bits 4-5 the chroma pattern
    uint32_t cbf;       // bit 0 luma DC, 1 + 4 * row + column luma 4x4, 17-18 chroma DC, 19 + 4c + 2row + col chroma AC
    int16_t mvd[16][2]; // per luma 4x4 block in raster order
    uint16_t ref_bits;  // per luma 4x4 block: reference index above 0
};

struct h264_encoder_slice;

// The eight writer entries, in table order.
struct h264_entropy_functions
{
    void (*write_skip)(h264_encoder_slice* slice, const h264_base_descriptor_t* d);
    void (*write_inter)(h264_encoder_slice* slice, const h264_base_descriptor_t* d, const uint16_t* chroma);
    void (*write_i16)(h264_encoder_slice* slice, const h264_base_descriptor_t* d, const uint16_t* chroma);
    void (*write_i8)(h264_encoder_slice* slice, const h264_base_descriptor_t* d, const uint16_t* chroma);
    void (*write_i4)(h264_encoder_slice* slice, const h264_base_descriptor_t* d, const uint16_t* chroma);
    // Without a state: the size of the working memory; otherwise starts the slice.
    int (*start)(h264_encoder_slice* slice, bs_wr_t* writer, void* state);
    // 0 continue, 1 the slice ends after this macroblock, 2 or 3 taken back.
    int (*end_macroblock)(h264_encoder_slice* slice, bool last);
    void (*write_skipped_picture)(h264_encoder_slice* slice, int columns, int rows);
};

extern const h264_entropy_functions cavlc_encode_functions;
extern const h264_entropy_functions cabac_encode_functions;

struct h264_encoder_slice
{
    h264_encoder* encoder;
    bs_wr_t wr; // positioned after the NAL header
    uint32_t scratch[256];
    bs_wr_cache_t cache; // the CAVLC item cache over scratch
    h264_entropy_functions entropy_functions;
    void* entropy_environment;
    bool intra;
    bool deblocking_enabled;
    bool non_reference;
    uint8_t qp;
    bool stop_requested;
    uint16_t first_mb;
    int16_t num_ref_idx_active;
    int16_t default_ref_idx_active; // from the picture parameter set
    int32_t max_slice_bits;
    int32_t max_mb_size; // bits one macroblock may take
    int16_t alpha_offset_div2;
    int16_t beta_offset_div2;
    uint8_t cabac_init_idc;
    uint32_t frame_num;
    uint32_t poc_lsb;
    uint32_t idr_pic_id; // of an IDR slice
    bool reorder;
    uint8_t abs_diff_pic_num_minus1;
    bool adaptive_marking;
    uint8_t difference_of_pic_nums_minus1;
    int32_t forced_skips; // the frame's count of forced skips
    // Macroblock rows [first, end) of the input picture's ready band, which
    // the skip-block debug switch codes like skips.
    int32_t skip_block_first, skip_block_end;
    // H264_MB_OUTSIDE_REGION and H264_MB_FORCE_SKIP of the macroblock being
    // decided: it lies outside the source picture's coding region.
    uint16_t mb_flags;
    // Region-of-interest level of the macroblock being decided: its
    // superblock's level on the superblock's first macroblock, else -1.
    int8_t roi_level;
    // Picture geometry in macroblocks and the neighbour data of the writers.
    int mb_width;
    int mb_height;
    uint8_t* nz_luma;     // TotalCoeff per luma 4x4 block, 4 * mb_width per block row
    uint8_t* nz_chroma[2]; // per chroma 4x4 block, 2 * mb_width per block row
    h264_cavlc_mb* cavlc_mb;
    h264_cabac_mb* cabac_mb;
    // Source samples of the current macroblock (set through the input frame buffer).
    const uint8_t* src_y;
    const uint8_t* src_u;
    const uint8_t* src_v;
    int src_stride_y;
    int src_stride_uv;
    // Decision values of the current QP (h264_encoder_set_qp). decision_qp
    // is the QP they were computed for, 0 before the first call; the coded
    // QP stays in qp.
    const h264_encoder_tuning* tune; // read by h264_encoder_set_qp and the mode decision
    bool low_quality;                // a low-quality picture (the mode decision's thresholds)
    int16_t hq_strip_column, hq_strip_width;
    int desperation;
    int16_t decision_qp;
    int16_t qp_div6, qp_mod6;
    int16_t chroma_qp_div6, chroma_qp_mod6;
    int16_t luma_threshold, chroma_threshold, luma8x8_threshold;
    int16_t fast_skip_threshold, very_fast_skip_threshold;
    int16_t lambda;
    int16_t lambda8[8];
    int16_t escape_curve[16]; // 256 = 1.0
    int32_t thr_i4[2], thr_i8[2]; // index 1 when the inter result is skip-like
    int16_t skip_bias[33];        // by the leading zero bits of skip_run
    int16_t chroma_mode_bias[4];  // DC, horizontal, vertical, plane
    int16_t ref_idx_cost[4];
    int16_t mv_cost[256];        // by vector difference magnitude, quarter samples
    int16_t partition_bias[4];   // 8x8 filter, half filter, 8x8 select, half select
    int16_t i16_bias, i8_bias;
    int16_t plane_check_margin;
    int16_t early_terminate_sad;
};

// Prepares the neighbour memory of a slice of this picture (from the codec
// memory; released with h264_encoder_slice_release).
bool h264_encoder_slice_prepare(h264_encoder_slice* slice, h264_encoder* enc, int mb_width, int mb_height);
void h264_encoder_slice_release(h264_encoder_slice* slice);

// Writes the slice header into slice->wr and starts the entropy writer.
void h264_encode_slice_header(h264_encoder_slice* slice);
// NAL header byte of a slice of this kind.
uint8_t h264_encoder_slice_nal_header(const h264_encoder* enc, bool intra, bool non_reference);
// Writes and outputs a complete all-skip P picture.
void h264_encode_skip_frame(h264_encoder* enc);
// The CABAC slice data of the all-skip picture behind its header.
void h264_encoder_skip_frame_cabac(h264_encoder* enc, bs_wr_t* w);

// Hands every descriptor of a buffer to its writer and to the macroblock-end
// entry; returns the macroblocks kept. Taken-back ones end the slice.
int h264_encoder_flush_descriptors(h264_encoder_slice* slice, const uint8_t* descriptors, int count,
                                   const uint16_t* const* chroma_levels, bool last_in_picture);
