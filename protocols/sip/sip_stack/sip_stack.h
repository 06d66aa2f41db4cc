#pragma once
// Sip::SipStack, the root of the SIP user agent: a fixed pool of call objects
// handed out under 64-bit handles, found by Call-ID and held by one thread at
// a time, the call-timer and network clean-up threads, and the registries the
// calls share.
//
// Lock order (the tracked-mutex detector checks it under the tests):
//   m_callMutex -> m_conversationIdMapMutex   (deleteCall: the call leaves the map)
//   m_callMutex -> m_timer_mutex              (deleteCall: the reset call leaves the timer list)
// and, once a reset destroys transactions, also
//   m_callMutex -> m_timer_mutex, m_networkConnectionMutex, m_dns_mutex (cancelLookup).
// A held call is the per-call lock above all of them: it is never awaited with
// one of these mutexes held.

#include <atomic>
#include <cstdarg>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <string>

#include "common/data_structures/pointer_storage.h"
#include "common/include/linked_list/linked_list.h"
#include "protocols/sdp/sdp_parser.h"
#include "protocols/sip/sip_message/sip_message_data.h"
#include "protocols/sip/sip_stack/call_id_tree.h"
#include "protocols/sip/sip_stack/rate_limited_log.h"
#include "protocols/sip/sip_stack/sip_network_connection.h"
#include "protocols/sip/sip_stack/sip_stack_types.h"

class LoggingInterface;
namespace C3p
{
struct Message;
}
class MemoryAllocator;
class ZqMutex;
class ZqTimerSystem;
template <typename CharType>
class TextBuffer;
typedef struct ZqNativeSemaphoreImplementation ZqNativeSemaphore;

namespace Sip
{

class CallControlProvider;
class CallData;
class LoggingHelper;
class RegistrarProvider;
class Transaction;
struct CallParameters;
struct InitialInviteParameters;
struct RegistrationParameters;
struct MakeSubscriptionParameters;
struct InitialSubscriptionParameters;
struct C3pServiceParameters;
struct ServiceUris;
struct OutboundMediaControlData;
struct OutboundInstantMessageData;
struct PresenceMsRtc;
struct MrasRequestData;
struct MicrosoftProvisioningV2RequestData;
struct RegistrationResponse;
enum SubscriptionEventType : uint32_t;
enum DnsResolutionRule : uint32_t;

struct SipStackParameters
{
    MemoryAllocator* allocator;
    LoggingInterface* logger;
    ZqTimerSystem* timerSystem; // null: the stack runs its own
    uint16_t callCount;
    uint16_t semaphoreCount;
    bool printReceivedData;
    bool logOptionsAnswers;
    bool outgoingTlsVerification;
    bool udpFallBack;
    bool presenceSupport;
    uint32_t presenceExpiry[2];
};

struct Stats
{
    uint32_t callsInUse;
    uint32_t callsFree;
};

class SipStack
{
public:
    static constexpr uint32_t kWaiterRoom = 3;
    typedef PointerStorage<CallData, kWaiterRoom> CallHandleTable;

    static SipStack* Create(CallControlProvider* provider, const SipStackParameters* parameters);
    // Stops the two threads (they must have been started) and frees the stack.
    // Every call must have been given back and every connection destroyed.
    void Destroy();

    // A stack that holds only its logger, for the message and body parsers'
    // diagnostics when they run without a stack behind them.
    explicit SipStack(LoggingInterface* logger);
    virtual ~SipStack();
    SipStack(const SipStack&) = delete;
    SipStack& operator=(const SipStack&) = delete;

    bool startThreads();

    // --- settings ---
    void configureUserAgent(const char* userAgent);
    void configureUdpFallBackSupport(bool on) { m_udpFallBack = on; }
    void configurePresenceSupport(bool on) { m_presenceSupport = on; }
    void configureSdpParserLogger(SdpParser::Logger* logger) { m_sdpParserLogger = logger; }
    void configureLoggingHelper(LoggingHelper* helper) { m_loggingHelper = helper; }
    void setQuiescentMode(bool on) { m_quiescentMode = on; }

