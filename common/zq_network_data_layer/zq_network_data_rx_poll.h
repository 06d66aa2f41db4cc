#pragma once
// The shared group of eight real-time receive threads: each multiplexes up to 4096
// ports with epoll and hands every datagram to ZqNetworkDataPort::processReceivedPacket.

#include <atomic>
#include <cstdint>

#include "common/include/zq_lock/zq_lock.h"

class LoggingInterface;
class MemoryAllocator;
class ZqNetworkDataPort;

constexpr int NETWORK_DATA_RX_POLL_THREADS = 8;
constexpr int NETWORK_DATA_RX_POLL_SLOTS = 4096;

struct ZqNetworkDataLayerPollThread
{
    MemoryAllocator* allocator;
    zq_lock_t lock;  // guards the slot table
    std::atomic<bool> stop;  // set by the group's destructor, read on every loop
    int epoll_fd;
    // eventfd in the epoll set: the destructor wakes the thread through it, so an idle
    // thread blocks instead of waking every millisecond to look at the stop flag.
    int wake_fd;
    int32_t num_ports;
    ZqNetworkDataPort* slots[NETWORK_DATA_RX_POLL_SLOTS];
    std::atomic<uint64_t> num_packets;
    LoggingInterface* logger;
};

class ZqNetworkDataRxPoll
{
public:
    // Memory for the group is required: its absence is fatal.
    static ZqNetworkDataRxPoll* Create(MemoryAllocator* allocator, LoggingInterface* logger);
    // Sets the stop flags; each thread frees its own record. The group block stays.
    ~ZqNetworkDataRxPoll();

    int portAdd(ZqNetworkDataPort* port);
    int portRemove(ZqNetworkDataPort* port);

    // Statistics loop writing "/secure/logs/epoll.log" once a second; never returns.
    // Takes the group. Neither program starts it.
    [[noreturn]] static void epollStatFn(void* group);

    // Which thread and slot serve a port number; -1 when not registered.
    void getRegistration(uint16_t port_number, int32_t* thread_index, int32_t* slot_index);
    int32_t getThreadPortCount(int thread_index);

    struct MapEntry
    {
        int32_t thread_index;
        int32_t slot_index;
    };

    ZqNetworkDataLayerPollThread* m_poll_threads[NETWORK_DATA_RX_POLL_THREADS];
    zq_lock_t m_lock;
    MapEntry m_port_map[65536];
    MemoryAllocator* m_allocator;
    LoggingInterface* m_logger;

private:
    static void threadLoop(void* record);
};
