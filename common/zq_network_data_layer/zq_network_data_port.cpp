// Ports: creation, ingresses and egresses, the receive path and reference counting.
#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <cstring>
#include <new>

#include "common/logging/logging_interface.h"
#include "common/memory_allocator/memory_allocator_interface.h"
#include "common/network_socket/network_socket_udp.h"
#include "common/zq_environment/zq_environment_assert.h"
#include "common/zq_environment/zq_environment_mutex.h"
#include "common/zq_network_data_layer/packet_analyser.h"
#include "common/zq_network_data_layer/zq_network_data_layer.h"
#include "common/zq_network_data_layer/zq_network_data_rx_poll.h"
#include "protocols/ice/stun_message_helper.h"

// Each macro passes the call site's file and line to the lock call, so a tracked lock can be tied
// to where it was taken.
#define LAYER_LOCK(layer) (layer)->lock(__FILE__, __LINE__)
#define LAYER_UNLOCK(layer) (layer)->unlock(__FILE__, __LINE__)
#define PORT_LOCK(port) zq_mutex_lock((port)->m_port_lock, __FILE__, __LINE__)
#define PORT_UNLOCK(port) zq_mutex_unlock((port)->m_port_lock, __FILE__, __LINE__)

namespace {

// Reads four bytes in network (big-endian) order, e.g. 0x00 0x00 0x01 0x02 gives 258. The caller
// must ensure four bytes are there.
inline uint32_t data_port_read_u32(const uint8_t* p)
{
    return (static_cast<uint32_t>(p[0]) << 24) | (static_cast<uint32_t>(p[1]) << 16) |
           (static_cast<uint32_t>(p[2]) << 8) | p[3];
}

constexpr uint16_t kTurnPort = 3478;

// One call on the port's socket under the layer lock; `absent` when the port has no socket.
template <typename Result, typename Call>
Result data_port_call_socket_locked(ZqNetworkDataPort* port, Result absent, Call call)
{
    LAYER_LOCK(port->m_layer);
    // The socket pointer is tested and used while the layer lock is held, so the call is ordered
    // against Destroy, which shuts the socket down under the same lock.
    const Result result = port->m_socket ? call(port->m_socket) : absent;
    LAYER_UNLOCK(port->m_layer);
    return result;
}

} // namespace

ZqNetworkDataPort* ZqNetworkDataLayer::createPort(NetworkSocketUdp* socket, bool shared)
{
    // The whole construction runs under the layer lock, so the table entry and the receive mode
    // are set before any other layer operation can see the port.
    LAYER_LOCK(this);
    void* block = m_allocator->allocateDynamic(sizeof(ZqNetworkDataPort), "ZqNetworkDataPort");
    if (block == nullptr) {
        LAYER_UNLOCK(this);
        return nullptr;
    }
    // m_ref_count starts at 1; that is the creator's reference, dropped by
    // ZqNetworkDataPort::Destroy.
    ZqNetworkDataPort* port = new (block) ZqNetworkDataPort();
    port->m_layer = this;
    port->m_socket = socket;
    network_data_layer_num_ports_created.fetch_add(1);
    port->m_port_lock = zq_mutex_create("network_data_port->m_port_lock", __FILE__, __LINE__);
    if (port->m_port_lock == nullptr) {
        // The caller keeps its socket.
        port->m_socket = nullptr;
        LAYER_UNLOCK(this);
        // This drops the only reference (1 to 0), which tears the port down. m_socket was cleared
        // first so the teardown does not destroy a socket the caller still owns.
        ZqNetworkDataPort::dereferenceAtomic(port);
        return nullptr;
    }
    // A port without a socket gets number 0 and is kept out of the port table below.
    port->m_port_number = socket ? socket->getPortNumber() : 0;
    // Nothing is started here: reading begins with the first ingress.
    port->m_fast_path = shared && use_ipt_fprx;
    // Shared receiving needs the layer's receive group; a shared port with no group, and any
    // unshared port, is read by its own thread, started by createIngress.
    port->m_shared_receive = shared && !port->m_fast_path && m_rx_poll != nullptr;
    // Entry 0 is never used, and the upper bound keeps a 32-bit number inside the 65536-entry
    // table.
    if (port->m_port_number >= 1 && port->m_port_number <= 65535) {
        zq_lock(&m_table_lock);
        PortTableEntry& entry = m_port_table[port->m_port_number];
        // The generation rises each time a port takes the entry, so successive ports at one number
        // carry different values, e.g. 4 and then 5, even after the slot was freed between them.
        entry.generation++;
        entry.port = port;
        zq_unlock(&m_table_lock);
    }
    LAYER_UNLOCK(this);
    return port;
}

