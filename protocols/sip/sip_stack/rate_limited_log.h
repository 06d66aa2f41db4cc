#pragma once
// One log line a second for one kind of event (a refused or closed
// connection): the lines held back in between are counted, and the next line
// that is printed says how many there were.

#include <cstdint>
#include <mutex>

namespace Sip
{

class RateLimitedLog
{
public:
    // True when a line may be printed at `nowMs`; *held is then the number of
    // lines held back since the last one printed.
    bool admit(uint64_t nowMs, uint32_t* held)
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        if (m_printed && nowMs < m_lastMs + 1000) {
            ++m_held;
            return false;
        }
        m_printed = true;
        m_lastMs = nowMs;
        *held = m_held;
        m_held = 0;
        return true;
    }

private:
    std::mutex m_mutex;
    bool m_printed = false;
    uint64_t m_lastMs = 0;
    uint32_t m_held = 0;
};

} // namespace Sip
