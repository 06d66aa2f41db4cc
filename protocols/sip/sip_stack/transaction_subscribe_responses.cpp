// Responses to the requests of subscription usages: the 2xx of our SUBSCRIBE
// (dialog, refresh interval or the end it announces) and the end of the
// subscriptions a NOTIFY closed.
#include <cstring>

#include "common/text_utils/zq_string_utils.h"
#include "protocols/sip/sip_stack/call_control_provider.h"
#include "protocols/sip/sip_stack/call_data.h"
#include "protocols/sip/sip_stack/sip_stack.h"
#include "protocols/sip/sip_stack/sip_subscription.h"
#include "protocols/sip/sip_stack/transaction.h"

namespace Sip
{

// Returns true while the subscription stays alive or the response needs no dialog handling.
// Returns false once the transaction has been terminated because the response ended or refused the
// subscription.
bool Transaction::handleSubscribeSuccess(const MessageData* response)
{
    CallData* call = m_call;
    CallControlProvider* provider = call->getProvider();
    uint64_t user = call->getUserPointer();
    // A provisioning answer is passed straight to the provider, and no dialog state is touched for
    // it.
    if (response->provisioningResponseValid) {
        provider->msRoamingProvisioningV2RequestSuccess(user, &response->provisioningResponse);
        return true;
    }
    if (!call->isCreatedOutgoing())
        return true;
    if (!call->m_routeSetStored && response->recordRoute.size() > 0) {
        // The route set is built by walking the Record-Route entries from last to first, so it is
        // stored in reverse of the received order. It is stored only once, while no route set is
        // held.
        RecordRouteList routes{};
        for (uint32_t i = response->recordRoute.size(); i > 0; --i)
            routes.append(response->recordRoute[i - 1].line, response->recordRoute[i - 1].lineLength,
                          response->recordRoute[i - 1].lr);
        call->setRouteSet(&routes);
        routes.clear();
    }
    // The dialog's tag, so that refreshes stay in it.
    if (call->m_remoteTagLength == 0 && response->toTagLength > 0)
        call->m_remoteTagLength = zq_string_copy(call->m_remoteTag, sizeof(call->m_remoteTag), response->toTag,
                                                 uint32_t(response->toTagLength));
    call->updateRemoteContactInformation(response);
    // A nonzero Expires schedules the refresh at half the granted interval; for example, 3600
    // gives 1800.
    if (response->expiresPresent && response->expires != 0) {
        call->setSubscriptionTimerExpiry(response->expires / 2);
        return true;
    }
    setState(TRANSACTION_STATE_TERMINATED, "handleSuccess", __LINE__);
    // If both request and response carried Expires (here 0 or absent in effect), the subscription
    // has ended, and the provider is told unless our side asked for the end. Otherwise a failure
    // is reported: reason value 3 if only the response carried Expires, and 2 if the response
    // carried none.
    if (response->expiresPresent && m_expiresPresent) {
        if (!call->getEndRequested())
            provider->subscriptionEnded(user);
    } else {
        provider->outboundSubscriptionFailure(user,
                                              static_cast<SubscriptionFailureReason>(response->expiresPresent ? 3 : 2));
    }
    return false;
}

void Transaction::endSubscriptionsOfEvent(CallData* call, bool ending)
{
    // The event name is measured with strnlen bounded by the field size, so the length never runs
    // past m_event.
    SubscriptionEventType type = subscriptionEventTypeFromString(m_event, uint32_t(strnlen(m_event, sizeof(m_event))));
    for (auto it = call->m_subscriptions.begin(); it != call->m_subscriptions.end();) {
        Subscription* subscription = *it;
        // The iterator is moved on before destroy is called, so the loop does not depend on the
        // current element after destroy.
        ++it;
        if (subscription->getEventType() == type)
            subscription->destroy();
    }
    // The call finishes and the provider is told only when asked to end and no subscription of any
    // event is left.
    if (ending && call->m_subscriptions.getLength() == 0) {
        call->setState(CALL_STATE_FINISHED);
        call->getProvider()->subscriptionEnded(call->getUserPointer());
    }
}

} // namespace Sip
