// Pools, free-list order, transmit buffers and outgoing TCP connections against a
// plain loopback peer.
#include "server/common/sip_network_connection_provider/tests/provider_test_support.h"

#include "protocols/sip/testing/tests/peer_test_support.h"

#include "common/network_socket_async/async_server.h"

#include <boost/make_shared.hpp>

namespace
{

using namespace sip_provider_test;

// Each test gets its own service thread and log capture. Providers made by makeProvider are never
// destroyed, because the provider lives for the process, so every test and every case builds a
// fresh one.
class ConnectionPoolTest : public ::testing::Test
{
protected:
    void SetUp() override { initialiseRuntimeOnce(); }
    async_test::ServiceThread service;
    CaptureLogger log;
};

TEST_F(ConnectionPoolTest, IdleReportShowsFullPools)
{
    // 500 connections and 500 * 5 / 4 = 625 transmit buffers, the figures the first report line is
    // expected to show.
    auto* provider = makeProvider(&log, 500, 500 * 5 / 4);
    ASSERT_NE(provider, nullptr);
    provider->addComponent(false, service.service);
    provider->addComponent(true, service.service);
    provider->writeNetworkBuffersInfo();
    const std::vector<std::string> lines = log.lines();
    // One totals line, then one line per component in the order they were added; neither component
    // has handed out a connection yet.
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0], "SIP connections free = 500, tx buffers free = 625");
    EXPECT_NE(lines[1].find("(unencrypted): connections = 0"), std::string::npos) << lines[1];
    EXPECT_NE(lines[2].find("(encrypted): connections = 0"), std::string::npos) << lines[2];
}

TEST_F(ConnectionPoolTest, HandedOutFromTheHeadReturnedToTheTail)
{
    // A pool of three connections and four transmit buffers; the test expects the pool entries to
    // be named by their index, "0" to "2".
    auto* provider = makeProvider(&log, 3, 4);
    auto* tcp = provider->addComponent(false, service.service);
    // Connects complete into the listener's backlog without an accept, so all three attempts can
    // succeed.
    PlainPeer peer; // listens; the backlog takes the connections
    RecordingStackConnection stack[5];
    std::vector<ServerSipConnection*> connections;
    for (int i = 0; i < 3; ++i) {
        const auto parameters = createParameters(peer.port());
        // createConnection returns the stack's connection interface; the cast exposes m_name,
        // which shows which pool entry was taken from the head.
        connections.push_back(static_cast<ServerSipConnection*>(tcp->createConnection(&stack[i], &parameters)));
        ASSERT_NE(connections.back(), nullptr);
        EXPECT_EQ(std::string(connections.back()->m_name), std::to_string(i));
    }
    const auto parameters = createParameters(peer.port());
    // Outgoing and incoming connections draw on the same pool: once three are out,
    // createConnection gives null and newIncomingConnectionState gives an empty pointer.
    EXPECT_EQ(tcp->createConnection(&stack[3], &parameters), nullptr) << "pool of three is exhausted";
    EXPECT_FALSE(tcp->newIncomingConnectionState(nullptr)) << "and so is the incoming side";

    // Each connection must have reported success before its end is requested, so every destroy
    // below starts from a connected socket.
    for (int i = 0; i < 3; ++i)
        ASSERT_TRUE(waitFor([&] { return stack[i].has("success"); })) << i;
    // "1" goes back before "0", so the free list's tail order becomes 1 then 0.
    connections[1]->requestDestroy();
    ASSERT_TRUE(waitFor([&] { return stack[1].has("destroy"); }));
    connections[0]->requestDestroy();
    ASSERT_TRUE(waitFor([&] { return stack[0].has("destroy"); }));
    // The destroy report comes before the entry rejoins the pool, so the free count is awaited
    // separately.
    ASSERT_TRUE(waitFor([&] { return freeConnections(provider) == 2; }));

    // "1" was freed first, so it is used first.
    auto* next = static_cast<ServerSipConnection*>(tcp->createConnection(&stack[3], &parameters));
    ASSERT_NE(next, nullptr);
    EXPECT_STREQ(next->m_name, "1");
    // The incoming side takes the next head entry, "0"; the async state's m_connection points back
    // at that pooled connection.
    auto state = tcp->newIncomingConnectionState(nullptr);
    ASSERT_TRUE(state);
    EXPECT_STREQ(static_cast<ServerSipConnectionAsync*>(state.get())->m_connection->m_name, "0");

    // The stack's side must outlive the connections that report to it.
    for (auto pair : {std::pair{static_cast<ServerSipConnection*>(next), &stack[3]},
                      std::pair{connections[2], &stack[2]}}) {
        ServerSipConnection* connection = pair.first;
        RecordingStackConnection* side = pair.second;
        ASSERT_TRUE(waitFor([&] { return side->has("success"); }));
        connection->requestDestroy();
        ASSERT_TRUE(waitFor([&] { return side->has("destroy"); }));
    }
}

