// A FastCGI server on its own service thread with the handlers the peer tests
// talk to, and a small runner for the peers' command lines.
#pragma once

#include <sys/prctl.h>

#include <cstdio>
#include <string>

#include <nlohmann/json.hpp>

#include "common/async_comm/tests/comm_test_support.h"
#include "common/zq_environment/zq_environment.h"
#include "protocols/fastcgi/tests/fcgi_test_support.h"

namespace fcgi_test {

using namespace async_test;

inline void liveEnvironment()
{
    // Sets up the memory allocator only once, but calls the timer setup every time.
    if (zq_environment_memory_allocator == nullptr)
        zq_environment_initialise_multithreading(nullptr, true);
    zq_timer_init();
}

// Runs a shell command line made by the test; its exit status and standard output.
inline std::pair<int, std::string> runCommand(const std::string& command)
{
    std::string out;
    // Only the command's standard output is captured.
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr)
        return {-1, out};
    char buffer[65536];
    size_t n;
    while ((n = fread(buffer, 1, sizeof(buffer), pipe)) > 0)
        out.append(buffer, n);
    int status = pclose(pipe);
    // The status is -1 when the pipe could not be opened or the command did not exit normally, for
    // example when a signal killed it.
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, out};
}

// A child process that dies with the test process however that ends, killed
// and reaped when the object goes.
class DyingChild
{
public:
    DyingChild(const std::vector<std::string>& argv, const std::string& out)
    {
        // The argument vector is built before fork, so the child only has to exec. The pointers
        // stay valid because argv outlives the exec.
        std::vector<char*> args;
        for (const std::string& a : argv)
            args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        // The parent's pid is taken before fork so the child can tell whether its parent is
        // already gone.
        pid_t parent = getpid();
        m_pid = fork();
        if (m_pid == 0) {
            // PR_SET_PDEATHSIG kills the child when the parent dies. The getppid check covers a
            // parent that died before prctl took effect.
            prctl(PR_SET_PDEATHSIG, SIGKILL);
            if (getppid() != parent)
                _exit(1);
            // Both standard output and standard error go to the named file.
            int fd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            dup2(fd, 1);
            dup2(fd, 2);
            execv(args[0], args.data());
            // Reached only when execv fails.
            _exit(127);
        }
    }
    ~DyingChild()
    {
        // A failed fork leaves m_pid at -1, and the child itself never gets here because it either
        // execs or exits.
        if (m_pid > 0) {
            kill(m_pid, SIGKILL);
            waitpid(m_pid, nullptr, 0);
        }
    }

private:
    pid_t m_pid = -1;
};

inline std::string patternBody(size_t size)
{
    std::string body(size, '\0');
    // A fixed seed gives the same bytes on every call, so peers can check a body of a given size.
    // Each byte is the top eight bits of the updated state.
    uint32_t x = 12345;
    for (size_t i = 0; i < size; ++i) {
        x = x * 1103515245u + 12345u;
        body[i] = char(x >> 24);
    }
    return body;
}

// The handlers the peers reach:
//   echo/...      JSON of everything the request carried
//   raw           the body back as it came
//   big/N         N bytes of a fixed pattern
//   hold/MS       held, answered with sendResponse MS milliseconds later
//   park          held until release
//   release/N     answers every parked request with N pattern bytes, then itself
struct LiveServer
{
    ServiceThread loop;
    std::shared_ptr<RecordingLogger> logger = std::make_shared<RecordingLogger>();
    std::shared_ptr<FastCgi::Server> server;
    uint16_t port = 0;
    // Events is filled only by the hold handler's delayed answers.
    Events answers; // "sent:1" / "sent:0" for each delayed sendResponse

