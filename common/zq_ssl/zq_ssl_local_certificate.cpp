// The local certificate and key: run-time loading, generation and access.
#include "common/text_utils/zq_printf.h"
#include "common/text_utils/zq_text_encoders.h"
#include "common/zq_environment/zq_environment_assert.h"
#include "common/zq_ssl/zq_ssl.h"
#include "common/zq_ssl/zq_ssl_internal.h"

#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

#include <cstdio>
#include <cstring>

namespace Ssl
{
namespace
{
// Because of the &&, the key is not installed when the certificate is refused.
bool installKeyAndCertificate(SSL_CTX* context, EVP_PKEY* key, X509* certificate)
{
    return SSL_CTX_use_certificate(context, certificate) == 1 && SSL_CTX_use_PrivateKey(context, key) == 1;
}

bool loadFiles(SSL_CTX* context, const char* chain_file, const char* key_file)
{
    // A null context or path returns false before any file is read.
    return context != nullptr && chain_file != nullptr && key_file != nullptr &&
           SSL_CTX_use_certificate_chain_file(context, chain_file) == 1 &&
           SSL_CTX_use_PrivateKey_file(context, key_file, SSL_FILETYPE_PEM) == 1;
}

// A random positive serial of 159 bits, as issuing CAs use.
bool setRandomSerial(X509* certificate)
{
    // BN_RAND_TOP_ANY lets the top bit be zero, so the value is below 2^159 and fits a positive
    // DER integer of at most 20 octets.
    BIGNUM* number = BN_new();
    bool done = number != nullptr && BN_rand(number, 159, BN_RAND_TOP_ANY, BN_RAND_BOTTOM_ANY) == 1;
    if (done)
    {
        // Writes into the certificate's own serial field in place, so there is nothing extra to
        // free.
        ASN1_INTEGER* serial = BN_to_ASN1_INTEGER(number, X509_get_serialNumber(certificate));
        done = serial != nullptr;
    }
    BN_free(number);
    return done;
}

X509* readFirstCertificate(const char* path)
{
    if (path == nullptr || path[0] == '\0')
        return nullptr;
    FILE* file = fopen(path, "r");
    if (file == nullptr)
        return nullptr;
    // Only the first PEM certificate is read, so later certificates in a chain file are ignored;
    // parse errors are cleared from the queue.
    X509* certificate = PEM_read_X509(file, nullptr, nullptr, nullptr);
    fclose(file);
    ERR_clear_error();
    return certificate;
}

EVP_PKEY* readKeyFile(const char* path)
{
    if (path == nullptr || path[0] == '\0')
        return nullptr;
    FILE* file = fopen(path, "r");
    if (file == nullptr)
        return nullptr;
    EVP_PKEY* key = PEM_read_PrivateKey(file, nullptr, nullptr, nullptr);
    fclose(file);
    ERR_clear_error();
    return key;
}
} // namespace

// Takes its own reference on each non-null object, so the caller keeps and still frees its own;
// the fingerprint stays an empty string unless the SHA-1 digest succeeds.
KeyCertificatePair::KeyCertificatePair(EVP_PKEY* key, X509* certificate) : m_key(key), m_certificate(certificate)
{
    m_fingerprint[0] = '\0';
    if (m_key != nullptr)
        EVP_PKEY_up_ref(m_key);
    if (m_certificate != nullptr)
    {
        X509_up_ref(m_certificate);
        unsigned char digest[EVP_MAX_MD_SIZE];
        unsigned int length = 0;
        const EVP_MD* sha1 = EVP_get_digestbyname("sha1");
        if (sha1 != nullptr && X509_digest(m_certificate, sha1, digest, &length) == 1)
        {
            // One byte is held back for the terminator; a 20-byte SHA-1 digest yields 40 hex
            // characters, and the returned count places the terminator.
            const size_t written = writeHexByteArray(m_fingerprint, sizeof(m_fingerprint) - 1, digest, length);
            m_fingerprint[written] = '\0';
        }
    }
}

KeyCertificatePair::KeyCertificatePair(const KeyCertificatePair& other)
    : m_key(other.m_key), m_certificate(other.m_certificate)
{
    memcpy(m_fingerprint, other.m_fingerprint, sizeof(m_fingerprint));
    if (m_key != nullptr)
        EVP_PKEY_up_ref(m_key);
    if (m_certificate != nullptr)
        X509_up_ref(m_certificate);
}

// The other object's references are taken before the old ones are dropped, and the self-assignment
// check keeps an object from freeing what it is about to keep.
KeyCertificatePair& KeyCertificatePair::operator=(const KeyCertificatePair& other)
{
    if (this != &other)
    {
        if (other.m_key != nullptr)
            EVP_PKEY_up_ref(other.m_key);
        if (other.m_certificate != nullptr)
            X509_up_ref(other.m_certificate);
        EVP_PKEY_free(m_key);
        X509_free(m_certificate);
        m_key = other.m_key;
        m_certificate = other.m_certificate;
        memcpy(m_fingerprint, other.m_fingerprint, sizeof(m_fingerprint));
    }
    return *this;
}

KeyCertificatePair::~KeyCertificatePair()
{
    EVP_PKEY_free(m_key);
    X509_free(m_certificate);
}

// The default context is loaded first and the DTLS context only after it passes; if the DTLS load
// fails, the default context already holds the new files while the flag is set to false.
bool loadNewCertificateAndKey(const char* chain_file, const char* key_file)
{
    SSL_CTX* context = defaultContext();
    bool valid = loadFiles(context, chain_file, key_file) && SSL_CTX_check_private_key(context) == 1;
    if (valid)
        valid = loadFiles(dtlsContext(), chain_file, key_file);
    ERR_clear_error();
    setCertificateValid(valid);
    return valid;
}

bool loadNewCertificateAndKey(EVP_PKEY* key, X509* certificate)
{
    SSL_CTX* context = defaultContext();
    bool valid = context != nullptr && key != nullptr && certificate != nullptr &&
                 installKeyAndCertificate(context, key, certificate) && SSL_CTX_check_private_key(context) == 1;
    if (valid)
        valid = dtlsContext() != nullptr && installKeyAndCertificate(dtlsContext(), key, certificate);
    ERR_clear_error();
    setCertificateValid(valid);
    return valid;
}

// Touches only the context given and leaves the module's certificate flag unchanged.
bool loadNewCertificateAndKey(SSL_CTX* context, const char* chain_file, const char* key_file)
{
    const bool valid = loadFiles(context, chain_file, key_file) && SSL_CTX_check_private_key(context) == 1;
    ERR_clear_error();
    return valid;
}

bool generateCertificate(const char* common_name)
{
    SSL_CTX* context = defaultContext();
    if (context == nullptr || common_name == nullptr)
        return false;
    EVP_PKEY* key = EVP_RSA_gen(2048); // public exponent 65537
    X509* certificate = X509_new();
    // Version value 2 means an X.509 v3 certificate; notAfter is 432000 seconds, which is 5 days,
    // after notBefore, and notBefore is set to now.
    bool made = key != nullptr && certificate != nullptr && X509_set_version(certificate, 2) == 1 &&
                setRandomSerial(certificate) && X509_gmtime_adj(X509_getm_notBefore(certificate), 0) != nullptr &&
                X509_gmtime_adj(X509_getm_notAfter(certificate), 432000) != nullptr &&
                X509_set_pubkey(certificate, key) == 1;
    if (made)
    {
        X509_NAME* name = X509_get_subject_name(certificate);
        // The subject gets fixed country and organisation entries and the caller's UTF-8 common
        // name, and it is copied into the issuer, so the certificate is self-signed; SHA-256
        // signing comes last because the signature covers the names.
        made = X509_NAME_add_entry_by_txt(name, "C", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("GB"), -1,
                                          -1, 0) == 1 &&
               X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("Orvel"),
                                          -1, -1, 0) == 1 &&
               X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                                          reinterpret_cast<const unsigned char*>(common_name), -1, -1, 0) == 1 &&
               X509_set_issuer_name(certificate, name) == 1 &&
               X509_sign(certificate, key, EVP_sha256()) != 0;
    }
    bool installed = made && installKeyAndCertificate(context, key, certificate) &&
                     SSL_CTX_check_private_key(context) == 1;
    if (installed)
    {
        SSL_CTX* const dtlsContext = Ssl::dtlsContext();
        // Any mismatch on the DTLS context aborts the process through the assert that follows.
        installKeyAndCertificate(dtlsContext, key, certificate);
        ZQ_FATAL_ASSERT(SSL_CTX_check_private_key(dtlsContext));
        setCertificateValid(true);
    }
    ERR_clear_error();
    // The contexts hold their own references, so the local key and certificate are released on
    // success and on failure alike.
    EVP_PKEY_free(key);
    X509_free(certificate);
    return installed;
}

