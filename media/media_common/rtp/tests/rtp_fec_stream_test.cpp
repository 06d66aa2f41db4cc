// Loss repair end to end: a video stream from the sender with FEC groups of
// four, one datagram in twelve lost on the way, into a receiver that is
// drained after every arrival like a decoder. Every media packet must come
// out, byte for byte, and nothing may be declared lost.
#include <gtest/gtest.h>

#include <map>
#include <vector>

#include "media/media_common/rtp/rtp_fec.h"
#include "media/media_common/rtp/rtp_rx.h"
#include "media/media_common/rtp/rtp_tx.h"
#include "media/media_common/rtp/tests/rtp_stream_util.h"

namespace {

using Bytes = std::vector<uint8_t>;

struct Datagram
{
    Bytes bytes;  // prefix included
    bool fec = false;
    int frame = 0;
};

struct Link
{
    std::vector<Datagram> wire;
    int frame = 0;
};

rtp_output_errorcode_t on_output(void* user, rtp_packet_t* p)
{
    Link* l = static_cast<Link*>(user);
    Datagram d;
    d.bytes.assign(p->data - p->used_prefix_bytes, p->data + p->length);
    d.fec = (p->flags & RTP_PACKET_IS_FEC) != 0;
    d.frame = l->frame;
    l->wire.push_back(std::move(d));
    return RTP_OUTPUT_OK;
}

struct Case
{
    const char* name;
    std::vector<int> packets_per_frame;  // repeated until the frame count
    int frames;
    int drop_phase;  // datagram index mod 12 that is lost
    int drain_every;  // arrivals between two drains of the receiver
    std::vector<int> frame_gaps = {1};  // 33 ms steps between frames, repeated
};

class FecStream : public ::testing::TestWithParam<Case>
{
};

TEST_P(FecStream, EveryMediaPacketComesOut)
{
    const Case& c = GetParam();
    Link link;
    rtp_tx_t* tx = rtp_tx_create(async_environment(), "fec stream tx");
    ASSERT_NE(tx, nullptr);
    rtp_tx_set_output_callback(tx, &link, on_output);
    rtp_packet_builder_t* pb = rtp_tx_get_packet_builder(tx);
    rtp_packet_builder_set_payload_type(pb, 96);
    rtp_tx_set_ssrc(tx, 0x7070);
    rtp_packet_builder_set_sequence_number(pb, 65500);  // crosses the wrap
    rtp_tx_fec_enable(tx, 4);

    std::map<uint16_t, Bytes> sent;  // media packets by sequence number
    int written = 0;
    std::vector<int> gap_of_frame;
    uint32_t ts = 0;
    for (int f = 0; f < c.frames; ++f) {
        link.frame = f;
        const int n = c.packets_per_frame[size_t(f) % c.packets_per_frame.size()];
        const int gap = c.frame_gaps[size_t(f) % c.frame_gaps.size()];
        gap_of_frame.push_back(gap);
        ts += uint32_t(gap) * 3000u;
        rtp_packet_builder_set_timestamp(pb, ts, 1);
        for (int k = 0; k < n; ++k) {
            const int payload = k + 1 == n ? 200 + (f * 37) % 900 : 1100;
            uint8_t* d = rtp_packet_data(pb, payload);
            for (int i = 0; i < payload; ++i)
                d[i] = uint8_t(written * 31 + i);
            rtp_packet_bytes_written(pb, payload);
            rtp_packet_end(pb, k + 1 == n, true, nullptr, 0);
            ++written;
        }
    }
    rtp_tx_destroy(tx);
    for (const Datagram& d : link.wire) {
        if (!d.fec) {
            const uint16_t s = uint16_t((d.bytes[2] << 8) | d.bytes[3]);
            sent[s] = d.bytes;
        }
    }
    ASSERT_EQ(sent.size(), size_t(written));

    rtp_rx_t* rx = rtp_rx_create(async_environment(), "fec stream rx");
    ASSERT_NE(rx, nullptr);
    rtp_rx_set_valid_payload_type(rx, 96, 255, 90000, true, 0);
    rtp_rx_fec_enable(rx, true, false);
    std::map<uint16_t, Bytes> received;
    int lost_on_wire = 0;
    std::vector<uint16_t> order;
    auto drain = [&] {
        rtp_packet_t* out[8];
        int n;
        while ((n = rtp_rx_get_packets(rx, out, 8)) > 0) {
            for (int i = 0; i < n; ++i) {
                received[out[i]->sequence_number] = Bytes(out[i]->data, out[i]->data + out[i]->length);
                order.push_back(out[i]->sequence_number);
                rtp_packet_destroy(out[i]);
            }
        }
    };
    int frame = 0;
    for (size_t i = 0; i < link.wire.size(); ++i) {
        const Datagram& d = link.wire[i];
        // A frame's packets leave back to back; frames 33 ms apart.
        advance_ms(d.frame != frame ? 33u * uint32_t(gap_of_frame[size_t(d.frame)]) : 1u);
        frame = d.frame;
        if (i > 0 && int(i % 12) == c.drop_phase) {
            ++lost_on_wire;
            continue;
        }
        rtp_packet_t* p =
            rtp_packet_create_copy(async_environment()->rtp, d.bytes.data(), int32_t(d.bytes.size()), "wire", false);
        rtp_rx_receive(rx, p);
        rtp_packet_destroy(p);
        if (i % size_t(c.drain_every) == 0)
            drain();
    }
    // The stream's end: one more frame lets the last group's repair in.
    advance_ms(33);
    drain();

    EXPECT_GT(lost_on_wire, 10);
    EXPECT_EQ(rx->c.PacketsDropped, 0);
    for (const auto& [s, bytes] : sent) {
        auto it = received.find(s);
        if (it == received.end()) {
            // Only the stream's very last group may still wait for its repair.
            EXPECT_GE(uint16_t(s - uint16_t(65500 + written - 4)), 0) << "missing " << s;
            EXPECT_LT(uint16_t(s - uint16_t(65500 + written - 4)), 4) << "missing " << s;
            continue;
        }
        EXPECT_EQ(it->second, bytes) << "sequence " << s;
    }
    for (size_t i = 1; i < order.size(); ++i)
        EXPECT_EQ(uint16_t(order[i] - order[i - 1]), 1) << "out of order at " << order[i];
    EXPECT_GT(rx->c.PacketsFECRecovered, 0);
    rtp_rx_destroy(rx);
}

INSTANTIATE_TEST_SUITE_P(Streams, FecStream,
                         ::testing::Values(Case{"key_then_small", {20, 1, 2, 1, 3, 1}, 90, 5, 1},
                                           Case{"one_per_frame", {1}, 120, 5, 1},
                                           Case{"three_per_frame", {3}, 80, 5, 1},
                                           Case{"five_per_frame_late_phase", {5}, 60, 11, 1},
                                           Case{"seven_per_frame_early_phase", {7, 2}, 60, 0, 1},
                                           Case{"key_then_small_lazy_drain", {20, 1, 2, 1, 3, 1}, 90, 5, 3},
                                           Case{"three_per_frame_lazy_drain", {3}, 80, 5, 4},
                                           Case{"six_per_frame_lazy_drain", {6, 1}, 80, 7, 7},
                                           Case{"uneven_frames_and_gaps", {7, 1, 2, 1, 1, 3, 1, 2}, 150, 5, 1,
                                                {1, 3, 2, 4, 1, 1, 5, 2, 3}}),
                         [](const ::testing::TestParamInfo<Case>& i) { return std::string(i.param.name); });

// Waiting for FEC must not slow loss detection where no FEC packet can come:
// a receiver with FEC enabled whose sender sends none (past the stream's
// first packets), or whose last FEC packet is far behind, gives a hole up
// exactly when a receiver without FEC does.
TEST(FecHold, HolesWithoutComingFecAreGivenUpAsWithoutFec)
{
    struct Variant
    {
        const char* name;
        bool fec_long_ago;  // one FEC packet for packets 1..4, then none
    };
    for (const Variant& v : {Variant{"no FEC at all", false}, Variant{"FEC long ago", true}}) {
        SCOPED_TRACE(v.name);
        rtp_rx_t* plain = rtp_rx_create(async_environment(), "plain rx");
        rtp_rx_t* fec = rtp_rx_create(async_environment(), "fec rx");
        for (rtp_rx_t* rx : {plain, fec})
            rtp_rx_set_valid_payload_type(rx, 96, 255, 90000, true, 0);
        rtp_rx_fec_enable(fec, true, false);
        std::vector<rtp_packet_t*> first;
        std::vector<size_t> released = {0, 0};
        for (uint16_t s = 1; s <= 70; ++s) {
            advance_ms(33);
            if (s == 50 || s == 61)
                continue;  // lost on the way
            rtp_packet_t* p = make_packet(96, s, uint32_t(s) * 3000u, 0x4242, 40, true);
            for (int i = 0; i < 2; ++i) {
                rtp_rx_t* rx = i == 0 ? plain : fec;
                rtp_rx_receive(rx, p);
                rtp_packet_t* out[8];
                const int n = rtp_rx_get_packets(rx, out, 8);
                released[size_t(i)] += size_t(n);
                for (int k = 0; k < n; ++k)
                    rtp_packet_destroy(out[k]);
            }
            if (s <= 4)
                first.push_back(p);
            else
                rtp_packet_destroy(p);
            if (s == 4 && v.fec_long_ago) {
                rtp_packet_t* f = generate_fec_packet(async_environment()->rtp, first.data(), 4);
                f->flags |= RTP_PACKET_IS_FEC;
                rtp_rx_receive(fec, f);
                rtp_packet_destroy(f);
            }
            EXPECT_EQ(released[0], released[1]) << "after packet " << s;
        }
        EXPECT_EQ(plain->c.PacketsDropped, 2);
        EXPECT_EQ(fec->c.PacketsDropped, 2);
        for (rtp_packet_t* p : first)
            rtp_packet_destroy(p);
        rtp_rx_destroy(plain);
        rtp_rx_destroy(fec);
    }
}

} // namespace
