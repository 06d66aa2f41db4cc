#pragma once
// The interface through which the stack reports events to its client, and the
// logging helper. Every event carries the client's own identifier of the usage
// except the five that offer a new usage, which receive the handle and the
// place where the client writes its identifier. Events are raised on the
// thread that holds the call, so a handler must not call the stack by the
// same handle: the client records events and acts on them later.

#include <cstdint>

#include "protocols/sip/sip_message/sip_body_data.h"
#include "protocols/sip/sip_message/sip_network_provider.h"
#include "protocols/sip/sip_stack/sip_stack_types.h"

class SessionDescription;

namespace C3p
{
struct Message;
}
namespace Rfc4575
{
class ConferenceInfoData;
}

namespace Sip
{

// Records and codes filled in by the usages that raise them.
struct NewSessionDescriptionParameters;
struct CallControlProviderReferInformation;
struct InboundMediaControlData;
struct OutboundMediaControlData;
struct InboundMsConfInviteData;
struct InboundSubscriptionData;
enum SubscriptionEventType : uint32_t;
enum SubscriptionEventReason : uint32_t;
enum SubscriptionFailureReason : uint32_t;
enum RegistrationFailureReason : uint32_t;

class CallControlProvider
{
public:
    virtual bool incomingCall(uint64_t handle, uint64_t* userPointer, const IncomingCallInformation* information) = 0;
    // Asked before incomingCall: non-zero refuses the INVITE at once with 503 and this
    // Retry-After in seconds.
    virtual uint32_t incomingCallRetryAfter() { return 0; }
    virtual void callAccepted(uint64_t user, SessionDescription* description) = 0;
    virtual bool informLocalAddress(uint64_t, const IpAddress*, NetworkProvider::NETWORK_PROVIDER_TYPE) { return false; }
    virtual void newSessionDescription(uint64_t, SessionDescription*) {}
    virtual void newSessionDescription(uint64_t, SessionDescription*, unsigned int /*cseq*/) {}
    virtual bool newSessionDescription(uint64_t, SessionDescription*, const NewSessionDescriptionParameters*)
    {
        return false;
    }
    virtual void sessionDescriptionAccepted(uint64_t user, unsigned int cseq, SessionDescription* description) = 0;
    virtual void callInformationChanged(uint64_t user) = 0;
    virtual void callRinging(uint64_t user) = 0;
    virtual bool callShouldPerformReinvite(uint64_t, CALL_REINVITE_REASON) { return false; }
    virtual void callEnded(uint64_t user, CALL_DISCONNECT_REASON reason) = 0;
    virtual void transactionFailure(uint64_t, unsigned short /*code*/, const char* /*text*/, const char* /*method*/) {}
    virtual bool performRefer(uint64_t, const CallControlProviderReferInformation*) { return false; }
    virtual bool sendAckPending(uint64_t) { return false; }
    virtual void mediaControlDataReceived(uint64_t, const InboundMediaControlData*) {}
    virtual void mediaControlDataUseRtcpFeedbackInstead(uint64_t, const OutboundMediaControlData*) {}
    virtual void instantMessageReceived(uint64_t, const InboundInstantMessageData*) {}
    virtual bool msConferenceInviteReceived(uint64_t /*handle*/, uint64_t* /*userPointer*/,
                                            const InboundMsConfInviteData*)
    {
        return false;
    }
    virtual bool c3pInviteMessageReceived(uint64_t /*handle*/, uint64_t* /*userPointer*/, const C3p::Message*)
    {
        return false;
    }
    virtual bool c3pServiceMessageReceived(uint64_t /*handle*/, uint64_t* /*userPointer*/, const C3p::Message*)
    {
        return false;
    }
    virtual void c3pMessageReceived(uint64_t, const C3p::Message*) {}
    virtual void c3pResponse(uint64_t, bool /*success*/, unsigned int /*code*/, const C3p::Message*) {}
    virtual bool incomingSubscription(uint64_t /*handle*/, uint64_t* /*userPointer*/, const InboundSubscriptionData*)
    {
        return false;
    }
    virtual void subscriptionBatchSubReceived(uint64_t, const BatchSubscriptionData*) {}
    virtual void subscriptionEvent(uint64_t, SubscriptionEventType, SubscriptionEventReason) {}
    virtual void subscriptionEnded(uint64_t) {}
    virtual void outboundSubscriptionSuccess(uint64_t) {}
    virtual void outboundSubscriptionFailure(uint64_t, SubscriptionFailureReason) {}
    virtual void registerSuccess(uint64_t) {}
    virtual void registerFailure(uint64_t, RegistrationFailureReason) {}
    virtual void registerEnded(uint64_t) {}
    virtual void msRoamingProvisioningV2RequestSuccess(uint64_t, const MicrosoftProvisioningV2ResponseData*) {}
    virtual void mrasCredentialsRequestSuccess(uint64_t, const MrasResponseData*) {}
    virtual bool rfc4575conferenceInformationReceived(uint64_t, Rfc4575::ConferenceInfoData*) { return false; }
    virtual void serviceRequestFailure(uint64_t) {}
    virtual void sendSessionUpdateComplete(uint64_t) {}

protected:
    // Not deleted through this interface.
    ~CallControlProvider() = default;
};

// Receives conference-information trace data.
class LoggingHelper
{
public:
    virtual void rfc4575DataReceived(const char*, unsigned int, unsigned int, unsigned int) {}

protected:
    ~LoggingHelper() = default;
};

} // namespace Sip
