/*
 * Google Test checks for the per-thread debug-out rings and the pointer probes. Most tests run
 * their body on a fresh std::thread, so the thread-local state starts empty, and then read the
 * ring directly through myState. Dump and probe tests run inside a forked child made by inChild.
 * The child writes its captured text or result codes to a pipe, and the parent compares them with
 * expected strings. A single process-wide StaticAllocator backs every state, and its
 * allocateStatic records the last block name for checking.
 */
#include "common/include/zq_debugout/zq_debugout.h"

#include "common/memory_allocator/memory_allocator_interface.h"
#include "common/zq_debugout/zq_pointer_check.h"
#include "common/zq_environment/tests/environment_test_support.h"

#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <dirent.h>
#include <cstdarg>
#include <cstdio>
#include <pthread.h>
#include <sched.h>
#include <string>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace
{

// Static blocks live for the process, as the rings need.
class StaticAllocator : public MemoryAllocator
{
public:
    // Dynamic and static blocks both come from malloc; only static requests record their name.
    void* allocateDynamic(uint32_t size, const char*) override { return malloc(size); }
    void releaseDynamic(void* block) override { free(block); }
    void* allocateStatic(uint32_t size, const char* name) override
    {
        last_static_name = name;
        return malloc(size);
    }
    uint32_t getAlignment() override { return 16; }
    std::string last_static_name;
};

// Created once and never freed, so states stay valid after their threads end and after the tests
// finish.
StaticAllocator* allocator()
{
    static StaticAllocator* a = new StaticAllocator;
    return a;
}

uint32_t listLength()
{
    uint32_t n = 0;
    // Walks the global state list to count how many thread states have been registered so far.
    for (zq_debugout_state* s = zq_debugout_state_list(); s; s = s->next)
        n++;
    return n;
}

zq_debugout_state* myState()
{
    // Reads the calling thread's state through the debugout thread-local key; the result is null
    // before zq_debugout_thread_init runs on that thread.
    return static_cast<zq_debugout_state*>(zq_thread_local_storage_get_value(static_cast<uint32_t>(debugout_key)));
}

// Collects what a dump prints; lines meant also for standard output are marked.
std::string g_file_text;
std::string g_stdout_text;
// Each call formats into 512 bytes, so any single piece longer than 511 characters is cut short
// before it is appended.
void capturePrinter(void*, bool also_to_stdout, const char* format, ...)
{
    char text[512];
    va_list args;
    va_start(args, format);
    vsnprintf(text, sizeof(text), format, args);
    va_end(args);
    g_file_text += text;
    if (also_to_stdout)
        g_stdout_text += text;
}

// Runs body in a forked child (the dump happens once per process) and returns
// what the child wrote to the pipe; the child exits 0 when body returns.
std::string inChild(void (*body)(int fd), int* status)
{
    // Checked before fork, because a thread running in the parent would not exist in the child.
    if (!becomes_single_threaded())
    {
        ADD_FAILURE() << "another thread is still running; the child could deadlock";
        *status = -1;
        return "";
    }
    int fds[2];
    if (pipe(fds) != 0)
        return "";
    const pid_t pid = fork();
    if (pid == 0)
    {
        close(fds[0]);
        body(fds[1]);
        _exit(0);
    }
    close(fds[1]);
    std::string out;
    char buffer[4096];
    ssize_t n;
    // The read ends at EOF only because the parent has closed its own write end and the child's
    // _exit closes the other.
    while ((n = read(fds[0], buffer, sizeof(buffer))) > 0)
        out.append(buffer, static_cast<size_t>(n));
    close(fds[0]);
    waitpid(pid, status, 0);
    return out;
}

void writeAll(int fd, const std::string& text)
{
    size_t at = 0;
    while (at < text.size())
    {
        const ssize_t n = write(fd, text.data() + at, text.size() - at);
        // Stops on an error or a zero-length write rather than looping for ever.
        if (n <= 0)
            return;
        at += static_cast<size_t>(n);
    }
}

class Debugout : public testing::Test
{
protected:
    // Runs before every test in the Debugout fixture, with a null argument and true.
    void SetUp() override { zq_environment_initialise_multithreading(nullptr, true); }
};

TEST_F(Debugout, ThreadInitGivesOneStatePerThread)
{
    // A new thread has no thread-local state yet, which the EXPECT_EQ on myState relies on.
    std::thread([] {
        zq_debugout_init();
        const uint32_t before = listLength();
        EXPECT_EQ(myState(), nullptr);
        zq_debugout_thread_init("first", allocator(), 64);
        zq_debugout_state* state = myState();
        ASSERT_NE(state, nullptr);
        EXPECT_EQ(allocator()->last_static_name, "debugout state");
        EXPECT_STREQ(state->name, "first");
        EXPECT_EQ(state->marker, ZQ_DEBUGOUT_MARKER_VALUE);
        EXPECT_EQ(state->entry_count, 64u);
        EXPECT_EQ(state->write_index, 0u);
        EXPECT_EQ(state->allocator, allocator());
        EXPECT_EQ(listLength(), before + 1);
        // A second call changes nothing.
        zq_debugout_thread_init("second", allocator(), 128);
        EXPECT_EQ(myState(), state);
        EXPECT_STREQ(state->name, "first");
        EXPECT_EQ(state->entry_count, 64u);
        EXPECT_EQ(listLength(), before + 1);
    }).join();
}

TEST_F(Debugout, EntryCountMustBeAPowerOfTwo)
{
    // Both 100 and 0 must die with the power-of-two assertion; 64 and 128 elsewhere are accepted.
    EXPECT_DEATH(zq_debugout_thread_init("odd", allocator(), 100), "is_power_of_two");
    EXPECT_DEATH(zq_debugout_thread_init("none", allocator(), 0), "is_power_of_two");
}

TEST_F(Debugout, FailedAllocationIsFatal)
{
    // A null allocator must die with the "state!=0" assertion instead of returning without a
    // state.
    EXPECT_DEATH(std::thread([] { zq_debugout_thread_init("no memory", nullptr, 64); }).join(), "state!=0");
}

TEST_F(Debugout, WriterWithoutStateRecordsNothing)
{
    zq_debugout_init();
    std::thread([] {
        dbgout("nobody", 1, 2, 3, 4); // no state, no crash
        EXPECT_EQ(myState(), nullptr);
    }).join();
}

TEST_F(Debugout, BadMarkerEndsTheProcess)
{
    EXPECT_DEATH(std::thread([] {
                     zq_debugout_thread_init("smashed", allocator(), 4);
                     // Clearing the marker makes the next dbgout fail its marker check and end the
                     // process.
                     myState()->marker = 0;
                     dbgout("x", 0, 0, 0, 0);
                 }).join(),
                 "dbg_state->marker==ZQ_DEBUGOUT_MARKER_VALUE");
}

TEST_F(Debugout, WritesFillTheRingInOrder)
{
    std::thread([] {
        zq_debugout_thread_init("ring", allocator(), 4);
        zq_debugout_state* state = myState();
        // Six writes into a ring of four: write_index counts all of them, and write i lands in
        // slot (i - 1) & 3.
        for (uint32_t i = 1; i <= 6; i++)
            dbgout("step", i, i * 2, i * 3, i * 4);
        EXPECT_EQ(state->write_index, 6u);
        // Writes 5 and 6 overwrote slots 0 and 1.
        EXPECT_EQ(state->entries[0].values[0], 5u);
        // Slot 1 holds write 6, whose last value is 6 * 4 = 24.
        EXPECT_EQ(state->entries[1].values[3], 24u);
        EXPECT_EQ(state->entries[3].values[0], 4u);
        EXPECT_STREQ(state->entries[2].label, "step");
        EXPECT_LE(state->entries[0].timestamp, state->entries[1].timestamp);
        // This is the seventh write and lands in slot 6 & 3 = 2; each 64-bit value is stored low
        // half first, so 0x55667788 comes before 0x11223344.
        dbgout64("wide", 0x1122334455667788ull, 0x99aabbccddeeff00ull);
        EXPECT_EQ(state->entries[2].values[0], 0x55667788u);
        EXPECT_EQ(state->entries[2].values[1], 0x11223344u);
        EXPECT_EQ(state->entries[2].values[2], 0xddeeff00u);
        EXPECT_EQ(state->entries[2].values[3], 0x99aabbccu);
    }).join();
}

// Many threads appending at once all end up on the list, each with its own ring.
TEST_F(Debugout, ConcurrentThreadsAllJoinTheList)
{
    const uint32_t before = listLength();
    // Sixteen threads each make 1000 writes into a ring of eight.
    constexpr int kThreads = 16;
    std::vector<std::thread> threads;
    static const char* const names[kThreads] = {"t0", "t1", "t2", "t3", "t4", "t5", "t6", "t7",
                                                "t8", "t9", "t10", "t11", "t12", "t13", "t14", "t15"};
    for (int t = 0; t < kThreads; t++)
        threads.emplace_back([t] {
            zq_debugout_thread_init(names[t], allocator(), 8);
            for (uint32_t i = 0; i < 1000; i++)
                dbgout(names[t], static_cast<uint32_t>(t), i, 0, 0);
        });
    for (auto& t : threads)
        t.join();
    EXPECT_EQ(listLength(), before + kThreads);
    uint32_t seen = 0;
    for (zq_debugout_state* s = zq_debugout_state_list(); s; s = s->next)
        for (int t = 0; t < kThreads; t++)
            if (s->name == names[t])
            {
                seen++;
                EXPECT_EQ(s->write_index, 1000u);
                // The last write has index 999 and goes to slot 999 & 7 = 7, so that slot carries
                // 999 as v1.
                EXPECT_EQ(s->entries[7].values[1], 999u);
            }
    EXPECT_EQ(seen, static_cast<uint32_t>(kThreads));
}

// A ring of 64 after 70 writes shows writes 7 to 70, oldest first, newest as num 0;
// only the exiting thread's ring also goes to standard output.
TEST_F(Debugout, DumpPrintsEveryRingAndMarksTheExitingThread)
{
    int status = 0;
    const std::string out = inChild(
        [](int fd) {
            std::thread([] {
                // 70 writes into 64 slots leave writes 7 to 70, and the header expects "6->70",
                // which is 70 - 64.
                zq_debugout_thread_init("mf_monitor_thread", allocator(), 64);
                for (uint32_t i = 1; i <= 70; i++)
                    dbgout("monitor tick", i, 0xabc, 0, 0xffffffff);
            }).join();
            // The calling thread gets a ring of 256 with a single write, giving the range 1 - 256
            // = -255 up to 1 in its header.
            zq_debugout_thread_init("font thread", allocator(), 256);
            dbgout("glyph", 7, 8, 9, 10);
            zq_debugout_dump("test exit", capturePrinter, nullptr);
            zq_debugout_dump("second", capturePrinter, nullptr); // ignored
            writeAll(fd, g_file_text + "\n@@STDOUT@@\n" + g_stdout_text);
        },
        &status);
    ASSERT_TRUE(WIFEXITED(status)) << status;
    const size_t split = out.find("\n@@STDOUT@@\n");
    ASSERT_NE(split, std::string::npos);
    const std::string file = out.substr(0, split);
    // The offset of 12 is the length of "\n@@STDOUT@@\n".
    const std::string std_out = out.substr(split + 12);

    EXPECT_EQ(file.find("zq_debugout_dump: start\n"), 0u);
    const size_t monitor = file.find("dbgout 'mf_monitor_thread' : printing entries 6->70\n");
    ASSERT_NE(monitor, std::string::npos) << file;
    EXPECT_NE(file.find(" num   us ago |                     string       v0       v1       v2       v3 \n", monitor),
              std::string::npos);
    const size_t oldest = file.find("  63 ", monitor);
    const size_t newest = file.find("   0 ", monitor);
    ASSERT_NE(oldest, std::string::npos);
    ASSERT_NE(newest, std::string::npos);
    EXPECT_LT(oldest, newest);
    EXPECT_NE(file.find("|               monitor tick 00000007 00000abc 00000000 ffffffff \n", oldest),
              std::string::npos);
    // 0x46 is 70, the newest monitor write, and 00000007 above is the oldest one kept.
    EXPECT_NE(file.find("|               monitor tick 00000046 00000abc 00000000 ffffffff \n", newest),
              std::string::npos);
    // Write 6 was overwritten by write 70, so it must not appear.
    EXPECT_EQ(file.find("monitor tick 00000006"), std::string::npos);
    EXPECT_EQ(file.find("second"), std::string::npos);

    const size_t exiting = file.find("========== This is the exiting thread====");
    ASSERT_NE(exiting, std::string::npos);
    EXPECT_GT(exiting, monitor);
    EXPECT_NE(file.find("dbgout 'font thread' : printing entries -255->1\n", exiting), std::string::npos);
    EXPECT_NE(std_out.find("dbgout 'font thread' : printing entries -255->1\n"), std::string::npos);
    EXPECT_NE(std_out.find("|                      glyph 00000007 00000008 00000009 0000000a \n"), std::string::npos);
    // Only the exiting thread's ring is marked for standard output, so the monitor ring must not
    // appear there.
    EXPECT_EQ(std_out.find("mf_monitor_thread"), std::string::npos);
    EXPECT_NE(std_out.find("zq_debugout_dump: exit message is:\n>>>test exit<<<\n"
                           "zq_debugout_dump: NOTE looks like the exiting thread WAS a media thread\n"
                           "zq_debugout_dump: done\n"),
              std::string::npos)
        << std_out;
    EXPECT_NE(std_out.find("Backtrace : obtained "), std::string::npos);
    EXPECT_NE(std_out.find(" 0) "), std::string::npos);
}

TEST_F(Debugout, DumpNotesTheThreadKind)
{
    struct Case
    {
        void (*body)(int fd);
        const char* note;
    };
    const Case cases[] = {
        {[](int fd) {
             zq_debugout_thread_init("worker", allocator(), 8);
             // The dump runs on a thread that has no state, so the expected note says it was not a
             // media thread.
             std::thread([] { zq_debugout_dump("m", capturePrinter, nullptr); }).join();
             writeAll(fd, g_file_text);
         },
         "WAS NOT a media thread\n"},
        {[](int fd) {
             zq_debugout_thread_init("mf_init thing", allocator(), 8);
             zq_debugout_dump("m", capturePrinter, nullptr);
             writeAll(fd, g_file_text);
         },
         "WAS NOT a media thread but WAS the thread that called mf_init\n"},
        {[](int fd) {
             // A state whose marker was smashed is treated as none, and ends the walk.
             zq_debugout_thread_init("mf_init thing", allocator(), 8);
             myState()->marker = 1;
             zq_debugout_dump("m", capturePrinter, nullptr);
             writeAll(fd, g_file_text);
         },
         "WAS NOT a media thread\n"},
    };
    for (const Case& c : cases)
    {
        int status = 0;
        const std::string out = inChild(c.body, &status);
        EXPECT_TRUE(WIFEXITED(status));
        // The note for the mf_init case is built as "looks was ...", while the other cases use
        // "looks like the exiting thread ...".
        EXPECT_NE(out.find(std::string("zq_debugout_dump: NOTE looks ") + (strstr(c.note, "mf_init") ? "was " : "like the exiting thread ") + c.note),
                  std::string::npos)
            << out;
    }
}

TEST_F(Debugout, DumpReportsACorruptedRing)
{
    int status = 0;
    const std::string out = inChild(
        [](int fd) {
            // Pointer checking is switched on here so that the dump can detect the unreadable ring
            // instead of crashing on it.
            pointer_check_init();
            std::thread([] {
                zq_debugout_thread_init("broken", allocator(), 4);
                myState()->entry_count = 1u << 28; // the ring now reaches unmapped memory
            }).join();
            std::thread([] {
                zq_debugout_thread_init("bad marker", allocator(), 4);
                myState()->marker = 0xdead;
            }).join();
            // This state is created after the bad-marker thread, and the test expects the walk to
            // stop at the bad marker before it is reached.
            std::thread([] { zq_debugout_thread_init("never walked", allocator(), 4); }).join();
            zq_debugout_dump("m", capturePrinter, nullptr);
            writeAll(fd, g_file_text);
        },
        &status);
    // A normal exit shows the dump survived the corrupt ring and reached "done".
    EXPECT_TRUE(WIFEXITED(status));
    EXPECT_NE(out.find("dbgout entries corrupt\n"), std::string::npos) << out;
    EXPECT_NE(out.find("======================== bad marker! ====="), std::string::npos);
    EXPECT_EQ(out.find("never walked"), std::string::npos);
    EXPECT_NE(out.find("zq_debugout_dump: done\n"), std::string::npos);
}

TEST(PointerCheck, ProbesReadability)
{
    int status = 0;
    const std::string out = inChild(
        [](int fd) {
            // A single PROT_NONE page gives an address that is mapped but cannot be read.
            const long page = sysconf(_SC_PAGESIZE);
            void* none = mmap(nullptr, static_cast<size_t>(page), PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
            char local[64] = {};
            std::string r;
            // Not opened yet: every probe succeeds.
            r += is_valid_read_pointer(none, 8) ? "1" : "0";
            pointer_check_init();
            r += is_valid_read_pointer(none, 8) ? "1" : "0";
            r += is_valid_write_pointer(none, 1) ? "1" : "0";
            r += is_valid_read_pointer(local, sizeof(local)) ? "1" : "0";
            r += is_valid_read_pointer(nullptr, 1) ? "1" : "0";
            r += is_valid_read_pointer(static_cast<char*>(none) - 16, 32) ? "1" : "0"; // straddles
            writeAll(fd, r);
        },
        &status);
    // Expected codes in order: before init the probe passes (1), then the PROT_NONE read fails
    // (0), the PROT_NONE write fails (0), the local buffer passes (1), null fails (0), and the
    // range straddling the PROT_NONE page fails (0).
    EXPECT_EQ(out, "100100");
}

// The kernel may stop a long probe write early when a signal is pending; that
// part-way answer must not make readable memory look corrupt.
TEST(PointerCheck, LongReadableRangeUnderSignalsIsReadable)
{
    int status = 0;
    const std::string out = inChild(
        [](int fd) {
            // An installed handler keeps SIGUSR1 from killing the child while the signals keep
            // arriving.
            signal(SIGUSR1, [](int) {});
            pointer_check_init();
            // An 8 MiB block (8 << 20 bytes), filled with memset so every page is present before
            // probing.
            const size_t size = 8u << 20;
            void* block = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
            memset(block, 1, size);
            const pthread_t prober = pthread_self();
            std::atomic<bool> done{false};
            std::thread sender([&] {
                while (!done.load())
                {
                    // Sends a signal to the probing thread every 50 microseconds until all four
                    // probes have finished.
                    pthread_kill(prober, SIGUSR1);
                    usleep(50);
                }
            });
            std::string r;
            for (int i = 0; i < 4; i++)
                r += is_valid_read_pointer(block, size) ? "1" : "0";
            done = true;
            sender.join();
            writeAll(fd, r);
        },
        &status);
    EXPECT_EQ(out, "1111");
}

// The probe never creates a file: with no /dev/urandom it stays unopened.
TEST(PointerCheck, NeverCreatesTheProbeFile)
{
    int status = 0;
    const std::string out = inChild(
        [](int fd) {
            // Uses a private mount namespace with a tmpfs over /dev, so /dev/urandom is absent for
            // this child alone; if any step fails, the test is skipped.
            if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
                mount("tmpfs", "/dev", "tmpfs", 0, "mode=0755") != 0)
            {
                writeAll(fd, "skip");
                return;
            }
            pointer_check_init();
            struct stat st;
            std::string r = stat("/dev/urandom", &st) == 0 ? "created" : "absent";
            void* none = mmap(nullptr, 4096, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
            // When the probe is unopened, every check passes, so a PROT_NONE page reads as valid
            // and gives " unopened".
            r += is_valid_read_pointer(none, 8) ? " unopened" : " opened";
            writeAll(fd, r);
        },
        &status);
    if (out == "skip")
        GTEST_SKIP() << "no private mount namespace";
    EXPECT_EQ(out, "absent unopened");
}

} // namespace
