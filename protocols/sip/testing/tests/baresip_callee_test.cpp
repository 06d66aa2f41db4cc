// baresip with mandatory SRTP and automatic answer takes our call over TCP
// and over TLS (its certificate checked against the one made for the run):
// our SDES offer is answered with its own a=crypto line and the call is
// established, then hung up by us.
#include "protocols/sip/testing/tests/usage_test_support.h"

namespace
{

using namespace std::chrono_literals;
using namespace UsageTest;
using BaresipCallee = UsageFixture;

// One PCMU stream over RTP/SAVP with one crypto attribute. The test checks only that the answer
// carries a crypto line of the same suite, not its key.
const char* kSdesOffer = "v=0\r\no=- 1 1 IN IP4 127.0.0.1\r\ns=-\r\nc=IN IP4 127.0.0.1\r\nt=0 0\r\n"
                         "m=audio 40000 RTP/SAVP 0\r\na=rtpmap:0 PCMU/8000\r\n"
                         "a=crypto:1 AES_CM_128_HMAC_SHA1_80 inline:WVNfX19zZW1jdGwgKCkgewkyMjA7fQp9CnVubGVz\r\n";

TEST_F(BaresipCallee, AnswersOurSdesOfferOverTcpAndTls)
{
    const PeerTest::Certificate& certificate = PeerTest::Certificate::get();
    ASSERT_TRUE(certificate.ok);
    // The TLS transport is made here, and the plain one comes from the fixture as tcp.
    auto tls = RealTcpTransport::Create(stack, true);
    ASSERT_TRUE(tls);
    setTrustedCertificates(certificate.cert);
    // The destructor clears the trusted certificates even when an ASSERT leaves the test early.
    struct Untrust
    {
        ~Untrust() { setTrustedCertificates(""); }
    } untrust;
    stack->setNetworkProviders(tcp->provider(), nullptr, tls->provider());
    stack->setListenPorts(tcp->port(), tls->port());
    // baresip presents the same certificate, so our check of it holds.
    std::string both = directory + "/both.pem";
    // The certificate and key are joined into one file for the peer's sip_certificate setting.
    PeerTest::run("cat " + certificate.cert + " " + certificate.key + " > " + both);

    for (const char* transport : {"tcp", "tls"}) {
        SCOPED_TRACE(transport);
        bool secure = std::string(transport) == "tls";
        std::string home = directory + "/" + transport;
        PeerTest::run("mkdir -p " + home);
        uint16_t listen = PeerTest::freePortPair();
        FILE* config = fopen((home + "/config").c_str(), "w");
        fprintf(config,
                "module_path /usr/lib/baresip/modules\n"
                "module g711.so\nmodule ausine.so\nmodule aufile.so\nmodule srtp.so\n"
                "module_app account.so\nmodule_app menu.so\n"
                "audio_source ausine,440\naudio_player aufile,%s/received.wav\naudio_alert aufile,%s/alert.wav\n"
                "ausrc_srate 48000\nausrc_channels 2\nauplay_srate 48000\nsip_listen 127.0.0.1:%u\nsip_certificate %s\nsip_cafile %s\nnet_interface 127.0.0.1\n",
                home.c_str(), home.c_str(), unsigned(listen), both.c_str(), certificate.cert.c_str());
        fclose(config);
        FILE* accounts = fopen((home + "/accounts").c_str(), "w");
        fprintf(accounts, "<sip:baresip@127.0.0.1;transport=%s>;regint=0;mediaenc=srtp-mand;answermode=auto\n",
                transport);
        fclose(accounts);
        // TLS listens one port above the plain one.
        uint16_t port = secure ? uint16_t(listen + 1) : listen;
        PeerTest::Background baresip("env HOME=" + home + " baresip -f " + home + " > " + home + "/baresip.log 2>&1");
        ASSERT_TRUE(PeerTest::waitForListener(port)) << PeerTest::readFile(home + "/baresip.log");

        // control is never cleared, so each pass waits for one more acceptance than before. After
        // the TCP pass the count is 1, and the TLS pass waits for 2.
        int acceptedBefore = control.count("callAccepted");
        SessionDescription* offer = parseSdp(kSdesOffer);
        ASSERT_NE(offer, nullptr);
        Sip::CallParameters p = parameters(offer);
        // Signalling is encrypted only in the TLS pass. Media is encrypted in both.
        p.encrypted = secure;
        p.encryptedMedia = true;
        snprintf(p.toUri, sizeof(p.toUri), "sip:baresip@127.0.0.1:%u;transport=%s", port, transport);
        // The Contact names our listener for the same transport, so requests from the peer come
        // back over it.
        snprintf(p.contact, sizeof(p.contact), "<sip:caller@127.0.0.1:%u>", secure ? tls->port() : tcp->port());
        uint64_t handle = stack->makeCall(&p);
        SessionDescription::free(offer);
        ASSERT_NE(handle, 0u);
        // Polls every 20 ms for up to 30 s.
        auto deadline = std::chrono::steady_clock::now() + 30s;
        while (control.count("callAccepted") == acceptedBefore && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(20ms);
        EXPECT_EQ(control.count("callAccepted"), acceptedBefore + 1) << PeerTest::readFile(home + "/baresip.log");
        std::string answer = control.lastAnswer();
        EXPECT_NE(answer.find("a=crypto:1 AES_CM_128_HMAC_SHA1_80 inline:"), std::string::npos) << answer;
        EXPECT_NE(answer.find("RTP/SAVP"), std::string::npos) << answer;
        EXPECT_TRUE(stack->endCall(handle, Sip::CALL_END_REASON_NONE));
        Sip::Stats stats{};
        deadline = std::chrono::steady_clock::now() + 30s;
        // After our hangup, polls until the stack holds no calls or 30 s pass.
        do {
            std::this_thread::sleep_for(20ms);
            stack->getStats(&stats);
        } while (stats.callsInUse != 0 && std::chrono::steady_clock::now() < deadline);
        EXPECT_EQ(stats.callsInUse, 0u);
        // Because control accumulates, a callEnded event from either pass fails this check.
        EXPECT_EQ(control.values("callEnded"), std::vector<uint32_t>{}) << "the call ended before we hung up";
    }
    tls.reset();
}

} // namespace
