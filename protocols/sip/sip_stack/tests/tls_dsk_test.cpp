// The TLS-DSK association against an in-process OpenSSL server that trusts
// nothing but a certificate made for the run: the three legs of a TLS 1.2
// handshake through base64 gssapi-data, the exported signing key equal on
// both sides, and signatures that Python's hmac reproduces from the printed
// text.
#include <gtest/gtest.h>

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "common/text_utils/text_writer.h"
#include "common/text_utils/zq_text_encoders.h"
#include "common/zq_ssl/zq_dtls_srtp_shims.h"
#include "common/zq_ssl/zq_ssl.h"
#include "protocols/sip/sip_stack/call_data.h"
#include "protocols/sip/sip_stack/sip_stack.h"
#include "protocols/sip/sip_stack/tests/stack_test_support.h"
#include "protocols/sip/sip_stack/tls_dsk_security_association.h"
#include "protocols/sip/sip_stack/transaction.h"

namespace
{

// Runs a shell command and returns its standard output, read in pieces of up to 511 characters. It
// returns an empty string when the pipe cannot be opened.
std::string run(const std::string& command)
{
    std::string out;
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr)
        return out;
    char buffer[512];
    while (fgets(buffer, sizeof(buffer), pipe) != nullptr)
        out += buffer;
    pclose(pipe);
    return out;
}

// Lowercase hexadecimal, two digits per byte, so {0x0a, 0xff} gives "0aff". `two` holds the two
// digits plus the terminator.
std::string hex(const uint8_t* bytes, size_t count)
{
    std::string out;
    char two[3];
    for (size_t i = 0; i < count; ++i) {
        snprintf(two, sizeof(two), "%02x", bytes[i]);
        out += two;
    }
    return out;
}

// A TLS server on memory BIOs with a certificate made for this run, which
// the client's default context is told to trust.
class DskServer
{
public:
    // ciphers: the TLS 1.2 suites offered, or null for OpenSSL's default list.
    bool start(const char* ciphers = nullptr)
    {
        // `mkdtemp` replaces the X's in place, so `dir` then names the new directory.
        char dir[] = "/tmp/tls_dsk_XXXXXX";
        if (mkdtemp(dir) == nullptr)
            return false;
        m_dir = dir;
        std::string cert = m_dir + "/cert.pem", key = m_dir + "/key.pem";
        // A self-signed RSA certificate whose common name is registrar.test, the target name the
        // handshake uses. Command output is discarded; a failure shows up when the files are
        // loaded below.
        run("openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=registrar.test -keyout " + key + " -out " +
            cert + " 2>/dev/null");
        m_context = SSL_CTX_new(TLS_server_method());
        // Any failure returns false through the short-circuit. The cipher list is applied only
        // when one is given; OpenSSL's cipher list setting limits the TLS 1.2 suites.
        if (m_context == nullptr || SSL_CTX_use_certificate_file(m_context, cert.c_str(), SSL_FILETYPE_PEM) != 1 ||
            SSL_CTX_use_PrivateKey_file(m_context, key.c_str(), SSL_FILETYPE_PEM) != 1 ||
            (ciphers != nullptr && SSL_CTX_set_cipher_list(m_context, ciphers) != 1))
            return false;
        // The client trusts this certificate and nothing else of ours.
        FILE* in = fopen(cert.c_str(), "r");
        X509* x509 = in != nullptr ? PEM_read_X509(in, nullptr, nullptr, nullptr) : nullptr;
        if (in != nullptr)
            fclose(in);
        // The certificate goes into the store that `Ssl::getTrustStore` returns, so the client's
        // verification accepts this server.
        if (x509 == nullptr || X509_STORE_add_cert(Ssl::getTrustStore(), x509) != 1)
            return false;
        X509_free(x509);
        // Two memory BIOs stand in for the network. `SSL_set_bio` hands both to `m_ssl`, which is
        // why the destructor frees only the SSL object and the context.
        m_ssl = SSL_new(m_context);
        m_in = BIO_new(BIO_s_mem());
        m_out = BIO_new(BIO_s_mem());
        SSL_set_bio(m_ssl, m_in, m_out);
        // Accept state makes this end the TLS server.
        SSL_set_accept_state(m_ssl);
        return true;
    }
    // Frees the connection, which takes the BIOs with it, then the context, then deletes the
    // temporary key and certificate.
    ~DskServer()
    {
        if (m_ssl != nullptr)
            SSL_free(m_ssl);
        if (m_context != nullptr)
            SSL_CTX_free(m_context);
        if (!m_dir.empty())
            run("rm -rf " + m_dir);
    }
    // Takes the client's base64 records and answers with its own (empty
    // when it has nothing to say).
    std::string step(const char* base64, size_t length)
    {
        // One 8192-byte buffer holds the decoded input and then the records to send back.
        uint8_t bytes[8192];
        size_t count = 0;
        EXPECT_TRUE(parseBase64ByteArray(bytes, sizeof(bytes), &count, base64, length, false));
        BIO_write(m_in, bytes, int(count));
        // A single handshake step. Its return value is ignored because on memory BIOs it stops
        // whenever it needs the client's next flight.
        SSL_do_handshake(m_ssl);
        // Takes all pending output up to the buffer size. When nothing is pending, `n` is not
        // positive and the answer is empty.
        int n = BIO_read(m_out, bytes, sizeof(bytes));
        return n > 0 ? writeBase64ByteArray(bytes, size_t(n), false) : std::string();
    }
    SSL* ssl() const { return m_ssl; }

private:
    std::string m_dir;
    SSL_CTX* m_context = nullptr;
    SSL* m_ssl = nullptr;
    BIO* m_in = nullptr;
    BIO* m_out = nullptr;
};

