#pragma once
// One received SIP message as a fixed record: every text in a fixed array
// with its length, every repeated header in a fixed table with a count. The
// Record-Route list is the only member whose entries are allocated.

#include "common/ip_address/ip_address.h"
#include "protocols/sip/conference_control/c3p_message.h"
#include "protocols/sip/sip_message/sip_body_data.h"

#include <cstddef>
#include <cstdint>
#include <ctime>

class SessionDescription;

namespace Rfc4575
{
class ConferenceInfoData;
}

namespace Sip
{

class NetworkProvider;
class NetworkConnection;

enum MESSAGE_METHOD : uint32_t
{
    METHOD_NONE = 0,
    METHOD_REGISTER = 1,
    METHOD_INVITE = 2,
    METHOD_ACK = 3,
    METHOD_CANCEL = 4,
    METHOD_BYE = 5,
    METHOD_INFO = 6,
    METHOD_OPTIONS = 7,
    METHOD_UPDATE = 8,
    METHOD_SUBSCRIBE = 9,
    METHOD_NOTIFY = 10,
    METHOD_BENOTIFY = 11,
    METHOD_REFER = 12,
    METHOD_PRACK = 13,
    METHOD_NEGOTIATE = 14,
    METHOD_MESSAGE = 15,
    METHOD_SERVICE = 16,
    METHOD_RESPONSE = 17,
};

// Lower-case name for logs; "unknown" for anything outside the table.
const char* getMethodName(MESSAGE_METHOD method);
// The first method name (in table order) that the text begins with; 0 for none.
MESSAGE_METHOD getMethodFromName(const char* text, size_t length);

enum MESSAGE_BODY_TYPE : uint32_t
{
    BODY_NONE = 0,
    BODY_SDP = 1,
    BODY_SDP_FRAGMENT = 2,
    BODY_MULTIPART_ALTERNATIVE = 3,
    BODY_MULTIPART_MIXED = 4,
    BODY_MEDIA_CONTROL = 5,
    BODY_XML = 6,
    BODY_C3P = 7,
    BODY_MS_CONF_INVITE = 8,
    BODY_CONFERENCE_INFO = 9,
    BODY_TEXT_PLAIN = 10,
    BODY_ADRL_CATEGORY_LIST = 11,
    BODY_MEDIA_RELAY_AUTH = 12,
    BODY_ROAMING_PROVISIONING_V2 = 13,
};

enum VexinCallSecurityStatus : uint32_t
{
    VEXIN_CALL_SECURITY_NOT_AUTHENTICATED = 0,
    VEXIN_CALL_SECURITY_AUTHENTICATED = 1,
    VEXIN_CALL_SECURITY_ENCRYPTED = 2,
    VEXIN_CALL_SECURITY_NONE = 3,
};

struct ViaLine
{
    char text[512];
    uint64_t length;
};

struct ContactLine
{
    char uri[512];
    char displayName[128];
    bool expiresPresent;
    uint32_t expires;
    bool qPresent;
    uint16_t q;
};

struct ContactLineParameters
{
    bool isFocus;
    bool rud;
    char recordingParameters[201];
    char streamingParameters[401];
};

struct RecordRouteLine
{
    char* line; // terminated
    uint64_t lineLength;
    bool lr;
};

// Record-Route entries in order; each entry's text is one allocation.
struct RecordRouteList
{
    static constexpr uint32_t kMaxEntries = 32;

    uint32_t size() const { return m_count; }
    bool empty() const { return m_count == 0; }
    const RecordRouteLine& operator[](uint32_t index) const { return m_entries[index]; }
    // False when full or out of memory.
    bool append(const char* text, size_t length, bool lr);
    void clear();

