// linphone as the caller, with SDES mandatory: over TCP from an allowed address and
// over TLS with a client certificate from the trusted authority, it gets our
// receive-only crypto answer and runs its audio; over TCP our BYE ends the call,
// over TLS linphone's does (linphone resets incoming TLS connections, so our BYE
// could not reach it). Either way the call's RTP ports are free again and the call
// count returns to none.
//
// linphone's media library has no MP4A-LATM, the only audio we answer; the test
// builds a stand-in codec plugin and loads it into linphone through a private
// mount namespace over the plugin folder.
#include "apps/quenda/build/tests/quenda_process.h"

#include <cstdio>
#include <regex>

namespace {

using namespace quenda_test;

// True when nothing holds the UDP port on loopback.
bool udpPortFree(uint16_t port)
{
    const int fd = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool free = bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0;
    close(fd);
    return free;
}

// linphonec in its own plugin namespace, fed commands on its standard input.
class Linphone
{
public:
    explicit Linphone(const ScratchDir& dir) : m_dir(dir) {}
    ~Linphone()
    {
        if (m_in != nullptr) {
            command("quit");
            pclose(m_in);
        }
    }

    // Builds the plugin and writes the configuration; extra lines go to [sip].
    bool prepare(const std::string& transportLines, const std::string& extraSections = "")
    {
        if (run("cc -shared -fPIC -o '" + m_dir.file("libmsquendalatm.so") + "' '" +
                scenario("linphone_latm_codec.c") + "' -lmediastreamer -lortp -lbctoolbox > '" +
                m_dir.file("plugin.txt") + "' 2>&1") != 0)
            return false;
        // linphone opens no SIP port unless its data directory is writable.
        run("mkdir -p '" + m_dir.file("home/.local/share/linphone") + "'");
        rtpPort = freePort(SOCK_DGRAM);
        writeFile(m_dir.file("linphonerc"),
                  "[sip]\n" + transportLines +
                      "bind_address=127.0.0.1\nuse_ipv6=0\n"
                      "media_encryption=srtp\nmedia_encryption_mandatory=1\n"
                      "[rtp]\nbind_address=127.0.0.1\naudio_rtp_port=" +
                      std::to_string(rtpPort) +
                      "\n[sound]\nechocancellation=0\nplayback_dev_id=\ncapture_dev_id=\n"
                      "[video]\nenabled=0\ncapture=0\ndisplay=0\n"
                      // The audio we answer, with the AAC object our answer matches on.
                      "[audio_codec_0]\nmime=MP4A-LATM\nrate=90000\nchannels=1\nenabled=1\n"
                      "recv_fmtp=bitrate=64000;profile-level-id=24;object=23\n" +
                      extraSections);
        return true;
    }

    void start(uint16_t listenPort, const char* transport)
    {
        m_in = popen(("cd '" + m_dir.path() + "' && HOME='" + m_dir.file("home") + "' timeout 120 /usr/bin/unshare -m '" +
                      scenario("linphone_plugins_namespace.sh") + "' '" + m_dir.file("libmsquendalatm.so") +
                      "' linphonec -c '" + m_dir.file("linphonerc") + "' -d 5 > '" + m_dir.file("linphone.txt") +
                      "' 2>&1")
                         .c_str(),
                     "w");
        ASSERT_NE(m_in, nullptr);
        ASSERT_TRUE(waitForLog("Creating listening point")) << log();
        ASSERT_TRUE(waitForLog(std::string(":") + std::to_string(listenPort) + ";transport=" + transport)) << log();
        ASSERT_NE(log().find("Plugin loaded (libmsquendalatm.so)"), std::string::npos) << log();
    }

    void command(const std::string& line)
    {
        fputs((line + "\n").c_str(), m_in);
        fflush(m_in);
    }

    std::string log() const { return readFile(m_dir.file("linphone.txt")); }
    bool waitForLog(const std::string& text) const
    {
        return waitFor([&] { return log().find(text) != std::string::npos; });
    }

    // Our answer as linphone received it: from our origin line to the end of its body.
    std::string answer() const
    {
        const std::string all = log();
        const size_t at = all.find("o=Quenda");
        if (at == std::string::npos)
            return "";
        const size_t end = all.find("\n\n", at);
        return all.substr(at, end == std::string::npos ? std::string::npos : end - at);
    }

