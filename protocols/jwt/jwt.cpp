/*
 * Parses compact JSON Web Tokens into the encoded header and payload strings, a certificate chain
 * taken from the header's x5c list, and the claims as JSON. It verifies RS* tokens with an RSA key
 * or a certificate's key, HS* tokens by recomputing the HMAC, or the bundled chain against a trust
 * store followed by its leaf key. It builds tokens through the claim setters, then sign, then
 * write. The encoded header and payload are the signing input for both verification and signing.
 * m_signatureValid is what write checks for any algorithm other than none; every claim change and
 * every verify attempt first resets it.
 */
#include "protocols/jwt/jwt.h"

#include <nlohmann/json.hpp>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pkcs12.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include <array>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>

#include "common/config_reader/config_reader.h"
#include "common/text_utils/text_writer.h"
#include "common/text_utils/zq_printf.h"
#include "common/text_utils/zq_text_encoders.h"
#include "common/zq_environment/zq_environment_assert.h"
#include "common/zq_ssl/zq_ssl_compat.h"
#include "common/zq_ssl/zq_ssl_digest.h"

namespace Jwt
{
namespace
{
using nlohmann::json;

// The index of each name is its JWS_ALGORITHM value; algorithmFromString casts the index, so the
// order here must follow the enum.
constexpr std::array<const char*, 13> ALGORITHM_NAMES = {"none",  "HS256", "HS384", "HS512", "RS256",
                                                         "RS384", "RS512", "ES256", "ES384", "ES512",
                                                         "PS256", "PS384", "PS512"};

// Base64 output in whole groups: 192 bytes give exactly 256 characters.
constexpr size_t BASE64_CHUNK_BYTES = 192;
// Three bytes make four characters, so 192 bytes fill exactly 256 characters. Every chunk except
// the last is a whole number of groups, so the chunks joined together equal the encoding of all
// the bytes at once.
constexpr size_t BASE64_CHUNK_CHARS = 256;

// Any non-RS* algorithm gives nullptr, which performVerify treats as a refusal.
const EVP_MD* rsaDigest(Jwt::JWS_ALGORITHM algorithm)
{
    switch (algorithm)
    {
    case Jwt::RS256:
        return EVP_sha256();
    case Jwt::RS384:
        return EVP_sha384();
    case Jwt::RS512:
        return EVP_sha512();
    default:
        return nullptr;
    }
}

const EVP_MD* hmacDigest(Jwt::JWS_ALGORITHM algorithm)
{
    switch (algorithm)
    {
    case Jwt::HS256:
        return EVP_sha256();
    case Jwt::HS384:
        return EVP_sha384();
    case Jwt::HS512:
        return EVP_sha512();
    default:
        return nullptr;
    }
}

// Decodes base64 into a buffer sized from the text; false when the text
// holds a character outside the alphabet.
bool decodeBase64(const char* text, size_t length, bool urlSafe, std::vector<uint8_t>& out)
{
    // Four characters give at most three bytes, with three extra for an unpadded tail. For
    // example, 10 characters size the buffer at 9, and their 7 decoded bytes are then trimmed to
    // fit. On failure the output is left empty.
    out.resize(length / 4 * 3 + 3);
    size_t count = 0;
    if (!parseBase64ByteArray(out.data(), out.size(), &count, text, length, urlSafe))
    {
        out.clear();
        return false;
    }
    out.resize(count);
    return true;
}

// The decoded bytes read as a zero-terminated text, as the JSON value.
json parseJson(const std::vector<uint8_t>& bytes)
{
    const char* text = reinterpret_cast<const char*>(bytes.data());
    // strnlen stops at the first zero byte or the end of the buffer, so no terminator is needed
    // and an embedded zero cuts the text short. json::parse throws on bad text; load catches it.
    return json::parse(text, text + strnlen(text, bytes.size()));
}

std::string base64Url(const std::string& text)
{
    return writeBase64ByteArray(reinterpret_cast<const uint8_t*>(text.data()), text.size(), true);
}

// Feeds the signing input: encoded header, full stop, encoded payload.
template <typename Update>
bool feedSigningInput(const std::string& header, const std::string& payload, Update update)
{
    // The byte is static so the pointer handed to update stays valid. The && chain stops at the
    // first update that fails.
    static const unsigned char FULL_STOP = '.';
    return update(reinterpret_cast<const unsigned char*>(header.data()), header.size()) &&
           update(&FULL_STOP, 1) &&
           update(reinterpret_cast<const unsigned char*>(payload.data()), payload.size());
}

// Maps a hash size to the first algorithm of a family or the next two, relying on the enum order.
// For example, signatureSize(384, RS256) gives RS384. Any other size gives -1, and both sign
// overloads then return without changes.
int signatureSize(int size, Jwt::JWS_ALGORITHM first)
{
    switch (size)
    {
    case 256:
        return first;
    case 384:
        return first + 1;
    case 512:
        return first + 2;
    default:
        return -1;
    }
}

bool isRsaKey(EVP_PKEY* key)
{
    return key != nullptr && EVP_PKEY_get_base_id(key) == EVP_PKEY_RSA;
}

// Collects the "x5c" entries: standard base64 of each certificate's DER.
class JsonWriter : public X509Enumerator
{
public:
    explicit JsonWriter(json& array) : m_array(array) {}

