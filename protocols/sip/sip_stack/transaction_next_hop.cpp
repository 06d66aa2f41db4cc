// The next hop of a client transaction: which target text to resolve, a
// literal address at once, otherwise the SRV service names by transport and
// the call's Microsoft settings, then the host name, one look-up per query.
#include <cctype>
#include <cstring>
#include <strings.h>

#include "common/text_utils/zq_string_utils.h"
#include "common/zq_environment/zq_environment_assert.h"
#include "protocols/sip/sip_stack/call_data.h"
#include "protocols/sip/sip_stack/sip_stack.h"
#include "protocols/sip/sip_stack/transaction.h"

namespace Sip
{

namespace
{

// This endpointType value switches a call to the Microsoft SRV names below, in the same way that
// m_microsoftSrvLookups does.
constexpr uint32_t kEndpointTypeMicrosoft = 1;

// Compares with strncasecmp at each position in turn. An empty wanted matches at the first
// character of non-empty text. Empty text never matches.
const char* findCaseInsensitive(const char* text, const char* wanted)
{
    size_t n = strlen(wanted);
    for (const char* p = text; *p != '\0'; ++p)
        if (strncasecmp(p, wanted, n) == 0)
            return p;
    return nullptr;
}

// The host part of a route entry: after "ms-fe=", else after "<", up to the next semicolon.
bool hostFromRoute(const char* line, char* out, size_t size)
{
    const char* start = strstr(line, "ms-fe=");
    if (start != nullptr) {
        start += 6;
    } else {
        start = strchr(line, '<');
        if (start == nullptr)
            return false;
        ++start;
    }
    const char* end = strchr(start, ';');
    if (end == nullptr)
        return false;
    zq_string_copy(out, static_cast<uint32_t>(size), start, static_cast<uint32_t>(end - start));
    return true;
}

} // namespace

const char* Transaction::dnsStateToString() const
{
    // The array is indexed by m_dnsState, so its order must follow the DNS_STATE_* numbering. Any
    // value past the last entry prints "INVALID".
    static const char* const kNames[] = {"IDLE",
                                         "RESOLVING_SIPINTERNALTLS_TCP",
                                         "RESOLVING_SIPFEDERATIONTLS_TCP",
                                         "RESOLVING_SIPS_TCP",
                                         "RESOLVING_SIP_TLS",
                                         "RESOLVING_SIP_TCP",
                                         "RESOLVING_SIP_UDP",
                                         "RESOLVING_HOSTNAME",
                                         "RESOLVED",
                                         "FAILED"};
    return m_dnsState < sizeof(kNames) / sizeof(kNames[0]) ? kNames[m_dnsState] : "INVALID";
}

// Each resolving state maps to its own helper, so every SRV service and the host-name look-up keep
// separate results and separate performedLookup flags. IDLE, RESOLVED, FAILED and unknown values
// give nullptr.
TransactionDnsClientHelper* Transaction::dnsClient(uint32_t state)
{
    switch (state) {
    case DNS_STATE_RESOLVING_SIPINTERNALTLS_TCP:
        return &m_dnsInternalTls;
    case DNS_STATE_RESOLVING_SIPFEDERATIONTLS_TCP:
        return &m_dnsFederationTls;
    case DNS_STATE_RESOLVING_SIPS_TCP:
        return &m_dnsSipsTcp;
    case DNS_STATE_RESOLVING_SIP_TLS:
        return &m_dnsSipTls;
    case DNS_STATE_RESOLVING_SIP_TCP:
        return &m_dnsSipTcp;
    case DNS_STATE_RESOLVING_SIP_UDP:
        return &m_dnsSipUdp;
    case DNS_STATE_RESOLVING_HOSTNAME:
        return &m_dnsHostname;
    default:
        return nullptr;
    }
}

void Transaction::resetDnsClients()
{
    // Walks every value from the first SRV state to the host-name state and dereferences
    // dnsClient's result without a check. Every value in that range must therefore stay a
    // resolving state that has a helper.
    for (uint32_t state = DNS_STATE_RESOLVING_SIPINTERNALTLS_TCP; state <= DNS_STATE_RESOLVING_HOSTNAME; ++state)
        dnsClient(state)->reset();
}

bool Transaction::useInternalTlsDnsSrv() const
{
    // Internal-TLS SRV is used only over a TLS provider. A call flagged for Microsoft look-ups, or
    // with a Microsoft endpoint type, always qualifies. Otherwise the method decides: every
    // REGISTER qualifies, SUBSCRIBE only when provisioning is present, and SERVICE only when MRAS
    // is present or C3P is set.
    if (m_provider == nullptr || m_provider->getType() != NetworkProvider::NETWORK_PROVIDER_TYPE_TLS)
        return false;
    if (m_call != nullptr &&
        (m_call->m_microsoftSrvLookups || m_call->m_callInformation.endpointType == kEndpointTypeMicrosoft))
        return true;
    switch (m_method) {
    case METHOD_REGISTER:
        return true;
    case METHOD_SUBSCRIBE:
        return m_provisioningPresent;
    case METHOD_SERVICE:
        return m_mrasPresent || m_c3p;
    default:
        return false;
    }
}

bool Transaction::useFederationTlsDnsSrv() const
{
    // Federation-TLS SRV needs both a TLS provider and a call. Any one of the three call flags
    // then enables it.
    if (m_provider == nullptr || m_provider->getType() != NetworkProvider::NETWORK_PROVIDER_TYPE_TLS ||
        m_call == nullptr)
        return false;
    return m_call->m_assertedVerificationHeader || m_call->m_microsoftSrvLookups ||
           m_call->m_callInformation.endpointType == kEndpointTypeMicrosoft;
}

bool Transaction::useSipsTcpSrv() const
{
    // Without a call, _sips._tcp is allowed. A call under Microsoft settings skips it, which on
    // TLS lets _sip._tls take its place in getRemoteAddressFromUri.
    if (m_call == nullptr)
        return true;
    return !m_call->m_microsoftSrvLookups && m_call->m_callInformation.endpointType != kEndpointTypeMicrosoft;
}

bool Transaction::getRemoteAddressFromCallRecordRoute(char* out, size_t size,
                                                      NetworkProvider::NETWORK_PROVIDER_TYPE type)
{
    // Fails when there is no stored, non-empty route set; the routes[0] fallback below relies on
    // this check.
    if (m_call == nullptr || !m_call->m_routeSetStored || m_call->m_routeSet.empty())
        return false;
    const char* wanted = nullptr;
    // Providers other than UDP, TCP and TLS use no route at all.
    switch (type) {
    case NetworkProvider::NETWORK_PROVIDER_TYPE_UDP:
        wanted = "transport=udp";
        break;
    case NetworkProvider::NETWORK_PROVIDER_TYPE_TCP:
        wanted = "transport=tcp";
        break;
    case NetworkProvider::NETWORK_PROVIDER_TYPE_TLS:
        wanted = "transport=tls";
        break;
    default:
        return false;
    }
    const RecordRouteList& routes = m_call->m_routeSet;
    // The first route whose text names the provider's transport wins, ignoring case. A matching
    // route with no semicolon after its host is passed over. Example on TLS: routes
    // "<sip:a;transport=tcp;lr>" then "<sip:b;transport=TLS;lr>" give "sip:b".
    for (uint32_t i = 0; i < routes.size(); ++i) {
        const char* line = routes[i].line;
        if (line != nullptr && findCaseInsensitive(line, wanted) != nullptr && hostFromRoute(line, out, size))
            return true;
    }
    // With no usable match, the first route is used whatever its transport.
    return routes[0].line != nullptr && hostFromRoute(routes[0].line, out, size);
}

RemoteAddressResultCode Transaction::getRemoteAddressFromUri(IpAddress* address, uint16_t* port, const char* text,
                                                             size_t length,
                                                             NetworkProvider::NETWORK_PROVIDER_TYPE type,
                                                             const DnsRemoteAddressProperties* properties)
{
    const char* p = text;
    const char* end = text + length;
    // A display name in quotes goes first.
    if (const char* quote = static_cast<const char*>(memchr(p, '"', size_t(end - p)))) {
        const char* second = static_cast<const char*>(memchr(quote + 1, '"', size_t(end - quote - 1)));
        p = second ? second + 1 : quote + 1;
    }
    while (p < end && isspace(static_cast<unsigned char>(*p)))
        ++p;
    while (end > p && isspace(static_cast<unsigned char>(end[-1])))
        --end;
    // A name-address: the URI inside its angle brackets.
    if (p < end && *p == '<')
        ++p;
    if (end - p > 5 && strncasecmp(p, "sips:", 5) == 0)
        p += 5;
    else if (end - p >= 4 && strncasecmp(p, "sip:", 4) == 0)
        p += 4;
    if (const char* at = static_cast<const char*>(memchr(p, '@', size_t(end - p))))
        p = at + 1;
    // Parameters are cut off before the '>' check, so when parameters are present the bracket goes
    // with them. Without parameters, the bracket is trimmed in the next step.
    if (const char* semicolon = static_cast<const char*>(memchr(p, ';', size_t(end - p))))
        end = semicolon;
    // A name-address leaves its closing bracket behind.
    if (end > p && end[-1] == '>')
        --end;

    const bool tls = type == NetworkProvider::NETWORK_PROVIDER_TYPE_TLS;
    uint16_t literalPort = 0;
    // Only text that can be a literal goes to the address parser (which
    // reports what it cannot read); host names go to DNS.
    bool literal = p < end;
    // isxdigit also admits the letters a–f. A name made only of those letters, dots and colons
    // therefore reaches the parser, and if the parser refuses it, it falls through to DNS.
    for (const char* c = p; c < end && literal; ++c)
        literal = isxdigit(static_cast<unsigned char>(*c)) || *c == '.' || *c == ':' || *c == '[' || *c == ']';
    if (literal && (ipAddressFromString(address, &literalPort, p, size_t(end - p), false) ||
                    ipAddressFromString(address, p, size_t(end - p)))) {
        *port = literalPort ? literalPort : tls ? 5061 : 5060;
        return REMOTE_ADDRESS_KNOWN;
    }

    // The call's DNS rule limits which address families are requested, and the fatal assert stops
    // on any rule above IPv6. Without a call, both families are requested.
    Dns::RESULT_TYPE families = Dns::RESULT_IPV4_AND_IPV6;
    if (m_call != nullptr) {
        ZQ_FATAL_ASSERT(m_call->m_dnsRule <= DNS_RESOLUTION_RULE_IPV6);
        if (m_call->m_dnsRule == DNS_RESOLUTION_RULE_IPV4)
            families = Dns::RESULT_IPV4;
        else if (m_call->m_dnsRule == DNS_RESOLUTION_RULE_IPV6)
            families = Dns::RESULT_IPV6;
    }
    char host[512];
    zq_string_copy(host, sizeof(host), p, static_cast<uint32_t>(end - p));

    struct Step
    {
        uint32_t state;
        const char* service;
    };
    // Each call starts at most one look-up: the first SRV service, in the order below, whose
    // helper has not looked up yet. The TLS order is internal TLS, then federation TLS, then
    // either _sips._tcp or, when sipsTcp is off, _sip._tls. Other transports try _sip._tcp first
    // and add _sip._udp only for a UDP provider, so a TCP provider goes from _sip._tcp straight to
    // the host name.
    Step step{DNS_STATE_IDLE, nullptr};
    if (tls) {
        if (properties->internalTls && !m_dnsInternalTls.performedLookup())
            step = {DNS_STATE_RESOLVING_SIPINTERNALTLS_TCP, "_sipinternaltls._tcp"};
        else if (properties->federationTls && !m_dnsFederationTls.performedLookup())
            step = {DNS_STATE_RESOLVING_SIPFEDERATIONTLS_TCP, "_sipfederationtls._tcp"};
        else if (properties->sipsTcp && !m_dnsSipsTcp.performedLookup())
            step = {DNS_STATE_RESOLVING_SIPS_TCP, "_sips._tcp"};
        else if (!properties->sipsTcp && !m_dnsSipTls.performedLookup())
            step = {DNS_STATE_RESOLVING_SIP_TLS, "_sip._tls"};
    } else {
        if (!m_dnsSipTcp.performedLookup())
            step = {DNS_STATE_RESOLVING_SIP_TCP, "_sip._tcp"};
        else if (type == NetworkProvider::NETWORK_PROVIDER_TYPE_UDP && !m_dnsSipUdp.performedLookup())
            step = {DNS_STATE_RESOLVING_SIP_UDP, "_sip._udp"};
    }
    // m_dnsState changes only after the resolver has taken the look-up. If the resolver refuses,
    // FAILED is returned and the state is left unchanged.
    if (step.service != nullptr) {
        if (!dnsClient(step.state)->srvLookup(host, step.service, families))
            return REMOTE_ADDRESS_FAILED;
        m_dnsState = step.state;
        return REMOTE_ADDRESS_LOOKUP_STARTED;
    }
    // Once every applicable SRV service and the host name have been looked up, the chain is spent.
    // The result stays FAILED until the helpers are reset.
    if (m_dnsHostname.performedLookup())
        return REMOTE_ADDRESS_FAILED;
    if (!m_dnsHostname.hostnameLookup(host, families, tls))
        return REMOTE_ADDRESS_FAILED;
    m_dnsState = DNS_STATE_RESOLVING_HOSTNAME;
    return REMOTE_ADDRESS_LOOKUP_STARTED;
}

RemoteAddressResultCode Transaction::clientGetRemoteAddress(IpAddress* address, uint16_t* port, bool beyondNatProxy)
{
    // The properties are computed afresh on each call, so a change to the call's Microsoft flags
    // affects the next SRV step.
    DnsRemoteAddressProperties properties{};
    properties.internalTls = useInternalTlsDnsSrv();
    properties.federationTls = useFederationTlsDnsSrv();
    properties.sipsTcp = useSipsTcpSrv();
    ipAddressMakeInvalid(address);
    *port = 0;
    // No provider counts as TCP, which skips the TLS services and _sip._udp.
    NetworkProvider::NETWORK_PROVIDER_TYPE type =
        m_provider ? m_provider->getType() : NetworkProvider::NETWORK_PROVIDER_TYPE_TCP;

    // Targets are checked in priority order: the NAT proxy (unless beyondNatProxy), a route from
    // the call's route set, the call's proxy, the remote contact, then the request URI. Only the
    // first one present is tried.
    if (!beyondNatProxy && m_call != nullptr && m_call->m_natProxyAddress[0] != '\0') {
        // A nonzero cached port marks a resolved NAT proxy. This works because a known result
        // always carries a port, either literal or default.
        if (m_natProxyPort != 0) {
            *address = m_natProxyAddress;
            *port = m_natProxyPort;
            return REMOTE_ADDRESS_KNOWN;
        }
        RemoteAddressResultCode code = getRemoteAddressFromUri(
            address, port, m_call->m_natProxyAddress, strlen(m_call->m_natProxyAddress), type, &properties);
        // Only literal addresses are cached here. A started look-up leaves the cache empty, so the
        // next call runs this branch again.
        if (code == REMOTE_ADDRESS_KNOWN) {
            m_natProxyAddress = *address;
            m_natProxyPort = *port;
        }
        return code;
    }
    char route[4096];
    // Route text is resolved on every call and is never cached.
    if (getRemoteAddressFromCallRecordRoute(route, sizeof(route), type))
        return getRemoteAddressFromUri(address, port, route, strlen(route), type, &properties);
    if (m_call != nullptr && m_call->m_proxyAddress[0] != '\0') {
        if (m_call->m_resolvedProxyPort != 0) {
            *address = m_call->m_resolvedProxy;
            *port = m_call->m_resolvedProxyPort;
            return REMOTE_ADDRESS_KNOWN;
        }
        RemoteAddressResultCode code = getRemoteAddressFromUri(address, port, m_call->m_proxyAddress,
                                                               strlen(m_call->m_proxyAddress), type, &properties);
        // m_destinationIsCallProxy is set only when the proxy text resolves during this call, not
        // when the cached value is reused.
        if (code == REMOTE_ADDRESS_KNOWN) {
            m_call->m_resolvedProxy = *address;
            m_call->m_resolvedProxyPort = *port;
            m_destinationIsCallProxy = true;
        }
        return code;
    }
    if (m_call != nullptr && m_call->m_remoteContactUri[0] != '\0')
        return getRemoteAddressFromUri(address, port, m_call->m_remoteContactUri, strlen(m_call->m_remoteContactUri),
                                       type, &properties);
    return getRemoteAddressFromUri(address, port, m_requestUri, strlen(m_requestUri), type, &properties);
}

} // namespace Sip
