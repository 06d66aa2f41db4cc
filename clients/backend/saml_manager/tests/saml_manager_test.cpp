/*
 * Tests the SAML manager end to end against an IdentityProvider test helper that builds sso_*.zip
 * archives into a directory shared by the suite and serves sign-on answers. It also tests the
 * domain key and the request registry directly. Each fixture installs capturing logging, a fake
 * configuration and a recording connection as modules, and only then creates the manager. TMPDIR
 * points at a directory of the test's own, so the manager's extraction directories can be counted
 * and removed. signOn runs the whole browser path: the token request, the post to the identity
 * provider, and the form posted back to handleSSOResponse.
 */
#include "clients/backend/saml_manager/saml_manager_impl.h"

#include <gtest/gtest.h>

#include <functional>
#include <sys/stat.h>

#include "clients/backend/file_store/tests/recording_connection.h"
#include "clients/backend/modules/testing/capturing_logging.h"
#include "clients/backend/saml_manager/domain_key.h"
#include "clients/backend/saml_manager/tests/saml_test_support.h"
#include "clients/backend/saml_manager/sso_request_registry.h"
#include "common/archive/zq_archive.h"
#include "common/memory_allocator/memory_allocator.h"
#include "protocols/h2l/msgs/msg_authentication.h"

using namespace Client::Backend;
using namespace Client::Backend::Testing;
using nlohmann::json;

namespace {

// kAcs is compared with the address the identity provider received, and kSp with the issuer it
// received and with the debug output.
const char* const kSp = "https://gateway.example.test";
const char* const kAcs = "https://gateway.example.test/api/auth/sso/idpResponse";
const char* const kIdpSso = "https://idp.example.test/sso";
// "домейнÖ" and its other spellings.
const std::string kDomain = "\xd0\xb4\xd0\xbe\xd0\xbc\xd0\xb5\xd0\xb9\xd0\xbd\xc3\x96";
const std::string kDomainUpper = "\xd0\x94\xd0\x9e\xd0\x9c\xd0\x95\xd0\x99\xd0\x9d\xc3\xb6";
const std::string kDomainNfd = "\xd0\xb4\xd0\xbe\xd0\xbc\xd0\xb5\xd0\xb9\xd0\xbd\x4f\xcc\x88";
const std::string kDomainUpperNfd = "\xd0\x94\xd0\x9e\xd0\x9c\xd0\x95\xd0\x98\xcc\x86\xd0\x9d\x6f\xcc\x88";

class SamlTest : public ::testing::Test
{
protected:
    static void SetUpTestSuite()
    {
        // These are static locals, so the allocator and the parameters outlive SetUpTestSuite and
        // are created only once per process.
        static MemoryAllocatorProviderBasic* allocator = MemoryAllocatorProviderBasic::Create(16);
        static ZqArchive::InitialisationParameters parameters{allocator, nullptr};
        ZqArchive::initialise(&parameters);
    }
    // Each test is its own process: the files are made, and the server
    // started, only for the tests that use them, outside the test's own
    // temporary directory (TMPDIR), which the tests count.
    static const std::string& archives()
    {
        // The archives are built lazily, once per process, the first time a test asks for them.
        if (s_idp == nullptr) {
            // mkdtemp fills in the X characters in place. The result is copied into s_dir before
            // the pattern buffer goes out of scope.
            char pattern[] = "/tmp/lanthorne-saml-XXXXXX";
            s_dir = mkdtemp(pattern);
            s_idp = new IdentityProvider();
            // TMPDIR is cleared while the helper builds its files, so nothing lands in the test's
            // own directory, whose entries are counted. The old value is set back afterwards.
            const std::string tmpdir = withoutTmpdir();
            EXPECT_TRUE(s_idp->make(s_dir));
            setenv("TMPDIR", tmpdir.c_str(), 1);
        }
        return s_dir;
    }
    static IdentityProvider& idp()
    {
        archives();
        if (!s_serving) {
            const std::string tmpdir = withoutTmpdir();
            // The assignment inside EXPECT_TRUE records the outcome in s_serving, so the server is
            // started at most once.
            EXPECT_TRUE(s_serving = s_idp->serve());
            setenv("TMPDIR", tmpdir.c_str(), 1);
        }
        return *s_idp;
    }
    static std::string withoutTmpdir()
    {
        const char* value = getenv("TMPDIR");
        // An unset variable is returned as an empty string.
        const std::string was = value != nullptr ? value : "";
        unsetenv("TMPDIR");
        return was;
    }
    static void TearDownTestSuite()
    {
        delete s_idp;
        s_idp = nullptr;
        s_serving = false;
        // The guard keeps rm from running when no archive directory was ever made.
        if (!s_dir.empty())
            system(("rm -rf '" + s_dir + "'").c_str());
    }
    void SetUp() override
    {
        // Extraction directories go below a directory of this test's own.
        char pattern[] = "/tmp/lanthorne-saml-tmp-XXXXXX";
        // TMPDIR is set before the manager exists, so every extraction directory it creates falls
        // under tmp.
        tmp = mkdtemp(pattern);
        setenv("TMPDIR", tmp.c_str(), 1);
        auto capturing = std::make_unique<CapturingLogging>();
        // Raw pointers are kept before ownership moves into modules, so the tests can inspect the
        // fakes that the manager uses.
        log = capturing.get();
        modules.logging = std::move(capturing);
        auto configuration = std::make_unique<FakeConfiguration>();
        config = configuration.get();
        modules.configuration = std::move(configuration);
        auto connection = std::make_unique<RecordingConnection>();
        server = connection.get();
        modules.hollowgateConnection = std::move(connection);
        // The factory returns the base interface. It is cast to SamlManagerImpl to reach
        // instances() and requestRegistry().
        manager.reset(static_cast<SamlManagerImpl*>(createSamlManager().release()));
    }
    void TearDown() override
    {
        // The captured log is printed only for failing tests.
        if (HasFailure())
            for (const std::string& line : log->lines)
                fprintf(stderr, "log: %s\n", line.c_str());
        // A test may already have reset the manager itself, so stop is called only when it still
        // exists.
        if (manager)
            manager->stop();
        // The manager goes before the modules it uses, and TMPDIR is cleared before the test's
        // directory is deleted.
        manager.reset();
        modules.hollowgateConnection.reset();
        modules.configuration.reset();
        modules.logging.reset();
        unsetenv("TMPDIR");
        system(("rm -rf '" + tmp + "'").c_str());
    }
    // The path ends in "/" as the archive folder path.
    void configure() { manager->configure(archives() + "/custom/"); }

