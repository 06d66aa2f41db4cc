// The receive ring as the driver might fill it: any metadata, any data.
#include "common/zq_network_data_layer/zq_fastpath_rx.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace
{
uint8_t* memory()
{
    static uint8_t* block = [] {
        const int fd = memfd_create("fpctrl", 0);
        if (fd < 0 || ftruncate(fd, FP_MEM_SIZE) != 0)
            abort();
        void* mapped = mmap(nullptr, FP_MEM_SIZE, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
        if (mapped == MAP_FAILED)
            abort();
        setenv("FPRX_HANDLE", std::to_string(fd).c_str(), 1);
        if (!fp_init())
            abort();
        return static_cast<uint8_t*>(mapped);
    }();
    return block;
}

void consume(const uint8_t* data, const fp_pkt_metadata* metadata, const sockaddr* source, void*)
{
    // Touch every byte handed over, so that a wrong length shows.
    volatile uint8_t sum = static_cast<uint8_t>(source->sa_family);
    for (uint32_t i = 0; i < metadata->length; ++i)
        sum = static_cast<uint8_t>(sum + data[i]);
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    uint8_t* block = memory();
    uint32_t* indices = reinterpret_cast<uint32_t*>(block + FP_RX_INDICES_OFFSET);
    // Each input chunk becomes one entry: 64 bytes of metadata, then data.
    constexpr size_t kChunk = 96;
    uint32_t entries = 0;
    for (size_t offset = 0; offset < size && entries < 64; offset += kChunk, ++entries)
    {
        uint8_t* entry = block + FP_RX_RING_OFFSET + static_cast<size_t>(entries) * FP_RX_ENTRY_SIZE;
        memset(entry, 0, FP_RX_ENTRY_SIZE);
        const size_t n = size - offset < kChunk ? size - offset : kChunk;
        memcpy(entry, data + offset, n);
    }
    indices[0] = 0;
    indices[1] = entries;
    fp_process_rx_once(consume, nullptr);
    return 0;
}
