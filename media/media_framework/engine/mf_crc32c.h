#pragma once
// CRC-32C (Castagnoli) of a 64-bit handle's eight little-endian bytes, initial
// value 0 and no final inversion: the hash that places objects, schedulers and
// blobs. The SSE4.2 instruction when the processor has it, else a table.

#include <cstdint>

uint32_t mf_crc32c_u64(uint64_t value);
uint32_t mf_crc32c_u64_table(uint64_t value);
uint32_t mf_crc32c_u64_sse42(uint64_t value);
