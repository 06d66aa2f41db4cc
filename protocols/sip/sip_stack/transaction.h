#pragma once
// Sip::Transaction: one client or server transaction of a usage. It keeps a
// copy of everything its message needs, so the writers can compose the text
// again for every transmission. Used only by the thread that holds its call.

#include <cstdint>

#include "common/data_structures/zq_bit_array.h"
#include "common/include/linked_list/linked_list.h"
#include "common/ip_address/ip_address.h"
#include "common/text_utils/zq_guid.h"
#include "protocols/sip/conference_control/c3p_message.h"
#include "protocols/sip/sip_message/sip_message_data.h"
#include "protocols/sip/sip_message/sip_network_provider.h"
#include "protocols/sip/sip_stack/sip_request_data.h"
#include "protocols/sip/sip_stack/sip_stack_types.h"
#include "protocols/sip/sip_stack/transaction_dns_client.h"

class SessionDescription;
class ZqTimer;
template <typename CharType>
class TextBuffer;

namespace Sip
{

class SipStack;
class CallData;
class NetworkProvider;
class NetworkConnection;
class NetworkConnectionUser;

// Result of the next-hop queries.
enum RemoteAddressResultCode : uint32_t
{
    REMOTE_ADDRESS_LOOKUP_STARTED = 0, // the answer comes later
    REMOTE_ADDRESS_KNOWN = 1,
    REMOTE_ADDRESS_FAILED = 2, // nothing could be started, or every look-up was tried
};

enum DnsLookupState : uint32_t
{
    DNS_STATE_IDLE = 0,
    DNS_STATE_RESOLVING_SIPINTERNALTLS_TCP = 1,
    DNS_STATE_RESOLVING_SIPFEDERATIONTLS_TCP = 2,
    DNS_STATE_RESOLVING_SIPS_TCP = 3,
    DNS_STATE_RESOLVING_SIP_TLS = 4,
    DNS_STATE_RESOLVING_SIP_TCP = 5,
    DNS_STATE_RESOLVING_SIP_UDP = 6,
    DNS_STATE_RESOLVING_HOSTNAME = 7,
    DNS_STATE_RESOLVED = 8,
    DNS_STATE_FAILED = 9,
};

// Which SRV service names a query may use, computed afresh each time.
struct DnsRemoteAddressProperties
{
    bool internalTls;
    bool federationTls;
    bool sipsTcp;
};

enum TransactionState : uint32_t
{
    TRANSACTION_STATE_IDLE = 0,
    TRANSACTION_STATE_CALLING = 1,
    TRANSACTION_STATE_TRYING = 2,
    TRANSACTION_STATE_PROCEEDING = 3,
    TRANSACTION_STATE_COMPLETED = 4,
    TRANSACTION_STATE_OK_RETRANSMIT = 5,
    TRANSACTION_STATE_CONFIRMED = 6,
    TRANSACTION_STATE_TERMINATED = 7,
};

const char* transaction_state_to_string(uint32_t state);

enum TransactionTimer : uint32_t
{
    TIMER_A = 0,
    TIMER_B,
    TIMER_C,
    TIMER_D,
    TIMER_E,
    TIMER_F,
    TIMER_G,
    TIMER_H,
    TIMER_I,
    TIMER_J,
    TIMER_K,
    TIMER_PROCEEDING_NOT_ANSWERED,
    TIMER_NEGOTIATE_CONNECTION_KEEPALIVE,
    TIMER_COUNT,
};

// Process-wide writer switches; nothing in the system sets them.
extern uint8_t sip_asserted_identity;
extern uint8_t sip_support_resource_priority;
extern uint8_t sip_support_ms_dialog_route_set_update;

class Transaction
{
public:
    static constexpr uint32_t kCanaryStart = 0x12345678;
    static constexpr uint32_t kCanaryEnd = 0x87654321;

