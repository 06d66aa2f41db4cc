// Keys, certificates and outside programs for the token tests.
#pragma once

#include <openssl/types.h>

#include <string>
#include <vector>

namespace jwt_test
{
// A private directory under /tmp, removed with its files at destruction.
class TempDir
{
public:
    TempDir();
    ~TempDir();
    const std::string& path() const { return m_path; }
    std::string file(const std::string& name) const { return m_path + "/" + name; }

private:
    std::string m_path;
};

// Runs a shell command; its standard output, and its exit status through
// `status` when given.
std::string run(const std::string& command, int* status = nullptr);
std::string readFile(const std::string& path);
void writeFile(const std::string& path, const std::string& data);
// Single-quoted for the shell.
std::string shellQuoted(const std::string& text);

// New keys in memory.
EVP_PKEY* newRsaKey(int bits = 2048);
EVP_PKEY* newEcKey();
// A certificate for `key` named `name`, signed by `issuerKey` as `issuer`
// (itself when null); a CA when asked. Valid from an hour ago for a day.
X509* newCertificate(EVP_PKEY* key, const char* name, EVP_PKEY* issuerKey = nullptr, X509* issuer = nullptr,
                     bool ca = false);
EVP_PKEY* readPrivateKey(const std::string& path);
EVP_PKEY* readPublicKey(const std::string& path);
X509* readCertificate(const std::string& path);
std::vector<uint8_t> derOf(X509* certificate);

// The token with the character at `position` replaced by another of the
// base64url alphabet.
std::string flipped(const std::string& token, size_t position);
} // namespace jwt_test
