// User-space side of the kernel fast-path packet driver: its memory is
// mapped from the control file; a command ring tells the driver which UDP
// ports to capture and a receive ring hands over the captured packets.
#pragma once

#include <sys/socket.h>

#include <cstddef>
#include <cstdint>

// Driver memory layout.
constexpr size_t FP_MEM_SIZE = 0x900000;
constexpr size_t FP_CMD_RING_OFFSET = 0x000000;
constexpr uint32_t FP_CMD_RING_ENTRIES = 256;
constexpr size_t FP_CMD_ENTRY_SIZE = 256;
constexpr size_t FP_RX_RING_OFFSET = 0x020000;
constexpr uint32_t FP_RX_RING_ENTRIES = 4096;
constexpr size_t FP_RX_ENTRY_SIZE = 2112;
constexpr size_t FP_RX_METADATA_SIZE = 64;
constexpr size_t FP_RX_DATA_SIZE = 2048;
constexpr size_t FP_CMD_INDICES_OFFSET = 0x8FF000; // driver's consumer, then process's producer
constexpr size_t FP_RX_INDICES_OFFSET = 0x8FF080;  // process's consumer, then driver's producer

// Commands.
constexpr uint32_t FP_CMD_RX_TABLE_CLR = 0x100;
constexpr uint32_t FP_CMD_RX_TABLE_SET_IDX = 0x101;
constexpr uint64_t FP_RX_ACTION_CLEAR = 0;
constexpr uint64_t FP_RX_ACTION_CAPTURE = 5;
constexpr uint32_t FP_RX_TABLE_SIZE = 0x10000;

// Metadata flags.
constexpr uint32_t FP_FLAG_CONTINUED = 0xC0000000; // both top bits
constexpr uint32_t FP_FLAG_IPV6_ANY = 0xC0000000;  // either top bit alone
constexpr uint32_t FP_FLAG_IP_HEADER = 0x2;
constexpr uint32_t FP_FLAG_UDP_HEADER = 0x4;

constexpr size_t FP_REASSEMBLY_SIZE = 65536;

// Returned with every packet that the capturing table entry catches.
struct fp_pkt_userdata
{
    uint8_t data[24];
};

// The first 64 bytes of a receive entry.
struct fp_pkt_metadata
{
    uint32_t length; // low 11 bits: data bytes in this entry
    uint32_t flags;
    uint32_t ip_header_length;
    uint32_t reserved;
    uint64_t seconds;
    uint64_t microseconds;
    uint8_t userdata[8];
    uint8_t driver[24];
};
static_assert(sizeof(fp_pkt_metadata) == FP_RX_METADATA_SIZE, "metadata layout");

typedef void (*fp_rx_callback)(const uint8_t* data, const fp_pkt_metadata* metadata, const sockaddr* source,
                               void* argument);

bool fp_init();
bool fp_cmd_rx_table_clr();
bool fp_cmd_rx_table_set_idx(uint32_t index, uint32_t action, const fp_pkt_userdata* userdata);
bool fp_cmd_rx_table_clr_idx(uint32_t index);
void fp_spin(uint32_t on);
// The receive loop: drains the ring every millisecond, for ever.
[[noreturn]] void fp_process_rx(fp_rx_callback callback, void* argument);
// One pass over the receive ring; the number of packets handed over.
uint32_t fp_process_rx_once(fp_rx_callback callback, void* argument);
uint32_t fp_ingress_hwm_get();
void fp_ingress_hwm_reset();
