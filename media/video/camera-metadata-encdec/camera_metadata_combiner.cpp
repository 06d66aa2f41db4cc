/*
 * Merges per-source camera metadata into one stream for a composed output picture. add runs once
 * per source per picture. It renumbers and buffers the packets of a source whose pane covers the
 * whole output, for getMetadata. It also updates each source's regions, deletions and crop in
 * m_participants. finishedAdding drops sources not added since its last call. getROIs projects
 * each source's regions through its crop and rotation into output pixels and caches them per
 * stream until that stream's next add.
 */
#include "media/video/camera-metadata-encdec/camera_metadata_combiner.h"

#include <algorithm>
#include <cmath>

#include "common/zq_media_log/zq_media_log.h"

namespace {

const int kVideoLog = 4;
const int kWarning = 2;

// Centre and size of the stored coordinates.
float cx(const metadata_coord& c)
{
    return c.left;
}
float cy(const metadata_coord& c)
{
    return c.top;
}
float cw(const metadata_coord& c)
{
    return c.right;
}
float ch(const metadata_coord& c)
{
    return c.bottom;
}

// Rounds half away from zero. Coordinates come from the camera: far-off or
// non-finite values are held to a range whose products cannot overflow.
int64_t round_away(double v)
{
    if (!(v > -1e9))
        return -1000000000;
    if (!(v < 1e9))
        return 1000000000;
    return int64_t(std::llround(v));
}

} // namespace

CameraMetadataCombiner::CameraMetadataCombiner(bool check_input, bool check_output, uint32_t passthrough_stream)
    : m_restart(false),
      m_crop_sequence(0),
      m_regions_sequence(0),
      m_deletion_sequence(0),
      m_passthrough_stream(passthrough_stream),
      m_has_data(false),
      m_check_input(check_input),
      m_check_output(check_output)
{
}

// Flags lists with more than one ROI or crop packet, more than 20 deletions, or ROIs without a
// crop. The counts are returned for the log line.
bool CameraMetadataCombiner::unusual(const std::vector<metadata_packet>& packets, int* roi, int* crop,
                                     int* roi_delete) const
{
    *roi = *crop = *roi_delete = 0;
    for (const metadata_packet& p : packets) {
        *roi += p.type == METADATA_TYPE_ROI;
        *crop += p.type == METADATA_TYPE_CROP;
        *roi_delete += p.type == METADATA_TYPE_ROI_DELETE;
    }
    return *roi > 1 || *crop > 1 || *roi_delete > 20 || (*roi > 0 && *crop == 0);
}

void CameraMetadataCombiner::add(const std::vector<metadata_packet>& packets, uint32_t stream_id, int pane_x,
                                 int pane_y, int pane_width, int pane_height, int output_width, int output_height)
{
    m_seen.insert(stream_id);
    // Only a pane at the origin with exactly the output's size counts as the passthrough source.
    if (pane_x == 0 && pane_y == 0 && pane_width == output_width && pane_height == output_height) {
        // A new passthrough source drops the old source's buffered packets and enters restart.
        // Until getMetadata ends the restart, its deletions and incomplete ROI lists are
        // discarded.
        if (stream_id != m_passthrough_stream) {
            m_packets.clear();
            m_restart = true;
            m_passthrough_stream = stream_id;
        }
        int roi, crop, roi_delete;
        if (m_check_input && unusual(packets, &roi, &crop, &roi_delete)) {
            zq_media_logf(kVideoLog, kWarning, "%s camera metadata is unusual: %d roi, %d crop, %d roi_delete", "Input",
                          roi, crop, roi_delete);
            // Warns once; the flag stays off afterwards.
            m_check_input = false;
        }
        for (const metadata_packet& p : packets) {
            if (m_restart && (p.type == METADATA_TYPE_ROI_DELETE || (p.type == METADATA_TYPE_ROI && !p.rois.complete)))
                continue;
            metadata_packet copy = p;
            // Each type has its own counter, so values stay continuous across source switches. If
            // three crops take 0, 1 and 2, the next crop after a switch takes 3.
            if (p.type == METADATA_TYPE_CROP)
                copy.value = uint32_t(m_crop_sequence++);
            else if (p.type == METADATA_TYPE_ROI)
                copy.value = uint32_t(m_regions_sequence++);
            else if (p.type == METADATA_TYPE_ROI_DELETE)
                copy.value = uint32_t(m_deletion_sequence++);
            m_packets.push_back(copy);
        }
        m_has_data = true;
    }
    for (const metadata_packet& p : packets) {
        switch (p.type) {
        case METADATA_TYPE_ROI:
            addROIs(p, stream_id, pane_x, pane_y, pane_width, pane_height, output_width, output_height);
            break;
        case METADATA_TYPE_ROI_DELETE:
            deleteROIs(p, stream_id);
            break;
        case METADATA_TYPE_CROP: {
            // Only entries whose c is zero are applied, and z is stored as the rotation.
            const uint32_t n = std::min<uint32_t>(p.crop.count, METADATA_MAX_CROPS);
            for (uint32_t i = 0; i < n; i++)
                if (p.crop.entries[i].c == 0)
                    updateCrop(p.crop.entries[i].rect, stream_id, p.crop.entries[i].z);
            break;
        }
        default:
            break;
        }
    }
    // Invalidates the cached projection so that getROIs recomputes it.
    m_region_cache.erase(stream_id);
}

