// Live on loopback: a GStreamer rtpbin sends PCMU with sender reports and
// receives ours; its report blocks about our stream give round-trip times.
#include "protocols/rtcp/rtcp_bytes.h"
#include "protocols/rtcp/rtcp_session.h"
#include "rtcp_recording_handler.h"
#include "rtcp_test_support.h"

#include "common/zq_ntp/zq_ntp.h"
#include "common/zq_timer/zq_timer.h"

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>

using Rtcp::RtcpSession;
using namespace rtcp_test;

namespace
{

// Two ports that were free a moment ago, for the peer to bind.
std::pair<uint16_t, uint16_t> freePorts()
{
    // Both sockets are open at the same time, so the kernel hands out two different ports.
    const int a = bindLoopback(0);
    const int b = bindLoopback(0);
    const std::pair<uint16_t, uint16_t> ports(portOf(a), portOf(b));
    close(a);
    close(b);
    return ports;
}

// Sends each packet the session writes to the peer's RTCP port on loopback. It reports success
// only when the whole datagram was sent.
struct UdpSender : Rtcp::NetworkSender
{
    int fd = -1;
    uint16_t port = 0;
    bool sendMessage(const uint8_t* data, size_t length) override
    {
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        to.sin_port = htons(port);
        return sendto(fd, data, length, 0, reinterpret_cast<sockaddr*>(&to), sizeof(to)) == ssize_t(length);
    }
};

// The destructor terminates and reaps the child even when an ASSERT leaves the test early, so a
// failed run leaves no pipeline running.
struct Peer
{
    pid_t pid = -1;
    ~Peer()
    {
        if (pid > 0)
        {
            kill(pid, SIGTERM);
            waitpid(pid, nullptr, 0);
        }
    }
};

}  // namespace

