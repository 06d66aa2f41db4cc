/*
 * Drives HollowgateConnectionImpl through its public methods and its H2L event handler against
 * recording fakes, then checks what reached each side. The Connection fixture puts logging,
 * FastCGI and authentication fakes and a real WebSocket module into modules, swaps a FakeService
 * in for the listening one and keeps raw pointers to read back. registerPeer stands for a
 * conference server connecting and registering, and handler calls stand for records arriving from
 * it. Expectations read service->sent for what went to conference servers, web->answers and
 * web->reprocessed for the browser side, authentication->verdicts for token verdicts and log for
 * logged lines.
 */
#include "clients/backend/hollowgate_connection/hollowgate_connection_impl.h"

#include <gtest/gtest.h>

#include "clients/backend/hollowgate_connection/tests/fakes.h"
#include "clients/backend/modules/testing/capturing_logging.h"
#include "clients/backend/modules/testing/unsigned_token.h"
#include "clients/backend/websocket/websocket_impl.h"

using namespace Client::Backend;
using namespace Client::Backend::Testing;
using namespace H2LProtocol::Lanthorne::Events;
using HollowgateConnection::HollowgateConnectionImpl;

namespace {

// LOW sorts before HIGH, so where both peers qualify, the choice by flag takes LOW, as the first
// test expects.
const char* const LOW = "00000000-0000-0000-0000-000000000001";
const char* const HIGH = "f0000000-0000-0000-0000-000000000001";

// A token that loads; whether it verifies is the fake handler's say.
std::string token(const std::string& claims)
{
    return Client::Backend::Testing::unsignedToken(claims);
}

class Connection : public ::testing::Test
{
protected:
    // Each fake is made as a unique_ptr and its raw pointer taken before ownership moves into
    // modules, so tests can read it afterwards. The modules are filled before the connection is
    // made, and the handler is fetched only after useServiceForTesting.
    void SetUp() override
    {
        auto logging = std::make_unique<CapturingLogging>();
        log = logging.get();
        modules.logging = std::move(logging);
        auto fastCgi = std::make_unique<FakeFastCgi>();
        web = fastCgi.get();
        modules.fastCgi = std::move(fastCgi);
        auto auth = std::make_unique<FakeAuthentication>();
        authentication = auth.get();
        modules.authenticationHandler = std::move(auth);
        modules.websocket = createWebsocket();
        service = std::make_shared<FakeService>();
        connection = std::make_unique<HollowgateConnectionImpl>();
        connection->useServiceForTesting(service);
        handler = connection->handlerForTesting();
    }
    // The connection is reset first, so it is destroyed while the modules are still in place. The
    // modules follow, after which the raw pointers kept in SetUp are not used.
    void TearDown() override
    {
        connection.reset();
        modules.websocket.reset();
        modules.authenticationHandler.reset();
        modules.fastCgi.reset();
        modules.logging.reset();
    }

    // Adds the peer to the fake's connected list before the registration event, so later sends to
    // it succeed. It then delivers a ServiceRegistration with the given flags and services as if
    // that peer had sent it, with an empty connection id.
    void registerPeer(const char* id, bool auth, bool conferencing, std::set<std::string> services)
    {
        const H2LProtocol::PeerId peer = peerId(id);
        service->connected.push_back(peer);
        auto registration = std::make_unique<H2LProtocol::H2L::ServiceRegistration>();
        registration->setAuthentication(auth);
        registration->setConferencing(conferencing);
        registration->setServices(services);
        (*handler)(ServiceRegistrationReceived(peer, {}, std::move(registration)));
    }

    // A reply record of any type with only its request id set; that id is what ties it to the
    // request it answers.
    template <class Record>
    std::unique_ptr<Record> reply(uint32_t requestId)
    {
        auto record = std::make_unique<Record>();
        record->setRequestId(requestId);
        return record;
    }