void CameraMetadataCombiner::addROIs(const metadata_packet& packet, uint32_t stream_id, int pane_x, int pane_y,
                                     int pane_width, int pane_height, int output_width, int output_height)
{
    // Outputs under 200 pixels in either dimension are ignored, and the stored pane geometry is
    // left unchanged.
    if (output_width < 200 || output_height < 200)
        return;
    // operator[] value-initializes a new entry, so its crop starts at zero and getROIs skips it
    // until a crop arrives.
    participant_metadata_t& m = m_participants[stream_id];
    if (packet.rois.complete)
        m.regions.clear();
    m.pane_x = pane_x, m.pane_y = pane_y, m.pane_width = pane_width, m.pane_height = pane_height;
    m.output_width = output_width, m.output_height = output_height;
    const uint32_t n = std::min<uint32_t>(packet.rois.count, METADATA_MAX_ROIS);
    for (uint32_t i = 0; i < n; i++) {
        const metadata_roi& e = packet.rois.entries[i];
        if (e.r)
            continue;
        // Known ids are updated even at the limit, while new ids past kMaxRegionsPerSource are
        // dropped. Entries with r set are never stored.
        auto it = m.regions.find(e.id);
        if (it != m.regions.end())
            it->second = e.rect;
        else if (m.regions.size() < kMaxRegionsPerSource)
            m.regions.emplace(e.id, e.rect);
    }
}

void CameraMetadataCombiner::updateCrop(const metadata_coord& crop, uint32_t stream_id, float rotation)
{
    participant_metadata_t& m = m_participants[stream_id];
    m.crop = crop;
    m.rotation = rotation;
}

// Unlike ROIs and crops, a deletion never creates a participant.
void CameraMetadataCombiner::deleteROIs(const metadata_packet& packet, uint32_t stream_id)
{
    auto it = m_participants.find(stream_id);
    if (it != m_participants.end())
        it->second.regions.erase(packet.roi_delete.id);
}

// Must follow a picture's add calls: any participant not added since the previous call loses its
// regions and cached projection.
void CameraMetadataCombiner::finishedAdding()
{
    for (auto it = m_participants.begin(); it != m_participants.end();) {
        if (m_seen.count(it->first) == 0) {
            m_region_cache.erase(it->first);
            it = m_participants.erase(it);
        } else {
            ++it;
        }
    }
    m_seen.clear();
}

// Returns nothing until a passthrough source has been added once. In restart with an empty buffer
// it builds one fixed crop and an empty complete ROI list from the same counters; otherwise it
// hands over the buffer.
std::vector<metadata_packet> CameraMetadataCombiner::getMetadata()
{
    std::vector<metadata_packet> out;
    if (!m_has_data)
        return out;
    if (m_restart && m_packets.empty()) {
        metadata_packet crop{};
        crop.type = METADATA_TYPE_CROP;
        crop.value = uint32_t(m_crop_sequence++);
        crop.crop.count = 1;
        crop.crop.entries[0] = {0, 1, 0, {0.0f, 0.0f, 2.0f, 1.125f}, 0.0f};
        out.push_back(crop);
        metadata_packet rois{};
        rois.type = METADATA_TYPE_ROI;
        rois.value = uint32_t(m_regions_sequence++);
        rois.rois.complete = true;
        out.push_back(rois);
    } else {
        out.swap(m_packets);
    }
    m_packets.clear();
    m_restart = false;
    int roi, crop, roi_delete;
    if (m_check_output && unusual(out, &roi, &crop, &roi_delete)) {
        zq_media_logf(kVideoLog, kWarning, "%s camera metadata is unusual: %d roi, %d crop, %d roi_delete", "Output",
                      roi, crop, roi_delete);
        m_check_output = false;
    }
    return out;
}

