// Region-of-interest tracking of the encoder: coding regions on the
// macroblock grid, tracks over pictures, coverage and macroblock levels.
#include <gtest/gtest.h>

#include <vector>

#include "media/video/h264/h264_encoder_roi.h"

namespace {

RegionOfInterest region(uint32_t x, uint32_t y, int w, int h, uint32_t id) { return RegionOfInterest{x, y, w, h, id}; }

void expect_rect(const RegionOfInterest& r, uint32_t x, uint32_t y, int w, int h)
{
    EXPECT_EQ(r.x, x);
    EXPECT_EQ(r.y, y);
    EXPECT_EQ(r.width, w);
    EXPECT_EQ(r.height, h);
}

TEST(H264EncoderRoi, RegionsGrowAroundTheirCentreOntoTheGrid)
{
    h264_encoder_roi_handler roi;
    roi.add_regions_of_interest({region(608, 328, 64, 64, 3)}, 1280, 720);
    expect_rect(roi.rois[0], 528, 208, 224, 288);
    EXPECT_EQ(roi.rois[0].id, 3u);
    // Clipped at the picture's edges.
    roi.add_regions_of_interest({region(0, 0, 64, 64, 3)}, 1280, 720);
    // The track's bounding box of both scaled regions.
    expect_rect(roi.rois[0], 0, 0, 752, 496);
}

TEST(H264EncoderRoi, TracksKeepTheirLastEightRegions)
{
    h264_encoder_roi_handler roi;
    for (uint32_t i = 0; i < 9; i++)
        roi.add_regions_of_interest({region(320 + 32 * i, 320, 32, 32, 1)}, 1280, 720);
    // Scaled: x = centre - 64 on the grid; the first (x 272) has left the ring.
    EXPECT_EQ(roi.rois[0].x, 304u);
    EXPECT_EQ(roi.caches[0].tail - roi.caches[0].head, 8u);
    // A region of another object joins a free cache; one picture without
    // the first object ends its track.
    roi.add_regions_of_interest({region(100, 100, 32, 32, 2)}, 1280, 720);
    EXPECT_EQ(roi.caches[0].tracked_id, 2);
    EXPECT_EQ(roi.rois[1].id, 0xffffffffu);
    // A picture without regions drops every track.
    roi.add_regions_of_interest({}, 1280, 720);
    for (const RegionOfInterest& r : roi.rois)
        EXPECT_EQ(r.id, 0xffffffffu);
    for (const RegionOfInterestCache& c : roi.caches)
        EXPECT_EQ(c.tracked_id, -1);
}

TEST(H264EncoderRoi, AFifthObjectGetsNoRegion)
{
    h264_encoder_roi_handler roi;
    std::vector<RegionOfInterest> five;
    for (uint32_t i = 0; i < 5; i++)
        five.push_back(region(200 * i, 100, 16, 16, 10 + i));
    roi.add_regions_of_interest(five, 1280, 720);
    for (int i = 0; i < 4; i++)
        EXPECT_EQ(roi.rois[i].id, 10u + uint32_t(i));
    // A size change drops the tracks: the same objects start again.
    roi.add_regions_of_interest({five[4]}, 640, 360);
    EXPECT_EQ(roi.rois[0].id, 14u);
    EXPECT_EQ(roi.width, 640);
}

TEST(H264EncoderRoi, LevelsByCoverageBorderAndPicture)
{
    const struct
    {
        int width, height;
        RegionOfInterest r;
        uint32_t percentage;
        int inside, border, outside;
    } cases[] = {
        {160, 160, region(0, 0, 80, 80, 1), 25, 18, 10, 2},
        {400, 100, region(0, 0, 104, 100, 1), 26, 17, 9, 1},
    };
    for (const auto& c : cases) {
        h264_encoder_roi_handler roi;
        roi.width = uint16_t(c.width);
        roi.height = uint16_t(c.height);
        roi.picture_counter = 1;
        roi.rois[0] = c.r;
        roi.calculate_roi_percentage();
        EXPECT_EQ(roi.percentage, c.percentage);
        EXPECT_EQ(roi.roi_level(2, 2), c.inside);
        EXPECT_EQ(roi.roi_level(0, 1), c.border);
        EXPECT_EQ(roi.roi_level(8, 5), c.outside);
        // Every 64th picture goes without regions.
        roi.picture_counter = 64;
        EXPECT_EQ(roi.roi_level(2, 2), -1);
    }
    // Overlapping regions count once.
    h264_encoder_roi_handler roi;
    roi.width = 100;
    roi.height = 100;
    roi.rois[0] = region(0, 0, 50, 50, 1);
    roi.rois[1] = region(0, 0, 50, 50, 2);
    EXPECT_EQ(roi.roi_overlap_area(1), 2500u);
    roi.calculate_roi_percentage();
    EXPECT_EQ(roi.percentage, 25u);
    // No region at all: off.
    h264_encoder_roi_handler none;
    none.picture_counter = 1;
    EXPECT_EQ(none.roi_level(0, 0), -1);
}

TEST(H264EncoderRoi, QpFallsWithTheLevel)
{
    EXPECT_DOUBLE_EQ(h264_encoder_roi_qp(30, -1), 30);
    EXPECT_DOUBLE_EQ(h264_encoder_roi_qp(30, 2), 30);
    EXPECT_DOUBLE_EQ(h264_encoder_roi_qp(30, 9), 27);
    EXPECT_DOUBLE_EQ(h264_encoder_roi_qp(30, 10), 25.5);
    EXPECT_DOUBLE_EQ(h264_encoder_roi_qp(30, 17), 24);
    EXPECT_DOUBLE_EQ(h264_encoder_roi_qp(30, 18), 21);
}

} // namespace
