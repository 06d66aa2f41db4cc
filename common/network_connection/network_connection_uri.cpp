// URI splitting and the ":port" suffix of a host text.
#include "common/network_connection/network_connection_helper.h"

#include "common/text_utils/zq_string_utils.h"

#include <cstring>
#include <strings.h>

bool network_connection_helper_trace_enabled = false;

namespace
{
// One accepted scheme: its prefix, the value stored in details and whether it implies TLS.
struct Scheme
{
    const char* prefix;
    uint32_t scheme;
    bool tls;
};

const Scheme kHttp = {"http://", NetworkConnectionHttpUriDetails::SCHEME_HTTP, false};
const Scheme kHttps = {"https://", NetworkConnectionHttpUriDetails::SCHEME_HTTPS, true};
const Scheme kH2l = {"h2l://", NetworkConnectionHttpUriDetails::SCHEME_H2L, true};

// The scheme prefix matches and something follows it.
bool has_scheme(const char* uri, size_t length, const Scheme& scheme)
{
    const size_t prefix_length = strlen(scheme.prefix);
    return length > prefix_length && strncasecmp(uri, scheme.prefix, prefix_length) == 0;
}
} // namespace

bool network_connection_helper_parse_http_uri(const char* uri, NetworkConnectionHttpUriDetails* details,
                                              bool allow_h2l)
{
    if (uri == nullptr || details == nullptr)
        return false;
    const size_t length = strlen(uri);
    const Scheme* scheme = nullptr;
    if (has_scheme(uri, length, kHttp))
        scheme = &kHttp;
    else if (has_scheme(uri, length, kHttps))
        scheme = &kHttps;
    else if (allow_h2l && has_scheme(uri, length, kH2l))
        scheme = &kH2l;
    if (scheme == nullptr)
        return false;

    const char* authority = uri + strlen(scheme->prefix);
    // The first '/' after the prefix ends the authority; without one, the authority runs to the
    // end.
    const char* slash = strchr(authority, '/');
    const char* authority_end = slash != nullptr ? slash : uri + length;

    // The last '@' of the authority ends the user information.
    const char* at = nullptr;
    // The last '@' is taken, so in "a@b@host" the user information is "a@b".
    for (const char* p = authority; p < authority_end; ++p)
    {
        if (*p == '@')
            at = p;
    }
    const char* host = at != nullptr ? at + 1 : authority;
    // Without a host there is nothing to connect to.
    if (host == authority_end)
        return false;

    details->scheme = scheme->scheme;
    details->tls = scheme->tls;
    if (at != nullptr)
    {
        details->user_info = authority;
        details->user_info_length = static_cast<uint32_t>(at - authority);
    }
    details->host = host;
    details->host_length = static_cast<uint32_t>(authority_end - host);
    if (slash != nullptr)
    {
        details->path = slash + 1;
        details->path_length = static_cast<uint32_t>(uri + length - (slash + 1));
    }
    else
    {
        details->path = nullptr;
        details->path_length = 0;
    }
    return true;
}

bool network_connection_helper_extract_port_number_override(uint32_t* port, char* host, uint32_t length)
{
    if (host == nullptr)
        return false;
    char* last_colon = nullptr;
    char* last_bracket = nullptr;
    uint32_t colons = 0;
    // The scan stops at length or at a NUL, whichever comes first.
    for (uint32_t i = 0; i < length && host[i] != '\0'; ++i)
    {
        if (host[i] == ':')
        {
            last_colon = host + i;
            ++colons;
        }
        else if (host[i] == ']')
            last_bracket = host + i;
    }
    if (last_colon == nullptr)
        return false;
    // host:port, [v6]:port, or a full eight-group address followed by :port.
    if (colons > 1 && colons != 8 && !(last_bracket != nullptr && last_colon == last_bracket + 1))
        return false;

    const char* digits = last_colon + 1;
    uint32_t digits_length = 0;
    while (digits + digits_length < host + length && digits[digits_length] != '\0')
        ++digits_length;
    uint32_t value = 0;
    // When the digits do not parse, false is returned before the NUL is written, so host is
    // unchanged.
    if (!parseToUnsigned(&value, digits, digits_length, 10))
        return false;
    *last_colon = '\0';
    if (port != nullptr)
        *port = value;
    return true;
}

bool network_connection_helper_extract_port_number_override(uint32_t* port, char* host)
{
    if (host == nullptr)
        return false;
    // The unbounded form scans until the NUL.
    return network_connection_helper_extract_port_number_override(port, host, zq_string_length(host));
}
