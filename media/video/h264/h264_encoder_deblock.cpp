#include "media/video/h264/h264_encoder_deblock.h"

#include <memory>
#include <new>

#include "media/video/h264/h264_decoder_internal.h"
#include "media/video/h264/h264_encoder_intra.h"
#include "media/video/h264/h264_encoder_picture.h"
#include "media/video/h264/h264_encoder_slice.h"
#include "media/video/videosurface/videosurface.h"

bool h264_encoder_deblock_picture(const h264_encoder_planes* rec, int mb_width, int mb_height,
                                  const h264_encoder_mb_deblock* mbs, int chroma_qp_index_offset,
                                  int alpha_offset_div2, int beta_offset_div2)
{
    // The decoder's filter reads the picture, the macroblock records and the
    // slice parameters of its own state; a zeroed state carries just those.
    std::unique_ptr<h264_decoder_t> d(new (std::nothrow) h264_decoder_t{});
    std::unique_ptr<videosurface> surface(new (std::nothrow) videosurface{});
    if (d == nullptr || surface == nullptr)
        return false;
    // Neither array is cleared: every record field the filter reads is set
    // below, and it writes each macroblock's strengths before reading them.
    const int count = mb_width * mb_height;
    std::unique_ptr<h264_mb_info[]> info(new (std::nothrow) h264_mb_info[size_t(count)]);
    std::unique_ptr<uint8_t[]> strengths(new (std::nothrow) uint8_t[size_t(count) * 32]);
    if (info == nullptr || strengths == nullptr)
        return false;
    surface->y = rec->plane[0];
    surface->u = rec->plane[1];
    surface->v = rec->plane[2];
    surface->stride_y = int16_t(rec->stride[0]);
    surface->stride_uv = int16_t(rec->stride[1]);
    d->picture = surface.get();
    d->width_in_mbs = mb_width;
    d->height_in_mbs = mb_height;
    d->mbs = info.get();
    d->strengths = strengths.get();
    d->slice_params[0].disable_deblocking_filter_idc = 0;
    d->slice_params[0].alpha_offset = int8_t(2 * alpha_offset_div2);
    d->slice_params[0].beta_offset = int8_t(2 * beta_offset_div2);
    // Distinct stand-ins for the reference pictures: the filter only compares them.
    static const videosurface kReferences[4] = {};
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
        o.qp = m.qp;
        o.qpc[0] = o.qpc[1] = int8_t(h264_encoder_chroma_qp(m.qp, chroma_qp_index_offset));
        o.nonzero = m.nonzero;
        const bool inter = !h264_mb_is_intra(o.kind);
        for (int b = 0; b < 16; b++) {
            const int k = ((b >> 3) << 1) | ((b & 3) >> 1);
            o.mv[b][0] = inter ? m.mv[k][0] : 0;
            o.mv[b][1] = inter ? m.mv[k][1] : 0;
        }
        for (int r = 0; r < 4; r++) {
            const bool has_ref = inter && m.ref[r] >= 0 && m.ref[r] < 4;
            o.ref[r] = int8_t(has_ref ? m.ref[r] : -1);
            o.refpic[r] = has_ref ? &kReferences[m.ref[r]] : nullptr;
        }
    }
    h264_deblock_picture(d.get());
    return true;
}
