// The connection against a recording byte-stream connection and owner: the
// read loop's sizes, identification, health checks, the queue and writes.
#include <ctime>

#include <boost/make_shared.hpp>
#include <nlohmann/json.hpp>

#include "protocols/h2l/h2l_con_base/tests/con_test_support.h"
#include "protocols/h2l/msgs/h2l_exceptions.h"

namespace
{
using namespace H2LProtocol;
using async_comm::ByteVector;
using async_comm::ByteVectorPtr;
using h2l_test::FakeConnection;
using h2l_test::RecordingLogger;

// Turns each callback into a string in events so that a test can compare the whole call order in
// one assertion. It overrides only the record kinds the tests send, so any other record falls to
// the empty defaults.
class RecordingOwner : public ConnectionEventHandler
{
public:
    void connectionEstablished(ConnectionPtr) override { events.push_back("established"); }
    void connectionFailed(ConnectionPtr) override { events.push_back("failed"); }
    void connectionDisconnected(ConnectionPtr, bool wasEstablished, bool flag) override
    {
        // The two flags become digits. For example, "disconnected:10" means it had been
        // established and the second flag was false.
        events.push_back(std::string("disconnected:") + (wasEstablished ? "1" : "0") + (flag ? "1" : "0"));
    }
    void enqueueMessage(ConnectionPtr, std::unique_ptr<Messages::TLV> message) override
    {
        events.push_back("enqueue");
        // Keeps the queued record so that a test can inspect it, as the health-check test does
        // with the response.
        enqueued.push_back(std::move(message));
    }
    void messageReceived(ConnectionPtr, std::unique_ptr<Messages::Identification> message,
                         const PeerId& previous) override
    {
        // Records the new identifier together with the peer id the connection held before it,
        // which lets a test see the chain from the first peer to the second.
        events.push_back("identification:" + message->getIdentifier() + ":" + zq_guid_to_std_string(&previous));
    }
    void messageReceived(ConnectionPtr, std::unique_ptr<H2L::Configuration> message) override
    {
        events.push_back("configuration:" + message->getPublicConfiguration());
    }
    void messageReceived(ConnectionPtr, std::unique_ptr<Messages::WebSocketDataMessageBase> message) override
    {
        events.push_back("websocket:" + message->getData());
    }
    // The logger lives inside the owner, so every line the connection logs can be inspected
    // through owner.log.
    LoggingInterface* logger() override { return &log; }

    std::vector<std::string> events;
    std::vector<std::unique_ptr<Messages::TLV>> enqueued;
    RecordingLogger log;
};

// Appends part of a message, then fails: the writer must not send the part.
class BrokenTlv : public Messages::TLV
{
public:
    RootTlv getRootType() const override { return RootTlv::ConfigurationPush; }
    // Reports three bytes but writes only two before throwing. This checks that a partly written
    // value is discarded rather than sent.
    Messages::Length getSerialisedSize() const override { return 3; }
    void serialiseValue(Messages::ByteVector& out) const override
    {
        out.push_back(1);
        out.push_back(2);
        throw H2LExceptions::MalformedMessage("broken on purpose");
    }
    Messages::JsonObject toJson() const override { return {}; }
    void deserialiseDispatch(const uint8_t*, Messages::Type, Messages::Length) override {}
};

// Produces the full framed form of a root record. Tests compare writes with it byte for byte and
// split it to feed reads.
ByteVector wire(const Messages::TLV& message)
{
    ByteVector out;
    Messages::serialiseMessage(message, out);
    return out;
}

// The name defaults to empty, and with an empty name no "friendly name" line is logged.
std::unique_ptr<Messages::TLV> identification(const std::string& identifier, const std::string& name = "")
{
    auto message = std::make_unique<Messages::Identification>();
    message->setIdentifier(identifier);
    message->setName(name);
    return message;
}

// The record is a ConfigurationPush wrapping the external configuration. The owner receives the
// external part, so the event reads "configuration:<text>".
std::unique_ptr<Messages::TLV> configuration(const std::string& text)
{
    auto message = std::make_unique<Messages::ConfigurationPush>();
    message->getExternalMessage()->setPublicConfiguration(text);
    return message;
}

class ConnectionBaseTest : public ::testing::Test
{
protected:
    void SetUp() override { h2l_test::environment(); }

