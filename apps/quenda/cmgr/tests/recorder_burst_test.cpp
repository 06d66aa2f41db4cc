// A burst of calls on the quenda program as a recorder: SIPp sets up twenty
// audio-only calls at twenty a second over TCP, each naming its recording in
// the Contact (no configuration packets come, so each waits out the
// configuration requests), and the project's tone sender sends each a 1 kHz
// AAC-LD tone over SDES SRTP. Judged per call from outside quenda: no call
// refused, each recording whole by the call's own length (the tone decoded
// from the file within half a second of the tone sent before the BYE, and
// unbroken), and begun in time (the recording's first media no later in the
// call than its answer plus the configuration wait plus half a second).
#include "apps/quenda/build/tests/quenda_process.h"
#include "apps/quenda/cmgr/tests/machine_load.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <map>
#include <sstream>
#include <thread>
#include <vector>

using namespace quenda_test;

namespace {

using WallClock = std::chrono::system_clock;

constexpr int kCalls = 20;
constexpr int kRate = 20;
constexpr int kToneSeconds = 10;
constexpr double kByeAfterS = kToneSeconds + 1.0;
// The first configuration request 100 ms after the ACK, three more 500 ms
// apart, then the Contact once the fourth has gone unanswered.
constexpr double kConfigurationWaitS = 2.1;
constexpr double kSlackS = 0.5;
const std::string kStamp = "20240101120000+0000";

std::string conferenceOf(int call)
{
    char text[40];
    snprintf(text, sizeof(text), "%08x-0000-4000-8000-%012x", 0x40000 + call, call);
    return text;
}

// A recording's audio per tenth of a second: '.' silent, 'T' the 1 kHz tone
// (about 200 zero crossings a tenth), '?' other sound.
std::string toneTenths(const ScratchDir& dir, const std::string& file)
{
    const std::string pcmFile = dir.file("burst_audio.s16");
    run("ffmpeg -nostdin -v error -y -i '" + file + "' -map 0:a -ac 1 -ar 48000 -f s16le '" + pcmFile +
        "' > /dev/null 2>&1");
    const std::string pcm = readFile(pcmFile);
    unlink(pcmFile.c_str());
    const auto* s = reinterpret_cast<const int16_t*>(pcm.data());
    const size_t samples = pcm.size() / 2;
    std::string tenths;
    for (size_t at = 0; at + 4800 <= samples; at += 4800) {
        int peak = 0, crossings = 0;
        for (size_t i = at; i < at + 4800; ++i) {
            peak = std::max(peak, std::abs(int(s[i])));
            crossings += i > at && (s[i - 1] < 0) != (s[i] < 0) ? 1 : 0;
        }
        tenths += peak <= 1000 ? '.' : std::abs(crossings - 200) <= 10 ? 'T' : '?';
    }
    return tenths;
}

// SIPp's message trace: per call number, when the 200 answering its INVITE
// came, and how many 503 answers came at all.
struct Answers
{
    std::map<int, WallClock::time_point> answered;
    int refused = 0;
};

Answers readAnswers(const std::string& trace)
{
    Answers answers;
    std::istringstream lines(trace);
    WallClock::time_point stamp{};
    bool received = false;
    int status = 0;
    for (std::string line; std::getline(lines, line);) {
        int year = 0, month = 0, day = 0, hour = 0, minute = 0;
        double second = 0;
        if (line.rfind("-----", 0) == 0 &&
            sscanf(line.c_str() + line.find_first_not_of('-'), " %d-%d-%d %d:%d:%lf", &year, &month, &day, &hour,
                   &minute, &second) == 6) {
            tm local{};
            local.tm_year = year - 1900;
            local.tm_mon = month - 1;
            local.tm_mday = day;
            local.tm_hour = hour;
            local.tm_min = minute;
            local.tm_sec = int(second);
            local.tm_isdst = -1;
            stamp = WallClock::from_time_t(mktime(&local)) +
                    std::chrono::microseconds(long((second - int(second)) * 1e6));
            received = false;
            status = 0;
            continue;
        }
        if (line.find("message received") != std::string::npos)
            received = true;
        else if (received && line.rfind("SIP/2.0 ", 0) == 0)
            status = atoi(line.c_str() + 8);
        else if (received && status == 503 && line.rfind("CSeq:", 0) == 0 && line.find("INVITE") != std::string::npos)
            answers.refused++;
        else if (received && status == 200 && line.rfind("Call-ID:", 0) == 0) {
            // SIPp's Call-IDs begin with the call number.
            const int call = atoi(line.c_str() + 8);
            if (call > 0 && answers.answered.count(call) == 0)
                answers.answered[call] = stamp;
        }
    }
    return answers;
}

struct Sender
{
    double startedAfter = 0;  // seconds from the ACK to its first packet
    double behind = 0;        // seconds it fell behind its own clock, summed over its stalls
    int stalls = 0;
};

Sender readSender(const std::string& text)
{
    Sender sender;
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
        double a = 0, b = 0;
        if (sscanf(line.c_str(), "start %lf", &a) == 1)
            sender.startedAfter = a;
        else if (sscanf(line.c_str(), "stall %lf %lf", &a, &b) == 2) {
            sender.stalls++;
            sender.behind += b;
        }
    }
    return sender;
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
        if (!recordings.empty())
            std::filesystem::remove_all(recordings);
    }

    std::string recordingBase(int call) const { return recordings + "/spaces/" + conferenceOf(call) + "/" + kStamp; }

    MachineLoad load;
    ScratchDir dir;
    std::string recordings;
    QuendaProcess quenda{dir};
};

}  // namespace

