// Outgoing usages and requests started through the handler: their objects, the
// stack's events about them delivered in order to the application's client, and
// an outgoing subscription against SIPp over TCP through the handler's transport.
#include "server/common/sip_handler/tests/handler_test_support.h"

#include <algorithm>
#include <cstdio>
#include <future>
#include <regex>
#include <sstream>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "common/network_socket_async/tests/test_support.h"
#include "protocols/sip/testing/tests/peer_test_support.h"

namespace
{

using namespace sip_handler_test;

// A loopback listener that never accepts: connections to it stay silent.
class SilentListener
{
public:
    // Lets the system choose a free loopback port (the address's port is left 0), listens with a
    // backlog of 8 and reads the port back. If any step fails, port stays 0.
    SilentListener()
    {
        // Not handed on to the peers the tests start.
        m_fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof(address);
        if (m_fd >= 0 && bind(m_fd, reinterpret_cast<sockaddr*>(&address), length) == 0 && listen(m_fd, 8) == 0 &&
            getsockname(m_fd, reinterpret_cast<sockaddr*>(&address), &length) == 0)
            port = ntohs(address.sin_port);
    }
    ~SilentListener()
    {
        if (m_fd >= 0)
            close(m_fd);
    }
    // Zero when the listener could not be set up.
    uint16_t port = 0;

private:
    int m_fd = -1;
};

// The loopback TCP ports listened on by processes run with this exact argument
// (ss names every process holding a listening socket). A socket also held by
// another process is not theirs: a child keeps a copy of each descriptor its
// parent left open across exec, listening ones included.
std::vector<uint16_t> listeningPortsOf(const std::string& argument)
{
    std::vector<uint16_t> ports;
    FILE* ss = popen("ss -ltnpH 'src 127.0.0.1' 2>/dev/null", "r");
    if (ss == nullptr)
        return ports;
    std::string table;
    char chunk[4096];
    for (size_t n; (n = fread(chunk, 1, sizeof(chunk), ss)) > 0;)
        table.append(chunk, n);
    pclose(ss);
    static const std::regex row("127\\.0\\.0\\.1:([0-9]+)\\s"), pid("pid=([0-9]+)");
    std::istringstream lines(table);
    for (std::string line; std::getline(lines, line);) {
        std::smatch local;
        if (!std::regex_search(line, local, row))
            continue;
        // held means at least one process is named; all means each named process has the argument
        // among its words.
        bool held = false, all = true;
        for (std::sregex_iterator it(line.begin(), line.end(), pid), end; it != end; ++it) {
            // /proc/<pid>/cmdline separates words with NUL bytes, so the match is against whole
            // words, such as the scenario path after -sf.
            std::istringstream arguments(PeerTest::readFile("/proc/" + (*it)[1].str() + "/cmdline"));
            bool named = false;
            for (std::string word; !named && std::getline(arguments, word, '\0');)
                named = word == argument;
            held = true;
            all = all && named;
        }
        // A line listing no process, such as one ss cannot attribute, is not counted.
        if (held && all)
            ports.push_back(uint16_t(std::stoul(local[1].str())));
    }
    return ports;
}

// A SIPp server on a port chosen here, its exit status ahead. Another process
// may take the port between its choice and SIPp's bind: SIPp then gives up at
// once and is started again on another port. It is ours once a process run
// with our scenario file listens there.
struct SippServer
{
    uint16_t port = 0;
    std::future<int> exit;
};

SippServer startSipp(const std::string& scenario, const std::function<std::string(uint16_t)>& command)
{
    SippServer sipp;
    // Up to five ports are tried; after that port is left 0 and the caller's ASSERT fails.
    for (int attempt = 0; attempt < 5; ++attempt) {
        const uint16_t port = PeerTest::freePort();
        // command(port) is built before the run starts. Assigning to exit on a later attempt waits
        // for the earlier run, which by then has already exited.
        sipp.exit = std::async(std::launch::async, [run = command(port)] { return PeerTest::run(run); });
        auto ours = [&] {
            const std::vector<uint16_t> ports = listeningPortsOf(scenario);
            return std::find(ports.begin(), ports.end(), port) != ports.end();
        };
        // A ready future means SIPp has exited.
        auto gaveUp = [&] { return sipp.exit.wait_for(0s) == std::future_status::ready; };
        // Waits up to 30 s for either SIPp listening on the chosen port or its exit.
        waitFor([&] { return ours() || gaveUp(); }, 30s);
        // Checked again because waitFor may also have ended on its time limit.
        if (ours()) {
            sipp.port = port;
            return sipp;
        }
        if (!gaveUp())
            break;  // running but not listening: no other port will help
    }
    return sipp;
}

// Each test gets its own service thread, capture log, handler, App and scratch directory. The app
// is started only by tests that need a delivery thread.
class RequestsTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        initialiseOnce();
        // The limit of 4 calls is the table size that the refusal test fills.
        handler = makeHandler(&log, 4, service.service);
        ASSERT_NE(handler, nullptr);
        directory = PeerTest::scratchDirectory();
    }
    void TearDown() override
    {
        // Delivery and the worker stop before the scratch directory and the other members they use
        // go away.
        app.stop();
        PeerTest::run("rm -rf " + directory);
    }
    // A registration towards the silent listener (or a given port): a real object with a stack handle.
    ServerSipHandlerCall* registration(ClientCall* client, uint16_t port = 0)
    {
        // Port 0 selects the silent listener, whose connections never hear anything back.
        const std::string edge = "127.0.0.1:" + std::to_string(port != 0 ? port : silent.port);
        return static_cast<ServerSipHandlerCall*>(handler->createLyncEdgeRegistration(
            client, edge.c_str(), "alice@127.0.0.1", Sip::DnsResolutionRule(0), "edge"));
    }
    std::vector<std::string> eventsOf(ClientCall& client)
    {
        // A copy taken under the app lock, so the delivery thread can keep adding events
        // meanwhile.
        return app.locked([&] { return client.events; });
    }

    async_test::ServiceThread service;
    CaptureLogger log;
    ServerSipHandler* handler = nullptr;
    App app;
    std::string directory;
    SilentListener silent;
};