// Copies the base64 text into the fixed field and terminates it. `ASSERT_LT` keeps one byte for
// the terminator and returns early if the text would not fit.
void putGssapi(Sip::AuthenticationInformation* information, const std::string& base64)
{
    ASSERT_LT(base64.size(), sizeof(information->gssapiData));
    memcpy(information->gssapiData, base64.data(), base64.size());
    information->gssapiData[base64.size()] = '\0';
    information->gssapiDataLength = base64.size();
}

class TlsDskTest : public SipStackTest::StackFixture
{
protected:
    void SetUp() override
    {
        StackFixture::SetUp();
        // A function-local static, so `Ssl::initialise` runs once per process however many tests
        // set up.
        static bool tlsReady = [] {
            Ssl::initialise(true, nullptr, false);
            return true;
        }();
        (void)tlsReady;
        ASSERT_NE(makeStack(2), nullptr);
        // `serverCiphers` is virtual, so parameterised fixtures choose the suites the server
        // offers.
        ASSERT_TRUE(server.start(serverCiphers()));
        call = stack->createCall(Sip::METHOD_INVITE);
        ASSERT_NE(call, nullptr);
        // The association belongs to the call; TearDown's deletion of the call disposes of it.
        association = call->createTlsDskSecurityAssociation();
        ASSERT_NE(association, nullptr);
    }
    void TearDown() override
    {
        // The call's reset destroys its association.
        if (call != nullptr) {
            call->destroyAllTransactions();
            call->setEndRequested();
            call->setState(Sip::CALL_STATE_FINISHED);
            stack->deleteCall(call);
        }
        StackFixture::TearDown();
    }
    // Runs the three legs; true when the association is keyed.
    bool handshake()
    {
        // Zeroed, so the first call carries no gssapi data. The association must answer it with
        // the client's opening records.
        Sip::AuthenticationInformation info{};
        snprintf(info.realm, sizeof(info.realm), "SIP Communications Service");
        snprintf(info.targetName, sizeof(info.targetName), "registrar.test");
        if (!association->processAuthenticationInformation(&info) || !info.gssapiDataPresent)
            return false;
        // Leg two: the server's reply goes in, and the association must produce its next flight.
        putGssapi(&info, server.step(info.gssapiData, info.gssapiDataLength));
        if (!association->processAuthenticationInformation(&info) || !info.gssapiDataPresent)
            return false;
        putGssapi(&info, server.step(info.gssapiData, info.gssapiDataLength));
        // Leg three: the server's last flight is accepted, the association has nothing more to
        // send, and the server has finished its side.
        return association->processAuthenticationInformation(&info) && !info.gssapiDataPresent &&
               SSL_is_init_finished(server.ssl());
    }

    // Null lets the server use OpenSSL's default suites.
    virtual const char* serverCiphers() const { return nullptr; }

    DskServer server;
    Sip::CallData* call = nullptr;
    Sip::TlsDskSecurityAssociation* association = nullptr;
};

