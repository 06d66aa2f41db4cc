// quenda in streamer mode against an RTMP server that publishes normally for a
// few seconds, then lowers quenda's send window to 200,000 bytes and never
// acknowledges again (while still reading everything). quenda must notice that
// it waits for an acknowledgement, give up 3 s later and end the call: the
// conference server's side sees quenda's BYE, and the RTMP server sees quenda
// close the connection long before it would have closed it itself.

#include <gtest/gtest.h>

#include <cstdio>
#include <regex>
#include <sstream>

#include "apps/quenda/protocols/rtmp/tests/streamer_call_support.h"

using namespace quenda_test;
using namespace streamer_test;

namespace {

// The server's progress lines, by their first word.
std::vector<std::string> resultWords(const std::string& text, const std::string& first)
{
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::vector<std::string> words;
        for (std::string w; fields >> w;)
            words.push_back(w);
        if (!words.empty() && words[0] == first)
            return words;
    }
    return {};
}

struct StallCase
{
    const char* description;
    const char* normalSeconds;  // publishing acknowledged for this long
    const char* holdSeconds;    // then unacknowledged until the server closes
    const char* videoSeconds;   // how long the call's video flows
};

void stallCall(const StallCase& c)
{
    SCOPED_TRACE(c.description);
    ScratchDir dir;
    // About 1 Mbit/s of video: 200,000 bytes are under two seconds of it.
    ASSERT_EQ(makeTestVideo(dir, "640x360", "-b:v 1M "), 0);
    // 128 kbit/s of audio: alone it fills 200,000 bytes in about 12 s.
    ASSERT_EQ(makeTone(dir, "90", "128k", "latm", "a.latm"), 0);

    // Normal publishing, then a 200,000-byte window that is never
    // acknowledged; the server itself closes some time after that.
    const uint16_t rtmpPort = freePort();
    Background server;
    server.start({"/usr/bin/python3", scenario("rtmp_stall_server.py"), std::to_string(rtmpPort), c.normalSeconds,
                  "200000", c.holdSeconds, dir.file("server.txt")},
                 dir.file("server.out"));
    ASSERT_TRUE(waitForTcpPort(rtmpPort)) << readFile(dir.file("server.out"));

    // The call lasts until quenda ends it with a BYE, which SIPp answers.
    EndedStreamerCall streamer(dir);
    const Bytes key = offerKey(13, 1);
    ASSERT_NO_FATAL_FAILURE(streamer.start("rtmp://127.0.0.1:" + std::to_string(rtmpPort) + "/live/stall", key));
    const QuendaProcess& quenda = streamer.quenda;
    const SippCall& call = streamer.call();
    const uint16_t videoLocal = streamer.videoLocal;

    ASSERT_TRUE(quenda.waitForOutput("call 1: RTMP publish successful")) << quenda.output();
    uint16_t audioPort = 0, audioRtcp = 0, videoPort = 0, videoRtcp = 0;
    std::string answerKey;
    ASSERT_TRUE(waitFor([&] {
        const std::string messages = readFile(dir.file("sipp.messages"));
        answerKey = answeredKey(messages, "video");
        return answeredPorts(messages, "audio", &audioPort, &audioRtcp) &&
               answeredPorts(messages, "video", &videoPort, &videoRtcp) && !answerKey.empty();
    })) << readFile(dir.file("sipp.messages"));

    Background video, audio;
    video.start({"/usr/bin/python3", scenario("h264_srtp_peer.py"), dir.file("v.h264"), "127.0.0.1",
                 std::to_string(videoPort), std::to_string(videoRtcp), std::to_string(videoLocal), base64(key),
                 answerKey, "324508639", c.videoSeconds, dir.file("rtcp.txt")},
                dir.file("video.out"));
    audio.start({"/usr/bin/python3", scenario("latm_srtp_sender.py"), dir.file("a.latm"), "127.0.0.1",
                 std::to_string(audioPort), std::to_string(audioRtcp), base64(key), "572662306"},
                dir.file("audio.out"));

    // From outside first: the conference server's side gets quenda's BYE.
    ASSERT_TRUE(call.ended(120000ms)) << quenda.output();
    EXPECT_EQ(call.result(), 0) << sippLog(dir) << quenda.output();
    const std::string messages = readFile(dir.file("sipp.messages"));
    EXPECT_TRUE(std::regex_search(messages, std::regex("\nBYE sip:"))) << messages;
    // The RTMP server saw quenda close the connection before its own close.
    ASSERT_TRUE(waitFor(
        [&] {
            const std::string r = readFile(dir.file("server.txt"));
            return !resultWords(r, "PEER_CLOSED").empty() || !resultWords(r, "SERVER_CLOSED").empty();
        },
        120000ms))
        << readFile(dir.file("server.txt")) << quenda.output();
    const std::string result = readFile(dir.file("server.txt"));
    ASSERT_FALSE(resultWords(result, "LIMITED").empty()) << result;
    ASSERT_FALSE(resultWords(result, "PEER_CLOSED").empty()) << result << quenda.output();
    const double closedAfter = std::stod(resultWords(result, "PEER_CLOSED")[1]);
    std::printf("quenda closed the RTMP connection %.3f s after the window was lowered\n", closedAfter);
    // The window fills, then 3 s of waiting; the call's end follows.
    EXPECT_GE(closedAfter, 3.0) << result;

    // The prescribed lines: the wait, then the give-up more than 3 s later.
    const std::string log = quenda.output();
    // What the client did, for the run's record.
    const std::regex told("snd: reached|Rtmp waited|buffer level|requested call teardown|send window|stats:");
    std::istringstream lines(log);
    for (std::string line; std::getline(lines, line);)
        if (std::regex_search(line, told))
            std::printf("  %s\n", line.c_str());
    const size_t lowered = log.find("call 1: RTMP setting send window size is to 200000");
    const size_t waiting = log.find("call 1: snd: reached bandwidth limitation, waiting for ack");
    std::smatch match;
    ASSERT_NE(lowered, std::string::npos) << log;
    ASSERT_NE(waiting, std::string::npos) << log;
    EXPECT_LT(lowered, waiting);
    ASSERT_TRUE(std::regex_search(log, match,
                                  std::regex("ERROR[^\n]*call 1: Rtmp waited for ([0-9]+) ms for an ack, never got one "
                                             "so ending call")))
        << log;
    EXPECT_GT(size_t(match.position(0)), waiting);
    const unsigned waited = unsigned(std::stoul(match[1]));
    EXPECT_GT(waited, 3000u);
    EXPECT_LT(waited, 6000u);
    EXPECT_NE(log.find("call 1: RTMP client requested call teardown"), std::string::npos) << log;
    video.stop();
    audio.stop();
    server.stop();
}

}  // namespace

// Video and audio flow throughout: the window fills within about two seconds.
TEST(StreamerAckStall, AServerThatStopsAcknowledgingEndsTheCallThreeSecondsAfterTheWindowFills)
{
    stallCall({"media throughout", "3", "20", "60"});
}

// The call's video stops before the window is lowered (a camera switched off):
// its last pictures stay queued, yet the audio goes on being sent until the
// window is full, and the wait for an acknowledgement ends the call as before.
TEST(StreamerAckStall, AfterTheVideoStopsTheAudioStillFillsTheWindowAndTheCallEnds)
{
    stallCall({"video stops first", "6", "45", "4"});
}
