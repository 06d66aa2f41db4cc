#pragma once
// The video rules of thumb in one place: what a CPU throttle level allows,
// what bit rate a picture size needs, how far to shrink a picture for a bit
// rate, and what bandwidth a pixel rate deserves.

#include <cstdint>

int media_decisions_max_macroblocks_per_second_by_throttle_level(int level);
int media_decisions_max_bitrate_by_throttle_level(int level);
float media_decisions_min_cpu_by_resolution(int width, int height, float frame_rate);
int media_decisions_get_min_bit_rate(int width, int height);
void media_decisions_reduce_resolution_by_bitrate(int* width, int* height, int bit_rate);
float media_decisions_score_resolution(uint32_t width, uint32_t height, uint32_t c, float x0, float frame_rate,
                                       uint32_t d, float x2);
int media_decisions_pixels_per_second_to_desired_bandwidth(float pixels_per_second);
