// The quenda program in recorder mode answers SIPp calls whose Contact names
// the recording while ffmpeg sends SMPTE bars as H.264 over SRTP and a Python
// sender a 1 kHz tone as AAC-LD LATM over SRTP: the path becomes the file
// location, the media go through the framework into the ffmpeg child, and
// after the BYE ffmpeg ends on its own and the file is finished.
#include "apps/quenda/build/tests/quenda_process.h"
#include "apps/quenda/cmgr/recording_media.h"
#include "apps/quenda/cmgr/tests/machine_load.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <regex>
#include <sstream>
#include <thread>
#include <vector>

using namespace quenda_test;
using Quenda::Cmgr::recordingMediaInspectFile;

namespace {

const std::string kConference = "0f8fad5b-d9cb-469f-a165-70867728950e";
const std::string kStamp = "20240101120000+0000";
const std::string kRecordingPath = "spaces_" + kConference + "_" + kStamp;

uint32_t be32(const std::string& bytes, size_t at)
{
    return (uint32_t(uint8_t(bytes[at])) << 24) | (uint32_t(uint8_t(bytes[at + 1])) << 16) |
           (uint32_t(uint8_t(bytes[at + 2])) << 8) | uint32_t(uint8_t(bytes[at + 3]));
}

// The movie header's timescale and duration wherever the file's boxes put it
// (moov at the top level, mvhd inside); false when there is none.
bool movieHeader(const std::string& bytes, size_t* at, uint32_t* timescale, uint64_t* duration)
{
    for (size_t box = 0; box + 8 <= bytes.size();) {
        const uint64_t size = be32(bytes, box);
        if (size < 8 || box + size > bytes.size())
            return false;
        if (bytes.compare(box + 4, 4, "moov") == 0) {
            for (size_t inner = box + 8; inner + 32 <= box + size;) {
                const uint32_t innerSize = be32(bytes, inner);
                if (innerSize < 8)
                    return false;
                if (bytes.compare(inner + 4, 4, "mvhd") == 0) {
                    *at = inner + 4;
                    const bool v1 = bytes[inner + 8] == 1;
                    *timescale = be32(bytes, inner + (v1 ? 28 : 20));
                    *duration = v1 ? (uint64_t(be32(bytes, inner + 32)) << 32) | be32(bytes, inner + 36)
                                   : be32(bytes, inner + 24);
                    return true;
                }
                inner += innerSize;
            }
            return false;
        }
        box += size;
    }
    return false;
}

// Milliseconds of the day of a console line's "HHMMSS.mmm" stamp.
long stampMs(const std::string& line)
{
    int h = 0, m = 0, s = 0, ms = 0;
    if (sscanf(line.c_str(), "%2d%2d%2d.%3d", &h, &m, &s, &ms) != 4)
        return -1;
    return ((h * 60L + m) * 60L + s) * 1000L + ms;
}

std::string lineWith(const std::string& out, const std::string& text)
{
    const size_t at = out.find(text);
    if (at == std::string::npos)
        return std::string();
    const size_t begin = out.rfind('\n', at);
    const size_t end = out.find('\n', at);
    return out.substr(begin == std::string::npos ? 0 : begin + 1,
                      (end == std::string::npos ? out.size() : end) - (begin == std::string::npos ? 0 : begin + 1));
}

// The pipes ffmpeg reads ("pipe:[inode]" of each "-i pipe:N" of the logged
// command, from the child's own descriptor table); empty when the child or
// its command is not found.
std::vector<std::string> childInputPipes(const std::string& out, const std::string& pid)
{
    const std::string command = lineWith(out, "ffmpeg spawning command: ");
    std::vector<std::string> pipes;
    const std::regex input("-i pipe:([0-9]+)");
    for (std::sregex_iterator it(command.begin(), command.end(), input), e; it != e; ++it) {
        std::error_code error;
        const std::filesystem::path target =
            std::filesystem::read_symlink("/proc/" + pid + "/fd/" + (*it)[1].str(), error);
        if (error || target.string().rfind("pipe:", 0) != 0)
            return {};
        pipes.push_back(target.string());
    }
    return pipes;
}

// Descriptors open for writing on any of these pipes, in any process
// (processes and descriptors may go while they are read).
int writersOf(const std::vector<std::string>& pipes)
{
    namespace fs = std::filesystem;
    int writers = 0;
    std::error_code error;
    for (fs::directory_iterator process("/proc", error), end; !error && process != end; process.increment(error)) {
        const std::string pid = process->path().filename().string();
        if (pid.find_first_not_of("0123456789") != std::string::npos)
            continue;
        std::error_code listing;
        for (fs::directory_iterator fd(process->path() / "fd", listing); !listing && fd != end; fd.increment(listing)) {
            std::error_code link;
            const std::string target = fs::read_symlink(fd->path(), link).string();
            if (link || std::find(pipes.begin(), pipes.end(), target) == pipes.end())
                continue;
            unsigned flags = 0;
            const std::string info = readFile("/proc/" + pid + "/fdinfo/" + fd->path().filename().string());
            const size_t at = info.find("flags:");
            if (at != std::string::npos && sscanf(info.c_str() + at, "flags: %o", &flags) == 1 &&
                (flags & O_ACCMODE) != O_RDONLY)
                writers++;
        }
    }
    return writers;
}

// The recording's audio, decoded, per tenth of a second: '.' silent, 'T' with
// its spectral peak at the 1 kHz tone sent, '?' sound off the tone.
std::string toneTenths(const ScratchDir& dir, const std::string& final)
{
    const std::string pcm = dir.file("audio.s16");
    run("ffmpeg -nostdin -v error -y -i '" + final + "' -map 0:a -ac 1 -ar 48000 -f s16le '" + pcm + "' 2>&1");
    const std::string tenths = dir.file("tenths.txt");
    run("/usr/bin/python3 -c 'import numpy as n,sys\n"
        "a=n.fromfile(sys.argv[1],dtype=n.int16).astype(float);w=4800\n"
        "b=[a[i:i+w] for i in range(0,len(a)-w+1,w)]\n"
        "f=lambda x:n.argmax(n.abs(n.fft.rfft(x*n.hanning(w))))*48000.0/w\n"
        "print(\"\".join(\".\" if n.abs(x).max()<=1000 else \"T\" if abs(f(x)-1000)<=10 else \"?\" for x in b))' '" +
        pcm + "' > '" + tenths + "' 2>&1");
    std::string text = readFile(tenths);
    while (!text.empty() && text.back() == '\n')
        text.pop_back();
    return text;
}

// Where the test's own tone sender fell behind (a machine too busy to run it
// on time): from its "stall AT SECONDS" lines, the tone's time each stall
// began and the most it was late.
struct SenderStall
{
    double at;
    double behind;
};

std::vector<SenderStall> senderStalls(const std::string& text)
{
    std::vector<SenderStall> stalls;
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
        SenderStall stall{};
        if (sscanf(line.c_str(), "stall %lf %lf", &stall.at, &stall.behind) == 2)
            stalls.push_back(stall);
    }
    return stalls;
}

