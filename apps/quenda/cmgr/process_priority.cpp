/*
 * Records the calling thread's niceness as the base, then raises the thread kEndpointRaise steps,
 * clamped at -20; the queries return that base and the steps from the current niceness down to it.
 */
#include "apps/quenda/cmgr/process_priority.h"

#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <cerrno>

namespace Quenda::Cmgr
{

namespace
{

// INT32_MIN: not recorded.
std::atomic<int> g_base{-2147483647 - 1};

int ownNiceness()
{
    // Cleared first because -1 is a valid niceness, so only errno tells a failed read apart; a
    // failed read counts as 0.
    errno = 0;
    const int value = getpriority(PRIO_PROCESS, 0);  // the calling thread on Linux
    return errno == 0 ? value : 0;
}

}  // namespace

bool raiseEndpointPriority()
{
    const int base = ownNiceness();
    g_base.store(base);
    return setpriority(PRIO_PROCESS, 0, std::max(-20, base - kEndpointRaise)) == 0;
}

int baseNiceness()
{
    const int base = g_base.load();
    return base != -2147483647 - 1 ? base : ownNiceness();
}

int niceStepsToBase()
{
    return baseNiceness() - ownNiceness();
}

}  // namespace Quenda::Cmgr
