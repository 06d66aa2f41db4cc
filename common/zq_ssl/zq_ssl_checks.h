// Checks on a peer's certificate beyond the handshake settings: chain
// verification with a status callers can act on, name matching, and
// revocation checks by OCSP (stapled or asked of the responder).
#pragma once

#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstddef>
#include <vector>

namespace Ssl
{
// Result of chain verification; the numbers are part of the interface.
enum certificateStatus : int
{
    CERTIFICATE_STATUS_OK = 0,
    CERTIFICATE_STATUS_NO_TRUST_STORE = 1,
    CERTIFICATE_STATUS_NO_CONTEXT = 2,
    CERTIFICATE_STATUS_NO_PEER_CERTIFICATE = 3,
    CERTIFICATE_STATUS_SELF_SIGNED = 4,
    CERTIFICATE_STATUS_ISSUER_NOT_FOUND = 5,
    CERTIFICATE_STATUS_SIGNATURE_UNREADABLE = 6,
    CERTIFICATE_STATUS_ISSUER_KEY_UNREADABLE = 7,
    CERTIFICATE_STATUS_BAD_SIGNATURE = 8,
    CERTIFICATE_STATUS_EXPIRED = 9,
    CERTIFICATE_STATUS_NOT_YET_VALID = 10,
    CERTIFICATE_STATUS_BAD_NOT_BEFORE = 11,
    CERTIFICATE_STATUS_BAD_NOT_AFTER = 12,
    CERTIFICATE_STATUS_UNTRUSTED_CHAIN = 14,
    CERTIFICATE_STATUS_WRONG_PURPOSE = 15,
    CERTIFICATE_STATUS_INVALID_CA = 16,
    CERTIFICATE_STATUS_ROOT_REJECTED = 17,
    CERTIFICATE_STATUS_ROOT_UNTRUSTED = 18,
    CERTIFICATE_STATUS_CHAIN_TOO_LONG = 19,
    CERTIFICATE_STATUS_HANDSHAKE_FAILED = 20, // set by the TLS socket only
    CERTIFICATE_STATUS_OTHER = 21,
};

// Results of the name checks.
constexpr int NAME_CHECK_MATCH = 0;
constexpr int NAME_CHECK_MISMATCH = 1;
constexpr int NAME_CHECK_NO_ALT_NAMES = 2;
constexpr int NAME_CHECK_MALFORMED = 3;
constexpr int NAME_CHECK_NOTHING_TO_COMPARE = 4;

// Maps an X509_STORE_CTX_get_error value to a status.
certificateStatus certificateStatusFromError(int error);
certificateStatus validate_certificate(X509_STORE_CTX* context);
// Against the context's trust store (the default context's when null).
certificateStatus validate_certificate(X509* certificate, const std::vector<X509*>& intermediates,
                                       SSL_CTX* context);
// The peer's certificate and chain against the connection context's trust
// store, with the connection's expected host, address and purpose.
certificateStatus validate_peer_certificate(SSL* connection);

// Whether one wanted name matches one certificate name (pattern), with the
// single leading-label wildcard rule.
bool matchCertificateName(const char* name, size_t name_length, const char* pattern, size_t pattern_length);
int validate_remote_hostname(const char* name, SSL* connection, bool xmpp);
int validate_remote_hostname(const char* name, X509* certificate, bool xmpp);
int validate_cname(const char* name, X509* certificate);
int validate_principal_name(const char* principal, X509* certificate);

// Asks the responder (from the certificate when the URL is empty) about the
// certificate. True only for a valid signed answer of "good"; max_age -1
// means no age limit.
bool ocspVerify(X509* certificate, STACK_OF(X509) * chain, SSL_CTX* context, const char* responder_url, bool nonce,
                long skew, long max_age);
bool ocspVerify(X509* certificate, const std::vector<X509*>& chain, SSL_CTX* context, const char* responder_url,
                bool nonce, long skew, long max_age);
// Client-side status callback installed by set_verify under the OCSP flag;
// argument: the trust-bundle path or null. 1 accepts, 0 ends the handshake.
int ocsp_resp_cb(SSL* connection, void* bundle_path);
// The stapled-response part of ocsp_resp_cb: 1 when the DER response is a
// valid signed "good" for the peer certificate. The store is used when no
// bundle file is given.
int checkStapledResponse(const unsigned char* stapled, long stapled_length, X509* peer, STACK_OF(X509) * chain,
                         X509_STORE* context_store, const char* bundle_path, const char* subject);
// Limit on one whole responder exchange (connect, send, receive).
extern int ocsp_exchange_timeout_seconds;

void generalNameStackFree(STACK_OF(GENERAL_NAME) * names);
void OPENSSL_free_wrapper(void* memory);
} // namespace Ssl
