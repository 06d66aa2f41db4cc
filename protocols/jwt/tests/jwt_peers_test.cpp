// Tokens exchanged both ways with PyJWT and libjwt, keys and certificates
// made by the openssl command, and RFC 7515's RSA example.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <openssl/evp.h>
#include <openssl/pkcs12.h>
#include <openssl/x509.h>

#include <ctime>
#include <random>

#include "common/text_utils/zq_text_encoders.h"
#include "protocols/jwt/jwt.h"
#include "protocols/jwt/string_text_writer.h"
#include "protocols/jwt/tests/jwt_test_support.h"
#include "zq_test_paths.h"

namespace
{
using namespace jwt_test;
using Token = Jwt::Jwt;
using nlohmann::json;

// The symmetric and RSA algorithms this class both signs and verifies; the other algorithms only
// appear in tests that expect loading without verification.
const std::vector<std::string> HMAC_ALGORITHMS = {"HS256", "HS384", "HS512"};
const std::vector<std::string> RSA_ALGORITHMS = {"RS256", "RS384", "RS512"};

// The digest size is the text after the two-letter family, e.g. "HS384".substr(2) is "384", giving
// 384, which sign takes as its size argument.
int sizeOf(const std::string& alg)
{
    return std::stoi(alg.substr(2));
}

// Peer programs end their output with a line break; dropping trailing '\n' and '\r' lets their
// tokens and answers compare exactly with ours.
std::string trimmed(std::string text)
{
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r'))
        text.pop_back();
    return text;
}

// The compact text through a StringTextWriter; write needs a verified or freshly signed token, so
// callers verify or sign first.
std::string written(Token& token)
{
    StringTextWriter out;
    token.write(out);
    return out.getString();
}

// Keys, certificates and a PKCS#12 bundle made once by the openssl command.
class JwtPeers : public testing::Test
{
protected:
    // Builds every key and certificate once for the whole suite in one temporary directory: an RSA
    // key with a self-signed certificate, three EC keys, a root CA, a middle CA signed by the
    // root, a leaf signed by the middle, and a PKCS#12 bundle holding the leaf, its key and the
    // middle certificate.
    static void SetUpTestSuite()
    {
        dir = new TempDir();
        const std::string d = dir->path();
        // With "set -e" the first failing openssl command stops the script with a nonzero status,
        // so the ASSERT_EQ below reports the output instead of later tests failing on missing
        // files.
        const std::string script = "set -e; cd " + shellQuoted(d) + ";"
            "openssl req -x509 -newkey rsa:2048 -nodes -keyout rsa_key.pem -out rsa_cert.pem -subj /CN=conference"
            " -days 2 2>/dev/null;"
            "openssl x509 -in rsa_cert.pem -pubkey -noout > rsa_pub.pem;"
            "openssl ecparam -name prime256v1 -genkey -noout -out ES256.pem;"
            "openssl ecparam -name secp384r1 -genkey -noout -out ES384.pem;"
            "openssl ecparam -name secp521r1 -genkey -noout -out ES512.pem;"
            "openssl req -x509 -key ES256.pem -out ec_cert.pem -subj /CN=ec -days 2;"
            "openssl req -x509 -newkey rsa:2048 -nodes -keyout root_key.pem -out root.pem -subj /CN=root -days 2"
            " -addext basicConstraints=critical,CA:TRUE 2>/dev/null;"
            "echo 'basicConstraints=critical,CA:TRUE' > ca.cnf;"
            "openssl req -newkey rsa:2048 -nodes -keyout mid_key.pem -out mid.csr -subj /CN=middle 2>/dev/null;"
            "openssl x509 -req -in mid.csr -CA root.pem -CAkey root_key.pem -CAcreateserial -out mid.pem -days 2"
            " -extfile ca.cnf 2>/dev/null;"
            "openssl req -newkey rsa:2048 -nodes -keyout leaf_key.pem -out leaf.csr -subj /CN=leaf 2>/dev/null;"
            "openssl x509 -req -in leaf.csr -CA mid.pem -CAkey mid_key.pem -CAcreateserial -out leaf.pem -days 2"
            " 2>/dev/null;"
            "openssl x509 -in leaf.pem -pubkey -noout > leaf_pub.pem;"
            "openssl pkcs12 -export -in leaf.pem -inkey leaf_key.pem -certfile mid.pem -passout pass:bundle-pw"
            " -out bundle.p12;"
            "echo done";
        // A failed assertion here leaves the files missing, so every test in the suite fails on
        // them.
        int status = 0;
        const std::string output = run("sh -c " + shellQuoted(script), &status);
        ASSERT_EQ(status, 0) << output;
        // A fixed seed gives the same 64-byte HMAC key on every run; each byte is the low 8 bits
        // of one draw and may be zero, so the key is always handled as data plus length.
        std::mt19937 random(7);
        std::string key(64, '\0');
        for (char& c : key)
            c = static_cast<char>(random());
        writeFile(dir->file("hmac.key"), key);
    }

