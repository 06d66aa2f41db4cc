/*
 * Tests disconnect reasons and message methods by numeric range, and resets or copies
 * CallInformation as raw bytes, handling routeSet before its bytes are wiped or overwritten.
 */
#include "protocols/sip/sip_stack/sip_stack_types.h"

#include <cstring>

namespace Sip
{

unsigned int getResponseCode(CALL_DISCONNECT_REASON reason)
{
    // Reasons 15 to 28 in order; a redirect (22) has no code of its own.
    static const unsigned int kCodes[] = {400, 486, 403, 603, 404, 488, 403, 0, 408, 480, 481, 500, 502, 504};
    if (reason >= CALL_DISCONNECT_REASON_BAD_REQUEST && reason <= CALL_DISCONNECT_REASON_GATEWAY_TIMEOUT)
        return kCodes[reason - CALL_DISCONNECT_REASON_BAD_REQUEST];
    return 0;
}

bool disconnectLocallyInitiated(CALL_DISCONNECT_REASON reason)
{
    return (reason >= 3 && reason <= 9) || reason == 12 || reason == 13 || (reason >= 29 && reason <= 34);
}

bool messageIsRequest(MESSAGE_METHOD method)
{
    // Relies on the request methods being numbered consecutively from REGISTER to SERVICE.
    return method >= METHOD_REGISTER && method <= METHOD_SERVICE;
}

bool messageIsDialogCreating(MESSAGE_METHOD method)
{
    return method == METHOD_INVITE || method == METHOD_SUBSCRIBE || method == METHOD_REFER ||
           method == METHOD_NEGOTIATE || method == METHOD_SERVICE;
}

CallInformation::CallInformation()
{
    memset(static_cast<void*>(this), 0, sizeof(*this));
    clear();
}

CallInformation::~CallInformation()
{
    routeSet.clear();
}

void CallInformation::clear()
{
    routeSet.clear();
    memset(static_cast<void*>(this), 0, sizeof(*this));
    secureSignalling = true;
    peerSecurityStatus = VEXIN_CALL_SECURITY_NONE;
}

void CallInformation::copyFrom(const CallInformation& other)
{
    routeSet.clear();
    memcpy(static_cast<void*>(this), &other, sizeof(*this));
    // The raw copy also takes routeSet's bytes; zeroing the count leaves the copy with an empty
    // route set.
    routeSet.m_count = 0;
}

} // namespace Sip
