// The other requests a usage sends for its client: OPTIONS probes, SERVICE
// requests (MRAS credentials, C3P), the provisioning SUBSCRIBE, INFO, MESSAGE,
// presence NOTIFY and BENOTIFY on a subscription, and the re-INVITE prompts.
#include <cstring>

#include "common/logging/logging_interface.h"
#include "protocols/sip/sip_message/sip_header_helpers.h"
#include "protocols/sip/sip_stack/call_control_provider.h"
#include "protocols/sip/sip_stack/call_data.h"
#include "protocols/sip/sip_stack/sip_request_data.h"
#include "protocols/sip/sip_stack/sip_stack.h"
#include "protocols/sip/sip_stack/sip_subscription.h"
#include "protocols/sip/sip_stack/sip_usage_parameters.h"
#include "protocols/sip/sip_stack/transaction.h"

namespace Sip
{

namespace
{
constexpr size_t kMaxUriLine = 512;

// Starts a request whose kind has no send operation of its own.
void startRequest(Transaction* transaction, MESSAGE_METHOD method)
{
    // In this file it is used for SERVICE, MESSAGE and BENOTIFY, always after generateRequest and
    // the payload setters.
    transaction->setMethod(method);
    transaction->setState(TRANSACTION_STATE_TRYING, "startRequest", __LINE__);
    transaction->setMessageSendState(Transaction::MESSAGE_SEND_STATE_START);
}
} // namespace

// Checks and takes the To and From URIs and the Contact's URI; the errors
// name what was being sent.
static bool takeUris(CallData* call, SipStack* stack, const char* to, size_t toSize, const char* from,
                     size_t fromSize, const char* contact, size_t contactSize, const char* what)
{
    // Same rules as doInvite. From may be empty but must be under 512 characters, and To must be 1
    // to 511 characters. The dialog URIs are written only after both pass, and Contact is applied
    // only when non-empty. "what" appears only in the error text.
    LoggingInterface* logger = stack->getLoggingInterface();
    size_t fromLength = strnlen(from, fromSize);
    size_t toLength = strnlen(to, toSize);
    if (fromLength >= kMaxUriLine) {
        if (logger != nullptr)
            logger->messageError("From URI too long to send %s", what);
        return false;
    }
    if (toLength == 0 || toLength >= kMaxUriLine) {
        if (logger != nullptr)
            logger->messageError("To URI too long to send %s", what);
        return false;
    }
    call->setRemoteUriLine(to);
    call->setLocalUriLine(from);
    size_t contactLength = strnlen(contact, contactSize);
    if (contactLength > 0) {
        // Holds the Contact's extracted URI, at most 511 characters plus the terminator written at
        // uri[n].
        char uri[512] = {};
        uint32_t n = getUriFromLine(uri, sizeof(uri) - 1, contact, contactLength, logger);
        uri[n] = '\0';
        call->setContactUri(uri);
    }
    return true;
}

bool CallData::doOptions(const CallParameters* parameters)
{
    if (!takeUris(this, m_stack, parameters->toUri, sizeof(parameters->toUri), parameters->fromUri,
                  sizeof(parameters->fromUri), parameters->contact, sizeof(parameters->contact), "invite"))
        return false;
    // Same default as doInvite: a timeout of 0 becomes 40.
    m_proceedingTimeout = parameters->proceedingTimeout != 0 ? parameters->proceedingTimeout : 40;
    // Here the cleanup result matters. If any transaction cannot be cleared, no OPTIONS is
    // created, although the URIs already taken by takeUris stay set.
    if (!deleteTransactionsIfPossibleReal(__FILE__, __LINE__)) {
        if (m_stack->getLoggingInterface() != nullptr)
            m_stack->getLoggingInterface()->messageError(
                "Can't send OPTIONs while call has any outstanding transactions");
        return false;
    }
    Transaction* transaction = createTransaction();
    if (transaction == nullptr)
        return false;
    transaction->generateRequest();
    transaction->sendOptions();
    return true;
}

// Sends a SERVICE request carrying MRAS request data. Like doOptions, it needs every earlier
// transaction cleared, and it is primed through startRequest instead of a send call.
bool CallData::mrasService(const ServiceUris* uris, const MrasRequestData* request)
{
    if (!takeUris(this, m_stack, uris->toUri, sizeof(uris->toUri), uris->fromUri, sizeof(uris->fromUri),
                  uris->contact, sizeof(uris->contact), "MRAS service"))
        return false;
    if (!deleteTransactionsIfPossibleReal(__FILE__, __LINE__)) {
        if (m_stack->getLoggingInterface() != nullptr)
            m_stack->getLoggingInterface()->messageError(
                "Can't send MRAS service while call has any outstanding transactions");
        return false;
    }
    Transaction* transaction = createTransaction();
    if (transaction == nullptr)
        return false;
    transaction->generateRequest();
    transaction->setMrasRequest(request);
    startRequest(transaction, METHOD_SERVICE);
    return true;
}

// Same flow as mrasService but with a C3P payload. A null message still starts a SERVICE request,
// with setC3pMessage skipped.
bool CallData::c3pServiceMessage(const C3pServiceParameters* parameters)
{
    if (!takeUris(this, m_stack, parameters->toUri, sizeof(parameters->toUri), parameters->fromUri,
                  sizeof(parameters->fromUri), parameters->contact, sizeof(parameters->contact), "c3p service"))
        return false;
    if (!deleteTransactionsIfPossibleReal(__FILE__, __LINE__)) {
        if (m_stack->getLoggingInterface() != nullptr)
            m_stack->getLoggingInterface()->messageError(
                "Can't send c3p service while call has any outstanding transactions");
        return false;
    }
    Transaction* transaction = createTransaction();
    if (transaction == nullptr)
        return false;
    transaction->generateRequest();
    if (parameters->message != nullptr)
        transaction->setC3pMessage(parameters->message);
    startRequest(transaction, METHOD_SERVICE);
    return true;
}

bool CallData::transmitMsRoamingProvisioningV2Request(const ServiceUris* uris,
                                                      const MicrosoftProvisioningV2RequestData* request)
{
    // One URI stands for From, To and Contact.
    if (!takeUris(this, m_stack, uris->fromUri, sizeof(uris->fromUri), uris->fromUri, sizeof(uris->fromUri),
                  uris->fromUri, sizeof(uris->fromUri), "invite"))
        return false;
    // Unlike the other senders above, the SUBSCRIBE does not first try to clear outstanding
    // transactions.
    Transaction* transaction = createTransaction();
    if (transaction == nullptr)
        return false;
    transaction->generateRequest();
    transaction->setProvisioningRequest(request);
    transaction->sendSubscribe(false);
    return true;
}

// Returns false once an end has already been requested, so repeat calls do nothing. Otherwise it
// marks every transaction TERMINATED and the call FINISHED, and sends nothing from this method.
bool CallData::endServiceRequest()
{
    if (m_endRequested)
        return false;
    traceMessage("end SERVICE request in state %u", m_state);
    m_endRequested = true;
    for (Transaction* transaction : m_transactions)
        transaction->setState(TRANSACTION_STATE_TERMINATED, "endServiceRequest", __LINE__);
    m_state = CALL_STATE_FINISHED;
    return true;
}

// Sends an INFO carrying media control data. Because the method returns nothing, a failed
// createTransaction is dropped silently.
void CallData::transmitMediaControl(const OutboundMediaControlData* data)
{
    if (Transaction* transaction = createTransaction()) {
        transaction->generateRequest();
        transaction->sendInfo(data);
    }
}

// Starts a MESSAGE request. As with transmitMediaControl, a failed createTransaction goes
// unreported.
void CallData::transmitInstantMessage(const OutboundInstantMessageData* data)
{
    if (Transaction* transaction = createTransaction()) {
        transaction->generateRequest();
        transaction->setInstantMessage(data);
        startRequest(transaction, METHOD_MESSAGE);
    }
}

// Sends a C3P INFO; unlike transmitMediaControl, it reports a failed createTransaction as false.
bool CallData::transmitC3pInfoMessage(const C3p::Message* message)
{
    Transaction* transaction = createTransaction();
    if (transaction == nullptr)
        return false;
    transaction->generateRequest();
    transaction->sendInfo(message);
    return true;
}

bool CallData::transmitPresence(const PresenceMsRtc* presence)
{
    // The NOTIFY needs an ACTIVE presence subscription. The transaction is bound to the
    // subscription before the body is set and the request is sent.
    Subscription* subscription = findSubscription(SUBSCRIPTION_EVENT_TYPE_PRESENCE);
    if (subscription == nullptr || subscription->getState() != Subscription::STATE_ACTIVE) {
        if (m_stack->getLoggingInterface() != nullptr)
            m_stack->getLoggingInterface()->messageWarning("no active subscription for presence NOTIFY request");
        return false;
    }
    Transaction* transaction = createTransaction();
    if (transaction == nullptr)
        return false;
    transaction->generateRequest();
    associateSubscription(transaction, subscription);
    transaction->setPresence(presence);
    transaction->sendNotify(0);
    return true;
}

bool CallData::transmitBenotify(const uint32_t* value)
{
    Subscription* subscription = findSubscription(SUBSCRIPTION_EVENT_TYPE_CONFERENCE);
    if (subscription == nullptr || subscription->getState() != Subscription::STATE_ACTIVE) {
        if (m_stack->getLoggingInterface() != nullptr)
            m_stack->getLoggingInterface()->messageWarning("no active subscription for conference BENOTIFY request");
        return false;
    }
    Transaction* transaction = createTransaction();
    if (transaction == nullptr)
        return false;
    transaction->generateRequest();
    associateSubscription(transaction, subscription);
    // The value is optional; when it is null, setConferenceInformation is never called and the
    // BENOTIFY is started without it.
    if (value != nullptr)
        transaction->setConferenceInformation(true, *value);
    startRequest(transaction, METHOD_BENOTIFY);
    return true;
}

void CallData::transmitNotify(const uint32_t*)
{
    if (m_stack->getLoggingInterface() != nullptr)
        m_stack->getLoggingInterface()->messageInfo("$RED$TODO:call transmitNotify");
}

void CallData::signalVexinCallSecurityStatus(VexinCallSecurityStatus status)
{
    // A repeated status returns at once. A new status is stored even when the state or peer checks
    // below stop it from being signalled.
    if (status == m_localSecurityStatus)
        return;
    m_localSecurityStatus = status;
    bool inDialog = m_state == CALL_STATE_CALLING || m_state == CALL_STATE_CONNECTED ||
                    m_state == CALL_STATE_REINVITE_ANSWERED || m_state == CALL_STATE_REINVITING;
    if (!inDialog || !m_callInformation.peerSupportsVendorCallInfo)
        return;
    // When UPDATE is not allowed, the provider is asked to re-INVITE, and a true result ends here.
    // If the provider returns false, or UPDATE is allowed, an UPDATE is sent instead. For example,
    // m_updateNotAllowed true with a false reply still sends an UPDATE.
    if (m_updateNotAllowed &&
        m_provider->callShouldPerformReinvite(m_userPointer, CALL_REINVITE_REASON_SECURITY_STATUS))
        return;
    if (Transaction* transaction = createTransaction()) {
        transaction->generateRequest();
        transaction->sendUpdate();
    }
}

void CallData::provokeReinviteRequest()
{
    // The provider's boolean reply is ignored here; whether a re-INVITE happens is left to the
    // provider.
    m_provider->callShouldPerformReinvite(m_userPointer, CALL_REINVITE_REASON_CLIENT_REQUEST);
}

void CallData::provokeLateOfferReinvite()
{
    // Asks the provider for a new session description, passing a null description and parameters
    // that include METHOD_INVITE.
    NewSessionDescriptionParameters parameters{true, 1, METHOD_INVITE};
    m_provider->newSessionDescription(m_userPointer, nullptr, &parameters);
}

} // namespace Sip
