// Test fixtures of the FastCGI responder: a transport driven by hand, record
// builders and readers, a recording logger and a configurable handler.
#pragma once

#include <cstdarg>
#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <boost/make_shared.hpp>
#include <boost/weak_ptr.hpp>

#include "common/async_comm/connection.h"
#include "common/logging/logging_interface.h"
#include "protocols/fastcgi/fastcgi_server.h"

namespace fcgi_test {

using async_comm::ByteVector;
using async_comm::ByteVectorPtr;

// A byte-stream transport fed and drained by the test, on the test's thread.
class FakeTransport : public async_comm::Connection
{
public:
    void setDelegate(std::weak_ptr<async_comm::ConnectionDelegate> delegate) override { m_delegate = delegate; }
    // Only one read is outstanding at a time; it is filled later by pump, and only once `count`
    // bytes have arrived.
    void readMessage(ByteVectorPtr buffer, size_t count) override
    {
        m_read = std::move(buffer);
        m_readCount = count;
        reads++;
    }
    void writeMessage(ByteVectorPtr buffer) override
    {
        // Flags a write started before the previous one completed, so tests can check that the
        // responder never overlaps writes.
        if (m_write)
            secondWrite = true;
        m_write = std::move(buffer);
    }
    void close() override { closeCalls++; }

    // The transport is passed its own pointer and keeps it weak, and connectionEstablished reaches
    // only a delegate that is already set.
    void establish(const async_comm::ConnectionPtr& self)
    {
        m_self = self;
        if (auto d = m_delegate.lock())
            d->connectionEstablished(self);
    }
    // Delivers input while a read is outstanding and enough bytes are there.
    void feed(const std::string& bytes)
    {
        m_input += bytes;
        pump();
    }
    void pump()
    {
        // Keeps delivering while whole reads are available, because each messageRead normally
        // posts the next read.
        while (m_read && m_input.size() - m_inputPos >= m_readCount) {
            auto d = m_delegate.lock();
            if (!d)
                return;
            // m_read is emptied before the callback so that the delegate can post a new read from
            // inside messageRead.
            ByteVectorPtr buffer = std::move(m_read);
            buffer->insert(buffer->end(), m_input.begin() + long(m_inputPos),
                           m_input.begin() + long(m_inputPos + m_readCount));
            m_inputPos += m_readCount;
            d->messageRead(m_self.lock(), std::move(buffer));
            if (autoWrite)
                flushWrites();
        }
    }
    // Completes outstanding writes (and the ones they start) into the output.
    void flushWrites()
    {
        // Loops because messageWritten may start another write, which is written into the output
        // on the same call.
        while (m_write) {
            output.append(m_write->begin(), m_write->end());
            // m_write is cleared before the callback, so a write started inside messageWritten
            // does not count as a second one.
            ByteVectorPtr buffer = std::move(m_write);
            if (auto d = m_delegate.lock())
                d->messageWritten(m_self.lock(), std::move(buffer));
        }
    }
    void closed()
    {
        if (auto d = m_delegate.lock())
            d->connectionClosed(m_self.lock(), std::move(m_read), std::move(m_write));
    }
    bool readPending() const { return m_read != nullptr; }
    bool writePending() const { return m_write != nullptr; }

