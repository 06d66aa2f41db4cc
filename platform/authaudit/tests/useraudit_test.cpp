#include "platform/authaudit/useraudit.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include <unistd.h>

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
