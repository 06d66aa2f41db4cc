// lanthorne3 behind nginx (the shipped template) while clients flood it with
// what it must refuse: sign-in bodies too large or nested too deep, and paths
// nginx routes to the API that the gateway does not take. Everybody else's
// answers stay quick and correct meanwhile.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <iostream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "clients/backend/entry/tests/conference_server_fixture.h"

using namespace lanthorne_test;
using Clock = std::chrono::steady_clock;

namespace {

// A loopback TCP connection to nginx from the given source address, or -1.
int connectFrom(uint16_t port, const char* source = "127.0.0.1")
{
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    inet_pton(AF_INET, source, &local.sin_addr);
    sockaddr_in remote{};
    remote.sin_family = AF_INET;
    remote.sin_port = htons(port);
    remote.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof(local)) != 0 ||
        connect(fd, reinterpret_cast<sockaddr*>(&remote), sizeof(remote)) != 0) {
        if (fd >= 0)
            close(fd);
        return -1;
    }
    const int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
    return fd;
}

bool sendAll(int fd, const std::string& bytes)
{
    for (size_t sent = 0; sent < bytes.size();) {
        const ssize_t n = send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (n <= 0)
            return false;
        sent += size_t(n);
    }
    return true;
}

struct RawAnswer
{
    int status = 0; // 0: none came before the deadline or the close
    std::string body;
    bool closedUnused = false; // closed before a byte of the answer came
};

// One HTTP/1.1 answer with a Content-Length body from fd, waiting until the deadline.
RawAnswer readAnswer(int fd, Clock::time_point deadline)
{
    RawAnswer answer;
    std::string in;
    size_t wanted = std::string::npos;
    size_t headerEnd = std::string::npos;
    char buffer[16384];
    while (wanted == std::string::npos || in.size() < wanted) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        pollfd p{fd, POLLIN, 0};
        if (left <= 0 || poll(&p, 1, int(left)) <= 0)
            return answer;
        const ssize_t n = recv(fd, buffer, sizeof(buffer), 0);
        if (n <= 0) {
            answer.closedUnused = in.empty();
            return answer;
        }
        in.append(buffer, size_t(n));
        if (headerEnd == std::string::npos && (headerEnd = in.find("\r\n\r\n")) != std::string::npos) {
            std::string lower = in.substr(0, headerEnd);
            std::transform(lower.begin(), lower.end(), lower.begin(), ::tolower);
            const size_t length = lower.find("\r\ncontent-length: ");
            wanted = headerEnd + 4 + (length == std::string::npos ? 0 : size_t(atol(lower.c_str() + length + 18)));
        }
    }
    answer.status = in.size() > 12 ? atoi(in.c_str() + 9) : 0;
    answer.body = in.substr(headerEnd + 4, wanted - headerEnd - 4);
    return answer;
}

std::string getRequest(const std::string& path)
{
    return "GET " + path + " HTTP/1.1\r\nHost: localhost\r\n\r\n";
}

// A browser asking one path again and again on a kept-alive connection,
// timing each answer.
class Asker
{
public:
    Asker(uint16_t port, std::string path) : m_port(port), m_path(std::move(path)) {}
    ~Asker()
    {
        if (m_fd >= 0)
            close(m_fd);
    }
    // The answer and how long it took; status 0 when none came within 10 s.
    RawAnswer ask(double* milliseconds)
    {
        const auto start = Clock::now();
        RawAnswer answer;
        // nginx ends a kept-alive connection now and then: once more on a new one.
        for (int attempt = 0; attempt < 2 && answer.status == 0; ++attempt) {
            if (m_fd < 0)
                m_fd = connectFrom(m_port, "127.0.0.9");
            if (m_fd >= 0 && sendAll(m_fd, getRequest(m_path)))
                answer = readAnswer(m_fd, start + std::chrono::seconds(10));
            if (answer.status == 0 && m_fd >= 0) {
                close(m_fd);
                m_fd = -1;
            }
            if (!answer.closedUnused)
                break;
        }
        *milliseconds = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
        return answer;
    }

private:
    uint16_t m_port;
    std::string m_path;
    int m_fd = -1;
};

