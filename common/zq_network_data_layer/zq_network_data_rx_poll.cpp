// The receive threads: the shared epoll group and a port's own blocking thread.
#include "common/zq_network_data_layer/zq_network_data_rx_poll.h"

#include <errno.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <new>

#include "common/logging/logging_interface.h"
#include "common/memory_allocator/memory_allocator_interface.h"
#include "common/network_socket/network_socket_udp.h"
#include "common/zq_environment/zq_environment_assert.h"
#include "common/zq_network_data_layer/zq_network_data_layer.h"

namespace {

constexpr uint32_t kGroupBufferSize = 65536;
constexpr uint32_t kOwnBufferSize = 4096;
constexpr int kMaxEvents = 4096;
// A descriptor whose epoll registration cannot be made must not make its thread spin.
constexpr uint32_t kNoEpollSleepMs = 100;
// The wake-up descriptor's event data: above every slot index.
constexpr uint64_t kWakeEvent = ~uint64_t(0);

// The thread's wake-up eventfd, registered in its epoll set; -1 when either is missing,
// and the thread then falls back to sleeping between looks at its stop flag.
int rx_poll_wake_create(int epoll_fd, LoggingInterface* logger)
{
    if (epoll_fd < 0)
        return -1;
    const int fd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (fd < 0) {
        if (logger)
            logger->messageError("[%s] eventfd failed with code %d\n", "Create", errno);
        return -1;
    }
    struct epoll_event event;
    memset(&event, 0, sizeof(event));
    event.events = EPOLLIN;
    event.data.u64 = kWakeEvent;
    if (epoll_ctl(epoll_fd, EPOLL_CTL_ADD, fd, &event) != 0) {
        if (logger)
            logger->messageError("[%s] epoll_ctl failed with code %d\n", "Create", errno);
        close(fd);
        return -1;
    }
    return fd;
}

// Real-time priority is often refused (containers, no CAP_SYS_NICE): run on at normal priority.
void rx_poll_raise_to_real_time()
{
    struct sched_param param;
    memset(&param, 0, sizeof(param));
    param.sched_priority = sched_get_priority_max(SCHED_FIFO);
    (void)pthread_setschedparam(pthread_self(), SCHED_FIFO, &param);
}

} // namespace

ZqNetworkDataRxPoll* ZqNetworkDataRxPoll::Create(MemoryAllocator* allocator, LoggingInterface* logger)
{
    void* rx_poll_mem = allocator->allocateDynamic(sizeof(ZqNetworkDataRxPoll), "ZqNetworkDataRxPoll");
    ZQ_FATAL_ASSERT(rx_poll_mem);
    ZqNetworkDataRxPoll* rxpoll = new (rx_poll_mem) ZqNetworkDataRxPoll();
    for (auto& thread : rxpoll->m_poll_threads)
        thread = nullptr;
    for (auto& entry : rxpoll->m_port_map) {
        entry.thread_index = -1;
        entry.slot_index = -1;
    }
    rxpoll->m_allocator = allocator;
    rxpoll->m_logger = logger;
    zq_lock_init(&rxpoll->m_lock, "ZqNetworkDataRxPoll");

    for (int i = 0; i < NETWORK_DATA_RX_POLL_THREADS; i++) {
        rxpoll->m_poll_threads[i] = static_cast<ZqNetworkDataLayerPollThread*>(
            allocator->allocateDynamic(sizeof(ZqNetworkDataLayerPollThread), "ZqNetworkDataLayerPollThread"));
        ZQ_FATAL_ASSERT(rxpoll->m_poll_threads[i]);
        ZqNetworkDataLayerPollThread* t = rxpoll->m_poll_threads[i];
        memset(static_cast<void*>(t), 0, sizeof(*t));
        zq_lock_init(&t->lock, "ZqNetworkDataLayerPollThread");
        t->allocator = allocator;
        t->logger = logger;
        t->epoll_fd = epoll_create(256);
        if (t->epoll_fd < 0 && logger)
            logger->messageError("[%s] epoll_create failed with code %d\n", "Create", errno);
        t->wake_fd = rx_poll_wake_create(t->epoll_fd, logger);
        new (&t->stop) std::atomic<bool>(false);
        t->num_ports = 0;
        new (&t->num_packets) std::atomic<uint64_t>(0);
        if (!zq_thread_start_impl(threadLoop, t, nullptr, __FILE__, __LINE__, __func__) && logger)
            logger->messageError("[%s] receive thread %d could not be started\n", "Create", i);
    }
    return rxpoll;
}

