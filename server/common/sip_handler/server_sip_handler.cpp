/*
 * Builds and runs the server's SIP handler, which joins a SIP stack, TCP/TLS and datagram
 * transports, a timer system and a table of call objects. Application requests take m_mutex and
 * call into the stack. Stack callbacks take m_call_up_mutex, find the call by its 32-bit table
 * identifier and set pending flags or stash data on it, so that later processing can deliver them.
 * Incoming calls and presence subscriptions get new call objects, with a numeric identifier handed
 * back to the stack. Fixed pools of received-message buffers and subscription-detail records are
 * filled once at creation and drawn from under their own mutexes. Process-wide atomic counters
 * track how many call and subscription objects exist.
 */
#include "server/common/sip_handler/server_sip_handler_internal.h"

#include <cstdarg>
#include <cstring>
#include <new>
#include <strings.h>

#include "common/logging/logging_interface.h"
#include "common/memory_allocator/memory_allocator_interface.h"
#include "common/session_description/session_description.h"
#include "common/text_utils/zq_printf.h"
#include "common/zq_environment/zq_environment_assert.h"
#include "common/zq_environment/zq_environment_mutex.h"
#include "common/zq_timer/zq_timer.h"
#include "protocols/sip/conference_control/rfc4575_conference_info.h"

// Process-wide counters of call objects. The per-kind active counters are raised before an object
// is built and lowered again whenever building or registering fails, so they can be compared
// against the limits below.
std::atomic<uint32_t> server_sip_handler_num_call_objects_created{0};
std::atomic<uint32_t> server_sip_handler_num_call_objects_destroyed{0};
std::atomic<uint32_t> server_sip_handler_num_call_objects_created_call{0};
std::atomic<uint32_t> server_sip_handler_num_call_objects_destroyed_call{0};
std::atomic<uint32_t> server_sip_handler_num_call_objects_active_call{0};
std::atomic<uint32_t> server_sip_handler_num_call_objects_created_subscription{0};
std::atomic<uint32_t> server_sip_handler_num_call_objects_destroyed_subscription{0};
std::atomic<uint32_t> server_sip_handler_num_call_objects_active_subscription{0};

// Runtime switches read with load() on each event: presence handling gates every subscription
// callback below, and the RFC4575 flag gates the traffic dump in rfc4575DataReceived.
std::atomic<bool> server_do_lync_presence{true};
std::atomic<bool> server_subscription_trace_enabled{false};
std::atomic<bool> server_rfc4575_traffic_trace_enabled{false};

// Factory entry point; yields nullptr whenever ServerSipHandler::Create fails.
ServerSipHandlerInterface* createServerSipHandler(const ServerSipHandlerParametersImplementation* parameters)
{
    return ServerSipHandler::Create(parameters);
}

// Every stored local address starts invalid, so a datagram provider created before
// setLocalAddresses is given invalid addresses and a count of zero.
ServerSipHandler::ServerSipHandler(const ServerSipHandlerParametersImplementation& parameters)
    : m_parameters(parameters)
{
    ipAddressMakeInvalid(&m_local_address_v4);
    ipAddressMakeInvalid(&m_local_address_v6);
    for (IpAddress& address : m_local_addresses)
        ipAddressMakeInvalid(&address);
}

