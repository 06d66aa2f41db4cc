/*
 * Checks the byte layout of the status record written by quenda_info_write, and how
 * vimb_configuration_parse reads configuration packets. statusBytes fills a record with a fixed
 * GUID of bytes 0xA0 to 0xAF. It then writes that record over a buffer pre-filled with 0xEE, so
 * any byte the writer skips stands out. The configuration tests build packets either with
 * vimb_configuration_write or by hand. They then check which lengths, names and magic bytes are
 * accepted, and where the two text fields are cut.
 */
#include "apps/quenda/cmgr/vimb_packets.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

using namespace Rtcp;

namespace {

ZqGuid testGuid()
{
    ZqGuid g;
    for (int i = 0; i < 16; ++i)
        g.bytes[i] = uint8_t(0xA0 + i);
    return g;
}

std::vector<uint8_t> statusBytes(int32_t mode, bool requesting, bool configured, uint32_t calls)
{
    QuendaInfo info;
    quenda_info_init(&info, requesting);
    ZqGuid g = testGuid();
    quenda_info_fill(&info, &g, mode, configured, calls);
    std::vector<uint8_t> out(QuendaInfo::WIRE_SIZE, 0xEE);
    quenda_info_write(&info, out.data());
    return out;
}

}  // namespace

// The fixed head bytes sit at 0 and the GUID, as held, at 4. The requesting flag is at 20, the
// recorder and streamer flags at 21 and 22, and byte 23 is zero. The call count is at 24,
// little-endian, so 0x01020304 appears as 04 03 02 01. A zero count sits at 28 and the tail bytes
// at 32.
TEST(QuendaInfo, WireLayoutIsLittleEndianWithGuidAsHeld)
{
    std::vector<uint8_t> b = statusBytes(0, true, true, 0x01020304);
    const uint8_t head[] = {0x12, 0xEF, 0xCD, 0xAB};
    const uint8_t tail[] = {0x78, 0x56, 0x34, 0x12};
    EXPECT_EQ(0, memcmp(b.data(), head, 4));
    EXPECT_EQ(0, memcmp(b.data() + 32, tail, 4));
    ZqGuid g = testGuid();
    EXPECT_EQ(0, memcmp(b.data() + 4, g.bytes, 16));
    EXPECT_EQ(1, b[20]);
    EXPECT_EQ(1, b[21]);
    EXPECT_EQ(0, b[22]);
    EXPECT_EQ(0, b[23]);
    const uint8_t count[] = {0x04, 0x03, 0x02, 0x01};
    EXPECT_EQ(0, memcmp(b.data() + 24, count, 4));
    EXPECT_EQ(0, memcmp(b.data() + 28, "\0\0\0\0", 4));
}

TEST(QuendaInfo, ModeDecidesWhichFieldsCarryFlagAndCount)
{
    struct Case
    {
        int32_t mode;
        uint8_t recorderFlag, streamerFlag, recorderCount, streamerCount;
    };
    // Mode 0 puts the flag and the count in the recorder fields; modes 1 and 2 both use the
    // streamer fields.
    const Case cases[] = {
        {0, 1, 0, 7, 0},
        {1, 0, 1, 0, 7},
        {2, 0, 1, 0, 7},
    };
    for (const Case& c : cases)
    {
        // requesting is false here, so byte 20 must be 0 in every mode.
        std::vector<uint8_t> b = statusBytes(c.mode, false, true, 7);
        SCOPED_TRACE(c.mode);
        EXPECT_EQ(0, b[20]);
        EXPECT_EQ(c.recorderFlag, b[21]);
        EXPECT_EQ(c.streamerFlag, b[22]);
        EXPECT_EQ(c.recorderCount, b[24]);
        EXPECT_EQ(c.streamerCount, b[28]);
    }
    // Not configured: both flags stay 0 whatever the mode.
    std::vector<uint8_t> b = statusBytes(0, true, false, 1);
    EXPECT_EQ(0, b[21]);
    EXPECT_EQ(0, b[22]);
}

