// Over UDP, a 200 OK that the caller never acknowledges is repeated on the
// doubling schedule capped at 4 s, and 32 s after it the stack gives up: a
// BYE to the caller and callEnded(6) to the application.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include "protocols/sip/sip_stack/tests/stack_test_support.h"
#include "protocols/sip/testing/sip_answering_harness.h"

namespace
{

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Plays a UDP caller from a socket of its own. The harness listens on UDP, and the peer socket
// receives whatever the stack sends to the Via and Contact that the test writes.
class UdpRetransmissionTest : public SipStackTest::StackFixture
{
protected:
    void SetUp() override
    {
        StackFixture::SetUp();
        SipTesting::AnsweringHarness::Options options;
        options.udp = true;
        harness = SipTesting::AnsweringHarness::Create(options, &allocator, &logger);
        ASSERT_NE(harness, nullptr);
        // Port 0 in the zeroed address lets the system choose a free port. getsockname then reads
        // the chosen port into peerPort for those headers.
        peer = socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in at{};
        at.sin_family = AF_INET;
        inet_pton(AF_INET, "127.0.0.1", &at.sin_addr);
        ASSERT_EQ(bind(peer, reinterpret_cast<sockaddr*>(&at), sizeof(at)), 0);
        socklen_t length = sizeof(at);
        getsockname(peer, reinterpret_cast<sockaddr*>(&at), &length);
        peerPort = ntohs(at.sin_port);
    }
    void TearDown() override
    {
        close(peer);
        // The harness, built over the fixture's allocator and logger, is destroyed before the
        // fixture's own teardown.
        harness.reset();
        StackFixture::TearDown();
    }
    void sendToStack(const std::string& text)
    {
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(harness->udpPort());
        inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
        sendto(peer, text.data(), text.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof(to));
    }
    // The next datagram, or "" when none came in time.
    std::string receive(std::chrono::milliseconds limit)
    {
        // A poll time-out (0) or error (negative) gives "", and so does a failed or empty recv. A
        // datagram longer than 8192 bytes is cut to the buffer size.
        pollfd p{peer, POLLIN, 0};
        if (poll(&p, 1, int(limit.count())) <= 0)
            return "";
        char buffer[8192];
        ssize_t n = recv(peer, buffer, sizeof(buffer), 0);
        return n > 0 ? std::string(buffer, size_t(n)) : "";
    }

