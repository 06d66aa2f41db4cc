/*
 * Tests FfmpegExit, which finishes a recording once its ffmpeg child has ended: it renames the
 * temporary file to the final one, writes the recorded duration into the movie header, cuts off a
 * partly written fragment, and logs how the child ended. The suite runs ffmpeg once to make two
 * fragmented MP4 samples, one with video and audio and one with audio only, and keeps them in
 * memory. Each test writes a sample as the temporary file in its own directory and builds an
 * FfmpegExit through make(). It may then set an end time, a child exit or lost media before
 * exec(), and it checks the resulting bytes and the captured log lines. ffmpeg must be on the
 * PATH; without it every test fails in SetUp.
 */
#include "apps/quenda/cmgr/recording_finish.h"

#include "cmake/zq_test_file.h"
#include "common/logging/tests/capture_logger.h"
#include "common/zq_timer/zq_timer.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <regex>
#include <thread>
#include <chrono>
#include <vector>

namespace fs = std::filesystem;
using Quenda::Cmgr::FfmpegExit;

namespace {

std::vector<uint8_t> readAll(const fs::path& path)
{
    return zq_test_read_file(path.string());
}

void writeAll(const fs::path& path, const std::vector<uint8_t>& bytes)
{
    // std::ofstream adds the out mode, which truncates the file, so each case starts from exactly
    // these bytes. The temporary stream is flushed and closed at the end of the statement.
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), (std::streamsize)bytes.size());
}

class RecordingFinishTest : public ::testing::Test
{
protected:
    // Runs once for the whole suite. When an ffmpeg command fails, its vector stays empty, and
    // SetUp then fails every test with a message instead of letting tests run on missing data.
    static void SetUpTestSuite()
    {
        // A fragmented MP4 as the recorder's ffmpeg writes it.
        s_sample = new std::vector<uint8_t>();
        char pattern[] = "/tmp/recording_finish_sample_XXXXXX";
        fs::path dir = mkdtemp(pattern);
        fs::path file = dir / "sample.mp4";
        // The first sample is one second of colour bars and tone. Its flags put an empty movie box
        // right after "ftyp" and start a fragment at each keyframe, which matches the layout the
        // fixed-offset test expects.
        std::string command = "ffmpeg -nostdin -loglevel error -f lavfi -i smptehdbars=s=160x120:r=30 -f lavfi -i "
                              "sine=f=1000:r=48000 -t 1 -ac 1 -f mp4 -c:a aac -b:a 240k -strict -2 -movflags "
                              "frag_keyframe+empty_moov -r 30 -c:v libx264 -preset ultrafast -y " +
                              file.string();
        if (system(command.c_str()) == 0)
            *s_sample = readAll(file);
        // Two seconds of tone, audio only, in half-second fragments.
        s_audio = new std::vector<uint8_t>();
        // Reuses the same file path; -y lets ffmpeg overwrite the first sample, which has already
        // been read into memory.
        command = "ffmpeg -nostdin -loglevel error -f lavfi -i sine=f=1000:r=48000 -t 2 -ac 1 -vn -f mp4 -c:a aac -b:a "
                  "240k -strict -2 -movflags frag_keyframe+empty_moov -frag_duration 500000 -flush_packets 1 -y " +
                  file.string();
        if (system(command.c_str()) == 0)
            *s_audio = readAll(file);
        // Only the in-memory copies are needed from here on, so the scratch directory is removed.
        fs::remove_all(dir);
    }
    static void TearDownTestSuite()
    {
        delete s_sample;
        delete s_audio;
    }

    void SetUp() override
    {
        // ASSERT in SetUp stops the test before its body runs, so no test reads from an empty
        // sample.
        ASSERT_GT(s_sample->size(), 80u) << "ffmpeg made no sample";
        ASSERT_GT(s_audio->size(), 80u) << "ffmpeg made no audio sample";
        char pattern[] = "/tmp/recording_finish_XXXXXX";
        m_dir = mkdtemp(pattern);
        // The temporary and final files share one fresh directory per test, and TearDown removes
        // the whole directory whatever the test left there.
        m_temp = m_dir / "S.temp";
        m_final = m_dir / "S.mp4";
        m_logger = std::make_shared<CaptureLogger>();
    }
    void TearDown() override { fs::remove_all(m_dir); }