    std::unique_ptr<H2LProtocol::L2H::GuestJoinRequest> guestJoin(uint32_t requestId)
    {
        auto join = std::make_unique<H2LProtocol::L2H::GuestJoinRequest>();
        join->setRequestId(requestId);
        join->setDisplayName("guest");
        return join;
    }

    // A token-validity query for one request; queries for the same jwtId share one outgoing
    // record.
    std::unique_ptr<H2LProtocol::L2H::JwtValidationQueryRequest> query(uint32_t requestId, const ZqGuid& jwtId)
    {
        auto q = std::make_unique<H2LProtocol::L2H::JwtValidationQueryRequest>();
        q->setRequestId(requestId);
        q->setJwtId(jwtId);
        return q;
    }

    CapturingLogging* log = nullptr;
    FakeFastCgi* web = nullptr;
    FakeAuthentication* authentication = nullptr;
    std::shared_ptr<FakeService> service;
    std::unique_ptr<HollowgateConnectionImpl> connection;
    std::shared_ptr<HollowgateConnection::H2LHandler> handler;
};

} // namespace

// With no peer at all the lookup fails. HIGH offers authentication and conferencing and LOW only
// conferencing, so the lookup goes to LOW as the lowest conferencing peer and the login goes to
// HIGH as the only authenticating one.
TEST_F(Connection, ChoiceByFlagTakesTheLowestRegisteredPeer)
{
    auto lookup = [] { return std::make_unique<H2LProtocol::L2H::ConferenceLookupRequest>(); };
    EXPECT_FALSE(connection->sendConferenceLookupRequest(lookup(), nullptr));
    // Connected but not registered: never chosen by flag.
    service->connected.push_back(peerId("00000000-0000-0000-0000-000000000000"));
    EXPECT_FALSE(connection->sendConferenceLookupRequest(lookup(), nullptr));

    registerPeer(HIGH, true, true, {"svc"});
    registerPeer(LOW, false, true, {"Other"});
    ASSERT_TRUE(connection->sendConferenceLookupRequest(lookup(), nullptr));
    EXPECT_EQ(service->sent.back().peer, peerId(LOW));
    ASSERT_TRUE(connection->sendAuthRequest(std::make_unique<H2LProtocol::L2H::AuthRequest>(), nullptr));
    EXPECT_EQ(service->sent.back().peer, peerId(HIGH));
    EXPECT_TRUE(connection->hasSeenService("svc"));
    // The registration named Other; service names match exactly, so other counts as unseen.
    EXPECT_FALSE(connection->hasSeenService("other"));

    (*handler)(ClientDisconnected(peerId(HIGH), {}));
    // The disconnection event alone drops HIGH from the connection's tables, though the fake still
    // lists it as connected, and no peer offers authentication any more.
    EXPECT_FALSE(connection->sendAuthRequest(std::make_unique<H2LProtocol::L2H::AuthRequest>(), nullptr));
    // Seen services never shrink, but nobody offers svc any more.
    EXPECT_TRUE(connection->hasSeenService("svc"));
    EXPECT_FALSE(connection->forwardApiRequest(std::make_unique<H2LProtocol::L2H::ApiRequest>(), "svc", nullptr));
}

