/*
 * Tests the launcher for the ffmpeg child. fillFfmpegArgs builds the argument vector in a fixed
 * buffer. ffmpegPipesCreate and the close helpers own the audio and video pipe pairs.
 * spawnWithReadEnds starts a child that gets only the read ends, on descriptors 3 and 4, with a
 * fixed environment, and startFfmpeg combines these steps. The recording tests run the real
 * /usr/bin/ffmpeg and ffprobe and hand the child to a ChildProcessSupervisor whose FfmpegExit
 * handler finishes the file after the child exits. Several tests compare descriptor counts of the
 * whole process taken before and after a call.
 */
#include "apps/quenda/cmgr/ffmpeg_child.h"

#include "apps/quenda/cmgr/child_process_manager.h"
#include "apps/quenda/cmgr/recording_finish.h"
#include "common/logging/tests/capture_logger.h"
#include "common/memory_allocator/memory_allocator.h"
#include "common/zq_timer/zq_timer.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>
#include <vector>

namespace fs = std::filesystem;
using namespace Quenda::Cmgr;

namespace {

// Polls the condition every 20 ms until it holds or the deadline passes. The call after the loop
// gives one last check, so a condition that becomes true just as time runs out still counts as
// success.
bool waitFor(const std::function<bool()>& condition, int seconds = 60)
{
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (std::chrono::steady_clock::now() < deadline)
    {
        if (condition())
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return condition();
}

// Joins a null-terminated argument vector with single spaces and no leading space, so {"a", "b",
// nullptr} gives "a b", which compares directly with an expected command line.
std::string joined(char* const argv[])
{
    std::string text;
    for (int i = 0; argv[i] != nullptr; ++i)
        text += (i ? " " : "") + std::string(argv[i]);
    return text;
}

// Counts the entries of /proc/self/fd. The count includes "." and ".." and the descriptor opendir
// holds, so it is only meaningful when compared with another count taken the same way. It returns
// 0 if the directory can't be opened.
int openDescriptors()
{
    int count = 0;
    DIR* dir = opendir("/proc/self/fd");
    while (dir != nullptr && readdir(dir) != nullptr)
        ++count;
    if (dir != nullptr)
        closedir(dir);
    return count;
}

// Runs a shell command and gathers its standard output in chunks of at most 511 characters. It
// returns an empty string if popen fails, and the command's exit status is discarded.
std::string run(const std::string& command)
{
    std::string out;
    FILE* pipe = popen(command.c_str(), "r");
    char buffer[512];
    while (pipe != nullptr && fgets(buffer, sizeof(buffer), pipe) != nullptr)
        out += buffer;
    if (pipe != nullptr)
        pclose(pipe);
    return out;
}

// Creates a unique directory under /tmp and removes it, with everything in it, on destruction. The
// error_code overload of remove_all keeps a failed removal from throwing out of the destructor.
class TempDir
{
public:
    TempDir()
    {
        // Must be a writable array, because mkdtemp replaces the trailing X characters in place.
        char pattern[] = "/tmp/ffmpeg_child_XXXXXX";
        m_path = mkdtemp(pattern);
    }
    ~TempDir()
    {
        std::error_code error;
        fs::remove_all(m_path, error);
    }
    const fs::path& path() const { return m_path; }

private:
    fs::path m_path;
};

FfmpegSettings settingsOf(bool audioOnly, uint32_t width, uint32_t height, uint32_t bitRate)
{
    FfmpegSettings settings;
    settings.audioOnly = audioOnly;
    settings.width = width;
    settings.height = height;
    settings.bitRate = bitRate;
    return settings;
}

}  // namespace

TEST(FfmpegArgs, ArgumentVectorTable)
{
    const std::string head = "nice -n 0 /usr/bin/ffmpeg -loglevel warning -probesize 32 -f s16le -ar 48000 -ac 1 "
                             "-channel_layout mono -thread_queue_size 512 -i pipe:3";
    const std::string video = " -f rawvideo -vcodec rawvideo -s %s -r 30 -pix_fmt yuv420p -thread_queue_size 512 "
                              "-i pipe:4 -f mp4 -c:a aac -b:a 240k -strict -2 -movflags frag_keyframe+empty_moov "
                              "-frag_duration 500000 -flush_packets 1 -r 30 -c:v libx264 -preset ultrafast -bufsize %s -maxrate %s -y /r/spaces/G/S.temp";
    // Fills the video template with size, bufsize and maxrate. Going by the cases, maxrate is
    // bitRate in kbit/s and bufsize is twice that: 2000000 gives 2000k and 4000k, and 10000 gives
    // 10k and 20k.
    auto expectVideo = [&](const char* size, const char* bufsize, const char* maxrate) {
        char text[512];
        snprintf(text, sizeof(text), video.c_str(), size, bufsize, maxrate);
        return head + text;
    };
    struct
    {
        const char* label;
        FfmpegSettings settings;
        std::string expected;
    } cases[] = {
        {"720p", settingsOf(false, 1280, 720, 1000000), expectVideo("1280x720", "2000k", "1000k")},
        {"1080p", settingsOf(false, 1920, 1080, 1000000), expectVideo("1920x1080", "2000k", "1000k")},
        {"2000000 bit/s", settingsOf(false, 1280, 720, 2000000), expectVideo("1280x720", "4000k", "2000k")},
        {"10000 bit/s", settingsOf(false, 1280, 720, 10000), expectVideo("1280x720", "20k", "10k")},
        {"audio only", settingsOf(true, 0, 0, 1000000), head + " -vn -f mp4 -c:a aac -b:a 240k -strict -2 -movflags frag_keyframe+empty_moov -frag_duration "
                           "500000 -flush_packets 1 -y /r/spaces/G/S.temp"},
    };
    for (auto& c : cases)
    {
        c.settings.temporaryPath = "/r/spaces/G/S.temp";
        char buffer[kFfmpegArgsBufferSize];
        char* argv[kFfmpegMaxArgs];
        // Audio-only cases pass -1 as the video descriptor. Their expected text has no second
        // input and uses -vn instead.
        ASSERT_TRUE(fillFfmpegArgs(c.settings, argv, buffer, sizeof(buffer), 3, c.settings.audioOnly ? -1 : 4))
            << c.label;
        EXPECT_EQ(c.expected, joined(argv)) << c.label;
        int count = 0;
        while (argv[count] != nullptr)
            ++count;
        // The output path must be the last argument, just before the terminating null.
        EXPECT_STREQ("/r/spaces/G/S.temp", argv[count - 1]) << c.label;
    }
}

// A 1100-character path overflows the argument buffer. The call must fail and must leave argv[0]
// null instead of a partly filled vector.
TEST(FfmpegArgs, TextBeyondTheBufferIsRefused)
{
    FfmpegSettings settings;
    settings.temporaryPath = "/" + std::string(1099, 'r');
    char buffer[kFfmpegArgsBufferSize];
    char* argv[kFfmpegMaxArgs];
    EXPECT_FALSE(fillFfmpegArgs(settings, argv, buffer, sizeof(buffer), 3, 4));
    EXPECT_EQ(nullptr, argv[0]);
    // A video recording needs its pipe.
    settings.temporaryPath = "/r.temp";
    EXPECT_FALSE(fillFfmpegArgs(settings, argv, buffer, sizeof(buffer), 3, -1));
}

// startFfmpeg must refuse before it creates pipes or forks. The log names the 1024-byte limit and
// has no spawning line, the descriptor count is unchanged, all four pipe ends stay -1, and waitpid
// finds no child at all.
TEST(FfmpegStart, LongRecordingDirectoryStartsNoChild)
{
    CaptureLogger logger;
    FfmpegSettings settings;
    settings.temporaryPath = "/" + std::string(1099, 'r') + ".temp";
    FfmpegPipes pipes;
    int before = openDescriptors();
    EXPECT_EQ(-1, startFfmpeg(&logger, "call 3:", settings, &pipes));
    EXPECT_TRUE(logger.contains("call 3: ffmpeg command does not fit 1024 bytes"));
    EXPECT_FALSE(logger.contains("spawning"));
    EXPECT_EQ(before, openDescriptors());
    for (int fd : {pipes.audio[0], pipes.audio[1], pipes.video[0], pipes.video[1]})
        EXPECT_EQ(-1, fd);
    // Clearing errno first proves that the ECHILD comes from this waitpid.
    errno = 0;
    EXPECT_EQ(-1, waitpid(-1, nullptr, WNOHANG));
    EXPECT_EQ(ECHILD, errno);
}

// Runs in a forked child because dropping user and group ids can't be undone. The child reports
// through its exit code: 77 means skip, 1 means the pipes were created anyway, 2 means the log
// line is missing (the log is then printed to stderr), 3 means a descriptor leaked or an end was
// not reset, and 0 means pass.
TEST(FfmpegStart, UngrantedPipeCapacityClosesEverything)
{
    // Flushing before fork keeps buffered output from being written twice, once by each process.
    fflush(stdout);
    pid_t pid = fork();
    if (pid == 0)
    {
        // Without privilege the system's pipe size limit holds.
        if (setresgid(65534, 65534, 65534) != 0 || setresuid(65534, 65534, 65534) != 0)
            _exit(77);
        CaptureLogger logger;
        FfmpegPipes pipes;
        int before = openDescriptors();
        // Asks for 1 << 30 = 1073741824 bytes of video pipe capacity; the expected log line quotes
        // this number exactly.
        if (ffmpegPipesCreate(&logger, "call 4:", false, &pipes, kAudioPipeCapacity, 1 << 30))
            _exit(1);
        if (!logger.contains("call 4:: failed to set video pipe size to 1073741824, returned -1"))
        {
            for (auto& line : logger.lines())
                fprintf(stderr, "%s\n", line.c_str());
            _exit(2);
        }
        // After the failure, the descriptor count must match the count before the call, and the
        // audio ends and the video write end must be back at -1.
        if (before != openDescriptors() || pipes.audio[0] != -1 || pipes.audio[1] != -1 || pipes.video[1] != -1)
            _exit(3);
        _exit(0);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFEXITED(status));
    if (WEXITSTATUS(status) == 77)
        GTEST_SKIP() << "cannot drop privileges here";
    EXPECT_EQ(0, WEXITSTATUS(status));
}

// Runs python3 in place of ffmpeg to see what the child inherits: its open descriptors above 2,
// the first bytes on 3 and 4, and its whole environment. It writes these as a Python repr to a
// file.
TEST(FfmpegStart, OnlyTheReadEndsAndTheFixedEnvironmentReachTheChild)
{
    TempDir dir;
    std::string out = (dir.path() / "out").string();
    FfmpegPipes pipes;
    CaptureLogger logger;
    ASSERT_TRUE(ffmpegPipesCreate(&logger, "call 5:", false, &pipes));
    // A stray descriptor of the process, opened without close-on-exec.
    int stray = open("/dev/null", O_RDONLY);
    ASSERT_GE(stray, 0);
    // An extra variable in the parent's environment that must not reach the child.
    setenv("ZQ_SECRET_TEST", "leak", 1);

    const char* script = "import os, sys\n"
                         "fds = [fd for fd in range(3, 1024) if os.path.exists('/proc/self/fd/%d' % fd)]\n"
                         "a = os.read(3, 16); v = os.read(4, 16)\n"
                         "env = sorted(k + '=' + v for k, v in os.environ.items())\n"
                         "open(sys.argv[1], 'w').write(repr((fds, a, v, env)))\n";
    const char* argv[] = {"python3", "-c", script, out.c_str(), nullptr};
    // The read ends swapped onto the numbers the child expects the other way round.
    int readEnds[2] = {pipes.audio[0], pipes.video[0]};
    pid_t pid = -1;
    ASSERT_EQ(0, spawnWithReadEnds("/usr/bin/python3", const_cast<char* const*>(argv), readEnds, &pid));
    // The writes come after the spawn. The child's os.read blocks until they arrive, so this order
    // does not race.
    ASSERT_EQ(1, write(pipes.audio[1], "A", 1));
    ASSERT_EQ(1, write(pipes.video[1], "V", 1));
    int status = 0;
    ASSERT_EQ(pid, waitpid(pid, &status, 0));
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    std::stringstream text;
    text << std::ifstream(out).rdbuf();
    // Python itself may hold nothing else above 2 at this point.
    EXPECT_EQ("([3, 4], b'A', b'V', ['LC_ALL=C', 'PATH=/usr/bin:/bin'])", text.str())
        << text.str();
    EXPECT_EQ(std::string::npos, text.str().find("ZQ_SECRET_TEST"));
    unsetenv("ZQ_SECRET_TEST");
    close(stray);
    // The read ends are closed by hand and marked -1. ffmpegPipesCloseWriteEnds then closes the
    // write ends.
    for (int* fd : {&pipes.audio[0], &pipes.video[0]})
        close(*fd), *fd = -1;
    ffmpegPipesCloseWriteEnds(&pipes);
}

TEST(FfmpegStart, ReadEndsAlreadyOnTheChildNumbersKeepTheirRoles)
{
    // Audio's read end on 4 and video's on 3 in the parent: the child still
    // reads audio on 3 and video on 4.
    TempDir dir;
    std::string out = (dir.path() / "out").string();
    // Keeps close-on-exec copies, at 200 or above, of whatever the process has on 3 and 4 (-1
    // where nothing is open), so both numbers can be restored at the end.
    int saved[2] = {fcntl(3, F_DUPFD_CLOEXEC, 200), fcntl(4, F_DUPFD_CLOEXEC, 200)};
    int a[2], v[2];
    ASSERT_EQ(0, pipe2(a, O_CLOEXEC));
    ASSERT_EQ(0, pipe2(v, O_CLOEXEC));
    int high[4];
    int* all[4] = {&a[0], &a[1], &v[0], &v[1]};
    // Moves all four pipe ends to 100 and above and closes the originals, so 3 and 4 are free to
    // be placed on purpose.
    for (int i = 0; i < 4; ++i)
    {
        high[i] = fcntl(*all[i], F_DUPFD_CLOEXEC, 100);
        close(*all[i]);
    }
    // The crossed case: audio's read end sits on 4 and video's on 3. Moving them onto the child's
    // 3 and 4 must not overwrite one with the other.
    ASSERT_EQ(4, dup3(high[0], 4, O_CLOEXEC));
    ASSERT_EQ(3, dup3(high[2], 3, O_CLOEXEC));
    const char* script = "import os, sys\nopen(sys.argv[1], 'w').write(repr((os.read(3, 8), os.read(4, 8))))\n";
    const char* argv[] = {"python3", "-c", script, out.c_str(), nullptr};
    // Audio is listed first, so the parent's 4 must become the child's 3.
    int readEnds[2] = {4, 3};
    pid_t pid = -1;
    // The result is only asserted after cleanup, so a failed spawn still restores descriptors 3
    // and 4.
    int error = spawnWithReadEnds("/usr/bin/python3", const_cast<char* const*>(argv), readEnds, &pid);
    EXPECT_EQ(1, write(high[1], "a", 1));
    EXPECT_EQ(1, write(high[3], "v", 1));
    int status = 0;
    if (error == 0)
        waitpid(pid, &status, 0);
    for (int fd : high)
        close(fd);
    // Restores 3 and 4 from the saved copies, or closes them when nothing was open there before.
    for (int i = 0; i < 2; ++i)
    {
        if (saved[i] >= 0)
            dup2(saved[i], 3 + i), close(saved[i]);
        else
            close(3 + i);
    }
    ASSERT_EQ(0, error);
    std::stringstream text;
    text << std::ifstream(out).rdbuf();
    EXPECT_EQ("(b'a', b'v')", text.str());
}

// Gives each recording test a supervisor that reaps children and runs their exit handlers. It also
// provides a capture logger shared with those handlers and a temporary directory.
class FfmpegRecordingTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        m_allocator = MemoryAllocatorProviderBasic::Create(16);
        m_logger = std::make_shared<CaptureLogger>();
        m_supervisor = ChildProcessSupervisor::Create(m_allocator, m_logger);
        ASSERT_NE(nullptr, m_supervisor);
    }
    void TearDown() override
    {
        // The supervisor can be null when the assertion in SetUp failed, so Destroy is only called
        // on a real one.
        if (m_supervisor != nullptr)
            m_supervisor->Destroy();
        m_allocator->destroy();
    }
    // Loops because a pipe write may be partial. An ASSERT inside this void helper ends only the
    // helper, not the test.
    static void writeAll(int fd, const std::vector<uint8_t>& bytes)
    {
        size_t done = 0;
        while (done < bytes.size())
        {
            ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
            ASSERT_GT(n, 0);
            done += (size_t)n;
        }
    }

    MemoryAllocatorProviderBasic* m_allocator = nullptr;
    std::shared_ptr<CaptureLogger> m_logger;
    ChildProcessSupervisor* m_supervisor = nullptr;
    TempDir m_dir;
};

