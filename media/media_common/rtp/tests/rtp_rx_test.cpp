// RTP receiver: ordering, the sequence classification cases, ring overflow,
// loss declaration and resync, callbacks, SRTP at release, the delay queue,
// stream selection and the reports.
#include <gtest/gtest.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "media/media_common/rtp/rtp_fec.h"
#include "media/media_common/rtp/rtp_rx.h"
#include "media/media_common/rtp/tests/rtp_stream_util.h"

namespace {

const uint32_t kSsrc = 0x11223344;

struct Rx : ::testing::Test
{
    void SetUp() override
    {
        rx = rtp_rx_create(async_environment(), "test rx");
        ASSERT_NE(rx, nullptr);
        // Payload type 0 at an 8000 Hz clock. The SRTP test expects released type 0 packets to
        // carry trailing_bytes 3, which matches this call's last argument.
        rtp_rx_set_valid_payload_type(rx, 0, 255, 8000, false, 3);
        // Payload type 96 at 90000 Hz, the type the video, jitter-tolerance and multistream tests
        // use.
        rtp_rx_set_valid_payload_type(rx, 96, 255, 90000, true, 4);
    }
    // BurstAndGapAccounting also calls TearDown and then SetUp by hand, so that each of its cases
    // starts on a fresh receiver.
    void TearDown() override { rtp_rx_destroy(rx); }

    // Feeds one packet and returns rtp_rx_receive's code. The tests read 0 as accepted, 3 as late,
    // 4 as wrong SSRC and 7 as refused. A negative ts means the timestamp is derived from seq.
    // Each fed packet counts 32 octets in the JSON report (96 for three).
    int feed(uint16_t seq, uint8_t pt = 0, uint32_t flags = 0, uint32_t ssrc = kSsrc, bool marker = false,
             int32_t ts = -1)
    {
        // The derived timestamp is 160 ticks per sequence for type 0 and 3000 for type 96. For
        // example, seq 5 with type 0 gives 800. Timestamps above INT32_MAX cannot be passed
        // explicitly.
        const uint32_t t = ts >= 0 ? uint32_t(ts) : uint32_t(seq) * (pt == 96 ? 3000u : 160u);
        rtp_packet_t* p = make_packet(pt, seq, t, ssrc, 20, marker);
        p->flags |= flags;
        // The caller keeps its packet and destroys it right after the call. Released packets are
        // destroyed separately by release().
        const int r = rtp_rx_receive(rx, p);
        rtp_packet_destroy(p);
        return r;
    }
    // Asks for up to n packets and returns their sequence numbers in release order, destroying
    // each one.
    std::vector<int> release(int n = 64)
    {
        // The buffer always has at least one slot, so data() is usable even when release(0) is
        // called.
        std::vector<rtp_packet_t*> out(size_t(std::max(n, 1)), nullptr);
        const int got = rtp_rx_get_packets(rx, out.data(), n);
        std::vector<int> seqs;
        for (int i = 0; i < got; ++i) {
            seqs.push_back(out[size_t(i)]->sequence_number);
            rtp_packet_destroy(out[size_t(i)]);
        }
        return seqs;
    }

