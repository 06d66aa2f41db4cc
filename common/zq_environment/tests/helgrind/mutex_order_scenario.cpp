// Two threads take the tracked mutexes A and B in opposite orders, one after
// the other (so nothing blocks). Run under valgrind's helgrind by
// ZqMutexHelgrind.AgreesOnTheInvertedPair, which checks that helgrind and the
// mutex's own detector name the same pair. Built without sanitizers, which
// valgrind cannot run.
#include <cstdio>
#include <thread>

#include "common/zq_environment/zq_environment.h"
#include "common/zq_environment/zq_environment_mutex.h"

namespace
{

template <typename F>
void on_thread(F fn)
{
    std::thread t(fn);
    t.join();
}

} // namespace

int main()
{
    zq_environment_initialise_multithreading(nullptr, true);
    zq_environment_initialise_mutex_debug(true, false);
    zq_mutex_debug_deadlock_detection_set(true);
    zq_mutex_debug_deadlock_detection_configure_behaviour(false);
    ZqMutex* a = zq_mutex_create("A", __FILE__, __LINE__);
    ZqMutex* b = zq_mutex_create("B", __FILE__, __LINE__);
    if (a == nullptr || b == nullptr)
        return 1;
    printf("native A=%p B=%p\n", static_cast<void*>(a->m_native), static_cast<void*>(b->m_native));
    fflush(stdout);
    on_thread([&] {
        zq_mutex_lock(a, "t1.cpp", 1);
        zq_mutex_lock(b, "t1.cpp", 2);
        zq_mutex_unlock(b, "t1.cpp", 3);
        zq_mutex_unlock(a, "t1.cpp", 4);
    });
    on_thread([&] {
        zq_mutex_lock(b, "t2.cpp", 1);
        zq_mutex_lock(a, "t2.cpp", 2);
        zq_mutex_unlock(a, "t2.cpp", 3);
        zq_mutex_unlock(b, "t2.cpp", 4);
    });
    const bool destroyed = zq_mutex_destroy(a, __FILE__, __LINE__) && zq_mutex_destroy(b, __FILE__, __LINE__);
    printf("scenario done\n");
    return destroyed ? 0 : 1;
}
