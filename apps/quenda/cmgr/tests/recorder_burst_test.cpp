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


#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <map>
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
// The conferences of this test's calls are numbered from here.
constexpr uint32_t kFirstConference = 0x40000;

// A recording's audio per tenth of a second: '.' silent, 'T' the 1 kHz tone
// (about 200 zero crossings a tenth), '?' other sound.
std::string toneTenths(const ScratchDir& dir, const std::string& file)
{
    std::string pcm;
    bench_replayer::decodeAudio(file, dir.file("burst_audio.s16"), &pcm);
    return bench_replayer::toneTenths(pcm);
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

    std::string recordingBase(uint32_t call) const
    {
        return recordings + "/spaces/" + bench_replayer::conferenceOf(kFirstConference, call) + "/" + kStamp;
    }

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

    // Per call its recording path, its key and the offer's ports (its RTCP
    // sockets kept open by the replayer).
    srtp_init();
    bench_replayer::Media media;
    ASSERT_TRUE(media.encodeTone());
    bench_replayer::Replayer replayer(media);
    replayer.sendFor(kToneSeconds);
    ASSERT_TRUE(bench_replayer::writeOffers(dir.file("paths.csv"), replayer, kCalls, kFirstConference, kStamp));
    writeFile(dir.file("call.xml"), bench_replayer::scenario(kHoldMs));

    // The sender keeps its clock on a loaded machine.
    bench_replayer::startAtHighestPriority(replayer);
    bench_replayer::SippRun caller([&] {
        return sipp(dir,
                    "-sf " + dir.file("call.xml") + " -inf " + dir.file("paths.csv") + " -r " + std::to_string(kRate) +
                        " -m " + std::to_string(kCalls) + " -l " + std::to_string(kCalls),
                    sipPort, "127.0.0.1", "sipp", 30000);
    });
    // Until SIPp ends, when each call's file first appeared (its child wrote
    // its output), seen from outside quenda.
    std::map<uint32_t, WallClock::time_point> fileSeen = bench_replayer::watchRecordings(
        replayer, dir.file("answers.log"), false, caller, [&](uint32_t call) { return recordingBase(call); });
    const int status = caller.join();
    replayer.stop();
    load.stop();
    const std::map<uint32_t, bench_replayer::Stream> streams = replayer.streams();
    const bench_replayer::SippAnswers answers = bench_replayer::readSippAnswers(readFile(dir.file("sipp.messages")));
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
        const std::string final = recordingBase(uint32_t(call)) + ".mp4";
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
        if (answers.answered.count(uint32_t(call)) != 0 && fileSeen.count(uint32_t(call)) != 0)
            fileS = std::chrono::duration<double>(fileSeen[uint32_t(call)] - answers.answered.at(uint32_t(call)))
                        .count();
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
