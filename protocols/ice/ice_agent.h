#pragma once
// One ICE agent (RFC 5245) of one media stream: at most two components, the stream's
// credentials, tie-breaker and role, its four timers and the completion record. The
// components do the per-component work and call back here for every decision that
// spans components. Every entry point runs under the agent lock.

#include "common/include/linked_list/linked_list.h"
#include "protocols/ice/ice_interfaces.h"

#include <atomic>
#include <cstdarg>
#include <cstdint>

class TextWriter;
class ZqMutex;
class ZqTimer;

namespace Ice {

class ComponentImplementation;

constexpr uint32_t AGENT_CANARY_ALIVE = 0x1234ABCD;
constexpr uint32_t AGENT_START_CANARY_DEAD = 0xDEADBEEF;
constexpr uint32_t AGENT_END_CANARY_DEAD = 0xDEADDEAD;
constexpr uint32_t KEEPALIVE_PERIOD_MS = 5000;
constexpr uint32_t DISCONNECT_TIMEOUT_MS = 5000;

class Agent
{
public:
    struct HandleTimeoutStats
    {
        uint32_t components;
        uint32_t send_transactions;
        uint32_t destroy_transactions;
        uint32_t checks_pending;
        uint32_t allocations_refreshed;
    };

    // Null when memory, the lock or a timer cannot be had, or ICE has no timer service.
    static Agent* createAgent(const AgentConfiguration* configuration, AgentOwner* owner);
    Component* registerComponent(const ComponentConfiguration* configuration, ComponentOwner* owner);
    void activate();
    void disconnect();
    // The owner deregisters the components first.
    void destroy();
    void getLocalAgentAttributes(AgentAttributes* out);
    void setRemoteAgentAttributes(const AgentAttributes* attributes);
    void setStunControlling(bool controlling);
    void reevaluateIceComplete();
    void writeDebug(TextWriter* out);

    // Called by components and allocations with the agent lock held.
    void componentCandidateInformationGathered();
    void componentNominatedCandidate();
    void componentAllocationDisconnected();
    void notifyTurnserverUnreachable();
    void notifyTurnserverUnknownUsername();
    void notifyTurnserverHmacVerificationFailed();
    void notifyTurnserverDnsFailure();
    void notifyTurnserverAuthenticationFailure();
    void notifyCandidatesExhausted();
    void traceMessage(const char* format, ...);
    void debugMessage(const char* format, ...);
    void traceText(const char* text);
    void debugText(const char* text);
    void resetKeepaliveTimer();
    void handleKeepaliveTimeout();
    // Time-out thread, under ice_mutex.
    void handleTimeout(HandleTimeoutStats* stats);

    void lock(const char* file, uint32_t line);
    void unlock(const char* file, uint32_t line);
    bool isControlling() const { return m_controlling; }
    bool lyncMode() const { return m_configuration.lync_compatibility_mode; }
    const AgentConfiguration& configuration() const { return m_configuration; }
    const char* getTracingName() const { return m_configuration.stream_name; }
    // The first component other than this one; null when none.
    ComponentImplementation* otherComponent(const ComponentImplementation* component) const;

    uint32_t m_startCanary = AGENT_CANARY_ALIVE;
    ZqMutex* m_mutex = nullptr;
    AgentOwner* m_owner = nullptr;
    bool m_disconnected = false;
    uint64_t m_activation_time = 0;
    uint64_t m_nominated_candidate_time = 0;
    uint64_t m_significant_remote_change_time = 0;
    AgentConfiguration m_configuration;
    uint64_t m_tie_breaker = 0;
    bool m_controlling = false;
    LinkedList<ComponentImplementation> m_component_list;
    LinkedList<ComponentImplementation> m_pending_components; // under ice_list_mutex
    bool m_gathered_signalled = false;
    LinkedListLink<Agent> m_list_link{this};
    LinkedListLink<Agent> m_timeout_link{this};
    ZqTimer* m_disconnect_timer = nullptr;
    std::atomic<bool> m_disconnect_timer_fired{false};
    ZqTimer* m_candidate_setup_timer = nullptr;
    std::atomic<bool> m_candidate_setup_timer_fired{false};
    uint64_t m_candidate_setup_fired_time = 0;
    ZqTimer* m_keepalive_timer = nullptr;
    std::atomic<bool> m_keepalive_timer_fired{false};
    ZqTimer* m_ice_complete_signal_timer = nullptr;
    std::atomic<bool> m_ice_complete_signal_timer_fired{false};
    std::atomic<bool> m_ice_complete_delay_expired{false};
    bool m_ice_complete_timer_started = false;
    bool m_failed_turnserver_unreachable = false;
    bool m_failed_unknown_username = false;
    bool m_failed_hmac = false;
    bool m_failed_dns = false;
    bool m_failed_authentication = false;
    bool m_failed_candidates_exhausted = false;
    bool m_ice_complete_signalled = false;
    bool m_nominated_information_valid = false;
    NominatedCandidateInformation m_nominated_information;
    AgentAttributes m_local_attributes;
    AgentAttributes m_remote_attributes;
    bool m_remote_agent_attributes_set = false;
    uint32_t m_endCanary = AGENT_CANARY_ALIVE;

private:
    Agent(const AgentConfiguration* configuration, AgentOwner* owner);
    ~Agent() = default;
    bool createResources();
    void releaseResources();
    static void disconnectTimeoutFn(void* argument);
    static void candidateSetupTimeoutFn(void* argument);
    static void candidateKeepaliveTimeoutFn(void* argument);
    static void iceCompleteSignalTimeoutFn(void* argument);
    void timerFired(std::atomic<bool>* flag);
    void vmessage(bool debug, const char* format, va_list arguments);
};

} // namespace Ice
