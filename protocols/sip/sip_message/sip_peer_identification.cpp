/*
 * Classifies the peer that sent a parsed SIP message, using header fields the parser stored:
 * trunking, trust and verification texts, conversation id, user agent, the first contact and the
 * media descriptions of the session description. Each messageIdentifiedAs predicate tests one
 * family of peers, and identifyEndpoint combines those tests in a fixed order of precedence into
 * one CallEndpointType. sip_skype_interop gates the trust-text test wherever it is used. Two
 * helpers read a Via line, clamped to its text buffer, to get the sender's address and port or the
 * branch value.
 */
#include "protocols/sip/sip_message/sip_peer_identification.h"

#include "common/network_connection/network_connection_helper.h"
#include "common/session_description/session_description.h"
#include "common/text_utils/zq_printf.h"
#include "common/text_utils/zq_string_utils.h"

#include <cstring>

// Defaults to 1; when zero, messageIdentifiedAsSkype returns false, which removes that path from
// messageIdentifiedAsLync and identifyEndpoint as well.
uint8_t Sip::sip_skype_interop = 1;

namespace Sip
{

namespace
{

// Searches a length-bounded text for a terminated needle, so the stored header texts need no
// terminator.
bool contains(const char* text, uint64_t length, const char* needle)
{
    return zq_string_find(text, static_cast<uint32_t>(length), needle, static_cast<uint32_t>(strlen(needle)), true) !=
           nullptr;
}

bool userAgentContains(const MessageData* message, const char* needle)
{
    return contains(message->userAgent, message->userAgentLength, needle);
}

// A message without a session description gives false; otherwise every media description in the
// linked list is checked for the server cryptoscale type.
bool offersServerCryptoscale(const MessageData* message)
{
    if (!message->sessionDescription)
        return false;
    for (const MediaDescription* media = message->sessionDescription->mediaDescriptions; media; media = media->next)
        if (media->cryptoscaleType == MediaDescription::SSRTP_CRYPTOSCALE_TYPE_SERVER)
            return true;
    return false;
}

// Holds when the user agent contains both needles, or when any media description offers server
// cryptoscale.
bool inviteChecksHold(const MessageData* message)
{
    return (userAgentContains(message, "AV-MCU") && userAgentContains(message, "RTCC")) ||
           offersServerCryptoscale(message);
}

// Only the first contact is checked, and zero contacts gives false; strnlen bounds the length by
// the uri array's size.
bool firstContactIsRud(const MessageData* message)
{
    return message->contactCount > 0 &&
           contains(message->contacts[0].uri, strnlen(message->contacts[0].uri, sizeof(message->contacts[0].uri)),
                    "x-vexin-rud");
}

} // namespace

bool messageIdentifiedAsSkype(const MessageData* message)
{
    if (!sip_skype_interop)
        return false;
    return contains(message->msTrunkingPeer, message->msTrunkingPeerLength, "skype") ||
           contains(message->msEdgeProxyMessageTrust, message->msEdgeProxyMessageTrustLength,
                    "ms-source-network=publiccloud") ||
           contains(message->msAssertedVerificationLevel, message->msAssertedVerificationLevelLength,
                    "ms-source-verified-user=verified");
}

// Tests run from the cheapest stored fields to the user-agent searches; the invite test is applied
// only when the caller asks for it.
bool messageIdentifiedAsLync(const MessageData* message, bool inviteCheck)
{
    if (message->msConversationIdLength > 0 || messageIdentifiedAsSkype(message))
        return true;
    if (inviteCheck && inviteChecksHold(message))
        return true;
    return userAgentContains(message, "Lync") || userAgentContains(message, "Skype for Business");
}

bool messageIdentifiedAsRtccUcwa(const MessageData* message)
{
    return userAgentContains(message, "RTCC/") || userAgentContains(message, "UCWA/");
}

bool messageIdentifiedAsAvaya(const MessageData* message)
{
    return userAgentContains(message, "Avaya");
}

bool messageIdentifiedAsNortelSipGw(const MessageData* message)
{
    return message->ntE164ClidLength > 0 || message->supportedNortelSipVc ||
           (userAgentContains(message, "Nortel") && userAgentContains(message, "SIP") &&
            userAgentContains(message, "GW"));
}

bool messageIdentifiedAsQtb(const MessageData* message)
{
    return firstContactIsRud(message);
}

// Copies the user agent into the caller's buffer when one is given, then picks the first matching
// type in this order: conversation id or trust texts, the invite test, user-agent needles, then
// Nortel, Avaya and QTB, with OTHER as the default. The invite test needs both inviteCheck and
// message->method of INVITE, while the subscribe test uses the `method` argument.
void identifyEndpoint(const MessageData* message, bool inviteCheck, char* userAgent, unsigned int userAgentSize,
                      CallEndpointType* type, MESSAGE_METHOD method)
{
    if (userAgent && userAgentSize > 0)
        zq_string_copy(userAgent, userAgentSize, message->userAgent, static_cast<uint32_t>(message->userAgentLength));

    const bool invite = inviteCheck && message->method == METHOD_INVITE;
    CallEndpointType result = CALL_ENDPOINT_TYPE_OTHER;
    if (message->msConversationIdLength > 0 || messageIdentifiedAsSkype(message))
        result = CALL_ENDPOINT_TYPE_MICROSOFT;
    else if (invite && inviteChecksHold(message))
        result = CALL_ENDPOINT_TYPE_MICROSOFT;
    else if (userAgentContains(message, "Lync") || userAgentContains(message, "Skype for Business") ||
             (method == METHOD_SUBSCRIBE && messageIdentifiedAsRtccUcwa(message)))
        result = CALL_ENDPOINT_TYPE_MICROSOFT;
    else if (messageIdentifiedAsNortelSipGw(message))
        result = CALL_ENDPOINT_TYPE_NORTEL_SIP_GW;
    else if (messageIdentifiedAsAvaya(message))
        result = CALL_ENDPOINT_TYPE_AVAYA;
    else if (firstContactIsRud(message))
        result = CALL_ENDPOINT_TYPE_QTB;
    *type = result;
}

uint32_t getRemoteAddressFromVia(IpAddress* address, unsigned short* port, const ViaLine* via,
                                 NetworkProvider::NETWORK_PROVIDER_TYPE transport)
{
    const size_t length = via->length < sizeof(via->text) ? via->length : sizeof(via->text);
    const char* text = via->text;
    const char* end = text + length;
    if (length < 3 || memcmp(text, "SIP", 3) != 0)
        return VIA_ADDRESS_MALFORMED;
    const char* version = zq_string_find(text + 3, static_cast<uint32_t>(length - 3), "2.0", 3, true);
    if (!version)
        return VIA_ADDRESS_MALFORMED;
    const char* slash = static_cast<const char*>(memchr(version + 3, '/', static_cast<size_t>(end - version - 3)));
    if (!slash)
        return VIA_ADDRESS_MALFORMED;
    const char* p = slash + 1;
    while (p < end && *p == ' ')
        ++p;
    if (end - p < 3)
        return VIA_ADDRESS_UNKNOWN_TRANSPORT;
    uint16_t defaultPort = 5060;
    if (memcmp(p, "UDP", 3) == 0)
    {
        if (transport != NetworkProvider::NETWORK_PROVIDER_TYPE_UDP)
            return VIA_ADDRESS_UDP_MISMATCH;
    }
    else if (memcmp(p, "TCP", 3) == 0)
    {
        if (transport != NetworkProvider::NETWORK_PROVIDER_TYPE_TCP)
            return VIA_ADDRESS_TCP_MISMATCH;
    }
    else if (memcmp(p, "TLS", 3) == 0)
    {
        if (transport != NetworkProvider::NETWORK_PROVIDER_TYPE_TLS)
            return VIA_ADDRESS_TLS_MISMATCH;
        defaultPort = 5061;
    }
    else
        return VIA_ADDRESS_UNKNOWN_TRANSPORT;
    p += 3;

    const char* semicolon = static_cast<const char*>(memchr(text, ';', length));
    // The semicolon is searched from the line's start, so a Via with no parameters, or a ';'
    // before the transport, is reported as malformed.
    if (!semicolon || semicolon < p)
        return VIA_ADDRESS_MALFORMED;
    char host[512];
    const uint32_t hostLength =
        zq_string_copy_trim_whitespace(host, sizeof(host), p, static_cast<uint32_t>(semicolon - p));
    uint32_t explicitPort = 0;
    const bool hasPort = network_connection_helper_extract_port_number_override(&explicitPort, host, hostLength);
    char* name = host;
    size_t nameLength = strlen(host);
    // Brackets around an IPv6 literal are stripped before the address is parsed.
    if (nameLength >= 2 && name[0] == '[' && name[nameLength - 1] == ']')
    {
        ++name;
        nameLength -= 2;
    }
    IpAddress parsed;
    if (nameLength == 0 || !ipAddressFromString(&parsed, name, nameLength))
    {
        zq_printf("Todo: cope with domain names in via lines\n");
        return VIA_ADDRESS_HOST_NAME;
    }
    // Checked after the host is parsed, so a host that is not an address is reported before a port
    // that is out of range.
    if (hasPort && explicitPort > 0xFFFF)
        return VIA_ADDRESS_MALFORMED;
    *address = parsed;
    *port = hasPort ? static_cast<unsigned short>(explicitPort) : defaultPort;
    return VIA_ADDRESS_OK;
}

// Returns a pointer into via->text, not a terminated string, for the last "branch=" in the line;
// the value runs to the next ';' or to the end of the line. For ";branch=abc;rport" the length is
// 3. Lines of 7 bytes or fewer are rejected at once.
bool getBranchFromVia(const char** branch, unsigned long* length, const ViaLine* via)
{
    const size_t lineLength = via->length < sizeof(via->text) ? via->length : sizeof(via->text);
    if (lineLength <= 7)
        return false;
    const char* last = nullptr;
    const char* p = via->text;
    const char* end = via->text + lineLength;
    while (p < end)
    {
        const char* found = zq_string_find(p, static_cast<uint32_t>(end - p), "branch=", 7, true);
        if (!found)
            break;
        last = found;
        p = found + 7;
    }
    if (!last)
        return false;
    const char* value = last + 7;
    const char* stop = static_cast<const char*>(memchr(value, ';', static_cast<size_t>(end - value)));
    *branch = value;
    *length = static_cast<unsigned long>((stop ? stop : end) - value);
    return true;
}

} // namespace Sip
