/*
 * Tests AuthenticationHandlerImpl against real keys, certificates and signed tokens, which a
 * Python helper writes once per suite into a temporary directory. Each test puts capturing logging
 * and a fake conference-server connection into the shared modules and then builds a fresh handler.
 * It checks both the returned results and exactly how often given log lines appear. Tokens are
 * built by claims() and signed by token(), so each case changes one claim, algorithm or key at a
 * time.
 */
#include "clients/backend/authentication/authentication_handler_impl.h"

#include <cstdio>
#include <ctime>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/pem.h>

#include "clients/backend/modules/testing/capturing_logging.h"
#include "clients/backend/modules/testing/stand_in_connection.h"
#include "protocols/h2l/h2l_con_base/h2l_all_messages.h"
#include "protocols/jwt/jwt.h"
#include "zq_test_paths.h"

using namespace Client::Backend;

namespace {

// Runs a shell command and returns its whole standard output with trailing newlines removed, so a
// token or a fingerprint comes back as one bare line.
std::string run(const std::string& command)
{
    std::string out;
    FILE* pipe = popen(command.c_str(), "r");
    char buffer[4096];
    size_t n;
    while ((n = fread(buffer, 1, sizeof(buffer), pipe)) > 0)
        out.append(buffer, n);
    pclose(pipe);
    while (!out.empty() && (out.back() == '\n'))
        out.pop_back();
    return out;
}

const std::string PKI = std::string(ZQ_TEST_DATA_DIR) + "/pki.py";

using Client::Backend::Testing::CapturingLogging;

// Stands in for the conference-server connection: which peers are connected
// and which validity queries were handed over.
class FakeConnection : public Client::Backend::Testing::StandInConnection
{
public:
    // The tests drive the connection state through the public fields: connected lists the peers
    // that are reported as up.
    bool anyHollowgates() const override { return !connected.empty(); }
    bool isHollowgateConnected(const H2LProtocol::PeerId& peer) const override
    {
        for (const auto& p : connected)
            if (p == peer)
                return true;
        return false;
    }
    bool sendJwtValidationQueryRequest(std::unique_ptr<H2LProtocol::L2H::JwtValidationQueryRequest> request,
                                       const H2LProtocol::PeerId&) override
    {
        // Every query is recorded, even when sendSucceeds makes the send report failure.
        queries.push_back(std::move(request));
        return sendSucceeds;
    }
    std::vector<H2LProtocol::PeerId> connected;
    std::vector<std::unique_ptr<H2LProtocol::L2H::JwtValidationQueryRequest>> queries;
    bool sendSucceeds = true;
};

Ssl::X509Wrapper loadCertificate(const std::string& path)
{
    FILE* file = fopen(path.c_str(), "r");
    X509* certificate = PEM_read_X509(file, nullptr, nullptr, nullptr);
    fclose(file);
    return Ssl::X509Wrapper(certificate);
}

std::string fingerprintOf(const std::string& path)
{
    // openssl prints a line such as "SHA1 Fingerprint=AB:CD:..."; the part after '=' is
    // lower-cased and its colons removed, giving "abcd...". That is the form the handler uses as a
    // key.
    std::string text = run("openssl x509 -noout -fingerprint -sha1 -in '" + path + "'");
    std::string hex;
    for (char c : text.substr(text.find('=') + 1))
        if (c != ':')
            hex += char(tolower(c));
    return hex;
}

ZqGuid guid(const char* text)
{
    ZqGuid g;
    zq_guid_from_string(&g, text);
    return g;
}

const char* const ISSUER = "11111111-2222-3333-4444-555555555555";
const char* const OTHER_ISSUER = "99999999-2222-3333-4444-555555555555";

class Authentication : public ::testing::Test
{
protected:
    static void SetUpTestSuite()
    {
        // mkdtemp replaces the XXXXXX with a unique suffix. The helper's make step then writes
        // into that directory the keys and certificates the tests read, and its exit status must
        // be zero.
        char pattern[] = "/tmp/lanthorne-auth-XXXXXX";
        s_dir = mkdtemp(pattern);
        ASSERT_EQ(system(("/usr/bin/python3 '" + PKI + "' make " + s_dir).c_str()), 0);
    }
    static void TearDownTestSuite() { system(("rm -rf '" + s_dir + "'").c_str()); }

