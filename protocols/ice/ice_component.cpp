/*
 * Runs one ICE component: it owns the component's allocations, transactions and candidate pairs,
 * and reports to the agent that created it. Create builds the object in allocator memory and adds
 * a check timer; deregister or destroy tears everything down and frees that memory. activate
 * resolves the TURN server name, by literal or DNS with handleDnsCompletion, then
 * createAllocations starts one allocation per host base. Remote candidates, host reconfiguration
 * and channel binding all rebuild or prune pairs and allocations under the agent lock, and those
 * paths end by refreshing pairs and, where valid pairs changed, the nominated pair.
 */
#include "protocols/ice/ice_component.h"

#include "common/logging/logging_interface.h"
#include "common/memory_allocator/memory_allocator_interface.h"
#include "common/text_utils/zq_printf.h"
#include "common/zq_environment/zq_environment_assert.h"
#include "common/zq_environment/zq_environment_mutex.h"
#include "common/zq_timer/zq_timer.h"
#include "protocols/ice/ice_agent.h"
#include "protocols/ice/ice_globals.h"

#include <cstring>
#include <new>

namespace Ice {

namespace {

// Two candidates count as the same when type, transport, port and address match; foundation and
// priority are ignored.
bool sameCandidate(const IceCandidate& a, const IceCandidate& b)
{
    return a.type == b.type && a.transport == b.transport && a.port == b.port &&
           ipAddressesEqual(&a.address, &b.address);
}

// Sends taking at least this many milliseconds count as slow in sendData.
constexpr uint64_t kSlowSendMs = 20;

} // namespace

// Copies the configuration so later changes to the caller's copy have no effect, and works out
// per-component TURN behaviour from the agent configuration.
ComponentImplementation::ComponentImplementation(Agent* agent, const ComponentConfiguration* configuration,
                                                 ComponentOwner* owner)
    : m_agent(agent), m_owner(owner), m_configuration(*configuration)
{
    // Forces a terminator on the copied name, because activate reads it with strlen and as a C
    // string.
    m_configuration.turn_server_name[sizeof(m_configuration.turn_server_name) - 1] = '\0';
    // Clamps host_count so every loop over hosts stays inside the fixed-size hosts array.
    if (m_configuration.host_count > MAX_HOST_CANDIDATES)
        m_configuration.host_count = MAX_HOST_CANDIDATES;
    m_component_id = m_configuration.component_id;
    const AgentConfiguration& c = agent->configuration();
    // Only component 1 ever reserves a relay pair, and only in reservation-token mode; in both
    // branches the alternate-server flag means component 1 with alternate_server_mode set.
    if (!c.reservation_token_mode) {
        m_reserves_relay_pair = false;
        m_asks_alternate_server = c.alternate_server_mode && m_component_id == 1;
    } else {
        m_reserves_relay_pair = m_component_id == 1;
        m_asks_alternate_server = m_component_id == 1 && c.alternate_server_mode;
    }
    // Invalid TURN addresses mark the server as not yet resolved; activate tests them before
    // resolving again.
    ipAddressMakeInvalid(&m_turn_ipv4);
    ipAddressMakeInvalid(&m_turn_ipv6);
    // Zeroes the remote candidate table; m_remote_count, not this array, says how many entries are
    // live.
    memset(m_remote, 0, sizeof(m_remote));
}

// Returns nullptr when either the memory or the check timer cannot be obtained, and leaves nothing
// allocated in that case.
ComponentImplementation* ComponentImplementation::Create(Agent* agent, const ComponentConfiguration* configuration,
                                                         ComponentOwner* owner)
{
    void* memory = ice_allocator->allocateDynamic(sizeof(ComponentImplementation), "Ice::ComponentImplementation");
    if (memory == nullptr)
        return nullptr;
    // Placement new into allocator memory, so teardown must call the destructor explicitly and
    // return the block through releaseDynamic, never delete.
    ComponentImplementation* component = new (memory) ComponentImplementation(agent, configuration, owner);
    component->m_check_timer = ice_timer_system->createTimer();
    if (component->m_check_timer == nullptr) {
        // The timer failure path undoes the construction by hand in the same order destroy uses.
        component->~ComponentImplementation();
        ice_allocator->releaseDynamic(memory);
        return nullptr;
    }
    return component;
}

// Takes the global ICE mutex before the agent lock, the same order as the other paths that use
// both, and clears m_owner so no more data goes out through it.
void ComponentImplementation::deregister()
{
    zq_mutex_lock(ice_mutex, __FILE__, __LINE__);
    m_agent->lock(__FILE__, __LINE__);
    m_owner = nullptr;
    // Keeps the agent pointer locally because destroy frees this object and m_agent cannot be read
    // afterwards.
    Agent* agent = m_agent;
    destroy();
    agent->unlock(__FILE__, __LINE__);
    zq_mutex_unlock(ice_mutex, __FILE__, __LINE__);
}

// Frees the component and all it owns, and this is invalid once it returns; callers such as
// deregister hold the agent lock around it.
void ComponentImplementation::destroy()
{
    m_dns.deconfigure();
    m_check_timer->Destroy();
    m_check_timer = nullptr;
    // Each loop takes the list head again after each destroy, so every destroy must unlink its
    // object from the list or the loop would never end.
    while (Allocation* allocation = m_allocations.getStart())
        allocation->destroy();
    while (Transaction* transaction = m_transactions.getStart())
        transaction->destroy();
    while (CandidatePair* pair = m_all_pairs.getStart())
        pair->destroy();
    m_agent_link.remove();
    // The pending link sits on the agent's shared pending list, so it is unlinked under the list
    // lock rather than the agent lock.
    ICE_LIST_LOCK();
    m_pending_link.remove();
    ICE_LIST_UNLOCK();
    this->~ComponentImplementation();
    ice_allocator->releaseDynamic(this);
}

void ComponentImplementation::vmessage(bool debug, const char* format, va_list arguments)
{
    // Messages are formatted into a 256-byte buffer before they go to the agent.
    char text[256];
    zq_vsprintf(text, sizeof(text), format, arguments);
    if (debug)
        m_agent->debugText(text);
    else
        m_agent->traceText(text);
}

void ComponentImplementation::traceMessage(const char* format, ...)
{
    va_list arguments;
    va_start(arguments, format);
    vmessage(false, format, arguments);
    va_end(arguments);
}

void ComponentImplementation::debugMessage(const char* format, ...)
{
    // Debug text is dropped before formatting unless ICE tracing is enabled, so calls cost little
    // when tracing is off.
    if (!server_ice_trace_enabled)
        return;
    va_list arguments;
    va_start(arguments, format);
    vmessage(true, format, arguments);
    va_end(arguments);
}

const char* ComponentImplementation::getTracingName() const
{
    return m_agent->getTracingName();
}

// Adds the component to the agent's pending list at most once, since a link already on a list is
// left alone, then queues the agent itself.
void ComponentImplementation::queueLocked()
{
    if (m_pending_link.getList() == nullptr)
        m_pending_link.addToEnd(&m_agent->m_pending_components);
    queueAgentLocked(m_agent);
}

// Gathering ---------------------------------------------------------------------------

void ComponentImplementation::activate()
{
    // Takes one of three paths: with no TURN name, allocations start at once; with addresses
    // already known, they are reused; otherwise the name is parsed as a literal or sent to DNS.
    const char* name = m_configuration.turn_server_name;
    if (name[0] == '\0') {
        createAllocations();
        return;
    }
    if (ipAddressIsValid(&m_turn_ipv4) || ipAddressIsValid(&m_turn_ipv6)) {
        createAllocationsAfterTurnserverResolution(true);
        return;
    }
    traceMessage("activate component - hostname \"%s\"", name);
    IpAddress literal;
    if (ipAddressFromString(&literal, name, strlen(name))) {
        // A literal fills only the slot of its own family, so a v4 literal leaves hosts with v6
        // bases without a TURN address.
        if (literal.type == IpAddress::IP_ADDRESS_V6)
            m_turn_ipv6 = literal;
        else
            m_turn_ipv4 = literal;
        createAllocationsAfterTurnserverResolution(true);
        return;
    }
    // When the lookup cannot even start, the failure is handled at once as unresolved; when it
    // starts, handleDnsCompletion continues the work later.
    if (!m_dns.resolveHostname(name)) {
        m_agent->notifyTurnserverDnsFailure();
        createAllocationsAfterTurnserverResolution(false);
    }
}

void ComponentImplementation::handleDnsCompletion()
{
    // Zero results counts as a failure, and allocations then start without TURN addresses.
    IpAddress results[DNS_MAX_RESULTS];
    const uint32_t count = m_dns.getDnsResults(results, DNS_MAX_RESULTS);
    const char* name = m_dns.getServerName();
    if (count == 0) {
        dnsTrace("resolution of \"%s\" for %s failed", name, getTracingName());
        m_agent->notifyTurnserverDnsFailure();
        if (ice_logger != nullptr)
            ice_logger->messageWarning("ICE: DNS failure for hostname \"%s\" - no results", name);
        createAllocationsAfterTurnserverResolution(false);
        return;
    }
    dnsTrace("resolution of \"%s\" for %s succeeded; results: %u", name, getTracingName(), count);
    // Keeps only the first address of each family. For results v6 A, v4 B, v4 C, m_turn_ipv6
    // becomes A and m_turn_ipv4 becomes B, and C is ignored. Slots that are already valid are
    // never overwritten.
    for (uint32_t i = 0; i < count; i++) {
        if (results[i].type == IpAddress::IP_ADDRESS_V4 && !ipAddressIsValid(&m_turn_ipv4))
            m_turn_ipv4 = results[i];
        else if (results[i].type == IpAddress::IP_ADDRESS_V6 && !ipAddressIsValid(&m_turn_ipv6))
            m_turn_ipv6 = results[i];
    }
    // The port in the trace text comes from the first host entry, or is 0 when there are no hosts.
    const uint16_t port = m_configuration.host_count != 0 ? m_configuration.hosts[0].turn_port : 0;
    if (ipAddressIsValid(&m_turn_ipv4))
        dnsTrace("resolution of \"%s\" for %s using IPv4 %I:%u", name, getTracingName(), &m_turn_ipv4, port);
    if (ipAddressIsValid(&m_turn_ipv6))
        dnsTrace("resolution of \"%s\" for %s using IPv6 %#I:%u", name, getTracingName(), &m_turn_ipv6, port);
    createAllocationsAfterTurnserverResolution(true);
}

// Writes a TURN server address into each host entry, picking the family that matches the host's
// base address.
void ComponentImplementation::createAllocationsAfterTurnserverResolution(bool resolved)
{
    if (resolved)
        debugMessage("activate component %u", m_component_id);
    for (uint32_t i = 0; i < m_configuration.host_count; i++) {
        ComponentHostCandidateConfiguration& entry = m_configuration.hosts[i];
        const IpAddress* turn = nullptr;
        if (resolved)
            turn = entry.base_address.type == IpAddress::IP_ADDRESS_V6 ? &m_turn_ipv6 : &m_turn_ipv4;
        // When resolution failed or no address of the right family exists, the host's turn_port is
        // cleared instead of setting an address.
        if (turn != nullptr && ipAddressIsValid(turn))
            entry.turn_address = *turn;
        else
            entry.turn_port = 0;
    }
    createAllocations();
}

// Skips hosts that already have an allocation on the same base address and port, so
// reconfigureHostCandidates can call this again without making duplicates.
void ComponentImplementation::createAllocations()
{
    bool any_turn = false;
    for (uint32_t i = 0; i < m_configuration.host_count; i++) {
        const ComponentHostCandidateConfiguration& entry = m_configuration.hosts[i];
        if (findAllocation(&entry.base_address, entry.base_port) != nullptr)
            continue;
        Allocation* allocation = Allocation::Create(this, &entry);
        // A failed allocation is logged and skipped, and the other hosts still start.
        if (allocation == nullptr) {
            if (ice_logger != nullptr)
                ice_logger->messageError("failed to create allocation for base %I:%u", &entry.base_address,
                                         entry.base_port);
            continue;
        }
        any_turn = any_turn || allocation->usesTurnServer();
        allocation->start();
    }
    // When at least one started allocation uses a TURN server, gathering is not reported here.
    // With no hosts, or only non-TURN allocations, the agent hears at once that gathering is done
    // and pairs are refreshed.
    if (m_configuration.host_count != 0 && any_turn)
        return;
    m_agent->componentCandidateInformationGathered();
    refreshCandidatePairs();
}

// A port of 0 matches any port, so the first allocation on that address in list order is returned.
Allocation* ComponentImplementation::findAllocation(const IpAddress* address, uint16_t port) const
{
    for (Allocation* allocation : m_allocations)
        if (ipAddressesEqual(&allocation->m_base_address, address) && (port == 0 || allocation->m_base_port == port))
            return allocation;
    return nullptr;
}

// Gives the allocation's zero-based position in list order. An allocation not in the list gets the
// list length.
int32_t ComponentImplementation::allocationIndex(const Allocation* allocation) const
{
    int32_t index = 0;
    for (Allocation* a : m_allocations) {
        if (a == allocation)
            return index;
        index++;
    }
    return index;
}

// Each allocation gets four foundation numbers, one per candidate type. For index 2 and a relay
// candidate the result is 1 + 4*2 + 2 = 11, and a host candidate on index 0 gets 1. The numbers
// shift whenever an earlier allocation is removed.
uint32_t ComponentImplementation::computeFoundation(const Allocation* allocation, uint32_t type) const
{
    uint32_t offset = 0;
    switch (type) {
    case IceCandidate::CANDIDATE_TYPE_SRFLX:
        offset = 1;
        break;
    case IceCandidate::CANDIDATE_TYPE_RELAY:
        offset = 2;
        break;
    case IceCandidate::CANDIDATE_TYPE_PRFLX:
        offset = 3;
        break;
    default:
        break;
    }
    return 1 + 4 * static_cast<uint32_t>(allocationIndex(allocation)) + offset;
}

void ComponentImplementation::fillCandidate(ExtendedIceCandidate* out, const Allocation* allocation, uint32_t type,
                                            const IpAddress* address, uint16_t port, const IpAddress* related,
                                            uint16_t relatedPort)
{
    // Zeroes the whole record first, so fields not set below, such as the rest of the foundation
    // string, start cleared.
    memset(out, 0, sizeof(*out));
    IceCandidate& c = out->candidate;
    zq_sprintf(c.foundation, sizeof(c.foundation), "%u", computeFoundation(allocation, type));
    c.type = IceCandidate::CANDIDATE_TYPE(type);
    c.transport = allocation->m_config.transport;
    c.address = *address;
    c.port = port;
    c.relatedAddress = *related;
    c.relatedPort = relatedPort;
    out->vpn = allocation->m_config.vpn;
    out->second_local_preference = allocation->m_config.second_local_preference;
    out->base_address = allocation->m_base_address;
    out->base_port = allocation->m_base_port;
    // Priority comes from type, VPN flag, second local preference and component id, so the same
    // address gets different priorities in different components.
    CandidatePriorityParameters parameters = {type, out->vpn, out->second_local_preference, m_component_id};
    c.priority = calculateCandidatePriority(&parameters);
}

// Emits a host candidate for each allocation and, where allowed, server-reflexive and relay
// candidates after it, never writing more than max (clamped to MAX_CANDIDATES) entries.
uint32_t ComponentImplementation::getExtendedLocalIceCandidates(ExtendedIceCandidate* out, uint32_t max)
{
    if (max > MAX_CANDIDATES)
        max = MAX_CANDIDATES;
    uint32_t count = 0;
    ComponentImplementation* other = m_agent->otherComponent(this);
    for (Allocation* allocation : m_allocations) {
        if (count >= max)
            break;
        IpAddress unspecified;
        ipAddressMakeUnspecified(&unspecified, IpAddress::IP_ADDRESS_V4);
        // Host candidates have an unspecified IPv4 related address and port 0.
        fillCandidate(&out[count++], allocation, IceCandidate::CANDIDATE_TYPE_HOST, &allocation->m_base_address,
                      allocation->m_base_port, &unspecified, 0);
        // Reflexive and relay candidates are given only when there is no other component, or when
        // the other component has an allocation on the same base address with both mapped and
        // relayed addresses valid, which keeps the two components' candidate sets matched.
        bool alike = other == nullptr;
        if (other != nullptr)
            for (Allocation* o : other->m_allocations)
                alike = alike || (ipAddressesEqual(&o->m_base_address, &allocation->m_base_address) &&
                                  o->m_mapped_valid && o->m_relayed_valid);
        if (!alike)
            continue;
        if (allocation->m_mapped_valid && count < max) {
            const bool same_address = ipAddressesEqual(&allocation->m_mapped_address, &allocation->m_base_address);
            // In lyncMode a mapped address equal to the base counts as the same candidate even if
            // the port differs; otherwise both address and port must match before the reflexive
            // candidate is dropped.
            const bool same = m_agent->lyncMode() ? same_address
                                                  : same_address && allocation->m_mapped_port == allocation->m_base_port;
            if (!same)
                fillCandidate(&out[count++], allocation, IceCandidate::CANDIDATE_TYPE_SRFLX,
                              &allocation->m_mapped_address, allocation->m_mapped_port, &allocation->m_base_address,
                              allocation->m_base_port);
        }
        // A relay candidate gives the mapped address as its related address, even when no mapped
        // address is valid.
        if (allocation->m_relayed_valid && count < max)
            fillCandidate(&out[count++], allocation, IceCandidate::CANDIDATE_TYPE_RELAY, &allocation->m_relayed_address,
                          allocation->m_relayed_port, &allocation->m_mapped_address, allocation->m_mapped_port);
    }
    return count;
}

uint32_t ComponentImplementation::getLocalCandidates(IceCandidate* out, uint32_t max)
{
    m_agent->lock(__FILE__, __LINE__);
    // The local buffer holds MAX_CANDIDATES entries, which is safe because
    // getExtendedLocalIceCandidates clamps max to that size; out must still hold max entries.
    ExtendedIceCandidate extended[MAX_CANDIDATES];
    const uint32_t count = getExtendedLocalIceCandidates(extended, max);
    for (uint32_t i = 0; i < count; i++)
        out[i] = extended[i].candidate;
    m_agent->unlock(__FILE__, __LINE__);
    return count;
}

uint32_t ComponentImplementation::getRemoteCandidates(IceCandidate* out, uint32_t max)
{
    m_agent->lock(__FILE__, __LINE__);
    // Copies at most max of the stored remote candidates, in the order they were configured.
    const uint32_t count = m_remote_count < max ? m_remote_count : max;
    for (uint32_t i = 0; i < count; i++)
        out[i] = m_remote[i];
    m_agent->unlock(__FILE__, __LINE__);
    return count;
}

// Reports only allocations that use a TURN server; the caller provides room for max entries.
uint32_t ComponentImplementation::retrieveAllocationState(AllocationState* out, uint32_t max) const
{
    uint32_t count = 0;
    for (Allocation* allocation : m_allocations) {
        if (count >= max)
            break;
        if (!allocation->usesTurnServer())
            continue;
        out[count].base_address = allocation->m_base_address;
        out[count].base_port = allocation->m_base_port;
        out[count].state = allocation->m_state;
        count++;
    }
    return count;
}

bool ComponentImplementation::anyAllocationsFailedToGetRelayCandidates() const
{
    for (Allocation* allocation : m_allocations)
        if (allocation->m_state >= WaitingForReservationToken && allocation->m_state <= CredentialTurnAllocationPending)
            return true;
    return false;
}

bool ComponentImplementation::disconnected() const
{
    // True only when every allocation is Idle or Destroyed, and also when there are no
    // allocations.
    for (Allocation* allocation : m_allocations)
        if (allocation->m_state != Idle && allocation->m_state != Destroyed)
            return false;
    return true;
}

void ComponentImplementation::disconnect()
{
    // Asks every allocation to send its destroy message and logs each one that fails; it does not
    // wait for any result.
    for (Allocation* allocation : m_allocations)
        if (!allocation->sendDestroyMessage() && ice_logger != nullptr)
            ice_logger->messageError("failed to send destroy message for allocation %I:%u",
                                     &allocation->m_base_address, allocation->m_base_port);
}

// Returns false when the agent already has the unreachable flag; otherwise tells the agent and
// returns true.
bool ComponentImplementation::turnserverUnreachable()
{
    if (m_agent->m_failed_turnserver_unreachable)
        return false;
    m_agent->notifyTurnserverUnreachable();
    return true;
}

// Remote candidates ---------------------------------------------------------------------

void ComponentImplementation::configureRemoteCandidates(const IceCandidate* list, uint32_t count,
                                                        bool* significantChange)
{
    m_agent->lock(__FILE__, __LINE__);
    if (!m_agent->m_remote_agent_attributes_set) {
        // Pairs cannot be checked without the remote credentials: refused, not asserted.
        if (ice_logger != nullptr)
            ice_logger->messageWarning("ICE: remote candidates for component %u before the remote credentials; "
                                       "ignored",
                                       m_component_id);
        if (significantChange != nullptr)
            *significantChange = false;
        m_agent->unlock(__FILE__, __LINE__);
        return;
    }
    // Extra candidates beyond MAX_CANDIDATES are dropped without notice.
    if (count > MAX_CANDIDATES)
        count = MAX_CANDIDATES;
    bool significant;
    // An empty list is always significant and first removes every TURN channel. The first
    // non-empty list is not significant, and neither is a shorter list. A list of equal or greater
    // length is significant unless at least one incoming candidate equals one already stored.
    if (count == 0) {
        significant = true;
        destroyAllocationChannels();
    } else if (m_remote_count == 0) {
        significant = false;
    } else if (count < m_remote_count) {
        significant = true;
    } else {
        significant = true;
        for (uint32_t i = 0; i < count && significant; i++)
            for (uint32_t j = 0; j < m_remote_count && significant; j++)
                significant = !sameCandidate(list[i], m_remote[j]);
    }
    debugMessage("configureRemoteCandidates component %u significantChange:%u", m_component_id, significant);
    if (significant) {
        // A significant change marks the time and clears the agent's nominated, completion and
        // exhausted flags, so the agent must compute those again.
        m_agent->m_significant_remote_change_time = zq_timer_now();
        m_agent->m_nominated_information_valid = false;
        m_agent->m_ice_complete_signalled = false;
        m_agent->m_failed_candidates_exhausted = false;
    }
    const bool configured_before = m_remote_configured;
    for (uint32_t i = 0; i < count; i++) {
        m_remote[i] = list[i];
        // Forces a terminator on each copied foundation, because callers can pass strings that are
        // not terminated.
        m_remote[i].foundation[sizeof(m_remote[i].foundation) - 1] = '\0';
        debugMessage("  %02u remote address %I:%u(%d)", i, &m_remote[i].address, m_remote[i].port,
                     m_remote[i].type);
    }
    m_remote_count = count;
    LinkedListLink<CandidatePair>* link = m_all_pairs.m_link_start;
    // The next link is read before the pair may be destroyed, since destroyPair unlinks and frees
    // the current one.
    while (link != nullptr) {
        CandidatePair* pair = link->getOwner();
        link = link->getNext();
        // A peer-reflexive remote matches any new candidate on the same address and port, whatever
        // its type; other pairs need the type to match too.
        const bool peer_reflexive = pair->m_remote.type == IceCandidate::CANDIDATE_TYPE_PRFLX;
        const IceCandidate* match = nullptr;
        for (uint32_t i = 0; i < count && match == nullptr; i++)
            if (m_remote[i].port == pair->m_remote.port && ipAddressesEqual(&m_remote[i].address, &pair->m_remote.address) &&
                (peer_reflexive || m_remote[i].type == pair->m_remote.type))
                match = &m_remote[i];
        if (match != nullptr) {
            if (peer_reflexive) {
                debugMessage("overwriting peer reflexive candidate with one of type %u", match->type);
                // The learned peer-reflexive candidate is replaced by the signalled one, which
                // changes the pair priority, so a valid pair is taken off and put back to keep the
                // valid list sorted by priority.
                pair->m_remote = *match;
                pair->generatePairPriority();
                if (pair->onValidList()) {
                    pair->m_valid_link.remove();
                    insertByPriority(pair, &m_valid_list, &CandidatePair::m_valid_link);
                }
            }
            continue;
        }
        // A pair with no matching candidate is kept only if this is the first configuration, or
        // the pair is peer-reflexive, and in either case the change is not significant.
        if ((configured_before && !peer_reflexive) || significant) {
            debugMessage("destroying (%d/%d) pair for %#I:%u: %#I:%u -> %#I:%u", configured_before, significant,
                         &pair->m_base_address, pair->m_base_port, &pair->m_local.candidate.address,
                         pair->m_local.candidate.port, &pair->m_remote.address, pair->m_remote.port);
            destroyPair(pair);
        }
    }
    refreshCandidatePairs();
    m_remote_configured = true;
    // The first configuration always tells the agent; a later one refreshes the nominated pair
    // only on a significant change.
    if (!configured_before)
        m_agent->componentNominatedCandidate();
    else if (significant)
        refreshNominatedPair();
    if (significantChange != nullptr)
        *significantChange = significant;
    m_agent->unlock(__FILE__, __LINE__);
}

// Compares in order and by position, so the same candidates in a different order are reported as
// different.
bool ComponentImplementation::confirmRemoteCandidates(const IceCandidate* list, uint32_t count)
{
    m_agent->lock(__FILE__, __LINE__);
    bool same = count == m_remote_count;
    for (uint32_t i = 0; i < count && same; i++)
        same = sameCandidate(list[i], m_remote[i]);
    m_agent->unlock(__FILE__, __LINE__);
    return same;
}

void ComponentImplementation::reconfigureHostCandidates(const ComponentHostConfiguration* configuration)
{
    m_agent->lock(__FILE__, __LINE__);
    // Only the first MAX_HOST_CANDIDATES entries are compared and taken.
    const uint32_t count = configuration->count < MAX_HOST_CANDIDATES ? configuration->count : MAX_HOST_CANDIDATES;
    // Compares base, VPN flag and second local preference but not TURN settings, so a list that
    // changes only TURN fields is ignored and the call returns early.
    bool same = count == m_configuration.host_count;
    for (uint32_t i = 0; i < count && same; i++) {
        const ComponentHostCandidateConfiguration& a = configuration->hosts[i];
        const ComponentHostCandidateConfiguration& b = m_configuration.hosts[i];
        same = a.base_port == b.base_port && ipAddressesEqual(&a.base_address, &b.base_address) && a.vpn == b.vpn &&
               a.second_local_preference == b.second_local_preference;
    }
    if (same) {
        m_agent->unlock(__FILE__, __LINE__);
        return;
    }
    debugMessage("reconfiguring component %u", m_component_id);
    LinkedListLink<Allocation>* link = m_allocations.m_link_start;
    // Allocations are matched by base address and port only; an allocation that stays is reused as
    // it is, even if its VPN or preference settings changed.
    while (link != nullptr) {
        Allocation* allocation = link->getOwner();
        link = link->getNext();
        bool kept = false;
        for (uint32_t i = 0; i < count && !kept; i++)
            kept = configuration->hosts[i].base_port == allocation->m_base_port &&
                   ipAddressesEqual(&configuration->hosts[i].base_address, &allocation->m_base_address);
        if (!kept) {
            debugMessage("destroying %u base %#I:%u", m_component_id, &allocation->m_base_address,
                          allocation->m_base_port);
            allocation->destroy();
        }
    }
    uint32_t destroyed_valid = 0;
    const uint32_t before = m_all_pairs.getLength();
    LinkedListLink<CandidatePair>* pair_link = m_all_pairs.m_link_start;
    while (pair_link != nullptr) {
        CandidatePair* pair = pair_link->getOwner();
        pair_link = pair_link->getNext();
        // Drops every pair whose base allocation no longer exists and counts the valid ones lost,
        // which decides below whether the nominated pair must be worked out again.
        if (findAllocation(&pair->m_base_address, pair->m_base_port) == nullptr) {
            destroyed_valid += pair->onValidList();
            destroyPair(pair);
        }
    }
    debugMessage("configured host candidates %u->%u after destroying %u valid pairs", before,
                 m_all_pairs.getLength(), destroyed_valid);
    m_configuration.host_count = count;
    for (uint32_t i = 0; i < count; i++)
        m_configuration.hosts[i] = configuration->hosts[i];
    // createAllocations skips bases that are still allocated, so only new hosts get allocations.
    createAllocations();
    refreshCandidatePairs();
    if (destroyed_valid != 0)
        refreshNominatedPair();
    m_agent->unlock(__FILE__, __LINE__);
}

// Sending -----------------------------------------------------------------------------

bool ComponentImplementation::sendData(const uint8_t* data, uint32_t length, const IpAddress* from, uint16_t fromPort,
                                       const IpAddress* to, uint16_t toPort)
{
    // With no owner or a disconnected agent, the packet is dropped and success is still reported.
    if (m_owner == nullptr || m_agent->m_disconnected)
        return true;
    ice_num_packets_sent.fetch_add(1);
    const uint64_t start = zq_timer_now();
    const bool sent = m_owner->sendData(data, length, from, fromPort, to, toPort);
    const uint64_t took = zq_timer_now() - start;
    if (took >= kSlowSendMs) {
        if (took > m_slow_send_max)
            m_slow_send_max = took;
        // Slow sends are logged less often as they pile up. Starting from a count of 0 and a
        // divisor of 1, slow sends 1 to 10 are each logged, then 20, 30 and on to 100, then 200 to
        // 1000, and so on.
        if (m_slow_sends >= 10 * m_slow_send_divisor)
            m_slow_send_divisor *= 10;
        m_slow_sends++;
        if (m_slow_sends % m_slow_send_divisor == 0 && ice_logger != nullptr)
            ice_logger->messageWarning("ICE component %u: send of %u bytes from %I:%u to %I:%u took %L64u ms (max "
                                       "%L64u ms) (%u)",
                                       m_component_id, length, from, fromPort, to, toPort, took, m_slow_send_max,
                                       m_slow_sends);
    }
    return sent;
}

uint64_t ComponentImplementation::getLastKeepaliveReceivedTime()
{
    m_agent->lock(__FILE__, __LINE__);
    // Returns the later of the last keepalive and the last keepalive response.
    const uint64_t t = m_last_keepalive_received > m_last_keepalive_response_received
                           ? m_last_keepalive_received
                           : m_last_keepalive_response_received;
    m_agent->unlock(__FILE__, __LINE__);
    return t;
}

bool ComponentImplementation::bindRemoteAddress(const IpAddress* base, const IpAddress* remote, uint16_t remotePort)
{
    m_agent->lock(__FILE__, __LINE__);
    // Uses the first allocation on that base address, with any port.
    Allocation* allocation = findAllocation(base, 0);
    bool bound = false;
    if (allocation != nullptr) {
        // A base without a live TURN allocation has no channel to bind.
        if (allocation->findChannel(remote, remotePort) != nullptr)
            bound = true;
        else if (allocation->usesTurnServer() && allocation->m_state != Destroyed)
            bound = allocation->findOrBindChannel(remote, remotePort) != nullptr;
    }
    m_agent->unlock(__FILE__, __LINE__);
    return bound;
}

uint32_t ComponentImplementation::enumerateBoundAddresses(const IpAddress* base, ComponentBoundAddressVisitor* visitor)
{
    m_agent->lock(__FILE__, __LINE__);
    uint32_t count = 0;
    const Allocation* allocation = findAllocation(base, 0);
    if (allocation != nullptr)
        for (const Channel* channel : allocation->m_channels) {
            // Channels that have never succeeded and have no usable time are not counted.
            if (channel->m_last_success == 0 && channel->m_usable_time == 0)
                continue;
            count++;
            // A null visitor makes this a pure count of the bound channels.
            if (visitor == nullptr)
                continue;
            ComponentBoundAddressVisitor::Info info;
            info.turn_address = allocation->m_server_address;
            info.turn_port = allocation->m_server_port;
            info.peer_address = channel->m_peer;
            info.peer_port = channel->m_peer_port;
            info.channel_number = channel->m_number;
            visitor->visit(&info);
        }
    m_agent->unlock(__FILE__, __LINE__);
    return count;
}

void ComponentImplementation::destroyAllocationChannels()
{
    // Channels are removed first, then every pair is set back to channel number 0.
    for (Allocation* allocation : m_allocations)
        allocation->destroyChannels();
    // Pairs that ran through a channel would point at numbers that no longer exist.
    for (CandidatePair* pair : m_all_pairs)
        pair->setChannelNumber(0);
}

bool ComponentImplementation::getResolvedTurnserverAddress(IpAddress* out)
{
    m_agent->lock(__FILE__, __LINE__);
    bool found = true;
    // Prefers the IPv4 address when both families were resolved.
    if (ipAddressIsValid(&m_turn_ipv4))
        *out = m_turn_ipv4;
    else if (ipAddressIsValid(&m_turn_ipv6))
        *out = m_turn_ipv6;
    else
        found = false;
    m_agent->unlock(__FILE__, __LINE__);
    return found;
}

bool ComponentImplementation::setActiveDestination(const IpAddress* base, uint16_t basePort,
                                                   const IpAddress* destination, uint16_t destinationPort)
{
    m_agent->lock(__FILE__, __LINE__);
    // Needs the exact base address and port; the allocation must use TCP transport, and the
    // request goes out at once only when the transaction is created.
    Allocation* allocation = findAllocation(base, basePort);
    bool sent = false;
    if (allocation == nullptr) {
        if (ice_logger != nullptr)
            ice_logger->messageError("ICE: setActiveDestination function called for unknown allocation %I:%u", base,
                                     basePort);
    } else if (!allocation->isTcpTransport()) {
        if (ice_logger != nullptr)
            ice_logger->messageError("ICE: setActiveDestination function should only be called for TCP components");
    } else if (Transaction* t = createSetActiveDestination(allocation, destination, destinationPort)) {
        allocation->m_set_active_destination_sent = zq_timer_now();
        t->sendData(false);
        sent = true;
    }
    m_agent->unlock(__FILE__, __LINE__);
    return sent;
}

// Agent lock held (completion).
bool ComponentImplementation::setActiveDestinationForChannel(const IpAddress* base, uint16_t basePort,
                                                             uint16_t channelNumber)
{
    // Looks up the channel by number and sends the set-active-destination request to that
    // channel's peer, stamping the send time just as setActiveDestination does.
    Allocation* allocation = findAllocation(base, basePort);
    if (allocation == nullptr) {
        if (ice_logger != nullptr)
            ice_logger->messageError("could not find allocation for %I:%u setting active destination", base, basePort);
        return false;
    }
    Channel* channel = allocation->findChannelByNumber(channelNumber);
    if (channel == nullptr) {
        if (ice_logger != nullptr)
            ice_logger->messageError("could not find channel 0x%04X of allocation %I:%u setting active destination",
                                     channelNumber, base, basePort);
        return false;
    }
    Transaction* t = createSetActiveDestination(allocation, &channel->m_peer, channel->m_peer_port);
    if (t == nullptr)
        return false;
    allocation->m_set_active_destination_sent = zq_timer_now();
    t->sendData(false);
    return true;
}

} // namespace Ice
