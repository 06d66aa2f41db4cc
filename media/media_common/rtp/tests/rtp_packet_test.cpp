// RTP packets: wire forms, header parsing, copies, reference counting,
// header rewrites and one-byte extension elements, checked against aiortc.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <unistd.h>
#include <string>
#include <thread>
#include <vector>

#include "media/media_common/media_environment/media_environment.h"
#include "media/media_common/rtp/rtp_packet.h"
#include "media/media_common/rtp/tests/rtp_test_util.h"
#include "zq_test_paths.h"

namespace {

// Owns one packet reference for a std::unique_ptr, so each Packet hands its reference back through
// rtp_packet_destroy when it leaves scope.
struct PacketDeleter
{
    void operator()(rtp_packet_t* p) const { rtp_packet_destroy(p); }
};
using Packet = std::unique_ptr<rtp_packet_t, PacketDeleter>;

// Copies the bytes into a new packet in the default context, whose in-use count the first test
// sees rise by one per call. keep_padding false strips RTP padding from length and the P bit, as
// the padding test shows.
Packet make(const std::vector<uint8_t>& bytes, bool keep_padding = false)
{
    return Packet(rtp_packet_create_copy(nullptr, bytes.data(), int32_t(bytes.size()), "test", keep_padding));
}

uint32_t in_use()
{
    uint32_t n = 0;
    // Asks the default context only for its count of packets in use; the second output is not
    // wanted.
    rtp_stats(zq_media_get_default_rtp_context(), &n, nullptr);
    return n;
}

// Extension block with the one-byte form header and the given element bytes.
std::vector<uint8_t> one_byte_extension(std::vector<uint8_t> elements)
{
    // Zero-pads the elements to whole 32-bit words, because the length field counts words: ten
    // element bytes become twelve and give a length of 3.
    while (elements.size() % 4 != 0)
        elements.push_back(0);
    std::vector<uint8_t> b = {0xBE, 0xDE, 0, uint8_t(elements.size() / 4)};
    b.insert(b.end(), elements.begin(), elements.end());
    return b;
}

// Builds from fields in the order payload type, marker, sequence number, timestamp, SSRC, payload,
// extension, as the byte check in CreateFromFieldsAndRewrites shows: here PT 96, no marker,
// sequence 7, timestamp 1000.
Packet with_extension(const std::vector<uint8_t>& elements, const std::vector<uint8_t>& payload = {1, 2, 3, 4})
{
    const std::vector<uint8_t> ext = one_byte_extension(elements);
    return Packet(rtp_packet_create(nullptr, 96, 0, 7, 1000, 0x11223344, payload.data(), int32_t(payload.size()),
                                    ext.data(), int32_t(ext.size())));
}

} // namespace

TEST(RtpContext, EnvironmentBuildsTheContextAndCountsPackets)
{
    rtp_context_t* rtp = zq_media_get_default_rtp_context();
    ASSERT_NE(rtp, nullptr);
    EXPECT_EQ(rtp->next_transmit_index, 30u);
    // Counts are taken against a baseline, so packets held by other tests in the process do not
    // disturb the check.
    const uint32_t before = in_use();
    {
        Packet a = make(rtp_bytes(96, 1, 2, 3, {1}));
        Packet b = make(rtp_bytes(96, 1, 2, 3, {1}));
        EXPECT_EQ(in_use(), before + 2);
        char text[8192];
        // The environment report is searched for the packet line with the current count, "RTP
        // packets N (max ".
        media_environment_get_stats(nullptr, text, sizeof(text));
        const std::string line = "RTP packets " + std::to_string(before + 2) + " (max ";
        EXPECT_NE(std::string(text).find(line), std::string::npos) << text;
    }
    // Both Packets have left scope, so the count is back to the baseline.
    EXPECT_EQ(in_use(), before);
}

