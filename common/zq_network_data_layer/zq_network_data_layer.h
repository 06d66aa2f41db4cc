#pragma once
// The media data plane: UDP ports read by real-time receive threads, ingress callbacks
// chosen by filters, and egresses that any thread addresses by a 32-bit safe handle.
//
// Locks, outermost first: the layer lock (creation, destruction and configuration of ports
// and ingresses); the port lock (ingress list and filters, held while ingress callbacks
// run); the pool lock (helpers, and the destinations and list links of egresses), under
// which no other lock of the data plane is taken. The table lock and the receive group's
// locks are taken alone or under the layer lock. The receive path takes only the port
// lock; egress operations and sends by safe handle take only the pool lock, never the
// layer lock, so an ingress callback may answer while another thread changes ingresses.

#include <atomic>
#include <cstdint>

#include "common/include/linked_list/linked_list.h"
#include "common/include/zq_lock/zq_lock.h"
#include "common/ip_address/ip_address.h"
#include "common/zq_environment/zq_environment.h"

class LoggingInterface;
class MemoryAllocator;
class NetworkSocketUdp;
class ZqMutex;
class ZqNetworkDataPort;
class ZqNetworkDataRxPoll;
class ZqNetworkDataLayer;
struct fp_pkt_metadata;
struct sockaddr;

// Debugging switches: false at start, set by nothing in either program.
extern bool network_data_layer_discard_non_rtp;
extern bool network_data_layer_rtp_checking;
// While on, the next capture change of a fast-path port first turns the fast-path
// module's spin flag on and this switch off.
extern bool network_data_layer_fast_path_spin;

extern std::atomic<uint32_t> network_data_layer_num_ports_created;
extern std::atomic<uint32_t> network_data_layer_num_ports_destroyed;
extern std::atomic<uint32_t> network_data_layer_num_packets_seen;
extern std::atomic<uint32_t> network_data_layer_num_packets_processed;
extern std::atomic<uint32_t> network_data_layer_num_packets_discarded;

struct ZqNetworkDataLayerParametersImplementation
{
    LoggingInterface* logger = nullptr;
    MemoryAllocator* allocator = nullptr;
    uint32_t egress_helper_count = 0;  // at most 65536 are addressable
    bool use_rx_poll = false;          // start the shared real-time receive group
};

struct ZqNetworkDataIngressFilter
{
    bool rtp = false;  // RTP mode: the RTP conditions below apply
    bool match_payload_type = false;
    uint8_t payload_type = 0;
    bool exclude_payload_type = false;
    uint8_t excluded_payload_type = 0;
    bool match_ssrc = false;
    uint32_t ssrc = 0;
    bool match_id = false;
    uint32_t extension_id = 0;
    uint32_t id_value = 0;
    bool match_csrc = false;
    uint32_t csrc_mask = 0;
    uint32_t csrc_value = 0;
    // Outside RTP mode the first one set decides.
    bool rtcp = false;
    bool stun = false;
    bool dtls = false;
    bool any = false;
    bool timestamp = false;  // wants a receive time even when the reader supplied none
};

// Runs on a receive thread with the port lock held: it must not create, destroy or
// re-filter ingresses, nor call port operations that take the layer lock; it may use
// egresses and send by safe handle. time_us is 0 when there is no receive time.
typedef void (*ZqNetworkDataIngressReceiveFn)(void* context, uintptr_t user_value, const uint8_t* data,
                                              uint32_t length, const IpAddress* source, uint32_t source_port,
                                              uint64_t time_us);

class ZqNetworkDataIngress
{
public:
    void getFilter(ZqNetworkDataIngressFilter* filter);
    void setFilter(const ZqNetworkDataIngressFilter& filter);
    // On return the callback is not running and will not be called again.
    void Destroy();

    ZqNetworkDataPort* m_port = nullptr;
    LinkedListLink<ZqNetworkDataIngress> m_link{this};
    ZqNetworkDataIngressReceiveFn m_callback = nullptr;
    void* m_context = nullptr;
    uintptr_t m_user_value = 0;
    ZqNetworkDataIngressFilter m_filter;
};

