// Thread-safety proof program, built twice: with ThreadSanitizer, and without
// any sanitizer for valgrind's memcheck. It runs the block allocator with
// concurrency 8 on eight threads (in a forked child, since the concurrency is
// set once per process), then the work queue with eight workers, helping
// waiters and the media clock on the default environment.

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "common/memory_allocator/memory_allocator.h"
#include "media/media_common/media_clock/media_clock.h"
#include "media/media_common/media_environment/media_block_allocator.h"
#include "media/media_common/media_environment/media_environment.h"
#include "media/media_common/work_queue/work_queue.h"
#include "media/media_common/zq_media_util/media_thread_info.h"

namespace {

int g_failures = 0;

void check(bool ok, const char* what)
{
    if (!ok) {
        fprintf(stderr, "FAILED: %s\n", what);
        g_failures++;
    }
}

int allocator_child(int iterations)
{
    media_block_allocator_set_concurrency(8, false);
    MemoryAllocatorProvider::initialise();
    MemoryAllocator* root = MemoryAllocatorProviderBasic::Create(16);
    media_block_allocator_t* b = media_block_allocator_create(root, "threads", 8, 65536, 0, false);
    media_block_allocator_t* owner = media_block_allocator_create(root, "caches", 4, 4096, 0, false);
    check(b->stripes == 8, "eight stripes");
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; t++) {
        threads.emplace_back([=] {
            // Half the threads are framework-like workers with a stripe; the
            // others spread over the stripes round-robin.
            if (t % 2 == 0)
                media_thread_info_create()->lock_stripe = t;
            media_memory_cache_t* mc = media_memory_cache_create(owner, b, 8, "thread cache");
            std::vector<void*> held;
            for (int i = 0; i < iterations; i++) {
                const uint32_t size = uint32_t(16 + (i * 131 + t * 977) % 12000);
                void* p = (i % 3 == 0) ? media_memory_cache_alloc(mc, size) : media_block_alloc(b, size, nullptr);
                memset(p, t, size);
                held.push_back(p);
                if (held.size() > 24) {
                    const size_t k = size_t(i) % held.size();
                    media_block_free(b, held[k]);
                    held[k] = held.back();
                    held.pop_back();
                }
                if (i % 500 == 0)
                    media_block_allocator_periodic_stuff(b, true);
            }
            for (void* p : held)
                media_block_free(b, p);
            media_memory_cache_destroy(mc);
        });
    }
    // A statistics reader runs alongside, as the framework's monitor does.
    std::atomic<bool> stop{false};
    std::thread reader([&] {
        while (!stop) {
            media_block_allocator_stats s;
            media_block_allocator_get_stats(b, &s);
            std::this_thread::yield();
        }
    });
    for (std::thread& t : threads)
        t.join();
    stop = true;
    reader.join();
    check(media_block_allocator_get_outstanding_allocations(b) == 0, "every block came back");
    check(media_block_allocator_get_outstanding_allocations(owner) == 0, "every cache was freed");
    media_block_allocator_destroy(b);
    media_block_allocator_destroy(owner);
    return g_failures == 0 ? 0 : 1;
}

std::atomic<int> g_done{0};
volatile int g_counter = 0;

work_function_return_t count_up(uint8_t* data, int length)
{
    int step = 0;
    memcpy(&step, data, size_t(length));
    __atomic_fetch_add(&g_counter, step, __ATOMIC_RELEASE);
    g_done++;
    return WORK_FUNCTION_FINISHED;
}

int work_queue_run(int items)
{
    media_environment_t* env = zq_media_get_default_media_environment();
    work_queue_init(env);
    std::atomic<bool> stop{false};
    std::vector<std::thread> workers;
    for (int w = 0; w < 8; w++) {
        workers.emplace_back([&, w] {
            media_thread_info_t* info = media_thread_info_create();
            info->lock_stripe = w;
            info->thread_index = w;
            info->no_clock_refresh = w % 4 != 0;
            while (!stop) {
                work_queue_execute_all(nullptr);
                media_clock_microsecond(env->clock);
                std::this_thread::sleep_for(std::chrono::microseconds(100));
            }
        });
    }
    std::vector<std::thread> helpers;
    for (int h = 0; h < 2; h++)
        helpers.emplace_back([items] { work_queue_wait_until_greater_than(&g_counter, items); });
    std::vector<std::thread> submitters;
    for (int s = 0; s < 2; s++) {
        submitters.emplace_back([items, s] {
            const int one = 1;
            for (int i = 0; i < items / 2; i++)
                work_queue_submit(count_up, reinterpret_cast<const uint8_t*>(&one), sizeof(one), (i + s) % 2 == 0);
        });
    }
    for (std::thread& t : submitters)
        t.join();
    for (std::thread& t : helpers)
        t.join();
    while (g_done.load() < items)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    stop = true;
    for (std::thread& t : workers)
        t.join();
    check(__atomic_load_n(&g_counter, __ATOMIC_ACQUIRE) == items, "every item ran once");
    return g_failures == 0 ? 0 : 1;
}

} // namespace

int main(int argc, char** argv)
{
    const int scale = argc > 1 ? atoi(argv[1]) : 1;
    const pid_t pid = fork();
    if (pid == 0)
        _exit(allocator_child(4000 / scale));
    int status = 0;
    waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        fprintf(stderr, "allocator child failed (status %d)\n", status);
        return 1;
    }
    const int result = work_queue_run(4000 / scale);
    printf("%s\n", result == 0 ? "threads ok" : "threads FAILED");
    return result;
}