    enum MESSAGE_SEND_STATE : uint32_t
    {
        MESSAGE_SEND_STATE_IDLE = 0,
        MESSAGE_SEND_STATE_START = 1, // request value only: starts a transmission
        MESSAGE_SEND_STATE_RESOLVING = 2,
        MESSAGE_SEND_STATE_RESOLVED = 3,
        MESSAGE_SEND_STATE_AWAITING_INITIAL_INVITE = 4,
        MESSAGE_SEND_STATE_INITIAL_INVITE_READY = 5, // request value
        MESSAGE_SEND_STATE_AWAITING_INITIAL_SUBSCRIBE = 6,
        MESSAGE_SEND_STATE_INITIAL_SUBSCRIBE_READY = 7, // request value
        MESSAGE_SEND_STATE_CONNECTING = 8,
        MESSAGE_SEND_STATE_CONNECTING_VIA_PROXY = 9,
        MESSAGE_SEND_STATE_CONNECTED = 10,
        MESSAGE_SEND_STATE_FAILED = 11,
        MESSAGE_SEND_STATE_SENT = 12,
    };

    struct TimerRecord
    {
        uint64_t expiry;
        bool armed;
        bool fired;
    };

    // Takes a spent transaction of the stack's with its timers, or allocates from the
    // stack's allocator ("Sip::Transaction"); null when that fails.
    static Transaction* Create(SipStack* stack, CallData* call, NetworkProvider* provider,
                               NetworkConnection* connection);
    // timers: disarmed timers to use instead of making new ones (entries may be null).
    Transaction(SipStack* stack, CallData* call, NetworkProvider* provider, NetworkConnection* connection,
                ZqTimer* const* timers = nullptr);
    ~Transaction();
    Transaction(const Transaction&) = delete;
    Transaction& operator=(const Transaction&) = delete;

    // Runs the destructor; a transaction of a call is kept by the stack with its
    // disarmed timers for the next one, any other gives its memory back.
    void destroy(const char* file, unsigned line);
    // Frees the stack's spent transactions and their timers (the stack is going).
    static void releaseSpares(SipStack* stack);
    // What a spent transaction's memory holds while the stack keeps it.
    struct Spare;
    bool safeToDestroy() const { return m_state == TRANSACTION_STATE_TERMINATED; }

    void setState(TransactionState state, const char* caller, unsigned line);
    TransactionState getState() const { return TransactionState(m_state); }
    bool isThisTransaction(const MessageData* message) const;
    uint64_t getCallIdentifier() const;

    void setRequest(const MessageData* request);
    void setResponse(const MessageData* response);
    void handleAck(const MessageData* ack);
    void generateRequest();
    void generateRequest(const Transaction* other, MESSAGE_METHOD method);
    void ensureOnCseqList(bool ordered);
    bool cSeqOkToSend() const;

    void setSessionDescription(SessionDescription* description);
    // A copy of description for this transaction to keep: made in the record a spent
    // transaction left when there is one, so that a warm stack copies without allocating.
    SessionDescription* copyOfDescription(const SessionDescription* description);
    void setResolvedIp(const IpAddress* address, unsigned short port);
    void setInitial(bool initial) { m_initial = initial; }
    void setEvent(const char* event);
    void setEvent(const char* event, size_t length);
    void setWarningLine(const char* text);
    void setReasonLine(const char* text);
    void setResponseString(const char* text);
    void setRegisteredContact(const ContactLine& contact) { m_registeredContact = contact; }
    void setRegisteredExpiresValue(unsigned value) { m_registeredExpires = value; }
    void traceMessage(const char* format, ...) const __attribute__((format(printf, 2, 3)));
    bool proxyOrvelNat() const;

    // Timers: arming and marking an expiry (the actions on expiry run in handleTimers).
    void setTimer(TransactionTimer timer, unsigned long delay);
    void timerFired(TransactionTimer timer);
    void handleTimers();
    const TimerRecord& timerRecord(TransactionTimer timer) const { return m_timerRecords[timer]; }

