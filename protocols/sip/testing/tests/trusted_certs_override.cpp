// The trusted-certificate file the application layer's SIP over TLS verifies
// servers against in this test program: a test's own CA file, or none (the
// system store) as in the default configuration.
#include <mutex>
#include <string>

#include "common/zq_ssl/tls_policy.h"
#include "protocols/sip/testing/tests/real_tcp_transport.h"

namespace
{
std::mutex g_trusted_mutex;
std::string g_trusted;
} // namespace

namespace UsageTest
{
void setTrustedCertificates(const std::string& file)
{
    std::lock_guard<std::mutex> guard(g_trusted_mutex);
    g_trusted = file;
}
} // namespace UsageTest

namespace crypto::tls
{
std::string get_trusted_certs(const char*)
{
    std::lock_guard<std::mutex> guard(g_trusted_mutex);
    return g_trusted;
}
} // namespace crypto::tls