// LOW offers both svc and target. A request with an authorization URI is first sent as an
// authorization request under the same request id and parked until that reply arrives.
TEST_F(Connection, AuthorizationExchangeReleasesOrAnswers)
{
    registerPeer(LOW, false, false, {"svc", "target"});
    auto browserRequest = [](uint32_t id, const char* auth) {
        auto request = std::make_unique<H2LProtocol::L2H::ApiRequest>();
        request->setRequestId(id);
        request->setRequestUri("/target/x");
        request->setAuthorizationUri(auth);
        request->setRequestMethod(ZqHttpMethod::HTTP_METHOD_POST);
        return request;
    };
    // 200: the parked request goes to its service; the browser never sees the 200.
    ASSERT_TRUE(connection->forwardApiRequest(browserRequest(5, "/svc/check"), "target", nullptr));
    ASSERT_EQ(service->sent.size(), 1u);
    // The first record is the authorization request, not the browser's: its URI is the
    // authorization URI and its id is the browser request's id, 5.
    auto* authorization = dynamic_cast<H2LProtocol::L2H::ApiRequest*>(service->sent[0].message.get());
    ASSERT_NE(authorization, nullptr);
    EXPECT_EQ(authorization->getRequestUri(), "/svc/check");
    EXPECT_EQ(authorization->getRequestId(), 5u);
    auto ok = reply<H2LProtocol::H2L::ApiResponse>(5);
    ok->setResponseCode(200);
    (*handler)(ApiResponseReceived(peerId(LOW), {}, std::move(ok)));
    // Only the 200 releases the parked request, and the second record carries the browser's own
    // URI.
    ASSERT_EQ(service->sent.size(), 2u);
    auto* released = dynamic_cast<H2LProtocol::L2H::ApiRequest*>(service->sent[1].message.get());
    ASSERT_NE(released, nullptr);
    EXPECT_EQ(released->getRequestUri(), "/target/x");
    EXPECT_TRUE(web->answers.empty());

    // 403: the authorization service's answer is the browser's.
    ASSERT_TRUE(connection->forwardApiRequest(browserRequest(6, "/svc"), "target", nullptr));
    auto refused = reply<H2LProtocol::H2L::ApiResponse>(6);
    refused->setResponseCode(403);
    refused->setResponseBody("no");
    (*handler)(ApiResponseReceived(peerId(LOW), {}, std::move(refused)));
    ASSERT_EQ(web->answers.size(), 1u);
    EXPECT_EQ(web->answers[0].code, 403);
    EXPECT_EQ(web->answers[0].body, "no");
    // That is two records from the first case plus this case's authorization request, so the
    // refused request never goes to target.
    EXPECT_EQ(service->sent.size(), 3u);

    // 200 while nobody offers the service any more: 500.
    ASSERT_TRUE(connection->forwardApiRequest(browserRequest(7, "/svc"), "gone", nullptr));
    // forwardApiRequest accepted request 7 because only the authorizing service svc has to be
    // offered then. That nobody offers gone shows only when the 200 arrives.
    auto late = reply<H2LProtocol::H2L::ApiResponse>(7);
    late->setResponseCode(200);
    (*handler)(ApiResponseReceived(peerId(LOW), {}, std::move(late)));
    ASSERT_EQ(web->answers.size(), 2u);
    EXPECT_EQ(web->answers[1].code, 500);
    EXPECT_EQ(web->answers[1].body, "Internal service error");

    // An authorizing service nobody offers: nothing is sent.
    EXPECT_FALSE(connection->forwardApiRequest(browserRequest(8, "abc"), "target", nullptr));
}

