// The TURN requests of a component: Allocate without and with credentials, Refresh and
// release, each signed with the allocation's long-term key.
#include "common/data_structures/zq_md5.h"
#include "common/logging/logging_interface.h"
#include "protocols/ice/ice_agent.h"
#include "protocols/ice/ice_allocation.h"
#include "protocols/ice/ice_component.h"
#include "protocols/ice/ice_globals.h"
#include "protocols/ice/ice_transaction.h"

#include <cstring>

namespace Ice {

namespace {

// Each value holds the transport's protocol number in its first byte, with the other three bytes
// zero.
constexpr uint32_t kRequestedTransportUdp = 0x11000000;
constexpr uint32_t kRequestedTransportTcp = 0x06000000;

void logError(const char* format, const char* name, uint32_t a, uint32_t b)
{
    if (ice_logger != nullptr)
        ice_logger->messageError(format, name, a, b);
}

// configureForMsTurn's result is not checked. The function returns false if either the cookie or
// the version attribute can't be added.
bool addMsHeader(Stun::Message& m)
{
    m.configureForMsTurn();
    return m.addAttributeU32(Stun::MagicCookie, Stun::kMsTurnMagicCookie) && m.addAttributeU32(Stun::MsVersion, 1);
}

// Adds USERNAME, REALM and NONCE in that order and stops at the first one that doesn't fit.
// Callers check hasRealmAndNonce first, except the initial Allocate, which never adds credentials.
bool addCredentials(Stun::Message& m, const Allocation* a)
{
    bool ok = m.addAttributeBytes(Stun::Username, a->m_config.turn_username, a->m_config.turn_username_length);
    ok = ok && m.addAttributeBytes(Stun::Realm, reinterpret_cast<const uint8_t*>(a->m_realm), a->m_realm_length);
    return ok && m.addAttributeBytes(Stun::Nonce, reinterpret_cast<const uint8_t*>(a->m_nonce), a->m_nonce_length);
}

// Skipped when the configured string is empty. A failed add is ignored, so the message goes out
// without SOFTWARE.
void addSoftware(Stun::Message& m, const Agent* agent)
{
    if (agent->configuration().software[0] != '\0')
        (void)m.addAttributeString(Stun::Software, agent->configuration().software);
}

// Fails without a connection id. The sequence number advances whenever this line is reached, even
// if the attribute doesn't fit.
bool addMsSequence(Stun::Message& m, Allocation* a)
{
    if (!a->m_ms_connection_id_valid)
        return false;
    return m.addAttributeMsSequenceNumber(a->m_ms_connection_id, a->m_ms_sequence++);
}

} // namespace

// user ":" middle ":" password, MD5. The middle is the realm; an MS edge server keys
// everything but Binding with its NONCE stripped of quotes and NULs, in classic integrity.
bool Allocation::longTermKey(uint8_t* key, uint32_t* length, bool* classic, uint32_t method) const
{
    // All four inputs must be non-empty, otherwise no key is made.
    if (m_realm_length == 0 || m_nonce_length == 0 || m_config.turn_username_length == 0 ||
        m_config.turn_password_length == 0)
        return false;
    const char* middle = m_realm;
    uint32_t middle_length = m_realm_length;
    *classic = false;
    // Binding keeps the realm even on an MS edge server. The nonce is trimmed first. For example,
    // a 6-byte nonce made of a quote, abc, a quote and a NUL loses the leading quote, then the
    // trailing NUL and quote, and leaves abc with length 3. A nonce of only quotes and NULs trims
    // to nothing and is still hashed.
    if (isMsEdgeServer() && method != Stun::MethodBinding) {
        middle = m_nonce;
        middle_length = m_nonce_length;
        while (middle_length > 0 && middle[0] == '"') {
            middle++;
            middle_length--;
        }
        while (middle_length > 0 && (middle[middle_length - 1] == '"' || middle[middle_length - 1] == '\0'))
            middle_length--;
        *classic = true;
    }
    zq_md5_ctx_t ctx;
    zq_MD5_Init(&ctx);
    zq_MD5_Update(&ctx, m_config.turn_username, m_config.turn_username_length);
    zq_MD5_Update(&ctx, ":", 1);
    zq_MD5_Update(&ctx, middle, middle_length);
    zq_MD5_Update(&ctx, ":", 1);
    zq_MD5_Update(&ctx, m_config.turn_password, m_config.turn_password_length);
    // MD5 yields 16 bytes, hence the fixed length. classic tells the integrity writer which form
    // the key is meant for.
    zq_MD5_Final(key, &ctx);
    *length = 16;
    return true;
}

bool ComponentImplementation::generateMessageIntegrity(Transaction* transaction, const Allocation* allocation)
{
    Stun::Message& m = transaction->m_message;
    // The key depends on the message's method and is kept on the transaction. m_turn_key_valid is
    // set only when both key and attribute succeed. Because MESSAGE-INTEGRITY covers only the
    // attributes before it, callers add it after all others and before finalise.
    if (!allocation->longTermKey(transaction->m_turn_key, &transaction->m_turn_key_length,
                                 &transaction->m_turn_key_classic, m.getMethod()) ||
        !m.addAttributeMessageIntegrity(transaction->m_turn_key, transaction->m_turn_key_length,
                                        transaction->m_turn_key_classic)) {
        if (ice_logger != nullptr)
            ice_logger->messageError("couldn't generate message integrity");
        return false;
    }
    transaction->m_turn_key_valid = true;
    return true;
}

uint32_t Allocation::lifetimeToRequest() const
{
    // The debug lifetime applies only when a debug configuration is set and asks for an override.
    // Otherwise the default is used.
    if (ice_debug_configuration_set && ice_debug_configuration != nullptr &&
        ice_debug_configuration->lifetime_override)
        return ice_debug_configuration->turn_lifetime_seconds;
    return TURN_DEFAULT_LIFETIME_SECONDS;
}

bool ComponentImplementation::generateTurnMessage(Transaction* transaction, Allocation* a, TurnRequest kind,
                                                  bool msTurn)
{
    static const char* const kNames[] = {"generateInitialTurnAllocationCreateMessage",
                                         "generateCredentialTurnAllocationCreateMessage",
                                         "generateRefreshTurnAllocationMessage",
                                         "generateDestroyTurnAllocationMessage"};
    // kNames is indexed by kind, so its order has to follow the TurnRequest values.
    const char* name = kNames[kind];
    // The initial Allocate carries no credentials, so only the other requests need a realm and
    // nonce.
    if (kind != TurnInitialAllocate && !a->hasRealmAndNonce()) {
        logError("%s realm:%u nonce:%u", name, a->m_realm_length, a->m_nonce_length);
        return false;
    }
    const bool refresh = kind == TurnRefresh || kind == TurnRelease;
    // Refresh and release both need the lifetime from an earlier allocation.
    if (refresh && !a->m_lifetime_known) {
        if (ice_logger != nullptr)
            ice_logger->messageError("%s lifetime never set", name);
        return false;
    }
    Stun::Message& m = transaction->m_message;
    uint8_t id[16];
    Stun::generateTransactionId(id);
    // Standard TURN uses Refresh for refresh and release. MS-TURN sends Allocate for every kind.
    const Stun::Method method = refresh && !msTurn ? Stun::MethodRefresh : Stun::MethodAllocate;
    bool ok = m.initialise(Stun::ClassRequest, method, id, 0);
    const bool ipv4 = a->m_base_address.type == IpAddress::IP_ADDRESS_V4;
    const bool tcp = a->isTcpTransport();
    switch (kind) {
    case TurnInitialAllocate:
        // The MS initial request always asks for UDP and adds neither SOFTWARE nor an address
        // family.
        if (msTurn) {
            ok = ok && addMsHeader(m) && m.addAttributeU32(Stun::RequestedTransport, kRequestedTransportUdp) &&
                 m.addAttributeU32(Stun::Lifetime, a->lifetimeToRequest());
        } else {
            ok = ok && m.addAttributeU32(Stun::RequestedTransport, tcp ? kRequestedTransportTcp : kRequestedTransportUdp);
            ok = ok && m.addAttributeU32(Stun::Lifetime, a->lifetimeToRequest());
            addSoftware(m, m_agent);
            ok = ok && m.addAttributeRequestedAddressFamily(ipv4);
        }
        break;
    case TurnCredentialAllocate:
        if (msTurn) {
            ok = ok && addMsHeader(m) && addCredentials(m, a);
        } else {
            bool token = false;
            // Component 1, in reservation-token mode and with another component, sends EVEN-PORT
            // with the reserve-next flag. Otherwise a known token is sent, and
            // REQUESTED-ADDRESS-FAMILY is then left out.
            if (m_component_id == 1 && m_agent->configuration().reservation_token_mode &&
                m_agent->otherComponent(this) != nullptr) {
                static const uint8_t kReserveNext = 0x80;
                ok = ok && m.addAttributeBytes(Stun::EvenPort, &kReserveNext, 1);
            } else if (a->m_reservation_token_known) {
                ok = ok && m.addAttributeU64(Stun::ReservationToken, a->m_reservation_token);
                token = true;
            }
            ok = ok && addCredentials(m, a);
            addSoftware(m, m_agent);
            // Over TCP the credential Allocate carries no LIFETIME.
            if (tcp) {
                ok = ok && m.addAttributeU32(Stun::RequestedTransport, kRequestedTransportTcp);
            } else {
                ok = ok && m.addAttributeU32(Stun::RequestedTransport, kRequestedTransportUdp);
                ok = ok && m.addAttributeU32(Stun::Lifetime, a->lifetimeToRequest());
            }
            if (!token)
                ok = ok && m.addAttributeRequestedAddressFamily(ipv4);
            if (m_agent->configuration().remote_trust)
                ok = ok && m.addAttributeFlag(Stun::OrvelRemoteTrust);
        }
        ok = ok && generateMessageIntegrity(transaction, a);
        break;
    case TurnRefresh:
    case TurnRelease:
        if (msTurn) {
            ok = ok && addMsHeader(m) && addMsSequence(m, a) && addCredentials(m, a);
        } else {
            ok = ok && addCredentials(m, a);
            addSoftware(m, m_agent);
        }
        // Release asks for lifetime 0, and m_release marks the transaction as a release.
        ok = ok && m.addAttributeU32(Stun::Lifetime, kind == TurnRelease ? 0 : a->lifetimeToRequest());
        ok = ok && generateMessageIntegrity(transaction, a);
        transaction->m_release = kind == TurnRelease;
        break;
    }
    // finalise runs only when every earlier step succeeded.
    return ok && m.finalise();
}

// The MS-TURN form is chosen from the allocation. On failure the transaction is destroyed. On
// success it is addressed to the allocation's server from its base address.
Transaction* ComponentImplementation::createTurnRequest(Allocation* allocation, TurnRequest kind)
{
    static const char* const kNames[] = {"createInitialTurnAllocation", "createCredentialTurnAllocation",
                                         "createRefreshTurnAllocation", "createDestroyTurnAllocation"};
    Transaction* transaction = createTransaction();
    if (transaction == nullptr)
        return nullptr;
    if (!generateTurnMessage(transaction, allocation, kind, allocation->isMsEdgeServer())) {
        if (ice_logger != nullptr) {
            if (kind == TurnRelease)
                ice_logger->messageError("%s failed (state %s)", kNames[kind], stateToString(allocation->m_state));
            else
                ice_logger->messageError("%s failed", kNames[kind]);
        }
        transaction->destroy();
        return nullptr;
    }
    transaction->finaliseTransactionGeneration(&allocation->m_server_address, allocation->m_server_port);
    transaction->setLocalAddress(&allocation->m_base_address, allocation->m_base_port);
    return transaction;
}

Transaction* ComponentImplementation::createChannelBind(Channel* channel)
{
    Allocation* a = channel->m_allocation;
    if (!a->hasRealmAndNonce()) {
        logError("%s realm:%u nonce:%u", "generateChannelBindMessage", a->m_realm_length, a->m_nonce_length);
        return nullptr;
    }
    Transaction* transaction = createTransaction();
    if (transaction == nullptr)
        return nullptr;
    Stun::Message& m = transaction->m_message;
    uint8_t id[16];
    Stun::generateTransactionId(id);
    bool ok = m.initialise(Stun::ClassRequest, Stun::MethodChannelBind, id, 0);
    ok = ok && m.addAttributeXorAddress(Stun::XorPeerAddress, &channel->m_peer, channel->m_peer_port);
    // The channel number fills the upper 16 bits and the lower 16 stay zero. For example, 0x4001
    // becomes 0x40010000.
    ok = ok && m.addAttributeU32(Stun::ChannelNumber, uint32_t(channel->m_number) << 16);
    ok = ok && addCredentials(m, a);
    if (ok)
        addSoftware(m, m_agent);
    ok = ok && generateMessageIntegrity(transaction, a) && m.finalise();
    if (!ok) {
        if (ice_logger != nullptr)
            ice_logger->messageError("%s failed", "createChannelBind");
        transaction->destroy();
        return nullptr;
    }
    transaction->finaliseTransactionGeneration(&a->m_server_address, a->m_server_port);
    transaction->setLocalAddress(&a->m_base_address, a->m_base_port);
    return transaction;
}

// Builds a request-class message with the MS Send method. The target is remembered on the
// transaction so it is still known once the request is sent.
Transaction* ComponentImplementation::createSetActiveDestination(Allocation* a, const IpAddress* target,
                                                                 uint16_t targetPort)
{
    if (!a->hasRealmAndNonce()) {
        logError("%s realm:%u nonce:%u", "generateSetActiveDestinationMessage", a->m_realm_length, a->m_nonce_length);
        return nullptr;
    }
    Transaction* transaction = createTransaction();
    if (transaction == nullptr)
        return nullptr;
    Stun::Message& m = transaction->m_message;
    uint8_t id[16];
    Stun::generateTransactionId(id);
    bool ok = m.initialise(Stun::ClassRequest, Stun::MethodIndicationSend, id, 0) && addMsHeader(m) &&
              addMsSequence(m, a) && addCredentials(m, a);
    ok = ok && m.addAttributeAddress(Stun::DestinationAddress, target, targetPort);
    ok = ok && generateMessageIntegrity(transaction, a) && m.finalise();
    if (!ok) {
        if (ice_logger != nullptr)
            ice_logger->messageError("%s failed", "createSetActiveDestination");
        transaction->destroy();
        return nullptr;
    }
    transaction->m_active_destination = *target;
    transaction->m_active_destination_port = targetPort;
    transaction->finaliseTransactionGeneration(&a->m_server_address, a->m_server_port);
    transaction->setLocalAddress(&a->m_base_address, a->m_base_port);
    return transaction;
}

// Sent to the given server rather than the allocation's server. The TCP peer is stored on the
// transaction. Failure is not logged.
Transaction* ComponentImplementation::createConnectionBindRequest(Allocation* a, uint32_t connectionId,
                                                                  const IpAddress* server, uint16_t serverPort,
                                                                  const IpAddress* peer, uint16_t peerPort)
{
    if (!a->hasRealmAndNonce()) {
        logError("%s realm:%u nonce:%u", "generateConnectionBindRequest", a->m_realm_length, a->m_nonce_length);
        return nullptr;
    }
    Transaction* transaction = createTransaction();
    if (transaction == nullptr)
        return nullptr;
    Stun::Message& m = transaction->m_message;
    uint8_t id[16];
    Stun::generateTransactionId(id);
    bool ok = m.initialise(Stun::ClassRequest, Stun::MethodConnectionBind, id, 0);
    ok = ok && m.addAttributeU32(Stun::ConnectionId, connectionId) && addCredentials(m, a);
    if (ok)
        addSoftware(m, m_agent);
    ok = ok && generateMessageIntegrity(transaction, a) && m.finalise();
    if (!ok) {
        transaction->destroy();
        return nullptr;
    }
    transaction->finaliseTransactionGeneration(server, serverPort);
    transaction->setLocalAddress(&a->m_base_address, a->m_base_port);
    transaction->m_tcp_peer = *peer;
    transaction->m_tcp_peer_port = peerPort;
    return transaction;
}

// MS-TURN Send request: MS header, sequence number, USERNAME, DESTINATION-ADDRESS, DATA,
// REALM, NONCE, classic integrity keyed with the NONCE. tcpFraming puts the data's
// 16-bit length in front of it, as the edge server expects on a stream.
bool ComponentImplementation::generateSendRequest(Stun::Message* m, Transaction* keyHolder, Allocation* a,
                                                  const IpAddress* peer, uint16_t peerPort, const uint8_t* data,
                                                  uint32_t length, bool tcpFraming)
{
    if (!a->hasRealmAndNonce()) {
        logError("%s realm:%u nonce:%u", "sendMessageInSendRequest", a->m_realm_length, a->m_nonce_length);
        return false;
    }
    // The 4096-byte buffer holds a 2-byte prefix, which caps data at 4094. For example, 100 bytes
    // become 0x00, 0x64 followed by the data, so DATA is 102 bytes.
    if (tcpFraming && length > 4094)
        return false;
    uint8_t id[16];
    Stun::generateTransactionId(id);
    bool ok = m->initialise(Stun::ClassRequest, Stun::MethodRefresh, id, 0) && addMsHeader(*m) && addMsSequence(*m, a);
    ok = ok && m->addAttributeBytes(Stun::Username, a->m_config.turn_username, a->m_config.turn_username_length);
    ok = ok && m->addAttributeAddress(Stun::DestinationAddress, peer, peerPort);
    if (tcpFraming) {
        uint8_t framed[4096];
        framed[0] = uint8_t(length >> 8);
        framed[1] = uint8_t(length);
        if (length != 0)
            memcpy(framed + 2, data, length);
        ok = ok && m->addAttributeBytes(Stun::Data, framed, length + 2);
    } else {
        ok = ok && m->addAttributeBytes(Stun::Data, data, length);
    }
    ok = ok && m->addAttributeBytes(Stun::Realm, reinterpret_cast<const uint8_t*>(a->m_realm), a->m_realm_length);
    ok = ok && m->addAttributeBytes(Stun::Nonce, reinterpret_cast<const uint8_t*>(a->m_nonce), a->m_nonce_length);
    uint8_t key[16];
    uint32_t key_length = 0;
    bool classic = false;
    // The key is derived for Refresh, so on an MS edge server it is the nonce-keyed classic form.
    if (!ok || !a->longTermKey(key, &key_length, &classic, Stun::MethodRefresh) ||
        !m->addAttributeMessageIntegrity(key, key_length, classic)) {
        if (ice_logger != nullptr)
            ice_logger->messageError("couldn't generate message integrity");
        return false;
    }
    // keyHolder may be null. When given, it receives a copy of the key and is marked valid.
    if (keyHolder != nullptr) {
        memcpy(keyHolder->m_turn_key, key, key_length);
        keyHolder->m_turn_key_length = key_length;
        keyHolder->m_turn_key_classic = classic;
        keyHolder->m_turn_key_valid = true;
    }
    return m->finalise();
}

// Sends the data without TCP framing. bind() calls this with no data and length 0 to open the
// path.
Transaction* ComponentImplementation::createSendRequest(Channel* channel, const uint8_t* data, uint32_t length)
{
    Allocation* a = channel->m_allocation;
    Transaction* transaction = createTransaction();
    if (transaction == nullptr)
        return nullptr;
    if (!generateSendRequest(&transaction->m_message, transaction, a, &channel->m_peer, channel->m_peer_port, data,
                             length, false)) {
        if (ice_logger != nullptr)
            ice_logger->messageError("%s failed", "createSendRequest");
        transaction->destroy();
        return nullptr;
    }
    transaction->finaliseTransactionGeneration(&a->m_server_address, a->m_server_port);
    transaction->setLocalAddress(&a->m_base_address, a->m_base_port);
    return transaction;
}

} // namespace Ice
