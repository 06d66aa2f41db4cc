#pragma once

#include <string>

namespace Jwt {
class Jwt;
}

namespace Client::Backend::Util {

// True when a loaded token's claims are a JSON object; any other JSON value
// counts as a token that does not load.
bool claimsAreObject(const Jwt::Jwt& jwt);

// Loads text and checks its claims are an object.
bool loadJwt(Jwt::Jwt& jwt, const std::string& text);

} // namespace Client::Backend::Util
