/*
 * Plays the driver side of the fast-path receive module over one shared memory file. It creates
 * and maps a file of FP_MEM_SIZE bytes, whose descriptor a test puts in FPRX_HANDLE so that
 * fp_init maps the same memory. The module queues commands in a ring; consumeCommands drains them
 * into a 65536-entry table of capture flags and userdata and keeps every command for inspection.
 * capture and writePacket fill a receive ring with packets for ports marked captured. Each ring
 * has a pair of 32-bit indices, read with acquire and written with release ordering, and one mutex
 * serializes the test thread with the optional background thread.
 */
#pragma once
// A stand-in for the fast-path packet driver: its memory is a memory file
// handed over as FPRX_HANDLE; it applies queued commands to its capture
// table and writes "captured" UDP packets into the receive ring, either on
// request (step) or from a thread of its own.

#include "common/zq_network_data_layer/zq_fastpath_rx.h"

#include <arpa/inet.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

class FastPathDriverStandIn
{
public:
    // Holds one command as read from the ring: the opcode at byte 0, the index at 4, the action at
    // 8, and 24 bytes of userdata at 16.
    struct Command
    {
        uint32_t opcode;
        uint32_t index;
        uint64_t action;
        fp_pkt_userdata userdata;
    };

    FastPathDriverStandIn()
    {
        // If memfd_create, ftruncate or mmap fails, m_mem stays null and ready() reports false.
        // m_captured has no initializer, hence the explicit clear.
        m_fd = memfd_create("fpctrl", 0);
        if (m_fd >= 0 && ftruncate(m_fd, FP_MEM_SIZE) == 0)
        {
            void* block = mmap(nullptr, FP_MEM_SIZE, PROT_READ | PROT_WRITE, MAP_SHARED, m_fd, 0);
            if (block != MAP_FAILED)
                m_mem = static_cast<uint8_t*>(block);
        }
        memset(m_captured, 0, sizeof(m_captured));
    }
    ~FastPathDriverStandIn() { stopThread(); }

    int fd() const { return m_fd; }
    bool ready() const { return m_mem != nullptr; }

