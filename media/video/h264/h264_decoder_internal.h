#pragma once
// Decoder state shared by the slice header reader, the two macroblock
// readers, reconstruction, deblocking and the frame flow.

#include <cstddef>
#include <cstdint>

#include <emmintrin.h>

#include "media/media_common/bitstream/bitstream.h"
#include "media/video/h264/h264_cabac.h"
#include "media/video/h264/h264_decoder.h"
#include "media/video/h264/h264_fu.h"
#include "media/video/h264/h264_uc.h"
#include "media/video/h264/h264_param_sets.h"
#include "media/media_common/include/zq_trace_stuff.h"

struct videosurface;
struct mhint;
struct layout_info;
struct h264_zq_rpb;

#define H264_PICTURE_MARKER_OPEN 0xdeadbeefu
#define H264_PICTURE_MARKER_FREED 0xdead9999u
#define H264_MAX_REFS 16
#define H264_MAX_SLICES 256

// Macroblock kinds after reading mb_type.
enum h264_mb_kind : uint8_t
{
    H264_MB_I4x4,
    H264_MB_I8x8,
    H264_MB_I16x16,
    H264_MB_IPCM,
    H264_MB_P16x16,
    H264_MB_P16x8,
    H264_MB_P8x16,
    H264_MB_P8x8,
    H264_MB_PSKIP,
    H264_MB_KINDS,
};

inline bool h264_mb_is_intra(uint8_t kind) { return kind <= H264_MB_IPCM; }

// What later macroblocks, deblocking and concealment need of a decoded one.
struct h264_mb_info
{
    int16_t slice;  // slice number in the picture, -1 while not decoded
    uint8_t kind;
    uint8_t transform8x8;
    uint8_t cbp;
    uint8_t chroma_pred_mode;
    int8_t qp;
    int8_t qpc[2];
    uint8_t nz[16];      // luma total_coeff per 4x4, raster 4*y+x
    uint8_t nzc[2][4];   // chroma AC total_coeff per 4x4, raster 2*y+x
    int8_t ipred[16];    // intra 4x4/8x8 modes, raster
    int8_t ref[4];       // reference index per 8x8, -1 for none
    int16_t mv[16][2];   // raster 4x4
    uint8_t mvd[16][2];  // CABAC: absolute motion vector differences, clipped
    uint32_t cbf;        // CABAC coded_block_flag bits: 0-15 luma raster, 16 luma DC, 17-18 chroma DC, 19-26 chroma AC
    uint16_t nonzero;    // per raster 4x4: residual present (deblocking)
    const videosurface* refpic[4];
};

#define H264_CBF_LUMA_DC 16
#define H264_CBF_CHROMA_DC 17
#define H264_CBF_CHROMA_AC 19

// Coefficient levels of one macroblock in raster order per block, before scaling.
struct h264_mb_residual
{
    int16_t luma[16][16];   // by luma4x4BlkIdx
    int16_t luma8[4][64];   // 8x8 transform
    int16_t luma_dc[16];
    int16_t chroma_dc[2][4];
    int16_t chroma_ac[2][4][16];
    uint16_t luma_coded;    // bit per luma4x4BlkIdx (or per 8x8 in bits 0-3 with the 8x8 transform)
    uint8_t chroma_ac_coded[2];
    uint8_t pcm[384];
};

struct h264_ref_list_modification
{
    int count;
    uint8_t idc[33];
    uint32_t value[33];
};

struct h264_mmco
{
    uint8_t op;
    uint32_t difference;  // difference_of_pic_nums_minus1 + 1
    uint32_t long_term_pic_num;
    uint32_t long_term_frame_idx;
    uint32_t max_long_term_frame_idx_plus1;
};

struct h264_ref_pic_marking
{
    uint8_t no_output_of_prior_pics_flag;
    uint8_t long_term_reference_flag;
    uint8_t adaptive;
    int count;
    h264_mmco ops[66];
};

struct h264_pred_weight
{
    uint8_t enabled;
    uint8_t luma_log2_denom;
    uint8_t chroma_log2_denom;
    int16_t luma_weight[32], luma_offset[32];
    int16_t chroma_weight[32][2], chroma_offset[32][2];
    uint8_t luma_flag[32], chroma_flag[32];
};

struct h264_slice_params
{
    uint8_t disable_deblocking_filter_idc;
    int8_t alpha_offset, beta_offset;  // already doubled
    uint8_t chroma_qp_offset[2];
};

