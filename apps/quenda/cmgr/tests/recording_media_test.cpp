// What a recording holds, read from the boxes of files that ffmpeg writes in
// the recorder's layouts, whole and cut short as a killed child leaves them.
#include "apps/quenda/cmgr/recording_media.h"
#include "cmake/zq_test_file.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

namespace fs = std::filesystem;
using namespace Quenda::Cmgr;

namespace {

class RecordingMediaTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        char pattern[] = "/tmp/recording_media_XXXXXX";
        m_dir = mkdtemp(pattern);
    }
    void TearDown() override { fs::remove_all(m_dir); }

    // ffmpeg's output for the given arguments, empty when it failed.
    std::vector<uint8_t> make(const std::string& arguments)
    {
        const fs::path file = m_dir / "sample.mp4";
        const std::string command = "ffmpeg -nostdin -loglevel error " + arguments + " -y " + file.string();
        if (system(command.c_str()) != 0)
            return {};
        return zq_test_read_file(file.string());
    }

    static RecordingMedia inspect(const std::vector<uint8_t>& bytes)
    {
        auto read = [&bytes](uint64_t offset, void* out, size_t length) {
            if (offset > bytes.size() || length > bytes.size() - offset)
                return false;
            memcpy(out, bytes.data() + offset, length);
            return true;
        };
        return recordingMediaInspect(read, bytes.size());
    }

    fs::path m_dir;
};

const char* const kFragmented = "-movflags frag_keyframe+empty_moov -frag_duration 500000 -flush_packets 1";

}  // namespace

TEST_F(RecordingMediaTest, DurationsOfTheRecorderLayouts)
{
    struct
    {
        const char* label;
        std::string arguments;
        bool fragments;
        uint64_t ms;
    } cases[] = {
        {"audio only, fragmented",
         std::string("-f lavfi -i sine=f=1000:r=48000 -t 3 -ac 1 -f mp4 -c:a aac -b:a 240k ") + kFragmented, true,
         3000},
        {"audio and video, fragmented",
         std::string("-f lavfi -i smptehdbars=s=160x120:r=30 -f lavfi -i sine=f=1000:r=48000 -t 2 -ac 1 -f mp4 -c:a "
                     "aac -r 30 -c:v libx264 -preset ultrafast ") + kFragmented,
         true, 2000},
        {"plain", "-f lavfi -i sine=f=1000:r=48000 -t 4 -ac 1 -f mp4 -c:a aac", false, 4000},
    };
    for (const auto& c : cases)
    {
        const std::vector<uint8_t> bytes = make(c.arguments);
        ASSERT_FALSE(bytes.empty()) << c.label;
        const RecordingMedia media = inspect(bytes);
        EXPECT_TRUE(media.hasMovie) << c.label;
        EXPECT_EQ(c.fragments, media.hasFragment) << c.label;
        EXPECT_TRUE(media.hasMovieHeader) << c.label;
        ASSERT_LT(media.movieHeaderAt + 4, bytes.size()) << c.label;
        EXPECT_EQ(0, memcmp(bytes.data() + media.movieHeaderAt, "mvhd", 4)) << c.label;
        // AAC adds its priming frame.
        EXPECT_GE(media.durationMs, c.ms) << c.label;
        EXPECT_LE(media.durationMs, c.ms + 100) << c.label;
    }
}

// A file cut anywhere keeps the fragments before the cut: the duration only
// shrinks, and the movie box alone still counts as media.
TEST_F(RecordingMediaTest, CutFilesKeepWhatCameBeforeTheCut)
{
    const std::vector<uint8_t> whole =
        make(std::string("-f lavfi -i sine=f=1000:r=48000 -t 3 -ac 1 -f mp4 -c:a aac -b:a 240k ") + kFragmented);
    ASSERT_FALSE(whole.empty());
    uint64_t previous = 0;
    for (size_t cut = 0; cut <= whole.size(); cut += whole.size() / 13 + 1)
    {
        const std::vector<uint8_t> part(whole.begin(), whole.begin() + long(cut));
        const RecordingMedia media = inspect(part);
        // Cut back to its last whole fragment, the file is whole again.
        if (media.truncated && media.wholeEnd != 0)
        {
            const std::vector<uint8_t> kept(part.begin(), part.begin() + long(media.wholeEnd));
            const RecordingMedia again = inspect(kept);
            EXPECT_FALSE(again.truncated) << cut;
            EXPECT_EQ(kept.size(), again.wholeEnd) << cut;
            EXPECT_LE(again.durationMs, media.durationMs) << cut;
        }
        EXPECT_GE(media.durationMs, previous) << cut;
        previous = media.durationMs;
        EXPECT_LE(media.durationMs, 3100u) << cut;
        if (cut < 32)
            EXPECT_FALSE(media.hasMedia()) << cut;
    }
    EXPECT_GE(previous, 2000u);
    EXPECT_FALSE(inspect(whole).truncated);
    EXPECT_EQ(whole.size(), inspect(whole).wholeEnd);
}

TEST_F(RecordingMediaTest, BytesThatAreNoMp4HoldNothing)
{
    const std::vector<std::vector<uint8_t>> files = {
        {},
        {0, 0, 0, 8},
        {0, 0, 0, 0, 'm', 'o', 'o', 'v'},                      // to the end of the file, empty
        {0, 0, 0, 1, 'm', 'd', 'a', 't', 0, 0, 0, 0},          // 64-bit size cut short
        {0xff, 0xff, 0xff, 0xff, 'm', 'o', 'o', 'f', 1, 2, 3},  // larger than the file
        {0, 0, 0, 4, 'm', 'o', 'o', 'v'},                      // smaller than its header
    };
    for (const auto& bytes : files)
    {
        const RecordingMedia media = inspect(bytes);
        EXPECT_EQ(0u, media.durationMs);
        EXPECT_FALSE(media.hasMovieHeader);
    }
    EXPECT_TRUE(inspect(files[2]).hasMovie);
    EXPECT_FALSE(recordingMediaInspectFile((m_dir / "absent.mp4").c_str()).hasMedia());
}
