// A call over TLS: SIPp speaks TCP into a socat bridge that carries it over
// TLS to the harness, and the harness's BYE reaches SIPp through a second
// bridge that the caller names in its Contact, on a connection the stack
// opens and verifies by address.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include "protocols/sip/sip_stack/sip_stack.h"
#include "protocols/sip/sip_stack/tests/stack_test_support.h"
#include "protocols/sip/testing/sip_answering_harness.h"
#include "protocols/sip/testing/tests/peer_test_support.h"
#include "protocols/sip/testing/tests/real_tcp_transport.h"

namespace
{

using namespace std::chrono_literals;
using SipTesting::RecordingCallControl;

class SippTlsTest : public SipStackTest::StackFixture
{
};

TEST_F(SippTlsTest, CallThroughTlsBridgesIsAnsweredAndEndedByUs)
{
    const PeerTest::Certificate& certificate = PeerTest::Certificate::get();
    // The whole test depends on the certificate pair made for the run.
    ASSERT_TRUE(certificate.ok);
    SipTesting::AnsweringHarness::Options options;
    options.tls = true;
    options.certificateFile = certificate.cert;
    options.privateKeyFile = certificate.key;
    // Our BYE's connection to SIPp's bridge is verified against the run's certificate.
    UsageTest::setTrustedCertificates(certificate.cert);
    auto harness =
        SipTesting::AnsweringHarness::Create(options, &allocator, &logger);
    ASSERT_NE(harness, nullptr);

    // forward carries SIPp's plain TCP to the harness, back carries our BYE towards SIPp, and
    // sippPort is SIPp's own listening port.
    const uint16_t forward = PeerTest::freePort(), back = PeerTest::freePort(), sippPort = PeerTest::freePort();
    // Each connection (fork) from SIPp is wrapped in TLS towards the harness. verify=0 makes this
    // bridge accept the harness certificate unchecked.
    PeerTest::Background toHarness("socat TCP-LISTEN:" + std::to_string(forward) +
                                   ",bind=127.0.0.1,reuseaddr,fork OPENSSL:127.0.0.1:" +
                                   std::to_string(harness->tlsPort()) + ",verify=0");
    // Presents the run's certificate to the stack, which verifies it, and hands the decrypted
    // stream to SIPp's plain TCP port.
    PeerTest::Background toSipp("socat OPENSSL-LISTEN:" + std::to_string(back) +
                                ",bind=127.0.0.1,reuseaddr,fork,cert=" + certificate.cert + ",key=" + certificate.key +
                                ",verify=0 TCP:127.0.0.1:" + std::to_string(sippPort));
    // SIPp must not start before both bridges listen, or its first connect fails.
    ASSERT_TRUE(PeerTest::waitForListener(forward));
    ASSERT_TRUE(PeerTest::waitForListener(back));

    const std::string directory = PeerTest::scratchDirectory();
    // The Request-URI and Via say TLS, so the harness treats the call as secure although SIPp
    // itself speaks TCP. The Contact names the back port, so our BYE goes through the second
    // bridge. The offer carries a crypto attribute, and the 200 must carry one too.
    const std::string xml =
        "<?xml version=\"1.0\" encoding=\"ISO-8859-1\" ?>\n<scenario name=\"tls\">\n"
        "<send><![CDATA[\nINVITE sip:service@127.0.0.1:" + std::to_string(harness->tlsPort()) +
        ";transport=tls SIP/2.0\nVia: SIP/2.0/TLS [local_ip]:[local_port];branch=[branch]\n"
        "From: sipp <sip:sipp@[local_ip]:[local_port]>;tag=[pid]SIPpTag00[call_number]\n"
        "To: <sip:service@127.0.0.1>\nCall-ID: [call_id]\nCSeq: 1 INVITE\n"
        "Contact: <sip:sipp@127.0.0.1:" + std::to_string(back) + ";transport=tls>\nMax-Forwards: 70\n"
        "Content-Type: application/sdp\nContent-Length: [len]\n\n"
        "v=0\no=- 1 1 IN IP4 127.0.0.1\ns=-\nc=IN IP4 127.0.0.1\nt=0 0\nm=audio 6000 RTP/SAVP 0\n"
        "a=rtpmap:0 PCMU/8000\na=crypto:1 AES_CM_128_HMAC_SHA1_80 inline:WVNfX19zZW1jdGwgKCkgewkyMjA7fQp9CnVubGVz\n"
        "]]></send>\n"
        "<recv response=\"100\" optional=\"true\"/>\n<recv response=\"180\" optional=\"true\"/>\n"
        "<recv response=\"200\"><action><ereg regexp=\"a=crypto:1 AES_CM_128_HMAC_SHA1_80 inline:\" search_in=\"msg\" "
        "check_it=\"true\" assign_to=\"1\"/></action></recv>\n"
        "<send><![CDATA[\nACK sip:service@127.0.0.1 SIP/2.0\nVia: SIP/2.0/TLS [local_ip]:[local_port];branch=[branch]\n"
        "From: sipp <sip:sipp@[local_ip]:[local_port]>;tag=[pid]SIPpTag00[call_number]\n"
        "To: <sip:service@127.0.0.1>[peer_tag_param]\nCall-ID: [call_id]\nCSeq: 1 ACK\nMax-Forwards: 70\n"
        "Content-Length: 0\n\n]]></send>\n"
        "<recv request=\"BYE\"/>\n"
        "<send><![CDATA[\nSIP/2.0 200 OK\n[last_Via:]\n[last_From:]\n[last_To:]\n[last_Call-ID:]\n[last_CSeq:]\n"
        "Content-Length: 0\n\n]]></send>\n<Reference variables=\"1\"/>\n</scenario>\n";
    FILE* out = fopen((directory + "/tls.xml").c_str(), "w");
    fputs(xml.c_str(), out);
    fclose(out);

    int status = -1;
    // SIPp blocks until our BYE arrives, so it runs on a thread while this one ends the call.
    std::thread sipp([&] {
        status = PeerTest::run("cd " + directory + " && timeout 60 sipp -sf tls.xml -t t1 127.0.0.1:" +
                               std::to_string(forward) + " -i 127.0.0.1 -p " + std::to_string(sippPort) +
                               " -m 1 -nostdin -trace_err -error_file " + directory + "/err.log > " + directory +
                               "/out.log 2>&1");
    });
    auto& control = harness->control();
    bool accepted = RecordingCallControl::waitFor([&] { return control.count("callAccepted") == 1; }, 30s);
    if (accepted) {
        auto events = control.events();
        // Every incomingCall event must be marked secure.
        for (const auto& event : events)
            if (event.name == "incomingCall")
                EXPECT_TRUE(event.secure);
        // The first recorded event carries the call's handle; ending the call sends the BYE that
        // completes SIPp's scenario.
        EXPECT_TRUE(harness->stack()->endCall(events.front().user, Sip::CALL_END_REASON_NONE));
    }
    // Joined before asserting, so the thread never outlives the locals it captures, even when no
    // call was accepted.
    sipp.join();
    ASSERT_TRUE(accepted);
    EXPECT_EQ(status, 0) << PeerTest::readFile(directory + "/err.log") << PeerTest::readFile(directory + "/out.log");
    // Our answer carried SDES because the offer did.
    EXPECT_NE(control.lastAnswer().find("a=crypto:1 AES_CM_128_HMAC_SHA1_80"), std::string::npos)
        << control.lastAnswer();
    // The slot is freed only after SIPp's 200 to our BYE has been handled.
    EXPECT_TRUE(RecordingCallControl::waitFor([&] { return harness->callsInUse() == 0; }, 20s));
    UsageTest::setTrustedCertificates("");
    PeerTest::run("rm -rf " + directory);
}

} // namespace
