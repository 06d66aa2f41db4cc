#include "media/media_common/encryption/srtp_copy.h"

#include <emmintrin.h>
#include <sanitizer/asan_interface.h>

#include <atomic>
#include <cstddef>
#include <cstring>
#include <new>

#include "common/zq_environment/zq_environment_assert.h"
#include "media/media_common/media_environment/media_block_allocator.h"
#include "media/media_common/media_environment/media_environment.h"
#include "media/media_common/rtp/rtp_packet.h"
#include "media/media_common/rtp/rtp_packet_parse.h"

namespace {

// Blocks kept per thread: enough for the copies of a few streams in flight
// at once, audio and video sizes side by side.
constexpr uint32_t kSlots = 8;
// Largest block the standard creation makes.
constexpr uint64_t kMaxBlock = 0x30000;

struct cached_block
{
    media_block_allocator* allocator;
    void* block;
    uint32_t size;
};

// 0 before the thread's first copy, 1 while its blocks are cached, 2 once
// the thread is ending (later drops go straight to the allocator).
struct copy_cache
{
    int state;
    uint32_t count;
    cached_block slots[kSlots];  // oldest first
};

constinit thread_local copy_cache t_cache = {};

void free_block(media_block_allocator* allocator, void* block, uint32_t size)
{
    ASAN_UNPOISON_MEMORY_REGION(block, size);
    media_block_free(allocator, block);
}

struct cache_flusher
{
    bool armed = false;
    ~cache_flusher()
    {
        if (!armed)
            return;
        copy_cache& c = t_cache;
        c.state = 2;
        for (uint32_t i = 0; i < c.count; ++i)
            free_block(c.slots[i].allocator, c.slots[i].block, c.slots[i].size);
        c.count = 0;
    }
};

thread_local cache_flusher t_flusher;

// The smallest cached block of the allocator that holds size bytes, else a new one.
void* take_block(media_block_allocator* allocator, uint32_t size)
{
    copy_cache& c = t_cache;
    if (c.state == 0) {
        t_flusher.armed = true;  // registers the flush at thread end
        c.state = 1;
    }
    // Newest first: of blocks alike, the one most likely still in the CPU's cache.
    uint32_t best = kSlots;
    for (uint32_t i = c.count; i-- > 0;) {
        const cached_block& s = c.slots[i];
        if (s.allocator == allocator && s.size >= size && (best == kSlots || s.size < c.slots[best].size))
            best = i;
    }
    if (best == kSlots)
        return media_block_alloc(allocator, size, nullptr);
    void* block = c.slots[best].block;
    c.count--;
    if (best != c.count)  // usually the newest, taken again
        memmove(&c.slots[best], &c.slots[best + 1], sizeof(cached_block) * (c.count - best));
    // The rest of a larger block stays poisoned: a write past the copy's capacity is caught.
    ASAN_UNPOISON_MEMORY_REGION(block, size);
    return block;
}

// Out of line: the usual drop finds room and keeps a small frame.
[[gnu::noinline]] void drop_oldest(copy_cache& c)
{
    free_block(c.slots[0].allocator, c.slots[0].block, c.slots[0].size);
    c.count--;
    memmove(&c.slots[0], &c.slots[1], sizeof(cached_block) * c.count);
}

// Keeps the block for this thread's next copy (the oldest kept block makes
// room when the cache is full). Its own header is checked here; the checks
// that read its neighbours (a write past its end) come with its real free.
void give_block(media_block_allocator* allocator, void* block)
{
    const uint32_t size = media_block_allocator_allocation_buffer_size(allocator, block);
    copy_cache& c = t_cache;
    if (c.state != 1) [[unlikely]] {
        free_block(allocator, block, size);  // the slack of a cached block may still be poisoned
        return;
    }
    if (c.count == kSlots) [[unlikely]]
        drop_oldest(c);
    ASAN_POISON_MEMORY_REGION(block, size);
    c.slots[c.count++] = cached_block{allocator, block, size};
}

void release_copy(void* owner, rtp_packet_t* packet)
{
    rtp_context_t* rtp = static_cast<rtp_context_t*>(owner);
    ZQ_FATAL_ASSERT(rtp);
    std::atomic_ref<int64_t>(rtp->packets_in_use).fetch_sub(1, std::memory_order_relaxed);
    give_block(rtp->packet_allocator, packet);
}

// Zeroes the record up to its dispatch prefix with plain vector stores: the
// compilers would make a string fill of a memset this size, whose start-up
// costs more than the whole clear.
void clear_head(void* block)
{
    static_assert(offsetof(rtp_packet_t, dispatch_prefix) == 128, "eight vector stores");
    __m128i* p = static_cast<__m128i*>(block);
    const __m128i zero = _mm_setzero_si128();
    // Written out: a loop would be turned back into the memset.
    _mm_storeu_si128(p, zero);
    _mm_storeu_si128(p + 1, zero);
    _mm_storeu_si128(p + 2, zero);
    _mm_storeu_si128(p + 3, zero);
    _mm_storeu_si128(p + 4, zero);
    _mm_storeu_si128(p + 5, zero);
    _mm_storeu_si128(p + 6, zero);
    _mm_storeu_si128(p + 7, zero);
}

} // namespace