// A connection handed out for an accepted socket that has not reported yet has no
// socket: what sendMessage queues stays queued, so the buffers can be inspected.
struct UnwrittenConnection
{
    boost::shared_ptr<async_network::AsyncSocketState> state;
    ServerSipConnection* connection = nullptr;
    // The state pointer is kept so the async state and its connection stay alive; connection stays
    // null when the pool has no free entry, and callers assert on it.
    explicit UnwrittenConnection(ServerSipNetworkConnectionComponent* component)
    {
        state = component->newIncomingConnectionState(nullptr);
        if (state)
            connection = static_cast<ServerSipConnectionAsync*>(state.get())->m_connection;
    }
};

// The expected results imply 1200-byte buffers. A message that does not fit in the room left
// behind a queued one takes fresh buffers instead of splitting across that room, and sendMessage
// either queues a whole message or nothing.
TEST_F(ConnectionPoolTest, MessagesShareOrTakeTransmitBuffers)
{
    struct Case
    {
        const char* name;
        uint32_t buffers_free;           // taken away beforehand: 3 minus this
        std::vector<uint32_t> messages;  // sizes, in order
        std::vector<bool> results;
        std::vector<uint32_t> queued;    // filled sizes afterwards
    };
    // Traces: 100 + 1100 fills exactly 1200; 100 leaves 1100, too little for 1200, so a second
    // buffer is taken; 3000 = 1200 + 1200 + 600; with only two buffers free, 3000 needs three and
    // is refused; empty messages succeed without taking a buffer.
    const std::vector<Case> cases = {
        {"short message coalesced behind a queued one", 3, {100, 1100}, {true, true}, {1200}},
        {"no room behind a queued one takes a new buffer", 3, {100, 1200}, {true, true}, {100, 1200}},
        {"long message spread over three", 3, {3000}, {true}, {1200, 1200, 600}},
        {"too few buffers: nothing queued", 2, {3000}, {false}, {}},
        {"empty message with nothing queued", 3, {0}, {true}, {}},
        {"empty message with a full buffer queued", 3, {1200, 0}, {true, true}, {1200}},
    };
    for (const Case& c : cases) {
        // One connection and three buffers per case, on a fresh provider, so buffers held in one
        // case never affect the next.
        auto* provider = makeProvider(&log, 1, 3);
        auto* tcp = provider->addComponent(false, service.service);
        UnwrittenConnection use(tcp);
        ASSERT_NE(use.connection, nullptr);
        std::vector<ServerSipNetworkConnectionTxBuffer*> held;
        // takeTxBuffer and returnTxBuffer are called only with the free-list mutex held; buffers
        // are taken until just buffers_free remain.
        zq_mutex_lock(provider->m_tx_buffer_free_list_mutex, __FILE__, __LINE__);
        while (provider->m_tx_buffer_free_list.getLength() > c.buffers_free)
            held.push_back(provider->takeTxBuffer());
        zq_mutex_unlock(provider->m_tx_buffer_free_list_mutex, __FILE__, __LINE__);

        // 4000 bytes covers the longest message in the table, 3000.
        std::string bytes(4000, 'm');
        for (size_t i = 0; i < c.messages.size(); ++i)
            EXPECT_EQ(use.connection->sendMessage(bytes.data(), c.messages[i]), c.results[i]) << c.name << " " << i;
        EXPECT_EQ(queued(provider, use.connection), c.queued) << c.name;
        // Every buffer is either free, queued on the connection or held by the test, which adds up
        // to three.
        EXPECT_EQ(freeBuffers(provider) + c.queued.size() + held.size(), 3u) << c.name << ": no buffer lost";
        zq_mutex_lock(provider->m_tx_buffer_free_list_mutex, __FILE__, __LINE__);
        for (ServerSipNetworkConnectionTxBuffer* buffer : held)
            provider->returnTxBuffer(buffer);
        zq_mutex_unlock(provider->m_tx_buffer_free_list_mutex, __FILE__, __LINE__);
    }
}