    rtp_rx_t* rx = nullptr;
};

using Seqs = std::vector<int>;

// A hole at 2 holds back 3 until 2 arrives. Filling the hole counts nothing as dropped.
TEST_F(Rx, ReleasesInOrderAndWaitsForAHole)
{
    EXPECT_EQ(feed(1), 0);
    EXPECT_EQ(release(), Seqs{1});
    EXPECT_EQ(feed(3), 0);
    EXPECT_EQ(release(), Seqs{});  // waits at 2
    EXPECT_EQ(feed(2), 0);
    EXPECT_EQ(release(), (Seqs{2, 3}));
    EXPECT_EQ(rtp_rx_get_num_packets_dropped(rx), 0u);
    EXPECT_EQ(release(0), Seqs{});
}

TEST_F(Rx, SequenceClassificationCases)
{
    // Duplicate of the highest sequence.
    feed(1);
    feed(2);
    EXPECT_EQ(feed(2), 0);
    EXPECT_EQ(rx->c.DuplicatesReceived, 1);
    EXPECT_EQ(release(), (Seqs{1, 2}));

    // 3000 ahead is refused; 3001 ahead confirms the jump.
    EXPECT_EQ(feed(3002), 7);
    EXPECT_EQ(feed(3003), 0);
    EXPECT_EQ(rx->total_resets, 1u);
    EXPECT_EQ(release(), Seqs{3003});

    // Retransmission for a missing position, then the same again.
    feed(3005);
    // 3004 is missing while 3005 is queued, so the retransmission fills the hole. A second copy
    // still returns 0 but counts under PacketsRtxInvalid.
    EXPECT_EQ(feed(3004, 0, RTP_PACKET_RETRANSMITTED), 0);
    EXPECT_EQ(rx->c.PacketsRetransmitted, 1u);
    EXPECT_EQ(feed(3004, 0, RTP_PACKET_RETRANSMITTED), 0);
    EXPECT_EQ(rx->c.PacketsRtxInvalid, 1u);
    EXPECT_EQ(release(), (Seqs{3004, 3005}));

    // A resilience-recovered packet of a queued position is refused.
    feed(3007);
    // A copy flagged RTP_PACKET_TULN_RECOVERED for the already queued 3007 counts as invalid
    // rather than replacing it.
    EXPECT_EQ(feed(3007, 0, RTP_PACKET_TULN_RECOVERED), 0);
    EXPECT_EQ(rx->c.PacketsTulnFECRecoveredInvalid, 1u);

    // Positions already released are late.
    for (int s = 3008; s <= 3030; ++s) {
        if (s != 3010)
            feed(uint16_t(s));
    }
    EXPECT_EQ(release().size(), 23u);  // 3006 and 3010 lost
    EXPECT_EQ(rtp_rx_get_num_packets_dropped(rx), 2u);
    // 3006 arrives after release passed it and returns 3. The recorded lateness of 25 is the
    // distance from the next expected position, 3031, back to 3006.
    EXPECT_EQ(feed(3006), 3);
    EXPECT_EQ(rx->c.MaxSeqLateness, 25);
    EXPECT_EQ(rx->c.PacketsDroppedLate, 1);
    EXPECT_EQ(feed(3010, 0, RTP_PACKET_RETRANSMITTED), 3);
    EXPECT_EQ(rx->c.PacketsRetransmittedDroppedLate, 1u);
    EXPECT_EQ(feed(3006), 0);  // seen before: a duplicate
    // Far behind the window: refused, never a new run.
    EXPECT_EQ(feed(100), 7);
    EXPECT_EQ(feed(500), 7);
    EXPECT_EQ(rx->total_resets, 1u);
}

// 3, 4 and 5 wait behind the hole at 2. 602 pushes all three out as overflow drops, moves
// next_sequence straight to 602 without counting the skipped positions as lost, and raises
// OVERFLOW. Reading the status once returns it to NORMAL.
TEST_F(Rx, OverflowMovesTheNextSequenceWithoutCountingLosses)
{
    feed(1);
    release();
    feed(3);
    feed(4);
    feed(5);
    EXPECT_EQ(feed(602), 0);
    EXPECT_EQ(rx->c.PacketsDroppedOverflow, 3);
    EXPECT_EQ(rtp_rx_get_status(rx), RTP_RX_STATUS_OVERFLOW);
    EXPECT_EQ(rtp_rx_get_status(rx), RTP_RX_STATUS_NORMAL);
    EXPECT_EQ(rx->next_sequence, 602);
    EXPECT_EQ(release(), Seqs{602});
    EXPECT_EQ(rtp_rx_get_num_packets_dropped(rx), 0u);
}

// Only 65535 is missing after the wrap. Once 0..17 are queued, it is declared lost and release
// starts at 0.
TEST_F(Rx, WrapWithAMissingPacket)
{
    feed(65534);
    EXPECT_EQ(release(), Seqs{65534});
    for (int s = 0; s < 18; ++s)
        feed(uint16_t(s));
    const Seqs got = release();
    ASSERT_EQ(got.size(), 18u);
    EXPECT_EQ(got.front(), 0);
    EXPECT_EQ(rtp_rx_get_num_packets_dropped(rx), 1u);
}

// Position 2 is missing. The lambda steps the timestamp every four sequences: ts(7) = 1 * 3000 and
// ts(34) = 8 * 3000. The hole is declared lost only once 34 arrives, after which 3..34 (32
// packets) come out.
TEST_F(Rx, VideoHoleIsLostOnceThirtyTwoAheadWithOlderTimestamps)
{
    rtp_rx_set_high_latency_threshold(rx, 10000);  // only the depth rule decides
    feed(1, 96);
    release();
    // Several packets per frame: the timestamp moves every 4 packets.
    auto ts = [](int s) { return int32_t(s / 4 * 3000); };
    for (int s = 3; s <= 33; ++s)
        feed(uint16_t(s), 96, 0, kSsrc, false, ts(s));
    EXPECT_EQ(release(), Seqs{});  // diff 31: still waiting
    feed(34, 96, 0, kSsrc, false, ts(34));
    const Seqs got = release();
    ASSERT_EQ(got.size(), 32u);
    EXPECT_EQ(got.front(), 3);
    EXPECT_EQ(rtp_rx_get_num_packets_dropped(rx), 1u);
}

// Position 2 is expected next while 41..60 are queued. One release declares 2..12 lost (11
// losses), finds nothing to hand out, and moves next_sequence to 41. The following call releases
// the 20 queued packets.
TEST_F(Rx, ElevenLossesResyncOnTheOldestQueuedPacket)
{
    feed(1);
    release();
    // Positions 2..40 missing; 41..60 queued, far enough for the depth rule.
    for (int s = 41; s <= 60; ++s)
        feed(uint16_t(s));
    EXPECT_EQ(release(), Seqs{});  // 11 losses, then resync onto 41
    EXPECT_EQ(rtp_rx_get_num_packets_dropped(rx), 11u);
    EXPECT_EQ(rx->next_sequence, 41);
    EXPECT_EQ(release().size(), 20u);

    // The latest accepted packet (62) is released before the eleventh loss:
    // no resync, the loop only stops.
    feed(100);
    feed(62);
    EXPECT_EQ(release(), Seqs{62});
    // The 12 new losses are 61 before 62 and then 63..73 after it, which leaves next_sequence at
    // 74 with 100 still queued.
    EXPECT_EQ(rtp_rx_get_num_packets_dropped(rx), 11u + 12u);
    EXPECT_EQ(rx->next_sequence, 74);
    EXPECT_EQ(release(), Seqs{});  // one more loss per call from now on
    EXPECT_EQ(rx->next_sequence, 75);
}

// Records the arguments of the two callbacks in call order. The user pointer passed when
// registering them must point at one of these.
struct Calls
{
    std::vector<std::pair<int, int>> masks;
    std::vector<int> frames;
};

void on_mask(void* user, uint16_t seq, uint16_t mask)
{
    static_cast<Calls*>(user)->masks.emplace_back(seq, mask);
}

// The third argument is ignored; only the sequence number is kept.
void on_frame(void* user, uint16_t seq, uint32_t)
{
    static_cast<Calls*>(user)->frames.push_back(seq);
}

// Losses at 3 and 5 are set up here, with a marker on 8.
TEST_F(Rx, LossMaskAndPerFrameCallbacks)
{
    Calls calls;
    rtp_rx_set_loss_mask_callback(rx, on_mask, &calls);
    rtp_rx_set_per_frame_callback(rx, on_frame, &calls);
    feed(1);
    // 3 and 5 never arrive; 8 ends a frame.
    for (int s : {2, 4, 6, 7})
        feed(uint16_t(s));
    feed(8, 0, 0, kSsrc, true);
    // Packets 9..30 put the receiver far enough past 3 and 5 for both to be declared lost within
    // the single release below.
    for (int s = 9; s <= 30; ++s)
        feed(uint16_t(s));
    release();
    // First release calls the frame callback once; at the marker packet 8 the
    // most recent loss (5) is reported with 3 in its mask (bit 1: 5 - 1 - 1).
    ASSERT_EQ(calls.frames.size(), 2u);
    EXPECT_EQ(calls.frames[0], 1);
    EXPECT_EQ(calls.frames[1], 8);
    ASSERT_EQ(calls.masks.size(), 1u);
    EXPECT_EQ(calls.masks[0].first, 5);
    EXPECT_EQ(calls.masks[0].second, 0x2);
}

TEST_F(Rx, JitterToleranceHoldsPacketsForTheirDueTime)
{
    // This re-registers type 96 with the same values as SetUp. The payload type test shows that
    // re-registering replaces an entry rather than adding one.
    rtp_rx_set_valid_payload_type(rx, 96, 255, 90000, true, 4);
    rtp_rx_set_jitter_tolerance_ms(rx, 100);
    feed(1, 96, 0, kSsrc, false, 900000);
    // With 100 ms tolerance, the first packet goes into the delay queue instead of being released.
    EXPECT_EQ(release(), Seqs{});
    EXPECT_EQ(rtp_rx_get_delay_fifo_size(rx), 1u);
    // The next frame 40 ms later in media time, arriving on time.
    advance_ms(40);
    feed(2, 96, 0, kSsrc, false, 900000 + 3600);
    // Packet 1 arrived at 0 ms and is due at 100 ms, so at 99 ms nothing is released and at 100 ms
    // it is.
    advance_ms(59);
    EXPECT_EQ(release(), Seqs{});
    advance_ms(1);
    EXPECT_EQ(release(), Seqs{1});
    // Packet 2's timestamp is 3600 ticks later, which is 40 ms at 90000 Hz. It arrived on time at
    // 40 ms, so it is due at 140 ms: held at 139 and released at 140.
    advance_ms(39);
    EXPECT_EQ(release(), Seqs{});
    advance_ms(1);
    EXPECT_EQ(release(), Seqs{2});
    // The tolerance goes back to 0 before teardown.
    rtp_rx_set_jitter_tolerance_ms(rx, 0);
}

TEST_F(Rx, SrtpIsRemovedAtReleaseAndFailuresAreNotLosses)
{
    // The protecting context and the receiver are configured with the same 30 bytes of key
    // material under the same suite.
    std::vector<uint8_t> key(30);
    for (size_t i = 0; i < key.size(); ++i)
        key[i] = uint8_t(i * 7 + 1);
    srtp_context_t* out = srtp_context_create(async_environment(), true, "protect");
    srtp_context_configure(out, 0, true, SRTP_AES_128_CM_SHA1_80, key.data(), 30);
    rtp_rx_set_srtp(rx, 0, true, SRTP_AES_128_CM_SHA1_80, key.data(), 30);
    std::vector<std::vector<uint8_t>> plain;
    for (uint16_t s = 10; s < 15; ++s) {
        rtp_packet_t* p = make_packet(0, s, s * 160u, kSsrc, 40);
        plain.push_back(packet_bytes(p));
        rtp_packet_t* enc = srtp_process(out, p, nullptr);
        ASSERT_NE(enc, nullptr);
        // The encrypted bytes are copied into a fresh packet, as if received from the network.
        rtp_packet_t* wire = rtp_packet_create_copy(async_environment()->rtp, enc->data, enc->length, "wire", false);
        if (s == 12)
            wire->data[wire->length - 1] ^= 1;  // authentication fails
        // Reception returns 0 even for the corrupted packet, because decryption happens at
        // release.
        EXPECT_EQ(rtp_rx_receive(rx, wire), 0);
        rtp_packet_destroy(wire);
        rtp_packet_destroy(enc);
        rtp_packet_destroy(p);
    }
    rtp_packet_t* got[8];
    const int n = rtp_rx_get_packets(rx, got, 8);
    // Packet 12 fails authentication and is skipped. 13 and 14 still follow 11 in the same call,
    // and nothing counts as lost, only PacketsDroppedDecryptionFailed.
    ASSERT_EQ(n, 4);
    const int expected_index[] = {0, 1, 3, 4};
    for (int i = 0; i < n; ++i) {
        EXPECT_EQ(packet_bytes(got[i]), plain[size_t(expected_index[i])]);
        EXPECT_EQ(got[i]->trailing_bytes, 3);  // the payload type's tag
        rtp_packet_destroy(got[i]);
    }
    EXPECT_EQ(rx->c.PacketsDroppedDecryptionFailed, 1);
    EXPECT_EQ(rtp_rx_get_num_packets_dropped(rx), 0u);
    srtp_context_destroy(out);
}

TEST_F(Rx, FecRecoveredCopyThenTheOriginal)
{
    std::vector<rtp_packet_t*> group;
    for (uint16_t s = 1; s <= 4; ++s)
        group.push_back(make_packet(0, s, s * 160u, kSsrc, 30));
    // One FEC packet covers sequences 1..4. Sequence 3 is then withheld so that it can be rebuilt.
    rtp_packet_t* fec = generate_fec_packet(async_environment()->rtp, group.data(), 4);
    ASSERT_NE(fec, nullptr);
    rtp_rx_fec_enable(rx, true, false);
    rtp_rx_receive(rx, group[0]);
    rtp_rx_receive(rx, group[1]);
    EXPECT_EQ(release(), (Seqs{1, 2}));
    rtp_rx_receive(rx, group[3]);
    EXPECT_EQ(rtp_rx_receive(rx, fec), 0);
    EXPECT_EQ(rx->c.FECPacketsReceived, 1);
    rtp_packet_t* p5 = make_packet(0, 5, 800, kSsrc, 30);
    rtp_rx_receive(rx, p5);  // 3 is rebuilt before 5 goes on
    EXPECT_EQ(rx->c.PacketsFECRecovered, 1);
    // The original 3 arrives while the rebuilt copy is still queued. PacketsFECRecovered returns
    // to 0 and PacketsAlreadyRecovered counts it, and the copy stays the one released.
    EXPECT_EQ(rtp_rx_receive(rx, group[2]), 0);  // the original, while the copy waits
    EXPECT_EQ(rx->c.PacketsFECRecovered, 0);
    EXPECT_EQ(rx->c.PacketsAlreadyRecovered, 1);
    std::vector<rtp_packet_t*> out(8);
    const int n = rtp_rx_get_packets(rx, out.data(), 8);
    ASSERT_EQ(n, 3);
    EXPECT_EQ(out[0]->sequence_number, 3);
    EXPECT_TRUE(out[0]->flags & RTP_PACKET_FEC_RECOVERED);
    // Bytes after the first 12 are compared, which shows the rebuilt payload equals the original.
    EXPECT_EQ(std::vector<uint8_t>(out[0]->data + 12, out[0]->data + out[0]->length),
              std::vector<uint8_t>(group[2]->data + 12, group[2]->data + group[2]->length));
    for (int i = 0; i < n; ++i)
        rtp_packet_destroy(out[size_t(i)]);
    for (rtp_packet_t* p : group)
        rtp_packet_destroy(p);
    rtp_packet_destroy(fec);
    rtp_packet_destroy(p5);
}

TEST_F(Rx, PayloadTypeTable)
{
    // Registering type 8 a second time replaces its clock rate, so only one entry with 16000
    // remains.
    rtp_rx_set_valid_payload_type(rx, 8, 255, 8000, false, 1);
    rtp_rx_set_valid_payload_type(rx, 8, 255, 16000, false, 1);
    int entries = 0;
    for (const auto& e : rx->payload_types)
        if (e.payload_type == 8) {
            ++entries;
            EXPECT_EQ(e.clock_rate, 16000u);
        }
    EXPECT_EQ(entries, 1);
    // The table already holds types 0, 96 and 8, and 100..112 add 13 more, making 16. 113 is the
    // seventeenth and is not registered.
    for (int pt = 100; pt < 120; ++pt)
        rtp_rx_set_valid_payload_type(rx, uint8_t(pt), 255, 8000, false, 0);
    EXPECT_TRUE(rtp_rx_has_configured_payload_type(112, rx));
    EXPECT_FALSE(rtp_rx_has_configured_payload_type(113, rx));  // 17th ignored
    rtp_rx_clear_payload_type(rx, 8);
    // After clearing, type 8 packets return 1 and count as PacketsDroppedUnknownPt. Type 0 is
    // still accepted and sets clock_rate to its 8000 Hz.
    EXPECT_EQ(feed(1, 8), 1);
    EXPECT_EQ(rx->c.PacketsDroppedUnknownPt, 1);
    EXPECT_EQ(feed(1, 0), 0);
    EXPECT_EQ(rx->clock_rate, 8000u);
}

// Trace sink: formats into 256 bytes, truncating anything longer, and appends the line to the
// string vector given as user.
void trace_line(void* user, void*, const char* format, ...)
{
    va_list a;
    va_start(a, format);
    char b[256];
    vsnprintf(b, sizeof(b), format, a);
    va_end(a);
    static_cast<std::vector<std::string>*>(user)->push_back(b);
}

TEST_F(Rx, SsrcChangeNeedsFourPacketsAndReplaysThem)
{
    for (int s = 1; s <= 3; ++s)
        feed(uint16_t(s));
    release();
    std::vector<std::string> lines;
    // The user pointer is the first field and the formatting callback the fourth.
    zq_trace_stuff t{&lines, nullptr, nullptr, trace_line};
    rtp_rx_set_trace(rx, &t);
    // Packets from a new SSRC return 4, and the first three count as wrong-SSRC drops. The fourth
    // switches current_ssrc, counts one reset, and makes all four releasable in order, with one
    // trace line.
    EXPECT_EQ(feed(500, 0, 0, 0xBEEF), 4);
    EXPECT_EQ(feed(501, 0, 0, 0xBEEF), 4);
    EXPECT_EQ(feed(502, 0, 0, 0xBEEF), 4);
    EXPECT_EQ(rx->c.PacketsDroppedWrongSsrc, 3);
    EXPECT_EQ(feed(503, 0, 0, 0xBEEF), 4);
    EXPECT_EQ(rx->current_ssrc, 0xBEEFu);
    EXPECT_EQ(rx->total_resets, 1u);
    EXPECT_EQ(release(), (Seqs{500, 501, 502, 503}));
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0], "rtp_rx test rx: ssrc change 11223344->beef");
}

