// Framework liveness: pings on the 15-second grid, answers checked by
// sequence number, treated as down after five silent minutes and back, and
// the buffer-statistics line and when it is logged.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <thread>
#include <string>

#include "common/media_framework_manager/tests/manager_fixture.h"
#include "common/zq_timer/zq_timer.h"

using namespace mfm_test;

namespace {

// The MaxObjects value is not zero, which is what lets the framework become available; with
// MaxObjects 0 it stays registered and is never announced.
const char* const kRegister = "Register\nNumberOfThreads 2\nMaxObjects 4\nCpuThreads 8\n";

// Registers, announces and accepts a framework; returns its entity.
MediaFrameworkManagerEntity* available(uint64_t framework)
{
    // Sets up an accepting user, registers the framework and acts on the change. It then empties
    // the recorder, the sent-message list and the log, so each test starts from clean records.
    ensure_manager();
    drain_semaphore();
    recorder& r = user();
    r.accept = true;
    status(framework, 0, MF_STATUS_FRAMEWORK, kRegister);
    media_framework_manager_act_on_changes(&r);
    r.take();
    take_sent();
    logger().take();
    MediaFrameworkManagerEntity* e = entity_of(framework);
    EXPECT_NE(e, nullptr);
    EXPECT_EQ(e->m_state, uint32_t(MFM_ENTITY_AVAILABLE));
    return e;
}

// Builds the status a framework sends in answer to a ping, echoing the given sequence number.
void answer(uint64_t framework, uint32_t sequence)
{
    const std::string text = "PingResponse\nSequenceNumber " + std::to_string(sequence) +
                             "\nTimestampLast 0\nTimestampNow 1\n";
    status(framework, 0, MF_STATUS_INFO, text.c_str());
}

uint32_t sent_sequence(const sent& s)
{
    // Reads the number that follows the fixed "ping\nsequence_number " prefix; this assumes the
    // message starts with that prefix, and strtoul stops at the newline after the number.
    return uint32_t(strtoul(s.text.c_str() + strlen("ping\nsequence_number "), nullptr, 10));
}

bool logged_containing(const std::vector<std::string>& lines, const std::string& part)
{
    for (const std::string& l : lines)
        if (l.find(part) != std::string::npos)
            return true;
    return false;
}

// The first ping at 1000 is not due on the grid. The next one is expected at 18000 (15000 plus
// this host's 3000), and the one after at 33000.
TEST(ManagerLiveness, PingsFollowTheGridOffsetByHostId)
{
    MediaFrameworkManagerEntity* e = available(0xBEEF0302);
    e->checkPing(1000);
    std::vector<sent> pings = take_sent();
    ASSERT_EQ(pings.size(), 1u);
    EXPECT_EQ(pings[0].framework, 0xBEEF0302u);
    EXPECT_EQ(pings[0].object, 0u);
    const uint32_t first = sent_sequence(pings[0]);
    // timestamp_last is 0 because no answer has arrived yet, and timestamp_now is the time handed
    // to checkPing.
    EXPECT_EQ(pings[0].text, "ping\nsequence_number " + std::to_string(first) + "\ntimestamp_last 0\ntimestamp_now 1000");
    // The first ping is not checked for an answer.
    EXPECT_FALSE(logged_containing(logger().take(), "presumed lost"));

    // Host 3: three seconds past each 15-second boundary.
    e->checkPing(17999);
    EXPECT_TRUE(take_sent().empty());
    e->checkPing(18000);
    pings = take_sent();
    ASSERT_EQ(pings.size(), 1u);
    EXPECT_EQ(sent_sequence(pings[0]), first + 1);
    EXPECT_EQ(e->m_next_ping_time, 33000u);
    release_framework(0xBEEF0302);
}

TEST(ManagerLiveness, AnsweredPingsKeepTheFrameworkSilenceOfFiveMinutesTakesItDownAndBack)
{
    MediaFrameworkManagerEntity* e = available(0xBEEF0100);
    recorder& r = user();
    // The clock starts at 0, which means "never": step past it.
    while (zq_timer_now() == 0)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // The ping goes out at a nonzero time, so an accepted answer leaves a nonzero response time,
    // and the interval is expected to stay under a minute.
    const uint64_t t0 = zq_timer_now();
    e->checkPing(t0);
    answer(0xBEEF0100, sent_sequence(take_sent().at(0)));
    const uint64_t response = e->m_last_ping_response_time;
    ASSERT_NE(response, 0u);
    uint64_t interval = e->getPingResponseInterval(nullptr);
    EXPECT_LT(interval, 60000u);

    // Answered: nothing is said.
    e->checkPing(e->m_next_ping_time);
    const uint32_t second = sent_sequence(take_sent().at(0));
    EXPECT_FALSE(logged_containing(logger().take(), "presumed lost"));
    // An echo of an older sequence is no answer.
    answer(0xBEEF0100, second - 1);
    const uint64_t echo = e->m_last_ping_response_time;
    e->checkPing(e->m_next_ping_time);
    std::vector<std::string> lines = logger().take();
    EXPECT_TRUE(logged_containing(lines, "presumed lost: no response to ping " + std::to_string(second)));
    EXPECT_TRUE(logged_containing(lines, "mf buffer stats"));
    take_sent();
    EXPECT_EQ(e->m_state, uint32_t(MFM_ENTITY_AVAILABLE));

    // 299 999 ms of silence is not yet down; 300 000 is.
    uint64_t at = echo + 299999;
    // Setting the next ping time to the call time forces a due ping at an exact distance from the
    // last accepted answer. At 299999 ms the entity stays available; at 300000 it is treated as
    // down.
    e->m_next_ping_time = at;
    e->checkPing(at);
    EXPECT_EQ(e->m_state, uint32_t(MFM_ENTITY_AVAILABLE));
    e->m_next_ping_time = at + 1;
    e->checkPing(at + 1);
    EXPECT_EQ(e->m_state, uint32_t(MFM_ENTITY_TREATED_AS_DOWN));
    EXPECT_TRUE(e->m_treated_as_down);
    // Going down reaches the user as "gone". Afterwards noLongerInUse leaves the entity dormant,
    // whereas an entity lost to a fatal status is removed.
    media_framework_manager_act_on_changes(&r);
    EXPECT_EQ(r.take(), std::vector<std::string>{"gone"});
    e->noLongerInUse();
    EXPECT_EQ(e->m_state, uint32_t(MFM_ENTITY_DORMANT));

    // Answered again it stays dormant ...
    const uint32_t later = sent_sequence(take_sent().back());
    // A correct answer alone does not bring a dormant entity back.
    answer(0xBEEF0100, later);
    e->checkPing(e->m_next_ping_time);
    EXPECT_EQ(e->m_state, uint32_t(MFM_ENTITY_DORMANT));
    // ... until a ping goes unanswered within five minutes of a response.
    take_sent();
    const uint64_t recent = e->m_last_ping_response_time;
    // This due ping comes 1000 ms after an accepted answer, well inside five minutes. It clears
    // m_treated_as_down, and the next act_on_changes announces the framework as available again
    // first.
    e->m_next_ping_time = recent + 1000;
    e->checkPing(recent + 1000);
    EXPECT_FALSE(e->m_treated_as_down);
    media_framework_manager_act_on_changes(&r);
    std::vector<std::string> events = r.take();
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events[0], "available " + std::to_string(0xBEEF0100));
    take_sent();
    release_framework(0xBEEF0100);
}

