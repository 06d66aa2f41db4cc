// The process's use of the TLS library: start-up, the default TLS and DTLS
// contexts, the local certificate and key, PEM conversion and the trust and
// peer-verification settings of a context.
//
// Messages go to standard output (start-up runs before the logging hub).
#pragma once

#include "common/ip_address/ip_address.h"
#include "common/text_utils/zq_string_utils.h"

#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <cstddef>
#include <string>
#include <vector>

// Whether the process runs in FIPS mode. This library answers false; a
// program with its own answer defines the function itself.
bool fips_enabled();

namespace Ssl
{
// Verify flag bits given to set_verify (the TLS policy's flags value).
constexpr long VERIFY_FLAG_ENFORCE = 1;       // trust failures end the handshake
constexpr long VERIFY_FLAG_OCSP = 2;          // judge the peer's revocation status by OCSP
constexpr long VERIFY_FLAG_PARTIAL_CHAIN = 4; // a trusted intermediate may end the chain

// Expected identity of a peer.
struct VerifyParameters
{
    VerifyParameters() { ipAddressMakeInvalid(&ip_address); }

    CharArrayPointer host_name; // empty: no host-name check
    IpAddress ip_address;       // invalid: no address check
    int purpose = 0;            // 0 unset, 1 TLS client, 2 TLS server
};

// The local key and certificate with the certificate's SHA-1 fingerprint.
class KeyCertificatePair
{
public:
    // Takes one reference on each non-null argument.
    KeyCertificatePair(EVP_PKEY* key, X509* certificate);
    KeyCertificatePair(const KeyCertificatePair& other);
    KeyCertificatePair& operator=(const KeyCertificatePair& other);
    ~KeyCertificatePair();

    // 40 lower-case hex digits, empty without a certificate.
    const char* getFingerprint() const { return m_fingerprint; }
    EVP_PKEY* key() const { return m_key; }
    X509* certificate() const { return m_certificate; }

private:
    char m_fingerprint[256];
    EVP_PKEY* m_key;
    X509* m_certificate;
};

// ---- start-up and contexts ----
// Once, before any TLS use. The middle argument is not used.
void initialise(bool default_verification, const char* unused, bool zlib);
// A new TLS context owned by the caller, null when the library fails. It
// verifies its peer against the system's trust paths until set_verify says
// otherwise.
SSL_CTX* createSSL_CTX();
SSL_CTX* createDtlsCtx();
// The default context with one more reference for the caller.
SSL_CTX* defaultSSL_CTX();
// A connection on the context, or on the default context when null.
SSL* createSsl(SSL_CTX* context);
SSL* createDtls();
BIO* createSslBio(bool client);
// "1.2" allows DTLS 1.2, "1.0" or "1" caps the DTLS context at DTLS 1.0.
void setDtlsMaxVersion(const char* version);
// The default context's trust store, no new reference.
X509_STORE* getTrustStore();

// ---- paths and the local certificate ----
const char* ca_bundle_path();
const char* crt_path();
const char* key_path();
bool hasValidCertificate();
bool hasValidCertificate(SSL_CTX* context);
bool loadNewCertificateAndKey(const char* chain_file, const char* key_file);
bool loadNewCertificateAndKey(EVP_PKEY* key, X509* certificate);
bool loadNewCertificateAndKey(SSL_CTX* context, const char* chain_file, const char* key_file);
// A self-signed certificate for the name, installed into both contexts.
bool generateCertificate(const char* common_name);
KeyCertificatePair getPrivateKeyAndCert();
// The DTLS certificate with a reference for the caller, or null.
X509* getDtlsCertificate();
// 40 hex digits and a NUL; length must exceed 40.
void getSha1Fingerprint(X509* certificate, char* buffer, unsigned length);

// ---- PEM text ----
std::string writeX509(X509* certificate);
X509* readX509(const char* text, size_t length);
// Only an RSA private key is accepted.
EVP_PKEY* readPrivateKey(const char* text, size_t length);

// ---- trust and verification ----
bool set_verify(SSL_CTX* context, long flags, const char* bundle_path, const VerifyParameters* parameters);
// Default context, then (only when that worked) the DTLS context.
bool set_verify(long flags, const char* bundle_path, const VerifyParameters* parameters);
// As the first form, then adds the PEM bundle's certificates to the trust store.
bool set_verify(SSL_CTX* context, const char* pem_bundle, size_t pem_length, long flags, const char* bundle_path,
                const VerifyParameters* parameters);
// The certificates of a trust-bundle file in file order; they stay valid for
// the rest of the process and the caller does not free them.
std::vector<X509*> extract_certificates_from_bundle(long flags, const char* bundle_path);
// The flags set_verify stored on a context.
long getVerifyFlags(const SSL_CTX* context);
} // namespace Ssl
