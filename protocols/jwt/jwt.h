// One JSON Web Token in compact JWS form: loaded from text, verified with an
// RSA public key or HMAC key bytes, claims read and set, signed and written.
// The class never compares times with the clock: callers read "nbf" and
// "exp" and decide.
#pragma once

#include <nlohmann/json_fwd.hpp>
#include <openssl/types.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "protocols/jwt/x509_chain.h"

class TextWriter;
typedef struct PKCS12_st PKCS12;

namespace Jwt
{
class Jwt
{
public:
    enum JWS_ALGORITHM : uint32_t
    {
        NONE = 0,
        HS256 = 1,
        HS384 = 2,
        HS512 = 3,
        RS256 = 4,
        RS384 = 5,
        RS512 = 6,
        ES256 = 7,
        ES384 = 8,
        ES512 = 9,
        PS256 = 10,
        PS384 = 11,
        PS512 = 12,
        UNKNOWN = 13,
    };

    Jwt();
    ~Jwt();
    Jwt(const Jwt&) = delete;
    Jwt& operator=(const Jwt&) = delete;

    // Parses a compact token; only on a fresh token. False for anything that
    // cannot be used (a message on standard output for most). Never verifies.
    bool load(const char* text, size_t length);
    bool load(const std::string& text);

    // RS256/384/512 with the certificate's public key, which must be RSA.
    bool attemptVerify(X509* certificate);
    // RS256/384/512 with an RSA public key.
    bool attemptVerify(RSA* key);
    // HS256/384/512 with the key bytes.
    bool attemptVerify(const uint8_t* key, size_t length);
    // Verifies the "x5c" chain against the trust store at the current time,
    // then the signature with the leaf's key. False without a leaf, without a
    // store or when the chain does not verify.
    bool attemptVerifyWithBundledCertificate(X509_STORE* trustStore);
    bool isVerified() const { return m_signatureValid; }

    JWS_ALGORITHM getAlgorithm() const { return m_algorithm; }
    // UNKNOWN when no name matches (exact, case-sensitive).
    static JWS_ALGORITHM algorithmFromString(const std::string& name);
    // A value above PS512 is a programming error.
    static const char* algorithmToString(JWS_ALGORITHM algorithm);

    void setX509CertificateChain(const X509Chain& chain) { m_chain = chain; }
    void getX509CertificateChain(X509Chain& chain) const { chain = m_chain; }

    // Claim getters never throw; a missing claim or one of another type
    // gives false, the empty text or 0.
    bool getGenericBoolParameter(const std::string& name) const;
    std::string getGenericStringParameter(const std::string& name) const;
    // Integers reduced to their low 32 bits; a number with a fraction within
    // the 32-bit range truncated toward zero; true 1, false 0.
    int32_t getGenericIntParameter(const std::string& name) const;
    uint32_t getGenericUInt32Parameter(const std::string& name) const;
    // The same claim as a 64-bit value, so times compare past 2038.
    int64_t getGenericInt64Parameter(const std::string& name) const;
    std::string getIssuer() const { return getGenericStringParameter("iss"); }
    std::string getSubject() const { return getGenericStringParameter("sub"); }
    std::string getJwtId() const { return getGenericStringParameter("jti"); }
    int32_t getNotBefore() const { return getGenericIntParameter("nbf"); }
    int32_t getExpiration() const { return getGenericIntParameter("exp"); }
    int32_t getIssuedAt() const { return getGenericIntParameter("iat"); }
    int64_t getNotBefore64() const { return getGenericInt64Parameter("nbf"); }
    int64_t getExpiration64() const { return getGenericInt64Parameter("exp"); }
    int64_t getIssuedAt64() const { return getGenericInt64Parameter("iat"); }

    // Setters replace the claim and clear the verified state; claims that
    // are not an object make the JSON library's type error escape.
    void setGenericParameter(const std::string& name, const std::string& value);
    void setGenericParameter(const std::string& name, const char* value);
    void setGenericParameter(const std::string& name, int32_t value);
    void setGenericParameter(const std::string& name, uint32_t value);
    void setGenericParameter(const std::string& name, bool value);
    void setGenericParameter(const std::string& name, const std::vector<std::string>& value);
    void setIssuer(const std::string& value) { setGenericParameter("iss", value); }
    void setSubject(const std::string& value) { setGenericParameter("sub", value); }
    void setJwtId(const std::string& value) { setGenericParameter("jti", value); }
    void setIssuedAt(int32_t value) { setGenericParameter("iat", value); }
    void setExpiration(int32_t value) { setGenericParameter("exp", value); }
    void setNotBefore(int32_t value) { setGenericParameter("nbf", value); }

    // Rebuilds the encoded header and payload from the algorithm, the chain
    // and the claims.
    void writeText();
    // The compact text. A signed algorithm must be verified or freshly
    // signed (programming error otherwise); "none" is rebuilt and written
    // without a signature part.
    void write(TextWriter& out);
    static void writeBase64(TextWriter& out, const uint8_t* data, size_t length);

    // RS256/384/512 by size 256/384/512 with an RSA private key; any other
    // size changes nothing.
    void sign(EVP_PKEY* key, int size);
    void sign(RSA* key, int size);
    // HS256/384/512 by size with the key bytes.
    void sign(const uint8_t* key, size_t length, int size);
    // The bundle's certificate and CA certificates become the chain, then an
    // RSA signature with its key. False, nothing changed, when the bundle
    // does not open with the password.
    bool bundleAndSign(PKCS12* bundle, const char* password, int size);

    const std::string& getEncodedHeader() const { return m_encodedHeader; }
    const std::string& getEncodedPayload() const { return m_encodedPayload; }
    const std::vector<uint8_t>& getSignature() const { return m_signature; }

private:
    bool performVerify(EVP_PKEY* key);
    std::vector<uint8_t> calculateHmac(const uint8_t* key, size_t length) const;
    // The claim of that name, or null.
    const nlohmann::json* findClaim(const std::string& name) const;
    nlohmann::json& claimsForWriting();

    JWS_ALGORITHM m_algorithm = NONE;
    X509Chain m_chain;
    bool m_signatureValid = false;
    std::string m_encodedHeader;
    std::string m_encodedPayload;
    // Null stands for the JSON null of a fresh token.
    std::unique_ptr<nlohmann::json> m_claims;
    std::vector<uint8_t> m_signature;
};
} // namespace Jwt