    void triggerTimerC() { setTimer(TIMER_C, 240000); }
    void handleTimerF();

    // --- sending (the send-state machine; the call is held by the caller) ---
    void setMessageSendState(MESSAGE_SEND_STATE value);
    void refreshSendState();
    void refreshSendStateAfterResolution();
    void handleDnsResponse();
    void messageSendAttempt();
    void messageSendAttemptUnchecked();
    void messageSendCompleted();
    // A transmission could not be composed or sent.
    void messageSendFailed();
    void retransmitMessage();
    void outgoingConnectionStatus(bool success, bool throughProxy);
    void connectionClosed();
    void connectionDataTransmitted();
    bool transmitMessageOnNetworkConnection();
    // An INVITE of a call with a keyed TLS-DSK association signs itself
    // into the call's authentication state before its Authorization line.
    void signWithTlsDsk();
    // Stage 1 on a connection to the NAT proxy: the connect request.
    void sendOrvelNatConnectRequest();
    bool transmitMessageOnDatagramProvider();
    bool sendMessageOnNetworkConnection(const char* data, unsigned length);
    // Sends a composed text now; refused (false) while a look-up is pending.
    bool sendMessage(const char* data, unsigned long length);
    bool sendMessageInternal(const char* data, unsigned long length);
    static const char* remoteAddressResultName(uint32_t code);

    // Prepare one kind of message and start its transmission.
    void sendInvite(const SessionDescription* description);
    void sendOk200(const SessionDescription* description);
    void sendAck(const SessionDescription* description);
    void sendResponse(unsigned short code);
    void sendSessionIntervalTooSmall422();
    void sendIntervalTooBrief(unsigned int minExpires);
    void sendServiceUnavailable(uint32_t retryAfterSeconds);
    void sendPrack();
    void sendBye(CALL_END_REASON reason);
    void sendCancel();
    void sendOptions();
    void sendUpdate();
    void sendNegotiate();
    void sendRegister(bool expires);
    void sendSubscribe(bool expires);
    void sendNotify(unsigned int status);
    void sendNotifyInternal();
    void sendInfo(const OutboundMediaControlData* data);
    void sendInfo(const C3p::Message* message);
    void sendUnauthorized();

    // Compose and send at once, outside the send states.
    bool transmitInfo() { return transmitComposed(4096); }
    bool transmitGenericResponse() { return transmitComposed(4096); }
    bool transmitBye() { return transmitComposed(4096); }
    bool transmitUpdate() { return transmitComposed(4096); }
    bool transmitSessionIntervalTooSmall422() { return transmitComposed(4096); }
    bool transmitSubscribe() { return transmitComposed(4096); }
    bool transmitInvite() { return transmitComposed(16384); }
    bool transmitOk200() { return transmitComposed(16384); }
    bool transmitCancel() { return transmitComposed(1024); }
    bool transmitPrack() { return transmitComposed(1024); }
    bool transmitOptions() { return transmitComposed(1024); }
    bool transmitNotify() { return transmitComposed(8192); }
    bool transmitBenotify() { return transmitComposed(8192); }
    bool transmitInstantMessage() { return transmitComposed(8192); }
    bool transmitService() { return transmitComposed(8192); }
    bool transmitRegister() { return transmitComposed(8192); }
    bool transmitAck();