struct h264_dpb_entry
{
    videosurface* picture;
    int32_t frame_num;
    int32_t long_term_frame_idx;
    uint8_t long_term;
};

struct h264_dpb
{
    h264_dpb_entry short_term[H264_MAX_REFS + 1];
    h264_dpb_entry long_term[H264_MAX_REFS + 1];
    int short_count;
    int long_count;
    int32_t max_long_term_frame_idx;  // -1: none
};

struct h264_decoder_t;

struct h264_slice
{
    h264_decoder_t* decoder;
    bs_rd_t reader;
    const uint8_t* rbsp;
    int rbsp_bytes;
    uint8_t nal_unit_type;
    uint8_t nal_ref_idc;
    uint8_t idr;
    int32_t first_mb;
    int32_t slice_type;  // 0 P, 1 B, 2 I, 3 SP, 4 SI
    h264_sps_t* sps;
    h264_pps_t* pps;
    uint32_t frame_num;
    int32_t idr_pic_id;
    int32_t num_ref_idx_active;
    h264_ref_list_modification modification;
    h264_pred_weight weights;
    h264_ref_pic_marking marking;
    int32_t cabac_init_idc;
    int32_t qp;
    int32_t slice_qp;
    h264_slice_params params;
    // Effective scaling: LevelScale per qp%6 for 4x4 (6 lists) and 8x8 (2 lists), raster order.
    int32_t level_scale4[6][6][16];
    int32_t level_scale8[2][6][64];
    // The list of reference pictures of this slice.
    videosurface* refs[33];
    int ref_count;
    video_decoder_error_t error;
    int32_t slice_num;
    // Macroblock reading state.
    int32_t mb_addr;
    int32_t last_qp_delta_nonzero;
    int32_t prev_mb_skipped;
    DecodingEnvironment cabac;
    int32_t cabac_position;
    uint8_t motion_ctx[64];
    uint8_t texture_ctx[1024];
};

struct h264_decoder_t
{
    uint32_t marker;
    video_decoder_parameters_t params;
    h264_parameter_sets_t parameter_sets;
    int32_t concealment_mode;
    video_decoder_error_t error;
    uint8_t decoding;
    uint8_t destroying;
    uint8_t discard_non_reference;
    uint8_t skipping_discardable;
    uint8_t dump_parameter_sets;
    uint8_t overlay;
    int16_t throttle;
    uint32_t feature_mask;
    uint8_t feature_mask_set;
    int32_t arrival_limit_ms;
    int32_t peer_mode;
    uint8_t in_sync[4];             // per temporal layer
    uint64_t out_of_sync_report_time;  // 90 kHz media clock, last error 17 while out of sync
    uint32_t prev_ref_frame_num;
    uint32_t pictures_ended;
    uint32_t coded_bits;
    uint32_t profile_and_level;

    // Open picture.
    uint32_t picture_marker;
    videosurface* picture;
    int width_in_mbs, height_in_mbs;
    h264_sps_t* sps;
    h264_pps_t* pps;
    int32_t pps_id;
    uint32_t frame_num;
    uint8_t idr;
    uint8_t reference;
    uint8_t all_intra;
    int layer;                   // temporal layer 0..3
    const videosurface* ref0;    // reference 0 of the first predicted slice, null for none
    uint8_t reference_lost;      // a frame-number gap: a reference picture never arrived
    int32_t next_mb;
    int32_t decoded_mbs;
    int32_t complete_mbs;    // macroblocks 0 .. complete_mbs - 1 are decoded and final
    int32_t deblocked_rows;  // macroblock rows 0 .. deblocked_rows - 1 are filtered
    int32_t slice_count;
    video_decoder_error_t picture_error;
    h264_ref_pic_marking marking;
    h264_mb_info* mbs;
    uint8_t* strengths;  // 32 boundary strengths per macroblock, for the loop filter
    int mbs_capacity;
    h264_slice_params slice_params[H264_MAX_SLICES];

    h264_dpb dpb;
    videosurface* layer_refs[4][H264_MAX_REFS];  // reference mode other than 1: per layer, newest first
    videosurface* last_shown;                 // uncropped, for concealment

    uint8_t* rbsp;  // per-decoder buffer for one NAL unit's RBSP
    int rbsp_capacity;
    h264_sps_t idr_sps;
    uint8_t idr_sps_valid;
    uint8_t sequence_changed;