// How long after its process began (SIPp starts it right after the ACK) the
// sender sent its first packet, from its "start SECONDS" line; 0 without one.
double senderStartedAfter(const std::string& text)
{
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
        double seconds = 0;
        if (sscanf(line.c_str(), "start %lf", &seconds) == 1)
            return seconds;
    }
    return 0;
}

// Tenths of the tone a sender of this many seconds, started this late, sent
// before the BYE that follows the ACK after byeAfter seconds.
int toneTenthsBeforeBye(int seconds, double byeAfter, double senderStart)
{
    const double cut = senderStart + seconds - byeAfter;
    return seconds * 10 - (cut > 0 ? int(std::ceil(cut * 10)) : 0);
}

// The tenths of a tone span (its first at the tone's start) that a stall of
// the sender may break: a packet sent late is concealed, then the burst that
// catches up is kept as delay, which moves every later tenth. So from a little
// before the stall to a little after it caught up, each shifted by the stalls
// before it. What the recorder does with media sent on time is judged
// everywhere else.
std::vector<bool> tenthsASenderStallMayBreak(size_t size, const std::vector<SenderStall>& stalls)
{
    std::vector<bool> excused(size, false);
    double shift = 0;
    for (const SenderStall& stall : stalls) {
        const long from = std::max(0L, long(std::floor((stall.at + shift) * 10)) - 2);
        const long to = std::min(long(size) - 1, long(std::ceil((stall.at + shift + stall.behind) * 10)) + 3);
        for (long i = from; i <= to; i++)
            excused[size_t(i)] = true;
        shift += stall.behind;
    }
    return excused;
}

// The recording's audio, decoded, keeps its spectral peak at the 1 kHz tone
// sent.
void expectTone(const ScratchDir& dir, const std::string& final)
{
    const std::string tenths = toneTenths(dir, final);
    ASSERT_EQ(std::string::npos, tenths.find_first_not_of(".T?")) << tenths;
    const int windows = int(tenths.size() - size_t(std::count(tenths.begin(), tenths.end(), '.')));
    const int atTone = int(std::count(tenths.begin(), tenths.end(), 'T'));
    // Tenths of a second that carry sound (the sender stops a second before
    // the BYE, the recording starts about two seconds after the answer): at
    // least four of the eight seconds on a loaded machine, nearly all at the
    // tone.
    EXPECT_GE(windows, 40) << tenths;
    EXPECT_GE(atTone * 10, windows * 9) << tenths;
}

// The movie header of a video recording holds the logged duration in
// milliseconds at its fixed place.
void expectFixedDuration(const std::string& out, const std::string& final, const std::string& call = "call 1:")
{
    std::smatch logged;
    ASSERT_TRUE(std::regex_search(out, logged, std::regex(call + " recorded for ([0-9]+) ms"))) << out;
    const uint32_t ms = (uint32_t)std::stoul(logged[1]);
    const std::string bytes = readFile(final);
    ASSERT_GT(bytes.size(), 72u);
    EXPECT_EQ("mvhd", bytes.substr(48, 4));
    EXPECT_EQ(1000u, be32(bytes, 64));
    EXPECT_EQ(ms, be32(bytes, 68));
}

// Recorded pictures against fresh SMPTE bars of the same size: black until
// the first picture is decoded, the bars within two seconds (and the senders'
// own start-up) and from there on every frame at 35 dB or more; four seconds
// of them, two on a machine seen loaded from outside quenda.
void expectBars(const ScratchDir& dir, const std::string& final, const std::string& size, double senderStart,
                bool loaded)
{
    const std::string frames = dir.file("psnr_frames.txt");
    run("ffmpeg -nostdin -v error -i '" + final + "' -f lavfi -i smptehdbars=s=" + size +
        ":r=30 -lavfi '[0:v]format=yuv420p[a];[1:v]format=yuv420p[b];"
        "[a][b]psnr=shortest=1:stats_file=" + frames + "' -f null - > '" + dir.file("psnr.txt") + "' 2>&1");
    const std::string perFrame = readFile(frames);
    std::vector<double> db;
    const std::regex average("psnr_avg:([0-9.]+|inf)");
    for (std::sregex_iterator it(perFrame.begin(), perFrame.end(), average), e; it != e; ++it)
        db.push_back((*it)[1] == "inf" ? 100.0 : std::stod((*it)[1]));
    size_t first = 0;
    while (first < db.size() && db[first] < 35.0)
        first++;
    ASSERT_LT(first, db.size()) << perFrame << readFile(dir.file("psnr.txt"));
    EXPECT_LE(first, 60u + size_t(std::ceil(senderStart * 30))) << perFrame;
    EXPECT_GE(db.size() - first, loaded ? 60u : 120u) << perFrame;
    size_t below = 0;
    for (size_t i = first; i < db.size(); i++)
        below += db[i] < 35.0;
    EXPECT_EQ(0u, below) << perFrame;
}

// A private recording directory in memory (the disk monitor refuses calls when
// the build disk runs low, which says nothing about the recording itself),
// removed with everything in it at the end.
class RecordingsDir
{
public:
    RecordingsDir()
    {
        char pattern[] = "/dev/shm/quenda-recordings-XXXXXX";
        m_path = mkdtemp(pattern) != nullptr ? pattern : "";
    }
    ~RecordingsDir()
    {
        if (!m_path.empty())
            std::filesystem::remove_all(m_path);
    }
    const std::string& path() const { return m_path; }

private:
    std::string m_path;
};