double p99(std::vector<double> samples)
{
    if (samples.empty())
        return 0;
    std::sort(samples.begin(), samples.end());
    return samples[std::min(samples.size() - 1, samples.size() * 99 / 100)];
}

class Flood : public WithConferenceServer
{
protected:
    void SetUp() override
    {
        WithConferenceServer::SetUp();
        if (HasFatalFailure())
            return;
        // Sign-in open, so that bodies reach the step that reads them.
        pushPublic({{"userPortalEnabled", true}});
        const std::string out = gateway->output();
        const std::string marker = "H2L identifier for this lanthorne: ";
        const size_t at = out.find(marker);
        ASSERT_NE(at, std::string::npos);
        identifier = out.substr(at + marker.size(), 36);
    }
    std::string identifier;
};

} // namespace

TEST_F(Flood, HugeAndDeepSignInBodiesLeaveTheApiQuickAndGetTheirAnswers)
{
    // Four clients send sign-in bodies again and again: first flat ones (a
    // 2 MB string, a short array), then the nested ones of the same sizes;
    // both times also 10 MB, which nginx refuses. The nested ones may cost
    // the API no more than the flat ones do on this machine now.
    std::string flatSmall = "[";
    for (int i = 0; i < 999; ++i)
        flatSmall += "1,";
    flatSmall += "1]";
    const std::map<std::string, std::string> bodies = {
        {"flat", "\"" + std::string(2000000, 'a') + "\""},
        {"deep", std::string(1000000, '[') + std::string(1000000, ']')},
        {"huge", "{\"username\":\"" + std::string(10 * 1024 * 1024, 'u') + "\"}"},
        {"flat-small", flatSmall},
        {"deep-small", std::string(1000, '[') + std::string(1000, ']')},
    };
    for (const auto& [name, body] : bodies)
        writeFile(dir.file(name + ".json"), body);
    const std::map<std::string, int> expected = {
        {"flat", 413}, {"deep", 413}, {"huge", 413}, {"flat-small", 400}, {"deep-small", 400}};

    constexpr int ATTACKERS = 4, ROUNDS = 4;
    const std::string url = "http://127.0.0.1:" + std::to_string(httpPort) + "/api/auth";
    Asker asker(httpPort, "/api/bridge/info");
    // /api/bridge/info asked again and again while each client sends the
    // bodies named once; each kind of body comes from addresses of its own,
    // so that nginx's per-address sign-in rate leaves every client its burst.
    int round = 0;
    auto sampleDuring = [&](const std::string& names, int kind, std::vector<double>* samples, double* cpu) {
        const std::string tag = std::to_string(++round) + "-";
        for (int a = 0; a < ATTACKERS; ++a) {
            const std::string codes = dir.file("codes-" + tag + std::to_string(a));
            runShell("(for f in " + names + "; do curl -s -o /dev/null --max-time 60 -w \"$f %{http_code}\\n\" --interface 127.0." +
                     std::to_string(kind) + "." + std::to_string(a + 2) +
                     " -H 'Expect:' -H 'Content-Type: application/json' --data-binary @" + dir.path() + "/$f.json " +
                     url + " >> " + codes + "; done; touch " + codes + ".done) &");
        }
        auto attacking = [&] {
            for (int a = 0; a < ATTACKERS; ++a)
                if (access(dir.file("codes-" + tag + std::to_string(a) + ".done").c_str(), F_OK) != 0)
                    return true;
            return false;
        };
        const double cpuBefore = cpuMilliseconds(gateway->pid());
        const auto end = Clock::now() + std::chrono::seconds(120);
        while (attacking() && Clock::now() < end) {
            double ms = 0;
            const RawAnswer answer = asker.ask(&ms);
            EXPECT_EQ(answer.status, 200);
            EXPECT_EQ(answer.body, identifier);
            samples->push_back(ms);
        }
        EXPECT_FALSE(attacking());
        *cpu += cpuMilliseconds(gateway->pid()) - cpuBefore;
        // Every body got its refusal: too large for the path or for nginx, or not sign-in data.
        size_t answers = 0;
        for (int a = 0; a < ATTACKERS; ++a) {
            std::istringstream in(readFile(dir.file("codes-" + tag + std::to_string(a))));
            std::string name;
            int status = 0;
            while (in >> name >> status) {
                EXPECT_EQ(status, expected.at(name)) << name;
                ++answers;
            }
        }
        EXPECT_EQ(answers, size_t(ATTACKERS * 3));
    };
    // Taken in turns, so that what else loads the machine meanwhile weighs on both alike.
    std::vector<double> flat, deep;
    double flatCpu = 0, deepCpu = 0;
    for (int r = 0; r < ROUNDS; ++r) {
        sampleDuring("flat huge flat-small", 1, &flat, &flatCpu);
        sampleDuring("deep huge deep-small", 2, &deep, &deepCpu);
    }
    std::cout << "GET /api/bridge/info p99 " << p99(flat) << " ms over " << flat.size() << " answers (flat bodies), "
              << p99(deep) << " ms over " << deep.size() << " (nested); the gateway's CPU meanwhile " << flatCpu
              << " ms and " << deepCpu << " ms" << std::endl;
    ASSERT_GE(deep.size(), 20u) << "the bodies went before they could be measured";
    EXPECT_LT(p99(deep), std::max(50.0, 3 * p99(flat)));

    // The gateway's own answers to the two nested ones.
    EXPECT_EQ(http("-H 'Expect:' -H 'Content-Type: application/json' --data-binary @" + dir.file("deep.json"), "/api/auth")
                  .body,
              "Payload Too Large");
    EXPECT_EQ(http("-H 'Content-Type: application/json' --data-binary @" + dir.file("deep-small.json"), "/api/auth").body,
              "Couldn't parse request");
}

