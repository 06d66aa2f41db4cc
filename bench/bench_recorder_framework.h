#pragma once
// The recorder benchmarks' framework: one local framework on one worker
// thread, its objects made by control texts, the worker threads' ids and
// CPU time, and the draining of the sync pipes' outputs.

#include <poll.h>
#include <sched.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_thread_clocks.h"
#include "common/memory_allocator/memory_allocator.h"
#include "common/zq_environment/zq_environment.h"
#include "media/media_framework/engine/media_framework.h"
#include "media/mf_remote/routing/mf_remote.h"

extern "C" void mf_audio_decoder_link_anchor();

namespace bench_recorder {

inline void on_status(mf_handle_t, mf_object_handle_t, mf_status_t type, const char* text)
{
    if (type == MF_STATUS_ERROR)
        fprintf(stderr, "error: %s\n", text);
}
inline void on_data(mf_handle_t, mf_object_handle_t, const char*, const uint8_t*, uint32_t) {}

// A local framework with one worker thread and the given extra options;
// register_types adds this program's object types before it starts.
inline mf_handle_t start_framework(const std::function<void()>& register_types, const std::string& extra_options = "")
{
    mf_audio_decoder_link_anchor();
    zq_native_environment_initialise();
    MemoryAllocatorProvider::initialise();
    MemoryAllocator* a = MemoryAllocatorProviderBasic::Create(16);
    zq_environment_initialise_multithreading(a, true);
    mf_load();
    register_types();
    static std::string options;
    options = "set_affinity=0;num_threads=1;threads_per_group=1" + extra_options;
    mf_remote_config_t config{};
    config.allocator = a;
    config.status_callback = on_status;
    config.data_callback = on_data;
    config.name = "bench";
    config.options = options.c_str();
    config.media_address = "";
    return mf_remote_init(MF_REMOTE_MODE_LOCAL, &config, nullptr);
}

inline void control(mf_handle_t fw, mf_object_handle_t object, const std::string& text)
{
    mf_remote_control(fw, object, text.data(), uint32_t(text.size()));
}

inline bool wait_until(const std::function<bool()>& done)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < deadline) {
        if (done())
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
}

inline bool create(mf_handle_t fw, mf_object_handle_t handle, const char* type)
{
    control(fw, 0, std::string("create ") + type + "\nhandle " + std::to_string(handle));
    return wait_until([&] {
        mf_object_t* o = mf_lookup_object(fw, handle);
        return o != nullptr && o->state != nullptr;
    });
}

using bench_clocks::cpu_ns;
using bench_clocks::workers_cpu_ns;

// The thread ids of this process's framework workers ("MF Thread ...").
inline std::vector<pid_t> worker_tids()
{
    return bench_clocks::threads_named("MF Thread");
}

// SCHED_FIFO at ZQ_BENCH_RT_PRIORITY for one thread (0: this one), when set.
inline void real_time(pid_t tid)
{
    const char* priority = getenv("ZQ_BENCH_RT_PRIORITY");
    if (priority == nullptr || atoi(priority) <= 0)
        return;
    sched_param param{};
    param.sched_priority = atoi(priority);
    if (sched_setscheduler(tid, SCHED_FIFO, &param) != 0)
        perror("sched_setscheduler");
}

// Keeps reading the pipes for a while, so that a writer in the middle of a
// picture finishes it rather than failing on a closed pipe.
inline void drain_for(std::vector<pollfd>& fds, std::chrono::milliseconds time)
{
    static std::vector<uint8_t> sink(1 << 20);
    const auto end = std::chrono::steady_clock::now() + time;
    while (std::chrono::steady_clock::now() < end) {
        if (poll(fds.data(), nfds_t(fds.size()), 5) <= 0)
            continue;
        for (const pollfd& p : fds)
            if ((p.revents & POLLIN) != 0)
                while (read(p.fd, sink.data(), sink.size()) > 0) {
                }
    }
}

} // namespace bench_recorder
