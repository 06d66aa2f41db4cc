// Publish-subscribe fan-out through nginx as shipped: lanthorne3 behind nginx
// configured from clients/configuration/nginx/lanthorne3.conf.template, its
// browsers python3-websockets clients in several processes (spread over
// loopback source addresses, as nginx allows 100 WebSockets per address),
// each logged in with its own token into one call and activated by the
// scripted conference server, which then publishes one item to the call.
//
// Figures: the time for all logins, how many browsers got the item and its
// delivery time (from the conference server's write to each browser's read,
// both on CLOCK_MONOTONIC) at the median, 99th percentile and worst. A first
// item, not timed, shows that every browser is activated and reading.
#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "clients/backend/entry/tests/gateway_setup.h"

namespace {

using namespace lanthorne_test;


// The one call every browser logs into; hexGuid turns it into the dashless form used in the
// conference server's messages 24 and 25.
const char* const CALL = "5b0d7c2e-9a41-4f63-8e25-0c1d2e3f4a5b";
// Each process gets ten source addresses, 127.0.(p+1).10 to 127.0.(p+1).19, so 6 × 10 addresses ×
// 100 WebSockets allow up to 6000 browsers, enough for the 3000 run.
constexpr int PROCESSES = 6;
constexpr int ADDRESSES_PER_PROCESS = 10;

// A child with a pipe each way: one job per process, lines back.
class LineChild
{
public:
    // Starts argv[0] with stdin reading from toChild and stdout writing to fromChild. If either
    // pipe fails it returns with m_pid -1 and no stream, so readLine then returns an empty string.
    explicit LineChild(std::vector<std::string> argv)
    {
        int toChild[2], fromChild[2];
        if (pipe(toChild) != 0 || pipe(fromChild) != 0)
            return;
        m_pid = fork();
        // In the child, the ends the parent keeps are closed, so the child's stdin reaches end of
        // file once the parent closes m_in.
        if (m_pid == 0) {
            dup2(toChild[0], 0);
            dup2(fromChild[1], 1);
            close(toChild[1]);
            close(fromChild[0]);
            std::vector<char*> args;
            for (std::string& a : argv)
                args.push_back(a.data());
            args.push_back(nullptr);
            // execv does no PATH search, so argv[0] must be a full path; exit status 127 marks a
            // failed exec.
            execv(args[0], args.data());
            _exit(127);
        }
        // The parent closes the child's ends so that reading m_out hits end of file once the child
        // is gone.
        close(toChild[0]);
        close(fromChild[1]);
        m_in = toChild[1];
        m_out = fdopen(fromChild[0], "r");
    }
    // Closes the child's stdin, then kills and reaps the child so no zombie is left.
    ~LineChild()
    {
        close(m_in);
        if (m_pid > 0) {
            kill(m_pid, SIGKILL);
            waitpid(m_pid, nullptr, 0);
        }
        if (m_out)
            fclose(m_out);
    }
    // Joins 64 KiB chunks until one ends in a newline, since a report with thousands of timestamps
    // can be longer than one chunk. At end of file it returns whatever was read, possibly empty.
    std::string readLine()
    {
        std::string line;
        char chunk[65536];
        while (m_out && fgets(chunk, sizeof(chunk), m_out) != nullptr) {
            line += chunk;
            if (line.back() == '\n')
                break;
        }
        return line;
    }
    // Sends the line and its newline in a single write; the result is ignored and a short write is
    // not retried.
    void writeLine(const std::string& line) { (void)!write(m_in, (line + "\n").data(), line.size() + 1); }

private:
    pid_t m_pid = -1;
    int m_in = -1;
    FILE* m_out = nullptr;
};

// Only drops dashes, e.g. "5b0d7c2e-9a41" becomes "5b0d7c2e9a41".
std::string hexGuid(const std::string& text)
{
    std::string out;
    for (char c : text)
        if (c != '-')
            out += c;
    return out;
}

// lanthorne3 behind nginx from the shipped template, the scripted conference
// server connected with the public configuration given.
struct Stack
{
    // Steps run in order and any failure leaves ready false: certificates, then gateway
    // configuration and start, then nginx, then the peer's messages 1, 6 and 27. The && chain
    // sends no later message after a refusal and ends by waiting up to 30 s for the load page
    // through nginx.
    explicit Stack(const std::string& publicConfiguration)
    {
        // Every process and nginx inherit this; lanthorne3 holds a descriptor per WebSocket.
        rlimit limit{};
        getrlimit(RLIMIT_NOFILE, &limit);
        // Raises the soft descriptor limit to the hard one.
        limit.rlim_cur = limit.rlim_max;
        setrlimit(RLIMIT_NOFILE, &limit);
        if (!makePki(dir) || !makeServerCertificate(dir, "cs"))
            return;
        // The gateway listens on the FastCGI, WebSocket and hollowgate ports; only httpPort,
        // nginx's, is used by browsers and posts.
        const uint16_t fastCgi = freePort(), wsPort = freePort(), h2lPort = freePort();
        httpPort = freePort();
        writeFile(dir.file("backend.json"), "{\"useSyslog\":false,\"fastCgiPort\":" + std::to_string(fastCgi) +
                                                ",\"websocketPort\":" + std::to_string(wsPort) +
                                                ",\"hollowgatePort\":" + std::to_string(h2lPort) + "}");
        writeFile(dir.file("qrvconfig.json"), qrvconfigWithPki(dir));
        gateway = std::make_unique<GatewayProcess>(dir, std::vector<std::string>{gatewayBinary()});
        if (!gateway->waitForOutput("All services started"))
            return;
        nginx = startNginxFront(nginxDir, httpPort, fastCgi, wsPort);
        ready = connectPeer(peer, dir, "cs", h2lPort, "cs") &&
                peer.send(1, {{"identifier", CS_ID}, {"name", "cs"}})["ok"] == true &&
                peer.send(6, {{"certificate", {{"pem_file", dir.file("cs.crt")}}}})["ok"] == true &&
                peer.send(27, {{"public", publicConfiguration}, {"protected", "{}"}, {"private", "{}"}})["ok"] == true &&
                waitFor([&] { return httpGet(httpPort, "/api/bridge/load").first == 200; }, 30);
    }
    // Stops nginx before the gateway, each with SIGTERM then a wait; a null pointer from an early
    // return is skipped.
    ~Stack()
    {
        for (GatewayProcess* process : {nginx.get(), gateway.get()}) {
            if (process) {
                process->signal(SIGTERM);
                process->waitForExit();
            }
        }
    }
    // Keeps only the hex digits, lowercased, after the first '=' of openssl's output, e.g. "SHA1
    // Fingerprint=AB:CD" gives "abcd". With no '=', find gives npos and npos + 1 is 0, so the
    // whole output is filtered.
    std::string fingerprint() const
    {
        std::string hex;
        const std::string sha1 = shell("openssl x509 -noout -fingerprint -sha1 -in '" + dir.file("cs.crt") + "'");
        for (char c : sha1.substr(sha1.find('=') + 1))
            if (isxdigit(static_cast<unsigned char>(c)))
                hex += char(tolower(c));
        return hex;
    }

