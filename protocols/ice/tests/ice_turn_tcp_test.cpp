// TURN over TCP against coturn, through a test owner that opens real TCP connections
// when the component asks and cuts what they carry into messages with parseStreamData:
// Allocate, Refresh and release on one control connection; a client connecting to the
// relayed address brings a ConnectionAttempt, our ConnectionBind on a new connection,
// and then the client's bytes on that connection. Crafted cases for what coturn does not do.
#include "protocols/ice/tests/ice_turn_test_support.h"

#include <fcntl.h>
#include <netinet/tcp.h>

#include <gtest/gtest.h>

#include <map>

namespace {

using namespace turn_test;

// Owner of one component: real TCP connections named by the component's ids.
class TcpOwner final : public Ice::ComponentOwner
{
public:
    struct Connection
    {
        Ice::OutgoingTcpConnectionCreateParameters parameters;
        int fd = -1;
        bool reported = false;
        Bytes pending;
        std::vector<Bytes> messages;  // STUN we wrote
        Bytes raw;                    // non-STUN bytes that arrived
        std::vector<Stun::Method> received;
    };
    ~TcpOwner()
    {
        for (auto& c : connections)
            if (c.second.fd >= 0)
                close(c.second.fd);
    }
    bool sendData(const uint8_t*, uint32_t, const IpAddress*, uint16_t, const IpAddress*, uint16_t) override
    {
        return false;
    }
    uint32_t createConnection(const Ice::OutgoingTcpConnectionCreateParameters* p) override
    {
        if (refuse)
            return 0;
        connections[p->connection_id].parameters = *p;
        return 1;
    }
    void closeConnection(uint32_t id) override
    {
        auto it = connections.find(id);
        if (it != connections.end() && it->second.fd >= 0) {
            close(it->second.fd);
            it->second.fd = -1;
        }
    }
    bool sendTcpData(uint32_t id, const uint8_t* data, uint32_t length, bool) override
    {
        auto it = connections.find(id);
        if (it == connections.end() || it->second.fd < 0)
            return false;
        it->second.messages.push_back(Bytes(data, data + length));
        return write(it->second.fd, data, length) == ssize_t(length);
    }
    // Opens asked-for connections and delivers what arrived (outside the agent lock).
    void process(Ice::ComponentImplementation* component, const IpAddress* base, uint16_t basePort)
    {
        for (auto& entry : connections) {
            Connection& c = entry.second;
            if (!c.reported) {
                c.reported = true;
                c.fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
                sockaddr_in a{};
                a.sin_family = AF_INET;
                memcpy(&a.sin_addr, c.parameters.remote_address.address, 4);
                a.sin_port = htons(c.parameters.remote_port);
                const bool ok = connect(c.fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0;
                fcntl(c.fd, F_SETFL, O_NONBLOCK);
                component->tcpOutgoingConnectionStatus(entry.first, ok);
            }
            if (c.fd < 0)
                continue;
            uint8_t buffer[4096];
            ssize_t n;
            while ((n = read(c.fd, buffer, sizeof(buffer))) > 0)
                c.pending.insert(c.pending.end(), buffer, buffer + n);
            while (!c.pending.empty()) {
                Stun::Message m;
                uint32_t consumed = 0;
                const Stun::ParseOutcome outcome = m.parseStreamData(c.pending.data(), uint32_t(c.pending.size()), &consumed);
                if (outcome == Stun::NeedMoreData)
                    break;
                if (outcome == Stun::NotValidStun) {
                    c.raw.insert(c.raw.end(), c.pending.begin(), c.pending.end());
                    c.pending.clear();
                    break;
                }
                const uint32_t start = outcome == Stun::ValidFramedStun ? 2 : 0;
                c.received.push_back(m.getMethod());
                component->tcpDataReceived(entry.first, base, basePort, c.pending.data() + start, consumed - start);
                c.pending.erase(c.pending.begin(), c.pending.begin() + consumed);
            }
        }
    }
    uint32_t count(bool peer) const
    {
        uint32_t n = 0;
        for (const auto& c : connections)
            n += c.second.parameters.peer_data_connection == peer;
        return n;
    }
    static uint32_t requests(const Connection& c, Stun::Method method)
    {
        uint32_t n = 0;
        for (const Bytes& b : c.messages) {
            Stun::Message m;
            n += m.parse(b.data(), uint32_t(b.size())) && m.getClass() == Stun::ClassRequest && m.getMethod() == method;
        }
        return n;
    }

    std::map<uint32_t, Connection> connections;
    bool refuse = false;
};

struct TcpAgent
{
    FakeAgentOwner owner;
    TcpOwner tcp;
    Ice::Agent* agent = nullptr;
    Ice::ComponentImplementation* component = nullptr;
    const IpAddress base = address("127.0.0.1");
    uint16_t base_port = 0;
    stun_test::LoopbackUdp reserve; // holds the base port

