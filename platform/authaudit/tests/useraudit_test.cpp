#include "platform/authaudit/useraudit.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include <filesystem>

#include <unistd.h>

#include "platform/testing/setuid_copy_test.h"

TEST(UserAuditTest, AppendsOnePrintableLinePerEvent)
{
    char tmpl[] = "/tmp/authaudit-XXXXXX";
    const int fd = mkstemp(tmpl);
    ASSERT_GE(fd, 0);
    close(fd);
    setenv("AUTHAUDIT_FILE", tmpl, 1);
    EXPECT_TRUE(orvel::useraudit::notify(orvel::useraudit::LOCKED, "system", "alice", 1000));
    EXPECT_TRUE(orvel::useraudit::notify(orvel::useraudit::PASSWD_CHANGE, "root", "evil\nevent=ADDED", 7));
    std::ifstream in(tmpl);
    std::stringstream text;
    text << in.rdbuf();
    EXPECT_EQ(text.str(),
              "event=LOCKED actor=system user=alice uid=1000\n"
              "event=PASSWD_CHANGE actor=root user=evil\\x0aevent=ADDED uid=7\n");
    unlink(tmpl);
    setenv("AUTHAUDIT_FILE", "/nonexistent-dir/x", 1);
    EXPECT_FALSE(orvel::useraudit::notify(orvel::useraudit::ADDED, "a", "b", 0));
}

// Runs inside a set-user-id-root copy of this program started by nobody: the
// file setting must be ignored, so events go to the fixed place, here under an
// empty private /var where it cannot be created.
TEST(UserAuditSetuid, Child)
{
    const char* file = std::getenv("AUTHAUDIT_SETUID_CHILD");
    if (file == nullptr) {
        GTEST_SKIP() << "run by IgnoresTheFileSettingInSetUserIdPrograms";
    }
    ASSERT_NO_FATAL_FAILURE(platform_testing::enter_setuid_child_sandbox());
    setenv("AUTHAUDIT_FILE", file, 1);
    EXPECT_FALSE(orvel::useraudit::notify(orvel::useraudit::LOCKED, "system", "alice", 1000));
    EXPECT_FALSE(std::filesystem::exists(file));
}

TEST(UserAuditSetuid, IgnoresTheFileSettingInSetUserIdPrograms)
{
    if (geteuid() != 0) {
        GTEST_SKIP() << "needs root to make a set-user-id copy";
    }
    platform_testing::run_setuid_copy("authaudit", "UserAuditSetuid.Child", "AUTHAUDIT_SETUID_CHILD", "events.log");
}
