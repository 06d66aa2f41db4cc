// Softphones with mandatory SRTP calling through the handler over TCP and TLS:
// baresip and linphone dial our listeners and are answered with our a=crypto
// answer from the application's thread; baresip also answers our SDES offer over
// TCP and TLS. Each call ends by their BYE or ours, and the handler's pools are
// full again afterwards.
#include "server/common/sip_handler/tests/handler_peers_support.h"

#include <algorithm>

#include "protocols/sdp/sdp_writer.h"

#include <unistd.h>

namespace
{

using namespace sip_handler_test;

class SoftphoneCalls : public HandlerPeersTest
{
protected:
    void SetUp() override
    {
        start(20);
        app.contact = [this](bool encrypted) {
            return "sip:service@127.0.0.1:" + std::to_string(port(encrypted)) +
                   (encrypted ? ";transport=tls" : ";transport=tcp");
        };
        app.start(handler, true);
    }
    // Every delivery of every call so far, in call order.
    std::vector<std::string> events()
    {
        return app.locked([&] {
            std::vector<std::string> out;
            for (const ClientCall& call : app.calls)
                out.insert(out.end(), call.events.begin(), call.events.end());
            return out;
        });
    }
    size_t count(const std::string& event)
    {
        const std::vector<std::string> all = events();
        return size_t(std::count(all.begin(), all.end(), event));
    }
    // The ACK of our 200 OK reached the call (with or without a description).
    size_t acknowledged()
    {
        const std::vector<std::string> all = events();
        return size_t(std::count_if(all.begin(), all.end(),
                                    [](const std::string& e) { return e.rfind("accepted", 0) == 0; }));
    }
    // The call is gone from the handler and the stack let go of its connection.
    void expectReleased()
    {
        EXPECT_TRUE(waitFor([&] { return server_sip_handler_num_call_objects_active_call.load() == active_before; },
                            60000ms));
        expectPoolsFull();
    }
    void expectPoolsFull()
    {
        EXPECT_TRUE(waitFor(
            [&] {
                handler->writeSipStackNetworkBuffersInfo();
                return buffersLine() == "SIP connections free = 20, tx buffers free = 25";
            },
            60000ms))
            << buffersLine();
    }
    uint16_t port(bool tls) const { return tls ? tls_server->getPort() : server->getPort(); }
    // Our call with an SDES offer to `to`, made as the application makes it.
    ServerSipHandlerCallInterface* dial(ClientCall* client, const std::string& to, bool tls)
    {
        SessionDescription* offer = parseSdp(localSdp());
        if (offer == nullptr)
            return nullptr;
        Sip::CallParameters p{};
        p.encrypted = tls;
        p.encryptedMedia = true;
        snprintf(p.toUri, sizeof(p.toUri), "%s", to.c_str());
        snprintf(p.fromUri, sizeof(p.fromUri), "sip:service@127.0.0.1");
        // The stack adds the transport parameter itself.
        snprintf(p.contact, sizeof(p.contact), "<sip:service@127.0.0.1:%u>", unsigned(port(tls)));
        p.sessionDescription = offer;
        ServerSipHandlerCallInterface* call = app.locked([&] { return handler->createOutgoingCall(client, &p); });
        sipHandlerFreeDescription(offer);
        return call;
    }
    // The peer's answer to our offer as delivered to the call ("" before it).
    std::string answerOf(ClientCall& client)
    {
        return app.locked([&] {
            for (const std::string& event : client.events)
                if (event == "sd" && !client.descriptions.empty()) {
                    char text[4096] = {};
                    writeSdp(text, sizeof(text), client.descriptions.back());
                    return std::string(text);
                }
            return std::string();
        });
    }

