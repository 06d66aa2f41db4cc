// The TURN work of an allocation: Allocate (challenge, credentials, stale nonce),
// periodic Refresh, release, the reservation-token and alternate-server handshakes
// between the two components, and the timers that drive them.
#include "common/logging/logging_interface.h"
#include "common/zq_timer/zq_timer.h"
#include "protocols/ice/ice_agent.h"
#include "protocols/ice/ice_allocation.h"
#include "protocols/ice/ice_component.h"
#include "protocols/ice/ice_globals.h"
#include "protocols/ice/ice_transaction.h"

#include <cstring>

namespace Ice {

namespace {

// Clearing reason first means a caller that reads it after the lookup sees an empty string unless
// findAttributeError wrote one. The default case of handleCreateErrorCredential relies on
// reason[0] to choose which log line to write.
bool errorCode(const Stun::Message* response, uint16_t* code, char* reason, uint32_t size)
{
    if (reason != nullptr && size > 0)
        reason[0] = '\0';
    return response->findAttributeError(code, reason, size);
}

} // namespace

// The new state is assigned before refresh() runs. Entering RefreshTurnAllocationPending sends the
// first Refresh at once, so handleCreateSuccess's setState call also sends a Refresh and arms the
// refresh timer.
void Allocation::setState(TurnAllocationState state)
{
    m_component->traceMessage("component_id %u for %#I:%u,  moving from turn state %s to %s",
                              m_component->m_component_id, &m_base_address, m_base_port, stateToString(m_state),
                              stateToString(state));
    m_state = state;
    if (state == RefreshTurnAllocationPending)
        refresh();
}

// Without a TURN server the allocation is Destroyed at once. A component other than 1 may wait
// instead of sending: for a reservation token over a non-TCP transport, or, on an MS edge server
// in alternate-server mode, for component 1 to settle the server. Component 1 always sends its
// initial unauthenticated Allocate here, since both waits need !first.
void Allocation::start()
{
    if (!usesTurnServer()) {
        m_state = Destroyed;
        return;
    }
    Agent* agent = m_component->m_agent;
    const bool first = m_component->m_component_id == 1;
    if (agent->configuration().reservation_token_mode && !first && !isTcpTransport()) {
        setWaitingForReservationToken();
        return;
    }
    if (isMsEdgeServer() && agent->configuration().alternate_server_mode && !first) {
        setWaitingForAlternateServer();
        return;
    }
    sendCreateMessage(false);
}

// If no transaction can be created, the state and the pending flag are left as they were and false
// is returned. Otherwise the id goes into m_allocate_id for matching the response.
// m_first_allocate_time is stamped only on the first call, so retries after 300, 401 or 438 keep
// the original start time.
bool Allocation::sendCreateMessage(bool withCredentials)
{
    Transaction* transaction =
        m_component->createTurnRequest(this, withCredentials ? TurnCredentialAllocate : TurnInitialAllocate);
    if (transaction == nullptr) {
        m_component->traceMessage(withCredentials ? "unable to create credential turn allocate transaction"
                                                  : "unable to create initial turn allocate transaction");
        return false;
    }
    setState(withCredentials ? CredentialTurnAllocationPending : InitialTurnAllocationPending);
    transaction->setLocalAddress(&m_base_address, m_base_port);
    transaction->getId(&m_allocate_id);
    m_allocate_pending = true;
    transaction->sendData(false);
    if (m_first_allocate_time == 0)
        m_first_allocate_time = zq_timer_now();
    return true;
}

// A REALM or NONCE value, bounded so that the 512-byte field never overflows.
bool Allocation::storeText(const Stun::Message* response, bool realm, const char* context)
{
    // On any failure the stored field keeps its old value. A length of 0 counts as a missing
    // attribute.
    char* field = realm ? m_realm : m_nonce;
    uint32_t* field_length = realm ? &m_realm_length : &m_nonce_length;
    const char* name = realm ? "realm" : "nonce";
    char value[TURN_TEXT_SIZE];
    const uint32_t length =
        response->findAttributeString(realm ? Stun::Realm : Stun::Nonce, value, sizeof(value));
    if (length == 0) {
        m_component->traceMessage("missing %s attribute in error response%s", name, context);
        return false;
    }
    // A value of TURN_TEXT_SIZE - 1 bytes fits, with its terminator in the last slot. Anything
    // longer is refused rather than truncated, unlike in setReservationToken.
    if (length > TURN_TEXT_SIZE - 1) {
        m_component->traceMessage("%s attribute too large to process (max size %u)%s", name, TURN_TEXT_SIZE, context);
        return false;
    }
    memcpy(field, value, length);
    field[length] = '\0';
    *field_length = length;
    return true;
}

// Returns false and changes nothing when the allocation already points at that server; every
// caller here ignores the result.
bool Allocation::moveToServer(const IpAddress* address, uint16_t port)
{
    if (isServer(address, port))
        return false;
    m_server_address = *address;
    m_server_port = port;
    return true;
}

// Pending is cleared and the time stamped for every Allocate response, even a late one. Once the
// allocation reached RefreshTurnAllocationPending, a further Allocate response changes nothing. A
// success counts only while an Allocate is pending; an error is routed by which Allocate it
// answered.
void Allocation::handleCreateResponse(const Stun::Message* response, const Transaction* transaction)
{
    (void)transaction;
    m_last_allocate_response = zq_timer_now();
    m_allocate_pending = false;
    if (m_state == RefreshTurnAllocationPending)
        return;
    const bool pending = m_state == InitialTurnAllocationPending || m_state == CredentialTurnAllocationPending;
    if (response->getClass() == Stun::ClassResponse && pending) {
        handleCreateSuccess(response);
        return;
    }
    if (response->getClass() == Stun::ClassError && m_state == InitialTurnAllocationPending) {
        handleCreateErrorInitial(response);
        return;
    }
    if (response->getClass() == Stun::ClassError && m_state == CredentialTurnAllocationPending) {
        handleCreateErrorCredential(response);
        return;
    }
    m_component->debugMessage("Allocation create response received for allocation in state %s",
                              stateToString(m_state));
}

// Only a 401 challenge is acted on. Any other code, or a missing code, leaves the state at
// InitialTurnAllocationPending with nothing sent.
void Allocation::handleCreateErrorInitial(const Stun::Message* response)
{
    uint16_t code = 0;
    if (!errorCode(response, &code, nullptr, 0)) {
        m_component->debugMessage("can't find code in error response");
        return;
    }
    if (code != 401)
        return;
    // Both REALM and NONCE are required; the short-circuit means the nonce is not read when the
    // realm is missing.
    if (!storeText(response, true, "") || !storeText(response, false, ""))
        return;
    Agent* agent = m_component->m_agent;
    ComponentImplementation* other = agent->otherComponent(m_component);
    // The alternate defaults to the current server, so a response without ALTERNATE-SERVER makes
    // isServer true below. That falls through to the credential Allocate, which is why the
    // lookup's result is ignored.
    if (agent->configuration().alternate_server_mode && isMsEdgeServer() && !isTcpTransport() &&
        m_component->m_component_id == 1) {
        IpAddress alternate = m_server_address;
        uint16_t alternate_port = m_server_port;
        (void)response->findAttributeAddress(Stun::AlternateServer, &alternate, &alternate_port);
        // The other component's allocation is found by the same base address, looked up with port
        // 0.
        Allocation* peer = other != nullptr ? other->findAllocation(&m_base_address, 0) : nullptr;
        // With a different server, the peer (which waits in WaitingForAlternateServer) is pointed
        // there too. This allocation then restarts with an unauthenticated Allocate, expecting a
        // fresh challenge from the new server.
        if (!isServer(&alternate, alternate_port)) {
            if (ice_logger != nullptr)
                ice_logger->messageInfo("component %u, allocation base %#I switching to alternate TURN address %#I:%u",
                                        m_component->m_component_id, &m_base_address, &alternate, alternate_port);
            moveToServer(&alternate, alternate_port);
            if (other != nullptr) {
                if (peer != nullptr)
                    peer->setAlternateServer(&alternate, alternate_port);
                else if (ice_logger != nullptr)
                    ice_logger->messageError("unable to find allocation for alternate server configuration");
            }
            sendCreateMessage(false);
            return;
        }
        // Same server: the peer is still released from its wait with the current server before the
        // credential Allocate goes out.
        if (peer != nullptr)
            peer->setAlternateServer(&m_server_address, m_server_port);
    }
    sendCreateMessage(true);
}

// The error time is recorded before the code is looked up. The code itself is recorded only when
// found.
void Allocation::handleCreateErrorCredential(const Stun::Message* response)
{
    Agent* agent = m_component->m_agent;
    m_last_allocate_error = zq_timer_now();
    uint16_t code = 0;
    char reason[256];
    if (!errorCode(response, &code, reason, sizeof(reason))) {
        m_component->traceMessage("can't find code in error response");
        return;
    }
    m_last_allocate_error_code = code;
    if (ice_logger != nullptr)
        ice_logger->messageInfo("error %u from turn server %#I:%u", code, &m_server_address, m_server_port);
    switch (code) {
    // A 300 redirect is followed only over TCP, and only to a server that differs from the current
    // one. The move restarts the handshake with an unauthenticated Allocate.
    case 300: {
        if (!isTcpTransport()) {
            if (ice_logger != nullptr)
                ice_logger->messageWarning("Ice: error response %u creating TURN allocation \"%s\"", code, reason);
            return;
        }
        IpAddress alternate;
        uint16_t alternate_port = 0;
        if (!response->findAttributeAddress(Stun::AlternateServer, &alternate, &alternate_port)) {
            if (ice_logger != nullptr)
                ice_logger->messageError("Ice: no alternate address in 300 response");
            return;
        }
        if (isServer(&alternate, alternate_port)) {
            if (ice_logger != nullptr)
                ice_logger->messageWarning("Ice: alternate address in 300 response matches the remote address");
            return;
        }
        if (ice_logger != nullptr)
            ice_logger->messageInfo("Ice: component %u, allocation base %#I switching to alternate TURN address %#I:%u",
                                    m_component->m_component_id, &m_base_address, &alternate, alternate_port);
        moveToServer(&alternate, alternate_port);
        if (agent->otherComponent(m_component) != nullptr && ice_logger != nullptr)
            ice_logger->messageWarning("Ice: other components present but transport is TCP");
        sendCreateMessage(false);
        return;
    }
    // 401 and 440 end the allocation and tell the agent gathering is done. 431 and 436 only notify
    // the agent, leaving the state unchanged.
    case 401:
        agent->notifyTurnserverAuthenticationFailure();
        setState(Destroyed);
        agent->componentCandidateInformationGathered();
        return;
    case 440:
        setState(Destroyed);
        agent->componentCandidateInformationGathered();
        return;
    case 431:
        agent->notifyTurnserverHmacVerificationFailed();
        return;
    case 436:
        agent->notifyTurnserverUnknownUsername();
        return;
    case 438:
        // A stale nonce is renewed once per allocation; a second one means the server will not settle.
        if (m_stale_nonce_retry != 0)
            return;
        m_stale_nonce_retry = zq_timer_now();
        // Without a new nonce the credential request cannot be rebuilt, so the allocation ends.
        if (!storeText(response, false, "")) {
            setState(Destroyed);
            agent->componentCandidateInformationGathered();
            return;
        }
        sendCreateMessage(true);
        return;
    case 508:
        return;
    default:
        if (ice_logger != nullptr) {
            if (reason[0] != '\0')
                ice_logger->messageWarning("Ice: error response %u creating TURN allocation \"%s\"", code, reason);
            else
                ice_logger->messageWarning("Ice: error response %u creating TURN allocation", code);
        }
        return;
    }
}

// For MS-TURN responses, MAPPED-ADDRESS stands in for XOR-RELAYED-ADDRESS. The sequence number's
// first 20 bytes become the connection id only when the attribute is exactly 24 bytes long.
void Allocation::handleCreateSuccess(const Stun::Message* response)
{
    IpAddress relayed;
    uint16_t relayed_port = 0;
    bool have_relay = response->findAttributeXorAddress(Stun::XorRelayedAddress, &relayed, &relayed_port);
    const bool ms = response->isMsTurnResponse();
    if (!have_relay && ms) {
        have_relay = response->findAttributeAddress(Stun::MappedAddress, &relayed, &relayed_port);
        if (have_relay) {
            const uint8_t* value = nullptr;
            uint16_t length = 0;
            if (!response->findAttribute(Stun::MsSequenceNumber, &value, &length)) {
                if (ice_logger != nullptr)
                    ice_logger->messageWarning("no MS sequence number received in allocate response success message");
            } else if (length != 24) {
                if (ice_logger != nullptr)
                    ice_logger->messageWarning("MS sequence number size mismatch - expected size 24, actual %u", length);
            } else {
                memcpy(m_ms_connection_id, value, 20);
                m_ms_connection_id_valid = true;
            }
            m_ms_bandwidth_valid = response->findAttributeU32(Stun::Bandwidth, &m_ms_bandwidth);
        }
    }
    // Without a relay address nothing is stored and the state stays pending; no retry is sent.
    if (!have_relay) {
        if (ice_logger != nullptr)
            ice_logger->messageError("no relay address in allocate response");
        return;
    }
    m_relayed_address = relayed;
    m_relayed_port = relayed_port;
    m_relayed_valid = true;
    m_component->debugMessage("relay address  = %I:%u", &m_relayed_address, m_relayed_port);
    IpAddress mapped;
    uint16_t mapped_port = 0;
    const bool have_mapped = ms ? response->findAttributeXorAddress(Stun::MsXorMappedAddress, &mapped, &mapped_port)
                                : response->findAttributeXorAddress(Stun::XorMappedAddress, &mapped, &mapped_port);
    // A missing mapped address leaves any earlier m_mapped_* values and their valid flag as they
    // were.
    if (have_mapped) {
        m_mapped_address = mapped;
        m_mapped_port = mapped_port;
        m_mapped_valid = true;
    }
    if (m_mapped_valid)
        m_component->debugMessage("mapped address = %I:%u", &m_mapped_address, m_mapped_port);
    else if (ice_logger != nullptr)
        ice_logger->messageWarning("no server reflexive address in allocate response - continuing");
    Agent* agent = m_component->m_agent;
    uint64_t token = 0;
    // The token is handed over with this allocation's realm and nonce. The peer can then send a
    // credential Allocate directly, skipping its own 401 round.
    if (response->findAttributeU64(Stun::ReservationToken, &token)) {
        m_component->debugMessage("reservation_token %L064X", token);
        ComponentImplementation* other = agent->otherComponent(m_component);
        Allocation* peer = other != nullptr ? other->findAllocation(&m_base_address, 0) : nullptr;
        if (peer == nullptr) {
            if (ice_logger != nullptr)
                ice_logger->messageError("unable to find allocation for reservation token");
        } else {
            peer->setReservationToken(token, m_realm, m_realm_length, m_nonce, m_nonce_length);
        }
    }
    // A missing LIFETIME leaves 0, which still marks the lifetime as known. armRefreshTimer then
    // arms nothing.
    uint32_t lifetime = 0;
    (void)response->findAttributeU32(Stun::Lifetime, &lifetime);
    m_lifetime = lifetime;
    m_lifetime_known = true;
    // This setState sends the first Refresh immediately (see setState) before the agent is told
    // gathering is done.
    setState(RefreshTurnAllocationPending);
    agent->componentCandidateInformationGathered();
    m_component->refreshCandidatePairs();
    agent->resetKeepaliveTimer();
}

void Allocation::armRefreshTimer()
{
    // No timer is armed once the state is past DestroyAllocationPending, or before a lifetime is
    // known.
    if (!m_lifetime_known || m_state > DestroyAllocationPending)
        return;
    uint64_t period_ms = 0;
    // Lifetime 600 s gives 540000 ms, refreshing 60 s early. Lifetime 30 s gives 15000 ms, half
    // the lifetime. Lifetime 0 or 1 arms nothing. Widening to 64 bits before multiplying keeps
    // large lifetimes from wrapping.
    if (m_lifetime > 60)
        period_ms = uint64_t(m_lifetime - 60) * 1000;
    else if (m_lifetime >= 2)
        period_ms = uint64_t(m_lifetime) * 500;
    else
        return;
    m_refresh_timer->set(zq_timer_now() + period_ms, refreshTimerFn, this);
}

// Only re-arms; no Refresh is sent from here.
void Allocation::refreshTimer()
{
    armRefreshTimer();
}

// After a release has gone out, or once Destroyed, no Refresh is sent. A creation failure retries
// after TURN_REFRESH_RETRY_MS on the same timer. The id shares the m_refresh_id slot with the
// release request.
void Allocation::refresh()
{
    if (m_state == DestroyAllocationSent || m_state == Destroyed)
        return;
    Transaction* transaction = m_component->createTurnRequest(this, TurnRefresh);
    if (transaction == nullptr) {
        m_component->traceMessage("unable to create refresh turn allocation transaction");
        m_refresh_timer->set(zq_timer_now() + TURN_REFRESH_RETRY_MS, refreshTimerFn, this);
        return;
    }
    transaction->setLocalAddress(&m_base_address, m_base_port);
    transaction->getId(&m_refresh_id);
    m_refresh_pending = true;
    m_last_refresh_sent = zq_timer_now();
    transaction->sendData(false);
    armRefreshTimer();
}

// The timer is re-armed from the stored m_lifetime; the LIFETIME just received is only checked for
// zero.
void Allocation::handleRefreshResponse(const Stun::Message* response, const Transaction* transaction)
{
    m_last_refresh_response = zq_timer_now();
    m_refresh_pending = false;
    Agent* agent = m_component->m_agent;
    if (response->getClass() == Stun::ClassError) {
        m_last_refresh_error = m_last_refresh_response;
        uint16_t code = 0;
        char reason[256];
        if (!errorCode(response, &code, reason, sizeof(reason))) {
            if (ice_logger != nullptr)
                ice_logger->messageInfo("no error code attribute (%s)", "handleRefreshResponse");
            return;
        }
        // A stale nonce is renewed and answered with a new Refresh while the allocation is live,
        // up to DestroyAllocationPending.
        if (code == 438) {
            if (!storeText(response, false, ""))
                return;
            if (!m_lifetime_known && ice_logger != nullptr)
                ice_logger->messageInfo(" %s m_lifetime not set", "handleRefreshResponse");
            if (m_state <= DestroyAllocationPending) {
                refresh();
            } else if (m_state == DestroyAllocationSent && transaction->m_release) {
                // The release itself met a stale nonce: it is repeated with the new one.
                setState(DestroyAllocationPending);
                (void)sendDestroyMessage();
            }
            return;
        }
        // 437 is only logged while the allocation is live. During a release it is taken to mean
        // the server no longer holds the allocation, which ends it.
        if (code == 437) {
            if (m_state < DestroyAllocationPending) {
                if (ice_logger != nullptr)
                    ice_logger->messageInfo("TURN 437 allocation mismatch in state %s", stateToString(m_state));
                return;
            }
            if (m_state == DestroyAllocationPending || m_state == DestroyAllocationSent) {
                setState(Destroyed);
                closeAllTcpConnections(nullptr);
                agent->componentAllocationDisconnected();
            }
            return;
        }
        if (ice_logger != nullptr)
            ice_logger->messageInfo("unhandled error code %u (%s)", code, "handleRefreshResponse");
        return;
    }
    uint32_t lifetime = 0;
    if (!response->findAttributeU32(Stun::Lifetime, &lifetime)) {
        if (ice_logger != nullptr)
            ice_logger->messageInfo("no lifetime attribute in turn allocation refresh response");
        return;
    }
    m_last_refresh_success = m_last_refresh_response;
    // A zero lifetime answering the release is the server's confirmation that the allocation is
    // gone.
    if (m_state == DestroyAllocationSent) {
        if (lifetime == 0) {
            m_component->debugMessage("component %u allocation successfully destroyed", m_component->m_component_id);
            setState(Destroyed);
            // The release went on the control connection; with it answered the connections go too.
            closeAllTcpConnections(nullptr);
            agent->componentAllocationDisconnected();
            return;
        }
        // A non-zero lifetime here is logged. The armRefreshTimer call below arms nothing in this
        // state.
        if (transaction->m_release && ice_logger != nullptr)
            ice_logger->messageInfo("non-zero lifetime (%u) received when in state\"%s\"", lifetime,
                                    stateToString(m_state));
    }
    armRefreshTimer();
}

// Returns true when nothing more needs sending. It returns false only when the release transaction
// cannot be created, leaving the state at DestroyAllocationPending.
bool Allocation::sendDestroyMessage()
{
    m_component->debugMessage("disconnecting in state \"%s\"", stateToString(m_state));
    // An already Destroyed allocation also reports componentAllocationDisconnected again here.
    if (m_state <= InitialTurnAllocationPending || m_state == Destroyed) {
        // Nothing is held on the server yet: the allocation ends here, so that a late
        // grant cannot revive it and the agent sees it released.
        m_allocate_pending = false;
        if (m_state != Destroyed)
            setState(Destroyed);
        m_component->m_agent->componentAllocationDisconnected();
        return true;
    }
    // A second call after the release went out sends nothing more.
    if (m_state == DestroyAllocationSent)
        return true;
    // Clearing the timer first keeps a scheduled Refresh from racing the release.
    m_refresh_timer->clear();
    setState(DestroyAllocationPending);
    Transaction* transaction = m_component->createTurnRequest(this, TurnRelease);
    if (transaction == nullptr) {
        m_component->traceMessage("unable to create destroy turn allocation transaction");
        return false;
    }
    // Stored in m_refresh_id, the slot a Refresh uses, with m_refresh_pending set just as for a
    // Refresh.
    transaction->getId(&m_refresh_id);
    m_refresh_pending = true;
    transaction->setLocalAddress(&m_base_address, m_base_port);
    transaction->sendData(false);
    setState(DestroyAllocationSent);
    return true;
}

void Allocation::handleSendRequestResponse(const Stun::Message* response, const Transaction* transaction)
{
    (void)response;
    (void)transaction;
    if (ice_logger != nullptr)
        ice_logger->messageInfo("handleSendRequestResponse");
}

// An error only stamps the failure time and logs; it has no retry.
void Allocation::handleSetActiveDestinationResponse(const Stun::Message* response, const Transaction* transaction,
                                                    const IpAddress* remote, uint16_t remotePort)
{
    if (response->getClass() == Stun::ClassError) {
        m_set_active_destination_failed = zq_timer_now();
        uint16_t code = 0;
        char reason[256];
        if (ice_logger != nullptr) {
            if (errorCode(response, &code, reason, sizeof(reason)))
                ice_logger->messageInfo("unhandled error code %u (%s)", code, "handleSetActiveDestinationResponse");
            else
                ice_logger->messageInfo("no error code attribute (%s)", "handleSetActiveDestinationResponse");
        }
        return;
    }
    // The owner is told only on the first success. Later successes just update the timestamp.
    if (m_set_active_destination_succeeded == 0) {
        m_component->debugMessage("set active destination success - address %I:%u",
                                  &transaction->m_active_destination, transaction->m_active_destination_port);
        if (m_component->m_owner != nullptr)
            m_component->m_owner->setActiveDestinationSuccessResponse();
    }
    m_set_active_destination_succeeded = zq_timer_now();
    if (!isTcpTransport())
        return;
    AllocationTcpState* kept = nullptr;
    // The TCP state whose server matches the responding remote is kept and every other connection
    // is closed. If several match, the last one in m_tcp_states is kept.
    for (AllocationTcpState* state : m_tcp_states)
        if (state->m_server_port == remotePort && ipAddressesEqual(&state->m_server, remote))
            kept = state;
    if (kept == nullptr) {
        if (ice_logger != nullptr)
            ice_logger->messageWarning("set active destination success response for unknown TCP state");
        return;
    }
    closeAllTcpConnections(kept);
}

// Accepted only while waiting for a token. Realm and nonce are truncated to TURN_TEXT_SIZE - 1
// bytes so their terminators fit. The result is that of the credential Allocate sent at once.
bool Allocation::setReservationToken(uint64_t token, const char* realm, uint32_t realmLength, const char* nonce,
                                     uint32_t nonceLength)
{
    if (m_state != WaitingForReservationToken) {
        if (ice_logger != nullptr)
            ice_logger->messageError("configuring allocation with reservation token in state %s",
                                     stateToString(m_state));
        return false;
    }
    if (realmLength > TURN_TEXT_SIZE - 1)
        realmLength = TURN_TEXT_SIZE - 1;
    if (nonceLength > TURN_TEXT_SIZE - 1)
        nonceLength = TURN_TEXT_SIZE - 1;
    memcpy(m_realm, realm, realmLength);
    m_realm[realmLength] = '\0';
    m_realm_length = realmLength;
    memcpy(m_nonce, nonce, nonceLength);
    m_nonce[nonceLength] = '\0';
    m_nonce_length = nonceLength;
    m_reservation_token = token;
    m_reservation_token_known = true;
    return sendCreateMessage(true);
}

// While waiting, the server is set (it may be unchanged) and an unauthenticated Allocate is sent.
// In any other state the result is false; only a differing server is logged.
bool Allocation::setAlternateServer(const IpAddress* address, uint16_t port)
{
    if (m_state == WaitingForAlternateServer) {
        moveToServer(address, port);
        return sendCreateMessage(false);
    }
    if (isServer(address, port))
        return false;
    if (ice_logger != nullptr)
        ice_logger->messageInfo("trying to configure impl:%u allocation %#I with alternate server (#%I:%u / %#I:%u) "
                                "in state %s",
                                m_component->m_component_id, &m_base_address, address, port, &m_server_address,
                                m_server_port, stateToString(m_state));
    return false;
}

// The component is told before the state changes, then the agent hears that gathering for this
// allocation is over.
void Allocation::turnserverUnreachable()
{
    // An allocation already given up (released, refused) reports nothing more.
    if (m_state == Destroyed)
        return;
    m_component->turnserverUnreachable();
    setState(Destroyed);
    m_component->m_agent->componentCandidateInformationGathered();
}

// The flag is set under ICE_LIST_LOCK before the allocation is queued. The getList check links it
// only once, even when both timers expire before handleTimers runs.
void Allocation::queueTimer(std::atomic<bool>* mark)
{
    ICE_LIST_LOCK();
    mark->store(true);
    if (m_expired_link.getList() == nullptr)
        m_expired_link.addToEnd(&m_component->m_pending_allocations);
    m_component->queueLocked();
    ICE_LIST_UNLOCK();
}

// The timer callbacks only mark and queue; Refresh work happens later in handleTimers.
void Allocation::refreshTimerFn(void* argument)
{
    Allocation* allocation = static_cast<Allocation*>(argument);
    allocation->queueTimer(&allocation->m_refresh_expired);
}

void Allocation::permissionTimerFn(void* argument)
{
    Allocation* allocation = static_cast<Allocation*>(argument);
    allocation->queueTimer(&allocation->m_permission_expired);
}

// exchange(false) consumes each flag, so an expiry is handled once even if queued twice. Refresh
// stops once a release is sent, but permission expiry is handled in any state.
void Allocation::handleTimers()
{
    if (m_refresh_expired.exchange(false) && m_state < DestroyAllocationSent)
        refresh();
    if (m_permission_expired.exchange(false))
        refreshChannelPermissions();
}

// Only the base address and port are filled in.
void Allocation::getCandidates(AllocationCandidates* out) const
{
    out->base_address = m_base_address;
    out->base_port = m_base_port;
}

} // namespace Ice