TEST(RtpPacket, WireForms)
{
    struct Case
    {
        const char* name;
        std::vector<uint8_t> bytes;
        uint32_t flags;
        int32_t length;
        int used_prefix;
    };
    const std::vector<uint8_t> rtp = rtp_bytes(96, 5, 6, 7, {9, 9}, true);
    std::vector<uint8_t> fec = {0xC0, 1, 2, 3, 4, 0x10, 0x20};
    std::vector<uint8_t> flagged = {0xE0, 0x00, 0x40, 0x00, 0x80};  // retransmitted | audio
    flagged.insert(flagged.end(), rtp.begin(), rtp.end());
    // Expected flags are raw masks: 0x4 alone is the invalid flag (the Dump test prints it as BAD
    // FLAGS 4), and a marked RTP packet reads 0x8 above the plain valid 0x3. A 0xC0 byte counts as
    // an FEC marker only with data after its five bytes; an 11-byte header, version bits 11 and a
    // flags prefix with nothing behind it are all invalid.
    const Case cases[] = {
        {"rtp with marker", rtp, 0xB, 14, 0},
        {"fec marker", fec, 0x13, 2, 5},
        {"five bytes 0xC0 is not a marker", {0xC0, 1, 2, 3, 4}, 0x5, 5, 0},
        {"raw without header", {0x00, 1}, 0x13, 2, 0},
        {"flags prefix alone", {0xE0, 0, 0, 0, 0x80}, 0x5, 0, 0},
        {"flags prefix then rtp", flagged, 0x40008B, 14, 0},
        {"short rtp", {0x80, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0}, 0x5, 11, 0},
        {"version 3", {0xC1, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0}, 0x5, 12, 0},
    };
    for (const Case& c : cases) {
        Packet p = make(c.bytes);
        EXPECT_EQ(p->flags, c.flags) << c.name;
        EXPECT_EQ(p->length, c.length) << c.name;
        EXPECT_EQ(p->used_prefix_bytes, c.used_prefix) << c.name;
    }
}

TEST(RtpPacket, FecMarkerMovesIntoThePrefixOnce)
{
    Packet p = make({0xC0, 1, 2, 3, 4, 0x10, 0x20, 0x30});
    EXPECT_EQ(p->used_prefix_bytes, 5);
    // The prefix bytes sit just before data, so negative indexes reach the moved FEC marker.
    EXPECT_EQ(p->data[-5], 0xC0);
    EXPECT_EQ(p->data[0], 0x10);
    // Processing again must not parse the FEC payload as RTP: the length stays 3 and no CSRCs
    // appear.
    rtp_packet_process_header(p.get(), false);
    EXPECT_EQ(p->length, 3);
    uint32_t csrc[15];
    EXPECT_EQ(rtp_packet_get_csrc(p.get(), csrc), 0);
}

TEST(RtpPacket, FlagsPrefixNeverMarksSrtpDoneOrHeaderState)
{
    // A prefix of all ones still sets neither SRTP done nor the marker; those come only from the
    // RTP header behind it.
    std::vector<uint8_t> b = {0xE0, 0xFF, 0xFF, 0xFF, 0xFF};
    const std::vector<uint8_t> rtp = rtp_bytes(96, 5, 6, 7, {9});
    b.insert(b.end(), rtp.begin(), rtp.end());
    Packet p = make(b);
    EXPECT_EQ(p->flags & RTP_PACKET_SRTP_DONE, 0u);
    EXPECT_EQ(p->flags & RTP_PACKET_MARKER, 0u);  // the RTP header has no marker bit
    EXPECT_EQ(p->flags & (RTP_PACKET_VALID | RTP_PACKET_PROCESSED), RTP_PACKET_VALID | RTP_PACKET_PROCESSED);
    EXPECT_NE(p->flags & RTP_PACKET_RETRANSMITTED, 0u);
    EXPECT_NE(p->flags & RTP_PACKET_TULN_RECOVERED, 0u);

    // A short datagram behind a flags prefix stays invalid whatever the prefix says.
    Packet q = make({0xE0, 0x00, 0x00, 0x00, 0x02, 0x80, 0x00});
    // Behind the prefix only two bytes follow, far short of a 12-byte header, so the packet reads
    // as invalid.
    EXPECT_EQ(q->flags, 0x5u);
}

