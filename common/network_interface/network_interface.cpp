// The manager: scans, the local-address thread and the service refreshes.
#include "common/network_interface/network_interface.h"

#include <ifaddrs.h>
#include <net/if.h>
#include <sys/socket.h>

#include <cstring>

#include "common/logging/logging_interface.h"
#include "common/network_socket/network_socket_udp.h"
#include "common/text_utils/text_writer.h"
#include "common/zq_environment/zq_environment_assert.h"
#include "common/zq_environment/zq_environment_mutex.h"

// Read on each TCP refresh only; the UDP refresh has no trace lines.
bool network_interface_verbose_trace = false;

// Both macros pass file and line to the mutex calls and name the member m_mutex, so they work only
// inside NetworkInterface methods.
#define MANAGER_LOCK() zq_mutex_lock(m_mutex, __FILE__, __LINE__)
#define MANAGER_UNLOCK() zq_mutex_unlock(m_mutex, __FILE__, __LINE__)

namespace
{
// Copies what fits of a configured table; returns how many entries were kept.
template <typename Entry, unsigned Capacity>
unsigned copy_capped(Entry (&table)[Capacity], const Entry* entries, unsigned count)
{
    // Entries beyond Capacity are dropped silently, e.g. 12 descriptors into a table of 10 keep
    // the first 10 and return 10.
    const unsigned kept = count < Capacity ? count : Capacity;
    for (unsigned i = 0; i < kept; i++)
        table[i] = entries[i];
    return kept;
}

// The running service for a descriptor on an address, if any.
template <typename Service, typename Descriptor>
Service* find_active(LinkedList<Service>& active, const IpAddress* address, const Descriptor* descriptor)
{
    // Linear scan; a service matches on address plus equalTo, so a descriptor that differs only in
    // fields equalTo ignores is served by the existing service.
    for (Service* service : active)
        if (ipAddressesEqual(&service->m_address, address) && service->m_descriptor.equalTo(*descriptor))
            return service;
    return nullptr;
}
}  // namespace

void InterfaceStatus::reset()
{
    // Clearing the whole buffer lets strcmp in operator== compare records that never got a name,
    // such as override entries.
    memset(name, 0, sizeof(name));
    ipAddressMakeInvalid(&address);
    preferred = false;
    wired = true;
    wireless = false;
    point_to_point = false;
}

bool InterfaceStatus::operator==(const InterfaceStatus& other) const
{
    // The scan loop uses this to spot any change in name, address or flags between two scans.
    return strcmp(name, other.name) == 0 && ipAddressesEqual(&address, &other.address) &&
           preferred == other.preferred && wired == other.wired && wireless == other.wireless &&
           point_to_point == other.point_to_point;
}

bool NetworkServiceTcpImplementation::equalTo(const NetworkServiceTcpImplementation& other) const
{
    return port == other.port && tls == other.tls && external_fn == other.external_fn &&
           external_user_data == other.external_user_data && accept_fn == other.accept_fn &&
           accept_user_data == other.accept_user_data && loopback_only == other.loopback_only;
}

bool NetworkServiceUdpImplementation::equalTo(const NetworkServiceUdpImplementation& other) const
{
    // Traffic-class fields are compared here, so changing them makes the next refresh activate a
    // new UDP service and then deactivate the old one.
    return port == other.port && receive_fn == other.receive_fn && user_data == other.user_data &&
           ipv4_dscp == other.ipv4_dscp && ipv6_tclass == other.ipv6_tclass;
}

