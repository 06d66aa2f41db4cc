// The H.264 level table checked against sources of its own: x264, which
// reports the limits of the level it was asked for when a stream exceeds
// them and writes the level into the stream's SPS, and the examples of
// RFC 6184.

#include "common/session_description/h264_levels.h"
#include "common/session_description/media_codec.h"
#include "common/text_utils/zq_text_encoders.h"
#include "fmtp_text.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

namespace
{
// What x264 says of one level: the SPS it writes and the limits it enforces.
struct X264Level
{
    uint8_t sps[3];  // profile_idc, constraint flags, level_idc
    uint32_t maxMbps;
    uint32_t maxFs;
    uint32_t maxDpbMbs;
    uint32_t maxBrKbps;  // for Baseline and Main (x264 scales it for High)
    uint32_t maxCpbKbits;
};

std::string readAll(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream content;
    content << in.rdbuf();
    return content.str();
}

// The last number of "level limit (...)" on x264's warning line about `what`.
bool limitOf(const std::string& log, const std::string& what, uint32_t* out)
{
    size_t line = log.find("[warning]: " + what);
    if (line == std::string::npos)
        return false;
    size_t open = log.find("level limit (", line);
    size_t close = open == std::string::npos ? open : log.find(')', open);
    if (close == std::string::npos)
        return false;
    std::string inside = log.substr(open + 13, close - open - 13);  // "99" or "0 frames, 396 mbs"
    size_t comma = inside.find(", ");
    if (comma != std::string::npos)
        inside = inside.substr(comma + 2);
    *out = static_cast<uint32_t>(std::strtoul(inside.c_str(), nullptr, 10));
    return *out != 0;
}

// A scratch directory with one raw 4:2:0 frame far beyond every level: 544
// macroblocks wide (wider than any level allows), 22 high, 16 references and
// 1000 frames per second exceed every frame-size, DPB and macroblock-rate
// limit; the VBV settings exceed every bit-rate and buffer limit.
class X264Levels : public testing::Test
{
protected:
    static void SetUpTestSuite()
    {
        char pattern[] = "/tmp/zq_h264_levels_XXXXXX";
        if (mkdtemp(pattern) == nullptr)
            return;
        s_dir = pattern;
        std::ofstream frame(s_dir + "/frame.yuv", std::ios::binary);
        const std::string bytes(kWidth * kHeight * 3 / 2, '\x80');
        frame.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    }
    static void TearDownTestSuite()
    {
        if (s_dir.empty())
            return;
        std::remove((s_dir + "/frame.yuv").c_str());
        std::remove((s_dir + "/out.264").c_str());
        std::remove((s_dir + "/log.txt").c_str());
        rmdir(s_dir.c_str());
    }
    void SetUp() override
    {
        if (access("/usr/bin/x264", X_OK) != 0)
            GTEST_SKIP() << "x264 is not installed";
        ASSERT_FALSE(s_dir.empty());
    }

    // Encodes the frame at a level ("3.1") with extra options; false when x264 failed or wrote no SPS.
    static bool encode(const char* level, const char* options, X264Level* out, std::string* log)
    {
        const std::string command = "/usr/bin/timeout 60 /usr/bin/x264 --log-level warning --no-progress --level " +
                                    std::string(level) + " " + options +
                                    " --ref 16 --fps 1000 --vbv-maxrate 300000 --vbv-bufsize 300000 --frames 1"
                                    " --demuxer raw --input-csp i420 --input-res " + std::to_string(kWidth) + "x" +
                                    std::to_string(kHeight) + " -o " + s_dir + "/out.264 " + s_dir +
                                    "/frame.yuv 2>" + s_dir + "/log.txt";
        if (std::system(command.c_str()) != 0)
            return false;
        *log = readAll(s_dir + "/log.txt");
        const std::string stream = readAll(s_dir + "/out.264");
        // The SPS NAL unit (type 7): profile_idc, the constraint flags, level_idc.
        size_t sps = stream.find(std::string("\x00\x00\x01\x67", 4));
        if (sps == std::string::npos || stream.size() < sps + 7)
            return false;
        for (int i = 0; i < 3; ++i)
            out->sps[i] = static_cast<uint8_t>(stream[sps + 4 + i]);
        // A limit x264 did not report stays 0, and fails any comparison with the table.
        limitOf(*log, "frame MB size", &out->maxFs);
        limitOf(*log, "DPB size", &out->maxDpbMbs);
        limitOf(*log, "VBV bitrate", &out->maxBrKbps);
        limitOf(*log, "VBV buffer", &out->maxCpbKbits);
        limitOf(*log, "MB rate", &out->maxMbps);
        return true;
    }

