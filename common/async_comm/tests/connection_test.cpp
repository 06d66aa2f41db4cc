// Listening servers and byte-stream connections against real peers: a Python
// client that trickles bytes, and openssl s_client over TLS.
#include <gtest/gtest.h>

#include <sys/socket.h>

#include "common/async_comm/tests/comm_test_support.h"

using namespace comm_test;
using async_comm::CONNECTION_STATE;

namespace {

struct GlobalEnvironment : ::testing::Environment
{
    void SetUp() override { environment(); }
};
// Registered during static initialisation, so the environment is set up before the first test
// runs.
const auto* const kEnvironment = ::testing::AddGlobalTestEnvironment(new GlobalEnvironment);

TEST(StateText, EveryStateAndABadOne)
{
    // 7 and -1 lie outside the four states and both give the fallback text.
    const std::pair<int, const char*> cases[] = {
        {0, "STARTING"}, {1, "RUNNING"}, {2, "SHUTDOWN"}, {3, "CLOSED"}, {7, "BAD STATE"}, {-1, "BAD STATE"}};
    for (const auto& [value, text] : cases)
        EXPECT_STREQ(async_comm::getStateText(CONNECTION_STATE(value)), text) << value;
}

struct ByteStream : ::testing::Test
{
    ServiceThread loop;
    std::shared_ptr<Acceptor<StreamDelegate>> acceptor = std::make_shared<Acceptor<StreamDelegate>>();
    std::unique_ptr<async_comm::server::Server> server;
    uint16_t port = 0;

