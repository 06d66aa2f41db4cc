#pragma once
// libx264 behind three calls for the encoding benchmark: ultrafast,
// zerolatency, baseline, one thread, ABR with a one-second VBV at the rate.

#include <cstdint>
#include <vector>

struct bench_x264;

// Null when libx264 refuses the settings.
bench_x264* bench_x264_open(int w, int h, uint32_t rate);
void bench_x264_close(bench_x264* b);
// The Annex B units of one planar 4:2:0 picture (empty while none come out).
std::vector<uint8_t> bench_x264_encode(bench_x264* b, const uint8_t* picture, int index);
