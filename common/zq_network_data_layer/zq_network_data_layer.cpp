// Layer creation, the egress-helper pool and sends by safe handle.
#include "common/zq_network_data_layer/zq_network_data_layer.h"

#include <sys/socket.h>

#include <cstring>
#include <new>

#include "common/logging/logging_interface.h"
#include "common/memory_allocator/memory_allocator_interface.h"
#include "common/network_socket/network_socket_udp.h"
#include "common/zq_environment/zq_environment_assert.h"
#include "common/zq_environment/zq_environment_mutex.h"
#include "common/zq_network_data_layer/zq_network_data_rx_poll.h"

bool network_data_layer_discard_non_rtp = false;
bool network_data_layer_rtp_checking = false;
// Read and cleared by the fast-path hooks, which call fp_spin before their next command when it is
// set.
bool network_data_layer_fast_path_spin = false;
bool ZqNetworkDataLayer::use_ipt_fprx = false;

// Counters bumped from several threads; network_data_layer_num_packets_seen counts every fast-path
// packet before its port is looked up.
std::atomic<uint32_t> network_data_layer_num_ports_created{0};
std::atomic<uint32_t> network_data_layer_num_ports_destroyed{0};
std::atomic<uint32_t> network_data_layer_num_packets_seen{0};
std::atomic<uint32_t> network_data_layer_num_packets_processed{0};
std::atomic<uint32_t> network_data_layer_num_packets_discarded{0};

namespace {

constexpr uint32_t kMaxHelpers = 65536;

// Frees whatever Create managed to build, testing each pointer, so it serves both a failed Create
// and Destroy; the layer is destructed before its memory goes back to the allocator.
void data_layer_destroy_partial(ZqNetworkDataLayer* layer)
{
    MemoryAllocator* allocator = layer->m_allocator;
    if (layer->m_helpers)
        allocator->releaseDynamic(layer->m_helpers);
    if (layer->m_in_use)
        allocator->releaseDynamic(layer->m_in_use);
    if (layer->m_generations)
        allocator->releaseDynamic(layer->m_generations);
    if (layer->m_pool_lock)
        zq_native_mutex_destroy(layer->m_pool_lock);
    if (layer->m_mutex)
        zq_mutex_destroy(layer->m_mutex, __FILE__, __LINE__);
    zq_lock_destroy(&layer->m_table_lock);
    layer->~ZqNetworkDataLayer();
    allocator->releaseDynamic(layer);
}

} // namespace

ZqNetworkDataLayer* ZqNetworkDataLayer::Create(const ZqNetworkDataLayerParametersImplementation* parameters)
{
    if (parameters == nullptr || parameters->allocator == nullptr)
        return nullptr;
    MemoryAllocator* allocator = parameters->allocator;
    void* block = allocator->allocateDynamic(sizeof(ZqNetworkDataLayer), "ZqNetworkDataLayer");
    if (block == nullptr)
        return nullptr;
    // Placement new in allocator memory, matched by the explicit destructor call and
    // releaseDynamic in data_layer_destroy_partial.
    ZqNetworkDataLayer* layer = new (block) ZqNetworkDataLayer();
    layer->m_logger = parameters->logger;
    layer->m_allocator = allocator;
    // Handles carry a 16-bit index: a larger pool could not be addressed.
    layer->m_egress_helper_count =
        parameters->egress_helper_count > kMaxHelpers ? kMaxHelpers : parameters->egress_helper_count;
    layer->m_use_rx_poll = parameters->use_rx_poll;
    for (auto& entry : layer->m_port_table) {
        entry.generation = 1;
        entry.port = nullptr;
    }
    zq_lock_init(&layer->m_table_lock, "network_data_layer table");

    layer->m_mutex = zq_mutex_create("network_data_layer->m_mutex", __FILE__, __LINE__);
    layer->m_pool_lock = zq_native_mutex_create(false);
    const uint32_t count = layer->m_egress_helper_count;
    if (count > 0) {
        // If this allocation fails m_helpers stays null and the check below aborts; the three
        // arrays are parallel, indexed by pool slot.
        void* helpers = allocator->allocateDynamic(count * sizeof(ZqNetworkDataEgressHelper),
                                                   "ZqNetworkDataEgressHelper object array");
        if (helpers) {
            layer->m_helpers = static_cast<ZqNetworkDataEgressHelper*>(helpers);
            for (uint32_t i = 0; i < count; i++) {
                new (&layer->m_helpers[i]) ZqNetworkDataEgressHelper();
                layer->m_helpers[i].m_layer = layer;
                layer->m_helpers[i].m_index = i;
            }
        }
        layer->m_in_use = static_cast<uint8_t*>(
            allocator->allocateDynamic(count, "ZqNetworkDataEgressHelper in use array"));
        layer->m_generations = static_cast<uint32_t*>(
            allocator->allocateDynamic(count * sizeof(uint32_t), "ZqNetworkDataEgressHelper generation array"));
    }
    // Any failed allocation aborts creation; with zero helpers the arrays are not needed and only
    // the two locks must exist.
    if (layer->m_mutex == nullptr || layer->m_pool_lock == nullptr ||
        (count > 0 && (layer->m_helpers == nullptr || layer->m_in_use == nullptr || layer->m_generations == nullptr))) {
        data_layer_destroy_partial(layer);
        return nullptr;
    }
    // m_pool_size is set only once all three arrays exist, so pool scans never reach a slot
    // without its flag and generation.
    layer->m_pool_size = count;
    for (uint32_t i = 0; i < count; i++) {
        layer->m_in_use[i] = 0;
        // Generations start at 1, so the first handle of slot 0 is 0x10000, not the reserved 0.
        layer->m_generations[i] = 1;
    }
    if (layer->m_use_rx_poll)
        layer->m_rx_poll = ZqNetworkDataRxPoll::Create(allocator, layer->m_logger);
    return layer;
}