    // Asked for the offer of every INVITE, initial or re-INVITE, before a usage
    // sees it: false when no media line of it can be taken, with the reason
    // (naming the line, never a key) in `reason`. The INVITE is then answered
    // 488 with a Warning; a refused re-INVITE leaves the session as it was.
    using OfferCheck = bool (*)(void* user, const SessionDescription* offer, char* reason, size_t size);
    void setOfferCheck(OfferCheck check, void* user)
    {
        m_offerCheck = check;
        m_offerCheckUser = user;
    }
    // The Warning text ("399 host \"reason\"") when the INVITE's offer is refused; false when it is taken.
    bool offerRefusal(const MessageData* message, char* warning, size_t size, char* reason, size_t reasonSize);
    void setNetworkProviders(NetworkConnectionProvider* tcp, NetworkDatagramProvider* udp,
                             NetworkConnectionProvider* tls);
    void setListenPorts(unsigned short tcp, unsigned short tls);
    NetworkConnectionProvider* tcpProvider() const { return m_tcpProvider; }
    NetworkConnectionProvider* tlsProvider() const { return m_tlsProvider; }
    NetworkDatagramProvider* udpProvider() const { return m_udpProvider; }
    unsigned short getListenPortTcp() const { return m_listenPortTcp; }
    unsigned short getListenPortTls() const { return m_listenPortTls; }
    void enableTransactionTransmissionLogging(bool on) { m_transmissionLogging = on; }
    void enableDnsLogging(bool on) { m_dnsLogging = on; }
    void getStats(Stats* stats);
    void writeDebug(TextBuffer<char>* out);

    LoggingInterface* getLoggingInterface() const { return m_logger; }
    MemoryAllocator* getAllocator() const { return m_allocator; }
    ZqTimerSystem* getTimerSystem() const { return m_timerSystem; }
    const char* getUserAgent() const { return m_userAgent; }
    bool getQuiescentMode() const { return m_quiescentMode; }
    bool getUdpFallBackSupport() const { return m_udpFallBack; }
    bool getPresenceSupport() const { return m_presenceSupport; }
    SdpParser::Logger* getSdpParserLogger() const { return m_sdpParserLogger; }
    LoggingHelper* getLoggingHelper() const { return m_loggingHelper; }
    bool getPrintReceivedData() const { return m_printReceivedData; }
    bool getLogOptionsAnswers() const { return m_logOptionsAnswers; }
    bool getOutgoingTlsVerification() const { return m_outgoingTlsVerification; }
    uint32_t getPresenceExpiry(unsigned index) const { return m_presenceExpiry[index & 1]; }

    // --- calls and handles ---
    CallData* createCall(const char* callId, MESSAGE_METHOD method, bool locallyCreated);
    CallData* createCall(MESSAGE_METHOD method);
    CallData* getCall(uint64_t handle);
    void releaseCall(CallData* call);
    void deleteCall(CallData* call);
    CallData* findOrCreateCall(MessageData* message);
    unsigned int findCallIdentifiers(const MessageData* message, uint64_t* handles, unsigned int);
    bool insertCallIdentifier(const char* callId, uint64_t handle);
    void removeCallIdentifier(const char* callId, uint64_t handle);

