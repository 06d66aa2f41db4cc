#pragma once
// The application's view of the SIP layer: one handler owns the SIP stack and its
// TCP/TLS transport, records stack events as pending changes on per-call objects
// and delivers them from processChanges on the application's thread. Requests go
// to the stack by the call's handle.

#include <cstddef>
#include <atomic>
#include <cstdint>

#include <boost/shared_ptr.hpp>

#include "common/ip_address/ip_address.h"
#include "protocols/sip/sip_message/sip_body_data.h"
#include "protocols/sip/sip_stack/call_control_provider.h"
#include "protocols/sip/sip_stack/sip_request_data.h"
#include "protocols/sip/sip_stack/sip_stack.h"
#include "protocols/sip/sip_stack/sip_stack_types.h"
#include "protocols/sip/sip_stack/sip_subscription.h"
#include "protocols/sip/sip_stack/sip_usage_parameters.h"
#include "server/common/sip_network_connection_provider/server_sip_network_connection_provider.h"

class LoggingInterface;
class MemoryAllocator;
class NetworkSocketTcp;
class ServerSipLogger;
class SessionDescription;
template <typename CharType>
class TextBuffer;

namespace async_network
{
class AsyncService;
class AsyncSocketState;
} // namespace async_network

namespace Rfc4575
{
class ConferenceInfoData;
}

namespace C3p
{
struct Message;
struct MessageResponse;
} // namespace C3p


struct ServerSipHandlerParametersImplementation
{
    MemoryAllocator* allocator = nullptr;       // handler, call objects, tables, timer service
    MemoryAllocator* stack_allocator = nullptr; // stack and transport
    LoggingInterface* logger = nullptr;
    ServerSipLogger* sip_logger = nullptr;
    uint16_t tcp_listen_port = 0;
    uint16_t tls_listen_port = 0;
    Sip::RegistrarProvider* registrar_provider = nullptr;
    uint32_t max_calls = 0;
    uint32_t max_subscriptions = 0;
    uint32_t num_subscription_details = 0;
    uint32_t num_rx_messages = 0;
    uint16_t max_ms_conf_invites = 0; // size of the conference-invite table; 0 refuses every invite
    // Passed unchanged to the stack: its outgoing-TLS-verification flag and its first
    // presence expiry (the flag and value that follow the stack's two log switches).
    uint8_t stack_flag = 0;
    uint32_t stack_value = 0;
    char user_agent[32] = {};
    boost::shared_ptr<async_network::AsyncService> async_service;
    // Asked once per accepted TCP/TLS connection before the stack sees it; null admits all.
    ServerSipPeerCheckFunction peer_check = nullptr;
    void* peer_check_user = nullptr;
    // Size of the TCP/TLS connection table; 0 gives one connection per call.
    uint32_t max_connections = 0;
    // Asked for every INVITE's offer before a call is made of it (Sip::SipStack::setOfferCheck);
    // null takes every offer.
    Sip::SipStack::OfferCheck offer_check = nullptr;
    void* offer_check_user = nullptr;
    // New INVITEs that find this many incoming calls in set-up (not yet answered), or the
    // oldest of them waiting longer than max_setup_age_ms, are refused at once with 503 and
    // Retry-After: overload_retry_after; 0: no such bound.
    uint32_t max_calls_in_setup = 0;
    uint32_t max_setup_age_ms = 0;
    // The age (ms) of the application's own oldest set-up work that outlasts the answer
    // (a call's media consumer still starting); counted against max_setup_age_ms like the
    // oldest unanswered call. Null: none.
    uint32_t (*setup_backlog_ms)(void* user) = nullptr;
    void* setup_backlog_user = nullptr;
    // The bound for setup_backlog_ms when it differs from max_setup_age_ms; 0: the same.
    uint32_t max_setup_backlog_ms = 0;
    uint32_t overload_retry_after = 5;
};

