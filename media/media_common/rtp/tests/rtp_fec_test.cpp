// XOR parity FEC: the own layout byte by byte, every single loss rebuilt,
// group limits, the ucfec form, and the FEC receiver's ring, stale FEC
// packets and lag measurement.
#include <gtest/gtest.h>

#include <cstring>

#include "media/media_common/media_environment/media_environment.h"
#include "media/media_common/rtp/rtp_fec.h"
#include "media/media_common/rtp/tests/rtp_test_util.h"

namespace {

// Builds a PT 96, SSRC 0xCAFE packet whose payload bytes depend on seq and position, so packets of
// different seqs differ and a rebuild from wrong data shows up.
rtp_packet_t* media(uint16_t seq, size_t payload, uint32_t ts = 0x01020304, bool marker = false)
{
    std::vector<uint8_t> p(payload);
    for (size_t i = 0; i < payload; ++i)
        p[i] = uint8_t(seq * 3 + i * 11);
    const std::vector<uint8_t> b = rtp_bytes(96, seq, ts, 0xCAFE, p, marker);
    return rtp_packet_create_copy(nullptr, b.data(), int32_t(b.size()), "media", false);
}

struct Group
{
    // Group owns its packets and destroys them on scope exit, also when an ASSERT returns early.
    ~Group()
    {
        for (rtp_packet_t* p : packets)
            rtp_packet_destroy(p);
    }
    std::vector<rtp_packet_t*> packets;
};

// Recovers the packet at `lost` from the others and compares it byte for byte.
void expect_rebuilt(const rtp_packet_t* fec, const std::vector<rtp_packet_t*>& packets, size_t lost, bool ucfec)
{
    // rest keeps the survivors in their original order.
    std::vector<rtp_packet_t*> rest;
    for (size_t i = 0; i < packets.size(); ++i) {
        if (i != lost)
            rest.push_back(packets[i]);
    }
    // ucfec chooses which FEC header layout recover_packet reads.
    rtp_packet_t* r = recover_packet(nullptr, fec, rest.data(), int(rest.size()), ucfec);
    ASSERT_NE(r, nullptr) << "lost " << lost;
    EXPECT_EQ(packet_bytes(r), packet_bytes(packets[lost])) << "lost " << lost;
    EXPECT_EQ(r->sequence_number, packets[lost]->sequence_number);
    // Besides the bytes, the rebuilt packet must carry the same validity and marker flags.
    EXPECT_EQ(r->flags & (RTP_PACKET_VALID | RTP_PACKET_MARKER),
              packets[lost]->flags & (RTP_PACKET_VALID | RTP_PACKET_MARKER));
    rtp_packet_destroy(r);
}

// A ucfec FEC packet (RFC 5109 level 0 over payloads) in stream sequence `seq`.
rtp_packet_t* ucfec_packet(const std::vector<rtp_packet_t*>& packets, uint16_t seq, uint16_t mask_base)
{
    // The longest payload sizes the parity body; shorter payloads are XORed as if zero-padded.
    size_t longest = 0;
    uint8_t x1 = 0;
    uint16_t recovery = 0;
    uint16_t mask = 0;
    for (const rtp_packet_t* p : packets) {
        longest = std::max(longest, size_t(p->length - p->header_length));
        // x1 is the XOR of each packet's second byte, marker bit and payload type.
        x1 ^= p->data[1];
        recovery ^= uint16_t(p->length - p->header_length);
        // Bit 15-k marks mask_base+k: 995, 997, 1000, 1001 on base 995 are offsets 0, 2, 5, 6,
        // giving 0x8000|0x2000|0x0400|0x0200 = 0xA600.
        mask |= uint16_t(1u << (15 - uint16_t(p->sequence_number - mask_base)));
    }
    std::vector<uint8_t> fec(16 + longest);
    // Only the high bit of the first byte is set, the E bit in RFC 5109.
    fec[0] = 0x80;
    fec[1] = x1;
    // The base field holds the distance from this packet's own sequence back to mask_base;
    // UcfecForm reads base 995 from seq 1000 and distance 5.
    fec[2] = uint8_t((seq - mask_base) >> 8);
    fec[3] = uint8_t(seq - mask_base);
    // Length recovery is the XOR of payload lengths; timestamp recovery bytes 4..7 stay zero,
    // which matches the XOR when all packets share one timestamp, as in UcfecForm.
    fec[8] = uint8_t(recovery >> 8);
    fec[9] = uint8_t(recovery);
    fec[12] = uint8_t(mask >> 8);
    fec[13] = uint8_t(mask);
    for (const rtp_packet_t* p : packets) {
        for (int i = p->header_length; i < p->length; ++i)
            fec[16 + size_t(i - p->header_length)] ^= p->data[i];
    }
    // The FEC header is the payload of a PT 127 packet, so it starts at data[12]; that is why
    // UcfecForm edits data[12+8].
    const std::vector<uint8_t> b = rtp_bytes(127, seq, 0x0A0B0C0D, 0xCAFE, fec);
    return rtp_packet_create_copy(nullptr, b.data(), int32_t(b.size()), "ucfec", false);
}

} // namespace

