// RTP and RTCP from real senders (ffmpeg, GStreamer) through the filters of ingresses.
#include "common/zq_network_data_layer/tests/data_layer_test_support.h"

#include <signal.h>
#include <sys/wait.h>

namespace {

// Runs a command quietly and waits for it, at most timeout_ms.
bool runCommand(const std::vector<std::string>& args, int timeout_ms)
{
    // Built before fork: the child of a multithreaded process must not allocate.
    std::vector<char*> argv;
    // The pointers refer into the strings of args, which the caller keeps alive until the child
    // has called execvp.
    for (auto& a : args)
        argv.push_back(const_cast<char*>(a.c_str()));
    // execvp needs the argument array to end with a null pointer.
    argv.push_back(nullptr);
    const pid_t pid = fork();
    // In the child, stdin, stdout and stderr all go to /dev/null so the program prints nothing
    // into the test output. If exec fails, _exit(127) ends the child at once instead of letting it
    // carry on with the parent's test code.
    if (pid == 0) {
        int null = open("/dev/null", O_RDWR);
        dup2(null, 0);
        dup2(null, 1);
        dup2(null, 2);
        execvp(argv[0], argv.data());
        _exit(127);
    }
    // Checks every 10 ms, so a timeout is rounded up to the next multiple of 10; 25 ms gets checks
    // at 0, 10 and 20. Success means a normal exit with status 0; a signal or a non-zero status
    // counts as failure.
    for (int waited = 0; waited < timeout_ms; waited += 10) {
        int status = 0;
        if (waitpid(pid, &status, WNOHANG) == pid)
            return WIFEXITED(status) && WEXITSTATUS(status) == 0;
        usleep(10000);
    }
    // On timeout the child is killed and then reaped so no zombie is left; the run counts as
    // failed.
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    return false;
}

bool haveProgram(const char* name)
{
    std::string command = std::string("command -v ") + name + " >/dev/null 2>&1";
    // The shell's command -v exits 0 only when the name is found, and its output is thrown away.
    return system(command.c_str()) == 0;
}

class RealSenders : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ZqNetworkDataLayerParametersImplementation parameters;
        parameters.allocator = dataLayerTestAllocator();
        parameters.egress_helper_count = 4;
        m_layer = ZqNetworkDataLayer::Create(&parameters);
        ASSERT_NE(nullptr, m_layer);
        IpAddress lo = loopback();
        NetworkSocketUdp *rtp = nullptr, *rtcp = nullptr;
        ASSERT_TRUE(NetworkSocket::createUdpPair(&rtp, &rtcp, &lo));
        m_rtp = m_layer->createPort(rtp, false);
        m_rtcp = m_layer->createPort(rtcp, false);
        // m_base is the destroyed-port count before these two ports are released, and TearDown
        // waits on it.
        m_base = m_destroyed = network_data_layer_num_ports_destroyed.load();
    }
    void TearDown() override
    {
        for (auto* ingress : m_ingresses)
            ingress->Destroy();
        ZqNetworkDataPort::Destroy(m_rtp);
        ZqNetworkDataPort::Destroy(m_rtcp);
        // Waits until both ports created in SetUp are counted as destroyed before the layer they
        // belong to is destroyed.
        waitUntil([&] { return network_data_layer_num_ports_destroyed.load() >= m_base + 2; });
        ZqNetworkDataLayer::Destroy(m_layer);
    }
    ZqNetworkDataIngress* add(ZqNetworkDataPort* port, uintptr_t value, const ZqNetworkDataIngressFilter& f)
    {
        // Every ingress reports into the one recorder, with value as its user value, so countFor
        // can split the deliveries by ingress.
        ZqNetworkDataIngress* ingress = port->createIngress(Recorder::callback, &m_recorder, value, f);
        m_ingresses.push_back(ingress);
        return ingress;
    }

    ZqNetworkDataLayer* m_layer = nullptr;
    ZqNetworkDataPort* m_rtp = nullptr;
    ZqNetworkDataPort* m_rtcp = nullptr;
    std::vector<ZqNetworkDataIngress*> m_ingresses;
    Recorder m_recorder;
    uint32_t m_base = 0, m_destroyed = 0;
};

uint32_t ssrcOf(const std::vector<uint8_t>& b)
{
    // The SSRC is bytes 8 to 11 of the RTP header, most significant first, so 11 22 33 44 gives
    // 0x11223344. The buffer must hold at least 12 bytes.
    return (uint32_t(b[8]) << 24) | (uint32_t(b[9]) << 16) | (uint32_t(b[10]) << 8) | b[11];
}