TEST(RtcpLive, GstreamerRtpbinReportsAndRoundTrips)
{
    // rtpbin sends its RTP to the first port and its RTCP to the second. The session's own reports
    // also leave from the RTCP socket.
    const int rtp = bindLoopback(0);
    const int rtcp = bindLoopback(0);
    ASSERT_GE(rtp, 0);
    ASSERT_GE(rtcp, 0);
    const auto [peerRtp, peerRtcp] = freePorts();

    // exec makes the shell become gst-launch, so the forked pid is the process that SIGTERM
    // reaches. rtpbin listens on peerRtcp for our reports and on peerRtp for our PCMU.
    const std::string pipeline =
        "exec gst-launch-1.0 -q rtpbin name=rtpbin "
        "audiotestsrc is-live=true ! audioconvert ! audioresample ! mulawenc ! rtppcmupay ! rtpbin.send_rtp_sink_0 "
        "rtpbin.send_rtp_src_0 ! udpsink host=127.0.0.1 port=" + std::to_string(portOf(rtp)) + " "
        "rtpbin.send_rtcp_src_0 ! udpsink host=127.0.0.1 sync=false async=false port=" +
        std::to_string(portOf(rtcp)) + " "
        "udpsrc address=127.0.0.1 port=" + std::to_string(peerRtcp) + " ! rtpbin.recv_rtcp_sink_0 "
        "udpsrc address=127.0.0.1 port=" + std::to_string(peerRtp) +
        " caps=\"application/x-rtp,media=audio,clock-rate=8000,encoding-name=PCMU,payload=0\" "
        "! rtpbin.recv_rtp_sink_0 rtpbin. ! rtppcmudepay ! fakesink >/dev/null 2>&1";
    Peer peer;
    peer.pid = fork();
    ASSERT_GE(peer.pid, 0);
    if (peer.pid == 0)
    {
        execl("/bin/sh", "sh", "-c", pipeline.c_str(), static_cast<char*>(nullptr));
        // The child exits with 127 if execl fails, without returning into the test.
        _exit(127);
    }

    UdpSender sender;
    sender.fd = rtcp;
    sender.port = peerRtcp;
    RecordingHandler handler;
    RtcpSession session(&sender, &handler);
    // This is the same SSRC as in the RTP packets below, so rtpbin's report blocks about our
    // stream name a source the session knows.
    session.setSsrc(0, 0x10203040);
    session.setCname(0, "rec@127.0.0.1");
    RtcpSession::EncoderState* encoder = session.addEncoder(1, 0);
    RtcpSession::DecoderState* decoder = session.addDecoder(2, 0);
    // The range covers every SSRC, so rtpbin's randomly chosen SSRC falls within this decoder.
    session.setDecoderRange(decoder, 0, 0xffffffff);

    // The packet is a 12-byte RTP header plus 160 PCMU bytes, which is 20 ms at 8 kHz. Byte 0 is
    // version 2 and byte 1 is payload type 0 with the marker bit clear; every byte not set stays
    // 0xff.
    uint8_t packet[12 + 160];
    std::memset(packet, 0xff, sizeof(packet));
    packet[0] = 0x80;
    packet[1] = 0;
    Rtcp::put32(packet + 8, 0x10203040);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    to.sin_port = htons(peerRtp);

    const uint64_t start = zq_timer_now();
    uint64_t nextPacket = start;
    // The first sender report goes out after 200 ms and the next ones every 500 ms. Without our
    // SR, rtpbin's report blocks would carry no LSR and so give no round-trip time.
    uint64_t nextReport = start + 200;
    uint16_t sequence = 0;
    uint32_t timestamp = 0;
    int32_t roundTrip = 0;
    // The loop runs until both a round-trip time and a sender report from rtpbin have arrived, or
    // for at most 40 seconds.
    while (zq_timer_now() - start < 40000 && (roundTrip == 0 || handler.senderReports.empty()))
    {
        const uint64_t now = zq_timer_now();
        if (now >= nextPacket)
        {
            Rtcp::put16(packet + 2, sequence++);
            // The timestamp advances by 160 samples per 20 ms packet, keeping the 8 kHz clock.
            Rtcp::put32(packet + 4, timestamp += 160);
            sendto(rtp, packet, sizeof(packet), 0, reinterpret_cast<sockaddr*>(&to), sizeof(to));
            nextPacket += 20;
        }
        if (now >= nextReport)
        {
            const zq_ntp_time_t ntp = zq_ntp_time_now();
            Rtcp::SenderReport sr;
            sr.ssrc = 0x10203040;
            // A 64-bit NTP time holds seconds in the high 32 bits and the fraction in the low 32.
            sr.ntpSeconds = uint32_t(ntp >> 32);
            sr.ntpFraction = uint32_t(ntp);
            sr.rtpTimestamp = timestamp;
            sr.packetCount = 25;
            sr.octetCount = 25 * 160;
            session.addSenderReport(encoder, &sr);
            nextReport += 500;
        }
        pollfd fds[2] = {{rtcp, POLLIN, 0}, {rtp, POLLIN, 0}};
        // The 5 ms timeout keeps the 20 ms packet schedule running when nothing arrives.
        if (poll(fds, 2, 5) <= 0)
            continue;
        uint8_t buffer[2048];
        if (fds[1].revents & POLLIN)
            recv(rtp, buffer, sizeof(buffer), 0);
        if (fds[0].revents & POLLIN)
        {
            const ssize_t n = recv(rtcp, buffer, sizeof(buffer), 0);
            if (n > 0)
                session.handleRtcpMessage(buffer, size_t(n), zq_timer_now());
            // Every block received so far is scanned again after each message, and the last
            // nonzero time about our SSRC is kept.
            for (const Rtcp::ReceiverReport& r : handler.receiverReports)
                if (r.ssrc == 0x10203040 && r.roundTripTime != 0)
                    roundTrip = r.roundTripTime;
        }
    }
    close(rtp);
    close(rtcp);
    ASSERT_FALSE(handler.senderReports.empty()) << "no sender report from rtpbin";
    EXPECT_GT(handler.senderReports.back().packetCount, 0u);
    ASSERT_NE(roundTrip, 0) << "no report block about our stream with a round-trip time";
    EXPECT_GE(roundTrip, 1);
    // A round trip on loopback should be under 50 ms; the session never reports a time below 1 ms.
    EXPECT_LT(roundTrip, 50);
    EXPECT_NE(encoder->lastRrTime, 0u);
}