class ZqNetworkDataEgressHelper
{
public:
    void Release();
    void checkRtp(const uint8_t* data, uint32_t length, LoggingInterface* logger);

    ZqNetworkDataLayer* m_layer = nullptr;  // the pool it belongs to
    uint32_t m_index = 0;
    ZqNetworkDataPort* m_port = nullptr;
    IpAddress m_destination{};
    uint32_t m_destination_port = 0;
    bool m_rtp_check = false;
    char m_rtp_check_label[32] = {};
    uint32_t m_checked_count = 0;
    uint32_t m_last_payload_type = 0;
    uint32_t m_last_ssrc = 0;
    uint32_t m_last_sequence = 0;
};

// Every operation takes only the pool lock (or none): safe from an ingress callback.
class ZqNetworkDataEgress
{
public:
    uint32_t getSafeHandle();
    // True only when the whole datagram was sent; counts sent and failed datagrams.
    bool sendData(const uint8_t* data, uint32_t length);
    bool sendData(const uint8_t* data, uint32_t length, const IpAddress* address, uint32_t port);
    void configureDestination(const IpAddress* address, uint32_t port);
    void getDestination(IpAddress* address, uint32_t* port);
    int getSystemHandle();
    void validForRtpChecking(const char* label);
    void Destroy();

    ZqNetworkDataPort* m_port = nullptr;
    LinkedListLink<ZqNetworkDataEgress> m_link{this};
    IpAddress m_destination{};  // with m_destination_port and m_link, under the pool lock
    uint32_t m_destination_port = 0;
    ZqNetworkDataEgressHelper* m_helper = nullptr;

private:
    // Null address: the egress's own destination.
    bool sendToDestination(const uint8_t* data, uint32_t length, const IpAddress* address, uint32_t port);
};

constexpr uint32_t NETWORK_DATA_PORT_CANARY_HEADER_VALID = 0x3549A621;
constexpr uint32_t NETWORK_DATA_PORT_CANARY_HEADER_DEAD = 0x731297AB;
constexpr uint32_t NETWORK_DATA_PORT_CANARY_TRAILER_VALID = 0x1AE48911;
constexpr uint32_t NETWORK_DATA_PORT_CANARY_TRAILER_DEAD = 0x65AB1239;

class ZqNetworkDataPort
{
public:
    ZqNetworkDataIngress* createIngress(ZqNetworkDataIngressReceiveFn callback, void* context, uintptr_t user_value,
                                        const ZqNetworkDataIngressFilter& filter);
    ZqNetworkDataEgress* createEgress(const IpAddress* address, uint32_t port);
    // Drops the creator's reference; the port lives on until its last user lets go.
    static void Destroy(ZqNetworkDataPort* port);

    uint16_t getPortNumber();
    int setIPV4dscp(int value);
    int setIPV6tclass(int value);
    int configureDontFragment(bool on);
    void configureStunEncapsulationValidity(bool valid);
    void configureForMedia();
    void getReceivedPacketCount(uint32_t* received, uint32_t* undelivered);
    void getTransmittedPacketCount(uint32_t* sent, uint32_t* failed);

    // The receive path; the caller holds a reference. seconds/microseconds may be null.
    void processReceivedPacket(const uint8_t* data, uint32_t length, const IpAddress* source, uint16_t source_port,
                               const uint64_t* seconds, const uint64_t* microseconds);
    void supplyDataPacket(const uint8_t* data, uint32_t length, const IpAddress* source, uint16_t source_port);

    void reference();
    static void dereferenceAtomic(ZqNetworkDataPort* port);
    void ensureThreadRunning();
    // Installs the port's capture entry in the fast-path driver while it has ingresses and
    // clears it once the last one is gone; called with the layer lock held. Retries a full
    // command ring every millisecond until the driver has room.
    void refreshRxFastPath();

    void checkCanaries() const;
    NetworkSocketUdp* getSocket() const { return m_socket; }

