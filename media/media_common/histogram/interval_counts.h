#pragma once
// Weights counted per value interval (up to 8 intervals, 7 ascending bounds).

#include <cstdint>

#define INTERVAL_COUNTS_MAX 8

struct interval_counts
{
    int32_t n;   // 0 = off
    uint32_t bounds[INTERVAL_COUNTS_MAX - 1];
    uint32_t counts[INTERVAL_COUNTS_MAX];
};
typedef interval_counts interval_counts_t;

void interval_counts_init(interval_counts_t* c);
// n outside 1..8 turns counting off; n - 1 bounds are read.
void interval_counts_set_intervals(interval_counts_t* c, int n, const uint32_t* bounds);
void interval_counts_add(interval_counts_t* c, uint32_t value, uint32_t weight);
void interval_counts_clear(interval_counts_t* c);
