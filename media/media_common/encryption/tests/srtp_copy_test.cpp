// SRTP's packet copies: the same packet as the RTP layer's copy of a packet,
// and the per-thread cache of their blocks (reuse, one allocator's blocks
// never serving another's, blocks handed back when a thread ends).
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "media/media_common/encryption/srtp_copy.h"
#include "media/media_common/media_environment/media_block_allocator.h"
#include "media/media_common/media_environment/media_environment.h"
#include "media/media_common/rtp/rtp_packet.h"
#include "media/media_common/rtp/tests/rtp_test_util.h"

namespace {

rtp_packet_t* from_bytes(const std::vector<uint8_t>& b)
{
    return rtp_packet_create_copy(nullptr, b.data(), int32_t(b.size()), "test", false);
}

std::vector<uint8_t> voice(uint16_t seq, size_t payload = 160)
{
    return rtp_bytes(0, seq, seq * 160u, 0x11223344, std::vector<uint8_t>(payload, uint8_t(seq)));
}

media_block_allocator* allocator_of(const rtp_packet_t* p)
{
    return reinterpret_cast<const media_block_header*>(reinterpret_cast<const uint8_t*>(p) - MEDIA_BLOCK_HEADER_SIZE)
        ->allocator;
}

// Everything a holder of the packet can see, release function aside.
void expect_same_packet(const rtp_packet_t* a, const rtp_packet_t* b)
{
    EXPECT_EQ(a->sequence_number, b->sequence_number);
    EXPECT_EQ(a->payload_type, b->payload_type);
    EXPECT_EQ(a->max_prefix_bytes, b->max_prefix_bytes);
    EXPECT_EQ(a->used_prefix_bytes, b->used_prefix_bytes);
    EXPECT_EQ(a->header_length, b->header_length);
    EXPECT_EQ(a->extension_words, b->extension_words);
    EXPECT_EQ(a->extension_offset, b->extension_offset);
    EXPECT_EQ(a->csrc_count, b->csrc_count);
    EXPECT_EQ(a->virtual_id_count, b->virtual_id_count);
    EXPECT_EQ(0, memcmp(a->virtual_id, b->virtual_id, sizeof(a->virtual_id)));
    EXPECT_EQ(a->flags, b->flags);
    EXPECT_EQ(a->fec_value, b->fec_value);
    EXPECT_EQ(a->trailing_bytes, b->trailing_bytes);
    EXPECT_EQ(a->length, b->length);
    EXPECT_EQ(a->capacity, b->capacity);
    EXPECT_EQ(a->ssrc, b->ssrc);
    EXPECT_EQ(a->timestamp, b->timestamp);
    EXPECT_EQ(a->reference_count, b->reference_count);
    EXPECT_EQ(a->x_timestamp, b->x_timestamp);
    EXPECT_EQ(a->handover_time, b->handover_time);
    EXPECT_EQ(a->output_handle, b->output_handle);
    EXPECT_EQ(a->flow_id, b->flow_id);
    EXPECT_EQ(a->marker, b->marker);
    EXPECT_EQ(a->pacing_stream_id, b->pacing_stream_id);
    EXPECT_EQ(a->pacing_bandwidth, b->pacing_bandwidth);
    EXPECT_EQ(a->next, b->next);
    EXPECT_EQ(a->data - reinterpret_cast<const uint8_t*>(a), b->data - reinterpret_cast<const uint8_t*>(b));
    EXPECT_EQ(a->owner, b->owner);
    EXPECT_EQ(a->trace, b->trace);
    EXPECT_EQ(std::string(a->dispatch_prefix, sizeof(a->dispatch_prefix)),
              std::string(b->dispatch_prefix, sizeof(b->dispatch_prefix)));
    EXPECT_EQ(allocator_of(a), allocator_of(b));
    const int prefix = a->used_prefix_bytes;
    EXPECT_EQ(std::vector<uint8_t>(a->data - prefix, a->data + a->length),
              std::vector<uint8_t>(b->data - prefix, b->data + b->length));
}

struct SourceCase
{
    const char* name;
    std::vector<uint8_t> bytes;
    void (*dress)(rtp_packet_t*);  // metadata and prefixes set after creation
    bool keep_padding = false;     // the source's own parse leaves its padding
};

} // namespace

