// The gateway-side service against conference servers scripted in Python over
// TLS on loopback, with the back end's TLS settings.
#include <future>

#include "common/network_socket_async/async_stream_types.h"
#include "common/zq_ssl/zq_ssl.h"
#include "protocols/h2l/h2l_lanthorne/lanthorne_service_impl.h"
#include "protocols/h2l/h2l_lanthorne/tests/lanthorne_test_support.h"
#include "protocols/h2l/msgs/h2l_exceptions.h"

namespace
{
using namespace H2LProtocol;
using namespace lanthorne_test;
using Settings = Lanthorne::Service::Settings;

const char* const CIPHERS = "ECDH+AESGCM:DH+AESGCM:ECDH+AES256:DH+AES256:ECDH+AES128:DH+AES:RSA+AESGCM:RSA+AES:"
                            "ECDH+CHACHA20:!AESCCM:!AES256+SHA1:!aNULL:!MD5:!DSS:!3DES:!aDH:!aECDH";
// Conference server identifiers in the UUID text that an Identification must carry; a non-UUID
// identifier is refused, as a test below shows.
const std::string CS_A = "0c4b8a5e-6f3d-4e21-9a7b-2d5c8e1f3a60";
const std::string CS_B = "7e2d1c4b-3a59-4f68-8b7c-9d0e1f2a3b4c";

// Parses UUID text into a PeerId; the expectation flags text that does not parse.
PeerId peerOf(const std::string& text)
{
    PeerId id;
    EXPECT_TRUE(zq_guid_from_string(&id, text));
    return id;
}

// UUID text of a guid, for comparing with the strings the handler and send() record.
std::string text(const ZqGuid& guid)
{
    return zq_guid_to_std_string(&guid);
}

// Each test gets its own loop thread, handler, logger, gateway id and port; every service call
// goes through onLoop because the service is used on its thread only.
class GatewayServiceTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        h2l_test::environment();
        // Shortens how long a closing TLS connection waits for the peer's close alert; the wait in
        // TearDown depends on it.
        async_network::g_tls_close_exchange_ms = 100;
        ASSERT_TRUE(Pki::get().ok);
        zq_guid_generate(&gatewayId);
        port = async_test::free_port();
        // The service is bound to loopback through Settings::bindAddress, which exercises the
        // constructor's copy of the address.
        ipAddressFromString(&loopback, "127.0.0.1", 9);
    }
    void TearDown() override
    {
        // A pending health check may hold the service on; the loop's shutdown releases it.
        onLoop([&] {
            // Stop and release run on the loop thread, where the service lives.
            if (service)
            {
                service->stop();
            }
            service.reset();
            return true;
        });
        // The peers are gone by now and never answer the TLS close alert: the
        // closing connections end when the shortened close exchange runs out.
        for (int i = 0; i < 50; ++i)
        {
            // Fifty turns of ten milliseconds, about half a second, outlast the 100 ms close
            // exchange set in SetUp.
            onLoop([] { return true; });
            std::this_thread::sleep_for(10ms);
        }
    }

    // A client certificate is required and checked against the test CA, and the gateway presents
    // its own chain and key.
    async_network::SSLContext tlsSettings() const
    {
        const Pki& pki = Pki::get();
        async_network::SSLContext ssl;
        ssl.min_tls_version = 2;
        // Required peer certificate: a client without one fails the handshake and leaves no
        // connection.
        ssl.verify_mode = async_network::SSL_VERIFY_MODE_PEER_REQUIRE_CERT;
        ssl.partial_chain = 1;
        ssl.insert_empty_fragments = false;
        ssl.ca_file = pki.ca;
        ssl.full_chain_file = pki.cert("gateway");
        ssl.private_key_file = pki.key("gateway");
        ssl.cipher_list = CIPHERS;
        ssl.verify_purpose = 0;
        return ssl;
    }

    // By default, pings start after 200 ms and repeat every 200 ms, so health checks happen during
    // a test; tests that want them out of the way pass 60000.
    bool start(uint32_t firstPingMs = 200, uint32_t pingMs = 200)
    {
        const async_network::SSLContext ssl = tlsSettings();
        Settings settings;
        settings.firstPingDelayMs = firstPingMs;
        settings.pingPeriodMs = pingMs;
        settings.bindAddress = &loopback;
        // Created on the loop thread; the ssl and settings locals outlive the call because onLoop
        // waits for the answer.
        return onLoop([&] {
            service = Lanthorne::Service::create(loop.service, handler, log, port, gatewayId, &ssl, settings);
            return service->started();
        });
    }

    // Runs fn on the loop thread and hands back its answer.
    template <typename Fn>
    auto onLoop(Fn fn) -> decltype(fn())
    {
        // The promise and fn are captured by reference, which holds because this thread waits for
        // the answer before returning.
        std::promise<decltype(fn())> answer;
        auto future = answer.get_future();
        async_network::post(loop.service, [&]() { answer.set_value(fn()); });
        // Waits up to 30 seconds; a timeout fails the test.
        EXPECT_EQ(future.wait_for(30s), std::future_status::ready);
        return future.get();
    }
    bool untilOnLoop(const std::function<bool()>& check)
    {
        // Up to 2000 checks 10 ms apart, so about twenty seconds plus the time spent on the loop.
        for (int i = 0; i < 2000; ++i)
        {
            if (onLoop(check))
            {
                return true;
            }
            std::this_thread::sleep_for(10ms);
        }
        return false;
    }

    // "ok:<peer>" or "<exception kind>:<text>".
    std::string send(const PeerId& peer, uint32_t requestId = 1, size_t bodySize = 0)
    {
        // Builds a GET request with the given id and a body of bodySize bytes, then records the
        // outcome as text.
        return onLoop([&]() -> std::string {
            auto request = std::make_unique<L2H::ApiRequest>();
            request->setRequestId(requestId);
            request->setRequestUri("/conferences");
            request->setRequestMethod(ZqHttpMethod::HTTP_METHOD_GET);
            request->setRequestBody(std::string(bodySize, 'b'));
            try
            {
                return "ok:" + text(service->sendMessage(std::move(request), peer));
            }
            catch (const H2LExceptions::SendFailure& e)
            {
                return std::string("SendFailure:") + e.what();
            }
            catch (const H2LExceptions::PeerNotFound& e)
            {
                return std::string("PeerNotFound:") + e.what();
            }
        });
    }
    // Taken on the loop thread; the connections array has one entry per connection, identified or
    // not.
    json debugInfo()
    {
        return onLoop([&] { return service->getPeersDebugInfo(); });
    }
    size_t connectionCount()
    {
        return debugInfo()["connections"].size();
    }

    async_test::ServiceThread loop;
    // Owned here and given to the service only as a weak pointer, so resetting it stops delivery.
    std::shared_ptr<RecordingHandler> handler = std::make_shared<RecordingHandler>();
    std::shared_ptr<h2l_test::RecordingLogger> log = std::make_shared<h2l_test::RecordingLogger>();
    std::shared_ptr<Lanthorne::Service> service;
    ZqGuid gatewayId;
    uint16_t port = 0;
    IpAddress loopback{};
    async_test::TempDir m_dir;
};