ZqNetworkDataRxPoll::~ZqNetworkDataRxPoll()
{
    for (auto* thread : m_poll_threads) {
        if (thread == nullptr)
            continue;
        // A thread with a wake-up descriptor ends only once it has read the wake-up, so the
        // record and the descriptor stay valid until the write below is done.
        const int wake = thread->wake_fd;
        thread->stop.store(true);
        if (wake >= 0)
            (void)eventfd_write(wake, 1);
    }
}

int32_t ZqNetworkDataRxPoll::getThreadPortCount(int thread_index)
{
    zq_lock(&m_lock);
    const int32_t n = m_poll_threads[thread_index]->num_ports;
    zq_unlock(&m_lock);
    return n;
}

void ZqNetworkDataRxPoll::getRegistration(uint16_t port_number, int32_t* thread_index, int32_t* slot_index)
{
    zq_lock(&m_lock);
    if (thread_index)
        *thread_index = m_port_map[port_number].thread_index;
    if (slot_index)
        *slot_index = m_port_map[port_number].slot_index;
    zq_unlock(&m_lock);
}

int ZqNetworkDataRxPoll::portAdd(ZqNetworkDataPort* port)
{
    NetworkSocketUdp* socket = port->getSocket();
    if (socket == nullptr || port->m_port_number == 0 || port->m_port_number > 65535)
        return -1;
    zq_lock(&m_lock);
    MapEntry& entry = m_port_map[port->m_port_number];
    if (entry.thread_index >= 0 || entry.slot_index >= 0) {
        zq_unlock(&m_lock);
        return -1;
    }
    int best = 0;
    for (int i = 1; i < NETWORK_DATA_RX_POLL_THREADS; i++)
        if (m_poll_threads[i]->num_ports < m_poll_threads[best]->num_ports)
            best = i;
    ZqNetworkDataLayerPollThread* t = m_poll_threads[best];
    zq_lock(&t->lock);
    int slot = -1;
    for (int s = 0; s < NETWORK_DATA_RX_POLL_SLOTS; s++) {
        if (t->slots[s] == nullptr) {
            slot = s;
            break;
        }
    }
    if (slot < 0) {
        zq_unlock(&t->lock);
        zq_unlock(&m_lock);
        if (m_logger)
            m_logger->messageError("[%s] failed to find a slot at epoll thread\n", "portAdd");
        return -1;
    }
    t->slots[slot] = port;
    port->reference();
    t->num_ports++;
    zq_unlock(&t->lock);
    entry.thread_index = best;
    entry.slot_index = slot;

    struct epoll_event event;
    memset(&event, 0, sizeof(event));
    event.events = EPOLLIN;
    event.data.u64 = static_cast<uint64_t>(slot);
    int rc = epoll_ctl(t->epoll_fd, EPOLL_CTL_ADD, socket->getFd(), &event);
    zq_unlock(&m_lock);
    if (rc != 0) {
        rc = errno;
        if (m_logger)
            m_logger->messageError("[%s] epoll_ctl failed with code %d\n", "portAdd", rc);
    }
    return rc;
}

int ZqNetworkDataRxPoll::portRemove(ZqNetworkDataPort* port)
{
    NetworkSocketUdp* socket = port->getSocket();
    if (socket == nullptr || port->m_port_number == 0 || port->m_port_number > 65535)
        return -1;
    zq_lock(&m_lock);
    MapEntry& entry = m_port_map[port->m_port_number];
    if (entry.thread_index < 0 || entry.slot_index < 0 ||
        m_poll_threads[entry.thread_index]->slots[entry.slot_index] != port) {
        zq_unlock(&m_lock);
        return -1;
    }
    ZqNetworkDataLayerPollThread* t = m_poll_threads[entry.thread_index];
    zq_lock(&t->lock);
    t->slots[entry.slot_index] = nullptr;
    t->num_ports--;
    zq_unlock(&t->lock);
    int rc = epoll_ctl(t->epoll_fd, EPOLL_CTL_DEL, socket->getFd(), nullptr);
    // A descriptor the thread already took out of its set (hang-up) is not an error here.
    if (rc != 0 && errno == ENOENT)
        rc = 0;
    else if (rc != 0) {
        rc = errno;
        if (m_logger)
            m_logger->messageError("[%s] epoll_ctl failed with code %d\n", "portRemove", rc);
    }
    entry.thread_index = -1;
    entry.slot_index = -1;
    zq_unlock(&m_lock);
    ZqNetworkDataPort::dereferenceAtomic(port);
    return rc;
}

