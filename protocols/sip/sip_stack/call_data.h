#pragma once
// Sip::CallData: one usage inside the stack (an INVITE dialog or a
// REGISTER, SUBSCRIBE, OPTIONS, SERVICE, REFER or provisioning usage) with its
// dialog state and the call snapshot the client reads. Objects live in the
// stack's pool; the thread that holds a call (through the stack's handle
// table) is the only one that touches its protocol state.

#include <cstdint>

#include "common/include/linked_list/linked_list.h"
#include "common/ip_address/ip_address.h"
#include "protocols/sip/sip_message/sip_message_data.h"
#include "protocols/sip/sip_stack/sip_stack_types.h"

class SessionDescription;
namespace C3p
{
struct Message;
}

class ZqTimer;
template <typename CharType>
class TextBuffer;

namespace Sip
{

class SipStack;
class CallControlProvider;
class NetworkConnection;
class NetworkConnectionUser;
class Transaction;
class NetworkProvider;
class Subscription;
class TlsDskSecurityAssociation;
struct SubscriptionParameters;
enum SubscriptionEventType : uint32_t;
enum RegistrationFailureReason : uint32_t;
enum SubscriptionFailureReason : uint32_t;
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

// What the Authorization line of the NTLM and TLS-DSK schemes carries.
struct AuthenticationState
{
    uint32_t scheme; // 2 NTLM, 4 TLS-DSK, 0 none
    uint32_t word;   // 0xFFFFFFFF by default
    char realm[128];
    char targetName[128];
    bool gssapiDataPresent;
    char gssapiData[2048];
    uint32_t gssapiDataLength;
    char opaque[128];
    uint32_t opaqueLength;
    char clientRandom[16];
    char clientNumber[8];
    char response[129]; // a signature of up to 64 bytes, hexadecimal
    uint32_t responseLength;
};

// Address families the usage's look-ups ask for (Dns::RESULT_TYPE bits; 0 is the default rule).
enum DnsResolutionRule : uint32_t
{
    DNS_RESOLUTION_RULE_DEFAULT = 0, // IPv4 and IPv6
    DNS_RESOLUTION_RULE_IPV4 = 1,
    DNS_RESOLUTION_RULE_IPV6 = 2,
};

enum CALL_STATE : uint32_t
{
    CALL_STATE_IDLE = 0,
    CALL_STATE_CALLING = 1,
    CALL_STATE_CANCELLING = 3,
    CALL_STATE_OFFERED = 4,
    CALL_STATE_REJECTED = 5,
    CALL_STATE_CONNECTED = 6,
    CALL_STATE_REINVITE_RECEIVED = 7,
    CALL_STATE_UPDATE_RECEIVED = 8,
    CALL_STATE_REINVITE_ANSWERED = 9,
    CALL_STATE_REINVITING = 10,
    CALL_STATE_FINISHED = 11,
};

class CallData
{
public:
    static constexpr uint32_t kMaxPastAddresses = 8;

    CallData(SipStack* stack, CallControlProvider* provider);
    ~CallData();
    CallData(const CallData&) = delete;
    CallData& operator=(const CallData&) = delete;

    // Back to the pool state.
    void reset();

    // --- setters ---
    void setEncrypted(bool encrypted, bool media);
    void setUserPointer(uint64_t user) { m_userPointer = user; }
    void setProxyAddress(const char* address, uint32_t length);
    void setProxyOrvelNat(const char* address, uint32_t length);
    void resetProxyAddress();
    void setDisplayName(const char* name);
    void setTracingName(const char* name);
    void setGlobalSessionId(const char* id);
    void setMsConversationId(const char* id);
    void setResourcePriority(const char* priority);
    void setMicrosoftSrvLookups(bool on) { m_microsoftSrvLookups = on; }
    void setVexinCallInfoSupported(bool on) { m_vexinCallInfoSupported = on; }
    void setVexinCallSecurityStatus(VexinCallSecurityStatus status) { m_localSecurityStatus = status; }
    void setContactUri(const char* uri);
    void setContactParameters(const ContactLineParameters* parameters);
    void getRemoteContactParameters(ContactLineParameters* parameters) const;
    void setLocalEpid(const char* epid);
    void setDnsResolutionRule(DnsResolutionRule rule);
    void setAssertedVerificationHeader(bool on) { m_assertedVerificationHeader = on; }
    void setTraceEnabled(bool on) { m_traceEnabled = on; }
    const char* getTracingName() const { return m_tracingName; }
    void setTraversal(bool on) { m_traversal = on; }
    void getSipCallId(char* out, uint64_t size) const;

