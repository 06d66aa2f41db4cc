/*
 * Implements the handler's object for one call or usage. Stack events are written into pending
 * slots and flags under m_call_up_mutex, and ensurePending puts the call on the handler's pending
 * list and posts the change semaphore. The *Pending accessors then read and clear those slots
 * under the same mutex. The application's requests go through forward, which holds m_mutex and
 * passes the call's stack handle to one stack method. Destroy and subscriptionDestroy require
 * m_mutex and run teardownCommon, which retires table entries and returns queued messages to the
 * pool. Where both mutexes are taken, m_mutex is locked first.
 */
#include "server/common/sip_handler/server_sip_handler_internal.h"

#include <cstring>
#include <new>

#include "common/logging/logging_interface.h"
#include "common/memory_allocator/memory_allocator_interface.h"
#include "common/session_description/session_description.h"
#include "common/text_utils/zq_printf.h"
#include "common/zq_environment/zq_environment_assert.h"
#include "common/zq_environment/zq_environment_mutex.h"
#include "common/zq_timer/zq_timer.h"
#include "protocols/sip/conference_control/rfc4575_conference_info.h"

// Slots are often empty, so every release goes through this null check before
// SessionDescription::free.
void sipHandlerFreeDescription(SessionDescription* description)
{
    if (description != nullptr)
        SessionDescription::free(description);
}

namespace {

// A subscription's deadline is one minute after subscriptionTimerSet arms it.
constexpr uint64_t kSubscriptionTimeoutMs = 60000;

// Where the tracker can tell, the caller must hold the mutex.
void requireHeld(ZqMutex* mutex)
{
    // The tracker may only know that a mutex is possibly locked, so the fatal assert fires only
    // when it is definitely not locked.
    ZQ_FATAL_ASSERT(zq_mutex_get_status(mutex) != ZqMutexStatus_DefinitelyNotLocked);
}

// Well-formed UTF-8 (no overlong forms, surrogates or values past U+10FFFF).
bool validUtf8(const char* text)
{
    // Works on unsigned bytes so the lead-byte ranges compare correctly. It stops at the
    // terminating NUL.
    const auto* p = reinterpret_cast<const unsigned char*>(text);
    while (*p != 0) {
        const unsigned char c = *p;
        uint32_t extra = 0;
        uint32_t value = 0;
        if (c < 0x80) {
            ++p;
            continue;
        } else if (c >= 0xC2 && c <= 0xDF) {
            extra = 1;
            value = c & 0x1F;
        } else if (c >= 0xE0 && c <= 0xEF) {
            extra = 2;
            value = c & 0x0F;
        } else if (c >= 0xF0 && c <= 0xF4) {
            extra = 3;
            value = c & 0x07;
        } else {
            return false;
        }
        ++p;
        for (uint32_t i = 0; i < extra; ++i, ++p) {
            // The terminating NUL fails this test, so a sequence cut short by the end of the
            // string returns false and never reads past it.
            if ((*p & 0xC0) != 0x80)
                return false;
            value = (value << 6) | (*p & 0x3F);
        }
        // Example: "\xC3\xA9" gives 0x03<<6 | 0x29 = 0xE9 and is accepted. "\xE0\x80\x80" gives 0,
        // below 0x800, and is rejected as overlong. "\xED\xA0\x80" gives 0xD800, a surrogate, and
        // is rejected.
        if ((extra == 2 && (value < 0x800 || (value >= 0xD800 && value <= 0xDFFF))) ||
            (extra == 3 && (value < 0x10000 || value > 0x10FFFF)))
            return false;
    }
    return true;
}

} // namespace

// The link is bound to this object so the pending list can hold it. The local address stays
// invalid until the stack reports one, so sipHandlerCall_getLocalAddress returns false until then.
ServerSipHandlerCall::ServerSipHandlerCall(ServerSipHandler* handler) : m_sip_handler(handler), m_link(this)
{
    ipAddressMakeInvalid(&m_local_address);
}