TEST_F(ConnectionPoolTest, WriteCompletionsReleaseBuffersOldestFirst)
{
    // 1800 bytes queue as 1200 + 600. The state change is made under m_mutex, the lock the
    // deferred processing takes.
    auto* provider = makeProvider(&log, 1, 3);
    auto* tcp = provider->addComponent(false, service.service);
    UnwrittenConnection use(tcp);
    ASSERT_NE(use.connection, nullptr);
    std::string bytes(1800, 'w');
    ASSERT_TRUE(use.connection->sendMessage(bytes.data(), 1800));
    ASSERT_EQ(queued(provider, use.connection), (std::vector<uint32_t>{1200, 600}));
    zq_mutex_lock(provider->m_mutex, __FILE__, __LINE__);
    use.connection->m_state = ServerSipConnectionState_Active; // as after an accept
    zq_mutex_unlock(provider->m_mutex, __FILE__, __LINE__);

    // A completion of 1300 bytes acknowledges all of the first buffer, which goes back to the free
    // list, and 100 bytes of the second; it is processed later, hence the wait.
    use.state->write_cb(nullptr, 0, 1300);
    ASSERT_TRUE(waitFor([&] { return freeBuffers(provider) == 2; }));
    // The connection's buffer queue is read under the free-list mutex, the same lock that guards
    // the buffers.
    zq_mutex_lock(provider->m_tx_buffer_free_list_mutex, __FILE__, __LINE__);
    ASSERT_EQ(use.connection->m_tx_buffers.getLength(), 1u);
    EXPECT_EQ(use.connection->m_tx_buffers.getStart()->m_filled, 600u);
    EXPECT_EQ(use.connection->m_tx_buffers.getStart()->m_acknowledged, 100u);
    zq_mutex_unlock(provider->m_tx_buffer_free_list_mutex, __FILE__, __LINE__);

    // The remaining 500 bytes complete the 600 in the last buffer, so all three buffers are free
    // again.
    use.state->write_cb(nullptr, 0, 500);
    EXPECT_TRUE(waitFor([&] { return freeBuffers(provider) == 3; }));
}

// A socketless connection made open, with the stack's side attached, so that
// socket outcomes can be fed to it one by one.
struct OpenConnection : UnwrittenConnection
{
    // The stack side is attached and the state set to Active under m_mutex. If the pool is
    // exhausted nothing is changed and connection stays null.
    OpenConnection(ServerSipNetworkConnectionProviderImplementation* provider,
                   ServerSipNetworkConnectionComponent* component, RecordingStackConnection* stack)
        : UnwrittenConnection(component), m_provider(provider)
    {
        if (connection == nullptr)
            return;
        locked([&] {
            connection->m_state = ServerSipConnectionState_Active;
            connection->m_stack_connection = stack;
        });
    }
    // Bytes as the socket reads them into the connection's buffer.
    void read(int code, const std::string& bytes)
    {
        // The bytes are copied into the connection's own receive buffer first, because read_cb is
        // handed that buffer just as the socket would hand it over.
        locked([&] { memcpy(connection->m_receive_buffer, bytes.data(), bytes.size()); });
        state->read_cb(nullptr, code, connection->m_receive_buffer, bytes.size());
    }
    bool writeFailed()
    {
        bool failed = false;
        locked([&] { failed = connection->m_write_failed != 0; });
        return failed;
    }
    // Deferred processing runs under the provider's mutex.
    void locked(const std::function<void()>& work)
    {
        zq_mutex_lock(m_provider->m_mutex, __FILE__, __LINE__);
        work();
        zq_mutex_unlock(m_provider->m_mutex, __FILE__, __LINE__);
    }
    ServerSipNetworkConnectionProviderImplementation* m_provider;
};

