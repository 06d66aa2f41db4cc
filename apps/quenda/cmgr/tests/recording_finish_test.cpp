#include "apps/quenda/cmgr/recording_finish.h"

#include "common/logging/tests/capture_logger.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

namespace fs = std::filesystem;
using Quenda::Cmgr::FfmpegExit;

namespace {

std::vector<uint8_t> readAll(const fs::path& path)
{
    std::ifstream file(path, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(file), {});
}

void writeAll(const fs::path& path, const std::vector<uint8_t>& bytes)
{
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), (std::streamsize)bytes.size());
}

class RecordingFinishTest : public ::testing::Test
{
protected:
    static void SetUpTestSuite()
    {
        // A fragmented MP4 as the recorder's ffmpeg writes it.
        s_sample = new std::vector<uint8_t>();
        char pattern[] = "/tmp/recording_finish_sample_XXXXXX";
        fs::path dir = mkdtemp(pattern);
        fs::path file = dir / "sample.mp4";
        std::string command = "ffmpeg -nostdin -loglevel error -f lavfi -i smptehdbars=s=160x120:r=30 -f lavfi -i "
                              "sine=f=1000:r=48000 -t 1 -ac 1 -f mp4 -c:a aac -b:a 240k -strict -2 -movflags "
                              "frag_keyframe+empty_moov -r 30 -c:v libx264 -preset ultrafast -y " +
                              file.string();
        if (system(command.c_str()) == 0)
            *s_sample = readAll(file);
        fs::remove_all(dir);
    }
    static void TearDownTestSuite() { delete s_sample; }

    void SetUp() override
    {
        ASSERT_GT(s_sample->size(), 80u) << "ffmpeg made no sample";
        char pattern[] = "/tmp/recording_finish_XXXXXX";
        m_dir = mkdtemp(pattern);
        m_temp = m_dir / "S.temp";
        m_final = m_dir / "S.mp4";
        m_logger = std::make_shared<CaptureLogger>();
    }
    void TearDown() override { fs::remove_all(m_dir); }

    FfmpegExit make(bool fix, uint64_t start) { return FfmpegExit(m_final, m_temp, m_logger, fix, start, "call 5:"); }

    static std::vector<uint8_t>* s_sample;
    fs::path m_dir, m_temp, m_final;
    std::shared_ptr<CaptureLogger> m_logger;
};

std::vector<uint8_t>* RecordingFinishTest::s_sample = nullptr;

}  // namespace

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
        ASSERT_FALSE(fs::exists(m_temp));
        std::vector<uint8_t> bytes = readAll(m_final);
        ASSERT_EQ(s_sample->size(), bytes.size());
        const uint8_t expected[8] = {0, 0, 0x03, 0xe8, uint8_t(c.duration >> 24), uint8_t(c.duration >> 16),
                                     uint8_t(c.duration >> 8), uint8_t(c.duration)};
        EXPECT_EQ(0, memcmp(bytes.data() + 64, expected, 8)) << c.duration;
        // Nothing else changes.
        std::copy(s_sample->begin() + 64, s_sample->begin() + 72, bytes.begin() + 64);
        EXPECT_TRUE(bytes == *s_sample);
        EXPECT_TRUE(m_logger->contains("call 5: recorded for " + std::to_string(c.duration) + " ms"));
        EXPECT_TRUE(m_logger->contains("call 5: updated recording duration"));
        EXPECT_TRUE(m_logger->contains("call 5: recording available at " + m_final.string() + " ("));
    }
}

TEST_F(RecordingFinishTest, FileWithoutMovieHeaderAtTheOffsetIsOnlyRenamed)
{
    std::vector<uint8_t> moved = *s_sample;
    moved[48] = 'x';
    writeAll(m_temp, moved);
    FfmpegExit exit = make(true, 0);
    exit.setEndTime(5000);
    exit.exec();
    EXPECT_TRUE(readAll(m_final) == moved);
    EXPECT_TRUE(m_logger->contains("call 5: unable to update recording duration (mvhd atom not found)"));
    EXPECT_FALSE(m_logger->contains("updated recording duration"));

    std::vector<uint8_t> shortFile(s_sample->begin(), s_sample->begin() + 60);
    writeAll(m_temp, shortFile);
    make(true, 0).exec();
    EXPECT_TRUE(readAll(m_final) == shortFile);
    EXPECT_TRUE(m_logger->contains("call 5: unable to update recording duration (could not read 32 bytes at offset 48)"));
}

TEST_F(RecordingFinishTest, AudioOnlyIsNotTouched)
{
    writeAll(m_temp, *s_sample);
    FfmpegExit exit = make(false, 0);
    exit.setEndTime(70000);
    exit.exec();
    EXPECT_TRUE(readAll(m_final) == *s_sample);
    EXPECT_FALSE(m_logger->contains("recorded for"));
}

TEST_F(RecordingFinishTest, RenameFailureKeepsTheTemporaryFile)
{
    writeAll(m_temp, *s_sample);
    FfmpegExit exit(m_dir / "absent" / "S.mp4", m_temp, m_logger, false, 0, "call 5:");
    exit.exec();
    EXPECT_TRUE(fs::exists(m_temp));
    EXPECT_TRUE(m_logger->contains("call 5: unable to create recording: No such file or directory"));
    EXPECT_FALSE(m_logger->contains("recording available"));
}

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
        int64_t value = -1;
        const char* unit = nullptr;
        FfmpegExit::sizeForLog(c.bytes, &value, &unit);
        EXPECT_EQ(c.value, value) << c.bytes;
        EXPECT_STREQ(c.unit, unit) << c.bytes;
    }
}