    static constexpr int kWidth = 544 * 16;
    static constexpr int kHeight = 22 * 16;
    static std::string s_dir;
};

std::string X264Levels::s_dir;

std::string hex(const uint8_t* bytes, size_t count)
{
    std::string text;
    char pair[3];
    for (size_t i = 0; i < count; ++i)
    {
        std::snprintf(pair, sizeof(pair), "%02x", bytes[i]);
        text += pair;
    }
    return text;
}

// Every row: x264 at that level writes its level_idc into the SPS and
// enforces its five limits; the profile-level-id made of that SPS (as a
// browser would spell it) selects exactly those limits and is written back
// as it came.
TEST_F(X264Levels, EveryRowMatchesTheEncodersLimits)
{
    const char* const levels[H264_LEVEL_COUNT] = {"1",   "1.1", "1.2", "1.3", "2",   "2.1", "2.2", "3",
                                                  "3.1", "3.2", "4",   "4.1", "4.2", "5",   "5.1", "5.2"};
    const H264LevelRow* table = h264_level_table();
    for (uint32_t i = 0; i < H264_LEVEL_COUNT; ++i)
    {
        SCOPED_TRACE(levels[i]);
        X264Level level{};
        std::string log;
        ASSERT_TRUE(encode(levels[i], "--preset ultrafast --profile baseline", &level, &log)) << log;
        EXPECT_EQ(level.sps[0], 0x42);
        const H264LevelRow& row = table[i];
        EXPECT_EQ(row.levelIdc, level.sps[2]);
        EXPECT_EQ(row.maxMbps, level.maxMbps);
        EXPECT_EQ(row.maxFs, level.maxFs);
        EXPECT_EQ(row.maxDpbMbs, level.maxDpbMbs);
        EXPECT_EQ(row.maxBr, level.maxBrKbps * 1200u);  // Table A-1 counts 1200 bits for Baseline and Main
        EXPECT_EQ(row.maxCpb, level.maxCpbKbits);

        const std::string plid = hex(level.sps, 3);
        MediaCodec* codec = makeCodec("H264");
        ASSERT_TRUE(codec->setParameter("profile-level-id", 16, plid.data(), plid.size())) << plid;
        EXPECT_EQ(codec->h264.profile, MediaCodecH264Params::PROFILE_BASELINE);
        EXPECT_EQ(codec->h264.constraints, level.sps[1]);
        EXPECT_EQ(codec->h264.maxMbps, level.maxMbps);
        EXPECT_EQ(codec->h264.maxFs, level.maxFs);
        EXPECT_EQ(codec->h264.maxDpb, level.maxDpbMbs);
        EXPECT_EQ(codec->h264.maxBr, level.maxBrKbps * 1200u);
        EXPECT_EQ(codec->h264.maxCpb, level.maxCpbKbits);
        EXPECT_EQ(fmtpOf(codec), "profile-level-id=" + plid);
        MediaCodec::free(codec);
    }
}

// Main and High streams: their profile_idc (4d, 64 in a browser's lower
// case) is read, with the level x264 wrote.
TEST_F(X264Levels, MainAndHighProfiles)
{
    struct Case
    {
        const char* level;
        const char* options;
        uint8_t profileIdc;
        MediaCodecH264Params::PROFILE profile;
    } cases[] = {
        {"3", "--preset superfast --profile main", 0x4D, MediaCodecH264Params::PROFILE_MAIN},
        {"4.1", "--preset superfast --profile high", 0x64, MediaCodecH264Params::PROFILE_HIGH},
        {"5.1", "--preset superfast --profile high", 0x64, MediaCodecH264Params::PROFILE_HIGH},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.level);
        X264Level level{};
        std::string log;
        ASSERT_TRUE(encode(c.level, c.options, &level, &log)) << log;
        ASSERT_EQ(level.sps[0], c.profileIdc);
        const std::string plid = hex(level.sps, 3);
        MediaCodec* codec = makeCodec("H264");
        ASSERT_TRUE(codec->setParameter("profile-level-id", 16, plid.data(), plid.size())) << plid;
        EXPECT_EQ(codec->h264.profile, c.profile);
        const H264LevelRow* row = h264_level_by_idc(level.sps[2]);
        ASSERT_NE(row, nullptr);
        EXPECT_EQ(codec->h264.maxFs, level.maxFs);
        EXPECT_EQ(codec->h264.maxMbps, level.maxMbps);
        EXPECT_EQ(fmtpOf(codec), "profile-level-id=" + plid);
        MediaCodec::free(codec);
    }
}

