// The responder behind a real web server: nginx on loopback with its own
// prefix, driven by curl.
#include <gtest/gtest.h>

#include <fstream>

#include "protocols/fastcgi/tests/live_support.h"

using namespace fcgi_test;

namespace {

// Shared setup that runs once before any test in this binary. Once the environment is added, gtest
// owns the object.
struct GlobalEnvironment : ::testing::Environment
{
    void SetUp() override { liveEnvironment(); }
};
// The registration runs during static initialisation. The pointer is kept only so that the call
// has somewhere to go.
const auto* const kEnvironment = ::testing::AddGlobalTestEnvironment(new GlobalEnvironment);

// The stream is a temporary, so it is flushed and closed at the end of the statement and the file
// is complete before the caller goes on. An existing file is overwritten.
void writeFile(const std::string& path, const std::string& data)
{
    std::ofstream(path, std::ios::binary) << data;
}

// Reads the whole file as bytes. A file that cannot be opened gives an empty string, so asking for
// the error log before nginx has written one simply returns nothing.
std::string readFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// One nginx process (no workers) with two front ports: keepOn keeps its
// FastCGI connections, keepOff asks for one connection per request.
class Nginx
{
public:
    // Builds a private prefix in a temporary directory, so nginx keeps its pid, logs and temp
    // files there and needs no system paths. Both front ports are taken from free_port before the
    // config names them.
    Nginx(uint16_t backend)
    {
        keepOn = free_port();
        keepOff = free_port();
        std::string t = m_dir.path();
        // The config includes fastcgi_params by a relative name, which nginx resolves against the
        // config's own directory, so the system copy must sit next to nginx.conf.
        std::system(("cp /etc/nginx/fastcgi_params " + t + "/fastcgi_params").c_str());
        // Shared by both servers. The 2 s read timeout is what turns a hold of 3500 into a 504.
        // The 4m body cap lies above the 2 MiB upload, so that 413 comes from the responder, not
        // from nginx.
        std::string location = "    location /api/ {\n"
                               "      include fastcgi_params;\n"
                               "      fastcgi_read_timeout 2s;\n"
                               "      client_max_body_size 4m;\n";
        // keepOn goes through the upstream, whose keepalive pool of up to 4 idle connections lets
        // one FastCGI connection serve several requests. keepOff names the backend directly and
        // asks for a fresh connection each time.
        writeFile(t + "/nginx.conf",
                  "master_process off;\n"
                  "pid " + t + "/nginx.pid;\n"
                  "error_log " + t + "/error.log;\n"
                  "events { worker_connections 256; }\n"
                  "http {\n"
                  "  access_log off;\n"
                  "  client_body_temp_path " + t + "/body;\n"
                  "  fastcgi_temp_path " + t + "/fastcgi;\n"
                  "  proxy_temp_path " + t + "/proxy;\n"
                  "  uwsgi_temp_path " + t + "/uwsgi;\n"
                  "  scgi_temp_path " + t + "/scgi;\n"
                  "  upstream backend { server 127.0.0.1:" + std::to_string(backend) + "; keepalive 4; }\n"
                  "  server {\n    listen 127.0.0.1:" + std::to_string(keepOn) + ";\n" + location +
                  "      fastcgi_pass backend;\n      fastcgi_keep_conn on;\n    }\n  }\n"
                  "  server {\n    listen 127.0.0.1:" + std::to_string(keepOff) + ";\n" + location +
                  "      fastcgi_pass 127.0.0.1:" + std::to_string(backend) + ";\n      fastcgi_keep_conn off;\n    }\n  }\n"
                  "}\n");
        // "daemon off" keeps nginx in the foreground, so the started process is nginx itself. -e
        // sends early start-up errors to the temp log as well.
        m_child = std::make_unique<DyingChild>(
            std::vector<std::string>{"/usr/sbin/nginx", "-p", t, "-c", t + "/nginx.conf", "-e", t + "/error.log", "-g",
                                     "daemon off;"},
            t + "/stdout.log");
        // ready only says that both ports accept connections. A failed start leaves it false, and
        // SetUp then prints the error log.
        ready = wait_listening(keepOn) && wait_listening(keepOff);
    }
    // Lets go of the child first, before the temporary directory it writes into is removed.
    ~Nginx() { m_child.reset(); }
    std::string url(uint16_t port, const std::string& path) const
    {
        // The single quotes stop the shell from reading '?' or '&' in the path, since curl is run
        // through a shell.
        return "'http://127.0.0.1:" + std::to_string(port) + path + "'";
    }
    std::string file(const std::string& name) const { return m_dir.file(name); }
    std::string errorLog() const { return readFile(m_dir.file("error.log")); }

