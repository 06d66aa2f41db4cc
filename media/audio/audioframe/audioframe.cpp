/*
 * Manages reference-counted audio frames, each one block from its context's frames allocator
 * holding the header, the interleaved samples right after it and a 16-bit trailer guard past the
 * samples. Calls given a null context fall back to a default context that is built lazily and
 * shared by all threads. Creation sets one reference, and referencing and destroying adjust the
 * count. Every reference change first validates the header marker, the count and the trailer. The
 * last release marks the header dead, frees the block and then drops one reference on the parent
 * frame, repeating up the chain.
 */
#include "media/audio/audioframe/audioframe.h"

#include <atomic>
#include <cstdio>
#include <cstring>

#include "common/memory_allocator/memory_allocator.h"
#include "common/zq_environment/zq_environment.h"
#include "common/zq_environment/zq_environment_assert.h"
#include "media/audio/audio_util/audio_util.h"
#include "media/media_common/media_environment/media_block_allocator.h"
#include "media/media_common/media_environment/media_environment.h"
#include "media/media_common/zq_media_util/zq_media_assert.h"

// Lookup tables indexed by audio_sample_type value; for example AS_S16_STEREO (3) has 2 channels
// and 4 bytes per sample, and AS_FLOAT_LCRA (8) has 4 channels and 16 bytes. The header's inline
// accessors read them and send any index outside 0..9 to entry 0.
const int audio_sample_num_channels_array[10] = {0, 1, 1, 2, 2, 3, 3, 4, 4, 1};
const int audio_sample_size_bytes_array[10] = {0, 2, 4, 4, 8, 6, 12, 8, 16, 1};
const bool audio_sample_is_float_type_array[10] = {false, false, true, false, true, false, true, false, true, false};
const bool audio_sample_is_s16_type_array[10] = {false, true, false, true, false, true, false, true, false, true};
const char* const audio_sample_type_name_array[10] = {"unknown", "s16", "float", "s16 stereo", "float stereo",
                                                      "s16 LCR", "float LCR", "s16 LCRA", "float LCRA", "unknown"};
// Indexed by channel count 0..4; index 0 gives AS_UNKNOWN, so callers keep the count within 1..4.
const audio_sample_type_t num_channels_to_s16_type_array[5] = {AS_UNKNOWN, AS_S16, AS_S16_STEREO, AS_S16_LCR,
                                                               AS_S16_LCRA};
const audio_sample_type_t num_channels_to_float_type_array[5] = {AS_UNKNOWN, AS_FLOAT, AS_FLOAT_STEREO,
                                                                 AS_FLOAT_LCR, AS_FLOAT_LCRA};
// One entry per audio_subchannel value, six in all.
const int rud_subchannel_offset_array[6] = {0, 0, 1, 2, 3, 1};

namespace {

// Built once by resolve; g_claim picks the single thread that builds it and g_ready publishes it.
audioframe_context_t* g_default_context = nullptr;
std::atomic<int> g_claim{0};
std::atomic<int> g_ready{0};
// Counter behind audioframe_allocate_stream_id; each call takes the current value and advances it
// by one, wrapping as an unsigned 32-bit value.
std::atomic<uint32_t> g_stream_id{0x0C0FFEE0u};

// Returns afc unchanged when it is non-null, otherwise the default context, building it on first
// use.
audioframe_context_t* resolve(audioframe_context_t* afc)
{
    if (afc != nullptr)
        return afc;
    if (g_ready.load(std::memory_order_acquire) == 0) {
        int expected = 0;
        // Only the thread that wins the 0-to-1 exchange builds the context; any other thread
        // arriving before g_ready is set sleeps in steps of 1 until it is published, so
        // audioframe_init runs once.
        if (g_claim.compare_exchange_strong(expected, 1)) {
            g_default_context = audioframe_init(nullptr, "default audioframe context", 0);
            std::atomic_thread_fence(std::memory_order_seq_cst);
            // The release store pairs with the acquire loads, so a thread that sees ready also
            // sees g_default_context.
            g_ready.store(1, std::memory_order_release);
        } else {
            while (g_ready.load(std::memory_order_acquire) == 0)
                zq_sleep(1);
        }
    }
    zq_media_assertf(g_default_context != nullptr, "default_audioframe_context!=0");
    return g_default_context;
}

inline bool frame_good(const audioframe_t* f)
{
    // A frame passes only if its marker is the live value, its sample count is not negative, its
    // count is nonzero and the trailer still holds its value.
    return f->marker == AUDIOFRAME_MARKER_OK && f->num_samples >= 0 && __atomic_load_n(&f->ref_cnt, __ATOMIC_RELAXED) != 0 &&
           *f->trailer == AUDIOFRAME_TRAILER;
}

} // namespace