    // Synchronisation and output.
    uint8_t recovery_point_seen;
    int16_t recovery_countdown;     // -1: none running
    uint8_t recovery_completed;
    videosurface* last_output;      // cropped, given again on a repeat
    uint8_t sharpness;
    uint8_t bitstream_info_present;
    uint32_t bitstream_info_product;
    h264_sei_callbacks sei;
    // Hints of the far end for the next output picture: the usage hint, and
    // the camera metadata with its status bits (moved onto the picture).
    uint8_t usage_hint_present, usage_hint_value;
    uint32_t camera_metadata_status;
    h264_metadata_list camera_metadata;
    // Share of the picture in unchanged bands, running average in parts per million.
    uint32_t average_band_share;

    // Media-control state: feature flags (local masked, remote, reflected,
    // local unmasked), the feedback buffer and its repair reference, usage info.
    uint32_t local_flags, remote_flags, reflected_flags, local_flags_unmasked;
    h264_zq_rpb* rpb;
    videosurface* repair_reference;
    uint32_t repair_timestamp;
    video_decoder_error_t feedback_error;
    int16_t usage_s16[2];
    uint32_t usage_u32[2];
    uint8_t media_control_enabled;

    // Motion hints of the open picture and its unchanged band (rows without change).
    mhint* hints;
    int32_t band_run_start;  // -1: no run open
    int32_t band_first, band_end;
    // Decoded macroblocks of the open picture by kind (h264_mb_kind), counted
    // with the motion hints.
    uint32_t mb_kind_counts[H264_MB_KINDS];

    // The far end's layout, attached to output pictures that carry none.
    layout_info* layout;

    // RTP stream identity and loss tracking.
    h264_decode_fu_state_t fu;
    uint8_t fu_seen;
    uint8_t sequence_restart;    // the next packet's sequence number is not compared
    uint8_t high_latency_tolerant;
    uint32_t stream_ssrc;
    uint32_t packet_ssrc;
    uint32_t packets;            // since creation; 0 until the first packet
    uint16_t last_sequence;
    uint32_t lost_packets;       // since the last picture end
    uint64_t x_timestamp;
    uint32_t rtp_timestamp;
    uint64_t arrival_time;       // 90 kHz
    uint8_t csrc_count;
    uint32_t csrc[15];
    uint32_t first_csrc;
    uint8_t stream_changed;
    uint8_t virtual_id_count;
    uint8_t virtual_id[4];
    uint64_t packet_x_timestamp;  // of the packet being decoded

    // "h264uc": one SSRC per temporal layer, PACSI units ahead of the NAL units.
    uint8_t multi_layer;
    h264_decode_uc_stuff uc;

    zq_trace_stuff trace;  // empty until the owner sets it

    // Passthrough source fed with this stream's packets (0: none).
    uint64_t passthrough;
    uint8_t interoperability;  // "h264_rud": never a passthrough source
    uint8_t sps_seen;
    uint32_t pictures_since_sps;
};

// Frame flow entry points shared with the RTP payload walk.
void h264_decoder_decode_nal(h264_decoder_t* d, const uint8_t* nal, int length);
void h264_decoder_end_of_frame(h264_decoder_t* d, bool ended_by_idr);
void h264_decoder_reset_stream(h264_decoder_t* d);
void h264_decoder_report_pending(h264_decoder_t* d);
// One RTP packet: loss, SSRC and arrival checks, then its payload.
void h264_decode_rtp_packet(h264_decoder_t* d, rtp_packet* packet);

// Output dressing (h264_decoder_output.cpp): flags, usage info, hints and
// camera metadata of the stream, and the unchanged band, on an output picture
// that is shown or repeated; recovering: a recovery countdown runs or has
// just completed.
void h264_decoder_dress_output(h264_decoder_t* d, videosurface* out, bool shown, bool recovering);
// Prints through the owner's trace hook, when one is set.
template <typename... Args>
void h264_decoder_trace(const h264_decoder_t* d, const char* format, Args... args)
{
    if (d->trace.fn)
        d->trace.fn(d->trace.context1, d->trace.context2, format, args...);
}
void h264_decoder_sei_usage_hint(void* context, int first_inverted, int second);
void h264_decoder_sei_camera_metadata(void* context, int status, const h264_metadata_list* list);

// Fills the motion-hint record of one decoded macroblock.
void h264_decoder_set_macroblock_info(h264_decoder_t* d, const h264_slice* s, int mbx, int mby, const h264_mb_info* m,
                                      int i16_mode);

