// Secure channels: TLS 1.2 or later with certificates of one authority
// checked on both ends; a peer without one never gets a frame through.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <openssl/ssl.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/ip_address/ip_address.h"
#include "media/mf_remote/routing/mf_remote_tls.h"
#include "media/mf_remote/routing/mf_remote_transport.h"
#include "media/mf_remote/routing/tests/mf_remote_test_certs.h"

using mf_remote_test::TestCertificates;

namespace {

// Shared between the received callback and the tests that poll it, so every access takes this
// lock.
std::mutex g_lock;
// Texts of all statuses delivered through the received callback, in arrival order. SetUp clears
// it, so counts cover only the running test.
std::vector<std::string> g_statuses;

// Registered as the received callback. It keeps only the text and drops the handles and the status
// code.
void on_status(mf_handle_t, mf_object_handle_t, mf_status_t, const char* text)
{
    std::lock_guard<std::mutex> lock(g_lock);
    g_statuses.emplace_back(text);
}

// Counts exact matches, so a text delivered twice gives 2. The tests' "== 1" checks therefore also
// catch duplicated delivery.
size_t count_status(const std::string& text)
{
    std::lock_guard<std::mutex> lock(g_lock);
    size_t n = 0;
    for (const std::string& s : g_statuses)
        n += s == text;
    return n;
}

// Polls every 5 ms until the condition holds or the deadline passes. The check after the loop
// gives a condition that became true during the last sleep one more chance.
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

// A status payload for the framework handle (what follows a frame header).
std::string status_payload(mf_handle_t framework, const std::string& text)
{
    // A 24-byte prefix: a zero tag at offset 0, the 8-byte framework handle at 4, type 2 at 20,
    // and bytes 12 to 19 left zero. The text and a terminating NUL follow. Values are copied in
    // host byte order.
    std::string payload(24, '\0');
    uint32_t tag = 0, type = 2;
    memcpy(&payload[0], &tag, 4);
    memcpy(&payload[4], &framework, 8);
    memcpy(&payload[20], &type, 4);
    payload += text;
    payload.push_back('\0');
    return payload;
}

// A complete wire frame, for raw peers such as s_client or a bare socket that bypass a context's
// send path. The header carries the sender id and the payload length.
std::string status_frame(uint8_t sender, mf_handle_t framework, const std::string& text)
{
    const std::string payload = status_payload(framework, text);
    uint8_t header[MF_REMOTE_FRAME_HEADER_SIZE];
    mf_remote_frame_header(header, sender, uint32_t(payload.size()));
    return std::string(reinterpret_cast<char*>(header), sizeof(header)) + payload;
}

// Only the payload is built here. send_impl adds the header itself and addresses the frame by host
// id.
void send_status(mf_remote_ctx_t* context, uint8_t host, mf_handle_t framework, const std::string& text)
{
    std::string payload = status_payload(framework, text);
    mf_remote_iovec_t part = {payload.data(), payload.size()};
    context->send_impl(host, &part, 1, true, false);
}

// Reads the options the way a configured context would, then builds the SSL context. A failure is
// recorded with the options or error text, and nullptr is returned.
SSL_CTX* tls_context(const TestCertificates& certs, const char* name, const char* trusted)
{
    mf_remote_tls_settings_t settings;
    const std::string options = certs.options(name, trusted);
    const bool read = mf_remote_tls_settings_from_options(options.c_str(), &settings);
    EXPECT_TRUE(read) << options;
    if (!read)
        return nullptr;
    std::string error;
    SSL_CTX* context = mf_remote_tls_context_create(settings, &error);
    EXPECT_NE(context, nullptr) << error;
    return context;
}

// A context of the given role with its own TLS context (none: plain).
std::unique_ptr<mf_remote_ctx_t> start_context(SSL_CTX* tls, const char* address, uint16_t port, bool listen,
                                               uint8_t host)
{
    // SSL_CTX_free drops this function's reference once set_tls_context has the context. For a
    // plain context it gets nullptr, which OpenSSL ignores.
    std::unique_ptr<mf_remote_ctx_t> context(new mf_remote_ctx_t());
    context->set_tls_context(tls);
    SSL_CTX_free(tls);
    IpAddress ip;
    EXPECT_TRUE(ipAddressFromString(&ip, address));
    // A secure channel is requested exactly when a TLS context was given. Listeners pass port 0,
    // and the tests read the actual port back through bound_port.
    boost::system::error_code error = context->start(&ip, port, listen, host, tls != nullptr, 2, 0x100000, false);
    EXPECT_FALSE(error) << error.message();
    return context;
}

// Connections of a context (the stats name every one, finished handshake or not).
size_t connections(mf_remote_ctx_t* context)
{
    // Counts "HostId" occurrences in the "Multi" stats, one per connection. Only the returned
    // length n is used, so the text needs no terminator.
    char text[8192];
    const uint32_t n = context->buffer_stats("Multi", text, sizeof(text));
    size_t count = 0;
    for (size_t at = std::string(text, n).find("HostId"); at != std::string::npos;
         at = std::string(text, n).find("HostId", at + 1))
        ++count;
    return count;
}

class MfRemoteTls : public ::testing::Test
{
protected:
    // Each test gets fresh certificates. Authorities a and b are made, master and slave are issued
    // by a, and rogue is issued by b, so rogue is certified but not by the authority the master
    // trusts.
    void SetUp() override
    {
        {
            std::lock_guard<std::mutex> lock(g_lock);
            g_statuses.clear();
        }
        // Registered before any context starts, so no early status is missed.
        mf_remote_set_received_callbacks(on_status, nullptr);
        ASSERT_FALSE(m_certs.dir().empty());
        ASSERT_TRUE(m_certs.make_authority("a") && m_certs.make_authority("b"));
        ASSERT_TRUE(m_certs.make("master", "a") && m_certs.make("slave", "a") && m_certs.make("rogue", "b"));
    }
    // Unregistered so that no later test records into this one's callback.
    void TearDown() override { mf_remote_set_received_callbacks(nullptr, nullptr); }