    // Lends the fake but does not complete the handshake, so the connection is not yet
    // established.
    void attach()
    {
        async = boost::make_shared<FakeConnection>();
        connection->setAsyncCon(async);
    }
    void establish()
    {
        attach();
        connection->connectionEstablished(async);
        // Completes the zero-length read that establishment starts. After it, the outstanding read
        // asks for a 4-byte header.
        completeRead({});
    }
    // Hands the outstanding read back with these bytes appended.
    void completeRead(const ByteVector& bytes)
    {
        // Fails the test if the connection has no read outstanding, for example after it has
        // closed.
        ASSERT_TRUE(async->readBuffer);
        // Moving the buffer out leaves the fake with no outstanding read, so the connection's next
        // readMessage passes the fake's check against a second read.
        ByteVectorPtr buffer = std::move(async->readBuffer);
        // Appends rather than replaces, so any bytes already in the lent buffer stay in front.
        buffer->insert(buffer->end(), bytes.begin(), bytes.end());
        connection->messageRead(async, std::move(buffer));
    }
    // Sends a whole root TLV the way the framework delivers it: header, then value.
    void receive(const Messages::TLV& message)
    {
        ByteVector bytes = wire(message);
        // The first four bytes are the header. Delivering them alone mirrors the 4-byte read the
        // connection asks for.
        completeRead(ByteVector(bytes.begin(), bytes.begin() + 4));
        completeRead(ByteVector(bytes.begin() + 4, bytes.end()));
    }
    void completeWrite()
    {
        ASSERT_TRUE(async->writeBuffer);
        // Handing the buffer back clears writeBuffer, so the connection's next write passes the
        // fake's single-write check.
        connection->messageWritten(async, std::move(async->writeBuffer));
    }

