#pragma once
// What the AAC tests share to check decoded sound.

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace aac_test {

// Frequency of the strongest bin of a plain DFT over [from, from + n).
inline double peak_hz(const std::vector<int16_t>& s, size_t from, int n, int rate)
{
    double best = 0;
    int best_k = 0;
    for (int k = 1; k < n / 2; k++) {
        double re = 0, im = 0;
        for (int i = 0; i < n; i++) {
            re += s[from + size_t(i)] * cos(2 * M_PI * k * i / n);
            im -= s[from + size_t(i)] * sin(2 * M_PI * k * i / n);
        }
        if (re * re + im * im > best) {
            best = re * re + im * im;
            best_k = k;
        }
    }
    return double(best_k) * rate / n;
}

} // namespace aac_test
