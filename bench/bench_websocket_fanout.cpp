// Publish-subscribe fan-out to browser WebSockets: the gateway's WebSocket and
// relay modules deliver 200-byte items of one caching node to every browser of
// a call, next to a one-thread Boost.Beast broadcaster that reads the same
// H2L item stream from a TCP socket and writes each item to the same browsers.
//
// The browsers are Boost.Beast clients in one child process (forked before
// any thread exists); they count what they receive in shared memory, so the
// publisher keeps at most a small window of items ahead of the slowest one and
// nothing queues without bound. The conference server is a thread writing
// H2L PubsubItem records (the project's codec) to a loopback TCP socket.
//
// Goal: the gateway delivers at least 0.6x the reference's rate, and no browser
// misses or reorders an item.
#include "cmake/zq_test_ports.h"

#include <benchmark/benchmark.h>

#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <deque>
#include <malloc.h>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <nlohmann/json.hpp>

#include "clients/backend/pubsub/pubsub_impl.h"
#include "clients/backend/pubsub/tests/recording_hollowgates.h"
#include "clients/backend/websocket/websocket_impl.h"
#include "common/async_comm/server.h"
#include "common/network_socket_async/async_service.h"
#include "common/zq_ssl/zq_ssl_x509_wrapper.h"
#include "protocols/h2l/msgs/msg_pubsub_item.h"
#include "protocols/jwt/jwt.h"