ServerSipHandlerCall* ServerSipHandlerCall::Create(ServerSipHandler* handler, std::atomic<uint32_t>* created_counter,
                                                   std::atomic<uint32_t>* destroyed_counter,
                                                   std::atomic<uint32_t>* active_counter)
{
    // On allocation failure this returns null and no counter moves.
    void* block = handler->m_parameters.allocator->allocateDynamic(sizeof(ServerSipHandlerCall), "ServerSipHandlerCall");
    if (block == nullptr)
        return nullptr;
    auto* call = new (block) ServerSipHandlerCall(handler);
    // The destroyed and active counters are stored for teardownCommon; null counters are skipped
    // there.
    call->m_destroyed_counter = destroyed_counter;
    call->m_active_counter = active_counter;
    ++server_sip_handler_num_call_objects_created;
    if (created_counter != nullptr)
        ++*created_counter;
    return call;
}

// ---------------------------------------------------------------- pending state

void ServerSipHandlerCall::ensurePending()
{
    // Idempotent: a call already on the pending list is neither added again nor posted again. Any
    // number of changes before the next processChanges pass therefore cost one list entry and one
    // semaphore post.
    requireHeld(m_sip_handler->m_call_up_mutex);
    if (m_link.getList() == &m_sip_handler->m_pending_calls)
        return;
    m_link.addToEnd(&m_sip_handler->m_pending_calls);
    zq_native_semaphore_post(m_sip_handler->m_change_semaphore);
}

void ServerSipHandlerCall::recordSessionDescription(SessionDescription* description, bool has_parameters,
                                                    uint32_t cseq, bool in_invite)
{
    // Two slots form a queue. Example: A, B and C arrive before delivery. A fills the first slot,
    // B the next, then C frees B and takes its place, so A and then C are delivered. The call owns
    // each description until sessionDescriptionPending hands it out.
    requireHeld(m_sip_handler->m_call_up_mutex);
    if (!m_sd_pending) {
        sipHandlerFreeDescription(m_session_description);
        m_session_description = description;
        m_sd_has_parameters = has_parameters;
        m_sd_cseq = cseq;
        m_sd_in_invite = in_invite;
        m_sd_pending = 1;
        return;
    }
    // The oldest undelivered one stays; the newest replaces any in between.
    sipHandlerFreeDescription(m_next_session_description);
    m_next_session_description = description;
    m_next_sd_has_parameters = has_parameters;
    m_next_sd_cseq = cseq;
    m_next_sd_in_invite = in_invite;
    m_next_sd_pending = 1;
}

// Each accessor reads and clears its flag in one locked step. It returns true once per delivery,
// however many times the flag was set before.
#define PENDING_ACCESSOR(name, flag)                          \
    bool ServerSipHandlerCall::name()                         \
    {                                                         \
        SIP_HANDLER_LOCK(m_sip_handler->m_call_up_mutex);     \
        const bool pending = flag != 0;                       \
        flag = 0;                                             \
        SIP_HANDLER_UNLOCK(m_sip_handler->m_call_up_mutex);   \
        return pending;                                       \
    }

PENDING_ACCESSOR(callAckReceivedPending, m_ack_received_pending)
PENDING_ACCESSOR(callInformationPending, m_call_information_pending)
PENDING_ACCESSOR(ringingPending, m_ringing_pending)
PENDING_ACCESSOR(sessionUpdatePending, m_session_update_pending)
PENDING_ACCESSOR(localAddressPending, m_local_address_pending)
PENDING_ACCESSOR(mediaControlDataPending, m_media_control_pending)
PENDING_ACCESSOR(newSubscriptionPending, m_new_subscription_pending)
PENDING_ACCESSOR(newSubscriptionDetailsPending, m_new_subscription_details_pending)
PENDING_ACCESSOR(getSubscriptionStatusPending, m_subscription_status_pending)
PENDING_ACCESSOR(subscriptionEndPending, m_subscription_end_pending)

