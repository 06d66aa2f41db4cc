/*
 * Implements the FastCGI module. startServer creates the server under /api, wraps each built-in
 * API handler in GuardedHandler, registers them followed by any queued test handlers, and starts
 * listening. When a conference server's reply arrives, a sendResponse overload turns it into a
 * FastCGI response for the browser request with that reply's id. Most answers go through finish,
 * which appends the trace id and sends. An exception from the JSON writer instead gives a bare
 * 500. The logger is shared through moduleLogger() from startServer until stop.
 */
#include "clients/backend/fastcgi/fastcgi_impl.h"

#include "clients/backend/fastcgi/configuration_api.h"
#include "clients/backend/fastcgi/guarded_handler.h"
#include "clients/backend/fastcgi/header_data.h"
#include "clients/backend/fastcgi/join_api.h"
#include "clients/backend/fastcgi/login_api.h"
#include "clients/backend/fastcgi/lookup_forwarding_api.h"

#include <nlohmann/json.hpp>

#include "common/logging/logging_interface.h"
#include "protocols/h2l/msgs/msg_api_response.h"
#include "protocols/h2l/msgs/msg_authentication.h"
#include "protocols/h2l/msgs/msg_conference_lookup.h"
#include "protocols/h2l/msgs/msg_join_response.h"
#include "protocols/h2l/msgs/msg_jwt_invalidation_response.h"