    uint16_t rtpPort = 0;

private:
    const ScratchDir& m_dir;
    FILE* m_in = nullptr;
};

// The answer is receive-only SDES on a real audio port; returns that port (0 when not).
uint16_t checkCryptoAnswer(const std::string& answer)
{
    EXPECT_NE(answer.find("a=recvonly"), std::string::npos) << answer;
    EXPECT_TRUE(std::regex_search(answer, std::regex("a=crypto:[0-9]+ AES_CM_128_HMAC_SHA1_80 inline:")))
        << answer;
    EXPECT_EQ(answer.find("a=crypto:", answer.find("a=crypto:") + 1), std::string::npos)
        << "one crypto line: " << answer;
    EXPECT_TRUE(std::regex_search(answer, std::regex("a=rtpmap:[0-9]+ MP4A-LATM/90000"))) << answer;
    std::smatch port;
    if (!std::regex_search(answer, port, std::regex("m=audio ([0-9]+) RTP/SAVP")))
        return 0;
    return uint16_t(std::stoi(port[1]));
}

class QuendaLinphone : public ::testing::Test
{
protected:
    ScratchDir dir;
    QuendaProcess quenda{dir};
    Linphone linphone{dir};
};

TEST_F(QuendaLinphone, TcpCallGetsOurCryptoAnswerAndOurByeEndsIt)
{
    const uint16_t sipPort = freePort();
    const uint16_t linphonePort = freePort();
    quenda.start({dummyBinary(), "-local-address", "127.0.0.1", "-sip-port", std::to_string(sipPort), "-sips-port",
                  "0"});
    ASSERT_TRUE(quenda.waitForOutput("TCP async SIP server for 127.0.0.1:" + std::to_string(sipPort) + " now present"))
        << quenda.output();
    ASSERT_TRUE(linphone.prepare("sip_port=-1\nsip_tcp_port=" + std::to_string(linphonePort) + "\nsip_tls_port=-1\n"))
        << readFile(dir.file("plugin.txt"));
    linphone.start(linphonePort, "TCP");
    linphone.command("call sip:quenda@127.0.0.1:" + std::to_string(sipPort) + ";transport=tcp");

    ASSERT_TRUE(linphone.waitForLog("Media streams established")) << linphone.log() << quenda.output();
    const uint16_t audioPort = checkCryptoAnswer(linphone.answer());
    ASSERT_NE(audioPort, 0) << linphone.answer();
    EXPECT_TRUE(quenda.waitForOutput("call 1: answering session description offer")) << quenda.output();
    // No configuration comes from linphone: we end the call, and our BYE reaches it.
    EXPECT_TRUE(quenda.waitForOutput("call 1: local teardown, reason 3")) << quenda.output();
    EXPECT_TRUE(linphone.waitForLog("ended (No error)")) << linphone.log();
    EXPECT_TRUE(waitFor([&] { return udpPortFree(audioPort) && udpPortFree(uint16_t(audioPort + 1)); }));
    EXPECT_TRUE(quenda.waitForOutput("[USAGE] : 0 recordings (0)")) << quenda.output();
    EXPECT_EQ(quenda.count("newIncomingCall"), 1u) << quenda.output();
}

TEST_F(QuendaLinphone, TlsCallWithClientCertificateGetsOurCryptoAnswerAndItsByeEndsIt)
{
    ASSERT_EQ(run("cd '" + dir.path() +
                  "' && mkdir -p trusted"
                  " && openssl req -x509 -newkey rsa:2048 -nodes -keyout ca.key -out trusted/ca.pem -days 30"
                  " -subj /CN=TestCA >/dev/null 2>&1"
                  " && openssl req -x509 -newkey rsa:2048 -nodes -keyout privkey.pem -out cacert.pem -days 30"
                  " -subj /CN=quenda >/dev/null 2>&1"
                  " && openssl req -newkey rsa:2048 -nodes -keyout client.key -out client.csr -subj /CN=conference"
                  " >/dev/null 2>&1"
                  " && openssl x509 -req -in client.csr -CA trusted/ca.pem -CAkey ca.key -CAcreateserial"
                  " -out client.crt -days 30 >/dev/null 2>&1"),
              0);
    // Verification required; the address list admits nobody, so only the certificate can.
    quenda.setConfiguration(
        R"({"tls":{"sip":{"flags":"1","trusted":"ca.pem"}},"streamer":{"sip":{"allowed_peers":"192.0.2.1"}}})");
    const uint16_t sipsPort = freePort();
    const uint16_t linphonePort = freePort();
    quenda.start({"/usr/bin/unshare", "-m", scenario("certs_namespace.sh"), dir.path(), dir.file("trusted"),
                  dummyBinary(), "-local-address", "127.0.0.1", "-sip-port", "0", "-sips-port",
                  std::to_string(sipsPort)});
    ASSERT_TRUE(quenda.waitForOutput("TLS async SIP server for 127.0.0.1:" + std::to_string(sipsPort) +
                                     " now present"))
        << quenda.output();
    // The client certificate goes with the authentication record for our address.
    ASSERT_TRUE(linphone.prepare("sip_port=-1\nsip_tcp_port=-1\nsip_tls_port=" + std::to_string(linphonePort) +
                                     "\nroot_ca=" + dir.file("cacert.pem") + "\nverify_server_certs=0\nverify_server_cn=0\n",
                                 "[auth_info_0]\nusername=linphone\ndomain=127.0.0.1\nclient_cert_chain=" +
                                     dir.file("client.crt") + "\nclient_cert_key=" + dir.file("client.key") + "\n"))
        << readFile(dir.file("plugin.txt"));
    linphone.start(linphonePort, "TLS");
    linphone.command("call sip:quenda@127.0.0.1:" + std::to_string(sipsPort) + ";transport=tls");

    ASSERT_TRUE(linphone.waitForLog("Media streams established")) << linphone.log() << quenda.output();
    // Hung up at once, well inside the two seconds we wait for a configuration.
    linphone.command("terminate");
    const uint16_t audioPort = checkCryptoAnswer(linphone.answer());
    ASSERT_NE(audioPort, 0) << linphone.answer();
    EXPECT_TRUE(quenda.waitForOutput("call 1: supplying contact uri, \"sips:127.0.0.1:" + std::to_string(sipsPort) +
                                     "\""))
        << quenda.output();
    EXPECT_TRUE(quenda.waitForOutput("call 1: remote teardown")) << quenda.output() << linphone.log();
    EXPECT_TRUE(linphone.waitForLog("ended (No error)")) << linphone.log();
    EXPECT_TRUE(waitFor([&] { return udpPortFree(audioPort) && udpPortFree(uint16_t(audioPort + 1)); }));
    EXPECT_TRUE(quenda.waitForOutput("[USAGE] : 0 recordings (0)")) << quenda.output();
    EXPECT_EQ(quenda.output().find("giving up configuration"), std::string::npos) << quenda.output();
    EXPECT_EQ(quenda.count("newIncomingCall"), 1u) << quenda.output();
}

} // namespace
