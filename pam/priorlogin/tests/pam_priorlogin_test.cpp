/*
 * Tests that load the built prior-login module through libpam, with the fixture serving the cache
 * image and the configuration store from files. The account tests rewrite the store for each table
 * case and check the return code and the messages shown; the session tests check the text shown
 * from the previous login and the two fields written back. Times are made relative to the local
 * clock, which the fixture pins to UTC.
 */
#include "pam/priorlogin/tests/login_module_fixture.h"

#include "pam/pam_common/image_values.h"

#include <boost/date_time/posix_time/posix_time.hpp>

#include <security/pam_appl.h>

#include "zq_test_paths.h"

namespace {

namespace pt = boost::posix_time;
using Strings = std::vector<std::string>;

const char* const kModule = ZQ_BINARY_DIR "/pam/priorlogin/libpam_priorlogin.so";
const char* const kIdle = "Account is locked after exceeding max idle time";

// Same format as last_login_time, so the module reads this back as a moment d before now.
std::string ago(pt::time_duration d)
{
    return qrv::format_date_time(pt::second_clock::local_time() - d);
}

// Date only, so the module counts from that day's midnight and the real idle time is longer than
// the given number of days.
std::string days_ago(int days)
{
    return qrv::format_date(pt::second_clock::local_time().date() - boost::gregorian::days(days));
}

class PriorLoginTest : public LoginModuleTest {
protected:
    void SetUp() override
    {
        LoginModuleTest::SetUp();
        if (IsSkipped()) {
            return;
        }
        // The three services differ only in their arguments: none, one (giving " using ssh"), and
        // two (giving no "using" part at all).
        service("prior", kModule);
        service("prior-ssh", kModule, "ssh");
        service("prior-two", kModule, "ssh extra");
    }
};

// Boundaries: 29 days 23 hours is 2588400 seconds, below the 2592000 of a 30-day limit, so it
// passes, while exactly 30 days reaches the limit and expires. A lastchange 29 days back counts
// from midnight, which adds less than one day, so it stays under 30 days. The year-2999 date lies
// in the future and passes.
TEST_F(PriorLoginTest, IdleLimitTable)
{
    struct Case {
        const char* name;
        const char* limit;      // null: no key
        std::string last_login; // empty: no key
        std::string lastchange; // empty: no key
        int expected;
        bool message;
    } const cases[] = {
        {"29 days 23 hours of 30", "30", ago(pt::hours(29 * 24 + 23)), "", PAM_SUCCESS, false},
        {"exactly 30 days of 30", "30", ago(pt::hours(30 * 24)), "", PAM_ACCT_EXPIRED, true},
        {"last login wins over lastchange", "30", ago(pt::hours(1)), days_ago(400), PAM_SUCCESS, false},
        {"lastchange counts from midnight, 29 days", "30", "", days_ago(29), PAM_SUCCESS, false},
        {"lastchange counts from midnight, 30 days", "30", "", days_ago(30), PAM_ACCT_EXPIRED, true},
        {"neither time, limit set", "30", "", "", PAM_ACCT_EXPIRED, false},
        {"neither time, no limit", nullptr, "", "", PAM_SUCCESS, false},
        {"limit 0 refuses any past use", "0", ago(pt::seconds(5)), "", PAM_ACCT_EXPIRED, true},
        {"limit that is not a number", "thirty", ago(pt::hours(9000)), "", PAM_SUCCESS, false},
        {"last login that does not read", "30", "yesterday", "", PAM_SYSTEM_ERR, false},
        {"numeric month reads", "30", "", "2999-01-01", PAM_SUCCESS, false},
    };
    serve();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts from no limit and no times, because the tree carries over from the
        // previous case.
        tree.erase("usersconfig");
        tree.get_child("users.616c696365").erase("last_login_time");
        tree.get_child("users.616c696365").erase("lastchange");
        if (c.limit != nullptr) {
            tree.put("usersconfig.passwords.max_idle", c.limit);
        }
        if (!c.last_login.empty()) {
            tree.put("users.616c696365.last_login_time", c.last_login);
        }
        if (!c.lastchange.empty()) {
            tree.put("users.616c696365.lastchange", c.lastchange);
        }
        save();
        // A fresh transaction for each case keeps the collected messages to that case alone.
        auto t = start("prior");
        EXPECT_EQ(pam_acct_mgmt(t->handle(), 0), c.expected);
        EXPECT_EQ(t->infos(), c.message ? Strings{kIdle} : Strings{});
    }
}

