// The conference-server connection: the H2L server on which conference
// servers connect over mutual TLS.
#pragma once

#include <memory>

#include "clients/backend/modules/backend_modules.h"
#include "protocols/h2l/h2l_lanthorne/lanthorne_service.h"

namespace Client::Backend {

namespace HollowgateConnection {

// Events of the H2L service, handled on receipt on the loop thread.
class H2LHandler : public H2LProtocol::Lanthorne::Events::Handler
{
};

// The TLS settings of the H2L server: TLS 1.2 only, a client certificate that
// must verify against the trust bundle.
async_network::SSLContext makeServerSslContext(const SslConfig& sslConfig);

class HollowgateConnectionImpl : public HollowgateConnectionInterface
{
public:
    ~HollowgateConnectionImpl() override;
    bool startServer(AsyncServicePtr service, uint16_t port, const ZqGuid& gatewayId,
                     const SslConfig& sslConfig) override;
    void stop() override;
    void resetState() override;
    std::string getDebug() override;
    std::string getDebug(const std::string& name) override;
    bool anyHollowgates() const override;

private:
    bool m_initialised = false;
    std::shared_ptr<H2LProtocol::Lanthorne::Service> m_service;
    std::shared_ptr<H2LHandler> m_handler;
    std::shared_ptr<::LoggingInterface> m_logger;
};

} // namespace HollowgateConnection

std::unique_ptr<HollowgateConnectionInterface> createHollowgateConnection();

} // namespace Client::Backend