void ZqNetworkDataLayer::Destroy(ZqNetworkDataLayer* layer)
{
    if (layer == nullptr)
        return;
    data_layer_destroy_partial(layer);
}

void ZqNetworkDataLayer::lock(const char* file, uint32_t line)
{
    zq_mutex_lock(m_mutex, file, line);
}

void ZqNetworkDataLayer::unlock(const char* file, uint32_t line)
{
    zq_mutex_unlock(m_mutex, file, line);
}

// Reads port and generation together under the table lock so both come from the same entry; no
// reference is taken on the returned port.
ZqNetworkDataPort* ZqNetworkDataLayer::findPort(uint16_t port_number, uint32_t* generation)
{
    zq_lock(&m_table_lock);
    ZqNetworkDataPort* port = m_port_table[port_number].port;
    if (generation)
        *generation = m_port_table[port_number].generation;
    zq_unlock(&m_table_lock);
    return port;
}

// First-fit scan for a free slot under the pool lock; null when every slot is taken or the pool is
// empty. RTP-check state is reset so a reused slot does not compare a new stream with its previous
// owner's last packet.
ZqNetworkDataEgressHelper* ZqNetworkDataLayer::allocateEgressHelper(ZqNetworkDataPort* port,
                                                                    const IpAddress* address, uint32_t port_number)
{
    ZqNetworkDataEgressHelper* helper = nullptr;
    zq_native_mutex_lock(m_pool_lock);
    for (uint32_t i = 0; i < m_pool_size; i++) {
        if (m_in_use[i])
            continue;
        m_in_use[i] = 1;
        helper = &m_helpers[i];
        helper->m_port = port;
        if (address)
            helper->m_destination = *address;
        else
            ipAddressMakeInvalid(&helper->m_destination);
        helper->m_destination_port = port_number;
        helper->m_rtp_check = false;
        helper->m_rtp_check_label[0] = 0;
        helper->m_checked_count = 0;
        helper->m_last_payload_type = 0;
        helper->m_last_ssrc = 0;
        helper->m_last_sequence = 0;
        break;
    }
    zq_native_mutex_unlock(m_pool_lock);
    return helper;
}

void ZqNetworkDataLayer::releaseEgressHelper(ZqNetworkDataEgressHelper* helper)
{
    if (helper == nullptr)
        return;
    zq_native_mutex_lock(m_pool_lock);
    const uint32_t index = helper->m_index;
    // Only a helper of this pool that is in use is released, so releasing the same helper twice
    // does nothing the second time.
    if (index < m_pool_size && &m_helpers[index] == helper && m_in_use[index]) {
        // Generation 0 is skipped: slot 0 would otherwise hand out handle 0, which means "no helper".
        m_generations[index] = (m_generations[index] + 1) & 0xFFFF;
        if (m_generations[index] == 0)
            m_generations[index] = 1;
        m_in_use[index] = 0;
        helper->m_port = nullptr;
    }
    zq_native_mutex_unlock(m_pool_lock);
}

void ZqNetworkDataEgressHelper::Release()
{
    m_layer->releaseEgressHelper(this);
}

uint32_t ZqNetworkDataLayer::getEgressHelperSafeHandle(ZqNetworkDataEgressHelper* helper)
{
    if (helper == nullptr)
        return 0;
    zq_native_mutex_lock(m_pool_lock);
    // Example: slot 3 at generation 2 gives 0x00020003; generations stay at or below 0xFFFF, so
    // they fit the top 16 bits.
    const uint32_t handle = helper->m_index + (m_generations[helper->m_index] << 16);
    zq_native_mutex_unlock(m_pool_lock);
    return handle;
}

