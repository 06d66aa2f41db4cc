// Outgoing usages and requests the application starts through the handler
// (subscriptions, edge registrations, provisioning, MRAS credentials, service
// requests), the stack's events about them and the call object's side of them.
#include "server/common/sip_handler/server_sip_handler_internal.h"

#include <cstdio>
#include <cstring>

#include "common/zq_environment/zq_environment_mutex.h"

// One created/destroyed pair for each request kind below. makeRequest hands the pair to
// ServerSipHandlerCall::Create, so each kind is counted separately. The service request is counted
// under lync_conf_resolution.
std::atomic<uint32_t> server_sip_handler_num_call_objects_created_lync_conf_sub{0};
std::atomic<uint32_t> server_sip_handler_num_call_objects_destroyed_lync_conf_sub{0};
std::atomic<uint32_t> server_sip_handler_num_call_objects_created_lync_edge_registration{0};
std::atomic<uint32_t> server_sip_handler_num_call_objects_destroyed_lync_edge_registration{0};
std::atomic<uint32_t> server_sip_handler_num_call_objects_created_lync_provisioning{0};
std::atomic<uint32_t> server_sip_handler_num_call_objects_destroyed_lync_provisioning{0};
std::atomic<uint32_t> server_sip_handler_num_call_objects_created_mras_request{0};
std::atomic<uint32_t> server_sip_handler_num_call_objects_destroyed_mras_request{0};
std::atomic<uint32_t> server_sip_handler_num_call_objects_created_lync_conf_resolution{0};
std::atomic<uint32_t> server_sip_handler_num_call_objects_destroyed_lync_conf_resolution{0};
// Read on each createLyncEdgeRegistration. When it is true, a registration that started is logged
// with its edge address.
std::atomic<bool> server_lync_edge_trace_enabled{false};

namespace
{
// "sip:" followed by the text, cut to the field.
template <size_t N>
void sipUri(char (&field)[N], const char* user)
{
    // snprintf cuts the text to N-1 characters and still ends the field with a NUL. For example,
    // with N of 8 and user "alice@x", the field holds "sip:ali". A null user gives "sip:".
    snprintf(field, N, "sip:%s", user != nullptr ? user : "");
}

// The same truncating copy without the prefix. A null text leaves an empty string, never an unset
// field.
template <size_t N>
void copyText(char (&field)[N], const char* text)
{
    snprintf(field, N, "%s", text != nullptr ? text : "");
}
} // namespace

// Shared start of every outgoing request. The call object is created and given an identifier from
// m_calls, then start receives that identifier, which each caller passes to the stack as the user
// pointer. The stack's later events (registerSuccess and the rest) name this object by it. Callers
// hold m_mutex throughout. Returns null on a missing client, a failed Create, identifier 0 or a
// stack handle of 0.
template <typename Fn>
ServerSipHandlerCall* ServerSipHandler::makeRequest(ServerSipHandlerClientCall* client,
                                                    std::atomic<uint32_t>* created,
                                                    std::atomic<uint32_t>* destroyed, Fn start)
{
    // Without a client the request's events would later be offered as an incoming call.
    if (client == nullptr) {
        logWarning("request without a client refused");
        return nullptr;
    }
    ServerSipHandlerCall* call = ServerSipHandlerCall::Create(this, created, destroyed, nullptr);
    if (call == nullptr)
        return nullptr;
    // The identifier table is guarded by m_call_up_mutex, the same mutex takePending uses, on top
    // of the m_mutex the caller already holds.
    SIP_HANDLER_LOCK(m_call_up_mutex);
    call->m_identifier = m_calls.allocate(call);
    SIP_HANDLER_UNLOCK(m_call_up_mutex);
    // An identifier of 0 counts as failure, so start and the stack are never reached. A stack
    // handle of 0 is the stack refusing the request.
    const uint64_t handle = call->m_identifier != 0 ? start(call->m_identifier) : 0;
    if (handle == 0) {
        // Either failure destroys the half-built object with no end reason, and the caller gets
        // null.
        call->Destroy(Sip::CALL_END_REASON_NONE);
        return nullptr;
    }
    // The client is set only once the stack has accepted, so a refused request never names it.
    call->m_sip_call_identifier = handle;
    call->m_client = client;
    return call;
}