    // --- responses to a client transaction ---
    void handleProvisional(const MessageData* response);
    void handleSuccess(const MessageData* response);
    void handleRedirect(const MessageData* response);
    void handleFailure(const MessageData* response);
    // The 2xx of a SUBSCRIBE; false when the usage's subscription ended with it.
    bool handleSubscribeSuccess(const MessageData* response);
    // Destroys the call's subscriptions of this transaction's event; when the
    // usage was ending and none is left, it finishes and tells the client.
    void endSubscriptionsOfEvent(CallData* call, bool ending);
    // True when the response's Via carries this transaction's branch,
    // whatever the state (a retransmitted request of a live transaction).
    bool sameBranch(const MessageData* message) const;
    bool responseCompletelySent() const { return m_messageSendState == MESSAGE_SEND_STATE_SENT; }
    bool resolutionStarted() const { return m_resolutionStarted; }
    uint32_t getConnectionStage() const { return m_connectionStage; }
    uint64_t timerInterval(TransactionTimer timer) const
    {
        return timer == TIMER_A ? m_timerAInterval : timer == TIMER_E ? m_timerEInterval : m_timerGInterval;
    }

    // --- writers (header lines, requests, responses) ---
    bool writeTransactionToBuffer(TextBuffer<char>* out);
    void generateTopViaLineIfNecessary();
    void generateTopViaLine();
    void generateFromLine();
    void generateToLine(bool withTag);
    void generatePAssertedIdentityLine();
    uint32_t writeResponseLine(TextBuffer<char>* out, uint32_t code);

    // Test and writer support: plain setters of what the send operations fill.
    void setMethod(MESSAGE_METHOD method) { m_method = method; }
    void setServer(bool server) { m_server = server; }
    void setResponseCode(uint32_t code) { m_responseCode = code; }
    void setExpires(bool present, uint32_t seconds)
    {
        m_expiresPresent = present;
        m_expires = seconds;
    }
    void setC3pMessage(const C3p::Message* message);
    void setPictureFastUpdate(bool on) { m_pictureFastUpdate = on; }
    void setInstantMessage(const OutboundInstantMessageData* message);
    void setPresence(const PresenceMsRtc* presence);
    void setMrasRequest(const MrasRequestData* request);
    void setProvisioningRequest(const MicrosoftProvisioningV2RequestData* request);
    void setConferenceSubscription(bool on) { m_conferenceSubscription = on; }
    void setConferenceInformation(bool on, uint32_t value)
    {
        m_conferenceInformation = on;
        m_conferenceInformationValue = value;
    }
    void setSubscriptionState(bool present, uint32_t state)
    {
        m_subscriptionStatePresent = present;
        m_subscriptionState = state;
    }
    void setMsConversationId(const char* text);
    void setIntervalTooBrief(bool on, uint32_t minExpires)
    {
        m_intervalTooBrief = on;
        m_minExpires = minExpires;
    }
    void setChallenge(const char* realm, const char* nonce, const char* opaque);
    void setInstanceGuid(const ZqGuid& guid) { m_instanceGuid = guid; }
    void setLocalViaAddress(const IpAddress* address) { m_localViaAddress = *address; }

    MESSAGE_METHOD getMethod() const { return m_method; }
    bool isServer() const { return m_server; }
    uint32_t getCSeq() const { return m_cseq; }
    const char* getToText() const { return m_to; }
    const char* getFromText() const { return m_from; }
    const char* getRequestUri() const { return m_requestUri; }
    const char* getEvent() const { return m_event; }
    const uint8_t* getBranch() const { return m_branch; }
    uint32_t getMessageSendState() const { return m_messageSendState; }
    CallData* getCall() const { return m_call; }
    SipStack* getStack() const { return m_stack; }