rtp_packet* srtp_copy_create(rtp_context* rtp, const rtp_packet* src)
{
    if (rtp == nullptr)
        rtp = zq_media_get_default_rtp_context();
    const int32_t length = src->length > 0 ? src->length : 0;
    const uint64_t size =
        sizeof(rtp_packet_t) + RTP_PACKET_PREFIX_ROOM + uint64_t(length) + RTP_PACKET_SPARE_BYTES;
    if (size > kMaxBlock)
        return rtp_packet_create_copy(rtp, src, "srtp");  // its refusal stays as it is
    // Counted before the record is written: the atomic addition then waits
    // for fewer stores to reach the cache.
    const int64_t in_use = std::atomic_ref<int64_t>(rtp->packets_in_use).fetch_add(1, std::memory_order_relaxed) + 1;
    std::atomic_ref<int64_t> max(rtp->max_packets_in_use);
    int64_t seen = max.load(std::memory_order_relaxed);
    while (in_use > seen && !max.compare_exchange_weak(seen, in_use, std::memory_order_relaxed)) {
    }
    void* block = take_block(rtp->packet_allocator, uint32_t(size));
    ZQ_FATAL_ASSERT(block!=0);

    // The standard packet's record, zero-filled but for the dispatch prefix,
    // which is copied below: the fill stays short enough to be a few stores.
    static_assert(sizeof(rtp_packet_t) - offsetof(rtp_packet_t, dispatch_prefix) < sizeof(rtp_packet_t::dispatch_prefix) + 8,
                  "the dispatch prefix is the record's last field");
    clear_head(block);
    rtp_packet_t* pkt = static_cast<rtp_packet_t*>(block);
    pkt->data = static_cast<uint8_t*>(block) + sizeof(rtp_packet_t) + RTP_PACKET_PREFIX_ROOM;
    // Length and capacity in one store: srtp_process reads them as a pair
    // straight after, which two stores of their own would stall.
    static_assert(offsetof(rtp_packet_t, capacity) == offsetof(rtp_packet_t, length) + 4, "adjacent");
    const int32_t length_capacity[2] = {length, length + RTP_PACKET_SPARE_BYTES};
    memcpy(&pkt->length, length_capacity, sizeof(length_capacity));
    pkt->max_prefix_bytes = RTP_PACKET_PREFIX_ROOM;
    pkt->reference_count = 1;
    pkt->marker = RTP_PACKET_MARKER_ALIVE;
    pkt->owner = rtp;
    pkt->release = release_copy;

    // The copy of a packet: bytes, prefix and metadata, header processed.
    if (length > 0)
        memcpy(pkt->data, src->data, size_t(length));
    rtp_packet_process_new_header(pkt);
    if (src->used_prefix_bytes > 0) {
        ZQ_FATAL_ASSERT(src->used_prefix_bytes<=pkt->max_prefix_bytes);
        memcpy(pkt->data - src->used_prefix_bytes, src->data - src->used_prefix_bytes,
               size_t(src->used_prefix_bytes));
        pkt->used_prefix_bytes = src->used_prefix_bytes;
    }
    memcpy(pkt->dispatch_prefix, src->dispatch_prefix, sizeof(pkt->dispatch_prefix));
    pkt->fec_value = src->fec_value;
    pkt->pacing_stream_id = src->pacing_stream_id;
    pkt->pacing_bandwidth = src->pacing_bandwidth;
    pkt->output_handle = src->output_handle;
    pkt->flags = src->flags;
    pkt->trailing_bytes = src->trailing_bytes;
    pkt->handover_time = src->handover_time;
    pkt->x_timestamp = src->timestamp;
    // A processed source's flags say the copy is parsed already (the usual case).
    if ((pkt->flags & RTP_PACKET_PROCESSED) == 0)
        rtp_packet_process_header(pkt, false);
    return pkt;
}