    static void TearDownTestSuite()
    {
        delete dir;
        dir = nullptr;
    }

    static std::string file(const std::string& name) { return dir->file(name); }

    // The -B flag keeps Python from writing bytecode files beside the peer script.
    static std::string python(const std::string& arguments)
    {
        return trimmed(run("/usr/bin/python3 -B " + shellQuoted(std::string(JWT_PYTHON_DIR) + "/jwt_pyjwt_peer.py") +
                           " " + arguments));
    }

    // An empty x5c adds nothing but a trailing space; otherwise it is a quoted certificate file
    // for the peer to put in the header.
    static std::string pyEncode(const std::string& alg, const std::string& key, const json& claims,
                                const std::string& x5c = "")
    {
        return python("encode " + alg + " " + shellQuoted(key) + " " + shellQuoted(claims.dump()) + " " + x5c);
    }

    static std::string pyDecode(const std::string& alg, const std::string& key, const std::string& token)
    {
        return python("decode " + alg + " " + shellQuoted(key) + " " + shellQuoted(token));
    }

    // Turning off leak detection for the peer process keeps LeakSanitizer reports about the peer
    // out of the captured answer.
    static std::string libjwt(const std::string& arguments)
    {
        return trimmed(run("ASAN_OPTIONS=detect_leaks=0 " + std::string(JWT_LIBJWT_PEER) + " " + arguments));
    }

    // The first letter picks the key: 'H' shares one byte file for both sides, 'E' uses the same
    // PEM for encoding and decoding, and anything else uses the RSA private or public file by
    // side.
    static std::string keyFileFor(const std::string& alg, bool publicSide)
    {
        if (alg[0] == 'H')
            return file("hmac.key");
        if (alg[0] == 'E')
            return file(alg + ".pem");
        return file(publicSide ? "rsa_pub.pem" : "rsa_key.pem");
    }

    // Signs a token of ours with the algorithm's key.
    static std::string ourToken(const std::string& alg, const std::function<void(Token&)>& claims)
    {
        // Claims are set before signing because setters clear the verified state, and write needs
        // it set.
        Token token;
        claims(token);
        if (alg[0] == 'H')
        {
            const std::string key = readFile(file("hmac.key"));
            token.sign(reinterpret_cast<const uint8_t*>(key.data()), key.size(), sizeOf(alg));
        }
        else
        {
            EVP_PKEY* key = readPrivateKey(file("rsa_key.pem"));
            token.sign(key, sizeOf(alg));
            EVP_PKEY_free(key);
        }
        // Signing marks the token verified; without that, written would hit write's precondition.
        EXPECT_TRUE(token.isVerified()) << alg;
        return written(token);
    }

    // Verifies a token with the algorithm's key: bytes or the certificate.
    static bool verifies(Token& token, const std::string& alg)
    {
        if (alg[0] == 'H')
        {
            const std::string key = readFile(file("hmac.key"));
            return token.attemptVerify(reinterpret_cast<const uint8_t*>(key.data()), key.size());
        }
        // The RSA path goes through the certificate overload, which takes the certificate's public
        // key.
        X509* certificate = readCertificate(file("rsa_cert.pem"));
        const bool verified = token.attemptVerify(certificate);
        X509_free(certificate);
        return verified;
    }

