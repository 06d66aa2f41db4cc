/*
 * Tests how ClientBackendHeaderData reads the HTTP_AUTHORIZATION and HTTP_AUTHORIZING_URI
 * parameters, how getHeaderResponse then decides each request, and the refresh and tracing header
 * helpers. Tokens are built unsigned. ScriptedAuthentication replaces the verifier: it accepts any
 * subject except an empty one or "mallory", and it answers validity checks with the status the
 * test set, recording each check. getHeaderResponse returns 0 to proceed, 1 when it wrote a
 * refusal, and 2 when the check query was sent.
 */
#include "clients/backend/fastcgi/header_data.h"

#include <gtest/gtest.h>

#include "clients/backend/fastcgi/fastcgi_impl.h"
#include "clients/backend/modules/testing/capturing_logging.h"
#include "clients/backend/modules/testing/unsigned_token.h"
#include "common/zq_ssl/zq_ssl_x509_wrapper.h"
#include "protocols/h2l/h2l_con_base/h2l_identity.h"
#include "protocols/jwt/jwt.h"

using namespace Client::Backend;
using namespace Client::Backend::FastCgi;

namespace {

std::string token(const std::string& claims)
{
    return Client::Backend::Testing::unsignedToken(claims);
}

const char* const JTI = "aaaaaaaa-bbbb-cccc-dddd-eeeeeeeeeeee";
const char* const ISS = "11111111-2222-3333-4444-555555555555";

// Verifies every token whose subject is not "mallory"; answers checks with a set status.
class ScriptedAuthentication : public AuthenticationHandlerInterface
{
public:
    void addHollowgateCertificate(const H2LProtocol::PeerId&, Ssl::X509Wrapper) override {}
    std::string getPeerFingerprint(const H2LProtocol::PeerId&) override { return ""; }
    bool verifyIdentity(std::string* username, Jwt::Jwt& jwt) override
    {
        // An empty subject is refused too, so a token without "sub" never yields a username.
        if (jwt.getSubject() == "mallory" || jwt.getSubject().empty())
            return false;
        *username = jwt.getSubject();
        return true;
    }
    JwtVerificationStatus checkJwtValidity(const ZqGuid& jwtId, const ZqGuid& issuer, const ZqGuid&,
                                           uint32_t requestId, const std::string&) override
    {
        // Records the ids as text along with the request id, so tests see which issuer was asked
        // and for which request.
        checks.push_back(zq_guid_to_std_string(&jwtId) + "/" + zq_guid_to_std_string(&issuer) + "/" +
                         std::to_string(requestId));
        return status;
    }
    void updateJwtValidity(const ZqGuid&, bool) override {}
    JwtVerificationStatus status = JWT_VALID;
    std::vector<std::string> checks;
};

class HeaderGate : public ::testing::Test
{
protected:
    void SetUp() override
    {
        auto logging = std::make_unique<Testing::CapturingLogging>();
        log = logging.get();
        modules.logging = std::move(logging);
        moduleLogger() = modules.logging->createLogger("FASTCGI");
        auto auth = std::make_unique<ScriptedAuthentication>();
        authentication = auth.get();
        modules.authenticationHandler = std::move(auth);
    }
    void TearDown() override
    {
        moduleLogger().reset();
        modules.authenticationHandler.reset();
        modules.logging.reset();
    }
    // Feeds one parameter through handleHeader with explicit lengths, as the FastCGI server passes
    // them.
    static ClientBackendHeaderData withHeader(const std::string& name, const std::string& value)
    {
        ClientBackendHeaderData data;
        data.handleHeader(name.data(), name.size(), value.data(), value.size());
        return data;
    }

    Testing::CapturingLogging* log = nullptr;
    ScriptedAuthentication* authentication = nullptr;
};

} // namespace

