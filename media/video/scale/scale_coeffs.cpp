// Selection of the base coefficient table by step, and the computed tables
// (Catmull-Rom and three smoothing kernels) built once per process.
#include "media/video/scale/scale_coeffs.h"

#include <mutex>

namespace {

// Catmull-Rom weights for 32 phases t = i/32. At every phase the four weights sum to exactly 1.
// For example, t = 0.5 gives -0.0625, 0.5625, 0.5625, -0.0625.
float g_catmull[32][4];
// Three 5-tap kernels, each folded into four taps. At each phase, the fifth tap is blended into
// the first tap or the last tap, so the weights always sum to the kernel's own total.
float g_smooth[3][32][4];
// Ensures the tables are built exactly once, even when the first lookups come from several threads
// at once.
std::once_flag g_once;

void build()
{
    for (int i = 0; i < 32; i++) {
        const float t = float(i) / 32.0f, t2 = t * t, t3 = t2 * t;
        g_catmull[i][0] = (2 * t2 - t3 - t) / 2;
        g_catmull[i][1] = (3 * t3 - 5 * t2 + 2) / 2;
        g_catmull[i][2] = (t + 4 * t2 - 3 * t3) / 2;
        g_catmull[i][3] = (t3 - t2) / 2;
    }
    static const float kernels[3][5] = {
        {0.1188f, 0.2376f, 0.2873f, 0.2376f, 0.1188f},
        {0.1563f, 0.2210f, 0.2455f, 0.2210f, 0.1563f},
        {0.2f, 0.2f, 0.2f, 0.2f, 0.2f},
    };
    for (int s = 0; s < 3; s++) {
        const float* k = kernels[s];
        for (int i = 0; i < 32; i++) {
            const float l = float(i) / 32.0f;
            // At l = 0 the taps are k0+k1, k2, k3, k4, and at l = 1 they would be k0, k1, k2,
            // k3+k4. For the flat kernel, i = 0 gives 0.4, 0.2, 0.2, 0.2.
            g_smooth[s][i][0] = l * k[0] + (1 - l) * (k[0] + k[1]);
            g_smooth[s][i][1] = l * k[1] + (1 - l) * k[2];
            g_smooth[s][i][2] = l * k[2] + (1 - l) * k[3];
            g_smooth[s][i][3] = l * (k[3] + k[4]) + (1 - l) * k[4];
        }
    }
}

} // namespace

const scale_coeff_table_t* get_all_base_coefficients(uint32_t step)
{
    // The tables are built before any pointer into them is handed out.
    std::call_once(g_once, build);
    // The step is in 16.16, so 0x10000 is 1:1 and 0x20000 is 2:1. Steps of 0x7FFF or less, which
    // are enlargements of more than 2x, use Catmull-Rom. The tuned tables run from index 9 down to
    // 5 as the step rises towards 1:1, then from 0 up to 4 above 1:1.
    if (step <= 0x7FFF)
        return &g_catmull;
    if (step <= 0x8E37)
        return &scale_tuned_coefficients[9];
    if (step <= 0x9FFF)
        return &scale_tuned_coefficients[8];
    if (step <= 0xB6DA)
        return &scale_tuned_coefficients[7];
    if (step <= 0xD554)
        return &scale_tuned_coefficients[6];
    if (step <= 0xFFFF)
        return &scale_tuned_coefficients[5];
    if (step <= 0x11C71)
        return &scale_tuned_coefficients[0];
    if (step <= 0x14000)
        return &scale_tuned_coefficients[1];
    if (step <= 0x16DB6)
        return &scale_tuned_coefficients[2];
    if (step <= 0x1AAAA)
        return &scale_tuned_coefficients[3];
    if (step <= 0x20000)
        return &scale_tuned_coefficients[4];
    if (step <= 0x307C1)
        return &g_smooth[0];
    if (step <= 0x40000)
        return &g_smooth[1];
    return &g_smooth[2];
}

const float* get_one_base_coefficient(float fraction, uint32_t step)
{
    // Only the fractional part selects a phase. For example, fraction 1.5 gives 48 & 31 = 16.
    return (*get_all_base_coefficients(step))[int(fraction * 32) & 31];
}