    FakeSsoResponse tokenRequest(const std::string& body)
    {
        FakeSsoResponse response;
        manager->generateSAMLToken(FakeSsoRequest(body), response);
        return response;
    }
    // The browser's whole road: token request, the IdP's form, the post back.
    struct SignOn
    {
        FakeSsoResponse token;
        json idp;
        std::string form;
        FakeSsoResponse result;
    };
    SignOn signOn(const std::string& username, const std::string& idpFields,
                  const std::function<void(std::string&)>& browser = nullptr)
    {
        SignOn run;
        // The body is built with json, so usernames outside ASCII are escaped correctly.
        run.token = tokenRequest(json{{"username", username}}.dump());
        // Returning early leaves idp, form and result at their defaults, and callers check the
        // stage they need.
        if (run.token.status != 200)
            return run;
        // A reply that is not an object means the identity provider refused the request, and the
        // run stops there.
        run.idp = idp().post(run.token.body["body"].get<std::string>(),
                              run.token.body["relayState"].get<std::string>(), idpFields);
        if (!run.idp.is_object())
            return run;
        // RelayState is base64-encoded and then percent-encoded, while SAMLResponse is only
        // percent-encoded, which is the form handleSSOResponse decodes.
        run.form = "SAMLResponse=" + percentEncode(run.idp["SAMLResponse"].get<std::string>()) +
                   "&RelayState=" + percentEncode(base64(run.idp["RelayState"].get<std::string>()));
        // The optional hook may rewrite the form before it is posted, as a tampering browser
        // would.
        if (browser)
            browser(run.form);
        manager->handleSSOResponse(FakeSsoRequest(run.form), run.result);
        return run;
    }