    // i2d_X509 allocates der because it starts as nullptr. A non-positive length adds no entry,
    // and OPENSSL_free accepts the null that is left in that case.
    void onCertificate(X509* certificate) override
    {
        unsigned char* der = nullptr;
        const int length = i2d_X509(certificate, &der);
        if (length > 0)
        {
            m_array.push_back(writeBase64ByteArray(der, static_cast<size_t>(length), false));
        }
        OPENSSL_free(der);
    }

private:
    json& m_array;
};
} // namespace

Jwt::Jwt() = default;
Jwt::~Jwt() = default;

// Exact, case-sensitive match against the table; anything else gives UNKNOWN.
Jwt::JWS_ALGORITHM Jwt::algorithmFromString(const std::string& name)
{
    for (size_t i = 0; i < ALGORITHM_NAMES.size(); ++i)
    {
        if (name == ALGORITHM_NAMES[i])
        {
            return static_cast<JWS_ALGORITHM>(i);
        }
    }
    return UNKNOWN;
}

const char* Jwt::algorithmToString(JWS_ALGORITHM algorithm)
{
    ZQ_FATAL_ASSERT(algorithm < ALGORITHM_NAMES.size());
    return ALGORITHM_NAMES[algorithm];
}

bool Jwt::load(const std::string& text)
{
    return load(text.data(), text.size());
}

bool Jwt::load(const char* text, size_t length)
{
    // Each Jwt loads only once: a second load over claims that are already set is a fatal
    // assertion.
    ZQ_FATAL_ASSERT(m_claims == nullptr || m_claims->is_null());
    const char* end = text + length;
    const char* firstStop = static_cast<const char*>(memchr(text, '.', length));
    // A token with no full stop, or with an empty header part, is refused.
    if (firstStop == nullptr || firstStop == text)
    {
        return false;
    }
    m_encodedHeader.assign(text, firstStop);
    const char* payloadStart = firstStop + 1;
    const char* secondStop =
        static_cast<const char*>(memchr(payloadStart, '.', static_cast<size_t>(end - payloadStart)));
    // Three parts carry a signature; with only two parts the token is read as unsigned and any
    // earlier signature is dropped.
    if (secondStop != nullptr)
    {
        m_encodedPayload.assign(payloadStart, secondStop);
        const char* signature = secondStop + 1;
        if (!decodeBase64(signature, static_cast<size_t>(end - signature), true, m_signature))
        {
            zq_printf("Parse signature base64 failed\n");
            return false;
        }
    }
    else
    {
        m_encodedPayload.assign(payloadStart, end);
        m_signature.clear();
    }
    // An empty payload is refused in both forms, for example "abc." or "abc..sig".
    if (m_encodedPayload.empty())
    {
        return false;
    }

    std::vector<uint8_t> decoded;
    if (!decodeBase64(m_encodedHeader.data(), m_encodedHeader.size(), true, decoded))
    {
        zq_printf("Parse header base64 failed\n");
        return false;
    }
    json header;
    try
    {
        header = parseJson(decoded);
    }
    catch (const json::exception&)
    {
        zq_printf("Parse header json failed\n");
        return false;
    }
    const auto algorithm = getOptionalJsonValue<std::string>(header, "alg");
    if (!algorithm)
    {
        return false;
    }
    m_algorithm = algorithmFromString(*algorithm);
    if (m_algorithm == UNKNOWN)
    {
        zq_printf("Unknown algorithm %s\n", algorithm->c_str());
        return false;
    }

    // The chain is cleared before the header is read, so certificates from an earlier token never
    // mix in.
    m_chain.clear();
    if (const auto entries = getOptionalJsonValue<std::vector<json>>(header, "x5c"))
    {
        for (const json& entry : *entries)
        {
            // Entries that are not certificates are skipped without a word.
            if (!entry.is_string())
            {
                continue;
            }
            const std::string& text64 = entry.get_ref<const std::string&>();
            std::vector<uint8_t> der;
            if (!decodeBase64(text64.data(), text64.size(), false, der))
            {
                continue;
            }
            const unsigned char* cursor = der.data();
            // d2i_X509 reads only the first certificate in the DER, and any bytes after it are
            // ignored. X509_free then drops the reference that d2i_X509 returned.
            X509* certificate = d2i_X509(nullptr, &cursor, static_cast<long>(der.size()));
            if (certificate != nullptr)
            {
                m_chain.appendCertificate(certificate);
                X509_free(certificate);
            }
        }
    }

    // The decoded vector is reused; decodeBase64 resizes it for the payload.
    if (!decodeBase64(m_encodedPayload.data(), m_encodedPayload.size(), true, decoded))
    {
        zq_printf("Parse body base64 failed: %s\n", m_encodedPayload.c_str());
        return false;
    }
    try
    {
        // The claims may be any JSON value. findClaim gives nothing when they are not an object,
        // so every getter then returns its default.
        m_claims = std::make_unique<json>(parseJson(decoded));
    }
    catch (const json::exception&)
    {
        zq_printf("Parse body json failed\n");
        return false;
    }
    return true;
}

bool Jwt::performVerify(EVP_PKEY* key)
{
    // Cleared first, so every early return leaves the token unverified.
    m_signatureValid = false;
    const EVP_MD* digest = rsaDigest(m_algorithm);
    // RS* names RSASSA-PKCS1-v1_5: a key of another kind never verifies.
    if (digest == nullptr || !isRsaKey(key))
    {
        return false;
    }
    EVP_MD_CTX* context = createEVP_MD_CTX();
    if (context == nullptr)
    {
        return false;
    }
    EVP_MD_CTX_reset(context);
    int result = 0;
    if (EVP_DigestInit_ex(context, digest, nullptr) == 1 &&
        feedSigningInput(m_encodedHeader, m_encodedPayload, [&](const unsigned char* data, size_t size) {
            return EVP_DigestUpdate(context, data, size) == 1;
        }))
    {
        // A failure's reasons stay on the thread's OpenSSL error queue for the caller.
        result = EVP_VerifyFinal(context, m_signature.data(), static_cast<unsigned int>(m_signature.size()), key);
    }
    freeEVP_MD_CTX(context);
    m_signatureValid = result == 1;
    return m_signatureValid;
}

// X509_get_pubkey returns a new key reference, which is freed here; EVP_PKEY_free accepts null.
bool Jwt::attemptVerify(X509* certificate)
{
    m_signatureValid = false;
    if (certificate == nullptr)
    {
        return false;
    }
    EVP_PKEY* key = X509_get_pubkey(certificate);
    const bool verified = key != nullptr && performVerify(key);
    EVP_PKEY_free(key);
    return verified;
}

bool Jwt::attemptVerify(RSA* key)
{
    m_signatureValid = false;
    if (key == nullptr)
    {
        return false;
    }
    EVP_PKEY* wrapper = Ssl::compat::evpKeyFromRsa(key);
    const bool verified = wrapper != nullptr && performVerify(wrapper);
    EVP_PKEY_free(wrapper);
    return verified;
}

bool Jwt::attemptVerify(const uint8_t* key, size_t length)
{
    m_signatureValid = false;
    // Refused before any hashing when the token's algorithm is not HS*.
    if (hmacDigest(m_algorithm) == nullptr)
    {
        return false;
    }
    // An empty HMAC means the calculation failed, and it never counts as a match, not even against
    // an empty signature.
    const std::vector<uint8_t> expected = calculateHmac(key, length);
    // Lengths first, then the bytes in constant time.
    m_signatureValid = !expected.empty() && expected.size() == m_signature.size() &&
                       CRYPTO_memcmp(expected.data(), m_signature.data(), expected.size()) == 0;
    return m_signatureValid;
}

// The signature is checked with the leaf's key only after the leaf chains up to the trust store;
// the bundled certificates serve only as untrusted intermediates.
bool Jwt::attemptVerifyWithBundledCertificate(X509_STORE* trustStore)
{
    X509* leaf = m_chain.getCertificate();
    if (leaf == nullptr || trustStore == nullptr)
    {
        return false;
    }
    m_signatureValid = false;
    STACK_OF(X509)* untrusted = sk_X509_new_null();
    X509_STORE_CTX* context = X509_STORE_CTX_new();
    bool chainValid = false;
    if (untrusted != nullptr && context != nullptr)
    {
        bool filled = true;
        for (X509* certificate : m_chain.getChain())
        {
            // After one push fails, the remaining pushes are skipped and the chain counts as
            // invalid.
            filled = filled && sk_X509_push(untrusted, certificate) > 0;
        }
        chainValid = filled && X509_STORE_CTX_init(context, trustStore, leaf, untrusted) == 1 &&
                     X509_verify_cert(context) == 1;
    }
    X509_STORE_CTX_free(context);
    sk_X509_free(untrusted); // the chain keeps its references
    if (!chainValid)
    {
        // The error queue is cleared so the reasons for a chain failure do not surface in later
        // OpenSSL calls.
        ERR_clear_error();
        return false;
    }
    return attemptVerify(leaf);
}

std::vector<uint8_t> Jwt::calculateHmac(const uint8_t* key, size_t length) const
{
    const EVP_MD* digest = hmacDigest(m_algorithm);
    // hmacInit takes an int length, so a longer key gives an empty result.
    if (digest == nullptr || length > static_cast<size_t>(std::numeric_limits<int>::max()))
    {
        return {};
    }
    HMAC_CTX* context = createHMAC_CTX();
    if (context == nullptr)
    {
        return {};
    }
    // The buffer is sized for the largest digest and trimmed to what was produced, for example 32
    // bytes for HS256, or to nothing on failure.
    std::vector<uint8_t> out(EVP_MAX_MD_SIZE);
    unsigned int produced = 0;
    const bool ok = Ssl::compat::hmacInit(context, key, static_cast<int>(length), digest) &&
                    feedSigningInput(m_encodedHeader, m_encodedPayload,
                                     [&](const unsigned char* data, size_t size) {
                                         return Ssl::compat::hmacUpdate(context, data, size);
                                     }) &&
                    Ssl::compat::hmacFinal(context, out.data(), &produced);
    freeHMAC_CTX(context);
    out.resize(ok ? produced : 0);
    return out;
}

// Returns null when there are no claims, when the claims are not an object, or when the name is
// missing.
const nlohmann::json* Jwt::findClaim(const std::string& name) const
{
    if (m_claims == nullptr || !m_claims->is_object())
    {
        return nullptr;
    }
    const auto it = m_claims->find(name);
    return it == m_claims->end() ? nullptr : &*it;
}

bool Jwt::getGenericBoolParameter(const std::string& name) const
{
    const json* claim = findClaim(name);
    // Only a JSON boolean true gives true; for example, the string "true" gives false.
    return claim != nullptr && claim->is_boolean() && claim->get<bool>();
}

std::string Jwt::getGenericStringParameter(const std::string& name) const
{
    const json* claim = findClaim(name);
    return claim != nullptr && claim->is_string() ? claim->get<std::string>() : std::string();
}

// Unsigned values keep their low 32 bits, so 4294967297 gives 1. Negative integers keep two's
// complement, so -1 stays -1. Floats in range truncate toward zero, so 2.9 gives 2. Booleans give
// 1 or 0, and anything else gives 0.
int32_t Jwt::getGenericIntParameter(const std::string& name) const
{
    const json* claim = findClaim(name);
    if (claim == nullptr)
    {
        return 0;
    }
    if (claim->is_number_unsigned())
    {
        return static_cast<int32_t>(static_cast<uint32_t>(claim->get<uint64_t>()));
    }
    if (claim->is_number_integer())
    {
        return static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint64_t>(claim->get<int64_t>())));
    }
    if (claim->is_number_float())
    {
        const double value = claim->get<double>();
        // Outside the 32-bit range (or not a number) reads as 0.
        if (value > -2147483649.0 && value < 2147483648.0)
        {
            return static_cast<int32_t>(value);
        }
        return 0;
    }
    if (claim->is_boolean())
    {
        return claim->get<bool>() ? 1 : 0;
    }
    return 0;
}

