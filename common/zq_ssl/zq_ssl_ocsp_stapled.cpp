// The client-side OCSP status callback: judges a stapled response, or asks
// the responder when the server stapled none.
#include "common/zq_ssl/zq_ssl.h"
#include "common/zq_ssl/zq_ssl_checks.h"
#include "common/zq_ssl/zq_ssl_compat.h"
#include "common/zq_ssl/zq_ssl_internal.h"

#include <openssl/err.h>
#include <openssl/ocsp.h>
#include <openssl/pem.h>

#include <cstdio>

namespace Ssl
{
namespace
{
struct StapledCheck
{
    ~StapledCheck()
    {
        OCSP_CERTID_free(id);
        OCSP_BASICRESP_free(basic);
        OCSP_RESPONSE_free(response);
        X509_free(peer);
    }

    // Holds its own reference, taken by the caller of judge before the field is set.
    X509* peer = nullptr;
    OCSP_RESPONSE* response = nullptr;
    OCSP_BASICRESP* basic = nullptr;
    OCSP_CERTID* id = nullptr;
};

// A store holding every certificate of the PEM file; null when the file
// cannot be opened (after its message) or the store cannot be made.
X509_STORE* storeFromFile(const char* path, const char* subject)
{
    // A fresh store is built, so the context's own trust plays no part when a bundle file is
    // given.
    X509_STORE* store = X509_STORE_new();
    if (store == nullptr)
    {
        printLine("OCSP no cert store: %s: subject = %s", lastErrorReason(), subject);
        return nullptr;
    }
    FILE* file = fopen(path, "r");
    if (file == nullptr)
    {
        printLine("Failed to open file");
        X509_STORE_free(store);
        return nullptr;
    }
    // The loop ends at the first certificate that cannot be read, whether that is the end of the
    // file or bad data. X509_STORE_add_cert keeps its own reference, so the local one is dropped,
    // and a certificate that fails to add, such as a duplicate, is passed over.
    while (X509* certificate = PEM_read_X509(file, nullptr, nullptr, nullptr))
    {
        X509_STORE_add_cert(store, certificate);
        X509_free(certificate);
    }
    fclose(file);
    ERR_clear_error(); // the end of the file
    return store;
}

// Steps d to f on a verified basic response.
int judge(StapledCheck& check, STACK_OF(X509) * chain, const char* subject)
{
    // The issuer is looked up in the handshake chain, which includes the peer itself, so the peer
    // is skipped both by pointer and by content through X509_cmp. If no issuer is found, the
    // status lookup below does not run, and the check fails.
    X509* issuer = nullptr;
    if (chain == nullptr)
        printLine("failed to get perr certificate chain");
    else
    {
        X509_NAME* issuer_name = X509_get_issuer_name(check.peer);
        for (int i = 0; i < sk_X509_num(chain) && issuer == nullptr; i++)
        {
            X509* candidate = sk_X509_value(chain, i);
            if (candidate != check.peer && X509_cmp(candidate, check.peer) != 0 &&
                X509_NAME_cmp(X509_get_subject_name(candidate), issuer_name) == 0)
                issuer = candidate;
        }
        if (issuer == nullptr)
        {
            // 256 is the buffer size that oneLineName writes into.
            char name[256];
            oneLineName(issuer_name, name);
            printLine("failed to find issuer for %s", name);
        }
    }
    int status = -1;
    int reason = -1;
    ASN1_GENERALIZEDTIME* revoked_at = nullptr;
    ASN1_GENERALIZEDTIME* this_update = nullptr;
    ASN1_GENERALIZEDTIME* next_update = nullptr;
    bool found = false;
    if (issuer != nullptr)
    {
        // A null digest gives the library's default, SHA-1, which matches the id built by
        // ocspVerify.
        check.id = OCSP_cert_to_id(nullptr, check.peer, issuer);
        if (check.id == nullptr)
            printLine("failed to get OCSP id: %s", lastErrorReason());
        else
            found = OCSP_resp_find_status(check.basic, check.id, &status, &reason, &revoked_at, &this_update,
                                          &next_update) == 1;
    }
    // A missing chain, issuer or id ends here too, and the message then shows whatever error was
    // last queued.
    if (!found)
    {
        printLine("OCSP failed to get status: %s: subject = %s", lastErrorReason(), subject);
        return 0;
    }
    // A 5-second skew and a one-hour maximum age: a response whose thisUpdate is more than an hour
    // old fails even when its nextUpdate lies ahead.
    if (OCSP_check_validity(this_update, next_update, 5, 3600) != 1)
    {
        printLine("OCSP failed validity check: %s: subject = %s", lastErrorReason(), subject);
        return 0;
    }
    if (status == V_OCSP_CERTSTATUS_REVOKED)
    {
        printLine("OCSP certficate revoked: subject = %s", subject);
        return 0;
    }
    // Checking is required here, so "no information" cannot pass.
    if (status != V_OCSP_CERTSTATUS_GOOD)
    {
        printLine("OCSP certificate status unknown: subject = %s", subject);
        return 0;
    }
    printLine("OCSP check passed: subject = %s", subject);
    return 1;
}
} // namespace

// Returns 1 when the staple proves the peer is good and 0 otherwise, logging why; stapled is a
// copy of the caller's pointer, so d2i advancing it does not move the caller's.
int checkStapledResponse(const unsigned char* stapled, long stapled_length, X509* peer, STACK_OF(X509) * chain,
                         X509_STORE* context_store, const char* bundle_path, const char* subject)
{
    StapledCheck check;
    // The peer is only borrowed, so a reference is taken to match the destructor's X509_free.
    X509_up_ref(peer);
    check.peer = peer;
    check.response = d2i_OCSP_RESPONSE(nullptr, &stapled, stapled_length);
    if (check.response == nullptr)
    {
        printLine("OCSP response parse error: %s: subject = %s", lastErrorReason(), subject);
        return 0;
    }
    check.basic = OCSP_response_get1_basic(check.response);
    if (check.basic == nullptr)
    {
        printLine("OCSP failed to get basic: %s: subject = %s", lastErrorReason(), subject);
        return 0;
    }

    X509_STORE* own_store = nullptr;
    X509_STORE* store = context_store;
    // A bundle path replaces the context's store for this check alone; the store built from it is
    // freed as soon as the signature has been checked.
    if (bundle_path != nullptr)
    {
        own_store = storeFromFile(bundle_path, subject);
        if (own_store == nullptr)
            return 0;
        store = own_store;
    }
    // A null store counts as a failed signature check.
    const bool signature_ok = store != nullptr && OCSP_basic_verify(check.basic, chain, store, 0) > 0;
    X509_STORE_free(own_store);
    if (!signature_ok)
    {
        printLine("OCSP basic check failed: %s: subject = %s", lastErrorReason(), subject);
        return 0;
    }
    const int verdict = judge(check, chain, subject);
    // Clears the errors left by judge's lookups, so they do not appear in the handshake's error
    // reports.
    ERR_clear_error();
    return verdict;
}

// Returns 1 to accept the handshake and 0 to fail it; bundle_path is the string that set_verify
// stored in the context, or null.
int ocsp_resp_cb(SSL* connection, void* bundle_path)
{
    const unsigned char* stapled = nullptr;
    // The length comes back as -1, with no data, when the server stapled nothing.
    const long stapled_length = SSL_get_tlsext_status_ocsp_resp(connection, &stapled);
    // The peer comes with a reference of its own, which is released at the end of the callback.
    X509* peer = compat::getPeerCertificate(connection);
    if (peer == nullptr)
    {
        printLine("OCSP: no peer certificate");
        return 0;
    }
    char subject[256];
    oneLineName(X509_get_subject_name(peer), subject);
    STACK_OF(X509)* chain = SSL_get_peer_cert_chain(connection);
    SSL_CTX* context = SSL_get_SSL_CTX(connection);

    int verdict = 0;
    // With no staple, the responder named in the certificate is asked directly, with no nonce, a
    // 5-second skew and no age limit; trust then comes from the context's store, and the bundle
    // path plays no part.
    if (stapled == nullptr || stapled_length <= 0)
    {
        printLine("OCSP: No OCSP Stapling response. Trying Traditional OCSP %s", subject);
        if (chain == nullptr)
            printLine("OCSP: No peer certificate chain %s", subject);
        else if (ocspVerify(peer, chain, context, "", false, 5, -1))
        {
            printLine("OCSP: Traditional OCSP success %s", subject);
            verdict = 1;
        }
        else
            printLine("OCSP: Traditional OCSP failure %s", subject);
    }
    else
        verdict = checkStapledResponse(stapled, stapled_length, peer, chain, SSL_CTX_get_cert_store(context),
                                       static_cast<const char*>(bundle_path), subject);
    X509_free(peer);
    return verdict;
}
} // namespace Ssl