// RFC 6184's example "profile-level-id=42A01E" is Baseline with
// constraint_set1 at level 3, and the SPS of its example
// "sprop-parameter-sets=Z0IACpZTBYmI,aMljiA==" is Baseline at level 1.
TEST(H264Rfc6184, Examples)
{
    MediaCodec* codec = makeCodec("H264");
    ASSERT_TRUE(applyFmtp(codec, "profile-level-id=42A01E;packetization-mode=1;"
                                 "sprop-parameter-sets=Z0IACpZTBYmI,aMljiA=="));
    EXPECT_EQ(codec->h264.profile, MediaCodecH264Params::PROFILE_BASELINE);
    EXPECT_EQ(codec->h264.constraints, 0xA0);
    // Level 3 of Table A-1: MaxMBPS 40500, MaxFS 1620, MaxDpbMbs 8100, MaxBR 10000, MaxCPB 10000.
    EXPECT_EQ(codec->h264.maxMbps, 40500u);
    EXPECT_EQ(codec->h264.maxFs, 1620u);
    EXPECT_EQ(codec->h264.maxDpb, 8100u);
    EXPECT_EQ(codec->h264.maxBr, 10000u * 1200u);
    EXPECT_EQ(codec->h264.maxCpb, 10000u);
    EXPECT_EQ(fmtpOf(codec), "profile-level-id=42A01E;packetization-mode=1");
    MediaCodec::free(codec);

    // The SPS in sprop-parameter-sets: NAL header 0x67, then the three bytes.
    std::vector<uint8_t> sps = parseBase64ByteArray("Z0IACpZTBYmI", 12, false);
    ASSERT_GE(sps.size(), 4u);
    EXPECT_EQ(sps[0], 0x67);
    const std::string plid = hex(sps.data() + 1, 3);
    EXPECT_EQ(plid, "42000a");
    codec = makeCodec("H264");
    ASSERT_TRUE(codec->setParameter("profile-level-id", 16, plid.data(), plid.size()));
    // Level 1: MaxMBPS 1485, MaxFS 99, MaxDpbMbs 396, MaxBR 64, MaxCPB 175.
    EXPECT_EQ(codec->h264.maxMbps, 1485u);
    EXPECT_EQ(codec->h264.maxFs, 99u);
    EXPECT_EQ(codec->h264.maxDpb, 396u);
    EXPECT_EQ(codec->h264.maxBr, 64u * 1200u);
    EXPECT_EQ(codec->h264.maxCpb, 175u);
    EXPECT_EQ(fmtpOf(codec), "profile-level-id=42000a");
    MediaCodec::free(codec);
}
}  // namespace