uint32_t Jwt::getGenericUInt32Parameter(const std::string& name) const
{
    // The int result is reinterpreted, so -1 reads as 4294967295.
    return static_cast<uint32_t>(getGenericIntParameter(name));
}

int64_t Jwt::getGenericInt64Parameter(const std::string& name) const
{
    const json* claim = findClaim(name);
    if (claim == nullptr)
    {
        return 0;
    }
    if (claim->is_number_unsigned())
    {
        const uint64_t value = claim->get<uint64_t>();
        // Unsigned values above the int64 maximum saturate to that maximum instead of wrapping.
        return value > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) ? std::numeric_limits<int64_t>::max()
                                                                                  : static_cast<int64_t>(value);
    }
    if (claim->is_number_integer())
    {
        return claim->get<int64_t>();
    }
    if (claim->is_number_float())
    {
        const double value = claim->get<double>();
        if (value > -9223372036854775808.0 - 1.0 && value < 9223372036854775808.0)
        {
            return static_cast<int64_t>(value);
        }
        return 0;
    }
    if (claim->is_boolean())
    {
        return claim->get<bool>() ? 1 : 0;
    }
    return 0;
}

// Every setter passes through here. Any change therefore voids the signature until sign runs
// again, and write asserts before then. Missing or null claims become an empty object. A loaded
// claims value that is not an object is kept, and nlohmann's operator[] with a name throws on it.
nlohmann::json& Jwt::claimsForWriting()
{
    m_signatureValid = false;
    if (m_claims == nullptr || m_claims->is_null())
    {
        m_claims = std::make_unique<json>(json::object());
    }
    return *m_claims;
}

