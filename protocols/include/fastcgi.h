// The FastCGI responder through which the outside web server hands over the
// browser API: requests and replies as handlers see them, the handler
// interfaces, the handler templates and the server.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/shared_ptr.hpp>

#include "common/ip_address/ip_address.h"

class LoggingInterface;

namespace async_network {
class AsyncService;
}

namespace FastCgi {

extern const char* const CONTENT_TYPE_JSON;       // "application/json; charset=utf-8"
extern const char* const CONTENT_TYPE_PLAIN_TEXT; // "text/plain; charset=utf-8"

// A web server's default body limit: PARAMS and STDIN of one request beyond
// this are read and dropped, and the request is answered 413.
constexpr size_t DEFAULT_MAX_REQUEST_BYTES = 1024 * 1024;

class Response;

// Per-request data fed with every parameter the connection does not take itself
// (the HTTP_* headers among them).
class HeaderData
{
public:
    virtual ~HeaderData() = default;
    virtual void handleHeader(const char* name, size_t nameLength, const char* value, size_t valueLength);
    // 0: go on to the handlers; 2: hold the request; anything else: the
    // response is filled, send it now.
    virtual int getHeaderResponse(Response* response, uint32_t uniqueId) const;
};

class HeaderDataFactory
{
public:
    virtual ~HeaderDataFactory() = default;
    virtual std::unique_ptr<HeaderData> createHeaderData() const = 0;
};

class Request
{
public:
    Request() = default;
    Request(std::string method, std::vector<std::string> components);

    const std::string& getMethod() const { return m_method; }
    const std::string& getQueryString() const { return m_queryString; }
    const std::string& getRequestData() const { return m_body; }
    const std::string& getRequestContentType() const { return m_contentType; }
    const std::vector<std::string>& getUriTokens() const { return m_uriComponents; }
    const HeaderData* getHeaderData() const { return m_headerData.get(); }
    const IpAddress& getRemoteAddr() const { return m_remoteAddr; }
    uint16_t getRemotePort() const { return m_remotePort; }

    bool isGet() const { return m_method == "GET"; }
    bool isPut() const { return m_method == "PUT"; }
    bool isPost() const { return m_method == "POST"; }
    bool isDelete() const { return m_method == "DELETE"; }
    bool isHead() const { return m_method == "HEAD"; }
    bool isPatch() const { return m_method == "PATCH"; }
    bool isOptions() const { return m_method == "OPTIONS"; }

    // "/a/b" for the components a and b; empty for none.
    std::string getFullUri() const;
    size_t getFullUriLength() const;
    // "*" in the pattern matches any one component.
    bool uriPrefixMatches(const std::vector<std::string>& pattern) const;
    bool uriMatches(const std::vector<std::string>& pattern) const;

    // Filled by the connection while the request is assembled.
    std::vector<std::string> m_uriComponents;
    std::string m_queryString;
    std::string m_method;
    std::unique_ptr<HeaderData> m_headerData;
    std::string m_contentType;
    std::string m_body;
    IpAddress m_remoteAddr{};
    uint16_t m_remotePort = 0;
};

class Response
{
public:
    uint16_t code = 0; // 0: no answer yet
    std::string body;
    std::string contentType; // empty: no Content-Type line
    std::vector<std::pair<std::string, std::string>> headers;

