#pragma once
// Resolves a component's TURN server name on the process resolver. Its callbacks run on
// the resolver's thread and touch only the result slots and the ICE work lists, under
// ice_list_mutex; the component reads the results later on the ICE time-out thread.

#include "common/dns_resolver/dns_resolver.h"
#include "common/ip_address/ip_address.h"

#include <cstdint>

namespace Ice {

class ComponentImplementation;

constexpr uint32_t DNS_MAX_RESULTS = 4;

class ComponentImplementationDnsResolutionHelper : public Dns::DnsClient
{
public:
    explicit ComponentImplementationDnsResolutionHelper(ComponentImplementation* component) : m_component(component) {}
    ~ComponentImplementationDnsResolutionHelper() override = default;

    // Starts an A lookup for name; false when no lookup could be started.
    bool resolveHostname(const char* name);
    // Cancels a running lookup and forgets its results.
    void deconfigure();
    uint32_t getDnsResults(IpAddress* out, uint32_t max) const;
    const char* getServerName() const { return m_name; }

    void result(const IpAddress* address) override;
    void lookupComplete() override;
    void timeout() override;

private:
    void finished();

    ComponentImplementation* m_component;
    Dns::DnsLookup* m_lookup = nullptr;
    char m_name[128] = {};
    IpAddress m_results[DNS_MAX_RESULTS] = {};
    uint32_t m_count = 0;
    bool m_completed = false;
};

} // namespace Ice
