// One accepted FastCGI connection: reads records, assembles the requests on it
// and writes the replies the server composes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "common/async_comm/connection.h"
#include "protocols/include/fastcgi.h"

namespace FastCgi {

class ServerImpl;
class Connection;

namespace Record {
constexpr uint8_t VERSION = 1;
constexpr uint8_t BEGIN_REQUEST = 1;
constexpr uint8_t END_REQUEST = 3;
constexpr uint8_t PARAMS = 4;
constexpr uint8_t STDIN = 5;
constexpr uint8_t STDOUT = 6;
constexpr uint16_t ROLE_RESPONDER = 1;
constexpr uint8_t FLAG_KEEP_CONN = 1;
constexpr size_t HEADER_SIZE = 8;
constexpr size_t MAX_CONTENT = 65535;
constexpr size_t BUFFER_RESERVE = 65536;
} // namespace Record

// One request on one connection, from its BEGIN_REQUEST until its reply is
// handed over (or longer, while it waits in the server for an answer).
class RequestConnection : public std::enable_shared_from_this<RequestConnection>
{
public:
    RequestConnection(std::weak_ptr<Connection> connection, std::weak_ptr<ServerImpl> server, uint16_t requestId,
                      bool keepConnection, std::unique_ptr<HeaderData> headerData, uint32_t uniqueId);
    ~RequestConnection();

    // After the reply went to the transport: leaves the connection, which
    // closes when it was the last request and keep-alive was not asked for.
    void requestComplete();
    nlohmann::json getRequestDebug() const;
    nlohmann::json getDebugJson() const;

    Request request;
    uint64_t created;
    std::weak_ptr<Connection> connection;
    uint16_t requestId;
    bool keepConnection;
    std::string debugInfo;
    uint32_t uniqueId;

    size_t receivedBytes = 0; // PARAMS and STDIN content so far
    bool oversized = false;   // past the server's limit: the rest is dropped
    bool complete = false;    // its empty STDIN has arrived
    std::optional<size_t> bodyKept; // body bytes stored at most, once its first STDIN came

private:
    std::weak_ptr<ServerImpl> m_server;
};

class Connection : public async_comm::ConnectionDelegate, public std::enable_shared_from_this<Connection>
{
public:
    Connection(ServerImpl* server, async_comm::ConnectionPtr transport);
    ~Connection() override;

    bool verifyCallback(bool preverified, X509_STORE_CTX* context) override;
    void connectionEstablished(async_comm::ConnectionPtr connection) override;
    void connectionFailed(async_comm::ConnectionPtr connection) override;
    void messageRead(async_comm::ConnectionPtr connection, async_comm::ByteVectorPtr buffer) override;
    void messageWritten(async_comm::ConnectionPtr connection, async_comm::ByteVectorPtr buffer) override;
    void connectionClosed(async_comm::ConnectionPtr connection, async_comm::ByteVectorPtr unread,
                          async_comm::ByteVectorPtr unwritten) override;

    bool hasSendBuffer() const { return m_sendBuffer != nullptr; }
    async_comm::ByteVector& getSendBuffer();
    // Writes the first n bytes of the send buffer.
    bool sendMessage(size_t n);
    // A reply composed while the send buffer is lent out; written in turn.
    void queueMessage(async_comm::ByteVectorPtr message);
    void close();
    void removeRequest(uint16_t requestId, bool closeWhenIdle);
    // The server is going: nothing more is handed to it.
    void detachServer() { m_server = nullptr; }

    static uint32_t readVariableLength(const uint8_t*& cursor, uint16_t& remaining);
    nlohmann::json getDebugJson() const;

    size_t requestCount() const { return m_requests.size(); }
    // The transport has reported its close: replies go nowhere.
    bool isClosed() const { return m_closed; }

private:
    void handleRecord();
    void handleBeginRequest(uint16_t requestId, const uint8_t* content, uint16_t length);
    void handleParams(RequestConnection& request, const uint8_t* content, uint16_t length);
    void handleStdin(const std::shared_ptr<RequestConnection>& request, const uint8_t* content, uint16_t length);
    // False when the request was refused or answered and the record ends.
    bool handleUri(RequestConnection& request, const char* value, size_t length);
    bool countReceived(RequestConnection& request, size_t length);
    // Closes once every reply handed over is on the wire.
    void closeWhenWritten();

    async_comm::ByteVectorPtr m_headerBuffer;
    async_comm::ByteVectorPtr m_recvBuffer;
    async_comm::ByteVectorPtr m_sendBuffer;
    std::map<uint16_t, std::shared_ptr<RequestConnection>> m_requests;
    async_comm::ConnectionPtr m_transport;
    bool m_closing = false;
    ServerImpl* m_server;

    std::deque<async_comm::ByteVectorPtr> m_pendingWrites;
    bool m_closeAfterWrites = false;
    // Names the connection in the debug document: a count, not an address.
    uint64_t m_debugId;
    bool m_closed = false;
};

} // namespace FastCgi
