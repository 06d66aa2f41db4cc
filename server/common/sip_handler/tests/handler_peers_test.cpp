// The handler over the real stack with real peers: SIPp calls over TCP through the
// handler's transport, a full call table and refused calls answered 486, SIP over
// UDP through an application socket, and the UDP provider's local-address choice.
#include "server/common/sip_handler/tests/handler_peers_support.h"
#include "zq_test_paths.h"

namespace
{

using namespace sip_handler_test;

TEST_F(HandlerPeersTest, SippCallsAreAnsweredAndThePoolsRefill)
{
    start(20);
    app.start(handler, true);
    ASSERT_EQ(sipp("-sn uac -m 40 -l 10 -r 20 -d 300"), 0) << sippLog();
    EXPECT_EQ(app.locked([&] { return app.calls.size(); }), 40u);
    EXPECT_EQ(app.locked([&] { return app.ended; }), 40u) << "every BYE reached its call";
    // The connection goes once the stack lets go of it; then both pools are full again.
    ASSERT_TRUE(waitFor(
        [&] {
            handler->writeSipStackNetworkBuffersInfo();
            return buffersLine() == "SIP connections free = 20, tx buffers free = 25";
        },
        60000ms))
        << buffersLine();
    EXPECT_TRUE(waitFor([&] { return server_sip_handler_num_call_objects_active_call.load() == active_before; }));
}

TEST_F(HandlerPeersTest, SippCallsOverTlsThroughABridge)
{
    start(20);
    app.start(handler, true);
    // SIPp speaks TCP to the bridge, which speaks TLS to the handler's listener.
    const uint16_t bridge = PeerTest::freePort();
    PeerTest::Background socat("socat -d -d TCP-LISTEN:" + std::to_string(bridge) +
                               ",bind=127.0.0.1,reuseaddr,fork OPENSSL:127.0.0.1:" +
                               std::to_string(tls_server->getPort()) + ",verify=0 2>" + directory + "/socat.log");
    ASSERT_TRUE(PeerTest::waitForListener(bridge));
    // The stack lets an incoming connection go once its last call has ended (a peer
    // that probes with OPTIONS keeps it), so the calls must overlap: all ten start
    // within a second and last 2 s, and none waits for another to end (a limit of 5
    // let the first five end together before the sixth began, on a busy machine).
    ASSERT_EQ(sipp("-sn uac -m 10 -l 10 -r 10 -d 2000", bridge), 0) << sippLog() << PeerTest::readFile(directory + "/socat.log");
    EXPECT_EQ(app.locked([&] { return app.calls.size(); }), 10u);
    EXPECT_EQ(app.locked([&] { return app.ended; }), 10u);
    ASSERT_TRUE(waitFor(
        [&] {
            handler->writeSipStackNetworkBuffersInfo();
            return buffersLine() == "SIP connections free = 20, tx buffers free = 25";
        },
        60000ms))
        << buffersLine();
}

TEST_F(HandlerPeersTest, RefusedCallIsAnsweredBusy)
{
    start(4);
    app.refuse = true;
    app.start(handler, true);
    // SIPp's caller expects a 180: the 486 ends its run as a failed call.
    EXPECT_NE(sipp("-sn uac -m 1 -l 1 -r 1 -recv_timeout 10000"), 0);
    EXPECT_EQ(app.locked([&] { return app.refused; }), 1u) << sippLog();
    EXPECT_NE(PeerTest::readFile(directory + "/errors.log").find("SIP/2.0 486 Busy Here"), std::string::npos)
        << sippLog();
    EXPECT_TRUE(waitFor([&] { return server_sip_handler_num_call_objects_active_call.load() == active_before; }));
}

TEST_F(HandlerPeersTest, RefusedReferEndsWith503)
{
    start(4);
    app.start(handler, true); // the client calls take no refer
    ASSERT_EQ(sipp("-sf " ZQ_TEST_DATA_DIR "/refused_refer.xml -m 1 -l 1 -r 1 -recv_timeout 10000"), 0) << sippLog();
    const bool referred = app.locked([&] {
        for (const ClientCall& call : app.calls)
            for (const std::string& event : call.events)
                if (event.rfind("refer:sip:other@127.0.0.1", 0) == 0)
                    return true;
        return false;
    });
    EXPECT_TRUE(referred);
}

// Datagrams through an application socket: the test's UDP socket feeds datagramReceived
// and sends what the stack gives to the send function.
struct UdpPort
{
    int fd = -1;
    uint16_t port = 0;
    UdpPort()
    {
        fd = socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in in = async_test::v4("127.0.0.1", 0);
        bind(fd, async_test::sa(&in), sizeof(in));
        socklen_t len = sizeof(in);
        getsockname(fd, reinterpret_cast<sockaddr*>(&in), &len);
        port = ntohs(in.sin_port);
        timeval tv{0, 200000};
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
    }
    ~UdpPort() { close(fd); }
};

void sendDatagram(void* context, const IpAddress*, const IpAddress* remote, uint16_t port, const char* data,
                  size_t length)
{
    auto* udp = static_cast<UdpPort*>(context);
    sockaddr_storage to{};
    ipPortToSockaddrStorage(&to, remote, port);
    sendto(udp->fd, data, length, 0, reinterpret_cast<sockaddr*>(&to), sizeof(sockaddr_in));
}

TEST_F(HandlerPeersTest, SippCallsOverUdpThroughAnApplicationSocket)
{
    start(20);
    UdpPort udp;
    ServerSipHandlerNetworkDatagramInterface* datagrams = handler->createDatagramInterface(sendDatagram, &udp);
    ASSERT_NE(datagrams, nullptr);
    IpAddress loopback{};
    ipAddressFromString(&loopback, "127.0.0.1", 9);
    handler->setLocalAddresses(&loopback, &loopback, &loopback, 1);
    app.start(handler, true);

    std::atomic<bool> stop{false};
    std::thread receiver([&] {
        unsigned char buffer[65536];
        while (!stop) {
            sockaddr_in from{};
            socklen_t len = sizeof(from);
            ssize_t got = recvfrom(udp.fd, buffer, sizeof(buffer), 0, reinterpret_cast<sockaddr*>(&from), &len);
            if (got <= 0)
                continue;
            IpAddress remote{};
            uint16_t remote_port = 0;
            sockaddr_storage storage{};
            memcpy(&storage, &from, sizeof(from));
            ipPortFromSockaddrStorage(&remote, &remote_port, &storage);
            datagrams->datagramReceived(buffer, unsigned(got), &remote, remote_port, &loopback, udp.port);
        }
    });
    const int status = PeerTest::run("cd " + directory + " && timeout 120 sipp -sn uac -t u1 127.0.0.1:" +
                                     std::to_string(udp.port) + " -i 127.0.0.1 -p " +
                                     std::to_string(PeerTest::freePort(SOCK_DGRAM)) +
                                     " -m 10 -l 5 -r 10 -d 200 -nostdin -trace_err -error_file " + directory +
                                     "/errors.log > " + directory + "/sipp.out 2>&1");
    stop = true;
    receiver.join();
    EXPECT_EQ(status, 0) << sippLog();
    EXPECT_EQ(app.locked([&] { return app.calls.size(); }), 10u);
}

TEST_F(HandlerPeersTest, UdpLocalAddressChoice)
{
    start(2);
    UdpPort udp;
    auto* provider = static_cast<ServerSipHandlerNetworkDatagramProvider*>(
        handler->createDatagramInterface(sendDatagram, &udp));
    ASSERT_NE(provider, nullptr);
    auto ip = [](const char* text) {
        IpAddress address{};
        ipAddressFromString(&address, text, strlen(text));
        return address;
    };
    const IpAddress v4 = ip("192.0.2.1"); // the configured default, never a route on this host
    IpAddress v6{};
    ipAddressMakeInvalid(&v6);
    std::vector<IpAddress> list(25, ip("10.9.9.9"));
    list[24] = ip("127.0.0.2"); // past the twenty kept
    handler->setLocalAddresses(&v4, &v6, list.data(), unsigned(list.size()));
    EXPECT_EQ(provider->m_num_local_addresses, 20u);

    struct Case
    {
        const char* name;
        bool mode;
        const char* remote;
        std::vector<const char*> configured; // empty: keep
        const char* expected;
    };
    const std::vector<Case> cases = {
        {"mode off, IPv6 remote without an IPv6 address: the IPv4 address", false, "::1", {}, "192.0.2.1"},
        {"mode off: the default even where a route would differ", false, "127.0.0.2", {"127.0.0.1"}, "192.0.2.1"},
        {"mode on, routed address not configured: the default", true, "127.0.0.2", {"10.9.9.9"}, "192.0.2.1"},
        // 127.0.0.2 on lo is reached from 127.0.0.1.
        {"mode on, routed address configured: that address", true, "127.0.0.2", {"10.9.9.9", "127.0.0.1"},
         "127.0.0.1"},
        {"mode on, only the destination configured: the default", true, "127.0.0.2", {"127.0.0.2"}, "192.0.2.1"},
    };
    for (const Case& c : cases) {
        std::vector<IpAddress> configured;
        for (const char* text : c.configured)
            configured.push_back(ip(text));
        handler->setLocalAddresses(&v4, &v6, configured.data(), unsigned(configured.size()));
        handler->configureUdpLocalAddressMode(c.mode);
        IpAddress local{};
        unsigned short port = 0;
        const IpAddress remote = ip(c.remote);
        EXPECT_TRUE(provider->getLocalAddress(&local, &port, &remote, 5060)) << c.name;
        EXPECT_EQ(ipAddressToStdString(&local), c.expected) << c.name;
        EXPECT_EQ(port, 5060) << c.name;
    }
    provider->Destroy();
}

TEST_F(HandlerPeersTest, UdpTraceComesBeforeTheStackSeesTheDatagram)
{
    start(2);
    UdpPort udp;
    ServerSipHandlerNetworkDatagramInterface* datagrams = handler->createDatagramInterface(sendDatagram, &udp);
    IpAddress loopback{};
    ipAddressFromString(&loopback, "127.0.0.1", 9);
    UdpPort peer;
    const std::string options = "OPTIONS sip:x@127.0.0.1 SIP/2.0\r\nVia: SIP/2.0/UDP 127.0.0.1:" +
                                std::to_string(peer.port) +
                                ";branch=z9hG4bK-u1\r\nFrom: <sip:p@127.0.0.1>;tag=1\r\nTo: <sip:x@127.0.0.1>\r\n"
                                "Call-ID: udp-options-1\r\nCSeq: 1 OPTIONS\r\nMax-Forwards: 70\r\nContent-Length: 0\r\n\r\n";
    for (bool tracing : {true, false}) {
        server_sip_traffic_trace_enabled = tracing;
        const size_t before = log.size();
        datagrams->datagramReceived(reinterpret_cast<const unsigned char*>(options.data()), unsigned(options.size()),
                                    &loopback, peer.port, &loopback, udp.port);
        char reply[2048];
        ssize_t got = -1;
        for (int i = 0; i < 50 && got <= 0; ++i)
            got = recv(peer.fd, reply, sizeof(reply), 0);
        ASSERT_GT(got, 0) << tracing;
        EXPECT_EQ(std::string(reply, 11), "SIP/2.0 200");
        const std::vector<std::string> lines = log.lines();
        bool incoming_traced = false;
        for (size_t i = before; i < lines.size(); ++i)
            incoming_traced |= lines[i].find("incoming SIP UDP data from 127.0.0.1:") != std::string::npos;
        EXPECT_EQ(incoming_traced, tracing);
    }
    server_sip_traffic_trace_enabled = false;
    datagrams->Destroy();
}

} // namespace