TEST_F(RequestsTest, RequestEventsAreDeliveredOnceEachInTheirOrder)
{
    ClientCall client(&app, nullptr);
    ServerSipHandlerCall* call = registration(&client);
    ASSERT_NE(call, nullptr);
    // The handler's identifier for the registration, the key the event calls below use.
    const uint64_t id = call->m_identifier;
    ASSERT_NE(id, 0u);
    // No delivery thread: each run below is one processChanges on this thread.
    client.events.clear();
    Sip::MicrosoftProvisioningV2ResponseData provisioning{};
    snprintf(provisioning.mrasUri, sizeof(provisioning.mrasUri), "sip:mras@example.net");
    provisioning.meetingSize = 250;
    Sip::MrasResponseData mras{};
    snprintf(mras.username, sizeof(mras.username), "relay-user");
    mras.relayCount = 1;
    // Recorded out of order and twice: delivered once each, in the handler's order.
    handler->serviceRequestFailure(id);
    handler->mrasCredentialsRequestSuccess(id, &mras);
    handler->msRoamingProvisioningV2RequestSuccess(id, &provisioning);
    // Of the two failures only reason 4, the later one, is expected to reach the client; the two
    // successes give one "registered".
    handler->registerFailure(id, Sip::RegistrationFailureReason(3));
    handler->registerFailure(id, Sip::RegistrationFailureReason(4));
    handler->registerSuccess(id);
    handler->registerSuccess(id);
    // The app is passed as the change handler, and the client's callbacks run on this thread.
    handler->processChanges(&app);
    EXPECT_EQ(client.events, (std::vector<std::string>{"registered", "registration failed:4", "provisioned", "mras",
                                                "service failed"}));
    // The responses stay readable after delivery.
    Sip::MicrosoftProvisioningV2ResponseData read_provisioning{};
    EXPECT_TRUE(call->sipHandlerCall_getProvisioningResponse(&read_provisioning));
    EXPECT_STREQ(read_provisioning.mrasUri, "sip:mras@example.net");
    EXPECT_EQ(read_provisioning.meetingSize, 250);
    Sip::MrasResponseData read_mras{};
    EXPECT_TRUE(call->sipHandlerCall_getMrasResponse(&read_mras));
    EXPECT_STREQ(read_mras.username, "relay-user");
    EXPECT_EQ(read_mras.relayCount, 1u);

    // The end of the registration: released and destroyed in the same turn, whatever else waits.
    const uint32_t destroyed = server_sip_handler_num_call_objects_destroyed_lync_edge_registration.load();
    client.events.clear();
    // Recorded together with the end in the same run, yet only the release is expected.
    handler->registerSuccess(id);
    handler->registerEnded(id);
    handler->processChanges(&app);
    EXPECT_EQ(client.events, std::vector<std::string>{"registration released"});
    EXPECT_EQ(server_sip_handler_num_call_objects_destroyed_lync_edge_registration.load(), destroyed + 1);
    // Its identifier no longer names anything.
    client.events.clear();
    // An identifier that no longer names anything is dropped without a delivery.
    handler->registerSuccess(id);
    handler->processChanges(&app);
    EXPECT_TRUE(client.events.empty());
}

