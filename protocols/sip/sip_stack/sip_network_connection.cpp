/*
 * Keeps the state of one stream connection used for SIP, together with the calls and transactions
 * that use it. The transport calls in with connect results, closure, and bytes sent and received.
 * Received bytes pass first through an optional proxy connect exchange and then to the framer,
 * whose complete messages are stamped with this connection's addresses and handed to
 * SipStack::handleCompleteMessage. Most fields are guarded by the stack's network-connection lock;
 * notifyUsers drops that lock while it calls into calls, working from a copied snapshot of the
 * users. A connection asks its transport for destruction only once it has no users, and destroy
 * then frees it through the stack's allocator.
 */
#include "protocols/sip/sip_stack/sip_network_connection.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "common/logging/logging_interface.h"
#include "common/memory_allocator/memory_allocator_interface.h"
#include "common/text_utils/text_writer.h"
#include "common/text_utils/zq_printf.h"
#include "common/text_utils/zq_string_utils.h"
#include "common/zq_environment/zq_environment.h"
#include "common/zq_environment/zq_environment_mutex.h"
#include "common/zq_timer/zq_timer.h"
#include "protocols/sip/sip_stack/call_data.h"
#include "protocols/sip/sip_stack/sip_stack.h"
#include "protocols/sip/sip_stack/transaction.h"

