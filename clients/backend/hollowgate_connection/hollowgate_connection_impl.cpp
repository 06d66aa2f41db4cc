/*
 * Implements the back end's connection to hollowgates over H2L: it starts the TLS server service,
 * remembers what each connected peer registered, and sends requests to a chosen peer. Requests
 * that expect a later reply leave state behind for H2LHandler to consume: parked API requests
 * awaiting authorization, pending joins kept for redirects, and JWT validation queries with the
 * requests waiting on them. These are keyed by request id or JWT id. firstPeer chooses the lowest
 * id in m_peers whose registration fits. startServer or useServiceForTesting must run before
 * forwardRequest, which asserts it, and after stop all sends report false.
 */
#include "clients/backend/hollowgate_connection/hollowgate_connection_impl.h"

#include <cstring>

#include <nlohmann/json.hpp>

#include "common/logging/logging_interface.h"
#include "common/zq_environment/zq_environment_assert.h"
#include "protocols/h2l/msgs/h2l_exceptions.h"
#include "protocols/h2l/msgs/msg_api_request.h"
#include "protocols/h2l/msgs/msg_authentication.h"
#include "protocols/h2l/msgs/msg_conference_lookup.h"
#include "protocols/h2l/msgs/msg_join_request.h"
#include "protocols/h2l/msgs/msg_jwt_invalidation_request.h"
#include "protocols/h2l/msgs/msg_jwt_validation_query_request.h"
#include "protocols/h2l/h2l_con_base/h2l_all_messages.h"

