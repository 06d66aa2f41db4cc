/*
 * Adapts the ICE library's agent to the server. Create builds an Ice::Agent from a fixed
 * configuration, registers up to two components on it (media as component 1, control as component
 * 2) and only then activates it. The library's callbacks (iceComplete, iceFailure,
 * iceDisconnected, iceCandidateInformationGathered) record their results in members under m_mutex,
 * telling the owner while still holding it, and the polling getters read those members under the
 * same lock. Each per-stream call chooses a component by its media flag and returns false or 0
 * when that component does not exist.
 */
#include "server/common/ice_handler/server_ice_agent.h"

#include "common/logging/logging_interface.h"
#include "common/memory_allocator/memory_allocator_interface.h"
#include "common/text_utils/text_writer.h"
#include "common/text_utils/zq_printf.h"
#include "common/zq_environment/zq_environment_assert.h"
#include "common/zq_environment/zq_environment_mutex.h"
#include "protocols/ice/ice_globals.h"

#include <cstdarg>
#include <cstring>
#include <new>

// Off by default; trace() writes when either this switch or server_ice_trace_enabled is set.
bool server_nat_traversal_trace = false;

namespace {

// Passed to the library as candidate_setup_timeout_ms; the ICE-complete signal delay is set to 0
// next to it.
constexpr uint32_t kCandidateSetupTimeoutMs = 3000;
constexpr uint32_t kKeepaliveCheckLimit = 8;

} // namespace

// Drops the message without formatting it when both trace switches are off or no logger was given.
void ServerIceAgent::trace(const char* format, ...)
{
    if ((!server_ice_trace_enabled && !server_nat_traversal_trace) || m_logger == nullptr)
        return;
    va_list arguments;
    va_start(arguments, format);
    m_logger->vMessageLog(LOG_LEVEL_TRACE, format, arguments);
    va_end(arguments);
}

void ServerIceAgent::lock(const char* file, uint32_t line)
{
    zq_mutex_lock(m_mutex, file, line);
}

void ServerIceAgent::unlock(const char* file, uint32_t line)
{
    zq_mutex_unlock(m_mutex, file, line);
}

