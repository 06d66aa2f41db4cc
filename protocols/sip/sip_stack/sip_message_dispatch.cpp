// Entry of every complete received message.
#include "common/session_description/session_description.h"
#include "protocols/sip/sip_stack/sip_stack.h"

namespace Sip
{

void SipStack::handleCompleteMessage(MessageData* message)
{
    if (m_messageObserver != nullptr)
        m_messageObserver(m_messageObserverContext, message);
    // Routing to calls and the answers without a call come with the dispatch
    // code; until then the message ends here and the description it carries
    // (which belongs to its handler) is freed.
    SessionDescription::free(message->sessionDescription);
    message->sessionDescription = nullptr;
}

} // namespace Sip
