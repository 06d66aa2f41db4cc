// The analysis object's outside audio comparison (see mf_analysis_compare.h).
#include "media/media_framework/analysis/mf_analysis_compare.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <initializer_list>

// Passed to posix_spawn, so the program runs with the framework's own environment.
extern char** environ;

namespace {

// The monotonic clock keeps a change of the wall clock from shortening or lengthening the limit; 2
// s plus 500000000 ns give 2500 ms.
uint64_t now_ms()
{
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return uint64_t(t.tv_sec) * 1000u + uint64_t(t.tv_nsec) / 1000000u;
}

// nanosleep writes the remaining time back into t, so an interrupted sleep resumes with only what
// is left. ms must stay below 1000 for tv_nsec to be valid; the one caller passes 10.
void nap_ms(long ms)
{
    timespec t{0, ms * 1000000L};
    while (nanosleep(&t, &t) != 0 && errno == EINTR) {
    }
}

// status is written before end is published with release order, so a reader that sees end through
// an acquire load also sees status.
void finish(mf_analysis_comparison_t* c, mf_analysis_program_end_t end, int status)
{
    c->status = status;
    __atomic_store_n(&c->end, int32_t(end), __ATOMIC_RELEASE);
}

// The program and whatever it started share its process group.
void signal_program(pid_t pid, int sig)
{
    // The spawn made the program the leader of a group whose id is its pid, so -pid reaches its
    // children too; the plain pid is tried when the group signal fails.
    if (kill(-pid, sig) != 0)
        kill(pid, sig);
}

// Polls every 10 ms, and a reaped exit wins over a cancel seen in the same round. Past the limit,
// TERM goes once. From the end of the grace time on, KILL repeats every round until waitpid reaps
// the program: with a 300 ms limit, TERM goes near 300 ms and KILL from near 2300 ms. Any exit
// after the TERM counts as TIMED_OUT, even one with status 0.
void* watch(void* arg)
{
    auto* c = static_cast<mf_analysis_comparison_t*>(arg);
    const uint64_t started = now_ms();
    bool terminated = false;
    uint64_t terminated_at = 0;
    for (;;) {
        int status = 0;
        const pid_t r = waitpid(c->pid, &status, WNOHANG);
        if (r == c->pid) {
            finish(c, terminated ? MF_ANALYSIS_PROGRAM_TIMED_OUT : MF_ANALYSIS_PROGRAM_EXITED, status);
            return nullptr;
        }
        // Any waitpid error other than an interrupt leaves the program unreaped, and the watch
        // ends as LOST.
        if (r < 0 && errno != EINTR) {
            finish(c, MF_ANALYSIS_PROGRAM_LOST, 0);
            return nullptr;
        }
        if (__atomic_load_n(&c->cancel, __ATOMIC_ACQUIRE) != 0) {
            signal_program(c->pid, SIGKILL);
            // The blocking wait reaps the killed program, so no zombie stays behind.
            while (waitpid(c->pid, &status, 0) < 0 && errno == EINTR) {
            }
            finish(c, MF_ANALYSIS_PROGRAM_CANCELLED, status);
            return nullptr;
        }
        const uint64_t now = now_ms();
        if (!terminated && now - started >= c->limit_ms) {
            signal_program(c->pid, SIGTERM);
            terminated = true;
            terminated_at = now;
        } else if (terminated && now - terminated_at >= MF_ANALYSIS_PROGRAM_GRACE_MS) {
            signal_program(c->pid, SIGKILL);
        }
        nap_ms(10);
    }
}

// snprintf returns the length it needed, so n at or above the size means a cut name and gives
// false. The template's 23 characters, "/temp7" and "_ref.wav" make a 37-character name, well
// within 512.
bool name_in(char* out, const char* directory, int32_t number, const char* suffix)
{
    const int n = snprintf(out, MF_ANALYSIS_PATH_SIZE, "%s/temp%d%s", directory, int(number), suffix);
    return n > 0 && n < MF_ANALYSIS_PATH_SIZE;
}

} // namespace

// The struct is zeroed first, so a failure leaves an empty directory field, which both removal
// functions treat as nothing to do. mkdtemp creates the directory with mode 0700.
bool mf_analysis_files_init(mf_analysis_files_t* files, int32_t number)
{
    memset(files, 0, sizeof(*files));
    char directory[] = "/tmp/mf_analysis_XXXXXX";
    if (mkdtemp(directory) == nullptr)
        return false;
    if (!name_in(files->reference_path, directory, number, "_ref.wav") ||
        !name_in(files->compare_path, directory, number, "_comp.wav") ||
        !name_in(files->result_path, directory, number, ".txt")) {
        // No file has been made yet, so the directory is empty and rmdir can remove it.
        rmdir(directory);
        memset(files, 0, sizeof(*files));
        return false;
    }
    // sizeof(directory) is 24: the template that mkdtemp filled in place, plus its terminating
    // NUL.
    memcpy(files->directory, directory, sizeof(directory));
    return true;
}

// unlink fails on a missing file and the failure is ignored, so this works after any stage of a
// run; the directory itself stays.
void mf_analysis_files_remove(const mf_analysis_files_t* files)
{
    if (files->directory[0] == '\0')
        return;
    unlink(files->reference_path);
    unlink(files->compare_path);
    unlink(files->result_path);
}

void mf_analysis_files_remove_all(mf_analysis_files_t* files)
{
    if (files->directory[0] == '\0')
        return;
    mf_analysis_files_remove(files);
    rmdir(files->directory);
    // Emptying the field makes a second call do nothing.
    files->directory[0] = '\0';
}