TEST_F(PriorLoginTest, AccountFailures)
{
    tree.put("usersconfig.passwords.max_idle", "30");
    serve();
    // bob has no record in the image, so the module's record lookup throws and gives
    // PAM_SYSTEM_ERR rather than an unknown user.
    auto unknown = start("prior", "bob");
    EXPECT_EQ(pam_acct_mgmt(unknown->handle(), 0), PAM_SYSTEM_ERR);
    auto nobody = start("prior", nullptr);
    EXPECT_EQ(pam_acct_mgmt(nobody->handle(), 0), PAM_USER_UNKNOWN);
}

TEST_F(PriorLoginTest, NoImageIsASystemError)
{
    serve("close");
    auto t = start("prior");
    EXPECT_EQ(pam_acct_mgmt(t->handle(), 0), PAM_SYSTEM_ERR);
    // Session opening reads the store itself, not the image.
    EXPECT_EQ(pam_open_session(t->handle(), 0), PAM_SUCCESS);
}

TEST_F(PriorLoginTest, SessionShowsThePreviousLoginAndRecordsThisOne)
{
    serve();
    struct Case {
        const char* service;
        const char* rhost; // null: item unset
        std::string suffix;
    } const cases[] = {
        {"prior-ssh", "10.1.2.3", " using ssh remote host 10.1.2.3"},
        {"prior-ssh", nullptr, " using ssh"},
        {"prior", "host.example", " remote host host.example"},
        {"prior-two", "", ""},
        {"prior", nullptr, ""},
    };
    // Carries each case's stored last_login text into the next case, where it must be the only
    // message shown; the first case finds none.
    std::string previous;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.suffix);
        auto t = start(c.service);
        if (c.rhost != nullptr) {
            ASSERT_EQ(pam_set_item(t->handle(), PAM_RHOST, c.rhost), PAM_SUCCESS);
        }
        // before and after bracket the module's clock reading, so the stored time must fall
        // between them.
        const auto before = pt::second_clock::local_time();
        // Shown even when the application asks for silence.
        EXPECT_EQ(pam_open_session(t->handle(), PAM_SILENT), PAM_SUCCESS);
        const auto after = pt::second_clock::local_time();
        EXPECT_EQ(t->infos(), previous.empty() ? Strings{} : Strings{previous});

        const auto record = stored().get_child("users.616c696365");
        const std::string when = record.get<std::string>("last_login_time");
        const auto at = qrv::parse_date_time(when);
        EXPECT_TRUE(at >= before && at <= after) << when;
        previous = record.get<std::string>("last_login");
        EXPECT_EQ(previous, "Last login " + when + c.suffix);
        EXPECT_EQ(pam_close_session(t->handle(), 0), PAM_SUCCESS);
    }
}

TEST_F(PriorLoginTest, SessionForAUserNotInTheStoreWritesNothing)
{
    serve();
    // The store file is compared byte for byte, so any write made for an unknown user would show.
    const std::string before = pam_testing::read_file(m_store);
    auto t = start("prior-ssh", "bob");
    EXPECT_EQ(pam_open_session(t->handle(), 0), PAM_SUCCESS);
    EXPECT_TRUE(t->infos().empty());
    EXPECT_EQ(pam_testing::read_file(m_store), before);
    auto nobody = start("prior", nullptr);
    EXPECT_EQ(pam_open_session(nobody->handle(), 0), PAM_USER_UNKNOWN);
}

TEST_F(PriorLoginTest, UnreadableStoreIsASessionError)
{
    serve();
    // Replaces the store with text that is not JSON, so reading the record throws and the session
    // fails.
    pam_testing::write_file(m_store, "{ not json");
    auto t = start("prior-ssh");
    EXPECT_EQ(pam_open_session(t->handle(), 0), PAM_SESSION_ERR);
}

TEST_F(PriorLoginTest, OtherEntryPointsSucceedWithoutTheCache)
{
    // serve is never called here, so any of these entry points that touched the cache would fail.
    auto t = start("prior"); // no daemon at all
    EXPECT_EQ(pam_authenticate(t->handle(), 0), PAM_SUCCESS);
    EXPECT_EQ(pam_setcred(t->handle(), PAM_ESTABLISH_CRED), PAM_SUCCESS);
    EXPECT_EQ(pam_chauthtok(t->handle(), 0), PAM_SUCCESS);
    EXPECT_EQ(pam_close_session(t->handle(), 0), PAM_SUCCESS);
    EXPECT_TRUE(t->shown.empty());
}

} // namespace