TEST(Fec, OwnLayoutOfTwoPackets)
{
    Group g;
    // Packet lengths are 100 and 60 with their 12-byte headers, and 11 is the gap.
    g.packets = {media(10, 88, 0x01020304, true), media(12, 48)};
    g.packets[0]->flags |= RTP_PACKET_IS_VIDEO;
    g.packets[0]->pacing_stream_id = 33;
    rtp_packet_t* fec = generate_fec_packet(nullptr, g.packets.data(), 2);
    ASSERT_NE(fec, nullptr);
    // 114 is 14 header bytes plus the longest packet, 100: this layout XORs whole packets, RTP
    // headers included.
    EXPECT_EQ(fec->length, 114);
    const uint8_t* d = fec->data;
    EXPECT_EQ(d[0], 0x00);            // 0x80 ^ 0x80, E and L clear
    EXPECT_EQ(d[1], (0x80 | 96) ^ 96);
    EXPECT_EQ(d[2] << 8 | d[3], 10);  // sequence base
    EXPECT_EQ(0, memcmp(d + 4, "\x01\x02\x03\x04", 4));
    // XOR of payload lengths 88 and 48; bytes 10..11 count the two packets.
    EXPECT_EQ(d[8] << 8 | d[9], 88 ^ 48);
    EXPECT_EQ(d[10] << 8 | d[11], 2);
    // Offsets 0 and 2 from base 10 set bits 15 and 13, giving 0xA000.
    EXPECT_EQ(d[12] << 8 | d[13], 0xA000);
    for (int i = 0; i < 100; ++i) {
        const uint8_t a = g.packets[0]->data[i];
        const uint8_t b = i < 60 ? g.packets[1]->data[i] : 0;
        ASSERT_EQ(d[14 + i], a ^ b) << i;
    }
    EXPECT_NE(fec->flags & RTP_PACKET_IS_FEC, 0u);
    // Video flag, SSRC and pacing stream id follow the protected packets, here the first one.
    EXPECT_NE(fec->flags & RTP_PACKET_IS_VIDEO, 0u);
    EXPECT_EQ(fec->ssrc, 0xCAFEu);
    EXPECT_EQ(fec->pacing_stream_id, 33);
    uint16_t base = 0;
    ASSERT_TRUE(fec_packet_get_protected_sequence_number_base(fec, false, &base));
    EXPECT_EQ(base, 10);
    EXPECT_TRUE(fec_packet_protects_seq(fec, 12, false));
    EXPECT_FALSE(fec_packet_protects_seq(fec, 11, false));
    expect_rebuilt(fec, g.packets, 0, false);
    expect_rebuilt(fec, g.packets, 1, false);

    // All present or two missing: nothing to rebuild.
    EXPECT_EQ(recover_packet(nullptr, fec, g.packets.data(), 2, false), nullptr);
    EXPECT_EQ(recover_packet(nullptr, fec, nullptr, 0, false), nullptr);
    rtp_packet_destroy(fec);
}

TEST(Fec, EverySingleLossAcrossTheWrapAndThroughTheMarker)
{
    Group g;
    // Offsets from 65530 across the wrap are 0, 1, 3, 5, 6, 10 and 15, all within a 16-bit mask.
    const uint16_t seqs[] = {65530, 65531, 65533, 65535, 0, 4, 9};
    for (int i = 0; i < 7; ++i)
        g.packets.push_back(media(seqs[i], size_t(20 + 37 * i % 90), 0x1000u + i, i == 6));
    rtp_packet_t* fec = generate_fec_packet(nullptr, g.packets.data(), 7);
    ASSERT_NE(fec, nullptr);
    // As it travels: behind the 5-byte FEC marker.
    std::vector<uint8_t> wire = {0xC0, 1, 2, 3, 4};
    wire.insert(wire.end(), fec->data, fec->data + fec->length);
    rtp_packet_t* received = rtp_packet_create_copy(nullptr, wire.data(), int32_t(wire.size()), "rx", false);
    // create_copy recognises the marker prefix and flags the packet as FEC; every rebuild below
    // reads it with the marker in front.
    EXPECT_NE(received->flags & RTP_PACKET_IS_FEC, 0u);
    for (size_t lost = 0; lost < g.packets.size(); ++lost)
        expect_rebuilt(received, g.packets, lost, false);
    rtp_packet_destroy(received);
    rtp_packet_destroy(fec);

    Group far;
    far.packets = {media(100, 20), media(117, 20)};
    // 117 is 17 past 100, beyond a 16-bit mask, so no FEC is made; with zero packets none either.
    EXPECT_EQ(generate_fec_packet(nullptr, far.packets.data(), 2), nullptr);
    EXPECT_EQ(generate_fec_packet(nullptr, far.packets.data(), 0), nullptr);
}