bool ServerSipHandlerCall::teardownPending(Sip::CALL_DISCONNECT_REASON* reason)
{
    // The reason is written only when a teardown is pending. The flag is cleared either way, so a
    // second call returns false.
    SIP_HANDLER_LOCK(m_sip_handler->m_call_up_mutex);
    const bool pending = m_teardown_pending != 0;
    if (pending && reason != nullptr)
        *reason = Sip::CALL_DISCONNECT_REASON(m_disconnect_reason);
    m_teardown_pending = 0;
    SIP_HANDLER_UNLOCK(m_sip_handler->m_call_up_mutex);
    return pending;
}

bool ServerSipHandlerCall::reinvitePending(Sip::CALL_REINVITE_REASON* reason)
{
    SIP_HANDLER_LOCK(m_sip_handler->m_call_up_mutex);
    const bool pending = m_reinvite_pending != 0;
    if (pending && reason != nullptr)
        *reason = Sip::CALL_REINVITE_REASON(m_reinvite_reason);
    m_reinvite_pending = 0;
    SIP_HANDLER_UNLOCK(m_sip_handler->m_call_up_mutex);
    return pending;
}

bool ServerSipHandlerCall::subscriptionNewEventPending(uint32_t* reason)
{
    SIP_HANDLER_LOCK(m_sip_handler->m_call_up_mutex);
    const bool pending = m_subscription_event_pending != 0;
    if (pending && reason != nullptr)
        *reason = m_subscription_event_reason;
    m_subscription_event_pending = 0;
    SIP_HANDLER_UNLOCK(m_sip_handler->m_call_up_mutex);
    return pending;
}

bool ServerSipHandlerCall::sessionDescriptionPending(SessionDescription** description, bool* has_parameters,
                                                     uint32_t* cseq, bool* in_invite)
{
    // A null description pointer frees the first slot's description, so a receiver that ignores it
    // leaks nothing. Otherwise ownership passes to the caller.
    SIP_HANDLER_LOCK(m_sip_handler->m_call_up_mutex);
    const bool pending = m_sd_pending != 0;
    if (pending) {
        if (description != nullptr)
            *description = m_session_description;
        else
            sipHandlerFreeDescription(m_session_description);
        if (has_parameters != nullptr)
            *has_parameters = m_sd_has_parameters != 0;
        if (cseq != nullptr)
            *cseq = m_sd_cseq;
        if (in_invite != nullptr)
            *in_invite = m_sd_in_invite != 0;
        // The next slot moves up.
        m_session_description = m_next_session_description;
        m_sd_has_parameters = m_next_sd_has_parameters;
        m_sd_cseq = m_next_sd_cseq;
        m_sd_in_invite = m_next_sd_in_invite;
        m_sd_pending = m_next_sd_pending;
        m_next_session_description = nullptr;
        m_next_sd_has_parameters = 0;
        m_next_sd_cseq = 0;
        m_next_sd_in_invite = 0;
        m_next_sd_pending = 0;
    }
    SIP_HANDLER_UNLOCK(m_sip_handler->m_call_up_mutex);
    return pending;
}

bool ServerSipHandlerCall::acceptPending(SessionDescription** description)
{
    SIP_HANDLER_LOCK(m_sip_handler->m_call_up_mutex);
    const bool pending = m_accept_pending != 0;
    if (pending) {
        *description = m_accept_description;
        m_accept_description = nullptr;
    }
    m_accept_pending = 0;
    SIP_HANDLER_UNLOCK(m_sip_handler->m_call_up_mutex);
    return pending;
}

bool ServerSipHandlerCall::transactionFailurePending(uint32_t* status, char* reason, size_t reason_size, char* warning,
                                                     size_t warning_size)
{
    SIP_HANDLER_LOCK(m_sip_handler->m_call_up_mutex);
    const bool pending = m_transaction_failure_pending != 0;
    if (pending) {
        *status = m_failure_status;
        // Reason and warning are copied into the caller's buffers within the given sizes. The
        // status is written only when a failure is pending.
        zq_sprintf(reason, uint32_t(reason_size), "%s", m_failure_reason);
        zq_sprintf(warning, uint32_t(warning_size), "%s", m_failure_warning);
    }
    m_transaction_failure_pending = 0;
    SIP_HANDLER_UNLOCK(m_sip_handler->m_call_up_mutex);
    return pending;
}

