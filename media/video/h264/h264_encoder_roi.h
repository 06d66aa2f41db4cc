#pragma once
// Regions of interest of the encoder: up to four objects of the camera
// metadata are tracked over pictures; each track becomes one coding region
// on the macroblock grid (the object enlarged around its centre, the
// bounding box of its last eight positions), and every macroblock gets a
// level that lowers its QP: inside a region, on its border, or outside.

#include <cstdint>
#include <vector>

#include "media/video/camera-metadata-encdec/camera_metadata_combiner.h"

// The recent history of one tracked object.
struct RegionOfInterestCache
{
    int32_t tracked_id = -1;
    RegionOfInterest entries[8] = {};
    uint64_t head = 0; // entries dropped
    uint64_t tail = 0; // entries pushed
    bool updated = false;

    void push_back(const RegionOfInterest& region);
    void reset();
    bool empty() const { return tail == head; }
    // Identifier -1 and an empty rectangle when free; the bounding rectangle
    // of the stored entries otherwise.
    RegionOfInterest get_tracked_roi() const;
};

struct h264_encoder_roi_handler
{
    static constexpr int max_roi_number = 4;
    RegionOfInterestCache caches[max_roi_number];
    RegionOfInterest rois[max_roi_number] = {};
    uint16_t width = 0, height = 0;
    uint32_t percentage = 0;
    uint32_t picture_counter = 0;

    h264_encoder_roi_handler() { reset_rois(); }

    RegionOfInterest scale_roi_for_coding(const RegionOfInterest& region) const;
    void push_roi(RegionOfInterestCache* cache, const RegionOfInterest& region);
    void reset_cache();
    void reset_rois();
    void make_rois();
    uint32_t roi_overlap_area(int i) const;
    void calculate_roi_percentage();
    // Once per picture, before its slices.
    void add_regions_of_interest(const std::vector<RegionOfInterest>& regions, int picture_width,
                                 int picture_height);
    // -1 off; 1 + p outside, 9 + p on a region's border, 17 + p inside, where p
    // is 1 while the regions cover less than 26 % of the picture.
    int roi_level(int column, int row) const;
};

// The regions of a picture's camera metadata packets, in picture samples.
std::vector<RegionOfInterest> h264_encoder_camera_regions(const metadata_packet* packets, uint32_t count, int width,
                                                          int height);

// The QP of a macroblock of this level from its row's QP.
double h264_encoder_roi_qp(double qp, int level);
