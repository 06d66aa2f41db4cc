/*
 * Tests password changes through the real libpam against libpam_qrv.so, with the user store served
 * by the fixture. Each test edits the fixture's `tree` and then calls `serve()`, or calls `save()`
 * alone when no daemon should answer. It opens a transaction with `start()`, loads `answers`,
 * which the conversation hands out in order, and runs `pam_chauthtok`. It then checks the info
 * messages and prompts shown and re-reads the store with `stored()`. The ordinary-user tests fork
 * a child whose real uid is 1000 and read its results back over a pipe.
 */
#include "pam/qrv/tests/pam_qrv_fixture.h"

#include <security/pam_modules.h>

#include <dirent.h>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "zq_test_paths.h"

namespace {

using Strings = std::vector<std::string>;

// Changes alice's password through both passes.
int change(PamQrvTest& test, std::unique_ptr<pam_testing::PamTransaction>& t, const std::string& password)
{
    (void)test;
    // The first answer goes to the new-password prompt and the second to the confirmation, so both
    // carry the same text.
    t->answers = {password, password};
    return pam_chauthtok(t->handle(), 0);
}

// `policy` keys are placed under `usersconfig.passwords`. `infos` lists the expected messages in
// order, and an empty list means the change must succeed.
struct RuleCase {
    const char* name;
    std::map<std::string, std::string> policy;
    const char* password;
    Strings infos;
};

// Names each case in test listings; the default would dump its pointers.
void PrintTo(const RuleCase& c, std::ostream* os)
{
    *os << c.name;
}

class PamQrvRuleTest : public PamQrvTest, public ::testing::WithParamInterface<RuleCase> {};

// Each case installs its policy, types the password twice and expects `PAM_CRED_ERR` exactly when
// it lists a message.
TEST_P(PamQrvRuleTest, EachRuleShowsItsMessage)
{
    const auto& c = GetParam();
    for (const auto& [key, value] : c.policy) {
        tree.put("usersconfig.passwords." + key, value);
    }
    serve();
    auto t = start();
    t->answers = {c.password, c.password};
    EXPECT_EQ(pam_chauthtok(t->handle(), 0), c.infos.empty() ? PAM_SUCCESS : PAM_CRED_ERR);
    EXPECT_EQ(t->infos(), c.infos);
    // Asserted rather than expected, because the next lines index the first two shown entries.
    ASSERT_GE(t->shown.size(), 2u);
    EXPECT_EQ(t->shown[0].text, "Please enter new password:");
    EXPECT_EQ(t->shown[0].style, PAM_PROMPT_ECHO_OFF);
    EXPECT_EQ(t->shown[1].text, "Please enter new password again:");
    EXPECT_EQ(t->shown[1].style, PAM_PROMPT_ECHO_OFF);
    // A refused password leaves the stored hash alone.
    if (!c.infos.empty()) {
        // `m_hash` is the fixture's hash of Secret-12, so an unchanged value shows that nothing
        // was written.
        EXPECT_EQ(stored().get<std::string>("users.616c696365.password"), m_hash);
    }
}

// The `_equal` cases sit exactly on the bound and pass: 8 characters against `min_length` 8, a
// digit run of 4 against 4, and three repeated characters against 3. The `username` case shows
// that ALICE matches the user alice in either case. `same_as_current` refuses Secret-12, the
// seeded password. An age of 2147483647 days runs past the calendar and is reported as
// 9999-Dec-31. In `several_in_order`, "aa" fails digits, length and palindrome, reported in that
// order.
INSTANTIATE_TEST_SUITE_P(
    Rules, PamQrvRuleTest,
    ::testing::Values(
        RuleCase{"digits_one", {{"min_digits", "2"}}, "Abcdef-1",
                 {"Password does not contain enough digits: found 1 digit, must be at least 2"}},
        RuleCase{"digits_none", {{"min_digits", "2"}}, "Abcdef-x",
                 {"Password does not contain enough digits: found 0 digits, must be at least 2"}},
        RuleCase{"length_short", {{"min_length", "9"}}, "Abcdef-1", {"Password too short: was 8 characters, must be 9"}},
        RuleCase{"length_equal", {{"min_length", "8"}}, "Abcdef-1", {}},
        RuleCase{"special", {{"min_special", "2"}}, "Abcdef-1", {"Too few special characters: counted 1, needed 2"}},
        RuleCase{"upper", {{"min_uppercase", "2"}}, "Abcdef-1", {"Too few uppercase characters: counted 1, needed 2"}},
        RuleCase{"lower", {{"min_lowercase", "6"}}, "Abcdef-1", {"Too few lowercase characters: counted 5, needed 6"}},
        RuleCase{"digit_run", {{"longest_digits_run", "2"}}, "Abc-1234", {"Run of too many digits: counted 4, max is 2"}},
        RuleCase{"digit_run_equal", {{"longest_digits_run", "4"}}, "Abc-1234", {}},
        RuleCase{"repeats", {{"max_repeated_char", "2"}}, "Abbbc-12",
                 {"Run of too many repeated characters: counted 3, max is 2"}},
        RuleCase{"repeats_equal", {{"max_repeated_char", "3"}}, "Abbbc-12", {}},
        RuleCase{"username", {{"no_username", "true"}}, "xxALICExx",
                 {"Password contains the username.  Administratively prohibited."}},
        RuleCase{"username_off", {{"no_username", "false"}}, "xxALICExx", {}},
        RuleCase{"palindrome", {{"no_palindrome", "1"}}, "abcba", {"Password is a palindrome.  Administratively prohibited."}},
        RuleCase{"not_palindrome", {{"no_palindrome", "1"}}, "Aa1!aA", {}},
        RuleCase{"ascii", {{"only_ascii", "true"}}, "Abc\xc3\xa9-12",
                 {"Password contains non-ASCII characters.  Administratively prohibited"}},
        RuleCase{"age_beyond_calendar", {{"min_password_age", "2147483647"}}, "Abcdef-1",
                 {"Too soon to change password; not allowed until 9999-Dec-31"}},
        RuleCase{"age_negative_beyond_calendar", {{"min_password_age", "-2147483648"}}, "Abcdef-1", {}},
        RuleCase{"same_as_current", {{"max_history", "1"}}, "Secret-12",
                 {"Password same as last password; administratively prohibited"}},
        RuleCase{"several_in_order", {{"min_length", "20"}, {"min_digits", "3"}, {"no_palindrome", "true"}}, "aa",
                 {"Password does not contain enough digits: found 0 digits, must be at least 3",
                  "Password too short: was 2 characters, must be 20",
                  "Password is a palindrome.  Administratively prohibited."}}));

// The qrv-nochecks service passes `nochecks`, so the rule messages are still shown but the change
// goes through and "abba" is stored.
TEST_F(PamQrvTest, NochecksShowsEveryMessageButSucceeds)
{
    tree.put("usersconfig.passwords.min_length", "20");
    tree.put("usersconfig.passwords.no_palindrome", "true");
    serve();
    auto t = start("alice", "qrv-nochecks");
    EXPECT_EQ(change(*this, t, "abba"), PAM_SUCCESS);
    EXPECT_EQ(t->infos(), (Strings{"Password too short: was 4 characters, must be 20",
                                   "Password is a palindrome.  Administratively prohibited."}));
    const auto hash = stored().get<std::string>("users.616c696365.password");
    // `substr(3, 16)` skips the `$5$` prefix and takes the 16 salt characters, so re-hashing with
    // that salt must reproduce the stored value.
    EXPECT_EQ(pam_testing::openssl_sha256_crypt("abba", hash.substr(3, 16)), hash);
}

// A mismatch and an empty password each stop with `PAM_CRED_ERR` and one message, and the stored
// hash stays the seeded one.
TEST_F(PamQrvTest, MismatchAndEmptyPasswordsAreRefused)
{
    serve();
    auto t = start();
    t->answers = {"Abcdef-1", "Abcdef-2"};
    EXPECT_EQ(pam_chauthtok(t->handle(), 0), PAM_CRED_ERR);
    EXPECT_EQ(t->infos(), Strings{"Entered passwords don't match"});

    auto e = start();
    e->answers = {"", ""};
    EXPECT_EQ(pam_chauthtok(e->handle(), 0), PAM_CRED_ERR);
    EXPECT_EQ(e->infos(), Strings{"Zero length password forbidden"});
    EXPECT_EQ(stored().get<std::string>("users.616c696365.password"), m_hash);
}

TEST_F(PamQrvTest, DaemonDownFailsTheFirstPass)
{
    // `save()` writes the store without `serve()`, so no daemon answers and the change fails with
    // `PAM_SYSTEM_ERR`.
    save();
    auto t = start();
    EXPECT_EQ(change(*this, t, "Abcdef-1"), PAM_SYSTEM_ERR);
}

TEST_F(PamQrvTest, MinChangedCharactersComparesWithTheLoginPassword)
{
    tree.put("usersconfig.passwords.min_changed_characters", "3");
    serve();
    auto t = start();
    // Secret-12 answers `pam_authenticate`, and the next two answers go to the change. Secret-12
    // to Secret-34 is an edit distance of 2, below the required 3.
    t->answers = {"Secret-12", "Secret-34", "Secret-34"};
    ASSERT_EQ(pam_authenticate(t->handle(), 0), PAM_SUCCESS);
    EXPECT_EQ(pam_chauthtok(t->handle(), 0), PAM_CRED_ERR);
    EXPECT_EQ(t->infos(), Strings{"At least 3 characters must change"});

    // Without a prior authentication there is no old password to compare.
    auto fresh = start();
    EXPECT_EQ(change(*this, fresh, "Secret-34"), PAM_SUCCESS);
}

// `h_head` is 0, so the older slots are reached going back 19, 18, 17. With `max_history` 4 the
// current password and those three slots are compared.
TEST_F(PamQrvTest, HistoryChecksCurrentThenOlderSlots)
{
    const std::string h19 = pam_testing::openssl_sha256_crypt("Older-19", "slot19ab");
    const std::string h18 = pam_testing::openssl_sha256_crypt("Older-18", "slot18ab");
    const std::string h17 = pam_testing::openssl_sha256_crypt("Older-17", "slot17ab");
    // Slot 18 has no salt, so it cannot be re-hashed for comparison.
    tree.put("usershistory.616c696365.h_head", "0");
    tree.put("usershistory.616c696365.19.password", h19);
    // The history salt keeps its `$5$` prefix, while the helper takes the bare salt.
    tree.put("usershistory.616c696365.19.salt", "$5$slot19ab");
    tree.put("usershistory.616c696365.18.password", h18);  // no salt: skipped
    tree.put("usershistory.616c696365.17.password", h17);
    tree.put("usershistory.616c696365.17.salt", "$5$slot17ab");
    tree.put("usersconfig.passwords.max_history", "4");
    serve();
    const struct {
        const char* password;
        const char* message;
    } cases[] = {
        {"Secret-12", "Password same as last password; administratively prohibited"},
        {"Older-19", "Password same as historical password; administratively prohibited"},
        {"Older-17", "Password same as historical password; administratively prohibited"},
        {"Older-18", nullptr},
    };
    // A case with a null message only opens a transaction and makes no change attempt.
    for (const auto& c : cases) {
        auto t = start();
        t->answers = {c.password, c.password};
        if (c.message != nullptr) {
            // `PAM_CHANGE_EXPIRED_AUTHTOK` is passed here, and the refusals match the unflagged
            // calls elsewhere.
            EXPECT_EQ(pam_chauthtok(t->handle(), PAM_CHANGE_EXPIRED_AUTHTOK) , PAM_CRED_ERR) << c.password;
            EXPECT_EQ(t->infos(), Strings{c.message}) << c.password;
        }
    }
    // max_history 3 reaches slots 19 and 18 only: 17 is not compared.
    tree.put("usersconfig.passwords.max_history", "3");
    save();
    auto t = start();
    // After the refusals above the store still holds Secret-12, and with the reach narrowed
    // Older-17 is accepted.
    EXPECT_EQ(change(*this, t, "Older-17"), PAM_SUCCESS);
}

TEST_F(PamQrvTest, MinimumAgeWaitsUnlessAResetIsForced)
{
    // A minimum age of 1 day with the last change dated today makes the earliest allowed date
    // tomorrow, `day(1)`.
    tree.put("usersconfig.passwords.min_password_age", "1");
    tree.put("users.616c696365.lastchange", day(0));
    serve();
    auto t = start();
    EXPECT_EQ(change(*this, t, "Abcdef-1"), PAM_CRED_ERR);
    EXPECT_EQ(t->infos(), Strings{"Too soon to change password; not allowed until " + day(1)});

    // With `reset` set to true the minimum age is not enforced, and the same password is accepted.
    tree.put("users.616c696365.reset", "true");
    save();
    auto forced = start();
    EXPECT_EQ(change(*this, forced, "Abcdef-1"), PAM_SUCCESS);
}

// 21 changes run through a history ring of 20 slots. `h_head` is "1" after the first change, "0"
// after the 20th and "1" again after the 21st.
TEST_F(PamQrvTest, ChangeStoresHashRecordHistoryAndAudit)
{
    tree.put("usersconfig.passwords.password_age", "10");
    serve();
    for (int i = 0; i < 21; ++i) {
        auto t = start();
        const std::string password = "Changed-" + std::to_string(i);
        ASSERT_EQ(change(*this, t, password), PAM_SUCCESS) << i;
        const auto s = stored();
        const auto hash = s.get<std::string>("users.616c696365.password");
        ASSERT_EQ(hash.substr(0, 3), "$5$");
        // The stored hash verifies with the standard tool and the same salt.
        EXPECT_EQ(pam_testing::openssl_sha256_crypt(password, hash.substr(3, 16)), hash);
        // The `salt` field is expected to equal the whole new hash string.
        EXPECT_EQ(s.get<std::string>("users.616c696365.salt"), hash);
        EXPECT_EQ(s.get<std::string>("users.616c696365.reset"), "false");
        // `password_age` 10 sets the expiry to ten days from today, and `lastchange` records
        // today.
        EXPECT_EQ(s.get<std::string>("users.616c696365.date"), day(10));
        EXPECT_EQ(s.get<std::string>("users.616c696365.lastchange"), day(0));
        EXPECT_EQ(s.get<std::string>("usershistory.616c696365.h_head"), std::to_string((i + 1) % 20));
    }
    const auto s = stored();
    // Slot 0 was written first (the original record) and again at the 21st change.
    EXPECT_NE(s.get<std::string>("usershistory.616c696365.0.password"), m_hash);
    EXPECT_EQ(s.get<std::string>("usershistory.616c696365.1.password").substr(0, 3), "$5$");
    // The change must also append an audit record naming the event, the user and its uid.
    const std::string audit = pam_testing::read_file(m_audit);
    EXPECT_NE(audit.find("event=PASSWD_CHANGE"), std::string::npos);
    EXPECT_NE(audit.find("user=alice uid=1000"), std::string::npos);
}

TEST_F(PamQrvTest, PasswordAgePastTheCalendarStoresNothing)
{
    // Both extreme ages push the expiry past the calendar. The change is refused and the record
    // and history stay as seeded.
    for (const char* age : {"2147483647", "-2147483648"}) {
        SCOPED_TRACE(age);
        tree.put("usersconfig.passwords.password_age", age);
        serve();
        auto t = start();
        EXPECT_EQ(change(*this, t, "Abcdef-1"), PAM_CRED_ERR);
        const auto s = stored();
        EXPECT_EQ(s.get<std::string>("users.616c696365.password"), m_hash);
        EXPECT_EQ(s.get<std::string>("users.616c696365.date"), "2099-Jan-01");
        EXPECT_FALSE(s.get_child_optional("usershistory.616c696365"));
        // Drops the daemon before the next iteration calls `serve()` again.
        m_daemon.reset();
    }
}

TEST_F(PamQrvTest, ChangeForAUserWithoutRecordWritesNoHistory)
{
    serve();
    auto t = start("carol");
    EXPECT_EQ(change(*this, t, "Abcdef-1"), PAM_SUCCESS);
    const auto s = stored();
    // The fixture seeds no record under this key, so the change created it with exactly five
    // fields.
    const auto record = s.get_child("users.6361726f6c");
    EXPECT_EQ(record.size(), 5u);
    // With no `password_age` configured the expiry is six months from today.
    EXPECT_EQ(record.get<std::string>("date"),
              boost::gregorian::to_simple_string(boost::gregorian::day_clock::local_day() + boost::gregorian::months(6)));
    EXPECT_FALSE(s.get_child_optional("usershistory.6361726f6c"));
}

TEST_F(PamQrvTest, ConcurrentChangesLoseNoHistoryEntry)
{
    // Each of four forked children changes the password once. Afterwards `h_head` must be 4 with
    // slots 0 to 3 present, so no concurrent update overwrote another.
    serve();
    // The forked children run whole PAM transactions, which is safe only
    // while no other thread could hold a lock at fork time: nothing here
    // starts one (the cache stand-in is a separate process).
    int tasks = 0;
    if (DIR* d = opendir("/proc/self/task")) {
        while (dirent* e = readdir(d)) {
            // Skips the "." and ".." entries, leaving one entry per thread.
            tasks += e->d_name[0] != '.';
        }
        closedir(d);
    }
    ASSERT_EQ(tasks, 1);
    constexpr int kChanges = 4;
    std::vector<pid_t> children;
    for (int i = 0; i < kChanges; ++i) {
        const pid_t pid = fork();
        if (pid == 0) {
            auto t = start();
            const int rc = change(*this, t, "Parallel-" + std::to_string(i));
            // Ends the transaction explicitly, because `_exit` runs no destructors.
            t.reset();
            _exit(rc == PAM_SUCCESS ? 0 : 1);
        }
        children.push_back(pid);
    }
    for (pid_t pid : children) {
        int status = 0;
        waitpid(pid, &status, 0);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    const auto s = stored();
    EXPECT_EQ(s.get<std::string>("usershistory.616c696365.h_head"), std::to_string(kChanges));
    for (int slot = 0; slot < kChanges; ++slot) {
        EXPECT_TRUE(s.get_child_optional("usershistory.616c696365." + std::to_string(slot))) << slot;
    }
}

}  // namespace

namespace {

// Builds a service whose password stack runs libpam_qrv and then the probe module, which writes
// the `PAM_AUTHTOK` it sees to the token file.
TEST_F(PamQrvTest, TheNewTokenReachesTheModulesAfterThisOne)
{
    // A probe module after libpam_qrv in the password stack records the
    // PAM_AUTHTOK item it sees: it must still be the new password.
    pam_testing::write_file(m_dir + "/qrv-chain",
                            "password required " ZQ_BINARY_DIR "/pam/qrv/libpam_qrv.so\n"
                            "password required " ZQ_BINARY_DIR "/pam/qrv/libpam_qrv_token_probe.so " + m_dir + "/token\n");
    serve();
    auto t = start("alice", "qrv-chain");
    t->answers = {"Abcdef-1", "Abcdef-1"};
    ASSERT_EQ(pam_chauthtok(t->handle(), 0), PAM_SUCCESS);
    EXPECT_EQ(pam_testing::read_file(m_dir + "/token"), "Abcdef-1");
}

}  // namespace

namespace {

// What a password change run by an ordinary user saw.
struct UserRun {
    // Stays -1 when the child sent no report, for example when it could not switch uid.
    int rc = -1;
    Strings prompts;  // the texts asked for, in order
    Strings infos;
};

// Used for the change-path checks of a caller that is not root. `run_as_user` sets
// `m_cannot_switch` when the child cannot take uid 1000, and each test checks that flag right
// after the run.
class PamQrvUserChangeTest : public PamQrvTest {
protected:
    // Runs the operations in a child whose real uid is an ordinary user's while
    // the effective uid stays root, as in a set-user-id passwd that user started.
    // Skips when uids cannot be switched here.
    UserRun run_as_user(const char* user, const Strings& answers, bool authenticate_first, int conversation = PAM_SUCCESS)
    {
        // Counts this process's threads as in the concurrency test. The child runs PAM code after
        // `fork`, so only one thread may exist.
        int tasks = 0;
        if (DIR* d = opendir("/proc/self/task")) {
            while (dirent* e = readdir(d)) {
                tasks += e->d_name[0] != '.';
            }
            closedir(d);
        }
        EXPECT_EQ(tasks, 1) << "the child would run PAM code after fork";
        int out[2];
        EXPECT_EQ(pipe(out), 0);
        const pid_t pid = fork();
        if (pid == 0) {
            close(out[0]);
            // `setresuid(1000, 0, 0)` sets the real uid to 1000 and keeps effective and saved uid
            // 0. Exit code 77 tells the parent the switch is not possible here.
            if (setresuid(1000, 0, 0) != 0 || getuid() != 1000) {
                _exit(77);
            }
            std::string report;
            {
                // The transaction lives in this block, so it is closed before the report is
                // written and the child exits.
                auto t = start(user);
                t->answers = answers;
                if (authenticate_first) {
                    pam_authenticate(t->handle(), 0);
                }
                // Set after the optional authentication, so only the change's own conversation
                // returns this result.
                t->conversation_result = conversation;
                const int rc = pam_chauthtok(t->handle(), 0);
                // Report format: the return code on the first line, then one line per shown
                // message prefixed "I " for info and "P " otherwise.
                report = std::to_string(rc) + "\n";
                for (const auto& m : t->shown) {
                    report += (m.style == PAM_TEXT_INFO ? "I " : "P ") + m.text + "\n";
                }
            }
            // A short write counts as failure, because a truncated report would parse into wrong
            // prompts.
            const bool sent = write(out[1], report.data(), report.size()) == static_cast<ssize_t>(report.size());
            _exit(sent ? 0 : 1);
        }
        // Closing the parent's write end lets `read` reach end of file once the child exits.
        close(out[1]);
        std::string text;
        char buf[512];
        ssize_t n;
        while ((n = read(out[0], buf, sizeof buf)) > 0) {
            text.append(buf, static_cast<std::size_t>(n));
        }
        close(out[0]);
        int status = 0;
        waitpid(pid, &status, 0);
        UserRun run;
        // Marks the fixture and returns the default run. Callers must check
        // `SKIP_WITHOUT_UID_SWITCH()` before trusting it.
        if (WIFEXITED(status) && WEXITSTATUS(status) == 77) {
            m_cannot_switch = true;
            return run;
        }
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
        std::istringstream lines(text);
        std::string line;
        if (std::getline(lines, line)) {
            // The first line is the return code, and the remaining lines are split by their
            // one-letter prefix.
            run.rc = std::stoi(line);
        }
        while (std::getline(lines, line)) {
            (line[0] == 'I' ? run.infos : run.prompts).push_back(line.substr(2));
        }
        return run;
    }

