// Probes, service requests and the other requests of a usage, by handle.
#include <cstring>

#include "protocols/sip/sip_stack/call_data.h"
#include "protocols/sip/sip_stack/sip_stack.h"
#include "protocols/sip/sip_stack/sip_usage_parameters.h"

namespace Sip
{

namespace
{
// Holds the call for the action and gives it back. The result is false only for an unknown handle,
// so it never reports the action's outcome.
template <typename Action>
bool withHeldCall(SipStack* stack, uint64_t handle, Action action)
{
    CallData* call = stack->getCall(handle);
    if (call == nullptr)
        return false;
    action(call);
    stack->releaseCall(call);
    return true;
}

// Shared by the handle-less requests below. tracingName must be non-null because its first
// character is read, and an empty name keeps the call's own.
void applyCommon(CallData* call, uint64_t userPointer, DnsResolutionRule rule, const char* tracingName)
{
    call->setUserPointer(userPointer);
    call->setDnsResolutionRule(rule);
    if (tracingName[0] != '\0')
        call->setTracingName(tracingName);
}
} // namespace

uint64_t SipStack::transmitOptions(const CallParameters* parameters)
{
    // Returns 0 for null parameters, a failed createCall or a failed doOptions. On failure the
    // call is discarded before any handle reaches the client.
    if (parameters == nullptr)
        return 0;
    CallData* call = createCall(METHOD_OPTIONS);
    if (call == nullptr)
        return 0;
    // Unlike the service requests, encryption here follows the caller's two flags.
    call->setEncrypted(parameters->encrypted, parameters->encryptedMedia);
    applyCommon(call, parameters->userPointer, parameters->dnsRule, parameters->tracingName);
    if (parameters->proxyAddress[0] != '\0')
        call->setProxyAddress(parameters->proxyAddress,
                              uint32_t(strnlen(parameters->proxyAddress, sizeof(parameters->proxyAddress))));
    if (parameters->displayName[0] != '\0')
        call->setDisplayName(parameters->displayName);
    if (!call->doOptions(parameters)) {
        discardCall(call);
        return 0;
    }
    uint64_t handle = call->getHandle();
    releaseCall(call);
    return handle;
}

uint64_t SipStack::requestMrasCredentials(const ServiceUris* uris, const MrasRequestData* request)
{
    // Both uris and request must be given; either one null returns 0.
    if (uris == nullptr || request == nullptr)
        return 0;
    CallData* call = createCall(METHOD_SERVICE);
    if (call == nullptr)
        return 0;
    // Service requests always set both encryption flags, whatever the caller wanted, and use a
    // fixed local endpoint id.
    call->setEncrypted(true, true);
    applyCommon(call, uris->userPointer, uris->dnsRule, uris->tracingName);
    call->setLocalEpid("orvel");
    if (!call->mrasService(uris, request)) {
        discardCall(call);
        return 0;
    }
    uint64_t handle = call->getHandle();
    releaseCall(call);
    return handle;
}

// This has the same shape as requestMrasCredentials, with userPointer, dnsRule and tracingName
// read from the one parameters block.
uint64_t SipStack::c3pServiceMessage(const C3pServiceParameters* parameters)
{
    if (parameters == nullptr)
        return 0;
    CallData* call = createCall(METHOD_SERVICE);
    if (call == nullptr)
        return 0;
    call->setEncrypted(true, true);
    applyCommon(call, parameters->userPointer, parameters->dnsRule, parameters->tracingName);
    call->setLocalEpid("orvel");
    if (!call->c3pServiceMessage(parameters)) {
        discardCall(call);
        return 0;
    }
    uint64_t handle = call->getHandle();
    releaseCall(call);
    return handle;
}

uint64_t SipStack::transmitMsRoamingProvisioningV2Request(const ServiceUris* uris,
                                                          const MicrosoftProvisioningV2RequestData* request)
{
    if (uris == nullptr || request == nullptr)
        return 0;
    // A SUBSCRIBE usage, encrypted like the service requests but without the fixed local endpoint
    // id.
    CallData* call = createCall(METHOD_SUBSCRIBE);
    if (call == nullptr)
        return 0;
    call->setEncrypted(true, true);
    applyCommon(call, uris->userPointer, uris->dnsRule, uris->tracingName);
    if (!call->transmitMsRoamingProvisioningV2Request(uris, request)) {
        discardCall(call);
        return 0;
    }
    uint64_t handle = call->getHandle();
    releaseCall(call);
    return handle;
}

bool SipStack::endServiceRequest(uint64_t handle)
{
    // A zero handle is refused without a lookup. The result is endServiceRequest's own, and the
    // call goes back through finishWithCall.
    CallData* call = handle != 0 ? getCall(handle) : nullptr;
    if (call == nullptr)
        return false;
    bool result = call->endServiceRequest();
    finishWithCall(call);
    return result;
}

bool SipStack::transmitMediaControl(uint64_t handle, const OutboundMediaControlData* data)
{
    // These senders report only whether the handle resolved; the outcome of the send itself is
    // dropped.
    return withHeldCall(this, handle, [&](CallData* call) { call->transmitMediaControl(data); });
}

bool SipStack::transmitInstantMessage(uint64_t handle, const OutboundInstantMessageData* data)
{
    return withHeldCall(this, handle, [&](CallData* call) { call->transmitInstantMessage(data); });
}

bool SipStack::transmitC3pInfoMessage(uint64_t handle, const C3p::Message* message)
{
    return withHeldCall(this, handle, [&](CallData* call) { call->transmitC3pInfoMessage(message); });
}

bool SipStack::transmitPresence(uint64_t handle, const PresenceMsRtc* presence)
{
    bool result = false;
    // transmitPresence is the one sender whose result reaches the caller; false covers both an
    // unknown handle and a failed send.
    withHeldCall(this, handle, [&](CallData* call) { result = call->transmitPresence(presence); });
    return result;
}

bool SipStack::transmitBenotify(uint64_t handle, const uint32_t* value)
{
    return withHeldCall(this, handle, [&](CallData* call) { call->transmitBenotify(value); });
}

bool SipStack::transmitNotify(uint64_t handle, const uint32_t* value)
{
    return withHeldCall(this, handle, [&](CallData* call) { call->transmitNotify(value); });
}

bool SipStack::provokeReinviteRequest(uint64_t handle)
{
    return withHeldCall(this, handle, [](CallData* call) { call->provokeReinviteRequest(); });
}

bool SipStack::provokeLateOfferReinvite(uint64_t handle)
{
    return withHeldCall(this, handle, [](CallData* call) { call->provokeLateOfferReinvite(); });
}

} // namespace Sip
