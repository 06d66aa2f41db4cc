/*
 * Keeps motion hints for a picture: a reference-counted header plus one record per 16x16
 * macroblock, held in blocks from one shared block allocator that the first caller creates.
 * mhint_create sizes the macroblock array from the picture size and places a marker word after it,
 * which the reference, check and destroy paths pass to media_marker_check. mhint_serialize and
 * mhint_deserialize convert to and from a big-endian form of a header followed by 8 bytes per
 * macroblock, and mhint_fwrite and mhint_fread move that form through a file. Each reference taken
 * should be dropped through mhint_destroy or mhint_safe_destroy.
 */
#include "media/video/mhint/mhint.h"

#include <atomic>
#include <cstring>

#include "common/zq_environment/zq_environment.h"
#include "common/zq_environment/zq_environment_assert.h"
#include "media/media_common/include/media_marker.h"
#include "media/media_common/media_environment/media_block_allocator.h"
#include "media/media_common/media_environment/media_environment.h"

// Calls zq_fatal_assert_fail with the expression text, line and function when expr is false.
#define MH_ASSERT(expr) \
    ((expr) ? (void)0 : zq_fatal_assert_fail(#expr, "media/video/mhint/mhint", __LINE__, __PRETTY_FUNCTION__))

namespace {

// Passed to media_block_allocator_create, and mhint_max_macroblocks treats it as the most bytes
// one macroblock array plus its slack may take.
constexpr uint32_t kMaxAllocation = 2097152;
// Extra bytes after each macroblock array, where the marker word lives.
constexpr uint32_t kArraySlack = 1024;

// g_started lets only the first caller build the allocator, and g_ready, stored with release order
// after g_allocator is set, tells the others it can be read.
std::atomic<int> g_started{0};
std::atomic<int> g_ready{0};
media_block_allocator* g_allocator = nullptr;

media_block_allocator* allocator()
{
    if (g_ready.load(std::memory_order_acquire))
        return g_allocator;
    int expected = 0;
    // The thread that wins the exchange creates and registers the allocator, while every other
    // thread sleeps in steps of 1 until g_ready is published, so only one allocator is made.
    if (g_started.compare_exchange_strong(expected, 1)) {
        media_environment_t* env = nullptr;
        ensure_media_environment(&env);
        g_allocator = media_block_allocator_create(env->allocator, "mhint block allocator", 4, kMaxAllocation, 0, false);
        media_environment_register_block_allocator(env, g_allocator);
        g_ready.store(1, std::memory_order_release);
    } else {
        while (!g_ready.load(std::memory_order_acquire))
            zq_sleep(1);
    }
    return g_allocator;
}

// Rounds a pixel count up to whole 16-pixel macroblocks: 360 gives (360 + 15) / 16 = 23, and 0
// gives 0.
int mb_count(int pixels)
{
    return (pixels + 15) / 16;
}

// Uses g_allocator directly, which is set because every hint comes from mhint_create through
// allocator().
void release(mhint_t* mh)
{
    media_block_free(g_allocator, mh->macroblocks);
    media_block_free(g_allocator, mh);
}

void put16(uint8_t* p, uint32_t v)
{
    p[0] = uint8_t(v >> 8);
    p[1] = uint8_t(v);
}

// Writes v big-endian, most significant byte first, as get64 reads it back.
void put64(uint8_t* p, uint64_t v)
{
    for (int i = 0; i < 8; i++)
        p[i] = uint8_t(v >> (56 - 8 * i));
}

uint32_t get16(const uint8_t* p)
{
    return (uint32_t(p[0]) << 8) | p[1];
}

uint64_t get64(const uint8_t* p)
{
    uint64_t v = 0;
    for (int i = 0; i < 8; i++)
        v = (v << 8) | p[i];
    return v;
}

} // namespace

// The largest macroblock count whose array plus kArraySlack still fits in kMaxAllocation bytes.
int32_t mhint_max_macroblocks()
{
    return int32_t((kMaxAllocation - kArraySlack) / sizeof(mhint_mb_t));
}

// zero clears only the macroblock array, since the header is always cleared. For example, 640x360
// gives 40 x 23 = 920 macroblocks with stride 40.
mhint_t* mhint_create(int width, int height, bool zero)
{
    media_block_allocator* a = allocator();
    auto* mh = static_cast<mhint_t*>(media_block_alloc(a, sizeof(mhint_t), nullptr));
    MH_ASSERT(mh!=0);
    memset(mh, 0, sizeof(*mh));
    const int mb_width = mb_count(width);
    const int mb_height = mb_count(height);
    const int num_mbs = mb_width * mb_height;
    const uint32_t array_bytes = uint32_t(num_mbs) * sizeof(mhint_mb_t);
    void* mem = media_block_alloc(a, array_bytes + kArraySlack, nullptr);
    MH_ASSERT(mem!=0);
    mh->macroblocks = static_cast<mhint_mb_t*>(mem);
    // The marker word sits right after the array (inside the slack), 4-byte aligned.
    mh->marker = reinterpret_cast<uint32_t*>(static_cast<uint8_t*>(mem) + array_bytes);
    media_marker_init(mh->marker);
    if (zero)
        memset(mem, 0, array_bytes);
    mh->width = int16_t(width);
    mh->height = int16_t(height);
    mh->stride = int16_t(mb_width);
    mh->mb_width = int16_t(mb_width);
    mh->mb_height = int16_t(mb_height);
    mh->num_mbs = num_mbs;
    // The creator holds the first reference.
    mh->reference_count = 1;
    mh->reference_sample_time = 0;
    return mh;
}

mhint_t* mhint_reference(mhint_t* mh)
{
    if (mh == nullptr)
        return nullptr;
    // Increments atomically, and prev must have been positive, so referencing a hint whose count
    // already reached zero trips the assertion.
    const int32_t prev = std::atomic_ref<int32_t>(mh->reference_count).fetch_add(1);
    media_marker_check(mh->marker, "mhint reference");
    MH_ASSERT(prev>0);
    return mh;
}

void mhint_destroy(mhint_t* mh)
{
    MH_ASSERT(mh!=0);
    // Only the call that drops the count from 1 to 0 destroys the marker and frees both blocks.
    const int32_t prev = std::atomic_ref<int32_t>(mh->reference_count).fetch_sub(1);
    MH_ASSERT(prev>0);
    if (prev == 1) {
        media_marker_destroy(mh->marker, "mhint destroy");
        release(mh);
    }
}

void mhint_safe_destroy(mhint_t** p)
{
    if (p == nullptr || *p == nullptr)
        return;
    mhint_t* mh = *p;
    media_marker_check(mh->marker, "mhint safe destroy deref");
    // The caller's pointer is nulled even when other references remain, so this handle cannot be
    // used again.
    const int32_t prev = std::atomic_ref<int32_t>(mh->reference_count).fetch_sub(1);
    MH_ASSERT(prev>0);
    *p = nullptr;
    // On the last reference the marker is checked and set to MEDIA_MARKER_DEAD before both blocks
    // are freed.
    if (prev == 1) {
        media_marker_check(mh->marker, "mhint safe destroy");
        *mh->marker = MEDIA_MARKER_DEAD;
        release(mh);
    }
}

void mhint_clear(mhint_t* mh)
{
    if (mh == nullptr)
        return;
    // Zeroes every macroblock record but keeps the sizes, times and reference count.
    memset(mh->macroblocks, 0, size_t(mh->num_mbs) * sizeof(mhint_mb_t));
}

void mhint_set_reference_sample_time(mhint_t* mh, uint64_t t)
{
    if (mh != nullptr)
        mh->reference_sample_time = t;
}

uint64_t mhint_get_reference_sample_time(mhint_t* mh)
{
    return mh != nullptr ? mh->reference_sample_time : 0;
}

void mhint_check(mhint_t* mh)
{
    if (mh == nullptr)
        return;
    MH_ASSERT(mh->reference_count>0);
    media_marker_check(mh->marker, "mhint check");
}

mhint_mb_t* mhint_get_mb(mhint_t* mh, int column, int row)
{
    // Macroblocks are stored row-major with stride records per row, and the assertion bounds the
    // flat index.
    const int n = row * mh->stride + column;
    MH_ASSERT((n>=0)&&(n<mh->num_mbs));
    return &mh->macroblocks[n];
}

void mhint_compare(mhint_t* a, mhint_t* b)
{
    printf("mhint_compare: %p %p\n", static_cast<void*>(a), static_cast<void*>(b));
    if (a == nullptr || b == nullptr)
        return;
    // A width or height mismatch stops the comparison, since the grids differ, and each macroblock
    // is compared only on flags and mode. The closing ok line prints whenever both pointers are
    // non-null.
    if (a->width != b->width) {
        printf("mhint compare: width error\n");
    } else if (a->height != b->height) {
        printf("mhint compare: height error\n");
    } else {
        if (a->surface_sample_time != b->surface_sample_time)
            printf("mhint compare: surface_sample_time error\n");
        if (a->reference_sample_time != b->reference_sample_time)
            printf("mhint compare: reference_surface_sample_time error\n");
        if (a->intra_frame != b->intra_frame)
            printf("mhint compare: intra_frame error\n");
        if (a->is_reference != b->is_reference)
            printf("mhint compare: is_reference error\n");
        for (int r = 0; r < a->mb_height; r++) {
            for (int c = 0; c < a->mb_width; c++) {
                const mhint_mb_t* x = mhint_get_mb(a, c, r);
                const mhint_mb_t* y = mhint_get_mb(b, c, r);
                if (x->flags != y->flags)
                    printf("mhint compare: (%d,%d) flags error\n", c, r);
                if (x->mode != y->mode)
                    printf("mhint compare: (%d,%d) mode error\n", c, r);
            }
        }
    }
    printf("mhint compare: ok\n");
}

uint32_t mhint_serialized_size(int width, int height)
{
    // 64 header bytes plus 8 per macroblock, so 640x360 gives 40 * 23 * 8 + 64 = 7424.
    return uint32_t(((width + 15) >> 4) * ((height + 15) >> 4) * 8 + 64);
}

uint32_t mhint_serialize(mhint_t* mh, uint8_t* buf, uint32_t size)
{
    // Returns 0 and writes nothing when buf is shorter than the full form.
    const uint32_t total = 8u * uint32_t(mh->mb_width) * uint32_t(mh->mb_height) + MHINT_FORM_HEADER_SIZE;
    if (size < total)
        return 0;
    // The header holds the version at 0, width at 2, height at 4, reference time at 6 and surface
    // time at 14, with the rest zero.
    memset(buf, 0, MHINT_FORM_HEADER_SIZE);
    put16(buf, MHINT_FORM_VERSION);
    put16(buf + 2, uint16_t(mh->width));
    put16(buf + 4, uint16_t(mh->height));
    put64(buf + 6, mh->reference_sample_time);
    put64(buf + 14, mh->surface_sample_time);
    uint8_t* p = buf + MHINT_FORM_HEADER_SIZE;
    // Each macroblock takes 8 bytes: flags, mode, extra0, extra1, then mv_x and mv_y as 16-bit
    // big-endian.
    for (int i = 0; i < mh->mb_width * mh->mb_height; i++, p += 8) {
        const mhint_mb_t& mb = mh->macroblocks[i];
        p[0] = mb.flags;
        p[1] = mb.mode;
        p[2] = mb.extra0;
        p[3] = mb.extra1;
        put16(p + 4, uint16_t(mb.mv_x));
        put16(p + 6, uint16_t(mb.mv_y));
    }
    return total;
}

uint32_t mhint_deserialize(mhint_t** out, const uint8_t* buf, uint32_t length)
{
    *out = nullptr;
    // *out is null on every refusal. Two or more bytes with the right version are accepted, with a
    // missing width, height or time read as 0.
    if (buf == nullptr || length < 2 || get16(buf) != MHINT_FORM_VERSION)
        return 0;
    const int width = length >= 4 ? int(get16(buf + 2)) : 0;
    const int height = length >= 6 ? int(get16(buf + 4)) : 0;
    // The size comes from the file: refuse what the allocator cannot hold
    // rather than stop on its assertion.
    if (int64_t(mb_count(width)) * mb_count(height) > mhint_max_macroblocks())
        return 0;
    // The array is zeroed, so macroblocks the input does not reach stay zero.
    mhint_t* mh = mhint_create(width, height, true);
    mh->reference_sample_time = length >= 14 ? get64(buf + 6) : 0;
    mh->surface_sample_time = length >= 22 ? get64(buf + 14) : 0;
    const uint32_t full = MHINT_FORM_HEADER_SIZE + 8u * uint32_t(mh->num_mbs);
    // At most the full form is read, and the return value counts the bytes taken: 10 bytes of a
    // 640x360 form return 10 and fill no macroblock.
    const uint32_t used = length < full ? length : full;
    // The copy goes byte by byte so a record cut mid-field keeps its leading bytes: if a record
    // ends after its byte 4, mv_x holds that high byte with a zero low byte.
    for (uint32_t off = MHINT_FORM_HEADER_SIZE; off < used; off++) {
        const uint32_t i = (off - MHINT_FORM_HEADER_SIZE) / 8;
        const uint32_t field = (off - MHINT_FORM_HEADER_SIZE) % 8;
        mhint_mb_t& mb = mh->macroblocks[i];
        const uint8_t b = buf[off];
        switch (field) {
        case 0: mb.flags = b; break;
        case 1: mb.mode = b; break;
        case 2: mb.extra0 = b; break;
        case 3: mb.extra1 = b; break;
        case 4: mb.mv_x = int16_t(uint16_t(b) << 8); break;
        case 5: mb.mv_x = int16_t(uint16_t(mb.mv_x) | b); break;
        case 6: mb.mv_y = int16_t(uint16_t(b) << 8); break;
        default: mb.mv_y = int16_t(uint16_t(mb.mv_y) | b); break;
        }
    }
    *out = mh;
    return used;
}

void mhint_fwrite(FILE* file, mhint_t* mh)
{
    // The buffer is sized from the hint's own width and height, so serialize is expected to fill
    // it exactly, as the assertion below requires.
    const uint32_t buffer_size = mhint_serialized_size(mh->width, mh->height);
    auto* buffer = static_cast<uint8_t*>(media_block_alloc(allocator(), buffer_size, nullptr));
    MH_ASSERT(buffer!=0);
    const uint32_t sz = mhint_serialize(mh, buffer, buffer_size);
    MH_ASSERT(sz==buffer_size);
    fwrite(buffer, 1, sz, file);
    media_block_free(g_allocator, buffer);
}

mhint_t* mhint_fread(FILE* file, int width, int height)
{
    // Reads exactly the form size for the given picture size, and a short read returns null.
    const uint32_t size = mhint_serialized_size(width, height);
    auto* buffer = static_cast<uint8_t*>(media_block_alloc(allocator(), size, nullptr));
    if (buffer == nullptr) {
        printf("mhint_fread: read failed\n");
        return nullptr;
    }
    mhint_t* mh = nullptr;
    if (fread(buffer, 1, size, file) != size) {
        printf("mhint_fread: read failed\n");
    } else {
        const uint32_t consumed = mhint_deserialize(&mh, buffer, size);
        // A short consume is only reported, and the hint is kept unless its picture size differs.
        if (consumed != size)
            printf("mhint_fread: deserialize failed %u\n", size);
        // A form of another picture size would misalign every later record.
        if (mh != nullptr && (uint16_t(mh->width) != uint16_t(width) || uint16_t(mh->height) != uint16_t(height)))
            mhint_safe_destroy(&mh);
    }
    // The scratch block is freed on every path once it was allocated.
    media_block_free(g_allocator, buffer);
    return mh;
}
