// Conference invites through the handler against SIPp over TCP: the decision
// function refusing at once, the application's later answer (accepted with its
// Contact, or refused), no decision function and an unanswered invite; and C3P
// messages and responses on a request object.
#include "server/common/sip_handler/tests/handler_test_support.h"

#include "common/network_socket_async/async_server.h"
#include "protocols/sip/testing/tests/peer_test_support.h"

#include <boost/make_shared.hpp>

#include <future>

namespace
{

using namespace sip_handler_test;

// Gives each accepted TCP connection a fresh SIP connection state from the handler, so SIPp talks
// to the handler directly.
class Factory : public async_network::AsyncSocketStateFactory
{
public:
    explicit Factory(ServerSipHandlerInterface* handler) : m_handler(handler) {}
    boost::shared_ptr<async_network::AsyncSocketState> create() override { return m_handler->newSipTcpConnection(false); }

private:
    ServerSipHandlerInterface* m_handler;
};

// What the decision function saw and says.
struct Decision
{
    // take is the answer decide returns. The tests set id to 0 before an invite, and it turns
    // nonzero when decide runs.
    std::atomic<bool> take{true};
    std::atomic<uintptr_t> id{0};
    std::atomic<int> calls{0};
    std::string focus; // written before id is published
};

// Installed as the process-wide conference invite decision. It records the focus and the invite's
// identifier, then returns take. True leaves the answer to sendMsConfInviteResult; false refuses
// at once.
bool decide(void* context, uintptr_t conf_invite_id, const Sip::InboundMsConfInviteData* invite)
{
    auto* decision = static_cast<Decision*>(context);
    decision->focus = invite->invitation.focusUri;
    decision->id = conf_invite_id;
    ++decision->calls;
    return decision->take.load();
}

const char* kBody = "<Conferencing version=\"2.0\"><focus-uri>sip:focus@127.0.0.1;gruu</focus-uri>"
                    "<subject>s</subject><audio available=\"true\"/></Conferencing>";

// SIPp inviting us to a conference; the final answer must match `final_response`.
std::string inviter(const std::string& final_response)
{
    // The bracketed names are SIPp's own keywords, filled in for each call. The 100 is optional,
    // so a direct final answer also passes.
    return std::string("<?xml version=\"1.0\" encoding=\"ISO-8859-1\" ?>\n<scenario name=\"inviter\">\n"
                       "<send><![CDATA[\nINVITE sip:us@[remote_ip]:[remote_port] SIP/2.0\n"
                       "Via: SIP/2.0/[transport] [local_ip]:[local_port];branch=[branch]\n"
                       "From: \"Focus\" <sip:focus@[local_ip]:[local_port]>;tag=[pid]SIPpTag00[call_number]\n"
                       "To: <sip:us@[remote_ip]:[remote_port]>\nCall-ID: [call_id]\nCSeq: 1 INVITE\n"
                       "Contact: <sip:focus@[local_ip]:[local_port];transport=[transport]>\nMax-Forwards: 70\n"
                       "Content-Type: application/ms-conf-invite+xml\nContent-Length: [len]\n\n") +
           kBody + "\n]]></send>\n<recv response=\"100\" optional=\"true\"/>\n" + final_response +
           "</scenario>\n";
}

class ConfInviteTest : public ::testing::Test
{
protected:
    // Each test gets a new handler behind a loopback server on port 0, so the system picks the
    // port. The decision function is global, so it is set here and cleared in TearDown, and later
    // tests never call into a destroyed Decision.
    void SetUp() override
    {
        initialiseOnce();
        static sip_provider_test::HeapAllocator* allocator = new sip_provider_test::HeapAllocator;
        ServerSipHandlerParametersImplementation parameters;
        parameters.allocator = allocator;
        parameters.stack_allocator = allocator;
        parameters.logger = &log;
        parameters.max_calls = 8;
        parameters.max_ms_conf_invites = 2;
        parameters.async_service = service.service;
        handler = static_cast<ServerSipHandler*>(createServerSipHandler(&parameters));
        ASSERT_NE(handler, nullptr);
        const sockaddr_in any = async_test::v4("127.0.0.1", 0);
        server = async_network::AsyncServer::create_async_server(boost::make_shared<Factory>(handler), service.service,
                                                                 async_test::sa(&any), nullptr);
        ASSERT_TRUE(server);
        server->accept();
        directory = PeerTest::scratchDirectory();
        ServerSipHandlerInterface::setMsConferenceInviteFn(decide, &decision);
        app.start(handler, false);
    }
    void TearDown() override
    {
        ServerSipHandlerInterface::setMsConferenceInviteFn(nullptr, nullptr);
        ServerSipHandlerInterface::setC3pMessageResponseFn(nullptr, nullptr);
        app.stop();
        if (server)
            server->shutdown();
        PeerTest::run("rm -rf " + directory);
    }
    std::future<int> runInviter(const std::string& xml)
    {
        const std::string file = directory + "/inviter.xml";
        FILE* out = fopen(file.c_str(), "w");
        fputs(xml.c_str(), out);
        fclose(out);
        // SIPp runs one call (-m 1) over TCP against the server, bounded by timeout 120. Its
        // messages, errors and output are kept in the scratch directory for sippLog.
        const std::string command = "cd " + directory + " && timeout 120 sipp -sf " + file + " -t t1 127.0.0.1:" +
                                    std::to_string(server->getPort()) + " -i 127.0.0.1 -p " +
                                    std::to_string(PeerTest::freePort()) +
                                    " -m 1 -nostdin -trace_msg -message_file " + directory +
                                    "/inviter.msg -trace_err -error_file " + directory + "/inviter.err > " +
                                    directory + "/inviter.out 2>&1";
        // Runs on its own thread so the test can answer the invite while SIPp waits. The future
        // yields the exit status, which is 0 when the scenario passed.
        return std::async(std::launch::async, [command] { return PeerTest::run(command); });
    }
    std::string sippLog()
    {
        return PeerTest::readFile(directory + "/inviter.msg") + PeerTest::readFile(directory + "/inviter.err") +
               PeerTest::readFile(directory + "/inviter.out");
    }