    // Up to five attempts, because a port found free can be taken before the listener binds to it.
    // startServer runs on the loop thread, as its contract asks.
    void start(const async_network::SSLContext* ssl = nullptr)
    {
        IpAddress ip = loopback();
        for (int attempt = 0; attempt < 5 && !server; ++attempt) {
            port = free_port();
            ASSERT_TRUE(on_loop(loop.service, [&]() {
                server = async_comm::server::startServer(loop.service, acceptor, nullptr, port, AF_INET, ssl,
                                                         nullptr, &ip);
                return true;
            }));
        }
        ASSERT_TRUE(server);
    }
    // Read on the loop thread, where connectionCreated appends. Null when no connection has been
    // made yet.
    std::shared_ptr<StreamDelegate> delegate(size_t i = 0)
    {
        std::shared_ptr<StreamDelegate> d;
        on_loop(loop.service, [&]() {
            if (i < acceptor->delegates.size())
                d = acceptor->delegates[i];
            return true;
        });
        return d;
    }
    void TearDown() override
    {
        // The server and its connections are released on the loop thread, which is the thread
        // their callbacks run on.
        on_loop(loop.service, [&]() {
            server.reset();
            acceptor->connections.clear();
            return true;
        });
    }
};

// Reads 4, then 4 more into the same vector, then 0 into an empty one, then 2;
// answers "done:" with what it read and closes once that is written.
void trickleReader(StreamDelegate& d)
{
    // Shared, so all copies of the read hook advance the same counter.
    auto step = std::make_shared<int>(0);
    d.onEstablished = [](ConnectionPtr c) { c->readMessage(std::make_unique<ByteVector>(), 4); };
    d.onRead = [step, &d](ConnectionPtr c, ByteVectorPtr buffer) {
        // Trace: 0 after "abcd" asks 4 more into it, giving "abcdefgh". 1 asks 0 into a new
        // vector, giving "". 2 asks 2 into that one, giving "ij". 3 writes
        // "done:abcd,abcdefgh,,ij,".
        switch ((*step)++) {
        case 0:
            c->readMessage(std::move(buffer), 4);
            break;
        case 1:
            c->readMessage(std::make_unique<ByteVector>(), 0);
            break;
        case 2:
            c->readMessage(std::move(buffer), 2);
            break;
        default: {
            std::string all;
            for (const std::string& r : d.reads)
                all += r + ",";
            c->writeMessage(bytes("done:" + all));
        }
        }
    };
    // Closing only after the answer is written, so the peer receives it before the end of the
    // stream.
    d.onWritten = [](ConnectionPtr c, ByteVectorPtr) { c->close(); };
}

TEST_F(ByteStream, BytesSentOneAtATimeArriveInTheCountsAskedFor)
{
    acceptor->setup = trickleReader;
    start();
    TempDir tmp;
    Child peer({"/usr/bin/python3", dataFile("byte_peer.py"), std::to_string(port), "trickle"}, false,
               tmp.file("out"));
    ASSERT_EQ(peer.wait_exit(20000ms), 0);
    // The second read kept the first four bytes; the empty read gave an empty vector.
    EXPECT_NE(read_text_file(tmp.file("out")).find("got:done:abcd,abcdefgh,,ij,"), std::string::npos)
        << read_text_file(tmp.file("out"));
    auto d = delegate();
    ASSERT_TRUE(d);
    ASSERT_TRUE(d->events.wait_event("closed", 20000ms));
    EXPECT_EQ(d->events.count("closed"), 1);
    EXPECT_FALSE(d->hadUnread);
    EXPECT_FALSE(d->hadUnwritten);
    // Plain TCP never asks for a verdict.
    EXPECT_TRUE(d->verdicts.empty());
}

TEST_F(ByteStream, APeerThatSendsThreeOfFourBytesAndClosesLeavesTheReadUnread)
{
    acceptor->setup = [](StreamDelegate& d) {
        // The count is added to the two bytes already there, so a full read would reach six bytes.
        // The partial peer sends three and closes.
        d.onEstablished = [](ConnectionPtr c) { c->readMessage(bytes("ab"), 4); };
    };
    start();
    Child peer({"/usr/bin/python3", dataFile("byte_peer.py"), std::to_string(port), "partial"});
    ASSERT_EQ(peer.wait_exit(20000ms), 0);
    auto d = delegate();
    ASSERT_TRUE(d);
    ASSERT_TRUE(d->events.wait_event("closed", 20000ms));
    EXPECT_EQ(d->events.count("read:"), 0);
    ASSERT_TRUE(d->hadUnread);
    // Grown to its full size, the bytes that came in its place.
    ASSERT_EQ(d->unread.size(), 6u);
    EXPECT_EQ(d->unread.substr(0, 5), "abxyz");
    EXPECT_FALSE(d->hadUnwritten);
}

TEST_F(ByteStream, BuffersHandedOverAfterCloseComeBackWithTheOneClosedCall)
{
    acceptor->setup = [](StreamDelegate& d) {
        d.onEstablished = [](ConnectionPtr c) {
            // A second close, then a write and a read on the closed connection. Both buffers
            // return through the single closed call.
            c->close();
            c->close();
            c->writeMessage(bytes("unsent"));
            c->readMessage(bytes("kept"), 10);
        };
    };
    start();
    // A raw client that sends nothing and only watches for the end of the stream.
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in in = v4("127.0.0.1", port);
    ASSERT_EQ(::connect(fd, sa(&in), sizeof(in)), 0);
    auto d = [&]() {
        std::shared_ptr<StreamDelegate> found;
        EXPECT_TRUE(on_loop_until(loop.service, [&]() { return !acceptor->delegates.empty(); }));
        found = delegate();
        return found;
    }();
    ASSERT_TRUE(d);
    ASSERT_TRUE(d->events.wait_event("closed", 20000ms));
    char c;
    EXPECT_EQ(recv(fd, &c, 1, 0), 0); // closed without a byte
    close(fd);
    EXPECT_EQ(d->events.count("closed"), 1);
    EXPECT_EQ(d->unwritten, "unsent");
    EXPECT_EQ(d->unread, "kept");
    EXPECT_EQ(d->events.count("written:"), 0);
}

TEST_F(ByteStream, AServerWhoseDelegateIsGoneMakesNoConnections)
{
    start();
    ASSERT_TRUE(on_loop(loop.service, [&]() {
        // Dropped on the loop thread. The factory's weak delegate expires and create returns an
        // empty state.
        acceptor.reset();
        return true;
    }));
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in in = v4("127.0.0.1", port);
    ASSERT_EQ(::connect(fd, sa(&in), sizeof(in)), 0);
    timeval limit{20, 0};
    // A receive time-out keeps the test from hanging if the server never closes.
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof(limit));
    char c;
    EXPECT_EQ(recv(fd, &c, 1, 0), 0); // accepted, then dropped
    close(fd);
    // A fresh acceptor, because TearDown goes through this pointer.
    acceptor = std::make_shared<Acceptor<StreamDelegate>>();
}

TEST_F(ByteStream, AConnectionWhoseDelegateIsGoneClosesAtItsNextEvent)
{
    auto service = loop.service;
    // Weak: the acceptor holds these hooks.
    std::weak_ptr acceptorRef = acceptor;
    acceptor->setup = [service, acceptorRef](StreamDelegate& d) {
        d.onEstablished = [service, acceptorRef](ConnectionPtr c) {
            c->readMessage(std::make_unique<ByteVector>(), 4);
            // The only owner lets the delegate go before the read completes.
            async_network::post(service, [acceptorRef]() {
                if (auto a = acceptorRef.lock())
                    a->delegates.clear();
            });
        };
    };
    start();
    TempDir tmp;
    Child peer({"/usr/bin/python3", dataFile("byte_peer.py"), std::to_string(port), "trickle"}, false,
               tmp.file("out"));
    ASSERT_EQ(peer.wait_exit(20000ms), 0);
    // The peer received nothing back, because the read never reached a delegate.
    EXPECT_EQ(read_text_file(tmp.file("out")), "got:\n");
    // The connection went all the way to its end.
    EXPECT_TRUE(on_loop_until(loop.service, [&]() {
        // A use count of one means only the acceptor's vector still holds the connection.
        return acceptor->connections.size() == 1 && acceptor->connections[0].use_count() == 1;
    }));
}