// Builds a context with three block allocators over one MemoryAllocator; only the frames and cache
// allocators are registered with the media environment.
audioframe_context_t* audioframe_init(MemoryAllocator* allocator, const char* name, int unused)
{
    (void)unused;
    if (allocator == nullptr) {
        // initialise runs before Create on this path; a caller-supplied allocator is used as it
        // is.
        MemoryAllocatorProvider::initialise();
        allocator = MemoryAllocatorProviderBasic::Create(16);
    }
    audioframe_context_t* afc =
        static_cast<audioframe_context_t*>(allocator->allocateDynamic(sizeof(audioframe_context_t), name));
    ZQ_FATAL_ASSERT(afc!=0);
    // Zeroing starts the statistics counters at zero.
    memset(afc, 0, sizeof(*afc));
    afc->allocator = allocator;
    // The 0x20000 passed here is the same cap audioframe_create asserts on sample bytes.
    afc->frames = media_block_allocator_create(allocator, "audio frames", 32, 0x20000, 1024, false);
    afc->links = media_block_allocator_create(allocator, "audio links", 8, 0x50800, 1024, false);
    afc->cache_allocator = media_block_allocator_create(allocator, "af cache", 4, 0x20000, 1024, false);
    media_environment_register_block_allocator(nullptr, afc->frames);
    media_environment_register_block_allocator(nullptr, afc->cache_allocator);
    return afc;
}

audioframe_context_t* audioframe_default_context()
{
    return resolve(nullptr);
}

audioframe_allocator_cache_t* audioframe_allocator_cache_create(audioframe_context_t* afc, const char* name)
{
    afc = resolve(afc);
    // The cache draws from the context's cache allocator and backs onto its frames allocator, the
    // backing audioframe_create checks before using a cache.
    return media_memory_cache_create(afc->cache_allocator, afc->frames, 8, name);
}

void audioframe_allocator_cache_destroy(audioframe_allocator_cache_t* cache)
{
    if (cache != nullptr)
        media_memory_cache_destroy(cache);
}

uint32_t audioframe_num_frames_allocated(audioframe_context_t* afc)
{
    afc = resolve(afc);
    return media_block_allocator_get_outstanding_uncached_allocations(afc->frames);
}

void audioframe_get_stats(audioframe_context_t* afc, uint32_t* in_use, uint32_t* max_in_use)
{
    afc = resolve(afc);
    const uint32_t n = audioframe_num_frames_allocated(afc);
    __atomic_store_n(&afc->frames_in_use, n, __ATOMIC_RELAXED);
    // On failure the weak compare-exchange reloads seen, so the loop stops once the stored maximum
    // is at least n, whether this thread or another set it.
    uint32_t seen = __atomic_load_n(&afc->max_frames_in_use, __ATOMIC_RELAXED);
    while (n > seen &&
           !__atomic_compare_exchange_n(&afc->max_frames_in_use, &seen, n, true, __ATOMIC_RELAXED, __ATOMIC_RELAXED)) {
    }
    if (in_use != nullptr)
        *in_use = n;
    // Reads the maximum again, so a larger value stored by another thread is reported.
    if (max_in_use != nullptr)
        *max_in_use = __atomic_load_n(&afc->max_frames_in_use, __ATOMIC_RELAXED);
}

