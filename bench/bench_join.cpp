// Guest joins per second and 99th-percentile latency through nginx: wrk posts
// a join, lanthorne3 forwards it over H2L to a load conference server that
// answers each with a pre-signed RS256 token, and the gateway verifies that
// token before answering. Reference in the same run: a one-thread libfcgi
// responder giving the same JSON at once through the same nginx. The gateway
// also behind nginx configured from the shipped template, as deployed.
#include <benchmark/benchmark.h>

#include <openssl/pem.h>
#include <openssl/ssl.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "bench/bench_nginx.h"
#include "common/zq_ssl/zq_ssl_x509_wrapper.h"
#include "protocols/h2l/msgs/msg_certificate_push.h"
#include "protocols/h2l/msgs/msg_configuration_push.h"
#include "protocols/h2l/msgs/msg_health_check.h"
#include "protocols/h2l/msgs/msg_identification.h"
#include "protocols/h2l/msgs/msg_join_request.h"
#include "protocols/h2l/msgs/msg_join_response.h"
#include "protocols/h2l/msgs/msg_service_registration.h"

namespace {

using namespace std::chrono_literals;
using namespace bench_nginx;
using H2LProtocol::Messages::ByteVector;

// The load peer sends this in its Identification, and the token's iss claim uses the same value,
// so the token names the connected server.
const char* const CS_ID = "0c4b8a5e-6f3d-4e21-9a7b-2d5c8e1f3a60";
// The same body is posted by the curl probe in answersJoins and by wrk through join.lua.
const char* const JOIN_BODY = R"({"displayName":"Bench","userAgent":"wrk","uri":"room"})";

// The test PKI, the conference server's pre-signed participant token and
// the JSON the gateway answers with; made once per run.
struct Fixture
{
    // Makes a CA plus gw and cs certificates signed by it, valid for 2 days. If openssl fails it
    // returns with ready still false. The token carries cs.crt's SHA-1 fingerprint and expires
    // 7200 s (two hours) after start-up.
    Fixture()
    {
        // A peer that goes while we write must not end the run.
        signal(SIGPIPE, SIG_IGN);
        char pattern[] = "/tmp/zq_bench_join_XXXXXX";
        dir = mkdtemp(pattern);
        const std::string openssl =
            "cd " + dir +
            " && openssl req -x509 -newkey rsa:2048 -nodes -keyout ca.key -out ca.crt -days 2 -subj /CN=BenchCA"
            " && for n in gw cs; do openssl req -newkey rsa:2048 -nodes -keyout $n.key -out $n.csr -subj /CN=$n"
            " && openssl x509 -req -in $n.csr -CA ca.crt -CAkey ca.key -CAcreateserial -out $n.crt -days 2; done";
        if (std::system(("(" + openssl + ") >/dev/null 2>&1").c_str()) != 0)
            return;
        std::string fingerprint;
        // Keeps only the hex digits after the '=' and lowercases them, so "AB:CD:01" becomes
        // "abcd01".
        for (char c : run("openssl x509 -noout -fingerprint -sha1 -in " + dir + "/cs.crt | cut -d= -f2"))
            if (isxdigit(static_cast<unsigned char>(c)))
                fingerprint += char(tolower(c));
        std::ostringstream claims;
        claims << R"({"sub":"guest","guest":true,"iss":")" << CS_ID
               << R"(","jti":"6b0f2a94-3c1d-4e5f-8a7b-9c0d1e2f3a4b","participantGuid":"5a5a5a5a-1111-2222-3333-444444444444",)"
               << R"("fingerprint":")" << fingerprint << R"(","exp":)" << time(nullptr) + 7200 << "}";
        token = run("/usr/bin/python3 -c 'import jwt,sys,json; print(jwt.encode(json.loads(sys.argv[2]), "
                    "open(sys.argv[1]).read(), algorithm=\"RS256\"))' " +
                    dir + "/cs.key '" + claims.str() + "'");
        // The exact body that answersJoins compares against and that the reference responder
        // returns.
        reply = R"({"jwt":")" + token + R"(","turnServers":[]})";
        std::ofstream(dir + "/join.lua") << "wrk.method = \"POST\"\nwrk.body = '" << JOIN_BODY
                                         << "'\nwrk.headers[\"Content-Type\"] = \"application/json\"\n";
        // ready depends only on the token being non-empty.
        ready = !token.empty();
    }
    // The instance is a function-local static, so the directory is removed at process exit.
    ~Fixture() { std::system(("rm -rf " + dir).c_str()); }

    std::string dir;
    std::string token;
    std::string reply;
    bool ready = false;
};