TEST(SrtpCopy, IsTheRtpLayersCopyOfThePacket)
{
    std::vector<uint8_t> csrc_and_extension = rtp_bytes(96, 7, 700, 0xA1B2C3D4, std::vector<uint8_t>(40, 0x33));
    csrc_and_extension[0] = 0x92;  // X bit, two CSRCs
    const uint8_t extra[] = {1, 2, 3, 4, 5, 6, 7, 8, 0xBE, 0xDE, 0, 1, 0x10, 0x20, 0, 0};
    csrc_and_extension.insert(csrc_and_extension.begin() + 12, extra, extra + sizeof(extra));
    std::vector<uint8_t> marker_bit = voice(6);
    marker_bit[1] |= 0x80;
    std::vector<uint8_t> extension_past_end = voice(8, 8);
    extension_past_end[0] |= 0x10;
    extension_past_end[14] = 0;
    extension_past_end[15] = 9;  // nine words in an eight-byte payload
    std::vector<uint8_t> padded = voice(10, 20);
    padded[0] |= 0x20;
    padded.back() = 4;
    std::vector<uint8_t> fec_marker = {0xC0, 1, 2, 3, 4};
    fec_marker.resize(60, 0x44);
    std::vector<uint8_t> flags_prefix = {0xE0, 0, 0, 0x01, 0x80};
    const std::vector<uint8_t> rtp = voice(9);
    flags_prefix.insert(flags_prefix.end(), rtp.begin(), rtp.end());

    const SourceCase cases[] = {
        {"voice", voice(3), nullptr},
        {"CSRCs and an extension", csrc_and_extension, nullptr},
        {"FEC marker prefix", fec_marker, nullptr},
        {"flags prefix", flags_prefix, nullptr},
        {"header only", voice(4, 0), nullptr},
        {"marker bit", marker_bit, nullptr},
        {"extension past the end", extension_past_end, nullptr},
        {"padding the source kept", padded, nullptr, true},
        {"padding", padded, nullptr},
        {"no RTP header", {0x12, 0x34}, nullptr},
        {"metadata and a TURN prefix", voice(5, 1200),
         [](rtp_packet_t* p) {
             memcpy(p->data - 4, "\x40\x01\x00\xac", 4);
             p->used_prefix_bytes = 4;
             strcpy(p->dispatch_prefix, "dispatch/prefix");
             p->fec_value = 0x1234;
             p->pacing_stream_id = 77;
             p->pacing_bandwidth = 900;
             p->output_handle = 0x1122334455667788u;
             p->trailing_bytes = 3;
             p->handover_time = 987654321;
             p->flow_id = 42;  // not copied
             p->x_timestamp = 5;
             p->flags |= RTP_PACKET_IS_AUDIO | RTP_PACKET_SRTP_DONE;
         }},
        {"unprocessed empty packet", {},
         [](rtp_packet_t* p) { p->flags = 0; }},
    };
    for (const SourceCase& c : cases) {
        SCOPED_TRACE(c.name);
        rtp_packet_t* src = c.bytes.empty() ? rtp_packet_create_empty_packet(nullptr, 64)
                                            : rtp_packet_create_copy(nullptr, c.bytes.data(), int32_t(c.bytes.size()),
                                                                     "test", c.keep_padding);
        if (c.dress != nullptr)
            c.dress(src);
        rtp_packet_t* expected = rtp_packet_create_copy(nullptr, src, "srtp");
        rtp_packet_t* copy = srtp_copy_create(nullptr, src);
        ASSERT_NE(copy, nullptr);
        expect_same_packet(copy, expected);
        rtp_packet_destroy(copy);
        rtp_packet_destroy(expected);
        rtp_packet_destroy(src);
    }
}

