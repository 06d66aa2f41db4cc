// Paced sending on an asynchronous clock: spacing at the stream's bandwidth,
// unpaced streams, offset thresholds, run exclusion and inter-frame spacing.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <ctime>
#include <pthread.h>
#include <thread>
#include <vector>

#include "media/media_common/rtp/rtp_pacing.h"
#include "media/media_common/rtp/tests/rtp_stream_util.h"

namespace {

struct Sent
{
    std::vector<uint64_t> times;
    std::vector<uint16_t> seqs;
};

void on_send(void* user, rtp_packet_t* p)
{
    Sent* s = static_cast<Sent*>(user);
    s->times.push_back(rtp_90khz_clock(async_environment()->rtp));
    s->seqs.push_back(p->sequence_number);
}

template <typename F>
bool poll_until(F done)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

// The lock word of a glibc mutex is 2 once a thread sleeps waiting for it.
bool has_sleeping_waiter(zq_lock_t* lock)
{
    return __atomic_load_n(&lock->mutex.__data.__lock, __ATOMIC_ACQUIRE) == 2;
}

// A thread sent SIGUSR2 stays in this handler, off the lock's wait queue,
// until let go.
std::atomic<bool> parked{false};
std::atomic<bool> let_go{false};

void park(int)
{
    parked = true;
    const timespec ms = {0, 1000000};
    while (!let_go)
        nanosleep(&ms, nullptr);
}

struct Pacer : ::testing::Test
{
    void SetUp() override
    {
        rtp = async_environment()->rtp;
        rtp->pacing_user = &sent;
        rtp->pacing_send = on_send;
        catch_up();
        index = 1000 + unsigned(::testing::UnitTest::GetInstance()->random_seed() % 7);
        rtp_pacing_init_index(rtp, index, "pacer test");
        s = &rtp_pacer_get(rtp)->streams[index];
    }
    void TearDown() override
    {
        catch_up();
        rtp_pacing_deinit_index(rtp, index);
        rtp->pacing_send = nullptr;
    }
    // Brings the wheel time up to the clock.
    void catch_up()
    {
        for (int i = 0; i < 3; ++i) {
            advance_us(2000);
            rtp_tx_packet_pacing_run(rtp);
        }
    }
    void file(uint16_t seq, uint16_t bandwidth, int32_t bytes = 1200, uint32_t flags = RTP_PACKET_IS_VIDEO)
    {
        rtp_packet_t* p = make_packet(96, seq, 0, 1, size_t(bytes - 12), (flags & RTP_PACKET_MARKER) != 0);
        p->flags |= flags;
        p->pacing_stream_id = uint16_t(index);
        p->pacing_bandwidth = bandwidth;
        rtp_paced_send(rtp, p);
        rtp_packet_destroy(p);
    }
    void run_for_ms(int ms)
    {
        for (int i = 0; i < ms; ++i) {
            advance_us(1000);
            rtp_tx_packet_pacing_run(rtp);
        }
    }

    rtp_context_t* rtp = nullptr;
    Sent sent;
    unsigned index = 0;
    rtp_pacing_stream* s = nullptr;
};

TEST_F(Pacer, PacketsLeaveAtTheStreamsBandwidth)
{
    const uint64_t before = rtp_90khz_clock(rtp);
    for (uint16_t q = 0; q < 5; ++q)
        file(q, 1000);
    EXPECT_NEAR(s->ticks_per_byte, 0.576f, 1e-4f);
    run_for_ms(60);
    ASSERT_EQ(sent.times.size(), 5u);
    EXPECT_LE(sent.times[0] - before, 128u + 90u);
    for (size_t i = 1; i < sent.times.size(); ++i) {
        const int64_t gap = int64_t(sent.times[i] - sent.times[i - 1]);
        EXPECT_GE(gap, 691 - 128 - 90) << i;
        EXPECT_LE(gap, 691 + 128 + 90) << i;
    }
    EXPECT_EQ(sent.seqs, (std::vector<uint16_t>{0, 1, 2, 3, 4}));
    EXPECT_LE(rtp_tx_get_pacing_delay(rtp, index), 40u);
}

TEST_F(Pacer, UnpacedStreamsLeaveInTheCurrentSlot)
{
    const uint64_t w = rtp->wheel_time;
    for (uint16_t q = 0; q < 5; ++q)
        file(q, 0);
    EXPECT_EQ(s->ticks_per_byte, 0.0f);
    EXPECT_EQ(s->departure_time, w);
    run_for_ms(2);
    EXPECT_EQ(sent.times.size(), 5u);
    // Audio is never paced, but a stream that had a bandwidth keeps its cost.
    file(10, 1000);
    file(11, 0);
    EXPECT_EQ(s->bandwidth, 0);
    EXPECT_EQ(s->departure_time, rtp->wheel_time + 691);
    file(12, 0, 1200, RTP_PACKET_IS_AUDIO);
    EXPECT_EQ(s->departure_time, rtp->wheel_time + 691);  // audio: current slot, cost from now
    run_for_ms(30);
    EXPECT_EQ(sent.times.size(), 8u);
}

TEST_F(Pacer, OffsetThresholds)
{
    struct Case
    {
        uint32_t ahead;
        uint32_t flags;
        uint64_t advance;  // of a 691-tick packet
    };
    const Case cases[] = {
        {10000, 0, 691},
        {27000, 0, 345},
        {45000, 0, 172},
        {63000, 0, 0},
        {63000, RTP_PACKET_LATENCY_TOLERANT, 345},
        {100000, RTP_PACKET_LATENCY_TOLERANT, 172},
        {140000, RTP_PACKET_LATENCY_TOLERANT, 0},
    };
    file(0, 1000);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.ahead);
        s->departure_time = rtp->wheel_time + c.ahead;
        const uint64_t d = s->departure_time;
        file(1, 1000, 1200, RTP_PACKET_IS_VIDEO | c.flags);
        EXPECT_EQ(s->departure_time - d, c.advance);
    }
    // Everything filed leaves within the turn of the wheel.
    run_for_ms(2000);
    EXPECT_EQ(sent.times.size(), 1u + 7u);
}