TEST_F(RequestsTest, MrasResponseIsUnreadableUntilOneArrives)
{
    ClientCall client(&app, nullptr);
    ServerSipHandlerCall* call = registration(&client);
    ASSERT_NE(call, nullptr);
    Sip::MrasResponseData out{};
    // No MRAS response was recorded for this registration, so the read reports false.
    EXPECT_FALSE(call->sipHandlerCall_getMrasResponse(&out));
    // Destroyed directly, because no delivery thread runs in this test.
    call->DestroySipHandlerCall(Sip::CALL_END_REASON_NONE);
}

TEST_F(RequestsTest, RequestsTheStackRefusesReturnNullAndReleaseTheirObject)
{
    ClientCall client(&app, nullptr);
    struct Case
    {
        const char* name;
        std::function<ServerSipHandlerCallInterface*()> make;
        std::atomic<uint32_t>* created;
        std::atomic<uint32_t>* destroyed;
    };
    // A conference subscription with no toUri, and a service request whose parameters are all
    // zero.
    Sip::MakeSubscriptionParameters no_target{};
    no_target.eventType = Sip::SUBSCRIPTION_EVENT_TYPE_CONFERENCE;
    Sip::C3pServiceParameters no_message{};
    const std::vector<Case> cases = {
        {"registration without a domain",
         [&] {
             return handler->createLyncEdgeRegistration(&client, "127.0.0.1:1", "alice", Sip::DnsResolutionRule(0),
                                                        "");
         },
         &server_sip_handler_num_call_objects_created_lync_edge_registration,
         &server_sip_handler_num_call_objects_destroyed_lync_edge_registration},
        {"subscription without a To URI", [&] { return handler->createSubscription(&client, &no_target); },
         &server_sip_handler_num_call_objects_created_lync_conf_sub,
         &server_sip_handler_num_call_objects_destroyed_lync_conf_sub},
        {"service request without a message", [&] { return handler->createServiceRequest(&client, &no_message); },
         &server_sip_handler_num_call_objects_created_lync_conf_resolution,
         &server_sip_handler_num_call_objects_destroyed_lync_conf_resolution},
    };
    for (const Case& c : cases) {
        // Each refused request still creates and destroys one object of its kind within the call,
        // so both counters move by one.
        const uint32_t created = c.created->load(), destroyed = c.destroyed->load();
        EXPECT_EQ(c.make(), nullptr) << c.name;
        EXPECT_EQ(c.created->load(), created + 1) << c.name;
        EXPECT_EQ(c.destroyed->load(), destroyed + 1) << c.name;
    }
    // Every identifier came back: the whole table is free for new requests.
    std::vector<ServerSipHandlerCallInterface*> made;
    // Four live registrations, the limit given to makeHandler in SetUp.
    for (int i = 0; i < 4; ++i) {
        made.push_back(registration(&client));
        EXPECT_NE(made.back(), nullptr) << i;
    }
    // A full table refuses the next request without a stack call.
    EXPECT_EQ(registration(&client), nullptr);
    // Null entries are skipped; only objects that were made are destroyed.
    for (ServerSipHandlerCallInterface* call : made)
        if (call != nullptr)
            call->DestroySipHandlerCall(Sip::CALL_END_REASON_NONE);
}

TEST_F(RequestsTest, EdgeRegistrationToAClosedPortFailsAndIsReleasedWhenEnded)
{
    // Delivery runs on its own thread from here, and incoming calls would not be answered.
    app.start(handler, false);
    ClientCall client(&app, nullptr);
    // Created with the app lock held, the same lock the delivery thread holds around
    // processChanges. freePort gives a port nothing listens on.
    ServerSipHandlerCall* call = app.locked([&] { return registration(&client, PeerTest::freePort()); });
    ASSERT_NE(call, nullptr);
    // Any failure reason will do: the prefix check matches "registration failed:" with whatever
    // number follows.
    ASSERT_TRUE(waitFor([&] {
        for (const std::string& e : eventsOf(client))
            if (e.rfind("registration failed:", 0) == 0)
                return true;
        return false;
    }, 60s)) << ::testing::PrintToString(eventsOf(client));
    // Ending the failed registration: the stack lets go at once, and delivery
    // releases and destroys the object.
    const uint32_t destroyed = server_sip_handler_num_call_objects_destroyed_lync_edge_registration.load();
    std::promise<bool> ended;
    // The end is called on the worker, as the harness makes its calls into the handler, and the
    // promise returns the result to this thread.
    app.post([&] { ended.set_value(call->sipHandlerCall_EndLyncEdgeRegistration()); });
    EXPECT_TRUE(ended.get_future().get());
    // Destruction happens in a later delivery, so the counter is polled.
    ASSERT_TRUE(waitFor(
        [&] { return server_sip_handler_num_call_objects_destroyed_lync_edge_registration.load() == destroyed + 1; },
        60s))
        << ::testing::PrintToString(eventsOf(client));
    // The release is the last event the client hears.
    EXPECT_EQ(eventsOf(client).back(), "registration released");
}

