// Stream address parsing and the masked form used in logs.

#include <gtest/gtest.h>

#include "apps/quenda/protocols/rtmp/stream_address.h"
#include "common/logging/tests/capture_logger.h"

using namespace Quenda::Cmgr;

TEST(StreamAddress, Examples)
{
    struct Case
    {
        const char* address;
        bool secure;
        const char* host;
        uint16_t port;
        const char* application;
        const char* stream;
        const char* user;
        const char* password;
        const char* server;
    } cases[] = {
        {"rtmp://192.0.2.10/live/abc123", false, "192.0.2.10", 1935, "live", "abc123", "", "",
         "rtmp://192.0.2.10:1935/live/abc123"},
        {"rtmps://bob:pw@192.0.2.10:4443/app/inst/key?t=1", true, "192.0.2.10", 4443, "app", "key?t=1", "bob", "pw",
         "rtmps://192.0.2.10:4443/app/inst/key?t=1"},
        {"rtmp://[2001:db8::1]/live/s", false, "2001:db8::1", 1935, "live", "s", "", "", "rtmp://[2001:db8::1]:1935/live/s"},
        {"rtmps://example.com/live/s", true, "example.com", 443, "live", "s", "", "", "rtmps://example.com:443/live/s"},
        {"rtmp://h/live", false, "h", 1935, "live", "live", "", "", "rtmp://h:1935/live"},
        {"rtmp://h/live/a%20b", false, "h", 1935, "live", "a%20b", "", "", "rtmp://h:1935/live/a b"},
        {"rtmp://onlyuser@h/live/k", false, "h", 1935, "live", "k", "onlyuser", "", "rtmp://h:1935/live/k"},
        // Escapes are decoded before the address is split: an escaped at sign acts as one.
        {"rtmp://u%3Ap%40h/live/k", false, "h", 1935, "live", "k", "u", "p", "rtmp://h:1935/live/k"},
    };
    for (const Case& c : cases) {
        CaptureLogger logger;
        StreamUrl url;
        // "p:" is the prefix expected at the start of the parser's log lines.
        ASSERT_TRUE(parseStreamUrl(c.address, &url, &logger, "p:")) << c.address;
        EXPECT_EQ(url.secure, c.secure) << c.address;
        EXPECT_EQ(url.host, c.host) << c.address;
        EXPECT_EQ(url.port, c.port) << c.address;
        EXPECT_EQ(url.application, c.application) << c.address;
        EXPECT_EQ(url.stream_name, c.stream) << c.address;
        EXPECT_EQ(url.user_name, c.user) << c.address;
        EXPECT_EQ(url.password, c.password) << c.address;
        EXPECT_EQ(url.server_url, c.server) << c.address;
    }
}

// Each address must be refused and must log the given message. The port case expects only the
// start of the message.
TEST(StreamAddress, Refusals)
{
    struct Case
    {
        const char* address;
        const char* message;
    } cases[] = {
        {"rtmp://h/", "p: invalid app name in URL"},
        {"rtmp://h/live/", "p: app instance in URL is empty"},
        {"http://h/live/k", "p: \"http\" scheme not supported"},
        {"rtmp://:@h/live/k", "p: expected username and password in URL"},
        {"rtmp://h%20x/live/k", "p: invalid hostname in URL"},
        {"rtmp://h/live/k%zz", "p: failed to decode URL"},
        {"rtmp://h:99999999/live/k", "p: URL parsing failed:"},
    };
    for (const Case& c : cases) {
        CaptureLogger logger;
        StreamUrl url;
        EXPECT_FALSE(parseStreamUrl(c.address, &url, &logger, "p:")) << c.address;
        EXPECT_TRUE(logger.contains(c.message)) << c.address << " " << testing::PrintToString(logger.lines());
    }
}

TEST(StreamAddress, LongAddressesAreCutBeforeParsingButKeepTheirStreamName)
{
    // The address is 614 characters before "/tail".
    std::string address = "rtmp://h/live/" + std::string(600, 'x') + "/tail";
    CaptureLogger logger;
    StreamUrl url;
    ASSERT_TRUE(parseStreamUrl(address, &url, &logger, "p:"));
    EXPECT_EQ(url.stream_name, "tail");
    EXPECT_EQ(url.server_url.size(), std::string("rtmp://h:1935").size() + STREAM_ADDRESS_MAX_DECODED - 8);
}

TEST(StreamAddress, LogsNeverShowThePasswordOrTheWholeStreamName)
{
    CaptureLogger logger;
    StreamUrl url;
    ASSERT_TRUE(parseStreamUrl("rtmps://bob:hunter2@h/live/secretkey99", &url, &logger, "p:"));
    for (const std::string& line : logger.lines()) {
        EXPECT_EQ(line.find("hunter2"), std::string::npos) << line;
        EXPECT_EQ(line.find("secretkey"), std::string::npos) << line;
    }
    // "secretkey99" has 11 characters. All but the last four are starred, giving 7 stars and
    // "ey99".
    EXPECT_TRUE(logger.contains("p: RTMP stream=\"*******ey99\""));
    EXPECT_TRUE(logger.contains("p: RTMP server=\"rtmps://h:443/live/*******ey99\""));
}

TEST(StreamAddress, Masking)
{
    // The password is replaced by one star per character. The stream name keeps its last four
    // characters: "abc" stays whole, and "abcde" becomes "*bcde". An address with no path is
    // unchanged.
    const std::pair<const char*, const char*> cases[] = {
        {"rtmp://u:pw@h/live/abcdefgh", "rtmp://u:**@h/live/****efgh"},
        {"rtmp://h/live/abc", "rtmp://h/live/abc"},
        {"rtmp://u@h/live/abcde", "rtmp://u@h/live/*bcde"},
        {"rtmp://h", "rtmp://h"},
    };
    for (const auto& [in, out] : cases)
        EXPECT_EQ(maskStreamAddress(in), out);
}
