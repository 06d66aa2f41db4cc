// Conference invites offered to the application and answered by it, and C3P
// messages and responses on a call or service request.
#include "server/common/sip_handler/server_sip_handler_internal.h"

#include "common/zq_environment/zq_environment_assert.h"
#include "common/zq_timer/zq_timer.h"

// Bridges conference invites and C3P traffic between the SIP stack's event threads and the
// application. An invite becomes a call object registered in both m_calls and m_ms_conf_invites,
// and it is queued at once. The registered decision function is then called with no handler lock
// held. It either refuses at once or leaves the answer to a later sendMsConfInviteResult keyed by
// the conference-invite identifier. Both paths only record a result and queue the object, so the
// 200 or the ending is sent from processChanges through msConfInviteDestroy. C3P messages and
// responses are likewise recorded by the event callbacks and taken by the pending accessors under
// m_call_up_mutex.
std::atomic<bool> server_sip_handler_respond_to_ms_conf_invite{true};
std::atomic<uint32_t> server_sip_handler_num_call_objects_created_ms_conf_invite{0};
std::atomic<uint32_t> server_sip_handler_num_call_objects_destroyed_ms_conf_invite{0};
// Copied whole before each use; a null fn makes msConferenceInviteReceived return false and create
// nothing.
ServerSipMsConferenceInviteSlot server_sip_handler_ms_conference_invite_fn;
// Receives the C3P responses taken by deliverCall; with a null fn each response is dropped with a
// warning.
ServerSipC3pMessageResponseSlot server_sip_handler_c3p_message_response_fn;

namespace
{
// Added to zq_timer_now() when the invite's timer is set; an invite with no result by then is
// ended as busy.
constexpr uint64_t kMsConfInviteTimeoutMs = 30000;
} // namespace

// Fn and context are stored as two plain writes with no lock; msConferenceInviteReceived reads the
// slot once per invite, so a change affects only later invites.
void ServerSipHandlerInterface::setMsConferenceInviteFn(ServerSipMsConferenceInviteFunction fn, void* context)
{
    server_sip_handler_ms_conference_invite_fn.fn = fn;
    server_sip_handler_ms_conference_invite_fn.context = context;
}

void ServerSipHandlerInterface::setC3pMessageResponseFn(ServerSipC3pMessageResponseFunction fn, void* context)
{
    server_sip_handler_c3p_message_response_fn.fn = fn;
    server_sip_handler_c3p_message_response_fn.context = context;
}

bool ServerSipHandler::msConferenceInviteReceived(uint64_t handle, uint64_t* id_out,
                                                  const Sip::InboundMsConfInviteData* invite)
{
    const ServerSipMsConferenceInviteSlot slot = server_sip_handler_ms_conference_invite_fn;
    // False here means no object was created and nothing was written to id_out.
    if (!server_sip_handler_respond_to_ms_conf_invite.load() || slot.fn == nullptr)
        return false;
    SIP_HANDLER_LOCK(m_call_up_mutex);
    // Conference invites get the conference-invite counters and no active counter.
    ServerSipHandlerCall* call =
        ServerSipHandlerCall::Create(this, &server_sip_handler_num_call_objects_created_ms_conf_invite,
                                     &server_sip_handler_num_call_objects_destroyed_ms_conf_invite, nullptr);
    if (call == nullptr) {
        SIP_HANDLER_UNLOCK(m_call_up_mutex);
        return false;
    }
    // Either identifier is 0 when its table is full; delivery then destroys the object.
    call->m_identifier = m_calls.allocate(call);
    call->m_conf_invite_identifier = m_ms_conf_invites.allocate(call);
    call->m_is_ms_conf_invite = 1;
    call->m_new_ms_conf_invite_pending = 1;
    call->m_sip_call_identifier = handle;
    // Saved while the lock is held: after unlock the object may be destroyed, so only this value
    // is used later.
    const uint64_t conf_invite_id = call->m_conf_invite_identifier;
    if (id_out != nullptr)
        *id_out = call->m_identifier;
    // Queued before the decision, so the invite is delivered and its timer set even if the
    // decision function leaves the answer for later.
    call->ensurePending();
    SIP_HANDLER_UNLOCK(m_call_up_mutex);
    // Decided with no handler lock held; processChanges may meanwhile have destroyed
    // the object, so a refusal finds it again by its identifier.
    if (slot.fn(slot.context, uintptr_t(conf_invite_id), invite))
        return true;
    // Refused at once: recorded as a result that was not accepted.
    SIP_HANDLER_LOCK(m_call_up_mutex);
    // A zero identifier was never stored in m_ms_conf_invites, so there is nothing to look up and
    // the object is left to processChanges.
    ServerSipHandlerCall* still = conf_invite_id != 0 ? m_ms_conf_invites.get(uint32_t(conf_invite_id)) : nullptr;
    if (still != nullptr) {
        still->m_ms_conf_invite_accepted = 0;
        still->m_ms_conf_invite_result_pending = 1;
        still->ensurePending();
    }
    SIP_HANDLER_UNLOCK(m_call_up_mutex);
    // True even after a refusal: the object exists and the refusal is carried out through
    // processChanges.
    return true;
}