const char* kConferenceInfo = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
                              "<conference-info xmlns=\"urn:ietf:params:xml:ns:conference-info\" "
                              "entity=\"sip:conf@127.0.0.1\" state=\"full\" version=\"1\">\n"
                              "<conference-description><subject>weekly</subject></conference-description>\n"
                              "</conference-info>\n";

// The subscriber: gives its local details once the handler tells it its address.
class Subscriber final : public ServerSipHandlerClientCall
{
public:
    // port is asked for each time the local address is notified.
    Subscriber(App* app, const std::function<uint16_t()>& port) : m_app(app), m_port(port) {}
    void sipHandlerCall_remoteTeardown(Sip::CALL_DISCONNECT_REASON) override { events.push_back("teardown"); }
    // Called during delivery, it only records and posts; the SUBSCRIBE itself is sent from the
    // worker.
    void sipHandlerCall_localAddressNotification() override
    {
        events.push_back("local");
        // m_call is read here, so it must be set before the first delivery for this usage. The
        // test sets it in the same locked block that creates the subscription.
        ServerSipHandlerCallInterface* call = m_call;
        uint16_t port = m_port();
        m_app->post([call, port, this] {
            Sip::InitialSubscriptionParameters initial{};
            // Without a local address nothing is sent and sent stays false.
            if (!call->sipHandlerCall_getLocalAddress(&initial.localSignallingAddress))
                return;
            initial.localSignallingPort = port;
            snprintf(initial.contactUri, sizeof(initial.contactUri), "sip:me@127.0.0.1:%u", port);
            snprintf(initial.localUri, sizeof(initial.localUri), "sip:me@127.0.0.1");
            // Written on the worker and read by the test thread, hence atomic.
            sent = call->sipHandlerCall_sendInitialSubscription(&initial);
        });
    }
    bool sipHandlerCall_rfc4575ConferenceInfo(Rfc4575::ConferenceInfoData* information) override
    {
        events.push_back("conference info");
        information->destroy();
        return true;
    }

    App* m_app;
    std::function<uint16_t()> m_port;
    ServerSipHandlerCallInterface* m_call = nullptr;
    std::vector<std::string> events;
    std::atomic<bool> sent{false};
};

