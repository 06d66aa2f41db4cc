// The socket layer's state and start-up, the base behaviours of the interface
// and the descriptor holder's system calls.

#include <errno.h>
#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "common/memory_allocator/memory_allocator_interface.h"
#include "common/network_socket/network_socket_implementation.h"
#include "common/text_utils/zq_printf.h"
#include "common/zq_environment/zq_environment_assert.h"
#include "common/zq_environment/zq_environment_mutex.h"

// Set by initialise(); network_socket_allocate returns null while it is still null, so no socket
// can be made before that call.
MemoryAllocator* network_socket_memory_allocator = nullptr;
LoggingInterface* network_socket_logging_interface = nullptr;
// Atomic because sockets are made and destroyed on any thread; each holder adds one on
// construction and one on destruction, and getStats reads both.
std::atomic<uint32_t> network_socket_num_created{0};
std::atomic<uint32_t> network_socket_num_destroyed{0};
// The three keep-alive values are written together under the configuration mutex in
// configureTcpKeepalive and read together under it when a TCP socket connects, so a connect never
// sees half of an update.
uint32_t network_socket_tcp_keepalive_count = 0;
uint32_t network_socket_tcp_keepalive_idle = 0;
uint32_t network_socket_tcp_keepalive_interval = 0;
ZqMutex* network_socket_configuration_mutex = nullptr;
ZqMutex* network_socket_udp_port_usage_mutex = nullptr;
// Empty until initialise ties it to g_port_usage_storage with 65536 bits.
zq_bit_array_t network_socket_udp_port_usage = {0, nullptr};
uint32_t network_socket_tls_handshake_timeout_ms = 5000;
uint32_t network_socket_tls_close_timeout_ms = 2000;

// On by default; when false, a failed TCP connect prints no "Connect failed" line.
bool NetworkSocket::s_error_logging_enabled = true;

namespace {
// One bit per port number 0 to 65535, so 65536 / 8 = 8192 bytes.
uint8_t g_port_usage_storage[65536 / 8];
}

// ---- interface base behaviours ----

NetworkSocket::~NetworkSocket() = default;

void NetworkSocket::addToFdSet(fd_set*, int*)
{
    // A negated string literal is always false, so reaching this base version always fails the
    // assertion.
    ZQ_FATAL_ASSERT(!"addToFdSet on a socket without a stream descriptor");
}

bool NetworkSocket::isInFdSet(fd_set*) const
{
    // A socket without a stream descriptor is never reported as ready.
    return false;
}

// This and the defaults below report failure (false or -1) on any class that does not override
// them; the descriptor holder supplies the system calls.
bool NetworkSocket::setNonBlocking()
{
    return false;
}

bool NetworkSocket::setSendTimeout(uint32_t)
{
    return false;
}

bool NetworkSocket::setReceiveTimeout(uint32_t)
{
    return false;
}

int NetworkSocket::getReceiveBufferSize()
{
    return -1;
}

int NetworkSocket::getTransmitBufferSize()
{
    return -1;
}

bool NetworkSocket::setReceiveBufferSize(uint32_t)
{
    return false;
}

bool NetworkSocket::setTransmitBufferSize(uint32_t)
{
    return false;
}

int NetworkSocket::getMtu()
{
    return -1;
}

int NetworkSocket::ioctl(int, char*)
{
    return -1;
}

int NetworkSocket::setIPV4dscp(int)
{
    return -1;
}

int NetworkSocket::setIPV6tclass(int)
{
    return -1;
}

// ---- static functions ----

void NetworkSocket::initialise(MemoryAllocator* allocator, LoggingInterface* logger)
{
    // Both pointers are replaced on every call, unlike the mutexes below.
    network_socket_memory_allocator = allocator;
    network_socket_logging_interface = logger;
    zq_bit_array_init(&network_socket_udp_port_usage, g_port_usage_storage, 65536);
    // A second call keeps the locks that sockets may already use.
    if (network_socket_udp_port_usage_mutex == nullptr)
        network_socket_udp_port_usage_mutex =
            zq_mutex_create("network_socket_udp_port_usage_mutex", __FILE__, __LINE__);
    if (network_socket_configuration_mutex == nullptr)
        network_socket_configuration_mutex = zq_mutex_create("network_socket_configuration_mutex", __FILE__, __LINE__);
}

void NetworkSocket::setErrorOutput(bool enabled)
{
    s_error_logging_enabled = enabled;
}