TEST_F(RecorderBurst, TwentyAudioCallsAtTwentyASecondAreAllRecordedWholeAndInTime)
{
    const uint16_t sipPort = freePort();
    quenda.start({quendaBinary(), "-recorder", "-resolution", "audio", "-recording-dir", recordings, "-local-address",
                  "127.0.0.1", "-sip-port", std::to_string(sipPort), "-sips-port", "0"});
    ASSERT_TRUE(quenda.waitForOutput("TCP async SIP server for 127.0.0.1:" + std::to_string(sipPort) + " now present"))
        << quenda.output();
    ASSERT_TRUE(quenda.waitForOutput("numMediaFrameworkActive = 1")) << quenda.output();

    std::string paths = "SEQUENTIAL\n";
    for (int call = 1; call <= kCalls; ++call)
        paths += "spaces_" + conferenceOf(call) + "_" + kStamp + ";\n";
    writeFile(dir.file("paths.csv"), paths);

    // Each call's file, looked for every 10 ms from outside: when the child
    // first wrote its output.
    std::atomic<bool> stop{false};
    std::map<int, WallClock::time_point> fileSeen;
    std::thread watcher([&] {
        while (!stop) {
            const auto now = WallClock::now();
            for (int call = 1; call <= kCalls; ++call) {
                struct stat st{};
                if (fileSeen.count(call) == 0 && (stat((recordingBase(call) + ".temp").c_str(), &st) == 0 ||
                                                  stat((recordingBase(call) + ".mp4").c_str(), &st) == 0))
                    fileSeen[call] = now;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    });
    const int status =
        sipp(dir,
             "-sf " + scenario("recorder_timed_call.xml") + " -inf " + dir.file("paths.csv") + " -set aacsender " +
                 scenario("recorder_aac_sender.py") + " -set size none -set seconds " + std::to_string(kToneSeconds) +
                 " -d " + std::to_string(int(kByeAfterS * 1000)) + " -r " + std::to_string(kRate) + " -m " +
                 std::to_string(kCalls) + " -l " + std::to_string(kCalls),
             sipPort, "127.0.0.1", "sipp", 30000);
    stop = true;
    watcher.join();
    load.stop();
    const Answers answers = readAnswers(readFile(dir.file("sipp.messages")));
    waitFor([&] { return quenda.count("recording available at") >= answers.answered.size(); }, 120s);

    // Every call answered, none refused.
    EXPECT_EQ(0, answers.refused) << "calls refused with 503\n" << sippLog(dir);
    EXPECT_EQ(size_t(kCalls), answers.answered.size()) << sippLog(dir);
    EXPECT_EQ(0, status) << sippLog(dir);

    int judged = 0, senderBehind = 0;
    std::string table = "call  file_s  sender_start_s  sender_behind_s  sent_s  tone_s  breaks  judged\n";
    double latestFile = 0;
    for (int call = 1; call <= kCalls; ++call) {
        SCOPED_TRACE("call " + std::to_string(call));
        const std::string final = recordingBase(call) + ".mp4";
        const Sender sender = readSender(readFile(dir.file("aac_sender_" + std::to_string(call) + ".txt")));
        // The tone sent before the BYE.
        const double sent =
            std::min<double>(kToneSeconds, std::max(0.0, kByeAfterS - sender.startedAfter));
        const std::string tenths = toneTenths(dir, final);
        const size_t first = tenths.find('T'), last = tenths.rfind('T');
        const double tone = 0.1 * double(std::count(tenths.begin(), tenths.end(), 'T'));
        int breaks = 0;
        for (size_t i = first; first != std::string::npos && i <= last; ++i)
            breaks += tenths[i] != 'T' ? 1 : 0;
        double fileS = NAN;
        if (answers.answered.count(call) != 0 && fileSeen.count(call) != 0)
            fileS = std::chrono::duration<double>(fileSeen[call] - answers.answered.at(call)).count();
        if (!std::isnan(fileS))
            latestFile = std::max(latestFile, fileS);
        // A sender that fell behind its own clock or started late (a machine
        // too busy to run it) sent a tone with gaps of its own: its call is
        // reported apart and judged only on what the sender kept.
        const bool apart = sender.stalls > 0 || sender.startedAfter > kSlackS;
        senderBehind += apart ? 1 : 0;
        char row[160];
        snprintf(row, sizeof(row), "%4d  %6.2f  %14.2f  %15.2f  %6.2f  %6.1f  %6d  %s\n", call, fileS,
                 sender.startedAfter, sender.behind, sent, tone, breaks, apart ? "apart" : "yes");
        table += row;

        ASSERT_TRUE(std::filesystem::exists(final)) << quenda.output();
        // Begun in time: the recording's first media lies no later in the call
        // than the answer plus the configuration wait plus half a second (the
        // BYE cuts every call at a known point, so what is missing of the tone
        // sent is missing from its start, which came startedAfter after the ACK).
        EXPECT_LE(sent - tone, kConfigurationWaitS + kSlackS - sender.startedAfter + sender.behind) << tenths;
        if (apart) {
            EXPECT_LE(std::fabs(sent - tone), kSlackS + sender.behind) << tenths;
            continue;
        }
        judged++;
        // Whole: the tone within half a second of what was sent, unbroken.
        EXPECT_LE(std::fabs(sent - tone), kSlackS) << tenths;
        EXPECT_EQ(0, breaks) << tenths;
    }
    printf("%s", table.c_str());
    char figures[200];
    snprintf(figures, sizeof(figures),
             ", %d calls judged whole, %d with a sender behind reported apart, latest file %.2f s after its answer",
             judged, senderBehind, latestFile);
    reportLoadPath(load.loaded(), load.describe() + figures);
    RecordProperty("latest_file_after_answer_ms", int(latestFile * 1000));
    // Enough calls kept their own time to judge the recorder by.
    EXPECT_GE(judged, kCalls / 2) << table;
    quenda.signal(SIGTERM);
    EXPECT_EQ(0, quenda.waitExit());
}
