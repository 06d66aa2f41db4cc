/*
 * Drives the qrv PAM module end to end through libpam. serve() starts the daemon that hands out
 * the tree, and start() opens a handle whose scripted conversation replays answers. The handle
 * records each prompt in shown, and infos() lists the info messages. Tests edit tree to shape the
 * stored users before serving, or publish later edits with save(). Cases cover password checks,
 * the PAM_AUTHTOK fallback, daemon faults, account expiry and reset, and the session message.
 */
#include "pam/qrv/tests/pam_qrv_fixture.h"

#include <security/pam_modules.h>

#include "zq_test_paths.h"

namespace {

using Strings = std::vector<std::string>;

// Every case must see exactly one echo-off password prompt, even for an unknown user or a missing
// or empty answer, so the prompt itself does not reveal who exists.
TEST_F(PamQrvTest, AuthenticateTable)
{
    struct Case {
        const char* name;
        const char* user;
        const char* password;  // null: no answer
        int expected;
    };
    const Case cases[] = {
        {"right password", "alice", "Secret-12", PAM_SUCCESS},
        {"wrong password", "alice", "Secret-13", PAM_AUTH_ERR},
        {"prefix of the password", "alice", "Secret-1", PAM_AUTH_ERR},
        {"unknown user", "bob", "Secret-12", PAM_AUTH_ERR},
        {"no answer", "alice", nullptr, PAM_AUTH_ERR},
        {"empty password", "alice", "", PAM_AUTH_ERR},
    };
    serve();
    for (const auto& c : cases) {
        auto t = start(c.user);
        // A null password leaves answers unset, so the conversation has nothing to reply.
        if (c.password != nullptr) {
            t->answers = {c.password};
        }
        EXPECT_EQ(pam_authenticate(t->handle(), 0), c.expected) << c.name;
        ASSERT_EQ(t->shown.size(), 1u) << c.name;
        EXPECT_EQ(t->shown[0].style, PAM_PROMPT_ECHO_OFF);
        EXPECT_EQ(t->shown[0].text, "Please enter password:");
    }
}

TEST_F(PamQrvTest, AsksForTheUserNameWhenNoneIsSet)
{
    serve();
    // With no PAM_USER set, the module first asks with an echo-on "Username:" prompt and stores
    // the reply as the user.
    auto t = start(nullptr);
    t->answers = {"alice", "Secret-12"};
    EXPECT_EQ(pam_authenticate(t->handle(), 0), PAM_SUCCESS);
    ASSERT_EQ(t->shown.size(), 2u);
    EXPECT_EQ(t->shown[0].style, PAM_PROMPT_ECHO_ON);
    EXPECT_EQ(t->shown[0].text, "Username:");
    EXPECT_EQ(t->shown[1].style, PAM_PROMPT_ECHO_OFF);
    const void* user = nullptr;
    ASSERT_EQ(pam_get_item(t->handle(), PAM_USER, &user), PAM_SUCCESS);
    EXPECT_STREQ(static_cast<const char*>(user), "alice");
}

TEST_F(PamQrvTest, StoredHashLongerThanTheComputedOneNeverMatches)
{
    // Appending to the real hash checks that the comparison covers the whole stored string, not
    // just the computed hash's length.
    tree.put("users.616c696365.password", m_hash + "extra");
    serve();
    auto t = start();
    t->answers = {"Secret-12"};
    EXPECT_EQ(pam_authenticate(t->handle(), 0), PAM_AUTH_ERR);
}

TEST_F(PamQrvTest, EmptyStoredHashAndStarSaltNeverMatch)
{
    // Whenever the setting yields no hash, password_matches' empty-hash check keeps an empty
    // stored hash from matching.
    tree.put("users.616c696365.password", "");
    tree.put("users.616c696365.salt", "");
    tree.put("users.626f62.password", "*");
    tree.put("users.626f62.salt", "*");
    serve();
    for (const char* user : {"alice", "bob"}) {
        auto t = start(user);
        t->answers = {""};
        EXPECT_EQ(pam_authenticate(t->handle(), 0), PAM_AUTH_ERR) << user;
    }
}

TEST_F(PamQrvTest, NoPasswordsRefusesAndStoresNoOldPassword)
{
    tree.put("cac.nopasswords", "true");
    // "Secret-12" to "Secret-34" is edit distance 2, under the limit of 3, so a passing change
    // shows no old password was kept.
    tree.put("usersconfig.passwords.min_changed_characters", "3");
    serve();
    auto t = start();
    t->answers = {"Secret-12", "Secret-34", "Secret-34"};
    EXPECT_EQ(pam_authenticate(t->handle(), 0), PAM_AUTH_ERR);
    // With an "old password" item this change would be one character short.
    EXPECT_EQ(pam_chauthtok(t->handle(), 0), PAM_SUCCESS);
    EXPECT_TRUE(t->infos().empty());
}

TEST_F(PamQrvTest, ConversationAgainGivesIncomplete)
{
    serve();
    auto t = start();
    // A conversation that asks to be called again surfaces as PAM_INCOMPLETE rather than as a
    // failure.
    t->conversation_result = PAM_CONV_AGAIN;
    EXPECT_EQ(pam_authenticate(t->handle(), 0), PAM_INCOMPLETE);
}

TEST_F(PamQrvTest, NoAnswersAndNoTokenFailAuthentication)
{
    serve();
    auto t = start();
    // With no answer and no PAM_AUTHTOK set, there is no password to check.
    t->answer_nothing = true;
    EXPECT_EQ(pam_authenticate(t->handle(), 0), PAM_AUTH_ERR);
}

TEST_F(PamQrvTest, PasswordFromTheTokenItemWhenTheConversationGivesNone)
{
    // A module before libpam_qrv has set PAM_AUTHTOK; the conversation hands
    // back no answer array, or fails.
    tree.put("usersconfig.passwords.min_changed_characters", "3");
    serve();
    const struct {
        const char* token;
        int conversation;
        int expected;
    } cases[] = {
        {"Secret-12", PAM_SUCCESS, PAM_SUCCESS},
        {"Secret-13", PAM_SUCCESS, PAM_AUTH_ERR},
        {"Secret-1", PAM_SUCCESS, PAM_AUTH_ERR},
        {"Secret-12", PAM_CONV_ERR, PAM_SUCCESS},
        {"Secret-13", PAM_CONV_ERR, PAM_AUTH_ERR},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.token) + (c.conversation == PAM_SUCCESS ? " (no answers)" : " (conversation fails)"));
        // Rewritten for each case, so the probe module ahead of libpam_qrv sets PAM_AUTHTOK to
        // this case's token.
        pam_testing::write_file(m_dir + "/qrv-token",
                                "auth required " ZQ_BINARY_DIR "/pam/qrv/libpam_qrv_token_probe.so set=" +
                                    std::string(c.token) +
                                    "\n"
                                    "auth required " ZQ_BINARY_DIR "/pam/qrv/libpam_qrv.so\n"
                                    "password required " ZQ_BINARY_DIR "/pam/qrv/libpam_qrv.so\n");
        auto t = start("alice", "qrv-token");
        // Exactly one way of giving no answer is active per case: an empty answer array with
        // success, or a failing conversation.
        t->answer_nothing = c.conversation == PAM_SUCCESS;
        t->conversation_result = c.conversation;
        EXPECT_EQ(pam_authenticate(t->handle(), 0), c.expected);
        ASSERT_EQ(t->shown.size(), 1u);
        EXPECT_EQ(t->shown[0].text, "Please enter password:");
        // The token's text became the "old password" the change is measured against.
        t->answer_nothing = false;
        t->conversation_result = PAM_SUCCESS;
        t->answers = {"Secret-34", "Secret-34"};
        t->shown.clear();
        // "Secret-12" (two substitutions) and "Secret-1" (one substitution, one insertion) are
        // both distance 2 from "Secret-34". Each case therefore fails the minimum of 3, whether or
        // not its authentication matched.
        EXPECT_EQ(pam_chauthtok(t->handle(), PAM_CHANGE_EXPIRED_AUTHTOK), PAM_CRED_ERR);
        EXPECT_EQ(t->infos(), Strings{"At least 3 characters must change"});
    }
}