    void create(uint16_t turnPort)
    {
        iceForTests();
        Ice::AgentConfiguration c = agentConfiguration(true);
        c.turn_over_tcp = true;
        agent = Ice::Agent::createAgent(&c, &owner);
        ASSERT_NE(nullptr, agent);
        base_port = reserve.port();
        Ice::ComponentConfiguration cc = componentConfiguration(1, "127.0.0.1", base_port);
        cc.hosts[0].transport = IceCandidate::CANDIDATE_TRANSPORT_TCP_ACTIVE;
        cc.hosts[0].turn_address = base;
        cc.hosts[0].turn_port = turnPort;
        memcpy(cc.hosts[0].turn_username, "u", 1);
        cc.hosts[0].turn_username_length = 1;
        memcpy(cc.hosts[0].turn_password, "p", 1);
        cc.hosts[0].turn_password_length = 1;
        component = static_cast<Ice::ComponentImplementation*>(agent->registerComponent(&cc, &tcp));
        ASSERT_NE(nullptr, component);
    }
    ~TcpAgent()
    {
        if (component != nullptr)
            component->deregister();
        if (agent != nullptr)
            agent->destroy();
    }
    Ice::Allocation* allocation() { return component->m_allocations.getStart(); }
    template <typename Done>
    bool run(Done done, int ms = 30000)
    {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        while (!done()) {
            if (std::chrono::steady_clock::now() > deadline)
                return false;
            Ice::runTimeoutFunction();
            tcp.process(component, &base, base_port);
            usleep(2000);
        }
        return true;
    }
};

// The realm and nonce a server's first answer would have given.
void giveCredentials(Ice::Allocation* allocation)
{
    memcpy(allocation->m_realm, "r", 2);
    allocation->m_realm_length = 1;
    memcpy(allocation->m_nonce, "n", 2);
    allocation->m_nonce_length = 1;
}

// A server's ConnectionAttempt indication for a peer, written into attempt;
// a message parsed from it points into its bytes.
void writeConnectionAttempt(const IpAddress& peer, uint16_t port, uint32_t connection, Stun::Message* attempt)
{
    uint8_t id[16];
    Stun::generateTransactionId(id);
    attempt->initialise(Stun::ClassIndication, Stun::MethodConnectionAttempt, id, 0);
    attempt->addAttributeXorAddress(Stun::XorPeerAddress, &peer, port);
    attempt->addAttributeU32(Stun::ConnectionId, connection);
    attempt->finalise();
}

class TurnTcpServer : public ::testing::Test
{
protected:
    void startServer(const std::vector<std::string>& extra = {})
    {
        if (access("/usr/bin/turnserver", X_OK) != 0)
            GTEST_SKIP() << "turnserver is not installed";
        ASSERT_TRUE(m_server.start(extra)) << m_server.log();
    }
    TurnServer m_server;
};

TEST_F(TurnTcpServer, AllocateRefreshAndReleaseOnOneControlConnection)
{
    startServer();
    TcpAgent a;
    a.create(m_server.port);
    a.agent->activate();
    Ice::Allocation* allocation = a.allocation();
    ASSERT_TRUE(allocation->isTcpTransport());
    ASSERT_TRUE(a.run([&] { return allocation->m_last_refresh_success != 0; })) << m_server.log();
    ASSERT_EQ(1u, a.tcp.connections.size());
    TcpOwner::Connection& control = a.tcp.connections.begin()->second;
    EXPECT_TRUE(control.parameters.to_turn_server);
    EXPECT_FALSE(control.parameters.peer_data_connection);
    EXPECT_EQ(m_server.port, control.parameters.remote_port);
    // The first Allocate asks for a TCP relay.
    Stun::Message first;
    ASSERT_TRUE(first.parse(control.messages[0].data(), uint32_t(control.messages[0].size())));
    uint32_t transport = 0;
    ASSERT_TRUE(first.findAttributeU32(Stun::RequestedTransport, &transport));
    EXPECT_EQ(0x06000000u, transport);
    EXPECT_EQ(2u, TcpOwner::requests(control, Stun::MethodAllocate));
    EXPECT_TRUE(allocation->m_relayed_valid);
    a.agent->disconnect();
    ASSERT_TRUE(a.run([&] { return !a.owner.disconnects.empty(); })) << m_server.log();
    EXPECT_EQ(Ice::DISCONNECT_REASON_ALLOCATIONS_RELEASED, a.owner.disconnects[0]);
    EXPECT_EQ(2u, TcpOwner::requests(control, Stun::MethodRefresh));
    EXPECT_EQ(1u, a.tcp.connections.size());
    EXPECT_EQ(-1, control.fd) << "the control connection is closed once the release is answered";
    EXPECT_TRUE(allocation->m_tcp_states.getStart()->isClosed());
    const std::vector<std::string> verdicts = tsharkVerdicts(control.messages, true);
    if (verdicts.empty())
        GTEST_SKIP() << "tshark is not installed";
    ASSERT_EQ(control.messages.size(), verdicts.size());
    for (size_t i = 0; i < verdicts.size(); i++)
        expectCleanDissection(verdicts[i], "segment " + std::to_string(i));
}

TEST_F(TurnTcpServer, ConnectionAttemptBringsAConnectionBindOnANewConnection)
{
    startServer({"--server-relay"});
    TcpAgent a;
    a.create(m_server.port);
    a.agent->activate();
    Ice::Allocation* allocation = a.allocation();
    ASSERT_TRUE(a.run([&] { return allocation->m_relayed_valid; })) << m_server.log();
    // A client connects to the relayed address and writes.
    const int client = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    memcpy(&to.sin_addr, allocation->m_relayed_address.address, 4);
    to.sin_port = htons(allocation->m_relayed_port);
    ASSERT_EQ(0, connect(client, reinterpret_cast<sockaddr*>(&to), sizeof(to))) << m_server.log();
    ASSERT_TRUE(a.run([&] { return a.tcp.count(true) == 1; })) << m_server.log();
    TcpOwner::Connection* data = nullptr;
    for (auto& c : a.tcp.connections)
        if (c.second.parameters.peer_data_connection)
            data = &c.second;
    ASSERT_TRUE(a.run([&] { return TcpOwner::requests(*data, Stun::MethodConnectionBind) == 1; })) << m_server.log();
    ASSERT_TRUE(a.run([&] { return !data->received.empty(); })) << m_server.log();
    EXPECT_EQ(Stun::MethodConnectionBind, data->received[0]);
    const char hello[] = "hello through the relay";
    ASSERT_EQ(ssize_t(sizeof(hello)), write(client, hello, sizeof(hello)));
    ASSERT_TRUE(a.run([&] { return data->raw.size() >= sizeof(hello); })) << m_server.log();
    EXPECT_EQ(0, memcmp(hello, data->raw.data(), sizeof(hello)));
    // The peer got a channel, usable at once on a TCP allocation.
    ASSERT_EQ(1u, allocation->m_channels.getLength());
    EXPECT_TRUE(allocation->m_channels.getStart()->usable());
    close(client);
}

// A second ConnectionAttempt for the same peer is ignored: no second connection.
TEST(TurnTcpScripted, DuplicateConnectionAttemptAndRefusingOwner)
{
    TcpAgent a;
    a.create(3478);
    a.tcp.refuse = true;
    a.agent->activate();
    Ice::Allocation* allocation = a.allocation();
    // With connections refused nothing can be sent; the Allocate stays pending.
    Ice::runTimeoutFunction();
    EXPECT_EQ(nullptr, allocation->findOrCreateTcpState(&a.base, 3478));
    EXPECT_TRUE(a.tcp.connections.empty());
    a.tcp.refuse = false;
    giveCredentials(allocation);
    const IpAddress peer = address("127.0.0.5");
    Stun::Message attempt;
    writeConnectionAttempt(peer, 6000, 77, &attempt);
    Stun::Message received;
    ASSERT_TRUE(received.parse(attempt.data(), attempt.size()));
    a.agent->lock(__FILE__, __LINE__);
    allocation->handleConnectionAttemptIndication(&received, &a.base, 3478);
    allocation->handleConnectionAttemptIndication(&received, &a.base, 3478);
    a.agent->unlock(__FILE__, __LINE__);
    EXPECT_EQ(1u, a.tcp.count(true));
    ASSERT_NE(nullptr, allocation->findTcpStateByPeerAddress(&peer, 6000));
    // A status for a state that is no longer connecting changes nothing.
    Ice::AllocationTcpState* state = allocation->findTcpStateByPeerAddress(&peer, 6000);
    state->outgoingConnectionStatus(true);
    EXPECT_TRUE(state->isConnected());
    state->outgoingConnectionStatus(false);
    EXPECT_TRUE(state->isConnected());
    state->connectionClosed();
    state->outgoingConnectionStatus(true);
    EXPECT_TRUE(state->isClosed());
}

// A pair reached over a relayed TCP connection completes naming that connection, and
// with the address the connection reaches in place of the candidate's.
TEST(TurnTcpScripted, CompletionNamesTheTcpConnectionAndItsPeer)
{
    TcpAgent a;
    a.create(3478);
    a.agent->activate();
    Ice::Allocation* allocation = a.allocation();
    giveCredentials(allocation);
    const IpAddress peer = address("127.0.0.5");
    Stun::Message attempt;
    writeConnectionAttempt(peer, 6000, 77, &attempt);
    Stun::Message received;
    ASSERT_TRUE(received.parse(attempt.data(), attempt.size()));

    a.agent->lock(__FILE__, __LINE__);
    allocation->handleConnectionAttemptIndication(&received, &a.base, 3478);
    Ice::AllocationTcpState* state = allocation->findTcpStateByPeerAddress(&peer, 6000);
    ASSERT_NE(nullptr, state);
    ASSERT_NE(0u, state->m_id);

    // The candidate the remote side signalled differs from where the connection leads.
    Ice::ExtendedIceCandidate local{};
    local.candidate.type = IceCandidate::CANDIDATE_TYPE_RELAY;
    local.candidate.address = address("127.0.0.1");
    local.candidate.port = 50000;
    memcpy(local.candidate.foundation, "7", 2);
    local.base_address = a.base;
    local.base_port = a.base_port;
    IceCandidate remote{};
    remote.type = IceCandidate::CANDIDATE_TYPE_HOST;
    remote.address = address("127.0.0.9");
    remote.port = 7000;
    Ice::CandidatePair* pair = Ice::CandidatePair::Create(a.component, &local, &remote, __FILE__, __LINE__);
    ASSERT_NE(nullptr, pair);
    pair->m_base_address = a.base;
    pair->m_base_port = a.base_port;
    pair->setChannelNumber(0x4001);
    pair->setTcpConnectionId(state->m_id);
    pair->m_state = Ice::Succeeded;
    pair->m_nominated = pair->m_nomination_answered = pair->m_nomination_sent = true;
    pair->m_all_link.addToEnd(&a.component->m_all_pairs);
    pair->m_valid_link.addToEnd(&a.component->m_valid_list);
    a.component->m_remote_configured = true;
    a.agent->componentNominatedCandidate();
    a.agent->unlock(__FILE__, __LINE__);

    ASSERT_EQ(1, a.owner.completes.load());
    const Ice::NominatedCandidateEntry& e = a.owner.last.entries[0];
    EXPECT_TRUE(e.tcp_connection_present);
    EXPECT_EQ(state->m_id, e.tcp_connection_id);
    EXPECT_TRUE(ipAddressesEqual(&peer, &e.remote.address));
    EXPECT_EQ(6000, e.remote.port);
    EXPECT_TRUE(ipAddressesEqual(&peer, &e.peer_address));
    EXPECT_EQ(6000, e.peer_port);
    // Relayed over TCP: the TURN server is the destination and no channel is in use.
    EXPECT_EQ(IceCandidate::CANDIDATE_TYPE_RELAY, e.destination_type);
    EXPECT_EQ(3478, e.destination_port);
    EXPECT_FALSE(e.channel_in_use);
}

// A CreatePermission answer to a channel's pending request (never asked by us, but
// answered by some servers): success makes the channel
// usable, an error only ends the wait; an answer for no pending channel is ignored.
TEST(TurnTcpScripted, CreatePermissionAnswerSettlesItsChannel)
{
    for (const bool success : {true, false}) {
        TcpAgent a;
        a.create(3478);
        a.agent->activate();
        Ice::Allocation* allocation = a.allocation();
        giveCredentials(allocation);
        const IpAddress peer = address("127.0.0.6");
        a.agent->lock(__FILE__, __LINE__);
        struct Unlock
        {
            Ice::Agent* agent;
            ~Unlock() { agent->unlock(__FILE__, __LINE__); }
        } unlock{a.agent};
        // A TCP allocation's channel is usable at once; put one back to waiting on a request.
        Ice::Channel* channel = allocation->findOrBindChannel(&peer, 6100);
        ASSERT_NE(nullptr, channel);
        channel->m_usable_time = 0;
        const Ice::Transaction* transaction = a.component->createChannelBind(channel);
        ASSERT_NE(nullptr, transaction);
        channel->setTransaction(transaction);
        Stun::Message answer;
        answer.initialise(success ? Stun::ClassResponse : Stun::ClassError, Stun::MethodCreatePermission,
                          channel->m_pending_id, 0);
        if (!success)
            answer.addAttributeError(403);
        answer.finalise();
        Stun::Message parsed;
        ASSERT_TRUE(parsed.parse(answer.data(), answer.size()));
        allocation->handleCreatePermissionResponse(&parsed, transaction);
        EXPECT_FALSE(channel->m_pending) << success;
        EXPECT_EQ(success, channel->usable());
        // A second answer finds no pending channel and changes nothing.
        const uint64_t usable = channel->m_usable_time;
        allocation->handleCreatePermissionResponse(&parsed, transaction);
        EXPECT_EQ(usable, channel->m_usable_time);
    }
}

// A connection accepted from outside on a base the component does not know yet gets an
// allocation of its own (passive TCP, no TURN server) and a connected state.
TEST(TurnTcpScripted, IncomingConnectionMakesAPassiveBase)
{
    TcpAgent a;
    a.create(3478);
    a.agent->activate();
    const IpAddress other_base = address("127.0.0.3");
    const IpAddress remote = address("127.0.0.4");
    uint32_t id = 0;
    ASSERT_TRUE(a.component->tcpIncomingConnection(&other_base, 9000, &remote, 9001, &id));
    EXPECT_NE(0u, id);
    Ice::Allocation* passive = a.component->findAllocation(&other_base, 9000);
    ASSERT_NE(nullptr, passive);
    EXPECT_EQ(uint32_t(IceCandidate::CANDIDATE_TRANSPORT_TCP_PASSIVE), passive->m_config.transport);
    EXPECT_EQ(Ice::Destroyed, passive->m_state);
    Ice::AllocationTcpState* state = passive->findTcpStateById(id);
    ASSERT_NE(nullptr, state);
    EXPECT_TRUE(state->isConnected());
    EXPECT_EQ(9001, state->m_server_port);
    // Ids are unique within the component; a close is reported on the state.
    uint32_t second = 0;
    ASSERT_TRUE(a.component->tcpIncomingConnection(&other_base, 9000, &remote, 9002, &second));
    EXPECT_NE(id, second);
    a.component->tcpConnectionClosed(id);
    EXPECT_TRUE(state->isClosed());
}

} // namespace