TEST(RtpPacket, HeaderCacheAndPadding)
{
    std::vector<uint8_t> b = rtp_bytes(111, 0xBEEF, 0x01020304, 0xA1B2C3D4, {1, 2, 3, 4, 5, 0, 0, 3});
    // Sets the P bit and a CSRC count of 2; the last payload byte, 3, is the padding length.
    b[0] |= 0x20 | 2;  // padding, two CSRCs
    // The two CSRCs go right after the 12-byte fixed header, making the header 20 bytes.
    b.insert(b.begin() + 12, {0, 0, 0, 1, 0, 0, 0, 2});
    Packet p = make(b);
    EXPECT_EQ(p->flags, 0x3u);
    EXPECT_EQ(p->length, int32_t(b.size()) - 3);
    // Stripping the padding also clears the P bit in the stored bytes.
    EXPECT_EQ(p->data[0] & 0x20, 0);
    EXPECT_EQ(p->payload_type, 111);
    EXPECT_EQ(p->sequence_number, 0xBEEF);
    EXPECT_EQ(p->timestamp, 0x01020304u);
    EXPECT_EQ(p->ssrc, 0xA1B2C3D4u);
    EXPECT_EQ(p->header_length, 20);
    uint32_t csrc[15];
    ASSERT_EQ(rtp_packet_get_csrc(p.get(), csrc), 2);
    EXPECT_EQ(csrc[1], 2u);

    Packet kept = make(b, true);
    EXPECT_EQ(kept->length, int32_t(b.size()));
    EXPECT_NE(kept->data[0] & 0x20, 0);

    // Padding that would eat into the fixed header makes the packet invalid.
    std::vector<uint8_t> bad = rtp_bytes(96, 1, 1, 1, {0, 5});
    bad[0] |= 0x20;
    EXPECT_EQ(make(bad)->flags, 0x5u);
    Packet untouched = make(bad, true);
    EXPECT_EQ(untouched->flags, 0x3u);
    EXPECT_EQ(untouched->data[0], 0xA0);
}

TEST(RtpPacket, ExtensionMustFitThePacket)
{
    // The extension header claims 2 words (8 bytes) but only 4 follow it, so the packet is invalid
    // until four more bytes arrive: 12 + 4 + 8 gives the 24-byte header.
    std::vector<uint8_t> b = rtp_bytes(96, 1, 1, 1, {0xBE, 0xDE, 0, 2, 0x10, 0xAA, 0, 0});
    b[0] |= 0x10;
    EXPECT_EQ(make(b)->flags, 0x5u);
    b.insert(b.end(), {0, 0, 0, 0});
    Packet p = make(b);
    EXPECT_EQ(p->flags, 0x3u);
    EXPECT_EQ(p->extension_offset, 12);
    EXPECT_EQ(p->extension_words, 2);
    EXPECT_EQ(p->header_length, 24);
    // X bit with too few bytes for the extension header.
    std::vector<uint8_t> c = rtp_bytes(96, 1, 1, 1, {0xBE, 0xDE, 0});
    c[0] |= 0x10;
    EXPECT_EQ(make(c)->flags, 0x5u);
}