// get0 borrows the context's objects, and the pair takes its own references; without both in the
// context, the pair comes from the first certificate and the key in the configured files, either
// of which may be null.
KeyCertificatePair getPrivateKeyAndCert()
{
    SSL_CTX* context = defaultContext();
    X509* certificate = context != nullptr ? SSL_CTX_get0_certificate(context) : nullptr;
    EVP_PKEY* key = context != nullptr ? SSL_CTX_get0_privatekey(context) : nullptr;
    if (certificate != nullptr && key != nullptr)
        return KeyCertificatePair(key, certificate);
    // The pair has taken its own references, so the locally read objects are released before
    // returning.
    X509* file_certificate = readFirstCertificate(m_crt_path);
    EVP_PKEY* file_key = readKeyFile(m_key_path);
    KeyCertificatePair pair(file_key, file_certificate);
    EVP_PKEY_free(file_key);
    X509_free(file_certificate);
    return pair;
}

// In both branches the caller receives one reference of its own, which it releases with X509_free,
// or null.
X509* getDtlsCertificate()
{
    SSL_CTX* dtls = dtlsContext();
    X509* certificate = dtls != nullptr ? SSL_CTX_get0_certificate(dtls) : nullptr;
    if (certificate != nullptr)
    {
        X509_up_ref(certificate);
        return certificate;
    }
    return readFirstCertificate(m_crt_path);
}

void getSha1Fingerprint(X509* certificate, char* buffer, unsigned length)
{
    if (certificate == nullptr || buffer == nullptr)
        return;
    // Forty hex characters and a terminator need 41 bytes, so a buffer of 40 or fewer bytes only
    // prints a message and is left untouched.
    if (length <= 40)
    {
        zq_printf("Insufficient length of buffer to write SHA1 hex fingerprint");
        return;
    }
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int digest_length = 0;
    // A failed digest, or one that is not 20 bytes, leaves the buffer unchanged.
    if (X509_digest(certificate, EVP_sha1(), digest, &digest_length) != 1 || digest_length != 20)
        return;
    writeHexByteArray(buffer, 40, digest, digest_length);
    buffer[40] = '\0';
}
} // namespace Ssl