void audioframe_periodic_stuff(audioframe_context_t* afc)
{
    afc = resolve(afc);
    media_block_allocator_periodic_stuff(afc->frames, false);
}

uint32_t audioframe_allocate_stream_id()
{
    return g_stream_id.fetch_add(1);
}

audioframe_t* audioframe_create(audioframe_context_t* afc, audio_sample_type_t type, int32_t num_samples,
                                audioframe_allocator_cache_t* cache)
{
    afc = resolve(afc);
    zq_media_assertf(true==audio_sample_type_valid(type), "true==audio_sample_type_valid(type)");
    zq_media_assertf(num_samples >= 0, "num_samples>=0");
    // The 64-bit product cannot overflow for any nonnegative int32 count; 480 samples of
    // AS_S16_STEREO give 480 * 4 = 1920 bytes.
    const uint64_t bytes = uint64_t(num_samples) * uint64_t(audio_sample_size_bytes(type));
    zq_media_assertf(bytes <= 0x20000, "num_bytes <= b->max_allocation_size");
    // For those 1920 bytes the block is sizeof(audioframe_t) + 1920 + 32.
    const uint32_t size = uint32_t(sizeof(audioframe_t) + bytes + AUDIOFRAME_TAIL_ROOM);
    // A cache of another context would hand out blocks this context cannot free.
    if (cache != nullptr && cache->backing != afc->frames)
        cache = nullptr;
    void* block = cache != nullptr ? media_memory_cache_alloc(cache, size) : media_block_alloc(afc->frames, size, nullptr);
    zq_media_assertf(block != nullptr, "audioframe block");
    audioframe_t* f = static_cast<audioframe_t*>(block);
    // Only the header is zeroed, metadata included; the sample bytes keep whatever the block held,
    // so callers must fill them.
    memset(f, 0, sizeof(*f));
    f->context = afc;
    // The samples share the header's block, so one free releases both.
    f->samples = reinterpret_cast<uint8_t*>(f) + sizeof(audioframe_t);
    f->sample_type = type;
    f->num_samples = num_samples;
    f->max_samples = num_samples;
    // The single reference belongs to the caller.
    f->ref_cnt = 1;
    f->marker = AUDIOFRAME_MARKER_OK;
    // Encoded frames may hold an odd number of bytes: the 16-bit trailer goes
    // on the next even offset (the tail room covers the pad byte).
    f->trailer = reinterpret_cast<uint16_t*>(static_cast<uint8_t*>(f->samples) + ((bytes + 1u) & ~uint64_t(1)));
    *f->trailer = AUDIOFRAME_TRAILER;
    return f;
}

audioframe_t* audioframe_create_from_s16(audioframe_context_t* afc, const int16_t* samples, int num_samples,
                                         int channels, audioframe_allocator_cache_t* cache)
{
    // Channel counts 2 to 4 map to the matching s16 type; any other count, including 0, 1 or 5,
    // gives mono AS_S16, so the copy reads num_samples values.
    const audio_sample_type_t t = (channels >= 2 && channels <= 4) ? num_channels_to_s16_type_array[channels] : AS_S16;
    audioframe_t* f = audioframe_create(afc, t, num_samples, cache);
    // Copies num_samples times the channel count values; 480 stereo samples copy 960 int16 values.
    audio_copy_samples_s16_to_s16(samples, audioframe_s16(f), uint32_t(num_samples * audio_sample_num_channels(t)));
    return f;
}

audioframe_t* audioframe_create_from_float(audioframe_context_t* afc, const float* samples, int num_samples,
                                           int channels, audioframe_allocator_cache_t* cache)
{
    // Same channel mapping as the s16 variant, using the float types.
    const audio_sample_type_t t =
        (channels >= 2 && channels <= 4) ? num_channels_to_float_type_array[channels] : AS_FLOAT;
    audioframe_t* f = audioframe_create(afc, t, num_samples, cache);
    audio_copy_samples_float_to_float(samples, audioframe_float(f),
                                      uint32_t(num_samples * audio_sample_num_channels(t)));
    return f;
}

