/*
 * Declares the two objects behind the handler and the state they share with the stack's event
 * threads. Each stack event finds its ServerSipHandlerCall by identifier under m_call_up_mutex,
 * sets a pending byte and the data beside it, and queues the object. processChanges later takes
 * the queue under m_mutex, and each pending accessor reads and clears one byte, so every change is
 * handed over once. Application calls come in under m_mutex, which alone keeps an object alive
 * between turns. Subscription records and instant-message buffers are reused through free lists on
 * the handler, each guarded by its own mutex, taken last in the lock order.
 */
#pragma once

// The handler, its call objects, subscription records and the UDP provider.

#include <atomic>
#include <cstdint>
#include <mutex>

#include "server/common/sip_handler/server_sip_handler_overload.h"
#include "common/data_structures/pointer_storage.h"
#include "common/include/linked_list/linked_list.h"
#include "common/zq_environment/zq_environment.h"
#include "common/zq_environment/zq_environment_mutex.h"
#include "protocols/sip/conference_control/c3p_message.h"
#include "protocols/sip/sip_stack/call_control_provider.h"
#include "protocols/sip/sip_stack/sip_stack.h"
#include "server/common/sip_handler/server_sip_handler.h"
#include "server/common/sip_handler/server_sip_handler_network_datagram_provider.h"
#include "server/common/sip_logger/server_sip_traffic_tracer.h"

class ZqMutex;
class ZqTimer;
class ZqTimerSystem;
class ServerSipHandler;
class ServerSipHandlerCall;
class ServerSipHandlerNetworkDatagramProvider;

// Descriptions handed to the handler may be null.
void sipHandlerFreeDescription(SessionDescription* description);

// Every lock in the handler goes through these, passing the call site's file and line to
// zq_mutex_lock.
#define SIP_HANDLER_LOCK(m) zq_mutex_lock((m), __FILE__, __LINE__)
#define SIP_HANDLER_UNLOCK(m) zq_mutex_unlock((m), __FILE__, __LINE__)

// One instant-message buffer; the copy holds its own reference on the shared text.
struct ServerSipHandlerRxMessage
{
    // The link is bound to its owner so a list of links can give back the buffer.
    ServerSipHandlerRxMessage() : m_link(this) {}
    LinkedListLink<ServerSipHandlerRxMessage> m_link;
    Sip::InboundInstantMessageData m_message{};
};

// One subscribed resource of a subscription object; it sits on its owner's m_subscriptions or,
// after reset, on the handler's free list.
class ServerSipHandlerSubscriptionDetails final : public ServerSipHandlerSubscriptionInterface
{
public:
    explicit ServerSipHandlerSubscriptionDetails(ServerSipHandler* handler);
    ~ServerSipHandlerSubscriptionDetails();
    // Called before the record is put back on the free list.
    void reset();

    void terminateSubscription() override;
    bool transmitPresence(const Sip::PresenceMsRtc* presence) override;
    bool getTraversal() override;
    bool setOrvelNatProxyAddress(const char* address) override;

    // The same link serves the owner's list and the free list.
    LinkedListLink<ServerSipHandlerSubscriptionDetails> m_link;
    ServerSipHandler* const m_handler;
    ServerSipHandlerCall* m_owner = nullptr;
    char m_resource_uri[512] = {};
    // Set once newSubscription returns a client; records with it set are not offered again.
    uint8_t m_client_set_up = 0;
    // Cleared by deliverSubscription once the status request has been passed on.
    uint8_t m_status_requested = 0;
    // Null until set up, and checked before each callback to it.
    ServerSipHandlerApplicationSubscription* m_client = nullptr;
};

// One object per stack call, subscription, registration, request or conference invite; stack
// events fill its pending fields and queue it, and processChanges delivers them to m_client or the
// change handler.
class ServerSipHandlerCall final : public ServerSipHandlerCallInterface
{
public:
    // The counters belong to the creator; a conference invite passes null for the active counter,
    // and a null result makes the caller record nothing.
    static ServerSipHandlerCall* Create(ServerSipHandler* handler, std::atomic<uint32_t>* created_counter,
                                        std::atomic<uint32_t>* destroyed_counter, std::atomic<uint32_t>* active_counter);

