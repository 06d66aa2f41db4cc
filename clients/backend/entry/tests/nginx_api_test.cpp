// lanthorne3 behind nginx on loopback, asked with curl.
#include <regex>

#include <gtest/gtest.h>

#include "clients/backend/entry/tests/gateway_process.h"
#include "zq_test_paths.h"

using namespace lanthorne_test;

namespace {

// Cuts the data folder at its last "/backend/entry/"; for example, "/w/clients/backend/entry/data"
// gives "/w/clients/configuration/nginx/lanthorne3.conf.template".
std::string templatePath()
{
    // Cut textually: the test data folder need not exist in a fresh checkout.
    const std::string data = ZQ_TEST_DATA_DIR;
    return data.substr(0, data.rfind("/backend/entry/")) + "/configuration/nginx/lanthorne3.conf.template";
}

// Replaces every occurrence, resuming the search just past the inserted text so a replacement that
// contains from is not matched again. For example, "@P@/@P@" with "/tmp" gives "/tmp//tmp", with
// the second search starting at offset 4.
std::string replaceAll(std::string text, const std::string& from, const std::string& to)
{
    for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
    return text;
}

// status stays 0 and body empty when curl's output holds no newline.
struct CurlResult
{
    int status = 0;
    std::string body;
};

// Reads all of curl's output. -w appends a newline and the status code after the body, so the last
// newline splits the two even when the body has newlines of its own. A failed connection prints
// status 000, which is read as 0.
CurlResult curl(const std::string& arguments)
{
    CurlResult result;
    const std::string command = "curl -s -o - -w '\\n%{http_code}' " + arguments;
    FILE* pipe = popen(command.c_str(), "r");
    char buffer[4096];
    size_t n;
    std::string out;
    while ((n = fread(buffer, 1, sizeof(buffer), pipe)) > 0)
        out.append(buffer, n);
    pclose(pipe);
    const size_t last = out.rfind('\n');
    if (last == std::string::npos)
        return result;
    result.body = out.substr(0, last);
    result.status = atoi(out.c_str() + last + 1);
    return result;
}

// Fixture running the gateway and an nginx built from the deployed template, with both given the
// same FastCGI port; tests reach the gateway only through nginx's HTTP port.
class BehindNginx : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(makePki(dir));
        const uint16_t fastCgi = freePort();
        writeFile(dir.file("backend.json"),
                  "{\"useSyslog\":false,\"fastCgiPort\":" + std::to_string(fastCgi) +
                      ",\"websocketPort\":" + std::to_string(freePort()) +
                      ",\"hollowgatePort\":" + std::to_string(freePort()) + "}");
        writeFile(dir.file("qrvconfig.json"), qrvconfigWithPki(dir));
        gateway = std::make_unique<GatewayProcess>(dir, std::vector<std::string>{gatewayBinary()});
        // nginx starts only after this line appears, and the first test reads the identifier from
        // it.
        ASSERT_TRUE(gateway->waitForOutput("H2L identifier for this lanthorne:")) << gateway->output();

        ScratchDir& n = nginxDir;
        httpPort = freePort();
        std::string conf = readFile(templatePath());
        // An empty template means templatePath pointed nowhere, so the test stops here rather than
        // start nginx with an empty config.
        ASSERT_FALSE(conf.empty());
        conf = replaceAll(conf, "@PREFIX@", n.path());
        conf = replaceAll(conf, "@HTTP_PORT@", std::to_string(httpPort));
        conf = replaceAll(conf, "@FASTCGI_PORT@", std::to_string(fastCgi));
        conf = replaceAll(conf, "@WEBSOCKET_PORT@", std::to_string(freePort()));
        conf = replaceAll(conf, "@UPLOAD_DIR@", n.path());
        writeFile(n.file("nginx.conf"), conf);
        nginx = std::make_unique<GatewayProcess>(
            n, std::vector<std::string>{"/usr/sbin/nginx", "-p", n.path(), "-c", n.file("nginx.conf"), "-e",
                                        n.file("error.log")});
        // Polls the info route for up to 60 seconds until nginx and the gateway answer together. A
        // timeout is not fatal here; the tests' own checks then fail.
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (curl(url("/api/bridge/info")).status != 200 && std::chrono::steady_clock::now() < end)
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    // Each process gets SIGTERM and a wait, nginx before the gateway; a null pointer means SetUp
    // stopped before starting that process.
    void TearDown() override
    {
        if (nginx) {
            nginx->signal(SIGTERM);
            nginx->waitForExit();
        }
        if (gateway) {
            gateway->signal(SIGTERM);
            gateway->waitForExit();
        }
    }
    // The URL comes back single-quoted so it can be spliced straight into curl's shell command.
    std::string url(const std::string& path) const
    {
        return "'http://127.0.0.1:" + std::to_string(httpPort) + path + "'";
    }

