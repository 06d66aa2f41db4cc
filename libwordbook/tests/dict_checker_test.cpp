/*
 * Tests the dictionary checker and the framing helpers against the test server, which runs as a
 * child process, mostly over a UNIX socket in a fresh temporary directory for each test. TempDir
 * and Server tie those resources to scopes: leaving a scope deletes the directory tree, or kills
 * and reaps the server. The Server constructor returns only after the child has printed ready, so
 * a checker built next can connect at once. error_of turns a thrown runtime_error into its
 * message, which the tests compare whole or by prefix. Tests that need root or a network namespace
 * skip themselves when these are unavailable.
 */
#include "libwordbook/dict_checker.h"
#include "libwordbook/dict.pb.h"
#include "libwordbook/protobuf_client.h"

#include <gtest/gtest.h>

#include <net/if.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/local/connect_pair.hpp>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "zq_test_paths.h"

namespace {

namespace fs = std::filesystem;

// A root-owned private directory for the sockets of one test.
class TempDir {
public:
    // mkdtemp creates the directory with mode 0700. Widening it to 0755 lets a server that has
    // switched to another uid reach the subdirectories made inside it.
    TempDir()
    {
        char tmpl[] = "/tmp/wordbook_test_XXXXXX";
        path_ = mkdtemp(tmpl);
        chmod(path_.c_str(), 0755);
    }
    // remove_all also deletes the socket files and any nested directories a test creates.
    ~TempDir() { fs::remove_all(path_); }
    const std::string& path() const { return path_; }

private:
    std::string path_;
};

// The stand-in dictionary server as a child process.
class Server {
public:
    // args is taken by value so that its strings outlive execv in the child, whose argv points
    // into them. The child's standard output goes into the pipe. If exec fails, the child exits
    // with 127, its pipe end closes, the read returns 0, and construction throws. A single read is
    // taken, and it must begin with "ready".
    explicit Server(std::vector<std::string> args)
    {
        int fds[2];
        if (pipe(fds) != 0) {
            throw std::runtime_error("pipe");
        }
        // Built before fork: the child of a multithreaded process must not allocate.
        std::vector<char*> argv{const_cast<char*>(WORDBOOK_TEST_SERVER)};
        for (auto& a : args) {
            argv.push_back(a.data());
        }
        argv.push_back(nullptr);
        pid_ = fork();
        if (pid_ == 0) {
            dup2(fds[1], 1);
            close(fds[0]);
            execv(argv[0], argv.data());
            _exit(127);
        }
        // The parent drops its write end so that the read sees end of file if the child dies
        // without writing.
        close(fds[1]);
        char buf[16] = {};
        const ssize_t n = read(fds[0], buf, sizeof buf - 1);
        close(fds[0]);
        if (n <= 0 || std::string(buf).rfind("ready", 0) != 0) {
            throw std::runtime_error("test server did not start");
        }
    }
    // The server never exits on its own, so it is killed and then reaped, leaving no zombie.
    ~Server()
    {
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
    }

private:
    pid_t pid_ = -1;
};

// Returns what() of a runtime_error thrown by f, or "<no error>" if f returns normally. Exceptions
// of other types pass through.
std::string error_of(const std::function<void()>& f)
{
    try {
        f();
    } catch (const std::runtime_error& e) {
        return e.what();
    }
    return "<no error>";
}

// All checks share one connection, so each reply must be consumed exactly for the next one to line
// up. The cases rely on the server's default word list. "applex" expects exact-match lookup rather
// than prefix matching, and "" expects false.
TEST(DictChecker, AnswersFromTheWordListOnOneConnection)
{
    TempDir dir;
    const std::string sock = dir.path() + "/dictd";
    Server server({"--unix", sock});
    dict::DictChecker checker(sock);
    const struct {
        const char* word;
        bool ok;
    } cases[] = {{"apple", true}, {"zebra", true}, {"café", true}, {"qzxqzxq", false}, {"", false}, {"applex", false}};
    for (const auto& c : cases) {
        EXPECT_EQ(checker.check(c.word), c.ok) << c.word;
    }
    // A null word must be reported as a runtime_error.
    EXPECT_THROW(checker.check(nullptr), std::runtime_error);
}

// Each fault gets its own server and directory, because a fault applies only to the first reply of
// a connection. The -1 case expects the client to read the length word as signed.
TEST(DictChecker, FaultyRepliesGiveTheirErrors)
{
    const struct {
        const char* fault;
        const char* error; // prefix; empty when the first check succeeds
    } cases[] = {
        {"zero", "failed to parse response"},
        {"unknown-field", ""},
        {"split", ""},
        {"close-after-request", "lost connection to server"},
        {"close-mid-length", "lost connection to server"},
        {"close-after-length", "lost connection to server"},
        {"close-mid-body", "lost connection to server"},
        {"huge-length", "invalid response length 2147483647"},
        {"negative-length", "invalid response length -1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fault);
        TempDir dir;
        const std::string sock = dir.path() + "/dictd";
        Server server({"--unix", sock, "--fault", c.fault});
        dict::DictChecker checker(sock);
        // With an empty expected error, the first check must succeed despite the fault, and the
        // second, normal reply must still be read correctly. This shows that unknown fields are
        // skipped and that a reply arriving in two parts is joined.
        if (*c.error == '\0') {
            EXPECT_TRUE(checker.check("apple"));
            EXPECT_FALSE(checker.check("qzxqzxq"));
        } else {
            // Only the prefix is compared, through rfind at position 0. The second call runs only
            // to print the actual message when the expectation fails.
            EXPECT_EQ(error_of([&] { checker.check("apple"); }).rfind(c.error, 0), 0u)
                << error_of([&] { checker.check("apple"); });
        }
    }
}

// The zero fault sends just a 4-byte length of 0. The checker must report a parse error yet
// consume exactly those four bytes, or the next two replies would be misread.
TEST(DictChecker, ZeroLengthReplyLeavesTheConnectionAligned)
{
    TempDir dir;
    const std::string sock = dir.path() + "/dictd";
    Server server({"--unix", sock, "--fault", "zero"});
    dict::DictChecker checker(sock);
    EXPECT_EQ(error_of([&] { checker.check("apple"); }), "failed to parse response");
    EXPECT_TRUE(checker.check("apple"));
    EXPECT_FALSE(checker.check("qzxqzxq"));
}

// The server closes after reading the first request. The second check then sends on a socket whose
// peer is gone, which fails with EPIPE.
TEST(DictChecker, SendToAClosedServerFailsWithoutSigpipe)
{
    TempDir dir;
    const std::string sock = dir.path() + "/dictd";
    Server server({"--unix", sock, "--fault", "close-after-request"});
    dict::DictChecker checker(sock);
    EXPECT_EQ(error_of([&] { checker.check("apple"); }), "lost connection to server");
    // SIGPIPE would end the test program here.
    EXPECT_EQ(error_of([&] { checker.check("apple"); }), "send failed: Broken pipe");
}

// Left empty on purpose: the handler exists only so that SIGALRM interrupts a blocking call
// instead of killing the process.
void on_alarm(int) {}

// The one-shot timer fires at 100 ms, inside the server's 300 ms pause after the first 5 reply
// bytes, so the checker's read is interrupted partway through the body. The check must keep the
// bytes it already has, read the rest, and return true. it_interval is zero, so the timer does not
// repeat, and the old handler is restored afterwards.
TEST(DictChecker, InterruptedReadResumesWhereItStopped)
{
    TempDir dir;
    const std::string sock = dir.path() + "/dictd";
    Server server({"--unix", sock, "--fault", "split"});
    dict::DictChecker checker(sock);
    struct sigaction sa {};
    sa.sa_handler = on_alarm; // no SA_RESTART: the blocked read returns EINTR
    struct sigaction old {};
    sigaction(SIGALRM, &sa, &old);
    itimerval timer{};
    timer.it_value.tv_usec = 100 * 1000;
    setitimer(ITIMER_REAL, &timer, nullptr);
    const bool ok = checker.check("apple");
    sigaction(SIGALRM, &old, nullptr);
    EXPECT_TRUE(ok);
}

// A path with no file gives ENOENT. For the stale case, the server is started and killed within
// the inner block; its socket file stays behind, and connecting to it is refused.
TEST(DictChecker, ConnectFailures)
{
    TempDir dir;
    EXPECT_EQ(error_of([&] { dict::DictChecker c(dir.path() + "/missing"); }),
              "failed to connect to server: connect: No such file or directory");
    // A socket file nobody listens on any more.
    {
        Server server({"--unix", dir.path() + "/stale"});
    }
    EXPECT_EQ(error_of([&] { dict::DictChecker c(dir.path() + "/stale"); }),
              "failed to connect to server: connect: Connection refused");
    // The default-constructor check runs only when no /tmp/dictd exists, since an existing one
    // would change the result.
    if (access("/tmp/dictd", F_OK) != 0) {
        // The default address is the UNIX socket /tmp/dictd.
        EXPECT_EQ(error_of([] { dict::DictChecker c; }),
                  "failed to connect to server: connect: No such file or directory");
    }
}

// Host names, host:port forms, the empty string and a bare word without a slash must all be
// rejected with EINVAL as a boost system_error.
TEST(DictChecker, AddressesThatAreNotLiteralsFailWithInvalidArgument)
{
    for (const char* address : {"localhost", "127.0.0.1:2628", "", "dictd"}) {
        SCOPED_TRACE(address);
        try {
            dict::DictChecker c(address);
            ADD_FAILURE() << "connected";
        } catch (const boost::system::system_error& e) {
            EXPECT_EQ(e.code().value(), EINVAL);
        }
    }
}

// On Linux, sun_path holds 108 bytes, so a 107-byte path plus its NUL is the longest that fits,
// and one more byte must fail with ENAMETOOLONG. The loop appends "/d" until at most 21 bytes
// remain for the "/" and the name. With the 25-byte temporary directory it stops at 87, leaving a
// 19-byte name.
TEST(DictChecker, UnixPathLengthLimit)
{
    TempDir dir;
    // Build a directory chain so that the socket path is exactly 107 bytes.
    std::string base = dir.path();
    while (base.size() + 1 + 20 < 107) {
        base += "/d";
        fs::create_directory(base);
    }
    const std::string name(107 - base.size() - 1, 's');
    const std::string path107 = base + "/" + name;
    ASSERT_EQ(path107.size(), 107u);
    Server server({"--unix", path107});
    dict::DictChecker checker(path107);
    EXPECT_TRUE(checker.check("apple"));

    try {
        dict::DictChecker c(path107 + "x");
        ADD_FAILURE() << "connected";
    } catch (const boost::system::system_error& e) {
        EXPECT_EQ(e.code().value(), ENAMETOOLONG);
    }
}

// Root is needed to hand directories and the server process to uid 65534. The foreign directory is
// given away after the server has bound in it, so the socket itself works but the directory owner
// is wrong. The open directory is world-writable without the sticky bit. Both must be refused,
// naming the directory.
TEST(DictChecker, RefusesSocketsOthersCouldHavePlaced)
{
    if (geteuid() != 0) {
        GTEST_SKIP() << "needs root to give directories and servers other owners";
    }
    TempDir dir;
    const std::string foreign = dir.path() + "/foreign";
    fs::create_directory(foreign);
    const std::string open_dir = dir.path() + "/open";
    fs::create_directory(open_dir);
    chmod(open_dir.c_str(), 0777);
    {
        Server server({"--unix", foreign + "/dictd"});
        ASSERT_EQ(chown(foreign.c_str(), 65534, 65534), 0);
        EXPECT_EQ(error_of([&] { dict::DictChecker c(foreign + "/dictd"); }),
                  "untrusted socket directory " + foreign);
    }
    {
        Server server({"--unix", open_dir + "/dictd"});
        EXPECT_EQ(error_of([&] { dict::DictChecker c(open_dir + "/dictd"); }),
                  "untrusted socket directory " + open_dir);
    }
    // A sticky shared directory is fine, but the listener must be root or us.
    const std::string sticky = dir.path() + "/sticky";
    fs::create_directory(sticky);
    chmod(sticky.c_str(), 01777);
    {
        // Under --uid 65534 the server creates and owns its own socket, so the sticky directory
        // passes and the refusal comes from the peer uid of the connection.
        Server server({"--unix", sticky + "/dictd", "--uid", "65534"});
        EXPECT_EQ(error_of([&] { dict::DictChecker c(sticky + "/dictd"); }), "untrusted server: peer uid 65534");
    }
    {
        Server server({"--unix", sticky + "/dictd"});
        dict::DictChecker checker(sticky + "/dictd");
        EXPECT_TRUE(checker.check("zebra"));
    }
}

// connect_pair gives two connected local sockets within this process, so the exact bytes of each
// frame can be read back. Request word "abc" must be a 4-byte big-endian length of 5, then key
// 0x0a, length 3 and the text. Reply ok=true must be length 2 followed by 0x08 0x01, the same
// bytes the test server writes by hand.
TEST(ProtobufFraming, RequestAndReplyBytes)
{
    boost::asio::io_context io;
    boost::asio::local::stream_protocol::socket a(io), b(io);
    boost::asio::local::connect_pair(a, b);

    dict::Request request;
    request.set_word("abc");
    zq::send_framed<std::runtime_error>(a, request);
    unsigned char wire[9] = {};
    zq::read_handle_eintr(b, wire, sizeof wire);
    const unsigned char expected[9] = {0, 0, 0, 5, 0x0a, 3, 'a', 'b', 'c'};
    EXPECT_EQ(std::vector<unsigned char>(wire, wire + 9), std::vector<unsigned char>(expected, expected + 9));

    dict::Reply reply;
    reply.set_ok(true);
    zq::send_framed<std::runtime_error>(b, reply);
    unsigned char reply_wire[6] = {};
    zq::read_handle_eintr(a, reply_wire, sizeof reply_wire);
    const unsigned char reply_expected[6] = {0, 0, 0, 2, 0x08, 0x01};
    EXPECT_EQ(std::vector<unsigned char>(reply_wire, reply_wire + 6),
              std::vector<unsigned char>(reply_expected, reply_expected + 6));
}

// Everything written to standard error while f runs.
std::string stderr_of(const std::function<void()>& f)
{
    // stderr is flushed before and after the swap so that buffered text lands on the right side of
    // it. The capture file is unlinked at once so it disappears when closed. Descriptor 2 is saved
    // with dup, pointed at the file while f runs, then restored, and the file is read back from
    // its start.
    std::fflush(stderr);
    char path[] = "/tmp/wordbook_stderr_XXXXXX";
    const int capture = mkstemp(path);
    unlink(path);
    const int saved = dup(2);
    dup2(capture, 2);
    f();
    std::fflush(stderr);
    dup2(saved, 2);
    close(saved);
    std::string text;
    char buf[256];
    lseek(capture, 0, SEEK_SET);
    for (ssize_t n; (n = read(capture, buf, sizeof buf)) > 0;) {
        text.append(buf, static_cast<std::size_t>(n));
    }
    close(capture);
    return text;
}

TEST(ProtobufFraming, RepliesWithoutOkFailQuietly)
{
    boost::asio::io_context io;
    boost::asio::local::stream_protocol::socket a(io), b(io);
    boost::asio::local::connect_pair(a, b);
    // An empty body, and a body holding only an unknown field: neither has the required ok.
    const std::vector<std::vector<unsigned char>> frames = {{0, 0, 0, 0}, {0, 0, 0, 2, 0x10, 0x01}};
    for (const auto& frame : frames) {
        zq::write_handle_eintr(b, frame.data(), frame.size());
        std::string error;
        const std::string logged = stderr_of([&] {
            dict::Reply reply;
            error = error_of([&] { zq::recv_framed<std::runtime_error>(a, reply); });
        });
        EXPECT_EQ(error, "failed to parse response");
        EXPECT_EQ(logged, "");
    }
}

// TCP on port 2628 runs in a private network namespace, so nothing else on the
// machine can hold or see the port.
bool enter_private_loopback()
{
    // unshare moves the calling thread into a new network namespace for good, so later tests in
    // this process, and the servers they fork, run there too. It needs privilege, and on failure
    // the test skips. Loopback in a fresh namespace is down, so its flags are read and IFF_UP is
    // set.
    if (unshare(CLONE_NEWNET) != 0) {
        return false;
    }
    const int fd = socket(AF_INET, SOCK_DGRAM, 0);
    ifreq ifr{};
    std::snprintf(ifr.ifr_name, sizeof ifr.ifr_name, "lo");
    ioctl(fd, SIOCGIFFLAGS, &ifr);
    ifr.ifr_flags |= IFF_UP;
    const bool up = ioctl(fd, SIOCSIFFLAGS, &ifr) == 0;
    close(fd);
    return up;
}

TEST(DictCheckerTcp, LoopbackOverIpv4AndIpv6WithKeepAlive)
{
    if (!enter_private_loopback()) {
        GTEST_SKIP() << "no network namespace";
    }
    EXPECT_EQ(error_of([] { dict::DictChecker c("127.0.0.1"); }),
              "failed to connect to server: connect: Connection refused");
    for (const char* address : {"127.0.0.1", "::1"}) {
        SCOPED_TRACE(address);
        Server server({"--tcp", address});
        dict::DictChecker checker(address);
        EXPECT_TRUE(checker.check("apple"));
        EXPECT_FALSE(checker.check("qzxqzxq"));

        zq::ProtobufClient<boost::asio::ip::tcp, std::runtime_error> raw(
            boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address(address), 2628));
        const int fd = raw.socket().native_handle();
        int value = 0;
        socklen_t len = sizeof value;
        getsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &value, &len);
        EXPECT_EQ(value, 1);
        for (int opt : {TCP_KEEPCNT, TCP_KEEPIDLE, TCP_KEEPINTVL}) {
            getsockopt(fd, IPPROTO_TCP, opt, &value, &len);
            EXPECT_EQ(value, 5);
        }
    }
    // A zone after '%' is part of the literal: it parses, then the connect fails.
    EXPECT_EQ(error_of([] { dict::DictChecker c("fe80::1%lo"); }).rfind("failed to connect to server: connect: ", 0),
              0u);
}

} // namespace