    // --- the application's interface (each under the handler's m_mutex) ---
    void DestroySipHandlerCall(Sip::CALL_END_REASON reason) override;
    bool sipHandlerCall_EndLyncEdgeRegistration() override;
    bool sipHandlerCall_DestroyLyncProvisioningRequest() override;
    bool sipHandlerCall_DestroyMrasRequest() override;
    bool sipHandlerCall_DestroyServiceRequest() override;
    bool sipHandlerCall_sendInitialSubscription(const Sip::InitialSubscriptionParameters* parameters) override;
    bool sipHandlerCall_getProvisioningResponse(Sip::MicrosoftProvisioningV2ResponseData* response) override;
    bool sipHandlerCall_getMrasResponse(Sip::MrasResponseData* response) override;
    // Returns the last C3P message received, without clearing it.
    bool sipHandlerCall_getC3pMessage(C3p::Message* message) override;
    bool sipHandlerCall_sendC3pInfoMessage(const C3p::Message* message) override;
    void sipHandlerCall_reconfigureOwner(ServerSipHandlerClientCall* client) override;
    bool sipHandlerCall_getSipCallId(char* out, size_t size) override;
    bool sipHandlerCall_getCallInformation(Sip::CallInformation* information, bool validate) override;
    bool sipHandlerCall_getLocalAddress(IpAddress* address) override;
    bool sipHandlerCall_supplyContactUri(const char* uri) override;
    bool sipHandlerCall_supplyContactParameters(const Sip::ContactLineParameters* parameters) override;
    bool sipHandlerCall_getRemoteContactParameters(Sip::ContactLineParameters* parameters) override;
    bool sipHandlerCall_configureRelayAddress(const char* address) override;
    bool sipHandlerCall_setDnsResolutionRule(Sip::DnsResolutionRule rule) override;
    bool sipHandlerCall_setDisplayName(const char* name) override;
    bool sipHandlerCall_setTracingName(const char* name) override;
    bool sipHandlerCall_writeDebug(TextBuffer<char>* out) const override;
    bool sipHandlerCall_sendRinging() override;
    bool sipHandlerCall_sendInitialInvite(const Sip::InitialInviteParameters* parameters) override;
    bool sipHandlerCall_setCapabilities(const SessionDescription* description) override;
    bool sipHandlerCall_setCapabilities(const SessionDescription* description, uint32_t cseq) override;
    bool sipHandlerCall_getMediaControlData(Sip::InboundMediaControlData* data) override;
    bool sipHandlerCall_getReferInformation(Sip::CallControlProviderReferInformation* information) override;
    bool sipHandlerCall_indicateReferSuccess() override;
    bool sipHandlerCall_indicateReferFailure(Sip::CALL_DISCONNECT_REASON reason) override;
    bool sipHandlerCall_transmitMediaControl(const Sip::OutboundMediaControlData* data) override;
    bool sipHandlerCall_transmitInstantMessage(const Sip::OutboundInstantMessageData* data) override;
    bool sipHandlerCall_receiveInstantMessage(Sip::InboundInstantMessageData* out) override;
    bool sipHandlerCall_setVexinCallSecurityStatus(Sip::VexinCallSecurityStatus status) override;
    bool sipHandlerCall_provokeReinvite() override;
    bool sipHandlerCall_provokeLateOfferReinvite() override;