TEST_F(RealSenders, FfmpegPcmuAndRtcpThroughFilters)
{
    if (!haveProgram("ffmpeg"))
        GTEST_SKIP() << "ffmpeg not installed";
    ZqNetworkDataIngressFilter pcmu, other, rtcp;
    pcmu.rtp = true;
    pcmu.match_payload_type = true;
    pcmu.payload_type = 0;
    other.rtp = true;
    other.match_payload_type = true;
    other.payload_type = 8;
    rtcp.rtcp = true;
    rtcp.timestamp = true;
    // audio is kept so its filter can be narrowed mid-stream. ffmpeg sends pcm_mulaw as payload
    // type 0, so the type 8 ingress should stay empty.
    ZqNetworkDataIngress* audio = add(m_rtp, 1, pcmu);
    add(m_rtp, 2, other);
    add(m_rtcp, 3, rtcp);
    const std::string url = "rtp://127.0.0.1:" + std::to_string(m_rtp->getPortNumber());

    // First half: learn the SSRC and then filter on it.
    std::thread sender([&] {
        // -re paces the input at real time, so the 1.2 s tone keeps arriving while the filters are
        // changed below.
        runCommand({"ffmpeg", "-hide_banner", "-loglevel", "error", "-re", "-f", "lavfi", "-i",
                    "sine=frequency=440:sample_rate=8000", "-t", "1.2", "-c:a", "pcm_mulaw", "-f", "rtp", url},
                   kLoadedWaitMs);
    });
    waitUntil([&] { return m_recorder.countFor(1) != 0; });
    ASSERT_GE(m_recorder.countFor(1), 1u);
    uint32_t ssrc = 0;
    for (const auto& d : m_recorder.deliveries())
        if (d.user_value == 1) {
            // The first delivery to ingress 1 supplies the SSRC that the later filters use.
            ssrc = ssrcOf(d.bytes);
            break;
        }
    ZqNetworkDataIngressFilter by_ssrc = pcmu, wrong_ssrc = pcmu;
    by_ssrc.match_ssrc = true;
    by_ssrc.ssrc = ssrc;
    wrong_ssrc.match_ssrc = true;
    // ssrc + 1 differs from ssrc for every value, including when 0xFFFFFFFF wraps to 0, so ingress
    // 4 must never match.
    wrong_ssrc.ssrc = ssrc + 1;
    audio->setFilter(by_ssrc);
    add(m_rtp, 4, wrong_ssrc);
    // Joined only after the filter change, so the rest of the stream meets the new filters.
    sender.join();
    // The last datagrams and ffmpeg's sender reports may still be on their way.
    waitUntil([&] { return m_recorder.countFor(1) >= 5 && m_recorder.countFor(3) >= 1; });

    EXPECT_GE(m_recorder.countFor(1), 5u);
    EXPECT_EQ(0u, m_recorder.countFor(2));
    EXPECT_EQ(0u, m_recorder.countFor(4));
    for (const auto& d : m_recorder.deliveries()) {
        if (d.user_value == 1) {
            // The low seven bits of byte 1 are the payload type; the marker bit is masked off.
            EXPECT_EQ(0, d.bytes[1] & 0x7F);
            EXPECT_EQ(ssrc, ssrcOf(d.bytes));
        }
    }
    // ffmpeg sends its sender reports to the next port up.
    ASSERT_GE(m_recorder.countFor(3), 1u);
    for (const auto& d : m_recorder.deliveries())
        if (d.user_value == 3) {
            // Byte 1 of an RTCP packet is its packet type, and 200 is a sender report. The
            // timestamp flag of the rtcp filter makes time_us non-zero.
            EXPECT_EQ(200, d.bytes[1]);
            EXPECT_NE(0u, d.time_us);
        }
    uint32_t received = 0, undelivered = 0;
    m_rtp->getReceivedPacketCount(&received, &undelivered);
    // Only ingress 1 takes anything on the RTP port, so each received datagram is either one of
    // its deliveries or counted as undelivered.
    EXPECT_EQ(received, m_recorder.countFor(1) + undelivered);
}

TEST_F(RealSenders, GstreamerPcmuPayloader)
{
    if (!haveProgram("gst-launch-1.0"))
        GTEST_SKIP() << "gst-launch-1.0 not installed";
    ZqNetworkDataIngressFilter pcmu;
    pcmu.rtp = true;
    pcmu.match_payload_type = true;
    pcmu.payload_type = 0;
    // Excluding type 13 on top of matching type 0 must not drop any of the payloader's packets.
    pcmu.exclude_payload_type = true;
    pcmu.excluded_payload_type = 13;
    add(m_rtp, 1, pcmu);
    ZqNetworkDataIngressFilter rtcp;
    rtcp.rtcp = true;
    // This RTCP ingress sits on the RTP port, where the pipeline sends only RTP, so it must get
    // nothing.
    add(m_rtp, 2, rtcp);
    // runCommand returns only when the pipeline ends: 40 buffers of 160 samples, sent as 40 RTP
    // packets.
    ASSERT_TRUE(runCommand({"gst-launch-1.0", "-q", "audiotestsrc", "num-buffers=40", "samplesperbuffer=160", "!",
                            "audio/x-raw,rate=8000,channels=1", "!", "mulawenc", "!", "rtppcmupay", "!", "udpsink",
                            "host=127.0.0.1", "port=" + std::to_string(m_rtp->getPortNumber())},
                           kLoadedWaitMs));
    ASSERT_TRUE(m_recorder.waitFor(40)) << m_recorder.count();
    auto d = m_recorder.deliveries();
    // The sequence number is bytes 2 and 3. The uint16_t cast makes 65535 followed by 0 count as
    // consecutive.
    uint16_t previous = static_cast<uint16_t>((d[0].bytes[2] << 8) | d[0].bytes[3]);
    for (size_t i = 1; i < d.size(); i++) {
        const uint16_t sequence = static_cast<uint16_t>((d[i].bytes[2] << 8) | d[i].bytes[3]);
        EXPECT_EQ(static_cast<uint16_t>(previous + 1), sequence);
        // A 12-byte RTP header plus 160 bytes of mu-law, one byte per sample.
        EXPECT_EQ(12u + 160u, d[i].bytes.size());
        previous = sequence;
    }
    EXPECT_EQ(0u, m_recorder.countFor(2));
}

} // namespace