// The caller's own parameters are changed: their userPointer is overwritten with the new
// identifier before the stack sees them.
ServerSipHandlerCallInterface* ServerSipHandler::createSubscription(ServerSipHandlerClientCall* client,
                                                                    Sip::MakeSubscriptionParameters* parameters)
{
    if (parameters == nullptr)
        return nullptr;
    SIP_HANDLER_LOCK(m_mutex);
    ServerSipHandlerCall* call = makeRequest(client, &server_sip_handler_num_call_objects_created_lync_conf_sub,
                                             &server_sip_handler_num_call_objects_destroyed_lync_conf_sub,
                                             [&](uint64_t id) {
                                                 parameters->userPointer = id;
                                                 return m_sip_stack->makeSubscription(parameters);
                                             });
    SIP_HANDLER_UNLOCK(m_mutex);
    return call;
}

ServerSipHandlerCallInterface* ServerSipHandler::createLyncEdgeRegistration(ServerSipHandlerClientCall* client,
                                                                            const char* edge, const char* user,
                                                                            Sip::DnsResolutionRule rule,
                                                                            const char* tracing_name)
{
    SIP_HANDLER_LOCK(m_mutex);
    // The stack's parameters are built fresh on each call: encrypted, sent through edge as proxy,
    // with To, From and Contact all "sip:" plus user. So "alice@host" becomes "sip:alice@host" in
    // each.
    ServerSipHandlerCall* call = makeRequest(
        client, &server_sip_handler_num_call_objects_created_lync_edge_registration,
        &server_sip_handler_num_call_objects_destroyed_lync_edge_registration, [&](uint64_t id) {
            Sip::RegistrationParameters parameters{};
            parameters.encrypted = true;
            parameters.userPointer = id;
            parameters.dnsRule = rule;
            copyText(parameters.tracingName, tracing_name);
            copyText(parameters.proxyAddress, edge);
            sipUri(parameters.toUri, user);
            sipUri(parameters.fromUri, user);
            sipUri(parameters.contact, user);
            // The stack's registration takes the bare "user@domain".
            copyText(parameters.userName, user);
            return m_sip_stack->makeRegistration(&parameters);
        });
    // Logged only when the trace switch is on and the request started. The edge text is guarded
    // against null, as copyText was above.
    if (call != nullptr && server_lync_edge_trace_enabled.load())
        logInfo("registration with Lync Edge \"%s\" starting up...", edge != nullptr ? edge : "");
    SIP_HANDLER_UNLOCK(m_mutex);
    return call;
}

ServerSipHandlerCallInterface* ServerSipHandler::createLyncProvisioningRequest(ServerSipHandlerClientCall* client,
                                                                               const char* edge, const char* user,
                                                                               Sip::DnsResolutionRule rule,
                                                                               const char* tracing_name)
{
    (void)edge; // the stack routes the provisioning SUBSCRIBE by its URI
    SIP_HANDLER_LOCK(m_mutex);
    // Unlike the registration, edge is not used here. To, From and Contact all come from user, and
    // the provisioning request data is left zeroed.
    ServerSipHandlerCall* call = makeRequest(
        client, &server_sip_handler_num_call_objects_created_lync_provisioning,
        &server_sip_handler_num_call_objects_destroyed_lync_provisioning, [&](uint64_t id) {
            Sip::ServiceUris uris{};
            uris.userPointer = id;
            uris.dnsRule = rule;
            copyText(uris.tracingName, tracing_name);
            sipUri(uris.toUri, user);
            sipUri(uris.fromUri, user);
            sipUri(uris.contact, user);
            Sip::MicrosoftProvisioningV2RequestData request{};
            return m_sip_stack->transmitMsRoamingProvisioningV2Request(&uris, &request);
        });
    SIP_HANDLER_UNLOCK(m_mutex);
    return call;
}

ServerSipHandlerCallInterface* ServerSipHandler::createMrasRequest(ServerSipHandlerClientCall* client,
                                                                   const char* first, const char* user,
                                                                   const char* third, Sip::DnsResolutionRule rule,
                                                                   const char* tracing_name)
{
    (void)third; // the stack routes the SERVICE request by its URI
    SIP_HANDLER_LOCK(m_mutex);
    // The first text goes into To as given, with no "sip:" added, while From and Contact get the
    // prefix. The request asks for credentials for the bare user with duration 500 and the
    // intranet location; third is not used.
    ServerSipHandlerCall* call = makeRequest(
        client, &server_sip_handler_num_call_objects_created_mras_request,
        &server_sip_handler_num_call_objects_destroyed_mras_request, [&](uint64_t id) {
            Sip::ServiceUris uris{};
            uris.userPointer = id;
            uris.dnsRule = rule;
            copyText(uris.tracingName, tracing_name);
            copyText(uris.toUri, first);
            sipUri(uris.fromUri, user);
            sipUri(uris.contact, user);
            Sip::MrasRequestData request{};
            request.duration = 500;
            copyText(request.identity, user);
            request.location = Sip::MRAS_LOCATION_INTRANET;
            return m_sip_stack->requestMrasCredentials(&uris, &request);
        });
    SIP_HANDLER_UNLOCK(m_mutex);
    return call;
}

