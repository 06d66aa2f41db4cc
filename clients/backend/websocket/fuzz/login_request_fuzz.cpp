// A browser's first WebSocket message, as any bytes.
#include <cstddef>
#include <cstdint>
#include <string>

#include "clients/backend/websocket/login_request.h"
#include "protocols/jwt/jwt.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    Jwt::Jwt jwt;
    const std::string text(reinterpret_cast<const char*>(data), size);
    const Client::Backend::Websocket::LoginRequest request = Client::Backend::Websocket::parseLoginRequest(text, jwt);
    if (request.status == 0) {
        // A loaded token's claims are an object: these never throw.
        (void)jwt.getGenericBoolParameter("trace");
        (void)jwt.getIssuer();
    }
    (void)Client::Backend::Websocket::refusalText(request.requestId, request.status);
    return 0;
}