void Jwt::setGenericParameter(const std::string& name, const std::string& value)
{
    claimsForWriting()[name] = value;
}

void Jwt::setGenericParameter(const std::string& name, const char* value)
{
    claimsForWriting()[name] = std::string(value);
}

void Jwt::setGenericParameter(const std::string& name, int32_t value)
{
    claimsForWriting()[name] = value;
}

void Jwt::setGenericParameter(const std::string& name, uint32_t value)
{
    claimsForWriting()[name] = value;
}

void Jwt::setGenericParameter(const std::string& name, bool value)
{
    claimsForWriting()[name] = value;
}

void Jwt::setGenericParameter(const std::string& name, const std::vector<std::string>& value)
{
    claimsForWriting()[name] = value;
}

// The header is rebuilt from the algorithm and the chain alone: the leaf comes first, then what
// enumerateChain adds, so any other fields of a loaded header are not kept. With no claims the
// payload encodes the text null.
void Jwt::writeText()
{
    json header = json::object();
    header["alg"] = algorithmToString(m_algorithm);
    header["typ"] = "JWT";
    if (X509* leaf = m_chain.getCertificate())
    {
        json chain = json::array();
        JsonWriter writer(chain);
        writer.onCertificate(leaf);
        m_chain.enumerateChain(writer);
        header["x5c"] = std::move(chain);
    }
    // Compact, members in byte order of their names, UTF-8 unescaped.
    const std::string headerText = header.dump();
    const std::string claimsText = m_claims ? m_claims->dump() : std::string("null");
    m_encodedHeader = base64Url(headerText);
    m_encodedPayload = base64Url(claimsText);
}