    std::string output;
    int closeCalls = 0;
    int reads = 0;
    bool autoWrite = true;
    bool secondWrite = false;

private:
    std::weak_ptr<async_comm::ConnectionDelegate> m_delegate;
    boost::weak_ptr<async_comm::Connection> m_self; // no cycle with itself
    ByteVectorPtr m_read;
    size_t m_readCount = 0;
    ByteVectorPtr m_write;
    std::string m_input;
    size_t m_inputPos = 0;
};

// Builds one record with an 8-byte header: version 1, type, big-endian id, big-endian content
// length, padding length and a zero reserved byte. Content must fit in 16 bits. For example,
// record(5, 1, "ab") gives 01 05 00 01 00 02 00 00 then "ab".
inline std::string record(uint8_t type, uint16_t id, const std::string& content, uint8_t padding = 0)
{
    std::string r;
    r += char(1);
    r += char(type);
    r += char(id >> 8);
    r += char(id & 0xFF);
    r += char(content.size() >> 8);
    r += char(content.size() & 0xFF);
    r += char(padding);
    r += char(0);
    r += content;
    // The padding bytes are filler; readers skip them using the padding length in the header.
    r += std::string(padding, '\xEE');
    return r;
}

inline std::string beginRequest(uint16_t id, uint16_t role = 1, uint8_t flags = 1)
{
    // Role 1 and flags 1 are the FastCGI responder role and keep-connection flag; the five
    // trailing bytes are reserved zeros.
    std::string c{char(role >> 8), char(role & 0xFF), char(flags), 0, 0, 0, 0, 0};
    return record(1, id, c);
}

inline std::string lengthBytes(size_t n)
{
    // Name-value lengths under 128 take one byte. Larger ones take four big-endian bytes with the
    // top bit set: 300 becomes 80 00 01 2C.
    if (n < 128)
        return std::string(1, char(n));
    return std::string{char(0x80 | (n >> 24)), char((n >> 16) & 0xFF), char((n >> 8) & 0xFF), char(n & 0xFF)};
}

inline std::string pairs(const std::vector<std::pair<std::string, std::string>>& list)
{
    std::string out;
    // Each pair is written as the name length, then the value length, then the name, then the
    // value.
    for (const auto& [name, value] : list)
        out += lengthBytes(name.size()) + lengthBytes(value.size()) + name + value;
    return out;
}

// BEGIN_REQUEST, one PARAMS record with the pairs, the empty PARAMS, the body
// as STDIN records and the empty STDIN.
inline std::string fullRequest(uint16_t id, const std::vector<std::pair<std::string, std::string>>& params,
                               const std::string& body = "", uint8_t flags = 1)
{
    // The empty PARAMS record ends the parameter stream.
    std::string out = beginRequest(id, 1, flags) + record(4, id, pairs(params)) + record(4, id, "");
    // Bodies are cut into records of at most 65535 bytes, the largest 16-bit length. A 900000-byte
    // body becomes 13 full records plus one of 48045 bytes.
    for (size_t at = 0; at < body.size(); at += 65535)
        out += record(5, id, body.substr(at, 65535));
    // The empty STDIN record marks the end of the body.
    return out + record(5, id, "");
}

inline std::string getRequest(uint16_t id, const std::string& uri, uint8_t flags = 1)
{
    return fullRequest(id, {{"REQUEST_METHOD", "GET"}, {"REQUEST_URI", uri}}, "", flags);
}

// What a responder wrote for one request id.
struct Reply
{
    std::string stdoutData;
    std::vector<size_t> stdoutLengths; // every STDOUT record's content length, the empty one included
    bool ended = false;
    std::string endContent;
    int badRecords = 0; // other types, padding or version not 1
};

inline std::map<uint16_t, Reply> parseReplies(const std::string& bytes, std::vector<uint16_t>* order = nullptr)
{
    std::map<uint16_t, Reply> replies;
    size_t at = 0;
    // Only whole headers are read, and content cut short by the end of the input is taken as far
    // as it goes.
    while (at + 8 <= bytes.size()) {
        const auto* h = reinterpret_cast<const uint8_t*>(bytes.data() + at);
        // The id and length are big-endian. Using replies[id] creates an entry even for a request
        // id that only sent bad records.
        uint16_t id = uint16_t((h[2] << 8) | h[3]);
        size_t length = size_t((h[4] << 8) | h[5]);
        Reply& r = replies[id];
        // Byte 6 is the padding length and byte 7 is reserved. The responder is expected to write
        // neither, so a nonzero value counts as bad.
        if (h[0] != 1 || h[6] != 0 || h[7] != 0)
            r.badRecords++;
        std::string content = bytes.substr(at + 8, length);
        // Type 6 is STDOUT; its content is joined and each record's length is kept, so tests can
        // check both the data and how it was split.
        if (h[1] == 6) {
            r.stdoutData += content;
            r.stdoutLengths.push_back(length);
        } else if (h[1] == 3) {
            r.ended = true;
            r.endContent = content;
            if (order)
                order->push_back(id);
        } else {
            r.badRecords++;
        }
        // Steps past the header, the content and any padding to reach the next record.
        at += 8 + length + h[6];
    }
    return replies;
}

// Keeps every formatted message.
class RecordingLogger : public LoggingInterface
{
public:
    using LoggingInterface::vMessageLog;
    // Messages longer than the 1024-byte buffer are cut short by vsnprintf. The mutex is needed
    // because a live server logs from its service thread while the test reads.
    void vMessageLog(LOG_LEVEL level, bool, const char* format, va_list args) override
    {
        char text[1024];
        vsnprintf(text, sizeof(text), format, args);
        std::lock_guard<std::mutex> lock(m_mutex);
        lines.emplace_back(level, text);
    }
    int count(LOG_LEVEL level, const std::string& prefix)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        int n = 0;
        for (const auto& [l, text] : lines)
            n += l == level && text.rfind(prefix, 0) == 0;
        return n;
    }
    std::string find(const std::string& prefix)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        for (const auto& [l, text] : lines)
            if (text.rfind(prefix, 0) == 0)
                return text;
        // An empty string means that no line starts with the prefix.
        return "";
    }
    std::vector<std::pair<LOG_LEVEL, std::string>> lines;