TEST(RtpPacket, CreateFromFieldsAndRewrites)
{
    const uint8_t payload[] = {0xAA, 0xBB};
    Packet p(rtp_packet_create(nullptr, 100, 1, 65535, 0xFFFFFFFF, 42, payload, 2, nullptr, 0));
    // 0xE4 is the marker bit 0x80 with payload type 100 (0x64).
    EXPECT_EQ(packet_bytes(p.get()), (std::vector<uint8_t>{0x80, 0xE4, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 0,
                                                           42, 0xAA, 0xBB}));
    // A created packet has 48 bytes spare beyond its 14 written bytes and room for 16 prefix
    // bytes.
    EXPECT_EQ(p->capacity, 14 + 48);
    EXPECT_EQ(p->max_prefix_bytes, 16);
    EXPECT_EQ(p->flags, 0xBu);
    rtp_packet_rewrite_payload_type(p.get(), 0x61);
    rtp_packet_rewrite_sequence_number(p.get(), 0x0102);
    rtp_packet_rewrite_timestamp(p.get(), 0x0A0B0C0D);
    rtp_packet_rewrite_ssrc(p.get(), 0x01020304);
    // The second byte stays 0xE1: rewriting the payload type keeps the marker bit.
    EXPECT_EQ(packet_bytes(p.get()), (std::vector<uint8_t>{0x80, 0xE1, 1, 2, 0xA, 0xB, 0xC, 0xD, 1, 2, 3, 4, 0xAA,
                                                           0xBB}));
    EXPECT_EQ(p->payload_type, 0x61);
    EXPECT_EQ(p->sequence_number, 0x0102);
    EXPECT_EQ(p->ssrc, 0x01020304u);
}

TEST(RtpPacket, CopyKeepsPrefixAndMetadata)
{
    Packet src = make({0xC0, 9, 8, 7, 6, 0x10, 0x20, 0x30});
    src->fec_value = 0x1234;
    src->pacing_stream_id = 77;
    src->trailing_bytes = 3;
    src->handover_time = 999;
    src->flow_id = 5;
    strcpy(src->dispatch_prefix, "prefix");
    // The copy gets its own buffer, its own prefix bytes and every metadata field checked here
    // except flow_id, which starts at 0.
    Packet copy(rtp_packet_create_copy(nullptr, src.get(), "copy"));
    EXPECT_NE(copy->data, src->data);
    EXPECT_EQ(packet_bytes(copy.get()), packet_bytes(src.get()));
    EXPECT_EQ(copy->used_prefix_bytes, 5);
    EXPECT_EQ(0, memcmp(copy->data - 5, src->data - 5, 5));
    EXPECT_EQ(copy->flags, src->flags);
    EXPECT_EQ(copy->fec_value, 0x1234);
    EXPECT_EQ(copy->pacing_stream_id, 77);
    EXPECT_EQ(copy->trailing_bytes, 3);
    EXPECT_EQ(copy->handover_time, 999u);
    EXPECT_EQ(copy->flow_id, 0u);
    EXPECT_STREQ(copy->dispatch_prefix, "prefix");
}

TEST(RtpPacket, ReferencesAndRelease)
{
    const uint32_t before = in_use();
    rtp_packet_t* p = rtp_packet_create_copy(nullptr, rtp_bytes(96, 1, 1, 1, {}).data(), 12, "t", false);
    // A reference returns the same packet, so the destroy below drops only one of two and the
    // packet stays alive.
    EXPECT_EQ(rtp_packet_reference(p), p);
    EXPECT_EQ(rtp_packet_reference(nullptr), nullptr);
    rtp_packet_destroy(p);
    EXPECT_EQ(p->marker, RTP_PACKET_MARKER_ALIVE);
    // The last reference goes here, and the caller's pointer is set to null.
    rtp_packet_safe_destroy(&p);
    EXPECT_EQ(p, nullptr);
    EXPECT_EQ(in_use(), before);
    rtp_packet_destroy(nullptr);

    // A caller's record over caller memory without a release function.
    rtp_packet_t record;
    std::vector<uint8_t> bytes = rtp_bytes(96, 3, 4, 5, {1, 2});
    bytes[0] |= 0x20;
    bytes.back() = 1;
    // Wraps caller memory in a caller record with no owner and no release function; capacity is
    // the 14 given bytes, and the padding count of 1 brings the length to 13.
    rtp_packet_placement_allocate(&record, bytes.data(), int32_t(bytes.size()), nullptr, nullptr);
    EXPECT_EQ(record.length, 13);  // padding always removed
    EXPECT_EQ(record.capacity, 14);
    rtp_packet_destroy(&record);
    // With no release function, dropping the only reference leaves the caller's record readable
    // and marked alive.
    EXPECT_EQ(record.marker, RTP_PACKET_MARKER_ALIVE);

    Packet invalid(rtp_packet_create_invalid_packet(nullptr));
    EXPECT_EQ(invalid->flags, 0x4u);
    EXPECT_EQ(invalid->capacity, 48);
    Packet empty(rtp_packet_create_empty_packet(nullptr, 100));
    EXPECT_EQ(empty->length, 0);
    EXPECT_EQ(empty->flags, 0u);
}