    RecordRouteLine m_entries[kMaxEntries];
    uint32_t m_count;
};

struct IdentityValue
{
    char value[256];
    uint64_t length;
};

struct ResourcePriorityValue
{
    char namespaceName[32];
    char priority[32];
};

enum AUTHENTICATION_SCHEME : uint32_t
{
    AUTHENTICATION_SCHEME_NONE = 0,
    AUTHENTICATION_SCHEME_DIGEST = 1,
    AUTHENTICATION_SCHEME_NTLM = 2,
    AUTHENTICATION_SCHEME_KERBEROS = 3,
    AUTHENTICATION_SCHEME_TLS_DSK = 4,
};

struct AuthenticateChallenge
{
    uint32_t scheme;
    int32_t version;
    char realm[128];
    char targetName[256];
    uint8_t gssapiData[4096];
    uint64_t gssapiDataLength;
    uint8_t opaque[64];
    uint64_t opaqueLength;
    char reserved[64];
    char stsUri[256];
};

struct AuthenticationInfoLine
{
    uint32_t scheme;
    char realm[128];
    char targetName[256];
    uint8_t opaque[64];
    uint64_t opaqueLength;
    char rspauth[64];
    char srand[9];
    uint32_t snum;
};

struct AuthorizationLine
{
    char realm[128];
    char unused[384];
    char opaque[64];
    char nonce[64];
    char username[32];
    char response[64];
    char qop[16];
    char nc[9];
    char cnonce[64];
    char uri[256];
};

// A text/plain body kept as an instant message; the text is shared.
struct InboundInstantMessageData
{
    bool present;
    char senderDisplayName[128];
    char senderUri[512];
    char senderEpid[256];
    char* text; // a shared, terminated buffer (sharedTextCreate)
    bool textTruncated;
};

// Reference-counted text buffers for instant messages.
char* sharedTextCreate(const char* text, size_t length);
char* sharedTextReference(char* text);
void sharedTextRelease(char* text);

// What the received-message checks read beyond the stored values
// (sip_message_checks.h): how often the headers that must appear once were
// seen, and the faults of values the header rules cannot store. Counts stop
// at 255.
struct MessageChecks
{
    uint8_t callIdCount;
    uint8_t cseqCount;
    uint8_t fromCount;
    uint8_t toCount;
    uint8_t viaCount; // Via header fields, not entries
    uint8_t contentLengthCount;
    uint8_t contentTypeCount;
    uint8_t maxForwardsCount;
    bool cseqBad;          // not "number method", or a number above 2^31 - 1
    bool contentLengthBad; // negative, not a number, or above 2^32 - 1
    bool maxForwardsBad;   // not a number up to 255
    uint8_t maxForwards;
    bool startLineBad;     // blanks where one space belongs, or an empty Request-URI
    bool versionBad;       // a request version other than SIP/2.0
    bool statusBad;        // a status code that is not three digits from 100 to 699
    bool viaBad;           // an empty entry or parameter
    bool fromBad;          // an unbalanced quote or angle bracket
    bool toBad;
    char cseqMethod[64];   // the CSeq method as written, cut as the method name is
};

struct MessageData
{
    MessageData();
    ~MessageData();
    MessageData(const MessageData&) = delete;
    MessageData& operator=(const MessageData&) = delete;

    // Releases the route list and the instant-message text, then zero-fills
    // the record (security status 3). The body results that pass to other
    // owners (session description, conference information) are not freed.
    void clear();

    NetworkProvider* provider;
    NetworkConnection* connection;
    IpAddress localAddress;
    uint16_t localPort;
    bool traversal;
    bool secure;
    IpAddress remoteAddress;
    uint16_t remotePort;

    MESSAGE_METHOD method;
    char methodName[64];
    uint64_t methodNameLength;
    uint16_t statusCode;
    char reasonPhrase[256]; // may be full without a terminator: use the length
    uint64_t reasonPhraseLength;
    char requestUri[512];
    uint64_t requestUriLength; // text length plus one; 0 when not stored
    uint32_t cseqNumber;
    MESSAGE_METHOD cseqMethod;
    char callId[128];
    MESSAGE_BODY_TYPE bodyType;
    char multipartBoundary[128];
    uint64_t multipartBoundaryLength;
    uint32_t contentLength;

    static constexpr uint32_t kMaxVia = 16;
    ViaLine via[kMaxVia];
    uint32_t viaCount;

    char toUri[512];
    uint64_t toUriLength;
    char toTag[256];
    uint64_t toTagLength;
    char toDisplayName[128];
    uint64_t toDisplayNameLength;
    char toEpid[256];
    uint64_t toEpidLength;
    char toMsFe[512];
    uint64_t toMsFeLength;
    char fromUri[512];
    uint64_t fromUriLength;
    char fromUntouched[1280];
    uint64_t fromUntouchedLength;
    char fromTag[256];
    uint64_t fromTagLength;
    char fromDisplayName[128];
    uint64_t fromDisplayNameLength;
    char fromEpid[256];
    uint64_t fromEpidLength;
    char remotePartyIdUri[512];
    uint64_t remotePartyIdUriLength;
    char remotePartyIdDisplayName[128];
    uint64_t remotePartyIdDisplayNameLength;

