// Arbitrary bytes as a DER certificate through the name checks, as PEM text
// through the readers, and split in two as a name and a certificate pattern.
#include "common/zq_ssl/zq_ssl.h"
#include "common/zq_ssl/zq_ssl_checks.h"

#include <openssl/err.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const unsigned char* cursor = data;
    X509* certificate = d2i_X509(nullptr, &cursor, static_cast<long>(size));
    if (certificate != nullptr)
    {
        for (const char* name : {"host.example.test", "a.b.example.test", "127.0.0.1", "::1", "*.example.test"})
        {
            Ssl::validate_remote_hostname(name, certificate, false);
            Ssl::validate_remote_hostname(name, certificate, true);
            Ssl::validate_cname(name, certificate);
        }
        Ssl::validate_principal_name("user@example.test", certificate);
        char fingerprint[41];
        Ssl::getSha1Fingerprint(certificate, fingerprint, sizeof(fingerprint));
        Ssl::KeyCertificatePair pair(nullptr, certificate);
        Ssl::writeX509(certificate);
        X509_free(certificate);
    }

    const char* text = reinterpret_cast<const char*>(data);
    X509_free(Ssl::readX509(text, size));
    EVP_PKEY_free(Ssl::readPrivateKey(text, size));

    const void* split = memchr(data, 0, size);
    const size_t name_length = split != nullptr ? static_cast<const uint8_t*>(split) - data : size;
    const size_t rest = split != nullptr ? size - name_length - 1 : 0;
    // Copies, so that reads past either part are caught.
    const std::string name(text, name_length);
    const std::string pattern(split != nullptr ? text + name_length + 1 : "", rest);
    Ssl::matchCertificateName(name.data(), name.size(), pattern.data(), pattern.size());
    ERR_clear_error();
    return 0;
}
