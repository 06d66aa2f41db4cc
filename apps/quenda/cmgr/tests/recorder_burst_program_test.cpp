// A burst of calls against the running recorder, as conferences starting on
// the hour bring them: 20 audio calls set up by SIPp at 20 a second, each
// with its own sender of a 1 kHz AAC-LD tone over SRTP, its recording path
// in its Contact. Per call: none refused, the recording's writer spawned
// within half a second of the call's configuration (its Contact fallback),
// and the recording whole by the call's own length: the tone as long as the
// media sent within half a second, unbroken. A call whose own sender fell
// behind (its stall lines) is reported apart and not judged.
//
// Disabled for now: on a machine loaded from outside (eight builds and test
// runs beside it) the senders and quenda's configuration timers fall seconds
// behind, so that no call can be judged; run it with
// --gtest_also_run_disabled_tests on a quiet machine, on 2 cores
// (taskset -c 0,1) and on 8.
//
// Disabled for now: on a machine loaded from outside (eight builds and test
// runs beside it) the senders and quenda's configuration timers fall seconds
// behind, so that no call can be judged; run it with
// --gtest_also_run_disabled_tests on a quiet machine, on 2 cores
// (taskset -c 0,1) and on 8.
#include "apps/quenda/build/tests/quenda_process.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