    // start and the value given to setEndTime are in milliseconds. With fix false, the file is
    // left byte for byte as written (AudioOnlyIsNotTouched). "call 5:" is the prefix every
    // expected log line begins with.
    FfmpegExit make(bool fix, uint64_t start) { return FfmpegExit(m_final, m_temp, m_logger, fix, start, "call 5:"); }

    // Allocated in SetUpTestSuite and deleted in TearDownTestSuite; tests only read them or copy
    // them.
    static std::vector<uint8_t>* s_sample;
    static std::vector<uint8_t>* s_audio;
    fs::path m_dir, m_temp, m_final;
    std::shared_ptr<CaptureLogger> m_logger;
};

std::vector<uint8_t>* RecordingFinishTest::s_sample = nullptr;
std::vector<uint8_t>* RecordingFinishTest::s_audio = nullptr;

// Reads a big-endian 32-bit value, as MP4 box fields are stored; the caller must make sure at + 4
// does not exceed the size. For example, bytes 00 00 03 e8 give 1000.
uint32_t be32(const std::vector<uint8_t>& bytes, size_t at)
{
    return (uint32_t(bytes[at]) << 24) | (uint32_t(bytes[at + 1]) << 16) | (uint32_t(bytes[at + 2]) << 8) |
           uint32_t(bytes[at + 3]);
}

}  // namespace

// Pins the layout the duration tests rely on: "ftyp" has size 36, so the movie box header fills
// bytes 36 to 43 and the movie header's size sits at 44, which puts its type at 48. Its timescale
// and duration then fall at 64 and 68.
TEST_F(RecordingFinishTest, SampleKeepsItsMovieHeaderAtTheFixedOffset)
{
    EXPECT_EQ(0, memcmp(s_sample->data() + 4, "ftyp", 4));
    EXPECT_EQ(36u, (*s_sample)[3]);
    EXPECT_EQ(0, memcmp(s_sample->data() + 48, "mvhd", 4));
}

TEST_F(RecordingFinishTest, DurationWrittenAndFileRenamed)
{
    struct
    {
        uint64_t start, end;
        uint32_t duration;
    } cases[] = {{10000, 70500, 59500}, {10000, 10800, 800}, {10000, 11000, 0}};
    for (const auto& c : cases)
    {
        writeAll(m_temp, *s_sample);
        FfmpegExit exit = make(true, c.start);
        exit.setEndTime(c.end);
        exit.exec();
        // The temporary file must be gone once the move has succeeded.
        ASSERT_FALSE(fs::exists(m_temp));
        std::vector<uint8_t> bytes = readAll(m_final);
        // The duration is patched in place, so the size must not change.
        ASSERT_EQ(s_sample->size(), bytes.size());
        // The timescale 1000 (0x03e8) comes first, then the duration, both big-endian. For 800 the
        // eight bytes are 00 00 03 e8 00 00 03 20.
        const uint8_t expected[8] = {0, 0, 0x03, 0xe8, uint8_t(c.duration >> 24), uint8_t(c.duration >> 16),
                                     uint8_t(c.duration >> 8), uint8_t(c.duration)};
        EXPECT_EQ(0, memcmp(bytes.data() + 64, expected, 8)) << c.duration;
        // Nothing else changes.
        std::copy(s_sample->begin() + 64, s_sample->begin() + 72, bytes.begin() + 64);
        EXPECT_TRUE(bytes == *s_sample);
        EXPECT_TRUE(m_logger->contains("call 5: recorded for " + std::to_string(c.duration) + " ms"));
        EXPECT_TRUE(m_logger->contains("call 5: updated recording duration"));
        // The trailing "(" is where the logged size of the file follows.
        EXPECT_TRUE(m_logger->contains("call 5: recording available at " + m_final.string() + " ("));
    }
}

