// The responder against two more peers: libfcgi's cgi-fcgi as a plain client,
// and a Python client that sends what web servers do not.
#include <gtest/gtest.h>

#include <fstream>

#include "protocols/fastcgi/tests/live_support.h"
#include "zq_test_paths.h"

using namespace fcgi_test;

namespace {

// The same once-per-binary live setup as in the nginx tests.
struct GlobalEnvironment : ::testing::Environment
{
    void SetUp() override { liveEnvironment(); }
};
const auto* const kEnvironment = ::testing::AddGlobalTestEnvironment(new GlobalEnvironment);

// env -i clears the environment, so cgi-fcgi passes only the listed variables as FastCGI params.
// -bind -connect makes it a client of the given port, the body file becomes STDIN, and only stdout
// is returned.
std::string cgiFcgi(uint16_t port, const std::string& environment, const std::string& bodyFile)
{
    return runCommand("env -i " + environment + " /usr/bin/cgi-fcgi -bind -connect 127.0.0.1:" +
                      std::to_string(port) + " < " + bodyFile)
        .second;
}

TEST(FastCgiCgiFcgi, StdoutIsTheReplyByteForByte)
{
    LiveServer live;
    ASSERT_NE(live.port, 0);
    TempDir dir;
    std::string body = "plain body\nwith two lines";
    std::ofstream(dir.file("body")) << body;
    // CONTENT_LENGTH is set to the file's size so that the whole body is forwarded as STDIN.
    std::string out = cgiFcgi(live.port,
                              "REQUEST_METHOD=POST REQUEST_URI=/api/raw CONTENT_TYPE=text/plain CONTENT_LENGTH=" +
                                  std::to_string(body.size()) + " REMOTE_ADDR=127.0.0.1 REMOTE_PORT=5555",
                              dir.file("body"));
    // With the framing removed, the raw handler's reply must be exactly the status line, the
    // length, the type and then the body itself.
    EXPECT_EQ(out, "Status: 200 OK\r\nContent-Length: " + std::to_string(body.size()) +
                       "\r\nContent-Type: application/octet-stream\r\n\r\n" + body);

    // The URI is quoted for the shell because of the '?'. The address is IPv6 loopback, so that
    // form must parse too.
    std::string echo = cgiFcgi(live.port,
                               "REQUEST_METHOD=GET 'REQUEST_URI=/api/echo/q?a=b' QUERY_STRING=a=b "
                               "REMOTE_ADDR=::1 REMOTE_PORT=5555 HTTP_AUTHORIZATION='Bearer z'",
                               "/dev/null");
    size_t head = echo.find("\r\n\r\n");
    ASSERT_NE(head, std::string::npos) << echo;
    // Content-Length is derived from the reply itself: the total size minus the head and its
    // four-byte blank line.
    EXPECT_EQ(echo.substr(0, head), "Status: 200 OK\r\nContent-Length: " + std::to_string(echo.size() - head - 4) +
                                        "\r\nContent-Type: application/json; charset=utf-8");
    auto json = nlohmann::json::parse(echo.substr(head + 4));
    EXPECT_EQ(json["uri"], nlohmann::json::parse(R"(["echo","q"])"));
    EXPECT_EQ(json["query"], "a=b");
    EXPECT_EQ(json["remoteAddr"], "::1");
    EXPECT_EQ(json["remotePort"], 5555);
    EXPECT_EQ(json["headers"]["HTTP_AUTHORIZATION"], "Bearer z");
}

TEST(FastCgiCgiFcgi, NoHandlerGivesTheBare404)
{
    // Built with false, the live server answers with the bare 404, which has no type and no body.
    LiveServer live(false);
    ASSERT_NE(live.port, 0);
    EXPECT_EQ(cgiFcgi(live.port, "REQUEST_METHOD=GET REQUEST_URI=/api/anything", "/dev/null"),
              "Status: 404 Not Found\r\nContent-Length: 0\r\n\r\n");
}

struct FastCgiPythonClient : ::testing::Test
{
    LiveServer live;
    // Runs the Python client for one scenario and parses its stdout as JSON. stderr is merged, so
    // a crash shows the script's text. A parse failure records the text and returns an empty
    // object.
    nlohmann::json run(const std::string& scenario)
    {
        auto [rc, out] = runCommand("/usr/bin/python3 " + std::string(ZQ_TEST_DATA_DIR) + "/fcgi_struct_client.py " +
                                    std::to_string(live.port) + " " + scenario + " 2>&1");
        EXPECT_EQ(rc, 0) << out;
        try {
            return nlohmann::json::parse(out);
        } catch (const std::exception&) {
            ADD_FAILURE() << out;
            return nlohmann::json::object();
        }
    }
    static std::string stdoutOf(const nlohmann::json& result, const char* id)
    {
        // The script reports each request's stdout as hex under its id. Pairs of digits become
        // bytes, an odd trailing digit is dropped, and a missing id gives an empty string.
        std::string hex = result["stdout"].value(id, "");
        std::string bytes;
        for (size_t i = 0; i + 1 < hex.size(); i += 2)
            bytes += char(std::stoi(hex.substr(i, 2), nullptr, 16));
        return bytes;
    }
    static nlohmann::json body(const nlohmann::json& result, const char* id)
    {
        std::string text = stdoutOf(result, id);
        // The JSON body starts after the first blank line of the reply head.
        return nlohmann::json::parse(text.substr(text.find("\r\n\r\n") + 4));
    }
};

TEST_F(FastCgiPythonClient, InterleavedRequestsAreKeptApart)
{
    auto result = run("interleaved");
    auto one = body(result, "1");
    auto two = body(result, "2");
    EXPECT_EQ(one["uri"], nlohmann::json::parse(R"(["echo","one"])"));
    EXPECT_EQ(one["body"], "first-body");
    EXPECT_EQ(one["method"], "POST");
    EXPECT_EQ(two["uri"], nlohmann::json::parse(R"(["echo","two"])"));
    EXPECT_EQ(two["body"], "second");
    EXPECT_EQ(two["method"], "PUT");
}

TEST_F(FastCgiPythonClient, IgnoredRecordsGetNoReplyAndReadingGoesOn)
{
    auto result = run("ignored");
    // Only STDOUT and END_REQUEST for id 1: nothing for the authorizer role,
    // GET_VALUES, ABORT_REQUEST or the unknown type.
    for (const auto& r : result["records"]) {
        // Each record is reported as [type, id]. In FastCGI numbering, 6 is STDOUT and 3 is
        // END_REQUEST.
        EXPECT_EQ(r[1], 1) << r;
        EXPECT_TRUE(r[0] == 6 || r[0] == 3) << r;
    }
    auto echo = body(result, "1");
    EXPECT_EQ(echo["body"], "padded");
    EXPECT_EQ(echo["headers"]["HTTP_X_LONG"], std::string(256, 'L'));
    EXPECT_EQ(echo["headers"]["HTTP_B"], "kept");
    EXPECT_FALSE(echo["headers"].contains("HTTP_C"));
    EXPECT_EQ(live.logger->count(LOG_LEVEL_ERROR, ""), 0);
}

TEST_F(FastCgiPythonClient, AnswerDueWhileAReplyIsBeingWrittenWaitsItsTurn)
{
    auto result = run("queued");
    std::string first = stdoutOf(result, "1");
    // 83 is the head: 16 for the status line, 25 for a Content-Length with seven digits, 40 for
    // the type line and 2 for the blank line.
    EXPECT_EQ(first.size(), 3000000u + 83);
    EXPECT_TRUE(first == "Status: 200 OK\r\nContent-Length: 3000000\r\nContent-Type: application/octet-stream\r\n\r\n" +
                             patternBody(3000000));
    EXPECT_EQ(body(result, "2")["released"], 1);
    // Every record of the first reply comes before any of the second.
    bool secondStarted = false;
    // Once a record for id 2 has appeared, any later record for id 1 fails the test.
    for (const auto& r : result["records"]) {
        if (r[1] == 2)
            secondStarted = true;
        else
            EXPECT_FALSE(secondStarted) << r;
    }
}

} // namespace
