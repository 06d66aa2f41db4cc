// FU-A reassembly over packet sequences: each record is a length byte, a
// flags byte (FU-A, important, sequence step) and that many payload bytes.
#include <cstdint>
#include <cstring>

#include "media/video/h264/h264_fu.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    h264_decode_fu_state_t s;
    h264_decode_fu_init(&s);
    uint32_t sequence = 0;
    size_t i = 0;
    while (i + 2 <= size) {
        const size_t n = data[i];
        const uint8_t flags = data[i + 1];
        i += 2;
        const size_t take = n < size - i ? n : size - i;
        sequence += (flags >> 2) & 3;
        h264_decode_fu(&s, flags & 1, data + i, uint32_t(take), sequence, flags & 2);
        if (s.output_length) {
            volatile uint8_t sink = s.output[s.output_length - 1];
            (void)sink;
        }
        i += take;
    }
    h264_decode_fu_free(&s);
    return 0;
}