    // --- pending accessors (each under m_call_up_mutex): read, then clear ---
    bool teardownPending(Sip::CALL_DISCONNECT_REASON* reason);
    // Any out parameter may be null; processChanges passes null for all but the description when
    // it builds the offer.
    bool sessionDescriptionPending(SessionDescription** description, bool* has_parameters, uint32_t* cseq,
                                   bool* in_invite);
    bool acceptPending(SessionDescription** description);
    bool callAckReceivedPending();
    bool callInformationPending();
    bool ringingPending();
    bool sessionUpdatePending();
    bool reinvitePending(Sip::CALL_REINVITE_REASON* reason);
    bool localAddressPending();
    bool mediaControlDataPending();
    bool transactionFailurePending(uint32_t* status, char* reason, size_t reason_size, char* warning,
                                   size_t warning_size);
    bool referPending(Sip::CallControlProviderReferInformation* information);
    bool rfc4575ConferenceInfoPending(Rfc4575::ConferenceInfoData** information);
    bool instantMessagesPending();
    bool newSubscriptionPending();
    bool newSubscriptionDetailsPending();
    bool getSubscriptionStatusPending();
    bool subscriptionNewEventPending(uint32_t* reason);
    bool subscriptionEndPending();
    // Read after the first description is taken, to give newIncomingCall the offer's CSeq.
    uint32_t getOfferCSeq();
    bool registerSuccessPending();
    bool registerFailurePending(Sip::RegistrationFailureReason* reason);
    bool registerEndReceived();
    bool provisioningSuccessReceived();
    bool mrasCredentialsSuccessIndicationPending();
    bool serviceRequestFailureIndicationPending();
    bool c3pMessagePending(C3p::Message* message);
    bool c3pMessageResponsePending(C3p::MessageResponse* response);
    bool newMsConfInvitePending();
    bool msConfInviteResultPending(bool* accepted);

    // --- with m_call_up_mutex held ---
    // A new description into the current slot, or the next one when one is pending.
    void recordSessionDescription(SessionDescription* description, bool has_parameters, uint32_t cseq,
                                  bool in_invite);
    // Queues the object for processChanges after a change has been recorded on it.
    void ensurePending();
    // Finds one of m_subscriptions by resource URI.
    ServerSipHandlerSubscriptionDetails* findSubscriptionDetails(const char* uri);

    // --- with m_mutex held ---
    void Destroy(Sip::CALL_END_REASON reason);
    void subscriptionDestroy();
    void notifyBatchSubscriptionEnded();
    bool subscriptionTimerSet();
    void subscriptionTimerClear();
    bool subscriptionExpiredPending();
    bool msConfInviteTimeoutTimerSet();
    bool msConfInviteTimeoutPending();
    // Accepted: answered 200 and left to the stack; else ended with the reason.
    void msConfInviteDestroy(bool accepted, Sip::CALL_END_REASON reason);