class RecorderProgram : public ::testing::Test
{
protected:
    // quenda as a recorder on loopback with its recordings in memory; TLS
    // listens only when asked for.
    void startRecorder(const std::vector<std::string>& extra = {}, bool tls = false)
    {
        ASSERT_FALSE(recordings.path().empty());
        sipPort = freePort();
        sipsPort = tls ? freePort() : 0;
        std::vector<std::string> argv = {quendaBinary(), "-recorder", "-recording-dir", recordings.path(),
                                         "-local-address", "127.0.0.1", "-sip-port", std::to_string(sipPort),
                                         "-sips-port", std::to_string(sipsPort)};
        argv.insert(argv.end(), extra.begin(), extra.end());
        quenda.start(argv);
        ASSERT_TRUE(quenda.waitForOutput("TCP async SIP server for 127.0.0.1:" + std::to_string(sipPort) +
                                         " now present"))
            << quenda.output();
        if (tls)
            ASSERT_TRUE(quenda.waitForOutput("TLS async SIP server for 127.0.0.1:" + std::to_string(sipsPort) +
                                             " now present"))
                << quenda.output();
        ASSERT_TRUE(quenda.waitForOutput("numMediaFrameworkActive = 1")) << quenda.output();
    }

    // SIPp runs the scenario (a data file, or a path made by the test) with
    // one recording path per call from an injection file; the bars' size for
    // scenarios that send video.
    int call(const std::string& scenarioName, const std::vector<std::string>& paths, uint16_t port,
             const std::string& more = "", const std::string& size = "1280x720", unsigned receiveTimeoutMs = 20000)
    {
        std::string lines = "SEQUENTIAL\n";
        for (const std::string& p : paths)
            lines += p + ";\n";
        writeFile(dir.file("paths.csv"), lines);
        return sipp(dir,
                    "-sf " + (scenarioName[0] == '/' ? scenarioName : scenario(scenarioName.c_str())) + " -inf " +
                        dir.file("paths.csv") + " -set aacsender " +
                        scenario("recorder_aac_sender.py") + (size.empty() ? "" : " -set size " + size) + " " + more,
                    port, "127.0.0.1", "sipp", receiveTimeoutMs);
    }

    std::string finalPath(const std::string& conference = kConference) const
    {
        return recordings.path() + "/spaces/" + conference + "/" + kStamp + ".mp4";
    }

    // Whether the machine was loaded while the call ran, by signals outside
    // quenda only: the run queue and steal time, and the stalls the test's
    // tone sender logged (its log file named). Said for the run's count.
    bool machineLoaded(const std::string& senderLog)
    {
        load.stop();
        // The sender writes its log as it ends, which may be just after the call.
        waitFor([&] { return readFile(dir.file(senderLog)).find("start ") != std::string::npos; }, 5s);
        const std::string log = readFile(dir.file(senderLog));
        const std::vector<SenderStall> stalls = senderStalls(log);
        double behind = 0;
        for (const SenderStall& stall : stalls)
            behind += stall.behind;
        const double started = senderStart = senderStartedAfter(log);
        const bool loaded = load.loaded() || !stalls.empty() || started > 0.5;
        char text[120];
        snprintf(text, sizeof(text), ", sender started after %.2f s and stalled %zu times (%.2f s behind)", started,
                 stalls.size(), behind);
        reportLoadPath(loaded, load.describe() + text);
        return loaded;
    }

    // Senders that a scenario left running in the background end with the test.
    void TearDown() override
    {
        for (const char* name : {"video_sender.pid", "audio_sender.pid"}) {
            const int pid = atoi(readFile(dir.file(name)).c_str());
            if (pid > 0)
                kill(pid, SIGTERM);
        }
    }

    MachineLoad load;
    double senderStart = 0;  // how late the tone sender started, once machineLoaded has read it
    ScratchDir dir;
    RecordingsDir recordings;
    QuendaProcess quenda{dir};
    uint16_t sipPort = 0;
    uint16_t sipsPort = 0;
};

}  // namespace

// A video call over TCP: the path becomes the file location, the BYE gives
// ffmpeg the end of its input and it finishes the file, the movie header
// holds the logged duration and the bars and the tone are recorded.
TEST_F(RecorderProgram, SippCallEndsAsAFinishedRecording)
{
    startRecorder();
    int status = -1;
    std::thread caller([&] { status = call("recorder_mp4_call.xml", {kRecordingPath}, sipPort, "-m 1"); });
    std::smatch spawned;
    const bool started = quenda.waitForOutput("new child process notified with pid");
    std::string out = quenda.output();
    const bool found = std::regex_search(out, spawned, std::regex("new child process notified with pid ([0-9]+)"));
    const std::string pid = found ? spawned[1].str() : "";
    const std::vector<std::string> inputs = found ? childInputPipes(out, pid) : std::vector<std::string>();
    caller.join();
    ASSERT_TRUE(started && found) << quenda.output();
    ASSERT_EQ(inputs.size(), 2u) << "ffmpeg's audio and video pipes\n" << quenda.output();
    // A child that falls behind costs pictures, never the call: judged loaded or not.
    const bool loaded = machineLoaded("aac_sender.txt");
    ASSERT_EQ(status, 0) << sippLog(dir) << quenda.output();

    // ffmpeg ends on the end of its input: after the BYE no process holds a
    // write end of its two pipes, before the supervision's first SIGTERM.
    bool closed = false, terminatedBefore = false;
    EXPECT_TRUE(waitFor([&] {
        closed = writersOf(inputs) == 0;
        terminatedBefore = closed && quenda.output().find("(" + pid + ") did not return after") != std::string::npos;
        return closed;
    })) << "a write end of ffmpeg's input stayed open after the call\n" << quenda.output();
    EXPECT_FALSE(terminatedBefore) << quenda.output();

    const std::string final = finalPath();
    ASSERT_TRUE(quenda.waitForOutput("call 1: recording available at " + final)) << quenda.output();
    out = quenda.output();
    // The child starts at quenda's own priority before it was raised: nice by those steps.
    EXPECT_TRUE(std::regex_search(out, std::regex("ffmpeg spawning command: \"nice -n [0-9]+ /usr/bin/ffmpeg ")));
    EXPECT_NE(out.find("call 1: successfully configured media framework objects for recorder"), std::string::npos);
    // ffmpeg finishes the file and exits with 0 on its own. At nice 10 on a
    // loaded machine it may still be coding the pictures it had queued when
    // the supervision's ten seconds pass: SIGTERM then makes it finish the
    // file and exit with 255, as it must.
    const bool onItsOwn = out.find("(" + pid + ") exited with status 0") != std::string::npos;
    const bool terminated =
        std::regex_search(out, std::regex("\\(" + pid + "\\) did not return after [0-9]+ s, terminating")) &&
        out.find("(" + pid + ") exited with status 255") != std::string::npos;
    EXPECT_TRUE(onItsOwn || terminated) << out;
    RecordProperty("ffmpeg_ended", onItsOwn ? "on its own" : "after SIGTERM");
    EXPECT_EQ(out.find("terminated by a signal"), std::string::npos) << out;
    EXPECT_FALSE(std::filesystem::exists(recordings.path() + "/spaces/" + kConference + "/" + kStamp + ".temp"));
    expectFixedDuration(out, final);

    // ffmpeg's SRTP bars were decoded, composed and recorded.
    EXPECT_NE(out.find("call 1: rx decoded resolution: 1280x720"), std::string::npos) << out;
    const std::string probe = dir.file("probe.txt");
    run("ffprobe -v error -select_streams v -count_frames -show_entries stream=codec_name,width,height,nb_read_frames "
        "-of csv=p=0 '" + final + "' > '" + probe + "' 2>&1");
    const std::string streams = readFile(probe);
    std::smatch video;
    ASSERT_TRUE(std::regex_search(streams, video, std::regex("h264,1280,720,([0-9]+)"))) << streams;
    // At 30 pictures a second, most of the seconds sent after configuration.
    EXPECT_GE(std::stoi(video[1]), 120) << streams;
    // The source is one still picture, so each recorded frame is compared
    // with a fresh one.
    expectBars(dir, final, "1280x720", senderStart, loaded);

    // The tone sent as AAC-LD LATM with the configuration in band is recorded
    // as AAC mono whose spectral peak stays at 1 kHz.
    const std::string audioProbe = dir.file("audio_probe.txt");
    run("ffprobe -v error -select_streams a -show_entries stream=codec_name,channels -of csv=p=0 '" + final +
        "' > '" + audioProbe + "' 2>&1");
    EXPECT_NE(readFile(audioProbe).find("aac,1"), std::string::npos) << readFile(audioProbe);
    expectTone(dir, final);
    quenda.signal(SIGTERM);
    EXPECT_EQ(0, quenda.waitExit());
}

