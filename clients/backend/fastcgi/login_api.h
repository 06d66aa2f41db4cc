// Signing in (user name and password, or the two single sign-on steps) and
// signing out. The gateway decides no login itself: a conference server does.
#pragma once

#include "clients/backend/fastcgi/header_data.h"
#include "clients/backend/modules/backend_modules.h"

namespace Client::Backend::FastCgi {

class AuthenticationApiHandler : public ::FastCgi::ApiHandlerResponder<ClientBackendHeaderData>
{
public:
    AuthenticationApiHandler();
    bool handlesThisRequest(const ::FastCgi::Request& request) const override;

    // True when a login may go on; otherwise the refusal is in the response.
    static bool checkLoginAllowed(::FastCgi::Response* response, bool isSso);
};

class DeleteSessionHandler : public ::FastCgi::SimpleApiHandler<ClientBackendHeaderData>
{
public:
    DeleteSessionHandler() : SimpleApiHandler({"session"}) {}
    void deleteFn(const ::FastCgi::Request& request, const ClientBackendHeaderData& data, uint32_t requestId,
                  ::FastCgi::Response* response) override;
};

// A FastCGI request and its answer as the single sign-on flow sees them; both
// live only for one responder call.
class FastCgiSSORequest : public SSORequest
{
public:
    FastCgiSSORequest(const ::FastCgi::Request& request, uint32_t requestId) : m_request(request), m_id(requestId) {}
    std::string getRequestData() const override { return m_request.getRequestData(); }
    IpAddress getRemoteAddr() const override { return m_request.getRemoteAddr(); }
    uint32_t getHandle() const override { return m_id; }

private:
    const ::FastCgi::Request& m_request;
    uint32_t m_id;
};

class FastCgiSSOResponse : public SSOResponse
{
public:
    explicit FastCgiSSOResponse(::FastCgi::Response* response) : m_response(response) {}
    void setResponse(uint16_t status, const char* text) override;
    void setJsonResponse(uint16_t status, nlohmann::json&& body) override;
    void notifyForwardedToServer() override { m_response->code = 0; }

private:
    ::FastCgi::Response* m_response;
};

} // namespace Client::Backend::FastCgi
