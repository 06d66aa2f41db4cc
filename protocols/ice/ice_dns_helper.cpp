/*
 * Runs one IPv4 lookup at a time for a component's server name and keeps up to DNS_MAX_RESULTS
 * addresses. The resolver's callbacks add results and, when the lookup ends, queue the component,
 * while getDnsResults copies results out, all under ice_list_mutex.
 */
#include "protocols/ice/ice_dns_helper.h"

#include "protocols/ice/ice_agent.h"
#include "protocols/ice/ice_component.h"
#include "protocols/ice/ice_globals.h"

#include <cstdio>

namespace Ice {

bool ComponentImplementationDnsResolutionHelper::resolveHostname(const char* name)
{
    // Forgets any earlier lookup and its results, so a second call starts from an empty result
    // list.
    deconfigure();
    snprintf(m_name, sizeof(m_name), "%s", name);
    dnsTrace("resolving \"%s\" for %s", m_name, m_component->getTracingName());
    Dns::AsyncDnsResolver* resolver = Dns::getResolver();
    if (resolver == nullptr)
        return false;
    m_lookup = resolver->resolveDns(this, m_name, Dns::RESULT_IPV4, 0);
    return m_lookup != nullptr;
}

void ComponentImplementationDnsResolutionHelper::deconfigure()
{
    ICE_LIST_LOCK();
    // Only a lookup that was started and has not yet finished is cancelled, and the lock is
    // released before cancelLookup is called.
    const bool running = m_lookup != nullptr && !m_completed;
    ICE_LIST_UNLOCK();
    if (running && Dns::getResolver() != nullptr)
        Dns::getResolver()->cancelLookup(m_lookup);
    ICE_LIST_LOCK();
    m_completed = false;
    m_lookup = nullptr;
    m_count = 0;
    ICE_LIST_UNLOCK();
}

uint32_t ComponentImplementationDnsResolutionHelper::getDnsResults(IpAddress* out, uint32_t max) const
{
    ICE_LIST_LOCK();
    const uint32_t count = m_count < max ? m_count : max;
    for (uint32_t i = 0; i < count; i++)
        out[i] = m_results[i];
    ICE_LIST_UNLOCK();
    return count;
}

void ComponentImplementationDnsResolutionHelper::result(const IpAddress* address)
{
    ICE_LIST_LOCK();
    // Addresses past the fourth are dropped.
    if (m_count < DNS_MAX_RESULTS)
        m_results[m_count++] = *address;
    ICE_LIST_UNLOCK();
    ice_thread_helper->notifyTimeout();
}

void ComponentImplementationDnsResolutionHelper::finished()
{
    ICE_LIST_LOCK();
    m_completed = true;
    // Both lookupComplete and timeout end here, so the component is queued whether or not any
    // address arrived.
    m_component->m_dns_finished.store(true);
    m_component->queueLocked();
    ICE_LIST_UNLOCK();
}

void ComponentImplementationDnsResolutionHelper::lookupComplete()
{
    finished();
}

void ComponentImplementationDnsResolutionHelper::timeout()
{
    finished();
}

} // namespace Ice