    // openssl s_client sending the bytes to the port; its output.
    std::string s_client(uint16_t port, const std::string& bytes, const char* identity)
    {
        // s_client reads its input from stdin, so the frame bytes go through a file in the
        // certificate directory. That directory is removed with m_certs.
        const std::string input = m_certs.dir() + "/input.bin";
        FILE* f = fopen(input.c_str(), "wb");
        if (f == nullptr)
            return "no input file";
        fwrite(bytes.data(), 1, bytes.size(), f);
        fclose(f);
        // timeout 60 bounds a hung handshake, and s_client checks the server against authority a.
        // With -quiet alone s_client would keep reading after end of input; -no_ign_eof makes it
        // quit, which closes the connection right after the frame.
        std::string command = "timeout 60 openssl s_client -connect 127.0.0.1:" + std::to_string(port) +
                              " -CAfile " + m_certs.ca("a") + " -quiet -no_ign_eof";
        // With no identity, no client certificate is offered, which is the "no certificate" case.
        if (identity != nullptr)
            command += " -cert " + m_certs.cert(identity) + " -key " + m_certs.key(identity);
        // stderr is merged so that handshake errors appear in the returned text and in failure
        // messages.
        command += " < " + input + " 2>&1";
        FILE* p = popen(command.c_str(), "r");
        if (p == nullptr)
            return "no s_client";
        std::string out;
        char buffer[512];
        while (fgets(buffer, sizeof(buffer), p) != nullptr)
            out += buffer;
        pclose(p);
        return out;
    }

