/*
 * Region tracking runs once per picture through add_regions_of_interest. Regions are matched to
 * caches by identifier, and each stored position becomes a macroblock-aligned coding rectangle.
 * make_rois turns each cache into its bounding rectangle in rois, and calculate_roi_percentage
 * measures how much of the picture they cover. roi_level and h264_encoder_roi_qp then read rois,
 * percentage and picture_counter for the last picture passed in. Caches persist across pictures
 * and are emptied when their object is absent, when a picture has no regions, or when the size
 * changes.
 */
#include "media/video/h264/h264_encoder_roi.h"

#include <algorithm>

#include "media/media_common/zq_media_util/zq_media_assert.h"

namespace {

constexpr uint32_t kNoId = 0xffffffffu;

bool valid(const RegionOfInterest& r) { return r.id != kNoId; }

int64_t intersection(const RegionOfInterest& a, const RegionOfInterest& b)
{
    const int64_t l = std::max<int64_t>(a.x, b.x), r = std::min<int64_t>(int64_t(a.x) + a.width, int64_t(b.x) + b.width);
    const int64_t t = std::max<int64_t>(a.y, b.y), btm = std::min<int64_t>(int64_t(a.y) + a.height, int64_t(b.y) + b.height);
    return r > l && btm > t ? (r - l) * (btm - t) : 0;
}

} // namespace

// A cache follows the identifier of its first push, and other identifiers are ignored while it
// holds entries. Past eight entries head advances and the oldest slot is overwritten.
void RegionOfInterestCache::push_back(const RegionOfInterest& region)
{
    if (empty()) {
        head = tail = 0;
        tracked_id = int32_t(region.id);
    } else if (int32_t(region.id) != tracked_id) {
        return;
    }
    if (tail - head == 8)
        head++;
    entries[tail % 8] = region;
    tail++;
}

void RegionOfInterestCache::reset()
{
    tracked_id = -1;
    head = tail = 0;
}

// The result is the bounding rectangle of the stored coding rectangles. entries[0] is always live
// here, since a new track starts at slot 0 and every entry was pushed under the tracked
// identifier.
RegionOfInterest RegionOfInterestCache::get_tracked_roi() const
{
    if (tracked_id == -1 || empty())
        return RegionOfInterest{0, 0, 0, 0, kNoId};
    if (tail - head == 1)
        return entries[head % 8];
    int64_t l = INT64_MAX, t = INT64_MAX, r = INT64_MIN, b = INT64_MIN;
    for (uint64_t k = head; k < tail; k++) {
        const RegionOfInterest& e = entries[k % 8];
        l = std::min<int64_t>(l, e.x);
        t = std::min<int64_t>(t, e.y);
        r = std::max<int64_t>(r, int64_t(e.x) + e.width);
        b = std::max<int64_t>(b, int64_t(e.y) + e.height);
    }
    return RegionOfInterest{uint32_t(l), uint32_t(t), int32_t(r - l), int32_t(b - t), entries[0].id};
}

// Grows the region about its centre to 3 * width and 4 * height plus 16 samples per side, clips it
// to the picture, and rounds corner and size down to multiples of 16. Example: (100, 50, 40, 20)
// in 640x360 has centre (120, 60) and gives (32, 0, 160, 112).
RegionOfInterest h264_encoder_roi_handler::scale_roi_for_coding(const RegionOfInterest& region) const
{
    const int64_t w = region.width, h = region.height;
    const int64_t cx = int64_t(region.x) + w / 2, cy = int64_t(region.y) + h / 2;
    const int64_t x = std::max<int64_t>(cx - (3 * w) / 2 - 16, 0) & ~int64_t(15);
    const int64_t y = std::max<int64_t>(cy - 2 * h - 16, 0) & ~int64_t(15);
    const int64_t nw = std::max<int64_t>(std::min<int64_t>(width, cx + (3 * w) / 2 + 16) - x, 0) & ~int64_t(15);
    const int64_t nh = std::max<int64_t>(std::min<int64_t>(height, cy + 2 * h + 16) - y, 0) & ~int64_t(15);
    return RegionOfInterest{uint32_t(x), uint32_t(y), int32_t(nw), int32_t(nh), region.id};
}

void h264_encoder_roi_handler::push_roi(RegionOfInterestCache* cache, const RegionOfInterest& region)
{
    cache->push_back(region);
    if (cache->empty())
        return;
    RegionOfInterest& last = cache->entries[(cache->tail - 1) % 8];
    last = scale_roi_for_coding(last);
}

void h264_encoder_roi_handler::reset_cache()
{
    for (RegionOfInterestCache& c : caches)
        c.reset();
}

void h264_encoder_roi_handler::reset_rois()
{
    for (RegionOfInterest& r : rois)
        r.id = kNoId;
}

void h264_encoder_roi_handler::make_rois()
{
    for (int i = 0; i < max_roi_number; i++)
        rois[i] = caches[i].get_tracked_roi();
}