unsigned get_local_addresses(InterfaceStatus* out, unsigned capacity, unsigned* first_ipv4_index,
                             NetworkInterfaceOwner* owner, LoggingInterface* logger)
{
    // Zeroed first, so callers read index 0 when getifaddrs fails or no non-loopback IPv4 address
    // is found.
    if (first_ipv4_index)
        *first_ipv4_index = 0;
    struct ifaddrs* list = nullptr;
    // On failure nothing is filled and 0 is returned, which the scan loop treats like a host with
    // no addresses.
    if (getifaddrs(&list) != 0)
        return 0;
    unsigned count = 0;
    bool ipv4_seen = false;
    // Stops once capacity records are filled; later entries are ignored.
    for (struct ifaddrs* entry = list; entry != nullptr && count < capacity; entry = entry->ifa_next) {
        if (entry->ifa_addr == nullptr)
            continue;
        const bool loopback = (entry->ifa_flags & IFF_LOOPBACK) != 0;
        // The owner filter applies only to named, non-loopback entries, so loopback addresses
        // always pass it.
        if (owner && entry->ifa_name && entry->ifa_name[0] && !loopback && !owner->isInterfaceValid(entry->ifa_name)) {
            if (logger)
                logger->messageTrace("network interface: skipping over IP address on \"%s\"", entry->ifa_name);
            continue;
        }
        const int family = entry->ifa_addr->sa_family;
        if (family != AF_INET && family != AF_INET6)
            continue;
        // Reset before filling, so flags and name bytes from an earlier scan in the same slot do
        // not leak into this record.
        InterfaceStatus& record = out[count];
        record.reset();
        if (family == AF_INET)
            ipAddressFromInAddr(&record.address, &reinterpret_cast<const sockaddr_in*>(entry->ifa_addr)->sin_addr);
        else
            ipAddressFromInAddr(&record.address, &reinterpret_cast<const sockaddr_in6*>(entry->ifa_addr)->sin6_addr);
        // A null name is stored as empty; strncpy's bound plus the explicit terminator keep even a
        // 127+ character name terminated.
        const char* name = entry->ifa_name ? entry->ifa_name : "";
        strncpy(record.name, name, sizeof(record.name) - 1);
        record.name[sizeof(record.name) - 1] = 0;
        record.preferred = owner ? owner->isInterfacePreferred(name) : false;
        // Wireless is judged only by a "wlan" name prefix; every other interface is marked wired.
        record.wireless = strncmp(name, "wlan", 4) == 0;
        record.wired = !record.wireless;
        record.point_to_point = (entry->ifa_flags & IFF_POINTOPOINT) != 0;
        // Indexes into out, not into the ifaddrs list: e.g. loopback IPv4 at 0, eth0 IPv6 at 1 and
        // eth0 IPv4 at 2 give 2, and entries skipped by the owner take no index.
        if (!ipv4_seen && family == AF_INET && !ipAddressIsLoopback(&record.address)) {
            ipv4_seen = true;
            if (first_ipv4_index)
                *first_ipv4_index = count;
        }
        count++;
    }
    // The records hold copies, so the list can be freed before returning.
    freeifaddrs(list);
    return count;
}

NetworkInterface::NetworkInterface(NetworkInterfaceParametersImplementation* parameters)
{
    // Without parameters the member defaults hold: no logger, no allocator and IPv6 refused.
    if (parameters)
        m_parameters = *parameters;
    // Fatal because every public method locks this mutex.
    m_mutex = zq_mutex_create("mutex", __FILE__, __LINE__);
    ZQ_FATAL_ASSERT(m_mutex != nullptr);
    // Both semaphores start at 0: m_wake is posted only to cut a rescan wait short, and
    // m_thread_done is posted once, when the loop exits.
    m_wake = zq_native_semaphore_create(0);
    m_thread_done = zq_native_semaphore_create(0);
}

NetworkInterface::~NetworkInterface()
{
    // Set first so the loop exits at its next check; the post ends its timed wait, and waiting on
    // m_thread_done blocks until the loop has finished with the manager.
    m_stopping = true;
    if (m_thread_started) {
        zq_native_semaphore_post(m_wake);
        zq_native_semaphore_wait(m_thread_done);
    }
    // Take every service down and wait until their threads have let go of the manager.
    MANAGER_LOCK();
    // Each loop ends only once deactivate has removed the head service from its list, since
    // getStart is read again on every pass.
    while (ActiveTcpService* service = m_active_tcp.getStart())
        service->deactivate();
    while (ActiveUdpService* service = m_active_udp.getStart())
        service->deactivate();
    MANAGER_UNLOCK();
    // Polled after unlocking, because service threads drop their references under this same mutex
    // and would otherwise never get it.
    while (m_service_threads.load() > 0)
        zq_sleep(5);
    zq_native_semaphore_destroy(m_wake);
    zq_native_semaphore_destroy(m_thread_done);
    zq_mutex_destroy(m_mutex, __FILE__, __LINE__);
}

void NetworkInterface::setLocalAddressesOverride(const std::vector<IpAddress>& addresses)
{
    // No lock taken; an empty vector makes buildTable scan the host again.
    m_override = addresses;
}

