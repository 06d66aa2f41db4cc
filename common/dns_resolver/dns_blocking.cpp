// Blocking wrappers: a client on the caller's stack collects the results and
// the caller waits for the end of every lookup it started.

#include "common/dns_resolver/dns_resolver.h"
#include "common/text_utils/zq_string_utils.h"
#include "common/zq_environment/zq_environment.h"
#include "common/zq_environment/zq_environment_assert.h"

namespace Dns {

// Collects the results of one blocking call into the caller's buffer, under its own mutex because
// callbacks arrive on resolver threads. Only one of the three use calls is meant per object, since
// they share m_capacity and m_stored. Each result overload checks its own buffer pointer, so
// results of other kinds are dropped.
class SyncLookup : public DnsClient
{
public:
    // Failing to create either primitive is fatal, because result(), waitFor() and stored() all
    // rely on both.
    SyncLookup()
    {
        m_mutex = zq_native_mutex_create(false);
        m_semaphore = zq_native_semaphore_create(0);
        ZQ_FATAL_ASSERT(m_mutex != nullptr && m_semaphore != nullptr);
    }
    ~SyncLookup() override
    {
        zq_native_semaphore_destroy(m_semaphore);
        zq_native_mutex_destroy(m_mutex);
    }

    // Example: capacity 20 gives a per-family limit of 10, so each family gets half the slots.
    // Capacity 10 gives a limit of 8, so one family can take 8 of the 10 slots.
    void useAddresses(IpAddress* addresses, unsigned capacity)
    {
        m_addresses = addresses;
        m_capacity = capacity;
        // With a large buffer one family must not crowd out the other.
        m_perFamilyLimit = capacity <= 16 ? 8 : (capacity + 1) / 2;
    }
    void useSrv(SrvResult* results, unsigned capacity)
    {
        m_srv = results;
        m_capacity = capacity;
    }
    void useTxt(char* value, unsigned size)
    {
        m_txtWanted = true;
        m_txt = value;
        m_capacity = size;
    }

    // Addresses of any other type are dropped. Once a family reaches its limit, its later
    // addresses are dropped even when slots remain.
    void result(const IpAddress* address) override
    {
        zq_native_mutex_lock(m_mutex);
        if (m_addresses != nullptr && m_stored < m_capacity) {
            unsigned* familyCount = address->type == IpAddress::IP_ADDRESS_V4   ? &m_v4
                                    : address->type == IpAddress::IP_ADDRESS_V6 ? &m_v6
                                                                                : nullptr;
            if (familyCount != nullptr && *familyCount < m_perFamilyLimit) {
                m_addresses[m_stored++] = *address;
                ++*familyCount;
            }
        }
        zq_native_mutex_unlock(m_mutex);
    }

    // Targets are stored in arrival order; those past capacity are dropped.
    void result(const SrvResult* srv) override
    {
        zq_native_mutex_lock(m_mutex);
        if (m_srv != nullptr && m_stored < m_capacity)
            m_srv[m_stored++] = *srv;
        zq_native_mutex_unlock(m_mutex);
    }

    // Each value overwrites the previous one, so the last one wins. m_stored becomes 1 even when
    // there is no room, so arrival is still reported. The length is clamped to 32 bits for
    // zq_string_copy.
    void result(const char* value, size_t length) override
    {
        zq_native_mutex_lock(m_mutex);
        if (m_txtWanted) {
            if (m_txt != nullptr && m_capacity > 0)
                zq_string_copy(m_txt, m_capacity, value, length > 0xffffffffu ? 0xffffffffu : uint32_t(length));
            m_stored = 1;
        }
        zq_native_mutex_unlock(m_mutex);
    }

    // Both ends post once, so each lookup accounts for exactly one wait.
    void lookupComplete() override { finished(); }
    void timeout() override { finished(); }

    // One post per ended lookup: waiting once per lookup means the last
    // callback has left the semaphore before this object goes away.
    void waitFor(unsigned lookups)
    {
        for (unsigned i = 0; i < lookups; ++i)
            zq_native_semaphore_wait(m_semaphore);
    }

    // Read under the mutex to match the writers in the result callbacks.
    unsigned stored()
    {
        zq_native_mutex_lock(m_mutex);
        unsigned n = m_stored;
        zq_native_mutex_unlock(m_mutex);
        return n;
    }

private:
    void finished() { zq_native_semaphore_post(m_semaphore); }

    IpAddress* m_addresses = nullptr;
    SrvResult* m_srv = nullptr;
    char* m_txt = nullptr;
    bool m_txtWanted = false;
    // Counts elements for addresses and SRV targets, but bytes for TXT.
    unsigned m_capacity = 0;
    unsigned m_perFamilyLimit = 0;
    // Elements written so far; for TXT, 1 once any value arrived.
    unsigned m_stored = 0;
    unsigned m_v4 = 0;
    unsigned m_v6 = 0;
    ZqNativeMutex* m_mutex = nullptr;
    ZqNativeSemaphore* m_semaphore = nullptr;
};

// Both families' lookups share one SyncLookup, so they fill one buffer under the shared per-family
// limit. Example: RESULT_IPV4_AND_IPV6 with the AAAA start refused gives started = 1, so it waits
// once.
int resolveDns(IpAddress* addresses, unsigned max, const char* name, RESULT_TYPE type, unsigned long timeout_ms)
{
    AsyncDnsResolver* resolver = getResolver();
    // A null buffer with max 0 passes this check; nothing can be stored, and the result is 0.
    if (resolver == nullptr || (addresses == nullptr && max > 0))
        return -1;
    SyncLookup lookup;
    lookup.useAddresses(addresses, max);
    unsigned started = 0;
    if ((type & RESULT_IPV4) && resolver->resolveDns(&lookup, name, RESULT_IPV4, timeout_ms) != nullptr)
        ++started;
    if ((type & RESULT_IPV6) && resolver->resolveDns(&lookup, name, RESULT_IPV6, timeout_ms) != nullptr)
        ++started;
    // Returning early is only valid here because no started lookup holds a pointer to this stack
    // object.
    if (started == 0)
        return -1;
    lookup.waitFor(started);
    return int(lookup.stored());
}

int resolveDnsSrv(SrvResult* results, unsigned max, const char* service, const char* domain, RESULT_TYPE type,
                  unsigned long timeout_ms)
{
    AsyncDnsResolver* resolver = getResolver();
    if (resolver == nullptr || (results == nullptr && max > 0))
        return -1;
    SyncLookup lookup;
    lookup.useSrv(results, max);
    if (resolver->resolveDnsSrv(&lookup, service, domain, type, timeout_ms) == nullptr)
        return -1;
    lookup.waitFor(1);
    return int(lookup.stored());
}

// The result is true only when a value with the matching key arrived.
bool resolveDnsTxt(char* value, unsigned size, const char* name, const char* domain, const char* key,
                   unsigned long timeout_ms)
{
    AsyncDnsResolver* resolver = getResolver();
    if (resolver == nullptr || (value == nullptr && size > 0))
        return false;
    SyncLookup lookup;
    lookup.useTxt(value, size);
    if (resolver->resolveDnsTxt(&lookup, name, domain, key, timeout_ms) == nullptr)
        return false;
    lookup.waitFor(1);
    return lookup.stored() > 0;
}

}  // namespace Dns
