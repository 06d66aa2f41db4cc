#pragma once
// Sip::Subscription: the notifier-side state of one event subscription inside
// a usage (the event package, the state its NOTIFY requests report and the
// expiry timer), with the event-package names and the records the client
// hears about subscriptions and REFERs.

#include <cstdint>

#include "common/include/linked_list/linked_list.h"

class ZqTimer;

namespace Sip
{

class SipStack;
class CallData;

enum SubscriptionEventType : uint32_t
{
    SUBSCRIPTION_EVENT_TYPE_NONE = 0,
    SUBSCRIPTION_EVENT_TYPE_CONFERENCE = 1,
    SUBSCRIPTION_EVENT_TYPE_PRESENCE = 2,
    SUBSCRIPTION_EVENT_TYPE_REFER = 3,
    SUBSCRIPTION_EVENT_TYPE_PROVISIONING = 4,
};

// Passed with subscriptionEvent: 0 the subscription expired, 2 an
// un-SUBSCRIBE arrived for a subscription that does not exist.
enum SubscriptionEventReason : uint32_t
{
    SUBSCRIPTION_EVENT_REASON_EXPIRED = 0,
    SUBSCRIPTION_EVENT_REASON_UNSUBSCRIBED = 2,
};

// Exact, case-sensitive names; anything else is 0, and 0 or an unknown
// value is written "unknown".
SubscriptionEventType subscriptionEventTypeFromString(const char* text, uint32_t length);
const char* subscriptionEventTypeToString(SubscriptionEventType type);

struct SubscriptionParameters
{
    SubscriptionEventType eventType;
};

struct InboundSubscriptionData
{
    SubscriptionEventType eventType;
};

struct CallControlProviderReferInformation
{
    char referTo[512];
    char referredBy[1024]; // empty when the REFER had none
};

class Subscription
{
public:
    enum State : uint32_t
    {
        STATE_PENDING = 0,
        STATE_ACTIVE = 1,
        STATE_TERMINATED = 2,
    };

    // Allocated from the stack's allocator; null when out of memory.
    static Subscription* Create(SipStack* stack, CallData* call, const SubscriptionParameters* parameters);
    Subscription(SipStack* stack, CallData* call, const SubscriptionParameters* parameters);
    // Leaves both lists; the timer and the memory go with destroy().
    ~Subscription();
    Subscription(const Subscription&) = delete;
    Subscription& operator=(const Subscription&) = delete;

    void destroy();

    // Grants an interval: the expiry is 5 s of grace after it (now for 0).
    void setExpires(uint32_t seconds);
    SubscriptionEventType getEventType() const { return m_eventType; }
    uint32_t getState() const { return m_state; }
    void setState(State state) { m_state = state; }
    uint64_t getExpiryTime() const { return m_expiryTime; }
    bool isExpired() const { return m_expired; }
    // Never while an expiry is set: a granted subscription goes through its
    // expiry NOTIFY or its failed NOTIFY.
    bool safeToDestroy() const;

    static void expiryFn(void* argument);
    // On the call-timer thread with the usage held.
    void handleTimers();

    LinkedListLink<Subscription> m_callLink{this};
    LinkedListLink<Subscription> m_timerPendingLink{this};

private:
    SipStack* m_stack;
    CallData* m_call;
    uint32_t m_state = STATE_PENDING;
    SubscriptionEventType m_eventType;
    ZqTimer* m_timer = nullptr;
    uint64_t m_expiryTime = 0;
    uint32_t m_expires = 0;
    bool m_expired = false;
};

} // namespace Sip

template <typename CharType>
class TextBuffer;

namespace Sip
{
class Transaction;

// The transaction's Event name and Subscription-State follow the subscription.
void associateSubscription(Transaction* transaction, const Subscription* subscription);
// The value of a Subscription-State line for the transaction's state, with
// the remaining time of the call's subscription of that event.
void writeSubscriptionStateValue(TextBuffer<char>* out, const CallData* call, const char* event, uint32_t state);
} // namespace Sip