Fixture& fixture()
{
    static Fixture instance;
    return instance;
}

// The load conference server: TLS client on the gateway's H2L port, built on
// the project's H2L codec, answering every guest join with the token.
class LoadPeer
{
public:
    // A TLS 1.2-only client presenting cs.crt. Any failing step returns with ready still false,
    // and the destructor copes with that partial state because the handle and descriptor keep
    // their null and -1 defaults.
    LoadPeer(uint16_t port, const Fixture& f) : m_token(f.token)
    {
        m_context = SSL_CTX_new(TLS_client_method());
        SSL_CTX_set_min_proto_version(m_context, TLS1_2_VERSION);
        SSL_CTX_set_max_proto_version(m_context, TLS1_2_VERSION);
        if (SSL_CTX_use_certificate_file(m_context, (f.dir + "/cs.crt").c_str(), SSL_FILETYPE_PEM) != 1 ||
            SSL_CTX_use_PrivateKey_file(m_context, (f.dir + "/cs.key").c_str(), SSL_FILETYPE_PEM) != 1)
            return;
        m_fd = connectTo(port);
        if (m_fd < 0)
            return;
        m_ssl = SSL_new(m_context);
        SSL_set_fd(m_ssl, m_fd);
        if (SSL_connect(m_ssl) != 1)
            return;

        // The opening is identification, certificate push, configuration push and service
        // registration, sent in one write. The serve thread starts only if that write succeeded.
        ByteVector out;
        H2LProtocol::Messages::Identification identification;
        identification.setIdentifier(CS_ID);
        identification.setName("bench");
        append(out, identification);
        auto certificate = std::make_unique<H2LProtocol::H2L::Certificate>();
        FILE* pem = fopen((f.dir + "/cs.crt").c_str(), "r");
        certificate->setX509Wrapper(Ssl::X509Wrapper(PEM_read_X509(pem, nullptr, nullptr, nullptr)));
        fclose(pem);
        append(out, H2LProtocol::Messages::CertificatePush(std::move(certificate)));
        auto configuration = std::make_unique<H2LProtocol::H2L::Configuration>();
        configuration->setPublicConfiguration(R"({"allowUnauthenticatedGuests":true,"resolveVestryUris":true})");
        configuration->setProtectedConfiguration("{}");
        configuration->setPrivateConfiguration("{}");
        append(out, H2LProtocol::Messages::ConfigurationPush(std::move(configuration)));
        auto registration = std::make_unique<H2LProtocol::H2L::ServiceRegistration>();
        registration->setConferencing(true);
        append(out, H2LProtocol::Messages::ServiceRegistration(std::move(registration)));
        ready = write(out);
        if (ready)
            m_thread = std::thread([this] { serve(); });
    }
    // Sets the stop flag and shuts the socket down so a blocked SSL_read in serve returns. It
    // joins the thread before freeing the SSL object and closing the descriptor that thread uses.
    ~LoadPeer()
    {
        m_stopping = true;
        if (m_fd >= 0)
            shutdown(m_fd, SHUT_RDWR);
        if (m_thread.joinable())
            m_thread.join();
        if (m_ssl)
            SSL_free(m_ssl);
        if (m_fd >= 0)
            close(m_fd);
        SSL_CTX_free(m_context);
    }
    bool ready = false;

private:
    // Frames a message as a 2-byte big-endian type, a 2-byte big-endian length, then the value;
    // type 0x0102 with a 300-byte value gives 01 02 01 2C followed by those 300 bytes.
    static void append(ByteVector& out, const H2LProtocol::Messages::TLV& message)
    {
        ByteVector value;
        message.serialiseValue(value);
        const auto type = static_cast<uint16_t>(message.getRootType());
        out.push_back(uint8_t(type >> 8));
        out.push_back(uint8_t(type));
        out.push_back(uint8_t(value.size() >> 8));
        out.push_back(uint8_t(value.size()));
        out.insert(out.end(), value.begin(), value.end());
    }
    bool write(const ByteVector& out)
    {
        // An empty batch counts as written without calling SSL_write. A short write counts as a
        // failure.
        return out.empty() || SSL_write(m_ssl, out.data(), int(out.size())) == int(out.size());
    }
    // Appends each read to a buffer, answers every complete frame in it and keeps a partial tail
    // for the next read. It sends all answers to one read in a single write, and ends on a failed
    // read or write or on stop.
    void serve()
    {
        std::vector<uint8_t> buffer;
        uint8_t chunk[65536];
        while (!m_stopping) {
            const int n = SSL_read(m_ssl, chunk, sizeof(chunk));
            if (n <= 0)
                return;
            buffer.insert(buffer.end(), chunk, chunk + n);
            ByteVector out;
            size_t at = 0;
            while (buffer.size() - at >= 4) {
                const uint16_t type = uint16_t(buffer[at] << 8 | buffer[at + 1]);
                const size_t length = size_t(buffer[at + 2] << 8 | buffer[at + 3]);
                // With 10 bytes buffered and a header claiming 8, 4 + 8 exceeds 10, so parsing
                // waits for more data.
                if (buffer.size() - at - 4 < length)
                    break;
                const uint8_t* value = buffer.data() + at + 4;
                at += 4 + length;
                answer(type, value, length, out);
            }
            // Drops only the frames that were consumed, leaving any incomplete frame at the front.
            buffer.erase(buffer.begin(), buffer.begin() + long(at));
            if (!write(out))
                return;
        }
    }
    // A health check gets its response stamped with the current time. A guest join gets a success
    // carrying the same request id and the pre-signed token. Any other type gets no reply.
    void answer(uint16_t type, const uint8_t* value, size_t length, ByteVector& out)
    {
        using Root = H2LProtocol::Messages::TLV::RootTlv;
        if (type == uint16_t(Root::HealthCheckRequest)) {
            H2LProtocol::Messages::HealthCheckRequest ping;
            ping.deserialiseValue(value, length);
            auto pong = ping.createResponseMessage();
            pong->setLocalWallClock(time(nullptr));
            append(out, *pong);
        } else if (type == uint16_t(Root::GuestJoinRequest)) {
            H2LProtocol::Messages::GuestJoinRequest join;
            join.deserialiseValue(value, length);
            auto success = std::make_unique<H2LProtocol::H2L::JoinSuccessResponse>();
            success->setRequestId(join.getExternalMessage()->getRequestId());
            success->setJwt(m_token);
            append(out, H2LProtocol::Messages::JoinSuccessResponse(std::move(success)));
        }
    }

