// The pipe manager's two small parsers, and the two-host entry over a
// private manager with three hosts: outside texts build and tear down the
// shadow model; its counters must stay consistent with its records.
#include <cstdint>
#include <cstring>
#include <vector>

#include "common/memory_allocator/memory_allocator.h"
#include "common/zq_environment/zq_environment.h"
#include "media/media_framework/control/mf_pipe_manager.h"

namespace {

mf_pipe_manager_t* set_up()
{
    zq_native_environment_initialise();
    MemoryAllocatorProvider::initialise();
    MemoryAllocator* allocator = MemoryAllocatorProviderBasic::Create(16);
    zq_environment_initialise_multithreading(allocator, true);
    mf_pipe_manager_t* m = mf_pipe_manager_create(allocator, "fuzz pipe manager");
    for (mf_handle_t h : {1, 2, 3})
        mf_pipe_manager_register_host(h, m);
    return m;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static mf_pipe_manager_t* manager = set_up();
    if (size < 1)
        return 0;
    const uint8_t selector = data[0];
    const char* text = reinterpret_cast<const char*>(data + 1);
    const uint32_t length = uint32_t(size - 1);
    std::vector<char> copy(text, text + length);
    copy.push_back('\0');
    mf_pipe_manager_global_message_t g;
    mf_process_pipe_manager_global_message(nullptr, 0, &g, copy.data(), length);
    copy.assign(text, text + length);
    copy.push_back('\0');
    mf_pipe_manager_object_message_t o;
    mf_process_pipe_manager_object_message(nullptr, 0, &o, copy.data(), length);

    const mf_handle_t a = 1 + (selector & 3) % 3;
    const mf_handle_t b = 1 + ((selector >> 2) & 3) % 3;
    if (selector & 0x10)
        mf_pipe_manager_control(a, 10 + (selector >> 5), text, length, nullptr, 0, manager);
    else if (a != b)
        mf_pipe_manager_control(a, b, text, length, manager);
    mf_pipe_manager_stats_t s;
    mf_pipe_manager_get_stats(&s, manager);
    // Every live connection has its own output record and its own sink connection.
    const uint32_t live = s.connectionsAdded - s.connectionsRemoved;
    if (live > s.outputsTracked || s.sinkConnections != live)
        __builtin_trap();
    char report[512];
    if (mf_pipe_manager_get_formatted_report(report, sizeof(report), &s) > sizeof(report))
        __builtin_trap();
    return 0;
}
