// RTP sender: FEC marking and FEC packets with their marker, TURN
// ChannelData framing, SRTP reservation and protection, statistics, and the
// receiver repairing a loss from the sender's own FEC packets.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "media/media_common/rtp/rtp_rx.h"
#include "media/media_common/rtp/rtp_tx.h"
#include "media/media_common/rtp/tests/rtp_stream_util.h"

namespace {

// Holds, for each datagram, its bytes with any prefix and the packet's fec_value, so FEC marking
// can be checked by position on the wire.
struct Wire
{
    std::vector<std::vector<uint8_t>> packets;  // prefix included
    std::vector<uint16_t> fec_values;
};

rtp_output_errorcode_t on_output(void* user, rtp_packet_t* p)
{
    Wire* w = static_cast<Wire*>(user);
    w->packets.emplace_back(p->data - p->used_prefix_bytes, p->data + p->length);
    w->fec_values.push_back(p->fec_value);
    return RTP_OUTPUT_OK;
}

struct Tx : ::testing::Test
{
    void SetUp() override
    {
        tx = rtp_tx_create(async_environment(), "tx test");
        ASSERT_NE(tx, nullptr);
        rtp_tx_set_output_callback(tx, &wire, on_output);
        pb = rtp_tx_get_packet_builder(tx);
        rtp_packet_builder_set_payload_type(pb, 96);
        rtp_tx_set_ssrc(tx, 0x5050);
        rtp_packet_builder_set_sequence_number(pb, 1);
    }
    void TearDown() override { rtp_tx_destroy(tx); }

    // Payload bytes start at sent * 13, so every packet differs and a rebuilt packet can be
    // compared with the one that was dropped.
    void send(size_t payload, uint32_t ts = 9000, bool marker = false)
    {
        rtp_packet_builder_set_timestamp(pb, ts, 1);
        uint8_t* d = rtp_packet_data(pb, int(payload));
        for (size_t i = 0; i < payload; ++i)
            d[i] = uint8_t(sent * 13 + i);
        rtp_packet_bytes_written(pb, int(payload));
        rtp_packet_end(pb, marker, true, nullptr, 0);
        ++sent;
    }

