// One UDP datagram handed to the application layer's datagram provider becomes
// one message of the stack: parse failures are dropped with their line on
// standard output, only SDP and media-control bodies are read, and a body cut
// short is still dispatched with its truncated mark.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/session_description/session_description.h"
#include "protocols/sip/sip_stack/tests/stack_test_support.h"
#include "server/common/sip_handler/server_sip_handler_network_datagram_provider.h"

namespace
{

// Nothing is sent in these tests: the stack answers none of the requests on its own.
void sendNowhere(void*, const IpAddress*, const IpAddress*, uint16_t, const char*, size_t) {}

// Fields copied from each dispatched message so the test can check them after receive returns.
struct Seen
{
    std::string callId;
    bool sdp;
    bool truncated;
    bool mediaControlValid;
    Sip::NetworkProvider* provider;
    Sip::NetworkConnection* connection;
    uint16_t remotePort, localPort;
};

// The declared Content-Length may differ from the body. For example, declaring kSdp.size() with
// only 20 bytes of body makes the message cut short. A null contentType leaves out that header.
std::string datagram(const char* contentType, const std::string& body, size_t declared)
{
    std::string m = "INVITE sip:u@127.0.0.1 SIP/2.0\r\nVia: SIP/2.0/UDP 127.0.0.1:5062;branch=z9hG4bK1\r\n"
                    "From: <sip:a@127.0.0.1>;tag=1\r\nTo: <sip:u@127.0.0.1>\r\nCall-ID: dg\r\nCSeq: 1 INVITE\r\n";
    if (contentType)
        m += std::string("Content-Type: ") + contentType + "\r\n";
    return m + "Content-Length: " + std::to_string(declared) + "\r\n\r\n" + body;
}

const std::string kSdp = "v=0\r\no=- 1 1 IN IP4 127.0.0.1\r\ns=-\r\nc=IN IP4 127.0.0.1\r\nt=0 0\r\n"
                         "m=audio 4000 RTP/AVP 0\r\na=rtpmap:0 PCMU/8000\r\n";
const std::string kMediaControl = "<?xml version=\"1.0\"?><media_control><vc_primitive><to_encoder>"
                                  "<picture_fast_update/></to_encoder></vc_primitive></media_control>";

class DatagramReceiveTest : public SipStackTest::StackFixture
{
protected:
    // The observer records every message the stack dispatches, and receive always uses source port
    // 5062 and destination port 5060.
    void SetUp() override
    {
        StackFixture::SetUp();
        ASSERT_NE(makeStack(2), nullptr);
        stack->setMessageObserverForTest(
            [](void* context, Sip::MessageData* m) {
                static_cast<DatagramReceiveTest*>(context)->seen.push_back(
                    {m->callId, m->sessionDescription != nullptr, m->bodyTruncated, m->mediaControlValid,
                     m->provider, m->connection, m->remotePort, m->localPort});
            },
            this);
        ASSERT_TRUE(ipAddressFromString(&remote, "127.0.0.2", 9));
        ASSERT_TRUE(ipAddressFromString(&local, "127.0.0.1", 9));
        ServerSipNetworkDatagramHost host;
        host.stack = stack;
        host.allocator = &allocator;
        // sendNowhere makes anything the stack sends vanish.
        udp = ServerSipHandlerNetworkDatagramProvider::Create(host, &sendNowhere, nullptr);
        ASSERT_NE(udp, nullptr);
    }
    void TearDown() override
    {
        // udp may be null if an assertion in SetUp returned early.
        if (udp != nullptr)
            udp->Destroy();
        StackFixture::TearDown();
    }
    void receive(const std::string& bytes)
    {
        udp->datagramReceived(reinterpret_cast<const unsigned char*>(bytes.data()), unsigned(bytes.size()), &remote,
                              5062, &local, 5060);
    }
    bool logged(const std::string& line)
    {
        return logger.contains(line);
    }

    ServerSipHandlerNetworkDatagramProvider* udp = nullptr;
    IpAddress remote{}, local{};
    std::vector<Seen> seen;
};

TEST_F(DatagramReceiveTest, BodiesAreReadOnlyWhenWholeAndOnlyForSdpAndMediaControl)
{
    struct Case
    {
        const char* name;
        std::string bytes;
        bool sdp, truncated, mediaControl;
        const char* error;
    };
    // Each case gives the expected flags and, where one is set, the start of a log line.
    const Case cases[] = {
        {"whole SDP", datagram("application/sdp", kSdp, kSdp.size()), true, false, false, nullptr},
        {"SDP cut short", datagram("application/sdp", kSdp.substr(0, 20), kSdp.size()), false, true, false,
         "1 truncated SDP received in UDP SIP message"},
        {"broken SDP", datagram("application/sdp", "garbage\r\n", 9), false, false, false,
         "1 failed to parse SDP received in UDP SIP message"},
        {"media control", datagram("application/media_control+xml", kMediaControl, kMediaControl.size()), false, false,
         true, nullptr},
        {"media control cut short", datagram("application/media_control+xml", kMediaControl.substr(0, 30),
                                             kMediaControl.size()),
         false, false, false, nullptr},
        {"text body not read", datagram("text/plain", "hello", 5), false, false, false, nullptr},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        seen.clear();
        receive(k.bytes);
        // Every case, including broken or unread bodies, must still dispatch exactly one message.
        ASSERT_EQ(seen.size(), 1u);
        EXPECT_EQ(seen[0].callId, "dg");
        EXPECT_EQ(seen[0].sdp, k.sdp);
        EXPECT_EQ(seen[0].truncated, k.truncated);
        EXPECT_EQ(seen[0].mediaControlValid, k.mediaControl);
        EXPECT_EQ(seen[0].provider, static_cast<Sip::NetworkProvider*>(udp));
        // Datagrams have no connection, only the provider.
        EXPECT_EQ(seen[0].connection, nullptr);
        EXPECT_EQ(seen[0].remotePort, 5062);
        EXPECT_EQ(seen[0].localPort, 5060);
        if (k.error) {
            bool found = false;
            for (const auto& line : logger.lines())
                found |= line.rfind(k.error, 0) == 0;
            EXPECT_TRUE(found);
        }
    }
}

TEST_F(DatagramReceiveTest, UnparsableOrIncompleteDatagramsAreDropped)
{
    const std::string noCallId = "OPTIONS sip:u@127.0.0.1 SIP/2.0\r\nCSeq: 1 OPTIONS\r\nContent-Length: 0\r\n\r\n";
    // Cutting at 60 bytes removes the blank line that ends the headers.
    const std::string headCut = datagram(nullptr, "", 0).substr(0, 60);
    for (const std::string& bytes : {std::string("not sip\r\n\r\n"), noCallId, headCut}) {
        // The parse failure is printed to standard output, not to the logger, so standard output
        // is captured.
        testing::internal::CaptureStdout();
        receive(bytes);
        std::string out = testing::internal::GetCapturedStdout();
        EXPECT_NE(out.find("Rx datagram parsing failed\n"), std::string::npos);
    }
    // None of the three inputs may reach the observer.
    EXPECT_TRUE(seen.empty());
}

} // namespace
