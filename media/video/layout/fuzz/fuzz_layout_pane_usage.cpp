// Layout pane usage forms from outside bytes, merged and written again.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "media/video/layout/layout_pane_usage.h"

// Parses the whole input and its second half, merges them, looks up uid 1 with stream 0, and
// serialises into 128 bytes of a 400-byte buffer.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    uint8_t* buffer = new uint8_t[size];
    memcpy(buffer, data, size);
    layout_pane_usage_t a, b;
    layout_pane_usage_init(&a);
    layout_pane_usage_init(&b);
    layout_pane_usage_deserialize(buffer, int(size), &a);
    layout_pane_usage_deserialize(buffer + size / 2, int(size - size / 2), &b);
    lpu_combine(&b, &a);
    lpu_lookup(&b, 1, 0);
    uint8_t out[400];
    layout_pane_usage_serialize(&b, out, 128);
    delete[] buffer;
    return 0;
}