// dereferenceAtomic writes the dead values just before releasing the memory, so a call on a port
// in that state stops at a fatal assert rather than running on.
void ZqNetworkDataPort::checkCanaries() const
{
    ZQ_FATAL_ASSERT(m_canary_header == NETWORK_DATA_PORT_CANARY_HEADER_VALID);
    ZQ_FATAL_ASSERT(m_canary_trailer == NETWORK_DATA_PORT_CANARY_TRAILER_VALID);
}

// Each ingress, each egress and each supplyDataPacket call holds a reference; the creator holds
// the first.
void ZqNetworkDataPort::reference()
{
    m_ref_count.fetch_add(1);
}

// The compare-exchange loop decrements only a positive count; at zero or below it logs and leaves
// the count unchanged. count keeps the value seen before the decrement, so 2 becomes 1 and
// returns, while 1 becomes 0 and frees the port.
void ZqNetworkDataPort::dereferenceAtomic(ZqNetworkDataPort* port)
{
    port->checkCanaries();
    int32_t count = port->m_ref_count.load();
    do {
        if (count <= 0) {
            if (port->m_layer->m_logger)
                port->m_layer->m_logger->messageWarning("ZqNetworkDataPort::dereference with 0 ref_count");
            return;
        }
    } while (!port->m_ref_count.compare_exchange_weak(count, count - 1));
    if (count != 1)
        return;

    // The allocator is fetched before the destructor runs, because the port's fields cannot be
    // read afterwards.
    MemoryAllocator* allocator = port->m_layer->m_allocator;
    // The socket is destroyed only here, with the last reference; Destroy merely shuts it down.
    if (port->m_socket)
        port->m_socket->destroy();
    port->m_socket = nullptr;
    if (port->m_port_lock)
        zq_mutex_destroy(port->m_port_lock, __FILE__, __LINE__);
    port->m_port_lock = nullptr;
    port->m_canary_header = NETWORK_DATA_PORT_CANARY_HEADER_DEAD;
    port->m_canary_trailer = NETWORK_DATA_PORT_CANARY_TRAILER_DEAD;
    network_data_layer_num_ports_destroyed.fetch_add(1);
    port->~ZqNetworkDataPort();
    allocator->releaseDynamic(port);
}

ZqNetworkDataIngress* ZqNetworkDataPort::createIngress(ZqNetworkDataIngressReceiveFn callback, void* context,
                                                       uintptr_t user_value, const ZqNetworkDataIngressFilter& filter)
{
    checkCanaries();
    // Allocation happens before any lock is taken; a failure returns null with nothing to undo.
    void* block = m_layer->m_allocator->allocateDynamic(sizeof(ZqNetworkDataIngress), "ZqNetworkDataIngress");
    if (block == nullptr)
        return nullptr;
    ZqNetworkDataIngress* ingress = new (block) ZqNetworkDataIngress();
    // Layer lock then port lock, the order the header fixes for every path that changes ingresses.
    LAYER_LOCK(m_layer);
    PORT_LOCK(this);
    ingress->m_port = this;
    ingress->m_callback = callback;
    ingress->m_context = context;
    ingress->m_user_value = user_value;
    ingress->m_filter = filter;
    // Appending keeps the ingresses in creation order, which is the order in which matching
    // callbacks are called for a packet.
    ingress->m_link.addToEnd(&m_ingress_list);
    PORT_UNLOCK(this);
    // The ingress's own reference, dropped by ZqNetworkDataIngress::Destroy.
    reference();
    // Reading starts according to the mode chosen in createPort: the fast-path capture entry,
    // registration with the receive group, or the port's own thread.
    if (m_fast_path) {
        refreshRxFastPath();
    } else if (m_shared_receive) {
        // A port already registered stays registered. A destroyed port is not registered
        // again: nothing would remove it, so it and its socket would never be released.
        if (!m_closing)
            m_layer->m_rx_poll->portAdd(this);
    } else {
        ensureThreadRunning();
    }
    LAYER_UNLOCK(m_layer);
    return ingress;
}

