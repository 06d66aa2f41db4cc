// In-process pipe transport: every destination in list order, planes packed
// without their stride gaps, the bytes reported, back-channel records handed
// on with the destination first.
#include "media/media_framework/pipe_transport/mf_pipe_lowlevel.h"

#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

// One captured delivery with its bytes copied out, since the transport frees its plane buffer when
// the send returns.
struct Delivery
{
    std::string kind;
    mf_handle_t destination;
    mf_handle_t source_framework;
    mf_object_handle_t source_object;
    std::vector<uint8_t> bytes;
};
// Unlocked: the transport calls receivers on the sending thread, and these tests send from one
// thread.
std::vector<Delivery> g_deliveries;

void on_description(mf_handle_t d, mf_handle_t f, mf_object_handle_t o, const uint8_t* b, uint32_t n)
{
    g_deliveries.push_back({"description", d, f, o, std::vector<uint8_t>(b, b + n)});
}
void on_plane(mf_handle_t d, mf_handle_t f, mf_object_handle_t o, const uint8_t* b, uint32_t n)
{
    g_deliveries.push_back({"plane", d, f, o, std::vector<uint8_t>(b, b + n)});
}

class MfPipeLowlevel : public ::testing::Test
{
protected:
    // Reinstalling the receivers before each test replaces whatever an earlier test left; the
    // clear then drops earlier captures.
    void SetUp() override
    {
        mf_pipe_lowlevel_init(on_description, on_plane);
        g_deliveries.clear();
    }
};

TEST_F(MfPipeLowlevel, DescriptionsReachEveryDestinationInListOrder)
{
    // Not in numeric order, so matching by index shows list order rather than a sorted one.
    const mf_handle_t destinations[3] = {0xBEEF0003, 0xBEEF0001, 0xBEEF0002};
    const char description[] = "picture 1";
    uint32_t sent = 0;
    // Length 9 leaves out the terminating NUL of "picture 1"; 3 destinations × 9 bytes give 27.
    EXPECT_TRUE(mf_pipe_meta_tx(destinations, 3, 0xBEEF0000, 77, description, 9, &sent));
    EXPECT_EQ(sent, 27u);
    ASSERT_EQ(g_deliveries.size(), 3u);
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(g_deliveries[i].kind, "description");
        EXPECT_EQ(g_deliveries[i].destination, destinations[i]);
        EXPECT_EQ(g_deliveries[i].source_framework, 0xBEEF0000u);
        EXPECT_EQ(g_deliveries[i].source_object, 77u);
        EXPECT_EQ(std::string(g_deliveries[i].bytes.begin(), g_deliveries[i].bytes.end()), "picture 1");
    }

    // No destinations: nothing delivered, nothing counted, still true.
    sent = 5;
    EXPECT_TRUE(mf_pipe_meta_tx(destinations, 0, 0xBEEF0000, 77, description, 9, &sent));
    EXPECT_EQ(sent, 0u);
    sent = 5;
    // The 10-byte description array serves as a plane of 3 rows of 3 bytes; the rows are packed
    // but nobody receives them.
    EXPECT_TRUE(mf_pipe_surface_tx(destinations, 0, 0xBEEF0000, 77, description, 3, 3, 3, &sent));
    EXPECT_EQ(sent, 0u);
    // Still only the three from the first send.
    EXPECT_EQ(g_deliveries.size(), 3u);
}

TEST_F(MfPipeLowlevel, PlanesArrivePackedWithoutTheirStride)
{
    // Three rows of 4 bytes, 7 apart; the gaps hold 0xEE.
    uint8_t plane[3 * 7];
    memset(plane, 0xEE, sizeof(plane));
    // Row r holds r × 16 + c in its first four bytes, so each packed byte shows the row and column
    // it came from.
    for (int r = 0; r < 3; ++r)
        for (int c = 0; c < 4; ++c)
            plane[r * 7 + c] = uint8_t(r * 16 + c);
    const mf_handle_t destinations[2] = {0xBEEF0001, 0xBEEF0002};
    uint32_t sent = 0;
    EXPECT_TRUE(mf_pipe_surface_tx(destinations, 2, 0xBEEF0000, 5, plane, 4, 3, 7, &sent));
    // 4 × 3 = 12 bytes per copy, times 2 destinations.
    EXPECT_EQ(sent, 24u);
    ASSERT_EQ(g_deliveries.size(), 2u);
    const std::vector<uint8_t> packed = {0, 1, 2, 3, 16, 17, 18, 19, 32, 33, 34, 35};
    EXPECT_EQ(g_deliveries[0].bytes, packed);
    EXPECT_EQ(g_deliveries[1].bytes, packed);
    EXPECT_EQ(g_deliveries[1].destination, 0xBEEF0002u);
}

TEST_F(MfPipeLowlevel, BackChannelRecordsGoToTheSourceWithTheDestinationFirst)
{
    // Static so the capture-less lambda below, which must convert to a plain function pointer, can
    // reach it.
    static std::vector<std::string> seen;
    seen.clear();
    mf_pipe_backchannel_data record = {};
    // 0x40 is the 64 the receiver is expected to report.
    record.bytes[12] = 0x40;
    // Without a receiver the record goes nowhere.
    EXPECT_TRUE(mf_pipe_backchannel_tx(0xBEEF0002, 0xBEEF0001, 9, &record));
    mf_pipe_lowlevel_set_backchannel_receiver(
        [](mf_handle_t framework, mf_object_handle_t object, mf_handle_t sender, const mf_pipe_backchannel_data* r) {
            seen.push_back(std::to_string(framework) + "/" + std::to_string(object) + "/" + std::to_string(sender) +
                           "/" + std::to_string(r->bytes[12]));
        });
    EXPECT_TRUE(mf_pipe_backchannel_tx(0xBEEF0002, 0xBEEF0001, 9, &record));
    // The receiver is process-wide, so it is removed before the test ends.
    mf_pipe_lowlevel_set_backchannel_receiver(nullptr);
    // Only the second send arrives, as framework, object, sender, then the record byte.
    EXPECT_EQ(seen, std::vector<std::string>{std::to_string(0xBEEF0001) + "/9/" + std::to_string(0xBEEF0002) + "/64"});
}

} // namespace
