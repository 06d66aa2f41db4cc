// The outgoing INVITE usage of a call: starting it from the client's
// parameters, the offer form of setDescription (INVITE or re-INVITE), the
// first INVITE's release once the client knows its local details, and the
// client's own ACK of a 200.
#include <cstring>

#include "common/logging/logging_interface.h"
#include "common/session_description/session_description.h"
#include "common/text_utils/zq_string_utils.h"
#include "protocols/sip/sip_message/sip_header_helpers.h"
#include "protocols/sip/sip_stack/call_data.h"
#include "protocols/sip/sip_stack/sip_stack.h"
#include "protocols/sip/sip_stack/sip_usage_parameters.h"
#include "protocols/sip/sip_stack/transaction.h"

namespace Sip
{

namespace
{
// The longest URI line the dialog fields hold.
constexpr size_t kMaxUriLine = 512;
} // namespace

bool CallData::doInvite(const CallParameters* parameters)
{
    LoggingInterface* logger = m_stack->getLoggingInterface();
    // strnlen is bounded by the array size, so an unterminated field measures as the whole array
    // and is then judged by the length checks below.
    size_t fromLength = strnlen(parameters->fromUri, sizeof(parameters->fromUri));
    size_t toLength = strnlen(parameters->toUri, sizeof(parameters->toUri));
    // An empty From passes; only 512 characters or more is refused. For example, a 512-character
    // From gives fromLength 512 and returns false before any dialog field is written.
    if (fromLength >= kMaxUriLine) {
        if (logger != nullptr)
            logger->messageError("From URI too long to send invite");
        return false;
    }
    // Unlike From, the To URI must also be non-empty, as it is stored as the remote URI line.
    if (toLength == 0 || toLength >= kMaxUriLine) {
        if (logger != nullptr)
            logger->messageError("To URI too long to send invite");
        return false;
    }
    setRemoteUriLine(parameters->toUri);
    setLocalUriLine(parameters->fromUri);
    size_t contactLength = strnlen(parameters->contact, sizeof(parameters->contact));
    if (contactLength > 0) {
        char uri[sizeof(m_localContactUri)] = {};
        // The length passed is one byte short of the buffer so that the terminator written at
        // uri[n] still fits when the extracted URI fills the space.
        uint32_t n = getUriFromLine(uri, sizeof(uri) - 1, parameters->contact, contactLength, logger);
        uri[n] = '\0';
        setContactUri(uri);
    }
    setThirdUriLine(parameters->thirdUri);
    // A zero proceedingTimeout counts as unset and falls back to 40.
    m_proceedingTimeout = parameters->proceedingTimeout != 0 ? parameters->proceedingTimeout : 40;
    // With a C3P message the INVITE goes through setDescription instead. There it passes the
    // end-requested and crossing-offer checks and is created with initial false, after the local
    // EPID is set.
    if (parameters->c3pMessage != nullptr) {
        setLocalEpid(parameters->localEpid);
        return setDescription(nullptr, parameters->c3pMessage);
    }
    // initial true marks this INVITE as the one that starts the dialog; it carries no C3P message.
    Transaction* transaction = createInviteTransaction(true, nullptr);
    if (transaction == nullptr)
        return false;
    transaction->sendInvite(parameters->sessionDescription);
    return true;
}

// Allows at most one live INVITE per call. Any INVITE transaction in m_transactions that is not
// TERMINATED blocks a new one, whether it is initial or a re-INVITE and whether it is client or
// server. Returns null on that conflict or when createTransaction fails.
Transaction* CallData::createInviteTransaction(bool initial, const C3p::Message* message)
{
    for (const Transaction* transaction : m_transactions) {
        if (transaction->getMethod() == METHOD_INVITE && transaction->getState() != TRANSACTION_STATE_TERMINATED) {
            if (m_stack->getLoggingInterface() != nullptr)
                m_stack->getLoggingInterface()->messageError(
                    "Can't invite while call already has an INVITE transaction");
            return nullptr;
        }
    }
    Transaction* transaction = createTransaction();
    if (transaction == nullptr)
        return nullptr;
    transaction->generateRequest();
    transaction->setInitial(initial);
    transaction->setMethod(METHOD_INVITE);
    if (message != nullptr)
        transaction->setC3pMessage(message);
    // The conversation id is copied only when one is set, which is tested by its first character.
    if (m_msConversationId[0] != '\0')
        transaction->setMsConversationId(m_msConversationId);
    return transaction;
}

bool CallData::setDescription(const SessionDescription* description, const C3p::Message* message)
{
    LoggingInterface* logger = m_stack->getLoggingInterface();
    if (m_endRequested) {
        if (logger != nullptr)
            logger->messageError("trying to set description on call after requesting end");
        return false;
    }
    // m_everSet is recorded even when the offer is refused just below.
    m_everSet = true;
    // Only the offered and received-re-INVITE or UPDATE states block here; every other state,
    // including one with our own INVITE in flight, reaches createInviteTransaction, which makes
    // the final refusal.
    if (m_state == CALL_STATE_OFFERED || m_state == CALL_STATE_REINVITE_RECEIVED ||
        m_state == CALL_STATE_UPDATE_RECEIVED) {
        // The peer's offer is unanswered: an offer of ours now would cross it.
        if (logger != nullptr)
            logger->messageError("Dropping non-answer capset as has invite from far end %s\n",
                                 m_everReceived ? "" : "(suspected late media)");
        return false;
    }
    // The result is ignored, unlike in the request senders. Transactions that cannot be cleared do
    // not stop the offer; only a live INVITE does.
    deleteTransactionsIfPossibleReal(__FILE__, __LINE__);
    Transaction* transaction = createInviteTransaction(false, message);
    if (transaction == nullptr)
        return false;
    transaction->sendInvite(description);
    return true;
}

bool CallData::transmitInitialInvite(const InitialInviteParameters* parameters)
{
    // Looks for the first client INVITE that is not terminated and is held in the
    // awaiting-initial-invite send state, which is the one the client's details complete.
    Transaction* waiting = nullptr;
    for (Transaction* transaction : m_transactions) {
        if (!transaction->isServer() && transaction->getMethod() == METHOD_INVITE &&
            transaction->getState() != TRANSACTION_STATE_TERMINATED &&
            transaction->getMessageSendState() == Transaction::MESSAGE_SEND_STATE_AWAITING_INITIAL_INVITE) {
            waiting = transaction;
            break;
        }
    }
    if (waiting == nullptr) {
        if (m_stack->getLoggingInterface() != nullptr)
            m_stack->getLoggingInterface()->messageInfo("$RED$No transaction on which to perform initial outgoing invite");
        return false;
    }
    // A C3P message takes precedence, and any session description in the parameters is then
    // ignored. Session timers are also turned off for the dialog.
    if (parameters->c3pMessage != nullptr) {
        waiting->setC3pMessage(parameters->c3pMessage);
        // A C3P INVITE's dialog runs without session timers.
        m_localSupportsTimers = false;
    } else {
        // The transaction receives clone()'s result rather than the caller's pointer; a null
        // description stays null.
        waiting->setSessionDescription(parameters->sessionDescription != nullptr
                                           ? parameters->sessionDescription->clone()
                                           : nullptr);
    }
    m_localSignallingAddress = parameters->localSignallingAddress;
    m_localSignallingPort = parameters->localSignallingPort;
    // Contact, local URI and EPID are each replaced only when the given string is non-empty, so
    // empty fields keep the values set by doInvite.
    if (parameters->contactUri[0] != '\0')
        setContactUri(parameters->contactUri);
    if (parameters->localUri[0] != '\0')
        setLocalUriLine(parameters->localUri);
    // The route set is rebuilt from scratch on each call and then flagged as stored.
    m_routeSet.clear();
    // routeCount is capped at kMaxRoutes, so a larger count cannot index past the routes array;
    // for example, a count of kMaxRoutes + 3 reads kMaxRoutes entries.
    uint32_t routes = parameters->routeCount < InitialInviteParameters::kMaxRoutes ? parameters->routeCount
                                                                                    : InitialInviteParameters::kMaxRoutes;
    for (uint32_t i = 0; i < routes; ++i) {
        const char* route = parameters->routes[i];
        size_t length = strnlen(route, sizeof(parameters->routes[i]));
        // A route is flagged as loose-routing when ";lr" appears anywhere in its text.
        m_routeSet.append(route, length, strstr(route, ";lr") != nullptr);
    }
    m_routeSetStored = true;
    if (parameters->localEpid[0] != '\0')
        setLocalEpid(parameters->localEpid);
    // From and P-Asserted-Identity are generated after the URI and EPID updates above, so they
    // carry the new values; the READY state is set last.
    waiting->generateFromLine();
    waiting->generatePAssertedIdentityLine();
    waiting->setMessageSendState(Transaction::MESSAGE_SEND_STATE_INITIAL_INVITE_READY);
    return true;
}

bool CallData::transmitAck(const SessionDescription* description)
{
    // The ACK goes on the first client ACK transaction that is not terminated and still idle. If
    // there is none, nothing is sent and the method returns false.
    for (Transaction* transaction : m_transactions) {
        if (transaction->isServer() || transaction->getMethod() != METHOD_ACK ||
            transaction->getState() == TRANSACTION_STATE_TERMINATED ||
            transaction->getMessageSendState() != Transaction::MESSAGE_SEND_STATE_IDLE)
            continue;
        transaction->sendAck(description);
        // In CALLING this ACK completes the initial INVITE and the call becomes CONNECTED. In any
        // other state the ACK is still sent, the state is left unchanged and a warning is logged.
        if (m_state == CALL_STATE_CALLING) {
            m_state = CALL_STATE_CONNECTED;
        } else if (m_stack->getLoggingInterface() != nullptr) {
            m_stack->getLoggingInterface()->messageWarning("sent ACK in state %d (Call ID: %s)", int(m_state),
                                                           m_callId);
        }
        return true;
    }
    return false;
}

} // namespace Sip
