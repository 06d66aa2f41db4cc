// The data plane's side of the fast path: capture entries follow a port's
// ingresses, and captured packets find their port by the entry's user data.
#include "common/ip_address/ip_address.h"
#include "common/logging/logging_interface.h"
#include "common/zq_environment/zq_environment_mutex.h"
#include "common/zq_network_data_layer/zq_fastpath_rx.h"
#include "common/zq_network_data_layer/zq_network_data_layer.h"

#include <cstring>

namespace
{
// One-shot request: the global flag is consumed here, and once fp_spin is on the command calls
// below report success without queueing, so the retry loop ends at once.
void fp_hooks_spin_if_asked()
{
    if (network_data_layer_fast_path_spin)
    {
        fp_spin(2);
        network_data_layer_fast_path_spin = false;
    }
}

// Retries every millisecond until the command is queued, with a line after
// the first failure and after every hundredth.
template <typename Command>
void fp_hooks_until_queued(Command command, LoggingInterface* logger, const char* first, const char* repeated,
                 uint32_t port_number)
{
    uint32_t retries = 0;
    // The command fails while the ring is full or unmapped, and the loop blocks the caller until
    // it succeeds.
    while (!command())
    {
        ++retries;
        if (logger != nullptr)
        {
            if (retries == 1)
                logger->messageInfo(first, port_number);
            else if (retries % 100 == 0)
                logger->messageInfo(repeated, port_number, retries);
        }
        zq_sleep(1);
    }
}
} // namespace

// Receive callback, with the layer as its argument. The user data key holds the port number in its
// high 32 bits and the table generation in its low 32; a packet whose generation no longer matches
// the table entry belongs to a port since replaced and is dropped.
void ZqNetworkDataLayer::rxFastPathProcessFn(const uint8_t* data, const fp_pkt_metadata* metadata,
                                             const sockaddr* source, void* argument)
{
    ZqNetworkDataLayer* layer = static_cast<ZqNetworkDataLayer*>(argument);
    network_data_layer_num_packets_seen++;
    uint64_t key;
    memcpy(&key, metadata->userdata, sizeof(key));
    const uint64_t port_number = key >> 32;
    // The port table is indexed by a 16-bit port number, so larger values name no entry.
    if (port_number > 0xFFFF)
        return;

    ZqNetworkDataPort* port = nullptr;
    zq_lock(&layer->m_table_lock);
    const PortTableEntry& entry = layer->m_port_table[port_number];
    if (entry.generation == static_cast<uint32_t>(key) && entry.port != nullptr)
    {
        port = entry.port;
        port->checkCanaries();
        // The reference is taken under the table lock so the port stays alive between the look-up
        // and the processing done after unlock.
        port->reference();
    }
    zq_unlock(&layer->m_table_lock);
    if (port == nullptr)
        return;

    IpAddress address;
    uint16_t source_port = 0;
    sockaddr_storage storage;
    memset(&storage, 0, sizeof(storage));
    if (source != nullptr)
        memcpy(&storage, source, source->sa_family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in));
    ipPortFromSockaddrStorage(&address, &source_port, &storage);
    port->processReceivedPacket(data, metadata->length, &address, source_port, &metadata->seconds,
                                &metadata->microseconds);
    port->checkCanaries();
    ZqNetworkDataPort::dereferenceAtomic(port);
}

// Installs the capture entry while the port has any ingress and removes it once none remain;
// m_fast_path_installed keeps a port that never installed one from queueing a clear. Each call
// with ingresses queues the set again, refreshing the key.
void ZqNetworkDataPort::refreshRxFastPath()
{
    zq_mutex_lock(m_port_lock, __FILE__, __LINE__);
    // Only the count is needed, so the port lock is not held across the blocking queue calls
    // below.
    const uint32_t ingresses = m_ingress_list.getLength();
    zq_mutex_unlock(m_port_lock, __FILE__, __LINE__);
    const uint32_t port_number = m_port_number;
    LoggingInterface* logger = m_layer->getLogger();

    if (ingresses != 0)
    {
        // The key lets the receive callback tell this port from a later one at the same number.
        uint32_t generation = 0;
        m_layer->findPort(static_cast<uint16_t>(port_number), &generation);
        const uint64_t key = (static_cast<uint64_t>(port_number) << 32) | generation;
        fp_pkt_userdata userdata;
        memset(&userdata, 0, sizeof(userdata));
        memcpy(userdata.data, &key, sizeof(key));
        fp_hooks_spin_if_asked();
        fp_hooks_until_queued([&] { return fp_cmd_rx_table_set_idx(port_number, FP_RX_ACTION_CAPTURE, &userdata); }, logger,
                    "retrying set up of rx fast path for port %u",
                    "retrying set up of rx fast path for port %u (num retries %u)", port_number);
        m_fast_path_installed = true;
    }
    else if (m_fast_path_installed)
    {
        fp_hooks_spin_if_asked();
        fp_hooks_until_queued([&] { return fp_cmd_rx_table_clr_idx(port_number); }, logger,
                    "retrying clearing of rx fast path for port %u",
                    "retrying clearing of rx fast path for port %u (num retries %u)", port_number);
        m_fast_path_installed = false;
    }
}
