/*
 * Fixed windows: the first call, or any call once the window has run out, opens a new one.
 */
#include "common/zq_ssl/zq_dtls_srtp_rate_limiter.h"

bool ZqRateLimiterCounted::withinLimit(uint64_t now, unsigned amount)
{
    if (m_open && now - m_start < m_window)
        m_count += amount;
    else
    {
        m_open = true;
        m_start = now;
        m_count = amount;
    }
    // Refused amounts still count, so every later call in the same window is refused too.
    if (m_count > m_limit)
    {
        ++m_drops;
        return false;
    }
    return true;
}
