// linphone with SRTP dials the answering harness over TCP and TLS: the call
// is established with our a=crypto answer and linphone's BYE ends it. (linphone
// takes no incoming TLS connection, so our own BYE over TLS is proven against
// baresip.)
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <string>

#include "protocols/sip/sip_stack/sip_stack.h"
#include "protocols/sip/sip_stack/tests/stack_test_support.h"
#include "protocols/sip/testing/sip_answering_harness.h"
#include "protocols/sip/testing/tests/peer_test_support.h"

namespace
{

using namespace std::chrono_literals;
using SipTesting::RecordingCallControl;

class LinphoneTest : public SipStackTest::StackFixture
{
};

TEST_F(LinphoneTest, DialsOverTcpAndTlsWithSrtpAndHangsUp)
{
    PeerTest::LinphoneCshLock linphonecsh;
    const PeerTest::Certificate& certificate = PeerTest::Certificate::get();
    ASSERT_TRUE(certificate.ok);
    for (const char* transport : {"tcp", "tls"}) {
        SCOPED_TRACE(transport);
        bool tls = std::string(transport) == "tls";
        SipTesting::AnsweringHarness::Options options;
        options.tls = true;
        options.certificateFile = certificate.cert;
        options.privateKeyFile = certificate.key;
        auto harness = SipTesting::AnsweringHarness::Create(options, &allocator, &logger);
        ASSERT_NE(harness, nullptr);
        harness->stack()->enableTransactionTransmissionLogging(true);

        // linphone opens no SIP port unless its data directory is writable.
        const std::string home = PeerTest::scratchDirectory();
        PeerTest::run("mkdir -p " + home + "/.local/share/linphone");
        const uint16_t sipPort = PeerTest::freePort(), rtpPort = PeerTest::freePort(SOCK_DGRAM);
        FILE* rc = fopen((home + "/rc").c_str(), "w");
        fprintf(rc,
                "[sip]\nmedia_encryption=srtp\nsip_port=-1\nsip_tcp_port=%u\nsip_tls_port=%u\nuse_ipv6=0\nbind_address=127.0.0.1\n"
                "verify_server_certs=0\nverify_server_cn=0\nroot_ca=%s\n"
                "[net]\nmtu=1300\n[rtp]\naudio_rtp_port=%u\n"
                "[sound]\nplayback_dev_id=\ncapture_dev_id=\n",
                unsigned(tls ? 0 : sipPort), unsigned(tls ? sipPort : 0), certificate.cert.c_str(),
                unsigned(rtpPort));
        fclose(rc);
        const std::string env = "HOME=" + home + " ";
        const std::string log = " >> " + home + "/linphone.log 2>&1";
        ASSERT_EQ(PeerTest::run(env + "timeout 30 linphonecsh init -c " + home + "/rc" + log), 0)
            << PeerTest::readFile(home + "/linphone.log");
        std::string target = "sip:service@127.0.0.1:" +
                             std::to_string(tls ? harness->tlsPort() : harness->tcpPort()) + ";transport=" + transport;
        bool dialled = false;
        for (int attempt = 0; attempt < 50 && !dialled; ++attempt) {
            dialled = PeerTest::run(env + "timeout 10 linphonecsh dial '" + target + "'" + log) == 0;
            if (!dialled)
                usleep(100000);
        }
        auto& control = harness->control();
        bool accepted = dialled && RecordingCallControl::waitFor([&] { return control.count("callAccepted") == 1; }, 20s);
        EXPECT_TRUE(accepted) << PeerTest::readFile(home + "/linphone.log");
        EXPECT_NE(control.lastAnswer().find("a=crypto:"), std::string::npos) << control.lastAnswer();
        if (accepted) {
            PeerTest::run(env + "timeout 10 linphonecsh generic terminate" + log);
            EXPECT_TRUE(RecordingCallControl::waitFor(
                [&] { return control.count("callEnded", Sip::CALL_DISCONNECT_REASON_REMOTE_BYE) == 1; }, 20s))
                << PeerTest::readFile(home + "/linphone.log");
            // Their BYE was answered and the call goes back to the pool.
            EXPECT_TRUE(RecordingCallControl::waitFor([&] { return harness->callsInUse() == 0; }, 20s))
                << PeerTest::readFile(home + "/linphone.log");
            EXPECT_EQ(control.count("callEnded"), 1u);
        }
        PeerTest::run(env + "timeout 10 linphonecsh exit" + log);
        // A daemon that missed the exit would answer the next run's commands.
        PeerTest::run("pkill -9 -f '[l]inphonec --pipe .*" + home + "/rc' || true");
        PeerTest::run("rm -rf " + home);
    }
}

} // namespace
