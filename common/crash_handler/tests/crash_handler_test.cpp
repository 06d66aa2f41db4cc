/*
 * Tests the crash handler by starting this test binary again as a child process for each named
 * scenario, chosen through an environment variable, then checking the child's exit status, its
 * standard output and the dump file left in a fresh temporary directory. CrashChild.Scenario is
 * the child side: it skips unless the variable is set, then runScenario sets up logging and debug
 * rings, installs the handler and ends the process by a fault, a signal or _exit. runInChild is
 * the parent side: it builds the environment and arguments before fork, execs /proc/self/exe
 * filtered to that one test, waits, and gathers the outcome before deleting the directory. Under
 * AddressSanitizer, allocator hooks also count allocations made by the dumping thread.
 */
#include "common/crash_handler/crash_handler.h"

#include "common/crash_handler/zq_tagged_thread.h"
#include "common/include/zq_debugout/zq_debugout.h"
#include "common/memory_allocator/memory_allocator_interface.h"
#include "common/memory_allocator/tests/malloc_allocator.h"
#include "common/text_utils/zq_printf.h"
#include "common/zq_media_log/zq_media_log.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <pthread.h>
#include <regex>
#include <sstream>
#include <string>
#include <sys/mman.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
// Defined only when AddressSanitizer is active; it enables the allocation-counting scenario and
// its test.
#define ZQ_CRASH_TEST_HAS_ALLOCATOR_HOOKS 1
#include <sanitizer/allocator_interface.h>
#endif
#endif

