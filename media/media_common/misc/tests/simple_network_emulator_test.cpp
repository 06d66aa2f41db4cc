// Network emulator on an asynchronous media clock: pass-through of packets
// it does not match, loss patterns, the token bucket, spikes and the
// configuration words.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "media/media_common/media_clock/media_clock.h"
#include "media/media_common/media_environment/media_environment.h"
#include "media/media_common/misc/simple_network_emulator.h"

namespace {

// Collects what the emulator hands to on_delivery: a byte copy of each packet, the clock's
// millisecond at delivery, and the kind text of the last packet. clock must be set before any
// delivery, because on_delivery reads it.
struct Delivered
{
    std::vector<std::vector<uint8_t>> packets;
    std::vector<uint64_t> times;
    std::string last_kind;
    media_clock_t* clock = nullptr;
};

// Delivery callback; user is the Delivered given at creation. The second buffer and its length are
// ignored.
void on_delivery(void* user, const uint8_t* data, uint32_t length, const uint8_t*, uint32_t, const char* kind)
{
    Delivered* d = static_cast<Delivered*>(user);
    d->packets.emplace_back(data, data + length);
    d->times.push_back(media_clock_millisecond(d->clock));
    d->last_kind = kind;
}

// An environment whose clock only moves when the test advances it.
struct Emulator : ::testing::Test
{
    // Copies the default environment by value, so replacing its clock leaves the shared default
    // untouched. Each test gets a new emulator on that copy.
    void SetUp() override
    {
        env = *zq_media_get_default_media_environment();
        // One asynchronous clock for the whole program: clocks are never freed.
        static media_clock_t* clock = media_clock_create(zq_media_get_default_block_allocator(), 1000, -1);
        env.clock = clock;
        delivered.clock = env.clock;
        ne = simple_network_emulator_create(&env, &delivered, on_delivery);
    }
    void TearDown() override { simple_network_emulator_destroy(ne); }

    // Builds a packet with first byte 0x80, the SSRC big-endian in bytes 8 to 11, and a running
    // counter in byte 12 that shows which send a delivered packet came from. length must be at
    // least 13, since bytes up to index 12 are written.
    void send(uint32_t length = 100, uint32_t kind = SNE_KIND_RTP | SNE_KIND_VIDEO, uint64_t id = 0,
              uint32_t ssrc = 0x1234)
    {
        std::vector<uint8_t> b(length, 0);
        b[0] = 0x80;
        b[8] = uint8_t(ssrc >> 24);
        b[9] = uint8_t(ssrc >> 16);
        b[10] = uint8_t(ssrc >> 8);
        b[11] = uint8_t(ssrc);
        b[12] = uint8_t(sent++);
        simple_network_emulator_receive(ne, b.data(), length, nullptr, 0, kind, id);
    }
    // Each step moves the clock by 1000 of its units. The tests count one step as one millisecond,
    // as the 45 and 55 ms checks against a 50 ms delay show.
    void advance_ms(uint32_t ms)
    {
        for (uint32_t i = 0; i < ms; ++i)
            media_clock_asynchronous_mode_advance(env.clock, 1000);
    }
    // Only the vector's data pointer and size are handed on, as an argument count and word list.
    bool configure(std::vector<const char*> words)
    {
        return simple_network_emulator_configure(ne, int(words.size()), words.data());
    }

