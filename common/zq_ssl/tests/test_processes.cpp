/*
 * Process and file helpers for the tests. runCommand forks and execs a program, feeds it optional
 * input through a pipe, and waits for it, collecting its output in a temporary file. startProcess
 * runs a program in the background with a log file, and stopProcess sends it SIGTERM and reaps it.
 * The wait helpers poll a loopback port or a file every 20 ms until a deadline.
 */
#include "test_processes.h"

#include "cmake/zq_test_ports.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

namespace zq_ssl_test
{
namespace
{
// The pointers point into the caller's strings, so they stay valid only while that vector is alive
// and unchanged. The trailing nullptr is required by execvp.
std::vector<char*> argv(const std::vector<std::string>& arguments)
{
    std::vector<char*> result;
    for (const std::string& argument : arguments)
        result.push_back(const_cast<char*>(argument.c_str()));
    result.push_back(nullptr);
    return result;
}

sockaddr_in loopback(uint16_t port)
{
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return address;
}
} // namespace

int runCommand(const std::vector<std::string>& arguments, std::string* output, const std::string& input)
{
    // Output goes to a file rather than a pipe, so a child writing much output cannot block while
    // the parent waits for it to exit; the file is read only after waitpid.
    char out_template[] = "/tmp/zq_ssl_cmd_XXXXXX";
    const int out_fd = mkstemp(out_template);
    if (out_fd < 0)
        return -1;
    int in_pipe[2];
    if (pipe(in_pipe) != 0)
        return -1;
    std::vector<char*> args = argv(arguments);
    const pid_t pid = fork();
    if (pid == 0)
    {
        dup2(in_pipe[0], 0);
        // The child drops the write end, so it sees end of input once the parent closes its copy.
        close(in_pipe[1]);
        dup2(out_fd, 1);
        dup2(out_fd, 2);
        execvp(args[0], args.data());
        // If execvp returns, the child leaves through _exit, which skips the atexit handlers and
        // stdio buffers it inherited.
        _exit(127);
    }
    close(in_pipe[0]);
    if (!input.empty())
        (void)!write(in_pipe[1], input.data(), input.size());
    close(in_pipe[1]);
    int status = 0;
    waitpid(pid, &status, 0);
    close(out_fd);
    if (output != nullptr)
        *output = readFile(out_template);
    unlink(out_template);
    // A child ended by a signal gives -1.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

pid_t startProcess(const std::vector<std::string>& arguments, const std::string& log_file)
{
    std::vector<char*> args = argv(arguments);
    const pid_t pid = fork();
    if (pid == 0)
    {
        // Standard input comes from /dev/null, and the log is truncated, so text from an earlier
        // run cannot satisfy waitForText.
        const int null_fd = open("/dev/null", O_RDONLY);
        const int log_fd = open(log_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        dup2(null_fd, 0);
        dup2(log_fd, 1);
        dup2(log_fd, 2);
        execvp(args[0], args.data());
        _exit(127);
    }
    return pid;
}

void stopProcess(pid_t pid)
{
    // Non-positive pids, including the -1 from a failed fork or an unset field, are ignored.
    if (pid <= 0)
        return;
    kill(pid, SIGTERM);
    int status = 0;
    // Reaping the child keeps it from staying behind as a zombie.
    waitpid(pid, &status, 0);
}

uint16_t freeLoopbackPort()
{
    return ZqTestPorts::freePort();
}

int connectLoopback(uint16_t port)
{
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address = loopback(port);
    if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0)
    {
        // The socket is closed when the connection is refused, so a caller gets only -1 and
        // nothing to release.
        close(fd);
        return -1;
    }
    return fd;
}

bool waitForListener(uint16_t port, int timeout_ms)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (std::chrono::steady_clock::now() < deadline)
    {
        // Each probe opens and at once closes a real connection, which the listener sees.
        const int fd = connectLoopback(port);
        if (fd >= 0)
        {
            close(fd);
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

bool waitForText(const std::string& path, const std::string& text, int timeout_ms)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (std::chrono::steady_clock::now() < deadline)
    {
        // The whole file is reread on each pass; a missing file reads as empty.
        if (readFile(path).find(text) != std::string::npos)
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

std::string readFile(const std::string& path)
{
    // A file that cannot be opened gives an empty string.
    std::ifstream file(path, std::ios::binary);
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
}

void writeFile(const std::string& path, const std::string& text)
{
    // The file is truncated first; binary mode keeps the bytes unchanged.
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    file << text;
}
} // namespace zq_ssl_test
