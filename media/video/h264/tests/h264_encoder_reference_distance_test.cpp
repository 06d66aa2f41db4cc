// The distances in time of a picture's references and the ratios the
// motion search stretches vectors by.
#include <gtest/gtest.h>

#include <cstdint>

#include "media/video/h264/h264_encoder_frame.h"

namespace {

TEST(H264EncoderReferenceDistance, DistancesAndRatiosPerReference)
{
    // Each case gives the previous and nearest reference distances, slot 0's time stamp, and the
    // distance and ratios expected for it; 256 marks equal distances, e.g. 6000 against 3000
    // expects 512, and a zero distance expects 256.
    const struct
    {
        const char* name;
        uint64_t prev_ref_distance, ref_distance;
        uint64_t ref_ts;
        uint32_t distance;
        uint16_t scale, nearest_ratio;
    } cases[] = {
        {"same spacing", 3000, 3000, 97000, 3000, 256, 256},
        {"twice as far", 3000, 3000, 94000, 6000, 512, 512},
        {"previous picture half as far", 1500, 3000, 94000, 6000, 1024, 512},
        {"no previous distance", 0, 3000, 94000, 6000, 256, 512},
        {"no nearest distance", 3000, 0, 94000, 6000, 512, 256},
        {"same time stamp: 3000 ticks", 6000, 1500, 100000, 3000, 128, 512},
        {"far: capped", 3000, 3000, 10000, 90000, 2048, 2048},
        {"later time stamp: far, capped", 3000, 3000, 100001, 0xffffff, 2048, 2048},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Zeroed, so a slot the call leaves unwritten fails against the non-zero expectations.
        uint32_t distance[2] = {};
        uint16_t scale[2] = {}, nearest[2] = {};
        // Slot 1 sits 3000 ticks before the picture's 100000, whatever slot 0 holds.
        const uint64_t ref_ts[2] = {c.ref_ts, 97000};
        h264_encoder_reference_distances(100000, c.prev_ref_distance, c.ref_distance, ref_ts, 2, distance, scale,
                                         nearest);
        EXPECT_EQ(distance[0], c.distance);
        EXPECT_EQ(scale[0], c.scale);
        EXPECT_EQ(nearest[0], c.nearest_ratio);
        // Each slot on its own.
        EXPECT_EQ(distance[1], 3000u);
    }
}

} // namespace
