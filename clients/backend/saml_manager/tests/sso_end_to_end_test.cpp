// Single sign-on end to end: lanthorne3 behind nginx with /etc/yrk/custom
// bound from a scratch directory, a scripted conference server, the pysaml2
// identity provider, and curl as the browser.
#include <gtest/gtest.h>

#include "clients/backend/entry/tests/background_curl.h"
#include "clients/backend/entry/tests/gateway_setup.h"
#include "clients/backend/entry/tests/peer_support.h"
#include "clients/backend/saml_manager/tests/saml_test_support.h"
#include "zq_test_paths.h"

using namespace lanthorne_test;
using Client::Backend::Testing::base64;
using Client::Backend::Testing::IdentityProvider;
using Client::Backend::Testing::percentEncode;

namespace {

// The non-ASCII domain carries multi-byte UTF-8 through the JSON token request, the form encoding
// and the signed claims.
const std::string kSsoUser = "alice@\xd0\xb4\xd0\xbe\xd0\xbc\xd0\xb5\xd0\xb9\xd0\xbd\xc3\x96"; // alice@домейнÖ

// One identity provider serves the whole suite, while each test starts its own gateway, nginx and
// scripted peer through startAll. An ASSERT inside startAll only returns from startAll, so each
// test checks HasFatalFailure right after calling it.
class SsoEndToEnd : public ::testing::Test
{
protected:
    static void SetUpTestSuite()
    {
        // Static raw pointers keep the provider alive across tests; TearDownTestSuite deletes
        // them.
        s_idpDir = new ScratchDir();
        s_idp = new IdentityProvider();
        // A failed start ends the setup here, so the copy of the provider archives below is
        // skipped.
        ASSERT_TRUE(s_idp->start(s_idpDir->path()));
        // Providers that never reach "configured", for the not-ready answer.
        runShell("mkdir -p '" + s_idpDir->file("failed") + "' && cp '" + s_idpDir->file("custom/sso_4.zip") + "' '" +
                 s_idpDir->file("custom/sso_5.zip") + "' '" + s_idpDir->file("failed") + "/'");
    }
    static void TearDownTestSuite()
    {
        // The provider is deleted first, so its destructor stops the server before the scratch
        // directory holding its files goes away.
        delete s_idp;
        delete s_idpDir;
    }

    // The order matters: the PKI and the "cs" certificate must exist before qrvconfig.json and the
    // peer connection use them, and the gateway must report all services started before nginx and
    // the peer reach it.
    void startAll(const std::string& customDir)
    {
        ASSERT_TRUE(makePki(dir));
        ASSERT_TRUE(makeServerCertificate(dir, "cs"));
        // Fresh ports for each test; the websocket port is chosen inline and not kept.
        const uint16_t fastCgi = freePort();
        const uint16_t h2lPort = freePort();
        writeFile(dir.file("backend.json"), "{\"useSyslog\":false,\"fastCgiPort\":" + std::to_string(fastCgi) +
                                                ",\"websocketPort\":" + std::to_string(freePort()) +
                                                ",\"hollowgatePort\":" + std::to_string(h2lPort) + "}");
        writeFile(dir.file("qrvconfig.json"), qrvconfigWithPki(dir));
        runShell("mkdir -p '" + dir.file("ns") + "'");
        // unshare -m gives the gateway a private mount namespace, in which custom_namespace.sh
        // binds customDir, so the host's directories are untouched.
        gateway = std::make_unique<GatewayProcess>(
            dir, std::vector<std::string>{"/usr/bin/unshare", "-m", "/bin/sh",
                                          std::string(ZQ_TEST_DATA_DIR) + "/custom_namespace.sh", customDir,
                                          dir.file("ns"), gatewayBinary()});
        // On timeout, the gateway's output is shown with the failure.
        ASSERT_TRUE(gateway->waitForOutput("All services started")) << gateway->output();

        httpPort = freePort();
        // nginx listens on httpPort and passes requests to the gateway's FastCGI port.
        nginx = startNginxFront(nginxDir, httpPort, fastCgi, freePort());

        // The peer acts as the conference server on the gateway's hollowgate port, using the "cs"
        // certificate.
        ASSERT_TRUE(connectPeer(peer, dir, "cs", h2lPort, "cs"));
        // The four messages send the identifier and name, the certificate file, the public,
        // protected and private configuration with the user portal on, and the authentication and
        // conferencing flags; each must come back with ok true.
        ASSERT_EQ(peer.send(1, {{"identifier", CS_ID}, {"name", "cs"}})["ok"], true);
        ASSERT_EQ(peer.send(6, {{"certificate", {{"pem_file", dir.file("cs.crt")}}}})["ok"], true);
        ASSERT_EQ(peer.send(27, {{"public", R"({"userPortalEnabled":true})"}, {"protected", "{}"}, {"private", "{}"}})["ok"],
                  true);
        ASSERT_EQ(peer.send(31, {{"authentication", true}, {"conferencing", true}, {"services", json::array()}})["ok"],
                  true);
    }
    void TearDown() override
    {
        // nginx is stopped before the gateway; a process that startAll never created is null and
        // is skipped.
        for (auto* process : {nginx.get(), gateway.get()}) {
            if (process) {
                process->signal(SIGTERM);
                process->waitForExit();
            }
        }
        // The gateway's output is printed only when the test failed.
        if (HasFailure() && gateway)
            fprintf(stderr, "%s\n", gateway->output().c_str());
    }