    static TempDir* dir;
};

TempDir* JwtPeers::dir = nullptr;

TEST_F(JwtPeers, PyJwtTokensVerifyWithUs)
{
    // An "exp" of 4102444800 is above 2147483647, so it is read back with getExpiration64; "nbf"
    // fits 32 bits.
    const json claims = {{"sub", "ann"}, {"exp", 4102444800}, {"nbf", 1000}, {"admin", true}};
    X509* certificate = readCertificate(file("rsa_cert.pem"));
    // The self-signed certificate is its own trust anchor, so a chain holding just that
    // certificate verifies against this store.
    X509_STORE* store = X509_STORE_new();
    X509_STORE_add_cert(store, certificate);
    std::vector<std::string> algorithms = HMAC_ALGORITHMS;
    algorithms.insert(algorithms.end(), RSA_ALGORITHMS.begin(), RSA_ALGORITHMS.end());
    for (const auto& alg : algorithms)
    {
        for (bool withChain : {false, true})
        {
            SCOPED_TRACE(alg + (withChain ? " with x5c" : ""));
            const std::string text =
                pyEncode(alg, keyFileFor(alg, false), claims, withChain ? shellQuoted(file("rsa_cert.pem")) : "");
            Token token;
            ASSERT_TRUE(token.load(text)) << text;
            EXPECT_EQ(token.getAlgorithm(), Token::algorithmFromString(alg));
            EXPECT_TRUE(verifies(token, alg));
            EXPECT_EQ(token.getSubject(), "ann");
            EXPECT_EQ(token.getExpiration64(), 4102444800);
            EXPECT_EQ(token.getNotBefore(), 1000);
            EXPECT_TRUE(token.getGenericBoolParameter("admin"));
            Jwt::X509Chain chain;
            token.getX509CertificateChain(chain);
            // The chain has a certificate exactly when PyJWT was given one for the x5c header.
            EXPECT_EQ(chain.getCertificate() != nullptr, withChain);
            if (withChain)
            {
                EXPECT_EQ(derOf(chain.getCertificate()), derOf(certificate));
                // Only RSA tokens pass: the leaf's key verifies the RS signatures, never an HS
                // one.
                EXPECT_EQ(token.attemptVerifyWithBundledCertificate(store), alg[0] == 'R');
            }
            // A verified token writes back as it came.
            ASSERT_TRUE(verifies(token, alg));
            EXPECT_EQ(written(token), text);

            // Middles of header, payload and signature; e.g. stops at 36 and 120 in 463 characters
            // give 18, 78 and 291.
            const size_t firstStop = text.find('.');
            const size_t secondStop = text.find('.', firstStop + 1);
            for (size_t position : {firstStop / 2, (firstStop + secondStop) / 2, (secondStop + text.size()) / 2})
            {
                Token tampered;
                // Capturing standard output swallows the messages load prints for text it rejects.
                testing::internal::CaptureStdout();
                const bool loaded = tampered.load(flipped(text, position));
                testing::internal::GetCapturedStdout();
                // Passes when either load rejects the altered text or the key no longer verifies
                // it.
                EXPECT_FALSE(loaded && verifies(tampered, alg)) << position;
            }
        }
    }
    X509_STORE_free(store);
    X509_free(certificate);
}

TEST_F(JwtPeers, PyJwtTokensWeCannotVerifyLoadButNeverVerify)
{
    X509* rsaCertificate = readCertificate(file("rsa_cert.pem"));
    X509* ecCertificate = readCertificate(file("ec_cert.pem"));
    const std::string hmacKey = readFile(file("hmac.key"));
    // Algorithms the class names but cannot verify (ES, PS and "none", whose key is "-") still
    // load and expose claims.
    const struct
    {
        std::string alg;
        std::string key;
    } cases[] = {{"ES256", file("ES256.pem")}, {"ES384", file("ES384.pem")}, {"ES512", file("ES512.pem")},
                 {"PS256", file("rsa_key.pem")}, {"PS384", file("rsa_key.pem")}, {"PS512", file("rsa_key.pem")},
                 {"none", "-"}};
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.alg);
        const std::string text = pyEncode(c.alg, c.key, json{{"sub", "ann"}});
        Token token;
        ASSERT_TRUE(token.load(text)) << text;
        EXPECT_EQ(token.getAlgorithm(), Token::algorithmFromString(c.alg));
        EXPECT_EQ(token.getSubject(), "ann");
        // No key type verifies them: RSA certificate, EC certificate and HMAC bytes are each
        // refused and isVerified stays false.
        EXPECT_FALSE(token.attemptVerify(rsaCertificate));
        EXPECT_FALSE(token.attemptVerify(ecCertificate));
        EXPECT_FALSE(token.attemptVerify(reinterpret_cast<const uint8_t*>(hmacKey.data()), hmacKey.size()));
        EXPECT_FALSE(token.isVerified());
    }
    X509_free(rsaCertificate);
    X509_free(ecCertificate);
}

