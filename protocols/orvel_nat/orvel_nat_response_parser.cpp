/*
 * Parses proxy answers one byte at a time. expect* arms the parser with output pointers and clears
 * the previous results. processData passes each byte to step until a response completes, then
 * returns to idle and reports the bytes used. A DNS answer is a record count, a result code and
 * that many records: type 4 or 6 addresses, or type 2 SRV entries holding a name and three 16-bit
 * numbers. Records beyond the caller's capacity are parsed and counted but not stored. A connect
 * answer is a result code, then, on zero, an address type, the address and a big-endian port.
 */
#include "protocols/orvel_nat/orvel_nat_response_parser.h"

namespace OrvelNat
{

bool ResponseParser::expectDnsResponse(IpAddress* addresses, uint32_t addressCapacity, SrvResult* srvResults,
                                       uint32_t srvCapacity)
{
    // A running exchange keeps its output pointers and partial results until it completes.
    if (m_state != STATE_IDLE)
        return false;
    m_addresses = addresses;
    // A null array forces capacity 0, so every store is skipped while the counters still advance.
    m_addressCapacity = addresses != nullptr ? addressCapacity : 0;
    m_srvResults = srvResults;
    m_srvCapacity = srvResults != nullptr ? srvCapacity : 0;
    m_dnsComplete = false;
    m_connectComplete = false;
    m_addressesReceived = 0;
    m_srvReceived = 0;
    m_resultCode = 0;
    m_state = STATE_DNS_COUNT;
    return true;
}

bool ResponseParser::expectConnectResponse(IpAddress* sourceAddress, uint16_t* sourcePort)
{
    if (m_state != STATE_IDLE)
        return false;
    m_dnsComplete = false;
    m_connectComplete = false;
    m_resultCode = 0;
    m_sourceAddress = sourceAddress;
    m_sourcePort = sourcePort;
    m_state = STATE_CONNECT_RESULT;
    return true;
}

bool ResponseParser::processData(uint32_t* consumed, const uint8_t* data, uint32_t length)
{
    // Any state value above the last one defined is refused as well as idle.
    if (m_state == STATE_IDLE || m_state > STATE_SOURCE_PORT_LOW)
        return false;
    for (uint32_t i = 0; i < length; i++) {
        bool complete = false;
        if (!step(data[i], &complete))
            return false;
        // The bytes after the response stay unconsumed for the caller, for example SIP text after
        // a connect answer.
        if (complete) {
            m_state = STATE_IDLE;
            if (consumed != nullptr)
                *consumed = i + 1;
            return true;
        }
    }
    // The whole chunk was used but the response is unfinished; the state is kept, so the next call
    // resumes mid-field.
    if (consumed != nullptr)
        *consumed = length;
    return true;
}

// One record is done; the DNS response ends with the announced count.
bool ResponseParser::finishRecord()
{
    // The count comes from one byte (0 to 255) and is never 0 here, because a zero count completes
    // in STATE_DNS_RESULT.
    m_recordsParsed++;
    if (m_recordsParsed == m_recordCount) {
        m_dnsComplete = true;
        return true;
    }
    m_state = STATE_RECORD_TYPE;
    return false;
}

bool ResponseParser::step(uint8_t byte, bool* complete)
{
    switch (m_state) {
    case STATE_DNS_COUNT:
        m_recordCount = byte;
        m_recordsParsed = 0;
        m_state = STATE_DNS_RESULT;
        return true;
    case STATE_DNS_RESULT:
        m_resultCode = byte;
        // With a zero count the response ends right after the result byte, so {0, 3} consumes 2
        // bytes.
        if (m_recordCount == 0) {
            m_dnsComplete = true;
            *complete = true;
        } else {
            m_state = STATE_RECORD_TYPE;
        }
        return true;
    case STATE_RECORD_TYPE:
        // The entry is cleared first, so a zero-length name still reads as "" and the numbers
        // start from 0.
        if (byte == 2) {
            if (m_srvReceived < m_srvCapacity) {
                SrvResult* entry = &m_srvResults[m_srvReceived];
                entry->name[0] = '\0';
                entry->numbers[0] = entry->numbers[1] = entry->numbers[2] = 0;
            }
            m_state = STATE_SRV_NAME_LENGTH;
        } else if (byte == 4 || byte == 6) {
            if (m_addressesReceived < m_addressCapacity)
                ipAddressMakeUnspecified(&m_addresses[m_addressesReceived],
                                         byte == 4 ? IpAddress::IP_ADDRESS_V4 : IpAddress::IP_ADDRESS_V6);
            m_addressByteIndex = 0;
            m_state = byte == 4 ? STATE_RECORD_V4 : STATE_RECORD_V6;
        }
        // Any other byte is no record: skipped.
        return true;
    case STATE_RECORD_V4:
    case STATE_RECORD_V6: {
        uint32_t size = m_state == STATE_RECORD_V4 ? 4 : 16;
        if (m_addressesReceived < m_addressCapacity)
            m_addresses[m_addressesReceived].address[m_addressByteIndex] = byte;
        // The index runs from 0 to size - 1, so the fourth byte of an IPv4 record counts the
        // address and finishes the record.
        if (++m_addressByteIndex == size) {
            m_addressesReceived++;
            *complete = finishRecord();
        }
        return true;
    }
    case STATE_SRV_NAME_LENGTH:
        m_srvNameLength = byte;
        m_srvNameIndex = 0;
        // An empty name skips straight to the numbers.
        m_state = byte != 0 ? STATE_SRV_NAME : STATE_SRV_FIRST_HIGH;
        return true;
    case STATE_SRV_NAME:
        if (m_srvReceived < m_srvCapacity)
            m_srvResults[m_srvReceived].name[m_srvNameIndex] = static_cast<char>(byte);
        // The index reaches at most 255, and name has room for 256, so the terminator at name[255]
        // still fits.
        if (++m_srvNameIndex == m_srvNameLength) {
            if (m_srvReceived < m_srvCapacity)
                m_srvResults[m_srvReceived].name[m_srvNameIndex] = '\0';
            m_state = STATE_SRV_FIRST_HIGH;
        }
        return true;
    // States 8 to 13 read the high and low bytes of the three SRV numbers in turn.
    case 8:
    case 9:
    case 10:
    case 11:
    case 12:
    case STATE_SRV_THIRD_LOW: {
        // The offset from STATE_SRV_FIRST_HIGH picks the number and the byte. For example, state
        // 11 gives offset 3: number 1, low byte.
        uint32_t index = (m_state - STATE_SRV_FIRST_HIGH) / 2;
        bool high = ((m_state - STATE_SRV_FIRST_HIGH) & 1) == 0;
        if (m_srvReceived < m_srvCapacity) {
            uint32_t* number = &m_srvResults[m_srvReceived].numbers[index];
            *number = high ? uint32_t(byte) * 256 : *number + byte;
        }
        // Only the low byte of the third number ends the SRV record.
        if (m_state == STATE_SRV_THIRD_LOW) {
            m_srvReceived++;
            *complete = finishRecord();
        } else {
            m_state++;
        }
        return true;
    }
    case STATE_CONNECT_RESULT:
        m_resultCode = byte;
        // A nonzero result ends the answer at once, with no address and no port.
        if (byte != 0) {
            m_connectComplete = true;
            *complete = true;
        } else {
            m_state = STATE_CONNECT_TYPE;
        }
        return true;
    case STATE_CONNECT_TYPE:
        // An address type other than 4 or 6 is a format error, and processData returns false.
        if (byte != 4 && byte != 6)
            return false;
        if (m_sourceAddress != nullptr)
            ipAddressMakeUnspecified(m_sourceAddress, byte == 4 ? IpAddress::IP_ADDRESS_V4 : IpAddress::IP_ADDRESS_V6);
        m_sourceByteIndex = 0;
        m_state = byte == 4 ? STATE_SOURCE_V4 : STATE_SOURCE_V6;
        return true;
    case STATE_SOURCE_V4:
    case STATE_SOURCE_V6: {
        uint32_t size = m_state == STATE_SOURCE_V4 ? 4 : 16;
        if (m_sourceAddress != nullptr)
            m_sourceAddress->address[m_sourceByteIndex] = byte;
        if (++m_sourceByteIndex == size)
            m_state = STATE_SOURCE_PORT_HIGH;
        return true;
    }
    case STATE_SOURCE_PORT_HIGH:
        // The high byte is set first and the low byte added later, so 0x13, 0xC4 gives 5060.
        if (m_sourcePort != nullptr)
            *m_sourcePort = static_cast<uint16_t>(byte << 8);
        m_state = STATE_SOURCE_PORT_LOW;
        return true;
    case STATE_SOURCE_PORT_LOW:
        if (m_sourcePort != nullptr)
            *m_sourcePort = static_cast<uint16_t>(*m_sourcePort + byte);
        m_connectComplete = true;
        *complete = true;
        return true;
    default: return false;
    }
}

bool ResponseParser::isDnsResponseComplete(uint32_t* result, uint32_t* addresses, uint32_t* srvTargets) const
{
    // Results are readable only while idle and after a completed exchange; each expect* clears
    // both flags.
    if (m_state != STATE_IDLE || !m_dnsComplete)
        return false;
    if (result != nullptr)
        *result = m_resultCode;
    if (addresses != nullptr)
        *addresses = m_addressesReceived;
    if (srvTargets != nullptr)
        *srvTargets = m_srvReceived;
    return true;
}

bool ResponseParser::isConnectResponseComplete(uint32_t* result) const
{
    if (m_state != STATE_IDLE || !m_connectComplete)
        return false;
    if (result != nullptr)
        *result = m_resultCode;
    return true;
}

} // namespace OrvelNat