// The first 48 bytes from the gateway must be its Identification. The 36-character GUID text gives
// 72 hex digits; with 16 digits before and 8 after, that makes 96 digits, or 48 bytes.
TEST_F(GatewayServiceTest, TheGatewayIdentifiesItselfFirst)
{
    ASSERT_TRUE(start(60000, 60000));
    EXPECT_TRUE(log->contains("INFO Started server"));
    PythonPeer peer;
    ASSERT_EQ(peer.connect("a", port, "cs1")["ok"], true);
    json first = peer({{"cmd", "bytes"}, {"id", "a"}, {"n", 48}});
    ASSERT_EQ(first["ok"], true);
    std::string guidHex;
    char byte[3];
    // Hex-encodes each character of the GUID text, not the GUID's binary value.
    for (char c : text(gatewayId))
    {
        snprintf(byte, sizeof(byte), "%02x", static_cast<unsigned char>(c));
        guidHex += byte;
    }
    EXPECT_EQ(first["hex"], "0001002c00010024" + guidHex + "00020000");
}

// One message of each kind over a single connection; the handler must see them in order, and the
// misdirected L2H message must produce no event.
TEST_F(GatewayServiceTest, EveryMessageArrivesAsItsEventWithThePeer)
{
    ASSERT_TRUE(start(60000, 60000));
    PythonPeer peer;
    ASSERT_EQ(peer.connect("a", port, "cs1")["ok"], true);
    ASSERT_EQ(peer.identify("a", CS_A, "Conference server A")["ok"], true);
    ASSERT_TRUE(handler->events.wait_event("connected:" + CS_A));

    const std::string participant = "5a5b5c5d-1111-4222-8333-444455556666";
    std::string participantHex;
    // Drops the hyphens, so the 36-character UUID becomes 32 hex digits.
    for (size_t i = 0; i < participant.size(); ++i)
    {
        if (participant[i] != '-')
        {
            participantHex += participant[i];
        }
    }
    const Pki& pki = Pki::get();
    peer.send("a", 6, {{"certificate", {{"pem_file", pki.cert("cs1")}}}});
    peer.send("a", 27, {{"private", "priv"}, {"public", "pub"}, {"protected", "prot"}});
    peer.send("a", 31, {{"authentication", true}, {"conferencing", false}, {"services", {"joins", "lookups"}}});
    peer.send("a", 8, {{"requestId", 42}, {"responseCode", 200}, {"body", "{\"a\":1}"}});
    peer.send("a", 30, {{"fileName", "logo.png"}, {"fileSize", 6}, {"position", 0}, {"data", "abc"}});
    peer.send("a", 30,
              {{"fileName", "logo.png"}, {"fileSize", 6}, {"position", 3}, {"data", "def"}, {"lastChunk", true}});
    peer.send("a", 29, {{"files", {"misdirected"}}}); // an L2H message from a server: dropped
    peer.send("a", 15, {{"participantGuid", {{"hex", participantHex}}}, {"data", "hello browser"}});
    peer.send("a", 16, {{"participantGuid", {{"hex", participantHex}}}});
    // The unroutable message is sent last and one connection's messages are handled in order, so
    // once it arrives every earlier event has too.
    ASSERT_TRUE(handler->events.wait_event("unroutable:"));

    const std::vector<std::string> expected = {
        "connected:" + CS_A,
        "certificate:" + CS_A + ":1",
        "configuration:" + CS_A + ":priv|pub|prot",
        "services:" + CS_A + ":10:joins,lookups,",
        "api:" + CS_A + ":42:200:{\"a\":1}",
        "file:" + CS_A + ":logo.png:0:abc:0",
        "file:" + CS_A + ":logo.png:3:def:1",
        "websocket:" + CS_A + ":H2L::WebSocketDataMessage:" + participant + ":hello browser",
        "unroutable:" + CS_A + ":H2L::WebSocketUnroutableMessage:" + participant,
    };
    EXPECT_EQ(handler->events.events(), expected);
    EXPECT_TRUE(onLoop([&] { return service->isPeerConnected(peerOf(CS_A)); }));
    EXPECT_EQ(onLoop([&] { return service->getPeerByPeerId(peerOf(CS_A)); }), CS_A);
    // A single Identification logs one new connection.
    EXPECT_EQ(log->count("INFO New hollowgate connection "), 1);
}

