#pragma once
// An Annex B H.264 stream with one slice per picture as the RTP payloads of
// each picture, for the benchmarks that replay video as RTP.

#include <algorithm>
#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace bench_rtp {

// One picture: its RTP payloads (single NAL units or FU-A fragments) in order.
struct Picture
{
    std::vector<std::vector<uint8_t>> payloads;
};

// Appends the stream's pictures: NAL units up to mtu bytes go as they are,
// larger ones as FU-A fragments of at most mtu bytes; access unit
// delimiters are left out. A picture ends with its slice, which is handed
// to on_slice before the picture is appended.
inline void splitPictures(const std::string& data, size_t mtu, std::vector<Picture>& pictures,
                          const std::function<void(const uint8_t* nal, size_t length)>& on_slice = {})
{
    const uint8_t* d = reinterpret_cast<const uint8_t*>(data.data());
    std::vector<std::pair<size_t, size_t>> units;
    size_t start = std::string::npos;
    for (size_t i = 0; i + 3 <= data.size();) {
        if (d[i] == 0 && d[i + 1] == 0 && d[i + 2] == 1) {
            if (start != std::string::npos) {
                size_t end = i;
                while (end > start && d[end - 1] == 0)
                    --end;
                units.emplace_back(start, end - start);
            }
            i += 3;
            start = i;
        } else {
            ++i;
        }
    }
    if (start != std::string::npos)
        units.emplace_back(start, data.size() - start);
    Picture current;
    for (auto [at, length] : units) {
        if (length == 0 || (d[at] & 0x1F) == 9)
            continue;
        const uint8_t* nal = d + at;
        if (length <= mtu) {
            current.payloads.emplace_back(nal, nal + length);
        } else {
            for (size_t offset = 1; offset < length; offset += mtu - 2) {
                const size_t part = std::min(mtu - 2, length - offset);
                std::vector<uint8_t> p = {uint8_t((nal[0] & 0xE0) | 28), uint8_t(nal[0] & 0x1F)};
                if (offset == 1)
                    p[1] |= 0x80;
                if (offset + part == length)
                    p[1] |= 0x40;
                p.insert(p.end(), nal + offset, nal + offset + part);
                current.payloads.push_back(std::move(p));
            }
        }
        const uint8_t type = nal[0] & 0x1F;
        if (type == 1 || type == 5) {
            if (on_slice)
                on_slice(nal, length);
            pictures.push_back(std::move(current));
            current = Picture();
        }
    }
}

} // namespace bench_rtp