TEST_F(Pacer, RunsCloserThanOneMillisecondDoNothing)
{
    const uint64_t last = rtp->last_run_time;
    advance_us(900);  // 81 ticks
    file(0, 0);
    rtp_tx_packet_pacing_run(rtp);
    EXPECT_EQ(rtp->last_run_time, last);
    EXPECT_TRUE(sent.times.empty());
    advance_us(200);
    rtp_tx_packet_pacing_run(rtp);
    EXPECT_NE(rtp->last_run_time, last);  // more than 89 ticks: this run went ahead
    run_for_ms(2);
    EXPECT_EQ(sent.times.size(), 1u);
}

TEST_F(Pacer, InterFrameSpacingHoldsPacketsAfterAFrameEnd)
{
    rtp_pacing_set_inter_frame_spacing(rtp, index, 10);
    file(1, 0, 200, RTP_PACKET_IS_VIDEO | RTP_PACKET_MARKER);
    run_for_ms(2);
    ASSERT_EQ(sent.seqs, std::vector<uint16_t>{1});
    file(2, 0, 200);
    file(3, 0, 200);
    run_for_ms(3);
    EXPECT_EQ(sent.seqs.size(), 1u);  // held: within 10 ms of the frame end
    file(4, 0, 200, RTP_PACKET_IS_VIDEO | RTP_PACKET_MARKER);
    run_for_ms(2);
    EXPECT_EQ(sent.seqs, (std::vector<uint16_t>{1, 2, 3, 4}));
    file(5, 0, 200);
    run_for_ms(12);
    file(6, 0, 200);  // comes out after the spacing: releases 5 before it
    run_for_ms(2);
    EXPECT_EQ(sent.seqs, (std::vector<uint16_t>{1, 2, 3, 4, 5, 6}));
    file(7, 0, 200, RTP_PACKET_IS_VIDEO | RTP_PACKET_MARKER);
    file(8, 0, 200);
    run_for_ms(2);
    EXPECT_EQ(sent.seqs.size(), 7u);  // still held at deinit: dropped, not leaked
}

// A run reads the clock for a slot before it takes the slot's list, so a
// packet filed in between was handed over after that reading. Played out
// step by step: the runner reads the clock and waits for the wheel lock; it
// is parked off the lock while time moves on and a packet is filed in the
// slot it is about to take.
TEST_F(Pacer, PacketFiledBetweenARunsClockReadingAndItsSlotKeepsTheAverageSane)
{
    struct sigaction action = {};
    struct sigaction previous = {};
    action.sa_handler = park;
    ASSERT_EQ(sigaction(SIGUSR2, &action, &previous), 0);
    parked = false;
    let_go = false;

    advance_us(2000);  // the run has slots to send
    zq_lock(&rtp->wheel_lock);
    std::thread runner([this] { rtp_tx_packet_pacing_run(rtp); });
    const bool waiting = poll_until([this] { return has_sleeping_waiter(&rtp->wheel_lock); });
    if (waiting) {
        pthread_kill(runner.native_handle(), SIGUSR2);
        EXPECT_TRUE(poll_until([] { return parked.load(); }));
    }
    advance_us(10000);  // 900 ticks after the runner's reading
    zq_unlock(&rtp->wheel_lock);
    if (waiting)
        file(1, 0);  // unpaced: the current slot, which the runner takes next
    let_go = true;
    runner.join();
    sigaction(SIGUSR2, &previous, nullptr);
    ASSERT_TRUE(waiting);

    EXPECT_EQ(sent.seqs, std::vector<uint16_t>{1});
    EXPECT_LT(s->average_delay, 90.0f);
    EXPECT_EQ(rtp_tx_get_pacing_delay(rtp, index), 0u);
}

TEST(PacerDeath, DelayOfAnIndexOutsideTheTableEndsTheProcess)
{
    EXPECT_DEATH(rtp_tx_get_pacing_delay(async_environment()->rtp, 4096), "index<RTP_MAX_TX_STREAM");
}

} // namespace