void ZqNetworkDataIngress::getFilter(ZqNetworkDataIngressFilter* filter)
{
    ZqNetworkDataLayer* layer = m_port->m_layer;
    LAYER_LOCK(layer);
    // The filter is read under the port lock because receive threads read m_filter under that lock
    // while they match packets.
    PORT_LOCK(m_port);
    *filter = m_filter;
    PORT_UNLOCK(m_port);
    LAYER_UNLOCK(layer);
}

void ZqNetworkDataIngress::setFilter(const ZqNetworkDataIngressFilter& filter)
{
    ZqNetworkDataLayer* layer = m_port->m_layer;
    LAYER_LOCK(layer);
    PORT_LOCK(m_port);
    m_filter = filter;
    PORT_UNLOCK(m_port);
    LAYER_UNLOCK(layer);
}

void ZqNetworkDataIngress::Destroy()
{
    ZqNetworkDataPort* port = m_port;
    ZqNetworkDataLayer* layer = port->m_layer;
    LAYER_LOCK(layer);
    // A receive thread holds the port lock for its whole delivery loop, so taking it here waits
    // for any running callback before the unlink.
    PORT_LOCK(port);
    m_link.remove();
    PORT_UNLOCK(port);
    // The driver stops capturing once the last ingress is gone.
    if (port->m_fast_path)
        port->refreshRxFastPath();
    // The ingress memory is released while the layer lock is still held; the port reference is
    // dropped only after the lock is released.
    this->~ZqNetworkDataIngress();
    layer->m_allocator->releaseDynamic(this);
    LAYER_UNLOCK(layer);
    // This may be the last reference, which destroys the port lock and the socket, so it comes
    // after both locks are released.
    ZqNetworkDataPort::dereferenceAtomic(port);
}

ZqNetworkDataEgress* ZqNetworkDataPort::createEgress(const IpAddress* address, uint32_t port_number)
{
    checkCanaries();
    MemoryAllocator* allocator = m_layer->m_allocator;
    void* block = allocator->allocateDynamic(sizeof(ZqNetworkDataEgress), "ZqNetworkDataEgress");
    if (block == nullptr)
        return nullptr;
    ZqNetworkDataEgress* egress = new (block) ZqNetworkDataEgress();
    egress->m_port = this;
    // With a null address the egress starts with an invalid destination; the port number is stored
    // either way.
    if (address)
        egress->m_destination = *address;
    else
        ipAddressMakeInvalid(&egress->m_destination);
    egress->m_destination_port = port_number;
    // Each egress needs a helper from the layer's pool. When none is available, the egress is
    // unwound and null is returned before a reference is taken.
    egress->m_helper = m_layer->allocateEgressHelper(this, address, port_number);
    if (egress->m_helper == nullptr) {
        egress->~ZqNetworkDataEgress();
        allocator->releaseDynamic(egress);
        return nullptr;
    }
    // The egress's own reference, dropped by ZqNetworkDataEgress::Destroy.
    reference();
    // The pool lock, not the layer lock: egresses may come and go inside ingress callbacks.
    zq_native_mutex_lock(m_layer->m_pool_lock);
    egress->m_link.addToEnd(&m_egress_list);
    zq_native_mutex_unlock(m_layer->m_pool_lock);
    return egress;
}

void ZqNetworkDataPort::Destroy(ZqNetworkDataPort* port)
{
    // Destroy marks the port closed and shuts its socket. The memory remains while ingresses,
    // egresses or a supplyDataPacket call still hold references.
    port->checkCanaries();
    ZqNetworkDataLayer* layer = port->m_layer;
    LAYER_LOCK(layer);
    if (port->m_port_number >= 1 && port->m_port_number <= 65535) {
        zq_lock(&layer->m_table_lock);
        // Only our own entry: a newer port at the same number keeps its place.
        if (layer->m_port_table[port->m_port_number].port == port)
            layer->m_port_table[port->m_port_number].port = nullptr;
        zq_unlock(&layer->m_table_lock);
    }
    // The port leaves the receive group and is marked closing under the layer lock, so a later
    // createIngress, which checks m_closing under the same lock, does not register it again.
    if (port->m_shared_receive)
        layer->m_rx_poll->portRemove(port);
    port->m_closing = true;
    if (port->m_socket)
        port->m_socket->shutdown();
    LAYER_UNLOCK(layer);
    // Drops the creator's reference after the layer lock is released, since this may free the
    // port.
    dereferenceAtomic(port);
}