// Holders on several threads drop their references at once: every drop
// counts, and the packet is released exactly once, by the last.
TEST(RtpPacket, ConcurrentDropsReleaseOnce)
{
    constexpr int kThreads = 4;
    constexpr int kDrops = 2000;  // per thread
    std::atomic<int> releases{0};
    std::vector<uint8_t> bytes = rtp_bytes(96, 1, 1, 1, {1, 2, 3});
    for (int round = 0; round < 20; ++round) {
        rtp_packet_t record;
        // The release function counts calls through the owner pointer, so a second release in a
        // round would show.
        rtp_packet_placement_allocate(&record, bytes.data(), int32_t(bytes.size()), &releases,
                                      [](void* owner, rtp_packet_t*) { ++*static_cast<std::atomic<int>*>(owner); });
        // Starts at 1 because the placement already holds one reference, giving exactly kThreads *
        // kDrops = 8000 to drop.
        for (int i = 1; i < kThreads * kDrops; ++i)
            rtp_packet_reference(&record);
        // Threads wait on this flag so their drops overlap instead of running one after another.
        std::atomic<bool> go{false};
        std::vector<std::thread> threads;
        for (int i = 0; i < kThreads; ++i)
            threads.emplace_back([&] {
                while (!go.load())
                    std::this_thread::yield();
                for (int n = 0; n < kDrops; ++n)
                    rtp_packet_destroy(&record);
            });
        go = true;
        for (std::thread& t : threads)
            t.join();
        // Exactly one release per round: one more than before each time.
        ASSERT_EQ(releases.load(), round + 1);
        EXPECT_EQ(record.reference_count, 0);
    }
}

TEST(RtpPacketDeathTest, UseAfterLastReleaseIsFatal)
{
    // The threadsafe style re-runs the test binary for each death check, so threads left by other
    // tests do not matter.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The second destroy meets a packet already released; the death message names the bad marker.
    EXPECT_DEATH(
        {
            dup2(2, 1);  // media assertions print on standard output
            rtp_packet_t* p = rtp_packet_create_invalid_packet(nullptr);
            rtp_packet_destroy(p);
            rtp_packet_destroy(p);
        },
        "bad RTP marker deadb00b");
    // A virtual id count of 5 on a packet is rejected by validation.
    EXPECT_DEATH(
        {
            dup2(2, 1);
            rtp_packet_t* p = rtp_packet_create_invalid_packet(nullptr);
            p->virtual_id_count = 5;
            rtp_packet_validate(p);
        },
        "bad Vexin virtual id count 5");
}

TEST(RtpPacket, VirtualId)
{
    Packet p = make(rtp_bytes(96, 1, 1, 1, {}));
    p->virtual_id_count = 3;
    memcpy(p->virtual_id, "\x01\x02\x03", 3);
    uint8_t out[4] = {};
    // Copies at most the given room, 2 of the 3 bytes, and returns the count copied; zero room
    // returns 0.
    EXPECT_EQ(rtp_packet_get_vexin_virtual_id(p.get(), out, 2), 2);
    EXPECT_EQ(out[1], 2);
    EXPECT_EQ(rtp_packet_get_vexin_virtual_id(p.get(), out, 0), 0);
}

