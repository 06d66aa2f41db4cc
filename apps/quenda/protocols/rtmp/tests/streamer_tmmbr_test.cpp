// quenda in streamer mode against an RTMP server that reads slowly: the send
// queue grows through the buffer levels, and each rising level reaches the
// conference server's side of the call as an SRTCP bit-rate request (TMMBR)
// for the video stream, read and decrypted by a Python peer on the call's
// video RTCP port. At the level die quenda ends the call with a BYE.

#include <gtest/gtest.h>

#include <cstdio>
#include <sstream>
#include <thread>

#include "apps/quenda/protocols/rtmp/tests/streamer_call_support.h"

using namespace quenda_test;
using namespace streamer_test;

namespace {

struct Tmmbr
{
    uint32_t ssrc;
    uint64_t bitrate;
};

std::vector<Tmmbr> tmmbrLines(const std::string& text, size_t* plis, uint32_t pliSsrc)
{
    std::vector<Tmmbr> out;
    std::istringstream in(text);
    std::string kind;
    std::string line;
    *plis = 0;
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        fields >> kind;
        if (kind == "TMMBR") {
            std::string ssrc;
            uint64_t bitrate = 0;
            fields >> ssrc >> bitrate;
            out.push_back({uint32_t(std::stoul(ssrc, nullptr, 16)), bitrate});
        } else if (kind == "PLI") {
            std::string ssrc;
            fields >> ssrc;
            *plis += uint32_t(std::stoul(ssrc, nullptr, 16)) == pliSsrc ? 1 : 0;
        }
    }
    return out;
}

}  // namespace

TEST(StreamerBitrateRequests, SlowRtmpServerBringsTmmbrPerRisingLevelThenTheCallEnds)
{
    ScratchDir dir;
    ASSERT_EQ(makeTestVideo(dir, "640x360", "-b:v 1M "), 0);

    // The server takes 8 KB/s, far below the video's rate.
    const uint16_t rtmpPort = freePort();
    Background server;
    server.start({"/usr/bin/python3", scenario("rtmp_slow_server.py"), std::to_string(rtmpPort), "8000",
                  dir.file("server.txt")},
                 dir.file("server.out"));
    ASSERT_TRUE(waitForTcpPort(rtmpPort)) << readFile(dir.file("server.out"));

    // The call lasts until quenda ends it.
    EndedStreamerCall streamer(dir);
    const Bytes key = offerKey(11, 5);
    ASSERT_NO_FATAL_FAILURE(streamer.start("rtmp://127.0.0.1:" + std::to_string(rtmpPort) + "/live/slow", key,
                                           {"-call-bandwidth", "2000"}));
    const QuendaProcess& quenda = streamer.quenda;
    const SippCall& call = streamer.call();
    const uint16_t videoLocal = streamer.videoLocal;

    ASSERT_TRUE(quenda.waitForOutput("call 1: RTMP publish successful")) << quenda.output();
    uint16_t videoPort = 0, videoRtcp = 0;
    std::string answerKey;
    ASSERT_TRUE(waitFor([&] {
        const std::string messages = readFile(dir.file("sipp.messages"));
        answerKey = answeredKey(messages, "video");
        return answeredPorts(messages, "video", &videoPort, &videoRtcp) && !answerKey.empty();
    })) << readFile(dir.file("sipp.messages"));
    ASSERT_NE(answerKey, base64(key));

    const uint32_t ssrc = 0x13572468;
    Background video;
    video.start({"/usr/bin/python3", scenario("h264_srtp_peer.py"), dir.file("v.h264"), "127.0.0.1",
                 std::to_string(videoPort), std::to_string(videoRtcp), std::to_string(videoLocal), base64(key),
                 answerKey, std::to_string(ssrc), "150", dir.file("rtcp.txt")},
                dir.file("video.out"));

    // Warning at about a second of queued video, die at about seven.
    ASSERT_TRUE(call.ended(180000ms)) << quenda.output();
    EXPECT_EQ(call.result(), 0) << sippLog(dir) << quenda.output();
    const std::string log = quenda.output();
    EXPECT_NE(log.find("call 1: ending the call as RTMP queue as grown too large"), std::string::npos) << log;
    // The requests come and go with the call's RTCP; give the last one time to land.
    std::this_thread::sleep_for(500ms);
    video.stop();
    server.stop();

    // Each rising level once, in order, for the stream's SSRC: the rate the
    // server takes is far below every floor, so each request is its level's
    // floor of the 2 Mb/s call bandwidth.
    const std::string rtcp = readFile(dir.file("rtcp.txt"));
    EXPECT_EQ(rtcp.find("UNPROTECT FAILED"), std::string::npos) << rtcp;
    size_t plis = 0;
    std::vector<uint64_t> requested;
    for (const Tmmbr& t : tmmbrLines(rtcp, &plis, ssrc)) {
        EXPECT_EQ(t.ssrc, ssrc) << rtcp;
        if (requested.empty() || requested.back() != t.bitrate)
            requested.push_back(t.bitrate);
    }
    std::string seen;
    for (uint64_t r : requested)
        seen += " " + std::to_string(r);
    std::printf("TMMBR bit rates on the wire:%s; %zu key-frame requests\n", seen.c_str(), plis);
    EXPECT_EQ(requested, (std::vector<uint64_t>{1400000, 800000, 200000})) << rtcp << log;
    for (const char* line : {"requesting new video bitrate of 1400 Kbps level warning",
                             "requesting new video bitrate of 800 Kbps level critical",
                             "requesting new video bitrate of 200 Kbps level fire"})
        EXPECT_NE(log.find(std::string("call 1: ") + line), std::string::npos) << line << "\n" << log;
    // Key frames are asked for on the same wire while video flows.
    EXPECT_GE(plis, 1u) << rtcp;
    EXPECT_NE(readFile(dir.file("server.txt")).find("PUBLISHING"), std::string::npos);
}