// Queries for one token from requests 1, 2 and 3, whichever server each names, put a single record
// on the wire; the others wait behind it.
TEST_F(Connection, OneQueryPerTokenAndItsAnswerReleasesEveryWaiter)
{
    registerPeer(LOW, true, false, {});
    registerPeer(HIGH, true, false, {});
    ZqGuid jwtId;
    zq_guid_generate(&jwtId);
    ASSERT_TRUE(connection->sendJwtValidationQueryRequest(query(1, jwtId), peerId(LOW)));
    ASSERT_TRUE(connection->sendJwtValidationQueryRequest(query(2, jwtId), peerId(HIGH)));
    ASSERT_TRUE(connection->sendJwtValidationQueryRequest(query(3, jwtId), peerId(LOW)));
    EXPECT_EQ(service->sent.size(), 1u);

    auto answer = reply<H2LProtocol::H2L::JwtValidationQueryResponse>(1);
    answer->setAnswer(true);
    (*handler)(JwtValidationQueryResponseReceived(peerId(LOW), {}, std::move(answer)));
    // The one answer records a single verdict for the token and re-runs all three waiters,
    // whatever peer each named.
    EXPECT_EQ(authentication->verdicts, (std::vector<std::string>{zq_guid_to_std_string(&jwtId) + "=valid"}));
    std::vector<uint32_t> reprocessed = web->reprocessed;
    // Waiters come back in no fixed order, so the ids are sorted before comparing, here and in the
    // tests below.
    std::sort(reprocessed.begin(), reprocessed.end());
    EXPECT_EQ(reprocessed, (std::vector<uint32_t>{1, 2, 3}));

    // Answered: the next query goes out again; an unknown answer is ignored.
    ASSERT_TRUE(connection->sendJwtValidationQueryRequest(query(4, jwtId), peerId(LOW)));
    // The answered token has no query outstanding, so request 4 sends a second record.
    EXPECT_EQ(service->sent.size(), 2u);
    (*handler)(JwtValidationQueryResponseReceived(peerId(LOW), {}, reply<H2LProtocol::H2L::JwtValidationQueryResponse>(99)));
    // Request id 99 matches no outstanding query, so no verdict is added.
    EXPECT_EQ(authentication->verdicts.size(), 1u);
}

// LOW and HIGH each carry a query for a different token, and only the queries towards LOW should
// end with LOW's disconnection.
TEST_F(Connection, DisconnectionReleasesTheQueriesOfThatServer)
{
    registerPeer(LOW, true, false, {});
    registerPeer(HIGH, true, false, {});
    ZqGuid lowToken, highToken;
    zq_guid_generate(&lowToken);
    zq_guid_generate(&highToken);
    ASSERT_TRUE(connection->sendJwtValidationQueryRequest(query(1, lowToken), peerId(LOW)));
    ASSERT_TRUE(connection->sendJwtValidationQueryRequest(query(2, lowToken), peerId(LOW)));
    ASSERT_TRUE(connection->sendJwtValidationQueryRequest(query(3, highToken), peerId(HIGH)));
    // LOW was connected first, so erasing begin() removes LOW from the fake before its
    // disconnection event arrives.
    service->connected.erase(service->connected.begin());
    (*handler)(ClientDisconnected(peerId(LOW), {}));
    std::vector<uint32_t> reprocessed = web->reprocessed;
    std::sort(reprocessed.begin(), reprocessed.end());
    // Requests 1 and 2 are re-run, while request 3 still waits on HIGH.
    EXPECT_EQ(reprocessed, (std::vector<uint32_t>{1, 2}));
    // The token no longer parks later requests behind a query that cannot end.
    service->connected.push_back(peerId(LOW));
    ASSERT_TRUE(connection->sendJwtValidationQueryRequest(query(4, lowToken), peerId(LOW)));
    // The two earlier records plus this one: the query for lowToken goes out afresh instead of
    // waiting behind the dropped one.
    EXPECT_EQ(service->sent.size(), 3u);
}

// The FastCGI module re-running a parked request as the real one does: the
// token's issuer must be connected, else 401; a new query otherwise.
class RerunningFastCgi : public FakeFastCgi
{
public:
    // Records the id through the base class, then stands in for the 401 by listing the id in
    // refused when the issuer is not connected or the new query cannot be sent. With connection
    // null it only records.
    void reprocessRequest(uint32_t requestId) override
    {
        FakeFastCgi::reprocessRequest(requestId);
        if (connection == nullptr)
            return;
        if (!connection->isHollowgateConnected(issuer)) {
            refused.push_back(requestId);
            return;
        }
        auto q = std::make_unique<H2LProtocol::L2H::JwtValidationQueryRequest>();
        q->setRequestId(requestId);
        q->setJwtId(jwtId);
        if (!connection->sendJwtValidationQueryRequest(std::move(q), issuer))
            refused.push_back(requestId);
    }
    HollowgateConnectionImpl* connection = nullptr;
    H2LProtocol::PeerId issuer;
    ZqGuid jwtId{};
    std::vector<uint32_t> refused;
};

