// The process-wide blob table: an open-addressed hash of handles to blobs,
// all memory from one block allocator.
#include "media/media_framework/engine/mf_blob.h"

#include <cstring>

#include "common/memory_allocator/memory_allocator_interface.h"
#include "common/zq_environment/zq_environment.h"
#include "common/zq_environment/zq_environment_assert.h"
#include "common/zq_media_log/zq_media_log.h"
#include "media/audio/wav_file/zq_wav_file.h"
#include "media/media_common/media_environment/media_block_allocator.h"
#include "media/media_common/media_environment/media_environment.h"
#include "media/media_common/zq_media_util/zq_media_util.h"
#include "media/media_framework/engine/mf_crc32c.h"
#include "media/video/colourspace/colourspace.h"
#include "media/video/videosurface/videosurface.h"

namespace {

constexpr int kMfLog = 3;
constexpr int kAudioLog = 6;

// The lock covers registration, reference counts and removal. entries has max_blobs slots, a power
// of two so an index can be masked. num_blob, peak and refused are also read without the lock by
// the counter getters.
struct blob_table
{
    media_environment* environment;
    media_block_allocator* allocator;
    zq_lock_t lock;
    uint32_t num_blob;
    uint32_t peak;
    uint32_t refused;
    uint32_t max_blobs;
    blob_hash_entry_t* entries;
};

blob_table g_table;
// Only the mf_blob_init caller that wins the 0 to 1 exchange builds the table, and it stores 2
// once every field is set.
int g_state = 0;  // 0 none, 1 being set up, 2 ready
// Stays 0 until mf_blob_init, unless mf_blob_set_limit stores a value first.
uint32_t g_blob_limit = 0;

bool ready()
{
    return __atomic_load_n(&g_state, __ATOMIC_ACQUIRE) == 2;
}

uint32_t index_of(uint64_t handle)
{
    // The mask keeps the low bits of the CRC: with max_blobs 1024 it keeps the low 10 bits.
    return mf_crc32c_u64(handle) & (g_table.max_blobs - 1);
}

// Linear probe that visits each slot at most once. It does not stop at an empty slot because
// removal can empty a slot in the middle of a probe run, so a miss scans the whole table. Empty
// slots hold handle 0, so looking up 0 finds a free slot, and callers then see a null blob. The
// acquire load pairs with the release stores in do_register and mf_blob_destroy.
blob_hash_entry_t* lookup_entry(uint64_t handle)
{
    uint32_t i = index_of(handle);
    for (uint32_t k = 0; k < g_table.max_blobs; ++k) {
        blob_hash_entry_t* e = &g_table.entries[i];
        if (__atomic_load_n(&e->handle, __ATOMIC_ACQUIRE) == handle)
            return e;
        i = (i + 1) & (g_table.max_blobs - 1);
    }
    return nullptr;
}

// Refuses when the table is full, when the live count has reached the limit, or when the handle is
// already live, and counts each refusal. Since num_blob < max_blobs here, the probe for a free
// slot always ends.
bool do_register(mf_blob_t* b)
{
    zq_lock(&g_table.lock);
    const uint32_t limit = __atomic_load_n(&g_blob_limit, __ATOMIC_RELAXED);
    if (g_table.num_blob >= g_table.max_blobs || g_table.num_blob >= limit) {
        __atomic_fetch_add(&g_table.refused, 1u, __ATOMIC_RELAXED);
        zq_unlock(&g_table.lock);
        return false;
    }
    blob_hash_entry_t* existing = lookup_entry(b->handle);
    if (existing != nullptr && existing->blob != nullptr) {
        // A live handle is never registered twice: the caller's blob is refused.
        zq_media_logf(kMfLog, 4, "blob handle %L64u reused %p", b->handle, static_cast<void*>(existing->blob));
        __atomic_fetch_add(&g_table.refused, 1u, __ATOMIC_RELAXED);
        zq_unlock(&g_table.lock);
        return false;
    }
    const uint32_t n = g_table.num_blob + 1;
    __atomic_store_n(&g_table.num_blob, n, __ATOMIC_RELAXED);
    if (n > g_table.peak)
        __atomic_store_n(&g_table.peak, n, __ATOMIC_RELAXED);
    uint32_t i = index_of(b->handle);
    while (g_table.entries[i].blob != nullptr)
        i = (i + 1) & (g_table.max_blobs - 1);
    // The blob pointer is published before the handle, so a lookup without the lock that matches
    // the handle also sees the blob.
    __atomic_store_n(&g_table.entries[i].blob, b, __ATOMIC_RELEASE);
    __atomic_store_n(&g_table.entries[i].handle, b->handle, __ATOMIC_RELEASE);
    zq_unlock(&g_table.lock);
    return true;
}

// One block holds the header followed by length payload bytes. The size is summed in 64 bits so a
// length near 4 GiB cannot wrap before the 128 MiB cap check. Only the header is zeroed; the blob
// starts with one reference and no original.
mf_blob_t* allocate(uint64_t handle, uint32_t length)
{
    const uint64_t size = sizeof(mf_blob_t) + uint64_t(length);
    if (size > MF_BLOB_MAX_ALLOCATION) {
        zq_media_logf(kMfLog, 4, "Could not allocate blob %L64u %d\n", handle, int(length));
        return nullptr;
    }
    void* block = media_block_alloc(g_table.allocator, uint32_t(size), nullptr);
    if (block == nullptr) {
        zq_media_logf(kMfLog, 4, "Could not allocate blob %L64u %d\n", handle, int(length));
        return nullptr;
    }
    mf_blob_t* b = static_cast<mf_blob_t*>(block);
    memset(static_cast<void*>(b), 0, sizeof(*b));
    b->handle = handle;
    b->reference_count = 1;
    return b;
}

} // namespace

