#pragma once
// Classifies the peer of a received message (mostly from its User-Agent and
// a few vendor headers) and reads the two things a Via line tells: where a
// response goes and the branch.

#include "common/ip_address/ip_address.h"
#include "protocols/sip/sip_message/sip_message_data.h"
#include "protocols/sip/sip_message/sip_network_provider.h"

#include <cstdint>

namespace Sip
{

enum CallEndpointType : uint32_t
{
    CALL_ENDPOINT_TYPE_OTHER = 0,
    CALL_ENDPOINT_TYPE_MICROSOFT = 1,
    CALL_ENDPOINT_TYPE_AVAYA = 2,
    CALL_ENDPOINT_TYPE_NORTEL_SIP_GW = 3,
    CALL_ENDPOINT_TYPE_QTB = 4,
};

// Enables the Skype interop tests; on, and nothing changes it.
extern uint8_t sip_skype_interop;

void identifyEndpoint(const MessageData* message, bool inviteCheck, char* userAgent, unsigned int userAgentSize,
                      CallEndpointType* type, MESSAGE_METHOD method);
bool messageIdentifiedAsSkype(const MessageData* message);
bool messageIdentifiedAsLync(const MessageData* message, bool inviteCheck);
bool messageIdentifiedAsRtccUcwa(const MessageData* message);
bool messageIdentifiedAsAvaya(const MessageData* message);
bool messageIdentifiedAsNortelSipGw(const MessageData* message);
bool messageIdentifiedAsQtb(const MessageData* message);

// Result codes of getRemoteAddressFromVia.
enum VIA_ADDRESS_RESULT : uint32_t
{
    VIA_ADDRESS_OK = 1,
    VIA_ADDRESS_MALFORMED = 3,
    VIA_ADDRESS_UDP_MISMATCH = 4,
    VIA_ADDRESS_TCP_MISMATCH = 5,
    VIA_ADDRESS_TLS_MISMATCH = 6,
    VIA_ADDRESS_UNKNOWN_TRANSPORT = 7,
    VIA_ADDRESS_HOST_NAME = 8,
};

uint32_t getRemoteAddressFromVia(IpAddress* address, unsigned short* port, const ViaLine* via,
                                 NetworkProvider::NETWORK_PROVIDER_TYPE transport);
// The value of the last "branch=" (pointer into the line), up to ";" or the end.
bool getBranchFromVia(const char** branch, unsigned long* length, const ViaLine* via);

} // namespace Sip
