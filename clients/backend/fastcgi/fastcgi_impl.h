// The FastCGI module: the server through which the outside web server hands
// over the browser API under "/api", and the writers that turn conference
// servers' replies into answers to the parked browser requests.
#pragma once

#include <memory>

#include "clients/backend/modules/backend_modules.h"
#include "protocols/include/fastcgi.h"

namespace Client::Backend {

namespace FastCgi {

// Requests beyond this get the web server's own 413; the template's
// client_max_body_size matches it.
constexpr size_t MAX_REQUEST_BYTES = 4 * 1024 * 1024;

// Lifetime of the single sign-on login cookie.
constexpr unsigned SSO_COOKIE_MAX_AGE_SECONDS = 300;

// Adds "Tracing:<guid>" to the "Zul_Trace" header, after ", " when there is one.
void addTracingToResponse(::FastCgi::Response* response, const ZqGuid& guid);

class FastCgiImpl : public FastCgiInterface
{
public:
    ~FastCgiImpl() override;
    bool startServer(AsyncServicePtr service, uint16_t port, const ZqGuid& gatewayId) override;
    void stop() override;
    void setDebugInfo(uint32_t requestId, const std::string& text) override;
    bool sendServerFailure(uint32_t requestId) override;
    bool sendResponse(std::unique_ptr<H2LProtocol::H2L::ApiResponse> reply, const ResponseHeaders& headers) override;
    bool sendResponse(std::unique_ptr<H2LProtocol::H2L::AuthResponse> reply, const ResponseHeaders& headers) override;
    bool sendResponse(std::unique_ptr<H2LProtocol::H2L::JoinSuccessResponse> reply,
                      const ResponseHeaders& headers) override;
    bool sendResponse(std::unique_ptr<H2LProtocol::H2L::JoinFailResponse> reply,
                      const ResponseHeaders& headers) override;
    bool sendResponse(std::unique_ptr<H2LProtocol::H2L::ConferenceLookupSuccess> reply,
                      const ResponseHeaders& headers) override;
    bool sendResponse(std::unique_ptr<H2LProtocol::H2L::ConferenceLookupFailure> reply,
                      const ResponseHeaders& headers) override;
    bool sendResponse(std::unique_ptr<H2LProtocol::H2L::JwtInvalidationResponse> reply,
                      const ResponseHeaders& headers) override;
    void reprocessRequest(uint32_t requestId) override;
    bool sendPlainResponse(uint32_t requestId, uint16_t code, const char* text) override;

    // For tests: a server stand-in that records the answers.
    void useServerForTesting(std::shared_ptr<::FastCgi::Server> server) { m_server = std::move(server); }
    // For tests: a handler registered with the others when the server starts.
    void addHandlerForTesting(std::unique_ptr<::FastCgi::ApiHandler> handler)
    {
        m_extraHandlers.push_back(std::move(handler));
    }

private:
    // Tracing header, then the server; a reply the JSON writer refuses answers 500.
    bool finish(uint32_t requestId, const ZqGuid& tracing, ::FastCgi::Response& response);

    std::shared_ptr<::LoggingInterface> m_logger;
    std::shared_ptr<::FastCgi::Server> m_server;
    ZqGuid m_gatewayId{};
    std::vector<std::unique_ptr<::FastCgi::ApiHandler>> m_extraHandlers;
};

} // namespace FastCgi

std::unique_ptr<FastCgiInterface> createFastCgi();

} // namespace Client::Backend
