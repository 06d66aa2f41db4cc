// The largest body each of the gateway's own API paths takes, checked before
// anything parses it.
#pragma once

#include <cstddef>
#include <optional>

#include "protocols/include/fastcgi.h"

namespace Client::Backend::FastCgi {

// Logins, joins, lookups and the sign-on token request: seven short texts at
// most (each 200 bytes or less on the way to the conference server).
constexpr size_t MAX_FORM_BODY_BYTES = 4096;

// The limit of the request's path, or none where the handler checks its own
// (the identity provider's form, forwarded service requests).
std::optional<size_t> bodyLimit(const ::FastCgi::Request& request);

} // namespace Client::Backend::FastCgi
