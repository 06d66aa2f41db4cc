/*
 * Tests the banner module through the shared login fixture with one registered service. The cases
 * check the message pam_authenticate shows for different login_warning texts, the result when the
 * conversation fails or the cache is unavailable, and that the other entry points succeed without
 * a cache.
 */
#include "pam/priorlogin/tests/login_module_fixture.h"

#include <security/pam_appl.h>

#include <string>
#include <vector>

#include "zq_test_paths.h"

namespace {

using Strings = std::vector<std::string>;

const char* const kModule = ZQ_BINARY_DIR "/pam/banner/libpam_banner.so";

class BannerTest : public LoginModuleTest {
protected:
    void SetUp() override
    {
        LoginModuleTest::SetUp();
        if (IsSkipped()) {
            return;
        }
        service("banner", kModule);
    }
};

TEST_F(BannerTest, ShowsTheWarningInOneMessage)
{
    serve();
    // The module appends "\n" to every warning, so an empty text shows "\n" and a missing key
    // shows nothing. Percent signs show unchanged because the text is never used as a format.
    const struct {
        const char* name;
        const char* warning; // null: no key
        Strings shown;
    } cases[] = {
        {"plain", "Authorised use only", {"Authorised use only\n"}},
        {"several lines", "Line one\nLine two\n", {"Line one\nLine two\n\n"}},
        {"percent signs stay", "100% %s %n %%", {"100% %s %n %%\n"}},
        {"empty text", "", {"\n"}},
        {"no key", nullptr, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        tree.erase("login_warning");
        if (c.warning != nullptr) {
            tree.put("login_warning", c.warning);
        }
        save();
        auto t = start("banner");
        EXPECT_EQ(pam_authenticate(t->handle(), 0), PAM_SUCCESS);
        EXPECT_EQ(t->infos(), c.shown);
        // shown holds every message of any type, so equal sizes mean only informational messages
        // were sent.
        EXPECT_EQ(t->shown.size(), c.shown.size()); // nothing but informational messages
    }
}

TEST_F(BannerTest, ConversationFailureIsIgnored)
{
    tree.put("login_warning", "Authorised use only");
    serve();
    auto t = start("banner");
    // The module ignores the pam_prompt result, so a failing conversation still gives PAM_SUCCESS.
    t->conversation_result = PAM_CONV_ERR;
    EXPECT_EQ(pam_authenticate(t->handle(), 0), PAM_SUCCESS);
}

TEST_F(BannerTest, NoCacheIsASystemErrorAndShowsNothing)
{
    serve("close");
    auto t = start("banner");
    EXPECT_EQ(pam_authenticate(t->handle(), 0), PAM_SYSTEM_ERR);
    EXPECT_TRUE(t->shown.empty());
}

TEST_F(BannerTest, OtherEntryPointsSucceedWithoutTheCache)
{
    // serve() is not called, so these entry points run with no daemon at all.
    auto t = start("banner"); // no daemon at all
    EXPECT_EQ(pam_setcred(t->handle(), PAM_ESTABLISH_CRED), PAM_SUCCESS);
    EXPECT_EQ(pam_acct_mgmt(t->handle(), 0), PAM_SUCCESS);
    EXPECT_EQ(pam_open_session(t->handle(), 0), PAM_SUCCESS);
    EXPECT_EQ(pam_close_session(t->handle(), 0), PAM_SUCCESS);
    EXPECT_EQ(pam_chauthtok(t->handle(), 0), PAM_SUCCESS);
    EXPECT_TRUE(t->shown.empty());
}

} // namespace