    media_environment_t env{};
    Delivered delivered;
    simple_network_emulator_t* ne = nullptr;
    // Counter stamped into byte 12; it wraps after 256 sends.
    int sent = 0;
};

// Each send before the last one escapes the emulator by a different route: emulator disabled, id
// not in the id filter, kind outside the kind filter, and SSRC different from the one set. Only a
// packet that matches every filter in force waits out the 50 ms delay.
TEST_F(Emulator, UnmatchedPacketsAreDeliveredAtOnce)
{
    send();  // disabled
    EXPECT_EQ(delivered.packets.size(), 1u);
    simple_network_emulator_enable(ne, true);
    simple_network_emulator_set_delay(ne, 50);
    const uint64_t ids[] = {7, 8};
    simple_network_emulator_set_id_filter(ne, ids, 2);
    send(100, SNE_KIND_RTP, 9);  // not in the id list
    EXPECT_EQ(delivered.packets.size(), 2u);
    simple_network_emulator_set_filter(ne, SNE_KIND_AUDIO);
    send(100, SNE_KIND_RTP | SNE_KIND_VIDEO, 7);  // kind filtered out
    EXPECT_EQ(delivered.packets.size(), 3u);
    simple_network_emulator_set_filter(ne, 0);
    simple_network_emulator_set_ssrc(ne, true, 0xAAAA);
    send(100, SNE_KIND_RTP | SNE_KIND_TULN, 7, 0xBBBB);
    EXPECT_EQ(delivered.packets.size(), 4u);
    // The kind text names the packet's flags; TULN and RTP give TULN_ENC_RTP.
    EXPECT_EQ(delivered.last_kind, "TULN_ENC_RTP");
    send(100, SNE_KIND_RTP, 7, 0xAAAA);  // matches everything: held for the delay
    EXPECT_EQ(delivered.packets.size(), 4u);
    advance_ms(45);
    EXPECT_EQ(delivered.packets.size(), 4u);
    advance_ms(10);
    ASSERT_EQ(delivered.packets.size(), 5u);
    EXPECT_EQ(delivered.last_kind, "RTP");
}

struct LossCase
{
    std::vector<const char*> words;
    int expected_delivered;  // of 30
    int period;              // when not 0: the dropped ones are every period-th
};

// Each case rebuilds the emulator with TearDown and SetUp, so loss settings and the packet counter
// do not carry over. The shared clock only moves forward.
TEST_F(Emulator, LossPatterns)
{
    // packetloss 1000 drops all 30 packets, packetloss 0 1000 drops none, and periodicloss 3 drops
    // every third packet, leaving 20.
    const LossCase cases[] = {
        {{"packetloss", "1000"}, 0, 0},
        {{"packetloss", "0", "1000"}, 30, 0},
        {{"periodicloss", "3"}, 20, 3},
    };
    for (const LossCase& c : cases) {
        SCOPED_TRACE(c.words[0]);
        TearDown();
        delivered = Delivered{};
        sent = 0;
        SetUp();
        simple_network_emulator_enable(ne, true);
        EXPECT_TRUE(configure(c.words));
        for (int i = 0; i < 30; ++i)
            send();
        advance_ms(10);
        EXPECT_EQ(int(delivered.packets.size()), c.expected_delivered);
        // The dropped sends are those whose counter plus one is a multiple of the period. With
        // period 3 these are 2, 5, 8 and so on, so a delivered counter of 4 gives (4+1)%3 = 2.
        if (c.period != 0) {
            for (const auto& p : delivered.packets)
                EXPECT_NE((p[12] + 1) % c.period, 0) << int(p[12]);
        }
    }
}

// 80000 bits a second is ten 1000-byte (8000-bit) packets a second. The first phase offers exactly
// that rate. The second offers twenty a second for 5 s, 100 packets, and expects between 45 and 60
// to pass.
TEST_F(Emulator, TokenBucketLimitsRateAndDropsWhileNegative)
{
    simple_network_emulator_enable(ne, true);
    ASSERT_TRUE(configure({"bandwidth", "80000"}));  // bucket 16000 bits = 2 packets
    // Ten 1000-byte packets a second for 5 s: just what the rate allows.
    for (int s = 0; s < 50; ++s) {
        send(1000);
        advance_ms(100);
    }
    advance_ms(10);
    // Allows up to two of the 50 to be still queued or dropped at the edges of the 5 s.
    EXPECT_GE(delivered.packets.size(), 48u);
    // Doubling the offered rate: about half is lost once the bucket is spent.
    const size_t before = delivered.packets.size();
    for (int s = 0; s < 100; ++s) {
        send(1000);
        advance_ms(50);
    }
    advance_ms(10);
    const size_t got = delivered.packets.size() - before;
    EXPECT_GE(got, 45u);
    EXPECT_LE(got, 60u);
}

TEST_F(Emulator, DelaySpikeSettingsAndFixedDelay)
{
    // delayspike 300 50 stores a size of 300 and an interval of 100. With no second word, the
    // interval becomes 2000.
    ASSERT_TRUE(configure({"delayspike", "300", "50"}));
    EXPECT_EQ(ne->spike_size, 300u);
    EXPECT_EQ(ne->spike_interval, 100u);
    ASSERT_TRUE(configure({"delayspike", "400"}));
    EXPECT_EQ(ne->spike_interval, 2000u);
    // Spikes delay packets by up to the spike size and never shorten the fixed delay.
    simple_network_emulator_enable(ne, true);
    ASSERT_TRUE(configure({"delay", "20"}));
    ASSERT_TRUE(configure({"delayspike", "300", "200"}));
    // Indexed by the counter in byte 12, which works because 200 sends stay below the 256 wrap.
    std::vector<uint64_t> sent_at;
    for (int i = 0; i < 200; ++i) {
        sent_at.push_back(media_clock_millisecond(env.clock));
        send();
        advance_ms(10);
    }
    // 400 ms after the last send is more than 20 + 300 ms, so every packet has left.
    advance_ms(400);
    ASSERT_EQ(delivered.packets.size(), 200u);
    uint64_t longest = 0;
    for (size_t i = 0; i < delivered.packets.size(); ++i) {
        const uint64_t d = delivered.times[i] - sent_at[delivered.packets[i][12]];
        EXPECT_GE(d, 20u);
        // Upper bound: the 20 ms fixed delay plus the 300 ms spike size, with 3 ms to spare.
        EXPECT_LE(d, 20u + 300u + 3u);
        longest = std::max(longest, d);
    }
    EXPECT_GT(longest, 40u);  // some spike happened in 2 s
}

// configure returns false for a missing value, an unknown word, and an extra word after jitter.
TEST_F(Emulator, ConfigureWords)
{
    EXPECT_FALSE(configure({"delay"}));
    EXPECT_FALSE(configure({"nonsense", "1"}));
    EXPECT_FALSE(configure({"jitter", "1", "2"}));
    EXPECT_TRUE(configure({"jitter", "15"}));
    EXPECT_EQ(ne->jitter, 15u);
    // buffer 1000 sets the bucket to 8000, eight times the number given.
    EXPECT_TRUE(configure({"buffer", "1000"}));
    EXPECT_EQ(ne->bucket_size, 8000);
    EXPECT_TRUE(configure({"bandwidth", "5000"}));
    EXPECT_EQ(ne->bucket_size, 8000);  // an explicit buffer wins
    EXPECT_TRUE(configure({"filter", "video"}));
    EXPECT_EQ(ne->kind_filter, 4);
    // Each filter id form returns false here, so the checks read the id fields to see its effect.
    EXPECT_FALSE(configure({"filter", "id", "5", "6", "7"}));
    EXPECT_EQ(ne->id_count, 3);
    EXPECT_FALSE(configure({"filter", "+id", "5"}));
    EXPECT_EQ(ne->ids[2], 5u);
    EXPECT_FALSE(configure({"filter", "-id", "6"}));
    EXPECT_EQ(ne->id_count, 2);
    EXPECT_EQ(ne->ids[0], 7u);
    EXPECT_FALSE(configure({"filter", "-id", "6", "7"}));  // only with exactly one id
    EXPECT_EQ(ne->id_count, 2);
    EXPECT_FALSE(configure({"filter", "reset"}));
    EXPECT_EQ(ne->id_count, 0);
    EXPECT_TRUE(configure({"packetloss", "30", "0"}));
    EXPECT_EQ(ne->loss_after_loss, 30);
}

// With a 1000 ms delay nothing leaves during the loop. Once SNE_MAX_QUEUED packets are held, the
// 50 beyond that are counted in refused_full and the program keeps running.
TEST_F(Emulator, FloodIsDroppedNotFatal)
{
    simple_network_emulator_enable(ne, true);
    simple_network_emulator_set_delay(ne, 1000);
    for (int i = 0; i < SNE_MAX_QUEUED + 50; ++i)
        send(20);
    EXPECT_EQ(ne->refused_full, 50u);
}

// The bandwidth estimator calls accept null and give back null or zero.
TEST(BandwidthEstimatorStub, DoesNothing)
{
    EXPECT_EQ(webrtc_bandwidth_estimator_create(), nullptr);
    EXPECT_EQ(get_bandwidth_estimate(nullptr), 0u);
    bandwidth_estimator_update(nullptr, 1, 2, 3, 4, 5, 6);
    webrtc_bandwidth_estimator_destroy(nullptr);
}

} // namespace