bool ServerSipHandlerCall::referPending(Sip::CallControlProviderReferInformation* information)
{
    SIP_HANDLER_LOCK(m_sip_handler->m_call_up_mutex);
    const bool pending = m_refer_pending != 0;
    if (pending && information != nullptr)
        *information = m_refer_information;
    m_refer_pending = 0;
    SIP_HANDLER_UNLOCK(m_sip_handler->m_call_up_mutex);
    return pending;
}

bool ServerSipHandlerCall::rfc4575ConferenceInfoPending(Rfc4575::ConferenceInfoData** information)
{
    SIP_HANDLER_LOCK(m_sip_handler->m_call_up_mutex);
    const bool pending = m_conference_info_pending != 0;
    if (pending) {
        *information = m_conference_info;
        m_conference_info = nullptr;
    }
    m_conference_info_pending = 0;
    SIP_HANDLER_UNLOCK(m_sip_handler->m_call_up_mutex);
    return pending;
}

bool ServerSipHandlerCall::instantMessagesPending()
{
    SIP_HANDLER_LOCK(m_sip_handler->m_call_up_mutex);
    // This only reports whether the queue is non-empty and does not clear anything;
    // sipHandlerCall_receiveInstantMessage takes the messages one at a time.
    const bool pending = m_rx_messages.getLength() != 0;
    SIP_HANDLER_UNLOCK(m_sip_handler->m_call_up_mutex);
    return pending;
}

uint32_t ServerSipHandlerCall::getOfferCSeq()
{
    SIP_HANDLER_LOCK(m_sip_handler->m_call_up_mutex);
    const uint32_t cseq = m_offer_cseq;
    SIP_HANDLER_UNLOCK(m_sip_handler->m_call_up_mutex);
    return cseq;
}

ServerSipHandlerSubscriptionDetails* ServerSipHandlerCall::findSubscriptionDetails(const char* uri)
{
    // Resource URIs match case-insensitively and the first match wins; a null URI finds nothing.
    if (uri == nullptr)
        return nullptr;
    for (ServerSipHandlerSubscriptionDetails* details : m_subscriptions)
        if (strcasecmp(details->m_resource_uri, uri) == 0)
            return details;
    return nullptr;
}

// ---------------------------------------------------------------- life

void ServerSipHandlerCall::freeDescriptions()
{
    sipHandlerFreeDescription(m_session_description);
    sipHandlerFreeDescription(m_next_session_description);
    sipHandlerFreeDescription(m_accept_description);
    // Nulled after freeing so a later teardown or delivery cannot free the same description twice.
    m_session_description = m_next_session_description = m_accept_description = nullptr;
}

void ServerSipHandlerCall::teardownCommon()
{
    ServerSipHandler* handler = m_sip_handler;
    // The call is taken out of the set-up bound's count before anything else.
    handler->leaveSetup(this);
    // The timer goes before the object does, because timerFn dereferences the call.
    if (m_timer != nullptr) {
        m_timer->Destroy();
        m_timer = nullptr;
    }
    SIP_HANDLER_LOCK(handler->m_call_up_mutex);
    freeDescriptions();
    // An identifier is retired only while the table entry still names this call, so an entry held
    // by another object is left alone.
    if (m_identifier != 0 && handler->m_calls.get(uint32_t(m_identifier)) == this)
        handler->m_calls.retire(uint32_t(m_identifier));
    m_identifier = 0;
    if (m_conf_invite_identifier != 0 && handler->m_ms_conf_invites.get(uint32_t(m_conf_invite_identifier)) == this)
        handler->m_ms_conf_invites.retire(uint32_t(m_conf_invite_identifier));
    m_conf_invite_identifier = 0;
    // Leaving the pending list keeps processChanges from visiting the call after it is freed.
    m_link.remove();
    if (m_conference_info != nullptr) {
        m_conference_info->destroy();
        m_conference_info = nullptr;
    }
    SIP_HANDLER_UNLOCK(handler->m_call_up_mutex);
    // Messages still queued go back to the pool.
    while (ServerSipHandlerRxMessage* message = m_rx_messages.removeStart()) {
        if (message->m_message.text != nullptr)
            Sip::sharedTextRelease(message->m_message.text);
        message->m_message = Sip::InboundInstantMessageData{};
        SIP_HANDLER_LOCK(handler->m_rx_message_free_list_mutex);
        message->m_link.addToEnd(&handler->m_rx_message_free_list);
        SIP_HANDLER_UNLOCK(handler->m_rx_message_free_list_mutex);
    }
    if (m_destroyed_counter != nullptr)
        ++*m_destroyed_counter;
    if (m_active_counter != nullptr)
        --*m_active_counter;
}