TEST_F(GatewayServiceTest, HealthChecksMeasureRoundTripAndClockSkew)
{
    ASSERT_TRUE(start());
    PythonPeer peer;
    ASSERT_EQ(peer.connect("a", port, "cs1")["ok"], true);
    // The peer answers each health check after 30 ms, so the measured round trip must be at least
    // 30 ms.
    ASSERT_EQ(peer({{"cmd", "autopong"}, {"id", "a"}, {"delay", 0.03}})["ok"], true);
    ASSERT_EQ(peer.identify("a", CS_A)["ok"], true);
    ASSERT_TRUE(untilOnLoop([&] {
        json info = service->getPeersDebugInfo();
        return info["connections"].size() == 1 && info["connections"][0]["rttMs"].get<uint32_t>() >= 30;
    })) << debugInfo().dump();
    // Same clock: at most the second that ticked between the two readings.
    const int skew = debugInfo()["connections"][0]["clockSkewSeconds"].get<int>();
    EXPECT_TRUE(skew == 0 || skew == -1) << skew;
    EXPECT_EQ(log->count("WARNING"), 0);

    // From now on the peer answers with its clock 5 seconds off.
    ASSERT_EQ(peer({{"cmd", "autopong"}, {"id", "a"}, {"skew", 5}})["ok"], true);
    ASSERT_TRUE(untilOnLoop([&] { return service->getPeersDebugInfo()["connections"][0]["clockSkewSeconds"] == 5; }));
    // Several more answers at the same skew warn no more.
    ASSERT_EQ(peer({{"cmd", "count"}, {"id", "a"}, {"type", 2}, {"wait", 1.5}})["ok"], true);
    // During the 1.5 s wait, the 200 ms pings draw several skewed answers, and the skew reading
    // stays at 5.
    EXPECT_EQ(debugInfo()["connections"][0]["clockSkewSeconds"], 5);
    EXPECT_EQ(log->count("WARNING"), 1);
    EXPECT_EQ(log->count("WARNING H2L connection "), 1);
    // The warning comes with the first skewed answer, measured like the
    // same-clock case above: the second may tick between the two readings.
    EXPECT_TRUE(log->contains(" has clock skew of 5 seconds") || log->contains(" has clock skew of 4 seconds"));
}

