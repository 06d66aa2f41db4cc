#pragma once

// Slow work of a call's consumer start (directories, statfs, starting a child)
// runs without the application lock. Only the consumer start thread lends its
// hold of that lock out: it names the lock for its own thread, and every
// SlowWorkOutsideLock scope on that thread releases it and takes it back at the
// end. On any other thread the scope does nothing, so the same code stays
// correct wherever it runs.

class ZqMutex;

namespace Quenda::Cmgr {

class SlowWorkOutsideLock
{
public:
    SlowWorkOutsideLock();
    ~SlowWorkOutsideLock();
    SlowWorkOutsideLock(const SlowWorkOutsideLock&) = delete;
    SlowWorkOutsideLock& operator=(const SlowWorkOutsideLock&) = delete;

    // The lock this thread holds and may release around slow work; null ends it.
    static void lendOnThisThread(ZqMutex* mutex);

private:
    ZqMutex* m_released = nullptr;
};

}  // namespace Quenda::Cmgr
