/*
 * Tests the /api/auth password and single sign-on paths, the DELETE /api/session sign-out, and how
 * FastCgiImpl writes a conference server's login answer. ScriptedSaml replaces the SAML manager:
 * enabled switches identity providers on, and its two steps either answer directly or mark the
 * response forwarded. LoginApi's SetUp pushes a configuration with the user portal on, so each
 * test starts with password login allowed. RecordingServer keeps each written response by request
 * id.
 */
#include "clients/backend/fastcgi/login_api.h"

#include <map>

#include "clients/backend/fastcgi/tests/api_fixture.h"
#include "protocols/h2l/msgs/msg_authentication.h"

using namespace Client::Backend;
using namespace Client::Backend::Testing;
using Client::Backend::FastCgi::AuthenticationApiHandler;

namespace {

// Identity providers on or off; the two steps answer as the test says.
class ScriptedSaml : public SamlManagerInterface
{
public:
    void stop() override {}
    void configure(const std::string&) override {}
    bool isSSOEnabled() const override { return enabled; }
    bool isSSOConfiguredSuccessfully() const override { return enabled; }
    std::string getDebug() override { return "{}"; }
    void generateSAMLToken(const SSORequest& request, SSOResponse& response) override
    {
        // Records the body and the handle, so the test can see that the request id reached the
        // manager as the handle.
        seen = request.getRequestData() + "@" + std::to_string(request.getHandle());
        response.setJsonResponse(200, nlohmann::json{{"b", "\xc3\xa9"}, {"a", 1}});
    }
    void handleSSOResponse(const SSORequest& request, SSOResponse& response) override
    {
        seen = request.getRequestData();
        // The tracing flag on the response decides whether the error redirect carries trace=true.
        response.tracing = traceFailure;
        if (forward)
            response.notifyForwardedToServer();
        else
            response.setResponse(400, "Bad SAML response");
    }
    bool enabled = false;
    bool forward = false;
    bool traceFailure = false;
    std::string seen;
};

class LoginApi : public ApiTest
{
protected:
    void SetUp() override
    {
        ApiTest::SetUp();
        auto saml = std::make_unique<ScriptedSaml>();
        sso = saml.get();
        modules.samlManager = std::move(saml);
        // Must follow ApiTest::SetUp, which creates the configuration this pushes into.
        push(R"({"userPortalEnabled":true})");
    }
    ::FastCgi::Response login(const std::string& body, bool* complete = nullptr)
    {
        return run(auth, makeRequest("POST", {"auth"}, body), complete);
    }
    static std::string header(const ::FastCgi::Response& response, const std::string& name)
    {
        for (const auto& [n, value] : response.headers)
            if (n == name)
                return value;
        return "<none>";
    }
    AuthenticationApiHandler auth;
    ScriptedSaml* sso = nullptr;
};

} // namespace

TEST_F(LoginApi, LoginAllowedOnlyWithConfigurationAServerAndTheRightKindOfLogin)
{
    // Either userPortalEnabled or allowGuestJoinSignIn must hold the boolean true. Without a
    // conference-server connection, the answer is the same 503 as with no configuration. With SSO
    // off an SSO login is refused with 403, and with SSO on a password login is.
    struct Case
    {
        const char* configuration; // nullptr: none pushed
        bool connected;
        bool ssoEnabled;
        bool isSso;
        int status; // 0: allowed
        const char* text;
    } cases[] = {
        {nullptr, true, false, false, 503, "Configuration not yet received"},
        {R"({"userPortalEnabled":true})", false, false, false, 503, "Configuration not yet received"},
        {"{}", true, false, false, 404, "Feature not enabled"},
        {R"({"userPortalEnabled":"yes"})", true, false, true, 404, "Feature not enabled"},
        {R"({"allowGuestJoinSignIn":true})", true, false, false, 0, ""},
        {R"({"userPortalEnabled":true})", true, false, false, 0, ""},
        {R"({"userPortalEnabled":true})", true, false, true, 403, "Feature not enabled"},
        {R"({"userPortalEnabled":true})", true, true, false, 403, "Non-SSO login forbidden"},
        {R"({"userPortalEnabled":true})", true, true, true, 0, ""},
    };
    for (const Case& c : cases) {
        // Stopping and recreating drops whatever SetUp or the previous case pushed.
        modules.configuration->stop();
        modules.configuration = createConfiguration();
        if (c.configuration)
            push(c.configuration);
        cs->connected = c.connected;
        sso->enabled = c.ssoEnabled;
        ::FastCgi::Response response;
        EXPECT_EQ(AuthenticationApiHandler::checkLoginAllowed(&response, c.isSso), c.status == 0)
            << (c.configuration ? c.configuration : "none") << c.isSso;
        EXPECT_EQ(response.code, c.status);
        EXPECT_EQ(response.body, c.text);
    }
}