    static std::string s_dir;
    static IdentityProvider* s_idp;
    static bool s_serving;
    std::string tmp;
    CapturingLogging* log = nullptr;
    FakeConfiguration* config = nullptr;
    RecordingConnection* server = nullptr;
    std::unique_ptr<SamlManagerImpl> manager;
};

// These are the out-of-class definitions the static members need.
std::string SamlTest::s_dir;
IdentityProvider* SamlTest::s_idp = nullptr;
bool SamlTest::s_serving = false;

} // namespace

// --- Identity-provider set-up ------------------------------------------------------

TEST_F(SamlTest, EveryArchiveEndsInItsStateAndOnlyArchivesAreTaken)
{
    // Every archive in the folder is loaded, whether or not it configures.
    configure();
    const std::map<std::string, SamlSSOInstanceState> expected = {
        {"sso_0.zip", SAML_SSO_INTERNAL_ERROR},      {"sso_1.zip", SAML_SSO_CONFIG_JSON_MISSING},
        {"sso_2.zip", SAML_SSO_IDP_CONFIG_MISSING},  {"sso_3.zip", SAML_SSO_METADATA_FAILED},
        {"sso_4.zip", SAML_SSO_CERTIFICATES_INVALID}, {"sso_5.zip", SAML_SSO_NO_HTTP_POST_SERVICE},
        {"sso_6.zip", SAML_SSO_BAD_SIGNING_KEY},     {"sso_7.zip", SAML_SSO_BAD_ENCRYPTION_KEY},
        {"sso_8.zip", SAML_SSO_MISSING_FIELD},       {"sso_9.zip", SAML_SSO_EMPTY_FIELD},
        {"sso_link.zip", SAML_SSO_CONFIGURED},       {"sso_plain.zip", SAML_SSO_CONFIGURED},
        {"sso_signed.zip", SAML_SSO_CONFIGURED},
    };
    // The map is built from whatever instances the manager holds, so an extra file taken or a
    // missing archive shows up as a mismatch.
    std::map<std::string, SamlSSOInstanceState> actual;
    for (const auto& [name, instance] : manager->instances())
        actual[name] = instance->getState();
    EXPECT_EQ(actual, expected);
    EXPECT_TRUE(manager->isSSOEnabled());
    EXPECT_TRUE(manager->isSSOConfiguredSuccessfully());
    // Exactly one configuration refresh follows loading.
    EXPECT_EQ(config->refreshes, 1);
    // The expired certificate is skipped with one log line, and its archive still reaches the
    // configured state.
    EXPECT_EQ(log->count("Skipping expired idp certificate in signing certificate chain: /CN=expired"), 1u);

    const json debug = json::parse(manager->getDebug());
    EXPECT_EQ(debug["ssos"]["sso_5.zip"], json({{"error", "no http post service found in the remove xml metadata"}}));
    EXPECT_EQ(debug["ssos"]["sso_0.zip"], json({{"error", "internal error"}}));
    const json& signedDebug = debug["ssos"]["sso_signed.zip"];
    EXPECT_EQ(signedDebug["ssoServiceProviderAddress"], kSp); // trailing "//" removed
    EXPECT_EQ(signedDebug["ssoRequestAddress"], kIdpSso);
    EXPECT_EQ(signedDebug["ssoEntityId"], "https://idp.example.test/metadata");
    EXPECT_EQ(signedDebug["signingKeyConfigured"], true);
    EXPECT_EQ(signedDebug["decryptionKeyConfigured"], true);
    EXPECT_EQ(debug["ssos"]["sso_link.zip"]["signingKeyConfigured"], false);
    // Supported domains are stored as normalised, lower-case keys, so the test compares against
    // normaliseAndLowerCase.
    EXPECT_EQ(debug["ssos"]["sso_link.zip"]["supportedDomains"], json({"example.org", normaliseAndLowerCase(kDomain)}));

    // Only configured providers keep an extraction directory; stop removes them all.
    EXPECT_EQ(runCapture("ls '" + tmp + "' | wc -l"), "3\n");
    manager->stop();
    EXPECT_EQ(runCapture("ls '" + tmp + "' | wc -l"), "0\n");
    // Resetting here makes TearDown skip its own stop call.
    manager.reset();
}

