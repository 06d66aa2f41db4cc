// Certificates and keys to and from PEM text.
#include "common/zq_ssl/zq_ssl.h"

#include <openssl/err.h>
#include <openssl/pem.h>

#include <climits>

namespace Ssl
{
namespace
{
// BIO_new_mem_buf takes an int length, so longer text is refused; the BIO reads the caller's
// memory in place, and that memory must outlive it.
BIO* readOnlyBio(const char* text, size_t length)
{
    if (text == nullptr || length > INT_MAX)
        return nullptr;
    return BIO_new_mem_buf(text, static_cast<int>(length));
}
} // namespace

// Returns the PEM text, or an empty string on any failure, including a null certificate.
std::string writeX509(X509* certificate)
{
    std::string text;
    if (certificate == nullptr)
        return text;
    BIO* bio = BIO_new(BIO_s_mem());
    if (bio == nullptr)
        return text;
    if (PEM_write_bio_X509(bio, certificate) == 1)
    {
        char* data = nullptr;
        const long length = BIO_get_mem_data(bio, &data);
        if (length > 0 && data != nullptr)
            text.assign(data, static_cast<size_t>(length));
    }
    BIO_free(bio);
    // Clears any errors, so a failed write leaves nothing queued for the caller.
    ERR_clear_error();
    return text;
}

// Only the first certificate in the text is read; the rest is ignored, and null is returned on
// failure.
X509* readX509(const char* text, size_t length)
{
    BIO* bio = readOnlyBio(text, length);
    if (bio == nullptr)
        return nullptr;
    X509* certificate = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
    BIO_free(bio);
    ERR_clear_error();
    return certificate;
}

EVP_PKEY* readPrivateKey(const char* text, size_t length)
{
    BIO* bio = readOnlyBio(text, length);
    if (bio == nullptr)
        return nullptr;
    // No pass-phrase prompt: an encrypted key is simply not readable here.
    EVP_PKEY* key = PEM_read_bio_PrivateKey(bio, nullptr, [](char*, int, int, void*) { return 0; }, nullptr);
    BIO_free(bio);
    ERR_clear_error();
    // Only RSA keys are returned; any other key type is freed and read as null.
    if (key != nullptr && EVP_PKEY_get_base_id(key) != EVP_PKEY_RSA)
    {
        EVP_PKEY_free(key);
        return nullptr;
    }
    return key;
}
} // namespace Ssl
