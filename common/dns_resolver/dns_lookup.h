#pragma once

// The outstanding lookups of the resolver. Every member runs with the resolver
// lock held.

#include <cstdint>

#include "common/dns_resolver/dns_record_parser.h"
#include "common/dns_resolver/dns_resolver.h"

namespace Dns {

// Trace messages go to the resolver's logger only while tracing is on.
void dnsTrace(const char* format, ...);

// Which query of a lookup a libunbound answer belongs to.
enum QueryTag : uint8_t
{
    QUERY_A = 1,
    QUERY_AAAA = 2,
    QUERY_SRV = 3,
    QUERY_TXT = 4,
};

constexpr uint64_t kNoDeadline = ~uint64_t(0);

class DnsLookupImpl
{
public:
    DnsLookupImpl(AsyncDnsResolver* resolver, DnsClient* client, unsigned long timeout_ms);
    // Releases the handle.
    virtual ~DnsLookupImpl();
    DnsLookupImpl(const DnsLookupImpl&) = delete;
    DnsLookupImpl& operator=(const DnsLookupImpl&) = delete;

    // Cancels the outstanding libunbound queries.
    virtual void cancel() = 0;
    // entry: the SRV entry an address query was made for.
    virtual void unboundCallback(int error, ub_result* result, QueryTag tag, uint8_t entry) = 0;
    // True when finished; it has then called lookupComplete().
    virtual bool complete() = 0;
    virtual void timeoutFired() = 0;

    // Fires the time-out when the deadline is before now; whether it did.
    bool checkTimeout(uint64_t now);
    bool isEarlier(const DnsLookupImpl* other) const { return m_deadline < other->m_deadline; }
    // Starts one query of this lookup; false when libunbound refuses it.
    bool startQuery(const char* name, int rrtype, QueryTag tag, uint8_t entry, int32_t* query);

    DnsLookup* handlePointer() const;

    DnsClient* m_client;
    uint64_t m_deadline;
    uint32_t m_handle = 0;
    AsyncDnsResolver* m_resolver;
    LinkedListLink<DnsLookupImpl> m_link{this};
};

// A and/or AAAA of one name.
class BoringOldLookup : public DnsLookupImpl
{
public:
    using DnsLookupImpl::DnsLookupImpl;
    // Starts the queries the type asks for; false when none started.
    bool start(const char* name, RESULT_TYPE type);

    void cancel() override;
    void unboundCallback(int error, ub_result* result, QueryTag tag, uint8_t entry) override;
    bool complete() override;
    void timeoutFired() override;

    int32_t m_aQuery = -1;
    int32_t m_aaaaQuery = -1;
};

// SRV, then the addresses of each target.
class SrvLookup : public DnsLookupImpl
{
public:
    static constexpr uint32_t kMaxTargets = 8;

    struct PartialSrvResult
    {
        char target[kDnsNameSize];
        bool reported;
        int32_t aQuery;
        int32_t aaaaQuery;
        // A family not asked counts as done.
        bool aDone;
        bool aaaaDone;
        SrvResult result;
    };

    SrvLookup(AsyncDnsResolver* resolver, DnsClient* client, unsigned long timeout_ms, RESULT_TYPE type);
    bool start(const char* name);

    void cancel() override;
    void unboundCallback(int error, ub_result* result, QueryTag tag, uint8_t entry) override;
    bool complete() override;
    void timeoutFired() override;

    PartialSrvResult m_entries[kMaxTargets];
    uint32_t m_filled = 0;
    uint32_t m_pending = 0;
    int32_t m_srvQuery = -1;
    RESULT_TYPE m_type;

private:
    void srvAnswer(ub_result* result);
    void addressAnswer(int error, ub_result* result, QueryTag tag, uint8_t entry);
    void startAddressQueries(PartialSrvResult* entry, uint8_t index);
    void reportIfDone(PartialSrvResult* entry);
};

// TXT records of the form key=value.
class TxtLookup : public DnsLookupImpl
{
public:
    TxtLookup(AsyncDnsResolver* resolver, DnsClient* client, unsigned long timeout_ms, const char* key);
    bool start(const char* name);

    void cancel() override;
    void unboundCallback(int error, ub_result* result, QueryTag tag, uint8_t entry) override;
    bool complete() override;
    void timeoutFired() override;

    int32_t m_query = -1;
    bool m_done = false;
    char m_key[256];
};

}  // namespace Dns
