#pragma once
// Sip::NetworkConnection: the stack's side of one TCP or TLS connection,
// accepted or opened. It frames the received bytes into messages for the
// stack's dispatch, keeps the calls and transactions that use it, tells them
// when it connects, fails or closes, and can be found again by remote
// address for reuse. The registry lives in the stack under
// m_networkConnectionMutex, which guards every field here except the framing
// state (touched only by the transport thread that delivers the bytes).

#include <atomic>
#include <cstdint>

#include "common/data_structures/binary_search_tree.h"
#include "common/include/linked_list/linked_list.h"
#include "common/ip_address/ip_address.h"
#include "protocols/orvel_nat/orvel_nat_response_parser.h"
#include "protocols/sip/sip_stack/sip_network_interfaces.h"
#include "protocols/sip/sip_stack/sip_stream_framer.h"

template <typename CharType>
class TextBuffer;

namespace Sip
{

class CallData;
class NetworkConnection;
class SipStack;
class Transaction;

// The reuse key of a connection.
struct NetworkTransport
{
    NetworkConnection* connection;
    IpAddress remoteAddress;
    uint16_t remotePort;
    bool viaProxy;
    IpAddress proxyAddress;
    uint16_t proxyPort;
};

// Family, address bytes, port, via-proxy flag, then (proxied) the proxy's family, bytes and port.
int binaryTreeCompare(const NetworkTransport* a, const NetworkTransport* b);

struct NetworkConnectionTreeItem
{
    NetworkTransport key;
    BinaryTreeItem<const NetworkTransport*, NetworkConnectionTreeItem> node;
    bool inTree;
};

typedef BinarySearchTree<const NetworkTransport*, NetworkConnectionTreeItem> NetworkConnectionTree;

// One use of a connection: a call's dialog (no transaction) or a transaction
// while it sends or waits on the connection.
class NetworkConnectionUser
{
public:
    NetworkConnectionUser(SipStack* stack, NetworkConnection* connection, Transaction* transaction,
                          uint64_t handle, bool flag);
    // Detaches the user and gives its memory to the stack for the next; the connection
    // stays (the caller releases it).
    void remove();
    // Memory for a user, a spare of the stack's when there is one; the caller holds the
    // connection mutex.
    static void* allocate(SipStack* stack);
    // Frees the stack's spare users (the stack is going).
    static void releaseSpares(SipStack* stack);

    NetworkConnection* connection() const { return m_connection; }
    Transaction* transaction() const { return m_transaction; }
    uint64_t handle() const { return m_handle; }
    bool flag() const { return m_flag; }

private:
    friend class NetworkConnection;
    SipStack* m_stack;
    NetworkConnection* m_connection;
    LinkedListLink<NetworkConnectionUser> m_link{this};
    Transaction* m_transaction;
    uint64_t m_handle;
    bool m_flag;
};

// A user copied out under the mutex, checked again by the call later.
struct SafeNetworkConnectionUser
{
    uint64_t handle;
    Transaction* transaction;
    uint32_t serial;
};

class NetworkConnection final : public NetworkConnectionImplementation, private FramedMessageReceiver
{
public:
    static constexpr uint32_t kCanaryAlive = 0xAAAAAAAA;
    static constexpr uint32_t kCanaryDestroying = 0xBBBBBBBB;
    static constexpr uint32_t kCanaryFreed = 0xCCCCCCCC;
    static constexpr uint32_t kPeerTextSize = 512;

    // Builds a connection from the stack's allocator; null when out of memory.
    static NetworkConnection* Create(SipStack* stack, NetworkConnectionProvider* provider, bool outgoing);

    // --- transport calls (each takes the mutex itself) ---
    void connectionClosed() override;
    void outgoingConnectionSuccess(const IpAddress* localAddress, unsigned short localPort) override;
    void outgoingConnectionFailed() override;
    void dataReceived(const char* data, unsigned long length) override;
    void dataTransmitted(unsigned long bytes) override;
    void destroy() override;

    // --- with m_networkConnectionMutex held ---
    NetworkConnectionUser* addUser(CallData* call);
    NetworkConnectionUser* addUser(Transaction* transaction, bool flag);
    uint32_t userCount() const;
    SafeNetworkConnectionUser* getSafeNetworkConnectionUsers(unsigned int* count, bool* allocationFailed);
    void getLocalAddress(IpAddress* out) const;
    // Asks the transport to close unless users remain, destroy was already
    // asked, or (keep) the peer keeps it alive with OPTIONS.
    void release(bool keep);
    void writeDebug(TextBuffer<char>* out, uint64_t now) const;
    // The clean-up sweep's view: nothing of a message is pending.
    bool betweenMessages() const;