constexpr int kEndOfStream = 2; // the asynchronous layer's code for the peer's close

// EPIPE on a write only sets m_write_failed. Bytes the peer sent before closing still reach the
// stack, and the closure is reported only when the read side sees end of stream.
TEST_F(ConnectionPoolTest, FailedWriteEndsTheConnectionOnlyAfterTheReadSideEnded)
{
    auto* provider = makeProvider(&log, 1, 3);
    auto* tcp = provider->addComponent(false, service.service);
    RecordingStackConnection stack;
    OpenConnection use(provider, tcp, &stack);
    ASSERT_NE(use.connection, nullptr);

    // Our answer met the peer's closed socket; what it sent before is still to be read.
    use.state->write_cb(nullptr, EPIPE, 0);
    ASSERT_TRUE(waitFor([&] { return use.writeFailed(); }));
    EXPECT_FALSE(stack.has("closed")) << "reported while the read side still runs";
    use.read(0, "BYE sip:a@127.0.0.1 SIP/2.0\r\n\r\n");
    ASSERT_TRUE(waitFor([&] { return stack.data() == "BYE sip:a@127.0.0.1 SIP/2.0\r\n\r\n"; })) << stack.data();
    EXPECT_FALSE(stack.has("closed"));

    use.read(kEndOfStream, "");
    ASSERT_TRUE(waitFor([&] { return stack.has("closed"); }));
    // After a failed write the requested end releases at once, without a shutdown.
    use.connection->requestDestroy();
    ASSERT_TRUE(waitFor([&] { return stack.has("destroy"); }));
    EXPECT_EQ(stack.events(), (std::vector<std::string>{"closed", "destroy"}));
    EXPECT_TRUE(waitFor([&] { return freeConnections(provider) == 1; }));
}

TEST_F(ConnectionPoolTest, BytesThatCameWithThePeersCloseAreHandedOnFirst)
{
    auto* provider = makeProvider(&log, 1, 3);
    // The encrypted component is used socketless here, so no handshake is involved; the bytes are
    // fed as already read.
    auto* tls = provider->addComponent(true, service.service);
    RecordingStackConnection stack;
    OpenConnection use(provider, tls, &stack);
    ASSERT_NE(use.connection, nullptr);
    // Data and end of stream arrive in one read; the stack gets the data before the single
    // "closed" report.
    use.read(kEndOfStream, "OPTIONS sip:a@127.0.0.1 SIP/2.0\r\n\r\n");
    ASSERT_TRUE(waitFor([&] { return stack.has("closed"); }));
    EXPECT_EQ(stack.data(), "OPTIONS sip:a@127.0.0.1 SIP/2.0\r\n\r\n");
    EXPECT_EQ(stack.count("closed"), 1u);
}

