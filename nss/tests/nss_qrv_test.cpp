// Drives the module the way the C library does: loaded with dlopen, entry
// points called with the caller's structure and buffer.

#include "pam/testing/pam_test_harness.h"

#include <boost/property_tree/json_parser.hpp>
#include <boost/property_tree/ptree.hpp>

#include <gtest/gtest.h>

#include <dlfcn.h>
#include <errno.h>
#include <nss.h>
#include <pwd.h>
#include <shadow.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "zq_test_paths.h"

namespace {

using PwFn = nss_status (*)(const char*, passwd*, char*, size_t, int*);
using SpFn = nss_status (*)(const char*, spwd*, char*, size_t, int*);

// The password hash stored for the one user every test starts with; shadow look-ups are compared
// against it.
const std::string kHash = "$5$saltsalt$0123456789abcdef";

class NssQrvTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        std::string why;
        // Every test is skipped when no private mount namespace can be entered.
        if (!pam_testing::enter_private_var(why)) {
            GTEST_SKIP() << "no private mount namespace: " << why;
        }
        // RTLD_NOW resolves every symbol at load, so a broken module fails here rather than at the
        // first call.
        m_module = dlopen(ZQ_BINARY_DIR "/nss/libnss_qrv.so.2", RTLD_NOW | RTLD_LOCAL);
        ASSERT_NE(m_module, nullptr) << dlerror();
        getpw = reinterpret_cast<PwFn>(dlsym(m_module, "_nss_qrv_getpwnam_r"));
        getsp = reinterpret_cast<SpFn>(dlsym(m_module, "_nss_qrv_getspnam_r"));
        ASSERT_NE(getpw, nullptr);
        ASSERT_NE(getsp, nullptr);
        // The module checks the process short name, so it is set to a program the module answers,
        // and TearDown restores it.
        m_saved_name = program_invocation_short_name;
        program_invocation_short_name = const_cast<char*>("sshd");

        // The store and the request log live in a fresh directory for each test; the tree reaches
        // the store file only through save().
        m_dir = pam_testing::make_temp_dir();
        m_store = m_dir + "/store.json";
        m_requests = m_dir + "/requests.bin";
        tree.put("users.616c696365.password", kHash); // alice
        tree.put("users.616c696365.uid", "1000");
    }

    void TearDown() override
    {
        // The name is restored only once SetUp has saved it.
        if (m_saved_name != nullptr) {
            program_invocation_short_name = m_saved_name;
        }
        if (m_module != nullptr) {
            dlclose(m_module);
        }
    }

    void save()
    {
        // Writes the whole tree as JSON to the store file that serve points the daemon at.
        std::ostringstream json;
        boost::property_tree::write_json(json, tree);
        pam_testing::write_file(m_store, json.str());
    }

    // Bytes the cache daemon received so far.
    std::size_t requests()
    {
        struct stat st {};
        // A missing log counts as zero bytes, so counts can be compared before the daemon has
        // received anything.
        return stat(m_requests.c_str(), &st) == 0 ? static_cast<std::size_t>(st.st_size) : 0;
    }

    std::unique_ptr<pam_testing::ChildProcess> serve(const std::string& fault = "none")
    {
        // The tree is saved before the daemon starts, so the daemon sees the current users; fault
        // is passed on through CREDCACHE_FAULT.
        save();
        return std::make_unique<pam_testing::ChildProcess>(
            ZQ_BINARY_DIR "/platform/credcache_daemon/credcache",
            std::map<std::string, std::string>{
                {"CONFSTORE_FILE", m_store}, {"CREDCACHE_FAULT", fault}, {"CREDCACHE_REQUEST_LOG", m_requests}});
    }

    PwFn getpw = nullptr;
    SpFn getsp = nullptr;
    boost::property_tree::ptree tree;
    std::string m_dir;
    std::string m_store;
    std::string m_requests;

private:
    void* m_module = nullptr;
    char* m_saved_name = nullptr;
};

TEST_F(NssQrvTest, AnswersOnlyTheListedPrograms)
{
    auto daemon = serve();
    // Exact names, any name starting with nginx, and an unset short name are answered; near misses
    // such as sshd2, clid or ngin get NOTFOUND.
    const struct {
        const char* program; // null: short name unset
        bool answered;
    } cases[] = {
        {"sshd", true},   {"login", true},        {"server", true}, {"cli", true},   {"nginx", true},
        {"nginx-debug", true}, {nullptr, true},   {"sshd2", false}, {"clid", false}, {"getent", false},
        {"", false},      {"ngin", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.program ? c.program : "(null)");
        program_invocation_short_name = const_cast<char*>(c.program);
        const std::size_t before = requests();
        passwd pw{};
        char buf[256];
        int err = 0;
        EXPECT_EQ(getpw("alice", &pw, buf, sizeof buf, &err), c.answered ? NSS_STATUS_SUCCESS : NSS_STATUS_NOTFOUND);
        EXPECT_EQ(requests() > before, c.answered); // refused programs never reach the cache
        // Neither success nor refusal sets err.
        EXPECT_EQ(err, 0);
    }
}