// In one-byte elements the high nibble is the id and the low nibble the length less one: 0x11 is
// id 1 with 2 bytes, 0x32 id 3 with 3.
TEST(Rfc5285, ReadClearAndRenumber)
{
    // id 1 (2 bytes), padding, id 2 (1 byte, tolerant bit), id 3 (3 bytes)
    Packet p = with_extension({0x11, 0xA1, 0xA2, 0x00, 0x20, 0x20, 0x32, 1, 2, 3});
    uint8_t out[16];
    EXPECT_EQ(rtp_packet_get_rfc5285(p.get(), 1, out, 16), 2);
    EXPECT_EQ(out[1], 0xA2);
    // A buffer too small gets nothing rather than a cut-off element.
    EXPECT_EQ(rtp_packet_get_rfc5285(p.get(), 3, out, 2), 0);  // too small
    EXPECT_EQ(rtp_packet_get_rfc5285(p.get(), 3, out, 3), 3);
    EXPECT_EQ(rtp_packet_get_rfc5285(p.get(), 4, out, 16), 0);
    EXPECT_TRUE(rtp_packet_is_high_latency_tolerant(p.get()));

    const uint8_t from[] = {1, 3}, to[] = {5, 6};
    // Both ids are renumbered in one call; a call naming an absent id returns false.
    EXPECT_TRUE(rtp_packet_rewrite_rfc5285_id(p.get(), from, to, 2));
    EXPECT_EQ(rtp_packet_get_rfc5285(p.get(), 5, out, 16), 2);
    EXPECT_EQ(rtp_packet_get_rfc5285(p.get(), 6, out, 16), 3);
    const uint8_t missing[] = {9}, nine[] = {10};
    EXPECT_FALSE(rtp_packet_rewrite_rfc5285_id(p.get(), missing, nine, 1));

    EXPECT_TRUE(rtp_packet_clear_rfc5285(p.get(), 2));
    EXPECT_FALSE(rtp_packet_is_high_latency_tolerant(p.get()));
    EXPECT_EQ(rtp_packet_get_rfc5285(p.get(), 6, out, 16), 3);  // the walk skips the blanked bytes
    // Once cleared, id 2 is gone, so a second clear finds nothing.
    EXPECT_FALSE(rtp_packet_clear_rfc5285(p.get(), 2));

    // Id 15 ends the walk.
    Packet q = with_extension({0xF0, 0x00, 0x10, 0x55});
    EXPECT_EQ(rtp_packet_get_rfc5285(q.get(), 1, out, 16), 0);
}

TEST(Rfc5285, RewriteGrowsOnlyIntoFollowingPadding)
{
    // Id 1 has two bytes followed by two padding bytes, then id 2 with one byte, 0x07.
    Packet p = with_extension({0x11, 0xA1, 0xA2, 0x00, 0x00, 0x20, 0x07});
    const uint8_t four[] = {1, 2, 3, 4}, five[] = {1, 2, 3, 4, 5}, one[] = {9};
    // Four bytes fit by taking the two padding bytes; five would need a third and are refused.
    EXPECT_TRUE(rtp_packet_rewrite_rfc5285(p.get(), 1, four, 4));
    uint8_t out[16];
    EXPECT_EQ(rtp_packet_get_rfc5285(p.get(), 1, out, 16), 4);
    EXPECT_EQ(rtp_packet_get_rfc5285(p.get(), 2, out, 16), 1);
    EXPECT_FALSE(rtp_packet_rewrite_rfc5285(p.get(), 1, five, 5));
    // Shrinking is allowed, and id 2 behind it still reads 7.
    EXPECT_TRUE(rtp_packet_rewrite_rfc5285(p.get(), 1, one, 1));
    EXPECT_EQ(rtp_packet_get_rfc5285(p.get(), 1, out, 16), 1);
    EXPECT_EQ(out[0], 9);
    EXPECT_EQ(rtp_packet_get_rfc5285(p.get(), 2, out, 16), 1);
    EXPECT_EQ(out[0], 7);
    uint8_t seventeen[17] = {};
    // Seventeen bytes are more than the low nibble can express (at most 16).
    EXPECT_FALSE(rtp_packet_rewrite_rfc5285(p.get(), 2, seventeen, 17));
}