TEST_F(JwtPeers, OurTokensPassPyJwt)
{
    std::vector<std::string> algorithms = HMAC_ALGORITHMS;
    algorithms.insert(algorithms.end(), RSA_ALGORITHMS.begin(), RSA_ALGORITHMS.end());
    for (const auto& alg : algorithms)
    {
        SCOPED_TRACE(alg);
        const std::string text = ourToken(alg, [](Token& t) {
            t.setSubject("ann");
            t.setExpiration(2000000000);
            t.setGenericParameter("roles", std::vector<std::string>{"host"});
        });
        const std::string answer = pyDecode(alg, keyFileFor(alg, true), text);
        // A successful decode answers "ok " then the claims as JSON; comparing parsed JSON ignores
        // key order and spacing.
        ASSERT_EQ(answer.rfind("ok ", 0), 0u) << answer;
        EXPECT_EQ(json::parse(answer.substr(3)), json::parse(R"({"exp":2000000000,"roles":["host"],"sub":"ann"})"));
        const size_t firstStop = text.find('.');
        const size_t secondStop = text.find('.', firstStop + 1);
        // Only the payload and signature are altered; either must make PyJWT reject the token.
        for (size_t position : {(firstStop + secondStop) / 2, (secondStop + text.size()) / 2})
        {
            EXPECT_NE(pyDecode(alg, keyFileFor(alg, true), flipped(text, position)).rfind("ok ", 0), 0u) << position;
        }
    }
}

TEST_F(JwtPeers, PyJwtJudgesOurTimesAsWeReadThem)
{
    // The class never judges times, so PyJWT decides while we only check the claims read back
    // unchanged.
    const int32_t now = static_cast<int32_t>(time(nullptr));
    const std::string expired = ourToken("HS256", [&](Token& t) { t.setExpiration(now - 100); });
    EXPECT_EQ(pyDecode("HS256", file("hmac.key"), expired), "ExpiredSignatureError");
    const std::string early = ourToken("RS256", [&](Token& t) { t.setNotBefore(now + 1000); });
    EXPECT_EQ(pyDecode("RS256", file("rsa_pub.pem"), early), "ImmatureSignatureError");
    Token readExpired;
    ASSERT_TRUE(readExpired.load(expired));
    EXPECT_EQ(readExpired.getExpiration(), now - 100);
    Token readEarly;
    ASSERT_TRUE(readEarly.load(early));
    EXPECT_EQ(readEarly.getNotBefore(), now + 1000);
    // The 64-bit getter agrees with the 32-bit one for a value inside the 32-bit range.
    EXPECT_EQ(readEarly.getNotBefore64(), now + 1000);
}