bool ServerSipHandler::sendMsConfInviteResult(uintptr_t conf_invite_id, bool accepted,
                                              const MsConfInviteResultParams& parameters)
{
    // Taken in the declared lock order, m_mutex before m_call_up_mutex.
    SIP_HANDLER_LOCK(m_mutex);
    SIP_HANDLER_LOCK(m_call_up_mutex);
    ServerSipHandlerCall* call =
        conf_invite_id != 0 && conf_invite_id <= UINT32_MAX ? m_ms_conf_invites.get(uint32_t(conf_invite_id)) : nullptr;
    const uint64_t handle = call != nullptr ? call->m_sip_call_identifier : 0;
    SIP_HANDLER_UNLOCK(m_call_up_mutex);
    if (call == nullptr) {
        SIP_HANDLER_UNLOCK(m_mutex);
        return false;
    }
    // The stack is told with only m_mutex held, which alone keeps the object alive:
    // its event threads may hold the call while they wait for m_call_up_mutex.
    if (handle != 0 && parameters.contact_uri[0] != '\0')
        m_sip_stack->setContactUri(handle, parameters.contact_uri);
    SIP_HANDLER_LOCK(m_call_up_mutex);
    // A second call before delivery overwrites the first answer; only the last one reaches
    // msConfInviteDestroy.
    call->m_ms_conf_invite_accepted = accepted ? 1 : 0;
    call->m_ms_conf_invite_result_pending = 1;
    call->ensurePending();
    SIP_HANDLER_UNLOCK(m_call_up_mutex);
    SIP_HANDLER_UNLOCK(m_mutex);
    return true;
}

void ServerSipHandler::c3pMessageReceived(uint64_t id, const C3p::Message* message)
{
    // A null message records nothing and does not queue the object.
    if (message == nullptr)
        return;
    // The lambda yields 1, so a resolved object is always queued; an unknown id is ignored by
    // record.
    record(id, [&](ServerSipHandlerCall* call) {
        call->m_c3p_message = *message;
        // Valid stays set after the pending flag is taken, so sipHandlerCall_getC3pMessage can
        // still return the last message.
        call->m_c3p_message_valid = 1;
        return (call->m_c3p_message_pending = 1);
    });
}

// The success flag is ignored; only the message's request id and the value are kept, and a later
// response overwrites one not yet delivered.
void ServerSipHandler::c3pResponse(uint64_t id, bool, unsigned int value, const C3p::Message* message)
{
    if (message == nullptr)
        return;
    record(id, [&](ServerSipHandlerCall* call) {
        call->m_c3p_response.requestId = message->requestId;
        call->m_c3p_response.value = value;
        return (call->m_c3p_response_pending = 1);
    });
}

bool ServerSipHandlerCall::c3pMessagePending(C3p::Message* message)
{
    SIP_HANDLER_LOCK(m_sip_handler->m_call_up_mutex);
    const bool pending = m_c3p_message_pending != 0;
    // Copied only when pending; the flag is cleared in any case, so each message is reported once.
    if (pending && message != nullptr)
        *message = m_c3p_message;
    m_c3p_message_pending = 0;
    SIP_HANDLER_UNLOCK(m_sip_handler->m_call_up_mutex);
    return pending;
}

