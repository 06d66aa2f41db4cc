#pragma once
// Incremental parser of the NAT proxy's answers: a DNS response or a connect
// response, fed chunk by chunk. A completed response returns the parser to
// idle and leaves the bytes after it (SIP on a connect) unconsumed.

#include <cstdint>

#include "common/ip_address/ip_address.h"

namespace OrvelNat
{

struct SrvResult
{
    char name[256]; // terminated; 255 characters fit
    uint32_t numbers[3];
};

class ResponseParser
{
public:
    ResponseParser() = default;

    // Both are refused unless the parser is idle. Arrays may be null with a
    // capacity of 0: the counts are still reported.
    bool expectDnsResponse(IpAddress* addresses, uint32_t addressCapacity, SrvResult* srvResults,
                           uint32_t srvCapacity);
    bool expectConnectResponse(IpAddress* sourceAddress, uint16_t* sourcePort);

    // False when nothing is expected or the bytes break the format (the
    // connection treats that as a protocol failure); consumed is then not set.
    bool processData(uint32_t* consumed, const uint8_t* data, uint32_t length);

    bool isDnsResponseComplete(uint32_t* result, uint32_t* addresses, uint32_t* srvTargets) const;
    bool isConnectResponseComplete(uint32_t* result) const;

private:
    enum State : uint32_t
    {
        STATE_IDLE = 0,
        STATE_DNS_COUNT = 1,
        STATE_DNS_RESULT = 2,
        STATE_RECORD_TYPE = 3,
        STATE_RECORD_V4 = 4,
        STATE_RECORD_V6 = 5,
        STATE_SRV_NAME_LENGTH = 6,
        STATE_SRV_NAME = 7,
        STATE_SRV_FIRST_HIGH = 8,
        STATE_SRV_THIRD_LOW = 13,
        STATE_CONNECT_RESULT = 14,
        STATE_CONNECT_TYPE = 15,
        STATE_SOURCE_V4 = 16,
        STATE_SOURCE_V6 = 17,
        STATE_SOURCE_PORT_HIGH = 18,
        STATE_SOURCE_PORT_LOW = 19,
    };

    // Returns false on a format error; sets *complete once a response ends.
    bool step(uint8_t byte, bool* complete);
    bool finishRecord();

    uint32_t m_state = STATE_IDLE;
    uint8_t m_resultCode = 0;
    uint32_t m_recordCount = 0;
    uint32_t m_recordsParsed = 0;
    uint32_t m_addressByteIndex = 0;
    bool m_dnsComplete = false;
    uint32_t m_addressesReceived = 0;
    uint32_t m_srvReceived = 0;
    IpAddress* m_addresses = nullptr;
    uint32_t m_addressCapacity = 0;
    SrvResult* m_srvResults = nullptr;
    uint32_t m_srvCapacity = 0;
    uint32_t m_srvNameLength = 0;
    uint32_t m_srvNameIndex = 0;
    bool m_connectComplete = false;
    IpAddress* m_sourceAddress = nullptr;
    uint16_t* m_sourcePort = nullptr;
    uint32_t m_sourceByteIndex = 0;
};

} // namespace OrvelNat
