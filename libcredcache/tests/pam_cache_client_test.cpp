/*
 * Tests PamCacheClient against the real credcache daemon binary, started as a child process, and
 * tests decode_reply on hand-built bytes. The fixture writes a JSON store into the private
 * directory. It starts the daemon with environment variables naming its socket, that store, a
 * fault mode and an optional request log, and it builds clients with a 300 ms timeout. LOG_PERROR
 * copies log lines to standard error, so each test can capture them and count the failure lines
 * one call produced.
 */
#include "libcredcache/pam_cache_client.h"
#include "libcredcache/reply_decoder.h"
#include "pam/testing/store_test_fixture.h"

#include <gtest/gtest.h>

#include <csignal>
#include <string>
#include <vector>

#include <sys/stat.h>
#include <sys/wait.h>
#include <poll.h>
#include <unistd.h>
#include <syslog.h>

#include "zq_test_paths.h"

namespace {

using pam_testing::ChildProcess;

class CacheClientTest : public pam_testing::PrivateStoreTest {
protected:
    void SetUp() override
    {
        pam_testing::PrivateStoreTest::SetUp();
        // Nothing is prepared when the base fixture has already skipped the test.
        if (IsSkipped()) {
            return;
        }
        // The users entry and the motd written here are the values that the fetch tests read back.
        pam_testing::write_file(m_store, R"({"users":{"616263":{"password":"$5$x$y","uid":"1000"}},"motd":"hi"})");
        // Log lines of the client are copied to standard error, where the test reads them.
        openlog("credcache-test", LOG_PERROR, LOG_AUTH);
    }

    // CREDCACHE_FAULT selects how the daemon behaves; "none" is used wherever a normal reply is
    // expected.
    ChildProcess daemon(const std::string& fault, const std::string& request_log = "")
    {
        return ChildProcess(ZQ_BINARY_DIR "/platform/credcache_daemon/credcache",
                            {{"CREDCACHE_SOCKET", m_dir + "/sock"},
                             {"CONFSTORE_FILE", m_store},
                             {"CREDCACHE_FAULT", fault},
                             {"CREDCACHE_REQUEST_LOG", request_log}});
    }

