// Operations by handle. Each obtains the call (waiting while another thread
// holds it), acts and gives it back; an unknown or stale handle returns false
// without acting.
#include <cstring>

#include "common/text_utils/text_writer.h"
#include "protocols/sip/sip_stack/call_data.h"
#include "protocols/sip/sip_stack/sip_stack.h"

namespace Sip
{

template <typename Action>
bool SipStack::withCall(uint64_t handle, Action action)
{
    CallData* call = getCall(handle);
    if (call == nullptr)
        return false;
    action(call);
    releaseCall(call);
    return true;
}

bool SipStack::setContactUri(uint64_t handle, const char* uri)
{
    return withCall(handle, [&](CallData* call) { call->setContactUri(uri); });
}

bool SipStack::setContactParameters(uint64_t handle, const ContactLineParameters* parameters)
{
    return withCall(handle, [&](CallData* call) { call->setContactParameters(parameters); });
}

bool SipStack::setOrvelNatProxyAddress(uint64_t handle, const char* address)
{
    // The length comes from strlen, so the address must be a non-null, terminated string; the
    // other setters pass their string on without a length.
    return withCall(handle, [&](CallData* call) { call->setProxyOrvelNat(address, uint32_t(strlen(address))); });
}

bool SipStack::setDisplayName(uint64_t handle, const char* name)
{
    return withCall(handle, [&](CallData* call) { call->setDisplayName(name); });
}

bool SipStack::setDnsResolutionRule(uint64_t handle, DnsResolutionRule rule)
{
    return withCall(handle, [&](CallData* call) { call->setDnsResolutionRule(rule); });
}

bool SipStack::setGlobalSessionId(uint64_t handle, const char* id)
{
    return withCall(handle, [&](CallData* call) { call->setGlobalSessionId(id); });
}

bool SipStack::setResourcePriority(uint64_t handle, const char* priority)
{
    return withCall(handle, [&](CallData* call) { call->setResourcePriority(priority); });
}

bool SipStack::setVexinCallInfoSupported(uint64_t handle, bool on)
{
    return withCall(handle, [&](CallData* call) { call->setVexinCallInfoSupported(on); });
}

bool SipStack::setVexinCallSecurityStatus(uint64_t handle, VexinCallSecurityStatus status)
{
    return withCall(handle, [&](CallData* call) { call->signalVexinCallSecurityStatus(status); });
}

bool SipStack::setTracingName(uint64_t handle, const char* name)
{
    return withCall(handle, [&](CallData* call) { call->setTracingName(name); });
}

bool SipStack::getRemoteContactParameters(uint64_t handle, ContactLineParameters* parameters)
{
    return withCall(handle, [&](CallData* call) { call->getRemoteContactParameters(parameters); });
}

bool SipStack::getSipCallId(uint64_t handle, char* out, uint64_t size)
{
    return withCall(handle, [&](CallData* call) { call->getSipCallId(out, size); });
}

bool SipStack::getCallInformation(uint64_t handle, CallInformation* information)
{
    return withCall(handle, [&](CallData* call) { call->getCallInfo(information); });
}

bool SipStack::writeDebug(uint64_t handle, TextBuffer<char>* out)
{
    return withCall(handle, [&](CallData* call) { call->writeDebug(out); });
}

bool SipStack::getTraversal(uint64_t handle)
{
    bool traversal = false;
    // The flag starts false, so an unknown handle reads the same as a call without traversal.
    withCall(handle, [&](CallData* call) { traversal = call->getTraversal(); });
    return traversal;
}

void SipStack::setTraceEnabled(uint64_t handle, bool on)
{
    // The result of withCall is dropped, so an unknown handle is ignored without any sign to the
    // caller.
    withCall(handle, [&](CallData* call) { call->setTraceEnabled(on); });
}

bool SipStack::referCallAccepted(uint64_t handle)
{
    return withCall(handle, [&](CallData* call) {
        // Accepting writes 200 into both the refer response code and the call's refer response,
        // the same pair that referCallFailed fills with its code.
        call->setReferResponseCode(200);
        call->setCallReferResponse(200);
    });
}

// Maps a disconnect reason to the status sent back for a failed REFER, with 0 meaning none. Single
// reasons are matched first, then two range groups. For example, 16 gives 486, 19 or 25 give 481,
// 14 falls through to 403, 30 to 503, and 35 or above reaches the final 0. For 16, 18 and 24 to 28
// the codes agree with getResponseCode.
uint32_t SipStack::referFailureCode(CALL_DISCONNECT_REASON reason)
{
    switch (reason) {
    case 16: return 486;
    case 18: return 603;
    case 19: case 25: return 481;
    case 24: return 480;
    case 26: return 500;
    case 27: return 502;
    case 28: return 504;
    default: break;
    }
    // The lower range is open at the bottom, so every reason up to 5, including 0, becomes 403.
    if (reason <= 5 || reason == 14 || reason == 15 || reason == 17 || (reason >= 20 && reason <= 23))
        return 403;
    if ((reason >= 6 && reason <= 13) || (reason >= 29 && reason <= 34))
        return 503;
    return 0;
}

bool SipStack::referCallFailed(uint64_t handle, CALL_DISCONNECT_REASON reason)
{
    // The code is chosen before the call is held. With code 0 the handle is still looked up and
    // the result still reports whether it was known, but nothing is written.
    uint32_t code = referFailureCode(reason);
    return withCall(handle, [&](CallData* call) {
        if (code != 0) {
            call->setReferResponseCode(code);
            call->setCallReferResponse(code);
        }
    });
}

} // namespace Sip

namespace Sip
{

bool SipStack::setCapabilities(uint64_t handle, const SessionDescription* description, unsigned int cseq)
{
    return withCall(handle, [&](CallData* call) { call->setDescription(description, cseq); });
}

bool SipStack::transmitRinging(uint64_t handle)
{
    return withCall(handle, [](CallData* call) { call->transmitRinging(); });
}

bool SipStack::transmitOk200(uint64_t handle)
{
    return withCall(handle, [](CallData* call) { call->transmitOk200(); });
}

bool SipStack::endCall(uint64_t handle, CALL_END_REASON reason)
{
    // Ending without a warning takes the same path with a null warning.
    return endCallWithWarning(handle, reason, nullptr);
}

bool SipStack::endCallWithWarning(uint64_t handle, CALL_END_REASON reason, const char* warning)
{
    // A zero handle is refused before any lookup, and the failure is logged only when a logger is
    // present.
    CallData* call = handle != 0 ? getCall(handle) : nullptr;
    if (call == nullptr) {
        if (m_logger != nullptr)
            m_logger->messageInfo("Couldn't find call to end");
        return false;
    }
    call->end(reason, warning);
    // The ended call is handed back with finishWithCall rather than releaseCall, unlike the
    // setters above.
    finishWithCall(call);
    return true;
}

} // namespace Sip
