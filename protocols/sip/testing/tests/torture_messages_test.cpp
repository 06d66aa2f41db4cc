// The torture messages of RFC 4475 (sections 3.1 and 3.3, written from its
// descriptions) sent over TCP and TLS to a running stack: each is answered or
// dropped as the RFC expects, the valid but unusual ones reach the usages,
// every refusal is logged with its peer, and a whole call still succeeds
// afterwards over the same transports.
#include <gtest/gtest.h>

#include <cstdio>
#include <cctype>
#include <future>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "protocols/sip/sip_stack/sip_stack.h"
#include "protocols/sip/sip_stack/tests/stack_test_support.h"
#include "protocols/sip/testing/sip_answering_harness.h"
#include "protocols/sip/testing/tests/peer_test_support.h"
#include "protocols/sip/testing/tests/torture_cases.h"
#include "protocols/sip/testing/tests/usage_test_support.h"
#include "zq_test_paths.h"

namespace
{

using namespace TortureMessages;

// Runs on the stack fixture, whose allocator and logger are handed to the harness, so the lines
// the harness's stack logs can be searched afterwards.
class TortureMessagesTest : public SipStackTest::StackFixture
{
protected:
    // True when any logged line contains a match for the ECMAScript regular expression. The
    // pattern is compiled once per call, and the search stops at the first matching line. Callers
    // must escape characters such as * and + that would otherwise act as operators.
    bool logged(const std::string& pattern)
    {
        const std::regex expression(pattern);
        for (const std::string& line : logger.lines())
            if (std::regex_search(line, expression))
                return true;
        return false;
    }
};

TEST_F(TortureMessagesTest, AnsweredOrDroppedAsTheRfcSaysOverTcpAndTlsThenACallSucceeds)
{
    // The shared test certificate serves as the harness's TLS identity. Through
    // setTrustedCertificates it is also the only CA the TLS client side verifies against. The test
    // stops if the certificate could not be made.
    const PeerTest::Certificate& certificate = PeerTest::Certificate::get();
    ASSERT_TRUE(certificate.ok);
    SipTesting::AnsweringHarness::Options options;
    options.tls = true;
    options.certificateFile = certificate.cert;
    options.privateKeyFile = certificate.key;
    UsageTest::setTrustedCertificates(certificate.cert);
    // Resets the trusted file to empty when the test leaves by any path, including the early
    // return of a failed ASSERT. Later tests in the program then verify against the system store
    // again.
    struct Untrust
    {
        ~Untrust() { UsageTest::setTrustedCertificates(""); }
    } untrust;
    auto harness = SipTesting::AnsweringHarness::Create(options, &allocator, &logger);
    ASSERT_NE(harness, nullptr);

    const std::string directory = PeerTest::scratchDirectory();
    const std::vector<TortureCase> table = cases();
    std::map<std::string, std::string> files;
    // Every case is written once per transport, into its own subdirectory. Its Call-ID gets a
    // "tcp." or "tls." prefix, so the log lines checked below can be told apart by transport.
    for (const std::string transport : {"tcp", "tls"}) {
        PeerTest::run("mkdir -p " + directory + "/" + transport);
        for (const TortureCase& c : table) {
            const std::string path = directory + "/" + transport + "/" + c.name;
            const std::string bytes = withCallIdPrefix(wire(c.message), transport + ".");
            FILE* out = fopen(path.c_str(), "wb");
            ASSERT_NE(out, nullptr);
            fwrite(bytes.data(), 1, bytes.size(), out);
            fclose(out);
            // Paths collect as one argument list per transport, each path with its leading space,
            // ready to be appended to the client's command line.
            files[transport] += " " + path;
        }
    }
    const std::string client = "/usr/bin/python3 " + std::string(ZQ_TEST_DATA_DIR) + "/sip_message_client.py ";
    // Runs the client script through the shell with the transport, the port, the value 1.5 and
    // that transport's files. Its output is redirected to a report file, and the lambda returns
    // that file's text.
    auto send = [&](const std::string& transport, uint16_t port) {
        const std::string report = directory + "/" + transport + ".txt";
        PeerTest::run(client + transport + " " + std::to_string(port) + " 1.5" + files[transport] + " > " + report);
        return PeerTest::readFile(report);
    };
    // Both transports at once: the drops each wait out the client's limit.
    auto tcp = std::async(std::launch::async, send, "tcp", harness->tcpPort());
    auto tls = std::async(std::launch::async, send, "tls", harness->tlsPort());
    // get() blocks until each client has finished. parseReport turns each report into a map from
    // case name to the answer text the client recorded for it.
    const std::map<std::string, std::map<std::string, std::string>> reports = {{"tcp", parseReport(tcp.get())},
                                                                                {"tls", parseReport(tls.get())}};
    for (const auto& [transport, report] : reports) {
        for (const TortureCase& c : table) {
            SCOPED_TRACE(transport + " " + c.name);
            auto found = report.find(c.name);
            ASSERT_NE(found, report.end());
            // A case passes when its recorded answer is among those the case allows and contains
            // its expected substring. An empty contains string matches at position 0 and so adds
            // no check.
            EXPECT_TRUE(allowed(found->second, c.answers)) << found->second << " (allowed: " << c.answers << ")";
            EXPECT_NE(found->second.find(c.contains), std::string::npos) << found->second;
        }
    }
    // Each refusal names the peer, the transport, the request and its reason.
    EXPECT_TRUE(logged("answered 400 INVITE request from 127.0.0.1:[0-9]+ over TLS, Call-ID '-': "
                                        "Missing Call-ID"));
    EXPECT_TRUE(logged("answered 420 OPTIONS request from 127.0.0.1:[0-9]+ over TCP, Call-ID "
                                        "'tcp.bext01.0ha0isndaksdj': Bad Extension"));
    // A stray response reaching the stack is not answered. Instead it is logged as belonging to no
    // call, with its status, peer and Call-ID.
    EXPECT_TRUE(logged("Received unexpected response/ACK for unknown call: 200 response from 127.0.0.1:[0-9]+ "
                       "over TCP, Call-ID 'tcp.unreason.1234ksdfak3j2erwedfsASdf'"));
    // Methods and registrations nobody here serves are refusals like any other.
    for (const char* transport : {"TCP", "TLS"}) {
        // The comparison goes through std::string because == on two const char* would compare
        // addresses. The lower-case prefix matches the Call-ID prefix given when the files were
        // written.
        const std::string prefix = std::string(transport == std::string("TCP") ? "tcp" : "tls");
        EXPECT_TRUE(logged("answered 405 RE%47IST%45R request from 127.0.0.1:[0-9]+ over " + std::string(transport) +
                           ", Call-ID '" + prefix + ".esc02.asdfnqwo34rq23i34jrjasdcnl23nrlknsdf': method not served"));
        EXPECT_TRUE(logged("answered 405 REGISTER request from 127.0.0.1:[0-9]+ over " + std::string(transport) +
                           ", Call-ID '" + prefix + ".regbadct.k345asrl3fdbv@10.0.0.1': no registrar serves it"));
        // The backslashes make * and + literal. The Call-ID is matched only up to the part shown
        // here.
        EXPECT_TRUE(logged("answered 405 !interesting-Method0123456789_\\*\\+`.%indeed'~ request from "
                           "127.0.0.1:[0-9]+ over " + std::string(transport) + ", Call-ID '" + prefix +
                           ".intmeth.word%ZK-"));
    }
    // A response whose status code the stack rejects is dropped rather than answered. The trailing
    // .* lets the rest of that Call-ID vary.
    EXPECT_TRUE(logged("dropped malformed response from 127.0.0.1:[0-9]+ over TLS, Call-ID "
                                        "'tls.bigcode.*': bad status code"));

    // The stack is whole: a call over each transport is answered and ended.
    for (const auto& [transport, port] :
         {std::pair<std::string, uint16_t>{"tcp", harness->tcpPort()}, {"tls", harness->tlsPort()}}) {
        // Each good call is written to its own file and run with the value 20 and the word call in
        // place of 1.5. Its report must show 200 for both steps, the answer and the ending.
        const std::string path = directory + "/good_" + transport;
        const std::string bytes = goodInvite(transport, port);
        FILE* out = fopen(path.c_str(), "wb");
        ASSERT_NE(out, nullptr);
        fwrite(bytes.data(), 1, bytes.size(), out);
        fclose(out);
        const std::string report = directory + "/good_" + transport + ".txt";
        PeerTest::run(client + transport + " " + std::to_string(port) + " 20 call " + path + " > " + report);
        EXPECT_EQ(parseReport(PeerTest::readFile(report))["good_" + transport], "200 200") << transport;
    }
    // Removes the whole scratch tree: both transport subdirectories, the good-call files and all
    // reports.
    PeerTest::run("rm -rf " + directory);
}

} // namespace
