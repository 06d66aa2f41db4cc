// Accepted connections through the real SIP stack (SIPp and TLS clients), the
// accept-time peer check, and outgoing TLS against an OpenSSL server.
#include "server/common/sip_network_connection_provider/tests/provider_test_support.h"

#include "common/network_socket_async/async_server.h"
#include "protocols/sip/sip_stack/sip_stack.h"
#include "protocols/sip/testing/recording_call_control.h"
#include "protocols/sip/testing/tests/peer_test_support.h"

#include <boost/make_shared.hpp>

// The "sip" TLS policy as each test sets it (the library's answers are weak).
namespace
{
// The test thread writes the policy through setPolicy while handshakes read it on other threads,
// so every reader and writer below takes this lock.
std::mutex g_policy_mutex;
// These start values are the ones OutgoingTlsTest's TearDown restores with setPolicy(1, ""), so
// later tests begin from the same policy.
int g_flags = 1;
std::string g_trusted;
// setPolicy never changes this value; the outgoing test expects the log line naming exactly this
// version once per process.
std::string g_min_version = "1.2";
} // namespace

namespace crypto::tls
{
// Supplies the crypto::tls policy lookups for the test. The name argument is ignored, so every
// lookup returns the single policy held in the globals above.
int get_tls_flags(const char*)
{
    std::lock_guard<std::mutex> guard(g_policy_mutex);
    return g_flags;
}
std::string get_trusted_certs(const char*)
{
    std::lock_guard<std::mutex> guard(g_policy_mutex);
    return g_trusted;
}
std::string get_cipher_string(const char*)
{
    // Returns an empty cipher string; it reads no shared state, so it takes no lock.
    return std::string();
}
std::string get_tls_min_version(const char*)
{
    std::lock_guard<std::mutex> guard(g_policy_mutex);
    return g_min_version;
}
} // namespace crypto::tls

namespace
{

using namespace sip_provider_test;

// Called before each case's connection is made. It sets flags and trusted file together under one
// lock, so a handshake never sees one without the other.
void setPolicy(int flags, const std::string& trusted)
{
    std::lock_guard<std::mutex> guard(g_policy_mutex);
    g_flags = flags;
    g_trusted = trusted;
}

// Holds what the provider's accept-time peer check was asked. Every check answers with the current
// admit value.
struct PeerCheckRecord
{
    std::mutex mutex;
    bool admit = true;
    std::vector<std::string> calls; // "address:port tls verified"
};

bool recordPeer(void* user, const IpAddress* remote, uint16_t, bool tls, bool verified)
{
    auto* record = static_cast<PeerCheckRecord*>(user);
    std::lock_guard<std::mutex> guard(record->mutex);
    record->calls.push_back(ipAddressToStdString(remote) + (tls ? " tls" : " tcp") + (verified ? " verified" : ""));
    return record->admit;
}

// Gives each socket accepted by one AsyncServer a fresh connection state from one component, tied
// to the stack that reads its messages. One factory per listener keeps TCP and TLS accepts on
// their own components.
class StateFactory : public async_network::AsyncSocketStateFactory
{
public:
    StateFactory(ServerSipNetworkConnectionComponent* component, Sip::SipStack* stack)
        : m_component(component), m_stack(stack)
    {
    }
    boost::shared_ptr<async_network::AsyncSocketState> create() override
    {
        return m_component->newIncomingConnectionState(m_stack);
    }

private:
    ServerSipNetworkConnectionComponent* m_component;
    Sip::SipStack* m_stack;
};

class HeapAllocatorForStack : public HeapAllocator
{
};

// The stack answering calls over the provider's TCP and TLS components, each on its listener.
class IncomingFixture : public ::testing::Test
{
protected:
    // The provider's connection pool size. TearDown waits for the free list to return to it, and
    // SetUp derives the transmit buffer count from it: 8 * 5 / 4 = 10.
    static constexpr uint32_t kConnections = 8;

