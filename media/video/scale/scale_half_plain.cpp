// Plain box filters: halving and two-thirds.
#include "media/video/scale/scale_box.h"

void scale_plane_half_plain(const uint8_t* s, int ss, uint8_t* d, int dw, int dh, int ds)
{
    for (int i = 0; i < dh; i++) {
        const uint8_t* a = s + 2 * i * ss;
        const uint8_t* b = a + ss;
        uint8_t* o = d + i * ds;
        for (int j = 0; j < dw; j++) {
            const int l = (a[2 * j] + b[2 * j] + 1) >> 1;
            const int r = (a[2 * j + 1] + b[2 * j + 1] + 1) >> 1;
            o[j] = uint8_t((l + r + 1) >> 1);
        }
    }
}

// Products of the weights 2/3 and 1/3 in units of 1/128: 57, 28, 28, and the
// shared middle sample's 14.2 taken as 15 so the four sum to 128 and a flat
// area keeps its value (with 14, 255 became 253 and every picture darkened).
void scale_plane_two_thirds_plain(const uint8_t* s, int sw, int sh, int ss, uint8_t* d, int dw, int dh, int ds)
{
    auto row = [&](int r) { return s + (r < sh ? r : sh - 1) * ss; };
    auto col = [&](int c) { return c < sw ? c : sw - 1; };
    auto sat = [](int v) { return uint8_t(v > 255 ? 255 : v); };
    for (int i = 0; i < dh; i += 2) {
        const int k = i / 2;
        const uint8_t* r0 = row(3 * k);
        const uint8_t* r1 = row(3 * k + 1);
        const uint8_t* r2 = row(3 * k + 2);
        uint8_t* o0 = d + i * ds;
        uint8_t* o1 = i + 1 < dh ? o0 + ds : nullptr;
        for (int j = 0; j < dw; j += 2) {
            const int m = j / 2;
            const int c0 = col(3 * m), c1 = col(3 * m + 1), c2 = col(3 * m + 2);
            const bool second = j + 1 < dw;
            o0[j] = sat((57 * r0[c0] + 28 * r0[c1] + 28 * r1[c0] + 15 * r1[c1] + 64) >> 7);
            if (second)
                o0[j + 1] = sat((28 * r0[c1] + 57 * r0[c2] + 15 * r1[c1] + 28 * r1[c2] + 64) >> 7);
            if (o1 != nullptr) {
                o1[j] = sat((57 * r2[c0] + 28 * r2[c1] + 28 * r1[c0] + 15 * r1[c1] + 64) >> 7);
                if (second)
                    o1[j + 1] = sat((28 * r2[c1] + 57 * r2[c2] + 15 * r1[c1] + 28 * r1[c2] + 64) >> 7);
            }
        }
    }
}