TEST_F(TlsDskTest, ThreeLegsOfTls12KeyBothSidesAlike)
{
    // On failure, the last log line shows why.
    ASSERT_TRUE(handshake()) << (logger.lines().empty() ? "" : logger.lines().back());
    EXPECT_EQ(association->getState(), uint32_t(Sip::TlsDskSecurityAssociation::STATE_KEYED));
    // The server would speak TLS 1.3; the association holds it to 1.2.
    EXPECT_EQ(SSL_version(server.ssl()), TLS1_2_VERSION);
    uint8_t ours[128], theirs[128];
    const char label[] = "client EAP encryption";
    // 128 bytes under the same label with no context value, exported by both ends.
    ASSERT_EQ(SSL_export_keying_material(association->ssl(), ours, 128, label, strlen(label), nullptr, 0, 0), 1);
    ASSERT_EQ(SSL_export_keying_material(server.ssl(), theirs, 128, label, strlen(label), nullptr, 0, 0), 1);
    // Only bytes 64 to 95 are compared: the 32 bytes that later tests use as the HMAC key.
    EXPECT_EQ(hex(ours + 64, 32), hex(theirs + 64, 32));
    // A further challenge changes nothing once keyed.
    Sip::AuthenticationInformation again{};
    // A challenge with no gssapi data once keyed is accepted, answered with nothing, and the state
    // is left as it was.
    EXPECT_TRUE(association->processAuthenticationInformation(&again));
    EXPECT_FALSE(again.gssapiDataPresent);
    EXPECT_EQ(association->getState(), uint32_t(Sip::TlsDskSecurityAssociation::STATE_KEYED));
}

TEST_F(TlsDskTest, SignaturesMatchAnHmacOverTheCanonicalText)
{
    ASSERT_TRUE(handshake());
    uint8_t material[128];
    const char label[] = "client EAP encryption";
    ASSERT_EQ(SSL_export_keying_material(server.ssl(), material, 128, label, strlen(label), nullptr, 0, 0), 1);
    // The handshake digest's name, lowercased so Python's hmac accepts it; "SHA256" becomes
    // "sha256".
    std::string digest = EVP_MD_get0_name(getHandshakeDigest(server.ssl()));
    for (char& c : digest)
        c = char(tolower(c));

    // URIs as long as their fields hold make a text of more than 1,100 characters:
    // all of it is signed, none of it cut.
    const std::string longFrom = "sip:" + std::string(sizeof(Sip::TlsDskMessageData::fromUrl) - 20, 'u') + "@reg.test";
    const std::string longTo = "sip:" + std::string(sizeof(Sip::TlsDskMessageData::toUrl) - 20, 't') + "@reg.test";
    struct Case
    {
        // A code of 0 signs a request and adds no element. Responses end the text with the code in
        // brackets.
        uint32_t code;
        const char* codeElement;
        std::string fromUrl, toUrl;
    } cases[] = {{0, "", "sip:us@registrar.test", "sip:them@registrar.test"},
                 {200, "<200>", "sip:us@registrar.test", "sip:them@registrar.test"},
                 {486, "<486>", longFrom, longTo}};
    std::string previousRandom;
    // The client number starts at 1 and rises by one with each signature.
    uint32_t expectedNumber = 1;
    for (const Case& c : cases) {
        Sip::TlsDskMessageData message{};
        message.responseCode = c.code;
        message.cseq = 7;
        ASSERT_LT(c.fromUrl.size(), sizeof(message.fromUrl));
        ASSERT_LT(c.toUrl.size(), sizeof(message.toUrl));
        snprintf(message.fromUrl, sizeof(message.fromUrl), "%s", c.fromUrl.c_str());
        snprintf(message.fromTag, sizeof(message.fromTag), "0123456789abcdef");
        snprintf(message.toUrl, sizeof(message.toUrl), "%s", c.toUrl.c_str());
        snprintf(message.toTag, sizeof(message.toTag), "t9");
        Sip::TlsDskSignData signature{};
        ASSERT_TRUE(association->signMessage(&signature, &message));
        EXPECT_EQ(signature.clientNumber, expectedNumber++);
        EXPECT_EQ(strlen(signature.clientRandom), 8u);
        // Each signature draws a fresh 8-character client random.
        EXPECT_NE(signature.clientRandom, previousRandom);
        previousRandom = signature.clientRandom;

        // The canonical text: scheme, client random, number, realm, target name, Call-ID, CSeq 7,
        // method INVITE, From URL and tag, To URL and tag, three empty elements, then the code
        // element.
        std::string text = std::string("<TLS-DSK><") + signature.clientRandom + "><" +
                           std::to_string(signature.clientNumber) +
                           "><SIP Communications Service><registrar.test><" + call->getCallId() +
                           "><7><INVITE><" + c.fromUrl + "><0123456789abcdef><" + c.toUrl + "><t9><><><>" + c.codeElement;
        // Python computes the HMAC with bytes 64 to 95 of the server's export as key, the text as
        // message and the handshake digest. Its lowercase hexdigest compares directly with `hex`.
        std::string python = "/usr/bin/python3 -c 'import hmac,sys; print(hmac.new(bytes.fromhex(sys.argv[1]), "
                             "sys.argv[2].encode(), sys.argv[3]).hexdigest())' " +
                             hex(material + 64, 32) + " '" + text + "' " + digest;
        std::string expected = run(python);
        // Drops the newline `print` adds.
        while (!expected.empty() && (expected.back() == '\n' || expected.back() == '\r'))
            expected.pop_back();
        // The whole signature is compared, not a prefix.
        EXPECT_EQ(hex(signature.signature, signature.signatureLength), expected) << text;
    }
}

