/*
 * Provides the scaffolding for PAM module tests: a private mount namespace with an empty tmpfs
 * over /var, small file helpers, child processes started with a merged environment, and PAM
 * transactions driven through libpam with a scripted conversation. enter_private_var must succeed
 * before make_temp_dir, whose template lies under the /var/yrk tree it creates. ChildProcess forks
 * and execs a program with its stdout on a pipe, optionally waits for a "ready" line, and
 * terminates and reaps the child on destruction. PamTransaction hands libpam its own address as
 * conversation data; converse records every message and answers prompts from the answers list in
 * order.
 */
#include "pam/testing/pam_test_harness.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "zq_test_paths.h"

#ifndef ZQ_CREDCACHE_DAEMON
#error "ZQ_CREDCACHE_DAEMON must name the credential cache stand-in"
#endif

namespace pam_testing {

namespace {

// Returns true only when the whole text went out in one write call, so a failed open or a short
// write both give false.
bool write_proc(const char* path, const std::string& text)
{
    const int fd = ::open(path, O_WRONLY | O_CLOEXEC);
    if (fd < 0) {
        return false;
    }
    // The kernel takes a uid_map or gid_map line only as a single write, so the text is not split.
    const bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    ::close(fd);
    return ok;
}

// Runs argv, returns its standard output.
std::string run_capture(const std::vector<std::string>& args)
{
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) {
        throw std::runtime_error("pipe");
    }
    // Built before fork: the child of a multithreaded process must not allocate.
    std::vector<char*> argv;
    for (const auto& a : args) {
        argv.push_back(const_cast<char*>(a.c_str()));
    }
    argv.push_back(nullptr);
    // In the child, stdout becomes the pipe's write end; execvp searches PATH, and _exit(127) ends
    // a failed exec without running the parent's exit handlers.
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(out[1], 1);
        ::execvp(argv[0], argv.data());
        ::_exit(127);
    }
    ::close(out[1]);
    std::string text;
    char buf[512];
    ssize_t n;
    // Reads until end of file, which arrives only after the parent has closed its copy of the
    // write end and the child has exited or closed stdout.
    while ((n = ::read(out[0], buf, sizeof buf)) > 0) {
        text.append(buf, static_cast<std::size_t>(n));
    }
    ::close(out[0]);
    // The child is reaped but its status is ignored, so a failed exec simply yields an empty
    // string.
    int status = 0;
    ::waitpid(pid, &status, 0);
    return text;
}

}  // namespace

// The outcome is cached in statics, so only the first call does any work. Because state is set to
// -1 before the attempt, a failure is final: a later call returns false with the same reason and
// does not retry.
bool enter_private_var(std::string& why)
{
    static int state = 0;  // 0 untried, 1 inside, -1 failed
    static std::string reason;
    if (state == 0) {
        state = -1;
        const uid_t uid = ::geteuid();
        const gid_t gid = ::getegid();
        // A plain mount namespace needs privilege; the user namespace is the fallback.
        if (::unshare(CLONE_NEWNS) != 0) {
            // Without privilege, a user namespace in which we are root.
            if (::unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0) {
                reason = std::string("unshare: ") + std::strerror(errno);
                why = reason;
                return false;
            }
            // setgroups must be denied before an unprivileged process may write gid_map; each map
            // sends id 0 inside to the caller's one id, e.g. euid 1000 gives "0 1000 1".
            write_proc("/proc/self/setgroups", "deny");
            write_proc("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1");
            write_proc("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1");
        }
        // Making / recursively private keeps the tmpfs mount from propagating back to the parent
        // namespace; the tmpfs hides the real contents of /var.
        if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            ::mount("tmpfs", "/var", "tmpfs", 0, "mode=0755") != 0) {
            reason = std::string("mount: ") + std::strerror(errno);
            why = reason;
            return false;
        }
        // Parents come before children because mkdir does not create intermediate directories;
        // errors are ignored.
        for (const char* dir : {"/var/yrk", "/var/yrk/domain", "/var/yrk/domain/credcache",
                                "/var/yrk/domain/confstore", "/var/yrk/domain/authaudit"}) {
            ::mkdir(dir, 0755);
        }
        state = 1;
    }
    // On success the reason is still empty, so why is cleared.
    why = reason;
    return state == 1;
}

std::string make_temp_dir()
{
    // mkdtemp replaces the XXXXXX in place and creates the directory with mode 0700.
    char tmpl[] = "/var/yrk/test-XXXXXX";
    if (::mkdtemp(tmpl) == nullptr) {
        throw std::runtime_error("mkdtemp failed");
    }
    return tmpl;
}

// Truncates or creates the file; failures are not reported.
void write_file(const std::string& path, const std::string& text)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
}

