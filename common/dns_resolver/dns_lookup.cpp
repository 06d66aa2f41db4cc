/*
 * Runs the three lookup kinds as libunbound queries started through the resolver. Each lookup
 * holds the ids of its outstanding queries and clears an id to -1 when that query's answer
 * arrives. Answers enter through unboundCallback, which decodes the records and hands results to
 * the client. complete() reports lookupComplete once nothing is outstanding, while checkTimeout
 * compares the deadline and timeoutFired cancels the queries before calling timeout. An SRV lookup
 * runs in two stages: its SRV answer fills up to kMaxTargets entries, each entry then gets A
 * and/or AAAA queries tagged with its index, and each entry is reported once.
 */
#include "common/dns_resolver/dns_lookup.h"

#include <unbound.h>

#include <cstring>
#include <string>

#include "common/text_utils/zq_printf.h"
#include "common/text_utils/zq_string_utils.h"
#include "common/zq_timer/zq_timer.h"

namespace Dns {

namespace {

// Standard DNS record type numbers for A, AAAA, SRV and TXT.
constexpr int kTypeA = 1;
constexpr int kTypeAAAA = 28;
constexpr int kTypeSRV = 33;
constexpr int kTypeTXT = 16;

// One address of an answer; false for a length that is no address.
bool addressFromRecord(IpAddress* address, const char* data, int length)
{
    // The whole address is zeroed, so fields left unset stay zero, even when false is returned.
    memset(address, 0, sizeof(*address));
    if (length == 4)
        address->type = IpAddress::IP_ADDRESS_V4;
    else if (length == 16)
        address->type = IpAddress::IP_ADDRESS_V6;
    else
        return false;
    memcpy(address->address, data, size_t(length));
    return true;
}

}  // namespace

// A time-out of 0 becomes kNoDeadline, the largest uint64, which checkTimeout never passes.
// Example: 500 ms at now 1000 gives deadline 1500.
DnsLookupImpl::DnsLookupImpl(AsyncDnsResolver* resolver, DnsClient* client, unsigned long timeout_ms)
    : m_client(client),
      m_deadline(timeout_ms == 0 ? kNoDeadline : zq_timer_now() + timeout_ms),
      m_resolver(resolver)
{
}

// A handle of 0 was never assigned, so it is not retired.
DnsLookupImpl::~DnsLookupImpl()
{
    m_link.remove();
    if (m_handle != 0)
        m_resolver->retireHandle(m_handle);
}

// The handle number is carried as a pointer value only and never dereferenced.
DnsLookup* DnsLookupImpl::handlePointer() const
{
    return reinterpret_cast<DnsLookup*>(uintptr_t(m_handle));
}

// Only a deadline strictly before now fires. Example: deadline 1500 at now 1500 returns false; at
// 1501 it fires and returns true.
bool DnsLookupImpl::checkTimeout(uint64_t now)
{
    if (m_deadline >= now)
        return false;
    dnsTrace("DNS lookup %p timed out at %L64u scheduled timeout %L64u\n", handlePointer(), now, m_deadline);
    timeoutFired();
    return true;
}

bool DnsLookupImpl::startQuery(const char* name, int rrtype, QueryTag tag, uint8_t entry, int32_t* query)
{
    return m_resolver->startQuery(m_handle, name, rrtype, tag, entry, query);
}

// ---- A and AAAA ----

bool BoringOldLookup::start(const char* name, RESULT_TYPE type)
{
    // An id stays -1 when its family was not asked for or its query was refused, so the return is
    // true when at least one query started.
    if (type & RESULT_IPV4)
        startQuery(name, kTypeA, QUERY_A, 0, &m_aQuery);
    if (type & RESULT_IPV6)
        startQuery(name, kTypeAAAA, QUERY_AAAA, 0, &m_aaaaQuery);
    dnsTrace("DNS lookup %p A handle %p AAAA handle %p", handlePointer(), (void*)intptr_t(m_aQuery),
             (void*)intptr_t(m_aaaaQuery));
    return m_aQuery != -1 || m_aaaaQuery != -1;
}

void BoringOldLookup::cancel()
{
    m_resolver->cancelQuery(&m_aQuery);
    m_resolver->cancelQuery(&m_aaaaQuery);
}

// Any tag other than QUERY_AAAA clears the A id.
void BoringOldLookup::unboundCallback(int error, ub_result* result, QueryTag tag, uint8_t)
{
    int32_t* query = tag == QUERY_AAAA ? &m_aaaaQuery : &m_aQuery;
    // This query's id is spent; the other may still be outstanding.
    *query = -1;
    // So a failure in one family also stops the other family's query. Addresses already delivered
    // stay delivered.
    if (error != 0 || result == nullptr) {
        // No answer record: the lookup ends here.
        cancel();
        return;
    }
    if (result->data != nullptr) {
        // data is a null-terminated array with len parallel to it. Records of any length other
        // than 4 or 16 are skipped.
        for (int i = 0; result->data[i] != nullptr; ++i) {
            IpAddress address;
            if (addressFromRecord(&address, result->data[i], result->len[i]))
                m_client->result(&address);
        }
    }
}

bool BoringOldLookup::complete()
{
    if (m_aQuery != -1 || m_aaaaQuery != -1)
        return false;
    dnsTrace("DNS lookup %p complete", handlePointer());
    m_client->lookupComplete();
    return true;
}

// The queries are cancelled first, so that no answer is handled after the client is told.
void BoringOldLookup::timeoutFired()
{
    dnsTrace("DNS lookup %p timed out", handlePointer());
    cancel();
    m_client->timeout();
}

// ---- SRV ----

SrvLookup::SrvLookup(AsyncDnsResolver* resolver, DnsClient* client, unsigned long timeout_ms, RESULT_TYPE type)
    : DnsLookupImpl(resolver, client, timeout_ms), m_type(type)
{
    // parseSrvRecord sets only priority, weight, port and target. Zeroing leaves reported, count
    // and the address slots at 0 for every entry.
    memset(m_entries, 0, sizeof(m_entries));
}

bool SrvLookup::start(const char* name)
{
    if (!startQuery(name, kTypeSRV, QUERY_SRV, 0, &m_srvQuery))
        return false;
    // m_pending counts answers still expected: the SRV answer now, plus each address query started
    // later.
    m_pending = 1;
    return true;
}

// Only the first m_filled entries can hold query ids. Resetting m_pending lets complete() end the
// lookup.
void SrvLookup::cancel()
{
    m_resolver->cancelQuery(&m_srvQuery);
    for (uint32_t i = 0; i < m_filled; ++i) {
        m_resolver->cancelQuery(&m_entries[i].aQuery);
        m_resolver->cancelQuery(&m_entries[i].aaaaQuery);
    }
    m_pending = 0;
}

void SrvLookup::unboundCallback(int error, ub_result* result, QueryTag tag, uint8_t entry)
{
    // The guard keeps the count from wrapping when an answer comes after cancel() has reset it to
    // 0.
    if (m_pending > 0)
        --m_pending;
    if (tag == QUERY_SRV) {
        m_srvQuery = -1;
        // A failed SRV answer starts nothing, so with m_pending at 0 the lookup completes with no
        // targets.
        if (error != 0 || result == nullptr)
            return;
        srvAnswer(result);
        return;
    }
    addressAnswer(error, result, tag, entry);
}

void SrvLookup::srvAnswer(ub_result* result)
{
    dnsTrace("DNS SRV lookup %p got SRV response", handlePointer());
    if (result->data != nullptr) {
        // Records past kMaxTargets are ignored. A skipped record leaves its slot free for the next
        // record.
        for (int i = 0; result->data[i] != nullptr && m_filled < kMaxTargets; ++i) {
            PartialSrvResult* entry = &m_entries[m_filled];
            if (!parseSrvRecord(reinterpret_cast<const uint8_t*>(result->data[i]), size_t(result->len[i]),
                                &entry->result.priority, &entry->result.weight, &entry->result.port, entry->target))
                continue;  // malformed record: skipped
            entry->aQuery = -1;
            entry->aaaaQuery = -1;
            ++m_filled;
        }
    }
    for (uint32_t i = 0; i < m_filled; ++i) {
        if (!m_entries[i].reported)
            startAddressQueries(&m_entries[i], uint8_t(i));
    }
}

// index is the entry tag that routes each address answer back to this entry. Example: with m_type
// RESULT_IPV4 and the A query refused, both families count as done, and the target is reported at
// once with count 0.
void SrvLookup::startAddressQueries(PartialSrvResult* entry, uint8_t index)
{
    // A family not asked for, or whose query libunbound refuses, counts as done,
    // so the target is still reported with what it has.
    entry->aDone = true;
    entry->aaaaDone = true;
    // m_type is compared exactly against the three named values.
    if (m_type == RESULT_IPV4 || m_type == RESULT_IPV4_AND_IPV6) {
        if (startQuery(entry->target, kTypeA, QUERY_A, index, &entry->aQuery)) {
            entry->aDone = false;
            ++m_pending;
            dnsTrace("DNS SRV lookup %p partial result %p A handle %u", handlePointer(), (void*)entry,
                     uint32_t(entry->aQuery));
        }
    }
    if (m_type == RESULT_IPV6 || m_type == RESULT_IPV4_AND_IPV6) {
        if (startQuery(entry->target, kTypeAAAA, QUERY_AAAA, index, &entry->aaaaQuery)) {
            entry->aaaaDone = false;
            ++m_pending;
            dnsTrace("DNS SRV lookup %p partial result %p AAAA handle %u", handlePointer(), (void*)entry,
                     uint32_t(entry->aaaaQuery));
        }
    }
    reportIfDone(entry);
}

void SrvLookup::addressAnswer(int error, ub_result* result, QueryTag tag, uint8_t index)
{
    // An index past the filled entries matches no target and is ignored.
    if (index >= m_filled)
        return;
    PartialSrvResult* entry = &m_entries[index];
    dnsTrace("DNS SRV lookup %p got %s response", handlePointer(), tag == QUERY_A ? "A" : "AAAA");
    if (tag == QUERY_A) {
        entry->aQuery = -1;
        entry->aDone = true;
    } else {
        entry->aaaaQuery = -1;
        entry->aaaaDone = true;
    }
    // A failed answer still marks its family done, so the entry can be reported with what the
    // other family found.
    if (error == 0 && result != nullptr && result->data != nullptr && !entry->reported) {
        dnsTrace("Found partial result %p", (void*)entry);
        SrvResult* srv = &entry->result;
        // At most four distinct addresses across both families. Example: an A answer with 3
        // addresses, then AAAA with 2, gives count 4; the fifth is dropped.
        for (int i = 0; result->data[i] != nullptr && srv->count < 4; ++i) {
            IpAddress address;
            if (!addressFromRecord(&address, result->data[i], result->len[i]))
                continue;
            bool known = false;
            for (uint32_t k = 0; k < srv->count && !known; ++k)
                known = ipAddressesEqual(&srv->addresses[k], &address);
            if (!known)
                srv->addresses[srv->count++] = address;
        }
    }
    reportIfDone(entry);
}

void SrvLookup::reportIfDone(PartialSrvResult* entry)
{
    if (entry->reported || !entry->aDone || !entry->aaaaDone)
        return;
    entry->reported = true;
    m_client->result(&entry->result);
}

// m_pending reaches 0 once the SRV answer and every started address query have answered, or after
// cancel().
bool SrvLookup::complete()
{
    if (m_pending != 0)
        return false;
    dnsTrace("DNS lookup %p complete", handlePointer());
    m_client->lookupComplete();
    return true;
}

// Unreported targets that already have an address are delivered before timeout; those with none
// are dropped.
void SrvLookup::timeoutFired()
{
    cancel();
    for (uint32_t i = 0; i < m_filled; ++i) {
        PartialSrvResult* entry = &m_entries[i];
        if (!entry->reported && entry->result.count > 0) {
            entry->reported = true;
            m_client->result(&entry->result);
        }
    }
    m_client->timeout();
}

// ---- TXT ----

TxtLookup::TxtLookup(AsyncDnsResolver* resolver, DnsClient* client, unsigned long timeout_ms, const char* key)
    : DnsLookupImpl(resolver, client, timeout_ms)
{
    // The key is copied, so the caller's string is not needed after construction.
    zq_string_copy(m_key, sizeof(m_key), key);
}

bool TxtLookup::start(const char* name)
{
    return startQuery(name, kTypeTXT, QUERY_TXT, 0, &m_query);
}

void TxtLookup::cancel()
{
    m_resolver->cancelQuery(&m_query);
}

// Any answer, even a failed one, marks the lookup done. Every record with a matching key is passed
// to the client.
void TxtLookup::unboundCallback(int error, ub_result* result, QueryTag, uint8_t)
{
    m_query = -1;
    m_done = true;
    if (error != 0 || result == nullptr || result->data == nullptr)
        return;
    for (int i = 0; result->data[i] != nullptr; ++i) {
        std::string value;
        if (txtRecordValue(reinterpret_cast<const uint8_t*>(result->data[i]), size_t(result->len[i]), m_key, &value))
            m_client->result(value.data(), value.size());
    }
}

bool TxtLookup::complete()
{
    if (!m_done)
        return false;
    dnsTrace("DNS lookup %p complete", handlePointer());
    m_client->lookupComplete();
    return true;
}

void TxtLookup::timeoutFired()
{
    cancel();
    m_client->timeout();
}

}  // namespace Dns