    ScratchDir dir;
    ScratchDir nginxDir;
    uint16_t httpPort = 0;
    std::unique_ptr<GatewayProcess> gateway;
    std::unique_ptr<GatewayProcess> nginx;
};

} // namespace

// The identifier is a 36-character run of hex digits and dashes taken from the console. info must
// return it verbatim, and the load routes must report zero before any configuration is pushed.
TEST_F(BehindNginx, InfoLoadAndConfigurationBeforeAnyPush)
{
    std::smatch match;
    const std::string out = gateway->output();
    ASSERT_TRUE(std::regex_search(out, match, std::regex("H2L identifier for this lanthorne: ([0-9a-f-]{36})")));
    const std::string id = match[1];

    const CurlResult info = curl(url("/api/bridge/info"));
    EXPECT_EQ(info.status, 200);
    EXPECT_EQ(info.body, id);

    const CurlResult load = curl(url("/api/v1/load"));
    EXPECT_EQ(load.status, 200);
    EXPECT_EQ(load.body, "{\"identifier\":\"" + id + "\",\"load\":0}");

    const CurlResult bridgeLoad = curl(url("/api/bridge/load"));
    EXPECT_EQ(bridgeLoad.body, R"({"calls":0,"capacity":3000,"load":0,"peak":0,"pending":0,"total":0})");

    const CurlResult configuration = curl(url("/api/configuration"));
    // Before any configuration push, this route answers 503 with a fixed text.
    EXPECT_EQ(configuration.status, 503);
    EXPECT_EQ(configuration.body, "Configuration not yet received");

    struct Case
    {
        std::string arguments;
        int status;
        const char* body;
    } cases[] = {
        {url("/api/configuration/authenticated"), 401, "No verifiable identity provided"},
        {url("/api/bridge/connections"), 401, "No verifiable identity provided"},
        {url("/api/bridge/websockets"), 401, "No verifiable identity provided"},
        {"-X POST " + url("/api/bridge/info"), 405, "Method not allowed"},
        {url("/api/bridge/nothing"), 404, nullptr},
        {url("/api/unknown"), 404, nullptr},
        {"-H 'Authorization: Bearer not.a.token' " + url("/api/configuration/authenticated"), 401,
         "No verifiable identity provided"},
    };
    // A case with a null body checks only the status, as the 404 routes do.
    for (const Case& c : cases) {
        const CurlResult result = curl(c.arguments);
        EXPECT_EQ(result.status, c.status) << c.arguments;
        if (c.body)
            EXPECT_EQ(result.body, c.body) << c.arguments;
    }
    // With no peer connected, both lists are empty.
    EXPECT_EQ(curl(url("/api/bridge/hollowgates")).body, R"({"connections":[],"peers":[]})");
}

TEST_F(BehindNginx, OversizedBodyGetsTheWebServers413)
{
    // One byte past 4 MiB (4194305 bytes), posted with --data-binary so curl sends the file
    // unchanged.
    writeFile(nginxDir.file("big.bin"), std::string(4 * 1024 * 1024 + 1, 'x'));
    const CurlResult result = curl("-X POST --data-binary @" + nginxDir.file("big.bin") + " " + url("/api/join"));
    EXPECT_EQ(result.status, 413);
}