    std::string m_token;
    SSL_CTX* m_context = nullptr;
    SSL* m_ssl = nullptr;
    int m_fd = -1;
    std::atomic<bool> m_stopping{false};
    std::thread m_thread;
};

// lanthorne3 with its load conference server connected and configured.
class Gateway
{
public:
    // Writes backend.json (FastCGI, websocket and H2L ports) and qrvconfig.json (the gw key, the
    // gw certificate and the CA as trust bundle) into the fixture directory, then starts
    // lanthorne3 there. Once both ports listen it connects the load peer.
    Gateway()
    {
        Fixture& f = fixture();
        // The FastCGI port that the nginx in front forwards to.
        port = freePort();
        const uint16_t h2l = freePort();
        std::ofstream(f.dir + "/backend.json") << R"({"useSyslog":false,"fastCgiPort":)" << port
                                               << R"(,"websocketPort":)" << freePort() << R"(,"hollowgatePort":)"
                                               << h2l << "}";
        std::ofstream(f.dir + "/qrvconfig.json") << R"({"backend":{"h2l_key":")" << f.dir << R"(/gw.key","h2l_crt":")"
                                                 << f.dir << R"(/gw.crt","h2l_trust_bundle":")" << f.dir
                                                 << R"(/ca.crt"}})";
        m_pid = spawn({ZQ_LANTHORNE3_PATH}, f.dir + "/lanthorne3.log", f.dir);
        if (m_pid <= 0 || !listening(port, 3000) || !listening(h2l, 3000))
            return;
        m_peer = std::make_unique<LoadPeer>(h2l, f);
        if (!m_peer->ready)
            return;
        // Ready once a join is answered 200 end to end, checked by the caller through nginx.
        ready = true;
    }
    // The peer goes first, so its thread has ended before lanthorne3 is sent SIGTERM.
    ~Gateway()
    {
        m_peer.reset();
        stop(m_pid, SIGTERM);
    }
    uint16_t port = 0;
    bool ready = false;

private:
    pid_t m_pid = -1;
    std::unique_ptr<LoadPeer> m_peer;
};

// The reference: libfcgi's accept loop in a process of its own, one thread.
struct ReferenceResponder : FcgiReference
{
    // Returns the fixture's reply, the same JSON the gateway answers with.
    ReferenceResponder() : FcgiReference(fixture().reply, true, 3000) {}
};

