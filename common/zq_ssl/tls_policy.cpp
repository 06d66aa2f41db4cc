#include "common/zq_ssl/tls_policy.h"

#include "common/config_reader/config_reader.h"

#include <optional>

namespace crypto::tls
{
namespace
{
// std::string(nullptr) throws the logic error a null use name deserves.
std::string useKey(const char* name, const char* leaf)
{
    return std::string("config.tls.") + std::string(name) + leaf;
}

std::optional<int32_t> readFlags(const char* name)
{
    return getConfigReader()->readConfigIntValue(useKey(name, ".flags"));
}
} // namespace

// Weak so that a program with its own policy answers can replace these.
__attribute__((weak)) int get_tls_flags(const char* name)
{
    // Enforcing unless the configuration says otherwise.
    return readFlags(name).value_or(1);
}

__attribute__((weak)) std::string get_trusted_certs(const char* name)
{
    // A trusted file is never offered while verification is off.
    if (readFlags(name).value_or(1) == 0)
        return std::string();
    const std::optional<std::string> trusted = getConfigReader()->readConfigStringValue(useKey(name, ".trusted"));
    if (!trusted || trusted->empty())
        return std::string();
    return "/certs/" + *trusted;
}

__attribute__((weak)) std::string get_cipher_string(const char* name)
{
    const std::optional<std::string> ciphers =
        getConfigReader()->readConfigStringValue(useKey(name, ".cipher_string"));
    if (!ciphers || ciphers->empty())
        return std::string();
    return *ciphers + ":!aDH:!aECDH:!SEED:!eNULL:!aNULL:!ARIA:!AESCCM8";
}

__attribute__((weak)) std::string get_tls_min_version(const char* name)
{
    return getConfigReader()->readConfigStringValue(useKey(name, ".tls_min_version")).value_or("1.2");
}

__attribute__((weak)) std::string get_dtls_min_version()
{
    return getConfigReader()->readConfigStringValue("config.tls.dtls.min_version").value_or("1.2");
}
} // namespace crypto::tls