TEST_F(PamQrvTest, DaemonDownOrFaultyGivesSystemError)
{
    // Each fault mode is served in turn and the daemon reset afterwards; authentication, account
    // and session must all report PAM_SYSTEM_ERR.
    for (const char* fault : {"close", "zero", "badjson"}) {
        serve(fault);
        auto t = start();
        t->answers = {"Secret-12"};
        EXPECT_EQ(pam_authenticate(t->handle(), 0), PAM_SYSTEM_ERR) << fault;
        EXPECT_EQ(pam_acct_mgmt(t->handle(), 0), PAM_SYSTEM_ERR) << fault;
        EXPECT_EQ(pam_open_session(t->handle(), 0), PAM_SYSTEM_ERR) << fault;
        m_daemon.reset();
    }
    // After the last reset no daemon runs at all.
    auto t = start();
    t->answers = {"Secret-12"};
    EXPECT_EQ(pam_authenticate(t->handle(), 0), PAM_SYSTEM_ERR) << "no daemon";
}

TEST_F(PamQrvTest, AccountTable)
{
    struct Case {
        const char* name;
        const char* uid;
        const char* reset;
        std::string date;
        int expected;
        Strings infos;
    };
    // A date of day(0) already counts as expired, and reset plus expiry shows both messages, the
    // reset message first.
    const Case cases[] = {
        {"valid", "1000", "false", day(1), PAM_SUCCESS, {}},
        {"expires today", "1000", "false", day(0), PAM_NEW_AUTHTOK_REQD, {"Password has expired"}},
        {"expired", "1000", "false", day(-5), PAM_NEW_AUTHTOK_REQD, {"Password has expired"}},
        {"forced reset", "1000", "true", day(30), PAM_NEW_AUTHTOK_REQD, {"Password reset forced by administrator"}},
        {"reset and expired", "0", "true", day(-1), PAM_NEW_AUTHTOK_REQD,
         {"Password reset forced by administrator", "Password has expired"}},
        {"API user ignores reset", "4", "true", day(30), PAM_SUCCESS, {}},
        {"unreadable date", "1000", "false", "someday", PAM_AUTH_ERR, {}},
        {"unreadable uid", "x", "false", day(1), PAM_AUTH_ERR, {}},
    };
    for (const auto& c : cases) {
        tree.put("users.616c696365.uid", c.uid);
        tree.put("users.616c696365.reset", c.reset);
        tree.put("users.616c696365.date", c.date);
        save();
        // The daemon starts only for the first case; later cases depend on save() to publish the
        // changed tree.
        if (!m_daemon) {
            serve();
        }
        auto t = start();
        EXPECT_EQ(pam_acct_mgmt(t->handle(), 0), c.expected) << c.name;
        EXPECT_EQ(t->infos(), c.infos) << c.name;
    }
    auto t = start("nobody");
    // A user absent from the image passes the account check.
    EXPECT_EQ(pam_acct_mgmt(t->handle(), 0), PAM_SUCCESS) << "user missing from the image";
}

TEST_F(PamQrvTest, SessionShowsTheMessageOfTheDayUnlessSilent)
{
    // The % signs check that the message is shown verbatim, not used as a printf format.
    tree.put("motd", "Welcome 100% %s");
    serve();
    auto t = start();
    EXPECT_EQ(pam_open_session(t->handle(), 0), PAM_SUCCESS);
    EXPECT_EQ(t->infos(), Strings{"Welcome 100% %s"});
    EXPECT_EQ(pam_close_session(t->handle(), 0), PAM_SUCCESS);
    EXPECT_EQ(pam_setcred(t->handle(), PAM_ESTABLISH_CRED), PAM_SUCCESS);

    // Silent: nothing shown and the cache is not asked (it is gone).
    m_daemon.reset();
    auto silent = start();
    EXPECT_EQ(pam_open_session(silent->handle(), PAM_SILENT), PAM_SUCCESS);
    EXPECT_TRUE(silent->shown.empty());
}

}  // namespace
