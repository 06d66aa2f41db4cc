// Login against a scripted Python RTMP server that rejects, challenges and
// then checks the response with one hashlib formula; ffmpeg's client passes
// the same server, so both sides agree on the formulas.

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <thread>

#include "apps/quenda/protocols/rtmp/tests/rtmp_test_support.h"
#include "zq_test_paths.h"

using namespace Quenda::Cmgr;
using namespace rtmp_test;

namespace {

std::string readFile(const std::string& path)
{
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

class RtmpAuthTest : public testing::Test
{
protected:
    void SetUp() override
    {
        allocator = testEnvironment(&logger);
        char pattern[] = "/tmp/zq_rtmp_auth_XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir = pattern;
    }
    void TearDown() override
    {
        EXPECT_TRUE(waitForConnectionThreads());
        server.stop();
        runQuietly({"rm", "-rf", dir});
    }
    void startServer(const std::string& mode)
    {
        server.stop();
        port = freeTcpPort();
        results = dir + "/" + mode + std::to_string(port) + ".txt";
        ASSERT_TRUE(server.start({"/usr/bin/python3", std::string(ZQ_TEST_DATA_DIR) + "/rtmp_auth_server.py",
                                  std::to_string(port), mode, "bob", "pw", results}));
        ASSERT_TRUE(server.waitForOutput("LISTENING", 20000)) << server.output();
    }
    // Publishes with our client; true when publishing started, false on teardown.
    bool publish(const std::string& user_info)
    {
        Owner owner;
        RtmpClientParameters p;
        p.allocator = allocator;
        p.logger = &logger;
        p.name = "auth:";
        p.local_ipv4 = loopbackV4();
        ipAddressMakeInvalid(&p.local_ipv6);
        auto client = RtmpClient::Create(std::move(p), &owner);
        RtmpClientConnectParameters c;
        c.stream_address = "rtmp://" + user_info + "127.0.0.1:" + std::to_string(port) + "/live/key";
        EXPECT_TRUE(client->connect(std::move(c)));
        owner.waitFor([&] { return owner.connected == 1 || owner.teardowns > 0; });
        bool published = owner.connected == 1;
        std::weak_ptr<RtmpClient> weak = client;
        client->markForDelete();
        client.reset();
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (!weak.expired() && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        return published;
    }

    CaptureLogger logger;
    MemoryAllocator* allocator = nullptr;
    std::string dir, results;
    uint16_t port = 0;
    ChildProcess server;
};

}  // namespace

TEST_F(RtmpAuthTest, BothClientsLogInWithEachScheme)
{
    for (const char* mode : {"adobe", "adobe-opaque", "llnw"}) {
        startServer(mode);
        EXPECT_TRUE(publish("bob:pw@")) << mode;
        EXPECT_EQ(readFile(results), "REJECT scheme\nREJECT challenge\nPASS\nPUBLISHING\n") << mode;

        // ffmpeg, the reference client, sometimes gives up before reaching the server on a
        // loaded machine (nothing recorded at all): such a run is tried again.
        for (int attempt = 0; attempt < 3; ++attempt) {
            startServer(mode);
            runQuietly({"ffmpeg", "-nostdin", "-loglevel", "error", "-f", "lavfi", "-i",
                        "testsrc=size=160x120:rate=10", "-t", "0.5", "-c:v", "libx264", "-f", "flv",
                        "rtmp://bob:pw@127.0.0.1:" + std::to_string(port) + "/live/key"});
            if (!readFile(results).empty())
                break;
        }
        EXPECT_EQ(readFile(results), "REJECT scheme\nREJECT challenge\nPASS\nPUBLISHING\n") << "ffmpeg " << mode;
    }
    EXPECT_TRUE(logger.contains("auth: authenticating (authmod=llnw)"));
    for (const std::string& line : logger.lines())
        EXPECT_EQ(line.find(":pw@"), std::string::npos) << line;
}

TEST_F(RtmpAuthTest, RefusedLoginsEndTheCall)
{
    struct Case
    {
        const char* user_info;
        const char* message;
        const char* results;
    } cases[] = {
        {"alice:pw@", "auth: no such user for RTMP authentication", "REJECT scheme\nREJECT nosuchuser\n"},
        {"bob@", "auth: no username or password for RTMP authentication", "REJECT scheme\n"},
        {"bob:wrong@", "auth: teardown due to authentication failure", "REJECT scheme\nREJECT challenge\nREJECT bad\n"},
    };
    for (const Case& c : cases) {
        startServer("adobe");
        EXPECT_FALSE(publish(c.user_info)) << c.user_info;
        EXPECT_TRUE(logger.contains(c.message)) << c.message;
        EXPECT_EQ(readFile(results), c.results) << c.user_info;
    }
}
