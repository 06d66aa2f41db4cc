// Chain verification against a trust store, reported as a status.
#include "common/zq_environment/zq_environment_assert.h"
#include "common/zq_ssl/zq_ssl.h"
#include "common/zq_ssl/zq_ssl_checks.h"
#include "common/zq_ssl/zq_ssl_compat.h"
#include "common/zq_ssl/zq_ssl_internal.h"

#include <openssl/err.h>

namespace Ssl
{
namespace
{
// Runs one chain check of certificate, with chain as untrusted intermediates, against store. The
// store context is freed and the thread's error queue is cleared before returning, so later
// library calls do not see errors from this check.
certificateStatus verifyWithStore(X509_STORE* store, X509* certificate, STACK_OF(X509) * chain,
                                  const X509_VERIFY_PARAM* expected)
{
    X509_STORE_CTX* ctx = X509_STORE_CTX_new();
    ZQ_FATAL_ASSERT(ctx);
    // Stays NO_CONTEXT when the store context cannot be initialised, which keeps a setup failure
    // apart from a verification failure.
    certificateStatus status = CERTIFICATE_STATUS_NO_CONTEXT;
    if (X509_STORE_CTX_init(ctx, store, certificate, chain) == 1)
    {
        // Copies the caller's verification parameters (expected names, purpose and flags) onto the
        // store context; without them only the chain itself is judged.
        if (expected != nullptr)
            X509_VERIFY_PARAM_set1(X509_STORE_CTX_get0_param(ctx), expected);
        status = validate_certificate(ctx);
    }
    X509_STORE_CTX_free(ctx);
    ERR_clear_error();
    return status;
}
} // namespace

// Any error not listed maps to OTHER. For example, X509_V_ERR_CERT_HAS_EXPIRED gives EXPIRED,
// which is 9.
certificateStatus certificateStatusFromError(int error)
{
    switch (error)
    {
    case X509_V_OK:
        return CERTIFICATE_STATUS_OK;
    case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT:
        return CERTIFICATE_STATUS_SELF_SIGNED;
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT:
        return CERTIFICATE_STATUS_ISSUER_NOT_FOUND;
    case X509_V_ERR_UNABLE_TO_DECRYPT_CERT_SIGNATURE:
        return CERTIFICATE_STATUS_SIGNATURE_UNREADABLE;
    case X509_V_ERR_UNABLE_TO_DECODE_ISSUER_PUBLIC_KEY:
        return CERTIFICATE_STATUS_ISSUER_KEY_UNREADABLE;
    case X509_V_ERR_CERT_SIGNATURE_FAILURE:
        return CERTIFICATE_STATUS_BAD_SIGNATURE;
    case X509_V_ERR_CERT_HAS_EXPIRED:
        return CERTIFICATE_STATUS_EXPIRED;
    case X509_V_ERR_CERT_NOT_YET_VALID:
        return CERTIFICATE_STATUS_NOT_YET_VALID;
    case X509_V_ERR_ERROR_IN_CERT_NOT_BEFORE_FIELD:
        return CERTIFICATE_STATUS_BAD_NOT_BEFORE;
    case X509_V_ERR_ERROR_IN_CERT_NOT_AFTER_FIELD:
        return CERTIFICATE_STATUS_BAD_NOT_AFTER;
    // Both errors mean the chain does not end at a root in the trust store.
    case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN:
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY:
        return CERTIFICATE_STATUS_UNTRUSTED_CHAIN;
    case X509_V_ERR_INVALID_PURPOSE:
        return CERTIFICATE_STATUS_WRONG_PURPOSE;
    // Number 24 meant "invalid CA" before OpenSSL 3, which moved that to 79.
    case 24:
    case X509_V_ERR_INVALID_CA:
        return CERTIFICATE_STATUS_INVALID_CA;
    case X509_V_ERR_CERT_REJECTED:
        return CERTIFICATE_STATUS_ROOT_REJECTED;
    case X509_V_ERR_CERT_UNTRUSTED:
        return CERTIFICATE_STATUS_ROOT_UNTRUSTED;
    case X509_V_ERR_CERT_CHAIN_TOO_LONG:
        return CERTIFICATE_STATUS_CHAIN_TOO_LONG;
    default:
        return CERTIFICATE_STATUS_OTHER;
    }
}

// The context must already be initialised with a store and a certificate.
certificateStatus validate_certificate(X509_STORE_CTX* context)
{
    if (X509_verify_cert(context) == 1)
        return CERTIFICATE_STATUS_OK;
    const int error = X509_STORE_CTX_get_error(context);
    // A failure that recorded no error is still a failure.
    return error == X509_V_OK ? CERTIFICATE_STATUS_OTHER : certificateStatusFromError(error);
}

certificateStatus validate_certificate(X509* certificate, const std::vector<X509*>& intermediates, SSL_CTX* context)
{
    // A null context falls back to the default context. A missing store or certificate leaves
    // nothing to check against, and is reported as NO_CONTEXT.
    SSL_CTX* chosen = context != nullptr ? context : defaultContext();
    X509_STORE* store = chosen != nullptr ? SSL_CTX_get_cert_store(chosen) : nullptr;
    if (store == nullptr || certificate == nullptr)
        return CERTIFICATE_STATUS_NO_CONTEXT;
    // The stack only borrows the intermediates. Null entries are skipped, and sk_X509_free below
    // releases the stack but not the certificates, which stay the caller's.
    STACK_OF(X509)* chain = sk_X509_new_null();
    if (chain == nullptr)
        return CERTIFICATE_STATUS_NO_CONTEXT;
    for (X509* intermediate : intermediates)
        if (intermediate != nullptr)
            sk_X509_push(chain, intermediate);
    // The chosen context's parameters carry its expected identity and flags into the check.
    const certificateStatus status = verifyWithStore(store, certificate, chain, SSL_CTX_get0_param(chosen));
    sk_X509_free(chain);
    return status;
}

// A null connection is reported the same way as a missing peer certificate.
certificateStatus validate_peer_certificate(SSL* connection)
{
    if (connection == nullptr)
        return CERTIFICATE_STATUS_NO_PEER_CERTIFICATE;
    X509* peer = compat::getPeerCertificate(connection);
    if (peer == nullptr)
        return CERTIFICATE_STATUS_NO_PEER_CERTIFICATE;
    // The store comes from the connection's own context. The chain the peer sent is passed as
    // untrusted intermediates, and the connection's parameters carry its expected host, address
    // and purpose.
    X509_STORE* store = SSL_CTX_get_cert_store(SSL_get_SSL_CTX(connection));
    certificateStatus status = CERTIFICATE_STATUS_NO_TRUST_STORE;
    if (store != nullptr)
        status = verifyWithStore(store, peer, SSL_get_peer_cert_chain(connection), SSL_get0_param(connection));
    // Releases the reference on the peer certificate taken by getPeerCertificate, whatever the
    // outcome.
    X509_free(peer);
    return status;
}
} // namespace Ssl