    ScratchDir dir, nginxDir;
    uint16_t httpPort = 0;
    std::unique_ptr<GatewayProcess> gateway, nginx;
    PythonPeer peer;
    bool ready = false;
};

void BM_FanoutThroughNginx(benchmark::State& state)
{
    // Browser count: 1000 or 3000, from the registration at the end.
    const int browsers = int(state.range(0));
    Stack stack("{}");
    if (!stack.ready) {
        state.SkipWithError("lanthorne3, nginx or the conference server did not come up");
        return;
    }
    const ScratchDir& dir = stack.dir;
    const uint16_t httpPort = stack.httpPort;
    PythonPeer& peer = stack.peer;
    const std::string fingerprint = stack.fingerprint();

    // Each iteration spawns the browser processes, waits for their logins, activates every
    // participant, sends an untimed item and then the timed one.
    for (auto _ : state) {
        const auto loginStart = std::chrono::steady_clock::now();
        std::vector<std::unique_ptr<LineChild>> children;
        for (int p = 0; p < PROCESSES; ++p) {
            json addresses = json::array();
            for (int a = 0; a < ADDRESSES_PER_PROCESS; ++a)
                addresses.push_back("127.0." + std::to_string(p + 1) + "." + std::to_string(a + 10));
            const json job = {{"url", "ws://127.0.0.1:" + std::to_string(httpPort) + "/websocket"},
                              {"addresses", addresses},
                              {"count", browsers / PROCESSES + (p < browsers % PROCESSES ? 1 : 0)},
                              {"key", dir.file("cs.key")},
                              {"issuer", CS_ID},
                              {"fingerprint", fingerprint},
                              {"call", CALL},
                              {"participants", dir.file("participants-" + std::to_string(p))}};
            // Each process writes its participants to its own file, which is read back below to
            // activate them.
            children.push_back(std::make_unique<LineChild>(std::vector<std::string>{
                "/usr/bin/python3", "-B", SOURCE_ROOT + "/bench/data/fanout_browsers.py", job.dump()}));
        }
        int opened = 0;
        for (auto& child : children)
            opened += atoi(child->readLine().c_str() + 6);
        // Waits for the opened count rather than the requested one, so browsers that never
        // connected don't stall it; allIn is false after 120 s, and login_s includes this wait.
        const bool allIn = waitFor(
            [&] {
                const auto load = httpGet(httpPort, "/api/bridge/load");
                return load.first == 200 && json::parse(load.second)["calls"].get<int>() >= opened;
            },
            120);
        const double loginSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - loginStart).count();
        const json load = json::parse(httpGet(httpPort, "/api/bridge/load").second);

        const json call = {{"hex", hexGuid(CALL)}};
        // Message 24 goes out before the activations and items.
        peer.send(24, {{"callGuid", call}, {"path", "chat"}, {"cacheMessages", false}});
        for (int p = 0; p < PROCESSES; ++p) {
            std::ifstream participants(dir.file("participants-" + std::to_string(p)));
            for (std::string line; std::getline(participants, line);)
                if (!line.empty())
                    peer.send(28, {{"participantGuid", {{"hex", hexGuid(line)}}}, {"activated", true}});
        }
        // A first item shows every activation taken; the second is timed.
        const std::string info(200, 'x');
        // Every browser answers "report" with a JSON array; numbers are timestamps of received
        // items, and any other entry counts as not received.
        peer.send(25, {{"callGuid", call}, {"path", "chat"}, {"itemId", "m1"}, {"itemInfo", info}});
        int warmed = 0;
        for (auto& child : children) {
            child->writeLine("report");
            for (const json& t : json::parse(child->readLine()))
                warmed += t.is_number();
        }
        // CPU is sampled around the timed item only, so logins and warm-up are excluded.
        const double gatewayBefore = cpuMilliseconds(stack.gateway->pid());
        const double nginxBefore = cpuMilliseconds(stack.nginx->pid());
        // Nanoseconds on steady_clock; subtracting the browsers' timestamps relies on both sharing
        // CLOCK_MONOTONIC, as the header states.
        const int64_t sent = std::chrono::duration_cast<std::chrono::nanoseconds>(
                                 std::chrono::steady_clock::now().time_since_epoch())
                                 .count();
        peer.send(25, {{"callGuid", call}, {"path", "chat"}, {"itemId", "m2"}, {"itemInfo", info}});
        std::vector<double> delays;
        for (auto& child : children) {
            child->writeLine("report");
            for (const json& t : json::parse(child->readLine()))
                if (t.is_number())
                    delays.push_back(double(t.get<int64_t>() - sent) / 1e6);
        }
        state.counters["gateway_cpu_ms"] = cpuMilliseconds(stack.gateway->pid()) - gatewayBefore;
        state.counters["nginx_cpu_ms"] = cpuMilliseconds(stack.nginx->pid()) - nginxBefore;
        std::sort(delays.begin(), delays.end());
        // Nearest rank, clamped to the last element: with 1000 delays p50 is index 500 and p99
        // index 990; no delays gives 0.
        auto at = [&](double q) { return delays.empty() ? 0.0 : delays[std::min(delays.size() - 1, size_t(double(delays.size()) * q))]; };
        state.counters["opened"] = opened;
        // Calls as counted by the load page once the wait ended, which may be below opened if the
        // wait timed out.
        state.counters["logged_in"] = load["calls"].get<double>();
        state.counters["all_in"] = allIn ? 1 : 0;
        state.counters["login_s"] = loginSeconds;
        state.counters["warmed"] = warmed;
        state.counters["received"] = double(delays.size());
        state.counters["p50_ms"] = at(0.5);
        state.counters["p99_ms"] = at(0.99);
        state.counters["max_ms"] = delays.empty() ? 0.0 : delays.back();
    }
}

