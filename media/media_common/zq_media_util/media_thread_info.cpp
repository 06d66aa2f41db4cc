/*
 * Gives each thread one zero-filled info record, created on demand, held in both a platform
 * storage key and a C++ thread_local for fast reads, and pushed onto a lock-free global list. The
 * key is created once by whichever thread claims it.
 */
#include "media/media_common/zq_media_util/media_thread_info.h"

#include <atomic>
#include <cstdlib>

#include "common/zq_environment/zq_environment.h"
#include "common/zq_environment/zq_environment_assert.h"
#include "media/media_common/include/race_annotations.h"

namespace {

uint32_t g_key = 0;
std::atomic<int> g_key_started{0};
std::atomic<int> g_key_ready{0};
// A fast copy of the key's value for the hot readers (block allocator, clock).
thread_local media_thread_info_t* t_info = nullptr;
// Head of the list of every record created, linked through next.
std::atomic<media_thread_info_t*> g_all_infos{nullptr};

void key_setup()
{
    ZQ_ATOMIC_WORD(g_key_ready);
    if (g_key_ready.load(std::memory_order_acquire)) {
        ZQ_HAPPENS_AFTER(&g_key_ready);
        return;
    }
    int expected = 0;
    if (g_key_started.compare_exchange_strong(expected, 1)) {
        g_key = zq_thread_local_storage_key_create();
        zq_barrier();
        ZQ_HAPPENS_BEFORE(&g_key_ready);
        g_key_ready.store(1, std::memory_order_release);
        return;
    }
    while (!g_key_ready.load(std::memory_order_acquire))
        zq_sleep(1);
    ZQ_HAPPENS_AFTER(&g_key_ready);
}

} // namespace

media_thread_info_t* media_thread_info_get()
{
    // Returns null on a thread that has not called media_thread_info_create.
    return t_info;
}

media_thread_info_t* media_thread_info_create()
{
    if (t_info != nullptr)
        return t_info;
    key_setup();
    // A record already in the key's slot is reused instead of allocating a new one.
    media_thread_info_t* thread_info = static_cast<media_thread_info_t*>(zq_thread_local_storage_get_value(g_key));
    if (thread_info == nullptr) {
        thread_info = static_cast<media_thread_info_t*>(calloc(1, sizeof(media_thread_info_t)));
        ZQ_FATAL_ASSERT(thread_info!=0);
        // Index -1 marks a thread that has not been given an index.
        thread_info->thread_index = -1;
        thread_info->next = g_all_infos.load();
        // On failure the compare-exchange reloads the current head into next, so the loop retries
        // with it.
        while (!g_all_infos.compare_exchange_weak(thread_info->next, thread_info)) {
        }
        zq_thread_local_storage_set_value(g_key, thread_info);
    }
    t_info = thread_info;
    return thread_info;
}