    PamCacheClient client()
    {
        PamCacheClient::Options options;
        options.socket_path = m_dir + "/sock";
        // A short timeout keeps the "hang" case quick, since each poll waits at most this long.
        options.timeout = std::chrono::milliseconds(300);
        return PamCacheClient(options);
    }
};

TEST_F(CacheClientTest, FetchesTheWholeImageWithTheFixedRequestBytes)
{
    auto d = daemon("none", m_dir + "/requests");
    ASSERT_TRUE(d.ready());
    auto c = client();
    // Two fetches on one client show that each call opens its own connection and sends its own
    // request.
    for (int i = 0; i < 2; ++i) {
        auto image = c.get_cache_contents();
        ASSERT_TRUE(image);
        EXPECT_EQ(image->get<std::string>("users.616263.password"), "$5$x$y");
        EXPECT_EQ(image->get<std::string>("motd"), "hi");
    }
    // Every call sends the same six bytes: length 2, field 1 = PAMCACHE_DATA.
    EXPECT_EQ(pam_testing::read_file(m_dir + "/requests"), std::string("\0\0\0\2\x08\0\0\0\0\2\x08\0", 12));
    EXPECT_EQ(credcache::encode_request_frame(), std::string("\0\0\0\2\x08\0", 6));
}

TEST_F(CacheClientTest, ImageIsReadAgainOnEveryFetch)
{
    auto d = daemon("none");
    ASSERT_TRUE(d.ready());
    auto c = client();
    ASSERT_TRUE(c.get_cache_contents());
    // Rewriting the store between fetches shows that the daemon serves the current file and that
    // the client keeps no stale keys: "users" is gone from the second image.
    pam_testing::write_file(m_store, R"({"motd":"changed"})");
    auto image = c.get_cache_contents();
    ASSERT_TRUE(image);
    EXPECT_EQ(image->get<std::string>("motd"), "changed");
    EXPECT_FALSE(image->get_child_optional("users"));
}

// One daemon fault mode, whether get_cache_contents should still return an image, and the expected
// log fragment; an empty fragment accepts any failure line.
struct FaultCase {
    const char* fault;
    bool image;
    const char* log;  // expected part of the log line; null: no log line at all
};

// Names each case in test listings; the default would dump its pointers.
void PrintTo(const FaultCase& c, std::ostream* os)
{
    std::string name = c.fault;
    // For example, "error-image" prints as "error_image".
    for (auto& ch : name) {
        if (ch == '-') ch = '_';
    }
    *os << name;
}

class CacheClientFaultTest : public CacheClientTest, public ::testing::WithParamInterface<FaultCase> {};

TEST_P(CacheClientFaultTest, ReportsEachDaemonFault)
{
    const auto& param = GetParam();
    auto d = daemon(param.fault);
    ASSERT_TRUE(d.ready());
    auto c = client();
    ::testing::internal::CaptureStderr();
    // Standard error is captured around exactly this one call.
    auto image = c.get_cache_contents();
    const std::string log = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(static_cast<bool>(image), param.image);
    if (param.log == nullptr) {
        EXPECT_EQ(log.find("credcache client failed"), std::string::npos) << log;
    } else {
        EXPECT_NE(log.find(std::string("credcache client failed because ") + param.log), std::string::npos) << log;
        // When find equals rfind, the prefix occurs once, which shows the failure was logged only
        // at the single catch site.
        EXPECT_EQ(log.find("credcache client failed"), log.rfind("credcache client failed")) << "one line only";
    }
}

// "zero" and "error" differ in their logs: a reply missing its required field is Unparsed and
// silent, while one that parses but has no readable JSON is BadImage and logs. "hang" ends in the
// poll time-out, and "huge" ends at the length limit before any allocation.
INSTANTIATE_TEST_SUITE_P(
    Faults, CacheClientFaultTest,
    ::testing::Values(FaultCase{"zero", false, nullptr},            // reply without its required error
                      FaultCase{"error", false, ""},                // error 7, no value: the JSON reader fails
                      FaultCase{"error-image", true, nullptr},       // error 7 with an image: the image counts
                      FaultCase{"close", false, ""},                // closed at once; no SIGPIPE either
                      FaultCase{"badjson", false, ""},
                      FaultCase{"hang", false, "timed out"},
                      FaultCase{"huge", false, "reply length 4294967295 exceeds"}));

TEST_F(CacheClientTest, NoDaemonGivesNothingAndOneLogLine)
{
    auto c = client();
    ::testing::internal::CaptureStderr();
    EXPECT_FALSE(c.get_cache_contents());
    const std::string log = ::testing::internal::GetCapturedStderr();
    // The message names the socket path, so the failure comes from the lstat of the socket that
    // does not exist.
    EXPECT_NE(log.find("credcache client failed because socket " + m_dir + "/sock"), std::string::npos) << log;
}

TEST_F(CacheClientTest, RefusesASocketDirectoryOthersCanWrite)
{
    auto d = daemon("none");
    ASSERT_TRUE(d.ready());
    // Opening the directory to everyone fails the directory check before connect, even though a
    // working daemon is listening.
    ASSERT_EQ(::chmod(m_dir.c_str(), 0777), 0);
    auto c = client();
    ::testing::internal::CaptureStderr();
    EXPECT_FALSE(c.get_cache_contents());
    const std::string log = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("is not owned and solely writable by root"), std::string::npos) << log;
}

TEST_F(CacheClientTest, RefusesADaemonNotRunByRoot)
{
    // The daemon runs as nobody; its socket is then moved into the root-owned
    // directory and handed to root, so only the peer check can catch it.
    const std::string own_dir = m_dir + "/nobody";
    // The other user needs search permission on m_dir to reach own_dir inside it.
    ASSERT_EQ(::chmod(m_dir.c_str(), 0755), 0);
    ASSERT_EQ(::mkdir(own_dir.c_str(), 0755), 0);
    // Handing the directory to another user needs privilege; without it the test is skipped
    // instead of failing.
    if (::chown(own_dir.c_str(), 65534, 65534) != 0) {
        GTEST_SKIP() << "cannot hand a directory to another user here";
    }
    int out[2];
    ASSERT_EQ(::pipe(out), 0);
    // The child's environment is built before fork: the child of a
    // multithreaded process must not allocate, so it cannot call setenv.
    std::vector<std::string> entries;
    // Copies the current environment minus the two variables that are replaced below.
    for (char** e = environ; *e != nullptr; ++e) {
        const std::string entry = *e;
        if (entry.rfind("CREDCACHE_SOCKET=", 0) != 0 && entry.rfind("CONFSTORE_FILE=", 0) != 0) {
            entries.push_back(entry);
        }
    }
    entries.push_back("CREDCACHE_SOCKET=" + own_dir + "/sock");
    entries.push_back("CONFSTORE_FILE=" + m_store);
    // envp points into the strings of entries, which must stay alive until execve in the child.
    std::vector<char*> envp;
    for (auto& entry : entries) {
        envp.push_back(entry.data());
    }
    envp.push_back(nullptr);
    char program[] = ZQ_BINARY_DIR "/platform/credcache_daemon/credcache";
    char name[] = "credcache";
    char* const argv[] = {name, nullptr};
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(out[1], 1);
        // setgid must come before setuid, because after the uid change the process could no longer
        // change its group. Exit status 1 reports that dropping privileges failed, and 127 that
        // exec failed.
        if (::setgid(65534) != 0 || ::setuid(65534) != 0) {
            ::_exit(1);
        }
        ::execve(program, argv, envp.data());
        ::_exit(127);
    }
    ::close(out[1]);
    char ready[6] = {};
    struct pollfd p{out[0], POLLIN, 0};
    // Five bytes on the child's standard output within 5 s serve as the start signal; anything
    // less counts as not started.
    const bool started = ::poll(&p, 1, 5000) > 0 && ::read(out[0], ready, 5) == 5;
    ::close(out[0]);
    if (started) {
        // Moving the socket into the root-owned directory and handing it to root makes the path
        // checks pass, so only SO_PEERCRED can reject this daemon.
        ASSERT_EQ(::rename((own_dir + "/sock").c_str(), (m_dir + "/sock").c_str()), 0);
        ASSERT_EQ(::chown((m_dir + "/sock").c_str(), 0, 0), 0);
        auto c = client();
        ::testing::internal::CaptureStderr();
        EXPECT_FALSE(c.get_cache_contents());
        const std::string log = ::testing::internal::GetCapturedStderr();
        EXPECT_NE(log.find("daemon peer is not root (uid 65534)"), std::string::npos) << log;
    }
    ::kill(pid, SIGTERM);
    ::waitpid(pid, nullptr, 0);
    // The skip comes after kill and waitpid, so a half-started child is always reaped.
    if (!started) {
        GTEST_SKIP() << "cannot run the daemon as another user here";
    }
}

