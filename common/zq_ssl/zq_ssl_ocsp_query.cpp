// Asking a certificate's OCSP responder about it.
#include "common/text_utils/zq_printf.h"
#include "common/zq_ssl/zq_ssl.h"
#include "common/zq_ssl/zq_ssl_checks.h"
#include "common/zq_ssl/zq_ssl_internal.h"

#include <openssl/err.h>
#include <openssl/http.h>
#include <openssl/ocsp.h>

#include <syslog.h>

#include <ctime>

namespace Ssl
{
// Seconds allowed to connect, to wait for the HTTP reply, and for the whole exchange, which ends
// this long after it starts; every exchange reads the current value.
int ocsp_exchange_timeout_seconds = 10;

namespace
{
// Everything a query makes, freed on every path.
struct OcspQuery
{
    // The OpenSSL free calls accept null, so a query abandoned at any step releases only what it
    // made; BIO_free_all frees the whole chain, so a TLS BIO pushed onto the connection takes the
    // connection with it.
    ~OcspQuery()
    {
        OSSL_HTTP_REQ_CTX_free(http);
        BIO_free_all(bio);
        OPENSSL_free_wrapper(host);
        OPENSSL_free_wrapper(port);
        OPENSSL_free_wrapper(path);
        OCSP_BASICRESP_free(basic);
        OCSP_RESPONSE_free(response);
        OCSP_REQUEST_free(request); // owns the id once added
        // Without this flag the id would be freed twice, once with the request and once here.
        if (!id_in_request)
            OCSP_CERTID_free(id);
        X509_free(issuer);
        X509_STORE_CTX_free(store_context);
        X509_email_free(responders);
    }