ServerSipHandler* ServerSipHandler::Create(const ServerSipHandlerParametersImplementation* parameters)
{
    // Both allocators are required: the handler and its pools come from allocator, while the stack
    // and the transport use stack_allocator.
    if (parameters == nullptr || parameters->allocator == nullptr || parameters->stack_allocator == nullptr)
        return nullptr;
    void* block = parameters->allocator->allocateDynamic(sizeof(ServerSipHandler), "ServerSipHandler");
    if (block == nullptr)
        return nullptr;
    auto* handler = new (block) ServerSipHandler(*parameters);
    // A table of 0 slots hands out nothing; a failed table is the same.
    if (parameters->max_calls > 0)
        handler->m_calls.initialise(parameters->allocator, uint16_t(parameters->max_calls));
    if (parameters->max_ms_conf_invites > 0)
        handler->m_ms_conf_invites.initialise(parameters->allocator, parameters->max_ms_conf_invites);

    Sip::SipStackParameters stack_parameters{};
    stack_parameters.allocator = parameters->stack_allocator;
    stack_parameters.logger = parameters->logger;
    // max_calls is cut to 16 bits here and for the call table, so a value above 65535 wraps; for
    // example, 70000 becomes 4464.
    stack_parameters.callCount = uint16_t(parameters->max_calls);
    stack_parameters.semaphoreCount = uint16_t(parameters->max_calls);
    // Any non-zero stack_flag turns on outgoing TLS verification, and stack_value becomes the
    // first presence expiry entry.
    stack_parameters.outgoingTlsVerification = parameters->stack_flag != 0;
    stack_parameters.presenceExpiry[0] = parameters->stack_value;
    handler->m_sip_stack = Sip::SipStack::Create(handler, &stack_parameters);
    if (handler->m_sip_stack == nullptr) {
        handler->Destroy();
        return nullptr;
    }
    handler->m_sip_stack->setRegistrarProvider(parameters->registrar_provider);
    handler->m_sip_stack->setOfferCheck(parameters->offer_check, parameters->offer_check_user);
    handler->m_sip_stack->configureLoggingHelper(handler);

    // Lock order, outermost first: the application's lock, handler->m_mutex (every request
    // and all of processChanges; the stack is called under it), handler->m_call_up_mutex
    // (stack events, timers, pending state and the handle table; no stack call under it
    // except setContactUri), then the two free-list mutexes.
    handler->m_mutex = zq_mutex_create("handler->m_mutex", __FILE__, __LINE__);
    handler->m_call_up_mutex = zq_mutex_create("handler->m_call_up_mutex", __FILE__, __LINE__);
    handler->m_rx_message_free_list_mutex =
        zq_mutex_create("handler->m_rx_message_free_list_mutex", __FILE__, __LINE__);
    handler->m_subscription_details_free_list_mutex =
        zq_mutex_create("handler->m_subscription_details_free_list_mutex", __FILE__, __LINE__);
    if (handler->m_mutex == nullptr || handler->m_call_up_mutex == nullptr ||
        handler->m_rx_message_free_list_mutex == nullptr || handler->m_subscription_details_free_list_mutex == nullptr) {
        handler->Destroy();
        return nullptr;
    }
    if (parameters->user_agent[0] != '\0') {
        // One byte larger than the source field and zero-filled, so a user agent that fills the
        // whole field still ends in a terminator.
        char user_agent[sizeof(parameters->user_agent) + 1] = {};
        memcpy(user_agent, parameters->user_agent, sizeof(parameters->user_agent));
        handler->m_sip_stack->configureUserAgent(user_agent);
    }

    ServerSipNetworkConnectionProviderParameters transport;
    transport.allocator = parameters->stack_allocator;
    transport.logger = parameters->logger;
    transport.sip_logger = parameters->sip_logger;
    // A max_connections of 0 means one connection per call.
    transport.num_connections = parameters->max_connections != 0 ? parameters->max_connections : parameters->max_calls;
    // Transmit buffers are 125% of max_calls, rounded down. For example, 100 calls give 125
    // buffers and 3 calls give 3. With 0 calls the count is 0, no provider is created, and
    // creation fails.
    transport.tx_buffer_num = parameters->max_calls * 5 / 4;
    transport.tx_buffer_size = 1200;
    transport.peer_check = parameters->peer_check;
    transport.peer_check_user = parameters->peer_check_user;
    handler->m_network_provider =
        transport.tx_buffer_num > 0 ? ServerSipNetworkConnectionProvider::Create(&transport) : nullptr;
    if (handler->m_network_provider == nullptr) {
        handler->Destroy();
        return nullptr;
    }
    handler->m_tcp_provider = handler->m_network_provider->addComponent(false, parameters->async_service);
    handler->m_tls_provider = handler->m_network_provider->addComponent(true, parameters->async_service);
    if (handler->m_tcp_provider == nullptr || handler->m_tls_provider == nullptr) {
        handler->Destroy();
        return nullptr;
    }
    handler->m_sip_stack->setNetworkProviders(handler->m_tcp_provider, nullptr, handler->m_tls_provider);
    handler->m_sip_stack->setListenPorts(parameters->tcp_listen_port, parameters->tls_listen_port);

    // The semaphore starts at zero, so awaitChanges blocks until something posts it. The timer
    // system is only attempted when the semaphore exists, so either failure lands in the same
    // cleanup.
    handler->m_change_semaphore = zq_native_semaphore_create(0);
    handler->m_timer_system =
        handler->m_change_semaphore != nullptr ? ZqTimerSystem::Create(parameters->allocator) : nullptr;
    if (handler->m_timer_system == nullptr) {
        handler->Destroy();
        return nullptr;
    }

    // The pool is filled one block at a time from static memory. If allocation runs out, the
    // buffers already made are kept, a warning is logged and the handler is still returned with a
    // smaller pool.
    for (uint32_t i = 0; i < parameters->num_rx_messages; ++i) {
        void* memory = parameters->allocator->allocateStatic(sizeof(ServerSipHandlerRxMessage), "ServerSipHandlerRxMessage");
        if (memory == nullptr) {
            handler->logWarning("failed to allocate SIP incoming message %u/%u", i, parameters->num_rx_messages);
            break;
        }
        auto* message = new (memory) ServerSipHandlerRxMessage();
        message->m_link.addToEnd(&handler->m_rx_message_free_list);
    }
    // Same partial-fill rule for subscription detail records; each is bound to this handler when
    // constructed.
    for (uint32_t i = 0; i < parameters->num_subscription_details; ++i) {
        void* memory = parameters->allocator->allocateStatic(sizeof(ServerSipHandlerSubscriptionDetails),
                                                             "ServerSipHandlerSubscriptionDetails");
        if (memory == nullptr) {
            handler->logWarning("failed to allocate subscription details %u/%u", i,
                                parameters->num_subscription_details);
            break;
        }
        auto* details = new (memory) ServerSipHandlerSubscriptionDetails(handler);
        details->m_link.addToEnd(&handler->m_subscription_details_free_list);
    }
    return handler;
}

