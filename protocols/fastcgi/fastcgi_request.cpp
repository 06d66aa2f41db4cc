// The request and reply records that API handlers see.
#include "common/zq_environment/zq_environment_assert.h"
#include "protocols/include/fastcgi.h"

namespace FastCgi {

const char* const CONTENT_TYPE_JSON = "application/json; charset=utf-8";
const char* const CONTENT_TYPE_PLAIN_TEXT = "text/plain; charset=utf-8";

// By default every header is ignored, and getHeaderResponse returns 0, which processRequest reads
// as "go on to the handlers".
void HeaderData::handleHeader(const char*, size_t, const char*, size_t) {}

int HeaderData::getHeaderResponse(Response*, uint32_t) const
{
    return 0;
}

Request::Request(std::string method, std::vector<std::string> components)
    : m_uriComponents(std::move(components)), m_method(std::move(method))
{
}

// Each component gets a leading slash: {"v1","users"} gives "/v1/users", and no components give
// "".
std::string Request::getFullUri() const
{
    std::string uri;
    uri.reserve(getFullUriLength());
    for (const std::string& component : m_uriComponents) {
        uri += '/';
        uri += component;
    }
    return uri;
}

// One slash per component plus the components' lengths: 2 + 2 + 5 = 9 for "/v1/users".
size_t Request::getFullUriLength() const
{
    size_t length = m_uriComponents.size();
    for (const std::string& component : m_uriComponents)
        length += component.size();
    return length;
}

// "*" matches any one component, and extra trailing components are allowed: {"v1","*"} matches
// /v1/users/5.
bool Request::uriPrefixMatches(const std::vector<std::string>& pattern) const
{
    if (m_uriComponents.size() < pattern.size())
        return false;
    for (size_t i = 0; i < pattern.size(); ++i) {
        if (pattern[i] != "*" && pattern[i] != m_uriComponents[i])
            return false;
    }
    return true;
}

// The component count must also be equal, so /v1/users/5 fails {"v1","*"} while /v1/users matches
// it.
bool Request::uriMatches(const std::vector<std::string>& pattern) const
{
    return m_uriComponents.size() == pattern.size() && uriPrefixMatches(pattern);
}

// A null body or type becomes an empty string; an empty content type leaves the Content-Type
// header out of the reply.
void Response::setResponse(uint16_t responseCode, const char* responseBody, const char* type)
{
    code = responseCode;
    body = responseBody != nullptr ? responseBody : "";
    contentType = type != nullptr ? type : "";
}

void Response::setResponse(uint16_t responseCode, std::string&& responseBody, const char* type)
{
    code = responseCode;
    body = std::move(responseBody);
    contentType = type != nullptr ? type : "";
}

void Response::setJsonResponse(uint16_t responseCode, const char* responseBody)
{
    setResponse(responseCode, responseBody, CONTENT_TYPE_JSON);
}

void Response::setJsonResponse(uint16_t responseCode, std::string&& responseBody)
{
    setResponse(responseCode, std::move(responseBody), CONTENT_TYPE_JSON);
}

void Response::send404()
{
    setResponse(404, "Not found", CONTENT_TYPE_PLAIN_TEXT);
}

void setMethodNotAllowed(Response* response)
{
    response->setResponse(405, "Method not allowed", CONTENT_TYPE_PLAIN_TEXT);
}

// Aborts the process through the fatal assert when handled is false.
void assertHandled(bool handled)
{
    ZQ_FATAL_ASSERT(handled);
}

} // namespace FastCgi