TEST_F(ConnectionPoolTest, OutgoingTcpCarriesBothWaysAndEndsOnRequest)
{
    // Two connections and four buffers; the peer accepts the connection, and success carries the
    // local address, checked to be loopback.
    auto* provider = makeProvider(&log, 2, 4);
    auto* tcp = provider->addComponent(false, service.service);
    PlainPeer peer;
    RecordingStackConnection stack;
    const auto parameters = createParameters(peer.port());
    auto* connection = tcp->createConnection(&stack, &parameters);
    ASSERT_NE(connection, nullptr);
    ASSERT_TRUE(peer.accept());
    ASSERT_TRUE(waitFor([&] { return stack.has("success"); }));
    const IpAddress local = stack.local();
    EXPECT_EQ(ipAddressToStdString(&local), "127.0.0.1");

    // Bytes queued by several messages arrive whole and in order; buffers come back.
    std::string big(3000, 'x');
    for (size_t i = 0; i < big.size(); ++i)
        big[i] = char('a' + i % 26);
    const std::string small = "OPTIONS sip:a@127.0.0.1 SIP/2.0\r\n\r\n";
    ASSERT_TRUE(connection->sendMessage(small.data(), small.size()));
    ASSERT_TRUE(connection->sendMessage(big.data(), big.size()));
    EXPECT_EQ(peer.read(small.size() + big.size()), small + big);
    // m_transmitted counts the bytes reported to the stack as sent; once the peer has read
    // everything, all four buffers must be free again.
    ASSERT_TRUE(waitFor([&] { return stack.m_transmitted == small.size() + big.size(); }));
    EXPECT_TRUE(waitFor([&] { return freeBuffers(provider) == 4; }));

    // More than one receive buffer's worth reaches the stack unchanged.
    std::string reply(2500, 'r');
    peer.write(reply);
    ASSERT_TRUE(waitFor([&] { return stack.data().size() == reply.size(); }));
    EXPECT_EQ(stack.data(), reply);

    // An end we ask for reaches the peer as end of stream, seen as an empty read, and is not
    // reported to the stack as "closed".
    connection->requestDestroy();
    ASSERT_TRUE(waitFor([&] { return stack.has("destroy"); }));
    EXPECT_EQ(peer.read(1), "") << "the peer sees the end";
    EXPECT_FALSE(stack.has("closed")) << "an end we asked for is not reported as a closure";
    EXPECT_TRUE(waitFor([&] { return freeConnections(provider) == 2; }));
}

TEST_F(ConnectionPoolTest, PeerClosureIsReportedOnceAndTheRequestedEndReleases)
{
    auto* provider = makeProvider(&log, 1, 2);
    auto* tcp = provider->addComponent(false, service.service);
    PlainPeer peer;
    RecordingStackConnection stack;
    const auto parameters = createParameters(peer.port());
    auto* connection = tcp->createConnection(&stack, &parameters);
    ASSERT_NE(connection, nullptr);
    ASSERT_TRUE(peer.accept());
    ASSERT_TRUE(waitFor([&] { return stack.has("success"); }));
    // The peer closes its side; "closed" is reported once, and the entry is released only after
    // requestDestroy.
    peer.closeNow();
    ASSERT_TRUE(waitFor([&] { return stack.has("closed"); }));
    connection->requestDestroy();
    ASSERT_TRUE(waitFor([&] { return stack.has("destroy"); }));
    EXPECT_EQ(stack.events(), (std::vector<std::string>{"success", "closed", "destroy"}));
    // The stack hears of the end before the connection goes back to the pool.
    EXPECT_TRUE(waitFor([&] { return freeConnections(provider) == 1u; }));
}

TEST_F(ConnectionPoolTest, ClosedPortFailsTheAttempt)
{
    auto* provider = makeProvider(&log, 1, 2);
    auto* tcp = provider->addComponent(false, service.service);
    RecordingStackConnection stack;
    // free_port gives a port with no listener. createConnection still returns a connection, the
    // failure comes later as "failed", and the connection still has to be ended to return to the
    // pool.
    const auto parameters = createParameters(async_test::free_port());
    auto* connection = tcp->createConnection(&stack, &parameters);
    ASSERT_NE(connection, nullptr);
    ASSERT_TRUE(waitFor([&] { return stack.has("failed"); }));
    connection->requestDestroy();
    ASSERT_TRUE(waitFor([&] { return stack.has("destroy"); }));
    EXPECT_EQ(stack.events(), (std::vector<std::string>{"failed", "destroy"}));
    EXPECT_TRUE(waitFor([&] { return freeConnections(provider) == 1; }));
}

