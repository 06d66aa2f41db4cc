// The fast-path driver's rings: commands out, captured packets in.
#include "common/zq_network_data_layer/zq_fastpath_rx.h"

#include "common/text_utils/zq_string_utils.h"
#include "common/zq_environment/zq_environment.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace
{
// Base of the shared mapping made by fp_init; the ring and index pointers below point into it and
// stay null until fp_init succeeds, so command calls return false and receive passes return 0
// before then.
uint8_t* fp_mem_block = nullptr;
uint8_t* fp_cmd_ring = nullptr;
uint8_t* fp_rx_ring = nullptr;
uint32_t* fp_cmd_indices = nullptr; // [0] driver's consumer, [1] our producer
uint32_t* fp_rx_indices = nullptr;  // [0] our consumer, [1] driver's producer
// Set by fp_spin; volatile so each queue attempt reads it afresh rather than reusing an earlier
// value.
volatile uint8_t fp_spin_flag = 0;
// Holds the full-size fragments of a packet split across receive entries until its final entry
// arrives; fp_reassembly_offset counts the bytes gathered so far and goes back to 0 after each
// packet is delivered or dropped.
uint8_t fp_reassembly[FP_REASSEMBLY_SIZE];
uint32_t fp_reassembly_offset = 0;
// Largest ring occupancy seen at the start of a receive pass, read and reset through the
// fp_ingress_hwm functions.
uint32_t fp_hwm = 0;
// Source address of the packet being delivered; the callback gets a pointer to it, so it holds
// only until the next packet overwrites it.
sockaddr_storage fp_source;

// Acquire load pairs with the other side's release of the index, so entry contents written before
// the index moved are visible once the new value is read.
uint32_t fp_load_index(const uint32_t* index)
{
    return __atomic_load_n(index, __ATOMIC_ACQUIRE);
}

// Release store: every write to the entries is visible to the driver before it sees the new index.
void fp_store_index(uint32_t* index, uint32_t value)
{
    __atomic_store_n(index, value, __ATOMIC_RELEASE);
}

// Writes one command entry at the producer slot: the opcode at byte 0 and, for SET_IDX only, the
// table index at 4, the 64-bit action at 8 and 24 bytes of user data at 16, zeros when none is
// given. False when the ring is unmapped or full.
bool fp_queue_command(uint32_t opcode, uint32_t index, uint64_t action, const fp_pkt_userdata* userdata)
{
    if (fp_spin_flag != 0)
    {
        // Nothing reaches the driver while spinning; now and then the caller
        // is held back.
        if (rand() % 100 == 0)
            zq_sleep(1000);
        return true;
    }
    if (fp_cmd_ring == nullptr)
        return false;
    const uint32_t producer = fp_load_index(&fp_cmd_indices[1]) % FP_CMD_RING_ENTRIES;
    const uint32_t consumer = fp_load_index(&fp_cmd_indices[0]) % FP_CMD_RING_ENTRIES;
    // One slot always stays empty so full and empty differ: with producer 255 and consumer 0, (255
    // + 1) % 256 is 0 and the command is refused, so at most 255 commands wait at once.
    if (consumer == (producer + 1) % FP_CMD_RING_ENTRIES)
        return false;
    uint8_t* entry = fp_cmd_ring + producer * FP_CMD_ENTRY_SIZE;
    memcpy(entry, &opcode, 4);
    if (opcode == FP_CMD_RX_TABLE_SET_IDX)
    {
        memcpy(entry + 4, &index, 4);
        memcpy(entry + 8, &action, 8);
        if (userdata != nullptr)
            memcpy(entry + 16, userdata->data, sizeof(userdata->data));
        else
            memset(entry + 16, 0, sizeof(userdata->data));
    }
    // The entry is complete before the driver may see it.
    fp_store_index(&fp_cmd_indices[1], (producer + 1) % FP_CMD_RING_ENTRIES);
    return true;
}

bool fp_index_in_range(uint32_t index)
{
    // The table has 0x10000 entries, so 0x10000 itself is outside it.
    if (index < FP_RX_TABLE_SIZE)
        return true;
    // The caller gets false and nothing is queued.
    printf("fp_cmd_rx_table_set_idx : idx out of range (%08x)\n", index);
    return false;
}

// Takes the IP and UDP headers off a packet and fills the source address.
// False when the headers do not fit the packet.
bool fp_strip_headers(const uint8_t** data, fp_pkt_metadata* metadata, uint32_t available)
{
    const uint32_t header = metadata->ip_header_length;
    const bool ipv6 = (metadata->flags & FP_FLAG_IPV6_ANY) != 0;
    // An IPv6 source address ends at byte 24 and an IPv4 one at byte 16, so a shorter header could
    // not hold it.
    const uint32_t needed = ipv6 ? 24 : 16; // through the source address
    // The header must also fit the bytes actually present and the claimed length, or the
    // subtractions below would wrap.
    if (header < needed || header > available || header > metadata->length)
        return false;
    memset(&fp_source, 0, sizeof(fp_source));
    if (ipv6)
    {
        sockaddr_in6* source = reinterpret_cast<sockaddr_in6*>(&fp_source);
        source->sin6_family = AF_INET6;
        memcpy(&source->sin6_addr, *data + 8, 16);
    }
    else
    {
        sockaddr_in* source = reinterpret_cast<sockaddr_in*>(&fp_source);
        source->sin_family = AF_INET;
        memcpy(&source->sin_addr, *data + 12, 4);
    }
    metadata->length -= header;
    *data += header;
    available -= header;
    // The UDP source port is the first two bytes; it stays in network order, as sin_port expects,
    // and the rest of the 8-byte UDP header is skipped.
    if ((metadata->flags & FP_FLAG_UDP_HEADER) != 0)
    {
        if (available < 8 || metadata->length < 8)
            return false;
        uint16_t port;
        memcpy(&port, *data, 2);
        if (ipv6)
            reinterpret_cast<sockaddr_in6*>(&fp_source)->sin6_port = port;
        else
            reinterpret_cast<sockaddr_in*>(&fp_source)->sin_port = port;
        metadata->length -= 8;
        *data += 8;
    }
    return true;
}
} // namespace

