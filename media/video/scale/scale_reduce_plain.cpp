// Plain row kernels of the area reduction: the definition the SSE2 kernels
// reproduce, and the kernels of processors without them.
#include "media/video/scale/scale_reduce_rows.h"

void scale_reduce_column_plain(const uint8_t* s, ptrdiff_t ss, const uint16_t* w, int count, int width,
                               uint16_t* out)
{
    for (int x = 0; x < width; x++) {
        uint32_t acc = uint32_t(count / 2);
        const uint8_t* p = s + x;
        for (int k = 0; k < count; k++, p += ss)
            acc += ((uint32_t(*p) << 8) * w[k]) >> 16;
        out[x] = uint16_t(acc);
    }
}

void scale_reduce_row_plain(const uint16_t* in, const int32_t* first, const int16_t* w, int span, int dw,
                            uint8_t* out)
{
    for (int j = 0; j < dw; j++) {
        const uint16_t* p = in + first[j];
        const int16_t* wj = w + ptrdiff_t(j) * span;
        int32_t sum = 0;
        for (int k = 0; k < span; k++)
            sum += int32_t(p[k]) * wj[k];
        const int32_t v = (sum + (1 << 20)) >> 21;
        out[j] = uint8_t(v < 0 ? 0 : (v > 255 ? 255 : v));
    }
}