// Only for a handler whose creation failed part-way: the stack and the transport
// (which lives for the process) are not taken down.
void ServerSipHandler::Destroy()
{
    // Fatal if any pending call, datagram provider or pooled buffer is still linked, since the
    // handler's memory is released below.
    ZQ_FATAL_ASSERT(m_pending_calls.getLength() == 0);
    ZQ_FATAL_ASSERT(m_datagram_providers.getLength() == 0);
    ZQ_FATAL_ASSERT(m_rx_message_free_list.getLength() == 0);
    ZQ_FATAL_ASSERT(m_subscription_details_free_list.getLength() == 0);
    if (m_change_semaphore != nullptr)
        zq_native_semaphore_destroy(m_change_semaphore);
    // Each mutex may be null when creation stopped before or during mutex creation, hence the
    // per-entry check.
    for (ZqMutex* mutex : {m_call_up_mutex, m_mutex, m_rx_message_free_list_mutex, m_subscription_details_free_list_mutex})
        if (mutex != nullptr)
            zq_mutex_destroy(mutex, __FILE__, __LINE__);
    if (m_timer_system != nullptr)
        m_timer_system->Destroy();
    m_calls.release();
    m_ms_conf_invites.release();
    // The allocator is read out before the destructor runs, because m_parameters is no longer
    // usable afterwards.
    MemoryAllocator* allocator = m_parameters.allocator;
    this->~ServerSipHandler();
    allocator->releaseDynamic(this);
}

void ServerSipHandler::logWarning(const char* format, ...)
{
    // With no logger configured, warnings and info messages are dropped silently.
    if (m_parameters.logger == nullptr)
        return;
    va_list args;
    va_start(args, format);
    m_parameters.logger->vMessageLog(LOG_LEVEL_WARNING, false, format, args);
    va_end(args);
}

void ServerSipHandler::logInfo(const char* format, ...)
{
    if (m_parameters.logger == nullptr)
        return;
    va_list args;
    va_start(args, format);
    m_parameters.logger->vMessageLog(LOG_LEVEL_INFO, false, format, args);
    va_end(args);
}

// ---------------------------------------------------------------- application requests

void ServerSipHandler::setLocalAddresses(const IpAddress* ipv4_address, const IpAddress* ipv6_address,
                                         const IpAddress* list, unsigned count)
{
    SIP_HANDLER_LOCK(m_mutex);
    // Both single addresses are dereferenced without checks, so callers must pass non-null
    // pointers.
    m_local_address_v4 = *ipv4_address;
    m_local_address_v6 = *ipv6_address;
    // At most 20 addresses are stored; for example, a count of 25 keeps the first 20. Each
    // existing datagram provider receives the caller's own list and count unchanged.
    m_num_local_addresses = count < 20 ? count : 20;
    for (uint32_t i = 0; i < m_num_local_addresses; ++i)
        m_local_addresses[i] = list[i];
    for (ServerSipHandlerNetworkDatagramProvider* provider : m_datagram_providers)
        provider->setLocalAddresses(ipv4_address, ipv6_address, list, count);
    SIP_HANDLER_UNLOCK(m_mutex);
}

void ServerSipHandler::configureDscp(const ServerDscpSetting* setting)
{
    SIP_HANDLER_LOCK(m_mutex);
    if (m_network_provider != nullptr)
        m_network_provider->configureDscp(setting);
    SIP_HANDLER_UNLOCK(m_mutex);
}

void ServerSipHandler::configureUdpFallBackSupport(bool on)
{
    SIP_HANDLER_LOCK(m_mutex);
    m_sip_stack->configureUdpFallBackSupport(on);
    SIP_HANDLER_UNLOCK(m_mutex);
}

void ServerSipHandler::configureUdpLocalAddressMode(bool on)
{
    SIP_HANDLER_LOCK(m_mutex);
    for (ServerSipHandlerNetworkDatagramProvider* provider : m_datagram_providers)
        provider->setLocalAddressMode(on);
    SIP_HANDLER_UNLOCK(m_mutex);
}

