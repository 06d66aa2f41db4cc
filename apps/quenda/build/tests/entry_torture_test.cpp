// quenda as a process against the torture messages of RFC 4475 over TCP and
// TLS: each gets the final answer the RFC expects (an offer quenda cannot
// record gets 488 with a Warning naming the line), every refusal or drop is
// logged once with the peer's address and port, and a whole call still
// succeeds afterwards over each transport.
#include "apps/quenda/build/tests/quenda_process.h"
#include "protocols/sip/testing/tests/torture_cases.h"

#include <future>
#include <map>
#include <regex>
#include <string>
#include <vector>

namespace {

using namespace quenda_test;
using namespace TortureMessages;

// quenda records only SRTP: an offer of plain RTP gets 488 where a stack
// that answers any offer starts the call (100 first).
std::string finalAnswers(const std::string& answers)
{
    std::string out = answers;
    for (size_t at = out.find("100"); at != std::string::npos; at = out.find("100", at))
        out.replace(at, 3, "488");
    return out;
}

// An SDES offer quenda takes, with the connection line given.
std::string sdesInvite(const std::string& callId, const std::string& connection, const std::string& transport,
                       uint16_t port)
{
    return wire("INVITE sip:quenda@127.0.0.1:" + std::to_string(port) + ";transport=" + transport +
                " SIP/2.0\nVia: SIP/2.0/" + transport + " 127.0.0.1:5999;branch=z9hG4bK" + callId +
                "\nFrom: <sip:conference@127.0.0.1>;tag=t1\nTo: <sip:quenda@127.0.0.1>\nCall-ID: " + callId +
                "\nCSeq: 1 INVITE\nContact: <sip:conference@127.0.0.1:5999;transport=" + transport +
                ">\nMax-Forwards: 70\nContent-Type: application/sdp\nContent-Length: [len]\n\n"
                "v=0\no=- 1 1 IN IP4 127.0.0.1\ns=-\n" + connection + "\nt=0 0\nm=audio 40000 RTP/SAVP 107\n"
                "a=rtpmap:107 MP4A-LATM/90000\na=fmtp:107 bitrate=64000;profile-level-id=24;object=23\n"
                "a=crypto:1 AES_CM_128_HMAC_SHA1_80 inline:WVNfX19zZW1jdGwgKCkgewkyMjA7fQp9CnVubGVz\n"
                "m=video 40002 RTP/SAVP 116\na=rtpmap:116 H264/90000\n"
                "a=fmtp:116 profile-level-id=42e01f;packetization-mode=1\n"
                "a=crypto:1 AES_CM_128_HMAC_SHA1_80 inline:WVNfX19zZW1jdGwgKCkgewkyMjA7fQp9CnVubGVz\n");
}

// The value of the message's first Call-ID header ("" when none).
std::string callIdOf(const std::string& message)
{
    static const std::regex header("(?:^|\r\n)(?:call-id|i)[ \t]*:[ \t]*([^\r\n]*)", std::regex::icase);
    std::smatch found;
    return std::regex_search(message, found, header) ? found[1].str() : "";
}

std::string statusOf(const std::string& head)
{
    return head == "NONE" ? head : head.substr(8, 3);
}

class QuendaTortureMessages : public ::testing::Test
{
protected:
    ScratchDir dir;
    QuendaProcess quenda{dir};
};

TEST_F(QuendaTortureMessages, AnsweredAsTheRfcSaysAndEveryRefusalLoggedWithThePeerOverTcpAndTls)
{
    ASSERT_EQ(run("cd '" + dir.path() +
                  "' && openssl req -x509 -newkey rsa:2048 -nodes -keyout privkey.pem -out cacert.pem -days 30 "
                  "-subj /CN=quenda >/dev/null 2>&1"),
              0);
    quenda.setConfiguration(R"({"tls":{"sip":{"flags":"0"}}})");
    const uint16_t sipPort = freePort();
    const uint16_t sipsPort = freePort();
    quenda.start({dummyBinary(), "-local-address", "127.0.0.1", "-sip-port", std::to_string(sipPort), "-sips-port",
                  std::to_string(sipsPort)});
    ASSERT_TRUE(quenda.waitForOutput("TLS async SIP server for 127.0.0.1:" + std::to_string(sipsPort) +
                                     " now present"))
        << quenda.output();
    ASSERT_TRUE(quenda.waitForOutput("numMediaFrameworkActive = 1")) << quenda.output();
    const std::map<std::string, uint16_t> ports = {{"tcp", sipPort}, {"tls", sipsPort}};

    struct Sent
    {
        std::string name;
        std::string bytes;
        std::string answers;  // allowed final statuses, "|" between them
        std::string contains; // a text the answer must hold
    };
    std::map<std::string, std::vector<Sent>> sent;
    std::map<std::string, std::string> files;
    for (const auto& [transport, port] : ports) {
        std::vector<Sent>& list = sent[transport];
        for (const TortureCase& c : cases())
            list.push_back({c.name, withCallIdPrefix(wire(c.message), transport + "."), finalAnswers(c.answers),
                            c.contains});
        // An offer quenda could record but for its connection address.
        list.push_back({"badaddr", sdesInvite(transport + ".badaddr.5yq2", "c=IN IP4 999.1.2.3", transport, port),
                        "488", "Warning: 399 127.0.0.1 \"c=IN IP4 999.1.2.3: not a usable address\""});
        // An ACK outside any call is never answered.
        list.push_back({"strayack",
                        wire("ACK sip:quenda@127.0.0.1 SIP/2.0\nVia: SIP/2.0/TCP 127.0.0.1:5999;branch=z9hG4bKsa1\n"
                             "From: <sip:a@127.0.0.1>;tag=s1\nTo: <sip:quenda@127.0.0.1>;tag=s2\nCall-ID: " +
                             transport + ".strayack.2k3\nCSeq: 1 ACK\nMax-Forwards: 70\nContent-Length: 0\n\n"),
                        "NONE", ""});
        run("mkdir -p '" + dir.file(transport) + "'");
        for (const Sent& s : list) {
            const std::string path = dir.file(transport + "/" + s.name);
            std::ofstream(path, std::ios::binary) << s.bytes;
            files[transport] += " '" + path + "'";
        }
    }
    const std::string client =
        "/usr/bin/python3 " + std::string(ZQ_SIP_TEST_DATA_DIR) + "/sip_message_client.py ";
    auto send = [&](const std::string& transport) {
        const std::string report = dir.file(transport + ".txt");
        run(client + transport + " " + std::to_string(ports.at(transport)) + " 3 final" + files[transport] + " > '" +
            report + "'");
        return readFile(report);
    };
    // Both transports at once: each drop waits out the client's limit.
    auto tcp = std::async(std::launch::async, send, "tcp");
    auto tls = std::async(std::launch::async, send, "tls");
    const std::map<std::string, std::map<std::string, std::string>> reports = {{"tcp", parseReport(tcp.get())},
                                                                                {"tls", parseReport(tls.get())}};
    // Give the last log lines time to come out.
    waitFor([&] { return quenda.count("Call-ID 'tls.strayack") + quenda.count("Call-ID 'tcp.strayack") == 2; },
            10000ms);
    const std::string log = quenda.output();
    for (const auto& [transport, report] : reports) {
        const std::string over = transport == "tcp" ? "TCP" : "TLS";
        for (const Sent& s : sent[transport]) {
            SCOPED_TRACE(transport + " " + s.name);
            auto found = report.find(s.name);
            ASSERT_NE(found, report.end());
            const std::string head = found->second;
            EXPECT_TRUE(allowed(head, s.answers)) << head << " (allowed: " << s.answers << ")";
            EXPECT_NE(head.find(s.contains), std::string::npos) << head;
            // A refusal or drop has its one line naming the peer; a framing that still waits for
            // its body has nothing yet.
            const std::string status = statusOf(head);
            if (s.name == "clerr" || (status != "NONE" && status < "300"))
                continue;
            const std::string callId = callIdOf(s.bytes);
            const std::string named = " over " + over + ", Call-ID '" + (callId.empty() ? "-'" : callId.substr(0, 24));
            size_t lines = 0;
            std::istringstream in(log);
            for (std::string text; std::getline(in, text);)
                if (text.find("from 127.0.0.1:") != std::string::npos && text.find(named) != std::string::npos &&
                    (!callId.empty() || text.find("Missing Call-ID") != std::string::npos))
                    ++lines;
            EXPECT_EQ(lines, 1u) << named << " over " << over;
        }
    }
    // A stray ACK or response is reported as such, with the peer.
    EXPECT_TRUE(std::regex_search(log, std::regex("Received unexpected response/ACK for unknown call: ACK request from "
                                                  "127\\.0\\.0\\.1:[0-9]+ over TLS, Call-ID 'tls\\.strayack")))
        << log;
    EXPECT_TRUE(std::regex_search(log, std::regex("Received unexpected response/ACK for unknown call: 200 response "
                                                  "from 127\\.0\\.0\\.1:[0-9]+ over TCP, Call-ID 'tcp\\.unreason")))
        << log;
    EXPECT_EQ(log.find("newIncomingCall"), std::string::npos) << log;

    // quenda is whole: a call over each transport is answered and ended.
    for (const auto& [transport, port] : ports) {
        const std::string path = dir.file("good_" + transport);
        std::ofstream(path, std::ios::binary) << sdesInvite(transport + ".good.8sj", "c=IN IP4 127.0.0.1", transport,
                                                            port);
        const std::string report = dir.file("good_" + transport + ".txt");
        run(client + transport + " " + std::to_string(port) + " 20 call '" + path + "' > '" + report + "'");
        EXPECT_EQ(parseReport(readFile(report))["good_" + transport], "200 200") << transport << quenda.output();
    }
}

} // namespace