TEST_F(RecordingFinishTest, FileWithoutMovieHeaderAtTheOffsetIsOnlyRenamed)
{
    std::vector<uint8_t> moved = *s_sample;
    // Breaks the box type at offset 48, so the header is no longer recognised and the file must
    // only be renamed.
    moved[48] = 'x';
    writeAll(m_temp, moved);
    FfmpegExit exit = make(true, 0);
    exit.setEndTime(5000);
    exit.exec();
    EXPECT_TRUE(readAll(m_final) == moved);
    EXPECT_TRUE(m_logger->contains("call 5: unable to update recording duration (mvhd atom not found)"));
    EXPECT_FALSE(m_logger->contains("updated recording duration"));

    // Sixty bytes cannot hold the 32 bytes read at offset 48, since those would end at byte 80, so
    // the read fails and the log names both numbers.
    std::vector<uint8_t> shortFile(s_sample->begin(), s_sample->begin() + 60);
    writeAll(m_temp, shortFile);
    make(true, 0).exec();
    EXPECT_TRUE(readAll(m_final) == shortFile);
    EXPECT_TRUE(m_logger->contains("call 5: unable to update recording duration (could not read 32 bytes at offset 48)"));
}

TEST_F(RecordingFinishTest, AudioOnlyIsNotTouched)
{
    writeAll(m_temp, *s_sample);
    // With fix false, neither the duration nor the "recorded for" line is produced, even though an
    // end time is set.
    FfmpegExit exit = make(false, 0);
    exit.setEndTime(70000);
    exit.exec();
    EXPECT_TRUE(readAll(m_final) == *s_sample);
    EXPECT_FALSE(m_logger->contains("recorded for"));
}

TEST_F(RecordingFinishTest, RenameFailureKeepsTheTemporaryFile)
{
    writeAll(m_temp, *s_sample);
    // Built directly so that the final path lies in a directory that does not exist, which makes
    // the move fail with ENOENT.
    FfmpegExit exit(m_dir / "absent" / "S.mp4", m_temp, m_logger, false, 0, "call 5:");
    exit.exec();
    EXPECT_TRUE(fs::exists(m_temp));
    EXPECT_TRUE(m_logger->contains("call 5: unable to create recording " + (m_dir / "absent" / "S.mp4").string() +
                                   " from " + m_temp.string() + ": No such file or directory"));
    // A failed move must not announce the recording.
    EXPECT_FALSE(m_logger->contains("recording available"));
}

// An audio-only recording is fragmented as well: its movie header, after a
// shorter "ftyp", is found by its box and gets the duration.
TEST_F(RecordingFinishTest, AudioOnlyFragmentedGetsItsDurationWhereItsHeaderIs)
{
    writeAll(m_temp, *s_audio);
    FfmpegExit exit = make(true, 10000);
    exit.setEndTime(13000);
    exit.exec();
    const std::vector<uint8_t> bytes = readAll(m_final);
    ASSERT_EQ(s_audio->size(), bytes.size());
    const size_t at = be32(bytes, 0) + 8 + 4;  // past "ftyp", the movie box's header and the header's size
    ASSERT_EQ(0, memcmp(bytes.data() + at, "mvhd", 4));
    // The shorter "ftyp" moves the header away from 48, so only a box walk can find it.
    EXPECT_NE(48u, at);
    // From the type, 16 bytes cover the type, version and flags, creation time and modification
    // time, which puts the timescale at +16 and the duration at +20.
    EXPECT_EQ(1000u, be32(bytes, at + 16));
    EXPECT_EQ(2000u, be32(bytes, at + 20));
    EXPECT_TRUE(m_logger->contains("call 5: updated recording duration"));
    EXPECT_TRUE(m_logger->contains("call 5: recording available at " + m_final.string()));
    // Two seconds of media against two recorded: no warning.
    EXPECT_FALSE(m_logger->contains("of media"));
}

