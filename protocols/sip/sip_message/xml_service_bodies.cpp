// Relay-credentials, provisioning and conference-information bodies.

#include "common/logging/logging_interface.h"
#include "common/text_utils/zq_printf.h"
#include "common/text_utils/zq_string_utils.h"
#include "protocols/sip/sip_message/sip_stack.h"
#include "protocols/sip/sip_message/xml_body_names.h"
#include "protocols/sip/sip_message/xml_body_parsers.h"

#include <cstring>

namespace Sip
{

namespace
{

// Copies at most size - 1 bytes of text into out and always NUL-terminates, so size must be
// non-zero; for example size 8 and length 20 copy 7 bytes and set out[7] to '\0'.
void copyCut(char* out, size_t size, const char* text, size_t length)
{
    const size_t n = length < size - 1 ? length : size - 1;
    memcpy(out, text, n);
    out[n] = '\0';
}

// These are the only characters bodyData trims from the front of each relay-credentials text
// chunk.
bool isBlank(char c)
{
    return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

} // namespace

// ---- relay credentials ----

MsrtcMediaRelayAuthParser::MsrtcMediaRelayAuthParser(SipStack* stack)
    : m_stack(stack), m_state(Start), m_scratchLength(0), m_data{}, m_relay{}
{
    // Registers this object as the callback client, so m_xmlParser delivers elementStart, bodyData
    // and elementEnd here while processData runs.
    m_xmlParser.setClient(this);
}

MsrtcMediaRelayAuthParser::~MsrtcMediaRelayAuthParser()
{
    // Detaches the client so the XML parser keeps no pointer to an object being destroyed.
    m_xmlParser.setClient(nullptr);
}

// Trace output is discarded; the arguments are never read.
void MsrtcMediaRelayAuthParser::trace(const char*, ...) const
{
}

// Feeds one chunk of the body. Once the state is Failed, later chunks are refused without parsing,
// so resetParser must run before the object is reused. A failure set by a callback during this
// chunk also makes it return false.
bool MsrtcMediaRelayAuthParser::processData(const char* data, size_t length, bool final)
{
    if (m_state == Failed)
        return false;
    if (!m_xmlParser.parse(data, length, final, nullptr, nullptr))
        m_state = Failed;
    return m_state != Failed;
}

// Clears the gathered credentials, the relay being built, the scratch text and the state machine,
// so a new body parses from Start.
void MsrtcMediaRelayAuthParser::resetParser()
{
    m_data = MrasResponseData{};
    m_relay = MrasMediaRelayData{};
    m_scratchLength = 0;
    m_state = Start;
    m_xmlParser.reset();
}

// A relay is kept only with a known location, a non-empty host name and at least one non-zero
// port; for example hostName "r1" with udpPort 0 and tcpPort 3478 passes.
bool MsrtcMediaRelayAuthParser::mediaRelayDataValid(const MrasMediaRelayData* relay)
{
    return relay->location != MrasMediaRelayData::LOCATION_NONE && relay->hostName[0] != '\0' &&
           (relay->udpPort != 0 || relay->tcpPort != 0);
}

// Gives a result only after the closing response tag has set Complete, with a non-zero duration,
// non-empty username and password and at least one accepted relay; otherwise out is left
// untouched.
bool MsrtcMediaRelayAuthParser::parseSucceeded(MrasResponseData* out) const
{
    if (m_state != Complete || m_data.duration == 0 || m_data.username[0] == '\0' || m_data.password[0] == '\0' ||
        m_data.relayCount == 0)
        return false;
    *out = m_data;
    return true;
}

// Moves one level down per recognised element. An unrecognised element leaves the state unchanged,
// so its text still lands in scratch and is dropped at its end tag.
void MsrtcMediaRelayAuthParser::elementStart(const char*, size_t, const char* name, size_t nameLength,
                                             const ElementAttribute*, uint32_t)
{
    switch (m_state)
    {
    case Start:
        if (xmlNameIs(name, nameLength, "response"))
            m_state = InResponse;
        break;
    case InResponse:
        if (xmlNameIs(name, nameLength, "credentialsResponse"))
            m_state = InCredentialsResponse;
        break;
    case InCredentialsResponse:
        if (xmlNameIs(name, nameLength, "credentials"))
            m_state = InCredentials;
        else if (xmlNameIs(name, nameLength, "mediaRelayList"))
            m_state = InRelayList;
        break;
    case InCredentials:
        if (xmlNameIs(name, nameLength, "username"))
            m_state = InUsername;
        else if (xmlNameIs(name, nameLength, "password"))
            m_state = InPassword;
        else if (xmlNameIs(name, nameLength, "duration"))
            m_state = InDuration;
        break;
    case InRelayList:
        if (!xmlNameIs(name, nameLength, "mediaRelay"))
            break;
        // The relays array holds kMaxRelays entries. Extra mediaRelay elements switch to
        // SkippingRelay, so their children are ignored until that relay closes.
        if (m_data.relayCount < MrasResponseData::kMaxRelays)
        {
            // Each relay starts from an empty record, so fields from the previous relay do not
            // carry over.
            m_relay = MrasMediaRelayData{};
            m_state = InRelay;
        }
        else
            m_state = SkippingRelay;
        break;
    case InRelay:
        if (xmlNameIs(name, nameLength, "location"))
            m_state = InLocation;
        else if (xmlNameIs(name, nameLength, "hostName"))
            m_state = InHostName;
        else if (xmlNameIs(name, nameLength, "udpPort"))
            m_state = InUdpPort;
        else if (xmlNameIs(name, nameLength, "tcpPort"))
            m_state = InTcpPort;
        break;
    default:
        break;
    }
}

void MsrtcMediaRelayAuthParser::bodyData(const char* data, size_t length)
{
    if (m_state == Failed)
        return;
    // Only leading whitespace of each chunk is dropped, so the text "  abc \n" appends "abc \n".
    while (length > 0 && isBlank(*data))
    {
        ++data;
        --length;
    }
    // The total text of one element across all its chunks must fit the scratch buffer; a longer
    // text fails the whole parse instead of being cut.
    if (m_scratchLength + length > sizeof(m_scratch))
    {
        m_state = Failed;
        return;
    }
    memcpy(m_scratch + m_scratchLength, data, length);
    m_scratchLength += static_cast<uint32_t>(length);
}

void MsrtcMediaRelayAuthParser::elementEnd(const char*, size_t, const char* name, size_t nameLength)
{
    // Text is captured before the length is cleared, so every end tag, matched or not, empties
    // scratch for the next element. text still points into m_scratch.
    const char* text = m_scratch;
    const size_t textLength = m_scratchLength;
    m_scratchLength = 0;
    switch (m_state)
    {
    case InResponse:
        if (xmlNameIs(name, nameLength, "response"))
            m_state = Complete;
        break;
    case InCredentialsResponse:
        if (xmlNameIs(name, nameLength, "credentialsResponse"))
            m_state = InResponse;
        break;
    case InCredentials:
        if (xmlNameIs(name, nameLength, "credentials"))
            m_state = InCredentialsResponse;
        break;
    // A mismatched closing name fails the parse for username, password and location. For duration,
    // hostName and the ports the state is kept, but the text is already cleared.
    case InUsername:
        if (!xmlNameIs(name, nameLength, "username"))
        {
            m_state = Failed;
            break;
        }
        // A longer value is cut to the field size minus one.
        copyCut(m_data.username, sizeof(m_data.username), text, textLength);
        m_state = InCredentials;
        break;
    case InPassword:
        if (!xmlNameIs(name, nameLength, "password"))
        {
            m_state = Failed;
            break;
        }
        copyCut(m_data.password, sizeof(m_data.password), text, textLength);
        m_state = InCredentials;
        break;
    case InDuration:
        if (!xmlNameIs(name, nameLength, "duration"))
            break;
        // An empty or unparsable base-10 duration fails the parse.
        if (textLength == 0 || !parseToUnsigned(&m_data.duration, text, textLength, 10))
        {
            m_state = Failed;
            break;
        }
        m_state = InCredentials;
        break;
    case InRelayList:
        if (xmlNameIs(name, nameLength, "mediaRelayList"))
            m_state = InCredentialsResponse;
        break;
    case InLocation:
        if (!xmlNameIs(name, nameLength, "location"))
        {
            m_state = Failed;
            break;
        }
        // Any location text that does not match "intranet", including empty text, becomes
        // internet.
        m_relay.location = xmlNameIs(text, textLength, "intranet") ? MrasMediaRelayData::LOCATION_INTRANET
                                                                    : MrasMediaRelayData::LOCATION_INTERNET;
        m_state = InRelay;
        break;
    case InHostName:
        if (!xmlNameIs(name, nameLength, "hostName"))
            break;
        copyCut(m_relay.hostName, sizeof(m_relay.hostName), text, textLength);
        m_state = InRelay;
        break;
    case InUdpPort:
    case InTcpPort:
    {
        // One branch serves both port elements; udp decides which closing name is required and
        // which field gets the value.
        const bool udp = m_state == InUdpPort;
        if (!(udp ? xmlNameIs(name, nameLength, "udpPort") : xmlNameIs(name, nameLength, "tcpPort")))
            break;
        uint16_t port = 0;
        // An empty or unparsable port fails the whole parse.
        if (textLength == 0 || !parseToUnsigned(&port, text, textLength, 10))
        {
            m_state = Failed;
            break;
        }
        (udp ? m_relay.udpPort : m_relay.tcpPort) = port;
        m_state = InRelay;
        break;
    }
    // The relay's end tag appends the record only if it is valid. A dropped relay takes no slot,
    // and the slot count was checked when InRelay was entered.
    case InRelay:
        if (!xmlNameIs(name, nameLength, "mediaRelay"))
            break;
        if (mediaRelayDataValid(&m_relay))
            m_data.relays[m_data.relayCount++] = m_relay;
        m_state = InRelayList;
        break;
    // Children of a skipped relay are ignored until its own closing mediaRelay tag.
    case SkippingRelay:
        if (xmlNameIs(name, nameLength, "mediaRelay"))
            m_state = InRelayList;
        break;
    default:
        break;
    }
}

// Nothing to finish; callers read the result through parseSucceeded, which needs Complete.
void MsrtcMediaRelayAuthParser::payloadComplete()
{
}

// Returns to Start but keeps the gathered data, which parseSucceeded then rejects because the
// state is not Complete; only resetParser clears it.
void MsrtcMediaRelayAuthParser::payloadAborted()
{
    m_state = Start;
}

// ---- provisioning ----

VndMsRoamingProvisioningV2Parser::VndMsRoamingProvisioningV2Parser(SipStack* stack)
    : m_stack(stack),
      m_mrasUriLength(0),
      m_focusFactoryUriLength(0),
      m_poolUriLength(0),
      m_meetingSize(-1),
      m_meetingSizeRead(false),
      m_scratchLength(0),
      m_state(Start)
{
    // Registers this object as the callback client of m_xmlParser, as the relay parser does.
    m_xmlParser.setClient(this);
}

VndMsRoamingProvisioningV2Parser::~VndMsRoamingProvisioningV2Parser()
{
    m_xmlParser.setClient(nullptr);
}

LoggingInterface* VndMsRoamingProvisioningV2Parser::logger() const
{
    return stackLogger(m_stack);
}

// This is the single place that sets Failed; processData then refuses every later chunk.
void VndMsRoamingProvisioningV2Parser::fail()
{
    m_state = Failed;
}

// After a parse failure, later calls return false without parsing until resetParser runs.
bool VndMsRoamingProvisioningV2Parser::processData(const char* data, size_t length, bool final)
{
    if (m_state == Failed)
        return false;
    if (!m_xmlParser.parse(data, length, final, nullptr, nullptr))
    {
        zq_printf("failed to parse microsoft provisioning v2 XML\n");
        fail();
    }
    return m_state != Failed;
}

// A meetingSize of -1, with m_meetingSizeRead false, stands for no value read.
void VndMsRoamingProvisioningV2Parser::resetParser()
{
    m_mrasUriLength = m_focusFactoryUriLength = m_poolUriLength = 0;
    m_scratchLength = 0;
    m_meetingSize = -1;
    m_meetingSizeRead = false;
    m_state = Start;
    m_xmlParser.reset();
}

// Returns false and leaves the buffer unchanged when the appended text would not fit.
bool VndMsRoamingProvisioningV2Parser::writeToScratchBuffer(const char* data, size_t length)
{
    if (m_scratchLength + length > sizeof(m_scratch))
        return false;
    memcpy(m_scratch + m_scratchLength, data, length);
    m_scratchLength += static_cast<uint32_t>(length);
    return true;
}

// Returns whatever was gathered, even from an unfinished document, because only Failed is refused.
// Missing URIs come out as empty strings, and an absent or unparsable meeting size comes out as
// -1.
bool VndMsRoamingProvisioningV2Parser::getResponseData(MicrosoftProvisioningV2ResponseData* out) const
{
    if (m_state == Failed)
        return false;
    copyCut(out->mrasUri, sizeof(out->mrasUri), m_mrasUri, m_mrasUriLength);
    copyCut(out->focusFactoryUri, sizeof(out->focusFactoryUri), m_focusFactoryUri, m_focusFactoryUriLength);
    copyCut(out->poolUri, sizeof(out->poolUri), m_poolUri, m_poolUriLength);
    out->meetingSize = m_meetingSizeRead ? m_meetingSize : -1;
    return true;
}

// Nesting depth is not tracked. URI elements are recognised whenever the state is Start, and the
// meeting size only through provisionGroup name="meetingPolicy", then instance, then property
// name="MeetingSize".
void VndMsRoamingProvisioningV2Parser::elementStart(const char*, size_t, const char* name, size_t nameLength,
                                                    const ElementAttribute* attributes, uint32_t count)
{
    switch (m_state)
    {
    case Start:
        if (xmlNameIs(name, nameLength, "provisionGroup"))
        {
            const ElementAttribute* a = xmlFindAttribute(attributes, count, "name");
            if (a && xmlNameIs(a->value, a->value_length, "meetingPolicy"))
                m_state = InMeetingPolicy;
        }
        else if (xmlNameIs(name, nameLength, "mrasUri"))
            m_state = InMrasUri;
        else if (xmlNameIs(name, nameLength, "focusFactoryUri"))
            m_state = InFocusFactoryUri;
        else if (xmlNameIs(name, nameLength, "poolUri"))
            m_state = InPoolUri;
        break;
    case InMeetingPolicy:
        if (xmlNameIs(name, nameLength, "instance"))
            m_state = InInstance;
        break;
    case InInstance:
        if (xmlNameIs(name, nameLength, "property"))
        {
            const ElementAttribute* a = xmlFindAttribute(attributes, count, "name");
            if (a && xmlNameIs(a->value, a->value_length, "MeetingSize"))
                m_state = InMeetingSize;
        }
        break;
    default:
        break;
    }
}

// Only text inside the four tracked elements is stored. URI text builds up across chunks in fixed
// buffers, and an overflow fails the parse.
void VndMsRoamingProvisioningV2Parser::bodyData(const char* data, size_t length)
{
    switch (m_state)
    {
    case InMeetingSize:
        if (!writeToScratchBuffer(data, length))
        {
            if (LoggingInterface* log = logger())
                log->messageError("provisioning meeting size scratch buffer exceeded");
            fail();
        }
        break;
    case InMrasUri:
        if (m_mrasUriLength + length > sizeof(m_mrasUri))
        {
            fail();
            break;
        }
        memcpy(m_mrasUri + m_mrasUriLength, data, length);
        m_mrasUriLength += static_cast<uint32_t>(length);
        break;
    case InFocusFactoryUri:
        if (m_focusFactoryUriLength + length > sizeof(m_focusFactoryUri))
        {
            if (LoggingInterface* log = logger())
                log->messageError("focus factory URI too large %u/%u",
                                  static_cast<unsigned>(m_focusFactoryUriLength + length), 512u);
            fail();
            break;
        }
        memcpy(m_focusFactoryUri + m_focusFactoryUriLength, data, length);
        m_focusFactoryUriLength += static_cast<uint32_t>(length);
        break;
    case InPoolUri:
        if (m_poolUriLength + length > sizeof(m_poolUri))
        {
            if (LoggingInterface* log = logger())
                log->messageError("pool URI too large %u/%u", static_cast<unsigned>(m_poolUriLength + length), 512u);
            fail();
            break;
        }
        memcpy(m_poolUri + m_poolUriLength, data, length);
        m_poolUriLength += static_cast<uint32_t>(length);
        break;
    default:
        break;
    }
}

// Every end tag empties scratch, so meeting-size text never leaks into the next property.
void VndMsRoamingProvisioningV2Parser::elementEnd(const char*, size_t, const char* name, size_t nameLength)
{
    const uint32_t scratchLength = m_scratchLength;
    m_scratchLength = 0;
    switch (m_state)
    {
    case InMeetingPolicy:
        if (xmlNameIs(name, nameLength, "provisionGroup"))
            m_state = Start;
        break;
    case InInstance:
        if (xmlNameIs(name, nameLength, "instance"))
            m_state = InMeetingPolicy;
        break;
    case InMeetingSize:
    {
        // Any other closing tag while inside the MeetingSize property fails the parse.
        if (!xmlNameIs(name, nameLength, "property"))
        {
            fail();
            break;
        }
        int32_t size = -1;
        // A bad value does not fail the parse; "12" gives 12, while empty or non-numeric text
        // gives -1 with m_meetingSizeRead false.
        m_meetingSizeRead = scratchLength > 0 && parseToSigned(&size, m_scratch, scratchLength);
        m_meetingSize = m_meetingSizeRead ? size : -1;
        m_state = InInstance;
        break;
    }
    case InMrasUri:
        // A child element's end tag would arrive first, so any element nested inside a URI element
        // fails the parse.
        m_state = xmlNameIs(name, nameLength, "mrasUri") ? Start : Failed;
        break;
    case InFocusFactoryUri:
        m_state = xmlNameIs(name, nameLength, "focusFactoryUri") ? Start : Failed;
        break;
    case InPoolUri:
        m_state = xmlNameIs(name, nameLength, "poolUri") ? Start : Failed;
        break;
    default:
        break;
    }
}

// Nothing to finish; callers read the result through getResponseData.
void VndMsRoamingProvisioningV2Parser::payloadComplete()
{
}

void VndMsRoamingProvisioningV2Parser::payloadAborted()
{
    // Returns to Start and keeps any URIs already gathered; only resetParser clears them.
    m_state = Start;
}

// ---- conference information ----

SipRfc4575Parser::SipRfc4575Parser(SipStack* stack) : Rfc4575::Parser(stackLogger(stack)), m_stack(stack)
{
    // Puts the base parser in its starting state before the first body arrives.
    resetParser();
}

// The base keeps a document it did not hand over; reset releases it.
SipRfc4575Parser::~SipRfc4575Parser()
{
    resetParser();
}

Rfc4575::ConferenceInfoData* SipRfc4575Parser::extractConferenceInfoData()
{
    // Hands back the conference document that the base built through extractConferenceData.
    return extractConferenceData();
}

} // namespace Sip
