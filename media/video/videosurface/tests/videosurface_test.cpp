/*
 * Unit tests for surface creation and lifetime. They cover the memory layout each pixel format
 * gets (strides, plane offsets, padding and the size of its single media block), the dimension and
 * format-name rules, and the metadata defaults. On reference counting, strong references hold the
 * memory, weak ones hold the structure of an original while cached derived versions point to it,
 * and crop views keep the surface that owns the shared memory alive. Release callbacks and
 * allocator statistics show when a surface is freed, a sanitizer hook checks that create, crop and
 * destroy use no heap after warm-up, and death tests check the assertions on misuse.
 */
#include <atomic>
#include <cstring>
#include <string>

#include <unistd.h>

#include <gtest/gtest.h>
#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#include <sanitizer/allocator_interface.h>
// Set only under AddressSanitizer, whose allocator hooks the heap-count test below needs.
#define VS_COUNT_MALLOC 1
#endif
#endif

#include "media/media_common/media_environment/media_block_allocator.h"
#include "media/media_common/media_environment/media_environment.h"
#include "media/media_common/rtp/rtp_packet.h"
#include "media/video/mhint/mhint.h"
#include "media/video/videosurface/tests/surface_test_util.h"
#include "media/video/videosurface/videosurface.h"

namespace {

// Reads the size asked for a media block from the header that sits MEDIA_BLOCK_HEADER_SIZE bytes
// before it, so block must be the start of a block from the media allocator.
uint32_t requested_size(const void* block)
{
    const auto* h = reinterpret_cast<const media_block_header*>(static_cast<const uint8_t*>(block) - MEDIA_BLOCK_HEADER_SIZE);
    return h->requested_size;
}

// Signed byte distance from base to p.
intptr_t offset(const void* p, const void* base)
{
    return static_cast<const uint8_t*>(p) - static_cast<const uint8_t*>(base);
}

// One row of the layout table: the format, size and flags to create with, the strides expected,
// and the expected requested size of the surface's block.
struct LayoutCase
{
    videosurface_pixel_format_t fmt;
    int w, h;
    uint32_t flags;
    int stride_y, stride_uv, stride_alpha, stride_alpha_uv;
    uint32_t bytes;
};

class SurfaceLayout : public testing::TestWithParam<LayoutCase>
{};

TEST_P(SurfaceLayout, StridesOffsetsBlockSizeAndAlignment)
{
    const LayoutCase& c = GetParam();
    videosurface_t* s = videosurface_create(c.fmt, c.w, c.h, c.flags);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->stride_y, c.stride_y);
    EXPECT_EQ(s->stride_uv, c.stride_uv);
    EXPECT_EQ(s->stride_alpha, c.stride_alpha);
    EXPECT_EQ(s->stride_alpha_uv, c.stride_alpha_uv);
    EXPECT_EQ(requested_size(s->mem), c.bytes);
    // Planar and semi-planar surfaces get 32 pixels of padding; the packed formats in the next
    // test get none.
    EXPECT_EQ(s->pad, 32);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(s->mem) % 64, 0u);
    // Luma rows in the block: the height rounded up to 16, plus 64 rows of padding; a height of
    // 720 gives 784.
    const int L = (c.h + 15) / 16 * 16 + 64;
    if (c.fmt == VIDEOSURFACE_PIXEL_FORMAT_YUV420) {
        // U and V share each chroma row: U starts 64 bytes in and V at half the chroma stride, 768
        // for a stride of 1536.
        const int O = c.stride_uv / 2;
        // Luma starts 32 rows and 64 bytes into the block; with a stride of 1408 that is 45056 +
        // 64 = 45120.
        EXPECT_EQ(offset(s->y, s->mem), 32 * c.stride_y + 64);
        EXPECT_EQ(offset(s->u, s->mem), L * c.stride_y + 32 * c.stride_uv + 64);
        EXPECT_EQ(offset(s->v, s->mem), L * c.stride_y + 32 * c.stride_uv + O);
        for (const void* p : {static_cast<const void*>(s->y), static_cast<const void*>(s->u), static_cast<const void*>(s->v)})
            EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % 64, 0u);
        EXPECT_EQ(s->uv, nullptr);
        if (c.flags & VIDEOSURFACE_FLAG_ALPHA) {
            // Chroma rows: half the height rounded up to 8, plus 64; a height of 720 gives 424.
            // The alpha planes follow the luma and chroma rows in the same block.
            const int C = ((c.h + 1) / 2 + 7) / 8 * 8 + 64;
            EXPECT_EQ(offset(s->alpha, s->mem), L * c.stride_y + C * c.stride_uv);
            EXPECT_EQ(offset(s->alpha_uv, s->alpha), L * c.stride_alpha);
            EXPECT_EQ(reinterpret_cast<uintptr_t>(s->alpha) % 16, 0u);
            EXPECT_EQ(reinterpret_cast<uintptr_t>(s->alpha_uv) % 16, 0u);
        }
    } else {
        // NV12 and NV21 luma starts 32 bytes into its row, and the interleaved UV plane starts 16
        // padding rows after the L luma rows.
        EXPECT_EQ(offset(s->y, s->mem), 32 * c.stride_y + 32);
        EXPECT_EQ(offset(s->uv, s->mem), L * c.stride_y + 16 * c.stride_y + 32);
        EXPECT_EQ(s->u, nullptr);
    }
    videosurface_destroy(s);
}