TEST(Fec, FromTheSendersMask)
{
    Group g;
    for (int i = 0; i < 5; ++i)
        g.packets.push_back(media(uint16_t(50 - i), 30));  // history[0] is the newest
    // Bits 0, 1 and 3 select history entries 50, 49 and 47.
    g.packets[0]->fec_value = 0x0B;                        // history 0, 1 and 3
    rtp_packet_t* fec = generate_fec_packet_from_mask(nullptr, g.packets.data(), 5);
    ASSERT_NE(fec, nullptr);
    // 47 is the base; offsets 0, 2 and 3 set bits 15, 13 and 12, and three packets are counted.
    EXPECT_EQ(fec->data[2] << 8 | fec->data[3], 47);  // oldest first
    EXPECT_EQ(fec->data[12] << 8 | fec->data[13], 0x8000 | 0x2000 | 0x1000);  // 47, 49, 50
    EXPECT_EQ(fec->data[10] << 8 | fec->data[11], 3);
    rtp_packet_destroy(fec);
    // An empty history yields no FEC packet.
    EXPECT_EQ(generate_fec_packet_from_mask(nullptr, g.packets.data(), 0), nullptr);
}

TEST(Fec, UcfecForm)
{
    Group g;
    // Payload sizes vary with s % 13 while the timestamp is shared, matching the zero timestamp
    // recovery.
    for (uint16_t s : {995, 997, 1000, 1001})
        g.packets.push_back(media(s, size_t(30 + s % 13), 0x0A0B0C0D, s == 1001));
    rtp_packet_t* fec = ucfec_packet(g.packets, 1000, 995);
    uint16_t base = 0;
    ASSERT_TRUE(fec_packet_get_protected_sequence_number_base(fec, true, &base));
    EXPECT_EQ(base, 995);
    EXPECT_TRUE(fec_packet_protects_seq(fec, 995, true));
    EXPECT_TRUE(fec_packet_protects_seq(fec, 1001, true));
    EXPECT_FALSE(fec_packet_protects_seq(fec, 996, true));
    EXPECT_FALSE(fec_packet_protects_seq(fec, 1011, true));
    // Read in the own layout, the same packet must not yield base 995.
    EXPECT_FALSE(fec_packet_get_protected_sequence_number_base(fec, false, &base) && base == 995);
    for (size_t lost = 0; lost < g.packets.size(); ++lost)
        expect_rebuilt(fec, g.packets, lost, true);

    // A length recovery pointing past the rebuilt bytes rebuilds nothing.
    fec->data[12 + 8] = 0x05;
    fec->data[12 + 9] = 0xDC;  // 1500
    std::vector<rtp_packet_t*> rest(g.packets.begin() + 1, g.packets.end());
    // With the first packet missing, the rebuild must fail rather than return a packet of the
    // forged length.
    EXPECT_EQ(recover_packet(nullptr, fec, rest.data(), int(rest.size()), true), nullptr);
    // Above 1500, or without E set, it is not an FEC packet.
    fec->data[12 + 9] = 0xDD;
    // 1501 is above the limit.
    EXPECT_FALSE(fec_packet_get_protected_sequence_number_base(fec, true, &base));
    fec->data[12 + 9] = 0x00;
    // 0x40 clears the high bit, so the packet no longer protects 995.
    fec->data[12] = 0x40;
    EXPECT_FALSE(fec_packet_protects_seq(fec, 995, true));
    rtp_packet_destroy(fec);
}

