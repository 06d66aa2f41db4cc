// The service base with connections over recording byte-stream connections;
// posted and delayed work runs when the test polls the loop.
#include <chrono>
#include <thread>

#include <boost/make_shared.hpp>
#include <nlohmann/json.hpp>

#include "protocols/h2l/h2l_con_base/tests/con_test_support.h"
#include "protocols/h2l/h2l_service_base/h2l_service_base.h"
#include "protocols/h2l/msgs/h2l_exceptions.h"

namespace
{
using namespace H2LProtocol;
using h2l_test::FakeConnection;
using h2l_test::RecordingLogger;

// The tests compare exception texts exactly, so any change to these messages in the service has to
// be made here as well.
const char* const NO_CONNECTIONS = "H2LClient::ServiceImpl::sendMessage: Trying to send with no connections present";
const char* const NO_CHOICE = "H2LClient::ServiceImpl::sendMessage: Failed to choose a valid connection to send on";
const char* const NO_SUCH = "H2LClient::ServiceImpl::sendMessage: Trying to send to a connection that doesn't exist";
const char* const QUEUE_REFUSED = "H2LClient::ServiceImpl::sendMessage: Failed queueing up the message";

// Registers each connection's first Identification, as a service must.
class TestService : public ServiceBase
{
public:
    using ServiceBase::ServiceBase;
    using ServiceBase::m_connections;
    using ServiceBase::m_peers;
    using ServiceBase::m_running;

    // Pairs a connection with the fake byte stream it reads from and writes to; the tests drive
    // the connection by moving buffers between the two.
    struct Peer
    {
        std::shared_ptr<ConnectionBase> connection;
        boost::shared_ptr<FakeConnection> async;
    };

    Peer add(bool establish = true)
    {
        // The service itself receives the connection's events, which is how identifications reach
        // messageReceived below.
        ConnectionEventHandler& owner = *this;
        Peer peer{std::make_shared<ConnectionBase>(owner, 1000), boost::make_shared<FakeConnection>()};
        peer.connection->setAsyncCon(peer.async);
        // Each connection is entered under its connection id before it is established; the table
        // of peers is filled only once the connection identifies itself.
        m_connections.emplace(peer.connection->getConnectionId(), peer.connection);
        if (establish)
        {
            peer.connection->connectionEstablished(peer.async);
            // Completes the first read with no bytes, giving the connection back the buffer it
            // handed the fake before any message is delivered.
            read(peer, {});
        }
        return peer;
    }
    static void read(Peer& peer, const async_comm::ByteVector& bytes)
    {
        // The buffer is moved out of the fake, so the fake holds none until the connection starts
        // another read. The connection must therefore have a read pending when this is called.
        async_comm::ByteVectorPtr buffer = std::move(peer.async->readBuffer);
        buffer->insert(buffer->end(), bytes.begin(), bytes.end());
        peer.connection->messageRead(peer.async, std::move(buffer));
    }
    static void receive(Peer& peer, const Messages::TLV& message)
    {
        async_comm::ByteVector bytes;
        Messages::serialiseMessage(message, bytes);
        // Serialising writes a four-byte header; delivering the header and then the value in two
        // reads follows the way the handler asks for data.
        read(peer, async_comm::ByteVector(bytes.begin(), bytes.begin() + 4));
        read(peer, async_comm::ByteVector(bytes.begin() + 4, bytes.end()));
    }
    static void identify(Peer& peer, const std::string& identifier)
    {
        Messages::Identification message;
        message.setIdentifier(identifier);
        receive(peer, message);
    }

protected:
    // Only a connection's first identification, when previous is null, enters its peer id. A later
    // identification leaves the table untouched, which the renaming test relies on. A second
    // connection that identifies with an id already in use replaces that id's entry.
    void messageReceived(ConnectionPtr connection, std::unique_ptr<Messages::Identification>,
                         const PeerId& previous) override
    {
        if (previous.isNull())
        {
            m_peers[connection->getPeerId()] = connection->getConnectionId();
        }
    }
};

std::unique_ptr<Messages::TLV> message(const std::string& text)
{
    // A configuration push with the given text is used as a small payload that is easy to tell
    // apart.
    auto push = std::make_unique<Messages::ConfigurationPush>();
    push->getExternalMessage()->setPublicConfiguration(text);
    return push;
}

// Returns what() when the expected kind is thrown, a marker text when the other kind is thrown,
// and "nothing thrown" otherwise, so a single EXPECT_EQ checks both the kind and the text. Any
// other exception type passes through and fails the test.
std::string expectThrow(const std::function<void()>& fn, const std::string& kind)
{
    try
    {
        fn();
    }
    catch (const H2LExceptions::SendFailure& e)
    {
        return kind == "SendFailure" ? std::string(e.what()) : "wrong kind: SendFailure";
    }
    catch (const H2LExceptions::PeerNotFound& e)
    {
        return kind == "PeerNotFound" ? std::string(e.what()) : "wrong kind: PeerNotFound";
    }
    return "nothing thrown";
}

PeerId peerOf(const std::string& text)
{
    PeerId id;
    // A text that does not parse fails the test, and the id returned stays as it was constructed.
    EXPECT_TRUE(zq_guid_from_string(&id, text));
    return id;
}

// Two well-formed ids that differ only in the first group.
const std::string A = "11111111-2222-4333-8444-555555555555";
const std::string B = "99999999-2222-4333-8444-555555555555";

class ServiceBaseTest : public ::testing::Test
{
protected:
    void SetUp() override { h2l_test::environment(); }
    void TearDown() override
    {
        // The flag is cleared before the loop shuts down, so a ping run still waiting on the loop
        // sends nothing and does not re-arm.
        service->m_running = false;
        async_network::shutdown(loop);
    }
    void poll() { async_network::poll(loop); }

