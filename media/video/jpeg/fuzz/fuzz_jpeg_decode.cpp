// Arbitrary bytes as a JPEG: the decoder gives null or a whole surface, reads
// nothing past the buffer and releases everything either way.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "media/video/jpeg/jpeg_coding.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size > (1u << 20))
        return 0;
    // An exact-size copy, so any read past the end is caught.
    uint8_t* copy = static_cast<uint8_t*>(malloc(size ? size : 1));
    if (size)
        memcpy(copy, data, size);
    videosurface_t* s = jpeg_decode(nullptr, copy, int(size));
    if (s != nullptr) {
        volatile uint8_t sink = s->y[(s->height - 1) * s->stride_y + s->width - 1];
        (void)sink;
        videosurface_destroy(s);
    }
    free(copy);
    return 0;
}
