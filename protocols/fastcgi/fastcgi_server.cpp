/*
 * Owns the listener, the open Connections and the requests handed off to handlers, and writes
 * replies as FastCGI records. A finished request goes through processRequest: its header data may
 * answer it or defer it, and otherwise the first handler that claims it answers, or the reply is
 * 404. A handler that returns false parks the request in m_waiting under its unique id until
 * sendResponse or reprocess takes it out. sendResponseImpl writes the status line, headers,
 * Content-Length, Content-Type and body as STDOUT records followed by END_REQUEST, and either
 * sends them at once or queues them.
 */
#include "protocols/fastcgi/fastcgi_server.h"

#include <sys/socket.h>

#include <cstring>

#include "common/http_methods/zq_http_status.h"
#include "common/json_helpers/json_helpers.h"
#include "common/text_utils/zq_random.h"
#include "common/zq_environment/zq_environment_assert.h"

namespace FastCgi {

std::shared_ptr<Server> createServer(std::unique_ptr<HeaderDataFactory> factory,
                                     std::shared_ptr<LoggingInterface> logger, const char* apiPrefix,
                                     size_t maxRequestBytes)
{
    ZQ_FATAL_ASSERT(apiPrefix != nullptr);
    return std::make_shared<ServerImpl>(std::move(factory), std::move(logger), apiPrefix, maxRequestBytes);
}

ServerImpl::ServerImpl(std::unique_ptr<HeaderDataFactory> factory, std::shared_ptr<LoggingInterface> logger,
                       const char* apiPrefix, size_t maxRequestBytes)
    : m_logger(std::move(logger)), m_apiPrefix(apiPrefix), m_factory(std::move(factory)),
      m_maxRequestBytes(maxRequestBytes)
{
}

// Detaching first means that callbacks arriving during or after the close see no server.
ServerImpl::~ServerImpl()
{
    for (const auto& connection : m_connections) {
        connection->detachServer();
        connection->close();
    }
}

bool ServerImpl::start(boost::shared_ptr<async_network::AsyncService> service, uint16_t port,
                       const IpAddress* bindAddress)
{
    // Loopback unless told otherwise: on every interface any host could forge
    // REMOTE_ADDR and the forwarded headers.
    IpAddress address{};
    if (bindAddress != nullptr)
        address = *bindAddress;
    else
        ipAddressFromString(&address, "127.0.0.1", 9);
    int family = address.type == IpAddress::IP_ADDRESS_V6 ? AF_INET6 : AF_INET;
    m_listener = async_comm::server::startServer(service, weak_from_this(), nullptr, port, family, nullptr, nullptr,
                                                 &address);
    if (m_listener) {
        messageLog(LOG_LEVEL_INFO, "Started server");
        return true;
    }
    messageLog(LOG_LEVEL_ERROR, "Unable to start server");
    return false;
}

void ServerImpl::addApiHandler(std::unique_ptr<ApiHandler> handler)
{
    // A null handler is ignored.
    if (handler)
        m_handlers.insert(std::move(handler));
}

std::string ServerImpl::getConnectionDebug()
{
    nlohmann::json connections = nlohmann::json::array();
    for (const auto& connection : m_connections)
        connections.push_back(connection->getDebugJson());
    nlohmann::json waiting = nlohmann::json::array();
    for (const auto& [id, request] : m_waiting)
        waiting.push_back(nlohmann::json{{"id", id}});
    return json::safeDump(
        nlohmann::json{{"active_connections", std::move(connections)}, {"awaiting_response", std::move(waiting)}});
}

// Returns true even when the id is not waiting, in which case nothing is done.
bool ServerImpl::reprocess(uint32_t uniqueId)
{
    std::shared_ptr<RequestConnection> request = getConnection(uniqueId);
    if (request)
        processRequest(request);
    return true;
}

// Takes the request out of m_waiting, so an unknown or already answered id gives false; otherwise
// the result is that of sendResponseImpl.
bool ServerImpl::sendResponse(uint32_t uniqueId, const Response& response)
{
    std::shared_ptr<RequestConnection> request = getConnection(uniqueId);
    if (!request)
        return false;
    return sendResponseImpl(request, response);
}

// Only requests still waiting can take debug text.
void ServerImpl::setDebugInfo(uint32_t uniqueId, const std::string& text)
{
    auto it = m_waiting.find(uniqueId);
    if (it != m_waiting.end())
        it->second->debugInfo = text;
}

void ServerImpl::connectionCreated(boost::shared_ptr<async_comm::BaseConnection> connection)
{
    adoptConnection(async_comm::castToConnectionPtr(connection));
}

// The server's set holds the Connection before it becomes the transport's delegate.
std::shared_ptr<Connection> ServerImpl::adoptConnection(async_comm::ConnectionPtr transport)
{
    auto connection = std::make_shared<Connection>(this, transport);
    m_connections.insert(connection);
    transport->setDelegate(connection);
    return connection;
}

// Linear search by raw pointer; the erase may drop the last owner of the Connection.
void ServerImpl::connectionClosed(Connection* connection)
{
    for (auto it = m_connections.begin(); it != m_connections.end(); ++it) {
        if (it->get() == connection) {
            m_connections.erase(it);
            return;
        }
    }
}

// Returns the first handler, in m_handlers' iteration order, that accepts the request, or null.
ApiHandler* ServerImpl::handlerFor(const Request& request) const
{
    for (const auto& handler : m_handlers)
        if (handler->handlesThisRequest(request))
            return handler.get();
    return nullptr;
}

size_t ServerImpl::bodyBytesToKeep(const Request& request) const
{
    const ApiHandler* handler = handlerFor(request);
    if (handler == nullptr)
        return 0;  // answered 404 whatever its body
    const std::optional<size_t> limit = handler->maxBodyBytes(request);
    // A handler limit L keeps L + 1 bytes, so a body longer than L still shows as longer than L;
    // with no handler limit the server-wide maximum applies.
    return limit ? *limit + 1 : m_maxRequestBytes;
}

void ServerImpl::processRequest(std::shared_ptr<RequestConnection> request)
{
    Response response;
    // Verdict 0 goes on to the handlers, 2 defers, and any other value sends the response exactly
    // as the header data filled it.
    int verdict = request->request.m_headerData
                      ? request->request.m_headerData->getHeaderResponse(&response, request->uniqueId)
                      : 0;
    if (verdict == 0) {
        ApiHandler* handler = handlerFor(request->request);
        if (handler == nullptr)
            response.code = 404;
        else if (!handler->handleRequest(request->request, request->uniqueId, &response))
            verdict = 2;
    }
    if (verdict == 2) {
        // A deferred request keeps its response body as debug text for the debug dump.
        request->debugInfo = response.body;
        m_waiting[request->uniqueId] = request;
        return;
    }
    ZQ_FATAL_ASSERT(response.code);
    sendResponseImpl(request, response);
}

namespace {

bool holdsLineBreak(const std::string& text)
{
    // The explicit length 3 puts NUL into the searched set as well.
    return text.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos;
}

bool headersSafe(const Response& response)
{
    if (holdsLineBreak(response.contentType))
        return false;
    for (const auto& [name, value] : response.headers) {
        if (holdsLineBreak(name) || holdsLineBreak(value))
            return false;
    }
    return true;
}

// A fallback reason chosen by hundreds range; a code outside 100–599 gets an empty reason.
const char* rangeText(uint16_t code)
{
    if (code >= 100 && code <= 199)
        return " Informational\r\n";
    if (code >= 200 && code <= 299)
        return " Successful\r\n";
    if (code >= 300 && code <= 399)
        return " Redirection\r\n";
    if (code >= 400 && code <= 499)
        return " Client Error\r\n";
    if (code >= 500 && code <= 599)
        return " Server Error\r\n";
    return " \r\n";
}

// Lays STDOUT content out as records of at most 65535 bytes each.
class StdoutWriter
{
public:
    // Clears the output and reserves the first record's header slot.
    StdoutWriter(async_comm::ByteVector& out, uint16_t requestId) : m_out(out), m_requestId(requestId)
    {
        m_out.clear();
        open();
    }
    void append(const char* data, size_t length)
    {
        while (length > 0) {
            // Room left in the open record, at most 65535 bytes: a 70000-byte text fills one
            // record, is sealed, and puts the remaining 4465 bytes in the next.
            size_t room = Record::MAX_CONTENT - (m_out.size() - m_recordStart - Record::HEADER_SIZE);
            if (room == 0) {
                seal();
                open();
                continue;
            }
            size_t n = std::min(room, length);
            ServerImpl::appendToVector(m_out, data, n);
            data += n;
            length -= n;
        }
    }
    void append(const std::string& text) { append(text.data(), text.size()); }
    void append(const char* text) { append(text, strlen(text)); }
    // Closes the content and ends the request: an empty STDOUT and END_REQUEST.
    void finish()
    {
        seal();
        size_t at = m_out.size();
        // After the sealed content come an empty STDOUT header and an END_REQUEST header whose
        // eight-byte body is all zero.
        m_out.resize(at + 2 * Record::HEADER_SIZE + 8, 0);
        ServerImpl::writeFcgiHeader(&m_out[at], Record::STDOUT, m_requestId, 0, 0);
        ServerImpl::writeFcgiHeader(&m_out[at + Record::HEADER_SIZE], Record::END_REQUEST, m_requestId, 8, 0);
    }

private:
    void open()
    {
        // The 8-byte slot is filled in by seal once the record's length is known.
        m_recordStart = m_out.size();
        m_out.resize(m_recordStart + Record::HEADER_SIZE);
    }
    void seal()
    {
        size_t length = m_out.size() - m_recordStart - Record::HEADER_SIZE;
        // Records carry no padding.
        ServerImpl::writeFcgiHeader(&m_out[m_recordStart], Record::STDOUT, m_requestId, uint16_t(length), 0);
    }