// The application's object for one call: receives the call's deliveries, only from
// processChanges. It must not call back into the handler from these slots.
class ServerSipHandlerClientCall
{
public:
    virtual void sipHandlerCall_remoteTeardown(Sip::CALL_DISCONNECT_REASON reason) = 0;
    // False: the receiver did not take the description (the handler frees it).
    virtual bool sipHandlerCall_newSessionDescription(SessionDescription*) { return false; }
    virtual bool sipHandlerCall_newSessionDescription(SessionDescription*, uint32_t /*cseq*/, bool /*in_invite*/)
    {
        return false;
    }
    virtual bool sipHandlerCall_accepted(SessionDescription*) { return false; }
    virtual void sipHandlerCall_ackReceived() {}
    virtual void sipHandlerCall_newCallInformation() {}
    virtual bool sipHandlerCall_performRefer(const Sip::CallControlProviderReferInformation*) { return false; }
    virtual void sipHandlerCall_ringing() {}
    virtual void sipHandlerCall_performReinvite(Sip::CALL_REINVITE_REASON) {}
    virtual void sipHandlerCall_localAddressNotification() {}
    virtual void sipHandlerCall_mediaControlDataPending() {}
    virtual void sipHandlerCall_instantMessagesPending() {}
    virtual bool sipHandlerCall_rfc4575ConferenceInfo(Rfc4575::ConferenceInfoData*) { return false; }
    virtual void sipHandlerCall_c3pMessageReceived(const C3p::Message*) {}
    virtual void sipHandlerCall_transactionFailure(uint32_t /*status*/, const char* /*reason*/,
                                                   const char* /*warning*/)
    {
    }
    virtual void sipHandlerCall_updateSession() {}
    virtual void sipHandlerRegistration_success() {}
    virtual void sipHandlerRegistration_failure(Sip::RegistrationFailureReason) {}
    // The registration has ended; its object is destroyed right after this returns.
    virtual void sipHandlerRegistration_releaseComplete() {}
    virtual void sipHandlerProvisioning_success() {}
    virtual void sipHandlerMrasCredentials_success() {}
    virtual void sipHandlerServiceRequest_failure() {}

protected:
    ~ServerSipHandlerClientCall() = default;
};

// The handler's object for one call or usage, as the application drives it.
class ServerSipHandlerCallInterface
{
public:
    virtual void DestroySipHandlerCall(Sip::CALL_END_REASON reason) = 0;
    // Ends the registration; the object stays until the stack reports the end.
    virtual bool sipHandlerCall_EndLyncEdgeRegistration() = 0;
    // Each ends the request with the stack and, when that succeeds, destroys the object.
    virtual bool sipHandlerCall_DestroyLyncProvisioningRequest() = 0;
    virtual bool sipHandlerCall_DestroyMrasRequest() = 0;
    virtual bool sipHandlerCall_DestroyServiceRequest() = 0;
    virtual void sipHandlerCall_reconfigureOwner(ServerSipHandlerClientCall* client) = 0;
    virtual bool sipHandlerCall_getSipCallId(char* out, size_t size) = 0;
    virtual bool sipHandlerCall_getCallInformation(Sip::CallInformation* information, bool validate) = 0;
    virtual bool sipHandlerCall_getLocalAddress(IpAddress* address) = 0;
    virtual bool sipHandlerCall_supplyContactUri(const char* uri) = 0;
    virtual bool sipHandlerCall_supplyContactParameters(const Sip::ContactLineParameters* parameters) = 0;
    virtual bool sipHandlerCall_getRemoteContactParameters(Sip::ContactLineParameters* parameters) = 0;
    virtual bool sipHandlerCall_configureRelayAddress(const char* address) = 0;
    virtual bool sipHandlerCall_setDnsResolutionRule(Sip::DnsResolutionRule rule) = 0;
    virtual bool sipHandlerCall_setDisplayName(const char* name) = 0;
    virtual bool sipHandlerCall_setTracingName(const char* name) = 0;
    virtual bool sipHandlerCall_writeDebug(TextBuffer<char>* out) const = 0;
    virtual bool sipHandlerCall_sendRinging() = 0;
    virtual bool sipHandlerCall_sendInitialInvite(const Sip::InitialInviteParameters* parameters) = 0;
    virtual bool sipHandlerCall_sendInitialSubscription(const Sip::InitialSubscriptionParameters* parameters) = 0;
    virtual bool sipHandlerCall_setCapabilities(const SessionDescription* description) = 0;
    virtual bool sipHandlerCall_setCapabilities(const SessionDescription* description, uint32_t cseq) = 0;
    virtual bool sipHandlerCall_getMediaControlData(Sip::InboundMediaControlData* data) = 0;
    virtual bool sipHandlerCall_getReferInformation(Sip::CallControlProviderReferInformation* information) = 0;
    virtual bool sipHandlerCall_indicateReferSuccess() = 0;
    virtual bool sipHandlerCall_indicateReferFailure(Sip::CALL_DISCONNECT_REASON reason) = 0;
    virtual bool sipHandlerCall_getProvisioningResponse(Sip::MicrosoftProvisioningV2ResponseData* response) = 0;
    virtual bool sipHandlerCall_getMrasResponse(Sip::MrasResponseData* response) = 0;
    // The last C3P message received; false when none arrived.
    virtual bool sipHandlerCall_getC3pMessage(C3p::Message* message) = 0;
    virtual bool sipHandlerCall_sendC3pInfoMessage(const C3p::Message* message) = 0;
    virtual bool sipHandlerCall_transmitMediaControl(const Sip::OutboundMediaControlData* data) = 0;
    virtual bool sipHandlerCall_transmitInstantMessage(const Sip::OutboundInstantMessageData* data) = 0;
    virtual bool sipHandlerCall_receiveInstantMessage(Sip::InboundInstantMessageData* out) = 0;
    virtual bool sipHandlerCall_setVexinCallSecurityStatus(Sip::VexinCallSecurityStatus status) = 0;
    virtual bool sipHandlerCall_provokeReinvite() = 0;
    virtual bool sipHandlerCall_provokeLateOfferReinvite() = 0;

protected:
    ~ServerSipHandlerCallInterface() = default;
};

