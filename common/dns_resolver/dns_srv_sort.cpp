// SRV ordering (RFC 2782): lowest priority first, weighted random choice
// within one priority.

#include <cstdlib>

#include "common/dns_resolver/dns_resolver.h"
#include "common/text_utils/zq_random.h"

namespace Dns {

namespace {

// Weighted selection over order[0..count), already sorted by priority. With
// zeroWeightCountsAsOne a weight of 0 counts as 1; otherwise it counts as 0 and
// a run whose weights sum to 0 ends the selection.
void weightedSelection(const void** order, unsigned count, unsigned short (*priority)(const void*),
                       unsigned short (*weight)(const void*), bool zeroWeightCountsAsOne)
{
    // Weights are summed as int64_t, so a long run of 65535 weights cannot overflow.
    auto weightOf = [&](const void* record) -> int64_t {
        unsigned short w = weight(record);
        return (w == 0 && zeroWeightCountsAsOne) ? 1 : w;
    };
    // Each step fills position p from the run of records sharing order[p]'s priority; records
    // already placed drop out of later runs. Example: weights 10, 0 and 30 with
    // zeroWeightCountsAsOne give sum 41. r of 0–9 picks the first, 10 the second, and 11–40 the
    // third.
    for (unsigned p = 0; p < count; ++p) {
        unsigned short runPriority = priority(order[p]);
        unsigned end = p;
        int64_t sum = 0;
        while (end < count && priority(order[end]) == runPriority)
            sum += weightOf(order[end++]);
        // A zero sum ends the whole selection, leaving the rest in qsort order; this can only
        // happen without zeroWeightCountsAsOne.
        if (sum == 0)
            return;
        int64_t r = int64_t(ZqRandom::generateU32() % uint64_t(sum));
        unsigned chosen = p;
        for (unsigned i = p; i < end; ++i) {
            r -= weightOf(order[i]);
            if (r < 0) {
                chosen = i;
                break;
            }
        }
        // The swap keeps the unchosen records inside the run for the following steps.
        const void* swap = order[p];
        order[p] = order[chosen];
        order[chosen] = swap;
    }
}

unsigned short srvPriority(const void* record)
{
    return static_cast<const SrvResult*>(record)->priority;
}

unsigned short srvWeight(const void* record)
{
    return static_cast<const SrvResult*>(record)->weight;
}

}  // namespace

// Both priorities fit in int, so the subtraction cannot overflow.
int compareSrvPriority(const void* a, const void* b)
{
    const SrvResult* left = *static_cast<const SrvResult* const*>(a);
    const SrvResult* right = *static_cast<const SrvResult* const*>(b);
    return int(left->priority) - int(right->priority);
}

unsigned sortSrvResults(const SrvResult** order, const SrvResult* results, unsigned count)
{
    if (order == nullptr || results == nullptr || count == 0)
        return 0;
    for (unsigned i = 0; i < count; ++i)
        order[i] = &results[i];
    // qsort is not stable, so records of equal priority enter the weighted step in unspecified
    // order.
    qsort(order, count, sizeof(order[0]), compareSrvPriority);
    weightedSelection(reinterpret_cast<const void**>(order), count, srvPriority, srvWeight, true);
    return count;
}

unsigned sortSrvResults(const void** order, const void* first, unsigned count,
                        int (*compare)(const void*, const void*), unsigned short (*priority)(const void*),
                        unsigned short (*weight)(const void*), const void* (*next)(const void*))
{
    if (order == nullptr || first == nullptr || count == 0 || compare == nullptr || priority == nullptr ||
        weight == nullptr || next == nullptr)
        return 0;
    // A chain shorter than count ends the records early.
    unsigned n = 0;
    // next() is called only while n < count, so the chain is never walked past the count-th
    // record.
    for (const void* record = first; record != nullptr && n < count; record = n < count ? next(record) : nullptr)
        order[n++] = record;
    count = n;
    qsort(order, count, sizeof(order[0]), compare);
    weightedSelection(order, count, priority, weight, false);
    return count;
}

}  // namespace Dns