// ffmpeg records two seconds of tone and pictures from the two pipes; the
// supervision reaps it once its input ends and the exit handler fixes the
// header and renames the file.
TEST_F(FfmpegRecordingTest, RecordsFromThePipesAndIsFinished)
{
    FfmpegSettings settings;
    settings.width = 320;
    settings.height = 240;
    fs::path finalPath = m_dir.path() / "20261214005300+0100.mp4";
    settings.temporaryPath = (m_dir.path() / "20261214005300+0100.temp").string();
    FfmpegPipes pipes;
    pid_t pid = startFfmpeg(m_logger.get(), "call 9:", settings, &pipes);
    ASSERT_GT(pid, 0);
    // After startFfmpeg the parent keeps only the write ends; both read ends are closed and reset
    // to -1.
    EXPECT_EQ(-1, pipes.audio[0]);
    EXPECT_EQ(-1, pipes.video[0]);
    EXPECT_TRUE(m_logger->contains("call 9: ffmpeg spawning command: \"nice -n 0 /usr/bin/ffmpeg -loglevel warning"));
    uint64_t start = zq_timer_now();
    auto exit = std::make_shared<FfmpegExit>(finalPath, settings.temporaryPath, m_logger, true, start, "call 9:");
    // From here the supervisor owns reaping this pid and calls the exit handler when the child
    // ends.
    m_supervisor->childProcessManager_notifyNewChild(pid, "call 9:", exit);

    // Two seconds of 16-bit mono audio at 48000 Hz: 2 * 48000 samples of 2 bytes each, 192000
    // bytes, matching the s16le, -ar 48000 and -ac 1 input.
    std::vector<uint8_t> audio(2 * 48000 * 2);
    for (size_t i = 0; i < audio.size() / 2; ++i)
    {
        // A 1000 Hz sine at amplitude 8000, stored low byte first as s16le requires.
        int16_t sample = (int16_t)(8000 * std::sin(2 * M_PI * 1000.0 * (double)i / 48000.0));
        audio[2 * i] = uint8_t(sample & 0xff);
        audio[2 * i + 1] = uint8_t((uint16_t)sample >> 8);
    }
    writeAll(pipes.audio[1], audio);
    // One yuv420p frame of 320x240 takes 320*240*3/2 = 115200 bytes. Chroma stays at 128 and only
    // the luma plane changes per frame.
    std::vector<uint8_t> picture(320 * 240 * 3 / 2, 128);
    // 60 frames at -r 30 make two seconds, the same length as the audio.
    for (int frame = 0; frame < 60; ++frame)
    {
        std::fill(picture.begin(), picture.begin() + 320 * 240, (uint8_t)(frame * 4));
        writeAll(pipes.video[1], picture);
    }
    // Teardown: the write ends were never handed over, so they close here and
    // ffmpeg ends on its own.
    ffmpegPipesCloseWriteEnds(&pipes);
    exit->setEndTime(start + 3000);

    // Waits up to 60 seconds for the handler's last log line and prints the captured log on
    // timeout.
    ASSERT_TRUE(waitFor([&] { return m_logger->contains("call 9: recording available at " + finalPath.string()); }))
        << ::testing::PrintToString(m_logger->lines());
    // The child must count as exited rather than terminated, with status 0.
    EXPECT_EQ(1u, m_supervisor->childProcessManager_getNumChildrenExited());
    EXPECT_EQ(0u, m_supervisor->childProcessManager_getNumChildrenTerminated());
    EXPECT_TRUE(m_logger->contains("call 9: child process (" + std::to_string(pid) + ") exited with status 0"));
    // The temporary file must be gone after the rename.
    EXPECT_FALSE(fs::exists(settings.temporaryPath));
    EXPECT_TRUE(m_logger->contains("call 9: recorded for 2000 ms"));
    EXPECT_TRUE(m_logger->contains("call 9: updated recording duration"));

    std::ifstream file(finalPath, std::ios::binary);
    std::vector<uint8_t> head(80);
    file.read(reinterpret_cast<char*>(head.data()), 80);
    // Expects the "mvhd" tag at byte 48 of the finished file and compares eight fixed bytes at
    // byte 64, which must reflect the header update the exit handler logged.
    EXPECT_EQ(0, memcmp(head.data() + 48, "mvhd", 4));
    const uint8_t expected[8] = {0, 0, 0x03, 0xe8, 0, 0, 0x07, 0xd0};
    EXPECT_EQ(0, memcmp(head.data() + 64, expected, 8));

    // ffprobe prints codec, width, height and channels per stream as CSV. Video must read
    // h264,320,240 and audio aac with one channel.
    std::string probe = run("ffprobe -v error -show_entries stream=codec_name,width,height,channels -of csv=p=0 " +
                            finalPath.string());
    EXPECT_NE(std::string::npos, probe.find("h264,320,240")) << probe;
    EXPECT_NE(std::string::npos, probe.find("aac,1")) << probe;
}

