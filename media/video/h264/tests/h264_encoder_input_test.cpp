// Input frame buffer: aligned 4:2:0 pictures are read in place with edge
// macroblocks extended; others go through the superblock cache.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <vector>

#include "media/video/h264/h264_encoder_input.h"
#include "media/video/h264/h264_encoder_slice.h"
#include "media/video/videosurface/videosurface.h"

namespace {

// Fills each plane with its own position-dependent gradient (luma 3x + 7y, wrapping at 256), so a
// sample read from the wrong place or an edge that was not replicated shows up as a mismatch.
videosurface_t* picture(int width, int height)
{
    videosurface_t* s = videosurface_create(VIDEOSURFACE_PIXEL_FORMAT_YUV420, width, height, 0);
    for (int y = 0; y < height; y++)
        for (int x = 0; x < width; x++)
            s->y[y * s->stride_y + x] = uint8_t(x * 3 + y * 7);
    for (int y = 0; y < height / 2; y++)
        for (int x = 0; x < width / 2; x++) {
            s->u[y * s->stride_uv + x] = uint8_t(x + 2 * y);
            s->v[y * s->stride_uv + x] = uint8_t(200 - x - y);
        }
    return s;
}

// The luma sample the encoder must see at (x, y): the picture's, edge-replicated.
uint8_t luma_at(const videosurface_t* s, int x, int y)
{
    x = x < s->width ? x : s->width - 1;
    y = y < s->height ? y : s->height - 1;
    return s->y[y * s->stride_y + x];
}

// Chroma counterpart of luma_at on the half-size plane: in a 1366-wide picture the chroma width is
// 683, so x = 690 clamps to 682.
uint8_t u_at(const videosurface_t* s, int x, int y)
{
    x = x < s->width / 2 ? x : s->width / 2 - 1;
    y = y < s->height / 2 ? y : s->height / 2 - 1;
    return s->u[y * s->stride_uv + x];
}

uint8_t v_at(const videosurface_t* s, int x, int y)
{
    x = x < s->width / 2 ? x : s->width / 2 - 1;
    y = y < s->height / 2 ? y : s->height / 2 - 1;
    return s->v[y * s->stride_uv + x];
}

// Compares the 16x16 luma and both 8x8 chroma blocks the slice points at with the edge-replicated
// picture; an ASSERT_EQ failure returns from this helper only, at the first differing sample.
void expect_macroblock(const videosurface_t* s, const h264_encoder_slice& sl, int mb_x, int mb_y)
{
    for (int y = 0; y < 16; y++)
        for (int x = 0; x < 16; x++)
            ASSERT_EQ(sl.src_y[y * sl.src_stride_y + x], luma_at(s, 16 * mb_x + x, 16 * mb_y + y))
                << mb_x << "," << mb_y << " at " << x << "," << y;
    for (int y = 0; y < 8; y++)
        for (int x = 0; x < 8; x++) {
            ASSERT_EQ(sl.src_u[y * sl.src_stride_uv + x], u_at(s, 8 * mb_x + x, 8 * mb_y + y));
            ASSERT_EQ(sl.src_v[y * sl.src_stride_uv + x], v_at(s, 8 * mb_x + x, 8 * mb_y + y));
        }
}

struct Memory
{
    void* p;
    // aligned_alloc needs a size that is a multiple of the alignment, so n is rounded up to a
    // multiple of 16, e.g. 1000 becomes 1008.
    explicit Memory(size_t n) : p(aligned_alloc(16, (n + 15) & ~size_t(15))) {}
    ~Memory() { free(p); }
};

TEST(H264EncoderInput, AlignedPictureIsReadInPlaceAndEdgesAreExtended)
{
    // A 1366 by 40 picture has 86 macroblock columns and 3 rows: column 85 covers x 1360..1375
    // with only 6 real columns, and row 2 covers y 32..47 with 8 real rows.
    videosurface_t* s = picture(1366, 40);
    ASSERT_TRUE(h264_encoder_input_frame_buffer_direct(s));
    Memory m(h264_encoder_input_frame_buffer_memreq(s, 20));
    h264_input_frame_buffer* b = h264_encoder_input_frame_buffer_init(s, 20, m.p);
    EXPECT_EQ(b->direct, 1);
    h264_encoder_slice sl{};
    h264_encoder_input_frame_buffer_set_y_pointers(b, 3, 0, &sl);
    h264_encoder_input_frame_buffer_set_uv_pointers(b, 3, 0, &sl);
    // Interior macroblock 3 is read in place: its luma starts 16 * 3 = 48 samples into the first
    // row and keeps the picture's stride.
    EXPECT_EQ(sl.src_y, s->y + 48);
    EXPECT_EQ(sl.src_stride_y, s->stride_y);
    expect_macroblock(s, sl, 3, 0);
    // The last column of a 1366-wide picture and the last row of a 40-high one.
    for (int mb_y : {0, 2}) {
        h264_encoder_input_frame_buffer_set_y_pointers(b, 85, mb_y, &sl);
        h264_encoder_input_frame_buffer_set_uv_pointers(b, 85, mb_y, &sl);
        // Partial macroblocks are copied into edge_luma, packed with stride 16 and filled out by
        // replication.
        EXPECT_EQ(sl.src_y, b->edge_luma);
        EXPECT_EQ(sl.src_stride_y, 16);
        expect_macroblock(s, sl, 85, mb_y);
    }
    // Column 4 of the last row is partial only vertically; the test checks its samples but not
    // where they are read from.
    h264_encoder_input_frame_buffer_set_y_pointers(b, 4, 2, &sl);
    h264_encoder_input_frame_buffer_set_uv_pointers(b, 4, 2, &sl);
    expect_macroblock(s, sl, 4, 2);
    videosurface_destroy(s);
}

TEST(H264EncoderInput, UnalignedPictureGoesThroughTheSuperblockCache)
{
    videosurface_t* full = picture(1376, 48);
    // A view one sample to the right: its luma pointer is not 16-byte aligned.
    videosurface_t* s = videosurface_safe_crop(full, 2, 0, 1366, 48);
    ASSERT_NE(s, nullptr);
    ASSERT_FALSE(h264_encoder_input_frame_buffer_direct(s));
    // Each cached macroblock takes 384 bytes (256 luma plus two 64-sample chroma blocks), so room
    // for a run of 20 needs at least 384 * 20.
    const size_t need = h264_encoder_input_frame_buffer_memreq(s, 20);
    EXPECT_GE(need, 384u * 20);
    Memory m(need);
    h264_input_frame_buffer* b = h264_encoder_input_frame_buffer_init(s, 20, m.p);
    EXPECT_EQ(b->direct, 0);
    // ceil(1366 / 16) = 86 macroblock columns.
    EXPECT_EQ(b->mb_width, 86);
    h264_encoder_slice sl{};
    h264_encoder_input_frame_buffer_set_y_pointers(b, 80, 1, &sl);
    h264_encoder_input_frame_buffer_set_uv_pointers(b, 80, 1, &sl);
    EXPECT_EQ(b->run_x[0], 80);
    // The run is cut short by the end of the row: from column 80 only 86 - 80 = 6 macroblocks
    // remain.
    EXPECT_EQ(b->run_count[0], 6) << "up to the end of the row";
    EXPECT_EQ(sl.src_y, b->luma_cache);
    expect_macroblock(s, sl, 80, 1);
    // The next macroblocks come from the same run, the last one edge-extended.
    for (int x = 81; x < 86; x++) {
        h264_encoder_input_frame_buffer_set_y_pointers(b, x, 1, &sl);
        h264_encoder_input_frame_buffer_set_uv_pointers(b, x, 1, &sl);
        // Cached macroblocks lie one after another at 256 luma bytes each, so x = 83 starts 768
        // bytes into the cache.
        EXPECT_EQ(sl.src_y, b->luma_cache + 256 * (x - 80));
        expect_macroblock(s, sl, x, 1);
    }
    EXPECT_EQ(b->run_x[1], 80);
    // Another row starts a new run.
    h264_encoder_input_frame_buffer_set_y_pointers(b, 0, 2, &sl);
    h264_encoder_input_frame_buffer_set_uv_pointers(b, 0, 2, &sl);
    // A row of 86 macroblocks starting at column 0 fills the run to its 20-macroblock capacity.
    EXPECT_EQ(b->run_count[0], 20);
    expect_macroblock(s, sl, 0, 2);
    // The cropped view is destroyed before the surface it was cut from.
    videosurface_destroy(s);
    videosurface_destroy(full);
}

} // namespace