namespace {

using namespace quenda_test;
using namespace std::chrono_literals;

const std::string kStamp = "20240101120000+0000";
constexpr int kCalls = 20;
constexpr int kRate = 20;
constexpr int kSeconds = 8;
// A sender that fell this far behind its own time sent a hole of its own.
constexpr double kSenderLateS = 0.1;

// Milliseconds of the day of a console line's stamp (HHMMSS.mmm); -1 when none.
long stampMs(const std::string& line)
{
    int h = 0, m = 0, s = 0, ms = 0;
    if (sscanf(line.c_str(), "%2d%2d%2d.%3d", &h, &m, &s, &ms) != 4)
        return -1;
    return ((h * 60L + m) * 60 + s) * 1000 + ms;
}

std::string lineWith(const std::string& text, const std::string& part)
{
    const size_t at = text.find(part);
    if (at == std::string::npos)
        return "";
    const size_t begin = text.rfind('\n', at);
    const size_t end = text.find('\n', at);
    return text.substr(begin == std::string::npos ? 0 : begin + 1,
                       (end == std::string::npos ? text.size() : end) - (begin == std::string::npos ? 0 : begin + 1));
}

long since(long from, long to)
{
    long d = to - from;
    return d < -12L * 3600 * 1000 ? d + 24L * 3600 * 1000 : d;
}

struct Tone
{
    double seconds = 0;  // from the first tenth with tone to the last
    int holes = 0;       // tenths inside that span without it
};

// The tone of a recording by tenths of a second of its decoded audio.
Tone toneOf(const std::string& file, const std::string& pcm)
{
    Tone t;
    run("ffmpeg -nostdin -v error -y -i '" + file + "' -map 0:a -ac 1 -ar 48000 -f s16le '" + pcm + "' 2>&1");
    std::error_code error;
    const uintmax_t bytes = std::filesystem::file_size(pcm, error);
    if (error)
        return t;
    std::vector<int16_t> s(bytes / 2);
    std::ifstream in(pcm, std::ios::binary);
    in.read(reinterpret_cast<char*>(s.data()), std::streamsize(s.size() * 2));
    const size_t tenth = 4800;
    std::vector<bool> tone;
    for (size_t at = 0; at + tenth <= s.size(); at += tenth) {
        double sum = 0;
        for (size_t i = at; i < at + tenth; ++i)
            sum += double(s[i]) * s[i];
        tone.push_back(std::sqrt(sum / tenth) > 1000.0);  // the sender's tone is about 8500 RMS
    }
    const auto first = std::find(tone.begin(), tone.end(), true);
    const auto last = std::find(tone.rbegin(), tone.rend(), true);
    if (first == tone.end())
        return t;
    const size_t a = size_t(first - tone.begin());
    const size_t b = tone.size() - 1 - size_t(last - tone.rbegin());
    t.seconds = double(b - a + 1) / 10.0;
    for (size_t i = a; i <= b; ++i)
        t.holes += tone[i] ? 0 : 1;
    return t;
}

class RecorderBurst : public ::testing::Test
{
protected:
    void SetUp() override
    {
        char pattern[] = "/dev/shm/quenda-burst-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        recordings = pattern;
    }
    void TearDown() override
    {
        for (int call = 1; call <= kCalls; ++call) {
            const int pid = atoi(readFile(dir.file("audio_sender_" + std::to_string(call) + ".pid")).c_str());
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

TEST_F(RecorderBurst, DISABLED_TwentyAudioCallsAtTwentyASecondAreRecordedWhole)
{
    const uint16_t sipPort = freePort();
    quenda.start({quendaBinary(), "-recorder", "-resolution", "audio", "-recording-dir", recordings,
                  "-local-address", "127.0.0.1", "-sip-port", std::to_string(sipPort), "-sips-port", "0"});
    ASSERT_TRUE(quenda.waitForOutput("TCP async SIP server for 127.0.0.1:" + std::to_string(sipPort) + " now present"))
        << quenda.output();
    ASSERT_TRUE(quenda.waitForOutput("numMediaFrameworkActive = 1")) << quenda.output();

    std::vector<std::string> conferences;
    std::string lines = "SEQUENTIAL\n";
    for (int i = 0; i < kCalls; i++) {
        char conference[40];
        snprintf(conference, sizeof(conference), "%08x-0000-4000-8000-%012x", 0x20000 + i, i);
        conferences.push_back(conference);
        lines += "spaces_" + conferences.back() + "_" + kStamp + ";\n";
    }
    writeFile(dir.file("paths.csv"), lines);
    const int status =
        sipp(dir,
             "-sf " + scenario("recorder_timed_call.xml") + " -inf " + dir.file("paths.csv") + " -set aacsender " +
                 scenario("recorder_aac_sender.py") + " -set size none -set seconds " + std::to_string(kSeconds) +
                 " -d " + std::to_string(kSeconds * 1000 + 500) + " -m " + std::to_string(kCalls) + " -l " +
                 std::to_string(kCalls) + " -r " + std::to_string(kRate) + " -rp 1000",
             sipPort, "127.0.0.1", "sipp", 60000);
    EXPECT_EQ(0, status) << "a call failed or was refused\n" << sippLog(dir) << quenda.output();
    for (const std::string& conference : conferences)
        EXPECT_TRUE(quenda.waitForOutput("recording available at " + recordings + "/spaces/" + conference, 60s))
            << conference << "\n" << quenda.output();
    const std::string out = quenda.output();
    EXPECT_EQ(out.find("overloaded:"), std::string::npos) << "calls refused with 503\n" << out;
    EXPECT_EQ(out.find("sync pipe report teardown"), std::string::npos) << out;

    // quenda's call numbers by recording path; SIPp's by its injection line.
    std::map<std::string, int> callOf;
    const std::regex path("call ([0-9]+): retrieved recording path from headers: \"spaces_([0-9a-f-]+)_");
    for (std::sregex_iterator it(out.begin(), out.end(), path), e; it != e; ++it)
        callOf[(*it)[2]] = std::stoi((*it)[1]);

    std::ostringstream table;
    table << "call  answer->config ms  config->spawn ms  tone s  holes  sender late s\n";
    int judged = 0, late = 0, whole = 0;
    long slowestSpawn = 0;
    for (int i = 0; i < kCalls; ++i) {
        const std::string& conference = conferences[size_t(i)];
        ASSERT_TRUE(callOf.count(conference)) << conference << "\n" << out;
        const std::string call = "call " + std::to_string(callOf[conference]) + ": ";
        const long answered = stampMs(lineWith(out, call + "answering session description offer"));
        const long configured = stampMs(lineWith(out, call + "retrieved recording path from headers"));
        const long spawned = stampMs(lineWith(out, call + "ffmpeg spawning command"));
        ASSERT_GE(answered, 0) << call;
        ASSERT_GE(configured, 0) << call;
        ASSERT_GE(spawned, 0) << call;
        // The sender's own lateness, from its stall lines.
        double senderLate = 0;
        std::istringstream stalls(readFile(dir.file("aac_sender_" + std::to_string(i + 1) + ".txt")));
        for (std::string line; std::getline(stalls, line);) {
            double at = 0, most = 0;
            if (sscanf(line.c_str(), "stall %lf %lf", &at, &most) == 2)
                senderLate = std::max(senderLate, most);
        }
        const Tone tone = toneOf(recordings + "/spaces/" + conference + "/" + kStamp + ".mp4", dir.file("burst.s16"));
        char row[160];
        snprintf(row, sizeof(row), "%4d  %17ld  %16ld  %6.1f  %5d  %13.3f%s\n", callOf[conference],
                 since(answered, configured), since(configured, spawned), tone.seconds, tone.holes, senderLate,
                 senderLate > kSenderLateS ? "  (sender late: not judged)" : "");
        table << row;
        slowestSpawn = std::max(slowestSpawn, since(configured, spawned));
        EXPECT_LE(since(configured, spawned), 500) << call << "writer spawned late";
        if (senderLate > kSenderLateS) {
            late++;
            continue;
        }
        judged++;
        const bool isWhole = std::fabs(tone.seconds - kSeconds) <= 0.5 && tone.holes == 0;
        whole += isWhole ? 1 : 0;
        EXPECT_TRUE(isWhole) << call << tone.seconds << " s of tone, " << tone.holes << " tenths without";
    }
    std::cout << table.str() << "judged " << judged << ", whole " << whole << ", late senders " << late << "\n";
    RecordProperty("late_senders", late);
    RecordProperty("slowest_spawn_ms", int(slowestSpawn));
    // Senders starved beside quenda and its children are excused, but not most of them.
    EXPECT_GE(judged, kCalls / 2) << table.str();
    quenda.signal(SIGTERM);
    EXPECT_EQ(0, quenda.waitExit());
}
