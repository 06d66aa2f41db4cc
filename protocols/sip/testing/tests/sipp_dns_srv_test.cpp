// Our BYE to a caller whose Contact is a domain: the next hop comes from the
// domain's SRV record (port) and then the target's A record (address), from
// a dnsmasq on loopback (which serves the "example" domain), and reaches
// SIPp on 127.0.0.2.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include "common/dns_resolver/dns_resolver.h"
#include "common/dns_resolver/tests/dns_test_support.h"
#include "protocols/sip/sip_stack/sip_stack.h"
#include "protocols/sip/sip_stack/tests/stack_test_support.h"
#include "protocols/sip/testing/sip_answering_harness.h"
#include "protocols/sip/testing/tests/peer_test_support.h"

namespace
{

using namespace std::chrono_literals;
using SipTesting::RecordingCallControl;

// Stopping the resolver in TearDown runs even when an assertion ended the test early, and before
// the stack fixture's own teardown.
class SippDnsSrvTest : public SipStackTest::StackFixture
{
protected:
    void TearDown() override
    {
        Dns::stopResolver();
        StackFixture::TearDown();
    }
};

TEST_F(SippDnsSrvTest, ByeToADomainContactTakesSrvThenAddress)
{
    const uint16_t sippPort = PeerTest::freePort(SOCK_STREAM, "127.0.0.2");
    DnsmasqServer dnsmasq;
    ASSERT_TRUE(dnsmasq.start({"--srv-host=_sip._tcp.t.example,h.t.example," + std::to_string(sippPort),
                               "--host-record=h.t.example,127.0.0.2"}));
    // The stack's resolver queries dnsmasq through its forwarder address.
    ASSERT_TRUE(Dns::startResolver(nullptr, dnsmasq.forwarder().c_str()));

    SipTesting::AnsweringHarness::Options options;
    auto harness = SipTesting::AnsweringHarness::Create(options, &allocator, &logger);
    ASSERT_NE(harness, nullptr);
    // DNS logging produces the lookup lines searched at the end.
    harness->stack()->enableDnsLogging(true);

    const std::string directory = PeerTest::scratchDirectory();
    // SIPp, as the caller, sends an INVITE whose From and Contact are on t.example, takes an
    // optional 100 and 180 and a required 200, ACKs, then requires a BYE whose request line is
    // exactly the domain Contact URI and answers it with 200.
    const std::string xml =
        "<?xml version=\"1.0\" encoding=\"ISO-8859-1\" ?>\n<scenario name=\"srv\">\n"
        "<send><![CDATA[\nINVITE sip:service@127.0.0.1:" + std::to_string(harness->tcpPort()) +
        " SIP/2.0\nVia: SIP/2.0/TCP [local_ip]:[local_port];branch=[branch]\n"
        "From: sipp <sip:u@t.example>;tag=[pid]SIPpTag00[call_number]\n"
        "To: <sip:service@127.0.0.1>\nCall-ID: [call_id]\nCSeq: 1 INVITE\n"
        "Contact: <sip:u@t.example;transport=tcp>\nMax-Forwards: 70\n"
        "Content-Type: application/sdp\nContent-Length: [len]\n\n"
        "v=0\no=- 1 1 IN IP4 127.0.0.2\ns=-\nc=IN IP4 127.0.0.2\nt=0 0\nm=audio 6000 RTP/AVP 0\n"
        "a=rtpmap:0 PCMU/8000\n]]></send>\n"
        "<recv response=\"100\" optional=\"true\"/>\n<recv response=\"180\" optional=\"true\"/>\n"
        "<recv response=\"200\"/>\n"
        "<send><![CDATA[\nACK sip:service@127.0.0.1 SIP/2.0\nVia: SIP/2.0/TCP [local_ip]:[local_port];branch=[branch]\n"
        "From: sipp <sip:u@t.example>;tag=[pid]SIPpTag00[call_number]\n"
        "To: <sip:service@127.0.0.1>[peer_tag_param]\nCall-ID: [call_id]\nCSeq: 1 ACK\nMax-Forwards: 70\n"
        "Content-Length: 0\n\n]]></send>\n"
        "<recv request=\"BYE\"><action><ereg regexp=\"^BYE sip:u@t.example;transport=tcp SIP/2.0\" search_in=\"msg\" "
        "check_it=\"true\" assign_to=\"1\"/></action></recv>\n"
        "<send><![CDATA[\nSIP/2.0 200 OK\n[last_Via:]\n[last_From:]\n[last_To:]\n[last_Call-ID:]\n[last_CSeq:]\n"
        "Content-Length: 0\n\n]]></send>\n<Reference variables=\"1\"/>\n</scenario>\n";
    FILE* out = fopen((directory + "/srv.xml").c_str(), "w");
    fputs(xml.c_str(), out);
    fclose(out);

    int status = -1;
    // PeerTest::run blocks until SIPp exits, so it runs on its own thread; status is written there
    // and read only after join.
    std::thread sipp([&] {
        // -t t1 uses TCP, -i and -p bind SIPp where the SRV and A records point, -m 1 stops it
        // after one call, and timeout caps it at 60 s.
        status = PeerTest::run("cd " + directory + " && timeout 60 sipp -sf srv.xml -t t1 127.0.0.1:" +
                               std::to_string(harness->tcpPort()) + " -i 127.0.0.2 -p " + std::to_string(sippPort) +
                               " -m 1 -nostdin -trace_err -error_file " + directory + "/err.log > " + directory +
                               "/out.log 2>&1");
    });
    auto& control = harness->control();
    bool accepted = RecordingCallControl::waitFor([&] { return control.count("callAccepted") == 1; }, 30s);
    if (accepted)
        EXPECT_TRUE(harness->stack()->endCall(control.events().front().user, Sip::CALL_END_REASON_NONE));
    // Joining before the assertion keeps a joinable std::thread from being destroyed, which would
    // call std::terminate, when the call was never accepted.
    sipp.join();
    ASSERT_TRUE(accepted);
    EXPECT_EQ(status, 0) << PeerTest::readFile(directory + "/err.log") << PeerTest::readFile(directory + "/out.log");
    // Once our BYE is answered the call goes back to the pool, bringing callsInUse back to 0.
    EXPECT_TRUE(RecordingCallControl::waitFor([&] { return harness->callsInUse() == 0; }, 20s));

    // The SRV answer gave the port, its target's address record the address.
    const std::string used = "using 127.0.0.2:" + std::to_string(sippPort);
    bool srvUsed = false;
    for (const std::string& line : logger.lines())
        srvUsed = srvUsed || (line.find("(SRV \"_sip._tcp\")") != std::string::npos && line.find(used) != std::string::npos);
    EXPECT_TRUE(srvUsed) << testing::PrintToString(logger.lines());
    // The harness and its stack are released before the scratch directory goes and before TearDown
    // stops the resolver.
    harness.reset();
    PeerTest::run("rm -rf " + directory);
}

} // namespace