    // --- operations by handle that set or read call data (false: no such call) ---
    bool setContactUri(uint64_t handle, const char* uri);
    bool setContactParameters(uint64_t handle, const ContactLineParameters* parameters);
    bool setOrvelNatProxyAddress(uint64_t handle, const char* address);
    bool setDisplayName(uint64_t handle, const char* name);
    bool setDnsResolutionRule(uint64_t handle, DnsResolutionRule rule);
    bool setGlobalSessionId(uint64_t handle, const char* id);
    bool setResourcePriority(uint64_t handle, const char* priority);
    bool setVexinCallInfoSupported(uint64_t handle, bool on);
    bool setVexinCallSecurityStatus(uint64_t handle, VexinCallSecurityStatus status);
    bool setTracingName(uint64_t handle, const char* name);
    bool getRemoteContactParameters(uint64_t handle, ContactLineParameters* parameters);
    bool getSipCallId(uint64_t handle, char* out, uint64_t size);
    bool getCallInformation(uint64_t handle, CallInformation* information);
    bool writeDebug(uint64_t handle, TextBuffer<char>* out);
    bool getTraversal(uint64_t handle);
    void setTraceEnabled(uint64_t handle, bool on);
    // The answer to a pending REFER: 200, or the code that stands for the
    // reason (no answer is set for a reason beyond the known ones).
    bool referCallAccepted(uint64_t handle);
    bool referCallFailed(uint64_t handle, CALL_DISCONNECT_REASON reason);
    static uint32_t referFailureCode(CALL_DISCONNECT_REASON reason);

    // --- answering and ending calls by handle (false: no such call) ---
    // The answer to the received INVITE, re-INVITE or UPDATE with that CSeq.
    bool setCapabilities(uint64_t handle, const SessionDescription* description, unsigned int cseq);
    bool transmitRinging(uint64_t handle);
    bool transmitOk200(uint64_t handle);
    bool endCall(uint64_t handle, CALL_END_REASON reason);

    // --- outgoing calls ---
    // The handle of the new call, or 0 (no call object free, or the INVITE
    // could not be started).
    uint64_t makeCall(const CallParameters* parameters);
    // The offer form: the local description as an INVITE or re-INVITE.
    bool setCapabilities(uint64_t handle, const SessionDescription* description);
    bool transmitInitialInvite(uint64_t handle, const InitialInviteParameters* parameters);
    bool transmitAck(uint64_t handle, const SessionDescription* description);
    // Ends the usage's subscription of that event; the call's own result.
    bool endSubscription(uint64_t handle, SubscriptionEventType type);

    // --- registrations and outgoing subscriptions (0: no call object free,
    // or the first request could not be started) ---
    uint64_t makeRegistration(const RegistrationParameters* parameters);
    bool endRegistration(uint64_t handle);
    uint64_t makeSubscription(const MakeSubscriptionParameters* parameters);
    bool transmitInitialSubscription(uint64_t handle, const InitialSubscriptionParameters* parameters);

    // --- probes, service requests and other requests by handle ---
    uint64_t transmitOptions(const CallParameters* parameters);
    uint64_t requestMrasCredentials(const ServiceUris* uris, const MrasRequestData* request);
    uint64_t c3pServiceMessage(const C3pServiceParameters* parameters);
    uint64_t transmitMsRoamingProvisioningV2Request(const ServiceUris* uris,
                                                    const MicrosoftProvisioningV2RequestData* request);
    bool endServiceRequest(uint64_t handle);
    bool endMrasCredentials(uint64_t handle) { return endServiceRequest(handle); }
    bool endMsRoamingProvisioningV2Request(uint64_t handle) { return endServiceRequest(handle); }
    bool transmitMediaControl(uint64_t handle, const OutboundMediaControlData* data);
    bool transmitInstantMessage(uint64_t handle, const OutboundInstantMessageData* data);
    bool transmitC3pInfoMessage(uint64_t handle, const C3p::Message* message);
    bool transmitPresence(uint64_t handle, const PresenceMsRtc* presence);
    bool transmitBenotify(uint64_t handle, const uint32_t* value);
    bool transmitNotify(uint64_t handle, const uint32_t* value);
    bool provokeReinviteRequest(uint64_t handle);
    bool provokeLateOfferReinvite(uint64_t handle);
    bool endCallWithWarning(uint64_t handle, CALL_END_REASON reason, const char* warning);

    // --- mapping of disconnect reasons ---
    static unsigned int getResponseCode(CALL_DISCONNECT_REASON reason) { return Sip::getResponseCode(reason); }

    // Ids of MRAS requests; several calls may compose one at once.
    uint32_t nextMrasRequestId() { return m_mrasRequestCounter.fetch_add(1); }