    void getCallInfo(CallInformation* out) const;
    void writeDebug(TextBuffer<char>* out) const;
    bool useSessionTimers() const { return m_creatingMethod == METHOD_INVITE; }
    bool messageForCall(const MessageData* message) const;
    void storePastRemoteIpAddress(const IpAddress* address);
    bool isPastRemoteIpAddress(const IpAddress* address) const;
    void removeFromConversationIdMapIfApplicable();

    // Writes a per-call trace line when tracing is on for this call.
    void traceMessage(const char* format, ...) const __attribute__((format(printf, 2, 3)));

    // Due timer and DNS work, run by the call-timer thread while it holds the call.
    void handleTimers();
    // True once the usage is over and nothing it owns still needs it.
    bool safeToDestroy() const;
    // Detaches the usage from its network connection and releases that
    // connection with its keep-open rule; the stack calls it under
    // m_networkConnectionMutex when the call is deleted.
    void detachNetworkConnectionLocked();
    // Attaches the usage to a connection, or to none (mutex held).
    void setNetworkConnection(NetworkConnection* connection);
    NetworkConnection* getNetworkConnection() const { return m_networkConnection; }
    // Events a connection delivers to its users (the call held, no stack mutex held).
    void NetworkConnection_outgoingConnectionStatus(Transaction* transaction, bool success, bool flag);
    void NetworkConnection_connectionClosed(Transaction* transaction, uint32_t cseq);

    bool hasLiveTransaction(const Transaction* transaction) const;
    void NetworkConnection_connectionDataTransmitted(Transaction* transaction);

    // --- received messages (the call held by the receiving thread) ---
    void handleMessage(MessageData* message);
    Transaction* getTransactionForResponse(const MessageData* response) const;
    // Whether a live server INVITE transaction carries the message's branch
    // (a retransmission of the INVITE that created this call).
    bool isRetransmittedInvite(const MessageData* message) const;
    void updateRemoteContactInformation(const MessageData* message);
    void fillInCallInformation(const MessageData* message);
    void handleFlowFailedResponse();
    // Continues a new INVITE once the registrar check (if any) is done.
    void continueIncomingInvite(bool authenticated);
    // The registrar wants the caller to authenticate: 401 and the call is refused.
    void challengeIncomingInvite();

    // --- transactions and requests of the usage ---
    Transaction* createTransaction();
    Transaction* createTransaction(NetworkProvider* provider, NetworkConnection* connection);
    NetworkProvider* chooseNetworkProvider() const;
    bool cSeqOkToSend(uint32_t cseq) const;
    void refreshSendStateCseqTransactionList();
    bool activeTransmitAckTransaction() const;
    bool sendBye();
    void updateSessionStatetoComplete();

    // --- answering by handle ---
    bool setDescription(const SessionDescription* description, uint32_t cseq);

    // --- outgoing INVITE usage ---
    bool doInvite(const CallParameters* parameters);
    Transaction* createInviteTransaction(bool initial, const C3p::Message* message);
    // The offer form: an INVITE from Idle, a re-INVITE from Connected.
    bool setDescription(const SessionDescription* description, const C3p::Message* message);
    bool transmitInitialInvite(const InitialInviteParameters* parameters);
    bool transmitAck(const SessionDescription* description);

    // --- REGISTER and outgoing SUBSCRIBE usages ---
    bool doRegister(const RegistrationParameters* parameters);
    bool endRegistration();
    bool doSubscribe(const MakeSubscriptionParameters* parameters);
    bool transmitInitialSubscription(const InitialSubscriptionParameters* parameters);
    bool sendRegister(bool expires);
    bool sendSubscribe(bool initial, bool expires);
    void handleRegistrationTimerFiring();
    void handleSubscriptionTimerFiring();

