// Blocking TLS sockets against openssl s_server and s_client on loopback.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <fstream>
#include <future>
#include <thread>

#include <openssl/x509.h>

#include "common/network_socket/network_socket_tls.h"
#include "common/network_socket/tests/socket_test_support.h"
#include "common/zq_ssl/zq_ssl.h"

namespace {

using Clock = std::chrono::steady_clock;

// Whether the thread (its id published once it runs) is seen asleep in poll
// within the loaded-machine limit, read from the kernel's view of it.
bool waitForPoll(const std::atomic<pid_t>& tid)
{
    // One deadline for the whole wait, at the loaded-machine limit.
    const auto end = Clock::now() + kLoadedWaitLimit;
    while (Clock::now() < end) {
        if (tid != 0) {
            // The first field of this file is the number of the system call the thread is blocked
            // in; a running thread shows text instead, so the read fails and number stays -1.
            std::ifstream file("/proc/self/task/" + std::to_string(tid) + "/syscall");
            long number = -1;
            // ppoll is always there, while poll exists only on architectures that have that call;
            // either one means the thread sleeps in a poll.
            if (file >> number && (number == SYS_ppoll
#ifdef SYS_poll
                                   || number == SYS_poll
#endif
                                   ))
                return true;
        }
        // Checks every millisecond until the thread is seen in poll or the deadline passes.
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
}

// Frees the certificate it is given, so the result of each getPeerCertificate call in the tests is
// released here; null gives an empty name and longer names are cut to fit 256 bytes.
std::string commonName(X509* certificate)
{
    if (certificate == nullptr)
        return "";
    char name[256] = {};
    X509_NAME_get_text_by_NID(X509_get_subject_name(certificate), NID_commonName, name, sizeof(name));
    X509_free(certificate);
    return name;
}

// Reads until the text ends with a newline or nothing more comes.
std::string receiveLine(NetworkSocket* socket)
{
    std::string text;
    uint8_t buffer[256];
    // A TLS record may bring only part of a line, so receiving continues until a newline ends the
    // text; a failure or end of stream returns what has arrived so far.
    while (text.empty() || text.back() != '\n') {
        int n = socket->receive(buffer, sizeof(buffer));
        if (n <= 0)
            break;
        text.append(reinterpret_cast<char*>(buffer), size_t(n));
    }
    return text;
}

class TlsSocketTest : public testing::Test
{
protected:
    static void SetUpTestSuite()
    {
        // Certificates are made once for the whole suite and removed in TearDownTestSuite.
        s_certificates = new TestCertificates();
        ASSERT_TRUE(s_certificates->make());
        socketTestEnvironment(nullptr);
        // The static flag keeps Ssl::initialise to one call per process, even when the suite runs
        // more than once.
        static bool sslStarted = false;
        if (!sslStarted) {
            Ssl::initialise(false, nullptr, false);
            sslStarted = true;
        }
        // The default context serves accepted connections.
        ASSERT_TRUE(Ssl::loadNewCertificateAndKey(s_certificates->cert("main").c_str(),
                                                  s_certificates->key("main").c_str()));
    }
    static void TearDownTestSuite()
    {
        delete s_certificates;
        s_certificates = nullptr;
    }
    void SetUp() override
    {
        // Each test gets its own capturing logger and the default timeouts again, since several
        // tests lower them.
        socketTestEnvironment(&logger);
        loopback = loopbackV4();
        network_socket_tls_handshake_timeout_ms = 5000;
        network_socket_tls_close_timeout_ms = 2000;
    }
    // The socket layer's logger pointer is cleared so nothing logs into this fixture's logger
    // after it is gone.
    void TearDown() override { network_socket_logging_interface = nullptr; }

    // s_server answering each line reversed.
    bool startServer(ChildProcess& server, uint16_t& port, const std::vector<std::string>& extra = {})
    {
        // The free port can be taken before s_server binds it, so up to five ports are tried; the
        // server is ready once its output shows ACCEPT.
        for (int attempt = 0; attempt < 5; ++attempt) {
            port = freeTcpPort();
            std::vector<std::string> args = {"openssl", "s_server", "-accept", "127.0.0.1:" + std::to_string(port),
                                             "-cert", s_certificates->cert("main"), "-key",
                                             s_certificates->key("main"), "-rev"};
            // -rev makes s_server answer each line reversed; extra appends options for the test at
            // hand.
            args.insert(args.end(), extra.begin(), extra.end());
            if (server.start(args) && server.waitForOutput("ACCEPT", int(kLoadedWaitLimit.count())))
                return true;
            server.stop();
        }
        return false;
    }

    SocketPtr<NetworkSocketTls> connectedClient(uint16_t port, SSL_CTX* context = nullptr)
    {
        SocketPtr<NetworkSocketTls> client(NetworkSocket::createTls(0, &loopback, context));
        // EXPECT rather than ASSERT, since ASSERT works only in functions that return void; the
        // caller gets null when creation failed.
        EXPECT_NE(client, nullptr);
        if (client != nullptr)
            EXPECT_TRUE(client->connect(&loopback, port));
        return client;
    }

    // A client connected to a peer that never reads, with both buffers full and
    // no send timeout left: its closing alert would wait for ever.
    struct StalledClient
    {
        SocketPtr<NetworkSocketTls> listener;
        SocketPtr<NetworkSocketTls> client;
        SocketPtr<NetworkSocketTcp> accepted;
    };
    void stall(StalledClient& stalled)
    {
        // Null uses the default context that SetUpTestSuite loaded with the main certificate.
        stalled.listener.reset(NetworkSocket::createTls(0, &loopback, nullptr));
        ASSERT_TRUE(stalled.listener->listen(4));
        NetworkSocketTls* listener = stalled.listener.get();
        // A TLS accept runs the handshake, which needs the client side at the same time, so it
        // waits on another thread.
        auto acceptance = std::async(std::launch::async, [listener] { return listener->accept(nullptr, nullptr); });
        stalled.client = connectedClient(listener->getPortNumber());
        stalled.accepted.reset(acceptance.get());
        ASSERT_NE(stalled.accepted, nullptr);
        // Small buffers on both ends make them fill after a few chunks.
        stalled.accepted->setReceiveBufferSize(4096);

        NetworkSocketTls* client = stalled.client.get();
        ASSERT_TRUE(client->setTransmitBufferSize(4096));
        // The send timeout lets a send on a full socket fail after 100 ms instead of blocking.
        ASSERT_TRUE(client->setSendTimeout(100));
        std::vector<uint8_t> chunk(16384, 'x');
        // A send that timed out proves little on a loaded machine: the kernel
        // may still move queued bytes to the peer afterwards. Stalled is a
        // socket that stays full; until then the same write is retried, as
        // TLS asks (a write it left half done blocks every other record).
        int rounds = 0;
        for (int checks = 0; checks < 100; ++checks) {
            // Sends until one fails or 2000 rounds have gone through in total.
            while (client->send(chunk.data(), uint32_t(chunk.size())) > 0 && ++rounds < 2000) {
            }
            pollfd writable = {client->getFd(), POLLOUT, 0};
            // A socket that stays unwritable for 300 ms counts as stalled, and the search stops.
            if (poll(&writable, 1, 300) == 0)
                break;
        }
        // 2000 rounds means the peer kept draining, so no stall was reached.
        ASSERT_LT(rounds, 2000);
        // With the send timeout removed, only the close timeout can end the closing alert.
        ASSERT_TRUE(client->setSendTimeout(0));
    }

    static TestCertificates* s_certificates;
    CaptureLogger logger;
    IpAddress loopback;
};

TestCertificates* TlsSocketTest::s_certificates = nullptr;

TEST_F(TlsSocketTest, ClientExchangesDataWithServer)
{
    ChildProcess server;
    uint16_t port = 0;
    ASSERT_TRUE(startServer(server, port));
    SocketPtr<NetworkSocketTls> client = connectedClient(port);
    // A client that completed its handshake holds an SSL object.
    ASSERT_NE(client->ssl(), nullptr);
    EXPECT_EQ(client->send(reinterpret_cast<const uint8_t*>("hello\n"), 6), 6);
    EXPECT_EQ(receiveLine(client.get()), "olleh\n");

    EXPECT_EQ(commonName(client->getPeerCertificate()), "localhost");
    EXPECT_NE(client->getPeerCertificateChain(), nullptr);
    // The hostname check compares against the names in the server's certificate: localhost
    // matches, other.example does not.
    EXPECT_EQ(client->validateRemoteHostname("localhost", false), Ssl::NAME_CHECK_MATCH);
    EXPECT_EQ(client->validateRemoteHostname("other.example", false), Ssl::NAME_CHECK_MISMATCH);
}

TEST_F(TlsSocketTest, ServerNameSendsOnlyTheHostPart)
{
    ChildProcess server;
    uint16_t port = 0;
    // s_server presents the alt certificate only to a client whose server name is alt.example.
    ASSERT_TRUE(startServer(server, port,
                            {"-servername", "alt.example", "-cert2", s_certificates->cert("alt"), "-key2",
                             s_certificates->key("alt")}));
    SocketPtr<NetworkSocketTls> named(NetworkSocket::createTls(0, &loopback, nullptr));
    EXPECT_FALSE(named->set_sni(nullptr));
    // The port suffix is dropped, so alt.example is what the server sees, as the common name
    // returned below shows.
    EXPECT_TRUE(named->set_sni("alt.example:5061"));
    ASSERT_TRUE(named->connect(&loopback, port));
    EXPECT_EQ(commonName(named->getPeerCertificate()), "alt.example");
    named.reset();  // the server serves one connection at a time

    // Without a server name the server presents its main certificate.
    SocketPtr<NetworkSocketTls> plain = connectedClient(port);
    EXPECT_EQ(commonName(plain->getPeerCertificate()), "localhost");
}

TEST_F(TlsSocketTest, RefusedCertificateGivesStatusTwenty)
{
    ChildProcess server;
    uint16_t port = 0;
    ASSERT_TRUE(startServer(server, port));

    SSL_CTX* refusing = Ssl::createSSL_CTX();
    // The other certificate is the only trust anchor, so the server's main certificate fails
    // verification and the handshake fails.
    ASSERT_TRUE(Ssl::set_verify(refusing, Ssl::VERIFY_FLAG_ENFORCE, s_certificates->cert("other").c_str(), nullptr));
    SocketPtr<NetworkSocketTls> client(NetworkSocket::createTls(0, &loopback, refusing));
    SSL_CTX_free(refusing);  // the socket keeps its own reference
    ASSERT_NE(client, nullptr);
    EXPECT_FALSE(client->connect(&loopback, port));
    // After a failed handshake the socket holds no SSL object, and sending on it fails.
    EXPECT_EQ(client->ssl(), nullptr);
    EXPECT_EQ(client->peerCertificateStatus(), Ssl::CERTIFICATE_STATUS_HANDSHAKE_FAILED);
    EXPECT_TRUE(logger.contains("connection to 127.0.0.1:" + std::to_string(port) + " closed: TLS handshake error"));
    EXPECT_EQ(client->send(reinterpret_cast<const uint8_t*>("x"), 1), -1);

    SSL_CTX* trusting = Ssl::createSSL_CTX();
    // main is self-signed, so it serves as its own trust anchor and this handshake succeeds.
    ASSERT_TRUE(Ssl::set_verify(trusting, Ssl::VERIFY_FLAG_ENFORCE, s_certificates->cert("main").c_str(), nullptr));
    SocketPtr<NetworkSocketTls> trusted = connectedClient(port, trusting);
    SSL_CTX_free(trusting);
    EXPECT_NE(trusted->ssl(), nullptr);
}

TEST_F(TlsSocketTest, SilentServerEndsTheHandshakeByTimeout)
{
    EXPECT_EQ(network_socket_tls_handshake_timeout_ms, 5000u);
    network_socket_tls_handshake_timeout_ms = 300;
    // The TCP listener lets the kernel complete the connection but never answers the TLS hello, so
    // only the handshake timeout can end the connect.
    SocketPtr<NetworkSocketTcp> silent(NetworkSocket::createTcp(0, &loopback));
    ASSERT_TRUE(silent->listen(4));
    uint16_t port = silent->getPortNumber();

    SocketPtr<NetworkSocketTls> client(NetworkSocket::createTls(0, &loopback, nullptr));
    auto start = Clock::now();
    EXPECT_FALSE(client->connect(&loopback, port));
    auto elapsed = Clock::now() - start;
    // The lower bound leaves 10 ms of slack below the 300 ms limit.
    EXPECT_GE(elapsed, std::chrono::milliseconds(290));
    // Well below the 5 s default that an ignored setting would leave.
    EXPECT_LT(elapsed, std::chrono::milliseconds(4000));
    EXPECT_TRUE(logger.contains("connection to 127.0.0.1:" + std::to_string(port) + " closed: timeout"));
    // A handshake that never finished leaves no peer certificate, nothing to compare a name with,
    // and a receive that fails.
    EXPECT_EQ(client->peerCertificateStatus(), Ssl::CERTIFICATE_STATUS_NO_PEER_CERTIFICATE);
    EXPECT_EQ(client->validateRemoteHostname("localhost", false), Ssl::NAME_CHECK_NOTHING_TO_COMPARE);
    EXPECT_EQ(client->getPeerCertificate(), nullptr);
    uint8_t buffer[4];
    EXPECT_EQ(client->receive(buffer, sizeof(buffer)), -1);
    // Blocking mode is back after the handshake.
    EXPECT_EQ(fcntl(client->getFd(), F_GETFL) & O_NONBLOCK, 0);
}

TEST_F(TlsSocketTest, ConnectionMessageGoesToStandardOutputWithoutALogger)
{
    // Without a logger, the connection message goes to standard output with a newline.
    network_socket_logging_interface = nullptr;
    network_socket_tls_handshake_timeout_ms = 100;
    SocketPtr<NetworkSocketTcp> silent(NetworkSocket::createTcp(0, &loopback));
    ASSERT_TRUE(silent->listen(4));
    SocketPtr<NetworkSocketTls> client(NetworkSocket::createTls(0, &loopback, nullptr));
    testing::internal::CaptureStdout();
    EXPECT_FALSE(client->connect(&loopback, silent->getPortNumber()));
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "connection to 127.0.0.1:" + std::to_string(silent->getPortNumber()) + " closed: timeout\n");
}

TEST_F(TlsSocketTest, TakesOverAConnectedTcpSocket)
{
    ChildProcess server;
    uint16_t port = 0;
    ASSERT_TRUE(startServer(server, port));
    NetworkSocketTcp* tcp = NetworkSocket::createTcp(0, &loopback);
    ASSERT_TRUE(tcp->connect(&loopback, port));
    int fd = tcp->getFd();
    // Only destructions are compared: taking over the TCP socket destroys exactly one socket
    // object.
    uint32_t destroyedBefore = 0, destroyedAfter = 0;
    NetworkSocket::getStats(nullptr, &destroyedBefore);
    SocketPtr<NetworkSocketTls> tls(NetworkSocket::createTls(tcp, nullptr));  // tcp is gone now
    ASSERT_NE(tls, nullptr);
    NetworkSocket::getStats(nullptr, &destroyedAfter);
    EXPECT_EQ(destroyedAfter - destroyedBefore, 1u);
    // The descriptor moves across under the same number and stays open, as F_GETFD succeeding
    // shows.
    EXPECT_EQ(tls->getFd(), fd);
    EXPECT_NE(fcntl(fd, F_GETFD), -1);
    EXPECT_NE(tls->ssl(), nullptr);
    EXPECT_EQ(tls->send(reinterpret_cast<const uint8_t*>("abc\n"), 4), 4);
    EXPECT_EQ(receiveLine(tls.get()), "cba\n");
}

TEST_F(TlsSocketTest, AcceptsAClient)
{
    SocketPtr<NetworkSocketTls> listener(NetworkSocket::createTls(0, &loopback, nullptr));
    ASSERT_TRUE(listener->listen(4));
    uint16_t port = listener->getPortNumber();
    ChildProcess client;
    // s_client runs as a separate process, so this thread can block in accept, where the handshake
    // runs; -quiet keeps its output to the data it receives.
    ASSERT_TRUE(client.start({"openssl", "s_client", "-connect", "127.0.0.1:" + std::to_string(port), "-quiet"}));
    IpAddress remote;
    uint16_t remotePort = 0;
    SocketPtr<NetworkSocketTcp> accepted(listener->accept(&remote, &remotePort));
    ASSERT_NE(accepted, nullptr);
    EXPECT_EQ(ipAddressToStdString(&remote), "127.0.0.1");
    EXPECT_NE(remotePort, 0);
    // A line written to s_client's input arrives over TLS at the accepted socket, and the reply
    // must appear in s_client's output.
    client.write("ping\n");
    EXPECT_EQ(receiveLine(accepted.get()), "ping\n");
    EXPECT_EQ(accepted->send(reinterpret_cast<const uint8_t*>("pong\n"), 5), 5);
    EXPECT_TRUE(client.waitForOutput("pong", int(kLoadedWaitLimit.count()))) << client.output();
    accepted->shutdown();
}

TEST_F(TlsSocketTest, SilentClientCannotHoldAccept)
{
    network_socket_tls_handshake_timeout_ms = 300;
    SocketPtr<NetworkSocketTls> listener(NetworkSocket::createTls(0, &loopback, nullptr));
    ASSERT_TRUE(listener->listen(4));
    // A plain TCP client connects but never sends a TLS hello, so the accept's handshake can end
    // only by the 300 ms timeout.
    SocketPtr<NetworkSocketTcp> silent(NetworkSocket::createTcp(0, &loopback));
    ASSERT_TRUE(silent->connect(&loopback, listener->getPortNumber()));
    uint32_t createdBefore = 0, destroyedBefore = 0, created = 0, destroyed = 0;
    NetworkSocket::getStats(&createdBefore, &destroyedBefore);
    auto start = Clock::now();
    EXPECT_EQ(listener->accept(nullptr, nullptr), nullptr);
    // Well below the 5 s default that an ignored setting would leave.
    EXPECT_LT(Clock::now() - start, std::chrono::milliseconds(4000));
    EXPECT_TRUE(logger.contains("closed: timeout"));
    NetworkSocket::getStats(&created, &destroyed);
    // Equal creations and destructions since the snapshot show the socket for the refused
    // connection was freed.
    EXPECT_EQ(created - createdBefore, destroyed - destroyedBefore);  // the refused socket is gone
}

TEST_F(TlsSocketTest, CloseDoesNotWaitForAPeerThatNeverReads)
{
    // The stall leaves the closing alert unable to be sent, so only this 100 ms limit ends the
    // shutdown.
    network_socket_tls_close_timeout_ms = 100;
    StalledClient stalled;
    ASSERT_NO_FATAL_FAILURE(stall(stalled));
    auto start = Clock::now();
    stalled.client->shutdown();
    // Below the 2 s default that an ignored setting would leave.
    EXPECT_LT(Clock::now() - start, std::chrono::milliseconds(1800));
}

// A receive that starts while another thread sends the closing alert must
// not drive the same SSL object alongside it: it waits for the close.
TEST_F(TlsSocketTest, ReceiveDuringCloseWaitsForTheClose)
{
    // Long enough that a loaded machine still sees the closer wait.
    network_socket_tls_close_timeout_ms = 1000;
    // The accepted side never reads, so the closing alert waits its full time.
    StalledClient stalled;
    // The assertions inside stall would only end stall itself; ASSERT_NO_FATAL_FAILURE stops the
    // test too.
    ASSERT_NO_FATAL_FAILURE(stall(stalled));
    auto& client = stalled.client;

    // Timing starts before the closer starts, so the time to the receive's end covers the whole
    // 1000 ms close.
    auto start = Clock::now();
    std::atomic<pid_t> closerTid{0};
    std::thread closer([&] {
        // The kernel thread id is needed for the path under /proc; the atomic publishes it to the
        // waiting thread.
        closerTid = pid_t(syscall(SYS_gettid));
        client->shutdown();
    });
    // The receive starts only once the closer waits to send its alert: seen
    // from the kernel, its thread sleeps in poll. A receive that came first
    // would hold the SSL object itself and the close would leave it alone.
    const bool closing = waitForPoll(closerTid);
    // The closer is joined before failing, since destroying a joinable std::thread ends the
    // process.
    if (!closing) {
        closer.join();
        FAIL() << "the closer never waited to send its alert";
    }
    uint8_t buffer[16];
    // The receive returns only after the close has ended, with -1.
    EXPECT_EQ(client->receive(buffer, sizeof(buffer)), -1);
    auto received = Clock::now();
    closer.join();
    // The close holds the SSL object for its whole time limit.
    EXPECT_GE(received - start, std::chrono::milliseconds(950));
    EXPECT_LT(received - start, kLoadedWaitLimit);
}

TEST_F(TlsSocketTest, ReceiveTimeoutEndsTheWait)
{
    ChildProcess server;
    uint16_t port = 0;
    ASSERT_TRUE(startServer(server, port));
    SocketPtr<NetworkSocketTls> client = connectedClient(port);
    ASSERT_TRUE(client->setReceiveTimeout(200));
    uint8_t buffer[16];
    auto start = Clock::now();
    // s_server sends nothing unless asked, so the 200 ms receive timeout ends the wait with a
    // temporary error.
    EXPECT_EQ(client->receive(buffer, sizeof(buffer)), -1);
    EXPECT_TRUE(NetworkSocket::lastErrorTemporary());
    EXPECT_LT(Clock::now() - start, kLoadedWaitLimit);
    // The connection still works afterwards.
    EXPECT_EQ(client->send(reinterpret_cast<const uint8_t*>("ab\n"), 3), 3);
    EXPECT_EQ(receiveLine(client.get()), "ba\n");
}

TEST_F(TlsSocketTest, PeerGoneEndsReceiveQuietly)
{
    ChildProcess server;
    uint16_t port = 0;
    ASSERT_TRUE(startServer(server, port));
    SocketPtr<NetworkSocketTls> client = connectedClient(port);
    // Debugging is switched on before the peer goes, and the logger must not show those error
    // texts after the receive fails.
    client->debug(true);
    // Stopping s_server ends its process, which closes the connection under the client.
    server.stop();
    uint8_t buffer[16];
    EXPECT_EQ(client->receive(buffer, sizeof(buffer)), -1);
    EXPECT_FALSE(logger.contains("unknown error"));
    EXPECT_FALSE(logger.contains("syscall error"));
}

TEST_F(TlsSocketTest, SendToAClosedPeerFailsWithoutASignal)
{
    ChildProcess server;
    uint16_t port = 0;
    ASSERT_TRUE(startServer(server, port));
    SocketPtr<NetworkSocketTls> client = connectedClient(port);
    server.stop();
    std::vector<uint8_t> data(4096, 'x');
    int rc = 1;
    // The first sends can still succeed while the kernel accepts data, so up to 50 sends, 5 ms
    // apart, give the close time to arrive; a write to a closed connection raises SIGPIPE by
    // default, which would end the process.
    for (int i = 0; i < 50 && rc > 0; ++i) {
        rc = client->send(data.data(), uint32_t(data.size()));
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_LE(rc, 0);  // and the process is still here
    client->shutdown();
}

TEST_F(TlsSocketTest, ShutdownFromAnotherThreadEndsABlockedReceive)
{
    ChildProcess server;
    uint16_t port = 0;
    ASSERT_TRUE(startServer(server, port));
    SocketPtr<NetworkSocketTls> client = connectedClient(port);
    // The shutdown from another thread, after 100 ms, must end the main thread's blocking receive
    // with -1.
    std::thread stopper([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        client->shutdown();
    });
    uint8_t buffer[16];
    EXPECT_EQ(client->receive(buffer, sizeof(buffer)), -1);
    stopper.join();
}

TEST_F(TlsSocketTest, DebugCallbackDoesNotDisturbTheHandshake)
{
    ChildProcess server;
    uint16_t port = 0;
    ASSERT_TRUE(startServer(server, port));
    SocketPtr<NetworkSocketTls> client(NetworkSocket::createTls(0, &loopback, nullptr));
    // Debugging is switched on before connect, so it is active through the whole handshake, which
    // must still succeed and carry data.
    client->debug(true);
    ASSERT_TRUE(client->connect(&loopback, port));
    EXPECT_EQ(client->send(reinterpret_cast<const uint8_t*>("xy\n"), 3), 3);
    EXPECT_EQ(receiveLine(client.get()), "yx\n");
}

}  // namespace
