/*
 * Turns the first browser WebSocket message into a LoginRequest. Size and nesting are checked
 * first, then the text is parsed, requestId is read, the path is compared with LOGIN_PATH, and the
 * token under data.jwt is loaded into the caller's jwt. JSON errors are caught and become status
 * 400, and a wrong path gives 401. requestId is read before the path check, so a refusal still
 * carries the browser's number. refusalText formats the answer.
 */
#include "clients/backend/websocket/login_request.h"

#include <cmath>

#include <nlohmann/json.hpp>

#include "clients/backend/util/json_depth.h"
#include "clients/backend/util/jwt_claims.h"
#include "common/config_reader/config_reader.h"
#include "protocols/jwt/jwt.h"

namespace Client::Backend::Websocket {

namespace {

// Numbers wrap to 32 bits as integers do; a fraction is cut off. A number too
// large for any integer (or not finite) reads as 0 rather than as an
// undefined conversion.
int32_t readRequestId(const nlohmann::json& value)
{
    // A true value gives 1. For integers, -1 wraps through uint64_t and uint32_t to give -1, and
    // 4294967297 gives 1. For floats, 3.7 is cut to 3.
    switch (value.type()) {
    case nlohmann::json::value_t::boolean:
        return value.get<bool>() ? 1 : 0;
    case nlohmann::json::value_t::number_integer:
        return int32_t(uint32_t(uint64_t(value.get<int64_t>())));
    case nlohmann::json::value_t::number_unsigned:
        return int32_t(uint32_t(value.get<uint64_t>()));
    case nlohmann::json::value_t::number_float: {
        const double number = std::trunc(value.get<double>());
        // The limit sits just below the int64_t range of about 9.22e18, which keeps the int64_t
        // conversion on the next line defined.
        if (!std::isfinite(number) || std::fabs(number) >= 9.2e18)
            return 0;
        return int32_t(uint32_t(uint64_t(int64_t(number))));
    }
    default:
        // Strings, null, arrays and objects throw here. parseLoginRequest catches the throw, so
        // such an id ends in a 400.
        throw nlohmann::json::type_error::create(302, "requestId is not a number", &value);
    }
}

} // namespace

LoginRequest parseLoginRequest(const std::string& text, Jwt::Jwt& jwt)
{
    LoginRequest request;
    // Refused before parsing: a login is a token and two short members.
    if (text.size() > MAX_LOGIN_MESSAGE_BYTES || !Util::jsonNestingWithin(text)) {
        request.status = 400;
        return request;
    }
    try {
        // Bad text throws a parse error, which the catch below turns into 400.
        const nlohmann::json message = nlohmann::json::parse(text);
        if (!message.is_object())
            throw nlohmann::json::type_error::create(302, "the login is not an object", &message);
        const auto id = message.find("requestId");
        if (id != message.end())
            request.requestId = readRequestId(*id);
        const auto pathMember = message.find("path");
        // A missing path reads as empty and gets 401. A path that is not a string throws and gets
        // 400.
        const std::string path = pathMember == message.end() ? std::string() : pathMember->get<std::string>();
        if (path != LOGIN_PATH) {
            request.status = 401;
            return request;
        }
        const std::optional<std::string> token = getOptionalJsonValue<std::string>(message, "data.jwt");
        if (!token || !Util::loadJwt(jwt, *token)) {
            request.status = 400;
            return request;
        }
    } catch (const nlohmann::json::exception&) {
        // Any requestId read before the throw stays in the returned request.
        request.status = 400;
    }
    return request;
}

std::string refusalText(int32_t requestId, uint16_t status)
{
    return "{ \"requestId\": " + std::to_string(requestId) + ", \"status\": " + std::to_string(status) + " }";
}

} // namespace Client::Backend::Websocket