// The re-running FastCGI replaces the fixture's fake in modules, so re-runs made during the
// disconnection call back into it.
TEST_F(Connection, ADepartingServerIsNotQueriedAgainAndItsTokensAreAskedAfresh)
{
    auto rerunning = std::make_unique<RerunningFastCgi>();
    RerunningFastCgi* rerun = rerunning.get();
    modules.fastCgi = std::move(rerunning);
    registerPeer(LOW, true, false, {});
    rerun->connection = connection.get();
    rerun->issuer = peerId(LOW);
    zq_guid_generate(&rerun->jwtId);
    // Requests 1 and 2 share one query for the same token.
    ASSERT_TRUE(connection->sendJwtValidationQueryRequest(query(1, rerun->jwtId), peerId(LOW)));
    ASSERT_TRUE(connection->sendJwtValidationQueryRequest(query(2, rerun->jwtId), peerId(LOW)));
    ASSERT_EQ(service->sent.size(), 1u);
    // The service still lists the peer while it reports the disconnection.
    (*handler)(ClientDisconnected(peerId(LOW), {}));
    // Both re-runs happen while LOW is departing and both are refused. No new record goes to LOW,
    // although the fake still lists it.
    std::sort(rerun->refused.begin(), rerun->refused.end());
    EXPECT_EQ(rerun->refused, (std::vector<uint32_t>{1, 2}));
    EXPECT_EQ(service->sent.size(), 1u);
    // Back again: the same token is asked about once more, and the answer releases its request.
    EXPECT_TRUE(connection->isHollowgateConnected(peerId(LOW)));
    ASSERT_TRUE(connection->sendJwtValidationQueryRequest(query(3, rerun->jwtId), peerId(LOW)));
    EXPECT_EQ(service->sent.size(), 2u);
    auto answer = reply<H2LProtocol::H2L::JwtValidationQueryResponse>(3);
    answer->setJwtValid(true);
    // The verdict is cached by then: the re-run needs no query.
    rerun->reprocessed.clear();
    // With connection cleared, the re-run only records its id, so the list shows exactly which
    // requests the answer released.
    rerun->connection = nullptr;
    (*handler)(JwtValidationQueryResponseReceived(peerId(LOW), {}, std::move(answer)));
    EXPECT_EQ(rerun->reprocessed, (std::vector<uint32_t>{3}));
}