// Callers that lose the exchange sleep in 1 ms steps until the winner finishes. Later calls return
// at once, so their max_blobs_log2 is ignored.
void mf_blob_init(media_environment* environment, uint32_t max_blobs_log2)
{
    if (ready())
        return;
    int expected = 0;
    if (!__atomic_compare_exchange_n(&g_state, &expected, 1, false, __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE)) {
        while (!ready())
            zq_sleep(1);
        return;
    }
    ensure_media_environment(&environment);
    ZQ_FATAL_ASSERT(max_blobs_log2 < 32);
    g_table.environment = environment;
    g_table.allocator = media_block_allocator_create(environment->allocator, "blob block allocator", 4,
                                                     int(MF_BLOB_MAX_ALLOCATION), 0, false);
    ZQ_FATAL_ASSERT(g_table.allocator!=0);
    zq_lock_init(&g_table.lock, "mf blob table");
    g_table.max_blobs = 1u << max_blobs_log2;
    g_table.entries = static_cast<blob_hash_entry_t*>(
        environment->allocator->allocateStatic(uint32_t(sizeof(blob_hash_entry_t) * g_table.max_blobs), "mf blobs"));
    ZQ_FATAL_ASSERT(g_table.entries!=0);
    memset(g_table.entries, 0, sizeof(blob_hash_entry_t) * g_table.max_blobs);
    uint32_t zero = 0;
    // Exchanging only from 0 keeps a limit set earlier. For example, log2 10 gives 1024 slots and,
    // by default, a limit of 1024.
    __atomic_compare_exchange_n(&g_blob_limit, &zero, g_table.max_blobs, false, __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE);
    // This release store publishes every table field to the acquire load in ready().
    __atomic_store_n(&g_state, 2, __ATOMIC_RELEASE);
}

bool mf_blob_create(uint64_t handle, const uint8_t* bytes, uint32_t length, blob_format_t format)
{
    if (!ready())
        return false;
    mf_blob_t* b = allocate(handle, length);
    if (b == nullptr)
        return false;
    // The payload lives right after the header in the same block, so a single free releases both.
    b->data = reinterpret_cast<uint8_t*>(b + 1);
    b->data_size = length;
    b->fmt = format;
    // With length 0 the bytes pointer is never read.
    if (length > 0)
        memcpy(b->data, bytes, length);
    if (!do_register(b)) {
        media_block_free(g_table.allocator, b);
        return false;
    }
    return true;
}

