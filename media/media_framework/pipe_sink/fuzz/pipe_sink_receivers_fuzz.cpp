// Descriptions and plane blocks in any order and shape into the pipe sink's
// demultiplexer: the first byte chooses the receiver and the key, the rest
// is the block.
#include <cstddef>
#include <cstdint>

#include "common/memory_allocator/memory_allocator.h"
#include "common/zq_environment/zq_environment.h"
#include "media/media_framework/engine/media_framework.h"
#include "media/media_framework/pipe_sink/mf_pipe_sink.h"

namespace {

void on_status(mf_handle_t, mf_object_handle_t, mf_status_t, const char*) {}
void on_data(mf_handle_t, mf_object_handle_t, const char*, const uint8_t*, uint32_t) {}

constexpr mf_handle_t kFramework = 0xBEEF0031;

bool start()
{
    zq_native_environment_initialise();
    MemoryAllocatorProvider::initialise();
    MemoryAllocator* a = MemoryAllocatorProviderBasic::Create(16);
    zq_environment_initialise_multithreading(a, true);
    mf_load();
    mf_init(a, on_status, on_data, "pipe sink fuzz", kFramework, "set_affinity=0", nullptr);
    return true;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static bool started = start();
    (void)started;
    if (size < 1)
        return 0;
    const uint8_t choice = data[0];
    const mf_object_handle_t object = 0x100 + (choice >> 1 & 3);
    if (choice & 1)
        mf_pipe_sink_surface_rx(kFramework, 0xBEEF0032, object, data + 1, uint32_t(size - 1));
    else
        mf_pipe_sink_meta_rx(kFramework, 0xBEEF0032, object, data + 1, uint32_t(size - 1));
    return 0;
}