TEST_F(SamlTest, WithoutArchivesSignOnIsOffAndAnswersNoProviders)
{
    // The path names a folder that does not exist.
    manager->configure(tmp + "/missing/");
    EXPECT_FALSE(manager->isSSOEnabled());
    // The exact text shows the keys in sorted order, which is how nlohmann::json orders object
    // members by default.
    EXPECT_EQ(manager->getDebug(), R"({"configuredSuccessfully":false,"enabled":false,"ssos":{}})");
    // A missing folder is not logged as an open error.
    EXPECT_EQ(log->count("Error while trying to open sso folder"), 0u);
    const FakeSsoResponse response = tokenRequest(R"({"username":"a@example.org"})");
    EXPECT_EQ(response.status, 503);
    EXPECT_EQ(response.text, "No SSOs configured");
}

TEST(DomainKey, CaseAndNormalisationFormsGiveOneKey)
{
    // The locale is set before any key is computed.
    configureDomainLocale();
    const std::string key = normaliseAndLowerCase(kDomain);
    for (const std::string& spelling : {kDomainUpper, kDomainNfd, kDomainUpperNfd})
        EXPECT_EQ(normaliseAndLowerCase(spelling), key);
    EXPECT_NE(normaliseAndLowerCase("example.org"), key);
}

// --- Token requests ---------------------------------------------------------------

TEST_F(SamlTest, TokenRequestsAreRefusedWithTheirTexts)
{
    configure();
    struct Case
    {
        const char* body;
        int status;
        const char* text;
    } cases[] = {
        {"{not json", 400, "Could not parse request"},
        {R"({"user":"a@example.org"})", 400, "SSO token request missing username field"},
        {R"({"username":7})", 400, "SSO token request missing username field"},
        {R"({"username":"nodomain"})", 400, "Username without a domain"},
        {R"({"username":"a@unknown.example"})", 404, "Invalid SSO login attempt"},
        // Served only by archives that did not reach "configured".
        {R"({"username":"a@x"})", 404, "Invalid SSO login attempt"},
    };
    for (const Case& c : cases) {
        const FakeSsoResponse response = tokenRequest(c.body);
        EXPECT_EQ(response.status, c.status) << c.body;
        EXPECT_EQ(response.text, c.text) << c.body;
    }
    // Once the fake configuration is marked as not set, even a valid user gets 503 instead of a
    // token.
    config->set = false;
    const FakeSsoResponse early = tokenRequest(R"({"username":"a@example.org"})");
    EXPECT_EQ(early.status, 503);
    EXPECT_EQ(early.text, "Configuration not yet received");
}

TEST_F(SamlTest, EverySpellingOfTheDomainReachesTheFirstProviderServingIt)
{
    configure();
    // The lower-case, upper-case and decomposed spellings all pass through the same normalised
    // key.
    for (const std::string& domain : {kDomain, kDomainUpper, kDomainNfd, kDomainUpperNfd}) {
        const std::string username = "alice@" + domain;
        const FakeSsoResponse response = tokenRequest(json{{"username", username}}.dump());
        ASSERT_EQ(response.status, 200) << response.text;
        EXPECT_EQ(response.body["destination"], kIdpSso);
        // The relay state carries the username exactly as sent, not its normalised key.
        EXPECT_EQ(response.body["relayState"], json({{"username", username}}).dump());
        // The first provider serving this domain does not sign its requests.
        EXPECT_EQ(response.body["body"].get<std::string>().find("Signature"), std::string::npos);
    }
    // example.org is served by sso_link.zip and sso_signed.zip: the first by name, unsigned, wins.
    const FakeSsoResponse shared = tokenRequest(R"({"username":"bob@extra@example.org"})");
    EXPECT_EQ(shared.status, 404); // the domain is everything after the first at sign
    // The "trace" flag turns on tracing for the response and adds a tracing GUID to the relay
    // state.
    const FakeSsoResponse first = tokenRequest(R"({"username":"bob@example.org","trace":true})");
    ASSERT_EQ(first.status, 200);
    EXPECT_EQ(first.body["body"].get<std::string>().find("Signature"), std::string::npos);
    EXPECT_TRUE(first.tracing);
    EXPECT_TRUE(json::parse(first.body["relayState"].get<std::string>()).contains("tracingGuid"));
}