// The status of one POST of the body to the path, from the source address.
int post(uint16_t port, const char* source, const std::string& path, const std::string& body)
{
    // Binding to the source address before connecting makes nginx see that address, which its
    // per-address limits go by; port 0 lets the kernel pick.
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in local{}, remote{};
    local.sin_family = remote.sin_family = AF_INET;
    inet_pton(AF_INET, source, &local.sin_addr);
    remote.sin_port = htons(port);
    remote.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int status = 0;
    if (bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof(local)) == 0 &&
        connect(fd, reinterpret_cast<sockaddr*>(&remote), sizeof(remote)) == 0) {
        const std::string request = "POST " + path + " HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n"
                                    "Content-Type: application/json\r\nContent-Length: " +
                                    std::to_string(body.size()) + "\r\n\r\n" + body;
        size_t sent = 0;
        // Loops over partial sends; MSG_NOSIGNAL avoids SIGPIPE if the connection closes before
        // the body is all sent.
        while (sent < request.size()) {
            const ssize_t n = send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
            if (n <= 0)
                break;
            sent += size_t(n);
        }
        char answer[64] = {};
        // MSG_WAITALL waits for 63 bytes or the close that "Connection: close" brings; "HTTP/1.1
        // 413 …" has its code at offset 9, and more than 12 bytes are needed to include it. Status
        // stays 0 on any failure.
        if (recv(fd, answer, sizeof(answer) - 1, MSG_WAITALL) > 12)
            status = atoi(answer + 9);
    }
    close(fd);
    return status;
}

