// Trust and peer-verification settings of a context.
#include "common/ip_address/ip_address.h"
#include "common/zq_ssl/zq_ssl.h"
#include "common/zq_ssl/zq_ssl_checks.h"
#include "common/zq_ssl/zq_ssl_internal.h"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509_vfy.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

namespace Ssl
{
namespace
{
// Marks a stored flags value, so that flags 0 differ from "never set".
constexpr intptr_t kFlagsPresent = intptr_t(1) << 40;

// Each index is made once per process, on the first call, through static initialisation.
int flagsIndex()
{
    static const int index = SSL_CTX_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
    return index;
}

// Runs when a context is freed, releasing the bundle path copy stored in it.
void freeBundlePath(void*, void* pointer, CRYPTO_EX_DATA*, int, long, void*)
{
    free(pointer);
}

// The OCSP callback's bundle path, owned by the context so that it lives
// exactly as long as the callback can use it.
int bundlePathIndex()
{
    static const int index = SSL_CTX_get_ex_new_index(0, nullptr, nullptr, nullptr, freeBundlePath);
    return index;
}

// Set on contexts whose store holds only the system's trust paths, put
// there so that a new context verifies; a bundle file replaces them.
int defaultTrustIndex()
{
    static const int index = SSL_CTX_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
    return index;
}

// Purpose 0 leaves the purpose unchanged, 1 selects the TLS client purpose, 2 the server purpose,
// and any other value fails. A zero-length host name and an invalid address are skipped, so any
// part left unset is simply not applied.
bool applyParameters(SSL_CTX* context, const VerifyParameters* parameters)
{
    X509_VERIFY_PARAM* param = SSL_CTX_get0_param(context);
    if (parameters == nullptr || param == nullptr)
        return true;
    if (parameters->purpose == 1 || parameters->purpose == 2)
    {
        const int purpose = parameters->purpose == 1 ? X509_PURPOSE_SSL_CLIENT : X509_PURPOSE_SSL_SERVER;
        if (X509_VERIFY_PARAM_set_purpose(param, purpose) != 1)
        {
            printLine("Failed to set verification purpose %d", parameters->purpose);
            return false;
        }
    }
    else if (parameters->purpose != 0)
    {
        printLine("Failed to set verification purpose %d", parameters->purpose);
        return false;
    }
    if (parameters->host_name.length != 0)
    {
        // An embedded NUL is refused by the library rather than cut short.
        if (parameters->host_name.pointer == nullptr ||
            X509_VERIFY_PARAM_set1_host(param, parameters->host_name.pointer, parameters->host_name.length) != 1)
        {
            std::string shown = parameters->host_name.pointer != nullptr
                                    ? std::string(parameters->host_name.pointer, parameters->host_name.length)
                                    : std::string();
            printLine("Failed to set verification hostname \"%s\"", shown.c_str());
            return false;
        }
    }
    if (ipAddressIsValid(&parameters->ip_address))
    {
        // A version 4 address is checked as 4 bytes and any other valid address as 16.
        const size_t length = parameters->ip_address.type == IpAddress::IP_ADDRESS_V4 ? 4 : 16;
        if (X509_VERIFY_PARAM_set1_ip(param, parameters->ip_address.address, length) != 1)
        {
            printLine("Failed to set verification IP address %s",
                      ipAddressToStdString(&parameters->ip_address).c_str());
            return false;
        }
    }
    return true;
}

// Extracted certificates stay valid for the rest of the process.
std::mutex retained_mutex;
// Held through a pointer that this file never deletes, so the certificates stay referenced during
// static destruction.
std::vector<X509*>* retained_certificates = new std::vector<X509*>();
} // namespace

// Only the marker's address matters, as a non-null value in the slot; being static, it stays valid
// for every context.
void markDefaultTrust(SSL_CTX* context)
{
    static int marker = 1;
    SSL_CTX_set_ex_data(context, defaultTrustIndex(), &marker);
}

// An empty slot reads as 0, which lacks the presence bit, so it means enforce. For example, flags
// 0 are stored as 1<<40 and read back as 0, which turns enforcement off.
long getVerifyFlags(const SSL_CTX* context)
{
    if (context == nullptr)
        return VERIFY_FLAG_ENFORCE;
    const intptr_t stored = reinterpret_cast<intptr_t>(SSL_CTX_get_ex_data(context, flagsIndex()));
    // Never configured: verification is enforced.
    if ((stored & kFlagsPresent) == 0)
        return VERIFY_FLAG_ENFORCE;
    return static_cast<long>(stored & ~kFlagsPresent);
}

// Logs every failure the library reports; unless the context's flags enforce verification, it
// returns 1, so the handshake goes on despite the failure. Without a connection in the store
// context, verification is enforced.
int verifyCallback(int preverified, X509_STORE_CTX* store_context)
{
    SSL* connection = static_cast<SSL*>(
        X509_STORE_CTX_get_ex_data(store_context, SSL_get_ex_data_X509_STORE_CTX_idx()));
    const long flags = connection != nullptr ? getVerifyFlags(SSL_get_SSL_CTX(connection)) : VERIFY_FLAG_ENFORCE;
    if (!preverified)
    {
        X509* certificate = X509_STORE_CTX_get_current_cert(store_context);
        const int error = X509_STORE_CTX_get_error(store_context);
        const int depth = X509_STORE_CTX_get_error_depth(store_context);
        char subject[256];
        oneLineName(certificate != nullptr ? X509_get_subject_name(certificate) : nullptr, subject);
        if (error == X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT)
        {
            char issuer[256];
            oneLineName(certificate != nullptr ? X509_get_issuer_name(certificate) : nullptr, issuer);
            printLine("verify: depth %d, certificate subject %s, issuer %s: unable to get issuer certificate", depth,
                      subject, issuer);
        }
        else
            printLine("verify: depth %d, certificate subject %s: %s", depth, subject,
                      X509_verify_cert_error_string(error));
    }
    if ((flags & VERIFY_FLAG_ENFORCE) != 0)
        return preverified;
    return 1;
}

// Steps run in order: trust source, expected identity, verify mode, stored flags, the optional
// OCSP callback, then the partial-chain flag. A failure returns false and leaves the earlier steps
// in place.
bool set_verify(SSL_CTX* context, long flags, const char* bundle_path, const VerifyParameters* parameters)
{
    if (context == nullptr)
        return false;
    if (bundle_path != nullptr)
    {
        // The bundle is the whole trust: the system's paths must not widen it.
        if (SSL_CTX_get_ex_data(context, defaultTrustIndex()) != nullptr)
        {
            // SSL_CTX_set_cert_store frees the old store, and clearing the mark means a later
            // bundle adds to this store instead of replacing it again.
            X509_STORE* fresh = X509_STORE_new();
            if (fresh == nullptr)
                return false;
            SSL_CTX_set_cert_store(context, fresh);
            SSL_CTX_set_ex_data(context, defaultTrustIndex(), nullptr);
        }
        // If the bundle fails to load and enforcement is off, the error is dropped and setup goes
        // on with the store as it is.
        if (SSL_CTX_load_verify_locations(context, bundle_path, nullptr) != 1)
        {
            if ((flags & VERIFY_FLAG_ENFORCE) != 0)
            {
                printLine("Failed to get trust bundle: %s", lastErrorReason());
                ERR_clear_error();
                return false;
            }
            ERR_clear_error();
        }
    }
    else
    {
        // Without a bundle, the system's default trust paths are added; a failure there is
        // ignored.
        SSL_CTX_set_default_verify_paths(context);
        ERR_clear_error();
    }
    // The expected identity holds whatever the trust source is.
    if (!applyParameters(context, parameters))
        return false;

    // SSL_VERIFY_CLIENT_ONCE only affects a server, which then does not ask for the client's
    // certificate again on renegotiation.
    SSL_CTX_set_verify(context, SSL_VERIFY_PEER | SSL_VERIFY_CLIENT_ONCE, verifyCallback);

    // Only the low 32 bits are kept, and bit 40 marks the slot as set. For example, flags 0x3 are
    // stored as 0x10000000003.
    const intptr_t stored = static_cast<intptr_t>(flags & 0xffffffffL) | kFlagsPresent;
    if (SSL_CTX_set_ex_data(context, flagsIndex(), reinterpret_cast<void*>(stored)) != 1)
    {
        printLine("Failed to set ex data: %s", lastErrorReason());
        return false;
    }

    if ((flags & VERIFY_FLAG_OCSP) != 0)
    {
        // With no bundle, the copy stays null, and the callback then judges staples against the
        // context's store.
        char* path_copy = nullptr;
        if (bundle_path != nullptr)
        {
            path_copy = strdup(bundle_path);
            if (path_copy == nullptr)
                return false;
        }
        // Replacing the slot frees the previous copy through its free callback.
        void* previous = SSL_CTX_get_ex_data(context, bundlePathIndex());
        // The new copy is stored before the old one is released, so a failure leaves the context's
        // current path in place.
        if (SSL_CTX_set_ex_data(context, bundlePathIndex(), path_copy) != 1)
        {
            free(path_copy);
            printLine("Failed to set ex data: %s", lastErrorReason());
            return false;
        }
        free(previous);
        SSL_CTX_set_tlsext_status_cb(context, ocsp_resp_cb);
        // The callback's argument is the same pointer that the context's slot owns, so it stays
        // valid until the slot is replaced or the context is freed.
        SSL_CTX_set_tlsext_status_arg(context, path_copy);
    }

    X509_STORE* store = SSL_CTX_get_cert_store(context);
    // With this flag, a trusted intermediate is enough to anchor a chain; nothing here ever clears
    // it from the store.
    if ((flags & VERIFY_FLAG_PARTIAL_CHAIN) != 0 && store != nullptr)
        X509_STORE_set_flags(store, X509_V_FLAG_PARTIAL_CHAIN);
    return true;
}

bool set_verify(long flags, const char* bundle_path, const VerifyParameters* parameters)
{
    // The DTLS context is left untouched when the default context fails.
    if (!set_verify(defaultContext(), flags, bundle_path, parameters))
        return false;
    return set_verify(dtlsContext(), flags, bundle_path, parameters);
}

bool set_verify(SSL_CTX* context, const char* pem_bundle, size_t pem_length, long flags, const char* bundle_path,
                const VerifyParameters* parameters)
{
    // The PEM certificates are added on top of whatever trust set_verify set up; a null or empty
    // PEM text leaves its result unchanged.
    const bool applied = set_verify(context, flags, bundle_path, parameters);
    if (!applied || pem_bundle == nullptr)
        return applied;
    if (pem_length == 0)
        return true;
    X509_STORE* store = SSL_CTX_get_cert_store(context);
    if (store == nullptr)
        return false;
    BIO* bio = BIO_new_mem_buf(pem_bundle, static_cast<int>(pem_length));
    if (bio == nullptr)
        return false;
    while (X509* certificate = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr))
    {
        // A certificate that cannot be added, such as a duplicate, is only logged, and the rest
        // are still read.
        if (X509_STORE_add_cert(store, certificate) != 1)
            printLine("One of the certificates of the bundle provided couldn't be added");
        X509_free(certificate);
    }
    BIO_free(bio);
    ERR_clear_error(); // the end of the text
    return true;
}

// The bundle is first loaded into a scratch context under the same flags, and the file is then
// read again. The returned pointers are the same ones kept in the retained list, and the caller
// gets no extra reference. With enforcement off, a bundle that failed to load still reaches the
// fopen, and the result can be empty.
std::vector<X509*> extract_certificates_from_bundle(long flags, const char* bundle_path)
{
    std::vector<X509*> certificates;
    SSL_CTX* scratch = createSSL_CTX();
    if (scratch == nullptr)
        return certificates;
    const bool loads = set_verify(scratch, flags, bundle_path, nullptr);
    SSL_CTX_free(scratch);
    if (!loads || bundle_path == nullptr)
        return certificates;
    FILE* file = fopen(bundle_path, "r");
    if (file == nullptr)
        return certificates;
    while (X509* certificate = PEM_read_X509(file, nullptr, nullptr, nullptr))
        certificates.push_back(certificate);
    fclose(file);
    ERR_clear_error();
    // The lock serialises appends to the shared list from several threads.
    std::lock_guard<std::mutex> lock(retained_mutex);
    retained_certificates->insert(retained_certificates->end(), certificates.begin(), certificates.end());
    return certificates;
}
} // namespace Ssl