    X509_STORE_CTX* store_context = nullptr;
    X509* issuer = nullptr;
    // The responder URLs read from the certificate; the chosen url can point into this stack, so
    // the stack must live until the URL has been parsed.
    STACK_OF(OPENSSL_STRING)* responders = nullptr;
    OCSP_CERTID* id = nullptr;
    bool id_in_request = false;
    OCSP_REQUEST* request = nullptr;
    // Host, port and path are allocated by OCSP_parse_url and freed by the destructor.
    char* host = nullptr;
    char* port = nullptr;
    char* path = nullptr;
    // The head of the BIO chain: either the plain connection or the TLS BIO pushed on top of it.
    BIO* bio = nullptr;
    OSSL_HTTP_REQ_CTX* http = nullptr;
    OCSP_RESPONSE* response = nullptr;
    OCSP_BASICRESP* basic = nullptr;
};

// Finds the issuer by name only, with no signature check, and returns a borrowed pointer with no
// added reference. For example, with a chain of [leaf, intermediate] whose leaf issuer name equals
// the intermediate's subject, the intermediate is returned; the certificate itself is skipped by
// pointer, so a self-issued certificate is not taken as its own issuer.
X509* issuerInChain(X509* certificate, STACK_OF(X509) * chain)
{
    X509_NAME* issuer_name = X509_get_issuer_name(certificate);
    for (int i = 0; i < sk_X509_num(chain); i++)
    {
        X509* candidate = sk_X509_value(chain, i);
        if (candidate != certificate && X509_NAME_cmp(X509_get_subject_name(candidate), issuer_name) == 0)
            return candidate;
    }
    return nullptr;
}

// Connects (with TLS when asked, the responder's name checked) and posts the
// request; the whole exchange ends at the deadline.
OCSP_RESPONSE* exchange(OcspQuery& query, bool use_tls)
{
    // A single deadline covers the whole HTTP read loop, however many waits it takes.
    const time_t deadline = time(nullptr) + ocsp_exchange_timeout_seconds;
    BIO* connection = BIO_new_connect(query.host);
    if (connection == nullptr)
        return nullptr;
    BIO_set_conn_port(connection, query.port);
    // Non-blocking, so the read loop below can wait for I/O and give up at the deadline instead of
    // blocking.
    BIO_set_nbio(connection, 1);
    // Stored before any TLS setup, so that on a failure below the destructor still frees the
    // connection.
    query.bio = connection;
    if (use_tls)
    {
        // SNI carries the responder's name, SSL_set1_host makes the certificate check match it,
        // and SSL_VERIFY_PEER makes a failed check end the handshake.
        BIO* tls = createSslBio(true);
        SSL* ssl = nullptr;
        if (tls == nullptr || BIO_get_ssl(tls, &ssl) != 1 || ssl == nullptr)
        {
            BIO_free(tls);
            return nullptr;
        }
        SSL_set_tlsext_host_name(ssl, query.host);
        SSL_set1_host(ssl, query.host);
        SSL_set_verify(ssl, SSL_VERIFY_PEER, nullptr);
        // BIO_push returns the TLS BIO, which becomes the head of the chain, so reads and writes
        // go through TLS.
        query.bio = BIO_push(tls, connection);
    }
    // Retries every 100 ms until the connection is made or the timeout passes; a result of zero or
    // less means it failed or ran out of time.
    if (BIO_do_connect_retry(query.bio, ocsp_exchange_timeout_seconds, 100) <= 0)
    {
        syslog(LOG_ERR, "Failed to connect to %s:%s %s", query.host, query.port, use_tls ? "using TLS" : "using TCP");
        return nullptr;
    }
    query.http = OSSL_HTTP_REQ_CTX_new(query.bio, query.bio, 0);
    // POST with no server in the request line, so the line carries only the path, and the Host
    // header is added by hand; an ASN.1 body of any content type is expected, and the connection
    // is not kept alive.
    if (query.http == nullptr ||
        OSSL_HTTP_REQ_CTX_set_request_line(query.http, 1, nullptr, nullptr, query.path) != 1 ||
        OSSL_HTTP_REQ_CTX_add1_header(query.http, "Host", query.host) != 1 ||
        OSSL_HTTP_REQ_CTX_set_expected(query.http, nullptr, 1, ocsp_exchange_timeout_seconds, 0) != 1 ||
        OSSL_HTTP_REQ_CTX_set1_req(query.http, "application/ocsp-request", ASN1_ITEM_rptr(OCSP_REQUEST),
                                   reinterpret_cast<const ASN1_VALUE*>(query.request)) != 1)
        return nullptr;
    OCSP_RESPONSE* response = nullptr;
    for (;;)
    {
        // Returns 1 with a decoded response, 0 on an error, and -1 while more I/O is needed; a
        // decoded response belongs to the caller, which stores it in the query.
        const int rc = OSSL_HTTP_REQ_CTX_nbio_d2i(query.http, reinterpret_cast<ASN1_VALUE**>(&response),
                                                  ASN1_ITEM_rptr(OCSP_RESPONSE));
        if (rc != -1)
            return rc == 1 ? response : nullptr;
        // BIO_wait returns 1 when the BIO is ready, 0 on a timeout and -1 on an error, so only
        // readiness repeats the loop.
        if (time(nullptr) >= deadline || BIO_wait(query.bio, deadline, 100) <= 0)
            return nullptr;
    }
}
} // namespace

// The steps run in order: find the issuer, choose the responder, build the request, sign it,
// exchange it, then check the response's status, nonce, signature, the certificate's entry and its
// time window. Every failure logs its message and returns false, and the query's destructor frees
// whatever was made.
bool ocspVerify(X509* certificate, STACK_OF(X509) * chain, SSL_CTX* context, const char* responder_url, bool nonce,
                long skew, long max_age)
{
    OcspQuery query;
    // With a null context, the default context's store supplies both the issuer lookup and the
    // trust used for the response signature.
    SSL_CTX* chosen = context != nullptr ? context : defaultContext();
    X509_STORE* store = chosen != nullptr ? SSL_CTX_get_cert_store(chosen) : nullptr;
    query.store_context = X509_STORE_CTX_new();
    if (certificate == nullptr || store == nullptr || query.store_context == nullptr ||
        X509_STORE_CTX_init(query.store_context, store, certificate, chain) != 1)
    {
        printLine("OCSP unable to create store");
        return false;
    }

    // An issuer taken from the chain is borrowed, so it gets its own reference to match the
    // destructor's X509_free; the store lookup already returns one.
    query.issuer = issuerInChain(certificate, chain);
    if (query.issuer != nullptr)
        X509_up_ref(query.issuer);
    else if (X509_STORE_CTX_get1_issuer(&query.issuer, query.store_context, certificate) != 1)
        query.issuer = nullptr;
    if (query.issuer == nullptr)
    {
        printLine("OCSP unable to get issuer");
        return false;
    }

    // An explicit URL wins; otherwise the first OCSP URL named in the certificate is used, and an
    // empty string counts the same as none.
    const char* url = responder_url;
    if (url == nullptr || url[0] == '\0')
    {
        query.responders = X509_get1_ocsp(certificate);
        url = sk_OPENSSL_STRING_num(query.responders) > 0 ? sk_OPENSSL_STRING_value(query.responders, 0) : nullptr;
    }
    if (url == nullptr || url[0] == '\0')
    {
        printLine("OCSP no responder specified");
        return false;
    }

    // The id is built from SHA-1 hashes of the issuer's name and key plus the certificate's
    // serial, and the responder must answer for exactly this id.
    query.id = OCSP_cert_to_id(EVP_sha1(), certificate, query.issuer);
    if (query.id == nullptr)
    {
        printLine("OCSP no id");
        return false;
    }
    query.request = OCSP_REQUEST_new();
    // OCSP_request_add0_id hands the id to the request only when it succeeds, so the flag is set
    // afterwards.
    if (query.request == nullptr || OCSP_request_add0_id(query.request, query.id) == nullptr)
    {
        printLine("OCSP no id");
        return false;
    }
    query.id_in_request = true;
    // A null value asks the library for a random nonce of its default length.
    if (nonce)
        OCSP_request_add1_nonce(query.request, nullptr, -1);

    // The request is signed with the local key pair, so without one the query stops before any
    // connection is made.
    const KeyCertificatePair local = getPrivateKeyAndCert();
    if (local.key() == nullptr || local.certificate() == nullptr)
    {
        printLine("OCSP no key/certificate pair available");
        return false;
    }
    int use_tls = 0;
    // use_tls becomes nonzero for an https URL.
    if (OCSP_parse_url(url, &query.host, &query.port, &query.path, &use_tls) != 1)
    {
        printLine("OCSP couldn't parse responder URL");
        return false;
    }
    // Signed with SHA-1 and flags 0, so the signer's certificate goes into the request and no
    // other certificates are added.
    if (OCSP_request_sign(query.request, local.certificate(), local.key(), EVP_sha1(), nullptr, 0) != 1)
    {
        printLine("OCSP unable to sign request");
        return false;
    }

    query.response = exchange(query, use_tls != 0);
    if (query.response == nullptr)
    {
        printLine("OCSP no response");
        return false;
    }
    // Any status but successful, such as tryLater, ends the check here.
    const int response_status = OCSP_response_status(query.response);
    if (response_status != OCSP_RESPONSE_STATUS_SUCCESSFUL)
    {
        printLine("OCSP response failure: %d", response_status);
        return false;
    }
    query.basic = OCSP_response_get1_basic(query.response);
    if (query.basic == nullptr)
    {
        printLine("OCSP failed to get basic: %s", lastErrorReason());
        return false;
    }
    // Returns 1 only when both nonces are present and equal; a response without a nonce (-1) or
    // with a different one (0) is rejected.
    if (nonce && OCSP_check_nonce(query.request, query.basic) != 1)
    {
        printLine("OCSP response without nonce");
        return false;
    }
    // Checks the response's signature and the signer's chain against the store, with the caller's
    // chain given as extra certificates.
    if (OCSP_basic_verify(query.basic, chain, store, 0) <= 0)
    {
        if (sk_X509_num(OCSP_resp_get0_certs(query.basic)) <= 0)
            zq_printf("OCSP no certificates in basic response\n");
        printLine("OCSP basic check failed: %s", lastErrorReason());
        return false;
    }
    int status = -1;
    int reason = -1;
    ASN1_GENERALIZEDTIME* revoked_at = nullptr;
    ASN1_GENERALIZEDTIME* this_update = nullptr;
    ASN1_GENERALIZEDTIME* next_update = nullptr;
    // Looked up by the same id that was sent in the request.
    if (OCSP_resp_find_status(query.basic, query.id, &status, &reason, &revoked_at, &this_update, &next_update) != 1)
    {
        printLine("OCSP failed to get status: %s", lastErrorReason());
        return false;
    }
    // skew allows that many seconds of clock difference; max_age -1 skips the age limit. For
    // example, a thisUpdate 3 seconds ahead of local time passes with a skew of 5.
    if (OCSP_check_validity(this_update, next_update, skew, max_age) != 1)
    {
        printLine("OCSP failed validity check: %s", lastErrorReason());
        return false;
    }
    // Soft errors left by earlier steps are dropped, so they do not appear in the caller's later
    // error reports.
    ERR_clear_error();
    if (status == V_OCSP_CERTSTATUS_REVOKED)
    {
        printLine("OCSP certficate revoked");
        return false;
    }
    // A responder that knows nothing of the certificate vouches for nothing.
    if (status != V_OCSP_CERTSTATUS_GOOD)
    {
        printLine("OCSP certificate status unknown");
        return false;
    }
    return true;
}

// Adapts a vector to an OpenSSL stack; null entries are skipped, and the stack only borrows the
// certificates, so sk_X509_free releases the stack but not the certificates.
bool ocspVerify(X509* certificate, const std::vector<X509*>& chain, SSL_CTX* context, const char* responder_url,
                bool nonce, long skew, long max_age)
{
    STACK_OF(X509)* stack = sk_X509_new_null();
    if (stack == nullptr)
        return false;
    for (X509* entry : chain)
        if (entry != nullptr)
            sk_X509_push(stack, entry);
    const bool verified = ocspVerify(certificate, stack, context, responder_url, nonce, skew, max_age);
    sk_X509_free(stack);
    return verified;
}
} // namespace Ssl