// One join through nginx must come back 200 with the expected JSON.
bool answersJoins(uint16_t port)
{
    const std::string expected = fixture().reply;
    for (int i = 0; i < 200; ++i) {
        const std::string out = run("curl -s --max-time 5 -X POST -H 'Content-Type: application/json' --data '" +
                                    std::string(JOIN_BODY) + "' http://127.0.0.1:" + std::to_string(port) +
                                    "/api/join");
        if (out == expected)
            return true;
        std::this_thread::sleep_for(50ms);
    }
    return false;
}

// nginx configured from the shipped template (client limits, sizing and the
// /api/ map as deployed) in front of the gateway's FastCGI port.
class ShippedNginx
{
public:
    // Fills the template's placeholders, writes nginx.conf into its own temporary directory and
    // starts nginx with that directory as prefix. ready requires the HTTP port to be listening.
    explicit ShippedNginx(uint16_t backend)
    {
        char pattern[] = "/tmp/zq_bench_join_shipped_XXXXXX";
        m_dir = mkdtemp(pattern);
        port = freePort();
        std::ifstream in(ZQ_NGINX_TEMPLATE);
        std::stringstream text;
        text << in.rdbuf();
        std::string conf = text.str();
        const std::pair<std::string, std::string> fills[] = {{"@PREFIX@", m_dir},
                                                             {"@HTTP_PORT@", std::to_string(port)},
                                                             {"@FASTCGI_PORT@", std::to_string(backend)},
                                                             {"@WEBSOCKET_PORT@", std::to_string(freePort())},
                                                             {"@UPLOAD_DIR@", m_dir}};
        for (const auto& [from, to] : fills)
            for (size_t at = conf.find(from); at != std::string::npos; at = conf.find(from, at + to.size()))
                conf.replace(at, from.size(), to);
        std::ofstream(m_dir + "/nginx.conf") << conf;
        m_pid = spawn({"/usr/sbin/nginx", "-p", m_dir, "-c", m_dir + "/nginx.conf", "-e", m_dir + "/error.log"},
                      m_dir + "/stdout.log");
        ready = m_pid > 0 && listening(port, 3000);
    }
    ~ShippedNginx()
    {
        stop(m_pid);
        std::system(("rm -rf " + m_dir).c_str());
    }
    uint16_t port = 0;
    bool ready = false;

private:
    std::string m_dir;
    pid_t m_pid = -1;
};

// The responder is built before nginx so nginx can be pointed at its port. The probe join must
// succeed before wrk measures. keepConn is passed straight to Nginx.
template <class Responder>
void throughNginx(benchmark::State& state, bool keepConn)
{
    if (!fixture().ready) {
        state.SkipWithError("openssl or PyJWT did not make the test PKI and token");
        return;
    }
    Responder responder;
    Nginx nginx("zq_bench_join_nginx_", responder.port, keepConn);
    if (!responder.ready || !nginx.ready || !answersJoins(nginx.port)) {
        state.SkipWithError("responder or nginx did not start, or a join was not answered");
        return;
    }
    measureWithWrk(state, nginx.port, "/api/join", "-s " + fixture().dir + "/join.lua ");
}

void BM_GuestJoin_KeepConnOff(benchmark::State& state)
{
    throughNginx<Gateway>(state, false);
}
void BM_LibfcgiReference_KeepConnOff(benchmark::State& state)
{
    throughNginx<ReferenceResponder>(state, false);
}
void BM_GuestJoin_KeepConnOn(benchmark::State& state)
{
    throughNginx<Gateway>(state, true);
}
// Like throughNginx, but fronted by the shipped template instead of Nginx, with the gateway's
// FastCGI port as its backend.
void BM_GuestJoin_ShippedTemplate(benchmark::State& state)
{
    if (!fixture().ready) {
        state.SkipWithError("openssl or PyJWT did not make the test PKI and token");
        return;
    }
    Gateway gateway;
    ShippedNginx nginx(gateway.port);
    if (!gateway.ready || !nginx.ready || !answersJoins(nginx.port)) {
        state.SkipWithError("the gateway or nginx did not start, or a join was not answered");
        return;
    }
    measureWithWrk(state, nginx.port, "/api/join", "-s " + fixture().dir + "/join.lua ");
}

// Runs each benchmark once for each argument 1, 50 and 200, with a single iteration and results
// reported in seconds.
#define LOADS ->Arg(1)->Arg(50)->Arg(200)->Iterations(1)->Unit(benchmark::kSecond)
BENCHMARK(BM_GuestJoin_KeepConnOff) LOADS;
BENCHMARK(BM_LibfcgiReference_KeepConnOff) LOADS;
BENCHMARK(BM_GuestJoin_KeepConnOn) LOADS;
BENCHMARK(BM_GuestJoin_ShippedTemplate) LOADS;

} // namespace