// The identifier must be UUID text; the connection is closed during decoding, so it is never
// registered and no event is delivered.
TEST_F(GatewayServiceTest, ANonUuidIdentifierClosesTheConnectionSilently)
{
    ASSERT_TRUE(start(60000, 60000));
    PythonPeer peer;
    ASSERT_EQ(peer.connect("a", port, "cs1")["ok"], true);
    ASSERT_EQ(peer.identify("a", "conference-server-a")["ok"], true);
    EXPECT_TRUE(peer.eof("a"));
    EXPECT_TRUE(log->contains("sent a message that we couldn't deserialized. Closing connection. Error: Received "
                              "Identification message with invalid identifier: conference-server-a"));
    EXPECT_TRUE(untilOnLoop([&] { return service->getPeersDebugInfo()["connections"].empty(); }));
    EXPECT_TRUE(handler->events.events().empty());
}

// Two connections with the same client certificate identify as the same peer; the second takes
// over, and both identifications deliver ClientConnected.
TEST_F(GatewayServiceTest, ASecondConnectionWithTheSameCertificateTakesOver)
{
    ASSERT_TRUE(start(60000, 60000));
    PythonPeer peer;
    ASSERT_EQ(peer.connect("first", port, "cs1")["ok"], true);
    ASSERT_EQ(peer.identify("first", CS_A)["ok"], true);
    ASSERT_TRUE(handler->events.wait_for([&] { return handler->events.count("connected:") == 1; }));
    ASSERT_EQ(peer.connect("second", port, "cs1")["ok"], true);
    ASSERT_EQ(peer.identify("second", CS_A)["ok"], true);
    ASSERT_TRUE(handler->events.wait_for([&] { return handler->events.count("connected:") == 2; }));

    // The peer table now names the second connection, so the request arrives there.
    EXPECT_EQ(send(peerOf(CS_A), 7), "ok:" + CS_A);
    json got = peer.expect("second");
    ASSERT_EQ(got["ok"], true) << got.dump();
    EXPECT_EQ(got["type"], 7);
    EXPECT_EQ(got["fields"]["requestId"], 7);

    // The first one goes: nothing is emitted and the peer stays.
    peer.close("first");
    // The first connection is no longer registered, so closing it only removes its table entry.
    ASSERT_TRUE(untilOnLoop([&] { return service->getPeersDebugInfo()["connections"].size() == 1; }));
    EXPECT_EQ(handler->events.count("disconnected:"), 0);
    EXPECT_TRUE(onLoop([&] { return service->isPeerConnected(peerOf(CS_A)); }));

    peer.close("second");
    // Closing the registered connection delivers the only ClientDisconnected.
    ASSERT_TRUE(handler->events.wait_event("disconnected:" + CS_A));
    ASSERT_TRUE(untilOnLoop([&] { return !service->anyPeers(); }));
    EXPECT_EQ(handler->events.count("disconnected:"), 1);
    EXPECT_EQ(send(peerOf(CS_A)), "PeerNotFound:H2LClient::ServiceImpl::sendMessage: Trying to send with no "
                                   "connections present");
}