// The user runs the liveness step on the interface it was handed, as the
// manager never does: a ping goes out, its answer is seen with its values.
TEST(ManagerLiveness, TheUserRunsTheStepThroughTheEntityInterface)
{
    MediaFrameworkManagerEntity* e = available(0xBEEF0103);
    MediaFrameworkManagerEntityInterface* entity = user().last;
    // The interface the user was handed is the manager's own entity object, so calls through it
    // act on the same state the other tests inspect directly.
    ASSERT_EQ(entity, static_cast<MediaFrameworkManagerEntityInterface*>(e));
    while (zq_timer_now() == 0)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    MediaFrameworkManagerEntityPingData data = {};
    // With no answer yet, the interval is 0 and the ping data is left zeroed.
    EXPECT_EQ(entity->getPingResponseInterval(&data), 0u);  // no answer yet
    EXPECT_EQ(data.sequence_number, 0u);

    entity->checkPing(zq_timer_now());
    std::vector<sent> pings = take_sent();
    ASSERT_EQ(pings.size(), 1u);
    const uint32_t sequence = sent_sequence(pings[0]);
    const std::string text = "PingResponse\nSequenceNumber " + std::to_string(sequence) +
                             "\nTimestampLast 0\nTimestampNow 77\n";
    status(0xBEEF0103, 0, MF_STATUS_INFO, text.c_str());
    // Once the answer is accepted, the ping data holds the values it carried: its sequence number
    // and TimestampNow 77.
    EXPECT_LT(entity->getPingResponseInterval(&data), 60000u);
    EXPECT_EQ(data.sequence_number, sequence);
    EXPECT_EQ(data.timestamp_now, 77u);
    release_framework(0xBEEF0103);
}

// All other counters start at zero, so each case changes only the field it names.
MediaFrameworkManagerReportBufferChannel channel(uint32_t host, uint64_t rx)
{
    MediaFrameworkManagerReportBufferChannel c = {};
    c.host_id = host;
    c.rx_packets = rx;
    return c;
}