uint16_t ZqNetworkDataPort::getPortNumber()
{
    // The type is named because the literal 0 would otherwise deduce int. The socket is asked each
    // time; 0 is returned once the socket is gone.
    return data_port_call_socket_locked<uint16_t>(this, 0, [](NetworkSocketUdp* socket) { return socket->getPortNumber(); });
}

int ZqNetworkDataPort::setIPV4dscp(int value)
{
    return data_port_call_socket_locked(this, -1, [value](NetworkSocketUdp* socket) { return socket->setIPV4dscp(value); });
}

int ZqNetworkDataPort::setIPV6tclass(int value)
{
    return data_port_call_socket_locked(this, -1, [value](NetworkSocketUdp* socket) { return socket->setIPV6tclass(value); });
}

int ZqNetworkDataPort::configureDontFragment(bool on)
{
    return data_port_call_socket_locked(this, -1, [on](NetworkSocketUdp* socket) { return socket->configureDontFragment(on); });
}

void ZqNetworkDataPort::configureStunEncapsulationValidity(bool valid)
{
    // Read with relaxed ordering on each received packet; it starts at 1, so unwrapping is on by
    // default.
    m_stun_encapsulation.store(valid ? 1 : 0);
}

void ZqNetworkDataPort::configureForMedia()
{
    LAYER_LOCK(m_layer);
    // The flag makes this run once per port. Buffers below 32000 bytes are raised to 32000, and
    // larger ones are left alone.
    if (!m_configured_for_media) {
        if (m_socket) {
            if (m_socket->getReceiveBufferSize() < 32000)
                m_socket->setReceiveBufferSize(32000);
            if (m_socket->getTransmitBufferSize() < 32000)
                m_socket->setTransmitBufferSize(32000);
        }
        m_configured_for_media = true;
        // Only a warning is logged when the port's own receive thread has already been started;
        // the buffers are still set.
        if (m_thread_running && m_layer->m_logger)
            m_layer->m_logger->messageWarning("port %u: configureForMedia() when ingress thread running",
                                              m_port_number);
    }
    LAYER_UNLOCK(m_layer);
}

void ZqNetworkDataPort::getReceivedPacketCount(uint32_t* received, uint32_t* undelivered)
{
    // Both outputs are optional, and the counters are read without a lock.
    if (received)
        *received = m_received.load();
    if (undelivered)
        *undelivered = m_undelivered.load();
}

void ZqNetworkDataPort::getTransmittedPacketCount(uint32_t* sent, uint32_t* failed)
{
    if (sent)
        *sent = m_sent.load();
    if (failed)
        *failed = m_send_failures.load();
}

uint64_t ZqNetworkDataPort::obtainReceiveTime()
{
    // The UDP socket class has no ioctl of its own (the base answers -1), so this falls
    // back to the monotonic clock unless a socket class supplies the kernel stamp.
    if (m_socket) {
        struct timeval stamp;
        // The kernel stamp becomes microseconds, e.g. tv_sec 2 and tv_usec 500 give 2000500.
        if (m_socket->ioctl(SIOCGSTAMP, reinterpret_cast<char*>(&stamp)) == 0)
            return static_cast<uint64_t>(stamp.tv_sec) * 1000000u + static_cast<uint64_t>(stamp.tv_usec);
    }
    return zq_native_clock_value() / 1000u;
}

