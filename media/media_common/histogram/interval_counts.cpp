/*
 * Adds weights into at most INTERVAL_COUNTS_MAX intervals split by n - 1 bounds. init leaves n at
 * 0, so interval_counts_add does nothing until interval_counts_set_intervals has run.
 */
#include "media/media_common/histogram/interval_counts.h"

#include <cstring>

void interval_counts_init(interval_counts_t* c)
{
    memset(c, 0, sizeof(*c));
}

void interval_counts_set_intervals(interval_counts_t* c, int n, const uint32_t* bounds)
{
    // An out-of-range n turns counting off but leaves the stored bounds and counts as they were.
    if (n < 1 || n > INTERVAL_COUNTS_MAX) {
        c->n = 0;
        return;
    }
    c->n = n;
    for (int i = 0; i + 1 < n; i++)
        c->bounds[i] = bounds[i];
    interval_counts_clear(c);
}

void interval_counts_add(interval_counts_t* c, uint32_t value, uint32_t weight)
{
    if (c->n <= 0)
        return;
    int i = 0;
    // A value equal to a bound stays in the lower interval. With bounds 10 and 20, 10 counts in
    // interval 0, 20 in interval 1 and 25 in interval 2; with n of 1 every value goes to interval
    // 0.
    while (i + 1 < c->n && value > c->bounds[i])
        i++;
    c->counts[i] += weight;
}

void interval_counts_clear(interval_counts_t* c)
{
    if (c->n > 0)
        memset(c->counts, 0, sizeof(uint32_t) * size_t(c->n));
}