    ServerSipHandler* const m_sip_handler;
    LinkedListLink<ServerSipHandlerCall> m_link;
    // Counters given to Create; the active counter is null for conference invites.
    std::atomic<uint32_t>* m_destroyed_counter = nullptr;
    std::atomic<uint32_t>* m_active_counter = nullptr;
    // On the handler's set-up list, in arrival order, from the INVITE until the call is
    // answered or ends; both under the handler's m_setup_mutex.
    LinkedListLink<ServerSipHandlerCall> m_setup_link{this};
    uint64_t m_setup_since = 0;
    // Slot in m_calls, written to the stack's id_out; 0 when the table was full, which makes
    // processChanges destroy the object.
    uint64_t m_identifier = 0;
    // The stack's handle for this call; 0 means there is nothing left to tell the stack, and
    // requests that need it return false.
    uint64_t m_sip_call_identifier = 0;
    // m_info_last_flag, m_encrypted and m_info_flag_after_address are passed to newIncomingCall
    // when the call is first delivered.
    uint8_t m_info_last_flag = 0;
    // Null until the application takes an incoming call; processChanges uses this to offer the
    // call first.
    ServerSipHandlerClientCall* m_client = nullptr;
    uint8_t m_encrypted = 0;
    uint8_t m_info_flag_after_address = 0;
    uint32_t m_offer_cseq = 0;
    uint8_t m_accept_pending = 0;
    SessionDescription* m_accept_description = nullptr;
    // The current description slot with its parameters and pending byte; ownership passes to the
    // client only when it takes the description.
    SessionDescription* m_session_description = nullptr;
    uint8_t m_sd_has_parameters = 0;
    uint8_t m_sd_in_invite = 0;
    uint32_t m_sd_cseq = 0;
    uint8_t m_sd_pending = 0;
    // The second slot, filled by recordSessionDescription when the current one is still pending.
    SessionDescription* m_next_session_description = nullptr;
    uint8_t m_next_sd_has_parameters = 0;
    uint8_t m_next_sd_in_invite = 0;
    uint32_t m_next_sd_cseq = 0;
    uint8_t m_next_sd_pending = 0;
    uint8_t m_ack_received_pending = 0;
    uint8_t m_call_information_pending = 0;
    // A pending teardown is delivered alone; the other pending changes wait for the next turn.
    uint8_t m_teardown_pending = 0;
    uint32_t m_disconnect_reason = 0;
    uint8_t m_refer_pending = 0;
    uint8_t m_refer_valid = 0;
    Sip::CallControlProviderReferInformation m_refer_information{};
    uint8_t m_ringing_pending = 0;
    uint8_t m_reinvite_pending = 0;
    uint32_t m_reinvite_reason = 0;
    uint8_t m_session_update_pending = 0;
    uint8_t m_local_address_pending = 0;
    IpAddress m_local_address{};
    uint8_t m_media_control_pending = 0;
    uint8_t m_media_control_valid = 0;
    Sip::InboundMediaControlData m_media_control_value{};
    uint8_t m_transaction_failure_pending = 0;
    uint32_t m_failure_status = 0;
    // Sized like the buffers deliverCall passes to transactionFailurePending.
    char m_failure_reason[64] = {};
    char m_failure_warning[32] = {};
    // Received instant messages waiting to be read by the application.
    LinkedList<ServerSipHandlerRxMessage> m_rx_messages;
    uint8_t m_conference_info_pending = 0;
    // Handed to the client, which owns it when it returns true; otherwise deliverCall destroys it.
    Rfc4575::ConferenceInfoData* m_conference_info = nullptr;
    // Passed with m_subscriber_name to newSubscription for every record.
    char m_subscriber_uri[512] = {};
    char m_subscriber_name[128] = {};
    // Routes the object to deliverSubscription.
    uint8_t m_is_subscription = 0;
    uint8_t m_new_subscription_pending = 0;
    // The subscription's records; drained onto the free list when the stack ends the subscription.
    LinkedList<ServerSipHandlerSubscriptionDetails> m_subscriptions;
    uint8_t m_new_subscription_details_pending = 0;
    uint8_t m_subscription_status_pending = 0;
    uint8_t m_subscription_event_pending = 0;
    uint32_t m_subscription_event_reason = 0;
    uint8_t m_subscription_end_pending = 0;
    uint64_t m_subscription_expiry = 0;
    // msConfInviteTimeoutTimerSet creates it only when null and passes this object to timerFn.
    ZqTimer* m_timer = nullptr;
    uint8_t m_register_success_pending = 0;
    uint8_t m_register_failure_pending = 0;
    uint32_t m_register_failure_reason = 0;
    uint8_t m_register_end_received = 0;
    uint8_t m_provisioning_success_pending = 0;
    Sip::MicrosoftProvisioningV2ResponseData m_provisioning_response{};
    uint8_t m_mras_success_pending = 0;
    uint8_t m_mras_response_valid = 0;
    Sip::MrasResponseData m_mras_response{};
    uint8_t m_service_request_failure_pending = 0;
    // Slot in m_ms_conf_invites and the id that the decision function and sendMsConfInviteResult
    // use; 0 when that table was full.
    uint64_t m_conf_invite_identifier = 0;
    uint8_t m_c3p_message_pending = 0;
    // Stays set once a message has been received, unlike m_c3p_message_pending.
    uint8_t m_c3p_message_valid = 0;
    C3p::Message m_c3p_message{};
    uint8_t m_c3p_response_pending = 0;
    C3p::MessageResponse m_c3p_response{};
    // Routes the object to deliverConfInvite.
    uint8_t m_is_ms_conf_invite = 0;
    // Set at creation so the first turn sets the time-out timer.
    uint8_t m_new_ms_conf_invite_pending = 0;
    // Absolute time on the zq_timer_now clock; 0 when unset or already reported.
    uint64_t m_ms_conf_invite_deadline = 0;
    // Set by a refusal in msConferenceInviteReceived or by sendMsConfInviteResult, with
    // m_ms_conf_invite_accepted as the answer.
    uint8_t m_ms_conf_invite_result_pending = 0;
    uint8_t m_ms_conf_invite_accepted = 0;

private:
    // Ends a request with the stack and, when that succeeds, destroys the object.
    template <typename Fn>
    bool endRequestAndDestroy(Fn end);
    // Reads and clears one pending byte under m_call_up_mutex.
    bool takePending(uint8_t* flag);
    // Private, together with the destructor: objects are made by Create and end through Destroy.
    explicit ServerSipHandlerCall(ServerSipHandler* handler);
    ~ServerSipHandlerCall() = default;
    void teardownCommon();
    void freeDescriptions();
    // Runs a stack request under m_mutex; false without a stack handle.
    template <typename Fn>
    bool forward(Fn fn) const;
    // Static so it can be given to the timer's set call with the object as its argument.
    static void timerFn(void* argument);
};