    TestCertificates m_certs;
};

TEST_F(MfRemoteTls, FramesTravelBothWaysBetweenCertifiedEnds)
{
    // The master listens on loopback as host 0. The slave connects to the master's bound port as
    // host 5.
    auto master = start_context(tls_context(m_certs, "master", "a"), "127.0.0.1", 0, true, 0);
    auto slave = start_context(tls_context(m_certs, "slave", "a"), "127.0.0.1", master->bound_port(), false, 5);
    slave->send_impl(0, nullptr, 0, true, false);  // identification
    send_status(slave.get(), 0, 0xBEEF0500u, "over tls");
    // The master delivers the status only after the mutual handshake, the identification and the
    // framed payload have all gone through TLS.
    ASSERT_TRUE(wait_for([] { return count_status("over tls") == 1; }));
    // The master learnt the slave's host id from inside the secure channel.
    send_status(master.get(), 5, 0xBEEF0000u, "and back");
    ASSERT_TRUE(wait_for([] { return count_status("and back") == 1; }));

    // Larger than one TLS record, and many at once (within the transmit
    // buffer, which drops rather than blocks): every byte in order.
    for (int i = 0; i < 20; ++i)
        send_status(slave.get(), 0, 0xBEEF0500u, std::string(40000, char('a' + i % 26)) + std::to_string(i));
    // The last frame is 40000 copies of 't' followed by "19", since 'a' + 19 % 26 is 't'. Each
    // frame is far larger than the 16 KB TLS record limit. Once this frame has arrived, every
    // earlier one is checked for exactly one arrival.
    ASSERT_TRUE(wait_for([] { return count_status(std::string(40000, 't') + "19") == 1; }));
    for (int i = 0; i < 20; ++i)
        EXPECT_EQ(count_status(std::string(40000, char('a' + i % 26)) + std::to_string(i)), 1u) << i;
    slave.reset();
}

TEST_F(MfRemoteTls, PeersWithoutACertificateOfTheAuthorityNeverGetAFrameThrough)
{
    auto master = start_context(tls_context(m_certs, "master", "a"), "127.0.0.1", 0, true, 0);
    // Three peers: none offers a certificate, one has a certificate from authority b, and one has
    // a certificate from authority a. Only the last may deliver its frame.
    const struct
    {
        const char* identity;
        const char* text;
        bool admitted;
    } cases[] = {{nullptr, "no certificate", false}, {"rogue", "other authority", false}, {"slave", "certified", true}};
    for (const auto& c : cases) {
        // Each peer sends one status frame as sender 7, framed by hand, through s_client.
        const std::string out = s_client(master->bound_port(), status_frame(7, 0xBEEF0700u, c.text), c.identity);
        // The master has dropped the connection once s_client is gone.
        ASSERT_TRUE(wait_for([&] { return connections(master.get()) == 0; })) << c.text;
        // s_client's output is appended so that a failure shows how the handshake went.
        EXPECT_EQ(count_status(c.text), c.admitted ? 1u : 0u) << c.text << "\n" << out;
    }
}

TEST_F(MfRemoteTls, SettingsAreAllRequiredAndChecked)
{
    mf_remote_tls_settings_t settings;
    const std::string full = m_certs.options("master", "a");
    // The full string parses, and the key path comes back exactly as given.
    EXPECT_TRUE(mf_remote_tls_settings_from_options(full.c_str(), &settings));
    EXPECT_EQ(settings.key, m_certs.key("master"));
    for (const char* missing : {"remote_tls_certificate", "remote_tls_key", "remote_tls_ca"}) {
        std::string options = full;
        // Each required option name is renamed to "ignored" in turn, so that option is absent and
        // parsing must fail. Null options fail too, as the check after the loop shows.
        options.replace(options.find(missing), strlen(missing), "ignored");
        EXPECT_FALSE(mf_remote_tls_settings_from_options(options.c_str(), &settings)) << missing;
    }
    EXPECT_FALSE(mf_remote_tls_settings_from_options(nullptr, &settings));

    const struct
    {
        const char* certificate;
        const char* key;
        const char* expected;
    } bad[] = {{"master", "slave", "key"}, {"absent", "master", "certificate"}};
    for (const auto& b : bad) {
        mf_remote_tls_settings_t s{m_certs.cert(b.certificate), m_certs.key(b.key), m_certs.ca("a")};
        std::string error;
        EXPECT_EQ(mf_remote_tls_context_create(s, &error), nullptr);
        EXPECT_EQ(error.rfind(b.expected, 0), 0u) << error;
    }

    // Asked for a secure channel without a TLS context, a context refuses to start.
    mf_remote_ctx_t context;
    IpAddress loopback;
    ASSERT_TRUE(ipAddressFromString(&loopback, "127.0.0.1"));
    // Here the secure flag is true, but set_tls_context was never called.
    EXPECT_EQ(context.start(&loopback, 0, true, 0, true, 1, 0x10000, false).value(), EPROTONOSUPPORT);
}

// ---- a peer on another address, in a network namespace of its own ----

TEST(MfRemoteVethChild, Run)
{
    // Runs only as the child that VethPeerNeedsASecureChannel starts inside a new network
    // namespace. In a normal run the variable is unset, so the test skips.
    const char* certs_dir = getenv("MF_TEST_VETH_CERTS");
    if (certs_dir == nullptr)
        GTEST_SKIP() << "run by MfRemoteVeth";
    ASSERT_EQ(system("ip link set lo up && ip link add mfv0 type veth peer name mfv1 && "
                     "ip addr add 10.77.0.1/24 dev mfv0 && ip addr add 10.77.0.2/24 dev mfv1 && "
                     "ip link set mfv0 up && ip link set mfv1 up"),
              0);
    mf_remote_set_received_callbacks(on_status, nullptr);

    // A plain channel drops a connection from the veth address unread.
    auto plain = start_context(nullptr, "10.77.0.1", 0, true, 0);
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in from = {};
    from.sin_family = AF_INET;
    inet_pton(AF_INET, "10.77.0.2", &from.sin_addr);
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof(from)), 0);
    sockaddr_in to = {};
    to.sin_family = AF_INET;
    to.sin_port = htons(plain->bound_port());
    inet_pton(AF_INET, "10.77.0.1", &to.sin_addr);
    ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof(to)), 0);
    const std::string frame = status_frame(7, 0xBEEF0700u, "plain from veth");
    send(fd, frame.data(), frame.size(), MSG_NOSIGNAL);
    // Succeeds once recv sees end of stream or an error other than would-block, which means the
    // master closed the connection.
    EXPECT_TRUE(wait_for([&] {
        char buffer[64];
        const ssize_t n = recv(fd, buffer, sizeof(buffer), MSG_DONTWAIT);
        return n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
    }));
    close(fd);
    // The frame sent before the close was never delivered.
    EXPECT_EQ(count_status("plain from veth"), 0u);

    // A secure channel admits a certified peer at that address.
    TestCertificates certs;
    // The certificate files come from the parent, made by its SetUp and named through the
    // environment variable.
    const std::string dir = certs_dir;
    auto settings_context = [&](const char* name) {
        mf_remote_tls_settings_t s{dir + "/" + name + ".pem", dir + "/" + name + ".key", dir + "/ca_a.pem"};
        std::string error;
        SSL_CTX* c = mf_remote_tls_context_create(s, &error);
        EXPECT_NE(c, nullptr) << error;
        return c;
    };
    auto master = start_context(settings_context("master"), "10.77.0.1", 0, true, 0);
    auto slave = start_context(settings_context("slave"), "10.77.0.1", master->bound_port(), false, 5);
    slave->send_impl(0, nullptr, 0, true, false);
    send_status(slave.get(), 0, 0xBEEF0500u, "secure from veth");
    EXPECT_TRUE(wait_for([] { return count_status("secure from veth") == 1; }));
    slave.reset();
    // The parent looks for this marker. fflush pushes it into the pipe before the process exits.
    printf("VETH CHILD DONE\n");
    fflush(stdout);
}