    std::unique_ptr<SipTesting::AnsweringHarness> harness;
    int peer = -1;
    uint16_t peerPort = 0;
};

// Returns the whole header line, name included and CRLF excluded, for the first line that starts
// exactly with name and ": ". The leading CRLF in the search keeps the start line out. For
// "...\r\nCSeq: 1 INVITE\r\n" and "CSeq" it gives "CSeq: 1 INVITE"; a missing header gives "".
std::string headerLine(const std::string& message, const std::string& name)
{
    size_t at = message.find("\r\n" + name + ": ");
    if (at == std::string::npos)
        return "";
    size_t end = message.find("\r\n", at + 2);
    return message.substr(at + 2, end - at - 2);
}

TEST_F(UdpRetransmissionTest, UnacknowledgedOkRepeatsUntilTimerHThenBye)
{
    const std::string sdp = "v=0\r\no=- 1 1 IN IP4 127.0.0.1\r\ns=-\r\nc=IN IP4 127.0.0.1\r\nt=0 0\r\n"
                            "m=audio 6000 RTP/AVP 0\r\na=rtpmap:0 PCMU/8000\r\n";
    const std::string port = std::to_string(peerPort);
    // No ACK is ever sent for this INVITE, so the stack's 200 goes unacknowledged. Content-Length
    // is the SDP's byte count.
    sendToStack("INVITE sip:service@127.0.0.1 SIP/2.0\r\nVia: SIP/2.0/UDP 127.0.0.1:" + port +
                ";branch=z9hG4bKudp1\r\nFrom: <sip:peer@127.0.0.1>;tag=p1\r\nTo: <sip:service@127.0.0.1>\r\n"
                "Call-ID: udp-ack-withheld\r\nCSeq: 1 INVITE\r\nContact: <sip:peer@127.0.0.1:" +
                port + ";transport=udp>\r\nMax-Forwards: 70\r\nContent-Type: application/sdp\r\nContent-Length: " +
                std::to_string(sdp.size()) + "\r\n\r\n" + sdp);

    std::vector<double> okTimes; // seconds after the first 200
    Clock::time_point first{};
    std::string bye;
    double byeTime = 0;
    auto end = Clock::now() + 45s;
    // Collects datagrams until the first BYE arrives or 45 s pass. Times are in seconds after the
    // first 200 to CSeq 1 INVITE, so that 200 sits at 0.
    while (Clock::now() < end && bye.empty()) {
        std::string datagram = receive(1000ms);
        if (datagram.empty())
            continue;
        auto now = Clock::now();
        // rfind(prefix, 0) == 0 tests that the datagram starts with the prefix.
        if (datagram.rfind("SIP/2.0 200 ", 0) == 0 && headerLine(datagram, "CSeq") == "CSeq: 1 INVITE") {
            if (okTimes.empty())
                first = now;
            okTimes.push_back(std::chrono::duration<double>(now - first).count());
        } else if (datagram.rfind("BYE ", 0) == 0) {
            bye = datagram;
            byeTime = std::chrono::duration<double>(now - first).count();
        }
    }
    ASSERT_FALSE(okTimes.empty());
    ASSERT_FALSE(bye.empty()) << okTimes.size();

    // 0, 0.5, 1.5, 3.5, 7.5, 11.5, 15.5 ... : gaps of 0.5, 1, 2, then 4 s.
    const double expectedGaps[] = {0.5, 1, 2, 4, 4, 4, 4, 4};
    // At least eight 200s are needed, and up to the first eight gaps are checked. Each gap may be
    // no more than 0.05 s early and up to 1.5 s late, so a 4 s gap may measure 3.95 to 5.5 s.
    ASSERT_GE(okTimes.size(), 8u);
    for (size_t i = 1; i < okTimes.size() && i <= 8; ++i) {
        double gap = okTimes[i] - okTimes[i - 1];
        EXPECT_GE(gap, expectedGaps[i - 1] - 0.05) << "repeat " << i;
        EXPECT_LE(gap, expectedGaps[i - 1] + 1.5) << "repeat " << i; // a loaded machine may be late, never early
    }
    // Nothing after Timer H; the BYE comes 32 s after the first 200.
    EXPECT_LE(okTimes.back(), byeTime);
    // 32 s is 64 times a T1 of 0.5 s, the RFC 3261 Timer H. The window allows 0.1 s early and 3 s
    // late.
    EXPECT_GE(byeTime, 31.9);
    EXPECT_LE(byeTime, 35.0);
    EXPECT_EQ(headerLine(bye, "Call-ID"), "Call-ID: udp-ack-withheld");
    // In a BYE from the called side, To names the caller, so it carries the caller's From tag p1.
    EXPECT_NE(headerLine(bye, "To").find("tag=p1"), std::string::npos) << bye;

    // Exactly one callEnded with the ACK time-out reason must reach the application within 10 s.
    EXPECT_TRUE(SipTesting::RecordingCallControl::waitFor(
        [&] { return harness->control().count("callEnded", Sip::CALL_DISCONNECT_REASON_ACK_TIMEOUT) == 1; }, 10s));
    // The BYE is answered, so the call can go.
    std::string via = headerLine(bye, "Via"), from = headerLine(bye, "From"), to = headerLine(bye, "To");
    std::string cseq = headerLine(bye, "CSeq");
    sendToStack("SIP/2.0 200 OK\r\n" + via + "\r\n" + from + "\r\n" + to + "\r\nCall-ID: udp-ack-withheld\r\n" + cseq +
                "\r\nContent-Length: 0\r\n\r\n");
    // Only once that BYE is answered does the call's slot go back; the test allows 20 s.
    EXPECT_TRUE(SipTesting::RecordingCallControl::waitFor([&] { return harness->callsInUse() == 0; }, 20s));
}

} // namespace
