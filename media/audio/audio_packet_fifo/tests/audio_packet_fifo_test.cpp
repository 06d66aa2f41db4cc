/*
 * Tests for audio_packet_fifo. Packets go in through a producer whose side channel names the level
 * extension id, or straight into process_packet. The tests then check the decoded level, the noise
 * floor and the smoothed energy, the first CSRC, dropping of the oldest entry when the ring is
 * full, how the side-channel record is kept and passed on, and that captured payloads come back
 * byte for byte.
 */
#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/zq_media_log/zq_media_log.h"
#include "media/audio/audio_packet_fifo/audio_packet_fifo.h"
#include "media/audio/audio_packet_fifo/tests/rtp_pcap_util.h"
#include "media/media_common/media_environment/media_environment.h"
#include "media/media_common/rtp/rtp_packet.h"

namespace {

// All tests share one RTP context, created on the first call.
rtp_context_t* rtp()
{
    static rtp_context_t* context = rtp_init(nullptr, get_default_media_clock(), "packet fifo test", 0);
    return context;
}

// Copies the bytes into a new packet; the caller must destroy it.
rtp_packet_t* make(const std::vector<uint8_t>& bytes)
{
    return rtp_packet_create_copy(rtp(), bytes.data(), int32_t(bytes.size()), "test", true);
}

// A producer whose side channel names the level extension id.
struct Producer
{
    rtp_output out;
    rtp_sidechannel_data description{};
    // The record is marked valid only for a non-zero id. The callback leaves the FIFO's record
    // untouched when the record is invalid, so ext_id 0 acts as a producer that has no description
    // yet.
    explicit Producer(audio_packet_fifo* fifo, uint8_t ext_id)
    {
        rtp_output_init(&out);
        description.valid = ext_id != 0;
        description.audio_level_extension_id = ext_id;
        out.user_data = this;
        out.sidechannel = [](void* u, rtp_sidechannel_data& d) {
            auto* p = static_cast<Producer*>(u);
            if (p->description.valid)
                d = p->description;
        };
        // The connection must exist before send, because the FIFO fetches the record over it.
        rtp_connect(&out, fifo->get_rtp_input());
    }
    ~Producer()
    {
        rtp_disconnect(&out);
        rtp_output_destroy(&out);
    }
    // An ASSERT failing in this helper returns only from send, not from the calling test.
    void send(const std::vector<uint8_t>& bytes)
    {
        rtp_packet_t* p = make(bytes);
        ASSERT_TRUE(rtp_output_send(&out, p));
        rtp_packet_destroy(p);
    }
};

// Owns one FIFO for the life of a test scope and deletes it at scope exit.
struct Fifo
{
    audio_packet_fifo* f = audio_packet_fifo_create(nullptr);
    ~Fifo() { audio_packet_fifo_delete(f); }
};

// A non-empty payload; several cases need one before a level or CSRC is read.
const std::vector<uint8_t> kPayload(160, 0xd5);

// The expected level is -(low seven bits)/2 - 0.025, floored at -44. For example, 0x14 = 20 gives
// -10.025, and 0x94 gives the same because its top bit is ignored.
TEST(AudioPacketFifo, LevelsFromTheAudioLevelExtension)
{
    struct Case
    {
        int ext_id;        // element carried by the packet
        uint8_t data;
        bool payload;
        float level;
    };
    const Case cases[] = {
        {1, 0x14, true, -10.025f},   // level 20, activity bit clear
        {1, 0x94, true, -10.025f},   // activity bit ignored
        {1, 0x00, true, -0.025f},
        {1, 0xFF, true, -44.0f},     // -63.525 counts as silence
        {1, 0x57, true, -43.525f},   // 87
        {1, 0x58, true, -44.0f},     // 88: exactly -44.025
        {2, 0x14, true, -44.0f},     // another element only
        {0, 0x00, true, -44.0f},     // no extension
        {1, 0x14, false, -44.0f},    // no payload
    };
    Fifo fifo;
    Producer producer(fifo.f, 1);
    // This first packet makes the FIFO fetch the side channel, so the direct level calls below
    // know id 1.
    producer.send(rtp_test::build_rtp(1, 0, 7, {}, 0, 0, kPayload));   // learns the id
    ASSERT_EQ(fifo.f->get_audio_level_extension_id(), 1);
    for (const Case& c : cases) {
        // Each case builds a fresh packet with the same SSRC, then passes it to the level reader
        // without queueing it.
        rtp_packet_t* p = make(rtp_test::build_rtp(2, 0, 7, {}, c.ext_id, c.data, c.payload ? kPayload
                                                                                                : std::vector<uint8_t>{}));
        EXPECT_NEAR(fifo.f->get_energy_from_rtp_packet(p), c.level, 1e-4) << int(c.data) << " id " << c.ext_id;
        rtp_packet_destroy(p);
    }
}

// Before a valid record arrives, the level element is ignored and the silence value is kept,
// although the SSRC is still recorded.
TEST(AudioPacketFifo, NoLevelBeforeTheSideChannelAndQuietPacketsLeaveTheFloor)
{
    Fifo fifo;
    {
        // The inner scope disconnects this producer before the next one connects to the same
        // input.
        Producer without(fifo.f, 0);
        without.send(rtp_test::build_rtp(1, 0, 9, {}, 1, 0x14, kPayload));
        EXPECT_FLOAT_EQ(fifo.f->get_last_energy(), -44.0f);
        EXPECT_FLOAT_EQ(fifo.f->get_noise_floor(), -44.0f);
        EXPECT_EQ(fifo.f->get_last_ssrc(), 9u);
    }
    Producer producer(fifo.f, 1);
    // This valid producer sends a packet with no extension, which still yields silence.
    producer.send(rtp_test::build_rtp(2, 0, 9, {}, 0, 0, kPayload));
    EXPECT_FLOAT_EQ(fifo.f->get_last_energy(), -44.0f);
    EXPECT_FLOAT_EQ(fifo.f->get_noise_floor(), -44.0f);
    producer.send(rtp_test::build_rtp(3, 0, 9, {}, 1, 0x14, kPayload));
    EXPECT_NEAR(fifo.f->get_last_energy(), -10.025f, 1e-4);
    EXPECT_NEAR(fifo.f->get_noise_floor(), -10.025f, 1e-4);
    // Smooth energy rises by half the difference, falls by a tenth.
    EXPECT_NEAR(fifo.f->get_smooth_energy(), -44.0f + (44.0f - 10.025f) * 0.5f, 1e-4);
    producer.send(rtp_test::build_rtp(4, 0, 9, {}, 1, 0x7f, kPayload));
    // -27.0125 is the smoothed value after the rise. 0x7f = 127 decodes to -63.525, which is
    // clamped to -44, so the value falls by a tenth of the gap.
    EXPECT_NEAR(fifo.f->get_smooth_energy(), -27.0125f + (-44.0f + 27.0125f) * 0.1f, 1e-3);
    EXPECT_NEAR(fifo.f->get_noise_floor(), -10.025f, 1e-4);   // -44 does not update it
}

TEST(AudioPacketFifo, NoiseFloorJumpsThenFollowsSlowly)
{
    Fifo fifo;
    Producer producer(fifo.f, 1);
    // Mirrors the decoding, so v = 10..12 give -5.025 to -6.025.
    auto level = [](int v) { return 0.5f * (-0.05f - float(v)); };
    float floor = -44.0f;
    // Louder packets only: the floor jumps for the first four updates, then
    // moves by 0.2, 0.01 and 0.001 of the difference.
    for (int i = 0; i < 120; i++) {
        const int v = 10 + (i % 3);   // levels around -5
        producer.send(rtp_test::build_rtp(uint16_t(i), 0, 1, {}, 1, uint8_t(v), kPayload));
        const float l = level(v);
        // The floor follows any quieter level at once and drifts toward louder ones at a rate that
        // slows with the update count.
        if (l < floor || i < 4)
            floor = l;
        else
            floor += (l - floor) * (i < 10 ? 0.2f : i < 100 ? 0.01f : 0.001f);
        ASSERT_NEAR(fifo.f->get_noise_floor(), floor, 1e-4) << i;
    }
}

// Only the first CSRC is kept. A packet without payload reports 0 even when it lists CSRCs.
TEST(AudioPacketFifo, FirstCsrcOrZero)
{
    Fifo fifo;
    Producer producer(fifo.f, 1);
    producer.send(rtp_test::build_rtp(1, 0, 1, {0x11223344, 0x55}, 1, 0x14, kPayload));
    EXPECT_EQ(fifo.f->get_last_csrc(), 0x11223344u);
    producer.send(rtp_test::build_rtp(2, 0, 1, {0x66}, 1, 0x14, {}));
    EXPECT_EQ(fifo.f->get_last_csrc(), 0u);   // no payload
    producer.send(rtp_test::build_rtp(3, 0, 1, {}, 1, 0x14, kPayload));
    EXPECT_EQ(fifo.f->get_last_csrc(), 0u);
}

TEST(AudioPacketFifo, FullRingDropsTheOldestAndLogsIt)
{
    char* text = nullptr;
    size_t length = 0;
    // The log is captured in memory so the drop message can be searched for.
    FILE* log = open_memstream(&text, &length);
    zq_media_log_enable(6, 4);
    zq_media_log_set_printf(true, log);
    Fifo fifo;
    std::vector<rtp_packet_t*> sent;
    // 513 packets of the same length go into a 512-entry ring, so exactly the first one is dropped
    // and bytes_dropped equals one packet length.
    for (int i = 0; i < 513; i++) {
        sent.push_back(make(rtp_test::build_rtp(uint16_t(i), uint32_t(i) * 160, 5, {}, 0, 0, kPayload)));
        fifo.f->process_packet(sent.back());
    }
    zq_media_log_set_printf(false, nullptr);
    fclose(log);
    EXPECT_NE(std::string(text).find("ERROR audio_packet_fifo input dropped packet as fifo full"), std::string::npos);
    free(text);

    const audio_packet_fifo_report r = fifo.f->audio_packet_fifo_get_report();
    EXPECT_EQ(r.packets_added, 513u);
    EXPECT_EQ(r.packets_dropped, 1u);
    EXPECT_EQ(r.bytes_dropped, uint64_t(sent[0]->length));
    EXPECT_EQ(r.bytes_added, 513u * uint64_t(sent[0]->length));

    const rtp_packet* taken[AUDIO_PACKET_FIFO_TAKE_ENTRIES];
    for (auto& t : taken)
        t = reinterpret_cast<const rtp_packet*>(0x1);   // poison: the call must write the end
    // All 512 queued entries are taken, and entry 512 must have been overwritten with the ending
    // null.
    ASSERT_EQ(fifo.f->get_rtp_packets(taken), 512u);
    EXPECT_EQ(taken[512], nullptr);
    for (int i = 0; i < 512; i++) {
        EXPECT_EQ(taken[i], sent[size_t(i) + 1]) << i;   // the first one was dropped
        rtp_packet_destroy_const(taken[i]);
    }
    EXPECT_EQ(fifo.f->audio_packet_fifo_get_report().packets_taken, 512u);
    const rtp_packet* none = reinterpret_cast<const rtp_packet*>(0x1);
    // A single take on an empty FIFO must write null over the poison value.
    fifo.f->get_rtp_packet(none);
    EXPECT_EQ(none, nullptr);
    // An empty bulk take still writes the null in the first entry.
    ASSERT_EQ(fifo.f->get_rtp_packets(taken), 0u);
    EXPECT_EQ(taken[0], nullptr);
    for (rtp_packet_t* p : sent)
        rtp_packet_destroy(p);
}

// The first valid record is kept and later ones are ignored. set_sidechannel_data does not change
// the extension id that the packet path uses.
TEST(AudioPacketFifo, SideChannelKeptOnceValid)
{
    Fifo fifo;
    rtp_sidechannel_data d{};
    d.valid = true;
    d.audio_level_extension_id = 3;
    fifo.f->set_sidechannel_data(d);
    d.audio_level_extension_id = 5;
    fifo.f->set_sidechannel_data(d);
    EXPECT_EQ(fifo.f->get_sidechannel_data()->audio_level_extension_id, 3);
    // The packet path takes the id only from a record it fetched itself.
    EXPECT_EQ(fifo.f->get_audio_level_extension_id(), 0);

    // The output's side-channel entry hands the record downstream.
    rtp_input downstream;
    rtp_input_init(&downstream);
    rtp_connect(fifo.f->get_rtp_output(), &downstream);
    rtp_sidechannel_data out{};
    // Downstream reads the FIFO's record through the callback that the connection installed.
    downstream.sidechannel(downstream.sidechannel_user_data, out);
    EXPECT_TRUE(out.valid);
    EXPECT_EQ(out.audio_level_extension_id, 3);
    rtp_disconnect(fifo.f->get_rtp_output());
    rtp_input_destroy(&downstream);

    Fifo empty;
    rtp_sidechannel_data untouched{};
    untouched.payload_type = 99;
    // With no record of its own, the FIFO's callback leaves the caller's record unchanged.
    audio_packet_fifo_sidechannel_callback(empty.f, untouched);
    EXPECT_EQ(untouched.payload_type, 99);
    EXPECT_FALSE(untouched.valid);
}

// Real G.711 payloads from sip-tester's capture, re-wrapped with a level
// element: taken back byte for byte, in order, with their levels.
TEST(AudioPacketFifo, CapturedPayloadsComeBackUnchanged)
{
    // An unreadable or missing capture gives an empty list, which fails the size check.
    const auto captured = rtp_test::read_pcap_udp_payloads("/usr/share/sip-tester/g711a.pcap");
    ASSERT_GT(captured.size(), 100u);
    Fifo fifo;
    Producer producer(fifo.f, 1);
    std::vector<std::vector<uint8_t>> sent;
    for (size_t i = 0; i < 100; i++) {
        const auto& c = captured[i];
        ASSERT_GE(c.size(), 12u);
        // Skips the 12-byte fixed header and the CSRC list, whose count is the low four bits of
        // the first byte.
        std::vector<uint8_t> payload(c.begin() + 12 + 4 * (c[0] & 15), c.end());
        sent.push_back(rtp_test::build_rtp(uint16_t(1000 + i), uint32_t(i * 160), 0xabcdef01u, {}, 1,
                                           uint8_t(i % 128), payload));
        producer.send(sent.back());
        // The level byte i % 128 decodes to -(i % 128)/2 - 0.025, clamped at -44.
        const float expect = 0.5f * (-0.05f - float(i % 128));
        EXPECT_NEAR(fifo.f->get_last_energy(), expect <= -44 ? -44 : expect, 1e-4);
    }
    // Packets come out in the order they were sent, each identical to the bytes that were sent.
    for (size_t i = 0; i < sent.size(); i++) {
        const rtp_packet* p = nullptr;
        fifo.f->get_rtp_packet(p);
        ASSERT_NE(p, nullptr);
        ASSERT_EQ(size_t(p->length), sent[i].size());
        EXPECT_EQ(std::vector<uint8_t>(p->data, p->data + p->length), sent[i]) << i;
        rtp_packet_destroy_const(p);
    }
}

} // namespace