    boost::shared_ptr<async_network::AsyncService> loop = async_network::create_async_service(true);
    std::shared_ptr<RecordingLogger> log = std::make_shared<RecordingLogger>();
    std::shared_ptr<TestService> service =
        std::make_shared<TestService>(loop, log, std::make_unique<FirstPeerStrategy>(), 20);
};

TEST_F(ServiceBaseTest, SendingNeedsAnIdentifiedPeer)
{
    // This connection is established but never identified, so the table of peers stays empty and
    // every send reports that there are no connections.
    auto unidentified = service->add();
    EXPECT_EQ(expectThrow([&] { service->sendMessageByPeer(message("x"), PeerId()); }, "PeerNotFound"),
              NO_CONNECTIONS);
    EXPECT_EQ(expectThrow([&] { service->sendMessageByPeer(message("x"), peerOf(A)); }, "PeerNotFound"),
              NO_CONNECTIONS);

    auto a = service->add();
    TestService::identify(a, A);
    // Once A is known, an id that is not in the table gets the not-found text rather than the
    // no-connections text.
    EXPECT_EQ(expectThrow([&] { service->sendMessageByPeer(message("x"), peerOf(B)); }, "PeerNotFound"), NO_SUCH);
    EXPECT_TRUE(service->sendMessageByPeer(message("to a"), peerOf(A)) == peerOf(A));
    // A null peer id hands the choice to FirstPeerStrategy; its only candidate is A.
    EXPECT_TRUE(service->sendMessageByPeer(message("anyone"), PeerId()) == peerOf(A));
    EXPECT_TRUE(a.async->writes.empty()) << "writes start from the posted sweep";
    poll();
    // Only one write is in flight at a time; the second message goes out only after the first is
    // reported written.
    ASSERT_EQ(a.async->writes.size(), 1u);
    a.connection->messageWritten(a.async, std::move(a.async->writeBuffer));
    EXPECT_EQ(a.async->writes.size(), 2u);
    EXPECT_TRUE(unidentified.async->writes.empty());
}

TEST_F(ServiceBaseTest, ADeadPeerFailsToQueueUntilTheSweepThenIsUnknown)
{
    auto a = service->add();
    TestService::identify(a, A);
    auto b = service->add();
    TestService::identify(b, B);
    // Disconnecting leaves A in both tables until processEvents sweeps it, so in the meantime the
    // send finds A but its queue refuses the message.
    a.connection->disconnect(false);
    EXPECT_EQ(expectThrow([&] { service->sendMessageByPeer(message("x"), peerOf(A)); }, "SendFailure"),
              QUEUE_REFUSED);
    service->processEvents();
    // After the sweep only B's connection is left, and A is unknown.
    EXPECT_EQ(service->m_connections.size(), 1u);
    EXPECT_EQ(expectThrow([&] { service->sendMessageByPeer(message("x"), peerOf(A)); }, "PeerNotFound"), NO_SUCH);
    b.connection->disconnect(false);
    // With B swept as well, the peers table is empty, which gives the no-connections text rather
    // than the not-found text.
    service->processEvents();
    EXPECT_EQ(expectThrow([&] { service->sendMessageByPeer(message("x"), peerOf(B)); }, "PeerNotFound"),
              NO_CONNECTIONS);
    EXPECT_FALSE(service->anyPeersImpl());
}

TEST_F(ServiceBaseTest, NoEstablishedPeerMeansTheChooserFails)
{
    auto a = service->add();
    TestService::identify(a, A);
    a.connection->disconnect(false);
    // A is still in the table but is no longer established, so the chooser has nothing to pick
    // from; it logs the error and the send reports that no valid connection was chosen.
    EXPECT_EQ(expectThrow([&] { service->sendMessageByPeer(message("x"), PeerId()); }, "PeerNotFound"), NO_CHOICE);
    EXPECT_TRUE(log->contains("ERROR H2L send message:No established connections to choose from"));
}

TEST_F(ServiceBaseTest, TheThousandAndFirstQueuedMessageIsRefused)
{
    auto a = service->add();
    TestService::identify(a, A);
    // Nothing is polled, so no message leaves the queue and all 1000 stay queued.
    for (int i = 0; i < 1000; ++i)
    {
        service->sendMessageByPeer(message(std::to_string(i)), peerOf(A));
    }
    EXPECT_EQ(expectThrow([&] { service->sendMessageByPeer(message("x"), peerOf(A)); }, "SendFailure"),
              QUEUE_REFUSED);
}

TEST_F(ServiceBaseTest, TheSweepKeepsAPeerThatANewerConnectionTookOver)
{
    auto first = service->add();
    TestService::identify(first, A);
    auto second = service->add();
    TestService::identify(second, A);
    // The second connection's first identification reused A's id and replaced the entry.
    EXPECT_TRUE(service->m_peers.at(peerOf(A)) == second.connection->getConnectionId());
    first.connection->disconnect(false);
    service->processEvents();
    // Sweeping the first connection removes it but keeps A's entry, because that entry names the
    // second connection.
    EXPECT_EQ(service->m_connections.size(), 1u);
    EXPECT_TRUE(service->m_peers.at(peerOf(A)) == second.connection->getConnectionId());
}

TEST_F(ServiceBaseTest, TheSweepErasesEveryEntryNamingTheConnection)
{
    auto a = service->add();
    TestService::identify(a, A);
    TestService::identify(a, B); // its peer id is now B; the entry under A still names it
    // A now has entries under both A and B; the sweep has to remove both.
    service->m_peers[a.connection->getPeerId()] = a.connection->getConnectionId();
    a.connection->disconnect(false);
    service->processEvents();
    EXPECT_TRUE(service->m_peers.empty());
    EXPECT_TRUE(service->m_connections.empty());
}

TEST_F(ServiceBaseTest, AnEntryWhoseConnectionIsGoneIsPassedOver)
{
    auto b = service->add();
    TestService::identify(b, B);
    ConnectionId gone;
    zq_guid_generate(&gone);
    // The entry for A names a connection id that is not among the connections.
    service->m_peers[peerOf(A)] = gone;
    EXPECT_EQ(expectThrow([&] { service->sendMessageByPeer(message("x"), peerOf(A)); }, "PeerNotFound"), NO_SUCH);
    // Whatever the table order, the chooser lands on the live peer.
    for (int i = 0; i < 4; ++i)
    {
        EXPECT_TRUE(service->sendMessageByPeer(message("any"), PeerId()) == peerOf(B));
    }
    b.connection->disconnect(false);
    // b is disconnected but not swept, so it is still listed yet not established, and the chooser
    // fails.
    EXPECT_EQ(expectThrow([&] { service->sendMessageByPeer(message("x"), PeerId()); }, "PeerNotFound"), NO_CHOICE);
}

TEST_F(ServiceBaseTest, PeerTextByConnection)
{
    auto a = service->add();
    // An empty string comes back before identification; an id with no connection throws instead.
    EXPECT_EQ(service->getPeerByConnectionIdImpl(a.connection->getConnectionId()), "");
    TestService::identify(a, A);
    EXPECT_EQ(service->getPeerByConnectionIdImpl(a.connection->getConnectionId()), A);
    EXPECT_EQ(expectThrow([&] { service->getPeerByConnectionIdImpl(ConnectionId()); }, "PeerNotFound"),
              "H2LBase::ServiceImpl::getPeerByConnectionId: No connection for desired ID");
}

TEST_F(ServiceBaseTest, DebugJsonListsConnectionsAndPeers)
{
    EXPECT_EQ(service->getPeersDebugInfoImpl().dump(), R"({"connections":[],"peers":[]})");
    auto a = service->add();
    TestService::identify(a, A);
    Messages::HealthCheckResponse response;
    // The request timestamp is set 40 back on the timer, so the round trip reported is at least
    // 40.
    response.setRequestTimestamp(zq_timer_now() - 40);
    response.setLocalWallClock(time(nullptr) - 7);
    TestService::receive(a, response);
    const ConnectionId id = a.connection->getConnectionId();
    const std::string connection = zq_guid_to_std_string(&id);
    nlohmann::json info = service->getPeersDebugInfoImpl();
    ASSERT_EQ(info["connections"].size(), 1u);
    const nlohmann::json& entry = info["connections"][0];
    EXPECT_EQ(entry["connection"], connection);
    EXPECT_EQ(entry["peer"], A);
    EXPECT_EQ(entry["name"], "");
    EXPECT_GE(entry["rttMs"].get<uint32_t>(), 40u);
    // Allows for the wall clock ticking over between setting the value and measuring the skew.
    EXPECT_TRUE(entry["clockSkewSeconds"] == -7 || entry["clockSkewSeconds"] == -8);
    // peers is an array of objects, each mapping a peer's text to its connection's text.
    EXPECT_EQ(info["peers"], nlohmann::json::parse("[{\"" + A + "\":\"" + connection + "\"}]"));
}

TEST_F(ServiceBaseTest, PingsGoToEstablishedConnectionsWhileRunning)
{
    auto a = service->add();
    // Registered but never established, so pings pass it over.
    auto pending = service->add(false);
    service->m_running = true;
    service->sendPings();
    poll();
    ASSERT_EQ(a.async->writes.size(), 1u);
    EXPECT_EQ(a.async->writes[0][1], 2) << "a HealthCheckRequest";
    EXPECT_TRUE(pending.async->writes.empty());
    a.connection->messageWritten(a.async, std::move(a.async->writeBuffer));

    // Re-armed: the next one comes after the period.
    for (int i = 0; i < 500 && a.async->writes.size() < 2; ++i)
    {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        poll();
    }
    ASSERT_EQ(a.async->writes.size(), 2u);
    a.connection->messageWritten(a.async, std::move(a.async->writeBuffer));

    // Stopped: the pending run sends nothing and does not re-arm.
    service->m_running = false;
    // Two polls 100 ms apart give a pending run time to fire, and the count must stay at two.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    poll();
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    poll();
    EXPECT_EQ(a.async->writes.size(), 2u);
}
} // namespace
