/*
 * Builds each request's identity state from its FastCGI parameters, and decides whether the
 * request may reach its handler. handleHeader is given each parameter in turn. A Bearer token
 * fills the username, token id, issuer, guest flag and trace GUID. The authorizing URI keeps only
 * its text after "/api". getHeaderResponse reads only those fields, so it gives a sound answer
 * only after all parameters have been handled. The file also holds the shared logger slot and the
 * helpers for plain-text answers and the single sign-on Refresh header.
 */
#include "clients/backend/fastcgi/header_data.h"

#include <string_view>

#include "clients/backend/modules/backend_modules.h"
#include "clients/backend/util/jwt_claims.h"
#include "common/logging/logging_interface.h"
#include "protocols/jwt/jwt.h"

namespace Client::Backend::FastCgi {

const char* const NO_IDENTITY_TEXT = "No verifiable identity provided";

// Returns a reference to a function-local static, so assigning through it replaces the logger for
// every later caller. It stays empty until something assigns it.
std::shared_ptr<::LoggingInterface>& moduleLogger()
{
    static std::shared_ptr<::LoggingInterface> logger;
    return logger;
}

namespace {

std::shared_ptr<::LoggingInterface> fastCgiLogger()
{
    // Returns a copy of the shared pointer, so the caller keeps the logger alive while using it
    // even if the slot is reset meanwhile.
    return moduleLogger();
}

} // namespace

void setPlainResponse(::FastCgi::Response* response, uint16_t code, const char* text)
{
    response->setResponse(code, text, ::FastCgi::CONTENT_TYPE_PLAIN_TEXT);
}

void ClientBackendHeaderData::handleHeader(const char* name, size_t nameLength, const char* value,
                                           size_t valueLength)
{
    const std::string_view key(name, nameLength);
    const std::string_view text(value, valueLength);
    if (key == "HTTP_AUTHORIZATION") {
        // A value of seven characters or fewer, or one not starting with "Bearer", is ignored and
        // leaves the request without identity. For "Bearer abc" the token loaded is "abc", taken
        // from index 7 on.
        if (text.size() <= 7 || text.substr(0, 6) != "Bearer")
            return;
        Jwt::Jwt jwt;
        // Claims that are not an object count as a token that does not load.
        if (!Util::loadJwt(jwt, std::string(text.substr(7)))) {
            if (auto logger = fastCgiLogger())
                logger->messageLog(LOG_LEVEL_INFO, "failed to load JWT from HTTP_AUTHORIZATION header");
            return;
        }
        // Only the handler's verification fills the username. With no handler it stays empty, and
        // getHeaderResponse then lets the request through as anonymous.
        if (modules.authenticationHandler)
            modules.authenticationHandler->verifyIdentity(&m_username, jwt);
        m_jwtId = jwt.getJwtId();
        ZqGuid issuer{};
        // An issuer that is not GUID text leaves m_issuer as it was.
        if (zq_guid_from_string(&issuer, jwt.getIssuer()))
            m_issuer = issuer;
        m_guest = jwt.getGenericBoolParameter("guest");
        // A trace GUID is generated only when the token's "trace" claim is true. Otherwise it
        // stays null, and the handlers skip their trace logging.
        if (jwt.getGenericBoolParameter("trace"))
            zq_guid_generate(&m_traceGuid);
        return;
    }
    if (key == "HTTP_AUTHORIZING_URI") {
        // Only values starting with "/api" are kept, and the prefix is removed: "/api/meetings" is
        // stored as "/meetings". Any other value leaves the field empty.
        if (text.size() >= 4 && text.substr(0, 4) == "/api")
            m_authorizingUri = std::string(text.substr(4));
    }
}

int ClientBackendHeaderData::getHeaderResponse(::FastCgi::Response* response, uint32_t requestId) const
{
    // Anonymous and guest requests skip the issuer check and pass with 0.
    if (m_username.empty() || m_guest)
        return 0;
    ZqGuid jwtId{};
    // A token id that is not GUID text cannot be checked with the issuer, so the request is
    // refused just like an invalid token.
    if (!zq_guid_from_string(&jwtId, m_jwtId) || !modules.authenticationHandler) {
        setPlainResponse(response, 401, NO_IDENTITY_TEXT);
        return 1;
    }
    const JwtVerificationStatus status =
        modules.authenticationHandler->checkJwtValidity(jwtId, m_issuer, m_traceGuid, requestId, m_username);
    // Valid gives 0 and leaves the response untouched. A sent query gives 2. A refusal or an
    // unsent query writes 401 and gives 1.
    switch (status) {
    case JWT_VALID:
        return 0;
    case JWT_QUERY_SENT:
        return 2;
    case JWT_NOT_VALID:
    case JWT_QUERY_NOT_SENT:
        setPlainResponse(response, 401, NO_IDENTITY_TEXT);
        return 1;
    }
    // Reached only when the status is outside the four enumerated cases.
    if (auto logger = fastCgiLogger())
        logger->messageLog(LOG_LEVEL_ERROR, "Unexpected JWT verification status");
    setPlainResponse(response, 500, "Unexpected JWT verification status");
    return 1;
}

// Error with tracing gives "0;url=/?ssoError&trace=true". Success with tracing gives
// "0;url=/?trace=true". The query flag picks "?" or "&", so only the first parameter opens with
// "?". Any state other than error or success counts as a login failure.
void addSSORefreshHeader(::FastCgi::Response& response, SSO_RESPONSE_STATE state, bool trace)
{
    static const std::string base = "0;url=/";
    std::string value = base;
    bool query = false;
    if (state == SSO_RESPONSE_ERROR) {
        value += "?ssoError";
        query = true;
    } else if (state != SSO_RESPONSE_SUCCESS) {
        value += "?ssoLoginFailure";
        query = true;
    }
    if (trace)
        value += query ? "&trace=true" : "?trace=true";
    response.headers.emplace_back("Refresh", value);
}

} // namespace Client::Backend::FastCgi