    // --- next hop of a client transaction ---
    RemoteAddressResultCode clientGetRemoteAddress(IpAddress* address, uint16_t* port, bool beyondNatProxy);
    RemoteAddressResultCode getRemoteAddressFromUri(IpAddress* address, uint16_t* port, const char* text,
                                                    size_t length, NetworkProvider::NETWORK_PROVIDER_TYPE type,
                                                    const DnsRemoteAddressProperties* properties);
    bool getRemoteAddressFromCallRecordRoute(char* out, size_t size, NetworkProvider::NETWORK_PROVIDER_TYPE type);
    bool useInternalTlsDnsSrv() const;
    bool useFederationTlsDnsSrv() const;
    bool useSipsTcpSrv() const;
    const char* dnsStateToString() const;
    bool dnsStateIsResolving() const { return m_dnsState >= DNS_STATE_RESOLVING_SIPINTERNALTLS_TCP &&
                                              m_dnsState <= DNS_STATE_RESOLVING_HOSTNAME; }
    uint32_t getDnsState() const { return m_dnsState; }
    // Every look-up client back to idle (a new message starts its own sequence).
    void resetDnsClients();
    TransactionDnsClientHelper* dnsClient(uint32_t state);
    bool destinationIsCallProxy() const { return m_destinationIsCallProxy; }
    // Tells the application the local address this transaction sends from.
    void signalLocalAddressToApplication();
    // A trace line with the Request-URI and CSeq (only with transmission logging on).
    void transmissionTrace(const char* format, ...) const __attribute__((format(printf, 2, 3)));

    // --- the connection this transaction sends or waits on (m_networkConnectionMutex held) ---
    // Attaches a connection (initiated: this transaction opened it), or none.
    void setNetworkConnection(NetworkConnection* connection, bool initiated);
    NetworkConnection* getNetworkConnection() const { return m_networkConnection; }
    const IpAddress* getRemoteAddress() const { return &m_remoteAddress; }
    uint16_t getRemotePort() const { return m_remotePort; }
    // The call's tracing name, or "(no call)".
    const char* getTracingName() const;
    // A look-up client finished or timed out: the call-timer thread picks the
    // transaction up (resolver threads call this).
    void signalDnsUpdatePending();
    bool dnsUpdatePending() const { return m_dnsUpdatePending; }
    // Takes the look-up mark without acting on it (tests step the look-ups themselves).
    bool takeDnsUpdatePending();

    LinkedListLink<Transaction> m_callLink{this};
    LinkedListLink<Transaction> m_cseqLink{this};
    LinkedListLink<Transaction> m_timerPendingLink{this};

private:
    friend class CallData;

    static void timerCallback(Transaction* transaction, TransactionTimer timer);
    template <TransactionTimer T>
    static void timerFunction(void* argument)
    {
        timerCallback(static_cast<Transaction*>(argument), T);
    }
    static void (*const timer_fns[TIMER_COUNT])(void*);

    bool reliable() const;
    bool transmitComposed(uint32_t size);
    void sendFailureSteps();
    void sendAckOfFailure();
    void ackOfSuccess(const MessageData* response);
    void takeNextHop(const IpAddress* address, uint16_t port);
    void forgetNextHop();
    bool isUdp() const;
    void requestUriFromCall();
    void copyBodyFlagsClear();

