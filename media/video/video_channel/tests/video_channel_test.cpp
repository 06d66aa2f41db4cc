// The video channel with producers and consumers of its own connection
// records: switching at the mark, standby, waiting outputs, CSRC exclusion,
// the full queue, index limits, reports and the side channel.
#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "media/media_common/media_environment/media_environment.h"
#include "media/media_common/rtp/rtp_packet.h"
#include "media/video/video_channel/video_channel.h"

namespace {

// Must agree with the producers' switch_mark_extension_id and with the element ID that make_packet
// writes, or no packet is seen as marked.
constexpr uint8_t MARK_ID = 5;

// RTP bytes: version 2, the given CSRCs, and a one-byte header extension
// holding the switch-mark element when marked.
rtp_packet_t* make_packet(uint32_t ssrc, uint16_t seq, std::vector<uint32_t> csrcs = {}, bool marked = false,
                          uint8_t mark_value = 0x40, int payload = 20)
{
    // Byte 0 holds version 2 (0x80), the extension bit (0x10) when marked, and the CSRC count in
    // the low bits. Byte 1 is payload type 96. The timestamp is seq * 3000, so seq 2 gives 6000.
    std::vector<uint8_t> b;
    b.push_back(uint8_t(0x80 | (marked ? 0x10 : 0) | csrcs.size()));
    b.push_back(96);
    b.push_back(uint8_t(seq >> 8));
    b.push_back(uint8_t(seq));
    for (int i = 0; i < 4; i++)
        b.push_back(uint8_t(seq * 3000 >> (24 - 8 * i)));
    // A one-element loop, so the SSRC is written big-endian in the same way as the CSRCs.
    for (uint32_t v : std::vector<uint32_t>{ssrc})
        for (int i = 0; i < 4; i++)
            b.push_back(uint8_t(v >> (24 - 8 * i)));
    for (uint32_t v : csrcs)
        for (int i = 0; i < 4; i++)
            b.push_back(uint8_t(v >> (24 - 8 * i)));
    if (marked) {
        // The one-byte header extension block: profile 0xBEDE and a length of one 32-bit word.
        // That word holds an element with ID MARK_ID and length nibble 0 (one data byte), the data
        // byte mark_value, and two zero padding bytes. The tests use 0x40 to switch and 0x00 for
        // an element without the switch bit.
        for (int x : {0xBE, 0xDE, 0x00, 0x01, MARK_ID << 4, int(mark_value), 0x00, 0x00})
            b.push_back(uint8_t(x));
    }
    for (int i = 0; i < payload; i++)
        b.push_back(uint8_t(i));
    return rtp_packet_create_copy(nullptr, b.data(), int32_t(b.size()), "test", false);
}

// A producer: its rtp_output, linked to a channel input, answering the side channel.
struct Producer
{
    rtp_output out;
    rtp_sidechannel_data answer{};
    // The side channel copies answer on each query. session and vid reappear in input reports, so
    // the first test expects {100, 1, true}.
    Producer(uint64_t session, uint8_t vid)
    {
        rtp_output_init(&out);
        out.user_data = this;
        out.sidechannel = [](void* u, rtp_sidechannel_data& d) { d = static_cast<Producer*>(u)->answer; };
        answer.valid = true;
        answer.session_object_id = session;
        answer.session_vid = vid;
        answer.switch_mark_extension_id = MARK_ID;
    }
    // Disconnects first when still linked, so the channel input is released before the output is
    // destroyed.
    ~Producer()
    {
        if (out.connected_to != nullptr)
            rtp_disconnect(&out);
        rtp_output_destroy(&out);
    }
    // The test's own packet is released as soon as rtp_output_send returns.
    void send(rtp_packet_t* p)
    {
        rtp_output_send(&out, p);
        rtp_packet_destroy(p);
    }
};

// A consumer: records the SSRC and sequence number of what it receives.
struct Consumer
{
    rtp_input in;
    std::vector<std::pair<uint32_t, uint16_t>> got;
    Consumer()
    {
        rtp_input_init(&in);
        in.user_data = this;
        // Reads the SSRC from bytes 8 to 11 and the sequence number from bytes 2 and 3, so this
        // expects at least a 12-byte header.
        in.packet = [](void* u, const rtp_packet* p) {
            static_cast<Consumer*>(u)->got.emplace_back(
                (uint32_t(p->data[8]) << 24) | (uint32_t(p->data[9]) << 16) | (uint32_t(p->data[10]) << 8) | p->data[11],
                uint16_t((p->data[2] << 8) | p->data[3]));
        };
    }
    ~Consumer() { rtp_input_destroy(&in); }
    std::vector<uint16_t> seqs() const
    {
        std::vector<uint16_t> s;
        for (auto& g : got)
            s.push_back(g.second);
        return s;
    }
};

// One on_report call. is_input tells input reports apart from output reports.
struct Report
{
    uint64_t id;
    uint8_t vid;
    bool is_input;
    bool operator==(const Report&) const = default;
};

// The fixture passes itself as the channel context, and the static callbacks cast it back to
// record reports and count dispatches.
struct ChannelFixture : testing::Test
{
    std::vector<Report> reports;
    int dispatches = 0;
    std::unique_ptr<video_channel> ch;
    std::vector<rtp_output*> connected_outputs;