// Slice header and reference handling.
bool h264_decode_slice_header(h264_slice* s);
void h264_reset_dpb(h264_dpb& dpb);
int h264_build_ref_list(h264_slice* s);
int h264_mark_as_ref(h264_dpb& dpb, const h264_ref_pic_marking& m, videosurface* picture, uint32_t frame_num,
                     bool idr, int max_num_ref_frames, uint32_t max_frame_num);

// Macroblock layer.
bool h264_decode_slice_data_cavlc(h264_slice* s);
bool h264_decode_slice_data_cabac(h264_slice* s);
// One coded (not skipped) CABAC macroblock of a P or I slice into n.cur and
// the residual, without reconstruction; false on a syntax error. The
// parse-only parser reads its CABAC macroblocks with it.
struct h264_neighbours;
bool h264_cabac_read_mb(h264_slice* s, const h264_neighbours& n, h264_mb_residual& res, int* i16_mode);
// The CAVLC residual of n.cur by its coded_block_pattern (false on a code
// that matches no table entry), and coded_block_pattern from its me(v) code.
bool h264_cavlc_read_residual(h264_slice* s, const h264_neighbours& n, h264_mb_residual& res);
uint8_t h264_cavlc_cbp(bool intra, uint32_t code);


// Shared macroblock helpers (h264_mb_common.cpp).
struct h264_neighbours
{
    h264_mb_info* cur;
    h264_mb_info* a;  // left
    h264_mb_info* b;  // above
    h264_mb_info* c;  // above right
    h264_mb_info* d;  // above left
    int mbx, mby;
};
void h264_get_neighbours(h264_slice* s, int addr, h264_neighbours* n);
// The same for a known position (no division by the picture width).
inline void h264_get_neighbours_at(const h264_slice* s, int mbx, int mby, h264_neighbours* n)
{
    const h264_decoder_t* d = s->decoder;
    const int w = d->width_in_mbs;
    const int slice = s->slice_num;
    h264_mb_info* cur = &d->mbs[mby * w + mbx];
    auto same = [slice](h264_mb_info* m) { return m->slice == slice ? m : nullptr; };
    n->mbx = mbx;
    n->mby = mby;
    n->cur = cur;
    n->a = mbx > 0 ? same(cur - 1) : nullptr;
    if (mby > 0) {
        h264_mb_info* up = cur - w;
        n->b = same(up);
        n->c = mbx + 1 < w ? same(up + 1) : nullptr;
        n->d = mbx > 0 ? same(up - 1) : nullptr;
    } else {
        n->b = n->c = n->d = nullptr;
    }
}
// shape: 0 any, 1 16x8, 2 8x16 (their directional predictions).
void h264_predict_mv(const h264_neighbours& n, int bx, int by, int bw, int shape, int ref, int16_t* mvp);
inline int h264_zorder(int x, int y) { return 8 * (y >> 1) + 4 * (x >> 1) + 2 * (y & 1) + (x & 1); }
// The macroblock holding 4x4 block (x, y) relative to the current one (x -1..4, y -1..3), null when
// unavailable or not decoded yet before block (cur_x, cur_y); *bx, *by its position inside.
// Inline: the motion vector prediction and the context derivations ask several times per block.
inline h264_mb_info* h264_block_at(const h264_neighbours& n, int x, int y, int cur_x, int cur_y, int* bx, int* by)
{
    h264_mb_info* m;
    if (y < 0) {
        m = x < 0 ? n.d : (x >= 4 ? n.c : n.b);
    } else if (x < 0) {
        m = n.a;
    } else if (x >= 4) {
        m = nullptr;
    } else {
        if (h264_zorder(x, y) >= h264_zorder(cur_x, cur_y))
            return nullptr;
        m = n.cur;
    }
    *bx = x & 3;
    *by = y & 3;
    return m;
}
void h264_predict_skip_mv(const h264_neighbours& n, int16_t* mv);
void h264_fill_motion(h264_mb_info* m, int bx, int by, int bw, int bh, int ref, const int16_t* mv);
// Inline: reconstruction asks twice per macroblock.
inline int h264_chroma_qp(int qp, int offset)
{
    static constexpr uint8_t kChromaQp[52] = {0,  1,  2,  3,  4,  5,  6,  7,  8,  9,  10, 11, 12, 13, 14, 15, 16, 17,
                                              18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 29, 30, 31, 32, 32, 33,
                                              34, 34, 35, 35, 36, 36, 37, 37, 37, 38, 38, 38, 39, 39, 39, 39};
    int q = qp + offset;
    q = q < 0 ? 0 : (q > 51 ? 51 : q);
    return kChromaQp[q];
}
void h264_begin_mb(h264_slice* s, h264_mb_info* m);
// Zeroes the parts of a residual that macroblock m's readers may have
// written (by its kind and coded block pattern), leaving it as cleared: the
// slice loops clear one residual once instead of all of it per macroblock.
inline void h264_clear_used_residual(h264_mb_residual& res, const h264_mb_info* m)
{
    auto zero = [](void* p, size_t bytes) {
        for (size_t i = 0; i < bytes; i += 16)
            _mm_storeu_si128(reinterpret_cast<__m128i*>(static_cast<uint8_t*>(p) + i), _mm_setzero_si128());
    };
    if (m->kind == H264_MB_I16x16)
        zero(res.luma_dc, sizeof res.luma_dc);
    for (int b8 = 0; b8 < 4; b8++)
        if (m->cbp & (1 << b8)) {
            // The readers fill one of the two with the 8x8 transform flag they saw.
            if (m->transform8x8)
                zero(res.luma8[b8], sizeof res.luma8[0]);
            else
                zero(res.luma[4 * b8], sizeof res.luma[0] * 4);
        }
    if (m->cbp & 0x30) {
        zero(res.chroma_dc, sizeof res.chroma_dc);
        if (m->cbp & 0x20)
            zero(res.chroma_ac, sizeof res.chroma_ac);
    }
    res.luma_coded = 0;
    res.chroma_ac_coded[0] = res.chroma_ac_coded[1] = 0;
}
int h264_intra_pred_mode_predictor(h264_slice* s, const h264_neighbours& n, int bx, int by);
// Motion of an inter macroblock: sub-macroblock types, reference index per partition (per 8x8 for
// P_8x8) and the motion vector differences per partition and sub-partition.
void h264_set_inter_motion(const h264_neighbours& n, int kind, const int* sub, const int* ref,
                           const int16_t (*mvd)[4][2]);