// Another client certificate under a peer id already held is refused by mayTakePeer; the holder
// keeps the peer and no disconnect is reported.
TEST_F(GatewayServiceTest, ASecondConnectionWithAnotherCertificateIsRefused)
{
    ASSERT_TRUE(start(60000, 60000));
    PythonPeer peer;
    ASSERT_EQ(peer.connect("genuine", port, "cs1")["ok"], true);
    ASSERT_EQ(peer.identify("genuine", CS_A)["ok"], true);
    ASSERT_TRUE(handler->events.wait_event("connected:" + CS_A));
    ASSERT_EQ(peer.connect("impostor", port, "cs2")["ok"], true);
    ASSERT_EQ(peer.identify("impostor", CS_A)["ok"], true);
    EXPECT_TRUE(peer.eof("impostor"));
    EXPECT_TRUE(log->contains("ERROR H2L connection ") && log->contains("holds with another certificate"));
    EXPECT_EQ(handler->events.count("connected:"), 1);
    EXPECT_EQ(handler->events.count("disconnected:"), 0);

    // Sends still reach the original holder.
    EXPECT_EQ(send(peerOf(CS_A), 9), "ok:" + CS_A);
    json got = peer.expect("genuine");
    ASSERT_EQ(got["ok"], true) << got.dump();
    EXPECT_EQ(got["fields"]["requestId"], 9);
}

TEST_F(GatewayServiceTest, ARepeatedIdentificationClosesTheConnection)
{
    ASSERT_TRUE(start(60000, 60000));
    PythonPeer peer;
    ASSERT_EQ(peer.connect("a", port, "cs1")["ok"], true);
    ASSERT_EQ(peer.identify("a", CS_A)["ok"], true);
    ASSERT_TRUE(handler->events.wait_event("connected:" + CS_A));
    // Another identifier: the registration under the first goes with the connection.
    ASSERT_EQ(peer.identify("a", CS_B)["ok"], true);
    // The repeated Identification makes the gateway close the connection.
    EXPECT_TRUE(peer.eof("a"));
    ASSERT_TRUE(handler->events.wait_event("disconnected:" + CS_A));
    ASSERT_TRUE(untilOnLoop([&] { return service->getPeersDebugInfo()["connections"].empty(); }));
    EXPECT_FALSE(onLoop([&] { return service->anyPeers(); }));
    EXPECT_EQ(handler->events.count("connected:"), 1);
    EXPECT_TRUE(log->contains("identified again as peer " + CS_B + " after peer " + CS_A));
}

TEST_F(GatewayServiceTest, SendFailuresRaiseTheirExceptions)
{
    // Pings every hour, 3600000 ms, so no health check enters the queue counts below.
    ASSERT_TRUE(start(3600000, 3600000));
    // With no connection at all, even the null peer finds nothing.
    EXPECT_EQ(send(PeerId()), "PeerNotFound:H2LClient::ServiceImpl::sendMessage: Trying to send with no connections "
                              "present");
    PythonPeer peer;
    ASSERT_EQ(peer.connect("a", port, "cs1", false)["ok"], true);
    ASSERT_TRUE(untilOnLoop([&] { return service->getPeersDebugInfo()["connections"].size() == 1; }));
    // Connected but not identified.
    EXPECT_EQ(send(PeerId()), "PeerNotFound:H2LClient::ServiceImpl::sendMessage: Trying to send with no connections "
                              "present");
    ASSERT_EQ(peer.identify("a", CS_A)["ok"], true);
    ASSERT_TRUE(handler->events.wait_event("connected:" + CS_A));
    // A well-formed peer id with no registration.
    EXPECT_EQ(send(peerOf(CS_B)), "PeerNotFound:H2LClient::ServiceImpl::sendMessage: Trying to send to a connection "
                                  "that doesn't exist");
    // The null peer goes to the one registered server.
    EXPECT_EQ(send(PeerId()), "ok:" + CS_A);
    EXPECT_EQ(send(peerOf(CS_A)), "ok:" + CS_A);
    // A missing peer raises out_of_range with the hash map's own text.
    EXPECT_EQ(onLoop([&]() -> std::string {
                  try
                  {
                      return service->getPeerByPeerId(peerOf(CS_B));
                  }
                  catch (const std::out_of_range& e)
                  {
                      return std::string("out_of_range:") + e.what();
                  }
              }),
              "out_of_range:_Map_base::at");

    // The peer reads nothing: within one turn of the loop 1000 more wait, the next is refused.
    const std::string refused = onLoop([&]() -> std::string {
        // Counts 32768-byte sends in one loop callback until the first SendFailure.
        int accepted = 0;
        for (;; ++accepted)
        {
            auto request = std::make_unique<L2H::ApiRequest>();
            request->setRequestId(static_cast<uint32_t>(accepted));
            request->setRequestMethod(ZqHttpMethod::HTTP_METHOD_POST);
            request->setRequestBody(std::string(32768, 'q'));
            try
            {
                service->sendMessage(std::move(request), peerOf(CS_A));
            }
            catch (const H2LExceptions::SendFailure& e)
            {
                return std::to_string(accepted) + ":" + e.what();
            }
        }
    });
    // Two sends above may still be queued when the loop reaches this turn.
    EXPECT_TRUE(refused == "1000:H2LClient::ServiceImpl::sendMessage: Failed queueing up the message" ||
                refused == "998:H2LClient::ServiceImpl::sendMessage: Failed queueing up the message" ||
                refused == "999:H2LClient::ServiceImpl::sendMessage: Failed queueing up the message")
        << refused;
    // Later the queue drains only as far as the stalled peer's socket takes.
    std::this_thread::sleep_for(500ms);
    // One send after the pause, kept only to show in the failure message.
    const std::string later = send(peerOf(CS_A));
    int more = 0;
    // Counts further accepted sends, stopping at 2000; fewer than 1000 shows that the queue freed
    // only a little space while the peer reads nothing.
    while (send(peerOf(CS_A)) .rfind("ok:", 0) == 0 && more < 2000)
    {
        ++more;
    }
    EXPECT_LT(more, 1000) << later;
}