// Block sizes are the luma rows times stride_y plus the chroma rows times stride_uv. 1280x720
// gives 784 * 1408 + 424 * 1536 = 1755136, and alpha adds 784 * 1408 + 424 * 768 for 3184640.
// 1920x1080 gives 1152 * 2048 + 608 * 2176 = 3682304, and NV12 gives 784 * 1408 + 392 * 1408 =
// 1655808.
INSTANTIATE_TEST_SUITE_P(
    Table, SurfaceLayout,
    testing::Values(LayoutCase{VIDEOSURFACE_PIXEL_FORMAT_YUV420, 1280, 720, 0, 1408, 1536, 0, 0, 1755136},
                    LayoutCase{VIDEOSURFACE_PIXEL_FORMAT_YUV420, 1280, 720, 1, 1408, 1536, 1408, 768, 3184640},
                    LayoutCase{VIDEOSURFACE_PIXEL_FORMAT_YUV420, 1920, 1080, 0, 2048, 2176, 0, 0, 3682304},
                    // 256 is a power of two: the alpha stride moves to 384.
                    LayoutCase{VIDEOSURFACE_PIXEL_FORMAT_YUV420, 176, 144, 1, 320, 384, 384, 384,
                               (144 + 64) * 320 + (72 + 64) * 384 + (144 + 64) * 384 + (72 + 64) * 384},
                    LayoutCase{VIDEOSURFACE_PIXEL_FORMAT_YUV_NV12, 1280, 720, 0, 1408, 1408, 0, 0, 1655808},
                    LayoutCase{VIDEOSURFACE_PIXEL_FORMAT_YUV_NV21, 1280, 720, 0, 1408, 1408, 0, 0, 1655808}));

