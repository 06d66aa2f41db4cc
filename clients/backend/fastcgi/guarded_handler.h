// Wraps an API handler so that a failure inside one request answers that
// request 500 instead of leaving the event loop and ending the process, and a
// body over its path's limit is answered 413 before anything reads it.
#pragma once

#include <exception>
#include <utility>

#include "clients/backend/fastcgi/body_limits.h"
#include "clients/backend/fastcgi/header_data.h"
#include "common/logging/logging_interface.h"

namespace Client::Backend::FastCgi {

template <class Handler>
class GuardedHandler : public Handler
{
public:
    template <class... Args>
    explicit GuardedHandler(Args&&... args) : Handler(std::forward<Args>(args)...)
    {
    }

    // The server stores no more of a body than tells that it is over the limit.
    std::optional<size_t> maxBodyBytes(const ::FastCgi::Request& request) const override { return bodyLimit(request); }

    bool handleRequest(const ::FastCgi::Request& request, uint32_t requestId, ::FastCgi::Response* response) override
    {
        const std::optional<size_t> limit = bodyLimit(request);
        if (limit && request.getRequestData().size() > *limit) {
            setPlainResponse(response, 413, "Payload Too Large");
            return true;
        }
        try {
            return Handler::handleRequest(request, requestId, response);
        } catch (const std::exception& error) {
            if (auto logger = moduleLogger())
                logger->messageLog(LOG_LEVEL_ERROR, "Failed handling API request: %s", error.what());
            *response = ::FastCgi::Response();
            setPlainResponse(response, 500, "Internal server error");
            return true;
        }
    }
};

} // namespace Client::Backend::FastCgi