// A child killed while writing a fragment leaves it cut: the file is cut back
// to the fragment before, so that it plays to its end.
TEST_F(RecordingFinishTest, CutFragmentIsDropped)
{
    // Dropping the last 100 bytes leaves the final fragment incomplete, as an interrupted write
    // would.
    const std::vector<uint8_t> cut(s_audio->begin(), s_audio->end() - 100);
    writeAll(m_temp, cut);
    FfmpegExit exit = make(true, 0);
    // The fields are signalled, code and askedToReturn: killed by signal 9 without being asked to
    // stop.
    exit.exited(Quenda::Cmgr::ChildProcessManager::Exit{true, 9, false});
    exit.exec();
    const std::vector<uint8_t> bytes = readAll(m_final);
    EXPECT_LT(bytes.size(), cut.size());
    // The logged count must equal exactly the bytes that were removed.
    EXPECT_TRUE(m_logger->contains("call 5: recording cut to its last whole fragment (" +
                                   std::to_string(cut.size() - bytes.size()) + " bytes dropped)"));
    // Decodes the result to the null muxer with errors only, and stderr is merged into the pipe,
    // so any text read back is a decode error.
    const std::string command = "ffmpeg -nostdin -v error -i " + m_final.string() + " -f null - 2>&1";
    FILE* decode = popen(command.c_str(), "r");
    ASSERT_NE(nullptr, decode);
    char text[256] = {};
    const size_t n = fread(text, 1, sizeof(text) - 1, decode);
    // pclose returns the wait status, which is 0 only when ffmpeg exited with 0.
    EXPECT_EQ(0, pclose(decode));
    EXPECT_EQ(0u, n) << text;
}

// A file without a movie box or fragment is renamed but never announced as
// available: the error names it.
TEST_F(RecordingFinishTest, FileWithoutMediaIsAnError)
{
    // An empty file and the bare 32-byte "ftyp" of the audio sample.
    const std::vector<std::vector<uint8_t>> files = {
        {},
        std::vector<uint8_t>(s_audio->begin(), s_audio->begin() + 32),  // "ftyp" alone, as a killed child leaves it
    };
    for (const auto& file : files)
    {
        // A fresh logger per case, so the "available" check cannot see the previous case's lines.
        m_logger = std::make_shared<CaptureLogger>();
        writeAll(m_temp, file);
        make(false, 0).exec();
        // The file is still moved to its final name even though it holds no media.
        EXPECT_TRUE(fs::exists(m_final));
        EXPECT_TRUE(m_logger->contains("call 5: recording at " + m_final.string() + " holds no media (" +
                                       std::to_string(file.size()) + "B)"))
            << ::testing::PrintToString(m_logger->lines());
        EXPECT_FALSE(m_logger->contains("available"));
    }
}

// How the child ended is said before the file is finished; a child that was
// asked to finish and exited with 0 adds nothing.
TEST_F(RecordingFinishTest, EarlyOrAbnormalEndIsLogged)
{
    struct
    {
        bool signalled;
        int code;
        bool asked;
        const char* line;
    } cases[] = {
        {true, 9, false, "call 5: recording ended early: ffmpeg was killed by signal 9 (Killed)"},
        {true, 15, true, "call 5: recording ended early: ffmpeg was killed by signal 15 (Terminated)"},
        {false, 1, false, "call 5: recording ended early: ffmpeg exited with status 1 before the call ended"},
        {false, 0, false, "call 5: recording ended early: ffmpeg exited with status 0 before the call ended"},
        {false, 255, true, "call 5: ffmpeg exited with status 255 while finishing the recording"},
        {false, 0, true, nullptr},
    };
    for (const auto& c : cases)
    {
        m_logger = std::make_shared<CaptureLogger>();
        writeAll(m_temp, *s_audio);
        FfmpegExit exit = make(true, 0);
        Quenda::Cmgr::ChildProcessManager::Exit how;
        how.signalled = c.signalled;
        how.code = c.code;
        how.askedToReturn = c.asked;
        exit.exited(how);
        exit.exec();
        const auto lines = m_logger->lines();
        if (c.line == nullptr)
            EXPECT_EQ(0u, m_logger->count("ended early") + m_logger->count("ffmpeg exited")) << ::testing::PrintToString(lines);
        else
            EXPECT_EQ(c.line, lines.empty() ? "" : lines.front());
        // Still finished and announced.
        EXPECT_TRUE(m_logger->contains("call 5: recording available at " + m_final.string()));
    }
}