void ZqNetworkDataRxPoll::threadLoop(void* record)
{
    ZqNetworkDataLayerPollThread* t = static_cast<ZqNetworkDataLayerPollThread*>(record);
    rx_poll_raise_to_real_time();
    struct epoll_event events[kMaxEvents];
    uint8_t buffer[kGroupBufferSize];
    // 0 ms right after a batch, so traffic that keeps flowing is read without sleeping;
    // after an empty look the thread blocks until a datagram or the wake-up arrives, which
    // also delivers a datagram at an idle port at once. Ports are added to and removed
    // from the epoll set by other threads directly; the wait needs no wake-up for that.
    int timeout = 0;
    bool woken = false;

    while (!(t->stop.load() && (woken || t->wake_fd < 0))) {
        if (t->epoll_fd < 0) {
            zq_sleep(kNoEpollSleepMs);
            continue;
        }
        const int n = epoll_wait(t->epoll_fd, events, kMaxEvents, timeout);
        if (n < 0)
            continue;  // keeps the current timeout
        if (n == 0) {
            // Without a wake-up descriptor the stop flag is looked at every millisecond.
            timeout = t->wake_fd < 0 ? 1 : -1;
            continue;
        }
        timeout = 0;
        const uint64_t now_us = zq_native_clock_value() / 1000u;
        const uint64_t seconds = now_us / 1000000u;
        const uint64_t microseconds = now_us % 1000000u;

        for (int i = 0; i < n; i++) {
            const uint32_t flags = events[i].events;
            if (events[i].data.u64 == kWakeEvent) {
                eventfd_t ignored;
                (void)eventfd_read(t->wake_fd, &ignored);
                woken = true;
                continue;
            }
            const uint32_t slot = static_cast<uint32_t>(events[i].data.u64);
            if (slot >= static_cast<uint32_t>(NETWORK_DATA_RX_POLL_SLOTS))
                continue;
            zq_lock(&t->lock);
            ZqNetworkDataPort* port = t->slots[slot];
            if (port)
                port->reference();
            zq_unlock(&t->lock);
            if (port == nullptr)
                continue;
            NetworkSocketUdp* socket = port->getSocket();
            const int fd = socket ? socket->getFd() : -1;
            if ((flags & EPOLLIN) && fd >= 0) {
                for (;;) {
                    struct sockaddr_storage from;
                    socklen_t from_length = sizeof(from);
                    const ssize_t received = recvfrom(fd, buffer, sizeof(buffer), MSG_DONTWAIT,
                                                      reinterpret_cast<struct sockaddr*>(&from), &from_length);
                    if (received <= 0)
                        break;
                    t->num_packets.fetch_add(1, std::memory_order_relaxed);
                    IpAddress source;
                    uint16_t source_port = 0;
                    ipPortFromSockaddrStorage(&source, &source_port, &from);
                    port->processReceivedPacket(buffer, static_cast<uint32_t>(received), &source, source_port,
                                                &seconds, &microseconds);
                }
            }
            // Level-triggered: a hang-up (a socket shut down under us) or an error that reading
            // cannot clear would come back at once. Such a descriptor leaves the set instead of
            // holding the thread in a tight loop; portRemove still finds its slot.
            bool park = (flags & EPOLLHUP) != 0;
            if (!park && (flags & EPOLLERR) && !(flags & EPOLLIN) && fd >= 0) {
                int error = 0;
                socklen_t error_length = sizeof(error);
                if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &error_length) != 0 || error == 0)
                    park = true;
            }
            if (park && fd >= 0) {
                epoll_ctl(t->epoll_fd, EPOLL_CTL_DEL, fd, nullptr);
                if (t->logger)
                    t->logger->messageWarning("receive thread: port %u hung up, no longer polled",
                                              port->m_port_number);
            }
            ZqNetworkDataPort::dereferenceAtomic(port);
        }
    }
    if (t->wake_fd >= 0)
        close(t->wake_fd);
    if (t->epoll_fd >= 0)
        close(t->epoll_fd);
    zq_lock_destroy(&t->lock);
    t->allocator->releaseDynamic(t);
}