// The application's object for one resource of an inbound batch subscription.
class ServerSipHandlerApplicationSubscription
{
public:
    virtual void subscriptionEvent(uint32_t reason) = 0;
    virtual void subscriptionStatusRequested() = 0;

protected:
    ~ServerSipHandlerApplicationSubscription() = default;
};

// One resource of an inbound batch subscription, as the application serves it.
class ServerSipHandlerSubscriptionInterface
{
public:
    virtual void terminateSubscription() = 0;
    virtual bool transmitPresence(const Sip::PresenceMsRtc* presence) = 0;
    virtual bool getTraversal() = 0;
    virtual bool setOrvelNatProxyAddress(const char* address) = 0;

protected:
    ~ServerSipHandlerSubscriptionInterface() = default;
};

// Receives new calls and subscriptions, only from processChanges.
class ServerSipHandlerChangeHandler
{
public:
    // Null refuses the call.
    virtual ServerSipHandlerClientCall* newIncomingCall(ServerSipHandlerCallInterface* call, bool encrypted,
                                                        bool authenticated, bool traversal, uint32_t offer_cseq) = 0;
    // The receiver takes the description when it returns non-null.
    virtual ServerSipHandlerClientCall* newIncomingCall(ServerSipHandlerCallInterface* call, bool encrypted,
                                                        bool authenticated, bool traversal,
                                                        SessionDescription* offer, uint32_t offer_cseq) = 0;
    // Null refuses that resource.
    virtual ServerSipHandlerApplicationSubscription* newSubscription(ServerSipHandlerSubscriptionInterface*,
                                                                     const char* /*resource_uri*/,
                                                                     const char* /*subscriber_uri*/,
                                                                     const char* /*subscriber_name*/)
    {
        return nullptr;
    }

protected:
    ~ServerSipHandlerChangeHandler() = default;
};

// SIP over UDP through the application's sockets.
class ServerSipHandlerNetworkDatagramInterface
{
public:
    virtual void Destroy() = 0;
    virtual void datagramReceived(const unsigned char* data, unsigned length, const IpAddress* from, unsigned from_port,
                                  const IpAddress* to, unsigned to_port) = 0;

protected:
    ~ServerSipHandlerNetworkDatagramInterface() = default;
};

