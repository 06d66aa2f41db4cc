// What the gateway WebSocket tests share about the scripted conference server:
// the login path, a second server's identifier and the H2L record types the
// scripted server reads and writes.
#pragma once

namespace websocket_test::gateway_records {

inline constexpr const char* LOGIN = "/api/call/authentication";
inline constexpr const char* OTHER_CS_ID = "7d2e9f10-1b3c-4d5e-8f60-718293a4b5c6";

enum : int
{
    SIGN_IN = 4,
    SIGN_IN_ANSWER = 5,
    JOIN_SUCCESS = 10,
    GUEST_JOIN = 12,
    WEBSOCKET_DATA = 15,
    WEBSOCKET_UNROUTABLE = 16,
    WEBSOCKET_DOWN = 17,
    WEBSOCKET_UP = 18,
    PUBSUB_SUBSCRIBE = 22,
    PUBSUB_UNSUBSCRIBE = 23,
    PUBSUB_CONFIGURE = 24,
    PUBSUB_ITEM = 25,
    PUBSUB_ITEM_REMOVED = 26,
    ACTIVATION = 28,
    JWT_QUERY = 32,
    JWT_ANSWER = 35,
};

}  // namespace websocket_test::gateway_records
