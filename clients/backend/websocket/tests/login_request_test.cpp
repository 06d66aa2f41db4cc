// The first message of a browser WebSocket read on its own: which request
// number and status each shape of message gives.
#include <gtest/gtest.h>

#include "clients/backend/websocket/login_request.h"
#include "protocols/jwt/jwt.h"

using namespace Client::Backend::Websocket;

namespace {

// Well formed; its signature is never checked here.
const std::string TOKEN = "eyJhbGciOiJSUzI1NiJ9.eyJzdWIiOiJhIn0.c2ln";
// Shares its first and last dot-separated parts with TOKEN and differs only in the middle part, so
// the claims alone make this token's login fail.
const std::string ARRAY_CLAIMS = "eyJhbGciOiJSUzI1NiJ9.WzFd.c2ln"; // claims [1]

} // namespace

// Each case pairs a message with the request number and status that parseLoginRequest should give;
// status 0 means the login message is accepted.
TEST(LoginRequest, RequestNumberAndStatusByShape)
{
    // These fragments are spliced into the messages so that each case drops or changes one piece
    // of an otherwise valid login.
    const std::string path = "\"path\":\"/api/call/authentication\"";
    const std::string data = "\"data\":{\"jwt\":\"" + TOKEN + "\"}";
    const struct
    {
        std::string text;
        int32_t requestId;
        uint16_t status;
    } cases[] = {
        {"{\"requestId\":7," + path + "," + data + "}", 7, 0},
        {"{" + path + "," + data + ",\"other\":[1]}", 0, 0},
        {"{\"requestId\":7,\"path\":\"/api/call/other\"," + data + "}", 7, 401},
        {"{\"requestId\":7," + data + "}", 7, 401},
        {"{\"requestId\":7,\"path\":null}", 7, 400},
        {"{\"requestId\":7," + path + "}", 7, 400},
        {"{\"requestId\":7," + path + ",\"data\":{\"jwt\":5}}", 7, 400},
        {"{\"requestId\":7," + path + ",\"data\":\"jwt\"}", 7, 400},
        {"{\"requestId\":7," + path + ",\"data\":{\"jwt\":\"a.b\"}}", 7, 400},
        {"{\"requestId\":7," + path + ",\"data\":{\"jwt\":\"" + ARRAY_CLAIMS + "\"}}", 7, 400},
        // Numbers as signed 32 bits, fractions cut off, booleans as 0 and 1.
        {"{\"requestId\":-3,\"path\":\"x\"}", -3, 401},
        {"{\"requestId\":9.99,\"path\":\"x\"}", 9, 401},
        {"{\"requestId\":-9.99,\"path\":\"x\"}", -9, 401},
        {"{\"requestId\":true,\"path\":\"x\"}", 1, 401},
        {"{\"requestId\":4294967297,\"path\":\"x\"}", 1, 401},
        {"{\"requestId\":2147483648,\"path\":\"x\"}", INT32_MIN, 401},
        {"{\"requestId\":1e300,\"path\":\"x\"}", 0, 401},
        // No request number to answer.
        {"{\"requestId\":\"7\"," + path + "," + data + "}", 0, 400},
        {"{\"requestId\":null}", 0, 400},
        {"[7]", 0, 400},
        {"7", 0, 400},
        {"not json", 0, 400},
        {"{\"requestId\":7,", 0, 400},
        {"", 0, 400},
    };
    // A fresh Jwt for each case, so a token filled by an earlier case cannot pass the subject
    // check below.
    for (const auto& c : cases) {
        Jwt::Jwt jwt;
        const LoginRequest request = parseLoginRequest(c.text, jwt);
        EXPECT_EQ(request.requestId, c.requestId) << c.text;
        EXPECT_EQ(request.status, c.status) << c.text;
        // Only an accepted message is expected to fill jwt; subject "a" shows that TOKEN itself
        // was loaded into it.
        if (request.status == 0)
            EXPECT_EQ(jwt.getSubject(), "a") << c.text;
    }
}

// The refusal is compared as exact text, spaces included, not as parsed JSON.
TEST(LoginRequest, RefusalTextIsSpelledOutCharacterByCharacter)
{
    EXPECT_EQ(refusalText(7, 401), "{ \"requestId\": 7, \"status\": 401 }");
    // 33 counts every character of the text above: braces, both keys with their quotes, the
    // colons, commas, spaces and the digits 7 and 401.
    EXPECT_EQ(refusalText(7, 401).size(), 33u);
    // INT32_MIN is written as -2147483647 - 1 so the expression stays an int; the text must carry
    // the sign and all ten digits.
    EXPECT_EQ(refusalText(-2147483647 - 1, 400), "{ \"requestId\": -2147483648, \"status\": 400 }");
}