TEST(ManagerLiveness, MarkedChangesOfTheBufferStatsAreLoggedBetweenPings)
{
    MediaFrameworkManagerEntity* e = available(0xBEEF0101);
    // Every checkPing(2000) in the loop falls before the ping due at 16000, so only the
    // buffer-stats comparison runs and no ping is sent.
    e->checkPing(1000);  // next ping at 16 000 for host 1
    take_sent();
    // The cases expect these results: rx from 100 to 500 is logged but to 499 is not; busy max
    // from 1000 to 2000 is logged but to 1999 is not. Any drop, a first data packet, a changed
    // host id, or rx growing by a million and one is logged. Doubling control packets or a change
    // to busy alone is not.
    struct Case
    {
        const char* name;
        void (*change)(MediaFrameworkManagerReportBufferChannel*);
        bool logged;
    } cases[] = {
        {"rx 100 to 499", [](MediaFrameworkManagerReportBufferChannel* c) { c->rx_packets = 499; }, false},
        {"rx 100 to 500", [](MediaFrameworkManagerReportBufferChannel* c) { c->rx_packets = 500; }, true},
        {"data drop", [](MediaFrameworkManagerReportBufferChannel* c) { c->tx_data_drops += 1; }, true},
        {"control drop", [](MediaFrameworkManagerReportBufferChannel* c) { c->tx_ctrl_drops += 1; }, true},
        {"tx from 0", [](MediaFrameworkManagerReportBufferChannel* c) { c->tx_data_packets = 1; }, true},
        {"control packets 100 to 200", [](MediaFrameworkManagerReportBufferChannel* c) { c->tx_ctrl_packets = 200; },
         false},
        {"rx grows by a million and one", [](MediaFrameworkManagerReportBufferChannel* c) { c->rx_packets = 100 + 1000001; },
         true},
        {"busy max 1000 to 1999", [](MediaFrameworkManagerReportBufferChannel* c) { c->tx_buf_busy_max = 1999; }, false},
        {"busy max 1000 to 2000", [](MediaFrameworkManagerReportBufferChannel* c) { c->tx_buf_busy_max = 2000; }, true},
        {"host id", [](MediaFrameworkManagerReportBufferChannel* c) { c->host_id = 2; }, true},
        {"busy only", [](MediaFrameworkManagerReportBufferChannel* c) { c->tx_buf_busy = 4000; }, false},
    };
    for (const Case& c : cases) {
        MediaFrameworkManagerReportBufferChannel base = channel(1, 100);
        base.tx_ctrl_packets = 100;
        base.tx_data_packets = 0;
        base.tx_buf_busy_max = 1000;
        e->m_buffer_stats.channel[0] = base;
        // This host id puts the second channel out of the line, as BufferStatsLineNamesItsChannels
        // shows for ids above 254, so only channel 0 is compared.
        e->m_buffer_stats.channel[1].host_id = 0xFFFFFFFFu;
        // The logged copy matches the baseline, so the one change made below decides whether the
        // line is logged.
        e->m_buffer_stats_logged = e->m_buffer_stats;
        e->m_buffer_stats.channel[0].tx_data_packets = 0;
        c.change(&e->m_buffer_stats.channel[0]);
        logger().take();
        e->checkPing(2000);
        EXPECT_TRUE(take_sent().empty()) << c.name;
        EXPECT_EQ(logged_containing(logger().take(), "mf buffer stats"), c.logged) << c.name;
    }
    release_framework(0xBEEF0101);
}

TEST(ManagerLiveness, BufferStatsLineNamesItsChannels)
{
    MediaFrameworkManagerReportBufferStats stats = {};
    stats.channel[0] = channel(0, 7);
    stats.channel[0].tx_data_packets = 3;
    stats.channel[0].tx_ctrl_packets = 4;
    stats.channel[0].tx_buf_busy = 10;
    stats.channel[0].tx_buf_busy_max = 20;
    stats.channel[1].host_id = 0xFFFFFFFFu;
    char line[250];
    stats.writeInfo(line, sizeof(line));
    // With one channel the line is labelled "Multi" and has no drops or dst fields.
    EXPECT_STREQ(line, "Multi rx 7 tx 3/4 buffer 10/20 ");

    stats.channel[1] = channel(5, 9);
    stats.channel[1].tx_ctrl_drops = 2;
    stats.writeInfo(line, sizeof(line));
    // With two channels they are labelled "Ctrl" and "Data", and only Data prints drops
    // (data/control, here 0/2) and its dst host.
    EXPECT_STREQ(line, "Ctrl rx 7 tx 3/4 buffer 10/20 Data rx 9 tx 0/0 drops 0/2 buffer 0/0 dst 5 ");

    // Channels above host 254 are absent; the line keeps to its room.
    stats.channel[0].host_id = 255;
    stats.writeInfo(line, sizeof(line));
    EXPECT_STREQ(line, "Data rx 9 tx 0/0 drops 0/2 buffer 0/0 dst 5 ");
    char small[12];
    memset(small, 'x', sizeof(small));
    // Size 8 leaves room for "Data rx" and its terminator, and byte 8 of the buffer must be left
    // untouched.
    stats.writeInfo(small, 8);
    EXPECT_STREQ(small, "Data rx");
    EXPECT_EQ(small[8], 'x');
}

} // namespace
