// The conference-server connection: the H2L server on which conference
// servers connect over mutual TLS.
#pragma once

#include <memory>
#include <unordered_map>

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
    bool isHollowgateConnected(const H2LProtocol::PeerId& peer) const override;
    bool sendJwtValidationQueryRequest(std::unique_ptr<H2LProtocol::L2H::JwtValidationQueryRequest> request,
                                       const H2LProtocol::PeerId& peer) override;

    // The path of every record that expects a reply.
    bool forwardRequest(const char* kind, std::unique_ptr<H2LProtocol::L2H::Message> message,
                        const H2LProtocol::PeerId& peer);

    // The request ids waiting for the verdict on a token id; removes them.
    std::vector<uint32_t> takeJwtWaiters(const ZqGuid& jwtId);
    // Forgets the queries outstanding towards peer and hands back their waiters.
    std::vector<uint32_t> dropJwtQueriesOf(const H2LProtocol::PeerId& peer);

private:
    struct GuidKey : ZqGuid
    {
        GuidKey(const ZqGuid& guid) : ZqGuid(guid) {}
        bool operator==(const GuidKey& other) const { return zq_guids_equal(this, &other); }
    };
    struct GuidKeyHash
    {
        size_t operator()(const GuidKey& key) const { return H2LProtocol::hashGuidBytes(key); }
    };
    struct JwtQuery
    {
        ZqGuid jwtId;
        H2LProtocol::PeerId peer;
    };

    std::unordered_map<uint32_t, JwtQuery> m_jwtQueries;
    std::unordered_multimap<GuidKey, uint32_t, GuidKeyHash> m_jwtWaiters;

    bool m_initialised = false;
    std::shared_ptr<H2LProtocol::Lanthorne::Service> m_service;
    std::shared_ptr<H2LHandler> m_handler;
    std::shared_ptr<::LoggingInterface> m_logger;
};

} // namespace HollowgateConnection

std::unique_ptr<HollowgateConnectionInterface> createHollowgateConnection();

} // namespace Client::Backend