TEST_F(FfmpegRecordingTest, AudioOnlyEndsOnItsOwnWithoutInput)
{
    FfmpegSettings settings;
    settings.audioOnly = true;
    settings.temporaryPath = (m_dir.path() / "a.temp").string();
    FfmpegPipes pipes;
    pid_t pid = startFfmpeg(m_logger.get(), "call 10:", settings, &pipes);
    ASSERT_GT(pid, 0);
    // Audio-only settings create no video pipe.
    EXPECT_EQ(-1, pipes.video[1]);
    auto exit = std::make_shared<FfmpegExit>(m_dir.path() / "a.mp4", settings.temporaryPath, m_logger, false,
                                             zq_timer_now(), "call 10:");
    m_supervisor->childProcessManager_notifyNewChild(pid, "call 10:", exit);
    // Closing the audio write end without sending any input gives ffmpeg end of file, so it exits
    // by itself.
    ffmpegPipesCloseWriteEnds(&pipes);
    EXPECT_EQ(-1, pipes.audio[1]);
    // Once no child is alive, the child must count as exited, not terminated, and no duration line
    // may be logged.
    ASSERT_TRUE(waitFor([&] { return m_supervisor->childProcessManager_getNumChildrenAlive() == 0; }));
    EXPECT_EQ(1u, m_supervisor->childProcessManager_getNumChildrenExited());
    EXPECT_EQ(0u, m_supervisor->childProcessManager_getNumChildrenTerminated());
    EXPECT_FALSE(m_logger->contains("recorded for"));
}