TEST_F(Rx, SsrcFilterRange)
{
    // Base 0x1000 with count 3 admits 0x1000..0x1002. 0x1003 and 0x0FFF are both outside the range
    // and return 4.
    rtp_rx_set_ssrc_filter(rx, true, 0x1000, 3);
    EXPECT_EQ(feed(1, 0, 0, 0x1003), 4);
    EXPECT_EQ(feed(1, 0, 0, 0x0FFF), 4);
    EXPECT_EQ(rx->c.PacketsDroppedWrongSsrc, 2);
    EXPECT_EQ(feed(1, 0, 0, 0x1002), 0);
}

// Multistream: the look-ahead reads two payload bytes: byte 0 of the payload
// nonzero announces, byte 1 nonzero carries picture data.
void look(rtp_packet_t* p, rtp_rx_look_ahead_data* d)
{
    // The payload starts at header_length. A nonzero first byte sets look-ahead bytes 0, 2, 3 and
    // 4, and byte 5 always copies the second payload byte.
    const uint8_t* payload = p->data + p->header_length;
    if (payload[0] != 0) {
        d->bytes[0] = d->bytes[2] = d->bytes[3] = d->bytes[4] = 1;
    }
    d->bytes[5] = payload[1];
}

struct Multistream : Rx
{
    // Builds a type 96 packet with a 10-byte payload whose first two bytes carry the announce and
    // picture flags read by look().
    int ms(uint16_t seq, uint32_t ssrc, uint32_t ts, bool announce, bool picture)
    {
        rtp_packet_t* p = make_packet(96, seq, ts, ssrc, 10);
        p->data[p->header_length] = announce ? 1 : 0;
        p->data[p->header_length + 1] = picture ? 1 : 0;
        const int r = rtp_rx_receive(rx, p);
        rtp_packet_destroy(p);
        return r;
    }
};