TEST_F(RequestsTest, OutgoingSubscriptionHearsTheFocusThroughTheHandler)
{
    // The NOTIFY SIPp sends. Its request URI is the Contact taken from the SUBSCRIBE ($us) and its
    // To is the SUBSCRIBE's From ($from). Its body is kConferenceInfo, with [len] filled in by
    // SIPp.
    const std::string notify =
        std::string("<send><![CDATA[\nNOTIFY [$us] SIP/2.0\nVia: SIP/2.0/[transport] [local_ip]:[local_port];branch=[branch]\n"
                    "From: <sip:conf@[local_ip]:[local_port]>;tag=[pid]SIPpTag01[call_number]\nTo: [$from]\n"
                    "Call-ID: [call_id]\nCSeq: 1 NOTIFY\nContact: <sip:conf@[local_ip]:[local_port];transport=[transport]>\n"
                    "Max-Forwards: 70\nEvent: conference\nSubscription-State: active;expires=60\n"
                    "Content-Type: application/conference-info+xml\nContent-Length: [len]\n\n") +
        kConferenceInfo + "]]></send>\n";
    // SIPp's script takes one SUBSCRIBE and requires Event: conference (check_it fails the run if
    // it is absent). It answers 200 OK with Expires 60, sends the NOTIFY and waits for its 200.
    const std::string xml =
        "<?xml version=\"1.0\" encoding=\"ISO-8859-1\" ?>\n<scenario name=\"focus\">\n"
        "<recv request=\"SUBSCRIBE\"><action>"
        "<ereg regexp=\".*\" search_in=\"hdr\" header=\"From:\" assign_to=\"from\"/>"
        "<ereg regexp=\"sip:[^>]*\" search_in=\"hdr\" header=\"Contact:\" assign_to=\"us\"/>"
        "<ereg regexp=\"Event: conference\" search_in=\"msg\" check_it=\"true\" assign_to=\"2\"/>"
        "</action></recv>\n"
        "<send><![CDATA[\nSIP/2.0 200 OK\n[last_Via:]\n[last_From:]\n[last_To:];tag=[pid]SIPpTag01[call_number]\n"
        "[last_Call-ID:]\n[last_CSeq:]\nContact: <sip:conf@[local_ip]:[local_port];transport=[transport]>\n"
        "Expires: 60\nContent-Length: 0\n\n]]></send>\n" +
        notify + "<recv response=\"200\"/>\n<Reference variables=\"from,us,2\"/>\n</scenario>\n";
    const std::string file = directory + "/focus.xml";
    FILE* out = fopen(file.c_str(), "w");
    ASSERT_NE(out, nullptr);
    fputs(xml.c_str(), out);
    fclose(out);
    // One TCP connection (-t t1), one call (-m 1), no keyboard input, traces written to files, and
    // the whole run bounded at 120 s.
    SippServer focus = startSipp(file, [&](uint16_t port) {
        return "cd " + directory + " && timeout 120 sipp -sf " + file + " -t t1 -i 127.0.0.1 -p " + std::to_string(port) +
               " -m 1 -nostdin -trace_msg -message_file " + directory + "/focus.msg -trace_err -error_file " +
               directory + "/focus.err > " + directory + "/focus.out 2>&1";
    });
    // Joins the three trace files for failure messages.
    auto log = [&] {
        return PeerTest::readFile(directory + "/focus.msg") + PeerTest::readFile(directory + "/focus.err") +
               PeerTest::readFile(directory + "/focus.out");
    };
    ASSERT_NE(focus.port, 0) << log();
    const uint16_t sipp_port = focus.port;
    // Started only once SIPp is listening, without answering incoming calls.
    app.start(handler, false);

    // The Contact's port is never dialled back: SIPp answers on the connection we opened.
    Subscriber subscriber(&app, [] { return uint16_t(5060); });
    Sip::MakeSubscriptionParameters p{};
    p.eventType = Sip::SUBSCRIPTION_EVENT_TYPE_CONFERENCE;
    // transport=tcp, so the handler connects over TCP to SIPp's port.
    snprintf(p.toUri, sizeof(p.toUri), "sip:conf@127.0.0.1:%u;transport=tcp", sipp_port);
    const uint32_t created = server_sip_handler_num_call_objects_created_lync_conf_sub.load();
    // Created and stored into subscriber.m_call under one hold of the app lock, so no delivery can
    // reach the subscriber before m_call is set.
    ServerSipHandlerCallInterface* call = app.locked([&] {
        ServerSipHandlerCallInterface* made = handler->createSubscription(&subscriber, &p);
        subscriber.m_call = made;
        return made;
    });
    ASSERT_NE(call, nullptr);
    EXPECT_EQ(server_sip_handler_num_call_objects_created_lync_conf_sub.load(), created + 1);
    // The handler put its own identifier into the stack's record.
    EXPECT_EQ(p.userPointer, static_cast<ServerSipHandlerCall*>(call)->m_identifier);

    // The NOTIFY has reached the subscriber once its body arrives as "conference info".
    EXPECT_TRUE(waitFor([&] {
        return app.locked([&] {
            for (const std::string& e : subscriber.events)
                if (e == "conference info")
                    return true;
            return false;
        });
    }, 60s)) << log();
    EXPECT_TRUE(subscriber.sent.load());
    // Waits for SIPp to exit; 0 means the whole script ran.
    EXPECT_EQ(focus.exit.get(), 0) << log();
    const uint32_t destroyed = server_sip_handler_num_call_objects_destroyed_lync_conf_sub.load();
    // Destroyed on the worker; the counter moves once the handler has let the object go.
    app.post([call] { call->DestroySipHandlerCall(Sip::CALL_END_REASON_NONE); });
    EXPECT_TRUE(waitFor([&] { return server_sip_handler_num_call_objects_destroyed_lync_conf_sub.load() == destroyed + 1; },
                        60s));
}

} // namespace

