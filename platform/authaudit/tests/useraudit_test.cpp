#include "platform/authaudit/useraudit.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include <filesystem>

#include <grp.h>
#include <sched.h>
#include <sys/auxv.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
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

// Runs inside a set-user-id-root copy of this program started by nobody: the
// file setting must be ignored, so events go to the fixed place, here under an
// empty private /var where it cannot be created.
TEST(UserAuditSetuid, Child)
{
    const char* file = std::getenv("AUTHAUDIT_SETUID_CHILD");
    if (file == nullptr) {
        GTEST_SKIP() << "run by IgnoresTheFileSettingInSetUserIdPrograms";
    }
    ASSERT_EQ(getauxval(AT_SECURE), 1u);
    ASSERT_EQ(unshare(CLONE_NEWNS), 0);
    ASSERT_EQ(mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr), 0);
    ASSERT_EQ(mount("tmpfs", "/var", "tmpfs", 0, nullptr), 0);
    setenv("AUTHAUDIT_FILE", file, 1);
    EXPECT_FALSE(orvel::useraudit::notify(orvel::useraudit::LOCKED, "system", "alice", 1000));
    EXPECT_FALSE(std::filesystem::exists(file));
}

TEST(UserAuditSetuid, IgnoresTheFileSettingInSetUserIdPrograms)
{
    if (geteuid() != 0) {
        GTEST_SKIP() << "needs root to make a set-user-id copy";
    }
    char tmpl[] = "/tmp/authaudit-setuid-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    const std::string dir = tmpl;
    chmod(dir.c_str(), 0711);
    const std::string copy = dir + "/authaudit_tests";
    std::filesystem::copy_file("/proc/self/exe", copy);
    ASSERT_EQ(chown(copy.c_str(), 0, 0), 0);
    ASSERT_EQ(chmod(copy.c_str(), 04755), 0);
    const std::string marker = "AUTHAUDIT_SETUID_CHILD=" + dir + "/events.log";

    const pid_t pid = fork();
    if (pid == 0) {
        const gid_t nobody = 65534;
        if (setgroups(0, nullptr) != 0 || setresgid(nobody, nobody, nobody) != 0 ||
            setresuid(nobody, nobody, nobody) != 0) {
            _exit(90);
        }
        const char* argv[] = {copy.c_str(), "--gtest_filter=UserAuditSetuid.Child", nullptr};
        const char* envp[] = {marker.c_str(), "ASAN_OPTIONS=detect_leaks=0", nullptr};
        execve(copy.c_str(), const_cast<char* const*>(argv), const_cast<char* const*>(envp));
        _exit(91);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    std::filesystem::remove_all(dir);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}