    rtp_tx_t* tx = nullptr;
    rtp_packet_builder_t* pb = nullptr;
    Wire wire;
    int sent = 0;
};

TEST_F(Tx, FecGroupOfFour)
{
    // With four bytes for element 1, the sender puts them after 0xC0 as the marker in front of
    // each FEC packet; the three-byte case below leaves the marker alone.
    const uint8_t marker_bytes[] = {1, 2, 3, 4};
    rtp_tx_configure_rfc5285_header_extension(tx, 1, marker_bytes, 4);
    rtp_tx_fec_enable(tx, 4);
    for (int i = 0; i < 12; ++i)
        send(50);
    // 12 media packets; FEC packets after the 8th and 12th (the 4th activated FEC alone).
    ASSERT_EQ(wire.packets.size(), 14u);
    // The vector is indexed by datagram: index 3 is the fourth media packet, index 7 the eighth,
    // and index 8 the first FEC packet.
    EXPECT_EQ(wire.fec_values[3], 0x000F);
    EXPECT_EQ(wire.fec_values[0], 0);
    // The media packet is followed by its FEC packet behind the marker.
    EXPECT_EQ(wire.fec_values[7], 0x000F);
    const std::vector<uint8_t>& fec = wire.packets[8];
    EXPECT_EQ(std::vector<uint8_t>(fec.begin(), fec.begin() + 5), (std::vector<uint8_t>{0xC0, 1, 2, 3, 4}));
    EXPECT_EQ(fec[5] >> 6, 0);  // own FEC form: not an RTP version 2 header
    EXPECT_EQ(wire.packets[13][0], 0xC0);
    // With FEC on, the builder reserves room in front of each packet for the FEC bytes.
    EXPECT_EQ(pb->prefix_bytes, NUM_ZQ_EXTRA_FEC_BYTES);

    // A receiver repairs a lost packet from these bytes.
    rtp_rx_t* rx = rtp_rx_create(async_environment(), "fec rx");
    // Payload type 96 at 90000 Hz, the same as the sender's.
    rtp_rx_set_valid_payload_type(rx, 96, 255, 90000, true, 0);
    std::vector<uint8_t> lost;
    std::vector<std::vector<uint8_t>> released;
    for (size_t i = 0; i < wire.packets.size(); ++i) {
        // Wire index 10 is the tenth media packet, because the FEC packet sits at index 8; its
        // bytes are kept so they can be compared with the rebuilt one.
        if (i == 10) {  // media packet 10 of the last group
            lost = wire.packets[i];
            continue;
        }
        rtp_packet_t* p = rtp_packet_create_copy(async_environment()->rtp, wire.packets[i].data(),
                                                 int32_t(wire.packets[i].size()), "wire", false);
        rtp_rx_receive(rx, p);
        rtp_packet_destroy(p);
        rtp_packet_t* out[4];
        const int n = rtp_rx_get_packets(rx, out, 4);
        for (int k = 0; k < n; ++k) {
            released.push_back(packet_bytes(out[k]));
            rtp_packet_destroy(out[k]);
        }
    }
    // The FEC packet, the last datagram, rebuilds the hole as it arrives.
    EXPECT_EQ(rx->c.PacketsFECRecovered, 1);
    EXPECT_EQ(rx->c.PacketsDropped, 0);
    // Only the twelve media packets come out, not the FEC packets; released[9] is the rebuilt
    // tenth packet and must match the dropped datagram byte for byte.
    ASSERT_EQ(released.size(), 12u);
    EXPECT_EQ(released[9], lost);
    rtp_rx_destroy(rx);
}

TEST_F(Tx, TurnChannelDataFraming)
{
    // Channel numbers below 0x4000 are outside the ChannelData range; when framing is off, this
    // keeps it off.
    rtp_tx_set_turn_channel_number(tx, 0x3FFF);  // off stays off
    EXPECT_EQ(pb->prefix_bytes, 0);
    rtp_tx_set_turn_channel_number(tx, 0x4001);
    EXPECT_EQ(pb->prefix_bytes, 4);
    // With groups of two, four packets give one FEC packet, after the fourth media packet, because
    // the first group only switches FEC on.
    rtp_tx_fec_enable(tx, 2);
    for (int i = 0; i < 4; ++i)
        send(30);
    ASSERT_EQ(wire.packets.size(), 5u);
    const std::vector<uint8_t>& media = wire.packets[0];
    EXPECT_EQ(media[0], 0x40);
    EXPECT_EQ(media[1], 0x01);
    // The ChannelData length counts everything after the 4-byte header.
    EXPECT_EQ(size_t(media[2] << 8 | media[3]), media.size() - 4);
    // Media packets start with 0x80 (RTP version 2) and FEC packets with the 0xC0 marker, so a
    // receiver can tell them apart behind the channel header.
    EXPECT_EQ(media[4], 0x80);
    const std::vector<uint8_t>& fec = wire.packets[4];
    EXPECT_EQ(fec[0], 0x40);
    EXPECT_EQ(size_t(fec[2] << 8 | fec[3]), fec.size() - 4);
    EXPECT_EQ(fec[4], 0xC0);
    rtp_tx_set_turn_channel_number(tx, 0x3FFF);  // on: turns it off
    EXPECT_EQ(tx->turn_channel, 0);
    // Turning TURN framing off keeps the FEC reservation in front of each packet.
    EXPECT_EQ(pb->prefix_bytes, NUM_ZQ_EXTRA_FEC_BYTES);
}

TEST_F(Tx, ElementOneWithThreeBytesLeavesTheMarker)
{
    const uint8_t three[] = {7, 8, 9};
    rtp_tx_configure_rfc5285_header_extension(tx, 1, three, 3);
    // With only three bytes for element 1, the marker stays 0xC0 followed by four zero bytes.
    EXPECT_EQ(std::vector<uint8_t>(tx->fec_marker, tx->fec_marker + 5), (std::vector<uint8_t>{0xC0, 0, 0, 0, 0}));
}

TEST_F(Tx, SuffixReservationAndSrtp)
{
    std::vector<uint8_t> key(30, 0x42);
    // 10 bytes are reserved after each payload for the 80-bit SHA1_80 tag.
    rtp_tx_set_srtp(tx, 0x5050, false, SRTP_AES_128_CM_SHA1_80, key.data(), 30);
    EXPECT_EQ(pb->suffix_total, 10);
    send(100);
    ASSERT_EQ(wire.packets.size(), 1u);
    EXPECT_EQ(wire.packets[0].size(), 12u + 100u + 10u);
    // The receiver with the same key gets the plain packet back.
    rtp_rx_t* rx = rtp_rx_create(async_environment(), "srtp rx");
    rtp_rx_set_valid_payload_type(rx, 96, 255, 90000, true, 0);
    rtp_rx_set_srtp(rx, 0, true, SRTP_AES_128_CM_SHA1_80, key.data(), 30);
    rtp_packet_t* p = rtp_packet_create_copy(async_environment()->rtp, wire.packets[0].data(),
                                             int32_t(wire.packets[0].size()), "wire", false);
    EXPECT_EQ(rtp_rx_receive(rx, p), 0);
    rtp_packet_destroy(p);
    rtp_packet_t* out[2];
    ASSERT_EQ(rtp_rx_get_packets(rx, out, 2), 1);
    // 112 is 12 header bytes plus 100 payload bytes, with the tag removed; the first send has sent
    // == 0, so the payload bytes run from 0 to 99.
    EXPECT_EQ(out[0]->length, 112);
    EXPECT_EQ(out[0]->data[12], 0);
    EXPECT_EQ(out[0]->data[111], 99);
    rtp_packet_destroy(out[0]);
    rtp_rx_destroy(rx);

    // Adding a header extension leaves the suffix as it was; only clearing SRTP releases it.
    rtp_tx_configure_tuln_extension(tx, 3, 1);
    EXPECT_EQ(pb->suffix_total, 10);
    rtp_tx_clear_srtp(tx);
    EXPECT_EQ(pb->suffix_total, 0);
}

TEST_F(Tx, StatisticsWithoutFailuresOrSrtp)
{
    rtp_packet_builder_set_timestamp(pb, 0x1234, 0x0000000100000002ull);
    char text[256];
    const uint32_t n = rtp_tx_get_stats(tx, text, sizeof(text), true);
    // Both the RTP timestamp 0x1234 and the NTP value 0x0000000100000002 are printed in hex
    // without a prefix or leading zeros.
    EXPECT_EQ(std::string(text, n), "LipSyncRTP 1234\nLipSyncNTP 100000002\n");
}

} // namespace
