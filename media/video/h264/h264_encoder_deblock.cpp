#include "media/video/h264/h264_encoder_deblock.h"

#include <cstring>
#include <memory>
#include <new>

#include <emmintrin.h>

#include "media/video/h264/h264_decoder_internal.h"
#include "media/video/h264/h264_encoder_intra.h"
#include "media/video/h264/h264_encoder_picture.h"
#include "media/video/h264/h264_encoder_slice.h"
#include "media/video/videosurface/videosurface.h"

namespace {

// The loop filter's working state, kept by each encoding thread from
// picture to picture: allocating the macroblock records afresh for every
// picture (and faulting their pages in) cost more than filtering a picture
// of skipped macroblocks. The decoder state is zeroed once; the filter
// reads only the fields set for each picture.
struct deblock_scratch
{
    std::unique_ptr<h264_decoder_t> decoder;
    std::unique_ptr<videosurface> surface;
    std::unique_ptr<h264_mb_info[]> info;
    std::unique_ptr<uint8_t[]> strengths;
    int capacity = 0; // macroblocks
};

thread_local deblock_scratch t_scratch;

} // namespace

bool h264_encoder_deblock_picture(const h264_encoder_planes* rec, int mb_width, int mb_height,
                                  const h264_encoder_mb_deblock* mbs, int chroma_qp_index_offset,
                                  int alpha_offset_div2, int beta_offset_div2)
{
    // The decoder's filter reads the picture, the macroblock records and the
    // slice parameters of its own state; a zeroed state carries just those.
    deblock_scratch& scratch = t_scratch;
    if (scratch.decoder == nullptr) {
        scratch.decoder.reset(new (std::nothrow) h264_decoder_t{});
        scratch.surface.reset(new (std::nothrow) videosurface{});
        if (scratch.decoder == nullptr || scratch.surface == nullptr) {
            scratch.decoder.reset();
            return false;
        }
    }
    // Neither array is cleared: every record field the filter reads is set
    // below, and it writes each macroblock's strengths before reading them.
    const int count = mb_width * mb_height;
    if (count > scratch.capacity) {
        scratch.info.reset(new (std::nothrow) h264_mb_info[size_t(count)]);
        scratch.strengths.reset(new (std::nothrow) uint8_t[size_t(count) * 32]);
        scratch.capacity = scratch.info != nullptr && scratch.strengths != nullptr ? count : 0;
        if (scratch.capacity == 0) {
            scratch.info.reset();
            scratch.strengths.reset();
            return false;
        }
    }
    h264_decoder_t* d = scratch.decoder.get();
    videosurface* surface = scratch.surface.get();
    h264_mb_info* info = scratch.info.get();
    surface->y = rec->plane[0];
    surface->u = rec->plane[1];
    surface->v = rec->plane[2];
    surface->stride_y = int16_t(rec->stride[0]);
    surface->stride_uv = int16_t(rec->stride[1]);
    d->picture = surface;
    d->width_in_mbs = mb_width;
    d->height_in_mbs = mb_height;
    d->mbs = info;
    d->strengths = scratch.strengths.get();
    d->slice_params[0].disable_deblocking_filter_idc = 0;
    d->slice_params[0].alpha_offset = int8_t(2 * alpha_offset_div2);
    d->slice_params[0].beta_offset = int8_t(2 * beta_offset_div2);
    // Distinct stand-ins for the reference pictures: the filter only compares them.
    static const videosurface kReferences[4] = {};
    // The chroma QP of every luma QP, worked out once per picture.
    int8_t chroma_qp[52];
    for (int qp = 0; qp < 52; qp++)
        chroma_qp[qp] = int8_t(h264_encoder_chroma_qp(qp, chroma_qp_index_offset));
    for (int i = 0; i < count; i++) {
        const h264_encoder_mb_deblock& m = mbs[i];
        h264_mb_info& o = info[size_t(i)];
        o.slice = 0;
        o.transform8x8 = 0;
        switch (m.kind) {
        case H264_DESC_I4x4:
            o.kind = H264_MB_I4x4;
            break;
        case H264_DESC_I16x16:
            o.kind = H264_MB_I16x16;
            break;
        case H264_DESC_I8x8:
            o.kind = H264_MB_I8x8;
            o.transform8x8 = 1; // no filtering inside the 8x8 blocks
            break;
        case H264_DESC_P16x8:
            o.kind = H264_MB_P16x8;
            break;
        case H264_DESC_P8x16:
            o.kind = H264_MB_P8x16;
            break;
        case H264_DESC_P8x8:
        case H264_DESC_P8x8_8x8:
            o.kind = H264_MB_P8x8;
            break;
        default:
            o.kind = m.skipped ? H264_MB_PSKIP : H264_MB_P16x16;
            break;
        }
        if (m.transform_8x8 && m.kind < H264_DESC_I4x4)
            o.transform8x8 = 1;
        o.qp = m.qp;
        o.qpc[0] = o.qpc[1] =
            m.qp >= 0 && m.qp < 52 ? chroma_qp[m.qp] : int8_t(h264_encoder_chroma_qp(m.qp, chroma_qp_index_offset));
        o.nonzero = m.nonzero;
        const bool inter = !h264_mb_is_intra(o.kind);
        // Each quadrant's vector over its four 4x4 blocks: the two upper
        // quadrants' vectors pairwise make block rows 0 and 1, the lower rows 2 and 3.
        static_assert(sizeof(m.mv) == 16 && sizeof(o.mv) == 64, "vector layouts");
        __m128i v = _mm_setzero_si128();
        if (inter)
            v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(m.mv));
        const __m128i upper = _mm_unpacklo_epi32(v, v), lower = _mm_unpackhi_epi32(v, v);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(o.mv[0]), upper);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(o.mv[4]), upper);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(o.mv[8]), lower);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(o.mv[12]), lower);
        for (int r = 0; r < 4; r++) {
            const int ref = m.ref[r];
            const bool has_ref = inter && ref >= 0 && ref < 4;
            o.ref[r] = int8_t(has_ref ? ref : -1);
            o.refpic[r] = has_ref ? &kReferences[ref] : nullptr;
        }
    }
    h264_deblock_picture(d);
    return true;
}