ServerSipHandlerCallInterface* ServerSipHandler::createServiceRequest(ServerSipHandlerClientCall* client,
                                                                      const Sip::C3pServiceParameters* parameters)
{
    if (parameters == nullptr)
        return nullptr;
    SIP_HANDLER_LOCK(m_mutex);
    // The caller's parameters are const, so a copy carries the identifier as its userPointer and
    // the caller's struct is left unchanged.
    ServerSipHandlerCall* call = makeRequest(client, &server_sip_handler_num_call_objects_created_lync_conf_resolution,
                                             &server_sip_handler_num_call_objects_destroyed_lync_conf_resolution,
                                             [&](uint64_t id) {
                                                 Sip::C3pServiceParameters copy = *parameters;
                                                 copy.userPointer = id;
                                                 return m_sip_stack->c3pServiceMessage(&copy);
                                             });
    SIP_HANDLER_UNLOCK(m_mutex);
    return call;
}

// Each stack event below finds its call through record, by the identifier given as user pointer.
// It sets a one-shot flag that the call's matching query reads and clears, and the flag is set
// last, after any data it stands for.
void ServerSipHandler::registerSuccess(uint64_t id)
{
    record(id, [](ServerSipHandlerCall* call) { return (call->m_register_success_pending = 1); });
}

void ServerSipHandler::registerFailure(uint64_t id, Sip::RegistrationFailureReason reason)
{
    // The reason is kept beside the flag for registerFailurePending to hand back. A second failure
    // before the query overwrites it.
    record(id, [&](ServerSipHandlerCall* call) {
        call->m_register_failure_reason = uint32_t(reason);
        return (call->m_register_failure_pending = 1);
    });
}

void ServerSipHandler::registerEnded(uint64_t id)
{
    record(id, [](ServerSipHandlerCall* call) { return (call->m_register_end_received = 1); });
}

void ServerSipHandler::msRoamingProvisioningV2RequestSuccess(uint64_t id,
                                                             const Sip::MicrosoftProvisioningV2ResponseData* response)
{
    // A null response drops the event entirely: no flag is set, so provisioningSuccessReceived
    // stays false.
    if (response == nullptr)
        return;
    record(id, [&](ServerSipHandlerCall* call) {
        // The response is copied by value into the call, for
        // sipHandlerCall_getProvisioningResponse to read later.
        call->m_provisioning_response = *response;
        return (call->m_provisioning_success_pending = 1);
    });
}

void ServerSipHandler::mrasCredentialsRequestSuccess(uint64_t id, const Sip::MrasResponseData* response)
{
    if (response == nullptr)
        return;
    record(id, [&](ServerSipHandlerCall* call) {
        call->m_mras_response = *response;
        // Nothing here clears m_mras_response_valid when the pending flag is taken. So
        // sipHandlerCall_getMrasResponse keeps answering with the last response.
        call->m_mras_response_valid = 1;
        return (call->m_mras_success_pending = 1);
    });
}

void ServerSipHandler::serviceRequestFailure(uint64_t id)
{
    record(id, [](ServerSipHandlerCall* call) { return (call->m_service_request_failure_pending = 1); });
}

// Reads and clears the flag in one step under m_call_up_mutex, so each flag is reported once. For
// example, two registerSuccess events before one query give true, then false.
bool ServerSipHandlerCall::takePending(uint8_t* flag)
{
    SIP_HANDLER_LOCK(m_sip_handler->m_call_up_mutex);
    const bool pending = *flag != 0;
    *flag = 0;
    SIP_HANDLER_UNLOCK(m_sip_handler->m_call_up_mutex);
    return pending;
}

bool ServerSipHandlerCall::registerSuccessPending() { return takePending(&m_register_success_pending); }
bool ServerSipHandlerCall::registerEndReceived() { return takePending(&m_register_end_received); }
bool ServerSipHandlerCall::provisioningSuccessReceived() { return takePending(&m_provisioning_success_pending); }
bool ServerSipHandlerCall::mrasCredentialsSuccessIndicationPending() { return takePending(&m_mras_success_pending); }
bool ServerSipHandlerCall::serviceRequestFailureIndicationPending()
{
    return takePending(&m_service_request_failure_pending);
}

