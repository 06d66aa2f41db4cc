// Loading, verification, claims, writing and signing of tokens, and the
// certificate chain, with keys made in the test.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <functional>
#include <memory>

#include "common/text_utils/zq_text_encoders.h"
#include "protocols/jwt/jwt.h"
#include "protocols/jwt/string_text_writer.h"
#include "protocols/jwt/tests/jwt_test_support.h"

namespace
{
using namespace jwt_test;
using Token = Jwt::Jwt;
using nlohmann::json;

// RFC 7515 appendix A.1.
const char* const A1_TOKEN =
    "eyJ0eXAiOiJKV1QiLA0KICJhbGciOiJIUzI1NiJ9.eyJpc3MiOiJqb2UiLA0KICJleHAiOjEzMDA4MTkzODAsDQogImh0dHA6Ly9leGFtcGxl"
    "LmNvbS9pc19yb290Ijp0cnVlfQ.dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk";
// The HMAC key of the same appendix in base64url; Rfc7515HmacVector decodes it to raw bytes with
// base64UrlBytes before verifying A1_TOKEN.
const char* const A1_KEY = "AyM1SysPpbyDfgZld3umj1qzKObwVMkoqQ-EstJQLr_T-1qS0gZH75aKtMN3Yj0iPS4hcgUuTwjAzZr1Z9CAow";

// Decodes base64url text into bytes; the true flag is the one every token part uses here, while
// the x5c checks pass false instead.
std::vector<uint8_t> base64UrlBytes(const std::string& text)
{
    return parseBase64ByteArray(text.data(), text.size(), true);
}

// Encodes the raw bytes of a string with the same base64url flag, so header and payload parts can
// be built by hand from JSON texts.
std::string b64url(const std::string& text)
{
    return writeBase64ByteArray(reinterpret_cast<const uint8_t*>(text.data()), text.size(), true);
}

// A compact token from header and payload JSON texts and a signature text.
std::string compact(const std::string& header, const std::string& payload, const std::string& signature = "")
{
    // The signature is appended as given, already encoded; with the default empty signature the
    // text ends in a full stop, which load accepts as an unsigned three-part token.
    return b64url(header) + "." + b64url(payload) + "." + signature;
}

// The result of one load together with everything it printed to standard output.
struct Loaded
{
    bool ok;
    std::string output;
};

// Captures standard output around load so a test can compare the message load prints on refusal;
// an empty capture means the refusal was silent.
Loaded loadCapturing(Token& token, const std::string& text)
{
    testing::internal::CaptureStdout();
    const bool ok = token.load(text);
    // Flushes the C stdio buffer before the capture ends, so text load printed but still buffered
    // is neither lost nor leaked into later output.
    fflush(stdout);
    return {ok, testing::internal::GetCapturedStdout()};
}

// Renders a token in compact form through a StringTextWriter and returns the collected text.
std::string written(Token& token)
{
    StringTextWriter out;
    token.write(out);
    return out.getString();
}

// These deleters let std::unique_ptr release OpenSSL keys and certificates through their own free
// functions.
struct KeyDeleter
{
    void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct CertificateDeleter
{
    void operator()(X509* certificate) const { X509_free(certificate); }
};
using Key = std::unique_ptr<EVP_PKEY, KeyDeleter>;
using Certificate = std::unique_ptr<X509, CertificateDeleter>;

// One RSA key with its certificate, shared by the tests of this file.
struct Signer
{
    // The key is declared before the certificate, so it is built first and already exists when the
    // self-signed certificate is made from it.
    Key key{newRsaKey()};
    Certificate certificate{newCertificate(key.get(), "conference")};
};

const Signer& signer()
{
    // Built on first call and never freed, so the RSA key is generated once and its pointers stay
    // valid through every test in the process.
    static const Signer* shared = new Signer();
    return *shared;
}

TEST(JwtLoad, RefusedTextsAndTheirMessages)
{
    const std::string goodHeader = b64url(R"({"alg":"HS256"})");
    const std::string goodPayload = b64url(R"({"sub":"x"})");
    // Each case gives a text load must refuse and the exact text it must print, newline included.
    // A lower-case alg is named in its message, so algorithm names are matched case-sensitively.
    // Plus and slash belong only to standard base64, so the header fails the base64url decode. For
    // the fourth-part case, the expected message shows that everything after the second full stop,
    // including the third, is decoded as the signature.
    const struct
    {
        const char* what;
        std::string text;
        const char* message; // "" for none
    } cases[] = {
        {"no full stop", "abc", ""},
        {"empty header", "." + goodPayload + ".", ""},
        {"empty payload", goodHeader + "..", ""},
        {"empty payload, two parts", goodHeader + ".", ""},
        {"fourth part", goodHeader + "." + goodPayload + ".abc.def", "Parse signature base64 failed\n"},
        {"standard alphabet in the header", "eyJhbGciOiJIUzI1NiJ9+/." + goodPayload + ".", "Parse header base64 failed\n"},
        {"header not JSON", b64url("{alg") + "." + goodPayload + ".", "Parse header json failed\n"},
        {"text after the header JSON", b64url(R"({"alg":"HS256"} x)") + "." + goodPayload + ".",
         "Parse header json failed\n"},
        {"no alg", b64url(R"({"typ":"JWT"})") + "." + goodPayload + ".", ""},
        {"numeric alg", b64url(R"({"alg":256})") + "." + goodPayload + ".", ""},
        {"header an array", b64url(R"(["alg"])") + "." + goodPayload + ".", ""},
        {"lower-case alg", b64url(R"({"alg":"hs256"})") + "." + goodPayload + ".", "Unknown algorithm hs256\n"},
        {"payload base64", goodHeader + ".ab+c.", "Parse body base64 failed: ab+c\n"},
        {"payload not JSON", goodHeader + "." + b64url("{\"sub\"") + ".", "Parse body json failed\n"},
    };
    // Every refused load must also leave the token unverified.
    for (const auto& c : cases)
    {
        Token token;
        const Loaded loaded = loadCapturing(token, c.text);
        EXPECT_FALSE(loaded.ok) << c.what;
        EXPECT_EQ(loaded.output, c.message) << c.what;
        EXPECT_FALSE(token.isVerified()) << c.what;
    }
    // The result of load is ignored here: the two-part text is refused for its lower-case alg, yet
    // the header's algorithm is already recorded as UNKNOWN.
    Token unknown;
    loadCapturing(unknown, b64url(R"({"alg":"hs256"})") + "." + goodPayload);
    EXPECT_EQ(unknown.getAlgorithm(), Token::UNKNOWN);
}

TEST(JwtLoad, PartsPaddingZeroBytesAndPayloadTypes)
{
    const std::string header = b64url(R"({"alg":"HS256","typ":"JWT"})");
    const std::string payload = b64url(R"({"sub":"ann"})");
    // A two-part text and one ending in an empty third part load the same way, both with an empty
    // signature.
    for (const std::string& text : {header + "." + payload, header + "." + payload + "."})
    {
        Token token;
        ASSERT_TRUE(token.load(text)) << text;
        EXPECT_TRUE(token.getSignature().empty());
        EXPECT_EQ(token.getSubject(), "ann");
        // The encoded header is kept exactly as it was received.
        EXPECT_EQ(token.getEncodedHeader(), header);
        EXPECT_FALSE(token.isVerified());
    }
    // Padding is where decoding stops; a zero byte ends the JSON text.
    Token padded;
    // The payload literal is 16 bytes: the 11-character JSON object, a zero byte and four bytes of
    // junk. The load succeeds only because the zero byte ends parsing.
    EXPECT_TRUE(padded.load(b64url(R"({"alg":"none"})") + "==." + b64url(std::string("{\"sub\":\"z\"}\0junk", 16))));
    EXPECT_EQ(padded.getSubject(), "z");
    EXPECT_EQ(padded.getAlgorithm(), Token::NONE);

    // A JSON array is accepted as a payload; claim getters then return their defaults, but
    // setSubject throws json::type_error, as nlohmann::json does when an array is indexed by a
    // name.
    Token array;
    ASSERT_TRUE(array.load(header + "." + b64url("[1,2]") + "."));
    EXPECT_EQ(array.getSubject(), "");
    EXPECT_EQ(array.getExpiration(), 0);
    EXPECT_FALSE(array.getGenericBoolParameter("x"));
    EXPECT_THROW(array.setSubject("y"), json::type_error);
}

TEST(JwtClaims, NumbersStringsAndBooleans)
{
    Token token;
    // Each claim is given a type its getter does not expect, to pin down how getters convert
    // values or fall back.
    ASSERT_TRUE(token.load(compact(R"({"alg":"HS256"})", R"({"exp":12.9,"nbf":"123","iat":true,"big":4294967295,
        "far":4102444800,"neg":-5,"admin":true,"name":7,"list":["a"],"huge":1e300})")));
    // 12.9 is truncated to 12; the string "123" is not converted and gives 0; true reads as 1.
    EXPECT_EQ(token.getExpiration(), 12);
    EXPECT_EQ(token.getNotBefore(), 0);
    EXPECT_EQ(token.getIssuedAt(), 1);
    // 4294967295 is 0xFFFFFFFF, which reads as -1 through the int getter but exactly through the
    // uint32 one; 1e300 gives 0, and so does a missing name.
    EXPECT_EQ(token.getGenericIntParameter("big"), -1);
    EXPECT_EQ(token.getGenericUInt32Parameter("big"), 4294967295u);
    EXPECT_EQ(token.getGenericIntParameter("neg"), -5);
    EXPECT_EQ(token.getGenericIntParameter("huge"), 0);
    EXPECT_EQ(token.getGenericIntParameter("missing"), 0);
    // The 64-bit forms read times past 2038 exactly.
    EXPECT_EQ(token.getGenericInt64Parameter("far"), 4102444800);
    EXPECT_EQ(token.getGenericInt64Parameter("big"), 4294967295);
    EXPECT_EQ(token.getExpiration64(), 12);
    EXPECT_EQ(token.getNotBefore64(), 0);
    // Only a JSON true reads as true: the number under exp gives false, and non-string values read
    // as an empty string.
    EXPECT_TRUE(token.getGenericBoolParameter("admin"));
    EXPECT_FALSE(token.getGenericBoolParameter("exp"));
    EXPECT_EQ(token.getGenericStringParameter("name"), "");
    EXPECT_EQ(token.getGenericStringParameter("list"), "");
    EXPECT_EQ(token.getIssuer(), "");
    EXPECT_EQ(token.getJwtId(), "");
}

TEST(JwtClaims, SettersBuildTheClaimsAndClearVerification)
{
    Token token;
    // setSubject writes sub, and the later generic "sub" overwrites it, so the payload ends up
    // with bob.
    token.setIssuer("conference");
    token.setSubject("ann");
    token.setJwtId("id-1");
    token.setExpiration(2000000000);
    token.setNotBefore(-1);
    token.setIssuedAt(7);
    // 4000000000 is beyond int32 range but is written exactly because the uint32 overload is used.
    token.setGenericParameter("count", uint32_t{4000000000u});
    token.setGenericParameter("admin", true);
    token.setGenericParameter("roles", std::vector<std::string>{"b", "a"});
    token.setGenericParameter("sub", "bob");
    const std::vector<uint8_t> key = {1, 2, 3};
    // A byte key with size 256 selects HS256, and signing sets the verified flag without any
    // separate check.
    token.sign(key.data(), key.size(), 256);
    EXPECT_TRUE(token.isVerified());
    const std::string text = written(token);
    const auto dot = text.find('.');
    // Takes the text between the first and second full stops, which is the payload part, and
    // decodes it.
    const auto payload = base64UrlBytes(text.substr(dot + 1, text.find('.', dot + 1) - dot - 1));
    // Keys come out in alphabetical order, as nlohmann::json's default object sorts them, while
    // the roles array keeps its given order b, a.
    EXPECT_EQ(std::string(payload.begin(), payload.end()),
              R"({"admin":true,"count":4000000000,"exp":2000000000,"iat":7,"iss":"conference","jti":"id-1",)"
              R"("nbf":-1,"roles":["b","a"],"sub":"bob"})");
    // Changing any claim after signing clears the verified flag.
    token.setSubject("carl");
    EXPECT_FALSE(token.isVerified());
}

TEST(JwtVerify, Rfc7515HmacVector)
{
    const std::vector<uint8_t> key = base64UrlBytes(A1_KEY);
    Token token;
    ASSERT_TRUE(token.load(A1_TOKEN));
    EXPECT_EQ(token.getAlgorithm(), Token::HS256);
    // On success attemptVerify also sets the verified flag, as the next line checks.
    EXPECT_TRUE(token.attemptVerify(key.data(), key.size()));
    EXPECT_TRUE(token.isVerified());
    EXPECT_EQ(token.getIssuer(), "joe");
    EXPECT_EQ(token.getExpiration(), 1300819380);
    EXPECT_TRUE(token.getGenericBoolParameter("http://example.com/is_root"));
    // The same key as a certificate's never verifies an HMAC token.
    EXPECT_FALSE(token.attemptVerify(signer().certificate.get()));

    const std::string text = A1_TOKEN;
    const size_t firstStop = text.find('.');
    const size_t secondStop = text.find('.', firstStop + 1);
    // Changes one character in the middle of the header, then the payload, then the signature.
    for (size_t position : {firstStop / 2, (firstStop + secondStop) / 2, (secondStop + text.size()) / 2})
    {
        Token tampered;
        // A damaged part may make load refuse and print a message, so the output is captured.
        testing::internal::CaptureStdout();
        const bool loaded = tampered.load(flipped(text, position));
        // Ends the capture and discards the text: either a refusal or a failed verification is
        // accepted.
        testing::internal::GetCapturedStdout();
        EXPECT_FALSE(loaded && tampered.attemptVerify(key.data(), key.size())) << position;
    }
    Token otherKey;
    ASSERT_TRUE(otherKey.load(A1_TOKEN));
    // Dropping the key's last byte changes the HMAC, so the same token no longer verifies.
    EXPECT_FALSE(otherKey.attemptVerify(key.data(), key.size() - 1));
}

TEST(JwtVerify, HmacEdgeCases)
{
    const std::vector<uint8_t> key = {9, 9, 9};
    Token empty;
    // An HS256 header with an empty signature never verifies.
    ASSERT_TRUE(empty.load(compact(R"({"alg":"HS256"})", "{}")));
    EXPECT_FALSE(empty.attemptVerify(key.data(), key.size())) << "an empty signature";
    // With an empty signature part, none of these verifies, whether with a byte key or with the
    // shared certificate.
    for (const char* alg : {"none", "RS256", "ES256", "PS256"})
    {
        Token token;
        ASSERT_TRUE(token.load(compact(std::string(R"({"alg":")") + alg + "\"}", "{}"))) << alg;
        EXPECT_FALSE(token.attemptVerify(key.data(), key.size())) << alg;
        EXPECT_FALSE(token.attemptVerify(signer().certificate.get())) << alg;
    }
    // A signature one byte short of the HMAC, and one byte long.
    Token signedToken;
    signedToken.setSubject("s");
    // Size 384 with a byte key selects HS384, as the next line checks.
    signedToken.sign(key.data(), key.size(), 384);
    EXPECT_EQ(signedToken.getAlgorithm(), Token::HS384);
    const std::string text = written(signedToken);
    // An HMAC-SHA384 is 48 bytes, 64 base64url characters with no remainder. Appending "AA"
    // decodes to 49 bytes, and cutting two characters leaves 62 characters that decode to fewer
    // than 48 bytes, so neither signature matches.
    for (const std::string& cut : {text.substr(0, text.size() - 2), text + "AA"})
    {
        Token other;
        ASSERT_TRUE(other.load(cut));
        EXPECT_FALSE(other.attemptVerify(key.data(), key.size()));
    }
    // The unaltered text still verifies, so the failures above come from the signature length
    // alone.
    Token whole;
    ASSERT_TRUE(whole.load(text));
    EXPECT_TRUE(whole.attemptVerify(key.data(), key.size()));
}

TEST(JwtSign, RsaRoundTripWriteAndRefusals)
{
    Token token;
    token.setSubject("ann");
    // Only sizes 256, 384 and 512 sign here; 128 leaves the token unsigned with algorithm NONE.
    token.sign(signer().key.get(), 128);
    EXPECT_FALSE(token.isVerified()) << "size 128 changes nothing";
    EXPECT_EQ(token.getAlgorithm(), Token::NONE);
    for (int size : {256, 384, 512})
    {
        token.sign(signer().key.get(), size);
        ASSERT_TRUE(token.isVerified()) << size;
        const std::string text = written(token);
        Token loaded;
        ASSERT_TRUE(loaded.load(text));
        // The size chooses RS256, RS384 or RS512 in the written header.
        EXPECT_EQ(loaded.getAlgorithm(), size == 256 ? Token::RS256 : size == 384 ? Token::RS384 : Token::RS512);
        EXPECT_TRUE(loaded.attemptVerify(signer().certificate.get()));
        // Written again unchanged: signature base64url without padding.
        EXPECT_EQ(written(loaded), text);
        EXPECT_EQ(text.find('='), std::string::npos);
        Key otherKey(newRsaKey());
        Certificate other(newCertificate(otherKey.get(), "other"));
        // A certificate for a different RSA key fails, and the failed attempt clears the verified
        // flag that the successful check above had set.
        EXPECT_FALSE(loaded.attemptVerify(other.get()));
        EXPECT_FALSE(loaded.isVerified());
    }
    // RS* names RSASSA-PKCS1-v1_5: an EC key neither signs nor verifies it.
    Key ecKey(newEcKey());
    Certificate ecCertificate(newCertificate(ecKey.get(), "ec"));
    Token ec;
    ec.setSubject("x");
    // An EC key given an RS size leaves the token unverified.
    ec.sign(ecKey.get(), 256);
    EXPECT_FALSE(ec.isVerified());
    Token rs;
    // token was last signed with size 512, so this RS512 text is checked against the EC
    // certificate.
    ASSERT_TRUE(rs.load(written(token)));
    EXPECT_FALSE(rs.attemptVerify(ecCertificate.get()));
}

TEST(JwtWrite, UnsignedTokensAndTheChainHeader)
{
    Token none;
    // A new token writes alg none with typ JWT, null as the payload for its empty claims, and no
    // signature part or trailing full stop.
    EXPECT_EQ(written(none), b64url(R"({"alg":"none","typ":"JWT"})") + "." + b64url("null"));

    Key caKey(newRsaKey());
    Certificate leaf(newCertificate(signer().key.get(), "leaf"));
    Certificate second(newCertificate(caKey.get(), "second"));
    Certificate third(newCertificate(caKey.get(), "third"));
    // The chain holds the leaf first, then second and third, both self-signed under caKey; only
    // the encoding is checked here, not signatures.
    Jwt::X509Chain chain;
    chain.appendCertificate(leaf.get());
    chain.appendCertificate(second.get());
    chain.appendCertificate(third.get());
    none.setX509CertificateChain(chain);
    // Called before getEncodedHeader so that the header read back includes the x5c entries.
    none.writeText();
    const auto header = base64UrlBytes(none.getEncodedHeader());
    const json parsed = json::parse(header.begin(), header.end());
    ASSERT_EQ(parsed["x5c"].size(), 3u);
    size_t i = 0;
    for (X509* certificate : {leaf.get(), second.get(), third.get()})
    {
        const auto der = derOf(certificate);
        // Each x5c entry is the certificate's DER encoded with the false base64 flag, in the order
        // the certificates were appended.
        EXPECT_EQ(parsed["x5c"][i++], writeBase64ByteArray(der.data(), der.size(), false));
    }
    const std::string headerText(header.begin(), header.end());
    // Header keys appear in alphabetical order: alg, typ, x5c.
    EXPECT_LT(headerText.find("\"alg\""), headerText.find("\"typ\""));
    EXPECT_LT(headerText.find("\"typ\""), headerText.find("\"x5c\""));

    // Loading keeps the good entries, in order, skipping bad ones.
    const auto leafDer = derOf(leaf.get());
    const auto thirdDer = derOf(third.get());
    // Two good DER entries surround a text that is not base64 and a number.
    const json mixed = {{"alg", "RS256"},
                        {"x5c", {writeBase64ByteArray(leafDer.data(), leafDer.size(), false), "not*base64", 5,
                                 writeBase64ByteArray(thirdDer.data(), thirdDer.size(), false)}}};
    Token loaded;
    ASSERT_TRUE(loaded.load(compact(mixed.dump(), "{}")));
    Jwt::X509Chain got;
    // The first good entry becomes the certificate and later good ones form the chain, so third is
    // the only chain entry.
    loaded.getX509CertificateChain(got);
    ASSERT_NE(got.getCertificate(), nullptr);
    EXPECT_EQ(derOf(got.getCertificate()), leafDer);
    ASSERT_EQ(got.getChain().size(), 1u);
    EXPECT_EQ(derOf(got.getChain()[0]), thirdDer);

    Token badText;
    // The bytes 0xff 0xfe are not valid UTF-8, and nlohmann::json throws type_error when it dumps
    // such a string.
    badText.setSubject(std::string("\xff\xfe", 2));
    EXPECT_THROW(badText.writeText(), json::type_error);
}

TEST(JwtVerify, BundledCertificateAgainstATrustStore)
{
    Key rootKey(newRsaKey());
    // Root is a self-signed CA, middle is a CA signed by root, and leaf is signed by middle. The
    // token bundles leaf and middle but not root, which only the trusted store holds.
    Certificate root(newCertificate(rootKey.get(), "root", nullptr, nullptr, true));
    Key middleKey(newRsaKey());
    Certificate middle(newCertificate(middleKey.get(), "middle", rootKey.get(), root.get(), true));
    Key leafKey(newRsaKey());
    Certificate leaf(newCertificate(leafKey.get(), "leaf", middleKey.get(), middle.get()));

    Jwt::X509Chain chain;
    chain.appendCertificate(leaf.get());
    chain.appendCertificate(middle.get());
    Token token;
    token.setSubject("ann");
    token.setX509CertificateChain(chain);
    // Signed with the leaf's key, so the bundled leaf certificate is the one that must verify the
    // token.
    token.sign(leafKey.get(), 256);
    const std::string text = written(token);

    X509_STORE* trusted = X509_STORE_new();
    X509_STORE_add_cert(trusted, root.get());
    X509_STORE* untrusted = X509_STORE_new();
    Key strangerKey(newRsaKey());
    Certificate stranger(newCertificate(strangerKey.get(), "stranger", nullptr, nullptr, true));
    X509_STORE_add_cert(untrusted, stranger.get());

    Token loaded;
    ASSERT_TRUE(loaded.load(text));
    // A null store, or a store that trusts only an unrelated root, gives the chain no anchor.
    EXPECT_FALSE(loaded.attemptVerifyWithBundledCertificate(nullptr));
    EXPECT_FALSE(loaded.attemptVerifyWithBundledCertificate(untrusted));
    EXPECT_TRUE(loaded.attemptVerifyWithBundledCertificate(trusted));
    EXPECT_TRUE(loaded.isVerified());

    // A self-made leaf with the same name is not trusted through the chain.
    Key forgerKey(newRsaKey());
    // Named leaf and naming middle as its issuer, but signed by forgerKey, so middle's key does
    // not verify it. The chain fails even though the token's own signature matches the forged
    // certificate.
    Certificate forged(newCertificate(forgerKey.get(), "leaf", forgerKey.get(), middle.get()));
    Jwt::X509Chain forgedChain;
    forgedChain.appendCertificate(forged.get());
    forgedChain.appendCertificate(middle.get());
    Token forgery;
    forgery.setSubject("ann");
    forgery.setX509CertificateChain(forgedChain);
    forgery.sign(forgerKey.get(), 256);
    Token forgeryLoaded;
    ASSERT_TRUE(forgeryLoaded.load(written(forgery)));
    EXPECT_FALSE(forgeryLoaded.attemptVerifyWithBundledCertificate(trusted));

    Token noChain;
    // A header without x5c offers no bundled certificate to verify against.
    ASSERT_TRUE(noChain.load(compact(R"({"alg":"RS256"})", "{}")));
    EXPECT_FALSE(noChain.attemptVerifyWithBundledCertificate(trusted));
    // The stores are plain OpenSSL objects, so they are freed by hand.
    X509_STORE_free(trusted);
    X509_STORE_free(untrusted);
}

// Records every certificate passed to onCertificate, in order.
class Counter : public Jwt::X509Enumerator
{
public:
    std::vector<X509*> seen;
    void onCertificate(X509* certificate) override { seen.push_back(certificate); }
};

TEST(JwtChain, ReferencesCopiesAndEnumeration)
{
    Counter counter;
    Jwt::X509Chain chain;
    // enumerateChain returns how many entries follow the leaf: 0 for an empty chain, and 0 for the
    // leaf alone.
    EXPECT_EQ(chain.enumerateChain(counter), 0u);
    // newCertificate returns pointers the caller owns; they are freed below once the chain holds
    // its own references.
    X509* first = newCertificate(signer().key.get(), "first");
    X509* second = newCertificate(signer().key.get(), "second");
    chain.appendCertificate(first);
    EXPECT_EQ(chain.enumerateChain(counter), 0u) << "the leaf alone";
    chain.appendCertificate(second);
    // The chain holds its own references: the originals can go.
    X509_free(first);
    X509_free(second);
    // The copy must stay usable after its source is cleared.
    Jwt::X509Chain copy(chain);
    chain.clear();
    EXPECT_EQ(chain.getCertificate(), nullptr);
    EXPECT_EQ(copy.enumerateChain(counter), 1u);
    // The enumerator received the copy's own pointer for its single chain entry.
    EXPECT_EQ(counter.seen, std::vector<X509*>{copy.getChain()[0]});
    const Jwt::X509Chain& alias = copy;
    // Self-assignment through a reference must not release the certificates.
    copy = alias; // itself: unchanged
    Jwt::X509Chain assigned;
    assigned = copy;
    // Replacing copy with an empty chain must leave assigned intact, and its certificate still
    // encodes to DER.
    copy = Jwt::X509Chain();
    ASSERT_NE(assigned.getCertificate(), nullptr);
    EXPECT_EQ(derOf(assigned.getCertificate()).empty(), false);
    EXPECT_EQ(assigned.getChain().size(), 1u);
}

TEST(JwtWrite, Base64InWholeChunks)
{
    std::vector<uint8_t> data(1000);
    for (size_t i = 0; i < data.size(); ++i)
    {
        // i * 7 is cut to a byte, so values wrap: i = 37 gives 259 - 256 = 3.
        data[i] = static_cast<uint8_t>(i * 7);
    }
    // 192 bytes are 64 groups of three, or 256 characters with no tail; 191, 193 and 1000 leave
    // tails of 2, 1 and 1 bytes. Each length must match the whole-buffer encoder.
    for (size_t length : {0, 1, 191, 192, 193, 384, 1000})
    {
        StringTextWriter out;
        Token::writeBase64(out, data.data(), length);
        EXPECT_EQ(out.getString(), writeBase64ByteArray(data.data(), length, true)) << length;
    }
}
} // namespace