bool fp_init()
{
    int fd;
    // FPRX_HANDLE names an already open descriptor in decimal; without it the control file is
    // opened here.
    const char* handle = getenv("FPRX_HANDLE");
    if (handle != nullptr)
    {
        uint32_t value = 0;
        if (handle[0] == '\0' || !parseToUnsigned(&value, handle, strlen(handle), 10) || value > 0x7fffffff)
        {
            printf("fp_init: FPRX_HANDLE \"%s\" is not a descriptor\n", handle);
            return false;
        }
        fd = static_cast<int>(value);
    }
    else
    {
        fd = open("/sys/kernel/debug/fpctrl", O_RDWR | O_CLOEXEC);
        if (fd < 0)
        {
            perror("open");
            return false;
        }
    }
    // The whole driver area is mapped shared, so command entries written here reach the driver and
    // its index updates are seen here.
    void* block = mmap(nullptr, FP_MEM_SIZE, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (block == MAP_FAILED)
    {
        perror("mmap");
        return false;
    }
    fp_mem_block = static_cast<uint8_t*>(block);
    printf("fp_mem_block=%p\n", block);
    fp_cmd_ring = fp_mem_block + FP_CMD_RING_OFFSET;
    fp_rx_ring = fp_mem_block + FP_RX_RING_OFFSET;
    fp_cmd_indices = reinterpret_cast<uint32_t*>(fp_mem_block + FP_CMD_INDICES_OFFSET);
    fp_rx_indices = reinterpret_cast<uint32_t*>(fp_mem_block + FP_RX_INDICES_OFFSET);
    fp_reassembly_offset = 0;
    // Starts from an empty capture table; the result is not checked, so fp_init still returns true
    // if this command cannot be queued.
    fp_cmd_rx_table_clr();
    return true;
}

bool fp_cmd_rx_table_clr()
{
    return fp_queue_command(FP_CMD_RX_TABLE_CLR, 0, 0, nullptr);
}

bool fp_cmd_rx_table_set_idx(uint32_t index, uint32_t action, const fp_pkt_userdata* userdata)
{
    if (!fp_index_in_range(index))
        return false;
    return fp_queue_command(FP_CMD_RX_TABLE_SET_IDX, index, action, userdata);
}

bool fp_cmd_rx_table_clr_idx(uint32_t index)
{
    if (!fp_index_in_range(index))
        return false;
    // Clearing one entry reuses SET_IDX with the clear action and zeroed user data.
    return fp_queue_command(FP_CMD_RX_TABLE_SET_IDX, index, FP_RX_ACTION_CLEAR, nullptr);
}

void fp_spin(uint32_t on)
{
    // Any nonzero argument is stored as 1.
    fp_spin_flag = on != 0 ? 1 : 0;
}

uint32_t fp_process_rx_once(fp_rx_callback callback, void* argument)
{
    if (fp_rx_ring == nullptr)
        return 0;
    // Both indices are read once; entries the driver adds during the pass wait for the next call.
    const uint32_t producer = fp_load_index(&fp_rx_indices[1]) % FP_RX_RING_ENTRIES;
    uint32_t consumer = fp_load_index(&fp_rx_indices[0]) % FP_RX_RING_ENTRIES;
    // Unsigned wrap and the power-of-two ring size give the right count: producer 5 and consumer
    // 4090 yield 11.
    const uint32_t occupancy = (producer - consumer) % FP_RX_RING_ENTRIES;
    if (occupancy > fp_hwm)
        fp_hwm = occupancy;

    uint32_t delivered = 0;
    while (consumer != producer)
    {
        uint8_t* entry = fp_rx_ring + static_cast<size_t>(consumer) * FP_RX_ENTRY_SIZE;
        const uint8_t* entry_data = entry + FP_RX_METADATA_SIZE;
        fp_pkt_metadata metadata;
        memcpy(&metadata, entry, sizeof(metadata));
        consumer = (consumer + 1) % FP_RX_RING_ENTRIES;

        // Each continued entry carries exactly 2048 data bytes. Once the buffer is full the copy
        // is skipped but the offset still grows, so the final entry fails the size check below and
        // the whole packet is dropped: 32 fragments fill 65536 bytes, and any final entry after
        // them overflows.
        if ((metadata.flags & FP_FLAG_CONTINUED) == FP_FLAG_CONTINUED)
        {
            if (fp_reassembly_offset <= FP_REASSEMBLY_SIZE - FP_RX_DATA_SIZE)
                memcpy(fp_reassembly + fp_reassembly_offset, entry_data, FP_RX_DATA_SIZE);
            fp_reassembly_offset += FP_RX_DATA_SIZE;
            continue;
        }

        // Only the low 11 bits give the bytes in this entry, at most 2047.
        const uint32_t n = metadata.length & 0x7FF;
        const uint8_t* data;
        uint32_t available;
        // Widened to 64 bits so the sum cannot wrap.
        if (static_cast<uint64_t>(fp_reassembly_offset) + n > FP_REASSEMBLY_SIZE)
        {
            fp_reassembly_offset = 0;
            continue;
        }
        if (fp_reassembly_offset != 0)
        {
            // The final entry's bytes follow the fragments, and the packet is handed over from the
            // reassembly buffer.
            memcpy(fp_reassembly + fp_reassembly_offset, entry_data, n);
            available = fp_reassembly_offset + n;
            fp_reassembly_offset = 0;
            data = fp_reassembly;
        }
        else
        {
            available = n;
            data = entry_data;
        }
        // The length can never claim more than the entries carried.
        if (metadata.length > available)
            metadata.length = available;

        if ((metadata.flags & (FP_FLAG_IP_HEADER | FP_FLAG_UDP_HEADER)) != 0)
        {
            // A packet whose headers do not fit is dropped without reaching the callback or the
            // delivered count.
            if (!fp_strip_headers(&data, &metadata, available))
                continue;
        }
        else
            // No header to tell the source: no stale port from the last packet.
            memset(&fp_source, 0, sizeof(fp_source));
        // data may point into the ring entry itself; the consumer index is published only after
        // the pass, so the driver does not reuse these entries while the callback runs.
        callback(data, &metadata, reinterpret_cast<const sockaddr*>(&fp_source), argument);
        ++delivered;
    }
    // One store hands back every entry consumed in this pass, dropped ones included.
    fp_store_index(&fp_rx_indices[0], consumer);
    return delivered;
}

void fp_process_rx(fp_rx_callback callback, void* argument)
{
    for (;;)
    {
        // The count is ignored; the loop never exits.
        fp_process_rx_once(callback, argument);
        zq_sleep(1);
    }
}

uint32_t fp_ingress_hwm_get()
{
    return fp_hwm;
}

void fp_ingress_hwm_reset()
{
    fp_hwm = 0;
}
