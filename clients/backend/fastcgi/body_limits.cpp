/*
 * Picks a body-size cap from the request's first path token. The auth paths, except the identity
 * provider's sign-on response, and the gateway's own short-JSON paths get MAX_FORM_BODY_BYTES. Any
 * other or empty path gets no cap.
 */
#include "clients/backend/fastcgi/body_limits.h"

#include <string>
#include <vector>

namespace Client::Backend::FastCgi {

std::optional<size_t> bodyLimit(const ::FastCgi::Request& request)
{
    const std::vector<std::string>& tokens = request.getUriTokens();
    if (tokens.empty())
        return std::nullopt;
    const std::string& first = tokens[0];
    if (first == "auth")
        return request.uriMatches({"auth", "sso", "idpResponse"}) ? std::nullopt
                                                                   : std::optional<size_t>(MAX_FORM_BODY_BYTES);
    // The rest of our own paths take a short JSON body or none.
    for (const char* own : {"session", "join", "lookup", "bridge", "v1", "configuration"}) {
        if (first == own)
            return MAX_FORM_BODY_BYTES;
    }
    return std::nullopt;
}

} // namespace Client::Backend::FastCgi
