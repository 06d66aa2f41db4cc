// The REGISTER and outgoing SUBSCRIBE usages of a call: starting them from
// the client's parameters, their refreshes when the timers fire, releasing
// the first SUBSCRIBE, and ending a registration.
#include <cstring>

#include "common/logging/logging_interface.h"
#include "common/text_utils/zq_string_utils.h"
#include "protocols/sip/sip_message/sip_header_helpers.h"
#include "protocols/sip/sip_stack/call_control_provider.h"
#include "protocols/sip/sip_stack/call_data.h"
#include "protocols/sip/sip_stack/sip_stack.h"
#include "protocols/sip/sip_stack/sip_subscription.h"
#include "protocols/sip/sip_stack/sip_usage_parameters.h"
#include "protocols/sip/sip_stack/transaction.h"

namespace Sip
{

namespace
{
// Upper bound for the From and To lines that doRegister accepts, and for the To line of
// doSubscribe. A length equal to the bound is already refused, so at most 511 characters get
// through.
constexpr size_t kMaxUriLine = 512;
// The domain check in doRegister uses '>', so a domain of exactly 512 characters is still
// accepted.
constexpr uint32_t kMaxRegistrationDomain = 512;

// The message is dropped when the stack has no logging interface. Passing the text through "%s"
// stops any '%' inside it from being read as a format directive.
void logError(SipStack* stack, const char* text)
{
    if (stack->getLoggingInterface() != nullptr)
        stack->getLoggingInterface()->messageError("%s", text);
}
} // namespace

// Builds and sends one REGISTER on a new transaction. With expires set, the transaction carries an
// Expires of 0, which ends the registration; the initial send and each refresh pass false. It
// returns false only when no transaction could be created, and in that case nothing has gone out.
bool CallData::sendRegister(bool expires)
{
    Transaction* transaction = createTransaction();
    if (transaction == nullptr)
        return false;
    transaction->generateRequest();
    transaction->setEvent("registration");
    if (expires)
        transaction->setExpires(true, 0);
    transaction->sendRegister(expires);
    return true;
}

// Has the same shape as sendRegister, but for the conference SUBSCRIBE. initial marks the dialog's
// first request, and expires asks for an Expires of 0, which ends the subscription.
bool CallData::sendSubscribe(bool initial, bool expires)
{
    Transaction* transaction = createTransaction();
    if (transaction == nullptr)
        return false;
    transaction->generateRequest();
    transaction->setInitial(initial);
    transaction->setEvent("conference");
    transaction->setConferenceSubscription(true);
    if (expires)
        transaction->setExpires(true, 0);
    transaction->sendSubscribe(expires);
    return true;
}

bool CallData::doRegister(const RegistrationParameters* parameters)
{
    // strnlen is bounded by the array size, so an unterminated field measures as the full array,
    // not as an overrun.
    size_t fromLength = strnlen(parameters->fromUri, sizeof(parameters->fromUri));
    size_t toLength = strnlen(parameters->toUri, sizeof(parameters->toUri));
    // From may be empty, because only its upper length is checked; To must have content and must
    // fit.
    if (fromLength >= kMaxUriLine) {
        logError(m_stack, "From URI too long to send register");
        return false;
    }
    if (toLength == 0 || toLength >= kMaxUriLine) {
        logError(m_stack, "To URI too long to send register");
        return false;
    }
    // strchr finds the first '@', so for "a@b@c" the domain becomes "b@c".
    const char* at = strchr(parameters->userName, '@');
    if (at == nullptr) {
        logError(m_stack, "REGISTER username must include an @ domain");
        return false;
    }
    const char* domain = at + 1;
    // Measured from just past '@' with the whole array size as the bound. For "a@b" the domain is
    // "b", with length 1.
    size_t domainLength = strnlen(domain, sizeof(parameters->userName));
    if (domainLength == 0) {
        logError(m_stack, "REGISTER username must include a domain after @ symbol");
        return false;
    }
    if (domainLength > kMaxRegistrationDomain) {
        if (m_stack->getLoggingInterface() != nullptr)
            m_stack->getLoggingInterface()->messageError("REGISTER domain is too long (%u > %u)",
                                                         unsigned(domainLength), kMaxRegistrationDomain);
        return false;
    }
    // All of the call's transactions must be gone before the usage can carry a REGISTER. If even
    // one is not yet safe to destroy, the call fails here, before any URI or state has changed.
    if (!deleteTransactionsIfPossibleReal(__FILE__, __LINE__)) {
        logError(m_stack, "Can't send REGISTER while call has any outstanding transactions");
        return false;
    }
    setRemoteUriLine(parameters->toUri);
    setLocalUriLine(parameters->fromUri);
    size_t contactLength = strnlen(parameters->contact, sizeof(parameters->contact));
    if (contactLength > 0) {
        // One byte of the buffer is kept back, so uri[n] stays inside the array as long as
        // getUriFromLine returns no more than the length it was given. An empty contact keeps the
        // current contact URI.
        char uri[sizeof(m_localContactUri)] = {};
        uint32_t n = getUriFromLine(uri, sizeof(uri) - 1, parameters->contact, contactLength,
                                    m_stack->getLoggingInterface());
        uri[n] = '\0';
        setContactUri(uri);
    }
    m_proceedingTimeout = 40;
    // Only the text after the first '@' is stored as the registration domain.
    setRegistrationDomain(domain);
    setLocalEpid("orvel");
    // The URIs, contact and domain are set before this point because the REGISTER is built from
    // them.
    if (!sendRegister(false)) {
        logError(m_stack, "Failed to set up REGISTER transaction");
        return false;
    }
    return true;
}

// A second call returns false with a warning. If the call has already finished, nothing is sent
// and registerEnded is reported at once. Otherwise an Expires-0 REGISTER goes out and the call is
// marked finished.
bool CallData::endRegistration()
{
    if (m_endRequested) {
        if (m_stack->getLoggingInterface() != nullptr)
            m_stack->getLoggingInterface()->messageWarning("User ended registration for a second time");
        return false;
    }
    traceMessage("end registration in state %u", m_state);
    // Set before sending so that a timer or failure arriving during the send sees the end as
    // requested.
    m_endRequested = true;
    if (m_state == CALL_STATE_FINISHED) {
        m_provider->registerEnded(m_userPointer);
        return true;
    }
    if (!sendRegister(true)) {
        // Nothing went out: the registration stands and may be ended again.
        m_endRequested = false;
        return false;
    }
    m_state = CALL_STATE_FINISHED;
    return true;
}

bool CallData::doSubscribe(const MakeSubscriptionParameters* parameters)
{
    // Only To is checked: an outgoing SUBSCRIBE takes no From or contact from the parameters.
    size_t toLength = strnlen(parameters->toUri, sizeof(parameters->toUri));
    if (toLength == 0 || toLength >= kMaxUriLine) {
        logError(m_stack, "To URI too long to send register");
        return false;
    }
    setRemoteUriLine(parameters->toUri);
    // The To URI also serves as the remote target, because no Contact from the peer exists yet.
    setRemoteContactUri(parameters->toUri);
    m_proceedingTimeout = 40;
    SubscriptionParameters subscription{SubscriptionEventType(parameters->eventType)};
    // If the subscription object cannot be created, the method stops before any request is sent.
    if (createSubscription(&subscription) == nullptr) {
        if (m_stack->getLoggingInterface() != nullptr)
            m_stack->getLoggingInterface()->messageError("$RED$could not create subscription");
        return false;
    }
    if (!sendSubscribe(true, false)) {
        logError(m_stack, "Failed to set up SUBSCRIBE transaction");
        return false;
    }
    return true;
}

// Fills in the local signalling details of an already created SUBSCRIBE and marks it ready to
// send. It needs m_createdOutgoing, and it acts only on the first live client SUBSCRIBE that is
// waiting for these details.
bool CallData::transmitInitialSubscription(const InitialSubscriptionParameters* parameters)
{
    LoggingInterface* logger = m_stack->getLoggingInterface();
    if (!m_createdOutgoing) {
        if (logger != nullptr)
            logger->messageError("$RED$Have not created the outgoing transaction before attempting to send SUBSCRIBE");
        return false;
    }
    for (Transaction* transaction : m_transactions) {
        if (transaction->isServer() || transaction->getMethod() != METHOD_SUBSCRIBE ||
            transaction->getState() == TRANSACTION_STATE_TERMINATED ||
            transaction->getMessageSendState() != Transaction::MESSAGE_SEND_STATE_AWAITING_INITIAL_SUBSCRIBE)
            continue;
        // The address and port are always overwritten. The three strings that follow are applied
        // only when they are non-empty, so an empty field keeps the value set earlier.
        m_localSignallingAddress = parameters->localSignallingAddress;
        m_localSignallingPort = parameters->localSignallingPort;
        if (parameters->contactUri[0] != '\0')
            setContactUri(parameters->contactUri);
        if (parameters->localUri[0] != '\0')
            setLocalUriLine(parameters->localUri);
        if (parameters->localEpid[0] != '\0')
            setLocalEpid(parameters->localEpid);
        // From and P-Asserted-Identity are rebuilt after the local URI and epid change, so the
        // pending SUBSCRIBE carries the new values.
        transaction->generateFromLine();
        transaction->generatePAssertedIdentityLine();
        transaction->setMessageSendState(Transaction::MESSAGE_SEND_STATE_INITIAL_SUBSCRIBE_READY);
        return true;
    }
    if (logger != nullptr)
        logger->messageError("$RED$No transaction on which to perform initial outgoing subscription");
    return false;
}

// Refreshes the registration with a new REGISTER that has no expiry. If no transaction can be
// created, the call finishes, and a failure is reported only when the user had not already asked
// to end it.
void CallData::handleRegistrationTimerFiring()
{
    if (sendRegister(false))
        return;
    m_state = CALL_STATE_FINISHED;
    if (!m_endRequested)
        m_provider->registerFailure(m_userPointer, static_cast<RegistrationFailureReason>(4));
}

// Refreshes the outgoing conference subscription with a non-initial SUBSCRIBE. It handles a failed
// transaction creation in the same way as the registration refresh.
void CallData::handleSubscriptionTimerFiring()
{
    if (sendSubscribe(false, false))
        return;
    m_state = CALL_STATE_FINISHED;
    if (!m_endRequested)
        m_provider->outboundSubscriptionFailure(m_userPointer, static_cast<SubscriptionFailureReason>(1));
}

} // namespace Sip
