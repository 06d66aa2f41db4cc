#pragma once

// The stream address: where to publish (rtmp or rtmps, host, port), what
// (application and stream name) and as whom (user name and password).

#include <cstdint>
#include <string>

class LoggingInterface;

namespace Quenda::Cmgr {

struct StreamUrl
{
    bool secure = false;
    std::string host;
    uint16_t port = 0;
    std::string application;
    std::string stream_name;  // undecoded, query included
    std::string user_name;
    std::string password;
    std::string server_url;  // scheme://host:port/path?query, sent as swfUrl and tcUrl
};

// Longest address text decoded; the rest is cut off.
constexpr size_t STREAM_ADDRESS_MAX_DECODED = 511;

// Fills url field by field; false (after an ERROR line starting with prefix)
// when the address does not name an rtmp or rtmps stream. Fields set before
// a failure stay set.
bool parseStreamUrl(const std::string& address, StreamUrl* url, LoggingInterface* logger, const char* prefix);

// An address fit for the log: the password and all but the last four
// characters of the stream name (after the last '/') become '*'.
std::string maskStreamAddress(const std::string& address);

}  // namespace Quenda::Cmgr
