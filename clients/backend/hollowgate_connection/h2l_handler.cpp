/*
 * Turns each message event arriving from a hollowgate into work for the back end's modules.
 * Replies are traced and handed to the FastCGI module, which matches them to the waiting browser
 * request by request id. Registrations, certificates, configuration, JWT revocations, file chunks,
 * websocket traffic and pubsub traffic go to the module that owns them. H2LHandler reads and
 * removes entries in the tables its HollowgateConnectionImpl keeps (registered peers, parked
 * authorizations, pending joins, outstanding JWT queries) as replies come in. Reply handlers run
 * inside guarded, so a thrown std::exception answers the request with a server failure. Each call
 * into a module is skipped when that module is not loaded.
 */
#include <cstdio>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include "clients/backend/hollowgate_connection/hollowgate_connection_impl.h"
#include "common/logging/logging_interface.h"
#include "protocols/h2l/msgs/msg_api_response.h"
#include "protocols/h2l/msgs/msg_join_request.h"
#include "protocols/h2l/h2l_con_base/h2l_all_messages.h"
#include "clients/backend/util/jwt_claims.h"
#include "protocols/h2l/msgs/h2l_exceptions.h"
#include "protocols/jwt/jwt.h"

namespace Client::Backend::HollowgateConnection {

using namespace H2LProtocol::Lanthorne::Events;

namespace {

// Header added to the browser reply to carry a trace label: "Auth:" plus the subject after an auth
// reply, "Join call:" plus the participant after a join success.
const char* const TRACE_HEADER = "Zul_Trace";

// Returns the certificate's SHA-1 digest as lowercase hex, two characters per byte, so a 20-byte
// digest gives 40 characters. It returns an empty string when the certificate is null, SHA-1
// cannot be looked up or the digest fails, and the caller logs that empty text as it is.
std::string sha1Fingerprint(X509* certificate)
{
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    const EVP_MD* sha1 = EVP_get_digestbyname("sha1");
    if (certificate == nullptr || sha1 == nullptr || X509_digest(certificate, sha1, digest, &length) != 1)
        return {};
    std::string text;
    // Room for two hex digits plus the terminating null that snprintf writes.
    char hex[3];
    for (unsigned int i = 0; i < length; ++i) {
        snprintf(hex, sizeof(hex), "%02x", digest[i]);
        text += hex;
    }
    return text;
}

// Maps the kind strings that joinKind produces to the text of the 503 sent when a redirected join
// cannot be resent; any other kind, MEMBER_JOIN included, falls through to the member text.
const char* joinFailureText(const char* kind)
{
    if (strcmp(kind, "GUEST_JOIN") == 0)
        return "Cannot forward guest join request";
    if (strcmp(kind, "VISITOR_JOIN") == 0)
        return "Cannot forward visitor join request";
    return "Cannot forward member join request";
}

// The common reply path: trace lines, then the FastCGI module finds the
// waiting browser request by the reply's request id.
template <class Event>
void forwardResponse(::LoggingInterface* logger, Event& event, std::initializer_list<std::string> info,
                     const ResponseHeaders& headers)
{
    // Read before the message is moved into the FastCGI module below, after which event.message is
    // null.
    const ZqGuid tracing = event.message->getTracingGuid();
    const bool traced = !zq_guid_null(&tracing) && logger != nullptr;
    if (traced) {
        logger->messageLog(LOG_LEVEL_TRACE, "[%G] Had response from hollowgate %G", &tracing, &event.peerId);
        for (const std::string& line : info)
            logger->messageLog(LOG_LEVEL_TRACE, "[%G] Additional info -> %s", &tracing, line.c_str());
    }
    // False both when the FastCGI module is absent and when sendResponse reports failure; the
    // trace line records which.
    const bool sent = modules.fastCgi && modules.fastCgi->sendResponse(std::move(event.message), headers);
    if (traced)
        logger->messageLog(LOG_LEVEL_TRACE, sent ? "[%G] Sent FastCgi response" : "[%G] Unable to send FastCgi response",
                           &tracing);
}

// Answers the browser request with the FastCGI module's server failure; used when a reply cannot
// be parsed, verified or handled.
void serverFailure(uint32_t requestId)
{
    if (modules.fastCgi)
        modules.fastCgi->sendServerFailure(requestId);
}

} // namespace

// Runs a reply handler and, if it throws a std::exception, logs it and answers requestId with a
// server failure. Exceptions not derived from std::exception still propagate.
template <class Fn>
void H2LHandler::guarded(uint32_t requestId, Fn&& fn)
{
    // No reply from outside may end the process: a fault answers its request.
    try {
        fn();
    } catch (const std::exception& error) {
        if (m_connection->m_logger)
            m_connection->m_logger->messageLog(LOG_LEVEL_ERROR, "Failed handling H2L reply: %s", error.what());
        serverFailure(requestId);
    }
}

// The order matters. m_departing makes isHollowgateConnected and sendJwtValidationQueryRequest
// refuse this peer while the modules and the reprocessed requests react below, and it is cleared
// only at the end.
void H2LHandler::operator()(ClientDisconnected event)
{
    // The service still lists the peer while it tells us; from here on it
    // counts as gone, so nothing re-run below can query it again.
    m_connection->m_departing = event.peerId;
    // Removing the entry takes the peer out of firstPeer's choices; m_seenServices keeps the names
    // it registered.
    m_connection->m_peers.erase(event.peerId);
    if (modules.pubsub)
        modules.pubsub->hollowgateDisconnected(event.peerId);
    if (modules.websocket)
        modules.websocket->hollowgateDisconnected(event.peerId);
    // Tokens queried of this server get no answer now: their requests run
    // again and are refused (401) instead of waiting for ever.
    for (uint32_t requestId : m_connection->dropJwtQueriesOf(event.peerId)) {
        if (modules.fastCgi)
            modules.fastCgi->reprocessRequest(requestId);
    }
    m_connection->m_departing.reset();
}

void H2LHandler::operator()(ApiResponseReceived event)
{
    // The request id is read here, outside guarded, so that a failure inside the handler can still
    // answer the right request.
    const uint32_t requestId = event.message->getRequestId();
    guarded(requestId, [&] { handleApiResponse(event); });
}

// A reply whose request id is parked in m_awaitingAuthorization is the answer of an authorizing
// service. A 200 releases the parked API request to its own service; any other code goes back to
// the browser as the final answer. Ids that are not parked are ordinary API replies and pass
// straight through.
void H2LHandler::handleApiResponse(ApiResponseReceived& event)
{
    ::LoggingInterface* logger = m_connection->m_logger.get();
    const uint32_t requestId = event.message->getRequestId();
    const uint16_t code = event.message->getResponseCode();
    auto parked = m_connection->m_awaitingAuthorization.find(requestId);
    if (parked == m_connection->m_awaitingAuthorization.end()) {
        forwardResponse(logger, event, {"type : api response", "response code : " + std::to_string(code)}, {});
        return;
    }
    const ZqGuid tracing = event.message->getTracingGuid();
    if (!zq_guid_null(&tracing) && logger)
        logger->messageLog(LOG_LEVEL_TRACE, "[%G] Authorization response returned %u", &tracing, unsigned(code));
    // The entry is taken out before forwarding, so a later reply with the same id is treated as an
    // ordinary response.
    auto entry = std::move(parked->second);
    m_connection->m_awaitingAuthorization.erase(parked);
    if (code == 200) {
        // The released request keeps the same request id, so the service's eventual reply comes
        // back here; with the entry gone, it is then forwarded directly.
        if (!m_connection->forwardRequestToService(std::move(entry.request), entry.service)) {
            // If no peer offers the service or sending fails, the browser gets a plain 500 built
            // here, because the authorization reply was consumed and is not forwarded.
            auto failure = std::make_unique<H2LProtocol::H2L::ApiResponse>();
            failure->setRequestId(requestId);
            failure->setResponseCode(500);
            failure->setResponseContentType("text/plain");
            failure->setResponseBody("Internal service error");
            if (modules.fastCgi)
                modules.fastCgi->sendResponse(std::move(failure), {});
        }
        return;
    }
    // For example, an authorizing service answering 403 has that 403 and its body sent to the
    // browser, and the parked request is dropped.
    forwardResponse(logger, event, {"type : api response", "response code : " + std::to_string(code)}, {});
}

void H2LHandler::operator()(AuthResponseReceived event)
{
    const uint32_t requestId = event.message->getRequestId();
    guarded(requestId, [&] { handleAuthResponse(event); });
}

// An auth reply with no JWT is forwarded unchanged. One that carries a JWT must parse and pass
// verifyIdentity, or the browser gets a server failure instead of the token. A verified token's id
// is recorded as valid with the authentication handler, and its subject goes into the trace
// header.
void H2LHandler::handleAuthResponse(AuthResponseReceived& event)
{
    ::LoggingInterface* logger = m_connection->m_logger.get();
    const uint32_t requestId = event.message->getRequestId();
    if (event.message->getJwt().empty()) {
        forwardResponse(logger, event, {"type : auth response"}, {});
        return;
    }
    Jwt::Jwt jwt;
    if (!Util::loadJwt(jwt, event.message->getJwt())) {
        if (logger)
            logger->messageLog(LOG_LEVEL_ERROR, "Unparseable JWT issued from hollowgate %G", &event.peerId);
        serverFailure(requestId);
        return;
    }
    if (!modules.authenticationHandler || !modules.authenticationHandler->verifyIdentity(nullptr, jwt)) {
        if (logger)
            logger->messageLog(LOG_LEVEL_ERROR, "Unverifiable JWT issued from hollowgate %G", &event.peerId);
        serverFailure(requestId);
        return;
    }
    ZqGuid jwtId{};
    zq_guid_from_string(&jwtId, jwt.getJwtId());
    modules.authenticationHandler->updateJwtValidity(jwtId, true);
    forwardResponse(logger, event, {"type : auth response"}, {{TRACE_HEADER, "Auth:" + jwt.getSubject()}});
}

void H2LHandler::operator()(CertificateReceived event)
{
    // The fingerprint serves only the log line; the certificate wrapper itself is moved to the
    // authentication handler, keyed by the sending peer.
    Ssl::X509Wrapper certificate = event.message->getX509Wrapper();
    const std::string fingerprint = sha1Fingerprint(certificate.get());
    if (m_connection->m_logger)
        m_connection->m_logger->messageLog(LOG_LEVEL_INFO, "Received certificate %s from hollowgate %G",
                                           fingerprint.c_str(), &event.peerId);
    if (modules.authenticationHandler)
        modules.authenticationHandler->addHollowgateCertificate(event.peerId, std::move(certificate));
}

void H2LHandler::operator()(ConfigurationReceived event)
{
    if (!modules.configuration)
        return;
    // All three configuration parts are taken out of the message and handed over with the sender's
    // id; the module's boolean decides only the log level and text.
    const bool taken = modules.configuration->setConfiguration(
        std::move(event.message->takePublicConfiguration()), std::move(event.message->takeProtectedConfiguration()),
        std::move(event.message->takePrivateConfiguration()), event.peerId);
    if (m_connection->m_logger)
        m_connection->m_logger->messageLog(taken ? LOG_LEVEL_INFO : LOG_LEVEL_ERROR,
                                           taken ? "Received configuration from hollowgate %G"
                                                 : "Invalid configuration from hollowgate %G",
                                           &event.peerId);
}

// Records what a peer offers. m_seenServices only grows, across all peers, until resetState clears
// it. The peer's entry in m_peers is created by operator[] if absent, and each new registration
// overwrites its flags and service set.
void H2LHandler::operator()(ServiceRegistrationReceived event)
{
    const std::set<std::string>& services = event.message->getServices();
    m_connection->m_seenServices.insert(services.begin(), services.end());
    ActivePeer& peer = m_connection->m_peers[event.peerId];
    peer.authentication = event.message->getAuthentication();
    peer.conferencing = event.message->getConferencing();
    peer.services = services;
    if (m_connection->m_logger)
        m_connection->m_logger->messageLog(LOG_LEVEL_INFO, "Received ServiceRegistration Message from hollowgate %G",
                                           &event.peerId);
}

// Conference lookup replies need no checks of their own and are forwarded as they are.
void H2LHandler::operator()(ConferenceLookupSuccessReceived event)
{
    const uint32_t requestId = event.message->getRequestId();
    guarded(requestId, [&] {
        forwardResponse(m_connection->m_logger.get(), event, {"type : conference lookup success response"}, {});
    });
}

void H2LHandler::operator()(ConferenceLookupFailureReceived event)
{
    const uint32_t requestId = event.message->getRequestId();
    guarded(requestId, [&] {
        forwardResponse(m_connection->m_logger.get(), event, {"type : conference lookup fail response"}, {});
    });
}

// The pending join is erased after guarded returns, so the stored original is released even when
// forwarding the reply throws.
void H2LHandler::operator()(JoinFailResponseReceived event)
{
    const uint32_t requestId = event.message->getRequestId();
    guarded(requestId,
            [&] { forwardResponse(m_connection->m_logger.get(), event, {"type : join fail response"}, {}); });
    m_connection->m_pendingJoins.erase(requestId);
}

void H2LHandler::operator()(JoinSuccessResponseReceived event)
{
    const uint32_t requestId = event.message->getRequestId();
    guarded(requestId, [&] { handleJoinSuccess(event); });
    // Erased outside guarded for the same reason: a failed success reply still ends the pending
    // join.
    m_connection->m_pendingJoins.erase(requestId);
}

// A join success is passed on only if it carries a JWT that parses, verifies and names a
// participantGuid. Each failed check logs the given text, whose one %G is the peer id, and answers
// the request with a server failure.
void H2LHandler::handleJoinSuccess(JoinSuccessResponseReceived& event)
{
    ::LoggingInterface* logger = m_connection->m_logger.get();
    const uint32_t requestId = event.message->getRequestId();
    auto fail = [&](const char* text) {
        if (logger)
            logger->messageLog(LOG_LEVEL_ERROR, text, &event.peerId);
        serverFailure(requestId);
    };
    if (event.message->getJwt().empty())
        return fail("Empty JWT found in response from hollowgate %G");
    Jwt::Jwt jwt;
    if (!Util::loadJwt(jwt, event.message->getJwt()))
        return fail("Unparseable JWT issued from hollowgate %G");
    if (!modules.authenticationHandler || !modules.authenticationHandler->verifyIdentity(nullptr, jwt))
        return fail("Unverifiable JWT issued from hollowgate %G");
    const std::string participant = jwt.getGenericStringParameter("participantGuid");
    if (participant.empty())
        return fail("Join success response JWT with no participant guid from hollowgate %G");
    // The trace header becomes "Join call:" followed by the participant guid text taken from the
    // token.
    forwardResponse(logger, event, {"type : join success response"}, {{TRACE_HEADER, "Join call:" + participant}});
}

void H2LHandler::operator()(JoinRedirectResponseReceived event)
{
    const uint32_t requestId = event.message->getRequestId();
    guarded(requestId, [&] { handleJoinRedirect(event); });
}

// Resends a copy of the pending join to the peer the redirect names, counting redirects per
// request. When the count passes MAX_JOIN_REDIRECTS, the copy fails or the send to the named peer
// fails, the pending entry is dropped and the browser gets a 503 naming the join kind.
void H2LHandler::handleJoinRedirect(JoinRedirectResponseReceived& event)
{
    ::LoggingInterface* logger = m_connection->m_logger.get();
    const uint32_t requestId = event.message->getRequestId();
    const ZqGuid tracing = event.message->getTracingGuid();
    if (!zq_guid_null(&tracing) && logger)
        logger->messageLog(LOG_LEVEL_TRACE, "[%G] Had redirect response from hollowgate %G", &tracing, &event.peerId);
    // Redirects for joins no longer pending, whether already answered or dropped, are ignored, and
    // no response is sent for them here.
    auto kept = m_connection->m_pendingJoins.find(requestId);
    if (kept == m_connection->m_pendingJoins.end())
        return;
    const char* kind = joinKind(*kept->second.request);
    // Servers redirecting to one another must not keep a join bouncing for ever.
    bool resent = false;
    // The counter starts at 0 in forwardJoinRequest and is incremented before the test. With a
    // limit of N, the first N redirects resend and redirect N+1 ends the join; were the limit 2,
    // the third redirect would answer 503.
    if (++kept->second.redirects <= HollowgateConnectionImpl::MAX_JOIN_REDIRECTS) {
        // A copy is sent so that the original stays in m_pendingJoins for any later redirect.
        std::unique_ptr<H2LProtocol::L2H::JoinRequest> copy = copyJoin(*kept->second.request);
        resent = copy && m_connection->forwardRequestToNamedPeer(kind, std::move(copy),
                                                                 event.message->getChosenHollowgate());
    }
    if (!resent) {
        m_connection->m_pendingJoins.erase(requestId);
        if (modules.fastCgi)
            modules.fastCgi->sendPlainResponse(requestId, 503, joinFailureText(kind));
    }
}

// Not guarded, since it answers no browser request itself. Unknown request ids are ignored.
// Otherwise the verdict is stored, and every request waiting on the same JWT id, not only the one
// that sent the query, is run again.
void H2LHandler::operator()(JwtValidationQueryResponseReceived event)
{
    const uint32_t requestId = event.message->getRequestId();
    auto query = m_connection->m_jwtQueries.find(requestId);
    if (query == m_connection->m_jwtQueries.end())
        return;
    const ZqGuid jwtId = query->second.jwtId;
    if (modules.authenticationHandler)
        modules.authenticationHandler->updateJwtValidity(jwtId, event.message->getJwtValid());
    // The tables are cleared first so a request that queries again starts afresh.
    for (uint32_t waiter : m_connection->takeJwtWaiters(jwtId)) {
        if (modules.fastCgi)
            modules.fastCgi->reprocessRequest(waiter);
    }
}

// Invalidation replies are forwarded as they are; the validity table is changed only by
// InvalidatedJwtsNotification.
void H2LHandler::operator()(JwtInvalidationResponseReceived event)
{
    const uint32_t requestId = event.message->getRequestId();
    guarded(requestId,
            [&] { forwardResponse(m_connection->m_logger.get(), event, {"type : jwt invalidate response"}, {}); });
}

// Each listed id is marked invalid; no reply is sent.
void H2LHandler::operator()(InvalidatedJwtsNotificationReceived event)
{
    if (!modules.authenticationHandler)
        return;
    for (const ZqGuid& jwtId : event.message->getInvalidatedJwtIds())
        modules.authenticationHandler->updateJwtValidity(jwtId, false);
}

// Chunks for an upload the store does not know under this name and peer, or whose buffer has no
// data, are dropped silently.
void H2LHandler::operator()(FileUploadReceived event)
{
    if (!modules.fileStore)
        return;
    const std::string name = event.message->getFileName();
    const auto buffer = modules.fileStore->getFileUpload(name, event.peerId);
    if (!buffer || buffer->data == nullptr)
        return;
    // Bounded by the size announced to the store, not the size the chunk claims.
    event.message->saveData(buffer->data, buffer->length);
    // The store is told only on the last chunk; earlier chunks just fill the buffer.
    if (event.message->getLastChunk())
        modules.fileStore->fileUploadComplete(name, event.peerId);
}

// Data for a participant the websocket module cannot deliver to, or that arrives with no websocket
// module, is answered with a WebSocketUnroutableMessage to the sending peer.
void H2LHandler::operator()(WebSocketDataMessageReceived event)
{
    const ZqGuid participant = event.message->getParticipantGuid();
    if (modules.websocket && modules.websocket->forwardData(participant, std::move(event.message->takeData())))
        return;
    auto unroutable = std::make_unique<H2LProtocol::L2H::WebSocketUnroutableMessage>();
    unroutable->setParticipantGuid(participant);
    // Only H2L exceptions from sending are caught and logged, so the handler returns normally
    // after a failed send.
    try {
        if (m_connection->m_service)
            m_connection->m_service->sendMessage(std::move(unroutable), event.peerId);
    } catch (const H2LExceptions::Exception& error) {
        if (m_connection->m_logger)
            m_connection->m_logger->messageLog(LOG_LEVEL_ERROR, "Failed to send websocket unroutable:%s",
                                               error.what());
    }
}

void H2LHandler::operator()(WebSocketUnroutableMessageReceived event)
{
    if (modules.websocket)
        modules.websocket->websocketUnroutable(event.message->getParticipantGuid());
}

void H2LHandler::operator()(WebSocketActivationStatusMessageReceived event)
{
    if (modules.websocket)
        modules.websocket->websocketActivationState(event.message->getParticipantGuid(),
                                                    event.message->getActivated());
}

// Pubsub events are passed on with the sender's peer id along with the call guid and path the
// message names.
void H2LHandler::operator()(PubsubConfigureReceived event)
{
    if (modules.pubsub)
        modules.pubsub->pubsubConfigureReceived(event.peerId, event.message->getCallGuid(), event.message->getPath(),
                                                event.message->getCacheMessages());
}

void H2LHandler::operator()(PubsubItemReceived event)
{
    if (modules.pubsub)
        modules.pubsub->pubsubItemReceived(event.peerId, event.message->getCallGuid(), event.message->getPath(),
                                           event.message->getItemId(), std::move(event.message->takeItemInfo()));
}

void H2LHandler::operator()(PubsubItemRemovedReceived event)
{
    if (modules.pubsub)
        modules.pubsub->pubsubItemDeleted(event.peerId, event.message->getCallGuid(), event.message->getPath(),
                                          event.message->getItemId());
}

} // namespace Client::Backend::HollowgateConnection
