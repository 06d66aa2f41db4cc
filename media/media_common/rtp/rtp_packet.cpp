// The RTP context, packet creation and reference counting. rtp_init, the
// statistics and the standard release share this unit so that any program
// that makes packets also links what the media environment looks up.
#include "media/media_common/rtp/rtp_packet.h"
#include "media/media_common/include/race_annotations.h"

#include <atomic>
#include <cstring>
#include <new>

#include "common/memory_allocator/memory_allocator.h"
#include "common/zq_environment/zq_environment_assert.h"
#include "media/media_common/latency_trace/latency_trace.h"
#include "media/media_common/media_clock/media_clock.h"
#include "media/media_common/media_environment/media_block_allocator.h"
#include "media/media_common/media_environment/media_environment.h"
#include "media/media_common/zq_media_util/zq_media_assert.h"

namespace {

// atomic_ref needs its field aligned, and rtp_init asserts that the context block is 8-byte
// aligned.
template <typename T>
std::atomic_ref<T> atomic(T& value)
{
    return std::atomic_ref<T>(value);
}

rtp_context_t* resolve(rtp_context_t* rtp)
{
    return rtp != nullptr ? rtp : zq_media_get_default_rtp_context();
}

// One block: the record, the prefix room, capacity bytes of data.
rtp_packet_t* allocate_standard(rtp_context_t* rtp, int32_t capacity)
{
    // Fails on a negative capacity or on a block over 0x30000 bytes, the same limit rtp_init
    // passes when making the packet allocator. The data starts after the record and 16 bytes of
    // prefix room, and prefixes are written in front of data.
    if (capacity < 0)
        return nullptr;
    const uint64_t size = sizeof(rtp_packet_t) + RTP_PACKET_PREFIX_ROOM + uint64_t(capacity);
    if (size > 0x30000)
        return nullptr;
    void* block = media_block_alloc(rtp->packet_allocator, uint32_t(size), nullptr);
    if (block == nullptr)
        return nullptr;
    // Value-initialises the record, so every field not set below starts at zero or null.
    rtp_packet_t* pkt = new (block) rtp_packet_t{};
    pkt->data = reinterpret_cast<uint8_t*>(block) + sizeof(rtp_packet_t) + RTP_PACKET_PREFIX_ROOM;
    pkt->capacity = capacity;
    pkt->max_prefix_bytes = RTP_PACKET_PREFIX_ROOM;
    pkt->reference_count = 1;
    pkt->marker = RTP_PACKET_MARKER_ALIVE;
    pkt->owner = rtp;
    pkt->release = rtp_release_standard;
    // The peak is raised by compare-exchange: a failed exchange reloads max, and the loop ends
    // once any thread has stored a peak at least as high as this count.
    const int64_t in_use = atomic(rtp->packets_in_use).fetch_add(1) + 1;
    // Packets are made on several receive threads at once.
    int64_t max = atomic(rtp->max_packets_in_use).load();
    while (in_use > max && !atomic(rtp->max_packets_in_use).compare_exchange_weak(max, in_use)) {
    }
    return pkt;
}

} // namespace

// name and the last argument are ignored. The block is zeroed before any field is set, so the
// wheel, the counters, the index map and the pacer pointer all start empty.
rtp_context_t* rtp_init(MemoryAllocator* allocator, media_clock* clock, const char* name, int unused)
{
    (void)name;
    (void)unused;
    if (allocator == nullptr) {
        MemoryAllocatorProvider::initialise();
        allocator = MemoryAllocatorProviderBasic::Create(16);
        ZQ_FATAL_ASSERT(allocator!=0);
    }
    void* block = allocator->allocateDynamic(sizeof(rtp_context_t), "rtp context");
    ZQ_FATAL_ASSERT(block!=0);
    ZQ_FATAL_ASSERT((reinterpret_cast<uintptr_t>(block) & 7)==0);
    memset(block, 0, sizeof(rtp_context_t));
    rtp_context_t* rtp = static_cast<rtp_context_t*>(block);
    rtp->allocator = allocator;
    rtp->packet_allocator = media_block_allocator_create(allocator, "rtp packets", 16, 0x30000, 256, false);
    ZQ_FATAL_ASSERT(rtp->packet_allocator!=0);
    media_environment_register_block_allocator(nullptr, rtp->packet_allocator);
    rtp->clock = clock;
    rtp->next_transmit_index = 30;
    zq_lock_init(&rtp->wheel_lock, "rtp wheel");
    zq_lock_init(&rtp->held_packet_lock, "rtp held packets");
    // The wheel and run times start at the clock, so the first run does not walk up from zero;
    // without a clock both stay 0.
    if (clock != nullptr)
        rtp->wheel_time = rtp->last_run_time = media_clock_90khz(clock);
    // Read and written only atomically, by whichever thread calls the pacer.
    ZQ_ATOMIC_WORD(rtp->last_run_time);
    ZQ_ATOMIC_WORD(rtp->running_count);
    return rtp;
}