namespace
{

TEST_F(RequestsTest, ServiceRequestsAreEndedAndDestroyedByTheApplication)
{
    // Both requests target the silent listener, so nothing answers them before they are ended.
    const std::string mras_uri = "sip:mras@127.0.0.1:" + std::to_string(silent.port) + ";transport=tls";
    const std::string edge = "127.0.0.1:" + std::to_string(silent.port);
    ClientCall client(&app, nullptr);
    struct Case
    {
        const char* name;
        std::function<ServerSipHandlerCallInterface*()> make;
        std::function<bool(ServerSipHandlerCallInterface*)> end;
        std::atomic<uint32_t>* destroyed;
    };
    const std::vector<Case> cases = {
        {"MRAS credentials",
         [&] {
             return handler->createMrasRequest(&client, mras_uri.c_str(), "alice@127.0.0.1", edge.c_str(),
                                               Sip::DnsResolutionRule(0), "mras");
         },
         [](ServerSipHandlerCallInterface* call) { return call->sipHandlerCall_DestroyMrasRequest(); },
         &server_sip_handler_num_call_objects_destroyed_mras_request},
        {"roaming provisioning",
         [&] {
             return handler->createLyncProvisioningRequest(&client, edge.c_str(), "alice@127.0.0.1",
                                                           Sip::DnsResolutionRule(0), "provisioning");
         },
         [](ServerSipHandlerCallInterface* call) { return call->sipHandlerCall_DestroyLyncProvisioningRequest(); },
         &server_sip_handler_num_call_objects_destroyed_lync_provisioning},
    };
    for (const Case& c : cases) {
        ServerSipHandlerCallInterface* call = c.make();
        // A refused creation is reported with the handler's log, and the next case still runs.
        if (call == nullptr) {
            ADD_FAILURE() << c.name << ": " << ::testing::PrintToString(log.lines());
            continue;
        }
        const uint32_t destroyed = c.destroyed->load();
        // Ending destroys the object within the call, so the counter has moved by the time it
        // returns.
        EXPECT_TRUE(c.end(call)) << c.name;
        EXPECT_EQ(c.destroyed->load(), destroyed + 1) << c.name;
    }
}

} // namespace

namespace
{

TEST_F(RequestsTest, OutgoingCallUriPrefixesAndACallWithoutARecord)
{
    ClientCall client(&app, nullptr);
    const std::string port = std::to_string(silent.port);
    struct Case
    {
        std::string uri;
        bool logged;
    };
    // Only the tel: URI is expected to be logged as unrecognised; sip and sips in any mix of case
    // are recognised.
    const std::vector<Case> cases = {
        {"tel:+15551234;transport=tcp", true},
        {"sip:callee@127.0.0.1:" + port + ";transport=tcp", false},
        {"SiP:callee@127.0.0.1:" + port + ";transport=tcp", false},
        {"sIPs:callee@127.0.0.1:" + port, false},
    };
    for (const Case& c : cases) {
        Sip::CallParameters p{};
        // Copied through %s so the URI is never read as a format; snprintf truncates it to the
        // field.
        snprintf(p.toUri, sizeof(p.toUri), "%s", c.uri.c_str());
        snprintf(p.fromUri, sizeof(p.fromUri), "sip:caller@127.0.0.1");
        const std::string line = "outgoing call remote URI \"" + c.uri + "\" doesn't start with recognised prefix";
        ServerSipHandlerCallInterface* call = handler->createOutgoingCall(&client, &p);
        EXPECT_EQ(log.contains(line), c.logged) << c.uri;
        // Whether or not a call object was made, nothing is left behind.
        if (call != nullptr)
            call->DestroySipHandlerCall(Sip::CALL_END_REASON_NONE);
    }
    // No record: an object with its identifier and client but nothing started in the stack.
    const uint32_t active = server_sip_handler_num_call_objects_active_call.load();
    // With no parameters the call is not started in the stack: it has an identifier and a client,
    // but a stack call identifier of 0.
    auto* call = static_cast<ServerSipHandlerCall*>(handler->createOutgoingCall(&client, nullptr));
    ASSERT_NE(call, nullptr);
    EXPECT_NE(call->m_identifier, 0u);
    EXPECT_EQ(call->m_sip_call_identifier, 0u);
    EXPECT_EQ(call->m_client, &client);
    EXPECT_EQ(server_sip_handler_num_call_objects_active_call.load(), active + 1);
    // Ringing needs a started call, so it reports false.
    EXPECT_FALSE(call->sipHandlerCall_sendRinging());
    call->DestroySipHandlerCall(Sip::CALL_END_REASON_NONE);
    // Destroying the object brings the active count back.
    EXPECT_EQ(server_sip_handler_num_call_objects_active_call.load(), active);
}

} // namespace

