// linphone with SRTP, started to answer by itself, takes our call with our
// SDES offer over TCP: its answer carries its own a=crypto line, the call is
// established, and our BYE ends it. (Not over TLS: linphone's SIP stack
// drops every incoming TLS connection, logging "New connection arriving on
// TLS, not handled !", so it can only call out over TLS.)
#include "protocols/sip/testing/tests/usage_test_support.h"

namespace
{

using namespace std::chrono_literals;
using namespace UsageTest;
class LinphoneCallee : public UsageFixture
{
protected:
    void answerCall(const char* transport);
};

const char* kSdesOffer = "v=0\r\no=- 1 1 IN IP4 127.0.0.1\r\ns=-\r\nc=IN IP4 127.0.0.1\r\nt=0 0\r\n"
                         "m=audio 40000 RTP/SAVP 0\r\na=rtpmap:0 PCMU/8000\r\n"
                         "a=crypto:1 AES_CM_128_HMAC_SHA1_80 inline:WVNfX19zZW1jdGwgKCkgewkyMjA7fQp9CnVubGVz\r\n";

TEST_F(LinphoneCallee, AnswersOurSdesOfferOverTcp)
{
    answerCall("tcp");
}

void LinphoneCallee::answerCall(const char* transport)
{
    bool secure = std::string(transport) == "tls";
    // linphone opens no SIP port unless its data directory is writable.
    const std::string home = directory + "/linphone-" + transport;
    PeerTest::run("mkdir -p " + home + "/.local/share/linphone");
    const uint16_t sipPort = PeerTest::freePort(), rtpPort = PeerTest::freePort(SOCK_DGRAM);
    FILE* rc = fopen((home + "/rc").c_str(), "w");
    fprintf(rc,
            "[sip]\nmedia_encryption=srtp\nsip_port=-1\nsip_tcp_port=%u\nsip_tls_port=%u\nuse_ipv6=0\n"
            "bind_address=127.0.0.1\n[net]\nmtu=1300\n[rtp]\n"
            "audio_rtp_port=%u\n[sound]\nplayback_dev_id=\ncapture_dev_id=\n",
            unsigned(secure ? 0 : sipPort), unsigned(secure ? sipPort : 0), unsigned(rtpPort));
    fclose(rc);
    // linphonecsh finds its daemon through a fixed path in /tmp: ours runs
    // with a private /tmp so that no other linphone is reached, and quits
    // when the stop file appears.
    const std::string stop = "/dev/shm/zq-linphone-stop-" + std::to_string(getpid()) + "-" + transport;
    unlink(stop.c_str());
    const std::string script =
        "RC=\"$(cat " + home + "/rc)\"; mount -t tmpfs none /tmp || exit 1; "
        "mkdir -p /tmp/h/.local/share/linphone; printf '%s\\n' \"$RC\" > /tmp/h/rc; export HOME=/tmp/h; "
        "timeout 30 linphonecsh init -a -c /tmp/h/rc || exit 1; "
        "for i in $(seq 600); do [ -e " + stop + " ] && break; sleep 0.1; done; timeout 10 linphonecsh exit";
    FILE* out = fopen((home + "/run.sh").c_str(), "w");
    fputs(script.c_str(), out);
    fclose(out);
    // As root no user namespace is needed (and a chroot refuses one).
    const std::string unshare = geteuid() == 0 ? "unshare -m" : "unshare -rm";
    PeerTest::Background linphone(unshare + " sh " + home + "/run.sh > " + home + "/linphone.log 2>&1");
    bool listening = PeerTest::waitForListener(sipPort);
    EXPECT_TRUE(listening) << PeerTest::readFile(home + "/linphone.log");

    if (listening) {
        SessionDescription* offer = parseSdp(kSdesOffer);
        ASSERT_NE(offer, nullptr);
        Sip::CallParameters p = parameters(offer);
        p.encrypted = secure;
        p.encryptedMedia = true;
        snprintf(p.toUri, sizeof(p.toUri), "sip:linphone@127.0.0.1:%u;transport=%s", sipPort, transport);
        snprintf(p.contact, sizeof(p.contact), "<sip:caller@127.0.0.1:%u>", secure ? stack->getListenPortTls()
                                                                                  : stack->getListenPortTcp());
        uint64_t handle = stack->makeCall(&p);
        SessionDescription::free(offer);
        ASSERT_NE(handle, 0u);
        int before = control.count("callAccepted");
        auto until = std::chrono::steady_clock::now() + 30s;
        while (control.count("callAccepted") == before && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(20ms);
        EXPECT_EQ(control.count("callAccepted"), before + 1) << PeerTest::readFile(home + "/linphone.log");
        std::string answer = control.lastAnswer();
        EXPECT_NE(answer.find("a=crypto:1 AES_CM_128_HMAC_SHA1_80 inline:"), std::string::npos) << answer;
        EXPECT_TRUE(stack->endCall(handle, Sip::CALL_END_REASON_NONE));
        Sip::Stats stats{};
        auto deadline = std::chrono::steady_clock::now() + 30s;
        do {
            std::this_thread::sleep_for(20ms);
            stack->getStats(&stats);
        } while (stats.callsInUse != 0 && std::chrono::steady_clock::now() < deadline);
        EXPECT_EQ(stats.callsInUse, 0u) << "our BYE was not answered";
        EXPECT_EQ(control.values("callEnded"), std::vector<uint32_t>{});
    }
    PeerTest::run("touch " + stop);
    // Give linphone its moment to quit before its group is stopped.
    for (int i = 0; i < 100 && PeerTest::run("ss -ltnH 'sport = :" + std::to_string(sipPort) + "' | grep -q LISTEN") == 0;
         ++i)
        usleep(100000);
    unlink(stop.c_str());
}

} // namespace
