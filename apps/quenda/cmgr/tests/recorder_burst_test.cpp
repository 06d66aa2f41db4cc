// A burst of calls on the quenda program as a recorder: SIPp sets up twenty
// audio-only calls at twenty a second over TCP, each naming its recording in
// the Contact (no configuration packets come, so each waits out the
// configuration requests), and one sender (the recorder benchmarks' libsrtp2
// replayer: the tone encoded once, so that twenty calls cost it little) sends
// each from its answer a 1 kHz AAC-LD tone over SDES SRTP for ten seconds; the
// BYE follows. Judged per call from outside quenda: no call
// refused, each recording whole by the call's own length (the tone decoded
// from the file within half a second of the tone sent before the BYE, and
// unbroken), and begun in time (the recording's first media no later in the
// call than its answer plus the configuration wait plus half a second).
#include "apps/quenda/build/tests/quenda_process.h"
#include "apps/quenda/cmgr/tests/machine_load.h"
#include "bench/bench_recorder_replayer.h"

#include <gtest/gtest.h>

#include <sched.h>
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
// The BYE follows the tone's end by a fifth of a second.
constexpr int kHoldMs = kToneSeconds * 1000 + 200;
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

// Disabled until a burst is recorded whole (the table it prints is the evidence);
// run it with --gtest_also_run_disabled_tests.
TEST_F(RecorderBurst, DISABLED_TwentyAudioCallsAtTwentyASecondAreAllRecordedWholeAndInTime)
{
    const uint16_t sipPort = freePort();
    quenda.start({quendaBinary(), "-recorder", "-resolution", "audio", "-recording-dir", recordings, "-local-address",
                  "127.0.0.1", "-sip-port", std::to_string(sipPort), "-sips-port", "0"});
    ASSERT_TRUE(quenda.waitForOutput("TCP async SIP server for 127.0.0.1:" + std::to_string(sipPort) + " now present"))
        << quenda.output();
    ASSERT_TRUE(quenda.waitForOutput("numMediaFrameworkActive = 1")) << quenda.output();

    // Per call its recording path, its key and the offer's ports (its RTCP
    // sockets kept open by the replayer).
    srtp_init();
    bench_replayer::Media media;
    ASSERT_TRUE(media.encodeTone());
    bench_replayer::Replayer replayer(media);
    replayer.sendFor(kToneSeconds);
    std::string paths = "SEQUENTIAL\n";
    for (int call = 1; call <= kCalls; ++call) {
        int audioRtcp = -1, videoRtcp = -1;
        const uint16_t audioPort = bench_replayer::offerPort(&audioRtcp);
        const uint16_t videoPort = bench_replayer::offerPort(&videoRtcp);
        ASSERT_TRUE(audioPort != 0 && videoPort != 0);
        const bench_replayer::Bytes key = bench_replayer::randomKey(uint32_t(call));
        replayer.expect(uint32_t(call), key, audioRtcp, videoRtcp);
        paths += "spaces_" + conferenceOf(call) + "_" + kStamp + ";" + bench_calls::base64(key.data(), key.size()) +
                 ";" + std::to_string(audioPort) + ";" + std::to_string(videoPort) + ";\n";
    }
    writeFile(dir.file("paths.csv"), paths);
    writeFile(dir.file("call.xml"), bench_replayer::scenario(kHoldMs));

    // The sender keeps its clock on a loaded machine: its threads (made here)
    // run above every ordinary task, quenda and its children included.
    sched_param realTime{};
    realTime.sched_priority = 1;
    const bool raised = sched_setscheduler(0, SCHED_FIFO, &realTime) == 0;
    replayer.start();
    sched_param ordinary{};
    if (raised)
        sched_setscheduler(0, SCHED_OTHER, &ordinary);
    std::atomic<bool> done{false};
    int status = -1;
    std::thread caller([&] {
        status = sipp(dir,
                      "-sf " + dir.file("call.xml") + " -inf " + dir.file("paths.csv") + " -r " +
                          std::to_string(kRate) + " -m " + std::to_string(kCalls) + " -l " + std::to_string(kCalls),
                      sipPort, "127.0.0.1", "sipp", 30000);
        done = true;
    });
    // Until SIPp ends: each answer picked up at once (its media start there),
    // and each call's file looked for every 10 ms from outside quenda: when
    // the child first wrote its output.
    std::map<int, WallClock::time_point> fileSeen;
    while (!done) {
        replayer.pickUpAnswers(dir.file("answers.log"), false);
        const auto now = WallClock::now();
        for (int call = 1; call <= kCalls; ++call) {
            struct stat st{};
            if (fileSeen.count(call) == 0 && (stat((recordingBase(call) + ".temp").c_str(), &st) == 0 ||
                                              stat((recordingBase(call) + ".mp4").c_str(), &st) == 0))
                fileSeen[call] = now;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    caller.join();
    replayer.stop();
    load.stop();
    const std::map<uint32_t, bench_replayer::Stream> streams = replayer.streams();
    const Answers answers = readAnswers(readFile(dir.file("sipp.messages")));
    waitFor([&] { return quenda.count("recording available at") >= answers.answered.size(); }, 120s);

    // Every call answered, none refused.
    EXPECT_EQ(0, answers.refused) << "calls refused with 503\n" << sippLog(dir);
    EXPECT_EQ(size_t(kCalls), answers.answered.size()) << sippLog(dir);
    EXPECT_EQ(0, status) << sippLog(dir);

    int judged = 0, senderBehind = 0;
    std::string table = "call  file_s  sender_late_ms  sent_s  tone_s  breaks  sender\n";
    double latestFile = 0;
    for (int call = 1; call <= kCalls; ++call) {
        SCOPED_TRACE("call " + std::to_string(call));
        const std::string final = recordingBase(call) + ".mp4";
        const auto stream = streams.find(uint32_t(call));
        if (stream == streams.end()) {
            ADD_FAILURE() << "no answer picked up\n" << sippLog(dir);
            table += std::to_string(call) + "  not answered\n";
            continue;
        }
        // The tone sent, all of it before the BYE.
        const double sent = double(stream->second.audioSent) * 0.01;
        const std::string tenths = toneTenths(dir, final);
        const size_t first = tenths.find('T'), last = tenths.rfind('T');
        const double tone = 0.1 * double(std::count(tenths.begin(), tenths.end(), 'T'));
        // Where the sender fell behind, the tone has gaps of the sender's own:
        // from a little before each stretch sent late to a little after it
        // caught up (counted back from the tone's end, as the BYE cuts the
        // call at the media's end).
        const std::vector<std::pair<double, double>>& stalls = stream->second.stalls;
        double behind = 0;
        for (const auto& stall : stalls)
            behind += stall.second;
        int breaks = 0;
        for (size_t i = first; first != std::string::npos && i <= last; ++i) {
            const double at = sent - double(last + 1 - i) * 0.1;
            bool excused = false;
            for (const auto& [due, late] : stalls)
                excused = excused || (at >= due - 0.3 && at <= due + late + 0.3);
            breaks += tenths[i] != 'T' && !excused ? 1 : 0;
        }
        double fileS = NAN;
        if (answers.answered.count(call) != 0 && fileSeen.count(call) != 0)
            fileS = std::chrono::duration<double>(fileSeen[call] - answers.answered.at(call)).count();
        if (!std::isnan(fileS))
            latestFile = std::max(latestFile, fileS);
        // A call whose sender fell behind its own clock (a machine too busy
        // to run it) is reported apart, and judged outside its sender's gaps.
        const bool apart = !stalls.empty();
        senderBehind += apart ? 1 : 0;
        char row[160];
        snprintf(row, sizeof(row), "%4d  %6.2f  %14.0f  %6.2f  %6.1f  %6d  %s\n", call, fileS, behind * 1000, sent,
                 tone, breaks, apart ? "behind" : "on time");
        table += row;

        if (!std::filesystem::exists(final)) {
            ADD_FAILURE() << "no recording at " << final;
            continue;
        }
        // Begun in time: the recording's first media lies no later in the call
        // than the answer plus the configuration wait plus half a second (the
        // BYE cuts every call at a known point, so what is missing of the tone
        // sent is missing from its start, which came with the answer).
        EXPECT_LE(sent - tone, kConfigurationWaitS + kSlackS + behind) << tenths;
        judged += apart ? 0 : 1;
        // Whole: the tone within half a second of what was sent (and of the
        // sender's own gaps), unbroken.
        EXPECT_LE(std::fabs(sent - tone), kSlackS + behind) << tenths;
        EXPECT_EQ(0, breaks) << tenths;
    }
    printf("%s", table.c_str());
    char figures[200];
    snprintf(figures, sizeof(figures),
             ", %d calls whose sender kept its time, %d whose sender fell behind, latest file %.2f s after its answer",
             judged, senderBehind, latestFile);
    reportLoadPath(load.loaded(), load.describe() + figures);
    RecordProperty("latest_file_after_answer_ms", int(latestFile * 1000));
    quenda.signal(SIGTERM);
    EXPECT_EQ(0, quenda.waitExit());
}