    void SetUp() override
    {
        // The modules are set before the handler is built, because its constructor takes its
        // logger from modules.logging. Raw pointers are kept so the tests can inspect the objects
        // after ownership moves.
        auto capturing = std::make_unique<CapturingLogging>();
        log = capturing.get();
        modules.logging = std::move(capturing);
        auto fake = std::make_unique<FakeConnection>();
        connection = fake.get();
        modules.hollowgateConnection = std::move(fake);
        handler = std::make_unique<AuthenticationHandlerImpl>();
        // claims() embeds this fingerprint; tests that switch certificates overwrite it before
        // they build tokens.
        fingerprint = fingerprintOf(file("cert.pem"));
    }
    void TearDown() override
    {
        // The handler is reset first, so it is destroyed while the modules it was built from are
        // still in place.
        handler.reset();
        modules.hollowgateConnection.reset();
        modules.logging.reset();
    }

    static std::string file(const char* name) { return s_dir + "/" + name; }

    std::string token(const std::string& claims, const char* alg = "RS256", const char* key = "key.pem") const
    {
        // Signs the claim text with the given key and algorithm through the helper. The default,
        // RS256 with key.pem, is the pairing that cert.pem accepts.
        return run("/usr/bin/python3 '" + PKI + "' sign '" + file(key) + "' " + alg + " '" + claims + "'");
    }

    std::string claims(const std::string& extra, long exp) const
    {
        // Builds a body for subject alice, issuer ISSUER and the current fingerprint, with any
        // extra members after exp. claims("", 10) therefore ends in "exp":10}.
        return "{\"sub\":\"alice\",\"iss\":\"" + std::string(ISSUER) + "\",\"fingerprint\":\"" + fingerprint +
               "\",\"exp\":" + std::to_string(exp) + (extra.empty() ? "" : "," + extra) + "}";
    }

    bool verify(const std::string& text, std::string* username = nullptr)
    {
        Jwt::Jwt jwt;
        // A token that fails to load is refused without reaching the handler.
        if (!jwt.load(text))
            return false;
        return handler->verifyIdentity(username, jwt);
    }

    static std::string s_dir;
    CapturingLogging* log = nullptr;
    FakeConnection* connection = nullptr;
    std::unique_ptr<AuthenticationHandlerImpl> handler;
    std::string fingerprint;
};

std::string Authentication::s_dir;

} // namespace

TEST_F(Authentication, FingerprintMatchesOpenssl)
{
    const H2LProtocol::PeerId peer(guid(ISSUER));
    EXPECT_EQ(handler->getPeerFingerprint(peer), "");
    handler->addHollowgateCertificate(peer, loadCertificate(file("cert.pem")));
    // Forty hex digits, the length of a SHA-1 digest written out.
    ASSERT_EQ(fingerprint.size(), 40u);
    EXPECT_EQ(handler->getPeerFingerprint(peer), fingerprint);
}

