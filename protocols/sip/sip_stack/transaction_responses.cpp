// Responses to a client transaction: state, dialog updates, the ACK of an
// INVITE, the retries the protocol asks for (422, 491) and the events the
// application hears.
#include <cstring>

#include "common/logging/logging_interface.h"
#include "common/session_description/session_description.h"
#include "common/text_utils/zq_string_utils.h"
#include "protocols/sip/sip_stack/call_control_provider.h"
#include "protocols/sip/sip_stack/call_data.h"
#include "protocols/sip/sip_stack/sip_stack.h"
#include "protocols/sip/sip_stack/transaction.h"

namespace Sip
{

namespace
{
// The reverse of the response's Record-Route lines.
void reversedRoutes(const MessageData* response, RecordRouteList* out)
{
    // Builds the route set in the reverse of the response's Record-Route order: lines A, B, C
    // become C, B, A. Each entry's line, length and lr flag are appended unchanged.
    for (uint32_t i = response->recordRoute.size(); i > 0; --i)
        out->append(response->recordRoute[i - 1].line, response->recordRoute[i - 1].lineLength,
                    response->recordRoute[i - 1].lr);
}

CALL_DISCONNECT_REASON inviteFailureReason(const MessageData* response)
{
    // Maps a final INVITE failure to the reason the application hears. Any code not listed, such
    // as 401 or 503, becomes REFUSED_OTHER.
    switch (response->statusCode) {
    case 400: return CALL_DISCONNECT_REASON_BAD_REQUEST;
    case 486: return CALL_DISCONNECT_REASON_BUSY;
    // A 403 is split by its reason phrase. "Call Rejected" contains "rejected" (matched in any
    // case) and gives REJECTED; any other phrase gives FORBIDDEN.
    case 403:
        return zq_string_find_insensitive(response->reasonPhrase,
                                          uint32_t(strnlen(response->reasonPhrase, sizeof(response->reasonPhrase))),
                                          "rejected") != nullptr
                   ? CALL_DISCONNECT_REASON_REJECTED
                   : CALL_DISCONNECT_REASON_FORBIDDEN;
    case 603: return CALL_DISCONNECT_REASON_DECLINED;
    case 404: return CALL_DISCONNECT_REASON_NOT_FOUND;
    case 488: return CALL_DISCONNECT_REASON_NOT_ACCEPTABLE_HERE;
    case 480: return CALL_DISCONNECT_REASON_TEMPORARILY_UNAVAILABLE;
    case 500: return CALL_DISCONNECT_REASON_SERVER_ERROR;
    case 502: return CALL_DISCONNECT_REASON_BAD_GATEWAY;
    case 504: return CALL_DISCONNECT_REASON_GATEWAY_TIMEOUT;
    default: return CALL_DISCONNECT_REASON_REFUSED_OTHER;
    }
}
} // namespace

void Transaction::handleProvisional(const MessageData* response)
{
    // The response is stored even when there is no call, before the call checks below.
    setResponse(response);
    if (m_call == nullptr)
        return;
    // Ringing is reported at most once per call, on the first 180 or 183.
    if ((response->statusCode == 180 || response->statusCode == 183) && !m_call->m_ringingReported) {
        m_call->m_ringingReported = true;
        m_call->getProvider()->callRinging(m_call->getUserPointer());
    }
    // A provisional response that requires reliability is only logged; no PRACK is sent here.
    if (response->statusCode != 100 && response->require100rel && response->cseqMethod == METHOD_INVITE &&
        m_stack->getLoggingInterface() != nullptr)
        m_stack->getLoggingInterface()->messageInfo("$RED$provisional response %u requires PRACK",
                                                    unsigned(response->statusCode));
}

// Turns this transaction itself into the ACK. Afterwards m_method reads METHOD_ACK and the session
// description is gone, so the ACK carries no body. Any branching on the old method must happen
// before this call.
void Transaction::sendAckOfFailure()
{
    generateRequest(this, METHOD_ACK);
    m_method = METHOD_ACK;
    setSessionDescription(nullptr);
    setMessageSendState(MESSAGE_SEND_STATE_START);
}

void Transaction::ackOfSuccess(const MessageData* response)
{
    CallData* call = m_call;
    CallControlProvider* provider = call->getProvider();
    uint64_t user = call->getUserPointer();
    uint32_t state = call->getState();
    // The route set is taken from a 200 only while calling, or while cancelling if the 200 carries
    // Record-Route lines. A re-INVITE keeps the dialog's existing route set.
    if (state == CALL_STATE_CALLING || (state == CALL_STATE_CANCELLING && response->recordRoute.size() > 0)) {
        RecordRouteList routes{}; // a plain record: its entries are freed by clear()
        reversedRoutes(response, &routes);
        call->setRouteSet(&routes);
        routes.clear();
    }
    // The remote tag and endpoint ID are copied from To in every state, even when the state check
    // below returns.
    call->m_remoteTagLength = zq_string_copy(call->m_remoteTag, sizeof(call->m_remoteTag), response->toTag,
                                             uint32_t(response->toTagLength));
    call->m_remoteEpidLength = zq_string_copy(call->m_remoteEpid, sizeof(call->m_remoteEpid), response->toEpid,
                                              uint32_t(response->toEpidLength));
    traceMessage("handling 200 OK for INVITE in state %u  routes:%zu", state, size_t(call->m_routeSet.size()));
    // Other call states, such as finished, stop here without sending an ACK.
    if (state != CALL_STATE_CALLING && state != CALL_STATE_CANCELLING && state != CALL_STATE_REINVITING)
        return;
    call->updateRemoteContactInformation(response);
    // When the application sends the ACK itself, this side only prepares one. An existing ACK
    // transaction just triggers callInformationChanged; otherwise a new one is generated but not
    // started. The INVITE is then COMPLETED, which also stops handleSuccess from storing this
    // response.
    if (provider->sendAckPending(user)) {
        if (response->sessionDescription != nullptr)
            call->m_everReceived = true;
        if (call->activeTransmitAckTransaction()) {
            provider->callInformationChanged(user);
        } else if (Transaction* ack = call->createTransaction(response->provider, nullptr)) {
            ack->generateRequest(this, METHOD_ACK);
        }
        setState(TRANSACTION_STATE_COMPLETED, "handleSuccess", __LINE__);
        return;
    }
    // Otherwise a separate transaction carries the ACK, sent to the remote contact that
    // updateRemoteContactInformation took from this 200 above.
    if (Transaction* ack = call->createTransaction(response->provider, nullptr)) {
        ack->generateRequest(this, METHOD_ACK);
        ack->m_requestUriLength = zq_string_copy(ack->m_requestUri, sizeof(ack->m_requestUri),
                                                 call->m_remoteContactUri, uint32_t(call->m_remoteContactUriLength));
        ack->m_method = METHOD_ACK;
        ack->setSessionDescription(nullptr);
        ack->setMessageSendState(MESSAGE_SEND_STATE_START);
    }
    // A 200 that arrives while cancelling still gets its ACK; then a BYE ends the call as a local
    // cancel.
    if (state == CALL_STATE_CANCELLING) {
        call->sendBye();
        call->setState(CALL_STATE_FINISHED);
        call->reportCallEnded(CALL_DISCONNECT_REASON_LOCAL_CANCEL);
    }
}

void Transaction::handleSuccess(const MessageData* response)
{
    CallData* call = m_call;
    CallControlProvider* provider = call->getProvider();
    uint64_t user = call->getUserPointer();
    // The answer is delivered only before the transaction completes, so a repeated 200 is not
    // handed over twice. The newSessionDescription form with parameters is tried first, and the
    // plain form is the fallback when it returns false.
    if (response->sessionDescription != nullptr && m_state < TRANSACTION_STATE_COMPLETED) {
        call->m_everReceived = true;
        NewSessionDescriptionParameters parameters{};
        parameters.offer = false;
        if (!provider->newSessionDescription(user, response->sessionDescription, &parameters))
            provider->newSessionDescription(user, response->sessionDescription);
        provider->callInformationChanged(user);
    }
    // A registration keeps the edge or registrar it was made through: its
    // refreshes and its end go there again, not to its domain's own address.
    if (m_method != METHOD_REGISTER)
        call->resetProxyAddress();
    switch (m_method) {
    case METHOD_REGISTER:
        // REGISTER is terminated before the Expires checks, so every branch below leaves it
        // terminated.
        setState(TRANSACTION_STATE_TERMINATED, "handleSuccess", __LINE__);
        if (!response->expiresPresent) {
            call->signalRegistrationFailure(static_cast<RegistrationFailureReason>(5));
            return;
        }
        // The refresh is set 60 before expiry, or at half the value for short grants: 3600 gives
        // 3540, 61 gives 1, and 60 gives 30.
        if (response->expires != 0) {
            call->setRegistrationTimerExpiry(response->expires >= 61 ? response->expires - 60 : response->expires / 2);
            provider->registerSuccess(user);
        } else {
            // Expires 0 reports the registration as ended only when this request carried Expires
            // itself. Otherwise failure reason 6 is signalled, just as a missing Expires signals
            // reason 5.
            if (m_expiresPresent)
                provider->registerEnded(user);
            else
                call->signalRegistrationFailure(static_cast<RegistrationFailureReason>(6));
            return;
        }
        break;
    case METHOD_INVITE: ackOfSuccess(response); break;
    // A CANCEL's 200 ends the CANCEL without storing the response or touching the call state.
    case METHOD_CANCEL: setState(TRANSACTION_STATE_TERMINATED, "handleSuccess", __LINE__); return;
    case METHOD_INFO:
        if (m_c3p)
            provider->c3pResponse(user, true, response->statusCode, &m_c3pMessage);
        break;
    // A 200 to OPTIONS finishes the call that carried it.
    case METHOD_OPTIONS:
        setState(TRANSACTION_STATE_TERMINATED, "handleSuccess", __LINE__);
        call->setState(CALL_STATE_FINISHED);
        call->reportCallEnded(CALL_DISCONNECT_REASON_OPTIONS_FINISHED);
        return;
    case METHOD_NOTIFY:
        setState(TRANSACTION_STATE_TERMINATED, "handleSuccess", __LINE__);
        // When the call's end was requested and the call was created by SUBSCRIBE, the NOTIFY's
        // success ends that event's subscriptions.
        if (call->getEndRequested() && call->getCreatingMethod() == METHOD_SUBSCRIBE)
            endSubscriptionsOfEvent(call, true);
        return;
    case METHOD_SUBSCRIBE:
        // If handleSubscribeSuccess returns false, processing stops before the response is stored
        // and before the state updates below.
        if (!handleSubscribeSuccess(response))
            return;
        break;
    case METHOD_SERVICE:
        if (response->mrasResponseValid)
            provider->mrasCredentialsRequestSuccess(user, &response->mrasResponse);
        else if (response->c3pMessageValid)
            provider->c3pMessageReceived(user, &response->c3pMessage);
        break;
    default: break;
    }
    // The response is not stored once COMPLETED, as happens after ackOfSuccess hands the ACK to
    // the application.
    if (m_state != TRANSACTION_STATE_COMPLETED)
        setResponse(response);
    if (m_method == METHOD_INVITE) {
        call->m_remoteUriLineLength = zq_string_copy(call->m_remoteUriLine, sizeof(call->m_remoteUriLine),
                                                     response->toUri, uint32_t(response->toUriLength));
        // callAccepted fires only for the first answer; a re-INVITE's 200 just keeps the call
        // CONNECTED.
        if (call->getState() == CALL_STATE_CALLING)
            provider->callAccepted(user, nullptr);
        call->setState(CALL_STATE_CONNECTED);
    } else if (m_method == METHOD_BYE) {
        call->setState(CALL_STATE_FINISHED);
    } else if (m_method == METHOD_SUBSCRIBE && call->isCreatedOutgoing() && call->getState() <= CALL_STATE_REJECTED) {
        provider->outboundSubscriptionSuccess(user);
        call->setState(CALL_STATE_CONNECTED);
    }
}

void Transaction::handleRedirect(const MessageData*)
{
    // For any 3xx, an INVITE ends the call as redirected and sends the ACK; no new target is
    // tried. Other methods are just completed.
    if (m_method == METHOD_INVITE && m_call != nullptr) {
        m_call->setState(CALL_STATE_FINISHED);
        m_call->reportCallEnded(CALL_DISCONNECT_REASON_REDIRECTED);
        sendAckOfFailure();
    }
    setState(TRANSACTION_STATE_COMPLETED, "handleRedirect", __LINE__);
}

void Transaction::handleFailure(const MessageData* response)
{
    CallData* call = m_call;
    CallControlProvider* provider = call->getProvider();
    uint64_t user = call->getUserPointer();
    LoggingInterface* logger = m_stack->getLoggingInterface();
    uint32_t status = response->statusCode;
    // 407 and 430 are handled before the state checks, so a retransmitted response reports them
    // again.
    if (status == 407) {
        provider->transactionFailure(user, 407, "proxy authentication required", getMethodName(m_method));
    } else if (status == 430) {
        if (logger != nullptr)
            logger->messageWarning("%s: received SIP %u response - flow failure detected", getTracingName(), 430u);
        call->handleFlowFailedResponse();
    }
    // For INVITE, the tags are kept even on failure. A final response arriving after COMPLETED is
    // a repeat: it is ACKed again unless the application sends its own ACKs, and nothing else
    // runs.
    if (m_method == METHOD_INVITE) {
        call->m_remoteTagLength = zq_string_copy(call->m_remoteTag, sizeof(call->m_remoteTag), response->toTag,
                                                 uint32_t(response->toTagLength));
        call->m_remoteEpidLength = zq_string_copy(call->m_remoteEpid, sizeof(call->m_remoteEpid), response->toEpid,
                                                  uint32_t(response->toEpidLength));
        if (m_state == TRANSACTION_STATE_COMPLETED) {
            if (!provider->sendAckPending(user))
                sendAckOfFailure();
            return;
        }
    } else if (m_state == TRANSACTION_STATE_COMPLETED) {
        return;
    }
    // From here on the response is new, because repeats have already returned above.
    setResponse(response);

    // On 491, an INVITE is ACKed, and a re-INVITE's call goes back to CONNECTED with its session
    // state marked complete. m_retryWithReinvite is set only for INVITE, while the 491
    // target-refresh timer is armed for every method.
    if (status == 491) {
        if (m_method == METHOD_INVITE) {
            sendAckOfFailure();
            if (call->getState() == CALL_STATE_REINVITING) {
                if (logger != nullptr)
                    logger->messageInfo("Setting Session State to Complete for SIP call ID \"%s\" in case of 491 "
                                        "Request pending state",
                                        call->getCallId());
                call->setState(CALL_STATE_CONNECTED);
                call->updateSessionStatetoComplete();
            }
            call->m_retryWithReinvite = true;
        }
        call->setTargetRefreshTimer491();
        return;
    }
    if (status == 422) {
        // Min-SE is floored at 90 and never lowers the call's own value. A response of 60 counts
        // as 90, and 120 against a stored 1800 keeps 1800. The session interval then takes the
        // stored minimum.
        uint32_t minSe = 90;
        if (!response->minSePresent) {
            if (logger != nullptr)
                logger->messageWarning("422 Response does not contain Min-SE value, assuming 90s");
        } else if (response->minSe < 90) {
            if (logger != nullptr)
                logger->messageWarning("422 Response contains Min-SE value of less than 90s, proceeding as if it "
                                       "were 90s");
        } else {
            minSe = response->minSe;
        }
        if (minSe > call->m_minSe)
            call->m_minSe = minSe;
        call->m_sessionInterval = call->m_minSe;
        if (m_method == METHOD_INVITE) {
            // When the application sends its own ACKs, nothing more happens here and no retry is
            // created.
            if (provider->sendAckPending(user))
                return;
            // The offer is cloned before sendAckOfFailure clears this transaction's session
            // description. Ownership passes to the retry, and the clone is freed only when no
            // retry transaction could be created.
            SessionDescription* kept = m_sessionDescription != nullptr ? m_sessionDescription->clone() : nullptr;
            sendAckOfFailure();
            // A first INVITE drops the failed dialog's remote tag before the retry; a re-INVITE
            // keeps it.
            if (call->getState() == CALL_STATE_CALLING) {
                call->m_remoteTagLength = 0;
                call->m_remoteTag[0] = '\0';
            }
            traceMessage("handling 422 response from far end%s", call->m_refresher ? " as refresher" : "");
            if (Transaction* retry = call->createTransaction()) {
                retry->generateRequest();
                retry->m_method = METHOD_INVITE;
                retry->setSessionDescription(kept);
                kept = nullptr;
                retry->setState(TRANSACTION_STATE_CALLING, "sendInvite", __LINE__);
                retry->setMessageSendState(MESSAGE_SEND_STATE_START);
            }
            if (kept != nullptr)
                SessionDescription::free(kept);
        } else if (m_method == METHOD_UPDATE) {
            // An UPDATE is retried the same way, but without carrying a session description.
            if (Transaction* retry = call->createTransaction()) {
                retry->generateRequest();
                retry->m_method = METHOD_UPDATE;
                retry->setState(TRANSACTION_STATE_TRYING, "sendUpdate", __LINE__);
                retry->setMessageSendState(MESSAGE_SEND_STATE_START);
            }
        }
        return;
    }

    switch (m_method) {
    case METHOD_REGISTER:
        // For REGISTER failures, 404 gives reason 1 and every other status gives reason 2.
        call->signalRegistrationFailure(static_cast<RegistrationFailureReason>(status == 404 ? 1 : 2));
        break;
    case METHOD_INVITE:
        call->setState(CALL_STATE_FINISHED);
        // Diagnostics are copied only when their code is nonzero; otherwise values from an earlier
        // failure remain.
        if (response->msClientDiagnosticsCode != 0) {
            zq_string_copy(call->m_msClientDiagnosticsReason, sizeof(call->m_msClientDiagnosticsReason),
                           response->msClientDiagnosticsReason);
            call->m_msClientDiagnosticsCode = response->msClientDiagnosticsCode;
        }
        if (response->msDiagnosticsCode != 0) {
            zq_string_copy(call->m_msDiagnosticsReason, sizeof(call->m_msDiagnosticsReason),
                           response->msDiagnosticsReason);
            call->m_msDiagnosticsCode = response->msDiagnosticsCode;
        }
        call->reportCallEnded(inviteFailureReason(response));
        sendAckOfFailure();
        break;
    case METHOD_CANCEL:
        // A 481 to CANCEL sends a BYE and finishes the call without reporting it here. Other
        // failures finish the call and report it as a local cancel.
        if (status == 481) {
            call->sendBye();
            call->setState(CALL_STATE_FINISHED);
        } else {
            call->setState(CALL_STATE_FINISHED);
            call->reportCallEnded(CALL_DISCONNECT_REASON_LOCAL_CANCEL);
        }
        break;
    case METHOD_INFO:
        if (m_c3p) {
            provider->c3pResponse(user, false, status, &m_c3pMessage);
        } else if (m_pictureFastUpdate && status == 488 &&
                   zq_string_find_insensitive(response->reasonPhrase,
                                              uint32_t(strnlen(response->reasonPhrase, sizeof(response->reasonPhrase))),
                                              "Use RTCP Feedback Instead") != nullptr) {
            // A 488 to a picture-fast-update INFO whose reason phrase contains "Use RTCP Feedback
            // Instead" is passed to the application along with the same media-control values.
            OutboundMediaControlData data{};
            data.pictureFastUpdate = m_pictureFastUpdate;
            data.value = m_mediaControlValue;
            provider->mediaControlDataUseRtcpFeedbackInstead(user, &data);
        }
        break;
    case METHOD_OPTIONS:
        call->setState(CALL_STATE_FINISHED);
        call->reportCallEnded(CALL_DISCONNECT_REASON_OPTIONS_FINISHED);
        break;
    case METHOD_UPDATE:
        // 408, 480 and 481 end the call with matching reasons. Any other UPDATE failure stops
        // UPDATE use on this call and asks the application for a re-INVITE, ending the call only
        // if the application declines.
        if (status == 408 || status == 480 || status == 481) {
            call->setState(CALL_STATE_FINISHED);
            call->reportCallEnded(status == 408   ? CALL_DISCONNECT_REASON_UPDATE_TIMEOUT
                                  : status == 480 ? CALL_DISCONNECT_REASON_TEMPORARILY_UNAVAILABLE
                                                  : CALL_DISCONNECT_REASON_NO_SUCH_DIALOG);
        } else {
            call->m_updateNotAllowed = true;
            if (!provider->callShouldPerformReinvite(user, CALL_REINVITE_REASON_UPDATE_REFRESH_FAILED)) {
                call->reportCallEnded(CALL_DISCONNECT_REASON_REQUEST_FAILED);
                call->setState(CALL_STATE_FINISHED);
            }
        }
        break;
    case METHOD_SERVICE:
        // A SERVICE failure reaches the application only when no end was requested; the call
        // finishes either way.
        if (!call->getEndRequested()) {
            if (m_c3p && response->c3pMessageValid)
                provider->c3pMessageReceived(user, &response->c3pMessage);
            provider->serviceRequestFailure(user);
        }
        call->setState(CALL_STATE_FINISHED);
        break;
    default: break;
    }
}

} // namespace Sip
