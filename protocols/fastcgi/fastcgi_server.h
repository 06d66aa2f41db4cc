// The FastCGI server: listens, keeps the connections, runs each complete
// request through its header data and the API handlers and writes the replies.
#pragma once

#include <cstdarg>
#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <unordered_set>

#include "common/async_comm/server.h"
#include "common/logging/logging_interface.h"
#include "protocols/fastcgi/fastcgi_connection.h"
#include "protocols/include/fastcgi.h"

namespace FastCgi {

class ServerImpl : public async_comm::ServerDelegate, public Server, public std::enable_shared_from_this<ServerImpl>
{
public:
    ServerImpl(std::unique_ptr<HeaderDataFactory> factory, std::shared_ptr<LoggingInterface> logger,
               const char* apiPrefix, size_t maxRequestBytes);
    ~ServerImpl() override;

    bool start(boost::shared_ptr<async_network::AsyncService> service, uint16_t port,
               const IpAddress* bindAddress) override;
    void addApiHandler(std::unique_ptr<ApiHandler> handler) override;
    std::string getConnectionDebug() override;
    bool reprocess(uint32_t uniqueId) override;
    bool sendResponse(uint32_t uniqueId, const Response& response) override;
    void setDebugInfo(uint32_t uniqueId, const std::string& text) override;

    void connectionCreated(boost::shared_ptr<async_comm::BaseConnection> connection) override;
    // Adopts a transport directly (what connectionCreated does for an accepted one).
    std::shared_ptr<Connection> adoptConnection(async_comm::ConnectionPtr transport);
    void connectionClosed(Connection* connection);
    void processRequest(std::shared_ptr<RequestConnection> request);
    bool sendResponseImpl(const std::shared_ptr<RequestConnection>& request, const Response& response);
    std::shared_ptr<RequestConnection> getConnection(uint32_t uniqueId);
    std::unique_ptr<HeaderData> createHeaderData();
    const std::string& getApiPrefix() const { return m_apiPrefix; }
    size_t getMaxRequestBytes() const { return m_maxRequestBytes; }
    // Body bytes worth storing for the request: one past its handler's limit.
    size_t bodyBytesToKeep(const Request& request) const;
    // The first handler that takes the request, or null (answered 404).
    ApiHandler* handlerFor(const Request& request) const;
    // A unique id held by no live request.
    uint32_t drawUniqueId();
    void releaseUniqueId(uint32_t uniqueId) { m_liveIds.erase(uniqueId); }
    void messageLog(LOG_LEVEL level, const char* format, ...) __attribute__((format(printf, 3, 4)));

    static void writeTwoByteValue(uint8_t* out, uint16_t value);
    static void writeFourByteValue(uint8_t* out, uint32_t value);
    static void writeFcgiHeader(uint8_t* out, uint8_t type, uint16_t requestId, uint16_t contentLength,
                                uint8_t paddingLength);
    static void appendToVector(async_comm::ByteVector& out, const char* text, size_t length);

private:
    std::unique_ptr<async_comm::server::Server> m_listener;
    std::shared_ptr<LoggingInterface> m_logger;
    std::string m_apiPrefix;
    std::set<std::unique_ptr<ApiHandler>> m_handlers;
    std::unique_ptr<HeaderDataFactory> m_factory;
    std::set<std::shared_ptr<Connection>> m_connections;
    std::map<uint32_t, std::shared_ptr<RequestConnection>> m_waiting;
    size_t m_maxRequestBytes;
    std::unordered_set<uint32_t> m_liveIds;
};

} // namespace FastCgi
