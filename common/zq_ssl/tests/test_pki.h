// A throw-away PKI made with the openssl tool once per test process: a root,
// an intermediate that issues the leaves and signs OCSP answers, and leaves
// for the checks (names, expiry, revocation, unknown to the responder).
#pragma once

#include <openssl/x509.h>

#include <cstdint>
#include <string>

namespace zq_ssl_test
{
struct Pki
{
    std::string root;         // the temporary directory holding everything
    std::string dir;          // the PKI's files
    std::string work_dir;     // the tests' working directory (cacert.pem, privkey.pem, cabundle.pem)
    uint16_t ocsp_port = 0;   // named in the leaves' authority information access
    std::string path(const std::string& name) const { return dir + "/" + name; }
};

// Made on first use; the process then runs in work_dir with Ssl::initialise done.
const Pki& pki();
// Loads a PEM certificate file (caller frees).
X509* loadCertificate(const std::string& path);
// Runs the OCSP responder for the PKI's index on its port (once per process).
void ensureOcspResponder();
// The test configuration: replaces the configuration with this JSON object
// (stored under "config").
void setConfiguration(const std::string& json);
} // namespace zq_ssl_test