TEST_F(Multistream, DeferThenSwitchTheMainStream)
{
    rtp_rx_set_ssrc_filter(rx, true, 0x100, 3);
    rtp_rx_set_lookahead(rx, 96, look);
    // With the filter over 0x100..0x102, installing the look-ahead makes 0x102 the main stream.
    EXPECT_EQ(rx->main_stream_ssrc, 0x102u);
    // Packets from 0x101 return 0 but are held back: first the announcing one, then one without
    // picture data.
    EXPECT_EQ(ms(10, 0x101, 9000, true, false), 0);  // announced, deferred
    EXPECT_EQ(ms(11, 0x101, 9000, false, false), 0);
    EXPECT_EQ(rx->deferred_count, 2);
    // Picture data from the announced stream makes it the main stream. The held packets then
    // release in order with it.
    EXPECT_EQ(ms(12, 0x101, 9000, false, true), 0);  // picture data: switch
    EXPECT_EQ(rx->main_stream_ssrc, 0x101u);
    EXPECT_EQ(release(), (Seqs{10, 11, 12}));
    // A side-stream packet 100 ticks behind the last released timestamp.
    EXPECT_EQ(ms(50, 0x100, 9000 - 100, false, true), 3);
    // Side-stream packet ahead: kept and merged by timestamp.
    EXPECT_EQ(ms(51, 0x100, 12000, false, true), 0);
    EXPECT_EQ(ms(13, 0x101, 15000, false, true), 0);
    // Packet 51 at 12000 comes out before 13 at 15000, so the side and main streams merge by
    // timestamp, not by sequence.
    EXPECT_EQ(release(), (Seqs{51, 13}));
}

