#pragma once
// The NAL units of an Annex B H.264 stream, for the tests that compare what
// was sent with what a server recorded.

#include <cstdint>
#include <string>
#include <vector>

namespace rtmp_test {

// NAL units of an Annex B stream, without start codes.
inline std::vector<std::vector<uint8_t>> splitAnnexB(const std::string& data)
{
    std::vector<std::vector<uint8_t>> units;
    size_t i = 0, start = std::string::npos;
    const uint8_t* d = reinterpret_cast<const uint8_t*>(data.data());
    while (i + 3 <= data.size()) {
        if (d[i] == 0 && d[i + 1] == 0 && d[i + 2] == 1) {
            if (start != std::string::npos) {
                size_t end = i;
                while (end > start && d[end - 1] == 0)
                    --end;
                units.emplace_back(d + start, d + end);
            }
            i += 3;
            start = i;
        } else {
            ++i;
        }
    }
    if (start != std::string::npos)
        units.emplace_back(d + start, d + data.size());
    return units;
}

} // namespace rtmp_test