    const std::string remote_bye = "teardown:" + std::to_string(unsigned(Sip::CALL_DISCONNECT_REASON_REMOTE_BYE));
};

TEST_F(SoftphoneCalls, BaresipDialsOverTcpAndTlsAndHangsUp)
{
    const async_test::TestCertificate& certificate = async_test::TestCertificate::get();
    for (const char* transport : {"tcp", "tls"}) {
        SCOPED_TRACE(transport);
        const bool tls = std::string(transport) == "tls";
        const std::string home = directory + "/" + transport;
        PeerTest::run("mkdir -p " + home);
        FILE* config = fopen((home + "/config").c_str(), "w");
        ASSERT_NE(config, nullptr);
        fprintf(config,
                "module_path /usr/lib/baresip/modules\n"
                "module g711.so\nmodule ausine.so\nmodule aufile.so\nmodule srtp.so\n"
                "module_app account.so\nmodule_app menu.so\n"
                "audio_source ausine,440\naudio_player aufile,%s/received.wav\naudio_alert aufile,%s/alert.wav\n"
                "ausrc_srate 48000\nausrc_channels 2\nauplay_srate 48000\n"
                "sip_listen 127.0.0.1:%u\nsip_cafile %s\nnet_interface 127.0.0.1\n",
                home.c_str(), home.c_str(), unsigned(PeerTest::freePort()), certificate.cert.c_str());
        fclose(config);
        FILE* accounts = fopen((home + "/accounts").c_str(), "w");
        ASSERT_NE(accounts, nullptr);
        fprintf(accounts, "<sip:baresip@127.0.0.1;transport=%s>;regint=0;mediaenc=srtp-mand\n", transport);
        fclose(accounts);
        const size_t calls = app.locked([&] { return app.calls.size(); });
        const size_t byes = count(remote_bye);
        const size_t acks = acknowledged();
        const std::string target = "sip:service@127.0.0.1:" + std::to_string(port(tls)) + ";transport=" + transport;
        // baresip quits after 6 s, hanging up with a BYE.
        const int status = PeerTest::run("cd " + home + " && HOME=" + home + " timeout 60 baresip -f " + home +
                                         " -e \"/dial " + target + "\" -t 6 > " + home + "/baresip.log 2>&1");
        const std::string peer_log = PeerTest::readFile(home + "/baresip.log");
        EXPECT_EQ(status, 0) << peer_log;
        EXPECT_EQ(app.locked([&] { return app.calls.size(); }), calls + 1) << peer_log;
        // With SRTP mandatory baresip only establishes the call on our a=crypto answer.
        EXPECT_NE(peer_log.find("SRTP is Enabled"), std::string::npos) << peer_log;
        EXPECT_NE(peer_log.find("Call established"), std::string::npos) << peer_log;
        EXPECT_EQ(acknowledged(), acks + 1) << ::testing::PrintToString(events());
        EXPECT_TRUE(waitFor([&] { return count(remote_bye) == byes + 1; }, 30000ms))
            << ::testing::PrintToString(events()) << peer_log;
        expectReleased();
    }
}

TEST_F(SoftphoneCalls, LinphoneDialsOverTcpAndTlsAndEitherSideHangsUp)
{
    PeerTest::LinphoneCshLock linphonecsh;
    const async_test::TestCertificate& certificate = async_test::TestCertificate::get();
    for (const char* transport : {"tcp", "tls"}) {
        SCOPED_TRACE(transport);
        const bool tls = std::string(transport) == "tls";
        // linphone opens no SIP port unless its data directory is writable.
        const std::string home = directory + "/" + transport;
        PeerTest::run("mkdir -p " + home + "/.local/share/linphone");
        const uint16_t sip_port = PeerTest::freePort(), rtp_port = PeerTest::freePort(SOCK_DGRAM);
        FILE* rc = fopen((home + "/rc").c_str(), "w");
        ASSERT_NE(rc, nullptr);
        fprintf(rc,
                "[sip]\nmedia_encryption=srtp\nsip_port=-1\nsip_tcp_port=%u\nsip_tls_port=%u\nuse_ipv6=0\n"
                "bind_address=127.0.0.1\nverify_server_certs=0\nverify_server_cn=0\nroot_ca=%s\n"
                "[net]\nmtu=1300\n[rtp]\naudio_rtp_port=%u\n[sound]\nplayback_dev_id=\ncapture_dev_id=\n",
                unsigned(tls ? 0 : sip_port), unsigned(tls ? sip_port : 0), certificate.cert.c_str(),
                unsigned(rtp_port));
        fclose(rc);
        const std::string env = "HOME=" + home + " ";
        const std::string log = " >> " + home + "/linphone.log 2>&1";
        ASSERT_EQ(PeerTest::run(env + "timeout 30 linphonecsh init -c " + home + "/rc" + log), 0)
            << PeerTest::readFile(home + "/linphone.log");
        const size_t calls = app.locked([&] { return app.calls.size(); });
        const size_t byes = count(remote_bye);
        const size_t acks = acknowledged();
        const std::string target = "sip:service@127.0.0.1:" + std::to_string(port(tls)) + ";transport=" + transport;
        bool dialled = false;
        for (int attempt = 0; attempt < 50 && !dialled; ++attempt) {
            dialled = PeerTest::run(env + "timeout 10 linphonecsh dial '" + target + "'" + log) == 0;
            if (!dialled)
                usleep(100000);
        }
        // linphone acknowledges our 200 OK only when it took our SDES answer.
        const bool established = dialled && waitFor([&] { return acknowledged() == acks + 1; }, 30000ms);
        EXPECT_TRUE(established) << ::testing::PrintToString(events()) << PeerTest::readFile(home + "/linphone.log");
        EXPECT_EQ(app.locked([&] { return app.calls.size(); }), calls + 1);
        if (established) {
            if (tls) {
                // We hang up.
                ServerSipHandlerCallInterface* call = app.locked([&] {
                    ServerSipHandlerCallInterface* made = app.calls.back().m_call;
                    app.calls.back().m_call = nullptr;
                    return made;
                });
                ASSERT_NE(call, nullptr);
                app.post([call] { call->DestroySipHandlerCall(Sip::CALL_END_REASON_NONE); });
            } else {
                PeerTest::run(env + "timeout 10 linphonecsh generic terminate" + log);
                EXPECT_TRUE(waitFor([&] { return count(remote_bye) == byes + 1; }, 30000ms))
                    << ::testing::PrintToString(events()) << PeerTest::readFile(home + "/linphone.log");
            }
            expectReleased();
        }
        PeerTest::run(env + "timeout 10 linphonecsh exit" + log);
        // A daemon that missed the exit would answer the next run's commands.
        PeerTest::run("pkill -9 -f '[l]inphonec --pipe .*" + home + "/rc' || true");
    }
}

// baresip with mandatory SRTP and automatic answer takes our call over TCP and
// over TLS (its certificate verified against the run's test certificate); we hang up.
TEST_F(SoftphoneCalls, BaresipAnswersOurCallOverTcpAndTls)
{
    const async_test::TestCertificate& certificate = async_test::TestCertificate::get();
    setTrusted(certificate.cert);
    struct Untrust
    {
        ~Untrust() { setTrusted(""); }
    } untrust;
    const std::string both = directory + "/both.pem";
    PeerTest::run("cat " + certificate.cert + " " + certificate.key + " > " + both);
    for (const char* transport : {"tcp", "tls"}) {
        SCOPED_TRACE(transport);
        const bool tls = std::string(transport) == "tls";
        const std::string home = directory + "/callee-" + transport;
        PeerTest::run("mkdir -p " + home);
        const uint16_t listen = PeerTest::freePortPair();
        FILE* config = fopen((home + "/config").c_str(), "w");
        ASSERT_NE(config, nullptr);
        fprintf(config,
                "module_path /usr/lib/baresip/modules\n"
                "module g711.so\nmodule ausine.so\nmodule aufile.so\nmodule srtp.so\n"
                "module_app account.so\nmodule_app menu.so\n"
                "audio_source ausine,440\naudio_player aufile,%s/received.wav\naudio_alert aufile,%s/alert.wav\n"
                "ausrc_srate 48000\nausrc_channels 2\nauplay_srate 48000\n"
                "sip_listen 127.0.0.1:%u\nsip_certificate %s\nsip_cafile %s\nnet_interface 127.0.0.1\n",
                home.c_str(), home.c_str(), unsigned(listen), both.c_str(), certificate.cert.c_str());
        fclose(config);
        FILE* accounts = fopen((home + "/accounts").c_str(), "w");
        ASSERT_NE(accounts, nullptr);
        fprintf(accounts, "<sip:baresip@127.0.0.1;transport=%s>;regint=0;mediaenc=srtp-mand;answermode=auto\n",
                transport);
        fclose(accounts);
        // baresip's TLS listens one port above its plain one.
        const uint16_t peer_port = tls ? uint16_t(listen + 1) : listen;
        PeerTest::Background baresip("env HOME=" + home + " baresip -f " + home + " > " + home + "/baresip.log 2>&1");
        ASSERT_TRUE(PeerTest::waitForListener(peer_port)) << PeerTest::readFile(home + "/baresip.log");

        ClientCall client(&app, nullptr);
        ServerSipHandlerCallInterface* call = dial(
            &client, "sip:baresip@127.0.0.1:" + std::to_string(peer_port) + ";transport=" + transport, tls);
        ASSERT_NE(call, nullptr);
        const bool accepted = waitFor([&] { return !answerOf(client).empty(); }, 30000ms);
        EXPECT_TRUE(accepted) << app.locked([&] { return ::testing::PrintToString(client.events); })
                              << PeerTest::readFile(home + "/baresip.log")
                              << ::testing::PrintToString(log.lines());
        const std::string answer = answerOf(client);
        EXPECT_NE(answer.find("a=crypto:1 AES_CM_128_HMAC_SHA1_80 inline:"), std::string::npos) << answer;
        EXPECT_NE(answer.find("RTP/SAVP"), std::string::npos) << answer;
        app.post([call] { call->DestroySipHandlerCall(Sip::CALL_END_REASON_NONE); });
        expectReleased();
        // baresip heard our BYE.
        EXPECT_TRUE(waitFor(
            [&] { return PeerTest::readFile(home + "/baresip.log").find("session closed") != std::string::npos; },
            30000ms))
            << PeerTest::readFile(home + "/baresip.log");
    }
}

// linphone with SRTP and automatic answer takes our call over TCP (its SIP stack
// drops incoming TLS connections); we hang up and linphone answers our BYE.
TEST_F(SoftphoneCalls, LinphoneAnswersOurCallOverTcp)
{
    const std::string home = directory + "/linphone-callee";
    PeerTest::run("mkdir -p " + home);
    const uint16_t sip_port = PeerTest::freePort(), rtp_port = PeerTest::freePort(SOCK_DGRAM);
    FILE* rc = fopen((home + "/rc").c_str(), "w");
    ASSERT_NE(rc, nullptr);
    fprintf(rc,
            "[sip]\nmedia_encryption=srtp\nsip_port=-1\nsip_tcp_port=%u\nsip_tls_port=0\nuse_ipv6=0\n"
            "bind_address=127.0.0.1\n[net]\nmtu=1300\n[rtp]\naudio_rtp_port=%u\n"
            "[sound]\nplayback_dev_id=\ncapture_dev_id=\n",
            unsigned(sip_port), unsigned(rtp_port));
    fclose(rc);
    // linphonecsh finds its daemon through a fixed path in /tmp: ours runs with a
    // private /tmp so that no other linphone is reached, and quits when the stop
    // file appears.
    const std::string stop = "/dev/shm/zq-handler-linphone-stop-" + std::to_string(getpid());
    unlink(stop.c_str());
    const std::string script =
        "RC=\"$(cat " + home + "/rc)\"; mount -t tmpfs none /tmp || exit 1; "
        "mkdir -p /tmp/h/.local/share/linphone; printf '%s\\n' \"$RC\" > /tmp/h/rc; export HOME=/tmp/h; "
        "timeout 30 linphonecsh init -a -c /tmp/h/rc || exit 1; "
        "for i in $(seq 600); do [ -e " + stop + " ] && break; sleep 0.1; done; timeout 10 linphonecsh exit";
    FILE* out = fopen((home + "/run.sh").c_str(), "w");
    ASSERT_NE(out, nullptr);
    fputs(script.c_str(), out);
    fclose(out);
    {
        // As root no user namespace is needed (and a chroot refuses one).
        const std::string unshare = geteuid() == 0 ? "unshare -m" : "unshare -rm";
        PeerTest::Background linphone(unshare + " sh " + home + "/run.sh > " + home + "/linphone.log 2>&1");
        const bool listening = PeerTest::waitForListener(sip_port);
        EXPECT_TRUE(listening) << PeerTest::readFile(home + "/linphone.log");
        if (listening) {
            ClientCall client(&app, nullptr);
            ServerSipHandlerCallInterface* call =
                dial(&client, "sip:linphone@127.0.0.1:" + std::to_string(sip_port) + ";transport=tcp", false);
            ASSERT_NE(call, nullptr);
            EXPECT_TRUE(waitFor([&] { return !answerOf(client).empty(); }, 30000ms))
                << app.locked([&] { return ::testing::PrintToString(client.events); })
                << PeerTest::readFile(home + "/linphone.log") << ::testing::PrintToString(log.lines());
            const std::string answer = answerOf(client);
            EXPECT_NE(answer.find("a=crypto:1 AES_CM_128_HMAC_SHA1_80 inline:"), std::string::npos) << answer;
            app.post([call] { call->DestroySipHandlerCall(Sip::CALL_END_REASON_NONE); });
            EXPECT_TRUE(waitFor(
                [&] { return server_sip_handler_num_call_objects_active_call.load() == active_before; }, 60000ms));
        }
        PeerTest::run("touch " + stop);
        // Give linphone its moment to quit before its group is stopped.
        for (int i = 0;
             i < 100 && PeerTest::run("ss -ltnH 'sport = :" + std::to_string(sip_port) + "' | grep -q LISTEN") == 0; ++i)
            usleep(100000);
    }
    unlink(stop.c_str());
    // linphone keeps its connection until it quits; then the pools are full again.
    expectPoolsFull();
}

} // namespace