TEST_F(HeaderGate, OnlyBearerTokensAreRead)
{
    const std::string good = token(std::string(R"({"sub":"bob","jti":")") + JTI + "\"}");
    // A lower-case scheme, another scheme, an empty value, or "Bearer" with no token all leave no
    // username, pass the gate and log nothing.
    for (const std::string& value : {std::string("Bearer"), "bearer " + good, "Basic " + good, std::string("")}) {
        const ClientBackendHeaderData data = withHeader("HTTP_AUTHORIZATION", value);
        EXPECT_EQ(data.m_username, "") << value;
        ::FastCgi::Response response;
        EXPECT_EQ(data.getHeaderResponse(&response, 1), 0) << value;
    }
    EXPECT_TRUE(log->lines.empty());
    // Other parameter names are ignored, even in another case.
    EXPECT_EQ(withHeader("http_authorization", "Bearer " + good).m_username, "");

    // Text that is not a JWT, and tokens whose claims are not a JSON object, each log the load
    // failure exactly once.
    for (const std::string& bad : {std::string("garbage"), token("[1,2]"), token("\"text\"")}) {
        log->lines.clear();
        const ClientBackendHeaderData data = withHeader("HTTP_AUTHORIZATION", "Bearer " + bad);
        EXPECT_EQ(data.m_username, "");
        EXPECT_EQ(log->count("failed to load JWT from HTTP_AUTHORIZATION header"), 1u) << bad;
    }
}

TEST_F(HeaderGate, VerifiedTokensAreCheckedWithTheirIssuer)
{
    const std::string claims = std::string(R"({"sub":"bob","jti":")") + JTI + R"(","iss":")" + ISS + "\"}";
    struct Case
    {
        JwtVerificationStatus status;
        int result;
        uint16_t code;
        const char* body;
    } cases[] = {
        {JWT_VALID, 0, 0, ""},
        {JWT_NOT_VALID, 1, 401, "No verifiable identity provided"},
        {JWT_QUERY_SENT, 2, 0, ""},
        {JWT_QUERY_NOT_SENT, 1, 401, "No verifiable identity provided"},
        {JwtVerificationStatus(7), 1, 500, "Unexpected JWT verification status"},
    };
    // Each status maps to a gate result and a response, and a status outside the enum gives 500
    // and one log line. Every case sends exactly one check carrying the token id, the issuer and
    // request id 77.
    for (const Case& c : cases) {
        authentication->status = c.status;
        authentication->checks.clear();
        const ClientBackendHeaderData data = withHeader("HTTP_AUTHORIZATION", "Bearer " + token(claims));
        EXPECT_EQ(data.m_username, "bob");
        ::FastCgi::Response response;
        EXPECT_EQ(data.getHeaderResponse(&response, 77), c.result) << c.status;
        EXPECT_EQ(response.code, c.code) << c.status;
        EXPECT_EQ(response.body, c.body) << c.status;
        EXPECT_EQ(authentication->checks, (std::vector<std::string>{std::string(JTI) + "/" + ISS + "/77"}));
    }
    EXPECT_EQ(log->count("Unexpected JWT verification status"), 1u);
}

