/*
 * Tests the session limit module against login records written to the default records file. SetUp
 * defines services that pass the argument web, SSH, lower-case ssh or nothing. Each case clears
 * the policy, optionally sets `max_sessions`, saves the store and writes the records. It then
 * opens a session and checks the return code and whether the refusal message was shown.
 */
#include "pam/priorlogin/tests/login_module_fixture.h"

#include <security/pam_appl.h>
#include <sys/stat.h>
#include <utmp.h>

#include <cstring>
#include <string>
#include <vector>

#include "zq_test_paths.h"

namespace {

using Strings = std::vector<std::string>;

const char* const kModule = ZQ_BINARY_DIR "/pam/sessioncap/libpam_sessioncap.so";
// Must equal the text the module shows when it refuses.
const char* const kRefused = "Exceeded maximum sessions";
// Longer than the 32 bytes a login record keeps of a user name.
const char* const kLongName = "a-user-name-of-forty-bytes-0123456789abc";

// One record to write, with its `ut_type`, user name and line.
struct Login {
    short type;
    const char* user;
    const char* line;
};

// The default login records file, inside the private /var.
void write_utmp(const std::vector<Login>& logins)
{
    // A failure because the directory already exists is ignored.
    mkdir("/var/run", 0755);
    std::string bytes;
    // Each record gets its own pid, starting at 100.
    int pid = 100;
    for (const auto& l : logins) {
        utmp u{};
        u.ut_type = l.type;
        u.ut_pid = pid++;
        // `strncpy` cuts a longer name to the field size without a terminator, which is how the
        // records keep only the first bytes.
        std::strncpy(u.ut_user, l.user, sizeof u.ut_user);
        std::strncpy(u.ut_line, l.line, sizeof u.ut_line);
        bytes.append(reinterpret_cast<const char*>(&u), sizeof u);
    }
    pam_testing::write_file(_PATH_UTMP, bytes);
}

class SessionCapTest : public LoginModuleTest {
protected:
    void SetUp() override
    {
        LoginModuleTest::SetUp();
        if (IsSkipped()) {
            return;
        }
        // libpam folds service names to lower case, so they differ by more than case.
        service("cap-web", kModule, "web");
        service("cap-shell", kModule, "SSH");
        // The module compares its argument with "SSH" exactly, so "ssh" selects neither counter
        // and counts 0 sessions.
        service("cap-lower", kModule, "ssh");
        service("cap-noarg", kModule);
    }