    // --- other requests of a usage ---
    bool doOptions(const CallParameters* parameters);
    bool mrasService(const ServiceUris* uris, const MrasRequestData* request);
    bool c3pServiceMessage(const C3pServiceParameters* parameters);
    bool transmitMsRoamingProvisioningV2Request(const ServiceUris* uris,
                                                const MicrosoftProvisioningV2RequestData* request);
    bool endServiceRequest();
    void transmitMediaControl(const OutboundMediaControlData* data);
    void transmitInstantMessage(const OutboundInstantMessageData* data);
    bool transmitC3pInfoMessage(const C3p::Message* message);
    bool transmitPresence(const PresenceMsRtc* presence);
    bool transmitBenotify(const uint32_t* value);
    void transmitNotify(const uint32_t* value);
    void provokeReinviteRequest();
    void provokeLateOfferReinvite();
    // A new local security status, told to a peer that understands it (by
    // UPDATE, or by the client's re-INVITE when UPDATE is not allowed).
    void signalVexinCallSecurityStatus(VexinCallSecurityStatus status);
    void transmitRinging();
    void transmitOk200();
    void end(CALL_END_REASON reason, const char* warning);
    bool deleteTransactionsIfPossibleReal(const char* file, unsigned line);
    void signalRegistrationFailure(RegistrationFailureReason reason);
    void signalSubscriptionFailure(SubscriptionFailureReason reason);

    // --- session and refresh timers ---
    void handleSessionRefreshParameters(const MessageData* message);
    void refreshSessionTimerExpiry();
    void setTargetRefreshTimer491();
    void setRegistrationTimerExpiry(uint32_t seconds);
    void setSubscriptionTimerExpiry(uint32_t seconds);
    void handleTargetRefreshTimerFiring();
    void handleSessionTimerFiring();
    uint64_t sessionTimerExpiry() const { return m_sessionExpiry; }
    uint32_t getSessionInterval() const { return m_sessionInterval; }
    uint32_t getMinSe() const { return m_minSe; }
    bool getRefresher() const { return m_refresher; }
    bool getEverReceived() const { return m_everReceived; }

    // Called by the stack only.
    void assign(uint64_t handle, const char* callId, MESSAGE_METHOD method, bool locallyCreated);

    CallControlProvider* getProvider() const { return m_provider; }
    uint64_t getHandle() const { return m_handle; }
    uint64_t getUserPointer() const { return m_userPointer; }
    const char* getCallId() const { return m_callId; }
    const char* getDisplayName() const { return m_displayName; }
    MESSAGE_METHOD getCreatingMethod() const { return m_creatingMethod; }
    bool getTraversal() const { return m_traversal; }
    bool getEndRequested() const { return m_endRequested; }
    void setEndRequested() { m_endRequested = true; }
    // Raises callEnded and remembers that the application has been told.
    void reportCallEnded(CALL_DISCONNECT_REASON reason);
    bool getEndReported() const { return m_endReported; }
    uint32_t getState() const { return m_state; }
    void setState(CALL_STATE state) { m_state = state; }
    bool isCreatedOutgoing() const { return m_createdOutgoing; }
    bool isEncrypted() const { return m_encrypted; }
    bool isEncryptedMedia() const { return m_encryptedMedia; }
    const char* getLocalTag() const { return m_localTag; }
    uint32_t getLocalCSeq() const { return m_localCSeq; }
    uint32_t getPastAddressCount() const { return m_pastAddressCount; }
    CallInformation* callInformation() { return &m_callInformation; }

    // Stack bookkeeping.
    CallData* m_nextFree = nullptr;
    LinkedListLink<CallData> m_stackLink{this};

    // Transactions: every live one, those with timer work waiting (guarded by
    // m_timer_mutex), and client transactions in CSeq order (only the head sends).
    LinkedList<Transaction> m_transactions;
    LinkedList<Transaction> m_timerPendingTransactions;
    LinkedList<Transaction> m_cseqQueue;
    // Subscriptions of the usage, and those with expiry work waiting
    // (guarded by m_timer_mutex).
    LinkedList<Subscription> m_subscriptions;
    LinkedList<Subscription> m_timerPendingSubscriptions;

    // --- subscriptions, REFER and the requests that keep them ---
    Subscription* createSubscription(const SubscriptionParameters* parameters);
    Subscription* findSubscription(SubscriptionEventType type) const;
    void destroySubscriptionsIfPossible();
    void destroyAllSubscriptions();
    // The outcome of a REFER the client took: the pending NOTIFY reports it.
    void setCallReferResponse(uint32_t code);
    bool endSubscription(SubscriptionEventType type);