    async_comm::ByteVector& m_out;
    uint16_t m_requestId;
    size_t m_recordStart = 0;
};

} // namespace

// Returns false when the connection is gone or closed or the send fails, and true only when the
// given response went out rather than the substituted 500, which has no body.
bool ServerImpl::sendResponseImpl(const std::shared_ptr<RequestConnection>& request, const Response& given)
{
    std::shared_ptr<Connection> connection = request->connection.lock();
    if (!connection || connection->isClosed())
        return false;

    // A line break in a header would let the caller's text forge headers or
    // end the header block early.
    Response refused;
    const Response* response = &given;
    if (!headersSafe(given)) {
        messageLog(LOG_LEVEL_ERROR, "FastCGI reply header holds CR, LF or NUL; answering 500 instead");
        refused.code = 500;
        response = &refused;
    }

    async_comm::ByteVectorPtr queued;
    // With the send buffer lent out, the reply is composed in a fresh vector that messageWritten
    // writes in turn.
    if (!connection->hasSendBuffer()) {
        queued = std::make_unique<async_comm::ByteVector>();
        queued->reserve(Record::BUFFER_RESERVE);
    }
    async_comm::ByteVector& out = queued ? *queued : connection->getSendBuffer();
    // Body, plus 512 bytes for the status and headers, plus 8 per record header: a 100000-byte
    // body needs 100000/65535 + 1 = 2 records, so 16 more bytes.
    out.reserve(response->body.size() + 512 + (response->body.size() / Record::MAX_CONTENT + 1) * 8);

    StdoutWriter writer(out, request->requestId);
    char number[16];
    writer.append("Status: ");
    // snprintf returns the number of digits it wrote.
    writer.append(number, size_t(snprintf(number, sizeof(number), "%u", unsigned(response->code))));
    if (const char* reason = ZqHttpStatus::reasonText(response->code)) {
        writer.append(" ");
        writer.append(reason);
        writer.append("\r\n");
    } else {
        messageLog(LOG_LEVEL_ERROR,
                   "FastCGI is sending an HTTP status code (%u) with unknown textual reason. Please review it and "
                   "add one.",
                   unsigned(response->code));
        writer.append(rangeText(response->code));
    }
    for (const auto& [name, value] : response->headers) {
        writer.append(name);
        writer.append(": ");
        writer.append(value);
        writer.append("\r\n");
    }
    writer.append("Content-Length: ");
    writer.append(number, size_t(snprintf(number, sizeof(number), "%zu", response->body.size())));
    if (!response->contentType.empty()) {
        // The line break is written before Content-Type, so the line is closed by the "\r\n\r\n"
        // below whether or not this header is present.
        writer.append("\r\nContent-Type: ");
        writer.append(response->contentType);
    }
    writer.append("\r\n\r\n");
    writer.append(response->body);
    writer.finish();

    if (queued) {
        connection->queueMessage(std::move(queued));
    } else if (!connection->sendMessage(out.size())) {
        return false;
    }
    // Runs for queued replies too, so the request leaves its connection either way.
    request->requestComplete();
    return response == &given;
}

std::shared_ptr<RequestConnection> ServerImpl::getConnection(uint32_t uniqueId)
{
    auto it = m_waiting.find(uniqueId);
    if (it == m_waiting.end())
        return nullptr;
    // Removed from the map, so each waiting id can be answered or reprocessed only once.
    std::shared_ptr<RequestConnection> request = std::move(it->second);
    m_waiting.erase(it);
    return request;
}

namespace {
class PlainHeaderData : public HeaderData
{
};
} // namespace

std::unique_ptr<HeaderData> ServerImpl::createHeaderData()
{
    std::unique_ptr<HeaderData> data;
    if (m_factory)
        data = m_factory->createHeaderData();
    if (!data)
        data = std::make_unique<PlainHeaderData>();
    return data;
}

uint32_t ServerImpl::drawUniqueId()
{
    uint32_t id = ZqRandom::generateU32();
    // Draws again until the id is neither live nor waiting; the destructor of RequestConnection
    // hands it back through releaseUniqueId.
    while (m_liveIds.count(id) != 0 || m_waiting.count(id) != 0)
        id = ZqRandom::generateU32();
    m_liveIds.insert(id);
    return id;
}

void ServerImpl::messageLog(LOG_LEVEL level, const char* format, ...)
{
    if (!m_logger)
        return;
    va_list args;
    va_start(args, format);
    m_logger->vMessageLog(level, format, args);
    va_end(args);
}

void ServerImpl::writeTwoByteValue(uint8_t* out, uint16_t value)
{
    out[0] = uint8_t(value >> 8);
    out[1] = uint8_t(value);
}

void ServerImpl::writeFourByteValue(uint8_t* out, uint32_t value)
{
    out[0] = uint8_t(value >> 24);
    out[1] = uint8_t(value >> 16);
    out[2] = uint8_t(value >> 8);
    out[3] = uint8_t(value);
}

void ServerImpl::writeFcgiHeader(uint8_t* out, uint8_t type, uint16_t requestId, uint16_t contentLength,
                                 uint8_t paddingLength)
{
    out[0] = Record::VERSION;
    out[1] = type;
    writeTwoByteValue(out + 2, requestId);
    writeTwoByteValue(out + 4, contentLength);
    out[6] = paddingLength;
    // Byte 7 of the 8-byte header is reserved and always zero.
    out[7] = 0;
}

void ServerImpl::appendToVector(async_comm::ByteVector& out, const char* text, size_t length)
{
    // A length of 0 means the text is NUL-terminated; StdoutWriter always passes a length above 0.
    if (length == 0)
        length = strlen(text);
    out.insert(out.end(), reinterpret_cast<const uint8_t*>(text), reinterpret_cast<const uint8_t*>(text) + length);
}

} // namespace FastCgi
