#pragma once
// What the message and body parsers need of the SIP stack: its logger. The
// stack itself lives with the stack core; a parser given no stack prints instead.

#include "protocols/sip/sip_stack/sip_stack.h"

namespace Sip
{

// The stack's logger, or null without a stack.
inline LoggingInterface* stackLogger(const SipStack* stack)
{
    return stack ? stack->getLoggingInterface() : nullptr;
}

} // namespace Sip