// A copy holds no bytes of its own: it records source as its original and keeps the reference
// taken here until the copy is destroyed. On any failure that reference is dropped again through
// mf_blob_destroy.
bool mf_blob_copy(uint64_t source, uint64_t destination)
{
    if (!mf_blob_try_reference(source))
        return false;
    mf_blob_t* b = allocate(destination, 0);
    if (b != nullptr) {
        b->original = source;
        if (do_register(b))
            return true;
        media_block_free(g_table.allocator, b);
    }
    mf_blob_destroy(source);
    return false;
}

void mf_blob_reference(uint64_t handle)
{
    // A missing blob is the caller's mistake: refused with a log line, never acted on.
    if (!mf_blob_try_reference(handle))
        zq_media_logf(kMfLog, 4, "mf_blob_reference: no live blob %L64u", handle);
}

// Refuses a blob whose count has already reached zero. The check and the increment share the lock,
// so a destroy cannot free the blob between them.
bool mf_blob_try_reference(uint64_t handle)
{
    if (!ready())
        return false;
    zq_lock(&g_table.lock);
    blob_hash_entry_t* e = lookup_entry(handle);
    const bool ok = e != nullptr && e->blob != nullptr && e->blob->reference_count > 0;
    if (ok)
        e->blob->reference_count++;
    zq_unlock(&g_table.lock);
    return ok;
}

// Each pass drops one reference. When a blob's count reaches zero, it is removed and freed, and
// the loop moves on to its original, which releases the reference mf_blob_copy took. For copy C of
// A (A holds 2), destroying C frees C and leaves A at 1. The loop stops at the first blob that is
// missing or still referenced.
void mf_blob_destroy(uint64_t handle)
{
    if (!ready())
        return;
    while (handle != 0) {
        zq_lock(&g_table.lock);
        blob_hash_entry_t* e = lookup_entry(handle);
        if (e == nullptr || e->blob == nullptr || e->blob->reference_count <= 0) {
            zq_unlock(&g_table.lock);
            return;
        }
        mf_blob_t* b = e->blob;
        if (--b->reference_count > 0) {
            zq_unlock(&g_table.lock);
            return;
        }
        const uint64_t original = b->original;
        // The surface is read before the block is freed, because id lives inside the block. Only
        // image blobs keep a surface in the union.
        videosurface* surface = b->fmt == BLOB_FORMAT_IMAGE_ARGB ? b->id.surf : nullptr;
        __atomic_store_n(&e->handle, uint64_t(0), __ATOMIC_RELEASE);
        __atomic_store_n(&e->blob, static_cast<mf_blob_t*>(nullptr), __ATOMIC_RELEASE);
        ZQ_FATAL_ASSERT(g_table.num_blob > 0);
        __atomic_store_n(&g_table.num_blob, g_table.num_blob - 1, __ATOMIC_RELAXED);
        zq_unlock(&g_table.lock);
        media_block_free(g_table.allocator, b);
        // The surface is destroyed after the lock is released.
        if (surface != nullptr)
            videosurface_destroy(surface);
        handle = original;
    }
}

// Takes neither the lock nor a reference; it returns whatever blob the slot holds.
mf_blob_t* mf_blob_lookup(uint64_t handle)
{
    if (!ready())
        return nullptr;
    blob_hash_entry_t* e = lookup_entry(handle);
    return e != nullptr ? __atomic_load_n(&e->blob, __ATOMIC_ACQUIRE) : nullptr;
}

mf_blob_t* mf_blob_lookup_original(uint64_t handle)
{
    mf_blob_t* b = mf_blob_lookup(handle);
    // The hop count bounds the walk to the root at max_blobs steps, returning null past that, so a
    // loop of original links cannot spin forever.
    for (uint32_t hops = 0; b != nullptr && b->original != 0; ++hops) {
        if (hops > g_table.max_blobs)
            return nullptr;
        b = mf_blob_lookup(b->original);
    }
    return b;
}

