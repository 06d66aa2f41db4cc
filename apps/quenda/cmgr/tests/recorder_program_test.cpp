// The quenda program in recorder mode answers a SIPp call whose Contact names
// the recording while ffmpeg sends SMPTE bars as H.264 over SRTP and a Python
// sender a 1 kHz tone as AAC-LD LATM over SRTP: the path becomes the file
// location, the media go through the framework into the ffmpeg child, and
// after the BYE ffmpeg ends on its own and the file is finished.
#include "apps/quenda/build/tests/quenda_process.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <regex>
#include <vector>

using namespace quenda_test;

namespace {

// The recording's audio, decoded, keeps its spectral peak at the 1 kHz tone
// sent.
void expectTone(const ScratchDir& dir, const std::string& final)
{
    const std::string pcm = dir.file("audio.s16");
    run("ffmpeg -nostdin -v error -i '" + final + "' -map 0:a -ac 1 -ar 48000 -f s16le '" + pcm + "' 2>&1");
    const std::string peaks = dir.file("peaks.txt");
    run("/usr/bin/python3 -c 'import numpy as n,sys\n"
        "a=n.fromfile(sys.argv[1],dtype=n.int16).astype(float);w=4800\n"
        "b=[a[i:i+w] for i in range(0,len(a)-w+1,w)]\n"
        "b=[x for x in b if n.abs(x).max()>1000]\n"
        "p=[n.argmax(n.abs(n.fft.rfft(x*n.hanning(w))))*48000.0/w for x in b]\n"
        "print(len(p),sum(1 for f in p if abs(f-1000)<=10))' '" + pcm + "' > '" + peaks + "' 2>&1");
    int windows = 0, atTone = 0;
    ASSERT_EQ(2, sscanf(readFile(peaks).c_str(), "%d %d", &windows, &atTone)) << readFile(peaks);
    // Tenths of a second that carry sound (the sender stops a second before
    // the BYE): most of the seconds recorded, nearly all at the tone.
    EXPECT_GE(windows, 60) << readFile(peaks);
    EXPECT_GE(atTone * 10, windows * 9) << readFile(peaks);
}

}  // namespace