namespace Client::Backend::HollowgateConnection {

namespace {

// Set explicitly so that it also holds when the TLS layer runs in FIPS mode.
const char* const CIPHERS = "ECDH+AESGCM:DH+AESGCM:ECDH+AES256:DH+AES256:ECDH+AES128:DH+AES:RSA+AESGCM:RSA+AES:"
                            "ECDH+CHACHA20:!AESCCM:!AES256+SHA1:!aNULL:!MD5:!DSS:!3DES:!aDH:!aECDH";

// Only request/response messages carry a tracing guid. Any other message gets a value-initialised
// guid, which callers test with zq_guid_null to skip tracing.
ZqGuid tracingOf(const H2LProtocol::L2H::Message* message)
{
    if (auto* reply = dynamic_cast<const H2LProtocol::Messages::RequestResponseMessage*>(message))
        return reply->getTracingGuid();
    return ZqGuid{};
}

} // namespace

// Orders peer ids for the map keys by comparing their first 16 bytes as raw memory. The order has
// no meaning but is fixed, and firstPeer's choice depends on it.
bool PeerIdLess::operator()(const H2LProtocol::PeerId& a, const H2LProtocol::PeerId& b) const
{
    static_assert(sizeof(ZqGuid) == 16);
    return memcmp(&a, &b, sizeof(ZqGuid)) < 0;
}

// Builds the server TLS settings: connecting peers must present a certificate, which is checked
// against the trust bundle, and this side presents the given chain and key with the fixed cipher
// list.
async_network::SSLContext makeServerSslContext(const SslConfig& sslConfig)
{
    async_network::SSLContext ssl;
    ssl.min_tls_version = 2;
    ssl.verify_mode = async_network::SSL_VERIFY_MODE_PEER_REQUIRE_CERT;
    ssl.partial_chain = 1;
    ssl.insert_empty_fragments = false;
    ssl.ca_file = sslConfig.trustBundle;
    ssl.full_chain_file = sslConfig.certificateFile;
    ssl.private_key_file = sslConfig.keyFile;
    ssl.cipher_list = CIPHERS;
    ssl.verify_purpose = 0;
    return ssl;
}

// The strings returned here appear in log lines and are matched by joinFailureText; a request that
// is neither guest nor visitor is reported as a member join.
const char* joinKind(const H2LProtocol::L2H::JoinRequest& request)
{
    if (dynamic_cast<const H2LProtocol::L2H::GuestJoinRequest*>(&request))
        return "GUEST_JOIN";
    if (dynamic_cast<const H2LProtocol::L2H::VisitorJoinRequest*>(&request))
        return "VISITOR_JOIN";
    return "MEMBER_JOIN";
}

// Copies by dynamic type so that the fields of the concrete join survive. Guest and visitor are
// tested before member, and the first match wins. It returns null for any other subclass, and the
// callers then treat the join as not sendable.
std::unique_ptr<H2LProtocol::L2H::JoinRequest> copyJoin(const H2LProtocol::L2H::JoinRequest& request)
{
    if (auto* guest = dynamic_cast<const H2LProtocol::L2H::GuestJoinRequest*>(&request))
        return std::make_unique<H2LProtocol::L2H::GuestJoinRequest>(*guest);
    if (auto* visitor = dynamic_cast<const H2LProtocol::L2H::VisitorJoinRequest*>(&request))
        return std::make_unique<H2LProtocol::L2H::VisitorJoinRequest>(*visitor);
    if (auto* member = dynamic_cast<const H2LProtocol::L2H::MemberJoinRequest*>(&request))
        return std::make_unique<H2LProtocol::L2H::MemberJoinRequest>(*member);
    return nullptr;
}

// The pending tables own their requests; clearing them here drops requests no reply will reach.
HollowgateConnectionImpl::~HollowgateConnectionImpl()
{
    resetState();
}

// The handler is created before the service because the service delivers events to it, and it
// keeps a pointer back to this object. m_initialised is set even when creation fails. In that case
// the return is false, and later sends fail through the null service.
bool HollowgateConnectionImpl::startServer(AsyncServicePtr service, uint16_t port, const ZqGuid& gatewayId,
                                           const SslConfig& sslConfig)
{
    if (modules.logging)
        m_logger = modules.logging->createLogger("H2L");
    const async_network::SSLContext ssl = makeServerSslContext(sslConfig);
    m_handler = std::make_shared<H2LHandler>(this);
    m_service = H2LProtocol::Lanthorne::Service::create(service, m_handler, m_logger, port, gatewayId, &ssl);
    m_initialised = true;
    return m_service && m_service->started();
}

// Same wiring as startServer, but with a ready-made service and no TLS settings; an existing
// logger is kept.
void HollowgateConnectionImpl::useServiceForTesting(std::shared_ptr<H2LProtocol::Lanthorne::Service> service)
{
    if (modules.logging && !m_logger)
        m_logger = modules.logging->createLogger("H2L");
    m_handler = std::make_shared<H2LHandler>(this);
    m_service = std::move(service);
    m_initialised = true;
}

// Drops the service, handler and logger but not the request tables, which stay until resetState.
// Sends after this return false.
void HollowgateConnectionImpl::stop()
{
    if (m_logger)
        m_logger->messageLog(LOG_LEVEL_INFO, "Stopping...");
    if (m_service)
        m_service->stop();
    m_service.reset();
    m_handler.reset();
    m_logger.reset();
}

void HollowgateConnectionImpl::resetState()
{
    m_jwtQueries.clear();
    m_jwtWaiters.clear();
    m_pendingJoins.clear();
    m_awaitingAuthorization.clear();
    m_peers.clear();
    m_seenServices.clear();
}

// Starts from the service's peer report and adds three things to each connection object: the
// fingerprint the authentication handler holds, and the flags and services that peer registered. A
// connection whose peer text is missing or does not parse is looked up under a default guid. A
// peer with no registration shows a default ActivePeer.
std::string HollowgateConnectionImpl::getDebug()
{
    if (!m_service)
        return "{}";
    nlohmann::json debug = m_service->getPeersDebugInfo();
    auto connections = debug.find("connections");
    if (connections != debug.end() && connections->is_array()) {
        for (nlohmann::json& connection : *connections) {
            if (!connection.is_object())
                continue;
            ZqGuid guid{};
            const auto peerText = connection.find("peer");
            if (peerText != connection.end() && peerText->is_string())
                zq_guid_from_string(&guid, peerText->get<std::string>());
            const H2LProtocol::PeerId peer(guid);
            connection["peerFingerprint"] =
                modules.authenticationHandler ? modules.authenticationHandler->getPeerFingerprint(peer) : "";
            const auto active = m_peers.find(peer);
            const ActivePeer none;
            const ActivePeer& flags = active == m_peers.end() ? none : active->second;
            connection["authentication"] = flags.authentication;
            connection["conferencing"] = flags.conferencing;
            connection["services"] = nlohmann::json::array();
            for (const std::string& name : flags.services)
                connection["services"].push_back(name);
        }
    }
    // A peer's friendly name need not be UTF-8.
    return debug.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// The per-name view returns an empty object whatever the name.
std::string HollowgateConnectionImpl::getDebug(const std::string& /*name*/)
{
    return "{}";
}

bool HollowgateConnectionImpl::anyHollowgates() const
{
    return m_service && m_service->anyPeers();
}

// A peer being torn down in ClientDisconnected reports false here even though the service still
// lists it.
bool HollowgateConnectionImpl::isHollowgateConnected(const H2LProtocol::PeerId& peer) const
{
    if (m_departing && *m_departing == peer)
        return false;
    return m_service && m_service->isPeerConnected(peer);
}

// True once any peer has registered the service, even after that peer has gone.
bool HollowgateConnectionImpl::hasSeenService(const std::string& service) const
{
    return m_seenServices.count(service) != 0;
}

// Walks m_peers in PeerIdLess order and returns the first matching peer, so the same peer wins for
// as long as it stays registered. Returns nullopt when none matches.
template <class Predicate>
std::optional<H2LProtocol::PeerId> HollowgateConnectionImpl::firstPeer(Predicate&& offers) const
{
    for (const auto& [peer, active] : m_peers) {
        if (offers(active))
            return peer;
    }
    return std::nullopt;
}

// Sends to one peer and returns whether the service accepted the message. H2L exceptions are
// logged and turned into false, and other exceptions propagate. The tracing guid is read before
// the message is moved.
bool HollowgateConnectionImpl::forwardRequest(const char* kind, std::unique_ptr<H2LProtocol::L2H::Message> message,
                                              const H2LProtocol::PeerId& peer)
{
    ZQ_FATAL_ASSERT(m_initialised);
    const ZqGuid tracing = tracingOf(message.get());
    const bool traced = !zq_guid_null(&tracing);
    if (!m_service) {
        // Stopped: nothing can leave any more.
        return false;
    }
    try {
        // sendMessage returns the peer id it used, and the trace line records that id rather than
        // the requested one.
        const H2LProtocol::PeerId used = m_service->sendMessage(std::move(message), peer);
        if (traced && m_logger)
            m_logger->messageLog(LOG_LEVEL_TRACE, "[%G] Forwarded %s request to hollowgate %G", &tracing, kind,
                                 &used);
        return true;
    } catch (const H2LExceptions::Exception& error) {
        if (m_logger) {
            if (traced)
                m_logger->messageLog(LOG_LEVEL_ERROR, "[%G] Failed forwarding %s request to hollowgate: %s", &tracing,
                                     kind, error.what());
            else
                m_logger->messageLog(LOG_LEVEL_ERROR, "Failed forwarding %s request to hollowgate: %s", kind,
                                     error.what());
        }
        return false;
    }
}

bool HollowgateConnectionImpl::forwardRequestToService(std::unique_ptr<H2LProtocol::L2H::ApiRequest> request,
                                                       const std::string& service)
{
    // Routes to the first registered peer offering the named service; returns false if none does.
    const auto peer = firstPeer([&](const ActivePeer& p) { return p.services.count(service) != 0; });
    if (!peer)
        return false;
    return forwardRequest("API", std::move(request), *peer);
}

// Parses the peer named in a redirect. A non-empty name that is not a guid is logged and refused,
// while an empty name skips parsing and sends with the default guid.
bool HollowgateConnectionImpl::forwardRequestToNamedPeer(const char* kind,
                                                         std::unique_ptr<H2LProtocol::L2H::Message> message,
                                                         const std::string& peerText)
{
    ZqGuid guid{};
    if (!peerText.empty() && !zq_guid_from_string(&guid, peerText)) {
        const ZqGuid tracing = tracingOf(message.get());
        if (m_logger) {
            if (!zq_guid_null(&tracing))
                m_logger->messageLog(LOG_LEVEL_ERROR,
                                     "[%G] Malformed guid on %s request. Request not forwarded to hollowgate",
                                     &tracing, kind);
            else
                m_logger->messageLog(LOG_LEVEL_ERROR, "Malformed guid on %s request. Request not forwarded to hollowgate",
                                     kind);
        }
        return false;
    }
    return forwardRequest(kind, std::move(message), H2LProtocol::PeerId(guid));
}

// Without an authorization URI, the request goes straight to its service. Otherwise a GET for that
// URI is sent to the service named by the URI's first path segment, carrying the same request id,
// tracing guid and username. The original is parked in m_awaitingAuthorization until H2LHandler
// sees the reply.
bool HollowgateConnectionImpl::forwardApiRequest(std::unique_ptr<H2LProtocol::L2H::ApiRequest> request,
                                                 const std::string& service, std::string* /*unused*/)
{
    const std::string& authorizationUri = request->getAuthorizationUri();
    if (authorizationUri.empty())
        return forwardRequestToService(std::move(request), service);

    const ZqGuid tracing = request->getTracingGuid();
    const bool traced = !zq_guid_null(&tracing) && m_logger;
    // For "/billing/check" the slash search from index 1 finds 8, so the service is substr(1, 7),
    // which is "billing". "/billing" has no second slash and also yields "billing". "/" is too
    // short and yields an empty name.
    const size_t slash = authorizationUri.size() > 1 ? authorizationUri.find('/', 1) : std::string::npos;
    const std::string authorizingService =
        authorizationUri.size() > 1 ? authorizationUri.substr(1, slash == std::string::npos ? std::string::npos : slash - 1)
                                    : std::string();
    const auto peer = firstPeer([&](const ActivePeer& p) { return p.services.count(authorizingService) != 0; });
    if (!peer) {
        if (traced)
            m_logger->messageLog(LOG_LEVEL_TRACE, "[%G] Couldn't find peer to authorize %s", &tracing,
                                 authorizingService.c_str());
        return false;
    }
    auto authorization = std::make_unique<H2LProtocol::L2H::ApiRequest>();
    const uint32_t requestId = request->getRequestId();
    // Setters can throw H2L exceptions; these are reported as a failed forward before anything is
    // parked.
    try {
        authorization->setRequestId(requestId);
        authorization->setTracingGuid(tracing);
        authorization->setRequestUri(authorizationUri);
        authorization->setRequestMethod(ZqHttpMethod::HTTP_METHOD_GET);
        authorization->setUsername(request->getUsername());
    } catch (const H2LExceptions::Exception& error) {
        if (m_logger)
            m_logger->messageLog(LOG_LEVEL_ERROR, "Failed forwarding API request to hollowgate: %s", error.what());
        return false;
    }
    if (traced)
        m_logger->messageLog(LOG_LEVEL_TRACE, "[%G] Authorization request at %s from %G", &tracing,
                             authorizationUri.c_str(), &*peer);
    if (!forwardRequest("API", std::move(authorization), *peer)) {
        if (traced)
            m_logger->messageLog(LOG_LEVEL_TRACE, "[%G] Failed to forward authorization request", &tracing);
        return false;
    }
    // Parked only after the authorization has been sent, so a failed send leaves no entry.
    // operator[] replaces any entry already parked under this request id.
    m_awaitingAuthorization[requestId] = ApiRequestAwaitingAuthorization{std::move(request), service};
    return true;
}

bool HollowgateConnectionImpl::sendAuthRequest(std::unique_ptr<H2LProtocol::L2H::AuthRequest> request,
                                               std::string* /*unused*/)
{
    // Auth requests go to the first peer that registered the authentication flag, and conference
    // lookups to the first with conferencing; each returns false if no such peer exists.
    const auto peer = firstPeer([](const ActivePeer& p) { return p.authentication; });
    if (!peer)
        return false;
    return forwardRequest("AUTH", std::move(request), *peer);
}

bool HollowgateConnectionImpl::sendConferenceLookupRequest(
    std::unique_ptr<H2LProtocol::L2H::ConferenceLookupRequest> request, std::string* /*unused*/)
{
    const auto peer = firstPeer([](const ActivePeer& p) { return p.conferencing; });
    if (!peer)
        return false;
    return forwardRequest("CONFERENCE_LOOKUP", std::move(request), *peer);
}

// The copy is sent, and the original is stored with a redirect count of 0 so that
// handleJoinRedirect can resend it. Nothing is stored when no peer offers conferencing, the join
// type is unknown or sending fails.
bool HollowgateConnectionImpl::forwardJoinRequest(const char* kind,
                                                  std::unique_ptr<H2LProtocol::L2H::JoinRequest> request,
                                                  std::string* /*unused*/)
{
    std::unique_ptr<H2LProtocol::L2H::JoinRequest> copy = copyJoin(*request);
    const auto peer = firstPeer([](const ActivePeer& p) { return p.conferencing; });
    if (!copy || !peer)
        return false;
    if (!forwardRequest(kind, std::move(copy), *peer))
        return false;
    const uint32_t requestId = request->getRequestId();
    m_pendingJoins.emplace(requestId, PendingJoin{std::move(request), 0});
    return true;
}

bool HollowgateConnectionImpl::sendJwtInvalidationRequest(
    std::unique_ptr<H2LProtocol::L2H::JwtInvalidationRequest> request, const H2LProtocol::PeerId& peer)
{
    // Invalidation goes to the peer the caller gives, not one chosen here.
    return forwardRequest("INVALIDATE_JWT", std::move(request), peer);
}

// Only one query per JWT id is in flight; later requests for the same id are added as waiters and
// return true without sending. For example, requests 7 and 9 ask about token J. Request 7 sends
// the query and leaves m_jwtQueries holding {7: J} and waiters holding {J: 7}. Request 9 only adds
// {J: 9}, and the reply to 7 then reprocesses both. Queries to a peer being disconnected are
// refused.
bool HollowgateConnectionImpl::sendJwtValidationQueryRequest(
    std::unique_ptr<H2LProtocol::L2H::JwtValidationQueryRequest> request, const H2LProtocol::PeerId& peer)
{
    const ZqGuid jwtId = request->getJwtId();
    const uint32_t requestId = request->getRequestId();
    if (m_departing && *m_departing == peer)
        return false;
    if (m_jwtWaiters.find(jwtId) != m_jwtWaiters.end()) {
        m_jwtWaiters.emplace(jwtId, requestId);
        return true;
    }
    if (!forwardRequest("JWT_VALIDATION_QUERY", std::move(request), peer))
        return false;
    // Recorded only after a successful send, so a failure leaves no waiter that no reply would
    // release.
    m_jwtQueries.emplace(requestId, JwtQuery{jwtId, peer});
    m_jwtWaiters.emplace(jwtId, requestId);
    return true;
}

// Returns every request waiting on the JWT id and removes both its waiters and all query entries
// for it, so the next request about that token sends a fresh query.
std::vector<uint32_t> HollowgateConnectionImpl::takeJwtWaiters(const ZqGuid& jwtId)
{
    std::vector<uint32_t> waiters;
    auto range = m_jwtWaiters.equal_range(jwtId);
    for (auto it = range.first; it != range.second; ++it)
        waiters.push_back(it->second);
    m_jwtWaiters.erase(jwtId);
    for (auto it = m_jwtQueries.begin(); it != m_jwtQueries.end();) {
        if (zq_guids_equal(&it->second.jwtId, &jwtId))
            it = m_jwtQueries.erase(it);
        else
            ++it;
    }
    return waiters;
}

// Collects the JWT ids first and calls takeJwtWaiters only afterwards, because that call erases
// from m_jwtQueries and would invalidate this loop's iterators. Returns all the waiting request
// ids for the caller to reprocess.
std::vector<uint32_t> HollowgateConnectionImpl::dropJwtQueriesOf(const H2LProtocol::PeerId& peer)
{
    std::vector<ZqGuid> jwtIds;
    for (const auto& [requestId, query] : m_jwtQueries) {
        if (query.peer == peer)
            jwtIds.push_back(query.jwtId);
    }
    std::vector<uint32_t> waiters;
    for (const ZqGuid& jwtId : jwtIds) {
        std::vector<uint32_t> some = takeJwtWaiters(jwtId);
        waiters.insert(waiters.end(), some.begin(), some.end());
    }
    return waiters;
}

} // namespace Client::Backend::HollowgateConnection

namespace Client::Backend {

// Factory behind the interface; the returned connection still needs startServer before use.
std::unique_ptr<HollowgateConnectionInterface> createHollowgateConnection()
{
    return std::make_unique<HollowgateConnection::HollowgateConnectionImpl>();
}

} // namespace Client::Backend

namespace Client::Backend::HollowgateConnection {

// Shared send for messages that need no reply tracking. A missing service is raised as
// PeerNotFound so that it takes the same logging path as a send failure. failure must hold exactly
// one %s for the error text, and with a tracing guid it is prefixed with "[%G] ". used, when
// given, receives the peer the service chose.
bool HollowgateConnectionImpl::sendDirect(std::unique_ptr<H2LProtocol::L2H::Message> message,
                                          const H2LProtocol::PeerId& peer, const char* failure, const ZqGuid* tracing,
                                          H2LProtocol::PeerId* used)
{
    try {
        if (!m_service)
            throw H2LExceptions::PeerNotFound("no H2L service");
        const H2LProtocol::PeerId chosen = m_service->sendMessage(std::move(message), peer);
        if (used)
            *used = chosen;
        return true;
    } catch (const H2LExceptions::Exception& error) {
        if (m_logger) {
            if (tracing)
                m_logger->messageLog(LOG_LEVEL_ERROR, (std::string("[%G] ") + failure).c_str(), tracing, error.what());
            else
                m_logger->messageLog(LOG_LEVEL_ERROR, failure, error.what());
        }
        return false;
    }
}

// With tracing on, the participant guid doubles as the message's tracing guid. requestId is
// converted to the message's unsigned 32-bit field.
bool HollowgateConnectionImpl::websocketOpened(const H2LProtocol::PeerId& peer, const ZqGuid& callGuid,
                                               const ZqGuid& participantGuid, int requestId, bool tracing)
{
    auto up = std::make_unique<H2LProtocol::L2H::WebSocketUpMessage>();
    up->setParticipantGuid(participantGuid);
    up->setCallGuid(callGuid);
    up->setRequestId(uint32_t(requestId));
    if (tracing)
        up->setTracingGuid(participantGuid);
    H2LProtocol::PeerId used;
    const bool sent = sendDirect(std::move(up), peer, "Failed to send websocket up to hollowgate: %s",
                                 tracing ? &participantGuid : nullptr, &used);
    if (sent && tracing && m_logger)
        m_logger->messageLog(LOG_LEVEL_TRACE, "[%G] Sent websocket up to hollowgate %G", &participantGuid, &used);
    return sent;
}

bool HollowgateConnectionImpl::websocketDataReceived(const H2LProtocol::PeerId& peer, const ZqGuid& participantGuid,
                                                     std::string&& data, bool tracing)
{
    const ZqGuid* trace = tracing ? &participantGuid : nullptr;
    // Taken before data is moved into the message, for the trace line.
    const int length = int(data.size());
    auto message = std::make_unique<H2LProtocol::L2H::WebSocketDataMessage>();
    message->setParticipantGuid(participantGuid);
    // setData can throw an H2L exception; it is logged with the same text sendDirect uses and
    // returns false without sending.
    try {
        message->setData(std::move(data));
    } catch (const H2LExceptions::Exception& error) {
        if (m_logger) {
            if (trace)
                m_logger->messageLog(LOG_LEVEL_ERROR, "[%G] Failed to send websocket data to hollowgate: %s", trace,
                                     error.what());
            else
                m_logger->messageLog(LOG_LEVEL_ERROR, "Failed to send websocket data to hollowgate: %s", error.what());
        }
        return false;
    }
    H2LProtocol::PeerId used;
    const bool sent =
        sendDirect(std::move(message), peer, "Failed to send websocket data to hollowgate: %s", trace, &used);
    if (sent && tracing && m_logger)
        m_logger->messageLog(LOG_LEVEL_TRACE, "[%G] Sent %d bytes of websocket data to hollowgate %G",
                             &participantGuid, length, &used);
    return sent;
}

// A failure to send the close is only logged; the caller gets no result.
void HollowgateConnectionImpl::websocketClosed(const H2LProtocol::PeerId& peer, const ZqGuid& participantGuid,
                                               bool tracing)
{
    auto down = std::make_unique<H2LProtocol::L2H::WebSocketDownMessage>();
    down->setParticipantGuid(participantGuid);
    H2LProtocol::PeerId used;
    if (sendDirect(std::move(down), peer, "Failed to send websocket down to hollowgate: %s",
                   tracing ? &participantGuid : nullptr, &used) &&
        tracing && m_logger)
        m_logger->messageLog(LOG_LEVEL_TRACE, "[%G] Sent websocket down to hollowgate %G", &participantGuid, &used);
}

bool HollowgateConnectionImpl::subscribeToPubsubs(const H2LProtocol::PeerId& peer, const ZqGuid& callGuid)
{
    // Subscribe, unsubscribe and file requests are sent untraced to the given peer, and the result
    // is whether the service accepted the message.
    auto subscribe = std::make_unique<H2LProtocol::L2H::CallPubsubSubscribe>();
    subscribe->setCallGuid(callGuid);
    return sendDirect(std::move(subscribe), peer, "Failed to subscribe to pubsubs: %s", nullptr);
}

bool HollowgateConnectionImpl::unsubscribeFromPubsubs(const H2LProtocol::PeerId& peer, const ZqGuid& callGuid)
{
    auto unsubscribe = std::make_unique<H2LProtocol::L2H::CallPubsubUnsubscribe>();
    unsubscribe->setCallGuid(callGuid);
    return sendDirect(std::move(unsubscribe), peer, "Failed to unsubscribe from pubsubs: %s", nullptr);
}

bool HollowgateConnectionImpl::requestFile(const H2LProtocol::PeerId& peer, const std::string& fileName)
{
    auto request = std::make_unique<H2LProtocol::L2H::FileRequest>();
    // The request names a single file.
    request->addFile(fileName);
    return sendDirect(std::move(request), peer, "Failed to request file: %s", nullptr);
}

} // namespace Client::Backend::HollowgateConnection
