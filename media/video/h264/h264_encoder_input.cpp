/*
 * Gives the slice loop the source pixels of each macroblock by setting pointers and strides on the
 * h264_encoder_slice. A planar 4:2:0 picture with 16-byte aligned luma and 8-byte aligned chroma
 * is read in place; a macroblock crossing the right or bottom edge is first copied, edge-extended,
 * into the record. Other pictures (4:2:0, NV12 or NV21) are copied a run of up to superblock_width
 * macroblocks at a time into luma and chroma caches placed right behind the record. memreq gives
 * the bytes that init needs, and init must run before either setter.
 */
#include "media/video/h264/h264_encoder_input.h"

#include <cstring>
#include <new>

#include "media/media_common/zq_media_util/zq_media_assert.h"
#include "media/video/h264/h264_encoder_slice.h"
#include "media/video/videosurface/videosurface.h"

namespace {

bool aligned(const void* p, uintptr_t n)
{
    return (reinterpret_cast<uintptr_t>(p) % n) == 0;
}

bool beyond_edge(const videosurface* s, int mb_x, int mb_y)
{
    // A macroblock extends past the picture when its 16x16 area does: at height 1080, row 67 ends
    // at 1088 and is beyond the edge.
    return s->width < 16 * (mb_x + 1) || s->height < 16 * (mb_y + 1);
}

// Fills the caches with up to one superblock from mb_x to the end of the row.
void fill_run(h264_input_frame_buffer* b, int mb_x, int mb_y)
{
    // The run stops at the end of the macroblock row, so it never wraps onto the next row.
    int n = b->mb_width - mb_x;
    if (n > b->superblock_width)
        n = b->superblock_width;
    for (int i = 0; i < n; i++)
        videosurface_get_extended_mb(b->surf, mb_x + i, mb_y, b->luma_cache + 256 * i, b->chroma_cache + 128 * i);
    // Luma and chroma runs are set to the same run, because one copy fills both caches; whichever
    // setter misses first refills for the other.
    for (int k = 0; k < 2; k++) {
        b->run_x[k] = mb_x;
        b->run_y[k] = mb_y;
        b->run_count[k] = n;
    }
}

bool in_run(const h264_input_frame_buffer* b, int k, int mb_x, int mb_y)
{
    return b->run_y[k] == mb_y && mb_x >= b->run_x[k] && mb_x < b->run_x[k] + b->run_count[k];
}

} // namespace

bool h264_encoder_input_frame_buffer_direct(const videosurface* s)
{
    return s->fmt == VIDEOSURFACE_PIXEL_FORMAT_YUV420 && aligned(s->y, 16) && s->stride_y % 16 == 0 &&
           aligned(s->u, 8) && aligned(s->v, 8) && s->stride_uv % 8 == 0;
}

size_t h264_encoder_input_frame_buffer_memreq(const videosurface* surf, int superblock_width)
{
    // The record is rounded up to 16 bytes so that the caches behind it stay 16-byte aligned. The
    // cached mode adds 384 bytes per macroblock of the superblock: 256 of luma and 128 of chroma.
    const size_t record = (sizeof(h264_input_frame_buffer) + 15) & ~size_t(15);
    if (h264_encoder_input_frame_buffer_direct(surf))
        return record;
    return record + 384 * size_t(superblock_width);
}

h264_input_frame_buffer* h264_encoder_input_frame_buffer_init(videosurface* surf, int superblock_width, void* memory)
{
    zq_media_assertf(aligned(memory, 16), "input frame buffer alignment");
    auto* b = new (memory) h264_input_frame_buffer();
    b->surf = surf;
    b->direct = h264_encoder_input_frame_buffer_direct(surf) ? 1 : 0;
    if (b->direct)
        return b;
    zq_media_assertf(surf->fmt == VIDEOSURFACE_PIXEL_FORMAT_YUV420 || surf->fmt == VIDEOSURFACE_PIXEL_FORMAT_YUV_NV12 ||
                         surf->fmt == VIDEOSURFACE_PIXEL_FORMAT_YUV_NV21,
                     "input frame buffer format %u", unsigned(surf->fmt));
    // Empty runs at -1 make the first lookup of each setter miss and fill.
    for (int k = 0; k < 2; k++) {
        b->run_x[k] = -1;
        b->run_y[k] = -1;
        b->run_count[k] = 0;
    }
    b->superblock_width = superblock_width;
    b->mb_width = (surf->width + 15) / 16;
    const size_t record = (sizeof(h264_input_frame_buffer) + 15) & ~size_t(15);
    b->luma_cache = static_cast<uint8_t*>(memory) + record;
    // The chroma cache follows superblock_width luma blocks of 256 bytes.
    b->chroma_cache = b->luma_cache + 256 * size_t(superblock_width);
    return b;
}

void h264_encoder_input_frame_buffer_set_y_pointers(h264_input_frame_buffer* b, int mb_x, int mb_y,
                                                    h264_encoder_slice* slice)
{
    videosurface* s = b->surf;
    if (b->direct) {
        if (beyond_edge(s, mb_x, mb_y)) {
            videosurface_get_extended_mb_luma(s, mb_x, mb_y, b->edge_luma);
            slice->src_y = b->edge_luma;
            slice->src_stride_y = 16;
            slice->src_u = b->edge_chroma;
            slice->src_v = b->edge_chroma + 8;
            slice->src_stride_uv = 16;
        } else {
            // In place: macroblock (2, 1) with a 1920-byte stride starts 32 + 30720 bytes into the
            // luma plane.
            slice->src_y = s->y + 16 * mb_x + 16 * mb_y * s->stride_y;
            slice->src_stride_y = s->stride_y;
        }
        return;
    }
    // A macroblock outside the cached run triggers a refill starting at it; inside the run, its
    // block sits 256 bytes per macroblock after the run's first.
    if (!in_run(b, 0, mb_x, mb_y))
        fill_run(b, mb_x, mb_y);
    slice->src_y = b->luma_cache + 256 * (mb_x - b->run_x[0]);
    slice->src_stride_y = 16;
}

void h264_encoder_input_frame_buffer_set_uv_pointers(h264_input_frame_buffer* b, int mb_x, int mb_y,
                                                     h264_encoder_slice* slice)
{
    videosurface* s = b->surf;
    if (b->direct) {
        if (beyond_edge(s, mb_x, mb_y)) {
            videosurface_get_extended_mb_chroma(s, mb_x, mb_y, b->edge_chroma);
            slice->src_u = b->edge_chroma;
            slice->src_v = b->edge_chroma + 8;
            slice->src_stride_uv = 16;
        } else {
            // Chroma is half size, so its offset uses 8 samples per macroblock in each direction
            // with the chroma stride.
            slice->src_u = s->u + 8 * mb_x + 8 * mb_y * s->stride_uv;
            slice->src_v = s->v + 8 * mb_x + 8 * mb_y * s->stride_uv;
            slice->src_stride_uv = s->stride_uv;
        }
        return;
    }
    if (!in_run(b, 1, mb_x, mb_y))
        fill_run(b, mb_x, mb_y);
    // Each cached chroma block is 8 rows of 16 bytes, U in the first 8 and V in the last 8, hence
    // V at +8 and stride 16.
    const uint8_t* c = b->chroma_cache + 128 * (mb_x - b->run_x[1]);
    slice->src_u = c;
    slice->src_v = c + 8;
    slice->src_stride_uv = 16;
}
