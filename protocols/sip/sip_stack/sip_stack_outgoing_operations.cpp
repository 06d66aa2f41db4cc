// Outgoing usages by handle: making the call from the client's parameters,
// the offer form of setCapabilities, releasing the first INVITE, the
// client's ACK, and ending a subscription.
#include <cstring>

#include "protocols/sip/sip_stack/call_data.h"
#include "protocols/sip/sip_stack/sip_stack.h"
#include "protocols/sip/sip_stack/sip_subscription.h"
#include "protocols/sip/sip_stack/sip_usage_parameters.h"

namespace Sip
{

namespace
{
// Holds the call while the action runs; false for an unknown handle.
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
} // namespace

uint64_t SipStack::makeCall(const CallParameters* parameters)
{
    // Returns 0 for null parameters, when no call can be created, or when doInvite fails.
    // Otherwise it returns the new call's handle, with the call given back through releaseCall.
    if (parameters == nullptr)
        return 0;
    CallData* call = createCall(METHOD_INVITE);
    if (call == nullptr)
        return 0;
    call->setEncrypted(parameters->encrypted, parameters->encryptedMedia);
    call->setUserPointer(parameters->userPointer);
    call->setMicrosoftSrvLookups(parameters->microsoftSrvLookups);
    call->setDnsResolutionRule(parameters->dnsRule);
    call->setAssertedVerificationHeader(parameters->assertedVerificationHeader);
    // Empty text fields are skipped and leave the call's own values. Lengths are capped at the
    // field size by strnlen, so a field filled to its end without a terminator is still measured
    // within it.
    if (parameters->proxyAddress[0] != '\0')
        call->setProxyAddress(parameters->proxyAddress, uint32_t(strnlen(parameters->proxyAddress,
                                                                           sizeof(parameters->proxyAddress))));
    if (parameters->natProxyAddress[0] != '\0')
        call->setProxyOrvelNat(parameters->natProxyAddress,
                               uint32_t(strnlen(parameters->natProxyAddress, sizeof(parameters->natProxyAddress))));
    if (parameters->displayName[0] != '\0')
        call->setDisplayName(parameters->displayName);
    if (parameters->tracingName[0] != '\0')
        call->setTracingName(parameters->tracingName);
    if (parameters->globalSessionId[0] != '\0')
        call->setGlobalSessionId(parameters->globalSessionId);
    if (parameters->msConversationId[0] != '\0')
        call->setMsConversationId(parameters->msConversationId);
    if (parameters->resourcePriority[0] != '\0')
        call->setResourcePriority(parameters->resourcePriority);
    call->setRudEndpoint(parameters->rudEndpoint);
    // secureSignalling is cleared only for unencrypted calls and is otherwise left untouched.
    if (!parameters->encrypted)
        call->callInformation()->secureSignalling = false;
    call->setVexinCallInfoSupported(parameters->vexinCallInfoSupported);
    if (!call->doInvite(parameters)) {
        // Nothing went out: the call object goes back at once rather than
        // leaving the client a handle that can never ring.
        discardCall(call);
        return 0;
    }
    // The handle is read while the call is still held, before releaseCall gives it back.
    uint64_t handle = call->getHandle();
    releaseCall(call);
    return handle;
}

// Removes a call that was never handed to the client. It is marked end-requested and finished, its
// transactions are destroyed, and it is then deleted outright instead of going through
// releaseCall.
void SipStack::discardCall(CallData* call)
{
    call->setEndRequested();
    call->setState(CALL_STATE_FINISHED);
    call->destroyAllTransactions();
    deleteCall(call);
}

uint64_t SipStack::makeRegistration(const RegistrationParameters* parameters)
{
    if (parameters == nullptr)
        return 0;
    CallData* call = createCall(METHOD_REGISTER);
    if (call == nullptr)
        return 0;
    // The single encrypted flag fills both arguments of setEncrypted, where makeCall passes
    // encryptedMedia as the second.
    call->setEncrypted(parameters->encrypted, parameters->encrypted);
    call->setUserPointer(parameters->userPointer);
    call->setDnsResolutionRule(parameters->dnsRule);
    if (parameters->tracingName[0] != '\0')
        call->setTracingName(parameters->tracingName);
    if (parameters->proxyAddress[0] != '\0')
        call->setProxyAddress(parameters->proxyAddress,
                              uint32_t(strnlen(parameters->proxyAddress, sizeof(parameters->proxyAddress))));
    if (!parameters->encrypted)
        call->callInformation()->secureSignalling = false;
    // The same outcome rules as makeCall apply: a failed doRegister discards the call and returns
    // 0.
    if (!call->doRegister(parameters)) {
        discardCall(call);
        return 0;
    }
    uint64_t handle = call->getHandle();
    releaseCall(call);
    return handle;
}

bool SipStack::endRegistration(uint64_t handle)
{
    // A zero handle is refused without a lookup. False means an unknown handle or a false result
    // from endRegistration, and the call goes back through finishWithCall.
    CallData* call = handle != 0 ? getCall(handle) : nullptr;
    if (call == nullptr)
        return false;
    bool result = call->endRegistration();
    finishWithCall(call);
    return result;
}

uint64_t SipStack::makeSubscription(const MakeSubscriptionParameters* parameters)
{
    if (parameters == nullptr)
        return 0;
    CallData* call = createCall(METHOD_SUBSCRIBE);
    if (call == nullptr)
        return 0;
    call->setEncrypted(parameters->encrypted, parameters->encrypted);
    call->setUserPointer(parameters->userPointer);
    call->setMicrosoftSrvLookups(parameters->microsoftSrvLookups);
    call->setDnsResolutionRule(parameters->dnsRule);
    if (parameters->tracingName[0] != '\0')
        call->setTracingName(parameters->tracingName);
    // Unlike makeCall, the proxy address is set even when empty, with a length of 0.
    call->setProxyAddress(parameters->proxyAddress,
                          uint32_t(strnlen(parameters->proxyAddress, sizeof(parameters->proxyAddress))));
    if (parameters->natProxyAddress[0] != '\0')
        call->setProxyOrvelNat(parameters->natProxyAddress,
                               uint32_t(strnlen(parameters->natProxyAddress, sizeof(parameters->natProxyAddress))));
    if (!parameters->encrypted)
        call->callInformation()->secureSignalling = false;
    if (!call->doSubscribe(parameters)) {
        discardCall(call);
        return 0;
    }
    uint64_t handle = call->getHandle();
    releaseCall(call);
    return handle;
}

bool SipStack::transmitInitialSubscription(uint64_t handle, const InitialSubscriptionParameters* parameters)
{
    // True means the handle resolved; whether transmitInitialSubscription did anything is not
    // reported.
    return withHeldCall(this, handle, [&](CallData* call) { call->transmitInitialSubscription(parameters); });
}

bool SipStack::setCapabilities(uint64_t handle, const SessionDescription* description)
{
    // This overload passes nullptr where the other setCapabilities overload passes a CSeq.
    return withHeldCall(this, handle, [&](CallData* call) { call->setDescription(description, nullptr); });
}

bool SipStack::transmitInitialInvite(uint64_t handle, const InitialInviteParameters* parameters)
{
    return withHeldCall(this, handle, [&](CallData* call) { call->transmitInitialInvite(parameters); });
}

bool SipStack::transmitAck(uint64_t handle, const SessionDescription* description)
{
    return withHeldCall(this, handle, [&](CallData* call) { call->transmitAck(description); });
}

bool SipStack::endSubscription(uint64_t handle, SubscriptionEventType type)
{
    // The same pattern as endRegistration applies: a zero handle is refused, the result comes from
    // the call, and the call is returned by finishWithCall.
    CallData* call = handle != 0 ? getCall(handle) : nullptr;
    if (call == nullptr)
        return false;
    bool result = call->endSubscription(type);
    finishWithCall(call);
    return result;
}

} // namespace Sip