TEST_F(Authentication, TokensAreJudgedByClaimsAndSignature)
{
    handler->addHollowgateCertificate(H2LProtocol::PeerId(guid(ISSUER)), loadCertificate(file("cert.pem")));
    const long now = long(time(nullptr));
    const std::string good = claims("", now + 600);
    struct Case
    {
        std::string name;
        std::string token;
        bool accepted;
        // A substring of the expected refusal line, which must appear exactly once; nullptr skips
        // the log check.
        const char* log;
    } cases[] = {
        {"RS256", token(good, "RS256"), true, nullptr},
        {"RS384", token(good, "RS384"), true, nullptr},
        {"RS512", token(good, "RS512"), true, nullptr},
        {"HS256", token(good, "HS256"), false, "attemptVerify() failed on the received JWT, username=alice"},
        {"none", token(good, "none"), false, "attemptVerify() failed"},
        {"other key", token(good, "RS256", "other_key.pem"), false, "attemptVerify() failed"},
        {"no sub", token("{\"iss\":\"" + std::string(ISSUER) + "\",\"fingerprint\":\"" + fingerprint +
                             "\",\"exp\":" + std::to_string(now + 600) + "}"),
         false, "JWT does not contain a username"},
        {"no fingerprint", token("{\"sub\":\"alice\",\"exp\":" + std::to_string(now + 600) + "}"), false,
         "JWT does not contain a fingerprint"},
        {"expired", token(claims("", now - 30)), false, "JWT expired (by "},
        {"no exp", token("{\"sub\":\"alice\",\"fingerprint\":\"" + fingerprint + "\"}"), false, "JWT expired"},
        {"future nbf", token(claims("\"nbf\":" + std::to_string(now + 600), now + 1200)), false,
         "JWT not yet valid (by "},
        {"past nbf", token(claims("\"nbf\":" + std::to_string(now - 600), now + 1200)), true, nullptr},
        {"exp after 2038", token(claims("", 4102444800L)), true, nullptr},
        {"nbf after 2038", token(claims("\"nbf\":4102444800", 4102444900L)), false, "JWT not yet valid"},
        {"unknown fingerprint",
         token("{\"sub\":\"alice\",\"iss\":\"" + std::string(ISSUER) +
               "\",\"fingerprint\":\"00112233445566778899aabbccddeeff00112233\",\"exp\":" +
               std::to_string(now + 600) + "}"),
         false, "Certificates cache does not contain a certificate with fingerprint=00112233"},
        {"issuer did not push it",
         token("{\"sub\":\"alice\",\"iss\":\"" + std::string(OTHER_ISSUER) + "\",\"fingerprint\":\"" + fingerprint +
               "\",\"exp\":" + std::to_string(now + 600) + "}"),
         false, "JWT issuer did not push the certificate"},
    };
    // The log is cleared for each case, so every count covers one verification. username stays
    // empty on refusal because the handler writes it only on success. The 2038 cases use times
    // past 2147483647, the largest signed 32-bit value, so they exercise the 64-bit claim
    // comparison.
    for (const Case& c : cases) {
        log->lines.clear();
        std::string username;
        EXPECT_EQ(verify(c.token, &username), c.accepted) << c.name;
        EXPECT_EQ(username, c.accepted ? "alice" : "") << c.name;
        if (c.log != nullptr)
            EXPECT_EQ(log->count(c.log), 1u) << c.name;
    }

    // A flipped signature byte.
    std::string flipped = token(good);
    // Changes one character near the end of the token, inside the signature, so the claims still
    // pass and only the signature check can refuse it.
    char& last = flipped[flipped.size() - 5];
    last = last == 'A' ? 'B' : 'A';
    EXPECT_FALSE(verify(flipped));
    // A null username still verifies.
    EXPECT_TRUE(verify(token(good), nullptr));
    // OpenSSL's reasons are read into the refusal line; none are left behind or printed.
    log->lines.clear();
    // The refusal line must carry the OpenSSL reasons after ": ", and the thread's error queue
    // must then be empty.
    EXPECT_FALSE(verify(token(good, "RS256", "other_key.pem")));
    EXPECT_EQ(log->count("attemptVerify() failed on the received JWT, username=alice: "), 1u);
    EXPECT_EQ(ERR_peek_error(), 0u);
}

TEST_F(Authentication, ExpiryEqualToNowStillPasses)
{
    handler->addHollowgateCertificate(H2LProtocol::PeerId(guid(ISSUER)), loadCertificate(file("cert.pem")));
    // Retry when the second ticks between making and checking the token.
    for (int attempt = 0; attempt < 10; ++attempt) {
        // Aims at the next second: the loop waits until the clock reaches it, then verifies a
        // token whose exp equals now.
        const long now = long(time(nullptr)) + 1;
        const std::string text = token(claims("", now));
        while (long(time(nullptr)) < now)
            usleep(10000);
        const bool accepted = verify(text);
        // If the second moved on during verification, the result proves nothing about exp == now,
        // so another attempt is made. After ten misses the test ends without an assertion.
        if (long(time(nullptr)) != now)
            continue;
        EXPECT_TRUE(accepted);
        return;
    }
}

TEST_F(Authentication, ExpiredCertificateIsDroppedFutureOneKept)
{
    const H2LProtocol::PeerId peer(guid(ISSUER));
    const long now = long(time(nullptr));
    // Per the expected logs, the first verification removes expired.pem and logs the removal once.
    // Both calls then log a cache miss, which gives counts of one and two.
    handler->addHollowgateCertificate(peer, loadCertificate(file("expired.pem")));
    fingerprint = fingerprintOf(file("expired.pem"));
    const std::string expiredToken = token(claims("", now + 600));
    EXPECT_FALSE(verify(expiredToken));
    EXPECT_EQ(log->count("expired, removing it from cache"), 1u);
    EXPECT_FALSE(verify(expiredToken));
    EXPECT_EQ(log->count("expired, removing it from cache"), 1u);
    EXPECT_EQ(log->count("Certificates cache does not contain a certificate"), 2u);

    // future.pem is refused but kept, so its warning is logged on each of the two calls.
    handler->addHollowgateCertificate(peer, loadCertificate(file("future.pem")));
    fingerprint = fingerprintOf(file("future.pem"));
    const std::string futureToken = token(claims("", now + 600));
    EXPECT_FALSE(verify(futureToken));
    EXPECT_FALSE(verify(futureToken));
    EXPECT_EQ(log->count("is from the future"), 2u);
}

