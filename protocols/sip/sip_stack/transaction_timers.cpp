// What each expired transaction timer does; run on the call-timer thread
// with the call held. A timer that expires in a state where it means nothing
// is ignored here, since timers are never disarmed.
#include "common/logging/logging_interface.h"
#include "common/zq_environment/zq_environment_assert.h"
#include "common/zq_environment/zq_environment_mutex.h"
#include "protocols/sip/sip_stack/call_control_provider.h"
#include "protocols/sip/sip_stack/call_data.h"
#include "protocols/sip/sip_stack/sip_stack.h"
#include "protocols/sip/sip_stack/transaction.h"

namespace Sip
{

void Transaction::handleTimers()
{
    // The canaries must hold their fixed values; any other value stops the process before the
    // object is used.
    ZQ_FATAL_ASSERT(m_canaryStart == 0x12345678);
    ZQ_FATAL_ASSERT(m_canaryEnd == 0x87654321);
    bool fired[TIMER_COUNT] = {};
    bool any = false;
    // Under the timer mutex, the fired bits and the DNS flag are copied and cleared. The handlers
    // below run after unlocking, so a timer that fires meanwhile is kept for the next call.
    zq_mutex_lock(m_stack->timerMutex(), __FILE__, __LINE__);
    bool dns = m_dnsUpdatePending;
    m_dnsUpdatePending = false;
    for (uint32_t t = 0; t < TIMER_COUNT; ++t) {
        fired[t] = zq_bit_array_check(&m_fired, t);
        any = any || fired[t];
    }
    zq_bit_array_clear_all(&m_fired);
    zq_mutex_unlock(m_stack->timerMutex(), __FILE__, __LINE__);

    // A DNS update is handled even when no timer fired and when the transaction has no call.
    if (dns)
        handleDnsResponse();
    if (!any || m_call == nullptr)
        return;
    for (uint32_t t = 0; t < TIMER_COUNT; ++t) {
        if (!fired[t])
            continue;
        switch (TransactionTimer(t)) {
        case TIMER_A:
            if (m_state == TRANSACTION_STATE_CALLING) {
                retransmitMessage();
                // Timer A doubles with no ceiling (500, 1000, 2000 and so on) for as long as the
                // INVITE stays in CALLING.
                m_timerAInterval *= 2;
                setTimer(TIMER_A, m_timerAInterval);
            }
            break;
        case TIMER_B:
            // No final response reached the INVITE in time, so the call is reported ended with the
            // INVITE-timeout reason and both call and transaction end.
            if (m_state == TRANSACTION_STATE_CALLING) {
                m_call->reportCallEnded(CALL_DISCONNECT_REASON_INVITE_TIMEOUT);
                m_call->setState(CALL_STATE_FINISHED);
                setState(TRANSACTION_STATE_TERMINATED, "handleTimers", __LINE__);
            }
            break;
        case TIMER_C: break;
        case TIMER_D:
        case TIMER_K:
            if (m_state == TRANSACTION_STATE_COMPLETED)
                setState(TRANSACTION_STATE_TERMINATED, "handleTimers", __LINE__);
            break;
        case TIMER_E:
            if (m_state == TRANSACTION_STATE_TRYING) {
                retransmitMessage();
                // In TRYING the interval doubles up to 4000: 500, 1000, 2000, 4000, 4000. In
                // PROCEEDING it resends at a fixed 4000.
                m_timerEInterval = m_timerEInterval * 2 > 4000 ? 4000 : m_timerEInterval * 2;
                setTimer(TIMER_E, m_timerEInterval);
            } else if (m_state == TRANSACTION_STATE_PROCEEDING) {
                retransmitMessage();
                setTimer(TIMER_E, 4000);
            }
            break;
        case TIMER_F: handleTimerF(); break;
        case TIMER_G:
            if (m_state == TRANSACTION_STATE_COMPLETED || m_state == TRANSACTION_STATE_OK_RETRANSMIT) {
                retransmitMessage();
                // Timer G resends the final response, doubling up to a cap of 4000. This happens
                // both in COMPLETED and while a 200 to INVITE or OPTIONS waits in OK_RETRANSMIT.
                m_timerGInterval = m_timerGInterval * 2 > 4000 ? 4000 : m_timerGInterval * 2;
                setTimer(TIMER_G, m_timerGInterval);
            }
            break;
        case TIMER_H:
            if (m_state == TRANSACTION_STATE_COMPLETED) {
                m_call->setState(CALL_STATE_FINISHED);
                setState(TRANSACTION_STATE_TERMINATED, "handleTimers", __LINE__);
            } else if (m_state == TRANSACTION_STATE_OK_RETRANSMIT) {
                // The 200 OK was never acknowledged.
                m_call->sendBye();
                // If m_byeOnAck is set, the call is only marked as ending at our request.
                // Otherwise it is reported ended with the ACK-timeout reason.
                if (m_call->m_byeOnAck)
                    m_call->setEndRequested();
                else
                    m_call->reportCallEnded(CALL_DISCONNECT_REASON_ACK_TIMEOUT);
                m_call->setState(CALL_STATE_FINISHED);
                setState(TRANSACTION_STATE_TERMINATED, "handleTimers", __LINE__);
            }
            break;
        case TIMER_I:
        case TIMER_J: setState(TRANSACTION_STATE_TERMINATED, "handleTimers", __LINE__); break;
        case TIMER_PROCEEDING_NOT_ANSWERED:
            if (m_state == TRANSACTION_STATE_PROCEEDING) {
                // A new transaction on the same provider and connection carries the CANCEL,
                // generated from this INVITE's request. If none can be created, the call still
                // ends and moves to CANCELLING.
                if (Transaction* cancel = m_call->createTransaction(m_provider, m_networkConnection)) {
                    cancel->generateRequest(this, METHOD_CANCEL);
                    cancel->sendCancel();
                }
                m_call->reportCallEnded(CALL_DISCONNECT_REASON_UNANSWERED_CANCELLED);
                m_call->setState(CALL_STATE_CANCELLING);
            }
            break;
        case TIMER_NEGOTIATE_CONNECTION_KEEPALIVE:
            // The keepalive ends the call and the transaction regardless of state.
            m_call->setEndRequested();
            m_call->setState(CALL_STATE_FINISHED);
            setState(TRANSACTION_STATE_TERMINATED, "handleTimers", __LINE__);
            break;
        default: break;
        }
    }
}

void Transaction::handleTimerF()
{
    // Only TRYING and PROCEEDING are handled; in any other state Timer F does nothing.
    if (m_state != TRANSACTION_STATE_TRYING && m_state != TRANSACTION_STATE_PROCEEDING)
        return;
    CallControlProvider* provider = m_call->getProvider();
    uint64_t user = m_call->getUserPointer();
    switch (m_method) {
    case METHOD_SERVICE: provider->serviceRequestFailure(user); break;
    // Registration failure is signalled with reason value 3. The call then finishes below, like
    // the SERVICE case.
    case METHOD_REGISTER: m_call->signalRegistrationFailure(static_cast<RegistrationFailureReason>(3)); break;
    case METHOD_UPDATE:
        // The timed-out UPDATE is recorded on the call, and the provider may choose a re-INVITE
        // instead. The call ends only if the provider declines. The early return skips the common
        // FINISHED step below, so a call kept for a re-INVITE keeps its state.
        m_call->m_updateNotAllowed = true;
        if (!provider->callShouldPerformReinvite(user, CALL_REINVITE_REASON_UPDATE_REFRESH_FAILED)) {
            m_call->reportCallEnded(CALL_DISCONNECT_REASON_REQUEST_FAILED);
            m_call->setState(CALL_STATE_FINISHED);
        }
        setState(TRANSACTION_STATE_TERMINATED, "handleTimerF", __LINE__);
        return;
    default: {
        // Subscriptions (and their NOTIFY) belong to the outgoing usages; a
        // NOTIFY of a usage without them ends like any other request.
        CALL_DISCONNECT_REASON reason = CALL_DISCONNECT_REASON_REQUEST_FAILED;
        // A resolution that was started but never completed by a lookup gives DNS_FAILED.
        // Otherwise a request still in TRYING timed out, and one in PROCEEDING ends with
        // REQUEST_FAILED.
        if (m_resolutionStarted && !m_resolvedByLookup)
            reason = CALL_DISCONNECT_REASON_DNS_FAILED;
        else if (m_state == TRANSACTION_STATE_TRYING)
            reason = CALL_DISCONNECT_REASON_REQUEST_TIMEOUT;
        m_call->reportCallEnded(reason);
        break;
    }
    }
    m_call->setState(CALL_STATE_FINISHED);
    setState(TRANSACTION_STATE_TERMINATED, "handleTimerF", __LINE__);
}

} // namespace Sip
