/*
 * Turns the FastCGI records that arrive on one transport connection into requests for ServerImpl.
 * Reading alternates between an 8-byte record header and that record's content plus padding. While
 * a read is pending, m_headerBuffer or m_recvBuffer is lent to the transport, and which of the two
 * is null tells messageRead what has just arrived. BEGIN_REQUEST creates a RequestConnection keyed
 * by its request id, PARAMS fill in the URI, method and headers, and STDIN appends the body; an
 * empty STDIN hands the request to the server. Replies go out through one send buffer that is lent
 * to the transport; replies composed while it is away wait in m_pendingWrites, and a close can be
 * held back until they drain.
 */
#include "protocols/fastcgi/fastcgi_connection.h"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>

#include "common/json_helpers/json_helpers.h"
#include "common/text_utils/zq_string_utils.h"
#include "common/zq_environment/zq_environment_assert.h"
#include "common/zq_timer/zq_timer.h"
#include "protocols/fastcgi/fastcgi_server.h"

namespace FastCgi {

// The header data moves into the Request, so headers met while PARAMS are parsed are recorded for
// this request; created is the base of the "age" in the debug JSON.
RequestConnection::RequestConnection(std::weak_ptr<Connection> conn, std::weak_ptr<ServerImpl> server,
                                     uint16_t id, bool keep, std::unique_ptr<HeaderData> headerData,
                                     uint32_t unique)
    : created(zq_timer_now()), connection(std::move(conn)), requestId(id), keepConnection(keep),
      uniqueId(unique), m_server(std::move(server))
{
    request.m_headerData = std::move(headerData);
}

// Gives uniqueId back to the server once the last owner lets go, which is either the connection's
// map or the server's waiting map; nothing is released when the server is already gone.
RequestConnection::~RequestConnection()
{
    if (auto server = m_server.lock())
        server->releaseUniqueId(uniqueId);
}

// With keepConnection false and no other request left, the connection closes once its writes are
// done; with keep-alive it stays open.
void RequestConnection::requestComplete()
{
    if (auto conn = connection.lock())
        conn->removeRequest(requestId, !keepConnection);
}

// Joins the components with '/' and no leading slash, so {"v1","users"} gives "v1/users".
nlohmann::json RequestConnection::getRequestDebug() const
{
    std::string uri;
    const std::vector<std::string>& components = request.getUriTokens();
    for (size_t i = 0; i < components.size(); ++i) {
        if (i != 0)
            uri += '/';
        uri += components[i];
    }
    return nlohmann::json{
        {"dataSize", request.getRequestData().size()}, {"method", request.getMethod()}, {"uri", uri}};
}

nlohmann::json RequestConnection::getDebugJson() const
{
    return nlohmann::json{{"age", zq_timer_now() - created},
                          {"debugInfo", debugInfo},
                          {"id", uniqueId},
                          {"keepConnection", keepConnection},
                          {"request", getRequestDebug()},
                          {"requestId", requestId}};
}

Connection::Connection(ServerImpl* server, async_comm::ConnectionPtr transport)
    : m_headerBuffer(std::make_unique<async_comm::ByteVector>()),
      m_recvBuffer(std::make_unique<async_comm::ByteVector>()),
      m_sendBuffer(std::make_unique<async_comm::ByteVector>()), m_transport(std::move(transport)), m_server(server)
{
    // One counter shared by every Connection and incremented atomically, so ids are distinct and
    // start at 1.
    static std::atomic<uint64_t> s_connections{0};
    m_debugId = ++s_connections;
    m_headerBuffer->reserve(Record::HEADER_SIZE);
    m_recvBuffer->reserve(Record::BUFFER_RESERVE);
    m_sendBuffer->reserve(Record::BUFFER_RESERVE);
}

Connection::~Connection() = default;

// Adds no checks of its own and keeps the verdict already reached.
bool Connection::verifyCallback(bool preverified, X509_STORE_CTX*)
{
    return preverified;
}

// Starts the read cycle by lending the header buffer for exactly one 8-byte header; nothing starts
// when a buffer is already lent out.
void Connection::connectionEstablished(async_comm::ConnectionPtr connection)
{
    if (m_headerBuffer && m_recvBuffer) {
        m_headerBuffer->clear();
        connection->readMessage(std::move(m_headerBuffer), Record::HEADER_SIZE);
    }
}

void Connection::connectionFailed(async_comm::ConnectionPtr) {}

// A null header buffer means the header read has just finished, and a null receive buffer means
// the content read has.
void Connection::messageRead(async_comm::ConnectionPtr connection, async_comm::ByteVectorPtr buffer)
{
    if (!m_headerBuffer && m_recvBuffer) {
        // A record header: read its content and padding next.
        m_headerBuffer = std::move(buffer);
        const uint8_t* h = m_headerBuffer->data();
        // Content length is big-endian in bytes 4 and 5, padding in byte 6: with 01 00 and 04 the
        // next read is 256 + 4 = 260 bytes.
        size_t length = ((size_t(h[4]) << 8) | h[5]) + h[6];
        m_recvBuffer->clear();
        connection->readMessage(std::move(m_recvBuffer), length);
        return;
    }
    if (m_headerBuffer && !m_recvBuffer) {
        m_recvBuffer = std::move(buffer);
        // Keeps this connection alive while a reply may close it.
        std::shared_ptr<Connection> self = shared_from_this();
        handleRecord();
        // Both buffers are cleared and only the header buffer is lent again; once closing has
        // begun, no further record is read.
        m_headerBuffer->clear();
        m_recvBuffer->clear();
        if (!m_closing) {
            m_transport->readMessage(std::move(m_headerBuffer), Record::HEADER_SIZE);
        }
    }
}

// Header layout: byte 1 is the type, bytes 2–3 the request id and bytes 4–5 the content length,
// all big-endian. The assert holds because messageRead asked for exactly content plus padding.
void Connection::handleRecord()
{
    const uint8_t* h = m_headerBuffer->data();
    uint8_t type = h[1];
    uint16_t requestId = uint16_t((h[2] << 8) | h[3]);
    uint16_t dataLength = uint16_t((h[4] << 8) | h[5]);
    size_t paddingLength = h[6];
    ZQ_FATAL_ASSERT((dataLength + paddingLength) == m_recvBuffer->size());
    const uint8_t* content = m_recvBuffer->data();

    if (type == Record::BEGIN_REQUEST) {
        handleBeginRequest(requestId, content, dataLength);
        return;
    }
    // Other record types are dropped, as are records for an unknown id and records after a
    // request's closing STDIN.
    if (type != Record::PARAMS && type != Record::STDIN)
        return;
    auto it = m_requests.find(requestId);
    if (it == m_requests.end())
        return;
    std::shared_ptr<RequestConnection> request = it->second;
    if (request->complete)
        return;
    if (type == Record::PARAMS)
        handleParams(*request, content, dataLength);
    else
        handleStdin(request, content, dataLength);
}

// The content needs at least 3 bytes: the role in the first two and the flags in the third. Only
// the responder role is taken, and a BEGIN_REQUEST for an id that is still live is ignored, so the
// existing request stays.
void Connection::handleBeginRequest(uint16_t requestId, const uint8_t* content, uint16_t length)
{
    if (m_server == nullptr || length < 3)
        return;
    uint16_t role = uint16_t((content[0] << 8) | content[1]);
    if (role != Record::ROLE_RESPONDER || m_requests.count(requestId) != 0)
        return;
    bool keep = (content[2] & Record::FLAG_KEEP_CONN) != 0;
    m_requests[requestId] = std::make_shared<RequestConnection>(
        weak_from_this(), m_server->weak_from_this(), requestId, keep, m_server->createHeaderData(),
        m_server->drawUniqueId());
}

// Counts PARAMS and STDIN content against the server's limit; without a server there is no limit.
// The record that first crosses the limit marks the request oversized and frees its body through
// swap, and every later record is refused at once.
bool Connection::countReceived(RequestConnection& request, size_t length)
{
    if (request.oversized)
        return false;
    request.receivedBytes += length;
    if (m_server != nullptr && request.receivedBytes > m_server->getMaxRequestBytes()) {
        request.oversized = true;
        std::string().swap(request.request.m_body);
        return false;
    }
    return true;
}

// A FastCGI name/value length is one byte when the high bit is clear (0–127); otherwise it is four
// big-endian bytes with that bit masked, so 80 00 01 00 gives 256. A long form with 3 or fewer
// bytes left eats the rest and returns 0, which ends the caller's loop.
uint32_t Connection::readVariableLength(const uint8_t*& cursor, uint16_t& remaining)
{
    if (remaining == 0)
        return 0;
    if ((cursor[0] & 0x80) == 0) {
        uint32_t value = cursor[0];
        cursor += 1;
        remaining -= 1;
        return value;
    }
    if (remaining <= 3) {
        cursor += remaining;
        remaining = 0;
        return 0;
    }
    uint32_t value = (uint32_t(cursor[0] & 0x7F) << 24) | (uint32_t(cursor[1]) << 16) | (uint32_t(cursor[2]) << 8) |
                     cursor[3];
    cursor += 4;
    remaining -= 4;
    return value;
}

// Each pair is a name length, a value length, then the name bytes followed by the value bytes. A
// pair that claims more than the record still holds stops parsing this record.
void Connection::handleParams(RequestConnection& request, const uint8_t* content, uint16_t length)
{
    if (length == 0 || !countReceived(request, length))
        return;
    const uint8_t* cursor = content;
    uint16_t remaining = length;
    Request& r = request.request;
    while (remaining > 0) {
        uint32_t nameLength = readVariableLength(cursor, remaining);
        uint32_t valueLength = readVariableLength(cursor, remaining);
        // Summed in 64 bits, so two lengths near 2^32 cannot wrap around and pass the check.
        if (uint64_t(remaining) < uint64_t(nameLength) + valueLength)
            return;
        const char* name = reinterpret_cast<const char*>(cursor);
        const char* value = name + nameLength;
        cursor += nameLength + valueLength;
        // The narrowing fits because the check above bounds the sum by remaining.
        remaining = uint16_t(remaining - nameLength - valueLength);
        std::string_view key(name, nameLength);
        if (key == "REQUEST_URI") {
            if (!handleUri(request, value, valueLength))
                return;
        } else if (key == "REMOTE_ADDR") {
            // An unparsable address is marked invalid rather than left as it was.
            if (!ipAddressFromString(&r.m_remoteAddr, value, valueLength))
                ipAddressMakeInvalid(&r.m_remoteAddr);
        } else if (key == "REMOTE_PORT") {
            uint16_t port = 0;
            // If the port fails to parse, the earlier value stays.
            if (parseToUnsigned(&port, value, valueLength, 10))
                r.m_remotePort = port;
        } else if (key == "REQUEST_METHOD") {
            r.m_method.assign(value, valueLength);
        } else if (key == "CONTENT_TYPE") {
            r.m_contentType.assign(value, valueLength);
        } else if (key == "QUERY_STRING") {
            r.m_queryString.assign(value, valueLength);
        } else if (r.m_headerData) {
            r.m_headerData->handleHeader(name, nameLength, value, valueLength);
        }
    }
}

// Strips the query and the API prefix, then splits on '/', taking the first character as a
// separator. With prefix "/api", "/api/v1/users?x=1" gives {"v1","users"}; "/api/v1/" gives
// {"v1"}, because an empty final segment is dropped; "/api/v1//x" keeps an empty middle component.
bool Connection::handleUri(RequestConnection& request, const char* value, size_t length)
{
    std::string_view uri(value, length);
    size_t query = uri.find('?');
    if (query != std::string_view::npos)
        uri = uri.substr(0, query);
    const std::string& prefix = m_server != nullptr ? m_server->getApiPrefix() : std::string();
    // A path outside the root is answered 404 like an empty one: never left
    // without a reply for the web server to wait on.
    const bool outside = uri.compare(0, prefix.size(), prefix) != 0;
    uri.remove_prefix(outside ? uri.size() : prefix.size());
    std::vector<std::string>& components = request.request.m_uriComponents;
    size_t position = 0;
    while (position < uri.size()) {
        size_t slash = uri.find('/', position + 1);
        if (slash == std::string_view::npos) {
            if (position + 1 < uri.size())
                components.emplace_back(uri.substr(position + 1));
            break;
        }
        components.emplace_back(uri.substr(position + 1, slash - position - 1));
        position = slash;
    }
    // removeRequest drops the map's reference, but handleRecord still holds the request, so it
    // outlives this call. closeWhenIdle is false, so the connection stays open, and returning
    // false stops parsing the rest of the PARAMS record.
    if (components.empty()) {
        Response response;
        response.code = 404;
        if (m_server != nullptr)
            m_server->sendResponseImpl(request.shared_from_this(), response);
        removeRequest(request.requestId, false);
        return false;
    }
    return true;
}

// The body limit is settled once, at the first non-empty STDIN, when PARAMS have already set the
// URI. With bodyKept 1001 and 600-byte records, the first record stores 600 bytes, the second 401
// and the third nothing.
void Connection::handleStdin(const std::shared_ptr<RequestConnection>& request, const uint8_t* content,
                             uint16_t length)
{
    if (length != 0) {
        if (!countReceived(*request, length))
            return;
        // Bytes past the limit of the request's path are read but not stored:
        // growing a large buffer costs far more than reading.
        if (!request->bodyKept)
            request->bodyKept = m_server != nullptr ? m_server->bodyBytesToKeep(request->request) : SIZE_MAX;
        std::string& body = request->request.m_body;
        if (body.size() < *request->bodyKept)
            body.append(reinterpret_cast<const char*>(content), std::min<size_t>(length, *request->bodyKept - body.size()));
        return;
    }
    // Marked complete first, so any later record for this id is ignored whatever the outcome
    // below.
    request->complete = true;
    if (m_server == nullptr)
        return;
    if (request->oversized) {
        Response response;
        response.code = 413;
        m_server->sendResponseImpl(request, response);
        return;
    }
    m_server->processRequest(request);
}

async_comm::ByteVector& Connection::getSendBuffer()
{
    ZQ_FATAL_ASSERT(m_sendBuffer);
    return *m_sendBuffer;
}

// Trims the buffer to the n bytes composed and lends it to the transport until messageWritten
// returns it; n == 0 sends nothing and keeps the buffer.
bool Connection::sendMessage(size_t n)
{
    if (n == 0)
        return false;
    ZQ_FATAL_ASSERT(m_sendBuffer);
    m_sendBuffer->resize(n);
    m_transport->writeMessage(std::move(m_sendBuffer));
    return true;
}

void Connection::queueMessage(async_comm::ByteVectorPtr message)
{
    m_pendingWrites.push_back(std::move(message));
}

// A buffer is dropped and replaced when its capacity is over 4 × 65536 = 262144 bytes.
void Connection::messageWritten(async_comm::ConnectionPtr connection, async_comm::ByteVectorPtr buffer)
{
    // A buffer grown for a large reply is not kept idle.
    if (buffer->capacity() > 4 * Record::BUFFER_RESERVE) {
        buffer = std::make_unique<async_comm::ByteVector>();
        buffer->reserve(Record::BUFFER_RESERVE);
    }
    buffer->clear();
    // When replies are queued, the buffer just returned is released at the end of this call. The
    // send buffer only comes home once the queue is empty, and only then does a deferred close
    // take place.
    if (!m_pendingWrites.empty()) {
        // The queued vector goes out and comes back as the next send buffer.
        async_comm::ByteVectorPtr next = std::move(m_pendingWrites.front());
        m_pendingWrites.pop_front();
        connection->writeMessage(std::move(next));
        return;
    }
    m_sendBuffer = std::move(buffer);
    if (m_closeAfterWrites)
        m_transport->close();
}

void Connection::close()
{
    // Setting m_closing stops messageRead from lending the header buffer again.
    m_closing = true;
    m_transport->close();
}

// Closes at once only when nothing is in flight, meaning the send buffer is home and the queue is
// empty; otherwise messageWritten closes after the last write.
void Connection::closeWhenWritten()
{
    m_closing = true;
    if (m_sendBuffer && m_pendingWrites.empty())
        m_transport->close();
    else
        m_closeAfterWrites = true;
}

// Erasing an unknown id does nothing.
void Connection::removeRequest(uint16_t requestId, bool closeWhenIdle)
{
    m_requests.erase(requestId);
    if (closeWhenIdle && m_requests.empty())
        closeWhenWritten();
}

void Connection::connectionClosed(async_comm::ConnectionPtr, async_comm::ByteVectorPtr,
                                  async_comm::ByteVectorPtr)
{
    // server->connectionClosed may erase the server's last reference to this object, so a local
    // copy keeps it alive until this call returns.
    std::shared_ptr<Connection> self = shared_from_this();
    m_closing = true;
    m_closed = true;
    m_pendingWrites.clear();
    if (!m_requests.empty() && m_server != nullptr) {
        m_server->messageLog(LOG_LEVEL_ERROR,
                             "FastCgi connection terminated before response sent, likely Nginx timeout: %s",
                             json::safeDump(getDebugJson()).c_str());
    }
    // Requests waiting in the server survive this; their replies later find isClosed() true and
    // are dropped.
    m_requests.clear();
    if (m_server != nullptr)
        m_server->connectionClosed(this);
}

nlohmann::json Connection::getDebugJson() const
{
    nlohmann::json requests = nlohmann::json::array();
    for (const auto& [id, request] : m_requests) {
        if (request)
            requests.push_back(request->getDebugJson());
    }
    return nlohmann::json{{"id", m_debugId}, {"requests", std::move(requests)}};
}

} // namespace FastCgi
