#pragma once
// Predicted macroblocks of the encoder: motion search against one reference
// picture, the vector prediction and skip vector of the standard, and the
// choice between skip, P16x16, the 16x8, 8x16 and 8x8 partitions and intra
// coding.

#include <cstdint>

#include "media/video/h264/h264_encoder_intra.h"

struct h264_encoder_slice;
struct mhint_mb_t;

// Reference pictures a P picture may predict from.
#define H264_ENCODER_MAX_REFS 4

// Motion of one coded macroblock per 8x8 quadrant (raster order): reference
// index (-1 intra) and vector in quarter samples.
struct h264_encoder_mb_motion
{
    int8_t ref[4];
    int16_t mv[4][2];
};

// The same motion in all four quadrants.
inline h264_encoder_mb_motion h264_encoder_uniform_motion(int ref, int mvx, int mvy)
{
    h264_encoder_mb_motion m;
    for (int i = 0; i < 4; i++) {
        m.ref[i] = int8_t(ref);
        m.mv[i][0] = int16_t(ref < 0 ? 0 : mvx);
        m.mv[i][1] = int16_t(ref < 0 ? 0 : mvy);
    }
    return m;
}

// Partition decision settings of a picture: tuning values in quarter bits,
// which each macroblock scales by its QP's lambda.
struct h264_encoder_partition_bias
{
    bool enabled;
    int filter_half, filter_8x8; // added to the estimates of 16x8/8x16 and 8x8
    int select_half, select_8x8; // added to the chosen partitions' cost
};

struct h264_encoder_inter_picture
{
    // The reference pictures' reconstructions (index 0 the newest), padded
    // to whole macroblocks, all with the same strides.
    const uint8_t* ref[H264_ENCODER_MAX_REFS][3];
    int ref_count;
    bool ref_hq[H264_ENCODER_MAX_REFS]; // the reference is a high-quality picture
    // Per reference: distance in time (90 kHz ticks; 0 when the picture
    // carries none, then no vector is scaled) and temporal scale (8.8).
    uint32_t ref_distance[H264_ENCODER_MAX_REFS];
    uint16_t ref_scale[H264_ENCODER_MAX_REFS];
    int ref_stride[3];
    int mb_width, mb_height;
    int first_mb;                   // of the current slice
    // Columns [refresh_column, refresh_column + refresh_width) of a running
    // intra refresh (width 0: none) are not searched.
    int refresh_column, refresh_width;
    h264_encoder_mb_motion* motion; // per macroblock of the picture
    int search_range;               // unused: the tuning's vector range bounds the search
    h264_encoder_partition_bias partitions;
    bool intra8x8; // intra macroblocks may be Intra8x8
    const h264_encoder_slice* slice; // decision values of the macroblock's QP (h264_encoder_set_qp)
    // Macroblocks coded like a skip in a row up to the last decided one
    // (last_mb); any other macroblock in between starts the run anew.
    int skip_run;
    int last_mb;
    // The picture's motion-hint records (null: the picture carries none),
    // hint_stride records a row; they steer the search of each macroblock.
    const mhint_mb_t* hints;
    int hint_stride;
};

// How the motion hint of a macroblock steers its decision.
enum h264_encoder_hint_search
{
    H264_HINT_FULL_SEARCH,     // candidates, pattern search and refinement
    H264_HINT_CANDIDATES_ONLY, // the candidates, no pattern search or refinement
    H264_HINT_NO_SEARCH,       // vector 0 at the unsearched cost
    H264_HINT_VECTOR_ONLY,     // the hint's own vector alone
};
struct h264_encoder_hint_rule
{
    h264_encoder_hint_search search;
    bool trials;          // Intra4x4/Intra8x8 may be tried (as far as the slice permits them)
    bool intra16_allowed; // the Intra16x16 decision may run
    bool force_skip;      // the macroblock is to be coded as skip (no luma residual)
    int hint_x, hint_y;   // the hint's vector (quarter samples), the first candidate
};

// The rule of one macroblock's hint record (null: the picture carries no
// hints) in a slice at quantiser qp; skip_zero: the skip vector is 0.
h264_encoder_hint_rule h264_encoder_hint_rule_of(const mhint_mb_t* hint, bool intra_slice, int qp, bool skip_zero);

// Vector prediction of a 16x16 partition with reference 0 and the P_Skip
// vector, from the macroblocks around (column, row) inside the slice.
void h264_encoder_predict_vectors(const h264_encoder_inter_picture* pic, int column, int row, int* mvp_x,
                                  int* mvp_y, int* skip_x, int* skip_y);

// Decides and codes one macroblock of a P picture with the decision values
// of pic->slice (which must be set); returns the descriptor's size.
int h264_encode_p_macroblock(const h264_encoder_quant* q, const h264_encoder_mb_pixels* px,
                             h264_encoder_inter_picture* pic, int column, int row, uint8_t* out,
                             uint16_t* chroma_levels);