// With the audio-only resolution the same call is recorded as one AAC stream
// holding the tone; the bars sent are not recorded. The file is fragmented
// like a video recording, so its movie header, found by its box, gets the
// logged duration.
TEST_F(RecorderProgram, AudioOnlyRecordingHoldsTheToneInAFragmentedFile)
{
    startRecorder({"-resolution", "audio"});
    const int status = call("recorder_mp4_call.xml", {kRecordingPath}, sipPort, "-m 1");
    machineLoaded("aac_sender.txt");
    ASSERT_EQ(status, 0) << sippLog(dir) << quenda.output();
    const std::string final = finalPath();
    ASSERT_TRUE(quenda.waitForOutput("call 1: recording available at " + final)) << quenda.output();
    const std::string probe = dir.file("probe.txt");
    run("ffprobe -v error -show_entries stream=codec_name,channels -of csv=p=0 '" + final + "' > '" + probe +
        "' 2>&1");
    EXPECT_EQ("aac,1\n", readFile(probe));
    expectTone(dir, final);

    const std::string out = quenda.output();
    EXPECT_NE(out.find(" -vn -f mp4 -c:a aac -b:a 240k -strict -2 -movflags frag_keyframe+empty_moov "
                       "-frag_duration 500000 -flush_packets 1 -y "),
              std::string::npos)
        << out;
    EXPECT_NE(out.find("call 1: updated recording duration"), std::string::npos) << out;
    std::smatch logged;
    ASSERT_TRUE(std::regex_search(out, logged, std::regex("call 1: recorded for ([0-9]+) ms"))) << out;
    const std::string bytes = readFile(final);
    size_t at = 0;
    uint32_t timescale = 0;
    uint64_t duration = 0;
    ASSERT_TRUE(movieHeader(bytes, &at, &timescale, &duration));
    EXPECT_NE(std::string::npos, bytes.find("moof")) << "fragments";
    EXPECT_EQ(1000u, timescale);
    EXPECT_EQ(std::stoul(logged[1]), duration);
    quenda.signal(SIGTERM);
    EXPECT_EQ(0, quenda.waitExit());
}

// The 1080p resolution records 1920x1080 bars sent at that size, with the
// duration fixed as for 720p.
TEST_F(RecorderProgram, FullHdCallIsRecordedAt1920x1080)
{
    startRecorder({"-resolution", "1080p"});
    const int status = call("recorder_mp4_call.xml", {kRecordingPath}, sipPort, "-m 1", "1920x1080");
    const bool loaded = machineLoaded("aac_sender.txt");
    ASSERT_EQ(status, 0) << sippLog(dir) << quenda.output();
    const std::string final = finalPath();
    ASSERT_TRUE(quenda.waitForOutput("call 1: recording available at " + final)) << quenda.output();
    const std::string out = quenda.output();
    // The answer's 3500 kbit/s sets ffmpeg's rate limits.
    EXPECT_NE(out.find(" -s 1920x1080 "), std::string::npos) << out;
    EXPECT_NE(out.find(" -bufsize 7000k -maxrate 3500k "), std::string::npos) << out;
    EXPECT_NE(out.find("call 1: rx decoded resolution: 1920x1080"), std::string::npos) << out;
    EXPECT_EQ(out.find("terminated by a signal"), std::string::npos) << out;
    const std::string probe = dir.file("probe.txt");
    run("ffprobe -v error -show_entries stream=codec_name,width,height,channels -of csv=p=0 '" + final + "' > '" +
        probe + "' 2>&1");
    const std::string streams = readFile(probe);
    EXPECT_NE(streams.find("h264,1920,1080"), std::string::npos) << streams;
    EXPECT_NE(streams.find("aac,1"), std::string::npos) << streams;
    expectFixedDuration(out, final);
    expectBars(dir, final, "1920x1080", senderStart, loaded);
    quenda.signal(SIGTERM);
    EXPECT_EQ(0, quenda.waitExit());
}

