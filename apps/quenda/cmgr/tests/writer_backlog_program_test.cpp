// The writers' start-up backlog against the running recorder: a call's
// writer held before its first read (a gate the test opens) is a backlog
// that grows. A few seconds late it is one the machine clears and new calls
// are answered; once it has waited past its bound (what a call holds less a
// margin), new calls are refused with 503 and Retry-After, and once it runs
// they are answered again.
#include "apps/quenda/build/tests/quenda_process.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace quenda_test;
using namespace std::chrono_literals;

const std::string kConference = "0f8fad5b-d9cb-469f-a165-70867728950e";
const std::string kStamp = "20240101120000+0000";
const std::string kRecordingPath = "spaces_" + kConference + "_" + kStamp;
// What quenda's writers may wait by default: what a call holds (10 s) less 2 s.
constexpr auto kBacklogBound = 8000ms;

class WriterBacklogProgram : public ::testing::Test
{
protected:
    void SetUp() override
    {
        char pattern[] = "/dev/shm/quenda-backlog-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        recordings = pattern;
    }
    void TearDown() override
    {
        const int pid = atoi(readFile(dir.file("audio_sender.pid")).c_str());
        if (pid > 0)
            kill(pid, SIGTERM);
        std::filesystem::remove_all(recordings);
    }
    void startRecorder()
    {
        sipPort = freePort();
        quenda.start({dummyBinary(), "-recorder", "-resolution", "audio", "-recording-dir", recordings,
                      "-local-address", "127.0.0.1", "-sip-port", std::to_string(sipPort), "-sips-port", "0"});
        ASSERT_TRUE(quenda.waitForOutput("TCP async SIP server for 127.0.0.1:" + std::to_string(sipPort) +
                                         " now present"))
            << quenda.output();
        ASSERT_TRUE(quenda.waitForOutput("numMediaFrameworkActive = 1")) << quenda.output();
    }

    ScratchDir dir;
    std::string recordings;
    QuendaProcess quenda{dir};
    uint16_t sipPort = 0;
};

}  // namespace

TEST_F(WriterBacklogProgram, AWriterThatCannotStartRefusesNewCallsUntilItRuns)
{
    const std::string gate = dir.file("writer.gate");
    quenda.environment = {{"QUENDA_TEST_WRITER_GATE", gate}};
    startRecorder();
    writeFile(dir.file("paths.csv"), "SEQUENTIAL\n" + kRecordingPath + ";\n");
    int status = -1;
    std::thread caller([&] {
        status = sipp(dir,
                      "-sf " + scenario("recorder_timed_call.xml") + " -inf " + dir.file("paths.csv") +
                          " -set aacsender " + scenario("recorder_aac_sender.py") + " -set seconds 14 -d 14500 -m 1",
                      sipPort, "127.0.0.1", "sipp", 30000);
    });
    ASSERT_TRUE(quenda.waitForOutput("new child process notified with pid")) << quenda.output();
    const auto held = std::chrono::steady_clock::now();
    const std::string temp = recordings + "/spaces/" + kConference + "/" + kStamp + ".temp";

    // A writer late by a few seconds is a backlog the machine clears: a new
    // call is answered.
    std::this_thread::sleep_until(held + 2500ms);
    EXPECT_EQ(0, sipp(dir, "-sf " + scenario("overload_answered_call.xml") + " -m 1", sipPort, "127.0.0.1", "early"))
        << "refused while the writer was 2.5 s late\n" << sippLog(dir, "early") << quenda.output();

    // The writer cannot read before the gate opens: past the bound its wait
    // alone is the backlog, and a new call is refused at once.
    std::this_thread::sleep_until(held + kBacklogBound + 500ms);
    EXPECT_FALSE(std::filesystem::exists(temp)) << "the held writer wrote";
    EXPECT_EQ(0, sipp(dir, "-sf " + scenario("overload_refused_call.xml") + " -m 1", sipPort, "127.0.0.1", "refused"))
        << "not refused with 503\n" << sippLog(dir, "refused") << quenda.output();
    EXPECT_TRUE(quenda.waitForOutput("refused 1 new calls with 503", 5s)) << quenda.output();

    // Released, the writer starts, and calls are answered again.
    writeFile(gate, "");
    ASSERT_TRUE(waitFor([&] { return std::filesystem::exists(temp); }, 30s)) << quenda.output();
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(0, sipp(dir, "-sf " + scenario("overload_answered_call.xml") + " -m 1", sipPort, "127.0.0.1", "good"))
        << "refused after the writer ran\n" << sippLog(dir, "good") << quenda.output();
    caller.join();
    EXPECT_EQ(0, status) << sippLog(dir);
    EXPECT_EQ(1u, quenda.count("overloaded:")) << quenda.output();
    EXPECT_TRUE(quenda.waitForOutput("call 1: recording available at", 20s)) << quenda.output();
    EXPECT_EQ(quenda.output().find("sync pipe report teardown"), std::string::npos) << quenda.output();
    quenda.signal(SIGTERM);
    EXPECT_EQ(0, quenda.waitExit());
}