// The answer the application gives to a conference invite it was offered.
struct MsConfInviteResultParams
{
    char contact_uri[512] = {}; // the answer's Contact when not empty
};

// Decides on a conference invite on the stack's thread: true means the application
// answers later with sendMsConfInviteResult under the given identifier.
using ServerSipMsConferenceInviteFunction = bool (*)(void* context, uintptr_t conf_invite_id,
                                                     const Sip::InboundMsConfInviteData* invite);
// Receives C3P responses (the result is not used).
using ServerSipC3pMessageResponseFunction = bool (*)(void* context, const C3p::MessageResponse* response);

using ServerSipDatagramSendFunction = void (*)(void* context, const IpAddress* local, const IpAddress* remote,
                                               uint16_t remote_port, const char* data, size_t length);

class ServerSipHandlerInterface
{
public:
    virtual void Destroy() = 0;
    virtual void setLocalAddresses(const IpAddress* ipv4_address, const IpAddress* ipv6_address, const IpAddress* list,
                                   unsigned count) = 0;
    virtual void configureDscp(const ServerDscpSetting* setting) = 0;
    virtual void configureUdpFallBackSupport(bool on) = 0;
    virtual void configureUdpLocalAddressMode(bool on) = 0;
    virtual void configureLyncPresenceSupport(bool on) = 0;
    // Connections are made by the transport only: always false.
    virtual bool newSipTcpConnection(NetworkSocketTcp* socket, const IpAddress* address, unsigned port, bool tls) = 0;
    // The state object for a socket a listening service has just accepted; empty when the pool is exhausted.
    // The peer (null when unknown) is named when the connection table refuses it.
    virtual boost::shared_ptr<async_network::AsyncSocketState>
    newSipTcpConnection(bool tls, const IpAddress* peer = nullptr, uint16_t peerPort = 0)
    {
        (void)tls;
        (void)peer;
        (void)peerPort;
        return {};
    }
    virtual ServerSipHandlerNetworkDatagramInterface* createDatagramInterface(ServerSipDatagramSendFunction send,
                                                                              void* context) = 0;
    virtual ServerSipHandlerCallInterface* createOutgoingCall(ServerSipHandlerClientCall* client,
                                                              Sip::CallParameters* parameters) = 0;
    // Outgoing usages and requests: null when the object, its identifier or the stack's request fails.
    virtual ServerSipHandlerCallInterface* createSubscription(ServerSipHandlerClientCall* client,
                                                              Sip::MakeSubscriptionParameters* parameters) = 0;
    virtual ServerSipHandlerCallInterface* createLyncEdgeRegistration(ServerSipHandlerClientCall* client,
                                                                      const char* edge, const char* user,
                                                                      Sip::DnsResolutionRule rule,
                                                                      const char* tracing_name) = 0;
    virtual ServerSipHandlerCallInterface* createLyncProvisioningRequest(ServerSipHandlerClientCall* client,
                                                                         const char* edge, const char* user,
                                                                         Sip::DnsResolutionRule rule,
                                                                         const char* tracing_name) = 0;
    virtual ServerSipHandlerCallInterface* createMrasRequest(ServerSipHandlerClientCall* client, const char* first,
                                                             const char* user, const char* third,
                                                             Sip::DnsResolutionRule rule,
                                                             const char* tracing_name) = 0;
    virtual ServerSipHandlerCallInterface* createServiceRequest(ServerSipHandlerClientCall* client,
                                                                const Sip::C3pServiceParameters* parameters) = 0;
    // Records the application's answer to a conference invite; false when the identifier names none.
    virtual bool sendMsConfInviteResult(uintptr_t conf_invite_id, bool accepted,
                                        const MsConfInviteResultParams& parameters) = 0;
    virtual void writeSipStackInfo(TextBuffer<char>* out) = 0;
    virtual void writeSipStackNetworkInfo(TextBuffer<char>* out) = 0;
    virtual void writeSipStackNetworkBuffersInfo() = 0;
    virtual void enableSipDnsTracing(bool on) = 0;
    virtual void getSipStackStats(Sip::Stats* stats) = 0;
    virtual void awaitChanges() {}
    virtual void processChanges(ServerSipHandlerChangeHandler*) {}
    virtual void setQuiescentMode(bool on) = 0;
    // True while the set-up bound (max_calls_in_setup, max_setup_age_ms) would refuse a
    // new INVITE; asks only, counts no refusal. Asked periodically, it also
    // reports the refusals summed since the last warning.
    virtual bool setupOverloaded() { return false; }
    // Process-wide; meant to be set before the handler receives traffic.
    static void setMsConferenceInviteFn(ServerSipMsConferenceInviteFunction fn, void* context);
    static void setC3pMessageResponseFn(ServerSipC3pMessageResponseFunction fn, void* context);

protected:
    ~ServerSipHandlerInterface() = default;
};