    RecordingOwner owner;
    // 1000 is the queue capacity this fixture relies on: exactly 1000 pushes succeed and the next
    // one is refused.
    std::shared_ptr<ConnectionBase> connection = std::make_shared<ConnectionBase>(owner, 1000);
    boost::shared_ptr<FakeConnection> async;
};

TEST_F(ConnectionBaseTest, ReadLoopAsksForNothingThenHeadersAndValues)
{
    attach();
    EXPECT_FALSE(connection->isEstablished());
    connection->connectionEstablished(async);
    EXPECT_TRUE(connection->isEstablished());
    EXPECT_EQ(owner.events, std::vector<std::string>{"established"});
    ASSERT_EQ(async->readSizes, std::vector<size_t>{0});

    ByteVector bytes = wire(*configuration("public text"));
    completeRead({});
    completeRead(ByteVector(bytes.begin(), bytes.begin() + 2)); // a header in two pieces
    completeRead(ByteVector(bytes.begin() + 2, bytes.begin() + 4));
    completeRead(ByteVector(bytes.begin() + 4, bytes.end()));
    // Traced read sizes: 0 at establishment, then 4 for the header. After two header bytes it asks
    // for the remaining 2, then for bytes.size()-4 value bytes, and finally for 4 for the next
    // header.
    EXPECT_EQ(async->readSizes, (std::vector<size_t>{0, 4, 2, bytes.size() - 4, 4}));
    EXPECT_EQ(owner.events.back(), "configuration:public text");

    auto data = std::make_unique<Messages::WebSocketDataMessageInternal>();
    data->getExternalMessage()->setData("payload");
    receive(*data);
    EXPECT_EQ(owner.events.back(), "websocket:payload");
}

TEST_F(ConnectionBaseTest, BadIdentifiersCloseWithoutReachingTheOwner)
{
    // Three rejected forms. Each one must log the deserialisation error, tell the owner only of
    // the disconnect, and leave the peer id null.
    for (const std::string bad : {"not-a-uuid", "00000000-0000-0000-0000-000000000000", ""})
    {
        SCOPED_TRACE(bad);
        owner.events.clear();
        // A fresh connection for each case, because the previous one has been closed and released.
        connection = std::make_shared<ConnectionBase>(owner, 1000);
        establish();
        receive(*identification(bad));
        EXPECT_TRUE(owner.log.contains("ERROR H2L Peer ") &&
                    owner.log.contains("sent a message that we couldn't deserialized. Closing connection. Error: "
                                       "Received Identification message with invalid identifier: " + bad));
        EXPECT_EQ(owner.events, (std::vector<std::string>{"established", "disconnected:10"}));
        EXPECT_TRUE(connection->getPeerId().isNull());
        // Closed exactly once, the fake released, and no further read started after the failure.
        EXPECT_EQ(async->closes, 1);
        EXPECT_FALSE(connection->hasAsyncCon());
        EXPECT_FALSE(async->readBuffer) << "no read after the failure";
    }
}

TEST_F(ConnectionBaseTest, IdentificationsReachTheOwnerWithThePreviousPeer)
{
    const std::string first = "3f1c1a4e-2a0b-4d7e-9c55-0123456789ab";
    // Written in uppercase. getIdentifier returns it exactly as it was sent.
    const std::string second = "AAAAAAAA-2A0B-4D7E-9C55-0123456789AB";
    establish();
    receive(*identification(first));
    EXPECT_EQ(owner.events.back(), "identification:" + first + ":00000000-0000-0000-0000-000000000000");
    const PeerId peer = connection->getPeerId();
    EXPECT_EQ(zq_guid_to_std_string(&peer), first);
    EXPECT_TRUE(owner.log.contains("INFO H2L connection ") && owner.log.contains(" identified as peer '" + first + "'"));
    EXPECT_FALSE(owner.log.contains("friendly name"));

    receive(*identification(second, "Server two"));
    // The second identification carries the first peer as its previous peer id.
    EXPECT_EQ(owner.events.back(), "identification:" + second + ":" + first);
    EXPECT_EQ(connection->getIdentifier(), second);
    EXPECT_EQ(connection->getName(), "Server two");
    EXPECT_TRUE(owner.log.contains("' friendly name 'Server two'"));
}

// The request is answered through enqueueMessage even though no identification has arrived.
TEST_F(ConnectionBaseTest, HealthCheckRequestIsAnsweredBeforeAnyIdentification)
{
    establish();
    Messages::HealthCheckRequest request;
    request.setRequestTimestamp(0x0102030405060708ull);
    request.setLocalWallClock(time(nullptr));
    receive(request);
    ASSERT_EQ(owner.enqueued.size(), 1u);
    auto* response = dynamic_cast<Messages::HealthCheckResponse*>(owner.enqueued[0].get());
    ASSERT_NE(response, nullptr);
    // The response echoes the request timestamp unchanged and carries the local wall clock to
    // within one second.
    EXPECT_EQ(response->getRequestTimestamp(), 0x0102030405060708ull);
    EXPECT_LE(std::abs(response->getLocalWallClock() - time(nullptr)), 1);
}

TEST_F(ConnectionBaseTest, ClockSkewWarnsOnlyWhenLeavingTheBand)
{
    establish();
    // Traced: a warning at 2, none at 3, a warning at -2 because the skew moved to the other side,
    // none at -3, 0, 1 or -1, and a warning at 2 again. The expected list is therefore {2, -2, 2}.
    const int skews[] = {0, 2, 3, -2, -3, 0, 1, -1, 2};
    std::vector<int> warned;
    for (int skew : skews)
    {
        const int before = owner.log.count("WARNING");
        Messages::HealthCheckResponse response;
        // Backdating the request timestamp by 25 timer units makes the measured round trip at
        // least 25.
        response.setRequestTimestamp(zq_timer_now() - 25);
        response.setLocalWallClock(time(nullptr) + skew);
        receive(response);
        if (owner.log.count("WARNING") > before)
        {
            // getClockSkewSeconds reports the skew that caused the warning, and the warning text
            // contains that same number.
            warned.push_back(connection->getClockSkewSeconds());
            EXPECT_TRUE(owner.log.lines().back().find(" has clock skew of " + std::to_string(skew) + " seconds") !=
                        std::string::npos);
        }
        EXPECT_GE(connection->getRoundTripMs(), 25u);
        EXPECT_LT(connection->getRoundTripMs(), 60000u);
    }
    EXPECT_EQ(warned, (std::vector<int>{2, -2, 2}));
}

// Refused in four states: before attach, after attach but before the handshake, when 1000 messages
// are already queued, and after disconnect.
TEST_F(ConnectionBaseTest, QueueRefusesBeforeEstablishmentWhenFullAndAfterDisconnect)
{
    EXPECT_FALSE(connection->pushOutgoingMessage(configuration("early")));
    attach();
    EXPECT_FALSE(connection->pushOutgoingMessage(configuration("attached")));
    connection->connectionEstablished(async);
    for (int i = 0; i < 1000; ++i)
    {
        ASSERT_TRUE(connection->pushOutgoingMessage(configuration(std::to_string(i))));
    }
    EXPECT_FALSE(connection->pushOutgoingMessage(configuration("1001st")));
    connection->disconnect(false);
    EXPECT_FALSE(connection->pushOutgoingMessage(configuration("late")));
}

TEST_F(ConnectionBaseTest, OneWriteInFlightAndTheQueueDrainsOnCompletion)
{
    establish();
    // A shared handle is accepted as well. Its use count shows whether the connection still holds
    // the message after sending it.
    std::shared_ptr<Messages::TLV> shared = configuration("second");
    ASSERT_TRUE(connection->pushOutgoingMessage(configuration("first")));
    ASSERT_TRUE(connection->pushOutgoingMessage(shared));
    connection->writeNextMessage();
    // A write is still in flight, so this call starts nothing.
    connection->writeNextMessage(); // in flight: nothing more
    ASSERT_EQ(async->writes.size(), 1u);
    EXPECT_EQ(async->writes[0], wire(*configuration("first")));
    // Completing the write starts the next queued message without another writeNextMessage call.
    completeWrite();
    ASSERT_EQ(async->writes.size(), 2u);
    EXPECT_EQ(async->writes[1], wire(*configuration("second")));
    // Only the test's handle is left, so the connection released the message once it was written.
    EXPECT_EQ(shared.use_count(), 1) << "a sent shared message is released";
    completeWrite();
    // The queue is empty, so completing the last write sends nothing.
    EXPECT_EQ(async->writes.size(), 2u);
}

TEST_F(ConnectionBaseTest, AMessageThatFailsToSerialiseIsDroppedWhole)
{
    establish();
    ASSERT_TRUE(connection->pushOutgoingMessage(std::unique_ptr<Messages::TLV>(std::make_unique<BrokenTlv>())));
    ASSERT_TRUE(connection->pushOutgoingMessage(configuration("after")));
    // Serialisation fails: the error is logged, nothing reaches the fake, and the async connection
    // is kept.
    connection->writeNextMessage();
    EXPECT_TRUE(owner.log.contains("ERROR H2L Error while serializing or sending message to peer ") &&
                owner.log.contains(". Error: broken on purpose"));
    ASSERT_TRUE(async->writes.empty());
    // After a failure the queue does not continue by itself, so a second call is needed to send
    // the next message.
    connection->writeNextMessage();
    ASSERT_EQ(async->writes.size(), 1u);
    EXPECT_EQ(async->writes[0], wire(*configuration("after")));
    EXPECT_TRUE(connection->hasAsyncCon());
}

TEST_F(ConnectionBaseTest, DisconnectReportsOnceAndClosesOnlyWhatWasEstablished)
{
    establish();
    connection->disconnect(false);
    // The second disconnect changes nothing: still one close and one report.
    connection->disconnect(true);
    EXPECT_EQ(async->closes, 1);
    EXPECT_FALSE(connection->isEstablished());
    // The framework's close comes back and only returns the buffers.
    connection->connectionClosed(async, std::move(async->readBuffer), nullptr);
    // The framework's close after a local disconnect adds no further event.
    EXPECT_EQ(owner.events, (std::vector<std::string>{"established", "disconnected:10"}));

    // Never established: let go without a close.
    owner.events.clear();
    connection = std::make_shared<ConnectionBase>(owner, 1000);
    attach();
    connection->disconnect(false);
    // Never established, so it is released without a close but still reported as
    // "disconnected:00".
    EXPECT_EQ(async->closes, 0);
    EXPECT_FALSE(connection->hasAsyncCon());
    EXPECT_EQ(owner.events, std::vector<std::string>{"disconnected:00"});

    // Its handshake completing later closes it and tells nobody.
    connection->connectionEstablished(async);
    // The late handshake is closed at once, starts no read and raises no event.
    EXPECT_EQ(async->closes, 1);
    EXPECT_TRUE(async->readSizes.empty());
    EXPECT_EQ(owner.events, std::vector<std::string>{"disconnected:00"});
}

TEST_F(ConnectionBaseTest, FailuresDisconnectThenReportFailed)
{
    struct Case
    {
        bool resolution;
        std::vector<std::string> expected;
    };
    // A failed connection reports "disconnected:00" and a failed resolution reports
    // "disconnected:01", each followed by "failed".
    for (const Case& c : {Case{false, {"disconnected:00", "failed"}}, Case{true, {"disconnected:01", "failed"}}})
    {
        owner.events.clear();
        connection = std::make_shared<ConnectionBase>(owner, 1000);
        attach();
        if (c.resolution)
        {
            connection->resolutionFailed(async);
        }
        else
        {
            connection->connectionFailed(async);
        }
        EXPECT_EQ(owner.events, c.expected);
        EXPECT_FALSE(connection->hasAsyncCon());
    }
}

TEST_F(ConnectionBaseTest, PeerClosingReportsTheDisconnect)
{
    establish();
    connection->connectionClosed(async, std::move(async->readBuffer), nullptr);
    EXPECT_EQ(owner.events, (std::vector<std::string>{"established", "disconnected:10"}));
    // Once the peer has closed, the queue refuses new messages.
    EXPECT_FALSE(connection->pushOutgoingMessage(configuration("late")));
}

TEST(ConnectionIdentity, HashIsBoostHashRangeOverTheBytes)
{
    PeerId id;
    for (int i = 0; i < 16; ++i)
    {
        // i*17 gives sixteen distinct bytes running from 0 to 255.
        id.bytes[i] = static_cast<uint8_t>(i * 17);
    }
    size_t seed = 0;
    for (uint8_t b : id.bytes)
    {
        // An independent recomputation of the hash, so that a change in hashGuidBytes shows up
        // here. Both hash types must agree for the same bytes.
        seed ^= b + 0x9e3779b9 + (seed << 6) + (seed >> 2);
    }
    EXPECT_EQ(PeerIdHash()(id), seed);
    EXPECT_EQ(ConnectionIdHash()(ConnectionId(id)), seed);
    EXPECT_TRUE(PeerId().isNull());
    EXPECT_FALSE(PeerId(id) == PeerId());
}
} // namespace