namespace {

bool data_port_filter_takes(const ZqNetworkDataIngressFilter& f, const uint8_t* data, uint32_t length, bool is_rtp, bool is_fec,
                 bool is_rtcp, bool is_dtls, bool stun_mark, uint8_t payload_type, uint32_t ssrc)
{
    // RTP mode takes RTP and FEC packets. Conditions that need an RTP header reject FEC, while the
    // payload-type exclusion applies only to RTP, so FEC passes it.
    if (f.rtp) {
        if (!is_rtp && !is_fec)
            return false;
        if (f.match_payload_type && (!is_rtp || payload_type != f.payload_type))
            return false;
        if (f.exclude_payload_type && is_rtp && payload_type == f.excluded_payload_type)
            return false;
        if (f.match_ssrc && (!is_rtp || ssrc != f.ssrc))
            return false;
        if (f.match_id) {
            if (is_rtp) {
                uint8_t value[4];
                // A header extension value of up to four bytes is read as a big-endian number,
                // e.g. 0x01 0x02 gives 0x0102 (258). A negative or larger count rejects the
                // packet.
                const int32_t n =
                    PacketAnalyser::rtpHeaderExtensionPresent(data, length, f.extension_id, value, sizeof(value));
                if (n < 0 || n > 4)
                    return false;
                uint32_t v = 0;
                for (int32_t i = 0; i < n; i++)
                    v = (v << 8) | value[i];
                if (v != f.id_value)
                    return false;
            } else {
                uint32_t id = 0;
                // For FEC the identifier comes from the FEC multiplex id instead of a header
                // extension.
                if (!PacketAnalyser::getFecMultiplexId(&id, data, length) || id != f.id_value)
                    return false;
            }
        }
        if (f.match_csrc) {
            // The low nibble of the first byte is the CSRC count; it must be nonzero, and there
            // must be 16 bytes, so the first CSRC at offset 12 can be masked and compared.
            if (!is_rtp || length < 16 || (data[0] & 0x0F) == 0)
                return false;
            if ((data_port_read_u32(data + 12) & f.csrc_mask) != f.csrc_value)
                return false;
        }
        return true;
    }
    // Outside RTP mode the flags are tried in the order rtcp, stun, dtls, any; with none set, the
    // ingress takes nothing.
    if (f.rtcp)
        return is_rtcp;
    if (f.stun)
        return stun_mark;
    if (f.dtls)
        return is_dtls;
    return f.any;
}

} // namespace