    // Returns the `pam_open_session` result and fills `shown` with the info messages of that
    // transaction.
    int open(const std::string& svc, Strings& shown, const char* user = "alice")
    {
        auto t = start(svc, user);
        const int rc = pam_open_session(t->handle(), 0);
        shown = t->infos();
        return rc;
    }
};

TEST_F(SessionCapTest, LimitTable)
{
    // Makes sure `kLongName` really exceeds the stored name field, so the long-name cases test
    // truncation.
    static_assert(sizeof(utmp{}.ut_user) < 40);
    ASSERT_EQ(std::strlen(kLongName), 40u);
    serve();
    const std::vector<Login> five_ssh = {{USER_PROCESS, "alice", "pts/0"}, {USER_PROCESS, "alice", "pts/1"},
                                         {USER_PROCESS, "alice", "pts/2"}, {USER_PROCESS, "alice", "pts/3"},
                                         {USER_PROCESS, "alice", "pts/4"}};
    const std::vector<Login> four_ssh(five_ssh.begin(), five_ssh.end() - 1);
    // The module refuses when count >= limit. A limit of 0 or -1 therefore refuses even with no
    // records, and 5 records against a limit of 5 refuse the sixth session. "alicex" differs from
    // alice after truncation too, so it is not counted.
    const struct {
        const char* name;
        const char* limit; // null: no key
        const char* svc;
        std::vector<Login> logins;
        int expected;
        const char* user = "alice";
    } cases[] = {
        {"web session on web line", "1", "cap-web", {{USER_PROCESS, "alice", "web"}}, PAM_PERM_DENIED},
        {"pts line is not web", "1", "cap-web", {{USER_PROCESS, "alice", "pts/0"}}, PAM_SUCCESS},
        {"pts line is a shell session", "1", "cap-shell", {{USER_PROCESS, "alice", "pts/0"}}, PAM_PERM_DENIED},
        {"web line counts as a shell session", "1", "cap-shell", {{USER_PROCESS, "alice", "web"}}, PAM_PERM_DENIED},
        {"serial console never counts", "1", "cap-shell", {{USER_PROCESS, "alice", "ttyS0"}}, PAM_SUCCESS},
        {"other users", "1", "cap-shell", {{USER_PROCESS, "bob", "pts/0"}, {USER_PROCESS, "alicex", "pts/1"}}, PAM_SUCCESS},
        {"other record types",
         "1",
         "cap-shell",
         {{DEAD_PROCESS, "alice", "pts/0"}, {LOGIN_PROCESS, "alice", "pts/1"}, {INIT_PROCESS, "alice", "pts/2"}},
         PAM_SUCCESS},
        {"sixth of five", "5", "cap-shell", five_ssh, PAM_PERM_DENIED},
        {"fifth of five", "5", "cap-shell", four_ssh, PAM_SUCCESS},
        {"two of two web", "2", "cap-web", {{USER_PROCESS, "alice", "web"}, {USER_PROCESS, "alice", "web"}}, PAM_PERM_DENIED},
        {"lower-case ssh counts nothing", "1", "cap-lower", five_ssh, PAM_SUCCESS},
        {"lower-case ssh with limit 0", "0", "cap-lower", {}, PAM_PERM_DENIED},
        {"limit 0 web", "0", "cap-web", {}, PAM_PERM_DENIED},
        {"limit 0 SSH", "0", "cap-shell", {}, PAM_PERM_DENIED},
        {"negative limit", "-1", "cap-lower", {}, PAM_PERM_DENIED},
        {"long name, second web session of one", "1", "cap-web", {{USER_PROCESS, kLongName, "web"}}, PAM_PERM_DENIED,
         kLongName},
        {"long name, second shell session of two", "2", "cap-shell", {{USER_PROCESS, kLongName, "pts/0"}}, PAM_SUCCESS,
         kLongName},
        {"long name, third shell session of two",
         "2",
         "cap-shell",
         {{USER_PROCESS, kLongName, "pts/0"}, {USER_PROCESS, kLongName, "web"}},
         PAM_PERM_DENIED,
         kLongName},
        {"no limit", nullptr, "cap-shell", five_ssh, PAM_SUCCESS},
        {"no limit, no argument", nullptr, "cap-noarg", five_ssh, PAM_SUCCESS},
        {"limit without an argument", "5", "cap-noarg", {}, PAM_SESSION_ERR},
        {"limit not a number", "two", "cap-shell", {}, PAM_SESSION_ERR},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Erasing `usersconfig` first makes a null limit mean the key is missing, not left over
        // from the previous case.
        tree.erase("usersconfig");
        if (c.limit != nullptr) {
            tree.put("usersconfig.passwords.max_sessions", c.limit);
        }
        save();
        write_utmp(c.logins);
        Strings shown;
        EXPECT_EQ(open(c.svc, shown, c.user), c.expected);
        // The refusal message appears only with `PAM_PERM_DENIED`, and every other result shows
        // nothing.
        EXPECT_EQ(shown, c.expected == PAM_PERM_DENIED ? Strings{kRefused} : Strings{});
    }
}

TEST_F(SessionCapTest, Failures)
{
    tree.put("usersconfig.passwords.max_sessions", "1");
    // `serve("close")` is used here and the session open fails with `PAM_SYSTEM_ERR`.
    serve("close");
    write_utmp({});
    Strings shown;
    EXPECT_EQ(open("cap-shell", shown), PAM_SYSTEM_ERR);
    // With no user name the module answers `PAM_USER_UNKNOWN` and shows nothing.
    EXPECT_EQ(open("cap-shell", shown, nullptr), PAM_USER_UNKNOWN);
    EXPECT_TRUE(shown.empty());
    auto t = start("cap-shell");
    // Closing a session always succeeds.
    EXPECT_EQ(pam_close_session(t->handle(), 0), PAM_SUCCESS);
}

} // namespace