    // --- trace helpers ---
    void transmissionTrace(const char* text, unsigned int width, unsigned int cseq, const char* format,
                           va_list arguments);
    void dnsTrace(const char* format, ...) __attribute__((format(printf, 2, 3)));

    // --- network connections (registry guarded by m_networkConnectionMutex) ---
    // An accepted (for TLS, handshaken) connection; null when out of memory.
    NetworkConnection* newIncomingConnection(NetworkConnectionProvider* provider, NetworkConnectionInterface* transport,
                                             const NetworkConnectionIncomingParameters* parameters);
    // With the mutex held: a reusable connection to the target, or a new
    // outgoing one (*created true); null on failure.
    NetworkConnection* getConnection(NetworkConnectionProvider* provider, const IpAddress* address,
                                     unsigned short port, bool localCertificate, bool* created, bool viaProxy,
                                     const IpAddress* proxyAddress, unsigned short proxyPort, const char* peerName,
                                     bool addressCheck, bool hostNameFlag);
    NetworkConnection* createConnection(NetworkConnectionProvider* provider, NetworkConnectionInterface* transport,
                                        const IpAddress* address, unsigned short port, bool outgoing, bool viaProxy,
                                        bool localCertificate, const char* peerName, bool addressCheck,
                                        bool hostNameFlag);
    // A direct (not proxied) connection to that address and port is reusable.
    bool hasExistingConnection(const IpAddress* address, unsigned short port);
    bool addConnectionToTree(NetworkConnection* connection, const IpAddress* address, unsigned short port,
                             bool viaProxy, const IpAddress* proxyAddress, unsigned short proxyPort);
    void writeNetworkDebug(TextBuffer<char>* out);
    // One pass of the clean-up thread at stack time `now` (milliseconds).
    void sweepNetworkConnections(uint64_t now);
    // Room in a full connection table: closes the incoming connection that has been
    // silent longest among those that never sent a complete message and carry nothing,
    // and logs it with its peer (rate-limited); false when there is none. A connection
    // younger than kRoomGraceMs is never taken: its first request may still be on the
    // way, and the one just accepted is always that young.
    static constexpr uint64_t kRoomGraceMs = 2000;
    bool closeIdleConnectionForRoom(uint64_t now);

    // m_networkConnectionMutex with its holder noted, so operations that
    // need it held can check.
    void lockNetworkConnections(const char* file, unsigned line);
    void unlockNetworkConnections(const char* file, unsigned line);
    bool networkConnectionsHeldHere() const;

    // The start of a spent object's memory while the stack keeps it for reuse.
    struct SpareBlock
    {
        SpareBlock* next;
    };

    struct NetworkCounters
    {
        uint32_t active, incoming, outgoing, created, signalled, destroyed, incomingMessageStatesReleased,
            staleUnusedReleased;
    };
    void getNetworkCounters(NetworkCounters* out);

    // --- received messages ---
    // Every complete message from a connection or datagram comes here.
    void handleCompleteMessage(MessageData* message);
    // One received UDP datagram: parsed (only SDP and media-control bodies
    // are read) and handed to handleCompleteMessage.
    void dataReceived(NetworkDatagramProvider* provider, const IpAddress* remote, unsigned short remotePort,
                      const IpAddress* local, unsigned short localPort, const char* data, unsigned long length);
    void handleOutOfCallMessage(MessageData* message);
    void handleRegisterMessage(MessageData* message);
    // One line for a received message that is refused or dropped: the peer,
    // the transport, the method or status, the Call-ID and the reason.
    void logReceivedMessageRefusal(const MessageData* message, LOG_LEVEL level, unsigned status, const char* reason);
    // "<method> request|<status> response from <address>:<port> over <transport>, Call-ID '<id>'".
    void describeReceivedMessage(const MessageData* message, char* out, size_t size);
    // One line a second per kind for the connections the sweep closes, with the peer.
    void logConnectionClosed(NetworkConnection* connection, RateLimitedLog* limiter, uint64_t now, const char* what,
                             uint64_t idleMs);
    void passRegisterMessageToRegistrar(MessageData* message);