    uint16_t keepOn = 0;
    uint16_t keepOff = 0;
    bool ready = false;

private:
    TempDir m_dir;
    std::unique_ptr<DyingChild> m_child;
};

struct FastCgiBehindNginx : ::testing::Test
{
    LiveServer live;
    std::unique_ptr<Nginx> nginx;

    // Each test gets a fresh responder and a fresh nginx pointed at its port. A failed start shows
    // the nginx error log.
    void SetUp() override
    {
        ASSERT_NE(live.port, 0);
        nginx = std::make_unique<Nginx>(live.port);
        ASSERT_TRUE(nginx->ready) << nginx->errorLog();
    }
    // nginx is dropped here, before the LiveServer member is destroyed, so nginx stops before its
    // backend does.
    void TearDown() override { nginx.reset(); }
    std::pair<int, std::string> curl(const std::string& arguments)
    {
        // -s hides the progress meter while -S still reports errors. stderr is merged into the
        // output, so a failure message ends up in the text the assertions print.
        return runCommand("curl -s -S " + arguments + " 2>&1");
    }
    int terminatedLines()
    {
        // Counts the error lines the responder writes when a connection closes while a request on
        // it is still waiting for its answer.
        return live.logger->count(LOG_LEVEL_ERROR,
                                  "FastCgi connection terminated before response sent, likely Nginx timeout: ");
    }
};

TEST_F(FastCgiBehindNginx, PostEchoCarriesUriQueryBodyAndHeaders)
{
    std::string body = R"({"join":"room","n":1})";
    writeFile(nginx->file("b.json"), body);
    // -w appends a newline and curl's own local port, so the last line can be compared with
    // REMOTE_PORT as nginx passes it on.
    auto [rc, out] = curl(nginx->url(nginx->keepOn, "/api/echo/a?x=1") +
                          " -H 'Authorization: Bearer t' -H 'Content-Type: application/json' --data-binary @" +
                          nginx->file("b.json") + " -w '\\n%{local_port}'");
    ASSERT_EQ(rc, 0) << out;
    // Splits at the last newline: everything before it is the JSON echo, and the text after it is
    // the port.
    size_t cut = out.rfind('\n');
    auto echo = nlohmann::json::parse(out.substr(0, cut));
    EXPECT_EQ(echo["uri"], nlohmann::json::parse(R"(["echo","a"])"));
    EXPECT_EQ(echo["query"], "x=1");
    EXPECT_EQ(echo["method"], "POST");
    EXPECT_EQ(echo["body"], body);
    EXPECT_EQ(echo["contentType"], "application/json");
    EXPECT_EQ(echo["remoteAddr"], "127.0.0.1");
    EXPECT_EQ(echo["remotePort"], std::stoi(out.substr(cut + 1)));
    EXPECT_EQ(echo["headers"]["HTTP_AUTHORIZATION"], "Bearer t");
    // SERVER_PORT is the port nginx listens on, keepOn here, not the backend's port.
    EXPECT_EQ(echo["headers"]["SERVER_PORT"], std::to_string(nginx->keepOn));
}

TEST_F(FastCgiBehindNginx, KeepAliveSharesOneConnectionAndKeepOffCloses)
{
    // One curl run with three URLs reuses one HTTP connection. nginx should then serve all three
    // over one pooled FastCGI connection, which the echo reports as the same connection number.
    std::string three = nginx->url(nginx->keepOn, "/api/echo/1") + " " + nginx->url(nginx->keepOn, "/api/echo/2") +
                        " " + nginx->url(nginx->keepOn, "/api/echo/3") + " -w '\\n'";
    auto [rc, out] = curl(three);
    ASSERT_EQ(rc, 0) << out;
    std::vector<uint64_t> connections;
    std::istringstream lines(out);
    for (std::string line; std::getline(lines, line);)
        connections.push_back(nlohmann::json::parse(line)["connection"]);
    ASSERT_EQ(connections.size(), 3u);
    EXPECT_NE(connections[0], 0u);
    EXPECT_EQ(connections[0], connections[1]);
    EXPECT_EQ(connections[1], connections[2]);
    EXPECT_EQ(live.activeConnections(), 1u); // kept in nginx's pool

    // On keepOff, each of the two requests opens its own FastCGI connection, and that connection
    // ends after its reply.
    auto [rc2, out2] = curl(nginx->url(nginx->keepOff, "/api/echo/1") + " " +
                            nginx->url(nginx->keepOff, "/api/echo/2") + " -w '\\n'");
    ASSERT_EQ(rc2, 0) << out2;
    // Each reply without keep-alive ends its connection: only the pooled one stays.
    EXPECT_TRUE(on_loop_until(live.loop.service, [&]() {
        return nlohmann::json::parse(live.server->getConnectionDebug())["active_connections"].size() == 1;
    }));
    EXPECT_EQ(terminatedLines(), 0);
}

TEST_F(FastCgiBehindNginx, LargeBodiesBothWays)
{
    // 200 KiB is more than one 65535-byte record, so the body is spread over several records in
    // each direction.
    std::string upload = patternBody(200 * 1024);
    writeFile(nginx->file("up.bin"), upload);
    auto [rc, out] = curl(nginx->url(nginx->keepOn, "/api/raw") + " --data-binary @" + nginx->file("up.bin") +
                          " -o " + nginx->file("back.bin") + " -w '%{http_code}'");
    EXPECT_EQ(out, "200");
    EXPECT_EQ(runCommand("sha256sum < " + nginx->file("up.bin")).second,
              runCommand("sha256sum < " + nginx->file("back.bin")).second);
    EXPECT_EQ(readFile(nginx->file("back.bin")), upload);

    // The number in the path sets the length of the reply, and the body must equal patternBody of
    // that same size.
    auto [rc2, out2] = curl(nginx->url(nginx->keepOn, "/api/big/307200") + " -o " + nginx->file("big.bin") +
                            " -w '%{http_code}'");
    EXPECT_EQ(out2, "200");
    EXPECT_EQ(readFile(nginx->file("big.bin")), patternBody(307200));

    // 2 MiB is under nginx's 4m cap, so the 413 has to come from the responder's own request
    // limit.
    writeFile(nginx->file("huge.bin"), std::string(2 * 1024 * 1024, 'h'));
    auto [rc3, out3] = curl(nginx->url(nginx->keepOn, "/api/raw") + " --data-binary @" + nginx->file("huge.bin") +
                            " -o /dev/null -w '%{http_code}'");
    EXPECT_EQ(out3, "413");
    EXPECT_EQ(terminatedLines(), 0);
}

TEST_F(FastCgiBehindNginx, HeldRequestIsAnsweredLater)
{
    // The number in the path sets how long the live server holds the request. 500 stays well under
    // nginx's 2 s read timeout, so the late answer reaches curl.
    auto [rc, out] = curl(nginx->url(nginx->keepOn, "/api/hold/500") + " -w ' %{http_code}'");
    EXPECT_EQ(out, "late answer 200");
    // sent:1 marks that the late answer went out on a connection that was still open.
    EXPECT_TRUE(live.answers.wait_event("sent:1"));
    EXPECT_EQ(terminatedLines(), 0);
}

TEST_F(FastCgiBehindNginx, ClientGivingUpEndsTheConnectionAndTheLateAnswerFails)
{
    // 28 is curl's exit code for an operation timeout. After 0.3 s curl gives up, long before the
    // 1500 hold ends, and nginx then closes the FastCGI connection.
    auto [rc, out] = curl("--max-time 0.3 " + nginx->url(nginx->keepOn, "/api/hold/1500"));
    EXPECT_EQ(rc, 28) << out;
    EXPECT_TRUE(live.answers.wait_event("sent:"));
    // Exactly one answer was attempted, and it failed because the held request's connection was
    // already gone.
    EXPECT_EQ(live.answers.events(), std::vector<std::string>{"sent:0"});
    EXPECT_EQ(terminatedLines(), 1);
    // The terminated-connection log names the held request by its uri, with the /api root already
    // taken off.
    EXPECT_NE(live.logger->find("FastCgi connection terminated").find("\"uri\":\"hold/1500\""), std::string::npos);
}

TEST_F(FastCgiBehindNginx, HoldPastTheReadTimeOutGives504)
{
    // 3500 goes past the 2 s fastcgi_read_timeout, so nginx answers 504 itself and closes the
    // FastCGI connection. The later answer then fails, as in the previous test.
    auto [rc, out] = curl(nginx->url(nginx->keepOn, "/api/hold/3500") + " -o /dev/null -w '%{http_code}'");
    EXPECT_EQ(out, "504");
    EXPECT_TRUE(live.answers.wait_event("sent:"));
    EXPECT_EQ(live.answers.events(), std::vector<std::string>{"sent:0"});
    EXPECT_EQ(terminatedLines(), 1);
}

} // namespace