// Returns nullptr on every failure, handing the partly built agent to Destroy first; Destroy can
// take it because each member starts null and is checked there. The mutex and Ice::Agent must
// exist before components, since components register with m_ice_agent and take the agent lock.
ServerIceAgent* ServerIceAgent::Create(MemoryAllocator* allocator, LoggingInterface* logger, ZqNetworkDataLayer* layer,
                                       const IpAddress* local, ZqNetworkDataPort* mediaPort,
                                       ZqNetworkDataPort* controlPort, const ServerTurnDetailsImplementation* turn,
                                       bool lyncMode, bool msEdge, bool reservationTokens, bool remoteTrust,
                                       ServerIceAgentOwner* owner, const Sip::MrasResponseData* mediaRelay,
                                       const Sip::MrasResponseData* controlRelay, const char* name)
{
    void* memory = allocator->allocateDynamic(sizeof(ServerIceAgent), "ServerIceAgent");
    if (memory == nullptr)
        return nullptr;
    ServerIceAgent* agent = new (memory) ServerIceAgent();
    agent->m_allocator = allocator;
    agent->m_logger = logger;
    agent->m_turn = turn;
    agent->m_owner = owner;
    // A null name becomes empty, and longer names are cut to fit the 32-byte m_name.
    zq_sprintf(agent->m_name, sizeof(agent->m_name), "%s", name != nullptr ? name : "");
    agent->m_mutex = zq_mutex_create("ice_agent->m_mutex", __FILE__, __LINE__);
    if (agent->m_mutex == nullptr) {
        agent->Destroy();
        return nullptr;
    }
    // A valid address from the caller wins, then the start-up address; with neither the address is
    // invalid and the components get no host candidate.
    if (local != nullptr && ipAddressIsValid(local))
        agent->m_local_address = *local;
    else if (!serverMediaGetLocalAddress(&agent->m_local_address))
        ipAddressMakeInvalid(&agent->m_local_address);
    agent->trace("ICE agent for \"%s\": local address %#I", agent->m_name, &agent->m_local_address);

    Ice::AgentConfiguration configuration;
    // Zeroed first, so every field not set below is 0 or false.
    memset(&configuration, 0, sizeof(configuration));
    configuration.initial_role_controlling = true;
    zq_sprintf(configuration.software, sizeof(configuration.software), "Orvel");
    configuration.lync_compatibility_mode = lyncMode;
    configuration.reservation_token_mode = reservationTokens;
    configuration.turn_over_tcp = false;
    configuration.alternate_server_mode = true;
    configuration.remote_trust = remoteTrust;
    configuration.candidate_setup_timeout_ms = kCandidateSetupTimeoutMs;
    configuration.ice_complete_signal_delay_ms = 0;
    configuration.keepalive_check_limit = kKeepaliveCheckLimit;
    zq_sprintf(configuration.stream_name, sizeof(configuration.stream_name), "%s", agent->m_name);
    agent->m_ice_agent = Ice::Agent::createAgent(&configuration, agent);
    if (agent->m_ice_agent == nullptr) {
        agent->Destroy();
        return nullptr;
    }
    // Without a media port or a data layer m_media stays null, and every media call then returns
    // false or 0.
    if (mediaPort != nullptr && layer != nullptr) {
        agent->m_media = ServerIceAgentComponent::Create(agent, layer, mediaPort, 1, turn, msEdge, mediaRelay);
        if (agent->m_media == nullptr) {
            agent->Destroy();
            return nullptr;
        }
    }
    // When the control port is absent or the same port as media, no component 2 is made and
    // component(false) returns null.
    if (controlPort != nullptr && controlPort != mediaPort && layer != nullptr) {
        agent->m_control = ServerIceAgentComponent::Create(agent, layer, controlPort, 2, turn, msEdge, controlRelay);
        if (agent->m_control == nullptr) {
            agent->Destroy();
            return nullptr;
        }
    }
    // Activated only after all components are registered.
    agent->m_ice_agent->activate();
    return agent;
}

// Components go first, each stopping its receiver before leaving the library, then the Ice::Agent
// and the mutex. The allocator is copied out because the object's own storage is released after
// its destructor has run.
void ServerIceAgent::Destroy()
{
    if (m_media != nullptr)
        m_media->Destroy();
    m_media = nullptr;
    if (m_control != nullptr)
        m_control->Destroy();
    m_control = nullptr;
    if (m_ice_agent != nullptr)
        m_ice_agent->destroy();
    m_ice_agent = nullptr;
    if (m_mutex != nullptr)
        zq_mutex_destroy(m_mutex, __FILE__, __LINE__);
    MemoryAllocator* allocator = m_allocator;
    this->~ServerIceAgent();
    allocator->releaseDynamic(this);
}

bool ServerIceAgent::candidateInformationGathered(bool* final)
{
    lock(__FILE__, __LINE__);
    const bool gathered = m_gathered;
    if (final != nullptr)
        *final = m_final;
    unlock(__FILE__, __LINE__);
    return gathered;
}

// out is written only once ICE has completed; otherwise it is left untouched.
bool ServerIceAgent::nominatedCandidateInformationAvailable(Ice::NominatedCandidateInformation* out)
{
    lock(__FILE__, __LINE__);
    const bool complete = m_complete;
    if (complete && out != nullptr)
        *out = m_nominated;
    unlock(__FILE__, __LINE__);
    return complete;
}

uint32_t ServerIceAgent::getLocalCandidates(bool media, IceCandidate* out, uint32_t max)
{
    ServerIceAgentComponent* c = component(media);
    return c != nullptr ? c->m_ice_component->getLocalCandidates(out, max) : 0;
}