    // The answer the pending REFER will get (0 until the client decides).
    void setReferResponseCode(uint32_t code) { m_referResponseCode = code; }
    uint32_t getReferResponseCode() const { return m_referResponseCode; }
    // The conversation id this call holds a reference to in the stack's map.
    void setGeneratedConversationId(const char* id);

    // Destroys every transaction whatever its state (the stack is going away).
    void destroyAllTransactions();

    // Test and writer support: dialog texts that the message handling fills.
    void setLocalUriLine(const char* line);
    void setRemoteUriLine(const char* line);
    void setThirdUriLine(const char* line);
    void setRemoteContactUri(const char* uri);
    void setRemoteTag(const char* tag, const char* epid);
    void setRouteSet(const RecordRouteList* routes);
    void setReplaces(const char* callId, const char* toTag, const char* fromTag);
    void setRudEndpoint(bool on) { m_rudEndpoint = on; }
    void setSessionTimer(uint32_t interval, uint32_t minSe, bool refresherSet, bool localRefresher,
                         bool remoteSupports);
    void setRegistrationDomain(const char* domain);
    void setAcceptedContent(const char* accept);
    AuthenticationState* authenticationState() { return &m_authentication; }
    // The TLS-DSK association that signs this usage's INVITEs; null when the
    // allocator fails or TLS cannot start.
    TlsDskSecurityAssociation* createTlsDskSecurityAssociation();
    TlsDskSecurityAssociation* tlsDskSecurityAssociation() const { return m_tlsDsk; }
    void destroyTlsDskSecurityAssociation();

private:
    friend class Transaction;

    enum CallTimer : uint32_t
    {
        CALL_TIMER_TARGET_REFRESH = 0,
        CALL_TIMER_SESSION = 1,
        CALL_TIMER_REGISTRATION = 2,
        CALL_TIMER_SUBSCRIPTION = 3,
    };
    static void callTimerFired(CallData* call, CallTimer timer);
    static void targetRefreshTimerExpired(void* argument);
    static void sessionTimerExpired(void* argument);
    static void registrationTimerExpired(void* argument);
    static void subscriptionTimerExpired(void* argument);

    bool handleInviteOrOptions(const MessageData* message);
    void handleInvite(MessageData* message);
    void handleNewIncomingCall(MessageData* message);
    // Answers 488 with a Warning when the stack's offer check refuses the
    // INVITE's offer; the offer is freed then.
    bool refuseUnusableOffer(MessageData* message, Transaction* transaction);
    void handleReceivedReinvite(MessageData* message);
    void handleAck(MessageData* message);
    void handleCancel(const MessageData* message);
    void handleBye(const MessageData* message);
    void handleOptions(const MessageData* message);
    void handleInfo(const MessageData* message);
    void handleUpdate(MessageData* message);
    void handleSubscribe(MessageData* message);
    void handleNotify(MessageData* message);
    void handleRefer(const MessageData* message);
    void handleResponse(MessageData* message);
    void handleDialogSuccessResponse(const MessageData* response);
    void checkForAuthenticationIfRegistrarIsPresent(const MessageData* message);
    Transaction* newServerTransaction(const MessageData* request);
    void takeConversationId(const MessageData* message, Transaction* transaction);
    void answerWithTemporaryTransaction(const MessageData* request, unsigned short code);
    Transaction* liveServerTransaction(MESSAGE_METHOD method, uint32_t cseq) const;

    // What the stack handed over.
    SipStack* m_stack;
    CallControlProvider* m_provider;

    // Identity.
    bool m_everSet = false;
    uint64_t m_handle = 0;
    MESSAGE_METHOD m_creatingMethod = METHOD_NONE;
    char m_callId[128] = {};
    bool m_encrypted = false;
    bool m_encryptedMedia = false;
    bool m_udpTraffic = false;
    bool m_createdOutgoing = false;
    uint64_t m_userPointer = 0;
    bool m_endRequested = false;
    // callEnded went to the application: a later failure of a request still
    // in flight (the BYE, say) must not report the end again.
    bool m_endReported = false;
    bool m_rudEndpoint = false;
    bool m_morvatchTeEndpoint = false;
    bool m_traversal = false;