// Overlaps with each earlier valid region are summed separately; the caller caps the sum at the
// region's own area.
uint32_t h264_encoder_roi_handler::roi_overlap_area(int i) const
{
    zq_media_assertf(i < max_roi_number, "i < max_roi_number");
    if (i <= 0 || !valid(rois[i]))
        return 0;
    int64_t sum = 0;
    for (int k = std::max(0, i - 3); k < i; k++)
        if (valid(rois[k]))
            sum += intersection(rois[i], rois[k]);
    return uint32_t(sum);
}

// Rounded percentage of the picture covered. Example: one 160x112 region in 640x360 gives (1792000
// + 115200) / 230400 = 8.
void h264_encoder_roi_handler::calculate_roi_percentage()
{
    const int64_t area = int64_t(width) * height;
    if (area == 0) {
        percentage = 0;
        return;
    }
    int64_t covered = 0;
    for (int i = 0; i < max_roi_number; i++) {
        if (!valid(rois[i]))
            continue;
        const int64_t own = int64_t(rois[i].width) * rois[i].height;
        covered += own - std::min<int64_t>(roi_overlap_area(i), own);
    }
    percentage = uint32_t((covered * 100 + area / 2) / area);
}

// rois are cleared on every call, so a picture whose regions go unused gets no levels. A zero size
// keeps the caches for later pictures.
void h264_encoder_roi_handler::add_regions_of_interest(const std::vector<RegionOfInterest>& regions,
                                                       int picture_width, int picture_height)
{
    picture_counter++;
    reset_rois();
    if (regions.empty()) {
        reset_cache();
        return;
    }
    if (picture_width == 0 || picture_height == 0)
        return;
    if (picture_width != width || picture_height != height) {
        reset_cache();
        width = uint16_t(picture_width);
        height = uint16_t(picture_height);
    }
    for (RegionOfInterestCache& c : caches)
        c.updated = false;
    std::vector<RegionOfInterest> aside;
    for (const RegionOfInterest& r : regions) {
        RegionOfInterestCache* home = nullptr;
        for (RegionOfInterestCache& c : caches)
            if (!c.empty() && c.tracked_id == int32_t(r.id)) {
                home = &c;
                break;
            }
        if (home == nullptr) {
            aside.push_back(r);
            continue;
        }
        push_roi(home, r);
        home->updated = true;
    }
    // Absent objects free their caches before new objects are placed, so a freed cache can take
    // one in this same picture. New objects beyond the free caches are dropped.
    for (RegionOfInterestCache& c : caches)
        if (!c.updated)
            c.reset();
    size_t next = 0;
    for (RegionOfInterestCache& c : caches) {
        if (next >= aside.size())
            break;
        if (!c.empty())
            continue;
        push_roi(&c, aside[next++]);
        c.updated = true;
    }
    make_rois();
    calculate_roi_percentage();
}

// The macroblock's top-left sample decides, against the first region that contains it. Example:
// with region (32, 0, 160, 112) and coverage 8, column 2 row 0 lies on the left edge and gives 10.
// Column 4 row 3 is 32 samples or more from every edge and gives 18.
int h264_encoder_roi_handler::roi_level(int column, int row) const
{
    bool any = false;
    for (const RegionOfInterest& r : rois)
        any |= valid(r);
    if (picture_counter % 64 == 0 || !any)
        return -1;
    const int p = percentage < 26 ? 1 : 0;
    const int64_t x = 16 * int64_t(column), y = 16 * int64_t(row);
    for (const RegionOfInterest& r : rois) {
        if (!valid(r))
            continue;
        const int64_t l = r.x, t = r.y, rr = l + r.width, b = t + r.height;
        if (x < l || x >= rr || y < t || y >= b)
            continue;
        const bool border = x - l < 16 || rr - x < 16 || y - t < 16 || b - y < 16;
        return (border ? 9 : 17) + p;
    }
    return 1 + p;
}

std::vector<RegionOfInterest> h264_encoder_camera_regions(const metadata_packet* packets, uint32_t count, int width,
                                                          int height)
{
    if (packets == nullptr || count == 0 || width <= 0 || height <= 0)
        return {};
    // The picture as the one source of a whole output.
    CameraMetadataCombiner combiner(false, false, 0);
    combiner.add(std::vector<metadata_packet>(packets, packets + count), 0, 0, 0, width, height, width, height);
    combiner.finishedAdding();
    return combiner.getROIs();
}

// Example: qp 30 at level 18 gives 21. Levels 1, 2, -1 and any other level keep qp.
double h264_encoder_roi_qp(double qp, int level)
{
    switch (level) {
    case 9:
        return qp * 0.9;
    case 10:
        return qp * 0.85;
    case 17:
        return qp * 0.8;
    case 18:
        return qp * 0.7;
    default:
        return qp;
    }
}