TEST(FfmpegPipes, HandedOverWriteEndsAreNotClosedAgain)
{
    CaptureLogger logger;
    FfmpegPipes pipes;
    // Passing true creates only the audio pipe. Its write end must be close-on-exec and hold at
    // least kAudioPipeCapacity.
    ASSERT_TRUE(ffmpegPipesCreate(&logger, "call 2:", true, &pipes));
    EXPECT_EQ(-1, pipes.video[0]);
    int writeEnd = pipes.audio[1];
    EXPECT_TRUE(fcntl(writeEnd, F_GETFD) & FD_CLOEXEC);
    EXPECT_GE(fcntl(writeEnd, F_GETPIPE_SZ), kAudioPipeCapacity);
    // Once the write end is marked handed over, ffmpegPipesCloseWriteEnds leaves it alone. The
    // number stays, and F_GETFD still succeeds with no flag but FD_CLOEXEC; on a closed descriptor
    // it would return -1.
    pipes.handedOver = true;
    ffmpegPipesCloseWriteEnds(&pipes);
    EXPECT_EQ(writeEnd, pipes.audio[1]);
    EXPECT_EQ(0, fcntl(writeEnd, F_GETFD) & ~FD_CLOEXEC);
    ffmpegPipesCloseReadEnds(&pipes);
    // The handed-over write end is closed here by the test itself.
    close(writeEnd);
}
