// The transport's channel context on loopback against raw TCP peers.
#include "media/mf_remote/routing/mf_remote_transport.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/ip_address/ip_address.h"

namespace {

std::mutex g_lock;
// The framework handle and text of each delivered status, in arrival order.
std::vector<std::pair<mf_handle_t, std::string>> g_statuses;

void on_status(mf_handle_t framework, mf_object_handle_t, mf_status_t, const char* text)
{
    std::lock_guard<std::mutex> lock(g_lock);
    g_statuses.emplace_back(framework, text);
}

template <typename F>
bool wait_for(F condition, int seconds = 60)
{
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (std::chrono::steady_clock::now() < end) {
        if (condition())
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return condition();
}

// A complete wire frame: a 9-byte header from mf_remote_frame_header with the sender id and
// payload length, then a 24-byte status prefix holding the framework handle, then the
// NUL-terminated text.
std::string status_frame(uint8_t sender, mf_handle_t framework, const std::string& text)
{
    std::string payload(24, '\0');
    uint32_t tag = 0, type = 2;
    memcpy(&payload[0], &tag, 4);
    memcpy(&payload[4], &framework, 8);
    memcpy(&payload[20], &type, 4);
    payload += text;
    payload.push_back('\0');
    uint8_t header[9];
    mf_remote_frame_header(header, sender, uint32_t(payload.size()));
    return std::string(reinterpret_cast<char*>(header), 9) + payload;
}

// Counts exact text matches, so a duplicated delivery shows as 2.
size_t count_status(const std::string& text)
{
    std::lock_guard<std::mutex> lock(g_lock);
    size_t n = 0;
    for (auto& s : g_statuses)
        n += s.second == text;
    return n;
}

// True once the peer closed the connection (end of stream or reset).
bool closed_by_peer(int fd)
{
    return wait_for([&] {
        char buffer[4096];
        ssize_t n = recv(fd, buffer, sizeof(buffer), MSG_DONTWAIT);
        return n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
    });
}

// Collects exactly size bytes across partial reads. It fails on a 60 s poll timeout, an error, or
// end of stream before size bytes have arrived.
bool read_exactly(int fd, void* into, size_t size)
{
    uint8_t* at = static_cast<uint8_t*>(into);
    while (size > 0) {
        pollfd p = {fd, POLLIN, 0};
        if (poll(&p, 1, 60000) <= 0)
            return false;
        ssize_t n = recv(fd, at, size, 0);
        if (n <= 0)
            return false;
        at += n;
        size -= size_t(n);
    }
    return true;
}

class MfRemoteTransport : public ::testing::Test
{
protected:
    void SetUp() override
    {
        {
            std::lock_guard<std::mutex> lock(g_lock);
            g_statuses.clear();
        }
        mf_remote_set_received_callbacks(on_status, nullptr);
        IpAddress loopback;
        ASSERT_TRUE(ipAddressFromString(&loopback, "127.0.0.1"));
        m_context.reset(new mf_remote_ctx_t());
        // A plain listening context on loopback as host 0. start returns an error_code that is
        // false on success.
        ASSERT_FALSE(m_context->start(&loopback, 0, true, 0, false, 2, 0x600000, false));
    }
    // Client sockets are closed before the context is destroyed, and the callback is unregistered
    // last.
    void TearDown() override
    {
        for (int fd : m_clients)
            close(fd);
        m_context.reset();
        mf_remote_set_received_callbacks(nullptr, nullptr);
    }
    // Each socket is recorded so that TearDown closes it even if the test fails first.
    int client()
    {
        int fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address = {};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons(m_context->bound_port());
        EXPECT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
        m_clients.push_back(fd);
        return fd;
    }
    void send_all(int fd, const std::string& bytes)
    {
        // Each piece must go out in one send call, or the test stops here.
        ASSERT_EQ(send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL), ssize_t(bytes.size()));
    }

    std::unique_ptr<mf_remote_ctx_t> m_context;
    std::vector<int> m_clients;
};

TEST_F(MfRemoteTransport, AFrameSentByteByByteArrivesOnce)
{
    int fd = client();
    const std::string frame = status_frame(4, 0xBEEF0400u, "slow");
    for (char byte : frame) {
        // The 1 ms pauses split the frame over many reads, so the context must put the header and
        // payload back together.
        send_all(fd, std::string(1, byte));
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    send_all(fd, status_frame(4, 0xBEEF0400u, "after"));
    // "after" acts as a marker: once it has arrived, "slow" has had its chance, and it must have
    // been delivered exactly once.
    ASSERT_TRUE(wait_for([] { return count_status("after") == 1; }));
    EXPECT_EQ(count_status("slow"), 1u);
    // Two frames were received from host 4 and none were sent to it.
    EXPECT_NE(m_context->get_debug_string(4).find("rx 2 tx 0/0"), std::string::npos)
        << m_context->get_debug_string(4);
}

TEST_F(MfRemoteTransport, BadMagicOrLengthClosesOnlyThatConnection)
{
    const std::string bad_magic = std::string("\x02\x56\x34\x12\x05\x00\x00\x00\x09", 9) + "abcd";
    const std::string too_long = std::string("\x01\x56\x34\x12\x02\x00\x10\x00\x09", 9) + "abcd";
    // Each malformed header, followed by four bytes, must get its own connection closed.
    for (const std::string& bad : {bad_magic, too_long}) {
        int fd = client();
        send_all(fd, bad);
        EXPECT_TRUE(closed_by_peer(fd));
    }
    // The context keeps serving.
    int good = client();
    send_all(good, status_frame(9, 0xBEEF0900u, "still here"));
    EXPECT_TRUE(wait_for([] { return count_status("still here") == 1; }));
}

TEST_F(MfRemoteTransport, SendsReachTheHostWithTheSendersHeaderWithinTheLengthLimit)
{
    // Sending first lets the context learn that this connection belongs to host 3.
    int fd = client();
    send_all(fd, status_frame(3, 0xBEEF0300u, "hello"));
    ASSERT_TRUE(wait_for([] { return count_status("hello") == 1; }));

    // A 0xFFFF6-byte body sent in two pieces must arrive as one frame. The following send, one
    // byte larger, is refused, and host 77 has no connection. The socket must therefore carry only
    // the first frame and then "end".
    std::string first(0xFFFF6, 'a');
    first[0] = 'A';
    mf_remote_iovec_t parts[2] = {{first.data(), 10}, {first.data() + 10, first.size() - 10}};
    m_context->send_impl(3, parts, 2, true, false);
    // One byte more is refused; a frame for an unknown host goes nowhere.
    std::string second(0xFFFF7, 'b');
    mf_remote_iovec_t too_long = {second.data(), second.size()};
    m_context->send_impl(3, &too_long, 1, true, false);
    m_context->send_impl(77, parts, 2, true, false);
    mf_remote_iovec_t small = {"end", 3};
    m_context->send_impl(3, &small, 1, false, false);

    uint8_t header[9];
    ASSERT_TRUE(read_exactly(fd, header, 9));
    const uint8_t expected[9] = {0x01, 0x56, 0x34, 0x12, 0xF7, 0xFF, 0x0F, 0x00, 0x00};
    EXPECT_EQ(memcmp(header, expected, 9), 0);
    std::string body(0xFFFF6, '\0');
    ASSERT_TRUE(read_exactly(fd, body.data(), body.size()));
    EXPECT_TRUE(body == first);
    ASSERT_TRUE(read_exactly(fd, header, 9));
    EXPECT_EQ(header[4], 4);
    char end[3];
    ASSERT_TRUE(read_exactly(fd, end, 3));
    EXPECT_EQ(std::string(end, 3), "end");

    char stats[2048];
    uint32_t n = m_context->buffer_stats("Multi", stats, sizeof(stats));
    const std::string text(stats, n);
    // The counts split by the fourth argument: the send with true counts as data and the send with
    // false as control. The refused send counts as neither a packet nor a drop.
    EXPECT_NE(text.find("BufferStatsChannelType Multi\nHostId 3\nTxDataPackets 1\nTxDataDrops 0\n"
                        "TxCtrlPackets 1\nTxCtrlDrops 0\nRxPackets 1\n"),
              std::string::npos)
        << text;
    // A small room is never overrun.
    char tiny[16];
    memset(tiny, 'x', sizeof(tiny));
    // With 10 bytes of room the result stays under 10, and byte 10 is never written.
    EXPECT_LT(m_context->buffer_stats("Multi", tiny, 10), 10u);
    EXPECT_EQ(tiny[10], 'x');
}

TEST_F(MfRemoteTransport, ANewerConnectionOfAHostReplacesTheOlderAfterItsDeath)
{
    int older = client();
    send_all(older, status_frame(3, 0xBEEF0302u, "first life"));
    ASSERT_TRUE(wait_for([] { return count_status("first life") == 1; }));
    // The newer connection uses the same sender id 3 as the older one.
    int newer = client();
    send_all(newer, status_frame(3, 0xBEEF0302u, "second life"));
    // The context closes the older connection once the newer one claims host 3.
    EXPECT_TRUE(closed_by_peer(older));
    ASSERT_TRUE(wait_for([] { return count_status("second life") == 1; }));
    {
        // The older one's death came before the newer one's payload.
        std::lock_guard<std::mutex> lock(g_lock);
        size_t dead = 0, second = 0;
        for (size_t i = 0; i < g_statuses.size(); ++i) {
            if (g_statuses[i].second == "mf_remote: slave dead")
                dead = i + 1;
            if (g_statuses[i].second == "second life")
                second = i + 1;
        }
        EXPECT_NE(dead, 0u);
        EXPECT_LT(dead, second);
    }
    mf_remote_iovec_t part = {"to newer", 8};
    m_context->send_impl(3, &part, 1, true, false);
    char frame[17];
    // 17 bytes are the 9-byte header plus the 8-byte payload, which shows the reply went to the
    // newer connection.
    ASSERT_TRUE(read_exactly(newer, frame, sizeof(frame)));
    EXPECT_EQ(std::string(frame + 9, 8), "to newer");
}

TEST(MfRemotePeers, PlainChannelsTalkToLoopbackOnly)
{
    const struct
    {
        const char* address;
        bool secure;
        bool allowed;
    } cases[] = {{"127.0.0.1", false, true},   {"127.8.9.10", false, true}, {"::1", false, true},
                 {"::ffff:127.0.0.1", false, true}, {"10.0.0.1", false, false}, {"::ffff:10.0.0.1", false, false},
                 {"192.168.1.5", false, false}, {"2001:db8::1", false, false}, {"0.0.0.0", false, false}};
    for (const auto& c : cases) {
        sockaddr_storage storage = {};
        if (strchr(c.address, ':') != nullptr) {
            auto* v6 = reinterpret_cast<sockaddr_in6*>(&storage);
            v6->sin6_family = AF_INET6;
            ASSERT_EQ(inet_pton(AF_INET6, c.address, &v6->sin6_addr), 1) << c.address;
        } else {
            auto* v4 = reinterpret_cast<sockaddr_in*>(&storage);
            v4->sin_family = AF_INET;
            ASSERT_EQ(inet_pton(AF_INET, c.address, &v4->sin_addr), 1) << c.address;
        }
        EXPECT_EQ(mf_remote_peer_allowed(&storage, c.secure), c.allowed) << c.address;
    }

    // A plain context refuses to connect elsewhere without trying.
    IpAddress elsewhere;
    ASSERT_TRUE(ipAddressFromString(&elsewhere, "10.255.255.1"));
    mf_remote_ctx_t context;
    const auto start = std::chrono::steady_clock::now();
    // The context connects (listen false) in plain mode to a non-loopback address. EACCES within a
    // second shows it gave up before any connection attempt could time out.
    boost::system::error_code error = context.start(&elsewhere, 2829, false, 4, false, 1, 0x10000, true);
    EXPECT_EQ(error.value(), EACCES);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
}

TEST(MfRemotePeers, WithoutTransportTheTextsAreEmptyAndSendsGoNowhere)
{
    // The transport is process-wide, so these checks only hold when none is running.
    if (mf_remote_control_context() != nullptr)
        GTEST_SKIP() << "a transport runs in this process";
    EXPECT_EQ(mf_remote_ip_get_debug_string(3), "");
    char out[64];
    EXPECT_EQ(mf_remote_buffer_stats(nullptr, out, sizeof(out), 0), 0u);
    mf_remote_iovec_t part = {"x", 1};
    // Must simply return without a transport.
    mf_remote_send(3, 0xBEEF0300u, &part, 1, true, false);
}

TEST(MfRemoteErrors, CategoryTexts)
{
    EXPECT_STREQ(mf_error_category().name(), "mf_error_category_t");
    EXPECT_EQ(mf_error_category().message(-96), "Connection closed by host");
    EXPECT_EQ(mf_error_category().message(-100), "TLS handshake failed");
    // A code outside the category's table gives "Undefined".
    EXPECT_EQ(mf_error_category().message(5), "Undefined");
}

} // namespace
