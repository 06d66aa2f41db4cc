// The plain record of TLS settings that users fill for each TLS socket and server.
#pragma once

#include <cstdint>
#include <string>

#include <boost/optional.hpp>

#include "common/ip_address/ip_address.h"

namespace async_network {

enum SSLVerifyMode : uint32_t
{
    SSL_VERIFY_MODE_NONE = 0,
    SSL_VERIFY_MODE_PEER = 1,
    SSL_VERIFY_MODE_PEER_REQUIRE_CERT = 2,
    SSL_VERIFY_MODE_PEER_CLIENT_ONCE = 3,
};

struct SSLContext
{
    // 1: TLS 1.1 and 1.2; 2: TLS 1.2 only; other: TLS 1.0 to 1.2.
    uint32_t min_tls_version = 0;
    SSLVerifyMode verify_mode = SSL_VERIFY_MODE_NONE;
    // 1: a chain ending at a trusted intermediate is accepted.
    uint32_t partial_chain = 0;
    bool insert_empty_fragments = false;
    std::string ca_file;
    std::string certificate_file;
    std::string chain_file;
    std::string full_chain_file;
    std::string private_key_file;
    // Empty: the built-in list (its FIPS form in FIPS mode).
    std::string cipher_list;
    std::string verify_host;
    IpAddress verify_ip{};
    // 0 none, 1 TLS client, 2 TLS server.
    uint32_t verify_purpose = 0;
};

// The TLS library's verification flags for a mode; nothing for an invalid mode.
boost::optional<int> convert_mode(SSLVerifyMode mode);

} // namespace async_network
