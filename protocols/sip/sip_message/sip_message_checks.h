#pragma once
// The checks every received message passes before any usage sees it
// (RFC 3261 8.2, 8.1.3.3 and 16.3): a request that fails gets the RFC's
// answer with a reason phrase naming the fault, or is dropped where no answer
// can be routed; a response that fails is dropped.

#include "protocols/sip/sip_message/sip_message_data.h"

#include <cstdint>

namespace Sip
{

enum MessageVerdict : uint32_t
{
    MESSAGE_SOUND = 0,
    MESSAGE_ANSWER = 1, // a request refused with `status` and `reason`
    MESSAGE_DROP = 2,   // nothing is sent; `reason` says why
};

struct MessageCheck
{
    MessageVerdict verdict;
    uint16_t status;    // for MESSAGE_ANSWER
    const char* reason; // a static text: the reason phrase of the answer, or why it was dropped
};

MessageCheck checkReceivedMessage(const MessageData& message);

// A character of an RFC 3261 token.
bool isSipTokenCharacter(char c);

// The Accept value of a 415 to an INVITE or UPDATE: the bodies the stack reads there.
extern const char kSessionBodyTypes[];

} // namespace Sip
