/*
 * Keeps a process-wide count of held media bytes and its peak in atomics, checked against a bound
 * the caller sets or one computed once from physical memory. Takes and gives change the count
 * through compare-and-swap loops, so concurrent takes never pass the bound, and each successful
 * take may raise the peak.
 */
#include "media/media_common/held_media_budget/held_media_budget.h"

#include <unistd.h>

#include <atomic>

namespace {

constexpr uint64_t kDefaultShare = 8;           // an eighth of the memory
constexpr uint64_t kDefaultFloor = 256u << 20;  // on a small machine

std::atomic<uint64_t> g_limit{0};  // 0: the default
std::atomic<uint64_t> g_in_use{0};
std::atomic<uint64_t> g_peak{0};

} // namespace

uint64_t held_media_budget_default_limit()
{
    const long pages = sysconf(_SC_PHYS_PAGES);
    const long page = sysconf(_SC_PAGE_SIZE);
    // If either sysconf call fails, memory is 0 and the floor applies; 16 GiB gives a 2 GiB share,
    // while 1 GiB gives only 128 MiB, so the floor.
    const uint64_t memory = pages > 0 && page > 0 ? uint64_t(pages) * uint64_t(page) : 0;
    const uint64_t share = memory / kDefaultShare;
    return share > kDefaultFloor ? share : kDefaultFloor;
}

void held_media_budget_set_limit(uint64_t bytes)
{
    g_limit.store(bytes, std::memory_order_relaxed);
}

uint64_t held_media_budget_limit()
{
    const uint64_t limit = g_limit.load(std::memory_order_relaxed);
    if (limit != 0)
        return limit;
    // Computed on the first call that needs the default; later calls return the cached value.
    static const uint64_t default_limit = held_media_budget_default_limit();
    return default_limit;
}

bool held_media_budget_take(uint64_t bytes)
{
    const uint64_t limit = held_media_budget_limit();
    uint64_t used = g_in_use.load(std::memory_order_relaxed);
    do {
        // Comparing used with limit - bytes, once bytes <= limit holds, never forms the sum, so it
        // cannot overflow; a failed exchange reloads used and checks again.
        if (bytes > limit || used > limit - bytes)
            return false;
    } while (!g_in_use.compare_exchange_weak(used, used + bytes, std::memory_order_relaxed));
    const uint64_t now = used + bytes;
    uint64_t peak = g_peak.load(std::memory_order_relaxed);
    // A lost race reloads peak and retries while now still exceeds it.
    while (now > peak && !g_peak.compare_exchange_weak(peak, now, std::memory_order_relaxed)) {
    }
    return true;
}

void held_media_budget_give(uint64_t bytes)
{
    uint64_t used = g_in_use.load(std::memory_order_relaxed);
    // More than was taken is a holder's fault; the count never wraps for it.
    while (!g_in_use.compare_exchange_weak(used, used > bytes ? used - bytes : 0, std::memory_order_relaxed)) {
    }
}

uint64_t held_media_budget_in_use()
{
    return g_in_use.load(std::memory_order_relaxed);
}

uint64_t held_media_budget_peak()
{
    return g_peak.load(std::memory_order_relaxed);
}

void held_media_budget_reset_peak()
{
    g_peak.store(g_in_use.load(std::memory_order_relaxed), std::memory_order_relaxed);
}
