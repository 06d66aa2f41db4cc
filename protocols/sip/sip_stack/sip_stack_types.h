#pragma once
// The records and codes the stack shares with its client: the call snapshot,
// the report of a new incoming call, and why calls end or re-INVITE.

#include <cstdint>

#include "common/ip_address/ip_address.h"
#include "protocols/sip/sip_message/sip_body_data.h"
#include "protocols/sip/sip_message/sip_message_data.h"

class SessionDescription;

namespace Sip
{

// Handle 0 names no call.
constexpr uint64_t NULL_SIP_CALL = 0;

enum CALL_DISCONNECT_REASON : uint32_t
{
    CALL_DISCONNECT_REASON_NONE = 0,
    CALL_DISCONNECT_REASON_REMOTE_BYE = 1,
    CALL_DISCONNECT_REASON_REMOTE_CANCEL = 2,
    CALL_DISCONNECT_REASON_LOCAL = 3,
    CALL_DISCONNECT_REASON_LOCAL_CANCEL = 4,
    CALL_DISCONNECT_REASON_OPTIONS_FINISHED = 5,
    CALL_DISCONNECT_REASON_ACK_TIMEOUT = 6,
    CALL_DISCONNECT_REASON_INVITE_TIMEOUT = 7,
    CALL_DISCONNECT_REASON_REQUEST_TIMEOUT = 8,
    CALL_DISCONNECT_REASON_REQUEST_FAILED = 9,
    CALL_DISCONNECT_REASON_CONNECTION_FAILED = 10,
    CALL_DISCONNECT_REASON_CONNECTION_CLOSED = 11,
    CALL_DISCONNECT_REASON_DNS_FAILED = 12,
    CALL_DISCONNECT_REASON_GLARE_REINVITE_DECLINED = 13,
    CALL_DISCONNECT_REASON_REFUSED_OTHER = 14,
    CALL_DISCONNECT_REASON_BAD_REQUEST = 15,
    CALL_DISCONNECT_REASON_BUSY = 16,
    CALL_DISCONNECT_REASON_REJECTED = 17,
    CALL_DISCONNECT_REASON_DECLINED = 18,
    CALL_DISCONNECT_REASON_NOT_FOUND = 19,
    CALL_DISCONNECT_REASON_NOT_ACCEPTABLE_HERE = 20,
    CALL_DISCONNECT_REASON_FORBIDDEN = 21,
    CALL_DISCONNECT_REASON_REDIRECTED = 22,
    CALL_DISCONNECT_REASON_UPDATE_TIMEOUT = 23,
    CALL_DISCONNECT_REASON_TEMPORARILY_UNAVAILABLE = 24,
    CALL_DISCONNECT_REASON_NO_SUCH_DIALOG = 25,
    CALL_DISCONNECT_REASON_SERVER_ERROR = 26,
    CALL_DISCONNECT_REASON_BAD_GATEWAY = 27,
    CALL_DISCONNECT_REASON_GATEWAY_TIMEOUT = 28,
    CALL_DISCONNECT_REASON_29 = 29,
    CALL_DISCONNECT_REASON_30 = 30,
    CALL_DISCONNECT_REASON_SESSION_TIMER_EXPIRED = 31,
    CALL_DISCONNECT_REASON_UNANSWERED_CANCELLED = 32,
    CALL_DISCONNECT_REASON_LATE_OFFER_ACK_WITHOUT_SDP = 33,
    CALL_DISCONNECT_REASON_34 = 34,
};

enum CALL_REINVITE_REASON : uint32_t
{
    CALL_REINVITE_REASON_CLIENT_REQUEST = 0,
    CALL_REINVITE_REASON_UPDATE_REFRESH_FAILED = 1,
    CALL_REINVITE_REASON_GLARE_RETRY = 2,
    CALL_REINVITE_REASON_FLOW_FAILED = 3,
    CALL_REINVITE_REASON_SECURITY_STATUS = 4,
};

// Why the client ends a call; an offered INVITE is refused with the response
// this selects (endCall), 486 for values without their own.
enum CALL_END_REASON : uint32_t
{
    CALL_END_REASON_NONE = 0,
    CALL_END_REASON_ERROR = 1,             // 500; also the reason of every BYE
    CALL_END_REASON_BUSY = 2,              // 486
    CALL_END_REASON_REJECTED = 3,          // 403 "Call Rejected"
    CALL_END_REASON_UNAVAILABLE = 4,       // 480
    CALL_END_REASON_SERVICE_UNAVAILABLE = 5, // 503
    CALL_END_REASON_6 = 6,                 // 486
    CALL_END_REASON_NOT_FOUND = 7,         // 404
    CALL_END_REASON_NOT_ACCEPTABLE = 8,    // 488
};

// What accompanies a new remote session description (false offer: only the
// flag is meaningful, the description answers a local offer).
struct NewSessionDescriptionParameters
{
    bool offer;
    uint32_t cseq;
    MESSAGE_METHOD method;
};

// An incoming conference invitation (application/ms-conf-invite+xml) with
// who sent it and where it came from.
struct InboundMsConfInviteData
{
    MsConfInviteData invitation;
    char fromDisplayName[128];
    char from[1280];
    char peerIdentities[3][512]; // the first two without "sip:"
    char requestUri[512];
    char requestUriDomain[512]; // after the Request-URI's first "@"
    bool traversal;
};

// A media-control INFO received.
struct InboundMediaControlData
{
    bool pictureFastUpdate;
    bool pictureFreeze;
};

// The response code that stands for a disconnect reason; 0 where none does.
unsigned int getResponseCode(CALL_DISCONNECT_REASON reason);
// True for the reasons that this side brought about.
bool disconnectLocallyInitiated(CALL_DISCONNECT_REASON reason);

// Methods 1 to 16 are requests; 0 and the response value are not.
bool messageIsRequest(MESSAGE_METHOD method);
// Supported lists "timer" and Session-Expires is below Min-SE (90 without one).
bool sessionExpiresIntervalTooLow(const MessageData* message);
// INVITE, SUBSCRIBE, REFER, NEGOTIATE and SERVICE.
bool messageIsDialogCreating(MESSAGE_METHOD method);

struct IncomingCallInformation
{
    static constexpr uint32_t kMaxResourcePriorities = 8;

