// The first message of a browser WebSocket: a JSON object naming the request,
// the login path and the participant's token.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace Jwt {
class Jwt;
}

namespace Client::Backend::Websocket {

constexpr const char* LOGIN_PATH = "/api/call/authentication";
// A token of a few kilobytes and two short members; larger is refused unread.
constexpr size_t MAX_LOGIN_MESSAGE_BYTES = 16384;

struct LoginRequest
{
    // The browser's request number; 0 also means a refusal gets no answer.
    int32_t requestId = 0;
    // 0 when the token loaded and only its checks remain; else 400 or 401.
    uint16_t status = 0;
};

// Reads the message and loads its token into jwt. Never throws.
LoginRequest parseLoginRequest(const std::string& text, Jwt::Jwt& jwt);

// { "requestId": 7, "status": 401 }
std::string refusalText(int32_t requestId, uint16_t status);

} // namespace Client::Backend::Websocket
