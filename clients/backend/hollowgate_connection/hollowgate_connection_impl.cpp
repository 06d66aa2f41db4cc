#include "clients/backend/hollowgate_connection/hollowgate_connection_impl.h"

#include <nlohmann/json.hpp>

#include "common/logging/logging_interface.h"

namespace Client::Backend::HollowgateConnection {

namespace {

// Set explicitly so that it also holds when the TLS layer runs in FIPS mode.
const char* const CIPHERS = "ECDH+AESGCM:DH+AESGCM:ECDH+AES256:DH+AES256:ECDH+AES128:DH+AES:RSA+AESGCM:RSA+AES:"
                            "ECDH+CHACHA20:!AESCCM:!AES256+SHA1:!aNULL:!MD5:!DSS:!3DES:!aDH:!aECDH";

} // namespace

async_network::SSLContext makeServerSslContext(const SslConfig& sslConfig)
{
    async_network::SSLContext ssl;
    ssl.min_tls_version = 2;
    ssl.verify_mode = async_network::SSL_VERIFY_MODE_PEER_REQUIRE_CERT;
    ssl.partial_chain = 1;
    ssl.insert_empty_fragments = false;
    ssl.ca_file = sslConfig.trustBundle;
    ssl.full_chain_file = sslConfig.certificateFile;
    ssl.private_key_file = sslConfig.keyFile;
    ssl.cipher_list = CIPHERS;
    ssl.verify_purpose = 0;
    return ssl;
}

HollowgateConnectionImpl::~HollowgateConnectionImpl()
{
    resetState();
}

bool HollowgateConnectionImpl::startServer(AsyncServicePtr service, uint16_t port, const ZqGuid& gatewayId,
                                           const SslConfig& sslConfig)
{
    if (modules.logging)
        m_logger = modules.logging->createLogger("H2L");
    const async_network::SSLContext ssl = makeServerSslContext(sslConfig);
    m_handler = std::make_shared<H2LHandler>();
    m_service = H2LProtocol::Lanthorne::Service::create(service, m_handler, m_logger, port, gatewayId, &ssl);
    m_initialised = true;
    return m_service && m_service->started();
}

void HollowgateConnectionImpl::stop()
{
    if (m_service)
        m_service->stop();
    m_service.reset();
    m_handler.reset();
    m_logger.reset();
}

void HollowgateConnectionImpl::resetState() {}

std::string HollowgateConnectionImpl::getDebug()
{
    if (!m_service)
        return "{}";
    // A peer's friendly name need not be UTF-8.
    return m_service->getPeersDebugInfo().dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string HollowgateConnectionImpl::getDebug(const std::string& /*name*/)
{
    return "{}";
}

bool HollowgateConnectionImpl::anyHollowgates() const
{
    return m_service && m_service->anyPeers();
}

} // namespace Client::Backend::HollowgateConnection

namespace Client::Backend {

std::unique_ptr<HollowgateConnectionInterface> createHollowgateConnection()
{
    return std::make_unique<HollowgateConnection::HollowgateConnectionImpl>();
}

} // namespace Client::Backend