bool ZqNetworkDataLayer::sendByHandle(uint32_t handle, const uint8_t* data, uint32_t length,
                                      const IpAddress* address, uint32_t port)
{
    const uint32_t index = handle & 0xFFFF;
    ZqNetworkDataPort* target = nullptr;
    IpAddress destination;
    // The pool lock covers the look-up, the RTP check and the copy of the
    // destination; the send itself runs outside it, so senders on other egresses
    // never wait for one another's system call. The reference taken here keeps
    // the port and its socket alive until the send is done, even if the egress
    // is destroyed meanwhile.
    zq_native_mutex_lock(m_pool_lock);
    // Zero is refused outright; otherwise the slot must be in range, in use and at the generation
    // in the handle, so a stale handle to a reused slot fails.
    if (handle == 0 || index >= m_pool_size || !m_in_use[index] || (handle >> 16) != m_generations[index]) {
        zq_native_mutex_unlock(m_pool_lock);
        return false;
    }
    ZqNetworkDataEgressHelper* helper = &m_helpers[index];
    // checkRtp runs under the pool lock, so senders sharing a helper update its RTP state one at a
    // time.
    if (network_data_layer_rtp_checking && helper->m_rtp_check)
        helper->checkRtp(data, length, m_logger);
    target = helper->m_port;
    // With no address the helper's own destination and port are used; otherwise the given address
    // goes with the caller's port.
    if (address == nullptr) {
        destination = helper->m_destination;
        port = helper->m_destination_port;
    } else {
        destination = *address;
    }
    if (target)
        target->reference();
    zq_native_mutex_unlock(m_pool_lock);
    if (target == nullptr)
        return false;
    NetworkSocketUdp* socket = target->getSocket();
    int rc = -1;
    if (socket)
        rc = socket->sendTo(data, length, &destination, static_cast<uint16_t>(port), MSG_DONTWAIT);
    // MSG_DONTWAIT keeps the send from blocking; it counts as sent only when the whole length went
    // out, so a partial send is a failure.
    const bool sent = rc >= 0 && static_cast<uint32_t>(rc) == length;
    if (sent)
        target->m_sent.fetch_add(1, std::memory_order_relaxed);
    else
        target->m_send_failures.fetch_add(1, std::memory_order_relaxed);
    ZqNetworkDataPort::dereferenceAtomic(target);
    return sent;
}

bool ZqNetworkDataLayer::sendEgressData(uint32_t handle, const uint8_t* data, uint32_t length)
{
    // Sends to the destination stored in the helper.
    return sendByHandle(handle, data, length, nullptr, 0);
}

bool ZqNetworkDataLayer::sendEgressData(uint32_t handle, const uint8_t* data, uint32_t length,
                                        const IpAddress* address, uint32_t port)
{
    IpAddress invalid;
    if (address == nullptr) {
        // An explicit send without an address goes nowhere rather than to the helper's.
        ipAddressMakeInvalid(&invalid);
        address = &invalid;
    }
    return sendByHandle(handle, data, length, address, port);
}

// Compares each outgoing RTP header with the previous one and warns when the payload type or SSRC
// changes or the sequence does not advance by one. Short packets are counted but leave the
// remembered header unchanged.
void ZqNetworkDataEgressHelper::checkRtp(const uint8_t* data, uint32_t length, LoggingInterface* logger)
{
    const uint32_t n = ++m_checked_count;
    // 12 bytes is the fixed RTP header.
    if (length < 12) {
        if (logger)
            logger->messageWarning("%s: RTP checking enabled but packet %u has invalid length %u", m_rtp_check_label,
                                   n, length);
        return;
    }
    // Payload type is the low 7 bits of byte 1, leaving out the marker bit; sequence is big-endian
    // in bytes 2–3 and SSRC in bytes 8–11.
    const uint32_t payload_type = data[1] & 0x7F;
    const uint32_t sequence = (static_cast<uint32_t>(data[2]) << 8) | data[3];
    const uint32_t ssrc = (static_cast<uint32_t>(data[8]) << 24) | (static_cast<uint32_t>(data[9]) << 16) |
                          (static_cast<uint32_t>(data[10]) << 8) | data[11];
    // The first packet has nothing to compare with; the sequence wraps, so after 65535 the next
    // expected is 0.
    if (n > 1 && (payload_type != m_last_payload_type || ssrc != m_last_ssrc ||
                  sequence != ((m_last_sequence + 1) & 0xFFFF))) {
        if (logger)
            logger->messageWarning(
                "%s: outgoing RTP packet %u (size %u) has SSRC %08X / PT %u / seq %u after %08X / %u / %u",
                m_rtp_check_label, n, length, ssrc, payload_type, sequence, m_last_ssrc, m_last_payload_type,
                m_last_sequence);
    }
    m_last_payload_type = payload_type;
    m_last_ssrc = ssrc;
    m_last_sequence = sequence;
}