TEST_F(Authentication, OlderCertificateOfAPeerStillVerifies)
{
    const H2LProtocol::PeerId peer(guid(ISSUER));
    // Pushing other.pem moves the peer's fingerprint, yet the token that names cert.pem still
    // verifies, because that certificate and its pushers stay stored.
    handler->addHollowgateCertificate(peer, loadCertificate(file("cert.pem")));
    const std::string first = token(claims("", long(time(nullptr)) + 600));
    handler->addHollowgateCertificate(peer, loadCertificate(file("other.pem")));
    EXPECT_EQ(handler->getPeerFingerprint(peer), fingerprintOf(file("other.pem")));
    EXPECT_TRUE(verify(first));
}

TEST_F(Authentication, ValidityComesFromTheIssuer)
{
    const ZqGuid jwtId = guid("aaaaaaaa-0000-0000-0000-000000000001");
    const ZqGuid issuer = guid(ISSUER);
    const ZqGuid trace = guid("bbbbbbbb-0000-0000-0000-000000000002");

    // Not connected: refused whatever the cache says.
    handler->updateJwtValidity(jwtId, true);
    // With the issuer disconnected the token is refused despite the cached valid verdict, and no
    // query goes out.
    EXPECT_EQ(handler->checkJwtValidity(jwtId, issuer, trace, 7, "alice"), JWT_NOT_VALID);
    EXPECT_TRUE(connection->queries.empty());

    connection->connected.push_back(H2LProtocol::PeerId(issuer));
    EXPECT_EQ(handler->checkJwtValidity(jwtId, issuer, trace, 7, "alice"), JWT_VALID);

    const ZqGuid unknown = guid("aaaaaaaa-0000-0000-0000-000000000003");
    // A cache miss sends one query carrying the request id, the token id and the tracing GUID.
    EXPECT_EQ(handler->checkJwtValidity(unknown, issuer, trace, 8, "alice"), JWT_QUERY_SENT);
    ASSERT_EQ(connection->queries.size(), 1u);
    EXPECT_EQ(connection->queries[0]->getRequestId(), 8u);
    EXPECT_TRUE(zq_guids_equal(&connection->queries[0]->getJwtId(), &unknown));
    EXPECT_TRUE(zq_guids_equal(&connection->queries[0]->getTracingGuid(), &trace));
    connection->sendSucceeds = false;
    // A failed send returns JWT_QUERY_NOT_SENT. Nothing is cached, so a later check would query
    // again.
    EXPECT_EQ(handler->checkJwtValidity(unknown, issuer, trace, 9, "alice"), JWT_QUERY_NOT_SENT);

    handler->updateJwtValidity(unknown, false);
    EXPECT_EQ(handler->checkJwtValidity(unknown, issuer, trace, 10, "alice"), JWT_NOT_VALID);
    EXPECT_EQ(handler->checkJwtValidity(unknown, issuer, trace, 11, "alice"), JWT_NOT_VALID);
    // Two refusals of the same invalidated token log the line only once.
    EXPECT_EQ(log->count("Received request with invalidated JWT"), 1u);
    // A new verdict clears the flag.
    handler->updateJwtValidity(unknown, false);
    EXPECT_EQ(handler->checkJwtValidity(unknown, issuer, trace, 12, "alice"), JWT_NOT_VALID);
    EXPECT_EQ(log->count("Received request with invalidated JWT"), 2u);
}

TEST_F(Authentication, OldestVerdictIsForgottenPastTenThousand)
{
    const ZqGuid issuer = guid(ISSUER);
    connection->connected.push_back(H2LProtocol::PeerId(issuer));
    // One more id than the capacity: adding the last id evicts ids[0], the first one added, while
    // ids[1] stays.
    std::vector<ZqGuid> ids(AuthenticationHandlerImpl::JWT_CACHE_SIZE + 1);
    for (ZqGuid& id : ids) {
        zq_guid_generate(&id);
        handler->updateJwtValidity(id, true);
    }
    EXPECT_EQ(handler->checkJwtValidity(ids[1], issuer, ZqGuid{}, 1, "u"), JWT_VALID);
    // The evicted verdict is now a cache miss, so a query is sent.
    EXPECT_EQ(handler->checkJwtValidity(ids[0], issuer, ZqGuid{}, 2, "u"), JWT_QUERY_SENT);
}
