// A call's own requests and answers: transaction creation and transport
// choice, the CSeq send queue, answering an offer, ringing, BYE, ending the
// call, and the session and refresh timers.
#include <cstring>

#include "common/logging/logging_interface.h"
#include "common/text_utils/zq_random.h"
#include "common/text_utils/zq_string_utils.h"
#include "common/zq_environment/zq_environment_mutex.h"
#include "common/zq_timer/zq_timer.h"
#include "protocols/sip/sip_stack/call_control_provider.h"
#include "protocols/sip/sip_stack/call_data.h"
#include "protocols/sip/sip_stack/sip_network_connection.h"
#include "protocols/sip/sip_stack/sip_stack.h"
#include "protocols/sip/sip_stack/sip_subscription.h"
#include "protocols/sip/sip_stack/transaction.h"

namespace Sip
{

// Chooses the transport for the call's next request, in this order: an encrypted call always gets
// TLS; secure signalling with TLS available gets TLS once past idle, or when the target asks for
// it; otherwise UDP is used when there is no TCP or UDP is forced, and TCP in every other case.
NetworkProvider* CallData::chooseNetworkProvider() const
{
    if (m_encrypted)
        return m_stack->tlsProvider();
    if (m_callInformation.secureSignalling && m_stack->tlsProvider() != nullptr) {
        // The target asks for TLS through a "transport=tls" parameter or a "sips:" scheme. The
        // length test requires at least one character after "sips:".
        bool secureTarget = strstr(m_remoteContactUri, "transport=tls") != nullptr ||
                            (strlen(m_remoteContactUri) >= 6 && strncmp(m_remoteContactUri, "sips:", 5) == 0);
        if (m_state != CALL_STATE_IDLE || secureTarget)
            return m_stack->tlsProvider();
    }
    if (m_stack->tcpProvider() == nullptr || m_udpTraffic)
        return m_stack->udpProvider();
    return m_stack->tcpProvider();
}

// Picks the transport, then decides whether the call's stored connection can be reused. Reuse
// happens only when that connection is on TLS, no proxy is in use, the endpoint-type and
// m_morvatchTeEndpoint conditions hold, and the connection is not being destroyed. Otherwise a
// null connection is passed on.
Transaction* CallData::createTransaction()
{
    NetworkProvider* provider = chooseNetworkProvider();
    NetworkConnection* connection = nullptr;
    // The lock keeps the destroyRequested check and the reuse decision consistent with other
    // threads that tear connections down.
    m_stack->lockNetworkConnections(__FILE__, __LINE__);
    if (m_networkConnection != nullptr && m_networkConnection->provider() == m_stack->tlsProvider() &&
        m_callInformation.endpointType != 1 && !m_proxyInUse && m_morvatchTeEndpoint &&
        !m_networkConnection->destroyRequested())
        connection = m_networkConnection;
    m_stack->unlockNetworkConnections(__FILE__, __LINE__);
    return createTransaction(provider, connection);
}

Transaction* CallData::createTransaction(NetworkProvider* provider, NetworkConnection* connection)
{
    return Transaction::Create(m_stack, this, provider, connection);
}

// Requests leave in CSeq order. With an empty queue any CSeq may be sent; otherwise only the
// head's CSeq may.
bool CallData::cSeqOkToSend(uint32_t cseq) const
{
    Transaction* head = m_cseqQueue.getStart();
    return head == nullptr || head->getCSeq() == cseq;
}

void CallData::refreshSendStateCseqTransactionList()
{
    // Only the head of the queue is re-evaluated, because only it may send.
    if (Transaction* head = m_cseqQueue.getStart())
        head->refreshSendState();
}

bool CallData::activeTransmitAckTransaction() const
{
    for (const Transaction* transaction : m_transactions) {
        if (!transaction->isServer() && transaction->getMethod() == METHOD_ACK &&
            transaction->getState() != TRANSACTION_STATE_TERMINATED)
            return true;
    }
    return false;
}

// Returns false when no transaction could be created, in which case no BYE was sent. Callers still
// move the call to finished.
bool CallData::sendBye()
{
    Transaction* transaction = createTransaction();
    if (transaction == nullptr)
        return false;
    transaction->generateRequest();
    transaction->sendBye(CALL_END_REASON_ERROR);
    return true;
}

void CallData::updateSessionStatetoComplete()
{
    m_provider->sendSessionUpdateComplete(m_userPointer);
}

// Answers the peer's pending offer with a 200 carrying the application's description. The call's
// state picks INVITE or UPDATE, and cseq picks the live server transaction. Any other state, or a
// missing transaction, leaves everything unchanged and returns false.
bool CallData::setDescription(const SessionDescription* description, uint32_t cseq)
{
    LoggingInterface* logger = m_stack->getLoggingInterface();
    MESSAGE_METHOD method;
    if (m_state == CALL_STATE_OFFERED || m_state == CALL_STATE_REINVITE_RECEIVED) {
        method = METHOD_INVITE;
    } else if (m_state == CALL_STATE_UPDATE_RECEIVED) {
        method = METHOD_UPDATE;
    } else {
        traceMessage("App has responded to unknown capabilities offer");
        return false;
    }
    Transaction* transaction = liveServerTransaction(method, cseq);
    if (transaction == nullptr) {
        if (logger != nullptr)
            logger->messageError("setDescription called without valid %s transaction",
                                 method == METHOD_INVITE ? "invite" : "update");
        return false;
    }
    m_everSet = true;
    transaction->sendOk200(description);
    // The session timer restarts only once the refresher and a non-zero interval are known.
    if (useSessionTimers() && m_refresherSet && m_sessionInterval != 0)
        refreshSessionTimerExpiry();
    // An answered re-INVITE moves to its own answered state; an answered first INVITE or UPDATE
    // makes the call connected.
    m_state = m_state == CALL_STATE_REINVITE_RECEIVED ? CALL_STATE_REINVITE_ANSWERED : CALL_STATE_CONNECTED;
    return true;
}

// Sends 180 on the first server INVITE that is still at or before proceeding. It does nothing
// outside the offered state.
void CallData::transmitRinging()
{
    if (m_state != CALL_STATE_OFFERED)
        return;
    for (Transaction* transaction : m_transactions) {
        if (transaction->isServer() && transaction->getMethod() == METHOD_INVITE &&
            transaction->getState() <= TRANSACTION_STATE_PROCEEDING) {
            transaction->sendResponse(180);
            return;
        }
    }
}

void CallData::transmitOk200()
{
    // m_byeOnAck is set before the 200 goes out, whether or not a matching INVITE is found.
    m_byeOnAck = true;
    // Only the first non-terminated INVITE transaction is answered, whichever side created it.
    for (Transaction* transaction : m_transactions) {
        if (transaction->getMethod() == METHOD_INVITE && transaction->getState() != TRANSACTION_STATE_TERMINATED) {
            transaction->sendOk200(nullptr);
            break;
        }
    }
    if (m_state == CALL_STATE_OFFERED)
        m_state = CALL_STATE_CONNECTED;
    else if (m_stack->getLoggingInterface() != nullptr)
        m_stack->getLoggingInterface()->messageWarning("sent 200 ok in state %d (Call ID: %s)", int(m_state),
                                                       m_callId);
}

// Ends the call in the way its state allows: CANCEL while our INVITE is unanswered, a final error
// response to the peer's offer, BYE when connected, and a plain state change otherwise. A second
// call only traces.
void CallData::end(CALL_END_REASON reason, const char* warning)
{
    if (m_endRequested) {
        traceMessage("User ended call for a second time!");
        return;
    }
    traceMessage("end in state %u", m_state);
    m_endRequested = true;
    switch (m_state) {
    case CALL_STATE_CALLING:
    case CALL_STATE_REINVITING: {
        // A CANCEL goes only to the first client INVITE still at or before proceeding, using that
        // INVITE's provider and connection so that it follows the same path.
        for (Transaction* transaction : m_transactions) {
            if (!transaction->isServer() && transaction->getMethod() == METHOD_INVITE &&
                transaction->getState() <= TRANSACTION_STATE_PROCEEDING) {
                if (Transaction* cancel =
                        createTransaction(transaction->m_provider, transaction->getNetworkConnection())) {
                    cancel->generateRequest(transaction, METHOD_CANCEL);
                    cancel->sendCancel();
                }
                m_state = CALL_STATE_CANCELLING;
                return;
            }
        }
        // If no cancellable INVITE was found, the call falls back to BYE and finishes.
        if (m_state == CALL_STATE_REINVITING || m_transactions.getLength() == 0)
            traceMessage("ending when reinviting but transaction not found");
        sendBye();
        m_state = CALL_STATE_FINISHED;
        return;
    }
    case CALL_STATE_OFFERED: {
        // 486 is the default for any reason not listed. For example, CALL_END_REASON_NOT_FOUND
        // becomes 404.
        unsigned short code = 486;
        switch (reason) {
        case CALL_END_REASON_ERROR: code = 500; break;
        case CALL_END_REASON_REJECTED: code = 403; break;
        case CALL_END_REASON_UNAVAILABLE: code = 480; break;
        case CALL_END_REASON_SERVICE_UNAVAILABLE: code = 503; break;
        case CALL_END_REASON_NOT_FOUND: code = 404; break;
        case CALL_END_REASON_NOT_ACCEPTABLE: code = 488; break;
        default: break;
        }
        // Every live server transaction is answered, not just the INVITE. Non-INVITE requests and
        // a rejected INVITE get 403 with the phrase "Call Rejected".
        m_state = CALL_STATE_REJECTED;
        for (Transaction* transaction : m_transactions) {
            // Only requests of the peer's can be answered.
            if (transaction->getState() == TRANSACTION_STATE_TERMINATED || !transaction->isServer())
                continue;
            if (warning != nullptr)
                transaction->setWarningLine(warning);
            bool invite = transaction->isServer() && transaction->getMethod() == METHOD_INVITE;
            unsigned short answer = invite ? code : 403;
            if (answer == 403)
                transaction->setResponseString("Call Rejected");
            transaction->sendResponse(answer);
        }
        return;
    }
    case CALL_STATE_CONNECTED:
        sendBye();
        m_state = CALL_STATE_FINISHED;
        return;
    default:
        // Any other state is only marked finished, with no request or response sent.
        traceMessage("SIP: end call in state %u", m_state);
        m_state = CALL_STATE_FINISHED;
        return;
    }
}

// Destroys every transaction that reports itself safe to destroy, moving the iterator on first in
// the same way as destroySubscriptionsIfPossible. It returns true only when the list ends up
// empty.
bool CallData::deleteTransactionsIfPossibleReal(const char* file, unsigned line)
{
    for (auto it = m_transactions.begin(); it != m_transactions.end();) {
        Transaction* transaction = *it;
        ++it;
        if (transaction->safeToDestroy())
            transaction->destroy(file, line);
    }
    return m_transactions.getLength() == 0;
}

void CallData::signalRegistrationFailure(RegistrationFailureReason reason)
{
    m_state = CALL_STATE_FINISHED;
    // An un-registration that fails still ends what the application asked to end:
    // without this report its registration object would never be released.
    if (!m_endRequested)
        m_provider->registerFailure(m_userPointer, reason);
    else
        m_provider->registerEnded(m_userPointer);
}

void CallData::signalSubscriptionFailure(SubscriptionFailureReason reason)
{
    m_state = CALL_STATE_FINISHED;
    if (!m_endRequested)
        m_provider->outboundSubscriptionFailure(m_userPointer, reason);
}

// --- session and refresh timers ---

void CallData::handleSessionRefreshParameters(const MessageData* message)
{
    // Either side's Supported or Require timer marks the peer as supporting session timers. Min-SE
    // is only ever raised: a peer value of 90 against a current 120 is ignored.
    m_remoteSupportsTimers = message->supportedTimer || message->requireTimer;
    if (message->minSePresent && message->minSe > m_minSe)
        m_minSe = message->minSe;
    LoggingInterface* logger = m_stack->getLoggingInterface();
    // In a response we are the UAC, so refresherUac set means we refresh. In a request we are the
    // UAS, so the flag is inverted.
    if (message->method == METHOD_RESPONSE) {
        if (message->sessionExpiresPresent) {
            // A Session-Expires below Min-SE in a response is logged, and the previous interval is
            // kept.
            if (message->sessionExpires < m_minSe) {
                if (logger != nullptr)
                    logger->messageWarning("Received session expires in response which is less than the minimum value");
            } else {
                m_sessionInterval = message->sessionExpires;
            }
            if (message->refresherPresent)
                m_refresher = message->refresherUac;
            else if (logger != nullptr)
                logger->messageWarning("Received session expires in response without refresher parameter");
        } else {
            // With no Session-Expires, the interval becomes 1800 seconds and we take the refresher
            // role.
            m_sessionInterval = 1800;
            m_refresher = true;
        }
    } else if (message->sessionExpiresPresent) {
        m_sessionInterval = message->sessionExpires;
        // A request without a refresher parameter keeps any refresher already chosen, and defaults
        // to us only the first time.
        if (message->refresherPresent)
            m_refresher = !message->refresherUac;
        else if (!m_refresherSet)
            m_refresher = true;
    } else {
        m_sessionInterval = 1800;
        m_refresher = true;
    }
    // From here on, refreshSessionTimerExpiry and setDescription may arm the session timer.
    m_refresherSet = true;
}

void CallData::refreshSessionTimerExpiry()
{
    if (!useSessionTimers() || !m_refresherSet || m_sessionInterval == 0)
        return;
    // The refresher fires at half the interval, and the other side at the full interval. For
    // example, 1800 seconds gives 900000 ms for the refresher and 1800000 ms for the other side.
    uint64_t delay = uint64_t(m_refresher ? m_sessionInterval / 2 : m_sessionInterval) * 1000;
    m_sessionExpiry = zq_timer_now() + delay;
    traceMessage("call session timer - setting timeout in %ums", unsigned(delay));
    // m_sessionExpiry is updated even when there is no session timer to arm.
    if (m_timers[CALL_TIMER_SESSION] != nullptr)
        m_timers[CALL_TIMER_SESSION]->set(m_sessionExpiry, &CallData::sessionTimerExpired, this);
}

void CallData::setTargetRefreshTimer491()
{
    // Delay in milliseconds before retrying after a 491. With a stored request URI the delay is 0
    // to 2000 ms; without one it is 2100 to 4000 ms. Both step by 10 ms.
    uint64_t delay = m_callInformation.requestUri[0] != '\0' ? (ZqRandom::generateU64() % 201) * 10
                                                             : (ZqRandom::generateU64() % 191) * 10 + 2100;
    if (m_timers[CALL_TIMER_TARGET_REFRESH] != nullptr)
        m_timers[CALL_TIMER_TARGET_REFRESH]->set(zq_timer_now() + delay, &CallData::targetRefreshTimerExpired, this);
}

void CallData::setRegistrationTimerExpiry(uint32_t seconds)
{
    // Seconds become milliseconds, so 3600 gives an expiry 3600000 ms from now.
    // setSubscriptionTimerExpiry follows the same arithmetic.
    m_registrationExpiry = zq_timer_now() + uint32_t(seconds * 1000u);
    traceMessage("registration timer - setting timeout in %u seconds", seconds);
    if (m_timers[CALL_TIMER_REGISTRATION] != nullptr)
        m_timers[CALL_TIMER_REGISTRATION]->set(m_registrationExpiry, &CallData::registrationTimerExpired, this);
}

void CallData::setSubscriptionTimerExpiry(uint32_t seconds)
{
    m_subscriptionExpiry = zq_timer_now() + uint32_t(seconds * 1000u);
    traceMessage("subscription timer - setting timeout in %u seconds", seconds);
    if (m_timers[CALL_TIMER_SUBSCRIPTION] != nullptr)
        m_timers[CALL_TIMER_SUBSCRIPTION]->set(m_subscriptionExpiry, &CallData::subscriptionTimerExpired, this);
}

// Runs from the timer's callback. It only records which timer fired and queues the call; the real
// work happens in handleTimers on the stack's side. The flag, the list and the semaphore post are
// all handled under timerMutex, which handleTimers also uses.
void CallData::callTimerFired(CallData* call, CallTimer timer)
{
    SipStack* stack = call->m_stack;
    zq_mutex_lock(stack->timerMutex(), __FILE__, __LINE__);
    call->m_timerFired[timer] = true;
    // The list-membership check adds the call to the stack's timer list once, however many of its
    // timers fire before it is handled.
    if (call->m_stackLink.getList() != stack->timerList())
        call->m_stackLink.addToEnd(stack->timerList());
    stack->postCallTimerSemaphore();
    zq_mutex_unlock(stack->timerMutex(), __FILE__, __LINE__);
}

void CallData::targetRefreshTimerExpired(void* argument)
{
    callTimerFired(static_cast<CallData*>(argument), CALL_TIMER_TARGET_REFRESH);
}

void CallData::sessionTimerExpired(void* argument)
{
    callTimerFired(static_cast<CallData*>(argument), CALL_TIMER_SESSION);
}

void CallData::registrationTimerExpired(void* argument)
{
    callTimerFired(static_cast<CallData*>(argument), CALL_TIMER_REGISTRATION);
}

void CallData::subscriptionTimerExpired(void* argument)
{
    callTimerFired(static_cast<CallData*>(argument), CALL_TIMER_SUBSCRIPTION);
}

void CallData::handleTimers()
{
    ZqMutex* mutex = m_stack->timerMutex();
    // Flags are copied and cleared under the mutex, and the handlers run unlocked. A timer that
    // fires while a handler is running sets its flag again and is handled on the next pass, so it
    // is not lost.
    bool fired[4];
    zq_mutex_lock(mutex, __FILE__, __LINE__);
    for (uint32_t i = 0; i < 4; ++i) {
        fired[i] = m_timerFired[i];
        m_timerFired[i] = false;
    }
    zq_mutex_unlock(mutex, __FILE__, __LINE__);
    // Timers are handled in a fixed order: target refresh, session, registration, subscription.
    if (fired[CALL_TIMER_TARGET_REFRESH])
        handleTargetRefreshTimerFiring();
    if (fired[CALL_TIMER_SESSION])
        handleSessionTimerFiring();
    if (fired[CALL_TIMER_REGISTRATION])
        handleRegistrationTimerFiring();
    if (fired[CALL_TIMER_SUBSCRIPTION])
        handleSubscriptionTimerFiring();
    for (;;) {
        zq_mutex_lock(mutex, __FILE__, __LINE__);
        // Pending transactions are taken one at a time, and the mutex is released before each
        // handler runs, so the handler may itself take the mutex or queue more work.
        Transaction* transaction = m_timerPendingTransactions.getStart();
        if (transaction != nullptr)
            transaction->m_timerPendingLink.remove();
        zq_mutex_unlock(mutex, __FILE__, __LINE__);
        if (transaction == nullptr)
            break;
        transaction->handleTimers();
    }
    for (;;) {
        zq_mutex_lock(mutex, __FILE__, __LINE__);
        Subscription* subscription = m_timerPendingSubscriptions.getStart();
        if (subscription != nullptr)
            subscription->m_timerPendingLink.remove();
        zq_mutex_unlock(mutex, __FILE__, __LINE__);
        if (subscription == nullptr)
            break;
        subscription->handleTimers();
    }
    // Cleanup runs last because the handlers above may have finished transactions and
    // subscriptions.
    deleteTransactionsIfPossibleReal(__FILE__, __LINE__);
    destroySubscriptionsIfPossible();
}

void CallData::handleSessionTimerFiring()
{
    traceMessage("call session timer - m_refresher:%u fired", unsigned(m_refresher));
    // A finished call, or one with handle 0, ignores the timer.
    if (m_state == CALL_STATE_FINISHED || m_handle == 0)
        return;
    if (m_refresher) {
        // When UPDATE is not allowed, the provider may choose a re-INVITE instead. If it declines,
        // an UPDATE is still sent.
        if (m_updateNotAllowed &&
            m_provider->callShouldPerformReinvite(m_userPointer, CALL_REINVITE_REASON_UPDATE_REFRESH_FAILED))
            return;
        if (Transaction* transaction = createTransaction()) {
            transaction->generateRequest();
            transaction->sendUpdate();
        }
        return;
    }
    // If we are not the refresher, the timer firing means the peer never refreshed, so the call is
    // ended with BYE and reported as timed out.
    traceMessage("call session timer - no session refresh request received from far end");
    sendBye();
    m_state = CALL_STATE_FINISHED;
    reportCallEnded(CALL_DISCONNECT_REASON_SESSION_TIMER_EXPIRED);
}

void CallData::handleTargetRefreshTimerFiring()
{
    // While a peer's offer is pending, the retry is dropped, and the re-INVITE retry flag is
    // cleared with it.
    if (m_state == CALL_STATE_REINVITE_RECEIVED || m_state == CALL_STATE_UPDATE_RECEIVED ||
        m_state == CALL_STATE_OFFERED) {
        if (m_stack->getLoggingInterface() != nullptr)
            m_stack->getLoggingInterface()->messageInfo("call state in (re)invite state (%u) so skipping refresh timer",
                                                        m_state);
        m_retryWithReinvite = false;
        return;
    }
    // The refresh normally uses UPDATE. A re-INVITE is used when the previous attempt asked for
    // one or UPDATE is not allowed.
    if (!m_retryWithReinvite && !m_updateNotAllowed) {
        if (Transaction* transaction = createTransaction()) {
            transaction->generateRequest();
            transaction->sendUpdate();
        }
        return;
    }
    m_retryWithReinvite = false;
    // If the provider declines the re-INVITE, the call is ended with BYE and reported as a
    // declined glare retry.
    if (!m_provider->callShouldPerformReinvite(m_userPointer, CALL_REINVITE_REASON_GLARE_RETRY)) {
        sendBye();
        m_state = CALL_STATE_FINISHED;
        reportCallEnded(CALL_DISCONNECT_REASON_GLARE_REINVITE_DECLINED);
    }
}

} // namespace Sip
