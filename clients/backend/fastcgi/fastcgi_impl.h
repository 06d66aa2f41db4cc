// The FastCGI module: the server through which the outside web server hands
// over the browser API under "/api".
#pragma once

#include <memory>

#include "clients/backend/modules/backend_modules.h"
#include "protocols/include/fastcgi.h"

namespace Client::Backend {

namespace FastCgi {

// Requests beyond this get the web server's own 413; the template's
// client_max_body_size matches it.
constexpr size_t MAX_REQUEST_BYTES = 4 * 1024 * 1024;

class FastCgiImpl : public FastCgiInterface
{
public:
    ~FastCgiImpl() override;
    bool startServer(AsyncServicePtr service, uint16_t port, const ZqGuid& gatewayId) override;
    void stop() override;

    ::FastCgi::Server* server() const { return m_server.get(); }

private:
    std::shared_ptr<::LoggingInterface> m_logger;
    std::shared_ptr<::FastCgi::Server> m_server;
    ZqGuid m_gatewayId{};
};

} // namespace FastCgi

std::unique_ptr<FastCgiInterface> createFastCgi();

} // namespace Client::Backend