// An outgoing call or request made without a client is refused at once: its events
// would otherwise be offered to the application as an incoming call.
TEST_F(RequestsTest, OutgoingUsagesWithoutAClientAreRefused)
{
    const std::string edge = "127.0.0.1:" + std::to_string(silent.port);
    Sip::CallParameters call_parameters{};
    snprintf(call_parameters.toUri, sizeof(call_parameters.toUri), "sip:bob@%s", edge.c_str());
    // The four counters are summed, so creation of any kind would show.
    const uint32_t created = server_sip_handler_num_call_objects_created_call.load() +
                             server_sip_handler_num_call_objects_created_lync_edge_registration.load() +
                             server_sip_handler_num_call_objects_created_mras_request.load() +
                             server_sip_handler_num_call_objects_created_lync_provisioning.load();
    EXPECT_EQ(handler->createOutgoingCall(nullptr, &call_parameters), nullptr);
    // Refused both with and without call parameters.
    EXPECT_EQ(handler->createOutgoingCall(nullptr, nullptr), nullptr);
    EXPECT_EQ(handler->createLyncEdgeRegistration(nullptr, edge.c_str(), "alice@127.0.0.1",
                                                  Sip::DnsResolutionRule(0), "edge"),
              nullptr);
    EXPECT_EQ(handler->createLyncProvisioningRequest(nullptr, edge.c_str(), "alice@127.0.0.1",
                                                     Sip::DnsResolutionRule(0), "prov"),
              nullptr);
    EXPECT_EQ(handler->createMrasRequest(nullptr, ("sip:mras@" + edge).c_str(), "alice@127.0.0.1", "",
                                         Sip::DnsResolutionRule(0), "mras"),
              nullptr);
    // The sum is unchanged, so refusal happens before any object is created.
    EXPECT_EQ(server_sip_handler_num_call_objects_created_call.load() +
                  server_sip_handler_num_call_objects_created_lync_edge_registration.load() +
                  server_sip_handler_num_call_objects_created_mras_request.load() +
                  server_sip_handler_num_call_objects_created_lync_provisioning.load(),
              created);
    Sip::Stats stats{};
    handler->getSipStackStats(&stats);
    // Nothing reached the stack either.
    EXPECT_EQ(stats.callsInUse, 0u);
    const std::vector<std::string> lines = log.lines();
    // Two refused calls and three refused requests, each logged once.
    EXPECT_EQ(std::count(lines.begin(), lines.end(), std::string("outgoing call without a client refused")), 2);
    EXPECT_EQ(std::count(lines.begin(), lines.end(), std::string("request without a client refused")), 3);
}