    bool secureSignalling;
    IpAddress localAddress;
    uint16_t localPort;
    bool traversal;
    SessionDescription* offer; // null for an INVITE without SDP
    uint32_t cseq;
    uint16_t resourcePriorityCount;
    ResourcePriorityValue resourcePriorities[kMaxResourcePriorities];
    bool requiresResourcePriority;
    bool authenticated;
};

// Snapshot of a call for the client. Only the route set owns memory, so the
// record is not copyable: copyFrom copies it field by field.
struct CallInformation
{
    CallInformation();
    ~CallInformation();
    CallInformation(const CallInformation&) = delete;
    CallInformation& operator=(const CallInformation&) = delete;

    // Every member except the route set, which is emptied.
    void copyFrom(const CallInformation& other);
    // The default: secure signalling, empty texts, security status 3.
    void clear();

    bool secureSignalling;
    bool peerSupportsReplaces;
    char localUri[512];
    char remoteDisplayName[128];
    char remoteUri[512];
    char rpidDisplayName[128];
    char rpidUri[512];
    char remoteUserAgent[256];
    char requestUri[512];
    char sessionId[128];
    char peerIdentityUri[512];
    char peerIdentityMsFe[512];
    char conversationId[256];
    char msFocusUri[512];
    char msClientDiagnosticsReason[256];
    uint32_t msClientDiagnosticsCode;
    char msDiagnosticsReason[256];
    uint32_t msDiagnosticsCode;
    char locus[256];
    char avGlobalSessionId[256];
    char callId[128];
    char localTag[256];
    char remoteTag[256];
    char remoteContactUri[512];
    RecordRouteList routeSet;
    uint32_t endpointType; // Sip::CallEndpointType
    bool applicationFlag;
    bool peerSupportsVendorCallInfo;
    uint32_t peerSecurityStatus;
};

} // namespace Sip