void ServerSipHandlerCall::Destroy(Sip::CALL_END_REASON reason)
{
    // The caller holds m_mutex. The stack ends the call first, only when a stack handle exists.
    // After the memory is released the object must not be touched, so the global counter is bumped
    // last without using it.
    requireHeld(m_sip_handler->m_mutex);
    ServerSipHandler* handler = m_sip_handler;
    if (m_sip_call_identifier != 0)
        handler->m_sip_stack->endCall(m_sip_call_identifier, reason);
    teardownCommon();
    this->~ServerSipHandlerCall();
    handler->m_parameters.allocator->releaseDynamic(this);
    ++server_sip_handler_num_call_objects_destroyed;
}

void ServerSipHandlerCall::subscriptionDestroy()
{
    // Unlike Destroy, nothing is ended with the stack. Resources still on the list are only
    // reported as a warning.
    requireHeld(m_sip_handler->m_mutex);
    ServerSipHandler* handler = m_sip_handler;
    if (m_subscriptions.getLength() != 0)
        handler->logWarning("subscription destroy with identifier %u with subscription still on the list",
                            unsigned(m_identifier));
    teardownCommon();
    this->~ServerSipHandlerCall();
    handler->m_parameters.allocator->releaseDynamic(this);
    ++server_sip_handler_num_call_objects_destroyed;
}

void ServerSipHandlerCall::notifyBatchSubscriptionEnded()
{
    requireHeld(m_sip_handler->m_mutex);
    SIP_HANDLER_LOCK(m_sip_handler->m_call_up_mutex);
    const bool empty = m_subscriptions.getLength() == 0;
    SIP_HANDLER_UNLOCK(m_sip_handler->m_call_up_mutex);
    // The stack subscription ends only when the last resource is gone. The handle is cleared only
    // if the stack accepts, so a refused end keeps it for a later attempt.
    if (empty && m_sip_call_identifier != 0 &&
        m_sip_handler->m_sip_stack->endSubscription(m_sip_call_identifier, Sip::SUBSCRIPTION_EVENT_TYPE_PRESENCE))
        m_sip_call_identifier = 0;
}

void ServerSipHandlerCall::timerFn(void* argument)
{
    // The expiry is not checked here. The call is only queued, so processChanges can ask
    // subscriptionExpiredPending under m_mutex.
    auto* call = static_cast<ServerSipHandlerCall*>(argument);
    SIP_HANDLER_LOCK(call->m_sip_handler->m_call_up_mutex);
    call->ensurePending();
    SIP_HANDLER_UNLOCK(call->m_sip_handler->m_call_up_mutex);
}

bool ServerSipHandlerCall::subscriptionTimerSet()
{
    requireHeld(m_sip_handler->m_mutex);
    // A timer already created counts as set. Only the first call creates one and arms it for now
    // plus 60000 ms. It returns false when the timer system gives none.
    if (m_timer != nullptr)
        return true;
    m_timer = m_sip_handler->m_timer_system->createTimer();
    if (m_timer == nullptr)
        return false;
    m_subscription_expiry = zq_timer_now() + kSubscriptionTimeoutMs;
    m_timer->set(m_subscription_expiry, timerFn, this);
    return true;
}