TEST_F(ByteStream, ABindAddressOfTheWrongFamilyStartsNothing)
{
    IpAddress ip = loopback();
    std::unique_ptr<async_comm::server::Server> wrong;
    ASSERT_TRUE(on_loop(loop.service, [&]() {
        wrong = async_comm::server::startServer(loop.service, acceptor, nullptr, free_port(), AF_INET6, nullptr,
                                                nullptr, &ip);
        return true;
    }));
    EXPECT_FALSE(wrong);
}

// Reads a 4-byte big-endian length and that many bytes, writes both back, closes.
void lengthPrefixedEcho(StreamDelegate& d)
{
    d.onEstablished = [](ConnectionPtr c) { c->readMessage(std::make_unique<ByteVector>(), 4); };
    d.onRead = [](ConnectionPtr c, ByteVectorPtr buffer) {
        if (buffer->size() == 4) {
            const ByteVector& b = *buffer;
            // Trace: bytes 0,0,0,5 give 5. The next read appends five bytes to the four, and all
            // nine are echoed.
            size_t length = (size_t(b[0]) << 24) | (size_t(b[1]) << 16) | (size_t(b[2]) << 8) | b[3];
            c->readMessage(std::move(buffer), length);
        } else {
            c->writeMessage(std::move(buffer));
        }
    };
    d.onWritten = [](ConnectionPtr c, ByteVectorPtr) { c->close(); };
}

struct TlsListener : ByteStream
{
    const Pki& pki = Pki::get();
    TempDir tmp;

    void SetUp() override
    {
        ASSERT_TRUE(pki.ok);
        async_network::SSLContext ssl;
        // The server demands a client certificate and checks it against the test CA, presenting
        // the srv_ip certificate itself.
        ssl.verify_mode = async_network::SSL_VERIFY_MODE_PEER_REQUIRE_CERT;
        ssl.ca_file = pki.ca;
        ssl.certificate_file = pki.cert("srv_ip");
        ssl.private_key_file = pki.key("srv_ip");
        acceptor->setup = lengthPrefixedEcho;
        start(&ssl);
    }
    // Runs s_client with the client certificate; its output lands in "out".
    int runClient(const std::string& name)
    {
        FILE* f = fopen(tmp.file("in").c_str(), "wb");
        // Nine bytes: the length 5 in four big-endian bytes, then "hello".
        fwrite("\0\0\0\x05hello", 1, 9, f);
        fclose(f);
        // exec makes the shell become s_client. -quiet leaves only the echoed bytes in the output,
        // and stdin comes from the file.
        std::string command = "exec openssl s_client -connect 127.0.0.1:" + std::to_string(port) + " -cert " +
                              pki.cert(name) + " -key " + pki.key(name) + " -CAfile " + pki.ca + " -quiet < " +
                              tmp.file("in");
        Child client({"/bin/sh", "-c", command}, false, tmp.file("out"));
        return client.wait_exit(30000ms);
    }
};

TEST_F(TlsListener, EchoesForAClientCertificateAndAsksOncePerChainCertificate)
{
    runClient("cli_ok");
    EXPECT_NE(read_text_file(tmp.file("out")).find(std::string("\0\0\0\x05hello", 9)), std::string::npos)
        << read_text_file(tmp.file("out"));
    auto d = delegate();
    ASSERT_TRUE(d);
    ASSERT_TRUE(d->events.wait_event("closed", 20000ms));
    ASSERT_EQ(d->verdicts.size(), 2u); // the CA, then the client's own certificate
    EXPECT_EQ(d->verdicts[0].depth, 1);
    EXPECT_EQ(d->verdicts[1].depth, 0);
    EXPECT_TRUE(d->verdicts[0].preverified && d->verdicts[1].preverified);
    EXPECT_EQ(d->events.count("established"), 1);
}

TEST_F(TlsListener, AClientCertificateForServersOnlyFailsWithInvalidPurpose)
{
    // cli_srv is marked for servers only, so its own certificate at depth 0 fails with an invalid
    // purpose, and the connection reports failed instead of established.
    runClient("cli_srv");
    EXPECT_EQ(read_text_file(tmp.file("out")).find("hello"), std::string::npos);
    auto d = delegate();
    ASSERT_TRUE(d);
    ASSERT_TRUE(d->events.wait_event("closed", 20000ms));
    EXPECT_EQ(d->events.count("failed"), 1);
    EXPECT_EQ(d->events.count("established"), 0);
    ASSERT_FALSE(d->verdicts.empty());
    EXPECT_FALSE(d->verdicts.back().preverified);
    EXPECT_EQ(d->verdicts.back().error, X509_V_ERR_INVALID_PURPOSE);
    EXPECT_EQ(d->verdicts.back().depth, 0);
}

} // namespace