TEST(Surface, PackedFormatsGetTheirSingleBlock)
{
    struct Case { videosurface_pixel_format_t fmt; int w, h; uint32_t bytes; int stride; };
    // For RGB32, RGB565 and the two 4:2:2 formats the expected block is the stride times the
    // height rounded up to 16 (241 and 242 become 256), times 4 or 2 for RGB32 and RGB565, whose
    // strides count pixels. RGB24 and greyscale use the exact height, and RAW is width times
    // height bytes.
    const Case cases[] = {
        {VIDEOSURFACE_PIXEL_FORMAT_RGB32, 321, 241, 336 * 256 * 4, 336},
        {VIDEOSURFACE_PIXEL_FORMAT_RGB565, 321, 241, 336 * 256 * 2, 336},
        {VIDEOSURFACE_PIXEL_FORMAT_YUV422, 322, 242, 704 * 256, 704},
        {VIDEOSURFACE_PIXEL_FORMAT_UYVY, 322, 242, 704 * 256, 704},
        {VIDEOSURFACE_PIXEL_FORMAT_RGB24, 321, 241, 1024 * 241, 1024},
        {VIDEOSURFACE_PIXEL_FORMAT_GREYSCALE, 321, 241, 384 * 241, 384},
        {VIDEOSURFACE_PIXEL_FORMAT_RAW, 100000, 3, 300000, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(videosurface_pixel_format_name(c.fmt));
        videosurface_t* s = videosurface_create(c.fmt, c.w, c.h, 0);
        EXPECT_EQ(requested_size(s->mem), c.bytes);
        // RGB24 and the 4:2:2 formats are checked only for their own stride fields; RGB32, RGB565,
        // greyscale and RAW must also start at the block.
        switch (c.fmt) {
        case VIDEOSURFACE_PIXEL_FORMAT_RGB32: EXPECT_EQ(s->stride_rgb, c.stride); EXPECT_EQ((void*)s->rgb32, s->mem); break;
        case VIDEOSURFACE_PIXEL_FORMAT_RGB565: EXPECT_EQ(s->stride_rgb, c.stride); EXPECT_EQ((void*)s->rgb565, s->mem); break;
        case VIDEOSURFACE_PIXEL_FORMAT_RGB24: EXPECT_EQ(s->stride_rgb24, c.stride); break;
        case VIDEOSURFACE_PIXEL_FORMAT_GREYSCALE: EXPECT_EQ(s->stride_y, c.stride); EXPECT_EQ((void*)s->y, s->mem); break;
        case VIDEOSURFACE_PIXEL_FORMAT_RAW: EXPECT_EQ((void*)s->raw, s->mem); break;
        default: EXPECT_EQ(s->stride_yuv422, c.stride); break;
        }
        // Packed formats get no padding.
        EXPECT_EQ(s->pad, 0);
        videosurface_destroy(s);
    }
    // Formats filled outside this system stay without planes.
    for (auto fmt : {VIDEOSURFACE_PIXEL_FORMAT_WRAPPED_PIXELBUFFER, VIDEOSURFACE_PIXEL_FORMAT_OPENGL_TEXTURE,
                     VIDEOSURFACE_PIXEL_FORMAT_ANDROID_BUFFER_NV12, VIDEOSURFACE_PIXEL_FORMAT_ANDROID_BUFFER_BGRA32}) {
        videosurface_t* s = videosurface_create(fmt, 64, 64, 0);
        EXPECT_EQ(s->mem, nullptr);
        EXPECT_EQ(s->y, nullptr);
        videosurface_destroy(s);
    }
}

TEST(Surface, DimensionRule)
{
    struct Case { videosurface_pixel_format_t fmt; int w, h; bool ok; };
    // NV12 needs an even width and height while YUV420 and RGB accept odd sizes; 4097 fails in
    // either dimension for the formats tried, as do zero and negative sizes. RTP fails even at
    // 3x4, RAW allows a width of 100000, and NONE passes.
    const Case cases[] = {
        {VIDEOSURFACE_PIXEL_FORMAT_YUV420, 641, 359, true},   {VIDEOSURFACE_PIXEL_FORMAT_RGB24, 641, 359, true},
        {VIDEOSURFACE_PIXEL_FORMAT_GREYSCALE, 1, 1, true},    {VIDEOSURFACE_PIXEL_FORMAT_RGB565, 3, 5, true},
        {VIDEOSURFACE_PIXEL_FORMAT_YUV_NV12, 641, 360, false}, {VIDEOSURFACE_PIXEL_FORMAT_YUV_NV12, 640, 361, false},
        {VIDEOSURFACE_PIXEL_FORMAT_YUV422, 640, 360, true},   {VIDEOSURFACE_PIXEL_FORMAT_RTP, 3, 4, false},
        {VIDEOSURFACE_PIXEL_FORMAT_YUV420, 4096, 4096, true}, {VIDEOSURFACE_PIXEL_FORMAT_YUV420, 4097, 16, false},
        {VIDEOSURFACE_PIXEL_FORMAT_RGB32, 16, 4097, false},   {VIDEOSURFACE_PIXEL_FORMAT_RAW, 100000, 3, true},
        {VIDEOSURFACE_PIXEL_FORMAT_RAW, 0, 3, false},         {VIDEOSURFACE_PIXEL_FORMAT_YUV420, 0, 16, false},
        {VIDEOSURFACE_PIXEL_FORMAT_YUV420, 16, -2, false},    {VIDEOSURFACE_PIXEL_FORMAT_NONE, 16, 16, true},
    };
    for (const Case& c : cases)
        EXPECT_EQ(videosurface_validate_dimensions(c.fmt, c.w, c.h), c.ok)
            << videosurface_pixel_format_name(c.fmt) << " " << c.w << "x" << c.h;
}

TEST(Surface, PositionAlignmentAndFormatNames)
{
    // Walks raw format values 0 to 20, beyond the named ones; only 2, 6, 7, 10 and 14 give a
    // factor of 1, and all others give 2.
    for (uint32_t f = 0; f <= 20; f++) {
        const bool one = f == 2 || f == 6 || f == 7 || f == 10 || f == 14;
        EXPECT_EQ(videosurface_get_position_alignment_factor(f), one ? 1 : 2) << f;
    }
    EXPECT_STREQ(videosurface_pixel_format_name(VIDEOSURFACE_PIXEL_FORMAT_NONE), "UNKNOWN");
    EXPECT_STREQ(videosurface_pixel_format_name(VIDEOSURFACE_PIXEL_FORMAT_YUV_NV21), "YUV_NV21");
    EXPECT_STREQ(videosurface_pixel_format_name(VIDEOSURFACE_PIXEL_FORMAT_NUM), "NUM");
    // A value without a name, here 19, gives "UNKNOWN" as NONE does.
    EXPECT_STREQ(videosurface_pixel_format_name(videosurface_pixel_format_t(19)), "UNKNOWN");
}

TEST(Surface, HistoryHashJoinsTheStepByteWithOr)
{
    // Pins exact hash values; the second call starts from the first result with another name, so
    // any change to the mixing shows in both checks.
    const uint32_t h1 = videosurface_history_hash(0x01020304u, 0x55, "scale");
    EXPECT_EQ(h1, 0x08104D0Du);
    EXPECT_EQ(videosurface_history_hash(h1, 0x55, "other name"), 0x40823D4Eu);
}

TEST(Surface, CreationFillsTheMetadataDefaults)
{
    // A 720x576 surface gets a guessed 16/15 pixel aspect ratio among the defaults checked below.
    videosurface_t* s = videosurface_create(VIDEOSURFACE_PIXEL_FORMAT_YUV420, 720, 576, 0);
    EXPECT_EQ(s->sflags, SFLAG_OK);
    EXPECT_EQ(s->strong_reference_count, 1);
    EXPECT_EQ(s->metadata.flags, VIDEOSURFACE_METADATA_PAR_GUESSED);
    EXPECT_EQ(s->metadata.par.num, 16u);
    EXPECT_EQ(s->metadata.par.den, 15u);
    EXPECT_EQ(s->metadata.view_type_valid, 1);
    EXPECT_EQ(s->metadata.producer_u32, 0xFFFFFFFFu);
    EXPECT_EQ(s->metadata.producer_x8, 1);
    EXPECT_EQ(s->metadata.producer_y8_kept, 0xFF);
    EXPECT_EQ(s->buffer_width, 720);
    EXPECT_EQ(s->derived_allowed, 1);
    // Copies the current width and aspect ratio into the original fields.
    videosurface_set_as_original(s);
    EXPECT_EQ(s->metadata.original_width, 720);
    EXPECT_EQ(s->metadata.original_par.num, 16u);
    s->width = 360;
    videosurface_set_as_original(s);   // the original size is recorded once
    EXPECT_EQ(s->metadata.original_width, 720);
    s->width = 720;
    // A null surface is accepted.
    videosurface_set_as_original(nullptr);
    videosurface_destroy(s);
}

// Counts release callbacks; atomic so that a callback run on another thread still counts.
struct CallbackCount
{
    std::atomic<int> calls{0};
    static void fn(void* user) { static_cast<CallbackCount*>(user)->calls++; }
};

TEST(SurfaceLifetime, LastDestroyReleasesMemoryAndStructureOnce)
{
    videosurface_stats before;
    videosurface_get_stats(&before);
    CallbackCount cb;
    videosurface_t* s = videosurface_create(VIDEOSURFACE_PIXEL_FORMAT_YUV420, 64, 48, 0);
    videosurface_set_release_callback(s, &cb, CallbackCount::fn);
    // The extra reference makes the first destroy only drop a count, so the callback fires once,
    // on the second.
    videosurface_reference(s);
    videosurface_destroy(s);
    EXPECT_EQ(cb.calls.load(), 0);
    videosurface_destroy(s);
    EXPECT_EQ(cb.calls.load(), 1);
    videosurface_stats after;
    videosurface_get_stats(&after);
    // in_use returns to its earlier value, while the peak recorded at least one more surface.
    EXPECT_EQ(after.in_use, before.in_use);
    EXPECT_GE(after.peak_in_use, before.in_use + 1);
}

TEST(SurfaceLifetime, OriginalWithCachedVersionsReleasesAllInOneCall)
{
    videosurface_stats before;
    videosurface_get_stats(&before);
    CallbackCount cb_o, cb_a, cb_b;
    videosurface_t* o = videosurface_create(VIDEOSURFACE_PIXEL_FORMAT_YUV420, 128, 96, 0);
    videosurface_t* a = videosurface_create(VIDEOSURFACE_PIXEL_FORMAT_YUV420, 64, 48, 0);
    videosurface_t* b = videosurface_create(VIDEOSURFACE_PIXEL_FORMAT_YUV420, 32, 24, 0);
    videosurface_set_release_callback(o, &cb_o, CallbackCount::fn);
    videosurface_set_release_callback(a, &cb_a, CallbackCount::fn);
    videosurface_set_release_callback(b, &cb_b, CallbackCount::fn);
    // a is derived from o, and deriving b from a records it on a's original o, so o gains two weak
    // references.
    videosurface_set_as_derivation(a, o);
    videosurface_set_as_derivation(b, a);   // cached on a's original
    EXPECT_EQ(o->weak_reference_count, 2);
    EXPECT_EQ(b->derived_from, o);
    // Destroying the user references leaves a and b alive in o's cache.
    videosurface_destroy(a);
    videosurface_destroy(b);
    // Only the cache holds the versions now.
    EXPECT_EQ(cb_a.calls.load() + cb_b.calls.load(), 0);
    // The last destroy of o releases the cached versions along with o, each callback firing once.
    videosurface_destroy(o);
    EXPECT_EQ(cb_o.calls.load(), 1);
    EXPECT_EQ(cb_a.calls.load(), 1);
    EXPECT_EQ(cb_b.calls.load(), 1);
    videosurface_stats after;
    videosurface_get_stats(&after);
    EXPECT_EQ(after.in_use, before.in_use);
}

TEST(SurfaceLifetime, VersionsInUseKeepTheOriginalStructure)
{
    CallbackCount cb_o;
    videosurface_t* o = videosurface_create(VIDEOSURFACE_PIXEL_FORMAT_YUV420, 128, 96, 0);
    videosurface_t* a = videosurface_create(VIDEOSURFACE_PIXEL_FORMAT_YUV420, 64, 48, 0);
    videosurface_set_release_callback(o, &cb_o, CallbackCount::fn);
    videosurface_set_as_derivation(a, o);
    videosurface_destroy(o);   // memory goes, the structure stays for the weak reference
    EXPECT_EQ(cb_o.calls.load(), 0);
    // With its memory released, the structure shows format NONE, null planes and
    // SFLAG_MEMORY_RELEASED.
    EXPECT_EQ(o->fmt, VIDEOSURFACE_PIXEL_FORMAT_NONE);
    EXPECT_EQ(o->y, nullptr);
    EXPECT_NE(o->sflags & SFLAG_MEMORY_RELEASED, 0u);
    // With the original's memory gone, no version is found through a, even at o's own size and
    // format.
    EXPECT_EQ(videosurface_find_version(a, 128, 96, VIDEOSURFACE_PIXEL_FORMAT_YUV420, 0), nullptr);
    videosurface_destroy(a);
    // The structure of o goes with the last version that pointed to it.
    EXPECT_EQ(cb_o.calls.load(), 1);
}

TEST(SurfaceLifetime, PruningDropsOnlyLargerUnusedVersionsOfTheSameView)
{
    videosurface_t* o = videosurface_create(VIDEOSURFACE_PIXEL_FORMAT_YUV420, 320, 240, 0);
    videosurface_t* huge = videosurface_create(VIDEOSURFACE_PIXEL_FORMAT_YUV420, 1280, 960, 0);
    videosurface_t* big = videosurface_create(VIDEOSURFACE_PIXEL_FORMAT_YUV420, 640, 480, 0);
    videosurface_t* wide = videosurface_create(VIDEOSURFACE_PIXEL_FORMAT_YUV420, 640, 240, 0);
    videosurface_t* other_view = videosurface_create(VIDEOSURFACE_PIXEL_FORMAT_YUV420, 640, 480, 0);
    videosurface_t* valid_view = videosurface_create(VIDEOSURFACE_PIXEL_FORMAT_YUV420, 640, 480, 0);
    // Each derivation is registered with view_type_valid cleared; valid_view sets it again
    // afterwards, and other_view gets another view type.
    for (videosurface_t* d : {huge, big, wide, other_view, valid_view}) {
        d->metadata.view_type_valid = 0;
        videosurface_set_as_derivation(d, o);
    }
    other_view->metadata.view_type = 1;
    valid_view->metadata.view_type_valid = 1;
    CallbackCount cb_huge, cb_big, cb_wide, cb_other, cb_valid;
    videosurface_set_release_callback(huge, &cb_huge, CallbackCount::fn);
    videosurface_set_release_callback(big, &cb_big, CallbackCount::fn);
    videosurface_set_release_callback(wide, &cb_wide, CallbackCount::fn);
    videosurface_set_release_callback(other_view, &cb_other, CallbackCount::fn);
    videosurface_set_release_callback(valid_view, &cb_valid, CallbackCount::fn);
    // While huge is in use nothing is larger than every user.
    for (videosurface_t* d : {big, wide, other_view, valid_view})
        videosurface_destroy(d);
    // Dropping the user references of these four releases none of them while huge is still in use.
    EXPECT_EQ(cb_big.calls.load() + cb_wide.calls.load() + cb_other.calls.load() + cb_valid.calls.load(), 0);
    videosurface_destroy(huge);   // o (320x240) is the only user left
    EXPECT_EQ(cb_huge.calls.load(), 1);
    EXPECT_EQ(cb_big.calls.load(), 1);    // larger in both dimensions, same view
    EXPECT_EQ(cb_wide.calls.load(), 0);   // not taller than o
    EXPECT_EQ(cb_other.calls.load(), 0);  // another view
    EXPECT_EQ(cb_valid.calls.load(), 0);  // a genuine version of its view
    // wide, other_view and valid_view stay cached, so o holds three weak references.
    EXPECT_EQ(o->weak_reference_count, 3);
    // Releasing o releases the three cached versions with it.
    videosurface_destroy(o);
    EXPECT_EQ(cb_wide.calls.load(), 1);
    EXPECT_EQ(cb_other.calls.load(), 1);
    EXPECT_EQ(cb_valid.calls.load(), 1);
}

TEST(SurfaceLifetime, SharedMemoryStaysAliveForItsViews)
{
    TempDir t;
    videosurface_t* o = videosurface_create(VIDEOSURFACE_PIXEL_FORMAT_YUV420, 64, 48, 0);
    memset(o->y, 0x5a, 64);
    CallbackCount cb;
    videosurface_set_release_callback(o, &cb, CallbackCount::fn);
    videosurface_t* view = videosurface_crop(o, 16, 8, 32, 32);
    videosurface_t* view2 = videosurface_crop(view, 2, 2, 16, 16);
    EXPECT_EQ(view2->shared_derived_from, o);   // the owner is never itself a view
    // o holds its own reference plus one for each view.
    EXPECT_EQ(o->strong_reference_count, 3);
    videosurface_destroy(o);
    EXPECT_EQ(cb.calls.load(), 0);
    // view starts 8 rows and 16 columns into o, so this byte is o's first luma pixel, set to 0x5a
    // above.
    EXPECT_EQ(view->y[-8 * view->stride_y - 16], 0x5a);   // still the owner's pixels
    videosurface_destroy(view);
    EXPECT_EQ(cb.calls.load(), 0);
    videosurface_destroy(view2);
    // The owner's callback fires only when the last view goes.
    EXPECT_EQ(cb.calls.load(), 1);
}

TEST(SurfaceLifetime, AttachmentsAreReleasedWithTheMemory)
{
    videosurface_t* s = videosurface_create(VIDEOSURFACE_PIXEL_FORMAT_YUV420, 64, 48, 0);
    mhint_t* mh = mhint_create(64, 48, true);
    // s takes its own mhint reference, so the count is 2 before the derived copy.
    s->mh = mhint_reference(mh);
    videosurface_t* view = videosurface_derived_copy(s);
    // The derived copy adds the third reference.
    EXPECT_EQ(mh->reference_count, 3);
    videosurface_destroy(s);   // the view keeps s and its attachments
    EXPECT_EQ(mh->reference_count, 3);
    videosurface_destroy(view);
    // With the view gone, s goes too and its mhint reference with it, leaving the test's own.
    EXPECT_EQ(mh->reference_count, 1);
    mhint_destroy(mh);
}

TEST(SurfaceLifetime, RtpSurfaceReleasesItsPackets)
{
    rtp_context_t* rtp = zq_media_get_default_rtp_context();
    ASSERT_NE(rtp, nullptr);
    uint32_t before = 0;
    rtp_stats(rtp, &before, nullptr);
    videosurface_t* s = videosurface_create(VIDEOSURFACE_PIXEL_FORMAT_RTP, 640, 360, 0);
    // The RTP surface's block is a videosurface_rtp_block, and the test appends three packets to
    // it.
    auto* block = static_cast<videosurface_rtp_block*>(s->mem);
    for (int i = 0; i < 3; i++)
        block->packets[block->num_packets++] = rtp_packet_create_empty_packet(rtp, 100);
    uint32_t during = 0;
    rtp_stats(rtp, &during, nullptr);
    // The RTP context counts the three new packets.
    EXPECT_EQ(during, before + 3);
    videosurface_destroy(s);
    uint32_t after = 0;
    rtp_stats(rtp, &after, nullptr);
    // Destroying the surface releases its three packets.
    EXPECT_EQ(after, before);
}

TEST(SurfaceLifetime, SafeDestroy)
{
    videosurface_t* none = nullptr;
    // A null pointer and a pointer to null are both accepted; for a real surface the pointer is
    // cleared.
    videosurface_safe_destroy(&none, true);
    videosurface_safe_destroy(nullptr, true);
    videosurface_t* s = videosurface_create(VIDEOSURFACE_PIXEL_FORMAT_YUV420, 16, 16, 0);
    videosurface_safe_destroy(&s, true);
    EXPECT_EQ(s, nullptr);
}

#ifdef VS_COUNT_MALLOC
// Counts the test thread's own allocations (other threads, such as the
// media clock's, may allocate meanwhile).
std::atomic<long> g_mallocs{0};
thread_local bool g_counting = false;
// Malloc hook: counts each allocation made while g_counting is set on this thread.
void count_malloc(const volatile void*, size_t)
{
    if (g_counting)
        g_mallocs++;
}
// Frees are not counted.
void ignore_free(const volatile void*) {}

TEST(SurfaceLifetime, CreateAndDestroyUseNoHeap)
{
    // Warm the allocators' classes first; later cycles reuse their blocks.
    for (int i = 0; i < 8; i++) {
        videosurface_t* a = videosurface_create(VIDEOSURFACE_PIXEL_FORMAT_YUV420, 1280, 720, 0);
        videosurface_t* b = videosurface_crop(a, 0, 0, 640, 360);
        videosurface_destroy(b);
        videosurface_destroy(a);
    }
    // From here on, ASan reports every allocation to count_malloc.
    __sanitizer_install_malloc_and_free_hooks(count_malloc, ignore_free);
    g_counting = true;
    // A thousand create, crop and destroy cycles must make no heap allocation.
    for (int i = 0; i < 1000; i++) {
        videosurface_t* a = videosurface_create(VIDEOSURFACE_PIXEL_FORMAT_YUV420, 1280, 720, 0);
        videosurface_t* b = videosurface_crop(a, 0, 0, 640, 360);
        videosurface_destroy(b);
        videosurface_destroy(a);
    }
    g_counting = false;
    EXPECT_EQ(g_mallocs.load(), 0);
    // The counter does see heap use.
    g_counting = true;
    // volatile keeps this malloc from being removed, so a count of exactly 1 shows the hook sees
    // heap use.
    void* volatile p = malloc(16);
    g_counting = false;
    free(p);
    EXPECT_EQ(g_mallocs.load(), 1);
}
#endif

TEST(SurfaceStats, EnvironmentTextCarriesTheSurfaceLines)
{
    videosurface_t* s = videosurface_create(VIDEOSURFACE_PIXEL_FORMAT_YUV420, 1280, 720, 0);
    videosurface_stats st;
    videosurface_get_stats(&st);
    EXPECT_GE(st.in_use, 1u);
    // The memory total covers at least this surface's 1755136-byte block from the layout table.
    EXPECT_GE(st.memory, 1755136u);
    EXPECT_EQ(st.gpu_in_use, 0u);
    char text[16384];
    media_environment_get_stats(nullptr, text, sizeof(text));
    // The environment's stats text must carry the same surface count.
    const std::string want = "Videosurfaces " + std::to_string(st.in_use) + " (max ";
    EXPECT_NE(std::string(text).find(want), std::string::npos) << text;
    EXPECT_NE(std::string(text).find("videosurface block allocator]"), std::string::npos);
    videosurface_destroy(s);
    // Reset and periodic work are called here with no result checked.
    videosurface_reset_stats();
    videosurface_periodic_stuff();
}

using SurfaceDeath = testing::Test;

TEST(SurfaceDeath, MisuseStops)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // safe_destroy with true requires exactly one reference in total, so the extra strong
    // reference stops it.
    EXPECT_DEATH(
        {
            videosurface_t* s = videosurface_create(VIDEOSURFACE_PIXEL_FORMAT_YUV420, 16, 16, 0);
            videosurface_reference(s);
            videosurface_safe_destroy(&s, true);
        },
        "strong_reference_count \\+ \\(\\*surf\\)->weak_reference_count\\)==1");
    // A release callback can be set only once.
    EXPECT_DEATH(
        {
            videosurface_t* s = videosurface_create(VIDEOSURFACE_PIXEL_FORMAT_YUV420, 16, 16, 0);
            videosurface_set_release_callback(s, nullptr, CallbackCount::fn);
            videosurface_set_release_callback(s, nullptr, CallbackCount::fn);
        },
        "surf->release_callback==0");
    // Media assertions and dumps print on standard output.
    EXPECT_DEATH((dup2(2, 1), videosurface_create(VIDEOSURFACE_PIXEL_FORMAT_YUV_NV12, 641, 360, 0)),
                 "videosurface_validate failed dimension check YUV_NV12 641x360");
    // dup2 runs inside the dying statement, so only the child's standard output goes to standard
    // error, where the death test matches. NONE passes the dimension rule but fails validation of
    // the created surface.
    EXPECT_DEATH((dup2(2, 1), videosurface_create(VIDEOSURFACE_PIXEL_FORMAT_NONE, 16, 16, 0)),
                 "reason=validate failed(.|\n)*surf->fmt!=VIDEOSURFACE_PIXEL_FORMAT_NONE");
    // JPEG creation stops on an assertion in the videosurface source.
    EXPECT_DEATH(videosurface_create(VIDEOSURFACE_PIXEL_FORMAT_JPEG, 16, 16, 0), "media/video/videosurface/videosurface.*`0'");
    // The alpha flag is allowed only with YUV420 and YUV_NV12_GPU.
    EXPECT_DEATH(videosurface_create(VIDEOSURFACE_PIXEL_FORMAT_YUV422, 16, 16, VIDEOSURFACE_FLAG_ALPHA),
                 "\\(VIDEOSURFACE_PIXEL_FORMAT_YUV420==fmt\\) \\|\\|\\(VIDEOSURFACE_PIXEL_FORMAT_YUV_NV12_GPU==fmt\\)");
    // Overwriting marker2 makes validate stop.
    EXPECT_DEATH(
        {
            videosurface_t* s = videosurface_create(VIDEOSURFACE_PIXEL_FORMAT_YUV420, 16, 16, 0);
            s->marker2 = 0;
            videosurface_validate(s);
        },
        "surf->marker2==VIDEOSURFACE_MARKER_VALUE");
    // Flipping a bit of the RTP block's marker makes destroy stop on a marker check failure.
    EXPECT_DEATH(
        {
            dup2(2, 1);
            videosurface_t* s = videosurface_create(VIDEOSURFACE_PIXEL_FORMAT_RTP, 16, 16, 0);
            static_cast<videosurface_rtp_block*>(s->mem)->marker ^= 1;
            videosurface_destroy(s);
        },
        "media marker check failed \\[none;");
}

} // namespace