// A child that ended before the teardown recorded until it ended, not for
// nothing; media much shorter than the recorded time is warned about.
TEST_F(RecordingFinishTest, RecordedTimeAgainstTheMedia)
{
    // The timer counts from the program's start: a run of this test alone may be younger than 3 s.
    while (zq_timer_now() < 3000)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    writeAll(m_temp, *s_audio);
    // No end time is set, so the recorded time must come from when the child was reported as
    // ended. The tolerance absorbs scheduling delay.
    FfmpegExit early = make(true, zq_timer_now() - 3000);
    early.exited(Quenda::Cmgr::ChildProcessManager::Exit{true, 9, false});
    early.exec();
    std::smatch logged;
    std::string all;
    for (const std::string& line : m_logger->lines())
        all += line + "\n";
    // Lines are joined so that one search can find and capture the number wherever the line
    // appears.
    ASSERT_TRUE(std::regex_search(all, logged, std::regex("call 5: recorded for ([0-9]+) ms")));
    EXPECT_NEAR(2000, std::stoi(logged[1]), 500);

    m_logger = std::make_shared<CaptureLogger>();
    writeAll(m_temp, *s_audio);
    // The end time is well past the two seconds of media the sample holds, so the media falls
    // short of the recorded time.
    FfmpegExit late = make(true, 10000);
    late.setEndTime(16000);
    late.exec();
    const auto lines = m_logger->lines();
    ASSERT_FALSE(lines.empty());
    // regex_match must cover the whole of the last line; the digit ranges allow for small
    // variation in the encoded media length.
    EXPECT_TRUE(std::regex_match(lines.back(),
                                 std::regex("call 5: recording holds 20[0-9][0-9] ms of media, 29[0-9][0-9] ms less "
                                            "than recorded")))
        << lines.back();
}

// In every case the value keeps dividing by 1024 while its magnitude is at least 10000, truncating
// toward zero. For example, 10000/1024 gives 9 K, 10239999/1024 gives 9999 K, and 5<<40 gives 5120
// G.
TEST(RecordingFinishSize, UnitsTable)
{
    struct
    {
        int64_t bytes;
        int64_t value;
        const char* unit;
    } cases[] = {
        {0, 0, ""},
        {9999, 9999, ""},
        {10000, 9, "K"},
        {12345678, 11, "M"},
        {10239999, 9999, "K"},
        {int64_t(5) << 40, 5120, "G"},
        {int64_t(20000) << 40, 19, "P"},
        {-10000, -9, "K"},
    };
    for (const auto& c : cases)
    {
        // The preset values make a call that leaves either output unset fail the checks.
        int64_t value = -1;
        const char* unit = nullptr;
        FfmpegExit::sizeForLog(c.bytes, &value, &unit);
        EXPECT_EQ(c.value, value) << c.bytes;
        EXPECT_STREQ(c.unit, unit) << c.bytes;
    }
}

// A call whose media stopped decrypting left a file with silence after that
// point: its finish says so instead of the plain line.
TEST_F(RecordingFinishTest, MediaThatStoppedDecryptingIsReportedIncomplete)
{
    writeAll(m_temp, *s_audio);
    FfmpegExit exit = make(false, 10000);
    // Media is lost at 15500, and the start is 10000, so the log reports 15500 - 10000 = 5500 ms
    // into the recording.
    exit.setMediaLost("audio", 15500);
    exit.setEndTime(70000);
    exit.exec();
    // Exactly one "available" line, carrying the incomplete suffix in place of the plain one.
    EXPECT_EQ(1u, m_logger->count("call 5: recording available at " + m_final.string() + " ("));
    EXPECT_EQ(1u, m_logger->count("B) but incomplete: its audio media stopped decrypting 5500 ms into the recording"))
        << ::testing::PrintToString(m_logger->lines());
}