TEST(RecorderProgram, SippCallEndsAsAFinishedRecording)
{
    ScratchDir dir;
    // The recordings go to memory: the disk monitor refuses calls when the
    // build disk runs low, which says nothing about the recording itself.
    char shmPattern[] = "/dev/shm/quenda-recordings-XXXXXX";
    ASSERT_NE(nullptr, mkdtemp(shmPattern));
    const std::string recordings = shmPattern;
    struct RemoveRecordings
    {
        std::string path;
        ~RemoveRecordings() { std::filesystem::remove_all(path); }
    } removeRecordings{recordings};
    QuendaProcess quenda{dir};
    const uint16_t sipPort = freePort();
    quenda.start({quendaBinary(), "-recorder", "-recording-dir", recordings, "-local-address", "127.0.0.1",
                  "-sip-port", std::to_string(sipPort), "-sips-port", "0"});
    ASSERT_TRUE(quenda.waitForOutput("TCP async SIP server for 127.0.0.1:" + std::to_string(sipPort) + " now present"))
        << quenda.output();
    ASSERT_TRUE(quenda.waitForOutput("numMediaFrameworkActive = 1")) << quenda.output();

    ASSERT_EQ(sipp(dir, "-sf " + scenario("recorder_mp4_call.xml") + " -set aacsender " + scenario("recorder_aac_sender.py") + " -m 1", sipPort), 0)
        << sippLog(dir) << quenda.output();
    const std::string final = recordings + "/spaces/0f8fad5b-d9cb-469f-a165-70867728950e/20240101120000+0000.mp4";
    ASSERT_TRUE(quenda.waitForOutput("call 1: recording available at " + final)) << quenda.output();
    const std::string out = quenda.output();
    EXPECT_NE(out.find("ffmpeg spawning command: \"nice -n 10 /usr/bin/ffmpeg "), std::string::npos);
    EXPECT_NE(out.find("call 1: successfully configured media framework objects for recorder"), std::string::npos);
    EXPECT_NE(out.find("exited with status 0"), std::string::npos) << out;
    EXPECT_EQ(out.find("terminated by a signal"), std::string::npos) << out;
    EXPECT_FALSE(std::filesystem::exists(
        recordings + "/spaces/0f8fad5b-d9cb-469f-a165-70867728950e/20240101120000+0000.temp"));

    // The movie header holds the logged duration in milliseconds.
    std::smatch logged;
    ASSERT_TRUE(std::regex_search(out, logged, std::regex("call 1: recorded for ([0-9]+) ms")));
    const uint32_t ms = (uint32_t)std::stoul(logged[1]);
    const std::string bytes = readFile(final);
    ASSERT_GT(bytes.size(), 72u);
    EXPECT_EQ("mvhd", bytes.substr(48, 4));
    auto be32 = [&](size_t at) {
        return (uint32_t(uint8_t(bytes[at])) << 24) | (uint32_t(uint8_t(bytes[at + 1])) << 16) |
               (uint32_t(uint8_t(bytes[at + 2])) << 8) | uint32_t(uint8_t(bytes[at + 3]));
    };
    EXPECT_EQ(1000u, be32(64));
    EXPECT_EQ(ms, be32(68));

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

    // The recorded pictures match the bars sent. The source is one still
    // picture, so each recorded frame is compared with a fresh one. The
    // composition is black until the first picture is decoded; from there on
    // every frame holds the bars.
    const std::string frames = dir.file("psnr_frames.txt");
    run("ffmpeg -nostdin -v error -i '" + final +
        "' -f lavfi -i smptehdbars=s=1280x720:r=30 -lavfi '[0:v]format=yuv420p[a];[1:v]format=yuv420p[b];"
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
    EXPECT_LE(first, 60u) << perFrame;  // the bars show within two seconds
    EXPECT_GE(db.size() - first, 120u) << perFrame;
    for (size_t i = first; i < db.size(); i++)
        EXPECT_GE(db[i], 35.0) << "frame " << i + 1;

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
// holding the tone; the bars sent are not recorded.
TEST(RecorderProgram, AudioOnlyRecordingHoldsTheTone)
{
    ScratchDir dir;
    char shmPattern[] = "/dev/shm/quenda-recordings-XXXXXX";
    ASSERT_NE(nullptr, mkdtemp(shmPattern));
    const std::string recordings = shmPattern;
    struct RemoveRecordings
    {
        std::string path;
        ~RemoveRecordings() { std::filesystem::remove_all(path); }
    } removeRecordings{recordings};
    QuendaProcess quenda{dir};
    const uint16_t sipPort = freePort();
    quenda.start({quendaBinary(), "-recorder", "-resolution", "audio", "-recording-dir", recordings,
                  "-local-address", "127.0.0.1", "-sip-port", std::to_string(sipPort), "-sips-port", "0"});
    ASSERT_TRUE(quenda.waitForOutput("TCP async SIP server for 127.0.0.1:" + std::to_string(sipPort) + " now present"))
        << quenda.output();
    ASSERT_TRUE(quenda.waitForOutput("numMediaFrameworkActive = 1")) << quenda.output();
    ASSERT_EQ(sipp(dir, "-sf " + scenario("recorder_mp4_call.xml") + " -set aacsender " +
                            scenario("recorder_aac_sender.py") + " -m 1",
                   sipPort),
              0)
        << sippLog(dir) << quenda.output();
    const std::string final = recordings + "/spaces/0f8fad5b-d9cb-469f-a165-70867728950e/20240101120000+0000.mp4";
    ASSERT_TRUE(quenda.waitForOutput("call 1: recording available at " + final)) << quenda.output();
    const std::string probe = dir.file("probe.txt");
    run("ffprobe -v error -show_entries stream=codec_name,channels -of csv=p=0 '" + final + "' > '" + probe +
        "' 2>&1");
    EXPECT_EQ("aac,1\n", readFile(probe));
    expectTone(dir, final);
    quenda.signal(SIGTERM);
    EXPECT_EQ(0, quenda.waitExit());
}