    using Http = HttpAnswer;
    using Pending = PendingCurl;
    // curl in the background, so that the test can answer for the
    // conference server meanwhile; finish() collects the answer.
    Pending start(const std::string& arguments, const std::string& path)
    {
        // The counter gives each request its own file, so several pending curls do not overwrite
        // one another.
        return startCurl(dir.file("curl-" + std::to_string(++m_requests)), httpPort, arguments, path);
    }
    Http finish(const Pending& pending) { return finishCurl(pending); }
    // Synchronous: starts the request and waits for its answer.
    Http http(const std::string& arguments, const std::string& path) { return finish(start(arguments, path)); }

    Http postJson(const std::string& path, const json& body)
    {
        // All JSON posts share one body file, which is safe only because postJson waits for its
        // answer before returning.
        writeFile(dir.file("body.json"), body.dump());
        return http("-X POST -H 'Content-Type: application/json' --data-binary @'" + dir.file("body.json") + "'", path);
    }

    // Token request, the identity provider's form; the post back is started,
    // not finished, so the conference server can answer it.
    Pending signOnPost(const std::string& idpFields)
    {
        // The answer holds the AuthnRequest as body and the relay state, both handed to the
        // identity provider.
        const Http token = postJson("/api/auth/sso/tokenRequest", {{"username", kSsoUser}});
        EXPECT_EQ(token.status, 200) << token.body;
        const json answer = json::parse(token.body, nullptr, false);
        // A non-JSON answer yields an empty Pending; the EXPECT above has already recorded the
        // failure.
        if (!answer.is_object())
            return {};
        // idpFields choose the provider's mode; it answers with SAMLResponse and RelayState.
        const json idp = s_idp->post(answer["body"], answer["relayState"], idpFields);
        // RelayState is base64-encoded and then percent-encoded, while SAMLResponse is only
        // percent-encoded.
        writeFile(dir.file("form.txt"), "SAMLResponse=" + percentEncode(idp["SAMLResponse"].get<std::string>()) +
                                            "&RelayState=" + percentEncode(base64(idp["RelayState"].get<std::string>())));
        // Returns without waiting, so the caller can answer the gateway's login record before
        // calling finish.
        return start("-X POST -H 'Content-Type: application/x-www-form-urlencoded' --data-binary @'" +
                         dir.file("form.txt") + "'",
                     "/api/auth/sso/idpResponse");
    }

    // A token the gateway accepts: signed with the conference server's key
    // and naming its certificate.
    std::string sign() const
    {
        // The openssl output reads like "SHA1 Fingerprint=0A:1B:..."; the text after '=' is
        // stripped down to its hex digits and lowercased, so "0A:1B" becomes "0a1b".
        std::string text = shell("openssl x509 -noout -fingerprint -sha1 -in '" + dir.file("cs.crt") + "'");
        std::string fingerprint;
        for (char c : text.substr(text.find('=') + 1))
            if (isxdigit(static_cast<unsigned char>(c)))
                fingerprint += char(tolower(c));
        // The token expires 600 seconds from now; its subject is the sign-on user and its issuer
        // the conference server's identifier.
        const json claims = {{"sub", kSsoUser}, {"iss", CS_ID}, {"jti", "6a0a7c4e-1b2d-4c3e-8f9a-0b1c2d3e4f50"},
                             {"fingerprint", fingerprint}, {"exp", time(nullptr) + 600}};
        writeFile(dir.file("claims.json"), claims.dump());
        // PyJWT signs the claims with RS256 using cs.key; the key path is argv[1] and the claims
        // file argv[2].
        std::string out = shell("/usr/bin/python3 -c 'import jwt,sys,json; print(jwt.encode(json.load(open(sys.argv[2])), "
                                "open(sys.argv[1]).read(), algorithm=\"RS256\"))' '" +
                                dir.file("cs.key") + "' '" + dir.file("claims.json") + "'");
        // print adds a trailing newline, which would otherwise end up in the token and the cookie.
        while (!out.empty() && out.back() == '\n')
            out.pop_back();
        return out;
    }

    // Waits for the next record sent to "cs", skipping types 1, 2 and 3, checks its type and
    // returns its fields even when the type differs.
    json expectRecord(int type)
    {
        json record = peer({{"cmd", "expect"}, {"id", "cs"}, {"skip", {1, 2, 3}}});
        EXPECT_EQ(record["type"], type) << record.dump();
        return record["fields"];
    }

    static ScratchDir* s_idpDir;
    static IdentityProvider* s_idp;
    ScratchDir dir;
    ScratchDir nginxDir;
    uint16_t httpPort = 0;
    std::unique_ptr<GatewayProcess> gateway;
    std::unique_ptr<GatewayProcess> nginx;
    PythonPeer peer;
    int m_requests = 0;
};

// The suite-wide provider pointers stay null until SetUpTestSuite runs.
ScratchDir* SsoEndToEnd::s_idpDir = nullptr;
IdentityProvider* SsoEndToEnd::s_idp = nullptr;

} // namespace

