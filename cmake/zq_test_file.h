#pragma once
// A whole file for a test, read in large blocks into a byte container
// (std::vector<uint8_t>, std::string). A stream iterator reads it byte by
// byte, with a sanitizer check and a possible reallocation for each: seconds
// of CPU per raw video file under ASan.
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

template <typename Container = std::vector<uint8_t>>
inline Container zq_test_read_file(const std::string& path)
{
    Container out;
    FILE* f = fopen(path.c_str(), "rb");
    if (f == nullptr)
        return out;
    if (fseek(f, 0, SEEK_END) == 0) {
        const long size = ftell(f);
        if (size > 0)
            out.reserve(size_t(size));
        rewind(f);
    }
    char buffer[65536];
    size_t n;
    while ((n = fread(buffer, 1, sizeof buffer, f)) > 0)
        out.insert(out.end(), buffer, buffer + n);
    fclose(f);
    return out;
}