// The value of a parameter of the Authorization line ("name=\"value\"").
std::string parameter(const std::string& message, const std::string& name)
{
    // It skips past ", " (2), the name, "=" (1) and the opening quote (1), hence name.size() + 4.
    // For "cnum" it then reads up to the closing quote; an absent name gives "".
    size_t at = message.find(", " + name + "=\"");
    if (at == std::string::npos)
        return "";
    at += name.size() + 4;
    return message.substr(at, message.find('"', at) - at);
}

// The suite's hash is the HMAC's: a SHA-384 suite signs with 48 bytes, all of which
// the Authorization line carries.
struct SignedSuite
{
    const char* ciphers;
    const char* digest;
};

class TlsDskSignedInviteTest : public TlsDskTest, public ::testing::WithParamInterface<SignedSuite>
{
protected:
    // The parameter's suite reaches `DskServer::start` through the base SetUp.
    const char* serverCiphers() const override { return GetParam().ciphers; }
};

// The SHA-256 suite gives a 32-byte signature (64 hex characters); the SHA-384 suite gives 48
// bytes (96).
INSTANTIATE_TEST_SUITE_P(Suites, TlsDskSignedInviteTest,
                         ::testing::Values(SignedSuite{"ECDHE-RSA-AES128-GCM-SHA256", "sha256"},
                                           SignedSuite{"ECDHE-RSA-AES256-GCM-SHA384", "sha384"}));

TEST_P(TlsDskSignedInviteTest, SignedInviteCarriesTheSignatureAndTheAssociationsGuid)
{
    ASSERT_TRUE(handshake());
    call->setLocalUriLine("sip:us@registrar.test");
    call->setRemoteUriLine("sip:them@registrar.test");
    call->setContactUri("sip:us@127.0.0.1:5061");
    Sip::AuthenticationState* auth = call->authenticationState();
    // The value 4 is what the call's authentication state is given here before signing.
    auth->scheme = 4;
    snprintf(auth->realm, sizeof(auth->realm), "SIP Communications Service");
    snprintf(auth->targetName, sizeof(auth->targetName), "registrar.test");

    uint8_t material[128];
    const char label[] = "client EAP encryption";
    ASSERT_EQ(SSL_export_keying_material(server.ssl(), material, 128, label, strlen(label), nullptr, 0, 0), 1);
    std::string digest = EVP_MD_get0_name(getHandshakeDigest(server.ssl()));
    for (char& c : digest)
        c = char(tolower(c));
    // The negotiated handshake digest is the suite's hash, which is what the expected HMAC uses.
    EXPECT_EQ(digest, GetParam().digest);

    // Two INVITEs on one association carry cnum 1 and then 2.
    for (unsigned number = 1; number <= 2; ++number) {
        Sip::Transaction* invite = call->createTransaction();
        ASSERT_NE(invite, nullptr);
        invite->generateRequest();
        invite->setMethod(Sip::METHOD_INVITE);
        // Static, so the 16 KiB buffer is not on the stack.
        static char buffer[16384];
        TextBuffer<char> out(buffer, sizeof(buffer));
        ASSERT_TRUE(invite->writeTransactionToBuffer(&out));
        std::string message(buffer, out.getUsed());
        EXPECT_EQ(parameter(message, "cnum"), std::to_string(number)) << message;
        std::string crand = parameter(message, "crand");
        ASSERT_EQ(crand.size(), 8u) << message;
        // Same layout as the canonical text above, with the transaction's CSeq, the call's local
        // tag as From tag, an empty To tag and no code element, since this is a request.
        std::string text = "<TLS-DSK><" + crand + "><" + std::to_string(number) +
                           "><SIP Communications Service><registrar.test><" + call->getCallId() + "><" +
                           std::to_string(invite->getCSeq()) + "><INVITE><sip:us@registrar.test><" +
                           call->getLocalTag() + "><sip:them@registrar.test><><><><>";
        std::string expected = run("/usr/bin/python3 -c 'import hmac,sys; print(hmac.new(bytes.fromhex(sys.argv[1]), "
                                   "sys.argv[2].encode(), sys.argv[3]).hexdigest())' " +
                                   hex(material + 64, 32) + " '" + text + "' " + digest);
        while (!expected.empty() && expected.back() == '\n')
            expected.pop_back();
        // The whole signature, also under a SHA-384 suite (96 hexadecimal characters).
        EXPECT_EQ(parameter(message, "response"), expected) << message;

        char guid[40];
        // The association's GUID must already be lowercase and must appear as the Contact's
        // +sip.instance URN.
        zq_guid_to_string(guid, sizeof(guid), &association->getGuid());
        std::string lower = guid;
        for (char& c : lower)
            c = char(tolower(c));
        EXPECT_EQ(std::string(guid), lower);
        EXPECT_NE(message.find(";+sip.instance=\"<urn:uuid:" + lower + ">\""), std::string::npos) << message;
    }
}

