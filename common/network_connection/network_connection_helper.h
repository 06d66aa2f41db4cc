// Outgoing connections by name: split an HTTP, HTTPS or H2L URI, resolve the
// host (SRV, address literal, address lookup) and connect by TCP or TLS to
// each candidate in turn until one answers.
#pragma once

#include "common/dns_resolver/dns_resolver.h"
#include "common/ip_address/ip_address.h"

#include <cstdint>

class LoggingInterface;
class NetworkSocket;

// Informational log lines of the helpers; a debugging switch, off.
extern bool network_connection_helper_trace_enabled;

constexpr uint32_t NETWORK_CONNECTION_MAX_HOST_LENGTH = 200;
constexpr uint32_t NETWORK_CONNECTION_MAX_TARGETS = 16;

struct NetworkConnectionDnsParameters
{
    // Blanks around it are ignored; may end in ":port"; an IPv6 literal may
    // stand in square brackets. Up to 200 characters are used.
    char host[NETWORK_CONNECTION_MAX_HOST_LENGTH + 1];
    Dns::RESULT_TYPE result_type;
    char service[32]; // SRV service such as "_sip._tcp"; empty for none
    bool resolve_addresses; // a plain address lookup is allowed
    uint32_t timeout_ms;    // per lookup
};

struct NetworkConnectionDnsResult
{
    union
    {
        Dns::SrvResult srv[NETWORK_CONNECTION_MAX_TARGETS];
        IpAddress addresses[NETWORK_CONNECTION_MAX_TARGETS];
    } targets;
    uint32_t count;
    bool is_srv;
    uint32_t port; // from the host text; written only when it carries one
};

// Starts with the fields of a resolution so that one can be resolved into it.
struct NetworkConnectionConnectParameters : NetworkConnectionDnsResult
{
    uint32_t default_port; // when neither the host text nor SRV gives one
    bool tls;
    char trusted_certificate_file[256]; // empty for the system's trust paths
    char sni_name[256];                 // empty for none
    int32_t ipv4_dscp;                  // 0 = socket default
    int32_t ipv6_traffic_class;         // 0 = socket default
    // Name the peer's certificate must carry; empty: the SNI name, and
    // without that the address connected to.
    char verify_host[NETWORK_CONNECTION_MAX_HOST_LENGTH + 1];
    // Set only by a policy that turns peer verification off explicitly.
    bool verification_off;
};

struct NetworkConnectionHttpUriDetails
{
    enum SCHEME : uint32_t
    {
        SCHEME_HTTP = 1,
        SCHEME_HTTPS = 2,
        SCHEME_H2L = 3,
    };

    bool tls;
    const char* host; // authority after any user information, port included
    uint32_t host_length;
    const char* path; // after the first '/', or null
    uint32_t path_length;
    const char* user_info; // written only when present
    uint32_t user_info_length;
    uint32_t scheme;
};

bool network_connection_helper_parse_http_uri(const char* uri, NetworkConnectionHttpUriDetails* details,
                                              bool allow_h2l);

// Splits ":port" off a host text in place (the colon becomes a NUL); false,
// host unchanged, when the text carries no port.
bool network_connection_helper_extract_port_number_override(uint32_t* port, char* host, uint32_t length);
bool network_connection_helper_extract_port_number_override(uint32_t* port, char* host);

bool NetworkConnectionHelperResolve(NetworkConnectionDnsResult* result, const NetworkConnectionDnsParameters* parameters,
                                    LoggingInterface* log, const char* trace_label);

// A connected socket that the caller owns and destroys, or null. connected
// (may be null) receives the address that answered.
NetworkSocket* NetworkConnectionHelperConnect(const NetworkConnectionConnectParameters* parameters,
                                              LoggingInterface* log, const char* description, IpAddress* connected);
