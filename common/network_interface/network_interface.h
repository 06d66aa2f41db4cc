#pragma once
// Local interfaces and the listening services kept running on them. A local-address
// thread rescans the host every few seconds; on every change the manager activates each
// service descriptor on each suitable address and deactivates what is no longer needed.

#include <atomic>
#include <cstdint>
#include <vector>

#include "common/include/linked_list/linked_list.h"
#include "common/ip_address/ip_address.h"
#include "common/zq_environment/zq_environment.h"

class LoggingInterface;
class MemoryAllocator;
class NetworkInterface;
class NetworkSocketTcp;
class NetworkSocketUdp;
class TextWriter;
class ZqMutex;

// Debugging switch, off: enables the trace lines of the refreshes.
extern bool network_interface_verbose_trace;

constexpr unsigned NETWORK_INTERFACE_MAX_ADDRESSES = 20;
constexpr unsigned NETWORK_INTERFACE_MAX_SERVICES = 10;

struct InterfaceStatus
{
    char name[128];
    IpAddress address;
    bool preferred;
    bool wired;
    bool wireless;
    bool point_to_point;

    InterfaceStatus() { reset(); }
    void reset();
    bool operator==(const InterfaceStatus& other) const;
};

class NetworkInterfaceOwner
{
public:
    virtual bool isInterfaceValid(const char* name)
    {
        (void)name;
        return true;
    }
    virtual bool isInterfacePreferred(const char* name)
    {
        (void)name;
        return false;
    }

protected:
    ~NetworkInterfaceOwner() = default;
};

struct NetworkInterfaceParametersImplementation
{
    MemoryAllocator* memory_allocator = nullptr;
    LoggingInterface* logging_interface = nullptr;
    bool allow_ipv6 = false;
};

// An external listener made by a TCP service's creation callback.
class NetworkServiceTcpExternal
{
public:
    virtual void networkServiceTcpExternal_Deactivate() = 0;
    virtual ~NetworkServiceTcpExternal() = default;
};

typedef NetworkServiceTcpExternal* (*NetworkServiceTcpExternalFn)(void* user_data, const IpAddress* address,
                                                                   uint32_t port, bool tls, uint32_t traffic_class);
typedef bool (*NetworkServiceTcpAcceptFn)(void* user_data, NetworkSocketTcp* socket, const IpAddress* remote,
                                          uint16_t remote_port);
typedef void (*NetworkServiceUdpReceiveFn)(void* user_data, const uint8_t* data, uint32_t length,
                                           const IpAddress* from, uint16_t from_port, const IpAddress* local_address,
                                           uint32_t local_port);

struct NetworkServiceTcpImplementation
{
    uint32_t port = 0;
    bool tls = false;
    NetworkServiceTcpExternalFn external_fn = nullptr;  // when set, no accept thread runs
    void* external_user_data = nullptr;
    NetworkServiceTcpAcceptFn accept_fn = nullptr;      // false rejects the connection
    void* accept_user_data = nullptr;
    bool loopback_only = false;
    uint32_t ipv4_dscp = 0;    // 0 leaves the default
    uint32_t ipv6_tclass = 0;  // 0 leaves the default

    // The traffic-class fields are not compared: changing them keeps running services.
    bool equalTo(const NetworkServiceTcpImplementation& other) const;
};

struct NetworkServiceUdpImplementation
{
    uint32_t port = 0;
    NetworkServiceUdpReceiveFn receive_fn = nullptr;
    void* user_data = nullptr;
    uint32_t ipv4_dscp = 0;
    uint32_t ipv6_tclass = 0;

    bool equalTo(const NetworkServiceUdpImplementation& other) const;
};

class ActiveTcpService
{
public:
    static ActiveTcpService* activate(NetworkInterface* manager, const IpAddress* address,
                                      const NetworkServiceTcpImplementation* descriptor);
    void deactivate();
    // Under the manager's mutex; the last reference frees the service.
    void dereference();
    ~ActiveTcpService();

    NetworkInterface* m_manager = nullptr;
    IpAddress m_address{};
    NetworkServiceTcpImplementation m_descriptor;
    int32_t m_ref_count = 1;
    volatile bool m_stop = false;
    NetworkSocketTcp* m_tcp_socket = nullptr;
    NetworkSocketTcp* m_tls_socket = nullptr;
    NetworkServiceTcpExternal* m_external = nullptr;
    bool m_unneeded = false;
    LinkedListLink<ActiveTcpService> m_link{this};

private:
    static void acceptThread(void* arg);
    void acceptLoop();
};