void ServerSipHandlerCall::subscriptionTimerClear()
{
    requireHeld(m_sip_handler->m_mutex);
    // An expiry of 0 means not armed. The timer object is kept until teardownCommon destroys it.
    if (m_subscription_expiry == 0)
        return;
    if (m_timer != nullptr)
        m_timer->clear();
    m_subscription_expiry = 0;
}

bool ServerSipHandlerCall::subscriptionExpiredPending()
{
    requireHeld(m_sip_handler->m_mutex);
    // This fires once: armed at t=1000 the expiry is 61000, so t=60999 gives false and t=61000
    // gives true, and zeroing the expiry makes later calls false.
    if (m_subscription_expiry == 0 || zq_timer_now() < m_subscription_expiry)
        return false;
    m_subscription_expiry = 0;
    return true;
}

// ---------------------------------------------------------------- the application's requests

template <typename Fn>
bool ServerSipHandlerCall::forward(Fn fn) const
{
    SIP_HANDLER_LOCK(m_sip_handler->m_mutex);
    // A zero stack handle means no stack call or usage, for example after
    // notifyBatchSubscriptionEnded. Then the result is false and fn is never run. m_mutex is held
    // across the stack call.
    const bool result = m_sip_call_identifier != 0 && fn(m_sip_handler->m_sip_stack, m_sip_call_identifier);
    SIP_HANDLER_UNLOCK(m_sip_handler->m_mutex);
    return result;
}

void ServerSipHandlerCall::DestroySipHandlerCall(Sip::CALL_END_REASON reason)
{
    // The mutex pointer is read first because Destroy frees this object, so m_sip_handler cannot
    // be read to unlock.
    ZqMutex* mutex = m_sip_handler->m_mutex;
    SIP_HANDLER_LOCK(mutex);
    Destroy(reason);
    SIP_HANDLER_UNLOCK(mutex);
}

void ServerSipHandlerCall::sipHandlerCall_reconfigureOwner(ServerSipHandlerClientCall* client)
{
    SIP_HANDLER_LOCK(m_sip_handler->m_mutex);
    // Later deliveries go to the new receiver. m_mutex keeps the swap from racing with the
    // stack-side code that holds it.
    m_client = client;
    SIP_HANDLER_UNLOCK(m_sip_handler->m_mutex);
}

bool ServerSipHandlerCall::sipHandlerCall_getSipCallId(char* out, size_t size)
{
    return forward([&](Sip::SipStack* stack, uint64_t handle) { return stack->getSipCallId(handle, out, size); });
}

bool ServerSipHandlerCall::sipHandlerCall_getCallInformation(Sip::CallInformation* information, bool validate)
{
    const bool result = forward([&](Sip::SipStack* stack, uint64_t handle) {
        if (!stack->getCallInformation(handle, information))
            return false;
        // With validate set, a display name that is not well-formed UTF-8 is replaced by an empty
        // string rather than failing the call.
        if (validate && !validUtf8(information->remoteDisplayName))
            information->remoteDisplayName[0] = '\0';
        return true;
    });
    // The flag is written even when forward fails, so information must point to writable storage
    // in every case.
    information->applicationFlag = m_info_last_flag != 0;
    return result;
}

bool ServerSipHandlerCall::sipHandlerCall_getLocalAddress(IpAddress* address)
{
    SIP_HANDLER_LOCK(m_sip_handler->m_mutex);
    // The local address is read under both locks, m_mutex first. It returns false until an address
    // has been recorded.
    SIP_HANDLER_LOCK(m_sip_handler->m_call_up_mutex);
    const bool valid = ipAddressIsValid(&m_local_address);
    if (valid && address != nullptr)
        *address = m_local_address;
    SIP_HANDLER_UNLOCK(m_sip_handler->m_call_up_mutex);
    SIP_HANDLER_UNLOCK(m_sip_handler->m_mutex);
    return valid;
}

