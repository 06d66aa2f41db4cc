/*
 * Tests the failed-login module through the shared login fixture. SetUp registers PAM services
 * that load the module with the argument "first", "second" or "record", with no argument, or with
 * two words. Each test fills the fixture's tree, calls serve(), and drives pam_authenticate or the
 * session calls. It then checks the counts and lock times in stored() and the events in audit().
 * set_user rewrites one user's count and lock time between runs, so table tests can reuse a single
 * served setup.
 */
#include "pam/priorlogin/tests/login_module_fixture.h"

#include <security/pam_appl.h>
#include <sys/time.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "zq_test_paths.h"

namespace {

using Strings = std::vector<std::string>;

// The module path is built at compile time from ZQ_BINARY_DIR.
const char* const kModule = ZQ_BINARY_DIR "/pam/badattempts/libpam_badattempts.so";

// Uses the same whole-minute arithmetic as the module, so the stored lock_time can be compared
// with it directly.
long current_minute()
{
    timeval tv{};
    gettimeofday(&tv, nullptr);
    return static_cast<long>(tv.tv_sec / 60);
}

// Keeps a test that compares minutes clear of a minute boundary.
long settled_minute()
{
    timeval tv{};
    gettimeofday(&tv, nullptr);
    // At 58 or 59 seconds into a minute, this sleeps into the next one. For example, at second 58
    // it sleeps 61 - 58 = 3 seconds and wakes at second 1, which leaves nearly a minute before the
    // boundary.
    if (tv.tv_sec % 60 >= 58) {
        sleep(static_cast<unsigned>(61 - tv.tv_sec % 60));
    }
    return current_minute();
}

class BadAttemptsTest : public LoginModuleTest {
protected:
    void SetUp() override
    {
        LoginModuleTest::SetUp();
        if (IsSkipped()) {
            return;
        }
        // The third argument is the module argument. "twoargs" passes two words, which the module
        // rejects.
        service("first", kModule, "first");
        service("second", kModule, "second");
        service("record", kModule, "record");
        service("noarg", kModule);
        service("twoargs", kModule, "first second");
    }

    // The user defaults to alice, whose record the tests edit.
    int run_auth(const std::string& svc, const char* user = "alice")
    {
        auto t = start(svc, user);
        return pam_authenticate(t->handle(), 0);
    }

    // Returns an empty string when no audit file exists, so "" means no event was sent.
    std::string audit() { return access(m_audit.c_str(), F_OK) == 0 ? pam_testing::read_file(m_audit) : ""; }

