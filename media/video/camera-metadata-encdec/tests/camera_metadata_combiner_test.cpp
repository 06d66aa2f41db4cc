// The combiner: passthrough of a full-output source's packets with restarts,
// and regions of interest mapped into output pixels.
#include "media/video/camera-metadata-encdec/camera_metadata_combiner.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "common/zq_media_log/zq_media_log.h"

namespace {

metadata_packet crop(float x, float y, float w, float h, float rotation = 0)
{
    metadata_packet p{};
    p.type = METADATA_TYPE_CROP;
    p.value = 900;
    p.crop.count = 1;
    p.crop.entries[0] = {0, 1, 0, {x, y, w, h}, rotation};
    return p;
}

struct Region
{
    uint32_t id;
    float x, y, w, h;
    bool excluded;
};

metadata_packet regions(bool complete, std::initializer_list<Region> list)
{
    metadata_packet p{};
    p.type = METADATA_TYPE_ROI;
    p.value = 901;
    p.rois.complete = complete;
    for (const Region& r : list) {
        metadata_roi& e = p.rois.entries[p.rois.count++];
        e.id = r.id;
        e.rect = {r.x, r.y, r.w, r.h};
        e.r = r.excluded;
    }
    return p;
}

metadata_packet deletion(uint32_t id)
{
    metadata_packet p{};
    p.type = METADATA_TYPE_ROI_DELETE;
    p.value = 902;
    p.roi_delete.id = id;
    return p;
}

const float kW = 2.0f, kH = 1.125f;

TEST(CameraMetadataCombiner, FullOutputSourcePassesThroughRenumbered)
{
    CameraMetadataCombiner c(true, true, 7);
    c.add({crop(0, 0, kW, kH), regions(true, {{5, 0.5f, 0.25f, 0.4f, 0.3f, false}, {6, 0, 0, 0.2f, 0.2f, true}})}, 7,
          0, 0, 1920, 1080, 1920, 1080);
    c.finishedAdding();
    std::vector<metadata_packet> out = c.getMetadata();
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(out[0].type, uint32_t(METADATA_TYPE_CROP));
    EXPECT_EQ(out[0].value, 0u);
    EXPECT_EQ(out[1].value, 0u);
    EXPECT_TRUE(c.getMetadata().empty());
    std::vector<RegionOfInterest> rois = c.getROIs();
    ASSERT_EQ(rois.size(), 1u);  // the excluded entry is left out
    EXPECT_EQ(rois[0].x, 1248u);
    EXPECT_EQ(rois[0].y, 636u);
    EXPECT_EQ(rois[0].width, 384);
    EXPECT_EQ(rois[0].height, 288);
    EXPECT_EQ(rois[0].id, (5u << 16) | 7u);
    // Counters go on per type.
    c.add({crop(0, 0, kW, kH), crop(0, 0, kW, kH), deletion(5)}, 7, 0, 0, 1920, 1080, 1920, 1080);
    out = c.getMetadata();
    ASSERT_EQ(out.size(), 3u);
    EXPECT_EQ(out[0].value, 1u);
    EXPECT_EQ(out[1].value, 2u);
    EXPECT_EQ(out[2].value, 0u);
    EXPECT_TRUE(c.getROIs().empty());  // region 5 deleted
}

TEST(CameraMetadataCombiner, SwitchingSourceRestarts)
{
    CameraMetadataCombiner c(false, false, 1);
    c.add({crop(0, 0, kW, kH)}, 1, 0, 0, 1280, 720, 1280, 720);
    c.getMetadata();
    // A new full-output source: partial updates and deletions wait for its first list.
    c.add({deletion(3), regions(false, {{1, 0, 0, 0.1f, 0.1f, false}})}, 2, 0, 0, 1280, 720, 1280, 720);
    std::vector<metadata_packet> out = c.getMetadata();
    ASSERT_EQ(out.size(), 2u);  // made up: the whole picture and no regions
    EXPECT_EQ(out[0].type, uint32_t(METADATA_TYPE_CROP));
    EXPECT_FLOAT_EQ(out[0].crop.entries[0].rect.right, 2.0f);
    EXPECT_FLOAT_EQ(out[0].crop.entries[0].rect.bottom, 1.125f);
    EXPECT_EQ(out[0].crop.entries[0].b, 1u);
    EXPECT_EQ(out[1].type, uint32_t(METADATA_TYPE_ROI));
    EXPECT_TRUE(out[1].rois.complete);
    EXPECT_EQ(out[1].rois.count, 0u);
    EXPECT_EQ(out[0].value, 1u);
    // After that the partial packets pass.
    c.add({deletion(3), regions(false, {{1, 0, 0, 0.1f, 0.1f, false}})}, 2, 0, 0, 1280, 720, 1280, 720);
    out = c.getMetadata();
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(out[0].type, uint32_t(METADATA_TYPE_ROI_DELETE));
    // A complete list passes at once after a switch.
    c.add({regions(true, {})}, 3, 0, 0, 1280, 720, 1280, 720);
    out = c.getMetadata();
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].type, uint32_t(METADATA_TYPE_ROI));
}