// The conference server's signalling over TLS (socat bridges SIPp's TCP):
// the call is recorded as over TCP (its audio; video recording is proven by
// the tests above).
TEST_F(RecorderProgram, CallSignalledOverTlsIsRecorded)
{
    ASSERT_EQ(0, run("cd '" + dir.path() +
                     "' && openssl req -x509 -newkey rsa:2048 -nodes -keyout privkey.pem -out cacert.pem -days 30 "
                     "-subj /CN=quenda >/dev/null 2>&1"));
    quenda.setConfiguration(R"({"tls":{"sip":{"flags":"0"}}})");
    // Audio only: what is proven here is the signalling, and a 720p recording
    // beside other tests on two cores can overfill the sync pipe.
    startRecorder({"-resolution", "audio"}, true);
    TlsBridge bridge(dir, sipsPort);
    ASSERT_EQ(call("recorder_mp4_call.xml", {kRecordingPath}, bridge.port, "-m 1"), 0) << sippLog(dir)
                                                                                       << quenda.output();
    const std::string final = finalPath();
    ASSERT_TRUE(quenda.waitForOutput("call 1: recording available at " + final)) << quenda.output();
    const std::string out = quenda.output();
    // The call came in on the TLS listener, not on the plain one.
    EXPECT_NE(out.find("supplying contact uri, \"sips:127.0.0.1:" + std::to_string(sipsPort) + "\""),
              std::string::npos)
        << out;
    EXPECT_EQ(out.find("terminated by a signal"), std::string::npos) << out;
    const std::string probe = dir.file("probe.txt");
    run("ffprobe -v error -show_entries stream=codec_name,channels -of csv=p=0 '" + final + "' > '" + probe +
        "' 2>&1");
    EXPECT_EQ("aac,1\n", readFile(probe));
    machineLoaded("aac_sender.txt");
    expectTone(dir, final);
    quenda.signal(SIGTERM);
    EXPECT_EQ(0, quenda.waitExit());
}

// The sync pipe watch with the real framework: a child that stops reading
// fills the pipe and then the sync pipe's FIFO of the stream it stalls, and
// once it has read nothing for five seconds the recorder tears the call down
// (quenda sends the BYE); a child that is gone makes the writes fail. Either
// way the file is still finished; a killed child's file plays whole and holds
// the media up to the kill, and the log says how the child ended.
TEST_F(RecorderProgram, StalledOrVanishedChildTearsTheCallDown)
{
    struct
    {
        const char* resolution;
        int signal;
        const char* report;
    } cases[] = {
        {"720p", SIGSTOP, "call 1: sync pipe report video fifo too full"},
        {"audio", SIGSTOP, "call 1: sync pipe report audio fifo too full"},
        {"720p", SIGKILL, "call 1: sync pipe report write error"},
        {"audio", SIGKILL, "call 1: sync pipe report write error"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.resolution) + " " + strsignal(c.signal));
        ScratchDir caseDir;
        RecordingsDir caseRecordings;
        QuendaProcess recorder{caseDir};
        const uint16_t port = freePort();
        recorder.start({quendaBinary(), "-recorder", "-resolution", c.resolution, "-recording-dir",
                        caseRecordings.path(), "-local-address", "127.0.0.1", "-sip-port", std::to_string(port),
                        "-sips-port", "0"});
        ASSERT_TRUE(recorder.waitForOutput("numMediaFrameworkActive = 1")) << recorder.output();
        int status = -1;
        std::thread caller([&] {
            writeFile(caseDir.file("paths.csv"), "SEQUENTIAL\n" + kRecordingPath + ";\n");
            status = sipp(caseDir,
                          "-sf " + scenario("recorder_held_call.xml") + " -inf " + caseDir.file("paths.csv") +
                              " -set aacsender " + scenario("recorder_aac_sender.py") +
                              " -set size 1280x720 -set seconds 30 -m 1",
                          port, "127.0.0.1", "sipp", 90000);
        });
        std::smatch spawned;
        ASSERT_TRUE(recorder.waitForOutput("new child process notified with pid")) << recorder.output();
        const std::string out = recorder.output();
        ASSERT_TRUE(std::regex_search(out, spawned, std::regex("new child process notified with pid ([0-9]+)")));
        const pid_t child = pid_t(std::stol(spawned[1]));
        // Media flow first, so that the sync pipe holds the pipes.
        ASSERT_TRUE(recorder.waitForOutput("call 1: successfully configured media framework objects")) << out;
        // A child to be killed has written a few seconds first: that much,
        // as its own fragments show, is what the file must keep.
        const std::string temp = caseRecordings.path() + "/spaces/" + kConference + "/" + kStamp + ".temp";
        uint64_t writtenMs = 0;
        if (c.signal == SIGKILL)
            waitFor([&] { return (writtenMs = recordingMediaInspectFile(temp.c_str()).durationMs) >= 3000; }, 60s);
        else
            std::this_thread::sleep_for(2s);
        kill(child, c.signal);
        const bool tornDown = recorder.waitForOutput("call 1: sync pipe report teardown", 90s);
        // A stopped child reads on and ends on the end of its input.
        if (c.signal == SIGSTOP)
            kill(child, SIGCONT);
        caller.join();
        for (const char* name : {"video_sender_1.pid", "audio_sender_1.pid"}) {
            const int pid = atoi(readFile(caseDir.file(name)).c_str());
            if (pid > 0)
                kill(pid, SIGTERM);
        }
        ASSERT_TRUE(tornDown) << recorder.output();
        EXPECT_TRUE(recorder.waitForOutput(c.report)) << recorder.output();
        EXPECT_EQ(0, status) << "quenda ended the call with BYE: " << sippLog(caseDir);
        const std::string final = caseRecordings.path() + "/spaces/" + kConference + "/" + kStamp + ".mp4";
        EXPECT_TRUE(recorder.waitForOutput("call 1: recording available at " + final)) << recorder.output();
        if (c.signal == SIGSTOP) {
            EXPECT_TRUE(recorder.waitForOutput("(" + std::to_string(child) + ") exited with status 0"))
                << recorder.output();
            EXPECT_TRUE(recorder.waitForOutput("call 1: sync pipe report child read nothing for")) << recorder.output();
        } else {
            EXPECT_TRUE(recorder.waitForOutput("call 1: recording ended early: ffmpeg was killed by signal 9"))
                << recorder.output();
            // Decoded whole without an error, and as long as the media sent
            // before the kill.
            const std::string errors = caseDir.file("decode.txt");
            EXPECT_EQ(0, run("ffmpeg -nostdin -v error -i '" + final + "' -f null - > '" + errors + "' 2>&1"));
            EXPECT_EQ("", readFile(errors));
            const std::string probe = caseDir.file("duration.txt");
            run("ffprobe -v error -select_streams a -show_entries stream=duration -of csv=p=0 '" + final + "' > '" +
                probe + "' 2>&1");
            const double seconds = atof(readFile(probe).c_str());
            EXPECT_GE(writtenMs, 3000u) << "media before the kill\n" << recorder.output();
            EXPECT_GE(seconds + 0.1, writtenMs / 1000.0) << readFile(probe);
            EXPECT_LE(seconds, writtenMs / 1000.0 + 1.0) << readFile(probe);
            RecordProperty(std::string("killed_") + c.resolution + "_seconds_recorded", std::to_string(seconds));
        }
        recorder.signal(SIGTERM);
        EXPECT_EQ(0, recorder.waitExit());
    }
}