TEST_F(LoginApi, PasswordLoginGoesToAConferenceServer)
{
    bool complete = true;
    const std::string password(200, 'p');
    ::FastCgi::Response response = login(R"({"username":"alice","password":")" + password + R"("})", &complete);
    EXPECT_FALSE(complete);
    ASSERT_TRUE(cs->auth);
    EXPECT_EQ(cs->auth->getUsername(), "alice");
    EXPECT_EQ(cs->auth->getPassword(), password);
    EXPECT_EQ(cs->auth->getLoginType(), H2LProtocol::L2H::AuthRequest::LOGIN_NORMAL);
    EXPECT_EQ(cs->auth->getRequestId(), 77u);
    IpAddress expected;
    ipAddressFromString(&expected, std::string("192.0.2.7"));
    // The client's remote address is carried in the forwarded auth request.
    EXPECT_TRUE(ipAddressesEqual(&cs->auth->getRemoteAddress(), &expected));
    EXPECT_TRUE(zq_guid_null(&cs->auth->getTracingGuid()));

    struct Case
    {
        std::string body;
        int status;
        const char* text;
    } cases[] = {
        {"", 400, "No request data"},
        {"{x", 400, "Couldn't parse request"},
        {"{}", 400, "Request missing username/password"},
        {R"({"username":5,"password":"p"})", 400, "Request missing username/password"},
        {R"({"username":"a","password":")" + std::string(201, 'p') + R"("})", 400, "Username/password too long"},
        {R"({"username":")" + std::string(201, 'u') + R"(","password":"p"})", 400, "Username/password too long"},
    };
    // Each refusal answers before anything is forwarded.
    for (const Case& c : cases) {
        cs->auth.reset();
        response = login(c.body);
        EXPECT_EQ(response.code, c.status) << c.body;
        EXPECT_EQ(response.body, c.text) << c.body;
        EXPECT_FALSE(cs->auth);
    }
    cs->accept = false;
    response = login(R"({"username":"a","password":"p"})");
    EXPECT_EQ(response.code, 503);
    EXPECT_EQ(response.body, "Can't forward auth request");
}

TEST_F(LoginApi, TracedLoginCarriesItsHeaderEvenWhenRefused)
{
    ::FastCgi::Response response = login(R"({"trace":true})");
    // A body holding only trace still gets a trace GUID, so the refusal carries the header and the
    // log line names the same GUID.
    EXPECT_EQ(response.code, 400);
    const std::string trace = header(response, "Zul_Trace");
    ASSERT_EQ(trace.rfind("Tracing:", 0), 0u);
    // substr(8) drops the "Tracing:" prefix to leave the bare GUID.
    EXPECT_TRUE(logged("[" + trace.substr(8) + "] New login request from 192.0.2.7:40123"));

    response = login(R"({"trace":true,"username":"a","password":"p"})");
    ASSERT_TRUE(cs->auth);
    EXPECT_EQ(header(response, "Zul_Trace"), "Tracing:" + zq_guid_to_std_string(&cs->auth->getTracingGuid()));
}