void ZqNetworkDataRxPoll::epollStatFn(void* group)
{
    ZqNetworkDataRxPoll* rxpoll = static_cast<ZqNetworkDataRxPoll*>(group);
    for (;;) {
        FILE* file = fopen("/secure/logs/epoll.log", "w");
        if (file) {
            for (auto* t : rxpoll->m_poll_threads)
                fprintf(file, "[%llu@%d]", static_cast<unsigned long long>(t->num_packets.load()), t->num_ports);
            fprintf(file, "\n");
            fclose(file);
        }
        zq_sleep(1000);
    }
}

// A port's own blocking receive thread.

namespace {

// Whether the socket's receiving side is shut down: a receive then returns 0 at once, the
// same result as an empty datagram, which must cost nothing.
bool rx_poll_socket_read_shut_down(NetworkSocketUdp* socket)
{
    struct pollfd state;
    state.fd = socket->getFd();
    state.events = POLLRDHUP;
    state.revents = 0;
    if (poll(&state, 1, 0) < 0)
        return false;
    return (state.revents & (POLLRDHUP | POLLHUP | POLLNVAL)) != 0;
}

void rx_poll_own_thread_run(ZqNetworkDataPort* port)
{
    ZqNetworkDataLayer* layer = port->m_layer;
    layer->lock(__FILE__, __LINE__);
    const bool media = port->m_configured_for_media;
    layer->unlock(__FILE__, __LINE__);
    if (media)
        rx_poll_raise_to_real_time();
    uint8_t buffer[kOwnBufferSize];
    uint32_t error_run = 0;
    uint32_t shut_down_run = 0;
    NetworkSocketUdp* socket = port->getSocket();
    while (socket) {
        IpAddress source;
        uint16_t source_port = 0;
        const int received = socket->receiveFrom(buffer, sizeof(buffer), &source, &source_port);
        if (received == 0) {
            layer->lock(__FILE__, __LINE__);
            const bool closing = port->m_closing;
            layer->unlock(__FILE__, __LINE__);
            if (closing)
                break;
            // An empty datagram is ignored at once. A socket shut down behind the port's back
            // returns 0 at once for ever: back off like after errors instead of spinning.
            if (rx_poll_socket_read_shut_down(socket)) {
                zq_sleep(shut_down_run == 0 ? 20 : 50);
                shut_down_run++;
            }
            continue;
        }
        if (received < 0) {
            if (!NetworkSocket::lastErrorTemporary())
                break;
            zq_sleep(error_run == 0 ? 20 : 50);
            error_run++;
            continue;
        }
        network_data_layer_num_packets_seen.fetch_add(1, std::memory_order_relaxed);
        port->processReceivedPacket(buffer, static_cast<uint32_t>(received), &source, source_port, nullptr,
                                    nullptr);
        error_run = 0;
        shut_down_run = 0;
    }
    layer->lock(__FILE__, __LINE__);
    port->m_thread_running = false;
    layer->unlock(__FILE__, __LINE__);
    ZqNetworkDataPort::dereferenceAtomic(port);
}

} // namespace

void ZqNetworkDataPort::ownReceiveThread(void* arg)
{
    rx_poll_own_thread_run(static_cast<ZqNetworkDataPort*>(arg));
}

void ZqNetworkDataPort::ensureThreadRunning()
{
    // Called under the layer lock.
    if (m_thread_running || m_socket == nullptr)
        return;
    m_thread_running = true;
    reference();
    if (!zq_thread_start_impl(ownReceiveThread, this, nullptr, __FILE__, __LINE__, __func__)) {
        m_thread_running = false;
        m_ref_count.fetch_sub(1);
    }
}