TEST_F(Multistream, SeventeenthDeferredPacketClearsTheAnnouncement)
{
    rtp_rx_set_ssrc_filter(rx, true, 0x100, 3);
    rtp_rx_set_lookahead(rx, 96, look);
    EXPECT_EQ(ms(10, 0x101, 9000, true, false), 0);
    for (uint16_t s = 11; s < 26; ++s)
        EXPECT_EQ(ms(s, 0x101, 9000, false, false), 0);
    EXPECT_EQ(rx->deferred_count, 16);
    // Sixteen packets fit in the deferred set. The seventeenth returns 4, empties the set and
    // drops the saved announcement.
    EXPECT_EQ(ms(26, 0x101, 9000, false, false), 4);
    EXPECT_EQ(rx->deferred_count, 0);
    EXPECT_FALSE(rx->announcement_saved);
}

TEST_F(Rx, FreshReportAndCumulativeJson)
{
    char text[2048];
    rtp_rx_get_report(rx, text, sizeof(text), false);
    const std::string s = text;
    for (const char* line : {"PacketsReceived 0\n", "Ssrc 0\n", "HighestSeq 0\n", "RtpTimestampFrequency 0\n",
                             "RtpTimestampArrivalTimeNow 0\n", "OctetsReceived 0\n", "NetworkJitter 0\n",
                             "GapDuration 0\n", "GapDensity 0.00\n", "BurstDuration 0\n", "BurstDensity 0.00\n"})
        EXPECT_NE(s.find(line), std::string::npos) << line << s;
    // rfind with position 0 only matches at the start, so the text report must begin with
    // ReportPeriod.
    EXPECT_EQ(s.rfind("ReportPeriod ", 0), 0u);
    // A fresh receiver has no SRTP and no drops, so neither section appears.
    EXPECT_EQ(s.find("SrtpROC"), std::string::npos);
    EXPECT_EQ(s.find("PacketsDropped"), std::string::npos);

    for (int q = 1; q <= 3; ++q)
        feed(uint16_t(q));
    nlohmann::json j;
    rtp_rx_get_json_report(rx, j, false);
    // Two JSON reports without reset still show 3 packets, so the fields are set rather than added
    // up.
    rtp_rx_get_json_report(rx, j, false);
    EXPECT_EQ(j["packetsReceived"].get<uint64_t>(), 3u);
    EXPECT_TRUE(j["packetsReceived"].is_number_unsigned());
    EXPECT_TRUE(j["reportPeriod"].is_number_integer());
    EXPECT_EQ(j["octetsReceived"].get<uint64_t>(), 96u);
    // A JSON report with reset does not stop the packet count from reaching 4 after one more
    // packet.
    rtp_rx_get_json_report(rx, j, true);
    feed(4);
    rtp_rx_get_json_report(rx, j, false);
    EXPECT_EQ(j["packetsReceived"].get<uint64_t>(), 4u);
    EXPECT_FALSE(j.contains("totalResets"));

    char small[40];
    // The text report must fit a 40-byte buffer. A text report with reset clears
    // c.PacketsReceived.
    const uint32_t n = rtp_rx_get_report(rx, small, sizeof(small), true);
    EXPECT_LE(n, sizeof(small));
    EXPECT_EQ(rx->c.PacketsReceived, 0u);
}

