// Counts events in fixed windows and refuses those beyond a limit.
#pragma once

#include <cstdint>

class ZqRateLimiterCounted
{
public:
    ZqRateLimiterCounted(uint64_t window_ms, uint32_t limit) : m_window(window_ms), m_limit(limit) {}

    // Counts amount in the current window (a new one opens when it has run
    // out); true while the window's count is within the limit.
    bool withinLimit(uint64_t now, unsigned amount);
    // Events refused since creation.
    uint32_t drops() const { return m_drops; }

private:
    uint64_t m_window;
    uint32_t m_limit;
    bool m_open = false;
    uint64_t m_start = 0;
    uint32_t m_count = 0;
    uint32_t m_drops = 0;
};