// Like takePending, but it also hands back the stored reason. The flag is cleared even when reason
// is null, so that reason is then lost to the caller.
bool ServerSipHandlerCall::registerFailurePending(Sip::RegistrationFailureReason* reason)
{
    SIP_HANDLER_LOCK(m_sip_handler->m_call_up_mutex);
    const bool pending = m_register_failure_pending != 0;
    if (pending && reason != nullptr)
        *reason = Sip::RegistrationFailureReason(m_register_failure_reason);
    m_register_failure_pending = 0;
    SIP_HANDLER_UNLOCK(m_sip_handler->m_call_up_mutex);
    return pending;
}

// Unlike the destroy calls below, the object survives. Only the stack handle is dropped, and only
// when the stack accepts the end. A second call returns false because the handle is already 0.
bool ServerSipHandlerCall::sipHandlerCall_EndLyncEdgeRegistration()
{
    SIP_HANDLER_LOCK(m_sip_handler->m_mutex);
    const bool ended = m_sip_call_identifier != 0 && m_sip_handler->m_sip_stack->endRegistration(m_sip_call_identifier);
    // The object now waits for the stack's end of the registration.
    if (ended)
        m_sip_call_identifier = 0;
    SIP_HANDLER_UNLOCK(m_sip_handler->m_mutex);
    return ended;
}

// Shared by the three destroy calls. It ends the stack's request by handle and, only if the stack
// agrees, destroys the object. When the handle is 0 or the stack refuses, the object is kept and
// false is returned.
template <typename Fn>
bool ServerSipHandlerCall::endRequestAndDestroy(Fn end)
{
    // The mutex is read into a local before Destroy, so the unlock afterwards does not reach
    // through this object.
    ZqMutex* mutex = m_sip_handler->m_mutex;
    SIP_HANDLER_LOCK(mutex);
    const bool ended = m_sip_call_identifier != 0 && end(m_sip_handler->m_sip_stack, m_sip_call_identifier);
    if (ended) {
        m_sip_call_identifier = 0;
        Destroy(Sip::CALL_END_REASON_NONE);
    }
    SIP_HANDLER_UNLOCK(mutex);
    return ended;
}

bool ServerSipHandlerCall::sipHandlerCall_DestroyLyncProvisioningRequest()
{
    return endRequestAndDestroy(
        [](Sip::SipStack* stack, uint64_t handle) { return stack->endMsRoamingProvisioningV2Request(handle); });
}

bool ServerSipHandlerCall::sipHandlerCall_DestroyMrasRequest()
{
    return endRequestAndDestroy([](Sip::SipStack* stack, uint64_t handle) { return stack->endMrasCredentials(handle); });
}

bool ServerSipHandlerCall::sipHandlerCall_DestroyServiceRequest()
{
    return endRequestAndDestroy([](Sip::SipStack* stack, uint64_t handle) { return stack->endServiceRequest(handle); });
}

// Sent on the request's own stack handle. Returns false without one, for example after the request
// was ended.
bool ServerSipHandlerCall::sipHandlerCall_sendInitialSubscription(const Sip::InitialSubscriptionParameters* parameters)
{
    SIP_HANDLER_LOCK(m_sip_handler->m_mutex);
    const bool result = m_sip_call_identifier != 0 &&
                        m_sip_handler->m_sip_stack->transmitInitialSubscription(m_sip_call_identifier, parameters);
    SIP_HANDLER_UNLOCK(m_sip_handler->m_mutex);
    return result;
}

// Always returns true, even when no provisioning response has arrived; callers learn of one
// through provisioningSuccessReceived. Locks m_mutex before m_call_up_mutex, the same order
// terminateSubscription uses.
bool ServerSipHandlerCall::sipHandlerCall_getProvisioningResponse(Sip::MicrosoftProvisioningV2ResponseData* response)
{
    SIP_HANDLER_LOCK(m_sip_handler->m_mutex);
    SIP_HANDLER_LOCK(m_sip_handler->m_call_up_mutex);
    if (response != nullptr)
        *response = m_provisioning_response;
    SIP_HANDLER_UNLOCK(m_sip_handler->m_call_up_mutex);
    SIP_HANDLER_UNLOCK(m_sip_handler->m_mutex);
    return true;
}

// Unlike the provisioning read, the result tells whether a response has ever arrived. A null
// response pointer still gets that answer.
bool ServerSipHandlerCall::sipHandlerCall_getMrasResponse(Sip::MrasResponseData* response)
{
    SIP_HANDLER_LOCK(m_sip_handler->m_mutex);
    SIP_HANDLER_LOCK(m_sip_handler->m_call_up_mutex);
    const bool valid = m_mras_response_valid != 0;
    if (valid && response != nullptr)
        *response = m_mras_response;
    SIP_HANDLER_UNLOCK(m_sip_handler->m_call_up_mutex);
    SIP_HANDLER_UNLOCK(m_sip_handler->m_mutex);
    return valid;
}