int mf_analysis_create_file(const char* path)
{
    // O_CREAT with O_EXCL fails with EEXIST on any existing name, a symbolic link included, so no
    // existing file is ever opened for writing.
    return open(path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
}

bool mf_analysis_program_acceptable(const char* path)
{
    // The length check means an accepted path fits a MF_ANALYSIS_PATH_SIZE buffer together with
    // its NUL.
    if (path == nullptr || path[0] != '/' || strlen(path) >= MF_ANALYSIS_PATH_SIZE)
        return false;
    struct stat st;
    // stat follows links, so a link to an executable regular file passes; access checks execute
    // permission for the real user and group ids.
    return stat(path, &st) == 0 && S_ISREG(st.st_mode) && access(path, X_OK) == 0;
}

bool mf_analysis_comparison_start(mf_analysis_comparison_t* c, const char* program, const char* reference,
                                  const char* compared, int output_fd, uint32_t limit_ms)
{
    // Zeroing sets end to MF_ANALYSIS_PROGRAM_RUNNING and clears cancel and watching; limit_ms is
    // kept even when the start then fails.
    memset(c, 0, sizeof(*c));
    c->limit_ms = limit_ms;
    if (!mf_analysis_program_acceptable(program) || output_fd < 0)
        return false;

    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attributes;
    if (posix_spawn_file_actions_init(&actions) != 0)
        return false;
    if (posix_spawnattr_init(&attributes) != 0) {
        posix_spawn_file_actions_destroy(&actions);
        return false;
    }
    // Nothing of the framework's descriptors reaches the program.
    bool ok = posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0) == 0 &&
              posix_spawn_file_actions_adddup2(&actions, output_fd, 1) == 0 &&
              posix_spawn_file_actions_addclosefrom_np(&actions, 3) == 0;
    // The child gets an empty signal mask and default handling for the listed signals, whatever
    // the framework blocks or catches.
    sigset_t none, defaults;
    sigemptyset(&none);
    sigemptyset(&defaults);
    for (int s : {SIGTERM, SIGINT, SIGHUP, SIGQUIT, SIGPIPE, SIGCHLD, SIGALRM, SIGUSR1, SIGUSR2})
        sigaddset(&defaults, s);
    // Process group 0 makes the child the leader of a new group whose id is its pid, which
    // signal_program relies on.
    ok = ok && posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK |
                                                         POSIX_SPAWN_SETSIGDEF) == 0 &&
         posix_spawnattr_setpgroup(&attributes, 0) == 0 && posix_spawnattr_setsigmask(&attributes, &none) == 0 &&
         posix_spawnattr_setsigdefault(&attributes, &defaults) == 0;
    // argv[0] is the program path itself; the casts only fit posix_spawn's argument type.
    char* const argv[] = {const_cast<char*>(program), const_cast<char*>(reference), const_cast<char*>(compared),
                          nullptr};
    pid_t pid = -1;
    if (ok)
        ok = posix_spawn(&pid, program, &actions, &attributes, argv, environ) == 0;
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    // Failures up to here leave nothing running; the action and attribute objects are destroyed on
    // both paths.
    if (!ok)
        return false;

    c->pid = pid;
    // When no watcher thread can be made, the program is killed and reaped at once, so a false
    // return leaves no process behind.
    if (pthread_create(&c->watcher, nullptr, watch, c) != 0) {
        signal_program(pid, SIGKILL);
        int status;
        while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        return false;
    }
    // watching is set only once a watcher thread exists; collect and cancel join only when it is
    // set.
    c->watching = true;
    return true;
}

mf_analysis_program_end_t mf_analysis_comparison_end(mf_analysis_comparison_t* c)
{
    // The acquire pairs with the release in finish, so status is visible once this returns
    // anything but RUNNING.
    return mf_analysis_program_end_t(__atomic_load_n(&c->end, __ATOMIC_ACQUIRE));
}

// Returns true only for EXITED with a normal exit code of 0, so a program that exits 0 after its
// TERM still gives false. Without a watcher, as after a failed start, end is still RUNNING and the
// result is false.
bool mf_analysis_comparison_collect(mf_analysis_comparison_t* c)
{
    if (c->watching) {
        pthread_join(c->watcher, nullptr);
        c->watching = false;
    }
    return mf_analysis_comparison_end(c) == MF_ANALYSIS_PROGRAM_EXITED && WIFEXITED(c->status) &&
           WEXITSTATUS(c->status) == 0;
}

// Does nothing without a watcher. Otherwise the watcher sees cancel within about 10 ms, kills and
// reaps the program, and is joined here.
void mf_analysis_comparison_cancel(mf_analysis_comparison_t* c)
{
    if (!c->watching)
        return;
    __atomic_store_n(&c->cancel, 1, __ATOMIC_RELEASE);
    pthread_join(c->watcher, nullptr);
    c->watching = false;
}

// A missing, non-regular or empty file gives NO_OUTPUT. Text that does not begin with two numbers
// gives UNREADABLE.
mf_analysis_result_t mf_analysis_read_result(const char* path, float* mos, float* latency_samples)
{
    const int fd = open(path, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return MF_ANALYSIS_RESULT_NO_OUTPUT;
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size == 0) {
        close(fd);
        return MF_ANALYSIS_RESULT_NO_OUTPUT;
    }
    // Once fdopen succeeds the FILE owns fd, and fclose closes both; only a failed fdopen needs
    // the explicit close.
    FILE* f = fdopen(fd, "r");
    if (f == nullptr) {
        close(fd);
        return MF_ANALYSIS_RESULT_NO_OUTPUT;
    }
    // %f skips leading whitespace, newlines included, so "  1.0\n\n  48" reads as 1.0 and 48.
    const bool read = fscanf(f, "%f %f", mos, latency_samples) == 2;
    fclose(f);
    return read ? MF_ANALYSIS_RESULT_OK : MF_ANALYSIS_RESULT_UNREADABLE;
}