TEST_F(Rx, BurstAndGapAccounting)
{
    struct Case
    {
        std::vector<int> lost;
        uint32_t gap_losses, burst_losses, bursts;
    };
    // A single loss at 20 counts as one gap loss. Losses at 20 and 25 count as two burst losses
    // within one burst.
    const Case cases[] = {
        {{20}, 1, 0, 0},
        {{20, 25}, 0, 2, 1},
    };
    for (const Case& c : cases) {
        TearDown();
        SetUp();
        // Releasing after every fourth position lets each hole be reached and declared lost as the
        // run goes on.
        for (int s = 1; s <= 80; ++s) {
            if (std::find(c.lost.begin(), c.lost.end(), s) == c.lost.end())
                feed(uint16_t(s));
            if (s % 4 == 0)
                release();
        }
        release();
        EXPECT_EQ(rx->gap_losses, c.gap_losses);
        EXPECT_EQ(rx->burst_losses, c.burst_losses);
        EXPECT_EQ(rx->bursts_entered, c.bursts);
    }
}

TEST_F(Rx, JitterOfSteadyFramesIsZeroAndGrowsWithArrivalNoise)
{
    // The timestamp steps by 160 at each multiple of 4, right after the clock has moved 20 ms, so
    // transit stays constant and jitter stays under 1.
    for (int s = 1; s <= 50; ++s) {
        // four packets per 20 ms frame, all arriving on time
        feed(uint16_t(s), 0, 0, kSsrc, false, int32_t((s / 4) * 160));
        if (s % 4 == 3)
            advance_ms(20);
    }
    EXPECT_LT(rx->jitter, 1.0f);
    // The timestamp steps 160 ticks per packet while arrival steps alternate between 10 and 30 ms.
    for (int s = 51; s <= 150; ++s) {
        feed(uint16_t(s), 0, 0, kSsrc, false, int32_t(s * 160));
        advance_ms(s % 2 == 0 ? 10 : 30);
    }
    // Transit alternates by 10 ms: the jitter settles near 900 ticks.
    EXPECT_NEAR(rx->jitter, 900.0f, 120.0f);
    // Drains every packet queued in both phases.
    release(256);
}

TEST_F(Rx, TimeoutDropsOldPackets)
{
    feed(1);
    release();
    // 3 waits behind the missing 2 from 0 ms, and 4 arrives at 50 ms.
    feed(3);
    advance_ms(50);
    feed(4);
    // With a 30 ms limit only 3 is old enough. It counts as a late drop, and 4 stays queued.
    EXPECT_EQ(rtp_rx_timeout_packets(rx, 30), 1);
    EXPECT_EQ(rtp_rx_num_packets(rx), 1u);
    EXPECT_EQ(rx->c.PacketsDroppedLate, 1);
}

} // namespace