TEST_F(SamlTest, OutstandingRequestsAreCappedPerAddressWithAClearAnswer)
{
    configure();
    // This browser's address (127.0.0.9) already has the most it may have outstanding.
    for (uint32_t i = 0; i < SsoRequestRegistry::kMaxOutstandingPerAddress; ++i)
        manager->requestRegistry().issued("_held" + std::to_string(i), "{}", "sso_link.zip",
                                          SsoRequestRegistry::Clock::now(), "127.0.0.9");
    const FakeSsoResponse refused = tokenRequest(R"({"username":"alice@example.org"})");
    EXPECT_EQ(refused.status, 503);
    EXPECT_EQ(refused.text, TOO_MANY_SSO_REQUESTS);
    // One answered frees a place for the next.
    ASSERT_TRUE(manager->requestRegistry().take("_held0").has_value());
    EXPECT_EQ(tokenRequest(R"({"username":"alice@example.org"})").status, 200);
}

TEST_F(SamlTest, TheAuthnRequestPassesTheIdentityProviderAndItsSignatureXmlsec)
{
    configure();
    // The first domain is served unsigned and the second by sso_signed.zip, which signs its
    // requests.
    for (const char* username : {"alice@example.org", "alice@signed.example"}) {
        const FakeSsoResponse token = tokenRequest(json{{"username", username}}.dump());
        ASSERT_EQ(token.status, 200);
        const std::string xml = token.body["body"];
        // The identity provider checks the request and reports the ACS, issuer, request ID and
        // whether the signature verified.
        const json idp = SamlTest::idp().post(xml, token.body["relayState"], "mode=signed_response");
        ASSERT_TRUE(idp.is_object()) << xml;
        EXPECT_EQ(idp["acs"], kAcs);
        EXPECT_EQ(idp["issuer"], kSp);
        EXPECT_NE(xml.find("IssueInstant=\""), std::string::npos);
        EXPECT_NE(xml.find("ProviderName=\"YRK web app\""), std::string::npos);
        EXPECT_NE(xml.find("ID=\"" + idp["requestId"].get<std::string>() + "\""), std::string::npos);
        if (std::string(username) == "alice@signed.example") {
            EXPECT_EQ(idp["requestVerified"], true) << xml;
            EXPECT_NE(xml.find("rsa-sha256"), std::string::npos);
        } else {
            // For an unsigned request, the identity provider does not report requestVerified.
            EXPECT_TRUE(idp["requestVerified"].is_null());
        }
    }
}

// --- The identity provider's answer -----------------------------------------------

TEST_F(SamlTest, SignedResponsesSignedAssertionsAndEncryptedAssertionsLogIn)
{
    configure();
    struct Case
    {
        const char* mode;
        const char* username;
        const char* uid;
    } cases[] = {
        {"signed_response", "alice@example.org", "alice"},
        {"signed_assertion", "alice@example.org", "alice"},
        {"encrypted", "alice@signed.example", "alice"},
        {"signed_response", "alice@ДОМЕЙНö", "alice"},
        {"signed_assertion", "alice@example.org", "Ålice-ünïcode"}, // UTF-8 whatever the process locale
    };
    for (const Case& c : cases) {
        // The recorded requests are cleared, so each case must forward exactly one of its own.
        server->authRequests.clear();
        // The uid is percent-encoded because it goes into the identity provider's own field
        // string.
        const SignOn run = signOn(c.username, std::string("mode=") + c.mode + "&uid=" + percentEncode(c.uid));
        EXPECT_TRUE(run.result.forwarded) << c.mode << " " << run.result.error();
        ASSERT_EQ(server->authRequests.size(), 1u) << c.mode;
        const H2LProtocol::L2H::AuthRequest& sent = *server->authRequests[0];
        EXPECT_EQ(sent.getLoginType(), H2LProtocol::L2H::AuthRequest::LOGIN_SSO);
        // The username forwarded is the one the user typed, not its normalised key.
        EXPECT_EQ(sent.getUsername(), c.username);
        EXPECT_EQ(sent.getAuthenticationId(), c.uid);
        EXPECT_EQ(sent.getRequestId(), 4242u);
    }
}

