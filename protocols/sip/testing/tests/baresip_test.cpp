// baresip with mandatory SRTP dials the answering harness over TCP and TLS:
// the call is established with our a=crypto answer, and baresip's BYE when
// it quits ends it.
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

class BaresipTest : public SipStackTest::StackFixture
{
protected:
    void writeConfig(const std::string& directory, const char* transport)
    {
        const uint16_t listen = PeerTest::freePort();
        FILE* config = fopen((directory + "/config").c_str(), "w");
        fprintf(config,
                "module_path /usr/lib/baresip/modules\n"
                "module g711.so\nmodule ausine.so\nmodule aufile.so\nmodule srtp.so\n"
                "module_app account.so\nmodule_app menu.so\n"
                "audio_source ausine,440\naudio_player aufile,%s/received.wav\naudio_alert aufile,%s/alert.wav\n"
                "sip_listen 127.0.0.1:%u\nsip_cafile %s\nnet_interface 127.0.0.1\n",
                directory.c_str(), directory.c_str(), unsigned(listen), PeerTest::Certificate::get().cert.c_str());
        fclose(config);
        FILE* accounts = fopen((directory + "/accounts").c_str(), "w");
        fprintf(accounts, "<sip:baresip@127.0.0.1;transport=%s>;regint=0;mediaenc=srtp-mand\n", transport);
        fclose(accounts);
    }
};

TEST_F(BaresipTest, DialsOverTcpAndTlsWithSrtpAndHangsUp)
{
    const PeerTest::Certificate& certificate = PeerTest::Certificate::get();
    ASSERT_TRUE(certificate.ok);
    for (const char* transport : {"tcp", "tls"}) {
        SCOPED_TRACE(transport);
        SipTesting::AnsweringHarness::Options options;
        options.tls = true;
        options.certificateFile = certificate.cert;
        options.privateKeyFile = certificate.key;
        options.caFile = certificate.cert;
        auto harness = SipTesting::AnsweringHarness::Create(options, &allocator, &logger);
        ASSERT_NE(harness, nullptr);
        const std::string directory = PeerTest::scratchDirectory();
        writeConfig(directory, transport);
        bool tls = std::string(transport) == "tls";
        std::string target = "sip:service@127.0.0.1:" +
                             std::to_string(tls ? harness->tlsPort() : harness->tcpPort()) + ";transport=" + transport;
        int status = PeerTest::run("cd " + directory + " && HOME=" + directory + " timeout 60 baresip -f " +
                                   directory + " -e \"/dial " + target + "\" -t 6 > " + directory +
                                   "/baresip.log 2>&1");
        auto& control = harness->control();
        EXPECT_EQ(status, 0) << PeerTest::readFile(directory + "/baresip.log");
        EXPECT_EQ(control.count("incomingCall"), 1u) << PeerTest::readFile(directory + "/baresip.log");
        EXPECT_EQ(control.count("callAccepted"), 1u);
        EXPECT_NE(control.lastAnswer().find("a=crypto:"), std::string::npos) << control.lastAnswer();
        EXPECT_TRUE(RecordingCallControl::waitFor(
            [&] { return control.count("callEnded", Sip::CALL_DISCONNECT_REASON_REMOTE_BYE) == 1; }, 20s))
            << PeerTest::readFile(directory + "/baresip.log");
        for (const auto& event : control.events())
            if (event.name == "incomingCall")
                EXPECT_EQ(event.secure, tls);
        EXPECT_TRUE(RecordingCallControl::waitFor([&] { return harness->callsInUse() == 0; }, 20s));
        PeerTest::run("rm -rf " + directory);
    }
}

} // namespace