// DSCP as the network analyser sees it on loopback.
TEST_F(ConnectionPoolTest, DscpAppliesToLaterOutgoingIpv4Connections)
{
    // DSCP 46 is set first and then 0, each before a new outgoing connection; this relies on
    // tshark being able to capture on lo.
    auto* provider = makeProvider(&log, 2, 4);
    auto* tcp = provider->addComponent(false, service.service);
    const std::string directory = PeerTest::scratchDirectory();
    struct Case
    {
        uint32_t dscp;
        bool marked;
    };
    // Each case uses a fresh peer, hence a fresh port, so each capture filter sees only its own
    // connection.
    for (const Case& c : {Case{46, true}, Case{0, false}}) {
        ServerDscpSetting setting;
        setting.ipv4_dscp = c.dscp;
        provider->configureDscp(&setting);
        PlainPeer peer;
        const std::string capture = directory + "/dscp" + std::to_string(c.dscp) + ".pcap";
        {
            PeerTest::Background recorder("tshark -q -i lo -f 'tcp port " + std::to_string(peer.port()) + "' -w " +
                                          capture);
            // A non-empty capture file shows the recorder has started before any packet is sent.
            ASSERT_TRUE(waitFor([&] { return PeerTest::run("test -s " + capture) == 0; }));
            RecordingStackConnection stack;
            const auto parameters = createParameters(peer.port());
            auto* connection = tcp->createConnection(&stack, &parameters);
            ASSERT_NE(connection, nullptr);
            ASSERT_TRUE(peer.accept());
            ASSERT_TRUE(waitFor([&] { return stack.has("success"); }));
            ASSERT_TRUE(connection->sendMessage("OPTIONS", 7));
            EXPECT_EQ(peer.read(7), "OPTIONS");
            connection->requestDestroy();
            ASSERT_TRUE(waitFor([&] { return stack.has("destroy"); }));
            // The pause gives the recorder time to write the last packets before its scope ends.
            std::this_thread::sleep_for(500ms); // the last packets reach the file
        }
        const std::string counted = directory + "/counted.txt";
        // Only packets with payload sent by our side, whose source port is not the peer's, are
        // counted as marked with DSCP 46.
        PeerTest::run("tshark -r " + capture + " -Y 'tcp.srcport != " + std::to_string(peer.port()) +
                      " && ip.dsfield.dscp == 46 && tcp.len > 0' 2>/dev/null | wc -l > " + counted);
        EXPECT_EQ(std::stoi(PeerTest::readFile(counted)) > 0, c.marked) << c.dscp;
        // A second count over all payload packets shows the capture really saw the message, so a
        // zero above is not just an empty capture.
        PeerTest::run("tshark -r " + capture + " -Y 'tcp.len > 0' 2>/dev/null | wc -l > " + counted);
        EXPECT_GT(std::stoi(PeerTest::readFile(counted)), 0) << "the capture saw the message";
    }
    PeerTest::run("rm -rf " + directory);
}

