// The control-message entry over outside texts, global and for an object:
// every text is taken or refused with an error status. Messages that change
// the process as a whole (creating objects without end, parking the
// workers, the debug console, capture files) are left to their own tests.
#include <cstdint>
#include <cstring>

#include "common/memory_allocator/memory_allocator.h"
#include "common/zq_environment/zq_environment.h"
#include "media/media_framework/control/mf_control.h"
#include "media/media_framework/control/mf_pipe_manager.h"

namespace {

constexpr mf_handle_t kFramework = 0xBEEF0009;
constexpr mf_object_handle_t kObject = 77;

void quiet_status(mf_handle_t, mf_object_handle_t, mf_status_t, const char*) {}
void quiet_data(mf_handle_t, mf_object_handle_t, const char*, const uint8_t*, uint32_t) {}

bool set_up()
{
    zq_native_environment_initialise();
    MemoryAllocatorProvider::initialise();
    MemoryAllocator* allocator = MemoryAllocatorProviderBasic::Create(16);
    zq_environment_initialise_multithreading(allocator, true);
    mf_load();
    mf_pipe_manager_init();
    mf_init(allocator, quiet_status, quiet_data, "fuzz", kFramework, "set_affinity=0", nullptr);
    const char create[] = "create video_canvas\nhandle 77";
    mf_control_internal(kFramework, 0, create, sizeof(create) - 1, nullptr, 0);
    return true;
}

bool starts_with(const uint8_t* data, size_t size, const char* word)
{
    const size_t n = strlen(word);
    return size >= n && memcmp(data, word, n) == 0;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static const bool ready = set_up();
    (void)ready;
    if (size < 1)
        return 0;
    const bool to_object = data[0] & 1;
    const bool with_payload = data[0] & 2;
    data++;
    size--;
    if (!to_object) {
        for (const char* word : {"create", "set_activity", "debug", "recording", "destroy", "object_handle_checking"})
            if (starts_with(data, size, word))
                return 0;
    }
    mf_control(kFramework, to_object ? kObject : 0, reinterpret_cast<const char*>(data), uint32_t(size),
               with_payload ? data : nullptr, with_payload ? uint32_t(size) : 0, nullptr);
    return 0;
}
