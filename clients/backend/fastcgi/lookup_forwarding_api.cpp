/*
 * Serves the conference lookup API and forwards other requests whose first URI token names a
 * service seen on the conference-server connection. postFn accepts a JSON body with exactly one of
 * numericId and uri, plus an optional passcode and secret. It forwards these as a lookup message,
 * adding the username when the caller has one. ForwardingApiHandler takes a request only when its
 * first token is not one of the gateway's own API names. It then copies the method, URI, query,
 * body, username and authorizing URI into an API request, and answers with a specific HTTP status
 * when a field cannot be carried. Both paths set response code 0 once the message is sent.
 */
#include "clients/backend/fastcgi/lookup_forwarding_api.h"

#include "clients/backend/fastcgi/fastcgi_impl.h"
#include "clients/backend/fastcgi/request_body.h"
#include "common/http_methods/zq_http_method.h"
#include "common/logging/logging_interface.h"
#include "protocols/h2l/msgs/h2l_exceptions.h"
#include "protocols/h2l/msgs/msg_api_request.h"
#include "protocols/h2l/msgs/msg_conference_lookup.h"

namespace Client::Backend::FastCgi {

void ConferenceLookupApiHandler::postFn(const ::FastCgi::Request& request, const ClientBackendHeaderData& data,
                                        uint32_t requestId, ::FastCgi::Response* response)
{
    addTracingToResponse(response, data.m_traceGuid);
    if (!modules.configuration || !modules.configuration->isSet())
        return setPlainResponse(response, 503, NOT_RECEIVED_TEXT);
    if (request.getRequestData().empty())
        return setPlainResponse(response, 400, "No request data");
    const std::optional<nlohmann::json> body = parseRequestBody(request.getRequestData());
    if (!body)
        return setPlainResponse(response, 400, "Could not parse request");

    const auto logger = moduleLogger();
    // The token's trace GUID takes precedence. Only without one may the body's "trace" flag start
    // tracing, and the new GUID is then added to the response too.
    ZqGuid tracing = data.m_traceGuid;
    if (zq_guid_null(&tracing)) {
        if (isTrue(*body, "trace")) {
            zq_guid_generate(&tracing);
            addTracingToResponse(response, tracing);
            if (logger)
                logger->messageLog(LOG_LEVEL_INFO, "[%G] New conference lookup request from %I:%u", &tracing,
                                   &request.getRemoteAddr(), unsigned(request.getRemotePort()));
        }
    } else if (logger) {
        logger->messageLog(LOG_LEVEL_INFO, "[%G] New conference lookup request from session %s", &tracing,
                           data.m_jwtId.c_str());
    }

    auto numericId = optionalString(*body, "numericId");
    auto uri = optionalString(*body, "uri");
    // numericId and uri exclude each other, and one of them is required. Having both and having
    // neither each get their own 400.
    if (numericId && uri)
        return setPlainResponse(response, 400, "You cannot supply both numeric id and uri");
    if (!numericId && !uri)
        return setPlainResponse(response, 400, "No numeric id or uri provided");
    auto passcode = optionalString(*body, "passcode");
    auto secret = optionalString(*body, "secret");

    auto lookup = std::make_unique<H2LProtocol::L2H::ConferenceLookupRequest>();
    lookup->setRequestId(requestId);
    lookup->setTracingGuid(tracing);
    try {
        // Any verified username, guest tokens included, goes with the lookup. Anonymous lookups
        // carry none.
        if (!data.m_username.empty())
            lookup->setUsername(data.m_username);
        if (uri)
            lookup->setUri(std::move(*uri));
        if (numericId)
            lookup->setNumericId(std::move(*numericId));
        if (passcode) {
            lookup->setPasscode(std::move(*passcode));
            lookup->setPasscodeProvided(true);
        }
        if (secret)
            lookup->setSecret(std::move(*secret));
    } catch (const H2LExceptions::MessageException&) {
        return setPlainResponse(response, 400, "Invalid Conference Lookup request");
    }
    std::string note;
    if (!modules.hollowgateConnection ||
        !modules.hollowgateConnection->sendConferenceLookupRequest(std::move(lookup), &note))
        return setPlainResponse(response, 503, "Can't forward Conference Lookup request");
    response->code = 0;
}

// An exact, case-sensitive match against the first URI token: "auth" matches, but "Auth" does not.
bool isFixedApiName(const std::string& token)
{
    static const char* const fixed[] = {"auth", "session", "join", "lookup", "bridge", "v1", "configuration"};
    for (const char* name : fixed)
        if (token == name)
            return true;
    return false;
}

bool ForwardingApiHandler::handlesThisRequest(const ::FastCgi::Request& request) const
{
    const auto& tokens = request.getUriTokens();
    // A service named like one of our own APIs must not shadow it.
    return !tokens.empty() && !isFixedApiName(tokens.front()) && modules.hollowgateConnection &&
           modules.hollowgateConnection->hasSeenService(tokens.front());
}

bool ForwardingApiHandler::handleRequest(const ::FastCgi::Request& request, uint32_t requestId,
                                         ::FastCgi::Response* response)
{
    // The static_cast relies on the header data being a ClientBackendHeaderData, which is what
    // ClientBackendHeaderDataFactory creates.
    const auto& data = static_cast<const ClientBackendHeaderData&>(*request.getHeaderData());
    const ZqGuid& tracing = data.m_traceGuid;
    const bool traced = !zq_guid_null(&tracing);
    // The logger is fetched only for traced requests, so untraced requests write no log lines in
    // this method.
    const auto logger = traced ? moduleLogger() : nullptr;
    addTracingToResponse(response, tracing);

    auto forwarded = std::make_unique<H2LProtocol::L2H::ApiRequest>();
    forwarded->setRequestId(requestId);
    if (traced) {
        forwarded->setTracingGuid(tracing);
        if (logger)
            logger->messageLog(LOG_LEVEL_INFO, "[%G] New API request from session %s", &tracing, data.m_jwtId.c_str());
    }
    // Only signed-in users reach the conference servers' own APIs; a guest
    // token must not act under its subject.
    if (!data.hasIdentity()) {
        setPlainResponse(response, 401, NO_IDENTITY_TEXT);
        return true;
    }
    if (!modules.configuration || !modules.configuration->isSet()) {
        setPlainResponse(response, 503, NOT_RECEIVED_TEXT);
        return true;
    }
    if (!modules.configuration->getConfigValue("public.userPortalEnabled", false)) {
        setPlainResponse(response, 404, "Feature not enabled");
        return true;
    }
    try {
        forwarded->setUsername(data.m_username);
    } catch (const H2LExceptions::MessageException&) {
        if (logger)
            logger->messageLog(LOG_LEVEL_INFO, "[%G] Bad identity provided", &tracing);
        setPlainResponse(response, 401, "Bad verifiable identity provided");
        return true;
    }
    // The full URI is forwarded, not just its tokens. A length the message refuses gives 414.
    const std::string uri = request.getFullUri();
    try {
        forwarded->setRequestUri(uri);
    } catch (const H2LExceptions::MessageException&) {
        if (logger)
            logger->messageLog(LOG_LEVEL_INFO, "[%G] URI too long: %zu", &tracing, uri.size());
        setPlainResponse(response, 414, "URI Too Long");
        return true;
    }
    const std::string& query = request.getQueryString();
    // An oversized query string is dropped with a log line, and the request goes on without it.
    // Unlike the other fields, it never causes a refusal.
    if (!query.empty()) {
        try {
            forwarded->setRequestQueryString(query);
        } catch (const H2LExceptions::MessageException&) {
            if (logger)
                logger->messageLog(LOG_LEVEL_INFO, "[%G] Ignoring Query string, which is too long (%zu)", &tracing,
                                   query.size());
        }
    }
    const ZqHttpMethod::HttpMethod method = ZqHttpMethod::getMethodFromString(request.getMethod());
    try {
        // Unknown methods and TRACE are refused with 405 through the same catch as a method the
        // message rejects.
        if (method == ZqHttpMethod::HTTP_METHOD_NONE || method == ZqHttpMethod::HTTP_METHOD_TRACE)
            throw H2LExceptions::MalformedMessage("method");
        forwarded->setRequestMethod(method);
    } catch (const H2LExceptions::MessageException&) {
        if (logger)
            logger->messageLog(LOG_LEVEL_INFO, "[%G] Invalid method: %s", &tracing, request.getMethod().c_str());
        setPlainResponse(response, 405, "Method not allowed");
        return true;
    }
    try {
        // The content type and the body share one catch, so an overlong content type is also
        // answered with 413.
        forwarded->setRequestContentType(request.getRequestContentType());
        forwarded->setRequestBody(request.getRequestData());
    } catch (const H2LExceptions::MessageException&) {
        if (logger)
            logger->messageLog(LOG_LEVEL_INFO, "[%G] Payload too large: %d", &tracing,
                               int(request.getRequestData().size()));
        setPlainResponse(response, 413, "Payload Too Large");
        return true;
    }
    if (logger)
        logger->messageLog(LOG_LEVEL_INFO, "[%G] forwarding %s request to %s", &tracing, request.getMethod().c_str(),
                           uri.c_str());
    try {
        // This is the authorizing URI's text after "/api", or empty when the parameter was absent
        // or lacked that prefix. A length the message refuses gives 431.
        forwarded->setAuthorizationUri(data.m_authorizingUri);
    } catch (const H2LExceptions::MessageException&) {
        if (logger)
            logger->messageLog(LOG_LEVEL_INFO, "[%G] Authorizing-uri too long: %d", &tracing,
                               int(data.m_authorizingUri.size()));
        setPlainResponse(response, 431, "Authorizing-uri too long");
        return true;
    }
    std::string note;
    if (!modules.hollowgateConnection ||
        !modules.hollowgateConnection->forwardApiRequest(std::move(forwarded), request.getUriTokens().front(), &note)) {
        setPlainResponse(response, 503, "Can't forward API request");
        return true;
    }
    response->code = 0;
    // This is the only false return, reached after a successful forward. Every refusal above
    // returns true with its answer already written.
    return false;
}

} // namespace Client::Backend::FastCgi
