// Subscriptions of a usage and the requests that make, refresh and end them:
// incoming SUBSCRIBE, NOTIFY and REFER (whose implicit subscription's NOTIFY
// reports the client's outcome), and the client's end of a subscription.
#include <cstring>
#include <strings.h>

#include "common/logging/logging_interface.h"
#include "common/text_utils/zq_string_utils.h"
#include "common/zq_environment/zq_environment_mutex.h"
#include "protocols/sip/sip_message/sip_header_helpers.h"
#include "protocols/sip/sip_message/sip_peer_identification.h"
#include "protocols/sip/sip_stack/call_control_provider.h"
#include "protocols/sip/sip_stack/call_data.h"
#include "protocols/sip/sip_stack/sip_network_connection.h"
#include "protocols/sip/sip_stack/sip_stack.h"
#include "protocols/sip/sip_stack/sip_subscription.h"
#include "protocols/sip/sip_stack/transaction.h"

namespace Sip
{

namespace
{
// The smallest interval we grant a new subscription.
constexpr uint32_t kMinimumExpiry = 5;
} // namespace

Subscription* CallData::createSubscription(const SubscriptionParameters* parameters)
{
    // Creation is left entirely to Subscription::Create; a null return means the subscription was
    // not made.
    return Subscription::Create(m_stack, this, parameters);
}

Subscription* CallData::findSubscription(SubscriptionEventType type) const
{
    // Returns the first subscription of the given event type, so at most one subscription per type
    // is ever used by the lookups in this file.
    for (Subscription* subscription : m_subscriptions) {
        if (subscription->getEventType() == type)
            return subscription;
    }
    return nullptr;
}

void CallData::destroySubscriptionsIfPossible()
{
    for (auto it = m_subscriptions.begin(); it != m_subscriptions.end();) {
        Subscription* subscription = *it;
        // The iterator moves on before destroy() runs, so the loop stays valid if destroy()
        // unlinks the subscription from m_subscriptions.
        ++it;
        if (subscription->safeToDestroy())
            subscription->destroy();
    }
}

void CallData::destroyAllSubscriptions()
{
    // The loop ends only once destroy() has taken every subscription off the list, because it
    // keeps reading the list's start.
    while (Subscription* subscription = m_subscriptions.getStart())
        subscription->destroy();
}

void CallData::handleSubscribe(MessageData* message)
{
    LoggingInterface* logger = m_stack->getLoggingInterface();
    // Set when any of the peer-identification checks match or when the message carries a batch
    // subscription. It then turns on SRV lookups and changes the presence expiry and encryption
    // below.
    bool microsoft = messageIdentifiedAsLync(message, false) || messageIdentifiedAsRtccUcwa(message) ||
                     message->batchSubscriptionValid;
    if (microsoft)
        m_microsoftSrvLookups = true;
    Transaction* transaction = newServerTransaction(message);
    if (transaction == nullptr)
        return;
    uint32_t eventLength = uint32_t(strnlen(message->event, sizeof(message->event)));
    transaction->setEvent(message->event, eventLength);
    // The Event header text selects both the transaction's event and the subscription type that
    // the expiry rules switch on.
    SubscriptionEventType type = subscriptionEventTypeFromString(message->event, eventLength);
    uint32_t expiry = 0;
    switch (type) {
    // A conference SUBSCRIBE without Expires counts as expiry 0, so it cannot open a new dialog
    // and is answered 489.
    case SUBSCRIPTION_EVENT_TYPE_CONFERENCE: expiry = message->expiresPresent ? message->expires : 0; break;
    case SUBSCRIPTION_EVENT_TYPE_PRESENCE:
        // The stack's presence default replaces the peer's Expires when the header is missing, or
        // when a flagged peer opens a new usage. Otherwise the peer's value stands.
        if ((microsoft && m_state == CALL_STATE_IDLE) || !message->expiresPresent)
            expiry = m_stack->getPresenceExpiry(microsoft ? 0 : 1);
        else
            expiry = message->expires;
        break;
    // Provisioning and other types keep expiry 0. Only unknown non-empty events are logged.
    default:
        if (type != SUBSCRIPTION_EVENT_TYPE_PROVISIONING && eventLength > 0 && logger != nullptr)
            logger->messageInfo("SUBSCRIBE event\"%*.*s\" not yet supported", int(eventLength), int(eventLength),
                                message->event);
        break;
    }
    // True only when this usage was created by an incoming SUBSCRIBE. Only such a usage is
    // finished by endUsage, so a rejected SUBSCRIBE inside a call or an outgoing dialog leaves
    // that dialog alone.
    bool createdHere = m_creatingMethod == METHOD_SUBSCRIBE && !m_createdOutgoing;
    auto endUsage = [this, createdHere]() {
        if (createdHere) {
            m_endRequested = true;
            m_state = CALL_STATE_FINISHED;
        }
    };

    Subscription* subscription = findSubscription(type);
    // An existing subscription of this type, or a usage past idle, makes this a refresh within the
    // dialog. A new dialog is opened only from idle with a non-zero expiry; any other case gets
    // 489.
    if (subscription != nullptr || m_state != CALL_STATE_IDLE) {
        // A refresh within the dialog.
        if (m_creatingMethod == METHOD_SUBSCRIBE && m_state == CALL_STATE_CONNECTED) {
            fillInCallInformation(message);
            m_provider->callInformationChanged(m_userPointer);
            updateRemoteContactInformation(message);
        }
        if (message->batchSubscriptionValid) {
            m_microsoftSrvLookups = true;
            m_provider->subscriptionBatchSubReceived(m_userPointer, &message->batchSubscription);
        }
    } else if (expiry != 0) {
        // A new subscription dialog, if the client wants it.
        setContactUri(message->toUri);
        setLocalUriLine(message->toUri);
        setRemoteUriLine(message->fromUri);
        setRouteSet(&message->recordRoute);
        // In-dialog requests (our NOTIFYs) go to the remote target: the SUBSCRIBE's Contact.
        updateRemoteContactInformation(message);
        // The endpoint type starts as "other" and is replaced by whatever identifyEndpoint finds
        // in the message.
        CallEndpointType endpoint = CALL_ENDPOINT_TYPE_OTHER;
        identifyEndpoint(message, false, m_callInformation.remoteUserAgent, sizeof(m_callInformation.remoteUserAgent),
                         &endpoint, message->method);
        m_callInformation.endpointType = endpoint;
        // The network-connection lock keeps the destroyRequested check and the adoption of the
        // connection together, so no connection being torn down is taken.
        m_stack->lockNetworkConnections(__FILE__, __LINE__);
        if (message->connection != nullptr && !message->connection->destroyRequested())
            setNetworkConnection(message->connection);
        m_stack->unlockNetworkConnections(__FILE__, __LINE__);
        if (microsoft)
            setEncrypted(true, true);
        InboundSubscriptionData data{};
        data.eventType = type;
        // The provider may refuse the subscription, which is answered 489. If it accepts, it fills
        // m_userPointer, which later callbacks use.
        if (!m_provider->incomingSubscription(m_handle, &m_userPointer, &data)) {
            transaction->sendResponse(489);
            endUsage();
            return;
        }
        m_state = CALL_STATE_CONNECTED;
        zq_string_copy(m_callInformation.requestUri, sizeof(m_callInformation.requestUri), message->requestUri);
        setAcceptedContent(message->accept);
        if (message->batchSubscriptionValid) {
            m_microsoftSrvLookups = true;
            m_provider->subscriptionBatchSubReceived(m_userPointer, &message->batchSubscription);
        }
    } else {
        transaction->sendResponse(489);
        endUsage();
        return;
    }

    // A presence SUBSCRIBE without batch data from a peer matching the messageIdentifiedAsSkype
    // check is reported as a batch subscription for its To URI. This applies to both new and
    // refreshed dialogs.
    if (type == SUBSCRIPTION_EVENT_TYPE_PRESENCE && !message->batchSubscriptionValid && expiry != 0 &&
        messageIdentifiedAsSkype(message)) {
        BatchSubscriptionData batch{};
        zq_string_copy(batch.uri, sizeof(batch.uri), message->toUri);
        m_microsoftSrvLookups = true;
        m_provider->subscriptionBatchSubReceived(m_userPointer, &batch);
    }
    if (subscription == nullptr) {
        // This can only happen on the refresh path, for example a connected usage with no
        // subscription of this type and expiry 0. A usage created here is then reported as
        // unsubscribed and finished.
        if (expiry == 0) {
            if (createdHere) {
                m_provider->subscriptionEvent(m_userPointer, type, SUBSCRIPTION_EVENT_REASON_UNSUBSCRIBED);
                m_state = CALL_STATE_FINISHED;
            }
            transaction->sendResponse(489);
            return;
        }
        // For example, Expires 3 is refused with an Interval Too Brief answer that carries the
        // minimum of 5.
        if (expiry < kMinimumExpiry) {
            transaction->sendIntervalTooBrief(kMinimumExpiry);
            endUsage();
            return;
        }
        SubscriptionParameters parameters{type};
        subscription = createSubscription(&parameters);
        if (subscription == nullptr) {
            if (logger != nullptr)
                logger->messageInfo("$RED$could not create subscription");
            transaction->sendResponse(489);
            endUsage();
            return;
        }
    }
    // Refreshes and new subscriptions both end here. The granted expiry is stored on the
    // subscription and echoed in the 200.
    subscription->setState(Subscription::STATE_ACTIVE);
    subscription->setExpires(expiry);
    transaction->setExpires(true, expiry);
    associateSubscription(transaction, subscription);
    transaction->sendResponse(200);
}

void CallData::handleNotify(MessageData* message)
{
    // Only a connected usage that is not ending hands conference information to the provider. When
    // the provider takes it, the message's pointer is cleared so the message no longer refers to
    // it.
    if (message->conferenceInfo != nullptr && !m_endRequested && m_state == CALL_STATE_CONNECTED) {
        bool taken = m_provider->rfc4575conferenceInformationReceived(m_userPointer, message->conferenceInfo);
        if (taken)
            message->conferenceInfo = nullptr;
        if (Transaction* transaction = newServerTransaction(message))
            transaction->sendResponse(taken ? 200 : 481);
        return;
    }
    // Other NOTIFYs are accepted only when they end a subscription: a "terminated"
    // Subscription-State (compared without regard to case) gets 200, and anything else gets 481.
    bool terminated = strncasecmp(message->subscriptionState, "terminated", sizeof(message->subscriptionState)) == 0;
    if (Transaction* transaction = newServerTransaction(message))
        transaction->sendResponse(terminated ? 200 : 481);
}

// Accepts a REFER and starts its implicit subscription, whose single NOTIFY reports the outcome.
// That NOTIFY is sent here on failure, or later by setCallReferResponse once the provider answers.
void CallData::handleRefer(const MessageData* message)
{
    LoggingInterface* logger = m_stack->getLoggingInterface();
    bool createdHere = m_creatingMethod == METHOD_REFER && !m_createdOutgoing;
    auto endUsage = [this, createdHere]() {
        if (createdHere) {
            m_endRequested = true;
            m_state = CALL_STATE_FINISHED;
        }
    };
    Transaction* transaction = newServerTransaction(message);
    if (transaction == nullptr)
        return;
    // Exactly one Refer-To is required; zero or several are answered 400.
    if (message->referToCount != 1) {
        transaction->sendResponse(400);
        endUsage();
        return;
    }
    Subscription* subscription = findSubscription(SUBSCRIPTION_EVENT_TYPE_REFER);
    if (subscription == nullptr) {
        SubscriptionParameters parameters{SUBSCRIPTION_EVENT_TYPE_REFER};
        subscription = createSubscription(&parameters);
        if (subscription == nullptr) {
            if (logger != nullptr)
                logger->messageInfo("$RED$could not create subscription");
            transaction->sendResponse(489);
            endUsage();
            return;
        }
    }
    transaction->sendResponse(202);
    // Its NOTIFY ends the refer subscription.
    subscription->setState(Subscription::STATE_TERMINATED);
    Transaction* notify = createTransaction();
    if (notify == nullptr) {
        subscription->destroy();
        endUsage();
        return;
    }
    notify->generateRequest();
    associateSubscription(notify, subscription);

    CallControlProviderReferInformation refer{};
    // One byte is reserved so that the terminator written at index uriLength stays in bounds.
    uint32_t uriLength = getUriFromLine(refer.referTo, sizeof(refer.referTo) - 1, message->referTo,
                                        size_t(strnlen(message->referTo, sizeof(message->referTo))), logger);
    refer.referTo[uriLength] = '\0';
    // A Refer-To line with no usable URI gets a 503 NOTIFY rather than a rejection, because the
    // REFER has already been accepted with 202.
    if (uriLength == 0) {
        notify->sendNotify(503);
        subscription->destroy();
        endUsage();
        return;
    }
    if (message->referredByLength > 0) {
        uint32_t n = getUriFromLine(refer.referredBy, sizeof(refer.referredBy) - 1, message->referredBy,
                                    size_t(strnlen(message->referredBy, sizeof(message->referredBy))), logger);
        refer.referredBy[n] = '\0';
    }
    // When the provider accepts, the NOTIFY stays idle on the call until setCallReferResponse
    // sends the final code. When it declines, the NOTIFY reports 486 at once.
    if (m_provider->performRefer(m_userPointer, &refer))
        return;
    notify->sendNotify(486);
    subscription->destroy();
    endUsage();
}

// Sends the provider's refer outcome as the NOTIFY prepared by handleRefer. It does nothing, apart
// from logging, if there is no refer subscription or no matching transaction.
void CallData::setCallReferResponse(uint32_t code)
{
    LoggingInterface* logger = m_stack->getLoggingInterface();
    if (findSubscription(SUBSCRIPTION_EVENT_TYPE_REFER) == nullptr) {
        if (logger != nullptr)
            logger->messageInfo("$MAGENTA$no refer subscription for response %u", code);
        return;
    }
    for (Transaction* transaction : m_transactions) {
        // The NOTIFY is the first live client transaction whose event is "refer" and that has not
        // started sending; only that one is used.
        if (!transaction->isServer() && transaction->getState() != TRANSACTION_STATE_TERMINATED &&
            transaction->getMessageSendState() == Transaction::MESSAGE_SEND_STATE_IDLE &&
            strcmp(transaction->getEvent(), "refer") == 0) {
            transaction->sendNotify(code);
            return;
        }
    }
    if (logger != nullptr)
        logger->messageInfo("$MAGENTA$no notify transaction for response %u", code);
}

// Returns false only when an end was already requested. Ending an event type that has no
// subscription still returns true and can still finish the usage.
bool CallData::endSubscription(SubscriptionEventType type)
{
    if (m_endRequested) {
        traceMessage("User ended subscription for a second time!");
        return false;
    }
    if (Subscription* subscription = findSubscription(type)) {
        subscription->setState(Subscription::STATE_TERMINATED);
        if (Transaction* transaction = createTransaction()) {
            transaction->generateRequest();
            // A usage that sent the SUBSCRIBE ends it with an Expires-0 conference SUBSCRIBE. One
            // that received the SUBSCRIBE ends it with a NOTIFY tied to the subscription.
            if (m_createdOutgoing) {
                transaction->setInitial(false);
                transaction->setEvent("conference");
                transaction->setConferenceSubscription(true);
                transaction->sendSubscribe(true);
            } else {
                associateSubscription(transaction, subscription);
                transaction->sendNotify(0);
            }
        }
    } else {
        traceMessage("trying to end subscription for unsubscribed event \"%s\" (%u)",
                     subscriptionEventTypeToString(type), unsigned(type));
    }
    // The subscription being ended is still on the list here. With one subscription, the length is
    // 1: the usage finishes but subscriptionEnded is not reported yet. It is reported now only
    // when the list was already empty.
    if (m_creatingMethod == METHOD_SUBSCRIBE && m_subscriptions.getLength() < 2) {
        m_endRequested = true;
        m_state = CALL_STATE_FINISHED;
        if (m_subscriptions.getLength() == 0)
            m_provider->subscriptionEnded(m_userPointer);
    }
    return true;
}

} // namespace Sip