TEST_F(JwtPeers, Rfc7515RsaVector)
{
    const std::string token =
        "eyJhbGciOiJSUzI1NiJ9.eyJpc3MiOiJqb2UiLA0KICJleHAiOjEzMDA4MTkzODAsDQogImh0dHA6Ly9leGFtcGxlLmNvbS9pc19yb290Ijp0"
        "cnVlfQ.cC4hiUPoj9Eetdgtv3hF80EGrhuB__dzERat0XF9g2VtQgr9PJbu3XOiZj5RZmh7AAuHIm4Bh-0Qc_lF5YKt_O8W2Fp5jujGbds9uJ"
        "dbF9CUAr7t1dnZcAcQjbKBYNX4BAynRFdiuB--f_nZLgrnbyTyWzO75vRK5h6xBArLIARNPvkSjtQBMHlb1L07Qe7K0GarZRmB_eSN9383LcOL"
        "n6_dO--xi12jzDwusC-eOkHWEsqtFZESc6BfI7noOPqvhJ1phCnvWh6IeYI2w9QOYEUipUTI8np6LbgGY9Fs98rqVt5AXLIhWkWywlVmtVrBp0"
        "igcN_IoypGlUPQGe77Rw";
    // The public key of the RFC example comes from the Python peer as PEM text.
    writeFile(file("a2.pem"), python("rfc7515-a2-key") + "\n");
    EVP_PKEY* key = readPublicKey(file("a2.pem"));
    ASSERT_NE(key, nullptr);
#pragma clang diagnostic push
#pragma clang diagnostic ignored "-Wdeprecated-declarations"
    RSA* rsa = EVP_PKEY_get1_RSA(key);
#pragma clang diagnostic pop
    Token loaded;
    ASSERT_TRUE(loaded.load(token));
    EXPECT_TRUE(loaded.attemptVerify(rsa));
    EXPECT_EQ(loaded.getIssuer(), "joe");
    EXPECT_EQ(loaded.getExpiration(), 1300819380);
    const size_t firstStop = token.find('.');
    const size_t secondStop = token.find('.', firstStop + 1);
    for (size_t position : {firstStop / 2, (firstStop + secondStop) / 2, (secondStop + token.size()) / 2})
    {
        Token tampered;
        testing::internal::CaptureStdout();
        // The RSA overload must refuse every altered part, just as with certificates.
        const bool ok = tampered.load(flipped(token, position)) && tampered.attemptVerify(rsa);
        testing::internal::GetCapturedStdout();
        EXPECT_FALSE(ok) << position;
    }
#pragma clang diagnostic push
#pragma clang diagnostic ignored "-Wdeprecated-declarations"
    RSA_free(rsa);
#pragma clang diagnostic pop
    EVP_PKEY_free(key);
}

TEST_F(JwtPeers, LibjwtTokensVerifyWithUs)
{
    std::vector<std::string> algorithms = HMAC_ALGORITHMS;
    algorithms.insert(algorithms.end(), RSA_ALGORITHMS.begin(), RSA_ALGORITHMS.end());
    for (const auto& alg : algorithms)
    {
        SCOPED_TRACE(alg);
        // libjwt takes claims as name=value arguments after the key file.
        const std::string text =
            libjwt("encode " + alg + " " + shellQuoted(keyFileFor(alg, false)) + " sub=ann exp=2100000000 nbf=99");
        Token token;
        ASSERT_TRUE(token.load(text)) << text;
        EXPECT_TRUE(verifies(token, alg));
        EXPECT_EQ(token.getSubject(), "ann");
        EXPECT_EQ(token.getExpiration(), 2100000000);
        EXPECT_EQ(token.getNotBefore(), 99);
        // A compact token has exactly two stops, so the last '.' is the second one.
        const size_t secondStop = text.rfind('.');
        for (size_t position : {(text.find('.') + secondStop) / 2, (secondStop + text.size()) / 2})
        {
            Token tampered;
            testing::internal::CaptureStdout();
            const bool loaded = tampered.load(flipped(text, position));
            testing::internal::GetCapturedStdout();
            EXPECT_FALSE(loaded && verifies(tampered, alg)) << position;
        }
    }
    X509* certificate = readCertificate(file("ec_cert.pem"));
    const std::string hmacKey = readFile(file("hmac.key"));
    // An ES256 token and an unsigned one load and give their subject, but no key verifies them.
    for (const std::string& arguments :
         {"encode ES256 " + shellQuoted(file("ES256.pem")) + " sub=ann", std::string("encode none - sub=ann")})
    {
        const std::string text = libjwt(arguments);
        SCOPED_TRACE(text);
        Token token;
        ASSERT_TRUE(token.load(text));
        EXPECT_EQ(token.getSubject(), "ann");
        EXPECT_FALSE(token.attemptVerify(certificate));
        EXPECT_FALSE(verifies(token, "RS256"));
        EXPECT_FALSE(token.attemptVerify(reinterpret_cast<const uint8_t*>(hmacKey.data()), hmacKey.size()));
    }
    // Loading above accepted this unsigned token although its text ends with a stop and an empty
    // signature part.
    EXPECT_EQ(libjwt("encode none - sub=ann").back(), '.') << "libjwt ends an unsigned token with a full stop";
    X509_free(certificate);
}