void ServerSipHandler::configureLyncPresenceSupport(bool on)
{
    SIP_HANDLER_LOCK(m_mutex);
    m_sip_stack->configurePresenceSupport(on);
    SIP_HANDLER_UNLOCK(m_mutex);
}

bool ServerSipHandler::newSipTcpConnection(NetworkSocketTcp*, const IpAddress*, unsigned, bool)
{
    SIP_HANDLER_LOCK(m_mutex);
    SIP_HANDLER_UNLOCK(m_mutex);
    return false;
}

boost::shared_ptr<async_network::AsyncSocketState> ServerSipHandler::newSipTcpConnection(bool tls, const IpAddress* peer,
                                                                                       uint16_t peerPort)
{
    SIP_HANDLER_LOCK(m_mutex);
    // The TLS flag picks the component. The returned state is empty when that component is null.
    ServerSipNetworkConnectionComponent* component = tls ? m_tls_provider : m_tcp_provider;
    boost::shared_ptr<async_network::AsyncSocketState> state;
    if (component != nullptr)
        state = component->newIncomingConnectionState(m_sip_stack, peer, peerPort);
    SIP_HANDLER_UNLOCK(m_mutex);
    return state;
}

ServerSipHandlerNetworkDatagramInterface* ServerSipHandler::createDatagramInterface(ServerSipDatagramSendFunction send,
                                                                                   void* context)
{
    SIP_HANDLER_LOCK(m_mutex);
    ServerSipNetworkDatagramHost host;
    host.stack = m_sip_stack;
    host.allocator = m_parameters.allocator;
    host.logger = m_parameters.logger;
    host.sip_logger = m_parameters.sip_logger;
    // The new provider is appended to the list, and the stack is re-pointed at it, so the most
    // recent datagram interface is the one the stack is given. It then receives the addresses
    // stored so far, at most 20.
    ServerSipHandlerNetworkDatagramProvider* provider = ServerSipHandlerNetworkDatagramProvider::Create(host, send, context);
    if (provider != nullptr) {
        provider->m_link.addToEnd(&m_datagram_providers);
        m_sip_stack->setNetworkProviders(m_tcp_provider, provider, m_tls_provider);
        provider->setLocalAddresses(&m_local_address_v4, &m_local_address_v6, m_local_addresses, m_num_local_addresses);
    }
    SIP_HANDLER_UNLOCK(m_mutex);
    return provider;
}

ServerSipHandlerCallInterface* ServerSipHandler::createOutgoingCall(ServerSipHandlerClientCall* client,
                                                                    Sip::CallParameters* parameters)
{
    // Without a client the call's events would later be offered as an incoming call.
    if (client == nullptr) {
        logWarning("outgoing call without a client refused");
        return nullptr;
    }
    SIP_HANDLER_LOCK(m_mutex);
    // A URI without a sip: or sips: prefix is only logged; the call still proceeds.
    if (parameters != nullptr && strncasecmp(parameters->toUri, "sip:", 4) != 0 &&
        strncasecmp(parameters->toUri, "sips:", 5) != 0)
        logInfo("outgoing call remote URI \"%s\" doesn't start with recognised prefix", parameters->toUri);
    // The active count is raised before Create and lowered again if Create fails.
    ++server_sip_handler_num_call_objects_active_call;
    ServerSipHandlerCall* call =
        ServerSipHandlerCall::Create(this, &server_sip_handler_num_call_objects_created_call,
                                     &server_sip_handler_num_call_objects_destroyed_call,
                                     &server_sip_handler_num_call_objects_active_call);
    if (call == nullptr) {
        --server_sip_handler_num_call_objects_active_call;
        SIP_HANDLER_UNLOCK(m_mutex);
        return nullptr;
    }
    // The table is guarded by m_call_up_mutex, which sits inside m_mutex in the lock order, so
    // taking it here while m_mutex is held is allowed.
    SIP_HANDLER_LOCK(m_call_up_mutex);
    call->m_identifier = m_calls.allocate(call);
    SIP_HANDLER_UNLOCK(m_call_up_mutex);
    // Identifier 0 means the call table had no free slot (or was never set up because max_calls
    // was 0), so the new object is destroyed at once.
    if (call->m_identifier == 0) {
        call->Destroy(Sip::CALL_END_REASON_NONE);
        SIP_HANDLER_UNLOCK(m_mutex);
        return nullptr;
    }
    // Without a record no SIP call starts yet: the object has no stack handle.
    uint64_t handle = 0;
    if (parameters != nullptr) {
        // The table identifier travels to the stack as userPointer, so later stack callbacks name
        // this call by the same number that resolve looks up.
        parameters->userPointer = call->m_identifier;
        handle = m_sip_stack->makeCall(parameters);
        // A zero handle from makeCall means the stack did not start the call; the object is
        // destroyed and nullptr is returned.
        if (handle == 0) {
            call->Destroy(Sip::CALL_END_REASON_NONE);
            SIP_HANDLER_UNLOCK(m_mutex);
            return nullptr;
        }
    }
    call->m_sip_call_identifier = handle;
    // The client is attached only after every failure path has passed, so a refused call never
    // refers to the client.
    call->m_client = client;
    SIP_HANDLER_UNLOCK(m_mutex);
    return call;
}

