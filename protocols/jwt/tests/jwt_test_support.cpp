/*
 * Builds the keys, certificates, temporary directories and shell helpers the token tests use. Keys
 * and certificates are made in memory with OpenSSL and returned as raw pointers the caller frees,
 * and the PEM readers return null when the file cannot be opened. newCertificate keeps one serial
 * counter for the whole process, so each certificate it makes gets a new serial number. TempDir
 * relies on run and shellQuoted: its directory is removed by a shell rm on the quoted path.
 */
#include "protocols/jwt/tests/jwt_test_support.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

namespace jwt_test
{
TempDir::TempDir()
{
    // mkdtemp replaces the six X characters in place and creates the directory; on failure m_path
    // stays empty.
    char pattern[] = "/tmp/zq_jwt_XXXXXX";
    const char* made = mkdtemp(pattern);
    if (made == nullptr)
    {
        ADD_FAILURE() << "mkdtemp failed";
        return;
    }
    m_path = made;
}

TempDir::~TempDir()
{
    // An empty path means creation failed, so there is nothing to remove.
    if (!m_path.empty())
    {
        run("rm -rf " + shellQuoted(m_path));
    }
}

std::string shellQuoted(const std::string& text)
{
    // Wraps the text in single quotes; each embedded quote closes the quoting, adds an escaped
    // quote and reopens it, so it's becomes 'it'\''s'.
    std::string out = "'";
    for (char c : text)
    {
        if (c == '\'')
            out += "'\\''";
        else
            out += c;
    }
    return out + "'";
}

std::string run(const std::string& command, int* status)
{
    std::string output;
    // Only the command's standard output is read; its standard error is not captured.
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr)
    {
        ADD_FAILURE() << "cannot run " << command;
        return output;
    }
    char chunk[4096];
    size_t n;
    // Reads in 4096-byte chunks until fread returns 0 at the end of the output.
    while ((n = fread(chunk, 1, sizeof(chunk), pipe)) > 0)
    {
        output.append(chunk, n);
    }
    // pclose returns a wait status, as waitpid does, not a bare exit code, and that raw value is
    // what status receives.
    const int result = pclose(pipe);
    if (status != nullptr)
    {
        *status = result;
    }
    return output;
}

std::string readFile(const std::string& path)
{
    // Reads the whole file as bytes; a file that cannot be opened gives an empty string.
    std::ifstream in(path, std::ios::binary);
    std::stringstream data;
    data << in.rdbuf();
    return data.str();
}

void writeFile(const std::string& path, const std::string& data)
{
    std::ofstream out(path, std::ios::binary);
    out << data;
}

EVP_PKEY* newRsaKey(int bits)
{
    return EVP_RSA_gen(static_cast<unsigned int>(bits));
}

EVP_PKEY* newEcKey()
{
    // The key is on the P-256 curve.
    return EVP_EC_gen("P-256");
}

X509* newCertificate(EVP_PKEY* key, const char* name, EVP_PKEY* issuerKey, X509* issuer, bool ca)
{
    X509* certificate = X509_new();
    // Version value 2 means X.509 v3, which extensions such as basic constraints require.
    X509_set_version(certificate, 2);
    static long serial = 1;
    ASN1_INTEGER_set(X509_get_serialNumber(certificate), serial++);
    // The certificate is valid from 3600 seconds before now until 86400 seconds after.
    X509_gmtime_adj(X509_getm_notBefore(certificate), -3600);
    X509_gmtime_adj(X509_getm_notAfter(certificate), 86400);
    X509_set_pubkey(certificate, key);
    X509_NAME* subject = X509_get_subject_name(certificate);
    X509_NAME_add_entry_by_txt(subject, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(name), -1, -1, 0);
    // Without an issuer, the certificate names itself as issuer and is self-signed.
    X509_set_issuer_name(certificate, issuer != nullptr ? X509_get_subject_name(issuer) : subject);
    if (ca)
    {
        X509V3_CTX context;
        X509V3_set_ctx_nodb(&context);
        // The extension context takes the issuer certificate, or the certificate itself when it is
        // self-signed.
        X509V3_set_ctx(&context, issuer != nullptr ? issuer : certificate, certificate, nullptr, nullptr, 0);
        X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &context, NID_basic_constraints, "critical,CA:TRUE");
        X509_add_ext(certificate, extension, -1);
        X509_EXTENSION_free(extension);
    }
    // Signed with SHA-256 by issuerKey when given, otherwise by its own key; issuerKey need not
    // belong to issuer, which the forgery test relies on.
    X509_sign(certificate, issuerKey != nullptr ? issuerKey : key, EVP_sha256());
    return certificate;
}

EVP_PKEY* readPrivateKey(const std::string& path)
{
    FILE* file = fopen(path.c_str(), "r");
    if (file == nullptr)
        return nullptr;
    EVP_PKEY* key = PEM_read_PrivateKey(file, nullptr, nullptr, nullptr);
    fclose(file);
    return key;
}

EVP_PKEY* readPublicKey(const std::string& path)
{
    FILE* file = fopen(path.c_str(), "r");
    if (file == nullptr)
        return nullptr;
    EVP_PKEY* key = PEM_read_PUBKEY(file, nullptr, nullptr, nullptr);
    fclose(file);
    return key;
}

X509* readCertificate(const std::string& path)
{
    FILE* file = fopen(path.c_str(), "r");
    if (file == nullptr)
        return nullptr;
    X509* certificate = PEM_read_X509(file, nullptr, nullptr, nullptr);
    fclose(file);
    return certificate;
}

std::vector<uint8_t> derOf(X509* certificate)
{
    unsigned char* der = nullptr;
    // With der null, i2d_X509 allocates the buffer itself; a negative length on failure gives an
    // empty vector.
    const int length = i2d_X509(certificate, &der);
    std::vector<uint8_t> out(der, der + (length > 0 ? length : 0));
    OPENSSL_free(der);
    return out;
}

std::string flipped(const std::string& token, size_t position)
{
    std::string out = token;
    // A becomes B and any other character becomes A, so the result always differs; position must
    // be less than the token's length.
    out[position] = out[position] == 'A' ? 'B' : 'A';
    return out;
}
} // namespace jwt_test