private:
    std::mutex m_mutex;
};

// Header data that keeps every parameter handed to it.
class TestHeaderData : public FastCgi::HeaderData
{
public:
    void handleHeader(const char* name, size_t nameLength, const char* value, size_t valueLength) override
    {
        // Every parameter is copied and kept in arrival order, duplicates included.
        headers.emplace_back(std::string(name, nameLength), std::string(value, valueLength));
    }
    int getHeaderResponse(FastCgi::Response* response, uint32_t uniqueId) const override
    {
        // Without a verdict the answer is always 0.
        return verdict ? verdict(response, uniqueId) : 0;
    }
    std::string header(const std::string& name) const
    {
        for (const auto& [n, v] : headers)
            if (n == name)
                return v;
        return "";
    }
    std::vector<std::pair<std::string, std::string>> headers;
    std::function<int(FastCgi::Response*, uint32_t)> verdict;
};

class TestHeaderDataFactory : public FastCgi::HeaderDataFactory
{
public:
    std::unique_ptr<FastCgi::HeaderData> createHeaderData() const override
    {
        auto data = std::make_unique<TestHeaderData>();
        // Each header data object gets its own copy of the factory's verdict, so every request
        // sees the same rule.
        data->verdict = verdict;
        return data;
    }
    std::function<int(FastCgi::Response*, uint32_t)> verdict;
};

// A handler whose claim and answer the test gives as functions.
class FnHandler : public FastCgi::ApiHandler
{
public:
    using Claim = std::function<bool(const FastCgi::Request&)>;
    using Answer = std::function<bool(const FastCgi::Request&, uint32_t, FastCgi::Response*)>;
    FnHandler(Claim claim, Answer answer) : m_claim(std::move(claim)), m_answer(std::move(answer)) {}
    bool handlesThisRequest(const FastCgi::Request& request) const override { return m_claim(request); }
    bool handleRequest(const FastCgi::Request& request, uint32_t uniqueId, FastCgi::Response* response) override
    {
        return m_answer(request, uniqueId, response);
    }

private:
    Claim m_claim;
    Answer m_answer;
};

// A server with one connection over a FakeTransport.
struct Harness
{
    // The logger and transport are built by their initialisers before the constructor body uses
    // them.
    std::shared_ptr<RecordingLogger> logger = std::make_shared<RecordingLogger>();
    std::shared_ptr<FastCgi::ServerImpl> server;
    boost::shared_ptr<FakeTransport> transport = boost::make_shared<FakeTransport>();
    std::shared_ptr<FastCgi::Connection> connection;

    explicit Harness(std::function<int(FastCgi::Response*, uint32_t)> verdict = nullptr,
                     size_t maxRequestBytes = FastCgi::DEFAULT_MAX_REQUEST_BYTES)
    {
        auto factory = std::make_unique<TestHeaderDataFactory>();
        factory->verdict = std::move(verdict);
        // The cast exposes ServerImpl members such as adoptConnection.
        server = std::static_pointer_cast<FastCgi::ServerImpl>(
            FastCgi::createServer(std::move(factory), logger, "/api", maxRequestBytes));
        // The connection must be adopted before establish, because establish notifies only a
        // delegate that is already set.
        connection = server->adoptConnection(transport);
        transport->establish(transport);
    }
    void handler(FnHandler::Claim claim, FnHandler::Answer answer)
    {
        server->addApiHandler(std::make_unique<FnHandler>(std::move(claim), std::move(answer)));
    }
};

} // namespace fcgi_test
