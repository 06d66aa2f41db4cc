/*
 * Keeps one subscription's record (its owning call, client and resource URI) and links it through
 * m_link into a list. terminateSubscription resets the record, moves it to the handler's free list
 * and then tells the owner. The other methods pass presence, traversal and NAT proxy requests to
 * the stack on the owner's SIP handle under m_mutex, answering false when there is no owner or no
 * handle.
 */
#include "server/common/sip_handler/server_sip_handler_internal.h"

#include "common/logging/logging_interface.h"
#include "common/zq_environment/zq_environment_mutex.h"

// m_link points back at this record, so a list holding the link can reach it.
ServerSipHandlerSubscriptionDetails::ServerSipHandlerSubscriptionDetails(ServerSipHandler* handler)
    : m_link(this), m_handler(handler)
{
}

ServerSipHandlerSubscriptionDetails::~ServerSipHandlerSubscriptionDetails()
{
    // Leaves whichever list the record is on before it goes away.
    m_link.remove();
}

// Clears the record for reuse. terminateSubscription calls it with the list mutexes held.
void ServerSipHandlerSubscriptionDetails::reset()
{
    m_owner = nullptr;
    m_client = nullptr;
    m_resource_uri[0] = '\0';
    m_client_set_up = 0;
    m_status_requested = 0;
}

// Lock order is m_mutex, then m_call_up_mutex, then the free list's mutex. The owner is read first
// because reset clears m_owner. It is told only after the inner locks are released, while m_mutex
// is still held.
void ServerSipHandlerSubscriptionDetails::terminateSubscription()
{
    SIP_HANDLER_LOCK(m_handler->m_mutex);
    ServerSipHandlerCall* owner = m_owner;
    if (owner == nullptr) {
        m_handler->logWarning("ServerSipHandlerSubscriptionDetails::terminateSubscription null call pointer");
        SIP_HANDLER_UNLOCK(m_handler->m_mutex);
        return;
    }
    // The owner's list is guarded by m_call_up_mutex, the free list by its own mutex.
    SIP_HANDLER_LOCK(m_handler->m_call_up_mutex);
    SIP_HANDLER_LOCK(m_handler->m_subscription_details_free_list_mutex);
    reset();
    m_link.addToEnd(&m_handler->m_subscription_details_free_list);
    SIP_HANDLER_UNLOCK(m_handler->m_subscription_details_free_list_mutex);
    SIP_HANDLER_UNLOCK(m_handler->m_call_up_mutex);
    owner->notifyBatchSubscriptionEnded();
    SIP_HANDLER_UNLOCK(m_handler->m_mutex);
}

bool ServerSipHandlerSubscriptionDetails::transmitPresence(const Sip::PresenceMsRtc* presence)
{
    SIP_HANDLER_LOCK(m_handler->m_mutex);
    const bool trace = server_subscription_trace_enabled.load();
    if (trace && m_owner != nullptr)
        m_handler->logInfo("$YELLOW$ServerSipHandlerSubscriptionDetails::transmitPresence %u activity %u",
                           unsigned(m_owner->m_identifier), unsigned(presence->activityAggregate));
    bool result = false;
    // Presence goes out only while the owner still has a stack handle; otherwise the result is
    // false and nothing is sent.
    if (m_owner != nullptr && m_owner->m_sip_call_identifier != 0) {
        result = m_handler->m_sip_stack->transmitPresence(m_owner->m_sip_call_identifier, presence);
        if (trace)
            m_handler->logInfo("ServerSipHandlerSubscriptionDetails::transmitPresence call user pointer %u sip id %u "
                               "send_ok %u resource uri \"%s\"",
                               unsigned(m_owner->m_identifier), unsigned(m_owner->m_sip_call_identifier),
                               unsigned(result), presence->entityUri);
    }
    SIP_HANDLER_UNLOCK(m_handler->m_mutex);
    return result;
}

bool ServerSipHandlerSubscriptionDetails::getTraversal()
{
    SIP_HANDLER_LOCK(m_handler->m_mutex);
    const bool result = m_owner != nullptr && m_owner->m_sip_call_identifier != 0 &&
                        m_handler->m_sip_stack->getTraversal(m_owner->m_sip_call_identifier);
    SIP_HANDLER_UNLOCK(m_handler->m_mutex);
    return result;
}

bool ServerSipHandlerSubscriptionDetails::setOrvelNatProxyAddress(const char* address)
{
    SIP_HANDLER_LOCK(m_handler->m_mutex);
    const bool result = m_owner != nullptr && m_owner->m_sip_call_identifier != 0 &&
                        m_handler->m_sip_stack->setOrvelNatProxyAddress(m_owner->m_sip_call_identifier, address);
    SIP_HANDLER_UNLOCK(m_handler->m_mutex);
    return result;
}