void NetworkInterface::setLocalAddressOverride(const IpAddress* address)
{
    // A null address clears the override, so scanning resumes.
    m_override.clear();
    if (address)
        m_override.push_back(*address);
}

unsigned NetworkInterface::buildTable(InterfaceStatus* table)
{
    // All slots are reset so that entries past count compare equal from scan to scan and copy
    // cleanly into m_addresses.
    for (unsigned i = 0; i < NETWORK_INTERFACE_MAX_ADDRESSES; i++)
        table[i].reset();
    // The override takes precedence: its entries carry only an address (empty name, not preferred,
    // wired), are capped at NETWORK_INTERFACE_MAX_ADDRESSES, and skip the owner filter.
    if (!m_override.empty()) {
        unsigned count = 0;
        for (const IpAddress& address : m_override) {
            if (count == NETWORK_INTERFACE_MAX_ADDRESSES)
                break;
            table[count++].address = address;
        }
        return count;
    }
    return get_local_addresses(table, NETWORK_INTERFACE_MAX_ADDRESSES, nullptr, m_owner,
                               m_parameters.logging_interface);
}

bool NetworkInterface::configureAddressLocal()
{
    // The exchange lets only one caller start the thread; a repeated or concurrent call returns
    // true without starting another.
    if (m_thread_started.exchange(true))
        return true;
    if (!zq_thread_start_impl(localAddressThread, this, nullptr, __FILE__, __LINE__, __func__)) {
        // Cleared on failure so a later call can retry the start.
        m_thread_started = false;
        return false;
    }
    return true;
}

void NetworkInterface::localAddressThread(void* arg)
{
    static_cast<NetworkInterface*>(arg)->localAddressLoop();
}

void NetworkInterface::localAddressLoop()
{
    // The last published table lives in this thread only. On the first pass a scan with 0
    // addresses matches applied_count 0, so nothing is logged or published.
    InterfaceStatus applied[NETWORK_INTERFACE_MAX_ADDRESSES];
    unsigned applied_count = 0;
    InterfaceStatus table[NETWORK_INTERFACE_MAX_ADDRESSES];
    LoggingInterface* logger = m_parameters.logging_interface;
    while (!m_stopping) {
        const unsigned count = buildTable(table);
        // A change is either a new count or any record differing at the same index, so a
        // reordering of the same addresses also counts.
        bool changed = count != applied_count;
        for (unsigned i = 0; !changed && i < count; i++)
            changed = !(table[i] == applied[i]);
        if (changed) {
            if (logger) {
                if (count == 0) {
                    logger->messageInfo("no local IP addresses available");
                } else if (count == 1) {
                    logger->messageInfo("local IP address available: %I", &table[0].address);
                } else {
                    logger->messageInfo("%u local IP addresses available:", count);
                    for (unsigned i = 0; i < count; i++)
                        logger->messageInfo("  %I", &table[i].address);
                }
            }
            // The whole array is copied, not just count entries, so the reset tail stays in step.
            for (unsigned i = 0; i < NETWORK_INTERFACE_MAX_ADDRESSES; i++)
                applied[i] = table[i];
            applied_count = count;
            // The lock covers only publishing and the refreshes; scanning and logging run without
            // it, so getLocalAddresses is not held up by getifaddrs.
            MANAGER_LOCK();
            for (unsigned i = 0; i < NETWORK_INTERFACE_MAX_ADDRESSES; i++)
                m_addresses[i] = table[i];
            m_address_count = count;
            refreshTcpServices();
            refreshUdpServices();
            MANAGER_UNLOCK();
        }
        // The interval is re-read on every pass; the destructor's post ends the wait early.
        zq_native_semaphore_timed_wait(m_wake, m_rescan_interval_ms);
    }
    // Posted after the loop so the destructor resumes only once this thread no longer touches the
    // manager.
    zq_native_semaphore_post(m_thread_done);
}

void NetworkInterface::configureAddressLocalOneShot()
{
    InterfaceStatus table[NETWORK_INTERFACE_MAX_ADDRESSES];
    // Runs on the caller's thread and always publishes and refreshes, even when nothing changed,
    // unlike the loop.
    const unsigned count = buildTable(table);
    MANAGER_LOCK();
    for (unsigned i = 0; i < NETWORK_INTERFACE_MAX_ADDRESSES; i++)
        m_addresses[i] = table[i];
    m_address_count = count;
    refreshTcpServices();
    refreshUdpServices();
    MANAGER_UNLOCK();
}