    // --- the outside registrar ---
    void setRegistrarProvider(RegistrarProvider* provider) { m_registrarProvider = provider; }
    RegistrarProvider* getRegistrarProvider() const { return m_registrarProvider; }
    // The registrar's later answer to a pending REGISTER (any thread).
    void sendResponse(RegistrationResponse* response);
    uint64_t registerTransactionForIdentifier(uint64_t identifier);
    size_t pendingRegistrations();
    // Completions of the registrar's checks of an incoming INVITE (any thread).
    static void registrarAuthenticationDone(SipStack* stack, uint64_t handle, bool authenticated);
    static void registrarLookUpDone(SipStack* stack, uint64_t handle, bool mustAuthenticate);

    // Test support: sees each complete message before the stack does.
    typedef void (*MessageObserver)(void* context, MessageData* message);
    void setMessageObserverForTest(MessageObserver observer, void* context)
    {
        m_messageObserver = observer;
        m_messageObserverContext = context;
    }

    // --- shared registries and their locks ---
    ZqMutex* timerMutex() const { return m_timer_mutex; }
    ZqMutex* dnsMutex() const { return m_dns_mutex; }
    ZqMutex* networkConnectionMutex() const { return m_networkConnectionMutex; }
    ZqMutex* conversationIdMapMutex() const { return m_conversationIdMapMutex; }
    ZqMutex* callMutex() const { return m_callMutex; }

    // Calls with timer or DNS work waiting (guarded by m_timer_mutex), and the
    // semaphore that wakes the call-timer thread.
    LinkedList<CallData>* timerList() { return &m_timerList; }
    void postCallTimerSemaphore();

    struct ConversationIdEntry
    {
        std::string value;
        uint32_t references;
    };
    // Guarded by m_conversationIdMapMutex.
    std::map<std::string, ConversationIdEntry>* conversationIdMap() { return &m_conversationIdMap; }

    // Test support: the handle table as the stack sees it.
    const CallHandleTable* handleTable() const { return &m_handleTable; }
    // How often a thread found a busy call's waiter queue full and retried.
    uint64_t fullQueueRetries() const { return m_fullQueueRetries.load(); }
    uint32_t callCount() const { return m_callCount; }
    // Test support: stops both threads and waits for them, so a test can own
    // and destroy its stack. Nothing else stops them.
    void stopThreadsForTest();

private:
    SipStack(CallControlProvider* provider, const SipStackParameters* parameters);
    bool initialise(const SipStackParameters* parameters);
    void releaseResources();

    struct PerThreadSemaphore
    {
        ZqNativeSemaphore* semaphore;
        PerThreadSemaphore* next;
    };

    template <typename Action>
    bool withCall(uint64_t handle, Action action);

    static void wakeWaiter(uint64_t handle, void* argument);
    static void callTimerThread(void* argument);
    static void networkCleanUpThread(void* argument);
    void runCallTimer();
    void runNetworkCleanUp();
    void removeCallIdentifierLocked(const char* callId, uint64_t handle);
    void dumpSlots();

    class DebugEnumerator;

    MemoryAllocator* m_allocator = nullptr;
    LoggingInterface* m_logger = nullptr;
    OfferCheck m_offerCheck = nullptr;
    void* m_offerCheckUser = nullptr;
    CallControlProvider* m_callControlProvider = nullptr;
    ZqTimerSystem* m_timerSystem = nullptr;
    bool m_ownsTimerSystem = false;
    uint32_t m_callCount = 0;
    uint32_t m_semaphoreCount = 0;

    // Guarded by m_callMutex.
    CallData* m_callPool = nullptr;
    CallData* m_freeCalls = nullptr;
    CallHandleTable m_handleTable;
    CallIdTree m_callIdTree;
    CallIdTreeItem* m_callIdItems = nullptr;
    CallIdTreeItem* m_freeCallIdItems = nullptr;
    PerThreadSemaphore* m_semaphores = nullptr;
    PerThreadSemaphore* m_freeSemaphores = nullptr;

