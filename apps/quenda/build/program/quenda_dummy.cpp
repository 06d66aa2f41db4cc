// quenda with every call answered by the dummy consumer: the program the entry
// tests start, since no option selects that mode. Two test hooks, from the
// environment: QUENDA_TEST_STATFS_DELAY_MS makes every statfs of the disk monitor
// take that long; QUENDA_TEST_HOLD_LOCK_MS holds a tracked mutex that long, two
// seconds after start.
#include "apps/quenda/build/quenda_entry.h"
#include "apps/quenda/cmgr/call_manager_impl.h"
#include "common/zq_environment/zq_environment_mutex.h"

#include <sys/vfs.h>

#include <chrono>
#include <cstdlib>
#include <thread>

int main(int argc, char** argv)
{
    if (const char* delay = getenv("QUENDA_TEST_STATFS_DELAY_MS")) {
        const long ms = strtol(delay, nullptr, 10);
        Quenda::Cmgr::Impl::s_statfs_for_tests = [ms](const char* path, struct statfs* out) {
            std::this_thread::sleep_for(std::chrono::milliseconds(ms));
            return statfs(path, out);
        };
    }
    if (const char* hold = getenv("QUENDA_TEST_HOLD_LOCK_MS")) {
        const long ms = strtol(hold, nullptr, 10);
        std::thread([ms] {
            std::this_thread::sleep_for(std::chrono::seconds(2));
            ZqMutex* mutex = zq_mutex_create("test->held", __FILE__, __LINE__);
            zq_mutex_lock(mutex, __FILE__, __LINE__);
            std::this_thread::sleep_for(std::chrono::milliseconds(ms));
            zq_mutex_unlock(mutex, __FILE__, __LINE__);
        }).detach();
    }
    return Quenda::Entry::quendaMain(argc, argv, 2);
}