// LOW is the only conferencing peer, so the guest join goes there; HIGH can still be named as a
// redirect target without offering conferencing.
TEST_F(Connection, RedirectsAreBoundedAndFailuresAnswered)
{
    registerPeer(LOW, false, true, {});
    registerPeer(HIGH, false, false, {});
    ASSERT_TRUE(connection->forwardJoinRequest("GUEST_JOIN", guestJoin(9), nullptr));
    ASSERT_EQ(service->sent.size(), 1u);
    EXPECT_EQ(service->sent[0].peer, peerId(LOW));
    // Each redirect arrives from LOW for request 9 and names its target by GUID text.
    auto redirect = [&](const char* to) {
        auto r = reply<H2LProtocol::H2L::JoinRedirectResponse>(9);
        r->setChosenHollowgate(to);
        (*handler)(JoinRedirectResponseReceived(peerId(LOW), {}, std::move(r)));
    };
    // Redirects 1 to 5 each send a fresh copy of the kept join to HIGH with the same request id 9,
    // so after the i-th one there are 1 + i records.
    for (uint32_t i = 1; i <= HollowgateConnectionImpl::MAX_JOIN_REDIRECTS; ++i) {
        redirect(HIGH);
        ASSERT_EQ(service->sent.size(), 1u + i);
        EXPECT_EQ(service->sent.back().peer, peerId(HIGH));
        auto* copy = dynamic_cast<H2LProtocol::L2H::GuestJoinRequest*>(service->sent.back().message.get());
        ASSERT_NE(copy, nullptr);
        EXPECT_EQ(copy->getRequestId(), 9u);
    }
    EXPECT_TRUE(web->answers.empty());
    // The sixth redirect is past MAX_JOIN_REDIRECTS: nothing is sent, and the browser gets 503
    // with a body naming the join kind.
    redirect(HIGH);
    EXPECT_EQ(service->sent.size(), 1u + HollowgateConnectionImpl::MAX_JOIN_REDIRECTS);
    ASSERT_EQ(web->answers.size(), 1u);
    EXPECT_EQ(web->answers[0].code, 503);
    EXPECT_EQ(web->answers[0].body, "Cannot forward guest join request");
    // The kept join is gone: a further redirect does nothing.
    redirect(HIGH);
    EXPECT_EQ(web->answers.size(), 1u);

    // A re-send that fails is answered at once.
    auto member = std::make_unique<H2LProtocol::L2H::MemberJoinRequest>();
    // The member join goes to LOW; the text below names no peer, so the first re-send already
    // fails, and it is answered 503 and logged under MEMBER_JOIN.
    member->setRequestId(10);
    ASSERT_TRUE(connection->forwardJoinRequest("MEMBER_JOIN", std::move(member), nullptr));
    auto r = reply<H2LProtocol::H2L::JoinRedirectResponse>(10);
    r->setChosenHollowgate("not a guid");
    (*handler)(JoinRedirectResponseReceived(peerId(LOW), {}, std::move(r)));
    ASSERT_EQ(web->answers.size(), 2u);
    EXPECT_EQ(web->answers[1].code, 503);
    EXPECT_EQ(web->answers[1].body, "Cannot forward member join request");
    EXPECT_EQ(log->count("Malformed guid on MEMBER_JOIN request"), 1u);
}

// Each case sends a fresh guest join and answers it with a JoinSuccess carrying the case's JWT.
// Every case but the good one must end in a server failure with its own log line.
TEST_F(Connection, JoinAndLoginTokensAreCheckedBeforeTheBrowserSeesThem)
{
    registerPeer(LOW, true, true, {});
    const std::string participant = "12345678-1234-1234-1234-123456789abc";
    struct Case
    {
        std::string name;
        std::string jwt;
        bool verifies;
        const char* answer;
        const char* log;
    } cases[] = {
        {"empty", "", true, "failure", "Empty JWT found in response from hollowgate"},
        {"unloadable", "garbage", true, "failure", "Unparseable JWT issued from hollowgate"},
        {"claims not an object", token("[1,2]"), true, "failure", "Unparseable JWT issued from hollowgate"},
        {"unverifiable", token(R"({"participantGuid":"x"})"), false, "failure", "Unverifiable JWT issued"},
        {"no participant", token(R"({"sub":"bob"})"), true, "failure", "Join success response JWT with no participant"},
        {"good", token(R"({"participantGuid":")" + participant + "\"}"), true, "joinSuccess", nullptr},
    };
    // Ids run from 21 to 26, one per case, so each answer can be matched to its case.
    uint32_t id = 20;
    for (const Case& c : cases) {
        ++id;
        ASSERT_TRUE(connection->forwardJoinRequest("GUEST_JOIN", guestJoin(id), nullptr));
        authentication->verifies = c.verifies;
        // The log is cleared per case, so the count covers only this case's handling.
        log->lines.clear();
        auto success = reply<H2LProtocol::H2L::JoinSuccessResponse>(id);
        success->setJwt(c.jwt);
        (*handler)(JoinSuccessResponseReceived(peerId(LOW), {}, std::move(success)));
        ASSERT_FALSE(web->answers.empty()) << c.name;
        EXPECT_EQ(web->answers.back().kind, c.answer) << c.name;
        EXPECT_EQ(web->answers.back().requestId, id) << c.name;
        if (c.log)
            EXPECT_EQ(log->count(c.log), 1u) << c.name;
        // The kept join is gone either way: a redirect now does nothing.
        const size_t before = web->answers.size();
        (*handler)(JoinRedirectResponseReceived(peerId(LOW), {}, reply<H2LProtocol::H2L::JoinRedirectResponse>(id)));
        EXPECT_EQ(web->answers.size(), before) << c.name;
    }
    // Only the last case, the good one, is answered with a Zul_Trace header naming its
    // participantGuid claim.
    EXPECT_EQ(web->answers.back().headers,
              (ResponseHeaders{{"Zul_Trace", "Join call:" + participant}}));

    // Logins: an empty token passes without the header; a good one is recorded valid.
    authentication->verifies = true;
    (*handler)(AuthResponseReceived(peerId(LOW), {}, reply<H2LProtocol::H2L::AuthResponse>(40)));
    // Request 40's reply has no JWT set, and it passes as an auth answer with no header and no
    // verdict.
    EXPECT_EQ(web->answers.back().kind, "auth");
    EXPECT_TRUE(web->answers.back().headers.empty());
    EXPECT_TRUE(authentication->verdicts.empty());
    auto login = reply<H2LProtocol::H2L::AuthResponse>(41);
    // The login token's sub goes into the header, and its jti is recorded as a valid token id.
    login->setJwt(token(R"({"sub":"bob","jti":")" + participant + "\"}"));
    (*handler)(AuthResponseReceived(peerId(LOW), {}, std::move(login)));
    EXPECT_EQ(web->answers.back().headers, (ResponseHeaders{{"Zul_Trace", "Auth:bob"}}));
    EXPECT_EQ(authentication->verdicts, (std::vector<std::string>{participant + "=valid"}));
}