// stop runs in one loop callback and the disconnect events are checked right after, so stop
// delivers them before it returns.
TEST_F(GatewayServiceTest, StopDisconnectsEveryPeer)
{
    ASSERT_TRUE(start());
    PythonPeer peer;
    ASSERT_EQ(peer.connect("a", port, "cs1")["ok"], true);
    ASSERT_EQ(peer.connect("b", port, "cs2")["ok"], true);
    ASSERT_EQ(peer.identify("a", CS_A)["ok"], true);
    ASSERT_EQ(peer.identify("b", CS_B)["ok"], true);
    ASSERT_TRUE(handler->events.wait_for([&] { return handler->events.count("connected:") == 2; }));
    onLoop([&] {
        service->stop();
        return true;
    });
    EXPECT_EQ(handler->events.count("disconnected:" + CS_A), 1);
    EXPECT_EQ(handler->events.count("disconnected:" + CS_B), 1);
    EXPECT_FALSE(onLoop([&] { return service->anyPeers(); }));
    // started() stays true after stop.
    EXPECT_TRUE(onLoop([&] { return service->started(); }));
    EXPECT_TRUE(peer.eof("a"));
    EXPECT_TRUE(peer.eof("b"));
}

// Handshakes the service must refuse: TLS 1.1, no client certificate, and the certificate named
// cs_server_only.
TEST_F(GatewayServiceTest, RefusedHandshakesLeaveNoConnection)
{
    ASSERT_TRUE(start());
    // The openssl client counts as accepted only if its output names an ECDHE cipher; when grep
    // finds none, sh reports false.
    const Pki& pki = Pki::get();
    // TLS 1.1, offered with every cipher the client has.
    EXPECT_FALSE(sh("timeout 20 openssl s_client -tls1_1 -cipher DEFAULT@SECLEVEL=0 -connect 127.0.0.1:" +
                    std::to_string(port) + " -cert " + pki.cert("cs1") + " -key " + pki.key("cs1") + " -CAfile " +
                    pki.ca + " </dev/null 2>/dev/null | grep -q 'Cipher is ECDHE'"));
    PythonPeer peer;
    EXPECT_EQ(peer.connect("nocert", port, "")["ok"], false);
    EXPECT_EQ(peer.connect("serveronly", port, "cs_server_only")["ok"], false);
    EXPECT_TRUE(log->contains("failed TLS handshake with error: "));
    // Connections made for refused handshakes must leave the table.
    EXPECT_TRUE(untilOnLoop([&] { return service->getPeersDebugInfo()["connections"].empty(); }))
        << debugInfo().dump();
    EXPECT_TRUE(handler->events.events().empty());
}

