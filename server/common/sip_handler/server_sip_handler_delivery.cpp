/*
 * Drains the queue of call objects filled by the stack event threads and hands each object's
 * recorded changes to the application. processChanges holds m_mutex for the whole pass and takes
 * objects one at a time under m_call_up_mutex. Each object is routed by kind to
 * deliverSubscription, deliverConfInvite or deliverCall; for a new incoming call the client is
 * created first. Each pending accessor reads and clears its flag, so a change is handed over once.
 * Descriptions and conference information pass to the client only when it returns true; otherwise
 * they are freed here. An object destroyed during delivery is not touched again in the pass.
 */
#include "server/common/sip_handler/server_sip_handler_internal.h"

#include "common/logging/logging_interface.h"
#include "common/session_description/session_description.h"
#include "common/zq_environment/zq_environment_mutex.h"
#include "protocols/sip/conference_control/rfc4575_conference_info.h"

namespace {
// A description that keeps arriving is not allowed to hold its object's turn.
constexpr uint32_t kMaxDescriptionsPerTurn = 3;
// Calls delivered per pass: the caller holds its application lock for the whole pass.
// Every queued call posted the change semaphore, so what is left wakes the next pass.
constexpr uint32_t kMaxCallsPerPass = 8;
} // namespace

void ServerSipHandler::processChanges(ServerSipHandlerChangeHandler* change_handler)
{
    SIP_HANDLER_LOCK(m_mutex);
    // Example: with 11 queued objects a pass delivers 8 and leaves 3 for the next pass.
    for (uint32_t taken = 0; taken < kMaxCallsPerPass; ++taken) {
        SIP_HANDLER_LOCK(m_call_up_mutex);
        // Only the removal is under m_call_up_mutex, so event threads can record new changes for
        // the object while it is being delivered.
        ServerSipHandlerCall* call = m_pending_calls.removeStart();
        SIP_HANDLER_UNLOCK(m_call_up_mutex);
        if (call == nullptr)
            break;
        // Checked before the kind, so an object whose m_calls slot could not be allocated is
        // destroyed whatever it is, conference invites included.
        if (call->m_identifier == 0) {
            logWarning("destroying failed new call");
            call->Destroy(Sip::CALL_END_REASON_NONE);
            continue;
        }
        if (call->m_is_subscription) {
            deliverSubscription(call, change_handler);
            continue;
        }
        if (call->m_is_ms_conf_invite) {
            deliverConfInvite(call);
            continue;
        }
        // A null client marks an incoming call not yet offered to the application; the first
        // description, if any, becomes the offer and its parameters are discarded.
        if (call->m_client == nullptr) {
            SessionDescription* offer = nullptr;
            call->sessionDescriptionPending(&offer, nullptr, nullptr, nullptr);
            const uint32_t offer_cseq = call->getOfferCSeq();
            ServerSipHandlerClientCall* client =
                offer != nullptr
                    ? change_handler->newIncomingCall(call, call->m_encrypted != 0, call->m_info_last_flag != 0,
                                                      call->m_info_flag_after_address != 0, offer, offer_cseq)
                    : change_handler->newIncomingCall(call, call->m_encrypted != 0, call->m_info_last_flag != 0,
                                                      call->m_info_flag_after_address != 0, offer_cseq);
            // On refusal the offer still belongs to the handler and is freed; a null offer is
            // accepted by sipHandlerFreeDescription.
            if (client == nullptr) {
                sipHandlerFreeDescription(offer);
                call->Destroy(Sip::CALL_END_REASON_NONE); // the stack answers 486
                continue;
            }
            call->m_client = client;
        }
        (void)deliverCall(call);
    }
    SIP_HANDLER_UNLOCK(m_mutex);
}