TEST_F(JwtPeers, OurTokensPassLibjwt)
{
    std::vector<std::string> algorithms = HMAC_ALGORITHMS;
    algorithms.insert(algorithms.end(), RSA_ALGORITHMS.begin(), RSA_ALGORITHMS.end());
    for (const auto& alg : algorithms)
    {
        SCOPED_TRACE(alg);
        const std::string text = ourToken(alg, [](Token& t) {
            t.setSubject("ann");
            t.setExpiration(2100000000);
            t.setNotBefore(42);
        });
        const std::string key = shellQuoted(keyFileFor(alg, true));
        // libjwt answers with the claims it checked and the algorithm named in the header, so the
        // expected line pins both.
        EXPECT_EQ(libjwt("decode " + key + " " + shellQuoted(text)),
                  "ok sub=ann exp=2100000000 nbf=42 alg=" + alg);
        const size_t secondStop = text.rfind('.');
        // Altering the middle of the signature must make libjwt's answer start with "fail".
        EXPECT_EQ(libjwt("decode " + key + " " + shellQuoted(flipped(text, (secondStop + text.size()) / 2))).rfind(
                      "fail", 0),
                  0u);
    }
}

TEST_F(JwtPeers, BundleAndSignCarriesTheChain)
{
    FILE* in = fopen(file("bundle.p12").c_str(), "rb");
    ASSERT_NE(in, nullptr);
    PKCS12* bundle = d2i_PKCS12_fp(in, nullptr);
    fclose(in);
    ASSERT_NE(bundle, nullptr);

    // An unrelated certificate in the chain shows whether a failed bundleAndSign leaves the chain
    // alone.
    X509* unrelated = readCertificate(file("rsa_cert.pem"));
    Jwt::X509Chain before;
    before.appendCertificate(unrelated);
    Token token;
    token.setSubject("ann");
    token.setX509CertificateChain(before);
    // A wrong password must change nothing: same certificate pointer, no CA certificates, still
    // unverified.
    EXPECT_FALSE(token.bundleAndSign(bundle, "wrong", 256));
    Jwt::X509Chain unchanged;
    token.getX509CertificateChain(unchanged);
    EXPECT_EQ(unchanged.getCertificate(), unrelated);
    EXPECT_TRUE(unchanged.getChain().empty());
    EXPECT_FALSE(token.isVerified());

    ASSERT_TRUE(token.bundleAndSign(bundle, "bundle-pw", 256));
    EXPECT_TRUE(token.isVerified());
    const std::string text = written(token);
    const auto header = parseBase64ByteArray(token.getEncodedHeader().data(), token.getEncodedHeader().size(), true);
    const json parsed = json::parse(header.begin(), header.end());
    // x5c holds the leaf then the middle CA, each the standard base64 of its DER encoding,
    // compared with what openssl prints.
    ASSERT_EQ(parsed["x5c"].size(), 2u);
    for (const auto& [index, name] : std::vector<std::pair<int, std::string>>{{0, "leaf.pem"}, {1, "mid.pem"}})
    {
        const std::string der64 =
            trimmed(run("openssl x509 -in " + shellQuoted(file(name)) + " -outform DER | base64 -w0"));
        EXPECT_EQ(parsed["x5c"][index], der64) << name;
    }
    // PyJWT prints the claims with its own spacing, so this exact text is the single claim "sub".
    const std::string answer = pyDecode("RS256", file("leaf_pub.pem"), text);
    EXPECT_EQ(answer, "ok {\"sub\": \"ann\"}");

    // The store holds only the root; verification must rebuild leaf, middle and root from the
    // token's x5c.
    X509* root = readCertificate(file("root.pem"));
    X509_STORE* store = X509_STORE_new();
    X509_STORE_add_cert(store, root);
    Token loaded;
    ASSERT_TRUE(loaded.load(text));
    EXPECT_TRUE(loaded.attemptVerifyWithBundledCertificate(store));
    X509_STORE_free(store);
    X509_free(root);
    X509_free(unrelated);
    PKCS12_free(bundle);
}
} // namespace