namespace Sip
{

namespace
{

// Orders by address type first, then by the address bytes: 16 for IPv6, 4 for IPv4 and none for
// any other type, so two addresses of another type always compare equal.
int compareAddress(const IpAddress* a, const IpAddress* b)
{
    if (a->type != b->type)
        return a->type < b->type ? -1 : 1;
    size_t bytes = a->type == IpAddress::IP_ADDRESS_V6 ? 16 : a->type == IpAddress::IP_ADDRESS_V4 ? 4 : 0;
    return bytes ? memcmp(a->address, b->address, bytes) : 0;
}

int comparePort(uint16_t a, uint16_t b)
{
    return a == b ? 0 : a < b ? -1 : 1;
}

} // namespace

// Gives the connection tree its order: remote address, then remote port, then a direct connection
// before a proxied one. Proxy address and port decide only between two proxied connections.
// Example: for the same remote endpoint, a direct a and a proxied b give -1.
int binaryTreeCompare(const NetworkTransport* a, const NetworkTransport* b)
{
    if (int order = compareAddress(&a->remoteAddress, &b->remoteAddress))
        return order;
    if (int order = comparePort(a->remotePort, b->remotePort))
        return order;
    if (a->viaProxy != b->viaProxy)
        return a->viaProxy ? 1 : -1;
    if (!a->viaProxy)
        return 0;
    if (int order = compareAddress(&a->proxyAddress, &b->proxyAddress))
        return order;
    return comparePort(a->proxyPort, b->proxyPort);
}

// ---- users ----

NetworkConnectionUser::NetworkConnectionUser(SipStack* stack, NetworkConnection* connection, Transaction* transaction,
                                             uint64_t handle, bool flag)
    : m_stack(stack), m_connection(connection), m_transaction(transaction), m_handle(handle), m_flag(flag)
{
}

// Must run under the connection lock, which the assert enforces. The block is not freed: after the
// destructor it becomes a spare block pushed on the head of the stack's list, and allocate can
// reuse it.
void NetworkConnectionUser::remove()
{
    ZQ_FATAL_ASSERT(m_stack->networkConnectionsHeldHere());
    m_link.remove();
    SipStack* stack = m_stack;
    this->~NetworkConnectionUser();
    // Kept for the next user; the list is under the connection mutex held here.
    auto* spare = new (static_cast<void*>(this)) SipStack::SpareBlock;
    spare->next = stack->m_spareConnectionUsers;
    stack->m_spareConnectionUsers = spare;
}

// Pops a spare block when one exists and otherwise allocates a new one; the caller constructs the
// user in the returned memory. Null comes back only when allocation fails.
void* NetworkConnectionUser::allocate(SipStack* stack)
{
    ZQ_FATAL_ASSERT(stack->networkConnectionsHeldHere());
    if (SipStack::SpareBlock* spare = stack->m_spareConnectionUsers) {
        stack->m_spareConnectionUsers = spare->next;
        spare->~SpareBlock();
        return spare;
    }
    return stack->getAllocator()->allocateDynamic(sizeof(NetworkConnectionUser), "Sip::NetworkConnectionUser");
}

// Empties the spare list, returning every block to the allocator. Unlike allocate and remove, it
// does not assert the lock.
void NetworkConnectionUser::releaseSpares(SipStack* stack)
{
    while (SipStack::SpareBlock* spare = stack->m_spareConnectionUsers) {
        stack->m_spareConnectionUsers = spare->next;
        spare->~SpareBlock();
        stack->getAllocator()->releaseDynamic(spare);
    }
}

// ---- the connection ----

NetworkConnection* NetworkConnection::Create(SipStack* stack, NetworkConnectionProvider* provider, bool outgoing)
{
    // The memory comes from the stack's allocator and the object is built by placement new, so
    // destroy runs the destructor by hand and releases through that same allocator.
    void* memory = stack->getAllocator()->allocateDynamic(sizeof(NetworkConnection), "Sip::NetworkConnection");
    if (memory == nullptr)
        return nullptr;
    NetworkConnection* connection = new (memory) NetworkConnection(stack, provider);
    connection->m_outgoing = outgoing;
    return connection;
}

NetworkConnection::NetworkConnection(SipStack* stack, NetworkConnectionProvider* provider)
    : m_sipStack(stack), m_provider(provider), m_created(zq_timer_now()), m_framer(stack, this)
{
    // The tree item points back at this connection, and its node points at the key and the item,
    // so a node found in the tree leads to the connection.
    m_treeItem.key.connection = this;
    m_treeItem.node.key = &m_treeItem.key;
    m_treeItem.node.object = &m_treeItem;
}

NetworkConnection::~NetworkConnection() = default;

void NetworkConnection::checkCanary() const
{
    // Aborts when the memory is neither live nor in the middle of destroy, for example a
    // connection already freed.
    ZQ_FATAL_ASSERT(m_canary == kCanaryAlive || m_canary == kCanaryDestroying);
}

void NetworkConnection::leaveTree()
{
    // Calling this again does nothing; inTree records membership.
    if (!m_treeItem.inTree)
        return;
    m_sipStack->m_networkConnectionTree.remove(&m_treeItem.node);
    m_treeItem.inTree = false;
}

// Adds a call as a user with no transaction. Only the call's handle is stored, so later events
// find the call through getCall and skip it if it has ended. The peak count feeds writeDebug.
NetworkConnectionUser* NetworkConnection::addUser(CallData* call)
{
    ZQ_FATAL_ASSERT(m_sipStack->networkConnectionsHeldHere());
    checkCanary();
    void* memory = NetworkConnectionUser::allocate(m_sipStack);
    if (memory == nullptr)
        return nullptr;
    auto* user = new (memory) NetworkConnectionUser(m_sipStack, this, nullptr, call->getHandle(), false);
    user->m_link.addToEnd(&m_userList);
    if (m_userList.getLength() > m_largestUserCount)
        m_largestUserCount = m_userList.getLength();
    return user;
}

NetworkConnectionUser* NetworkConnection::addUser(Transaction* transaction, bool flag)
{
    ZQ_FATAL_ASSERT(m_sipStack->networkConnectionsHeldHere());
    checkCanary();
    void* memory = NetworkConnectionUser::allocate(m_sipStack);
    if (memory == nullptr)
        return nullptr;
    // A transaction without a call gets handle 0.
    uint64_t handle = transaction->getCall() ? transaction->getCall()->getHandle() : 0;
    auto* user = new (memory) NetworkConnectionUser(m_sipStack, this, transaction, handle, flag);
    user->m_link.addToEnd(&m_userList);
    if (m_userList.getLength() > m_largestUserCount)
        m_largestUserCount = m_userList.getLength();
    return user;
}

uint32_t NetworkConnection::userCount() const
{
    return m_userList.getLength();
}

// Copies the handle, transaction and CSeq of each user into an array that stays usable after the
// lock is dropped. A null result with allocationFailed false means there are no users. The caller
// frees the array with releaseSafeNetworkConnectionUsers.
SafeNetworkConnectionUser* NetworkConnection::getSafeNetworkConnectionUsers(unsigned int* count,
                                                                            bool* allocationFailed)
{
    ZQ_FATAL_ASSERT(m_sipStack->networkConnectionsHeldHere());
    *count = 0;
    *allocationFailed = false;
    uint32_t users = m_userList.getLength();
    if (users == 0)
        return nullptr;
    void* memory = m_sipStack->getAllocator()->allocateDynamic(users * sizeof(SafeNetworkConnectionUser),
                                                               "Sip::SafeNetworkConnectionUser");
    if (memory == nullptr) {
        *allocationFailed = true;
        return nullptr;
    }
    auto* snapshot = static_cast<SafeNetworkConnectionUser*>(memory);
    for (NetworkConnectionUser* user = m_userList.getStart(); user != nullptr;) {
        SafeNetworkConnectionUser* entry = &snapshot[(*count)++];
        entry->handle = user->m_handle;
        entry->transaction = user->m_transaction;
        // A user without a transaction gets serial 0.
        entry->serial = user->m_transaction ? user->m_transaction->getCSeq() : 0;
        auto* next = user->m_link.getNext();
        user = next ? next->getOwner() : nullptr;
    }
    return snapshot;
}

void NetworkConnection::releaseSafeNetworkConnectionUsers(SafeNetworkConnectionUser* users)
{
    if (users)
        m_sipStack->getAllocator()->releaseDynamic(users);
}

void NetworkConnection::getLocalAddress(IpAddress* out) const
{
    ZQ_FATAL_ASSERT(m_sipStack->networkConnectionsHeldHere());
    *out = m_localAddress;
}

bool NetworkConnection::sendMessage(const char* data, unsigned long length)
{
    checkCanary();
    // Fails once destroy has cleared the transport interface.
    NetworkConnectionInterface* transport = m_connection;
    return transport != nullptr && transport->sendMessage(data, length);
}

void NetworkConnection::release(bool keep)
{
    ZQ_FATAL_ASSERT(m_sipStack->networkConnectionsHeldHere());
    checkCanary();
    // Any remaining user, or an earlier request, leaves the connection as it is.
    if (m_userList.getLength() > 0 || m_destroyRequested)
        return;
    // A peer that probes with OPTIONS keeps the connection for its next call.
    if (keep && !m_connectionClosed && m_connected && m_lastOptionsReceived != 0)
        return;
    leaveTree();
    m_destroyRequested = true;
    // Counts destroy requests; destroy counts completions in m_connectionsDestroyed.
    ++m_sipStack->m_connectionsSignalled;
    if (m_connection)
        m_connection->requestDestroy();
}

bool NetworkConnection::betweenMessages() const
{
    // Zero bytes since the last message means idle. Otherwise the header must be complete and
    // every Content-Length body byte read. These values are atomics because dataReceived stores
    // them from the framer outside the lock.
    if (m_bytesSinceLastMessage == 0)
        return true;
    return m_headerComplete.load() && m_bodyBytesRead.load() == m_contentLength.load();
}

// ---- transport events ----

void NetworkConnection::notifyUsers(bool closure)
{
    // Called with the lock held. The lock is released around the calls into calls and taken again
    // before the snapshot is freed; because of the snapshot, users removed in the meantime do not
    // matter.
    unsigned int count = 0;
    bool failed = false;
    SafeNetworkConnectionUser* users = getSafeNetworkConnectionUsers(&count, &failed);
    // Read while the lock is still held.
    bool success = m_connected;
    m_sipStack->unlockNetworkConnections(__FILE__, __LINE__);
    for (unsigned int i = 0; i < count; ++i) {
        // A handle whose call has ended gives null, and that user is skipped.
        CallData* call = m_sipStack->getCall(users[i].handle);
        if (call == nullptr)
            continue;
        if (closure)
            call->NetworkConnection_connectionClosed(users[i].transaction, users[i].serial);
        else
            call->NetworkConnection_outgoingConnectionStatus(users[i].transaction, success, false);
        // An ended usage whose last transaction this event finished goes back
        // to the pool now: nothing else would come back to it.
        m_sipStack->finishWithCall(call);
    }
    m_sipStack->lockNetworkConnections(__FILE__, __LINE__);
    releaseSafeNetworkConnectionUsers(users);
}

void NetworkConnection::connectionClosed()
{
    m_sipStack->lockNetworkConnections(__FILE__, __LINE__);
    checkCanary();
    // A second closure report aborts.
    ZQ_FATAL_ASSERT(!m_connectionClosed);
    // Leaves the tree first, so lookups stop finding a closed connection before its users hear of
    // it.
    leaveTree();
    m_connectionClosed = true;
    notifyUsers(true);
    // With keep false, the OPTIONS rule in release does not hold a closed connection.
    release(false);
    m_sipStack->unlockNetworkConnections(__FILE__, __LINE__);
}

void NetworkConnection::outgoingConnectionSuccess(const IpAddress* localAddress, unsigned short localPort)
{
    m_sipStack->lockNetworkConnections(__FILE__, __LINE__);
    checkCanary();
    if (localAddress)
        m_localAddress = *localAddress;
    m_localPort = localPort;
    m_connected = true;
    notifyUsers(false);
    // If no user is left once the connection is up, it is released at once.
    release(false);
    m_sipStack->unlockNetworkConnections(__FILE__, __LINE__);
}

void NetworkConnection::outgoingConnectionFailed()
{
    m_sipStack->lockNetworkConnections(__FILE__, __LINE__);
    checkCanary();
    leaveTree();
    m_connected = false;
    notifyUsers(false);
    release(false);
    m_sipStack->unlockNetworkConnections(__FILE__, __LINE__);
}

// Starts a proxy connect only from state 0 and only when the parser accepts waiting for a connect
// response. State 2 then routes received data to handleProxyData, and target becomes the remote
// endpoint.
bool NetworkConnection::orvelNatMakingConnection(const IpAddress* target, unsigned short targetPort)
{
    ZQ_FATAL_ASSERT(m_sipStack->networkConnectionsHeldHere());
    if (m_proxyState != 0 || !m_proxyParser.expectConnectResponse(&m_localAddress, &m_localPort))
        return false;
    m_proxyState = 2;
    m_remoteAddress = *target;
    m_remotePort = targetPort;
    return true;
}

bool NetworkConnection::handleProxyData(const char* data, unsigned long length, unsigned long* sipOffset)
{
    if (m_proxyState != 2) {
        // No exchange is pending: the proxy state is final.
        m_proxyState = 3;
        return false;
    }
    uint32_t consumed = 0;
    // A parse failure ends in state 3, where every later call drops its data.
    if (!m_proxyParser.processData(&consumed, reinterpret_cast<const uint8_t*>(data), uint32_t(length))) {
        m_proxyState = 3;
        return false;
    }
    uint32_t result = 0;
    // An incomplete response waits for more data; nothing is passed on yet.
    if (!m_proxyParser.isConnectResponseComplete(&result))
        return false;
    // Result 0 is success. State 1 lets later data go straight to SIP, and the connection joins
    // the tree keyed by target and proxy.
    if (result == 0) {
        m_proxyState = 1;
        if (!m_treeItem.inTree)
            m_sipStack->addConnectionToTree(this, &m_remoteAddress, m_remotePort, true, &m_proxyAddress, m_proxyPort);
    } else {
        // Refused: the connection can carry nothing.
        m_proxyState = 0;
        m_connected = false;
    }
    // Users learn the outcome either way; this runs under the lock taken by dataReceived.
    notifyUsers(false);
    *sipOffset = consumed;
    // True only when bytes follow the proxy's response. Example: a 20-byte read whose response
    // took 12 bytes passes 8 bytes on as SIP, starting at offset 12.
    return m_proxyState == 1 && consumed < length;
}

void NetworkConnection::dataTransmitted(unsigned long bytes)
{
    m_sipStack->lockNetworkConnections(__FILE__, __LINE__);
    checkCanary();
    m_totalBytesSent += bytes;
    m_lastDataSent = zq_timer_now();
    m_sipStack->unlockNetworkConnections(__FILE__, __LINE__);
}

void NetworkConnection::dataReceived(const char* data, unsigned long length)
{
    m_sipStack->lockNetworkConnections(__FILE__, __LINE__);
    checkCanary();
    // Until the proxy exchange reaches state 1, data goes to handleProxyData, and data is dropped
    // whenever that returns false.
    if (m_usesProxy && m_proxyState != 1) {
        // Nothing but the proxy's connect response may come before SIP.
        unsigned long sipOffset = 0;
        if (!handleProxyData(data, length, &sipOffset)) {
            m_sipStack->unlockNetworkConnections(__FILE__, __LINE__);
            return;
        }
        data += sipOffset;
        length -= sipOffset;
    }
    // framedMessageEnded resets this count; betweenMessages reads 0 as idle.
    m_bytesSinceLastMessage += static_cast<uint32_t>(length);
    m_totalBytesReceived += length;
    m_lastDataReceived = zq_timer_now();
    m_sipStack->unlockNetworkConnections(__FILE__, __LINE__);
    // A proxy response that filled the whole read leaves nothing for the framer.
    if (length == 0)
        return;
    m_framer.receive(data, length);
    // The framer runs outside the lock, so its progress is published through atomics.
    m_headerComplete = m_framer.headerComplete();
    m_bodyBytesRead = m_framer.bodyBytesRead();
    m_contentLength = m_framer.contentLength();
}

// A framed message: stamp it with this connection and hand it to dispatch.
void NetworkConnection::framedMessageComplete(MessageData* message)
{
    m_sipStack->lockNetworkConnections(__FILE__, __LINE__);
    message->provider = m_provider;
    message->connection = this;
    message->localAddress = m_localAddress;
    message->localPort = m_localPort;
    message->remoteAddress = m_remoteAddress;
    message->remotePort = m_remotePort;
    message->traversal = m_traversal;
    message->secure = m_secure;
    // The copy is taken before this message updates the texts, so the first NEGOTIATE does not
    // carry what it names itself.
    memcpy(message->peerTexts, m_peerTexts, sizeof(m_peerTexts));
    m_messageReceived = true;
    if (message->method == METHOD_OPTIONS) {
        // 0 means "never": an OPTIONS in the timer's first millisecond still counts.
        m_lastOptionsReceived = std::max<uint64_t>(zq_timer_now(), 1);
    } else if (message->method == METHOD_NEGOTIATE) {
        // Later messages carry what the first NEGOTIATE named.
        if (m_peerTexts[0][0] == '\0')
            zq_string_copy(m_peerTexts[0], kPeerTextSize, message->fromUri,
                           static_cast<uint32_t>(message->fromUriLength));
        if (m_peerTexts[1][0] == '\0')
            zq_string_copy(m_peerTexts[1], kPeerTextSize, message->toUri, static_cast<uint32_t>(message->toUriLength));
        if (m_peerTexts[2][0] == '\0')
            zq_string_copy(m_peerTexts[2], kPeerTextSize, message->toMsFe, static_cast<uint32_t>(message->toMsFeLength));
    }
    m_sipStack->unlockNetworkConnections(__FILE__, __LINE__);
    // Dispatch runs without the connection lock.
    m_sipStack->handleCompleteMessage(message);
}

void NetworkConnection::framedMessageEnded()
{
    m_sipStack->lockNetworkConnections(__FILE__, __LINE__);
    m_bytesSinceLastMessage = 0;
    m_sipStack->unlockNetworkConnections(__FILE__, __LINE__);
}

void NetworkConnection::framedPeer(char* out, size_t size)
{
    const bool tls = m_provider != nullptr && m_provider->getType() == NetworkProvider::NETWORK_PROVIDER_TYPE_TLS;
    zq_sprintf(out, static_cast<uint32_t>(size), "%#I:%u over %s", &m_remoteAddress, unsigned(m_remotePort),
               tls ? "TLS" : "TCP");
}

// Under the lock, asserts that the connection is still on a direction list, alive, without users
// and already released. It then leaves both lists and the tree, and finally frees itself outside
// the lock.
void NetworkConnection::destroy()
{
    m_sipStack->lockNetworkConnections(__FILE__, __LINE__);
    ++m_sipStack->m_connectionsDestroyed;
    m_allLink.remove();
    ZQ_FATAL_ASSERT(m_directionLink.getList() != nullptr);
    ZQ_FATAL_ASSERT(m_canary == kCanaryAlive);
    ZQ_FATAL_ASSERT(m_userList.getLength() == 0);
    ZQ_FATAL_ASSERT(m_destroyRequested);
    // Clearing the transport makes sendMessage fail from here on.
    m_connection = nullptr;
    m_canary = kCanaryDestroying;
    leaveTree();
    m_directionLink.remove();
    m_sipStack->unlockNetworkConnections(__FILE__, __LINE__);

    // Set before the memory goes back, so a checkCanary reached through a leftover pointer that
    // still reads it aborts.
    m_canary = kCanaryFreed;
    MemoryAllocator* allocator = m_sipStack->getAllocator();
    this->~NetworkConnection();
    allocator->releaseDynamic(this);
}

void NetworkConnection::writeDebug(TextBuffer<char>* out, uint64_t now) const
{
    // Timestamps of 0 mean nothing was sent or received yet, and those lines are left out; the
    // ages are now minus the last time.
    out->printf("          users:%u  (largest:%u)\n", m_userList.getLength(), m_largestUserCount);
    out->printf("          closed:%u\n", unsigned(m_connectionClosed));
    out->printf("          total bytes received:%L64u\n", m_totalBytesReceived);
    out->printf("          bytes since last:%u\n", m_bytesSinceLastMessage);
    if (m_lastDataReceived)
        out->printf("          last data:%L64ums ago\n", now - m_lastDataReceived);
    out->printf("          total bytes sent:%L64u\n", m_totalBytesSent);
    if (m_lastDataSent)
        out->printf("          last sent:%L64ums ago\n", now - m_lastDataSent);
    bool headerComplete = m_headerComplete.load();
    out->printf("          sipHeaderComplete:%u\n", unsigned(headerComplete));
    out->printf("          destroyRequested:%u\n", unsigned(m_destroyRequested));
    // Body progress is shown only once the header is complete.
    if (headerComplete) {
        out->printf("            contentBytesRead:%u\n", static_cast<unsigned>(m_bodyBytesRead.load()));
        out->printf("            contentLength:%u\n", m_contentLength.load());
    }
}

} // namespace Sip
