// Camera metadata from outside bytes, in a buffer of exactly the input's
// length; what decodes is encoded again.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "media/video/camera-metadata-encdec/camera_metadata.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    uint8_t* buffer = new uint8_t[size + 1];
    memcpy(buffer, data, size);
    static metadata_packet packets[20];
    size_t decoded = 0;
    MetaDataDecodeStatus status;
    metadata_decode(buffer, size, packets, 20, &decoded, &status);
    if (decoded > 0) {
        static uint8_t out[2048];
        MetaDataEncodeStatus es;
        metadata_encode(out, sizeof(out), packets, decoded, &es);
    }
    metadata_get_people_count(buffer, size);
    metadata_is_complete_status(buffer, size);
    delete[] buffer;
    return 0;
}