    // Routing and naming.
    char m_proxyAddress[256] = {};
    bool m_proxyInUse = false;
    char m_natProxyAddress[256] = {};
    IpAddress m_resolvedProxy{};
    uint16_t m_resolvedProxyPort = 0;
    char m_displayName[128] = {};
    char m_tracingName[64] = {};
    char m_globalSessionId[128] = {};
    char m_msConversationId[256] = {};
    char m_generatedConversationId[256] = {};
    char m_resourcePriority[64] = {};
    char m_avGlobalSessionId[256] = {};
    char m_acceptedContent[256] = {};
    bool m_assertedVerificationHeader = false;

    // Timers: target refresh, session, registration, subscription.
    ZqTimer* m_timers[4] = {};
    bool m_timerFired[4] = {};

    // Session timer state.
    uint64_t m_sessionExpiry = 0;
    bool m_remoteSupportsTimers = false;
    bool m_localSupportsTimers = true;
    uint32_t m_sessionInterval = 1800;
    uint32_t m_minSe = 90;
    bool m_refresherSet = false;
    bool m_refresher = false;
    bool m_updateNotAllowed = false;
    bool m_retryWithReinvite = false;
    uint64_t m_registrationExpiry = 0;
    uint64_t m_subscriptionExpiry = 0;

    bool m_everReceived = false;
    bool m_routeSetStored = false;
    RecordRouteList m_routeSet{};
    bool m_flowFailureSignalled = false;

    // Dialog.
    char m_localTag[256] = {};
    uint64_t m_localTagLength = 0;
    char m_localEpid[256] = {};
    uint64_t m_localEpidLength = 0;
    char m_remoteTag[256] = {};
    uint64_t m_remoteTagLength = 0;
    char m_remoteEpid[256] = {};
    uint64_t m_remoteEpidLength = 0;
    uint32_t m_localCSeq = 0;
    char m_localContactUri[512] = {};
    uint64_t m_localContactUriLength = 0;
    ContactLineParameters m_localContactParameters{};
    char m_remoteContactUri[512] = {};
    uint64_t m_remoteContactUriLength = 0;
    ContactLineParameters m_remoteContactParameters{};
    char m_localUriLine[512] = {};
    uint64_t m_localUriLineLength = 0;
    char m_remoteUriLine[512] = {};
    uint64_t m_remoteUriLineLength = 0;
    char m_thirdUriLine[512] = {};
    uint64_t m_thirdUriLineLength = 0;
    IpAddress m_localSignallingAddress{};
    uint16_t m_localSignallingPort = 0;
    char m_replacesCallId[128] = {};
    char m_replacesToTag[256] = {};
    char m_replacesFromTag[256] = {};
    char m_msClientDiagnosticsReason[256] = {};
    uint32_t m_msClientDiagnosticsCode = 0;
    char m_msDiagnosticsReason[256] = {};
    uint32_t m_msDiagnosticsCode = 0;
    bool m_peerSupportsReplaces = false;
    char m_registrationDomain[512] = {};
    uint64_t m_registrationDomainLength = 0;
    bool m_microsoftSrvLookups = false;
    DnsResolutionRule m_dnsRule = DNS_RESOLUTION_RULE_DEFAULT;
    bool m_vexinCallInfoSupported = true;
    VexinCallSecurityStatus m_localSecurityStatus = VEXIN_CALL_SECURITY_NONE;

    NetworkConnection* m_networkConnection = nullptr;
    NetworkConnectionUser* m_networkConnectionUser = nullptr;

    uint32_t m_pastAddressCount = 0;
    IpAddress m_pastAddresses[kMaxPastAddresses]{};

    uint32_t m_state = CALL_STATE_IDLE;
    bool m_byeOnAck = false;
    bool m_ringingReported = false;
    // The INVITE waiting for the registrar and the client's answer.
    IncomingCallInformation m_incomingCall{};
    Transaction* m_incomingInvite = nullptr;
    CallInformation m_callInformation;
    bool m_remoteDisplayNamePending = true;
    bool m_traceEnabled = false;
    uint32_t m_proceedingTimeout = 40;
    AuthenticationState m_authentication{};
    uint32_t m_referResponseCode = 0;
    TlsDskSecurityAssociation* m_tlsDsk = nullptr;
};

} // namespace Sip