TEST_F(CacheClientTest, DefaultPathIsTheAppliancesSocket)
{
    // Uses the default Options, so the test passes only when the daemon started by the helper
    // listens on the default socket path.
    auto d = pam_testing::start_credcache(m_store);
    ASSERT_TRUE(d.ready());
    PamCacheClient c;
    auto image = c.get_cache_contents();
    ASSERT_TRUE(image);
    EXPECT_EQ(image->get<std::string>("motd"), "hi");
}

TEST(ReplyDecoderTest, DecodesOnlyWholeReplies)
{
    boost::property_tree::ptree image;
    std::string error;
    // error = 7, value = {"a":"1"}
    const std::string good("\x08\x07\x12\x09{\"a\":\"1\"}", 13);
    // On success the parsed tree is written into image.
    ASSERT_EQ(credcache::decode_reply(good.data(), good.size(), image, error), credcache::ReplyResult::Image);
    EXPECT_EQ(image.get<std::string>("a"), "1");
    // value without the required error: not a reply.
    const std::string no_error("\x12\x02{}", 4);
    // Both a missing required field and an empty buffer give Unparsed.
    EXPECT_EQ(credcache::decode_reply(no_error.data(), no_error.size(), image, error),
              credcache::ReplyResult::Unparsed);
    EXPECT_EQ(credcache::decode_reply("", 0, image, error), credcache::ReplyResult::Unparsed);
    // A bad image leaves the former tree in place.
    const std::string bad("\x08\x00\x12\x01{", 5);
    // BadImage fills error and leaves image as it was, because decode_reply swaps only after the
    // JSON is read successfully.
    EXPECT_EQ(credcache::decode_reply(bad.data(), bad.size(), image, error), credcache::ReplyResult::BadImage);
    EXPECT_FALSE(error.empty());
    EXPECT_EQ(image.get<std::string>("a"), "1");
    const unsigned char header[4] = {0x01, 0x02, 0x03, 0x04};
    // The bytes combine most significant first.
    EXPECT_EQ(credcache::decode_frame_length(header), 0x01020304u);
}

TEST(ReplyDecoderTest, RepliesThatAreNotUtf8LogNothing)
{
    // The value is a string field; bytes that are not UTF-8 must not make the
    // protobuf library complain on the caller's standard error.
    const std::string values[] = {std::string("{\"motd\":\"\xff\xfe\"}"), std::string("\xc3(", 2)};
    for (const auto& value : values) {
        std::string reply("\x08\x00\x12", 3);
        reply.push_back(static_cast<char>(value.size()));
        reply += value;
        boost::property_tree::ptree image;
        std::string error;
        ::testing::internal::CaptureStderr();
        // Either Image or BadImage is accepted; only Unparsed or any output on standard error
        // fails the test.
        const auto result = credcache::decode_reply(reply.data(), reply.size(), image, error);
        EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
        EXPECT_NE(result, credcache::ReplyResult::Unparsed);
    }
}

}  // namespace