// A child that falls behind for a while (stopped for three seconds on a
// machine kept busy by a CPU hog at the endpoint's priority) costs pictures,
// counted in the log, and nothing else: the call goes on to its BYE and the
// tone is whole.
TEST_F(RecorderProgram, SlowChildDropsPicturesAndKeepsTheCall)
{
    startRecorder();
    const int cores = int(std::thread::hardware_concurrency());
    std::vector<pid_t> hogs;
    int status = -1;
    std::thread caller([&] {
        status = call("recorder_timed_call.xml", {kRecordingPath}, sipPort, "-set seconds 12 -d 12500 -m 1");
    });
    ASSERT_TRUE(quenda.waitForOutput("new child process notified with pid")) << quenda.output();
    std::smatch spawned;
    const std::string out = quenda.output();
    ASSERT_TRUE(std::regex_search(out, spawned, std::regex("new child process notified with pid ([0-9]+)")));
    const pid_t child = pid_t(std::stol(spawned[1]));
    ASSERT_TRUE(quenda.waitForOutput("call 1: successfully configured media framework objects")) << out;
    for (int i = 0; i < std::max(cores, 1); i++) {
        const pid_t hog = fork();
        if (hog == 0) {
            alarm(20);
            for (volatile unsigned spin = 0;; spin = spin + 1) {
            }
        }
        hogs.push_back(hog);
    }
    std::this_thread::sleep_for(2s);
    kill(child, SIGSTOP);
    std::this_thread::sleep_for(3s);
    kill(child, SIGCONT);
    caller.join();
    for (pid_t hog : hogs) {
        kill(hog, SIGKILL);
        waitpid(hog, nullptr, 0);
    }
    const std::string final = finalPath();
    ASSERT_TRUE(quenda.waitForOutput("call 1: recording available at " + final)) << quenda.output();
    EXPECT_EQ(0, status) << "the caller ended the call: " << sippLog(dir) << quenda.output();
    const std::string all = quenda.output();
    EXPECT_EQ(all.find("sync pipe report teardown"), std::string::npos) << all;
    EXPECT_TRUE(std::regex_search(all, std::regex("call 1: sync pipe report [0-9]+ pictures dropped"))) << all;
    // Audio outlasts a stop only as long as the pipe and the sync pipe's ring
    // hold it: past them audio is dropped too, so the tone is not judged here.
    const std::string probe = dir.file("probe.txt");
    run("ffprobe -v error -show_entries stream=codec_name -of csv=p=0 '" + final + "' > '" + probe + "' 2>&1");
    EXPECT_NE(readFile(probe).find("aac"), std::string::npos) << readFile(probe);
    quenda.signal(SIGTERM);
    EXPECT_EQ(0, quenda.waitExit());
}

// A caller that answers no configuration request names its recording only in
// its Contact, which quenda falls back to two seconds after the answer. The
// graph is made at the answer and the sync pipe holds what arrives meanwhile,
// so the recording starts with the tone sent from the ACK on: as long as the
// media sent, tone in its first half second, and the time held is logged.
TEST_F(RecorderProgram, ContactFallbackCallIsRecordedFromTheAck)
{
    startRecorder();
    constexpr int kSeconds = 8;
    const int status = call("recorder_timed_call.xml", {kRecordingPath}, sipPort,
                            "-set seconds " + std::to_string(kSeconds) + " -d " +
                                std::to_string((kSeconds + 1) * 1000) + " -m 1");
    // A loaded machine (seen from outside quenda) may cost pictures and a
    // little of the tone where the test's own sender stalled; never the call.
    const bool loaded = machineLoaded("aac_sender_1.txt");
    ASSERT_EQ(status, 0) << sippLog(dir) << quenda.output();
    const std::string final = finalPath();
    ASSERT_TRUE(quenda.waitForOutput("call 1: recording available at " + final)) << quenda.output();
    const std::string out = quenda.output();
    ASSERT_NE(out.find("call 1: falling back to SIP headers for recording path"), std::string::npos) << out;
    std::smatch held;
    ASSERT_TRUE(std::regex_search(out, held, std::regex("call 1: sync pipe writing ([0-9]+) ms held from before"))) << out;
    // Held from the first picture: less what the senders' own start-up took
    // (they start together on the ACK; the tone sender says how long it took).
    const std::string senderLog = readFile(dir.file("aac_sender_1.txt"));
    EXPECT_GE(std::stoi(held[1]), 1500 - int(senderStart * 1000))
        << "the configuration requests took two seconds\nsender: " << senderLog;
    EXPECT_TRUE(std::regex_search(out, std::regex("call 1: sync pipe writing [0-9]+ pictures held from before")))
        << out;

    // The tone, per tenth of a second of the recording: where it starts and how
    // much of it there is.
    const std::string tenths = toneTenths(dir, final);
    ASSERT_EQ(std::string::npos, tenths.find_first_not_of(".T?")) << tenths;
    const size_t at = tenths.find('T');
    const int first = at == std::string::npos ? -1 : int(at);
    const int atTone = int(std::count(tenths.begin(), tenths.end(), 'T'));
    EXPECT_GE(first, 0) << tenths;
    // The sender's own start-up on a busy machine delays its first packet.
    const int startedAfter = int(std::ceil(senderStart * 10));
    EXPECT_LE(first, 5 + startedAfter) << "the tone sent from the ACK starts the recording\n"
                                       << tenths << "\nsender: " << senderLog;
    // Of the 80 tenths sent (less those a late sender had left when the BYE
    // came): 90 %, loaded three quarters. Before the fallback was bridged,
    // the two seconds before it were missing.
    const int sent = toneTenthsBeforeBye(kSeconds, kSeconds + 1, senderStart);
    RecordProperty("tone_tenths", atTone);
    EXPECT_GE(atTone * 100, sent * (loaded ? 75 : 90))
        << "of " << sent << " tenths sent\n" << tenths << "\nsender: " << senderLog << out;
    quenda.signal(SIGTERM);
    EXPECT_EQ(0, quenda.waitExit());
}