unsigned NetworkInterface::getLocalAddresses(IpAddress* out, unsigned max)
{
    MANAGER_LOCK();
    unsigned n = 0;
    // Copies min(m_address_count, max) entries, e.g. 5 known and max 3 give 3.
    for (; n < m_address_count && n < max; n++)
        out[n] = m_addresses[n].address;
    MANAGER_UNLOCK();
    return n;
}

unsigned NetworkInterface::getLocalAddresses(InterfaceStatus* out, unsigned max)
{
    MANAGER_LOCK();
    unsigned n = 0;
    for (; n < m_address_count && n < max; n++)
        out[n] = m_addresses[n];
    MANAGER_UNLOCK();
    return n;
}

void NetworkInterface::configureTcpServices(const NetworkServiceTcpImplementation* services, unsigned count)
{
    MANAGER_LOCK();
    // Descriptors past NETWORK_INTERFACE_MAX_SERVICES are dropped, and the refresh starts the
    // services on the addresses already known.
    m_tcp_service_count = copy_capped(m_tcp_services, services, count);
    refreshTcpServices();
    MANAGER_UNLOCK();
}

void NetworkInterface::configureUdpServices(const NetworkServiceUdpImplementation* services, unsigned count)
{
    MANAGER_LOCK();
    m_udp_service_count = copy_capped(m_udp_services, services, count);
    refreshUdpServices();
    MANAGER_UNLOCK();
}

void NetworkInterface::set_local_addresses(const InterfaceStatus* addresses, unsigned count)
{
    MANAGER_LOCK();
    // The local-address thread compares its scans against its own applied copy, not this table, so
    // these entries stay until its scan changes.
    m_address_count = copy_capped(m_addresses, addresses, count);
    refreshTcpServices();
    refreshUdpServices();
    MANAGER_UNLOCK();
}

bool NetworkInterface::useAddress(const IpAddress* address, const char* kind)
{
    // IPv4 is always used. IPv6 is used only when allowed and not link-local, and every rejection
    // is logged again on each refresh.
    if (address->type != IpAddress::IP_ADDRESS_V6)
        return true;
    if (m_parameters.allow_ipv6 && !ipAddressIsLinkLocal(address))
        return true;
    if (m_parameters.logging_interface)
        m_parameters.logging_interface->messageInfo("ignoring IPv6 address %I for %s services", address, kind);
    return false;
}

void NetworkInterface::refreshTcpServices()
{
    LoggingInterface* logger = network_interface_verbose_trace ? m_parameters.logging_interface : nullptr;
    if (logger)
        logger->messageTrace("refresh TCP services; IP addresses: %u, services: %u", m_address_count,
                             m_tcp_service_count);
    // Mark and sweep: every service is marked unneeded, those still wanted are cleared below, and
    // the rest are deactivated afterwards.
    for (ActiveTcpService* service : m_active_tcp)
        service->m_unneeded = true;
    for (unsigned a = 0; a < m_address_count; a++) {
        const IpAddress* address = &m_addresses[a].address;
        if (!useAddress(address, "TCP"))
            continue;
        for (unsigned s = 0; s < m_tcp_service_count; s++) {
            const NetworkServiceTcpImplementation* descriptor = &m_tcp_services[s];
            // Loopback-only descriptors are started only on loopback addresses.
            if (descriptor->loopback_only && !ipAddressIsLoopback(address))
                continue;
            // A matching service keeps running untouched instead of being restarted.
            if (ActiveTcpService* found = find_active_tcp_service(address, descriptor)) {
                found->m_unneeded = false;
                continue;
            }
            if (logger)
                logger->messageTrace("activating new %I:%u TCP service", address, descriptor->port);
            // A null result is skipped, leaving nothing marked for this pair.
            ActiveTcpService* service = ActiveTcpService::activate(this, address, descriptor);
            if (logger)
                logger->messageTrace("activation complete for %I:%u TCP service", address, descriptor->port);
            if (service)
                service->m_unneeded = false;
        }
    }
    // The iterator is advanced before deactivate, so removing this service from the list does not
    // break the walk.
    for (auto it = m_active_tcp.begin(); it != m_active_tcp.end();) {
        ActiveTcpService* service = *it;
        ++it;
        if (!service->m_unneeded)
            continue;
        if (logger)
            logger->messageTrace("deactivating unneeded %I:%u TCP service", &service->m_address,
                                 service->m_descriptor.port);
        // Copied before deactivate because the trace after it still needs the address and port.
        IpAddress address = service->m_address;
        const uint32_t port = service->m_descriptor.port;
        service->deactivate();
        if (logger)
            logger->messageTrace("deactivation complete for unneeded %I:%u TCP service", &address, port);
    }
}