class ActiveUdpService
{
public:
    static ActiveUdpService* activate(NetworkInterface* manager, const IpAddress* address,
                                      const NetworkServiceUdpImplementation* descriptor);
    void deactivate();
    // Must be called with the manager's mutex held.
    void dereference();
    ~ActiveUdpService();

    NetworkInterface* m_manager = nullptr;
    IpAddress m_address{};
    NetworkServiceUdpImplementation m_descriptor;
    int32_t m_ref_count = 1;
    volatile bool m_stop = false;
    NetworkSocketUdp* m_socket = nullptr;
    bool m_unneeded = false;
    LinkedListLink<ActiveUdpService> m_link{this};

private:
    static void receiveThread(void* arg);
    void receiveLoop();
};

// One scan of the host's addresses; returns the number of records filled.
unsigned get_local_addresses(InterfaceStatus* out, unsigned capacity, unsigned* first_ipv4_index,
                             NetworkInterfaceOwner* owner, LoggingInterface* logger);

class NetworkInterface
{
public:
    explicit NetworkInterface(NetworkInterfaceParametersImplementation* parameters);
    // Stops the local-address thread and every service, and waits for their threads.
    ~NetworkInterface();

    void setOwner(NetworkInterfaceOwner* owner) { m_owner = owner; }
    // Both before the local-address thread starts; they take no lock.
    void setLocalAddressesOverride(const std::vector<IpAddress>& addresses);
    void setLocalAddressOverride(const IpAddress* address);

    bool configureAddressLocal();
    void configureAddressLocalOneShot();
    unsigned getLocalAddresses(IpAddress* out, unsigned max);
    unsigned getLocalAddresses(InterfaceStatus* out, unsigned max);

    void configureTcpServices(const NetworkServiceTcpImplementation* services, unsigned count);
    void configureUdpServices(const NetworkServiceUdpImplementation* services, unsigned count);
    void set_local_addresses(const InterfaceStatus* addresses, unsigned count);

    bool sendDatagram(const uint8_t* data, uint32_t length, const IpAddress* to, uint32_t port,
                      const IpAddress* from);

    void write_interface_debug(TextWriter* writer);
    void update_interface_history() {}

    ActiveTcpService* find_active_tcp_service(const IpAddress* address,
                                              const NetworkServiceTcpImplementation* descriptor);
    ActiveUdpService* find_active_udp_service(const IpAddress* address,
                                              const NetworkServiceUdpImplementation* descriptor);

    uint32_t getActiveTcpServiceCount();
    uint32_t getActiveUdpServiceCount();

    // Time between two scans of the local-address thread.
    uint32_t m_rescan_interval_ms = 5000;

    NetworkInterfaceParametersImplementation m_parameters;
    ZqMutex* m_mutex = nullptr;
    InterfaceStatus m_addresses[NETWORK_INTERFACE_MAX_ADDRESSES];
    unsigned m_address_count = 0;
    NetworkServiceTcpImplementation m_tcp_services[NETWORK_INTERFACE_MAX_SERVICES];
    unsigned m_tcp_service_count = 0;
    LinkedList<ActiveTcpService> m_active_tcp;
    NetworkServiceUdpImplementation m_udp_services[NETWORK_INTERFACE_MAX_SERVICES];
    unsigned m_udp_service_count = 0;
    LinkedList<ActiveUdpService> m_active_udp;
    std::vector<IpAddress> m_override;
    NetworkInterfaceOwner* m_owner = nullptr;

    // Service threads still holding a reference; the destructor waits for them.
    std::atomic<int32_t> m_service_threads{0};

private:
    static void localAddressThread(void* arg);
    void localAddressLoop();
    unsigned buildTable(InterfaceStatus* table);
    void refreshTcpServices();
    void refreshUdpServices();
    bool useAddress(const IpAddress* address, const char* kind);

    ZqNativeSemaphore* m_wake = nullptr;
    ZqNativeSemaphore* m_thread_done = nullptr;
    std::atomic<bool> m_thread_started{false};
    std::atomic<bool> m_stopping{false};
};