TEST_F(NssQrvTest, PasswordEntryFields)
{
    // uid 3 is expected to get group 666 and every other uid group 1000; surrounding spaces are
    // accepted, while plain text, trailing garbage or a missing key fall back to uid 1000.
    const struct {
        const char* uid; // null: no key
        uid_t want_uid;
        gid_t want_gid;
    } cases[] = {
        {"1000", 1000, 1000}, {"3", 3, 666}, {"0", 0, 1000}, {" 42 ", 42, 1000},
        {"abc", 1000, 1000},  {"12abc", 1000, 1000}, {nullptr, 1000, 1000},
    };
    auto daemon = serve();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.uid ? c.uid : "(none)");
        // Each case rewrites the uid key and the store while the same daemon keeps running.
        tree.get_child("users.616c696365").erase("uid");
        if (c.uid != nullptr) {
            tree.put("users.616c696365.uid", c.uid);
        }
        save();
        passwd pw{};
        char buf[256];
        int err = 0;
        ASSERT_EQ(getpw("alice", &pw, buf, sizeof buf, &err), NSS_STATUS_SUCCESS);
        EXPECT_STREQ(pw.pw_name, "alice");
        EXPECT_STREQ(pw.pw_passwd, "x"); // the hash stays out of the world-readable entry
        EXPECT_EQ(pw.pw_uid, c.want_uid);
        EXPECT_EQ(pw.pw_gid, c.want_gid);
        EXPECT_STREQ(pw.pw_gecos, "default");
        EXPECT_STREQ(pw.pw_dir, "/home/default");
        EXPECT_STREQ(pw.pw_shell, "/usr/sbin/cli");
        // All text fields must lie in the caller's buffer, from the name at its start to the shell
        // at its end.
        EXPECT_TRUE(pw.pw_name >= buf && pw.pw_shell < buf + sizeof buf);
    }
}

TEST_F(NssQrvTest, ShadowEntryFields)
{
    // The store's lastchange value is ignored, and the entry carries the fixed day 13571.
    tree.put("users.616c696365.lastchange", "2024-Mar-05");
    auto daemon = serve();
    spwd sp{};
    // The field is preset so that the test shows the module overwriting sp_inact with -1.
    sp.sp_inact = 5;
    char buf[256];
    int err = 0;
    ASSERT_EQ(getsp("alice", &sp, buf, sizeof buf, &err), NSS_STATUS_SUCCESS);
    EXPECT_STREQ(sp.sp_namp, "alice");
    EXPECT_EQ(sp.sp_pwdp, kHash);
    EXPECT_EQ(sp.sp_lstchg, 13571);
    EXPECT_EQ(sp.sp_min, 0);
    EXPECT_EQ(sp.sp_max, 99999);
    EXPECT_EQ(sp.sp_warn, 7);
    EXPECT_EQ(sp.sp_inact, -1);
    EXPECT_EQ(sp.sp_expire, -1);
    EXPECT_EQ(sp.sp_flag, ~0UL);
}

TEST_F(NssQrvTest, ShadowHashesOnlyForRoot)
{
    auto daemon = serve();
    // The test runs as root; the effective uid drops to 65534 only for the call and comes back
    // before any expectation, so a failed check cannot leave later tests unprivileged.
    ASSERT_EQ(seteuid(65534), 0);
    spwd sp{};
    char buf[256];
    int err = 0;
    const nss_status status = getsp("alice", &sp, buf, sizeof buf, &err);
    ASSERT_EQ(seteuid(0), 0);
    EXPECT_EQ(status, NSS_STATUS_UNAVAIL);
    EXPECT_EQ(err, EACCES);
    // A refused caller gets no fields written.
    EXPECT_EQ(sp.sp_pwdp, nullptr);
}

TEST_F(NssQrvTest, UsersNotFound)
{
    tree.put("users.626f62.uid", "5");                   // bob has no password key
    tree.put("users.ffffffc3ffffffa9.password", kHash); // the name "\xc3\xa9"
    auto daemon = serve();
    passwd pw{};
    spwd sp{};
    char buf[256];
    int err = 0;
    // A user without a password key, an absent user and the empty name are all NOTFOUND, with err
    // and the result fields left untouched.
    for (const char* name : {"bob", "carol", ""}) {
        SCOPED_TRACE(name);
        EXPECT_EQ(getpw(name, &pw, buf, sizeof buf, &err), NSS_STATUS_NOTFOUND);
        EXPECT_EQ(getsp(name, &sp, buf, sizeof buf, &err), NSS_STATUS_NOTFOUND);
    }
    EXPECT_EQ(err, 0);
    EXPECT_EQ(pw.pw_name, nullptr);
    // A non-ASCII name is looked up like any other.
    EXPECT_EQ(getpw("\xc3\xa9", &pw, buf, sizeof buf, &err), NSS_STATUS_SUCCESS);
    EXPECT_STREQ(pw.pw_name, "\xc3\xa9");
}