// A minute-long call, configured from its Contact, in each mode: the file
// holds the whole tone sent from the ACK on (within 0.3 s of it), unbroken by
// any silent or off-tone tenth wherever the test's own sender kept its time
// (on a machine seen loaded from outside quenda, at most 3 % of the minute
// excused), and with video at least 98 % of the pictures sent (95 % loaded). The video source moves (a counter and a sweep), so a picture lost
// anywhere on the way is a repeated one in the file. On an idle quenda the
// sync pipe once ran its clock only from the first packet and then caught up
// at twice the rate, starving the audio for half a second.
class RecorderMinuteCall : public RecorderProgram, public ::testing::WithParamInterface<const char*>
{
};

TEST_P(RecorderMinuteCall, HoldsTheWholeToneAndThePictures)
{
    const bool audioOnly = std::string(GetParam()) == "audio";
    startRecorder({"-resolution", GetParam()});
    constexpr int kSeconds = 60;
    std::string scenarioText = readFile(scenario("recorder_timed_call.xml"));
    const size_t bars = scenarioText.find("smptehdbars=");
    ASSERT_NE(bars, std::string::npos);
    scenarioText.replace(bars, strlen("smptehdbars"), "testsrc2");
    writeFile(dir.file("moving_call.xml"), scenarioText);
    const int status = call(dir.file("moving_call.xml"), {kRecordingPath}, sipPort,
                            "-set seconds " + std::to_string(kSeconds) + " -d " +
                                std::to_string((kSeconds + 1) * 1000) + " -m 1",
                            audioOnly ? "none" : "1280x720", 90000);
    const bool loaded = machineLoaded("aac_sender_1.txt");
    ASSERT_EQ(status, 0) << sippLog(dir) << quenda.output();
    const std::string final = finalPath();
    ASSERT_TRUE(quenda.waitForOutput("call 1: recording available at " + final, std::chrono::milliseconds(30000)))
        << quenda.output();

    const std::string tenths = toneTenths(dir, final);
    ASSERT_EQ(std::string::npos, tenths.find_first_not_of(".T?")) << tenths;
    const size_t first = tenths.find('T');
    ASSERT_NE(first, std::string::npos) << tenths;
    const size_t last = tenths.rfind('T');
    const std::string span = tenths.substr(first, last - first + 1);
    const int atTone = int(std::count(span.begin(), span.end(), 'T'));
    RecordProperty("tone_tenths", atTone);
    // What quenda warned of, to tell a slow machine from a fault.
    std::string warnings;
    {
        std::istringstream lines(quenda.output());
        for (std::string line; std::getline(lines, line);)
            if (line.find("WARN") != std::string::npos || line.find("ERROR") != std::string::npos)
                warnings += line + "\n";
    }
    // Unbroken inside: at its two ends a tenth may hold the fade in, or the
    // last packet and the decoder's concealment after it, off the tone. Where
    // the sender itself stalled (a busy machine, seen from its own clock) a
    // tenth may be off the tone, and counts as sent; on a machine seen loaded
    // from outside quenda, elsewhere too. Either way no more than a few per
    // cent of the minute is excused.
    const std::string senderLog = readFile(dir.file("aac_sender_1.txt"));
    const std::vector<SenderStall> stalls = senderStalls(senderLog);
    RecordProperty("sender_stalls", int(stalls.size()));
    const std::vector<bool> excused = tenthsASenderStallMayBreak(span.size(), stalls);
    int broken = 0, excusedOff = 0;
    for (size_t i = 0; i < span.size(); i++) {
        if (span[i] == 'T')
            continue;
        if (excused[i])
            excusedOff++;
        else if (i >= 3 && i + 3 < span.size())
            broken++;
    }
    constexpr int kMostExcused = kSeconds * 10 * 3 / 100;
    RecordProperty("excused_tenths", excusedOff + (loaded ? broken : 0));
    if (loaded) {
        EXPECT_LE(excusedOff + broken, kMostExcused)
            << "the tone is broken past what a loaded machine excuses: " << tenths << "\nsender: " << senderLog
            << warnings;
    } else {
        EXPECT_EQ(0, broken) << "the tone is broken: " << tenths << "\nsender: " << senderLog << warnings;
        EXPECT_LE(excusedOff, kMostExcused) << tenths << "\nsender: " << senderLog;
    }
    // All the tone sent before the BYE (a sender that started late is cut).
    const int sent = toneTenthsBeforeBye(kSeconds, kSeconds + 1, senderStart);
    EXPECT_GE(atTone + excusedOff + (loaded ? broken : 0), sent - 3) << tenths << "\nsender: " << senderLog;
    EXPECT_GE(atTone, sent - 3 - kMostExcused) << tenths;

    if (!audioOnly) {
        // Distinct pictures in the recording: a repeated one is dropped.
        const std::string frames = dir.file("frames.txt");
        run("ffmpeg -nostdin -v error -i '" + final + "' -map 0:v -vf mpdecimate=max=0:hi=64*4:lo=64*2:frac=0.1 "
            "-fps_mode vfr -f framecrc - 2>&1 | grep -c '^0,' > '" + frames + "'");
        const int distinct = atoi(readFile(frames).c_str());
        RecordProperty("distinct_pictures", distinct);
        // Of those sent before the BYE (the video sender starts with the tone
        // sender); loaded, as for the tone, a few per cent more may go.
        const int picturesSent = toneTenthsBeforeBye(kSeconds, kSeconds + 1, senderStart) * 3;
        EXPECT_GE(distinct * 100, picturesSent * (loaded ? 95 : 98))
            << "pictures sent: " << picturesSent << "\n" << warnings;
    }
    quenda.signal(SIGTERM);
    EXPECT_EQ(0, quenda.waitExit());
}

INSTANTIATE_TEST_SUITE_P(RecorderProgram, RecorderMinuteCall, ::testing::Values("audio", "720p"));