bool ServerIceAgent::configureRemoteCandidates(bool media, const IceCandidate* list, uint32_t count)
{
    ServerIceAgentComponent* c = component(media);
    if (c == nullptr)
        return false;
    // Control is dropped permanently: m_control is cleared before the component is freed so
    // component(false) never hands out the freed pointer, and the agent is asked to re-evaluate
    // completion now that one component fewer takes part.
    if (!media && count == 0) {
        // No RTCP candidates from the peer: RTCP shares the RTP port, for good.
        m_control = nullptr;
        c->Destroy();
        m_ice_agent->reevaluateIceComplete();
        return true;
    }
    c->m_ice_component->configureRemoteCandidates(list, count, nullptr);
    return true;
}

void ServerIceAgent::getLocalAgentAttributes(Ice::AgentAttributes* out)
{
    m_ice_agent->getLocalAgentAttributes(out);
}

void ServerIceAgent::setRemoteAgentAttributes(const Ice::AgentAttributes* attributes)
{
    m_ice_agent->setRemoteAgentAttributes(attributes);
}

void ServerIceAgent::setStunControlling(bool controlling)
{
    m_ice_agent->setStunControlling(controlling);
}

void ServerIceAgent::initiateDisconnect()
{
    m_ice_agent->disconnect();
}

bool ServerIceAgent::disconnected()
{
    lock(__FILE__, __LINE__);
    const bool value = m_disconnected;
    unlock(__FILE__, __LINE__);
    return value;
}

bool ServerIceAgent::failed(Ice::FAILURE_REASON* reason)
{
    lock(__FILE__, __LINE__);
    const bool value = m_failed;
    if (value && reason != nullptr)
        *reason = m_failure_reason;
    unlock(__FILE__, __LINE__);
    return value;
}

void ServerIceAgent::reevaluateIceComplete()
{
    m_ice_agent->reevaluateIceComplete();
}

void ServerIceAgent::writeIceAgentDebug(TextBuffer<char>* out)
{
    // Aborts through the fatal assert rather than returning when the agent is missing.
    ZQ_FATAL_ASSERT(m_ice_agent != NULL);
    m_ice_agent->writeDebug(out);
}

bool ServerIceAgent::writeRemoteCandidateInfo(bool media, TextBuffer<char>* out, const char* prefix)
{
    ServerIceAgentComponent* c = component(media);
    if (c == nullptr)
        return false;
    c->writeRemoteCandidateInfo(out, prefix);
    return true;
}

// The latest keepalive time over the components that exist, 0 when there are none; for example
// media 500 and control 700 give 700.
uint64_t ServerIceAgent::getLastActivityTime()
{
    uint64_t latest = 0;
    for (ServerIceAgentComponent* c : {m_media, m_control}) {
        if (c == nullptr)
            continue;
        const uint64_t t = c->m_ice_component->getLastKeepaliveReceivedTime();
        if (t > latest)
            latest = t;
    }
    return latest;
}

// Binds with the agent's own local address, not the one the component was configured with.
bool ServerIceAgent::supplyRemoteBindingAddress(bool media, const IpAddress* address, uint32_t port)
{
    ServerIceAgentComponent* c = component(media);
    if (c == nullptr)
        return false;
    trace("ICE agent for \"%s\": binding %s to %#I:%u", m_name, media ? "media" : "control", address, port);
    return c->bindRemoteAddress(&m_local_address, address, port);
}

bool ServerIceAgent::rebindRequired(bool media, IpAddress* address, uint32_t* port)
{
    ServerIceAgentComponent* c = component(media);
    return c != nullptr && c->rebindRequired(address, port);
}

bool ServerIceAgent::usingSubOptimalDestinationAddress(bool media, const IpAddress* address, uint32_t port)
{
    ServerIceAgentComponent* c = component(media);
    return c != nullptr && c->usingSubOptimalDestinationAddress(address, port);
}

uint32_t ServerIceAgent::findSuitableIceBandwidthLimit(bool media, const IpAddress* address, uint32_t port,
                                                       uint32_t hostLimit, uint32_t reflexiveLimit,
                                                       uint32_t relayLimit)
{
    ServerIceAgentComponent* c = component(media);
    return c != nullptr ? c->findSuitableIceBandwidthLimit(address, port, hostLimit, reflexiveLimit, relayLimit) : 0;
}

