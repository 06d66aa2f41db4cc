/*
 * Routes requests under the auth prefix to three responders and handles session deletion. The
 * responders cover password login, the single sign-on token request and the identity provider
 * response. Each login responder first calls checkLoginAllowed, which needs pushed configuration
 * and a conference-server connection, requires user portal or guest sign-in, and keeps single
 * sign-on and password login mutually exclusive. Password logins are forwarded as an auth request.
 * The single sign-on steps go to the SAML manager through FastCgiSSORequest and
 * FastCgiSSOResponse, which wrap the request and response for one call. Session deletion sends a
 * token invalidation to the conference server named as the token's issuer.
 */
#include "clients/backend/fastcgi/login_api.h"

#include "clients/backend/fastcgi/fastcgi_impl.h"
#include "clients/backend/fastcgi/request_body.h"
#include "common/logging/logging_interface.h"
#include "protocols/h2l/h2l_con_base/h2l_identity.h"
#include "protocols/h2l/msgs/h2l_exceptions.h"
#include "protocols/h2l/msgs/msg_authentication.h"
#include "protocols/h2l/msgs/msg_jwt_invalidation_request.h"

namespace Client::Backend::FastCgi {

namespace {

using Responder = ::FastCgi::ApiResponder<ClientBackendHeaderData>;

// Answers POST to auth. It reads the username and password from the JSON body and forwards them,
// with the caller's address, as an auth request.
class NormalLoginHandler : public Responder
{
public:
    NormalLoginHandler() : Responder({"auth"}) {}
    void postFn(const ::FastCgi::Request& request, const ClientBackendHeaderData&, uint32_t requestId,
                ::FastCgi::Response* response) override
    {
        if (!AuthenticationApiHandler::checkLoginAllowed(response, false))
            return;
        if (request.getRequestData().empty())
            return setPlainResponse(response, 400, "No request data");
        const std::optional<nlohmann::json> body = parseRequestBody(request.getRequestData());
        if (!body)
            return setPlainResponse(response, 400, "Couldn't parse request");

        auto login = std::make_unique<H2LProtocol::L2H::AuthRequest>();
        // The header data is unused here, so tracing comes only from the body's "trace" flag. The
        // GUID goes into both the message and the response.
        if (isTrue(*body, "trace")) {
            ZqGuid tracing{};
            zq_guid_generate(&tracing);
            login->setTracingGuid(tracing);
            addTracingToResponse(response, tracing);
            if (auto logger = moduleLogger())
                logger->messageLog(LOG_LEVEL_INFO, "[%G] New login request from %I:%u", &tracing,
                                   &request.getRemoteAddr(), unsigned(request.getRemotePort()));
        }
        auto username = optionalString(*body, "username");
        auto password = optionalString(*body, "password");
        if (!username || !password)
            return setPlainResponse(response, 400, "Request missing username/password");
        login->setRequestId(requestId);
        try {
            login->setUsername(std::move(*username));
            login->setPassword(std::move(*password));
        } catch (const H2LExceptions::MessageException&) {
            return setPlainResponse(response, 400, "Username/password too long");
        }
        login->setRemoteAddress(request.getRemoteAddr());
        std::string note;
        if (!modules.hollowgateConnection || !modules.hollowgateConnection->sendAuthRequest(std::move(login), &note))
            return setPlainResponse(response, 503, "Can't forward auth request");
        // Code 0 is set only once the auth request has been sent. Every refusal above returns with
        // its own answer written.
        response->code = 0;
    }
};

class SSOTokenRequest : public Responder
{
public:
    SSOTokenRequest() : Responder({"auth", "sso", "tokenRequest"}) {}
    void postFn(const ::FastCgi::Request& request, const ClientBackendHeaderData&, uint32_t requestId,
                ::FastCgi::Response* response) override
    {
        if (!AuthenticationApiHandler::checkLoginAllowed(response, true))
            return;
        FastCgiSSORequest ssoRequest(request, requestId);
        FastCgiSSOResponse ssoResponse(response);
        // The SAML manager answers through ssoResponse. It writes either a plain or a JSON body,
        // or sets code 0 through notifyForwardedToServer.
        modules.samlManager->generateSAMLToken(ssoRequest, ssoResponse);
    }
};

class SSOResponse : public Responder
{
public:
    SSOResponse() : Responder({"auth", "sso", "idpResponse"}) {}
    void postFn(const ::FastCgi::Request& request, const ClientBackendHeaderData&, uint32_t requestId,
                ::FastCgi::Response* response) override
    {
        if (!AuthenticationApiHandler::checkLoginAllowed(response, true))
            return;
        FastCgiSSORequest ssoRequest(request, requestId);
        FastCgiSSOResponse ssoResponse(response);
        modules.samlManager->handleSSOResponse(ssoRequest, ssoResponse);
        // Answered at once only on failure; a forwarded login is answered with its reply.
        if (response->code != 0)
            addSSORefreshHeader(*response, SSO_RESPONSE_ERROR, ssoResponse.tracing);
    }
};

bool ssoEnabled()
{
    // A missing SAML manager counts as single sign-on being disabled.
    return modules.samlManager && modules.samlManager->isSSOEnabled();
}

} // namespace

void FastCgiSSOResponse::setResponse(uint16_t status, const char* text)
{
    setPlainResponse(m_response, status, text);
}

void FastCgiSSOResponse::setJsonResponse(uint16_t status, nlohmann::json&& body)
{
    try {
        m_response->setJsonResponse(status, body.dump());
    } catch (const nlohmann::json::exception&) {
        // Text that is not UTF-8 cannot be written as JSON.
        setPlainResponse(m_response, 500, "Internal server error");
    }
}

AuthenticationApiHandler::AuthenticationApiHandler()
{
    m_responders.push_back(std::make_unique<NormalLoginHandler>());
    m_responders.push_back(std::make_unique<SSOTokenRequest>());
    m_responders.push_back(std::make_unique<SSOResponse>());
}

bool AuthenticationApiHandler::handlesThisRequest(const ::FastCgi::Request& request) const
{
    // Claims every URI whose first token is auth, so all three responder paths live under it.
    return request.uriPrefixMatches({"auth"});
}

bool AuthenticationApiHandler::checkLoginAllowed(::FastCgi::Response* response, bool isSso)
{
    // Returns 503 while the gateway lacks configuration or any conference-server connection,
    // because no login could then be decided.
    if (!modules.configuration || !modules.configuration->isSet() || !modules.hollowgateConnection ||
        !modules.hollowgateConnection->anyHollowgates()) {
        setPlainResponse(response, 503, NOT_RECEIVED_TEXT);
        return false;
    }
    // Either flag enables login. Only when both are off is the answer 404.
    if (!modules.configuration->getConfigValue("public.userPortalEnabled", false) &&
        !modules.configuration->getConfigValue("public.allowGuestJoinSignIn", false)) {
        setPlainResponse(response, 404, "Feature not enabled");
        return false;
    }
    // Only one login kind is open at a time. The single sign-on endpoints need single sign-on on,
    // and password login needs it off; both refusals are 403.
    if (isSso && !ssoEnabled()) {
        setPlainResponse(response, 403, "Feature not enabled");
        return false;
    }
    if (!isSso && ssoEnabled()) {
        setPlainResponse(response, 403, "Non-SSO login forbidden");
        return false;
    }
    return true;
}

void DeleteSessionHandler::deleteFn(const ::FastCgi::Request&, const ClientBackendHeaderData& data,
                                    uint32_t requestId, ::FastCgi::Response* response)
{
    // Guest and anonymous callers cannot delete a session. This check runs before tracing is
    // added, so this 401 carries no trace header.
    if (!data.hasIdentity())
        return setPlainResponse(response, 401, NO_IDENTITY_TEXT);
    addTracingToResponse(response, data.m_traceGuid);
    if (!modules.configuration || !modules.configuration->isSet())
        return setPlainResponse(response, 503, NOT_RECEIVED_TEXT);
    auto invalidation = std::make_unique<H2LProtocol::L2H::JwtInvalidationRequest>();
    invalidation->setRequestId(requestId);
    ZqGuid jwtId{};
    zq_guid_from_string(&jwtId, data.m_jwtId);
    invalidation->setJwtId(jwtId);
    // The invalidation is addressed to the peer named by the token's issuer, so only the server
    // that issued the token receives it.
    if (!modules.hollowgateConnection ||
        !modules.hollowgateConnection->sendJwtInvalidationRequest(std::move(invalidation),
                                                                  H2LProtocol::PeerId(data.m_issuer)))
        return setPlainResponse(response, 503, "Can't send invalidation request");
    response->code = 0;
}

} // namespace Client::Backend::FastCgi