TEST_F(LoginApi, SingleSignOnStepsReachTheSamlManager)
{
    // No identity provider: both steps refused, the password login allowed.
    EXPECT_EQ(run(auth, makeRequest("POST", {"auth", "sso", "tokenRequest"}, "{}")).code, 403);
    ::FastCgi::Response response = run(auth, makeRequest("POST", {"auth", "sso", "idpResponse"}, "x"));
    EXPECT_EQ(response.code, 403);
    EXPECT_EQ(response.body, "Feature not enabled");
    // A step refused because SSO is off adds no Refresh header and never reaches the manager.
    EXPECT_EQ(header(response, "Refresh"), "<none>");
    EXPECT_TRUE(sso->seen.empty());

    sso->enabled = true;
    EXPECT_EQ(login(R"({"username":"a","password":"p"})").body, "Non-SSO login forbidden");
    // Request id 5 becomes the handle; the manager's JSON comes back with sorted keys and as
    // application/json.
    response = run(auth, makeRequest("POST", {"auth", "sso", "tokenRequest"}, "{\"q\":1}"), nullptr, 5);
    EXPECT_EQ(sso->seen, "{\"q\":1}@5");
    EXPECT_EQ(response.code, 200);
    EXPECT_EQ(response.body, "{\"a\":1,\"b\":\"\xc3\xa9\"}");
    EXPECT_EQ(response.contentType, "application/json; charset=utf-8");
    EXPECT_EQ(header(response, "Refresh"), "<none>");

    response = run(auth, makeRequest("POST", {"auth", "sso", "idpResponse"}, "SAMLResponse=x"));
    EXPECT_EQ(sso->seen, "SAMLResponse=x");
    EXPECT_EQ(response.code, 400);
    // A failed IdP response answers directly and redirects the browser with ssoError.
    EXPECT_EQ(header(response, "Refresh"), "0;url=/?ssoError");
    sso->traceFailure = true;
    response = run(auth, makeRequest("POST", {"auth", "sso", "idpResponse"}, "SAMLResponse=x"));
    EXPECT_EQ(header(response, "Refresh"), "0;url=/?ssoError&trace=true");

    // Forwarded: parked, the reply's writer adds its own refresh.
    bool complete = true;
    sso->forward = true;
    response = run(auth, makeRequest("POST", {"auth", "sso", "idpResponse"}, "SAMLResponse=x"), &complete);
    EXPECT_FALSE(complete);
    // A forwarded step gets no headers yet; the later reply writes its own refresh.
    EXPECT_TRUE(response.headers.empty());
}

TEST_F(LoginApi, OtherMethodsAndPaths)
{
    EXPECT_EQ(run(auth, makeRequest("GET", {"auth"}, "")).body, "Method not allowed");
    EXPECT_EQ(run(auth, makeRequest("POST", {"auth", "other"}, "")).code, 404);
    // Only the exact first token "auth" matches.
    EXPECT_FALSE(auth.handlesThisRequest(makeRequest("POST", {"authx"}, "")));
}

TEST_F(LoginApi, SignOutSendsTheTokenIdToItsIssuer)
{
    Client::Backend::FastCgi::DeleteSessionHandler session;
    auto remove = [&](const Identity& identity, bool* complete = nullptr) {
        // Request id 31 lets the test match the invalidation request it sends.
        return run(session, makeRequest("DELETE", {"session"}, "", identity), complete, 31);
    };
    bool complete = true;
    Identity bob = signedIn("bob");
    bob.traced = true;
    ::FastCgi::Response response = remove(bob, &complete);
    EXPECT_FALSE(complete);
    ASSERT_TRUE(cs->invalidation);
    EXPECT_EQ(cs->invalidation->getRequestId(), 31u);
    EXPECT_EQ(zq_guid_to_std_string(&cs->invalidation->getJwtId()), bob.jwtId);
    // The token id goes into the request, and the token's issuer is the peer it is sent to.
    EXPECT_EQ(zq_guid_to_std_string(&cs->invalidationPeer), bob.issuer);
    EXPECT_TRUE(zq_guid_null(&cs->invalidation->getTracingGuid()));
    EXPECT_EQ(header(response, "Zul_Trace").rfind("Tracing:", 0), 0u);

    cs->invalidation.reset();
    // Anonymous callers and guest tokens both lack an identity and get 401.
    for (const Identity& none : {Identity{}, signedIn("guest", true)}) {
        response = remove(none);
        EXPECT_EQ(response.code, 401);
        EXPECT_EQ(response.body, "No verifiable identity provided");
    }
    cs->accept = false;
    response = remove(signedIn("bob"));
    EXPECT_EQ(response.code, 503);
    EXPECT_EQ(response.body, "Can't send invalidation request");
    // With no configuration, sign-out answers 503 before trying to forward.
    modules.configuration->stop();
    modules.configuration = createConfiguration();
    EXPECT_EQ(remove(signedIn("bob")).body, "Configuration not yet received");
    EXPECT_EQ(run(session, makeRequest("POST", {"session"}, "")).code, 405);
}