namespace
{

// A registrar (SIPp behind a TLS bridge with the test certificate) takes our edge
// registration over verified TLS, and its end unregisters.
TEST_F(RequestsTest, EdgeRegistrationSucceedsOverVerifiedTls)
{
    // The certificate the TLS bridge presents.
    const async_test::TestCertificate& certificate = async_test::TestCertificate::get();
    ASSERT_TRUE(certificate.ok);
    // Outgoing TLS is verified against the test certificate for this test. Untrust puts back the
    // system store when the test leaves, including a leave through a failed ASSERT.
    setTrusted(certificate.cert);
    struct Untrust
    {
        ~Untrust() { setTrusted(""); }
    } untrust;
    // A 200 OK that echoes the request's headers, adds a tag to To, and gives the expiry both on
    // the Contact and in Expires.
    auto ok = [](const char* expires) {
        return std::string("<send><![CDATA[\nSIP/2.0 200 OK\n[last_Via:]\n[last_From:]\n"
                           "[last_To:];tag=[pid]SIPpTag01[call_number]\n[last_Call-ID:]\n[last_CSeq:]\n"
                           "[last_Contact:];expires=") +
               expires + "\nExpires: " + expires + "\nContent-Length: 0\n\n]]></send>\n";
    };
    // Both REGISTERs share their Call-ID, so SIPp sees one call: the registration,
    // answered for 300 s, then its end (Expires 0), answered with Expires 0. (As
    // two calls, the end could come while SIPp still finished the first one,
    // which then failed on a message it did not expect.)
    const std::string xml = "<?xml version=\"1.0\" encoding=\"ISO-8859-1\" ?>\n<scenario name=\"registrar\">\n"
                            "<recv request=\"REGISTER\"/>\n" +
                            ok("300") + "<recv request=\"REGISTER\"/>\n" + ok("0") + "</scenario>\n";
    const std::string file = directory + "/registrar.xml";
    FILE* out = fopen(file.c_str(), "w");
    ASSERT_NE(out, nullptr);
    fputs(xml.c_str(), out);
    fclose(out);
    // Same options as the focus: one TCP connection, one call, traces to files, at most 120 s.
    SippServer registrar = startSipp(file, [&](uint16_t port) {
        return "cd " + directory + " && timeout 120 sipp -sf " + file + " -t t1 -i 127.0.0.1 -p " + std::to_string(port) +
               " -m 1 -nostdin -trace_msg -message_file " + directory +
               "/registrar.msg -trace_err -error_file " + directory + "/registrar.err > " + directory +
               "/registrar.out 2>&1";
    });
    auto peerLog = [&] {
        return PeerTest::readFile(directory + "/registrar.msg") + PeerTest::readFile(directory + "/registrar.err") +
               PeerTest::readFile(directory + "/registrar.out");
    };
    ASSERT_NE(registrar.port, 0) << peerLog();
    // The bridge binds a port of the system's choice (none chosen here can be
    // taken meanwhile); it is found by the SIPp address it forwards to.
    const std::string target = "TCP:127.0.0.1:" + std::to_string(registrar.port);
    // socat takes TLS on a port of its choosing with the test certificate and does not ask the
    // client for one (verify=0). It forks per connection and forwards plain TCP to SIPp.
    PeerTest::Background socat("socat OPENSSL-LISTEN:0,bind=127.0.0.1,reuseaddr,fork,cert=" + certificate.cert +
                               ",key=" + certificate.key + ",verify=0 " + target);
    uint16_t bridge = 0;
    // target appears as a word of socat's command line, which is how listeningPortsOf finds its
    // port.
    ASSERT_TRUE(waitFor([&] {
        const std::vector<uint16_t> ports = listeningPortsOf(target);
        bridge = ports.empty() ? 0 : ports.front();
        return bridge != 0;
    }, 30s));

    app.start(handler, false);
    ClientCall client(&app, nullptr);
    // Registered through the bridge over TLS, created under the app lock like the others.
    ServerSipHandlerCall* call = app.locked([&] { return registration(&client, bridge); });
    ASSERT_NE(call, nullptr);
    ASSERT_TRUE(waitFor([&] {
        for (const std::string& e : eventsOf(client))
            if (e == "registered")
                return true;
        return false;
    }, 60s)) << ::testing::PrintToString(eventsOf(client)) << peerLog();

    const uint32_t destroyed = server_sip_handler_num_call_objects_destroyed_lync_edge_registration.load();
    std::promise<bool> ended;
    // Ended on the worker; the promise brings back its result.
    app.post([&] { ended.set_value(call->sipHandlerCall_EndLyncEdgeRegistration()); });
    EXPECT_TRUE(ended.get_future().get());
    // The object is destroyed in a later delivery, so the counter is polled.
    ASSERT_TRUE(waitFor(
        [&] { return server_sip_handler_num_call_objects_destroyed_lync_edge_registration.load() == destroyed + 1; },
        60s))
        << ::testing::PrintToString(eventsOf(client)) << ::testing::PrintToString(log.lines());
    EXPECT_EQ(registrar.exit.get(), 0) << peerLog();
    // SIPp's message trace is read only once it has exited: a running SIPp may not have written it yet.
    // The un-REGISTER went to the edge the registration was made with, and was answered.
    const std::string messages = PeerTest::readFile(directory + "/registrar.msg");
    ASSERT_NE(messages.find("REGISTER sip:"), std::string::npos) << peerLog();
    // The second REGISTER is searched for after the first one's position.
    const size_t second = messages.find("REGISTER sip:", messages.find("REGISTER sip:") + 1);
    ASSERT_NE(second, std::string::npos) << messages;
    // The second REGISTER is followed by Expires: 0.
    EXPECT_NE(messages.find("Expires: 0", second), std::string::npos) << messages;
    // The first Expires: 0 in the trace is the one after the second REGISTER, so the first
    // exchange never carried it.
    EXPECT_EQ(messages.find("Expires: 0"), messages.find("Expires: 0", second)) << messages;
    // As with the failed registration, the release is the client's last event.
    EXPECT_EQ(eventsOf(client).back(), "registration released");
}

} // namespace