std::string read_file(const std::string& path)
{
    // A file that cannot be opened gives an empty string, since nothing is inserted into the
    // stream.
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

ChildProcess::ChildProcess(const std::string& program, const std::map<std::string, std::string>& env,
                           bool wait_ready)
{
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) {
        return;
    }
    // The child's environment is built before fork: the child of a
    // multithreaded process must not allocate, so it cannot call setenv.
    std::vector<std::string> entries;
    // An inherited variable is kept unless env overrides its name, which is the text before the
    // first '='. For example, env {CONFSTORE_FILE: x} drops the inherited CONFSTORE_FILE and
    // appends CONFSTORE_FILE=x.
    for (char** e = environ; *e != nullptr; ++e) {
        const std::string entry = *e;
        if (env.count(entry.substr(0, entry.find('='))) == 0) {
            entries.push_back(entry);
        }
    }
    for (const auto& [name, value] : env) {
        entries.push_back(name + "=" + value);
    }
    // envp points into entries, which stays unchanged until execve has copied it.
    std::vector<char*> envp;
    for (auto& entry : entries) {
        envp.push_back(entry.data());
    }
    envp.push_back(nullptr);
    // execve does no PATH search, so program must be a path.
    char* const argv[] = {const_cast<char*>(program.c_str()), nullptr};
    m_pid = ::fork();
    if (m_pid == 0) {
        ::dup2(out[1], 1);
        ::execve(program.c_str(), argv, envp.data());
        ::_exit(127);
    }
    ::close(out[1]);
    // Each poll waits up to 5000 ms for more output, and reading stops on "ready\n", a timeout,
    // end of file or a read error. Output split across reads is joined in seen before the search.
    if (wait_ready && m_pid > 0) {
        std::string seen;
        struct pollfd p{out[0], POLLIN, 0};
        while (seen.find("ready\n") == std::string::npos && ::poll(&p, 1, 5000) > 0) {
            char buf[64];
            const ssize_t n = ::read(out[0], buf, sizeof buf);
            if (n <= 0) {
                break;
            }
            seen.append(buf, static_cast<std::size_t>(n));
        }
        m_ready = seen.find("ready\n") != std::string::npos;
    } else {
        // Without waiting, ready only means that fork succeeded.
        m_ready = m_pid > 0;
    }
    ::close(out[0]);
}

ChildProcess::~ChildProcess()
{
    // waitpid blocks until the child exits after SIGTERM.
    if (m_pid > 0) {
        ::kill(m_pid, SIGTERM);
        int status = 0;
        ::waitpid(m_pid, &status, 0);
    }
}

ChildProcess start_credcache(const std::string& store_file, const std::string& fault, const std::string& request_log)
{
    // CREDCACHE_REQUEST_LOG is passed only when non-empty, so the daemon otherwise does not see it
    // at all.
    std::map<std::string, std::string> env{{"CONFSTORE_FILE", store_file}, {"CREDCACHE_FAULT", fault}};
    if (!request_log.empty()) {
        env["CREDCACHE_REQUEST_LOG"] = request_log;
    }
    // ChildProcess has no copy or move constructor; returning the prvalue relies on guaranteed
    // copy elision.
    return ChildProcess(ZQ_CREDCACHE_DAEMON, env);
}

PamTransaction::PamTransaction(const std::string& confdir, const std::string& service, const char* user)
{
    // this becomes the conversation's data pointer, which is why the class cannot be copied.
    // libpam keeps its own copy of the pam_conv structure, so a local is enough.
    const struct pam_conv conv = {&PamTransaction::converse, this};
    // The service file is read from confdir rather than the system directory; on failure m_pamh
    // may stay null and the code is kept for start_result.
    m_start_rc = pam_start_confdir(service.c_str(), user, &conv, confdir.c_str(), &m_pamh);
}

PamTransaction::~PamTransaction()
{
    // The status passed to pam_end reaches the modules' cleanup functions.
    if (m_pamh != nullptr) {
        pam_end(m_pamh, PAM_SUCCESS);
    }
}

std::vector<std::string> PamTransaction::infos() const
{
    std::vector<std::string> texts;
    for (const auto& m : shown) {
        if (m.style == PAM_TEXT_INFO) {
            texts.push_back(m.text);
        }
    }
    return texts;
}

int PamTransaction::converse(int n, const struct pam_message** msg, struct pam_response** resp, void* data)
{
    auto* self = static_cast<PamTransaction*>(data);
    for (int i = 0; i < n; ++i) {
        // Messages are recorded before the failure check, so tests see prompts even when the
        // conversation fails; a null text is stored as empty.
        self->shown.push_back({msg[i]->msg_style, msg[i]->msg != nullptr ? msg[i]->msg : ""});
    }
    if (self->conversation_result != PAM_SUCCESS) {
        return self->conversation_result;
    }
    if (self->answer_nothing) {
        *resp = nullptr;
        return PAM_SUCCESS;
    }
    // calloc zeroes the array, so non-prompt messages and unanswered prompts get a null resp.
    // libpam releases the array and the strings with free, hence calloc and strdup. m_next_answer
    // persists across calls: with answers {"pw"} and two prompts, the first gets "pw" and the
    // second null.
    auto* answers = static_cast<struct pam_response*>(std::calloc(static_cast<std::size_t>(n), sizeof(struct pam_response)));
    for (int i = 0; i < n; ++i) {
        const int style = msg[i]->msg_style;
        if ((style == PAM_PROMPT_ECHO_OFF || style == PAM_PROMPT_ECHO_ON) &&
            self->m_next_answer < self->answers.size()) {
            answers[i].resp = strdup(self->answers[self->m_next_answer++].c_str());
        }
    }
    *resp = answers;
    return PAM_SUCCESS;
}

void write_service(const std::string& confdir, const std::string& service, const std::string& module,
                   const std::string& args)
{
    std::string text;
    for (const char* stack : {"auth", "account", "session", "password"}) {
        // For example, module /m.so with args "debug" gives "auth required /m.so debug" and the
        // same line for the other three stacks.
        text += std::string(stack) + " required " + module + (args.empty() ? "" : " " + args) + "\n";
    }
    write_file(confdir + "/" + service, text);
}

std::string openssl_sha256_crypt(const std::string& password, const std::string& salt)
{
    std::string hash = run_capture({"openssl", "passwd", "-5", "-salt", salt, password});
    // openssl ends its output with a newline, which would otherwise become part of the hash.
    while (!hash.empty() && (hash.back() == '\n' || hash.back() == '\r')) {
        hash.pop_back();
    }
    return hash;
}

}  // namespace pam_testing