TEST_F(MfRemoteTls, VethPeerNeedsASecureChannel)
{
    // Checks that unprivileged user and network namespaces are available here.
    if (system("unshare -rn true >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "no network namespaces here";
    char self[4096] = {};
    // readlink writes no terminator. The zeroed buffer and the size minus one keep the path
    // NUL-terminated.
    ASSERT_GT(readlink("/proc/self/exe", self, sizeof(self) - 1), 0);
    // Runs this same binary, filtered to the child test. pclose waits for the child, so m_certs
    // and its files outlive it.
    const std::string command = "MF_TEST_VETH_CERTS=" + m_certs.dir() + " unshare -rn " + self +
                                " --gtest_filter=MfRemoteVethChild.Run 2>&1";
    FILE* p = popen(command.c_str(), "r");
    ASSERT_NE(p, nullptr);
    std::string out;
    char buffer[512];
    while (fgets(buffer, sizeof(buffer), p) != nullptr)
        out += buffer;
    const int status = pclose(p);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << out;
    EXPECT_NE(out.find("VETH CHILD DONE"), std::string::npos) << out;
    // Both texts must appear in the child's merged output: the refusal of the plain veth peer and
    // the secure connection.
    EXPECT_NE(out.find("refused connection from 10.77.0.2"), std::string::npos) << out;
    EXPECT_NE(out.find("secure connection established"), std::string::npos) << out;
}

} // namespace