    static constexpr uint32_t kMaxContacts = 4;
    uint16_t contactCount;
    ContactLine contacts[kMaxContacts];
    ContactLineParameters contactParameters;

    char userAgent[256];
    uint64_t userAgentLength;
    char accept[256];
    uint64_t acceptLength;
    char event[64];
    uint64_t eventLength;
    uint32_t expires;
    bool expiresPresent;
    char referTo[256];
    uint64_t referToLength;
    uint32_t referToCount;
    char referredBy[1024];
    uint64_t referredByLength;
    bool allow[17];
    bool allowPresent;
    bool requireUnsupported;
    char requireUnsupportedOptions[64];
    bool supportedTimer;
    bool requireTimer;
    bool sessionExpiresPresent;
    uint32_t sessionExpires;
    bool minSePresent;
    uint32_t minSe;
    bool refresherPresent;
    bool refresherUac;
    bool recordRouteOverflow;
    uint32_t recordRouteSeen;
    RecordRouteList recordRoute;
    struct tm date;
    bool datePresent;
    bool supportedMsDialogRouteSetUpdate;
    IdentityValue pAssertedIdentity[2];
    uint32_t pAssertedIdentityCount;
    IdentityValue pPreferredIdentity[2];
    uint32_t pPreferredIdentityCount;
    char sessionId[128];
    uint64_t sessionIdLength;
    char msCallSource[16];
    uint64_t msCallSourceLength;
    char msConversationId[256];
    uint64_t msConversationIdLength;
    bool msMediationGenerated;
    char msFocusUri[512];
    uint64_t msFocusUriLength;
    char msTrunkingPeer[512];
    uint64_t msTrunkingPeerLength;
    char msEdgeProxyMessageTrust[512];
    uint64_t msEdgeProxyMessageTrustLength;
    char msAssertedVerificationLevel[512];
    uint64_t msAssertedVerificationLevelLength;
    char msClientDiagnosticsReason[256];
    uint32_t msClientDiagnosticsCode;
    char msDiagnosticsReason[256];
    uint32_t msDiagnosticsCode;
    char peerTexts[3][512];
    char msSenderDisplayName[128];
    uint64_t msSenderDisplayNameLength;
    char msSenderUri[512];
    char msSenderEpid[256];
    char locus[256];
    uint64_t locusLength;
    char avGlobalSessionId[256];
    uint64_t avGlobalSessionIdLength;
    uint32_t rseq;
    uint32_t rackRseq;
    uint32_t rackCseq;
    MESSAGE_METHOD rackMethod;
    bool require100rel;
    bool supported100rel;
    bool supportedNortelSipVc;
    char ntE164Clid[512];
    uint64_t ntE164ClidLength;
    bool supportedReplaces;
    static constexpr uint32_t kMaxChallenges = 3;
    AuthenticateChallenge wwwAuthenticate[kMaxChallenges];
    uint32_t wwwAuthenticateCount;
    AuthenticationInfoLine authenticationInfo;
    AuthorizationLine authorization;
    static constexpr uint32_t kMaxResourcePriority = 8;
    uint32_t resourcePriorityCount;
    ResourcePriorityValue resourcePriority[kMaxResourcePriority];
    bool requireResourcePriority;
    uint32_t acceptResourcePriorityCount;
    ResourcePriorityValue acceptResourcePriority[kMaxResourcePriority];
    bool vexinCallInfo;
    VexinCallSecurityStatus vexinCallSecurity;

    SessionDescription* sessionDescription; // owned by whoever handles the message
    bool bodyTruncated;
    bool mediaControlValid;
    MediaControlData mediaControl;
    bool msConfInviteValid;
    MsConfInviteData msConfInvite;
    InboundInstantMessageData instantMessage;
    bool c3pMessageValid;
    C3p::Message c3pMessage;
    bool mrasResponseValid;
    MrasResponseData mrasResponse;
    bool batchSubscriptionValid;
    BatchSubscriptionData batchSubscription;
    bool provisioningResponseValid;
    MicrosoftProvisioningV2ResponseData provisioningResponse;
    Rfc4575::ConferenceInfoData* conferenceInfo; // released by the owner after handling
    char subscriptionState[32];
    char subscriptionStateReason[64];
    MessageChecks checks; // cleared with the body results on every reset
};

} // namespace Sip
