#include "common/crash_handler/zq_tagged_thread.h"

#include "common/zq_environment/zq_environment.h"

#include <atomic>

namespace
{

std::atomic<int> g_started{0};
std::atomic<bool> g_ready{false};

void tagged_thread_fn(void*)
{
    for (;;)
        zq_sleep(10000);
}

} // namespace

void zq_tagged_thread_start()
{
    int expected = 0;
    if (!g_started.compare_exchange_strong(expected, 1))
    {
        while (!g_ready.load())
            zq_sleep(1);
        return;
    }
    // No name: the kernel name is the start of this source place.
    zq_thread_start_impl(tagged_thread_fn, nullptr, nullptr, __FILE__, __LINE__, __func__);
    zq_barrier();
    g_ready.store(true);
}
