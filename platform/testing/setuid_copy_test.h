#pragma once
// Checks of the stand-ins inside a set-user-id-root copy of the test program
// started by nobody, where file settings from the environment must be ignored.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include <grp.h>
#include <sched.h>
#include <sys/auxv.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace platform_testing {

// In the copy: confirms the secure mode and hides /var behind an empty private tmpfs,
// so that the fixed place cannot be created. Use under ASSERT_NO_FATAL_FAILURE.
inline void enter_setuid_child_sandbox()
{
    ASSERT_EQ(getauxval(AT_SECURE), 1u);
    ASSERT_EQ(unshare(CLONE_NEWNS), 0);
    ASSERT_EQ(mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr), 0);
    ASSERT_EQ(mount("tmpfs", "/var", "tmpfs", 0, nullptr), 0);
}

// Copies this program as "<name>_tests", set-user-id root, into a fresh directory and runs
// its test `child_filter` as nobody, with `setting`=<that directory>/`file_leaf` in the
// environment. Needs root; the copy must pass.
inline void run_setuid_copy(const std::string& name, const std::string& child_filter, const std::string& setting,
                            const std::string& file_leaf)
{
    std::string tmpl = "/tmp/" + name + "-setuid-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    const std::string dir = tmpl;
    chmod(dir.c_str(), 0711);
    const std::string copy = dir + "/" + name + "_tests";
    std::filesystem::copy_file("/proc/self/exe", copy);
    ASSERT_EQ(chown(copy.c_str(), 0, 0), 0);
    ASSERT_EQ(chmod(copy.c_str(), 04755), 0);
    const std::string marker = setting + "=" + dir + "/" + file_leaf;
    const std::string filter = "--gtest_filter=" + child_filter;

    const pid_t pid = fork();
    if (pid == 0) {
        const gid_t nobody = 65534;
        if (setgroups(0, nullptr) != 0 || setresgid(nobody, nobody, nobody) != 0 ||
            setresuid(nobody, nobody, nobody) != 0) {
            _exit(90);
        }
        const char* argv[] = {copy.c_str(), filter.c_str(), nullptr};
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

}  // namespace platform_testing