TEST(Rfc5285, AppendWithoutExtensionGrowsByEight)
{
    Packet p(rtp_packet_create(nullptr, 96, 0, 9, 90, 1234, reinterpret_cast<const uint8_t*>("payload"), 7,
                               nullptr, 0));
    p->flags |= RTP_PACKET_IS_VIDEO;
    // Ownership passes to the append, which may return another packet in place of this one.
    rtp_packet_t* raw = p.release();
    const uint8_t level[] = {1, 2, 3};
    rtp_packet_t* grown = rtp_packet_append_rfc5285(raw, 4, level, 3);
    ASSERT_EQ(grown, raw);  // room in the spare bytes
    Packet g(grown);
    // A new one-byte extension costs 8 bytes: the 4-byte extension header, one element header byte
    // and 3 data bytes, so 19 becomes 27.
    EXPECT_EQ(g->length, 19 + 8);
    EXPECT_EQ(g->header_length, 20);
    EXPECT_NE(g->flags & RTP_PACKET_IS_VIDEO, 0u);
    EXPECT_EQ(0, memcmp(g->data + 20, "payload", 7));
    uint8_t out[16];
    EXPECT_EQ(rtp_packet_get_rfc5285(g.get(), 4, out, 16), 3);
    EXPECT_EQ(out[2], 3);
}

TEST(Rfc5285, AppendRefusals)
{
    // Profile 0x1000 is the two-byte form, which append refuses.
    std::vector<uint8_t> b = rtp_bytes(96, 1, 1, 1, {0x10, 0x00, 0, 1, 0x01, 0x01, 0xAA, 0});
    b[0] |= 0x10;  // two-byte form header 0x1000
    Packet two = make(b);
    const uint8_t d[] = {1};
    EXPECT_EQ(rtp_packet_append_rfc5285(two.get(), 1, d, 1), nullptr);
    Packet plain = make(rtp_bytes(96, 1, 1, 1, {}));
    // Ids 0 and 15 are refused, as are zero length, null data and a null packet.
    EXPECT_EQ(rtp_packet_append_rfc5285(plain.get(), 0, d, 1), nullptr);
    EXPECT_EQ(rtp_packet_append_rfc5285(plain.get(), 15, d, 1), nullptr);
    EXPECT_EQ(rtp_packet_append_rfc5285(plain.get(), 1, d, 0), nullptr);
    EXPECT_EQ(rtp_packet_append_rfc5285(plain.get(), 1, nullptr, 1), nullptr);
    EXPECT_EQ(rtp_packet_append_rfc5285(nullptr, 1, d, 1), nullptr);
    EXPECT_EQ(plain->length, 12);  // a refused append leaves the packet as it was
}

TEST(Rfc5285, AppendBeyondCapacityMovesToALargerPacket)
{
    // Starts with 12 header bytes, an 8-byte extension and the 4-byte payload from with_extension.
    Packet p = with_extension({0x10, 0x33});
    rtp_packet_t* cur = p.release();
    uint8_t data[16];
    for (int i = 0; i < 16; ++i)
        data[i] = uint8_t(0x40 + i);
    const uint32_t before = in_use();
    // Ten elements keep the header below the 255 bytes its cache can hold.
    for (int id = 1; id <= 10; ++id) {
        // Each append may replace cur with a larger packet; the old one is released, so the in-use
        // count is unchanged afterwards.
        cur = rtp_packet_append_rfc5285(cur, id, data, 16);
        ASSERT_NE(cur, nullptr);
    }
    EXPECT_EQ(in_use(), before);  // grown packets replace their sources
    Packet g(cur);
    // The expected lengths allow 20 bytes for each 17-byte element (header byte plus 16), that is,
    // each rounded up to whole words.
    EXPECT_EQ(g->length, 12 + 8 + 10 * 20 + 4);
    EXPECT_EQ(g->header_length, 12 + 8 + 10 * 20);
    // The payload is moved intact behind the grown header.
    EXPECT_EQ(0, memcmp(g->data + g->header_length, "\x01\x02\x03\x04", 4));
    uint8_t out[16];
    EXPECT_EQ(rtp_packet_get_rfc5285(g.get(), 10, out, 16), 16);
    EXPECT_EQ(out[15], 0x4F);
}