namespace {

class RecordingServer : public ::FastCgi::Server
{
public:
    bool start(boost::shared_ptr<async_network::AsyncService>, uint16_t, const IpAddress*) override { return true; }
    void addApiHandler(std::unique_ptr<::FastCgi::ApiHandler>) override {}
    std::string getConnectionDebug() override { return "{}"; }
    bool reprocess(uint32_t) override { return false; }
    // Keeps the last response per request id, so the test can read what the module wrote.
    bool sendResponse(uint32_t id, const ::FastCgi::Response& response) override
    {
        written[id] = response;
        return true;
    }
    void setDebugInfo(uint32_t, const std::string&) override {}
    std::map<uint32_t, ::FastCgi::Response> written;
};

} // namespace

TEST_F(LoginApi, SingleSignOnLoginAnswerSetsTheCookieAndRefresh)
{
    sso->enabled = true;
    auto server = std::make_shared<RecordingServer>();
    Client::Backend::FastCgi::FastCgiImpl module;
    // The module writes through the recording server instead of a live FastCGI server.
    module.useServerForTesting(server);
    ZqGuid trace;
    zq_guid_generate(&trace);
    auto reply = [&](uint32_t id, const char* jwt, bool traced) {
        auto record = std::make_unique<H2LProtocol::H2L::AuthResponse>();
        record->setRequestId(id);
        record->setJwt(jwt);
        if (traced)
            record->setTracingGuid(trace);
        return record;
    };
    // The existing Zul_Trace value is extended with the reply's tracing GUID. A JWT sets a strict
    // cookie for 300 seconds and a refresh to the root with trace=true.
    ASSERT_TRUE(module.sendResponse(reply(1, "a.b.c", true), {{"Zul_Trace", "Auth:alice"}}));
    const ::FastCgi::Response& ok = server->written[1];
    EXPECT_EQ(ok.code, 200);
    EXPECT_EQ(ok.body, "");
    EXPECT_EQ(ok.headers, (std::vector<std::pair<std::string, std::string>>{
                              {"Zul_Trace", "Auth:alice, Tracing:" + zq_guid_to_std_string(&trace)},
                              {"Set-Cookie", "ZUL_SSO_LOGIN_JWT=a.b.c; SameSite=Strict; Secure; Path=/; Max-Age=300"},
                              {"Refresh", "0;url=/?trace=true"}}));
    // An empty JWT means the login failed: no cookie, and the refresh names ssoLoginFailure.
    ASSERT_TRUE(module.sendResponse(reply(2, "", false), {}));
    EXPECT_EQ(server->written[2].code, 200);
    EXPECT_EQ(server->written[2].headers, (std::vector<std::pair<std::string, std::string>>{
                                              {"Refresh", "0;url=/?ssoLoginFailure"}}));
    ASSERT_TRUE(module.sendResponse(reply(3, "t", false), {}));
    // An untraced success refreshes to the bare root.
    EXPECT_EQ(header(server->written[3], "Refresh"), "0;url=/");
    module.stop();
}