namespace Client::Backend::FastCgi {

void addTracingToResponse(::FastCgi::Response* response, const ZqGuid& guid)
{
    // A null trace id adds nothing. An existing trace header is extended instead of duplicated:
    // value "X" becomes "X, Tracing:<guid>". Only the first matching header changes.
    if (zq_guid_null(&guid))
        return;
    const std::string tracing = "Tracing:" + zq_guid_to_std_string(&guid);
    for (auto& [name, value] : response->headers) {
        if (name == TRACE_HEADER_NAME) {
            value += ", " + tracing;
            return;
        }
    }
    response->headers.emplace_back(TRACE_HEADER_NAME, tracing);
}

FastCgiImpl::~FastCgiImpl()
{
    stop();
}

bool FastCgiImpl::startServer(AsyncServicePtr service, uint16_t port, const ZqGuid& gatewayId)
{
    // Stored before the handlers are built, because the debug and v1 handlers copy it.
    m_gatewayId = gatewayId;
    if (modules.logging)
        m_logger = modules.logging->createLogger("FASTCGI");
    // GuardedHandler logs caught exceptions through moduleLogger(), so it must be set before any
    // handler runs.
    moduleLogger() = m_logger;
    m_server = ::FastCgi::createServer(std::make_unique<ClientBackendHeaderDataFactory>(), m_logger, "/api",
                                       MAX_REQUEST_BYTES);
    // On failure nothing is registered and the test handlers stay queued.
    if (!m_server)
        return false;
    // Every built-in handler is wrapped, so a body over its path's limit answers 413 and an
    // exception inside it answers 500.
    m_server->addApiHandler(std::make_unique<GuardedHandler<AuthenticationApiHandler>>());
    m_server->addApiHandler(std::make_unique<GuardedHandler<DeleteSessionHandler>>());
    m_server->addApiHandler(std::make_unique<GuardedHandler<ForwardingJoinCallHandler>>());
    m_server->addApiHandler(std::make_unique<GuardedHandler<ForwardingApiHandler>>());
    m_server->addApiHandler(std::make_unique<GuardedHandler<ConferenceLookupApiHandler>>());
    m_server->addApiHandler(std::make_unique<GuardedHandler<DebugApiHandler>>(m_gatewayId, m_server.get()));
    m_server->addApiHandler(std::make_unique<GuardedHandler<RidgeWaterCompatibilityApiHandler>>(m_gatewayId));
    m_server->addApiHandler(std::make_unique<GuardedHandler<ConfigurationApiHandler>>());
    // Test handlers are added unwrapped, after the built-in ones. The list is then cleared so its
    // moved-from pointers are not registered again.
    for (auto& handler : m_extraHandlers)
        m_server->addApiHandler(std::move(handler));
    m_extraHandlers.clear();
    return m_server->start(service, port);
}

void FastCgiImpl::stop()
{
    if (m_logger)
        m_logger->messageLog(LOG_LEVEL_INFO, "Stopping...");
    // Releases this module's server reference before clearing the shared and own loggers. The
    // destructor calls stop as well.
    m_server.reset();
    moduleLogger().reset();
    m_logger.reset();
}

void FastCgiImpl::setDebugInfo(uint32_t requestId, const std::string& text)
{
    if (m_server)
        m_server->setDebugInfo(requestId, text);
}

bool FastCgiImpl::sendServerFailure(uint32_t requestId)
{
    // Fixed plain-text 500, sent without the caller's headers or tracing.
    return sendPlainResponse(requestId, 500, "Internal server error");
}

bool FastCgiImpl::sendPlainResponse(uint32_t requestId, uint16_t code, const char* text)
{
    // With no server, whether before start or after stop, nothing is sent and false is returned;
    // setDebugInfo and reprocessRequest are likewise no-ops.
    if (!m_server)
        return false;
    ::FastCgi::Response response;
    response.setResponse(code, text, ::FastCgi::CONTENT_TYPE_PLAIN_TEXT);
    return m_server->sendResponse(requestId, response);
}

void FastCgiImpl::reprocessRequest(uint32_t requestId)
{
    if (m_server)
        m_server->reprocess(requestId);
}

bool FastCgiImpl::finish(uint32_t requestId, const ZqGuid& tracing, ::FastCgi::Response& response)
{
    if (!m_server)
        return false;
    if (!zq_guid_null(&tracing))
        addTracingToResponse(&response, tracing);
    return m_server->sendResponse(requestId, response);
}

namespace {

// The three replies a conference server words itself pass through as sent.
template <class Reply>
::FastCgi::Response copiedResponse(Reply& reply, const ResponseHeaders& headers)
{
    ::FastCgi::Response response;
    // Status, content type and body are taken from the reply unchanged; only the caller's headers
    // are added.
    response.code = reply.getResponseCode();
    response.contentType = std::move(reply.takeResponseContentType());
    response.body = std::move(reply.takeResponseBody());
    response.headers = headers;
    return response;
}

} // namespace

bool FastCgiImpl::sendResponse(std::unique_ptr<H2LProtocol::H2L::ApiResponse> reply, const ResponseHeaders& headers)
{
    ::FastCgi::Response response = copiedResponse(*reply, headers);
    // The reply is still owned here after copiedResponse, so its request id and trace id are read
    // afterwards.
    return finish(reply->getRequestId(), reply->getTracingGuid(), response);
}

bool FastCgiImpl::sendResponse(std::unique_ptr<H2LProtocol::H2L::JoinFailResponse> reply,
                               const ResponseHeaders& headers)
{
    ::FastCgi::Response response = copiedResponse(*reply, headers);
    return finish(reply->getRequestId(), reply->getTracingGuid(), response);
}

bool FastCgiImpl::sendResponse(std::unique_ptr<H2LProtocol::H2L::ConferenceLookupFailure> reply,
                               const ResponseHeaders& headers)
{
    ::FastCgi::Response response = copiedResponse(*reply, headers);
    return finish(reply->getRequestId(), reply->getTracingGuid(), response);
}

bool FastCgiImpl::sendResponse(std::unique_ptr<H2LProtocol::H2L::JwtInvalidationResponse> reply,
                               const ResponseHeaders& headers)
{
    ::FastCgi::Response response;
    // Only the invalidation flag decides the answer: true gives 200, false gives 503, both as
    // plain text.
    if (reply->getJwtInvalidated())
        response.setResponse(200, "Sign out successful", ::FastCgi::CONTENT_TYPE_PLAIN_TEXT);
    else
        response.setResponse(503, "Could not sign out", ::FastCgi::CONTENT_TYPE_PLAIN_TEXT);
    response.headers = headers;
    return finish(reply->getRequestId(), reply->getTracingGuid(), response);
}

bool FastCgiImpl::sendResponse(std::unique_ptr<H2LProtocol::H2L::JoinSuccessResponse> reply,
                               const ResponseHeaders& headers)
{
    ::FastCgi::Response response;
    response.headers = headers;
    // dump() throws on strings the JSON writer rejects, such as invalid UTF-8. That answer is a
    // 500 without the caller's headers or tracing.
    try {
        nlohmann::json body = nlohmann::json::object();
        body["jwt"] = reply->getJwt();
        body["turnServers"] = nlohmann::json::array();
        for (const auto& turn : reply->getTurnServers()) {
            // Each TURN server becomes one object; with none, turnServers is an empty array rather
            // than absent.
            body["turnServers"].push_back({{"address", turn.getAddress()},
                                           {"password", turn.getPassword()},
                                           {"tcpPort", turn.getTcpPort()},
                                           {"udpPort", turn.getUdpPort()},
                                           {"username", turn.getUsername()}});
        }
        response.setJsonResponse(200, body.dump());
    } catch (const nlohmann::json::exception&) {
        return sendServerFailure(reply->getRequestId());
    }
    return finish(reply->getRequestId(), reply->getTracingGuid(), response);
}

bool FastCgiImpl::sendResponse(std::unique_ptr<H2LProtocol::H2L::ConferenceLookupSuccess> reply,
                               const ResponseHeaders& headers)
{
    ::FastCgi::Response response;
    response.headers = headers;
    try {
        nlohmann::json body = nlohmann::json::object();
        const nlohmann::json ivrNumbers =
            modules.configuration ? modules.configuration->getIvrNumbers() : nlohmann::json();
        // ivrNumbers is included only when non-empty: null, [] and {} are left out, as is
        // everything when there is no configuration module.
        if (!ivrNumbers.is_null() && !(ivrNumbers.is_array() && ivrNumbers.empty()) &&
            !(ivrNumbers.is_object() && ivrNumbers.empty()))
            body["ivrNumbers"] = ivrNumbers;
        body["name"] = reply->getName();
        body["numericId"] = reply->getNumericId();
        body["passcode"] = reply->getPasscode();
        body["passcodeOptional"] = reply->getPasscodeOptional();
        body["uri"] = reply->getUri();
        response.setJsonResponse(200, body.dump());
    } catch (const nlohmann::json::exception&) {
        return sendServerFailure(reply->getRequestId());
    }
    return finish(reply->getRequestId(), reply->getTracingGuid(), response);
}

bool FastCgiImpl::sendResponse(std::unique_ptr<H2LProtocol::H2L::AuthResponse> reply, const ResponseHeaders& headers)
{
    ::FastCgi::Response response;
    response.headers = headers;
    const std::string& jwt = reply->getJwt();
    const ZqGuid& tracing = reply->getTracingGuid();
    // With SSO on, the reply bypasses finish and goes straight to the server. Even a failed login
    // answers 200, with the outcome carried by the refresh header.
    if (modules.samlManager && modules.samlManager->isSSOEnabled()) {
        // The browser came from the identity provider's form: the token goes
        // into a short-lived cookie and the refresh target tells the outcome.
        if (!m_server)
            return false;
        // Tracing is added here directly, because finish is not used on this path.
        response.setJsonResponse(200, "");
        addTracingToResponse(&response, tracing);
        if (!jwt.empty()) {
            // Built once per process from the constant.
            static const std::string maxAge = std::to_string(SSO_COOKIE_MAX_AGE_SECONDS);
            response.headers.emplace_back("Set-Cookie", std::string(SSO_LOGIN_COOKIE_NAME) + "=" + jwt +
                                                            "; SameSite=Strict; Secure; Path=/; Max-Age=" + maxAge);
        }
        // The last argument tells the refresh header whether a trace id exists.
        addSSORefreshHeader(response, jwt.empty() ? SSO_RESPONSE_LOGIN_FAILURE : SSO_RESPONSE_SUCCESS,
                            !zq_guid_null(&tracing));
        return m_server->sendResponse(reply->getRequestId(), response);
    }
    try {
        // An empty token means the login failed and answers 401 with an empty JSON body; otherwise
        // the body is {"jwt": token}.
        if (jwt.empty())
            response.setJsonResponse(401, "");
        else
            response.setJsonResponse(200, nlohmann::json{{"jwt", jwt}}.dump());
    } catch (const nlohmann::json::exception&) {
        return sendServerFailure(reply->getRequestId());
    }
    return finish(reply->getRequestId(), tracing, response);
}

} // namespace Client::Backend::FastCgi

namespace Client::Backend {

std::unique_ptr<FastCgiInterface> createFastCgi()
{
    // Factory returning the concrete module behind the FastCgiInterface.
    return std::make_unique<FastCgi::FastCgiImpl>();
}

} // namespace Client::Backend
