/*
 * Runs one ICE agent. It owns up to MAX_COMPONENTS_PER_AGENT components, the local credentials,
 * four timers and a mutex, and reports gathering, completion, disconnection and failures to its
 * AgentOwner. Timer callbacks do no ICE work themselves: they set an atomic flag and queue the
 * agent under the list lock, and handleTimeout later acts on each flag with the agent locked and
 * drains the components queued for their own timeouts. Public methods take the agent lock
 * themselves, while componentCandidateInformationGathered and componentNominatedCandidate take
 * none and are called here only with it held. createAgent must succeed before any other call, and
 * destroy ends the object.
 */
#include "protocols/ice/ice_agent.h"

#include "common/logging/logging_interface.h"
#include "common/memory_allocator/memory_allocator_interface.h"
#include "common/text_utils/zq_printf.h"
#include "common/text_utils/zq_random.h"
#include "common/zq_environment/zq_environment_assert.h"
#include "common/zq_environment/zq_environment_mutex.h"
#include "common/zq_timer/zq_timer.h"
#include "protocols/ice/ice_component.h"
#include "protocols/ice/ice_globals.h"

#include <cstring>
#include <new>

namespace Ice {

namespace {

// Exactly 64 characters, so a random byte masked with 63 picks each of them with equal chance.
const char kCredentialAlphabet[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789+/";
constexpr uint32_t kUsernameFragmentLength = 4;
constexpr uint32_t kPasswordLength = 22;

// Fills every byte but the last with random alphabet characters, then ends the string at length,
// which must be below size; with size 5 and length 4 the result is four characters.
void fillCredential(char* out, uint32_t size, uint32_t length)
{
    for (uint32_t i = 0; i + 1 < size; i++)
        out[i] = kCredentialAlphabet[ZqRandom::generateU8() & 63];
    out[length] = '\0';
}

} // namespace

// Copies the configuration and forces both text fields to end inside their arrays, so an
// unterminated software or stream name cannot run past them. The tie breaker and both local
// credentials come from ZqRandom; the remote attributes and the nominated record start zeroed.
Agent::Agent(const AgentConfiguration* configuration, AgentOwner* owner)
    : m_owner(owner), m_configuration(*configuration)
{
    m_configuration.software[sizeof(m_configuration.software) - 1] = '\0';
    m_configuration.stream_name[sizeof(m_configuration.stream_name) - 1] = '\0';
    m_controlling = m_configuration.initial_role_controlling;
    m_tie_breaker = ZqRandom::generateU64();
    memset(&m_nominated_information, 0, sizeof(m_nominated_information));
    memset(&m_remote_attributes, 0, sizeof(m_remote_attributes));
    fillCredential(m_local_attributes.username_fragment, sizeof(m_local_attributes.username_fragment),
                   kUsernameFragmentLength);
    fillCredential(m_local_attributes.password, sizeof(m_local_attributes.password), kPasswordLength);
}

// Returns false if the mutex or any of the four timers could not be made; it undoes nothing
// itself, which createAgent does through releaseResources and by destroying the mutex.
bool Agent::createResources()
{
    m_mutex = zq_mutex_create("agent->m_mutex", __FILE__, __LINE__);
    if (m_mutex == nullptr)
        return false;
    m_disconnect_timer = ice_timer_system->createTimer();
    m_candidate_setup_timer = ice_timer_system->createTimer();
    m_keepalive_timer = ice_timer_system->createTimer();
    m_ice_complete_signal_timer = ice_timer_system->createTimer();
    return m_disconnect_timer != nullptr && m_candidate_setup_timer != nullptr && m_keepalive_timer != nullptr &&
           m_ice_complete_signal_timer != nullptr;
}

// Destroys whichever timers exist and nulls every slot, so it copes with a partial createResources
// and a second call does nothing.
void Agent::releaseResources()
{
    for (ZqTimer** timer : {&m_disconnect_timer, &m_candidate_setup_timer, &m_keepalive_timer,
                            &m_ice_complete_signal_timer}) {
        if (*timer != nullptr)
            (*timer)->Destroy();
        *timer = nullptr;
    }
}

// Returns null until the module-wide allocator, timer system and list mutex exist, or when memory
// or resources run out; on a resource failure the object is torn down in reverse order and its
// memory returned.
Agent* Agent::createAgent(const AgentConfiguration* configuration, AgentOwner* owner)
{
    if (ice_allocator == nullptr || ice_timer_system == nullptr || ice_list_mutex == nullptr)
        return nullptr;
    void* memory = ice_allocator->allocateDynamic(sizeof(Agent), "Ice::Agent");
    if (memory == nullptr)
        return nullptr;
    Agent* agent = new (memory) Agent(configuration, owner);
    if (!agent->createResources()) {
        agent->releaseResources();
        if (agent->m_mutex != nullptr)
            zq_mutex_destroy(agent->m_mutex, __FILE__, __LINE__);
        agent->~Agent();
        ice_allocator->releaseDynamic(memory);
        return nullptr;
    }
    // The password is a secret: no character of it is ever written out.
    agent->debugMessage("ufrag:\"%s\"", agent->m_local_attributes.username_fragment);
    if (agent->m_configuration.lync_compatibility_mode)
        agent->traceMessage("ICE agent running in Lync compatibility mode");
    ICE_LIST_LOCK();
    // Only a fully built agent joins the global agent list, and only under the list lock.
    agent->m_list_link.addToEnd(&ice_agent_list);
    ICE_LIST_UNLOCK();
    return agent;
}

void Agent::lock(const char* file, uint32_t line)
{
    zq_mutex_lock(m_mutex, file, line);
}

void Agent::unlock(const char* file, uint32_t line)
{
    zq_mutex_unlock(m_mutex, file, line);
}

// Returns null when the agent already holds MAX_COMPONENTS_PER_AGENT components (warning only if a
// logger exists) or when Create fails. New components go to the end, so the first registered stays
// at the list start, which gathering and nomination treat as the first component.
Component* Agent::registerComponent(const ComponentConfiguration* configuration, ComponentOwner* owner)
{
    lock(__FILE__, __LINE__);
    ComponentImplementation* component = nullptr;
    if (m_component_list.getLength() >= MAX_COMPONENTS_PER_AGENT) {
        if (ice_logger != nullptr)
            ice_logger->messageWarning("trying to register more than %u components to agent",
                                       MAX_COMPONENTS_PER_AGENT);
    } else {
        component = ComponentImplementation::Create(this, configuration, owner);
        if (component != nullptr)
            component->m_agent_link.addToEnd(&m_component_list);
    }
    unlock(__FILE__, __LINE__);
    return component;
}

// Records the activation time, activates components in registration order, then arms the candidate
// setup timer candidate_setup_timeout_ms ahead; when it fires, handleTimeout reports gathering
// even if relays are still pending.
void Agent::activate()
{
    lock(__FILE__, __LINE__);
    m_activation_time = zq_timer_now();
    for (ComponentImplementation* component : m_component_list)
        component->activate();
    m_candidate_setup_timer->set(zq_timer_now() + m_configuration.candidate_setup_timeout_ms,
                                 candidateSetupTimeoutFn, this);
    unlock(__FILE__, __LINE__);
}

void Agent::disconnect()
{
    lock(__FILE__, __LINE__);
    // The timer is armed before components start disconnecting, so the owner hears of the
    // disconnect either through componentAllocationDisconnected, which clears this timer, or by
    // DISCONNECT_REASON_TIMEOUT after DISCONNECT_TIMEOUT_MS.
    m_disconnect_timer->set(zq_timer_now() + DISCONNECT_TIMEOUT_MS, disconnectTimeoutFn, this);
    for (ComponentImplementation* component : m_component_list)
        component->disconnect();
    unlock(__FILE__, __LINE__);
}

void Agent::destroy()
{
    // ice_mutex is held across the whole teardown. Timers go first under the agent lock, then the
    // agent leaves the timeout queue and the agent list under the list lock, the canaries take
    // their dead values and the mutex is destroyed; only after that do the destructor and the
    // release of memory run.
    zq_mutex_lock(ice_mutex, __FILE__, __LINE__);
    lock(__FILE__, __LINE__);
    if (m_component_list.getLength() != 0)
        debugMessage("%u components remaining on agent destroy", m_component_list.getLength());
    releaseResources();
    unlock(__FILE__, __LINE__);
    ICE_LIST_LOCK();
    m_timeout_link.remove();
    m_list_link.remove();
    ICE_LIST_UNLOCK();
    m_startCanary = AGENT_START_CANARY_DEAD;
    m_endCanary = AGENT_END_CANARY_DEAD;
    zq_mutex_destroy(m_mutex, __FILE__, __LINE__);
    m_mutex = nullptr;
    // Components left behind belong to an owner that broke the order; they are
    // unlinked so that the list can go, and their memory is theirs to free.
    while (m_component_list.removeStart() != nullptr) {
    }
    this->~Agent();
    ice_allocator->releaseDynamic(this);
    zq_mutex_unlock(ice_mutex, __FILE__, __LINE__);
}

void Agent::getLocalAgentAttributes(AgentAttributes* out)
{
    lock(__FILE__, __LINE__);
    *out = m_local_attributes;
    unlock(__FILE__, __LINE__);
}

// Keeps a copy and forces both strings to end inside their arrays, whatever the caller passed;
// m_remote_agent_attributes_set records that a copy is present.
void Agent::setRemoteAgentAttributes(const AgentAttributes* attributes)
{
    lock(__FILE__, __LINE__);
    m_remote_attributes = *attributes;
    m_remote_attributes.username_fragment[sizeof(m_remote_attributes.username_fragment) - 1] = '\0';
    m_remote_attributes.password[sizeof(m_remote_attributes.password) - 1] = '\0';
    m_remote_agent_attributes_set = true;
    unlock(__FILE__, __LINE__);
}

void Agent::setStunControlling(bool controlling)
{
    lock(__FILE__, __LINE__);
    m_controlling = controlling;
    unlock(__FILE__, __LINE__);
}

void Agent::reevaluateIceComplete()
{
    lock(__FILE__, __LINE__);
    componentNominatedCandidate();
    unlock(__FILE__, __LINE__);
}

// Returns the first component that is not the one given: with two components that is its partner,
// with one it is null.
ComponentImplementation* Agent::otherComponent(const ComponentImplementation* component) const
{
    for (ComponentImplementation* other : m_component_list)
        if (other != component)
            return other;
    return nullptr;
}

// Builds one line of at most 255 characters, a prefix with the stream name and then the formatted
// text. If the prefix alone fills the buffer, used is clamped to 255, leaving the second write one
// byte. Nothing is passed on when there is no owner.
void Agent::vmessage(bool debug, const char* format, va_list arguments)
{
    char text[256];
    uint32_t used = zq_sprintf(text, sizeof(text), debug ? "DBG %s: " : "%s: ", m_configuration.stream_name);
    if (used >= sizeof(text))
        used = sizeof(text) - 1;
    zq_vsprintf(text + used, sizeof(text) - used, format, arguments);
    if (m_owner != nullptr)
        m_owner->iceLogMessage(text);
}

void Agent::traceMessage(const char* format, ...)
{
    va_list arguments;
    va_start(arguments, format);
    vmessage(false, format, arguments);
    va_end(arguments);
}

void Agent::debugMessage(const char* format, ...)
{
    // Nothing is formatted unless server_ice_trace_enabled is set, so a debug call costs only this
    // check when tracing is off.
    if (!server_ice_trace_enabled)
        return;
    va_list arguments;
    va_start(arguments, format);
    vmessage(true, format, arguments);
    va_end(arguments);
}

// Component text arrives formatted: it is passed on as text, never as a format.
void Agent::traceText(const char* text)
{
    // Passing the text as the argument of "%s" keeps any percent sign in it from being read as a
    // conversion.
    traceMessage("%s", text);
}

void Agent::debugText(const char* text)
{
    debugMessage("%s", text);
}

// Raises the flag and queues the agent, both under the list lock, leaving the real work to
// handleTimeout under the agent lock.
void Agent::timerFired(std::atomic<bool>* flag)
{
    ICE_LIST_LOCK();
    flag->store(true);
    queueAgentLocked(this);
    ICE_LIST_UNLOCK();
}

void Agent::disconnectTimeoutFn(void* argument)
{
    Agent* agent = static_cast<Agent*>(argument);
    agent->timerFired(&agent->m_disconnect_timer_fired);
}

void Agent::candidateSetupTimeoutFn(void* argument)
{
    Agent* agent = static_cast<Agent*>(argument);
    agent->timerFired(&agent->m_candidate_setup_timer_fired);
}

void Agent::candidateKeepaliveTimeoutFn(void* argument)
{
    Agent* agent = static_cast<Agent*>(argument);
    agent->timerFired(&agent->m_keepalive_timer_fired);
}

void Agent::iceCompleteSignalTimeoutFn(void* argument)
{
    Agent* agent = static_cast<Agent*>(argument);
    // Set before queueing, so the componentNominatedCandidate run that handleTimeout makes for
    // this timer signals completion instead of waiting again.
    agent->m_ice_complete_delay_expired.store(true);
    agent->timerFired(&agent->m_ice_complete_signal_timer_fired);
}

// Acts on the four timer flags in a fixed order, then drains m_pending_components. The disconnect
// flag is cleared by exchange as it is read; the other three are cleared only after their work is
// done.
void Agent::handleTimeout(HandleTimeoutStats* stats)
{
    lock(__FILE__, __LINE__);
    if (m_disconnect_timer_fired.exchange(false)) {
        zq_mutex_breadcrumb(m_mutex, __FILE__, __LINE__);
        // m_disconnected makes this report and componentAllocationDisconnected exclusive:
        // whichever comes first tells the owner, the other stays quiet.
        if (!m_disconnected) {
            m_disconnected = true;
            debugMessage("m_disconnect_timer_fired");
            m_owner->iceDisconnected(DISCONNECT_REASON_TIMEOUT);
        }
    }
    if (m_candidate_setup_timer_fired.load()) {
        zq_mutex_breadcrumb(m_mutex, __FILE__, __LINE__);
        // Only the first firing is recorded; once nonzero it lets
        // componentCandidateInformationGathered signal even without a matching pair.
        if (m_candidate_setup_fired_time == 0)
            m_candidate_setup_fired_time = zq_timer_now();
        bool reported = false;
        for (ComponentImplementation* component : m_component_list) {
            // Only components whose allocations failed to get relay candidates are handled: the
            // failure reaches the owner once per firing, the refresh time is stamped so the
            // gathering signal becomes final, and candidate pairs are rebuilt.
            if (!component->anyAllocationsFailedToGetRelayCandidates())
                continue;
            if (!reported) {
                debugMessage("FAILURE_REASON_RELAY_CANDIDATE_CREATE_TIMEOUT");
                m_owner->iceFailure(FAILURE_REASON_RELAY_CANDIDATE_CREATE_TIMEOUT);
                reported = true;
            }
            debugMessage("refreshCandidatePairs for %u", component->m_component_id);
            component->m_candidate_setup_refresh_time = zq_timer_now();
            componentCandidateInformationGathered();
            component->refreshCandidatePairs();
        }
        // Called again after the loop so that gathering is signalled even when no component had a
        // failed allocation.
        componentCandidateInformationGathered();
        m_candidate_setup_timer_fired.store(false);
    }
    if (m_keepalive_timer_fired.load()) {
        zq_mutex_breadcrumb(m_mutex, __FILE__, __LINE__);
        debugMessage("m_candidate_keepalive_timer_fired");
        handleKeepaliveTimeout();
        m_keepalive_timer_fired.store(false);
    }
    if (m_ice_complete_signal_timer_fired.load()) {
        zq_mutex_breadcrumb(m_mutex, __FILE__, __LINE__);
        debugMessage("m_ice_complete_signal_timer_fired");
        componentNominatedCandidate();
        m_ice_complete_signal_timer_fired.store(false);
    }
    // The list lock covers only the removal, so components can queue themselves while another is
    // handled; each is removed before its handleTimeout runs and counted in stats.
    for (;;) {
        ICE_LIST_LOCK();
        ComponentImplementation* component = m_pending_components.removeStart();
        ICE_LIST_UNLOCK();
        if (component == nullptr)
            break;
        stats->components++;
        component->handleTimeout(stats);
    }
    unlock(__FILE__, __LINE__);
}

// Decides whether to tell the owner gathering is done and whether the result is final. Allocations
// in a state at or below CredentialTurnAllocationPending count as pending, and at most 32 per
// component are read. Example: the first component has one pending and one ready allocation, the
// other one ready allocation on the same base address as the ready one; pending is 1 and pairs is
// 1, so the owner is told, with final false.
void Agent::componentCandidateInformationGathered()
{
    ComponentImplementation* a = m_component_list.getStart();
    if (a == nullptr) {
        debugMessage("componentCandidateInformationGathered componentA == NULL");
        return;
    }
    AllocationState states[32];
    const uint32_t count_a = a->retrieveAllocationState(states, 32);
    uint32_t pending = 0;
    for (uint32_t i = 0; i < count_a; i++) {
        debugMessage("componentA allocation:%u state:%u %s", i, states[i].state, stateToString(states[i].state));
        pending += states[i].state <= CredentialTurnAllocationPending;
    }
    // A first component without allocations has nothing to wait for, so the signal is not held
    // back below.
    if (count_a == 0)
        m_gathered_signalled = true;
    ComponentImplementation* b = otherComponent(a);
    uint32_t pairs = 0;
    if (b != nullptr) {
        AllocationState states_b[32];
        const uint32_t count_b = b->retrieveAllocationState(states_b, 32);
        for (uint32_t j = 0; j < count_b; j++) {
            debugMessage("componentB allocation:%u state:%u %s", j, states_b[j].state,
                         stateToString(states_b[j].state));
            if (states_b[j].state <= CredentialTurnAllocationPending) {
                pending++;
                continue;
            }
            // pairs counts ready allocations of both components that share a base address; one
            // ready allocation of the second component matching two of the first counts twice.
            for (uint32_t i = 0; i < count_a; i++)
                pairs += states[i].state > CredentialTurnAllocationPending &&
                         ipAddressesEqual(&states[i].base_address, &states_b[j].base_address);
        }
    }
    // Final when nothing is pending, or once the candidate setup timer has stamped a refresh time
    // on either component.
    const bool final = pending == 0 || a->m_candidate_setup_refresh_time != 0 ||
                       (b != nullptr && b->m_candidate_setup_refresh_time != 0);
    debugMessage("end of componentCandidateInformationGathered final:%u pending:%u numPairs:%u", final, pending,
                 pairs);
    // With two components the first signal waits until a matching pair exists or the setup timer
    // has fired; one component never waits here. After the first signal, every call signals again
    // and clears the setup timer.
    if (b != nullptr && !m_gathered_signalled && m_candidate_setup_fired_time == 0 && pairs == 0)
        return;
    m_gathered_signalled = true;
    m_candidate_setup_timer->clear();
    m_owner->iceCandidateInformationGathered(final);
}

namespace {

// Fills one entry of the completion record. For a pair using a channel the destination is the
// allocation's TURN server and the peer is the remote candidate, so allocation must be non-null
// then; otherwise the destination is the remote candidate itself.
void fillEntry(NominatedCandidateEntry* entry, ComponentImplementation* component, CandidatePair* pair,
               Allocation* allocation)
{
    memset(entry, 0, sizeof(*entry));
    entry->component_id = component->m_component_id;
    entry->base_address = pair->m_base_address;
    entry->base_port = pair->m_base_port;
    entry->local_type = pair->m_local.candidate.type;
    ipAddressMakeInvalid(&entry->peer_address);
    entry->local = pair->m_local.candidate;
    entry->remote = pair->m_remote;
    if (pair->m_channel_in_use) {
        entry->destination_address = allocation->m_server_address;
        entry->destination_port = allocation->m_server_port;
        entry->destination_type = IceCandidate::CANDIDATE_TYPE_RELAY;
        entry->peer_address = pair->m_remote.address;
        entry->peer_port = pair->m_remote.port;
        if (allocation->isMsEdgeServer()) {
            // The edge server relays to one active destination, named once at completion.
            if (!allocation->isTcpTransport() &&
                !component->setActiveDestinationForChannel(&pair->m_base_address, pair->m_base_port,
                                                           pair->m_channel_number))
                component->m_agent->traceMessage("component %u failed to set active destination for channel 0x%04X",
                             component->m_component_id, pair->m_channel_number);
            // On an edge server the flag is true only for TCP, and the channel number reported is
            // always 0.
            entry->channel_in_use = allocation->isTcpTransport();
            entry->channel_number = 0;
        } else {
            // Elsewhere only a UDP allocation reports the channel, and only then with the pair's
            // channel number.
            entry->channel_in_use = !allocation->isTcpTransport();
            entry->channel_number = entry->channel_in_use ? pair->m_channel_number : 0;
        }
        if (allocation->m_ms_bandwidth_valid)
            entry->ms_bandwidth = allocation->m_ms_bandwidth;
    } else {
        entry->destination_address = pair->m_remote.address;
        entry->destination_port = pair->m_remote.port;
        entry->destination_type = pair->m_remote.type;
    }
    // A pair reached over one of the allocation's TCP connections names that
    // connection; the peer the connection really reaches replaces the
    // candidate's address once it is known.
    const AllocationTcpState* tcp =
        allocation != nullptr && pair->m_tcp_connection_id != 0 ? allocation->findTcpStateById(pair->m_tcp_connection_id)
                                                                : nullptr;
    if (tcp != nullptr) {
        entry->tcp_connection_present = true;
        entry->tcp_connection_id = tcp->m_id;
        if (tcp->hasPeer()) {
            entry->remote.address = tcp->m_peer;
            entry->remote.port = tcp->m_peer_port;
            if (pair->m_channel_in_use) {
                entry->peer_address = tcp->m_peer;
                entry->peer_port = tcp->m_peer_port;
            }
        }
    }
    // Every nominated pair must carry a foundation. The priority is recomputed from the local
    // candidate's type, VPN flag and second local preference with this component's id, not copied
    // from the candidate.
    ZQ_FATAL_ASSERT(pair->m_local.candidate.foundation[0] != '\0');
    CandidatePriorityParameters parameters = {pair->m_local.candidate.type, pair->m_local.vpn,
                                              pair->m_local.second_local_preference, component->m_component_id};
    entry->local.priority = calculateCandidatePriority(&parameters);
    entry->round_trip_ms = static_cast<uint32_t>(pair->m_round_trip);
}

// Compares only the fields that decide where traffic goes, the peer only for entries using a
// channel; priority, channel number, TCP connection and round trip are ignored, so a change in
// them alone brings no new completion signal.
bool sameEntry(const NominatedCandidateEntry& a, const NominatedCandidateEntry& b)
{
    if (!ipAddressesEqual(&a.base_address, &b.base_address) || a.base_port != b.base_port ||
        a.local_type != b.local_type || !ipAddressesEqual(&a.destination_address, &b.destination_address) ||
        a.destination_port != b.destination_port || a.destination_type != b.destination_type ||
        a.channel_in_use != b.channel_in_use)
        return false;
    return !a.channel_in_use || (ipAddressesEqual(&a.peer_address, &b.peer_address) && a.peer_port == b.peer_port);
}

} // namespace

// Builds and signals the completion record once every component has a nominated, answered pair.
// Every component needs remote candidates configured and a non-empty valid list, or nothing
// happens. With one component only the head of its valid list is considered; with two, the pairs
// must share a local foundation, both have allocations, agree on channel use and reach the same
// remote address, and, when using a channel, the same TURN server.
void Agent::componentNominatedCandidate()
{
    debugMessage("componentNominatedCandidate start");
    m_nominated_candidate_time = zq_timer_now();
    ZQ_FATAL_ASSERT(m_component_list.getLength() <= MAX_COMPONENTS_PER_AGENT);
    const uint32_t components = m_component_list.getLength();
    if (components == 0)
        return;
    for (ComponentImplementation* component : m_component_list)
        if (!component->m_remote_configured || component->m_valid_list.getLength() == 0) {
            if (component == m_component_list.getStart() && component->m_valid_list.getLength() == 0)
                debugMessage("componentNominatedCandidate pair1 == NULL");
            return;
        }
    const bool lync = lyncMode();
    CandidatePair* set[MAX_COMPONENTS_PER_AGENT] = {};
    ComponentImplementation* owners[MAX_COMPONENTS_PER_AGENT] = {};
    uint32_t found = 0;
    ComponentImplementation* first = m_component_list.getStart();
    if (components == 1) {
        CandidatePair* pair = first->m_valid_list.getStart();
        if (!pair->m_nominated || !pair->m_nomination_answered)
            return;
        set[0] = pair;
        owners[0] = first;
        found = 1;
    } else {
        ComponentImplementation* second = otherComponent(first);
        ComponentImplementation* outer = first;
        ComponentImplementation* inner = second;
        // The component whose best valid pair has the higher priority drives the search, the first
        // registered on a tie. Outside Lync mode, pairs whose checks never got a success response
        // are skipped on both sides.
        if (second->m_valid_list.getStart()->m_priority > first->m_valid_list.getStart()->m_priority) {
            outer = second;
            inner = first;
        }
        for (CandidatePair* outer_pair : outer->m_valid_list) {
            if (!lync && outer_pair->m_lastCheckSuccessResponseTimestamp == 0) {
                debugMessage("componentNominatedCandidate outerPair m_lastCheckSuccessResponseTimestamp==0");
                continue;
            }
            if (!outer_pair->m_nominated || !outer_pair->m_nomination_answered) {
                debugMessage("componentNominatedCandidate outerPair nom:%u nom_res:%u", outer_pair->m_nominated,
                             outer_pair->m_nomination_answered);
                continue;
            }
            Allocation* outer_allocation = outer->findAllocation(&outer_pair->m_base_address, outer_pair->m_base_port);
            if (outer_allocation == nullptr) {
                debugMessage("componentNominatedCandidate outerPair no outerAllocation for %#I:%u",
                             &outer_pair->m_base_address, outer_pair->m_base_port);
                continue;
            }
            // Each tried outer pair walks the whole inner list; the first match wins.
            for (CandidatePair* inner_pair : inner->m_valid_list) {
                if (!lync && inner_pair->m_lastCheckSuccessResponseTimestamp == 0) {
                    debugMessage("componentNominatedCandidate innerPair m_lastCheckSuccessResponseTimestamp==0");
                    continue;
                }
                if (strcmp(inner_pair->m_local.candidate.foundation, outer_pair->m_local.candidate.foundation) != 0) {
                    debugMessage("componentNominatedCandidate foundation mismatch \"%s\" / \"%s\"",
                                 outer_pair->m_local.candidate.foundation, inner_pair->m_local.candidate.foundation);
                    continue;
                }
                Allocation* inner_allocation =
                    inner->findAllocation(&inner_pair->m_base_address, inner_pair->m_base_port);
                if (inner_allocation == nullptr) {
                    debugMessage("componentNominatedCandidate innerPair no innerAllocation for %#I:%u",
                                 &inner_pair->m_base_address, inner_pair->m_base_port);
                    continue;
                }
                if (inner_pair->m_channel_in_use != outer_pair->m_channel_in_use)
                    continue;
                const bool remote_match = ipAddressesEqual(&inner_pair->m_remote.address, &outer_pair->m_remote.address);
                bool peer_match = true;
                if (outer_pair->m_channel_in_use)
                    peer_match = ipAddressesEqual(&inner_allocation->m_server_address,
                                                  &outer_allocation->m_server_address);
                if (!remote_match || !peer_match) {
                    debugMessage("componentNominatedCandidate remoteAddressesMatch:%u remotePeerAddressesMatch:%u",
                                 remote_match, peer_match);
                    if (lync && inner_pair->m_lastCheckSuccessResponseTimestamp == 0 &&
                        outer_pair->m_lastCheckSuccessResponseTimestamp == 0)
                        debugMessage("componentNominatedCandidate check response timestamps are zero for both "
                                     "components");
                    continue;
                }
                set[0] = outer_pair;
                owners[0] = outer;
                set[1] = inner_pair;
                owners[1] = inner;
                found = 2;
                break;
            }
            if (found == 2)
                break;
        }
    }
    if (found < components) {
        debugMessage("componentNominatedCandidate numPairs %u less than number of components %u", found, components);
        return;
    }
    NominatedCandidateInformation record;
    memset(&record, 0, sizeof(record));
    record.controlling = m_controlling;
    record.count = static_cast<uint16_t>(found);
    for (uint32_t i = 0; i < found; i++) {
        // Every chosen pair must be Succeeded and on the valid list. findAllocation may return
        // null, which fillEntry accepts only for a pair not using a channel.
        ZQ_FATAL_ASSERT(set[i]->m_state == Succeeded && set[i]->onValidList());
        Allocation* allocation = owners[i]->findAllocation(&set[i]->m_base_address, set[i]->m_base_port);
        fillEntry(&record.entries[i], owners[i], set[i], allocation);
    }
    // A repeat is dropped only after completion has been signalled; before that the record is
    // rebuilt on every call, so a delayed signal reports the latest pairs.
    if (m_nominated_information_valid && m_ice_complete_signalled && record.count == m_nominated_information.count) {
        bool same = true;
        for (uint32_t i = 0; i < found && same; i++)
            same = sameEntry(record.entries[i], m_nominated_information.entries[i]);
        if (same) {
            debugMessage("componentNominatedCandidate no change in signalled ICE candidates");
            return;
        }
    }
    m_nominated_information = record;
    m_nominated_information_valid = true;
    debugMessage("componentNominatedCandidate numPairs : %u", found);
    // Each chosen pair sends its nomination if not yet sent and becomes its component's selected
    // pair; on a UDP allocation it also gets one immediate keepalive, through the channel to the
    // TURN server or straight to the remote candidate, and any such keepalive restarts the
    // keepalive period.
    bool any_udp = false;
    for (uint32_t i = 0; i < found; i++) {
        CandidatePair* pair = set[i];
        if (!pair->m_nomination_sent)
            pair->sendIceConnectivityCheckMessage();
        owners[i]->m_selected_pair = pair;
        Allocation* allocation = owners[i]->findAllocation(&pair->m_base_address, pair->m_base_port);
        if (allocation == nullptr || allocation->isTcpTransport())
            continue;
        any_udp = true;
        const IpAddress* destination = pair->m_channel_in_use ? &allocation->m_server_address : &pair->m_remote.address;
        const uint16_t port = pair->m_channel_in_use ? allocation->m_server_port : pair->m_remote.port;
        Transaction* keepalive = owners[i]->createBindingIndicationKeepalive(
            destination, port, pair->m_channel_in_use ? pair->m_channel_number : 0);
        if (keepalive == nullptr) {
            traceMessage("failed to create keepalive transaction");
            continue;
        }
        traceMessage("send keeelive transaction %#I:%u -> %#I:%u channel %X", &allocation->m_base_address,
                     allocation->m_base_port, destination, port, pair->m_channel_number);
        keepalive->setLocalAddress(&allocation->m_base_address, allocation->m_base_port);
        keepalive->sendData(false);
        pair->m_last_keepalive_sent = zq_timer_now();
    }
    if (any_udp)
        resetKeepaliveTimer();
    debugMessage("componentNominatedCandidate already signalled ice complete:%u, timeout %u/%d/%d",
                 m_ice_complete_signalled, m_configuration.ice_complete_signal_delay_ms,
                 m_ice_complete_timer_started, m_ice_complete_delay_expired.load());
    // Signalled at once if completion was already signalled (so a changed record is signalled
    // again), if no delay is configured, or once the delay has run out. Otherwise the delay timer
    // is started only once, and its firing calls this method again through handleTimeout.
    if (m_ice_complete_signalled || m_configuration.ice_complete_signal_delay_ms == 0 ||
        m_ice_complete_delay_expired.load()) {
        for (uint32_t i = 0; i < found; i++) {
            const NominatedCandidateEntry& e = m_nominated_information.entries[i];
            debugMessage("complete[%u] %u remote %#I:%u type %u local %#I:%u type %u ch=%u peer %#I:%u TCP %u", i,
                         e.component_id, &e.destination_address, e.destination_port, e.destination_type,
                         &e.base_address, e.base_port, e.local_type, e.channel_number, &e.peer_address, e.peer_port,
                         e.tcp_connection_id);
        }
        m_owner->iceComplete(&m_nominated_information);
        m_ice_complete_signalled = true;
    } else if (!m_ice_complete_timer_started) {
        debugMessage("start timer for ice complete +%ums", m_configuration.ice_complete_signal_delay_ms);
        m_ice_complete_timer_started = true;
        m_ice_complete_signal_timer->set(zq_timer_now() + m_configuration.ice_complete_signal_delay_ms,
                                         iceCompleteSignalTimeoutFn, this);
    }
}

// Runs every KEEPALIVE_PERIOD_MS. Each allocation in a state from WaitingForReservationToken
// through DestroyAllocationPending first gets a binding indication to its TURN server; then every
// nominated, answered valid pair is kept alive, and the timer is always rearmed at the end.
void Agent::handleKeepaliveTimeout()
{
    for (ComponentImplementation* component : m_component_list) {
        for (Allocation* allocation : component->m_allocations) {
            if (allocation->m_state < WaitingForReservationToken || allocation->m_state > DestroyAllocationPending)
                continue;
            Transaction* t =
                component->createBindingIndicationKeepalive(&allocation->m_server_address, allocation->m_server_port);
            if (t == nullptr) {
                traceMessage("failed to create NAT binding keepalive transaction");
                continue;
            }
            t->setLocalAddress(&allocation->m_base_address, allocation->m_base_port);
            t->sendData(false);
        }
    }
    for (ComponentImplementation* component : m_component_list) {
        for (CandidatePair* pair : component->m_valid_list) {
            if (!pair->m_nominated || !pair->m_nomination_answered)
                continue;
            Allocation* allocation = component->findAllocation(&pair->m_base_address, pair->m_base_port);
            if (allocation == nullptr) {
                traceMessage("allocation == NULL when keeping pair %#I:%u -> %#I:%u alive", &pair->m_base_address,
                             pair->m_base_port, &pair->m_remote.address, pair->m_remote.port);
                continue;
            }
            // Pairs using a channel go quiet once their allocation is past
            // DestroyAllocationPending, and a pair with a transaction in flight is skipped so
            // checks do not pile up.
            if (pair->m_channel_in_use && allocation->m_state > DestroyAllocationPending)
                continue;
            if (pair->m_transaction != nullptr)
                continue;
            bool sent = false;
            bool created = true;
            // Pairs marked m_google get a connectivity check, Lync mode a binding indication
            // through the channel or to the remote candidate, and all others a connectivity check
            // kept as the pair's transaction, so later periods skip the pair while it is
            // outstanding.
            if (pair->m_google) {
                created = pair->sendIceConnectivityCheckMessage();
                sent = created;
            } else if (lyncMode()) {
                const IpAddress* destination =
                    pair->m_channel_in_use ? &allocation->m_server_address : &pair->m_remote.address;
                const uint16_t port = pair->m_channel_in_use ? allocation->m_server_port : pair->m_remote.port;
                Transaction* t = component->createBindingIndicationKeepalive(
                    destination, port, pair->m_channel_in_use ? pair->m_channel_number : 0);
                created = t != nullptr;
                if (created) {
                    t->setLocalAddress(&pair->m_base_address, pair->m_base_port);
                    sent = t->sendData(false);
                }
            } else {
                // One transmission per period: built unsent, marked, then sent once.
                pair->m_check_creation = zq_timer_now();
                Transaction* t = component->createTransaction();
                created = t != nullptr && component->generateConnectivityCheck(t, pair, true);
                if (t != nullptr && !created) {
                    t->destroy();
                } else if (created) {
                    t->markAsKeepaliveRequest();
                    pair->m_transaction = t;
                    t->setLocalAddress(&pair->m_base_address, pair->m_base_port);
                    pair->m_check_attempted = zq_timer_now();
                    sent = t->sendData(false);
                }
            }
            // m_last_keepalive_sent moves only when sending succeeded; a failure to build the
            // message is logged only when a logger exists.
            if (sent)
                pair->m_last_keepalive_sent = zq_timer_now();
            if (!created && ice_logger != nullptr)
                ice_logger->messageInfo("failed to create ICE keepalive transaction");
        }
    }
    resetKeepaliveTimer();
}

void Agent::resetKeepaliveTimer()
{
    m_keepalive_timer->set(zq_timer_now() + KEEPALIVE_PERIOD_MS, candidateKeepaliveTimeoutFn, this);
}

// Reports DISCONNECT_REASON_ALLOCATIONS_RELEASED once every component says it is disconnected,
// then clears the disconnect timer and its flag so a pending timeout is not reported as well.
void Agent::componentAllocationDisconnected()
{
    if (m_disconnected)
        return;
    for (ComponentImplementation* component : m_component_list)
        if (!component->disconnected())
            return;
    m_disconnected = true;
    m_owner->iceDisconnected(DISCONNECT_REASON_ALLOCATIONS_RELEASED);
    m_disconnect_timer->clear();
    m_disconnect_timer_fired.store(false);
}

// Each failure reason reaches the owner at most once per agent: the flag is tested and set before
// iceFailure runs, and the macro returns from the calling method when the flag was already set.
#define ICE_NOTIFY_ONCE(flag, reason) \
    do {                              \
        if (flag)                     \
            return;                   \
        flag = true;                  \
        m_owner->iceFailure(reason);  \
    } while (0)

void Agent::notifyTurnserverUnreachable()
{
    ICE_NOTIFY_ONCE(m_failed_turnserver_unreachable, FAILURE_REASON_TURNSERVER_UNREACHABLE);
}

void Agent::notifyTurnserverUnknownUsername()
{
    ICE_NOTIFY_ONCE(m_failed_unknown_username, FAILURE_REASON_UNKNOWN_USERNAME);
}

void Agent::notifyTurnserverHmacVerificationFailed()
{
    ICE_NOTIFY_ONCE(m_failed_hmac, FAILURE_REASON_HMAC_VERIFICATION_FAILED);
}

void Agent::notifyTurnserverDnsFailure()
{
    ICE_NOTIFY_ONCE(m_failed_dns, FAILURE_REASON_DNS_FAILURE);
}

void Agent::notifyTurnserverAuthenticationFailure()
{
    ICE_NOTIFY_ONCE(m_failed_authentication, FAILURE_REASON_AUTHENTICATION_FAILURE);
}

void Agent::notifyCandidatesExhausted()
{
    ICE_NOTIFY_ONCE(m_failed_candidates_exhausted, FAILURE_REASON_CANDIDATES_EXHAUSTED);
}

} // namespace Ice
