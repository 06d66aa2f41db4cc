#include "apps/quenda/cmgr/call_slow_work.h"

#include "common/zq_environment/zq_environment_mutex.h"

namespace Quenda::Cmgr {

namespace {

thread_local ZqMutex* t_lent = nullptr;

}  // namespace

SlowWorkOutsideLock::SlowWorkOutsideLock()
{
    // Nested scopes release once: the inner one finds nothing lent.
    m_released = t_lent;
    t_lent = nullptr;
    if (m_released != nullptr)
        zq_mutex_unlock(m_released, __FILE__, __LINE__);
}

SlowWorkOutsideLock::~SlowWorkOutsideLock()
{
    if (m_released == nullptr)
        return;
    zq_mutex_lock(m_released, __FILE__, __LINE__);
    t_lent = m_released;
}

void SlowWorkOutsideLock::lendOnThisThread(ZqMutex* mutex)
{
    t_lent = mutex;
}

}  // namespace Quenda::Cmgr