    // The order matters. The provider and its components come first, then the stack bound to them,
    // then the listeners whose factories need both. Only after binding are the real ports known,
    // so only then can the stack learn them and call control start.
    void SetUp() override
    {
        initialiseRuntimeOnce();
        // Every TLS listener and client here uses the shared test certificate, so without it no
        // case can run.
        ASSERT_TRUE(async_test::TestCertificate::get().ok);
        // Static, so the allocator the provider was created with stays valid after the fixture
        // ends.
        static HeapAllocator allocator;
        ServerSipNetworkConnectionProviderParameters parameters;
        parameters.allocator = &allocator;
        parameters.logger = &log;
        parameters.num_connections = kConnections;
        parameters.tx_buffer_num = kConnections * 5 / 4;
        parameters.tx_buffer_size = 1200;
        // Every accepted connection passes through recordPeer before the stack sees any data, as
        // the refused-peer test checks.
        parameters.peer_check = recordPeer;
        parameters.peer_check_user = &peers;
        provider = static_cast<ServerSipNetworkConnectionProviderImplementation*>(
            ServerSipNetworkConnectionProvider::Create(&parameters));
        ASSERT_NE(provider, nullptr);
        // The flag picks the component kind: false gives plain TCP and true gives TLS. Both run on
        // the fixture's service thread.
        tcp = provider->addComponent(false, service.service);
        tls = provider->addComponent(true, service.service);

        Sip::SipStackParameters stack_parameters{};
        stack_parameters.allocator = &stackAllocator();
        stack_parameters.logger = &stack_log;
        stack_parameters.callCount = 20;
        stack_parameters.semaphoreCount = 20;
        stack = Sip::SipStack::Create(&control, &stack_parameters);
        ASSERT_NE(stack, nullptr);
        // The second provider slot is left null; only the TCP and TLS components are given.
        stack->setNetworkProviders(tcp, nullptr, tls);

        // Port 0 lets each listener take a free loopback port, which getPort reads back.
        const sockaddr_in any = async_test::v4("127.0.0.1", 0);
        tcp_server = async_network::AsyncServer::create_async_server(boost::make_shared<StateFactory>(tcp, stack),
                                                                     service.service, async_test::sa(&any), nullptr);
        // Only the TLS listener gets certificate settings; the TCP listener is created with null
        // settings.
        async_network::SSLContext settings;
        settings.certificate_file = async_test::TestCertificate::get().cert;
        settings.private_key_file = async_test::TestCertificate::get().key;
        tls_server = async_network::AsyncServer::create_async_server(boost::make_shared<StateFactory>(tls, stack),
                                                                     service.service, async_test::sa(&any), &settings);
        ASSERT_TRUE(tcp_server && tls_server);
        tcp_server->accept();
        tls_server->accept();
        stack->setListenPorts(tcp_server->getPort(), tls_server->getPort());
        control.start(stack);
        directory = PeerTest::scratchDirectory();
    }

    // The listeners stop first so no new connection arrives, then call control stops; only after
    // that can the pool drain back to kConnections.
    void TearDown() override
    {
        if (tcp_server)
            tcp_server->shutdown();
        if (tls_server)
            tls_server->shutdown();
        control.stop();
        // Every connection goes back before the stack goes.
        if (provider != nullptr)
            EXPECT_TRUE(waitFor([&] { return freeConnections(provider) == kConnections; }, 60000ms))
                << freeConnections(provider);
        // The stack is destroyed only once every connection has come back, because a live
        // connection still refers to it. Otherwise it is left in place, and the wait above has
        // already failed.
        if (stack != nullptr && freeConnections(provider) == kConnections)
            stack->Destroy();
        PeerTest::run("rm -rf " + directory);
    }

    // Outlives every test: the stack's own timer service frees itself later.
    static HeapAllocator& stackAllocator()
    {
        // Allocated once and never deleted, so no exit-time destructor can run before the timer
        // service releases its memory.
        static HeapAllocator* allocator = new HeapAllocator;
        return *allocator;
    }

