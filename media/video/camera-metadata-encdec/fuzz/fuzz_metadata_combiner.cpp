// Camera metadata from outside bytes through the combiner: the first bytes
// choose a stream and its pane, the rest is decoded as packets and added
// round after round, with the output metadata and regions taken each time.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "media/video/camera-metadata-encdec/camera_metadata.h"
#include "media/video/camera-metadata-encdec/camera_metadata_combiner.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 8)
        return 0;
    CameraMetadataCombiner combiner((data[5] & 0x40) != 0, (data[5] & 0x80) != 0, 0);
    const int output_w = 200 + data[0] * 8, output_h = 200 + data[1] * 4;
    std::vector<uint8_t> buffer(data + 8, data + size);
    buffer.push_back(0);  // never empty: the decoder wants a buffer even for no bytes
    static metadata_packet packets[20];
    size_t decoded = 0;
    MetaDataDecodeStatus status;
    metadata_decode(buffer.data(), size - 8, packets, 20, &decoded, &status);
    const std::vector<metadata_packet> list(packets, packets + decoded);
    for (int round = 0; round < 3; round++) {
        const uint32_t stream = data[2 + round] & 3;
        const bool full = (data[5] >> round) & 1;
        const int pane_w = full ? output_w : 1 + data[6] * output_w / 256;
        const int pane_h = full ? output_h : 1 + data[7] * output_h / 256;
        combiner.add(list, stream, full ? 0 : data[6], full ? 0 : data[7], pane_w, pane_h, output_w, output_h);
        combiner.finishedAdding();
        combiner.getMetadata();
        for (const RegionOfInterest& r : combiner.getROIs()) {
            if (r.x >= uint32_t(output_w) || r.y >= uint32_t(output_h) || r.width < 0 || r.height < 0 ||
                r.x + uint32_t(r.width) > uint32_t(output_w) || r.y + uint32_t(r.height) > uint32_t(output_h))
                __builtin_trap();
        }
    }
    return 0;
}