void NetworkSocket::configureTcpKeepalive(uint32_t count, uint32_t idle, uint32_t interval)
{
    // initialise() must have run first, since it creates this mutex.
    ZQ_FATAL_ASSERT(network_socket_configuration_mutex != NULL);
    zq_mutex_lock(network_socket_configuration_mutex, __FILE__, __LINE__);
    network_socket_tcp_keepalive_count = count;
    network_socket_tcp_keepalive_idle = idle;
    network_socket_tcp_keepalive_interval = interval;
    zq_mutex_unlock(network_socket_configuration_mutex, __FILE__, __LINE__);
}

void NetworkSocket::getStats(uint32_t* created, uint32_t* destroyed)
{
    // Either output may be null; the two counters are read separately, so under concurrent traffic
    // the pair is not one snapshot.
    if (created != nullptr)
        *created = network_socket_num_created.load();
    if (destroyed != nullptr)
        *destroyed = network_socket_num_destroyed.load();
}

int NetworkSocket::lastErrorCode()
{
    // errno is per thread, so this must be called on the thread that made the failing call, before
    // anything else changes errno.
    return errno;
}

bool NetworkSocket::lastErrorTemporary()
{
    // A receive or send that runs out its SO_RCVTIMEO or SO_SNDTIMEO time also fails with EAGAIN,
    // so a timeout counts as temporary.
    return errno == EAGAIN || errno == EINTR;
}

int network_socket_open_bound_stream(unsigned long port, const IpAddress* address, bool tls)
{
    // The range check comes before the narrowing to uint16_t below: 65536 would otherwise wrap to
    // 0 and bind to any port.
    if (address == nullptr || port > 0xffff ||
        (address->type != IpAddress::IP_ADDRESS_V4 && address->type != IpAddress::IP_ADDRESS_V6))
        return -1;
    sockaddr_storage storage{};
    ipPortToSockaddrStorage(&storage, address, uint16_t(port));
    // SOCK_CLOEXEC keeps the descriptor out of any program started with exec.
    int fd = socket(storage.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    // bind is given the exact size of the family's address structure rather than the whole
    // storage.
    socklen_t length = address->type == IpAddress::IP_ADDRESS_V4 ? sizeof(sockaddr_in) : sizeof(sockaddr_in6);
    if (bind(fd, reinterpret_cast<sockaddr*>(&storage), length) != 0) {
        // errno is saved because printing and close() may change it; restoring it lets
        // lastErrorCode() report the bind error.
        int error = errno;
        if (!tls)
            zq_fprintf(stderr, "bind() failed for TCP %I:%u error code %u\n", address, uint32_t(port), uint32_t(error));
        else
            zq_printf("bind() failed for TLS %I:%u error code %u\n", address, uint32_t(port), uint32_t(error));
        close(fd);
        errno = error;
        return -1;
    }
    return fd;
}

bool network_socket_bind_to_device(int fd, const char* device)
{
    // IFNAMSIZ is 16: a name of up to 15 characters leaves room for the terminator.
    if (device == nullptr || strlen(device) >= IFNAMSIZ)
        return false;
    ifreq request;
    static_assert(sizeof(request) == 40, "the kernel reads a 40-byte interface request");
    // Zeroing first supplies the terminator, since memcpy below copies only the characters.
    memset(&request, 0, sizeof(request));
    memcpy(request.ifr_name, device, strlen(device));
    return setsockopt(fd, SOL_SOCKET, SO_BINDTODEVICE, &request, sizeof(request)) == 0;
}

// ---- descriptor holder ----

NetworkSocketImplementation::NetworkSocketImplementation(int descriptor) : fd(descriptor)
{
    network_socket_num_created.fetch_add(1);
}

NetworkSocketImplementation::~NetworkSocketImplementation()
{
    // A descriptor of -1 is neither shut down nor closed; the destroyed count still rises, keeping
    // it in step with the created count.
    if (fd != -1) {
        // Skips a second shutdown when shutdown() already ran, for example from another thread.
        if (!shut_down)
            ::shutdown(fd, SHUT_RDWR);
        close(fd);
    }
    network_socket_num_destroyed.fetch_add(1);
}

uint16_t NetworkSocketImplementation::getPortNumber() const
{
    sockaddr_storage storage{};
    socklen_t length = sizeof(storage);
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&storage), &length) != 0)
        return 0;
    // A descriptor of another family reports port 0, the same as a failed getsockname.
    if (storage.ss_family != AF_INET && storage.ss_family != AF_INET6)
        return 0;
    uint16_t port = 0;
    // A null address asks only for the port.
    ipPortFromSockaddrStorage(nullptr, &port, &storage);
    return port;
}