    // Returns a copy taken under the record's lock, so the test can compare it while accepts may
    // still be adding entries.
    std::vector<std::string> peerCalls()
    {
        std::lock_guard<std::mutex> guard(peers.mutex);
        return peers.calls;
    }

    // Declared first, so it is destroyed last: the servers, recorders and loggers below go before
    // the service thread does.
    async_test::ServiceThread service;
    CaptureLogger log;
    CaptureLogger stack_log;
    PeerCheckRecord peers;
    SipTesting::RecordingCallControl control;
    ServerSipNetworkConnectionProviderImplementation* provider = nullptr;
    ServerSipNetworkConnectionComponent* tcp = nullptr;
    ServerSipNetworkConnectionComponent* tls = nullptr;
    Sip::SipStack* stack = nullptr;
    boost::shared_ptr<async_network::AsyncServer> tcp_server;
    boost::shared_ptr<async_network::AsyncServer> tls_server;
    std::string directory;
};

// SIPp runs as a UAC over one TCP connection (-t t1). It makes 20 calls, at most 10 at once, at 20
// per second, each held 300 ms. All 20 must arrive and end by remote BYE.
TEST_F(IncomingFixture, SippCallsOverTcpSucceedAndThePoolRefills)
{
    // SIPp gets its own free local port, and timeout caps the run at 120 s. The error file and
    // output stay in the scratch directory and are printed when the run fails.
    const std::string command = "cd " + directory + " && timeout 120 sipp -sn uac -t t1 127.0.0.1:" +
                                std::to_string(tcp_server->getPort()) + " -i 127.0.0.1 -p " +
                                std::to_string(PeerTest::freePort()) +
                                " -m 20 -l 10 -r 20 -d 300 -nostdin -trace_err -error_file " + directory +
                                "/errors.log > " + directory + "/sipp.out 2>&1";
    ASSERT_EQ(PeerTest::run(command), 0) << PeerTest::readFile(directory + "/errors.log")
                                         << PeerTest::readFile(directory + "/sipp.out");
    EXPECT_EQ(control.count("incomingCall"), 20u);
    EXPECT_EQ(control.count("callEnded", Sip::CALL_DISCONNECT_REASON_REMOTE_BYE), 20u);
    // SIPp's one connection went through the peer check as plain TCP.
    EXPECT_EQ(peerCalls(), std::vector<std::string>{"127.0.0.1 tcp"});
}

// Sends the request on a fresh TCP connection and returns what comes back before the close.
std::string sendAndRead(uint16_t port, const std::string& request)
{
    // A blocking loopback client. It returns "connect failed" if the connect fails, and an empty
    // string when the server closes without writing anything.
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in in = async_test::v4("127.0.0.1", port);
    if (::connect(fd, async_test::sa(&in), sizeof(in)) != 0) {
        close(fd);
        return "connect failed";
    }
    // A 10 s receive timeout keeps a silent server from hanging the test; on timeout whatever has
    // arrived is returned.
    timeval tv{10, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
    ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    std::string out;
    char buffer[2048];
    ssize_t got;
    // recv returns 0 on close and -1 on timeout, and both end the loop. A refused peer therefore
    // yields "".
    while ((got = ::recv(fd, buffer, sizeof(buffer), 0)) > 0) {
        out.append(buffer, size_t(got));
        // Reading stops at the first blank line, the end of a response's headers. With
        // Content-Length 0 that is the whole answer to an OPTIONS.
        if (out.find("\r\n\r\n") != std::string::npos)
            break;
    }
    close(fd);
    return out;
}

// A minimal OPTIONS with an empty body, so the answer is headers only. The Request-URI carries the
// listener's own port.
std::string optionsRequest(uint16_t port)
{
    return "OPTIONS sip:service@127.0.0.1:" + std::to_string(port) +
           " SIP/2.0\r\n"
           "Via: SIP/2.0/TCP 127.0.0.1:5999;branch=z9hG4bK-opt-1\r\n"
           "From: <sip:probe@127.0.0.1>;tag=p1\r\n"
           "To: <sip:service@127.0.0.1>\r\n"
           "Call-ID: options-1@127.0.0.1\r\n"
           "CSeq: 1 OPTIONS\r\n"
           "Max-Forwards: 70\r\n"
           "Content-Length: 0\r\n\r\n";
}

TEST_F(IncomingFixture, RefusedPeerIsClosedBeforeTheStackSeesAByte)
{
    const uint16_t port = tcp_server->getPort();
    // This first request proves the path works while admit is true, so an empty second answer can
    // only come from the refusal.
    EXPECT_EQ(sendAndRead(port, optionsRequest(port)).substr(0, 11), "SIP/2.0 200") << "admitted peer is answered";

    // Only accepts after this point see the change; the first connection was already closed by
    // sendAndRead.
    peers.admit = false;
    EXPECT_EQ(sendAndRead(port, optionsRequest(port)), "") << "refused peer gets no answer, only the close";
    EXPECT_TRUE(waitFor([&] { return log.contains("refused connection from 127.0.0.1:"); }));
    EXPECT_TRUE(waitFor([&] { return freeConnections(provider) == kConnections; }));
    // Each of the two connections consulted the check exactly once, both as plain TCP.
    EXPECT_EQ(peerCalls(), (std::vector<std::string>{"127.0.0.1 tcp", "127.0.0.1 tcp"}));
}

// The cat-then-sleep keeps the client's input open for 3 s, so it waits for the answer instead of
// closing after the request; timeout 6 ends it. The file keeps only the server's bytes.
TEST_F(IncomingFixture, TlsClientIsAnsweredAfterItsHandshake)
{
    const uint16_t port = tls_server->getPort();
    const std::string request_file = directory + "/request.txt";
    FILE* f = fopen(request_file.c_str(), "w");
    ASSERT_NE(f, nullptr);
    const std::string request = optionsRequest(port);
    fwrite(request.data(), 1, request.size(), f);
    fclose(f);
    const std::string out = directory + "/client.out";
    PeerTest::run("(cat " + request_file + "; sleep 3) | timeout 6 openssl s_client -connect 127.0.0.1:" +
                  std::to_string(port) + " -quiet > " + out + " 2>/dev/null");
    EXPECT_NE(PeerTest::readFile(out).find("SIP/2.0 200"), std::string::npos) << PeerTest::readFile(out);
    EXPECT_EQ(peerCalls(), std::vector<std::string>{"127.0.0.1 tls"}) << "no client certificate was asked for";
}

// A peer that writes a burst of requests and closes at once, reading none of
// our answers: the first answer meets the closed socket and fails, yet every
// request that arrived before the close is still handed to the stack and
// answered as far as the socket lets us. The burst spans several reads.
TEST_F(IncomingFixture, PeerThatSendsAndClosesAtOnceHasEveryRequestHandled)
{
    // Records, in arrival order, the Call-ID of every message the stack hands to its test
    // observer.
    struct Seen
    {
        std::mutex mutex;
        std::vector<std::string> call_ids;
    } seen;
    // The observer runs on the stack's thread, so Seen is locked both there and in seenIds.
    stack->setMessageObserverForTest(
        [](void* context, Sip::MessageData* message) {
            auto* record = static_cast<Seen*>(context);
            std::lock_guard<std::mutex> guard(record->mutex);
            record->call_ids.push_back(message->callId);
        },
        &seen);
    auto seenIds = [&] {
        std::lock_guard<std::mutex> guard(seen.mutex);
        return seen.call_ids;
    };
    struct Case
    {
        const char* name;
        bool secure;
    };
    // One identical burst goes over each listener in turn.
    const Case cases[] = {{"TCP", false}, {"TLS", true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const uint16_t port = c.secure ? tls_server->getPort() : tcp_server->getPort();
        std::vector<std::string> sent;
        std::string burst;
        // There are 12 requests: 11 OPTIONS and a final BYE. Each has its own Call-ID,
        // "burst-TCP-0" to "burst-TCP-11" on TCP, plus its own branch and tag. The long User-Agent
        // makes the burst larger than one read.
        for (int i = 0; i < 12; ++i) {
            // The last one, a BYE of no call, is answered and logged as such.
            const std::string method = i < 11 ? "OPTIONS" : "BYE";
            sent.push_back(std::string("burst-") + c.name + "-" + std::to_string(i));
            burst += method + " sip:service@127.0.0.1:" + std::to_string(port) +
                     " SIP/2.0\r\n"
                     "Via: SIP/2.0/" +
                     (c.secure ? "TLS" : "TCP") + " 127.0.0.1:5999;branch=z9hG4bK-burst-" + std::to_string(i) +
                     "\r\n"
                     "From: <sip:probe@127.0.0.1>;tag=b" +
                     std::to_string(i) +
                     "\r\n"
                     "To: <sip:service@127.0.0.1>\r\n"
                     "Call-ID: " +
                     sent.back() +
                     "\r\n"
                     "CSeq: 1 " +
                     method +
                     "\r\n"
                     "Max-Forwards: 70\r\n"
                     "User-Agent: burst peer with a long enough name to spread the burst over several reads\r\n"
                     "Content-Length: 0\r\n\r\n";
        }
        const std::string file = directory + "/burst-" + c.name + ".txt";
        FILE* f = fopen(file.c_str(), "w");
        ASSERT_NE(f, nullptr);
        fwrite(burst.data(), 1, burst.size(), f);
        fclose(f);
        // One way only: socat reads none of our answers and closes as soon as the file is sent.
        const std::string to = c.secure ? "OPENSSL:127.0.0.1:" + std::to_string(port) + ",verify=0"
                                        : "TCP:127.0.0.1:" + std::to_string(port);
        // The baselines are taken before sending, because the observer and log still hold the TCP
        // case's entries when the TLS case runs.
        const size_t before = seenIds().size();
        const char* const kUnknownBye = "Received 'bye' SIP request for unknown call id 'burst-";
        const size_t byes_before = stack_log.count(kUnknownBye);
        // socat -u copies the file to the socket in one direction only, and verify=0 accepts the
        // test certificate without checking it.
        ASSERT_EQ(PeerTest::run("timeout 30 socat -u FILE:" + file + " " + to + " >/dev/null 2>&1"), 0);
        // This waits for at least as many new entries as were sent; the exact comparison below
        // then rules out extras, losses and reordering.
        EXPECT_TRUE(waitFor([&] { return seenIds().size() >= before + sent.size(); }))
            << seenIds().size() - before << " of " << sent.size();
        EXPECT_TRUE(waitFor([&] { return freeConnections(provider) == kConnections; }));
        const std::vector<std::string> ids = seenIds();
        EXPECT_EQ(std::vector<std::string>(ids.begin() + std::ptrdiff_t(before), ids.end()), sent);
        // Exactly one new unknown-call BYE line, from the burst's final request.
        EXPECT_TRUE(waitFor([&] { return stack_log.count(kUnknownBye) == byes_before + 1; }));
    }
}

// An openssl s_server on a free port presents the shared test certificate. Each case connects to
// it through a provider of 4 connections and 5 buffers with one TLS component.
class OutgoingTlsTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        initialiseRuntimeOnce();
        ASSERT_TRUE(async_test::TestCertificate::get().ok);
        directory = PeerTest::scratchDirectory();
        other_cert = directory + "/other.pem";
        ASSERT_EQ(PeerTest::run("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 "
                                "-subj /CN=localhost -addext subjectAltName=DNS:localhost,IP:127.0.0.1 -keyout " +
                                directory + "/other.key -out " + other_cert + " >/dev/null 2>&1"),
                  0);
        port = PeerTest::freePort();
        server = std::make_unique<PeerTest::Background>(
            "openssl s_server -accept " + std::to_string(port) + " -cert " + async_test::TestCertificate::get().cert +
            " -key " + async_test::TestCertificate::get().key + " -quiet > /dev/null 2>&1");
        // Waits until s_server accepts, so no case connects too early.
        ASSERT_TRUE(async_test::wait_listening(port));
        provider = makeProvider(&log, 4, 5);
        tls = provider->addComponent(true, service.service);
    }
    void TearDown() override
    {
        // Stops the server, then restores the policy globals that the cases changed.
        server.reset();
        setPolicy(1, "");
        PeerTest::run("rm -rf " + directory);
    }

    async_test::ServiceThread service;
    CaptureLogger log;
    std::string directory;
    std::string other_cert;
    uint16_t port = 0;
    std::unique_ptr<PeerTest::Background> server;
    ServerSipNetworkConnectionProviderImplementation* provider = nullptr;
    ServerSipNetworkConnectionComponent* tls = nullptr;
};

TEST_F(OutgoingTlsTest, ServerIsAlwaysChecked)
{
    const std::string good = async_test::TestCertificate::get().cert;
    struct Case
    {
        const char* name;
        int flags;
        std::string trusted;
        const char* peer_name;
        bool address_check;
        const char* outcome; // "success", "closed" or "refused" (no connection at all)
    };
    // Two outcomes differ in where they show: "closed" arrives as the connection's first event
    // after a failed handshake, while "refused" shows as a null connection plus a log line.
    const std::vector<Case> cases = {
        {"trusted certificate, right name", 1, good, "localhost", false, "success"},
        {"trusted certificate, right address", 1, good, "", true, "success"},
        {"no name given: the address is checked", 1, good, "", false, "success"},
        {"wrong name", 1, good, "wrong.example", false, "closed"},
        {"untrusted certificate", 1, other_cert, "localhost", false, "closed"},
        {"unreadable trusted file", 1, directory + "/missing.pem", "localhost", false, "refused"},
        {"enforcing without a trusted file", 1, "", "localhost", false, "refused"},
        {"not enforcing: the system store still checks", 0, "", "localhost", false, "closed"},
    };
    for (const Case& c : cases) {
        // The policy is set before createConnection, which is where the trusted file is read for
        // this case.
        setPolicy(c.flags, c.trusted);
        RecordingStackConnection stack;
        auto parameters = createParameters(port);
        // snprintf truncates to the buffer and always terminates it. An empty peer name leaves
        // only the address to check, as the "no name given" case expects.
        snprintf(parameters.peerName, sizeof(parameters.peerName), "%s", c.peer_name);
        parameters.addressCheck = c.address_check;
        auto* connection = tls->createConnection(&stack, &parameters);
        if (std::string(c.outcome) == "refused") {
            EXPECT_EQ(connection, nullptr) << c.name;
            EXPECT_TRUE(log.contains("refused - no readable trusted certificate file")) << c.name;
            continue;
        }
        ASSERT_NE(connection, nullptr) << c.name;
        // The first event recorded on the connection decides the outcome.
        ASSERT_TRUE(waitFor([&] { return !stack.events().empty(); })) << c.name;
        EXPECT_EQ(stack.events().front(), c.outcome) << c.name;
        if (std::string(c.outcome) == "success") {
            // The handshake finished and bytes go through.
            EXPECT_TRUE(connection->sendMessage("OPTIONS", 7)) << c.name;
            EXPECT_TRUE(waitFor([&] { return stack.m_transmitted == 7; })) << c.name;
        }
        // Each case destroys its connection and waits both for destroy and for all 4 connections
        // to come back. That gives the next case a full pool, and the connection no longer uses
        // this iteration's RecordingStackConnection once it goes out of scope.
        connection->requestDestroy();
        ASSERT_TRUE(waitFor([&] { return stack.has("destroy"); })) << c.name;
        EXPECT_FALSE(stack.has("failed")) << c.name << ": a failed handshake is a closure";
        ASSERT_TRUE(waitFor([&] { return freeConnections(provider) == 4; })) << c.name;
    }
    // The version line is counted across all cases: exactly once.
    EXPECT_EQ(log.count("SIP Server Minimum TLS version configured to be 1.2"), 1u) << "written once per process";
}

} // namespace
