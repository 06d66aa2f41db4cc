// Offers made at test time by real stacks on loopback: a WebRTC stack
// (aiortc) and ffmpeg's RTP muxer. Each offer parses, survives write -> parse
// unchanged, and the WebRTC stack accepts our answer.

#include "protocols/sdp/tests/sdp_test_support.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "zq_test_paths.h"

namespace
{
// Runs real SDP peers as child processes and checks our parser and writer against what they
// produce. The WebRTC peer script runs under timeout(1), with its standard input and output on
// pipes. Its offer is read up to a marker line, checked field by field and round-tripped. An
// answer built from our local capabilities is then written back, and the peer's one-line verdict
// is read. ffmpeg is run once to write an SDP file for two RTP streams, which is parsed and
// round-tripped. Each test skips itself when its tool is not installed.
const char* const kPython = "/usr/bin/python3";

bool haveAiortc()
{
    // std::system returns zero only when the shell ran and python exited with status zero. A
    // failed import therefore gives false, and the test is skipped rather than failed.
    return access(kPython, X_OK) == 0 &&
           std::system("/usr/bin/python3 -c 'import aiortc' >/dev/null 2>&1") == 0;
}

// A child process with its standard input and output on pipes.
class Child
{
public:
    // If a pipe or the fork fails, m_pid stays at or below zero and started() reports false, so
    // callers check it before reading or sending.
    explicit Child(const std::vector<std::string>& argv)
    {
        int in[2];
        int out[2];
        if (pipe(in) != 0 || pipe(out) != 0)
            return;
        // Built before fork: the child of a multithreaded process must not allocate.
        std::vector<char*> args;
        for (const auto& arg : argv)
            args.push_back(const_cast<char*>(arg.c_str()));
        args.push_back(nullptr);
        m_pid = fork();
        // In the child, the pipe ends are moved onto descriptors 0 and 1 before exec, so the
        // program reads what send writes and its prints come back to readUntil.
        if (m_pid == 0)
        {
            dup2(in[0], 0);
            dup2(out[1], 1);
            // The stack's own shutdown chatter is not part of the verdict.
            int quiet = open("/dev/null", O_WRONLY);
            if (quiet >= 0)
                dup2(quiet, 2);
            // Without these closes the child would hold the write end of its own input open, and
            // it would never see end-of-file when the parent calls closeInput.
            close(in[1]);
            close(out[0]);
            execv(args[0], args.data());
            // _exit rather than exit, so a failed execv runs none of the parent's atexit handlers
            // and flushes none of its copied stdio buffers; 127 is the usual code for a command
            // that could not be run.
            _exit(127);
        }
        // readUntil sees end-of-file on m_out only once no copy of the write end remains in this
        // process.
        close(in[0]);
        close(out[1]);
        m_in = in[1];
        m_out = out[0];
    }
    // Closing input first lets a peer that reads to end-of-file finish by itself. The child is
    // then polled every 50 ms, up to 100 times (about five seconds). It is killed only if still
    // running, and the blocking waitpid reaps it.
    ~Child()
    {
        closeInput();
        if (m_out >= 0)
            close(m_out);
        if (m_pid > 0)
        {
            int status = 0;
            for (int i = 0; i < 100 && waitpid(m_pid, &status, WNOHANG) == 0; ++i)
                usleep(50000);
            // If the loop already reaped the child, this waitpid returns -1 rather than 0, so no
            // kill is sent.
            if (waitpid(m_pid, &status, WNOHANG) == 0)
            {
                kill(m_pid, SIGKILL);
                waitpid(m_pid, &status, 0);
            }
        }
    }
    // Reads until the marker line (excluded) or the end.
    std::string readUntil(const std::string& marker)
    {
        // Bytes are read one at a time so nothing past the marker leaves the pipe, and a later
        // call starts just after it. Example: with marker "END\n" and input "v=0\nEND\nx", this
        // returns "v=0\n" and leaves "x" unread. On end-of-file or a read error it returns what
        // was collected, without any marker.
        std::string text;
        char c;
        while (read(m_out, &c, 1) == 1)
        {
            text += c;
            if (text.size() >= marker.size() && text.compare(text.size() - marker.size(), marker.size(), marker) == 0)
                return text.substr(0, text.size() - marker.size());
        }
        return text;
    }
    void send(const std::string& text)
    {
        // A pipe write may take only part of the text, so the loop resumes at offset done. An
        // error or zero-byte write ends it silently with the rest unsent.
        size_t done = 0;
        while (done < text.size())
        {
            ssize_t n = write(m_in, text.data() + done, text.size() - done);
            if (n <= 0)
                return;
            done += static_cast<size_t>(n);
        }
    }
    void closeInput()
    {
        // m_in is set to -1 afterwards, so the destructor's call after an explicit one closes
        // nothing twice.
        if (m_in >= 0)
            close(m_in);
        m_in = -1;
    }
    bool started() const { return m_pid > 0; }

private:
    // -1 means no child or no descriptor; started() and the destructor test these values.
    pid_t m_pid = -1;
    int m_in = -1;
    int m_out = -1;
};

void expectStableRoundTrip(const std::string& offer)
{
    // The offer is parsed once whole and once fed a byte at a time (the 1 passed to parseSdp), and
    // both must give the same model. Then, with both hoisting flags off and then on, the written
    // text must parse back with no differences from the first model.
    Parsed whole;
    parseSdp(&whole, offer);
    ASSERT_TRUE(whole.ok) << offer;
    Parsed bytewise;
    parseSdp(&bytewise, offer, 1);
    ASSERT_TRUE(bytewise.ok);
    EXPECT_EQ(modelDifferences(whole.description, bytewise.description), "");
    for (bool hoist : {false, true})
    {
        SessionDescriptionWriterParams params{};
        params.hoistIceCredentials = hoist;
        params.hoistSetupAndFingerprint = hoist;
        std::string text = writeSdpText(whole.description, params);
        ASSERT_FALSE(text.empty());
        Parsed again;
        parseSdp(&again, text);
        ASSERT_TRUE(again.ok) << text;
        EXPECT_EQ(modelDifferences(whole.description, again.description), "") << text;
    }
}

// Our side of a WebRTC call: Opus and PCMU, VP8 and H.264, DTLS-SRTP, one host candidate.
const char* const kLocalCapabilities =
    "v=0\n"
    "o=- 42 1 IN IP4 127.0.0.1\n"
    "s=-\n"
    "t=0 0\n"
    "a=group:BUNDLE 0 1\n"
    "m=audio 40000 UDP/TLS/RTP/SAVPF 111 0\n"
    "c=IN IP4 127.0.0.1\n"
    "a=rtcp-mux\n"
    "a=ice-ufrag:zqab\n"
    "a=ice-pwd:zqpasswordzqpasswordzq\n"
    "a=fingerprint:sha-256 "
    "01:02:03:04:05:06:07:08:09:0A:0B:0C:0D:0E:0F:10:11:12:13:14:15:16:17:18:19:1A:1B:1C:1D:1E:1F:20\n"
    "a=setup:active\n"
    "a=candidate:1 1 UDP 2130706431 127.0.0.1 40000 typ host\n"
    "a=rtpmap:111 opus/48000/2\n"
    "a=ssrc:1111 cname:zq\n"
    "a=extmap:5 urn:ietf:params:rtp-hdrext:ssrc-audio-level\n"
    "m=video 40002 UDP/TLS/RTP/SAVPF 96 97\n"
    "c=IN IP4 127.0.0.1\n"
    "a=rtcp-mux\n"
    "a=ice-ufrag:zqab\n"
    "a=ice-pwd:zqpasswordzqpasswordzq\n"
    "a=fingerprint:sha-256 "
    "01:02:03:04:05:06:07:08:09:0A:0B:0C:0D:0E:0F:10:11:12:13:14:15:16:17:18:19:1A:1B:1C:1D:1E:1F:20\n"
    "a=setup:active\n"
    "a=candidate:1 1 UDP 2130706431 127.0.0.1 40002 typ host\n"
    "a=rtpmap:96 VP8/90000\n"
    "a=rtpmap:97 H264/90000\n"
    "a=fmtp:97 packetization-mode=1;profile-level-id=42e01f\n"
    "a=rtcp-fb:* nack pli\n"
    "a=ssrc:2222 cname:zq\n";

TEST(RealPeers, WebRtcOfferParsesAndOurAnswerIsAccepted)
{
    if (!haveAiortc())
        GTEST_SKIP() << "aiortc is not installed";
    // A peer that stalls is ended by timeout(1) rather than hanging the suite.
    Child peer({"/usr/bin/timeout", "30", kPython, std::string(ZQ_TEST_DATA_DIR) + "/aiortc_peer.py"});
    ASSERT_TRUE(peer.started());
    // The peer prints its offer and then the marker; the marker is dropped, so offer holds only
    // the SDP text.
    std::string offer = peer.readUntil("END-OF-OFFER\n");
    ASSERT_NE(offer.find("m=video"), std::string::npos) << offer;

    Parsed parsed;
    parseSdp(&parsed, offer);
    ASSERT_TRUE(parsed.ok);
    const SessionDescription* session = parsed.description;
    EXPECT_TRUE(session->bundle);
    ASSERT_EQ(mediaCount(session), 2u);
    const MediaDescription* audio = nthMedia(session, 0);
    const MediaDescription* video = nthMedia(session, 1);
    EXPECT_TRUE(audio->udpTls && audio->secure && audio->rtpProperties.avpf);
    EXPECT_EQ(audio->fingerprintHash, 2u);
    EXPECT_EQ(audio->setup, MediaDescription::SETUP_ACTPASS);
    EXPECT_GE(audio->numCandidates, 1u);
    EXPECT_NE(audio->iceUfrag[0], '\0');
    EXPECT_TRUE(audio->rtpProperties.rtcpMux);
    EXPECT_GE(audio->rtpProperties.numSsrcs, 1u);
    EXPECT_GE(audio->rtpProperties.numHeaderExtensions, 1u);
    EXPECT_STREQ(video->mid, "1");
    EXPECT_EQ(video->codecs->codec, MediaCodec::MEDIA_CODEC_VP8);
    EXPECT_NE(video->codecs->feedback & MediaCodec::FEEDBACK_NACK_PLI, 0u);
    expectStableRoundTrip(offer);

    Parsed local;
    parseSdp(&local, kLocalCapabilities);
    ASSERT_TRUE(local.ok);
    // Our capability text must parse with no message, so a later failure points at answerOffer or
    // the writer rather than this input.
    ASSERT_TRUE(local.logger.messages.empty()) << local.logger.messages[0];
    // answerOffer fills our parsed description in place against the offer, and that same
    // description is what gets written as the answer.
    local.description->answerOffer(session);
    SessionDescriptionWriterParams sip{};
    sip.hoistSetupAndFingerprint = true;
    std::string answer = writeSdpText(local.description, sip);
    ASSERT_FALSE(answer.empty());
    peer.send(answer);
    // Closing our end right after the answer gives the peer end-of-file, which marks where the
    // answer stops.
    peer.closeInput();
    // The verdict is the next line without its newline. If the peer exits without printing,
    // whatever was read, possibly nothing, fails the comparison.
    std::string verdict = peer.readUntil("\n");
    EXPECT_EQ(verdict, "ACCEPTED") << answer;
}

TEST(RealPeers, FfmpegSdpFileParses)
{
    if (access("/usr/bin/ffmpeg", X_OK) != 0)
        GTEST_SKIP() << "ffmpeg is not installed";
    // mkdtemp replaces the six X's in place to make a fresh directory, so the template must be a
    // writable array.
    char directory[] = "/tmp/zq_sdp_ffmpegXXXXXX";
    ASSERT_NE(mkdtemp(directory), nullptr);
    const std::string file = std::string(directory) + "/out.sdp";
    // Two 0.2 s lavfi sources are used: 160x120 video at 10 fps and a sine tone. Each is sent as
    // one RTP stream, to loopback ports 45004 and 45006, and -sdp_file writes one description of
    // both. timeout caps the run at 30 s, and any nonzero exit fails the assertion.
    const std::string command =
        "/usr/bin/timeout 30 /usr/bin/ffmpeg -nostdin -loglevel error -f lavfi -i testsrc=size=160x120:rate=10:duration=0.2 "
        "-f lavfi -i sine=duration=0.2 -map 0:v -c:v mpeg4 -f rtp rtp://127.0.0.1:45004 "
        "-map 1:a -c:a pcm_mulaw -f rtp rtp://127.0.0.1:45006 -sdp_file " + file + " >/dev/null 2>&1";
    ASSERT_EQ(std::system(command.c_str()), 0);
    std::ifstream in(file);
    std::stringstream content;
    content << in.rdbuf();
    std::string offer = content.str();
    // The file and the directory are removed before the checks, so a failing assertion below
    // leaves neither behind.
    std::remove(file.c_str());
    rmdir(directory);
    ASSERT_NE(offer.find("m=video"), std::string::npos) << offer;

    Parsed parsed;
    parseSdp(&parsed, offer);
    ASSERT_TRUE(parsed.ok) << offer;
    EXPECT_TRUE(parsed.logger.messages.empty()) << parsed.logger.messages[0];
    ASSERT_EQ(mediaCount(parsed.description), 2u);
    // Video is mapped first on the ffmpeg command line, so it is the first section.
    const MediaDescription* video = nthMedia(parsed.description, 0);
    EXPECT_EQ(video->port, 45004);
    EXPECT_EQ(nthMedia(parsed.description, 1)->codecs->codec, MediaCodec::MEDIA_CODEC_PCMU);
    EXPECT_TRUE(ipAddressIsValid(&video->connectionAddress));
    expectStableRoundTrip(offer);
}
}  // namespace
