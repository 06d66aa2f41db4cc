/*
 * Creates, builds, sends, retransmits and frees a component's STUN transactions. createTransaction
 * allocates a transaction with its own timer and links it into the component's list. The generate
 * functions fill its message in place, and sendData sends it, applies the send limits and rearms
 * its timer through afterSend. The timer callback only queues the transaction on the component's
 * pending list and queues the component. destroy records the id in the component's ring of
 * recently destroyed ids, clears pair pointers and list links, and frees the memory.
 */
#include "protocols/ice/ice_transaction.h"

#include "common/logging/logging_interface.h"
#include "common/memory_allocator/memory_allocator_interface.h"
#include "common/text_utils/zq_printf.h"
#include "common/zq_environment/zq_environment_mutex.h"
#include "common/zq_timer/zq_timer.h"
#include "protocols/ice/ice_agent.h"
#include "protocols/ice/ice_component.h"
#include "protocols/ice/ice_globals.h"

#include <cstring>
#include <new>

namespace Ice {

namespace {

// Requests answered by a TURN server: Allocate, Refresh, Send, CreatePermission, ChannelBind.
constexpr uint32_t kTurnServerMethodMask = 0x358;
const char kRttSoftwarePrefix[] = "Tallowmere";

} // namespace

// Writes the 16 id bytes as hex and stops when fewer than three bytes remain, so every pair of
// digits fits with the terminator. Size 33 gives all 32 digits; size 10 gives 8 digits, then the
// terminator at index 8.
void transactionIdToString(char* out, uint32_t size, const uint8_t* id)
{
    uint32_t used = 0;
    for (uint32_t i = 0; i < 16 && used + 2 < size; i++)
        used += zq_sprintf(out + used, size - used, "%02x", id[i]);
    // Size 0 writes nothing at all.
    if (size > 0)
        out[used < size ? used : size - 1] = '\0';
}

bool Transaction::isTurnserverRequest() const
{
    // Only requests count. The method must be below 32 so the shift stays within the mask, and the
    // bit at the method's position decides.
    return m_message.getClass() == Stun::ClassRequest && m_message.getMethod() < 32 &&
           ((kTurnServerMethodMask >> m_message.getMethod()) & 1) != 0;
}

void Transaction::finaliseTransactionGeneration(const IpAddress* destination, uint16_t port)
{
    m_destination = *destination;
    m_destination_port = port;
}

void Transaction::setLocalAddress(const IpAddress* address, uint16_t port)
{
    m_local = *address;
    m_local_port = port;
}

// Puts the id into the component's ring, so isRecentlyDestroyedTransactionId finds it later.
void Transaction::markRecentlyDestroyed()
{
    uint8_t id[16];
    m_message.getId(&id);
    m_component->recordDestroyedTransactionId(id);
}

// expiry_ms is an absolute clock value; callers pass zq_timer_now() plus a delay.
void Transaction::setTimeout(uint64_t expiry_ms)
{
    m_timer->set(expiry_ms, timeoutFn, this);
}

void Transaction::debugMessage(const char* format, ...)
{
    if (!server_ice_trace_enabled)
        return;
    char text[256];
    va_list arguments;
    va_start(arguments, format);
    zq_vsprintf(text, sizeof(text), format, arguments);
    va_end(arguments);
    // The text goes through "%s", so any '%' in it is not read again as a format.
    m_component->debugMessage("%s", text);
}

// Runs on the timer's callback and does no ICE work. Under ice_list_mutex it adds the transaction
// to the pending list once (an existing link means it is already there) and queues its component.
void Transaction::timeoutFn(void* argument)
{
    Transaction* transaction = static_cast<Transaction*>(argument);
    ComponentImplementation* component = transaction->m_component;
    ICE_LIST_LOCK();
    if (transaction->m_expired_link.getList() == nullptr)
        transaction->m_expired_link.addToEnd(&component->m_pending_transactions);
    component->queueLocked();
    ICE_LIST_UNLOCK();
}

void Transaction::destroy()
{
    uint8_t id[16];
    m_message.getId(&id);
    m_component->recordDestroyedTransactionId(id);
    m_timer->Destroy();
    m_timer = nullptr;
    // Clears every pair that points at this transaction, so no pair keeps a pointer to freed
    // memory.
    for (CandidatePair* pair : m_component->m_all_pairs)
        if (pair->m_transaction == this)
            pair->m_transaction = nullptr;
    // The expired link is changed by timeoutFn under ice_list_mutex, so it is removed under the
    // same lock.
    ICE_LIST_LOCK();
    m_expired_link.remove();
    ICE_LIST_UNLOCK();
    m_link.remove();
    // After this line the object is gone; callers must not touch the transaction once destroy
    // returns.
    this->~Transaction();
    ice_allocator->releaseDynamic(this);
    ice_num_transactions_destroyed.fetch_add(1);
}

void Transaction::afterSend(bool sent)
{
    if (sent)
        m_last_success = zq_timer_now();
    // The timer is rearmed whether or not the send worked, so a failed send is tried again after
    // the same interval.
    setTimeout(zq_timer_now() + m_interval);
    // TURN server requests stop growing their interval after the fifth send, and keepalives after
    // the ninth.
    const bool capped = (isTurnserverRequest() && m_send_count > 4) || (m_keepalive && m_send_count > 8);
    if (!capped)
        m_interval = m_interval * 2 + 50;
}

// Through an MS edge server's channel the message travels inside a Send request of its
// own id; the wrapped message keeps its id for matching the peer's answer.
bool Transaction::sendInSendRequest(Channel* channel)
{
    uint32_t size = 0;
    const uint8_t* inner = m_message.nonChannelData(&size);
    Stun::Message wrapper;
    if (!m_component->generateSendRequest(&wrapper, nullptr, channel->m_allocation, &channel->m_peer,
                                          channel->m_peer_port, inner, size, false))
        return false;
    return m_component->sendData(wrapper.data(), wrapper.size(), &m_local, m_local_port, &m_destination,
                                 m_destination_port);
}

// Step of a send attempt on a TCP allocation: the connection by id, by peer, or the
// control connection to the destination; a message leaves at most once.
bool Transaction::sendOnTcp(Allocation* allocation, Channel* channel)
{
    // Once the allocation has a successful set-active-destination, the transaction finishes
    // without sending and reports success.
    if (allocation->m_set_active_destination_succeeded != 0) {
        m_finished = true;
        return true;
    }
    // A message that already left on TCP is not sent again; later attempts just report success.
    if (m_tcp_sent)
        return true;
    AllocationTcpState* state = nullptr;
    // Picks the connection by explicit connection id first, then by peer address, and otherwise
    // finds or creates the connection to the destination.
    if (m_message.getTcpConnectionId() != 0)
        state = allocation->findTcpStateById(m_message.getTcpConnectionId());
    else if (m_tcp_peer_port != 0)
        state = allocation->findTcpStateByPeerAddress(&m_tcp_peer, m_tcp_peer_port);
    else
        state = allocation->findOrCreateTcpState(&m_destination, m_destination_port);
    if (state == nullptr) {
        if (ice_logger != nullptr)
            ice_logger->messageWarning("failed to find tcp state for remote address %#I:%u (peer %#I:%u, id:%u)",
                                       &m_destination, m_destination_port, &m_tcp_peer, m_tcp_peer_port,
                                       m_message.getTcpConnectionId());
        return false;
    }
    // A closed connection finishes the transaction. A connection that is not yet connected only
    // returns false, so the timer tries again.
    if (state->isClosed()) {
        m_finished = true;
        return false;
    }
    if (!state->isConnected())
        return false;
    bool sent = false;
    if (channel != nullptr && channel->isMsEdgeServer()) {
        uint32_t size = 0;
        const uint8_t* inner = m_message.nonChannelData(&size);
        Stun::Message wrapper;
        sent = m_component->generateSendRequest(&wrapper, nullptr, allocation, &channel->m_peer, channel->m_peer_port,
                                                inner, size, true) &&
               m_component->sendTcpData(wrapper.data(), wrapper.size(), state->m_id, isTurnserverRequest());
    } else if (channel != nullptr) {
        uint32_t size = 0;
        const uint8_t* inner = m_message.nonChannelData(&size);
        sent = m_component->sendTcpData(inner, size, state->m_id, isTurnserverRequest());
    } else {
        sent = m_component->sendTcpData(m_message.data(), m_message.size(), state->m_id, isTurnserverRequest());
    }
    // Only a successful send sets m_tcp_sent, so failed attempts are repeated on later calls.
    m_tcp_sent = sent;
    return sent;
}

bool Transaction::sendData(bool final)
{
    Agent* agent = m_component->m_agent;
    // Fails before the attempt is counted, so an invalid local address never uses up retries.
    if (!ipAddressIsValid(&m_local)) {
        if (ice_logger != nullptr)
            ice_logger->messageError("invalid address for transaction (%s %s)", Stun::methodToString(m_message.getMethod()),
                                     Stun::classToString(m_message.getClass()));
        return false;
    }
    // Counting first means every limit below includes this attempt.
    m_send_count++;
    m_last_attempt = zq_timer_now();
    if (m_first_attempt == 0)
        m_first_attempt = m_last_attempt;
    const bool binding_request =
        m_message.getClass() == Stun::ClassRequest && m_message.getMethod() == Stun::MethodBinding;
    CandidatePair* pair = binding_request ? m_component->findCandidatePair(this) : nullptr;
    // A binding check is rebuilt with its existing id on each send, so its software suffix follows
    // the current send count.
    if (pair != nullptr)
        m_component->generateConnectivityCheck(this, pair, false);
    // Without an allocation the call fails with no timer set, so nothing retries the transaction.
    if (m_component->findAllocation(&m_local, m_local_port) == nullptr) {
        if (ice_logger != nullptr)
            ice_logger->messageInfo("Transaction::sendData, allocation == NULL");
        return false;
    }
    Allocation* allocation = m_component->findAllocation(&m_local, m_local_port);
    // The first send on TCP only arms the timer for now. The next call, with a count of 2, takes
    // the send path. For example, a count of 1 is deferred, and the timer then sends at count 2.
    if (allocation->isTcpTransport() && m_send_count <= 1) {
        // The first send on a TCP allocation leaves from the ICE thread.
        setTimeout(zq_timer_now());
        return true;
    }
    Channel* channel = nullptr;
    if (m_message.getChannel() != 0) {
        channel = allocation->findChannelByNumber(m_message.getChannel());
        // With no channel of that number the transaction finishes: it is destroyed now when final,
        // else later through its timer.
        if (channel == nullptr) {
            m_finished = true;
            if (final) {
                destroy();
                return true;
            }
            setTimeout(zq_timer_now() + m_interval);
            return true;
        }
        if (!channel->usable()) {
            // Waits for the bind: this attempt neither counts nor grows the interval.
            m_send_count--;
            setTimeout(zq_timer_now() + m_interval);
            return true;
        }
    }
    // A Refresh is marked finished from the fifth send on, but that send still goes out.
    if (m_message.getClass() == Stun::ClassRequest && m_message.getMethod() == Stun::MethodRefresh) {
        if (m_send_count > 4)
            m_finished = true;
    } else if (binding_request && m_keepalive) {
        // The keepalive limit comes from the agent configuration. Passing it fails the pair,
        // records when, invalidates the nominated information and lets the component choose its
        // nominated pair again.
        if (m_send_count > agent->configuration().keepalive_check_limit) {
            if (pair != nullptr) {
                pair->setStateWrapped(Failed, __LINE__);
                pair->m_keepalive_failure = zq_timer_now();
            }
            agent->m_nominated_information_valid = false;
            m_component->refreshNominatedPair();
            m_finished = true;
        }
    } else if (binding_request) {
        if (m_send_count > TRANSACTION_SEND_LIMIT) {
            if (pair != nullptr)
                pair->setStateWrapped(Failed, __LINE__);
            m_finished = true;
        }
    } else if (m_send_count > TRANSACTION_SEND_LIMIT) {
        if (ice_logger != nullptr)
            ice_logger->messageInfo("destroying %s %s transaction after 10 retransmits (%#I:%u)",
                                    Stun::methodToString(m_message.getMethod()),
                                    Stun::classToString(m_message.getClass()), &m_destination, m_destination_port);
        m_finished = true;
        if (isTurnserverRequest()) {
            Allocation* allocation = m_component->findAllocation(&m_local, m_local_port);
            if (allocation != nullptr)
                allocation->turnserverUnreachable();
            else
                m_component->turnserverUnreachable();
        }
    }
    // Routing order: a TCP allocation first, then a channel whose isMsEdgeServer is true, and
    // otherwise a plain send through the component.
    const bool sent = allocation->isTcpTransport()                       ? sendOnTcp(allocation, channel)
                      : channel != nullptr && channel->isMsEdgeServer() ? sendInSendRequest(channel)
                          : m_component->sendData(m_message.data(), m_message.size(), &m_local, m_local_port,
                                                  &m_destination, m_destination_port);
    if (sent) {
        // Binding responses, errors and indications leave only once: a successful send finishes
        // them.
        if (m_message.getMethod() == Stun::MethodBinding &&
            (m_message.getClass() == Stun::ClassResponse || m_message.getClass() == Stun::ClassError ||
             m_message.getClass() == Stun::ClassIndication))
            m_finished = true;
        if (binding_request && pair != nullptr)
            pair->m_check_sent = zq_timer_now();
    }
    // When final, a finished transaction is destroyed at once and only the local result is
    // returned. Otherwise afterSend rearms the timer, even for a finished one.
    if (m_finished && final) {
        destroy();
        return sent;
    }
    afterSend(sent);
    return sent;
}

Transaction* ComponentImplementation::createTransaction()
{
    void* memory = ice_allocator->allocateDynamic(sizeof(Transaction), "Ice::Transaction");
    if (memory == nullptr)
        return nullptr;
    // Built with placement new in allocator memory. If no timer can be made, the object is
    // destroyed and its memory returned, so null comes back with nothing left over.
    Transaction* transaction = new (memory) Transaction();
    transaction->m_component = this;
    transaction->m_timer = ice_timer_system->createTimer();
    if (transaction->m_timer == nullptr) {
        transaction->~Transaction();
        ice_allocator->releaseDynamic(memory);
        return nullptr;
    }
    // Numbers come from a per-component counter and rise in creation order.
    transaction->m_number = m_next_transaction_number++;
    transaction->m_link.addToEnd(&m_transactions);
    ice_num_transactions_created.fetch_add(1);
    return transaction;
}

bool ComponentImplementation::generateConnectivityCheck(Transaction* transaction, CandidatePair* pair, bool newId)
{
    Stun::Message& m = transaction->m_message;
    m.setTcpConnectionId(pair->m_tcp_connection_id);
    // From a relayed candidate the check travels through the allocation's channel to the peer.
    Allocation* relay = nullptr;
    uint16_t channel_number = 0;
    // A check from a relayed candidate needs a live allocation and a channel to the remote
    // address, and fails without either. The channel number is stored on the pair.
    if (pair->m_local.candidate.type == IceCandidate::CANDIDATE_TYPE_RELAY) {
        relay = findAllocation(&pair->m_base_address, pair->m_base_port);
        if (relay == nullptr) {
            debugMessage("dodgy allocation  %I:%u", &pair->m_base_address, pair->m_base_port);
            return false;
        }
        if (relay->m_state == Destroyed) {
            debugMessage("allocation for relay candidate %#I:%u not active", &pair->m_base_address, pair->m_base_port);
            return false;
        }
        Channel* channel = relay->findOrBindChannel(&pair->m_remote.address, pair->m_remote.port);
        if (channel == nullptr) {
            debugMessage("dodgy channel  %I:%u", &pair->m_remote.address, pair->m_remote.port);
            return false;
        }
        debugMessage("use channel %#I:%u to send connectivity check", &pair->m_remote.address, pair->m_remote.port);
        channel_number = channel->m_number;
        pair->setChannelNumber(channel_number);
    }
    // This test comes after the channel work, so a relay channel may already be bound when the
    // check fails here.
    if (!m_agent->m_remote_agent_attributes_set)
        return false;
    const AgentAttributes& local = m_agent->m_local_attributes;
    const AgentAttributes& remote = m_agent->m_remote_attributes;
    char username[514];
    // Remote fragment first, then local: "ab" and "cd" give "ab:cd", or "abcd" for an m_google
    // pair.
    zq_sprintf(username, sizeof(username), pair->m_google ? "%s%s" : "%s:%s", remote.username_fragment,
               local.username_fragment);
    CandidatePriorityParameters parameters = {IceCandidate::CANDIDATE_TYPE_PRFLX, pair->m_local.vpn,
                                              pair->m_local.second_local_preference, m_component_id};
    // Computed as a peer-reflexive candidate. A non-VPN candidate with the first local preference
    // on component 1 gives (110<<24)+(65535<<8)+255 = 1862270975.
    const uint32_t priority = calculateCandidatePriority(&parameters);
    uint8_t id[16];
    if (newId)
        Stun::generateTransactionId(id);
    else
        m.getId(&id);
    const bool lync = m_agent->lyncMode();
    const bool controlling = m_agent->isControlling();
    bool ok = m.initialise(Stun::ClassRequest, Stun::MethodBinding, id, channel_number);
    m.setPriority(priority);
    m.setControlling(controlling);
    // USE-CANDIDATE goes only on nominated pairs, and only when this agent is controlling or in
    // lync mode.
    if (pair->m_nominated && (controlling || lync))
        ok = ok && m.addAttributeFlag(Stun::UseCandidate);
    ok = ok && m.addAttributeU32(Stun::Priority, priority);
    ok = ok && m.addAttributeU64(controlling ? Stun::IceControlling : Stun::IceControlled, m_agent->m_tie_breaker);
    // Integrity is keyed with the remote agent's password.
    const uint8_t* key = reinterpret_cast<const uint8_t*>(remote.password);
    const uint32_t key_length = static_cast<uint32_t>(strlen(remote.password));
    // In lync mode strings are null-padded, a candidate identifier and implementation version 2
    // are added, and the integrity call takes true as its last argument.
    if (lync) {
        ok = ok && m.addAttributeStringPaddedWithNull(Stun::Username, username);
        ok = ok && m.addAttributeStringPaddedWithNull(Stun::CandidateIdentifier, pair->m_local.candidate.foundation);
        ok = ok && m.addAttributeU32(Stun::ImplementationVersion, 2);
        ok = ok && m.addAttributeMessageIntegrity(key, key_length, true);
    } else {
        ok = ok && m.addAttributeString(Stun::Username, username);
        if (m_agent->configuration().software[0] != '\0') {
            char software[160];
            // The suffix is the send count, shown as 1 on the first build. A configured "X" reads
            // "X1" on the first two builds and "X3" on the third send.
            zq_sprintf(software, sizeof(software), "%s%u", m_agent->configuration().software,
                       transaction->m_send_count == 0 ? 1u : static_cast<uint32_t>(transaction->m_send_count));
            ok = ok && m.addAttributeString(Stun::Software, software);
        }
        ok = ok && m.addAttributeMessageIntegrity(key, key_length, false);
    }
    // Every step is chained with ok, so the first failure skips all later steps.
    ok = ok && m.addAttributeFingerprint() && m.finalise();
    if (!ok)
        return false;
    // A relayed check goes to the TURN server, and any other check goes straight to the remote
    // candidate.
    if (relay != nullptr)
        transaction->finaliseTransactionGeneration(&relay->m_server_address, relay->m_server_port);
    else
        transaction->finaliseTransactionGeneration(&pair->m_remote.address, pair->m_remote.port);
    transaction->setLocalAddress(&pair->m_base_address, pair->m_base_port);
    debugMessage("send check %stype %u from %#I:%u to %#I:%u%s", pair->m_nominated ? "nominated " : "",
                 pair->m_local.candidate.type, &pair->m_base_address, pair->m_base_port, &pair->m_remote.address,
                 pair->m_remote.port, pair->m_nominated ? " with USE-CANDIDATE" : "");
    // Once a nominated check has been built, the pair counts its nomination as sent, even before
    // anything goes on the wire.
    if (pair->m_nominated)
        pair->m_nomination_sent = true;
    return true;
}

Transaction* ComponentImplementation::createConnectivityCheck(CandidatePair* pair)
{
    pair->m_check_creation = zq_timer_now();
    Transaction* transaction = createTransaction();
    if (transaction == nullptr || !generateConnectivityCheck(transaction, pair, true)) {
        debugMessage("createConnectivityCheck failed");
        if (transaction != nullptr)
            transaction->destroy();
        return nullptr;
    }
    pair->m_transaction = transaction;
    pair->m_check_attempted = zq_timer_now();
    // Sent with final false, so the transaction stays alive for retransmission and for matching
    // the answer.
    transaction->sendData(false);
    return transaction;
}

// True when the ICE-CONTROLLING request is refused with 487 (RFC 5245 7.2.1.1): a
// controlling agent keeps its role when its tie-breaker is the larger or equal one,
// else it turns controlled and answers. Checks in the Microsoft format are exempt.
bool ComponentImplementation::roleConflictRefuses(const Stun::Message* request)
{
    uint64_t theirs = 0;
    if (!m_agent->isControlling() || !request->findAttributeU64(Stun::IceControlling, &theirs))
        return false;
    const uint8_t* value = nullptr;
    uint16_t length = 0;
    if (request->findAttribute(Stun::ImplementationVersion, &value, &length))
        return false;
    // Equal tie-breakers also refuse: 5 against 5 gives the 487 error.
    if (m_agent->m_tie_breaker >= theirs)
        return true;
    // Building a response can change the agent's role as a side effect: m_controlling is cleared
    // here.
    m_agent->m_controlling = false;
    m_agent->traceMessage("agent changing to controlled role");
    return false;
}

bool ComponentImplementation::generateConnectivityCheckResponse(Transaction* transaction,
                                                                const Stun::Message* request, const IpAddress* remote,
                                                                uint16_t port, CandidatePair* pair, Channel* channel)
{
    Stun::Message& m = transaction->m_message;
    m.setTcpConnectionId(request->getTcpConnectionId());
    // Through a channel the answer goes back in a ChannelData frame to the TURN server;
    // the address it reports stays the peer's.
    const uint16_t channel_number = channel != nullptr ? channel->m_number : 0;
    // The destination is set before the role check, so the 487 error goes back the same way as a
    // normal response would.
    if (channel != nullptr)
        transaction->finaliseTransactionGeneration(&channel->m_allocation->m_server_address,
                                                   channel->m_allocation->m_server_port);
    else
        transaction->finaliseTransactionGeneration(remote, port);
    uint8_t id[16];
    request->getId(&id);
    if (roleConflictRefuses(request)) {
        // The role-conflict error carries no MESSAGE-INTEGRITY.
        bool ok = m.initialise(Stun::ClassError, Stun::MethodBinding, id, channel_number) && m.addAttributeError(487) &&
                  m.addAttributeFingerprint() && m.finalise();
        debugMessage("send response %stype %u from %#I:%u to %#I:%u", "role conflict ", 487u,
                     &transaction->m_local, transaction->m_local_port, remote, port);
        return ok;
    }
    const bool google = pair != nullptr && pair->m_google;
    bool ok = m.initialise(Stun::ClassResponse, Stun::MethodBinding, id, channel_number);
    // For an m_google pair the request also counts as a keepalive, and the reply uses the plain
    // MAPPED-ADDRESS and echoes the username.
    if (google) {
        if (m_owner != nullptr)
            m_owner->keepaliveReceived();
        m_last_keepalive_received = zq_timer_now();
        ok = ok && m.addAttributeAddress(Stun::MappedAddress, remote, port);
    } else {
        ok = ok && m.addAttributeXorAddress(Stun::XorMappedAddress, remote, port);
    }
    const uint8_t* username = nullptr;
    uint16_t username_length = 0;
    const bool has_username = request->findAttribute(Stun::Username, &username, &username_length);
    if (google && has_username)
        ok = ok && m.addAttributeBytes(Stun::Username, username, username_length);
    const uint8_t* key = reinterpret_cast<const uint8_t*>(m_agent->m_local_attributes.password);
    const uint32_t key_length = static_cast<uint32_t>(strlen(m_agent->m_local_attributes.password));
    uint32_t version = 0;
    // Without an implementation version in the request, integrity needs the remote attributes to
    // be set. SOFTWARE is echoed only when it is longer than the prefix and starts with it.
    if (!request->findAttributeU32(Stun::ImplementationVersion, &version)) {
        const uint8_t* software = nullptr;
        uint16_t software_length = 0;
        if (!google && request->findAttribute(Stun::Software, &software, &software_length) &&
            software_length > sizeof(kRttSoftwarePrefix) - 1 &&
            memcmp(software, kRttSoftwarePrefix, sizeof(kRttSoftwarePrefix) - 1) == 0)
            ok = ok && m.addAttributeBytes(Stun::Software, software, software_length);
        if (!m_agent->m_remote_agent_attributes_set)
            return false;
        ok = ok && m.addAttributeMessageIntegrity(key, key_length, false);
    } else {
        // The versioned form requires a username of at most 255 bytes, so it fits text with its
        // terminator.
        if (!has_username)
            return false;
        if (username_length > 255) {
            m_agent->traceMessage("ice username attribute too long");
            return false;
        }
        char text[256];
        memcpy(text, username, username_length);
        text[username_length] = '\0';
        ok = ok && m.addAttributeStringPaddedWithNull(Stun::Username, text);
        // The version echoed back is capped at 2: a request with 3 gets 2, and one with 1 gets 1.
        ok = ok && m.addAttributeU32(Stun::ImplementationVersion, version < 2 ? version : 2);
        ok = ok && m.addAttributeMessageIntegrity(key, key_length, true);
    }
    ok = ok && m.addAttributeFingerprint() && m.finalise();
    debugMessage("send response %stype %u from %#I:%u to %#I:%u", google ? "google " : "",
                 pair != nullptr ? pair->m_local.candidate.type : 0u, &transaction->m_local, transaction->m_local_port,
                 remote, port);
    return ok;
}

bool ComponentImplementation::respondToConnectivityCheck(const Stun::Message* request, const IpAddress* local,
                                                         uint16_t localPort, const IpAddress* remote,
                                                         uint16_t remotePort, CandidatePair* pair, Channel* channel)
{
    Transaction* transaction = createTransaction();
    if (transaction == nullptr)
        return false;
    transaction->setLocalAddress(local, localPort);
    if (!generateConnectivityCheckResponse(transaction, request, remote, remotePort, pair, channel)) {
        if (ice_logger != nullptr)
            ice_logger->messageError("%s failed", "respondToConnectivityCheck");
        transaction->destroy();
        return false;
    }
    // final is true: a response that was sent finishes and is destroyed here, while one whose send
    // failed stays alive and is retried from its timer.
    transaction->sendData(true);
    return true;
}

bool ComponentImplementation::respondWithError(const Stun::Message* request, uint16_t code, const IpAddress* local,
                                               uint16_t localPort, const IpAddress* remote, uint16_t remotePort)
{
    Transaction* transaction = createTransaction();
    if (transaction == nullptr)
        return false;
    transaction->setLocalAddress(local, localPort);
    transaction->finaliseTransactionGeneration(remote, remotePort);
    uint8_t id[16];
    request->getId(&id);
    Stun::Message& m = transaction->m_message;
    // Error responses carry only the error code and a fingerprint, with no integrity.
    if (!m.initialise(Stun::ClassError, Stun::MethodBinding, id, 0) || !m.addAttributeError(code) ||
        !m.addAttributeFingerprint() || !m.finalise()) {
        transaction->destroy();
        return false;
    }
    transaction->sendData(true);
    return true;
}

Transaction* ComponentImplementation::createBindingIndicationKeepalive(const IpAddress* destination, uint16_t port,
                                                                       uint16_t channel)
{
    Transaction* transaction = createTransaction();
    if (transaction == nullptr)
        return nullptr;
    uint8_t id[16];
    Stun::generateTransactionId(id);
    Stun::Message& m = transaction->m_message;
    bool ok = m.initialise(Stun::ClassIndication, Stun::MethodBinding, id, channel);
    // A failure to add the software attribute is ignored; the keepalive is sent without it.
    if (ok && m_agent->configuration().software[0] != '\0')
        (void)m.addAttributeString(Stun::Software, m_agent->configuration().software);
    ok = ok && m.addAttributeFingerprint() && m.finalise();
    if (!ok) {
        if (ice_logger != nullptr)
            ice_logger->messageError("%s failed", "createBindingIndicationKeepalive");
        transaction->destroy();
        return nullptr;
    }
    transaction->finaliseTransactionGeneration(destination, port);
    // Nothing is sent here; the caller sends the keepalive.
    return transaction;
}

Transaction* ComponentImplementation::getTransactionByMessage(const Stun::Message* message) const
{
    uint8_t id[16];
    message->getId(&id);
    // Linear search; the first transaction with a matching id wins.
    for (Transaction* transaction : m_transactions)
        if (transaction->matchesId(id))
            return transaction;
    return nullptr;
}

bool ComponentImplementation::isRecentlyDestroyedTransactionId(const uint8_t id[16]) const
{
    // m_recent_id_count counts every record ever made, so only min(count, RECENT_TRANSACTION_IDS)
    // slots hold ids.
    const uint32_t stored = m_recent_id_count < RECENT_TRANSACTION_IDS ? m_recent_id_count : RECENT_TRANSACTION_IDS;
    for (uint32_t i = 0; i < stored; i++)
        if (memcmp(m_recent_ids[i], id, 16) == 0)
            return true;
    return false;
}

void ComponentImplementation::recordDestroyedTransactionId(const uint8_t id[16])
{
    // Ring buffer: record number N+1 overwrites slot 0, the oldest entry, when the ring holds N
    // ids.
    memcpy(m_recent_ids[m_recent_id_count % RECENT_TRANSACTION_IDS], id, 16);
    m_recent_id_count++;
}

} // namespace Ice