    uint32_t m_canary_header = NETWORK_DATA_PORT_CANARY_HEADER_VALID;
    ZqNetworkDataLayer* m_layer = nullptr;
    NetworkSocketUdp* m_socket = nullptr;
    std::atomic<int32_t> m_ref_count{1};
    uint32_t m_port_number = 0;
    bool m_closing = false;
    bool m_shared_receive = false;
    bool m_fast_path = false;
    bool m_fast_path_installed = false;
    LinkedList<ZqNetworkDataIngress> m_ingress_list;
    ZqMutex* m_port_lock = nullptr;  // tracked, so that the lock watchdog sees a stuck callback
    bool m_thread_running = false;
    LinkedList<ZqNetworkDataEgress> m_egress_list;  // under the layer's pool lock
    std::atomic<uint32_t> m_received{0};
    std::atomic<uint32_t> m_undelivered{0};
    std::atomic<uint32_t> m_sent{0};
    std::atomic<uint32_t> m_send_failures{0};
    bool m_configured_for_media = false;
    std::atomic<uint32_t> m_stun_encapsulation{1};
    uint32_t m_canary_trailer = NETWORK_DATA_PORT_CANARY_TRAILER_VALID;

private:
    static void ownReceiveThread(void* arg);
    uint64_t obtainReceiveTime();
};

class ZqNetworkDataLayer
{
public:
    static ZqNetworkDataLayer* Create(const ZqNetworkDataLayerParametersImplementation* parameters);
    // For a layer whose ports are all gone; stops no thread and destroys no port.
    static void Destroy(ZqNetworkDataLayer* layer);

    // Kernel fast-path switch, off and set by neither program. While on, ports created for
    // shared receiving are read by the fast path instead of the receive group; the process
    // that turns it on maps the driver (fp_init) and runs fp_process_rx with
    // rxFastPathProcessFn and the layer.
    static bool use_ipt_fprx;
    // The fast path's receive callback, with the layer as argument: finds the port by the
    // capture entry's key and runs its receive path.
    static void rxFastPathProcessFn(const uint8_t* data, const fp_pkt_metadata* metadata, const sockaddr* source,
                                    void* layer);

    ZqNetworkDataPort* createPort(NetworkSocketUdp* socket, bool shared);
    bool sendEgressData(uint32_t handle, const uint8_t* data, uint32_t length);
    bool sendEgressData(uint32_t handle, const uint8_t* data, uint32_t length, const IpAddress* address,
                        uint32_t port);
    ZqNetworkDataEgressHelper* allocateEgressHelper(ZqNetworkDataPort* port, const IpAddress* address,
                                                    uint32_t port_number);
    void releaseEgressHelper(ZqNetworkDataEgressHelper* helper);
    uint32_t getEgressHelperSafeHandle(ZqNetworkDataEgressHelper* helper);

    // The port entered at a number and that entry's generation (null when free).
    ZqNetworkDataPort* findPort(uint16_t port_number, uint32_t* generation);
    ZqNetworkDataRxPoll* getRxPoll() const { return m_rx_poll; }
    LoggingInterface* getLogger() const { return m_logger; }
    MemoryAllocator* getAllocator() const { return m_allocator; }

    struct PortTableEntry
    {
        uint32_t generation;
        ZqNetworkDataPort* port;
    };

    LoggingInterface* m_logger = nullptr;
    MemoryAllocator* m_allocator = nullptr;
    uint32_t m_egress_helper_count = 0;
    bool m_use_rx_poll = false;
    ZqMutex* m_mutex = nullptr;
    ZqNativeMutex* m_pool_lock = nullptr;
    uint32_t m_pool_size = 0;
    ZqNetworkDataEgressHelper* m_helpers = nullptr;
    uint32_t* m_generations = nullptr;
    uint8_t* m_in_use = nullptr;
    PortTableEntry m_port_table[65536];
    zq_lock_t m_table_lock;
    ZqNetworkDataRxPoll* m_rx_poll = nullptr;

    void lock(const char* file, uint32_t line);
    void unlock(const char* file, uint32_t line);

private:
    bool sendByHandle(uint32_t handle, const uint8_t* data, uint32_t length, const IpAddress* address,
                      uint32_t port);
};
