// Detached named threads, sleeping and thread-local storage.

#include <pthread.h>
#include <sched.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "common/memory_allocator/memory_allocator_interface.h"
#include "common/zq_environment/zq_environment.h"
#include "common/zq_environment/zq_environment_assert.h"

namespace {

// The kernel keeps at most 15 characters of a thread name plus the terminator.
constexpr size_t kKernelNameLength = 15;

// Heap block handed to the new thread with its entry point, argument and kernel name. The thread
// frees the name and the block itself once the entry point returns.
struct ZqThreadContext {
    void (*fn)(void*);
    void* arg;
    char* kernel_name;
    bool set_name;
};

void* zq_thread_trampoline(void* param)
{
    ZqThreadContext* context = static_cast<ZqThreadContext*>(param);
    // Counted before naming and before fn runs, so started minus finished is the number of threads
    // still inside a trampoline.
    zq_thread_num_started.fetch_add(1);
    if (context->set_name)
        pthread_setname_np(pthread_self(), context->kernel_name);
    context->fn(context->arg);
    free(context->kernel_name);
    // The context came from the runtime allocator but the name from strndup, so each goes back to
    // its own heap.
    zq_environment_memory_allocator->releaseDynamic(context);
    zq_thread_num_finished.fetch_add(1);
    return nullptr;
}

// The compiler hands us absolute or build-relative paths ("../../common/..."); thread names use the path from the
// repository root ("common/crash_handler/...") wherever the tree was checked out.
const char* source_relative_path(const char* file)
{
    static const char* const roots[] = {"/common/", "/protocols/", "/server/", "/apps/", "/media/",
                                        "/clients/", "/pam/", "/nss/", "/libcredcache/", "/libwordbook/"};
    if (file == nullptr)
        return "";
    // The earliest root in the path wins. For "/x/server/common/a.cpp" that is "/server/", giving
    // "server/common/a.cpp"; a path with no root is returned unchanged.
    const char* best = nullptr;
    for (const char* root : roots) {
        const char* hit = strstr(file, root);
        if (hit != nullptr && (best == nullptr || hit < best))
            best = hit;
    }
    return best != nullptr ? best + 1 : file;
}

}  // namespace

bool zq_native_thread_start(void (*fn)(void*), void* arg, bool set_name, const char* name, const char* file,
                            int line, const char* function)
{
    (void)function;
    if (fn == nullptr)
        return false;
    if (zq_environment_memory_allocator == nullptr) {
        fprintf(stderr, "zq_native_thread_start: multithreading is not initialised\n");
        return false;
    }
    ZqThreadContext* context = static_cast<ZqThreadContext*>(
        zq_environment_memory_allocator->allocateDynamic(sizeof(ZqThreadContext), "ACTUAL_THREAD_CONTEXT"));
    if (context == nullptr)
        return false;
    context->fn = fn;
    context->arg = arg;
    context->set_name = set_name;

    // The fallback "file:line" name lives on the stack; it only has to last until strndup copies
    // it below.
    char place[256];
    if (name == nullptr) {
        snprintf(place, sizeof(place), "%s:%d", source_relative_path(file), line);
        name = place;
    }
    // strndup copies at most 15 characters and adds the terminator, so the name fits the kernel's
    // 16-byte limit, which pthread_setname_np otherwise rejects with ERANGE.
    context->kernel_name = strndup(name, kKernelNameLength);
    if (context->kernel_name == nullptr) {
        zq_environment_memory_allocator->releaseDynamic(context);
        return false;
    }

    pthread_t thread;
    // On failure the thread never ran, so this side frees what the trampoline would have freed.
    if (pthread_create(&thread, nullptr, zq_thread_trampoline, context) != 0) {
        free(context->kernel_name);
        zq_environment_memory_allocator->releaseDynamic(context);
        return false;
    }
    // Detached, so nobody joins it and its resources return to the system when the trampoline
    // returns.
    pthread_detach(thread);
    return true;
}

bool zq_thread_start_impl(void (*fn)(void*), void* arg, const char* name, const char* file, int line,
                          const char* function)
{
    bool started = zq_native_thread_start(fn, arg, zq_environment_use_named_threads, name, file, line, function);
    // The line prints the caller's name or "unnamed thread", not the generated file:line name
    // given to the kernel.
    if (started && zq_thread_start_output_enabled)
        fprintf(stderr, "thread start: %s:%s:%u (%s)\n", name != nullptr ? name : "unnamed thread",
                file != nullptr ? file : "", (unsigned)line, function != nullptr ? function : "");
    return started;
}

uint64_t zq_native_thread_get_self()
{
    return (uint64_t)pthread_self();
}

void zq_sleep(uint32_t ms)
{
    // usleep may reject a million microseconds or more, so whole seconds go to sleep: 2500 ms
    // becomes sleep(2) and then usleep(500000).
    if (ms >= 1000)
        sleep(ms / 1000);
    usleep((ms % 1000) * 1000);
}

void zq_yield()
{
    sched_yield();
}

// Out of line and empty on purpose: the compiler cannot move loads and stores
// across an opaque call, and x86-64 keeps stores in order by itself.
__attribute__((noinline)) void zq_barrier()
{
    __asm__ __volatile__("" ::: "memory");
}

uint32_t zq_thread_local_storage_key_create()
{
    pthread_key_t key;
    int err = pthread_key_create(&key, nullptr);
    if (err != 0)
        printf("pthread_key_create err %d", err);
    ZQ_FATAL_ASSERT(err == 0);
    // pthread_key_t is an unsigned int on Linux, so the cast to uint32_t keeps the whole key.
    return (uint32_t)key;
}

void zq_thread_local_storage_key_destroy(uint32_t key)
{
    int err = pthread_key_delete((pthread_key_t)key);
    if (err != 0)
        printf("pthread_key_delete err %d", err);
    ZQ_FATAL_ASSERT(err == 0);
}

bool zq_thread_local_storage_set_value(uint32_t key, void* value)
{
    // The value is per thread; false means pthread_setspecific refused, for example for an invalid
    // key or when out of memory.
    return pthread_setspecific((pthread_key_t)key, value) == 0;
}

void* zq_thread_local_storage_get_value(uint32_t key)
{
    return pthread_getspecific((pthread_key_t)key);
}