namespace
{

// Backs every debug ring the scenarios create with zq_debugout_thread_init.
MallocAllocator g_allocator;

const char kScenarioVariable[] = "ZQ_CRASH_SCENARIO";

// A real fault: a write to a page that allows nothing.
void touchForbiddenPage()
{
    volatile char* page = static_cast<volatile char*>(
        mmap(nullptr, 4096, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
    // The pointer is volatile so the compiler keeps this store and the function cannot return
    // without faulting.
    page[0] = 1;
}

void callbackWrites(void*)
{
    // The plain-thread test looks for this text on standard output as proof that the callback ran
    // during the dump.
    zq_printf("debug callback ran\n");
}

void monitorRing()
{
    std::thread([] {
        // A 64-entry ring receives 70 ticks, so the oldest entries are overwritten; the
        // plain-thread test expects "printing entries 6->70". The thread is joined before the
        // crash, yet its ring is still expected in the dump.
        zq_debugout_thread_init("mf_monitor_thread", &g_allocator, 64);
        for (uint32_t i = 1; i <= 70; i++)
            dbgout("monitor tick", i, 0, 0, 0);
    }).join();
}

#ifdef ZQ_CRASH_TEST_HAS_ALLOCATOR_HOOKS
// Counts allocations the dump makes: a fault inside the allocator leaves its
// lock held, so a dump that allocates would hang instead of exiting. Only the
// faulting thread, which runs the dump, counts: the tagged thread may still be
// starting up meanwhile, and the sanitizer allocates for it.
std::atomic<bool> g_count_allocations{false};
std::atomic<int> g_allocations{0};
pthread_t g_dumping_thread;
void countingMallocHook(const volatile void*, size_t)
{
    if (g_count_allocations.load() && pthread_equal(pthread_self(), g_dumping_thread))
        g_allocations++;
}
// Frees are irrelevant; only allocations are counted.
void ignoringFreeHook(const volatile void*) {}
void reportAllocations(void*)
{
    // Runs as the debug callback during the dump, and stops counting before it prints so its own
    // output is not counted.
    g_count_allocations = false;
    zq_printf("allocations during the dump: %d\n", g_allocations.load());
}
#endif

// A missing or empty file yields an empty string, which the interrupt test relies on.
std::string readFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Each scenario runs in a fresh process (this test binary started again),
// so the once-only installation and dump start clean.
void runScenario(const std::string& name)
{
    zq_environment_initialise_multithreading(nullptr, true);
    zq_media_log_enable(0, 4);
    zq_media_logf(0, 1, "media log line %d", 42);
    if (name == "segv_plain_thread")
    {
        monitorRing();
        // The ring is filled before installation and the callback is set after it.
        enable_crash_handler();
        crash_handler_set_debug_callback(callbackWrites, nullptr);
        touchForbiddenPage();
    }
    else if (name == "segv_mf_init")
    {
        monitorRing();
        enable_crash_handler("ignored");
        // One entry in a 128-entry ring is expected to be dumped as "printing entries -127->1",
        // marked as the exiting thread.
        zq_debugout_thread_init("mf_init thing", &g_allocator, 128);
        dbgout("init step", 1, 2, 3, 4);
        // raise delivers SIGSEGV without a real fault, and the expected status is still 11.
        raise(SIGSEGV);
    }
    else if (name == "segv_media_thread")
    {
        enable_crash_handler();
        std::thread([] {
            // The fault happens on this media thread while the main thread waits in join; its
            // 256-entry ring with one entry is expected as "-255->1".
            zq_debugout_thread_init("font thread", &g_allocator, 256);
            dbgout("glyph", 5, 6, 7, 8);
            touchForbiddenPage();
        }).join();
    }
#ifdef ZQ_CRASH_TEST_HAS_ALLOCATOR_HOOKS
    else if (name == "segv_without_allocating")
    {
        // Hooks are installed first, but nothing is counted until g_count_allocations is set just
        // before the fault.
        __sanitizer_install_malloc_and_free_hooks(countingMallocHook, ignoringFreeHook);
        monitorRing();
        // Using standard output before counting starts keeps its first-use setup out of the count
        // taken during the dump.
        zq_printf("standard output in use\n");
        enable_crash_handler();
        crash_handler_set_debug_callback(reportAllocations, nullptr);
        // The fault comes from this thread, so this is the thread that runs the dump.
        g_dumping_thread = pthread_self();
        g_count_allocations = true;
        touchForbiddenPage();
    }
#endif
    else if (name == "abort")
    {
        enable_crash_handler();
        // SIGABRT, signal 6, arrives with no ring set up, so the dump reports "nothing to dump".
        abort();
    }
    else if (name == "sigint")
    {
        enable_crash_handler();
        // SIGINT is expected to end the process with status 2 and leave the dump file empty.
        raise(SIGINT);
    }
    else if (name == "dump_then_segv")
    {
        enable_crash_handler();
        // The explicit dump comes first; the SIGSEGV that follows must still end the process with
        // 11 but must not write a second dump.
        crash_handler_dump("asked for");
        raise(SIGSEGV);
    }
    else if (name == "concurrent_install")
    {
        // Three threads install at once; the test expects exactly one dump file.
        std::thread a([] { enable_crash_handler(); });
        std::thread b([] { enable_crash_handler(); });
        enable_crash_handler();
        a.join();
        b.join();
        // Enabling twice is expected to leave media debug reported as 1.
        crash_handler_enable_media_debug();
        crash_handler_enable_media_debug();
        zq_tagged_thread_start();
        zq_printf("media debug %d\n", crash_handler_media_debug_enabled() ? 1 : 0);
        // The tagged thread runs once, named after its source place. A new
        // thread names itself only once it runs and until then carries the
        // name it inherited, so count only when no thread is left unnamed.
        const std::string inherited = readFile("/proc/self/comm");
        // The main thread's entry under /proc/self/task is named after the process id and is
        // skipped.
        const std::string main_task = std::to_string(getpid());
        int tagged = 0;
        int unnamed = 0;
        // Polls at most 10000 times with a 1 ms sleep, about ten seconds, until the tagged thread
        // has renamed itself.
        for (int attempt = 0; attempt < 10000; attempt++)
        {
            tagged = 0;
            unnamed = 0;
            if (DIR* d = opendir("/proc/self/task"))
            {
                while (dirent* e = readdir(d))
                {
                    const std::string task = e->d_name;
                    if (task == "." || task == ".." || task == main_task)
                        continue;
                    const std::string comm = readFile("/proc/self/task/" + task + "/comm");
                    // Kernel thread names hold 15 characters, so
                    // "common/crash_handler/zq_tagged_thread.cpp" reads back as "common/crash_ha"
                    // followed by the newline that /proc adds.
                    if (comm == "common/crash_ha\n")
                        tagged++;
                    else if (comm == inherited)
                        unnamed++;
                }
                closedir(d);
            }
            if (tagged > 0 && unnamed == 0)
                break;
            usleep(1000);
        }
        zq_printf("tagged threads %d\n", tagged);
        zq_printf("unnamed threads %d\n", unnamed);
        // _exit skips stdio flushing, and standard output here is a file, so without this flush
        // the counts would be lost.
        fflush(stdout);
        _exit(0);
    }
    fprintf(stderr, "scenario %s did not end the process\n", name.c_str());
    // Status 99 marks a scenario that returned instead of ending the process.
    _exit(99);
}

TEST(CrashChild, Scenario)
{
    const char* scenario = getenv(kScenarioVariable);
    // In a normal test run the variable is absent, so only a child started by runInChild runs a
    // scenario.
    if (scenario == nullptr)
        GTEST_SKIP() << "runs only when started by another test";
    runScenario(scenario);
}

struct Outcome
{
    // Stays -1 when the output file could not be opened and no child ran.
    int status = -1;
    std::string std_out;
    std::vector<std::string> dump_names;
    // Contents of the last matching dump file read, or empty when none was found.
    std::string dump;
};

// Starts this binary again on the scenario in a fresh temporary working directory.
Outcome runInChild(const std::string& scenario)
{
    Outcome outcome;
    char pattern[] = "/tmp/zq_crash_XXXXXX";
    const std::string dir = mkdtemp(pattern);
    const std::string out_path = dir + "/stdout.txt";
    // Everything the child needs is prepared here: between fork and exec it
    // may not allocate, since another thread may hold the allocator's lock.
    std::vector<std::string> environment;
    // The parent's own scenario and sanitizer settings are dropped so the ones added below are the
    // only ones the child sees.
    for (char** e = environ; *e != nullptr; e++)
    {
        const std::string entry = *e;
        if (entry.rfind(std::string(kScenarioVariable) + "=", 0) != 0 && entry.rfind("ASAN_OPTIONS=", 0) != 0)
            environment.push_back(entry);
    }
    environment.push_back(std::string(kScenarioVariable) + "=" + scenario);
    // Leak checking at exit would turn the signal's exit status into its own.
    environment.push_back("ASAN_OPTIONS=detect_leaks=0");
    // These pointers point into the strings in environment, which must stay unchanged until
    // execve.
    std::vector<char*> envp;
    for (std::string& entry : environment)
        envp.push_back(entry.data());
    envp.push_back(nullptr);
    char arg0[] = "crash_child";
    char arg1[] = "--gtest_filter=CrashChild.Scenario";
    char* argv[] = {arg0, arg1, nullptr};
    // O_CLOEXEC closes this descriptor at exec, while its dup2 copy on descriptor 1 stays open as
    // the child's standard output.
    const int fd = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0)
    {
        rmdir(dir.c_str());
        return outcome;
    }
    const pid_t pid = fork();
    if (pid == 0)
    {
        // Dump files are written to the working directory, so the child starts inside the
        // temporary directory.
        if (chdir(dir.c_str()) != 0 || dup2(fd, 1) < 0)
            _exit(98);
        // Status 97 means exec failed and 98 means the setup before it failed.
        execve("/proc/self/exe", argv, envp.data());
        _exit(97);
    }
    close(fd);
    int status = 0;
    waitpid(pid, &status, 0);
    // A normal exit keeps its code, and death by a signal becomes 1000 plus the signal number. A
    // status of 11 therefore means the handler exited with the signal number, while a kill by
    // SIGSEGV would give 1011.
    outcome.status = WIFEXITED(status) ? WEXITSTATUS(status) : 1000 + WTERMSIG(status);
    outcome.std_out = readFile(out_path);
    if (DIR* d = opendir(dir.c_str()))
    {
        while (dirent* e = readdir(d))
        {
            const std::string name = e->d_name;
            // Only files with the dump prefix are collected; stdout.txt is skipped.
            if (name.rfind("orveldump_", 0) == 0)
            {
                outcome.dump_names.push_back(name);
                outcome.dump = readFile(dir + "/" + name);
            }
        }
        closedir(d);
    }
    (void)!system(("rm -rf '" + dir + "'").c_str());
    return outcome;
}

bool contains(const std::string& text, const std::string& part)
{
    return text.find(part) != std::string::npos;
}

TEST(CrashHandler, SegfaultOnAPlainThreadWritesTheDumpAndExitsWithTheSignal)
{
    // Taken before the child starts, as a lower bound for the time in the dump name.
    const time_t before = time(nullptr);
    const Outcome o = runInChild("segv_plain_thread");
    EXPECT_EQ(o.status, 11) << o.std_out;
    ASSERT_EQ(o.dump_names.size(), 1u);
    EXPECT_TRUE(std::regex_match(o.dump_names[0], std::regex("orveldump_\\d{8}_\\d{6}_log\\.txt")));
    // Named after the UTC time of installation.
    char earliest[32];
    struct tm utc;
    gmtime_r(&before, &utc);
    strftime(earliest, sizeof(earliest), "orveldump_%Y%m%d_%H%M%S", &utc);
    // The first 25 characters are the prefix (10), the date (8), an underscore (1) and the time
    // (6). Because the names have a fixed width, string order matches time order.
    EXPECT_GE(o.dump_names[0].substr(0, 25), std::string(earliest));

    EXPECT_TRUE(contains(o.dump, "zq_debugout_dump: start\n"));
    EXPECT_TRUE(contains(o.dump, "dbgout 'mf_monitor_thread' : printing entries 6->70\n"));
    EXPECT_TRUE(contains(o.dump, "zq_debugout_dump: exit message is:\n>>>Received signal 11<<<\n"));
    EXPECT_TRUE(contains(o.dump, "NOTE looks like the exiting thread WAS NOT a media thread"));
    // The faulting thread had no ring, so no block is marked as the exiting thread.
    EXPECT_FALSE(contains(o.dump, "This is the exiting thread"));
    EXPECT_TRUE(std::regex_search(o.dump, std::regex("Backtrace : obtained \\d+ stack frames\n 0\\) ")));
    EXPECT_TRUE(contains(o.dump, "media log line 42"));
    // Standard output has the message, the note and the backtrace, but not the other rings.
    EXPECT_TRUE(contains(o.std_out, ">>>Received signal 11<<<"));
    EXPECT_TRUE(contains(o.std_out, "Backtrace : obtained "));
    EXPECT_FALSE(contains(o.std_out, "mf_monitor_thread"));
    EXPECT_TRUE(contains(o.std_out, "debug callback ran\n"));
}

TEST(CrashHandler, DumpAllocatesNothing)
{
#ifdef ZQ_CRASH_TEST_HAS_ALLOCATOR_HOOKS
    const Outcome o = runInChild("segv_without_allocating");
    EXPECT_EQ(o.status, 11) << o.std_out;
    EXPECT_TRUE(contains(o.std_out, "allocations during the dump: 0\n")) << o.std_out;
    // The frames are still named, as the C library would name them.
    EXPECT_TRUE(std::regex_search(o.dump, std::regex("\n 0\\) [^\n]*\\(\\S*\\+0x[0-9a-f]+\\) \\[0x[0-9a-f]+\\]\n")))
        << o.dump;
#else
    GTEST_SKIP() << "needs the sanitizer allocator hooks";
#endif
}

TEST(CrashHandler, ExitingThreadIsMarkedAndNoted)
{
    const struct
    {
        const char* scenario;
        const char* ring;
        const char* note;
    } cases[] = {
        {"segv_mf_init", "dbgout 'mf_init thing' : printing entries -127->1\n",
         "NOTE looks was WAS NOT a media thread but WAS the thread that called mf_init"},
        {"segv_media_thread", "dbgout 'font thread' : printing entries -255->1\n",
         "NOTE looks like the exiting thread WAS a media thread"},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.scenario);
        const Outcome o = runInChild(c.scenario);
        EXPECT_EQ(o.status, 11);
        // The ring is searched only after this marker, which ties it to the exiting thread.
        const size_t marker = o.dump.find("========== This is the exiting thread====");
        ASSERT_NE(marker, std::string::npos) << o.dump;
        EXPECT_NE(o.dump.find(c.ring, marker), std::string::npos);
        EXPECT_TRUE(contains(o.dump, c.note));
        EXPECT_TRUE(contains(o.std_out, c.ring)); // the exiting thread's ring also goes to standard output
        EXPECT_TRUE(contains(o.std_out, c.note));
    }
}

TEST(CrashHandler, AbortDumpsWithItsSignalNumber)
{
    const Outcome o = runInChild("abort");
    EXPECT_EQ(o.status, 6);
    EXPECT_TRUE(contains(o.dump, ">>>Received signal 6<<<"));
    // No thread ever set up a ring.
    EXPECT_TRUE(contains(o.dump, "zq_debugout_dump: nothing to dump\n"));
    EXPECT_TRUE(contains(o.dump, "WAS NOT a media thread"));
}

TEST(CrashHandler, InterruptEndsWithoutADump)
{
    const Outcome o = runInChild("sigint");
    EXPECT_EQ(o.status, 2);
    // The file is created at installation and must stay empty.
    ASSERT_EQ(o.dump_names.size(), 1u); // created at installation
    EXPECT_EQ(o.dump, "");
    EXPECT_FALSE(contains(o.std_out, "zq_debugout_dump"));
}

TEST(CrashHandler, OnlyOneDumpPerProcess)
{
    const Outcome o = runInChild("dump_then_segv");
    EXPECT_EQ(o.status, 11);
    EXPECT_TRUE(contains(o.dump, ">>>asked for<<<"));
    EXPECT_FALSE(contains(o.dump, "Received signal"));
    // The first and last occurrences coincide, so the media log section appears at most once.
    EXPECT_EQ(o.dump.find("zq_media_log_dump: start"), o.dump.rfind("zq_media_log_dump: start"));
}

TEST(CrashHandler, ConcurrentInstallationHappensOnce)
{
    const Outcome o = runInChild("concurrent_install");
    EXPECT_EQ(o.status, 0);
    EXPECT_EQ(o.dump_names.size(), 1u);
    EXPECT_TRUE(contains(o.std_out, "media debug 1\n")) << o.std_out;
    EXPECT_TRUE(contains(o.std_out, "tagged threads 1\n")) << o.std_out;
    EXPECT_TRUE(contains(o.std_out, "unnamed threads 0\n")) << o.std_out;
}

TEST(CrashHandler, FileNameAndPath)
{
    // The buffer is pre-filled so the check proves that get_dump_path wrote an empty string.
    char path[8] = "x";
    get_dump_path(path, sizeof(path));
    EXPECT_STREQ(path, "");
    char name[64];
    get_file_name(name, sizeof(name), ".dmp");
    EXPECT_TRUE(std::regex_match(name, std::regex("orveldump_20\\d{6}_\\d{6}\\.dmp"))) << name;
    char small[12];
    // A 12-byte buffer keeps 11 characters plus the terminator, which cuts the name after the
    // first digit of the year.
    get_file_name(small, sizeof(small), "_log.txt");
    EXPECT_STREQ(small, "orveldump_2");
}

} // namespace