// A second start on a running service returns early, so "Started server" is logged once and the
// peer still connects.
TEST_F(GatewayServiceTest, StartingAgainChangesNothing)
{
    ASSERT_TRUE(start(60000, 60000));
    const async_network::SSLContext ssl = tlsSettings();
    EXPECT_TRUE(onLoop([&] {
        static_cast<Lanthorne::ServiceImpl&>(*service).start(&ssl);
        return service->started();
    }));
    EXPECT_EQ(log->count("INFO Started server"), 1);
    PythonPeer peer;
    ASSERT_EQ(peer.connect("a", port, "cs1")["ok"], true);
    ASSERT_EQ(peer.identify("a", CS_A)["ok"], true);
    EXPECT_TRUE(handler->events.wait_event("connected:" + CS_A));
}

TEST_F(GatewayServiceTest, ThePortInUseLeavesTheServiceUnstarted)
{
    // Occupies the port first so the service cannot listen on it.
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in in = async_test::v4("127.0.0.1", port);
    ASSERT_EQ(bind(fd, async_test::sa(&in), sizeof(in)), 0);
    ASSERT_EQ(listen(fd, 1), 0);
    // start returns started(), which is false when no server came up.
    EXPECT_FALSE(start());
    EXPECT_TRUE(log->contains("ERROR Unable to start server"));
    ::close(fd);
}

// The handler is dropped before identification, so no events are delivered, yet the peer is still
// registered and sends to it work.
TEST_F(GatewayServiceTest, WithoutAHandlerMessagesAreDropped)
{
    ASSERT_TRUE(start(60000, 60000));
    PythonPeer peer;
    ASSERT_EQ(peer.connect("a", port, "cs1")["ok"], true);
    // This was the only strong reference, so the service's weak pointer expires.
    handler.reset();
    ASSERT_EQ(peer.identify("a", CS_A)["ok"], true);
    ASSERT_EQ(peer.send("a", 27, {{"public", "nobody listens"}})["ok"], true);
    ASSERT_TRUE(untilOnLoop([&] { return service->anyPeers(); }));
    EXPECT_EQ(send(peerOf(CS_A)), "ok:" + CS_A);
    EXPECT_EQ(peer.expect("a", {2})["type"], 1) << "the gateway's Identification";
    EXPECT_EQ(peer.expect("a", {2})["type"], 7);
}

// An openssl client sends an Identification carrying the gateway's GUID text as its identifier and
// records everything the service sends for three seconds as hex.
TEST_F(GatewayServiceTest, TheManualCheckShowsIdentificationThenAHealthCheck)
{
    ASSERT_TRUE(start());
    const Pki& pki = Pki::get();
    const std::string output = m_dir.file("out.hex");
    const std::string script = m_dir.file("manual.sh");
    FILE* f = fopen(script.c_str(), "w");
    ASSERT_NE(f, nullptr);
    // %% escapes printf's percent signs in the script; xxd hex-encodes the GUID text the same way
    // the first test builds guidHex.
    fprintf(f, "GUID=%s\nprintf '0001002c00010024%%s00020000' \"$(printf %%s $GUID | xxd -p -c 100)\" | xxd -r -p | "
               "timeout 3 openssl s_client -quiet -connect 127.0.0.1:%u -cert %s -key %s -CAfile %s 2>/dev/null | "
               "xxd -p | tr -d '\\n' > %s\n",
            text(gatewayId).c_str(), port, pki.cert("cs1").c_str(), pki.key("cs1").c_str(), pki.ca.c_str(),
            output.c_str());
    fclose(f);
    std::system(("bash " + script).c_str());
    // The output file holds one line of hex, two digits per byte, so hex offset 96 below is byte
    // 48, where the message after the 48-byte Identification begins.
    const std::string hex = async_test::read_text_file(output);
    ASSERT_EQ(hex.rfind("0001002c00010024", 0), 0u) << hex;
    // After the 48 bytes of the Identification: a HealthCheckRequest of 20 value bytes.
    EXPECT_EQ(hex.substr(96, 8), "00020014") << hex;
}
} // namespace