    // Applies every queued command; the number applied.
    size_t consumeCommands()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        size_t applied = 0;
        // The module advances the producer and this code advances the consumer. Acquiring the
        // producer makes the entries written before it visible here.
        uint32_t consumer = load(cmdIndices());
        const uint32_t producer = load(cmdIndices() + 1);
        while (consumer != producer)
        {
            const uint8_t* entry = m_mem + FP_CMD_RING_OFFSET + consumer * FP_CMD_ENTRY_SIZE;
            Command c;
            memcpy(&c.opcode, entry, 4);
            memcpy(&c.index, entry + 4, 4);
            memcpy(&c.action, entry + 8, 8);
            memcpy(c.userdata.data, entry + 16, 24);
            // A clear resets every capture flag but leaves the userdata table alone. A set with an
            // index outside 0..65535 is still recorded in m_commands but not applied.
            if (c.opcode == FP_CMD_RX_TABLE_CLR)
                memset(m_captured, 0, sizeof(m_captured));
            else if (c.opcode == FP_CMD_RX_TABLE_SET_IDX && c.index < 65536)
            {
                m_captured[c.index] = c.action == FP_RX_ACTION_CAPTURE;
                m_table[c.index] = c.userdata;
            }
            m_commands.push_back(c);
            // The consumer wraps at the ring size, from the last slot back to 0. It is published
            // once, after all entries are read, with release ordering, so the module only sees
            // slots as free after they have been read.
            consumer = (consumer + 1) % FP_CMD_RING_ENTRIES;
            ++applied;
        }
        store(cmdIndices(), consumer);
        return applied;
    }

    std::vector<Command> commands()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_commands;
    }
    bool captured(uint16_t port)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_captured[port];
    }
    fp_pkt_userdata userdata(uint16_t port)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_table[port];
    }

    // One UDP datagram as IP + UDP + payload; false when the port is not
    // captured (nothing is written then).
    bool capture(uint16_t destination_port, const std::string& source, uint16_t source_port,
                 const std::vector<uint8_t>& payload, bool ipv6 = false)
    {
        fp_pkt_userdata userdata;
        {
            // The lock is dropped before writePacket, which takes the same non-recursive mutex
            // again.
            std::lock_guard<std::mutex> lock(m_mutex);
            if (!m_captured[destination_port])
                return false;
            userdata = m_table[destination_port];
        }
        // Only the version byte and source address of the IP header are filled. For IPv4 that is
        // 0x45 (a 20-byte header) with the source at offset 12; for IPv6 it is 0x60 with the
        // source at offset 8 of a 40-byte header. The UDP checksum is left zero.
        std::vector<uint8_t> packet(ipv6 ? 40 : 20, 0);
        if (ipv6)
        {
            packet[0] = 0x60;
            inet_pton(AF_INET6, source.c_str(), &packet[8]);
        }
        else
        {
            packet[0] = 0x45;
            inet_pton(AF_INET, source.c_str(), &packet[12]);
        }
        const uint16_t udp_length = static_cast<uint16_t>(8 + payload.size());
        const uint8_t udp[8] = {uint8_t(source_port >> 8), uint8_t(source_port), uint8_t(destination_port >> 8),
                                uint8_t(destination_port), uint8_t(udp_length >> 8), uint8_t(udp_length), 0, 0};
        packet.insert(packet.end(), udp, udp + 8);
        packet.insert(packet.end(), payload.begin(), payload.end());
        fp_pkt_metadata metadata;
        memset(&metadata, 0, sizeof(metadata));
        metadata.flags = FP_FLAG_IP_HEADER | FP_FLAG_UDP_HEADER | (ipv6 ? 0x80000000u : 0u);
        metadata.ip_header_length = ipv6 ? 40 : 20;
        metadata.seconds = 1700000000;
        metadata.microseconds = 250000;
        // Only the first 8 bytes of the table's userdata travel with the packet.
        memcpy(metadata.userdata, userdata.data, 8);
        return writePacket(metadata, packet);
    }

    // Writes a packet into as many entries as it needs: full continued
    // entries of 2048 bytes, then the last one. metadata.length is set here.
    bool writePacket(fp_pkt_metadata metadata, const std::vector<uint8_t>& packet)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // The packet takes one entry per full FP_RX_DATA_SIZE chunk plus a last one. With
        // 2048-byte chunks, 5000 bytes need 2 + 1 = 3 entries, the last holding 904 bytes. 4096
        // bytes also give 3 entries, with an empty last one, hence the n != 0 check below.
        const uint32_t entries = static_cast<uint32_t>(packet.size() / FP_RX_DATA_SIZE + 1);
        uint32_t producer = load(rxIndices() + 1);
        const uint32_t consumer = load(rxIndices());
        // Refuses any packet that would fill the ring completely, so at least one entry stays free
        // and equal indices mean an empty ring.
        if ((producer - consumer) % FP_RX_RING_ENTRIES + entries >= FP_RX_RING_ENTRIES)
            return false;
        metadata.length = static_cast<uint32_t>(packet.size());
        size_t offset = 0;
        for (uint32_t i = 0; i < entries; ++i)
        {
            uint8_t* entry = m_mem + FP_RX_RING_OFFSET + static_cast<size_t>(producer) * FP_RX_ENTRY_SIZE;
            fp_pkt_metadata m = metadata;
            const bool last = i + 1 == entries;
            // Continued entries carry only FP_FLAG_CONTINUED, while the last entry keeps the
            // caller's flags. Every entry carries the total packet length.
            if (!last)
                m.flags = FP_FLAG_CONTINUED;
            const size_t n = last ? packet.size() - offset : FP_RX_DATA_SIZE;
            memcpy(entry, &m, sizeof(m));
            if (n != 0)
                memcpy(entry + FP_RX_METADATA_SIZE, packet.data() + offset, n);
            offset += n;
            producer = (producer + 1) % FP_RX_RING_ENTRIES;
        }
        // The producer is published once, after every entry is written, so the reader never sees
        // part of a packet.
        store(rxIndices() + 1, producer);
        return true;
    }

    // Plays the driver from a thread: commands applied, queued packets captured.
    void startThread()
    {
        m_stop = false;
        // The loop only applies commands, every 200 µs until m_stop is set; packets still come
        // from explicit capture calls.
        m_thread = std::thread([this] {
            while (!m_stop)
            {
                consumeCommands();
                std::this_thread::sleep_for(std::chrono::microseconds(200));
            }
        });
    }
    void stopThread()
    {
        m_stop = true;
        // The joinable check lets the destructor call this when no thread was ever started.
        if (m_thread.joinable())
            m_thread.join();
    }

private:
    // Each index area holds two uint32_t values: [0] is the consumer and [1] is the producer.
    uint32_t* cmdIndices() { return reinterpret_cast<uint32_t*>(m_mem + FP_CMD_INDICES_OFFSET); }
    uint32_t* rxIndices() { return reinterpret_cast<uint32_t*>(m_mem + FP_RX_INDICES_OFFSET); }
    static uint32_t load(const uint32_t* p) { return __atomic_load_n(p, __ATOMIC_ACQUIRE); }
    static void store(uint32_t* p, uint32_t v) { __atomic_store_n(p, v, __ATOMIC_RELEASE); }

    int m_fd = -1;
    uint8_t* m_mem = nullptr;
    std::mutex m_mutex;
    // Indexed by UDP port number, and true where the last applied command asked for capture.
    bool m_captured[65536];
    fp_pkt_userdata m_table[65536] = {};
    std::vector<Command> m_commands;
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
};