TEST(VimbConfiguration, OnlyExactLengthAndNameAreOurs)
{
    std::vector<uint8_t> packet(1033, 0);
    vimb_configuration_write("/rec/a", "", packet.data());
    VimbConfiguration out;
    // Only exactly 1032 bytes under VIMB_NAME are parsed. One byte short, one byte over, or
    // another name gives IGNORED, not CORRUPTED. The 1033-byte buffer makes the oversize read
    // possible.
    EXPECT_EQ(VIMB_PARSE_IGNORED, vimb_configuration_parse(VIMB_NAME, packet.data(), 1031, &out));
    EXPECT_EQ(VIMB_PARSE_IGNORED, vimb_configuration_parse(VIMB_NAME, packet.data(), 1033, &out));
    EXPECT_EQ(VIMB_PARSE_IGNORED, vimb_configuration_parse(0x626d6976, packet.data(), 1032, &out));
    ASSERT_EQ(VIMB_PARSE_OK, vimb_configuration_parse(VIMB_NAME, packet.data(), 1032, &out));
    EXPECT_STREQ("/rec/a", out.recordingPath);
    EXPECT_STREQ("", out.streamUrl);
}

TEST(VimbConfiguration, AcceptsHandBuiltBytesAndRejectsWrongMagics)
{
    std::vector<uint8_t> packet(1032, 0);
    const uint8_t head[] = {0x12, 0xEF, 0xCD, 0xAB};
    const uint8_t tail[] = {0x78, 0x56, 0x34, 0x12};
    memcpy(packet.data(), head, 4);
    memcpy(packet.data() + 1028, tail, 4);
    // The path field is at 4 and the URL field at 516, 512 bytes each, between the magics at 0 and
    // 1028. The all-zero path field parses as an empty string.
    memcpy(packet.data() + 516, "rtmp://h/app/key", 16);
    VimbConfiguration out;
    ASSERT_EQ(VIMB_PARSE_OK, vimb_configuration_parse(VIMB_NAME, packet.data(), packet.size(), &out));
    EXPECT_STREQ("", out.recordingPath);
    EXPECT_STREQ("rtmp://h/app/key", out.streamUrl);

    // Flipping one bit in the first or last byte of either magic turns an accepted packet into
    // VIMB_PARSE_CORRUPTED.
    for (size_t at : {size_t(0), size_t(3), size_t(1028), size_t(1031)})
    {
        std::vector<uint8_t> bad = packet;
        bad[at] ^= 0x01;
        EXPECT_EQ(VIMB_PARSE_CORRUPTED, vimb_configuration_parse(VIMB_NAME, bad.data(), bad.size(), &out)) << at;
    }
}

TEST(VimbConfiguration, TextsAreCutTo511AndNeverReadPastTheirField)
{
    std::vector<uint8_t> packet(1032, 0);
    vimb_configuration_write(std::string(511, 'p').c_str(), "", packet.data());
    VimbConfiguration out;
    ASSERT_EQ(VIMB_PARSE_OK, vimb_configuration_parse(VIMB_NAME, packet.data(), packet.size(), &out));
    // A 511-character path plus its terminator fills the 512-byte field exactly and comes back
    // whole.
    EXPECT_EQ(std::string(511, 'p'), out.recordingPath);

    // Both fields full to the last byte, no terminator: each keeps 511 of its own characters.
    memset(packet.data() + 4, 'r', 512);
    memset(packet.data() + 516, 's', 512);
    // Without a terminator the parser stops after 511 characters in each field, so the path never
    // takes in bytes from the URL field.
    ASSERT_EQ(VIMB_PARSE_OK, vimb_configuration_parse(VIMB_NAME, packet.data(), packet.size(), &out));
    EXPECT_EQ(std::string(511, 'r'), out.recordingPath);
    EXPECT_EQ(std::string(511, 's'), out.streamUrl);
}