    void setResponse(uint16_t responseCode, const char* responseBody, const char* type);
    void setResponse(uint16_t responseCode, std::string&& responseBody, const char* type);
    void setJsonResponse(uint16_t responseCode, const char* responseBody);
    void setJsonResponse(uint16_t responseCode, std::string&& responseBody);
    void send404();
};

class ApiHandler
{
public:
    virtual ~ApiHandler() = default;
    virtual bool handlesThisRequest(const Request& request) const = 0;
    // True: the response is filled. False: the handler keeps the unique id and
    // answers later through Server::sendResponse or Server::reprocess.
    virtual bool handleRequest(const Request& request, uint32_t uniqueId, Response* response) = 0;
    // The largest body the handler takes for the request (its path and
    // parameters known), or none; a longer one is kept only to one byte past
    // it, enough to tell that it is too long.
    virtual std::optional<size_t> maxBodyBytes(const Request&) const { return std::nullopt; }
};

class Server
{
public:
    virtual ~Server() = default;
    // Listens on 127.0.0.1 unless a bind address is given (IPv4 or IPv6).
    virtual bool start(boost::shared_ptr<async_network::AsyncService> service, uint16_t port,
                       const IpAddress* bindAddress = nullptr) = 0;
    virtual void addApiHandler(std::unique_ptr<ApiHandler> handler) = 0;
    virtual std::string getConnectionDebug() = 0;
    virtual bool reprocess(uint32_t uniqueId) = 0;
    virtual bool sendResponse(uint32_t uniqueId, const Response& response) = 0;
    virtual void setDebugInfo(uint32_t uniqueId, const std::string& text) = 0;
};

// apiPrefix (not null) is removed from every REQUEST_URI.
std::shared_ptr<Server> createServer(std::unique_ptr<HeaderDataFactory> factory,
                                     std::shared_ptr<LoggingInterface> logger, const char* apiPrefix,
                                     size_t maxRequestBytes = DEFAULT_MAX_REQUEST_BYTES);

void setMethodNotAllowed(Response* response);

// One URI pattern served method by method; T is the back end's header data.
template <class T>
class ApiResponder
{
public:
    explicit ApiResponder(std::vector<std::string> pattern) : m_pattern(std::move(pattern)) {}
    virtual ~ApiResponder() = default;

    virtual void getFn(const Request&, const T&, uint32_t, Response* response) { setMethodNotAllowed(response); }
    virtual void putFn(const Request&, const T&, uint32_t, Response* response) { setMethodNotAllowed(response); }
    virtual void postFn(const Request&, const T&, uint32_t, Response* response) { setMethodNotAllowed(response); }
    virtual void deleteFn(const Request&, const T&, uint32_t, Response* response) { setMethodNotAllowed(response); }
    virtual void headFn(const Request&, const T&, uint32_t, Response* response) { setMethodNotAllowed(response); }
    virtual void patchFn(const Request&, const T&, uint32_t, Response* response) { setMethodNotAllowed(response); }
    virtual void optionsFn(const Request&, const T&, uint32_t, Response* response)
    {
        setMethodNotAllowed(response);
    }

    const std::vector<std::string>& getPattern() const { return m_pattern; }

    // False when the URI does not match; otherwise dispatched by method.
    bool run(const Request& request, uint32_t uniqueId, Response* response)
    {
        if (!request.uriMatches(m_pattern))
            return false;
        const T& data = static_cast<const T&>(*request.getHeaderData());
        if (request.isGet())
            getFn(request, data, uniqueId, response);
        else if (request.isPut())
            putFn(request, data, uniqueId, response);
        else if (request.isPost())
            postFn(request, data, uniqueId, response);
        else if (request.isDelete())
            deleteFn(request, data, uniqueId, response);
        else if (request.isHead())
            headFn(request, data, uniqueId, response);
        else if (request.isPatch())
            patchFn(request, data, uniqueId, response);
        else if (request.isOptions())
            optionsFn(request, data, uniqueId, response);
        else
            setMethodNotAllowed(response);
        return true;
    }

private:
    std::vector<std::string> m_pattern;
};

void assertHandled(bool handled);

template <class T>
class SimpleApiHandler : public ApiHandler, public ApiResponder<T>
{
public:
    explicit SimpleApiHandler(std::vector<std::string> pattern) : ApiResponder<T>(std::move(pattern)) {}

    bool handlesThisRequest(const Request& request) const override
    {
        return request.uriMatches(this->getPattern());
    }
    bool handleRequest(const Request& request, uint32_t uniqueId, Response* response) override
    {
        assertHandled(this->run(request, uniqueId, response));
        return response->code != 0;
    }
};

template <class T>
class ApiHandlerResponder : public ApiHandler
{
public:
    bool handleRequest(const Request& request, uint32_t uniqueId, Response* response) override
    {
        for (const auto& responder : m_responders) {
            if (responder->run(request, uniqueId, response))
                return response->code != 0;
        }
        response->send404();
        return true;
    }

protected:
    std::vector<std::unique_ptr<ApiResponder<T>>> m_responders;
};

} // namespace FastCgi
