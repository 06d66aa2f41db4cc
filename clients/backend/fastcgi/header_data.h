// Per-request state drawn from the request's parameters: the bearer token's
// identity, its validity as its issuer sees it, and the tracing GUID.
#pragma once

#include <memory>
#include <string>

#include "common/text_utils/zq_guid.h"
#include "protocols/include/fastcgi.h"

namespace Client::Backend::FastCgi {

class ClientBackendHeaderData : public ::FastCgi::HeaderData
{
public:
    void handleHeader(const char* name, size_t nameLength, const char* value, size_t valueLength) override;
    int getHeaderResponse(::FastCgi::Response* response, uint32_t requestId) const override;

    // A verified token whose "guest" claim is not true.
    bool hasIdentity() const { return !m_username.empty() && !m_guest; }

    bool m_guest = false;
    std::string m_username;
    std::string m_jwtId;
    ZqGuid m_issuer{};
    ZqGuid m_traceGuid{};
    std::string m_authorizingUri;
};

class ClientBackendHeaderDataFactory : public ::FastCgi::HeaderDataFactory
{
public:
    std::unique_ptr<::FastCgi::HeaderData> createHeaderData() const override
    {
        return std::make_unique<ClientBackendHeaderData>();
    }
};

enum SSO_RESPONSE_STATE : uint32_t
{
    SSO_RESPONSE_ERROR = 0,
    SSO_RESPONSE_LOGIN_FAILURE = 1,
    SSO_RESPONSE_SUCCESS = 2,
};

// Adds the "Refresh" header that sends the browser back to the application.
void addSSORefreshHeader(::FastCgi::Response& response, SSO_RESPONSE_STATE state, bool trace);

// Plain-text answers written by the gateway itself.
void setPlainResponse(::FastCgi::Response* response, uint16_t code, const char* text);

extern const char* const NO_IDENTITY_TEXT; // "No verifiable identity provided"

// The "FASTCGI" logger, held from startServer to stop.
std::shared_ptr<::LoggingInterface>& moduleLogger();

} // namespace Client::Backend::FastCgi