TEST_F(SamlTest, ForgedStaleOrMisdirectedResponsesAreRefused)
{
    configure();
    struct Case
    {
        const char* name;
        const char* fields;
        const char* error;
        const char* reason; // the log line that names why, when the answer does not
    } cases[] = {
        {"all unsigned", "mode=unsigned", "No assertions passed the validation", nullptr},
        {"tampered value", "mode=tampered", "Failed validating the SAML signature on the Response object", nullptr},
        {"wrapped assertion", "mode=xsw", "Failed validating the SAML signature in an assertion",
         "Signature does not follow the SAML signature profile"},
        {"wrong key", "mode=wrong_key", "Failed validating the SAML signature on the Response object", nullptr},
        {"wrong issuer", "mode=wrong_issuer", "Failed validating the SAML issuer on the Response object",
         "Unknown entityID in the SAML Response Issuer field: https://evil.example.test/metadata"},
        {"wrong audience", "mode=wrong_audience", "No assertions passed the validation",
         "Skipping assertion without us in the allowed audience"},
        {"expired", "mode=expired", "No assertions passed the validation", "skipping SAML Assertion expired"},
        {"doctype", "mode=doctype", "Failed to parse SAML SSO Response", "Caught xml exception in SAML SSO Response parse"},
        {"unknown InResponseTo", "mode=signed_response&inResponseTo=_unknown",
         "SAML Response does not answer an outstanding request", nullptr},
    };
    // The log is cleared per case, so each expected reason must appear exactly once within that
    // case.
    for (const Case& c : cases) {
        log->lines.clear();
        const SignOn run = signOn("alice@example.org", c.fields);
        // Failures are answered with HTTP 200 and a failure document whose statusCode carries the
        // real code.
        EXPECT_EQ(run.result.status, 200) << c.name;
        EXPECT_EQ(run.result.error(), c.error) << c.name;
        EXPECT_EQ(run.result.body["statusCode"], 400) << c.name;
        EXPECT_FALSE(run.result.forwarded) << c.name;
        if (c.reason != nullptr)
            EXPECT_EQ(log->count(c.reason), 1u) << c.name;
    }
    // None of the refused answers reached the server.
    EXPECT_TRUE(server->authRequests.empty());

    // The identity provider's own refusal.
    log->lines.clear();
    const SignOn failed = signOn("alice@example.org", "mode=failed");
    EXPECT_EQ(failed.result.error(), "Authentication failed");
    EXPECT_EQ(failed.result.body["statusCode"], 401);
    // The identity provider's own refusal is answered with 401, unlike the 400 given for failed
    // validation.
    EXPECT_EQ(log->count("failed with reason: urn:oasis:names:tc:SAML:2.0:status:Responder"), 1u);
}

TEST_F(SamlTest, APostIsTakenOnceAndOnlyWithTheRelayStateIssued)
{
    configure();
    const SignOn first = signOn("alice@example.org", "mode=signed_response");
    ASSERT_TRUE(first.result.forwarded) << first.result.error();
    FakeSsoResponse replay;
    // Posting the same form again fails, because take removed the request on the first use.
    manager->handleSSOResponse(FakeSsoRequest(first.form), replay);
    EXPECT_EQ(replay.error(), "SAML Response does not answer an outstanding request");

    // The same user, another relay state: a tracing GUID added by the browser.
    const SignOn changed = signOn("alice@example.org", "mode=signed_response", [](std::string& form) {
        const std::string relay = json({{"tracingGuid", "00000000-0000-0000-0000-000000000001"},
                                        {"username", "alice@example.org"}})
                                      .dump();
        // The SAMLResponse is kept and only the relay state is replaced, so the check against the
        // stored relay state is what refuses the post.
        form = form.substr(0, form.find("&RelayState=")) + "&RelayState=" + percentEncode(base64(relay));
    });
    EXPECT_EQ(changed.result.error(), "RelayState does not match the request");
    // Only the first sign-on was forwarded.
    EXPECT_EQ(server->authRequests.size(), 1u);
}

TEST_F(SamlTest, AnEmptyAnswerOrAFailedSendIsReported)
{
    configure();
    // When the send to the server fails, the answer is 503.
    server->authSendSucceeds = false;
    const SignOn run = signOn("alice@example.org", "mode=signed_response");
    EXPECT_EQ(run.result.error(), "Can't forward auth request");
    EXPECT_EQ(run.result.body["statusCode"], 503);
    server->authSendSucceeds = true;
    // The identity provider is told to send an empty uid.
    const SignOn other = signOn("alice@example.org", "mode=signed_response&uid=");
    // A value without text cannot be read.
    EXPECT_EQ(other.result.error(), "Internal server error");
    EXPECT_EQ(other.result.body["statusCode"], 500);
}