    bool m_cannot_switch = false;
};

// Only meaningful after `run_as_user`, which is the one place `m_cannot_switch` is set.
#define SKIP_WITHOUT_UID_SWITCH()                                         \
    if (m_cannot_switch) {                                                \
        GTEST_SKIP() << "cannot take another real uid here";             \
    }

const char* const kCurrent = "Current password:";
const char* const kNew = "Please enter new password:";
const char* const kAgain = "Please enter new password again:";

// A correct current password leads on to the two new-password prompts. Any other answer, no
// answer, or an unknown user stops after the current-password prompt with `PAM_AUTHTOK_ERR`.
TEST_F(PamQrvUserChangeTest, OrdinaryCallerMustGiveTheCurrentPassword)
{
    const struct {
        const char* name;
        const char* user;
        Strings answers;
        int expected;
        Strings prompts;
    } cases[] = {
        {"right", "alice", {"Secret-12", "New-Secret-34", "New-Secret-34"}, PAM_SUCCESS, {kCurrent, kNew, kAgain}},
        {"wrong", "alice", {"Secret-13", "New-Secret-34", "New-Secret-34"}, PAM_AUTHTOK_ERR, {kCurrent}},
        {"prefix of the right one", "alice", {"Secret-1", "New-Secret-34", "New-Secret-34"}, PAM_AUTHTOK_ERR, {kCurrent}},
        {"no answer", "alice", {}, PAM_AUTHTOK_ERR, {kCurrent}},
        {"unknown user", "bob", {"Secret-12", "New-Secret-34", "New-Secret-34"}, PAM_AUTHTOK_ERR, {kCurrent}},
    };
    serve();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto run = run_as_user(c.user, c.answers, false);
        SKIP_WITHOUT_UID_SWITCH();
        EXPECT_EQ(run.rc, c.expected);
        EXPECT_EQ(run.prompts, c.prompts);
        const auto hash = stored().get<std::string>("users.616c696365.password");
        if (c.expected == PAM_SUCCESS) {
            EXPECT_EQ(pam_testing::openssl_sha256_crypt("New-Secret-34", hash.substr(3, 16)), hash);
            // Restores the seeded password so the next case again has Secret-12 as the current
            // one.
            tree.put("users.616c696365.password", m_hash);
            tree.put("users.616c696365.salt", "$5$saltsalt");
            save();
        } else {
            EXPECT_EQ(hash, m_hash);
        }
    }
}

TEST_F(PamQrvUserChangeTest, PasswordsOffRefusesTheChange)
{
    // With `cac.nopasswords` set, even a correct current password does not allow the change.
    tree.put("cac.nopasswords", "true");
    serve();
    const auto run = run_as_user("alice", {"Secret-12", "New-Secret-34", "New-Secret-34"}, false);
    SKIP_WITHOUT_UID_SWITCH();
    EXPECT_EQ(run.rc, PAM_AUTHTOK_ERR);
    EXPECT_EQ(stored().get<std::string>("users.616c696365.password"), m_hash);
}

TEST_F(PamQrvUserChangeTest, AuthenticationInTheSameHandleStandsForTheCurrentPassword)
{
    serve();
    // A successful `pam_authenticate` in the same handle replaces the current-password prompt.
    auto run = run_as_user("alice", {"Secret-12", "New-Secret-34", "New-Secret-34"}, true);
    SKIP_WITHOUT_UID_SWITCH();
    EXPECT_EQ(run.rc, PAM_SUCCESS);
    EXPECT_EQ(run.prompts, (Strings{"Please enter password:", kNew, kAgain}));

    // A failed authentication proves nothing: the current password is asked.
    tree.put("users.616c696365.password", m_hash);
    save();
    // Secret-13 fails authentication, Secret-12 then answers the current-password prompt, and the
    // last two answers set the new password.
    run = run_as_user("alice", {"Secret-13", "Secret-12", "Other-Secret-56", "Other-Secret-56"}, true);
    EXPECT_EQ(run.rc, PAM_SUCCESS);
    EXPECT_EQ(run.prompts, (Strings{"Please enter password:", kCurrent, kNew, kAgain}));
    const auto hash = stored().get<std::string>("users.616c696365.password");
    EXPECT_EQ(pam_testing::openssl_sha256_crypt("Other-Secret-56", hash.substr(3, 16)), hash);

    // Failing both authentication and the current-password prompt ends with `PAM_AUTHTOK_ERR`
    // before any new password is asked.
    run = run_as_user("alice", {"Secret-13", "Secret-13"}, true);
    EXPECT_EQ(run.rc, PAM_AUTHTOK_ERR);
    EXPECT_EQ(run.prompts, (Strings{"Please enter password:", kCurrent}));
}

TEST_F(PamQrvUserChangeTest, TheCurrentPasswordCountsAsTheOldOne)
{
    tree.put("usersconfig.passwords.min_changed_characters", "3");
    serve();
    // The current-password answer Secret-12 becomes the old password, and Secret-34 differs from
    // it by 2 characters, below 3.
    const auto run = run_as_user("alice", {"Secret-12", "Secret-34", "Secret-34"}, false);
    SKIP_WITHOUT_UID_SWITCH();
    EXPECT_EQ(run.rc, PAM_CRED_ERR);
    EXPECT_EQ(run.infos, Strings{"At least 3 characters must change"});
}

TEST_F(PamQrvUserChangeTest, ConversationAgainGivesIncomplete)
{
    serve();
    // The conversation returns `PAM_CONV_AGAIN` at the current-password prompt, and the change
    // reports `PAM_INCOMPLETE`.
    const auto run = run_as_user("alice", {}, false, PAM_CONV_AGAIN);
    SKIP_WITHOUT_UID_SWITCH();
    EXPECT_EQ(run.rc, PAM_INCOMPLETE);
    EXPECT_EQ(run.prompts, Strings{kCurrent});
}

}  // namespace
