/*
 * Test-support helpers for the media tests: running one test in a fresh copy of the program, plus
 * temporary-directory and file utilities. A global gtest environment, registered at static
 * initialisation, builds the default media environment before any test runs. It skips that step
 * when the ZQ_MEDIA_FRESH_TEST variable is set. run_fresh sets that variable to the test name and
 * re-executes this binary filtered to Fresh.<name>. Inside the child, in_fresh compares the
 * variable with the name, so each Fresh test runs only there and skips itself in the normal run.
 */
#include "media/media_common/tests/test_support.h"

#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <sstream>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "media/media_common/media_environment/media_environment.h"

extern char** environ;

namespace {

const char* kFreshVariable = "ZQ_MEDIA_FRESH_TEST";

// Every test of this program (but a fresh child) works in one built default
// environment, made before any test creates a block allocator of its own.
class DefaultEnvironment : public ::testing::Environment
{
public:
    void SetUp() override
    {
        // In the child started by run_fresh, the default environment is left unbuilt so the Fresh
        // test sees untouched process state.
        if (getenv(kFreshVariable) == nullptr)
            zq_media_get_default_media_environment();
    }
};

// The environment is registered during static initialisation, so it exists before RUN_ALL_TESTS
// calls its SetUp.
const auto* g_registered = ::testing::AddGlobalTestEnvironment(new DefaultEnvironment);

} // namespace

bool in_fresh(const char* name)
{
    const char* value = getenv(kFreshVariable);
    return value != nullptr && strcmp(value, name) == 0;
}

ChildResult run_fresh(const std::string& name, const std::vector<std::string>& extra_env, const std::string& cwd)
{
    std::vector<std::string> entries;
    // Every variable whose entry starts with the fresh-variable name is dropped, so a nested run
    // carries only the new name.
    for (char** e = environ; *e != nullptr; e++) {
        if (strncmp(*e, kFreshVariable, strlen(kFreshVariable)) != 0)
            entries.push_back(*e);
    }
    entries.push_back(std::string(kFreshVariable) + "=" + name);
    for (const std::string& e : extra_env)
        entries.push_back(e);
    std::vector<char*> envp;
    for (std::string& e : entries)
        envp.push_back(e.data());
    envp.push_back(nullptr);
    std::string filter = "--gtest_filter=Fresh." + name;
    char self[4096];
    const ssize_t n = readlink("/proc/self/exe", self, sizeof(self) - 1);
    ChildResult result;
    // If readlink or pipe fails, the default result is returned: not exited, code -1, no output.
    if (n <= 0)
        return result;
    self[n] = '\0';
    std::vector<char*> argv = {self, filter.data(), nullptr};
    int fds[2];
    // O_CLOEXEC keeps the pipe ends out of the executed program; the dup2 copies on descriptors 1
    // and 2 do not inherit the flag.
    if (pipe2(fds, O_CLOEXEC) != 0)
        return result;
    const pid_t pid = fork();
    if (pid == 0) {
        dup2(fds[1], 1);
        dup2(fds[1], 2);
        if (!cwd.empty() && chdir(cwd.c_str()) != 0)
            _exit(126);
        execve(self, argv.data(), envp.data());
        _exit(127);
    }
    // The parent must close its own write end, or the read loop would never see end of file.
    close(fds[1]);
    char buffer[4096];
    ssize_t got;
    while ((got = read(fds[0], buffer, sizeof(buffer))) > 0)
        result.output.append(buffer, size_t(got));
    close(fds[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    result.exited = WIFEXITED(status);
    // The code holds the exit status after a normal exit and the signal number after a kill.
    result.code = result.exited ? WEXITSTATUS(status) : WTERMSIG(status);
    return result;
}

std::string make_temp_dir()
{
    char pattern[] = "/tmp/zq_media_test_XXXXXX";
    const char* dir = mkdtemp(pattern);
    // An empty string is returned when mkdtemp fails.
    return dir != nullptr ? std::string(dir) : std::string();
}

void remove_tree(const std::string& path)
{
    // Only paths under the temporary-directory prefix are removed, so rm -rf cannot reach any
    // other path.
    if (path.rfind("/tmp/zq_media_test_", 0) != 0)
        return;
    std::string command = "rm -rf '" + path + "'";
    // The status of system is not used; the empty branch only consumes it.
    if (system(command.c_str()) != 0) {
    }
}

std::string read_text_file(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

void write_text_file(const std::string& path, const std::string& text)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
}
