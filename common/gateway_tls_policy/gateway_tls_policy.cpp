#include "common/gateway_tls_policy/gateway_tls_policy.h"

#include <string>

#include "common/config_reader/config_reader.h"
#include "common/zq_ssl/tls_policy.h"
#include "common/zq_ssl/zq_ssl.h"

// C linkage from the header's declaration: the link option names it unmangled.
int zq_gateway_tls_policy_anchor = 1;

namespace crypto::tls
{

std::string get_trusted_certs(const char*)
{
    return std::string();
}

// No 3DES: its 64-bit blocks are open to birthday attacks on long connections.
std::string get_cipher_string(const char*)
{
    return "ECDH+AESGCM:DH+AESGCM:ECDH+AES256:DH+AES256:ECDH+AES128:DH+AES:RSA+AESGCM:RSA+AES:!aNULL:!MD5:!DSS";
}

// Peers are always verified.
int get_tls_flags(const char*)
{
    return 1;
}

std::string get_tls_min_version(const char*)
{
    return "1.2";
}

std::string get_dtls_min_version()
{
    return "1.2";
}

} // namespace crypto::tls

bool fips_enabled()
{
    return getConfigReader()->readConfigBoolValue("config.fips.enabled").value_or(false);
}