TEST_F(HeaderGate, GuestsUnverifiedAndBadIdentifiers)
{
    // A guest token reaches the handlers unchecked.
    ClientBackendHeaderData guest =
        withHeader("HTTP_AUTHORIZATION", "Bearer " + token(R"({"sub":"g","guest":true,"jti":"x"})"));
    ::FastCgi::Response response;
    EXPECT_EQ(guest.getHeaderResponse(&response, 1), 0);
    EXPECT_TRUE(guest.m_guest);
    EXPECT_EQ(guest.m_username, "g");
    // A guest token has a username yet hasIdentity is false, so APIs that need an identity refuse
    // it.
    EXPECT_FALSE(guest.hasIdentity());

    // An unverified token keeps its claims but has no identity.
    ClientBackendHeaderData unverified = withHeader(
        "HTTP_AUTHORIZATION", "Bearer " + token(std::string(R"({"sub":"mallory","trace":true,"jti":")") + JTI + "\"}"));
    // Verification failed, so there is no username, but the jti and the trace claim are still
    // kept.
    EXPECT_EQ(unverified.m_username, "");
    EXPECT_EQ(unverified.m_jwtId, JTI);
    EXPECT_FALSE(zq_guid_null(&unverified.m_traceGuid));
    EXPECT_EQ(unverified.getHeaderResponse(&response, 1), 0);

    // A verified token whose identifier is not a GUID.
    ClientBackendHeaderData badId = withHeader("HTTP_AUTHORIZATION", "Bearer " + token(R"({"sub":"bob","jti":"7"})"));
    ::FastCgi::Response refused;
    // A jti of "7" is not a GUID, so the gate refuses with 401 before any validity check is sent.
    EXPECT_EQ(badId.getHeaderResponse(&refused, 1), 1);
    EXPECT_EQ(refused.code, 401);
    EXPECT_TRUE(authentication->checks.empty());

    // Every traced request gets its own GUID.
    const std::string traced = "Bearer " + token(R"({"sub":"bob","trace":true})");
    const ClientBackendHeaderData a = withHeader("HTTP_AUTHORIZATION", traced);
    const ClientBackendHeaderData b = withHeader("HTTP_AUTHORIZATION", traced);
    // The trace GUID is generated on each parse, not taken from the token, so two parses of one
    // token differ.
    EXPECT_FALSE(zq_guids_equal(&a.m_traceGuid, &b.m_traceGuid));
}

TEST_F(HeaderGate, AuthorizingUriLosesItsRoot)
{
    // The leading "/api" is cut as a plain prefix, so "/apix/y" becomes "x/y". A URI without that
    // prefix gives the empty string.
    EXPECT_EQ(withHeader("HTTP_AUTHORIZING_URI", "/api/svc/check").m_authorizingUri, "/svc/check");
    EXPECT_EQ(withHeader("HTTP_AUTHORIZING_URI", "/api").m_authorizingUri, "");
    EXPECT_EQ(withHeader("HTTP_AUTHORIZING_URI", "/apix/y").m_authorizingUri, "x/y");
    EXPECT_EQ(withHeader("HTTP_AUTHORIZING_URI", "/other").m_authorizingUri, "");
}

TEST(ResponseHelpers, RefreshAndTracingHeaders)
{
    struct Case
    {
        SSO_RESPONSE_STATE state;
        bool trace;
        const char* value;
    } cases[] = {
        {SSO_RESPONSE_SUCCESS, false, "0;url=/"},
        {SSO_RESPONSE_SUCCESS, true, "0;url=/?trace=true"},
        {SSO_RESPONSE_ERROR, false, "0;url=/?ssoError"},
        {SSO_RESPONSE_ERROR, true, "0;url=/?ssoError&trace=true"},
        {SSO_RESPONSE_LOGIN_FAILURE, false, "0;url=/?ssoLoginFailure"},
        {SSO_RESPONSE_LOGIN_FAILURE, true, "0;url=/?ssoLoginFailure&trace=true"},
    };
    for (const Case& c : cases) {
        ::FastCgi::Response response;
        // Called twice to show that the helper appends a Refresh header each time instead of
        // replacing it.
        addSSORefreshHeader(response, c.state, c.trace);
        addSSORefreshHeader(response, c.state, c.trace);
        ASSERT_EQ(response.headers.size(), 2u);
        EXPECT_EQ(response.headers[0], (std::pair<std::string, std::string>{"Refresh", c.value}));
    }

    ::FastCgi::Response response;
    ZqGuid first, second, none{};
    zq_guid_generate(&first);
    zq_guid_generate(&second);
    // A null GUID adds nothing; later GUIDs are appended to the same header, separated by ", ".
    addTracingToResponse(&response, none);
    EXPECT_TRUE(response.headers.empty());
    addTracingToResponse(&response, first);
    addTracingToResponse(&response, second);
    ASSERT_EQ(response.headers.size(), 1u);
    EXPECT_EQ(response.headers[0].second,
              "Tracing:" + zq_guid_to_std_string(&first) + ", Tracing:" + zq_guid_to_std_string(&second));
}