// Every clock reading goes through the context's media clock, the default context's when rtp is
// null.
media_clock* rtp_get_media_clock(rtp_context_t* rtp)
{
    return resolve(rtp)->clock;
}

uint64_t rtp_90khz_clock(rtp_context_t* rtp)
{
    return media_clock_90khz(rtp_get_media_clock(rtp));
}

uint64_t rtp_millisecond_clock(rtp_context_t* rtp)
{
    return media_clock_millisecond(rtp_get_media_clock(rtp));
}

uint64_t rtp_microsecond_clock(rtp_context_t* rtp)
{
    return media_clock_microsecond(rtp_get_media_clock(rtp));
}

// A null context leaves both outputs untouched, and the counts are cut to 32 bits.
void rtp_stats(rtp_context_t* rtp, uint32_t* in_use, uint32_t* max_in_use)
{
    if (rtp == nullptr)
        return;
    if (in_use != nullptr)
        *in_use = uint32_t(atomic(rtp->packets_in_use).load());
    if (max_in_use != nullptr)
        *max_in_use = uint32_t(atomic(rtp->max_packets_in_use).load());
}

// A null context means the default context's packet allocator.
void rtp_periodic_stuff(rtp_context_t* rtp)
{
    media_block_allocator_periodic_stuff(resolve(rtp)->packet_allocator, false);
}

// The owner must be the packet's context. The packet pointer is the block start, so freeing it
// also frees the prefix room and the data.
void rtp_release_standard(void* owner, rtp_packet_t* packet)
{
    rtp_context_t* rtp = static_cast<rtp_context_t*>(owner);
    ZQ_FATAL_ASSERT(rtp);
    atomic(rtp->packets_in_use).fetch_sub(1);
    media_block_free(rtp->packet_allocator, packet);
}

rtp_packet_t* rtp_packet_create_copy(rtp_context_t* rtp, const uint8_t* bytes, int32_t length, const char* name,
                                     bool keep_padding)
{
    (void)name;
    rtp = resolve(rtp);
    // Negative lengths become empty packets. Allocation failure is fatal, including any length
    // over the block limit once the record, the prefix room and the 48 spare bytes are counted.
    if (length < 0)
        length = 0;
    rtp_packet_t* pkt = allocate_standard(rtp, length + RTP_PACKET_SPARE_BYTES);
    ZQ_FATAL_ASSERT(pkt!=0);
    if (length > 0)
        memcpy(pkt->data, bytes, size_t(length));
    pkt->length = length;
    rtp_packet_process_header(pkt, keep_padding);
    return pkt;
}

rtp_packet_t* rtp_packet_create_copy(rtp_context_t* rtp, const rtp_packet_t* src, const char* name)
{
    // The header is parsed again after the source's flags replace those the first parse set.
    rtp_packet_t* p2 = rtp_packet_create_copy(rtp, src->data, src->length, name, false);
    if (src->used_prefix_bytes > 0) {
        // The copy's prefix room is the standard 16 bytes, so a longer source prefix is fatal.
        ZQ_FATAL_ASSERT(src->used_prefix_bytes<=p2->max_prefix_bytes);
        memcpy(p2->data - src->used_prefix_bytes, src->data - src->used_prefix_bytes, size_t(src->used_prefix_bytes));
        p2->used_prefix_bytes = src->used_prefix_bytes;
    }
    memcpy(p2->dispatch_prefix, src->dispatch_prefix, sizeof(p2->dispatch_prefix));
    p2->fec_value = src->fec_value;
    p2->pacing_stream_id = src->pacing_stream_id;
    p2->pacing_bandwidth = src->pacing_bandwidth;
    p2->output_handle = src->output_handle;
    p2->flags = src->flags;
    p2->trailing_bytes = src->trailing_bytes;
    p2->handover_time = src->handover_time;
    p2->x_timestamp = src->timestamp;
    rtp_packet_process_header(p2, false);
    return p2;
}

rtp_packet_t* rtp_packet_create(rtp_context_t* rtp, uint8_t payload_type, uint8_t marker, uint16_t sequence,
                                uint32_t timestamp, uint32_t ssrc, const uint8_t* payload, int32_t payload_length,
                                const uint8_t* extension, int32_t extension_length)
{
    rtp = resolve(rtp);
    if (payload_length < 0 || extension_length < 0)
        return nullptr;
    // Byte 0 is version 2, with the extension bit (0x90) when extension bytes are given and
    // without it (0x80) otherwise; the header carries no CSRCs. The extension bytes go right after
    // the 12-byte header as given, so they carry their own profile and length word.
    const int32_t length = 12 + extension_length + payload_length;
    rtp_packet_t* pkt = allocate_standard(rtp, length + RTP_PACKET_SPARE_BYTES);
    if (pkt == nullptr)
        return nullptr;
    uint8_t* d = pkt->data;
    d[0] = extension_length != 0 ? 0x90 : 0x80;
    d[1] = uint8_t((payload_type & 0x7F) | (marker ? 0x80 : 0));
    d[2] = uint8_t(sequence >> 8);
    d[3] = uint8_t(sequence);
    // Timestamp and SSRC are written most significant byte first, since i = 0 shifts by 24.
    for (int i = 0; i < 4; ++i) {
        d[4 + i] = uint8_t(timestamp >> (24 - 8 * i));
        d[8 + i] = uint8_t(ssrc >> (24 - 8 * i));
    }
    if (extension_length > 0)
        memcpy(d + 12, extension, size_t(extension_length));
    if (payload_length > 0)
        memcpy(d + 12 + extension_length, payload, size_t(payload_length));
    pkt->length = length;
    rtp_packet_process_header(pkt, false);
    return pkt;
}

