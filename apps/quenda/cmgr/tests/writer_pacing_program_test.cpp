// Writers paced against the running recorder on two cores: at most as many
// writers (ffmpeg children) start at once as the cores, the next waiting
// with its call's media held until one of them writes, or at the latest a
// bound from its own configuration. Seen from outside: the children quenda
// has (/proc) while the writers are held before their first read by a gate
// the test opens; every call is answered and recorded.
#include "apps/quenda/build/tests/quenda_process.h"
#include "quenda_children.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "apps/quenda/cmgr/writer_starts.h"

namespace {

using namespace quenda_test;
using namespace std::chrono_literals;

const std::string kStamp = "20240101120000+0000";
const std::string kConferences[] = {"0f8fad5b-d9cb-469f-a165-70867728950a", "0f8fad5b-d9cb-469f-a165-70867728950b",
                                    "0f8fad5b-d9cb-469f-a165-70867728950c"};

class WriterPacingProgram : public ::testing::Test
{
protected:
    void SetUp() override
    {
        char pattern[] = "/dev/shm/quenda-pacing-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        recordings = pattern;
    }
    void TearDown() override
    {
        for (int i = 1; i <= 3; ++i) {
            const int pid = atoi(readFile(dir.file("audio_sender_" + std::to_string(i) + ".pid")).c_str());
            if (pid > 0)
                kill(pid, SIGTERM);
        }
        std::filesystem::remove_all(recordings);
    }

    ScratchDir dir;
    std::string recordings;
    QuendaProcess quenda{dir};
};

}  // namespace

// Three calls on two cores, their writers held before their first read: two
// start at once, the third waits for its bound (not for ever, and not for
// the others' waits added up), and all three record once the gate opens.
TEST_F(WriterPacingProgram, TheWriterBeyondTheCoresWaitsItsBoundThenStarts)
{
    const std::string gate = dir.file("writer.gate");
    quenda.environment = {{"QUENDA_TEST_WRITER_GATE", gate}};
    const uint16_t sipPort = freePort();
    quenda.start({"/usr/bin/taskset", "-c", "0,1", dummyBinary(), "-recorder", "-resolution", "audio",
                  "-recording-dir", recordings, "-local-address", "127.0.0.1", "-sip-port", std::to_string(sipPort),
                  "-sips-port", "0"});
    ASSERT_TRUE(quenda.waitForOutput("TCP async SIP server for 127.0.0.1:" + std::to_string(sipPort) + " now present"))
        << quenda.output();
    std::string paths = "SEQUENTIAL\n";
    for (const std::string& conference : kConferences)
        paths += "spaces_" + conference + "_" + kStamp + ";\n";
    writeFile(dir.file("paths.csv"), paths);
    int status = -1;
    std::thread caller([&] {
        status = sipp(dir,
                      "-sf " + scenario("recorder_timed_call.xml") + " -inf " + dir.file("paths.csv") +
                          " -set aacsender " + scenario("recorder_aac_sender.py") +
                          " -set size none -set seconds 9 -d 9500 -m 3 -r 20 -l 3",
                      sipPort, "127.0.0.1", "sipp", 30000);
    });

    // When quenda had one, two and three children.
    std::chrono::steady_clock::time_point when[4];
    size_t seen = 0;
    const auto limit = std::chrono::steady_clock::now() + 30s;
    while (seen < 2 && std::chrono::steady_clock::now() < limit) {
        const size_t now = childrenOf(quenda.pid()).size();
        for (; seen < now && seen < 3; ++seen)
            when[seen + 1] = std::chrono::steady_clock::now();
        std::this_thread::sleep_for(5ms);
    }
    ASSERT_GE(seen, 2u) << quenda.output();
    // The gate opens well after the third writer's bound, before the
    // writers' wait is one that refuses calls.
    const auto opening = when[2] + 3s;
    while (seen < 3 && std::chrono::steady_clock::now() < opening) {
        const size_t now = childrenOf(quenda.pid()).size();
        for (; seen < now && seen < 3; ++seen)
            when[seen + 1] = std::chrono::steady_clock::now();
        std::this_thread::sleep_for(5ms);
    }
    std::this_thread::sleep_until(opening);
    writeFile(gate, "");
    ASSERT_EQ(seen, 3u) << "the third writer did not start before the gate opened\n" << quenda.output();
    const auto ms = [](auto d) { return long(std::chrono::duration_cast<std::chrono::milliseconds>(d).count()); };
    printf("children after the first: %ld ms, %ld ms\n", ms(when[2] - when[1]), ms(when[3] - when[1]));
    // The three calls are configured within a few hundred ms of each other:
    // a third writer started at once would follow the second as closely.
    EXPECT_GE(ms(when[3] - when[2]), long(Quenda::Cmgr::kWriterPaceMaxMs) - 500)
        << "the third writer did not wait for a core";

    caller.join();
    EXPECT_EQ(0, status) << sippLog(dir) << quenda.output();
    for (int call = 1; call <= 3; ++call)
        EXPECT_TRUE(quenda.waitForOutput("call " + std::to_string(call) + ": recording available at", 30s))
            << quenda.output();
    EXPECT_EQ(0u, quenda.count("overloaded:")) << quenda.output();
    EXPECT_EQ(quenda.output().find("sync pipe report teardown"), std::string::npos) << quenda.output();
    quenda.signal(SIGTERM);
    EXPECT_EQ(0, quenda.waitExit());
}