bool ServerSipHandlerCall::sipHandlerCall_supplyContactUri(const char* uri)
{
    return forward([&](Sip::SipStack* stack, uint64_t handle) { return stack->setContactUri(handle, uri); });
}

bool ServerSipHandlerCall::sipHandlerCall_supplyContactParameters(const Sip::ContactLineParameters* parameters)
{
    return forward([&](Sip::SipStack* stack, uint64_t handle) { return stack->setContactParameters(handle, parameters); });
}

bool ServerSipHandlerCall::sipHandlerCall_getRemoteContactParameters(Sip::ContactLineParameters* parameters)
{
    return forward(
        [&](Sip::SipStack* stack, uint64_t handle) { return stack->getRemoteContactParameters(handle, parameters); });
}

bool ServerSipHandlerCall::sipHandlerCall_configureRelayAddress(const char* address)
{
    return forward([&](Sip::SipStack* stack, uint64_t handle) { return stack->setOrvelNatProxyAddress(handle, address); });
}

bool ServerSipHandlerCall::sipHandlerCall_setDnsResolutionRule(Sip::DnsResolutionRule rule)
{
    return forward([&](Sip::SipStack* stack, uint64_t handle) { return stack->setDnsResolutionRule(handle, rule); });
}

bool ServerSipHandlerCall::sipHandlerCall_setDisplayName(const char* name)
{
    return forward([&](Sip::SipStack* stack, uint64_t handle) { return stack->setDisplayName(handle, name); });
}

bool ServerSipHandlerCall::sipHandlerCall_setTracingName(const char* name)
{
    return forward([&](Sip::SipStack* stack, uint64_t handle) { return stack->setTracingName(handle, name); });
}

bool ServerSipHandlerCall::sipHandlerCall_writeDebug(TextBuffer<char>* out) const
{
    return forward([&](Sip::SipStack* stack, uint64_t handle) { return stack->writeDebug(handle, out); });
}

bool ServerSipHandlerCall::sipHandlerCall_sendRinging()
{
    return forward([](Sip::SipStack* stack, uint64_t handle) { return stack->transmitRinging(handle); });
}

bool ServerSipHandlerCall::sipHandlerCall_sendInitialInvite(const Sip::InitialInviteParameters* parameters)
{
    return forward(
        [&](Sip::SipStack* stack, uint64_t handle) { return stack->transmitInitialInvite(handle, parameters); });
}

bool ServerSipHandlerCall::sipHandlerCall_setCapabilities(const SessionDescription* description)
{
    // Supplying capabilities answers the call, so it leaves the set-up count before the stack is
    // asked, even if the request then fails.
    m_sip_handler->leaveSetup(this);
    return forward([&](Sip::SipStack* stack, uint64_t handle) { return stack->setCapabilities(handle, description); });
}

bool ServerSipHandlerCall::sipHandlerCall_setCapabilities(const SessionDescription* description, uint32_t cseq)
{
    m_sip_handler->leaveSetup(this);
    return forward(
        [&](Sip::SipStack* stack, uint64_t handle) { return stack->setCapabilities(handle, description, cseq); });
}

bool ServerSipHandlerCall::sipHandlerCall_getMediaControlData(Sip::InboundMediaControlData* data)
{
    SIP_HANDLER_LOCK(m_sip_handler->m_mutex);
    SIP_HANDLER_LOCK(m_sip_handler->m_call_up_mutex);
    // This returns the last recorded value and clears nothing; the pending flag is separate and is
    // consumed by mediaControlDataPending.
    const bool valid = m_media_control_valid != 0;
    if (valid && data != nullptr)
        *data = m_media_control_value;
    SIP_HANDLER_UNLOCK(m_sip_handler->m_call_up_mutex);
    SIP_HANDLER_UNLOCK(m_sip_handler->m_mutex);
    return valid;
}