TEST(CameraMetadataCombiner, RegionsAgainstCropPaneAndOutput)
{
    struct Case
    {
        const char* what;
        metadata_packet crop_packet;
        Region region;
        int pane_x, pane_y, pane_w, pane_h, out_w, out_h;
        bool present;
        RegionOfInterest expect;
    };
    const Case cases[] = {
        {"outside the crop", crop(-0.5f, 0, 1, kH), {1, 0.6f, 0, 0.2f, 0.2f, false}, 0, 0, 1280, 720, 1280, 720, false, {}},
        // Region 0.4..0.8 wide against a crop ending at 0.5: cut to 0.4..0.5.
        {"cut at the crop edge", crop(0, 0, 1, kH), {1, 0.6f, 0, 0.4f, 0.2f, false}, 0, 0, 1280, 720, 1280, 720, true,
         {1152, 296, 128, 128, (1u << 16) | 9u}},
        {"quarter pane", crop(0, 0, kW, kH), {2, 0, 0, 1, 0.5625f, false}, 640, 360, 640, 360, 1280, 720, true,
         {640 + 160, 360 + 90, 320, 180, (2u << 16) | 9u}},
        {"output under 200 high", crop(0, 0, kW, kH), {3, 0, 0, 1, 0.5f, false}, 0, 0, 400, 199, 400, 199, false, {}},
        // Turned by 90 degrees: a region left of centre maps below it.
        {"rotated", crop(0, 0, kW, kH, 90), {4, -0.5f, 0, 0.2f, 0.2f, false}, 0, 0, 1280, 720, 1280, 720, true,
         {576, 616, 128, 104, (4u << 16) | 9u}},  // height cut at the bottom edge
    };
    for (const Case& k : cases) {
        CameraMetadataCombiner c(false, false, 0);
        c.add({k.crop_packet, regions(true, {k.region})}, 9, k.pane_x, k.pane_y, k.pane_w, k.pane_h, k.out_w, k.out_h);
        std::vector<RegionOfInterest> rois = c.getROIs();
        if (!k.present) {
            EXPECT_TRUE(rois.empty()) << k.what;
            continue;
        }
        ASSERT_EQ(rois.size(), 1u) << k.what;
        EXPECT_EQ(rois[0].x, k.expect.x) << k.what;
        EXPECT_EQ(rois[0].y, k.expect.y) << k.what;
        EXPECT_EQ(rois[0].width, k.expect.width) << k.what;
        EXPECT_EQ(rois[0].height, k.expect.height) << k.what;
        EXPECT_EQ(rois[0].id, k.expect.id) << k.what;
    }
}

TEST(CameraMetadataCombiner, SourcesNotAddedLoseTheirRegions)
{
    CameraMetadataCombiner c(false, false, 0);
    for (uint32_t s : {1u, 2u})
        c.add({crop(0, 0, kW, kH), regions(true, {{1, 0, 0, 0.5f, 0.5f, false}})}, s, 0, 0, 640, 360, 1280, 720);
    c.finishedAdding();
    EXPECT_EQ(c.getROIs().size(), 2u);
    EXPECT_EQ(c.getROIs().size(), 2u);  // cached
    c.add({}, 2, 0, 0, 640, 360, 1280, 720);
    c.finishedAdding();
    std::vector<RegionOfInterest> rois = c.getROIs();
    ASSERT_EQ(rois.size(), 1u);
    EXPECT_EQ(rois[0].id & 0xFFFF, 2u);
}

TEST(CameraMetadataCombiner, AtMostTwentyRegionsPerSource)
{
    CameraMetadataCombiner c(false, false, 0);
    c.add({crop(0, 0, kW, kH), regions(true, {})}, 1, 0, 0, 1280, 720, 1280, 720);
    for (uint32_t id = 0; id < 25; id++)
        c.add({regions(false, {{id, 0, 0, 0.1f, 0.1f, false}})}, 1, 0, 0, 1280, 720, 1280, 720);
    EXPECT_EQ(c.getROIs().size(), 20u);
    // A known id still updates.
    c.add({regions(false, {{3, 0.5f, 0, 0.1f, 0.1f, false}})}, 1, 0, 0, 1280, 720, 1280, 720);
    bool moved = false;
    for (const RegionOfInterest& r : c.getROIs())
        moved = moved || ((r.id >> 16) == 3 && r.x > 900);
    EXPECT_TRUE(moved);
}

TEST(CameraMetadataCombiner, UnusualListsLoggedOnce)
{
    FILE* f = tmpfile();
    zq_media_log_enable(4, 2);
    zq_media_log_set_printf(true, f);
    CameraMetadataCombiner c(true, true, 0);
    c.add({regions(true, {})}, 5, 0, 0, 1280, 720, 1280, 720);  // regions without a crop
    c.add({regions(true, {})}, 5, 0, 0, 1280, 720, 1280, 720);
    c.getMetadata();
    c.add({regions(true, {}), regions(true, {})}, 5, 0, 0, 1280, 720, 1280, 720);
    c.getMetadata();
    zq_media_log_set_printf(false, nullptr);
    fflush(f);
    rewind(f);
    std::string text;
    char buf[512];
    while (fgets(buf, sizeof buf, f) != nullptr)
        text += buf;
    fclose(f);
    EXPECT_NE(text.find("Input camera metadata is unusual: 1 roi, 0 crop, 0 roi_delete"), std::string::npos) << text;
    EXPECT_NE(text.find("Output camera metadata is unusual: 2 roi, 0 crop, 0 roi_delete"), std::string::npos) << text;
    EXPECT_EQ(text.find("Input", text.find("Input") + 1), std::string::npos) << text;
}

} // namespace
