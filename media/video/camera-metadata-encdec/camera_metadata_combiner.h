#pragma once
// Camera metadata of a composed picture. The composition adds the metadata of
// every source placed in a pane, once per picture; the combiner passes the
// packets of a source that fills the whole output on unchanged (renumbered)
// and maps every source's regions of interest into output pixels. Owned by
// one composition and used by its worker only.

#include <cstdint>
#include <map>
#include <set>
#include <vector>

#include "media/video/camera-metadata-encdec/camera_metadata.h"

// An output region in pixels; id = (region id & 0xF) << 16 | (stream id & 0xFFFF).
struct RegionOfInterest
{
    uint32_t x;
    uint32_t y;
    int32_t width;
    int32_t height;
    uint32_t id;
};

class CameraMetadataCombiner
{
public:
    // At most this many regions are kept per source; further new ids are dropped.
    static const unsigned kMaxRegionsPerSource = 20;

    struct participant_metadata_t
    {
        int32_t pane_x, pane_y, pane_width, pane_height, output_width, output_height;
        metadata_coord crop;  // centre x, centre y, width, height (in the fields' order)
        float rotation;
        std::map<uint32_t, metadata_coord> regions;
    };

    CameraMetadataCombiner(bool check_input, bool check_output, uint32_t passthrough_stream);

    void add(const std::vector<metadata_packet>& packets, uint32_t stream_id, int pane_x, int pane_y, int pane_width,
             int pane_height, int output_width, int output_height);
    void finishedAdding();
    std::vector<metadata_packet> getMetadata();
    std::vector<RegionOfInterest> getROIs();
    void reset();

    void addROIs(const metadata_packet& packet, uint32_t stream_id, int pane_x, int pane_y, int pane_width,
                 int pane_height, int output_width, int output_height);
    void updateCrop(const metadata_coord& crop, uint32_t stream_id, float rotation);
    void deleteROIs(const metadata_packet& packet, uint32_t stream_id);

private:
    bool unusual(const std::vector<metadata_packet>& packets, int* roi, int* crop, int* roi_delete) const;

    bool m_restart;
    int32_t m_crop_sequence;
    int32_t m_regions_sequence;
    int32_t m_deletion_sequence;
    uint32_t m_passthrough_stream;
    bool m_has_data;
    bool m_check_input;
    bool m_check_output;
    std::vector<metadata_packet> m_packets;
    std::map<uint32_t, participant_metadata_t> m_participants;
    std::map<uint32_t, std::vector<RegionOfInterest>> m_region_cache;
    std::set<uint32_t> m_seen;
};
