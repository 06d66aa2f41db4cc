// The mixing clock and the reports of a loose mixer object whose periodic
// operations the test calls itself: the intervals returned while inputs keep
// up or run late, the statistics and input-status reports (also split over
// several messages), and the loudest-speaker report in text and JSON.
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "media/media_framework/audio_mixer/tests/mf_audio_mixer_fixture.h"

namespace mf_audio_mixer_test {
namespace {

uint64_t tick_due(loose_mixer& lm, uint64_t due)
{
    return mf_audio_mixer_periodic_run(lm.ctx, lm.object, due);
}

// A run whose frame has a second in hand on the clock, so that only the
// counted polls decide the wait however long this thread is held up.
uint64_t tick(loose_mixer& lm)
{
    return tick_due(lm, mf_90khz_clock(lm.ctx) + 90000);
}

// Mixes 20 frames from a fed input, then lets the input's FIFO run dry:
// returns once a run found the input short (ticks_without_mix is then 180).
void run_until_late(loose_mixer& lm, tone_producer& p)
{
    for (int i = 0; i < 20; i++) {
        p.send_ms(20);
        ASSERT_EQ(tick(lm), 1800u) << "an input that keeps up gives one frame per period";
    }
    for (int i = 0; i < 50; i++)
        if (tick(lm) == 180u)
            return;
    FAIL() << "the input never ran short";
}

TEST(AudioMixerClock, LateInputIsWaitedForAQuarterPeriodThenMixedWithout)
{
    loose_mixer lm(0x3501);
    tone_producer p(mf_audio_mixer_get_input(lm.ctx, lm.object, 0), 700, 8000);
    ASSERT_NO_FATAL_FAILURE(run_until_late(lm, p));
    // Runs at 180 and 360 ticks still wait; at 540 the frame is mixed
    // without the input and the next run aims at the period's end.
    for (int round = 0; round < 3; round++) {
        const uint32_t frames = lm.mixer()->run_count;
        EXPECT_EQ(tick(lm), 180u);
        EXPECT_EQ(tick(lm), 180u);
        EXPECT_EQ(lm.mixer()->run_count, frames);
        EXPECT_EQ(tick(lm), 1260u);
        EXPECT_EQ(lm.mixer()->run_count, frames + 1);
        EXPECT_EQ(lm.context()->ticks_without_mix, 0);
        EXPECT_EQ(tick(lm), 180u);  // the input is still late at the next period
    }
}

TEST(AudioMixerClock, AFrameMixedLateAimsAtTheNextPeriod)
{
    struct late_case
    {
        int stalled_runs;  // runs that found the input short before it delivered
        uint64_t next;
    };
    const late_case cases[] = {{1, 1620u}, {2, 1440u}};
    mf_object_handle_t handle = 0x3510;
    for (const late_case& c : cases) {
        SCOPED_TRACE(c.stalled_runs);
        loose_mixer lm(++handle);
        tone_producer p(mf_audio_mixer_get_input(lm.ctx, lm.object, 0), 700, 8000);
        ASSERT_NO_FATAL_FAILURE(run_until_late(lm, p));
        for (int i = 1; i < c.stalled_runs; i++)
            ASSERT_EQ(tick(lm), 180u);
        const uint32_t frames = lm.mixer()->run_count;
        p.send_ms(20);
        EXPECT_EQ(tick(lm), c.next);
        EXPECT_EQ(lm.mixer()->run_count, frames + 1);
        p.send_ms(20);
        EXPECT_EQ(tick(lm), 1800u);  // back on time
    }
}

// The framework's periodic pass may come round later than the 2 ms polls
// count: a quarter period on the clock since the frame was due also ends
// the wait, so polls that run late cannot stretch the period.
TEST(AudioMixerClock, TheWaitEndsAQuarterPeriodAfterTheFrameWasDue)
{
    loose_mixer lm(0x3515);
    tone_producer p(mf_audio_mixer_get_input(lm.ctx, lm.object, 0), 700, 8000);
    ASSERT_NO_FATAL_FAILURE(run_until_late(lm, p));
    ASSERT_EQ(tick(lm), 180u);
    ASSERT_EQ(tick(lm), 180u);
    ASSERT_EQ(tick(lm), 1260u);  // now dry, on time, at the start of a frame

    // A frame's first run coming 10 ms after its due time mixes at once.
    uint32_t frames = lm.mixer()->run_count;
    EXPECT_EQ(tick_due(lm, mf_90khz_clock(lm.ctx) - 900), 1800u);
    EXPECT_EQ(lm.mixer()->run_count, frames + 1);

    // A frame due now whose next poll comes 6 ms later (not 2 ms).
    frames = lm.mixer()->run_count;
    EXPECT_EQ(tick_due(lm, mf_90khz_clock(lm.ctx)), 180u);
    std::this_thread::sleep_for(std::chrono::milliseconds(6));
    EXPECT_EQ(tick_due(lm, mf_90khz_clock(lm.ctx)), 1620u);
    EXPECT_EQ(lm.mixer()->run_count, frames + 1);
}

TEST(AudioMixerReports, WithoutConnectedEntriesOnlyTheFrames)
{
    loose_mixer lm(0x3520);
    mf_audio_mixer_get_input(lm.ctx, lm.object, 4);  // an entry whose input nobody feeds
    EXPECT_EQ(mf_audio_mixer_periodic_tasks(lm.ctx, lm.object, 0), 90000u);
    ASSERT_TRUE(wait_until([&] { return !reports(lm.handle, "MixerInputStatusReport").empty(); }));
    EXPECT_EQ(reports(lm.handle, "MixerInputStatusReport")[0], "MixerInputStatusReport\nMixerInputStatusReportEnd\n");
    // The statistics wait until more than 4.5 s have passed since create.
    EXPECT_TRUE(reports(lm.handle, "MixerReport").empty());

    lm.context()->last_report_ms -= 5000;
    const uint64_t before = mf_millisecond_clock(lm.ctx);
    EXPECT_EQ(mf_audio_mixer_periodic_tasks(lm.ctx, lm.object, 0), 90000u);
    ASSERT_TRUE(wait_until([&] { return reports(lm.handle, "MixerReport").size() == 1; }));
    const std::string report = reports(lm.handle, "MixerReport")[0];
    const long long period = report_value(report, "ReportPeriod");
    EXPECT_GE(period, 5000);
    EXPECT_LT(period, 5000 + 2000);
    EXPECT_EQ(report, "MixerReport\nReportPeriod " + std::to_string(period) + "\nBypassMode 0\nMixerReportEnd\n");
    EXPECT_GE(lm.context()->last_report_ms, before);
    EXPECT_TRUE(wait_until([&] { return reports(lm.handle, "MixerInputStatusReport").size() == 2; }));

    // The next second's call sends the status again but no statistics.
    mf_audio_mixer_periodic_tasks(lm.ctx, lm.object, 0);
    ASSERT_TRUE(wait_until([&] { return reports(lm.handle, "MixerInputStatusReport").size() == 3; }));
    EXPECT_EQ(reports(lm.handle, "MixerReport").size(), 1u);
}

TEST(AudioMixerReports, InputStatusNamesTheMixedAndTheMuted)
{
    loose_mixer lm(0x3521);
    tone_producer a(mf_audio_mixer_get_input(lm.ctx, lm.object, 0), 700, 8000);
    tone_producer b(mf_audio_mixer_get_input(lm.ctx, lm.object, 1), 1100, 8000);
    lm.send("audio_level\ninput_index 1\nmuted 1");
    for (int i = 0; i < 50; i++) {
        a.send_ms(20);
        b.send_ms(20);
        tick(lm);
    }
    mf_audio_mixer_periodic_tasks(lm.ctx, lm.object, 0);
    ASSERT_TRUE(wait_until([&] { return !reports(lm.handle, "MixerInputStatusReport").empty(); }));
    const std::string status = reports(lm.handle, "MixerInputStatusReport")[0];
    EXPECT_NE(status.find("Index 0\nIsMixed "), std::string::npos) << status;
    EXPECT_NE(status.find("Index 1\nIsMuted \n"), std::string::npos) << status;
    EXPECT_EQ(status.substr(status.size() - 26), "MixerInputStatusReportEnd\n");
}

// So many fed entries that the statistics exceed one message: every part
// starts with the header, only the last carries the end line, no entry is
// lost or repeated.
TEST(AudioMixerReports, StatisticsSplitOverSeveralReports)
{
    loose_mixer lm(0x3522);
    constexpr int kEntries = 160;
    std::vector<std::unique_ptr<tone_producer>> producers;
    for (int i = 0; i < kEntries; i++)
        producers.push_back(
            std::make_unique<tone_producer>(mf_audio_mixer_get_input(lm.ctx, lm.object, uint16_t(i)), 300 + i, 2000));
    for (int t = 0; t < 5; t++) {
        for (auto& p : producers)
            p->send_ms(20);
        tick(lm);
    }
    lm.context()->last_report_ms -= 5000;
    mf_audio_mixer_periodic_tasks(lm.ctx, lm.object, 0);
    ASSERT_TRUE(wait_until([&] {
        const std::vector<std::string> r = reports(lm.handle, "MixerReport");
        return !r.empty() && r.back().find("MixerReportEnd\n") != std::string::npos;
    }));
    const std::vector<std::string> parts = reports(lm.handle, "MixerReport");
    ASSERT_GE(parts.size(), 2u);
    std::multiset<int> indices;
    for (size_t i = 0; i < parts.size(); i++) {
        const std::string& r = parts[i];
        SCOPED_TRACE(i);
        EXPECT_LE(r.size(), 16127u);
        EXPECT_EQ(r.compare(0, 25, "MixerReport\nReportPeriod "), 0);
        EXPECT_NE(r.find("\nBypassMode 0\n"), std::string::npos);
        EXPECT_EQ(r.find("MixerReportEnd") != std::string::npos, i + 1 == parts.size());
        for (size_t at = r.find("\nIndex "); at != std::string::npos; at = r.find("\nIndex ", at + 1))
            indices.insert(std::stoi(r.substr(at + 7)));
    }
    ASSERT_EQ(indices.size(), size_t(kEntries));
    for (int i = 0; i < kEntries; i++)
        EXPECT_EQ(indices.count(i), 1u) << i;
}

TEST(AudioMixerReports, LoudestSpeakerTextAndJson)
{
    struct loudest_case
    {
        int index;
        float volume;
        uint32_t csrc;
        int local_index;
        float local_volume;
        uint32_t local_csrc;
        const char* text;
        const char* json;
    };
    const loudest_case cases[] = {
        {1, 0.427f, 5, 1, 0.427f, 5, "MixerLoudestSpeaker\nIndex 1\nVolume 42\nCsrc 5\n",
         R"({"loudestIndex":1,"loudestVolume":42,"loudestCsrc":5})"},
        // Equal indices of -1 still name the index.
        {-1, 0.5f, 0, -1, 0.2f, 0, "MixerLoudestSpeaker\nIndex -1\nVolume 50\nCsrc 0\n",
         R"({"loudestIndex":-1,"loudestVolume":50,"loudestCsrc":0})"},
        // A negative overall index: only the local group in text, both in JSON.
        {-1, 1.5f, 0, 2, 0.427f, 9, "MixerLoudestSpeaker\nLocalIndex 2\nLocalVolume 42\nLocalCsrc 9\n",
         R"({"loudestIndex":-1,"loudestVolume":150,"loudestCsrc":0,)"
         R"("localLoudestIndex":2,"localLoudestVolume":42,"localLoudestCsrc":9})"},
        {3, -12.345f, 4000000000u, -1, 0.1f, 9,
         "MixerLoudestSpeaker\nAllIndex 3\nAllVolume -1234\nAllCsrc 4000000000\n",
         R"({"loudestIndex":3,"loudestVolume":-1234,"loudestCsrc":4000000000,)"
         R"("localLoudestIndex":-1,"localLoudestVolume":10,"localLoudestCsrc":9})"},
        {3, 0.999f, 7, 2, 0.015f, 8,
         "MixerLoudestSpeaker\nLocalIndex 2\nLocalVolume 1\nLocalCsrc 8\nAllIndex 3\nAllVolume 99\nAllCsrc 7\n",
         R"({"loudestIndex":3,"loudestVolume":99,"loudestCsrc":7,)"
         R"("localLoudestIndex":2,"localLoudestVolume":1,"localLoudestCsrc":8})"},
    };
    loose_mixer lm(0x3530);
    for (const loudest_case& c : cases)
        mf_audio_mixer_loudest_speaker_callback(lm.context(), c.index, c.volume, c.csrc, c.local_index,
                                                c.local_volume, c.local_csrc);
    lm.send("behaviour\njson_reports yes");
    for (const loudest_case& c : cases)
        mf_audio_mixer_loudest_speaker_callback(lm.context(), c.index, c.volume, c.csrc, c.local_index,
                                                c.local_volume, c.local_csrc);
    const size_t n = sizeof(cases) / sizeof(cases[0]);
    ASSERT_TRUE(wait_until([&] {
        return reports(lm.handle, "MixerLoudestSpeaker").size() == n &&
               texts(lm.handle, MF_STATUS_JSON_REPORT).size() == n;
    }));
    const std::vector<std::string> text = reports(lm.handle, "MixerLoudestSpeaker");
    const std::vector<std::string> json = texts(lm.handle, MF_STATUS_JSON_REPORT);
    for (size_t i = 0; i < n; i++) {
        SCOPED_TRACE(cases[i].text);
        EXPECT_EQ(text[i], cases[i].text);
        const nlohmann::json got = nlohmann::json::parse(json[i]);
        EXPECT_EQ(got["event"], "AudioSelectorReport");
        EXPECT_EQ(got["report"], nlohmann::json::parse(cases[i].json));
    }
}

} // namespace
} // namespace mf_audio_mixer_test
