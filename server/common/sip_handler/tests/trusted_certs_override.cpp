// The trusted-certificate file the SIP transport verifies servers against in
// this test program: a test's own CA file, or none (the system store) as in the
// default configuration.
#include "server/common/sip_handler/tests/handler_test_support.h"

#include <mutex>

#include "common/zq_ssl/tls_policy.h"

namespace
{
std::mutex g_trusted_mutex;
std::string g_trusted;
} // namespace

namespace sip_handler_test
{
void setTrusted(const std::string& file)
{
    std::lock_guard<std::mutex> guard(g_trusted_mutex);
    g_trusted = file;
}
} // namespace sip_handler_test

namespace crypto::tls
{
std::string get_trusted_certs(const char*)
{
    std::lock_guard<std::mutex> guard(g_trusted_mutex);
    return g_trusted;
}
} // namespace crypto::tls