// On a thread of its own, so that it starts with an empty cache.
static void reuse_on_one_thread()
{
    rtp_context_t* rtp = zq_media_get_default_rtp_context();
    rtp_packet_t* small = from_bytes(voice(1));
    rtp_packet_t* large = from_bytes(voice(2, 1200));
    uint32_t in_use = 0, before = 0;
    rtp_stats(rtp, &before, nullptr);

    // The same block again for the same size; the small block is kept for
    // small packets while a large copy takes a block that fits it.
    rtp_packet_t* a = srtp_copy_create(rtp, small);
    rtp_packet_destroy(a);
    rtp_packet_t* b = srtp_copy_create(rtp, small);
    EXPECT_EQ(b, a);
    rtp_packet_t* c = srtp_copy_create(rtp, large);
    EXPECT_NE(c, b);
    rtp_stats(rtp, &in_use, nullptr);
    EXPECT_EQ(in_use, before + 2);
    EXPECT_EQ(c->capacity, large->length + RTP_PACKET_SPARE_BYTES);
    rtp_packet_destroy(b);
    rtp_packet_destroy(c);
    rtp_stats(rtp, &in_use, nullptr);
    EXPECT_EQ(in_use, before);

    // A small packet after both were dropped takes the small block, not the large one.
    rtp_packet_t* d = srtp_copy_create(rtp, small);
    EXPECT_EQ(d, a);
    rtp_packet_t* e = srtp_copy_create(rtp, large);
    EXPECT_EQ(e, c);
    EXPECT_EQ(std::vector<uint8_t>(e->data, e->data + e->length), voice(2, 1200));
    rtp_packet_destroy(d);
    rtp_packet_destroy(e);

    // Another context's copies never take this context's blocks.
    rtp_context_t* other = rtp_init(nullptr, nullptr, "other", 0);
    rtp_packet_t* f = srtp_copy_create(other, small);
    EXPECT_EQ(allocator_of(f), other->packet_allocator);
    EXPECT_EQ(f->owner, other);
    rtp_stats(other, &in_use, nullptr);
    EXPECT_EQ(in_use, 1u);
    rtp_packet_destroy(f);
    rtp_stats(other, &in_use, nullptr);
    EXPECT_EQ(in_use, 0u);
    rtp_packet_t* g = srtp_copy_create(rtp, small);
    EXPECT_EQ(allocator_of(g), rtp->packet_allocator);
    rtp_packet_destroy(g);

    rtp_packet_destroy(small);
    rtp_packet_destroy(large);
}

TEST(SrtpCopy, DroppedBlocksServeTheThreadsNextCopies)
{
    std::thread(reuse_on_one_thread).join();
}

TEST(SrtpCopy, BlocksGoBackWhenTheThreadEnds)
{
    rtp_context_t* rtp = rtp_init(nullptr, nullptr, "threads", 0);
    media_block_allocator* blocks = rtp->packet_allocator;
    rtp_packet_t* src = rtp_packet_create_copy(rtp, voice(1).data(), int32_t(voice(1).size()), "test", false);
    ASSERT_EQ(media_block_allocator_get_outstanding_allocations(blocks), 1u);

    // A thread that makes and drops copies keeps blocks while it runs, more
    // than its cache holds, of several sizes.
    std::thread([&] {
        std::vector<rtp_packet_t*> held;
        for (int i = 0; i < 20; ++i)
            held.push_back(srtp_copy_create(rtp, src));
        rtp_packet_t* big = rtp_packet_create_copy(rtp, voice(2, 1300).data(), int32_t(voice(2, 1300).size()), "t", false);
        held.push_back(srtp_copy_create(rtp, big));
        rtp_packet_destroy(big);
        for (rtp_packet_t* p : held)
            rtp_packet_destroy(p);
        EXPECT_GT(media_block_allocator_get_outstanding_allocations(blocks), 1u);
    }).join();
    EXPECT_EQ(media_block_allocator_get_outstanding_allocations(blocks), 1u);

    // Copies made here and dropped by a thread that never made one go
    // straight back to the allocator, one of them in a larger block than
    // it needed, which then serves a packet of its full size.
    const std::vector<uint8_t> large_bytes = voice(3, 1300);
    rtp_packet_t* large = rtp_packet_create_copy(rtp, large_bytes.data(), int32_t(large_bytes.size()), "t", false);
    rtp_packet_destroy(srtp_copy_create(rtp, large));
    rtp_packet_destroy(large);
    std::vector<rtp_packet_t*> copies;
    for (int i = 0; i < 3; ++i)
        copies.push_back(srtp_copy_create(rtp, src));
    std::thread([&] {
        for (rtp_packet_t* p : copies)
            rtp_packet_destroy(p);
    }).join();
    EXPECT_EQ(media_block_allocator_get_outstanding_allocations(blocks), 1u);
    rtp_packet_t* again[2];  // the source's block, then the copy's
    for (rtp_packet_t*& p : again) {
        p = rtp_packet_create_copy(rtp, large_bytes.data(), int32_t(large_bytes.size()), "t", false);
        EXPECT_EQ(std::vector<uint8_t>(p->data, p->data + p->length), large_bytes);
    }
    for (rtp_packet_t* p : again)
        rtp_packet_destroy(p);
    uint32_t in_use = 0;
    rtp_stats(rtp, &in_use, nullptr);
    EXPECT_EQ(in_use, 1u);
    rtp_packet_destroy(src);
}