bool ServerSipHandlerCall::sipHandlerCall_getReferInformation(Sip::CallControlProviderReferInformation* information)
{
    SIP_HANDLER_LOCK(m_sip_handler->m_mutex);
    SIP_HANDLER_LOCK(m_sip_handler->m_call_up_mutex);
    // The same holds for refer information: m_refer_valid persists after referPending clears its
    // flag.
    const bool valid = m_refer_valid != 0;
    if (valid && information != nullptr)
        *information = m_refer_information;
    SIP_HANDLER_UNLOCK(m_sip_handler->m_call_up_mutex);
    SIP_HANDLER_UNLOCK(m_sip_handler->m_mutex);
    return valid;
}

bool ServerSipHandlerCall::sipHandlerCall_indicateReferSuccess()
{
    return forward([](Sip::SipStack* stack, uint64_t handle) { return stack->referCallAccepted(handle); });
}

bool ServerSipHandlerCall::sipHandlerCall_indicateReferFailure(Sip::CALL_DISCONNECT_REASON reason)
{
    return forward([&](Sip::SipStack* stack, uint64_t handle) { return stack->referCallFailed(handle, reason); });
}

bool ServerSipHandlerCall::sipHandlerCall_transmitMediaControl(const Sip::OutboundMediaControlData* data)
{
    return forward([&](Sip::SipStack* stack, uint64_t handle) { return stack->transmitMediaControl(handle, data); });
}

bool ServerSipHandlerCall::sipHandlerCall_transmitInstantMessage(const Sip::OutboundInstantMessageData* data)
{
    return forward([&](Sip::SipStack* stack, uint64_t handle) { return stack->transmitInstantMessage(handle, data); });
}

bool ServerSipHandlerCall::sipHandlerCall_receiveInstantMessage(Sip::InboundInstantMessageData* out)
{
    ServerSipHandler* handler = m_sip_handler;
    SIP_HANDLER_LOCK(handler->m_mutex);
    SIP_HANDLER_LOCK(handler->m_call_up_mutex);
    // Once a teardown is pending, no more messages are handed out; the queued ones are returned to
    // the pool at teardown.
    ServerSipHandlerRxMessage* buffer = m_teardown_pending ? nullptr : m_rx_messages.removeStart();
    SIP_HANDLER_UNLOCK(handler->m_call_up_mutex);
    if (buffer == nullptr) {
        SIP_HANDLER_UNLOCK(handler->m_mutex);
        return false;
    }
    if (out != nullptr) {
        // The text already in out is released after the copy, so reusing one out across calls
        // leaks no reference.
        char* previous = out->text;
        *out = buffer->m_message; // the buffer's reference passes to out
        if (previous != nullptr)
            Sip::sharedTextRelease(previous);
    } else if (buffer->m_message.text != nullptr) {
        Sip::sharedTextRelease(buffer->m_message.text);
    }
    buffer->m_message = Sip::InboundInstantMessageData{};
    // The free-list mutex is taken while m_mutex is still held but after m_call_up_mutex is
    // released.
    SIP_HANDLER_LOCK(handler->m_rx_message_free_list_mutex);
    buffer->m_link.addToEnd(&handler->m_rx_message_free_list);
    SIP_HANDLER_UNLOCK(handler->m_rx_message_free_list_mutex);
    SIP_HANDLER_UNLOCK(handler->m_mutex);
    return true;
}

bool ServerSipHandlerCall::sipHandlerCall_setVexinCallSecurityStatus(Sip::VexinCallSecurityStatus status)
{
    return forward(
        [&](Sip::SipStack* stack, uint64_t handle) { return stack->setVexinCallSecurityStatus(handle, status); });
}

bool ServerSipHandlerCall::sipHandlerCall_provokeReinvite()
{
    // Like the other requests, this returns false when the call has no stack handle.
    return forward([](Sip::SipStack* stack, uint64_t handle) { return stack->provokeReinviteRequest(handle); });
}

bool ServerSipHandlerCall::sipHandlerCall_provokeLateOfferReinvite()
{
    return forward([](Sip::SipStack* stack, uint64_t handle) { return stack->provokeLateOfferReinvite(handle); });
}
