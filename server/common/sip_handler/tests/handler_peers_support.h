/*
 * Sets up the handler over the real stack behind two loopback listeners, one plain TCP and one
 * TLS, for tests that drive it with real peers. start must run first in each test: it picks both
 * ports before creating the handler, then opens one AsyncServer per port. Each server uses a
 * HandlerFactory that passes every accepted socket to the same handler as a new SIP TCP
 * connection, marked TLS for the second listener. sipp runs SIPp against a listener and leaves its
 * errors, statistics and screen in a scratch directory. sippLog and buffersLine read those results
 * back, and TearDown stops the application, shuts both listeners and removes the directory.
 */
#pragma once
// The handler over the real stack listening on loopback: TCP and TLS (test
// certificate) through AsyncServer, an application thread, and SIPp runs.
#include "server/common/sip_handler/tests/handler_test_support.h"

#include "common/network_socket_async/async_server.h"
#include "protocols/sip/testing/tests/peer_test_support.h"

#include <boost/make_shared.hpp>

namespace sip_handler_test
{

class HandlerFactory : public async_network::AsyncSocketStateFactory
{
public:
    HandlerFactory(ServerSipHandlerInterface* handler, bool tls) : m_handler(handler), m_tls(tls) {}
    // Each accepted socket gets a fresh connection state from the handler; m_tls is the only
    // difference between the two listeners' factories.
    boost::shared_ptr<async_network::AsyncSocketState> create() override { return m_handler->newSipTcpConnection(m_tls); }

private:
    ServerSipHandlerInterface* m_handler;
    bool m_tls;
};

class HandlerPeersTest : public ::testing::Test
{
protected:
    void start(uint32_t max_calls)
    {
        initialiseOnce();
        // Kept so tests can wait for the gauge to return to this value, which discounts calls
        // still counted from earlier tests in the process.
        active_before = server_sip_handler_num_call_objects_active_call.load();
        // The stack names its listening ports in its Via lines: they are chosen first.
        const uint16_t tcp_port = PeerTest::freePort(), tls_port = PeerTest::freePort();
        handler = makeHandler(&log, max_calls, service.service, 0, 0, tcp_port, tls_port);
        ASSERT_NE(handler, nullptr);
        const sockaddr_in tcp_address = async_test::v4("127.0.0.1", tcp_port);
        const sockaddr_in tls_address = async_test::v4("127.0.0.1", tls_port);
        server = async_network::AsyncServer::create_async_server(boost::make_shared<HandlerFactory>(handler, false),
                                                                 service.service, async_test::sa(&tcp_address), nullptr);
        ASSERT_TRUE(server);
        server->accept();
        // The TLS listener needs the test certificate's files, so its absence stops the test
        // before the second server is created.
        ASSERT_TRUE(async_test::TestCertificate::get().ok);
        async_network::SSLContext settings;
        settings.certificate_file = async_test::TestCertificate::get().cert;
        settings.private_key_file = async_test::TestCertificate::get().key;
        tls_server = async_network::AsyncServer::create_async_server(
            boost::make_shared<HandlerFactory>(handler, true), service.service, async_test::sa(&tls_address), &settings);
        ASSERT_TRUE(tls_server);
        tls_server->accept();
        directory = PeerTest::scratchDirectory();
    }
    void TearDown() override
    {
        app.stop();
        // Either server can still be null when an assertion in start returned early.
        if (server)
            server->shutdown();
        if (tls_server)
            tls_server->shutdown();
        PeerTest::run("rm -rf " + directory);
    }
    int sipp(const std::string& arguments, uint16_t port = 0)
    {
        // A port of 0 means the plain TCP listener. SIPp uses one TCP socket (t1) and binds a
        // fresh free local port. timeout bounds each run at 120 s, and all its output lands in the
        // scratch directory for sippLog.
        return PeerTest::run("cd " + directory + " && timeout 120 sipp " + arguments + " -t t1 127.0.0.1:" +
                             std::to_string(port != 0 ? port : server->getPort()) + " -i 127.0.0.1 -p " +
                             std::to_string(PeerTest::freePort()) + " -nostdin -trace_err -error_file " + directory +
                             "/errors.log -trace_stat -stf " + directory + "/stats.csv > " + directory +
                             "/sipp.out 2>&1");
    }
    // SIPp's errors and screen, then what the handler logged.
    std::string sippLog()
    {
        std::string handler_log;
        for (const std::string& line : log.lines())
            handler_log += line + "\n";
        return PeerTest::readFile(directory + "/errors.log") + PeerTest::readFile(directory + "/sipp.out") +
               "handler:\n" + handler_log;
    }
    std::string buffersLine()
    {
        // Only the last matching line is returned, so a caller that has just written the buffer
        // figures reads the newest ones; rfind at position 0 is a prefix test.
        std::string last;
        for (const std::string& line : log.lines())
            if (line.rfind("SIP connections free = ", 0) == 0)
                last = line;
        return last;
    }

    async_test::ServiceThread service;
    CaptureLogger log;
    ServerSipHandler* handler = nullptr;
    boost::shared_ptr<async_network::AsyncServer> server;
    boost::shared_ptr<async_network::AsyncServer> tls_server;
    App app;
    std::string directory;
    uint32_t active_before = 0; // the gauge is process-wide
};

} // namespace sip_handler_test