bool ServerSipHandlerCall::c3pMessageResponsePending(C3p::MessageResponse* response)
{
    SIP_HANDLER_LOCK(m_sip_handler->m_call_up_mutex);
    const bool pending = m_c3p_response_pending != 0;
    if (pending && response != nullptr)
        *response = m_c3p_response;
    m_c3p_response_pending = 0;
    SIP_HANDLER_UNLOCK(m_sip_handler->m_call_up_mutex);
    return pending;
}

// Reports the new-invite flag once; deliverConfInvite uses it to set the time-out timer only on
// the first turn.
bool ServerSipHandlerCall::newMsConfInvitePending() { return takePending(&m_new_ms_conf_invite_pending); }

bool ServerSipHandlerCall::msConfInviteResultPending(bool* accepted)
{
    SIP_HANDLER_LOCK(m_sip_handler->m_call_up_mutex);
    const bool pending = m_ms_conf_invite_result_pending != 0;
    if (pending && accepted != nullptr)
        *accepted = m_ms_conf_invite_accepted != 0;
    m_ms_conf_invite_result_pending = 0;
    SIP_HANDLER_UNLOCK(m_sip_handler->m_call_up_mutex);
    return pending;
}

bool ServerSipHandlerCall::sipHandlerCall_getC3pMessage(C3p::Message* message)
{
    // Takes m_mutex as well, like the application's other calls; the valid flag is not cleared, so
    // repeated calls return the same last message.
    SIP_HANDLER_LOCK(m_sip_handler->m_mutex);
    SIP_HANDLER_LOCK(m_sip_handler->m_call_up_mutex);
    const bool valid = m_c3p_message_valid != 0;
    if (valid && message != nullptr)
        *message = m_c3p_message;
    SIP_HANDLER_UNLOCK(m_sip_handler->m_call_up_mutex);
    SIP_HANDLER_UNLOCK(m_sip_handler->m_mutex);
    return valid;
}

bool ServerSipHandlerCall::sipHandlerCall_sendC3pInfoMessage(const C3p::Message* message)
{
    SIP_HANDLER_LOCK(m_sip_handler->m_mutex);
    // A zero handle returns false without calling the stack.
    const bool result =
        m_sip_call_identifier != 0 && m_sip_handler->m_sip_stack->transmitC3pInfoMessage(m_sip_call_identifier, message);
    SIP_HANDLER_UNLOCK(m_sip_handler->m_mutex);
    return result;
}

bool ServerSipHandlerCall::msConfInviteTimeoutTimerSet()
{
    // An existing timer keeps its deadline, so a repeated call does not extend the time-out.
    if (m_timer != nullptr)
        return true;
    m_timer = m_sip_handler->m_timer_system->createTimer();
    if (m_timer == nullptr)
        return false;
    m_ms_conf_invite_deadline = zq_timer_now() + kMsConfInviteTimeoutMs;
    m_timer->set(m_ms_conf_invite_deadline, timerFn, this);
    return true;
}

bool ServerSipHandlerCall::msConfInviteTimeoutPending()
{
    // Deadline 0 means no timer was set or the time-out was already reported; e.g. with the
    // deadline at T+30000 this is false at T+29999, true once at T+30000 and false afterwards.
    if (m_ms_conf_invite_deadline == 0 || zq_timer_now() < m_ms_conf_invite_deadline)
        return false;
    m_ms_conf_invite_deadline = 0;
    return true;
}

void ServerSipHandlerCall::msConfInviteDestroy(bool accepted, Sip::CALL_END_REASON reason)
{
    if (accepted) {
        // Answered and left to the stack: ending it would hang up the accepted invite.
        if (m_sip_call_identifier != 0)
            m_sip_handler->m_sip_stack->transmitOk200(m_sip_call_identifier);
        m_sip_call_identifier = 0;
    }
    // When not accepted the handle is kept, and Destroy ends the stack's call with the given
    // reason.
    Destroy(reason);
}