void ServerSipHandler::writeSipStackInfo(TextBuffer<char>* out)
{
    SIP_HANDLER_LOCK(m_mutex);
    m_sip_stack->writeDebug(out);
    SIP_HANDLER_UNLOCK(m_mutex);
}

void ServerSipHandler::writeSipStackNetworkInfo(TextBuffer<char>* out)
{
    SIP_HANDLER_LOCK(m_mutex);
    m_sip_stack->writeNetworkDebug(out);
    SIP_HANDLER_UNLOCK(m_mutex);
}

void ServerSipHandler::writeSipStackNetworkBuffersInfo()
{
    SIP_HANDLER_LOCK(m_mutex);
    if (m_network_provider != nullptr)
        m_network_provider->writeNetworkBuffersInfo();
    SIP_HANDLER_UNLOCK(m_mutex);
}

void ServerSipHandler::enableSipDnsTracing(bool on)
{
    SIP_HANDLER_LOCK(m_mutex);
    m_sip_stack->enableDnsLogging(on);
    SIP_HANDLER_UNLOCK(m_mutex);
}

void ServerSipHandler::getSipStackStats(Sip::Stats* stats)
{
    SIP_HANDLER_LOCK(m_mutex);
    m_sip_stack->getStats(stats);
    SIP_HANDLER_UNLOCK(m_mutex);
}

void ServerSipHandler::awaitChanges()
{
    // Blocks the caller without taking any handler lock.
    zq_native_semaphore_wait(m_change_semaphore);
}

void ServerSipHandler::setQuiescentMode(bool on)
{
    // Passed straight to the stack without m_mutex.
    m_sip_stack->setQuiescentMode(on);
}

void ServerSipHandler::rfc4575DataReceived(const char* data, unsigned length, unsigned offset, unsigned total)
{
    // Nothing is logged unless the trace switch is on and a logger exists.
    if (!server_rfc4575_traffic_trace_enabled.load() || m_parameters.logger == nullptr)
        return;
    m_parameters.logger->messageInfo("RFC4575 data received, length %u (offset %u in %u%s):", length, offset, total,
                                     offset + length >= total ? ", final section" : "");
    m_parameters.logger->writeMultiLine(LOG_LEVEL_INFO, data, length, "  ");
}

// ---------------------------------------------------------------- stack events

ServerSipHandlerCall* ServerSipHandler::resolve(uint64_t id)
{
    // Identifiers are 32-bit table keys, so 0 (never allocated) and anything above 0xFFFFFFFF are
    // rejected before the lookup.
    if (id == 0 || id > 0xFFFFFFFFu)
        return nullptr;
    return m_calls.get(uint32_t(id));
}

// Called with m_call_up_mutex held by each caller, because it allocates a table identifier.
ServerSipHandlerCall* ServerSipHandler::makeIncoming(uint64_t handle, std::atomic<uint32_t>* created,
                                                     std::atomic<uint32_t>* destroyed, std::atomic<uint32_t>* active)
{
    ServerSipHandlerCall* call = ServerSipHandlerCall::Create(this, created, destroyed, active);
    if (call == nullptr)
        return nullptr;
    // A full table leaves identifier 0: delivery destroys such an object.
    call->m_identifier = m_calls.allocate(call);
    call->m_sip_call_identifier = handle;
    return call;
}

bool ServerSipHandler::incomingCall(uint64_t handle, uint64_t* id_out, const Sip::IncomingCallInformation* information)
{
    SIP_HANDLER_LOCK(m_call_up_mutex);
    // Raised before the object exists and lowered on failure, keeping the active count equal to
    // the number of objects built.
    ++server_sip_handler_num_call_objects_active_call;
    ServerSipHandlerCall* call = makeIncoming(handle, &server_sip_handler_num_call_objects_created_call,
                                              &server_sip_handler_num_call_objects_destroyed_call,
                                              &server_sip_handler_num_call_objects_active_call);
    if (call == nullptr) {
        --server_sip_handler_num_call_objects_active_call;
        SIP_HANDLER_UNLOCK(m_call_up_mutex);
        return false;
    }
    // The stack's booleans are stored as 0/1 flags on the call. The offer, when present, is
    // recorded as a description that is not an offer with sequence 0.
    call->m_encrypted = information->secureSignalling ? 1 : 0;
    call->m_offer_cseq = information->cseq;
    call->m_local_address = information->localAddress;
    call->m_info_flag_after_address = information->traversal ? 1 : 0;
    call->m_info_last_flag = information->authenticated ? 1 : 0;
    if (information->offer != nullptr)
        call->recordSessionDescription(information->offer, false, 0, false);
    enterSetup(call);
    call->ensurePending();
    // The identifier returned to the stack may be 0 when the table was full.
    if (id_out != nullptr)
        *id_out = call->m_identifier;
    SIP_HANDLER_UNLOCK(m_call_up_mutex);
    return true;
}