    // Writers (header lines).
    void writeRequestUri(TextBuffer<char>* out, MESSAGE_METHOD method);
    void writeMethod(TextBuffer<char>* out, MESSAGE_METHOD method);
    void writeViaLines(TextBuffer<char>* out);
    void writeRouteHeaderOrRouteSet(TextBuffer<char>* out);
    void writeRecordRouteLines(TextBuffer<char>* out);
    void writeCallIdLine(TextBuffer<char>* out);
    void writeToAndFrom(TextBuffer<char>* out);
    void writeReplaces(TextBuffer<char>* out);
    void writeCSeqLine(TextBuffer<char>* out);
    void writeMaxForwardsLine(TextBuffer<char>* out);
    void writeContactLine(TextBuffer<char>* out);
    void writeRegisteredContactLine(TextBuffer<char>* out);
    void writeAllowLine(TextBuffer<char>* out);
    void writeSupportedLine(TextBuffer<char>* out);
    void writeMsDialogRouteSetUpdateLine(TextBuffer<char>* out);
    void writeRequireLine(TextBuffer<char>* out);
    void writeSessionExpiresLine(TextBuffer<char>* out, uint32_t seconds, bool withRefresher, bool localRefresher);
    void writeMinSELine(TextBuffer<char>* out);
    void writeExpiresLine(TextBuffer<char>* out, uint32_t seconds);
    void writeEventLine(TextBuffer<char>* out);
    void writeSubscriptionState(TextBuffer<char>* out);
    void writePAssertedIdentityLine(TextBuffer<char>* out);
    void writeMsAssertedVerificationLine(TextBuffer<char>* out);
    void writeGlobalSessionIdLine(TextBuffer<char>* out);
    void writeResourcePriorityLine(TextBuffer<char>* out);
    void writeMsConversationIdLine(TextBuffer<char>* out);
    void writeCallInfoLine(TextBuffer<char>* out);
    void writeAuthorizationLine(TextBuffer<char>* out);
    void writeUserAgentLine(TextBuffer<char>* out);
    void writeServerLine(TextBuffer<char>* out);
    void writeWarningLine(TextBuffer<char>* out);
    void writeReasonLine(TextBuffer<char>* out);
    void writeUnsupportedLine(TextBuffer<char>* out);
    void writeMinExpiresLine(TextBuffer<char>* out);
    void writeWwwAuthenticateLine(TextBuffer<char>* out);
    void writeContentLengthZero(TextBuffer<char>* out);
    void writeBody(TextBuffer<char>* out, const char* contentType, const TextBuffer<char>& body);
    bool writeSdpBody(TextBuffer<char>* out, const char* what);
    bool writeC3pBody(TextBuffer<char>* out, const char* what);

    // Responses.
    void writeOk200ToBuffer(TextBuffer<char>* out);
    void writeUnauthorizedToBuffer(TextBuffer<char>* out);
    void writeSessionIntervalTooSmall422ToBuffer(TextBuffer<char>* out);
    void writeIntervalTooBriefToBuffer(TextBuffer<char>* out);
    void writeGenericResponseToBuffer(TextBuffer<char>* out);

    // Requests.
    void writeInviteToBuffer(TextBuffer<char>* out);
    void writeAckToBuffer(TextBuffer<char>* out);
    void writeCancelToBuffer(TextBuffer<char>* out);
    void writeByeToBuffer(TextBuffer<char>* out);
    void writeRegisterToBuffer(TextBuffer<char>* out);
    void writeOptionsToBuffer(TextBuffer<char>* out);
    void writeSubscribeToBuffer(TextBuffer<char>* out);
    void writeServiceToBuffer(TextBuffer<char>* out);
    void writeInstantMessageToBuffer(TextBuffer<char>* out);
    void writeNotifyToBuffer(TextBuffer<char>* out);
    void writeBenotifyToBuffer(TextBuffer<char>* out);
    void writeInfoToBuffer(TextBuffer<char>* out);
    void writeUpdateToBuffer(TextBuffer<char>* out);
    void writePrackToBuffer(TextBuffer<char>* out);

    SipStack* m_stack;
    CallData* m_call;
    NetworkProvider* m_provider;
    uint32_t m_canaryStart = kCanaryStart;
    NetworkConnection* m_networkConnection = nullptr;
    NetworkConnectionUser* m_networkConnectionUser = nullptr;
    uint32_t m_connectionStage = 0;
    uint32_t m_dnsState = 0;
    // The look-up clients, one per SRV service name and one for host names.
    TransactionDnsClientHelper m_dnsInternalTls{this, true, true};
    TransactionDnsClientHelper m_dnsFederationTls{this, true, true};
    TransactionDnsClientHelper m_dnsSipsTcp{this, true, true};
    TransactionDnsClientHelper m_dnsSipTls{this, true, true};
    TransactionDnsClientHelper m_dnsSipTcp{this, true, false};
    TransactionDnsClientHelper m_dnsSipUdp{this, true, false};
    TransactionDnsClientHelper m_dnsHostname{this, false, false};
    IpAddress m_natProxyAddress{};
    uint16_t m_natProxyPort = 0;
    bool m_destinationIsCallProxy = false;
    IpAddress m_remoteAddress{};
    uint16_t m_remotePort = 0;
    IpAddress m_localViaAddress{}; // local address for the Via line when no call or connection gives one
    bool m_dnsUpdatePending = false;
    char m_destinationHostName[512] = {};
    bool m_hostNameValid = false;
    bool m_resolutionStarted = false;
    bool m_resolvedByLookup = false;
    uint32_t m_messageSendState = MESSAGE_SEND_STATE_IDLE;

