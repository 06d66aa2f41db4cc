// The bit reader over outside bytes: fields, Exp-Golomb codes, alignment and
// raw bytes in an order chosen by the input, in a buffer of exactly the
// input's length plus the reader's padding.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "media/media_common/bitstream/bitstream.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size > 1 << 16)
        return 0;
    uint8_t* buffer = new uint8_t[size + BS_RD_PADDING];
    memcpy(buffer, data, size);
    memset(buffer + size, 0, BS_RD_PADDING);
    bs_rd_t r;
    bs_rd_init(&r, buffer, int(size * 8));
    bool error = false;
    uint32_t sink = 0;
    for (int step = 0; bs_rd_bits_left(&r) > 0 && step < 4096; step++) {
        const uint32_t op = bs_rd_read(&r, 3);
        switch (op) {
        case 0: sink += bs_rd_read(&r, int(bs_rd_read(&r, 5)) + 1); break;
        case 1: sink += bs_rd_read_ue(&r, 1000); break;
        case 2: sink += uint32_t(bs_rd_read_se(&r)); break;
        case 3: sink += bs_rd_read_ue_with_error_check(&r, 31, &error); break;
        case 4: bs_rd_align(&r, 8); break;
        case 5: {
            const int left = bs_rd_bits_left(&r) / 8;
            const size_t n = left > 0 ? size_t(bs_rd_read(&r, 2)) % size_t(left + 1) : 0;
            const uint8_t* p = bs_rd_get_raw_bytes(&r, n);
            // Raw bytes within what is left lie inside the input.
            if (p != nullptr && n > 0 && p >= buffer && p + n <= buffer + size)
                sink += p[n - 1];
            break;
        }
        default: sink += bs_rd_read(&r, 32); break;
        }
    }
    delete[] buffer;
    return int(sink & 0);
}