void ServerSipHandler::callAccepted(uint64_t id, SessionDescription* description)
{
    // While an acceptance is still waiting for delivery, a later description is freed and the
    // first one stays. Otherwise the previous description is freed and replaced, and the pending
    // flag is set.
    const bool found = record(id, [&](ServerSipHandlerCall* call) {
        if (call->m_accept_pending) {
            sipHandlerFreeDescription(description); // the first acceptance is kept
            return false;
        }
        sipHandlerFreeDescription(call->m_accept_description);
        call->m_accept_description = description;
        call->m_accept_pending = 1;
        return true;
    });
    // When no call matches the identifier, the description is freed here, so this method takes
    // ownership of it on every path.
    if (!found)
        sipHandlerFreeDescription(description);
}

bool ServerSipHandler::informLocalAddress(uint64_t id, const IpAddress* address,
                                          Sip::NetworkProvider::NETWORK_PROVIDER_TYPE)
{
    return record(id, [&](ServerSipHandlerCall* call) {
        // An unchanged address sets no flag, and false is returned to the stack.
        if (ipAddressesEqual(&call->m_local_address, address))
            return false;
        call->m_local_address = *address;
        call->m_local_address_pending = 1;
        return true;
    });
}

bool ServerSipHandler::newSessionDescription(uint64_t id, SessionDescription* description,
                                             const Sip::NewSessionDescriptionParameters* parameters)
{
    // The answer in a 2xx stays with the stack's message, which frees it once this
    // returns: the call keeps a copy of its own, delivered as an answer.
    const bool answer = parameters != nullptr && !parameters->offer;
    if (answer && description != nullptr) {
        // Cloning failure makes the event report false without touching the call.
        description = description->clone();
        if (description == nullptr)
            return false;
    }
    const bool found = record(id, [&](ServerSipHandlerCall* call) {
        if (parameters != nullptr && !answer)
            call->recordSessionDescription(description, true, parameters->cseq,
                                           parameters->method == Sip::METHOD_INVITE);
        else
            call->recordSessionDescription(description, false, 0, false);
        return true;
    });
    // Only the clone made here is freed when no call matches; a description that is not an answer
    // is left to the caller.
    if (!found && answer)
        sipHandlerFreeDescription(description);
    return found;
}

void ServerSipHandler::sessionDescriptionAccepted(uint64_t id, unsigned int, SessionDescription* description)
{
    const bool found = record(id, [&](ServerSipHandlerCall* call) {
        // A null description sets only the acknowledgement flag; a non-null one is recorded
        // instead.
        if (description == nullptr)
            call->m_ack_received_pending = 1;
        else
            call->recordSessionDescription(description, false, 0, false);
        return true;
    });
    if (!found)
        sipHandlerFreeDescription(description);
}

void ServerSipHandler::callInformationChanged(uint64_t id)
{
    // Each of these one-flag events sets its flag to 1 and returns the assigned value, which is
    // true, so repeated events before delivery collapse into one.
    record(id, [](ServerSipHandlerCall* call) { return (call->m_call_information_pending = 1); });
}

void ServerSipHandler::callRinging(uint64_t id)
{
    record(id, [](ServerSipHandlerCall* call) { return (call->m_ringing_pending = 1); });
}

bool ServerSipHandler::callShouldPerformReinvite(uint64_t id, Sip::CALL_REINVITE_REASON reason)
{
    return record(id, [&](ServerSipHandlerCall* call) {
        // The reason is overwritten each time, so only the latest reason survives until delivery.
        call->m_reinvite_reason = reason;
        return (call->m_reinvite_pending = 1);
    });
}

void ServerSipHandler::callEnded(uint64_t id, Sip::CALL_DISCONNECT_REASON reason)
{
    record(id, [&](ServerSipHandlerCall* call) {
        call->m_disconnect_reason = reason;
        return (call->m_teardown_pending = 1);
    });
}

void ServerSipHandler::transactionFailure(uint64_t id, unsigned short status, const char* reason, const char* warning)
{
    record(id, [&](ServerSipHandlerCall* call) {
        call->m_failure_status = status;
        // A null reason or warning is stored as an empty string, and both are bounded by the size
        // of their fields on the call.
        zq_sprintf(call->m_failure_reason, sizeof(call->m_failure_reason), "%s", reason != nullptr ? reason : "");
        zq_sprintf(call->m_failure_warning, sizeof(call->m_failure_warning), "%s", warning != nullptr ? warning : "");
        return (call->m_transaction_failure_pending = 1);
    });
}

