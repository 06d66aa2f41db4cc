// The outside comparison runner on its own: which program paths pass, the
// private directory and its files made anew (never through a planted name),
// the program run without a shell with its output in the result file, the
// time limit (TERM, then KILL for a program that ignores TERM) and the
// reading of its result.
#include "media/media_framework/analysis/mf_analysis_compare.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

namespace {

// One directory per test process, made on first use and shared by every test; the tests never
// remove it.
std::string scratch()
{
    static const std::string dir = [] {
        char t[] = "/tmp/mf_analysis_compare_test_XXXXXX";
        return std::string(mkdtemp(t));
    }();
    return dir;
}

// The ofstream is a temporary, so it is flushed and closed at the end of its statement, before
// chmod runs.
std::string write_file(const std::string& name, const std::string& text, mode_t mode)
{
    const std::string path = scratch() + "/" + name;
    std::ofstream(path) << text;
    chmod(path.c_str(), mode);
    return path;
}

// Mode 0700 lets the script pass mf_analysis_program_acceptable.
std::string script(const std::string& name, const std::string& body)
{
    return write_file(name, "#!/bin/sh\n" + body + "\n", 0700);
}

std::string slurp(const std::string& path)
{
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// lstat does not follow links, so a planted link counts as existing even when its target is
// missing.
bool exists(const std::string& path)
{
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

// Gone, or dead and waiting for its new parent to reap it.
bool dead(pid_t pid)
{
    // A failing kill means no process has that pid.
    if (kill(pid, 0) != 0)
        return true;
    const std::string stat = slurp("/proc/" + std::to_string(pid) + "/stat");
    // The state letter sits two characters after the last ')', which closes the command name;
    // rfind copes with a ')' inside the name. For "123 (sleep) Z ...", the letter at close + 2 is
    // Z.
    const size_t close = stat.rfind(')');
    return close == std::string::npos || (close + 2 < stat.size() && stat[close + 2] == 'Z');
}

// Polls every 5 ms for the watcher to publish an end; returns false when timeout_ms passes first.
bool wait_end(mf_analysis_comparison_t* c, int timeout_ms)
{
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (std::chrono::steady_clock::now() < end) {
        if (mf_analysis_comparison_end(c) != MF_ANALYSIS_PROGRAM_RUNNING)
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
}

// Runs program over two named inputs with its output into a fresh file.
struct ProgramRun
{
    mf_analysis_comparison_t c{};
    std::string output;
    bool started = false;
    ProgramRun(const std::string& program, const std::string& a, const std::string& b, uint32_t limit_ms,
        const std::string& out_name)
    {
        output = scratch() + "/" + out_name;
        // The name is removed first because mf_analysis_create_file refuses an existing one, such
        // as one left by an earlier run of the same test.
        unlink(output.c_str());
        const int fd = mf_analysis_create_file(output.c_str());
        EXPECT_GE(fd, 0);
        started = mf_analysis_comparison_start(&c, program.c_str(), a.c_str(), b.c_str(), fd, limit_ms);
        // The program holds the descriptor as its standard output, so the test's copy closes right
        // after the start.
        close(fd);
    }
    // Cancel acts only while a watcher remains, so a run already collected is left alone and a
    // running one is killed.
    ~ProgramRun() { mf_analysis_comparison_cancel(&c); }
};

// Shell text in a path names no file and is refused, and the pwned file staying absent shows none
// of it ran. The 601-character path exceeds the 512-byte field.
TEST(AnalysisCompare, ProgramPathsThatPass)
{
    const std::string executable = script("ok.sh", "exit 0");
    const std::string plain = write_file("plain.txt", "echo", 0600);
    const std::string pwned = scratch() + "/pwned";
    struct Case
    {
        std::string path;
        bool accepted;
    };
    const Case cases[] = {
        {executable, true},
        {"/bin/sh", true},
        {"", false},
        {"bin/sh", false},
        {"./ok.sh", false},
        {scratch(), false},                     // a directory
        {plain, false},                         // not executable
        {scratch() + "/missing.sh", false},     // not there
        {"/bin/true; touch " + pwned, false},   // shell text names no file
        {"/bin/true $(touch " + pwned + ")", false},
        {"/" + std::string(600, 'a'), false},   // beyond the path field
    };
    for (const Case& c : cases) {
        EXPECT_EQ(mf_analysis_program_acceptable(c.path.c_str()), c.accepted) << c.path;
    }
    EXPECT_FALSE(mf_analysis_program_acceptable(nullptr));
    EXPECT_FALSE(exists(pwned));
}

TEST(AnalysisCompare, PrivateDirectoryAndFilesMadeAnew)
{
    mf_analysis_files_t files;
    // Number 7 gives the names temp7_ref.wav, temp7_comp.wav and temp7.txt inside the new
    // directory.
    ASSERT_TRUE(mf_analysis_files_init(&files, 7));
    struct stat st;
    ASSERT_EQ(lstat(files.directory, &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    // Mode 0700 gives other users no access to the directory's contents.
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    EXPECT_EQ(std::string(files.directory).rfind("/tmp/", 0), 0u);
    const std::string dir = files.directory;
    EXPECT_EQ(std::string(files.reference_path), dir + "/temp7_ref.wav");
    EXPECT_EQ(std::string(files.compare_path), dir + "/temp7_comp.wav");
    EXPECT_EQ(std::string(files.result_path), dir + "/temp7.txt");

    // Made anew, private.
    int fd = mf_analysis_create_file(files.reference_path);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(fstat(fd, &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    close(fd);
    // An existing name is never reused.
    EXPECT_LT(mf_analysis_create_file(files.reference_path), 0);
    EXPECT_EQ(errno, EEXIST);
    // A link planted under a name is not followed: its target stays as it was.
    const std::string target = write_file("target.txt", "keep", 0600);
    // Two links are planted, one to an existing file and one dangling. Both names are refused, the
    // target keeps its text, and the dangling target is never made.
    ASSERT_EQ(symlink(target.c_str(), files.compare_path), 0);
    EXPECT_LT(mf_analysis_create_file(files.compare_path), 0);
    const std::string dangling = scratch() + "/never_made";
    ASSERT_EQ(symlink(dangling.c_str(), files.result_path), 0);
    EXPECT_LT(mf_analysis_create_file(files.result_path), 0);
    EXPECT_EQ(slurp(target), "keep");
    EXPECT_FALSE(exists(dangling));

    // remove_all unlinks the links themselves, not their targets, and then the emptied directory.
    mf_analysis_files_remove_all(&files);
    EXPECT_FALSE(exists(dir));
    EXPECT_EQ(slurp(target), "keep");
    EXPECT_EQ(files.directory[0], '\0');
    mf_analysis_files_remove_all(&files);  // twice is harmless
}

TEST(AnalysisCompare, ProgramRunsWithoutAShell)
{
    const std::string args = scratch() + "/args.txt";
    // The script records its argument count, both arguments and its first line of standard input,
    // then prints a score to standard output, which lands in the output file.
    const std::string program =
        script("stand_in.sh", "printf '%s\\n' \"$#\" \"$1\" \"$2\" > " + args + "\nread line; echo \"stdin:$line\" >> " +
                                  args + "\necho 4.2 320");
    // Arguments full of shell text arrive as they are and do nothing.
    const std::string pwned = scratch() + "/pwned2";
    // Each argument holds shell syntax. A recorded count of 2 and arguments that arrive unchanged
    // show that no shell split or ran them.
    const std::string a = scratch() + "/ref $(touch " + pwned + ").wav";
    const std::string b = scratch() + "/comp;touch " + pwned + ".wav";
    ProgramRun run(program, a, b, 30000, "out_ok.txt");
    ASSERT_TRUE(run.started);
    ASSERT_TRUE(wait_end(&run.c, 30000));
    EXPECT_TRUE(mf_analysis_comparison_collect(&run.c));
    EXPECT_EQ(mf_analysis_comparison_end(&run.c), MF_ANALYSIS_PROGRAM_EXITED);
    // Standard input is /dev/null, so read gets nothing and the recorded line is just "stdin:".
    EXPECT_EQ(slurp(args), "2\n" + a + "\n" + b + "\nstdin:\n");
    EXPECT_FALSE(exists(pwned));
    float mos = 0, latency = 0;
    EXPECT_EQ(mf_analysis_read_result(run.output.c_str(), &mos, &latency), MF_ANALYSIS_RESULT_OK);
    EXPECT_FLOAT_EQ(mos, 4.2f);
    EXPECT_FLOAT_EQ(latency, 320.0f);
}

TEST(AnalysisCompare, OutcomesOfThePrograms)
{
    struct Case
    {
        const char* name;
        const char* body;
        bool exited_ok;
        mf_analysis_result_t result;
    };
    const Case cases[] = {
        {"good.sh", "echo 3.5 160", true, MF_ANALYSIS_RESULT_OK},
        {"spaced.sh", "printf '  1.0\\n\\n  48\\n'", true, MF_ANALYSIS_RESULT_OK},
        {"fails.sh", "echo 4.2 320; exit 1", false, MF_ANALYSIS_RESULT_OK},
        {"garbage.sh", "echo not a score", true, MF_ANALYSIS_RESULT_UNREADABLE},
        {"one_number.sh", "echo 4.2", true, MF_ANALYSIS_RESULT_UNREADABLE},
        {"silent.sh", "exit 0", true, MF_ANALYSIS_RESULT_NO_OUTPUT},
        {"killed.sh", "kill -9 $$", false, MF_ANALYSIS_RESULT_NO_OUTPUT},
    };
    for (const Case& k : cases) {
        ProgramRun run(script(k.name, k.body), "/dev/null", "/dev/null", 30000, std::string("out_") + k.name);
        ASSERT_TRUE(run.started) << k.name;
        ASSERT_TRUE(wait_end(&run.c, 30000)) << k.name;
        EXPECT_EQ(mf_analysis_comparison_collect(&run.c), k.exited_ok) << k.name;
        float mos = 0, latency = 0;
        EXPECT_EQ(mf_analysis_read_result(run.output.c_str(), &mos, &latency), k.result) << k.name;
    }
    // A path that was never made reads as NO_OUTPUT, the same as an empty file.
    float mos = 0, latency = 0;
    EXPECT_EQ(mf_analysis_read_result((scratch() + "/no_such_output").c_str(), &mos, &latency),
              MF_ANALYSIS_RESULT_NO_OUTPUT);
}

// Each start is refused: a relative path, a missing file, a negative descriptor, and a file that
// passes the path check but that posix_spawn cannot run.
TEST(AnalysisCompare, ProgramThatCannotStart)
{
    mf_analysis_comparison_t c{};
    const int fd = mf_analysis_create_file((scratch() + "/out_none.txt").c_str());
    EXPECT_FALSE(mf_analysis_comparison_start(&c, "relative.sh", "a", "b", fd, 1000));
    EXPECT_FALSE(mf_analysis_comparison_start(&c, (scratch() + "/absent.sh").c_str(), "a", "b", fd, 1000));
    EXPECT_FALSE(mf_analysis_comparison_start(&c, "/bin/sh", "a", "b", -1, 1000));
    // A file the kernel cannot run.
    const std::string bad = write_file("not_a_program", "\x7f" "ELF junk", 0700);
    EXPECT_FALSE(mf_analysis_comparison_start(&c, bad.c_str(), "a", "b", fd, 1000));
    close(fd);
    // After every refusal no watcher exists, and collect gives false because end is still RUNNING.
    EXPECT_FALSE(c.watching);
    EXPECT_FALSE(mf_analysis_comparison_collect(&c));
}

// A program past its limit is ended: TERM first, KILL for one that ignores
// TERM; its children go with it, since they share its process group.
TEST(AnalysisCompare, TimeLimitEndsTheProgramAndItsChildren)
{
    // Each body's %s becomes the pid file, where the script records the pid of its background
    // sleep.
    struct Case
    {
        const char* name;
        const char* body;
    };
    // sleeper.sh ends at the TERM. stubborn.sh ignores TERM, so only the KILL after the 2000 ms
    // grace ends it, and that KILL reaches its sleep through the group.
    const Case cases[] = {
        {"sleeper.sh", "sleep 300 & echo $! > %s; wait"},
        {"stubborn.sh", "trap '' TERM; sleep 300 & echo $! > %s; wait; wait; wait"},
    };
    for (const Case& k : cases) {
        const std::string pid_file = scratch() + "/" + k.name + ".pid";
        char body[512];
        snprintf(body, sizeof(body), k.body, pid_file.c_str());
        // A 300 ms limit against a 300 s sleep makes the limit the only way the run can end early.
        ProgramRun run(script(k.name, body), "a", "b", 300, std::string("out_") + k.name);
        ASSERT_TRUE(run.started) << k.name;
        // Well before the children's own end, however loaded the machine.
        ASSERT_TRUE(wait_end(&run.c, 120000)) << k.name;
        EXPECT_EQ(mf_analysis_comparison_end(&run.c), MF_ANALYSIS_PROGRAM_TIMED_OUT) << k.name;
        // A timed-out run counts as failed in collect, whatever its exit status.
        EXPECT_FALSE(mf_analysis_comparison_collect(&run.c)) << k.name;
        // The program is reaped by the time collect returns, so its pid no longer answers kill
        // with signal 0.
        EXPECT_NE(kill(run.c.pid, 0), 0) << k.name;
        const pid_t child = pid_t(atoi(slurp(pid_file).c_str()));
        ASSERT_GT(child, 0) << k.name;
        // The orphaned sleep went with its parent's group.
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        // The sleep is orphaned and may linger as a zombie until its new parent reaps it, which
        // dead accepts.
        while (!dead(child) && std::chrono::steady_clock::now() < end)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        EXPECT_TRUE(dead(child)) << k.name;
    }
}

TEST(AnalysisCompare, CancelKillsAtOnce)
{
    // exec makes the program's pid the sleep itself, and the 600000 ms limit is far off, so only
    // the cancel can end it.
    ProgramRun run(script("long.sh", "exec sleep 300"), "a", "b", 600000, "out_long.txt");
    ASSERT_TRUE(run.started);
    const pid_t pid = run.c.pid;
    // Cancel returns only after the watcher has killed and reaped the program and been joined, so
    // the checks below need no wait.
    mf_analysis_comparison_cancel(&run.c);
    EXPECT_FALSE(run.c.watching);
    EXPECT_EQ(mf_analysis_comparison_end(&run.c), MF_ANALYSIS_PROGRAM_CANCELLED);
    EXPECT_NE(kill(pid, 0), 0);
    EXPECT_FALSE(mf_analysis_comparison_collect(&run.c));
}

} // namespace