// Null when any part of the handler cannot be made.
ServerSipHandlerInterface* createServerSipHandler(const ServerSipHandlerParametersImplementation* parameters);

// Counters for inspection.
extern std::atomic<uint32_t> server_sip_handler_num_call_objects_created;
extern std::atomic<uint32_t> server_sip_handler_num_call_objects_destroyed;
extern std::atomic<uint32_t> server_sip_handler_num_call_objects_created_call;
extern std::atomic<uint32_t> server_sip_handler_num_call_objects_destroyed_call;
extern std::atomic<uint32_t> server_sip_handler_num_call_objects_active_call;
extern std::atomic<uint32_t> server_sip_handler_num_call_objects_created_subscription;
extern std::atomic<uint32_t> server_sip_handler_num_call_objects_destroyed_subscription;
extern std::atomic<uint32_t> server_sip_handler_num_call_objects_active_subscription;
extern std::atomic<uint32_t> server_sip_handler_num_call_objects_created_lync_conf_sub;
extern std::atomic<uint32_t> server_sip_handler_num_call_objects_destroyed_lync_conf_sub;
extern std::atomic<uint32_t> server_sip_handler_num_call_objects_created_lync_edge_registration;
extern std::atomic<uint32_t> server_sip_handler_num_call_objects_destroyed_lync_edge_registration;
extern std::atomic<uint32_t> server_sip_handler_num_call_objects_created_lync_provisioning;
extern std::atomic<uint32_t> server_sip_handler_num_call_objects_destroyed_lync_provisioning;
extern std::atomic<uint32_t> server_sip_handler_num_call_objects_created_mras_request;
extern std::atomic<uint32_t> server_sip_handler_num_call_objects_destroyed_mras_request;
extern std::atomic<uint32_t> server_sip_handler_num_call_objects_created_lync_conf_resolution;
extern std::atomic<uint32_t> server_sip_handler_num_call_objects_destroyed_lync_conf_resolution;

// Inbound presence subscriptions are considered while set.
extern std::atomic<bool> server_do_lync_presence;
extern std::atomic<bool> server_subscription_trace_enabled;
extern std::atomic<bool> server_lync_edge_trace_enabled;
extern std::atomic<bool> server_sip_handler_respond_to_ms_conf_invite;
extern std::atomic<uint32_t> server_sip_handler_num_call_objects_created_ms_conf_invite;
extern std::atomic<uint32_t> server_sip_handler_num_call_objects_destroyed_ms_conf_invite;

struct ServerSipMsConferenceInviteSlot
{
    ServerSipMsConferenceInviteFunction fn = nullptr;
    void* context = nullptr;
};
struct ServerSipC3pMessageResponseSlot
{
    ServerSipC3pMessageResponseFunction fn = nullptr;
    void* context = nullptr;
};
extern ServerSipMsConferenceInviteSlot server_sip_handler_ms_conference_invite_fn;
extern ServerSipC3pMessageResponseSlot server_sip_handler_c3p_message_response_fn;
extern std::atomic<bool> server_rfc4575_traffic_trace_enabled;