// Each step of the walk to the root takes the lock. The caller receives a new surface reference
// from videosurface_reference and must release it. Returns null for a missing root, a non-image
// root, or one without a surface yet.
videosurface* mf_blob_get_videosurface(uint64_t handle)
{
    if (!ready())
        return nullptr;
    for (uint32_t hops = 0; hops <= g_table.max_blobs; ++hops) {
        zq_lock(&g_table.lock);
        blob_hash_entry_t* e = lookup_entry(handle);
        mf_blob_t* b = e != nullptr ? e->blob : nullptr;
        if (b == nullptr) {
            zq_unlock(&g_table.lock);
            return nullptr;
        }
        if (b->original != 0) {
            handle = b->original;
            zq_unlock(&g_table.lock);
            continue;
        }
        videosurface* s = nullptr;
        if (b->fmt == BLOB_FORMAT_IMAGE_ARGB && b->id.surf != nullptr)
            s = videosurface_reference(b->id.surf);
        zq_unlock(&g_table.lock);
        return s;
    }
    return nullptr;
}

// Builds a YUV420 surface from the blob's ARGB bytes and keeps it in id. A blob that already has a
// surface is refused.
bool mf_blob_set_argb_data(uint64_t handle, int width, int height, int stride)
{
    mf_blob_t* b = mf_blob_lookup(handle);
    if (b == nullptr)
        return false;
    if (b->fmt != BLOB_FORMAT_IMAGE_ARGB || b->id.surf != nullptr) {
        zq_media_logf(kMfLog, 4, "mf_blob_set_argb_data: blob %L64u is not an image without a surface", handle);
        return false;
    }
    // Rows are stride pixels apart: the last row ends at (height - 1) x stride + width.
    const bool shape_ok = width > 0 && height > 0 && stride >= width && width <= 65535 && height <= 65535 &&
                          stride <= 65535;
    // The 65535 caps match the uint16 fields that store the shape. Example: width 100, height 50,
    // stride 128 needs (49 x 128 + 100) x 4 = 25488 bytes.
    const uint64_t needed = shape_ok ? (uint64_t(height - 1) * uint64_t(stride) + uint64_t(width)) * 4 : 0;
    if (!shape_ok || needed > b->data_size) {
        zq_media_logf(kMfLog, 4, "mf_blob_set_argb_data: image %dx%d stride %d refused for %u bytes", width, height,
                      stride, b->data_size);
        return false;
    }
    videosurface* rgb = videosurface_create_from_raw_rgb(width, height, reinterpret_cast<const uint32_t*>(b->data),
                                                         stride, true, nullptr, nullptr);
    if (rgb == nullptr) {
        zq_media_logf(kMfLog, 4, "mf_blob_set_argb_data: no surface for blob %L64u", handle);
        return false;
    }
    rgb->metadata.flags |= VIDEOSURFACE_METADATA_OVERLAY_IMAGE;
    videosurface* yuv = videosurface_convert(rgb, VIDEOSURFACE_PIXEL_FORMAT_YUV420);
    // The RGB surface is only an intermediate step; the blob's bytes stay as they were.
    videosurface_destroy(rgb);
    if (yuv == nullptr) {
        zq_media_logf(kMfLog, 4, "mf_blob_set_argb_data: conversion failed for blob %L64u", handle);
        return false;
    }
    b->id.surf = yuv;
    b->id.width = uint16_t(width);
    b->id.height = uint16_t(height);
    b->id.stride = uint16_t(stride);
    return true;
}

// samples points into the blob's own bytes, so it lives as long as the blob. num_samples counts
// 16-bit values across all channels, and a failed parse clears every audio field.
bool mf_blob_set_wav_data(uint64_t handle)
{
    mf_blob_t* b = mf_blob_lookup(handle);
    if (b == nullptr)
        return false;
    if (b->fmt != BLOB_FORMAT_AUDIO_WAV) {
        zq_media_logf(kMfLog, 4, "mf_blob_set_wav_data: blob %L64u is not a WAV blob", handle);
        return false;
    }
    wav_file_info info;
    memset(&info, 0, sizeof(info));
    wav_file_parse(b->data, int(b->data_size), &info);
    if (!info.valid) {
        zq_media_logf(kAudioLog, 2, "Could not parse WAV blob error %d\n", int(info.error));
        b->audio.samples = nullptr;
        b->audio.num_samples = 0;
        b->audio.channels = 0;
        b->audio.sample_rate = 0;
        return false;
    }
    b->audio.samples = reinterpret_cast<const int16_t*>(info.data);
    b->audio.num_samples = info.data_length / 2;
    b->audio.channels = info.num_channels;
    b->audio.sample_rate = info.sample_rate;
    return true;
}

