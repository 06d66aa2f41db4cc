// baresip with mandatory SRTP dials the answering harness over TCP and TLS:
// the call is established with our a=crypto answer. Over TCP baresip's BYE
// when it quits ends it; over TLS we hang up, and our BYE reaches baresip on a
// connection we open to its TLS listener and verify against the run's
// certificate.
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

class BaresipTest : public SipStackTest::StackFixture
{
protected:
    void writeConfig(const std::string& directory, const char* transport)
    {
        const PeerTest::Certificate& certificate = PeerTest::Certificate::get();
        // baresip's TLS listens one port above the plain one and presents the run's certificate.
        const uint16_t listen = PeerTest::freePortPair();
        const std::string both = directory + "/both.pem";
        PeerTest::run("cat " + certificate.cert + " " + certificate.key + " > " + both);
        FILE* config = fopen((directory + "/config").c_str(), "w");
        fprintf(config,
                "module_path /usr/lib/baresip/modules\n"
                "module g711.so\nmodule ausine.so\nmodule aufile.so\nmodule srtp.so\n"
                "module_app account.so\nmodule_app menu.so\n"
                "audio_source ausine,440\naudio_player aufile,%s/received.wav\naudio_alert aufile,%s/alert.wav\n"
                // The sine source runs at 48 kHz only; at another rate baresip's audio fails to start and it
                // closes the call itself, racing the BYE the test sends.
                "ausrc_srate 48000\nausrc_channels 2\nauplay_srate 48000\n"
                "sip_listen 127.0.0.1:%u\nsip_certificate %s\nsip_cafile %s\nnet_interface 127.0.0.1\n",
                directory.c_str(), directory.c_str(), unsigned(listen), both.c_str(), certificate.cert.c_str());
        fclose(config);
        FILE* accounts = fopen((directory + "/accounts").c_str(), "w");
        fprintf(accounts, "<sip:baresip@127.0.0.1;transport=%s>;regint=0;mediaenc=srtp-mand\n", transport);
        fclose(accounts);
    }
};

TEST_F(BaresipTest, DialsOverTcpAndTlsWithSrtpAndEitherSideHangsUp)
{
    const PeerTest::Certificate& certificate = PeerTest::Certificate::get();
    ASSERT_TRUE(certificate.ok);
    UsageTest::setTrustedCertificates(certificate.cert);
    struct Untrust
    {
        ~Untrust() { UsageTest::setTrustedCertificates(""); }
    } untrust;
    for (const char* transport : {"tcp", "tls"}) {
        SCOPED_TRACE(transport);
        SipTesting::AnsweringHarness::Options options;
        options.tls = true;
        options.certificateFile = certificate.cert;
        options.privateKeyFile = certificate.key;
        auto harness = SipTesting::AnsweringHarness::Create(options, &allocator, &logger);
        ASSERT_NE(harness, nullptr);
        const std::string directory = PeerTest::scratchDirectory();
        writeConfig(directory, transport);
        const bool tls = std::string(transport) == "tls";
        const std::string target = "sip:service@127.0.0.1:" +
                                   std::to_string(tls ? harness->tlsPort() : harness->tcpPort()) +
                                   ";transport=" + transport;
        const std::string log = directory + "/baresip.log";
        auto& control = harness->control();
        if (!tls) {
            // baresip quits after 6 s and hangs up as it goes.
            int status = PeerTest::run("cd " + directory + " && HOME=" + directory + " timeout 60 baresip -f " +
                                       directory + " -e \"/dial " + target + "\" -t 6 > " + log + " 2>&1");
            EXPECT_EQ(status, 0) << PeerTest::readFile(log);
            EXPECT_TRUE(RecordingCallControl::waitFor(
                [&] { return control.count("callEnded", Sip::CALL_DISCONNECT_REASON_REMOTE_BYE) == 1; }, 20s))
                << PeerTest::readFile(log);
        } else {
            PeerTest::Background baresip("env HOME=" + directory + " baresip -f " + directory + " -e \"/dial " +
                                         target + "\" > " + log + " 2>&1");
            ASSERT_TRUE(RecordingCallControl::waitFor([&] { return control.count("callAccepted") == 1; }, 30s))
                << PeerTest::readFile(log);
            // Our BYE goes on a connection of our own to baresip's Contact.
            EXPECT_TRUE(harness->stack()->endCall(control.events().front().user, Sip::CALL_END_REASON_NONE));
            EXPECT_TRUE(RecordingCallControl::waitFor([&] { return harness->callsInUse() == 0; }, 30s))
                << PeerTest::readFile(log);
            // baresip answered the BYE: a BYE whose connection failed would have been
            // reported as the call's end (as for a peer without a TLS listener).
            EXPECT_EQ(control.count("callEnded"), 0u) << PeerTest::readFile(log);
        }
        EXPECT_EQ(control.count("incomingCall"), 1u) << PeerTest::readFile(log);
        EXPECT_EQ(control.count("callAccepted"), 1u);
        EXPECT_NE(control.lastAnswer().find("a=crypto:"), std::string::npos) << control.lastAnswer();
        for (const auto& event : control.events())
            if (event.name == "incomingCall")
                EXPECT_EQ(event.secure, tls);
        EXPECT_TRUE(RecordingCallControl::waitFor([&] { return harness->callsInUse() == 0; }, 20s));
        PeerTest::run("rm -rf " + directory);
    }
}

} // namespace