// The stack calls the CallControlProvider methods on its event threads; the application uses the
// ServerSipHandlerInterface methods and drains changes with processChanges.
class ServerSipHandler final : public ServerSipHandlerInterface,
                               public Sip::LoggingHelper,
                               public Sip::CallControlProvider
{
public:
    // The constructor is private, so handlers are made only here.
    static ServerSipHandler* Create(const ServerSipHandlerParametersImplementation* parameters);

    // --- ServerSipHandlerInterface ---
    void Destroy() override;
    void setLocalAddresses(const IpAddress* ipv4_address, const IpAddress* ipv6_address, const IpAddress* list,
                           unsigned count) override;
    void configureDscp(const ServerDscpSetting* setting) override;
    void configureUdpFallBackSupport(bool on) override;
    void configureUdpLocalAddressMode(bool on) override;
    void configureLyncPresenceSupport(bool on) override;
    bool newSipTcpConnection(NetworkSocketTcp* socket, const IpAddress* address, unsigned port, bool tls) override;
    boost::shared_ptr<async_network::AsyncSocketState>
    newSipTcpConnection(bool tls, const IpAddress* peer = nullptr, uint16_t peerPort = 0) override;
    ServerSipHandlerNetworkDatagramInterface* createDatagramInterface(ServerSipDatagramSendFunction send,
                                                                      void* context) override;
    ServerSipHandlerCallInterface* createOutgoingCall(ServerSipHandlerClientCall* client,
                                                      Sip::CallParameters* parameters) override;
    ServerSipHandlerCallInterface* createSubscription(ServerSipHandlerClientCall* client,
                                                      Sip::MakeSubscriptionParameters* parameters) override;
    ServerSipHandlerCallInterface* createLyncEdgeRegistration(ServerSipHandlerClientCall* client, const char* edge,
                                                              const char* user, Sip::DnsResolutionRule rule,
                                                              const char* tracing_name) override;
    ServerSipHandlerCallInterface* createLyncProvisioningRequest(ServerSipHandlerClientCall* client, const char* edge,
                                                                 const char* user, Sip::DnsResolutionRule rule,
                                                                 const char* tracing_name) override;
    ServerSipHandlerCallInterface* createMrasRequest(ServerSipHandlerClientCall* client, const char* first,
                                                     const char* user, const char* third, Sip::DnsResolutionRule rule,
                                                     const char* tracing_name) override;
    ServerSipHandlerCallInterface* createServiceRequest(ServerSipHandlerClientCall* client,
                                                        const Sip::C3pServiceParameters* parameters) override;
    // Returns false for an unknown or out-of-range id; otherwise records the answer for the next
    // pass.
    bool sendMsConfInviteResult(uintptr_t conf_invite_id, bool accepted,
                                const MsConfInviteResultParams& parameters) override;
    void writeSipStackInfo(TextBuffer<char>* out) override;
    void writeSipStackNetworkInfo(TextBuffer<char>* out) override;
    void writeSipStackNetworkBuffersInfo() override;
    void enableSipDnsTracing(bool on) override;
    void getSipStackStats(Sip::Stats* stats) override;
    void awaitChanges() override;
    // Delivers at most kMaxCallsPerPass objects per call, holding m_mutex throughout.
    void processChanges(ServerSipHandlerChangeHandler* change_handler) override;
    void setQuiescentMode(bool on) override;

    // --- Sip::LoggingHelper ---
    void rfc4575DataReceived(const char* data, unsigned length, unsigned offset, unsigned total) override;

    // --- Sip::CallControlProvider ---
    bool incomingCall(uint64_t handle, uint64_t* id_out, const Sip::IncomingCallInformation* information) override;
    uint32_t incomingCallRetryAfter() override;
    void callAccepted(uint64_t id, SessionDescription* description) override;
    bool informLocalAddress(uint64_t id, const IpAddress* address, Sip::NetworkProvider::NETWORK_PROVIDER_TYPE) override;
    bool newSessionDescription(uint64_t id, SessionDescription* description,
                               const Sip::NewSessionDescriptionParameters* parameters) override;
    void sessionDescriptionAccepted(uint64_t id, unsigned int cseq, SessionDescription* description) override;
    void callInformationChanged(uint64_t id) override;
    void callRinging(uint64_t id) override;
    bool callShouldPerformReinvite(uint64_t id, Sip::CALL_REINVITE_REASON reason) override;
    void callEnded(uint64_t id, Sip::CALL_DISCONNECT_REASON reason) override;
    void transactionFailure(uint64_t id, unsigned short status, const char* reason, const char* warning) override;
    bool performRefer(uint64_t id, const Sip::CallControlProviderReferInformation* information) override;
    // Returns false for every id.
    bool sendAckPending(uint64_t) override { return false; }
    void mediaControlDataReceived(uint64_t id, const Sip::InboundMediaControlData* data) override;
    void instantMessageReceived(uint64_t id, const Sip::InboundInstantMessageData* data) override;
    bool incomingSubscription(uint64_t handle, uint64_t* id_out, const Sip::InboundSubscriptionData* data) override;
    void subscriptionBatchSubReceived(uint64_t id, const Sip::BatchSubscriptionData* data) override;
    void subscriptionEvent(uint64_t id, Sip::SubscriptionEventType type, Sip::SubscriptionEventReason reason) override;
    void subscriptionEnded(uint64_t id) override;
    bool rfc4575conferenceInformationReceived(uint64_t id, Rfc4575::ConferenceInfoData* information) override;
    void sendSessionUpdateComplete(uint64_t id) override;
    void registerSuccess(uint64_t id) override;
    void registerFailure(uint64_t id, Sip::RegistrationFailureReason reason) override;
    void registerEnded(uint64_t id) override;
    void msRoamingProvisioningV2RequestSuccess(uint64_t id,
                                               const Sip::MicrosoftProvisioningV2ResponseData* response) override;
    void mrasCredentialsRequestSuccess(uint64_t id, const Sip::MrasResponseData* response) override;
    void serviceRequestFailure(uint64_t id) override;
    // Returns false when invites are disabled, no decision function is set or the object cannot be
    // created; otherwise true, with the call identifier in id_out.
    bool msConferenceInviteReceived(uint64_t handle, uint64_t* id_out,
                                    const Sip::InboundMsConfInviteData* invite) override;
    void c3pMessageReceived(uint64_t id, const C3p::Message* message) override;
    // The success flag is not used.
    void c3pResponse(uint64_t id, bool success, unsigned int value, const C3p::Message* message) override;

    // m_call_up_mutex held: the object named by a stack event, or null.
    ServerSipHandlerCall* resolve(uint64_t id);
    // Under m_call_up_mutex: resolve, and when found run fn and queue the object.
    template <typename Fn>
    bool record(uint64_t id, Fn fn);
    void logWarning(const char* format, ...);
    void logInfo(const char* format, ...);

    ServerSipNetworkConnectionProvider* m_network_provider = nullptr;
    ServerSipNetworkConnectionComponent* m_tcp_provider = nullptr;
    ServerSipNetworkConnectionComponent* m_tls_provider = nullptr;
    LinkedList<ServerSipHandlerNetworkDatagramProvider> m_datagram_providers;
    ServerSipHandlerParametersImplementation m_parameters;
    IpAddress m_local_address_v4{};
    IpAddress m_local_address_v6{};
    // Up to 20 addresses; m_num_local_addresses counts the ones in use.
    IpAddress m_local_addresses[20]{};
    uint32_t m_num_local_addresses = 0;
    // Lock order, outermost first: the application's lock, m_mutex, m_call_up_mutex,
    // then the free-list mutexes.
    ZqMutex* m_mutex = nullptr;
    // Guards the pending fields, the identifier tables and m_pending_calls; the stack's event
    // threads take it for each recorded change.
    ZqMutex* m_call_up_mutex = nullptr;
    Sip::SipStack* m_sip_stack = nullptr;
    // Maps each object's m_identifier back to the object.
    PointerStorage<ServerSipHandlerCall> m_calls;
    // Keyed by 32-bit identifiers, which sendMsConfInviteResult checks before the lookup.
    PointerStorage<ServerSipHandlerCall> m_ms_conf_invites;
    // Objects with undelivered changes; processChanges takes them from the start.
    LinkedList<ServerSipHandlerCall> m_pending_calls;
    // Posted for each queued object, so objects left after a pass wake the next one.
    ZqNativeSemaphore* m_change_semaphore = nullptr;
    // Spare instant-message buffers, guarded by m_rx_message_free_list_mutex.
    LinkedList<ServerSipHandlerRxMessage> m_rx_message_free_list;
    ZqMutex* m_rx_message_free_list_mutex = nullptr;
    // Subscription records put back after reset, guarded by
    // m_subscription_details_free_list_mutex, which is taken inside m_call_up_mutex.
    LinkedList<ServerSipHandlerSubscriptionDetails> m_subscription_details_free_list;
    ZqMutex* m_subscription_details_free_list_mutex = nullptr;
    // Creates the conference-invite time-out timers.
    ZqTimerSystem* m_timer_system = nullptr;
    // Overload refusal (server_sip_handler_overload.cpp).
    void enterSetup(ServerSipHandlerCall* call);
    void leaveSetup(ServerSipHandlerCall* call);
    ServerSipSetupLoad setupLoad(uint64_t now);
    // Whether a new incoming call would be refused now (nothing is counted);
    // reports the refusals not yet reported once their second has passed.
    bool setupOverloaded() override;
    // The warning summing the refusals since the last, at most once a second.
    void reportRefusals(uint64_t now, const ServerSipSetupLoad& load);
    // Guards m_setup_calls and each object's m_setup_link.
    std::mutex m_setup_mutex;
    LinkedList<ServerSipHandlerCall> m_setup_calls;
    // Refusals not yet reported; m_overload_reported holds when they last were.
    std::atomic<uint32_t> m_overload_refused{0};
    std::atomic<uint64_t> m_overload_reported{0};

private:
    explicit ServerSipHandler(const ServerSipHandlerParametersImplementation& parameters);
    ~ServerSipHandler() = default;
    // A new incoming object (call or subscription) with m_call_up_mutex held.
    ServerSipHandlerCall* makeIncoming(uint64_t handle, std::atomic<uint32_t>* created,
                                       std::atomic<uint32_t>* destroyed, std::atomic<uint32_t>* active);
    // False when the object is gone (destroyed during delivery).
    bool deliverCall(ServerSipHandlerCall* call);
    // The common steps of every request operation, under m_mutex: the object with its
    // identifier, the stack's request (given the identifier), the handle and client.
    template <typename Fn>
    ServerSipHandlerCall* makeRequest(ServerSipHandlerClientCall* client, std::atomic<uint32_t>* created,
                                      std::atomic<uint32_t>* destroyed, Fn start);
    // False when the object is gone (destroyed during delivery).
    bool deliverSubscription(ServerSipHandlerCall* call, ServerSipHandlerChangeHandler* change_handler);
    // Returns nothing: processChanges moves on whether or not the object was destroyed.
    void deliverConfInvite(ServerSipHandlerCall* call);
};

// Example: c3pMessageReceived's lambda copies the message and returns 1, so a found object is
// queued; an unknown id runs nothing and returns false.
template <typename Fn>
inline bool ServerSipHandler::record(uint64_t id, Fn fn)
{
    SIP_HANDLER_LOCK(m_call_up_mutex);
    ServerSipHandlerCall* call = resolve(id);
    if (call != nullptr && fn(call))
        call->ensurePending();
    SIP_HANDLER_UNLOCK(m_call_up_mutex);
    return call != nullptr;
}