void ZqNetworkDataPort::processReceivedPacket(const uint8_t* data, uint32_t length, const IpAddress* source,
                                              uint16_t source_port, const uint64_t* seconds,
                                              const uint64_t* microseconds)
{
    const uint8_t* work = data;
    uint32_t work_length = length;
    bool stun_mark = false;

    if (m_stun_encapsulation.load(std::memory_order_relaxed)) {
        PacketAnalyser::StunChannelData channel_data;
        // A truncated ChannelData frame is dropped without being counted. A complete frame is
        // replaced by its payload before the STUN test.
        if (PacketAnalyser::isStunChannelData(work, work_length, &channel_data)) {
            if (channel_data.truncated)
                return;
            work += channel_data.header_length;
            work_length = channel_data.payload_length;
        }
        // stun_mark is taken before any Data indication is unwrapped and stays set afterwards, so
        // a STUN-mode ingress still matches.
        stun_mark = PacketAnalyser::isStun(work, work_length);
        uint32_t offset = 0, value_length = 0;
        if (stun_mark && Stun::isDataIndicationWithNonStunPayload(&offset, &value_length, work, work_length)) {
            // The bounds are added in 64 bits so the sum cannot wrap. For example, offset 20 with
            // length 200 in a 100-byte packet is logged and the packet is kept as it is.
            if (static_cast<uint64_t>(offset) + value_length > work_length) {
                if (m_layer->m_logger) {
                    m_layer->m_logger->messageError("isDataIndicationWithNonStunPayload(%u,%u) in packet length %u",
                                                    offset, value_length, work_length);
                    m_layer->m_logger->hexDump(LOG_LEVEL_INFO, work, work_length, 16);
                }
            } else {
                work += offset;
                work_length = value_length;
            }
        }
    }

    const bool is_rtp = PacketAnalyser::isRtp(work, work_length);
    const bool is_rtcp = PacketAnalyser::isRtcp(work, work_length);
    const bool is_dtls = PacketAnalyser::isDtls(work, work_length);
    const bool is_fec = PacketAnalyser::isFec(work, work_length);
    network_data_layer_num_packets_processed.fetch_add(1, std::memory_order_relaxed);

    if (network_data_layer_discard_non_rtp && !is_rtp) {
        network_data_layer_num_packets_discarded.fetch_add(1, std::memory_order_relaxed);
        return;
    }
    uint8_t payload_type = 0;
    uint32_t ssrc = 0;
    if (is_rtp) {
        // The payload type is the low seven bits of byte 1, without the marker bit. The SSRC is
        // bytes 8 to 11.
        payload_type = work[1] & 0x7F;
        ssrc = data_port_read_u32(work + 8);
    }
    // A TURN Allocate success response from the standard port is not media.
    if (!(work_length >= 3 && source_port == kTurnPort && work[0] == 0x01 && work[1] == 0x03))
        m_received.fetch_add(1, std::memory_order_relaxed);
    // An empty datagram is counted as received but is neither delivered nor counted as
    // undelivered.
    if (length == 0)
        return;

    uint64_t time = 0;
    bool time_obtained = false;
    if (seconds && microseconds) {
        // For example, seconds 3 and microseconds 250 give 3000250.
        time = *seconds * 1000000u + *microseconds;
        time_obtained = true;
    }

    bool delivered = false;
    // The port lock is held across every callback, which is why callbacks must not take the layer
    // lock and why ingress Destroy waits for them.
    PORT_LOCK(this);
    for (ZqNetworkDataIngress* ingress : m_ingress_list) {
        const ZqNetworkDataIngressFilter& f = ingress->m_filter;
        if (!data_port_filter_takes(f, work, work_length, is_rtp, is_fec, is_rtcp, is_dtls, stun_mark, payload_type, ssrc))
            continue;
        // The time is fetched lazily and at most once per packet. Ingresses matched before the
        // first one that asks for it get 0, and later ones share the fetched value.
        if (f.timestamp && !time_obtained) {
            time = obtainReceiveTime();
            time_obtained = true;
        }
        // The stun class is handed the whole datagram as it arrived.
        const bool whole = !f.rtp && !f.rtcp && f.stun;
        ingress->m_callback(ingress->m_context, ingress->m_user_value, whole ? data : work, whole ? length : work_length,
                            source, source_port, time);
        delivered = true;
    }
    PORT_UNLOCK(this);
    // Counted when no ingress matched, including when the list is empty.
    if (!delivered)
        m_undelivered.fetch_add(1, std::memory_order_relaxed);
}

void ZqNetworkDataPort::supplyDataPacket(const uint8_t* data, uint32_t length, const IpAddress* source,
                                         uint16_t source_port)
{
    checkCanaries();
    // The extra reference keeps the port alive through delivery, even if another thread drops the
    // last outside reference meanwhile.
    reference();
    // No receive time is passed, so only ingresses that ask for a timestamp get one, from
    // obtainReceiveTime.
    processReceivedPacket(data, length, source, source_port, nullptr, nullptr);
    checkCanaries();
    dereferenceAtomic(this);
}

// Egress operations. None takes the layer lock: ingress callbacks run under the port lock
// and answer through egresses, while other threads take the layer lock and then the port
// lock to change ingresses. The pool lock is innermost; the port's socket stays the same
// while the egress holds its port reference.

uint32_t ZqNetworkDataEgress::getSafeHandle()
{
    // An egress without a helper has no safe handle and answers 0.
    return m_helper ? m_port->m_layer->getEgressHelperSafeHandle(m_helper) : 0;
}

bool ZqNetworkDataEgress::sendToDestination(const uint8_t* data, uint32_t length, const IpAddress* address,
                                            uint32_t port)
{
    ZqNetworkDataLayer* layer = m_port->m_layer;
    IpAddress destination;
    // The destination is copied under the pool lock so a concurrent configureDestination cannot
    // tear it. The send itself runs after the unlock.
    zq_native_mutex_lock(layer->m_pool_lock);
    if (address) {
        destination = *address;
    } else {
        destination = m_destination;
        port = m_destination_port;
    }
    if (network_data_layer_rtp_checking && m_helper && m_helper->m_rtp_check)
        m_helper->checkRtp(data, length, layer->m_logger);
    zq_native_mutex_unlock(layer->m_pool_lock);
    NetworkSocketUdp* socket = m_port->getSocket();
    const int rc = socket ? socket->sendTo(data, length, &destination, static_cast<uint16_t>(port), 0) : -1;
    // A short or failed send counts as a failure, and so does a missing socket.
    const bool sent = rc >= 0 && static_cast<uint32_t>(rc) == length;
    if (sent)
        m_port->m_sent.fetch_add(1, std::memory_order_relaxed);
    else
        m_port->m_send_failures.fetch_add(1, std::memory_order_relaxed);
    return sent;
}