// No peer is registered here, so these records are acted on whatever peer they arrive from.
TEST_F(Connection, NotificationsAndRepliesReachTheirModules)
{
    ZqGuid a, b;
    zq_guid_generate(&a);
    zq_guid_generate(&b);
    auto notification = std::make_unique<H2LProtocol::H2L::InvalidatedJwtsNotification>();
    notification->setInvalidatedJwtIds({a, b});
    (*handler)(InvalidatedJwtsNotificationReceived(peerId(LOW), {}, std::move(notification)));
    // Each listed token id is recorded invalid, in the notification's order.
    EXPECT_EQ(authentication->verdicts, (std::vector<std::string>{zq_guid_to_std_string(&a) + "=invalid",
                                                                  zq_guid_to_std_string(&b) + "=invalid"}));
    (*handler)(ConferenceLookupFailureReceived(peerId(LOW), {}, reply<H2LProtocol::H2L::ConferenceLookupFailure>(3)));
    (*handler)(JwtInvalidationResponseReceived(peerId(LOW), {}, reply<H2LProtocol::H2L::JwtInvalidationResponse>(4)));
    // Lookup failures and invalidation replies go straight to the FastCGI fake, one answer each,
    // in arrival order.
    ASSERT_EQ(web->answers.size(), 2u);
    EXPECT_EQ(web->answers[0].kind, "lookupFail");
    EXPECT_EQ(web->answers[1].kind, "invalidation");
}