TEST_F(NssQrvTest, UnreachableCacheIsUnavailable)
{
    passwd pw{};
    spwd sp{};
    char buf[256];
    int err = 0;
    EXPECT_EQ(getpw("alice", &pw, buf, sizeof buf, &err), NSS_STATUS_UNAVAIL); // no daemon
    EXPECT_EQ(err, ENOENT);
    // A daemon started with the close fault gives the same UNAVAIL and ENOENT as no daemon at all.
    auto daemon = serve("close");
    err = 0;
    EXPECT_EQ(getsp("alice", &sp, buf, sizeof buf, &err), NSS_STATUS_UNAVAIL);
    EXPECT_EQ(err, ENOENT);
    EXPECT_EQ(pw.pw_name, nullptr);
    // Unavailable look-ups leave the result structures untouched.
    EXPECT_EQ(sp.sp_namp, nullptr);
}

TEST_F(NssQrvTest, BufferSizes)
{
    auto daemon = serve();
    // Name, "x", "default", "/home/default" and "/usr/sbin/cli", each with its terminator: 6 + 2 +
    // 8 + 14 + 14 = 44 bytes.
    const std::size_t pw_need = std::strlen("alice") + 1 + 2 + 8 + 14 + 14;
    const std::size_t sp_need = std::strlen("alice") + 1 + kHash.size() + 1;
    struct Case {
        std::size_t size;
        nss_status status;
        int null_from; // index of the first null text field, -1: none
    };
    // Fields are filled in the order name, passwd, gecos, dir, shell; a buffer of 8 holds the name
    // (6) and "x" (2), so gecos is the first to fail, and it and every later field stay null.
    const Case pw_cases[] = {
        {pw_need, NSS_STATUS_SUCCESS, -1},
        {pw_need - 1, NSS_STATUS_TRYAGAIN, 4}, // shell
        {6 + 2, NSS_STATUS_TRYAGAIN, 2},       // gecos
        {6, NSS_STATUS_TRYAGAIN, 1},           // passwd
        {5, NSS_STATUS_TRYAGAIN, 0},           // name
        {0, NSS_STATUS_TRYAGAIN, 0},
    };
    for (const auto& c : pw_cases) {
        SCOPED_TRACE(c.size);
        // The buffer is one zero-filled byte larger than the size passed in, and that last byte
        // guards against writes past the given length.
        std::vector<char> buf(c.size + 1);
        passwd pw{};
        int err = 0;
        EXPECT_EQ(getpw("alice", &pw, buf.data(), c.size, &err), c.status);
        EXPECT_EQ(err, c.status == NSS_STATUS_SUCCESS ? 0 : ERANGE);
        char* const fields[] = {pw.pw_name, pw.pw_passwd, pw.pw_gecos, pw.pw_dir, pw.pw_shell};
        for (int i = 0; i < 5; ++i) {
            EXPECT_EQ(fields[i] == nullptr, c.null_from >= 0 && i >= c.null_from) << i;
        }
        EXPECT_EQ(buf[c.size], 0) << "wrote past the buffer";
    }
    // sp_need - 1 fits the name but not the hash, and 3 does not fit even the name.
    const Case sp_cases[] = {
        {sp_need, NSS_STATUS_SUCCESS, -1},
        {sp_need - 1, NSS_STATUS_TRYAGAIN, 1},
        {3, NSS_STATUS_TRYAGAIN, 0},
    };
    for (const auto& c : sp_cases) {
        SCOPED_TRACE(c.size);
        std::vector<char> buf(c.size + 1);
        spwd sp{};
        int err = 0;
        EXPECT_EQ(getsp("alice", &sp, buf.data(), c.size, &err), c.status);
        EXPECT_EQ(err, c.status == NSS_STATUS_SUCCESS ? 0 : ERANGE);
        EXPECT_EQ(sp.sp_namp == nullptr, c.null_from == 0);
        EXPECT_EQ(sp.sp_pwdp == nullptr, c.null_from >= 0);
    }
    passwd pw{};
    int err = 0;
    // A null buffer is refused as too small, whatever length comes with it.
    EXPECT_EQ(getpw("alice", &pw, nullptr, 100, &err), NSS_STATUS_TRYAGAIN);
    EXPECT_EQ(err, ERANGE);
}

} // namespace