void NetworkInterface::refreshUdpServices()
{
    // Same mark-and-sweep as TCP, without traces and without a loopback-only filter.
    for (ActiveUdpService* service : m_active_udp)
        service->m_unneeded = true;
    for (unsigned a = 0; a < m_address_count; a++) {
        const IpAddress* address = &m_addresses[a].address;
        if (!useAddress(address, "UDP"))
            continue;
        for (unsigned s = 0; s < m_udp_service_count; s++) {
            const NetworkServiceUdpImplementation* descriptor = &m_udp_services[s];
            if (ActiveUdpService* found = find_active_udp_service(address, descriptor)) {
                found->m_unneeded = false;
                continue;
            }
            if (ActiveUdpService* service = ActiveUdpService::activate(this, address, descriptor))
                service->m_unneeded = false;
        }
    }
    for (auto it = m_active_udp.begin(); it != m_active_udp.end();) {
        ActiveUdpService* service = *it;
        ++it;
        if (service->m_unneeded)
            service->deactivate();
    }
}

ActiveTcpService* NetworkInterface::find_active_tcp_service(const IpAddress* address,
                                                            const NetworkServiceTcpImplementation* descriptor)
{
    return find_active(m_active_tcp, address, descriptor);
}

ActiveUdpService* NetworkInterface::find_active_udp_service(const IpAddress* address,
                                                            const NetworkServiceUdpImplementation* descriptor)
{
    return find_active(m_active_udp, address, descriptor);
}

uint32_t NetworkInterface::getActiveTcpServiceCount()
{
    MANAGER_LOCK();
    // Locked because the local-address thread changes the lists during refreshes.
    const uint32_t n = m_active_tcp.getLength();
    MANAGER_UNLOCK();
    return n;
}

uint32_t NetworkInterface::getActiveUdpServiceCount()
{
    MANAGER_LOCK();
    const uint32_t n = m_active_udp.getLength();
    MANAGER_UNLOCK();
    return n;
}

bool NetworkInterface::sendDatagram(const uint8_t* data, uint32_t length, const IpAddress* to, uint32_t port,
                                    const IpAddress* from)
{
    bool sent = false;
    MANAGER_LOCK();
    for (ActiveUdpService* service : m_active_udp) {
        // With a null from, the datagram goes out on every active UDP service with a socket;
        // otherwise only on services bound to that address.
        if (from && !ipAddressesEqual(from, &service->m_address))
            continue;
        if (service->m_socket == nullptr)
            continue;
        const int rc = service->m_socket->sendTo(data, length, to, static_cast<uint16_t>(port), 0);
        // True once any socket sent the full length, e.g. two services where one fails still give
        // true; the port is cut to 16 bits.
        if (rc >= 0 && static_cast<uint32_t>(rc) == length)
            sent = true;
    }
    MANAGER_UNLOCK();
    return sent;
}

// Reads getifaddrs directly, ignoring the override, the owner filter and the address cap, and
// prints every IPv4 and IPv6 entry, loopback included.
void NetworkInterface::write_interface_debug(TextWriter* writer)
{
    struct ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0)
        return;
    for (struct ifaddrs* entry = list; entry != nullptr; entry = entry->ifa_next) {
        if (entry->ifa_addr == nullptr)
            continue;
        const int family = entry->ifa_addr->sa_family;
        if (family != AF_INET && family != AF_INET6)
            continue;
        IpAddress address;
        if (family == AF_INET)
            ipAddressFromInAddr(&address, &reinterpret_cast<const sockaddr_in*>(entry->ifa_addr)->sin_addr);
        else
            ipAddressFromInAddr(&address, &reinterpret_cast<const sockaddr_in6*>(entry->ifa_addr)->sin6_addr);
        writer->printf("Adapter %s\n", entry->ifa_name ? entry->ifa_name : "");
        writer->printf("\tFlags: %x\n", entry->ifa_flags);
        writer->printf("\t%I\n", &address);
        writer->write('\n');
    }
    freeifaddrs(list);
}