bool mf_blob_set_pcm16_data(uint64_t handle, int sample_rate, int channels)
{
    mf_blob_t* b = mf_blob_lookup(handle);
    if (b == nullptr)
        return false;
    if (b->fmt != BLOB_FORMAT_AUDIO_PCM16) {
        zq_media_logf(kMfLog, 4, "mf_blob_set_pcm16_data: blob %L64u is not a PCM16 blob", handle);
        return false;
    }
    // The whole payload is taken as samples; an odd last byte is dropped by the halving.
    b->audio.samples = reinterpret_cast<const int16_t*>(b->data);
    b->audio.num_samples = b->data_size / 2;
    b->audio.channels = uint32_t(channels);
    b->audio.sample_rate = uint32_t(sample_rate);
    return true;
}

bool mf_blob_create_wav(uint64_t handle, int sample_rate, const int16_t* samples, int count)
{
    // Bounds are checked in 64 bits before the 32-bit size arithmetic below.
    if (count <= 0 || sample_rate <= 0 || uint64_t(count) * 2 + 44 > MF_BLOB_MAX_ALLOCATION)
        return false;
    const uint32_t data_size = uint32_t(count) * 2;
    const uint32_t total = 44 + data_size;
    // The image is a temporary copy that mf_blob_create copies again, so it is freed whether or
    // not creation worked.
    uint8_t* image = static_cast<uint8_t*>(zq_malloc(total, "wav blob image"));
    if (image == nullptr)
        return false;
    auto put32 = [&](uint32_t at, uint32_t v) {
        for (int i = 0; i < 4; ++i)
            image[at + uint32_t(i)] = uint8_t(v >> (8 * i));
    };
    auto put16 = [&](uint32_t at, uint16_t v) {
        image[at] = uint8_t(v);
        image[at + 1] = uint8_t(v >> 8);
    };
    // Writes a 44-byte header for mono 16-bit PCM: byte rate is rate x 2 and block align is 2. For
    // 1000 samples, the data is 2000 bytes, the total is 2044, and the RIFF size is 2036.
    memcpy(image, "RIFF", 4);
    put32(4, 36 + data_size);
    memcpy(image + 8, "WAVE", 4);
    memcpy(image + 12, "fmt ", 4);
    put32(16, 16);
    put16(20, 1);
    put16(22, 1);
    put32(24, uint32_t(sample_rate));
    put32(28, uint32_t(sample_rate) * 2);
    put16(32, 2);
    put16(34, 16);
    memcpy(image + 36, "data", 4);
    put32(40, data_size);
    // put16 writes samples little-endian whatever the host byte order.
    for (int i = 0; i < count; ++i)
        put16(44 + uint32_t(i) * 2, uint16_t(samples[i]));
    bool ok = mf_blob_create(handle, image, total, BLOB_FORMAT_AUDIO_WAV);
    if (ok)
        ok = mf_blob_set_wav_data(handle);
    zq_free(image);
    return ok;
}

// Each getter returns 0 before mf_blob_init has finished.
uint32_t mf_get_num_blobs()
{
    return ready() ? __atomic_load_n(&g_table.num_blob, __ATOMIC_RELAXED) : 0;
}

uint32_t mf_get_max_blobs_in_use()
{
    // The peak only ever rises.
    return ready() ? __atomic_load_n(&g_table.peak, __ATOMIC_RELAXED) : 0;
}

uint32_t mf_get_blob_creation_failures()
{
    // Counts table refusals (full, at the limit, duplicate handle) but not allocation failures.
    return ready() ? __atomic_load_n(&g_table.refused, __ATOMIC_RELAXED) : 0;
}

void mf_blob_set_limit(uint32_t limit)
{
    // Can be set before mf_blob_init, which then keeps it. Lowering it below the live count only
    // refuses new blobs, and a value above max_blobs still meets the table-size check.
    __atomic_store_n(&g_blob_limit, limit, __ATOMIC_RELAXED);
}

uint32_t mf_blob_get_limit()
{
    return __atomic_load_n(&g_blob_limit, __ATOMIC_RELAXED);
}
