// The responder driven record by record over a hand-fed transport: request
// assembly, URI rule, dispatch, reply framing and the connection's lifecycle.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "common/zq_environment/zq_environment.h"
#include "protocols/fastcgi/tests/fcgi_test_support.h"

using namespace fcgi_test;
using FastCgi::Request;
using FastCgi::Response;

namespace {

// Initialises the allocator only if no earlier setup did, then initialises the timers, once for
// the whole binary.
struct GlobalEnvironment : ::testing::Environment
{
    void SetUp() override
    {
        if (zq_environment_memory_allocator == nullptr)
            zq_environment_initialise_multithreading(nullptr, true);
        zq_timer_init();
    }
};
const auto* const kEnvironment = ::testing::AddGlobalTestEnvironment(new GlobalEnvironment);

// The bare 404 for requests that no handler claims or that lie outside the URI root. It has no
// type and no body, unlike Response::send404, which carries "Not found".
const std::string kTail404 = "Status: 404 Not Found\r\nContent-Length: 0\r\n\r\n";

// Records what each handled request looked like.
struct Seen
{
    std::vector<std::string> uri;
    std::string method, query, body, contentType, remote;
    uint16_t port = 0;
    std::vector<std::pair<std::string, std::string>> headers;
    uint32_t uniqueId = 0;
};

// Copies what a handler can read into plain values, so the test can check them after the request
// is gone. The cast assumes that the harness's header data is a TestHeaderData.
Seen capture(const Request& r, uint32_t id)
{
    Seen s;
    s.uri = r.getUriTokens();
    s.method = r.getMethod();
    s.query = r.getQueryString();
    s.body = r.getRequestData();
    s.contentType = r.getRequestContentType();
    s.remote = ipAddressToStdString(r.getRemoteAddr());
    s.port = r.getRemotePort();
    s.headers = static_cast<const TestHeaderData*>(r.getHeaderData())->headers;
    s.uniqueId = id;
    return s;
}

// A harness whose one handler claims everything, records it and answers 200.
struct Echo : Harness
{
    std::vector<Seen> seen;
    // Claims every request, records it and answers 200 with an empty JSON object, so tests see
    // exactly what reached a handler.
    Echo()
    {
        handler([](const Request&) { return true; },
                [this](const Request& r, uint32_t id, Response* response) {
                    seen.push_back(capture(r, id));
                    response->setJsonResponse(200, "{}");
                    return true;
                });
    }
};

TEST(FastCgiReply, NoHandlerGives404WithExactFraming)
{
    Harness h;
    h.transport->feed(getRequest(1, "/api/x"));
    // The FastCGI record sequence: one STDOUT record with the reply, an empty STDOUT record that
    // ends the stream, then END_REQUEST with an 8-byte body of zeros.
    std::string expected = record(6, 1, kTail404) + record(6, 1, "") + record(3, 1, std::string(8, '\0'));
    EXPECT_EQ(h.transport->output, expected);
}

TEST(FastCgiReply, JsonWithHeaderIsLaidOutInOrder)
{
    Harness h;
    h.handler([](const Request&) { return true; },
              [](const Request&, uint32_t, Response* response) {
                  response->headers.emplace_back("X", "y");
                  response->setJsonResponse(200, "{}");
                  return true;
              });
    h.transport->feed(getRequest(7, "/api/x"));
    auto replies = parseReplies(h.transport->output);
    // Extra headers come between the status line and the Content-Length and Content-Type lines
    // that the responder adds.
    EXPECT_EQ(replies[7].stdoutData, "Status: 200 OK\r\nX: y\r\nContent-Length: 2\r\nContent-Type: "
                                     "application/json; charset=utf-8\r\n\r\n{}");
    EXPECT_EQ(replies[7].stdoutLengths.back(), 0u);
    EXPECT_TRUE(replies[7].ended);
    EXPECT_EQ(replies[7].badRecords, 0);
}

TEST(FastCgiReply, StatusTextsByTableAndByRange)
{
    // Codes in the responder's table get their own text and log nothing. 418, 204 and 502 fall
    // back to a text for their hundreds range and log one error. 99 and 700 get an empty text and
    // also log.
    const struct
    {
        uint16_t code;
        const char* line;
        int errors;
    } cases[] = {
        {307, "Status: 307 Temporary edirection\r\n", 0}, {404, "Status: 404 Not Found\r\n", 0},
        {413, "Status: 413 Payload Too Large\r\n", 0},    {418, "Status: 418 Client Error\r\n", 1},
        {204, "Status: 204 Successful\r\n", 1},           {502, "Status: 502 Server Error\r\n", 1},
        {99, "Status: 99 \r\n", 1},                        {700, "Status: 700 \r\n", 1},
    };
    for (const auto& c : cases) {
        Harness h;
        h.handler([](const Request&) { return true; },
                  [&](const Request&, uint32_t, Response* response) {
                      // Only the code is set, so the reply has no body, and only the first line is
                      // compared.
                      response->code = c.code;
                      return true;
                  });
        h.transport->feed(getRequest(1, "/api/x"));
        std::string out = parseReplies(h.transport->output)[1].stdoutData;
        EXPECT_EQ(out.substr(0, out.find("\r\n") + 2), c.line) << c.code;
        EXPECT_EQ(h.logger->count(LOG_LEVEL_ERROR, "FastCGI is sending an HTTP status code ("), c.errors) << c.code;
    }
}

TEST(FastCgiReply, LargeBodiesAreSplitIntoFullRecords)
{
    // 65024 plus its 81-byte head fits in one record. 307200 with an 82-byte head makes 307282
    // bytes: four full records of 65535, a remainder of 45142, then the empty closer. 65535*3
    // leaves only the 82 head bytes in the last data record.
    for (size_t size : {size_t(65024), size_t(65025), size_t(300 * 1024), size_t(65535 * 3)}) {
        Harness h;
        std::string body(size, '\0');
        for (size_t i = 0; i < size; ++i)
            body[i] = char('a' + i % 26);
        h.handler([](const Request&) { return true; },
                  [&](const Request&, uint32_t, Response* response) {
                      // std::string(body) hands over a copy, so body stays intact for the
                      // comparison below.
                      response->setResponse(200, std::string(body), "application/octet-stream");
                      return true;
                  });
        h.transport->feed(getRequest(1, "/api/x"));
        Reply r = parseReplies(h.transport->output)[1];
        ASSERT_TRUE(r.ended) << size;
        std::string head = "Status: 200 OK\r\nContent-Length: " + std::to_string(size) +
                           "\r\nContent-Type: application/octet-stream\r\n\r\n";
        EXPECT_EQ(r.stdoutData, head + body) << size;
        // Every record before the last data record and the empty closer must be exactly 65535
        // bytes long.
        for (size_t i = 0; i + 2 < r.stdoutLengths.size(); ++i)
            EXPECT_EQ(r.stdoutLengths[i], 65535u) << size << " record " << i;
        EXPECT_EQ(r.stdoutLengths.back(), 0u);
        EXPECT_EQ(h.logger->count(LOG_LEVEL_ERROR, ""), 0);
    }
}

TEST(FastCgiReply, LineBreakInHeaderOrContentTypeAnswers500)
{
    // The first three cases carry CR LF in a value, LF in a name and a NUL in a value. ("Y", "ok")
    // is the one clean case.
    const std::vector<std::pair<std::string, std::string>> headerCases = {
        {"X", "a\r\nSet-Cookie: evil"}, {"X\n", "b"}, {"X", std::string("a\0b", 3)}, {"Y", "ok"}};
    // One pass beyond the header cases puts the line break into contentType instead.
    for (size_t i = 0; i < headerCases.size() + 1; ++i) {
        Harness h;
        bool clean = i == headerCases.size() - 1;
        h.handler([](const Request&) { return true; },
                  [&](const Request&, uint32_t, Response* response) {
                      response->setResponse(200, "body", "text/plain");
                      if (i < headerCases.size())
                          response->headers.push_back(headerCases[i]);
                      else
                          response->contentType = "text/plain\r\nX-Evil: 1";
                      return true;
                  });
        h.transport->feed(getRequest(1, "/api/x"));
        std::string out = parseReplies(h.transport->output)[1].stdoutData;
        if (clean) {
            EXPECT_EQ(out, "Status: 200 OK\r\nY: ok\r\nContent-Length: 4\r\nContent-Type: text/plain\r\n\r\nbody");
            continue;
        }
        // Any rejected header replaces the whole reply with a bare 500 and logs exactly one error.
        EXPECT_EQ(out, "Status: 500 Internal Server Error\r\nContent-Length: 0\r\n\r\n") << i;
        EXPECT_EQ(h.logger->count(LOG_LEVEL_ERROR, "FastCGI reply header holds CR, LF or NUL"), 1) << i;
    }
}

TEST(FastCgiUri, PrefixRemovalAndSplitting)
{
    // Components are what remains after the /api root is taken off, split on '/'. A trailing slash
    // is dropped, an empty middle component is kept, and a query ends the path.
    const struct
    {
        const char* uri;
        std::vector<std::string> components; // empty: answered 404 at once
    } cases[] = {
        {"/api/join?x=1", {"join"}},
        {"/api/session/abc", {"session", "abc"}},
        {"/api//a", {"", "a"}},
        {"/api/a/", {"a"}},
        {"/api", {}},
        {"/api/", {}},
        {"/api?x/y", {}},
        {"/apix", {}},
        {"/apixyz", {"yz"}},
        // Outside the root: 404 at once, never left for the web server to time out.
        {"/other/x", {}},
        {"//api/x", {}},
        {"/ap", {}},
    };
    for (const auto& c : cases) {
        // A fresh harness for each case, so seen and requestCount belong to a single URI.
        Echo h;
        h.transport->feed(getRequest(1, c.uri));
        auto replies = parseReplies(h.transport->output);
        // A rejected URI never reaches the handler and leaves no request behind on the connection.
        if (c.components.empty()) {
            EXPECT_EQ(replies[1].stdoutData, kTail404) << c.uri;
            EXPECT_TRUE(h.seen.empty()) << c.uri;
            EXPECT_EQ(h.connection->requestCount(), 0u) << c.uri;
            continue;
        }
        ASSERT_EQ(h.seen.size(), 1u) << c.uri;
        EXPECT_EQ(h.seen[0].uri, c.components) << c.uri;
    }
}

TEST(FastCgiParams, FieldsHeaderDataAndBody)
{
    Echo h;
    std::string value256(256, 'v');
    std::string content = pairs({{"REQUEST_METHOD", "POST"},
                                 {"REQUEST_URI", "/api/echo/a?x=1"},
                                 {"QUERY_STRING", "x=1"},
                                 {"CONTENT_TYPE", "application/json"},
                                 {"REMOTE_ADDR", "127.0.0.1"},
                                 {"REMOTE_PORT", "40001"},
                                 {"HTTP_AUTHORIZATION", "Bearer t"},
                                 {"SERVER_NAME", "x"}});
    // Name length 11, then a 4-byte value length of 256.
    content += std::string{11, char(0x80), 0, 1, 0} + "HTTP_X_LONG" + value256;
    // PARAMS end at the empty PARAMS record. The body is the STDIN records joined in order, and
    // the empty STDIN record dispatches the request.
    h.transport->feed(beginRequest(1) + record(4, 1, content) + record(4, 1, "") + record(5, 1, "{\"a\":") +
                      record(5, 1, "1}", 3) + record(5, 1, ""));
    ASSERT_EQ(h.seen.size(), 1u);
    const Seen& s = h.seen[0];
    EXPECT_EQ(s.method, "POST");
    EXPECT_EQ(s.uri, (std::vector<std::string>{"echo", "a"}));
    EXPECT_EQ(s.query, "x=1");
    EXPECT_EQ(s.contentType, "application/json");
    EXPECT_EQ(s.remote, "127.0.0.1");
    EXPECT_EQ(s.port, 40001);
    EXPECT_EQ(s.body, "{\"a\":1}");
    // REQUEST_METHOD, REQUEST_URI, QUERY_STRING, CONTENT_TYPE and the remote address and port are
    // taken as fields and left out of this list. Every other param stays, in the order it arrived.
    std::vector<std::pair<std::string, std::string>> headers = {
        {"HTTP_AUTHORIZATION", "Bearer t"}, {"SERVER_NAME", "x"}, {"HTTP_X_LONG", value256}};
    EXPECT_EQ(s.headers, headers);
}

TEST(FastCgiParams, BadValuesAndCutPairs)
{
    Echo h;
    // REMOTE_PORT above 65535 and an address that does not parse.
    std::string first = pairs({{"REQUEST_URI", "/api/a"}, {"REMOTE_PORT", "65536"}, {"REMOTE_ADDR", "not-an-ip"}});
    // A pair claiming more than the record holds ends the record; later pairs are lost.
    std::string second = pairs({{"HTTP_A", "1"}}) + std::string{5, 100} + "HTTP_BxyzHTTP_C";
    // A 4-byte length cut off by the record's end reads as 0: an empty pair.
    std::string third = pairs({{"HTTP_D", "2"}}) + std::string{char(0x80), 0};
    h.transport->feed(beginRequest(1) + record(4, 1, first) + record(4, 1, second) + record(4, 1, third) +
                      record(4, 1, "") + record(5, 1, ""));
    ASSERT_EQ(h.seen.size(), 1u);
    // A port above 65535 reads as 0, and an address that does not parse prints as "-".
    EXPECT_EQ(h.seen[0].port, 0);
    EXPECT_EQ(h.seen[0].remote, "-");
    // HTTP_A survives from the cut record and HTTP_D from the third record. The cut length at the
    // end of the third adds the empty pair last.
    std::vector<std::pair<std::string, std::string>> headers = {{"HTTP_A", "1"}, {"HTTP_D", "2"}, {"", ""}};
    EXPECT_EQ(h.seen[0].headers, headers);
}

TEST(FastCgiParams, ReadVariableLength)
{
    // 0x7F has the high bit clear, so it is a one-byte length of 127 with one byte left over. 0x80
    // 0 1 0 is a four-byte length with the top bit masked, 0x00000100 = 256. Four 0xFF bytes mask
    // to 0x7FFFFFFF. Three bytes where four are needed read as 0 and consume all three.
    const struct
    {
        std::string bytes;
        uint32_t value;
        uint16_t left;
    } cases[] = {
        {"", 0, 0},
        {std::string{0x7F, 9}, 127, 1},
        {std::string{char(0x80), 0, 1, 0}, 256, 0},
        {std::string{char(0xFF), char(0xFF), char(0xFF), char(0xFF), 1}, 0x7FFFFFFF, 1},
        {std::string{char(0x80), 0, 1}, 0, 0},
    };
    for (const auto& c : cases) {
        const auto* cursor = reinterpret_cast<const uint8_t*>(c.bytes.data());
        uint16_t remaining = uint16_t(c.bytes.size());
        EXPECT_EQ(FastCgi::Connection::readVariableLength(cursor, remaining), c.value);
        EXPECT_EQ(remaining, c.left);
        // The cursor must move forward by exactly the number of bytes consumed.
        EXPECT_EQ(cursor, reinterpret_cast<const uint8_t*>(c.bytes.data()) + (c.bytes.size() - c.left));
    }
}

TEST(FastCgiRecords, IgnoredRecordsCreateNothingAndReadingGoesOn)
{
    Echo h;
    // Type 2 and type 8 on id 1 are ABORT_REQUEST and DATA for a request that has not begun yet,
    // and 42 is not a FastCGI type. None of these gets an answer.
    std::string noise = beginRequest(2, 2) + record(4, 2, pairs({{"REQUEST_URI", "/api/role2"}})) +
                        record(5, 2, "") +                                 // authorizer role: nothing
                        record(1, 3, std::string{0, 1}) + record(5, 3, "") + // short BEGIN_REQUEST
                        record(9, 0, pairs({{"FCGI_MAX_CONNS", ""}})) +    // GET_VALUES
                        record(2, 1, "") + record(8, 1, "data") + record(42, 1, "x", 7) +
                        record(5, 99, "") + record(4, 98, "");             // unknown ids
    h.transport->feed(noise + getRequest(1, "/api/after"));
    // A finished request leaves the connection, so the count is back to zero.
    EXPECT_EQ(h.connection->requestCount(), 0u);
    ASSERT_EQ(h.seen.size(), 1u);
    EXPECT_EQ(h.seen[0].uri, std::vector<std::string>{"after"});
    auto replies = parseReplies(h.transport->output);
    EXPECT_EQ(replies.size(), 1u);
    EXPECT_TRUE(replies[1].ended);
    // getRequest's default flags keep the connection open, so reading goes on after the reply.
    EXPECT_TRUE(h.transport->readPending());
}

TEST(FastCgiRecords, InterleavedRequestsAreAssembledApart)
{
    Echo h;
    // Request 2's STDIN ends first, so it is dispatched and answered first, although it began
    // second.
    h.transport->feed(beginRequest(1) + beginRequest(2) +
                      record(4, 2, pairs({{"REQUEST_URI", "/api/two"}, {"REQUEST_METHOD", "PUT"}})) +
                      record(4, 1, pairs({{"REQUEST_URI", "/api/one"}, {"REQUEST_METHOD", "POST"}})) +
                      record(5, 1, "1a") + record(5, 2, "2a") + record(5, 1, "1b") + record(4, 1, "") +
                      record(4, 2, "") + record(5, 2, "") + record(5, 1, ""));
    ASSERT_EQ(h.seen.size(), 2u);
    EXPECT_EQ(h.seen[0].uri, std::vector<std::string>{"two"});
    EXPECT_EQ(h.seen[0].body, "2a");
    EXPECT_EQ(h.seen[0].method, "PUT");
    EXPECT_EQ(h.seen[1].uri, std::vector<std::string>{"one"});
    EXPECT_EQ(h.seen[1].body, "1a1b");
    EXPECT_NE(h.seen[0].uniqueId, h.seen[1].uniqueId);
    std::vector<uint16_t> order;
    auto replies = parseReplies(h.transport->output, &order);
    EXPECT_EQ(order, (std::vector<uint16_t>{2, 1}));
}

TEST(FastCgiRecords, OversizedRequestIsDrainedAndAnswered413)
{
    Echo h;
    // The body goes past the limit by 70000 bytes. It is read and discarded rather than stored, so
    // the connection stays in step for the next request.
    std::string big(FastCgi::DEFAULT_MAX_REQUEST_BYTES + 70000, 'b');
    h.transport->feed(fullRequest(1, {{"REQUEST_URI", "/api/up"}}, big));
    EXPECT_TRUE(h.seen.empty());
    EXPECT_EQ(parseReplies(h.transport->output)[1].stdoutData,
              "Status: 413 Payload Too Large\r\nContent-Length: 0\r\n\r\n");
    // The connection goes on with the next request.
    h.transport->output.clear();
    // Request id 3 with 1000 bytes is handled normally, which shows that the drained body left the
    // record stream intact.
    h.transport->feed(fullRequest(3, {{"REQUEST_URI", "/api/small"}}, std::string(1000, 's')));
    ASSERT_EQ(h.seen.size(), 1u);
    EXPECT_EQ(h.seen[0].body.size(), 1000u);
}

TEST(FastCgiRecords, LimitCountsParamsAndBodyTogether)
{
    Harness h(nullptr, 1000);
    h.handler([](const Request&) { return true; },
              [](const Request&, uint32_t, Response* response) {
                  response->code = 200;
                  return true;
              });
    // Names and values alone come to 11+6+8+600 = 625 bytes of params plus 400 of body, 1025 in
    // all. Each part is under 1000, and only their sum goes over.
    std::string params = pairs({{"REQUEST_URI", "/api/x"}, {"HTTP_PAD", std::string(600, 'p')}});
    h.transport->feed(beginRequest(1) + record(4, 1, params) + record(4, 1, "") +
                      record(5, 1, std::string(400, 'b')) + record(5, 1, ""));
    EXPECT_EQ(parseReplies(h.transport->output)[1].stdoutData.substr(0, 12), "Status: 413 ");
}

TEST(FastCgiLifecycle, KeepConnectionDecidesClosing)
{
    // Flag 1 is FCGI_KEEP_CONN. Without it, the connection is closed once after the reply. With
    // it, reading continues.
    for (uint8_t flags : {0, 1}) {
        Echo h;
        h.transport->feed(getRequest(1, "/api/a", flags));
        EXPECT_EQ(h.transport->closeCalls, flags ? 0 : 1);
        EXPECT_EQ(h.transport->readPending(), bool(flags));
    }
}

TEST(FastCgiLifecycle, CloseWaitsForTheReplyToBeWritten)
{
    Echo h;
    // With autoWrite off, written data stays pending until flushWrites, so the close must wait for
    // it.
    h.transport->autoWrite = false;
    h.transport->feed(getRequest(1, "/api/a", 0));
    EXPECT_TRUE(h.transport->writePending());
    EXPECT_EQ(h.transport->closeCalls, 0);
    // Flushing completes the write, and only then is close called.
    h.transport->flushWrites();
    EXPECT_EQ(h.transport->closeCalls, 1);
}

struct Holding : Harness
{
    std::vector<uint32_t> held;
    int handled = 0;
    // Claims only the exact URI hold and returns false, which leaves the request waiting. The body
    // set here becomes its debugInfo instead of being sent.
    Holding()
    {
        handler([](const Request& r) { return r.uriMatches({"hold"}); },
                [this](const Request&, uint32_t id, Response* response) {
                    handled++;
                    held.push_back(id);
                    response->body = "waiting for the conference server";
                    return false;
                });
    }
};

TEST(FastCgiWaiting, HeldRequestIsAnsweredOnceByItsId)
{
    Holding h;
    h.transport->feed(getRequest(1, "/api/hold"));
    ASSERT_EQ(h.held.size(), 1u);
    EXPECT_TRUE(h.transport->output.empty());
    auto debug = nlohmann::json::parse(h.server->getConnectionDebug());
    // awaiting_response lists the held request by the unique id the handler received, not by
    // FastCGI request id 1.
    EXPECT_EQ(debug["awaiting_response"], nlohmann::json::parse("[{\"id\":" + std::to_string(h.held[0]) + "}]"));
    const auto& request = debug["active_connections"][0]["requests"][0];
    EXPECT_EQ(request["debugInfo"], "waiting for the conference server");
    EXPECT_EQ(request["request"], nlohmann::json::parse(R"({"dataSize":0,"method":"GET","uri":"hold"})"));
    EXPECT_EQ(request["requestId"], 1);
    EXPECT_EQ(request["keepConnection"], true);

    // setDebugInfo replaces the text shown for a held request.
    h.server->setDebugInfo(h.held[0], "changed");
    debug = nlohmann::json::parse(h.server->getConnectionDebug());
    EXPECT_EQ(debug["active_connections"][0]["requests"][0]["debugInfo"], "changed");

    Response response;
    response.setResponse(201, "done", FastCgi::CONTENT_TYPE_PLAIN_TEXT);
    // The first answer for a held id succeeds and uses up the id, so the second attempt returns
    // false.
    EXPECT_TRUE(h.server->sendResponse(h.held[0], response));
    h.transport->flushWrites();
    EXPECT_EQ(parseReplies(h.transport->output)[1].stdoutData,
              "Status: 201 Created\r\nContent-Length: 4\r\nContent-Type: text/plain; charset=utf-8\r\n\r\ndone");
    EXPECT_FALSE(h.server->sendResponse(h.held[0], response));
    // The connection is named by a count, never by its address.
    const nlohmann::json after = nlohmann::json::parse(h.server->getConnectionDebug());
    const nlohmann::json id = after["active_connections"][0]["id"];
    // After the answer, the connection is still open with no requests, and nothing is left
    // awaiting a response.
    EXPECT_EQ(after, nlohmann::json::parse(R"({"active_connections":[{"id":)" + id.dump() +
                                           R"(,"requests":[]}],"awaiting_response":[]})"));
    EXPECT_NE(id, reinterpret_cast<uintptr_t>(h.connection.get()));
}

TEST(FastCgiWaiting, ReprocessAsksAgainFromTheStart)
{
    Holding h;
    h.transport->feed(getRequest(1, "/api/hold"));
    ASSERT_EQ(h.handled, 1);
    // reprocess runs the claiming handler again from the start. An unknown id still returns true
    // but calls nothing.
    EXPECT_TRUE(h.server->reprocess(h.held[0]));
    EXPECT_EQ(h.handled, 2);
    EXPECT_TRUE(h.server->reprocess(12345)); // unknown: nothing
    EXPECT_EQ(h.handled, 2);
}

TEST(FastCgiWaiting, ConnectionLostLogsOnceAndLaterAnswerFails)
{
    Holding h;
    h.transport->feed(getRequest(1, "/api/hold"));
    // Losing the connection removes it from the list but keeps the request in awaiting_response,
    // so a later answer finds the id and then fails.
    h.transport->closed();
    EXPECT_EQ(h.server->getConnectionDebug(), R"({"active_connections":[],"awaiting_response":[{"id":)" +
                                                  std::to_string(h.held[0]) + "}]}");
    EXPECT_EQ(h.logger->count(LOG_LEVEL_ERROR, "FastCgi connection terminated before response sent, likely Nginx "
                                               "timeout: {\"id\":"),
              1);
    // The log line carries the request's JSON, including its uri.
    EXPECT_NE(h.logger->find("FastCgi connection").find("\"uri\":\"hold\""), std::string::npos);
    Response response;
    response.code = 200;
    EXPECT_FALSE(h.server->sendResponse(h.held[0], response));
    EXPECT_EQ(h.transport->output, "");
}

TEST(FastCgiWaiting, ReplyWhileSendBufferIsLentOutIsQueuedInOrder)
{
    Harness h;
    std::vector<uint32_t> held;
    std::string big(200000, 'B');
    // The first request is held. Its 200000-byte reply is sent from inside the second request's
    // handler, before the second reply exists, and must come out whole ahead of it.
    h.handler([](const Request& r) { return r.uriMatches({"first"}); },
              [&](const Request&, uint32_t id, Response*) {
                  held.push_back(id);
                  return false;
              });
    h.handler([](const Request& r) { return r.uriMatches({"second"}); },
              [&](const Request&, uint32_t, Response* response) {
                  Response first;
                  first.setResponse(200, std::string(big), "x/big");
                  EXPECT_TRUE(h.server->sendResponse(held.at(0), first));
                  response->setResponse(200, "small", "x/small");
                  return true;
              });
    h.transport->autoWrite = false;
    h.transport->feed(getRequest(1, "/api/first") + getRequest(2, "/api/second"));
    h.transport->flushWrites();
    EXPECT_FALSE(h.transport->secondWrite);
    std::vector<uint16_t> order;
    auto replies = parseReplies(h.transport->output, &order);
    EXPECT_EQ(order, (std::vector<uint16_t>{1, 2}));
    // The 63-byte head: 16 for the status line, 24 for a six-digit Content-Length, 21 for the
    // "Content-Type: x/big" line and 2 for the blank line.
    EXPECT_EQ(replies[1].stdoutData.size(), big.size() + 63);
    EXPECT_NE(replies[2].stdoutData.find("small"), std::string::npos);
}

TEST(FastCgiDispatch, HeaderDataAnswersOrHoldsFirst)
{
    int handlerCalls = 0;
    auto handlerFor = [&](Harness& h) {
        h.handler([](const Request&) { return true; },
                  [&](const Request&, uint32_t, Response* response) {
                      handlerCalls++;
                      response->code = 200;
                      return true;
                  });
    };
    // The header-data callback runs before any handler. Returning 1 sends the response it filled,
    // and returning 2 holds the request. In both cases the handler is never called.
    Harness refuse([](Response* response, uint32_t) {
        response->setResponse(401, "no", FastCgi::CONTENT_TYPE_PLAIN_TEXT);
        return 1;
    });
    handlerFor(refuse);
    refuse.transport->feed(getRequest(1, "/api/x"));
    EXPECT_EQ(parseReplies(refuse.transport->output)[1].stdoutData.substr(0, 24), "Status: 401 Unauthorized");

    Harness hold([](Response*, uint32_t) { return 2; });
    handlerFor(hold);
    hold.transport->feed(getRequest(1, "/api/x"));
    EXPECT_TRUE(hold.transport->output.empty());
    EXPECT_NE(hold.server->getConnectionDebug().find("\"awaiting_response\":[{\"id\""), std::string::npos);
    EXPECT_EQ(handlerCalls, 0);
}

TEST(FastCgiDispatch, FirstClaimingHandlerAnswersAlone)
{
    Harness h;
    std::vector<std::string> calls;
    h.handler([](const Request& r) { return r.uriPrefixMatches({"a"}); },
              [&](const Request&, uint32_t, Response* response) {
                  calls.push_back("a");
                  response->code = 200;
                  return true;
              });
    h.handler([](const Request& r) { return r.uriPrefixMatches({"b"}); },
              [&](const Request&, uint32_t, Response* response) {
                  calls.push_back("b");
                  response->code = 201;
                  return true;
              });
    // Each request goes to the handler whose test claims it. /api/c is claimed by neither handler
    // and gets the bare 404.
    h.transport->feed(getRequest(1, "/api/b/1") + getRequest(2, "/api/a") + getRequest(3, "/api/c"));
    EXPECT_EQ(calls, (std::vector<std::string>{"b", "a"}));
    auto replies = parseReplies(h.transport->output);
    EXPECT_EQ(replies[1].stdoutData.substr(0, 11), "Status: 201");
    EXPECT_EQ(replies[2].stdoutData.substr(0, 11), "Status: 200");
    EXPECT_EQ(replies[3].stdoutData, kTail404);
}

TEST(FastCgiRequestRecord, UriHelpers)
{
    // uriMatches needs the same number of tokens, and "*" matches any one token. uriPrefixMatches
    // needs only the leading tokens, and an empty prefix matches everything. Methods compare
    // case-sensitively, so "get" is not GET.
    Request r("GET", {"join", "x"});
    EXPECT_EQ(r.getFullUri(), "/join/x");
    EXPECT_EQ(r.getFullUriLength(), 7u);
    EXPECT_TRUE(r.isGet());
    EXPECT_FALSE(r.isPost());
    EXPECT_FALSE(r.uriMatches({"join"}));
    EXPECT_TRUE(r.uriPrefixMatches({"join"}));
    EXPECT_TRUE(r.uriPrefixMatches({}));
    EXPECT_TRUE(r.uriMatches({"*", "x"}));
    EXPECT_FALSE(r.uriMatches({"*", "y"}));
    EXPECT_FALSE(r.uriPrefixMatches({"join", "x", "z"}));
    EXPECT_EQ(Request("get", {}).getFullUri(), "");
    EXPECT_FALSE(Request("get", {}).isGet());
    Response response;
    response.send404();
    EXPECT_EQ(response.code, 404);
    EXPECT_EQ(response.body, "Not found");
    EXPECT_EQ(response.contentType, "text/plain; charset=utf-8");
}

class Sessions : public FastCgi::SimpleApiHandler<TestHeaderData>
{
public:
    // The pattern matches exactly two tokens, the second with any value. Only GET is overridden
    // here.
    Sessions() : SimpleApiHandler({"session", "*"}) {}
    void getFn(const Request& r, const TestHeaderData& data, uint32_t, Response* response) override
    {
        response->setJsonResponse(200, "{\"id\":\"" + r.getUriTokens()[1] + "\",\"auth\":\"" +
                                           data.header("HTTP_AUTHORIZATION") + "\"}");
    }
};

TEST(FastCgiTemplates, SimpleHandlerDispatchesByMethod)
{
    Harness h;
    h.server->addApiHandler(std::make_unique<Sessions>());
    // DELETE, which has no override, and the unknown method BREW both get 405 with a text body. A
    // third URI token fails the pattern and gets the bare 404.
    h.transport->feed(
        fullRequest(1, {{"REQUEST_METHOD", "GET"}, {"REQUEST_URI", "/api/session/7"}, {"HTTP_AUTHORIZATION", "B"}}) +
        fullRequest(2, {{"REQUEST_METHOD", "DELETE"}, {"REQUEST_URI", "/api/session/7"}}) +
        fullRequest(3, {{"REQUEST_METHOD", "BREW"}, {"REQUEST_URI", "/api/session/7"}}) +
        fullRequest(4, {{"REQUEST_METHOD", "GET"}, {"REQUEST_URI", "/api/session/7/x"}}));
    auto replies = parseReplies(h.transport->output);
    EXPECT_NE(replies[1].stdoutData.find("\r\n\r\n{\"id\":\"7\",\"auth\":\"B\"}"), std::string::npos);
    const std::string notAllowed = "Status: 405 Method Not Allowed\r\nContent-Length: 18\r\nContent-Type: "
                                   "text/plain; charset=utf-8\r\n\r\nMethod not allowed";
    EXPECT_EQ(replies[2].stdoutData, notAllowed);
    EXPECT_EQ(replies[3].stdoutData, notAllowed);
    EXPECT_EQ(replies[4].stdoutData, kTail404);
}

class Profile : public FastCgi::ApiResponder<TestHeaderData>
{
public:
    Profile() : ApiResponder({"profile"}) {}
    void putFn(const Request&, const TestHeaderData&, uint32_t, Response* response) override
    {
        response->setJsonResponse(200, "{\"put\":true}");
    }
};

class UserApi : public FastCgi::ApiHandlerResponder<TestHeaderData>
{
public:
    UserApi() { m_responders.push_back(std::make_unique<Profile>()); }
    // Claims any URI starting with profile and passes it to the responders in m_responders.
    // Profile answers only the exact profile URI.
    bool handlesThisRequest(const Request& r) const override { return r.uriPrefixMatches({"profile"}); }
};

TEST(FastCgiTemplates, ResponderListFallsBackTo404Text)
{
    Harness h;
    h.server->addApiHandler(std::make_unique<UserApi>());
    h.transport->feed(fullRequest(1, {{"REQUEST_METHOD", "PUT"}, {"REQUEST_URI", "/api/profile"}}) +
                      fullRequest(2, {{"REQUEST_METHOD", "PUT"}, {"REQUEST_URI", "/api/profile/x"}}));
    auto replies = parseReplies(h.transport->output);
    EXPECT_NE(replies[1].stdoutData.find("{\"put\":true}"), std::string::npos);
    // A request that the handler claims but no responder takes ends in send404's text reply, not
    // the bare 404.
    EXPECT_EQ(replies[2].stdoutData, "Status: 404 Not Found\r\nContent-Length: 9\r\nContent-Type: text/plain; "
                                     "charset=utf-8\r\n\r\nNot found");
}

TEST(FastCgiLifecycle, ServerGoingClosesItsConnections)
{
    Holding h;
    h.transport->feed(getRequest(1, "/api/hold"));
    // Destroying the server closes the held request's connection exactly once.
    h.server.reset();
    EXPECT_EQ(h.transport->closeCalls, 1);
    h.transport->closed(); // no server to tell: nothing happens
}

} // namespace