TEST(Fec, SelfTestFindsMismatches)
{
    Group g;
    g.packets = {media(20, 40), media(21, 50), media(22, 60)};
    rtp_packet_t* fec = generate_fec_packet(nullptr, g.packets.data(), 3);
    bool mismatch = true;
    uint32_t delay = 77;
    // FEC handed over 1000 ticks after its media packets, the delay expected back.
    fec->handover_time = 100000;
    for (rtp_packet_t* p : g.packets)
        p->handover_time = 99000;
    EXPECT_TRUE(test_fec_packet(nullptr, fec, g.packets.data(), 3, false, &mismatch, &delay));
    EXPECT_FALSE(mismatch);
    EXPECT_EQ(delay, 1000u);
    fec->data[20] ^= 0xFF;  // damaged parity
    // Repeated twenty times so that each call, not only the first, reports the damaged parity.
    for (int i = 0; i < 20; ++i) {
        mismatch = false;
        EXPECT_TRUE(test_fec_packet(nullptr, fec, g.packets.data(), 3, false, &mismatch, nullptr));
        EXPECT_TRUE(mismatch);
    }
    // Given only two of the three packets, the self-test reports false.
    EXPECT_FALSE(test_fec_packet(nullptr, fec, g.packets.data(), 2, false, &mismatch, nullptr));
    rtp_packet_destroy(fec);
}

TEST(FecReceiver, RecoversTheMissingPacketOfAGroup)
{
    media_environment_t* env = zq_media_get_default_media_environment();
    // Receiver for a 90 kHz clock.
    rtp_fec_receiver_t* r = rtp_fec_receiver_create(env->block_allocator, env->rtp, 90000);
    ASSERT_NE(r, nullptr);
    Group g;
    for (uint16_t s = 10; s <= 13; ++s)
        g.packets.push_back(media(s, 40 + s));
    rtp_packet_t* fec = generate_fec_packet(nullptr, g.packets.data(), 4);
    const uint64_t now = rtp_90khz_clock(nullptr);
    // 200000 ticks is about 2.2 s at 90 kHz.
    r->last_test_time = now - 200000;
    for (size_t i : {0u, 1u, 3u}) {
        // Media packets return false from process_packet; FEC packets return true.
        g.packets[i]->handover_time = now - 1600;
        EXPECT_FALSE(rtp_fec_receiver_process_packet(r, g.packets[i]));
    }
    EXPECT_TRUE(rtp_fec_receiver_process_packet(r, fec));
    EXPECT_EQ(r->tests, 0);  // an incomplete group is not a self-test
    rtp_packet_t* rebuilt = rtp_fec_receiver_attempt_recover(r, 12);
    ASSERT_NE(rebuilt, nullptr);
    EXPECT_EQ(packet_bytes(rebuilt), packet_bytes(g.packets[2]));
    EXPECT_NE(rebuilt->flags & RTP_PACKET_FEC_RECOVERED, 0u);
    // Hands the genuine packet over for comparison with the rebuilt one.
    rtp_fec_receiver_test_recover(r, 12, g.packets[2]);

    // With the group complete the next FEC packet measures the lag: 1600 ticks give 1800.
    g.packets[2]->handover_time = rtp_90khz_clock(nullptr) - 1600;
    // Packet 12 arrives late and completes the group; all members then share one handover time.
    EXPECT_FALSE(rtp_fec_receiver_process_packet(r, g.packets[2]));
    for (size_t i : {0u, 1u, 3u})
        g.packets[i]->handover_time = g.packets[2]->handover_time;
    EXPECT_TRUE(rtp_fec_receiver_process_packet(r, fec));
    EXPECT_EQ(r->tests, 1);
    EXPECT_EQ(r->test_successes, 1);
    // A 3-tick tolerance around the expected 1800.
    EXPECT_NEAR(double(r->smoothed_delay), 1800.0, 3.0);
    EXPECT_NEAR(double(rtp_fec_receiver_get_fec_delay(r)), 1800.0, 3.0);
    rtp_packet_destroy(rebuilt);

    // Two missing: nothing.
    rtp_fec_receiver_reset(r);
    // Packets 11 and 12 are both missing.
    for (size_t i : {0u, 3u})
        rtp_fec_receiver_process_packet(r, g.packets[i]);
    rtp_fec_receiver_process_packet(r, fec);
    EXPECT_EQ(rtp_fec_receiver_attempt_recover(r, 12), nullptr);

    // An FEC packet 3000 sequence numbers away is dropped as stale.
    EXPECT_EQ(rtp_fec_receiver_attempt_recover(r, 3012), nullptr);
    // Both FEC ring slots are emptied.
    EXPECT_EQ(r->fec[0], nullptr);
    EXPECT_EQ(r->fec[1], nullptr);
    rtp_packet_destroy(fec);
    rtp_fec_receiver_destroy(r);
    // A null receiver reports a delay of 0.
    EXPECT_EQ(rtp_fec_receiver_get_fec_delay(nullptr), 0u);
}
