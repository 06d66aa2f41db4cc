// Start-up and the process-wide TLS and DTLS contexts.
#include "common/text_utils/zq_printf.h"
#include "common/text_utils/zq_string_utils.h"
#include "common/zq_environment/zq_environment_assert.h"
#include "common/zq_ssl/tls_policy.h"
#include "common/zq_ssl/zq_ssl.h"
#include "common/zq_ssl/zq_ssl_compat.h"
#include "common/zq_ssl/zq_ssl_dh.h"
#include "common/zq_ssl/zq_ssl_internal.h"

#include <openssl/crypto.h>
#include <openssl/err.h>

#include <cstdio>
#include <cstdlib>

namespace Ssl
{
// Each path buffer holds 127 characters and a terminator; an empty string means no path, which
// makes the matching accessor return null.
char m_bun_path[128];
char m_crt_path[128];
char m_key_path[128];

namespace
{
// The module's own reference on each context; initialise frees and replaces both on every call.
SSL_CTX* default_context = nullptr;
SSL_CTX* dtls_context = nullptr;
// True only after the default context's private key matched its certificate; the reload and
// generation code elsewhere sets it through setCertificateValid.
bool certificate_valid = false;

const char* const kCipherList = "ECDH+AESGCM:DH+AESGCM:ECDH+AES256:DH+AES256:ECDH+AES128:DH+AES:RSA+AESGCM:RSA+AES:"
                                "ECDH+CHACHA20:!AESCCM:!AES256+SHA1:!aNULL:!MD5:!DSS:!3DES:!aDH:!aECDH";
// setCipherList picks this list while FIPS mode is on when a context is created, so a context
// keeps the list it was created with.
const char* const kFipsCipherList = "TLSv1.2+FIPS:kRSA+FIPS:!eNULL:!aNULL:!3DES:!DSS:!aDH:!aECDH";

void setCipherList(SSL_CTX* context)
{
    const int rc = SSL_CTX_set_cipher_list(context, compat::fipsModeOn() ? kFipsCipherList : kCipherList);
    // The library returns other than 1 when no cipher in the list can be used, and that is fatal
    // here.
    ZQ_FATAL_ASSERT(rc == 1);
}

// Loads a chain file and a key file; true when both loaded.
bool loadChainAndKey(SSL_CTX* context, const char* chain_file, const char* key_file)
{
    // Because of the &&, the key file is read only after the chain loaded, so a failure may leave
    // the chain installed without a key.
    const bool loaded = SSL_CTX_use_certificate_chain_file(context, chain_file) == 1 &&
                        SSL_CTX_use_PrivateKey_file(context, key_file, SSL_FILETYPE_PEM) == 1;
    // Missing files are reported through hasValidCertificate, not the error queue.
    ERR_clear_error();
    return loaded;
}

bool fileReadable(const char* path)
{
    FILE* file = fopen(path, "r");
    if (file == nullptr)
        return false;
    fclose(file);
    return true;
}
} // namespace

SSL_CTX* defaultContext()
{
    return default_context;
}

SSL_CTX* dtlsContext()
{
    return dtls_context;
}

void setCertificateValid(bool valid)
{
    certificate_valid = valid;
}

// The export flag is ignored; a key length of 3072 or 4096 picks that group, and any other length,
// 1024 for instance, gets the 2048-bit group.
DH* tmpDhCallback(SSL*, int, int key_length)
{
    return dhGroupForKeyLength(key_length);
}

// The order matters: FIPS mode is set before any context exists so that setCipherList sees it, the
// module's DH groups are built before contexts that hand them out through tmpDhCallback, and the
// paths are set before the certificate load that reads them.
void initialise(bool default_verification, const char*, bool zlib)
{
    printLine("Using %s", OpenSSL_version(OPENSSL_VERSION));

    OPENSSL_init_ssl(OPENSSL_INIT_LOAD_SSL_STRINGS | OPENSSL_INIT_LOAD_CRYPTO_STRINGS, nullptr);
    OPENSSL_init_ssl(0, nullptr);
    OPENSSL_init_crypto(OPENSSL_INIT_ADD_ALL_CIPHERS | OPENSSL_INIT_ADD_ALL_DIGESTS, nullptr);

    // A FIPS failure ends the process with exit status 1 before any context is created.
    if (fips_enabled())
    {
        if (!compat::fipsModeOn() && !compat::switchFipsModeOn())
        {
            printLine("FIPS mode failed to initialise: %s", lastErrorReason());
            exit(1);
        }
        printLine("FIPS mode enabled");
    }

    if (zlib)
    {
        // Registered only: every context of this module refuses compression
        // (SSL_OP_NO_COMPRESSION), which keeps compressed-record attacks out.
        if (compat::addZlibCompression())
            printLine("Ssl::initialise: succeeded in adding zlib compression");
        else
            printLine("Ssl::initialise: failed to add zlib compression");
        ERR_clear_error();
    }

    // A repeated start-up keeps the groups already built, since buildModuleDhGroups builds only
    // while all three groups are null.
    buildModuleDhGroups();

    zq_string_copy(m_key_path, sizeof(m_key_path), "privkey.pem");
    zq_string_copy(m_crt_path, sizeof(m_crt_path), "cacert.pem");
    // The bundle path stays empty, so ca_bundle_path returns null, unless cabundle.pem opens for
    // reading; these relative names resolve against the working directory.
    m_bun_path[0] = '\0';
    if (fileReadable("cabundle.pem"))
        zq_string_copy(m_bun_path, sizeof(m_bun_path), "cabundle.pem");

    // A repeated start-up drops this module's references only; connections
    // and callers keep theirs.
    SSL_CTX_free(dtls_context);
    SSL_CTX_free(default_context);
    // The single assert covers both contexts, so failing to create either one is fatal.
    dtls_context = createDtlsCtx();
    default_context = createSSL_CTX();
    ZQ_FATAL_ASSERT(dtls_context != nullptr && default_context != nullptr);

    // Reset before loading, so a repeated start-up whose files no longer load does not keep the
    // earlier true.
    certificate_valid = false;
    if (loadChainAndKey(default_context, m_crt_path, m_key_path))
        certificate_valid = SSL_CTX_check_private_key(default_context) == 1;
    ERR_clear_error();
    // The DTLS context gets the same files only after the default context's key matched its
    // certificate.
    if (certificate_valid)
        loadChainAndKey(dtls_context, m_crt_path, m_key_path);

    // Without default verification, the peer check that createSSL_CTX installed is replaced by
    // SSL_VERIFY_NONE.
    if (default_verification)
        set_verify(default_context, VERIFY_FLAG_ENFORCE, nullptr, nullptr);
    else
        // The caller chose an unverified default context explicitly.
        SSL_CTX_set_verify(default_context, SSL_VERIFY_NONE, nullptr);
}

SSL_CTX* createSSL_CTX()
{
    SSL_CTX* context = SSL_CTX_new(TLS_method());
    if (context == nullptr)
        return nullptr;
    // With TLS 1.3 off, this context negotiates at most TLS 1.2, and compression is off even when
    // zlib was registered.
    SSL_CTX_set_options(context, SSL_OP_NO_TLSv1_3 | SSL_OP_NO_SSLv3 | SSL_OP_DONT_INSERT_EMPTY_FRAGMENTS |
                                     SSL_OP_NO_COMPRESSION);
    compat::setTmpDhCallback(context, tmpDhCallback);
    setCipherList(context);
    // Verified against the system's trust paths, enforced, until set_verify
    // states the flags: an unconfigured peer check must not mean none.
    SSL_CTX_set_default_verify_paths(context);
    ERR_clear_error();
    markDefaultTrust(context);
    // SSL_VERIFY_CLIENT_ONCE only matters on the server side, where a client certificate is not
    // requested again on renegotiation.
    SSL_CTX_set_verify(context, SSL_VERIFY_PEER | SSL_VERIFY_CLIENT_ONCE, verifyCallback);
    return context;
}

SSL_CTX* createDtlsCtx()
{
    SSL_CTX* context = SSL_CTX_new(DTLS_method());
    if (context == nullptr)
        return nullptr;
    uint64_t options = SSL_OP_NO_SSLv3 | SSL_OP_NO_COMPRESSION;
    // Only an explicit older version opens DTLS 1.0; anything else keeps 1.2.
    const std::string minimum = crypto::tls::get_dtls_min_version();
    // For example, an empty setting or "1.2" sets SSL_OP_NO_DTLSv1, while "1.0" or "1.1" leaves
    // DTLS 1.0 open.
    if (minimum != "1.0" && minimum != "1.1")
        options |= SSL_OP_NO_DTLSv1;
    SSL_CTX_set_options(context, options);
    compat::setTmpDhCallback(context, tmpDhCallback);
    // Read-ahead is on because DTLS reads whole datagrams; unlike createSSL_CTX, this context gets
    // no verify mode or default trust here.
    SSL_CTX_set_read_ahead(context, 1);
    setCipherList(context);
    return context;
}

SSL_CTX* defaultSSL_CTX()
{
    // Each non-null result carries a new reference, which the caller releases with SSL_CTX_free;
    // the result is null before initialise.
    if (default_context != nullptr)
        SSL_CTX_up_ref(default_context);
    return default_context;
}

SSL* createSsl(SSL_CTX* context)
{
    // A null context falls back to the default one, but OCSP stapling is requested only for a
    // context passed in explicitly whose verify flags include VERIFY_FLAG_OCSP.
    SSL_CTX* chosen = context != nullptr ? context : default_context;
    if (chosen == nullptr)
        return nullptr;
    SSL* connection = SSL_new(chosen);
    if (connection != nullptr && context != nullptr && (getVerifyFlags(context) & VERIFY_FLAG_OCSP) != 0)
        SSL_set_tlsext_status_type(connection, TLSEXT_STATUSTYPE_ocsp);
    return connection;
}

SSL* createDtls()
{
    return dtls_context != nullptr ? SSL_new(dtls_context) : nullptr;
}

BIO* createSslBio(bool client)
{
    // BIO_new_ssl makes a new connection on the default context; a non-zero second argument
    // selects client mode.
    return default_context != nullptr ? BIO_new_ssl(default_context, client ? 1 : 0) : nullptr;
}

void setDtlsMaxVersion(const char* version)
{
    if (dtls_context == nullptr || version == nullptr)
        return;
    const std::string text(version);
    // "1.2" clears SSL_OP_NO_DTLSv1_2, "1.0" or "1" sets it, and any other text leaves the options
    // unchanged.
    if (text == "1.2")
        SSL_CTX_clear_options(dtls_context, SSL_OP_NO_DTLSv1_2);
    else if (text == "1.0" || text == "1")
        SSL_CTX_set_options(dtls_context, SSL_OP_NO_DTLSv1_2);
}

X509_STORE* getTrustStore()
{
    // The store belongs to the default context and is returned without an added reference.
    return default_context != nullptr ? SSL_CTX_get_cert_store(default_context) : nullptr;
}

const char* ca_bundle_path()
{
    return m_bun_path[0] != '\0' ? m_bun_path : nullptr;
}

const char* crt_path()
{
    return m_crt_path[0] != '\0' ? m_crt_path : nullptr;
}

const char* key_path()
{
    return m_key_path[0] != '\0' ? m_key_path : nullptr;
}

bool hasValidCertificate()
{
    return certificate_valid;
}

bool hasValidCertificate(SSL_CTX* context)
{
    // A context lacking either a certificate or a key fails the check, so it counts as invalid;
    // the error queue is emptied either way.
    const bool valid = context != nullptr && SSL_CTX_check_private_key(context) == 1;
    ERR_clear_error();
    return valid;
}
} // namespace Ssl
