/*
 * Covers the notifier side of event subscriptions: package names map to and from
 * SubscriptionEventType, and each subscription is allocated from the stack's allocator and linked
 * into its call's list. setExpires arms a timer. On expiry, expiryFn (under the stack's timer
 * mutex) marks the subscription and queues it and its call for the call-timer thread, which later
 * runs handleTimers. handleTimers sends a terminating NOTIFY, tells the provider and destroys the
 * subscription. writeSubscriptionStateValue builds Subscription-State values from the call's
 * subscription of the named event.
 */
#include "protocols/sip/sip_stack/sip_subscription.h"

#include <cstring>
#include <new>

#include "common/memory_allocator/memory_allocator.h"
#include "common/text_utils/text_writer.h"
#include "common/zq_environment/zq_environment_mutex.h"
#include "common/zq_timer/zq_timer.h"
#include "protocols/sip/sip_stack/call_control_provider.h"
#include "protocols/sip/sip_stack/call_data.h"
#include "protocols/sip/sip_stack/sip_stack.h"
#include "protocols/sip/sip_stack/transaction.h"

namespace Sip
{

namespace
{
// The index equals the SubscriptionEventType value, which is why slot 0, for NONE, is null.
const char* const kEventNames[] = {nullptr, "conference", "presence", "refer", "vnd-microsoft-provisioning-v2"};
} // namespace

SubscriptionEventType subscriptionEventTypeFromString(const char* text, uint32_t length)
{
    if (text == nullptr)
        return SUBSCRIPTION_EVENT_TYPE_NONE;
    // The lengths are compared first, so a prefix does not match. Example: "refer" with length 5
    // gives 3, and "refe" with length 4 gives 0.
    for (uint32_t type = 1; type < sizeof(kEventNames) / sizeof(kEventNames[0]); ++type) {
        if (strlen(kEventNames[type]) == length && memcmp(kEventNames[type], text, length) == 0)
            return SubscriptionEventType(type);
    }
    return SUBSCRIPTION_EVENT_TYPE_NONE;
}

const char* subscriptionEventTypeToString(SubscriptionEventType type)
{
    if (type == SUBSCRIPTION_EVENT_TYPE_NONE || type >= sizeof(kEventNames) / sizeof(kEventNames[0]))
        return "unknown";
    return kEventNames[type];
}

Subscription* Subscription::Create(SipStack* stack, CallData* call, const SubscriptionParameters* parameters)
{
    // Placement new on allocator memory; destroy runs the destructor and releases the memory, so
    // delete is never used.
    void* memory = stack->getAllocator()->allocateDynamic(sizeof(Subscription), "Sip::Subscription");
    if (memory == nullptr)
        return nullptr;
    return new (memory) Subscription(stack, call, parameters);
}

Subscription::Subscription(SipStack* stack, CallData* call, const SubscriptionParameters* parameters)
    : m_stack(stack), m_call(call), m_eventType(parameters->eventType)
{
    // Without a timer system there is no timer, and setExpires only records the times.
    if (ZqTimerSystem* timers = stack->getTimerSystem())
        m_timer = timers->createTimer();
    m_callLink.addToEnd(&call->m_subscriptions);
}

Subscription::~Subscription()
{
    m_timerPendingLink.remove();
    m_callLink.remove();
}

// The pending link is removed under timerMutex because expiryFn adds it under the same mutex. The
// allocator is fetched before the destructor runs, as m_stack cannot be read afterwards.
void Subscription::destroy()
{
    if (m_timer != nullptr) {
        m_timer->Destroy();
        m_timer = nullptr;
    }
    zq_mutex_lock(m_stack->timerMutex(), __FILE__, __LINE__);
    m_timerPendingLink.remove();
    zq_mutex_unlock(m_stack->timerMutex(), __FILE__, __LINE__);
    m_callLink.remove();
    MemoryAllocator* allocator = m_stack->getAllocator();
    this->~Subscription();
    allocator->releaseDynamic(this);
}

void Subscription::setExpires(uint32_t seconds)
{
    m_expires = seconds;
    uint64_t now = zq_timer_now();
    // Example: 60 s gives now + 65000 ms; 0 sets the expiry to now, so the timer is due at once.
    m_expiryTime = seconds != 0 ? now + (uint64_t(seconds) + 5) * 1000 : now;
    if (m_timer != nullptr)
        m_timer->set(m_expiryTime, &Subscription::expiryFn, this);
}

bool Subscription::safeToDestroy() const
{
    // m_expiryTime stays 0 only until setExpires is first called.
    return m_expiryTime == 0 && m_call->getState() == CALL_STATE_FINISHED;
}

void Subscription::expiryFn(void* argument)
{
    Subscription* subscription = static_cast<Subscription*>(argument);
    SipStack* stack = subscription->m_stack;
    CallData* call = subscription->m_call;
    zq_mutex_lock(stack->timerMutex(), __FILE__, __LINE__);
    subscription->m_expired = true;
    // The list checks keep a repeated expiry from linking the subscription or the call twice; the
    // semaphore wakes the call-timer thread.
    if (subscription->m_timerPendingLink.getList() != &call->m_timerPendingSubscriptions)
        subscription->m_timerPendingLink.addToEnd(&call->m_timerPendingSubscriptions);
    if (call->m_stackLink.getList() != stack->timerList())
        call->m_stackLink.addToEnd(stack->timerList());
    stack->postCallTimerSemaphore();
    zq_mutex_unlock(stack->timerMutex(), __FILE__, __LINE__);
}

void Subscription::handleTimers()
{
    if (!m_expired)
        return;
    // The state is set first, so the NOTIFY carries terminated, with reason timeout because
    // m_expired is set.
    m_state = STATE_TERMINATED;
    if (Transaction* notify = m_call->createTransaction()) {
        notify->generateRequest();
        associateSubscription(notify, this);
        notify->sendNotify(0);
    }
    // The provider hears of the expiry only when the client has not asked to end the call.
    if (!m_call->getEndRequested())
        m_call->getProvider()->subscriptionEvent(m_call->getUserPointer(), m_eventType,
                                                 SUBSCRIPTION_EVENT_REASON_EXPIRED);
    // This frees the object; nothing may touch it afterwards.
    destroy();
}

void associateSubscription(Transaction* transaction, const Subscription* subscription)
{
    transaction->setEvent(subscriptionEventTypeToString(subscription->getEventType()));
    transaction->setSubscriptionState(true, subscription->getState());
}

void writeSubscriptionStateValue(TextBuffer<char>* out, const CallData* call, const char* event, uint32_t state)
{
    const Subscription* found = nullptr;
    if (call != nullptr) {
        // The first subscription of the event's type is used; event is read with strlen whenever
        // call is non-null.
        SubscriptionEventType type = subscriptionEventTypeFromString(event, uint32_t(strlen(event)));
        for (const Subscription* subscription : call->m_subscriptions) {
            if (subscription->getEventType() == type) {
                found = subscription;
                break;
            }
        }
    }
    uint32_t remaining = 0;
    // Whole seconds, rounded down, from a live expiry. Example: 65400 ms ahead gives expires=65. A
    // past, terminated or unset expiry leaves 0, and ";expires" is left out.
    if (found != nullptr && found->getState() != Subscription::STATE_TERMINATED && found->getExpiryTime() != 0) {
        uint64_t now = zq_timer_now();
        if (found->getExpiryTime() >= now)
            remaining = uint32_t((found->getExpiryTime() - now) / 1000);
    }
    switch (state) {
    case Subscription::STATE_ACTIVE:
        out->printf("active");
        if (remaining != 0)
            out->printf(";expires=%u", remaining);
        break;
    case Subscription::STATE_TERMINATED:
        // "noresource" covers both a subscription that did not expire and no subscription found.
        out->printf("terminated;reason=%s", found != nullptr && found->isExpired() ? "timeout" : "noresource");
        break;
    case Subscription::STATE_PENDING:
        out->printf("pending");
        if (remaining != 0)
            out->printf(";expires=%u", remaining);
        break;
    default: break;
    }
}

} // namespace Sip
