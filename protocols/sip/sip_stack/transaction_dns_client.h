#pragma once
// One DNS look-up client of a transaction: an SRV look-up under one service
// name, or the A/AAAA look-up of a host name. Results arrive on the
// resolver's threads and are kept under the stack's m_dns_mutex; completion
// and time-out mark the transaction for the call-timer thread, where the
// sending logic picks the address and port.

#include <cstddef>
#include <cstdint>

#include "common/dns_resolver/dns_resolver.h"
#include "common/ip_address/ip_address.h"

namespace Sip
{

class SipStack;
class Transaction;

class TransactionDnsClientHelper : public Dns::DnsClient
{
public:
    static constexpr uint32_t kMaxResults = 32;
    static constexpr unsigned long kLookupTimeoutMs = 15000;

    // srv: SRV look-ups (else host names); tls: a missing port is 5061, not 5060.
    TransactionDnsClientHelper(Transaction* transaction, bool srv, bool tls);
    ~TransactionDnsClientHelper() override;
    TransactionDnsClientHelper(const TransactionDnsClientHelper&) = delete;
    TransactionDnsClientHelper& operator=(const TransactionDnsClientHelper&) = delete;

    // True when the resolver took the look-up. A name "host:port" is looked
    // up without the port, which then overrides every result's port.
    bool srvLookup(const char* name, const char* service, Dns::RESULT_TYPE type);
    bool hostnameLookup(const char* name, Dns::RESULT_TYPE type, bool tls);
    bool performedLookup() const { return m_performedLookup; }

    bool getSrvRecordAddressPort(IpAddress* address, uint16_t* port) const;
    bool getHostnameAddressPort(IpAddress* address, uint16_t* port, char* hostName, size_t size) const;
    void getDefaultPortIfZero(uint16_t* port) const;

    void cancelLookup();
    // Back to idle: the client may look up again.
    void reset();

    // Resolver callbacks.
    void result(const char* value, size_t length) override;
    void result(const Dns::SrvResult* srv) override;
    void result(const IpAddress* address) override;
    void lookupComplete() override;
    void timeout() override;

private:
    void forgetLookup();
    void storeName(const char* name);
    const char* tracingName() const;

    Transaction* m_transaction;
    SipStack* m_stack;
    bool m_srv;
    bool m_tls;
    Dns::DnsLookup* m_lookup = nullptr;
    bool m_performedLookup = false;
    bool m_timeout = false;
    char m_name[512] = {};
    char m_service[64] = {};
    Dns::SrvResult m_srvResults[kMaxResults]{};
    uint32_t m_srvKept = 0;
    uint32_t m_srvReceived = 0;
    IpAddress m_hostResults[kMaxResults]{};
    uint32_t m_hostKept = 0;
    uint32_t m_hostReceived = 0;
    uint16_t m_portOverride = 0;
    char m_hostName[512] = {};
    bool m_lookupComplete = false;
};

} // namespace Sip
