#pragma once

// Asynchronous name lookups (A/AAAA, SRV with the addresses of each target,
// TXT key=value) on libunbound, with blocking wrappers and SRV ordering.
//
// A caller hands the resolver a DnsClient and gets an opaque lookup handle at
// once; results follow on the resolver's threads, then exactly one of
// lookupComplete() or timeout(), unless the lookup is cancelled first. Client
// callbacks run with the resolver lock held: they must not start or cancel a
// lookup themselves.

#include <cstddef>
#include <cstdint>

#include "common/data_structures/pointer_storage.h"
#include "common/include/linked_list/linked_list.h"
#include "common/ip_address/ip_address.h"

class LoggingInterface;
class MemoryAllocator;
class MemoryAllocatorProviderBasic;
class ZqMutex;
struct ub_ctx;
struct ub_result;
typedef struct ZqNativeSemaphoreImplementation ZqNativeSemaphore;

namespace Dns {

// Address families wanted (a bit set).
enum RESULT_TYPE : uint32_t
{
    RESULT_IPV4 = 1,
    RESULT_IPV6 = 2,
    RESULT_IPV4_AND_IPV6 = 3,
};

// One SRV target with up to four of its addresses.
struct SrvResult
{
    IpAddress addresses[4];
    uint32_t count;
    uint16_t port;
    uint16_t priority;
    uint16_t weight;
};

class DnsClient
{
public:
    virtual ~DnsClient();
    // One TXT value (not terminated).
    virtual void result(const char* value, size_t length);
    virtual void result(const SrvResult* srv);
    virtual void result(const IpAddress* address);
    // The lookup finished; no further call follows.
    virtual void lookupComplete() = 0;
    // The lookup's deadline passed; no further call follows.
    virtual void timeout() = 0;
};

// Never dereferenced: a lookup handle of the resolver's handle table in
// pointer form. Null means that no lookup exists.
struct DnsLookup;

class AsyncDnsResolverInterface
{
public:
    virtual ~AsyncDnsResolverInterface();
    // A time-out of 0 means no deadline.
    virtual DnsLookup* resolveDns(DnsClient* client, const char* name, RESULT_TYPE type,
                                  unsigned long timeout_ms) = 0;
    virtual DnsLookup* resolveDnsSrv(DnsClient* client, const char* service, const char* domain, RESULT_TYPE type,
                                     unsigned long timeout_ms) = 0;
    virtual DnsLookup* resolveDnsTxt(DnsClient* client, const char* name, const char* domain, const char* key,
                                     unsigned long timeout_ms) = 0;
    // A handle that no longer matches is ignored; no callback follows once it returns.
    virtual void cancelLookup(DnsLookup* handle) = 0;
};

class DnsLookupImpl;

class AsyncDnsResolver : public AsyncDnsResolverInterface
{
public:
    static constexpr uint32_t kMaxLookups = 1024;

    // The resolver's memory comes from allocator; its own error messages go
    // to logger (may be null). forwarder: optional "address" or
    // "address@port" to which every query is sent instead of the servers of
    // the system resolver configuration. Null when the allocation fails, the
    // forwarder is refused or libunbound cannot start.
    static AsyncDnsResolver* Create(MemoryAllocator* allocator, LoggingInterface* logger, const char* forwarder);
    // Ends the outstanding lookups silently, stops the threads and frees the resolver.
    void Destroy();

    DnsLookup* resolveDns(DnsClient* client, const char* name, RESULT_TYPE type, unsigned long timeout_ms) override;
    DnsLookup* resolveDnsSrv(DnsClient* client, const char* service, const char* domain, RESULT_TYPE type,
                             unsigned long timeout_ms) override;
    DnsLookup* resolveDnsTxt(DnsClient* client, const char* name, const char* domain, const char* key,
                             unsigned long timeout_ms) override;
    void cancelLookup(DnsLookup* handle) override;
    void setTraceLevel(int level);
    // Enters a lookup into the outstanding list at its deadline's place.
    void insertLookup(DnsLookupImpl* lookup);

    // Used by the lookups, with the resolver lock held.
    // Starts one libunbound query whose answer goes back to the lookup of handle.
    bool startQuery(uint32_t handle, const char* name, int rrtype, uint8_t tag, uint8_t entry, int32_t* query);
    void cancelQuery(int32_t* query);
    void retireHandle(uint32_t handle);
    uint32_t outstandingLookups() const { return m_lookups.getLength(); }

private:
    AsyncDnsResolver(MemoryAllocator* allocator, LoggingInterface* logger);
    ~AsyncDnsResolver() override;
    bool setUp(const char* forwarder);
    void logError(const char* format, ...);
    bool admitLookup(DnsLookupImpl* lookup);
    DnsLookup* startLookup(DnsLookupImpl* lookup, bool underway);
    void removeAndDelete(DnsLookupImpl* lookup);
    void lock();
    void unlock();

    static void unboundCallback(void* data, int error, ub_result* result);
    static void resolverThread(void* argument);
    static void timeoutThread(void* argument);
    void runResolverThread();
    void runTimeoutThread();

    MemoryAllocator* m_memory;
    LoggingInterface* m_logger;
    ZqMutex* m_mutex = nullptr;
    LinkedList<DnsLookupImpl> m_lookups;
    MemoryAllocatorProviderBasic* m_allocator = nullptr;
    PointerStorage<DnsLookupImpl> m_storedPointers;
    ub_ctx* m_ctx = nullptr;
    int m_sockets[2] = {-1, -1};
    uint32_t m_threadsRunning = 0;
    bool m_destroying = false;
    // Wakes the time-out thread early when the resolver is destroyed.
    ZqNativeSemaphore* m_timeoutWake = nullptr;
};

// The process-wide resolver, made from the runtime allocator; logger (the
// "DNS" logger) receives its trace and error messages. forwarder as for
// AsyncDnsResolver::Create; false when the resolver could not be made (or
// already exists).
bool startResolver(LoggingInterface* logger, const char* forwarder = nullptr);
AsyncDnsResolver* getResolver();
void stopResolver();
void traceDns(bool enabled, int level);

// Blocking wrappers: they wait on the calling thread until every lookup they
// started has completed or timed out, and return what arrived before that.
// Number of addresses stored, or -1 when no lookup could be started.
int resolveDns(IpAddress* addresses, unsigned max, const char* name, RESULT_TYPE type, unsigned long timeout_ms);
// Number of targets stored, or -1 when the lookup could not be started.
int resolveDnsSrv(SrvResult* results, unsigned max, const char* service, const char* domain, RESULT_TYPE type,
                  unsigned long timeout_ms);
// True when a value arrived (the last one wins, cut to size - 1 and terminated).
bool resolveDnsTxt(char* value, unsigned size, const char* name, const char* domain, const char* key,
                   unsigned long timeout_ms);

// SRV ordering: priority ascending, then weighted random choice within each
// priority (a weight of 0 counts as 1). Fills order and returns count.
unsigned sortSrvResults(const SrvResult** order, const SrvResult* results, unsigned count);
// The same over any records. compare receives pointers to two elements of
// order (as qsort does); a weight of 0 counts as 0, and a priority run whose
// weights sum to 0 ends the weighted step, leaving the rest in priority order.
unsigned sortSrvResults(const void** order, const void* first, unsigned count,
                        int (*compare)(const void*, const void*), unsigned short (*priority)(const void*),
                        unsigned short (*weight)(const void*), const void* (*next)(const void*));
// Orders two elements of an array of const SrvResult* by priority, lowest first.
int compareSrvPriority(const void* a, const void* b);

}  // namespace Dns