    void releaseSafeNetworkConnectionUsers(SafeNetworkConnectionUser* users);
    // Starts the NAT proxy's connect exchange towards the target; false when
    // one was already started (mutex held).
    bool orvelNatMakingConnection(const IpAddress* target, unsigned short targetPort);
    bool sendMessage(const char* data, unsigned long length);

    // Read with the mutex held.
    NetworkConnectionProvider* provider() const { return m_provider; }
    const IpAddress* remoteAddress() const { return &m_remoteAddress; }
    uint16_t remotePort() const { return m_remotePort; }
    uint16_t localPort() const { return m_localPort; }
    // A proxied connection carries SIP only once the NAT proxy connected it
    // through; while the exchange is pending (or after it failed) it does not.
    bool connected() const { return m_connected && m_proxyState != 2 && m_proxyState != 3; }
    bool closed() const { return m_connectionClosed; }
    bool destroyRequested() const { return m_destroyRequested; }
    bool inTree() const { return m_treeItem.inTree; }
    uint64_t lastDataReceived() const { return m_lastDataReceived; }
    uint64_t lastOptionsReceived() const { return m_lastOptionsReceived; }
    uint64_t createdTime() const { return m_created; }
    uint32_t bytesSinceLastMessage() const { return m_bytesSinceLastMessage; }
    bool messageReceived() const { return m_messageReceived; }
    const char* peerText(unsigned index) const { return m_peerTexts[index % 3]; }

private:
    friend class SipStack;
    friend class NetworkConnectionUser;

    NetworkConnection(SipStack* stack, NetworkConnectionProvider* provider);
    ~NetworkConnection();

    void checkCanary() const;
    void leaveTree();
    // Tells every user of a connection result (connected) or of a closure.
    void notifyUsers(bool closure);

    void framedMessageComplete(MessageData* message) override;
    void framedMessageEnded() override;
    void framedPeer(char* out, size_t size) override;

    SipStack* m_sipStack;
    LinkedListLink<NetworkConnection> m_allLink{this};
    LinkedListLink<NetworkConnection> m_directionLink{this};
    NetworkConnectionProvider* m_provider;
    NetworkConnectionInterface* m_connection = nullptr;

    uint32_t m_bytesSinceLastMessage = 0;
    uint64_t m_totalBytesReceived = 0;
    uint64_t m_totalBytesSent = 0;
    uint32_t m_canary = kCanaryAlive;
    uint64_t m_created;
    uint64_t m_lastDataReceived = 0;
    uint64_t m_lastDataSent = 0;
    uint64_t m_lastOptionsReceived = 0;
    char m_peerTexts[3][kPeerTextSize] = {};

    bool m_connectionClosed = false;
    bool m_messageReceived = false;  // a whole message came in at least once
    bool m_connected = false;
    bool m_destroyRequested = false;
    bool m_outgoing = false;

    IpAddress m_remoteAddress{};
    uint16_t m_remotePort = 0;
    IpAddress m_localAddress{};
    uint16_t m_localPort = 0;
    bool m_traversal = false;
    bool m_secure = false;

    // Framing: touched only by the transport thread that delivers bytes,
    // except the clean-up sweep's reads of its progress under the mutex.
    StreamFramer m_framer;
    std::atomic<bool> m_headerComplete{false};
    std::atomic<uint64_t> m_bodyBytesRead{0};
    std::atomic<uint32_t> m_contentLength{0};

    NetworkConnectionTreeItem m_treeItem{};

    LinkedList<NetworkConnectionUser> m_userList;
    uint32_t m_largestUserCount = 0;

    // The NAT proxy exchange.
    bool m_usesProxy = false;
    IpAddress m_proxyAddress{};
    uint16_t m_proxyPort = 0;
    uint32_t m_proxyState = 0;
    OrvelNat::ResponseParser m_proxyParser;
    // The proxy's answer; false when the chunk must be dropped. *sipOffset
    // is where SIP starts in it.
    bool handleProxyData(const char* data, unsigned long length, unsigned long* sipOffset);
};

} // namespace Sip
