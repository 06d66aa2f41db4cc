/*
 * Each TransactionDnsClientHelper runs one asynchronous look-up for a transaction. srvLookup or
 * hostnameLookup stores the name, splitting off any ":port", then starts the resolver and keeps
 * its handle. Resolver threads deliver results and then either lookupComplete or timeout, and each
 * of those flags the transaction through signalDnsUpdatePending. The transaction's thread later
 * reads the chosen address and port with getSrvRecordAddressPort or getHostnameAddressPort.
 * Results, counters and flags are shared between these threads under the stack's DNS mutex, and
 * reset clears them before a new message.
 */
#include "protocols/sip/sip_stack/transaction_dns_client.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "common/logging/logging_interface.h"
#include "common/text_utils/zq_string_utils.h"
#include "common/zq_environment/zq_environment_assert.h"
#include "common/zq_environment/zq_environment_mutex.h"
#include "protocols/sip/sip_stack/call_data.h"
#include "protocols/sip/sip_stack/sip_stack.h"
#include "protocols/sip/sip_stack/transaction.h"

namespace Sip
{

namespace
{
// A "host:port" name: the port as a number, or 0 when the text after the
// colon is not one.
uint16_t portFromName(const char* name, size_t* hostLength)
{
    // strchr finds the first colon, so a name with several colons, such as "fe80::1", fails the
    // number test and keeps its full length with port 0.
    const char* colon = strchr(name, ':');
    *hostLength = strlen(name);
    if (colon == nullptr || colon[1] == '\0')
        return 0;
    char* end = nullptr;
    unsigned long port = strtoul(colon + 1, &end, 10);
    // This rejects a port with no digits, with trailing text (for example "host:50x") or above
    // 65535, and then the whole name counts as the host.
    if (end == colon + 1 || *end != '\0' || port > 65535)
        return 0;
    *hostLength = size_t(colon - name);
    return static_cast<uint16_t>(port);
}
// The address as a trace shows it: IPv6 in brackets.
struct AddressText
{
    // The buffer holds the 64-byte plain form plus two brackets, so the bracketed text is never
    // cut.
    explicit AddressText(const IpAddress* address)
    {
        char plain[64];
        const int length = int(ipAddressToString(plain, sizeof(plain), address));
        if (address->type == IpAddress::IP_ADDRESS_V6)
            snprintf(text, sizeof(text), "[%.*s]", length, plain);
        else
            snprintf(text, sizeof(text), "%.*s", length, plain);
    }
    char text[72];
};
} // namespace

// srv decides which of the two look-up kinds the client may start, and the asserts enforce it. tls
// sets the default port: 5061 with it, 5060 without.
TransactionDnsClientHelper::TransactionDnsClientHelper(Transaction* transaction, bool srv, bool tls)
    : m_transaction(transaction), m_stack(transaction->getStack()), m_srv(srv), m_tls(tls)
{
}

TransactionDnsClientHelper::~TransactionDnsClientHelper()
{
    // A look-up still held is cancelled before the client's memory goes.
    forgetLookup();
}

// Cancels the lookup, or, when it has completed or timed out, waits out the
// resolver's call into this client that may still be running (it marks the
// lookup done before it signals the transaction): the resolver runs every call
// back under the lock its cancel takes, and a finished lookup's handle matches
// nothing any more. Called outside m_dns_mutex for the same reason.
void TransactionDnsClientHelper::forgetLookup()
{
    zq_mutex_lock(m_stack->dnsMutex(), __FILE__, __LINE__);
    Dns::DnsLookup* lookup = m_lookup;
    zq_mutex_unlock(m_stack->dnsMutex(), __FILE__, __LINE__);
    // A null handle means no look-up was started or cancelLookup already cleared it, so the
    // resolver is not called.
    if (lookup != nullptr && Dns::getResolver() != nullptr)
        Dns::getResolver()->cancelLookup(lookup);
}

const char* TransactionDnsClientHelper::tracingName() const
{
    return m_transaction->getTracingName();
}

void TransactionDnsClientHelper::storeName(const char* name)
{
    size_t hostLength = 0;
    // For example, "proxy:5070" stores "proxy" with an override of 5070, while a plain "proxy"
    // stores an override of 0, and the default port applies later.
    m_portOverride = portFromName(name, &hostLength);
    zq_string_copy(m_name, sizeof(m_name), name, static_cast<uint32_t>(hostLength));
}

bool TransactionDnsClientHelper::srvLookup(const char* name, const char* service, Dns::RESULT_TYPE type)
{
    ZQ_FATAL_ASSERT(m_srv);
    storeName(name);
    zq_string_copy(m_service, sizeof(m_service), service);
    m_stack->dnsTrace("resolving \"%s\" (SRV \"%s\", dnsType:%u) for %s", m_name, m_service, unsigned(type),
                      tracingName());
    Dns::AsyncDnsResolver* resolver = Dns::getResolver();
    Dns::DnsLookup* lookup =
        resolver ? resolver->resolveDnsSrv(this, m_service, m_name, type, kLookupTimeoutMs) : nullptr;
    // If there is no resolver, or the resolver refuses, the method returns false and leaves the
    // previous handle and m_performedLookup untouched.
    if (lookup == nullptr)
        return false;
    m_lookup = lookup;
    m_performedLookup = true;
    return true;
}

bool TransactionDnsClientHelper::hostnameLookup(const char* name, Dns::RESULT_TYPE type, bool tls)
{
    ZQ_FATAL_ASSERT(!m_srv);
    // Only the host-name client has its tls flag set on each call, so its default port follows the
    // transport of this look-up.
    m_tls = tls;
    storeName(name);
    // The host part is kept here so that getHostnameAddressPort can hand it back.
    zq_string_copy(m_hostName, sizeof(m_hostName), m_name);
    m_stack->dnsTrace("resolving \"%s\" (tls:%u, dnsType:%u) for %s", m_name, unsigned(m_tls), unsigned(type),
                      tracingName());
    Dns::AsyncDnsResolver* resolver = Dns::getResolver();
    Dns::DnsLookup* lookup = resolver ? resolver->resolveDns(this, m_name, type, kLookupTimeoutMs) : nullptr;
    if (lookup == nullptr)
        return false;
    m_lookup = lookup;
    m_performedLookup = true;
    return true;
}

void TransactionDnsClientHelper::result(const char*, size_t)
{
    ZQ_FATAL_ASSERT(!"text record result for a SIP look-up");
}

void TransactionDnsClientHelper::result(const Dns::SrvResult* srv)
{
    ZQ_FATAL_ASSERT(m_srv);
    zq_mutex_lock(m_stack->dnsMutex(), __FILE__, __LINE__);
    m_stack->dnsTrace("resolution of \"%s\" (SRV \"%s\") for %s returned result, addresses: %u", m_name, m_service,
                      tracingName(), srv->count);
    // Empty SRV answers are not counted. A non-empty answer past the kMaxResults cap is counted
    // but not stored, and that is what lets lookupComplete log the overflow.
    if (srv->count > 0) {
        ++m_srvReceived;
        if (m_srvKept < kMaxResults)
            m_srvResults[m_srvKept++] = *srv;
    }
    zq_mutex_unlock(m_stack->dnsMutex(), __FILE__, __LINE__);
}

void TransactionDnsClientHelper::result(const IpAddress* address)
{
    ZQ_FATAL_ASSERT(!m_srv);
    zq_mutex_lock(m_stack->dnsMutex(), __FILE__, __LINE__);
    // Every address is counted, including those past the cap, and only the first kMaxResults are
    // stored.
    ++m_hostReceived;
    if (m_hostKept < kMaxResults)
        m_hostResults[m_hostKept++] = *address;
    zq_mutex_unlock(m_stack->dnsMutex(), __FILE__, __LINE__);
}

void TransactionDnsClientHelper::lookupComplete()
{
    zq_mutex_lock(m_stack->dnsMutex(), __FILE__, __LINE__);
    // Completion and timeout exclude each other for one look-up, and timeout asserts the reverse.
    ZQ_FATAL_ASSERT(!m_timeout);
    m_lookupComplete = true;
    LoggingInterface* logger = m_stack->getLoggingInterface();
    if (m_srv) {
        if (m_srvReceived > kMaxResults && logger)
            logger->messageInfo("SIP: maximum number of SRV results exceeded %u>%u", m_srvReceived, kMaxResults);
        // Success is judged by the results kept, so a look-up that returned only empty SRV answers
        // is traced as failed.
        if (m_srvKept > 0)
            m_stack->dnsTrace("resolution of \"%s\" (SRV \"%s\") for %s succeeded; results: %u", m_name, m_service,
                              tracingName(), m_srvKept);
        else
            m_stack->dnsTrace("resolution of \"%s\" (SRV \"%s\") for %s failed", m_name, m_service, tracingName());
    } else {
        if (m_hostReceived > kMaxResults && logger)
            logger->messageInfo("SIP: maximum number of hostname IPs exceeded %u>%u", m_hostReceived, kMaxResults);
        if (m_hostKept > 0)
            m_stack->dnsTrace("resolution of \"%s\" (tls:%u) for %s succeeded; results: %u", m_name, unsigned(m_tls),
                              tracingName(), m_hostKept);
        else
            m_stack->dnsTrace("resolution of \"%s\" (tls:%u) for %s failed", m_name, unsigned(m_tls), tracingName());
    }
    zq_mutex_unlock(m_stack->dnsMutex(), __FILE__, __LINE__);
    m_transaction->signalDnsUpdatePending();
}

void TransactionDnsClientHelper::timeout()
{
    zq_mutex_lock(m_stack->dnsMutex(), __FILE__, __LINE__);
    ZQ_FATAL_ASSERT(!m_lookupComplete);
    // Once a look-up has timed out, both getters return false, even if some results were kept.
    m_timeout = true;
    zq_mutex_unlock(m_stack->dnsMutex(), __FILE__, __LINE__);
    m_transaction->signalDnsUpdatePending();
}

bool TransactionDnsClientHelper::getSrvRecordAddressPort(IpAddress* address, uint16_t* port) const
{
    ZQ_FATAL_ASSERT(m_srv);
    zq_mutex_lock(m_stack->dnsMutex(), __FILE__, __LINE__);
    if (m_timeout || m_srvKept == 0) {
        zq_mutex_unlock(m_stack->dnsMutex(), __FILE__, __LINE__);
        return false;
    }
    const Dns::SrvResult* order[kMaxResults];
    // The stored results are ordered by the resolver library's SRV sort. Only the first address of
    // each target is later compared against the call's past remote addresses.
    unsigned count = Dns::sortSrvResults(order, m_srvResults, m_srvKept);
    const Dns::SrvResult* chosen = order[0];
    // A target the call has talked to before is preferred.
    CallData* call = m_transaction->getCall();
    if (call != nullptr && !call->isPastRemoteIpAddress(&chosen->addresses[0])) {
        // If the first target in sorted order is one the call has talked to, or no later target
        // is, the sorted first stays.
        for (unsigned i = 1; i < count; ++i) {
            if (call->isPastRemoteIpAddress(&order[i]->addresses[0])) {
                chosen = order[i];
                break;
            }
        }
    }
    *address = chosen->addresses[0];
    // The port belongs to the target whose address is used.
    *port = m_portOverride ? m_portOverride : chosen->port;
    getDefaultPortIfZero(port);
    m_stack->dnsTrace("resolution of \"%s\" (SRV \"%s\") for %s using %s:%u", m_name, m_service, tracingName(),
                      AddressText(address).text, unsigned(*port));
    zq_mutex_unlock(m_stack->dnsMutex(), __FILE__, __LINE__);
    return true;
}

bool TransactionDnsClientHelper::getHostnameAddressPort(IpAddress* address, uint16_t* port, char* hostName,
                                                        size_t size) const
{
    ZQ_FATAL_ASSERT(!m_srv);
    zq_mutex_lock(m_stack->dnsMutex(), __FILE__, __LINE__);
    if (m_timeout || m_hostKept == 0) {
        zq_mutex_unlock(m_stack->dnsMutex(), __FILE__, __LINE__);
        return false;
    }
    const IpAddress* chosen = &m_hostResults[0];
    CallData* call = m_transaction->getCall();
    // The first address the call has talked to wins. With no call, or no match, the first address
    // received is used.
    for (uint32_t i = 0; call != nullptr && i < m_hostKept; ++i) {
        if (call->isPastRemoteIpAddress(&m_hostResults[i])) {
            chosen = &m_hostResults[i];
            break;
        }
    }
    *address = *chosen;
    *port = m_portOverride;
    getDefaultPortIfZero(port);
    if (hostName != nullptr && size > 0)
        zq_string_copy(hostName, static_cast<uint32_t>(size), m_hostName);
    m_stack->dnsTrace("resolution of \"%s\" (tls:%u) for %s using %s:%u", m_name, unsigned(m_tls), tracingName(),
                      AddressText(address).text, unsigned(*port));
    zq_mutex_unlock(m_stack->dnsMutex(), __FILE__, __LINE__);
    return true;
}

void TransactionDnsClientHelper::getDefaultPortIfZero(uint16_t* port) const
{
    if (*port == 0)
        *port = m_tls ? 5061 : 5060;
}

// The handle and the completion flag are cleared. Kept results, counters and m_performedLookup
// survive, unlike with reset.
void TransactionDnsClientHelper::cancelLookup()
{
    forgetLookup();
    zq_mutex_lock(m_stack->dnsMutex(), __FILE__, __LINE__);
    m_lookupComplete = false;
    m_lookup = nullptr;
    zq_mutex_unlock(m_stack->dnsMutex(), __FILE__, __LINE__);
}

void TransactionDnsClientHelper::reset()
{
    // Cancelling happens first and outside the mutex. After that no resolver call can refill the
    // counters and results that are being cleared.
    cancelLookup();
    zq_mutex_lock(m_stack->dnsMutex(), __FILE__, __LINE__);
    m_performedLookup = false;
    m_timeout = false;
    m_srvKept = m_srvReceived = 0;
    m_hostKept = m_hostReceived = 0;
    m_portOverride = 0;
    m_hostName[0] = '\0';
    zq_mutex_unlock(m_stack->dnsMutex(), __FILE__, __LINE__);
}

} // namespace Sip