TEST_F(SamlTest, FormsAreCheckedBeforeAnyXml)
{
    configure();
    // This relay state is valid and names a served domain, so each case fails only on the part it
    // breaks.
    const std::string relay = percentEncode(base64(R"({"username":"alice@example.org"})"));
    // This is XML that parses but is no SAML Response.
    const std::string response = percentEncode(base64("<x/>"));
    struct Case
    {
        std::string body;
        int statusCode;
        std::string error;
    } cases[] = {
        {"RelayState=" + relay, 400, "Missing or empty SAMLResponse parameter in response from IdP"},
        {"RelayState=&SAMLResponse=" + response, 400, "Missing or empty RelayState parameter in response from IdP"},
        {"SAMLResponse=" + response + "&RelayState=" + relay + "&RelayState=", 400,
         "Missing or empty RelayState parameter in response from IdP"},
        {"SAMLResponse=%zz&RelayState=" + relay, 500, "Failed url decode of SSO Response"},
        {"SAMLResponse=" + response + "&RelayState=***", 500, "Failed base64 decoding RelayState"},
        {"SAMLResponse=***&RelayState=" + relay, 500, "Failed base64 decoding SAMLResponse"},
        {"SAMLResponse=" + percentEncode(base64("<unclosed")) + "&RelayState=" + relay, 400,
         "Failed to parse SAML SSO Response"},
        {"SAMLResponse=" + response + "&RelayState=" + relay, 400, "Failed obtaining a Response from the SAML data"},
        // An attribute the object model does not know fails while unmarshalling.
        {"SAMLResponse=" + percentEncode(base64("<samlp:Response xmlns:samlp=\"urn:oasis:names:tc:SAML:2.0:protocol\" ID=\"a\" Version=\"2.0\" Unknown=\"attribute\"/>")) +
             "&RelayState=" + relay,
         400, "Failed to parse SAML SSO Response"},
        // A time the object model cannot read is refused before it is unmarshalled.
        {"SAMLResponse=" + percentEncode(base64("<samlp:Response xmlns:samlp=\"urn:oasis:names:tc:SAML:2.0:protocol\" ID=\"a\" Version=\"2.0\" IssueInstant=\"not a time\"/>")) +
             "&RelayState=" + relay,
         400, "Failed to parse SAML SSO Response"},
        {"SAMLResponse=" + percentEncode(base64("<saml:Issuer xmlns:saml=\"urn:oasis:names:tc:SAML:2.0:assertion\">x</saml:Issuer>")) +
             "&RelayState=" + relay,
         400, "Failed obtaining a Response from the SAML data"},
        {"SAMLResponse=" + percentEncode(base64("<samlp:Response xmlns:samlp=\"urn:oasis:names:tc:SAML:2.0:protocol\" ID=\"a\" Version=\"2.0\" IssueInstant=\"2020-01-01T00:00:00Z\"/>")) +
             "&RelayState=" + percentEncode(base64("{not json")),
         400, "Could not parse request"},
        {"SAMLResponse=" + percentEncode(base64("<samlp:Response xmlns:samlp=\"urn:oasis:names:tc:SAML:2.0:protocol\" ID=\"a\" Version=\"2.0\" IssueInstant=\"2020-01-01T00:00:00Z\"/>")) +
             "&RelayState=" + percentEncode(base64(R"({"username":"alice@nowhere.example"})")),
         400, "Invalid username in IdP response"},
    };
    // Each case is posted straight to handleSSOResponse, without any token request.
    for (const Case& c : cases) {
        FakeSsoResponse result;
        manager->handleSSOResponse(FakeSsoRequest(c.body), result);
        EXPECT_EQ(result.status, 200) << c.body;
        EXPECT_EQ(result.body["statusCode"], c.statusCode) << c.body;
        EXPECT_EQ(result.error(), c.error) << c.body;
    }

    // The size limit: 1048576 bytes are read, one more is not.
    std::string body = "SAMLResponse=" + response + "&RelayState=" + relay + "&pad=";
    // The body is padded to exactly 1048576 bytes. The pad field is otherwise ignored.
    body.resize(1048576, 'p');
    FakeSsoResponse atLimit;
    manager->handleSSOResponse(FakeSsoRequest(body), atLimit);
    // At the limit, the error may be anything except one that starts with "Payload too large".
    EXPECT_NE(atLimit.error().rfind("Payload too large", 0), 0u);
    body.push_back('p');
    FakeSsoResponse overLimit;
    manager->handleSSOResponse(FakeSsoRequest(body), overLimit);
    // One byte over, the refusal names the size it received.
    EXPECT_EQ(overLimit.error(), "Payload too large:1048577");
}

