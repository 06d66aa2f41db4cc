#pragma once
// The 8x8 transform's forward multipliers and normative dequantisation
// factors by QP modulo 6 and position class, and the class of each raster
// position of an 8x8 block; the encoder's 8x8 coders lay their per-position
// tables out from these at compile time.

namespace h264_quant8x8 {

inline constexpr int kQuantMul[6][6] = {{13107, 11428, 20972, 12222, 16777, 15481},
                                        {11916, 10826, 19174, 11058, 14980, 14290},
                                        {10082, 8943, 15978, 9675, 12710, 11985},
                                        {9362, 8228, 14913, 8931, 11984, 11259},
                                        {8192, 7346, 13159, 7740, 10486, 9777},
                                        {7282, 6428, 11570, 6830, 9118, 8640}};
inline constexpr int kDequant[6][6] = {{20, 18, 32, 19, 25, 24}, {22, 19, 35, 21, 28, 26}, {26, 23, 42, 24, 33, 31},
                                       {28, 25, 45, 26, 35, 33}, {32, 28, 51, 30, 40, 38}, {36, 32, 58, 34, 46, 43}};

// Position class of raster index i of an 8x8 block.
constexpr int class_of(int i)
{
    const int y = i >> 3, x = i & 7;
    if ((y & 3) == 0 && (x & 3) == 0)
        return 0;
    if ((y & 1) && (x & 1))
        return 1;
    if ((y & 3) == 2 && (x & 3) == 2)
        return 2;
    if (((y & 3) == 0 && (x & 1)) || ((y & 1) && (x & 3) == 0))
        return 3;
    if (((y & 3) == 0 && (x & 3) == 2) || ((y & 3) == 2 && (x & 3) == 0))
        return 4;
    return 5;
}

} // namespace h264_quant8x8
