#pragma once
// Small helpers for the RTP tests: running an outside peer and byte strings.

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "media/media_common/rtp/rtp_packet.h"

// Runs a shell command; returns its standard output, exit status in *status.
inline std::string run_command(const std::string& command, int* status = nullptr)
{
    std::string out;
    FILE* p = popen(command.c_str(), "r");
    if (p == nullptr)
        return out;
    char buffer[4096];
    size_t n;
    while ((n = fread(buffer, 1, sizeof(buffer), p)) > 0)
        out.append(buffer, n);
    const int rc = pclose(p);
    if (status != nullptr)
        *status = rc;
    return out;
}

inline std::string to_hex(const uint8_t* data, size_t length)
{
    static const char digits[] = "0123456789abcdef";
    std::string s;
    for (size_t i = 0; i < length; ++i) {
        s += digits[data[i] >> 4];
        s += digits[data[i] & 15];
    }
    return s;
}

inline std::vector<uint8_t> from_hex(const std::string& hex)
{
    std::vector<uint8_t> out;
    for (size_t i = 0; i + 1 < hex.size(); i += 2) {
        if (hex[i] == '\n')
            break;
        out.push_back(uint8_t(std::stoul(hex.substr(i, 2), nullptr, 16)));
    }
    return out;
}

inline std::vector<uint8_t> packet_bytes(const rtp_packet_t* p)
{
    return std::vector<uint8_t>(p->data, p->data + p->length);
}

// A plain RTP packet: version 2, given payload type, sequence, timestamp,
// SSRC and payload bytes.
inline std::vector<uint8_t> rtp_bytes(uint8_t pt, uint16_t seq, uint32_t ts, uint32_t ssrc,
                                      const std::vector<uint8_t>& payload, bool marker = false)
{
    std::vector<uint8_t> b = {0x80, uint8_t(pt | (marker ? 0x80 : 0)), uint8_t(seq >> 8), uint8_t(seq),
                              uint8_t(ts >> 24), uint8_t(ts >> 16), uint8_t(ts >> 8), uint8_t(ts),
                              uint8_t(ssrc >> 24), uint8_t(ssrc >> 16), uint8_t(ssrc >> 8), uint8_t(ssrc)};
    b.insert(b.end(), payload.begin(), payload.end());
    return b;
}
