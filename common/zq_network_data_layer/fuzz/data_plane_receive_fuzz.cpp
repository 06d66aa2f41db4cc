// The whole receive path on arbitrary datagrams: ChannelData and Data-indication
// unwrapping, classification and every filter kind. Nothing may read outside the input.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "common/memory_allocator/memory_allocator.h"
#include "common/network_socket/network_socket_udp.h"
#include "common/zq_environment/zq_environment.h"
#include "common/zq_network_data_layer/zq_network_data_layer.h"

namespace {

// Bounds of the heap copy of the current input; every ingress callback checks its data against
// them.
const uint8_t* g_begin = nullptr;
const uint8_t* g_end = nullptr;

void check(void*, uintptr_t, const uint8_t* data, uint32_t length, const IpAddress*, uint32_t, uint64_t)
{
    // Aborts, so the fuzzer reports the input, when a delivered span starts before the input or
    // ends after it.
    if (data < g_begin || data + length > g_end)
        abort();
}

ZqNetworkDataPort* setUp()
{
    zq_native_environment_initialise();
    zq_environment_initialise_multithreading(nullptr, true);
    MemoryAllocator* allocator = MemoryAllocatorProviderBasic::Create(16);
    NetworkSocket::initialise(allocator, nullptr);
    ZqNetworkDataLayerParametersImplementation parameters;
    parameters.allocator = allocator;
    parameters.egress_helper_count = 1;
    ZqNetworkDataLayer* layer = ZqNetworkDataLayer::Create(&parameters);
    // No socket: nothing reads the port but the fuzzer.
    ZqNetworkDataPort* port = layer->createPort(nullptr, false);
    // Six ingresses, one per filter kind: plain RTP, RTP matching header-extension id 1, RTP
    // matching CSRCs under mask 0xFF, RTCP, STUN and DTLS. All of them share the bounds check.
    ZqNetworkDataIngressFilter filters[6];
    filters[0].rtp = true;
    filters[1].rtp = true;
    filters[1].match_id = true;
    filters[1].extension_id = 1;
    filters[2].rtp = true;
    filters[2].match_csrc = true;
    filters[2].csrc_mask = 0xFF;
    filters[3].rtcp = true;
    filters[4].stun = true;
    filters[5].dtls = true;
    for (auto& f : filters)
        port->createIngress(check, nullptr, 0, f);
    return port;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* input, size_t size)
{
    // Set-up runs once per process, and later inputs reuse the same port and ingresses.
    static ZqNetworkDataPort* port = setUp();
    // An exact-size copy, so a read even one byte past the input falls outside the allocation.
    std::vector<uint8_t> copy(input, input + size);
    g_begin = copy.data();
    g_end = copy.data() + copy.size();
    IpAddress source;
    ipAddressFromString(&source, "127.0.0.1", 9);
    port->supplyDataPacket(copy.data(), static_cast<uint32_t>(copy.size()), &source, size > 0 ? 3478 : 5000);
    return 0;
}
