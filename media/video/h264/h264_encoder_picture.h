#pragma once
// Pictures of the encoder: the slice loop over every macroblock of an IDR or
// P picture, cut into slices by the entropy writer's budget, with the
// reconstruction a decoder of the stream produces.

#include <cstdint>

struct h264_encoder;

// Three planes of a 4:2:0 picture padded to whole macroblocks.
struct h264_encoder_planes
{
    uint8_t* plane[3];
    int stride[3];
};

// Copies a width x height 4:2:0 picture into dst (padded_width x
// padded_height of the encoder), extending the right and bottom edges.
void h264_encoder_pad_picture(const h264_encoder* enc, const uint8_t* const src[3], const int src_stride[3],
                              const h264_encoder_planes* dst);

// Writes the parameter sets and one IDR picture at the given QP (4..51) from
// the padded source; rec receives the reconstruction. Slices carry at most
// max_slice_bytes of slice data (0: no limit). Returns the slices written,
// -1 when memory runs out.
int h264_encode_intra_picture(h264_encoder* enc, const h264_encoder_planes* src, const h264_encoder_planes* rec,
                              int qp, int max_slice_bytes);

// One P picture predicted from ref (the previous picture's reconstruction,
// never the same planes as rec); otherwise as above.
int h264_encode_p_picture(h264_encoder* enc, const h264_encoder_planes* src, const h264_encoder_planes* rec,
                          const h264_encoder_planes* ref, int qp, int max_slice_bytes);

struct h264_encoder_tuning;

// Per-frame choices the frame loop hands to the slice loop, and what the
// slice loop reports back for the frame's statistics.
struct h264_encoder_picture_options
{
    const h264_encoder_tuning* tune = nullptr; // the frame's tuning copy (null: the context's record)
    bool non_reference = false;                // NAL reference indication 0, frame_num kept
    const bool* ref_hq = nullptr;              // per reference: a high-quality picture (null: none)
    // Which of the decoder's reference pictures (0: the newest) the single
    // reference is; the slices move it to the front of the decoder's list.
    int first_reference = 0;
    // Per reference: its distance in time (90 kHz ticks) and its temporal
    // scale (8.8, its distance against the previous picture's to its
    // reference) for the motion search; null: all 3000 and 256.
    const uint32_t* ref_distance = nullptr;
    const uint16_t* ref_scale = nullptr;
    bool discardable = false;                  // no intra refresh band is coded in it
    // The source picture's motion hints (null: none); ignored unless they
    // describe a picture of the same size in macroblocks.
    const struct mhint* hints = nullptr;
    // Macroblock rows [first, end) of the input picture's ready band: the
    // rows the skip-block debug switch codes like skips.
    int skip_block_first = 0, skip_block_end = 0;
    // The source picture's coding region (null: none): macroblocks outside
    // it are coded like skips, weighed at one vector only, never intra in P
    // pictures and without the Intra4x4/Intra8x8 trials.
    const struct region_of_interest* region = nullptr;
    bool low_quality = false;                  // the low-quality biases and deblocking offsets
    bool high_quality = false;                 // the high-quality decision values
    bool static_limited = false;               // under a static macroblock-rate limit
    int alpha_offset_div2 = 0, beta_offset_div2 = 0;
    int min_qp = 0, max_qp = 51;               // bounds of every macroblock QP
    int recovery_boost = 0;                    // added to every QP rate control gives
    uint32_t frame_period = 3000;              // 90 kHz ticks, announced in a PACSI unit
    // Called after the picture's parameter sets, before its first slice.
    void (*before_slices)(h264_encoder* enc, void* user) = nullptr;
    void* before_slices_user = nullptr;
    // Filled by the slice loop: macroblocks coded, intra ones and P16x16
    // ones with a large vector.
    int coded_mbs = 0, intra_mbs = 0, large_motion_mbs = 0;
};

// A picture (IDR without references; else predicted from the ref_count
// reference pictures of refs, the newest first) whose rows take their QP
// from the encoder's rate control, started for this frame by the caller; the frame's
// coded bits go to *bits. A non-reference P picture has NAL reference
// indication 0 and leaves frame_num as it was.
int h264_encode_picture_rc(h264_encoder* enc, const h264_encoder_planes* src, const h264_encoder_planes* rec,
                           const h264_encoder_planes* refs, int ref_count, int max_slice_bytes, int32_t* bits,
                           h264_encoder_picture_options* options);
