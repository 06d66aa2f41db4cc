#include "clients/backend/hollowgate_connection/hollowgate_connection_impl.h"

#include <nlohmann/json.hpp>

#include "common/logging/logging_interface.h"
#include "common/zq_environment/zq_environment_assert.h"
#include "protocols/h2l/msgs/h2l_exceptions.h"
#include "protocols/h2l/msgs/msg_jwt_validation_query_request.h"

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

void HollowgateConnectionImpl::resetState()
{
    m_jwtQueries.clear();
    m_jwtWaiters.clear();
}

bool HollowgateConnectionImpl::isHollowgateConnected(const H2LProtocol::PeerId& peer) const
{
    return m_service && m_service->isPeerConnected(peer);
}

bool HollowgateConnectionImpl::forwardRequest(const char* kind, std::unique_ptr<H2LProtocol::L2H::Message> message,
                                              const H2LProtocol::PeerId& peer)
{
    ZQ_FATAL_ASSERT(m_initialised);
    ZqGuid tracing{};
    if (auto* reply = dynamic_cast<H2LProtocol::Messages::RequestResponseMessage*>(message.get()))
        tracing = reply->getTracingGuid();
    const bool traced = !zq_guid_null(&tracing);
    if (!m_service) {
        // Stopped: nothing can leave any more.
        return false;
    }
    try {
        const H2LProtocol::PeerId used = m_service->sendMessage(std::move(message), peer);
        if (traced && m_logger)
            m_logger->messageLog(LOG_LEVEL_TRACE, "[%G] Forwarded %s request to hollowgate %G", &tracing, kind,
                                 &used);
        return true;
    } catch (const H2LExceptions::Exception& error) {
        if (m_logger) {
            if (traced)
                m_logger->messageLog(LOG_LEVEL_ERROR, "[%G] Failed forwarding %s request to hollowgate: %s", &tracing,
                                     kind, error.what());
            else
                m_logger->messageLog(LOG_LEVEL_ERROR, "Failed forwarding %s request to hollowgate: %s", kind,
                                     error.what());
        }
        return false;
    }
}

bool HollowgateConnectionImpl::sendJwtValidationQueryRequest(
    std::unique_ptr<H2LProtocol::L2H::JwtValidationQueryRequest> request, const H2LProtocol::PeerId& peer)
{
    const ZqGuid jwtId = request->getJwtId();
    const uint32_t requestId = request->getRequestId();
    if (m_jwtWaiters.find(jwtId) != m_jwtWaiters.end()) {
        m_jwtWaiters.emplace(jwtId, requestId);
        return true;
    }
    if (!forwardRequest("JWT_VALIDATION_QUERY", std::move(request), peer))
        return false;
    m_jwtQueries.emplace(requestId, JwtQuery{jwtId, peer});
    m_jwtWaiters.emplace(jwtId, requestId);
    return true;
}

std::vector<uint32_t> HollowgateConnectionImpl::takeJwtWaiters(const ZqGuid& jwtId)
{
    std::vector<uint32_t> waiters;
    auto range = m_jwtWaiters.equal_range(jwtId);
    for (auto it = range.first; it != range.second; ++it)
        waiters.push_back(it->second);
    m_jwtWaiters.erase(jwtId);
    for (auto it = m_jwtQueries.begin(); it != m_jwtQueries.end();) {
        if (zq_guids_equal(&it->second.jwtId, &jwtId))
            it = m_jwtQueries.erase(it);
        else
            ++it;
    }
    return waiters;
}

std::vector<uint32_t> HollowgateConnectionImpl::dropJwtQueriesOf(const H2LProtocol::PeerId& peer)
{
    std::vector<ZqGuid> jwtIds;
    for (const auto& [requestId, query] : m_jwtQueries) {
        if (query.peer == peer)
            jwtIds.push_back(query.jwtId);
    }
    std::vector<uint32_t> waiters;
    for (const ZqGuid& jwtId : jwtIds) {
        std::vector<uint32_t> some = takeJwtWaiters(jwtId);
        waiters.insert(waiters.end(), some.begin(), some.end());
    }
    return waiters;
}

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
