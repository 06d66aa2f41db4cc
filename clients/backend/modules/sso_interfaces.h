// How the single sign-on flow sees one browser request and its answer,
// independent of the FastCGI types that carry them.
#pragma once

#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

#include "common/ip_address/ip_address.h"

namespace Client::Backend {

class SSORequest
{
public:
    virtual ~SSORequest() = default;
    virtual std::string getRequestData() const = 0;
    virtual IpAddress getRemoteAddr() const = 0;
    // The id under which the FastCGI server keeps the request.
    virtual uint32_t getHandle() const = 0;
};

class SSOResponse
{
public:
    virtual ~SSOResponse() = default;
    virtual void setResponse(uint16_t status, const char* text) = 0;
    virtual void setJsonResponse(uint16_t status, nlohmann::json&& body) = 0;
    // The request went on to a conference server; its answer comes later.
    virtual void notifyForwardedToServer() = 0;

    // Set by the flow for a traced request.
    bool tracing = false;
};

} // namespace Client::Backend