    async_test::ServiceThread service;
    CaptureLogger log;
    ServerSipHandler* handler = nullptr;
    boost::shared_ptr<async_network::AsyncServer> server;
    App app;
    std::string directory;
    Decision decision;
};

// check_it makes SIPp fail unless the 403's text matches "Call Rejected". The Reference marks
// variable 1 as used.
const std::string kRejected = "<recv response=\"403\"><action><ereg regexp=\"403 Call Rejected\" search_in=\"msg\" "
                              "check_it=\"true\" assign_to=\"1\"/></action></recv>\n<Reference variables=\"1\"/>\n";

TEST_F(ConfInviteTest, AnswersFollowTheDecisionAndTheApplicationsResult)
{
    struct Case
    {
        const char* name;
        bool take;                // the decision function's answer
        int result;               // -1: none; 0/1: sendMsConfInviteResult refused/accepted
        std::string final_answer; // what SIPp must receive
    };
    const std::string accepted =
        "<recv response=\"200\"><action><ereg regexp=\"Contact: &lt;sip:answer@127.0.0.1:5099;\" search_in=\"msg\" "
        "check_it=\"true\" assign_to=\"1\"/></action></recv>\n<Reference variables=\"1\"/>\n";
    // With a result of -1 the test never answers, and the decision function refuses at once. With
    // 0 or 1 the test answers once decide has run.
    const std::vector<Case> cases = {
        {"refused by the decision function", false, -1, kRejected},
        {"refused by the application", true, 0, kRejected},
        {"accepted by the application with its Contact", true, 1, accepted},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        decision.take = c.take;
        // Reset so the wait below sees this invite's identifier, not the previous case's.
        decision.id = 0;
        const uint32_t destroyed = server_sip_handler_num_call_objects_destroyed_ms_conf_invite.load();
        auto peer = runInviter(inviter(c.final_answer));
        if (c.result >= 0) {
            // Waiting on id also makes focus readable, because decide writes focus before
            // publishing id.
            ASSERT_TRUE(waitFor([&] { return decision.id.load() != 0; }, 60s)) << sippLog();
            EXPECT_EQ(decision.focus, "sip:focus@127.0.0.1;gruu");
            MsConfInviteResultParams result;
            snprintf(result.contact_uri, sizeof(result.contact_uri), "sip:answer@127.0.0.1:5099");
            EXPECT_TRUE(handler->sendMsConfInviteResult(decision.id.load(), c.result == 1, result));
        }
        EXPECT_EQ(peer.get(), 0) << sippLog();
        // Each case ends with exactly one conf-invite object destroyed, whatever the answer was.
        EXPECT_TRUE(waitFor(
            [&] { return server_sip_handler_num_call_objects_destroyed_ms_conf_invite.load() == destroyed + 1; }));
        // The object is gone and its identifier with it.
        if (c.result >= 0)
            EXPECT_FALSE(handler->sendMsConfInviteResult(decision.id.load(), true, MsConfInviteResultParams{}));
    }
}

TEST_F(ConfInviteTest, WithoutADecisionFunctionTheInviteIsBusy)
{
    // With no decision function the handler answers 486 itself and creates no object. It then
    // accepts no result for any identifier, whether 0 or arbitrary.
    ServerSipHandlerInterface::setMsConferenceInviteFn(nullptr, nullptr);
    const uint32_t created = server_sip_handler_num_call_objects_created_ms_conf_invite.load();
    auto peer = runInviter(inviter("<recv response=\"486\"/>\n"));
    EXPECT_EQ(peer.get(), 0) << sippLog();
    EXPECT_EQ(server_sip_handler_num_call_objects_created_ms_conf_invite.load(), created);
    EXPECT_FALSE(handler->sendMsConfInviteResult(0, true, MsConfInviteResultParams{}));
    EXPECT_FALSE(handler->sendMsConfInviteResult(0x12345678, true, MsConfInviteResultParams{}));
}

TEST_F(ConfInviteTest, AnUnansweredInviteIsBusyAfterItsTimeOut)
{
    decision.take = true;
    const auto started = std::chrono::steady_clock::now();
    // SIPp waits up to 90 s, so the 486 comes from the handler's own time-out, which the check
    // below puts at no less than 29 s.
    auto peer = runInviter(inviter("<recv response=\"486\" timeout=\"90000\"/>\n"));
    EXPECT_EQ(peer.get(), 0) << sippLog();
    EXPECT_GE(std::chrono::steady_clock::now() - started, 29s);
    // The timed-out object no longer takes a result.
    EXPECT_FALSE(handler->sendMsConfInviteResult(decision.id.load(), true, MsConfInviteResultParams{}));
}

// C3P on a request object: the message is handed over and stays readable; responses
// go to the process-wide function, or are logged and dropped without one.
struct Responses
{
    std::vector<std::pair<uint32_t, uint32_t>> seen;
};

// Records each response as (requestId, value) and reports it as handled.
bool takeResponse(void* context, const C3p::MessageResponse* response)
{
    static_cast<Responses*>(context)->seen.emplace_back(response->requestId, response->value);
    return true;
}

// Records the request identifiers of C3P messages delivered to the client; teardown is ignored.
class C3pClient final : public ServerSipHandlerClientCall
{
public:
    void sipHandlerCall_remoteTeardown(Sip::CALL_DISCONNECT_REASON) override {}
    void sipHandlerCall_c3pMessageReceived(const C3p::Message* message) override
    {
        requests.push_back(message->requestId);
    }
    std::vector<uint32_t> requests;
};

TEST_F(ConfInviteTest, C3pMessagesAndResponsesOnARequest)
{
    // With the application's thread stopped, processChanges below delivers events on the test
    // thread, so client and responses are read without a race.
    app.stop(); // deliveries below run on this thread
    C3pClient client;
    const std::string edge = "127.0.0.1:" + std::to_string(server->getPort());
    // The edge is the test's own server. Only the request object and its identifier are needed
    // here.
    auto* call = static_cast<ServerSipHandlerCall*>(
        handler->createLyncEdgeRegistration(&client, edge.c_str(), "alice@127.0.0.1", Sip::DnsResolutionRule(0), ""));
    ASSERT_NE(call, nullptr);
    const uint64_t id = call->m_identifier;
    C3p::Message none{};
    // No message has arrived yet, so there is nothing to read.
    EXPECT_FALSE(call->sipHandlerCall_getC3pMessage(&none));

    C3p::Message first{}, second{};
    first.requestId = 7;
    second.requestId = 8;
    handler->c3pMessageReceived(id, &first);
    handler->c3pMessageReceived(id, &second); // the newest replaces the first
    // No response function is installed yet, so this response is logged and dropped.
    handler->c3pResponse(id, true, 200, &first);
    handler->processChanges(&app);
    EXPECT_EQ(client.requests, std::vector<uint32_t>{8});
    EXPECT_TRUE(log.contains("No server_sip_handler_c3p_message_response_fn registered, dropping C3P response for "
                             "requestId=7."));
    C3p::Message read{};
    EXPECT_TRUE(call->sipHandlerCall_getC3pMessage(&read));
    EXPECT_EQ(read.requestId, 8u);

    Responses responses;
    ServerSipHandlerInterface::setC3pMessageResponseFn(takeResponse, &responses);
    // Now the response reaches takeResponse as request 8 with value 404. It is not delivered to
    // the client as a message.
    handler->c3pResponse(id, false, 404, &second);
    handler->processChanges(&app);
    EXPECT_EQ(responses.seen, (std::vector<std::pair<uint32_t, uint32_t>>{{8, 404}}));
    EXPECT_EQ(client.requests.size(), 1u);
    // Ended explicitly so the object does not outlive the test's local client.
    call->DestroySipHandlerCall(Sip::CALL_END_REASON_NONE);
}

} // namespace
