// Lock/unlock cost of ZqMutex in each debug mode against a bare pthread mutex, with
// 0, 10 and 100 tracked locks held by another thread (full tracking walks them).
#include <benchmark/benchmark.h>

#include <pthread.h>

#include <atomic>
#include <thread>
#include <vector>

#include "common/zq_environment/zq_environment.h"
#include "common/zq_environment/zq_environment_mutex.h"

namespace {

// Another thread that holds `count` tracked mutexes until released.
class HeldElsewhere {
public:
    explicit HeldElsewhere(int count)
    {
        for (int i = 0; i < count; ++i)
            m_mutexes.push_back(zq_mutex_create("held elsewhere", __FILE__, __LINE__));
        m_thread = std::thread([this] {
            for (ZqMutex* m : m_mutexes)
                zq_mutex_lock(m, __FILE__, __LINE__);
            m_holding = true;
            while (!m_release)
                zq_sleep(1);
            for (auto it = m_mutexes.rbegin(); it != m_mutexes.rend(); ++it)
                zq_mutex_unlock(*it, __FILE__, __LINE__);
        });
        while (!m_holding)
            zq_sleep(1);
    }
    ~HeldElsewhere()
    {
        m_release = true;
        m_thread.join();
        for (ZqMutex* m : m_mutexes)
            zq_mutex_destroy(m, __FILE__, __LINE__);
    }

private:
    std::vector<ZqMutex*> m_mutexes;
    std::thread m_thread;
    std::atomic<bool> m_holding{false};
    std::atomic<bool> m_release{false};
};

void set_up_runtime()
{
    if (zq_environment_memory_allocator == nullptr) {
        zq_native_environment_initialise();
        zq_environment_initialise_multithreading(nullptr, true);
    }
}

// range(0): 0 no debug mode, 1 lightweight, 2 full tracking; range(1): locks held elsewhere.
void BM_ZqMutexLockUnlock(benchmark::State& state)
{
    set_up_runtime();
    const int64_t mode = state.range(0);
    zq_environment_initialise_mutex_debug(mode == 2, mode == 1);
    {
        // Records are completed in the mode that made them: release before switching.
        HeldElsewhere held(int(state.range(1)));
        ZqMutex* m = zq_mutex_create("bench", __FILE__, __LINE__);
        for (auto _ : state) {
            zq_mutex_lock(m, __FILE__, __LINE__);
            zq_mutex_unlock(m, __FILE__, __LINE__);
        }
        zq_mutex_destroy(m, __FILE__, __LINE__);
    }
    zq_environment_initialise_mutex_debug(false, false);
}
BENCHMARK(BM_ZqMutexLockUnlock)
    ->ArgNames({"mode", "held"})
    ->ArgsProduct({{0, 1, 2}, {0, 10, 100}});

void BM_PthreadMutexLockUnlock(benchmark::State& state)
{
    pthread_mutex_t m = PTHREAD_MUTEX_INITIALIZER;
    for (auto _ : state) {
        pthread_mutex_lock(&m);
        pthread_mutex_unlock(&m);
    }
    pthread_mutex_destroy(&m);
}
BENCHMARK(BM_PthreadMutexLockUnlock);

} // namespace