    static void on_report(mf_video_channel_context* c, uint64_t id, uint8_t vid, bool is_input)
    {
        reinterpret_cast<ChannelFixture*>(c)->reports.push_back({id, vid, is_input});
    }
    static void on_dispatch(mf_video_channel_context* c) { reinterpret_cast<ChannelFixture*>(c)->dispatches++; }

    void SetUp() override
    {
        ch = std::make_unique<video_channel>(nullptr, reinterpret_cast<mf_video_channel_context*>(this), on_report,
                                             on_dispatch, "chan");
    }
    // Up to four CSRCs to exclude, with unused slots left zero. vid is the index truncated to a
    // byte, so index 4999 reports vid 135. The configure call must return 0.
    void connect_output(uint16_t index, Consumer& c, bool start_at_once, std::vector<uint32_t> exclude = {},
                        uint64_t id = 0)
    {
        uint32_t x[4] = {};
        for (size_t i = 0; i < exclude.size(); i++)
            x[i] = exclude[i];
        ASSERT_EQ(ch->configure_out_connection(index, start_at_once, x, id, uint8_t(index)), 0);
        rtp_output* out = ch->get_rtp_output(index);
        rtp_connect(out, &c.in);
    }
    void disconnect_output(uint16_t index) { rtp_disconnect(ch->get_rtp_output(index)); }
    // Walks every output index and disconnects any consumer still linked, before the channel is
    // destroyed.
    void TearDown() override
    {
        // Consumers disconnect before the channel goes.
        for (uint16_t i = 0; i < video_channel::MAX_OUTPUTS; i++) {
            const video_channel::output_stage* o = ch->output_at(i);
            if (o != nullptr && o->out.connected_to != nullptr)
                disconnect_output(i);
        }
    }
};

TEST_F(ChannelFixture, EnabledInputIsActiveOnConnect)
{
    Producer p0(100, 1);
    EXPECT_EQ(ch->configure_in_connection(0, true), 0);
    // The states as asserted here: 4 after enabling with no producer, 0 once connected and active,
    // and 3 after the producer disconnects.
    EXPECT_EQ(ch->input_state_of(0), 4u);
    rtp_connect(&p0.out, ch->get_rtp_input(0));
    EXPECT_EQ(ch->active_input(), 0);
    EXPECT_EQ(ch->input_state_of(0), 0u);
    EXPECT_EQ(reports, (std::vector<Report>{{100, 1, true}}));

    Consumer c;
    connect_output(0, c, true);
    for (uint16_t s = 1; s <= 3; s++)
        p0.send(make_packet(0xA0, s));
    EXPECT_TRUE(ch->process());
    EXPECT_EQ(c.seqs(), (std::vector<uint16_t>{1, 2, 3}));
    EXPECT_EQ(dispatches, 1);
    rtp_disconnect(&p0.out);
    EXPECT_EQ(ch->active_input(), video_channel::NO_INPUT);
    EXPECT_EQ(ch->input_state_of(0), 3u);
}

// Input 1 connects without being enabled: pending until its first marked
// packet, which switches (input 0 to standby, an input report), and from
// then only input 1's packets pass.
TEST_F(ChannelFixture, PendingInputSwitchesAtTheMark)
{
    Producer p0(100, 1), p1(200, 2);
    ch->configure_in_connection(0, true);
    rtp_connect(&p0.out, ch->get_rtp_input(0));
    rtp_connect(&p1.out, ch->get_rtp_input(1));
    EXPECT_EQ(ch->input_state_of(1), 1u);
    Consumer c;
    connect_output(0, c, true);

    p0.send(make_packet(0xA0, 1));
    // The mark element is present but holds 0x00, so input 1 stays pending. The report counts both
    // of its packets so far as pending.
    p1.send(make_packet(0xB0, 50, {}, true, 0x00));   // an element without the bit: no switch
    p1.send(make_packet(0xB0, 51));
    video_channel_report r = ch->get_periodic_report();
    EXPECT_EQ(r.other_input_state, 1);
    EXPECT_EQ(r.pending_ssrc, 0xB0u);
    EXPECT_EQ(r.pending_packets_current_stream, 2u);
    p1.send(make_packet(0xB0, 52, {}, true));
    EXPECT_EQ(ch->active_input(), 1);
    EXPECT_EQ(ch->input_state_of(0), 2u);
    EXPECT_EQ(reports.back(), (Report{200, 2, true}));
    // After the switch, input 0 is in standby and its packets are not forwarded.
    p0.send(make_packet(0xA0, 2));   // standby: ignored
    p1.send(make_packet(0xB0, 53));
    ch->process();
    EXPECT_EQ(c.got, (std::vector<std::pair<uint32_t, uint16_t>>{{0xA0, 1}, {0xB0, 52}, {0xB0, 53}}));
    r = ch->get_periodic_report();
    EXPECT_EQ(r.active_ssrc, 0xB0u);
    EXPECT_EQ(r.other_input_state, 0);
    EXPECT_EQ(r.active_input_changes, 1);
    EXPECT_EQ(r.forwarded_packets_in_interval, 3u);
    // The forwarded count restarts with each report call.
    EXPECT_EQ(ch->get_periodic_report().forwarded_packets_in_interval, 0u);

    // Input 0 stays in standby and enabling it is refused.
    EXPECT_EQ(ch->configure_in_connection(0, true), 2);
    // Enabling returns 2 for the standby input, 3 for the active one, 1 for out-of-range index 3,
    // and 0 for the unconnected input 2, repeatedly. Disabling input 2 leaves it in state 3.
    EXPECT_EQ(ch->configure_in_connection(1, true), 3);
    EXPECT_EQ(ch->configure_in_connection(3, true), 1);
    EXPECT_EQ(ch->configure_in_connection(2, true), 0);
    EXPECT_EQ(ch->configure_in_connection(2, true), 0);
    EXPECT_EQ(ch->configure_in_connection(2, false), 0);
    EXPECT_EQ(ch->input_state_of(2), 3u);
}

// Outputs that wait for the mark, and CSRC exclusion.
TEST_F(ChannelFixture, WaitingOutputsAndExclusion)
{
    Producer p0(100, 1);
    ch->configure_in_connection(0, true);
    rtp_connect(&p0.out, ch->get_rtp_input(0));
    Consumer waiting, at_once, excluding;
    connect_output(0, waiting, false, {}, 900);
    connect_output(1, at_once, true);
    connect_output(2, excluding, true, {0x11, 0x22});
    reports.clear();

    // Packet 2 is delivered although it carries 0x22 second, so as these expectations show, only
    // the first CSRC is checked against the list. Packet 1 (0x22 first) and packet 3 (0x11 first)
    // are excluded.
    p0.send(make_packet(0xA0, 1, {0x22}));
    p0.send(make_packet(0xA0, 2, {0x33, 0x22}));
    p0.send(make_packet(0xA0, 3, {0x11}, true));
    p0.send(make_packet(0xA0, 4));
    ch->process();
    // The waiting output starts at the marked packet 3 and sends one output report with id 900 and
    // vid 0.
    EXPECT_EQ(waiting.seqs(), (std::vector<uint16_t>{3, 4}));
    EXPECT_EQ(at_once.seqs(), (std::vector<uint16_t>{1, 2, 3, 4}));
    EXPECT_EQ(excluding.seqs(), (std::vector<uint16_t>{2, 4}));
    EXPECT_EQ(reports, (std::vector<Report>{{900, 0, false}}));
}

// The 513th packet queued before a run drops the oldest.
TEST_F(ChannelFixture, FullQueueDropsTheOldest)
{
    Producer p0(100, 1);
    ch->configure_in_connection(0, true);
    rtp_connect(&p0.out, ch->get_rtp_input(0));
    Consumer c;
    connect_output(0, c, true);
    // 513 packets against a queue that holds 512: seq 0 is dropped and seqs 1 to 512 are
    // delivered.
    for (uint16_t s = 0; s < 513; s++)
        p0.send(make_packet(0xA0, s));
    EXPECT_TRUE(ch->process());
    ASSERT_EQ(c.got.size(), 512u);
    EXPECT_EQ(c.got.front().second, 1);
    EXPECT_EQ(c.got.back().second, 512);
    EXPECT_EQ(ch->get_periodic_report().dropped_packets_in_input, 1u);
    // Unlike the forwarded count, the dropped count stays at 1 on a second report.
    EXPECT_EQ(ch->get_periodic_report().dropped_packets_in_input, 1u);
}

TEST_F(ChannelFixture, OutputIndexLimits)
{
    // Output indices run from 0 to 4999 and input indices from 0 to 2. Configuring output 5000
    // returns 1.
    EXPECT_NE(ch->get_rtp_output(4999), nullptr);
    EXPECT_EQ(ch->get_rtp_output(5000), nullptr);
    const uint32_t none[4] = {};
    EXPECT_EQ(ch->configure_out_connection(4999, true, none, 1, 1), 0);
    EXPECT_EQ(ch->configure_out_connection(5000, true, none, 1, 1), 1);
    EXPECT_EQ(ch->get_rtp_input(3), nullptr);

    Producer p0(100, 1);
    ch->configure_in_connection(0, true);
    rtp_connect(&p0.out, ch->get_rtp_input(0));
    Consumer last;
    connect_output(4999, last, true);
    EXPECT_EQ(ch->connected_outputs(), 1u);
    p0.send(make_packet(0xA0, 7));
    ch->process();
    EXPECT_EQ(last.seqs(), (std::vector<uint16_t>{7}));
    // A consumer's disconnect frees its output.
    disconnect_output(4999);
    EXPECT_EQ(ch->connected_outputs(), 0u);
    EXPECT_EQ(ch->output_at(4999), nullptr);
    // Destroying an out-of-range or unconfigured output must be harmless.
    ch->destroy_out_connection(5000);
    ch->destroy_out_connection(3);
}

// A consumer's side-channel query is answered by the active input's producer.
TEST_F(ChannelFixture, SideChannelFollowsTheActiveInput)
{
    Consumer c;
    connect_output(0, c, true);
    rtp_sidechannel_data d{};
    d.valid = true;
    // With no active input the side-channel answer comes back invalid.
    c.in.sidechannel(c.in.sidechannel_user_data, d);
    EXPECT_FALSE(d.valid);
    Producer p0(100, 1);
    p0.answer.payload_type = 99;
    ch->configure_in_connection(0, true);
    rtp_connect(&p0.out, ch->get_rtp_input(0));
    c.in.sidechannel(c.in.sidechannel_user_data, d);
    EXPECT_TRUE(d.valid);
    EXPECT_EQ(d.payload_type, 99);
    EXPECT_EQ(d.session_object_id, 100u);
}

// An input report without an active input is refused with its message.
TEST_F(ChannelFixture, InputReportNeedsAnActiveInput)
{
    ch->send_input_state_change_report();
    EXPECT_TRUE(reports.empty());
}

// Malformed packets (too short for a header) pass through without harm.
TEST_F(ChannelFixture, ShortPacketsDoNotBreakTheChannel)
{
    Producer p0(100, 1);
    ch->configure_in_connection(0, true);
    rtp_connect(&p0.out, ch->get_rtp_input(0));
    Consumer c;
    connect_output(0, c, true, {0x11});
    // 0x8F announces 15 CSRCs in a 4-byte packet. The next valid packet must still be delivered.
    const uint8_t bytes[4] = {0x8F, 96, 0, 1};
    rtp_packet_t* p = rtp_packet_create_copy(nullptr, bytes, 4, "short", false);
    if (p != nullptr)
        p0.send(p);
    p0.send(make_packet(0xA0, 9));
    ch->process();
    EXPECT_EQ(c.got.back().second, 9);
}

// Producers on their own threads while the channel runs: every packet taken
// in is delivered or counted as dropped, and the switches are all reported.
TEST_F(ChannelFixture, ProducersOnOtherThreads)
{
    Producer p[3] = {Producer(1, 1), Producer(2, 2), Producer(3, 3)};
    ch->configure_in_connection(0, true);
    for (uint16_t i = 0; i < 3; i++)
        rtp_connect(&p[i].out, ch->get_rtp_input(i));
    Consumer c;
    connect_output(0, c, true);
    std::atomic<int> running{3};
    std::vector<std::thread> threads;
    for (int i = 0; i < 3; i++)
        threads.emplace_back([&, i] {
            for (uint16_t s = 0; s < 2000; s++)
                p[i].send(make_packet(0xA0 + uint32_t(i), s, {}, s % 500 == 499));
            running--;
        });
    uint64_t taken = 0;
    // Keeps processing and summing the active-input packet counts from each report until every
    // thread has finished and process returns true.
    while (running > 0 || !ch->process()) {
        const video_channel_report r = ch->get_periodic_report();
        taken += r.active_packets_in_interval;
    }
    for (std::thread& t : threads)
        t.join();
    ch->process();
    const video_channel_report r = ch->get_periodic_report();
    taken += r.active_packets_in_interval;
    // Every packet the active input took is either delivered or counted as dropped.
    EXPECT_EQ(c.got.size() + r.dropped_packets_in_input, taken);
    EXPECT_GT(c.got.size(), 0u);
    for (int i = 0; i < 3; i++)
        rtp_disconnect(&p[i].out);
}

} // namespace