    // Spent transactions (with their timers) and connection users kept for reuse, so
    // that once the stack has warmed up a call's messages allocate none of them; each
    // list grows only to the most in use at once.
    friend class Transaction;
    friend class NetworkConnectionUser;
    std::mutex m_spareTransactionsMutex;
    SpareBlock* m_spareTransactions = nullptr;
    SpareBlock* m_spareConnectionUsers = nullptr; // under m_networkConnectionMutex

    // Network side.
    friend class NetworkConnection;
    NetworkConnectionTree m_networkConnectionTree;
    LinkedList<NetworkConnection> m_allConnections;
    LinkedList<NetworkConnection> m_outgoingConnections;
    LinkedList<NetworkConnection> m_incomingConnections;
    uint32_t m_connectionsCreated = 0;
    uint32_t m_connectionsSignalled = 0;
    uint32_t m_connectionsDestroyed = 0;
    std::atomic<uint32_t> m_incomingMessageStatesReleased{0};
    std::atomic<uint32_t> m_staleUnusedReleased{0};
    RateLimitedLog m_idleClosedLog;
    RateLimitedLog m_incompleteClosedLog;
    RateLimitedLog m_roomClosedLog;
    std::atomic<uint64_t> m_networkConnectionHolder{0};
    // Answers a request that has no call, through a transaction of its own.
    void answerWithoutCall(const MessageData* message, unsigned short code, const char* phrase);
    // The refusal's log line naming the peer, then the answer.
    void refuseWithoutCall(const MessageData* message, unsigned short code, const char* reason);
    void challengeIncomingInvite(CallData* call);
    void finishWithCall(CallData* call);
    // A usage whose first request never left goes straight back to the pool.
    void discardCall(CallData* call);

    RegistrarProvider* m_registrarProvider = nullptr;
    // Transactions waiting for the registrar's answer, in arrival order.
    std::mutex m_pendingRegistrationsMutex;
    std::deque<Transaction*> m_pendingRegistrations;
    MessageObserver m_messageObserver = nullptr;
    void* m_messageObserverContext = nullptr;
    NetworkConnectionProvider* m_tcpProvider = nullptr;
    NetworkDatagramProvider* m_udpProvider = nullptr;
    NetworkConnectionProvider* m_tlsProvider = nullptr;
    unsigned short m_listenPortTcp = 0;
    unsigned short m_listenPortTls = 0;

    LinkedList<CallData> m_timerList;
    ZqNativeSemaphore* m_callTimerSemaphore = nullptr;

    std::map<std::string, ConversationIdEntry> m_conversationIdMap;

    ZqMutex* m_timer_mutex = nullptr;
    ZqMutex* m_dns_mutex = nullptr;
    ZqMutex* m_networkConnectionMutex = nullptr;
    ZqMutex* m_conversationIdMapMutex = nullptr;
    ZqMutex* m_callMutex = nullptr;

    // Settings.
    char m_userAgent[256] = {};
    bool m_quiescentMode = false;
    bool m_udpFallBack = false;
    bool m_presenceSupport = false;
    uint32_t m_presenceExpiry[2] = {};
    bool m_printReceivedData = false;
    bool m_logOptionsAnswers = false;
    bool m_outgoingTlsVerification = false;
    SdpParser::Logger* m_sdpParserLogger = nullptr;
    LoggingHelper* m_loggingHelper = nullptr;
    bool m_transmissionLogging = false;
    bool m_dnsLogging = false;

    std::atomic<uint32_t> m_mrasRequestCounter{0};
    std::atomic<uint64_t> m_fullQueueRetries{0};

    // Thread control (stopping is for tests only).
    bool m_threadsStarted = false;
    std::atomic<bool> m_stopping{false};
    ZqNativeSemaphore* m_cleanUpWake = nullptr;
    ZqNativeSemaphore* m_threadExited = nullptr;
};

} // namespace Sip