// SIGTERM while calls are being recorded: quenda ends every call, waits for
// every child to finish its file and runs their exit handlers, so each
// recording is renamed, announced and plays; no file keeps its temporary name.
TEST_F(RecorderProgram, SigtermFinishesEveryRecording)
{
    startRecorder({"-resolution", "audio"});
    constexpr int kCalls = 4;
    std::vector<std::string> paths, conferences;
    for (int i = 0; i < kCalls; i++) {
        char conference[40];
        snprintf(conference, sizeof(conference), "%08x-0000-4000-8000-%012x", 0x20000 + i, i);
        conferences.push_back(conference);
        paths.push_back("spaces_" + conferences.back() + "_" + kStamp);
    }
    int status = -1;
    std::thread caller([&] {
        status = call("recorder_held_call.xml", paths, sipPort,
                      "-set seconds 30 -m " + std::to_string(kCalls) + " -l " + std::to_string(kCalls) + " -r 10",
                      "none", 60000);
    });
    // Every recording under way: its file holds a second of media.
    bool underWay = true;
    for (const std::string& conference : conferences) {
        const std::string temp = recordings.path() + "/spaces/" + conference + "/" + kStamp + ".temp";
        underWay = underWay &&
                   waitFor([&] { return recordingMediaInspectFile(temp.c_str()).durationMs >= 1000; }, 90s);
    }
    quenda.signal(SIGTERM);
    const int exitStatus = quenda.waitExit();
    caller.join();
    for (int i = 1; i <= kCalls; i++) {
        const int pid = atoi(readFile(dir.file("audio_sender_" + std::to_string(i) + ".pid")).c_str());
        if (pid > 0)
            kill(pid, SIGTERM);
    }
    const std::string out = quenda.output();
    ASSERT_TRUE(underWay) << "media reached every recording before the signal\n" << out;
    EXPECT_EQ(0, exitStatus) << out;
    EXPECT_EQ(0, status) << "every call got its BYE: " << sippLog(dir);
    // Children whose files were finished while the calls were being torn
    // down are not counted again; those left were all waited for.
    EXPECT_TRUE(std::regex_search(out, std::regex("shutdown: ([0-9]+) of \\1 recordings finished"))) << out;
    EXPECT_NE(out.find("stopping: " + std::to_string(kCalls) + " calls to end"), std::string::npos) << out;
    EXPECT_NE(out.find("stopped: " + std::to_string(kCalls) + " calls ended"), std::string::npos) << out;
    EXPECT_EQ(out.find("recording not finished"), std::string::npos) << out;
    for (const std::string& conference : conferences) {
        SCOPED_TRACE(conference);
        EXPECT_NE(out.find("recording available at " + finalPath(conference)), std::string::npos) << out;
        const std::string probe = dir.file("probe.txt");
        run("ffprobe -v error -show_entries stream=codec_name:format=duration -of csv=p=0 '" + finalPath(conference) +
            "' > '" + probe + "' 2>&1");
        const std::string text = readFile(probe);
        EXPECT_NE(text.find("aac"), std::string::npos) << text;
    }
    for (const auto& entry : std::filesystem::recursive_directory_iterator(recordings.path()))
        EXPECT_NE(".temp", entry.path().extension()) << entry.path();
}

// Ten audio-only calls at once, each with its own path: ten valid files, each
// child ends on its own end of input soon after its call's teardown (a child
// that held another recording's pipe would wait for the supervision's
// signals instead).
TEST_F(RecorderProgram, TenCallsAtOnceEndAsTenFiles)
{
    startRecorder({"-resolution", "audio"});
    std::vector<std::string> paths, conferences;
    for (int i = 0; i < 10; i++) {
        char conference[40];
        snprintf(conference, sizeof(conference), "%08x-0000-4000-8000-%012x", 0x10000 + i, i);
        conferences.push_back(conference);
        paths.push_back("spaces_" + conferences.back() + "_" + kStamp);
    }
    ASSERT_EQ(call("recorder_short_call.xml", paths, sipPort, "-m 10 -l 10 -r 10 -rp 1000", "", 60000), 0)
        << sippLog(dir) << quenda.output();
    for (const std::string& conference : conferences)
        ASSERT_TRUE(quenda.waitForOutput("recording available at " + finalPath(conference))) << quenda.output();
    const std::string out = quenda.output();
    EXPECT_EQ(out.find("terminated by a signal"), std::string::npos) << out;
    EXPECT_EQ(out.find("did not return after"), std::string::npos) << out;

    // Teardown to exit, per child, from the console stamps.
    const std::regex teardown("call ([0-9]+): tearing down recorder ffmpeg pid ([0-9]+)");
    int children = 0;
    long slowest = 0;
    for (std::sregex_iterator it(out.begin(), out.end(), teardown), e; it != e; ++it) {
        const std::string pid = (*it)[2];
        const long from = stampMs(lineWith(out, (*it)[0]));
        const std::string exitLine = lineWith(out, "(" + pid + ") exited with status 0");
        ASSERT_FALSE(exitLine.empty()) << "child " << pid << "\n" << out;
        ASSERT_GE(from, 0) << lineWith(out, (*it)[0]);
        ASSERT_GE(stampMs(exitLine), 0) << exitLine;
        long took = stampMs(exitLine) - from;
        if (took < 0)
            took += 24L * 3600 * 1000;  // past midnight
        slowest = std::max(slowest, took);
        children++;
    }
    EXPECT_EQ(10, children) << out;
    // A child holding another recording's pipe would end only on the
    // supervision's signals ("did not return after", checked above); how
    // soon the others end depends on the machine's load, so it is recorded.
    RecordProperty("slowest_child_exit_ms", int(slowest));

    for (const std::string& conference : conferences) {
        const std::string probe = dir.file("probe.txt");
        run("ffprobe -v error -show_entries stream=codec_name,channels:format=duration -of csv=p=0 '" +
            finalPath(conference) + "' > '" + probe + "' 2>&1");
        const std::string text = readFile(probe);
        EXPECT_NE(text.find("aac,1"), std::string::npos) << conference << ": " << text;
        // More than a second of decoded audio (48 kHz mono, 16 bits).
        const std::string pcm = dir.file("ten.s16");
        run("ffmpeg -nostdin -v error -y -i '" + finalPath(conference) + "' -map 0:a -ac 1 -ar 48000 -f s16le '" +
            pcm + "' 2>&1");
        EXPECT_GT(std::filesystem::file_size(pcm), 96000u) << conference;
    }
    quenda.signal(SIGTERM);
    EXPECT_EQ(0, quenda.waitExit());
}