bool ServerSipHandler::performRefer(uint64_t id, const Sip::CallControlProviderReferInformation* information)
{
    return record(id, [&](ServerSipHandlerCall* call) {
        // The whole refer record is copied into the call, so the stack's structure need not
        // outlive this callback.
        call->m_refer_information = *information;
        call->m_refer_valid = 1;
        return (call->m_refer_pending = 1);
    });
}

void ServerSipHandler::mediaControlDataReceived(uint64_t id, const Sip::InboundMediaControlData* data)
{
    record(id, [&](ServerSipHandlerCall* call) {
        call->m_media_control_value = *data;
        call->m_media_control_valid = 1;
        return (call->m_media_control_pending = 1);
    });
}

void ServerSipHandler::instantMessageReceived(uint64_t id, const Sip::InboundInstantMessageData* data)
{
    record(id, [&](ServerSipHandlerCall* call) {
        // Nested inside m_call_up_mutex, as the lock order allows. A free buffer is taken from the
        // front of the pool.
        SIP_HANDLER_LOCK(m_rx_message_free_list_mutex);
        ServerSipHandlerRxMessage* buffer = m_rx_message_free_list.removeStart();
        SIP_HANDLER_UNLOCK(m_rx_message_free_list_mutex);
        if (buffer == nullptr)
            return false; // dropped: no buffer
        buffer->m_message = *data;
        // A non-null text pointer is swapped for the result of Sip::sharedTextReference rather
        // than kept as given.
        if (data->text != nullptr)
            buffer->m_message.text = Sip::sharedTextReference(data->text);
        // Messages queue on the call in arrival order.
        buffer->m_link.addToEnd(&call->m_rx_messages);
        return true;
    });
}

bool ServerSipHandler::incomingSubscription(uint64_t handle, uint64_t* id_out, const Sip::InboundSubscriptionData* data)
{
    // Only presence subscriptions are taken, and only while presence handling is on; anything else
    // is refused with false.
    if (!server_do_lync_presence.load() || data == nullptr || data->eventType != Sip::SUBSCRIPTION_EVENT_TYPE_PRESENCE)
        return false;
    SIP_HANDLER_LOCK(m_call_up_mutex);
    // The post-increment yields the count before this subscription. For example, with
    // max_subscriptions 10 and 10 already active, before is 10 and the request is refused and
    // rolled back. A limit of 0 refuses every subscription.
    const uint32_t before = server_sip_handler_num_call_objects_active_subscription++;
    if (before >= m_parameters.max_subscriptions) {
        --server_sip_handler_num_call_objects_active_subscription;
        SIP_HANDLER_UNLOCK(m_call_up_mutex);
        return false;
    }
    ServerSipHandlerCall* call = makeIncoming(handle, &server_sip_handler_num_call_objects_created_subscription,
                                              &server_sip_handler_num_call_objects_destroyed_subscription,
                                              &server_sip_handler_num_call_objects_active_subscription);
    if (call == nullptr) {
        --server_sip_handler_num_call_objects_active_subscription;
        SIP_HANDLER_UNLOCK(m_call_up_mutex);
        return false;
    }
    // Subscriptions share the call object type and table, marked by this flag.
    call->m_is_subscription = 1;
    call->m_new_subscription_pending = 1;
    if (id_out != nullptr)
        *id_out = call->m_identifier;
    call->ensurePending();
    SIP_HANDLER_UNLOCK(m_call_up_mutex);
    return true;
}