// --- Server-side sign-on state ------------------------------------------------------

TEST(SsoRequestRegistry, RequestsAnswerOnceWithinTenMinutesAndAssertionsLogInOnce)
{
    SsoRequestRegistry registry;
    const auto start = SsoRequestRegistry::Clock::now();
    registry.issued("_a", "relay-a", "sso_x.zip", start);
    registry.issued("_b", "relay-b", "sso_x.zip", start);
    // At nine minutes the request is still live.
    const auto taken = registry.take("_a", start + std::chrono::minutes(9));
    ASSERT_TRUE(taken.has_value());
    EXPECT_EQ(taken->relayState, "relay-a");
    EXPECT_EQ(taken->instanceName, "sso_x.zip");
    // A second take of the same ID fails, because each request answers only once.
    EXPECT_FALSE(registry.take("_a", start + std::chrono::minutes(9)).has_value());
    // At exactly ten minutes "_b" has expired, since expire drops an expiry that is not after now.
    EXPECT_FALSE(registry.take("_b", start + std::chrono::minutes(10)).has_value());
    EXPECT_EQ(registry.outstanding(), 0u);

    EXPECT_TRUE(registry.acceptAssertion("_assertion", start));
    // Five minutes later the same assertion ID is still remembered and is refused.
    EXPECT_FALSE(registry.acceptAssertion("_assertion", start + std::chrono::minutes(5)));
}

TEST(SsoRequestRegistry, CapsRefuseTheNewestAndExpiryFreesPlaces)
{
    SsoRequestRegistry registry;
    const auto start = SsoRequestRegistry::Clock::now();
    // The loop fills one address up to its cap.
    for (uint32_t i = 0; i < SsoRequestRegistry::kMaxOutstandingPerAddress; ++i) {
        ASSERT_TRUE(registry.mayIssue("10.0.0.1", start));
        registry.issued("_a" + std::to_string(i), "relay", "sso_x.zip", start, "10.0.0.1");
    }
    EXPECT_FALSE(registry.mayIssue("10.0.0.1", start));
    // The per-address cap does not affect other addresses.
    EXPECT_TRUE(registry.mayIssue("10.0.0.2", start));
    // The held ones stay answerable: it is the newest that is refused.
    EXPECT_TRUE(registry.take("_a0", start).has_value());
    // Taking one request frees a place for the same address.
    EXPECT_TRUE(registry.mayIssue("10.0.0.1", start));

    // In all, however many addresses share the load.
    for (size_t i = registry.outstanding(); i < SsoRequestRegistry::kMaxOutstanding; ++i)
        registry.issued("_b" + std::to_string(i), "relay", "sso_x.zip", start + std::chrono::minutes(1),
                        "10.1." + std::to_string(i / 50) + "." + std::to_string(i % 50));
    // Fifty requests per third-octet group keeps every address below its own cap, so only the
    // total cap is reached.
    EXPECT_EQ(registry.outstanding(), SsoRequestRegistry::kMaxOutstanding);
    // A new address is refused as well, because the total cap applies whatever the address.
    EXPECT_FALSE(registry.mayIssue("10.0.0.3", start + std::chrono::minutes(1)));
    // Ten minutes on, the first ones have expired and their places are free again.
    EXPECT_TRUE(registry.mayIssue("10.0.0.3", start + std::chrono::minutes(10)));
    // The 63 requests left from start expire at start+10min, while the ones issued one minute
    // later stay.
    EXPECT_TRUE(registry.mayIssue("10.0.0.1", start + std::chrono::minutes(10)));
    // The remaining count is the total cap less the 63 expired requests.
    EXPECT_EQ(registry.outstanding(), SsoRequestRegistry::kMaxOutstanding - (SsoRequestRegistry::kMaxOutstandingPerAddress - 1));
}