    explicit LiveServer(bool withHandlers = true)
    {
        server = FastCgi::createServer(std::make_unique<TestHeaderDataFactory>(), logger, "/api");
        if (withHandlers)
            addHandlers();
        // Up to five free ports are tried, because a port can be taken between choosing and
        // binding. If every try fails, port is left at 0.
        for (int attempt = 0; attempt < 5; ++attempt) {
            port = free_port();
            bool started = false;
            // start runs on the service thread, and started is written there before being read
            // here.
            on_loop(loop.service, [&]() {
                started = server->start(loop.service, port);
                return true;
            });
            if (started)
                break;
            port = 0;
        }
    }
    ~LiveServer()
    {
        // The server is released on its service thread, not on the test thread.
        on_loop(loop.service, [&]() {
            server.reset();
            return true;
        });
    }
    std::string debug()
    {
        std::string text;
        on_loop(loop.service, [&]() {
            text = server->getConnectionDebug();
            return true;
        });
        return text;
    }
    size_t activeConnections()
    {
        // Counts the entries of the active_connections array in the debug JSON.
        return nlohmann::json::parse(debug())["active_connections"].size();
    }

private:
    void add(FnHandler::Claim claim, FnHandler::Answer answer)
    {
        server->addApiHandler(std::make_unique<FnHandler>(std::move(claim), std::move(answer)));
    }
    void addHandlers()
    {
        // The server owns its handlers, so they hold it only weakly to avoid a reference cycle.
        std::weak_ptr<FastCgi::Server> weak = server;
        add([](const FastCgi::Request& r) { return r.uriPrefixMatches({"echo"}); },
            [weak](const FastCgi::Request& r, uint32_t id, FastCgi::Response* response) {
                auto data = static_cast<const TestHeaderData*>(r.getHeaderData());
                nlohmann::json headers = nlohmann::json::object();
                for (const auto& [name, value] : data->headers)
                    headers[name] = value;
                // The connection that carries this request, from the debug output.
                uint64_t connection = 0;
                // Finds the connection carrying this request by scanning each connection's request
                // list in the debug JSON for this request's id.
                if (auto s = weak.lock()) {
                    nlohmann::json all = nlohmann::json::parse(s->getConnectionDebug());
                    for (const auto& c : all["active_connections"])
                        for (const auto& q : c["requests"])
                            if (q["id"] == id)
                                connection = c["id"];
                }
                nlohmann::json echo = {{"uri", r.getUriTokens()},
                                       {"query", r.getQueryString()},
                                       {"method", r.getMethod()},
                                       {"body", r.getRequestData()},
                                       {"contentType", r.getRequestContentType()},
                                       {"remoteAddr", ipAddressToStdString(r.getRemoteAddr())},
                                       {"remotePort", r.getRemotePort()},
                                       {"headers", headers},
                                       {"connection", connection}};
                response->setJsonResponse(200, echo.dump());
                return true;
            });
        add([](const FastCgi::Request& r) { return r.uriMatches({"raw"}); },
            [](const FastCgi::Request& r, uint32_t, FastCgi::Response* response) {
                response->setResponse(200, std::string(r.getRequestData()), "application/octet-stream");
                return true;
            });
        add([](const FastCgi::Request& r) { return r.uriMatches({"big", "*"}); },
            [](const FastCgi::Request& r, uint32_t, FastCgi::Response* response) {
                response->setResponse(200, patternBody(std::stoul(r.getUriTokens()[1])), "application/octet-stream");
                return true;
            });
        // The park and release handlers share this list of held request ids.
        auto parked = std::make_shared<std::vector<uint32_t>>();
        add([](const FastCgi::Request& r) { return r.uriMatches({"park"}); },
            [parked](const FastCgi::Request&, uint32_t id, FastCgi::Response*) {
                parked->push_back(id);
                return false;
            });
        add([](const FastCgi::Request& r) { return r.uriMatches({"release", "*"}); },
            [weak, parked](const FastCgi::Request& r, uint32_t, FastCgi::Response* response) {
                size_t sent = 0;
                if (auto s = weak.lock()) {
                    for (uint32_t id : *parked) {
                        FastCgi::Response big;
                        big.setResponse(200, patternBody(std::stoul(r.getUriTokens()[1])), "application/octet-stream");
                        // sendResponse's result is added up, so `sent` counts only the parked
                        // requests that were actually answered.
                        sent += s->sendResponse(id, big);
                    }
                }
                // The list is emptied whether or not each answer went out.
                parked->clear();
                response->setJsonResponse(200, "{\"released\":" + std::to_string(sent) + "}");
                return true;
            });
        auto service = loop.service;
        // The pointer refers into this LiveServer, which the delayed callbacks reach through it.
        Events* events = &answers;
        add([](const FastCgi::Request& r) { return r.uriMatches({"hold", "*"}); },
            [weak, service, events](const FastCgi::Request& r, uint32_t id, FastCgi::Response* response) {
                response->body = "held";
                uint32_t ms = uint32_t(std::stoul(r.getUriTokens()[1]));
                async_network::delay(
                    service,
                    [weak, id, events]() {
                        // When the delay fires after the server is gone, nothing is sent and no
                        // event is recorded.
                        auto s = weak.lock();
                        if (!s)
                            return;
                        FastCgi::Response late;
                        late.setResponse(200, "late answer", FastCgi::CONTENT_TYPE_PLAIN_TEXT);
                        // Records whether sendResponse still found the held request.
                        events->add(s->sendResponse(id, late) ? "sent:1" : "sent:0");
                    },
                    ms);
                return false;
            });
    }
};

} // namespace fcgi_test