audioframe_t* audioframe_create_zero_frame(audioframe_context_t* afc, audio_sample_type_t type, int num_samples,
                                           uint32_t sample_rate, audioframe_allocator_cache_t* cache)
{
    audioframe_t* f = audioframe_create(afc, type, num_samples, cache);
    // Clears the sample bytes audioframe_create left unset; the trailer after them is not touched.
    memset(f->samples, 0, size_t(num_samples) * size_t(audio_sample_size_bytes(type)));
    f->metadata.sample_rate = sample_rate;
    return f;
}

void audioframe_dump(audioframe_t* f)
{
    printf("frame    0x%p\n", static_cast<void*>(f));
    printf("         num_samples %d\n", f->num_samples);
    printf("         max_samples %d\n", f->max_samples);
    printf("         sample_type %d\n", int(f->sample_type));
    printf("         sample_rate %d\n", int(f->metadata.sample_rate));
    printf("          frame_type %d\n", f->metadata.frame_type);
    printf("             ref_cnt %d\n", f->ref_cnt);
    printf("             trailer %x\n", unsigned(*f->trailer));
    printf("              parent %p\n", static_cast<void*>(f->parent));
    fflush(stdout);
}

void audioframe_validate(audioframe_t* f, const char* tag)
{
    if (f == nullptr || frame_good(f))
        return;
    // diff is the trailer's distance from the sample start in 16-bit units, for comparing with
    // num_samples and the sample size.
    printf("audioframe validate failed %s; %d %d %d %d %d %d t=%x ref=%d diff=%d\n", tag, f->num_samples,
           f->max_samples, int(f->sample_type), int(f->metadata.sample_rate), int(f->metadata.rtp_clock_rate),
           f->metadata.frame_type, unsigned(*f->trailer), f->ref_cnt,
           int(reinterpret_cast<int16_t*>(f->trailer) - static_cast<int16_t*>(f->samples)));
    audioframe_dump(f);
    // Reached only for a non-null frame that failed frame_good.
    do_zq_media_assertf_fileline(0, __FILE__, __LINE__, "assertion in %s", "void audioframe_validate(audioframe_t*, const char*)");
}

audioframe_t* audioframe_reference(audioframe_t* f)
{
    if (f == nullptr)
        return nullptr;
    audioframe_validate(f, "audioframe reference");
    // validate has already rejected a zero count, so this check catches counts that were negative.
    const int32_t before = __atomic_fetch_add(&f->ref_cnt, 1, __ATOMIC_ACQ_REL);
    zq_media_assertf(before >= 0, "bad audioframe reference count %d", before);
    return f;
}

// Drops one reference and, each time that was the last one, frees the frame and moves on to drop
// one reference on its parent, releasing a chain without recursion.
static void release(audioframe_t* f, const char* tag)
{
    while (f != nullptr) {
        audioframe_validate(f, tag);
        const int32_t before = __atomic_fetch_sub(&f->ref_cnt, 1, __ATOMIC_ACQ_REL);
        zq_media_assertf(before > 0, "bad audioframe packet reference count %d", before);
        if (before != 1)
            return;
        // The parent is read before the block is freed, because the header must not be used after
        // media_block_free.
        audioframe_t* parent = f->parent;
        // The dead marker and odd count make frame_good reject this header if it is checked again
        // while these values remain.
        f->num_samples = 0xdead;
        f->marker = AUDIOFRAME_MARKER_DEAD;
        // Blocks taken from a per-user cache also go back through the context's frames allocator,
        // since audioframe_create only uses caches backed by it.
        media_block_free(f->context->frames, f);
        f = parent;
    }
}

void audioframe_destroy(audioframe_t* f)
{
    release(f, "audioframe destroy");
}

void audioframe_safe_destroy(audioframe_t** f)
{
    // A null pointer or null frame does nothing; otherwise the caller's pointer is cleared after
    // release, so it cannot be released again through that pointer.
    if (f == nullptr || *f == nullptr)
        return;
    release(*f, "audioframe destroy");
    *f = nullptr;
}
