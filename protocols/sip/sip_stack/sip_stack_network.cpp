// The stack's connection registry: creating, finding and listing
// connections, the lock that guards them and the clean-up sweep.
#include <algorithm>
#include <cstring>

#include "common/logging/logging_interface.h"
#include "common/text_utils/text_writer.h"
#include "common/text_utils/zq_string_utils.h"
#include "common/zq_environment/zq_environment_assert.h"
#include "common/zq_environment/zq_environment_mutex.h"
#include "common/zq_timer/zq_timer.h"
#include "protocols/sip/sip_stack/sip_network_connection.h"
#include "protocols/sip/sip_stack/sip_stack.h"

namespace Sip
{

namespace
{
// Idle limits of the clean-up sweep, in stack milliseconds.
constexpr uint64_t kStaleUnusedMs = 120000;
// A connection between messages is closed after kStaleUnusedMs only when no user holds it. One
// stuck inside a message gets the shorter kInsideMessageMs whatever its users.
constexpr uint64_t kInsideMessageMs = 60000;

// A per-thread token (never 0) naming the holder of the registry lock.
uint64_t threadToken()
{
    // The address of a thread_local object differs between threads alive at the same time, so it
    // serves as the token without any registration step.
    static thread_local char marker;
    return reinterpret_cast<uintptr_t>(&marker);
}
} // namespace

void SipStack::lockNetworkConnections(const char* file, unsigned line)
{
    // The holder token is stored only after the mutex is taken, so it never names a thread that
    // does not yet hold the lock.
    zq_mutex_lock(m_networkConnectionMutex, file, line);
    m_networkConnectionHolder.store(threadToken());
}

void SipStack::unlockNetworkConnections(const char* file, unsigned line)
{
    ZQ_FATAL_ASSERT(networkConnectionsHeldHere());
    // The token is cleared before the mutex is released; clearing it afterwards could overwrite
    // the token of the next thread to lock. Unlocking from a thread that is not the holder stops
    // the process through the assert above.
    m_networkConnectionHolder.store(0);
    zq_mutex_unlock(m_networkConnectionMutex, file, line);
}

bool SipStack::networkConnectionsHeldHere() const
{
    // Backs the fatal asserts of createConnection, getConnection, addConnectionToTree and
    // unlockNetworkConnections, which all need the calling thread to hold the lock.
    return m_networkConnectionHolder.load() == threadToken();
}

NetworkConnection* SipStack::createConnection(NetworkConnectionProvider* provider,
                                              NetworkConnectionInterface* transport, const IpAddress* address,
                                              unsigned short port, bool outgoing, bool viaProxy,
                                              bool localCertificate, const char* peerName, bool addressCheck,
                                              bool hostNameFlag)
{
    // The caller must hold the registry lock, and address must be non-null because it is copied at
    // once.
    ZQ_FATAL_ASSERT(networkConnectionsHeldHere());
    NetworkConnection* connection = NetworkConnection::Create(this, provider, outgoing);
    if (connection == nullptr)
        return nullptr;
    connection->m_remoteAddress = *address;
    connection->m_remotePort = port;
    if (viaProxy) {
        // Until the proxy connects it through, the remote end is the proxy.
        connection->m_usesProxy = true;
        connection->m_proxyAddress = *address;
        connection->m_proxyPort = port;
    }
    if (transport == nullptr) {
        // Only when no transport is supplied does the provider build one, from these
        // zero-initialised parameters. Peer-name fields left unset therefore stay empty or false.
        NetworkConnectionCreateParameters parameters{};
        parameters.remoteAddress = *address;
        parameters.remotePort = port;
        bool tls = provider != nullptr && provider->getType() == NetworkProvider::NETWORK_PROVIDER_TYPE_TLS;
        // The peer name and check flags are passed on when the stack verifies outgoing TLS or the
        // provider is TLS; a null peerName is copied as an empty string.
        if (m_outgoingTlsVerification || tls) {
            zq_string_copy(parameters.peerName, sizeof(parameters.peerName), peerName ? peerName : "");
            parameters.addressCheck = addressCheck;
            parameters.hostNameFlag = hostNameFlag;
        }
        // An outgoing TLS peer is always checked: by its name, or by its
        // address when there is no name.
        if (tls && parameters.peerName[0] == '\0')
            parameters.addressCheck = 1;
        parameters.localCertificate = localCertificate;
        // A null provider leaves transport null, so the connection is torn down just as when the
        // provider fails.
        transport = provider ? provider->createConnection(connection, &parameters) : nullptr;
        if (transport == nullptr) {
            MemoryAllocator* allocator = m_allocator;
            // Nothing has linked the connection into the tree or lists yet. It is therefore
            // destroyed in place, its storage goes back to the stack's allocator, and null is
            // returned.
            connection->~NetworkConnection();
            allocator->releaseDynamic(connection);
            return nullptr;
        }
    }
    connection->m_connection = transport;
    // A proxied connection is kept out of the tree here, so address lookups cannot find it, yet it
    // still joins the all and direction lists below.
    if (!viaProxy)
        addConnectionToTree(connection, address, port, false, nullptr, 0);
    // Every created connection joins the all list, which the sweep walks, and the incoming or
    // outgoing list by direction; m_connectionsCreated counts them.
    connection->m_allLink.addToEnd(&m_allConnections);
    connection->m_directionLink.addToEnd(outgoing ? &m_outgoingConnections : &m_incomingConnections);
    ++m_connectionsCreated;
    return connection;
}

NetworkConnection* SipStack::newIncomingConnection(NetworkConnectionProvider* provider,
                                                   NetworkConnectionInterface* transport,
                                                   const NetworkConnectionIncomingParameters* parameters)
{
    // Accepted connections arrive with their transport, so createConnection never asks the
    // provider to build one. A missing transport or missing parameters returns null without taking
    // the lock.
    if (transport == nullptr || parameters == nullptr)
        return nullptr;
    lockNetworkConnections(__FILE__, __LINE__);
    NetworkConnection* connection = createConnection(provider, transport, &parameters->remoteAddress,
                                                     parameters->remotePort, false, false, false, nullptr, false,
                                                     false);
    if (connection != nullptr) {
        // The accepted connection gets its connected flag, local end and flags before the lock is
        // dropped, so other threads working under the lock never see it half set.
        connection->m_connected = true;
        connection->m_localAddress = parameters->localAddress;
        connection->m_localPort = parameters->localPort;
        connection->m_traversal = parameters->traversal != 0;
        connection->m_secure = parameters->secure != 0;
    }
    unlockNetworkConnections(__FILE__, __LINE__);
    return connection;
}

NetworkConnection* SipStack::getConnection(NetworkConnectionProvider* provider, const IpAddress* address,
                                           unsigned short port, bool localCertificate, bool* created, bool viaProxy,
                                           const IpAddress* proxyAddress, unsigned short proxyPort,
                                           const char* peerName, bool addressCheck, bool hostNameFlag)
{
    // The caller must hold the lock and pass a non-null created flag. The flag is cleared first
    // and set only when a new connection is made.
    ZQ_FATAL_ASSERT(networkConnectionsHeldHere());
    *created = false;
    NetworkTransport key{};
    key.remoteAddress = *address;
    key.remotePort = port;
    key.viaProxy = viaProxy;
    // No lookup is tried in this case, so each such call makes a fresh connection.
    if (viaProxy && proxyAddress == nullptr) {
        // A new connection to the NAT proxy itself: out of the tree until it connects through.
        NetworkConnection* connection = createConnection(provider, nullptr, address, port, true, true,
                                                         localCertificate, peerName, addressCheck, hostNameFlag);
        *created = connection != nullptr;
        return connection;
    }
    if (viaProxy) {
        key.proxyAddress = *proxyAddress;
        key.proxyPort = proxyPort;
    }
    if (NetworkConnectionTree::Item* found = m_networkConnectionTree.find(&key))
        return found->object->key.connection;
    if (viaProxy)
        return nullptr; // a proxied connection is only ever made through the proxy exchange
    // For example, a direct key with no tree match reaches here, gets a new outgoing connection
    // and sets created to true. A failed creation returns null with created still false.
    NetworkConnection* connection = createConnection(provider, nullptr, address, port, true, false,
                                                     localCertificate, peerName, addressCheck, hostNameFlag);
    *created = connection != nullptr;
    return connection;
}

bool SipStack::hasExistingConnection(const IpAddress* address, unsigned short port)
{
    // The key leaves viaProxy false and no proxy fields, so only a direct connection to the
    // address and port is looked for.
    NetworkTransport key{};
    key.remoteAddress = *address;
    key.remotePort = port;
    lockNetworkConnections(__FILE__, __LINE__);
    bool found = m_networkConnectionTree.find(&key) != nullptr;
    unlockNetworkConnections(__FILE__, __LINE__);
    return found;
}

bool SipStack::addConnectionToTree(NetworkConnection* connection, const IpAddress* address, unsigned short port,
                                   bool viaProxy, const IpAddress* proxyAddress, unsigned short proxyPort)
{
    ZQ_FATAL_ASSERT(networkConnectionsHeldHere());
    NetworkConnectionTreeItem* item = &connection->m_treeItem;
    // Adding twice is harmless: a connection already in the tree reports success without touching
    // its key.
    if (item->inTree)
        return true;
    item->key.connection = connection;
    item->key.remoteAddress = *address;
    item->key.remotePort = port;
    item->key.viaProxy = viaProxy;
    if (viaProxy && proxyAddress) {
        item->key.proxyAddress = *proxyAddress;
        item->key.proxyPort = proxyPort;
    }
    // When the tree refuses the node, the failure is logged and inTree stays false, so a later
    // call tries the insert again.
    if (!m_networkConnectionTree.insert(&item->node)) {
        if (m_logger)
            m_logger->messageError("problem adding connection (%I:%u) to network connection tree", address,
                                   unsigned(port));
        return false;
    }
    item->inTree = true;
    return true;
}

void SipStack::logConnectionClosed(NetworkConnection* connection, RateLimitedLog* limiter, uint64_t now,
                                   const char* what, uint64_t idleMs)
{
    uint32_t held = 0;
    // Nothing is formatted when there is no logger or the limiter holds the line back. When a line
    // is admitted, held is the count the message reports as not logged.
    if (m_logger == nullptr || !limiter->admit(now, &held))
        return;
    char peer[96];
    connection->framedPeer(peer, sizeof(peer));
    // Idle time is shown in whole seconds, truncated; for example, 125400 ms prints as 125 s.
    m_logger->messageInfo("SIP: %s, %s, silent for %u s (%u more not logged)", what, peer, unsigned(idleMs / 1000),
                          held);
}

void SipStack::sweepNetworkConnections(uint64_t now)
{
    lockNetworkConnections(__FILE__, __LINE__);
    for (NetworkConnection* connection = m_allConnections.getStart(); connection != nullptr;) {
        // The next link is read before the connection can be released, so the walk continues from
        // it rather than from the released one.
        auto* next = connection->m_allLink.getNext();
        // Idle since the later of its creation and its last data: a peer that
        // connects and stays silent gets the full limit from its accept.
        uint64_t since = connection->m_lastDataReceived > connection->m_created ? connection->m_lastDataReceived
                                                                               : connection->m_created;
        // A clock reading earlier than since gives idle 0 rather than wrapping the unsigned
        // subtraction.
        uint64_t idle = now > since ? now - since : 0;
        // For example, take a connection created at 1000 that sent nothing. At now 121500 its idle
        // is 120500, so between messages with no users it is closed. Inside a message, at 61500
        // its idle of 60500 already passes the 60000 limit.
        if (connection->betweenMessages()) {
            if (connection->userCount() == 0 && idle > kStaleUnusedMs) {
                logConnectionClosed(connection, &m_idleClosedLog, now, "idle connection closed", idle);
                connection->release(false);
                m_staleUnusedReleased.fetch_add(1);
            }
        } else if (idle > kInsideMessageMs) {
            logConnectionClosed(connection, &m_incompleteClosedLog, now, "connection closed inside an unfinished message",
                                idle);
            connection->release(false);
            m_incomingMessageStatesReleased.fetch_add(1);
        }
        connection = next ? next->getOwner() : nullptr;
    }
    unlockNetworkConnections(__FILE__, __LINE__);
}

bool SipStack::closeIdleConnectionForRoom(uint64_t now)
{
    lockNetworkConnections(__FILE__, __LINE__);
    NetworkConnection* oldest = nullptr;
    uint64_t oldestSince = 0;
    // Only incoming connections are candidates, and only ones that never delivered a message, have
    // no users, are neither closed nor asked to be destroyed, and are at least kRoomGraceMs old.
    for (NetworkConnection* connection = m_incomingConnections.getStart(); connection != nullptr;) {
        auto* next = connection->m_directionLink.getNext();
        // The candidate idle longest wins; strict less-than keeps the earlier list entry when two
        // share a time. A creation time later than now counts as inside the grace period.
        const uint64_t since = std::max(connection->m_lastDataReceived, connection->m_created);
        const bool pastGrace = now >= connection->m_created && now - connection->m_created >= kRoomGraceMs;
        if (!connection->m_messageReceived && connection->userCount() == 0 && !connection->m_destroyRequested &&
            !connection->m_connectionClosed && pastGrace && (oldest == nullptr || since < oldestSince)) {
            oldest = connection;
            oldestSince = since;
        }
        connection = next ? next->getOwner() : nullptr;
    }
    if (oldest != nullptr) {
        logConnectionClosed(oldest, &m_roomClosedLog, now, "connection table full, closed a connection that sent no request",
                            now > oldestSince ? now - oldestSince : 0);
        // At most one connection is released per call, and the result tells the caller whether
        // room was made.
        oldest->release(false);
        m_staleUnusedReleased.fetch_add(1);
    }
    unlockNetworkConnections(__FILE__, __LINE__);
    return oldest != nullptr;
}

void SipStack::getNetworkCounters(NetworkCounters* out)
{
    lockNetworkConnections(__FILE__, __LINE__);
    // All figures are read under one hold of the lock, so the three list lengths agree with each
    // other.
    out->active = m_allConnections.getLength();
    out->incoming = m_incomingConnections.getLength();
    out->outgoing = m_outgoingConnections.getLength();
    out->created = m_connectionsCreated;
    out->signalled = m_connectionsSignalled;
    out->destroyed = m_connectionsDestroyed;
    out->incomingMessageStatesReleased = m_incomingMessageStatesReleased.load();
    out->staleUnusedReleased = m_staleUnusedReleased.load();
    unlockNetworkConnections(__FILE__, __LINE__);
}

void SipStack::writeNetworkDebug(TextBuffer<char>* out)
{
    // The time is read once, before locking, so every connection's idle figures share one
    // reference.
    uint64_t now = zq_timer_now();
    lockNetworkConnections(__FILE__, __LINE__);
    out->printf("--= Network connections =--\n");
    out->printf("    active: %u\n", m_allConnections.getLength());
    out->printf("      incoming: %u\n", m_incomingConnections.getLength());
    // The lock is held for the whole listing, so no connection is added or released mid-walk.
    for (NetworkConnection* c = m_incomingConnections.getStart(); c != nullptr;) {
        out->printf("        connection:%p from %I:%u\n", static_cast<void*>(c), &c->m_remoteAddress,
                    unsigned(c->m_remotePort));
        c->writeDebug(out, now);
        out->printf("\n");
        auto* next = c->m_directionLink.getNext();
        c = next ? next->getOwner() : nullptr;
    }
    out->printf("      outgoing: %u\n", m_outgoingConnections.getLength());
    for (NetworkConnection* c = m_outgoingConnections.getStart(); c != nullptr;) {
        out->printf("        connection:%p to %I:%u\n", static_cast<void*>(c), &c->m_remoteAddress,
                    unsigned(c->m_remotePort));
        c->writeDebug(out, now);
        out->printf("\n");
        auto* next = c->m_directionLink.getNext();
        c = next ? next->getOwner() : nullptr;
    }
    out->printf("   created: %u\n", m_connectionsCreated);
    out->printf(" signalled: %u\n", m_connectionsSignalled);
    out->printf(" destroyed: %u\n", m_connectionsDestroyed);
    out->printf(" incoming message states released: %u\n", m_incomingMessageStatesReleased.load());
    out->printf(" stale unused connected released: %u\n", m_staleUnusedReleased.load());
    out->printf("\n\n");
    unlockNetworkConnections(__FILE__, __LINE__);
}

} // namespace Sip