// The hazards a block cache for packet copies can meet, each at once: a copy
// still referenced when one holder drops it, copies made on one thread and
// dropped on another that makes copies of its own (the receive and decoder
// threads of two calls), and sizes that grow and shrink. Every copy keeps its
// own bytes until its last holder drops it.
TEST(SrtpCopy, CopiesKeepTheirBytesWhileHeldAcrossThreads)
{
    // The process's media environment first (the sources below come from it):
    // it fixes the allocators' concurrency, which must precede any allocator.
    rtp_packet_destroy(from_bytes(voice(1)));
    rtp_context_t* rtp = rtp_init(nullptr, nullptr, "handed", 0);
    constexpr int kRounds = 3000;
    struct Handed
    {
        std::mutex mutex;
        std::vector<std::pair<rtp_packet_t*, std::vector<uint8_t>>> copies;
    } lanes[2];
    std::atomic<int> damaged{0};
    auto check = [&](rtp_packet_t* p, const std::vector<uint8_t>& bytes) {
        if (std::vector<uint8_t>(p->data, p->data + p->length) != bytes)
            damaged++;
    };
    auto worker = [&](int self) {
        Handed& mine = lanes[self];
        Handed& other = lanes[1 - self];
        for (int i = 0; i < kRounds; ++i) {
            const std::vector<uint8_t> bytes = voice(uint16_t(i + self * 40000), size_t(60 + (i * 37 + self) % 1200));
            rtp_packet_t* src = from_bytes(bytes);
            rtp_packet_t* copy = srtp_copy_create(rtp, src);
            rtp_packet_destroy(src);
            // A second holder: the first drop must leave the block alone.
            rtp_packet_t* held = rtp_packet_reference(copy);
            rtp_packet_destroy(copy);
            rtp_packet_t* next = srtp_copy_create(rtp, held);
            check(held, bytes);
            check(next, bytes);
            rtp_packet_destroy(next);
            // Handed to the other thread, which drops it later among its own.
            {
                std::lock_guard<std::mutex> guard(other.mutex);
                other.copies.emplace_back(held, bytes);
            }
            std::vector<std::pair<rtp_packet_t*, std::vector<uint8_t>>> taken;
            {
                std::lock_guard<std::mutex> guard(mine.mutex);
                if (mine.copies.size() > 8 || i + 1 == kRounds)
                    taken.swap(mine.copies);
            }
            for (auto& [p, b] : taken) {
                check(p, b);
                rtp_packet_destroy(p);
            }
        }
    };
    std::thread a(worker, 0), b(worker, 1);
    a.join();
    b.join();
    for (Handed& lane : lanes) {
        for (auto& [p, bytes] : lane.copies) {
            check(p, bytes);
            rtp_packet_destroy(p);
        }
    }
    EXPECT_EQ(damaged.load(), 0);
    uint32_t in_use = 0;
    rtp_stats(rtp, &in_use, nullptr);
    EXPECT_EQ(in_use, 0u);
}