bool NetworkSocketImplementation::getLocalAddress(IpAddress* address) const
{
    sockaddr_storage storage{};
    socklen_t length = sizeof(storage);
    if (address == nullptr || getsockname(fd, reinterpret_cast<sockaddr*>(&storage), &length) != 0)
        return false;
    if (storage.ss_family != AF_INET && storage.ss_family != AF_INET6)
        return false;
    ipPortFromSockaddrStorage(address, nullptr, &storage);
    return true;
}

void NetworkSocketImplementation::shutdown()
{
    ::shutdown(fd, SHUT_RDWR);
    // Set even if the call fails, so the destructor only closes the descriptor.
    shut_down = true;
}

int NetworkSocketImplementation::send(const uint8_t* data, uint32_t length)
{
    // MSG_NOSIGNAL makes a send to a closed peer fail with EPIPE instead of raising SIGPIPE.
    return int(::send(fd, data, length, MSG_NOSIGNAL));
}

int NetworkSocketImplementation::receive(uint8_t* buffer, uint32_t size)
{
    // 0 means the peer closed the connection in order; -1 is an error, with the cause in errno.
    return int(recv(fd, buffer, size, 0));
}

bool NetworkSocketImplementation::setNonBlocking()
{
    // The current flags are read and O_NONBLOCK is added to them so the other flags are kept; when
    // the read fails no set is tried and the result is false.
    int flags = fcntl(fd, F_GETFL, 0);
    int set_flags_rc = flags < 0 ? -1 : fcntl(fd, F_SETFL, flags | O_NONBLOCK);
    printf("NetworkSocketUdp::setNonBlocking(), set_flags_rc=%d\n", set_flags_rc);
    return set_flags_rc == 0;
}

namespace {

bool network_socket_set_timeout_option(int fd, int option, uint32_t ms)
{
    timeval value;
    // The milliseconds are split into a timeval: 2500 gives 2 seconds and 500000 microseconds; 0
    // gives a zero timeval, which the system treats as no time limit.
    value.tv_sec = ms / 1000;
    value.tv_usec = (ms % 1000) * 1000;
    return setsockopt(fd, SOL_SOCKET, option, &value, sizeof(value)) == 0;
}

int network_socket_get_int_option(int fd, int level, int option)
{
    int value = 0;
    socklen_t length = sizeof(value);
    // -1 on failure; otherwise the option's integer value.
    if (getsockopt(fd, level, option, &value, &length) != 0)
        return -1;
    return value;
}

bool network_socket_set_int_option(int fd, int level, int option, int value)
{
    return setsockopt(fd, level, option, &value, sizeof(value)) == 0;
}

}  // namespace

bool NetworkSocketImplementation::setSendTimeout(uint32_t ms)
{
    return network_socket_set_timeout_option(fd, SO_SNDTIMEO, ms);
}

bool NetworkSocketImplementation::setReceiveTimeout(uint32_t ms)
{
    return network_socket_set_timeout_option(fd, SO_RCVTIMEO, ms);
}

int NetworkSocketImplementation::getReceiveBufferSize()
{
    return network_socket_get_int_option(fd, SOL_SOCKET, SO_RCVBUF);
}

int NetworkSocketImplementation::getTransmitBufferSize()
{
    return network_socket_get_int_option(fd, SOL_SOCKET, SO_SNDBUF);
}

bool NetworkSocketImplementation::setReceiveBufferSize(uint32_t size)
{
    return network_socket_set_int_option(fd, SOL_SOCKET, SO_RCVBUF, int(size));
}

bool NetworkSocketImplementation::setTransmitBufferSize(uint32_t size)
{
    return network_socket_set_int_option(fd, SOL_SOCKET, SO_SNDBUF, int(size));
}

int NetworkSocketImplementation::getMtu()
{
    return network_socket_get_int_option(fd, IPPROTO_IP, IP_MTU);
}

int NetworkSocketImplementation::ioctl(int request, char* argument)
{
    return ::ioctl(fd, request, argument);
}

int NetworkSocketImplementation::setIPV4dscp(int dscp)
{
    // DSCP is the upper six bits of the byte, so it is masked to 0..63 and shifted left by two: 46
    // becomes 184; 64 masks to 0.
    int tos = (dscp & 0x3f) << 2;
    return setsockopt(fd, IPPROTO_IP, IP_TOS, &tos, sizeof(tos));
}

int NetworkSocketImplementation::setIPV6tclass(int value)
{
    // The same mask and shift as the IPv4 case: 46 gives a traffic class of 184.
    int tclass = (value & 0x3f) << 2;
    return setsockopt(fd, IPPROTO_IPV6, IPV6_TCLASS, &tclass, sizeof(tclass));
}