    static constexpr uint32_t kMaxVia = MessageData::kMaxVia;
    ViaLine m_via[kMaxVia];
    uint32_t m_viaCount = 0;
    bool m_topViaNeedsGenerating = false;
    uint8_t m_branch[16] = {};
    MESSAGE_METHOD m_method = METHOD_NONE;
    char m_receivedMethod[64] = {};
    bool m_initial = false;
    bool m_responseReceived = false;
    uint32_t m_responseCode = 0;
    bool m_server = false;
    char m_requestUri[512] = {};
    uint64_t m_requestUriLength = 0;
    char m_requestUriSuffix[512] = {};
    uint64_t m_requestUriSuffixLength = 0;
    uint32_t m_cseq = 0;
    char m_to[512] = {};
    uint64_t m_toLength = 0;
    char m_from[1280] = {};
    uint64_t m_fromLength = 0;
    char m_pAssertedIdentity[512] = {};
    uint64_t m_pAssertedIdentityLength = 0;
    MESSAGE_BODY_TYPE m_bodyType = MESSAGE_BODY_TYPE(0);
    uint32_t m_maxForwards = 70;
    char m_callId[128] = {};
    ZqGuid m_instanceGuid{};
    bool m_expiresPresent = false;
    uint32_t m_expires = 0;
    char m_msConversationId[256] = {};
    char m_warning[256] = {};
    char m_reason[256] = {};
    char m_responseString[256] = {};
    char m_unsupported[64] = {};
    bool m_unsupportedPresent = false;
    SessionDescription* m_sessionDescription = nullptr;
    // A record kept from a spent transaction for the next copy (see copyOfDescription).
    SessionDescription* m_spareDescription = nullptr;
    bool m_pictureFastUpdate = false;
    uint8_t m_mediaControlValue = 0;
    OutboundInstantMessageData m_instantMessage{};
    bool m_conferenceInformation = false;
    uint32_t m_conferenceInformationValue = 0;
    bool m_c3p = false;
    C3p::Message m_c3pMessage{};
    bool m_presencePresent = false;
    PresenceMsRtc m_presence{};
    bool m_mrasPresent = false;
    MrasRequestData m_mras{};
    bool m_provisioningPresent = false;
    MicrosoftProvisioningV2RequestData m_provisioning{};
    ContactLine m_registeredContact{};
    uint32_t m_registeredExpires = 0;
    bool m_intervalTooBrief = false;
    uint32_t m_minExpires = 0;
    uint32_t m_retryAfter = 0;
    char m_challengeRealm[128] = {};
    char m_challengeNonce[64] = {};
    char m_challengeOpaque[64] = {};
    bool m_conferenceSubscription = false;
    uint32_t m_state = TRANSACTION_STATE_IDLE;
    bool m_retransmitRequested = false;
    ZqTimer* m_timers[TIMER_COUNT] = {};
    TimerRecord m_timerRecords[TIMER_COUNT] = {};
    uint8_t m_firedStorage[4] = {};
    zq_bit_array_t m_fired{};
    uint64_t m_timerAInterval = 500;
    uint64_t m_timerEInterval = 500;
    uint64_t m_timerGInterval = 500;
    char m_event[64] = {};
    bool m_subscriptionStatePresent = false;
    uint32_t m_subscriptionState = 0;
    uint32_t m_canaryEnd = kCanaryEnd;
};

} // namespace Sip