bool ZqNetworkDataEgress::sendData(const uint8_t* data, uint32_t length)
{
    return sendToDestination(data, length, nullptr, 0);
}

bool ZqNetworkDataEgress::sendData(const uint8_t* data, uint32_t length, const IpAddress* address, uint32_t port)
{
    IpAddress invalid;
    // Here a null address means an invalid address, not the egress's stored destination as in the
    // two-argument form.
    if (address == nullptr) {
        ipAddressMakeInvalid(&invalid);
        address = &invalid;
    }
    return sendToDestination(data, length, address, port);
}

void ZqNetworkDataEgress::configureDestination(const IpAddress* address, uint32_t port)
{
    ZqNetworkDataLayer* layer = m_port->m_layer;
    IpAddress invalid;
    if (address == nullptr) {
        ipAddressMakeInvalid(&invalid);
        address = &invalid;
    }
    zq_native_mutex_lock(layer->m_pool_lock);
    // The helper mirrors the destination, which keeps sends by safe handle going to the same
    // place. Nothing is written when the value is unchanged.
    if (!ipAddressesEqual(address, &m_destination) || port != m_destination_port) {
        m_destination = *address;
        m_destination_port = port;
        if (m_helper) {
            m_helper->m_destination = *address;
            m_helper->m_destination_port = port;
        }
    }
    zq_native_mutex_unlock(layer->m_pool_lock);
}

void ZqNetworkDataEgress::getDestination(IpAddress* address, uint32_t* port)
{
    ZqNetworkDataLayer* layer = m_port->m_layer;
    zq_native_mutex_lock(layer->m_pool_lock);
    if (address)
        *address = m_destination;
    if (port)
        *port = m_destination_port;
    zq_native_mutex_unlock(layer->m_pool_lock);
}

int ZqNetworkDataEgress::getSystemHandle()
{
    NetworkSocketUdp* socket = m_port->getSocket();
    // Returns -1 once the port has no socket.
    return socket ? socket->getFd() : -1;
}

void ZqNetworkDataEgress::validForRtpChecking(const char* label)
{
    ZqNetworkDataLayer* layer = m_port->m_layer;
    if (m_helper == nullptr)
        return;
    zq_native_mutex_lock(layer->m_pool_lock);
    m_helper->m_rtp_check = true;
    const char* text = label ? label : "";
    // The label is cut to 31 characters plus a terminator, e.g. a 40-character label keeps its
    // first 31. A null label becomes empty.
    size_t n = strlen(text);
    if (n > sizeof(m_helper->m_rtp_check_label) - 1)
        n = sizeof(m_helper->m_rtp_check_label) - 1;
    memcpy(m_helper->m_rtp_check_label, text, n);
    m_helper->m_rtp_check_label[n] = 0;
    zq_native_mutex_unlock(layer->m_pool_lock);
}

void ZqNetworkDataEgress::Destroy()
{
    ZqNetworkDataPort* port = m_port;
    ZqNetworkDataLayer* layer = port->m_layer;
    // The helper goes back to the pool first, then the egress leaves the port's list under the
    // pool lock.
    if (m_helper)
        layer->releaseEgressHelper(m_helper);
    m_helper = nullptr;
    zq_native_mutex_lock(layer->m_pool_lock);
    m_link.remove();
    zq_native_mutex_unlock(layer->m_pool_lock);
    this->~ZqNetworkDataEgress();
    layer->m_allocator->releaseDynamic(this);
    // Drops the egress's reference last; if it was the final one, the port and its socket are
    // destroyed here.
    ZqNetworkDataPort::dereferenceAtomic(port);
}