bool ServerSipHandler::deliverCall(ServerSipHandlerCall* call)
{
    ServerSipHandlerClientCall* client = call->m_client;
    Sip::CALL_DISCONNECT_REASON reason{};
    if (call->teardownPending(&reason)) {
        // What else is recorded waits for the object's next turn.
        client->sipHandlerCall_remoteTeardown(reason);
        return true;
    }
    // The client is told the registration is released, then unlinked before Destroy.
    if (call->registerEndReceived()) {
        client->sipHandlerRegistration_releaseComplete();
        call->m_client = nullptr;
        call->Destroy(Sip::CALL_END_REASON_NONE);
        return false;
    }
    // Example: while an event thread keeps recording descriptions, at most three are handed over
    // this turn and the rest wait for the object's next turn.
    for (uint32_t cycle = 0; cycle < kMaxDescriptionsPerTurn; ++cycle) {
        SessionDescription* description = nullptr;
        bool has_parameters = false;
        uint32_t cseq = 0;
        bool in_invite = false;
        SIP_HANDLER_LOCK(m_call_up_mutex);
        // Peeked under the lock so the loop stops as soon as no description is waiting.
        const bool more = call->m_sd_pending != 0;
        SIP_HANDLER_UNLOCK(m_call_up_mutex);
        if (!more)
            break;
        // Logged on the third description of one turn, the last one the cap allows.
        if (cycle == 2)
            logWarning("SIP handler session description present, cycle %u", cycle);
        if (!call->sessionDescriptionPending(&description, &has_parameters, &cseq, &in_invite))
            break;
        // The client owns the description once it returns true; otherwise it is freed here.
        const bool taken = has_parameters ? client->sipHandlerCall_newSessionDescription(description, cseq, in_invite)
                                          : client->sipHandlerCall_newSessionDescription(description);
        if (!taken)
            sipHandlerFreeDescription(description);
    }
    // The remaining events are checked in this fixed order, each at most once per turn.
    if (call->callAckReceivedPending())
        client->sipHandlerCall_ackReceived();
    if (call->callInformationPending())
        client->sipHandlerCall_newCallInformation();
    if (call->ringingPending())
        client->sipHandlerCall_ringing();
    if (call->sessionUpdatePending())
        client->sipHandlerCall_updateSession();
    Sip::CALL_REINVITE_REASON reinvite{};
    if (call->reinvitePending(&reinvite))
        client->sipHandlerCall_performReinvite(reinvite);
    if (call->localAddressPending())
        client->sipHandlerCall_localAddressNotification();
    SessionDescription* accepted = nullptr;
    // The accepted description may be null; it is freed unless the client takes it.
    if (call->acceptPending(&accepted) && !client->sipHandlerCall_accepted(accepted))
        sipHandlerFreeDescription(accepted);
    if (call->instantMessagesPending())
        client->sipHandlerCall_instantMessagesPending();
    if (call->mediaControlDataPending())
        client->sipHandlerCall_mediaControlDataPending();
    uint32_t status = 0;
    // Same sizes as the object's m_failure_reason and m_failure_warning.
    char failure_reason[64];
    char failure_warning[32];
    if (call->transactionFailurePending(&status, failure_reason, sizeof(failure_reason), failure_warning,
                                        sizeof(failure_warning)))
        client->sipHandlerCall_transactionFailure(status, failure_reason, failure_warning);
    Sip::CallControlProviderReferInformation refer;
    // When the client refuses a refer and the stack still has the call, the stack is told the
    // refer failed.
    if (call->referPending(&refer) && !client->sipHandlerCall_performRefer(&refer) && call->m_sip_call_identifier != 0)
        m_sip_stack->referCallFailed(call->m_sip_call_identifier, Sip::CALL_DISCONNECT_REASON(13)); // answered 503
    if (call->registerSuccessPending())
        client->sipHandlerRegistration_success();
    Sip::RegistrationFailureReason registration_failure{};
    if (call->registerFailurePending(&registration_failure))
        client->sipHandlerRegistration_failure(registration_failure);
    if (call->provisioningSuccessReceived())
        client->sipHandlerProvisioning_success();
    if (call->mrasCredentialsSuccessIndicationPending())
        client->sipHandlerMrasCredentials_success();
    if (call->serviceRequestFailureIndicationPending())
        client->sipHandlerServiceRequest_failure();
    Rfc4575::ConferenceInfoData* information = nullptr;
    // Conference information not taken by the client is destroyed here; a null pointer is skipped
    // even when flagged.
    if (call->rfc4575ConferenceInfoPending(&information) && information != nullptr &&
        !client->sipHandlerCall_rfc4575ConferenceInfo(information))
        information->destroy();
    C3p::Message message{};
    if (call->c3pMessagePending(&message))
        client->sipHandlerCall_c3pMessageReceived(&message);
    C3p::MessageResponse response{};
    // C3P responses go to the global response function, not to the client, and are dropped when
    // none is registered.
    if (call->c3pMessageResponsePending(&response)) {
        const ServerSipC3pMessageResponseSlot slot = server_sip_handler_c3p_message_response_fn;
        if (slot.fn != nullptr)
            (void)slot.fn(slot.context, &response);
        else
            logWarning("No server_sip_handler_c3p_message_response_fn registered, dropping C3P response for "
                       "requestId=%u.",
                       unsigned(response.requestId));
    }
    // True: past the registration-end branch nothing here destroys the object.
    return true;
}

void ServerSipHandler::deliverConfInvite(ServerSipHandlerCall* call)
{
    // With conference invites disabled the object is left as it is: no timer, no answer and not
    // destroyed.
    if (!server_sip_handler_respond_to_ms_conf_invite.load())
        return;
    // A result recorded with the invite itself (a refusal by the decision function) is
    // settled in the same turn rather than waiting for the time-out to queue it again.
    if (call->newMsConfInvitePending() && !call->msConfInviteTimeoutTimerSet()) {
        logWarning("destroying failed timer for new ms conference invite call");
        call->Destroy(Sip::CALL_END_REASON_ERROR); // answered 500
        return;
    }
    bool accepted = false;
    // Checked before the time-out, so a result recorded in the same turn as the deadline wins.
    if (call->msConfInviteResultPending(&accepted)) {
        // The end reason applies only when the answer is a refusal; an accepted invite gets a 200
        // instead.
        call->msConfInviteDestroy(accepted, Sip::CALL_END_REASON_REJECTED); // 403 "Call Rejected"
        return;
    }
    // Reported once per deadline; the object is then destroyed as unanswered.
    if (call->msConfInviteTimeoutPending())
        call->msConfInviteDestroy(false, Sip::CALL_END_REASON_BUSY); // unanswered: 486
}