// The signature is written chunk by chunk through a fixed buffer in URL-safe form; for example, a
// 256-byte signature goes out as 192 bytes, then 64.
void Jwt::writeBase64(TextWriter& out, const uint8_t* data, size_t length)
{
    char buffer[BASE64_CHUNK_CHARS];
    for (size_t offset = 0; offset < length; offset += BASE64_CHUNK_BYTES)
    {
        const size_t take = std::min(BASE64_CHUNK_BYTES, length - offset);
        const size_t written = writeBase64ByteArray(buffer, sizeof(buffer), data + offset, take, true);
        out.newText(buffer, static_cast<uint32_t>(written));
    }
}

// An unsigned token is encoded again and written as two parts with no trailing full stop. Any
// other algorithm requires a valid signature, from a successful verify or from sign, and writes
// the stored encodings unchanged.
void Jwt::write(TextWriter& out)
{
    if (m_algorithm == NONE)
    {
        writeText();
        out.stringCopy(m_encodedHeader.data(), m_encodedHeader.size());
        out.write('.');
        out.stringCopy(m_encodedPayload.data(), m_encodedPayload.size());
        return;
    }
    ZQ_FATAL_ASSERT(m_signatureValid);
    out.stringCopy(m_encodedHeader.data(), m_encodedHeader.size());
    out.write('.');
    out.stringCopy(m_encodedPayload.data(), m_encodedPayload.size());
    out.write('.');
    writeBase64(out, m_signature.data(), m_signature.size());
}