TEST(Rfc5285, AiortcPacketsParseHere)
{
    int status = -1;
    // The script's build command prints a packet as hex; a non-zero status fails the test with its
    // output.
    const std::string hex = run_command("/usr/bin/python3 " ZQ_TEST_DATA_DIR "/aiortc_extensions.py build", &status);
    ASSERT_EQ(status, 0) << hex;
    const std::vector<uint8_t> bytes = from_hex(hex);
    Packet p = make(bytes);
    EXPECT_EQ(p->flags, 0xBu);
    EXPECT_EQ(p->sequence_number, 4660);
    EXPECT_EQ(p->ssrc, 0x0A0B0C0Du);
    uint8_t out[16];
    ASSERT_EQ(rtp_packet_get_rfc5285(p.get(), 1, out, 16), 2);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(out), 2), "v1");
    ASSERT_EQ(rtp_packet_get_rfc5285(p.get(), 2, out, 16), 1);
    EXPECT_EQ(out[0], 0x80 | 42);
    ASSERT_EQ(rtp_packet_get_rfc5285(p.get(), 3, out, 16), 3);
    EXPECT_EQ(out[0], 0x12);
    // Twenty payload bytes follow the header and its extension.
    EXPECT_EQ(p->length - p->header_length, 20);
}

TEST(Rfc5285, AppendedElementsReadBackInAiortc)
{
    std::vector<uint8_t> payload(20);
    for (size_t i = 0; i < payload.size(); ++i)
        payload[i] = uint8_t(i);
    rtp_packet_t* p = rtp_packet_create(nullptr, 96, 1, 17, 3000, 99, payload.data(), 20, nullptr, 0);
    p = rtp_packet_append_rfc5285(p, 1, reinterpret_cast<const uint8_t*>("audio"), 5);
    ASSERT_NE(p, nullptr);
    const uint8_t level = 0x80 | 17;
    // An append given null returns null, so a failure here also shows at the next check.
    p = rtp_packet_append_rfc5285(p, 2, &level, 1);
    const uint8_t send_time[] = {0xAB, 0xCD, 0xEF};
    p = rtp_packet_append_rfc5285(p, 3, send_time, 3);
    ASSERT_NE(p, nullptr);
    Packet g(p);
    int status = -1;
    const std::string out = run_command(
        "/usr/bin/python3 " ZQ_TEST_DATA_DIR "/aiortc_extensions.py parse " + to_hex(g->data, size_t(g->length)),
        &status);
    ASSERT_EQ(status, 0) << out;
    // The expected line matches the appended values: high bit 1 and level 17 from 0x80 | 17, and
    // 11259375 is 0xABCDEF, the three send-time bytes read big-endian.
    EXPECT_EQ(out, "audio 1 17 11259375 " + to_hex(payload.data(), payload.size()) + "\n");
}

TEST(RtpPacket, Dump)
{
    Packet p = make({0xC0, 9, 8, 7, 6, 0x10, 0x20, 0x30});
    testing::internal::CaptureStdout();
    dump_rtp_packet(p.get(), "fec");
    // A null packet and a packet with invalid flags each print one short line instead of the dump.
    dump_rtp_packet(nullptr, "none");
    Packet bad = make({0x40, 0});
    // The flags are forced to the invalid value alone, so the dump prints BAD FLAGS 4.
    bad->flags = RTP_PACKET_INVALID;
    dump_rtp_packet(bad.get(), "bad");
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(out, "===================================================================\n"
                   "pkt [fec] len 3 prefix 5 FEC\n\tprefix: c0 09 08 07 06 \n\tdata: 10 20 30 \n"
                   "pkt [none] NULL **********\n"
                   "pkt [bad] BAD FLAGS 4 **********\n");
}