// Prefers the pair nominated by iceComplete; until ICE completes it falls back to the TURN channel
// bound through supplyRemoteBindingAddress.
bool ServerIceAgent::getDestination(bool media, IpAddress* destination, uint32_t* port, bool* channelInUse,
                                    uint32_t* channel, IpAddress* peer, uint16_t* peerPort)
{
    ServerIceAgentComponent* c = component(media);
    if (c == nullptr)
        return false;
    // Media maps to component 1 and control to component 2, the ids given to the components in
    // Create.
    const uint32_t component_id = media || m_control == nullptr ? 1 : 2;
    lock(__FILE__, __LINE__);
    if (m_complete) {
        // The first nominated entry with the matching component id wins, and the lock is released
        // before returning.
        for (uint32_t i = 0; i < m_nominated.count; i++) {
            const Ice::NominatedCandidateEntry& e = m_nominated.entries[i];
            if (e.component_id != component_id)
                continue;
            *destination = e.destination_address;
            *port = e.destination_port;
            *channelInUse = e.channel_in_use;
            *channel = e.channel_number;
            *peer = e.peer_address;
            *peerPort = e.peer_port;
            unlock(__FILE__, __LINE__);
            return true;
        }
    }
    // Unlocked before asking the component, which takes the agent lock itself in
    // getBoundDestination.
    unlock(__FILE__, __LINE__);
    // The bound path always runs over a TURN channel and has no separate peer, so the peer is made
    // invalid and its port 0.
    if (!c->getBoundDestination(destination, port, channel, &m_local_address))
        return false;
    *channelInUse = true;
    ipAddressMakeInvalid(peer);
    *peerPort = 0;
    return true;
}

// The reason is not kept; disconnected() only reports that it happened.
void ServerIceAgent::iceDisconnected(Ice::DISCONNECT_REASON reason)
{
    (void)reason;
    lock(__FILE__, __LINE__);
    m_disconnected = true;
    m_owner->iceAgentOwnerDisconnected();
    unlock(__FILE__, __LINE__);
}

void ServerIceAgent::iceCandidateInformationGathered(bool final)
{
    // Logged before the flags change, so the trace shows the old values next to the new final
    // flag.
    trace("ICE agent for \"%s\": candidate information gathered; final=%u (currently %u/%u)", m_name, final,
          m_gathered, m_final);
    lock(__FILE__, __LINE__);
    m_gathered = true;
    m_final = final;
    m_owner->iceAgentOwnerCandidateInformationGathered();
    unlock(__FILE__, __LINE__);
}

void ServerIceAgent::iceLogMessage(const char* text)
{
    trace("iceAgent: iceLogMessage \"%s\"", text);
}

// Zero priorities are only warned about; the whole nominated information is still copied and the
// owner told.
void ServerIceAgent::iceComplete(const Ice::NominatedCandidateInformation* information)
{
    for (uint32_t i = 0; i < information->count; i++) {
        const Ice::NominatedCandidateEntry& e = information->entries[i];
        if ((e.local.priority == 0 || e.remote.priority == 0) && m_logger != nullptr)
            m_logger->messageWarning("iceComplete() with local / remote candidate priorities %u / %u",
                                     e.local.priority, e.remote.priority);
    }
    lock(__FILE__, __LINE__);
    m_complete = true;
    m_nominated = *information;
    m_owner->iceAgentOwnerDestinationChosen();
    unlock(__FILE__, __LINE__);
}

// Only recorded; the owner is not called, so failure is seen through failed().
void ServerIceAgent::iceFailure(Ice::FAILURE_REASON reason)
{
    trace("iceAgent: iceFailure %u", reason);
    lock(__FILE__, __LINE__);
    m_failed = true;
    m_failure_reason = reason;
    unlock(__FILE__, __LINE__);
}