void Jwt::sign(EVP_PKEY* key, int size)
{
    const int algorithm = signatureSize(size, RS256);
    if (algorithm < 0)
    {
        return;
    }
    // The algorithm, the text and the signature are reset before the key is checked, so a key that
    // is not RSA leaves the token unsigned, with m_signatureValid false.
    m_algorithm = static_cast<JWS_ALGORITHM>(algorithm);
    m_signatureValid = false;
    writeText();
    m_signature.clear();
    // An RS* name over a signature of another scheme would be a false token.
    if (!isRsaKey(key))
    {
        return;
    }
    EVP_MD_CTX* context = createEVP_MD_CTX();
    if (context == nullptr)
    {
        return;
    }
    unsigned int produced = 0;
    bool signedOk = false;
    if (EVP_DigestInit_ex(context, rsaDigest(m_algorithm), nullptr) == 1 &&
        feedSigningInput(m_encodedHeader, m_encodedPayload, [&](const unsigned char* data, size_t length) {
            return EVP_DigestUpdate(context, data, length) == 1;
        }))
    {
        // The buffer is sized to the key's largest signature and trimmed to the bytes produced, or
        // to nothing on failure.
        m_signature.resize(static_cast<size_t>(EVP_PKEY_get_size(key)));
        signedOk = EVP_SignFinal(context, m_signature.data(), &produced, key) == 1;
    }
    freeEVP_MD_CTX(context);
    m_signature.resize(signedOk ? produced : 0);
    m_signatureValid = signedOk;
}

void Jwt::sign(RSA* key, int size)
{
    // A null RSA key passes null on to sign, where isRsaKey refuses it after the algorithm and
    // text are reset.
    EVP_PKEY* wrapper = key != nullptr ? Ssl::compat::evpKeyFromRsa(key) : nullptr;
    sign(wrapper, size);
    EVP_PKEY_free(wrapper);
}

void Jwt::sign(const uint8_t* key, size_t length, int size)
{
    const int algorithm = signatureSize(size, HS256);
    if (algorithm < 0)
    {
        return;
    }
    m_algorithm = static_cast<JWS_ALGORITHM>(algorithm);
    writeText();
    m_signature = calculateHmac(key, length);
    // The token counts as signed only when an HMAC was produced.
    m_signatureValid = !m_signature.empty();
}

bool Jwt::bundleAndSign(PKCS12* bundle, const char* password, int size)
{
    EVP_PKEY* key = nullptr;
    X509* certificate = nullptr;
    STACK_OF(X509)* authorities = nullptr;
    // Without a bundle, or when PKCS12_parse fails, the token is left untouched and the OpenSSL
    // errors are cleared.
    if (bundle == nullptr || PKCS12_parse(bundle, password, &key, &certificate, &authorities) != 1)
    {
        ERR_clear_error();
        return false;
    }
    // The chain is replaced by the bundle's certificate followed by its authorities in stack
    // order. The result is true once the bundle parses; whether signing succeeded is left in
    // m_signatureValid.
    m_chain.clear();
    if (certificate != nullptr)
    {
        m_chain.appendCertificate(certificate);
    }
    for (int i = 0; authorities != nullptr && i < sk_X509_num(authorities); ++i)
    {
        m_chain.appendCertificate(sk_X509_value(authorities, i));
    }
    sign(key, size);
    EVP_PKEY_free(key);
    X509_free(certificate);
    sk_X509_pop_free(authorities, X509_free);
    return true;
}
} // namespace Jwt