TEST_F(Flood, PathsTheGatewayDoesNotTakeAreAnsweredAtOnceAndHarmNobody)
{
    // Routed to the API by nginx, but their raw paths do not begin with /api/.
    const std::vector<std::string> outside = {"//api/bridge/info", "//api/auth", "/%61pi/bridge/info",
                                              "/x/../api/bridge/info", "/./api/bridge/load"};
    constexpr int REQUESTS = 400;
    std::vector<int> held;
    for (int i = 0; i < REQUESTS; ++i) {
        const int fd = connectFrom(httpPort, "127.0.0.2");
        ASSERT_GE(fd, 0) << i;
        held.push_back(fd);
        ASSERT_TRUE(sendAll(fd, getRequest(outside[size_t(i) % outside.size()])));
    }
    // Other users meanwhile, before any of those answers has been read.
    Asker info(httpPort, "/api/bridge/info");
    Asker configuration(httpPort, "/api/configuration");
    for (int i = 0; i < 20; ++i) {
        double ms = 0;
        const RawAnswer answer = info.ask(&ms);
        EXPECT_EQ(answer.status, 200);
        EXPECT_EQ(answer.body, identifier);
        const RawAnswer config = configuration.ask(&ms);
        EXPECT_EQ(config.status, 200);
        EXPECT_NE(config.body.find("\"pushNo\":1"), std::string::npos) << config.body;
    }
    // Every one was answered 404 at once: nothing waits for the upstream's 120 s.
    const auto deadline = Clock::now() + std::chrono::seconds(10);
    for (size_t i = 0; i < held.size(); ++i) {
        EXPECT_EQ(readAnswer(held[i], deadline).status, 404) << outside[i % outside.size()];
        close(held[i]);
    }
    // And nginx still takes ordinary paths.
    EXPECT_EQ(get("/api/bridge/info").second, identifier);
}