std::vector<RegionOfInterest> CameraMetadataCombiner::getROIs()
{
    for (auto& [stream, m] : m_participants) {
        // Zero crop width or height would divide by zero below.
        if (m_region_cache.count(stream) != 0 || cw(m.crop) == 0 || ch(m.crop) == 0 || m.regions.empty())
            continue;
        const double crop_l = cx(m.crop) - cw(m.crop) / 2.0, crop_r = cx(m.crop) + cw(m.crop) / 2.0;
        const double crop_t = cy(m.crop) - ch(m.crop) / 2.0, crop_b = cy(m.crop) + ch(m.crop) / 2.0;
        for (const auto& [id, r] : m.regions) {
            const double rl = cx(r) - cw(r) / 2.0, rr = cx(r) + cw(r) / 2.0;
            const double rt = cy(r) - ch(r) / 2.0, rb = cy(r) + ch(r) / 2.0;
            if (!(crop_l < rr && rl < crop_r && crop_t < rb && rt < crop_b))
                continue;
            const double left = std::max(crop_l, rl), width = std::min(crop_r, rr) - left;
            const double top = std::max(crop_t, rt), height = std::min(crop_b, rb) - top;
            const double icx = left + width / 2, icy = top + height / 2;
            // The overlap centre is rotated by minus the rotation, in degrees, about the
            // coordinate origin, not about the crop centre.
            const double theta = -double(m.rotation) * M_PI / 180.0;
            const double xr = icx * std::cos(theta) - icy * std::sin(theta);
            const double yr = icx * std::sin(theta) + icy * std::cos(theta);
            const int64_t ow = m.output_width, oh = m.output_height;
            // Example with rotation 0: crop centre (0.5, 0.5) size 1x1, region centre (0.5, 0.5)
            // size 0.2x0.2, output 1000 wide, pane at 0 and 500 wide. The overlap left is 0.4, so
            // X = 400 and W = 200. Then x = (400*500 + 500) / 1000 = 200 and w = 100.
            const int64_t X = round_away((xr - crop_l - width / 2) * double(ow) / cw(m.crop));
            const int64_t Y = round_away((yr - crop_t - height / 2) * double(oh) / ch(m.crop));
            const int64_t W = round_away(double(ow) * width / cw(m.crop));
            const int64_t H = round_away(double(oh) * height / ch(m.crop));
            // Scales from the output to the pane, rounding to nearest for non-negative values,
            // then adds the pane origin.
            int64_t x = m.pane_x + (X * m.pane_width + ow / 2) / ow;
            int64_t y = m.pane_y + (Y * m.pane_height + oh / 2) / oh;
            int64_t w = (W * m.pane_width + ow / 2) / ow;
            int64_t h = (H * m.pane_height + oh / 2) / oh;
            x = std::max<int64_t>(x, 0), y = std::max<int64_t>(y, 0);
            w = std::max<int64_t>(w, 0), h = std::max<int64_t>(h, 0);
            // Clamps to the whole output, not the pane.
            x = std::min(x, ow - 1), y = std::min(y, oh - 1);
            w = std::min(w, ow - x), h = std::min(h, oh - y);
            m_region_cache[stream].push_back(
                {uint32_t(x), uint32_t(y), int32_t(w), int32_t(h), ((id & 0xF) << 16) | (stream & 0xFFFF)});
        }
    }
    std::vector<RegionOfInterest> out;
    // Streams come out in ascending stream id order.
    for (const auto& [stream, list] : m_region_cache)
        out.insert(out.end(), list.begin(), list.end());
    return out;
}

// Forces restart: unless packets are buffered before the next getMetadata, it emits the built crop
// and ROI pair.
void CameraMetadataCombiner::reset()
{
    m_packets.clear();
    m_restart = true;
}