// The gateway's CPU per sign-in body of 1,000,000 nested arrays (2 MB), which
// it refuses 413 unparsed, beside a well-formed sign-in body of its size
// limit's order refused 404 (sign-in switched off): nginx hands both on, the
// gateway reads each and answers. Each batch comes from its own addresses, 10
// requests each, so that nginx's sign-in rate limit lets all through.
void BM_SignInBodyGatewayCpu(benchmark::State& state)
{
    const bool deep = state.range(0) != 0;
    constexpr int BODIES = 200;
    Stack stack("{}");
    if (!stack.ready) {
        state.SkipWithError("lanthorne3, nginx or the conference server did not come up");
        return;
    }
    // The deep body is 2,000,000 bytes; the flat one is a 3000-character password, about 3030
    // bytes.
    const std::string body = deep ? std::string(1000000, '[') + std::string(1000000, ']')
                                  : R"({"username":"alice","password":")" + std::string(3000, 'p') + "\"}";
    int expected = 0;
    for (auto _ : state) {
        const double before = cpuMilliseconds(stack.gateway->pid());
        for (int i = 0; i < BODIES; ++i) {
            // Flat bodies come from 127.0.20.x and deep ones from 127.0.21.x; i / 10 gives
            // addresses 1 to 20, ten requests each.
            const std::string source = "127.0." + std::to_string(20 + deep) + "." + std::to_string(1 + i / 10);
            // Counts answers that are the expected refusal, 413 for deep and 404 for flat.
            expected += post(stack.httpPort, source.c_str(), "/api/auth", body) == (deep ? 413 : 404);
        }
        // Gateway CPU for the whole batch, divided by its 200 bodies.
        state.counters["gateway_cpu_ms_per_body"] = (cpuMilliseconds(stack.gateway->pid()) - before) / BODIES;
    }
    state.counters["expected_answers"] = expected;
}

// A single iteration per argument; each run builds and tears down its own stack.
BENCHMARK(BM_SignInBodyGatewayCpu)->ArgName("deep")->Arg(0)->Arg(1)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FanoutThroughNginx)->Arg(1000)->Arg(3000)->Iterations(1)->Unit(benchmark::kSecond);

} // namespace
