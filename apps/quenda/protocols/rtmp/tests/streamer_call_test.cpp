// quenda in streamer mode, end to end, over RTMP and over verified RTMPS: SIPp
// places the call with the stream address in its Contact, ffmpeg sends an
// H.264 file over SRTP with its sender report, a Python peer sends LATM AAC
// over SRTP with its own; nginx's RTMP module takes the stream live and
// records it. The recording must hold the sent NAL units and AAC frames
// unchanged, in order, with rising times.

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <regex>
#include <thread>

#include "apps/quenda/protocols/rtmp/tests/annexb_units.h"
#include "apps/quenda/protocols/rtmp/tests/streamer_call_support.h"

using namespace quenda_test;
using namespace streamer_test;
using rtmp_test::splitAnnexB;

namespace {

// Raw AAC frames of an ADTS stream.
std::vector<Bytes> adtsFrames(const std::string& data)
{
    std::vector<Bytes> frames;
    const uint8_t* d = reinterpret_cast<const uint8_t*>(data.data());
    for (size_t i = 0; i + 7 <= data.size();) {
        if (d[i] != 0xFF || (d[i + 1] & 0xF0) != 0xF0)
            return {};
        const size_t header = (d[i + 1] & 1) ? 7 : 9;
        const size_t length = size_t(d[i + 3] & 3) << 11 | size_t(d[i + 4]) << 3 | d[i + 5] >> 5;
        if (length < header || i + length > data.size())
            return {};
        frames.emplace_back(d + i + header, d + i + length);
        i += length;
    }
    return frames;
}

struct FlvTag
{
    uint8_t type;
    uint32_t time;
    Bytes body;
};

std::vector<FlvTag> flvTags(const std::string& data)
{
    std::vector<FlvTag> tags;
    const uint8_t* d = reinterpret_cast<const uint8_t*>(data.data());
    if (data.size() < 13 || data.compare(0, 3, "FLV") != 0)
        return tags;
    for (size_t i = 13; i + 11 <= data.size();) {
        const size_t size = size_t(d[i + 1]) << 16 | size_t(d[i + 2]) << 8 | d[i + 3];
        if (i + 11 + size > data.size())
            break;
        const uint32_t time = uint32_t(d[i + 7]) << 24 | uint32_t(d[i + 4]) << 16 | uint32_t(d[i + 5]) << 8 | d[i + 6];
        tags.push_back({d[i], time, Bytes(d + i + 11, d + i + 11 + size)});
        i += 11 + size + 4;
    }
    return tags;
}

// True when every received item appears in the expected list in order (runs
// of it, nothing changed or reordered); `matched` counts them.
bool orderedRuns(const std::vector<Bytes>& received, const std::vector<Bytes>& expected, size_t* matched)
{
    size_t at = 0;
    *matched = 0;
    for (const Bytes& item : received) {
        while (at < expected.size() && expected[at] != item)
            ++at;
        if (at == expected.size())
            return false;
        ++at;
        ++*matched;
    }
    return true;
}

// One call through quenda -streamer to nginx, over RTMP or over RTMPS, where
// quenda trusts our test CA as /tls-rtmps-bundle.crt in a namespace of its own.
void streamerCall(bool secure)
{
    ScratchDir dir;
    // The sender's media: H.264 720p30 with a key frame each second, and AAC-LC
    // at 32 kHz as ADTS (the expected frames) and the same frames as LOAS.
    ASSERT_EQ(makeTestVideo(dir, "1280x720"), 0);
    ASSERT_EQ(makeTone(dir, "5", "48k", "adts", "a.aac"), 0);
    ASSERT_EQ(run("ffmpeg -nostdin -y -loglevel error -i '" + dir.file("a.aac") + "' -c copy -f latm '" +
                  dir.file("a.latm") + "'"),
              0);
    std::vector<Bytes> sentNals;
    for (const Bytes& nal : splitAnnexB(readFile(dir.file("v.h264"))))
        if (!nal.empty() && (nal[0] & 0x1F) != 7 && (nal[0] & 0x1F) != 8 && (nal[0] & 0x1F) != 9)
            sentNals.push_back(nal);
    const std::vector<Bytes> sentAac = adtsFrames(readFile(dir.file("a.aac")));
    ASSERT_GE(sentNals.size(), 150u);
    ASSERT_GT(sentAac.size(), 100u);

    // nginx, live and recording; for RTMPS its stream module ends TLS in front of it.
    const uint16_t rtmpPort = freePort();
    uint16_t tlsPort = freePort();
    while (tlsPort == rtmpPort)
        tlsPort = freePort();
    std::string conf = "load_module /usr/lib/nginx/modules/ngx_rtmp_module.so;\n";
    if (secure) {
        conf += "load_module /usr/lib/nginx/modules/ngx_stream_module.so;\n";
        const std::string pki = dir.path();
        writeFile(dir.file("server.ext"), "subjectAltName=IP:127.0.0.1\nbasicConstraints=CA:FALSE\n");
        ASSERT_EQ(run("cd '" + pki + "' && openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes "
                      "-days 2 -subj '/CN=RTMPS call test CA' -addext basicConstraints=critical,CA:TRUE -addext "
                      "keyUsage=critical,keyCertSign,cRLSign -keyout ca.key -out ca.pem >/dev/null 2>&1 && "
                      "openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -subj /CN=localhost "
                      "-keyout server.key -out server.csr >/dev/null 2>&1 && openssl x509 -req -in server.csr -CA "
                      "ca.pem -CAkey ca.key -CAcreateserial -days 2 -extfile server.ext -out server.pem "
                      ">/dev/null 2>&1"),
                  0);
    }
    conf += "daemon off;\nmaster_process off;\npid " + dir.file("nginx.pid") + ";\nerror_log " +
            dir.file("error.log") + " info;\nevents {}\nrtmp { server { listen 127.0.0.1:" +
            std::to_string(rtmpPort) +
            "; chunk_size 4096;\n  application live { live on; record all; record_unique off; record_path " +
            dir.path() + "; } } }\n";
    if (secure)
        conf += "stream { server { listen 127.0.0.1:" + std::to_string(tlsPort) + " ssl; ssl_certificate " +
                dir.file("server.pem") + "; ssl_certificate_key " + dir.file("server.key") +
                "; proxy_pass 127.0.0.1:" + std::to_string(rtmpPort) + "; } }\n";
    writeFile(dir.file("nginx.conf"), conf);
    Background nginx;
    nginx.start({"nginx", "-e", dir.file("error.log"), "-p", dir.path(), "-c", dir.file("nginx.conf")},
                dir.file("nginx.out"));
    ASSERT_TRUE(waitForTcpPort(rtmpPort)) << readFile(dir.file("error.log"));
    ASSERT_TRUE(!secure || waitForTcpPort(tlsPort)) << readFile(dir.file("error.log"));

    QuendaProcess quenda(dir);
    const uint16_t sipPort = freePort();
    std::vector<std::string> argv = streamerArguments(sipPort);
    if (secure)
        argv.insert(argv.begin(), {"/usr/bin/unshare", "-m", scenario("rtmps_bundle_namespace.sh"), dir.path(),
                                   dir.file("ca.pem")});
    quenda.start(argv);
    ASSERT_TRUE(sipServerUp(quenda, sipPort)) << quenda.output();
    EXPECT_NE(quenda.output().find("using 1 streamer worker"), std::string::npos) << quenda.output();

    // The conference server's call: the address in the Contact, the far end's keys in the offer.
    const Bytes key = offerKey(7, 3);
    const std::string url = secure ? "rtmps://127.0.0.1:" + std::to_string(tlsPort) + "/live/test"
                                   : "rtmp://127.0.0.1:" + std::to_string(rtmpPort) + "/live/test";
    const std::string playUrl = "rtmp://127.0.0.1:" + std::to_string(rtmpPort) + "/live/test";
    const uint16_t audioOffer = freePort(SOCK_DGRAM);
    writeCallCsv(dir, url, audioOffer, key, freePort(SOCK_DGRAM));
    // The call is held long enough for the media on a loaded machine, then SIPp hangs up.
    SippCall call(dir, "-sf " + scenario("streamer_call.xml") + " -inf " + dir.file("call.csv") + " -d 30000 -m 1",
                  sipPort, 60000);

    // Media goes once the stream is published, so nginx records it from the first key frame.
    ASSERT_TRUE(quenda.waitForOutput("call 1: RTMP publish successful")) << quenda.output();
    EXPECT_NE(quenda.output().find("call 1: using streamer worker 0"), std::string::npos);
    EXPECT_NE(quenda.output().find("retrieved stream URL from headers: \"" + url + "\""), std::string::npos);
    EXPECT_NE(quenda.output().find(std::string("call 1: new outgoing ") + (secure ? "TLS" : "TCP") +
                                   " connection from 127.0.0.1 to 127.0.0.1:" +
                                   std::to_string(secure ? tlsPort : rtmpPort)),
              std::string::npos)
        << quenda.output();
    uint16_t audioPort = 0, audioRtcp = 0, videoPort = 0, videoRtcp = 0;
    ASSERT_TRUE(waitFor([&] {
        const std::string messages = readFile(dir.file("sipp.messages"));
        return answeredPorts(messages, "audio", &audioPort, &audioRtcp) &&
               answeredPorts(messages, "video", &videoPort, &videoRtcp);
    })) << readFile(dir.file("sipp.messages"));

    Background video, audio;
    video.start({"ffmpeg", "-nostdin", "-loglevel", "error", "-re", "-framerate", "30", "-i", dir.file("v.h264"),
                 "-c", "copy", "-payload_type", "96", "-ssrc", "287454020", "-f", "rtp", "-srtp_out_suite",
                 "AES_CM_128_HMAC_SHA1_80", "-srtp_out_params", base64(key),
                 "srtp://127.0.0.1:" + std::to_string(videoPort) + "?rtcpport=" + std::to_string(videoRtcp) +
                     "&pkt_size=1200"},
                dir.file("ffmpeg.out"));
    audio.start({"/usr/bin/python3", scenario("latm_srtp_sender.py"), dir.file("a.latm"), "127.0.0.1",
                 std::to_string(audioPort), std::to_string(audioRtcp), base64(key), "572662306"},
                dir.file("audio.out"));
    // A player of the live stream sees both codecs.
    std::this_thread::sleep_for(1500ms);
    run("timeout 60 ffprobe -v error -analyzeduration 2000000 -show_entries stream=codec_name,width,height "
        "-of compact '" + playUrl + "' > '" + dir.file("probe.txt") + "' 2>&1");
    EXPECT_EQ(video.wait(120000ms), 0) << readFile(dir.file("ffmpeg.out"));
    EXPECT_EQ(audio.wait(120000ms), 0) << readFile(dir.file("audio.out"));
    const std::string probe = readFile(dir.file("probe.txt"));
    EXPECT_NE(probe.find("codec_name=h264|width=1280|height=720"), std::string::npos) << probe;
    EXPECT_NE(probe.find("codec_name=aac"), std::string::npos) << probe;

    // SIPp's BYE ends the call and the stream.
    ASSERT_TRUE(call.ended(120000ms));
    EXPECT_EQ(call.result(), 0) << sippLog(dir);
    ASSERT_TRUE(quenda.waitForOutput("call 1: RTMP disconnect successful")) << quenda.output();
    const std::string log = quenda.output();
    // nginx answers the unpublish only once FCunpublish and deleteStream arrived.
    const size_t ending = log.find("call 1: starting disconnection to RTMP server");
    ASSERT_NE(ending, std::string::npos);
    EXPECT_EQ(log.find("RTP decryption failure"), std::string::npos) << log;
    EXPECT_EQ(log.find("Discarding"), std::string::npos) << log;
    // nginx's close after the unpublish may be logged; nothing before it is an error.
    EXPECT_EQ(log.substr(0, ending).find("ERROR"), std::string::npos) << log;

    // The recording, which nginx closed at the unpublish it answered.
    const std::vector<FlvTag> tags = flvTags(readFile(dir.file("test.flv")));
    ASSERT_FALSE(tags.empty()) << readFile(dir.file("error.log"));
    std::vector<Bytes> gotNals, gotAac;
    int avcHeader = -1, firstKey = -1, firstInter = -1, aacHeader = -1, firstAac = -1;
    uint32_t lastVideo = 0, lastAudio = 0;
    std::string videoTimes, audioTimes;
    bool videoRising = true, audioRising = true, haveVideo = false, haveAudio = false;
    for (size_t i = 0; i < tags.size(); ++i) {
        const FlvTag& tag = tags[i];
        if (tag.type == 9 && tag.body.size() >= 5) {
            if (tag.body[1] == 0 && avcHeader < 0)
                avcHeader = int(i);
            if (tag.body[1] != 1)
                continue;
            if (tag.body[0] == 0x17 && firstKey < 0)
                firstKey = int(i);
            if (tag.body[0] == 0x27 && firstInter < 0)
                firstInter = int(i);
            // ffmpeg's one sender report goes before its first packet, so
            // video may run on our clock, where frames taken together share a time.
            videoRising = videoRising && (!haveVideo || tag.time >= lastVideo);
            videoTimes += " " + std::to_string(tag.time);
            lastVideo = tag.time;
            haveVideo = true;
            for (size_t at = 5; at + 4 <= tag.body.size();) {
                const size_t n = size_t(tag.body[at]) << 24 | size_t(tag.body[at + 1]) << 16 |
                                 size_t(tag.body[at + 2]) << 8 | tag.body[at + 3];
                ASSERT_LE(at + 4 + n, tag.body.size());
                const uint8_t type = tag.body[at + 4] & 0x1F;
                if (type != 7 && type != 8 && type != 9)
                    gotNals.emplace_back(tag.body.begin() + long(at + 4), tag.body.begin() + long(at + 4 + n));
                at += 4 + n;
            }
        } else if (tag.type == 8 && tag.body.size() >= 2 && tag.body[0] == 0xAF) {
            if (tag.body[1] == 0 && aacHeader < 0)
                aacHeader = int(i);
            if (tag.body[1] != 1)
                continue;
            if (firstAac < 0)
                firstAac = int(i);
            audioRising = audioRising && (!haveAudio || tag.time > lastAudio);
            audioTimes += " " + std::to_string(tag.time);
            lastAudio = tag.time;
            haveAudio = true;
            gotAac.emplace_back(tag.body.begin() + 2, tag.body.end());
        }
    }
    ASSERT_GE(avcHeader, 0);
    ASSERT_GE(firstKey, 0);
    EXPECT_LT(avcHeader, firstKey);
    EXPECT_TRUE(firstInter < 0 || firstKey < firstInter);
    ASSERT_GE(aacHeader, 0);
    ASSERT_GE(firstAac, 0);
    EXPECT_LT(aacHeader, firstAac);
    EXPECT_TRUE(videoRising) << videoTimes;
    EXPECT_TRUE(audioRising) << audioTimes;
    // Byte-identical units in the sent order; loopback may lose the odd
    // datagram on a loaded machine, so most but not all must arrive.
    size_t nals = 0, frames = 0;
    EXPECT_TRUE(orderedRuns(gotNals, sentNals, &nals));
    EXPECT_TRUE(orderedRuns(gotAac, sentAac, &frames));
    std::printf("recording: %zu of %zu NAL units, %zu of %zu AAC frames; live probe: %s\n", nals, sentNals.size(),
                frames, sentAac.size(), probe.c_str());
    EXPECT_GE(nals * 10, sentNals.size() * 9) << nals << " of " << sentNals.size();
    EXPECT_GE(frames * 10, sentAac.size() * 9) << frames << " of " << sentAac.size();
    ASSERT_FALSE(gotNals.empty());
    EXPECT_EQ(gotNals.front(), sentNals.front());
}

}  // namespace

TEST(StreamerCall, SippCallIsRepublishedToNginxUnchanged)
{
    streamerCall(false);
}

TEST(StreamerCall, RtmpsCallIsRepublishedThroughVerifiedTlsUnchanged)
{
    streamerCall(true);
}