    void set_user(const std::string& failed, const std::string& lock_time)
    {
        // An empty argument removes the key instead of storing "", so the cases can cover a
        // missing count or a missing lock time.
        auto& user = tree.get_child("users.616c696365");
        user.erase("failed_logins");
        user.erase("lock_time");
        if (!failed.empty()) {
            user.put("failed_logins", failed);
        }
        if (!lock_time.empty()) {
            user.put("lock_time", lock_time);
        }
        save();
    }
};

TEST_F(BadAttemptsTest, LocksAtTheMaximumWithOneAuditEventAndReleasesAfterTheLockTime)
{
    tree.put("usersconfig.passwords.max_failed_logins", "3");
    serve();
    const std::string event = "event=LOCKED actor=system user=alice uid=1000\n";
    // Each step runs the lock check and then records one failure. The check starts refusing once
    // three failures are stored, and the event appears after the third recording.
    const struct {
        int failures_before;
        int first_pass;
        std::string audit;
    } steps[] = {
        {0, PAM_SUCCESS, ""},
        {1, PAM_SUCCESS, ""},
        {2, PAM_SUCCESS, ""},
        {3, PAM_AUTH_ERR, event},
        {4, PAM_AUTH_ERR, event},
    };
    for (const auto& s : steps) {
        SCOPED_TRACE(s.failures_before);
        EXPECT_EQ(stored().get("users.616c696365.failed_logins", 0), s.failures_before);
        EXPECT_EQ(audit(), s.audit);
        EXPECT_EQ(run_auth("first"), s.first_pass);
        EXPECT_EQ(run_auth("second"), PAM_SUCCESS);
    }
    EXPECT_EQ(audit(), event); // the fifth failure sent nothing either
    const long minute = stored().get<long>("users.616c696365.lock_time");
    // Allows one minute, because the run can cross a minute boundary after the failure was stored.
    EXPECT_LE(current_minute() - minute, 1);

    // The lock runs out 15 whole minutes after the latest failure.
    pam_testing::write_file(m_store, [&] {
        auto t = stored();
        // Sixteen minutes back is past the lock window. The table below shows that fifteen minutes
        // back still locks.
        t.put("users.616c696365.lock_time", std::to_string(minute - 16));
        std::ostringstream json;
        boost::property_tree::write_json(json, t);
        return json.str();
    }());
    EXPECT_EQ(run_auth("first"), PAM_SUCCESS);
    EXPECT_EQ(stored().get<int>("users.616c696365.failed_logins"), 5); // kept until a session
}

TEST_F(BadAttemptsTest, LockCheckTable)
{
    serve();
    // Waits until the minute is settled, so the module computes the same minute as 'now'
    // throughout the loop.
    const long now = settled_minute();
    const struct {
        const char* name;
        const char* max; // null: no key
        std::string failed;
        std::string lock_time;
        int expected;
    } cases[] = {
        {"below the maximum", "3", "2", std::to_string(now), PAM_SUCCESS},
        {"failure this minute", "3", "3", std::to_string(now), PAM_AUTH_ERR},
        {"failure 15 minutes ago", "3", "3", std::to_string(now - 15), PAM_AUTH_ERR},
        {"failure 16 minutes ago", "3", "3", std::to_string(now - 16), PAM_SUCCESS},
        {"above the maximum", "3", "7", std::to_string(now - 1), PAM_AUTH_ERR},
        {"lock time with white space", "3", "3", " " + std::to_string(now) + " ", PAM_AUTH_ERR},
        {"no lock time", "3", "3", "", PAM_AUTH_ERR},
        {"unreadable lock time", "3", "3", "soon", PAM_AUTH_ERR},
        {"no count", "3", "", std::to_string(now), PAM_SUCCESS},
        {"count not a number", "3", "many", std::to_string(now), PAM_SUCCESS},
        {"maximum 0", "0", "9", std::to_string(now), PAM_SUCCESS},
        {"negative maximum", "-2", "9", std::to_string(now), PAM_SUCCESS},
        {"no maximum", nullptr, "9", std::to_string(now), PAM_SUCCESS},
        {"maximum not a number", "three", "0", "", PAM_SYSTEM_ERR},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The whole usersconfig branch is removed, so the case with a null maximum has no key at
        // all.
        tree.erase("usersconfig");
        if (c.max != nullptr) {
            tree.put("usersconfig.passwords.max_failed_logins", c.max);
        }
        set_user(c.failed, c.lock_time);
        EXPECT_EQ(run_auth("first"), c.expected);
    }
}

TEST_F(BadAttemptsTest, RecordingWithoutALimitCountsButSendsNoEvent)
{
    // Both 0 and a negative maximum disable the limit. The count still rises, but no event is
    // sent.
    for (const char* max : {"0", "-1"}) {
        tree.put("usersconfig.passwords.max_failed_logins", max);
        tree.put("users.616c696365.failed_logins", "0");
        serve();
        for (int i = 1; i <= 3; ++i) {
            EXPECT_EQ(run_auth("record"), PAM_SUCCESS); // any word but "first" records
            EXPECT_EQ(stored().get<int>("users.616c696365.failed_logins"), i);
        }
        // m_daemon is reset before the next loop iteration calls serve() again.
        m_daemon.reset();
    }
    EXPECT_EQ(audit(), "");
}

TEST_F(BadAttemptsTest, AuditEventCarriesTheStoredUid)
{
    // With a maximum of 1, the first recorded failure already reaches it and sends the event.
    tree.put("usersconfig.passwords.max_failed_logins", "1");
    tree.put("users.616c696365.uid", "7");
    // bob needs a record to be known. Without a uid, int_or_zero puts 0 in the event.
    tree.put("users.626f62.password", "x"); // bob, without a uid
    serve();
    EXPECT_EQ(run_auth("second", "alice"), PAM_SUCCESS);
    EXPECT_EQ(run_auth("second", "bob"), PAM_SUCCESS);
    EXPECT_EQ(audit(), "event=LOCKED actor=system user=alice uid=7\nevent=LOCKED actor=system user=bob uid=0\n");
}

TEST_F(BadAttemptsTest, AuthenticationFailures)
{
    tree.put("usersconfig.passwords.max_failed_logins", "3");
    serve();
    EXPECT_EQ(run_auth("noarg"), PAM_SYSTEM_ERR);
    EXPECT_EQ(run_auth("twoargs"), PAM_SYSTEM_ERR);
    // bob has no record in this tree, so both passes report an unknown user before touching the
    // store.
    EXPECT_EQ(run_auth("first", "bob"), PAM_USER_UNKNOWN);
    EXPECT_EQ(run_auth("second", "bob"), PAM_USER_UNKNOWN);
    EXPECT_EQ(run_auth("first", nullptr), PAM_USER_UNKNOWN);
    EXPECT_EQ(run_auth("second", nullptr), PAM_USER_UNKNOWN);
    // An unreadable maximum fails the recording pass with PAM_SYSTEM_ERR and sends no event.
    tree.put("usersconfig.passwords.max_failed_logins", "three");
    save();
    EXPECT_EQ(run_auth("second"), PAM_SYSTEM_ERR);
    EXPECT_EQ(audit(), "");
}

TEST_F(BadAttemptsTest, NoImageIsASystemErrorInBothPasses)
{
    // With the cache unavailable, neither pass gets as far as the store, so no count is written.
    serve("close");
    EXPECT_EQ(run_auth("first"), PAM_SYSTEM_ERR);
    EXPECT_EQ(run_auth("second"), PAM_SYSTEM_ERR);
    EXPECT_EQ(stored().get_optional<std::string>("users.616c696365.failed_logins"), boost::none);
}

TEST_F(BadAttemptsTest, SessionReportsAndResetsTheCount)
{
    serve();
    const struct {
        std::string failed;
        const char* shown;
    } cases[] = {
        {"2", "Failed logins since last successful login 2"},
        {"", "Failed logins since last successful login 0"},
        {"junk", "Failed logins since last successful login 0"},
        {"0", "Failed logins since last successful login 0"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.shown);
        // A fixed lock_time shows that opening a session leaves it untouched while the count
        // becomes "0".
        set_user(c.failed, "12345");
        auto t = start("first");
        EXPECT_EQ(pam_open_session(t->handle(), 0), PAM_SUCCESS);
        EXPECT_EQ(t->infos(), Strings{c.shown});
        EXPECT_EQ(stored().get<std::string>("users.616c696365.failed_logins"), "0");
        EXPECT_EQ(stored().get<std::string>("users.616c696365.lock_time"), "12345");
        EXPECT_EQ(pam_close_session(t->handle(), 0), PAM_SUCCESS);
    }
    // A user without a record gets success and no message at all.
    auto bob = start("first", "bob");
    EXPECT_EQ(pam_open_session(bob->handle(), 0), PAM_SUCCESS);
    EXPECT_TRUE(bob->infos().empty());
    auto nobody = start("first", nullptr);
    EXPECT_EQ(pam_open_session(nobody->handle(), 0), PAM_USER_UNKNOWN);
    // A store that cannot be parsed makes the session open fail with PAM_SYSTEM_ERR.
    pam_testing::write_file(m_store, "{ broken");
    auto broken = start("first");
    EXPECT_EQ(pam_open_session(broken->handle(), 0), PAM_SYSTEM_ERR);
}

TEST_F(BadAttemptsTest, OtherEntryPointsSucceedWithoutTheCache)
{
    // serve() is never called here, so these calls run with no cache available.
    auto t = start("first");
    EXPECT_EQ(pam_acct_mgmt(t->handle(), 0), PAM_SUCCESS);
    EXPECT_EQ(pam_setcred(t->handle(), PAM_ESTABLISH_CRED), PAM_SUCCESS);
    EXPECT_EQ(pam_chauthtok(t->handle(), 0), PAM_SUCCESS);
    EXPECT_EQ(pam_close_session(t->handle(), 0), PAM_SUCCESS);
    EXPECT_TRUE(t->shown.empty());
}

} // namespace