// With the provider archives in place, the configuration reports sign-on enabled and password
// login is refused.
TEST_F(SsoEndToEnd, ProvidersTurnSignOnOnAndPasswordLoginOff)
{
    startAll(s_idpDir->file("custom"));
    ASSERT_FALSE(HasFatalFailure());
    // Retries until the gateway answers 200, since the configuration push may not have taken
    // effect yet.
    ASSERT_TRUE(waitFor([&] { return http("", "/api/configuration").status == 200; }));
    EXPECT_NE(http("", "/api/configuration").body.find("\"ssoEnabled\":true"), std::string::npos);
    const Http password = postJson("/api/auth", {{"username", "alice"}, {"password", "pw"}});
    EXPECT_EQ(password.status, 403);
    EXPECT_EQ(password.body, "Non-SSO login forbidden");

    // nginx and FastCGI take more than a megabyte, so the post's own limit answers.
    std::string big = "SAMLResponse=x&RelayState=y&pad=";
    // 1048577 is one byte more than 1 MiB (1048576); the error text names exactly this size.
    big.resize(1048577, 'p');
    writeFile(dir.file("big.txt"), big);
    // The empty Expect header stops curl from waiting for a 100-continue before sending the large
    // body.
    const Http tooLarge = http("-X POST -H 'Expect:' -H 'Content-Type: application/x-www-form-urlencoded' --data-binary @'" +
                                   dir.file("big.txt") + "'",
                               "/api/auth/sso/idpResponse");
    // The rejection comes back as status 200 with a JSON error, and the Refresh header sends the
    // browser to /?ssoError.
    EXPECT_EQ(tooLarge.status, 200);
    EXPECT_EQ(json::parse(tooLarge.body, nullptr, false),
              json({{"error", "Payload too large:1048577"}, {"statusCode", 400}}));
    EXPECT_EQ(tooLarge.header("Refresh"), "0;url=/?ssoError");
}

// A granted login sets the cookie, a refusal from the conference server redirects with the
// failure, and an unsigned response is rejected before any record is sent.
TEST_F(SsoEndToEnd, TheConferenceServersAnswerSetsTheCookieOrSendsTheBrowserBack)
{
    startAll(s_idpDir->file("custom"));
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_TRUE(waitFor([&] { return http("", "/api/configuration").status == 200; }));

    // Granted: the token becomes the cookie.
    Pending pending = signOnPost("mode=signed_response");
    // Record type 4 is the login the gateway forwards; authenticationId is expected to be "alice",
    // without the domain.
    json login = expectRecord(4);
    EXPECT_EQ(login["loginType"], 2);
    EXPECT_EQ(login["authenticationId"], "alice");
    EXPECT_EQ(login["remoteAddress"].get<std::string>().empty(), false);
    const std::string token = sign();
    // The reply must carry the same requestId; a non-empty jwt grants the login.
    peer.send(5, {{"requestId", login["requestId"]}, {"jwt", token}});
    Http granted = finish(pending);
    // The cookie carries the token unchanged and lives 300 seconds, while the token itself expires
    // after 600.
    EXPECT_EQ(granted.header("Set-Cookie"),
              "ZUL_SSO_LOGIN_JWT=" + token + "; SameSite=Strict; Secure; Path=/; Max-Age=300");
    EXPECT_EQ(granted.header("Refresh"), "0;url=/");

    // Refused by the conference server: back to the application with the failure.
    pending = signOnPost("mode=signed_assertion");
    login = expectRecord(4);
    // An empty jwt is the refusal.
    peer.send(5, {{"requestId", login["requestId"]}, {"jwt", ""}});
    const Http refused = finish(pending);
    EXPECT_EQ(refused.header("Refresh"), "0;url=/?ssoLoginFailure");
    EXPECT_EQ(refused.header("Set-Cookie"), "<none>");

    // Refused here: nothing reaches the conference server.
    const Http forged = finish(signOnPost("mode=unsigned"));
    // No record is sent for an unsigned response, so the answer is collected at once without any
    // reply from the peer.
    EXPECT_EQ(forged.header("Refresh"), "0;url=/?ssoError");
    EXPECT_NE(forged.body.find("No assertions passed the validation"), std::string::npos);
}

// A provider directory with only the two copied archives turns sign-on on but leaves no provider
// configured.
TEST_F(SsoEndToEnd, ConfigurationIsNotReadyWhileNoProviderIsConfigured)
{
    startAll(s_idpDir->file("failed"));
    ASSERT_FALSE(HasFatalFailure());
    // Once the push is in, sign-on is on (the archives exist) but no provider serves anyone.
    ASSERT_TRUE(waitFor([&] { return postJson("/api/auth/sso/tokenRequest", {{"username", "a@example.org"}}).status == 404; }));
    // Once the token request gives 404, the configuration endpoint must answer 503.
    const Http configuration = http("", "/api/configuration");
    EXPECT_EQ(configuration.status, 503);
}