// Reconstruction.
void h264_reconstruct_mb(h264_slice* s, const h264_neighbours& n, const h264_mb_residual& r, int i16_mode);
// The luma motion compensation of reconstruction: a w x h block (sizes 4, 8
// or 16) at quarter-sample fraction (fx, fy) of the integer position src,
// which may be read up to 8 samples beyond the block's six-tap reach.
void h264_mc_luma(const uint8_t* src, int ss, uint8_t* dst, int ds, int w, int h, int fx, int fy);
// Its explicit weighted prediction of a w x h block in place (vector for
// widths 4, 8 and 16, else the dispatch table's entry).
void h264_weight_block(uint8_t* p, int stride, int w, int h, int log_wd, int weight, int offset);
void h264_conceal_mb(h264_decoder_t* d, int addr);

// Deblocking row by row through the dispatch table's row filters (entries
// deblock_luma_row and deblock_chroma_row), each given an h264_deblock_row_job;
// h264_deblock_picture filters every row of a finished picture.
struct h264_deblock_row_job
{
    h264_decoder_t* decoder;
    int row;
};
void h264_deblock_picture(h264_decoder_t* d);
// Rows from .. to - 1 of the picture, in order (rows above them filtered before).
void h264_deblock_rows(h264_decoder_t* d, int from, int to);
// Filters the rows that no later macroblock reads unfiltered while the picture
// is decoded, so that they are still in the cache: a row once the row below it
// is complete (that row's intra prediction read it unfiltered), up to the
// first macroblock not decoded yet. end_of_frame filters the rest.
void h264_deblock_ready_rows(h264_decoder_t* d);
// Called after macroblock addr is reconstructed.
inline void h264_mb_done(h264_decoder_t* d, int addr)
{
    d->decoded_mbs++;
    if (addr % d->width_in_mbs == d->width_in_mbs - 1)
        h264_deblock_ready_rows(d);
}
// The same by the macroblock's column.
inline void h264_mb_done_at(h264_decoder_t* d, int mbx)
{
    d->decoded_mbs++;
    if (mbx == d->width_in_mbs - 1)
        h264_deblock_ready_rows(d);
}
void h264_deblock_luma_row(void* job);
void h264_deblock_chroma_row(void* job);
// Both of them in one pass (what h264_deblock_rows runs while the table
// holds these two).
void h264_deblock_row(void* job);