TEST_F(Connection, DebugAddsFingerprintAndRegistration)
{
    registerPeer(LOW, true, false, {"b", "a"});
    // Each entry of connections names a peer by GUID text, and getDebug adds fields to it from
    // that peer's registration.
    service->debug = nlohmann::json::parse(std::string(R"({"connections":[{"peer":")") + LOW +
                                           R"(","name":"x"},{"peer":")" + HIGH + R"("}],"peers":[]})");
    const nlohmann::json debug = nlohmann::json::parse(connection->getDebug());
    // The fingerprint is the fake's fixed "ab12", and services come out sorted, as a std::set
    // holds them, although they were registered as b, a.
    EXPECT_EQ(debug["connections"][0]["peerFingerprint"], "ab12");
    EXPECT_EQ(debug["connections"][0]["authentication"], true);
    EXPECT_EQ(debug["connections"][0]["services"], nlohmann::json::parse(R"(["a","b"])"));
    // HIGH appears only in the fake's JSON with no registration, so its flags read false and its
    // services are an empty array.
    EXPECT_EQ(debug["connections"][1]["conferencing"], false);
    EXPECT_EQ(debug["connections"][1]["services"], nlohmann::json::array());
    // A named debug query returns an empty JSON object here.
    EXPECT_EQ(connection->getDebug("anything"), "{}");
}

TEST_F(Connection, DirectSendsAndRelayedData)
{
    registerPeer(LOW, false, false, {});
    ZqGuid participant, call;
    zq_guid_generate(&participant);
    zq_guid_generate(&call);

    ASSERT_TRUE(connection->websocketOpened(peerId(LOW), call, participant, 12, true));
    // The WebSocket-up record carries the participant as its tracing GUID and the browser's
    // request id, 12.
    auto* up = dynamic_cast<H2LProtocol::L2H::WebSocketUpMessage*>(service->sent.back().message.get());
    ASSERT_NE(up, nullptr);
    EXPECT_TRUE(zq_guids_equal(&up->getTracingGuid(), &participant));
    EXPECT_EQ(up->getRequestId(), 12u);
    // 64511 bytes of data are sent, while one byte more is refused and logged with the
    // data-failure text.
    EXPECT_TRUE(connection->websocketDataReceived(peerId(LOW), participant, std::string(64511, 'x'), false));
    EXPECT_FALSE(connection->websocketDataReceived(peerId(LOW), participant, std::string(64512, 'x'), false));
    EXPECT_EQ(log->count("Failed to send websocket data to hollowgate: "), 1u);
    EXPECT_TRUE(connection->subscribeToPubsubs(peerId(LOW), call));
    EXPECT_TRUE(connection->requestFile(peerId(LOW), "logo.png"));
    auto* file = dynamic_cast<H2LProtocol::L2H::FileRequest*>(service->sent.back().message.get());
    ASSERT_NE(file, nullptr);
    EXPECT_EQ(file->getFiles(), (std::vector<std::string>{"logo.png"}));
    // A peer without a connection: the failure text names the cause.
    EXPECT_FALSE(connection->requestFile(peerId(HIGH), "logo.png"));
    // The logged text ends with the fake's own exception text for a peer that is not in connected.
    EXPECT_EQ(log->count("Failed to request file: no such connection"), 1u);
    // Closing towards HIGH fails too, but returns nothing, so only the log shows it.
    connection->websocketClosed(peerId(HIGH), participant, false);
    EXPECT_EQ(log->count("Failed to send websocket down to hollowgate: "), 1u);

    // Data for a participant with no browser WebSocket here goes back as unroutable.
    const size_t before = service->sent.size();
    // The real WebSocket module holds no browser socket for this participant, so the data record
    // is turned into an unroutable one and sent back to LOW, the peer it came from.
    auto data = std::make_unique<H2LProtocol::H2L::WebSocketDataMessage>();
    data->setParticipantGuid(participant);
    data->setData("hello");
    (*handler)(WebSocketDataMessageReceived(peerId(LOW), {}, std::move(data)));
    ASSERT_EQ(service->sent.size(), before + 1);
    auto* unroutable = dynamic_cast<H2LProtocol::L2H::WebSocketUnroutableMessage*>(service->sent.back().message.get());
    ASSERT_NE(unroutable, nullptr);
    EXPECT_TRUE(zq_guids_equal(&unroutable->getParticipantGuid(), &participant));
    EXPECT_EQ(service->sent.back().peer, peerId(LOW));
}
