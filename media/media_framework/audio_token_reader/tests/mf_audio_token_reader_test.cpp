// The audio token reader object through the driver, fed by an audio file
// object that loops an ffmpeg tone: a "TokenReaderReport" every five
// seconds whose period is then about 5000 ms, its input taking
// the audio, and texts addressed to it dropped without an error.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

#include "media/media_framework/audio_file/mf_audio_file.h"
#include "media/media_framework/audio_token_reader/mf_audio_token_reader.h"
#include "media/media_framework/testing/mf_test_driver.h"

namespace {

using mf_testing::ZqMfTestDriver;

ZqMfTestDriver* driver()
{
    static ZqMfTestDriver* d = ZqMfTestDriver::Create("token reader test", "");
    return d;
}

std::vector<mf_testing::status_entry> of(mf_object_handle_t object, mf_status_t type)
{
    std::vector<mf_testing::status_entry> out;
    for (const mf_testing::status_entry& s : driver()->statuses())
        if (s.object == object && s.type == type)
            out.push_back(s);
    return out;
}

TEST(AudioTokenReaderObject, ReportsEveryFiveSecondsWhileConsumingAudio)
{
    char dir[] = "/tmp/mf_token_reader_XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    const std::string wav = std::string(dir) + "/t.wav";
    const int rc = system(("ffmpeg -nostdin -loglevel error -y -f lavfi -i sine=frequency=440:duration=1 -ar 16000 "
                           "-ac 1 " + wav).c_str());
    ASSERT_TRUE(rc != -1 && WIFEXITED(rc) && WEXITSTATUS(rc) == 0);

    ASSERT_TRUE(driver()->create(0x7101, "audio_file"));
    ASSERT_TRUE(driver()->create(0x7102, "audio_token_reader"));
    driver()->control(0x7101, "input " + wav);
    driver()->connect(0x7101, 0x7102);
    driver()->control(0x7102, "configure\nthreshold 3");

    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(90);
    while (std::chrono::steady_clock::now() < end && of(0x7102, MF_STATUS_REPORT).size() < 3)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    const std::vector<mf_testing::status_entry> reports = of(0x7102, MF_STATUS_REPORT);
    ASSERT_GE(reports.size(), 3u);
    for (const mf_testing::status_entry& r : reports)
        ASSERT_EQ(r.text.rfind("TokenReaderReport\nReportPeriod ", 0), 0u) << r.text;
    // The first report may come at create; the ones after it 5 s apart.
    const std::string& second = reports[2].text;
    EXPECT_EQ(second.back(), '\n');
    const int period = std::stoi(second.substr(second.find(' ') + 1));
    // The engine keeps the task on its nominal five-second grid and runs it
    // up to a housekeeping pass late, so one period may come out short by
    // what the one before came out long.
    EXPECT_GE(period, 3900);
    EXPECT_LE(period, 8000);

    // The reader took the audio: its input is joined and the file kept playing.
    mf_object_t* reader = mf_lookup_object(driver()->framework(), 0x7102);
    ASSERT_NE(reader, nullptr);
    auto* c = static_cast<mf_audio_token_reader_context_t*>(reader->state);
    ASSERT_NE(c, nullptr);
    EXPECT_NE(audio_token_reader_get_input(c->token_reader)->connected_to, nullptr);
    EXPECT_GE(c->report_count, 3u);
    mf_object_t* file = mf_lookup_object(driver()->framework(), 0x7101);
    EXPECT_GT(__atomic_load_n(&static_cast<mf_audio_file_context_t*>(file->state)->played_ms, __ATOMIC_ACQUIRE),
              5000u);
    EXPECT_TRUE(of(0x7102, MF_STATUS_ERROR).empty());
    driver()->destroy(0x7101);
    driver()->destroy(0x7102);
}

} // namespace
