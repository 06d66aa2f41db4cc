// URI splitting and port extraction on arbitrary text.
#include "common/network_connection/network_connection_helper.h"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

// Treats the input as a URI; __builtin_trap turns a host or path that points outside the string
// into a crash the fuzzer reports.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string uri(reinterpret_cast<const char*>(data), size);
    NetworkConnectionHttpUriDetails details;
    // Zeroed first because the parser writes user_info only when the URI has one.
    memset(&details, 0, sizeof(details));
    const bool allow_h2l = size > 0 && (data[0] & 1) != 0;
    if (network_connection_helper_parse_http_uri(uri.c_str(), &details, allow_h2l))
    {
        const char* end = uri.c_str() + uri.size();
        if (details.host < uri.c_str() || details.host + details.host_length > end)
            __builtin_trap();
        if (details.path != nullptr && details.path + details.path_length > end)
            __builtin_trap();
        std::string host(details.host, details.host_length);
        uint32_t port = 0;
        network_connection_helper_extract_port_number_override(&port, host.data(),
                                                               static_cast<uint32_t>(host.size()));
    }
    // The splitter writes a NUL into its buffer, so it works on a copy rather than on uri.
    std::string copy(uri);
    uint32_t port = 0;
    network_connection_helper_extract_port_number_override(&port, copy.data());
    return 0;
}