TEST_F(ConnectionPoolTest, SendingTakesNothingFromTheAllocator)
{
    // Counts every dynamic and static allocation while still allocating from the heap.
    struct Counting : HeapAllocator
    {
        void* allocateDynamic(uint32_t size, const char* name) override
        {
            ++count;
            return HeapAllocator::allocateDynamic(size, name);
        }
        void* allocateStatic(uint32_t size, const char* name) override
        {
            ++count;
            return HeapAllocator::allocateStatic(size, name);
        }
        std::atomic<uint64_t> count{0};
    };
    // Static and never deleted, because the provider keeps using its allocator for the rest of the
    // process.
    static Counting* counting = new Counting; // the provider lives for the process
    ServerSipNetworkConnectionProviderParameters parameters;
    parameters.allocator = counting;
    parameters.logger = &log;
    parameters.num_connections = 2;
    parameters.tx_buffer_num = 4;
    parameters.tx_buffer_size = 1200;
    auto* provider = static_cast<ServerSipNetworkConnectionProviderImplementation*>(
        ServerSipNetworkConnectionProvider::Create(&parameters));
    auto* tcp = provider->addComponent(false, service.service);
    PlainPeer peer;
    RecordingStackConnection stack;
    const auto target = createParameters(peer.port());
    auto* connection = tcp->createConnection(&stack, &target);
    ASSERT_NE(connection, nullptr);
    ASSERT_TRUE(peer.accept());
    ASSERT_TRUE(waitFor([&] { return stack.has("success"); }));
    // The count is taken after connecting, so only the sends are measured: 200 messages of 700
    // bytes must all be served from the preallocated buffer pool.
    const uint64_t before = counting->count;
    const std::string message(700, 'm');
    for (int i = 0; i < 200; ++i) {
        // Waiting for two free buffers before each send keeps a 700-byte message from being
        // refused for lack of buffers.
        ASSERT_TRUE(waitFor([&] { return freeBuffers(provider) >= 2; }));
        ASSERT_TRUE(connection->sendMessage(message.data(), message.size()));
        EXPECT_EQ(peer.read(message.size()), message);
    }
    EXPECT_EQ(counting->count, before);
    connection->requestDestroy();
    ASSERT_TRUE(waitFor([&] { return stack.has("destroy"); }));
}

// Adapts a component to the listener's factory, so every accepted socket takes a pooled state;
// with no peer address passed, an empty result makes the listener close the socket.
class PoolFactory : public async_network::AsyncSocketStateFactory
{
public:
    explicit PoolFactory(ServerSipNetworkConnectionComponent* component) : m_component(component) {}
    boost::shared_ptr<async_network::AsyncSocketState> create() override
    {
        return m_component->newIncomingConnectionState(nullptr);
    }

private:
    ServerSipNetworkConnectionComponent* m_component;
};

TEST_F(ConnectionPoolTest, FiveHundredAcceptedAndTheNextClosed)
{
    auto* provider = makeProvider(&log, 500, 625);
    auto* tcp = provider->addComponent(false, service.service);
    // Port 0 lets the system choose; getPort gives the port the listener actually bound.
    const sockaddr_in any = async_test::v4("127.0.0.1", 0);
    auto server = async_network::AsyncServer::create_async_server(boost::make_shared<PoolFactory>(tcp),
                                                                  service.service, async_test::sa(&any), nullptr);
    ASSERT_TRUE(server);
    server->accept();
    std::vector<int> clients;
    for (int i = 0; i < 501; ++i) {
        int fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in in = async_test::v4("127.0.0.1", server->getPort());
        ASSERT_EQ(::connect(fd, async_test::sa(&in), sizeof(in)), 0) << i;
        clients.push_back(fd);
        // After the 500th connect the test waits until the pool is empty, so the 501st is sure to
        // arrive with no free entry.
        if (i == 499)
            ASSERT_TRUE(waitFor([&] { return freeConnections(provider) == 0; }));
    }
    // The 501st finds no state object: the listener closes it.
    timeval tv{20, 0};
    setsockopt(clients.back(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
    char byte;
    EXPECT_EQ(recv(clients.back(), &byte, 1, 0), 0);
    provider->writeNetworkBuffersInfo();
    // Nothing was sent, so all 625 buffers are still free while every connection is taken.
    EXPECT_TRUE(log.contains("SIP connections free = 0, tx buffers free = 625"));

    for (int fd : clients)
        close(fd);
    // Closing the clients ends each accepted connection; all 500 entries must return within 60
    // seconds.
    ASSERT_TRUE(waitFor([&] { return freeConnections(provider) == 500; }, 60000ms)) << freeConnections(provider);
    provider->writeNetworkBuffersInfo();
    EXPECT_TRUE(log.contains("SIP connections free = 500, tx buffers free = 625"));
    // The listener is shut down explicitly at the end of the test.
    server->shutdown();
}

} // namespace