void ServerSipHandler::subscriptionBatchSubReceived(uint64_t id, const Sip::BatchSubscriptionData* data)
{
    if (!server_do_lync_presence.load())
        return;
    // An empty batch is logged and ignored before any lock is taken.
    if (data->resourceCount == 0) {
        logWarning("subscriptionBatchSubReceived() no subscription resource details for user %u", unsigned(id));
        return;
    }
    SIP_HANDLER_LOCK(m_call_up_mutex);
    ServerSipHandlerCall* call = resolve(id);
    if (call == nullptr) {
        SIP_HANDLER_UNLOCK(m_call_up_mutex);
        return;
    }
    // URIs are compared without regard to case. The first batch fills an empty subscriber URI, and
    // a later batch with a different URI is refused while nothing on the call changes.
    if (strcasecmp(data->uri, call->m_subscriber_uri) != 0) {
        if (call->m_subscriber_uri[0] != '\0') {
            logWarning("user: %u new subscriber uri: \"%s\"(name: \"%s\") doesn't match original subscriber uri: \"%s\"",
                       unsigned(id), data->uri, data->name, call->m_subscriber_uri);
            SIP_HANDLER_UNLOCK(m_call_up_mutex);
            return;
        }
        zq_sprintf(call->m_subscriber_uri, sizeof(call->m_subscriber_uri), "%s", data->uri);
    }
    // Names are compared with case significant; a change is logged only when a previous name
    // existed.
    if (strcmp(data->name, call->m_subscriber_name) != 0) {
        if (call->m_subscriber_name[0] != '\0')
            logInfo("subscriber uri: \"%s\" changed name from \"%s\" to \"%s\"", call->m_subscriber_uri,
                    call->m_subscriber_name, data->name);
        zq_sprintf(call->m_subscriber_name, sizeof(call->m_subscriber_name), "%s", data->name);
    }
    uint32_t added = 0;
    bool complete = true;
    // The count is clamped to Sip::BatchSubscriptionData::kMaxResources, so entries beyond it are
    // ignored.
    const uint32_t count =
        data->resourceCount < Sip::BatchSubscriptionData::kMaxResources ? data->resourceCount
                                                                        : Sip::BatchSubscriptionData::kMaxResources;
    // Resources are added in order until the first one already held or the first empty pool. For
    // example, with three resources where the third is held, two are added and the status flag is
    // set too; if the first is held, none are added and only the status flag is set.
    for (uint32_t i = 0; i < count; ++i) {
        const char* uri = data->resources[i];
        if (ServerSipHandlerSubscriptionDetails* existing = call->findSubscriptionDetails(uri)) {
            // The subscriber asks again for a resource it has: that record owes it its state.
            existing->m_status_requested = 1;
            call->m_subscription_status_pending = 1;
            call->ensurePending();
            complete = false;
            break;
        }
        // The subscription details pool has its own mutex, nested inside m_call_up_mutex.
        SIP_HANDLER_LOCK(m_subscription_details_free_list_mutex);
        ServerSipHandlerSubscriptionDetails* details = m_subscription_details_free_list.removeStart();
        SIP_HANDLER_UNLOCK(m_subscription_details_free_list_mutex);
        if (details == nullptr) {
            logWarning("subscriptionBatchSubReceived() user: %u uri: \"%s\" name: \"%s\" over-subscribed batch "
                       "subscription %u",
                       unsigned(id), call->m_subscriber_uri, call->m_subscriber_name, data->id);
            complete = false;
            break;
        }
        details->m_owner = call;
        zq_sprintf(details->m_resource_uri, sizeof(details->m_resource_uri), "%s", uri);
        details->m_link.addToEnd(&call->m_subscriptions);
        ++added;
    }
    // The new-details flag is raised if the whole batch was added or at least one record was added
    // before stopping.
    if (complete || added > 0) {
        call->m_new_subscription_details_pending = 1;
        call->ensurePending();
    }
    SIP_HANDLER_UNLOCK(m_call_up_mutex);
}

void ServerSipHandler::subscriptionEvent(uint64_t id, Sip::SubscriptionEventType type,
                                         Sip::SubscriptionEventReason reason)
{
    if (!server_do_lync_presence.load())
        return;
    // Events of any other type are logged and dropped.
    if (type != Sip::SUBSCRIPTION_EVENT_TYPE_PRESENCE) {
        logWarning("subscription %u event not about presence %u with reason %u, returning...", unsigned(id),
                   unsigned(type), unsigned(reason));
        return;
    }
    record(id, [&](ServerSipHandlerCall* call) {
        // Only one event reason is held per call. A second event before delivery replaces the
        // first and logs the one it overwrites.
        if (call->m_subscription_event_pending)
            logWarning("subscription %u event reason %u still processing. overwriting with event reason %u",
                       unsigned(id), call->m_subscription_event_reason, unsigned(reason));
        call->m_subscription_event_reason = reason;
        return (call->m_subscription_event_pending = 1);
    });
}

void ServerSipHandler::subscriptionEnded(uint64_t id)
{
    if (!server_do_lync_presence.load())
        return;
    record(id, [](ServerSipHandlerCall* call) { return (call->m_subscription_end_pending = 1); });
}

bool ServerSipHandler::rfc4575conferenceInformationReceived(uint64_t id, Rfc4575::ConferenceInfoData* information)
{
    // A null information pointer is fatal.
    ZQ_FATAL_ASSERT(information != nullptr);
    const bool found = record(id, [&](ServerSipHandlerCall* call) {
        // Later conference data is merged into the record the call already holds; the first
        // becomes the call's own record.
        if (call->m_conference_info != nullptr)
            call->m_conference_info->merge(information);
        else
            call->m_conference_info = information;
        return (call->m_conference_info_pending = 1);
    });
    if (!found)
        information->destroy();
    return found;
}

void ServerSipHandler::sendSessionUpdateComplete(uint64_t id)
{
    // Sets only the session-update flag, which stays set until delivery however many completions
    // arrive.
    record(id, [](ServerSipHandlerCall* call) { return (call->m_session_update_pending = 1); });
}