bool ServerSipHandler::deliverSubscription(ServerSipHandlerCall* call, ServerSipHandlerChangeHandler* change_handler)
{
    // With presence off nothing is delivered and the object stays.
    if (!server_do_lync_presence.load())
        return true;
    // A new subscription whose timer cannot be set is ended as a batch instead of being delivered.
    if (call->newSubscriptionPending() && !call->subscriptionTimerSet()) {
        logWarning("destroying failed timer for new subscription call");
        call->notifyBatchSubscriptionEnded();
        return true;
    }
    if (call->newSubscriptionDetailsPending()) {
        // Arriving details stop the subscription timer.
        call->subscriptionTimerClear();
        SIP_HANDLER_LOCK(m_call_up_mutex);
        // m_call_up_mutex stays held across the change handler's newSubscription calls.
        for (ServerSipHandlerSubscriptionDetails* details = call->m_subscriptions.getStart(); details != nullptr;) {
            ServerSipHandlerSubscriptionDetails* next =
                details->m_link.getNext() != nullptr ? details->m_link.getNext()->getOwner() : nullptr;
            // Each record is offered until a client is set up; records already set up are skipped
            // on later turns.
            if (!details->m_client_set_up) {
                ServerSipHandlerApplicationSubscription* client = change_handler->newSubscription(
                    details, details->m_resource_uri, call->m_subscriber_uri, call->m_subscriber_name);
                if (client != nullptr) {
                    details->m_client = client;
                    details->m_client_set_up = 1;
                } else {
                    logWarning("$YELLOW$sip handler new subscription create failed");
                    // The free-list mutex is taken inside m_call_up_mutex, as the lock order
                    // requires.
                    SIP_HANDLER_LOCK(m_subscription_details_free_list_mutex);
                    details->reset();
                    details->m_link.addToEnd(&m_subscription_details_free_list);
                    SIP_HANDLER_UNLOCK(m_subscription_details_free_list_mutex);
                }
            }
            details = next;
        }
        SIP_HANDLER_UNLOCK(m_call_up_mutex);
    }
    if (call->getSubscriptionStatusPending()) {
        SIP_HANDLER_LOCK(m_call_up_mutex);
        for (ServerSipHandlerSubscriptionDetails* details : call->m_subscriptions) {
            // Only records that asked for status are served; the request flag is cleared even
            // without a client, so it is not retried.
            if (!details->m_status_requested)
                continue;
            if (details->m_client != nullptr)
                details->m_client->subscriptionStatusRequested();
            else
                logWarning("subscription %p trying to get update without client subscription set up",
                           static_cast<void*>(details));
            details->m_status_requested = 0;
        }
        SIP_HANDLER_UNLOCK(m_call_up_mutex);
    }
    uint32_t event_reason = 0;
    if (call->subscriptionNewEventPending(&event_reason)) {
        SIP_HANDLER_LOCK(m_call_up_mutex);
        // The event reason goes to every record that has a client.
        for (ServerSipHandlerSubscriptionDetails* details : call->m_subscriptions) {
            if (details->m_client != nullptr)
                details->m_client->subscriptionEvent(event_reason);
            else
                logInfo("$YELLOW$subscription trying to notify event with null client subscription");
        }
        SIP_HANDLER_UNLOCK(m_call_up_mutex);
    }
    if (call->subscriptionExpiredPending())
        call->notifyBatchSubscriptionEnded();
    if (call->subscriptionEndPending()) {
        SIP_HANDLER_LOCK(m_call_up_mutex);
        // Each pass moves the first record onto the free list, so the loop ends once
        // m_subscriptions is empty.
        while (ServerSipHandlerSubscriptionDetails* details = call->m_subscriptions.getStart()) {
            if (details->m_client != nullptr)
                logWarning("$YELLOW$subscription client subscription not NULL after sip stack called subscription end");
            SIP_HANDLER_LOCK(m_subscription_details_free_list_mutex);
            details->reset();
            details->m_link.addToEnd(&m_subscription_details_free_list);
            SIP_HANDLER_UNLOCK(m_subscription_details_free_list_mutex);
        }
        SIP_HANDLER_UNLOCK(m_call_up_mutex);
        // The stack ended the subscription itself: nothing to tell it.
        call->m_sip_call_identifier = 0;
        call->subscriptionDestroy();
        // False: the object has been destroyed and the caller must not use it.
        return false;
    }
    return true;
}
