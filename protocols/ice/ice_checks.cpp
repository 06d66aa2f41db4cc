// Candidate pairs, paced and triggered checks, incoming Binding requests and responses,
// peer-reflexive candidates and nomination.
#include "common/logging/logging_interface.h"
#include "common/memory_allocator/memory_allocator_interface.h"
#include "common/text_utils/zq_printf.h"
#include "common/zq_timer/zq_timer.h"
#include "protocols/ice/ice_agent.h"
#include "protocols/ice/ice_component.h"
#include "protocols/ice/ice_globals.h"

#include <cstdlib>
#include <cstring>
#include <new>

namespace Ice {

namespace {

// Prefix looked for at the start of a success response's SOFTWARE attribute. The decimal number
// that follows it is read as the transmission count of the check, so the retransmission delay can
// be taken out of the measured round trip.
const char kRttSoftwarePrefix[] = "Tallowmere";

// Port is compared first, so a port mismatch settles the answer without an address comparison.
// Both port and address must match for a true result.
bool sameTransport(const IpAddress* a, uint16_t a_port, const IpAddress* b, uint16_t b_port)
{
    return a_port == b_port && ipAddressesEqual(a, b);
}

// Case-blind search for "Unauthorized" in an error reason.
bool mentionsUnauthorized(const char* reason)
{
    // The search word is all lowercase. ORing an input byte with 0x20 maps only the same letter in
    // either case onto each of its bytes, so "UNAUTHORIZED", "Unauthorized" and "unauthorized" all
    // match.
    static const char word[] = "unauthorized";
    // Every start position is tried, so the word is found anywhere in the reason text. An empty
    // reason never enters the loop and yields false.
    for (const char* p = reason; *p != '\0'; p++) {
        size_t i = 0;
        while (word[i] != '\0' && p[i] != '\0' && (p[i] | 0x20) == word[i])
            i++;
        // Only a run of all twelve letters reaches the terminator of the search word. A match cut
        // short by the end of the reason stops with the search word unfinished and does not count.
        if (word[i] == '\0')
            return true;
    }
    return false;
}

} // namespace

// Returns how long after the first transmission the n-th transmission of a check goes out. Each
// gap doubles and adds 50 ms. With an initial interval I: n of 0 or 1 gives 0, n=2 gives I, and
// n=3 gives I + (2I+50) = 3I+50.
uint64_t checkTransmissionOffset(uint32_t n)
{
    uint64_t offset = 0;
    uint64_t gap = TRANSACTION_INITIAL_INTERVAL_MS;
    for (uint32_t k = 1; k < n; k++) {
        offset += gap;
        gap = gap * 2 + 50;
    }
    return offset;
}

// Pair priority as 2^32*MIN(G,D) + 2*MAX(G,D) + (G>D ? 1 : 0), where G is the controlling side's
// candidate priority and D the controlled side's. For example, G=5 and D=3 give 3*2^32 + 10 + 1.
// Both values are widened to 64 bits before the shift and the multiply.
uint64_t pairPriority(uint32_t controlling, uint32_t controlled)
{
    const uint64_t g = controlling;
    const uint64_t d = controlled;
    return (uint64_t(1) << 32) * (g < d ? g : d) + 2 * (g > d ? g : d) + (g > d ? 1 : 0);
}

// Pairs ---------------------------------------------------------------------------------

CandidatePair::CandidatePair(ComponentImplementation* component, const ExtendedIceCandidate* local,
                             const IceCandidate* remote, const char* file, uint32_t line)
    : m_component(component), m_local(*local), m_remote(*remote), m_base_address(local->base_address),
      m_base_port(local->base_port), m_created_line(line)
{
    // The creating file name is formatted into the fixed buffer, with the buffer size as the
    // bound.
    zq_sprintf(m_created_file, sizeof(m_created_file), "%s", file);
    // The priority is computed in the constructor, after the initializer list has set m_component
    // and m_base_address, because the computation reads the agent's role and looks up the
    // allocation by base.
    generatePairPriority();
}

// The constructor is private, so this is the only way to make a pair. Memory comes from
// ice_allocator and the object is built in place; on allocation failure the result is null. A pair
// made here must be released with destroy(), never with delete.
CandidatePair* CandidatePair::Create(ComponentImplementation* component, const ExtendedIceCandidate* local,
                                     const IceCandidate* remote, const char* file, uint32_t line)
{
    void* memory = ice_allocator->allocateDynamic(sizeof(CandidatePair), "Ice::CandidatePair");
    if (memory == nullptr)
        return nullptr;
    return new (memory) CandidatePair(component, local, remote, file, line);
}

// The pair is unlinked from the all-pairs list, the check list or triggered queue, and the valid
// list before its memory is freed, so no list keeps a link into released memory. The in-flight
// transaction and the component's selected pair are not touched here; destroyPair handles those.
void CandidatePair::destroy()
{
    m_all_link.remove();
    m_check_link.remove();
    m_valid_link.remove();
    this->~CandidatePair();
    ice_allocator->releaseDynamic(this);
}

// When the agent is controlling, the local candidate plays G; otherwise the remote does. A
// foundation value is then added: computeFoundation when an allocation exists for the base,
// otherwise the local foundation parsed as decimal (a non-numeric foundation gives 0). Example:
// controlling, local 100, remote 200, foundation "8" gives 100*2^32 + 400 + 0 + 8.
void CandidatePair::generatePairPriority()
{
    const bool controlling = m_component->m_agent->isControlling();
    const uint32_t local = m_local.candidate.priority;
    const uint32_t remote = m_remote.priority;
    uint64_t priority = controlling ? pairPriority(local, remote) : pairPriority(remote, local);
    const Allocation* allocation = m_component->findAllocation(&m_base_address, m_base_port);
    priority += allocation != nullptr ? m_component->computeFoundation(allocation, m_local.candidate.type)
                                      : strtoul(m_local.candidate.foundation, nullptr, 10);
    m_priority = priority;
}

// Only addresses and ports are compared; priority and foundation are ignored. With types set, both
// candidate types must also match.
bool CandidatePair::equals(const IceCandidate* local, const IceCandidate* remote, bool types) const
{
    return sameTransport(&m_local.candidate.address, m_local.candidate.port, &local->address, local->port) &&
           sameTransport(&m_remote.address, m_remote.port, &remote->address, remote->port) &&
           (!types || (m_local.candidate.type == local->type && m_remote.type == remote->type));
}

bool CandidatePair::equals(const CandidatePair* other, bool types) const
{
    return equals(&other->m_local.candidate, &other->m_remote, types);
}

// Keeps copies of the displaced pair's candidates and priority, because createCandidatePair
// destroys that pair immediately after this call.
void CandidatePair::prunedOther(const CandidatePair* other)
{
    m_pruned = true;
    m_pruned_local = other->m_local.candidate;
    m_pruned_remote = other->m_remote;
    m_pruned_priority = other->m_priority;
}

// Sets the state and keeps list membership in step with it. The line argument is ignored.
void CandidatePair::setStateWrapped(CandidatePairState state, uint32_t line)
{
    (void)line;
    m_state = state;
    switch (state) {
    case Frozen:
    case Waiting:
        // A pair that is Frozen or Waiting leaves the valid list but keeps its place on the check
        // list or triggered queue.
        m_valid_link.remove();
        break;
    case InProgress:
        // A pair with a check in flight leaves both the check queues and the valid list.
        m_check_link.remove();
        m_valid_link.remove();
        break;
    // On success the time of success is stamped and keepalive failures are cleared; list
    // membership is left unchanged.
    case Succeeded:
        m_first_succeeded = zq_timer_now();
        m_keepalive_failure = 0;
        break;
    // Failure unlinks the pair from the check queues and the valid list, ends any in-flight check
    // and clears the first-success time.
    case Failed:
        m_check_link.remove();
        m_valid_link.remove();
        // The transaction is only flagged finished, not freed, and the pair drops its pointer to
        // it.
        if (m_transaction != nullptr)
            m_transaction->m_finished = true;
        m_transaction = nullptr;
        m_first_succeeded = 0;
        break;
    }
}

// Reports true when a check is already in flight, without sending a second one. Otherwise the
// result is true only if createConnectivityCheck returns a transaction.
bool CandidatePair::sendIceConnectivityCheckMessage()
{
    if (m_transaction != nullptr)
        return true;
    return m_component->createConnectivityCheck(this) != nullptr;
}

// Flags the in-flight transaction finished and clears m_selected_pair when it points to this pair
// before freeing, so neither is left pointing at released memory.
void ComponentImplementation::destroyPair(CandidatePair* pair)
{
    if (pair->m_transaction != nullptr)
        pair->m_transaction->m_finished = true;
    if (m_selected_pair == pair)
        m_selected_pair = nullptr;
    pair->destroy();
}

// Keeps a list in descending m_priority order. The new pair goes before the first pair whose
// priority is strictly lower, so equal priorities stay in arrival order: inserting 5 into 9,5,5,2
// gives 9,5,5,5,2. The member-pointer argument lets one routine serve all three lists. The given
// link must not already be on a list.
void ComponentImplementation::insertByPriority(CandidatePair* pair, LinkedList<CandidatePair>* list,
                                               LinkedListLink<CandidatePair> CandidatePair::*link)
{
    for (LinkedListLink<CandidatePair>* at = list->m_link_start; at != nullptr; at = at->getNext()) {
        if (at->getOwner()->m_priority < pair->m_priority) {
            (pair->*link).addBefore(at);
            return;
        }
    }
    (pair->*link).addToEnd(list);
}

void ComponentImplementation::addPairToCandidateCheckList(CandidatePair* pair)
{
    // Unlinking first lets a pair move here from the triggered queue, or be re-sorted, without
    // sitting on two lists at once.
    pair->m_check_link.remove();
    insertByPriority(pair, &m_check_list, &CandidatePair::m_check_link);
}

// Calling this twice is harmless: a pair already on the valid list is left where it is.
void ComponentImplementation::ensureCandidateOnValidList(CandidatePair* pair)
{
    if (pair->onValidList())
        return;
    insertByPriority(pair, &m_valid_list, &CandidatePair::m_valid_link);
    debugMessage("candidate on valid list for %I:%u (channel %X) local %I:%u(%d) remote %I:%u(%d) state %d%s",
                 &pair->m_base_address, pair->m_base_port, pair->m_channel_number, &pair->m_local.candidate.address,
                 pair->m_local.candidate.port, pair->m_local.candidate.type, &pair->m_remote.address,
                 pair->m_remote.port, pair->m_remote.type, pair->m_state, pair->m_nominated ? " nominated" : "");
}

// Creates a pair and puts it on the all-pairs list and the check list. For a server-reflexive
// local, the pair is compared by its base. If an equal pair is already on the check list, the
// lower-priority one is discarded and the caller may receive the older pair instead of a new one.
// Returns null only when allocation fails.
CandidatePair* ComponentImplementation::createCandidatePair(const ExtendedIceCandidate* local,
                                                            const IceCandidate* remote, const char* file, uint32_t line)
{
    CandidatePair* pair = CandidatePair::Create(this, local, remote, file, line);
    if (pair == nullptr)
        return nullptr;
    // While the duplicate search runs, the new pair's local address and port are replaced by the
    // base, so the comparison sees the transport the check is sent from.
    if (local->candidate.type == IceCandidate::CANDIDATE_TYPE_SRFLX) {
        // Checked from its base (RFC 5245 pruning): one pair per base and remote.
        pair->m_local.candidate.address = local->base_address;
        pair->m_local.candidate.port = local->base_port;
        // Only the check list is searched, and candidate types are ignored in the comparison.
        for (CandidatePair* existing : m_check_list) {
            if (!existing->equals(pair, false))
                continue;
            if (existing->m_priority < pair->m_priority) {
                debugMessage("createCandidatePair prune old %I:%u(%d) -> %I:%u(%d) for component %u %I:%u",
                             &existing->m_local.candidate.address, existing->m_local.candidate.port,
                             existing->m_local.candidate.type, &existing->m_remote.address, existing->m_remote.port,
                             existing->m_remote.type, m_component_id, &pair->m_base_address, pair->m_base_port);
                // The new pair outranks the existing one, so it records the existing pair's
                // details before that pair is destroyed. The loop stops at once because the pair
                // just freed was the current element.
                pair->prunedOther(existing);
                destroyPair(existing);
                break;
            }
            debugMessage("createCandidatePair prune new for %I:%u(%d) -> %I:%u(%d) for component %u %I:%u",
                         &local->candidate.address, local->candidate.port, local->candidate.type, &remote->address,
                         remote->port, remote->type, m_component_id, &pair->m_base_address, pair->m_base_port);
            // The existing pair wins, including on equal priority. The new pair is discarded and
            // the existing pair, already on its lists, is returned, leaving m_candidates_exhausted
            // unchanged.
            pair->destroy();
            return existing;
        }
        // Restores the full server-reflexive local candidate after the comparison by base.
        pair->m_local = *local;
    }
    // The new pair starts Frozen and is ordered by priority on both lists.
    insertByPriority(pair, &m_all_pairs, &CandidatePair::m_all_link);
    insertByPriority(pair, &m_check_list, &CandidatePair::m_check_link);
    // A new pair means exhaustion has to be evaluated again, and the agent notified again if every
    // pair later fails.
    m_candidates_exhausted = false;
    return pair;
}

// Requires an exact match of both transports and both types. The first match in priority order is
// returned.
CandidatePair* ComponentImplementation::findCandidatePair(const IceCandidate* local, const IceCandidate* remote) const
{
    for (CandidatePair* pair : m_all_pairs)
        if (pair->equals(local, remote, true))
            return pair;
    return nullptr;
}

// Maps a transaction back to the pair whose check it is. Null means no pair holds that
// transaction.
CandidatePair* ComponentImplementation::findCandidatePair(const Transaction* transaction) const
{
    for (CandidatePair* pair : m_all_pairs)
        if (pair->m_transaction == transaction)
            return pair;
    return nullptr;
}

// Pairs every local candidate with every remote of the same address family that has no exact pair
// yet. It skips locals without an allocation, relays whose allocation is Destroyed, and
// TCP-passive bases. If any pairs exist afterwards, it runs one round of checks.
void ComponentImplementation::refreshCandidatePairs()
{
    debugMessage("refreshCandidatePairs");
    // The local candidates are copied onto the stack, at most MAX_CANDIDATES of them.
    ExtendedIceCandidate locals[MAX_CANDIDATES];
    const uint32_t local_count = getExtendedLocalIceCandidates(locals, MAX_CANDIDATES);
    for (uint32_t i = 0; i < local_count; i++) {
        const ExtendedIceCandidate& local = locals[i];
        for (uint32_t r = 0; r < m_remote_count; r++) {
            const IceCandidate& remote = m_remote[r];
            // An IPv4 local is never paired with an IPv6 remote, or the other way round.
            if (remote.address.type != local.candidate.address.type)
                continue;
            if (findCandidatePair(&local.candidate, &remote) != nullptr)
                continue;
            Allocation* allocation = findAllocation(&local.base_address, local.base_port);
            if (allocation == nullptr) {
                debugMessage("allocation == NULL (%s:%u)", local.candidate.foundation, local.base_port);
                continue;
            }
            if (local.candidate.type == IceCandidate::CANDIDATE_TYPE_RELAY && allocation->m_state == Destroyed) {
                debugMessage("allocation for relay candidate %#I:%u not active", &local.base_address, local.base_port);
                continue;
            }
            // TCP-passive bases pair only with remotes that reached them; no TCP state exists here.
            if (allocation->isTcpTransport() && allocation->m_config.transport == IceCandidate::CANDIDATE_TRANSPORT_TCP_PASSIVE)
                continue;
            // A relayed local side reaches the remote through a channel of its allocation.
            Channel* channel = nullptr;
            // Channels are used for relays on UDP allocations and on MS edge servers. A TCP relay
            // on any other server gets no channel and uses channel number 0.
            if (local.candidate.type == IceCandidate::CANDIDATE_TYPE_RELAY &&
                (!allocation->isTcpTransport() || allocation->isMsEdgeServer()))
                channel = allocation->findOrBindChannel(&remote.address, remote.port);
            // When no channel is found or bound, the pair is created anyway with channel number 0.
            const uint16_t channel_number = channel != nullptr ? channel->m_number : 0;
            debugMessage("new candidate pair (base %I:%u) %I:%u(%d) to %I:%u(%d) channel %X", &local.base_address,
                         local.base_port, &local.candidate.address, local.candidate.port, local.candidate.type,
                         &remote.address, remote.port, remote.type, channel_number);
            // When pruning returns an older pair, that older pair receives this channel number.
            CandidatePair* created = createCandidatePair(&local, &remote, __FILE__, __LINE__);
            if (created == nullptr)
                traceMessage("couldn't create candidate pair");
            else
                created->setChannelNumber(channel_number);
        }
    }
    if (m_all_pairs.getLength() != 0) {
        debugMessage("state candidate checks - %u candidates", m_all_pairs.getLength());
        performChecks();
    }
}

// Checks --------------------------------------------------------------------------------

bool ComponentImplementation::performTriggeredCheck()
{
    // The triggered queue is served before anything else, head first. The result is false only
    // when the queue is empty; otherwise it is true even if sending failed, and the pacing timer
    // is re-armed in both cases.
    CandidatePair* pair = m_triggered_queue.getStart();
    if (pair == nullptr)
        return false;
    debugMessage("performing triggered check");
    // On success the pair moves to the check list and is marked InProgress. On failure it stays at
    // the head of the triggered queue, so the next timer tick tries it again.
    if (pair->sendIceConnectivityCheckMessage()) {
        addPairToCandidateCheckList(pair);
        pair->setStateWrapped(InProgress, __LINE__);
    }
    setCheckTimer();
    return true;
}

void ComponentImplementation::performChecks()
{
    // At most one new check is started per call: a triggered check when one is queued, otherwise
    // the highest-priority Waiting or Frozen pair with no transaction.
    if (performTriggeredCheck())
        return;
    bool chosen = false;
    for (CandidatePair* pair : m_check_list) {
        if (pair->m_transaction != nullptr || (pair->m_state != Waiting && pair->m_state != Frozen))
            continue;
        // A Frozen pair is first thawed to Waiting before its check is sent.
        if (pair->m_state == Frozen)
            pair->setStateWrapped(Waiting, __LINE__);
        // The pair counts as chosen even if sending fails. The timer is re-armed and the pair,
        // still Waiting, is tried again on the next tick.
        chosen = true;
        if (pair->sendIceConnectivityCheckMessage())
            pair->setStateWrapped(InProgress, __LINE__);
        break;
    }
    bool checking = false;
    const uint64_t now = zq_timer_now();
    // Every InProgress pair whose check is older than CHECK_IN_PROGRESS_LIMIT_MS, measured from
    // m_check_creation, is failed; the remaining InProgress pairs keep the timer running.
    for (CandidatePair* pair : m_all_pairs) {
        if (pair->m_state != InProgress)
            continue;
        if (now - pair->m_check_creation > CHECK_IN_PROGRESS_LIMIT_MS)
            pair->setStateWrapped(Failed, __LINE__);
        else
            checking = true;
    }
    // With nothing sent and nothing in progress, pacing stops and the component checks whether
    // every pair has failed.
    if (chosen || checking)
        setCheckTimer();
    else
        checkForCandidateExhaustion();
}

void ComponentImplementation::setCheckTimer()
{
    // Each paced step is CHECK_PACING_MS after the moment of this call.
    m_check_timer->set(zq_timer_now() + CHECK_PACING_MS, checkTimerFn, this);
}

void ComponentImplementation::checkTimerFn(void* argument)
{
    // No check work is done on the timer path: it sets the fired flag and calls queueLocked, both
    // under the ICE list lock.
    ComponentImplementation* component = static_cast<ComponentImplementation*>(argument);
    ICE_LIST_LOCK();
    component->m_check_timer_fired.store(true);
    component->queueLocked();
    ICE_LIST_UNLOCK();
}

void ComponentImplementation::checkForCandidateExhaustion()
{
    // The agent is notified once per exhaustion; createCandidatePair clears the flag. An empty
    // pair list never counts as exhausted.
    if (m_candidates_exhausted || m_all_pairs.getLength() == 0)
        return;
    // A single pair that has not failed is enough to keep waiting.
    for (CandidatePair* pair : m_all_pairs)
        if (pair->m_state != Failed)
            return;
    m_candidates_exhausted = true;
    m_agent->notifyCandidatesExhausted();
}

void ComponentImplementation::refreshNominatedPair()
{
    // Counts valid pairs whose nomination is both sent and answered. Each valid pair not yet
    // nominated is marked nominated, queued for a triggered check, and the check is run at once.
    uint32_t counted = 0;
    LinkedListLink<CandidatePair>* link = m_valid_list.m_link_start;
    while (link != nullptr) {
        CandidatePair* pair = link->getOwner();
        // The next link is read before the body runs, because the triggered check marks a pair
        // InProgress and that removes it from the valid list. Without this the walk would follow a
        // link that has been unlinked.
        link = link->getNext();
        const char* what;
        if (pair->m_nominated && pair->m_nomination_answered) {
            counted++;
            what = "final check OK";
        } else if (pair->m_nominated) {
            what = "awaiting reply";
        } else {
            what = "sending triggered check";
        }
        debugMessage("nominated pair base (%#I:%u) %#I:%u(%d) -> %#I:%u(%d) %s", &pair->m_base_address,
                     pair->m_base_port, &pair->m_local.candidate.address, pair->m_local.candidate.port,
                     pair->m_local.candidate.type, &pair->m_remote.address, pair->m_remote.port, pair->m_remote.type,
                     what);
        if (!pair->m_nominated) {
            pair->m_nominated = true;
            pair->m_check_link.remove();
            // The pair goes to the tail of the triggered queue, so performTriggeredCheck serves
            // whichever pair is at the head, not necessarily this one.
            pair->m_check_link.addToEnd(&m_triggered_queue);
            performTriggeredCheck();
        }
    }
    debugMessage("refreshNominatedPair component:%u validLength:%u nominated:%u", m_component_id,
                 m_valid_list.getLength(), counted);
    // Example: a valid list of A (nominated and answered) and B (not nominated) gives a count of
    // 1, so B is queued for a check and the agent is told a nominated candidate exists.
    if (counted != 0)
        m_agent->componentNominatedCandidate();
    else
        checkForCandidateExhaustion();
}

void ComponentImplementation::nominatePair(CandidatePair* pair, const Stun::Message* response, const char* file,
                                           uint32_t line)
{
    debugMessage("nominate pair [%#I:%u(%d), %#I:%u(%d)] was state %d", &pair->m_local.candidate.address,
                 pair->m_local.candidate.port, pair->m_local.candidate.type, &pair->m_remote.address,
                 pair->m_remote.port, pair->m_remote.type, pair->m_state);
    debugMessage("nominate pair base %#I:%u/%#I:%u pri %u from %s:%d", &pair->m_base_address, pair->m_base_port,
                 &pair->m_local.candidate.address, pair->m_local.candidate.port, pair->m_local.candidate.priority, file,
                 line);
    // The TCP connection id is taken from the message that completed the nomination.
    pair->setTcpConnectionId(response->getTcpConnectionId());
    pair->setStateWrapped(Succeeded, __LINE__);
    // The pair must be on the valid list before refreshNominatedPair runs, or it would not be
    // counted.
    ensureCandidateOnValidList(pair);
    pair->leaveCheckQueues();
    pair->m_nominated = true;
    pair->m_nomination_answered = true;
    refreshNominatedPair();
}

void ComponentImplementation::logValidCandidates(const char* prefix)
{
    // Without a logger this does nothing.
    if (ice_logger == nullptr)
        return;
    ice_logger->messageInfo("%s valid candidates component %u", prefix, m_component_id);
    uint32_t index = 0;
    // One line per valid pair: index, state, nominated and answered flags, priority, local, remote
    // and base.
    for (CandidatePair* pair : m_valid_list)
        ice_logger->messageInfo("  %02u %d/%d/%d %L64u %#I:%u(%d) to %#I:%u(%d) base %#I:%u", index++, pair->m_state,
                                pair->m_nominated, pair->m_nomination_answered, pair->m_priority,
                                &pair->m_local.candidate.address, pair->m_local.candidate.port,
                                pair->m_local.candidate.type, &pair->m_remote.address, pair->m_remote.port,
                                pair->m_remote.type, &pair->m_base_address, pair->m_base_port);
}

// Incoming requests ---------------------------------------------------------------------

void ComponentImplementation::handleStunBindingRequest(const Stun::Message* message, const IpAddress* local,
                                                       uint16_t localPort, const IpAddress* remote,
                                                       uint16_t remotePort, Channel* channel)
{
    // Matches the request to a pair. Requests that came through a channel match by channel number;
    // others match by the remote transport only, ignoring the local side. The first match in
    // priority order is used.
    const bool use_candidate = message->findAttributeFlag(Stun::UseCandidate);
    const uint16_t channel_number = channel != nullptr ? channel->m_number : 0;
    CandidatePair* pair = nullptr;
    for (CandidatePair* candidate : m_all_pairs)
        if (channel != nullptr ? candidate->m_channel_number == channel_number
                               : sameTransport(&candidate->m_remote.address, candidate->m_remote.port, remote,
                                               remotePort)) {
            pair = candidate;
            break;
        }
    if (pair != nullptr) {
        debugMessage("STUN BINDING REQUEST use_candidate:%u %I:%u channel:%X controlling:%u candidate->m_state:%u",
                     use_candidate, remote, remotePort, channel_number, m_agent->isControlling(), pair->m_state);
        // The pair keeps the TCP connection id carried by the latest request.
        pair->setTcpConnectionId(message->getTcpConnectionId());
        // USE-CANDIDATE counts as a keepalive. How the flag nominates depends on the mode and
        // role; a controlling agent outside lync mode does not nominate from it.
        if (use_candidate) {
            if (m_owner != nullptr)
                m_owner->keepaliveReceived();
            m_last_keepalive_received = zq_timer_now();
            // In lync mode the pair is nominated at once, whatever its state. m_state is set
            // directly, so the first-success time is not stamped and the lists are not adjusted by
            // setStateWrapped.
            if (m_agent->lyncMode()) {
                pair->m_state = Succeeded;
                ensureCandidateOnValidList(pair);
                pair->leaveCheckQueues();
                pair->m_nominated = true;
                pair->m_nomination_answered = true;
                refreshNominatedPair();
            } else if (!m_agent->isControlling()) {
                // With the pair's own check still running, only the nominated flag is set; the
                // nomination is completed later.
                if (pair->m_state == InProgress) {
                    debugMessage("candidate in progress nominated %d/%d->1/%d", pair->m_nominated,
                                 pair->m_nomination_answered, pair->m_nomination_answered);
                    pair->m_nominated = true;
                } else if (pair->m_state == Succeeded) {
                    ensureCandidateOnValidList(pair);
                    pair->leaveCheckQueues();
                    pair->m_nominated = true;
                    pair->m_nomination_answered = true;
                    refreshNominatedPair();
                }
            }
        }
        // Every request from a known pair gets a response that names that pair.
        respondToConnectivityCheck(message, local, localPort, remote, remotePort, pair, channel);
        return;
    }
    // An unknown sender becomes a peer-reflexive remote. Without an allocation on the receiving
    // transport, the request is dropped with no response.
    Allocation* allocation = findAllocation(local, localPort);
    if (allocation == nullptr)
        return;
    // If the PRIORITY attribute is missing, the priority stays 0.
    uint32_t priority = 0;
    (void)message->findAttributeU32(Stun::Priority, &priority);
    IceCandidate remote_candidate;
    memset(&remote_candidate, 0, sizeof(remote_candidate));
    // The foundation is 4*(allocation index + 1): index 0 gives "4" and index 2 gives "12".
    zq_sprintf(remote_candidate.foundation, sizeof(remote_candidate.foundation), "%u",
               4 * (static_cast<uint32_t>(allocationIndex(allocation)) + 1));
    remote_candidate.priority = priority;
    remote_candidate.type = IceCandidate::CANDIDATE_TYPE_PRFLX;
    remote_candidate.transport = IceCandidate::CANDIDATE_TRANSPORT_UDP;
    remote_candidate.address = *remote;
    remote_candidate.port = remotePort;
    ipAddressMakeInvalid(&remote_candidate.relatedAddress);
    ExtendedIceCandidate local_candidate;
    IpAddress unspecified;
    ipAddressMakeUnspecified(&unspecified, IpAddress::IP_ADDRESS_V4);
    // A request through a channel pairs with the relayed candidate, and needs both the relayed and
    // the mapped addresses. If either is unknown, the request is dropped with no response.
    // Otherwise the host base is used, with an unspecified IPv4 related address.
    if (channel != nullptr) {
        if (!allocation->m_relayed_valid || !allocation->m_mapped_valid) {
            if (ice_logger != nullptr)
                ice_logger->messageError("relay/mapped %d/%d when Binding Request received from %I:%u channel %X to "
                                         "%I:%u",
                                         allocation->m_relayed_valid, allocation->m_mapped_valid, remote, remotePort,
                                         channel_number, local, localPort);
            return;
        }
        fillCandidate(&local_candidate, allocation, IceCandidate::CANDIDATE_TYPE_RELAY, &allocation->m_relayed_address,
                      allocation->m_relayed_port, &allocation->m_mapped_address, allocation->m_mapped_port);
    } else {
        fillCandidate(&local_candidate, allocation, IceCandidate::CANDIDATE_TYPE_HOST, &allocation->m_base_address,
                      allocation->m_base_port, &unspecified, 0);
    }
    if (findCandidatePair(&local_candidate.candidate, &remote_candidate) != nullptr) {
        debugMessage("pre existing candidate for %I:%u local %I:%u remote %I:%u", local, localPort,
                     &local_candidate.candidate.address, local_candidate.candidate.port, remote, remotePort);
    } else {
        debugMessage("new candidate for %I:%u local %I:%u(%d) remote %I:%u(%d)", local, localPort,
                     &local_candidate.candidate.address, local_candidate.candidate.port, local_candidate.candidate.type,
                     remote, remotePort, remote_candidate.type);
        // The local here is a relay or a host, never server-reflexive, so the pruning path does
        // not apply and a non-null result is a new pair.
        CandidatePair* created = createCandidatePair(&local_candidate, &remote_candidate, __FILE__, __LINE__);
        if (created != nullptr) {
            created->setTcpConnectionId(message->getTcpConnectionId());
            created->setChannelNumber(channel_number);
            // The new pair is moved from the check list to the tail of the triggered queue before
            // the triggered check runs.
            created->m_check_link.remove();
            created->m_check_link.addToEnd(&m_triggered_queue);
            traceMessage("new triggered candidate for %I:%u (channel %X) local %I:%u(%d) remote %I:%u(%d) state %d%s",
                         local, localPort, channel_number, &local_candidate.candidate.address, local_candidate.candidate.port,
                         local_candidate.candidate.type, remote, remotePort, remote_candidate.type, created->m_state,
                         "");
            performTriggeredCheck();
        }
    }
    debugMessage("STUN BINDING REQUEST use_candidate:%u %I:%u channel:%X controlling:%u", use_candidate, remote,
                 remotePort, channel_number, m_agent->isControlling());
    // No pair is passed, since none was matched when the request arrived.
    respondToConnectivityCheck(message, local, localPort, remote, remotePort, nullptr, channel);
}

// Responses -----------------------------------------------------------------------------

bool ComponentImplementation::peerReflexiveLocal(CandidatePair* checked, const IpAddress* mapped, uint16_t mappedPort,
                                                 const Stun::Message* response, const IpAddress* source,
                                                 uint16_t sourcePort, const Transaction* transaction)
{
    // Handles a success whose mapped address is not the checked pair's local. It looks for a local
    // candidate with that transport, or builds a peer-reflexive one, then nominates or creates the
    // pair of that local with the checked remote. The checked pair is marked Succeeded in every
    // path and the result is always true.
    ExtendedIceCandidate locals[MAX_CANDIDATES];
    const uint32_t local_count = getExtendedLocalIceCandidates(locals, MAX_CANDIDATES);
    ExtendedIceCandidate local;
    bool existing = false;
    // The search stops at the first match. Server-reflexive locals are compared by their base.
    for (uint32_t i = 0; i < local_count && !existing; i++) {
        const bool srflx = locals[i].candidate.type == IceCandidate::CANDIDATE_TYPE_SRFLX;
        const IpAddress* address = srflx ? &locals[i].base_address : &locals[i].candidate.address;
        const uint16_t port = srflx ? locals[i].base_port : locals[i].candidate.port;
        if (sameTransport(address, port, mapped, mappedPort)) {
            local = locals[i];
            existing = true;
            traceMessage("local candidate exists (%#I:%u type %d search %#I:%u)", &local.candidate.address,
                         local.candidate.port, local.candidate.type, mapped, mappedPort);
        }
    }
    Allocation* allocation = findAllocation(&checked->m_base_address, checked->m_base_port);
    if (!existing) {
        memset(&local, 0, sizeof(local));
        // The new local takes the priority the check request carried; if that is 0, the priority
        // is computed for the peer-reflexive type.
        local.candidate.priority = transaction->m_message.getPriority();
        if (local.candidate.priority == 0) {
            CandidatePriorityParameters parameters = {IceCandidate::CANDIDATE_TYPE_PRFLX, checked->m_local.vpn,
                                                      checked->m_local.second_local_preference, m_component_id};
            local.candidate.priority = calculateCandidatePriority(&parameters);
        }
        // Same foundation scheme as for learned remotes: 4*(allocation index + 1).
        zq_sprintf(local.candidate.foundation, sizeof(local.candidate.foundation), "%u",
                   4 * (static_cast<uint32_t>(allocationIndex(allocation)) + 1));
        local.candidate.type = IceCandidate::CANDIDATE_TYPE_PRFLX;
        local.candidate.transport = allocation->m_config.transport;
        local.candidate.address = *mapped;
        local.candidate.port = mappedPort;
        ipAddressMakeInvalid(&local.candidate.relatedAddress);
        local.vpn = checked->m_local.vpn;
        local.second_local_preference = checked->m_local.second_local_preference;
        // The base comes from the checked pair, so later lookups by base find the same allocation.
        local.base_address = checked->m_base_address;
        local.base_port = checked->m_base_port;
        traceMessage("local candidate created %I:%u(%d) search %I:%u(%d) priority %u fnd '%s'", mapped, mappedPort,
                     local.candidate.type, mapped, mappedPort, local.candidate.type, local.candidate.priority,
                     local.candidate.foundation);
    }
    // Exact match, types included: when the pair already exists, it is nominated.
    CandidatePair* pair = findCandidatePair(&local.candidate, &checked->m_remote);
    if (pair != nullptr) {
        nominatePair(pair, response, __FILE__, __LINE__);
        checked->setStateWrapped(Succeeded, __LINE__);
        return true;
    }
    if (existing)
        traceMessage("Adding non-peer type:%u candidate  %I:%u  [%I:%u]", local.candidate.type, mapped, mappedPort,
                     &checked->m_remote.address, checked->m_remote.port);
    else
        traceMessage("New peer candidate type:%u  %I:%u  [%I:%u]", local.candidate.type, mapped, mappedPort,
                     &checked->m_remote.address, checked->m_remote.port);
    pair = createCandidatePair(&local, &checked->m_remote, __FILE__, __LINE__);
    if (pair != nullptr) {
        debugMessage("Adding candidate: %u/%u/%u channel=%X TCP=%u base %I:%u local %I:%u(%d) rel %I:%u remote "
                     "%I:%u(%d)",
                     pair->m_state, pair->m_nominated, pair->m_nomination_answered, 0u,
                     response->getTcpConnectionId(), &pair->m_base_address, pair->m_base_port,
                     &pair->m_local.candidate.address, pair->m_local.candidate.port, pair->m_local.candidate.type,
                     &pair->m_local.candidate.relatedAddress, pair->m_local.candidate.relatedPort,
                     &pair->m_remote.address, pair->m_remote.port, pair->m_remote.type);
        pair->setTcpConnectionId(response->getTcpConnectionId());
        // Checks are run before the nomination decision, so the new pair may already have a check
        // in flight.
        performChecks();
        // The new pair is nominated only when the response came from the address and port the
        // check was sent to.
        if (sameTransport(source, sourcePort, &transaction->m_destination, transaction->m_destination_port))
            nominatePair(pair, response, __FILE__, __LINE__);
    }
    checked->setStateWrapped(Succeeded, __LINE__);
    refreshNominatedPair();
    return true;
}

bool ComponentImplementation::handleStunBindingResponse(const Stun::Message* message, Transaction* transaction,
                                                        const IpAddress* local, uint16_t localPort,
                                                        const IpAddress* source, uint16_t sourcePort)
{
    (void)local;
    (void)localPort;
    // Returns false for unauthorized errors (reason text, or codes 401, 430 or 0) and when the 245
    // resend is made; every other path returns true, including unknown transactions.
    CandidatePair* pair = findCandidatePair(transaction);
    if (pair == nullptr) {
        traceMessage("stun binding response for unknown candidate pair");
        return true;
    }
    const uint64_t now = zq_timer_now();
    // Keepalive responses only refresh timestamps; they change no state.
    if (transaction->m_keepalive) {
        m_last_keepalive_response_received = now;
        pair->m_lastCheckSuccessResponseTimestamp = now;
        return true;
    }
    // If the pair's base has no allocation any more, the response is ignored.
    if (findAllocation(&pair->m_base_address, pair->m_base_port) == nullptr) {
        traceMessage("handleStunBindingResponse, allocation==NULL");
        return true;
    }
    debugMessage("requestor pair was [%#I:%u(%d), %#I:%u(%d)] base %#I:%u/%#I:%u channel %u",
                 &pair->m_local.candidate.address, pair->m_local.candidate.port, pair->m_local.candidate.type,
                 &pair->m_remote.address, pair->m_remote.port, pair->m_remote.type, &pair->m_base_address,
                 pair->m_base_port, &transaction->m_local, transaction->m_local_port, pair->m_channel_number);
    if (message->getClass() == Stun::ClassError) {
        pair->m_check_error_response = now;
        uint16_t code = 0;
        char reason[128] = {};
        // Without an ERROR-CODE attribute the code is recorded as -1 and the response is otherwise
        // ignored.
        if (!message->findAttributeError(&code, reason, sizeof(reason))) {
            if (ice_logger != nullptr)
                ice_logger->messageInfo("no error code attribute (%s)", "handleStunBindingResponse");
            pair->m_last_error_code = -1;
            return true;
        }
        pair->m_last_error_code = code;
        if (code == 487) {
            // Role conflict: the agent takes the opposite of the role the request claimed. The
            // pair drops its transaction, returns to Waiting and is retried at once from the
            // triggered queue.
            const bool was_controlling = transaction->m_message.isControlling();
            m_agent->m_controlling = !was_controlling;
            traceMessage(was_controlling ? "agent changing to controlled role" : "agent changing to controlling role");
            pair->m_transaction = nullptr;
            pair->setStateWrapped(Waiting, __LINE__);
            pair->m_check_link.remove();
            pair->m_check_link.addToEnd(&m_triggered_queue);
            performTriggeredCheck();
            return true;
        }
        // The reason text is checked before the code, so any code whose reason mentions
        // Unauthorized counts as an authorization failure.
        if (mentionsUnauthorized(reason)) {
            traceMessage("error code %u%s", code, " unauthorized");
            return false;
        }
        if (code == 401 || code == 430 || code == 0) {
            traceMessage("error code %u%s", code, "");
            return false;
        }
        if (code == 245) {
            if (pair->m_google)
                return true;
            // The first 245 error switches the pair to the alternate check format and resends on
            // the same transaction. A second 245 on a pair already switched is ignored.
            transaction->markRecentlyDestroyed();
            pair->m_google = true;
            pair->m_check_attempted = now;
            generateConnectivityCheck(transaction, pair, true);
            transaction->sendData(false);
            if (ice_logger != nullptr)
                ice_logger->messageInfo("google-ice response - regenerating STUN packet in google-ice format");
            return false;
        }
        if (ice_logger != nullptr)
            ice_logger->messageInfo("unhandled error code %u (%s) from %I:%u (transaction:%u)", code, reason, source,
                                    sourcePort, transaction->m_number);
        return true;
    }
    // The round trip is measured only once. The SOFTWARE text must be the prefix followed by a
    // decimal n of at least 1, and must fit the buffer untruncated.
    if (pair->m_round_trip == 0) {
        char software[64];
        const uint32_t length = message->findAttributeString(Stun::Software, software, sizeof(software));
        const uint32_t prefix = sizeof(kRttSoftwarePrefix) - 1;
        if (length > prefix && length < sizeof(software) && strncmp(software, kRttSoftwarePrefix, prefix) == 0) {
            char* end = nullptr;
            const unsigned long n = strtoul(software + prefix, &end, 10);
            if (end != software + prefix && n >= 1) {
                const uint64_t arrival = message->getParseTime();
                const uint64_t elapsed = arrival > transaction->m_first_attempt ? arrival - transaction->m_first_attempt
                                                                                 : 0;
                // n is capped at 64. The time from the first attempt minus the n-th transmission's
                // offset gives the round trip. Example: a response 1000 ms after the first attempt
                // with n=2 gives 1000 minus the initial interval.
                const uint64_t offset = checkTransmissionOffset(static_cast<uint32_t>(n < 64 ? n : 64));
                // If the elapsed time is not above the offset, the elapsed time itself is used.
                // The result is kept at least 1, because 0 means not yet measured.
                pair->m_round_trip = elapsed > offset ? elapsed - offset : elapsed > 0 ? elapsed : 1;
            }
        }
    }
    // A success stamps the time and releases the pair's hold on the transaction before the mapped
    // address is examined.
    pair->m_lastCheckSuccessResponseTimestamp = now;
    pair->m_transaction = nullptr;
    IpAddress mapped;
    uint16_t mapped_port = 0;
    // XOR-MAPPED-ADDRESS is preferred and MAPPED-ADDRESS is the fallback. With neither, the
    // response is ignored, but the transaction has already been released.
    if (!message->findAttributeXorAddress(Stun::XorMappedAddress, &mapped, &mapped_port) &&
        !message->findAttributeAddress(Stun::MappedAddress, &mapped, &mapped_port)) {
        if (ice_logger != nullptr)
            ice_logger->messageInfo("processStunBindingMessage STUN_RESPONSE failure");
        return true;
    }
    const bool ports_equal = mapped_port == pair->m_local.candidate.port;
    const bool sent_to_port = sourcePort == transaction->m_destination_port;
    const bool sent_to_address = ipAddressesEqual(source, &transaction->m_destination);
    const bool local_matches = ipAddressesEqual(&mapped, &pair->m_local.candidate.address);
    debugMessage("portsEqual:%u  sentToPortsEqual:%u sentToAddressMatches:%u localAddressMatchesMapped:%u", ports_equal,
                 sent_to_port, sent_to_address, local_matches);
    // The check is valid only when the mapped transport equals the pair's local exactly and the
    // response came from the transport the check was sent to.
    const bool valid = ports_equal && sent_to_port && sent_to_address && local_matches;
    debugMessage("Bind success [map %I:%u] priority_in_request:%u valid:%u was_nom:%u remote %I:%u", &mapped,
                 mapped_port, transaction->m_message.getPriority(), valid, pair->m_nominated, &pair->m_remote.address,
                 pair->m_remote.port);
    if (valid) {
        nominatePair(pair, message, __FILE__, __LINE__);
        return true;
    }
    // Any mismatch, of the mapped address or of the source, is handled as a peer-reflexive result.
    return peerReflexiveLocal(pair, &mapped, mapped_port, message, source, sourcePort, transaction);
}

} // namespace Ice