namespace {

namespace beast = boost::beast;
namespace websocket = beast::websocket;
using boost::asio::ip::tcp;
using Clock = std::chrono::steady_clock;

// Sizes the per-browser counters in Shared, so no run may open more browsers than this; the
// largest registered runs use all 3000.
constexpr size_t MAX_BROWSERS = 3000;
constexpr size_t ITEM_SIZE = 200;
// In unpaced runs the publisher stays at most 64 items ahead of the slowest browser.
constexpr uint64_t WINDOW = 64;
// Latencies of 200 ms or more all land in the last bucket.
constexpr size_t LATENCY_BUCKETS = 20000; // 10 us each, up to 200 ms
// Both are parsed with zq_guid_from_string and appear in every login token, item record and relay
// configuration, so the gateway sees one call of one server.
constexpr const char* CALL = "5b0d7c2e-9a41-4f63-8e25-0c1d2e3f4a5b";
constexpr const char* SERVER = "0c4b8a5e-6f3d-4e21-9a7b-2d5c8e1f3a60";

// What the browser process and the benchmark share.
struct Shared
{
    // received[i] holds the last sequence number browser i saw, 0 before any. This object lives in
    // an anonymous shared mapping made in main before fork, so the browser process and the
    // benchmark update the same atomics.
    std::atomic<uint64_t> received[MAX_BROWSERS];
    std::atomic<uint64_t> misordered;
    std::atomic<uint64_t> latency[LATENCY_BUCKETS];
    std::atomic<uint32_t> logins;
    std::atomic<uint32_t> handshakes;
};

Shared* g_shared = nullptr;
int g_toBrowsers = -1;   // commands to the browser process
int g_fromBrowsers = -1; // its answers
pid_t g_browserProcess = -1;

// Both processes read this steady clock: the publisher writes the value into each item, and the
// browser subtracts it on receipt.
uint64_t nowNs()
{
    return uint64_t(std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count());
}

std::string participant(size_t index)
{
    char text[40];
    // Index 0 gives 00000000-0000-4000-8000-000000000001. Each browser index thus maps to one
    // participant GUID, and prepareGateway later activates it by the same index.
    snprintf(text, sizeof(text), "00000000-0000-4000-8000-%012zx", index + 1);
    return text;
}

// URL-safe base64 without padding: each 3 input bytes give 4 characters, and a trailing 1 or 2
// bytes give 2 or 3 characters.
std::string base64Url(const std::string& in)
{
    static const char table[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
    std::string out;
    size_t i = 0;
    for (; i + 2 < in.size(); i += 3) {
        const uint32_t v = uint32_t(uint8_t(in[i])) << 16 | uint32_t(uint8_t(in[i + 1])) << 8 | uint8_t(in[i + 2]);
        out += table[v >> 18];
        out += table[(v >> 12) & 63];
        out += table[(v >> 6) & 63];
        out += table[v & 63];
    }
    if (i + 1 == in.size()) {
        const uint32_t v = uint32_t(uint8_t(in[i])) << 16;
        out += table[v >> 18];
        out += table[(v >> 12) & 63];
    } else if (i + 2 == in.size()) {
        const uint32_t v = uint32_t(uint8_t(in[i])) << 16 | uint32_t(uint8_t(in[i + 1])) << 8;
        out += table[v >> 18];
        out += table[(v >> 12) & 63];
        out += table[(v >> 6) & 63];
    }
    return out;
}

// The bench's token check accepts any well-formed token, so the login text
// carries an unsigned one.
std::string loginText(size_t index)
{
    // The claims name the call, the server as issuer, and the participant of this browser index.
    // The third token segment is a fixed text, since the bench's handler checks no signature.
    const nlohmann::json claims = {
        {"sub", "bench"}, {"iss", SERVER}, {"callGuid", CALL}, {"participantGuid", participant(index)}};
    const std::string token = base64Url("{\"alg\":\"RS256\"}") + "." + base64Url(claims.dump()) + ".c2ln";
    // requestId is index + 1, so it is never 0.
    return nlohmann::json{{"requestId", index + 1}, {"path", "/api/call/authentication"}, {"data", {{"jwt", token}}}}
        .dump();
}

// ---- the browser process ----

// Item text: sequence number, send time, padding. Delivered inside
// {"data":"...", so both numbers sit at fixed places.
constexpr size_t SEQ_AT = 9;
// The sequence number is printed as 20 digits and a space, so the send time starts 21 characters
// later, at 30. SEQ_AT is 9, the length of the {"data":" prefix.
constexpr size_t TIME_AT = SEQ_AT + 21;

// One client WebSocket. Its callbacks capture a shared_ptr to it, so it lives while any operation
// is pending. An error in any step quietly ends that browser's chain, and it then shows up only as
// a browser that missed items.
class Browser : public std::enable_shared_from_this<Browser>
{
public:
    Browser(boost::asio::io_context& io, size_t index) : m_ws(io), m_index(index) {}

    void start(uint16_t port, bool login)
    {
        m_login = login;
        auto self = shared_from_this();
        beast::get_lowest_layer(m_ws).async_connect(
            tcp::endpoint(boost::asio::ip::address_v4::loopback(), port), [self](beast::error_code ec) {
                if (ec)
                    return;
                beast::get_lowest_layer(self->m_ws).socket().set_option(tcp::no_delay(true));
                // Each browser names an address of its own, as nginx does, so
                // that the gateway's cap on WebSockets waiting for their login
                // per address does not hold the bench's one host back.
                const size_t index = self->m_index;
                self->m_ws.set_option(websocket::stream_base::decorator([index](websocket::request_type& request) {
                    request.set("X-Real-IP", "10.0." + std::to_string(index / 250) + "." + std::to_string(index % 250 + 1));
                }));
                self->m_ws.async_handshake("127.0.0.1", "/", [self](beast::error_code ec2) {
                    if (ec2)
                        return;
                    // handshakes counts completed WebSocket handshakes, whether or not the browser
                    // then logs in.
                    g_shared->handshakes.fetch_add(1);
                    if (self->m_login) {
                        // The login text is kept in m_text because the asynchronous write reads it
                        // after this handler has returned.
                        self->m_text = loginText(self->m_index);
                        self->m_ws.async_write(boost::asio::buffer(self->m_text),
                                               [self](beast::error_code ec3, size_t) {
                                                   if (!ec3)
                                                       g_shared->logins.fetch_add(1);
                                               });
                    }
                    // Reading starts right after the handshake, without waiting for the login
                    // write to finish.
                    self->read();
                });
            });
    }
    // Shutdown errors are ignored. Closing the socket makes the pending read end with an error,
    // which ends that browser's read chain.
    void close()
    {
        beast::error_code ignored;
        beast::get_lowest_layer(m_ws).socket().shutdown(tcp::socket::shutdown_both, ignored);
        beast::get_lowest_layer(m_ws).close();
    }

private:
    void read()
    {
        auto self = shared_from_this();
        // Only one read is ever pending, since the next one is started from within the completion
        // of the previous one.
        m_ws.async_read(m_buffer, [self](beast::error_code ec, size_t) {
            if (ec)
                return;
            self->received();
            self->read();
        });
    }
    void received()
    {
        const std::string_view text(static_cast<const char*>(m_buffer.data().data()), m_buffer.size());
        // Messages of 50 bytes or fewer, too short to hold both numbers, are skipped without
        // counting. Item messages always carry the full 200-byte text.
        if (text.size() > TIME_AT + 20) {
            const uint64_t seq = strtoull(std::string(text.substr(SEQ_AT, 20)).c_str(), nullptr, 10);
            const uint64_t sent = strtoull(std::string(text.substr(TIME_AT, 20)).c_str(), nullptr, 10);
            std::atomic<uint64_t>& count = g_shared->received[m_index];
            // A gap and a repeat both count as misordered, because the item must carry exactly the
            // previous number plus one. A relaxed load is enough, since only this browser's thread
            // writes its own counter.
            if (seq != count.load(std::memory_order_relaxed) + 1)
                g_shared->misordered.fetch_add(1);
            // The release store pairs with the acquire load in slowest. The counter takes the new
            // number even after a gap, so later items are judged against it.
            count.store(seq, std::memory_order_release);
            // A delay of 1.234 ms falls in bucket 123.
            const uint64_t bucket = std::min<uint64_t>((nowNs() - sent) / 10000, LATENCY_BUCKETS - 1);
            g_shared->latency[bucket].fetch_add(1, std::memory_order_relaxed);
        }
        // Empties the whole buffer so the next read starts from nothing.
        m_buffer.consume(m_buffer.size());
    }

    websocket::stream<beast::tcp_stream> m_ws;
    beast::flat_buffer m_buffer;
    size_t m_index;
    bool m_login = false;
    std::string m_text;
};

// Commands, one line each: "open PORT COUNT LOGIN" and "close". Answers "ok".
[[noreturn]] void browserProcess(int commands, int answers)
{
    // Each "open" builds a fresh io_context with count browsers numbered from 0, runs it on one
    // thread, and answers at once, before the connections exist; the benchmark waits for them
    // through its server. The next line, whatever it says, closes them. A line that is not an
    // "open" command, or the end of input, ends the process through _exit, which skips the
    // destructors and atexit handlers copied from the parent by fork.
    FILE* in = fdopen(commands, "r");
    char line[128];
    while (fgets(line, sizeof(line), in) != nullptr) {
        unsigned port = 0, count = 0, login = 0;
        if (sscanf(line, "open %u %u %u", &port, &count, &login) != 3)
            break;
        boost::asio::io_context io;
        std::vector<std::shared_ptr<Browser>> browsers;
        for (size_t i = 0; i < count; ++i) {
            browsers.push_back(std::make_shared<Browser>(io, i));
            browsers.back()->start(uint16_t(port), login != 0);
        }
        // The work guard keeps io.run() going while no operation is pending yet.
        auto guard = boost::asio::make_work_guard(io);
        std::thread thread([&io] { io.run(); });
        if (write(answers, "ok\n", 3) != 3)
            _exit(1);
        if (fgets(line, sizeof(line), in) == nullptr)
            _exit(0);
        // Closing runs on the io thread, which owns the browsers' sockets.
        boost::asio::post(io, [&] {
            for (auto& browser : browsers)
                browser->close();
        });
        // The browsers vector is destroyed at the end of this pass, after the thread that used it
        // has been joined.
        guard.reset();
        io.stop();
        thread.join();
        if (write(answers, "ok\n", 3) != 3)
            _exit(1);
    }
    _exit(0);
}

// Sends one command line and blocks until the browser process answers; only the length of the
// answer is checked.
bool command(const std::string& text)
{
    const std::string line = text + "\n";
    if (write(g_toBrowsers, line.data(), line.size()) != ssize_t(line.size()))
        return false;
    char answer[4];
    return read(g_fromBrowsers, answer, 3) == 3;
}

// Called before each run so that sequence checks start from 0 and every counter holds only this
// run.
void resetShared()
{
    for (auto& count : g_shared->received)
        count.store(0);
    for (auto& bucket : g_shared->latency)
        bucket.store(0);
    g_shared->misordered.store(0);
    g_shared->logins.store(0);
    g_shared->handshakes.store(0);
}

// The lowest last-seen sequence number over the first n browsers; with no browsers it is
// UINT64_MAX.
uint64_t slowest(size_t browsers)
{
    uint64_t low = UINT64_MAX;
    for (size_t i = 0; i < browsers; ++i)
        low = std::min(low, g_shared->received[i].load(std::memory_order_acquire));
    return low;
}

// Sum of last-seen sequence numbers, which equals the number of items delivered as long as no
// browser skips one.
uint64_t sum(size_t browsers)
{
    uint64_t total = 0;
    for (size_t i = 0; i < browsers; ++i)
        total += g_shared->received[i].load(std::memory_order_relaxed);
    return total;
}

// Returns the upper edge, in microseconds, of the first bucket where the running count reaches 99
// % of all samples. With 1000 samples reaching 990 at bucket 150, it gives 1510. With no samples
// it returns 0.
double p99Us()
{
    uint64_t total = 0;
    for (auto& bucket : g_shared->latency)
        total += bucket.load();
    uint64_t seen = 0;
    for (size_t i = 0; i < LATENCY_BUCKETS; ++i) {
        seen += g_shared->latency[i].load();
        if (total > 0 && seen * 100 >= total * 99)
            return double(i + 1) * 10;
    }
    return 0;
}

// Heap bytes in use: unlike the resident size, it falls again when a run ends.
long heapBytes()
{
    // glibc's mallinfo2 uordblks counts allocated heap bytes of this process only, so browsers in
    // the child process are never included.
    return long(mallinfo2().uordblks);
}

uint16_t freePort()
{
    return ZqTestPorts::freePort();
}

// ---- the conference server: H2L PubsubItem records on a TCP socket ----

std::vector<uint8_t> itemRecord(uint64_t seq)
{
    // The text starts with the sequence number and the current time, 20 digits each and each
    // followed by a space, 42 characters in all, and is padded with 'x' to exactly ITEM_SIZE. The
    // buffer has one extra byte for snprintf's terminator.
    char info[ITEM_SIZE + 1];
    int n = snprintf(info, sizeof(info), "%020llu %020llu ", (unsigned long long)seq, (unsigned long long)nowNs());
    memset(info + n, 'x', ITEM_SIZE - size_t(n));
    auto* record = new H2LProtocol::H2L::PubsubItem();
    ZqGuid call;
    zq_guid_from_string(&call, CALL);
    record->setCallGuid(call);
    record->setPath("bench");
    // Item ids cycle through 64 values, so item 65 reuses the id of item 1.
    record->setItemId(std::to_string(seq % 64));
    record->setItemInfo(std::string(info, ITEM_SIZE));
    H2LProtocol::Messages::PubsubItem tlv(record);
    std::vector<uint8_t> value;
    tlv.serialiseValue(value);
    // Four-byte record header: a zero byte, the root TLV type, and the value length as 16 bits
    // big-endian. This is the layout ItemReader and Broadcaster read back.
    std::vector<uint8_t> out = {0, uint8_t(H2LProtocol::Messages::TLV::RootTlv::PubsubItem), uint8_t(value.size() >> 8),
                                uint8_t(value.size() & 0xFF)};
    out.insert(out.end(), value.begin(), value.end());
    return out;
}

int connectTo(uint16_t port)
{
    // Retries every 10 ms for up to 200 attempts, about two seconds, and returns -1 if none
    // connects.
    for (int attempt = 0; attempt < 200; ++attempt) {
        int fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons(port);
        if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0) {
            int one = 1;
            // TCP_NODELAY sends each small record at once instead of holding it back to coalesce.
            setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
            return fd;
        }
        close(fd);
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return -1;
}

struct Publishing
{
    uint64_t published = 0;
    double seconds = 0;
    uint64_t delivered = 0;
};

// Publishes for `seconds`, every `intervalUs` or (0) as fast as the slowest
// browser keeps within the window; then waits for every browser to catch up.
Publishing publish(int fd, size_t browsers, double seconds, uint64_t intervalUs)
{
    Publishing result;
    // Taken before publishing so that delivered counts only this call's items.
    const uint64_t before = sum(browsers);
    const auto start = Clock::now();
    const auto end = start + std::chrono::duration<double>(seconds);
    auto next = start;
    while (Clock::now() < end) {
        if (intervalUs > 0) {
            // Paced mode sleeps until the next tick, so 20000 us gives 50 items per second however
            // long a send takes.
            std::this_thread::sleep_until(next);
            next += std::chrono::microseconds(intervalUs);
        } else {
            // Unpaced mode spins while 64 or more items are still unseen by the slowest browser,
            // but never past the end time.
            while (result.published - slowest(browsers) >= WINDOW && Clock::now() < end)
                std::this_thread::yield();
        }
        // Sequence numbers start at 1, which is what a browser whose counter starts at 0 expects.
        const std::vector<uint8_t> record = itemRecord(result.published + 1);
        // A failed or short send, including one on fd -1, ends publishing early.
        if (send(fd, record.data(), record.size(), MSG_NOSIGNAL) != ssize_t(record.size()))
            break;
        ++result.published;
    }
    // After publishing, waits up to 20 s for the slowest browser to see the last item. seconds
    // includes this wait, so the rate covers delivery and not just sending.
    const auto deadline = Clock::now() + std::chrono::seconds(20);
    while (slowest(browsers) < result.published && Clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    result.seconds = std::chrono::duration<double>(Clock::now() - start).count();
    result.delivered = sum(browsers) - before;
    return result;
}

void report(benchmark::State& state, const Publishing& run, size_t browsers)
{
    // Items delivered per second over all browsers: 3000 browsers each getting 1000 items in 10 s
    // gives 300000.
    state.counters["delivered_per_s"] = double(run.delivered) / run.seconds;
    state.counters["items"] = double(run.published);
    uint64_t missing = 0;
    for (size_t i = 0; i < browsers; ++i)
        missing += g_shared->received[i].load() != run.published;
    state.counters["browsers_missing"] = double(missing);
    state.counters["misordered"] = double(g_shared->misordered.load());
}

// ---- the gateway: WebSocket and relay modules on the service thread ----

class AcceptingTokens : public Client::Backend::AuthenticationHandlerInterface
{
public:
    // Accepts every identity and every token, so logins succeed without a signature check;
    // verifyIdentity names every user "bench".
    void addHollowgateCertificate(const H2LProtocol::PeerId&, Ssl::X509Wrapper) override {}
    std::string getPeerFingerprint(const H2LProtocol::PeerId&) override { return {}; }
    bool verifyIdentity(std::string* username, Jwt::Jwt&) override
    {
        if (username)
            *username = "bench";
        return true;
    }
    Client::Backend::JwtVerificationStatus checkJwtValidity(const ZqGuid&, const ZqGuid&, const ZqGuid&, uint32_t,
                                                            const std::string&) override
    {
        return Client::Backend::JWT_VALID;
    }
    void updateJwtValidity(const ZqGuid&, bool) override {}
};

// Reads the conference server's H2L records and hands items to the relay, as
// the H2L event handler does.
class ItemReader : public async_comm::ConnectionDelegate, public std::enable_shared_from_this<ItemReader>
{
public:
    bool verifyCallback(bool, X509_STORE_CTX*) override { return true; }
    void connectionEstablished(async_comm::ConnectionPtr connection) override { readHeader(connection); }
    void connectionFailed(async_comm::ConnectionPtr) override {}
    // Alternates between two reads on the service thread. First comes a four-byte header, whose
    // bytes 2 and 3 give the big-endian value length. Then comes a value of that length, read into
    // the same cleared buffer.
    void messageRead(async_comm::ConnectionPtr connection, async_comm::ByteVectorPtr buffer) override
    {
        if (m_header) {
            const size_t length = size_t((*buffer)[2]) << 8 | (*buffer)[3];
            m_header = false;
            buffer->clear();
            connection->readMessage(std::move(buffer), length);
            return;
        }
        H2LProtocol::Messages::PubsubItem tlv;
        tlv.deserialiseValue(buffer->data(), buffer->size());
        auto& item = tlv.getExternalMessage();
        // The item is handed to the pubsub module in the way the H2L event handler does, with the
        // server GUID held in m_server. Its info is moved out rather than copied.
        Client::Backend::modules.pubsub->pubsubItemReceived(m_server, item->getCallGuid(), item->getPath(),
                                                            item->getItemId(), std::move(item->takeItemInfo()));
        // The next header read is queued only after this item is handed on, so records are
        // processed strictly in order.
        readHeader(connection);
    }
    void messageWritten(async_comm::ConnectionPtr, async_comm::ByteVectorPtr) override {}
    void connectionClosed(async_comm::ConnectionPtr, async_comm::ByteVectorPtr, async_comm::ByteVectorPtr) override {}

private:
    void readHeader(const async_comm::ConnectionPtr& connection)
    {
        m_header = true;
        connection->readMessage(std::make_unique<async_comm::ByteVector>(), 4);
    }
    bool m_header = true;
    ZqGuid m_server = [] {
        ZqGuid guid;
        zq_guid_from_string(&guid, SERVER);
        return guid;
    }();
};

class ItemListener : public async_comm::ServerDelegate
{
public:
    // Each accepted connection gets its own reader, and both are held in these vectors. The
    // Gateway's teardown clears only the connections.
    void connectionCreated(boost::shared_ptr<async_comm::BaseConnection> created) override
    {
        async_comm::ConnectionPtr connection = async_comm::castToConnectionPtr(created);
        m_readers.push_back(std::make_shared<ItemReader>());
        connection->setDelegate(m_readers.back());
        m_connections.push_back(connection);
    }
    std::vector<std::shared_ptr<ItemReader>> m_readers;
    std::vector<async_comm::ConnectionPtr> m_connections;
};

// Runs fn on the service thread and blocks the caller until it has finished, so fn may use the
// caller's locals by reference. It must not be called from the service thread itself, which would
// then wait for its own work.
template <class F>
void onLoop(const boost::shared_ptr<async_network::AsyncService>& service, F fn)
{
    std::atomic<bool> done{false};
    async_network::post(service, [&] {
        fn();
        done = true;
    });
    while (!done)
        std::this_thread::sleep_for(std::chrono::microseconds(100));
}

struct Gateway
{
    // Members start in declaration order, so the service thread is already running when the
    // constructor body posts to it.
    boost::shared_ptr<async_network::AsyncService> service = async_network::create_async_service(false);
    std::thread thread{[s = service] { async_network::run(s); }};
    std::shared_ptr<ItemListener> items = std::make_shared<ItemListener>();
    std::unique_ptr<async_comm::server::Server> itemServer;
    uint16_t wsPort = 0;
    uint16_t itemPort = 0;
    bool started = false;

    // Installs the modules in Client::Backend::modules, which the whole process shares, so a
    // second Gateway would replace this one's modules.
    Gateway()
    {
        using namespace Client::Backend;
        onLoop(service, [&] {
            modules.authenticationHandler = std::make_unique<AcceptingTokens>();
            modules.hollowgateConnection = std::make_unique<Testing::RecordingHollowgates>();
            modules.pubsub = createPubsub();
            modules.pubsub->start();
            modules.websocket = createWebsocket();
            IpAddress loopback{};
            ipAddressFromString(&loopback, "127.0.0.1");
            // Free ports are chosen up to five times. started becomes true only when both the
            // WebSocket server and the item server start on the same attempt.
            for (int attempt = 0; attempt < 5 && !started; ++attempt) {
                wsPort = freePort();
                itemPort = freePort();
                started = modules.websocket->startServer(service, wsPort);
                itemServer = async_comm::server::startServer(service, items, nullptr, itemPort, AF_INET, nullptr,
                                                             nullptr, &loopback);
                started = started && itemServer;
            }
        });
    }
    ~Gateway()
    {
        using namespace Client::Backend;
        // Teardown runs on the service thread: servers and connections go first, then the modules
        // are stopped and released. After that the service stops, its thread is joined, and the
        // service is shut down.
        onLoop(service, [&] {
            itemServer.reset();
            items->m_connections.clear();
            modules.websocket->stop();
            modules.pubsub->stop();
            modules.websocket.reset();
            modules.pubsub.reset();
            modules.hollowgateConnection.reset();
            modules.authenticationHandler.reset();
        });
        async_network::stop(service);
        thread.join();
        async_network::shutdown(service);
    }

    uint32_t count()
    {
        uint32_t n = 0;
        // The count is read on the service thread, where the websocket module runs.
        onLoop(service, [&] { n = Client::Backend::modules.websocket->getWebsocketCount(); });
        return n;
    }
};

// Polls every 10 ms and returns false after the given number of seconds, 60 by default.
bool waitUntil(const std::function<bool()>& condition, int seconds = 60)
{
    const auto end = Clock::now() + std::chrono::seconds(seconds);
    while (Clock::now() < end) {
        if (condition())
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

// Logs n browsers in and switches their relay on; empty cache at the start.
bool prepareGateway(Gateway& gateway, size_t browsers, long* heapPerWebsocket)
{
    resetShared();
    // Taken before the browsers connect. The growth after they are all counted, divided by their
    // number, is the heap each WebSocket costs the gateway.
    const long before = heapBytes();
    // The trailing 1 makes the browsers log in.
    if (!gateway.started || !command("open " + std::to_string(gateway.wsPort) + " " + std::to_string(browsers) + " 1"))
        return false;
    if (!waitUntil([&] { return gateway.count() == browsers; }))
        return false;
    *heapPerWebsocket = (heapBytes() - before) / long(browsers);
    // Once all WebSockets are in, the relay is configured for the call's "bench" path. Each
    // participant's WebSocket is then switched on, using the same index that participant() used
    // for its login.
    onLoop(gateway.service, [&] {
        using namespace Client::Backend;
        ZqGuid server, call;
        zq_guid_from_string(&server, SERVER);
        zq_guid_from_string(&call, CALL);
        modules.pubsub->pubsubConfigureReceived(server, call, "bench", true);
        for (size_t i = 0; i < browsers; ++i) {
            ZqGuid guid;
            zq_guid_from_string(&guid, participant(i));
            modules.websocket->websocketActivationState(guid, true);
        }
    });
    return true;
}

void BM_GatewayFanout(benchmark::State& state)
{
    const size_t browsers = size_t(state.range(0));
    // The paced run sends every 20000 us, so 5 s gives about 250 items.
    const double seconds = state.range(1) ? 5 : 10; // the latency run publishes at 50 items/s for 5 s
    for (auto _ : state) {
        // Each iteration gets a fresh gateway and fresh browser connections; the registration runs
        // exactly one iteration.
        Gateway gateway;
        long perWebsocket = 0;
        if (!prepareGateway(gateway, browsers, &perWebsocket)) {
            state.SkipWithError("browsers did not log in");
            command("close");
            return;
        }
        const int fd = connectTo(gateway.itemPort);
        const Publishing run = publish(fd, browsers, seconds, state.range(1) ? 20000 : 0);
        close(fd);
        // Manual time is the run's seconds, including the wait for the slowest browser.
        state.SetIterationTime(run.seconds);
        report(state, run, browsers);
        state.counters["heap_bytes_per_websocket"] = double(perWebsocket);
        if (state.range(1))
            state.counters["p99_us"] = p99Us();
        // The browsers are closed before the Gateway goes out of scope at the end of the
        // iteration.
        command("close");
    }
}

// ---- the reference: one-thread Boost.Beast broadcaster ----

class Broadcaster
{
public:
    // Both acceptors take ephemeral loopback ports, and the item socket accepts a single
    // connection. The io_context runs on its own thread, kept busy by the pending accepts.
    Broadcaster()
        : m_browsers(m_io, tcp::endpoint(boost::asio::ip::address_v4::loopback(), 0)),
          m_items(m_io, tcp::endpoint(boost::asio::ip::address_v4::loopback(), 0)), m_itemSocket(m_io)
    {
        acceptBrowser();
        m_items.async_accept(m_itemSocket, [this](beast::error_code ec) {
            if (!ec)
                readHeader();
        });
        m_thread = std::thread([this] { m_io.run(); });
    }
    ~Broadcaster()
    {
        // stop makes run() return even with operations pending. Sessions, sockets and acceptors
        // are destroyed with the members after the thread has joined.
        m_io.stop();
        m_thread.join();
    }
    uint16_t browserPort() const { return m_browsers.local_endpoint().port(); }
    uint16_t itemPort() const { return m_items.local_endpoint().port(); }
    size_t count()
    {
        // m_open is touched only on the io thread, so it is read there and handed back through the
        // atomics.
        std::atomic<size_t> n{0};
        std::atomic<bool> done{false};
        boost::asio::post(m_io, [&] {
            n = m_open;
            done = true;
        });
        while (!done)
            std::this_thread::sleep_for(std::chrono::microseconds(100));
        return n;
    }

private:
    struct Session : std::enable_shared_from_this<Session>
    {
        explicit Session(tcp::socket socket) : ws(std::move(socket)) {}
        // Queues the shared text and starts a write only when the queue was empty. Each WebSocket
        // therefore has at most one write pending, and messages go out in order.
        void send(const std::shared_ptr<const std::string>& text)
        {
            queue.push_back(text);
            if (queue.size() == 1)
                writeFront();
        }
        void writeFront()
        {
            auto self = shared_from_this();
            ws.async_write(boost::asio::buffer(*queue.front()), [self](beast::error_code ec, size_t) {
                if (ec)
                    return;
                // The front entry stays queued until its write completes, because the write's
                // buffer points into it.
                self->queue.pop_front();
                if (!self->queue.empty())
                    self->writeFront();
            });
        }
        // Keeps a read pending at all times and discards whatever arrives; Beast handles incoming
        // control frames only while a read is pending.
        void drain()
        {
            auto self = shared_from_this();
            ws.async_read(buffer, [self](beast::error_code ec, size_t) {
                if (ec)
                    return;
                self->buffer.consume(self->buffer.size());
                self->drain();
            });
        }
        websocket::stream<beast::tcp_stream> ws;
        beast::flat_buffer buffer;
        std::deque<std::shared_ptr<const std::string>> queue;
    };

    void acceptBrowser()
    {
        // The next accept is queued right away. A session is stored and counted only after its
        // WebSocket handshake succeeds.
        m_browsers.async_accept([this](beast::error_code ec, tcp::socket socket) {
            if (ec)
                return;
            socket.set_option(tcp::no_delay(true));
            auto session = std::make_shared<Session>(std::move(socket));
            session->ws.async_accept([this, session](beast::error_code ec2) {
                if (ec2)
                    return;
                m_sessions.push_back(session);
                ++m_open;
                session->drain();
            });
            acceptBrowser();
        });
    }
    void readHeader()
    {
        m_record.resize(4);
        boost::asio::async_read(m_itemSocket, boost::asio::buffer(m_record), [this](beast::error_code ec, size_t) {
            if (ec)
                return;
            // Same header layout as itemRecord: bytes 2 and 3 give the value length, and the body
            // then overwrites the header in m_record.
            m_record.resize(size_t(m_record[2]) << 8 | m_record[3]);
            boost::asio::async_read(m_itemSocket, boost::asio::buffer(m_record),
                                    [this](beast::error_code ec2, size_t) {
                                        if (ec2)
                                            return;
                                        broadcast();
                                        readHeader();
                                    });
        });
    }
    void broadcast()
    {
        H2LProtocol::Messages::PubsubItem tlv;
        tlv.deserialiseValue(m_record.data(), m_record.size());
        auto& item = tlv.getExternalMessage();
        // nlohmann::json orders object keys alphabetically, so "data" comes first and the item
        // text begins at offset SEQ_AT, where the browsers look for it.
        auto text = std::make_shared<const std::string>(
            nlohmann::json{{"data", item->getItemInfo()},
                           {"http-method", "PUT"},
                           {"path", item->getPath() + "/" + item->getItemId()}}
                .dump());
        // One string is built per item and shared by every session's queue.
        for (const auto& session : m_sessions)
            session->send(text);
    }

    boost::asio::io_context m_io;
    tcp::acceptor m_browsers;
    tcp::acceptor m_items;
    tcp::socket m_itemSocket;
    std::vector<uint8_t> m_record;
    std::vector<std::shared_ptr<Session>> m_sessions;
    size_t m_open = 0;
    std::thread m_thread;
};

void BM_ReferenceFanout(benchmark::State& state)
{
    const size_t browsers = size_t(state.range(0));
    for (auto _ : state) {
        resetShared();
        Broadcaster broadcaster;
        // The trailing 0 skips the login, since the broadcaster reads no messages from browsers
        // except to discard them.
        if (!command("open " + std::to_string(broadcaster.browserPort()) + " " + std::to_string(browsers) + " 0") ||
            !waitUntil([&] { return broadcaster.count() == browsers; })) {
            state.SkipWithError("browsers did not connect");
            command("close");
            return;
        }
        const int fd = connectTo(broadcaster.itemPort());
        // The reference always runs the unpaced 10-second case.
        const Publishing run = publish(fd, browsers, 10, 0);
        close(fd);
        state.SetIterationTime(run.seconds);
        report(state, run, browsers);
        command("close");
    }
}

} // namespace

// Each run: browsers, and 1 for the latency run at 50 items/s.
BENCHMARK(BM_GatewayFanout)->Args({1000, 0})->Args({1000, 1})->Args({3000, 0})->Args({3000, 1})
    ->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);
// One unpaced run of 10 s for each browser count, timed by the run's own seconds.
BENCHMARK(BM_ReferenceFanout)->Arg(1000)->Arg(3000)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

int main(int argc, char** argv)
{
    // Thousands of sockets on each side.
    rlimit files{};
    // Raises the soft limit on open files to the hard limit; if that fails, the limit stays as it
    // was.
    if (getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < files.rlim_max) {
        files.rlim_cur = files.rlim_max;
        setrlimit(RLIMIT_NOFILE, &files);
    }
    // MAP_SHARED | MAP_ANONYMOUS memory is inherited through fork and stays shared, which is how
    // both processes see one Shared. Placement new constructs it there.
    void* memory = mmap(nullptr, sizeof(Shared), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (memory == MAP_FAILED)
        return 1;
    g_shared = new (memory) Shared();
    int commands[2], answers[2];
    if (pipe(commands) != 0 || pipe(answers) != 0)
        return 1;
    // Before any thread exists.
    g_browserProcess = fork();
    // The child keeps only the read end of commands and the write end of answers, and never
    // returns from browserProcess.
    if (g_browserProcess == 0) {
        close(commands[1]);
        close(answers[0]);
        browserProcess(commands[0], answers[1]);
    }
    close(commands[0]);
    close(answers[1]);
    g_toBrowsers = commands[1];
    g_fromBrowsers = answers[0];

    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    // Closing the command pipe gives the browser process end of input, so it exits, and waitpid
    // then reaps it.
    close(g_toBrowsers);
    waitpid(g_browserProcess, nullptr, 0);
    return 0;
}
