// The one path of every STUN message that reaches a component, and the component's
// share of the time-out thread's work.
#include "common/logging/logging_interface.h"
#include "common/zq_environment/zq_environment_assert.h"
#include "common/zq_timer/zq_timer.h"
#include "protocols/ice/ice_agent.h"
#include "protocols/ice/ice_component.h"
#include "protocols/ice/ice_globals.h"

#include <cstring>

namespace Ice {

namespace {

// Aborts the process through fatal asserts when the agent's guard words show it destroyed or
// overwritten. The two DEAD comparisons run first, so a freed agent trips a different assert than
// one whose canaries are merely corrupted.
void checkCanaries(const Agent* agent)
{
    ZQ_FATAL_ASSERT(agent->m_startCanary != AGENT_START_CANARY_DEAD);
    ZQ_FATAL_ASSERT(agent->m_endCanary != AGENT_END_CANARY_DEAD);
    ZQ_FATAL_ASSERT(agent->m_startCanary == AGENT_CANARY_ALIVE);
    ZQ_FATAL_ASSERT(agent->m_endCanary == AGENT_CANARY_ALIVE);
}

// Tests presence only; the value and length that are found are thrown away.
bool hasAttribute(const Stun::Message* message, Stun::Attribute type)
{
    const uint8_t* value = nullptr;
    uint16_t length = 0;
    return message->findAttribute(type, &value, &length);
}

// Tries both settings of checkMessageIntegrity's third flag, the one handleValidatedMessage
// derives from IMPLEMENTATION-VERSION. A peer's answer is therefore accepted whichever variant
// signed it.
bool integrityHolds(const Stun::Message* message, const char* password)
{
    const uint8_t* key = reinterpret_cast<const uint8_t*>(password);
    const uint32_t length = static_cast<uint32_t>(strlen(password));
    return message->checkMessageIntegrity(key, length, false) || message->checkMessageIntegrity(key, length, true);
}

} // namespace

void ComponentImplementation::dataReceived(const uint8_t* data, uint32_t length, const IpAddress* local,
                                           uint16_t localPort, const IpAddress* remote, uint16_t remotePort)
{
    // The packet is counted before parsing, so the total includes packets that fail to parse and
    // are dropped without a reply.
    ice_num_packets_received.fetch_add(1);
    checkCanaries(m_agent);
    m_agent->lock(__FILE__, __LINE__);
    // The canaries are checked again after the lock is taken, because the agent could have been
    // torn down while this thread waited for the lock.
    checkCanaries(m_agent);
    Stun::Message message;
    if (message.parse(data, length))
        handleValidatedMessage(&message, local, localPort, remote, remotePort);
    m_agent->unlock(__FILE__, __LINE__);
}

void ComponentImplementation::channelDataReceived(const uint8_t* data, uint32_t length, const IpAddress* local,
                                                  uint16_t localPort, const IpAddress* remote, uint16_t remotePort,
                                                  uint16_t channelNumber)
{
    checkCanaries(m_agent);
    m_agent->lock(__FILE__, __LINE__);
    checkCanaries(m_agent);
    // Only the TURN server in use frames traffic from a channel's peer.
    Allocation* allocation = findAllocation(local, localPort);
    // Once a channel matches, the message is handled as if it came from the channel's peer address
    // and port, not from the server that framed it. With no match, nothing is parsed at all.
    Channel* channel = allocation != nullptr && allocation->isServer(remote, remotePort)
                           ? allocation->findChannelByNumber(channelNumber)
                           : nullptr;
    Stun::Message message;
    if (channel == nullptr)
        debugMessage("channel data for unknown channel 0x%04X dropped", channelNumber);
    else if (message.parse(data, length))
        handleValidatedMessage(&message, local, localPort, &channel->m_peer, channel->m_peer_port, channel);
    m_agent->unlock(__FILE__, __LINE__);
}

void ComponentImplementation::handleValidatedMessage(const Stun::Message* message, const IpAddress* local,
                                                     uint16_t localPort, const IpAddress* remote, uint16_t remotePort,
                                                     Channel* channel)
{
    // Used only in the debug lines below, where 0 stands for no channel.
    const uint16_t channel_number = channel != nullptr ? channel->m_number : 0;
    checkCanaries(m_agent);
    // A FINGERPRINT that does not check marks something other than our peer's STUN.
    if (hasAttribute(message, Stun::Fingerprint) && !message->checkFingerprint())
        return;
    if (message->getMethod() == Stun::MethodMsIndicationData)
        return;
    switch (message->getClass()) {
    case Stun::ClassResponse:
        debugMessage("handle STUN response %#I:%u %#I:%u channel %X method:%s", local, localPort, remote, remotePort, channel_number,
                     Stun::methodToString(message->getMethod()));
        handleResponse(message, local, localPort, remote, remotePort);
        break;
    case Stun::ClassError:
        debugMessage("handle STUN error %#I:%u %#I:%u channel %X method:%s", local, localPort, remote, remotePort, channel_number,
                     Stun::methodToString(message->getMethod()));
        handleResponse(message, local, localPort, remote, remotePort);
        break;
    case Stun::ClassIndication:
        debugMessage("handle STUN indication %#I:%u %#I:%u channel %X method:%s", local, localPort, remote, remotePort,
                     channel_number, Stun::methodToString(message->getMethod()));
        handleIndication(message, local, localPort, remote, remotePort);
        break;
    case Stun::ClassRequest: {
        debugMessage("handle STUN request %#I:%u %#I:%u channel %X method:%s", local, localPort, remote, remotePort, channel_number,
                     Stun::methodToString(message->getMethod()));
        // Requests other than Binding get no answer at all, not even an error.
        if (message->getMethod() != Stun::MethodBinding)
            break;
        // Only our peer's checks count: our username fragment first, signed with our password.
        char username[514];
        // A missing or empty USERNAME gives length 0 and is treated the same as an absent one.
        const uint32_t username_length = message->findAttributeString(Stun::Username, username, sizeof(username));
        // Returns 400 when USERNAME or MESSAGE-INTEGRITY is missing, before any key is tried.
        if (username_length == 0 || !hasAttribute(message, Stun::MessageIntegrity)) {
            respondWithError(message, 400, local, localPort, remote, remotePort);
            break;
        }
        const char* ufrag = m_agent->m_local_attributes.username_fragment;
        const size_t ufrag_length = strlen(ufrag);
        // Whether IMPLEMENTATION-VERSION is present decides which integrity variant is checked
        // with our password.
        const bool classic = hasAttribute(message, Stun::ImplementationVersion);
        const uint8_t* key = reinterpret_cast<const uint8_t*>(m_agent->m_local_attributes.password);
        const uint32_t key_length = static_cast<uint32_t>(strlen(m_agent->m_local_attributes.password));
        // This is a prefix test. With a 4-character ufrag, a 3-character username fails on length
        // before strncmp runs, while any username that starts with those 4 characters goes on to
        // the integrity check. Either failure gets 401.
        if (username_length < ufrag_length || strncmp(username, ufrag, ufrag_length) != 0 ||
            !message->checkMessageIntegrity(key, key_length, classic)) {
            respondWithError(message, 401, local, localPort, remote, remotePort);
            break;
        }
        // The role is settled before the check can change any pair.
        if (roleConflictRefuses(message)) {
            respondWithError(message, 487, local, localPort, remote, remotePort);
            break;
        }
        handleStunBindingRequest(message, local, localPort, remote, remotePort, channel);
        break;
    }
    }
}

void ComponentImplementation::handleResponse(const Stun::Message* message, const IpAddress* local, uint16_t localPort,
                                             const IpAddress* remote, uint16_t remotePort)
{
    Transaction* transaction = getTransactionByMessage(message);
    if (transaction == nullptr) {
        uint8_t id[16];
        message->getId(&id);
        // Answers to recently destroyed transactions are dropped without the unknown-id log, for
        // example a retransmitted answer that arrives after the first one completed its
        // transaction.
        if (!isRecentlyDestroyedTransactionId(id)) {
            char text[40];
            transactionIdToString(text, sizeof(text), id);
            debugMessage("unknown transaction id received for \"%s\"", text);
        }
        return;
    }
    // TURN answers are routed away before the integrity check below, because they are verified
    // against the allocation's long-term key rather than the peer's password.
    if (message->getMethod() != Stun::MethodBinding) {
        handleTurnResponse(message, transaction, remote, remotePort);
        return;
    }
    // A check's answer counts only when signed with the peer's password; bare error
    // answers 400, 401 and 487 are taken as they come (RFC 5389 10.1.3).
    if (hasAttribute(message, Stun::MessageIntegrity)) {
        if (!integrityHolds(message, m_agent->m_remote_attributes.password))
            return;
    } else {
        uint16_t code = 0;
        if (message->getClass() != Stun::ClassError || !message->findAttributeError(&code, nullptr, 0) ||
            (code != 400 && code != 401 && code != 487))
            return;
    }
    // The transaction is destroyed only when handleStunBindingResponse accepts the answer;
    // otherwise it is left alive.
    if (!handleStunBindingResponse(message, transaction, local, localPort, remote, remotePort))
        return;
    transaction->destroy();
}

// A TURN answer counts only from the server the allocation talks to, and, for a signed
// request, only when it carries the same long-term key; bare error answers (401, 438 ...)
// are taken as they come. Anything else is dropped as if never received.
void ComponentImplementation::handleTurnResponse(const Stun::Message* message, Transaction* transaction,
                                                 const IpAddress* remote, uint16_t remotePort)
{
    // A transaction's m_local is where it was sent from. If no allocation exists there, the
    // transaction has nowhere to report, so it is destroyed at once.
    Allocation* allocation = findAllocation(&transaction->m_local, transaction->m_local_port);
    if (allocation == nullptr) {
        transaction->destroy();
        return;
    }
    // Returning without destroy leaves the transaction waiting. An answer from any other address
    // therefore cannot end it before the real server replies.
    if (!allocation->isServer(remote, remotePort)) {
        debugMessage("TURN response from %#I:%u, not the TURN server in use - dropped", remote, remotePort);
        return;
    }
    if (transaction->m_turn_key_valid) {
        const bool signed_response = hasAttribute(message, Stun::MessageIntegrity);
        const bool holds = signed_response && message->checkMessageIntegrity(transaction->m_turn_key,
                                                                             transaction->m_turn_key_length,
                                                                             transaction->m_turn_key_classic);
        // Drops the answer when the key check fails and the answer is either signed or not an
        // error. An unsigned 401 error passes; an unsigned success, or a signed 438 with the wrong
        // key, is dropped and the agent is told. A dropped answer leaves its transaction alive.
        if (!holds && (signed_response || message->getClass() != Stun::ClassError)) {
            if (ice_logger != nullptr)
                ice_logger->messageWarning("TURN %s response from %#I:%u fails its message integrity - dropped",
                                           Stun::methodToString(message->getMethod()), remote, remotePort);
            m_agent->notifyTurnserverHmacVerificationFailed();
            return;
        }
    }
    uint8_t id[16];
    message->getId(&id);
    // The id is compared with the allocation's pending Allocate and Refresh ids, so an answer to
    // an older, superseded request is not taken for the current one.
    const bool is_allocate = allocation->m_allocate_pending && memcmp(allocation->m_allocate_id, id, 16) == 0;
    const bool is_refresh = allocation->m_refresh_pending && memcmp(allocation->m_refresh_id, id, 16) == 0;
    const Stun::Method method = message->getMethod();
    // The method decides first, and is_refresh and is_allocate only settle the remaining cases. An
    // MS-TURN Refresh answer that is not the pending refresh belongs to a send request. An answer
    // that matches no branch still ends its transaction below.
    if (method == Stun::MethodRefresh && message->isMsTurnResponse() && !is_refresh)
        allocation->handleSendRequestResponse(message, transaction);
    else if (method == Stun::MethodIndicationSend)
        allocation->handleSetActiveDestinationResponse(message, transaction, remote, remotePort);
    else if (method == Stun::MethodChannelBind)
        allocation->handleChannelBindResponse(message, transaction);
    else if (method == Stun::MethodCreatePermission)
        allocation->handleCreatePermissionResponse(message, transaction);
    else if (method == Stun::MethodConnectionBind)
        handleConnectionBindResponse(message);
    else if (is_refresh)
        allocation->handleRefreshResponse(message, transaction);
    else if (is_allocate && message->getMethod() == Stun::MethodAllocate)
        allocation->handleCreateResponse(message, transaction);
    transaction->destroy();
}

void ComponentImplementation::handleConnectionBindResponse(const Stun::Message* message)
{
    // A successful connection bind needs no action here. Only errors are logged, and only when a
    // logger exists.
    if (message->getClass() != Stun::ClassError)
        return;
    uint16_t code = 0;
    char reason[256] = {};
    if (ice_logger == nullptr)
        return;
    if (!message->findAttributeError(&code, reason, sizeof(reason)))
        ice_logger->messageInfo("no error code attribute (%s)", "handleConnectionBindResponse");
    else
        ice_logger->messageError("connection bind request failed with error %u \"%s\"", code, reason);
}

void ComponentImplementation::handleBindingIndication()
{
    // The owner hears of the keepalive before the time is stamped; with a null owner, the
    // timestamp is still taken.
    if (m_owner != nullptr)
        m_owner->keepaliveReceived();
    m_last_keepalive_received = zq_timer_now();
}

void ComponentImplementation::handleIndication(const Stun::Message* message, const IpAddress* local,
                                               uint16_t localPort, const IpAddress* remote, uint16_t remotePort)
{
    switch (message->getMethod()) {
    case Stun::MethodBinding:
        handleBindingIndication();
        break;
    case Stun::MethodIndicationData:
        handleDataIndication(message, local, localPort, remote, remotePort);
        break;
    case Stun::MethodConnectionAttempt: {
        // Only the TURN server in use announces a peer's connection.
        Allocation* allocation = findAllocation(local, localPort);
        if (allocation != nullptr && allocation->isServer(remote, remotePort))
            allocation->handleConnectionAttemptIndication(message, remote, remotePort);
        break;
    }
    default:
        if (ice_logger != nullptr)
            ice_logger->messageInfo("unknown indication received (method %u %s)", message->getMethod(),
                                    Stun::methodToString(message->getMethod()));
        break;
    }
}

void ComponentImplementation::handleDataIndication(const Stun::Message* message, const IpAddress* local,
                                                   uint16_t localPort, const IpAddress* source, uint16_t sourcePort)
{
    // Only the TURN server in use relays a peer's data: nobody else can inject peer
    // traffic or make the owner rebind.
    Allocation* allocation = findAllocation(local, localPort);
    if (allocation == nullptr || !allocation->isServer(source, sourcePort))
        return;
    IpAddress peer;
    uint16_t peer_port = 0;
    // The MS edge server carries the peer in a plain address attribute under the XOR-PEER-ADDRESS
    // type, while other servers use the XOR-mapped form.
    const bool have_peer = allocation->isMsEdgeServer()
                               ? message->findAttributeAddress(Stun::XorPeerAddress, &peer, &peer_port)
                               : message->findAttributeXorAddress(Stun::XorPeerAddress, &peer, &peer_port);
    const uint8_t* payload = nullptr;
    uint16_t length = 0;
    if (!have_peer || !message->findAttribute(Stun::Data, &payload, &length))
        return;
    // Over TCP, an MS edge server's data can start with two bytes whose second gives the length of
    // the rest. With length 10 and payload[1] equal to 8, those two bytes are stripped and 8
    // remain; any other payload passes unchanged.
    if (allocation->isMsEdgeServer() && allocation->isTcpTransport() && length > 2 && length == payload[1] + 2) {
        payload += 2;
        length = uint16_t(length - 2);
    }
    // Data from a peer that has a channel, and that parses as STUN, is dispatched again as a STUN
    // message from that peer, keeping the outer TCP connection id. Everything else goes to the
    // owner as payload.
    Channel* channel = allocation->findChannel(&peer, peer_port);
    Stun::Message inner;
    if (channel != nullptr && inner.parse(payload, length)) {
        debugMessage("data indication message received [relay %I:%u] [remote %I:%u] channel:0x%0X", local, localPort,
                     &peer, peer_port, channel->m_number);
        inner.setTcpConnectionId(message->getTcpConnectionId());
        handleValidatedMessage(&inner, local, localPort, &peer, peer_port, channel);
        return;
    }
    if (m_owner != nullptr)
        m_owner->dataIndicationPayloadReceived(payload, length, &peer, peer_port);
}

// Runs on the time-out thread. Each queue is popped one entry at a time under ICE_LIST_LOCK, and
// each entry is handled after the lock is released, so others can keep queuing while this work
// runs.
void ComponentImplementation::handleTimeout(void* argument)
{
    Agent::HandleTimeoutStats* stats = static_cast<Agent::HandleTimeoutStats*>(argument);
    // exchange(false) reads and clears the flag in one step, so one completion is handled only
    // once.
    if (m_dns_finished.exchange(false))
        handleDnsCompletion();
    for (;;) {
        ICE_LIST_LOCK();
        Allocation* allocation = m_pending_allocations.removeStart();
        ICE_LIST_UNLOCK();
        if (allocation == nullptr)
            break;
        stats->allocations_refreshed++;
        allocation->handleTimers();
    }
    // Cleared first: a tick that fires while the checks run queues its own pass.
    if (m_check_timer_fired.exchange(false)) {
        stats->checks_pending++;
        performChecks();
    }
    for (;;) {
        ICE_LIST_LOCK();
        Transaction* transaction = m_pending_transactions.removeStart();
        ICE_LIST_UNLOCK();
        if (transaction == nullptr)
            break;
        // A finished transaction taken from the queue is destroyed; any other is sent again.
        if (transaction->m_finished) {
            stats->destroy_transactions++;
            transaction->destroy();
        } else {
            stats->send_transactions++;
            transaction->sendData(false);
        }
    }
}

} // namespace Ice
