// The motion-hint record of every decoded macroblock and the picture's
// unchanged band: the longest run of rows, starting in column 0 with a
// skipped macroblock, in which nothing but skipped macroblocks follow.

#include "media/video/h264/h264_decoder_internal.h"
#include "media/video/mhint/mhint.h"
#include "media/media_common/zq_media_util/zq_media_assert.h"

namespace {

void close_band(h264_decoder_t* d, int end)
{
    const int rows = end - d->band_run_start;
    if (rows >= d->height_in_mbs / 4 && rows > d->band_end - d->band_first) {
        d->band_first = d->band_run_start;
        d->band_end = end;
    }
    d->band_run_start = -1;
}

} // namespace

void h264_decoder_set_macroblock_info(h264_decoder_t* d, const h264_slice* s, int mbx, int mby, const h264_mb_info* m,
                                      int i16_mode)
{
    mhint* mh = d->hints;
    if (!mh)
        return;
    if (mbx < 0 || mby < 0 || mby * mh->mb_width + mbx >= mh->num_mbs)
        do_zq_media_assertf_fileline(0, "h264_decoder", 0, "%s", "macroblock inside the motion hints");
    // The record by table rather than a switch on the kind (a branch that
    // mispredicts on every change of kind), written at once.
    static const uint8_t kMode[H264_MB_KINDS] = {4, 10, 5, 0, 3, 7, 6, 8, 1};
    mhint_mb_t rec{};
    rec.flags = MHINT_MB_FLAG_DESCRIBED;
    rec.extra0 = uint8_t(s->slice_qp);
    if (m->kind < H264_MB_KINDS) {
        d->mb_kind_counts[m->kind]++;
        rec.mode = kMode[m->kind];
        if (h264_mb_is_intra(m->kind)) {
            if (m->kind != H264_MB_IPCM)
                rec.extra1 = uint8_t(16 * (m->kind == H264_MB_I16x16 ? i16_mode : 0) + m->chroma_pred_mode);
        } else {
            rec.mv_x = m->mv[0][0];
            rec.mv_y = m->mv[0][1];
            if (m->kind == H264_MB_PSKIP)
                rec.mode += (rec.mv_x | rec.mv_y) != 0;
            else if (m->ref[0] != 0 || m->ref[3] != 0)
                rec.flags |= MHINT_MB_FLAG_OWN_BOX;
        }
    }
    mh->macroblocks[mby * mh->mb_width + mbx] = rec;
    // Unchanged band.
    const bool skip = m->kind == H264_MB_PSKIP;
    if (d->band_run_start < 0) {
        if (skip && mbx == 0)
            d->band_run_start = mby;
    } else if (!skip) {
        close_band(d, mby);
    }
    if (d->band_run_start >= 0 && skip && mbx == d->width_in_mbs - 1 && mby == d->height_in_mbs - 1)
        close_band(d, d->height_in_mbs);
}