rtp_packet_t* rtp_packet_create_empty_packet(rtp_context_t* rtp, int32_t capacity)
{
    return allocate_standard(resolve(rtp), capacity);
}

rtp_packet_t* rtp_packet_create_invalid_packet(rtp_context_t* rtp)
{
    // An invalid packet has 48 bytes of room but length 0, and no header is parsed for it.
    rtp_packet_t* pkt = allocate_standard(resolve(rtp), RTP_PACKET_SPARE_BYTES);
    if (pkt != nullptr)
        pkt->flags = RTP_PACKET_INVALID;
    return pkt;
}

// Wraps caller-owned bytes: capacity equals length, so there is no spare or prefix room. release
// is called with owner when the last reference is dropped.
void rtp_packet_placement_allocate(rtp_packet_t* packet, uint8_t* data, int32_t length, void* owner,
                                   rtp_packet_release_fn release)
{
    new (packet) rtp_packet_t{};
    packet->data = data;
    packet->length = length;
    packet->capacity = length;
    packet->reference_count = 1;
    packet->marker = RTP_PACKET_MARKER_ALIVE;
    packet->owner = owner;
    packet->release = release;
    rtp_packet_process_header(packet, false);
}

void rtp_packet_validate(const rtp_packet_t* packet)
{
    if (packet == nullptr)
        return;
    zq_media_assertf(packet->marker == RTP_PACKET_MARKER_ALIVE, "bad RTP marker %x", packet->marker);
    // Reads the count atomically; a packet whose count has reached 0 fails the check.
    const int32_t count = atomic(const_cast<int32_t&>(packet->reference_count)).load();
    zq_media_assertf(count > 0, "bad RTP ref count %d\n", count);
    zq_media_assertf(packet->virtual_id_count <= RTP_PACKET_MAX_VIRTUAL_ID, "bad Vexin virtual id count %u\n",
                     uint32_t(packet->virtual_id_count));
}

// A null packet passes through, so callers can reference an optional packet unchanged.
rtp_packet_t* rtp_packet_reference(rtp_packet_t* packet)
{
    if (packet == nullptr)
        return nullptr;
    zq_media_assertf(packet->marker == RTP_PACKET_MARKER_ALIVE, "bad rtp marker %x", packet->marker);
    const int32_t previous = atomic(packet->reference_count).fetch_add(1);
    zq_media_assertf(previous >= 0, "bad rtp packet reference count %d", previous);
    return packet;
}

const rtp_packet_t* rtp_packet_reference_const(const rtp_packet_t* packet)
{
    // The const forms cast away const and share the same count.
    return rtp_packet_reference(const_cast<rtp_packet_t*>(packet));
}

// On the last reference the trace is destroyed and the packet is handed back through its release
// function.
void rtp_packet_destroy(rtp_packet_t* packet)
{
    if (packet == nullptr)
        return;
    zq_media_assertf(packet->marker == RTP_PACKET_MARKER_ALIVE, "bad RTP marker %x", packet->marker);
    // The only holder drops its reference without a locked instruction:
    // nobody else can take one meanwhile, and the acquiring load orders the
    // other holders' earlier releases before the packet is freed.
    int32_t previous = atomic(packet->reference_count).load(std::memory_order_acquire);
    if (previous == 1)
        atomic(packet->reference_count).store(0, std::memory_order_relaxed);
    else
        previous = atomic(packet->reference_count).fetch_sub(1);
    zq_media_assertf(previous >= 1, "bad RTP packet reference count %d", previous);
    if (previous != 1)
        return;
    if (packet->trace != nullptr)  // traced packets are rare
        latency_trace_safe_destroy(&packet->trace);
    // The marker is set to dead before release, so a later use of this pointer fails the marker
    // checks.
    if (packet->release != nullptr) {
        packet->marker = RTP_PACKET_MARKER_DEAD;
        packet->release(packet->owner, packet);
    }
}

void rtp_packet_destroy_const(const rtp_packet_t* packet)
{
    rtp_packet_destroy(const_cast<rtp_packet_t*>(packet));
}

// Drops the reference and nulls the caller's pointer, so a second call does nothing.
void rtp_packet_safe_destroy(rtp_packet_t** packet)
{
    if (packet == nullptr)
        return;
    rtp_packet_destroy(*packet);
    *packet = nullptr;
}

void rtp_packet_latency_trace(rtp_packet_t* packet, uint32_t event, uint32_t value)
{
    if (packet != nullptr && packet->trace != nullptr)
        latency_trace(packet->trace, event, value);
}
