#include "clients/backend/fastcgi/fastcgi_impl.h"

#include "common/logging/logging_interface.h"

namespace Client::Backend::FastCgi {

namespace {

class PlainHeaderDataFactory : public ::FastCgi::HeaderDataFactory
{
public:
    std::unique_ptr<::FastCgi::HeaderData> createHeaderData() const override
    {
        return std::make_unique<::FastCgi::HeaderData>();
    }
};

} // namespace

FastCgiImpl::~FastCgiImpl()
{
    stop();
}

bool FastCgiImpl::startServer(AsyncServicePtr service, uint16_t port, const ZqGuid& gatewayId)
{
    m_gatewayId = gatewayId;
    if (modules.logging)
        m_logger = modules.logging->createLogger("FASTCGI");
    m_server = ::FastCgi::createServer(std::make_unique<PlainHeaderDataFactory>(), m_logger, "/api",
                                       MAX_REQUEST_BYTES);
    if (!m_server)
        return false;
    return m_server->start(service, port);
}

void FastCgiImpl::stop()
{
    m_server.reset();
    m_logger.reset();
}

} // namespace Client::Backend::FastCgi

namespace Client::Backend {

std::unique_ptr<FastCgiInterface> createFastCgi()
{
    return std::make_unique<FastCgi::FastCgiImpl>();
}

} // namespace Client::Backend