// The key comes only from a handshake whose server Finished was verified:
// the client holds the master secret after its own leg, so a cut or forged
// last leg would otherwise key the association all the same.
class TlsDskLastLegTest : public TlsDskTest, public ::testing::WithParamInterface<int>
{
};

TEST_P(TlsDskLastLegTest, UnfinishedHandshakeDoesNotKey)
{
    Sip::AuthenticationInformation info{};
    snprintf(info.realm, sizeof(info.realm), "SIP Communications Service");
    snprintf(info.targetName, sizeof(info.targetName), "registrar.test");
    ASSERT_TRUE(association->processAuthenticationInformation(&info));
    putGssapi(&info, server.step(info.gssapiData, info.gssapiDataLength));
    ASSERT_TRUE(association->processAuthenticationInformation(&info));
    // The server's last flight is taken apart here rather than handed over intact.
    std::string last = server.step(info.gssapiData, info.gssapiDataLength);
    uint8_t records[1024];
    size_t count = 0;
    ASSERT_TRUE(parseBase64ByteArray(records, sizeof(records), &count, last.data(), last.size(), false));
    // More than 12 bytes, so cutting 10 still leaves a partial flight to offer.
    ASSERT_GT(count, 12u);
    if (GetParam() == 0)
        count -= 10; // cut short
    else
        records[count - 1] ^= 0x5a; // forged Finished
    putGssapi(&info, writeBase64ByteArray(records, count, false));
    // The association refuses the leg, stays in the request-sent state, and will not sign.
    EXPECT_FALSE(association->processAuthenticationInformation(&info));
    EXPECT_TRUE(logger.contains("1 unable to export keyring material"));
    EXPECT_EQ(association->getState(), uint32_t(Sip::TlsDskSecurityAssociation::STATE_CLIENT_REQUEST_SENT));
    Sip::TlsDskSignData signature{};
    Sip::TlsDskMessageData message{};
    EXPECT_FALSE(association->signMessage(&signature, &message));
}

// 0 cuts the last leg; 1 alters its last byte.
INSTANTIATE_TEST_SUITE_P(CutOrForged, TlsDskLastLegTest, ::testing::Values(0, 1));

TEST_F(TlsDskTest, RefusalsKeepTheState)
{
    Sip::TlsDskSignData signature{};
    Sip::TlsDskMessageData message{};
    // Signing before any handshake is refused and logged.
    EXPECT_FALSE(association->signMessage(&signature, &message));
    EXPECT_TRUE(logger.contains("1 trying to sign message before client authentication key known"));

    Sip::AuthenticationInformation info{};
    // The first leg needs no server data. The state it reaches, 1, is held as the reference for
    // the checks below.
    ASSERT_TRUE(association->processAuthenticationInformation(&info));
    EXPECT_EQ(association->getState(), 1u);
    // Text that does not decode as base64 is rejected, and the state stays at 1.
    putGssapi(&info, "!!not base64!!");
    EXPECT_FALSE(association->processAuthenticationInformation(&info));
    EXPECT_TRUE(logger.contains("1 failure to parse base 64 encoded gssapi data (server hello)"));
    EXPECT_EQ(association->getState(), 1u);

    char buffer[256];
    TextBuffer<char> out(buffer, sizeof(buffer));
    // The debug text includes the state number.
    association->writeDebug(&out);
    EXPECT_NE(std::string(buffer).find("State: 1"), std::string::npos);
}

} // namespace
